// pixcopy and BigTIFF: -8 output read back by tifffile, appending in either
// format, BigTIFF input from other software, and the 4 GiB limit of classic
// output (reached cheaply by appending to a sparse file).
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace pctest;

namespace {

// Version field of the header: 42 classic, 43 BigTIFF, 0 unreadable.
int tiffVersion(const std::string& path) {
  std::string b = readFile(path);
  if (b.size() < 4) return 0;
  if (b[0] == 'I' && b[1] == 'I') return uint8_t(b[2]) | uint8_t(b[3]) << 8;
  if (b[0] == 'M' && b[1] == 'M') return uint8_t(b[2]) << 8 | uint8_t(b[3]);
  return 0;
}

// Tags of every page without the ones that locate the data, which differ
// between the two formats by their nature.
std::vector<std::map<int, std::string>> tagsBesideOffsets(const std::string& path) {
  auto pages = tifffileTags(path);
  for (auto& p : pages)
    for (int t : {TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_TILEOFFSETS, TIFFTAG_TILEBYTECOUNTS})
      p.erase(t);
  return pages;
}

std::string py(const std::string& code) {
  RunResult r = shell(python() + " -c \"" + code + "\"");
  return r.status == 0 ? "" : r.err;
}

ImageSpec rgb(uint32_t w, uint32_t l, uint32_t seed) {
  ImageSpec s;
  s.width = w;
  s.length = l;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.seed = seed;
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_ARTIST, "pixtools test");
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
  };
  return s;
}

struct BigCase {
  const char* what;
  std::vector<std::string> opts;
  bool tiledIn;
  size_t pages;
};

// The same copy with and without -8: the BigTIFF holds the samples of the
// input and exactly the tags of the classic copy.
TEST(PixcopyBigTiff, WritesBigTiffWithTheSameSamplesAndTags) {
  const BigCase cases[] = {
      {"strips", {}, false, 1},
      {"strips, three pages", {}, false, 3},
      {"tiles", {}, true, 1},
      {"strips to tiles, two pages", {"-t", "-w", "16", "-l", "32"}, false, 2},
      {"tiles to strips, lzw", {"-s", "-r", "5", "-c", "lzw:2"}, true, 2},
      {"separate planes, zip", {"-p", "separate", "-c", "zip"}, false, 2},
      {"big-endian, packbits", {"-B", "-c", "packbits"}, true, 1},
  };
  TempDir d;
  for (const BigCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ImageSpec> specs;
    for (size_t p = 0; p < c.pages; p++) {
      ImageSpec s = rgb(37 + uint32_t(p), 29, uint32_t(p) + 3);
      s.tiled = c.tiledIn;
      s.rowsPerStrip = 7;
      specs.push_back(s);
    }
    std::string in = d.file("in.tif"), big = d.file("big.tif"), classic = d.file("classic.tif");
    auto img = writeTiff(in, specs);
    unlink(big.c_str());
    unlink(classic.c_str());
    std::vector<std::string> a = c.opts, b = c.opts;
    a.insert(a.begin(), "-8");
    a.insert(a.end(), {in, big});
    b.insert(b.end(), {in, classic});
    RunResult r = pixcopy(a);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(pixcopy(b).status, 0);
    EXPECT_EQ(tiffVersion(big), 43);
    EXPECT_EQ(tiffVersion(classic), 42);
    EXPECT_EQ(checkPixels(big, img), "");
    auto bigTags = tagsBesideOffsets(big), classicTags = tagsBesideOffsets(classic);
    ASSERT_EQ(bigTags.size(), c.pages);
    EXPECT_EQ(bigTags, classicTags);
    EXPECT_EQ(bigTags[0][TIFFTAG_ARTIST], "pixtools test");
  }
}

// Appending keeps the format the file has; -8 asks for BigTIFF, which a
// classic file cannot become.
TEST(PixcopyBigTiff, AppendingKeepsTheFormatOfTheFile) {
  TempDir d;
  std::string one = d.file("one.tif"), two = d.file("two.tif"), out = d.file("out.tif");
  auto a = writeTiff(one, {rgb(20, 10, 1)});
  auto b = writeTiff(two, {rgb(21, 11, 2)});

  ASSERT_EQ(pixcopy({"-8", one, out}).status, 0);
  RunResult r = pixcopy({"-a", two, out});  // no -8: the library appends BigTIFF
  ASSERT_EQ(r.status, 0) << r.describe();
  r = pixcopy({"-8", "-a", "-w", "16", "-l", "16", one, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(tiffVersion(out), 43);
  EXPECT_EQ(checkPixels(out, {a[0], b[0], a[0]}), "");
  EXPECT_EQ(tifffilePages(out), 3u);
  EXPECT_EQ(tagOf(out, 2, TIFFTAG_TILEWIDTH), "16");

  // -8 -a on a file that does not exist yet starts a BigTIFF.
  std::string fresh = d.file("fresh.tif");
  ASSERT_EQ(pixcopy({"-8", "-a", one, fresh}).status, 0);
  EXPECT_EQ(tiffVersion(fresh), 43);
  EXPECT_EQ(checkPixels(fresh, a), "");

  // A classic file is refused and left as it was.
  std::string classic = d.file("classic.tif");
  ASSERT_EQ(pixcopy({one, classic}).status, 0);
  std::string before = readFile(classic);
  r = pixcopy({"-8", "-a", two, classic});
  EXPECT_EQ(r.status, 254) << r.describe();
  EXPECT_EQ(r.err, "pixcopy: " + classic + ": cannot append BigTIFF (-8) to a classic TIFF file\n");
  EXPECT_EQ(readFile(classic), before);
  // Without -8 the classic file stays classic.
  ASSERT_EQ(pixcopy({"-a", two, classic}).status, 0);
  EXPECT_EQ(tiffVersion(classic), 42);
  EXPECT_EQ(checkPixels(classic, {a[0], b[0]}), "");
}

// BigTIFF files written by other software, both byte orders, are inputs like
// any other, to classic and to BigTIFF output.
TEST(PixcopyBigTiff, ReadsBigTiffFromOtherSoftware) {
  TempDir d;
  std::string plain = d.file("plain.tif");
  auto img = writeTiff(plain, {rgb(33, 17, 5), rgb(19, 23, 6)});
  struct Src {
    const char* what;
    std::string file;
    std::string make;  // python making `file` from plain.tif, or "" for a corpus file
  };
  const Src srcs[] = {
      {"tifffile little-endian strips", d.file("le.tif"), "<"},
      {"tifffile big-endian tiles", d.file("be.tif"), ">"},
  };
  for (const Src& s : srcs) {
    SCOPED_TRACE(s.what);
    bool tiles = s.make == ">";
    std::string err = py("import tifffile\nwith tifffile.TiffWriter('" + s.file + "', bigtiff=True, byteorder='" +
                         s.make + "') as w:\n for p in tifffile.TiffFile('" + plain +
                         "').pages: w.write(p.asarray(), photometric='rgb'" + (tiles ? ", tile=(16, 16)" : "") +
                         ")");
    ASSERT_EQ(err, "");
    ASSERT_EQ(tiffVersion(s.file), 43);
    for (bool toBig : {false, true}) {
      std::string out = d.file("out.tif");
      unlink(out.c_str());
      std::vector<std::string> args;
      if (toBig) args.push_back("-8");
      args.insert(args.end(), {"-c", "lzw", s.file, out});
      RunResult r = pixcopy(args);
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(tiffVersion(out), toBig ? 43 : 42);
      EXPECT_EQ(checkPixels(out, img), "");
    }
  }
  // ImageMagick's BigTIFF from the corpus.
  std::string corpus = corpusPath("bigtiff_im.tif"), out = d.file("im.tif");
  RunResult r = pixcopy({"-c", "none", corpus, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(checkPixels(out, readTiff(corpus)), "");
}

// A classic file of almost 4 GiB is made by extending a small one with a
// hole; appending to it must fail with the remedy named and without a new
// directory, whether the data or only the directory no longer fits. The
// same file as BigTIFF takes the image past 4 GiB.
TEST(PixcopyBigTiff, ClassicOutputPastFourGiBFailsAndNamesTheRemedy) {
  TempDir d;
  std::string small = d.file("small.tif");
  auto img = writeTiff(small, {rgb(40, 20, 7)});  // 2400 bytes of samples
  struct Gap {
    const char* what;
    off_t below4g;  // bytes left below 4 GiB after the hole
  };
  const Gap gaps[] = {{"data too large", 1000}, {"directory too large", 2500}};
  for (const Gap& g : gaps) {
    SCOPED_TRACE(g.what);
    std::string big = d.file("near4g.tif");
    ASSERT_EQ(pixcopy({"-c", "none", small, big}).status, 0);
    ASSERT_EQ(truncate(big.c_str(), 0xFFFFFFFFLL - g.below4g), 0);
    RunResult r = pixcopy({"-a", "-c", "none", "-r", "-1", small, big});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "pixcopy: " + big +
                                    ": output would exceed the 4 GiB limit of classic TIFF; use -8 to write BigTIFF\n"))
        << r.err;
    EXPECT_EQ(tifffilePages(big), 1u);  // the failed image's directory is not there
    unlink(big.c_str());
  }

  std::string big = d.file("big.tif");
  ASSERT_EQ(pixcopy({"-8", "-c", "none", small, big}).status, 0);
  ASSERT_EQ(truncate(big.c_str(), 0x100000000LL + 100), 0);
  RunResult r = pixcopy({"-a", "-c", "none", small, big});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::string err = py("import tifffile, numpy\nt = tifffile.TiffFile('" + big +
                       "')\nassert len(t.pages) == 2 and t.pages[1].offset > 2**32, t.pages[1].offset\n"
                       "assert (t.pages[1].asarray() == t.pages[0].asarray()).all()");
  EXPECT_EQ(err, "");
  unlink(big.c_str());
}

}  // namespace
