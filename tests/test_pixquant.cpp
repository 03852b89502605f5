// pixquant: median-cut quantisation of RGB images to a palette, run as a
// user would. Every output is checked against pixquant_model.py, a Python
// and numpy model of the whole quantiser (histogram, median cut, colour
// grid, mapping and error diffusion) on tifffile's decode of the input: the
// colour map must be the model's palette, with no more entries than asked
// for, and every pixel the model's index.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "specs.h"
#include "tags.h"
#include "transform_failures.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixquant";

std::string model(const std::string& in, const std::string& out, int colours = 256, bool dither = false) {
  RunResult r = shell(python() + " '" + oraclePath("pixquant_model.py") + "' '" + in + "' '" + out + "' " +
                      std::to_string(colours) + (dither ? " dither" : ""));
  if (r.status != 0) return "model failed: " + r.err;
  return r.out.substr(0, r.out.find('\n'));
}

std::string firstValue(const std::string& v) { return v.substr(0, v.find(' ')); }

}  // namespace

// Every corpus TIFF: the RGB ones of 8 or 16 bits in contiguous planes are
// quantised as the model computes, plain and dithered, keeping the input's
// compression; the others are refused with their status and message and
// leave no output.
TEST(Pixquant, CorpusFiles) {
  std::vector<std::string> files = corpusFiles(".tif");
  ASSERT_FALSE(files.empty());
  int converted = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string in = corpusPath(name);
    auto tags = tifffileTags(in);
    ASSERT_FALSE(tags.empty());
    const std::string bps = firstValue(tag(tags[0], TIFFTAG_BITSPERSAMPLE)), photo = tag(tags[0], TIFFTAG_PHOTOMETRIC);
    std::string spp = tag(tags[0], TIFFTAG_SAMPLESPERPIXEL);
    if (spp == "<absent>") spp = "1";
    std::string planar = tag(tags[0], TIFFTAG_PLANARCONFIG);
    if (planar == "<absent>") planar = "1";
    for (bool dither : {false, true}) {
      SCOPED_TRACE(dither ? "-f" : "plain");
      TempDir d;
      const std::string out = d.file("o.tif");
      std::vector<std::string> args;
      if (dither) args.push_back("-f");
      args.push_back(in);
      args.push_back(out);
      RunResult r = run(kProg, args);
      if (bps != "8" && bps != "16") {
        EXPECT_EQ(r.status, 253);
        EXPECT_EQ(r.err, in + ": Image must have at least 8-bits/sample\n");
      } else if (photo != "2" || std::stoi(spp) < 3) {
        EXPECT_EQ(r.status, 252);
        EXPECT_EQ(r.err, in + ": Image must have RGB data\n");
      } else if (planar != "1") {
        EXPECT_EQ(r.status, 251);
        EXPECT_EQ(r.err, in + ": Can only handle contiguous data packing\n");
      } else {
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(model(in, out, 256, dither), "ok");
        auto ot = tifffileTags(out);
        ASSERT_EQ(ot.size(), 1u);
        EXPECT_EQ(tag(ot[0], TIFFTAG_PHOTOMETRIC), "3");
        EXPECT_EQ(tag(ot[0], TIFFTAG_SAMPLESPERPIXEL), "1");
        EXPECT_EQ(tag(ot[0], TIFFTAG_BITSPERSAMPLE), "8");
        EXPECT_EQ(tag(ot[0], TIFFTAG_COMPRESSION), tag(tags[0], TIFFTAG_COMPRESSION));
        EXPECT_EQ(tag(ot[0], TIFFTAG_PREDICTOR), "<absent>");
        for (int t : {TIFFTAG_SUBFILETYPE, TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ORIENTATION, TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION, TIFFTAG_RESOLUTIONUNIT}) EXPECT_EQ(tag(ot[0], t), tag(tags[0], t)) << t;
        converted++;
        continue;
      }
      EXPECT_FALSE(fileExists(out));
    }
  }
  EXPECT_GE(converted, 20);
}

// Layouts, palette sizes, dithering, codecs and the copied fields on
// generated fixtures, each output checked by the model and its tags.
TEST(Pixquant, FixturesOptionsAndCodecs) {
  ImageSpec tiled = rgbSpec(53, 40);
  tiled.tiled = true;
  ImageSpec deep = rgbSpec();
  deep.bps = 16;
  ImageSpec rgba = rgbSpec();
  rgba.spp = 4;
  rgba.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  ImageSpec deepAlpha = rgba;
  deepAlpha.bps = 16;
  ImageSpec fields = rgbSpec();
  fields.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT);
    TIFFSetField(t, TIFFTAG_MINSAMPLEVALUE, 3);
    TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, 250);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    TIFFSetField(t, TIFFTAG_XPOSITION, 2.0);
    TIFFSetField(t, TIFFTAG_YPOSITION, 4.0);
  };
  // Few colours: 8 levels per channel, all on 5-bit cell corners, so every
  // box shrinks to one colour and its centre is that colour.
  static Image few;
  few.width = 40;
  few.length = 30;
  few.spp = 3;
  few.data.resize(few.rowBytes() * few.length);
  for (uint32_t y = 0; y < few.length; y++)
    for (uint32_t x = 0; x < few.width; x++) {
      few.setSample(x, y, 0, (x % 8) * 32);
      few.setSample(x, y, 1, (y % 5) * 48);
      few.setSample(x, y, 2, ((x + y) % 3) * 96);
    }
  ImageSpec fewSpec = rgbSpec(40, 30);
  fewSpec.pixels = &few;
  ImageSpec lzwIn = rgbSpec();
  lzwIn.compression = COMPRESSION_LZW;
  lzwIn.predictor = 2;
  ImageSpec jpegIn = rgbSpec(32, 16);
  jpegIn.compression = COMPRESSION_JPEG;
  jpegIn.rowsPerStrip = 16;

  struct Case {
    const char* id;
    ImageSpec spec;
    std::vector<std::string> opts;
    int colours;
    bool dither;
    std::map<int, std::string> tags;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"strips", rgbSpec(), {}, 256, false, {{TIFFTAG_COMPRESSION, "1"}, {TIFFTAG_ROWSPERSTRIP, "221"}}, ""},
      {"strips dithered", rgbSpec(), {"-f"}, 256, true, {}, ""},
      {"tiles", tiled, {}, 256, false, {{TIFFTAG_TILEWIDTH, "<absent>"}}, ""},
      {"16-bit by high bytes", deep, {"-f"}, 256, true, {}, ""},
      {"alpha skipped", rgba, {}, 256, false, {}, ""},
      {"16-bit alpha skipped", deepAlpha, {"-f", "-C", "9"}, 9, true, {}, ""},
      {"few colours", fewSpec, {}, 256, false, {}, ""},
      {"few colours dithered", fewSpec, {"-f"}, 256, true, {}, ""},
      {"-C 1", rgbSpec(), {"-C", "1"}, 1, false, {}, ""},
      {"-C 2 dithered", rgbSpec(), {"-C", "2", "-f"}, 2, true, {}, ""},
      {"-C 16", rgbSpec(64, 48), {"-C", "16"}, 16, false, {}, ""},
      {"-C 256 dithered", rgbSpec(64, 48), {"-C", "256", "-f"}, 256, true, {}, ""},
      {"copied fields", fields, {}, 256, false,
       {{TIFFTAG_SUBFILETYPE, "2"}, {TIFFTAG_ORIENTATION, "3"}, {TIFFTAG_MINSAMPLEVALUE, "3"}, {TIFFTAG_MAXSAMPLEVALUE, "250"}, {TIFFTAG_XRESOLUTION, "300 1"}, {TIFFTAG_YRESOLUTION, "150 1"}, {TIFFTAG_RESOLUTIONUNIT, "3"},
        {TIFFTAG_XPOSITION, "2 1"}, {TIFFTAG_YPOSITION, "4 1"}}, ""},
      {"-r 5", rgbSpec(), {"-r", "5"}, 256, false, {{TIFFTAG_ROWSPERSTRIP, "5"}}, ""},
      {"lzw input kept", lzwIn, {}, 256, false, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_PREDICTOR, "<absent>"}}, ""},
      {"-c lzw:2", rgbSpec(), {"-c", "lzw:2"}, 256, false, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_PREDICTOR, "2"}}, ""},
      {"-c zip:2", rgbSpec(), {"-c", "zip:2"}, 256, false, {{TIFFTAG_COMPRESSION, "32946"}, {TIFFTAG_PREDICTOR, "2"}}, "legacy Deflate codec"},
      {"-c packbits", lzwIn, {"-c", "packbits"}, 256, false, {{TIFFTAG_COMPRESSION, "32773"}}, ""},
      {"-c none", lzwIn, {"-c", "none"}, 256, false, {{TIFFTAG_COMPRESSION, "1"}}, ""},
      // JPEG cannot hold palette indices: written uncompressed instead.
      {"jpeg input", jpegIn, {}, 256, false, {{TIFFTAG_COMPRESSION, "1"}},
       "Cannot write palette data with compression 7, writing it uncompressed"},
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
    if (c.warning.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(model(in, out, c.colours, c.dither), "ok");
    auto ot = tifffileTags(out);
    ASSERT_EQ(ot.size(), 1u);
    EXPECT_EQ(tag(ot[0], TIFFTAG_IMAGELENGTH), std::to_string(c.spec.length));
    for (const auto& [t, v] : c.tags) EXPECT_EQ(tag(ot[0], t), v) << t;
  }
}

// With -f, a flat image whose colour is a palette colour has no error to
// spread and stays flat; every pixel has index 0.
TEST(Pixquant, FlatPaletteColourStaysFlat) {
  Image px;
  px.width = 9;
  px.length = 7;
  px.spp = 3;
  for (int i = 0; i < 63; i++) px.data.insert(px.data.end(), {64, 128, 192});
  ImageSpec s = rgbSpec(9, 7);
  s.pixels = &px;
  TempDir d;
  writeTiff(d.file("in.tif"), {s});
  RunResult r = run(kProg, {"-f", d.file("in.tif"), d.file("o.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  Image want;
  want.width = 9;
  want.length = 7;
  want.data.assign(63, 0);
  EXPECT_EQ(checkPixels(d.file("o.tif"), {want}), "");
  auto ot = tifffileTags(d.file("o.tif"));
  ASSERT_EQ(ot.size(), 1u);
  EXPECT_EQ(tag(ot[0], TIFFTAG_COLORMAP).substr(0, 8), "16448 0 ");  // 64 * 257, then black
}

// An image of fewer than 256 colours, all on 5-bit cell corners: every box
// shrinks to one colour, so the palette holds exactly the image's colours
// and the palette image, expanded through its ColorMap, is the input again,
// with and without dithering (no error arises). Checked without the model.
TEST(Pixquant, FewColoursComeBackExactly) {
  Image px;
  px.width = 40;
  px.length = 30;
  px.spp = 3;
  px.data.resize(px.rowBytes() * px.length);
  for (uint32_t y = 0; y < px.length; y++)
    for (uint32_t x = 0; x < px.width; x++) {
      px.setSample(x, y, 0, (x % 8) * 32);
      px.setSample(x, y, 1, (y % 5) * 48);
      px.setSample(x, y, 2, ((x + y) % 3) * 96);
    }
  ImageSpec s = rgbSpec(40, 30);
  s.pixels = &px;
  for (const char* opt : {"-r", "-f"}) {
    SCOPED_TRACE(opt);
    TempDir d;
    writeTiff(d.file("in.tif"), {s});
    std::vector<std::string> args = {opt};
    if (std::string(opt) == "-r") args.push_back("7");
    args.push_back(d.file("in.tif"));
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    std::vector<OracleImage> o = tifffileRead(d.file("o.tif"));
    ASSERT_EQ(o.size(), 1u);
    ASSERT_TRUE(o[0].ok) << o[0].error;
    auto tags = tifffileTags(d.file("o.tif"));
    std::istringstream map(tag(tags[0], TIFFTAG_COLORMAP));
    std::vector<long> cmap;
    long v;
    while (map >> v) cmap.push_back(v);
    ASSERT_EQ(cmap.size(), 768u);
    Image back = px;
    std::vector<bool> used(256, false);
    for (uint32_t y = 0; y < px.length; y++)
      for (uint32_t x = 0; x < px.width; x++) {
        size_t i = static_cast<size_t>(o[0].image.sample(x, y, 0));
        used[i] = true;
        for (uint16_t c = 0; c < 3; c++) back.setSample(x, y, c, static_cast<uint64_t>(cmap[c * 256 + i] / 257));
      }
    EXPECT_EQ(firstDifference(back, px), "");
    int n = 0;
    for (bool u : used) n += u;
    EXPECT_EQ(n, 8 * 5 * 3);
    for (size_t i = 120; i < 256; i++)  // unused entries are black
      EXPECT_EQ(cmap[i] + cmap[256 + i] + cmap[512 + i], 0) << i;
  }
}

// Refused inputs: each status as the manual tables it, and no output left
// behind.
TEST(Pixquant, RefusalsAndFailures) {
  ImageSpec grey;
  ImageSpec four = rgbSpec();
  four.bps = 4;
  ImageSpec separate = rgbSpec();
  separate.planar = PLANARCONFIG_SEPARATE;
  ImageSpec pal;
  pal.photometric = PHOTOMETRIC_PALETTE;
  pal.colormap = true;
  ImageSpec noPhoto = rgbSpec();
  noPhoto.extraTags = [](TIFF* t) { TIFFUnsetField(t, TIFFTAG_PHOTOMETRIC); };
  struct Case {
    const char* id;
    ImageSpec spec;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"grey", grey, 252, ": Image must have RGB data\n"},
      {"palette", pal, 252, ": Image must have RGB data\n"},
      {"4-bit", four, 253, ": Image must have at least 8-bits/sample\n"},
      {"separate", separate, 251, ": Can only handle contiguous data packing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    writeTiff(d.file("in.tif"), {c.spec});
    RunResult r = run(kProg, {d.file("in.tif"), d.file("o.tif")});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, d.file("in.tif") + c.err);
    EXPECT_FALSE(fileExists(d.file("o.tif")));
  }
}

// Under an address-space limit (ulimit -v; under AddressSanitizer, which
// reserves its shadow memory up front, a limit on single allocations
// instead) every dithered run either quantises the image as the model does
// or ends with the no-memory status (255), or the read-error status (250)
// when it is the library that has no room for a strip, and no output: never
// an exception that escapes, a signal, or a partial file.
TEST(Pixquant, DitherUnderMemoryLimit) {
  TempDir d("MEM");
  ImageSpec s = rgbSpec(2000, 1500);
  s.compression = COMPRESSION_LZW;
  s.rowsPerStrip = 1500;
  const std::string in = d.file("in.tif");
  writeTiff(in, {s});
#ifdef __SANITIZE_ADDRESS__
  const std::vector<int> limits = {1, 2, 3, 4, 8, 16, 64};
  auto limit = [](int mb) {
    return "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:max_allocation_size_mb=" + std::to_string(mb) +
           " ";
  };
#else
  const std::vector<int> limits = {4, 8, 12, 16, 20, 24, 32, 48, 64, 128, 512};
  auto limit = [](int mb) { return "ulimit -v " + std::to_string(mb * 1024) + "; "; };
#endif
  for (int mb : limits) {
    SCOPED_TRACE("limit " + std::to_string(mb) + " MB");
    TempDir o("OUT");
    const std::string out = o.file("out.tif");
    RunResult r = shell(limit(mb) + "exec '" + programPath(kProg) + "' -f '" + in + "' '" + out + "'");
    // Too little room to load the program at all: nothing to judge.
    if (r.status == 127 || r.err.find("error while loading shared libraries") != std::string::npos) continue;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 250 || r.status == 255) << r.describe();
    if (r.status == 0)
      EXPECT_EQ(model(in, out, 256, true), "ok");
    else
      EXPECT_FALSE(fileExists(out));
    if (mb == limits.back()) {
      EXPECT_EQ(r.status, 0) << r.describe();
    }
  }
}

// The failures every transform meets (transform_failures.h), with the
// statuses the manual tables for them, and no output left behind.
TEST(Pixquant, SharedFailures) {
  runTransformFailures({
      .prog = kProg,
      .image = [](uint32_t w, uint32_t h) { return rgbSpec(w, h); },
      .removesOutput = true,
      .missingInput = 255,
      .uncreatableOutput = 254,
      .fullDevice = 254,  // the header cannot be written: not created
      .badData = 250,
      .noiseEnd = 2000,
      .badDataOptions = {{"-C", "8"}, {"-f"}},
      .sameFile = 254,
      .sameFileMessage = "pixquant: {out}: output is the same file as input {in}\n",
      .stripImageSize = 200,
      .fileLimit = 249,
      .limitBlocks = 8,
      .limitMessage = "Write error",
      .hostileOptions = {{}, {"-f"}},
      .hostileStatuses = {0, 249, 250, 251, 252, 253, 254, 255},
  });
}
