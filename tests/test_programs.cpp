// What every program of the suite answers alike, checked from outside: the
// usage text it prints for a command line it cannot run, with its status,
// the codec its output gets when no -c is given, and what each program's
// -c words put in its output, read back through the library.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "harness.h"
#include "specs.h"
#include "usage_texts.h"

using namespace pixtest;

namespace {

// One run of a program that should end in its usage text. The status is compared exactly: on POSIX
// an exit code is cut to its low eight bits, so a program that exits with -1 is seen as 255 and
// one that exits with -3 as 253.
struct UsageCase {
  const char* prog;
  std::vector<std::string> args;
  int status;
};

// The usage text is expected on stderr in every row, even for "pixdoc -h", which succeeds with 0
// while the bare "pixdoc" fails with 1. A program may have several rows, one for each way of
// reaching the text.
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

// Passes the program's path along with its name, where the two tests further down call usageText
// with the name alone.
std::string expectedTail(const UsageCase& c) { return usageText(c.prog, programPath(c.prog)); }

// The Compression tag of the first directory, read by the library.
int compressionOf(const std::string& path) {
  // TIFFOpen gives null for a file that is missing or is no TIFF. The -1 returned then matches no
  // COMPRESSION_ constant, so a program that wrote nothing shows up as a failed comparison and not
  // as a crash.
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return -1;
  // TIFFGetField is variadic and writes through the pointer without a type check, so the variable
  // must have the width libtiff uses for the tag, 16 bits for Compression.
  uint16_t c = 0;
  int result = TIFFGetField(t, TIFFTAG_COMPRESSION, &c) ? c : -1;
  TIFFClose(t);
  return result;
}

// The input a program converts when no -c is given.
enum class Input { kGray8Lzw, kRgb8, kPalette8Lzw, kBilevel, kRaw, kGif, kPpm, kPbm, kBmp, kRas, kFax };

// A run without -c that must succeed. The input matters as much as the program: pixcopy turns an
// LZW file into an LZW file, while pixhalftone starts from the same LZW file and must end with
// PackBits, which shows that its codec does not come from the input.
struct DefaultCase {
  const char* prog;
  Input input;
  std::vector<std::string> args;  // "{in}" and "{out}" stand for the files
  int compression;                // of the output, without -c
};

// The argument lists differ because the command lines do: pixheadless has to be told the width,
// height and number of bands, as raw pixels carry no header, and pixccittload takes its output
// through -o with the input last.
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

// Returns the path of a file of the wanted kind. The first three kinds are written into dir as
// "in.tif", a name the tests never use for an output; the others are paths from corpusPath, and
// nothing is put in dir for them.
std::string makeInput(const TempDir& dir, Input kind) {
  switch (kind) {
    // Sets the codec alone and leaves the rest to ImageSpec's defaults, so these have to go on
    // describing an 8-bit gray image for the kind to be what its name says.
    case Input::kGray8Lzw: {
      ImageSpec s;
      s.compression = COMPRESSION_LZW;
      writeTiff(dir.file("in.tif"), {s});
      return dir.file("in.tif");
    }
    // Three samples per pixel and the RGB photometric go together: the sample count alone would
    // not tell a reader how to interpret the pixels.
    case Input::kRgb8: {
      ImageSpec s;
      s.spp = 3;
      s.photometric = PHOTOMETRIC_RGB;
      writeTiff(dir.file("in.tif"), {s});
      return dir.file("in.tif");
    }
    // A palette image needs its ColorMap tag, since the pixels are only indices into it; the
    // photometric without the colormap would not make a usable input.
    case Input::kPalette8Lzw: {
      ImageSpec s;
      s.compression = COMPRESSION_LZW;
      s.photometric = PHOTOMETRIC_PALETTE;
      s.colormap = true;
      writeTiff(dir.file("in.tif"), {s});
      return dir.file("in.tif");
    }
    // The bilevel input serves the rows that ask for Group 3, Group 4 or JBIG, codecs meant for
    // one-bit pixels. A gray or RGB input could make such a row fail for a reason other than its
    // -c word.
    case Input::kBilevel: return corpusPath("bw_none_miniswhite_pnmtotiff.tif");
    case Input::kRaw: return corpusPath("raw_rgb8_70x46.raw");
    case Input::kGif: return corpusPath("gif87_rose_im.gif");
    case Input::kPpm: return corpusPath("ppm_p6_255_comment_im.ppm");
    case Input::kPbm: return corpusPath("pbm_p4_memo_gs.pbm");
    case Input::kBmp: return corpusPath("bmp3_24bit_im.bmp");
    case Input::kRas: return corpusPath("sun_24bit_standard_pnmtorast.ras");
    case Input::kFax: return corpusPath("fax_g3_1d_pbmtog3.g3");
  }
  // Every enumerator returns inside the switch, so this is reached only by a value outside the
  // enum. With no default label, compilers can warn when a new kind is added without a case.
  return "";
}

// ---------------------------------------------------------------- -c words

constexpr int kAny = -2;     // field not checked
// Both markers are negative because the tags read here are unsigned, so no value from a file can
// be taken for one of them. Unlike kAny, this one is compared like any other value: a row that
// says kAbsent fails if the field is present.
constexpr int kAbsent = -1;  // the output has no such field

// The codec fields of the first directory as the library reads them back;
// kAbsent for a field the file does not hold. `quality` is the first entry
// of the first quantisation table in JPEGTables (the DC step of the
// luminance table), from which the JPEG quality that made it follows.
struct CodecFields {
  // Starting from kAbsent means a file that cannot be opened yields a complete result of -1s. Each
  // accepted row names a compression, so that check fails for such a file even if the row expects
  // other fields to be absent.
  int compression = kAbsent, predictor = kAbsent, photometric = kAbsent, dcStep = kAbsent;
  // Group3Options is an unsigned 32-bit tag, and 64 bits hold its whole range beside the negative
  // markers. In a plain int, a value with all bits set would turn into -1 and read as absent.
  int64_t g3 = kAbsent;
};

// Reads each codec field only under the codec it belongs to, so the compression has to be fetched
// first: the conditions below test f.compression.
CodecFields codecFieldsOf(const std::string& path) {
  CodecFields f;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return f;
  // Two variables because the tags differ in width: v16 serves Compression, Photometric and
  // Predictor, v32 Group3Options. A 32-bit value written through a pointer to v16 would overrun
  // it.
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  if (TIFFGetField(t, TIFFTAG_COMPRESSION, &v16)) f.compression = v16;
  if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &v16)) f.photometric = v16;
  // Both Deflate codes are accepted since the programs differ in which one "zip" selects.
  // TIFFGetField, unlike TIFFGetFieldDefaulted, returns 0 for a tag the file does not hold, and
  // that is how a plain "lzw" can be checked as kAbsent rather than as predictor 1.
  if (f.compression == COMPRESSION_LZW || f.compression == COMPRESSION_ADOBE_DEFLATE ||
      f.compression == COMPRESSION_DEFLATE) {
    if (TIFFGetField(t, TIFFTAG_PREDICTOR, &v16)) f.predictor = v16;
  }
  // A tag that is present with value 0 stays distinct from a missing one: plain "g3" is expected
  // to give kAbsent from pixcopy but 0 from pixanymapload.
  if (f.compression == COMPRESSION_CCITTFAX3 && TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &v32)) f.g3 = v32;
  // JPEGTables comes back as a byte count and a pointer to memory that the open TIFF owns, so the
  // tables must be searched before TIFFClose.
  uint32_t n = 0;
  const uint8_t* tables = nullptr;
  if (f.compression == COMPRESSION_JPEG && TIFFGetField(t, TIFFTAG_JPEGTABLES, &n, &tables) && tables) {
    // DQT: FF DB, a 2-byte length, a precision and table byte, then the
    // 64 steps in zigzag order, of 16 bits where the precision nibble is 1
    // (steps too coarse for baseline).
    for (uint32_t i = 0; i + 6 < n; i++)
      if (tables[i] == 0xFF && tables[i + 1] == 0xDB) {
        // With the marker at i, the length is at i + 2 and i + 3, the precision and table byte at
        // i + 4 and the first step at i + 5. A 16-bit step has its high byte first: 03 20 gives 3
        // * 256 + 32 = 800, the step of quality 1. The loop bound i + 6 < n keeps the second byte
        // inside the tables.
        f.dcStep = (tables[i + 4] >> 4) ? tables[i + 5] << 8 | tables[i + 6] : tables[i + 5];
        // Stops at the first table; going on would let a later one, such as the chrominance table,
        // overwrite the step.
        break;
      }
  }
  TIFFClose(t);
  return f;
}

// The DC step of the standard luminance table (16) scaled as the JPEG
// library scales it for `quality`.
int dcStepFor(int quality) {
  // Quality must be at least 1, since 0 would divide by zero. The integer division counts: 30
  // gives 5000 / 30 = 166, and the step is (16 * 166 + 50) / 100 = 27. Quality 75 gives scale 50
  // and step 8.
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  // Adding 50 rounds to the nearest step, and the clamp matters at the top: quality 100 has scale
  // 0, which would give step 0 and is raised to 1. Neighbouring qualities can share a step, as 80
  // and 81 both give 6, so a match does not pin the quality down exactly.
  return std::clamp((16 * scale + 50) / 100, 1, 32767);
}

// One program's -c words, from outside: a refused word ends with the usage
// text and status 255 and leaves no output; an accepted one is read back
// from what the program wrote.
struct WordCase {
  // Rows fill these fields by position, so their order is part of the table's format. Fields left
  // off at the end take kAny and go unchecked; to reach a later one, a row has to write kAny for
  // those before it.
  const char* prog;
  Input input;
  std::vector<std::string> args;  // "{in}" and "{out}" stand for the files
  int compression = kAny;         // kAny with status 255: refused
  int predictor = kAny;
  int64_t g3 = kAny;
  int quality = kAny;             // the JPEG quality the tables were made with
  int photometric = kAny;
};

// The same value as kAny, so a row that leaves out its compression counts as refused. An accepted
// word must therefore name the codec it should produce.
constexpr int kRefused = kAny;

// Repeated -c options show what each program carries over. After "g3:2d" then "g3:fill", pixcopy
// and pixhalftone must hold both bits, 1 | 4 = 5, but pixanymapload only the fill bit, 4. After
// "g3:2d" then a plain "g3", pixhalftone keeps 1 and pixanymapload goes back to 0.
const WordCase kWords[] = {
    // pixcopy, the fullest dialect
    {"pixcopy", Input::kGray8Lzw, {"-c", "none", "{in}", "{out}"}, COMPRESSION_NONE},
    {"pixcopy", Input::kGray8Lzw, {"-c", "packbits", "{in}", "{out}"}, COMPRESSION_PACKBITS},
    {"pixcopy", Input::kRgb8, {"-c", "jpeg", "{in}", "{out}"}, COMPRESSION_JPEG, kAny, kAny, 75, PHOTOMETRIC_YCBCR},
    {"pixcopy", Input::kRgb8, {"-c", "jpeg:r", "{in}", "{out}"}, COMPRESSION_JPEG, kAny, kAny, 75, PHOTOMETRIC_RGB},
    {"pixcopy", Input::kRgb8, {"-c", "jpeg:r:50", "{in}", "{out}"}, COMPRESSION_JPEG, kAny, kAny, 50, PHOTOMETRIC_RGB},
    {"pixcopy", Input::kRgb8, {"-c", "jpeg:50:80", "{in}", "{out}"}, COMPRESSION_JPEG, kAny, kAny, 80},
    {"pixcopy", Input::kRgb8, {"-c", "jpeg:rgb", "{in}", "{out}"}, COMPRESSION_JPEG, kAny, kAny, 75, PHOTOMETRIC_RGB},
    {"pixcopy", Input::kRgb8, {"-c", "jpegxyz", "{in}", "{out}"}, COMPRESSION_JPEG},
    {"pixcopy", Input::kGray8Lzw, {"-c", "jpeg:", "{in}", "{out}"}, kRefused},
    {"pixcopy", Input::kGray8Lzw, {"-c", "jpeg:a", "{in}", "{out}"}, kRefused},
    {"pixcopy", Input::kGray8Lzw, {"-c", "jpeg:50:", "{in}", "{out}"}, kRefused},
    {"pixcopy", Input::kGray8Lzw, {"-c", "lzw", "{in}", "{out}"}, COMPRESSION_LZW, kAbsent},
    {"pixcopy", Input::kGray8Lzw, {"-c", "lzw:2", "{in}", "{out}"}, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"pixcopy", Input::kGray8Lzw, {"-c", "lzw:2:9", "{in}", "{out}"}, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"pixcopy", Input::kGray8Lzw, {"-c", "lzwfoo:2", "{in}", "{out}"}, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"pixcopy", Input::kGray8Lzw, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_ADOBE_DEFLATE, kAbsent},
    {"pixcopy", Input::kGray8Lzw, {"-c", "zip:2", "{in}", "{out}"}, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
    {"pixcopy", Input::kGray8Lzw, {"-c", "deflate", "{in}", "{out}"}, COMPRESSION_ADOBE_DEFLATE},
    // no sub-option: no Group3Options of its own (the library's default, 1-D)
    {"pixcopy", Input::kBilevel, {"-c", "g3", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny, kAbsent},
    {"pixcopy", Input::kBilevel, {"-c", "g3:2d", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny, GROUP3OPT_2DENCODING},
    {"pixcopy", Input::kBilevel, {"-c", "g3:2d:fill", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny,
     GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"pixcopy", Input::kBilevel, {"-c", "g3:2d", "-c", "g3:fill", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny,
     GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"pixcopy", Input::kBilevel, {"-c", "g3:2d:fill", "-c", "g3:1d", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny,
     GROUP3OPT_FILLBITS},
    {"pixcopy", Input::kBilevel, {"-c", "g3:3d", "{in}", "{out}"}, kRefused},
    {"pixcopy", Input::kBilevel, {"-c", "g4", "{in}", "{out}"}, COMPRESSION_CCITTFAX4},
    {"pixcopy", Input::kBilevel, {"-c", "g4:x", "{in}", "{out}"}, kRefused},
    {"pixcopy", Input::kBilevel, {"-c", "jbig", "{in}", "{out}"}, COMPRESSION_JBIG},
    {"pixcopy", Input::kGray8Lzw, {"-c", "none:x", "{in}", "{out}"}, kRefused},
    {"pixcopy", Input::kGray8Lzw, {"-c", "nonex", "{in}", "{out}"}, kRefused},
    {"pixcopy", Input::kGray8Lzw, {"-c", "packbits:1", "{in}", "{out}"}, kRefused},
    {"pixcopy", Input::kGray8Lzw, {"-c", "", "{in}", "{out}"}, kRefused},
    // a later -c replaces the codec and keeps the sub-options it does not set
    {"pixcopy", Input::kRgb8, {"-c", "jpeg:r:50", "-c", "lzw:2", "{in}", "{out}"}, COMPRESSION_LZW,
     PREDICTOR_HORIZONTAL},
    {"pixcopy", Input::kGray8Lzw, {"-c", "lzw:2", "-c", "zip", "{in}", "{out}"}, COMPRESSION_ADOBE_DEFLATE,
     PREDICTOR_HORIZONTAL},
    {"pixcopy", Input::kRgb8, {"-c", "jpeg:r:50", "-c", "jpeg", "{in}", "{out}"}, COMPRESSION_JPEG, kAny, kAny, 50,
     PHOTOMETRIC_RGB},
    // pixtrim: "none" a prefix word with an r/a sub-option, jpeg takes 'a'
    {"pixtrim", Input::kGray8Lzw, {"-c", "none", "{in}", "{out}"}, COMPRESSION_NONE},
    {"pixtrim", Input::kGray8Lzw, {"-c", "nonex", "{in}", "{out}"}, COMPRESSION_NONE},
    {"pixtrim", Input::kGray8Lzw, {"-c", "none:r", "{in}", "{out}"}, COMPRESSION_NONE},
    {"pixtrim", Input::kGray8Lzw, {"-c", "none:a", "{in}", "{out}"}, COMPRESSION_NONE},
    {"pixtrim", Input::kRgb8, {"-c", "jpeg:a:30", "{in}", "{out}"}, COMPRESSION_JPEG, kAny, kAny, 30,
     PHOTOMETRIC_YCBCR},
    {"pixtrim", Input::kRgb8, {"-c", "jpeg", "{in}", "{out}"}, COMPRESSION_JPEG, kAny, kAny, 100},  // its own default
    {"pixtrim", Input::kGray8Lzw, {"-c", "jpeg:x", "{in}", "{out}"}, kRefused},
    {"pixtrim", Input::kBilevel, {"-c", "jbig", "{in}", "{out}"}, COMPRESSION_JBIG},
    {"pixtrim", Input::kGray8Lzw, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_ADOBE_DEFLATE},
    {"pixtrim", Input::kBilevel, {"-c", "g3:fill", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny, GROUP3OPT_FILLBITS},
    // the others: what "zip" selects, which words they take, how Group 3
    // sub-options add up
    {"pixquant", Input::kRgb8, {"-c", "zip:2", "{in}", "{out}"}, COMPRESSION_DEFLATE, PREDICTOR_HORIZONTAL},
    {"pixquant", Input::kRgb8, {"-c", "jpeg", "{in}", "{out}"}, kRefused},
    {"pixquant", Input::kRgb8, {"-c", "g3", "{in}", "{out}"}, kRefused},
    {"pixheadless", Input::kRaw, {"-w", "70", "-l", "46", "-b", "3", "-c", "zip", "{in}", "{out}"},
     COMPRESSION_DEFLATE, kAbsent},
    {"pixheadless", Input::kRaw, {"-w", "70", "-l", "46", "-b", "3", "-p", "rgb", "-c", "jpeg:20", "{in}", "{out}"},
     COMPRESSION_JPEG, kAny, kAny, 20, PHOTOMETRIC_YCBCR},
    {"pixheadless", Input::kRaw, {"-w", "70", "-l", "46", "-b", "3", "-c", "g4", "{in}", "{out}"}, kRefused},
    {"pixheadless", Input::kRaw, {"-w", "70", "-l", "46", "-b", "3", "-c", "jbig", "{in}", "{out}"}, kRefused},
    {"pixlzwload", Input::kGif, {"-c", "lzw:2", "{in}", "{out}"}, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"pixlzwload", Input::kGif, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_DEFLATE},
    {"pixlzwload", Input::kGif, {"-c", "jpeg", "{in}", "{out}"}, kRefused},
    {"pixanymapload", Input::kPbm, {"-c", "g3", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny, 0},
    {"pixanymapload", Input::kPbm, {"-c", "g3:2d:fill", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny,
     GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"pixanymapload", Input::kPbm, {"-c", "g3:2d", "-c", "g3:fill", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny,
     GROUP3OPT_FILLBITS},
    {"pixanymapload", Input::kPbm, {"-c", "g3:2d", "-c", "g3", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny, 0},
    {"pixanymapload", Input::kPbm, {"-c", "g4", "{in}", "{out}"}, COMPRESSION_CCITTFAX4},
    {"pixanymapload", Input::kPpm, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_DEFLATE},
    {"pixhalftone", Input::kGray8Lzw, {"-c", "g3:2d", "-c", "g3:fill", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny,
     GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"pixhalftone", Input::kGray8Lzw, {"-c", "g3:2d", "-c", "g3", "{in}", "{out}"}, COMPRESSION_CCITTFAX3, kAny,
     GROUP3OPT_2DENCODING},
    {"pixhalftone", Input::kGray8Lzw, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_DEFLATE},
    {"pixhalftone", Input::kGray8Lzw, {"-c", "jpeg", "{in}", "{out}"}, kRefused},
    {"pixluma", Input::kRgb8, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_ADOBE_DEFLATE},
    {"pixluma", Input::kRgb8, {"-c", "jpeg", "{in}", "{out}"}, COMPRESSION_JPEG},
    {"pixluma", Input::kRgb8, {"-c", "jpeg:50", "{in}", "{out}"}, kRefused},
    {"pixluma", Input::kRgb8, {"-c", "lzw:2", "{in}", "{out}"}, kRefused},
    {"pixluma", Input::kRgb8, {"-c", "g3", "{in}", "{out}"}, kRefused},
    {"pixflatten", Input::kRgb8, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_DEFLATE},
    {"pixflatten", Input::kRgb8, {"-c", "packbits", "{in}", "{out}"}, COMPRESSION_PACKBITS},
    {"pixflatten", Input::kRgb8, {"-c", "nonex", "{in}", "{out}"}, kRefused},
    {"pixgray", Input::kRgb8, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_DEFLATE},
    {"pixtruecolor", Input::kPalette8Lzw, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_DEFLATE},
    {"pixdibload", Input::kBmp, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_DEFLATE},
    {"pixsunload", Input::kRas, {"-c", "zip", "{in}", "{out}"}, COMPRESSION_DEFLATE},
};

// The name is there for the failure message, as the values alone would not tell which tag was
// wrong. Both sides are 64 bits wide so that one function serves the int fields and Group3Options.
void expectField(const char* name, int64_t got, int64_t want) {
  if (want != kAny) { EXPECT_EQ(got, want) << name; }
}

}  // namespace

// Command lines the transforms refuse before any output is made: bad
// options and values, codec words outside their dialect, missing files.
struct BadLineCase {
  const char* prog;
  Input input;
  std::vector<std::string> args;  // "{in}", "{out}" and "{third}" stand for files
  // Compared with the start of stderr, as the usage text is with its end. Empty means no check of
  // the start, so other messages may still come first.
  std::string before = "";        // printed ahead of the usage text
  int status = 255;
};

// Rows with a single option, such as "-C" or "-t", leave out everything that would follow it, the
// files included. "-h" is no request for help in the pixluma rows, which give it a value. A
// colormap of 257 is one past the limit and is the one case here with a message to check; 0 and -3
// are checked for the usage text alone.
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

// Checks with EXPECT throughout, so a failing row is reported and the remaining programs still
// run.
TEST(Programs, UsageTextAndStatus) {
  for (const UsageCase& c : kUsage) {
    std::string what = std::string(c.prog);
    for (const std::string& a : c.args) what += " " + a;
    // Adds the command line to any failure in this pass of the loop; without it the message would
    // not say which row failed.
    SCOPED_TRACE(what);
    RunResult r = run(c.prog, c.args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    // Only the end of stderr is compared, which leaves room for a complaint about the option ahead
    // of the usage text.
    EXPECT_TRUE(endsWith(r.err, expectedTail(c))) << "stderr:\n" << r.err << "\nwanted at its end:\n" << expectedTail(c);
  }
}

TEST(Programs, CodecWithoutCompressionOption) {
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.prog);
    // A new directory for each row, so an "out.tif" left by one program cannot be read as the
    // output of the next.
    TempDir dir;
    const std::string in = makeInput(dir, c.input);
    const std::string out = dir.file("out.tif");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(substitute(a, {{"{in}", in}, {"{out}", out}}));
    RunResult r = run(c.prog, args);
    // Does not stop on failure: if the program wrote nothing, compressionOf returns -1 and the
    // next check fails as well, without harm to the later rows.
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(compressionOf(out), c.compression);
  }
}

TEST(Programs, BadCommandLinePrintsUsageBeforeAnyOutput) {
  for (const BadLineCase& c : kBadLines) {
    TempDir dir;
    // The input is made even for rows that never mention it, and it is a good one, so that a
    // refusal comes from the command line and not from an unreadable file.
    const std::string in = makeInput(dir, c.input), out = dir.file("o.tif");
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(substitute(a, {{"{in}", in}, {"{out}", out}, {"{third}", dir.file("third.tif")}}));
    SCOPED_TRACE(std::string(c.prog) + " " + testing::PrintToString(args));
    RunResult r = run(c.prog, args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    // substr from position 0 cannot throw: if stderr is shorter than the expected text, the
    // shorter string is compared and the check fails.
    EXPECT_EQ(r.err.substr(0, c.before.size()), c.before);
    const std::string tail = usageText(c.prog);
    EXPECT_TRUE(endsWith(r.err, tail)) << "stderr:\n" << r.err << "\nwanted at its end:\n" << tail;
    // Says something only for rows that pass "{out}"; the others never give the program this path.
    EXPECT_FALSE(fileExists(out));
  }
}

TEST(Programs, CompressionWordsReachTheOutput) {
  for (const WordCase& c : kWords) {
    TempDir dir;
    const std::string in = makeInput(dir, c.input), out = dir.file("o.tif");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(substitute(a, {{"{in}", in}, {"{out}", out}}));
    SCOPED_TRACE(std::string(c.prog) + " " + testing::PrintToString(args));
    RunResult r = run(c.prog, args);
    // A refused word and an accepted one share nothing after the run: the first has no output to
    // read back, so its branch ends with continue before codecFieldsOf.
    if (c.compression == kRefused) {
      EXPECT_EQ(r.status, 255) << r.describe();
      const std::string tail = usageText(c.prog);
      EXPECT_TRUE(endsWith(r.err, tail)) << "stderr:\n" << r.err << "\nwanted at its end:\n" << tail;
      EXPECT_FALSE(fileExists(out));
      continue;
    }
    // Unlike the EXPECT checks, this leaves the whole test function, so the rows after a program
    // that fails here are not run.
    ASSERT_EQ(r.status, 0) << r.describe();
    const CodecFields f = codecFieldsOf(out);
    expectField("Compression", f.compression, c.compression);
    expectField("Predictor", f.predictor, c.predictor);
    expectField("Group3Options", f.g3, c.g3);
    expectField("Photometric", f.photometric, c.photometric);
    // The kAny test has to come first, as -2 is no quality and dcStepFor would still make a step
    // of it. A file without JPEG tables has dcStep -1, which cannot match because dcStepFor
    // returns at least 1.
    if (c.quality != kAny) { EXPECT_EQ(f.dcStep, dcStepFor(c.quality)) << "JPEG quality " << c.quality; }
  }
}
