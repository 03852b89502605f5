#include "common/codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/memory.h"

namespace pix {
namespace {

// The RIFF container of a WebP block: "RIFF" size "WEBP", then the first
// chunk's code: "VP8L" lossless, "VP8 " lossy, "VP8X" extended (whose
// image chunk follows the optional ones).
bool webpBlockIsLossless(TIFF* in) {
  const uint64_t count = TIFFGetStrileByteCount(in, 0);
  if (count < 20) return false;
  uint8_t head[64];
  const tmsize_t want = static_cast<tmsize_t>(count < sizeof head ? count : sizeof head);
  const tmsize_t got = TIFFIsTiled(in) ? TIFFReadRawTile(in, 0, head, want) : TIFFReadRawStrip(in, 0, head, want);
  if (got < 20 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) return false;
  if (std::memcmp(head + 12, "VP8L", 4) == 0) return true;
  if (std::memcmp(head + 12, "VP8X", 4) != 0) return false;
  // Walk the chunks after VP8X within what was read.
  tmsize_t at = 12;
  while (at + 8 <= got) {
    const uint32_t size = head[at + 4] | head[at + 5] << 8 | head[at + 6] << 16 | uint32_t{head[at + 7]} << 24;
    if (std::memcmp(head + at, "VP8L", 4) == 0) return true;
    if (std::memcmp(head + at, "VP8 ", 4) == 0) return false;
    at += 8 + static_cast<tmsize_t>(size) + (size & 1);
  }
  return false;
}

}  // namespace

bool codecWritable(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_OJPEG:
    case COMPRESSION_NEXT:
    case COMPRESSION_THUNDERSCAN:
      return false;
    default:
      return TIFFIsCODECConfigured(compression) != 0;
  }
}

uint16_t keepableCodec(TIFF* in, uint16_t compression) {
  if (codecWritable(compression)) return compression;
  static uint16_t warned[8];
  static unsigned count = 0;
  bool seen = false;
  for (unsigned i = 0; i < count; i++) seen = seen || warned[i] == compression;
  if (!seen) {
    if (count < 8) warned[count++] = compression;
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    TIFFWarning(TIFFFileName(in), "%s compression can be read but not written; the copy is uncompressed",
                codec ? codec->name : "This");
  }
  return COMPRESSION_NONE;
}

void keepCodecSettings(TIFF* in, TIFF* out) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_WEBP && webpBlockIsLossless(in)) TIFFSetField(out, TIFFTAG_WEBP_LOSSLESS, 1);
  if (compression == COMPRESSION_LERC) {
    uint32_t n = 0;
    uint32_t* params = nullptr;
    if (TIFFGetField(in, TIFFTAG_LERC_PARAMETERS, &n, &params) && params && n >= 2) {
      TIFFSetField(out, TIFFTAG_LERC_VERSION, params[0]);
      TIFFSetField(out, TIFFTAG_LERC_ADD_COMPRESSION, params[1]);
    }
  }
}

bool isSparseBlock(TIFF* tif, uint32_t block) {
  int err = 0;
  const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, block, &err);
  if (err) return false;
  return offset == 0 && TIFFGetStrileByteCountWithErr(tif, block, &err) == 0 && !err;
}


namespace {

// The count of the offsets entry (StripOffsets or TileOffsets) as the
// directory itself states it: the library pads a short array with zeros,
// which would look like holes. 0 when it cannot be read.
uint64_t statedOffsetCount(TIFF* tif) {
  const bool big = TIFFIsBigTIFF(tif), swab = TIFFIsByteSwapped(tif);
  const uint16_t want = TIFFIsTiled(tif) ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
  TIFFSeekProc seek = TIFFGetSeekProc(tif);
  TIFFReadWriteProc read = TIFFGetReadProc(tif);
  thandle_t h = TIFFClientdata(tif);
  const uint64_t dir = TIFFCurrentDirOffset(tif);
  auto get = [&](uint64_t at, void* buf, tmsize_t n) {
    return seek(h, static_cast<toff_t>(at), SEEK_SET) == at && read(h, buf, n) == n;
  };
  uint64_t entries = 0;
  if (big) {
    if (!get(dir, &entries, 8)) return 0;
    if (swab) TIFFSwabLong8(&entries);
  } else {
    uint16_t n16 = 0;
    if (!get(dir, &n16, 2)) return 0;
    if (swab) TIFFSwabShort(&n16);
    entries = n16;
  }
  const uint64_t size = big ? 20 : 12, first = dir + (big ? 8 : 2);
  for (uint64_t i = 0; i < entries && i < 4096; i++) {
    uint8_t e[20];
    if (!get(first + i * size, e, static_cast<tmsize_t>(size))) return 0;
    uint16_t tag = 0;
    std::memcpy(&tag, e, 2);
    if (swab) TIFFSwabShort(&tag);
    if (tag != want) continue;
    if (big) {
      uint64_t c = 0;
      std::memcpy(&c, e + 4, 8);
      if (swab) TIFFSwabLong8(&c);
      return c;
    }
    uint32_t c = 0;
    std::memcpy(&c, e + 4, 4);
    if (swab) TIFFSwabLong(&c);
    return c;
  }
  return 0;
}

// A sparse block is one hole among blocks that hold data, in a directory
// whose offsets entry has one value for every block. One where no block
// holds any, or whose entry is short (the library pads it with zeros), is
// damaged, not sparse: its reads keep failing. The answer is kept for the
// last directory asked about, since the reads ask block after block; the
// handle is marked with client info that dies with it, so a later handle
// at the same address (the next input, its directory at the same offset)
// is never given this one's answer.
struct HoldsData {
  TIFF* tif = nullptr;
  uint64_t dir = 0;
  bool answer = false;
};
thread_local HoldsData holdsDataSeen;
constexpr const char* kHoldsDataMark = "pix.holdsData";

bool holdsData(TIFF* tif) {
  HoldsData& c = holdsDataSeen;
  const uint64_t dir = TIFFCurrentDirOffset(tif);
  if (tif == c.tif && dir == c.dir && TIFFGetClientInfo(tif, kHoldsDataMark) == &c) return c.answer;
  const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  bool any = false;
  for (uint32_t b = 0; b < n && !any; b++) {
    int err = 0;
    any = TIFFGetStrileOffsetWithErr(tif, b, &err) != 0 && !err;
  }
  if (any) any = statedOffsetCount(tif) == n;
  if (TIFFGetClientInfo(tif, kHoldsDataMark) != &c) TIFFSetClientInfo(tif, &c, kHoldsDataMark);
  c.tif = tif;
  c.dir = dir;
  c.answer = any;
  return any;
}

bool sparseHole(TIFF* tif, uint32_t block) { return isSparseBlock(tif, block) && holdsData(tif); }

// Zeros for a sparse block of `full` decoded bytes, `size` asked for (-1
// for all), as the library's read would count them.
tmsize_t zeroBlock(void* buf, tmsize_t full, tmsize_t size) {
  if (full <= 0) return -1;
  const tmsize_t n = size < 0 || size > full ? full : size;
  std::memset(buf, 0, static_cast<size_t>(n));
  return n;
}

}  // namespace

bool hasSparseBlock(TIFF* tif) {
  const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t b = 0; b < n; b++)
    if (sparseHole(tif, b)) return true;
  return false;
}

tmsize_t readEncodedStrip(TIFF* tif, uint32_t strip, void* buf, tmsize_t size) {
  if (strip >= TIFFNumberOfStrips(tif) || !sparseHole(tif, strip))
    return TIFFReadEncodedStrip(tif, strip, buf, size);
  uint32_t length = 0, rps = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > length) rps = length;
  const uint32_t perPlane = rps == 0 ? 1 : static_cast<uint32_t>((static_cast<uint64_t>(length) + rps - 1) / rps);
  const uint64_t first = static_cast<uint64_t>(strip % perPlane) * rps;
  const uint32_t rows = first >= length ? 0 : static_cast<uint32_t>(std::min<uint64_t>(rps, length - first));
  return zeroBlock(buf, TIFFVStripSize(tif, rows), size);
}

tmsize_t readEncodedTile(TIFF* tif, uint32_t tile, void* buf, tmsize_t size) {
  if (tile >= TIFFNumberOfTiles(tif) || !sparseHole(tif, tile)) return TIFFReadEncodedTile(tif, tile, buf, size);
  return zeroBlock(buf, TIFFTileSize(tif), size);
}

tmsize_t readTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
  if (!TIFFCheckTile(tif, x, y, z, sample)) return -1;
  return readEncodedTile(tif, TIFFComputeTile(tif, x, y, z, sample), buf, -1);
}

namespace {

// The library's old-style JPEG decoder (libtiff 4.5.0) ends its session
// after the first scanline it gives of a strip, so the second row of every
// strip fails; whole strips decode. Their rows are cut from the last strip
// read, kept per thread (a handle belongs to one thread) and known by its
// handle, directory and strip. The handle is marked with client info that
// dies with it, so a later handle at the same address is never taken for it.
struct OjpegStrip {
  TIFF* tif = nullptr;
  uint64_t dirOffset = 0;
  uint32_t strip = 0;
  TiffBuf data;
  tmsize_t size = 0;
};
thread_local OjpegStrip ojpegStrip;
constexpr const char* kOjpegMark = "pix.ojpegStrip";

// 1 with the row in `buf`, -1 on a failed read, 0 when the strip's layout
// is not one whose rows can be cut from it (the library's scanline read
// then answers).
int readOjpegRow(TIFF* tif, void* buf, uint32_t row, uint16_t sample, uint32_t length) {
  uint32_t rps = length;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > length) rps = length;
  const tmsize_t line = TIFFScanlineSize(tif);
  const uint32_t strip = TIFFComputeStrip(tif, row, sample);
  const uint32_t first = (row / rps) * rps;
  const uint32_t rows = std::min(rps, length - first);
  uint64_t whole = 0;
  if (line <= 0 || strip >= TIFFNumberOfStrips(tif) ||
      !checkedSize({static_cast<uint64_t>(line), rows}, &whole) ||
      static_cast<uint64_t>(TIFFVStripSize(tif, rows)) != whole)
    return 0;
  OjpegStrip& c = ojpegStrip;
  if (c.tif != tif || TIFFGetClientInfo(tif, kOjpegMark) != &c || c.dirOffset != TIFFCurrentDirOffset(tif) ||
      c.strip != strip || !c.data) {
    c.tif = nullptr;
    c.data = allocZeroed(static_cast<tmsize_t>(whole));
    if (!c.data) {
      TIFFErrorExtR(tif, TIFFFileName(tif), "No space for a strip of %llu bytes",
                    static_cast<unsigned long long>(whole));
      return -1;
    }
    c.size = TIFFReadEncodedStrip(tif, strip, c.data.get(), static_cast<tmsize_t>(whole));
    if (c.size < 0) return -1;
    if (TIFFGetClientInfo(tif, kOjpegMark) != &c) TIFFSetClientInfo(tif, &c, kOjpegMark);
    c.tif = tif;
    c.dirOffset = TIFFCurrentDirOffset(tif);
    c.strip = strip;
  }
  const uint64_t at = static_cast<uint64_t>(row - first) * static_cast<uint64_t>(line);
  if (at + static_cast<uint64_t>(line) > static_cast<uint64_t>(c.size)) {
    TIFFErrorExtR(tif, TIFFFileName(tif), "Read error at row %lu of strip %lu: the strip holds %lld bytes",
                  static_cast<unsigned long>(row), static_cast<unsigned long>(strip),
                  static_cast<long long>(c.size));
    return -1;
  }
  std::memcpy(buf, c.data.get() + at, static_cast<size_t>(line));
  return 1;
}

}  // namespace

int readScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample) {
  uint32_t length = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  // The library starts a new strip whenever a row lies in another, so a
  // row of a sparse strip can be answered here and the next strip read as
  // usual.
  if (row < length && !TIFFIsTiled(tif)) {
    const uint32_t strip = TIFFComputeStrip(tif, row, sample);
    if (strip < TIFFNumberOfStrips(tif) && sparseHole(tif, strip))
      return zeroBlock(buf, TIFFScanlineSize(tif), -1) < 0 ? -1 : 1;
  }
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_OJPEG && row < length && !TIFFIsTiled(tif)) {
    const int r = readOjpegRow(tif, buf, row, sample, length);
    if (r != 0) return r;
  }
  return TIFFReadScanline(tif, buf, row, sample);
}

}  // namespace pix
