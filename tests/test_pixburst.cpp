// pixburst: one file per directory, strips and tiles copied raw. Outputs are
// checked against their source with tifffile (raw strip and tile bytes, the
// tags, the byte order), never through the library that wrote them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;

#include "harness.h"
#include "usage_texts.h"

using namespace pixtest;

namespace {

std::string usageText() { return pixtest::usageText("pixburst"); }

// Names of the regular files in `dir`, sorted.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs pixburst in `cwd` and checks with the oracle that the outputs, in
// name order, are the pages of `src`.
void burstAndCompare(const std::string& src, const std::string& cwd, const std::string& prefix) {
  RunOptions o;
  o.cwd = cwd;
  RunResult r = run("pixburst", {src, prefix}, o);
  ASSERT_EQ(r.status, 0) << src << "\n" << r.describe();
  std::string cmd = python() + " '" + oraclePath("rawpages.py") + "' '" + src + "'";
  for (const std::string& f : filesIn(cwd)) {
    EXPECT_EQ(f.rfind(prefix, 0), 0u) << f;
    cmd += " '" + cwd + "/" + f + "'";
  }
  RunResult c = shell(cmd);
  EXPECT_EQ(c.status, 0) << src << "\n" << c.out << c.err;
}

// Little-endian classic TIFF from short tables: each directory a list of
// {tag, type, value} entries of count 1, all pointing at `data` (offset 8).
std::string handTiff(const std::vector<std::vector<std::array<uint32_t, 3>>>& dirs, const std::string& data) {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  std::string out = "II*" + std::string(1, '\0') + le(static_cast<uint32_t>(8 + data.size()), 4) + data;
  for (size_t d = 0; d < dirs.size(); d++) {
    size_t next = out.size() + 2 + 12 * dirs[d].size() + 4;
    out += le(static_cast<uint32_t>(dirs[d].size()), 2);
    for (const auto& e : dirs[d]) {
      out += le(e[0], 2) + le(e[1], 2) + le(1, 4);
      out += e[1] == TIFF_SHORT ? le(e[2], 2) + le(0, 2) : le(e[2], 4);
    }
    out += le(d + 1 < dirs.size() ? static_cast<uint32_t>(next) : 0, 4);
  }
  return out;
}

// A 1x1 8-bit page whose single strip is byte 8 of the file.
std::vector<std::array<uint32_t, 3>> tinyPage() {
  return {{256, TIFF_SHORT, 1}, {257, TIFF_SHORT, 1}, {258, TIFF_SHORT, 8}, {259, TIFF_SHORT, 1},
          {262, TIFF_SHORT, 1}, {273, TIFF_LONG, 8},  {277, TIFF_SHORT, 1}, {278, TIFF_SHORT, 1},
          {279, TIFF_LONG, 1}};
}

// ---------------------------------------------------------------- usage

TEST(PixburstUsage, NoArgumentPrintsUsageAndExits253) {
  TempDir d;
  RunOptions o;
  o.cwd = d.path();
  RunResult r = run("pixburst", {}, o);
  EXPECT_EQ(r.status, 253) << r.describe();
  EXPECT_EQ(r.err, usageText());
  EXPECT_TRUE(filesIn(d.path()).empty());
}

// Statuses of the failures that happen before any page is copied; in every
// row nothing is created.
TEST(PixburstUsage, InputAndPrefixFailures) {
  TempDir d, work;
  writeFile(d.file("junk.tif"), "this is not a TIFF file");
  writeTiff(d.file("good.tif"), {ImageSpec{}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {{d.file("missing.tif")}, 252, "No such file"},
      {{d.file("junk.tif")}, 252, ""},
      {{d.path()}, 252, ""},  // a directory
      // The name buffer holds 8184 characters of prefix; one more is refused.
      {{d.file("good.tif"), std::string(8185, 'p')}, 253, "pixburst: prefix longer than 8184 characters\n"},
      // Accepted, but no system takes a path that long.
      {{d.file("good.tif"), std::string(8184, 'p')}, 254, ""},
  };
  RunOptions o;
  o.cwd = work.path();
  for (const Case& c : cases) {
    RunResult r = run("pixburst", c.args, o);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.describe();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(filesIn(work.path()).empty());
  }
}

// Arguments after the prefix are ignored; existing outputs are overwritten.
TEST(PixburstUsage, ExtraArgumentsIgnoredAndOutputsOverwritten) {
  TempDir d, work;
  writeTiff(d.file("in.tif"), {ImageSpec{}, ImageSpec{}});
  writeFile(work.file("page_aaa.tif"), "old contents");
  RunOptions o;
  o.cwd = work.path();
  RunResult r = run("pixburst", {d.file("in.tif"), "page_", "more", "args"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(filesIn(work.path()), (std::vector<std::string>{"page_aaa.tif", "page_aab.tif"}));
  EXPECT_EQ(readFile(work.file("page_aaa.tif")).substr(0, 2), "II");
}

// ---------------------------------------------------------------- raw copies

// Every TIFF of the corpus, single- and multi-page: each page becomes its
// own file with the same raw strips or tiles and the same tags.
TEST(PixburstCopy, CorpusPagesAreCopiedRaw) {
  for (const std::string& name : corpusFiles(".tif")) {
    SCOPED_TRACE(name);
    TempDir work;
    burstAndCompare(corpusPath(name), work.path(), "p_");
  }
}

// Generated layouts: strips, tiles, separate planes, JPEG with tables (YCbCr
// 2x2 and 1x1: the output must carry the subsampling, or the 2x2 default
// would be assumed), both byte orders, and an LZW strip of noise that is
// longer than the uncompressed strip.
TEST(PixburstCopy, GeneratedLayoutsAreCopiedRaw) {
  Image noise;
  noise.width = 64;
  noise.length = 40;
  noise.data.resize(64 * 40);
  std::mt19937 rng(7);
  for (uint8_t& b : noise.data) b = static_cast<uint8_t>(rng());

  ImageSpec lzwNoise;
  lzwNoise.width = 64;
  lzwNoise.length = 40;
  lzwNoise.rowsPerStrip = 8;
  lzwNoise.compression = COMPRESSION_LZW;
  lzwNoise.pixels = &noise;
  ImageSpec tiled;
  tiled.spp = 3;
  tiled.photometric = PHOTOMETRIC_RGB;
  tiled.tiled = true;
  tiled.compression = COMPRESSION_ADOBE_DEFLATE;
  tiled.predictor = 2;
  ImageSpec separate = tiled;
  separate.tiled = false;
  separate.planar = PLANARCONFIG_SEPARATE;
  separate.rowsPerStrip = 5;
  separate.compression = COMPRESSION_PACKBITS;
  separate.predictor = 0;
  ImageSpec jpeg22;
  jpeg22.width = 48;
  jpeg22.length = 40;
  jpeg22.spp = 3;
  jpeg22.photometric = PHOTOMETRIC_YCBCR;
  jpeg22.compression = COMPRESSION_JPEG;
  jpeg22.rowsPerStrip = 16;
  jpeg22.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); };
  ImageSpec jpeg11 = jpeg22;
  jpeg11.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  };
  ImageSpec jpegTiled = jpeg22;
  jpegTiled.tiled = true;
  ImageSpec fax;
  fax.width = 200;
  fax.length = 50;
  fax.bps = 1;
  fax.photometric = PHOTOMETRIC_MINISWHITE;
  fax.compression = COMPRESSION_CCITTFAX4;
  fax.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, 3, 9);
    TIFFSetField(t, TIFFTAG_DOCUMENTNAME, "a fax, with punctuation!");
  };
  const std::vector<ImageSpec> pages = {lzwNoise, tiled, separate, jpeg22, jpeg11, jpegTiled, fax};
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    TempDir d, work;
    std::string src = d.file("src.tif");
    writeTiff(src, pages, big);
    burstAndCompare(src, work.path(), "page_");
    EXPECT_EQ(filesIn(work.path()).size(), pages.size());
    EXPECT_EQ(readFile(work.file("page_aaa.tif")).substr(0, 2), big ? "MM" : "II");
    // The noise strip really is longer than the strip it decodes to.
    auto tags = tifffileTags(work.file("page_aaa.tif"));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_GT(std::stoul(tags[0][TIFFTAG_STRIPBYTECOUNTS]), 8u * 64u) << tags[0][TIFFTAG_STRIPBYTECOUNTS];
  }
}

// ---------------------------------------------------------------- names

// 17577 one-pixel pages: the default names run xaaa ... xzzz, then yaaa; a
// user prefix stops after pzzz with the too-many-files message.
TEST(PixburstNames, SequenceAndLimits) {
  TempDir d;
  std::vector<std::vector<std::array<uint32_t, 3>>> dirs(17577, tinyPage());
  std::string src = d.file("many.tif");
  writeFile(src, handTiff(dirs, std::string(8, '\x5a')));
  {
    TempDir work;
    RunOptions o;
    o.cwd = work.path();
    RunResult r = run("pixburst", {src}, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    std::vector<std::string> names = filesIn(work.path());
    ASSERT_EQ(names.size(), 17577u);
    // Sorted names are the generated order; spot the transitions.
    EXPECT_EQ(names[0], "xaaa.tif");
    EXPECT_EQ(names[1], "xaab.tif");
    EXPECT_EQ(names[25], "xaaz.tif");
    EXPECT_EQ(names[26], "xaba.tif");
    EXPECT_EQ(names[675], "xazz.tif");
    EXPECT_EQ(names[676], "xbaa.tif");
    EXPECT_EQ(names[17575], "xzzz.tif");
    EXPECT_EQ(names[17576], "yaaa.tif");
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    // The last page is the last directory's pixel.
    EXPECT_EQ(readFile(work.file("yaaa.tif")).substr(8, 1), "\x5a");
  }
  {
    TempDir work;
    RunOptions o;
    o.cwd = work.path();
    RunResult r = run("pixburst", {src, "p"}, o);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "pixburst: too many files.\n");
    std::vector<std::string> names = filesIn(work.path());
    ASSERT_EQ(names.size(), 17576u);
    EXPECT_EQ(names.front(), "paaa.tif");
    EXPECT_EQ(names.back(), "pzzz.tif");
  }
}

// ---------------------------------------------------------------- safety

// A generated name that is the input (by name, or by a hard link) is never
// opened for writing: the input stays whole and the run fails.
TEST(PixburstSafety, OutputThatIsTheInputIsRefused) {
  TempDir work;
  writeTiff(work.file("xaaa.tif"), {ImageSpec{}, ImageSpec{}});
  std::string before = readFile(work.file("xaaa.tif"));
  RunOptions o;
  o.cwd = work.path();
  RunResult r = run("pixburst", {"xaaa.tif"}, o);
  EXPECT_EQ(r.status, 254) << r.describe();
  EXPECT_EQ(r.err, "pixburst: xaaa.tif: output would overwrite the input\n");
  EXPECT_EQ(readFile(work.file("xaaa.tif")), before);

  // The second page's name is a link to the input.
  TempDir d;
  std::string src = d.file("two.tif");
  writeTiff(src, {ImageSpec{}, ImageSpec{}});
  ASSERT_EQ(link(src.c_str(), work.file("qaab.tif").c_str()), 0);
  std::string twoBefore = readFile(src);
  RunResult l = run("pixburst", {src, "q"}, o);
  EXPECT_EQ(l.status, 254) << l.describe();
  EXPECT_EQ(l.err, "pixburst: qaab.tif: output would overwrite the input\n");
  EXPECT_EQ(readFile(src), twoBefore);
  EXPECT_TRUE(fileExists(work.file("qaaa.tif")));
}

// A page whose data cannot be copied fails the run (255) and leaves no
// file behind; the pages before it stay. A directory chain that breaks
// after a good page fails with 251.
TEST(PixburstSafety, DamagedPagesFailAndLeaveNoPartialFile) {
  TempDir d;
  auto huge = tinyPage();
  huge[3][2] = COMPRESSION_LZW;  // (uncompressed, the library would recompute the count)
  huge[8][2] = 0x7fffffff;       // StripByteCounts far beyond the file
  auto past = tinyPage();
  past[5][2] = 1 << 20;     // StripOffsets beyond the end
  auto zeroWidth = tinyPage();
  zeroWidth[0][2] = 0;
  // The library hands out no raw data of old-style JPEG.
  auto oldJpeg = tinyPage();
  oldJpeg[3][2] = COMPRESSION_OJPEG;
  // Directories 0, 1, 0, ...: the third read finds the loop.
  std::string loop = handTiff({tinyPage(), tinyPage()}, std::string(8, 'a'));
  const uint32_t first = 16;
  std::memcpy(&loop[16 + 2 + 12 * 9 + 4 + 2 + 12 * 9], &first, 4);
  const std::string bad = d.file("bad.tif");
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::vector<std::string> left;
    std::string message;  // in standard error
  } cases[] = {
      {"huge count", handTiff({tinyPage(), huge}, std::string(8, 'a')), 255, {"xaaa.tif"}, ""},
      {"past the end", handTiff({tinyPage(), past}, std::string(8, 'a')), 255, {"xaaa.tif"}, ""},
      // One numbering of the directories, from 0, whatever the library
      // made of its count on the failed read.
      {"zero width", handTiff({tinyPage(), zeroWidth}, std::string(8, 'a')), 251, {"xaaa.tif"},
       "pixburst: " + bad + ": cannot read directory 1\n"},
      {"looping chain", loop, 251, {"xaaa.tif", "xaab.tif"}, "pixburst: " + bad + ": cannot read directory 2\n"},
      {"old-style JPEG", handTiff({tinyPage(), oldJpeg}, std::string(8, 'a')), 255, {"xaaa.tif"},
       "pixburst: " + bad + ": directory 1 is old-style JPEG, whose data the library does not hand out undecoded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    writeFile(bad, c.bytes);
    RunOptions o;
    o.cwd = work.path();
    RunResult r = run("pixburst", {bad}, o);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(filesIn(work.path()), c.left);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The next-directory pointer leads past the end of the file.
  std::string chain = handTiff({tinyPage(), tinyPage()}, std::string(8, 'a'));
  uint32_t bogus = 0x00ffff00;
  std::memcpy(&chain[16 + 2 + 12 * 9], &bogus, 4);
  TempDir work;
  writeFile(d.file("chain.tif"), chain);
  RunOptions o;
  o.cwd = work.path();
  RunResult r = run("pixburst", {d.file("chain.tif")}, o);
  EXPECT_EQ(r.status, 251) << r.describe();
  EXPECT_NE(r.err.find("pixburst: " + d.file("chain.tif") + ": cannot read directory 1\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(filesIn(work.path()), std::vector<std::string>{"xaaa.tif"});
}

// Hostile headers end cleanly under the sanitizers, with one of the
// documented statuses.
TEST(PixburstSafety, HostileInputsEndCleanly) {
  TempDir d;
  auto hugeGeometry = tinyPage();
  hugeGeometry[0] = {256, TIFF_LONG, 0x7ffffff0u};
  hugeGeometry[1] = {257, TIFF_LONG, 0x7fffffffu};
  hugeGeometry[7] = {278, TIFF_LONG, 0x7fffffffu};
  auto tiledHuge = tinyPage();
  tiledHuge.insert(tiledHuge.end(), {{322, TIFF_LONG, 0x40000000u}, {323, TIFF_LONG, 0x40000000u}});
  auto manySamples = tinyPage();
  manySamples[6][2] = 65535;
  const std::string inputs[] = {
      "II*\0"s,
      "II*\0\x08\0\0\0\0\0\0\0"s,
      "MM\0*\0\0\0\x08\xff\xff"s,
      handTiff({hugeGeometry}, std::string(16, 'z')),
      handTiff({tiledHuge}, std::string(16, 'z')),
      handTiff({manySamples}, std::string(16, 'z')),
  };
  for (size_t i = 0; i < std::size(inputs); i++) {
    TempDir work;
    writeFile(d.file("h.tif"), inputs[i]);
    RunOptions o;
    o.cwd = work.path();
    RunResult r = run("pixburst", {d.file("h.tif")}, o);
    EXPECT_TRUE(r.status == 0 || r.status == 251 || r.status == 252 || r.status == 255)
        << "input " << i << "\n" << r.describe();
    if (r.status != 0) {
      EXPECT_TRUE(filesIn(work.path()).empty()) << "input " << i;
    }
  }
}

}  // namespace
