#include "common/blocksinfile.h"

#include <cstdint>

namespace pix {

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
  const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < n; i++) {
    const uint64_t count = TIFFGetStrileByteCount(tif, i);
    if (count == 0) continue;
    const uint64_t offset = TIFFGetStrileOffset(tif, i);
    if (offset <= size && count <= size - offset) continue;
    const uint64_t row = perPlane ? (i % perPlane) / across * blockRows : 0;
    TIFFError(TIFFFileName(tif), "Read error at row %u", static_cast<unsigned>(row));
    return false;
  }
  return true;
}

}  // namespace pix
