// The block engine (see blockpipe.h).
#include "common/blockpipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/handlemessages.h"
#include "common/memory.h"

namespace pix {
namespace {

// ------------------------------------------------------------ byte buffers

// A growable byte buffer that reports a failed allocation instead of
// throwing: block sizes come from file headers.
struct Bytes {
  uint8_t* data = nullptr;
  size_t size = 0, cap = 0;
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { std::free(data); }
  bool reserve(size_t n) {
    if (n <= cap) return true;
    size_t c = std::max(n, cap + cap / 2);
    void* p = std::realloc(data, c);
    if (!p) return false;
    data = static_cast<uint8_t*>(p);
    cap = c;
    return true;
  }
  bool assign(const uint8_t* p, size_t n) {
    if (!reserve(n)) return false;
    if (n) std::memcpy(data, p, n);
    size = n;
    return true;
  }
};

// ------------------------------------------------------------ in-memory encoder

// The byte stream under an encoder handle. Only the bytes from `base` on
// are kept: a worker moves `base` to the end before each block, so the
// stream holds one block's codec bytes however many blocks the handle has
// encoded; the header and directory writes before it are dropped. The
// offsets the library records stay those of the whole (virtual) stream.
struct MemStream {
  Bytes kept;
  uint64_t base = 0, pos = 0, end = 0;
  bool failed = false;
};

tmsize_t memRead(thandle_t h, void* p, tmsize_t n) {
  auto* s = static_cast<MemStream*>(h);
  if (n <= 0 || s->pos < s->base) return 0;
  uint64_t at = s->pos - s->base;
  if (at >= s->kept.size) return 0;
  size_t k = std::min<uint64_t>(static_cast<uint64_t>(n), s->kept.size - at);
  std::memcpy(p, s->kept.data + at, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t memWrite(thandle_t h, void* p, tmsize_t n) {
  auto* s = static_cast<MemStream*>(h);
  if (n <= 0) return 0;
  uint64_t from = s->pos, to = s->pos + static_cast<uint64_t>(n);
  if (to > s->base) {
    uint64_t skip = from < s->base ? s->base - from : 0;
    uint64_t at = from + skip - s->base;
    size_t need = static_cast<size_t>(to - s->base);
    if (!s->kept.reserve(need)) {
      s->failed = true;
      return -1;
    }
    if (at > s->kept.size) std::memset(s->kept.data + s->kept.size, 0, at - s->kept.size);
    std::memcpy(s->kept.data + at, static_cast<uint8_t*>(p) + skip, static_cast<size_t>(n) - skip);
    s->kept.size = std::max(s->kept.size, need);
  }
  s->pos = to;
  s->end = std::max(s->end, to);
  return n;
}

toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<MemStream*>(h);
  switch (whence) {
    case SEEK_SET: s->pos = off; break;
    case SEEK_CUR: s->pos += off; break;
    case SEEK_END: s->pos = s->end + off; break;
    default: return static_cast<toff_t>(-1);
  }
  return s->pos;
}

int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemStream*>(h)->end; }
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

// Sets the output directory's fields on an encoder handle, the structural
// ones before Compression and the codec's own after it, as the codecs
// expect them.
bool setEncoderFields(TIFF* t, const BlockFields& f) {
  bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.length) &&
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, f.bitsPerSample) &&
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.samplesPerPixel) &&
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, f.planar) && TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, f.sampleFormat) &&
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.photometric) && TIFFSetField(t, TIFFTAG_FILLORDER, f.fillOrder);
  if (ok && !f.extraSamples.empty())
    ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(f.extraSamples.size()), f.extraSamples.data());
  if (ok && f.photometric == PHOTOMETRIC_YCBCR)
    ok = TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, f.ycbcrSubsampling[0], f.ycbcrSubsampling[1]);
  if (ok && f.tiled)
    ok = TIFFSetField(t, TIFFTAG_TILEWIDTH, f.tileWidth) && TIFFSetField(t, TIFFTAG_TILELENGTH, f.tileLength);
  else if (ok)
    ok = TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip);
  ok = ok && TIFFSetField(t, TIFFTAG_COMPRESSION, f.compression);
  if (ok && f.predictor) ok = TIFFSetField(t, TIFFTAG_PREDICTOR, f.predictor);
  if (!ok) return false;
  switch (f.compression) {
    case COMPRESSION_JPEG:
      if (f.jpegQuality >= 0) ok = ok && TIFFSetField(t, TIFFTAG_JPEGQUALITY, f.jpegQuality);
      if (f.jpegColorMode >= 0) ok = ok && TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, f.jpegColorMode);
      if (f.jpegTablesMode >= 0) ok = ok && TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, f.jpegTablesMode);
      break;
    case COMPRESSION_CCITTFAX3:
      if (f.group3Options >= 0) ok = ok && TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, static_cast<uint32_t>(f.group3Options));
      [[fallthrough]];
    case COMPRESSION_CCITTFAX4:
      if (f.faxMode >= 0) ok = ok && TIFFSetField(t, TIFFTAG_FAXMODE, f.faxMode);
      break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      if (f.zipQuality >= 0) ok = ok && TIFFSetField(t, TIFFTAG_ZIPQUALITY, f.zipQuality);
      break;
    case COMPRESSION_ZSTD:
      if (f.zstdLevel >= 0) ok = ok && TIFFSetField(t, TIFFTAG_ZSTD_LEVEL, f.zstdLevel);
      break;
    case COMPRESSION_LZMA:
      if (f.lzmaPreset >= 0) ok = ok && TIFFSetField(t, TIFFTAG_LZMAPRESET, f.lzmaPreset);
      break;
    case COMPRESSION_WEBP:
      if (f.webpLevel >= 0) ok = ok && TIFFSetField(t, TIFFTAG_WEBP_LEVEL, f.webpLevel);
      if (f.webpLossless >= 0) ok = ok && TIFFSetField(t, TIFFTAG_WEBP_LOSSLESS, f.webpLossless);
      break;
    case COMPRESSION_LERC:
      if (f.lercMaxZError >= 0) ok = ok && TIFFSetField(t, TIFFTAG_LERC_MAXZERROR, f.lercMaxZError);
      if (f.lercAddCompression >= 0) ok = ok && TIFFSetField(t, TIFFTAG_LERC_ADD_COMPRESSION, f.lercAddCompression);
      break;
    default:
      break;
  }
  return ok;
}

// Codecs whose blocks each compress to bytes that depend on that block's
// samples and the directory's fields alone, checked against the
// sequential encoder byte for byte (tests/blockpipe). The others run
// sequentially: JBIG's encoder writes one strip only; the library's LERC
// encoder leaves the last bytes of some blobs (and the checksum over them)
// as it found them in the heap, so its bytes follow the allocation history
// of the process (not even two sequential runs need agree) and encoding
// them elsewhere than on the output handle would only add to that; the
// other encoders (PixarLog, SGILog, ...) have not been checked.
bool blocksIndependent(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_JPEG:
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

// ------------------------------------------------------------ the run

struct Slot {
  bool done = false;
  bool ok = false;
  Bytes bytes;
  std::vector<HandleMessage> messages;
  // Fields the JPEG encoder adds to its directory as it encodes the first
  // block; the raw writes on the output never run the codec, so the writer
  // copies them from block 0's encoder.
  Bytes jpegTables;
  bool hasJpegTables = false;
  float refBlackWhite[6] = {};
  bool hasRefBlackWhite = false;
  // The block's samples, kept as produced (the encoders swap and reverse
  // their input in place, so workers encode a copy) until the block is
  // written: where the worker's encoder failed, the writer encodes them on
  // the output, as the sequential path would have.
  TiffBuf raw;
  tmsize_t rawSize = -1;  // -1: the block failed to produce
};

// ------------------------------------------------------------ workers' input

// One read-only mapping of the input that every worker's read handle
// reads from where the caller's mode maps the file: a mapping per handle
// would count the file once per worker in the process's resident memory.
// The handles are the library's own file handles otherwise (descriptor,
// read, seek), so they read and report exactly as a handle TIFFOpen gives.
struct SharedMap {
  void* base = nullptr;
  size_t size = 0;
  ~SharedMap() {
    if (base) munmap(base, size);
  }
};

struct WorkerFile {
  int fd = -1;
  const SharedMap* map = nullptr;
};

tmsize_t fileRead(thandle_t h, void* buf, tmsize_t size) {
  const int fd = static_cast<WorkerFile*>(h)->fd;
  auto* p = static_cast<uint8_t*>(buf);
  tmsize_t done = 0;
  ssize_t n = 0;
  while (done < size) {
    n = ::read(fd, p + done, static_cast<size_t>(size - done));
    if (n <= 0) break;
    done += n;
  }
  return n < 0 ? -1 : done;
}
tmsize_t fileWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t fileSeek(thandle_t h, toff_t off, int whence) {
  const off_t r = lseek(static_cast<WorkerFile*>(h)->fd, static_cast<off_t>(off), whence);
  return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
}
int fileClose(thandle_t h) {
  auto* f = static_cast<WorkerFile*>(h);
  const int r = f->fd >= 0 ? ::close(f->fd) : 0;
  f->fd = -1;
  return r;
}
toff_t fileSize(thandle_t h) {
  struct stat st;
  return fstat(static_cast<WorkerFile*>(h)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}
int fileMap(thandle_t h, void** base, toff_t* size) {
  const SharedMap* m = static_cast<WorkerFile*>(h)->map;
  if (!m || !m->base) return 0;
  *base = m->base;
  *size = m->size;
  return 1;
}
void fileUnmap(thandle_t, void*, toff_t) {}

// The mapping, when the mode maps (no 'm') and the file can be mapped.
void mapInput(const char* path, const char* mode, SharedMap* m) {
  if (std::strchr(mode, 'm')) return;
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    void* b = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (b != MAP_FAILED) {
      m->base = b;
      m->size = static_cast<size_t>(st.st_size);
    }
  }
  ::close(fd);
}

struct Worker {
  WorkerFile file;
  BlockReader reader;
  MessageSink readSink, encodeSink;
  TiffPtr enc;
  MemStream stream;
  TiffBuf buf;
  bool accepted = false;  // openWorker said yes: closeWorker is owed
};

struct Run {
  const BlockPipe* p = nullptr;
  uint32_t nblocks = 0;
  tmsize_t blockSize = 0;
  std::string outName;
  std::mutex m;
  std::condition_variable workCv, doneCv;
  uint32_t next = 0;      // next block to claim
  uint32_t written = 0;   // blocks the writer has finished with
  uint32_t limit = 0;     // no block at or past this is claimed
  bool stop = false;      // the workers leave
  uint32_t window = 0;    // blocks in flight at most
  bool inOrder = false;   // the calling thread produces, workers only encode
  uint32_t produced = 0;  // in-order sources: blocks whose samples are ready
  bool fieldsAdded = false;  // the encoder's fields are on the output
  std::vector<Slot> slots;
  PrintedOnce printedOnce;  // the writer's, see oncePerHandle
  SharedMap inputMap;                    // the workers' reads, where mapped
};

TIFF* openEncoder(const BlockFields& f, const char* name, MemStream* s, MessageSink* sink) {
  // Always BigTIFF: a worker's stream grows by every block it encodes, and
  // the header format changes no codec byte.
  const char* mode = f.bigEndian ? "wb8" : "wl8";
  TIFFOpenOptions* o = recordingOptions(sink);
  TIFF* t = TIFFClientOpenExt(name, mode, s, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap, o);
  if (o) TIFFOpenOptionsFree(o);
  if (t && !setEncoderFields(t, f)) {
    TIFFClose(t);
    return nullptr;
  }
  return t;
}

uint32_t howManyBlocks(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Encodes block `block` on `t`. With byRows a strip goes through the
// scanline writer and is flushed at its end, as a program writing its
// rows would have it flushed when it starts the next strip; *failedRow is
// then the row whose write failed.
tmsize_t encodeBlock(TIFF* t, const BlockPipe& p, uint32_t block, uint8_t* buf, tmsize_t n,
                     uint32_t* failedRow = nullptr) {
  const BlockFields& f = *p.fields;
  if (f.tiled) return TIFFWriteEncodedTile(t, block, buf, n);
  if (!p.byRows) return TIFFWriteEncodedStrip(t, block, buf, n);
  const uint32_t rps = f.rowsPerStrip == 0 ? f.length : std::min(f.rowsPerStrip, f.length);
  const tmsize_t line = TIFFScanlineSize(t);
  if (rps == 0 || line <= 0 || n % line != 0) return -1;
  const uint32_t perPlane = howManyBlocks(f.length, rps);
  const uint16_t sample = f.planar == PLANARCONFIG_SEPARATE ? static_cast<uint16_t>(block / perPlane) : 0;
  const uint32_t y0 = (block % perPlane) * rps;
  const uint32_t rows = static_cast<uint32_t>(n / line);
  for (uint32_t r = 0; r < rows; r++) {
    if (TIFFWriteScanline(t, buf + static_cast<size_t>(r) * static_cast<size_t>(line), y0 + r, sample) <= 0) {
      if (failedRow) *failedRow = y0 + r;
      return -1;
    }
  }
  if (!TIFFFlushData(t)) {
    if (failedRow) *failedRow = y0 + rows;
    return -1;
  }
  return n;
}

void snapshotJpegFields(TIFF* t, Slot* s) {
  uint32_t n = 0;
  void* p = nullptr;
  if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &n, &p) && p && n)
    s->hasJpegTables = s->jpegTables.assign(static_cast<const uint8_t*>(p), n);
  float* ref = nullptr;
  if (TIFFGetField(t, TIFFTAG_REFERENCEBLACKWHITE, &ref) && ref) {
    std::memcpy(s->refBlackWhite, ref, sizeof s->refBlackWhite);
    s->hasRefBlackWhite = true;
  }
}

// Encodes `n` bytes of samples at `buf` as block `block` into the slot.
bool encodeInto(Run* run, Worker* w, uint32_t block, uint8_t* buf, tmsize_t n, Slot* s) {
  const BlockFields& f = *run->p->fields;
  MemStream& st = w->stream;
  st.base = st.end;
  st.kept.size = 0;
  if (encodeBlock(w->enc.get(), *run->p, block, buf, n) != n || st.failed) return false;
  uint64_t off = TIFFGetStrileOffset(w->enc.get(), block), cnt = TIFFGetStrileByteCount(w->enc.get(), block);
  bool ok = cnt == 0;
  if (!ok && off >= st.base && off - st.base <= st.kept.size && cnt <= st.kept.size - (off - st.base))
    ok = s->bytes.assign(st.kept.data + (off - st.base), cnt);
  // Any block may be the first one written (the ones before it missing,
  // or another write order): each brings the fields.
  if (ok && f.compression == COMPRESSION_JPEG) snapshotJpegFields(w->enc.get(), s);
  return ok;
}

uint32_t blockAt(const BlockPipe& p, uint32_t position) { return p.order ? p.order[position] : position; }

void noteFailure(const BlockPipe& p, bool produce, uint32_t position, uint32_t row) {
  if (!p.failure || p.failure->failed) return;
  *p.failure = BlockPipeFailure{true, produce, position, blockAt(p, position), row};
}

// The first row of a strip, for a write failure that names no row.
uint32_t firstRow(const BlockFields& f, uint32_t block) {
  if (f.tiled) return 0;
  const uint32_t rps = f.rowsPerStrip == 0 ? f.length : std::min(f.rowsPerStrip, f.length);
  return rps == 0 ? 0 : (block % howManyBlocks(f.length, rps)) * rps;
}

void work(Run* run, Worker* w, uint32_t position, Slot* s) {
  const BlockSource& src = run->p->source;
  const uint32_t block = blockAt(*run->p, position);
  s->ok = false;
  s->hasJpegTables = s->hasRefBlackWhite = false;
  s->bytes.size = 0;
  w->readSink.into = w->encodeSink.into = &s->messages;
  if (!run->inOrder) {
    s->rawSize = src.produce(src.user, &w->reader, block, s->raw.get(), run->blockSize);
    if (s->rawSize > run->blockSize || (s->rawSize < 0 && s->rawSize != kBlockMissing)) s->rawSize = -1;
  }
  if (s->rawSize == kBlockMissing) {
    s->ok = true;
  } else if (s->rawSize >= 0) {
    std::memcpy(w->buf.get(), s->raw.get(), static_cast<size_t>(s->rawSize));
    s->ok = encodeInto(run, w, block, w->buf.get(), s->rawSize, s);
  }
  w->readSink.into = w->encodeSink.into = nullptr;
}

// A worker claims blocks in order: produced ones (in-order sources), or
// any within the window of blocks in flight.
bool claimable(const Run* run) {
  return run->next < run->limit && run->next < (run->inOrder ? run->produced : run->written + run->window);
}

void workerLoop(Run* run, Worker* w) {
  std::unique_lock<std::mutex> lk(run->m);
  for (;;) {
    run->workCv.wait(lk, [&] { return run->stop || claimable(run); });
    if (run->stop) return;
    uint32_t block = run->next++;
    Slot* s = &run->slots[block % run->window];
    lk.unlock();
    work(run, w, block, s);
    lk.lock();
    // A failed block ends the directory: the blocks before it are claimed
    // already, the ones after it would never be written.
    if (!s->ok) run->limit = std::min(run->limit, block + 1);
    s->done = true;
    run->doneCv.notify_one();
  }
}

struct WorkerStart {
  Run* run;
  Worker* worker;
};

void* workerMain(void* arg) {
  auto* st = static_cast<WorkerStart*>(arg);
  workerLoop(st->run, st->worker);
  return nullptr;
}

bool writeRaw(TIFF* out, const BlockFields& f, uint32_t block, const Bytes& b) {
  // TIFFWriteEncodedStrip stores nothing for a block that compresses to no
  // bytes, leaving its offset 0.
  if (b.size == 0) return true;
  tmsize_t n = static_cast<tmsize_t>(b.size);
  return (f.tiled ? TIFFWriteRawTile(out, block, b.data, n) : TIFFWriteRawStrip(out, block, b.data, n)) == n;
}

// The first block brings the fields its encoder added (JPEG); they must be
// on the output before its first raw write, after which the library
// refuses to change them.
bool addEncoderFields(TIFF* out, Slot& s) {
  if (s.hasJpegTables && !TIFFSetField(out, TIFFTAG_JPEGTABLES, static_cast<uint32_t>(s.jpegTables.size), s.jpegTables.data))
    return false;
  float* ref = nullptr;
  if (s.hasRefBlackWhite && !TIFFGetField(out, TIFFTAG_REFERENCEBLACKWHITE, &ref) &&
      !TIFFSetField(out, TIFFTAG_REFERENCEBLACKWHITE, s.refBlackWhite))
    return false;
  return true;
}

void printMessages(Run* run, Slot& s, bool encoderToo) {
  replayMessages(s.messages, run->p->in, run->p->out, &run->printedOnce, encoderToo);
  s.messages.clear();
}

// The group that starts at `pos`, waited for: false when one of its
// blocks failed to produce, after the messages of the group up to it (none
// of the group is then written).
bool groupMade(Run* run, uint32_t pos) {
  const BlockPipe& p = *run->p;
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{pos} + p.groupSize, run->nblocks));
  for (uint32_t q = pos; q < end; q++) {
    Slot& s = run->slots[q % run->window];
    {
      std::unique_lock<std::mutex> lk(run->m);
      // Blocks past one whose encoding failed wait for the writer: it
      // encodes that one itself, block by block.
      run->doneCv.wait(lk, [&] { return s.done || q >= run->limit; });
      if (!s.done) return true;
    }
    if (s.rawSize >= 0 || s.rawSize == kBlockMissing) continue;
    for (uint32_t r = pos; r <= q; r++) printMessages(run, run->slots[r % run->window], true);
    noteFailure(p, true, q, firstRow(*p.fields, blockAt(p, q)));
    std::lock_guard<std::mutex> lk(run->m);
    run->limit = std::min(run->limit, pos);
    run->workCv.notify_all();
    return false;
  }
  return true;
}

// The calling thread's part: the next block in order, its messages printed
// as the sequential path would print them, its bytes written as soon as it
// and every block before it are ready. A block whose encoding failed goes
// through the output's own encoder instead: that prints the encoder's
// messages itself and leaves the output as the sequential path leaves it
// (its strips set up, its codec's state), and should it succeed there, the
// run goes on.
bool writeNext(Run* run) {
  const BlockPipe& p = *run->p;
  const uint32_t pos = run->written;
  if (p.groupSize > 1 && !run->inOrder && pos % p.groupSize == 0 && !groupMade(run, pos)) return false;
  const uint32_t b = blockAt(p, pos);
  Slot& s = run->slots[pos % run->window];
  {
    std::unique_lock<std::mutex> lk(run->m);
    run->doneCv.wait(lk, [&] { return s.done; });
  }
  const bool missing = s.rawSize == kBlockMissing;
  const bool produced = s.rawSize >= 0 || missing;
  const bool encodeHere = produced && !s.ok;
  printMessages(run, s, !encodeHere);
  bool ok = produced;
  uint32_t failedRow = firstRow(*p.fields, b);
  if (encodeHere) {
    ok = encodeBlock(p.out, p, b, s.raw.get(), s.rawSize, &failedRow) == s.rawSize;
    // The output's encoder now holds the fields it made itself.
    if (ok) run->fieldsAdded = true;
  } else if (ok && !missing && s.bytes.size > 0) {
    ok = s.ok && (run->fieldsAdded || addEncoderFields(p.out, s)) && writeRaw(p.out, *p.fields, b, s.bytes);
    run->fieldsAdded = true;
  }
  if (!ok) noteFailure(p, !produced, pos, failedRow);
  std::lock_guard<std::mutex> lk(run->m);
  s.done = false;
  run->written = pos + 1;
  // The output's encoder took a block the worker's could not: the blocks
  // after it are wanted after all.
  if (ok && produced && !s.ok) run->limit = run->nblocks;
  if (!ok) run->limit = std::min(run->limit, pos + 1);
  run->workCv.notify_all();
  return ok;
}

bool writeInOrder(Run* run) {
  bool ok = true;
  while (ok && run->written < run->nblocks) ok = writeNext(run);
  return ok;
}

// In-order sources: the calling thread produces each block with the
// caller's own handle, as the sequential path does (its messages go
// straight to that handle's handlers), and writes the finished blocks
// while the window is full. A block that fails to produce ends the run
// after the blocks before it are written, as in the sequential path.
bool produceInOrder(Run* run) {
  const BlockPipe& p = *run->p;
  const BlockSource& src = p.source;
  BlockReader r;
  r.in = p.in;
  r.fields = p.fields;
  if (src.openWorker && !src.openWorker(src.user, &r)) return false;
  bool ok = true, produced = true;
  for (uint32_t b = 0; ok && produced && b < run->nblocks; b++) {
    while (ok && b >= run->written + run->window) ok = writeNext(run);
    if (!ok) break;
    Slot& s = run->slots[b % run->window];
    const tmsize_t n = src.produce(src.user, &r, blockAt(p, b), s.raw.get(), run->blockSize);
    produced = (n >= 0 && n <= run->blockSize) || n == kBlockMissing;
    if (!produced) {
      // Written first: the blocks before it may still fail.
      while (ok && run->written < run->produced) ok = writeNext(run);
      if (ok) noteFailure(p, true, b, firstRow(*p.fields, blockAt(p, b)));
      break;
    }
    s.rawSize = n;
    std::lock_guard<std::mutex> lk(run->m);
    run->produced = b + 1;
    run->workCv.notify_all();
  }
  while (ok && run->written < run->produced) ok = writeNext(run);
  if (src.closeWorker) src.closeWorker(src.user, &r);
  return ok && produced;
}

bool openWorker(Run* run, Worker* w) {
  const BlockPipe& p = *run->p;
  w->reader.fields = p.fields;
  w->readSink.errors = &w->reader.errors;
  w->encodeSink.fromOutput = true;
  w->enc.reset(openEncoder(*p.fields, run->outName.c_str(), &w->stream, &w->encodeSink));
  if (!w->enc) return false;
  w->buf = allocZeroed(run->blockSize);
  if (!w->buf) return false;
  if (run->inOrder) return true;  // the calling thread reads
  w->file.fd = ::open(p.inPath, O_RDONLY);
  if (w->file.fd < 0) return false;
  w->file.map = &run->inputMap;
  TIFFOpenOptions* o = recordingOptions(&w->readSink);
  TIFF* in = TIFFClientOpenExt(p.inPath, p.inMode, &w->file, fileRead, fileWrite, fileSeek, fileClose, fileSize,
                               fileMap, fileUnmap, o);
  if (o) TIFFOpenOptionsFree(o);
  if (!in) {
    fileClose(&w->file);
    return false;
  }
  w->reader.in = in;
  const uint64_t dir = TIFFCurrentDirOffset(p.in);
  if (TIFFCurrentDirOffset(in) != dir && !TIFFSetSubDirectory(in, dir)) return false;
  // Strip and tile offsets the library loads on first use would otherwise
  // bring their messages (printed once already by the caller's handle)
  // into the first block of every worker.
  (void)TIFFGetStrileOffset(in, 0);
  if (p.source.openWorker && !p.source.openWorker(p.source.user, &w->reader)) return false;
  w->accepted = true;
  return true;
}

void closeWorker(Run* run, Worker* w) {
  const BlockSource& src = run->p->source;
  if (w->accepted && src.closeWorker) src.closeWorker(src.user, &w->reader);
  // The encoder's directory is of no use: closed read-only, it is not
  // written.
  if (w->enc) TIFFSetMode(w->enc.get(), O_RDONLY);
  w->enc.reset();
  if (w->reader.in) TIFFClose(w->reader.in);
  w->reader.in = nullptr;
}

// Each group made in full, then encoded block by block.
bool runSequentialGroups(const BlockPipe& p, BlockReader& r, uint32_t nblocks, tmsize_t blockSize) {
  const BlockSource& src = p.source;
  const uint32_t group = std::min(p.groupSize, nblocks);
  std::vector<TiffBuf> bufs(group);
  std::vector<tmsize_t> sizes(group);
  for (TiffBuf& b : bufs)
    if (!(b = allocZeroed(blockSize))) return false;
  for (uint32_t pos = 0; pos < nblocks; pos += group) {
    const uint32_t n = std::min(group, nblocks - pos);
    for (uint32_t i = 0; i < n; i++) {
      sizes[i] = src.produce(src.user, &r, blockAt(p, pos + i), bufs[i].get(), blockSize);
      if ((sizes[i] < 0 && sizes[i] != kBlockMissing) || sizes[i] > blockSize) {
        noteFailure(p, true, pos + i, firstRow(*p.fields, blockAt(p, pos + i)));
        return false;
      }
    }
    for (uint32_t i = 0; i < n; i++) {
      if (sizes[i] == kBlockMissing) continue;
      const uint32_t b = blockAt(p, pos + i);
      uint32_t failedRow = firstRow(*p.fields, b);
      if (encodeBlock(p.out, p, b, bufs[i].get(), sizes[i], &failedRow) != sizes[i]) {
        noteFailure(p, false, pos + i, failedRow);
        return false;
      }
    }
  }
  return true;
}

bool runSequential(const BlockPipe& p, uint32_t nblocks, tmsize_t blockSize) {
  const BlockSource& src = p.source;
  BlockReader r;
  r.in = p.in;
  r.fields = p.fields;
  if (src.openWorker && !src.openWorker(src.user, &r)) return false;
  if (p.groupSize > 1) {
    bool ok = runSequentialGroups(p, r, nblocks, blockSize);
    if (src.closeWorker) src.closeWorker(src.user, &r);
    return ok;
  }
  TiffBuf buf = allocZeroed(blockSize);
  bool ok = buf != nullptr;
  for (uint32_t pos = 0; pos < nblocks && ok; pos++) {
    const uint32_t b = blockAt(p, pos);
    tmsize_t n = src.produce(src.user, &r, b, buf.get(), blockSize);
    if (n == kBlockMissing) continue;
    uint32_t failedRow = firstRow(*p.fields, b);
    const bool produced = n >= 0 && n <= blockSize;
    ok = produced && encodeBlock(p.out, p, b, buf.get(), n, &failedRow) == n;
    if (!ok) noteFailure(p, !produced, pos, failedRow);
  }
  if (src.closeWorker) src.closeWorker(src.user, &r);
  return ok;
}

bool runParallel(Run* run, unsigned nthreads) {
  std::vector<Worker> workers(nthreads);
  unsigned opened = 0;
  for (Worker& w : workers) {
    if (!openWorker(run, &w)) {
      closeWorker(run, &w);
      break;
    }
    opened++;
  }
  if (opened < 2) {
    for (Worker& w : workers) closeWorker(run, &w);
    if (run->inOrder) return runSequential(*run->p, run->nblocks, run->blockSize);
    // No second read handle (out of descriptors, say): the caller's reads.
    run->inOrder = true;
    return runParallel(run, nthreads);
  }
  // About two blocks per worker in flight (their samples and their
  // compressed bytes): one being encoded, one waiting for the blocks
  // before it.
  run->window = std::min(2 * opened, run->nblocks);
  // A whole group in flight, and the workers busy on the next meanwhile.
  const uint32_t group = run->p->groupSize;
  if (group > 1 && !run->inOrder)
    run->window = static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(run->window, uint64_t{group} + opened), run->nblocks));
  run->slots = std::vector<Slot>(run->window);
  run->limit = run->nblocks;
  bool buffers = true;
  for (Slot& s : run->slots) buffers = buffers && (s.raw = allocZeroed(run->blockSize)) != nullptr;
  if (!buffers) {
    for (Worker& w : workers) closeWorker(run, &w);
    return runSequential(*run->p, run->nblocks, run->blockSize);
  }
  // pthread_create, not std::thread: a process at its thread limit gets a
  // status to act on rather than an exception.
  std::vector<pthread_t> threads(opened);
  std::vector<WorkerStart> starts(opened);
  unsigned started = 0;
  for (; started < opened; started++) {
    starts[started] = {run, &workers[started]};
    if (pthread_create(&threads[started], nullptr, workerMain, &starts[started]) != 0) break;
  }
  bool ok = false;
  if (started > 0) ok = run->inOrder ? produceInOrder(run) : writeInOrder(run);
  {
    std::lock_guard<std::mutex> lk(run->m);
    run->stop = true;
    run->workCv.notify_all();
  }
  for (unsigned i = 0; i < started; i++) pthread_join(threads[i], nullptr);
  for (Worker& w : workers) closeWorker(run, &w);
  // No thread could start and nothing was written: today's path.
  if (started == 0) return runSequential(*run->p, run->nblocks, run->blockSize);
  return ok;
}

}  // namespace

unsigned blockPipeThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool describeOutput(TIFF* out, BlockFields* f) {
  *f = BlockFields();
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  if (!TIFFGetField(out, TIFFTAG_IMAGEWIDTH, &f->width) || !TIFFGetField(out, TIFFTAG_IMAGELENGTH, &f->length))
    return false;
  TIFFGetFieldDefaulted(out, TIFFTAG_BITSPERSAMPLE, &f->bitsPerSample);
  TIFFGetFieldDefaulted(out, TIFFTAG_SAMPLESPERPIXEL, &f->samplesPerPixel);
  TIFFGetFieldDefaulted(out, TIFFTAG_PLANARCONFIG, &f->planar);
  TIFFGetFieldDefaulted(out, TIFFTAG_SAMPLEFORMAT, &f->sampleFormat);
  TIFFGetFieldDefaulted(out, TIFFTAG_FILLORDER, &f->fillOrder);
  if (!TIFFGetField(out, TIFFTAG_PHOTOMETRIC, &f->photometric)) return false;
  uint16_t nextra = 0;
  uint16_t* extra = nullptr;
  if (TIFFGetField(out, TIFFTAG_EXTRASAMPLES, &nextra, &extra) && extra) f->extraSamples.assign(extra, extra + nextra);
  if (f->photometric == PHOTOMETRIC_YCBCR)
    TIFFGetFieldDefaulted(out, TIFFTAG_YCBCRSUBSAMPLING, &f->ycbcrSubsampling[0], &f->ycbcrSubsampling[1]);
  f->tiled = TIFFIsTiled(out) != 0;
  if (f->tiled) {
    if (!TIFFGetField(out, TIFFTAG_TILEWIDTH, &f->tileWidth) || !TIFFGetField(out, TIFFTAG_TILELENGTH, &f->tileLength))
      return false;
  } else if (!TIFFGetField(out, TIFFTAG_ROWSPERSTRIP, &f->rowsPerStrip)) {
    return false;
  }
  f->bigEndian = TIFFIsBigEndian(out) != 0;
  f->bigTiff = TIFFIsBigTIFF(out) != 0;
  TIFFGetFieldDefaulted(out, TIFFTAG_COMPRESSION, &f->compression);
  if (TIFFGetField(out, TIFFTAG_PREDICTOR, &u16)) f->predictor = u16;
  int v = 0;
  switch (f->compression) {
    case COMPRESSION_JPEG:
      if (TIFFGetField(out, TIFFTAG_JPEGQUALITY, &v)) f->jpegQuality = v;
      if (TIFFGetField(out, TIFFTAG_JPEGCOLORMODE, &v)) f->jpegColorMode = v;
      if (TIFFGetField(out, TIFFTAG_JPEGTABLESMODE, &v)) f->jpegTablesMode = v;
      break;
    case COMPRESSION_CCITTFAX3:
      if (TIFFGetField(out, TIFFTAG_GROUP3OPTIONS, &u32)) f->group3Options = static_cast<int>(u32);
      [[fallthrough]];
    case COMPRESSION_CCITTFAX4:
      if (TIFFGetField(out, TIFFTAG_FAXMODE, &v)) f->faxMode = v;
      break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      if (TIFFGetField(out, TIFFTAG_ZIPQUALITY, &v)) f->zipQuality = v;
      break;
    case COMPRESSION_ZSTD:
      if (TIFFGetField(out, TIFFTAG_ZSTD_LEVEL, &v)) f->zstdLevel = v;
      break;
    case COMPRESSION_LZMA:
      if (TIFFGetField(out, TIFFTAG_LZMAPRESET, &v)) f->lzmaPreset = v;
      break;
    case COMPRESSION_WEBP:
      if (TIFFGetField(out, TIFFTAG_WEBP_LEVEL, &v)) f->webpLevel = v;
      if (TIFFGetField(out, TIFFTAG_WEBP_LOSSLESS, &v)) f->webpLossless = v;
      break;
    case COMPRESSION_LERC: {
      double d = 0;
      if (TIFFGetField(out, TIFFTAG_LERC_MAXZERROR, &d)) f->lercMaxZError = d;
      if (TIFFGetField(out, TIFFTAG_LERC_ADD_COMPRESSION, &v)) f->lercAddCompression = v;
      break;
    }
    default:
      break;
  }
  return true;
}

bool runBlockPipe(const BlockPipe& p) {
  if (!p.out || !p.fields || !p.source.produce) return false;
  const bool tiled = TIFFIsTiled(p.out) != 0;
  if (tiled != p.fields->tiled) return false;
  const uint32_t nblocks = tiled ? TIFFNumberOfTiles(p.out) : TIFFNumberOfStrips(p.out);
  const tmsize_t blockSize = tiled ? TIFFTileSize(p.out) : TIFFStripSize(p.out);
  if (blockSize <= 0) return false;
  unsigned nthreads = p.threads ? p.threads : blockPipeThreads();
  nthreads = std::min<uint64_t>(nthreads, nblocks);
  if (nthreads < 2 || !p.in || !blocksIndependent(p.fields->compression)) return runSequential(p, nblocks, blockSize);
  // Any producer can run in order on the caller's handle, as it does in the
  // sequential path; without a path to open more handles it does.
  const bool inOrder = p.source.inOrder || !p.inPath;
  Run run;
  run.inOrder = inOrder;
  run.p = &p;
  run.nblocks = nblocks;
  run.blockSize = blockSize;
  run.outName = TIFFFileName(p.out);
  if (!inOrder) mapInput(p.inPath, p.inMode, &run.inputMap);
  return runParallel(&run, nthreads);
}

// ------------------------------------------------------------ plain copies

tmsize_t readSameBlock(void*, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size) {
  return r->fields->tiled ? TIFFReadEncodedTile(r->in, block, buf, size) : TIFFReadEncodedStrip(r->in, block, buf, size);
}

tmsize_t readRestripedBlock(void*, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size) {
  TIFF* in = r->in;
  const BlockFields& f = *r->fields;
  uint32_t inRows = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &inRows);
  inRows = std::min(inRows, f.length);
  const uint32_t outRows = std::min(f.rowsPerStrip, f.length);
  if (inRows == 0 || outRows == 0) return -1;
  const uint32_t outPerPlane = howManyBlocks(f.length, outRows);
  const uint32_t inPerPlane = howManyBlocks(f.length, inRows);
  const uint32_t plane = block / outPerPlane;
  const uint32_t y0 = (block % outPerPlane) * outRows;
  const uint32_t y1 = std::min<uint64_t>(f.length, uint64_t{y0} + outRows);
  const tmsize_t line = TIFFScanlineSize(in);
  const tmsize_t inStripSize = TIFFStripSize(in);
  uint64_t total = 0;
  if (line <= 0 || inStripSize <= 0 || !checkedSize({y1 - y0, static_cast<uint64_t>(line)}, &total) ||
      total > static_cast<uint64_t>(size))
    return -1;
  for (uint32_t y = y0; y < y1;) {
    const uint32_t strip = plane * inPerPlane + y / inRows;
    if (r->scratchKey != strip) {
      r->scratchKey = -1;
      if (r->scratchSize < inStripSize) {
        r->scratch = allocZeroed(inStripSize);
        r->scratchSize = r->scratch ? inStripSize : 0;
        if (!r->scratch) return -1;
      }
      if (TIFFReadEncodedStrip(in, strip, r->scratch.get(), inStripSize) < 0) return -1;
      r->scratchKey = strip;
    }
    const uint32_t first = y % inRows;
    const uint32_t rows = std::min(y1 - y, inRows - first);
    std::memcpy(buf + static_cast<size_t>(y - y0) * line, r->scratch.get() + static_cast<size_t>(first) * line,
                static_cast<size_t>(rows) * line);
    y += rows;
  }
  return static_cast<tmsize_t>(total);
}

namespace {

// ------------------------------------------------------------ any layout

// The input blocks an in-order region copy has decoded, kept while the
// output blocks that follow are likely to need them again: a band of the
// image as high as the blocks that cover an output block.
struct RegionCache {
  bool tiled = false, separate = false;
  uint32_t blockWidth = 0, blockLength = 0;  // input strips: the width, RowsPerStrip
  uint32_t across = 0, perPlane = 0;         // input blocks per block row, per plane
  uint32_t nblocks = 0;
  tmsize_t blockSize = 0, blockRow = 0;      // bytes of an input block, of one of its rows
  struct Entry {
    TiffBuf data;
    int64_t index = -1;
  };
  // Filled in turn: the blocks are needed band after band, and an entry is
  // reused only after every other one, by which time the output blocks
  // that needed it are done.
  std::vector<Entry> entries;
  size_t nextEntry = 0;
  TiffBuf slotOf;  // int32 per input block: its entry + 1, or 0
};

// Input block `index`, decoded, or null after the library's message.
const uint8_t* inputBlock(BlockReader* r, RegionCache* c, uint32_t index) {
  if (index >= c->nblocks) return nullptr;
  auto* slotOf = reinterpret_cast<int32_t*>(c->slotOf.get());
  if (slotOf[index]) return c->entries[static_cast<size_t>(slotOf[index] - 1)].data.get();
  const size_t victim = c->nextEntry;
  c->nextEntry = (victim + 1) % c->entries.size();
  RegionCache::Entry& e = c->entries[victim];
  if (e.index >= 0) slotOf[e.index] = 0;
  e.index = -1;
  if (!e.data) e.data = allocZeroed(c->blockSize);
  if (!e.data) return nullptr;
  const tmsize_t n = c->tiled ? TIFFReadEncodedTile(r->in, index, e.data.get(), c->blockSize)
                              : TIFFReadEncodedStrip(r->in, index, e.data.get(), c->blockSize);
  if (n < 0) return nullptr;
  e.index = index;
  slotOf[index] = static_cast<int32_t>(victim + 1);
  return e.data.get();
}

}  // namespace

bool openRegionCache(void*, BlockReader* r) {
  TIFF* in = r->in;
  const BlockFields& f = *r->fields;
  auto* c = new (std::nothrow) RegionCache;
  if (!c) return false;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
  c->tiled = TIFFIsTiled(in) != 0;
  c->separate = planar == PLANARCONFIG_SEPARATE;
  if (c->tiled) {
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &c->blockWidth);
    TIFFGetField(in, TIFFTAG_TILELENGTH, &c->blockLength);
    c->blockSize = TIFFTileSize(in);
    c->blockRow = TIFFTileRowSize(in);
    c->nblocks = TIFFNumberOfTiles(in);
  } else {
    c->blockWidth = f.width;
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &c->blockLength);
    c->blockLength = std::min(c->blockLength, f.length);
    c->blockSize = TIFFStripSize(in);
    c->blockRow = TIFFScanlineSize(in);
    c->nblocks = TIFFNumberOfStrips(in);
  }
  bool ok = c->nblocks && c->blockWidth && c->blockLength && c->blockSize > 0 && c->blockRow > 0;
  if (ok) {
    c->across = howManyBlocks(f.width, c->blockWidth);
    c->perPlane = c->across * howManyBlocks(f.length, c->blockLength);
    // Enough for every input block under one output block, twice over in
    // height (an output block may straddle two input block rows), for
    // every plane.
    const uint32_t outW = f.tiled ? f.tileWidth : f.width;
    const uint32_t outL = f.tiled ? f.tileLength : std::min(f.rowsPerStrip, f.length);
    const uint64_t planes = c->separate ? f.samplesPerPixel : 1;
    const uint64_t cols = uint64_t{howManyBlocks(outW, c->blockWidth)} + 1;
    const uint64_t rows = uint64_t{howManyBlocks(outL, c->blockLength)} + 1;
    const uint64_t want = cols * rows * planes;
    c->entries.resize(static_cast<size_t>(std::min<uint64_t>(want, c->nblocks)));
    c->slotOf = allocZeroed(static_cast<tmsize_t>(c->nblocks) * static_cast<tmsize_t>(sizeof(int32_t)));
    ok = c->slotOf != nullptr;
  }
  if (!ok) {
    delete c;
    TIFFErrorExtR(in, TIFFFileName(in), "Out of memory for the input blocks of a layout change");
    return false;
  }
  r->state = c;
  return true;
}

void closeRegionCache(void*, BlockReader* r) {
  delete static_cast<RegionCache*>(r->state);
  r->state = nullptr;
}

tmsize_t readRegionBlock(void*, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size) {
  auto* c = static_cast<RegionCache*>(r->state);
  const BlockFields& f = *r->fields;
  if (!c) return -1;
  const bool outSeparate = f.planar == PLANARCONFIG_SEPARATE;
  const uint32_t spp = f.samplesPerPixel, bps = f.bitsPerSample;
  const uint32_t outW = f.tiled ? f.tileWidth : f.width;
  const uint32_t outL = f.tiled ? f.tileLength : std::min(f.rowsPerStrip, f.length);
  const uint32_t outAcross = howManyBlocks(f.width, outW);
  const uint32_t perPlane = outAcross * howManyBlocks(f.length, outL);
  const uint32_t plane = block / perPlane, k = block % perPlane;
  const uint32_t x0 = (k % outAcross) * outW, y0 = (k / outAcross) * outL;
  const uint32_t copyW = std::min(outW, f.width - x0), rows = std::min(outL, f.length - y0);
  const uint64_t outPixelBits = uint64_t{outSeparate ? 1u : spp} * bps;
  const uint64_t inPixelBits = uint64_t{c->separate ? 1u : spp} * bps;
  const size_t outLine = static_cast<size_t>((outW * outPixelBits + 7) / 8);
  const uint64_t total = uint64_t{f.tiled ? outL : rows} * outLine;
  if (total > static_cast<uint64_t>(size)) return -1;
  if (f.tiled && (copyW < outW || rows < outL)) std::memset(buf, 0, static_cast<size_t>(total));
  const size_t ss = bps / 8;  // bytes per sample, where planes are taken apart or put together
  for (uint32_t y = y0; y < y0 + rows; y++) {
    uint8_t* orow = buf + static_cast<size_t>(y - y0) * outLine;
    const uint32_t by = y / c->blockLength, iy = y % c->blockLength;
    for (uint32_t x = x0; x < x0 + copyW;) {
      const uint32_t bx = x / c->blockWidth, ix = x % c->blockWidth;
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(x0 + copyW, uint64_t{bx + 1} * c->blockWidth));
      const uint32_t n = end - x;
      const uint32_t first = by * c->across + bx;
      uint8_t* to = orow + static_cast<size_t>((x - x0) * outPixelBits / 8);
      if (c->separate == outSeparate) {
        const uint8_t* b = inputBlock(r, c, (c->separate ? plane * c->perPlane : 0) + first);
        if (!b) return -1;
        std::memcpy(to, b + static_cast<size_t>(iy) * c->blockRow + static_cast<size_t>(ix * inPixelBits / 8),
                    static_cast<size_t>((n * inPixelBits + 7) / 8));
      } else if (outSeparate) {
        const uint8_t* b = inputBlock(r, c, first);
        if (!b) return -1;
        const uint8_t* from = b + static_cast<size_t>(iy) * c->blockRow + (static_cast<size_t>(ix) * spp + plane) * ss;
        for (uint32_t i = 0; i < n; i++) std::memcpy(to + i * ss, from + static_cast<size_t>(i) * spp * ss, ss);
      } else {
        for (uint32_t p = 0; p < spp; p++) {
          const uint8_t* b = inputBlock(r, c, p * c->perPlane + first);
          if (!b) return -1;
          const uint8_t* from = b + static_cast<size_t>(iy) * c->blockRow + static_cast<size_t>(ix) * ss;
          for (uint32_t i = 0; i < n; i++) std::memcpy(to + (static_cast<size_t>(i) * spp + p) * ss, from + i * ss, ss);
        }
      }
      x = end;
    }
  }
  return static_cast<tmsize_t>(total);
}

BlockSource chooseDefaultSource(TIFF* in, const BlockFields& f) {
  BlockSource s;
  uint16_t bps = 0, spp = 0, planar = 0, photometric = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  uint32_t w = 0, l = 0;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &l);
  if (w != f.width || l != f.length || bps != f.bitsPerSample || spp != f.samplesPerPixel) return s;
  const bool tiled = TIFFIsTiled(in) != 0;
  uint32_t tw = 0, tl = 0, rps = 0;
  if (tiled) {
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
  } else {
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  }
  if (planar == f.planar && tiled == f.tiled &&
      (tiled ? tw == f.tileWidth && tl == f.tileLength : std::min(rps, l) == std::min(f.rowsPerStrip, f.length))) {
    s.produce = readSameBlock;
    return s;
  }
  // Rows of subsampled YCbCr come in pairs or fours, so a row or column cut
  // is not a sample cut there; samples narrower than a byte are only moved
  // whole rows of bytes at a time, not taken apart into planes.
  uint16_t sh = 1, sv = 1;
  if (photometric == PHOTOMETRIC_YCBCR) TIFFGetFieldDefaulted(in, TIFFTAG_YCBCRSUBSAMPLING, &sh, &sv);
  if (sh != 1 || sv != 1 || (planar != f.planar && bps % 8 != 0)) return s;
  // Consecutive output blocks share input blocks: one reader keeps what it
  // decoded, where workers would each decode it again.
  s.inOrder = true;
  if (planar == f.planar && !tiled && !f.tiled) {
    s.produce = readRestripedBlock;
  } else {
    s.produce = readRegionBlock;
    s.openWorker = openRegionCache;
    s.closeWorker = closeRegionCache;
  }
  return s;
}

}  // namespace pix
