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

#include "common/compress.h"
#include "common/rows.h"
#include "common/tiffout.h"
#include "common/util.h"
#include "common/tiffopen.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:t:bn";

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

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;       // a directory could not be converted or written
constexpr int EXIT_NO_OUTPUT = -2;   // 254
constexpr int EXIT_USAGE = -1;       // 255
constexpr int EXIT_UNKNOWN_OPTION = 0;

// ---------------------------------------------------------------- input errors

// The RGBA readers are asked not to stop at a damaged strip or tile, so the
// only sign of one is the library's error message. Each input gets its own
// handler that lets the library print the message and counts it; a
// count that grows during a read makes the directory fail.
struct InputErrors {
  unsigned long count = 0;
};

TIFF* openInput(const char* name, InputErrors* errors) {
  return pix::openCountingErrors(name, &errors->count);
}

// ---------------------------------------------------------------- pixels

// The readers deliver words with red in the low byte; on a host that puts
// the high byte first they are swapped so the bytes read R, G, B, A.
void toBytes(uint32_t* p, tmsize_t n) {
  if constexpr (std::endian::native == std::endian::big) TIFFSwabArrayOfLong(p, n);
  else (void)p, (void)n;
}

// RGBA to RGB in place, dropping alpha without compositing.
void dropAlpha(uint8_t* p, size_t pixels) {
  const uint8_t* s = p;
  uint8_t* d = p;
  for (size_t i = 0; i < pixels; i++, s += 4, d += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
}

unsigned bytesPerPixel() { return no_alpha ? 3 : 4; }

// Reverses the order of `rows` rows of `width` pixels, which the strip and
// tile readers deliver bottom row first.
void flipRows(uint32_t* buf, uint32_t* scratch, uint32_t width, uint32_t rows) {
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (uint32_t i = 0; i < rows / 2; i++) {
    uint32_t* top = buf + static_cast<size_t>(i) * width;
    uint32_t* bottom = buf + static_cast<size_t>(rows - 1 - i) * width;
    std::memcpy(scratch, top, rowBytes);
    std::memcpy(top, bottom, rowBytes);
    std::memcpy(bottom, scratch, rowBytes);
  }
}

bool cvt_whole_image(TIFF* in, TIFF* out, InputErrors* errors) {
  uint32_t width = 0, height = 0;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
  uint64_t pixels = 0;
  if (width == 0 || height == 0 || !pix::checkedSize({width, height}, &pixels, pix::kMaxAlloc / 4)) {
    TIFFError(TIFFFileName(in), "Malformed input file; can't allocate buffer for raster of %lux%lu size",
              static_cast<unsigned long>(width), static_cast<unsigned long>(height));
    return false;
  }
  rowsperstrip = TIFFDefaultStripSize(out, rowsperstrip);
  if (rowsperstrip == 0) rowsperstrip = 1;
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsperstrip);

  pix::TiffBuf raster = pix::allocRaster(static_cast<tmsize_t>(pixels * 4));
  if (!raster) {
    TIFFError(TIFFFileName(in), "Requested buffer size is %lu elements %lu each",
              static_cast<unsigned long>(pixels), 4ul);
    return false;
  }
  uint32_t* words = reinterpret_cast<uint32_t*>(raster.get());
  const unsigned before = errors->count;
  if (!TIFFReadRGBAImageOriented(in, width, height, words, ORIENTATION_TOPLEFT, 0) ||
      errors->count != before)
    return false;
  toBytes(words, static_cast<tmsize_t>(pixels));
  if (no_alpha) dropAlpha(raster.get(), static_cast<size_t>(pixels));

  const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel();
  for (uint32_t row = 0; row < height; row += rowsperstrip) {
    const uint32_t rows = std::min(rowsperstrip, height - row);
    if (TIFFWriteEncodedStrip(out, row / rowsperstrip, raster.get() + row * rowBytes,
                              static_cast<tmsize_t>(rows * rowBytes)) == -1)
      return false;
    if (rowsperstrip >= height - row) break;  // no wrap past 2^32 rows
  }
  return true;
}

bool cvt_by_strip(TIFF* in, TIFF* out, InputErrors* errors) {
  uint32_t width = 0, height = 0;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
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
  pix::TiffBuf raster = pix::allocZeroed(static_cast<tmsize_t>(pixels * 4));
  if (!raster) {
    TIFFError(TIFFFileName(in), "No space for raster buffer");
    return false;
  }
  pix::TiffBuf scratch = pix::allocZeroed(static_cast<tmsize_t>(width) * 4);
  if (!scratch) {
    TIFFError(TIFFFileName(in), "No space for raster scanline buffer");
    return false;
  }
  uint32_t* words = reinterpret_cast<uint32_t*>(raster.get());
  for (uint32_t row = 0; row < height; row += rowsperstrip) {
    const unsigned before = errors->count;
    if (!TIFFReadRGBAStrip(in, row, words) || errors->count != before) return false;
    const uint32_t rows = std::min(rowsperstrip, height - row);
    const size_t n = static_cast<size_t>(rows) * width;
    toBytes(words, static_cast<tmsize_t>(n));
    flipRows(words, reinterpret_cast<uint32_t*>(scratch.get()), width, rows);
    if (no_alpha) dropAlpha(raster.get(), n);
    if (TIFFWriteEncodedStrip(out, row / rowsperstrip, raster.get(),
                              static_cast<tmsize_t>(n * bytesPerPixel())) == -1)
      return false;
    if (rowsperstrip >= height - row) break;
  }
  return true;
}

bool cvt_by_tile(TIFF* in, TIFF* out, InputErrors* errors) {
  uint32_t width = 0, height = 0, tw = 0, tl = 0;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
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
  pix::TiffBuf raster = pix::allocZeroed(static_cast<tmsize_t>(pixels * 4));
  if (!raster) {
    TIFFError(TIFFFileName(in), "No space for raster buffer");
    return false;
  }
  pix::TiffBuf scratch = pix::allocZeroed(static_cast<tmsize_t>(tw) * 4);
  if (!scratch) {
    TIFFError(TIFFFileName(in), "No space for raster scanline buffer");
    return false;
  }
  uint32_t* words = reinterpret_cast<uint32_t*>(raster.get());
  const size_t n = static_cast<size_t>(pixels);
  for (uint32_t row = 0; row < height; row += tl) {
    for (uint32_t col = 0; col < width; col += tw) {
      const unsigned before = errors->count;
      if (!TIFFReadRGBATile(in, col, row, words) || errors->count != before) return false;
      toBytes(words, static_cast<tmsize_t>(n));
      flipRows(words, reinterpret_cast<uint32_t*>(scratch.get()), tw, tl);
      if (no_alpha) dropAlpha(raster.get(), n);
      if (TIFFWriteEncodedTile(out, TIFFComputeTile(out, col, row, 0, 0), raster.get(),
                               static_cast<tmsize_t>(n * bytesPerPixel())) == -1)
        return false;
      if (tw >= width - col) break;
    }
    if (tl >= height - row) break;
  }
  return true;
}

bool tiffcvt(TIFF* in, TIFF* out, InputErrors* errors) {
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts or runs for minutes on one that lies: check it first.
  if (!pix::jbigHeadersFit(in)) return false;
  uint32_t width = 0, length = 0, longv = 0;
  uint16_t shortv = 0;
  float floatv = 0;
  char* stringv = nullptr;  // borrowed from the input handle

  if (TIFFGetField(in, TIFFTAG_SUBFILETYPE, &longv)) TIFFSetField(out, TIFFTAG_SUBFILETYPE, longv);
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, length);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_COMPRESSION, choice.compression);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  if (TIFFGetField(in, TIFFTAG_FILLORDER, &shortv)) TIFFSetField(out, TIFFTAG_FILLORDER, shortv);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (!no_alpha) {
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 4);
    uint16_t v[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, v);
  } else {
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
  }
  if (TIFFGetField(in, TIFFTAG_XRESOLUTION, &floatv)) TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<double>(floatv));
  if (TIFFGetField(in, TIFFTAG_YRESOLUTION, &floatv)) TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<double>(floatv));
  if (TIFFGetField(in, TIFFTAG_RESOLUTIONUNIT, &shortv)) TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, shortv);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_SOFTWARE, TIFFGetVersion());
  if (TIFFGetField(in, TIFFTAG_DOCUMENTNAME, &stringv)) TIFFSetField(out, TIFFTAG_DOCUMENTNAME, stringv);

  if (!process_by_block) return cvt_whole_image(in, out, errors);
  // The strip and tile readers hand out blocks as stored; only the whole
  // image reader puts the rows of other orientations in display order.
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
  if (orientation != ORIENTATION_TOPLEFT) return cvt_whole_image(in, out, errors);
  if (TIFFIsTiled(in)) return cvt_by_tile(in, out, errors);
  return cvt_by_strip(in, out, errors);
}

}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'b':
        process_by_block = 1;
        break;
      case 'c':
        if (pix::processCompressOptions(pix::kPixflattenCompress, choice, optarg) != pix::COMPRESS_OK)
          pix::usage(stuff, EXIT_USAGE);
        break;
      case 'r':
      case 't':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'n':
        no_alpha = 1;
        break;
      default:
        pix::usage(stuff, EXIT_UNKNOWN_OPTION);
    }
  }
  if (argc - optind < 2) pix::usage(stuff, EXIT_USAGE);

  // Opening the output truncates it: one that is also an input (through a
  // link too) would be destroyed before it is read.
  if (pix::outputIsAnInput("pixflatten", argv + optind, argc - 1 - optind, argv[argc - 1])) return EXIT_NO_OUTPUT;
  pix::TiffPtr out(pix::openTiffOut(argv[argc - 1], "w"));
  if (!out) return EXIT_NO_OUTPUT;
  for (int i = optind; i < argc - 1; i++) {
    InputErrors errors;
    pix::TiffPtr in(openInput(argv[i], &errors));
    if (!in) continue;
    for (;;) {
      if (!tiffcvt(in.get(), out.get(), &errors) || !TIFFWriteDirectory(out.get())) return EXIT_FAILED;
      // The end of the chain is quiet; a next directory that cannot be
      // read is an error, and its images would be lost.
      const unsigned before = errors.count;
      if (!TIFFReadDirectory(in.get())) {
        if (errors.count != before) return EXIT_FAILED;
        break;
      }
    }
  }
  // The directory is written; a failed flush of what TIFFClose still has
  // to write would go unseen.
  if (!pix::finishTiffOut(out.get())) return EXIT_FAILED;
  return EXIT_OK;
}
