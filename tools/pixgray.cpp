// pixgray: the first image of an 8-bit RGB or palette TIFF file as an 8-bit
// greyscale image, a weighted sum of red, green and blue.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tiffio.h>

#include "common/compress.h"
#include "common/rows.h"
#include "common/tagcopy.h"
#include "common/util.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:R:G:B:";

// Weights in 256ths. They are held in 64 bits so that any percentage the
// command line gives, and any weighted sum of three 8-bit values, is exact.
int64_t RED = 77;
int64_t GREEN = 151;
int64_t BLUE = 29;

pix::CompressChoice choice = {0xFFFF, 0, 75, JPEGCOLORMODE_RGB, 0};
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

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = -1;  // every failure: usage, input, checks, output, reads, writes

// ---------------------------------------------------------------- pixels

int64_t percentWeight(const char* arg) { return (static_cast<int64_t>(std::atoi(arg)) * 255 + 127) / 100; }

// A weighted sum over 256, saturated: weights whose sum exceeds 256, or
// negative ones, would otherwise wrap around.
uint8_t gray(int64_t r, int64_t g, int64_t b) {
  int64_t v = (RED * r + GREEN * g + BLUE * b) >> 8;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void compresscontig(uint8_t* out, const uint8_t* rgb, uint32_t n) {
  for (uint32_t i = 0; i < n; i++, rgb += 3) out[i] = gray(rgb[0], rgb[1], rgb[2]);
}

void compresssep(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) out[i] = gray(r[i], g[i], b[i]);
}

void compresspalette(uint8_t* out, const uint8_t* data, uint32_t n, const std::vector<uint16_t>& rmap,
                     const std::vector<uint16_t>& gmap, const std::vector<uint16_t>& bmap) {
  for (uint32_t i = 0; i < n; i++) out[i] = gray(rmap[data[i]], gmap[data[i]], bmap[data[i]]);
}

// 16 when any of the first n entries needs more than 8 bits.
int checkcmap(TIFF* tif, uint32_t n, const uint16_t* r, const uint16_t* g, const uint16_t* b) {
  for (uint32_t i = 0; i < n; i++)
    if (r[i] >= 256 || g[i] >= 256 || b[i] >= 256) return 16;
  TIFFWarning(TIFFFileName(tif), "Assuming 8-bit colormap");
  return 8;
}

// ---------------------------------------------------------------- conversion

int convert(const char* inname, const char* outname) {
  unsigned long readErrors = 0;
  pix::TiffPtr in(pix::openCountingErrors(inname, &readErrors));
  if (!in) return EXIT_FAIL;
  uint16_t photometric = 0, samplesperpixel = 1, bitspersample = 1, config = PLANARCONFIG_CONTIG;
  uint32_t w = 0, h = 0;
  TIFFGetField(in.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  if (photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_PALETTE) {
    std::fprintf(stderr, "%s: Bad photometric; can only handle RGB and Palette images.\n", inname);
    return EXIT_FAIL;
  }
  // RGB rows are read as three samples per pixel, palette rows as one.
  TIFFGetFieldDefaulted(in.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel);
  if (samplesperpixel != (photometric == PHOTOMETRIC_RGB ? 3 : 1)) {
    std::fprintf(stderr, "%s: Bad samples/pixel %u.\n", inname, samplesperpixel);
    return EXIT_FAIL;
  }
  TIFFGetFieldDefaulted(in.get(), TIFFTAG_BITSPERSAMPLE, &bitspersample);
  if (bitspersample != 8) {
    std::fprintf(stderr, " %s: Sorry, only handle 8-bit samples.\n", inname);
    return EXIT_FAIL;
  }
  TIFFGetField(in.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(in.get(), TIFFTAG_PLANARCONFIG, &config);
  const bool separateRgb = photometric == PHOTOMETRIC_RGB && config == PLANARCONFIG_SEPARATE;
  if (config != PLANARCONFIG_CONTIG && config != PLANARCONFIG_SEPARATE) {
    std::fprintf(stderr, "%s: Can not handle planar configuration %u.\n", inname, config);
    return EXIT_FAIL;
  }

  // Palette maps are borrowed from the input; the copies may be rescaled.
  std::vector<uint16_t> red, green, blue;
  if (photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(in.get(), TIFFTAG_COLORMAP, &r, &g, &b)) {
      std::fprintf(stderr, "%s: Missing colormap.\n", inname);
      return EXIT_FAIL;
    }
    const uint32_t n = 1u << bitspersample;
    red.assign(r, r + n);
    green.assign(g, g + n);
    blue.assign(b, b + n);
    if (checkcmap(in.get(), n, r, g, b) == 16)
      for (std::vector<uint16_t>* m : {&red, &green, &blue})
        for (uint16_t& v : *m) v = static_cast<uint16_t>(v * 255u / 65535u);
  }

  pix::RowReader rows;
  switch (pix::initRowReader(rows, in.get())) {
    case pix::ROWS_OK:
      break;
    case pix::ROWS_NO_MEMORY:
      std::fprintf(stderr, "%s: Not enough memory for the input rows.\n", inname);
      return EXIT_FAIL;
    default:
      std::fprintf(stderr, "%s: Can not read rows of a %ux%u image.\n", inname, w, h);
      return EXIT_FAIL;
  }

  if (pix::outputIsAnInput("pixgray", &inname, 1, outname)) {
    return EXIT_FAIL;
  }
  pix::TiffPtr out(TIFFOpen(outname, "w"));
  if (!out) return EXIT_FAIL;
  TIFFSetField(out.get(), TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out.get(), TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(out.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  pix::cpTags(in.get(), out.get(), pix::kCopyTags);
  if (choice.compression != 0xFFFF) {
    TIFFSetField(out.get(), TIFFTAG_COMPRESSION, choice.compression);
    switch (choice.compression) {
      case COMPRESSION_LZW:
      case COMPRESSION_DEFLATE:
        if (choice.predictor != 0) TIFFSetField(out.get(), TIFFTAG_PREDICTOR, choice.predictor);
        break;
      case COMPRESSION_JPEG:
        TIFFSetField(out.get(), TIFFTAG_JPEGQUALITY, choice.quality);
        TIFFSetField(out.get(), TIFFTAG_JPEGCOLORMODE, choice.jpegcolormode);
        break;
      default:
        break;
    }
  }
  TIFFSetField(out.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  const std::string thing = std::string("B&W version of ") + inname;
  TIFFSetField(out.get(), TIFFTAG_IMAGEDESCRIPTION, thing.c_str());
  TIFFSetField(out.get(), TIFFTAG_SOFTWARE, "pixgray");

  const tmsize_t outsize = TIFFScanlineSize(out.get());
  pix::TiffBuf outbuf = pix::allocZeroed(outsize);
  const uint16_t planes = separateRgb ? 3 : 1;
  pix::TiffBuf inbuf = pix::allocZeroed(rows.rowBytes * planes);
  int status = EXIT_OK;
  if (!outbuf || !inbuf || outsize < static_cast<tmsize_t>(w)) {
    std::fprintf(stderr, "%s: Not enough memory for a %ux%u image.\n", inname, w, h);
    status = EXIT_FAIL;
  }
  TIFFSetField(out.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out.get(), rowsperstrip));

  // Errors the library reported while opening do not make the file
  // unreadable; those reported while reading its rows do.
  const unsigned long openErrors = readErrors;
  for (uint32_t row = 0; row < h && status == EXIT_OK; row++) {
    uint8_t* p = inbuf.get();
    for (uint16_t s = 0; s < planes && status == EXIT_OK; s++)
      if (!pix::readRow(rows, row, s, p + s * rows.rowBytes) || readErrors != openErrors) {
        std::fprintf(stderr, "%s: Read error at row %u.\n", inname, row);
        status = EXIT_FAIL;
      }
    if (status != EXIT_OK) break;
    if (photometric == PHOTOMETRIC_PALETTE)
      compresspalette(outbuf.get(), p, w, red, green, blue);
    else if (separateRgb)
      compresssep(outbuf.get(), p, p + rows.rowBytes, p + 2 * rows.rowBytes, w);
    else
      compresscontig(outbuf.get(), p, w);
    if (TIFFWriteScanline(out.get(), outbuf.get(), row, 0) < 0) {
      std::fprintf(stderr, "%s: Write error at row %u.\n", outname, row);
      status = EXIT_FAIL;
    }
  }
  // The last strip and the directory are written here: left to the close,
  // a failure to write them would go unreported.
  if (status == EXIT_OK && !TIFFFlush(out.get())) {
    std::fprintf(stderr, "%s: Write error.\n", outname);
    status = EXIT_FAIL;
  }
  out.reset();
  if (status != EXIT_OK) pix::removeFailedOutput(outname);
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'R':
        RED = percentWeight(optarg);
        break;
      case 'G':
        GREEN = percentWeight(optarg);
        break;
      case 'B':
        BLUE = percentWeight(optarg);
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'c':
        if (pix::processCompressOptions(pix::kPixheadlessCompress, choice, optarg) != pix::COMPRESS_OK)
          pix::usage(stuff);
        break;
      default:
        pix::usage(stuff);
    }
  }
  // Arguments after the second file name are ignored.
  if (argc - optind < 2) pix::usage(stuff);
  return convert(argv[optind], argv[optind + 1]);
}
