// pixluma: every image of one or more TIFF inputs as 8-bit YCbCr with
// chroma subsampling, into one output file. The library renders each input
// to RGBA; luma and chroma are computed here, chroma averaged over each
// subsampling block, and the samples packed in the TIFF subsampled layout
// (the block's luma samples, then one Cb and one Cr).
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <tiffio.h>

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

const char* const kOptions = "c:h:r:v:z";

// Exact words only; "zip" and "deflate" write Adobe's deflate code. No
// WebP: the output's subsampled YCbCr is not the RGB that codec stores.
const pix::CompressVariant kCompressDialect = {
    .words = pix::kJpegFamilyWords | pix::kModernWords,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .form = pix::kExactWordsOnly,
};
pix::CompressChoice choice = {COMPRESSION_PACKBITS, 0, 75, JPEGCOLORMODE_RGB, 0};
uint16_t horizSubSampling = 2;
uint16_t vertSubSampling = 2;
uint32_t rowsperstrip = 0xFFFFFFFF;
float refBlackWhite[6] = {0.F, 255.F, 128.F, 255.F, 128.F, 255.F};
constexpr float kStudioRange[6] = {16.F, 235.F, 128.F, 240.F, 128.F, 240.F};  // -z
float ycbcrCoeffs[3] = {.299F, .587F, .114F};

// Every line ends in its own newline, so each is followed by an empty one.
const char* const stuff[] = {
    "usage: pixluma [-c comp] [-r rows] [-h N] [-v N] input... output\n",
    "where comp is one of the following compression algorithms:\n",
    " jpeg\t\tJPEG encoding\n",
    " lzw\t\tLempel-Ziv & Welch encoding\n",
    " zip\t\tdeflate encoding\n",
    " packbits\tPackBits encoding (default)\n",
    " none\t\tno compression\n",
    "and the other options are:\n",
    " -r\trows/strip\n",
    " -h\thorizontal sampling factor (1,2,4)\n",
    " -v\tvertical sampling factor (1,2,4)\n",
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
  kExitUsage = 255,      // also an unknown option letter, and factors JPEG cannot write
};

// ---------------------------------------------------------------- tables

float D1, D2;
unsigned Yzero;

// The code of value f on the scale from RB to RW for a range CR: float
// arithmetic, then rounding by adding a half in double precision.
unsigned V2Code(float f, float RB, float RW, int CR) {
  float t = f * (RW - RB);
  t = t / static_cast<float>(CR);
  t = t + RB;
  const double d = static_cast<double>(t) + .5;
  if (!(d > 0)) return 0;  // no conversion of a negative value
  if (d >= 256) return 255;
  return static_cast<unsigned>(d);
}

void setupLumaTables() {
  D1 = 1.F / (2.F - 2.F * ycbcrCoeffs[2]);
  D2 = 1.F / (2.F - 2.F * ycbcrCoeffs[0]);
  Yzero = V2Code(0, refBlackWhite[0], refBlackWhite[1], 255);
}

// ---------------------------------------------------------------- input errors

// The RGBA reader is asked not to stop at a damaged strip or tile, so the
// only sign of one is the library's error message: each input gets a
// handler that prints it as the library would and counts it.
using pix::InputErrors;

// ---------------------------------------------------------------- blocks

// A band of the raster TIFFReadRGBAImage would fill: rows first..first +
// height - 1 of the image, the band's bottom row first; rows here are image
// rows counted from the top.
struct Raster {
  const uint32_t* words;
  uint32_t width, height;
  uint64_t first;
  const uint32_t* row(uint64_t y) const {
    return words + (height - 1 - (y - first)) * static_cast<uint64_t>(width);
  }
};

// Per-pixel values of the rows of one band: the luma code and the two
// chroma terms, computed row by row in plain loops the compiler can
// vectorise. Luma is c x value summed red, green, blue, in single
// precision: the same floats a table of c x i per value would hold.
struct Band {
  uint32_t width = 0, blocks = 0;
  pix::TiffBuf ycode, cbt, crt;  // per pixel, vs rows each
  pix::TiffBuf sums, codes;      // per block: Cb, Cr sums and pixel counts; Cb, Cr codes
};

bool setupBand(Band* b, uint32_t width) {
  const tmsize_t n = static_cast<tmsize_t>(width) * vertSubSampling;
  b->width = width;
  b->blocks = static_cast<uint32_t>((static_cast<uint64_t>(width) + horizSubSampling - 1) / horizSubSampling);
  b->ycode = pix::allocZeroed(n);
  b->cbt = pix::allocZeroed(n * 4);
  b->crt = pix::allocZeroed(n * 4);
  b->sums = pix::allocZeroed(static_cast<tmsize_t>(b->blocks) * 3 * 4);
  b->codes = pix::allocZeroed(static_cast<tmsize_t>(b->blocks) * 2);
  return b->ycode && b->cbt && b->crt && b->sums && b->codes;
}

// V2Code without branches or doubles, for loops over many values. Adding
// the half in double precision and truncating is the same as truncating and
// adding one where the part cut off is a half or more: a float minus its
// integer part is exact, so this gives V2Code's code for every float, in
// arithmetic that stays four or eight lanes wide (the file is built without
// trapping math, so the comparisons may be vectorised; no result changes).
// Checked against V2Code for every float of magnitude up to 1e30.
inline uint8_t codeOf(float f, float rb, float range, float cr) {
  float t = f * range;
  t = t / cr;
  t = t + rb;
  t = t < 0.F ? 0.F : t;
  t = t > 255.F ? 255.F : t;
  const int whole = static_cast<int>(t);
  return static_cast<uint8_t>(whole + (t - static_cast<float>(whole) >= .5F));
}

void convertRow(const uint32_t* pp, uint32_t w, uint8_t* yc, float* cbt, float* crt) {
  const float cr = ycbcrCoeffs[0], cg = ycbcrCoeffs[1], cb = ycbcrCoeffs[2];
  const float d1 = D1, d2 = D2;
  const float rb = refBlackWhite[0], range = refBlackWhite[1] - refBlackWhite[0];
  for (uint32_t i = 0; i < w; i++) {
    const uint32_t v = pp[i];
    const float red = static_cast<float>(v & 0xff);
    const float green = static_cast<float>((v >> 8) & 0xff);
    const float blue = static_cast<float>((v >> 16) & 0xff);
    const float Y = (cr * red + cg * green) + cb * blue;
    cbt[i] = (blue - Y) * d1;
    crt[i] = (red - Y) * d2;
    yc[i] = codeOf(Y, rb, range, 255.F);
  }
}

// Chroma sums of the full blocks of a full band, in the order of the
// general loop (row by row, left to right, starting from 0); returns how
// many blocks it did.
template <uint32_t HS, uint32_t VS>
uint32_t fullBlocks(const float* cbt, const float* crt, uint32_t w, float* cbs, float* crs, float* cnt) {
  const uint32_t n = w / HS;
  for (uint32_t k = 0; k < n; k++) {
    float Cb = 0, Cr = 0;
    for (uint32_t j = 0; j < VS; j++)
      for (uint32_t i = 0; i < HS; i++) {
        Cb += cbt[static_cast<size_t>(j) * w + k * HS + i];
        Cr += crt[static_cast<size_t>(j) * w + k * HS + i];
      }
    cbs[k] = Cb;
    crs[k] = Cr;
    cnt[k] = static_cast<float>(HS * VS);
  }
  return n;
}

uint32_t fullBlockSums(const float* cbt, const float* crt, uint32_t w, float* cbs, float* crs, float* cnt) {
  switch (horizSubSampling * 8 + vertSubSampling) {
    case 1 * 8 + 1: return fullBlocks<1, 1>(cbt, crt, w, cbs, crs, cnt);
    case 1 * 8 + 2: return fullBlocks<1, 2>(cbt, crt, w, cbs, crs, cnt);
    case 1 * 8 + 4: return fullBlocks<1, 4>(cbt, crt, w, cbs, crs, cnt);
    case 2 * 8 + 1: return fullBlocks<2, 1>(cbt, crt, w, cbs, crs, cnt);
    case 2 * 8 + 2: return fullBlocks<2, 2>(cbt, crt, w, cbs, crs, cnt);
    case 2 * 8 + 4: return fullBlocks<2, 4>(cbt, crt, w, cbs, crs, cnt);
    case 4 * 8 + 1: return fullBlocks<4, 1>(cbt, crt, w, cbs, crs, cnt);
    case 4 * 8 + 2: return fullBlocks<4, 2>(cbt, crt, w, cbs, crs, cnt);
    case 4 * 8 + 4: return fullBlocks<4, 4>(cbt, crt, w, cbs, crs, cnt);
  }
  return 0;
}

// Luma codes and chroma codes of the full blocks of a full band into the
// output; returns the output position.
template <uint32_t HS, uint32_t VS>
uint8_t* packFull(uint8_t* op, const uint8_t* yc, uint32_t w, const uint8_t* cbc, const uint8_t* crc) {
  const uint32_t n = w / HS;
  for (uint32_t k = 0; k < n; k++) {
    for (uint32_t j = 0; j < VS; j++)
      for (uint32_t i = 0; i < HS; i++) *op++ = yc[static_cast<size_t>(j) * w + k * HS + i];
    *op++ = cbc[k];
    *op++ = crc[k];
  }
  return op;
}

uint8_t* packFullBlocks(uint8_t* op, const uint8_t* yc, uint32_t w, const uint8_t* cbc, const uint8_t* crc) {
  switch (horizSubSampling * 8 + vertSubSampling) {
    case 1 * 8 + 1: return packFull<1, 1>(op, yc, w, cbc, crc);
    case 1 * 8 + 2: return packFull<1, 2>(op, yc, w, cbc, crc);
    case 1 * 8 + 4: return packFull<1, 4>(op, yc, w, cbc, crc);
    case 2 * 8 + 1: return packFull<2, 1>(op, yc, w, cbc, crc);
    case 2 * 8 + 2: return packFull<2, 2>(op, yc, w, cbc, crc);
    case 2 * 8 + 4: return packFull<2, 4>(op, yc, w, cbc, crc);
    case 4 * 8 + 1: return packFull<4, 1>(op, yc, w, cbc, crc);
    case 4 * 8 + 2: return packFull<4, 2>(op, yc, w, cbc, crc);
    case 4 * 8 + 4: return packFull<4, 4>(op, yc, w, cbc, crc);
  }
  return op;
}

// The blocks of nrows image rows from row y, in bands of vs rows; a last
// band of fewer rows is padded. For each block: its luma codes row by row
// (positions outside the image hold the code of black), then Cb and Cr,
// averaged over the real pixels only, summed row by row, left to right.
uint8_t* cvtStrip(uint8_t* op, const Raster& r, Band* b, uint64_t y, uint32_t nrows) {
  const uint32_t hs = horizSubSampling, vs = vertSubSampling, w = r.width, nb = b->blocks;
  uint8_t* const yc = b->ycode.get();
  float* const cbt = reinterpret_cast<float*>(b->cbt.get());
  float* const crt = reinterpret_cast<float*>(b->crt.get());
  float* const cbs = reinterpret_cast<float*>(b->sums.get());
  float* const crs = cbs + nb;
  float* const cnt = crs + nb;
  uint8_t* const cbc = b->codes.get();
  uint8_t* const crc = cbc + nb;
  const uint8_t yzero = static_cast<uint8_t>(Yzero);
  for (uint32_t band = 0; band < nrows; band += vs) {
    const uint32_t ch = std::min(vs, nrows - band);
    for (uint32_t j = 0; j < ch; j++)
      convertRow(r.row(y + band + j), w, yc + static_cast<size_t>(j) * w, cbt + static_cast<size_t>(j) * w,
                 crt + static_cast<size_t>(j) * w);
    // Full blocks of a full band with the factors known to the compiler;
    // the others (right edge, short last band) in the general loop below.
    uint32_t k0 = 0;
    if (ch == vs) k0 = fullBlockSums(cbt, crt, w, cbs, crs, cnt);
    for (uint32_t k = k0, x = k0 * hs; k < nb; k++, x += hs) {
      const uint32_t cw = std::min(hs, w - x);
      float Cb = 0, Cr = 0;
      for (uint32_t j = 0; j < ch; j++) {
        const size_t o = static_cast<size_t>(j) * w + x;
        for (uint32_t i = 0; i < cw; i++) {
          Cb += cbt[o + i];
          Cr += crt[o + i];
        }
      }
      cbs[k] = Cb;
      crs[k] = Cr;
      cnt[k] = static_cast<float>(ch * cw);
    }
    // The divisions of all blocks at once, where they can overlap.
    {
      const float rb = refBlackWhite[2], range = refBlackWhite[3] - refBlackWhite[2];
      for (uint32_t k = 0; k < nb; k++) cbc[k] = codeOf(cbs[k] / cnt[k], rb, range, 127.F);
    }
    {
      const float rb = refBlackWhite[4], range = refBlackWhite[5] - refBlackWhite[4];
      for (uint32_t k = 0; k < nb; k++) crc[k] = codeOf(crs[k] / cnt[k], rb, range, 127.F);
    }
    uint32_t p0 = 0;
    if (ch == vs) {
      op = packFullBlocks(op, yc, w, cbc, crc);
      p0 = w / hs;
    }
    for (uint32_t k = p0, x = p0 * hs; k < nb; k++, x += hs) {
      const uint32_t cw = std::min(hs, w - x);
      for (uint32_t j = 0; j < ch; j++) {
        const uint8_t* src = yc + static_cast<size_t>(j) * w + x;
        for (uint32_t i = 0; i < cw; i++) *op++ = src[i];
        for (uint32_t i = cw; i < hs; i++) *op++ = yzero;
      }
      for (uint32_t j = ch; j < vs; j++)
        for (uint32_t i = 0; i < hs; i++) *op++ = yzero;
      *op++ = cbc[k];
      *op++ = crc[k];
    }
  }
  return op;
}

uint64_t roundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Rows per band. The whole image unless it can be rendered in bands that
// give the very pixels the whole-image read would: top-left origin (the
// library then only turns the rows of each band over), bands of whole
// input strips or tiles, so no strip is decoded twice, and the common
// kinds of image; old-style JPEG decodes only in sequence.
// Bands are whole output strips, of at least 64 rows.
uint64_t bandRows(TIFF* in, uint32_t width, uint32_t height, uint64_t stripRows) {
  uint16_t orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE, photometric = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  if (orientation != ORIENTATION_TOPLEFT || compression == COMPRESSION_OJPEG) return height;
  // Subsampled YCbCr that the JPEG codec does not turn into RGB is put
  // together by block, and a short band at the foot of the image does not
  // give the whole-image read's last blocks; the kinds the bands were
  // checked on are taken, the rest read whole.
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
  if (rows >= height || rows * width * 4 > kBandBytes) return height;
  return rows;
}

// Renders rows first..first + rows - 1 into the band as TIFFReadRGBAImage
// would, with the same message when the image cannot be rendered at all,
// but stopping at the first block that cannot be read: a damaged image of
// thousands of strips fails at once, with one message.
bool renderBand(TIFF* in, uint32_t* words, uint32_t width, uint64_t first, uint32_t rows,
                uint16_t req = ORIENTATION_BOTLEFT) {
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(in, emsg) || !TIFFRGBAImageBegin(&img, in, 1, emsg)) {
    TIFFError(TIFFFileName(in), "%s", emsg);
    return false;
  }
  img.req_orientation = req;
  img.row_offset = static_cast<int>(first);
  const int ok = TIFFRGBAImageGet(&img, words, width, rows);
  TIFFRGBAImageEnd(&img);
  return ok != 0;
}

// The library's reader gets the edge pixels of 16-bit grey in tiles wrong
// where the tiles reach past the right edge of the image: those images are
// read and converted here, as the reader converts 16-bit grey (the high
// byte, min-is-white inverted).
bool ownGrey(TIFF* in) {
  uint16_t photometric = 0, spp = 1, bps = 1;
  uint32_t width = 0, tw = 0;
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  return (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) && spp == 1 && bps == 16 &&
         TIFFIsTiled(in) && TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw) && tw > 0 && width % tw != 0;
}

// The stored image (width x height) into `words` as the reader's words,
// rows top first or bottom first.
bool readGrey(TIFF* in, uint32_t* words, uint32_t width, uint32_t height, bool bottomFirst) {
  pix::RowReader rr;
  if (pix::initRowReader(rr, in) != pix::ROWS_OK) {
    TIFFError(TIFFFileName(in), "Cannot read the samples");
    return false;
  }
  pix::TiffBuf row = pix::allocZeroed(rr.rowBytes);
  if (!row) {
    TIFFError(TIFFFileName(in), "No space for a row buffer");
    return false;
  }
  uint16_t photometric = 0;
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
  const auto* v = reinterpret_cast<const uint16_t*>(row.get());
  for (uint32_t y = 0; y < height; y++) {
    if (!pix::readRow(rr, y, 0, row.get())) {
      TIFFError(TIFFFileName(in), "Read error at row %u", static_cast<unsigned>(y));
      return false;
    }
    uint32_t* w = words + static_cast<size_t>(bottomFirst ? height - 1 - y : y) * width;
    for (uint32_t x = 0; x < width; x++) {
      uint32_t g = v[x] >> 8;
      if (invert) g = 255 - g;
      w[x] = g | g << 8 | g << 16 | 0xFFu << 24;
    }
  }
  return true;
}

// Orientations 5-8 store the display's columns as rows, which the
// library's reader does not exchange: the stored image (sw x sh) is read
// as stored and put into `words` in display order, bottom row first as the
// whole-image read gives it.
bool renderTransposed(TIFF* in, uint32_t* words, uint32_t sw, uint32_t sh, uint16_t o) {
  pix::TiffBuf stored = pix::allocRaster(static_cast<tmsize_t>(static_cast<uint64_t>(sw) * sh * 4));
  if (!stored) {
    TIFFError(TIFFFileName(in), "Requested buffer size is %lu elements %lu each",
              static_cast<unsigned long>(static_cast<uint64_t>(sw) * sh), 4ul);
    return false;
  }
  const uint32_t* s = reinterpret_cast<const uint32_t*>(stored.get());
  // Requested as the orientation of 1-4 the library takes it for, the
  // raster holds the stored rows top first, unturned.
  uint32_t* raw = reinterpret_cast<uint32_t*>(stored.get());
  if (ownGrey(in) ? !readGrey(in, raw, sw, sh, false) : !renderBand(in, raw, sw, 0, sh, static_cast<uint16_t>(o - 4)))
    return false;
  // Stored row r is display column r (5, 8) or its mirror (6, 7); stored
  // column c is display row c (5, 6) or its mirror (7, 8).
  const uint32_t dw = sh, dh = sw;
  const bool mirrorX = o == ORIENTATION_RIGHTTOP || o == ORIENTATION_RIGHTBOT;
  const bool mirrorY = o == ORIENTATION_RIGHTBOT || o == ORIENTATION_LEFTBOT;
  for (uint32_t dy = 0; dy < dh; dy++) {
    const uint32_t col = mirrorY ? dh - 1 - dy : dy;
    uint32_t* d = words + static_cast<size_t>(dh - 1 - dy) * dw;
    for (uint32_t dx = 0; dx < dw; dx++) d[dx] = s[static_cast<size_t>(mirrorX ? dw - 1 - dx : dx) * sw + col];
  }
  return true;
}

// Why a write failed, for its message: the system's reason where the file
// refused it (a full disk, a file-size limit); else the codec refused the
// data and has said why itself.

// Writes the strips of one directory on a thread of its own, one at a time
// and in order, so the codec compresses a strip while the next is
// converted. Only this thread touches the output handle until finish()
// (or the destructor) has waited for the last write; the input handle,
// read meanwhile, has its own codec state and error handler. Where no
// thread can be started, the strips are written in place.
class StripWriter {
 public:
  explicit StripWriter(TIFF* tif) : tif_(tif) {
    threaded_ = pthread_create(&thread_, nullptr, &StripWriter::run, this) == 0;
  }
  ~StripWriter() { finish(); }
  StripWriter(const StripWriter&) = delete;
  StripWriter& operator=(const StripWriter&) = delete;

  // Waits for the strip before to be written, then hands this one over.
  bool put(tstrip_t s, uint8_t* buf, tmsize_t size) {
    if (!threaded_) {
      errno = 0;
      if (TIFFWriteEncodedStrip(tif_, s, buf, size) != -1) return true;
      error_ = errno;
      failed_ = true;
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !full_; });
    if (failed_) return false;
    strip_ = s, buf_ = buf, size_ = size, full_ = true;
    work_.notify_one();
    return true;
  }

  // The system's error of the failed write, 0 where the codec refused.
  int error() const { return error_; }

  // Waits for the last strip; false if any write failed.
  bool finish() {
    if (threaded_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      work_.notify_one();
      pthread_join(thread_, nullptr);
      threaded_ = false;
    }
    return !failed_;
  }

 private:
  static void* run(void* self) {
    static_cast<StripWriter*>(self)->loop();
    return nullptr;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return full_ || done_; });
      if (!full_) return;
      lock.unlock();
      errno = 0;
      const bool ok = failed_ || TIFFWriteEncodedStrip(tif_, strip_, buf_, size_) != -1;
      const int err = errno;
      lock.lock();
      if (!ok && !failed_) failed_ = true, error_ = err;
      full_ = false;
      idle_.notify_one();
    }
  }

  TIFF* tif_;
  pthread_t thread_{};
  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable work_, idle_;
  tstrip_t strip_ = 0;
  uint8_t* buf_ = nullptr;
  tmsize_t size_ = 0;
  bool full_ = false, done_ = false, failed_ = false;
  int error_ = 0;
};

// width x height: the image in display order.
bool cvtRaster(TIFF* in, TIFF* tif, uint32_t width, uint32_t height, uint16_t orientation, InputErrors* errors) {
  const uint64_t hs = horizSubSampling, vs = vertSubSampling;
  const uint64_t rnrows = std::min<uint64_t>(roundUp(height, vs), rowsperstrip);
  const uint64_t cc = roundUp(width, hs);
  uint64_t acc = 0, bytes = 0;
  if (!pix::checkedSize({roundUp(rnrows, vs), cc}, &acc) ||
      !pix::checkedSize({acc / (hs * vs), hs * vs + 2}, &bytes, pix::kMaxAlloc)) {
    TIFFError(TIFFFileName(tif), "Strip buffer too large");
    return false;
  }
  // Read here only unturned (orientation 1); turned ones go to the
  // library's reader, but for 5-8 (renderTransposed).
  uint16_t stored = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &stored);
  const bool grey = stored == ORIENTATION_TOPLEFT && ownGrey(in);
  const uint64_t band = grey ? height : bandRows(in, width, height, rnrows);
  pix::TiffBuf raster = pix::allocRaster(static_cast<tmsize_t>(band * width * 4));
  if (!raster) {
    TIFFError(TIFFFileName(in), "Requested buffer size is %lu elements %lu each",
              static_cast<unsigned long>(static_cast<uint64_t>(width) * height), 4ul);
    return false;
  }
  // Two strip buffers: the codec compresses one on a thread of its own
  // while the next is converted here (strips still go out one at a time, in
  // order, so the file is the same).
  pix::TiffBuf bufs[2] = {pix::allocZeroed(static_cast<tmsize_t>(bytes)), pix::allocZeroed(static_cast<tmsize_t>(bytes))};
  if (!bufs[0] || !bufs[1]) {
    TIFFError(TIFFFileName(tif), "No space for strip buffer");
    return false;
  }
  Band rows;
  if (!setupBand(&rows, width)) {
    TIFFError(TIFFFileName(tif), "No space for row buffers");
    return false;
  }
  uint32_t* words = reinterpret_cast<uint32_t*>(raster.get());
  StripWriter writer(tif);
  tstrip_t s = 0;
  for (uint64_t first = 0; first < height; first += band) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(band, height - first));
    const unsigned long before = errors->count;
    const bool rendered = orientation >= ORIENTATION_LEFTTOP ? renderTransposed(in, words, height, width, orientation)
                          : grey ? readGrey(in, words, width, height, true)
                                 : renderBand(in, words, width, first, n);
    if (!rendered || errors->count != before) return false;
    const Raster r{words, width, n, first};
    for (uint64_t y = first; y < first + n; y += rnrows, s++) {
      const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(rnrows, first + n - y));
      uint8_t* buf = bufs[s & 1].get();  // the write of strip s - 2 has ended
      cvtStrip(buf, r, &rows, y, m);
      const uint64_t accp = cc * roundUp(m, vs);
      if (!writer.put(s, buf, static_cast<tmsize_t>(accp + accp / (hs * vs) * 2))) {
        TIFFError(TIFFFileName(tif), "Cannot write the strips before strip %u (%s)", static_cast<unsigned>(s),
                  pix::writeReason(writer.error()));
        return false;
      }
    }
  }
  if (!writer.finish()) {
    TIFFError(TIFFFileName(tif), "Cannot write the last strips (%s)", pix::writeReason(writer.error()));
    return false;
  }
  return true;
}

// The input's file name after its last '/'.
const char* baseName(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash ? slash + 1 : name;
}

bool tiffcvt(TIFF* in, TIFF* out, InputErrors* errors) {
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts or runs for minutes on one that lies: check it first.
  if (!pix::jbigHeadersFit(in) || !pix::blocksInFile(in)) return false;
  uint32_t width = 0, height = 0;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
  // Display order: the stored rows of orientations 5-8 are columns, and
  // the resolutions go with them.
  const bool transposed = orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
  if (transposed) std::swap(width, height);
  uint32_t pixels32 = 0;
  if (width == 0 || height == 0 || !pix::mulOk(width, height, &pixels32)) {
    TIFFError(TIFFFileName(in), "Malformed input file; can't allocate buffer for raster of %lux%lu size",
              static_cast<unsigned long>(width), static_cast<unsigned long>(height));
    return false;
  }
  uint32_t longv = 0;
  uint16_t shortv = 0;
  float floatv = 0;
  char* stringv = nullptr;  // borrowed from the input handle
  if (TIFFGetField(in, TIFFTAG_SUBFILETYPE, &longv)) TIFFSetField(out, TIFFTAG_SUBFILETYPE, longv);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  // The older words set Compression alone, as they always have; the newer
  // ones bring their levels and modes.
  if (pix::isModernCodec(choice.compression))
    pix::setCompressionFields(out, choice);
  else
    TIFFSetField(out, TIFFTAG_COMPRESSION, choice.compression);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  if (choice.compression == COMPRESSION_JPEG) TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RAW);
  if (TIFFGetField(in, TIFFTAG_FILLORDER, &shortv)) TIFFSetField(out, TIFFTAG_FILLORDER, shortv);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
  const ttag_t xres = transposed ? TIFFTAG_YRESOLUTION : TIFFTAG_XRESOLUTION;
  const ttag_t yres = transposed ? TIFFTAG_XRESOLUTION : TIFFTAG_YRESOLUTION;
  if (TIFFGetField(in, xres, &floatv)) TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<double>(floatv));
  if (TIFFGetField(in, yres, &floatv)) TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<double>(floatv));
  if (TIFFGetField(in, TIFFTAG_RESOLUTIONUNIT, &shortv)) TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, shortv);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  char description[2048];
  std::snprintf(description, sizeof description, "YCbCr conversion of %s", baseName(TIFFFileName(in)));
  TIFFSetField(out, TIFFTAG_IMAGEDESCRIPTION, description);
  TIFFSetField(out, TIFFTAG_SOFTWARE, TIFFGetVersion());
  if (TIFFGetField(in, TIFFTAG_DOCUMENTNAME, &stringv)) TIFFSetField(out, TIFFTAG_DOCUMENTNAME, stringv);
  // What the file says about itself goes with the pixels, the grid moved
  // into display order with them.
  pix::cpMetadataTags(in, out, pix::kMetaDocument);
  pix::GeoRef geo = pix::readGeoRef(in);
  pix::geoOrient(geo, orientation, transposed ? height : width, transposed ? width : height);
  pix::writeGeoRef(in, out, geo);
  TIFFSetField(out, TIFFTAG_REFERENCEBLACKWHITE, refBlackWhite);
  TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, horizSubSampling, vertSubSampling);
  TIFFSetField(out, TIFFTAG_YCBCRPOSITIONING, YCBCRPOSITION_CENTERED);
  TIFFSetField(out, TIFFTAG_YCBCRCOEFFICIENTS, ycbcrCoeffs);
  rowsperstrip = TIFFDefaultStripSize(out, rowsperstrip);
  if (rowsperstrip == 0) rowsperstrip = 1;
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsperstrip);

  return cvtRaster(in, out, width, height, transposed ? orientation : ORIENTATION_TOPLEFT, errors);
}

// -h and -v: the factors the YCbCr layout allows.
uint16_t samplingFactor(const char* arg) {
  const int v = std::atoi(arg);
  if (v != 1 && v != 2 && v != 4) pix::usage(stuff, kExitUsage);
  return static_cast<uint16_t>(v);
}

// Opening the output asks for a write buffer first; where even that cannot
// be had, the run fails as for any other memory shortage (*noMemory), and
// the file is not touched.
TIFF* openOutput(const char* name, bool* noMemory) {
  TIFF* out = pix::openTiffOut(name, "w", noMemory);
  if (!out && *noMemory) std::fprintf(stderr, "pixluma: %s: no memory for the output buffer\n", name);
  return out;
}


}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK)
          pix::usage(stuff, kExitUsage);
        break;
      case 'h':
        horizSubSampling = samplingFactor(optarg);
        break;
      case 'v':
        vertSubSampling = samplingFactor(optarg);
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'z':
        for (int k = 0; k < 6; k++) refBlackWhite[k] = kStudioRange[k];
        break;
      default:
        pix::usage(stuff, kExitUsage);
    }
  }
  if (argc - optind < 2) pix::usage(stuff, kExitUsage);
  // A JPEG block (MCU) holds at most ten 8 x 8 blocks: the luma blocks of
  // the subsampling and one each for Cb and Cr. 4 x 4 needs eighteen, and
  // the codec would refuse it only once the file is begun.
  if (choice.compression == COMPRESSION_JPEG && horizSubSampling * vertSubSampling + 2 > 10) {
    std::fprintf(stderr, "pixluma: JPEG cannot write subsampling %u x %u (at most 8 luma samples per chroma sample)\n",
                 static_cast<unsigned>(horizSubSampling), static_cast<unsigned>(vertSubSampling));
    return kExitUsage;
  }
  // The library's LERC codec sizes its buffer from whole pixels and fails
  // on the packed blocks of subsampled YCbCr, after the file is begun.
  if (choice.compression == COMPRESSION_LERC && horizSubSampling * vertSubSampling > 1) {
    std::fprintf(stderr,
                 "pixluma: -c lerc: LERC stores no subsampled YCbCr, and this output would be subsampled %u x %u\n",
                 static_cast<unsigned>(horizSubSampling), static_cast<unsigned>(vertSubSampling));
    return kExitUsage;
  }

  // Opening the output truncates it: one that is also an input (through a
  // link too) would be destroyed before it is read.
  // "-": standard input through one temporary copy (the library seeks), and
  // standard output from a temporary file once the file is complete.
  pix::Spool inSpool, outSpool;
  std::vector<char*> inputs;
  if (!pix::inputPaths("pixluma", argv + optind, argc - 1 - optind, inSpool, inputs)) return kExitInput;
  const char* const outArg = argv[argc - 1];
  const char* outName = pix::outputPath("pixluma", outArg, outSpool);
  if (!outName) return kExitOutput;
  if (pix::outputIsAnInput("pixluma", inputs.data(), static_cast<int>(inputs.size()), outName)) return kExitOutput;
  bool noMemory = false;
  pix::TiffPtr out(openOutput(outName, &noMemory));
  if (!out) return noMemory ? kExitNoMemory : kExitOutput;
  setupLumaTables();
  pix::ConvertTally run;
  pix::convertEveryDirectory(inputs.data(), static_cast<int>(inputs.size()), out.get(), tiffcvt, &run);
  if (run.failed || run.written == 0) {
    pix::discardOutput(out, outName);
    return run.failed ? kExitFailure : kExitInput;
  }
  errno = 0;
  if (!pix::finishTiffOut(out.get())) {
    TIFFError(outName, "Cannot write the end of the file (%s)", pix::writeReason(errno));
    pix::discardOutput(out, outName);
    return kExitFailure;
  }
  out.reset();
  if (!pix::finishOutput("pixluma", outArg, outSpool)) return kExitFailure;
  return run.unopened ? kExitInput : kExitOk;
}
