// What every program of the suite answers alike, checked from outside: the
// usage text it prints for a command line it cannot run, with its status,
// and the codec its output gets when no -c is given, read back through the
// library.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "harness.h"
#include "specs.h"
#include "usage_texts.h"

using namespace pixtest;

namespace {

struct UsageCase {
  const char* prog;
  std::vector<std::string> args;
  int status;
};

const UsageCase kUsage[] = {
    {"pixcopy", {}, 255},
    {"pixdoc", {"-h"}, 0},
    {"pixdoc", {}, 1},
    {"pixwalk", {}, 255},
    {"pixdesc", {}, 255},
    {"pixdiff", {}, 255},
    {"pixtagedit", {}, 255},
    {"pixheadless", {}, 255},
    {"pixlzwload", {}, 255},
    {"pixdibload", {}, 255},
    {"pixanymapload", {}, 255},
    {"pixsunload", {}, 255},
    {"pixccittload", {}, 1},
    {"pixtrim", {"-h"}, 255},
    {"pixpost", {}, 255},
    {"pixquant", {}, 255},
    {"pixhalftone", {}, 255},
    {"pixgray", {}, 255},
    {"pixtruecolor", {}, 255},
    {"pixluma", {}, 255},
    {"pixluma", {"-@"}, 255},
    {"pixflatten", {}, 255},
    {"pixburst", {}, 253},
    {"thumbnail", {}, 255},
    {"pixccittpost", {"-@"}, 255},
};

std::string expectedTail(const UsageCase& c) { return usageText(c.prog, programPath(c.prog)); }

// The Compression tag of the first directory, read by the library.
int compressionOf(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return -1;
  uint16_t c = 0;
  int result = TIFFGetField(t, TIFFTAG_COMPRESSION, &c) ? c : -1;
  TIFFClose(t);
  return result;
}

// The input a program converts when no -c is given.
enum class Input { kGray8Lzw, kRgb8, kPalette8Lzw, kRaw, kGif, kPpm, kBmp, kRas, kFax };

struct DefaultCase {
  const char* prog;
  Input input;
  std::vector<std::string> args;  // "{in}" and "{out}" stand for the files
  int compression;                // of the output, without -c
};

const DefaultCase kDefaults[] = {
    // The copying tools keep the input's codec.
    {"pixcopy", Input::kGray8Lzw, {"{in}", "{out}"}, COMPRESSION_LZW},
    {"pixtrim", Input::kGray8Lzw, {"{in}", "{out}"}, COMPRESSION_LZW},
    {"pixquant", Input::kRgb8, {"{in}", "{out}"}, COMPRESSION_NONE},
    {"pixhalftone", Input::kGray8Lzw, {"{in}", "{out}"}, COMPRESSION_PACKBITS},
    {"pixgray", Input::kRgb8, {"{in}", "{out}"}, COMPRESSION_NONE},
    {"pixtruecolor", Input::kPalette8Lzw, {"{in}", "{out}"}, COMPRESSION_LZW},  // the input's
    {"pixluma", Input::kRgb8, {"{in}", "{out}"}, COMPRESSION_PACKBITS},
    {"pixflatten", Input::kRgb8, {"{in}", "{out}"}, COMPRESSION_PACKBITS},
    {"pixheadless", Input::kRaw, {"-w", "70", "-l", "46", "-b", "3", "{in}", "{out}"}, COMPRESSION_PACKBITS},
    {"pixlzwload", Input::kGif, {"{in}", "{out}"}, COMPRESSION_PACKBITS},
    {"pixanymapload", Input::kPpm, {"{in}", "{out}"}, COMPRESSION_PACKBITS},
    {"pixdibload", Input::kBmp, {"{in}", "{out}"}, COMPRESSION_PACKBITS},
    // Palette rasters get PackBits, all others LZW.
    {"pixsunload", Input::kRas, {"{in}", "{out}"}, COMPRESSION_LZW},
    {"pixccittload", Input::kFax, {"-o", "{out}", "{in}"}, COMPRESSION_CCITTFAX3},
};

std::string makeInput(const TempDir& dir, Input kind) {
  switch (kind) {
    case Input::kGray8Lzw: {
      ImageSpec s;
      s.compression = COMPRESSION_LZW;
      writeTiff(dir.file("in.tif"), {s});
      return dir.file("in.tif");
    }
    case Input::kRgb8: {
      ImageSpec s;
      s.spp = 3;
      s.photometric = PHOTOMETRIC_RGB;
      writeTiff(dir.file("in.tif"), {s});
      return dir.file("in.tif");
    }
    case Input::kPalette8Lzw: {
      ImageSpec s;
      s.compression = COMPRESSION_LZW;
      s.photometric = PHOTOMETRIC_PALETTE;
      s.colormap = true;
      writeTiff(dir.file("in.tif"), {s});
      return dir.file("in.tif");
    }
    case Input::kRaw: return corpusPath("raw_rgb8_70x46.raw");
    case Input::kGif: return corpusPath("gif87_rose_im.gif");
    case Input::kPpm: return corpusPath("ppm_p6_255_comment_im.ppm");
    case Input::kBmp: return corpusPath("bmp3_24bit_im.bmp");
    case Input::kRas: return corpusPath("sun_24bit_standard_pnmtorast.ras");
    case Input::kFax: return corpusPath("fax_g3_1d_pbmtog3.g3");
  }
  return "";
}

}  // namespace

// Command lines the transforms refuse before any output is made: bad
// options and values, codec words outside their dialect, missing files.
struct BadLineCase {
  const char* prog;
  Input input;
  std::vector<std::string> args;  // "{in}", "{out}" and "{third}" stand for files
  std::string before = "";        // printed ahead of the usage text
  int status = 255;
};

const BadLineCase kBadLines[] = {
    {"pixgray", Input::kRgb8, {}, ""},
    {"pixgray", Input::kRgb8, {"{in}"}, ""},
    {"pixgray", Input::kRgb8, {"-x", "{in}", "{out}"}, ""},
    {"pixgray", Input::kRgb8, {"-c", "g3", "{in}", "{out}"}, ""},  // listed by the help, refused by the parser
    {"pixgray", Input::kRgb8, {"-c", "g4", "{in}", "{out}"}, ""},
    {"pixgray", Input::kRgb8, {"-c", "bogus", "{in}", "{out}"}, ""},
    {"pixgray", Input::kRgb8, {"-c", "jpeg:x", "{in}", "{out}"}, ""},
    {"pixgray", Input::kRgb8, {"-c", "none:x", "{in}", "{out}"}, ""},
    {"pixgray", Input::kRgb8, {"-R"}, ""},
    {"pixhalftone", Input::kGray8Lzw, {}, ""},
    {"pixhalftone", Input::kGray8Lzw, {"{in}"}, ""},
    {"pixhalftone", Input::kGray8Lzw, {"-x", "{in}", "{out}"}, ""},
    {"pixhalftone", Input::kGray8Lzw, {"-f", "lsb", "{in}", "{out}"}, ""},
    {"pixhalftone", Input::kGray8Lzw, {"-c", "jpeg", "{in}", "{out}"}, ""},
    {"pixhalftone", Input::kGray8Lzw, {"-c", "bogus", "{in}", "{out}"}, ""},
    {"pixhalftone", Input::kGray8Lzw, {"-c", "g3:3d", "{in}", "{out}"}, ""},
    {"pixhalftone", Input::kGray8Lzw, {"-c", "g4:x", "{in}", "{out}"}, ""},
    {"pixhalftone", Input::kGray8Lzw, {"-t"}, ""},
    {"pixquant", Input::kRgb8, {}, ""},
    {"pixquant", Input::kRgb8, {"{in}"}, ""},
    {"pixquant", Input::kRgb8, {"{in}", "{out}", "{third}"}, ""},
    {"pixquant", Input::kRgb8, {"-x", "{in}", "{out}"}, ""},
    {"pixquant", Input::kRgb8, {"-C", "257", "{in}", "{out}"}, "-c: colormap too big, max 256\n"},
    {"pixquant", Input::kRgb8, {"-C", "0", "{in}", "{out}"}, ""},
    {"pixquant", Input::kRgb8, {"-C", "-3", "{in}", "{out}"}, ""},
    {"pixquant", Input::kRgb8, {"-c", "jpeg", "{in}", "{out}"}, ""},
    {"pixquant", Input::kRgb8, {"-c", "g3", "{in}", "{out}"}, ""},
    {"pixquant", Input::kRgb8, {"-c", "bogus", "{in}", "{out}"}, ""},
    {"pixquant", Input::kRgb8, {"-c", "none:x", "{in}", "{out}"}, ""},
    {"pixquant", Input::kRgb8, {"-C"}, ""},
    {"pixtruecolor", Input::kPalette8Lzw, {}},
    {"pixtruecolor", Input::kPalette8Lzw, {"{in}"}},
    {"pixtruecolor", Input::kPalette8Lzw, {"{in}", "{out}", "{out}"}},
    {"pixtruecolor", Input::kPalette8Lzw, {"-x", "{in}", "{out}"}},
    {"pixtruecolor", Input::kPalette8Lzw, {"-p", "planar", "{in}", "{out}"}},
    {"pixtruecolor", Input::kPalette8Lzw, {"-c", "g4", "{in}", "{out}"}},
    {"pixtruecolor", Input::kPalette8Lzw, {"-c", "none:x", "{in}", "{out}"}},
    {"pixtruecolor", Input::kPalette8Lzw, {"-c", "jpeg:", "{in}", "{out}"}},
    {"pixtruecolor", Input::kPalette8Lzw, {"-c", "jpeg:q", "{in}", "{out}"}},
    {"pixtruecolor", Input::kPalette8Lzw, {"-r"}},
    {"pixluma", Input::kRgb8, {}},
    {"pixluma", Input::kRgb8, {"{in}"}},
    {"pixluma", Input::kRgb8, {"-c", "lzw:2", "{in}", "{out}"}},
    {"pixluma", Input::kRgb8, {"-c", "g3", "{in}", "{out}"}},
    {"pixluma", Input::kRgb8, {"-h", "0", "{in}", "{out}"}},
    {"pixluma", Input::kRgb8, {"-v", "0", "{in}", "{out}"}},
    {"pixluma", Input::kRgb8, {"-h", "3", "{in}", "{out}"}},
    {"pixluma", Input::kRgb8, {"-v", "-2", "{in}", "{out}"}},
    {"pixluma", Input::kRgb8, {"-h", "8", "{in}", "{out}"}},
    {"pixluma", Input::kRgb8, {"-v", "x", "{in}", "{out}"}},
    {"pixluma", Input::kRgb8, {"-x", "{in}", "{out}"}},
    {"pixflatten", Input::kRgb8, {}},
    {"pixflatten", Input::kRgb8, {"{in}"}},
    {"pixflatten", Input::kRgb8, {"-c", "lzw:2", "{in}", "{out}"}},
    {"pixflatten", Input::kRgb8, {"-c", "jpeg:r", "{in}", "{out}"}},
    {"pixflatten", Input::kRgb8, {"-c", "g4", "{in}", "{out}"}},
    {"pixflatten", Input::kRgb8, {"-x", "{in}", "{out}"}},
    {"pixflatten", Input::kRgb8, {"-r"}},
};

TEST(Programs, UsageTextAndStatus) {
  for (const UsageCase& c : kUsage) {
    std::string what = std::string(c.prog);
    for (const std::string& a : c.args) what += " " + a;
    SCOPED_TRACE(what);
    RunResult r = run(c.prog, c.args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_TRUE(endsWith(r.err, expectedTail(c))) << "stderr:\n" << r.err << "\nwanted at its end:\n" << expectedTail(c);
  }
}

TEST(Programs, CodecWithoutCompressionOption) {
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.prog);
    TempDir dir;
    const std::string in = makeInput(dir, c.input);
    const std::string out = dir.file("out.tif");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(substitute(a, {{"{in}", in}, {"{out}", out}}));
    RunResult r = run(c.prog, args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(compressionOf(out), c.compression);
  }
}

TEST(Programs, BadCommandLinePrintsUsageBeforeAnyOutput) {
  for (const BadLineCase& c : kBadLines) {
    TempDir dir;
    const std::string in = makeInput(dir, c.input), out = dir.file("o.tif");
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(substitute(a, {{"{in}", in}, {"{out}", out}, {"{third}", dir.file("third.tif")}}));
    SCOPED_TRACE(std::string(c.prog) + " " + testing::PrintToString(args));
    RunResult r = run(c.prog, args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(r.err.substr(0, c.before.size()), c.before);
    const std::string tail = usageText(c.prog);
    EXPECT_TRUE(endsWith(r.err, tail)) << "stderr:\n" << r.err << "\nwanted at its end:\n" << tail;
    EXPECT_FALSE(fileExists(out));
  }
}
