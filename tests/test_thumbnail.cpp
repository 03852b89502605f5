// thumbnail: reduced greyscale directories with the full page as their
// SubIFD. The miniatures are checked against a numpy model of the box
// filter and contrast curves, the full pages by their raw bytes and tags,
// all read with tifffile.
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "usage_texts.h"
#include "specs.h"

using namespace pixtest;

namespace {

std::string usageText() { return pixtest::usageText("thumbnail"); }

// A bilevel page: runs of random length with blocks of solid rows, so the
// boxes see every coverage.
Image bilevel(uint32_t w, uint32_t h, uint32_t seed, int fill = -1) {
  Image img;
  img.width = w;
  img.length = h;
  img.bps = 1;
  img.data.assign(img.rowBytes() * h, fill == 1 ? 0xFF : 0);
  if (fill >= 0) {
    // Keep the pad bits of each row clear, as a decoder leaves them.
    if (fill == 1 && w % 8)
      for (uint32_t y = 0; y < h; y++) img.data[y * img.rowBytes() + img.rowBytes() - 1] &= 0xFF << (8 - w % 8);
    return img;
  }
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; y++) {
    uint32_t density = (y / 16) % 5;  // bands from white to black
    bool black = false;
    for (uint32_t x = 0; x < w;) {
      uint32_t len = 1 + rng() % (black ? 2 + density * 6 : 2 + (4 - density) * 6);
      for (uint32_t i = x; i < x + len && i < w; i++)
        if (black) img.setSample(i, y, 0, 1);
      x += len;
      black = !black;
    }
  }
  return img;
}

ImageSpec page(const Image* px, uint16_t photometric, uint16_t compression) {
  ImageSpec s;
  s.width = px->width;
  s.length = px->length;
  s.bps = 1;
  s.photometric = photometric;
  s.compression = compression;
  s.pixels = px;
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_SOFTWARE, "fixture writer");
    TIFFSetField(t, TIFFTAG_DOCUMENTNAME, "thumbnail test");
  };
  return s;
}

// Runs thumbnail and checks the output with the model.
void thumbAndModel(const std::string& src, const std::string& out, const std::vector<std::string>& opts,
                   uint32_t tnw, uint32_t tnh, const std::string& curve) {
  std::vector<std::string> args = opts;
  args.push_back(src);
  args.push_back(out);
  RunResult r = run("thumbnail", args);
  ASSERT_EQ(r.status, 0) << r.describe();
  RunResult m = shell(python() + " '" + oraclePath("thumbmodel.py") + "' '" + out + "' '" + src + "' " +
                      std::to_string(tnw) + " " + std::to_string(tnh) + " " + curve);
  EXPECT_EQ(m.out, "ok " + std::to_string(tifffileTags(src).size()) + "\n") << m.err;
}

// ---------------------------------------------------------------- usage

TEST(ThumbnailUsage, BadCommandLinesAndSizesExit255) {
  TempDir d;
  Image px = bilevel(64, 32, 1);
  writeTiff(d.file("in.tif"), {page(&px, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4)});
  std::string in = d.file("in.tif"), out = d.file("out.tif");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {in},
      {in, out, "extra"},
      {"-q", in, out},
      {"-w", "0", in, out},
      {"-h", "0", in, out},
      {"-w", "-1", in, out},
      {"-w", "65536", in, out},
      {"-w", "0x10000", in, out},
      {"-h", "4294967297", in, out},  // 2^32 + 1, not 1
      {"-w", "65535", "-h", "65535", in, out},  // 4 GB
      {in, out, "-c"},
  };
  for (const auto& c : cases) {
    RunResult r = run("thumbnail", c);
    std::string shown;
    for (const auto& a : c) shown += " " + a;
    EXPECT_EQ(r.status, 255) << shown << "\n" << r.describe();
    EXPECT_TRUE(endsWith(r.err, usageText())) << shown << "\n" << r.err;
    EXPECT_FALSE(fileExists(out)) << shown;
  }
}

TEST(ThumbnailUsage, FileFailures) {
  TempDir d;
  Image px = bilevel(64, 32, 1);
  std::string in = d.file("in.tif");
  writeTiff(in, {page(&px, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4)});
  std::string before = readFile(in);
  writeFile(d.file("junk.tif"), "no TIFF here");
  ASSERT_EQ(link(in.c_str(), d.file("link.tif").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
    std::string absent;
  } cases[] = {
      {{d.file("missing.tif"), d.file("o1.tif")}, 3, "No such file", d.file("o1.tif")},
      {{d.file("junk.tif"), d.file("o2.tif")}, 3, "", d.file("o2.tif")},
      {{in, in}, 2, "thumbnail: " + in + ": output is the same file as the input\n", ""},
      {{in, d.file("link.tif")}, 2, "output is the same file as the input", ""},
      {{in, d.file("no/such/dir.tif")}, 2, "", ""},
  };
  for (const Case& c : cases) {
    RunResult r = run("thumbnail", c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.describe();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (!c.absent.empty()) { EXPECT_FALSE(fileExists(c.absent)) << c.absent; }
  }
  EXPECT_EQ(readFile(in), before);
}

// ---------------------------------------------------------------- reduction

// The corpus's bilevel files, with the default size and curve: a fax page
// of 1728 columns gives boxes of exactly 8 bits.
TEST(ThumbnailReduce, CorpusBilevelPages) {
  TempDir d;
  for (const char* f : {"fax_g3_1d_pnmtotiff.tif", "fax_g3_2d_fill_pnmtotiff.tif", "fax_g4_pnmtotiff.tif",
                        "fax_g4_fill2_im.tif", "fax_g3_3pages_gs.tif", "bw_none_miniswhite_pnmtotiff.tif",
                        "bw_packbits_minisblack_pnmtotiff.tif"}) {
    SCOPED_TRACE(f);
    thumbAndModel(corpusPath(f), d.file("out.tif"), {}, 216, 274, "linear");
  }
  // A file with other kinds of pages stops at the first that is not
  // bilevel, silently, and leaves no output.
  RunResult r = run("thumbnail", {corpusPath("multipage_4kinds_im.tif"), d.file("mixed.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_FALSE(fileExists(d.file("mixed.tif")));
}

// Every curve, sizes from 1x1 up, odd widths, boxes wider than 2048 bits
// and pages taller than 256 rows per thumbnail row, strips of several
// codecs and a tiled page, both photometric interpretations.
TEST(ThumbnailReduce, CurvesAndSizesFollowTheModel) {
  TempDir d;
  Image a = bilevel(1001, 300, 2), b = bilevel(600, 777, 3), c = bilevel(3000, 40, 4);
  ImageSpec tiled = page(&a, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS);
  tiled.tiled = true;
  tiled.tileWidth = 64;
  tiled.tileLength = 32;
  ImageSpec strips = page(&b, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3);
  strips.rowsPerStrip = 50;
  // A Predictor tag, which the copied page must keep like every other tag.
  ImageSpec lzw = page(&c, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW);
  lzw.predictor = PREDICTOR_NONE;
  std::string src = d.file("src.tif");
  writeTiff(src, {page(&a, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4), strips, tiled,
                  page(&c, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE),
                  page(&b, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE), lzw});
  struct Case {
    std::vector<std::string> opts;
    uint32_t w, h;
    const char* curve;
  } cases[] = {
      {{}, 216, 274, "linear"},
      {{"-c", "exp50"}, 216, 274, "exp50"},
      {{"-c", "exp60", "-w", "100", "-h", "0x40"}, 100, 64, "exp60"},
      {{"-c", "exp70", "-w", "07", "-h", "9"}, 7, 9, "exp70"},
      {{"-c", "exp80", "-w", "1", "-h", "1"}, 1, 1, "exp80"},
      {{"-c", "exp90", "-w", "1500", "-h", "2"}, 1500, 2, "exp90"},  // wider than two of the pages
      {{"-c", "exp"}, 216, 274, "exp"},
      {{"-c", "nonsense"}, 216, 274, "exp"},                        // an unknown word is the pure curve
      {{"-c", "exp", "-c", "linear", "-h", "800"}, 216, 800, "linear"},  // taller than the pages
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.opts.empty() ? "defaults" : k.opts[1]);
    thumbAndModel(src, d.file("out.tif"), k.opts, k.w, k.h, k.curve);
  }
}

// The documented examples: a white min-is-white page is all 0, a black one all
// 255 with the linear curve, and so are the same pages stored min-is-black
// (the curve is read mirrored). On a page with grey boxes the two differ
// by at most one level where 255 x coverage does not divide evenly: the
// set bits of one are the clear bits of the other, and both round down.
TEST(ThumbnailReduce, SolidPagesAndPhotometricMirror) {
  TempDir d;
  Image white = bilevel(1728, 2192, 0, 0), black = bilevel(1728, 2192, 0, 1);
  Image px = bilevel(1728, 2192, 5), inverted = px;
  for (auto& b : inverted.data) b = static_cast<uint8_t>(~b);  // 1728 columns: no pad bits
  writeTiff(d.file("w.tif"), {page(&white, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4),
                              page(&black, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4),
                              page(&px, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4)});
  writeTiff(d.file("b.tif"), {page(&black, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4),
                              page(&white, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4),
                              page(&inverted, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4)});
  for (const char* curve : {"linear", "exp70"}) {
    SCOPED_TRACE(curve);
    ASSERT_EQ(run("thumbnail", {"-c", curve, d.file("w.tif"), d.file("wt.tif")}).status, 0);
    ASSERT_EQ(run("thumbnail", {"-c", curve, d.file("b.tif"), d.file("bt.tif")}).status, 0);
    auto tw = tifffileRead(d.file("wt.tif")), tb = tifffileRead(d.file("bt.tif"));
    ASSERT_EQ(tw.size(), 3u);
    ASSERT_EQ(tb.size(), 3u);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(tw[i].ok && tb[i].ok) << tw[i].error << tb[i].error;
    EXPECT_EQ(tw[0].image.data, std::vector<uint8_t>(216 * 274, 0));
    EXPECT_EQ(tb[0].image.data, std::vector<uint8_t>(216 * 274, 0));
    EXPECT_EQ(tw[1].image.data, std::vector<uint8_t>(216 * 274, 255));
    EXPECT_EQ(tb[1].image.data, std::vector<uint8_t>(216 * 274, 255));
    int maxDiff = 0;
    for (size_t k = 0; k < tw[2].image.data.size(); k++)
      maxDiff = std::max(maxDiff, std::abs(tw[2].image.data[k] - tb[2].image.data[k]));
    EXPECT_LE(maxDiff, 1);
  }
}

// Standard error: one raster-size line per page, one bytes-per-row line per
// thumbnail row; the structure: every top-level directory a reduced image
// with one SubIFD holding the page.
TEST(ThumbnailReduce, ProgressLinesAndStructure) {
  TempDir d;
  Image a = bilevel(100, 60, 6), b = bilevel(24, 10, 7);
  writeTiff(d.file("in.tif"), {page(&a, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4),
                               page(&b, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4)});
  RunResult r = run("thumbnail", {"-w", "10", "-h", "4", d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // 60 rows of 13 bytes, rows 0, 15, 30, 45; then 10 rows of 3 bytes,
  // rows 0, 2 (2.5), 5, 7 (7.5).
  EXPECT_EQ(r.err,
            "rastersize=780\nbpr=13, sy=0, bpr*sy=0\nbpr=13, sy=15, bpr*sy=195\nbpr=13, sy=30, bpr*sy=390\n"
            "bpr=13, sy=45, bpr*sy=585\n"
            "rastersize=30\nbpr=3, sy=0, bpr*sy=0\nbpr=3, sy=2, bpr*sy=6\nbpr=3, sy=5, bpr*sy=15\n"
            "bpr=3, sy=7, bpr*sy=21\n");
  RunResult s = shell(python() +
                      " -c 'import sys, tifffile\n"
                      "t = tifffile.TiffFile(sys.argv[1])\n"
                      "for p in t.pages:\n"
                      "    print(p.subfiletype, p.tags[330].count, len(p.pages), p.pages[0].shape, "
                      "p.tags[305].value, 269 in p.tags)' '" +
                      d.file("out.tif") + "'");
  EXPECT_EQ(s.out, "1 1 1 (60, 100) fixture writer False\n1 1 1 (10, 24) fixture writer False\n") << s.err;
}

// ---------------------------------------------------------------- hostile

// Damaged data give white where nothing could be decoded, never old heap
// bytes; hostile sizes end cleanly; a page that is not bilevel stops the
// run without a message; a broken directory chain fails.
TEST(ThumbnailHostile, DamagedAndHostileInputs) {
  TempDir d;
  Image px = bilevel(200, 100, 8);
  ImageSpec g4 = page(&px, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
  g4.rowsPerStrip = 25;
  writeTiff(d.file("good.tif"), {g4});
  std::string garbled = readFile(d.file("good.tif"));
  std::mt19937 rng(9);
  for (size_t i = 8; i < std::min<size_t>(garbled.size(), 8 + 300); i++) garbled[i] = static_cast<char>(rng());
  writeFile(d.file("garbled.tif"), garbled);
  RunResult g = run("thumbnail", {"-w", "20", "-h", "10", d.file("garbled.tif"), d.file("g.tif")});
  EXPECT_EQ(g.status, 0) << g.describe();

  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  // Data at offset 8, then the directory.
  auto tiny = [&](std::vector<std::array<uint32_t, 3>> entries, const std::string& data) {
    std::string out = "II*" + std::string(1, '\0') + le(static_cast<uint32_t>(8 + data.size()), 4) + data +
                      le(static_cast<uint32_t>(entries.size()), 2);
    for (const auto& e : entries)
      out += le(e[0], 2) + le(e[1], 2) + le(1, 4) + (e[1] == 3 ? le(e[2], 2) + le(0, 2) : le(e[2], 4));
    return out + le(0, 4);
  };
  writeFile(d.file("huge.tif"), tiny({{TIFFTAG_IMAGEWIDTH, 4, 0x7ffffff0u}, {TIFFTAG_IMAGELENGTH, 4, 0x7fffffffu}, {TIFFTAG_BITSPERSAMPLE, 3, 1}, {TIFFTAG_COMPRESSION, 3, 4},
                                      {TIFFTAG_PHOTOMETRIC, 3, 0}, {TIFFTAG_STRIPOFFSETS, 4, 8}, {TIFFTAG_SAMPLESPERPIXEL, 3, 1}, {TIFFTAG_ROWSPERSTRIP, 4, 0x7fffffffu}, {TIFFTAG_STRIPBYTECOUNTS, 4, 16}},
                                     std::string(16, '\x55')));
  // 70000 white columns (min-is-black, every bit set), one thumbnail
  // column: a box wider than 16 bits can count.
  writeFile(d.file("wide.tif"), tiny({{TIFFTAG_IMAGEWIDTH, 4, 70000}, {TIFFTAG_IMAGELENGTH, 3, 1}, {TIFFTAG_BITSPERSAMPLE, 3, 1}, {TIFFTAG_COMPRESSION, 3, 1}, {TIFFTAG_PHOTOMETRIC, 3, 1},
                                      {TIFFTAG_STRIPOFFSETS, 4, 8}, {TIFFTAG_SAMPLESPERPIXEL, 3, 1}, {TIFFTAG_ROWSPERSTRIP, 3, 1}, {TIFFTAG_STRIPBYTECOUNTS, 4, 8750}},
                                     std::string(8750, '\xff')));
  // Three columns and four million rows, the strip missing (a fuzzing
  // find): every thumbnail column but three has an empty box, and the
  // reduction must cost the page's bytes, not its rows times the width.
  writeFile(d.file("tall.tif"), tiny({{TIFFTAG_IMAGEWIDTH, 3, 3}, {TIFFTAG_IMAGELENGTH, 4, 4000000}, {TIFFTAG_BITSPERSAMPLE, 3, 1}, {TIFFTAG_COMPRESSION, 3, 1}, {TIFFTAG_PHOTOMETRIC, 3, 0},
                                      {TIFFTAG_STRIPOFFSETS, 4, 8}, {TIFFTAG_SAMPLESPERPIXEL, 3, 1}, {TIFFTAG_ROWSPERSTRIP, 4, 4000000}, {TIFFTAG_STRIPBYTECOUNTS, 4, 16}},
                                     std::string(16, '\x55')));
  // One row of 200 million columns (a fuzzing find): the row stands for
  // every thumbnail row, and must be counted once, not once per row.
  writeFile(d.file("flat.tif"), tiny({{TIFFTAG_IMAGEWIDTH, 4, 200000000}, {TIFFTAG_IMAGELENGTH, 3, 1}, {TIFFTAG_BITSPERSAMPLE, 3, 1}, {TIFFTAG_COMPRESSION, 3, 1}, {TIFFTAG_PHOTOMETRIC, 3, 0},
                                      {TIFFTAG_STRIPOFFSETS, 4, 8}, {TIFFTAG_SAMPLESPERPIXEL, 3, 1}, {TIFFTAG_ROWSPERSTRIP, 3, 1}, {TIFFTAG_STRIPBYTECOUNTS, 4, 25000000}},
                                     std::string(16, '\x55')));
  // 65 columns and 16.8 million rows in a file of a few hundred bytes (a
  // fuzzing find): the page copy must fail on its byte count, so the run
  // fails before the 151 MB page is decoded and reduced, not after.
  writeFile(d.file("long.tif"), tiny({{TIFFTAG_IMAGEWIDTH, 3, 65}, {TIFFTAG_IMAGELENGTH, 4, 16842778}, {TIFFTAG_BITSPERSAMPLE, 3, 1}, {TIFFTAG_COMPRESSION, 3, 1}, {TIFFTAG_PHOTOMETRIC, 3, 0},
                                      {TIFFTAG_STRIPOFFSETS, 4, 8}, {TIFFTAG_SAMPLESPERPIXEL, 3, 1}, {TIFFTAG_ROWSPERSTRIP, 4, 16842778}, {TIFFTAG_STRIPBYTECOUNTS, 4, 151585002}},
                                     std::string(16, '\x55')));
  writeFile(d.file("gray.tif"), tiny({{TIFFTAG_IMAGEWIDTH, 3, 4}, {TIFFTAG_IMAGELENGTH, 3, 4}, {TIFFTAG_BITSPERSAMPLE, 3, 8}, {TIFFTAG_COMPRESSION, 3, 1}, {TIFFTAG_PHOTOMETRIC, 3, 1},
                                      {TIFFTAG_STRIPOFFSETS, 4, 8}, {TIFFTAG_SAMPLESPERPIXEL, 3, 1}, {TIFFTAG_ROWSPERSTRIP, 3, 4}, {TIFFTAG_STRIPBYTECOUNTS, 4, 16}},
                                     std::string(16, '\x55')));
  // A 64 x 64 page in one tile 2^30 (2^31) pixels wide: its buffer would
  // take gigabytes before the first read.
  for (uint32_t tw : {1u << 30, 1u << 31})
    writeFile(d.file("tile" + std::to_string(tw) + ".tif"),
              tiny({{256, 3, 64}, {257, 3, 64}, {258, 3, 1}, {259, 3, 1}, {262, 3, 0}, {277, 3, 1}, {322, 4, tw},
                    {323, 4, 64}, {324, 4, 8}, {325, 4, 16}},
                   std::string(16, '\x55')));
  struct Case {
    const char* file;
    std::vector<std::string> opts;
    int status;
    const char* err;
  } cases[] = {
      {"huge.tif", {}, 1, "Can't allocate space for raster buffer."},
      {"tile1073741824.tif", {}, 1, "Tile of 1073741824x64 is far larger than the page of 64x64.\n"},
      {"tile2147483648.tif", {}, 1, "Tile of 2147483648x64 is far larger than the page of 64x64.\n"},
      {"wide.tif", {"-w", "1", "-h", "1"}, 0, ""},
      {"gray.tif", {}, 1, nullptr},
      {"tall.tif", {}, 1, "strip 0 claims 4000000 bytes, more than the file holds."},
      {"flat.tif", {}, 1, "strip 0 claims 25000000 bytes, more than the file holds."},
      {"long.tif", {}, 1, "strip 0 claims 151585002 bytes, more than the file holds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.opts;
    args.push_back(d.file(c.file));
    args.push_back(d.file("h_out.tif"));
    RunResult r = run("thumbnail", args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    if (c.err) EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
    EXPECT_EQ(fileExists(d.file("h_out.tif")), c.status == 0);
    if (c.status == 0) {
      auto t = tifffileRead(d.file("h_out.tif"));
      ASSERT_EQ(t.size(), 1u);
      ASSERT_TRUE(t[0].ok) << t[0].error;
      EXPECT_EQ(t[0].image.data, std::vector<uint8_t>{0});  // white
    }
    unlink(d.file("h_out.tif").c_str());
  }

  // A directory chain that breaks after a good page fails the run.
  std::string chain = readFile(d.file("good.tif"));
  uint32_t first;
  std::memcpy(&first, chain.data() + 4, 4);
  uint16_t n;
  std::memcpy(&n, chain.data() + first, 2);
  uint32_t bogus = 0x00fffff0;
  std::memcpy(&chain[first + 2 + 12 * static_cast<size_t>(n)], &bogus, 4);
  writeFile(d.file("chain.tif"), chain);
  RunResult c = run("thumbnail", {"-w", "20", "-h", "10", d.file("chain.tif"), d.file("c.tif")});
  EXPECT_EQ(c.status, 1) << c.describe();
  EXPECT_NE(c.err.find("thumbnail: " + d.file("chain.tif") + ": cannot read directory 1\n"), std::string::npos)
      << c.err;
  EXPECT_FALSE(fileExists(d.file("c.tif")));
}

}  // namespace

namespace {

// Every TIFF of the corpus ends cleanly: bilevel files give thumbnails,
// the others stop at their first other page with status 1 and no output.
TEST(ThumbnailHostile, WholeCorpusEndsCleanly) {
  TempDir d;
  for (const std::string& name : corpusFiles(".tif")) {
    SCOPED_TRACE(name);
    RunResult r = run("thumbnail", {"-w", "30", "-h", "40", corpusPath(name), d.file("out.tif")});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.describe();
    EXPECT_EQ(fileExists(d.file("out.tif")), r.status == 0);
    if (r.status == 0) {
      auto pages = tifffileTags(d.file("out.tif"));
      EXPECT_EQ(pages.size(), tifffileTags(corpusPath(name)).size());
    }
    unlink(d.file("out.tif").c_str());
  }
}

// A tile buffer the system cannot give (here 64 MB under an address-space
// limit) fails the page like the raster: status 1, no output, never a blank
// thumbnail. A sanitizer's shadow memory does not fit under such a limit,
// so this runs on builds without one.
TEST(ThumbnailHostile, TileBufferNotGiven) {
  if (shell("ldd '" + programPath("thumbnail") + "' | grep -q -e libasan -e libubsan").status == 0)
    GTEST_SKIP() << "sanitizer build";
  TempDir d;
  TIFF* t = TIFFOpen(d.file("in.tif").c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 64u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, 65536u);
  TIFFSetField(t, TIFFTAG_TILELENGTH, 8192u);
  const unsigned char junk[16] = {};
  ASSERT_EQ(TIFFWriteRawTile(t, 0, const_cast<unsigned char*>(junk), sizeof junk), 16);
  ASSERT_TRUE(TIFFWriteDirectory(t));
  TIFFClose(t);
  RunResult r = shell("ulimit -v 40000; '" + programPath("thumbnail") + "' '" + d.file("in.tif") + "' '" +
                      d.file("out.tif") + "'");
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.err.find("Can't allocate space for tile buffer."), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(d.file("out.tif")));
}

}  // namespace
