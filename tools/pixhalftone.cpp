// pixhalftone: an 8-bit greyscale image to a bilevel one by thresholding
// with Floyd-Steinberg error diffusion.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <tiffio.h>

#include "common/compress.h"
#include "common/files.h"
#include "common/memory.h"
#include "common/metadata.h"
#include "common/opening.h"
#include "common/rows.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:f:r:t:";

int threshold = 128;
// LERC (8 bits and up) and WebP (RGB) are taken only to be refused with
// their reason: they cannot hold bilevel data.
const pix::CompressVariant kCompressDialect = {
    .words = pix::CW_NONE | pix::CW_PACKBITS | pix::CW_G3 | pix::CW_G4 | pix::CW_LZW | pix::CW_ZIP |
             pix::kModernWords | pix::CW_WEBP,
};
pix::CompressChoice choice = {.compression = COMPRESSION_PACKBITS};
uint16_t fillorder = 0;  // 0: the input's, else FILLORDER_MSB2LSB or FILLORDER_LSB2MSB
// Matters once -r has cleared onestrip; until then convert makes the whole image one strip.
uint32_t rowsperstrip = 0xFFFFFFFF;
bool onestrip = true;    // until -r

const char* const stuff[] = {
    "usage: pixhalftone [options] input.tif output.tif",
    "where options are:",
    " -r #\t\tmake each strip have no more than # rows",
    " -f lsb2msb\tforce lsb-to-msb FillOrder for output",
    " -f msb2lsb\tforce msb-to-lsb FillOrder for output",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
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
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    nullptr,
};

// ---------------------------------------------------------------- statuses

// One status for every failure.
enum Exit : int {
  kExitOk = 0,
  kExitFailure = -1,      // a row could not be read or written
  kExitUsage = -1,
  kExitInput = -1,        // cannot be opened, or its rows cannot be read
  kExitUnsupported = -1,  // not an 8-bit b&w image
  kExitOutput = -1,       // cannot be created or written
  kExitNoMemory = -1,
};

const char* progname = "pixhalftone";

// ---------------------------------------------------------------- dithering

// Integer shares of an error, truncated toward zero as C division does.
inline int share(int e, int k) { return e * k / 16; }

// Dithers `thisrow` (which already holds the error pushed into it) into the
// packed bits of `out`, and pushes the errors to the right and, unless
// `last`, into `nextrow`.
void ditherRow(int* thisrow, int* nextrow, bool last, uint8_t* out, uint32_t w) {
  // Pixels must go left to right, because each one pushes 7/16 of its error into its neighbour
  // before that neighbour is judged. With threshold 128, a value of 100 leaves the bit 0 and has
  // error 100: 43 goes right, 18 below left, 31 below and 6 below right, and truncation drops the
  // other 2. A value of 200 sets the bit and has error -55, which darkens the neighbours.
  for (uint32_t j = 0; j < w; j++) {
    int v = thisrow[j];
    // Errors pushed in can carry a value below 0 or above 255. The clamp drops the excess, so the
    // error handed on stays within -255..255.
    v = v < 0 ? 0 : v > 255 ? 255 : v;
    int e = v;
    if (v > threshold) {
      // The leftmost pixel takes the highest bit: j = 10 lands in byte 1 with mask 0x20. The OR
      // can set bits but not clear them, so the caller must pass a zeroed row.
      out[j >> 3] |= static_cast<uint8_t>(0x80 >> (j & 7));
      e = v - 255;
    }
    const bool lastpixel = j + 1 == w;
    if (!lastpixel) thisrow[j + 1] += share(e, 7);
    if (!last) {
      // j is unsigned: without the guard, j - 1 at the first pixel would wrap round and write far
      // outside the row.
      if (j > 0) nextrow[j - 1] += share(e, 3);
      nextrow[j] += share(e, 5);
      if (!lastpixel) nextrow[j + 1] += share(e, 1);
    }
  }
}

// A zeroed row of n ints, or null: a width from the file may ask for more
// than there is memory.
pix::TiffBuf intRow(uint64_t n) {
  // A size that fails the check gives an empty buffer, the same result as a failed allocation, so
  // the caller needs one test for both.
  uint64_t bytes = 0;
  if (!pix::checkedSize({n, sizeof(int)}, &bytes, pix::kMaxAlloc)) return pix::TiffBuf();
  return pix::allocZeroed(static_cast<tmsize_t>(bytes));
}

// Every input row gives one output row; the last one keeps the error
// diffused into it but pushes none further down.
bool fsdither(pix::RowReader& rows, const unsigned long& readErrors, TIFF* out, const char* inname,
             const char* outname) {
  const uint32_t w = rows.width, h = rows.length;
  const tmsize_t outsize = TIFFScanlineSize(out);
  pix::TiffBuf inbuf = pix::allocZeroed(rows.rowBytes);
  pix::TiffBuf outline = pix::allocZeroed(outsize);
  pix::TiffBuf thisbuf = intRow(w), nextbuf = intRow(w);
  if (!inbuf || !outline || !thisbuf || !nextbuf || rows.rowBytes < static_cast<tmsize_t>(w) ||
      static_cast<uint64_t>(outsize) < (static_cast<uint64_t>(w) + 7) / 8) {
    std::fprintf(stderr, "%s: Not enough memory for a row.\n", inname);
    return false;
  }
  int* thisrow = reinterpret_cast<int*>(thisbuf.get());
  int* nextrow = reinterpret_cast<int*>(nextbuf.get());
  const unsigned long openErrors = readErrors;
  auto load = [&](uint32_t row, int* dst) {
    if (!pix::readRow(rows, row, 0, inbuf.get()) || readErrors != openErrors) {
      std::fprintf(stderr, "%s: Read error at row %u.\n", inname, row);
      return false;
    }
    const uint8_t* p = inbuf.get();
    for (uint32_t j = 0; j < w; j++) dst[j] = p[j];
    return true;
  };
  if (h == 0) {
    std::fprintf(stderr, "%s: Image has no rows.\n", inname);
    return false;
  }
  if (!load(0, thisrow)) return false;
  for (uint32_t i = 0; i < h; i++) {
    const bool last = i + 1 == h;
    if (!last && !load(i + 1, nextrow)) return false;
    std::memset(outline.get(), 0, static_cast<size_t>(outsize));
    ditherRow(thisrow, nextrow, last, outline.get(), w);
    if (TIFFWriteScanline(out, outline.get(), i, 0) < 0) {
      std::fprintf(stderr, "%s: Write error at row %u.\n", outname, i);
      return false;
    }
    std::swap(thisrow, nextrow);
  }
  if (!pix::flushTiffOut(out, outname)) return false;
  return true;
}

// `inPath` is the file to open, `inname` the input as the command line named
// it ("-" for standard input), for messages and descriptions.
Exit convert(const char* inPath, const char* inname, const char* outname) {
  unsigned long readErrors = 0;
  pix::TiffPtr in(pix::openInput(inPath, "r", {.errors = &readErrors}));
  if (!in) return kExitInput;
  uint16_t samplesperpixel = 1, bitspersample = 1, photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(in.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel);
  // A palette or colour image of one sample would be dithered on its
  // indices and written as a bilevel image without its meaning.
  const bool hasPhotometric = TIFFGetField(in.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 0;
  if (samplesperpixel != 1 ||
      (hasPhotometric && photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK)) {
    std::fprintf(stderr, "%s: Not a b&w image.\n", progname);
    return kExitUnsupported;
  }
  if (!TIFFGetField(in.get(), TIFFTAG_BITSPERSAMPLE, &bitspersample)) bitspersample = 1;
  if (bitspersample != 8) {
    std::fprintf(stderr, " %s: Sorry, only handle 8-bit samples.\n", progname);
    return kExitUnsupported;
  }
  pix::RowReader rows;
  // The library's old-style JPEG decoder ends its session after the first
  // scanline of a strip (it takes every read for a whole strip): such
  // strips are read whole.
  pix::RowOptions ropt;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(in.get(), TIFFTAG_COMPRESSION, &compression);
  ropt.bandStrips = compression == COMPRESSION_OJPEG;
  switch (pix::initRowReader(rows, in.get(), ropt)) {
    case pix::ROWS_OK:
      break;
    case pix::ROWS_NO_MEMORY:
      std::fprintf(stderr, "%s: Not enough memory for the input rows.\n", inname);
      return kExitNoMemory;
    default:
      std::fprintf(stderr, "%s: Can not read rows of a %ux%u image.\n", inname, rows.width, rows.length);
      return kExitInput;
  }

  if (pix::refuseCodec("pixhalftone", choice, {.bps = 1, .spp = 1, .width = rows.width})) return kExitUnsupported;
  if (pix::outputIsAnInput("pixhalftone", &inPath, 1, outname)) {
    return kExitOutput;
  }
  pix::TiffPtr out(TIFFOpen(outname, "w"));
  if (!out) return kExitOutput;
  uint32_t imagewidth = 0, imagelength = rows.length;
  if (TIFFGetField(in.get(), TIFFTAG_IMAGEWIDTH, &imagewidth)) TIFFSetField(out.get(), TIFFTAG_IMAGEWIDTH, imagewidth);
  TIFFSetField(out.get(), TIFFTAG_IMAGELENGTH, imagelength);
  TIFFSetField(out.get(), TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(out.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  pix::setCompressionFields(out.get(), choice);
  uint16_t fo = fillorder;
  if (fo != 0 || TIFFGetField(in.get(), TIFFTAG_FILLORDER, &fo)) TIFFSetField(out.get(), TIFFTAG_FILLORDER, fo);
  const std::string description = std::string("Dithered B&W version of ") + inname;
  TIFFSetField(out.get(), TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  uint16_t v16;
  float f;
  if (hasPhotometric) TIFFSetField(out.get(), TIFFTAG_PHOTOMETRIC, photometric);
  if (TIFFGetField(in.get(), TIFFTAG_ORIENTATION, &v16)) TIFFSetField(out.get(), TIFFTAG_ORIENTATION, v16);
  if (TIFFGetField(in.get(), TIFFTAG_XRESOLUTION, &f)) TIFFSetField(out.get(), TIFFTAG_XRESOLUTION, f);
  if (TIFFGetField(in.get(), TIFFTAG_YRESOLUTION, &f)) TIFFSetField(out.get(), TIFFTAG_YRESOLUTION, f);
  if (TIFFGetField(in.get(), TIFFTAG_RESOLUTIONUNIT, &v16)) TIFFSetField(out.get(), TIFFTAG_RESOLUTIONUNIT, v16);
  TIFFSetField(out.get(), TIFFTAG_ROWSPERSTRIP,
               onestrip ? imagelength : TIFFDefaultStripSize(out.get(), rowsperstrip));
  // The pixel grid stays: so do its georeferencing and what the file says
  // about itself (Copyright, XMP, IPTC, Photoshop resources).
  pix::cpMetadataTags(in.get(), out.get(), pix::kMetaDocument | pix::kMetaGeo);
  const bool ok = fsdither(rows, readErrors, out.get(), inname, outname);
  out.reset();
  if (!ok) pix::removeFailedOutput(outname);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char* argv[]) {
  progname = argv[0];
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'f':
        if (std::strcmp(optarg, "lsb2msb") == 0)
          fillorder = FILLORDER_LSB2MSB;
        else if (std::strcmp(optarg, "msb2lsb") == 0)
          fillorder = FILLORDER_MSB2LSB;
        else {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        onestrip = false;
        break;
      case 't':
        threshold = std::atoi(optarg);
        threshold = threshold < 0 ? 0 : threshold > 255 ? 255 : threshold;
        break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (argc - optind < 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  // "-": standard input through a temporary copy (the library seeks), and
  // standard output from a temporary file once the image is complete.
  return pix::convertStreams("pixhalftone", argv[optind], argv[optind + 1],
                             {.input = kExitInput, .output = kExitOutput, .finish = kExitOutput},
                             [](const char* in, const char* name, const char* out) -> int { return convert(in, name, out); });
}
