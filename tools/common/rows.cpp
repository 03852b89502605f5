#include "common/rows.h"

#include <cstring>

#include "common/util.h"
#include "common/tiffopen.h"

namespace pix {

namespace {

// Fills the band of `plane` that holds `row`.
bool fillBand(RowReader& r, uint32_t row, uint16_t plane) {
  const uint32_t first = row - row % r.bandRows;
  const uint32_t rows = r.length - first < r.bandRows ? r.length - first : r.bandRows;
  uint8_t* band = r.band[plane].get();
  r.bandStart[plane] = -1;
  if (!TIFFIsTiled(r.tif)) {
    const tstrip_t strip = TIFFComputeStrip(r.tif, row, plane);
    const tmsize_t want = r.rowBytes * static_cast<tmsize_t>(rows);
    if (TIFFReadEncodedStrip(r.tif, strip, band, want) < want) return false;
  } else {
    const tmsize_t tileRow = static_cast<tmsize_t>(r.tileWidth) * r.pixelBytes;
    for (uint32_t x = 0; x < r.width; x += r.tileWidth) {
      if (TIFFReadTile(r.tif, r.tile.get(), x, first, 0, plane) < 0) return false;
      const uint32_t cols = r.width - x < r.tileWidth ? r.width - x : r.tileWidth;
      const size_t n = static_cast<size_t>(cols) * static_cast<size_t>(r.pixelBytes);
      for (uint32_t y = 0; y < rows; y++)
        std::memcpy(band + static_cast<size_t>(y) * static_cast<size_t>(r.rowBytes) +
                        static_cast<size_t>(x) * static_cast<size_t>(r.pixelBytes),
                    r.tile.get() + static_cast<size_t>(y) * static_cast<size_t>(tileRow), n);
    }
  }
  r.bandStart[plane] = first;
  return true;
}

}  // namespace

RowInit initRowReader(RowReader& r, TIFF* tif, uint64_t bandLimit) {
  r = RowReader{};
  r.tif = tif;
  uint16_t spp = 1, bps = 1, config = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &config);
  const bool separate = config == PLANARCONFIG_SEPARATE && spp > 1;
  r.planes = separate ? spp : 1;
  const bool tiled = TIFFIsTiled(tif);
  r.banded = tiled || separate;
  r.rowBytes = TIFFScanlineSize(tif);
  if (r.rowBytes <= 0) return ROWS_TOO_BIG;
  if (!r.banded) return ROWS_OK;
  if (bps % 8 != 0) return ROWS_LAYOUT;
  uint64_t pixel = 0, row = 0;
  if (!checkedSize({separate ? 1u : spp, bps / 8u}, &pixel) ||
      !checkedSize({pixel, r.width}, &row, kMaxAlloc) || row != static_cast<uint64_t>(r.rowBytes))
    return ROWS_LAYOUT;  // a layout the library sizes otherwise (subsampling)
  r.pixelBytes = static_cast<tmsize_t>(pixel);
  if (tiled) {
    uint32_t tl = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &r.tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
    r.bandRows = tl;
    tmsize_t ts = TIFFTileSize(tif);
    if (r.tileWidth == 0 || tl == 0 || ts <= 0 || static_cast<uint64_t>(ts) > bandLimit) return ROWS_TOO_BIG;
    uint64_t tileBytes = 0;
    if (!checkedSize({r.tileWidth, tl, pixel}, &tileBytes) || tileBytes > static_cast<uint64_t>(ts))
      return ROWS_LAYOUT;
  } else {
    uint32_t rps = r.length;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    r.bandRows = rps == 0 || rps > r.length ? r.length : rps;
    if (r.bandRows == 0) r.bandRows = 1;
  }
  uint64_t bandBytes = 0;
  if (!checkedSize({static_cast<uint64_t>(r.rowBytes), r.bandRows}, &bandBytes, bandLimit))
    return ROWS_TOO_BIG;
  // Zeroed memory stays untouched until the reads fill it, so a band sized
  // from a header that the data do not back costs nothing before they fail.
  for (uint16_t p = 0; p < r.planes; p++) {
    r.band.push_back(allocZeroed(static_cast<tmsize_t>(bandBytes)));
    if (!r.band.back()) return ROWS_NO_MEMORY;
  }
  if (tiled && !(r.tile = allocZeroed(TIFFTileSize(tif)))) return ROWS_NO_MEMORY;
  r.bandStart.assign(r.planes, -1);
  return ROWS_OK;
}

bool readRow(RowReader& r, uint32_t row, uint16_t plane, uint8_t* dst) {
  if (row >= r.length || plane >= r.planes) return false;
  if (!r.banded) return TIFFReadScanline(r.tif, dst, row, 0) >= 0;
  const int64_t start = r.bandStart[plane];
  if (start < 0 || row < start || row >= start + static_cast<int64_t>(r.bandRows))
    if (!fillBand(r, row, plane)) return false;
  const size_t off = static_cast<size_t>(row - r.bandStart[plane]) * static_cast<size_t>(r.rowBytes);
  std::memcpy(dst, r.band[plane].get() + off, static_cast<size_t>(r.rowBytes));
  return true;
}

}  // namespace pix
