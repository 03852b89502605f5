#include "common/fetchahead.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "common/blockpipe.h"

namespace pix {

namespace {

// The sink first: it outlives the handle whose handlers write to it.
struct Worker {
  MessageSink sink;
  TiffPtr in;
  TiffBuf scratch;
};

unsigned workersWanted(const FetchAhead& f) {
  const unsigned cpus = f.threads ? f.threads : blockPipeThreads();
  return static_cast<unsigned>(std::min<uint64_t>(cpus, f.count));
}

}  // namespace

struct WorkerStart {
  FetchRun* run;
  Worker* worker;
};

struct FetchRun {
  const FetchAhead* f = nullptr;
  std::vector<Worker> workers;
  std::vector<FetchSlot> slots;
  std::vector<int64_t> ready;  // per slot: the job fetched into it, or -1
  std::mutex m;
  std::condition_variable cv;
  uint32_t next = 0;      // next job to claim
  uint32_t consumed = 0;  // jobs the calling thread has released
  bool stop = false;
  std::vector<pthread_t> threads;
  std::vector<WorkerStart> starts;  // read by the workers as they begin
};

namespace {

void* workerMain(void* arg) {
  FetchRun* run = static_cast<WorkerStart*>(arg)->run;
  Worker* w = static_cast<WorkerStart*>(arg)->worker;
  const FetchAhead& f = *run->f;
  const uint32_t window = static_cast<uint32_t>(run->slots.size());
  const FetchWorker fw{w->in.get(), w->scratch.get(), static_cast<unsigned>(w - run->workers.data())};
  std::unique_lock<std::mutex> lk(run->m);
  for (;;) {
    run->cv.wait(lk, [&] { return run->stop || run->next >= f.count || run->next < uint64_t{run->consumed} + window; });
    if (run->stop || run->next >= f.count) return nullptr;
    const uint32_t job = run->next++;
    FetchSlot& s = run->slots[job % window];
    lk.unlock();
    s.messages.clear();
    w->sink.into = &s.messages;
    f.fetch(f.user, fw, job, s);
    w->sink.into = nullptr;
    lk.lock();
    run->ready[s.index] = job;
    run->cv.notify_all();
  }
}

}  // namespace

TIFF* openReadWorker(TIFF* in, const char* path, const char* mode, MessageSink* sink, tmsize_t blockSize) {
  char fdpath[64];
  if (!path) {
    std::snprintf(fdpath, sizeof fdpath, "/proc/self/fd/%d", TIFFFileno(in));
    path = fdpath;
  }
  TIFFOpenOptions* o = recordingOptions(sink);
  if (!o) return nullptr;
  TiffPtr t(TIFFOpenExt(path, mode, o));
  TIFFOpenOptionsFree(o);
  if (!t) return nullptr;
  TIFFSetFileName(t.get(), TIFFFileName(in));
  const uint64_t dir = TIFFCurrentDirOffset(in);
  if (TIFFCurrentDirOffset(t.get()) != dir && !TIFFSetSubDirectory(t.get(), dir)) return nullptr;
  // The block offsets, loaded on first use, would otherwise bring their
  // messages (the caller's handle printed them) into the first job.
  (void)TIFFGetStrileOffset(t.get(), 0);
  // Before the sizes are compared: decoding YCbCr to RGB changes them.
  int mode_in = 0, mode_w = 0;
  if (TIFFGetField(in, TIFFTAG_JPEGCOLORMODE, &mode_in) &&
      !(TIFFGetField(t.get(), TIFFTAG_JPEGCOLORMODE, &mode_w) && mode_w == mode_in) &&
      !TIFFSetField(t.get(), TIFFTAG_JPEGCOLORMODE, mode_in))
    return nullptr;
  if (TIFFIsTiled(t.get()) != TIFFIsTiled(in) || TIFFNumberOfStrips(t.get()) != TIFFNumberOfStrips(in))
    return nullptr;
  if (blockSize && (TIFFIsTiled(t.get()) ? TIFFTileSize(t.get()) : TIFFStripSize(t.get())) != blockSize)
    return nullptr;
  return t.release();
}

unsigned fetchAheadSlots(const FetchAhead& f) {
  return static_cast<unsigned>(std::min<uint64_t>(2 * uint64_t{workersWanted(f)}, f.count));
}

FetchRun* startFetchAhead(const FetchAhead& f) {
  const unsigned wanted = workersWanted(f);
  if (wanted < 2 || !f.fetch) return nullptr;
  FetchRun* run = new (std::nothrow) FetchRun;
  if (!run) return nullptr;
  run->f = &f;
  run->workers = std::vector<Worker>(wanted);
  unsigned opened = 0;
  for (; opened < wanted; opened++) {
    Worker& w = run->workers[opened];
    if (f.in) {
      w.in.reset(openReadWorker(f.in, f.path, f.mode, &w.sink, f.blockSize));
      if (!w.in) break;
    }
    if (f.scratchBytes && !(w.scratch = allocZeroed(static_cast<tmsize_t>(f.scratchBytes)))) break;
  }
  run->workers.resize(opened);
  if (opened < 2) {
    delete run;
    return nullptr;
  }
  // About two jobs per worker in flight: one being fetched, one waiting for
  // the jobs before it to be taken.
  const unsigned window = static_cast<unsigned>(std::min<uint64_t>(2 * uint64_t{opened}, f.count));
  run->slots = std::vector<FetchSlot>(window);
  run->ready.assign(window, -1);
  for (unsigned i = 0; i < window; i++) {
    FetchSlot& s = run->slots[i];
    s.index = i;
    if (f.slotBytes && !(s.data = allocZeroed(static_cast<tmsize_t>(f.slotBytes)))) {
      delete run;
      return nullptr;
    }
  }
  // pthread_create, not std::thread: a process at its thread limit gets a
  // status to act on rather than an exception.
  run->threads.resize(opened);
  run->starts.resize(opened);
  unsigned started = 0;
  for (; started < opened; started++) {
    run->starts[started] = {run, &run->workers[started]};
    if (pthread_create(&run->threads[started], nullptr, workerMain, &run->starts[started]) != 0) break;
  }
  run->threads.resize(started);
  if (started == 0) {
    delete run;
    return nullptr;
  }
  return run;
}

FetchSlot& awaitFetched(FetchRun* run, uint32_t job) {
  const unsigned slot = job % static_cast<unsigned>(run->slots.size());
  std::unique_lock<std::mutex> lk(run->m);
  run->cv.wait(lk, [&] { return run->ready[slot] == static_cast<int64_t>(job); });
  return run->slots[slot];
}

void releaseFetched(FetchRun* run) {
  {
    std::lock_guard<std::mutex> lk(run->m);
    run->ready[run->consumed % run->slots.size()] = -1;
    run->consumed++;
  }
  run->cv.notify_all();
}

void stopFetchAhead(FetchRun* run) {
  if (!run) return;
  {
    std::lock_guard<std::mutex> lk(run->m);
    run->stop = true;
  }
  run->cv.notify_all();
  for (pthread_t& t : run->threads) pthread_join(t, nullptr);
  delete run;  // the workers' handles close with it
}

FetchOutcome runFetchAhead(const FetchAhead& f, bool (*consume)(void* user, uint32_t job, FetchSlot& s)) {
  FetchRun* run = startFetchAhead(f);
  if (!run) return FetchOutcome::NotRun;
  FetchOutcome outcome = FetchOutcome::Done;
  for (uint32_t job = 0; job < f.count; job++) {
    FetchSlot& s = awaitFetched(run, job);
    const bool goOn = consume(f.user, job, s);
    if (!goOn) {
      outcome = FetchOutcome::Stopped;
      break;
    }
    releaseFetched(run);
  }
  stopFetchAhead(run);
  return outcome;
}

}  // namespace pix
