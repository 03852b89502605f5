// pixgray: the first image of an 8-bit RGB or palette TIFF file as an 8-bit
// greyscale image, a weighted sum of red, green and blue.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tiffio.h>

#include "common/colormap.h"
#include "common/compress.h"
#include "common/files.h"
#include "common/memory.h"
#include "common/metadata.h"
#include "common/opening.h"
#include "common/rows.h"
#include "common/tagcopy.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:R:G:B:";

// Weights in 256ths. They are held in 64 bits so that any percentage the
// command line gives, and any weighted sum of three 8-bit values, is exact.
int64_t redWeight = 77;
int64_t greenWeight = 151;
int64_t blueWeight = 29;

// WebP is taken only to be refused with its reason: it holds RGB, not grey.
const pix::CompressVariant kCompressDialect = {.words = pix::kJpegFamilyWords | pix::kModernWords | pix::CW_WEBP};
pix::CompressChoice choice = {.compression = pix::kCompressionUnchosen};  // unchosen: the library's default
uint32_t rowsperstrip = 0xFFFFFFFF;

// The -c lines name g3 and g4, which this program's parser does not take.
const char* const stuff[] = {
    "usage: pixgray [options] input.tif output.tif",
    "where options are:",
    " -R %\t\tuse #% from red channel",
    " -G %\t\tuse #% from green channel",
    " -B %\t\tuse #% from blue channel",
    "",
    " -r #\t\tmake each strip have no more than # rows",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c g3[:opts]\tcompress output with CCITT Group 3 encoding",
    " -c g4\t\tcompress output with CCITT Group 4 encoding",
    " -c none\tuse no compression algorithm on output",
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
  kExitUsage = -1,
  kExitInput = -1,        // cannot be opened, or a row cannot be read
  kExitUnsupported = -1,  // not 8-bit RGB or palette, or rows it cannot read
  kExitOutput = -1,       // cannot be created or written
  kExitNoMemory = -1,
};

// ---------------------------------------------------------------- pixels

// Percent to 256ths, rounded up a little so that 100 gives 256 and 30, 59,
// 11 the default weights. 0 gives 0, not the 1 of the formula: -R 100 -G 0
// -B 0 must copy red exactly, whatever green and blue hold.
int64_t percentWeight(const char* arg) {
  const int64_t p = std::atoi(arg);
  return p == 0 ? 0 : (p * 255 + 127) / 100;
}

// A weighted sum over 256, saturated: weights whose sum exceeds 256, or
// negative ones, would otherwise wrap around.
uint8_t gray(int64_t r, int64_t g, int64_t b) {
  int64_t v = (redWeight * r + greenWeight * g + blueWeight * b) >> 8;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void grayFromContig(uint8_t* out, const uint8_t* rgb, uint32_t n) {
  for (uint32_t i = 0; i < n; i++, rgb += 3) out[i] = gray(rgb[0], rgb[1], rgb[2]);
}

void grayFromPlanes(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) out[i] = gray(r[i], g[i], b[i]);
}

void grayFromPalette(uint8_t* out, const uint8_t* data, uint32_t n, const std::vector<uint16_t>& rmap,
                     const std::vector<uint16_t>& gmap, const std::vector<uint16_t>& bmap) {
  for (uint32_t i = 0; i < n; i++) out[i] = gray(rmap[data[i]], gmap[data[i]], bmap[data[i]]);
}

// ---------------------------------------------------------------- conversion

// What the input's first image is, once it passed the checks.
struct Input {
  uint16_t photometric = 0;
  uint32_t w = 0, h = 0;
  bool separateRgb = false;
  std::vector<uint16_t> red, green, blue;  // palette maps, copied and scaled to 8 bits
};

// Checks that the first image is 8-bit RGB or palette and fills *img.
Exit examineInput(TIFF* in, const char* inname, Input* img) {
  uint16_t samplesperpixel = 1, bitspersample = 1, config = PLANARCONFIG_CONTIG;
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &img->photometric);
  const uint16_t photometric = img->photometric;
  if (photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_PALETTE) {
    std::fprintf(stderr, "%s: Bad photometric; can only handle RGB and Palette images.\n", inname);
    return kExitUnsupported;
  }
  // RGB rows are read as three samples per pixel, palette rows as one.
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel);
  if (samplesperpixel != (photometric == PHOTOMETRIC_RGB ? 3 : 1)) {
    std::fprintf(stderr, "%s: Bad samples/pixel %u.\n", inname, samplesperpixel);
    return kExitUnsupported;
  }
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bitspersample);
  if (bitspersample != 8) {
    std::fprintf(stderr, " %s: Sorry, only handle 8-bit samples.\n", inname);
    return kExitUnsupported;
  }
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &img->w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &img->h);
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &config);
  img->separateRgb = photometric == PHOTOMETRIC_RGB && config == PLANARCONFIG_SEPARATE;
  if (config != PLANARCONFIG_CONTIG && config != PLANARCONFIG_SEPARATE) {
    std::fprintf(stderr, "%s: Can not handle planar configuration %u.\n", inname, config);
    return kExitUnsupported;
  }
  if (photometric != PHOTOMETRIC_PALETTE) return kExitOk;

  // The maps are borrowed from the input; the copies may be rescaled.
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(in, TIFFTAG_COLORMAP, &r, &g, &b)) {
    std::fprintf(stderr, "%s: Missing colormap.\n", inname);
    return kExitUnsupported;
  }
  const uint32_t n = 1u << bitspersample;
  img->red.assign(r, r + n);
  img->green.assign(g, g + n);
  img->blue.assign(b, b + n);
  if (pix::colormapBits(n, r, g, b) == 16) {
    for (std::vector<uint16_t>* m : {&img->red, &img->green, &img->blue})
      for (uint16_t& v : *m) v = static_cast<uint16_t>(v * 255u / 65535u);
  } else {
    TIFFWarning(TIFFFileName(in), "Assuming 8-bit colormap");
  }
  return kExitOk;
}

// The output's fields, from the options and the input's descriptive tags.
void describeOutput(TIFF* in, TIFF* out, const char* inname, const Input& img) {
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, img.w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, img.h);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  pix::cpTags(in, out, pix::kCopyTags);
  // The pixel grid stays: so do its georeferencing and what the file says
  // about itself (Copyright, XMP, IPTC, Photoshop resources).
  pix::cpMetadataTags(in, out, pix::kMetaDocument | pix::kMetaGeo);
  pix::setCompressionFields(out, choice);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  const std::string thing = std::string("B&W version of ") + inname;
  TIFFSetField(out, TIFFTAG_IMAGEDESCRIPTION, thing.c_str());
  TIFFSetField(out, TIFFTAG_SOFTWARE, "pixgray");
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, rowsperstrip));
}

// Converts every row; false after the message of the first failure.
// `readErrors` counts the library's errors on the input handle: those it
// reported while opening do not make the file unreadable, those reported
// while reading its rows do.
bool convertRows(pix::RowReader& rows, const unsigned long& readErrors, TIFF* out, const char* inname,
                 const char* outname, const Input& img) {
  const uint32_t w = img.w, h = img.h;
  const tmsize_t outsize = TIFFScanlineSize(out);
  pix::TiffBuf outbuf = pix::allocZeroed(outsize);
  const uint16_t planes = img.separateRgb ? 3 : 1;
  pix::TiffBuf inbuf = pix::allocZeroed(rows.rowBytes * planes);
  if (!outbuf || !inbuf || outsize < static_cast<tmsize_t>(w)) {
    std::fprintf(stderr, "%s: Not enough memory for a %ux%u image.\n", inname, w, h);
    return false;
  }

  const unsigned long openErrors = readErrors;
  for (uint32_t row = 0; row < h; row++) {
    uint8_t* p = inbuf.get();
    for (uint16_t s = 0; s < planes; s++)
      if (!pix::readRow(rows, row, s, p + s * rows.rowBytes) || readErrors != openErrors) {
        std::fprintf(stderr, "%s: Read error at row %u.\n", inname, row);
        return false;
      }
    if (img.photometric == PHOTOMETRIC_PALETTE)
      grayFromPalette(outbuf.get(), p, w, img.red, img.green, img.blue);
    else if (img.separateRgb)
      grayFromPlanes(outbuf.get(), p, p + rows.rowBytes, p + 2 * rows.rowBytes, w);
    else
      grayFromContig(outbuf.get(), p, w);
    if (TIFFWriteScanline(out, outbuf.get(), row, 0) < 0) {
      std::fprintf(stderr, "%s: Write error at row %u.\n", outname, row);
      return false;
    }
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
  Input img;
  if (Exit e = examineInput(in.get(), inname, &img); e != kExitOk) return e;

  pix::RowReader rows;
  switch (pix::initRowReader(rows, in.get())) {
    case pix::ROWS_OK:
      break;
    case pix::ROWS_NO_MEMORY:
      std::fprintf(stderr, "%s: Not enough memory for the input rows.\n", inname);
      return kExitNoMemory;
    default:
      std::fprintf(stderr, "%s: Can not read rows of a %ux%u image.\n", inname, img.w, img.h);
      return kExitUnsupported;
  }

  if (pix::refuseCodec("pixgray", choice, {.bps = 8, .spp = 1, .width = img.w})) return kExitUnsupported;
  if (pix::outputIsAnInput("pixgray", &inPath, 1, outname)) return kExitOutput;
  pix::TiffPtr out(TIFFOpen(outname, "w"));
  if (!out) return kExitOutput;
  describeOutput(in.get(), out.get(), inname, img);
  const bool ok = convertRows(rows, readErrors, out.get(), inname, outname, img);
  out.reset();
  if (!ok) pix::removeFailedOutput(outname);
  return ok ? kExitOk : kExitOutput;
}

}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'R':
        redWeight = percentWeight(optarg);
        break;
      case 'G':
        greenWeight = percentWeight(optarg);
        break;
      case 'B':
        blueWeight = percentWeight(optarg);
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  // Arguments after the second file name are ignored.
  if (argc - optind < 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  // "-": standard input through a temporary copy (the library seeks), and
  // standard output from a temporary file once the image is complete.
  return pix::convertStreams("pixgray", argv[optind], argv[optind + 1],
                             {.input = kExitInput, .output = kExitOutput, .finish = kExitOutput},
                             [](const char* in, const char* name, const char* out) -> int { return convert(in, name, out); });
}
