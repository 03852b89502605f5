// pixhalftone: Floyd-Steinberg dithering of 8-bit grey images to bilevel,
// run as a user would. Every output is checked against
// pixhalftone_model.py, a Python reimplementation of the error diffusion on
// tifffile's decode of the input (GraphicsMagick's where tifffile cannot
// decode the output: Group 3 and 4).
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tags.h"
#include "transform_failures.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixhalftone";

std::string model(const std::string& in, const std::string& out, int threshold = 128) {
  RunResult r = shell(python() + " '" + oraclePath("pixhalftone_model.py") + "' '" + in + "' '" + out + "' " +
                      std::to_string(threshold));
  if (r.status != 0) return "model failed: " + r.err;
  return r.out.substr(0, r.out.find('\n'));
}

ImageSpec grey(uint32_t w = 37, uint32_t h = 29) {
  ImageSpec s;
  s.width = w;
  s.length = h;
  return s;
}

}  // namespace

// Every corpus TIFF: the 8-bit grey ones dither as the model does, with
// every input row in the output; the others are refused with the message
// of their first failing check and leave no output.
TEST(Pixhalftone, CorpusFiles) {
  std::vector<std::string> files = corpusFiles(".tif");
  ASSERT_FALSE(files.empty());
  int converted = 0;
  const std::string prog = programPath(kProg);
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TempDir d;
    const std::string in = corpusPath(name), out = d.file("o.tif");
    auto tags = tifffileTags(in);
    ASSERT_FALSE(tags.empty());
    const std::string photo = tag(tags[0], TIFFTAG_PHOTOMETRIC), spp = tag(tags[0], TIFFTAG_SAMPLESPERPIXEL);
    std::string bps = tag(tags[0], TIFFTAG_BITSPERSAMPLE);
    bps = bps.substr(0, bps.find(' '));
    RunResult r = run(kProg, {in, out});
    if ((spp != "<absent>" && spp != "1") || (photo != "0" && photo != "1" && photo != "<absent>")) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, prog + ": Not a b&w image.\n");
    } else if (bps != "8") {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, " " + prog + ": Sorry, only handle 8-bit samples.\n");
    } else {
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(model(in, out), "ok");
      auto ot = tifffileTags(out);
      ASSERT_EQ(ot.size(), 1u);
      EXPECT_EQ(tag(ot[0], TIFFTAG_IMAGEWIDTH), tag(tags[0], TIFFTAG_IMAGEWIDTH));
      EXPECT_EQ(tag(ot[0], TIFFTAG_IMAGELENGTH), tag(tags[0], TIFFTAG_IMAGELENGTH));  // every row, the last one too
      EXPECT_EQ(tag(ot[0], TIFFTAG_ROWSPERSTRIP), tag(tags[0], TIFFTAG_IMAGELENGTH));  // one strip
      EXPECT_EQ(tag(ot[0], TIFFTAG_BITSPERSAMPLE), "1");
      EXPECT_EQ(tag(ot[0], TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_PACKBITS));
      EXPECT_EQ(tag(ot[0], TIFFTAG_PHOTOMETRIC), photo);
      EXPECT_EQ(tag(ot[0], TIFFTAG_IMAGEDESCRIPTION), "Dithered B&W version of " + in);
      for (int t : {TIFFTAG_FILLORDER, TIFFTAG_ORIENTATION, TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION, TIFFTAG_RESOLUTIONUNIT}) EXPECT_EQ(tag(ot[0], t), tag(tags[0], t)) << t;
      converted++;
      continue;
    }
    EXPECT_FALSE(fileExists(out));
  }
  EXPECT_GE(converted, 4);
}

// Layouts, thresholds, codecs, fill orders and strip options on generated
// fixtures, each output checked by the model and by the tags it must carry.
TEST(Pixhalftone, FixturesOptionsAndCodecs) {
  ImageSpec tiled = grey(53, 40);
  tiled.tiled = true;
  ImageSpec white = grey();
  white.photometric = PHOTOMETRIC_MINISWHITE;
  white.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 100.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
  };
  ImageSpec lzw = grey();
  lzw.compression = COMPRESSION_LZW;
  lzw.predictor = 2;
  lzw.rowsPerStrip = 3;
  ImageSpec noPhoto = grey();
  noPhoto.extraTags = [](TIFF* t) { TIFFUnsetField(t, TIFFTAG_PHOTOMETRIC); };

  struct Case {
    const char* id;
    ImageSpec spec;
    std::vector<std::string> opts;
    int threshold;
    std::map<int, std::string> tags;
  };
  const std::vector<Case> cases = {
      {"strips", grey(), {}, 128, {{TIFFTAG_COMPRESSION, "32773"}, {TIFFTAG_ROWSPERSTRIP, "29"}, {TIFFTAG_IMAGELENGTH, "29"}, {TIFFTAG_FILLORDER, "<absent>"}}},
      {"tiles", tiled, {}, 128, {{TIFFTAG_IMAGELENGTH, "40"}, {TIFFTAG_ROWSPERSTRIP, "40"}}},
      {"min-is-white with resolution", white, {}, 128,
       {{TIFFTAG_PHOTOMETRIC, "0"}, {TIFFTAG_XRESOLUTION, "200 1"}, {TIFFTAG_YRESOLUTION, "100 1"}, {TIFFTAG_RESOLUTIONUNIT, "2"}, {TIFFTAG_ORIENTATION, "4"}}},
      {"lzw input", lzw, {}, 128, {}},
      {"no photometric", noPhoto, {}, 128, {{TIFFTAG_PHOTOMETRIC, "<absent>"}}},
      {"one row", grey(37, 1), {}, 128, {{TIFFTAG_IMAGELENGTH, "1"}, {TIFFTAG_ROWSPERSTRIP, "1"}}},
      {"three rows", grey(37, 3), {}, 128, {{TIFFTAG_IMAGELENGTH, "3"}, {TIFFTAG_ROWSPERSTRIP, "3"}}},
      {"one column", grey(1, 20), {}, 128, {}},
      {"-t 127", grey(), {"-t", "127"}, 127, {}},
      {"-t 300 is 255", grey(), {"-t", "300"}, 255, {}},
      {"-t -5 is 0", grey(), {"-t", "-5"}, 0, {}},
      {"none", grey(), {"-c", "none"}, 128, {{TIFFTAG_COMPRESSION, "1"}}},
      {"zip:1", grey(), {"-c", "zip:1"}, 128, {{TIFFTAG_COMPRESSION, "32946"}, {TIFFTAG_PREDICTOR, "1"}}},
      {"lzw", grey(), {"-c", "lzw"}, 128, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_PREDICTOR, "<absent>"}}},
      {"g3", grey(), {"-c", "g3"}, 128, {{TIFFTAG_COMPRESSION, "3"}, {TIFFTAG_GROUP3OPTIONS, "0"}}},
      {"g3:2d:fill", grey(), {"-c", "g3:2d:fill"}, 128, {{TIFFTAG_COMPRESSION, "3"}, {TIFFTAG_GROUP3OPTIONS, "5"}}},
      {"g3 options accumulate", grey(), {"-c", "g3:2d", "-c", "g3:fill"}, 128, {{TIFFTAG_GROUP3OPTIONS, "5"}}},
      {"g4", grey(), {"-c", "g4"}, 128, {{TIFFTAG_COMPRESSION, "4"}}},
      {"-f lsb2msb", grey(), {"-f", "lsb2msb"}, 128, {{TIFFTAG_FILLORDER, "2"}}},
      {"-f msb2lsb", grey(), {"-f", "msb2lsb"}, 128, {{TIFFTAG_FILLORDER, "1"}}},
      {"-r 5", grey(), {"-r", "5"}, 128, {{TIFFTAG_ROWSPERSTRIP, "5"}, {TIFFTAG_IMAGELENGTH, "29"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    const std::string in = d.file("in.tif"), out = d.file("o.tif");
    writeTiff(in, {c.spec});
    std::vector<std::string> args = c.opts;
    args.push_back(in);
    args.push_back(out);
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(model(in, out, c.threshold), "ok");
    auto ot = tifffileTags(out);
    ASSERT_EQ(ot.size(), 1u);
    EXPECT_EQ(tag(ot[0], TIFFTAG_IMAGEDESCRIPTION), "Dithered B&W version of " + in);
    for (const auto& [t, v] : c.tags) EXPECT_EQ(tag(ot[0], t), v) << t;
  }
}

// Flat images: black stays black and white white, with no error to
// spread; a flat 128 is no exception to the diffusion (its 0 bits carry an
// error of +128), so about every second bit is set.
TEST(Pixhalftone, FlatImages) {
  for (int v : {0, 255, 128}) {
    SCOPED_TRACE(v);
    Image px;
    px.width = 12;
    px.length = 5;
    px.data.assign(60, static_cast<uint8_t>(v));
    ImageSpec s = grey(12, 5);
    s.pixels = &px;
    TempDir d;
    writeTiff(d.file("in.tif"), {s});
    RunResult r = run(kProg, {"-c", "none", d.file("in.tif"), d.file("o.tif")});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(model(d.file("in.tif"), d.file("o.tif")), "ok");
    std::vector<Image> got = readTiff(d.file("o.tif"));
    ASSERT_EQ(got.size(), 1u);
    int set = 0;
    for (uint32_t y = 0; y < 5; y++)
      for (uint32_t x = 0; x < 12; x++) set += static_cast<int>(got[0].sample(x, y, 0));
    if (v == 0) { EXPECT_EQ(set, 0); }
    if (v == 255) { EXPECT_EQ(set, 60); }
    if (v == 128) { EXPECT_NEAR(set, 30, 3); }
  }
}

// Refused inputs and failing files end with 255 and leave no output.
TEST(Pixhalftone, RefusalsAndFailures) {
  const std::string prog = programPath(kProg);
  ImageSpec rgb = grey();
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  ImageSpec pal = grey();
  pal.photometric = PHOTOMETRIC_PALETTE;
  pal.colormap = true;
  ImageSpec g16 = grey();
  g16.bps = 16;
  ImageSpec g1 = grey();
  g1.bps = 1;
  struct Case {
    const char* id;
    ImageSpec spec;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"rgb", rgb, prog + ": Not a b&w image.\n"},
      {"palette", pal, prog + ": Not a b&w image.\n"},
      {"16-bit", g16, " " + prog + ": Sorry, only handle 8-bit samples.\n"},
      {"bilevel", g1, " " + prog + ": Sorry, only handle 8-bit samples.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    writeTiff(d.file("in.tif"), {c.spec});
    RunResult r = run(kProg, {d.file("in.tif"), d.file("o.tif")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fileExists(d.file("o.tif")));
  }

  TempDir d;
  writeTiff(d.file("in.tif"), {grey(64, 64)});
  // The library refuses horizontal differencing of 1-bit samples: the
  // write fails, and so does the run.
  RunResult r = run(kProg, {"-c", "zip:2", d.file("in.tif"), d.file("o.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_FALSE(fileExists(d.file("o.tif")));
}

// The ImageDescription holds the whole input name, however long.
TEST(Pixhalftone, LongNameInDescription) {
  TempDir d;
  std::string dir = d.path();
  for (int i = 0; i < 12; i++) {
    dir += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(shell("mkdir '" + dir + "'").status, 0);
  }
  const std::string in = dir + "/in.tif";
  writeTiff(in, {grey(8, 8)});
  RunResult r = run(kProg, {in, d.file("o.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto ot = tifffileTags(d.file("o.tif"));
  ASSERT_EQ(ot.size(), 1u);
  EXPECT_EQ(tag(ot[0], TIFFTAG_IMAGEDESCRIPTION), "Dithered B&W version of " + in);
}

// The failures every transform meets (transform_failures.h), with this
// program's statuses: 255 for all of them, and no output left behind.
TEST(Pixhalftone, SharedFailures) {
  runTransformFailures({
      .prog = kProg,
      .image = [](uint32_t w, uint32_t h) { return grey(w, h); },
      .removesOutput = true,
      .missingInput = 255,
      .uncreatableOutput = 255,
      .fullDevice = 255,
      .badData = 255,
      .noiseEnd = 1500,
      .sameFile = 255,
      .sameFileMessage = "pixhalftone: {out}: output is the same file as input {in}\n",
      .stripImageSize = 300,
      .fileLimit = 255,
      .limitOptions = {"-c", "none"},
      .limitBlocks = 8,
      .limitMessage = "Write error",
      .hostileOptions = {{}},
      .hostileStatuses = {0, 255},
  });
}
