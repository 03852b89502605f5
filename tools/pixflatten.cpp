// pixflatten: every image of one or more TIFF inputs as 8-bit RGB with
// associated alpha (or without alpha on request), rendered by the library's
// RGBA readers, into one output file. The whole image is read at once, or
// with -b strip by strip or tile by tile in the input's own structure.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

#include "common/blocksinfile.h"
#include "common/compress.h"
#include "common/convertall.h"
#include "common/rgbabands.h"
#include "common/memory.h"
#include "common/guards.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:t:bn";

// Exact words only; the output is always 8-bit RGB or RGBA, so WebP too.
const pix::CompressVariant kCompressDialect = {
    .words = pix::kJpegFamilyWords | pix::kModernWords | pix::CW_WEBP,
    .form = pix::kExactWordsOnly,
};
pix::CompressChoice choice = {COMPRESSION_PACKBITS, 0, 75, JPEGCOLORMODE_RGB, 0};
uint32_t rowsperstrip = 0xFFFFFFFF;
int process_by_block = 0;
int no_alpha = 0;

const char* const stuff[] = {
    "usage: pixflatten [-c comp] [-r rows] [-b] input... output",
    "where comp is one of the following compression algorithms:",
    " jpeg\t\tJPEG encoding",
    " zip\t\tLempel-Ziv & Welch encoding",
    " lzw\t\tLempel-Ziv & Welch encoding",
    " packbits\tPackBits encoding",
    " none\t\tno compression",
    "and the other options are:",
    " -r\trows/strip",
    " -b (progress by block rather than as a whole image)",
    " -n don't emit alpha component.",
    nullptr,
};

// ---------------------------------------------------------------- statuses

enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,      // an image not converted (also for want of memory), or an input not opened
  kExitInput = 1,
  kExitNoMemory = 1,
  kExitOutput = 254,     // the output cannot be created, or is an input
  kExitUsage = 255,      // also an unknown option letter
};

const pix::ConvertStatuses kStatuses = {
    .ok = kExitOk, .failure = kExitFailure, .input = kExitInput, .output = kExitOutput, .noMemory = kExitNoMemory};

// ---------------------------------------------------------------- input errors

// Each input gets its own error handler that lets the library print the
// message and counts it: a count that grows during a read makes the
// directory fail, also where the library's read still reports success.
using pix::InputErrors;

// ---------------------------------------------------------------- pixels

// The readers deliver words with red in the low byte; on a host that puts
// the high byte first they are swapped so the bytes read R, G, B, A.
void toBytes(uint32_t* p, tmsize_t n) {
  if constexpr (std::endian::native == std::endian::big) TIFFSwabArrayOfLong(p, n);
  else (void)p, (void)n;
}

unsigned bytesPerPixel() { return no_alpha ? 3 : 4; }

// Rendered rows to the output's samples: the bytes R, G, B and A, or with
// -n R, G and B (alpha dropped without compositing).
tmsize_t toSamples(const void*, void*, const uint32_t* rows, uint32_t width, uint32_t n, uint8_t* buf) {
  const size_t pixels = static_cast<size_t>(width) * n;
  if (no_alpha) {
    for (size_t i = 0; i < pixels; i++, buf += 3) {
      const uint32_t v = rows[i];
      buf[0] = static_cast<uint8_t>(v);
      buf[1] = static_cast<uint8_t>(v >> 8);
      buf[2] = static_cast<uint8_t>(v >> 16);
    }
    return static_cast<tmsize_t>(pixels * 3);
  }
  std::memcpy(buf, rows, pixels * 4);
  toBytes(reinterpret_cast<uint32_t*>(buf), static_cast<tmsize_t>(pixels));
  return static_cast<tmsize_t>(pixels * 4);
}

const pix::RgbaConverter kToSamples = {.convert = toSamples};

// The whole image in display order (the output's width is the stored
// height for orientations 5-8), in the library's default strips or -r's.
bool cvt_whole_image(TIFF* in, TIFF* out, const pix::RgbaFacts& f, InputErrors* errors) {
  const uint32_t width = f.width, height = f.height;
  uint64_t pixels = 0;
  if (width == 0 || height == 0 || !pix::checkedSize({width, height}, &pixels, pix::kMaxAlloc / 4)) {
    TIFFError(TIFFFileName(in), "Malformed input file; can't allocate buffer for raster of %lux%lu size",
              static_cast<unsigned long>(width), static_cast<unsigned long>(height));
    return false;
  }
  rowsperstrip = TIFFDefaultStripSize(out, rowsperstrip);
  if (rowsperstrip == 0) rowsperstrip = 1;
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
  return pix::writeRgbaStrips(in, out, f, rowsperstrip, kToSamples, &errors->count);
}

bool cvt_by_strip(TIFF* in, TIFF* out, const pix::RgbaFacts& f, InputErrors* errors) {
  const uint32_t width = f.width, height = f.height;
  // One strip of the whole image when the field is absent or larger than
  // the image (the common 2^32 - 1).
  rowsperstrip = height;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
  rowsperstrip = std::clamp<uint32_t>(rowsperstrip, 1, std::max<uint32_t>(height, 1));
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsperstrip);

  uint64_t pixels = 0;
  if (width == 0 || height == 0 || !pix::checkedSize({width, rowsperstrip}, &pixels, pix::kMaxAlloc / 4)) {
    TIFFError(TIFFFileName(in), "Can't allocate buffer for raster of size %lux%lu",
              static_cast<unsigned long>(width), static_cast<unsigned long>(rowsperstrip));
    return false;
  }
  return pix::writeRgbaBlocks(in, out, f, kToSamples, &errors->count);
}

bool cvt_by_tile(TIFF* in, TIFF* out, const pix::RgbaFacts& f, InputErrors* errors) {
  uint32_t tw = 0, tl = 0;
  if (!TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(in, TIFFTAG_TILELENGTH, &tl)) {
    TIFFError(TIFFFileName(in), "Source image not tiled");
    return false;
  }
  TIFFSetField(out, TIFFTAG_TILEWIDTH, tw);
  TIFFSetField(out, TIFFTAG_TILELENGTH, tl);
  uint64_t pixels = 0;
  if (tw == 0 || tl == 0 || !pix::checkedSize({tw, tl}, &pixels, pix::kMaxAlloc / 4)) {
    TIFFError(TIFFFileName(in), "Can't allocate buffer for raster of size %lux%lu", static_cast<unsigned long>(tw),
              static_cast<unsigned long>(tl));
    return false;
  }
  return pix::writeRgbaBlocks(in, out, f, kToSamples, &errors->count);
}

bool tiffcvt(TIFF* in, TIFF* out, InputErrors* errors) {
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts or runs for minutes on one that lies: check it first.
  if (!pix::jbigHeadersFit(in) || !pix::blocksInFile(in)) return false;
  const pix::RgbaFacts f = pix::rgbaFacts(in, true);
  if (pix::refuseCodec("pixflatten", choice,
                       {.spp = static_cast<uint16_t>(bytesPerPixel()), .width = f.transposed ? f.height : f.width}))
    return false;
  pix::setRgbaOutputFields(in, out, f, choice,
                           {.spp = static_cast<uint16_t>(bytesPerPixel()), .alpha = !no_alpha});

  // The strip and tile readers hand out blocks as stored; only the whole
  // image conversion puts the rows of other orientations in display order.
  if (!process_by_block || f.orientation != ORIENTATION_TOPLEFT) return cvt_whole_image(in, out, f, errors);
  if (TIFFIsTiled(in)) return cvt_by_tile(in, out, f, errors);
  return cvt_by_strip(in, out, f, errors);
}

// Reads the options into the settings above: kExitOk to go on, else the
// status to end with after the usage text.
int parseOptions(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'b':
        process_by_block = 1;
        break;
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) return kExitUsage;
        break;
      case 'r':
      case 't':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'n':
        no_alpha = 1;
        break;
      default:
        return kExitUsage;
    }
  }
  if (argc - optind < 2) return kExitUsage;
  return kExitOk;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = parseOptions(argc, argv); status != kExitOk) {
    pix::printUsage(stuff);
    return status;
  }

  return pix::convertFiles("pixflatten", argv + optind, argc - optind, tiffcvt, kStatuses);
}
