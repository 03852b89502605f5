#include "common/rows.h"

#include <cstring>

#include "common/codecs.h"
#include "common/memory.h"

namespace pix {

namespace {

// The decoded size of sparse block `block`, as the library sizes the block
// it decodes: a whole tile, or the rows of the strip that lie in the image.
tmsize_t sparseBlockSize(TIFF* tif, uint32_t block) {
  if (TIFFIsTiled(tif)) return TIFFTileSize(tif);
  uint32_t length = 0, rps = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  if (length == 0) return -1;
  if (rps == 0 || rps > length) rps = length;
  const uint32_t perPlane = length / rps + (length % rps != 0);
  const uint32_t first = (block % perPlane) * rps;
  const uint32_t rows = length - first < rps ? length - first : rps;
  const tmsize_t n = TIFFVStripSize(tif, rows);
  return n > 0 ? n : -1;
}

// A strip or tile that could not be read: an error without pad mode, else
// reported and padded from byte `from` of the `n` at `p`.
bool padOrFail(RowReader& r, const char* what, uint8_t* p, size_t from, size_t n) {
  if (!r.opt.padFailed) return false;
  TIFFError(r.opt.file, "Can't read %s", what);
  std::memset(p + from, r.opt.pad, n - from);
  r.failed = true;
  return true;
}

// Fills the band of `plane` that holds `row`.
bool fillBand(RowReader& r, uint32_t row, uint16_t plane) {
  const uint32_t first = row - row % r.bandRows;
  const uint32_t rows = r.length - first < r.bandRows ? r.length - first : r.bandRows;
  r.bandStart[plane] = -1;
  if (!r.band[plane] && !(r.band[plane] = allocZeroed(static_cast<tmsize_t>(r.bandBytes)))) return false;
  uint8_t* band = r.band[plane].get();
  // Some codecs report damaged data and still return what they made of it.
  const unsigned long before = r.opt.errors ? *r.opt.errors : 0;
  auto errorsGrew = [&]() { return r.opt.padFailed && r.opt.errors && *r.opt.errors != before; };
  const size_t rowBytes = static_cast<size_t>(r.rowBytes);
  if (!TIFFIsTiled(r.tif)) {
    const tstrip_t strip = TIFFComputeStrip(r.tif, row, plane);
    const tmsize_t want = r.rowBytes * static_cast<tmsize_t>(rows);
    const tmsize_t got = readEncodedBlock(r.tif, strip, band, want);
    if ((got < want || errorsGrew()) &&
        !padOrFail(r, "strip", band, got > 0 ? static_cast<size_t>(got) : 0, static_cast<size_t>(want)))
      return false;
  } else {
    const tmsize_t tileSize = TIFFTileSize(r.tif);
    const size_t tileRow = static_cast<size_t>(TIFFTileRowSize(r.tif));
    for (uint32_t x = 0; x < r.width; x += r.tileWidth) {
      const ttile_t t = TIFFComputeTile(r.tif, x, first, 0, plane);
      if ((readEncodedBlock(r.tif, t, r.tile.get(), tileSize) < 0 || errorsGrew()) &&
          !padOrFail(r, "tile", r.tile.get(), 0, static_cast<size_t>(tileSize)))
        return false;
      const size_t off = static_cast<size_t>(x * r.pixelBits / 8);
      const size_t n = tileRow < rowBytes - off ? tileRow : rowBytes - off;
      for (uint32_t y = 0; y < rows; y++)
        std::memcpy(band + static_cast<size_t>(y) * rowBytes + off, r.tile.get() + static_cast<size_t>(y) * tileRow, n);
      if (x > UINT32_MAX - r.tileWidth) break;
    }
  }
  r.bandStart[plane] = first;
  return true;
}

}  // namespace

tmsize_t readEncodedBlock(TIFF* tif, uint32_t block, void* buf, tmsize_t size) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  if (!isSparseBlock(tif, block))
    return tiled ? TIFFReadEncodedTile(tif, block, buf, size) : TIFFReadEncodedStrip(tif, block, buf, size);
  tmsize_t n = sparseBlockSize(tif, block);
  if (n < 0) return -1;
  if (size >= 0 && size < n) n = size;
  std::memset(buf, 0, static_cast<size_t>(n));
  return n;
}

RowInit initRowReader(RowReader& r, TIFF* tif, uint64_t bandLimit) {
  RowOptions opt;
  opt.bandLimit = bandLimit;
  return initRowReader(r, tif, opt);
}

RowInit initRowReader(RowReader& r, TIFF* tif, const RowOptions& opt) {
  r = RowReader{};
  r.tif = tif;
  r.opt = opt;
  uint16_t spp = 1, bps = 1, config = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &config);
  const bool separate = config == PLANARCONFIG_SEPARATE && spp > 1;
  r.planes = separate ? spp : 1;
  const bool tiled = TIFFIsTiled(tif);
  r.banded = tiled || (separate && opt.bandSeparate) || opt.bandStrips;
  r.rowBytes = TIFFScanlineSize(tif);
  if (r.rowBytes <= 0) return ROWS_NO_SIZE;
  if (!r.banded) return ROWS_OK;
  r.pixelBits = static_cast<uint64_t>(bps) * (separate ? 1u : spp);
  if (!opt.anyDepth) {
    if (bps % 8 != 0) return ROWS_LAYOUT;
    uint64_t row = 0;
    if (!checkedSize({r.pixelBits / 8, r.width}, &row, kMaxAlloc) || row != static_cast<uint64_t>(r.rowBytes))
      return ROWS_LAYOUT;  // a layout the library sizes otherwise (subsampling)
  }
  if (tiled) {
    uint32_t tl = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &r.tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
    r.bandRows = tl;
    tmsize_t ts = TIFFTileSize(tif);
    if (r.tileWidth == 0 || tl == 0 || ts <= 0 || TIFFTileRowSize(tif) <= 0) return ROWS_NO_SIZE;
    if (static_cast<uint64_t>(ts) > opt.bandLimit) return ROWS_TOO_BIG;
    uint64_t tileBytes = 0;
    if (!opt.anyDepth && (!checkedSize({r.tileWidth, tl, r.pixelBits / 8}, &tileBytes) ||
                          tileBytes > static_cast<uint64_t>(ts)))
      return ROWS_LAYOUT;
  } else {
    uint32_t rps = r.length;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    r.bandRows = rps == 0 || rps > r.length ? r.length : rps;
    if (r.bandRows == 0) r.bandRows = 1;
  }
  uint64_t all = 0;
  if (!checkedSize({static_cast<uint64_t>(r.rowBytes), r.bandRows}, &r.bandBytes, opt.bandLimit) ||
      (opt.limitAllPlanes && !checkedSize({r.bandBytes, r.planes}, &all, opt.bandLimit)))
    return ROWS_TOO_BIG;
  r.band.resize(r.planes);
  // Zeroed memory stays untouched until the reads fill it, so a band sized
  // from a header that the data do not back costs nothing before they fail.
  if (!opt.allocLate)
    for (TiffBuf& b : r.band)
      if (!(b = allocZeroed(static_cast<tmsize_t>(r.bandBytes)))) return ROWS_NO_MEMORY;
  if (tiled && !(r.tile = allocZeroed(TIFFTileSize(tif)))) return ROWS_NO_MEMORY;
  r.bandStart.assign(r.planes, -1);
  return ROWS_OK;
}

bool readRow(RowReader& r, uint32_t row, uint16_t plane, uint8_t* dst) {
  if (!r.banded) {
    // The library checks the row and plane and says so when they are out
    // of range; it cannot read a sparse strip, which holds only zeros.
    if (row < r.length && plane < r.planes && isSparseBlock(r.tif, TIFFComputeStrip(r.tif, row, plane))) {
      std::memset(dst, 0, static_cast<size_t>(r.rowBytes));
      return true;
    }
    return TIFFReadScanline(r.tif, dst, row, plane) >= 0;
  }
  if (row >= r.length || plane >= r.planes) return false;
  const int64_t start = r.bandStart[plane];
  if (start < 0 || row < start || row >= start + static_cast<int64_t>(r.bandRows))
    if (!fillBand(r, row, plane)) return false;
  const size_t off = static_cast<size_t>(row - r.bandStart[plane]) * static_cast<size_t>(r.rowBytes);
  std::memcpy(dst, r.band[plane].get() + off, static_cast<size_t>(r.rowBytes));
  return true;
}

}  // namespace pix
