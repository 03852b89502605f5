// pixgray: RGB and palette images to greyscale, run as a user would. Every
// output is checked against pixgray_model.py, a numpy computation of the
// weighted sum on tifffile's decode of the input (GraphicsMagick's where
// tifffile cannot decode).
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "specs.h"
#include "tags.h"
#include "transform_failures.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixgray";

// "ok" when `out` holds the model's greyscale of `in` for the percentages.
std::string model(const std::string& in, const std::string& out, const std::vector<std::string>& pct = {}) {
  std::string cmd = python() + " '" + oraclePath("pixgray_model.py") + "' '" + in + "' '" + out + "'";
  for (const std::string& p : pct) cmd += " " + p;
  RunResult r = shell(cmd);
  if (r.status != 0) return "model failed: " + r.err;
  return r.out.substr(0, r.out.find('\n'));
}

ImageSpec palette(const std::vector<uint16_t>* map = nullptr) {
  ImageSpec s;
  s.photometric = PHOTOMETRIC_PALETTE;
  if (!map) {
    s.colormap = true;
  } else {
    s.extraTags = [map](TIFF* t) {
      const uint16_t* m = map->data();
      TIFFSetField(t, TIFFTAG_COLORMAP, m, m + 256, m + 512);
    };
  }
  return s;
}

}  // namespace

// Every corpus TIFF: the 8-bit RGB and palette ones convert exactly as the
// model computes; every other one is refused with the message of its first
// failing check, and leaves no output.
TEST(Pixgray, CorpusFiles) {
  std::vector<std::string> files = corpusFiles(".tif");
  ASSERT_FALSE(files.empty());
  int converted = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TempDir d;
    const std::string in = corpusPath(name), out = d.file("o.tif");
    auto tags = tifffileTags(in);
    ASSERT_FALSE(tags.empty());
    const std::string photo = tag(tags[0], TIFFTAG_PHOTOMETRIC);
    std::string spp = tag(tags[0], TIFFTAG_SAMPLESPERPIXEL);
    if (spp == "<absent>") spp = "1";
    std::string bps = tag(tags[0], TIFFTAG_BITSPERSAMPLE);
    bps = bps.substr(0, bps.find(' '));
    RunResult r = run(kProg, {in, out});
    if (photo != "2" && photo != "3") {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, in + ": Bad photometric; can only handle RGB and Palette images.\n");
    } else if (spp != (photo == "2" ? "3" : "1")) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, in + ": Bad samples/pixel " + spp + ".\n");
    } else if (bps != "8") {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, " " + in + ": Sorry, only handle 8-bit samples.\n");
    } else {
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(model(in, out), "ok");
      auto ot = tifffileTags(out);
      ASSERT_EQ(ot.size(), 1u);  // only the first directory
      EXPECT_EQ(tag(ot[0], TIFFTAG_PHOTOMETRIC), "1");
      EXPECT_EQ(tag(ot[0], TIFFTAG_SAMPLESPERPIXEL), "1");
      EXPECT_EQ(tag(ot[0], TIFFTAG_BITSPERSAMPLE), "8");
      EXPECT_EQ(tag(ot[0], TIFFTAG_IMAGEDESCRIPTION), "B&W version of " + in);
      EXPECT_EQ(tag(ot[0], TIFFTAG_SOFTWARE), "pixgray");
      for (int t : {TIFFTAG_DOCUMENTNAME, TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION, TIFFTAG_RESOLUTIONUNIT, TIFFTAG_DATETIME, TIFFTAG_ARTIST}) EXPECT_EQ(tag(ot[0], t), tag(tags[0], t)) << t;
      converted++;
      continue;
    }
    EXPECT_FALSE(fileExists(out));
  }
  EXPECT_GE(converted, 8);
}

// Layouts, weights and codecs on generated fixtures, each output checked by
// the model; the tag column checks what the options must leave in the file.
TEST(Pixgray, FixturesWeightsAndCodecs) {
  static const std::vector<uint16_t> map16 = [] {
    std::vector<uint16_t> m(768);
    for (int i = 0; i < 256; i++) {
      m[i] = static_cast<uint16_t>(i * 250 + 7);  // not multiples of 257
      m[256 + i] = static_cast<uint16_t>(65535 - i * 199);
      m[512 + i] = static_cast<uint16_t>((i * 37 % 256) * 256 + 255);
    }
    return m;
  }();
  static const std::vector<uint16_t> map8 = [] {
    std::vector<uint16_t> m(768);
    for (int i = 0; i < 256; i++) {
      m[i] = static_cast<uint16_t>(i);
      m[256 + i] = static_cast<uint16_t>(255 - i);
      m[512 + i] = static_cast<uint16_t>(i * 37 % 256);
    }
    return m;
  }();
  ImageSpec separate = rgbSpec();
  separate.planar = PLANARCONFIG_SEPARATE;
  separate.rowsPerStrip = 4;
  ImageSpec tiled = rgbSpec(53, 40);
  tiled.tiled = true;
  ImageSpec tiledSep = tiled;
  tiledSep.planar = PLANARCONFIG_SEPARATE;
  ImageSpec lzw = rgbSpec();
  lzw.compression = COMPRESSION_LZW;
  lzw.predictor = 2;
  ImageSpec palSep = palette();
  palSep.planar = PLANARCONFIG_SEPARATE;

  struct Case {
    const char* id;
    ImageSpec spec;
    std::vector<std::string> opts;
    std::vector<std::string> pct;  // for the model
    std::map<int, std::string> tags;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"contig", rgbSpec(), {}, {}, {{TIFFTAG_COMPRESSION, "1"}, {TIFFTAG_PREDICTOR, "<absent>"}}, ""},
      {"separate strips", separate, {}, {}, {}, ""},
      {"tiles", tiled, {}, {}, {}, ""},
      {"separate tiles", tiledSep, {}, {}, {}, ""},
      {"lzw input", lzw, {}, {}, {}, ""},
      {"red only", rgbSpec(), {"-R", "100", "-G", "0", "-B", "0"}, {"100", "0", "0"}, {}, ""},
      {"weights over 256 saturate", rgbSpec(), {"-R", "100", "-G", "100", "-B", "100"}, {"100", "100", "100"}, {}, ""},
      {"negative weight", rgbSpec(), {"-R", "-50", "-G", "90"}, {"-50", "90", "11"}, {}, ""},
      {"huge percent", rgbSpec(), {"-B", "2000000000"}, {"30", "59", "2000000000"}, {}, ""},
      {"palette 16-bit map", palette(&map16), {}, {}, {}, ""},
      {"palette generated map", palette(), {}, {}, {}, ""},
      {"palette separate", palSep, {}, {}, {}, ""},
      {"palette 8-bit map", palette(&map8), {}, {}, {}, "Assuming 8-bit colormap"},
      {"lzw:2", rgbSpec(), {"-c", "lzw:2"}, {}, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_PREDICTOR, "2"}}, ""},
      // The library warns about code 32946, which is this program's "zip".
      {"zip", rgbSpec(), {"-c", "zip"}, {}, {{TIFFTAG_COMPRESSION, "32946"}, {TIFFTAG_PREDICTOR, "<absent>"}}, "legacy Deflate codec"},
      {"packbits", rgbSpec(), {"-c", "packbits"}, {}, {{TIFFTAG_COMPRESSION, "32773"}}, ""},
      {"rows per strip", rgbSpec(), {"-r", "5"}, {}, {{TIFFTAG_ROWSPERSTRIP, "5"}}, ""},
      {"extra arguments ignored", rgbSpec(), {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    const std::string in = d.file("in.tif"), out = d.file("o.tif");
    writeTiff(in, {c.spec});
    std::vector<std::string> args = c.opts;
    args.push_back(in);
    args.push_back(out);
    if (std::string(c.id) == "extra arguments ignored") args.push_back(d.file("never.tif"));
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    if (c.warning.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    std::vector<std::string> pct = c.pct;
    if (!pct.empty()) {
      // Percentages the command line leaves alone keep the default weights,
      // which the model takes as the percentages that give them.
      EXPECT_EQ(model(in, out, pct), "ok");
    } else {
      EXPECT_EQ(model(in, out), "ok");
    }
    auto ot = tifffileTags(out);
    ASSERT_EQ(ot.size(), 1u);
    for (const auto& [t, v] : c.tags) EXPECT_EQ(tag(ot[0], t), v) << t;
    EXPECT_FALSE(fileExists(d.file("never.tif")));
  }
}

// The documented values: white 255, pure primaries 76, 150 and 28, the
// same with -R 30 -G 59 -B 11; 100 % of one channel and 0 % of the others
// copies that channel exactly, also where the others are bright (0 % is no
// weight at all); equal weights of 100 % saturate white at 255.
TEST(Pixgray, PrimariesAndWhite) {
  Image px;
  px.width = 7;
  px.length = 1;
  px.spp = 3;
  px.data = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 254, 255, 255, 255, 254, 255, 255, 255, 254};
  ImageSpec s = rgbSpec(7, 1);
  s.pixels = &px;
  struct Case {
    std::vector<std::string> opts;
    std::vector<uint8_t> want;
  };
  for (const Case& c : std::vector<Case>{{{}, {255, 76, 150, 28, 255, 255, 255}},
                                         {{"-R", "30", "-G", "59", "-B", "11"}, {255, 76, 150, 28, 255, 255, 255}},
                                         {{"-R", "100", "-G", "0", "-B", "0"}, {255, 255, 0, 0, 254, 255, 255}},
                                         {{"-R", "0", "-G", "100", "-B", "0"}, {255, 0, 255, 0, 255, 254, 255}},
                                         {{"-R", "0", "-G", "0", "-B", "100"}, {255, 0, 0, 255, 255, 255, 254}},
                                         {{"-R", "100", "-G", "100", "-B", "100"}, {255, 255, 255, 255, 255, 255, 255}}}) {
    SCOPED_TRACE(::testing::PrintToString(c.opts));
    TempDir d;
    writeTiff(d.file("in.tif"), {s});
    std::vector<std::string> args = c.opts;
    args.push_back(d.file("in.tif"));
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    Image want;
    want.width = 7;
    want.length = 1;
    want.data = c.want;
    EXPECT_EQ(checkPixels(d.file("o.tif"), {want}), "");
  }
}

// JPEG output takes its quality; the image is lossy, so only its tags and
// size are checked here.
TEST(Pixgray, JpegOutput) {
  TempDir d;
  writeTiff(d.file("in.tif"), {rgbSpec(64, 32)});
  RunResult r = run(kProg, {"-c", "jpeg:90", d.file("in.tif"), d.file("o.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto ot = tifffileTags(d.file("o.tif"));
  ASSERT_EQ(ot.size(), 1u);
  EXPECT_EQ(tag(ot[0], TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_JPEG));
  EXPECT_EQ(tag(ot[0], TIFFTAG_PHOTOMETRIC), "1");
  std::vector<Image> got = readTiff(d.file("o.tif"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].width, 64u);
  EXPECT_EQ(got[0].length, 32u);
}

// Refused inputs: each has its message and status 255, and no output is
// left behind.
TEST(Pixgray, RefusalsAndFailures) {
  ImageSpec rgb1 = rgbSpec();
  rgb1.spp = 1;  // RGB with one sample: rows would be read three times too wide
  ImageSpec pal3 = rgbSpec();
  pal3.photometric = PHOTOMETRIC_PALETTE;
  pal3.colormap = true;  // without one the library reads the file as RGB
  ImageSpec rgb16 = rgbSpec();
  rgb16.bps = 16;
  ImageSpec grey;
  ImageSpec rgba = rgbSpec();
  rgba.spp = 4;
  rgba.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  struct Case {
    const char* id;
    ImageSpec spec;
    std::string err;  // after the input name
  };
  const std::vector<Case> cases = {
      {"rgb one sample", rgb1, ": Bad samples/pixel 1.\n"},
      {"palette three samples", pal3, ": Bad samples/pixel 3.\n"},
      {"rgba", rgba, ": Bad samples/pixel 4.\n"},
      {"16-bit", rgb16, ": Sorry, only handle 8-bit samples.\n"},
      {"grey", grey, ": Bad photometric; can only handle RGB and Palette images.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    writeTiff(d.file("in.tif"), {c.spec});
    RunResult r = run(kProg, {d.file("in.tif"), d.file("o.tif")});
    EXPECT_EQ(r.status, 255);
    std::string err = r.err.substr(r.err.find(d.file("in.tif")) + d.file("in.tif").size());
    EXPECT_EQ(err, c.err) << r.err;
    EXPECT_FALSE(fileExists(d.file("o.tif")));
  }
}

// A long input name goes whole into the ImageDescription.
TEST(Pixgray, LongNameInDescription) {
  TempDir d;
  std::string dir = d.path();
  for (int i = 0; i < 12; i++) {
    dir += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(shell("mkdir '" + dir + "'").status, 0);
  }
  const std::string in = dir + "/in.tif";
  writeTiff(in, {rgbSpec(8, 8)});
  RunResult r = run(kProg, {in, d.file("o.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto ot = tifffileTags(d.file("o.tif"));
  ASSERT_EQ(ot.size(), 1u);
  EXPECT_EQ(tag(ot[0], TIFFTAG_IMAGEDESCRIPTION), "B&W version of " + in);
}

// The failures every transform meets (transform_failures.h), with this
// program's statuses: 255 for all of them, and no output left behind.
TEST(Pixgray, SharedFailures) {
  runTransformFailures({
      .prog = kProg,
      .image = [](uint32_t w, uint32_t h) { return rgbSpec(w, h); },
      .removesOutput = true,
      .missingInput = 255,
      .uncreatableOutput = 255,
      .fullDevice = 255,
      .badData = 255,
      .noiseEnd = 2000,
      .sameFile = 255,
      .sameFileMessage = "pixgray: {out}: output is the same file as input {in}\n",
      .stripImageSize = 200,
      .fileLimit = 255,
      .limitBlocks = 8,
      .limitMessage = "Write error",
      .hostileOptions = {{}},
      .hostileStatuses = {0, 255},
  });
}
