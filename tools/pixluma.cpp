// pixluma: every image of one or more TIFF inputs as 8-bit YCbCr with
// chroma subsampling, into one output file. The library renders each input
// to RGBA; luma and chroma are computed here, chroma averaged over each
// subsampling block, and the samples packed in the TIFF subsampled layout
// (the block's luma samples, then one Cb and one Cr).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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
  kExitOutput = 254,     // the output cannot be created, or is an input
  kExitUsage = 255,      // also an unknown option letter, and factors JPEG cannot write
};

const pix::ConvertStatuses kStatuses = {
    .ok = kExitOk, .failure = kExitFailure, .input = kExitInput, .output = kExitOutput, .noMemory = kExitNoMemory};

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

// The blocks of nrows image rows (rendered words, top row first), in bands
// of vs rows; a last band of fewer rows is padded. For each block: its luma codes row by row
// (positions outside the image hold the code of black), then Cb and Cr,
// averaged over the real pixels only, summed row by row, left to right.
uint8_t* cvtStrip(uint8_t* op, const uint32_t* rows, uint32_t w, Band* b, uint32_t nrows) {
  const uint32_t hs = horizSubSampling, vs = vertSubSampling, nb = b->blocks;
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
      convertRow(rows + static_cast<size_t>(band + j) * w, w, yc + static_cast<size_t>(j) * w,
                 cbt + static_cast<size_t>(j) * w, crt + static_cast<size_t>(j) * w);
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

// The converter's state of one thread: the row buffers of one band.
void* openBand(const void*, uint32_t width) {
  Band* b = new (std::nothrow) Band;
  if (b && !setupBand(b, width)) {
    delete b;
    return nullptr;
  }
  return b;
}

void closeBand(void* state) { delete static_cast<Band*>(state); }

tmsize_t toBlocks(const void*, void* state, const uint32_t* rows, uint32_t width, uint32_t n, uint8_t* buf) {
  const uint64_t hs = horizSubSampling, vs = vertSubSampling;
  cvtStrip(buf, rows, width, static_cast<Band*>(state), n);
  const uint64_t accp = roundUp(width, hs) * roundUp(n, vs);
  return static_cast<tmsize_t>(accp + accp / (hs * vs) * 2);
}

const pix::RgbaConverter kToBlocks = {.open = openBand, .close = closeBand, .convert = toBlocks};

// The image in display order, strip by strip.
bool cvtRaster(TIFF* in, TIFF* tif, const pix::RgbaFacts& f, InputErrors* errors) {
  const uint32_t width = f.displayWidth(), height = f.displayHeight();
  const uint64_t hs = horizSubSampling, vs = vertSubSampling;
  const uint64_t rnrows = std::min<uint64_t>(roundUp(height, vs), rowsperstrip);
  const uint64_t cc = roundUp(width, hs);
  uint64_t acc = 0, bytes = 0;
  if (!pix::checkedSize({roundUp(rnrows, vs), cc}, &acc) ||
      !pix::checkedSize({acc / (hs * vs), hs * vs + 2}, &bytes, pix::kMaxAlloc)) {
    TIFFError(TIFFFileName(tif), "Strip buffer too large");
    return false;
  }
  return pix::writeRgbaStrips(in, tif, f, rnrows, kToBlocks, &errors->count);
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
  const pix::RgbaFacts f = pix::rgbaFacts(in, false);
  const uint32_t width = f.displayWidth(), height = f.displayHeight();
  uint32_t pixels32 = 0;
  if (width == 0 || height == 0 || !pix::mulOk(width, height, &pixels32)) {
    TIFFError(TIFFFileName(in), "Malformed input file; can't allocate buffer for raster of %lux%lu size",
              static_cast<unsigned long>(width), static_cast<unsigned long>(height));
    return false;
  }
  char description[2048];
  std::snprintf(description, sizeof description, "YCbCr conversion of %s", baseName(TIFFFileName(in)));
  pix::setRgbaOutputFields(in, out, f, choice,
                           {.photometric = PHOTOMETRIC_YCBCR, .spp = 3, .description = description});
  TIFFSetField(out, TIFFTAG_REFERENCEBLACKWHITE, refBlackWhite);
  TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, horizSubSampling, vertSubSampling);
  TIFFSetField(out, TIFFTAG_YCBCRPOSITIONING, YCBCRPOSITION_CENTERED);
  TIFFSetField(out, TIFFTAG_YCBCRCOEFFICIENTS, ycbcrCoeffs);
  rowsperstrip = TIFFDefaultStripSize(out, rowsperstrip);
  if (rowsperstrip == 0) rowsperstrip = 1;
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsperstrip);

  return cvtRaster(in, out, f, errors);
}

// -h and -v: the factors the YCbCr layout allows; false for any other.
bool samplingFactor(const char* arg, uint16_t* factor) {
  const int v = std::atoi(arg);
  if (v != 1 && v != 2 && v != 4) return false;
  *factor = static_cast<uint16_t>(v);
  return true;
}


// Reads the options into the settings above: kExitOk to go on, else the
// status to end with after the usage text.
int parseOptions(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) return kExitUsage;
        break;
      case 'h':
        if (!samplingFactor(optarg, &horizSubSampling)) return kExitUsage;
        break;
      case 'v':
        if (!samplingFactor(optarg, &vertSubSampling)) return kExitUsage;
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'z':
        for (int k = 0; k < 6; k++) refBlackWhite[k] = kStudioRange[k];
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

  setupLumaTables();
  return pix::convertFiles("pixluma", argv + optind, argc - optind, tiffcvt, kStatuses);
}
