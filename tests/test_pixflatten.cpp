// pixflatten: any image the library can render into 8-bit RGBA (or RGB),
// run as a user would. Outputs are checked by tests/oracle/pixflatten_check.py,
// a numpy model of the library's RGBA rendering on a tifffile decode of the
// inputs; tags are read back with tifffile.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "rgba_runs.h"
#include "specs.h"
#include "tags.h"
#include "transform_failures.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixflatten";

// "" when the model's renders of `inputs` equal the directories of `out`.
std::string oracle(const std::string& out, bool noAlpha, const std::vector<std::string>& inputs) {
  // The script takes the output path, then "1" when the output has no alpha or "0" when it has,
  // then the inputs in the order their directories should appear. Paths are wrapped in single
  // quotes for the shell, so they must not contain one themselves.
  std::string cmd = python() + " '" + oraclePath("pixflatten_check.py") + "' '" + out + "' " + (noAlpha ? "1" : "0");
  for (const auto& in : inputs) cmd += " '" + in + "'";
  RunResult r = shell(cmd);
  // Callers compare the result with "", so on a mismatch the script's own report appears in the
  // test failure.
  return r.status == 0 ? "" : r.out + r.err;
}

// Builds a palette whose entries are all below 256. With no value reaching the high byte, the
// library takes the map as 8-bit and prints the warning that Renders expects. The three channels
// lie one after another in a single array; entry 40, for example, is red 40, green 215 and blue
// 280 % 256 = 24.
void smallMap(TIFF* t) {
  static std::vector<uint16_t> m(3 * 256);
  for (int i = 0; i < 256; i++) {
    m[i] = static_cast<uint16_t>(i);
    m[256 + i] = static_cast<uint16_t>(255 - i);
    m[512 + i] = static_cast<uint16_t>(i * 7 % 256);
  }
  // The library reads 2^bps entries from each pointer, so 256 per channel suits 8-bit palette
  // images only.
  TIFFSetField(t, TIFFTAG_COLORMAP, m.data(), m.data() + 256, m.data() + 512);
}

// The structural tags of the first directory as the library reads them, in
// the form tifffileTags gives (in-process: this table runs a hundred
// conversions, and the pixels go through the independent model anyway).
std::vector<std::map<int, std::string>> libraryTags(const std::string& path) {
  std::vector<std::map<int, std::string>> pages;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // A file that does not open gives an empty list, which the callers' check for exactly one page
  // turns into a failure.
  if (!t) return pages;
  std::map<int, std::string> m;
  // TIFFGetField is variadic and writes through the pointer with the tag's own width, so nothing
  // converts a wrong type. The 16-bit and 32-bit tags therefore need separate variables and
  // separate loops; a tag added to the wrong loop would corrupt memory or read back a wrong value.
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  for (int tg : {TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_PHOTOMETRIC, TIFFTAG_ORIENTATION})
    if (TIFFGetField(t, static_cast<uint32_t>(tg), &v16)) m[tg] = std::to_string(v16);
  for (int tg : {TIFFTAG_TILEWIDTH, TIFFTAG_TILELENGTH, TIFFTAG_ROWSPERSTRIP})
    if (TIFFGetField(t, static_cast<uint32_t>(tg), &v32)) m[tg] = std::to_string(v32);
  uint16_t n = 0;
  uint16_t* ex = nullptr;
  // This tag returns a count and a pointer to an array the library owns. Only the first value is
  // kept, and it is turned into text before TIFFClose frees the array; the software string below
  // is copied for the same reason.
  if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &n, &ex) && n > 0) m[TIFFTAG_EXTRASAMPLES] = std::to_string(ex[0]);
  char* sw = nullptr;
  if (TIFFGetField(t, TIFFTAG_SOFTWARE, &sw)) m[TIFFTAG_SOFTWARE] = sw;
  pages.push_back(m);
  TIFFClose(t);
  return pages;
}

template <uint16_t O>
void orientation(TIFF* t) {
  TIFFSetField(t, TIFFTAG_ORIENTATION, O);
}

// Library default strip height for an output row of `bytes`.
std::string defaultRows(uint32_t bytes) { return std::to_string(std::max<uint32_t>(1, 8192 / bytes)); }

}  // namespace

// Layouts and kinds of input, each converted as a whole image and by block,
// with and without alpha.
TEST(Pixflatten, Renders) {
  const ImageSpec rgb = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  const ImageSpec rgba = with(kindSpec(PHOTOMETRIC_RGB, 8, 4), [](ImageSpec& s) { s.extraSamples = {1}; });
  const auto orient4 = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT); };
  struct Input {
    const char* id;
    ImageSpec spec;
  };
  const Input inputs[] = {
      {"palette 1", kindSpec(PHOTOMETRIC_PALETTE, 1, 1)},
      {"palette 2", kindSpec(PHOTOMETRIC_PALETTE, 2, 1)},
      {"palette 4", kindSpec(PHOTOMETRIC_PALETTE, 4, 1)},
      {"palette 8", kindSpec(PHOTOMETRIC_PALETTE, 8, 1)},
      {"palette 8, 8-bit map", with(kindSpec(PHOTOMETRIC_PALETTE, 8, 1), [](ImageSpec& s) { s.extraTags = smallMap; })},
      {"palette 8 tiled", with(kindSpec(PHOTOMETRIC_PALETTE, 8, 1), [](ImageSpec& s) { s.tiled = true; })},
      {"grey 1", kindSpec(PHOTOMETRIC_MINISBLACK, 1, 1)},
      {"grey 2 min-is-white", kindSpec(PHOTOMETRIC_MINISWHITE, 2, 1)},
      {"grey 4", kindSpec(PHOTOMETRIC_MINISBLACK, 4, 1)},
      {"grey 8 min-is-white", kindSpec(PHOTOMETRIC_MINISWHITE, 8, 1)},
      {"grey 16", kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1)},
      // Tiles past the right edge: the library's reader gets the edge wrong.
      {"grey 16 tiled", with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1), [](ImageSpec& s) { s.tiled = true; })},
      {"grey 16 tiled min-is-white orientation 3",
       with(kindSpec(PHOTOMETRIC_MINISWHITE, 16, 1), [](ImageSpec& s) { s.tiled = true, s.extraTags = orientation<3>; })},
      {"grey alpha", with(kindSpec(PHOTOMETRIC_MINISBLACK, 8, 2), [](ImageSpec& s) { s.extraSamples = {1}; })},
      // The library's reader leaves these unpremultiplied, drops 16-bit
      // alpha, and gets edge tiles and separate min-is-white planes wrong.
      {"grey unassociated alpha", with(kindSpec(PHOTOMETRIC_MINISBLACK, 8, 2), [](ImageSpec& s) { s.extraSamples = {2}; })},
      {"grey alpha tiled",
       with(kindSpec(PHOTOMETRIC_MINISBLACK, 8, 2), [](ImageSpec& s) { s.extraSamples = {1}, s.tiled = true; })},
      {"grey unassociated alpha separate min-is-white",
       with(kindSpec(PHOTOMETRIC_MINISWHITE, 8, 2),
            [](ImageSpec& s) { s.extraSamples = {2}, s.planar = PLANARCONFIG_SEPARATE, s.rowsPerStrip = 4; })},
      {"grey 16 unassociated alpha",
       with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 2), [](ImageSpec& s) { s.extraSamples = {2}; })},
      {"grey 16 alpha tiled",
       with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 2), [](ImageSpec& s) { s.extraSamples = {1}, s.tiled = true; })},
      {"grey 16 unassociated alpha tiled separate",
       with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 2),
            [](ImageSpec& s) { s.extraSamples = {2}, s.tiled = true, s.planar = PLANARCONFIG_SEPARATE; })},
      {"rgb contig rows 5", with(rgb, [](ImageSpec& s) { s.rowsPerStrip = 5; })},
      {"rgb separate", with(rgb, [](ImageSpec& s) { s.planar = PLANARCONFIG_SEPARATE; })},
      {"rgb tiled", with(rgb, [](ImageSpec& s) { s.tiled = true; })},
      {"rgb tiled separate",
       with(rgb, [](ImageSpec& s) { s.tiled = true, s.planar = PLANARCONFIG_SEPARATE; })},
      {"rgb 16", kindSpec(PHOTOMETRIC_RGB, 16, 3)},
      {"rgba associated", rgba},
      {"rgba unassociated separate",
       with(rgba, [](ImageSpec& s) { s.extraSamples = {2}, s.planar = PLANARCONFIG_SEPARATE; })},
      {"rgba tiled", with(rgba, [](ImageSpec& s) { s.tiled = true; })},
      {"rgb orientation 4", with(rgb, [&](ImageSpec& s) { s.rowsPerStrip = 7, s.extraTags = orient4; })},
      {"rgb tiled orientation 4", with(rgb, [&](ImageSpec& s) { s.tiled = true, s.extraTags = orient4; })},
      // Rows of the display stored as columns: transposed.
      {"rgb orientation 5", with(rgb, [](ImageSpec& s) { s.rowsPerStrip = 7, s.extraTags = orientation<5>; })},
      {"rgb orientation 6", with(rgb, [](ImageSpec& s) { s.rowsPerStrip = 7, s.extraTags = orientation<6>; })},
      {"rgb tiled orientation 7", with(rgb, [](ImageSpec& s) { s.tiled = true, s.extraTags = orientation<7>; })},
      {"grey unassociated alpha orientation 8",
       with(kindSpec(PHOTOMETRIC_MINISBLACK, 8, 2),
            [](ImageSpec& s) { s.extraSamples = {2}, s.extraTags = orientation<8>; })},
      {"grey 16 alpha orientation 2",
       with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 2),
            [](ImageSpec& s) { s.extraSamples = {1}, s.extraTags = orientation<2>; })},
      {"rgb one strip 4294967295", with(rgb, [](ImageSpec& s) { s.rowsPerStrip = 0xFFFFFFFF; })},
      {"rgb RowsPerStrip absent",
       with(rgb, [](ImageSpec& s) { s.extraTags = [](TIFF* t) { TIFFUnsetField(t, TIFFTAG_ROWSPERSTRIP); }; })},
      {"rgb lzw", with(rgb, [](ImageSpec& s) { s.compression = COMPRESSION_LZW; })},
      // Tall enough to be rendered in bands of whole input and output
      // strips (231 and 112 rows here), which must give the same pixels.
      {"rgb 61x300 lzw, 7 rows a strip", with(rgb, [](ImageSpec& s) {
         s.width = 61, s.length = 300, s.rowsPerStrip = 7, s.compression = COMPRESSION_LZW;
       })},
      {"palette 8 36x290 tiled",
       with(kindSpec(PHOTOMETRIC_PALETTE, 8, 1), [](ImageSpec& s) { s.width = 36, s.length = 290, s.tiled = true; })},
  };
  for (const Input& in : inputs) {
    TempDir d;
    writeTiff(d.file("in.tif"), {in.spec});
    auto inTags = tifffileTags(d.file("in.tif"));
    ASSERT_EQ(inTags.size(), 1u);
    const bool oriented = tag(inTags[0], TIFFTAG_ORIENTATION) != "<absent>" && tag(inTags[0], TIFFTAG_ORIENTATION) != "1";
    const bool transposed = oriented && tag(inTags[0], TIFFTAG_ORIENTATION) >= "5";
    // One oracle run checks the four outputs of this input.
    std::string jobs;
    for (bool block : {false, true})
      for (bool noAlpha : {false, true}) {
        SCOPED_TRACE(std::string(in.id) + (block ? " -b" : "") + (noAlpha ? " -n" : ""));
        std::vector<std::string> args = {"-c", "none"};
        if (block) args.push_back("-b");
        if (noAlpha) args.push_back("-n");
        const std::string o = d.file(std::string("o") + (block ? "b" : "") + (noAlpha ? "n" : "") + ".tif");
        args.push_back(d.file("in.tif"));
        args.push_back(o);
        RunResult r = run(kProg, args);
        ASSERT_EQ(r.status, 0) << r.describe();
        // The library's own note on maps without 16-bit values.
        const bool smallMapped = std::string(in.id).find("8-bit map") != std::string::npos;
        EXPECT_EQ(r.err, smallMapped ? d.file("in.tif") + ": Warning, Assuming 8-bit colormap.\n" : "");
        jobs += std::string(jobs.empty() ? "" : " -- ") + "'" + o + "' " + (noAlpha ? "1" : "0") + " '" +
                d.file("in.tif") + "'";
        auto t = libraryTags(o);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(tag(t[0], TIFFTAG_SAMPLESPERPIXEL), noAlpha ? "3" : "4");
        EXPECT_EQ(tag(t[0], TIFFTAG_EXTRASAMPLES), noAlpha ? "<absent>" : "1");
        EXPECT_EQ(tag(t[0], TIFFTAG_PHOTOMETRIC), "2");
        EXPECT_EQ(tag(t[0], TIFFTAG_ORIENTATION), "1");
        EXPECT_EQ(tag(t[0], TIFFTAG_SOFTWARE), TIFFGetVersion());
        const uint32_t w = transposed ? in.spec.length : in.spec.width, h = in.spec.length;
        if (block && !oriented && in.spec.tiled) {
          EXPECT_EQ(tag(t[0], TIFFTAG_TILEWIDTH), std::to_string(in.spec.tileWidth));
          EXPECT_EQ(tag(t[0], TIFFTAG_TILELENGTH), std::to_string(in.spec.tileLength));
        } else if (block && !oriented) {
          // The input's strips, at most the image.
          uint32_t rps = in.spec.rowsPerStrip ? std::min(in.spec.rowsPerStrip, h) : h;
          if (tag(inTags[0], TIFFTAG_ROWSPERSTRIP) != "<absent>") rps = std::min<uint32_t>(std::stoul(tag(inTags[0], TIFFTAG_ROWSPERSTRIP)), h);
          EXPECT_EQ(tag(t[0], TIFFTAG_ROWSPERSTRIP), std::to_string(rps));
        } else {
          EXPECT_EQ(tag(t[0], TIFFTAG_TILEWIDTH), "<absent>");
          EXPECT_EQ(tag(t[0], TIFFTAG_ROWSPERSTRIP), defaultRows(w * (noAlpha ? 3 : 4)));
        }
      }
    SCOPED_TRACE(in.id);
    RunResult check = shell(python() + " '" + oraclePath("pixflatten_check.py") + "' " + jobs);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// Every corpus TIFF the library can render, as a whole and by block.
TEST(Pixflatten, CorpusFiles) {
  std::vector<std::string> files = corpusFiles(".tif");
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TempDir d;
    const std::string in = corpusPath(name);
    std::string jobs;
    for (bool block : {false, true}) {
      SCOPED_TRACE(block ? "-b" : "whole image");
      const std::string o = d.file(block ? "ob.tif" : "o.tif");
      std::vector<std::string> args = {"-c", "zip"};
      if (block) args.push_back("-b");
      args.push_back(in);
      args.push_back(o);
      RunResult r = run(kProg, args);
      if (name.find("float32") != std::string::npos) {
        // 32-bit floating-point samples are beyond the RGBA readers.
        EXPECT_EQ(r.status, 1) << r.describe();
        EXPECT_NE(r.err.find("Sorry, can not handle images with 32-bit samples"), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(o));  // no directory without strips
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.describe();
      jobs += std::string(jobs.empty() ? "" : " -- ") + "'" + o + "' 0 '" + in + "'";
    }
    if (jobs.empty()) continue;
    RunResult check = shell(python() + " '" + oraclePath("pixflatten_check.py") + "' " + jobs);
    if (check.out.rfind("NOMODEL", 0) == 0) {
      // CIE Lab: only the shape is checked.
      EXPECT_EQ(readTiff(d.file("o.tif")).size(), tifffileTags(in).size());
      EXPECT_EQ(readTiff(d.file("ob.tif")).size(), tifffileTags(in).size());
      continue;
    }
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// Several inputs go into one file in order; an input that cannot be opened
// is passed over, the others converted, and the run fails; the
// rows-per-strip choice of one directory carries over.
TEST(Pixflatten, SeveralInputs) {
  TempDir d;
  const ImageSpec rgb = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  writeTiff(d.file("a.tif"), {rgb, kindSpec(PHOTOMETRIC_PALETTE, 4, 1), kindSpec(PHOTOMETRIC_MINISBLACK, 8, 1)});
  writeTiff(d.file("b.tif"), {with(rgb, [](ImageSpec& s) { s.width = 50, s.length = 20; }),
                              with(rgb, [](ImageSpec& s) { s.rowsPerStrip = 3; })});
  RunResult r = run(kProg, {"-c", "none", "-r", "4", d.file("a.tif"), d.file("missing.tif"), d.file("b.tif"),
                            d.file("o.tif")});
  ASSERT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.err.find("missing.tif"), std::string::npos) << r.err;
  EXPECT_EQ(oracle(d.file("o.tif"), false, {d.file("a.tif"), d.file("b.tif")}), "");
  auto t = tifffileTags(d.file("o.tif"));
  ASSERT_EQ(t.size(), 5u);
  for (const auto& page : t) EXPECT_EQ(tag(page, TIFFTAG_ROWSPERSTRIP), "4");
  // -b takes the input's strips, which the next whole-image directory keeps.
  r = run(kProg, {"-c", "none", "-b", d.file("b.tif"), d.file("o2.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  t = tifffileTags(d.file("o2.tif"));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(tag(t[1], TIFFTAG_ROWSPERSTRIP), "3");
  EXPECT_EQ(oracle(d.file("o2.tif"), false, {d.file("b.tif")}), "");
}

// The -c words and what they write; every output decodes to the same pixels.
TEST(Pixflatten, Compression) {
  TempDir d;
  writeTiff(d.file("in.tif"), {kindSpec(PHOTOMETRIC_RGB, 8, 3)});
  ASSERT_EQ(run(kProg, {"-c", "none", d.file("in.tif"), d.file("ref.tif")}).status, 0);
  const std::vector<Image> ref = readTiff(d.file("ref.tif"));
  ASSERT_EQ(ref.size(), 1u);
  expectCodecWords(kProg, d.file("in.tif"), d.file("o.tif"),
                   {{"", "32773"}, {"packbits", "32773"}, {"lzw", "5"}, {"zip", "32946"}, {"none", "1"}},
                   [&](const std::string&) { return checkPixels(d.file("o.tif"), ref); });
  // JPEG: lossy, so only its code and a close decode.
  RunResult r = run(kProg, {"-c", "jpeg", "-r", "16", d.file("in.tif"), d.file("j.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(tag(tifffileTags(d.file("j.tif"))[0], 259), "7");
  std::vector<Image> j = readTiff(d.file("j.tif"));
  ASSERT_EQ(j.size(), 1u);
  ASSERT_EQ(j[0].data.size(), ref[0].data.size());
}

// -t is -r.
TEST(Pixflatten, TIsRowsPerStrip) {
  TempDir d;
  writeTiff(d.file("in.tif"), {kindSpec(PHOTOMETRIC_RGB, 8, 3)});
  const std::string in = d.file("in.tif"), o = d.file("o.tif");
  RunResult r = run(kProg, {"-t", "2", in, o});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(tag(tifffileTags(o)[0], TIFFTAG_ROWSPERSTRIP), "2");
}

// The failures every transform meets (transform_failures.h), with this
// program's statuses, as a whole image and by block. A failed run leaves no
// output.
TEST(Pixflatten, SharedFailures) {
  ImageSpec a = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  a.compression = COMPRESSION_LZW;
  a.rowsPerStrip = 8;
  ImageSpec b = kindSpec(PHOTOMETRIC_PALETTE, 4, 1);
  b.tiled = true;
  b.compression = COMPRESSION_ADOBE_DEFLATE;
  TransformFailures t = rgbaFailures(kProg, "pixflatten: {out}: output is the same file as input {in}\n");
  t.modes = {{}, {"-b"}};
  t.damagedTiles = true;
  t.limitBlocks = 8;
  t.sizeFields = {{"huge width", 70000, 2, false, {{TIFFTAG_IMAGEWIDTH, 0x7FFFFFFFu}}},
                    {"huge length", 4, 70000, false, {{TIFFTAG_IMAGELENGTH, 0x10000000u}, {TIFFTAG_ROWSPERSTRIP, 0x10000000u}}},
                    {"huge tiles", 16, 2, true, {{TIFFTAG_TILEWIDTH, 0x100000u}}}};
  t.damagedFixtures = {{a, kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1)}, {b}};
  t.damagedArgs = {"-b"};
  t.damagedStatuses = {0, 1};
  runTransformFailures(t);
}

// Failures that once ended with status 0 or left a file without an image:
// each ends with status 1, a message, and no output.
TEST(Pixflatten, FailuresLeaveNoOutput) {
  TempDir d;
  writeHostileInputs(d);
  expectFailuresLeaveNoOutput(kProg, d, {
      // Tiles past the end of the file: the library's reader would paint
      // the tile read before in their place.
      {"truncated tiles", {d.file("cut.tif")}, 1, d.file("cut.tif") + ": Read error at row 16.\n", 1},
      {"truncated tiles -b", {"-b", d.file("cut.tif")}, 1, d.file("cut.tif") + ": Read error at row 16.\n", 1},
      // Stops at the first strip that fails, in a band of the image.
      {"huge LZW", {d.file("huge.tif")}, 1, d.file("huge.tif") + ": ", 3},
      // Four bytes cannot decode to a strip of 2.7 GB: refused before the
      // decoder takes a buffer of that size.
      {"one huge LZW strip", {d.file("onestrip.tif")}, 1, d.file("onestrip.tif") + ": Read error at row 0.\n", 1},
      {"one huge LZW strip -b", {"-b", d.file("onestrip.tif")}, 1, d.file("onestrip.tif") + ": Read error at row 0.\n", 1},
      {"huge LZW -b", {"-b", d.file("huge.tif")}, 1, d.file("huge.tif") + ": ", 3},
      {"only input missing", {d.file("missing.tif")}, 1, "missing.tif", 2},
      // An image after a good one fails: nothing of the run is kept.
      {"good, then truncated", {d.file("ok.tif"), d.file("cut.tif")}, 1, "Read error at row 16.", 1},
  });
  // The same image whole converts to the tifffile decode of it.
  truncatedTiles(d.file("whole.tif"), 0);
  RunResult r = run(kProg, {d.file("whole.tif"), d.file("o.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(oracle(d.file("o.tif"), false, {d.file("whole.tif")}), "");
}

// Under an address-space limit every allocation that fails is the "no
// memory" failure, never an uncaught exception.
TEST(Pixflatten, AddressSpaceLimit) { expectAddressSpaceLimitsHeld(kProg); }

// One processor (the blocks strictly in order) and all of them give the
// same file byte for byte, and the same message and status where an input
// fails: the whole image, bands, the input's own strips and tiles, the
// samples read here, every codec kind.
TEST(Pixflatten, OneCpuAndAll) {
  const ImageSpec tall = tallRgb();
  const ImageSpec turned = with(tall, [](ImageSpec& s) { s.extraTags = orientation<6>; });
  const ImageSpec tiles = with(kindSpec(PHOTOMETRIC_RGB, 8, 4), [](ImageSpec& s) {
    s.width = 100, s.length = 90, s.tiled = true, s.extraSamples = {2}, s.compression = COMPRESSION_ADOBE_DEFLATE;
  });
  const ImageSpec greyAlpha = with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 2), [](ImageSpec& s) {
    s.width = 50, s.length = 120, s.rowsPerStrip = 5, s.extraSamples = {2};
  });
  std::vector<int> statuses;
  expectSameOnOneAndAllCpus(kProg,
                            {
                                {"bands, zip", {"-c", "zip", "{in}", "{out}"}, writing(tall)},
                                {"own strips, -b, lzw", {"-b", "-c", "lzw", "{in}", "{out}"}, writing(tall)},
                                {"whole, turned, -n", {"-n", "-c", "zip", "{in}", "{out}"}, writing(turned)},
                                {"tiles, -b, zstd", {"-b", "-c", "zstd", "{in}", "{out}"}, writing(tiles)},
                                {"tiles whole, jpeg", {"-c", "jpeg", "-r", "8", "-n", "{in}", "{out}"}, writing(tiles)},
                                {"grey alpha, -b", {"-b", "-c", "zip", "{in}", "{out}"}, writing(greyAlpha)},
                                {"damaged, whole", {"-c", "zip", "{in}", "{out}"}, damaging(tall, 30)},
                                {"damaged, -b", {"-b", "-c", "zip", "{in}", "{out}"}, damaging(tall, 30)},
                                {"damaged tile, -b", {"-b", "-c", "zip", "{in}", "{out}"}, damaging(tiles, 20)},
                            },
                            &statuses);
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1}));
}

// Blocks that hold nothing (offset and byte count 0, as GDAL writes them)
// are zero samples, without a message, as a whole image and with -b: the
// output is the one of the same image with those blocks stored.
TEST(Pixflatten, SparseBlocks) {
  const ImageSpec rgb = with(kindSpec(PHOTOMETRIC_RGB, 8, 3), [](ImageSpec& s) { s.length = 70, s.rowsPerStrip = 8; });
  const ImageSpec greyAlpha = with(kindSpec(PHOTOMETRIC_MINISBLACK, 8, 2), [](ImageSpec& s) {
    s.length = 70, s.rowsPerStrip = 8, s.extraSamples = {2};
  });
  const ImageSpec cases[] = {
      rgb,
      with(rgb, [](ImageSpec& s) { s.tiled = true; }),
      with(kindSpec(PHOTOMETRIC_PALETTE, 8, 1), [](ImageSpec& s) { s.tiled = true; }),
      greyAlpha,
      with(greyAlpha, [](ImageSpec& s) { s.tiled = true; }),
      with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1), [](ImageSpec& s) { s.tiled = true; }),
  };
  for (const ImageSpec& spec : cases)
    for (bool block : {false, true}) {
      SCOPED_TRACE(std::to_string(spec.photometric) + " spp " + std::to_string(spec.spp) +
                   (spec.tiled ? " tiled" : " strips") + (block ? " -b" : ""));
      TempDir dense, sparse;
      ASSERT_GT(writeSparsePair(dense.file("in.tif"), sparse.file("in.tif"), spec), 0u);
      for (const TempDir* d : {&dense, &sparse}) {
        std::vector<std::string> args = {"-c", "lzw", d->file("in.tif"), d->file("o.tif")};
        if (block) args.insert(args.begin(), "-b");
        RunResult r = run(kProg, args);
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
      }
      EXPECT_TRUE(readFile(dense.file("o.tif")) == readFile(sparse.file("o.tif")));
    }
}

// An input none of whose blocks holds anything is damaged, also right after
// an input with holes among its blocks whose directory lies at the same
// offset (the next handle may reuse the last one's address).
TEST(Pixflatten, EmptyBlocksAfterSparseInput) {
  TempDir d;
  const ImageSpec spec = with(rgbSpec(), [](ImageSpec& s) { s.rowsPerStrip = 4; });
  ASSERT_GT(writeSparsePair(d.file("dense.tif"), d.file("sparse.tif"), spec), 0u);
  emptyAllBlocks(d.file("sparse.tif"), d.file("empty.tif"));
  for (const std::vector<std::string>& inputs :
       {std::vector<std::string>{"empty.tif"}, std::vector<std::string>{"sparse.tif", "empty.tif"}}) {
    SCOPED_TRACE(inputs.back() + " after " + std::to_string(inputs.size() - 1) + " input(s)");
    std::vector<std::string> args;
    for (const std::string& in : inputs) args.push_back(d.file(in));
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_FALSE(fileExists(d.file("o.tif")));
  }
}
