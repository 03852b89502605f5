// The copies through the block engine: every output strip or tile is
// encoded on the processors the process may run on, in the order and with
// the bytes the one-thread copy writes. The strip-for-strip copy also
// decodes on the workers; the others read their input on the calling
// thread as before (they reuse what they decoded for the next block) and
// leave only the encoding to the workers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/blockpipe.h"
#include "common/codecs.h"
#include "pixcopy.h"

namespace pixcopy {

namespace {

// Read-side settings the caller gave its own input handle, given to each
// worker's handle too: JPEG input is decoded to RGB.
bool openReader(void*, pix::BlockReader* r) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(r->in, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_JPEG) TIFFSetField(r->in, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  return true;
}

uint32_t blocksOf(uint64_t a, uint64_t b) { return b == 0 ? 0 : static_cast<uint32_t>((a + b - 1) / b); }

// Output strip height, at most the image length.
uint32_t outStripRows(TIFF* out, uint32_t length) {
  uint32_t rps = length;
  TIFFGetFieldDefaulted(out, TIFFTAG_ROWSPERSTRIP, &rps);
  return rps == 0 || rps > length ? length : rps;
}

// With the input's codec and block layout kept, block i of the output is
// block i of the input: one that holds nothing stays missing.
bool keepsSparseBlocks(TIFF* in, TIFF* out) {
  uint16_t inCompression = COMPRESSION_NONE, outCompression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &inCompression);
  TIFFGetFieldDefaulted(out, TIFFTAG_COMPRESSION, &outCompression);
  if (inCompression != outCompression || TIFFIsTiled(in) != TIFFIsTiled(out)) return false;
  uint16_t inPlanar = PLANARCONFIG_CONTIG, outPlanar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &inPlanar);
  TIFFGetFieldDefaulted(out, TIFFTAG_PLANARCONFIG, &outPlanar);
  if (inPlanar != outPlanar) return false;
  if (TIFFIsTiled(in)) {
    uint32_t itw = 0, itl = 0, otw = 0, otl = 0;
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &itw);
    TIFFGetField(in, TIFFTAG_TILELENGTH, &itl);
    TIFFGetField(out, TIFFTAG_TILEWIDTH, &otw);
    TIFFGetField(out, TIFFTAG_TILELENGTH, &otl);
    if (itw != otw || itl != otl || TIFFNumberOfTiles(in) != TIFFNumberOfTiles(out)) return false;
  } else {
    uint32_t length = 0;
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
    if (outStripRows(in, length) != outStripRows(out, length) || TIFFNumberOfStrips(in) != TIFFNumberOfStrips(out))
      return false;
  }
  return pix::hasSparseBlock(in);
}

}  // namespace

bool runPipe(const Copy& c, const pix::BlockSource& source, bool byRows, const uint32_t* order,
             pix::BlockPipeFailure* failure, uint32_t groupSize = 0) {
  pix::BlockFields fields;
  if (!describeOutput(c.out, &fields)) {
    TIFFError(TIFFFileName(c.out), "Error, no space for image buffer");
    return false;
  }
  pix::BlockPipe p;
  p.in = c.in;
  p.inPath = TIFFFileName(c.in);
  p.inMode = settings.inputMode;
  p.out = c.out;
  p.fields = &fields;
  p.source = source;
  p.byRows = byRows;
  p.order = order;
  p.failure = failure;
  p.groupSize = groupSize;
  if (runBlockPipe(p)) return true;
  // A run that stopped before any block (its buffers, its layout) says so.
  if (!failure->failed) TIFFError(TIFFFileName(c.out), "Error, no space for image buffer");
  return false;
}

// ------------------------------------------------------------ strip for strip

namespace {

struct StripCopy {
  tmsize_t stripsize = 0;
  uint64_t rowsperstrip = 0, length = 0;
  bool keepSparse = false;
};

tmsize_t produceStrip(void* user, pix::BlockReader* r, uint32_t s, uint8_t* buf, tmsize_t size) {
  const auto* sc = static_cast<const StripCopy*>(user);
  if (sc->keepSparse && pix::isSparseBlock(r->in, s)) return pix::kBlockMissing;
  const uint64_t row = s * sc->rowsperstrip;
  tmsize_t cc = sc->stripsize;
  if (row + sc->rowsperstrip > sc->length)
    cc = TIFFVStripSize(r->in, row < sc->length ? static_cast<uint32_t>(sc->length - row) : 0);
  if (cc > sc->stripsize) cc = sc->stripsize;
  if (cc > size) return -1;
  if (settings.ignore) _TIFFmemset(buf, 0, cc);
  if (pix::readEncodedStrip(r->in, s, buf, cc) < 0 && !settings.ignore) return -1;
  return cc;
}

}  // namespace

// Same strip structure on both sides: each worker decodes and encodes
// whole strips.
bool pipeDecodedStrips(const Copy& c, bool keepSparse) {
  StripCopy sc;
  sc.stripsize = TIFFStripSize(c.in);
  sc.rowsperstrip = c.rowsperstrip;
  sc.length = c.length;
  sc.keepSparse = keepSparse;
  pix::BlockSource src;
  src.produce = produceStrip;
  src.user = &sc;
  src.openWorker = openReader;
  pix::BlockPipeFailure failure;
  if (runPipe(c, src, false, nullptr, &failure)) return true;
  if (failure.failed && failure.produce)
    TIFFError(TIFFFileName(c.in), "Error, can't read strip %lu", static_cast<unsigned long>(failure.block));
  else if (failure.failed)
    TIFFError(TIFFFileName(c.out), "Error, can't write strip %lu", static_cast<unsigned long>(failure.block));
  return false;
}

// ------------------------------------------------------------ row by row

namespace {

tmsize_t produceRows(void* user, pix::BlockReader*, uint32_t block, uint8_t* buf, tmsize_t size) {
  auto* rc = static_cast<RowCopy*>(user);
  if (rc->keepSparse && pix::isSparseBlock(rc->c->in, block)) return pix::kBlockMissing;
  const uint32_t sample = rc->perPlane ? block / rc->perPlane : 0;
  const uint64_t y0 = static_cast<uint64_t>(rc->perPlane ? block % rc->perPlane : 0) * rc->rps;
  if (y0 >= rc->c->length) return -1;
  const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(rc->rps, rc->c->length - y0));
  const uint64_t line = static_cast<uint64_t>(rc->outLine);
  if (line == 0 || line * rows > static_cast<uint64_t>(size)) return -1;
  for (uint32_t r = 0; r < rows; r++)
    if (!rc->row(rc, static_cast<uint32_t>(y0 + r), static_cast<uint16_t>(sample), buf + r * line)) return -1;
  return static_cast<tmsize_t>(line * rows);
}

}  // namespace

bool pipeRows(RowCopy* rc) {
  const Copy& c = *rc->c;
  rc->outLine = TIFFScanlineSize(c.out);
  rc->rps = outStripRows(c.out, c.length);
  rc->perPlane = blocksOf(c.length, rc->rps);
  rc->keepSparse = keepsSparseBlocks(c.in, c.out);
  pix::BlockSource src;
  src.produce = produceRows;
  src.user = rc;
  src.inOrder = true;
  pix::BlockPipeFailure failure;
  if (rc->outLine <= 0 || rc->rps == 0) {
    TIFFError(TIFFFileName(c.in), "Error, can't allocate scanline buffer");
    return false;
  }
  if (runPipe(c, src, true, nullptr, &failure)) return true;
  // A row that could not be read said so as it was read.
  if (failure.failed && !failure.produce)
    TIFFError(TIFFFileName(c.out), "Error, can't write scanline %lu", static_cast<unsigned long>(failure.row));
  return false;
}

// ------------------------------------------------------------ layout copies

namespace {

struct BandCopy {
  const Copy* c = nullptr;
  BandFeed* feed = nullptr;
  pix::BlockTarget target{};
  bool tiled = false;
  uint32_t rps = 0, perPlane = 0;       // strips
  uint32_t tw = 0, tl = 0, across = 0;  // tiles
  uint64_t tilerow = 0, tilesize = 0;
  bool keepSparse = false;
  int plane = -2;       // the plane pass the band was filled for
  int64_t bandY0 = -1;  // the band's first row
};

bool fillBand(BandCopy* bc, int plane, uint64_t y0) {
  BandFeed& f = *bc->feed;
  if (bc->bandY0 == static_cast<int64_t>(y0) && bc->plane == plane) return true;
  bc->bandY0 = -1;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(f.rows, bc->c->length - y0));
  if (!f.fill(f.user, plane, f.band, static_cast<uint32_t>(y0), n)) return false;
  bc->bandY0 = static_cast<int64_t>(y0);
  bc->plane = plane;
  return true;
}

// The rows of tile (col, row), plane s, from the band, as the one-thread
// writer cuts them: rows as the library decoded them, their pad bits
// included, and zeros past the image.
void cutTile(const BandCopy& bc, uint8_t* tile, uint64_t row, uint64_t nrow, uint64_t col, uint64_t ncol,
             uint16_t s) {
  const pix::BlockTarget& t = bc.target;
  const BandFeed& f = *bc.feed;
  const uint64_t pix = static_cast<uint64_t>(t.spp) * t.bps;
  const uint64_t iw = pix::packedRowBytes(t.width, t.spp, t.bps);
  const uint64_t colb = col * pix / 8;
  for (uint64_t r = 0; r < nrow; r++) {
    const uint8_t* src = f.band + (row - static_cast<uint64_t>(bc.bandY0) + r) * f.stride;
    uint8_t* dst = tile + r * bc.tilerow;
    if (!t.separate) {
      std::memcpy(dst, src + colb, std::min(bc.tilerow, iw - colb));
    } else if (t.bps % 8 == 0) {
      pix::extractSamplePlane(dst, src + colb, static_cast<uint32_t>(ncol), s, t.spp, t.bps);
    } else {
      for (uint64_t k = 0; k < ncol; k++)
        pix::putBits(dst, k * t.bps, t.bps,
                     pix::getBits(src, (col + k) * pix + static_cast<uint64_t>(s) * t.bps, t.bps));
    }
  }
}

tmsize_t produceFromBand(void* user, pix::BlockReader*, uint32_t block, uint8_t* buf, tmsize_t size) {
  auto* bc = static_cast<BandCopy*>(user);
  if (bc->keepSparse && pix::isSparseBlock(bc->c->in, block)) return pix::kBlockMissing;
  const BandFeed& f = *bc->feed;
  const pix::BlockTarget& t = bc->target;
  const uint32_t length = bc->c->length;
  if (bc->tiled) {
    const uint32_t perPlane = bc->across * blocksOf(length, bc->tl);
    const uint16_t s = t.separate ? static_cast<uint16_t>(block / perPlane) : 0;
    const uint32_t k = block % perPlane;
    const uint64_t col = static_cast<uint64_t>(k % bc->across) * bc->tw;
    const uint64_t row = static_cast<uint64_t>(k / bc->across) * bc->tl;
    if (static_cast<uint64_t>(size) < bc->tilesize) return -1;
    const uint64_t y0 = row - row % f.rows;
    if (!fillBand(bc, -1, y0)) return -1;
    const uint64_t nrow = std::min<uint64_t>(bc->tl, length - row), ncol = std::min<uint64_t>(bc->tw, t.width - col);
    if (nrow < bc->tl || ncol < bc->tw) std::memset(buf, 0, static_cast<size_t>(bc->tilesize));
    cutTile(*bc, buf, row, nrow, col, ncol, s);
    return static_cast<tmsize_t>(bc->tilesize);
  }
  const uint32_t s = block / bc->perPlane;
  const uint64_t row = static_cast<uint64_t>(block % bc->perPlane) * bc->rps;
  const uint64_t rows = std::min<uint64_t>(bc->rps, length - row);
  const uint64_t y0 = row - row % f.rows;
  if (!fillBand(bc, f.planePasses ? static_cast<int>(s) : -1, y0)) return -1;
  const uint8_t* from = f.band + (row - y0) * f.stride;
  if (!t.separate) {
    const uint64_t n = rows * f.stride;
    if (n > static_cast<uint64_t>(size)) return -1;
    std::memcpy(buf, from, static_cast<size_t>(n));
    return static_cast<tmsize_t>(n);
  }
  const uint64_t prow = pix::packedRowBytes(t.width, 1, t.bps);
  if (prow * rows > static_cast<uint64_t>(size)) return -1;
  std::memset(buf, 0, static_cast<size_t>(prow * rows));
  for (uint64_t r = 0; r < rows; r++)
    pix::extractSamplePlane(buf + r * prow, from + r * f.stride, t.width, s, t.spp, t.bps);
  return static_cast<tmsize_t>(prow * rows);
}

// Whether the engine's blocks are the ones the one-thread writer cuts:
// otherwise that writer runs, with its messages.
bool bandGeometryOk(BandCopy* bc) {
  const pix::BlockTarget& t = bc->target;
  TIFF* out = t.out;
  const BandFeed& f = *bc->feed;
  if (!pix::blockGeometryOk(t, f.stride) || f.rows == 0) return false;
  if (bc->tiled) {
    TIFFGetField(out, TIFFTAG_TILEWIDTH, &bc->tw);
    TIFFGetField(out, TIFFTAG_TILELENGTH, &bc->tl);
    const tmsize_t ts = TIFFTileSize(out), tr = TIFFTileRowSize(out);
    if (bc->tw == 0 || bc->tl == 0 || ts <= 0 || tr <= 0 || (f.rows < bc->c->length && f.rows % bc->tl != 0))
      return false;
    bc->tilesize = static_cast<uint64_t>(ts);
    bc->tilerow = static_cast<uint64_t>(tr);
    bc->across = blocksOf(t.width, bc->tw);
    return true;
  }
  bc->rps = outStripRows(out, bc->c->length);
  bc->perPlane = blocksOf(bc->c->length, bc->rps);
  if (bc->rps == 0 || (f.rows < bc->c->length && f.rows % bc->rps != 0)) return false;
  const uint64_t need = t.separate ? pix::packedRowBytes(t.width, 1, t.bps) * bc->rps : f.stride * bc->rps;
  return need <= static_cast<uint64_t>(std::max<tmsize_t>(TIFFStripSize(out), 0)) &&
         f.stride >= pix::packedRowBytes(t.width, t.spp, t.bps);
}

// Tiles of the output's size and planes read straight from the input's
// tiles of the same number, on the workers: the bytes the band copy cuts
// from its rows, the parts of edge tiles past the image zeroed.
struct TileCopy {
  const BandCopy* bc = nullptr;
  uint64_t rowBytes = 0;  // of the image, as the band holds it
};

tmsize_t produceTile(void* user, pix::BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size) {
  const auto* tc = static_cast<const TileCopy*>(user);
  const BandCopy& bc = *tc->bc;
  const pix::BlockTarget& t = bc.target;
  if (bc.keepSparse && pix::isSparseBlock(r->in, block)) return pix::kBlockMissing;
  if (static_cast<uint64_t>(size) < bc.tilesize) return -1;
  const uint32_t perPlane = bc.across * blocksOf(bc.c->length, bc.tl);
  const uint32_t k = block % perPlane;
  const uint64_t col = static_cast<uint64_t>(k % bc.across) * bc.tw, row = static_cast<uint64_t>(k / bc.across) * bc.tl;
  const tmsize_t n = static_cast<tmsize_t>(bc.tilesize);
  if (settings.ignore) _TIFFmemset(buf, 0, n);
  if (pix::readEncodedTile(r->in, block, buf, n) < 0 && !settings.ignore) return -1;
  const uint64_t nrow = std::min<uint64_t>(bc.tl, bc.c->length - row), ncol = std::min<uint64_t>(bc.tw, t.width - col);
  if (nrow < bc.tl || ncol < bc.tw) {
    const uint64_t colb = col * t.spp * t.bps / 8;
    const uint64_t keep = t.separate ? ncol * (t.bps / 8) : std::min(bc.tilerow, tc->rowBytes - colb);
    for (uint64_t y = 0; y < nrow; y++)
      std::memset(buf + y * bc.tilerow + keep, 0, static_cast<size_t>(bc.tilerow - keep));
    std::memset(buf + nrow * bc.tilerow, 0, static_cast<size_t>(bc.tilesize - nrow * bc.tilerow));
  }
  return n;
}

// Whether the input's tiles are the output's: same size, same planes, and
// samples the band copy moves whole.
bool sameTiles(const Copy& c, const BandCopy& bc) {
  if (!bc.tiled || !TIFFIsTiled(c.in)) return false;
  uint32_t tw = 0, tl = 0;
  TIFFGetField(c.in, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(c.in, TIFFTAG_TILELENGTH, &tl);
  uint16_t inPlanar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(c.in, TIFFTAG_PLANARCONFIG, &inPlanar);
  const bool inSeparate = inPlanar == PLANARCONFIG_SEPARATE && c.spp > 1;
  return tw == bc.tw && tl == bc.tl && inSeparate == bc.target.separate &&
         (!inSeparate || bc.target.bps % 8 == 0) && TIFFTileSize(c.in) == static_cast<tmsize_t>(bc.tilesize) &&
         TIFFTileRowSize(c.in) == static_cast<tmsize_t>(bc.tilerow) &&
         TIFFNumberOfTiles(c.in) == TIFFNumberOfTiles(c.out);
}

}  // namespace

BandResult pipeBands(const Copy& c, BandFeed* feed) {
  BandCopy bc;
  bc.c = &c;
  bc.feed = feed;
  bc.target = blockTarget(c);
  bc.tiled = TIFFIsTiled(c.out) != 0;
  if (!bandGeometryOk(&bc)) return BandResult::NotApplicable;
  bc.keepSparse = keepsSparseBlocks(c.in, c.out);
  // Every plane of a tile before the next tile, as the one-thread writer
  // goes.
  std::vector<uint32_t> order;
  if (bc.tiled && bc.target.separate) {
    const uint32_t perPlane = bc.across * blocksOf(c.length, bc.tl);
    const uint32_t nblocks = TIFFNumberOfTiles(c.out);
    if (static_cast<uint64_t>(perPlane) * c.spp != nblocks) return BandResult::NotApplicable;
    order.reserve(nblocks);
    for (uint32_t k = 0; k < perPlane; k++)
      for (uint32_t s = 0; s < c.spp; s++) order.push_back(s * perPlane + k);
  }
  pix::BlockSource src;
  src.produce = produceFromBand;
  src.user = &bc;
  src.inOrder = true;
  TileCopy tc;
  const bool direct = feed->tilesDirect && sameTiles(c, bc);
  if (direct) {
    tc.bc = &bc;
    tc.rowBytes = pix::packedRowBytes(c.width, c.spp, bc.target.bps);
    src.produce = produceTile;
    src.user = &tc;
    src.inOrder = false;
    src.openWorker = openReader;
  }
  pix::BlockPipeFailure failure;
  // The band copy decodes a whole tile row before it writes any of its
  // tiles: a tile that fails leaves its row unwritten.
  const uint32_t group = direct ? bc.across * (bc.target.separate ? c.spp : 1u) : 0;
  if (runPipe(c, src, false, order.empty() ? nullptr : order.data(), &failure, group)) return BandResult::Copied;
  // Where a failed tile stands, for the message (tiled outputs only).
  unsigned long col = 0, row = 0, sample = 0;
  const uint32_t perPlane = bc.across * blocksOf(c.length, bc.tl);
  if (bc.tiled && perPlane != 0) {
    const uint32_t k = failure.block % perPlane;
    col = static_cast<unsigned long>(k % bc.across) * bc.tw;
    row = static_cast<unsigned long>(k / bc.across) * bc.tl;
    sample = failure.block / perPlane;
  }
  if (direct && failure.failed && failure.produce) {
    if (bc.target.separate)
      TIFFError(TIFFFileName(c.in), "Error, can't read tile at %lu %lu, sample %lu", col, row, sample);
    else
      TIFFError(TIFFFileName(c.in), "Error, can't read tile at %lu %lu", col, row);
  } else if (failure.failed && !failure.produce) {
    if (!bc.tiled)
      TIFFError(TIFFFileName(c.out), "Error, can't write strip %u", failure.block);
    else if (bc.target.separate)
      TIFFError(TIFFFileName(c.out), "Error, can't write tile at %lu %lu sample %lu", col, row, sample);
    else
      TIFFError(TIFFFileName(c.out), "Error, can't write tile at %lu %lu", col, row);
  }
  return BandResult::Failed;
}

}  // namespace pixcopy
