// pixflatten: every image of one or more TIFF inputs as 8-bit RGB with
// associated alpha (or without alpha on request), rendered by the library's
// RGBA readers, into one output file. The whole image is read at once, or
// with -b strip by strip or tile by tile in the input's own structure.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <tiffio.h>

#include "common/codecs.h"
#include "common/blocksinfile.h"
#include "common/compress.h"
#include "common/convertall.h"
#include "common/metadata.h"
#include "common/rows.h"
#include "common/memory.h"
#include "common/files.h"
#include "common/opening.h"
#include "common/guards.h"
#include "common/stdstreams.h"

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
  kExitUnsupported = 1,
  kExitOutput = 254,     // the output cannot be created, or is an input
  kExitUsage = 255,      // also an unknown option letter
};

// ---------------------------------------------------------------- input errors

// Each input gets its own error handler that lets the library print the
// message and counts it: a count that grows during a read makes the
// directory fail, also where the library's read still reports success.
using pix::InputErrors;

// What a directory is, as far as the way it is read depends on it.
struct ImageFacts {
  uint32_t width = 0, height = 0;  // as stored
  uint16_t orientation = ORIENTATION_TOPLEFT;
  bool transposed = false;         // orientations 5-8: stored rows are display columns
  bool ownAlpha = false;           // grey with alpha the library renders wrong (see greyAlpha)
  bool ownGrey = false;            // 16-bit grey tiles with a partial right edge, likewise
  bool ownSamples = false;         // either: the samples are read and converted here
  bool associated = false;
  bool minIsWhite = false;
  uint16_t bps = 8;
};

ImageFacts factsOf(TIFF* in) {
  ImageFacts f;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &f.height);
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &f.orientation);
  f.transposed = f.orientation >= ORIENTATION_LEFTTOP && f.orientation <= ORIENTATION_LEFTBOT;
  uint16_t photometric = 0, spp = 1, nextra = 0;
  uint16_t* extra = nullptr;  // borrowed
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &f.bps);
  if ((photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) && spp == 2 &&
      (f.bps == 8 || f.bps == 16) && TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &nextra, &extra) && nextra >= 1) {
    f.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    f.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    // The RGBA reader does not premultiply grey with unassociated alpha, at
    // 16 bits it drops the alpha altogether, and it gets the edge tiles and
    // separate min-is-white planes of 8-bit grey alpha wrong: all of it is
    // read here.
    f.ownAlpha = extra[0] == EXTRASAMPLE_UNASSALPHA || f.associated;
  }
  // The library's reader gets the edge pixels of 16-bit grey in tiles wrong
  // where the tiles reach past the right edge of the image.
  uint32_t tw = 0;
  if ((photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) && spp == 1 && f.bps == 16 &&
      TIFFIsTiled(in) && TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw) && tw > 0 && f.width % tw != 0) {
    f.ownGrey = true;
    f.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
  }
  f.ownSamples = f.ownAlpha || f.ownGrey;
  return f;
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

// Greyscale with alpha is read here from the stored samples, since the
// library's reader gets it wrong: grey as the library maps it (the high
// byte of 16-bit samples, min-is-white inverted), alpha scaled to 8 bits as
// the library scales RGB's, colour premultiplied by it as the library does
// for RGB with unassociated alpha (associated colour kept within its alpha),
// so the output's associated alpha holds.

// n pixels from grey samples g and alpha samples a (null: opaque), each
// `step` samples apart (16-bit samples in host order), to bytes R, G, B, A.
void greyAlphaPixels(const ImageFacts& f, const uint8_t* g, const uint8_t* a, unsigned step, uint32_t n,
                     uint8_t* out) {
  for (uint32_t x = 0; x < n; x++, out += 4) {
    const size_t i = static_cast<size_t>(x) * step;
    unsigned grey, alpha = 255;
    if (f.bps == 16) {
      grey = reinterpret_cast<const uint16_t*>(g)[i] >> 8;
      if (a) alpha = (reinterpret_cast<const uint16_t*>(a)[i] * 255u + 32767u) / 65535u;
    } else {
      grey = g[i];
      if (a) alpha = a[i];
    }
    if (f.minIsWhite) grey = 255 - grey;
    const unsigned c = !a ? grey : f.associated ? std::min(grey, alpha) : (grey * alpha + 127) / 255;
    out[0] = out[1] = out[2] = static_cast<uint8_t>(c);
    out[3] = static_cast<uint8_t>(alpha);
  }
}

// Rows of a stripped or whole image, asked for in increasing order.
struct GreyAlphaRows {
  pix::RowReader rr;
  pix::TiffBuf grey, alpha;  // one row of each plane
};

bool beginGreyAlphaRows(TIFF* in, GreyAlphaRows* r) {
  if (pix::initRowReader(r->rr, in) != pix::ROWS_OK) {
    TIFFError(TIFFFileName(in), "Cannot read the alpha samples");
    return false;
  }
  r->grey = pix::allocZeroed(r->rr.rowBytes);
  if (r->rr.planes > 1) r->alpha = pix::allocZeroed(r->rr.rowBytes);
  if (!r->grey || (r->rr.planes > 1 && !r->alpha)) {
    TIFFError(TIFFFileName(in), "No space for raster scanline buffer");
    return false;
  }
  return true;
}

bool greyAlphaRows(TIFF* in, const ImageFacts& f, GreyAlphaRows* r, uint32_t first, uint32_t rows, uint32_t* words) {
  const bool separate = r->rr.planes > 1;
  const size_t sampleBytes = f.bps / 8;
  for (uint32_t y = 0; y < rows; y++) {
    if (!pix::readRow(r->rr, first + y, 0, r->grey.get()) ||
        (separate && !pix::readRow(r->rr, first + y, 1, r->alpha.get()))) {
      TIFFError(TIFFFileName(in), "Read error at row %u", static_cast<unsigned>(first + y));
      return false;
    }
    const uint8_t* g = r->grey.get();
    const uint8_t* a = !f.ownAlpha ? nullptr : separate ? r->alpha.get() : g + sampleBytes;
    greyAlphaPixels(f, g, a, separate || !f.ownAlpha ? 1 : 2, f.width,
                    reinterpret_cast<uint8_t*>(words + static_cast<size_t>(y) * f.width));
  }
  return true;
}

// The tile at col, row into tw x tl pixels, top row first, the part outside
// the image zero as the library's tile reader leaves it.
bool greyAlphaTile(TIFF* in, const ImageFacts& f, uint32_t col, uint32_t row, uint32_t tw, uint32_t tl,
                   pix::TiffBuf bufs[2], uint32_t* words) {
  uint16_t config = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &config);
  const bool separate = config == PLANARCONFIG_SEPARATE && f.ownAlpha;
  const tmsize_t size = TIFFTileSize(in);
  for (int plane = 0; plane < (separate ? 2 : 1); plane++) {
    if (!bufs[plane]) bufs[plane] = pix::allocZeroed(size);
    if (!bufs[plane]) {
      TIFFError(TIFFFileName(in), "No space for raster buffer");
      return false;
    }
    if (TIFFReadTile(in, bufs[plane].get(), col, row, 0, static_cast<uint16_t>(plane)) < 0) {
      TIFFError(TIFFFileName(in), "Read error at row %u", static_cast<unsigned>(row));
      return false;
    }
  }
  std::memset(words, 0, static_cast<size_t>(tw) * tl * 4);
  const uint32_t cols = std::min(tw, f.width - col), rows = std::min(tl, f.height - row);
  const size_t sampleBytes = f.bps / 8;
  const unsigned step = f.ownAlpha && !separate ? 2 : 1;
  const size_t rowBytes = static_cast<size_t>(tw) * sampleBytes * step;
  for (uint32_t y = 0; y < rows; y++) {
    const uint8_t* g = bufs[0].get() + y * rowBytes;
    const uint8_t* a = !f.ownAlpha ? nullptr : separate ? bufs[1].get() + y * rowBytes : g + sampleBytes;
    greyAlphaPixels(f, g, a, step, cols, reinterpret_cast<uint8_t*>(words + static_cast<size_t>(y) * tw));
  }
  return true;
}

// Stored rows (top row first) into display order, for the orientations
// the library's reader does not turn: 2-4 in place; 5-8 transposed into
// `display` (stored height x stored width).
void toDisplay(uint32_t* s, uint32_t sw, uint32_t sh, uint16_t o, uint32_t* display) {
  if (o == ORIENTATION_TOPRIGHT || o == ORIENTATION_BOTRIGHT)
    for (uint32_t y = 0; y < sh; y++)
      std::reverse(s + static_cast<size_t>(y) * sw, s + static_cast<size_t>(y + 1) * sw);
  if (o == ORIENTATION_BOTRIGHT || o == ORIENTATION_BOTLEFT)
    for (uint32_t y = 0; y < sh / 2; y++)
      std::swap_ranges(s + static_cast<size_t>(y) * sw, s + static_cast<size_t>(y + 1) * sw,
                       s + static_cast<size_t>(sh - 1 - y) * sw);
  if (o < ORIENTATION_LEFTTOP || o > ORIENTATION_LEFTBOT) return;
  // Stored row r is display column r (5, 8) or the mirror of it (6, 7);
  // stored column c is display row c (5, 6) or its mirror (7, 8).
  const uint32_t dw = sh, dh = sw;
  const bool mirrorX = o == ORIENTATION_RIGHTTOP || o == ORIENTATION_RIGHTBOT;
  const bool mirrorY = o == ORIENTATION_RIGHTBOT || o == ORIENTATION_LEFTBOT;
  for (uint32_t dy = 0; dy < dh; dy++) {
    const uint32_t col = mirrorY ? dh - 1 - dy : dy;
    uint32_t* d = display + static_cast<size_t>(dy) * dw;
    for (uint32_t dx = 0; dx < dw; dx++) d[dx] = s[static_cast<size_t>(mirrorX ? dw - 1 - dx : dx) * sw + col];
  }
}

// The library's reader stops at a strip that holds nothing (offset and
// byte count 0, as GDAL writes them): such strips are converted here from
// zero samples by the reader's own conversion, the others read by it.
// Interleaved samples in stored order only.
int renderSparseStrips(TIFF* in, TIFFRGBAImage* img, uint32_t* words, uint32_t width, uint32_t first, uint32_t rows) {
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  const uint32_t height = img->height;
  if (rps == 0 || rps > height) rps = height;
  const uint64_t end = static_cast<uint64_t>(first) + rows;
  pix::TiffBuf zeros;
  for (uint64_t row = first; row < end;) {
    const uint32_t strip = TIFFComputeStrip(in, static_cast<uint32_t>(row), 0);
    const uint64_t stripEnd = std::min<uint64_t>((static_cast<uint64_t>(row / rps) + 1) * rps, end);
    const uint32_t n = static_cast<uint32_t>(stripEnd - row);
    uint32_t* dst = words + (row - first) * width;
    if (pix::isSparseBlock(in, strip)) {
      if (!zeros) zeros = pix::allocZeroed(TIFFVStripSize(in, rps));
      if (!zeros) return 0;
      img->put.contig(img, dst, 0, static_cast<uint32_t>(row - first), width, n, 0, 0, zeros.get());
    } else {
      img->row_offset = static_cast<int>(row);
      if (!TIFFRGBAImageGet(img, dst, width, n)) return 0;
    }
    row = stripEnd;
  }
  return 1;
}

// The same for tiles: a tile that holds nothing is converted from zero
// samples, the others are read by the library's reader one at a time.
int renderSparseTiles(TIFF* in, TIFFRGBAImage* img, uint32_t* words, uint32_t width, uint32_t first, uint32_t rows) {
  uint32_t tw = 0, tl = 0;
  TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
  if (tw == 0 || tl == 0) return 0;
  const uint64_t end = static_cast<uint64_t>(first) + rows;
  pix::TiffBuf zeros, piece;
  for (uint64_t y = first; y < end;) {
    const uint64_t yEnd = std::min<uint64_t>((y / tl + 1) * tl, end);
    const uint32_t nh = static_cast<uint32_t>(yEnd - y);
    for (uint64_t x = 0; x < width; x += tw) {
      const uint32_t nw = static_cast<uint32_t>(std::min<uint64_t>(tw, width - x));
      uint32_t* dst = words + (y - first) * width + x;
      const uint32_t tile = TIFFComputeTile(in, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0);
      if (pix::isSparseBlock(in, tile)) {
        if (!zeros) zeros = pix::allocZeroed(TIFFTileSize(in));
        if (!zeros) return 0;
        img->put.contig(img, dst, 0, 0, nw, nh, static_cast<int32_t>(tw - nw), static_cast<int32_t>(width - nw),
                        zeros.get());
        continue;
      }
      if (!piece) piece = pix::allocRaster(static_cast<tmsize_t>(static_cast<uint64_t>(tw) * tl * 4));
      if (!piece) return 0;
      uint32_t* p = reinterpret_cast<uint32_t*>(piece.get());
      img->row_offset = static_cast<int>(y);
      img->col_offset = static_cast<int>(x);
      if (!TIFFRGBAImageGet(img, p, nw, nh)) return 0;
      for (uint32_t r = 0; r < nh; r++)
        std::memcpy(dst + static_cast<uint64_t>(r) * width, p + static_cast<uint64_t>(r) * nw, nw * 4u);
    }
    y = yEnd;
  }
  return 1;
}

// Renders rows first..first + rows - 1 of the stored image top row first,
// turned to `req` as the library's reader turns it, stopping at the first
// block it cannot read: a damaged image of thousands of strips fails at
// once, with one message, not after the attempt on every strip.
bool render(TIFF* in, uint32_t* words, uint32_t width, uint32_t first, uint32_t rows, uint16_t req) {
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(in, emsg) || !TIFFRGBAImageBegin(&img, in, 1, emsg)) {
    TIFFError(TIFFFileName(in), "%s", emsg);
    return false;
  }
  img.req_orientation = req;
  int ok = 0;
  if (req == ORIENTATION_TOPLEFT && img.isContig && pix::hasSparseBlock(in)) {
    ok = TIFFIsTiled(in) ? renderSparseTiles(in, &img, words, width, first, rows)
                         : renderSparseStrips(in, &img, words, width, first, rows);
  } else {
    img.row_offset = static_cast<int>(first);
    ok = TIFFRGBAImageGet(&img, words, width, rows);
  }
  TIFFRGBAImageEnd(&img);
  return ok != 0;
}

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Rows per band of the whole-image conversion. The whole image unless it
// can be rendered in bands that give the very pixels the whole-image read
// would: stored top to bottom, bands of whole input strips or tiles (no
// strip decoded twice) and of whole output strips, the kinds of image the
// library renders by row (subsampled YCbCr outside JPEG it puts together
// by block; old-style JPEG decodes only in sequence).
uint32_t bandRows(TIFF* in, const ImageFacts& f, uint32_t stripRows) {
  const uint32_t height = f.height;
  uint16_t compression = COMPRESSION_NONE, photometric = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  if (f.orientation != ORIENTATION_TOPLEFT || f.ownSamples || compression == COMPRESSION_OJPEG) return height;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_SEPARATED:
      break;
    case PHOTOMETRIC_YCBCR:
      if (compression == COMPRESSION_JPEG) break;
      return height;
    default:
      return height;
  }
  uint32_t inRows = 0;
  if (TIFFIsTiled(in) ? !TIFFGetField(in, TIFFTAG_TILELENGTH, &inRows)
                      : !TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &inRows))
    return height;
  if (inRows == 0 || inRows >= height || stripRows >= height) return height;
  const uint64_t l = inRows / gcd(inRows, stripRows) * stripRows;
  const uint64_t rows = l * ((63 + l) / l);
  constexpr uint64_t kBandBytes = uint64_t{64} << 20;
  if (rows >= height || rows * f.width * 4 > kBandBytes) return height;
  return static_cast<uint32_t>(rows);
}

// Why a write failed, for its message: the system's reason where the file
// refused it (a full disk, a file-size limit); else the codec refused the
// data and has said why itself.

bool writeStrips(TIFF* out, uint8_t* pixels, uint32_t width, uint32_t first, uint32_t rows) {
  const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel();
  for (uint32_t row = 0; row < rows; row += rowsperstrip) {
    const uint32_t n = std::min(rowsperstrip, rows - row);
    const tstrip_t strip = (first + row) / rowsperstrip;
    errno = 0;
    if (TIFFWriteEncodedStrip(out, strip, pixels + row * rowBytes, static_cast<tmsize_t>(n * rowBytes)) == -1) {
      TIFFError(TIFFFileName(out), "Cannot write strip %u (%s)", static_cast<unsigned>(strip), pix::writeReason(errno));
      return false;
    }
    if (rowsperstrip >= rows - row) break;  // no wrap past 2^32 rows
  }
  return true;
}

// The whole image, in bands where they give the same pixels (bandRows),
// else at once; display order, so the output's width is the stored height
// for orientations 5-8.
bool cvt_whole_image(TIFF* in, TIFF* out, const ImageFacts& f, InputErrors* errors) {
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
  const uint32_t band = bandRows(in, f, rowsperstrip);

  pix::TiffBuf raster = pix::allocRaster(static_cast<tmsize_t>(static_cast<uint64_t>(band) * width * 4));
  pix::TiffBuf display;
  if (raster && f.transposed) display = pix::allocRaster(static_cast<tmsize_t>(pixels * 4));
  if (!raster || (f.transposed && !display)) {
    TIFFError(TIFFFileName(in), "Requested buffer size is %lu elements %lu each",
              static_cast<unsigned long>(pixels), 4ul);
    return false;
  }
  uint32_t* words = reinterpret_cast<uint32_t*>(raster.get());
  // Orientations the reader turns right are read turned; the others, and
  // grey with alpha (whose samples are read again in stored order), as
  // stored, and turned here.
  const bool turnHere = f.transposed || (f.ownSamples && f.orientation != ORIENTATION_TOPLEFT);
  const uint16_t req = turnHere ? static_cast<uint16_t>((f.orientation - 1) % 4 + 1) : ORIENTATION_TOPLEFT;
  for (uint32_t first = 0; first < height; first += band) {
    const uint32_t rows = std::min(band, height - first);
    const unsigned long before = errors->count;
    if (f.ownSamples) {
      GreyAlphaRows ga;
      if (!beginGreyAlphaRows(in, &ga) || !greyAlphaRows(in, f, &ga, 0, height, words) || errors->count != before)
        return false;
    } else {
      if (!render(in, words, width, first, rows, req) || errors->count != before) return false;
      toBytes(words, static_cast<tmsize_t>(static_cast<uint64_t>(rows) * width));
    }
    uint32_t* shown = words;
    uint32_t shownWidth = width;
    if (turnHere) {
      toDisplay(words, width, height, f.orientation, reinterpret_cast<uint32_t*>(display.get()));
      if (f.transposed) shown = reinterpret_cast<uint32_t*>(display.get()), shownWidth = height;
    }
    const uint32_t shownRows = f.transposed ? width : rows;
    if (no_alpha) dropAlpha(reinterpret_cast<uint8_t*>(shown), static_cast<size_t>(shownRows) * shownWidth);
    if (!writeStrips(out, reinterpret_cast<uint8_t*>(shown), shownWidth, first, shownRows)) return false;
    if (band >= height - first) break;
  }
  return true;
}

bool cvt_by_strip(TIFF* in, TIFF* out, const ImageFacts& f, InputErrors* errors) {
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
  GreyAlphaRows ga;
  if (f.ownSamples && !beginGreyAlphaRows(in, &ga)) return false;
  uint32_t* words = reinterpret_cast<uint32_t*>(raster.get());
  for (uint32_t row = 0; row < height; row += rowsperstrip) {
    const unsigned long before = errors->count;
    const uint32_t rows = std::min(rowsperstrip, height - row);
    const size_t n = static_cast<size_t>(rows) * width;
    if (f.ownSamples) {
      if (!greyAlphaRows(in, f, &ga, row, rows, words) || errors->count != before) return false;
    } else {
      if (!TIFFReadRGBAStripExt(in, row, words, 1) || errors->count != before) return false;
      toBytes(words, static_cast<tmsize_t>(n));
      flipRows(words, reinterpret_cast<uint32_t*>(scratch.get()), width, rows);
    }
    if (no_alpha) dropAlpha(raster.get(), n);
    errno = 0;
    if (TIFFWriteEncodedStrip(out, row / rowsperstrip, raster.get(),
                              static_cast<tmsize_t>(n * bytesPerPixel())) == -1) {
      TIFFError(TIFFFileName(out), "Cannot write strip %u (%s)", static_cast<unsigned>(row / rowsperstrip),
                pix::writeReason(errno));
      return false;
    }
    if (rowsperstrip >= height - row) break;
  }
  return true;
}

bool cvt_by_tile(TIFF* in, TIFF* out, const ImageFacts& f, InputErrors* errors) {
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
  pix::TiffBuf samples[2];  // the stored tile's planes, for grey alpha
  for (uint32_t row = 0; row < height; row += tl) {
    for (uint32_t col = 0; col < width; col += tw) {
      const unsigned long before = errors->count;
      if (f.ownSamples) {
        if (!greyAlphaTile(in, f, col, row, tw, tl, samples, words) || errors->count != before) return false;
      } else {
        if (!TIFFReadRGBATileExt(in, col, row, words, 1) || errors->count != before) return false;
        toBytes(words, static_cast<tmsize_t>(n));
        flipRows(words, reinterpret_cast<uint32_t*>(scratch.get()), tw, tl);
      }
      if (no_alpha) dropAlpha(raster.get(), n);
      const ttile_t tile = TIFFComputeTile(out, col, row, 0, 0);
      errno = 0;
      if (TIFFWriteEncodedTile(out, tile, raster.get(), static_cast<tmsize_t>(n * bytesPerPixel())) == -1) {
        TIFFError(TIFFFileName(out), "Cannot write tile %u (%s)", static_cast<unsigned>(tile), pix::writeReason(errno));
        return false;
      }
      if (tw >= width - col) break;
    }
    if (tl >= height - row) break;
  }
  return true;
}

bool tiffcvt(TIFF* in, TIFF* out, InputErrors* errors) {
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts or runs for minutes on one that lies: check it first.
  if (!pix::jbigHeadersFit(in) || !pix::blocksInFile(in)) return false;
  const ImageFacts f = factsOf(in);
  if (pix::refuseCodec("pixflatten", choice,
                       {.spp = static_cast<uint16_t>(bytesPerPixel()), .width = f.transposed ? f.height : f.width}))
    return false;
  uint32_t longv = 0;
  uint16_t shortv = 0;
  float floatv = 0;
  char* stringv = nullptr;  // borrowed from the input handle

  if (TIFFGetField(in, TIFFTAG_SUBFILETYPE, &longv)) TIFFSetField(out, TIFFTAG_SUBFILETYPE, longv);
  // Display order: the stored rows of orientations 5-8 are columns, and
  // the resolutions go with them.
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.transposed ? f.height : f.width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.transposed ? f.width : f.height);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  // The older words set Compression alone, as they always have; the newer
  // ones bring their levels and modes.
  if (pix::isModernCodec(choice.compression))
    pix::setCompressionFields(out, choice);
  else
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
  const ttag_t xres = f.transposed ? TIFFTAG_YRESOLUTION : TIFFTAG_XRESOLUTION;
  const ttag_t yres = f.transposed ? TIFFTAG_XRESOLUTION : TIFFTAG_YRESOLUTION;
  if (TIFFGetField(in, xres, &floatv)) TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<double>(floatv));
  if (TIFFGetField(in, yres, &floatv)) TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<double>(floatv));
  if (TIFFGetField(in, TIFFTAG_RESOLUTIONUNIT, &shortv)) TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, shortv);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_SOFTWARE, TIFFGetVersion());
  if (TIFFGetField(in, TIFFTAG_DOCUMENTNAME, &stringv)) TIFFSetField(out, TIFFTAG_DOCUMENTNAME, stringv);
  // What the file says about itself goes with the pixels, the grid moved
  // into display order with them.
  pix::cpMetadataTags(in, out, pix::kMetaDocument);
  pix::GeoRef geo = pix::readGeoRef(in);
  pix::geoOrient(geo, f.orientation, f.width, f.height);
  pix::writeGeoRef(in, out, geo);

  // The strip and tile readers hand out blocks as stored; only the whole
  // image conversion puts the rows of other orientations in display order.
  if (!process_by_block || f.orientation != ORIENTATION_TOPLEFT) return cvt_whole_image(in, out, f, errors);
  if (TIFFIsTiled(in)) return cvt_by_tile(in, out, f, errors);
  return cvt_by_strip(in, out, f, errors);
}

// Opening the output asks for a write buffer first; where even that cannot
// be had, the run fails as for any other memory shortage (*noMemory), and
// the file is not touched.
TIFF* openOutput(const char* name, bool* noMemory) {
  TIFF* out = pix::openTiffOut(name, "w", noMemory);
  if (!out && *noMemory) std::fprintf(stderr, "pixflatten: %s: no memory for the output buffer\n", name);
  return out;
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
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK)
          pix::usage(stuff, kExitUsage);
        break;
      case 'r':
      case 't':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'n':
        no_alpha = 1;
        break;
      default:
        pix::usage(stuff, kExitUsage);
    }
  }
  if (argc - optind < 2) pix::usage(stuff, kExitUsage);

  // Opening the output truncates it: one that is also an input (through a
  // link too) would be destroyed before it is read.
  // "-": standard input through one temporary copy (the library seeks), and
  // standard output from a temporary file once the file is complete.
  pix::Spool inSpool, outSpool;
  std::vector<char*> inputs;
  if (!pix::inputPaths("pixflatten", argv + optind, argc - 1 - optind, inSpool, inputs)) return kExitInput;
  const char* const outArg = argv[argc - 1];
  const char* outName = pix::outputPath("pixflatten", outArg, outSpool);
  if (!outName) return kExitOutput;
  if (pix::outputIsAnInput("pixflatten", inputs.data(), static_cast<int>(inputs.size()), outName)) return kExitOutput;
  bool noMemory = false;
  pix::TiffPtr out(openOutput(outName, &noMemory));
  if (!out) return noMemory ? kExitNoMemory : kExitOutput;
  pix::ConvertTally run;
  pix::convertEveryDirectory(inputs.data(), static_cast<int>(inputs.size()), out.get(), tiffcvt, &run);
  if (run.failed || run.written == 0) {
    pix::discardOutput(out, outName);
    return run.failed ? kExitFailure : kExitInput;
  }
  // The directory is written; a failed flush of what TIFFClose still has
  // to write would go unseen.
  errno = 0;
  if (!pix::finishTiffOut(out.get())) {
    TIFFError(outName, "Cannot write the end of the file (%s)", pix::writeReason(errno));
    pix::discardOutput(out, outName);
    return kExitFailure;
  }
  out.reset();
  if (!pix::finishOutput("pixflatten", outArg, outSpool)) return kExitFailure;
  return run.unopened ? kExitInput : kExitOk;
}
