// Work on every processor the process may run on, with the bytes one thread
// gives: the decoding of the strips of a re-encoded page and of its
// re-encoded tiles, each worker on its own read handle of the input, and the
// deflate stream of a large image, cut into chunks of a fixed size that are
// compressed on their own and joined into one zlib stream. All of it runs
// ahead of the calling thread on the shared runner (common/fetchahead.h),
// which alone prints messages and writes the PDF.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <zlib.h>

#include "common/blockpipe.h"
#include "common/codecs.h"
#include "common/fetchahead.h"
#include "pixdoc.h"

namespace pixdoc {

namespace {

// ------------------------------------------------------------ strip decoding

// Codecs whose strips decode on their own, whichever handle read the one
// before: old-style JPEG keeps state from strip to strip, and the rest are
// rare enough to stay on the caller's handle. (Not the block engine's list,
// which is of the encoders whose bytes depend on the block alone.)
constexpr uint16_t kDecodedApart[] = {
    COMPRESSION_NONE,     COMPRESSION_LZW,      COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE,
    COMPRESSION_PACKBITS, COMPRESSION_JPEG,     COMPRESSION_CCITTRLE,      COMPRESSION_CCITTRLEW,
    COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4, COMPRESSION_ZSTD,        COMPRESSION_LZMA,
    COMPRESSION_WEBP,
};

bool strips_independent(uint16_t compression) {
  return std::find(std::begin(kDecodedApart), std::end(kDecodedApart), compression) != std::end(kDecodedApart);
}

// One block: a strip of a contiguous page, or the band of strips of every
// plane of a separate one.
struct DecodeSlot {
  tmsize_t length = 0;   // bytes placed at the block's offset
  bool placed = false;   // decoded in full and in the buffer
  bool failed = false;   // a read failed: `failstrip` is the strip reported
  uint32_t failstrip = 0;
};

struct DecodeRun {
  PXD* pxd = nullptr;
  TIFF* input = nullptr;
  uint8_t* buf = nullptr;
  uint64_t size = 0;
  bool separate = false;
  uint16_t spp = 1;
  uint32_t perplane = 0;
  tmsize_t stripsize = 0;
  uint64_t blocksize = 0;  // bytes of one full block in the buffer
  std::vector<DecodeSlot> slots;
  pix::PrintedOnce once;
  // In-order state of the consumer.
  uint64_t off = 0;
  uint32_t next = 0;       // first block not accounted for
  bool failed = false;
};

void decode_block(void* user, const pix::FetchWorker& w, uint32_t block, pix::FetchSlot& fs) {
  DecodeRun* d = static_cast<DecodeRun*>(user);
  DecodeSlot& s = d->slots[fs.index];
  s = DecodeSlot{};
  const uint64_t dst = static_cast<uint64_t>(block) * d->blocksize;
  if (!d->separate) {
    const uint64_t room = d->size - dst;
    const tmsize_t want = static_cast<uint64_t>(d->stripsize) < room ? d->stripsize : static_cast<tmsize_t>(room);
    const tmsize_t r = pix::readEncodedStrip(w.in, block, d->buf + dst, want);
    if (r < 0) {
      s.failed = true;
      s.failstrip = block;
    } else {
      s.length = r;
      s.placed = true;
    }
    return;
  }
  const int64_t band = pxd_read_strip_band(w.in, block, d->perplane, d->spp, d->stripsize, w.scratch, &s.failstrip);
  if (band < 0) {
    s.failed = true;
    return;
  }
  const uint64_t soff = static_cast<uint64_t>(band);
  // A band that does not fit where the single-threaded loop would put it
  // is left to that loop, which reports it.
  if (dst <= d->size && soff <= d->size - dst) {
    pxd_sample_planar_separate_to_contig(d->buf + dst, w.scratch, soff, d->spp);
    s.length = static_cast<tmsize_t>(soff);
    s.placed = true;
  }
}

bool consume_block(void* user, uint32_t block, pix::FetchSlot& fs) {
  DecodeRun* d = static_cast<DecodeRun*>(user);
  const DecodeSlot& s = d->slots[fs.index];
  // The block went where the single-threaded loop puts it only if every
  // block before it was full; otherwise that loop takes over from here, and
  // this block's messages are its to give.
  if (d->off != static_cast<uint64_t>(block) * d->blocksize) return false;
  if (!s.failed && !s.placed) return false;
  pix::replayMessages(fs.messages, d->input, nullptr, &d->once);
  if (s.failed) {
    pxd_fail(d->pxd, "Error on decoding strip %u of %s", s.failstrip, TIFFFileName(d->input));
    d->failed = true;
    return false;
  }
  d->off += static_cast<uint64_t>(s.length);
  d->next = block + 1;
  return true;
}

// ------------------------------------------------------------ tile prefetch

}  // namespace

// The tiles of one page that are re-encoded, decoded ahead on worker
// threads while the calling thread converts, encodes and writes the one
// before: each tile is its own image in the PDF, taken in page order.
struct PXD_TILE_PREFETCH {
  uint32_t page = 0;
  tdir_t directory = 0;
  bool none = false;           // this page's tiles are read on the caller's handle
  std::vector<uint32_t> order;  // the re-encoded tiles, in the order they are taken
  bool separate = false;
  uint16_t spp = 1;
  uint32_t perplane = 0;
  tmsize_t tilesize = 0;
  uint64_t size = 0;           // bytes of one decoded tile (all planes)
  struct Slot {
    uint64_t len = 0;
    bool failed = false;
    uint32_t failtile = 0;
  };
  std::vector<Slot> slots;
  pix::FetchAhead fetch;       // what the run reads, for as long as it runs
  pix::FetchRun* run = nullptr;
  uint32_t consumed = 0;       // positions in `order` taken so far
  pix::PrintedOnce once;
};

namespace {

void decode_tile(void* user, const pix::FetchWorker& w, uint32_t pos, pix::FetchSlot& fs) {
  PXD_TILE_PREFETCH* t = static_cast<PXD_TILE_PREFETCH*>(user);
  PXD_TILE_PREFETCH::Slot& s = t->slots[fs.index];
  const uint32_t tile = t->order[pos];
  s = PXD_TILE_PREFETCH::Slot{};
  if (t->separate) {
    if (!pxd_read_tile_planes(w.in, tile, t->perplane, t->spp, t->tilesize, t->size, w.scratch, &s.failtile)) {
      s.failed = true;
      return;
    }
    const uint64_t soff = static_cast<uint64_t>(t->tilesize) * t->spp;
    pxd_sample_planar_separate_to_contig(fs.data.get(), w.scratch, soff, t->spp);
    s.len = soff;
    return;
  }
  const tmsize_t r = pix::readEncodedTile(w.in, tile, fs.data.get(), static_cast<tmsize_t>(t->size));
  if (r < 0 || r != t->tilesize) {
    s.failed = true;
    s.failtile = tile;
  } else {
    s.len = static_cast<uint64_t>(r);
  }
}

// Ends the workers and closes their handles; the record stays, marked as
// read on the caller's handle from now on.
void stop_prefetch(PXD_TILE_PREFETCH* t) {
  pix::stopFetchAhead(t->run);
  t->run = nullptr;
  t->slots.clear();
  t->none = true;
}

// Sets up the workers for the re-encoded tiles of the current page from
// `tile` on; marks the record `none` when they would not pay or cannot be
// had.
void start_prefetch(PXD* pxd, TIFF* input, PXD_TILE_PREFETCH* t, uint32_t tile) {
  t->none = true;
  const PXD_TILES& tiles = pxd->tiff_tiles[pxd->pdf_page];
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(input, TIFFTAG_COMPRESSION, &compression);
  const unsigned cpus = pxd_threads();
  if (cpus < 2 || !strips_independent(compression)) return;
  t->separate = pxd->tiff_planar == PLANARCONFIG_SEPARATE;
  t->spp = t->separate ? pxd->tiff_samplesperpixel : 1;
  t->perplane = tiles.tiles_tilecount;
  t->tilesize = TIFFTileSize(input);
  t->size = static_cast<uint64_t>(pxd->tiff_datasize);
  if (t->tilesize <= 0 || t->size == 0 || t->size > PXD_MAXBUF) return;
  for (uint32_t i = tile; i < tiles.tiles_tilecount; i++)
    if (pxd_tile_reencoded(pxd, i)) t->order.push_back(i);
  const uint64_t count = t->order.size();
  // One worker per MiB of the page's re-encoded tiles at most.
  const uint64_t bymib = std::max<uint64_t>(1, (count * t->size) >> 20);
  const unsigned threads = static_cast<unsigned>(std::min<uint64_t>({cpus, count, bymib}));
  if (threads < 2) return;
  pix::FetchAhead& f = t->fetch;
  f.in = input;
  f.count = static_cast<uint32_t>(count);
  f.threads = threads;
  f.slotBytes = t->size;
  f.scratchBytes = t->separate ? t->size : 0;
  f.blockSize = t->tilesize;
  f.fetch = decode_tile;
  f.user = t;
  t->slots.resize(pix::fetchAheadSlots(f));
  t->run = pix::startFetchAhead(f);
  t->none = t->run == nullptr;
}

// ------------------------------------------------------------ chunked deflate

// The input of one chunk of the deflate stream. Fixed: the stream's bytes
// depend on it, and on nothing else (not on the number of threads).
constexpr uint64_t kChunk = uint64_t{1} << 20;
constexpr uint64_t kDictionary = 32768;

struct FlateWorker {
  z_stream z;
};

struct FlateSlot {
  pix::TiffBuf out;
  uint64_t length = 0;
  uLong adler = 1;
  bool failed = false;
};

struct FlateRun {
  TIFF* output = nullptr;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint32_t chunks = 0;
  uint64_t outsize = 0;  // room of a slot's buffer
  std::vector<FlateWorker> workers;
  std::vector<FlateSlot> slots;
  uLong adler = 1;
  bool failed = false;  // a chunk failed to compress or to be written
};

uint64_t chunk_length(const FlateRun* f, uint32_t k) {
  const uint64_t start = static_cast<uint64_t>(k) * kChunk;
  return std::min<uint64_t>(kChunk, f->size - start);
}

// A chunk as raw deflate data, primed with the 32 KiB before it and ended
// on a byte boundary (a sync flush), the last one with the final block.
void deflate_chunk(FlateRun* f, unsigned worker, uint32_t k, unsigned slot) {
  FlateWorker& w = f->workers[worker];
  FlateSlot& s = f->slots[slot];
  const uint64_t start = static_cast<uint64_t>(k) * kChunk;
  const uint64_t len = chunk_length(f, k);
  s.failed = false;
  s.length = 0;
  s.adler = adler32_z(1, f->data + start, static_cast<size_t>(len));
  if (deflateReset(&w.z) != Z_OK) {
    s.failed = true;
    return;
  }
  if (k > 0) {
    const uint64_t dict = std::min<uint64_t>(kDictionary, start);
    if (deflateSetDictionary(&w.z, f->data + start - dict, static_cast<uInt>(dict)) != Z_OK) {
      s.failed = true;
      return;
    }
  }
  w.z.next_in = const_cast<Bytef*>(f->data + start);
  w.z.avail_in = static_cast<uInt>(len);
  w.z.next_out = s.out.get();
  w.z.avail_out = static_cast<uInt>(f->outsize);
  const bool last = k + 1 == f->chunks;
  const int rc = deflate(&w.z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // The buffer holds the worst case, so one call consumes the whole chunk;
  // a flush that filled it to the last byte may have left some behind.
  if ((last ? rc != Z_STREAM_END : rc != Z_OK || w.z.avail_out == 0) || w.z.avail_in != 0) {
    s.failed = true;
    return;
  }
  s.length = f->outsize - w.z.avail_out;
}

bool write_chunk(FlateRun* f, uint32_t k, unsigned slot) {
  FlateSlot& s = f->slots[slot];
  if (s.failed) {
    f->failed = true;
    return false;
  }
  f->adler = adler32_combine(f->adler, s.adler, static_cast<z_off_t>(chunk_length(f, k)));
  if (pxd_write_out(f->output, s.out.get(), s.length) != static_cast<int64_t>(s.length)) {
    f->failed = true;
    return false;
  }
  return true;
}

void deflate_job(void* user, const pix::FetchWorker& w, uint32_t k, pix::FetchSlot& s) {
  deflate_chunk(static_cast<FlateRun*>(user), w.index, k, s.index);
}

bool write_job(void* user, uint32_t k, pix::FetchSlot& s) { return write_chunk(static_cast<FlateRun*>(user), k, s.index); }

}  // namespace

unsigned pxd_threads() { return pix::blockPipeThreads(); }

bool pxd_decode_strips_parallel(PXD* pxd, TIFF* input, uint8_t* buf, uint64_t size, uint32_t* next, uint64_t* off) {
  *next = 0;
  *off = 0;
  const unsigned cpus = pxd_threads();
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(input, TIFFTAG_COMPRESSION, &compression);
  if (cpus < 2 || !strips_independent(compression)) return true;
  DecodeRun d;
  d.pxd = pxd;
  d.input = input;
  d.buf = buf;
  d.size = size;
  d.separate = pxd->tiff_planar == PLANARCONFIG_SEPARATE;
  d.spp = d.separate ? pxd->tiff_samplesperpixel : 1;
  d.stripsize = TIFFStripSize(input);
  const uint32_t nstrips = TIFFNumberOfStrips(input);
  if (d.stripsize <= 0 || d.spp == 0) return true;
  uint32_t blocks = 0;
  if (d.separate) {
    d.perplane = nstrips / d.spp;
    blocks = d.perplane;
    if (!pix::checkedSize({static_cast<uint64_t>(d.stripsize), d.spp}, &d.blocksize, PXD_MAXBUF)) return true;
  } else {
    d.blocksize = static_cast<uint64_t>(d.stripsize);
    // The single-threaded loop stops once the buffer is full.
    blocks = static_cast<uint32_t>(std::min<uint64_t>(nstrips, (size + d.blocksize - 1) / d.blocksize));
  }
  if (blocks < 2) return true;
  // A worker costs a handle and a read of the directory: one per MiB
  // of the image at most, so small pages of long documents stay cheap.
  const uint64_t bymib = std::max<uint64_t>(1, size >> 20);
  const unsigned threads = static_cast<unsigned>(std::min<uint64_t>({cpus, blocks, bymib}));
  if (threads < 2) return true;
  pix::FetchAhead f;
  f.in = input;
  f.count = blocks;
  f.threads = threads;
  f.scratchBytes = d.separate ? d.blocksize : 0;
  f.blockSize = d.stripsize;
  f.fetch = decode_block;
  f.user = &d;
  d.slots.resize(pix::fetchAheadSlots(f));
  const bool ran = pix::runFetchAhead(f, consume_block) != pix::FetchOutcome::NotRun;
  if (d.failed) return false;
  *next = d.next;
  *off = d.off;
  // Blocks the workers decoded past the point the single-threaded loop
  // takes over from must not show through where it writes less.
  if (ran && d.next < blocks && d.off < size) memset(buf + d.off, 0, static_cast<size_t>(size - d.off));
  return true;
}

int pxd_take_prefetched_tile(PXD* pxd, TIFF* input, uint32_t tile, pix::TiffBuf& buf, uint64_t* len) {
  PXD_TILE_PREFETCH* t = pxd->pdf_tileprefetch;
  if (!t || t->page != pxd->pdf_page || t->directory != TIFFCurrentDirectory(input)) {
    pxd_end_tile_prefetch(pxd);
    t = new (std::nothrow) PXD_TILE_PREFETCH;
    if (!t) return 0;
    pxd->pdf_tileprefetch = t;
    t->page = pxd->pdf_page;
    t->directory = TIFFCurrentDirectory(input);
    start_prefetch(pxd, input, t, tile);
  }
  if (t->none) return 0;
  const uint32_t pos = t->consumed;
  // Tiles asked for out of the expected order are read here, as ever.
  if (pos >= t->order.size() || t->order[pos] != tile ||
      static_cast<uint64_t>(pxd->tiff_datasize) != t->size) {
    stop_prefetch(t);
    return 0;
  }
  pix::FetchSlot& fs = pix::awaitFetched(t->run, pos);
  const PXD_TILE_PREFETCH::Slot& s = t->slots[fs.index];
  pix::replayMessages(fs.messages, input, nullptr, &t->once);
  if (s.failed) {
    pxd_fail(pxd, "Error on decoding tile %u of %s", s.failtile, TIFFFileName(input));
    stop_prefetch(t);
    return -1;
  }
  // The caller's fresh zeroed buffer takes the slot's place.
  std::swap(buf, fs.data);
  *len = s.len;
  pix::releaseFetched(t->run);
  t->consumed = pos + 1;
  return 1;
}

void pxd_end_tile_prefetch(PXD* pxd) {
  if (!pxd->pdf_tileprefetch) return;
  stop_prefetch(pxd->pdf_tileprefetch);
  delete pxd->pdf_tileprefetch;
  pxd->pdf_tileprefetch = nullptr;
}

bool pxd_flate_chunked(uint64_t size) { return size > kChunk; }

int64_t pxd_write_flate_chunked(PXD* pxd, TIFF* output, const uint8_t* data, uint64_t size, int quality) {
  const int level = quality < 0 ? Z_DEFAULT_COMPRESSION : std::min(quality, Z_BEST_COMPRESSION);
  FlateRun f;
  f.output = output;
  f.data = data;
  f.size = size;
  f.chunks = static_cast<uint32_t>((size + kChunk - 1) / kChunk);
  const unsigned threads = static_cast<unsigned>(std::min<uint64_t>(pxd_threads(), f.chunks));
  f.workers.resize(threads);
  unsigned opened = 0;
  for (unsigned i = 0; i < threads; i++) {
    FlateWorker& w = f.workers[i];
    memset(&w.z, 0, sizeof w.z);
    // What the library's zlib path sets: its level, a 32 KiB window (raw
    // data here, the zlib wrapper is written around the chunks), memLevel 8.
    // The library deflates one whole strip with libdeflate instead, but
    // libdeflate cannot start a chunk from the data before it, and without
    // that the chunks would compress worse than one stream.
    if (deflateInit2(&w.z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) break;
    opened++;
  }
  // Those left are the ones opened.
  f.workers.resize(opened);
  bool ok = opened > 0;
  if (ok) {
    // Room for the worst case of a chunk, and the sync flush's empty block.
    f.outsize = deflateBound(&f.workers[0].z, static_cast<uLong>(kChunk)) + 16;
  }
  pix::FetchAhead work;
  work.count = f.chunks;
  work.threads = opened;
  work.fetch = deflate_job;
  work.user = &f;
  if (ok) {
    f.slots.resize(opened < 2 ? 1 : pix::fetchAheadSlots(work));
    for (FlateSlot& s : f.slots) ok = ok && (s.out = pxd_alloc_raw(f.outsize)) != nullptr;
  }
  // The zlib header: 32 KiB window, no dictionary, the level class.
  const int lclass = level == Z_DEFAULT_COMPRESSION ? 2 : level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (static_cast<unsigned>(lclass) << 6);
  header += 31 - header % 31;
  const uint8_t head[2] = {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header & 0xff)};
  pxd_enable(output);
  pxd->outputwritten = 0;
  if (ok && pxd_write_out(output, head, 2) != 2) ok = false;
  if (ok) {
    if (pix::runFetchAhead(work, write_job) == pix::FetchOutcome::NotRun) {
      // One processor: the same chunks, one after the other, here.
      for (uint32_t k = 0; k < f.chunks && !f.failed; k++) {
        deflate_chunk(&f, 0, k, 0);
        write_chunk(&f, k, 0);
      }
    }
    ok = !f.failed;
  }
  if (ok) {
    const uint8_t tail[4] = {static_cast<uint8_t>(f.adler >> 24), static_cast<uint8_t>(f.adler >> 16),
                             static_cast<uint8_t>(f.adler >> 8), static_cast<uint8_t>(f.adler)};
    ok = pxd_write_out(output, tail, 4) == 4;
  }
  const int64_t produced = pxd->outputwritten;
  for (FlateWorker& w : f.workers) deflateEnd(&w.z);
  return ok ? produced : -1;
}

}  // namespace pixdoc
