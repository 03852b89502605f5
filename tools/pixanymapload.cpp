// pixanymapload: one binary PBM (P4), PGM (P5) or PPM (P6) image, from a
// file or standard input, into a single-directory TIFF.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

#include "common/compress.h"
#include "common/files.h"
#include "common/memory.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:R:";

const pix::CompressVariant kCompressDialect = {
    .words = pix::kJpegFamilyWords | pix::CW_G3 | pix::CW_G4 | pix::kModernWords | pix::CW_WEBP,
    .g3 = pix::G3_RESET_EVERY_WORD,
};
pix::CompressChoice choice = {.compression = COMPRESSION_PACKBITS};
// All ones means that no -r was given: convert then makes a bilevel image one strip and leaves
// other images to the library's default strip size.
uint32_t rowsperstrip = 0xFFFFFFFF;
// Negative until -R sets it; convert writes the resolution fields for values above 0.
double resolution = -1.0;

const char* const stuff[] = {
    "usage: pixanymapload [options] input.ppm output.tif",
    "where options are:",
    " -r #\t\tmake each strip have no more than # rows",
    " -R #\t\tset x&y resolution (dpi)",
    "",
    " -c jpeg[:opts]  compress output with JPEG encoding",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c packbits\tcompress output with packbits encoding (the default)",
    " -c g3[:opts]  compress output with CCITT Group 3 encoding",
    " -c g4         compress output with CCITT Group 4 encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "JPEG options:",
    " #\t\tset compression quality level (0-100, default 75)",
    " r\t\toutput color image as RGB rather than YCbCr",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    nullptr,
};

// ---------------------------------------------------------------- statuses

enum Exit : int {
  kExitOk = 0,
  kExitUsage = -1,
  kExitInput = -1,        // cannot be opened
  kExitUnsupported = -2,  // not a binary PBM, PGM or PPM header
  kExitFailure = -3,      // short image data, or the output refused a row
  kExitNoMemory = -3,
  kExitOutput = -4,       // cannot be created
};

// ---------------------------------------------------------------- header

struct Anymap {
  // The defaults are placeholders; parseHeader sets all three from the magic. prec stays 0 for P4,
  // which has no maximum value in its header.
  uint16_t spp = 1, bps = 8, photometric = PHOTOMETRIC_MINISBLACK;
  uint32_t w = 0, h = 0, prec = 0;
  uint64_t linebytes = 0;
};

enum ParseStatus { PARSE_OK, PARSE_BAD };

bool isHeaderSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// One unsigned decimal as " %u" reads it, but refusing signs that wrap and
// values beyond 32 bits.
bool readDecimal(FILE* in, uint32_t* out) {
  int c;
  do c = std::getc(in); while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
  if (c == '+') c = std::getc(in);
  if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  for (; c >= '0' && c <= '9'; c = std::getc(in)) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v never exceeds 32 bits before the next multiplication and
    // cannot wrap its 64 bits. 4294967295 passes; 4294967296 fails at its last digit.
    if (v > 0xFFFFFFFFu) return false;
  }
  // The byte that ended the number goes back to the stream, because parseHeader must still see the
  // newline that ends the header.
  if (c != EOF) std::ungetc(c, in);
  *out = static_cast<uint32_t>(v);
  return true;
}

// Reads the magic and header up to and including the one newline before the
// rows. Comments are only recognised before the width.
ParseStatus parseHeader(FILE* in, Anymap* m) {
  if (std::getc(in) != 'P') return PARSE_BAD;
  int kind = std::getc(in);
  switch (kind) {
    // A 1 bit in a PBM is black, hence min-is-white; the bits can then be copied unchanged.
    case '4': m->spp = 1; m->bps = 1; m->photometric = PHOTOMETRIC_MINISWHITE; break;
    case '5': m->spp = 1; m->bps = 8; m->photometric = PHOTOMETRIC_MINISBLACK; break;
    case '6': m->spp = 3; m->bps = 8; m->photometric = PHOTOMETRIC_RGB; break;
    default: return PARSE_BAD;
  }
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) return PARSE_BAD;
    if (isHeaderSpace(c)) continue;
    if (c == '#') {
      do c = std::getc(in); while (c != EOF && c != '\r' && c != '\n');
      continue;
    }
    // This should be the first digit of the width, so it is returned for readDecimal, which
    // rejects anything else.
    std::ungetc(c, in);
    break;
  }
  if (!readDecimal(in, &m->w) || !readDecimal(in, &m->h)) return PARSE_BAD;
  if (kind != '4' && !readDecimal(in, &m->prec)) return PARSE_BAD;
  // Exactly one byte is consumed here, since the next one already belongs to the pixels, even if
  // it looks like white space. A CR LF ending is refused.
  if (std::getc(in) != '\n') return PARSE_BAD;
  // Samples are copied without scaling, so 255 is the one maximum that matches 8-bit TIFF samples.
  if (kind != '4' && m->prec != 255) return PARSE_BAD;
  // A zero dimension makes no TIFF.
  if (m->w == 0 || m->h == 0) return PARSE_BAD;
  // PBM rows are padded to whole bytes: width 10 gives (10 + 7) / 8 = 2 bytes, while a PPM of that
  // width has 30. The casts keep the arithmetic in 64 bits for widths near the 32-bit limit.
  m->linebytes = kind == '4' ? (static_cast<uint64_t>(m->w) + 7) / 8 : static_cast<uint64_t>(m->w) * m->spp;
  return PARSE_OK;
}

// ---------------------------------------------------------------- conversion

// Writes the rows of `in` (positioned after the header) to `out`.
Exit convert(FILE* in, const char* infile, TIFF* out, const Anymap& m) {
  uint16_t photometric = m.photometric;
  if (photometric == PHOTOMETRIC_RGB && choice.compression == COMPRESSION_JPEG &&
      choice.jpegcolormode == JPEGCOLORMODE_RGB)
    photometric = PHOTOMETRIC_YCBCR;

  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, m.w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, m.h);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, m.spp);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, m.bps);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
  pix::setCompressionFields(out, choice);
  if (m.bps == 1 && rowsperstrip == 0xFFFFFFFF)
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, m.h);
  else
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, rowsperstrip));

  tmsize_t scan = TIFFScanlineSize(out);
  uint64_t bufsize = m.linebytes;
  if (scan > 0 && static_cast<uint64_t>(scan) > bufsize) bufsize = static_cast<uint64_t>(scan);
  if (scan <= 0 || bufsize > pix::kMaxAlloc) {
    std::fprintf(stderr, "%s: Image too large.\n", infile);
    return kExitFailure;
  }
  pix::TiffBuf buf = pix::allocZeroed(static_cast<tmsize_t>(bufsize));
  if (!buf) {
    std::fprintf(stderr, "%s: Not enough memory for a row.\n", infile);
    return kExitNoMemory;
  }
  if (resolution > 0) {
    TIFFSetField(out, TIFFTAG_XRESOLUTION, resolution);
    TIFFSetField(out, TIFFTAG_YRESOLUTION, resolution);
    TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  for (uint32_t row = 0; row < m.h; row++) {
    if (std::fread(buf.get(), static_cast<size_t>(m.linebytes), 1, in) != 1) {
      std::fprintf(stderr, "%s: scanline %lu: Read error.\n", infile, static_cast<unsigned long>(row));
      return kExitFailure;
    }
    if (TIFFWriteScanline(out, buf.get(), row, 0) < 0) return kExitFailure;
  }
  // The last strip and the directory are written here, not by the rows:
  // left to the close, their failure would go unreported.
  if (!TIFFFlush(out)) return kExitFailure;
  return kExitOk;
}

Exit run(const char* infile, const char* outfile, FILE* rawIn) {
  pix::FilePtr spool;
  Anymap m;
  if (parseHeader(rawIn, &m) != PARSE_OK) {
    std::fprintf(stderr, "%s: Not a PPM file.\n", infile);
    return kExitUnsupported;
  }
  uint64_t remaining = 0;
  FILE* in = pix::measuredInput(rawIn, &spool, &remaining);
  if (!in) {
    std::fprintf(stderr, "%s: scanline 0: Read error.\n", infile);
    return kExitFailure;
  }
  // Rows the data cannot hold would only be written as missing strips; say
  // where the data ends without sizing anything from the claimed height.
  uint64_t need = 0;
  if (!pix::checkedSize({m.linebytes, m.h}, &need) || need > remaining) {
    std::fprintf(stderr, "%s: scanline %lu: Read error.\n", infile,
                 static_cast<unsigned long>(remaining / m.linebytes));
    return kExitFailure;
  }
  // A codec that cannot hold this kind of image is said before any file is
  // made (WebP takes only the PPM's RGB; LERC not PBM's single bits).
  if (pix::refuseCodec("pixanymapload", choice, {.bps = m.bps, .spp = m.spp, .width = m.w}))
    return kExitUnsupported;
  // Opening the output truncates it: the input itself (through a link too)
  // would be destroyed before it is read.
  if (pix::outputIsAnInput("pixanymapload", &infile, 1, outfile)) {
    return kExitOutput;
  }
  pix::TiffPtr out(TIFFOpen(outfile, "w"));
  if (!out) return kExitOutput;
  const Exit status = convert(in, infile, out.get(), m);
  out.reset();
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "%s: Too few arguments\n", argv[0]);
    pix::printUsage(stuff);
    return kExitUsage;
  }
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'R':
        resolution = std::atof(optarg);
        break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (argc - optind > 2) {
    std::fprintf(stderr, "%s: Too many arguments\n", argv[0]);
    pix::printUsage(stuff);
    return kExitUsage;
  }
  if (argc - optind < 1) {
    pix::printUsage(stuff);
    return kExitUsage;
  }

  const char* infile = "<stdin>";
  pix::FilePtr opened;
  FILE* in = stdin;
  // "-" is standard input, as when no input is named.
  if (argc - optind == 2 && !pix::isStdStream(argv[optind])) {
    infile = argv[optind];
    opened.reset(std::fopen(infile, "rb"));
    if (!opened) {
      std::fprintf(stderr, "%s: Can not open.\n", infile);
      return kExitInput;
    }
    in = opened.get();
  }
  // "-": standard output from a temporary file once the image is complete.
  pix::Spool outSpool;
  const char* outPath = pix::outputPath("pixanymapload", argv[argc - 1], outSpool);
  if (!outPath) return kExitOutput;
  const Exit status = run(infile, outPath, in);
  if (status == kExitOk && !pix::finishOutput("pixanymapload", argv[argc - 1], outSpool)) return kExitFailure;
  return status;
}
