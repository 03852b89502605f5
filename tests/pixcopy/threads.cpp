// pixcopy pinned to one processor (strictly sequential) and free to use
// every processor the test may run on: the same files byte for byte, the
// same messages and the same status, over a table of codecs, layouts,
// depths, planar configurations and byte orders, with -8, -a, a bias image
// and damaged inputs (the tenth strip or tile garbage). Each output is also decoded by tifffile (or the
// library where tifffile has no codec) against the pixels written.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace pctest;

namespace {

// What a case adds to the plain run `pixcopy ARGS in.tif out.tif`.
enum class Extra {
  None,
  Append,         // out.tif holds a big-endian page before the run (-a)
  Bias,           // -b bias.tif, a dark frame of the input's size
  Damaged,        // a second input whose tenth block is garbage
  DamagedIgnore,  // the same input alone, with -i
};

enum class Check { Exact, Decodes, Fails };

struct Case {
  const char* what;
  uint16_t bps, spp, planar, compression;
  bool tiled;
  uint32_t rps;  // strips
  bool bigEndian;
  std::vector<std::string> args;
  Extra extra;
  Check check;
  uint16_t sampleformat = SAMPLEFORMAT_UINT;
};

constexpr uint16_t C = PLANARCONFIG_CONTIG, S = PLANARCONFIG_SEPARATE;

// 96 x 80 pixels: 20 strips of 4 rows, 30 tiles of 16 x 16 per plane, so
// that every worker of a large machine gets blocks.
const Case kCases[] = {
    {"RGB strips, zip", 8, 3, C, COMPRESSION_NONE, false, 4, false, {"-c", "zip"}, Extra::None, Check::Exact},
    {"RGB strips to 3-row strips, zip:2", 8, 3, C, COMPRESSION_NONE, false, 4, false, {"-c", "zip:2", "-r", "3"},
     Extra::None, Check::Exact},
    {"grey16 big-endian strips, lzw:2", 16, 1, C, COMPRESSION_NONE, false, 4, true, {"-c", "lzw:2"}, Extra::None,
     Check::Exact},
    {"grey16 big-endian tiles to strips, zip:2", 16, 1, C, COMPRESSION_LZW, true, 0, true,
     {"-s", "-r", "6", "-c", "zip:2"}, Extra::None, Check::Exact},
    {"RGB strips to 16x16 tiles, lzw", 8, 3, C, COMPRESSION_NONE, false, 4, false,
     {"-t", "-w", "16", "-l", "16", "-c", "lzw"}, Extra::None, Check::Exact},
    {"RGB contig tiles to separate tiles, packbits", 8, 3, C, COMPRESSION_NONE, true, 0, false,
     {"-p", "separate", "-c", "packbits"}, Extra::None, Check::Exact},
    {"RGB separate lzw strips to contig strips, zip", 8, 3, S, COMPRESSION_LZW, false, 4, false,
     {"-p", "contig", "-c", "zip"}, Extra::None, Check::Exact},
    {"RGB contig strips to separate strips, lzw", 8, 3, C, COMPRESSION_NONE, false, 4, false,
     {"-p", "separate", "-c", "lzw"}, Extra::None, Check::Exact},
    {"RGB separate zip tiles to 32x16 tiles", 8, 3, S, COMPRESSION_ADOBE_DEFLATE, true, 0, false,
     {"-w", "32", "-l", "16", "-c", "none"}, Extra::None, Check::Exact},
    {"RGB16 separate tiles to 5-row strips, zip", 16, 3, S, COMPRESSION_NONE, true, 0, false,
     {"-s", "-r", "5", "-c", "zip"}, Extra::None, Check::Exact},
    {"RGB separate strips kept, zstd", 8, 3, S, COMPRESSION_NONE, false, 4, false, {"-c", "zstd"}, Extra::None,
     Check::Exact},
    {"grey8 lzw tiles, codec and layout kept", 8, 1, C, COMPRESSION_LZW, true, 0, false, {}, Extra::None,
     Check::Exact},
    {"RGB tiles, zip", 8, 3, C, COMPRESSION_NONE, true, 0, false, {"-c", "zip"}, Extra::None, Check::Exact},
    {"RGB16 separate big-endian tiles, lzw:2", 16, 3, S, COMPRESSION_ADOBE_DEFLATE, true, 0, true, {"-c", "lzw:2"},
     Extra::None, Check::Exact},
    {"4-bit grey tiles, packbits", 4, 1, C, COMPRESSION_NONE, true, 0, false, {"-c", "packbits"}, Extra::None,
     Check::Exact},
    {"float32 grey strips, zip:3", 32, 1, C, COMPRESSION_NONE, false, 4, false, {"-c", "zip:3"}, Extra::None,
     Check::Exact, SAMPLEFORMAT_IEEEFP},
    {"bilevel strips, g4", 1, 1, C, COMPRESSION_NONE, false, 4, false, {"-c", "g4"}, Extra::None, Check::Exact},
    {"bilevel strips to 7-row strips, g3:2d:fill", 1, 1, C, COMPRESSION_NONE, false, 4, false,
     {"-c", "g3:2d:fill", "-r", "7"}, Extra::None, Check::Exact},
    {"RGB strips, jpeg (YCbCr)", 8, 3, C, COMPRESSION_NONE, false, 4, false, {"-c", "jpeg", "-r", "16"},
     Extra::None, Check::Decodes},
    {"RGB tiles, jpeg:r", 8, 3, C, COMPRESSION_NONE, true, 0, false, {"-c", "jpeg:r:90"}, Extra::None,
     Check::Decodes},
    {"RGB separate strips, jpeg", 8, 3, C, COMPRESSION_NONE, false, 4, false, {"-c", "jpeg", "-p", "separate"},
     Extra::None, Check::Decodes},
    {"grey8 strips, -8 zip", 8, 1, C, COMPRESSION_NONE, false, 4, false, {"-8", "-c", "zip"}, Extra::None,
     Check::Exact},
    {"RGB strips -a onto a big-endian file, lzw", 8, 3, C, COMPRESSION_NONE, false, 4, false, {"-a", "-c", "lzw"},
     Extra::Append, Check::Exact},
    {"grey16 strips less a bias image, zip", 16, 1, C, COMPRESSION_NONE, false, 4, false, {"-c", "zip"},
     Extra::Bias, Check::Exact},
    {"a second input damaged, zip", 8, 3, C, COMPRESSION_NONE, false, 4, false, {"-c", "zip"}, Extra::Damaged,
     Check::Fails},
    {"a second input of damaged tiles, zip", 8, 3, C, COMPRESSION_NONE, true, 0, false, {"-c", "zip"},
     Extra::Damaged, Check::Fails},
    {"a damaged input with -i, lzw", 8, 3, C, COMPRESSION_NONE, false, 4, false, {"-i", "-c", "lzw", "-r", "8"},
     Extra::DamagedIgnore, Check::Decodes},
};

int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// One run: pinned to one processor or free. The output starts as `base`
// (empty: no file).
struct Outcome {
  int status = -1;
  std::string err, file;
  bool exists = false;
};

Outcome runOnce(bool pinned, const std::vector<std::string>& args, const std::string& out, const std::string& base) {
  std::remove(out.c_str());
  if (!base.empty()) writeFile(out, base);
  RunOptions o;
  o.timeoutSeconds = 300;
  o.oneCpu = pinned;
  RunResult r = run("pixcopy", args, o);
  Outcome oc;
  oc.status = r.status;
  oc.err = r.err;
  oc.exists = fileExists(out);
  if (oc.exists) oc.file = readFile(out);
  return oc;
}

// Overwrites the middle of strip or tile `strip` with bytes no codec decodes.
void damageBlock(const std::string& path, uint32_t strip) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint64_t off = TIFFGetStrileOffset(t, strip), n = TIFFGetStrileByteCount(t, strip);
  TIFFClose(t);
  ASSERT_GT(n, 8u);
  std::string bytes = readFile(path);
  for (uint64_t i = off + 2; i < off + n - 2; i++) bytes[i] = static_cast<char>(0xA5 ^ (i * 29));
  writeFile(path, bytes);
}

ImageSpec fixtureOf(const Case& c, uint32_t seed) {
  ImageSpec s;
  s.width = 96;
  s.length = 80;
  s.bps = c.bps;
  s.spp = c.spp;
  s.photometric = c.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  s.planar = c.planar;
  s.compression = c.compression;
  s.sampleformat = c.sampleformat;
  s.tiled = c.tiled;
  s.rowsPerStrip = c.rps;
  s.seed = seed;
  return s;
}

}  // namespace

TEST(PixcopyThreads, OneProcessorAndAllWriteTheSameFiles) {
  if (cpuCount() < 2) std::fprintf(stderr, "note: one processor only, both runs are sequential\n");
  TempDir d;
  const std::string in = d.file("in.tif"), out = d.file("out.tif");
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Image> expected = writeTiff(in, {fixtureOf(c, seed++)}, c.bigEndian);
    std::vector<std::string> args = c.args;
    std::vector<std::string> inputs = {in};
    std::string base;
    if (c.extra == Extra::Append) {
      ImageSpec first;
      first.width = 40;
      first.length = 30;
      first.spp = 3;
      first.photometric = PHOTOMETRIC_RGB;
      const std::string b = d.file("base.tif");
      std::vector<Image> page = writeTiff(b, {first}, true);
      base = readFile(b);
      expected.insert(expected.begin(), page[0]);
    } else if (c.extra == Extra::Bias) {
      ImageSpec dark = fixtureOf(c, 99);
      dark.rowsPerStrip = 80;
      const std::string b = d.file("bias.tif");
      Image dk = writeTiff(b, {dark})[0];
      args.insert(args.begin(), {"-b", b});
      for (uint32_t y = 0; y < 80; y++)
        for (uint32_t x = 0; x < 96; x++) {
          uint64_t v = expected[0].sample(x, y, 0), k = dk.sample(x, y, 0);
          expected[0].setSample(x, y, 0, v > k ? v - k : 0);
        }
    } else if (c.extra == Extra::Damaged || c.extra == Extra::DamagedIgnore) {
      ImageSpec bad = fixtureOf(c, 77);
      bad.compression = COMPRESSION_ADOBE_DEFLATE;
      const std::string b = d.file("bad.tif");
      writeTiff(b, {bad});
      damageBlock(b, 9);
      if (c.extra == Extra::Damaged)
        inputs.push_back(b);
      else
        inputs = {b};
    }
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.push_back(out);
    Outcome one = runOnce(true, args, out, base);
    Outcome all = runOnce(false, args, out, base);
    EXPECT_EQ(one.status, all.status);
    EXPECT_EQ(one.err, all.err);
    EXPECT_EQ(one.exists, all.exists);
    EXPECT_TRUE(one.file == all.file) << "the files differ";
    if (c.check == Check::Fails) {
      EXPECT_EQ(all.status, 1) << all.err;
      EXPECT_NE(all.err.find(c.tiled ? "Error, can't read tile at 48 16" : "Error, can't read strip 9"),
                std::string::npos)
          << all.err;
      // The first input's page stays, nothing of the damaged one is listed.
      EXPECT_EQ(checkPixels(out, expected), "");
      continue;
    }
    EXPECT_EQ(all.status, 0) << all.err;
    if (c.check == Check::Exact) {
      EXPECT_EQ(all.err, "");
      EXPECT_EQ(checkPixels(out, expected), "");
    } else {
      std::string error;
      std::vector<Image> got = readTiff(out, &error);
      EXPECT_EQ(error, "");
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].width, 96u);
      EXPECT_EQ(got[0].length, 80u);
    }
  }
}

// The library writes YCbCr JPEG only from interleaved samples: RGB planes
// re-encoded with the default colour mode are written as RGB JPEG planes,
// which GraphicsMagick decodes to the image within JPEG's error.
TEST(PixcopyThreads, JpegInSeparatePlanesIsWrittenAsRgb) {
  TempDir d;
  Image img;
  img.width = 80;
  img.length = 64;
  img.spp = 3;
  img.data.resize(80 * 64 * 3);
  for (uint32_t y = 0; y < 64; y++)
    for (uint32_t x = 0; x < 80; x++) {
      img.setSample(x, y, 0, (x * 3) % 256);
      img.setSample(x, y, 1, (y * 4) % 256);
      img.setSample(x, y, 2, (x + y) % 256);
    }
  ImageSpec s;
  s.width = 80;
  s.length = 64;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.rowsPerStrip = 8;
  s.pixels = &img;
  const std::string in = d.file("in.tif"), out = d.file("out.tif"), raw = d.file("out.rgb");
  writeTiff(in, {s});
  for (const char* planar : {"separate", "contig"}) {
    SCOPED_TRACE(planar);
    RunResult r = pixcopy({"-c", "jpeg", "-p", planar, in, out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tagOf(out, 0, TIFFTAG_PHOTOMETRIC),
              std::string(planar) == "separate" ? std::to_string(PHOTOMETRIC_RGB) : std::to_string(PHOTOMETRIC_YCBCR));
    RunResult g = shell("gm convert " + out + " -depth 8 rgb:" + raw);
    ASSERT_EQ(g.status, 0) << g.describe();
    std::string px = readFile(raw);
    ASSERT_EQ(px.size(), img.data.size());
    int worst = 0;
    for (size_t i = 0; i < px.size(); i++)
      worst = std::max(worst, std::abs(static_cast<int>(static_cast<uint8_t>(px[i])) - static_cast<int>(img.data[i])));
    EXPECT_LE(worst, 12);
  }
}

// GDAL's sparse files (blocks that hold nothing stored as offset 0 and
// byte count 0): with the codec and the layout kept the same blocks stay
// empty, re-encoded or laid out anew they are written as zeros; either
// way the pixels are GDAL's own dense copy, on one processor and on all.
TEST(PixcopyThreads, SparseBlocksAsGdalWritesThem) {
  TempDir d;
  struct Sparse {
    const char* kind;
    const char* layout;
    const char* compress;
  } const files[] = {
      {"rgb8", "tiles", "LZW"},      {"rgb8-planes", "tiles", "NONE"}, {"grey16", "strips", "DEFLATE"},
      {"rgb8-planes", "strips", "PACKBITS"}, {"white1", "tiles", "NONE"},
  };
  // The options, and whether the empty blocks stay empty from strips and
  // from tiles (strip heights apply to strips only; -c zip keeps a
  // Deflate input's codec).
  struct Opts {
    std::vector<std::string> args;
    bool keptFromStrips, keptFromTiles;
    const char* keptCodec;
  } const runs[] = {
      {{}, true, true, ""},
      {{"-c", "zip"}, false, false, "DEFLATE"},
      {{"-r", "3"}, false, true, ""},
      {{"-t", "-w", "32", "-l", "32"}, false, false, ""},
  };
  const std::string sparse = d.file("sparse.tif"), dense = d.file("dense.tif"), out = d.file("out.tif");
  for (const Sparse& f : files) {
    SCOPED_TRACE(std::string(f.kind) + " " + f.layout + " " + f.compress);
    RunResult g = shell(python() + " " + quoted(oraclePath("gdal_sparse.py")) + " " + quoted(sparse) + " " +
                        quoted(dense) + " " + f.kind + " " + f.layout + " " + f.compress + " 2>&1");
    unsigned holes = 0, denseHoles = 0, blocks = 0;
    ASSERT_EQ(sscanf(g.out.c_str(), "ok %u %u %u", &holes, &denseHoles, &blocks), 3) << g.out;
    ASSERT_GT(holes, 0u);
    const bool tiles = std::string(f.layout) == "tiles";
    for (const Opts& o : runs) {
      std::vector<std::string> args = o.args;
      args.insert(args.end(), {sparse, out});
      SCOPED_TRACE(o.args.empty() ? std::string("kept") : o.args[0] + " " + o.args[1]);
      Outcome one = runOnce(true, args, out, "");
      Outcome all = runOnce(false, args, out, "");
      ASSERT_EQ(all.status, 0) << all.err;
      EXPECT_EQ(one.status, 0);
      EXPECT_EQ(all.err, "");
      EXPECT_EQ(one.err, "");
      EXPECT_TRUE(one.file == all.file) << "the files differ";
      // GDAL reads the empty blocks of its own files as zeros.
      RunResult same = shell(python() + " -c " +
                             quoted("import sys, numpy\nfrom osgeo import gdal\n"
                                    "a, b = (gdal.Open(p).ReadAsArray() for p in sys.argv[1:])\n"
                                    "print('same' if numpy.array_equal(a, b) else 'differ')") +
                             " " + quoted(out) + " " + quoted(dense) + " 2>&1");
      EXPECT_EQ(same.out, "same\n");
      const bool keep = (tiles ? o.keptFromTiles : o.keptFromStrips) || std::string(f.compress) == o.keptCodec;
      const bool outTiled = tiles || (!o.args.empty() && o.args[0] == "-t");
      const std::string counts = tagOf(out, 0, outTiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS);
      size_t empty = 0;
      std::string word;
      for (char ch : counts + " ") {
        if (ch != ' ') {
          word += ch;
          continue;
        }
        if (word == "0") empty++;
        word.clear();
      }
      EXPECT_EQ(empty, keep ? holes : 0u) << counts;
    }
  }
}
