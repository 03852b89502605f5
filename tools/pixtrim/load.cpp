// Loading: any strip or tile layout, contiguous or separate planes, 1 to 32
// bits per sample, into the one canonical buffer (rows top to bottom,
// samples interleaved, rows byte-aligned, most significant bit first).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/codecs.h"
#include "common/memory.h"
#include "common/opening.h"
#include "common/guards.h"
#include "pixtrim.h"

namespace pixtrim {


namespace {

// Turns the orientation tag into the adjustment code kept in the image data; some orientations
// need a sum, such as LEFTTOP giving 8 + 2 = 10. The argument is also an output: an unknown value
// such as 9 is rewritten to TOPLEFT, while 0 gets the same code as TOPLEFT but stays 0.
uint16_t adjustmentsFor(uint16_t* orientation) {
  switch (*orientation) {
    case 0:
    case ORIENTATION_TOPLEFT: return 0;
    case ORIENTATION_TOPRIGHT: return 1;
    case ORIENTATION_BOTRIGHT: return 16;
    case ORIENTATION_BOTLEFT: return 2;
    case ORIENTATION_LEFTTOP: return 8 + 2;
    case ORIENTATION_RIGHTTOP: return 8;
    case ORIENTATION_RIGHTBOT: return 32 + 2;
    case ORIENTATION_LEFTBOT: return 32;
    default: *orientation = ORIENTATION_TOPLEFT; return 0;
  }
}

// Uncompressed strips and tiles are read at their nominal size from their
// offset, whatever their byte count says: a short one would bring in the
// bytes that follow it, an empty one (offset and count 0, never written)
// the file's header. So their counts are checked first.
Stored storedBlock(TIFF* in, uint32_t index, uint64_t need) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_NONE) return Stored::Whole;
  const uint64_t offset = TIFFGetStrileOffset(in, index), count = TIFFGetStrileByteCount(in, index);
  if (offset == 0 && count == 0) return Stored::Sparse;
  return count < need ? Stored::Short : Stored::Whole;
}

// A block that cannot be read as it is has zeros in its place where it was
// never written or -i is given (the fetch writes them); a short one is
// otherwise a read error.
bool zeroedInstead(Stored st) { return st == Stored::Sparse || settings.ignore; }

bool refuseShort(TIFF* in, const char* kind, uint32_t index, uint64_t need) {
  TIFFError(TIFFFileName(in), "Error, %s %lu holds %llu bytes, its rows need %llu", kind,
            static_cast<unsigned long>(index), static_cast<unsigned long long>(TIFFGetStrileByteCount(in, index)),
            static_cast<unsigned long long>(need));
  return false;
}

// Most bytes one byte of a codec's data can decode to: PackBits repeats a
// byte at most 128 times for two, deflate's limit is 1032 to 1, LZW's
// longest string of 12-bit codes about 2730 to 1.5 bytes. 0: no bound worth
// checking (uncompressed data must hold their rows anyway, and the fax,
// JBIG, JPEG and other codecs can describe a blank page in a few bytes).
uint64_t expansionBound(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_PACKBITS: return 128;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1100;
    case COMPRESSION_LZW: return 4096;
    default: return 0;
  }
}

// Memory the process can have: the machine's, or less under a limit.
uint64_t memoryAvailable() {
  long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGE_SIZE);
  uint64_t avail = pages > 0 && pagesize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pagesize)
                                             : UINT64_MAX;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      avail = std::min<uint64_t>(avail, static_cast<uint64_t>(rl.rlim_cur));
  }
  return avail;
}

// Refuses, before anything is read, an image whose buffers (the part of it
// read, `bufsize` bytes, and one result of that size, as a rotation or a
// crop of all of it holds) exceed the memory the process can have, or whose
// compressed data could never fill its `size` bytes. False after a message.
bool buffersFit(TIFF* in, const image_data* img, uint64_t size, uint64_t bufsize) {
  const char* module = "loadImage";
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
  if (const uint64_t bound = expansionBound(compression)) {
    const uint32_t blocks = TIFFIsTiled(in) ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
    uint64_t data = 0, most = 0;
    for (uint32_t i = 0; i < blocks && data != UINT64_MAX; i++)
      if (!pix::addOk(data, TIFFGetStrileByteCount(in, i), &data)) data = UINT64_MAX;
    if (pix::checkedSize({data, bound}, &most) && most < size) {
      TIFFError(module, "Image of %u x %u pixels (%llu bytes) cannot be filled by its %llu bytes of data",
                img->width, img->length, static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(data));
      return false;
    }
  }
  uint64_t both = 0;
  const uint64_t avail = memoryAvailable();
  if (!pix::checkedSize({bufsize, 2}, &both) || both > avail) {
    TIFFError(module, "Image of %u x %u pixels needs %llu MiB of buffers, more than the %llu MiB there is memory for",
              img->width, img->length, static_cast<unsigned long long>(both >> 20),
              static_cast<unsigned long long>(avail >> 20));
    return false;
  }
  return true;
}

// Tile width and length are in pixels, tilesize and tilerow in bytes. The values may be used only
// after tileGeometry has returned true.
struct TileGeometry {
  uint32_t tw, tl;
  uint64_t tilesize, tilerow;
};

bool tileGeometry(TIFF* in, const image_data* img, bool separate, TileGeometry* g) {
  // TIFFGetField leaves its output untouched when a tag is absent, so starting from zero lets the
  // check below catch a missing tag as well as a zero one.
  g->tw = g->tl = 0;
  TIFFGetField(in, TIFFTAG_TILEWIDTH, &g->tw);
  TIFFGetField(in, TIFFTAG_TILELENGTH, &g->tl);
  tmsize_t ts = TIFFTileSize(in), tr = TIFFTileRowSize(in);
  if (g->tw == 0 || g->tl == 0 || ts <= 0 || tr <= 0) {
    TIFFError("loadImage", "Invalid tile geometry");
    return false;
  }
  g->tilerow = static_cast<uint64_t>(tr);
  // The readers address rows as r * tilerow for r up to tl - 1, so the buffer must cover that
  // product even if the library gives a smaller tile size.
  g->tilesize = std::max<uint64_t>(static_cast<uint64_t>(ts), g->tilerow * g->tl);
  // A tile of a separate plane holds one sample per pixel, a contiguous one holds all spp. The
  // copy loops assume exactly this row layout, so a library row size that differs is refused
  // rather than read askew.
  uint64_t expect = rowBytes(g->tw, separate ? 1 : img->spp, img->bps);
  if (g->tilerow != expect) {
    TIFFError("loadImage", "Tile row size %llu does not match the tile width", static_cast<unsigned long long>(g->tilerow));
    return false;
  }
  return true;
}


// ------------------------------------------------------------ the blocks of one image

enum class Layout { ContigStrips, SeparateStrips, ContigTiles, SeparateTiles };

// One strip (separate planes: the strips of every plane for one band of
// rows) or one tile (every plane of it) to decode: its number (strips: in
// the first plane; tiles: as the library numbers it), where it lies in the
// image and its size there.
struct Job {
  uint32_t index;
  uint32_t row, col, nrow, ncol;
};

// What every fetch and judge of one image reads. Workers read it at the
// same time; none writes it. `buf` holds the frame: the rectangle of the
// image at (x0, y0) of fw x fl pixels, rows `frow` bytes apart.
struct LoadPlan {
  TIFF* in;  // the caller's handle
  const image_data* img;
  Layout layout;
  uint16_t spp, bps;
  uint64_t rowsize, pix;
  uint8_t* buf;
  uint32_t x0, y0, fw, fl;
  uint64_t frow;
  // strips
  uint32_t nstrips, sps;
  uint64_t stripsize, prow, planeStrip;
  // tiles
  TileGeometry g;
  tmsize_t tileSize;
  uint64_t lineBytes;  // a row of a separate-plane tile once combined
  const Job* jobs;
};

// Both ranges include their ends, which is why callers pass first + count - 1. Rows 0 to 7 overlap
// a window of 7 to 9, but not one of 8 to 9.
bool overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 <= b1 && b0 <= a1; }

// Whether a block's rows and columns meet a selection: only those are read.
bool touches(const read_window* win, uint64_t row, uint64_t nrow, uint64_t col, uint64_t ncol) {
  if (!win) return true;
  for (int i = 0; i < win->count; i++) {
    const region& r = win->selections[i];
    if (overlaps(row, row + nrow - 1, r.y1, r.y2) && overlaps(col, col + ncol - 1, r.x1, r.x2)) return true;
  }
  return false;
}

// Strips whose rows the frame holds at their full width are decoded in
// place; the rows of different strips never share a byte.
bool direct(const LoadPlan& p, const Job& j) {
  return (p.layout == Layout::ContigStrips || p.layout == Layout::SeparateStrips) && p.x0 == 0 &&
         p.fw == p.img->width && j.row >= p.y0 && static_cast<uint64_t>(j.row) + j.nrow <= uint64_t{p.y0} + p.fl;
}

// The part of a decoded block (rows `stride` bytes apart, its first pixel
// at the block's corner) that the frame holds, into the frame.
void place(const LoadPlan& p, const Job& j, const uint8_t* src, uint64_t stride) {
  const uint64_t r0 = std::max(j.row, p.y0), r1 = std::min<uint64_t>(uint64_t{j.row} + j.nrow, uint64_t{p.y0} + p.fl);
  const uint64_t c0 = std::max(j.col, p.x0), c1 = std::min<uint64_t>(uint64_t{j.col} + j.ncol, uint64_t{p.x0} + p.fw);
  if (r0 >= r1 || c0 >= c1) return;
  for (uint64_t r = r0; r < r1; r++)
    copyBits(p.buf + (r - p.y0) * p.frow, (c0 - p.x0) * p.pix, src + (r - j.row) * stride, (c0 - j.col) * p.pix,
             (c1 - c0) * p.pix);
}

// Where a block's planes and its combined rows lie in a slot.
uint8_t* slotPlane(const LoadPlan& p, uint8_t* slot, uint32_t s) {
  const uint64_t each = (p.layout == Layout::SeparateStrips ? p.planeStrip : p.g.tilesize) + kSlack;
  return slot + s * each;
}
uint8_t* slotRows(const LoadPlan& p, uint8_t* slot) {
  if (p.layout == Layout::ContigStrips || p.layout == Layout::ContigTiles) return slot;
  return slotPlane(p, slot, p.spp);
}

// ---- fetches: library reads alone, so that they can run on a worker's handle

void fetchContigStrip(const LoadPlan& p, TIFF* h, const Job& j, uint8_t* slot, Fetched* f) {
  uint8_t* dest = direct(p, j) ? p.buf + (j.row - p.y0) * p.rowsize : slot;
  const uint64_t nominal = j.nrow * p.rowsize;
  PlaneRead& r = f->plane[0];
  f->planes = 1;
  r.stored = storedBlock(h, j.index, nominal);
  if (r.stored != Stored::Whole) {
    if (zeroedInstead(r.stored)) std::memset(dest, 0, static_cast<size_t>(nominal));
    return;
  }
  tmsize_t got = r.got = pix::readEncodedStrip(h, j.index, dest, static_cast<tmsize_t>(nominal));
  if (got < 0) {
    if (!settings.ignore) return;
    got = 0;
  }
  if (static_cast<uint64_t>(got) < nominal) std::memset(dest + got, 0, static_cast<size_t>(nominal - got));
}

// The dump of interleaved rows, at the levels that ask for it.
void dumpCombinedRow(const uint8_t* const* planes, uint64_t planeOffset, uint64_t planeRow, const uint8_t* out,
                     uint64_t outRow, uint32_t spp, uint32_t bps) {
  if (!dumpIn() || settings.dump.level < 2) return;
  if (bps % 8 == 0) {
    if (settings.dump.level != 2) return;
    for (uint32_t s = 0; s < spp; s++) {
      dump_info(dumpIn(), settings.dump.format, "combineSeparateSamplesBytes", "Input data, Sample %u", s);
      dump_buffer(dumpIn(), settings.dump.format, 1, static_cast<uint32_t>(planeRow), 0, planes[s] + planeOffset);
    }
    dump_info(dumpIn(), settings.dump.format, "combineSeparateSamplesBytes", "Output data, combined samples");
    dump_buffer(dumpIn(), settings.dump.format, 1, static_cast<uint32_t>(outRow), 0, out);
    return;
  }
  dump_info(dumpIn(), settings.dump.format, "", "Output data");
  dump_buffer(dumpIn(), settings.dump.format, 1, static_cast<uint32_t>(outRow), 0, out);
}

void fetchSeparateStrips(const LoadPlan& p, TIFF* h, const Job& j, uint8_t* slot, Fetched* f) {
  uint8_t* planes[8];
  for (uint32_t s = 0; s < p.spp; s++) planes[s] = slotPlane(p, slot, s);
  const uint64_t nominal = j.nrow * p.prow;
  for (uint32_t s = 0; s < p.spp; s++) {
    const uint32_t strip = s * p.sps + j.index;
    PlaneRead& r = f->plane[s];
    f->planes = s + 1;
    r.stored = storedBlock(h, strip, nominal);
    if (r.stored != Stored::Whole) {
      if (!zeroedInstead(r.stored)) return;
      std::memset(planes[s], 0, static_cast<size_t>(nominal));
      continue;
    }
    tmsize_t got = r.got = pix::readEncodedStrip(h, strip, planes[s], static_cast<tmsize_t>(nominal));
    if (got < 0) {
      if (!settings.ignore) return;
      got = 0;
    }
    if (static_cast<uint64_t>(got) < nominal) std::memset(planes[s] + got, 0, static_cast<size_t>(nominal - got));
  }
  uint8_t* rows = direct(p, j) ? p.buf + (j.row - p.y0) * p.rowsize : slotRows(p, slot);
  for (uint64_t r = 0; r < j.nrow; r++) {
    uint8_t* out = rows + r * p.rowsize;
    std::memset(out, 0, static_cast<size_t>(p.rowsize));
    combinePlanes(out, planes, r * p.prow, p.img->width, p.spp, p.bps);
    dumpCombinedRow(planes, r * p.prow, p.prow, out, p.rowsize, p.spp, p.bps);
  }
}

void fetchContigTile(const LoadPlan& p, TIFF* h, const Job& j, uint8_t* slot, Fetched* f) {
  PlaneRead& r = f->plane[0];
  f->planes = 1;
  if (settings.ignore) std::memset(slot, 0, static_cast<size_t>(p.g.tilesize));
  r.stored = storedBlock(h, j.index, static_cast<uint64_t>(p.tileSize));
  if (r.stored != Stored::Whole) {
    if (!zeroedInstead(r.stored)) return;
    std::memset(slot, 0, static_cast<size_t>(p.g.tilesize));
    r.got = p.tileSize;
  } else {
    r.got = pix::readTile(h, slot, j.col, j.row, 0, 0);
  }
  if (r.got < p.tileSize && !settings.ignore) return;
  if (r.got < 0) std::memset(slot, 0, static_cast<size_t>(p.g.tilesize));
}

void fetchSeparateTiles(const LoadPlan& p, TIFF* h, const Job& j, uint8_t* slot, Fetched* f) {
  uint8_t* planes[8];
  for (uint32_t s = 0; s < p.spp; s++) planes[s] = slotPlane(p, slot, s);
  for (uint32_t s = 0; s < p.spp; s++) {
    PlaneRead& r = f->plane[s];
    f->planes = s + 1;
    if (settings.ignore) std::memset(planes[s], 0, static_cast<size_t>(p.g.tilesize));
    const uint32_t index = TIFFComputeTile(h, j.col, j.row, 0, static_cast<uint16_t>(s));
    r.stored = storedBlock(h, index, static_cast<uint64_t>(p.tileSize));
    if (r.stored != Stored::Whole) {
      if (!zeroedInstead(r.stored)) return;
      std::memset(planes[s], 0, static_cast<size_t>(p.g.tilesize));
      continue;
    }
    r.got = pix::readTile(h, planes[s], j.col, j.row, 0, static_cast<uint16_t>(s));
    if (r.got < 0) {
      if (!settings.ignore) return;
      std::memset(planes[s], 0, static_cast<size_t>(p.g.tilesize));
    }
  }
  uint8_t* rows = slotRows(p, slot);
  for (uint64_t r = 0; r < j.nrow; r++) {
    uint8_t* line = rows + r * p.lineBytes;
    std::memset(line, 0, static_cast<size_t>(p.lineBytes));
    combinePlanes(line, planes, r * p.g.tilerow, j.ncol, p.spp, p.bps);
    dumpCombinedRow(planes, r * p.g.tilerow, rowBytes(j.ncol, 1, p.bps), line, rowBytes(j.ncol, p.spp, p.bps), p.spp,
                    p.bps);
  }
}

void fetchJob(const void* user, TIFF* h, uint32_t job, uint8_t* slot, Fetched* f) {
  const LoadPlan& p = *static_cast<const LoadPlan*>(user);
  const Job& j = p.jobs[job];
  switch (p.layout) {
    case Layout::ContigStrips: fetchContigStrip(p, h, j, slot, f); break;
    case Layout::SeparateStrips: fetchSeparateStrips(p, h, j, slot, f); break;
    case Layout::ContigTiles: fetchContigTile(p, h, j, slot, f); break;
    case Layout::SeparateTiles: fetchSeparateTiles(p, h, j, slot, f); break;
  }
}

// ---- judges: the caller's messages about a fetched block, in the order
// one handle reading every block gives them, then its pixels placed

bool consumeContigStrip(const LoadPlan& p, const Job& j, const uint8_t* slot, const Fetched& f) {
  const PlaneRead& r = f.plane[0];
  const uint64_t nominal = j.nrow * p.rowsize;
  if (r.stored == Stored::Short && !settings.ignore) return refuseShort(p.in, "strip", j.index, nominal);
  if (r.stored == Stored::Whole) {
    if (r.got < 0 && !settings.ignore) {
      TIFFError(nullptr, "Error reading strip %lu after %lu rows", static_cast<unsigned long>(j.index),
                static_cast<unsigned long>(j.row));
      return false;
    }
    const uint64_t got = r.got < 0 ? 0 : static_cast<uint64_t>(r.got);
    if (got < nominal && j.index + 1 < p.nstrips && got != p.stripsize)
      TIFFError(nullptr, "Strip %d: read %lu bytes, strip size %lu", static_cast<int>(j.index + 1),
                static_cast<unsigned long>(got), static_cast<unsigned long>(p.stripsize));
  }
  if (!direct(p, j)) place(p, j, slot, p.rowsize);
  return true;
}

bool consumeSeparateStrips(const LoadPlan& p, const Job& j, const uint8_t* slot, const Fetched& f) {
  for (uint32_t s = 0; s < f.planes; s++) {
    const PlaneRead& r = f.plane[s];
    const uint32_t strip = s * p.sps + j.index;
    if (r.stored == Stored::Short && !settings.ignore) return refuseShort(p.in, "strip", strip, j.nrow * p.prow);
    if (r.stored == Stored::Whole && r.got < 0 && !settings.ignore) {
      TIFFError(TIFFFileName(p.in), "Error, can't read strip %lu for sample %u", static_cast<unsigned long>(strip),
                s + 1);
      return false;
    }
  }
  if (!direct(p, j)) place(p, j, slotRows(p, const_cast<uint8_t*>(slot)), p.rowsize);
  return true;
}

bool consumeContigTile(const LoadPlan& p, const Job& j, const uint8_t* slot, const Fetched& f) {
  const PlaneRead& r = f.plane[0];
  if (r.stored == Stored::Short && !settings.ignore) return refuseShort(p.in, "tile", j.index, p.g.tilesize);
  if (r.got < p.tileSize && !settings.ignore) {
    TIFFError(TIFFFileName(p.in), "Error, can't read tile at row %lu col %lu, Read %lu bytes of %lu",
              static_cast<unsigned long>(j.row), static_cast<unsigned long>(j.col),
              static_cast<unsigned long>(r.got < 0 ? 0 : r.got), static_cast<unsigned long>(p.tileSize));
    return false;
  }
  place(p, j, slot, p.g.tilerow);
  return true;
}

bool consumeSeparateTiles(const LoadPlan& p, const Job& j, const uint8_t* slot, const Fetched& f) {
  for (uint32_t s = 0; s < f.planes; s++) {
    const PlaneRead& r = f.plane[s];
    if (r.stored == Stored::Short && !settings.ignore)
      return refuseShort(p.in, "tile", TIFFComputeTile(p.in, j.col, j.row, 0, static_cast<uint16_t>(s)),
                         p.g.tilesize);
    if (r.stored == Stored::Whole && r.got < 0 && !settings.ignore) {
      TIFFError(TIFFFileName(p.in), "Error, can't read tile for row %lu col %lu, sample %lu",
                static_cast<unsigned long>(j.row), static_cast<unsigned long>(j.col), static_cast<unsigned long>(s));
      return false;
    }
  }
  place(p, j, slotRows(p, const_cast<uint8_t*>(slot)), p.lineBytes);
  return true;
}

bool consumeJob(const void* user, uint32_t job, const uint8_t* slot, const Fetched& f) {
  const LoadPlan& p = *static_cast<const LoadPlan*>(user);
  const Job& j = p.jobs[job];
  switch (p.layout) {
    case Layout::ContigStrips: return consumeContigStrip(p, j, slot, f);
    case Layout::SeparateStrips: return consumeSeparateStrips(p, j, slot, f);
    case Layout::ContigTiles: return consumeContigTile(p, j, slot, f);
    case Layout::SeparateTiles: return consumeSeparateTiles(p, j, slot, f);
  }
  return false;
}

// ---- the plan of each layout: the checks and messages before any block is
// read, the blocks in the order one handle reads them, and the slot a
// block is fetched into

bool planStrips(LoadPlan& p) {
  TIFF* in = p.in;
  const image_data* img = p.img;
  const uint32_t rps = img->input_rowsperstrip;
  p.nstrips = TIFFNumberOfStrips(in);
  p.stripsize = static_cast<uint64_t>(TIFFStripSize(in));
  if (p.layout == Layout::ContigStrips) return true;
  if (!p.buf) {
    TIFFError("readSeparateStripsIntoBuffer", "Invalid buffer argument");
    return false;
  }
  p.prow = rowBytes(img->width, 1, p.bps);
  p.sps = p.nstrips / p.spp;
  const uint64_t needed = (static_cast<uint64_t>(img->length) + rps - 1) / rps;
  if (p.sps < needed) {
    TIFFError("readSeparateStripsIntoBuffer", "Image has %lu strips, %lu needed for %u samples",
              static_cast<unsigned long>(p.nstrips), static_cast<unsigned long>(needed * p.spp), p.spp);
    return false;
  }
  if (dumpIn() && settings.dump.level == 3) {
    dump_info(dumpIn(), settings.dump.format, "", "Image width %u, length %u, Scanline size, %4llu bytes", img->width,
              img->length, static_cast<unsigned long long>(p.rowsize));
    dump_info(dumpIn(), settings.dump.format, "", "Bits per sample %u, Samples per pixel %u, Shift width %u", p.bps,
              p.spp, p.bps % 8 == 0 ? 0u : std::min((p.bps * p.spp + 7) / 8, (p.bps + 7) / 8 + 1));
  }
  p.planeStrip = p.prow * std::min<uint32_t>(rps, img->length);
  return true;
}

bool planTiles(LoadPlan& p) {
  TIFF* in = p.in;
  const image_data* img = p.img;
  const bool separate = p.layout == Layout::SeparateTiles;
  if (!tileGeometry(in, img, separate, &p.g)) return false;
  p.tileSize = TIFFTileSize(in);
  p.lineBytes = rowBytes(p.g.tw, p.spp, p.bps);
  return true;
}

// The blocks that meet a selection, in the order one handle reads them,
// into `out` when it is given; their number.
uint32_t listBlocks(const LoadPlan& p, const read_window* win, Job* out) {
  const image_data* img = p.img;
  const uint32_t rps = img->input_rowsperstrip;
  uint32_t n = 0;
  auto add = [&](uint32_t index, uint64_t row, uint64_t col, uint64_t nrow, uint64_t ncol) {
    if (!touches(win, row, nrow, col, ncol)) return;
    if (out)
      out[n] = Job{index, static_cast<uint32_t>(row), static_cast<uint32_t>(col), static_cast<uint32_t>(nrow),
                   static_cast<uint32_t>(ncol)};
    n++;
  };
  switch (p.layout) {
    case Layout::ContigStrips:
      for (uint32_t s = 0; s < p.nstrips; s++) {
        const uint64_t row0 = static_cast<uint64_t>(s) * rps;
        if (row0 >= img->length) break;
        add(s, row0, 0, std::min<uint64_t>(rps, img->length - row0), img->width);
      }
      break;
    case Layout::SeparateStrips: {
      const uint64_t needed = (static_cast<uint64_t>(img->length) + rps - 1) / rps;
      for (uint64_t j = 0; j < needed; j++)
        add(static_cast<uint32_t>(j), j * rps, 0, std::min<uint64_t>(rps, img->length - j * rps), img->width);
      break;
    }
    case Layout::ContigTiles:
    case Layout::SeparateTiles:
      for (uint64_t row = 0; row < img->length; row += p.g.tl)
        for (uint64_t col = 0; col < img->width; col += p.g.tw)
          add(TIFFComputeTile(p.in, static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, 0), row, col,
              std::min<uint64_t>(p.g.tl, img->length - row), std::min<uint64_t>(p.g.tw, img->width - col));
      break;
  }
  return n;
}

// Bytes of one slot: the decoded block, and with separate planes every
// plane of it (each with its slack) before the rows they combine into.
bool slotSize(const LoadPlan& p, uint64_t* size) {
  const uint32_t rps = std::min(p.img->input_rowsperstrip, p.img->length);
  switch (p.layout) {
    case Layout::ContigStrips: return pix::checkedSize({rps, p.rowsize}, size, pix::kMaxAlloc - kSlack);
    case Layout::ContigTiles: *size = p.g.tilesize; return true;
    case Layout::SeparateStrips:
    case Layout::SeparateTiles: {
      const uint64_t plane = (p.layout == Layout::SeparateStrips ? p.planeStrip : p.g.tilesize) + kSlack;
      const uint64_t rows = p.layout == Layout::SeparateStrips ? rps : p.g.tl;
      const uint64_t stride = p.layout == Layout::SeparateStrips ? p.rowsize : p.lineBytes;
      uint64_t planes = 0, combined = 0;
      return pix::checkedSize({plane, p.spp}, &planes) && pix::checkedSize({rows, stride}, &combined) &&
             pix::addOk(planes, combined, size) && *size <= pix::kMaxAlloc - kSlack;
    }
  }
  return false;
}

// The slot of one handle reading every block, with the messages of each
// layout when it cannot be had.
bool allocSlot(const LoadPlan& p, buffinfo& slot) {
  uint64_t size = 0;
  if (slotSize(p, &size) && growBuffer(slot, size, true)) return true;
  if (p.layout == Layout::SeparateStrips)
    TIFFError("readSeparateStripsIntoBuffer", "Unable to allocate strip read buffer for sample %u", 1u);
  if (p.layout == Layout::SeparateTiles)
    TIFFError("readSeparateTilesIntoBuffer", "Unable to allocate tile read buffer for sample %u", 0u);
  return false;
}

// The blocks of the image into the frame; false after a message.
bool readBlocks(LoadPlan& p, const read_window* win, const char* path) {
  const bool tiled = p.layout == Layout::ContigTiles || p.layout == Layout::SeparateTiles;
  if (!(tiled ? planTiles(p) : planStrips(p))) return false;
  const uint32_t count = listBlocks(p, win, nullptr);
  if (count == 0) return true;
  // The list is as long as the blocks are many, which a header can make
  // huge: allocated without throwing.
  buffinfo list{}, slot{};
  if (!growBuffer(list, uint64_t{count} * sizeof(Job), false)) {
    TIFFError("loadImage", "Unable to allocate the list of %u blocks", count);
    return false;
  }
  p.jobs = reinterpret_cast<const Job*>(list.buffer);
  listBlocks(p, win, reinterpret_cast<Job*>(list.buffer));
  bool ok = allocSlot(p, slot);
  if (ok) {
    FetchJobs jobs{p.in, path, count, slot.buffer, slot.size, fetchJob, consumeJob, &p};
    ok = runFetchJobs(jobs);
  }
  releaseBuffer(slot);
  releaseBuffer(list);
  return ok;
}

}  // namespace

bool loadImageInfo(TIFF* in, image_data* img, int* jpegcolormode) {
  uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT, photometric = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &photometric))
    TIFFError("loadImage", "Image lacks Photometric interpreation tag");
  uint32_t width = 0, length = 0;
  bool haveWidth = TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width) != 0;
  bool haveLength = TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length) != 0;
  if (!haveWidth) TIFFError("loadimage", "Image lacks image width tag");
  if (!haveLength) TIFFError("loadimage", "Image lacks image length tag");
  float xres = 0.0f, yres = 0.0f;
  TIFFGetFieldDefaulted(in, TIFFTAG_XRESOLUTION, &xres);
  TIFFGetFieldDefaulted(in, TIFFTAG_YRESOLUTION, &yres);
  uint16_t res_unit = RESUNIT_INCH, input_compression = COMPRESSION_NONE;
  if (!TIFFGetFieldDefaulted(in, TIFFTAG_RESOLUTIONUNIT, &res_unit)) res_unit = RESUNIT_INCH;
  if (!TIFFGetField(in, TIFFTAG_COMPRESSION, &input_compression)) input_compression = COMPRESSION_NONE;

  img->bps = bps;
  img->spp = spp;
  img->planar = planar;
  img->width = width;
  img->length = length;
  img->xres = xres;
  img->yres = yres;
  img->res_unit = res_unit;
  img->photometric = photometric;
  img->orientation = orientation;
  img->adjustments = adjustmentsFor(&img->orientation);
  img->rgb_from_ycbcr = false;

  if (!haveWidth || !haveLength) return false;
  if (width == 0 || length == 0) {
    TIFFError("loadImage", "Invalid image width (%u) or length (%u)", width, length);
    return false;
  }
  if (spp == 0 || bps == 0) {
    TIFFError("loadImage", "Invalid samples per pixel (%d) or bits per sample (%d)", spp, bps);
    return false;
  }
  if (bps > 32) {
    TIFFError("loadImage", "Unsupported bit depth: %d", bps);
    return false;
  }
  if (planar != PLANARCONFIG_CONTIG && spp > 8) {
    TIFFError("loadImage", "Separate planes with %d samples per pixel are not supported (at most 8)", spp);
    return false;
  }
  if (input_compression == COMPRESSION_JPEG) {
    *jpegcolormode = JPEGCOLORMODE_RGB;
    TIFFSetField(in, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    img->rgb_from_ycbcr = photometric == PHOTOMETRIC_YCBCR;
  } else if (photometric == PHOTOMETRIC_YCBCR) {
    uint16_t h = 1, v = 1;
    TIFFGetFieldDefaulted(in, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    if (h != 1 || v != 1) {
      TIFFError("loadImage", "Subsampled YCbCr image data without JPEG compression are not supported");
      return false;
    }
  }
  uint32_t rps = length;
  if (!TIFFIsTiled(in)) {
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > length) rps = length;
  }
  img->input_rowsperstrip = rps;
  return true;
}

bool loadImage(TIFF* in, image_data* img, buffinfo& readbuf, const read_window* win, const unsigned long* errors,
               const char* path) {
  const uint64_t rowsize = rowBytes(img->width, img->spp, img->bps);
  uint64_t size = 0;
  if (!pix::checkedSize({rowsize, img->length}, &size, pix::kMaxAlloc - kSlack)) {
    TIFFError("loadImage", "Image of %u x %u pixels is too large for the read buffer", img->width, img->length);
    return false;
  }
  // The read buffer holds the selections' rectangle alone, so that memory
  // follows what is selected rather than the image.
  img->buf_x0 = win ? win->x1 : 0;
  img->buf_y0 = win ? win->y1 : 0;
  img->buf_width = win ? win->x2 - win->x1 + 1 : img->width;
  img->buf_length = win ? win->y2 - win->y1 + 1 : img->length;
  const uint64_t frow = rowBytes(img->buf_width, img->spp, img->bps);
  const uint64_t bufsize = frow * img->buf_length;
  bool tiled = TIFFIsTiled(in);
  if (dumpIn()) {
    if (tiled)
      dump_info(dumpIn(), settings.dump.format, "", "Tilesize: %llu, Number of Tiles: %u, Tile row size: %llu",
                static_cast<unsigned long long>(TIFFTileSize(in)), TIFFNumberOfTiles(in),
                static_cast<unsigned long long>(TIFFTileRowSize(in)));
    else
      dump_info(dumpIn(), settings.dump.format, "", "Stripsize: %llu, Number of Strips: %u, Rows per Strip: %u, Scanline size: %llu",
                static_cast<unsigned long long>(TIFFStripSize(in)), TIFFNumberOfStrips(in), img->input_rowsperstrip,
                static_cast<unsigned long long>(TIFFScanlineSize(in)));
  }
  bool separate = img->planar != PLANARCONFIG_CONTIG && img->spp > 1;
  if (!tiled && !separate && static_cast<uint64_t>(TIFFScanlineSize(in)) != rowsize) {
    TIFFError("loadImage", "Scanline size %llu does not match the image geometry",
              static_cast<unsigned long long>(TIFFScanlineSize(in)));
    return false;
  }
  if (!buffersFit(in, img, size, bufsize)) return false;
  if (!growBuffer(readbuf, bufsize, false)) {
    TIFFError("loadImage", "Unable to allocate/reallocate read buffer");
    return false;
  }
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts the process when that allocation fails: check it first.
  if (!pix::jbigHeadersFit(in)) return false;
  const unsigned long errorsBefore = *errors;
  const char* what = !tiled ? (separate ? "Unable to read separate strips into buffer"
                                        : "Unable to read contiguous strips into buffer")
                            : (separate ? "Unable to read separate tiles into buffer"
                                        : "Unable to read contiguous tiles into buffer");
  LoadPlan plan{};
  plan.in = in;
  plan.img = img;
  plan.layout = !tiled ? (separate ? Layout::SeparateStrips : Layout::ContigStrips)
                       : (separate ? Layout::SeparateTiles : Layout::ContigTiles);
  plan.spp = img->spp;
  plan.bps = img->bps;
  plan.rowsize = rowsize;
  plan.pix = static_cast<uint64_t>(img->spp) * img->bps;
  plan.buf = readbuf.buffer;
  plan.x0 = img->buf_x0;
  plan.y0 = img->buf_y0;
  plan.fw = img->buf_width;
  plan.fl = img->buf_length;
  plan.frow = frow;
  // Workers decode beside the caller where there is decoding to share:
  // not for uncompressed blocks (a copy, which more threads only slow
  // down), nor where the dumps trace the reading as it goes, nor for a codec
  // that decodes a block from what it decoded before (old-style JPEG).
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
  const bool besides = !dumpIn() && compression != COMPRESSION_NONE && compression != COMPRESSION_OJPEG;
  bool ok = readBlocks(plan, win, besides ? path : nullptr);
  // Some codecs report damaged data as an error yet return what they made
  // of it: without -i that is a failed read too.
  if (ok && !settings.ignore && *errors != errorsBefore) {
    TIFFError("loadImage", "The library reported errors while decoding the image data");
    ok = false;
  }
  if (!ok) {
    TIFFError("loadImage", "%s", what);
    return false;
  }
  if (dumpIn() && settings.dump.level == 2) {
    dump_info(dumpIn(), settings.dump.format, "loadImage", "Image width %u, length %u, Raw image data, %4llu bytes",
              img->width, img->length, static_cast<unsigned long long>(size));
    dump_info(dumpIn(), settings.dump.format, "", "Bits per sample %u, Samples per pixel %u", img->bps, img->spp);
    dump_buffer(dumpIn(), settings.dump.format, img->length, static_cast<uint32_t>(rowsize), 0, readbuf.buffer);
  }
  return true;
}

}  // namespace pixtrim
