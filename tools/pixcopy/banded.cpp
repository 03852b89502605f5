// The banded copies. The whole-image copies hold every row at once; these
// move the same bytes through the same library calls one output band at a
// time (the rows of one output tile row or strip), so memory no longer
// grows with the image. A band holds its rows laid out as the whole-image
// buffer holds them, so the block movers and their skews are the same;
// input tiles that straddle two bands are decoded once into a cache of one
// input tile row.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/codecs.h"
#include "common/blockwrite.h"
#include "pixcopy.h"

namespace pixcopy {

namespace {

struct BandSource {
  TIFF* in = nullptr;
  uint32_t imagelength = 0, imagewidth = 0;
  uint16_t spp = 1;
  int plane = -1;       // separate planes: only this one (-1: all)
  uint64_t stride = 0;  // bytes per image row in a band
  // tiled input: one input tile row, in the band layout
  TileSetup t;
  pix::TiffBuf cache;
  uint64_t cacheBytes = 0;
  int64_t cacheRow = -1;  // first image row of the cached tile row
  // separate strips: the last decoded strip of each plane
  std::vector<pix::TiffBuf> strips;
  std::vector<int64_t> stripOf;
  tmsize_t stripsize = 0;
};

using bandReadFunc = bool (*)(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows);
// Sets up a source; returns the row stride, or 0 when the band form cannot
// hold the whole-image layout (the caller then copies through the whole
// image).
using bandSourceSetup = uint64_t (*)(BandSource* src);

uint64_t contigStripsSource(BandSource* src) {
  return static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(src->in), 0));
}

bool readContigStripsBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows) {
  for (uint32_t r = 0; r < nrows; r++) {
    uint32_t row = y0 + r;
    if (pix::readScanline(src->in, band + static_cast<uint64_t>(r) * src->stride, row, 0) < 0 && !settings.ignore) {
      TIFFError(TIFFFileName(src->in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
      return false;
    }
  }
  return true;
}

// Separate strips are decoded a strip at a time: reading scanlines of
// alternating planes would make the library seek inside compressed strips.
uint64_t separateStripsSource(BandSource* src) {
  uint32_t b = sampleBytes(src->in);
  src->stripsize = TIFFStripSize(src->in);
  if (b == 0 || src->stripsize <= 0) return 0;
  src->strips.resize(src->spp);
  src->stripOf.assign(src->spp, -1);
  for (uint16_t s = 0; s < src->spp; s++) {
    if (src->plane >= 0 && s != src->plane) continue;
    src->strips[s] = zalloc(static_cast<uint64_t>(src->stripsize));
    if (!src->strips[s]) return 0;
  }
  uint64_t stride = 0;
  return pix::checkedSize({src->imagewidth, src->spp, b}, &stride) ? stride : 0;
}

bool readSeparateStripsBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows) {
  TIFF* in = src->in;
  uint32_t b = sampleBytes(in);
  uint64_t planerow = static_cast<uint64_t>(TIFFScanlineSize(in));
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > src->imagelength) rps = src->imagelength;
  if (planerow < static_cast<uint64_t>(src->imagewidth) * b) {
    TIFFError(TIFFFileName(in), "Error, no space for image buffer");
    return false;
  }
  for (uint16_t s = 0; s < src->spp; s++) {
    if (src->plane >= 0 && s != src->plane) continue;
    uint8_t* strip = src->strips[s].get();
    for (uint32_t r = 0; r < nrows; r++) {
      uint32_t row = y0 + r;
      tstrip_t n = TIFFComputeStrip(in, row, s);
      if (src->stripOf[s] != static_cast<int64_t>(n)) {
        src->stripOf[s] = n;
        if (settings.ignore) _TIFFmemset(strip, 0, src->stripsize);
        uint32_t first = row - row % rps;
        uint64_t need = planerow * std::min<uint64_t>(rps, src->imagelength - first);
        tmsize_t got = pix::readEncodedStrip(in, n, strip, src->stripsize);
        // A strip that decodes short would leave rows of the previous one.
        if ((got < 0 || static_cast<uint64_t>(got) < need) && !settings.ignore) {
          TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
          return false;
        }
      }
      uint64_t at = static_cast<uint64_t>(row % rps) * planerow;
      if (at + planerow > static_cast<uint64_t>(src->stripsize)) {
        TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
        return false;
      }
      cpSeparateBufToContigBuf(band + static_cast<uint64_t>(r) * src->stride + static_cast<uint64_t>(s) * b,
                               strip + at, 1, src->imagewidth, 0, 0, src->spp, b);
    }
  }
  return true;
}

// Tiled input: the cache holds one input tile row laid out as image rows.
uint64_t tilesSource(BandSource* src, bool separate) {
  TIFF* in = src->in;
  uint32_t tw = 0, tl = 0;
  if (!tileSize(in, &tw, &tl)) return 0;
  uint32_t rows = std::min(tl, src->imagelength);
  uint64_t stride = separate ? static_cast<uint64_t>(src->imagewidth) * src->spp * sampleBytes(in)
                             : static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(in), 0));
  if (stride == 0 || !pix::checkedSize({stride, rows}, &src->cacheBytes)) return 0;
  if (!setupTiles(in, separate, src->cacheBytes, rows, src->imagewidth, src->spp, &src->t)) return 0;
  if (src->t.iw != stride) return 0;
  src->cache = zalloc(src->cacheBytes);
  return src->cache ? stride : 0;
}
uint64_t contigTilesSource(BandSource* src) { return tilesSource(src, false); }
uint64_t separateTilesSource(BandSource* src) { return tilesSource(src, true); }

// One input tile row into the cache, as the whole-image readers place it.
bool fillContigTileRow(BandSource* src, uint64_t row) {
  return readContigTileRow(src->in, src->t, src->imagelength, src->imagewidth, row, src->cache.get());
}

bool fillSeparateTileRow(BandSource* src, uint64_t row) {
  return readSeparateTileRow(src->in, src->t, src->imagelength, src->imagewidth, src->spp, src->plane, row,
                             src->cache.get());
}

bool readTilesBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows,
                   bool (*fill)(BandSource*, uint64_t)) {
  uint64_t end = static_cast<uint64_t>(y0) + nrows;
  for (uint64_t row = y0; row < end;) {
    uint64_t first = row - row % src->t.tl;
    if (src->cacheRow != static_cast<int64_t>(first)) {
      if (settings.ignore) _TIFFmemset(src->cache.get(), 0, src->cacheBytes);
      src->cacheRow = static_cast<int64_t>(first);
      if (!fill(src, first)) return false;
    }
    uint64_t upto = std::min<uint64_t>(end, first + src->t.tl);
    std::memcpy(band + (row - y0) * src->stride, src->cache.get() + (row - first) * src->stride,
                (upto - row) * src->stride);
    row = upto;
  }
  return true;
}
bool readContigTilesBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows) {
  return readTilesBand(src, band, y0, nrows, fillContigTileRow);
}
bool readSeparateTilesBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows) {
  return readTilesBand(src, band, y0, nrows, fillSeparateTileRow);
}

struct BandSide {
  bandSourceSetup sourceSetup;
  bandReadFunc read;
};

const BandSide& bandSide(Layout from) {
  static const BandSide kSides[] = {
      {contigStripsSource, readContigStripsBand},
      {separateStripsSource, readSeparateStripsBand},
      {contigTilesSource, readContigTilesBand},
      {separateTilesSource, readSeparateTilesBand},
  };
  return kSides[static_cast<int>(from)];
}

// Rows of one output band: a tile row, or a strip.
uint32_t bandRows(TIFF* out, uint32_t imagelength) {
  uint32_t rows = 0;
  if (TIFFIsTiled(out)) {
    TIFFGetField(out, TIFFTAG_TILELENGTH, &rows);
  } else {
    TIFFGetFieldDefaulted(out, TIFFTAG_ROWSPERSTRIP, &rows);
    if (rows == 0) rows = imagelength;
  }
  return std::min(rows, imagelength);
}

// The row stride of an output band of `rows` rows, or 0 where the band form
// cannot hold the whole-image layout.
uint64_t sinkStride(const Copy& c, const pix::BlockTarget& target, uint32_t rows) {
  TIFF* out = c.out;
  uint64_t stride = target.separate ? static_cast<uint64_t>(c.width) * c.spp * sampleBytes(out)
                                    : static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(out), 0));
  if (stride == 0 || !pix::blockGeometryOk(target, stride)) return 0;
  if (!TIFFIsTiled(out) && !target.separate) {
    // The whole-image copy steps through its buffer by the strip sizes.
    if (TIFFVStripSize(out, rows) != static_cast<tmsize_t>(stride * rows)) return 0;
    uint32_t last = c.length % rows;
    if (last && TIFFVStripSize(out, last) != static_cast<tmsize_t>(stride * last)) return 0;
  }
  return stride;
}

// The band copy as one thread writes it: what the engine's copy falls
// back to where its blocks would not be the same.
BandResult cpBandedOneThread(const Copy& c, const BandSide& side, uint32_t rows, uint64_t stride,
                             const pix::BlockTarget& target, pix::TiffBuf& band, uint64_t bandBytes) {
  // Separate strips are written a plane per pass, so that the strips reach
  // the file in the order of the whole-image copy.
  const bool planeByPlane = target.separate && !TIFFIsTiled(c.out);
  const int passes = planeByPlane ? c.spp : 1;
  for (int pass = 0; pass < passes; pass++) {
    // A fresh source per pass: each plane reads the input from the top.
    BandSource src;
    src.in = c.in;
    src.imagelength = c.length;
    src.imagewidth = c.width;
    src.spp = c.spp;
    src.plane = planeByPlane ? pass : -1;
    src.stride = side.sourceSetup(&src);
    if (src.stride != stride) {
      if (pass == 0) return BandResult::NotApplicable;
      TIFFError(TIFFFileName(c.in), "Error, no space for image buffer");
      return BandResult::Failed;
    }
    for (uint64_t y0 = 0; y0 < c.length; y0 += rows) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(rows, c.length - y0));
      if (settings.ignore) _TIFFmemset(band.get(), 0, static_cast<tmsize_t>(stride * n));
      if (!side.read(&src, band.get(), static_cast<uint32_t>(y0), n)) return BandResult::Failed;
      if (!pix::writeBand(target, pix::RowBand{band.get(), bandBytes, stride, static_cast<uint32_t>(y0), n},
                          src.plane))
        return BandResult::Failed;
    }
  }
  return BandResult::Copied;
}

// The engine's band reader: one source, made afresh for each plane where
// the planes are read in passes.
struct BandedFeed {
  const Copy* c = nullptr;
  const BandSide* side = nullptr;
  BandSource src;
  uint64_t stride = 0;
  bool planeByPlane = false;
};

bool setupBandSource(BandedFeed* f, int plane) {
  f->src = BandSource();
  f->src.in = f->c->in;
  f->src.imagelength = f->c->length;
  f->src.imagewidth = f->c->width;
  f->src.spp = f->c->spp;
  f->src.plane = plane;
  f->src.stride = f->side->sourceSetup(&f->src);
  return f->src.stride == f->stride;
}

bool fillBandedRows(void* user, int plane, uint8_t* band, uint32_t y0, uint32_t n) {
  auto* f = static_cast<BandedFeed*>(user);
  if (f->planeByPlane && plane != f->src.plane && !setupBandSource(f, plane)) {
    TIFFError(TIFFFileName(f->c->in), "Error, no space for image buffer");
    return false;
  }
  if (settings.ignore) _TIFFmemset(band, 0, static_cast<tmsize_t>(f->stride * n));
  return f->side->read(&f->src, band, y0, n);
}

}  // namespace

// Copied or Failed (reported); NotApplicable: the band form does not apply
// to this geometry, nothing was read or written.
BandResult cpBanded(const Copy& c, Layout from) {
  const BandSide& side = bandSide(from);
  uint32_t rows = bandRows(c.out, c.length);
  if (rows == 0) return BandResult::NotApplicable;
  const pix::BlockTarget target = blockTarget(c);
  const uint64_t stride = sinkStride(c, target, rows);
  uint64_t bandBytes = 0;
  if (stride == 0 || !pix::checkedSize({stride, rows}, &bandBytes)) return BandResult::NotApplicable;
  pix::TiffBuf band = zalloc(bandBytes);
  if (!band) return BandResult::NotApplicable;
  BandedFeed bf;
  bf.c = &c;
  bf.side = &side;
  bf.stride = stride;
  bf.planeByPlane = target.separate && !TIFFIsTiled(c.out);
  if (!setupBandSource(&bf, bf.planeByPlane ? 0 : -1)) return BandResult::NotApplicable;
  BandFeed feed;
  feed.fill = fillBandedRows;
  feed.user = &bf;
  feed.band = band.get();
  feed.stride = stride;
  feed.rows = rows;
  feed.planePasses = bf.planeByPlane;
  feed.tilesDirect = true;
  BandResult r = pipeBands(c, &feed);
  if (r != BandResult::NotApplicable) return r;
  return cpBandedOneThread(c, side, rows, stride, target, band, bandBytes);
}

}  // namespace pixcopy
