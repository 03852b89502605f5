// Work on every processor the process may run on, with the bytes one thread
// gives: the decoding of the strips of a re-encoded page, each worker on its
// own read handle of the input, and the deflate stream of a large image, cut
// into chunks of a fixed size that are compressed on their own and joined
// into one zlib stream. Nothing here shares a library handle between
// threads; the calling thread alone prints messages and writes the PDF.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "common/blockpipe.h"
#include "common/codecs.h"
#include "pixdoc.h"

namespace pixdoc {

namespace {

// ------------------------------------------------------------ ordered work

// Blocks 0 .. count-1 worked on by `threads` workers, at most `window` of
// them ahead of the one the calling thread consumes, and consumed in order
// on the calling thread. `work` runs on a worker and leaves its result in
// the caller's slot `block % window`; `consume` reads that slot and returns
// false to stop (no later block is consumed, and workers take no new one).
struct OrderedWork {
  uint32_t count = 0;
  unsigned threads = 0;
  unsigned window = 0;
  void* user = nullptr;
  void (*work)(void* user, unsigned worker, uint32_t block) = nullptr;
  bool (*consume)(void* user, uint32_t block) = nullptr;
};

struct OrderedRun {
  const OrderedWork* w = nullptr;
  std::mutex m;
  std::condition_variable cv;
  uint32_t next = 0;      // next block to hand out
  uint32_t consumed = 0;  // blocks consumed so far
  std::vector<int64_t> ready;  // per slot: the block done in it, or -1
  bool stop = false;
};

struct WorkerStart {
  OrderedRun* run;
  unsigned index;
};

void* orderedWorker(void* arg) {
  WorkerStart* s = static_cast<WorkerStart*>(arg);
  OrderedRun* run = s->run;
  const OrderedWork* w = run->w;
  for (;;) {
    uint32_t block;
    {
      std::unique_lock<std::mutex> lk(run->m);
      run->cv.wait(lk, [&] {
        return run->stop || run->next >= w->count || run->next < run->consumed + w->window;
      });
      if (run->stop || run->next >= w->count) return nullptr;
      block = run->next++;
    }
    w->work(w->user, s->index, block);
    {
      std::lock_guard<std::mutex> lk(run->m);
      run->ready[block % w->window] = block;
    }
    run->cv.notify_all();
  }
}

enum OrderedResult { ORDERED_NOT_RUN, ORDERED_DONE, ORDERED_STOPPED };

// ORDERED_NOT_RUN when no worker could start: nothing was worked on or
// consumed, and the caller does the work itself.
OrderedResult runOrdered(const OrderedWork& w) {
  OrderedRun run;
  run.w = &w;
  run.ready.assign(w.window, -1);
  // pthread_create, not std::thread: at the process's thread limit a
  // status to act on rather than an exception.
  std::vector<pthread_t> threads(w.threads);
  std::vector<WorkerStart> starts(w.threads);
  unsigned started = 0;
  for (; started < w.threads; started++) {
    starts[started] = {&run, started};
    if (pthread_create(&threads[started], nullptr, orderedWorker, &starts[started]) != 0) break;
  }
  if (started == 0) return ORDERED_NOT_RUN;
  OrderedResult result = ORDERED_DONE;
  for (uint32_t b = 0; b < w.count; b++) {
    {
      std::unique_lock<std::mutex> lk(run.m);
      run.cv.wait(lk, [&] { return run.ready[b % w.window] == static_cast<int64_t>(b); });
    }
    const bool go_on = w.consume(w.user, b);
    {
      std::lock_guard<std::mutex> lk(run.m);
      run.ready[b % w.window] = -1;
      run.consumed = b + 1;
      if (!go_on) run.stop = true;
    }
    run.cv.notify_all();
    if (!go_on) {
      result = ORDERED_STOPPED;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(run.m);
    run.stop = true;
  }
  run.cv.notify_all();
  for (unsigned i = 0; i < started; i++) pthread_join(threads[i], nullptr);
  return result;
}

// ------------------------------------------------------------ messages

struct Message {
  bool error = false;
  bool hasModule = false;
  std::string module;
  std::string text;
};

// Where a worker handle's handlers write: the block being decoded has its
// own list; outside a block (opening, reading the directory, which the
// caller's handle has reported already) messages are dropped.
struct MessageSink {
  std::vector<Message>* into = nullptr;
};

void record(MessageSink* s, bool error, const char* module, const char* fmt, va_list ap) {
  if (!s->into) return;
  char small[512];
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(small, sizeof small, fmt, ap);
  Message m;
  m.error = error;
  m.hasModule = module != nullptr;
  if (module) m.module = module;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    m.text = small;
  } else if (n >= 0) {
    m.text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(m.text.data(), m.text.size(), fmt, again);
    m.text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  s->into->push_back(std::move(m));
}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  record(static_cast<MessageSink*>(user), true, module, fmt, ap);
  return 1;  // printed later, in strip order, by the calling thread
}

int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  record(static_cast<MessageSink*>(user), false, module, fmt, ap);
  return 1;
}

// A codec's warning that one read handle gives once, on its first strip:
// the single-threaded run prints it once, so only its first copy is.
bool once_per_handle(const Message& m) {
  return !m.error && m.hasModule && m.module == "LZWPreDecode" && m.text == "Old-style LZW codes, convert file";
}

// Through the caller's input handle, as the library would have raised it
// there: its error counter and the global handlers see module and text.
void replay(const Message& m, TIFF* input) {
  const char* module = m.hasModule ? m.module.c_str() : nullptr;
  if (m.error)
    TIFFErrorExtR(input, module, "%s", m.text.c_str());
  else
    TIFFWarningExtR(input, module, "%s", m.text.c_str());
}

// ------------------------------------------------------------ strip decoding

// Codecs whose strips decode on their own, whichever handle read the one
// before: old-style JPEG keeps state from strip to strip, and the rest are
// rare enough to stay on the caller's handle.
bool strips_independent(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_JPEG:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_ZSTD:
    case COMPRESSION_LZMA:
    case COMPRESSION_WEBP:
      return true;
    default:
      return false;
  }
}

struct DecodeWorker {
  TIFF* in = nullptr;
  MessageSink sink;
  pix::TiffBuf samples;  // one band of separate planes
};

// One block: a strip of a contiguous page, or the band of strips of every
// plane of a separate one.
struct DecodeSlot {
  std::vector<Message> messages;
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
  std::vector<DecodeWorker> workers;
  std::vector<DecodeSlot> slots;
  unsigned window = 0;
  bool seen_once = false;  // a once-per-handle warning was printed
  // In-order state of the consumer.
  uint64_t off = 0;
  uint32_t next = 0;       // first block not accounted for
  bool failed = false;
};

void decode_block(void* user, unsigned worker, uint32_t block) {
  DecodeRun* d = static_cast<DecodeRun*>(user);
  DecodeWorker& w = d->workers[worker];
  DecodeSlot& s = d->slots[block % d->window];
  s.messages.clear();
  s.length = 0;
  s.placed = false;
  s.failed = false;
  w.sink.into = &s.messages;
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
  } else {
    uint64_t soff = 0;
    tmsize_t first = -1;
    for (uint16_t j = 0; j < d->spp && !s.failed; j++) {
      const uint32_t strip = block + j * d->perplane;
      const tmsize_t r = pix::readEncodedStrip(w.in, strip, w.samples.get() + soff, d->stripsize);
      if (r < 0 || (first >= 0 && r != first)) {
        s.failed = true;
        s.failstrip = strip;
      } else {
        first = r;
        soff += static_cast<uint64_t>(r);
      }
    }
    // A band that does not fit where the single-threaded loop would put it
    // is left to that loop, which reports it.
    if (!s.failed && dst <= d->size && soff <= d->size - dst) {
      const uint64_t stride = soff / d->spp;
      uint8_t* out = d->buf + dst;
      const uint8_t* src = w.samples.get();
      for (uint64_t i = 0; i < stride; i++)
        for (uint16_t j = 0; j < d->spp; j++) out[i * d->spp + j] = src[i + j * stride];
      s.length = static_cast<tmsize_t>(soff);
      s.placed = true;
    }
  }
  w.sink.into = nullptr;
}

bool consume_block(void* user, uint32_t block) {
  DecodeRun* d = static_cast<DecodeRun*>(user);
  DecodeSlot& s = d->slots[block % d->window];
  // The block went where the single-threaded loop puts it only if every
  // block before it was full; otherwise that loop takes over from here, and
  // this block's messages are its to give.
  if (d->off != static_cast<uint64_t>(block) * d->blocksize) return false;
  if (!s.failed && !s.placed) return false;
  for (const Message& m : s.messages) {
    if (once_per_handle(m)) {
      if (d->seen_once) continue;
      d->seen_once = true;
    }
    replay(m, d->input);
  }
  if (s.failed) {
    pxd_fail(d->pxd, "Error on decoding strip %u of %s", s.failstrip, TIFFFileName(d->input));
    d->failed = true;
    return false;
  }
  d->off += static_cast<uint64_t>(s.length);
  d->next = block + 1;
  return true;
}

// A read handle of its own on the input, at the page being decoded, with
// the read-side codec settings the caller gave its own handle.
TIFF* open_worker_handle(TIFF* input, MessageSink* sink) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", TIFFFileno(input));
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, sink);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, sink);
  TIFF* t = TIFFOpenExt(path, "r", opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return nullptr;
  // Messages that name the file name the input, as the caller's do.
  TIFFSetFileName(t, TIFFFileName(input));
  bool ok = TIFFSetDirectory(t, TIFFCurrentDirectory(input)) == 1;
  uint16_t compression = 0;
  TIFFGetFieldDefaulted(input, TIFFTAG_COMPRESSION, &compression);
  // Before the sizes are compared: decoding YCbCr to RGB changes them.
  if (ok && compression == COMPRESSION_JPEG) {
    int mode = JPEGCOLORMODE_RAW;
    if (TIFFGetField(input, TIFFTAG_JPEGCOLORMODE, &mode) && mode != JPEGCOLORMODE_RAW)
      ok = TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, mode) == 1;
  }
  ok = ok && TIFFNumberOfStrips(t) == TIFFNumberOfStrips(input) && TIFFStripSize(t) == TIFFStripSize(input);
  if (!ok) {
    TIFFClose(t);
    return nullptr;
  }
  return t;
}

// ------------------------------------------------------------ tile prefetch

}  // namespace

struct TileStart {
  PXD_TILE_PREFETCH* t;
  unsigned index;
};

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
  struct Worker {
    TIFF* in = nullptr;
    MessageSink sink;
    pix::TiffBuf samples;
  };
  struct Slot {
    pix::TiffBuf buf;
    uint64_t len = 0;
    std::vector<Message> messages;
    bool failed = false;
    uint32_t failtile = 0;
  };
  std::vector<Worker> workers;
  std::vector<Slot> slots;
  unsigned window = 0;
  std::vector<pthread_t> threads;
  std::vector<TileStart> starts;
  std::mutex m;
  std::condition_variable cv;
  uint32_t next = 0;      // position in `order` to hand out next
  uint32_t consumed = 0;  // positions taken so far
  std::vector<int64_t> ready;
  bool stop = false;
  bool seen_once = false;
};

namespace {

void decode_tile(PXD_TILE_PREFETCH* t, unsigned worker, uint32_t pos) {
  PXD_TILE_PREFETCH::Worker& w = t->workers[worker];
  PXD_TILE_PREFETCH::Slot& s = t->slots[pos % t->window];
  const uint32_t tile = t->order[pos];
  s.messages.clear();
  s.failed = false;
  s.len = 0;
  w.sink.into = &s.messages;
  if (t->separate) {
    uint64_t soff = 0;
    for (uint16_t j = 0; j < t->spp; j++) {
      const uint32_t plane_tile = tile + j * t->perplane;
      if (static_cast<uint64_t>(t->tilesize) > t->size - soff ||
          pix::readEncodedTile(w.in, plane_tile, w.samples.get() + soff, t->tilesize) != t->tilesize) {
        s.failed = true;
        s.failtile = plane_tile;
        break;
      }
      soff += static_cast<uint64_t>(t->tilesize);
    }
    if (!s.failed) {
      const uint64_t stride = soff / t->spp;
      uint8_t* out = s.buf.get();
      const uint8_t* src = w.samples.get();
      for (uint64_t i = 0; i < stride; i++)
        for (uint16_t j = 0; j < t->spp; j++) out[i * t->spp + j] = src[i + j * stride];
      s.len = soff;
    }
  } else {
    const tmsize_t r = pix::readEncodedTile(w.in, tile, s.buf.get(), static_cast<tmsize_t>(t->size));
    if (r < 0 || r != t->tilesize) {
      s.failed = true;
      s.failtile = tile;
    } else {
      s.len = static_cast<uint64_t>(r);
    }
  }
  w.sink.into = nullptr;
}

void* tile_worker(void* arg) {
  TileStart* ws = static_cast<TileStart*>(arg);
  PXD_TILE_PREFETCH* t = ws->t;
  const uint32_t count = static_cast<uint32_t>(t->order.size());
  for (;;) {
    uint32_t pos;
    {
      std::unique_lock<std::mutex> lk(t->m);
      t->cv.wait(lk, [&] { return t->stop || t->next >= count || t->next < t->consumed + t->window; });
      if (t->stop || t->next >= count) return nullptr;
      pos = t->next++;
    }
    decode_tile(t, ws->index, pos);
    {
      std::lock_guard<std::mutex> lk(t->m);
      t->ready[pos % t->window] = pos;
    }
    t->cv.notify_all();
  }
}

// Ends the workers and closes their handles; the record stays, marked as
// read on the caller's handle from now on.
void stop_prefetch(PXD_TILE_PREFETCH* t) {
  {
    std::lock_guard<std::mutex> lk(t->m);
    t->stop = true;
  }
  t->cv.notify_all();
  for (pthread_t& th : t->threads) pthread_join(th, nullptr);
  t->threads.clear();
  for (PXD_TILE_PREFETCH::Worker& w : t->workers)
    if (w.in) TIFFClose(w.in);
  t->workers.clear();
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
  t->workers.resize(threads);
  unsigned opened = 0;
  for (; opened < threads; opened++) {
    PXD_TILE_PREFETCH::Worker& w = t->workers[opened];
    w.in = open_worker_handle(input, &w.sink);
    if (!w.in) break;
    if (TIFFTileSize(w.in) != t->tilesize || TIFFNumberOfTiles(w.in) != TIFFNumberOfTiles(input) ||
        (t->separate && !(w.samples = pxd_alloc_raw(t->size)))) {
      TIFFClose(w.in);
      w.in = nullptr;
      break;
    }
  }
  t->workers.resize(opened);
  // About two tiles per worker in flight.
  t->window = static_cast<unsigned>(std::min<uint64_t>(2 * opened, count));
  t->slots.resize(t->window);
  bool buffers = opened >= 2;
  for (PXD_TILE_PREFETCH::Slot& s : t->slots) buffers = buffers && (s.buf = pix::allocZeroed(t->size)) != nullptr;
  t->ready.assign(t->window, -1);
  t->none = false;
  if (buffers) {
    t->threads.resize(opened);
    t->starts.resize(opened);
    unsigned started = 0;
    for (; started < opened; started++) {
      t->starts[started] = {t, started};
      if (pthread_create(&t->threads[started], nullptr, tile_worker, &t->starts[started]) != 0) break;
    }
    t->threads.resize(started);
    if (started > 0) return;
  }
  stop_prefetch(t);
}

// ------------------------------------------------------------ chunked deflate

// The input of one chunk of the deflate stream. Fixed: the stream's bytes
// depend on it, and on nothing else (not on the number of threads).
constexpr uint64_t kChunk = uint64_t{1} << 20;
constexpr uint64_t kDictionary = 32768;

struct FlateWorker {
  z_stream z;
  bool ready = false;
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
  unsigned window = 0;
  uLong adler = 1;
  bool failed = false;  // a chunk failed to compress or to be written
};

uint64_t chunk_length(const FlateRun* f, uint32_t k) {
  const uint64_t start = static_cast<uint64_t>(k) * kChunk;
  return std::min<uint64_t>(kChunk, f->size - start);
}

// A chunk as raw deflate data, primed with the 32 KiB before it and ended
// on a byte boundary (a sync flush), the last one with the final block.
void deflate_chunk(void* user, unsigned worker, uint32_t k) {
  FlateRun* f = static_cast<FlateRun*>(user);
  FlateWorker& w = f->workers[worker];
  FlateSlot& s = f->slots[k % f->window];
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

bool write_chunk(void* user, uint32_t k) {
  FlateRun* f = static_cast<FlateRun*>(user);
  FlateSlot& s = f->slots[k % f->window];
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
  // A worker costs a handle and a walk of the directory chain: one per MiB
  // of the image at most, so small pages of long documents stay cheap.
  const uint64_t bymib = std::max<uint64_t>(1, size >> 20);
  const unsigned threads = static_cast<unsigned>(std::min<uint64_t>({cpus, blocks, bymib}));
  if (threads < 2) return true;
  d.workers.resize(threads);
  unsigned opened = 0;
  for (unsigned i = 0; i < threads; i++) {
    DecodeWorker& w = d.workers[i];
    w.in = open_worker_handle(input, &w.sink);
    if (!w.in) break;
    if (d.separate) {
      w.samples = pxd_alloc_raw(d.blocksize);
      if (!w.samples) {
        TIFFClose(w.in);
        w.in = nullptr;
        break;
      }
    }
    opened++;
  }
  d.workers.resize(opened);
  bool ran = false;
  if (opened >= 2) {
    // About two blocks per worker in flight: one being decoded, one waiting
    // for the blocks before it to be accounted for.
    d.window = std::min<unsigned>(2 * opened, blocks);
    d.slots.resize(d.window);
    OrderedWork work;
    work.count = blocks;
    work.threads = opened;
    work.window = d.window;
    work.user = &d;
    work.work = decode_block;
    work.consume = consume_block;
    ran = runOrdered(work) != ORDERED_NOT_RUN;
    if (!ran) d.next = 0, d.off = 0;
  }
  for (DecodeWorker& w : d.workers) TIFFClose(w.in);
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
  PXD_TILE_PREFETCH::Slot* s = nullptr;
  {
    std::unique_lock<std::mutex> lk(t->m);
    t->cv.wait(lk, [&] { return t->ready[pos % t->window] == static_cast<int64_t>(pos); });
    s = &t->slots[pos % t->window];
  }
  for (const Message& m : s->messages) {
    if (once_per_handle(m)) {
      if (t->seen_once) continue;
      t->seen_once = true;
    }
    replay(m, input);
  }
  if (s->failed) {
    pxd_fail(pxd, "Error on decoding tile %u of %s", s->failtile, TIFFFileName(input));
    stop_prefetch(t);
    return -1;
  }
  // The caller's fresh zeroed buffer takes the slot's place.
  std::swap(buf, s->buf);
  *len = s->len;
  {
    std::lock_guard<std::mutex> lk(t->m);
    t->ready[pos % t->window] = -1;
    t->consumed = pos + 1;
  }
  t->cv.notify_all();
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
    w.ready = true;
    opened++;
  }
  f.workers.resize(opened);
  bool ok = opened > 0;
  if (ok) {
    // Room for the worst case of a chunk, and the sync flush's empty block.
    f.outsize = deflateBound(&f.workers[0].z, static_cast<uLong>(kChunk)) + 16;
    f.window = std::min<unsigned>(opened == 1 ? 1 : 2 * opened, f.chunks);
    f.slots.resize(f.window);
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
    OrderedWork work;
    work.count = f.chunks;
    work.threads = opened;
    work.window = f.window;
    work.user = &f;
    work.work = deflate_chunk;
    work.consume = write_chunk;
    if (opened < 2 || runOrdered(work) == ORDERED_NOT_RUN) {
      // One processor: the same chunks, one after the other, here.
      for (uint32_t k = 0; k < f.chunks && !f.failed; k++) {
        deflate_chunk(&f, 0, k);
        write_chunk(&f, k);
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
  for (FlateWorker& w : f.workers)
    if (w.ready) deflateEnd(&w.z);
  return ok ? produced : -1;
}

}  // namespace pixdoc
