// The block engine against the library's own sequential writer: for each
// case the test writes an input, copies it once with a plain
// TIFFReadEncoded* / TIFFWriteEncoded* loop of its own, and once per thread
// mode through the engine; the files must be identical byte for byte. One
// processor is the process pinned to a single CPU (what `taskset -c 0`
// gives), so the engine's own choice of threads is what runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include "common/blockpipe.h"
#include "harness.h"

namespace {

using pixtest::TempDir;

// ---------------------------------------------------------------- messages

// The library's global handlers, as a program that keeps them would print
// them; the engine prints its workers' messages through these on the
// calling thread only.
std::string g_messages;

void captureError(const char* module, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  g_messages += std::string("error ") + (module ? module : "") + ": " + buf + "\n";
}
void captureWarning(const char* module, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  g_messages += std::string("warning ") + (module ? module : "") + ": " + buf + "\n";
}

// A per-handle counter on the caller's input, as pixcopy has: it must see
// the workers' errors too.
int countError(TIFF*, void* user, const char*, const char*, va_list) {
  ++*static_cast<int*>(user);
  return 0;
}

// ---------------------------------------------------------------- cases

struct Case {
  const char* id;
  uint16_t compression;
  uint16_t predictor;
  uint16_t bps, spp, sampleFormat, photometric, planar;
  bool tiled;
  bool bigEndian, bigTiff;
  uint32_t inRows;     // input RowsPerStrip (0: the output's)
  int jpegColorMode;   // -1: leave
  int jpegTablesMode;  // -1: leave
  int group3Options;   // -1: leave
  uint16_t fillOrder;
  int inTiled = -1;      // the input's layout where it differs: 0 strips, 1 tiles
  uint16_t inPlanar = 0;
};

bool layoutChange(const Case& c) { return c.inTiled >= 0 || c.inPlanar != 0; }

constexpr uint16_t U = SAMPLEFORMAT_UINT, F = SAMPLEFORMAT_IEEEFP;
constexpr uint16_t C = PLANARCONFIG_CONTIG, S = PLANARCONFIG_SEPARATE;
constexpr uint16_t GREY = PHOTOMETRIC_MINISBLACK, WHITE = PHOTOMETRIC_MINISWHITE, RGB = PHOTOMETRIC_RGB;
constexpr uint16_t MSB = FILLORDER_MSB2LSB, LSB = FILLORDER_LSB2MSB;

const Case kCases[] = {
    // id                 codec                 pred bps spp fmt photometric planar tiled  BE     big    inRows cm  tm  g3  fill
    {"none-8-strips",      COMPRESSION_NONE,      0, 8, 1, U, GREY, C, false, false, false, 0, -1, -1, -1, MSB},
    {"none-16-tiles-sep",  COMPRESSION_NONE,      0, 16, 3, U, RGB, S, true, true, true, 0, -1, -1, -1, MSB},
    {"packbits-8-rgb-be",  COMPRESSION_PACKBITS,  0, 8, 3, U, RGB, C, false, true, false, 0, -1, -1, -1, MSB},
    {"packbits-1-tiles",   COMPRESSION_PACKBITS,  0, 1, 1, U, WHITE, C, true, false, false, 0, -1, -1, -1, MSB},
    {"lzw2-8-rgb",         COMPRESSION_LZW,       2, 8, 3, U, RGB, C, false, false, false, 0, -1, -1, -1, MSB},
    {"lzw2-16-grey-be",    COMPRESSION_LZW,       2, 16, 1, U, GREY, C, false, true, false, 0, -1, -1, -1, MSB},
    {"lzw2-8-rgb-sep",     COMPRESSION_LZW,       2, 8, 3, U, RGB, S, false, false, true, 0, -1, -1, -1, MSB},
    {"lzw3-float-tiles",   COMPRESSION_LZW,       3, 32, 1, F, GREY, C, true, false, true, 0, -1, -1, -1, MSB},
    {"lzw3-float-be-sep",  COMPRESSION_LZW,       3, 32, 2, F, GREY, S, false, true, false, 0, -1, -1, -1, MSB},
    {"zip2-8-rgb-big",     COMPRESSION_DEFLATE,   2, 8, 3, U, RGB, C, false, false, true, 0, -1, -1, -1, MSB},
    {"adobe-16-tiles-be",  COMPRESSION_ADOBE_DEFLATE, 2, 16, 3, U, RGB, S, true, true, false, 0, -1, -1, -1, MSB},
    {"jpeg-rgb-strips",    COMPRESSION_JPEG,      0, 8, 3, U, RGB, C, false, false, false, 0, -1, -1, -1, MSB},
    {"jpeg-ycbcr-tiles",   COMPRESSION_JPEG,      0, 8, 3, U, PHOTOMETRIC_YCBCR, C, true, true, false, 0, JPEGCOLORMODE_RGB, -1, -1, MSB},
    {"jpeg-ycbcr-strips",  COMPRESSION_JPEG,      0, 8, 3, U, PHOTOMETRIC_YCBCR, C, false, false, true, 0, JPEGCOLORMODE_RGB, -1, -1, MSB},
    {"jpeg-grey-notables", COMPRESSION_JPEG,      0, 8, 1, U, GREY, C, false, false, false, 0, -1, 0, -1, MSB},
    {"jpeg-rgb-sep",       COMPRESSION_JPEG,      0, 8, 3, U, RGB, S, false, true, false, 0, -1, -1, -1, MSB},
    {"g3-1d",              COMPRESSION_CCITTFAX3, 0, 1, 1, U, WHITE, C, false, false, false, 0, -1, -1, 0, MSB},
    {"g3-2d-fill-lsb",     COMPRESSION_CCITTFAX3, 0, 1, 1, U, WHITE, C, false, true, false, 0, -1, -1,
     GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, LSB},
    {"g3-1d-tiles",        COMPRESSION_CCITTFAX3, 0, 1, 1, U, WHITE, C, true, false, true, 0, -1, -1, GROUP3OPT_FILLBITS, MSB},
    {"g4-strips-be",       COMPRESSION_CCITTFAX4, 0, 1, 1, U, WHITE, C, false, true, false, 0, -1, -1, -1, MSB},
    {"g4-tiles",           COMPRESSION_CCITTFAX4, 0, 1, 1, U, WHITE, C, true, false, false, 0, -1, -1, -1, LSB},
    {"zstd2-16",           COMPRESSION_ZSTD,      2, 16, 1, U, GREY, C, false, false, false, 0, -1, -1, -1, MSB},
    {"lzma-8-tiles-sep",   COMPRESSION_LZMA,      0, 8, 3, U, RGB, S, true, true, true, 0, -1, -1, -1, MSB},
    {"webp-rgb",           COMPRESSION_WEBP,      0, 8, 3, U, RGB, C, false, false, false, 0, -1, -1, -1, MSB},
    {"webp-rgba-tiles",    COMPRESSION_WEBP,      0, 8, 4, U, RGB, C, true, true, false, 0, -1, -1, -1, MSB},
    {"lerc-float",         COMPRESSION_LERC,      0, 32, 1, F, GREY, C, false, false, false, 0, -1, -1, -1, MSB},
    {"lerc-8-tiles",       COMPRESSION_LERC,      0, 8, 3, U, RGB, C, true, true, true, 0, -1, -1, -1, MSB},
    {"jbig-one-strip",     COMPRESSION_JBIG,      0, 1, 1, U, WHITE, C, false, false, false, 0, -1, -1, -1, MSB},
    // Re-striping: output strips cut from input strips of another height.
    {"restripe-lzw-8",     COMPRESSION_LZW,       2, 8, 3, U, RGB, C, false, false, false, 5, -1, -1, -1, MSB},
    {"restripe-zip-16-sep", COMPRESSION_ADOBE_DEFLATE, 0, 16, 2, U, GREY, S, false, true, false, 13, -1, -1, -1, MSB},
    // Other layouts: strips and tiles, contiguous and separate planes.
    {"strips-to-tiles-zip", COMPRESSION_ADOBE_DEFLATE, 2, 8, 3, U, RGB, C, true, false, false, 0, -1, -1, -1, MSB, 0},
    {"tiles-to-strips-zip", COMPRESSION_ADOBE_DEFLATE, 2, 16, 1, U, GREY, C, false, true, false, 0, -1, -1, -1, MSB, 1},
    {"contig-to-sep-jpeg",  COMPRESSION_JPEG,     0, 8, 3, U, RGB, S, false, false, false, 0, -1, -1, -1, MSB, -1, C},
    {"sep-tiles-to-contig", COMPRESSION_DEFLATE,  3, 32, 2, F, GREY, C, false, false, true, 0, -1, -1, -1, MSB, 1, S},
    {"contig-to-sep-tiles", COMPRESSION_LZMA,     0, 16, 3, U, RGB, S, true, true, false, 0, -1, -1, -1, MSB, -1, C},
    {"strips-to-tiles-g4",  COMPRESSION_CCITTFAX4, 0, 1, 1, U, WHITE, C, true, false, false, 0, -1, -1, -1, MSB, 0},
    {"tiles-to-strips-1",   COMPRESSION_PACKBITS, 0, 1, 1, U, WHITE, C, false, true, true, 0, -1, -1, -1, MSB, 1},
};

constexpr uint32_t kWidth = 100, kLength = 75;  // not a multiple of tiles, strips or 32
constexpr uint32_t kRows = 8, kTile = 16;

uint32_t outRows(const Case& c) {
  if (c.compression == COMPRESSION_JBIG) return kLength;  // its encoder writes one strip
  return c.photometric == PHOTOMETRIC_YCBCR ? 16 : kRows;
}

std::string modeLetters(const char* base, const Case& c) {
  std::string m = base;
  m += c.bigEndian ? "b" : "l";
  if (c.bigTiff) m += "8";
  return m;
}

// Layout and codec fields of the output, as a program would set them.
void setOutputFields(TIFF* t, const Case& c, bool inputSide) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kLength);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.sampleFormat);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, inputSide && c.inPlanar ? c.inPlanar : c.planar);
  const bool ycbcr = c.photometric == PHOTOMETRIC_YCBCR;
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, inputSide && ycbcr ? PHOTOMETRIC_RGB : c.photometric);
  if (c.spp == 4 || (c.spp == 2 && c.photometric == GREY)) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (inputSide && c.inTiled >= 0 ? c.inTiled == 1 : c.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, inputSide && c.inRows ? c.inRows : outRows(c));
  }
  if (inputSide) {
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    return;
  }
  TIFFSetField(t, TIFFTAG_FILLORDER, c.fillOrder);
  if (ycbcr) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  if (c.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
  if (c.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGQUALITY, 80);
  if (c.jpegColorMode >= 0) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, c.jpegColorMode);
  if (c.jpegTablesMode >= 0) TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, c.jpegTablesMode);
  if (c.group3Options >= 0) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, static_cast<uint32_t>(c.group3Options));
  if (c.compression == COMPRESSION_ZSTD) TIFFSetField(t, TIFFTAG_ZSTD_LEVEL, 5);
  if (c.compression == COMPRESSION_DEFLATE) TIFFSetField(t, TIFFTAG_ZIPQUALITY, 9);
  if (c.compression == COMPRESSION_LERC) TIFFSetField(t, TIFFTAG_LERC_MAXZERROR, 0.5);
  if (c.compression == COMPRESSION_WEBP && c.spp == 4) TIFFSetField(t, TIFFTAG_WEBP_LOSSLESS, 1);
}

// Smooth gradients with seeded noise and flat runs, so that every codec
// has both work and repetition; 1-bit images get runs of a few pixels.
void fillSamples(const Case& c, std::vector<uint8_t>& raw) {
  std::mt19937 rng(12345u + c.bps * 7u + c.spp);
  for (size_t i = 0; i < raw.size(); i++) {
    uint32_t r = rng();
    if (c.bps == 1)
      raw[i] = static_cast<uint8_t>((r & 3) ? (i % 13 < 6 ? 0x0F : 0xF0) : r >> 8);
    else
      raw[i] = static_cast<uint8_t>((i / 7) * 3 + ((r & 7) == 0 ? (r >> 8) & 15 : 0));
  }
  if (c.sampleFormat == F) {
    auto* f = reinterpret_cast<float*>(raw.data());
    for (size_t i = 0; i < raw.size() / 4; i++) f[i] = static_cast<float>(i % 401) * 0.25f + (rng() % 5) * 0.01f;
  }
}

void writeInput(const std::string& path, const Case& c) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  setOutputFields(t, c, true);
  const bool tiled = TIFFIsTiled(t);
  const uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  const tmsize_t size = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
  std::vector<uint8_t> block(static_cast<size_t>(size));
  for (uint32_t b = 0; b < n; b++) {
    fillSamples(c, block);
    block[0] = static_cast<uint8_t>(b);  // no two blocks alike
    if (c.bps == 1 && !tiled)  // bits past a row's last pixel are no image
      for (size_t row = 0; row < block.size() / ((kWidth + 7) / 8); row++)
        block[row * ((kWidth + 7) / 8) + kWidth / 8] &= static_cast<uint8_t>(0xFF00 >> (kWidth % 8));
    ASSERT_EQ(tiled ? TIFFWriteEncodedTile(t, b, block.data(), size) : TIFFWriteEncodedStrip(t, b, block.data(), size),
              size);
  }
  TIFFClose(t);
}

// ---------------------------------------------------------------- copies

// A copy to another layout, written here without the engine: the whole
// input decoded into one image of contiguous pixels, every output block cut
// from it (tile padding zero).
bool rasterCopy(TIFF* in, TIFF* out, const Case& c) {
  const uint64_t pixelBits = uint64_t{c.spp} * c.bps, ss = c.bps / 8;
  const size_t line = static_cast<size_t>((kWidth * pixelBits + 7) / 8);
  std::vector<uint8_t> image(line * kLength);
  uint16_t inPlanar = C;
  TIFFGetField(in, TIFFTAG_PLANARCONFIG, &inPlanar);
  const uint32_t inPlanes = inPlanar == S ? c.spp : 1;
  const uint64_t inPixelBits = pixelBits / inPlanes;
  // Puts `n` pixels of plane `p` (all planes when contiguous) at (x, y).
  auto put = [&](uint32_t p, uint32_t x, uint32_t y, uint32_t n, const uint8_t* from) {
    uint8_t* to = image.data() + y * line;
    if (inPlanes == 1)
      std::memcpy(to + x * pixelBits / 8, from, static_cast<size_t>((n * pixelBits + 7) / 8));
    else
      for (uint32_t i = 0; i < n; i++) std::memcpy(to + ((x + i) * c.spp + p) * ss, from + i * ss, ss);
  };
  const bool inTiled = TIFFIsTiled(in);
  std::vector<uint8_t> block(static_cast<size_t>(inTiled ? TIFFTileSize(in) : TIFFStripSize(in)));
  uint32_t bw = kWidth, bl = 0;
  if (inTiled) {
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &bw);
    TIFFGetField(in, TIFFTAG_TILELENGTH, &bl);
  } else {
    TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &bl);
  }
  const size_t blockRow = static_cast<size_t>((bw * inPixelBits + 7) / 8);
  const uint32_t nin = inTiled ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
  const uint32_t across = (kWidth + bw - 1) / bw, perPlane = nin / inPlanes;
  for (uint32_t b = 0; b < nin; b++) {
    if ((inTiled ? TIFFReadEncodedTile(in, b, block.data(), -1) : TIFFReadEncodedStrip(in, b, block.data(), -1)) < 0)
      return false;
    const uint32_t p = b / perPlane, k = b % perPlane, x0 = (k % across) * bw, y0 = (k / across) * bl;
    for (uint32_t y = y0; y < std::min(kLength, y0 + bl); y++)
      put(p, x0, y, std::min(bw, kWidth - x0), block.data() + (y - y0) * blockRow);
  }
  const uint32_t ow = c.tiled ? kTile : kWidth, ol = c.tiled ? kTile : outRows(c);
  const uint32_t outPlanes = c.planar == S ? c.spp : 1;
  const uint64_t outPixelBits = pixelBits / outPlanes;
  const size_t outRow = static_cast<size_t>((ow * outPixelBits + 7) / 8);
  const uint32_t oacross = (kWidth + ow - 1) / ow, odown = (kLength + ol - 1) / ol;
  bool ok = true;
  for (uint32_t b = 0; ok && b < oacross * odown * outPlanes; b++) {
    const uint32_t p = b / (oacross * odown), k = b % (oacross * odown);
    const uint32_t x0 = (k % oacross) * ow, y0 = (k / oacross) * ol;
    const uint32_t rows = std::min(ol, kLength - y0), n = std::min(ow, kWidth - x0);
    std::vector<uint8_t> o(outRow * (c.tiled ? ol : rows));
    for (uint32_t y = y0; y < y0 + rows; y++) {
      const uint8_t* from = image.data() + y * line;
      uint8_t* to = o.data() + (y - y0) * outRow;
      if (outPlanes == 1)
        std::memcpy(to, from + x0 * pixelBits / 8, static_cast<size_t>((n * pixelBits + 7) / 8));
      else
        for (uint32_t i = 0; i < n; i++) std::memcpy(to + i * ss, from + ((x0 + i) * c.spp + p) * ss, ss);
    }
    const tmsize_t cc = static_cast<tmsize_t>(o.size());
    ok = (c.tiled ? TIFFWriteEncodedTile(out, b, o.data(), cc) : TIFFWriteEncodedStrip(out, b, o.data(), cc)) == cc;
  }
  return ok;
}

// The plain sequential copy, written here without the engine: block by
// block from the decoded input image, each strip or tile given to
// TIFFWriteEncodedStrip/Tile. Stops at the first block that fails.
bool referenceCopy(const std::string& inPath, const std::string& outPath, const Case& c) {
  TIFF* in = TIFFOpen(inPath.c_str(), "r");
  if (!in) return false;
  TIFF* out = TIFFOpen(outPath.c_str(), modeLetters("w", c).c_str());
  setOutputFields(out, c, false);
  bool ok = true;
  if (layoutChange(c)) {
    ok = rasterCopy(in, out, c);
  } else if (c.tiled || !c.inRows) {
    const tmsize_t size = c.tiled ? TIFFTileSize(out) : TIFFStripSize(out);
    const uint32_t n = c.tiled ? TIFFNumberOfTiles(out) : TIFFNumberOfStrips(out);
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    for (uint32_t b = 0; ok && b < n; b++) {
      tmsize_t got = c.tiled ? TIFFReadEncodedTile(in, b, buf.data(), size) : TIFFReadEncodedStrip(in, b, buf.data(), size);
      ok = got >= 0 &&
           (c.tiled ? TIFFWriteEncodedTile(out, b, buf.data(), got) : TIFFWriteEncodedStrip(out, b, buf.data(), got)) == got;
    }
  } else {
    // Planes of rows, each input strip decoded once when an output strip
    // first needs it, cut at the output's strips.
    const tmsize_t line = TIFFScanlineSize(in);
    const uint32_t planes = c.planar == S ? c.spp : 1;
    const uint32_t inStrips = TIFFNumberOfStrips(in) / planes;
    uint32_t inRows = 0;
    TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &inRows);
    const uint32_t rows = outRows(c);
    std::vector<uint8_t> image(static_cast<size_t>(line) * kLength * planes);
    std::vector<bool> decoded(TIFFNumberOfStrips(in));
    const uint32_t outStrips = (kLength + rows - 1) / rows;
    std::vector<uint8_t> strip;
    for (uint32_t p = 0; ok && p < planes; p++)
      for (uint32_t s = 0; ok && s < outStrips; s++) {
        const uint32_t y0 = s * rows, n = std::min(rows, kLength - y0);
        for (uint32_t i = y0 / inRows; ok && i <= (y0 + n - 1) / inRows; i++) {
          if (decoded[p * inStrips + i]) continue;
          uint8_t* at = image.data() + (static_cast<size_t>(p) * kLength + i * inRows) * line;
          ok = TIFFReadEncodedStrip(in, p * inStrips + i, at, -1) >= 0;
          decoded[p * inStrips + i] = true;
        }
        const uint8_t* from = image.data() + (static_cast<size_t>(p) * kLength + y0) * line;
        strip.assign(from, from + static_cast<size_t>(n) * line);  // the library may swap it in place
        tmsize_t cc = static_cast<tmsize_t>(strip.size());
        ok = ok && TIFFWriteEncodedStrip(out, p * outStrips + s, strip.data(), cc) == cc;
      }
  }
  TIFFClose(out);
  TIFFClose(in);
  return ok;
}

// kNoPath: all CPUs, but no input path for the workers, so the blocks are
// read in order on the calling thread and only encoded on the workers.
enum class Threads { kOneCpu, kAll, kThree, kNoPath };

// The engine's copy, as a program would run it: the caller's handles, the
// fields read back from the output, the default producer.
bool engineCopy(const std::string& inPath, const std::string& outPath, const Case& c, Threads mode,
                int* inputErrors) {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(o, countError, inputErrors);
  TIFF* in = TIFFOpenExt(inPath.c_str(), "r", o);
  TIFFOpenOptionsFree(o);
  if (!in) return false;
  TIFF* out = TIFFOpen(outPath.c_str(), modeLetters("w", c).c_str());
  setOutputFields(out, c, false);
  pix::BlockFields f;
  bool ok = pix::describeOutput(out, &f);
  pix::BlockPipe p;
  p.in = in;
  p.inPath = mode == Threads::kNoPath ? nullptr : inPath.c_str();
  p.out = out;
  p.fields = &f;
  p.source = pix::chooseDefaultSource(in, f);
  p.threads = mode == Threads::kThree ? 3 : 0;
  EXPECT_NE(p.source.produce, nullptr);
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  if (mode == Threads::kOneCpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; i++)
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &one);
        break;
      }
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(pix::blockPipeThreads(), 1u);
  }
  ok = ok && p.source.produce && pix::runBlockPipe(p);
  if (mode == Threads::kOneCpu) sched_setaffinity(0, sizeof all, &all);
  TIFFClose(out);
  TIFFClose(in);
  return ok;
}

constexpr Threads kModes[] = {Threads::kOneCpu, Threads::kAll, Threads::kThree, Threads::kNoPath};

const char* modeName(Threads m) {
  return m == Threads::kOneCpu ? "one CPU" : m == Threads::kAll ? "all CPUs" : m == Threads::kThree ? "three threads" : "no path";
}

class BlockPipeCopy : public ::testing::TestWithParam<Case> {};

// tifffile (without imagecodecs) decodes these codecs, so it can say
// whether a copy to another layout holds the input's pixels.
bool tifffileReads(const Case& c) {
  const uint16_t k = c.compression;
  const bool codec = k == COMPRESSION_NONE || k == COMPRESSION_PACKBITS || k == COMPRESSION_ADOBE_DEFLATE ||
                     k == COMPRESSION_DEFLATE || k == COMPRESSION_LZMA;
  return codec && (c.predictor <= 1 || (c.predictor == 2 && (k == COMPRESSION_ADOBE_DEFLATE || k == COMPRESSION_DEFLATE)));
}

// The pixels of two files by tifffile, planes side by side in both.
bool samePixelsByTifffile(const TempDir& dir, const std::string& x, const std::string& y) {
  const std::string script = dir.file("same.py");
  pixtest::writeFile(script,
                     "import sys, numpy, tifffile\n"
                     "def load(f):\n"
                     "    with tifffile.TiffFile(f) as t:\n"
                     "        p = t.pages[0]\n"
                     "        a = p.asarray()\n"
                     "        if p.planarconfig == 2 and p.samplesperpixel > 1:\n"
                     "            a = numpy.moveaxis(a, 0, -1)\n"
                     "        return a\n"
                     "a, b = load(sys.argv[1]), load(sys.argv[2])\n"
                     "print(a.shape, b.shape)\n"
                     "sys.exit(0 if a.shape == b.shape and numpy.array_equal(a, b) else 1)\n");
  const pixtest::RunResult r = pixtest::shell(pixtest::python() + " " + script + " " + x + " " + y);
  EXPECT_EQ(r.status, 0) << r.describe();
  return r.status == 0;
}

// The decoded blocks of two files, equal or not.
bool sameSamples(const std::string& x, const std::string& y) {
  TIFF* a = TIFFOpen(x.c_str(), "r");
  TIFF* b = TIFFOpen(y.c_str(), "r");
  bool same = a && b && TIFFIsTiled(a) == TIFFIsTiled(b);
  const bool tiled = same && TIFFIsTiled(a);
  const uint32_t n = !same ? 0 : tiled ? TIFFNumberOfTiles(a) : TIFFNumberOfStrips(a);
  same = same && n == (tiled ? TIFFNumberOfTiles(b) : TIFFNumberOfStrips(b));
  std::vector<uint8_t> p, q;
  if (same) {
    p.resize(static_cast<size_t>(tiled ? TIFFTileSize(a) : TIFFStripSize(a)));
    q.resize(p.size());
  }
  for (uint32_t i = 0; same && i < n; i++) {
    tmsize_t k = tiled ? TIFFReadEncodedTile(a, i, p.data(), -1) : TIFFReadEncodedStrip(a, i, p.data(), -1);
    tmsize_t m = tiled ? TIFFReadEncodedTile(b, i, q.data(), -1) : TIFFReadEncodedStrip(b, i, q.data(), -1);
    same = k >= 0 && k == m && p == q;
  }
  if (a) TIFFClose(a);
  if (b) TIFFClose(b);
  return same;
}

TEST_P(BlockPipeCopy, SameBytesOnOneAndAllProcessors) {
  const Case& c = GetParam();
  if (!TIFFIsCODECConfigured(c.compression)) GTEST_SKIP() << "codec not in this library";
  // The library's LERC encoder leaves the last bytes of some blobs (and the
  // checksum over them) as it found them in the heap, so not even two
  // sequential runs agree byte for byte; the engine encodes LERC
  // sequentially and its copies are compared by their samples.
  const bool exact = c.compression != COMPRESSION_LERC;
  TempDir dir;
  const std::string in = dir.file("in.tif"), ref = dir.file("ref.tif");
  writeInput(in, c);
  g_messages.clear();
  ASSERT_TRUE(referenceCopy(in, ref, c)) << g_messages;
  const std::string want = pixtest::readFile(ref);
  ASSERT_GT(want.size(), 8u);
  for (Threads m : kModes) {
    const std::string out = dir.file(std::string("out-") + std::to_string(static_cast<int>(m)) + ".tif");
    int errors = 0;
    g_messages.clear();
    EXPECT_TRUE(engineCopy(in, out, c, m, &errors)) << modeName(m) << ": " << g_messages;
    EXPECT_EQ(errors, 0) << modeName(m);
    if (exact)
      EXPECT_TRUE(pixtest::readFile(out) == want) << modeName(m) << ": differs from the sequential copy";
    else
      EXPECT_TRUE(sameSamples(out, ref)) << modeName(m) << ": decodes unlike the sequential copy";
  }
  // The copy decodes to the input again where the codec is lossless. WebP's
  // lossless mode may still change colours under transparent pixels, and
  // the library's floating-point predictor does not give back the samples
  // of a big-endian file written on a little-endian machine.
  const uint16_t k = c.compression;
  const bool lossless = k != COMPRESSION_JPEG && k != COMPRESSION_LERC && k != COMPRESSION_WEBP &&
                        !(c.predictor == PREDICTOR_FLOATINGPOINT && c.bigEndian);
  if (lossless && (c.tiled || !c.inRows) && !layoutChange(c)) {
    EXPECT_TRUE(sameSamples(in, ref));
  }
  // A copy to another layout holds the input's pixels, by another reader.
  if (layoutChange(c) && tifffileReads(c)) {
    EXPECT_TRUE(samePixelsByTifffile(dir, in, ref));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockPipeCopy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string s = i.param.id;
                           for (char& ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });

// ---------------------------------------------------------------- damage

struct Damage {
  const char* id;
  bool tiled;
  uint32_t inRows;     // input RowsPerStrip (0: the output's)
  uint16_t inCompression;
  uint32_t bad;        // the input block whose bytes are spoilt
  const char* bytes;   // what replaces its first bytes
  uint32_t firstLost;  // the first output block not written
  uint16_t outCompression = COMPRESSION_LZW;
  uint16_t bps = 8;    // 8: RGB; 1: bilevel
};

const Damage kDamage[] = {
    {"zip-strip-header", false, 0, COMPRESSION_ADOBE_DEFLATE, 5, "\xff\xff\xff\xff", 5},
    {"lzw-tile-code", true, 0, COMPRESSION_LZW, 9, "\xff\xff\xff\xff\xff\xff", 9},
    // Input strips of 5 rows cut into output strips of 8: input strip 7
    // (rows 35-39) is first needed by output strip 4 (rows 32-39).
    {"zip-restriped", false, 5, COMPRESSION_ADOBE_DEFLATE, 7, "\xff\xff\xff\xff", 4},
    // Codecs with more state on the output handle: JPEG's tables, Group 3
    // (and a failure before any block is written).
    {"zip-to-jpeg", false, 0, COMPRESSION_ADOBE_DEFLATE, 3, "\xff\xff\xff\xff", 3, COMPRESSION_JPEG},
    {"zip-to-g3", false, 0, COMPRESSION_ADOBE_DEFLATE, 6, "\xff\xff\xff\xff", 6, COMPRESSION_CCITTFAX3, 1},
    {"zip-to-g3-first", false, 0, COMPRESSION_ADOBE_DEFLATE, 0, "\xff\xff\xff\xff", 0, COMPRESSION_CCITTFAX3, 1},
};

// Writes `c`'s input compressed with `d.inCompression`, then overwrites
// the start of block `d.bad` in the file.
void writeDamagedInput(const std::string& path, const Case& c, const Damage& d) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  setOutputFields(t, c, true);
  TIFFSetField(t, TIFFTAG_COMPRESSION, d.inCompression);
  const uint32_t n = c.tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  const tmsize_t size = c.tiled ? TIFFTileSize(t) : TIFFStripSize(t);
  std::vector<uint8_t> block(static_cast<size_t>(size));
  for (uint32_t b = 0; b < n; b++) {
    fillSamples(c, block);
    block[0] = static_cast<uint8_t>(b);
    ASSERT_GE(c.tiled ? TIFFWriteEncodedTile(t, b, block.data(), size) : TIFFWriteEncodedStrip(t, b, block.data(), size),
              0);
  }
  TIFFClose(t);
  t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  const uint64_t off = TIFFGetStrileOffset(t, d.bad);
  TIFFClose(t);
  std::string file = pixtest::readFile(path);
  const size_t len = std::strlen(d.bytes);
  ASSERT_LT(off + len, file.size());
  file.replace(static_cast<size_t>(off), len, d.bytes, len);
  pixtest::writeFile(path, file);
}

class BlockPipeDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(BlockPipeDamage, SameMessageResultAndNoLaterBlock) {
  const Damage& d = GetParam();
  const bool bilevel = d.bps == 1;
  const Case c = {"damaged", d.outCompression, static_cast<uint16_t>(d.outCompression == COMPRESSION_LZW ? 2 : 0),
                  d.bps, static_cast<uint16_t>(bilevel ? 1 : 3), U, bilevel ? WHITE : RGB, C, d.tiled, false, false,
                  d.inRows, -1, -1, -1, MSB};
  TempDir dir;
  const std::string in = dir.file("in.tif"), ref = dir.file("ref.tif");
  writeDamagedInput(in, c, d);
  g_messages.clear();
  EXPECT_FALSE(referenceCopy(in, ref, c));
  const std::string wantMessages = g_messages;
  ASSERT_NE(wantMessages.find("error "), std::string::npos) << wantMessages;
  const std::string want = pixtest::readFile(ref);
  for (Threads m : kModes) {
    const std::string out = dir.file(std::string("out-") + std::to_string(static_cast<int>(m)) + ".tif");
    int errors = 0;
    g_messages.clear();
    EXPECT_FALSE(engineCopy(in, out, c, m, &errors)) << modeName(m);
    EXPECT_EQ(g_messages, wantMessages) << modeName(m);
    EXPECT_GT(errors, 0) << modeName(m);
    EXPECT_TRUE(pixtest::readFile(out) == want) << modeName(m) << ": differs from the sequential copy";
    // With no block written the directory has no strips, and the library
    // will not open it: the same bytes as the sequential copy, checked above.
    TIFF* t = d.firstLost ? TIFFOpen(out.c_str(), "r") : nullptr;
    if (!d.firstLost) continue;
    ASSERT_NE(t, nullptr) << modeName(m);
    const uint32_t n = c.tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    for (uint32_t b = 0; b < n; b++)
      EXPECT_EQ(TIFFGetStrileByteCount(t, b) != 0, b < d.firstLost) << modeName(m) << ", block " << b;
    TIFFClose(t);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockPipeDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<Damage>& i) {
                           std::string s = i.param.id;
                           for (char& ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });

// An encoder that refuses the directory's fields (the floating-point
// predictor on integer samples) fails the first block, through the output
// handle's messages, as the sequential copy does.
TEST(BlockPipeMessages, EncoderRefusalAsSequential) {
  const Case c = {"refused", COMPRESSION_LZW, 3, 8, 3, U, RGB, C, false, false, false, 0, -1, -1, -1, MSB};
  TempDir dir;
  const std::string in = dir.file("in.tif"), ref = dir.file("ref.tif");
  writeInput(in, c);
  g_messages.clear();
  EXPECT_FALSE(referenceCopy(in, ref, c));
  const std::string wantMessages = g_messages;
  ASSERT_NE(wantMessages.find("error "), std::string::npos) << wantMessages;
  const std::string want = pixtest::readFile(ref);
  for (Threads m : kModes) {
    const std::string out = dir.file(std::string("out-") + std::to_string(static_cast<int>(m)) + ".tif");
    int errors = 0;
    g_messages.clear();
    EXPECT_FALSE(engineCopy(in, out, c, m, &errors)) << modeName(m);
    EXPECT_EQ(g_messages, wantMessages) << modeName(m);
    EXPECT_EQ(errors, 0) << modeName(m) << ": an output message went to the input's handler";
    EXPECT_TRUE(pixtest::readFile(out) == want) << modeName(m) << ": differs from the sequential copy";
  }
}

// LZW as the library's oldest writers made it (codes packed from the low
// bit), which the library decodes with a warning once per handle: a copy
// prints it once on one processor and on all.
std::string oldStyleLzw(const std::vector<uint8_t>& bytes) {
  std::string out;
  uint32_t acc = 0, nacc = 0;
  auto put = [&](uint32_t code) {
    acc |= code << nacc;
    for (nacc += 9; nacc >= 8; nacc -= 8, acc >>= 8) out += static_cast<char>(acc & 0xFF);
  };
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i % 200 == 0) put(256);  // a clear code often enough to stay at 9 bits
    put(bytes[i]);
  }
  put(257);
  if (nacc) out += static_cast<char>(acc & 0xFF);
  return out;
}

TEST(BlockPipeMessages, OncePerHandleWarningOnce) {
  const Case c = {"old-lzw", COMPRESSION_ADOBE_DEFLATE, 0, 8, 1, U, GREY, C, false, true, false, 0, -1, -1, -1, MSB};
  TempDir dir;
  const std::string in = dir.file("in.tif"), ref = dir.file("ref.tif");
  TIFF* t = TIFFOpen(in.c_str(), "w");
  ASSERT_NE(t, nullptr);
  setOutputFields(t, c, true);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(t)));
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); s++) {
    fillSamples(c, strip);
    strip.resize(static_cast<size_t>(TIFFVStripSize(t, std::min(kRows, kLength - s * kRows))));
    const std::string codes = oldStyleLzw(strip);
    ASSERT_EQ(TIFFWriteRawStrip(t, s, const_cast<char*>(codes.data()), static_cast<tmsize_t>(codes.size())),
              static_cast<tmsize_t>(codes.size()));
  }
  TIFFClose(t);
  g_messages.clear();
  ASSERT_TRUE(referenceCopy(in, ref, c)) << g_messages;
  const std::string wantMessages = g_messages;
  ASSERT_NE(wantMessages.find("Old-style LZW"), std::string::npos) << wantMessages;
  const std::string want = pixtest::readFile(ref);
  for (Threads m : kModes) {
    const std::string out = dir.file(std::string("out-") + std::to_string(static_cast<int>(m)) + ".tif");
    int errors = 0;
    g_messages.clear();
    EXPECT_TRUE(engineCopy(in, out, c, m, &errors)) << modeName(m) << ": " << g_messages;
    EXPECT_EQ(g_messages, wantMessages) << modeName(m);
    EXPECT_TRUE(pixtest::readFile(out) == want) << modeName(m) << ": differs from the sequential copy";
  }
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    TIFFSetErrorHandler(captureError);
    TIFFSetWarningHandler(captureWarning);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

// ---------------------------------------------------------------- options

namespace {

// The write order, row-by-row encoding, missing blocks and groups, each
// against the library's writer called as a one-thread program would call
// it. The samples come from the block number (the input file only gives
// the workers a handle to open); block kFail fails where a case says so,
// with a message through the reader's handle.
constexpr uint32_t kOptWidth = 300, kOptLength = 96, kOptRows = 4, kOptBlocks = kOptLength / kOptRows;
constexpr uint32_t kFail = 13, kGroup = 5;

struct Options {
  const char* what;
  bool reversed, byRows, missingThirds, grouped, fails;
};
const Options kOptionCases[] = {
    {"reversed order", true, false, false, false, false},
    {"by rows", false, true, false, false, false},
    {"every third block missing", false, false, true, false, false},
    {"a failure", false, false, false, false, true},
    {"groups of five, a failure", false, false, false, true, true},
    {"groups of five, reversed, by rows, some missing", true, true, true, true, false},
};

void blockSamples(uint32_t block, uint8_t* buf) {
  uint32_t v = block * 2654435761u + 1;
  for (uint32_t i = 0; i < kOptWidth * kOptRows; i++) {
    v = v * 1103515245u + 12345u;
    buf[i] = static_cast<uint8_t>((i / 3 + block * 31) ^ ((v >> 16) & 7));
  }
}

struct OptSource {
  const Options* o;
};

tmsize_t optProduce(void* user, pix::BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size) {
  const Options& o = *static_cast<OptSource*>(user)->o;
  if (o.fails && block == kFail) {
    TIFFErrorExtR(r->in, "optProduce", "block %u cannot be made", block);
    return -1;
  }
  if (o.missingThirds && block % 3 == 1) return pix::kBlockMissing;
  if (size < static_cast<tmsize_t>(kOptWidth * kOptRows)) return -1;
  blockSamples(block, buf);
  return kOptWidth * kOptRows;
}

TIFF* openOptOutput(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kOptWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kOptLength);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kOptRows);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  return t;
}

uint32_t optBlockAt(const Options& o, uint32_t pos) { return o.reversed ? kOptBlocks - 1 - pos : pos; }

// What one thread writes: each block made and written in turn, a group
// made in full before any of it is written; nothing from the failed
// block's group (or the failed block) on.
void optReference(const std::string& path, const Options& o) {
  TIFF* t = openOptOutput(path);
  uint32_t stop = kOptBlocks;
  for (uint32_t pos = 0; pos < kOptBlocks; pos++)
    if (o.fails && optBlockAt(o, pos) == kFail) stop = o.grouped ? pos - pos % kGroup : pos;
  std::vector<uint8_t> buf(kOptWidth * kOptRows);
  for (uint32_t pos = 0; pos < stop; pos++) {
    const uint32_t b = optBlockAt(o, pos);
    if (o.missingThirds && b % 3 == 1) continue;
    blockSamples(b, buf.data());
    if (o.byRows) {
      for (uint32_t r = 0; r < kOptRows; r++) TIFFWriteScanline(t, buf.data() + r * kOptWidth, b * kOptRows + r, 0);
      TIFFFlushData(t);
    } else {
      TIFFWriteEncodedStrip(t, b, buf.data(), static_cast<tmsize_t>(buf.size()));
    }
  }
  if (o.fails) TIFFSetMode(t, O_RDONLY);  // abandoned, as a program abandons it
  TIFFClose(t);
}

}  // namespace

TEST(BlockPipeOptions, OrderRowsMissingBlocksAndGroupsAsOneThread) {
  TempDir dir;
  const std::string in = dir.file("in.tif"), ref = dir.file("ref.tif"), out = dir.file("out.tif");
  {
    TIFF* t = openOptOutput(in);
    std::vector<uint8_t> buf(kOptWidth * kOptRows);
    for (uint32_t b = 0; b < kOptBlocks; b++)
      TIFFWriteEncodedStrip(t, b, buf.data(), static_cast<tmsize_t>(buf.size()));
    TIFFClose(t);
  }
  for (const Options& o : kOptionCases) {
    SCOPED_TRACE(o.what);
    optReference(ref, o);
    const std::string want = pixtest::readFile(ref);
    std::vector<uint32_t> order(kOptBlocks);
    for (uint32_t pos = 0; pos < kOptBlocks; pos++) order[pos] = optBlockAt(o, pos);
    for (unsigned threads : {1u, 3u, 0u}) {
      SCOPED_TRACE(threads);
      g_messages.clear();
      TIFF* tin = TIFFOpen(in.c_str(), "r");
      TIFF* tout = openOptOutput(out);
      pix::BlockFields f;
      ASSERT_TRUE(pix::describeOutput(tout, &f));
      OptSource user{&o};
      pix::BlockPipe p;
      p.in = tin;
      p.inPath = in.c_str();
      p.out = tout;
      p.fields = &f;
      p.source.produce = optProduce;
      p.source.user = &user;
      p.threads = threads;
      p.order = o.reversed ? order.data() : nullptr;
      p.byRows = o.byRows;
      p.groupSize = o.grouped ? kGroup : 0;
      pix::BlockPipeFailure failure;
      p.failure = &failure;
      const bool ok = pix::runBlockPipe(p);
      EXPECT_EQ(ok, !o.fails);
      EXPECT_EQ(failure.failed, o.fails);
      if (o.fails) {
        EXPECT_TRUE(failure.produce);
        EXPECT_EQ(failure.block, kFail);
        EXPECT_EQ(g_messages, "error optProduce: block 13 cannot be made\n");
        TIFFSetMode(tout, O_RDONLY);
      } else {
        EXPECT_EQ(g_messages, "");
      }
      TIFFClose(tout);
      TIFFClose(tin);
      EXPECT_TRUE(pixtest::readFile(out) == want) << "differs from the one-thread writer";
    }
  }
}
