// Rendering to RGBA words and writing strips from them (see rgbabands.h).
#include "common/rgbabands.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/blockpipe.h"
#include "common/codecs.h"
#include "common/convertall.h"
#include "common/memory.h"
#include "common/metadata.h"
#include "common/rows.h"

namespace pix {
namespace {

// ------------------------------------------------------------ the library's readers

// A strip that holds nothing is converted from zero samples by the
// reader's own conversion, the others read by the reader. Interleaved
// samples in stored order only.
int renderSparseStrips(TIFF* in, TIFFRGBAImage* img, uint32_t* words, uint32_t width, uint32_t first, uint32_t rows) {
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  const uint32_t height = img->height;
  if (rps == 0 || rps > height) rps = height;
  const uint64_t end = static_cast<uint64_t>(first) + rows;
  TiffBuf zeros;
  for (uint64_t row = first; row < end;) {
    const uint32_t strip = TIFFComputeStrip(in, static_cast<uint32_t>(row), 0);
    const uint64_t stripEnd = std::min<uint64_t>((static_cast<uint64_t>(row / rps) + 1) * rps, end);
    const uint32_t n = static_cast<uint32_t>(stripEnd - row);
    uint32_t* dst = words + (row - first) * width;
    if (isSparseBlock(in, strip)) {
      if (!zeros) zeros = allocZeroed(TIFFVStripSize(in, rps));
      if (!zeros) return 0;
      img->put.contig(img, dst, 0, static_cast<uint32_t>(row - first), width, n, 0, 0, zeros.get());
    } else {
      img->row_offset = static_cast<int>(row);
      if (!TIFFRGBAImageGet(img, dst, width, n)) return 0;
    }
    row = stripEnd;
  }
  return 1;
}

// One tile of zero samples, nw x nh pixels of it in the image, into `dst`
// (rows `stride` words apart, top row first).
bool putZeroTile(TIFF* in, TIFFRGBAImage* img, uint32_t* dst, uint32_t stride, uint32_t tw, uint32_t nw, uint32_t nh,
                 TiffBuf& zeros) {
  if (!zeros) zeros = allocZeroed(TIFFTileSize(in));
  if (!zeros) return false;
  img->put.contig(img, dst, 0, 0, nw, nh, static_cast<int32_t>(tw - nw), static_cast<int32_t>(stride - nw),
                  zeros.get());
  return true;
}

// The same for tiles: a tile that holds nothing is converted from zero
// samples, the others are read by the library's reader one at a time.
int renderSparseTiles(TIFF* in, TIFFRGBAImage* img, uint32_t* words, uint32_t width, uint32_t first, uint32_t rows) {
  uint32_t tw = 0, tl = 0;
  TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
  if (tw == 0 || tl == 0) return 0;
  const uint64_t end = static_cast<uint64_t>(first) + rows;
  TiffBuf zeros, piece;
  for (uint64_t y = first; y < end;) {
    const uint64_t yEnd = std::min<uint64_t>((y / tl + 1) * tl, end);
    const uint32_t nh = static_cast<uint32_t>(yEnd - y);
    for (uint64_t x = 0; x < width; x += tw) {
      const uint32_t nw = static_cast<uint32_t>(std::min<uint64_t>(tw, width - x));
      uint32_t* dst = words + (y - first) * width + x;
      const uint32_t tile = TIFFComputeTile(in, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0);
      if (isSparseBlock(in, tile)) {
        if (!putZeroTile(in, img, dst, width, tw, nw, nh, zeros)) return 0;
        continue;
      }
      if (!piece) piece = allocRaster(static_cast<tmsize_t>(static_cast<uint64_t>(tw) * tl * 4));
      if (!piece) return 0;
      uint32_t* p = reinterpret_cast<uint32_t*>(piece.get());
      img->row_offset = static_cast<int>(y);
      img->col_offset = static_cast<int>(x);
      if (!TIFFRGBAImageGet(img, p, nw, nh)) return 0;
      for (uint32_t r = 0; r < nh; r++)
        std::memcpy(dst + static_cast<uint64_t>(r) * width, p + static_cast<uint64_t>(r) * nw, nw * 4u);
    }
    y = yEnd;
  }
  return 1;
}

// Renders rows first..first + rows - 1 of the stored image, turned to `req`
// as the library's reader turns it, stopping at the first block it cannot
// read: a damaged image of thousands of strips fails at once, with one
// message, not after the attempt on every strip. `sparse`: the image has
// blocks that hold nothing among blocks that hold data (hasSparseBlock,
// asked once per image: it looks at every block).
bool renderRows(TIFF* in, uint32_t* words, uint32_t width, uint32_t first, uint32_t rows, uint16_t req,
                bool sparse) {
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(in, emsg) || !TIFFRGBAImageBegin(&img, in, 1, emsg)) {
    TIFFErrorExtR(in, TIFFFileName(in), "%s", emsg);
    return false;
  }
  img.req_orientation = req;
  int ok = 0;
  if (req == ORIENTATION_TOPLEFT && img.isContig && sparse) {
    ok = TIFFIsTiled(in) ? renderSparseTiles(in, &img, words, width, first, rows)
                         : renderSparseStrips(in, &img, words, width, first, rows);
  } else {
    img.row_offset = static_cast<int>(first);
    ok = TIFFRGBAImageGet(&img, words, width, rows);
  }
  TIFFRGBAImageEnd(&img);
  return ok != 0;
}

// Reverses the order of `rows` rows of `width` words, which the strip and
// tile readers deliver bottom row first.
void flipRows(uint32_t* buf, uint32_t width, uint32_t rows) {
  for (uint32_t i = 0; i < rows / 2; i++)
    std::swap_ranges(buf + static_cast<size_t>(i) * width, buf + static_cast<size_t>(i + 1) * width,
                     buf + static_cast<size_t>(rows - 1 - i) * width);
}

// ------------------------------------------------------------ samples read here

// Grey (with alpha where the facts say so) is read from the stored samples:
// grey as the library maps it (the high byte of 16-bit samples, min-is-white
// inverted), alpha scaled to 8 bits as the library scales RGB's, colour
// premultiplied by it as the library does for RGB with unassociated alpha
// (associated colour kept within its alpha), so associated alpha holds.

// n pixels from grey samples g and alpha samples a (null: opaque), each
// `step` samples apart (16-bit samples in host order), to reader words.
void ownPixels(const RgbaFacts& f, const uint8_t* g, const uint8_t* a, unsigned step, uint32_t n, uint32_t* out) {
  for (uint32_t x = 0; x < n; x++) {
    const size_t i = static_cast<size_t>(x) * step;
    unsigned grey, alpha = 255;
    if (f.bps == 16) {
      grey = reinterpret_cast<const uint16_t*>(g)[i] >> 8;
      if (a) alpha = (reinterpret_cast<const uint16_t*>(a)[i] * 255u + 32767u) / 65535u;
    } else {
      grey = g[i];
      if (a) alpha = a[i];
    }
    if (f.minIsWhite) grey = 255 - grey;
    const unsigned c = !a ? grey : f.associated ? std::min(grey, alpha) : (grey * alpha + 127) / 255;
    out[x] = c | c << 8 | c << 16 | alpha << 24;
  }
}

// Rows of a stripped or whole image, asked for in increasing order.
struct OwnRows {
  RowReader rr;
  TiffBuf grey, alpha;  // one row of each plane
  bool begun = false;
};

bool beginOwnRows(TIFF* in, OwnRows* r) {
  if (r->begun) return true;
  if (initRowReader(r->rr, in) != ROWS_OK) {
    TIFFErrorExtR(in, TIFFFileName(in), "Cannot read the alpha samples");
    return false;
  }
  r->grey = allocZeroed(r->rr.rowBytes);
  if (r->rr.planes > 1) r->alpha = allocZeroed(r->rr.rowBytes);
  if (!r->grey || (r->rr.planes > 1 && !r->alpha)) {
    TIFFErrorExtR(in, TIFFFileName(in), "No space for raster scanline buffer");
    return false;
  }
  r->begun = true;
  return true;
}

bool ownRows(TIFF* in, const RgbaFacts& f, OwnRows* r, uint32_t first, uint32_t rows, uint32_t* words) {
  if (!beginOwnRows(in, r)) return false;
  const bool separate = r->rr.planes > 1;
  const size_t sampleBytes = f.bps / 8;
  for (uint32_t y = 0; y < rows; y++) {
    if (!readRow(r->rr, first + y, 0, r->grey.get()) ||
        (separate && !readRow(r->rr, first + y, 1, r->alpha.get()))) {
      TIFFErrorExtR(in, TIFFFileName(in), "Read error at row %u", static_cast<unsigned>(first + y));
      return false;
    }
    const uint8_t* g = r->grey.get();
    const uint8_t* a = !f.ownAlpha ? nullptr : separate ? r->alpha.get() : g + sampleBytes;
    ownPixels(f, g, a, separate || !f.ownAlpha ? 1 : 2, f.width, words + static_cast<size_t>(y) * f.width);
  }
  return true;
}

// The tile at col, row into tw x tl words, top row first, the part outside
// the image zero as the library's tile reader leaves it.
bool ownTile(TIFF* in, const RgbaFacts& f, uint32_t col, uint32_t row, uint32_t tw, uint32_t tl, TiffBuf planes[2],
             uint32_t* words) {
  uint16_t config = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &config);
  const bool separate = config == PLANARCONFIG_SEPARATE && f.ownAlpha;
  const tmsize_t size = TIFFTileSize(in);
  for (int plane = 0; plane < (separate ? 2 : 1); plane++) {
    if (!planes[plane]) planes[plane] = allocZeroed(size);
    if (!planes[plane]) {
      TIFFErrorExtR(in, TIFFFileName(in), "No space for raster buffer");
      return false;
    }
    if (readTile(in, planes[plane].get(), col, row, 0, static_cast<uint16_t>(plane)) < 0) {
      TIFFErrorExtR(in, TIFFFileName(in), "Read error at row %u", static_cast<unsigned>(row));
      return false;
    }
  }
  std::memset(words, 0, static_cast<size_t>(tw) * tl * 4);
  const uint32_t cols = std::min(tw, f.width - col), rows = std::min(tl, f.height - row);
  const size_t sampleBytes = f.bps / 8;
  const unsigned step = f.ownAlpha && !separate ? 2 : 1;
  const size_t rowBytes = static_cast<size_t>(tw) * sampleBytes * step;
  for (uint32_t y = 0; y < rows; y++) {
    const uint8_t* g = planes[0].get() + y * rowBytes;
    const uint8_t* a = !f.ownAlpha ? nullptr : separate ? planes[1].get() + y * rowBytes : g + sampleBytes;
    ownPixels(f, g, a, step, cols, words + static_cast<size_t>(y) * tw);
  }
  return true;
}

// ------------------------------------------------------------ display order

// Stored rows (top row first) into display order, for the orientations
// the library's reader does not turn: 2-4 in place; 5-8 transposed into
// `display` (stored height x stored width).
void toDisplay(uint32_t* s, uint32_t sw, uint32_t sh, uint16_t o, uint32_t* display) {
  if (o == ORIENTATION_TOPRIGHT || o == ORIENTATION_BOTRIGHT)
    for (uint32_t y = 0; y < sh; y++)
      std::reverse(s + static_cast<size_t>(y) * sw, s + static_cast<size_t>(y + 1) * sw);
  if (o == ORIENTATION_BOTRIGHT || o == ORIENTATION_BOTLEFT)
    for (uint32_t y = 0; y < sh / 2; y++)
      std::swap_ranges(s + static_cast<size_t>(y) * sw, s + static_cast<size_t>(y + 1) * sw,
                       s + static_cast<size_t>(sh - 1 - y) * sw);
  if (o < ORIENTATION_LEFTTOP || o > ORIENTATION_LEFTBOT) return;
  // Stored row r is display column r (5, 8) or the mirror of it (6, 7);
  // stored column c is display row c (5, 6) or its mirror (7, 8).
  const uint32_t dw = sh, dh = sw;
  const bool mirrorX = o == ORIENTATION_RIGHTTOP || o == ORIENTATION_RIGHTBOT;
  const bool mirrorY = o == ORIENTATION_RIGHTBOT || o == ORIENTATION_LEFTBOT;
  for (uint32_t dy = 0; dy < dh; dy++) {
    const uint32_t col = mirrorY ? dh - 1 - dy : dy;
    uint32_t* d = display + static_cast<size_t>(dy) * dw;
    for (uint32_t dx = 0; dx < dw; dx++) d[dx] = s[static_cast<size_t>(mirrorX ? dw - 1 - dx : dx) * sw + col];
  }
}

// The whole image in display order, top row first: *shown points into
// `raster` or, for orientations 5-8, `display`. `sparse` as for renderRows.
bool renderWhole(TIFF* in, const RgbaFacts& f, bool sparse, TiffBuf& raster, TiffBuf& display,
                 const uint32_t** shown, unsigned long* errors) {
  const uint64_t pixels = static_cast<uint64_t>(f.width) * f.height;
  raster = allocRaster(static_cast<tmsize_t>(pixels * 4));
  if (raster && f.transposed) display = allocRaster(static_cast<tmsize_t>(pixels * 4));
  if (!raster || (f.transposed && !display)) {
    TIFFErrorExtR(in, TIFFFileName(in), "Requested buffer size is %lu elements %lu each",
                  static_cast<unsigned long>(pixels), 4ul);
    return false;
  }
  uint32_t* words = reinterpret_cast<uint32_t*>(raster.get());
  // Orientations the reader turns right are read turned; the others, and
  // samples read here, as stored, and turned here. Requested as the
  // orientation of 1-4 the library takes 5-8 for, the raster holds the
  // stored rows top first, unturned.
  const bool turnHere = f.transposed || (f.ownSamples && f.orientation != ORIENTATION_TOPLEFT);
  const uint16_t req = turnHere ? static_cast<uint16_t>((f.orientation - 1) % 4 + 1) : ORIENTATION_TOPLEFT;
  const unsigned long before = *errors;
  if (f.ownSamples) {
    OwnRows own;
    if (!ownRows(in, f, &own, 0, f.height, words) || *errors != before) return false;
  } else if (!renderRows(in, words, f.width, 0, f.height, req, sparse) || *errors != before) {
    return false;
  }
  *shown = words;
  if (turnHere) {
    toDisplay(words, f.width, f.height, f.orientation, reinterpret_cast<uint32_t*>(display.get()));
    if (f.transposed) *shown = reinterpret_cast<const uint32_t*>(display.get());
  }
  return true;
}

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

constexpr uint64_t kBandBytes = uint64_t{64} << 20;

// The input's strip or tile height where the image can be rendered in
// bands that give the very pixels the whole-image read would: stored top to
// bottom, the kinds of image the library renders by row (subsampled YCbCr
// outside JPEG it puts together by block, and a short band at the foot
// does not give the whole-image read's last blocks; old-style JPEG decodes
// only in sequence); else 0.
uint32_t bandUnit(TIFF* in, const RgbaFacts& f) {
  uint16_t compression = COMPRESSION_NONE, photometric = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  if (f.orientation != ORIENTATION_TOPLEFT || f.ownSamples || compression == COMPRESSION_OJPEG) return 0;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_SEPARATED:
      break;
    case PHOTOMETRIC_YCBCR:
      if (compression == COMPRESSION_JPEG) break;
      return 0;
    default:
      return 0;
  }
  uint32_t inRows = 0;
  if (TIFFIsTiled(in) ? !TIFFGetField(in, TIFFTAG_TILELENGTH, &inRows)
                      : !TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &inRows))
    return 0;
  return inRows < f.height ? inRows : 0;
}

// ------------------------------------------------------------ strips on every core

// How the rows of one output strip are had.
enum StripMode {
  WHOLE,    // rendered at once before the strips, shared by the workers
  OWN,      // each strip is whole input strips or tile rows: rendered by its worker
  BANDS,    // bands of whole input and output strips, shared (SharedBands)
};

// The bands of a BANDS job, held for the workers that convert their strips.
// Band k is rendered by the worker that has its first strip, with its own
// handle, so its messages are that strip's whatever the threads do; the
// workers with its other strips wait for it. A band's buffer goes back to
// the ring when all its strips are converted.
struct SharedBands {
  struct Band {
    int64_t index = -1;   // the band held, -1 none
    bool ready = false;   // rendered (or failed)
    bool failed = false;
    uint64_t left = 0;    // its strips not yet converted
    TiffBuf rows;
  };
  std::mutex m;
  std::condition_variable changed;
  std::vector<Band> ring;
};

struct StripJob {
  TIFF* in = nullptr;  // the caller's
  const RgbaFacts* f = nullptr;
  const RgbaConverter* c = nullptr;
  unsigned long* errors = nullptr;  // the caller's handle's
  StripMode mode = WHOLE;
  uint32_t width = 0, height = 0;  // display
  uint64_t rowsPerBlock = 0;
  uint64_t band = 0;               // BANDS: rows per band
  SharedBands* bands = nullptr;    // BANDS; the one thing the workers change
  const uint32_t* shown = nullptr; // WHOLE
  bool sparse = false;             // hasSparseBlock
  // Blocks of the input's own layout (writeRgbaBlocks).
  bool tiled = false;
  uint32_t tileWidth = 0, tileLength = 0, across = 0;
};

struct WorkerRows {
  void* conv = nullptr;
  TiffBuf rows;
  TiffBuf planes[2];  // a tile's stored samples
  OwnRows own;
};

// The errors counted on a reader's handle so far: the caller's own, or the
// worker's.
unsigned long readerErrors(const StripJob* job, const BlockReader* r) {
  return r->in == job->in ? *job->errors : r->errors;
}

bool openRows(void* user, BlockReader* r) {
  auto* job = static_cast<StripJob*>(user);
  auto* w = new (std::nothrow) WorkerRows;
  if (!w) return false;
  r->state = w;
  if (job->c->open) {
    const uint32_t width = job->tiled ? job->tileWidth : job->width;
    w->conv = job->c->open(job->c->user, width);
    // Reported by the first block this reader produces.
  }
  return true;
}

void closeRows(void* user, BlockReader* r) {
  auto* job = static_cast<StripJob*>(user);
  auto* w = static_cast<WorkerRows*>(r->state);
  if (!w) return;
  if (w->conv && job->c->close) job->c->close(w->conv);
  delete w;
  r->state = nullptr;
}

// The row buffer of a reader, of `pixels` words, had on first use.
uint32_t* rowsOf(TIFF* in, WorkerRows* w, uint64_t pixels) {
  if (!w->rows) w->rows = allocRaster(static_cast<tmsize_t>(pixels * 4));
  if (!w->rows) {
    TIFFErrorExtR(in, TIFFFileName(in), "Requested buffer size is %lu elements %lu each",
                  static_cast<unsigned long>(pixels), 4ul);
    return nullptr;
  }
  return reinterpret_cast<uint32_t*>(w->rows.get());
}

tmsize_t convertRows(const StripJob* job, BlockReader* r, WorkerRows* w, const uint32_t* rows, uint32_t width,
                     uint32_t n, uint8_t* buf) {
  if (job->c->open && !w->conv) {
    TIFFErrorExtR(r->in, TIFFFileName(r->in), "No space for row buffers");
    return -1;
  }
  return job->c->convert(job->c->user, w->conv, rows, width, n, buf);
}

// A strip of a BANDS job: from the band that holds it, rendered by the
// strip that begins the band.
tmsize_t produceFromBand(const StripJob* job, BlockReader* r, WorkerRows* w, uint32_t block, uint64_t y0, uint32_t n,
                         uint8_t* buf) {
  SharedBands& sb = *job->bands;
  const uint32_t width = job->width;
  const int64_t index = static_cast<int64_t>(y0 / job->band);
  const uint64_t first = static_cast<uint64_t>(index) * job->band;
  const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(job->band, job->height - first));
  SharedBands::Band& b = sb.ring[static_cast<size_t>(index) % sb.ring.size()];
  if (first / job->rowsPerBlock == block) {
    {
      // The band before it in this place is converted by strips claimed
      // before this one, which never wait for this band.
      std::unique_lock<std::mutex> lk(sb.m);
      sb.changed.wait(lk, [&] { return b.index < 0; });
      b.index = index;
      b.ready = b.failed = false;
      b.left = (rows + job->rowsPerBlock - 1) / job->rowsPerBlock;
    }
    // Only this thread touches the band's buffer until it is ready.
    if (!b.rows) b.rows = allocRaster(static_cast<tmsize_t>(job->band * width * 4));
    const unsigned long before = readerErrors(job, r);
    bool ok = b.rows != nullptr;
    if (!ok)
      TIFFErrorExtR(r->in, TIFFFileName(r->in), "Requested buffer size is %lu elements %lu each",
                    static_cast<unsigned long>(job->band * width), 4ul);
    ok = ok &&
         renderRows(r->in, reinterpret_cast<uint32_t*>(b.rows.get()), width, static_cast<uint32_t>(first), rows,
                    ORIENTATION_TOPLEFT, job->sparse) &&
         readerErrors(job, r) == before;
    std::lock_guard<std::mutex> lk(sb.m);
    b.ready = true;
    b.failed = !ok;
    sb.changed.notify_all();
  } else {
    std::unique_lock<std::mutex> lk(sb.m);
    sb.changed.wait(lk, [&] { return b.index == index && b.ready; });
  }
  // Read-only while any of its strips is being converted.
  const tmsize_t got = b.failed ? -1
                                : convertRows(job, r, w, reinterpret_cast<const uint32_t*>(b.rows.get()) +
                                                             (y0 - first) * width, width, n, buf);
  std::lock_guard<std::mutex> lk(sb.m);
  if (--b.left == 0) {
    b.index = -1;
    sb.changed.notify_all();
  }
  return got;
}

tmsize_t produceStrip(void* user, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t) {
  const auto* job = static_cast<const StripJob*>(user);
  auto* w = static_cast<WorkerRows*>(r->state);
  const uint64_t y0 = block * job->rowsPerBlock;
  if (!w || y0 >= job->height) return -1;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(job->rowsPerBlock, job->height - y0));
  const uint32_t width = job->width;
  const uint32_t* rows = nullptr;
  if (job->mode == WHOLE) {
    rows = job->shown + y0 * width;
  } else if (job->mode == OWN) {
    uint32_t* words = rowsOf(r->in, w, job->rowsPerBlock * width);
    const unsigned long before = readerErrors(job, r);
    if (!words ||
        !renderRows(r->in, words, width, static_cast<uint32_t>(y0), n, ORIENTATION_TOPLEFT, job->sparse) ||
        readerErrors(job, r) != before)
      return -1;
    rows = words;
  } else {
    return produceFromBand(job, r, w, block, y0, n, buf);
  }
  return convertRows(job, r, w, rows, width, n, buf);
}

// The output's first strip or tile that holds no bytes: where a write
// failed.
uint32_t firstUnwritten(TIFF* out, bool tiled) {
  const uint32_t n = tiled ? TIFFNumberOfTiles(out) : TIFFNumberOfStrips(out);
  for (uint32_t s = 0; s < n; s++)
    if (TIFFGetStrileByteCount(out, s) == 0) return s;
  return n;
}

using Produce = tmsize_t (*)(void* user, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size);

// Runs the job's blocks; a failure that no read reported was the output's.
bool runJob(TIFF* in, TIFF* out, StripJob* job, Produce produce) {
  BlockFields fields;
  if (!describeOutput(out, &fields)) {
    TIFFErrorExtR(out, TIFFFileName(out), "Cannot set up the output's blocks");
    return false;
  }
  BlockPipe p;
  p.in = in;
  p.inPath = TIFFFileName(in);
  p.out = out;
  p.fields = &fields;
  p.source.produce = produce;
  p.source.user = job;
  p.source.openWorker = openRows;
  p.source.closeWorker = closeRows;
  const unsigned long before = *job->errors;
  errno = 0;
  if (runBlockPipe(p)) return true;
  const int err = errno;
  if (*job->errors == before) {
    const bool tiled = TIFFIsTiled(out) != 0;
    TIFFErrorExtR(out, TIFFFileName(out), "Cannot write %s %u (%s)", tiled ? "tile" : "strip",
                  firstUnwritten(out, tiled), writeReason(err));
  }
  return false;
}

// ------------------------------------------------------------ the input's own blocks

tmsize_t produceOwnBlock(void* user, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t) {
  const auto* job = static_cast<const StripJob*>(user);
  auto* w = static_cast<WorkerRows*>(r->state);
  if (!w) return -1;
  TIFF* in = r->in;
  const RgbaFacts& f = *job->f;
  const unsigned long before = readerErrors(job, r);
  if (job->tiled) {
    const uint32_t tw = job->tileWidth, tl = job->tileLength;
    const uint32_t col = block % job->across * tw, row = block / job->across * tl;
    uint32_t* words = rowsOf(in, w, static_cast<uint64_t>(tw) * tl);
    if (!words) return -1;
    if (f.ownSamples) {
      if (!ownTile(in, f, col, row, tw, tl, w->planes, words) || readerErrors(job, r) != before) return -1;
    } else if (job->sparse && isSparseBlock(in, TIFFComputeTile(in, col, row, 0, 0))) {
      // What the tile reader would give for zero samples.
      char emsg[1024] = "";
      TIFFRGBAImage img;
      if (!TIFFRGBAImageOK(in, emsg) || !TIFFRGBAImageBegin(&img, in, 1, emsg)) {
        TIFFErrorExtR(in, TIFFFileName(in), "%s", emsg);
        return -1;
      }
      std::memset(words, 0, static_cast<size_t>(tw) * tl * 4);
      bool ok = img.isContig && putZeroTile(in, &img, words, tw, tw, std::min(tw, f.width - col),
                                            std::min(tl, f.height - row), w->planes[0]);
      TIFFRGBAImageEnd(&img);
      if (!ok) {
        TIFFErrorExtR(in, TIFFFileName(in), "Read error at row %u", static_cast<unsigned>(row));
        return -1;
      }
    } else {
      if (!TIFFReadRGBATileExt(in, col, row, words, 1) || readerErrors(job, r) != before) return -1;
      flipRows(words, tw, tl);
    }
    return convertRows(job, r, w, words, tw, tl, buf);
  }
  const uint64_t y0 = block * job->rowsPerBlock;
  if (y0 >= f.height) return -1;
  const uint32_t row = static_cast<uint32_t>(y0);
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(job->rowsPerBlock, f.height - y0));
  uint32_t* words = rowsOf(in, w, job->rowsPerBlock * f.width);
  if (!words) return -1;
  if (f.ownSamples) {
    if (!ownRows(in, f, &w->own, row, n, words) || readerErrors(job, r) != before) return -1;
  } else if (job->sparse && isSparseBlock(in, TIFFComputeStrip(in, row, 0))) {
    if (!renderRows(in, words, f.width, row, n, ORIENTATION_TOPLEFT, true) || readerErrors(job, r) != before)
      return -1;
  } else {
    if (!TIFFReadRGBAStripExt(in, row, words, 1) || readerErrors(job, r) != before) return -1;
    flipRows(words, f.width, n);
  }
  return convertRows(job, r, w, words, f.width, n, buf);
}

}  // namespace

RgbaFacts rgbaFacts(TIFF* in, bool greyAlpha) {
  RgbaFacts f;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &f.height);
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &f.orientation);
  f.transposed = f.orientation >= ORIENTATION_LEFTTOP && f.orientation <= ORIENTATION_LEFTBOT;
  uint16_t photometric = 0, spp = 1, nextra = 0;
  uint16_t* extra = nullptr;  // borrowed
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &f.bps);
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (greyAlpha && grey && spp == 2 && (f.bps == 8 || f.bps == 16) &&
      TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &nextra, &extra) && nextra >= 1) {
    f.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    f.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    // The reader does not premultiply grey with unassociated alpha, at 16
    // bits it drops the alpha altogether, and it gets the edge tiles and
    // separate min-is-white planes of 8-bit grey alpha wrong.
    f.ownAlpha = extra[0] == EXTRASAMPLE_UNASSALPHA || f.associated;
  }
  uint32_t tw = 0;
  if (grey && spp == 1 && f.bps == 16 && TIFFIsTiled(in) && TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw) && tw > 0 &&
      f.width % tw != 0) {
    f.ownGrey = true;
    f.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
  }
  f.ownSamples = f.ownAlpha || f.ownGrey;
  return f;
}

void setRgbaOutputFields(TIFF* in, TIFF* out, const RgbaFacts& f, const CompressChoice& choice, const RgbaOutput& o) {
  uint32_t longv = 0;
  uint16_t shortv = 0;
  float floatv = 0;
  char* stringv = nullptr;  // borrowed from the input handle
  if (TIFFGetField(in, TIFFTAG_SUBFILETYPE, &longv)) TIFFSetField(out, TIFFTAG_SUBFILETYPE, longv);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, f.displayWidth());
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, f.displayHeight());
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  // The older words set Compression alone, as they always have; the newer
  // ones bring their levels and modes.
  if (isModernCodec(choice.compression))
    setCompressionFields(out, choice);
  else
    TIFFSetField(out, TIFFTAG_COMPRESSION, choice.compression);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, o.photometric);
  if (o.photometric == PHOTOMETRIC_YCBCR && choice.compression == COMPRESSION_JPEG)
    TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RAW);
  if (TIFFGetField(in, TIFFTAG_FILLORDER, &shortv)) TIFFSetField(out, TIFFTAG_FILLORDER, shortv);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, o.spp);
  if (o.alpha) {
    uint16_t v[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, v);
  }
  // The stored rows of orientations 5-8 are display columns, and the
  // resolutions go with them.
  const ttag_t xres = f.transposed ? TIFFTAG_YRESOLUTION : TIFFTAG_XRESOLUTION;
  const ttag_t yres = f.transposed ? TIFFTAG_XRESOLUTION : TIFFTAG_YRESOLUTION;
  if (TIFFGetField(in, xres, &floatv)) TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<double>(floatv));
  if (TIFFGetField(in, yres, &floatv)) TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<double>(floatv));
  if (TIFFGetField(in, TIFFTAG_RESOLUTIONUNIT, &shortv)) TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, shortv);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (o.description) TIFFSetField(out, TIFFTAG_IMAGEDESCRIPTION, o.description);
  TIFFSetField(out, TIFFTAG_SOFTWARE, TIFFGetVersion());
  if (TIFFGetField(in, TIFFTAG_DOCUMENTNAME, &stringv)) TIFFSetField(out, TIFFTAG_DOCUMENTNAME, stringv);
  // What the file says about itself goes with the pixels, the grid moved
  // into display order with them.
  cpMetadataTags(in, out, kMetaDocument);
  GeoRef geo = readGeoRef(in);
  geoOrient(geo, f.orientation, f.width, f.height);
  writeGeoRef(in, out, geo);
}

bool writeRgbaStrips(TIFF* in, TIFF* out, const RgbaFacts& f, uint64_t rowsPerBlock, const RgbaConverter& c,
                     unsigned long* errors) {
  StripJob job;
  job.in = in;
  job.f = &f;
  job.c = &c;
  job.errors = errors;
  job.width = f.displayWidth();
  job.height = f.displayHeight();
  job.rowsPerBlock = std::max<uint64_t>(rowsPerBlock, 1);
  job.sparse = hasSparseBlock(in);
  // Bands: whole input strips (no strip decoded twice) and whole output
  // strips, of at least 64 rows. Where every output strip is whole input
  // strips, each is rendered on its own.
  const uint64_t unit = bandUnit(in, f), out64 = job.rowsPerBlock;
  if (unit && out64 < f.height) {
    if (out64 % unit == 0 && out64 * job.width * 4 <= kBandBytes) {
      job.mode = OWN;
    } else {
      const uint64_t l = unit / gcd(unit, out64) * out64;
      const uint64_t rows = l * ((63 + l) / l);
      if (rows < f.height && rows * job.width * 4 <= kBandBytes) job.mode = BANDS, job.band = rows;
    }
  }
  TiffBuf raster, display;
  if (job.mode == WHOLE && !renderWhole(in, f, job.sparse, raster, display, &job.shown, errors)) return false;
  // Enough bands for the strips in flight (about two per thread), within
  // a bound of memory.
  SharedBands bands;
  if (job.mode == BANDS) {
    const uint64_t perBand = (job.band + job.rowsPerBlock - 1) / job.rowsPerBlock;
    const uint64_t inFlight = 2 * uint64_t{blockPipeThreads()} / perBand + 2;
    const uint64_t affordable = std::max<uint64_t>(2, 2 * kBandBytes / (job.band * job.width * 4));
    bands.ring.resize(static_cast<size_t>(std::min(inFlight, affordable)));
    job.bands = &bands;
  }
  return runJob(in, out, &job, produceStrip);
}

bool writeRgbaBlocks(TIFF* in, TIFF* out, const RgbaFacts& f, const RgbaConverter& c, unsigned long* errors) {
  StripJob job;
  job.in = in;
  job.f = &f;
  job.c = &c;
  job.errors = errors;
  job.width = f.width;
  job.height = f.height;
  job.tiled = TIFFIsTiled(out) != 0;
  job.sparse = hasSparseBlock(in);
  if (job.tiled) {
    TIFFGetField(out, TIFFTAG_TILEWIDTH, &job.tileWidth);
    TIFFGetField(out, TIFFTAG_TILELENGTH, &job.tileLength);
    if (job.tileWidth == 0 || job.tileLength == 0) return false;
    job.across = static_cast<uint32_t>((static_cast<uint64_t>(f.width) + job.tileWidth - 1) / job.tileWidth);
  } else {
    uint32_t rps = 0;
    TIFFGetField(out, TIFFTAG_ROWSPERSTRIP, &rps);
    job.rowsPerBlock = std::max<uint32_t>(rps, 1);
  }
  return runJob(in, out, &job, produceOwnBlock);
}

}  // namespace pix
