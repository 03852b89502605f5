// pixtrim on one processor and on all of them: compressed blocks are
// decoded and encoded on as many threads as the process may use (the
// uncompressed case is the control), so each case runs
// once pinned to a single CPU (what `taskset -c 0` does) and once free;
// files, exit status and messages must be the same. Also: memory follows
// the selection rather than the image, and JPEG keeps RGB in separate
// planes writable.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace pttest;

namespace {

// Runs pixtrim in `dir` (so that messages naming the output are alike) with
// the process pinned to its first allowed CPU, or as it is.
RunResult pinned(bool one, const std::string& dir, const std::vector<std::string>& args) {
  RunOptions o;
  o.cwd = dir;
  o.timeoutSeconds = 300;
  o.oneCpu = one;
  return run("pixtrim", args, o);
}

ImageSpec rgb(bool tiled, bool separate, uint16_t compression) {
  ImageSpec s;
  s.width = 301;
  s.length = 263;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.planar = separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG;
  s.compression = compression;
  s.tiled = tiled;
  s.tileWidth = s.tileLength = 32;
  s.rowsPerStrip = 8;
  s.seed = 7;
  return s;
}

// JPEG-compressed YCbCr, which the loader decodes as RGB on every handle.
ImageSpec ycbcrJpeg(bool tiled) {
  ImageSpec s = rgb(tiled, false, COMPRESSION_JPEG);
  s.photometric = PHOTOMETRIC_YCBCR;
  s.rowsPerStrip = 16;
  // The codec takes RGB rows and writes them as YCbCr.
  s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); };
  return s;
}

// Garbles the middle of block `block`'s stored bytes.
void damage(const std::string& path, uint32_t block) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  const uint64_t off = TIFFGetStrileOffset(t, block), n = TIFFGetStrileByteCount(t, block);
  TIFFClose(t);
  ASSERT_GT(n, 8u);
  std::string b = readFile(path);
  for (uint64_t i = n / 4; i < n; i += 3) b[off + i] = static_cast<char>(0xFF ^ (i * 37));
  writeFile(path, b);
}

struct Case {
  const char* id;
  ImageSpec spec;
  std::vector<std::string> args;  // before the input and output operands
  int damagedBlock = -1;
  bool fails = false;
};

TEST(PixtrimThreads, OneProcessorAndAllGiveTheSameFiles) {
  const std::vector<Case> cases = {
      {"crop, strips", rgb(false, false, COMPRESSION_NONE), {"-z", "41,31,250,200"}},
      {"one-pixel column, lzw strips", rgb(false, false, COMPRESSION_LZW), {"-z", "150,1,150,263", "-c", "zip"}},
      {"two regions apart, tiles", rgb(true, false, COMPRESSION_ADOBE_DEFLATE),
       {"-z", "1,1,40,40:260,220,301,263", "-e", "divided", "-c", "lzw:2"}},
      {"turn, tiles to tiles", rgb(true, false, COMPRESSION_ADOBE_DEFLATE), {"-R", "90", "-c", "zip"}},
      {"mirror and turn, separate strips", rgb(false, true, COMPRESSION_LZW), {"-F", "both", "-R", "270", "-c", "lzw:2"}},
      {"zones, separate tiles", rgb(true, true, COMPRESSION_PACKBITS), {"-Z", "1:3,3:3", "-e", "divided", "-c", "packbits"}},
      {"sections", rgb(false, false, COMPRESSION_LZW), {"-S", "2:2", "-H", "10", "-V", "10", "-c", "zstd"}},
      {"strips to separate tiles", rgb(false, false, COMPRESSION_LZW), {"-p", "separate", "-t", "-c", "zip"}},
      {"tiles to separate strips", rgb(true, false, COMPRESSION_LZW), {"-p", "separate", "-s", "-r", "16", "-c", "lzw"}},
      {"jpeg", rgb(false, false, COMPRESSION_ADOBE_DEFLATE), {"-z", "11,11,290,250", "-c", "jpeg:60"}},
      {"jpeg tiles, turned", rgb(true, false, COMPRESSION_PACKBITS), {"-R", "180", "-c", "jpeg"}},
      {"jpeg input kept", ycbcrJpeg(false), {"-z", "21,11,280,250"}},
      {"jpeg tiles input, turned to lzw", ycbcrJpeg(true), {"-R", "90", "-c", "lzw"}},
      {"damaged strip", rgb(false, false, COMPRESSION_LZW), {"-c", "zip"}, 17, true},
      {"damaged strip, -i", rgb(false, false, COMPRESSION_LZW), {"-i", "-c", "zip"}, 17},
      {"damaged tile in a crop", rgb(true, false, COMPRESSION_ADOBE_DEFLATE), {"-z", "1,1,200,200"}, 12, true},
      {"damaged tile, -i", rgb(true, false, COMPRESSION_ADOBE_DEFLATE), {"-i", "-R", "90", "-c", "zip"}, 12},
      {"damaged separate strip", rgb(false, true, COMPRESSION_LZW), {"-c", "lzw"}, 40, true},
      {"damaged separate tile, -i", rgb(true, true, COMPRESSION_ADOBE_DEFLATE), {"-i", "-c", "zip"}, 100},
  };
  Scratch d;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const std::string in = d.file("in" + std::to_string(i) + ".tif");
    writeTiff(in, {c.spec, c.spec});
    if (c.damagedBlock >= 0) damage(in, static_cast<uint32_t>(c.damagedBlock));
    RunResult r[2];
    std::string files[2];
    for (int one = 0; one < 2; one++) {
      const std::string dir = d.file(std::string(c.id).substr(0, 4) + std::to_string(i) + (one ? "-one" : "-all"));
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
      r[one] = pinned(one != 0, dir, cat(c.args, {in, "out.tif"}));
      files[one] = fileExists(dir + "/out.tif") ? readFile(dir + "/out.tif") : "<none>";
      // Numbered files of the divided and sectioned exports go to the same
      // directory: all of them are compared.
      for (int k = 1; k <= 4; k++) {
        char name[32];
        std::snprintf(name, sizeof name, "/out-%03d.tif", k);
        if (fileExists(dir + name)) files[one] += readFile(dir + name);
      }
    }
    EXPECT_EQ(r[0].status, r[1].status) << c.id << "\n" << r[0].describe() << "\n" << r[1].describe();
    EXPECT_EQ(r[0].status != 0, c.fails) << c.id << "\n" << r[0].describe();
    EXPECT_EQ(r[0].err, r[1].err) << c.id;
    EXPECT_TRUE(files[0] == files[1]) << c.id << ": the files differ";
    if (c.fails) {
      EXPECT_FALSE(r[0].err.empty()) << c.id;
    }
  }
}

// Peak resident memory of one pixtrim run in KiB (-1 when it failed),
// measured by a small parent of its own: a child this test process forks
// would count the test's own pages.
long peakKb(const std::vector<std::string>& args) {
  std::string cmd = python() +
                    " -c 'import resource, subprocess, sys; r = subprocess.run(sys.argv[1:]).returncode; "
                    "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss if r == 0 else -1)' " +
                    programPath("pixtrim");
  for (const std::string& a : args) cmd += " '" + a + "'";
  RunResult r = shell(cmd + " 2>/dev/null");
  return r.status == 0 ? std::atol(r.out.c_str()) : -1;
}

// A one-pixel column of a 4000 x 4000 RGB image (48 MB) needs its column,
// not the rows it spans at the image's full width; a crop of all of it
// holds the image. Peak memory is compared between the two runs.
TEST(PixtrimThreads, MemoryFollowsTheSelection) {
  Scratch d;
  ImageSpec s;
  s.width = s.length = 4000;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.rowsPerStrip = 16;
  for (bool tiled : {false, true}) {
    s.tiled = tiled;
    s.tileWidth = s.tileLength = 256;
    const std::string in = d.file(tiled ? "tiles.tif" : "strips.tif");
    writeTiff(in, {s});
    const long column = peakKb({"-z", "2000,1,2000,4000", in, d.file("column.tif")});
    const long whole = peakKb({"-z", "1,1,4000,4000", in, d.file("whole.tif")});
    ASSERT_GT(column, 0);
    ASSERT_GT(whole, 0);
    EXPECT_EQ(sizes(d.file("column.tif")), std::vector<std::string>{"1x4000"});
    // The whole crop holds 48 MB twice (read and selected); the column a few
    // blocks at most, where the rows it spans would be 48 MB once.
    EXPECT_LT(3 * column, whole) << (tiled ? "tiles" : "strips") << ": column " << column << " KiB, whole "
                                         << whole << " KiB";
  }
}

// JPEG data of RGB samples in separate planes: keeping the codec, turning
// and re-encoding all write RGB JPEG, which an independent reader decodes
// close to what the input decodes to.
TEST(PixtrimThreads, JpegRgbInSeparatePlanes) {
  Scratch d;
  const std::string src = d.file("src.tif"), in = d.file("in.tif");
  writeTiff(src, {rgb(false, true, COMPRESSION_NONE)});
  ASSERT_EQ(pixtrim({"-c", "jpeg:r:90", src, in}).status, 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-c", "jpeg"}, {"-R", "90"}, {"-z", "11,21,200,220"}}) {
    const std::string out = d.file("out.tif");
    RunResult r = pixtrim(cat(args, {in, out}));
    ASSERT_EQ(r.status, 0) << joined(args) << "\n" << r.describe();
    EXPECT_EQ(tagOf(out, 0, TIFFTAG_PHOTOMETRIC), std::to_string(PHOTOMETRIC_RGB)) << joined(args);
    EXPECT_EQ(tagOf(out, 0, TIFFTAG_PLANARCONFIG), std::to_string(PLANARCONFIG_SEPARATE)) << joined(args);
    std::string ops = "gm tol=48";
    if (!args.empty() && args[0] == "-R") ops += " rot=90";
    if (!args.empty() && args[0] == "-z") ops += " " + crop(10, 20, 199, 219);
    expectPixels({Job{"jpeg separate " + joined(args), in, 0, out, 0, ops}});
  }
}

}  // namespace
