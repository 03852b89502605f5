// pixcopy on files written by other software (the corpus) and on damaged
// or hostile files; what a failure leaves behind.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "fixtures.h"

using namespace pctest;

namespace {

// The samples of every directory as an independent decoder reads them, or
// as the library reads them where tifffile cannot decode (LZW, JPEG, CCITT,
// 2/4-bit samples).
std::vector<Image> referencePixels(const std::string& path) {
  std::vector<OracleImage> oracle = tifffileRead(path);
  std::vector<Image> lib = readTiff(path);
  std::vector<Image> out;
  for (size_t i = 0; i < lib.size(); i++)
    out.push_back(i < oracle.size() && oracle[i].ok ? oracle[i].image : lib[i]);
  return out;
}

struct DirInfo {
  uint16_t bps = 1, spp = 1;
};

std::vector<DirInfo> dirInfo(const std::string& path) {
  std::vector<DirInfo> v;
  for (const Image& i : readTiff(path)) v.push_back({i.bps, i.spp});
  return v;
}

class PixcopyCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(PixcopyCorpus, CopiesLosslesslyOrRefusesAsDocumented) {
  const std::string name = GetParam();
  const std::string in = corpusPath(name);
  TempDir d;
  const bool subsampled = name == "ycbcr_none_sub22_struct.tif";
  std::vector<Image> want = subsampled ? std::vector<Image>{} : referencePixels(in);
  std::vector<DirInfo> dirs = dirInfo(in);
  if (!subsampled) { ASSERT_FALSE(want.empty()) << name << " is not readable by the library"; }

  struct Variant {
    std::vector<std::string> opts;
    bool predictor2, separate;
  };
  const Variant variants[] = {
      {{"-c", "none"}, false, false},     {{"-c", "packbits"}, false, false},
      {{"-c", "lzw"}, false, false},      {{"-c", "lzw:2"}, true, false},
      {{"-c", "zip"}, false, false},      {{"-c", "zip:2"}, true, false},
      {{"-t", "-c", "zip"}, false, false}, {{"-p", "separate", "-c", "zip"}, false, true},
  };
  for (const Variant& v : variants) {
    std::string what = name;
    for (const std::string& o : v.opts) what += " " + o;
    std::string out = d.file("out.tif");
    unlink(out.c_str());
    std::vector<std::string> args = v.opts;
    args.insert(args.end(), {in, out});
    RunResult r = pixcopy(args);

    if (subsampled) {
      EXPECT_EQ(r.status, 1) << what << "\n" << r.describe();
      EXPECT_EQ(r.err, "pixcopy: " + in + ": Can't copy/convert subsampled image.\n") << what;
      continue;
    }
    // The library's horizontal predictor takes 8, 16, 32 and 64-bit samples
    // only; the planar change needs bytes (or a single sample).
    std::string refusal;
    for (const DirInfo& di : dirs) {
      if (!refusal.empty()) break;
      if (v.predictor2 && di.bps != 8 && di.bps != 16 && di.bps != 32 && di.bps != 64)
        refusal = "Horizontal differencing \"Predictor\" not supported with " + std::to_string(di.bps) +
                  "-bit samples";
      else if (v.separate && di.spp > 1 && di.bps != 8)
        refusal = in + ": Cannot handle different planar configuration w/ bits/sample != 8\n";
    }
    if (!refusal.empty()) {
      EXPECT_EQ(r.status, 1) << what << "\n" << r.describe();
      EXPECT_TRUE(contains(r.err, refusal)) << what << "\n" << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << what << "\n" << r.describe();
    EXPECT_EQ(checkPixels(out, want), "") << what;
    EXPECT_EQ(readTiff(out).size(), want.size()) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, PixcopyCorpus, ::testing::ValuesIn(corpusFiles(".tif")),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param.substr(0, i.param.size() - 4);
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// ------------------------------------------------------------ failures

// Moves the strip of directory `dir` of a one-strip-per-directory file to
// the last bytes of the file, so that reading it comes up short.
void corruptStrip(const std::string& path, int dir) {
  uint32_t size = static_cast<uint32_t>(readFile(path).size());
  ASSERT_TRUE(patchTag(path, dir, TIFFTAG_STRIPOFFSETS, size - 10));
}

std::vector<ImageSpec> threeSpecs(bool tiled) {
  std::vector<ImageSpec> specs(3);
  for (size_t i = 0; i < specs.size(); i++) {
    specs[i].width = 30 + static_cast<uint32_t>(i);
    specs[i].length = 20;
    specs[i].rowsPerStrip = 20;
    specs[i].seed = static_cast<uint32_t>(i + 7);
    specs[i].tiled = tiled && i == 2;
    specs[i].tileWidth = specs[i].tileLength = 32;
  }
  return specs;
}

TEST(PixcopyFailure, DirectoriesWrittenBeforeAFailureStayReadable) {
  const std::vector<std::vector<std::string>> optionSets = {
      {}, {"-c", "zip"}, {"-r", "3"}, {"-t"}, {"-p", "separate"},
  };
  TempDir d;
  for (const auto& opts : optionSets) {
    std::string in = d.file("in.tif");
    auto img = writeTiff(in, threeSpecs(false));
    corruptStrip(in, 2);
    std::vector<std::string> args = opts;
    args.insert(args.end(), {in, d.file("out.tif")});
    RunResult r = pixcopy(args);
    std::string what = opts.empty() ? "(no options)" : opts[0];
    EXPECT_EQ(r.status, 1) << what << "\n" << r.describe();
    EXPECT_EQ(tifffilePages(d.file("out.tif")), 2u) << what;
    EXPECT_EQ(checkPixels(d.file("out.tif"), {img[0], img[1]}), "") << what;
    std::string err;
    EXPECT_EQ(readTiff(d.file("out.tif"), &err).size(), 2u) << what << ": " << err;
  }
}

// A run that fails before its first directory leaves no output file, new
// or overwritten; an appended file keeps the directories it held.
TEST(PixcopyFailure, NoImageNoOutputFile) {
  struct Case {
    const char* what;
    std::vector<std::string> opts;
    const char* input;  // a file made here, or one that does not exist
    bool existing;      // the output exists before the run
    int status;
  };
  const Case cases[] = {
      {"missing input", {}, "missing.tif", false, 253},
      {"missing input, output overwritten", {}, "missing.tif", true, 253},
      {"-c g4 on RGB", {"-c", "g4"}, "rgb.tif", false, 1},
      {"-c jbig on 8-bit grey", {"-c", "jbig"}, "grey.tif", false, 1},
  };
  TempDir d;
  ImageSpec rgb;
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  writeTiff(d.file("rgb.tif"), {rgb});
  writeTiff(d.file("grey.tif"), {ImageSpec{}});
  for (const Case& c : cases) {
    std::string out = d.file("out.tif");
    unlink(out.c_str());
    if (c.existing) writeTiff(out, {ImageSpec{}});
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {d.file(c.input), out});
    RunResult r = pixcopy(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.describe();
    EXPECT_FALSE(fileExists(out)) << c.what;
  }
  // Appending: the user's directory stays.
  auto mine = writeTiff(d.file("out.tif"), {ImageSpec{}});
  RunResult r = pixcopy({"-a", d.file("missing.tif"), d.file("out.tif")});
  EXPECT_EQ(r.status, 253) << r.describe();
  EXPECT_EQ(checkPixels(d.file("out.tif"), mine), "");
}

TEST(PixcopyFailure, AppendingKeepsTheUsersDirectories) {
  TempDir d;
  auto mine = writeTiff(d.file("out.tif"), {ImageSpec{}, ImageSpec{}});
  std::string in = d.file("in.tif");
  auto img = writeTiff(in, threeSpecs(false));
  corruptStrip(in, 1);
  RunResult r = pixcopy({"-a", in, d.file("out.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(checkPixels(d.file("out.tif"), {mine[0], mine[1], img[0]}), "");
  EXPECT_EQ(tifffilePages(d.file("out.tif")), 3u);
}

TEST(PixcopyFailure, IgnoredReadErrorsBecomeZeros) {
  TempDir d;
  std::string in = d.file("in.tif");
  auto img = writeTiff(in, threeSpecs(false));
  corruptStrip(in, 1);
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{"-i"}, {"-i", "-r", "4"}, {"-i", "-t"}}) {
    std::vector<std::string> args = opts;
    args.insert(args.end(), {in, d.file("out.tif")});
    RunResult r = pixcopy(args);
    ASSERT_EQ(r.status, 0) << opts.back() << "\n" << r.describe();
    Image zero = img[1];
    std::fill(zero.data.begin(), zero.data.end(), 0);
    EXPECT_EQ(checkPixels(d.file("out.tif"), {img[0], zero, img[2]}), "") << opts.back();
  }
}

// Group 4 data the codec reports as bad code words while the read itself
// succeeds: a failure, unless read errors are to be ignored.
TEST(PixcopyFailure, CodecErrorsAreFailuresUnlessIgnored) {
  TempDir d;
  std::string in = d.file("in.tif");
  ImageSpec g4;
  g4.width = 200;
  g4.length = 64;
  g4.rowsPerStrip = 64;
  g4.bps = 1;
  g4.photometric = PHOTOMETRIC_MINISWHITE;
  g4.compression = COMPRESSION_CCITTFAX4;
  writeTiff(in, {g4});
  uint64_t offset = 0;
  {
    TIFF* t = TIFFOpen(in.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint64_t* offsets = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) && offsets);
    offset = offsets[0];
    TIFFClose(t);
  }
  std::string bytes = readFile(in);
  ASSERT_LT(offset + 8, bytes.size());
  bytes.replace(static_cast<size_t>(offset), 8, hexBytes("3c 97 8b 21 5e ea 9a 79"));
  writeFile(in, bytes);
  ASSERT_TRUE(patchTag(in, 0, TIFFTAG_STRIPBYTECOUNTS, 8));
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{}, {"-c", "none"}, {"-r", "8"}, {"-t"}}) {
    std::vector<std::string> args = opts;
    args.insert(args.end(), {in, d.file("out.tif")});
    RunResult r = pixcopy(args);
    std::string shown = opts.empty() ? "(no options)" : opts[0];
    EXPECT_EQ(r.status, 1) << shown << "\n" << r.describe();
    EXPECT_TRUE(contains(r.err, "Fax4Decode: Bad code word")) << shown << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, in + ": Error, can't read the image data without errors")) << shown << "\n" << r.err;
  }
  RunResult r = pixcopy({"-i", in, d.file("out.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Fax4Decode: Bad code word")) << r.err;
  EXPECT_EQ(readTiff(d.file("out.tif")).size(), 1u);
}

// The library's JBIG codec is bilevel only. Writing: any other image is
// refused by name and nothing of it is written, while earlier directories
// stay. Reading: a JBIG strip that decodes to fewer bytes than the strip
// needs is a read error, unless -i.
TEST(PixcopyJbig, OnlyBilevelImagesAreCompressed) {
  TempDir d;
  std::string in = d.file("in.tif"), out = d.file("out.tif");
  auto one = [](uint32_t w, uint32_t l, uint16_t bps, uint16_t spp) {
    ImageSpec s;
    s.width = w;
    s.length = l;
    s.bps = bps;
    s.spp = spp;
    s.rowsPerStrip = l;  // the encoder takes one strip per image only
    s.photometric = spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    return s;
  };
  ImageSpec bilevel = one(70, 20, 1, 1);
  struct Case {
    const char* what;
    ImageSpec spec;
    const char* message;
  } cases[] = {
      {"8-bit grey", one(10, 3, 8, 1), "Can't compress 8 bits/sample, 1 samples/pixel with JBIG"},
      {"8-bit RGB", one(37, 29, 8, 3), "Can't compress 8 bits/sample, 3 samples/pixel with JBIG"},
      {"4-bit grey", one(12, 5, 4, 1), "Can't compress 4 bits/sample, 1 samples/pixel with JBIG"},
  };
  for (const Case& c : cases) {
    writeTiff(in, {bilevel, c.spec});
    unlink(out.c_str());
    RunResult r = pixcopy({"-c", "jbig", in, out});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.describe();
    EXPECT_TRUE(contains(r.err, "pixcopy: " + in + ",1: " + c.message)) << c.what << "\n" << r.err;
    auto got = readTiff(out);
    ASSERT_EQ(got.size(), 1u) << c.what << ": only the bilevel image is written";
    EXPECT_EQ(firstDifference(got[0], readTiff(in)[0]), "") << c.what;
  }

  // Bilevel round trip, and back out again uncompressed.
  auto img = writeTiff(in, {bilevel});
  RunResult r = pixcopy({"-c", "jbig", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(tagOf(out, 0, TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_JBIG));
  r = pixcopy({"-c", "none", out, d.file("back.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(checkPixels(d.file("back.tif"), img), "");

  // An 8-bit JBIG strip, as the library writes one when asked: it decodes
  // to a fraction of the strip.
  std::string bad = d.file("bad.tif");
  ImageSpec eight = one(10, 3, 8, 1);
  eight.compression = COMPRESSION_JBIG;
  writeTiff(bad, {eight});
  r = pixcopy({"-c", "none", bad, out});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.err, "JBIG: Warning, Only decoded")) << r.err;
  EXPECT_TRUE(contains(r.err, bad + ": Error, can't read the image data without errors")) << r.err;
  r = pixcopy({"-i", "-c", "none", bad, out});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readTiff(out).size(), 1u);

  // A JBIG header (at the start of the strip) that claims far more pixels
  // than the strip holds: the decoder would size its image from it (8 GiB
  // here) and abort when that fails. Refused before decoding, -i or not.
  // (Found by fuzzing.)
  std::string lying = d.file("lying.tif");
  ImageSpec jbig = bilevel;
  jbig.compression = COMPRESSION_JBIG;
  writeTiff(lying, {jbig});
  ASSERT_NO_FATAL_FAILURE(makeJbigHeaderLie(lying));  // 2^28 x 256 pixels
  for (const std::vector<std::string>& opts : {std::vector<std::string>{}, {"-i"}}) {
    std::vector<std::string> args = opts;
    args.insert(args.end(), {lying, out});
    r = pixcopy(args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, lying + ": JBIG data of strip 0 describe 268435456 x 256 pixels in 1 planes, "
                                        "more than the strip holds")) << r.err;
  }
}

TEST(PixcopyFailure, BrokenDirectoryChainIsAFailure) {
  TempDir d;
  std::string in = d.file("in.tif");
  auto img = writeTiff(in, threeSpecs(false));
  // Directory 1 loses its ImageLength: the chain breaks there.
  ASSERT_TRUE(patchTag(in, 1, TIFFTAG_IMAGELENGTH, 20, 65000));
  RunResult r = pixcopy({in, d.file("out.tif")});
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_EQ(checkPixels(d.file("out.tif"), {img[0]}), "");
}

// ------------------------------------------------------------ hostile files

struct Hostile {
  const char* what;
  ImageSpec spec;
  uint16_t tag;
  uint32_t value;
  uint16_t newTag;  // nonzero: the entry is renamed, so the field is missing
  bool repairable;  // the library may rebuild the field from the image size
};

// Either a clean failure (non-zero status and a message), or, where the
// library repairs the file on reading, an exact copy: never a damaged
// output reported as success.
TEST(PixcopyHostile, DamagedFilesFailCleanly) {
  ImageSpec strip;  // 37x29 grey, one strip
  strip.rowsPerStrip = 29;
  ImageSpec rgb = strip;
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  ImageSpec lzw = rgb;
  lzw.compression = COMPRESSION_LZW;
  ImageSpec tiled;
  tiled.tiled = true;
  tiled.tileWidth = tiled.tileLength = 64;
  ImageSpec tiledLzw = tiled;
  tiledLzw.compression = COMPRESSION_LZW;
  ImageSpec tiledSep = tiled;
  tiledSep.spp = 3;
  tiledSep.planar = PLANARCONFIG_SEPARATE;
  tiledSep.photometric = PHOTOMETRIC_RGB;
  const Hostile cases[] = {
      {"lying strip byte count", rgb, TIFFTAG_STRIPBYTECOUNTS, 0x7FFFFFF0u, 0, true},
      {"short strip", rgb, TIFFTAG_STRIPBYTECOUNTS, 100, 0, true},
      {"missing tile byte counts", tiled, TIFFTAG_TILEBYTECOUNTS, 0, 65000, true},
      {"lying LZW byte count", lzw, TIFFTAG_STRIPBYTECOUNTS, 0x7FFFFFF0u, 0, false},
      {"short LZW strip", lzw, TIFFTAG_STRIPBYTECOUNTS, 40, 0, false},
      {"missing LZW tile byte counts", tiledLzw, TIFFTAG_TILEBYTECOUNTS, 0, 65000, true},
      {"strip offset past the end", rgb, TIFFTAG_STRIPOFFSETS, 0x7FFFFFF0u, 0, false},
      {"100000 x 100000 with tiny data", rgb, TIFFTAG_IMAGEWIDTH, 100000, 0, false},
      {"huge length", rgb, TIFFTAG_IMAGELENGTH, 100000, 0, false},
      {"huge tiled width", tiled, TIFFTAG_IMAGEWIDTH, 100000, 0, false},
      {"huge tiled length", tiledSep, TIFFTAG_IMAGELENGTH, 3000000, 0, false},
      {"zero tile width", tiled, TIFFTAG_TILEWIDTH, 0, 0, false},
      {"zero tile length", tiledSep, TIFFTAG_TILELENGTH, 0, 0, false},
      {"tile offsets past the end", tiled, TIFFTAG_TILEOFFSETS, 0x7FFFFFF0u, 0, false},
      {"missing image length", rgb, TIFFTAG_IMAGELENGTH, 29, 65000, false},
      {"missing strip offsets", rgb, TIFFTAG_STRIPOFFSETS, 0, 65000, false},
      {"absurd bits per sample", rgb, TIFFTAG_BITSPERSAMPLE, 300, 0, false},
      {"huge samples per pixel", strip, TIFFTAG_SAMPLESPERPIXEL, 60000, 0, false},
  };
  // Not every hostile file is read the same way by every strategy.
  const std::vector<std::vector<std::string>> optionSets = {
      {}, {"-c", "lzw"}, {"-r", "2"}, {"-t"}, {"-s"}, {"-p", "separate"}, {"-t", "-p", "separate"},
  };
  TempDir d;
  for (const Hostile& c : cases) {
    std::string in = d.file("in.tif");
    auto img = writeTiff(in, {c.spec});
    ASSERT_TRUE(patchTag(in, 0, c.tag, c.value, c.newTag)) << c.what;
    for (const auto& opts : optionSets) {
      std::vector<std::string> args = opts;
      args.insert(args.end(), {in, d.file("out.tif")});
      std::string shown = std::string(c.what);
      for (const std::string& o : opts) shown += " " + o;
      RunResult r = pixcopy(args);
      if (c.repairable && r.status == 0) {
        EXPECT_EQ(checkPixels(d.file("out.tif"), img), "") << shown;
        continue;
      }
      EXPECT_NE(r.status, 0) << shown << "\n" << r.describe();
      EXPECT_FALSE(r.err.empty()) << shown;
    }
  }
}

TEST(PixcopyHostile, TruncatedFile) {
  TempDir d;
  std::string in = d.file("in.tif");
  writeTiff(in, {ImageSpec{}});
  std::string bytes = readFile(in);
  for (size_t keep : {size_t{0}, size_t{7}, size_t{8}, bytes.size() / 2, bytes.size() - 5}) {
    writeFile(in, bytes.substr(0, keep));
    RunResult r = pixcopy({in, d.file("out.tif")});
    EXPECT_NE(r.status, 0) << keep << "\n" << r.describe();
  }
}

}  // namespace
