// Rows in memory to strips or tiles; see blockwrite.h.
#include "common/blockwrite.h"

#include <algorithm>
#include <cstring>

#include "common/memory.h"

namespace pix {

// ------------------------------------------------------------ bits

uint32_t getBits(const uint8_t* p, uint64_t bit, unsigned n) {
  // Returns before touching p, so a zero-width read is valid even at the end of a buffer.
  // Otherwise n may be at most 32, the width of the result.
  if (n == 0) return 0;
  const uint8_t* q = p + (bit >> 3);
  unsigned shift = static_cast<unsigned>(bit & 7);
  unsigned nbytes = (shift + n + 7) / 8;  // at most 5, all holding wanted bits
  uint64_t acc = 0;
  for (unsigned i = 0; i < nbytes; i++) acc = (acc << 8) | q[i];
  // Bits are numbered from the top of each byte, so the bytes were gathered with the first one
  // highest. With bit 13 and n 6, q is p + 1, shift is 5 and nbytes is 2; moving right by 16 - 5 -
  // 6 = 5 puts the field at the bottom, and the mask below drops the 5 bits that precede it.
  acc >>= nbytes * 8 - shift - n;
  return static_cast<uint32_t>(acc & ((n == 32) ? 0xFFFFFFFFull : ((1ull << n) - 1)));
}

// Read-modify-write of the bytes the field touches: neighbouring bits survive, so fields can be
// written in any order, but the buffer must already hold defined bytes. Bits of v above the low n
// are ignored.
void putBits(uint8_t* p, uint64_t bit, unsigned n, uint32_t v) {
  if (n == 0) return;
  uint8_t* q = p + (bit >> 3);
  unsigned shift = static_cast<unsigned>(bit & 7);
  unsigned nbytes = (shift + n + 7) / 8;
  unsigned low = nbytes * 8 - shift - n;  // unused low bits of the last byte
  // The mask covers the field inside the gathered bytes. For bit 13 and n 6, low is 5 and the mask
  // is 0x3F << 5 = 0x7E0 across two bytes.
  uint64_t mask = ((n == 32) ? 0xFFFFFFFFull : ((1ull << n) - 1)) << low;
  uint64_t val = (static_cast<uint64_t>(v) << low) & mask;
  uint64_t acc = 0;
  for (unsigned i = 0; i < nbytes; i++) acc = (acc << 8) | q[i];
  acc = (acc & ~mask) | val;
  // The low byte of acc belongs to the last byte touched, so storing runs backwards to mirror the
  // gathering above.
  for (unsigned i = nbytes; i-- > 0;) {
    q[i] = static_cast<uint8_t>(acc);
    acc >>= 8;
  }
}

// Example: dbit 3, sbit 6, n 20. The head is 5 bits, leaving dbit 8, sbit 11, n 15; one whole byte
// is then built with sh 3, and 7 bits remain for the tail.
void copyBits(uint8_t* dst, uint64_t dbit, const uint8_t* src, uint64_t sbit, uint64_t n) {
  if (n == 0) return;
  // Head bits up to the next destination byte, then whole destination
  // bytes (moved as they are when both sides are in the same phase, else
  // each assembled from two source bytes), then the tail bits.
  unsigned head = static_cast<unsigned>((8 - (dbit & 7)) & 7);
  // A run that ends inside its first destination byte is all head; n then drops to 0 and the later
  // steps do nothing.
  if (head > n) head = static_cast<unsigned>(n);
  if (head) {
    putBits(dst, dbit, head, getBits(src, sbit, head));
    dbit += head;
    sbit += head;
    n -= head;
  }
  const uint64_t bytes = n / 8;
  if (bytes) {
    uint8_t* d = dst + (dbit >> 3);
    const uint8_t* s = src + (sbit >> 3);
    const unsigned sh = static_cast<unsigned>(sbit & 7);
    if (sh == 0) {
      std::memmove(d, s, static_cast<size_t>(bytes));
    } else {
      // The read of s[i + 1] stays within the bytes that hold wanted bits: sh is not 0 here, so
      // the last output byte takes its low sh bits from s[bytes].
      for (uint64_t i = 0; i < bytes; i++) d[i] = static_cast<uint8_t>((s[i] << sh) | (s[i + 1] >> (8 - sh)));
    }
    dbit += bytes * 8;
    sbit += bytes * 8;
    n -= bytes * 8;
  }
  if (n) putBits(dst, dbit, static_cast<unsigned>(n), getBits(src, sbit, static_cast<unsigned>(n)));
}

// Handles one row, with pixel 0 at the first bit of src and the result packed from the first bit
// of dst. Whole-byte samples of any size are copied as bytes, so their byte order is unchanged;
// other depths go through getBits and so must be below 32 bits.
void extractSamplePlane(uint8_t* dst, const uint8_t* src, uint32_t cols, uint32_t sample, uint32_t spp,
                        uint32_t bps) {
  if (bps % 8 == 0) {
    uint32_t b = bps / 8;
    // For 16-bit samples, three per pixel, sample 2 starts at byte 4 and the step is 6, so column
    // 3 is read at byte 22.
    const uint8_t* s = src + static_cast<uint64_t>(sample) * b;
    uint64_t step = static_cast<uint64_t>(spp) * b;
    if (b == 1) {
      for (uint32_t c = 0; c < cols; c++) dst[c] = s[c * step];
    } else {
      for (uint32_t c = 0; c < cols; c++) std::memcpy(dst + static_cast<uint64_t>(c) * b, s + c * step, b);
    }
    return;
  }
  uint64_t pix = static_cast<uint64_t>(spp) * bps;
  for (uint32_t c = 0; c < cols; c++)
    putBits(dst, static_cast<uint64_t>(c) * bps, bps, getBits(src, c * pix + static_cast<uint64_t>(sample) * bps, bps));
  // The low bits of the last byte stay as the caller cleared them.
}

// The reverse of extractSamplePlane for one row: planeOffset is the byte offset of that row, the
// same in every plane. With depths that are not whole bytes, bits of dst after the last pixel keep
// their old value.
void combinePlanes(uint8_t* dst, uint8_t* const* planes, uint64_t planeOffset, uint32_t cols, uint32_t spp,
                   uint32_t bps) {
  if (bps % 8 == 0) {
    uint32_t b = bps / 8;
    uint64_t step = static_cast<uint64_t>(spp) * b;
    for (uint32_t s = 0; s < spp; s++) {
      const uint8_t* p = planes[s] + planeOffset;
      uint8_t* d = dst + static_cast<uint64_t>(s) * b;
      if (b == 1) {
        for (uint32_t c = 0; c < cols; c++) d[c * step] = p[c];
      } else {
        for (uint32_t c = 0; c < cols; c++) std::memcpy(d + c * step, p + static_cast<uint64_t>(c) * b, b);
      }
    }
    return;
  }
  uint64_t pix = static_cast<uint64_t>(spp) * bps;
  for (uint32_t s = 0; s < spp; s++) {
    const uint8_t* p = planes[s] + planeOffset;
    for (uint32_t c = 0; c < cols; c++)
      putBits(dst, c * pix + static_cast<uint64_t>(s) * bps, bps, getBits(p, static_cast<uint64_t>(c) * bps, bps));
  }
}

// ------------------------------------------------------------ writers

namespace {

struct Tiles {
  uint32_t tw = 0, tl = 0;
  uint64_t tilesize = 0, tilerow = 0;
};

// Accepts the library's tile sizes only if its row size equals the packed row that fillTile
// produces. The row count is checked against the library's tile size because fillTile places rows
// tilerow bytes apart in a buffer of tilesize bytes.
bool tileLayout(const BlockTarget& t, bool separate, Tiles* g) {
  TIFFGetField(t.out, TIFFTAG_TILEWIDTH, &g->tw);
  TIFFGetField(t.out, TIFFTAG_TILELENGTH, &g->tl);
  tmsize_t ts = TIFFTileSize(t.out), tr = TIFFTileRowSize(t.out);
  if (g->tw == 0 || g->tl == 0 || ts <= 0 || tr <= 0) return false;
  g->tilerow = static_cast<uint64_t>(tr);
  g->tilesize = static_cast<uint64_t>(ts);
  uint64_t need = 0;
  return g->tilerow == packedRowBytes(g->tw, separate ? 1 : t.spp, t.bps) &&
         checkedSize({g->tilerow, g->tl}, &need, g->tilesize);
}

// Rows per strip of the output, at most the image length.
uint32_t stripRows(const BlockTarget& t) {
  uint32_t rps = t.length;
  TIFFGetFieldDefaulted(t.out, TIFFTAG_ROWSPERSTRIP, &rps);
  // An unset RowsPerStrip defaults to the largest 32-bit value, meaning one strip for the image;
  // clamping it keeps strip counts and work buffers in proportion to the real length.
  return rps == 0 || rps > t.length ? t.length : rps;
}

// The last row counts with its full stride, so a buffer that stops right after the last row's
// samples does not fit. An empty band fits whatever its stride.
bool bandFits(const RowBand& b) {
  uint64_t n = 0;
  return b.rows == 0 || (checkedSize({b.stride, b.rows}, &n) && n <= b.bytes);
}

// Without a module name the error is reported under the output's file name. The text is passed as
// an argument, not as the format, so a percent sign in it is printed as it is.
void geometryFailed(const BlockTarget& t) {
  const char* module = t.separate ? t.msgs->separateGeometryModule : t.msgs->geometryModule;
  TIFFError(module ? module : TIFFFileName(t.out), "%s", t.msgs->geometry);
}

// The band has to start on a strip boundary, since row / rps picks the strip. With rps 16, y0 32
// and 40 rows, strips 2, 3 and 4 get 16, 16 and 8 rows. Rows go out without repacking, so the
// stride must be the strip's own row size.
bool writeContigStrips(const BlockTarget& t, const RowBand& b) {
  const uint32_t rps = stripRows(t);
  const uint64_t end = static_cast<uint64_t>(b.y0) + b.rows;
  for (uint64_t row = b.y0; row < end; row += rps) {
    const tstrip_t strip = static_cast<tstrip_t>(row / rps);
    const uint64_t rows = std::min<uint64_t>(rps, end - row);
    const uint64_t at = (row - b.y0) * b.stride, n = rows * b.stride;
    // The range test comes first, so a strip reaching past the band's bytes is never handed to the
    // library. A short count is a failure just like -1.
    if (n == 0 || at + n > b.bytes ||
        TIFFWriteEncodedStrip(t.out, strip, const_cast<uint8_t*>(b.data + at), static_cast<tmsize_t>(n)) !=
            static_cast<tmsize_t>(n)) {
      TIFFError(TIFFFileName(t.out), "Error, can't write strip %u", strip);
      return false;
    }
  }
  return true;
}

bool writeSeparateStrips(const BlockTarget& t, const RowBand& b, int plane) {
  const uint32_t rps = stripRows(t);
  const uint64_t prow = packedRowBytes(t.width, 1, t.bps);
  // Strips of separate planes are numbered plane after plane. A length of 100 with rps 16 gives 7
  // per plane, so row 32 of plane 2 is strip 2 * 7 + 2 = 16.
  const uint32_t perPlane = static_cast<uint32_t>((static_cast<uint64_t>(t.length) + rps - 1) / rps);
  uint64_t worksize = 0;
  if (!checkedSize({prow, rps}, &worksize, kMaxAlloc) || b.stride < packedRowBytes(t.width, t.spp, t.bps))
    return false;
  TiffBuf work = allocZeroed(static_cast<tmsize_t>(worksize));
  if (!work) return false;
  const uint64_t end = static_cast<uint64_t>(b.y0) + b.rows;
  for (uint16_t s = 0; s < t.spp; s++) {
    // A negative plane writes all planes in turn; otherwise just the named one is written.
    if (plane >= 0 && s != plane) continue;
    for (uint64_t row = b.y0; row < end; row += rps) {
      const tstrip_t strip = static_cast<tstrip_t>(static_cast<uint64_t>(s) * perPlane + row / rps);
      const uint64_t rows = std::min<uint64_t>(rps, end - row);
      // extractSamplePlane leaves the spare low bits of each row as it finds them, so they are
      // cleared for every strip, whatever happened to the buffer during the previous one.
      std::memset(work.get(), 0, static_cast<size_t>(prow * rows));
      for (uint64_t r = 0; r < rows; r++)
        extractSamplePlane(work.get() + r * prow, b.data + (row - b.y0 + r) * b.stride, t.width, s, t.spp, t.bps);
      // The hook sees the samples after they are gathered and before they are encoded. The offset
      // row * b.stride counts from the top of the image, while reads from the band subtract y0.
      if (t.hook)
        t.hook(t.hookUser, BlockNote{BlockKind::SeparateStrip, s, strip, static_cast<uint32_t>(rows), prow,
                                     static_cast<uint32_t>(row), row * b.stride, work.get()});
      if (TIFFWriteEncodedStrip(t.out, strip, work.get(), static_cast<tmsize_t>(rows * prow)) !=
          static_cast<tmsize_t>(rows * prow)) {
        TIFFError(TIFFFileName(t.out), "Error, can't write strip %u", strip);
        return false;
      }
    }
  }
  return true;
}

// Rows nrow of tile (col, row), plane s of separate planes, from the band.
void fillTile(const BlockTarget& t, const RowBand& b, const Tiles& g, uint8_t* tile, uint64_t row, uint64_t nrow,
              uint64_t col, uint64_t ncol, uint16_t s) {
  const uint64_t pix = static_cast<uint64_t>(t.spp) * t.bps;
  // Limits the padded copy at the right edge. With 20 one-bit pixels and tiles 16 wide, iw is 3
  // and the second tile starts at byte 2, so one byte is copied, including its 4 padding bits;
  // copyBits would take just the 4 pixel bits and leave the rest zero.
  const uint64_t iw = packedRowBytes(t.width, t.spp, t.bps);
  // Tile widths are multiples of 16, so every tile starts on a byte.
  const uint64_t colb = col * pix / 8;
  for (uint64_t r = 0; r < nrow; r++) {
    const uint8_t* src = b.data + (row - b.y0 + r) * b.stride;
    uint8_t* dst = tile + r * g.tilerow;
    if (!t.separate) {
      if (t.keepRowPadding)
        std::memcpy(dst, src + colb, std::min(g.tilerow, iw - colb));
      else
        copyBits(dst, 0, src, col * pix, ncol * pix);
    } else if (t.bps % 8 == 0) {
      extractSamplePlane(dst, src + colb, static_cast<uint32_t>(ncol), s, t.spp, t.bps);
    } else {
      for (uint64_t c = 0; c < ncol; c++)
        putBits(dst, c * t.bps, t.bps, getBits(src, (col + c) * pix + static_cast<uint64_t>(s) * t.bps, t.bps));
    }
  }
}

// Tile rows and columns in order; with separate planes every plane of a
// tile before the next tile.
bool writeTiles(const BlockTarget& t, const RowBand& b) {
  Tiles g;
  // fillTile relies on both tests: rows must fit the tile buffer, and each band row must hold a
  // full packed image row.
  if (!tileLayout(t, t.separate, &g) || b.stride < packedRowBytes(t.width, t.spp, t.bps)) {
    geometryFailed(t);
    return false;
  }
  TiffBuf tile = allocZeroed(static_cast<tmsize_t>(g.tilesize));
  if (!tile) return false;
  const uint16_t planes = t.separate ? t.spp : 1;
  const uint64_t end = static_cast<uint64_t>(b.y0) + b.rows;
  // The band must start on a tile row, because its first row is always placed at the top of the
  // tile buffer.
  for (uint64_t row = b.y0; row < end; row += g.tl) {
    const uint64_t nrow = std::min<uint64_t>(g.tl, end - row);
    for (uint64_t col = 0; col < t.width; col += g.tw) {
      // At width 100 with tiles 16 wide, the last column starts at 96 and has 4 pixels, so its
      // buffer is cleared before each plane. A full tile needs no clearing, as its pixels
      // overwrite the previous ones.
      const uint64_t ncol = std::min<uint64_t>(g.tw, t.width - col);
      for (uint16_t s = 0; s < planes; s++) {
        // Edge tiles are padded with zeros, not with the previous tile.
        if (nrow < g.tl || ncol < g.tw) std::memset(tile.get(), 0, static_cast<size_t>(g.tilesize));
        fillTile(t, b, g, tile.get(), row, nrow, col, ncol, s);
        if (t.hook)
          t.hook(t.hookUser, BlockNote{t.separate ? BlockKind::SeparateTile : BlockKind::ContigTile, s, 0,
                                       static_cast<uint32_t>(nrow), g.tilerow, static_cast<uint32_t>(row), 0,
                                       tile.get()});
        // A codec that refuses the tile stores nothing and returns 0, not -1.
        if (TIFFWriteTile(t.out, tile.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, s) ==
            TIFFTileSize(t.out))
          continue;
        // The caller's message formats receive column, row and, for separate planes, the plane,
        // all as unsigned long; their conversions must match that order and type.
        if (t.separate)
          TIFFError(t.msgs->separateTileModule ? t.msgs->separateTileModule : TIFFFileName(t.out),
                    t.msgs->separateTileWrite, static_cast<unsigned long>(col), static_cast<unsigned long>(row),
                    static_cast<unsigned long>(s));
        else
          TIFFError(t.msgs->tileModule ? t.msgs->tileModule : TIFFFileName(t.out), t.msgs->tileWrite,
                    static_cast<unsigned long>(col), static_cast<unsigned long>(row));
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Applies the stride and tile layout tests of the writers without writing or reporting anything.
// Strips need just the stride test.
bool blockGeometryOk(const BlockTarget& t, uint64_t stride) {
  if (stride < packedRowBytes(t.width, t.spp, t.bps)) return false;
  if (!TIFFIsTiled(t.out)) return true;
  Tiles g;
  return tileLayout(t, t.separate, &g);
}

// The plane choice reaches separate strips alone; tiles always get all their planes, and
// contiguous strips have no planes to choose from.
bool writeBand(const BlockTarget& t, const RowBand& band, int plane) {
  if (!bandFits(band)) {
    geometryFailed(t);
    return false;
  }
  if (TIFFIsTiled(t.out)) return writeTiles(t, band);
  return t.separate ? writeSeparateStrips(t, band, plane) : writeContigStrips(t, band);
}

}  // namespace pix
