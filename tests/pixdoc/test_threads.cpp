// pixdoc on one processor and on all of them: the same file, status and
// messages, for strip and tile inputs of several codecs re-encoded with -z
// and -j, and for damaged inputs that fail; the Flate stream of an image
// larger than one deflate chunk decodes to the image, and so do the tiles
// decoded ahead on worker threads.

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

std::string mask(std::string pdf) {
  pdf = std::regex_replace(pdf, std::regex(R"(\(D:\d{14}\))"), "(D:DATE)");
  return std::regex_replace(pdf, std::regex(R"(/ID\[<[0-9A-F]{32}><[0-9A-F]{32}>\])"), "/ID[MASKED]");
}

struct Outcome {
  RunResult r;
  std::string pdf;  // masked; empty when no file was left
};

// One run of pixdoc, pinned to the first processor the test may use when
// `one` is set (the affinity is inherited by the child, as with taskset).
Outcome convert(const TempDir& dir, const std::string& in, const std::vector<std::string>& opts, bool one) {
  const std::string out = dir.file(one ? "one.pdf" : "all.pdf");
  std::remove(out.c_str());
  std::vector<std::string> args = opts;
  args.push_back("-o");
  args.push_back(out);
  args.push_back(in);
  RunOptions ro;
  ro.timeoutSeconds = 600;
  ro.oneCpu = one;
  Outcome o{run("pixdoc", args, ro), ""};
  if (fileExists(out)) o.pdf = mask(readFile(out));
  return o;
}

// Overwrites the start of strips (or tiles) `blocks` with bytes no decoder
// takes for data.
void damage(const std::string& path, const std::vector<uint32_t>& blocks) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  const bool tiled = TIFFIsTiled(t);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  TIFFGetField(t, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(t, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
  ASSERT_NE(offsets, nullptr);
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (uint32_t b : blocks) spans.push_back({offsets[b], std::min<uint64_t>(counts[b], 64)});
  TIFFClose(t);
  std::string bytes = readFile(path);
  for (auto [off, n] : spans)
    for (uint64_t i = 0; i < n; i++) bytes[off + i] = static_cast<char>(0xFF);
  writeFile(path, bytes);
}

// The images: large enough for several deflate chunks and several decoding
// workers, with strips of a few rows so that there are many blocks.
struct Case {
  const char* id;
  uint32_t width, length;
  uint16_t spp;
  uint16_t compression;
  uint16_t predictor;
  uint16_t planar;
  bool tiled;
  std::vector<std::string> opts;
  std::vector<uint32_t> damaged;  // strips or tiles made unreadable
  bool fails;                     // the run ends with status 1
  uint16_t photometric = 0;       // 0: grey or RGB by the sample count
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"lzw-rgb-z", 1024, 1100, 3, COMPRESSION_LZW, 2, PLANARCONFIG_CONTIG, false, {"-z"}, {}, false},
      {"deflate-rgb-z", 1100, 1024, 3, COMPRESSION_ADOBE_DEFLATE, 0, PLANARCONFIG_CONTIG, false, {"-z"}, {}, false},
      {"none-grey-z", 2100, 1500, 1, COMPRESSION_NONE, 0, PLANARCONFIG_CONTIG, false, {"-z"}, {}, false},
      {"lzw-grey-z-q9", 2048, 1536, 1, COMPRESSION_LZW, 0, PLANARCONFIG_CONTIG, false, {"-z", "-q", "900"}, {},
       false},
      {"lzw-rgb-planes-z", 1024, 1100, 3, COMPRESSION_LZW, 0, PLANARCONFIG_SEPARATE, false, {"-z"}, {}, false},
      {"deflate-rgb-tiles-z", 1280, 1280, 3, COMPRESSION_ADOBE_DEFLATE, 0, PLANARCONFIG_CONTIG, true, {"-z"}, {},
       false},
      {"lzw-rgb-j", 1024, 1100, 3, COMPRESSION_LZW, 2, PLANARCONFIG_CONTIG, false, {"-j", "-q", "80"}, {}, false},
      {"none-grey-j", 2100, 1500, 1, COMPRESSION_NONE, 0, PLANARCONFIG_CONTIG, false, {"-j"}, {}, false},
      {"jpeg-ycbcr-n-z", 1200, 1024, 3, COMPRESSION_JPEG, 0, PLANARCONFIG_CONTIG, false, {"-n", "-z"}, {}, false,
       PHOTOMETRIC_YCBCR},
      {"lzw-rgb-damaged", 1024, 1100, 3, COMPRESSION_LZW, 0, PLANARCONFIG_CONTIG, false, {"-z"}, {90, 120}, true},
      {"deflate-grey-damaged", 2100, 1500, 1, COMPRESSION_ADOBE_DEFLATE, 0, PLANARCONFIG_CONTIG, false, {"-j"},
       {31, 32, 150}, true},
      {"lzw-rgb-tiles-damaged", 1280, 1280, 3, COMPRESSION_LZW, 0, PLANARCONFIG_CONTIG, true, {"-z"}, {2, 4}, true},
      {"lzw-planes-tiles-j", 1280, 1280, 3, COMPRESSION_LZW, 0, PLANARCONFIG_SEPARATE, true, {"-j"}, {}, false},
      {"lzw-planes-damaged", 1024, 1100, 3, COMPRESSION_LZW, 0, PLANARCONFIG_SEPARATE, false, {"-z"}, {150, 290},
       true},
  };
  return c;
}

TEST(PixdocThreads, OneProcessorAndAllWriteTheSame) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.id);
    TempDir dir;
    const std::string in = dir.file("in.tif");
    ImageSpec s;
    s.width = c.width;
    s.length = c.length;
    s.spp = c.spp;
    s.photometric = c.photometric ? c.photometric : c.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // The codec takes RGB rows and stores them as subsampled YCbCr.
    if (c.photometric == PHOTOMETRIC_YCBCR)
      s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); };
    s.compression = c.compression;
    s.predictor = c.predictor;
    s.planar = c.planar;
    s.tiled = c.tiled;
    s.tileWidth = 1024;  // tiles of more than one deflate chunk
    s.tileLength = 512;
    s.rowsPerStrip = c.compression == COMPRESSION_JPEG ? 16 : 8;
    s.seed = 7;
    writeTiff(in, {s});
    if (!c.damaged.empty()) damage(in, c.damaged);

    const Outcome one = convert(dir, in, c.opts, true);
    const Outcome all = convert(dir, in, c.opts, false);
    EXPECT_EQ(one.r.status, c.fails ? 1 : 0) << one.r.describe();
    EXPECT_EQ(all.r.status, one.r.status) << all.r.describe();
    EXPECT_EQ(all.r.err, one.r.err);
    EXPECT_TRUE(all.pdf == one.pdf) << "the files differ";
    if (c.fails) {
      // The first damaged block is reported, and nothing after it is read.
      const std::string block = c.tiled ? "tile " : "strip ";
      EXPECT_NE(one.r.err.find(block + std::to_string(c.damaged[0]) + " of"), std::string::npos) << one.r.err;
      for (size_t i = 1; i < c.damaged.size(); i++)
        EXPECT_EQ(one.r.err.find(block + std::to_string(c.damaged[i])), std::string::npos) << one.r.err;
      continue;
    }
    EXPECT_EQ(one.r.err, "");
    // The image stream, decoded by qpdf, holds the samples of the input.
    const std::string pdf = dir.file("all.pdf");
    const std::string check =
        shell(python() + " '" + oraclePath("pdfcheck.py") + "' check '" + pdf + "'").out;
    ASSERT_NE(check.find("\nok\n"), std::string::npos) << check;
    // Lossy input and output are compared only between the two runs.
    if (c.tiled || c.compression == COMPRESSION_JPEG || c.opts[0] == "-j") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(check, m, std::regex(R"(image 0 obj (\d+) .*filter /FlateDecode)"))) << check;
    const std::string samples = shell(python() + " '" + oraclePath("pdfcheck.py") + "' samples '" + pdf + "' " +
                                      m[1].str() + " '" + in + "' 0")
                                    .out;
    EXPECT_NE(samples.find("ok\n"), std::string::npos) << samples;
  }
}

// Workers read the page being converted, not the first one: each image
// stream holds the samples of its own directory.
TEST(PixdocThreads, EveryPageDecodesFromItsOwnDirectory) {
  TempDir dir;
  const std::string in = dir.file("in.tif");
  ImageSpec a;
  a.width = 1024;
  a.length = 1100;
  a.spp = 3;
  a.photometric = PHOTOMETRIC_RGB;
  a.compression = COMPRESSION_LZW;
  a.rowsPerStrip = 8;
  ImageSpec b = a;
  b.width = 1200;
  b.compression = COMPRESSION_ADOBE_DEFLATE;
  b.seed = 3;
  writeTiff(in, {a, b});
  const Outcome one = convert(dir, in, {"-z"}, true);
  const Outcome all = convert(dir, in, {"-z"}, false);
  ASSERT_EQ(all.r.status, 0) << all.r.describe();
  EXPECT_EQ(all.r.err, one.r.err);
  EXPECT_TRUE(all.pdf == one.pdf) << "the files differ";
  const std::string pdf = dir.file("all.pdf");
  const std::string check = shell(python() + " '" + oraclePath("pdfcheck.py") + "' check '" + pdf + "'").out;
  std::vector<std::string> objs;
  const std::regex image(R"(image \d+ obj (\d+) )");
  for (auto it = std::sregex_iterator(check.begin(), check.end(), image); it != std::sregex_iterator(); ++it)
    objs.push_back((*it)[1].str());
  ASSERT_EQ(objs.size(), 2u) << check;
  for (size_t d = 0; d < objs.size(); d++) {
    const std::string out = shell(python() + " '" + oraclePath("pdfcheck.py") + "' samples '" + pdf + "' " +
                                  objs[d] + " '" + in + "' " + std::to_string(d))
                                .out;
    EXPECT_NE(out.find("ok\n"), std::string::npos) << "page " << d << ": " << out;
  }
}

// The tiles of a Flate page render as the input (each tile is its own
// image, some larger than a deflate chunk).
TEST(PixdocThreads, ChunkedTilesRenderAsTheInput) {
  TempDir dir;
  const std::string in = dir.file("in.tif");
  ImageSpec s;
  s.width = 1300;
  s.length = 700;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.compression = COMPRESSION_LZW;
  s.tiled = true;
  s.tileWidth = 1024;
  s.tileLength = 512;
  writeTiff(in, {s});
  const Outcome all = convert(dir, in, {"-z"}, false);
  ASSERT_EQ(all.r.status, 0) << all.r.describe();
  const std::string out = shell(python() + " '" + oraclePath("pdfcheck.py") + "' render '" + dir.file("all.pdf") +
                                "' 0 '" + in + "' 0 0")
                              .out;
  EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
}

}  // namespace
