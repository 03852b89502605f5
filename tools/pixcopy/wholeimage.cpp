// The whole-image copies: every row of the image read into one buffer,
// then written to the output's strips or tiles. The reference the banded
// copies are measured against, and what they fall back to where their
// geometry does not apply.
#include <algorithm>

#include "common/codecs.h"
#include "common/blockwrite.h"
#include "pixcopy.h"

namespace pixcopy {

namespace {

// Decodes rows in order straight into `buf`, packed one input scanline apart. A zero scanline
// size, or rows that together exceed `bufsize`, fails before anything is written.
bool readContigStripsIntoBuffer(const Copy& c, uint8_t* buf, uint64_t bufsize) {
  uint64_t scanlinesize = static_cast<uint64_t>(TIFFScanlineSize(c.in));
  if (scanlinesize == 0 || !fits(scanlinesize, c.length, bufsize)) {
    TIFFError(TIFFFileName(c.in), "Error, no space for image buffer");
    return false;
  }
  uint8_t* bufp = buf;
  for (uint32_t row = 0; row < c.length; row++, bufp += scanlinesize) {
    // With `settings.ignore` a failed row still takes up its place, so the rows after it stay at
    // `row * scanlinesize`.
    if (pix::readScanline(c.in, bufp, row, 0) < 0 && !settings.ignore) {
      TIFFError(TIFFFileName(c.in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
      return false;
    }
  }
  return true;
}

// Builds interleaved pixels from separate planes: each row of a plane is decoded into `scanline`,
// then its samples are spread `spp * b` bytes apart. With 3 samples of 1 byte and a width of 100,
// rows are 300 bytes long and plane 2 starts at byte 2 of each.
bool readSeparateStripsIntoBuffer(const Copy& c, uint8_t* buf, uint64_t bufsize) {
  TIFF* in = c.in;
  tmsize_t scanlinesize = TIFFScanlineSize(in);
  uint32_t b = sampleBytes(in);
  uint64_t rowbytes = static_cast<uint64_t>(c.width) * c.spp * b;
  pix::TiffBuf scanline = zalloc(static_cast<uint64_t>(scanlinesize));
  // The copy below takes `width * b` bytes from `scanline`, so a shorter decoded row is refused
  // here.
  if (!scanline || static_cast<uint64_t>(scanlinesize) < static_cast<uint64_t>(c.width) * b ||
      !fits(rowbytes, c.length, bufsize))
    return false;
  // Plane by plane, so that each plane's strips are decoded front to back.
  for (uint16_t s = 0; s < c.spp; s++) {
    uint8_t* bufp = buf + static_cast<uint64_t>(s) * b;
    for (uint32_t row = 0; row < c.length; row++, bufp += rowbytes) {
      // One buffer serves all rows, so without this a failed read would repeat samples of the row
      // before.
      if (settings.ignore) _TIFFmemset(scanline.get(), 0, scanlinesize);
      if (pix::readScanline(in, scanline.get(), row, s) < 0 && !settings.ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
        return false;
      }
      cpSeparateBufToContigBuf(bufp, scanline.get(), 1, c.width, 0, 0, c.spp, b);
    }
  }
  return true;
}

bool readContigTilesIntoBuffer(const Copy& c, uint8_t* buf, uint64_t bufsize) {
  TileSetup t;
  if (!setupTiles(c.in, false, bufsize, c.length, c.width, c.spp, &t)) return false;
  // `row` is 64 bits wide so that adding the tile length cannot wrap when the image length is near
  // the 32-bit limit.
  for (uint64_t row = 0; row < c.length; row += t.tl)
    if (!readContigTileRow(c.in, t, c.length, c.width, row, buf + row * t.iw)) return false;
  return true;
}

bool readSeparateTilesIntoBuffer(const Copy& c, uint8_t* buf, uint64_t bufsize) {
  TileSetup t;
  if (!setupTiles(c.in, true, bufsize, c.length, c.width, c.spp, &t)) return false;
  // Plane -1 asks for all the samples of each tile position.
  for (uint64_t row = 0; row < c.length; row += t.tl)
    if (!readSeparateTileRow(c.in, t, c.length, c.width, c.spp, -1, row, buf + row * t.iw)) return false;
  return true;
}

// The whole image is read before its first block.
bool imageHeld(void*, int, uint8_t*, uint32_t, uint32_t) { return true; }

}  // namespace

// Both sizes are zeroed first, so a missing tag ends in the same error as a stored zero. Callers
// step by these values, and a zero step would never end.
bool tileSize(TIFF* tif, uint32_t* tw, uint32_t* tl) {
  *tw = *tl = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, tl);
  if (*tw == 0 || *tl == 0) {
    TIFFError(TIFFFileName(tif), "Error, tile width or length is zero");
    return false;
  }
  return true;
}

// Prepares what the tile row readers rely on: a buffer for one tile, the bytes per tile row
// (`tw_b`) and the bytes per row of the destination (`iw`). After a false return `t` may be only
// partly filled.
bool setupTiles(TIFF* tif, bool separate, uint64_t bufsize, uint32_t imagelength, uint32_t imagewidth,
                uint16_t spp, TileSetup* t) {
  if (!tileSize(tif, &t->tw, &t->tl)) return false;
  t->tilesize = TIFFTileSize(tif);
  t->tilebuf = zalloc(static_cast<uint64_t>(t->tilesize));
  if (!t->tilebuf) return false;
  t->tw_b = static_cast<uint64_t>(TIFFTileRowSize(tif));
  bool ok;
  if (separate) {
    t->b = sampleBytes(tif);
    // The library's scanline size covers a single plane here, while the destination row holds all
    // the samples interleaved, so the width is worked out instead.
    t->iw = static_cast<uint64_t>(imagewidth) * spp * t->b;
    ok = t->b != 0 && t->tw_b >= static_cast<uint64_t>(t->tw) * t->b;
  } else {
    t->iw = static_cast<uint64_t>(TIFFScanlineSize(tif));
    ok = t->iw != 0 && t->tw_b != 0;
  }
  // The first check bounds the writes into the caller's buffer, the second the reads from the tile
  // buffer.
  if (!ok || !fits(t->iw, imagelength, bufsize) || !fits(t->tw_b, t->tl, static_cast<uint64_t>(t->tilesize))) {
    TIFFError(TIFFFileName(tif), "Error, no space for image buffer");
    return false;
  }
  return true;
}

bool readContigTileRow(TIFF* in, TileSetup& t, uint32_t length, uint32_t width, uint64_t row, uint8_t* dst) {
  // `row` must be below `length`, or the subtraction wraps. The last tiles are cut to the image:
  // length 100, tile length 64 and row 64 give 36 rows.
  uint32_t nrow = static_cast<uint32_t>(std::min<uint64_t>(t.tl, length - row));
  uint64_t colb = 0;
  // Stopping at `colb >= t.iw` keeps `t.iw - colb` below from wrapping.
  for (uint64_t col = 0; col < width && colb < t.iw; col += t.tw, colb += t.tw_b) {
    if (settings.ignore) _TIFFmemset(t.tilebuf.get(), 0, t.tilesize);
    if (pix::readTile(in, t.tilebuf.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, 0) < 0 &&
        !settings.ignore) {
      TIFFError(TIFFFileName(in), "Error, can't read tile at %lu %lu", static_cast<unsigned long>(col),
                static_cast<unsigned long>(row));
      return false;
    }
    // The last tile is clipped to the row. With `iw` 250 and `tw_b` 64, the tile at `colb` 192
    // copies 58 bytes per row, then skips 192 in the destination and 6 in the tile.
    uint64_t w = colb + t.tw_b > t.iw ? t.iw - colb : t.tw_b;
    cpStripToTile(dst + colb, t.tilebuf.get(), nrow, w, t.iw - w, t.tw_b - w);
  }
  return true;
}

// Interleaves one row of tiles into `dst`. A `plane` of 0 or more reads that plane alone and
// leaves the bytes of the other samples in `dst` untouched.
bool readSeparateTileRow(TIFF* in, TileSetup& t, uint32_t length, uint32_t width, uint16_t spp, int plane,
                         uint64_t row, uint8_t* dst) {
  uint32_t nrow = static_cast<uint32_t>(std::min<uint64_t>(t.tl, length - row));
  uint64_t colb = 0;
  for (uint64_t col = 0; col < width; col += t.tw, colb += t.tw_b * spp) {
    uint32_t ncols = static_cast<uint32_t>(std::min<uint64_t>(t.tw, width - col));
    for (uint16_t s = 0; s < spp; s++) {
      if (plane >= 0 && s != plane) continue;
      if (settings.ignore) _TIFFmemset(t.tilebuf.get(), 0, t.tilesize);
      if (pix::readTile(in, t.tilebuf.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, s) < 0 &&
          !settings.ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read tile at %lu %lu, sample %lu", static_cast<unsigned long>(col),
                  static_cast<unsigned long>(row), static_cast<unsigned long>(s));
        return false;
      }
      // Columns past the image edge are skipped. For width 100, tile width 64 and 3 one-byte
      // samples, the second tile uses 36 bytes per row, skipping 28 in the tile and 192 in the
      // destination.
      uint64_t used = static_cast<uint64_t>(ncols) * t.b;
      cpSeparateBufToContigBuf(dst + colb + static_cast<uint64_t>(s) * t.b, t.tilebuf.get(), nrow, ncols,
                               t.iw - used * spp, t.tw_b - used, spp, t.b);
    }
  }
  return true;
}

readFunc wholeImageReader(Layout from) {
  switch (from) {
    case Layout::ContigStrips: return readContigStripsIntoBuffer;
    case Layout::SeparateStrips: return readSeparateStripsIntoBuffer;
    case Layout::ContigTiles: return readContigTilesIntoBuffer;
    case Layout::SeparateTiles: return readSeparateTilesIntoBuffer;
  }
  // Reached only if `from` matches none of the cases above.
  return readContigStripsIntoBuffer;
}

// `fin` must match the input's layout, since it alone decides how the buffer is filled.
bool cpImage(const Copy& c, readFunc fin) {
  tmsize_t r = TIFFRasterScanlineSize(c.in);
  uint32_t total = 0;
  // The range test on `r` comes first so the cast loses nothing. The total must fit 32 bits: 70000
  // rows of 70000 bytes are refused.
  if (r <= 0 || c.length == 0 || static_cast<uint64_t>(r) > UINT32_MAX ||
      !pix::mulOk<uint32_t>(static_cast<uint32_t>(r), c.length, &total)) {
    TIFFError(TIFFFileName(c.in), "Error, no space for image buffer");
    return false;
  }
  pix::TiffBuf buf = zalloc(total);
  if (!buf) {
    TIFFError(TIFFFileName(c.in), "Error, can't allocate space for image buffer");
    return false;
  }
  if (!fin(c, buf.get(), total)) return false;
  const pix::BlockTarget target = blockTarget(c);
  // The buffer is interleaved even when the output is separate, where the output's scanline size
  // would cover only one plane.
  const uint64_t stride = target.separate ? static_cast<uint64_t>(c.width) * c.spp * sampleBytes(c.out)
                                          : static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(c.out), 0));
  uint64_t need = 0;
  // The pipeline is tried only if the output's view of the rows lies within what was allocated for
  // the input.
  if (stride != 0 && pix::checkedSize({stride, c.length}, &need) && need <= total) {
    BandFeed feed;
    feed.fill = imageHeld;
    feed.band = buf.get();
    feed.stride = stride;
    feed.rows = c.length;
    BandResult r = pipeBands(c, &feed);
    // Only `NotApplicable` goes on to the plain write; a failed pipeline is reported as a failure,
    // not tried again.
    if (r != BandResult::NotApplicable) return r == BandResult::Copied;
  }
  return pix::writeBand(target, pix::RowBand{buf.get(), total, stride, 0, c.length});
}

}  // namespace pixcopy
