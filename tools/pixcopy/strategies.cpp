// The copy strategies: the row and strip copies between strip layouts, the
// biased copy, the block movers the layout copies share, and the choice of
// a routine for the input and output layouts.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/codecs.h"
#include "common/blockwrite.h"
#include "pixcopy.h"

namespace pixcopy {

namespace {

const pix::BlockMessages kBlockMessages = {
    nullptr, nullptr, "Error, no space for image buffer",
    nullptr, "Error, can't write tile at %lu %lu",
    nullptr, "Error, can't write tile at %lu %lu sample %lu",
};

// The scanline copies keep a row buffer (and what else their rows need)
// between the rows they give the engine, which reads them in order on the
// calling thread.
struct ByRow {
  pix::TiffBuf buf, buf2;
  tmsize_t insize = 0, size2 = 0;
  // separate strips to contiguous rows: a band of the input's strip height
  // of every plane
  tmsize_t stripsize = 0, planerow = 0;
  uint32_t inRows = 0;
  int64_t band = -1;
  void (*subtract)(void* image, const void* bias, uint32_t pixels) = nullptr;
};

bool readRowFailed(TIFF* in, uint32_t row) {
  TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
  return false;
}

bool contigRow(RowCopy* rc, uint32_t row, uint16_t sample, uint8_t* dst) {
  auto* st = static_cast<ByRow*>(rc->state);
  if (settings.ignore) _TIFFmemset(st->buf.get(), 0, st->insize);
  if (pix::readScanline(rc->c->in, st->buf.get(), row, sample) < 0 && !settings.ignore)
    return readRowFailed(rc->c->in, row);
  std::memcpy(dst, st->buf.get(), static_cast<size_t>(rc->outLine));
  return true;
}

bool copyByRow(const Copy& c, bool (*row)(RowCopy*, uint32_t, uint16_t, uint8_t*), ByRow* st) {
  RowCopy rc;
  rc.c = &c;
  rc.row = row;
  rc.state = st;
  return pipeRows(&rc);
}

bool cpContig2ContigByRow(const Copy& c) {
  ByRow st;
  st.insize = TIFFScanlineSize(c.in);
  st.buf = zalloc(static_cast<uint64_t>(std::max(st.insize, TIFFScanlineSize(c.out))));
  if (!st.buf) {
    TIFFError(TIFFFileName(c.in), "Error, can't allocate scanline buffer");
    return false;
  }
  return copyByRow(c, contigRow, &st);
}

// The rows of plane s of the input are those of plane s of the output.
bool cpSeparate2SeparateByRow(const Copy& c) { return cpContig2ContigByRow(c); }

// The planar conversions by row move one byte per sample: pickCopyFunc sends
// them only 8-bit images with several samples.
bool planarRowSizesOk(TIFF* contig, TIFF* separate, uint32_t imagewidth, uint16_t spp) {
  uint64_t need = static_cast<uint64_t>(imagewidth) * spp;
  return static_cast<uint64_t>(TIFFScanlineSize(contig)) >= need &&
         static_cast<uint64_t>(TIFFScanlineSize(separate)) >= imagewidth;
}

bool contigToPlaneRow(RowCopy* rc, uint32_t row, uint16_t s, uint8_t* dst) {
  auto* st = static_cast<ByRow*>(rc->state);
  const Copy& c = *rc->c;
  if (settings.ignore) _TIFFmemset(st->buf.get(), 0, st->insize);
  if (pix::readScanline(c.in, st->buf.get(), row, 0) < 0 && !settings.ignore) return readRowFailed(c.in, row);
  const uint8_t* src = st->buf.get() + s;
  for (uint32_t n = c.width; n-- > 0; src += c.spp) *dst++ = *src;
  return true;
}

bool cpContig2SeparateByRow(const Copy& c) {
  ByRow st;
  st.insize = TIFFScanlineSize(c.in);
  st.buf = zalloc(static_cast<uint64_t>(st.insize));
  if (!st.buf || TIFFScanlineSize(c.out) <= 0 || !planarRowSizesOk(c.in, c.out, c.width, c.spp)) {
    TIFFError(TIFFFileName(c.in), "Error, can't allocate scanline buffer");
    return false;
  }
  return copyByRow(c, contigToPlaneRow, &st);
}

// Reads a band of rows of every plane with TIFFReadEncodedStrip and
// interleaves them row by row: reading scanlines of alternating planes
// would make the library seek inside compressed strips, which most codecs
// cannot do. Holds one strip per plane.
bool planesToContigRow(RowCopy* rc, uint32_t row, uint16_t, uint8_t* dst) {
  auto* st = static_cast<ByRow*>(rc->state);
  const Copy& c = *rc->c;
  TIFF* in = c.in;
  const uint64_t band = row - row % st->inRows;
  if (st->band != static_cast<int64_t>(band)) {
    st->band = -1;
    uint32_t nrows = static_cast<uint32_t>(std::min<uint64_t>(st->inRows, c.length - band));
    tmsize_t cc = TIFFVStripSize(in, nrows);
    if (cc > st->stripsize) cc = st->stripsize;
    for (uint16_t s = 0; s < c.spp; s++) {
      uint8_t* plane = st->buf.get() + static_cast<uint64_t>(s) * st->stripsize;
      if (settings.ignore) _TIFFmemset(plane, 0, st->stripsize);
      tstrip_t strip = TIFFComputeStrip(in, static_cast<uint32_t>(band), s);
      if (pix::readEncodedStrip(in, strip, plane, cc) < 0 && !settings.ignore)
        return readRowFailed(in, static_cast<uint32_t>(band));
    }
    st->band = static_cast<int64_t>(band);
  }
  const uint64_t r = row - band;
  for (uint16_t s = 0; s < c.spp; s++) {
    const uint8_t* src = st->buf.get() + static_cast<uint64_t>(s) * st->stripsize + r * st->planerow;
    uint8_t* to = dst + s;
    for (uint32_t n = c.width; n-- > 0; to += c.spp) *to = *src++;
  }
  return true;
}

bool cpSeparate2ContigByRow(const Copy& c) {
  TIFF* in = c.in;
  ByRow st;
  st.stripsize = TIFFStripSize(in);
  st.planerow = TIFFScanlineSize(in);
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &st.inRows);
  if (st.inRows == 0 || st.inRows > c.length) st.inRows = c.length;
  uint64_t planesize = 0;
  st.buf = st.stripsize > 0 && pix::checkedSize({static_cast<uint64_t>(st.stripsize), c.spp}, &planesize)
               ? zalloc(planesize) : pix::TiffBuf();
  if (!st.buf || TIFFScanlineSize(c.out) <= 0 || !planarRowSizesOk(c.out, in, c.width, c.spp) ||
      !fits(static_cast<uint64_t>(st.planerow), st.inRows, static_cast<uint64_t>(st.stripsize))) {
    TIFFError(TIFFFileName(in), "Error, can't allocate scanline buffer");
    return false;
  }
  return copyByRow(c, planesToContigRow, &st);
}

// With the input's codec and strips kept, a strip that holds nothing
// stays so: left unwritten, it has offset and byte count 0 again.
bool keepsSparseStrips(const Copy& c) {
  uint16_t inCompression = COMPRESSION_NONE, outCompression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(c.in, TIFFTAG_COMPRESSION, &inCompression);
  TIFFGetFieldDefaulted(c.out, TIFFTAG_COMPRESSION, &outCompression);
  return inCompression == outCompression && TIFFNumberOfStrips(c.out) == TIFFNumberOfStrips(c.in) &&
         pix::hasSparseBlock(c.in);
}

// Same strip structure on both sides: one decoded strip at a time, where
// the engine's strip buffer cannot hold an input strip.
bool cpDecodedStripsOneThread(const Copy& c) {
  tmsize_t stripsize = TIFFStripSize(c.in);
  tmsize_t bufsize = std::max(stripsize, TIFFStripSize(c.out));
  pix::TiffBuf buf = stripsize > 0 ? zalloc(static_cast<uint64_t>(bufsize)) : pix::TiffBuf();
  if (!buf) {
    TIFFError(TIFFFileName(c.in), "Error, can't allocate memory buffer of size %lu to read strips",
              static_cast<unsigned long>(stripsize));
    return false;
  }
  tstrip_t ns = TIFFNumberOfStrips(c.in);
  const bool keepSparse = keepsSparseStrips(c);
  uint64_t row = 0;
  for (tstrip_t s = 0; s < ns; s++) {
    if (keepSparse && pix::isSparseBlock(c.in, s)) {
      row += c.rowsperstrip;
      continue;
    }
    tmsize_t cc = stripsize;
    if (row + c.rowsperstrip > c.length)
      cc = TIFFVStripSize(c.in, row < c.length ? static_cast<uint32_t>(c.length - row) : 0);
    if (cc > stripsize) cc = stripsize;
    if (settings.ignore) _TIFFmemset(buf.get(), 0, cc);
    if (pix::readEncodedStrip(c.in, s, buf.get(), cc) < 0 && !settings.ignore) {
      TIFFError(TIFFFileName(c.in), "Error, can't read strip %lu", static_cast<unsigned long>(s));
      return false;
    }
    // A codec that refuses the strip stores nothing and returns 0, not -1.
    if (TIFFWriteEncodedStrip(c.out, s, buf.get(), cc) != cc) {
      TIFFError(TIFFFileName(c.out), "Error, can't write strip %lu", static_cast<unsigned long>(s));
      return false;
    }
    row += c.rowsperstrip;
  }
  return true;
}

bool cpDecodedStrips(const Copy& c) {
  tmsize_t stripsize = TIFFStripSize(c.in);
  if (stripsize <= 0 || stripsize > TIFFStripSize(c.out)) return cpDecodedStripsOneThread(c);
  return pipeDecodedStrips(c, keepsSparseStrips(c));
}

// ---------------------------------------------------------- biased copy

using biasFn = void (*)(void* image, const void* bias, uint32_t pixels);

void subtract8(void* i, const void* b, uint32_t pixels) {
  auto* image = static_cast<uint8_t*>(i);
  auto* bias = static_cast<const uint8_t*>(b);
  for (uint32_t n = 0; n < pixels; n++) image[n] = image[n] > bias[n] ? image[n] - bias[n] : 0;
}
void subtract16(void* i, const void* b, uint32_t pixels) {
  auto* image = static_cast<uint16_t*>(i);
  auto* bias = static_cast<const uint16_t*>(b);
  for (uint32_t n = 0; n < pixels; n++)
    image[n] = image[n] > bias[n] ? static_cast<uint16_t>(image[n] - bias[n]) : 0;
}
void subtract32(void* i, const void* b, uint32_t pixels) {
  auto* image = static_cast<uint32_t*>(i);
  auto* bias = static_cast<const uint32_t*>(b);
  for (uint32_t n = 0; n < pixels; n++) image[n] = image[n] > bias[n] ? image[n] - bias[n] : 0;
}

biasFn lineSubtractFn(unsigned bits) {
  switch (bits) {
    case 8: return subtract8;
    case 16: return subtract16;
    case 32: return subtract32;
    default: return nullptr;
  }
}

bool unsignedSamples(TIFF* tif) {
  uint16_t fmt = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &fmt);
  return fmt == SAMPLEFORMAT_UINT;
}

// The dark frame fits the image: one sample, the same size, samples it can
// be subtracted from. False after a message.
bool biasFits(const Copy& c, biasFn* subtract) {
  TIFF* in = c.in;
  TIFF* bias = c.bias;
  if (c.spp != 1) {
    TIFFError(TIFFFileName(in), "Can't bias %s,%d as it has >1 Sample/Pixel\n", TIFFFileName(in),
              static_cast<int>(TIFFCurrentDirectory(in)));
    return false;
  }
  tmsize_t inSize = TIFFScanlineSize(in), biasSize = TIFFScanlineSize(bias);
  uint32_t biasWidth = 0, biasLength = 0;
  TIFFGetField(bias, TIFFTAG_IMAGEWIDTH, &biasWidth);
  TIFFGetField(bias, TIFFTAG_IMAGELENGTH, &biasLength);
  if (inSize != biasSize || c.length != biasLength || c.width != biasWidth) {
    TIFFError(TIFFFileName(in), "Bias image %s,%d\nis not the same size as %s,%d\n", TIFFFileName(bias),
              static_cast<int>(TIFFCurrentDirectory(bias)), TIFFFileName(in),
              static_cast<int>(TIFFCurrentDirectory(in)));
    return false;
  }
  uint16_t bps = bitsPerSample(in);
  *subtract = lineSubtractFn(bps);
  // Unsigned subtraction would make nonsense of float or signed samples.
  if (!*subtract || !unsignedSamples(in) || !unsignedSamples(bias)) {
    TIFFError(TIFFFileName(in), "No support for biasing %d bit pixels\n", bps);
    return false;
  }
  return true;
}

bool biasedRow(RowCopy* rc, uint32_t row, uint16_t, uint8_t* dst) {
  auto* st = static_cast<ByRow*>(rc->state);
  const Copy& c = *rc->c;
  if (settings.ignore) _TIFFmemset(st->buf.get(), 0, st->insize);
  if (pix::readScanline(c.in, st->buf.get(), row, 0) < 0 && !settings.ignore) return readRowFailed(c.in, row);
  if (settings.ignore) _TIFFmemset(st->buf2.get(), 0, st->size2);
  if (pix::readScanline(c.bias, st->buf2.get(), row, 0) < 0 && !settings.ignore) {
    TIFFError(TIFFFileName(c.in), "Error, can't read biased scanline %lu", static_cast<unsigned long>(row));
    return false;
  }
  st->subtract(st->buf.get(), st->buf2.get(), c.width);
  std::memcpy(dst, st->buf.get(), static_cast<size_t>(rc->outLine));
  return true;
}

bool cpBiasedContig2Contig(const Copy& c) {
  biasFn subtract = nullptr;
  if (!biasFits(c, &subtract)) return false;
  TIFF* in = c.in;
  TIFF* bias = c.bias;
  ByRow st;
  st.subtract = subtract;
  st.insize = TIFFScanlineSize(in);
  st.size2 = TIFFScanlineSize(bias);
  uint64_t need = static_cast<uint64_t>(c.width) * (bitsPerSample(in) / 8);
  st.buf = zalloc(static_cast<uint64_t>(std::max(st.insize, TIFFScanlineSize(c.out))));
  st.buf2 = zalloc(static_cast<uint64_t>(st.size2));
  if (!st.buf || !st.buf2 || static_cast<uint64_t>(st.insize) < need) {
    TIFFError(TIFFFileName(in), "Error, can't allocate scanline buffer");
    return false;
  }
  if (!copyByRow(c, biasedRow, &st)) return false;
  // Back to the top of the dark frame for the next image.
  TIFFSetDirectory(bias, TIFFCurrentDirectory(bias));
  return true;
}

// ---------------------------------------------------------- layout copies

// Band by band where the geometry allows, else through the whole image.
bool cpLayout(const Copy& c, Layout from) {
  BandResult r = kBanded ? cpBanded(c, from) : BandResult::NotApplicable;
  if (r != BandResult::NotApplicable) return r == BandResult::Copied;
  return cpImage(c, wholeImageReader(from));
}
bool cpFromContigStrips(const Copy& c) { return cpLayout(c, Layout::ContigStrips); }
bool cpFromSeparateStrips(const Copy& c) { return cpLayout(c, Layout::SeparateStrips); }
bool cpFromContigTiles(const Copy& c) { return cpLayout(c, Layout::ContigTiles); }
bool cpFromSeparateTiles(const Copy& c) { return cpLayout(c, Layout::SeparateTiles); }

// The strategy table, by (input separate, output separate, input tiled,
// output tiled). Row 0 (contig strips to contig strips) is chosen in code.
struct Strategy {
  copyFunc fn;
  bool separateBuffer;  // moves samples of separate planes through the image buffer
};

const Strategy strategies[2][2][2][2] = {
    // input contig
    {{{{nullptr, false}, {cpFromContigStrips, false}},
      {{cpFromContigTiles, false}, {cpFromContigTiles, false}}},
     {{{cpContig2SeparateByRow, false}, {cpFromContigStrips, true}},
      {{cpFromContigTiles, true}, {cpFromContigTiles, true}}}},
    // input separate
    {{{{cpSeparate2ContigByRow, false}, {cpFromSeparateStrips, true}},
      {{cpFromSeparateTiles, true}, {cpFromSeparateTiles, true}}},
     {{{cpSeparate2SeparateByRow, false}, {cpFromSeparateStrips, true}},
      {{cpFromSeparateTiles, true}, {cpFromSeparateTiles, true}}}},
};

}  // namespace

uint16_t bitsPerSample(TIFF* tif) {
  uint16_t bps = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  return bps;
}

void cpStripToTile(uint8_t* out, const uint8_t* in, uint32_t rows, uint64_t cols, uint64_t outskew,
                   uint64_t inskew) {
  while (rows-- > 0) {
    std::memcpy(out, in, cols);
    out += cols + outskew;
    in += cols + inskew;
  }
}

void cpContigBufToSeparateBuf(uint8_t* out, const uint8_t* in, uint32_t rows, uint32_t cols, uint64_t outskew,
                              uint64_t inskew, uint16_t spp, uint32_t bytes_per_sample) {
  while (rows-- > 0) {
    for (uint32_t j = cols; j-- > 0;) {
      std::memcpy(out, in, bytes_per_sample);
      in += static_cast<uint64_t>(spp) * bytes_per_sample;
      out += bytes_per_sample;
    }
    out += outskew;
    in += inskew;
  }
}

void cpSeparateBufToContigBuf(uint8_t* out, const uint8_t* in, uint32_t rows, uint32_t cols, uint64_t outskew,
                              uint64_t inskew, uint16_t spp, uint32_t bytes_per_sample) {
  while (rows-- > 0) {
    for (uint32_t j = cols; j-- > 0;) {
      std::memcpy(out, in, bytes_per_sample);
      in += bytes_per_sample;
      out += static_cast<uint64_t>(spp) * bytes_per_sample;
    }
    out += outskew;
    in += inskew;
  }
}

pix::BlockTarget blockTarget(const Copy& c) {
  uint16_t config = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(c.out, TIFFTAG_PLANARCONFIG, &config);
  return pix::BlockTarget{c.out,   c.width, c.length, c.spp,           bitsPerSample(c.out),
                          config == PLANARCONFIG_SEPARATE && c.spp > 1, true, &kBlockMessages,
                          nullptr, nullptr};
}

copyFunc pickCopyFunc(const Copy& c, uint16_t config, uint16_t bitspersample) {
  TIFF* in = c.in;
  uint16_t inConfig = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &inConfig);
  if (inConfig != config && bitspersample != 8 && c.spp > 1) {
    fprintf(stderr, "%s: Cannot handle different planar configuration w/ bits/sample != 8\n", TIFFFileName(in));
    return nullptr;
  }
  bool inTiled = TIFFIsTiled(in), outIsTiled = TIFFIsTiled(c.out);
  if ((inTiled || outIsTiled) && c.bias) {
    fprintf(stderr, "%s: Cannot handle tiled configuration w/bias image\n", TIFFFileName(in));
    return nullptr;
  }

  uint16_t outConfig = config;
  // With one sample the two layouts hold the same bytes; the contiguous
  // routines also handle samples that are not whole bytes.
  if (c.spp == 1) {
    if (inConfig == PLANARCONFIG_SEPARATE) inConfig = PLANARCONFIG_CONTIG;
    if (outConfig == PLANARCONFIG_SEPARATE) outConfig = PLANARCONFIG_CONTIG;
  }
  if ((inConfig != PLANARCONFIG_CONTIG && inConfig != PLANARCONFIG_SEPARATE) ||
      (outConfig != PLANARCONFIG_CONTIG && outConfig != PLANARCONFIG_SEPARATE)) {
    fprintf(stderr, "pixcopy: %s: Don't know how to copy/convert image.\n", TIFFFileName(in));
    return nullptr;
  }
  bool inSep = inConfig == PLANARCONFIG_SEPARATE, outSep = outConfig == PLANARCONFIG_SEPARATE;
  if (!inSep && !outSep && !inTiled && !outIsTiled) {
    // Strips of the same height on both sides are copied a strip at a time.
    uint32_t irps = 0xFFFFFFFFu;
    TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &irps);
    if (!c.bias && c.rowsperstrip == irps) return cpDecodedStrips;
    if (c.bias) return cpBiasedContig2Contig;
    // The library's JBIG encoder takes a whole strip, never scanlines.
    uint16_t outCompression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(c.out, TIFFTAG_COMPRESSION, &outCompression);
    if (outCompression == COMPRESSION_JBIG) return cpFromContigStrips;
    return cpContig2ContigByRow;
  }
  const Strategy& st = strategies[inSep][outSep][inTiled][outIsTiled];
  if (st.separateBuffer && bitspersample % 8 != 0) {
    fprintf(stderr, "%s: Cannot handle separate planes with %d bits/sample\n", TIFFFileName(in), bitspersample);
    return nullptr;
  }
  return st.fn;
}

}  // namespace pixcopy
