// The codec words of the library's newer codecs (zstd, lzma, webp, lerc) and
// "deflate", through every program whose output such a codec can hold: the
// pixels against the same program's uncompressed output (exact for the
// lossless settings, within the codec's bound for the lossy ones), and the
// codec fields the file holds as tifffile reads them. A program whose output
// a codec cannot hold refuses the word before it writes anything.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

// The image of `path` as tifffile decodes it where it has the codec, else
// as the library does.
bool decode(const std::string& path, Image* img, std::string* why) {
  std::vector<OracleImage> o = tifffileRead(path);
  if (!o.empty() && o[0].ok) {
    *img = o[0].image;
    return true;
  }
  std::vector<Image> lib = readTiff(path, why);
  if (lib.empty()) return false;
  *img = lib[0];
  return true;
}

// Largest difference of one sample, and the mean over all samples.
void differences(const Image& a, const Image& b, uint64_t* maxDiff, double* meanDiff) {
  *maxDiff = 0;
  double sum = 0;
  for (uint32_t y = 0; y < a.length; y++)
    for (uint32_t x = 0; x < a.width; x++)
      for (uint16_t s = 0; s < a.spp; s++) {
        const uint64_t p = a.sample(x, y, s), q = b.sample(x, y, s);
        const uint64_t d = p > q ? p - q : q - p;
        if (d > *maxDiff) *maxDiff = d;
        sum += static_cast<double>(d);
      }
  *meanDiff = sum / (static_cast<double>(a.width) * a.length * a.spp);
}

struct Source {
  const char* id;
  const char* prog;
  std::vector<std::string> options;  // before -c
  std::string input;
};

// How far a lossy setting may stray: LERC's maximum error is a bound per
// sample; WebP's quality only bounds the error on average.
struct Bound {
  uint64_t maxDiff = 0;
  double meanDiff = 0;
};

struct Case {
  const char* source;        // Source::id
  const char* word;
  uint16_t compression;
  const char* predictor;     // tifffile's Predictor value, "" for none
  const char* lercParameters;  // "" for none
  bool lossy = false;
  Bound bound = {};
};

TEST(CodecWords, RoundTripsThroughEveryProgramThatCanWriteThem) {
  TempDir d("CODECS");
  ImageSpec rgbSpec;
  rgbSpec.width = 40;
  rgbSpec.length = 30;
  rgbSpec.photometric = PHOTOMETRIC_RGB;
  rgbSpec.spp = 3;
  writeTiff(d.file("rgb.tif"), {rgbSpec});
  ImageSpec greySpec = rgbSpec;
  greySpec.photometric = PHOTOMETRIC_MINISBLACK;
  greySpec.spp = 1;
  writeTiff(d.file("grey.tif"), {greySpec});

  const std::vector<Source> sources = {
      {"gray", "pixgray", {}, d.file("rgb.tif")},
      {"truecolor", "pixtruecolor", {}, corpusPath("palette8_lzw_im.tif")},
      {"quant", "pixquant", {}, d.file("rgb.tif")},
      {"halftone", "pixhalftone", {}, d.file("grey.tif")},
      {"lzwload", "pixlzwload", {}, corpusPath("gif87_rose_im.gif")},
      {"ppm", "pixanymapload", {}, corpusPath("ppm_p6_255_comment_im.ppm")},
      {"pgm", "pixanymapload", {}, corpusPath("pgm_p5_255_pgmramp.pgm")},
      {"pbm", "pixanymapload", {}, corpusPath("pbm_p4_memo_gs.pbm")},
      {"bmp", "pixdibload", {}, corpusPath("bmp3_24bit_im.bmp")},
      {"bmp8", "pixdibload", {}, corpusPath("bmp3_8bit_rle8_im.bmp")},
      {"raw", "pixheadless", {"-w", "70", "-l", "46", "-b", "3"}, corpusPath("raw_rgb8_70x46.raw")},
      {"raw16", "pixheadless", {"-w", "64", "-l", "48", "-b", "1", "-d", "short"},
       corpusPath("raw_gray16le_64x48.raw")},
      {"sun", "pixsunload", {}, corpusPath("sun_24bit_standard_pnmtorast.ras")},
      {"sun8", "pixsunload", {}, corpusPath("sun_8bit_cmap_standard_pnmtorast.ras")},
  };
  const uint16_t kZip = COMPRESSION_DEFLATE;  // what "zip" selects in these programs
  const std::vector<Case> cases = {
      {"gray", "zstd", COMPRESSION_ZSTD, "", ""},
      {"gray", "zstd:19:2", COMPRESSION_ZSTD, "2", ""},
      {"gray", "lzma:9:2", COMPRESSION_LZMA, "2", ""},
      {"gray", "lerc", COMPRESSION_LERC, "", "4 0"},
      {"gray", "lerc:0:deflate", COMPRESSION_LERC, "", "4 1"},
      {"gray", "lerc:2:zstd", COMPRESSION_LERC, "", "4 2", true, {2, 2}},
      {"gray", "deflate:2", kZip, "2", ""},
      {"truecolor", "zstd:3", COMPRESSION_ZSTD, "", ""},
      {"truecolor", "lzma", COMPRESSION_LZMA, "", ""},
      {"truecolor", "lerc:zstd", COMPRESSION_LERC, "", "4 2"},
      {"truecolor", "webp:lossless", COMPRESSION_WEBP, "", ""},
      {"truecolor", "webp:90", COMPRESSION_WEBP, "", "", true, {255, 12}},
      {"truecolor", "deflate", kZip, "", ""},
      {"quant", "zstd:5:2", COMPRESSION_ZSTD, "2", ""},
      {"quant", "lzma:1", COMPRESSION_LZMA, "", ""},
      {"quant", "lerc:deflate", COMPRESSION_LERC, "", "4 1"},
      {"quant", "deflate", kZip, "", ""},
      {"halftone", "zstd", COMPRESSION_ZSTD, "", ""},
      {"halftone", "lzma", COMPRESSION_LZMA, "", ""},
      {"halftone", "deflate", kZip, "", ""},
      {"lzwload", "zstd", COMPRESSION_ZSTD, "", ""},
      {"lzwload", "lzma:0", COMPRESSION_LZMA, "", ""},
      {"lzwload", "lerc", COMPRESSION_LERC, "", "4 0"},
      {"lzwload", "deflate:2", kZip, "2", ""},
      {"ppm", "webp:lossless", COMPRESSION_WEBP, "", ""},
      {"ppm", "webp", COMPRESSION_WEBP, "", "", true, {255, 12}},
      {"ppm", "zstd:1:2", COMPRESSION_ZSTD, "2", ""},
      {"ppm", "lerc:1", COMPRESSION_LERC, "", "4 0", true, {1, 1}},
      {"pgm", "lzma:6:2", COMPRESSION_LZMA, "2", ""},
      {"pbm", "zstd", COMPRESSION_ZSTD, "", ""},
      {"pbm", "lzma", COMPRESSION_LZMA, "", ""},
      {"bmp", "webp:lossless", COMPRESSION_WEBP, "", ""},
      {"bmp", "lerc:zstd", COMPRESSION_LERC, "", "4 2"},
      {"bmp8", "zstd", COMPRESSION_ZSTD, "", ""},
      {"bmp8", "lerc", COMPRESSION_LERC, "", "4 0"},
      {"raw", "webp:lossless", COMPRESSION_WEBP, "", ""},
      {"raw", "lzma:2", COMPRESSION_LZMA, "", ""},
      {"raw16", "lerc:deflate", COMPRESSION_LERC, "", "4 1"},
      {"raw16", "zstd:9:2", COMPRESSION_ZSTD, "2", ""},
      {"sun", "webp:lossless", COMPRESSION_WEBP, "", ""},
      {"sun", "lerc", COMPRESSION_LERC, "", "4 0"},
      {"sun8", "deflate", kZip, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -c " + c.word);
    const Source* src = nullptr;
    for (const Source& s : sources)
      if (std::string(s.id) == c.source) src = &s;
    ASSERT_NE(src, nullptr);
    // Each run its own output: pixlzwload asks before it overwrites.
    TempDir runDir("RUN");
    const std::string ref = runDir.file("ref.tif"), out = runDir.file("out.tif");
    std::vector<std::string> args = src->options;
    args.insert(args.end(), {"-c", "none", src->input, ref});
    RunResult r = run(src->prog, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    args = src->options;
    args.insert(args.end(), {"-c", c.word, src->input, out});
    r = run(src->prog, args);
    ASSERT_EQ(r.status, 0) << r.describe();

    Image want, got;
    std::string why;
    ASSERT_TRUE(decode(ref, &want, &why)) << why;
    if (!c.lossy) {
      EXPECT_EQ(checkPixels(out, {want}), "");
    } else {
      ASSERT_TRUE(decode(out, &got, &why)) << why;
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.length, want.length);
      ASSERT_EQ(got.spp, want.spp);
      uint64_t maxDiff = 0;
      double meanDiff = 0;
      differences(want, got, &maxDiff, &meanDiff);
      EXPECT_LE(maxDiff, c.bound.maxDiff);
      EXPECT_LE(meanDiff, c.bound.meanDiff);
    }
    auto tags = tifffileTags(out);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0][259], std::to_string(c.compression));
    if (*c.predictor)
      EXPECT_EQ(tags[0][317], c.predictor);
    else
      EXPECT_TRUE(tags[0].count(317) == 0 || tags[0][317] == "1") << tags[0][317];
    if (*c.lercParameters)
      EXPECT_EQ(tags[0][50674], c.lercParameters);
    else
      EXPECT_EQ(tags[0].count(50674), 0u);
  }
}

// A codec that cannot hold what the program would write is refused before
// anything is written: a message naming the word and why, a failure status,
// no output. Malformed sub-options are syntax errors: the usage text and
// 255.
TEST(CodecWords, RefusedWhereTheOutputCannotHoldThem) {
  struct Refusal {
    const char* prog;
    std::vector<std::string> args;  // the output is appended
    const char* word;               // named in the message; "" for the usage text
    int status;
  };
  const std::string pal = corpusPath("palette8_lzw_im.tif");
  const std::vector<Refusal> cases = {
      {"pixtruecolor", {"-c", "webp", "-p", "separate", pal}, "-c webp", 255},
      {"pixanymapload", {"-c", "webp", corpusPath("pgm_p5_255_pgmramp.pgm")}, "-c webp", 254},
      {"pixanymapload", {"-c", "lerc", corpusPath("pbm_p4_memo_gs.pbm")}, "-c lerc", 254},
      {"pixdibload", {"-c", "webp:lossless", corpusPath("bmp3_8bit_rle8_im.bmp")}, "-c webp", 255},
      {"pixdibload", {"-c", "lerc", corpusPath("bmp3_1bit_ppmtobmp.bmp")}, "-c lerc", 255},
      {"pixheadless", {"-w", "64", "-l", "48", "-b", "1", "-d", "short", "-c", "webp",
                       corpusPath("raw_gray16le_64x48.raw")}, "-c webp", 1},
      {"pixsunload", {"-c", "webp", corpusPath("sun_8bit_cmap_standard_pnmtorast.ras")}, "-c webp", 247},
      {"pixsunload", {"-c", "lerc", corpusPath("sun_1bit_standard_pnmtorast.ras")}, "-c lerc", 247},
      {"pixgray", {"-c", "webp", corpusPath("rgb_contig_none_pil.tif")}, "-c webp", 255},
      {"pixhalftone", {"-c", "lerc", corpusPath("gray8_lzw_pred2_vips.tif")}, "-c lerc", 255},
      {"pixhalftone", {"-c", "webp", corpusPath("gray8_lzw_pred2_vips.tif")}, "-c webp", 255},
      {"pixquant", {"-c", "webp:lossless", corpusPath("rgb_contig_none_pil.tif")}, "-c webp", 255},
      {"pixlzwload", {"-c", "webp", corpusPath("gif87_rose_im.gif")}, "-c webp", 255},
      {"pixtruecolor", {"-c", "zstd:0", pal}, "", 255},
      {"pixtruecolor", {"-c", "zstd:23", pal}, "", 255},
      {"pixtruecolor", {"-c", "zstd:9:4", pal}, "", 255},
      {"pixtruecolor", {"-c", "zstd:1:2:3", pal}, "", 255},
      {"pixtruecolor", {"-c", "zstdx", pal}, "", 255},
      {"pixtruecolor", {"-c", "lzma:10", pal}, "", 255},
      {"pixtruecolor", {"-c", "lzma:", pal}, "", 255},
      {"pixtruecolor", {"-c", "webp:0", pal}, "", 255},
      {"pixtruecolor", {"-c", "webp:101", pal}, "", 255},
      {"pixtruecolor", {"-c", "webp:lossy", pal}, "", 255},
      {"pixtruecolor", {"-c", "lerc:-1", pal}, "", 255},
      {"pixtruecolor", {"-c", "lerc:zstd:1", pal}, "", 255},
      {"pixtruecolor", {"-c", "lerc:1:lzma", pal}, "", 255},
  };
  for (const Refusal& c : cases) {
    TempDir dir("REFUSE");
    const std::string out = dir.file("out.tif");
    std::vector<std::string> args = c.args;
    args.push_back(out);
    SCOPED_TRACE(std::string(c.prog) + " " + c.args[c.args.size() - 2]);
    RunResult r = run(c.prog, args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    if (*c.word) {
      EXPECT_NE(r.err.find(std::string(c.prog) + ": " + c.word + ": "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("usage: " + std::string(c.prog)), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fileExists(out));
  }
}

}  // namespace
