#include "common/blocksinfile.h"

#include <cstdint>

namespace pix {

namespace {

// The most one byte of a codec's data can decode to: LZW gives at most a
// string of 4096 bytes per code of 9 bits or more, deflate at most 1032
// bytes per byte, PackBits 128 bytes per 2; 0 where there is no such bound
// (CCITT codes a blank row in one bit, JPEG a flat block in a few).
uint64_t maxExpansion(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 4096 * 8 / 9 + 1;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    default: return 0;
  }
}

// Only blocks this large are checked against their data: below it the
// decoder's buffer costs nothing worth refusing a file for.
constexpr uint64_t kCheckedBlock = uint64_t{16} << 20;

}  // namespace

bool blocksInFile(TIFF* tif) {
  const toff_t size = TIFFGetSizeProc(tif)(TIFFClientdata(tif));
  uint32_t width = 0, length = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  const bool tiled = TIFFIsTiled(tif);
  uint32_t across = 1, blockRows = length, down = 1;
  if (tiled) {
    uint32_t tw = 0, tl = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
    if (tw == 0 || tl == 0) return true;  // the reader refuses the directory itself
    across = static_cast<uint32_t>((static_cast<uint64_t>(width) + tw - 1) / tw);
    blockRows = tl;
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &blockRows);
    if (blockRows == 0 || blockRows > length) blockRows = length;
  }
  if (blockRows == 0 || across == 0) return true;
  down = static_cast<uint32_t>((static_cast<uint64_t>(length) + blockRows - 1) / blockRows);
  const uint64_t perPlane = static_cast<uint64_t>(across) * down;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const uint64_t expansion = maxExpansion(compression);
  const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < n; i++) {
    const uint64_t count = TIFFGetStrileByteCount(tif, i);
    if (count == 0) continue;
    const uint64_t offset = TIFFGetStrileOffset(tif, i);
    const uint64_t row = perPlane ? (i % perPlane) / across * blockRows : 0;
    bool fits = offset <= size && count <= size - offset;
    // A block whose data cannot decode to its size fails to read, but only
    // after the decoder has taken a buffer of that size: a few bytes that
    // claim one strip of gigabytes would cost them first.
    if (fits && expansion) {
      const uint64_t rows = row < length && length - row < blockRows ? length - row : blockRows;
      const uint64_t decoded =
          static_cast<uint64_t>(tiled ? TIFFTileSize64(tif) : TIFFVStripSize64(tif, static_cast<uint32_t>(rows)));
      uint64_t most = 0;
      fits = decoded <= kCheckedBlock || (!__builtin_mul_overflow(count, expansion, &most) && decoded <= most);
    }
    if (fits) continue;
    TIFFError(TIFFFileName(tif), "Read error at row %u", static_cast<unsigned>(row));
    return false;
  }
  return true;
}

}  // namespace pix
