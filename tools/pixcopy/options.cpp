// pixcopy's command line: the option grammar, the settings it fills and
// the usage text.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pixcopy.h"

namespace pixcopy {

namespace {

// The one writable copy of the settings. Parsing fills it in place, and the rest of the program
// reads it through the const reference settings, even while options are still being parsed.
Settings opts;
constexpr size_t kMaxModeLetters = 8;

const char kOptString[] = ",:b:c:f:l:o:z:p:r:w:aistBLMCx8";

const char* const stuff[] = {
    "usage: pixcopy [options] input... output",
    "where options are:",
    " -a\t\tappend to output instead of overwriting",
    " -8\t\twrite BigTIFF instead of classic TIFF",
    " -o offset\tset initial directory offset",
    " -p contig\tpack samples contiguously (e.g. RGBRGB...)",
    " -p separate\tstore samples separately (e.g. RRR...GGG...BBB...)",
    " -s\t\twrite output in strips",
    " -t\t\twrite output in tiles",
    " -i\t\tignore read errors",
    " -b file[,#]\tbias (dark) monochrome image to be subtracted from all others",
    " -,=%\t\tuse % rather than , to separate image #'s (per Note below)",
    "",
    " -r #\t\tmake each strip have no more than # rows",
    " -w #\t\tset output tile width (pixels)",
    " -l #\t\tset output tile length (pixels)",
    "",
    " -f lsb2msb\tforce lsb-to-msb FillOrder for output",
    " -f msb2lsb\tforce msb-to-lsb FillOrder for output",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c jpeg[:opts]\tcompress output with JPEG encoding",
    " -c jbig\tcompress output with ISO JBIG encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c g3[:opts]\tcompress output with CCITT Group 3 encoding",
    " -c g4\t\tcompress output with CCITT Group 4 encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "Group 3 options:",
    " 1d\t\tuse default CCITT Group 3 1D-encoding",
    " 2d\t\tuse optional CCITT Group 3 2D-encoding",
    " fill\t\tbyte-align EOL codes",
    "For example, -c g3:2d:fill to get G3-2D-encoded data with byte-aligned EOLs",
    "",
    "JPEG options:",
    " #\t\tset compression quality level (0-100, default 75)",
    " r\t\toutput color image as RGB rather than YCbCr",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    "",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    "",
    "Note that input filenames may be of the form filename,x,y,z",
    "where x, y, and z specify image numbers in the filename to copy.",
    "example:  pixcopy -c none -b esp.tif,1 esp.tif,0 test.tif",
    "  subtract 2nd image in esp.tif from 1st yielding uncompressed result test.tif",
    nullptr,
};

// False when the mode letters are full.
bool addModeLetter(char c) {
  // The size includes the leading w or a, which is not counted: with eight letters added it is 9,
  // and 9 - 1 >= 8 refuses the ninth. A repeated letter counts again.
  if (opts.mode.size() - 1 >= kMaxModeLetters) return false;
  opts.mode += c;
  return true;
}

// -b: the dark frame, opened now so that its failures end the run before
// the output is touched.
int openBias(const char* arg, Run* run) {
  if (run->bias) {
    fputs("Only 1 bias image may be specified\n", stderr);
    return kExitOutput;
  }
  // Opened with the settings as they stand now, so -, and -M affect the bias image only when they
  // come before -b. Only the first listed number is used: for esp.tif,1,2 the rest, ",2", stays in
  // spec unread.
  const char* spec = arg;
  ListResult why;
  run->bias.reset(openSrcImage(&spec, run, &why));
  if (!run->bias) return kExitInputBias;
  if (TIFFIsTiled(run->bias.get())) {
    fputs("Bias image must be organized in strips\n", stderr);
    return kExitUnsupported;
  }
  uint16_t samples = 1;
  // The defaulted getter yields 1 where the tag is absent, so such a file passes as monochrome.
  TIFFGetFieldDefaulted(run->bias.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (samples != 1) {
    fputs("Bias image must be monochrome\n", stderr);
    return kExitUnsupported;
  }
  return kExitOk;
}

// The -c words: "zip" and "deflate" write Adobe's deflate code; WebP
// where the data are 8-bit RGB or RGBA, judged per directory.
const pix::CompressVariant kCompressDialect = {
    .words = pix::CW_NONE | pix::CW_PACKBITS | pix::CW_JPEG | pix::CW_G3 | pix::CW_G4 | pix::CW_LZW | pix::CW_ZIP |
             pix::CW_JBIG | pix::kModernWords | pix::CW_WEBP,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .g3 = pix::G3_RESET_FROM_SENTINEL,
};

// The options that take a word or a number. False on a rejected value.
bool parseValueOption(int c, const char* arg) {
  pix::OutputDefaults& d = opts.defaults;
  switch (c) {
    case ',':
      // getopt hands over what follows the option letter: -,=% arrives as "=%", and the character
      // after the equals sign becomes the separator.
      if (arg[0] != '=' || arg[1] == '\0') return false;
      opts.comma = arg[1];
      break;
    case 'c':
      if (pix::processCompressOptions(kCompressDialect, d.compress, arg) != pix::COMPRESS_OK) return false;
      break;
    case 'f':
      if (std::strcmp(arg, "lsb2msb") == 0)
        d.fillorder = FILLORDER_LSB2MSB;
      else if (std::strcmp(arg, "msb2lsb") == 0)
        d.fillorder = FILLORDER_MSB2LSB;
      else
        return false;
      break;
    case 'l':
      // A tile size implies tiled output, even after an earlier -s; among -s, -t, -l and -w the
      // last one given decides.
      opts.outtiled = 1;
      d.tilelength = static_cast<uint32_t>(std::atoi(arg));
      break;
    case 'o':
      opts.offsetGiven = true;
      // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so 0x1F4 and 500 are the same
      // offset. copyInput applies it to each input after any directory number, but the bias image
      // is not moved by it.
      opts.diroff = std::strtoul(arg, nullptr, 0);
      break;
    case 'p':
      if (std::strcmp(arg, "separate") == 0)
        d.config = PLANARCONFIG_SEPARATE;
      else if (std::strcmp(arg, "contig") == 0)
        d.config = PLANARCONFIG_CONTIG;
      else
        return false;
      break;
    case 'r':
      // setBlockLayout reads 0 as "take the input's strip height" and 0xFFFFFFFF, which -1 becomes
      // here, as "one strip for the whole image".
      d.rowsperstrip = static_cast<uint32_t>(std::atol(arg));
      break;
    case 'w':
      opts.outtiled = 1;
      d.tilewidth = static_cast<uint32_t>(std::atoi(arg));
      break;
    // Also reached with getopt's '?' for an unknown option or a missing value; arg is not looked
    // at then.
    default:
      return false;
  }
  return true;
}

}  // namespace

const Settings& settings = opts;

namespace {

int usageStatus() {
  pix::printUsage(stuff);
  return kExitUsage;
}

// The library's JBIG encoder takes one strip per image and no tiles: any
// other layout would fail or be written as blocks that hold nothing.
int jbigLayout() {
  pix::OutputDefaults& d = opts.defaults;
  if (d.compress.compression != COMPRESSION_JBIG) return kExitOk;
  // An outtiled of -1 means the user chose no layout and a rowsperstrip of 0 means no strip
  // height, so neither is refused, nor is -s.
  const char* refused = opts.outtiled == 1 ? "tiles (-t, -w, -l)" : d.rowsperstrip != 0 ? "-r" : nullptr;
  if (refused) {
    fprintf(stderr, "pixcopy: -c jbig writes each image as one strip: %s cannot be used with it\n", refused);
    return kExitUsage;
  }
  // Left at -1, the layout would follow the first input, and a tiled one would make the output
  // tiled.
  opts.outtiled = 0;
  d.rowsperstrip = 0xFFFFFFFFu;  // the whole image, as -r would say
  return kExitOk;
}

}  // namespace

// On success optind stands at the first input and the last argument is the output; run relies on
// both.
int parseOptions(int argc, char** argv, Run* run) {
  int c;
  while ((c = getopt(argc, argv, kOptString)) != -1) {
    switch (c) {
      case 'b': {
        int st = openBias(optarg, run);
        if (st != kExitOk) return st;
        break;
      }
      // Replaces only the first letter, so letters added earlier stay: "wb" becomes "ab".
      case 'a': opts.mode[0] = 'a'; break;
      case 'i': opts.ignore = true; break;
      case 's': opts.outtiled = 0; break;
      case 't': opts.outtiled = 1; break;
      case 'x': opts.pageInSeq = true; break;
      case 'z': break;
      case 'B':
        if (!addModeLetter('b')) return usageStatus();
        break;
      case 'L':
        if (!addModeLetter('l')) return usageStatus();
        break;
      case 'M':
        if (!addModeLetter('m')) return usageStatus();
        opts.inputMode = "rm";
        break;
      case 'C':
        if (!addModeLetter('c')) return usageStatus();
        break;
      // Kept out of the mode letters: run adds the '8' itself when it opens the output, after
      // checking that -a does not meet a classic file.
      case '8': opts.bigtiff = true; break;
      default:
        if (!parseValueOption(c, optarg)) return usageStatus();
    }
  }
  if (argc - optind < 2) return usageStatus();
  // Checked only after the whole command line is read, so -t -c jbig and -c jbig -t are refused
  // alike.
  return jbigLayout();
}

}  // namespace pixcopy
