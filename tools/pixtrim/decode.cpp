// Decoding the blocks of an image on worker threads, each with a read handle
// of its own, while the calling thread takes the results in block order:
// it prints each block's messages through its own handle (so they reach the
// error count and the library's handler as they would have, with the same
// text and in the same order) and then judges and places the block. After
// the first block it refuses, nothing more is printed or placed.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/blockpipe.h"
#include "common/memory.h"
#include "pixtrim.h"

namespace pixtrim {

namespace {

struct Message {
  bool error = false;
  bool hasModule = false;
  std::string module;
  std::string text;
};

// Where a worker handle's messages go: the block being fetched has its own
// list; outside a block (the open and the directory read, which the
// caller's handle has reported already) they are dropped.
struct Sink {
  std::vector<Message>* into = nullptr;
};

void record(Sink* s, bool error, const char* module, const char* fmt, va_list ap) {
  if (!s->into) return;
  char small[512];
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  Message m;
  m.error = error;
  m.hasModule = module != nullptr;
  if (module) m.module = module;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    m.text = small;
  } else if (n >= 0) {
    m.text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(m.text.data(), m.text.size(), fmt, again);
    m.text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  s->into->push_back(std::move(m));
}

int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  record(static_cast<Sink*>(user), true, module, fmt, ap);
  return 1;  // printed by the calling thread, in block order
}
int onWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  record(static_cast<Sink*>(user), false, module, fmt, ap);
  return 1;
}

// A warning a codec gives once per read handle, on the first block that
// needs it: one handle reading every block prints it once, so only its
// first appearance among the workers' blocks is printed.
bool oncePerHandle(const Message& m) {
  return !m.error && m.hasModule && m.module == "LZWPreDecode" && m.text == "Old-style LZW codes, convert file";
}

struct Slot {
  pix::TiffBuf data;
  Fetched fetched;
  std::vector<Message> messages;
  bool done = false;
};

struct Worker {
  pix::TiffPtr in;
  Sink sink;
};

struct Run {
  const FetchJobs* jobs = nullptr;
  std::vector<Slot> slots;
  std::mutex m;
  std::condition_variable workCv, doneCv;
  uint32_t next = 0;      // next job to claim
  uint32_t consumed = 0;  // jobs the calling thread has finished with
  bool stop = false;
};

void workerLoop(Run* run, Worker* w) {
  const FetchJobs& j = *run->jobs;
  const uint32_t window = static_cast<uint32_t>(run->slots.size());
  std::unique_lock<std::mutex> lk(run->m);
  for (;;) {
    run->workCv.wait(lk, [&] { return run->stop || (run->next < j.count && run->next < run->consumed + window); });
    if (run->stop) return;
    const uint32_t job = run->next++;
    Slot& s = run->slots[job % window];
    lk.unlock();
    s.messages.clear();
    s.fetched = Fetched{};
    w->sink.into = &s.messages;
    j.fetch(j.user, w->in.get(), job, s.data.get(), &s.fetched);
    w->sink.into = nullptr;
    lk.lock();
    s.done = true;
    run->doneCv.notify_all();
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

// A read handle of its own on the caller's directory, with the read-side
// settings the caller gave its handle; false when one cannot be had.
bool openWorker(const FetchJobs& j, Worker* w) {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  if (!o) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(o, onError, &w->sink);
  TIFFOpenOptionsSetWarningHandlerExtR(o, onWarning, &w->sink);
  w->in.reset(TIFFOpenExt(j.path, kInputMode, o));
  TIFFOpenOptionsFree(o);
  if (!w->in) return false;
  TIFF* in = w->in.get();
  const uint64_t dir = TIFFCurrentDirOffset(j.in);
  if (TIFFCurrentDirOffset(in) != dir && !TIFFSetSubDirectory(in, dir)) return false;
  // The block offsets, loaded on first use, would otherwise bring their
  // messages (the caller's handle printed them) into the first block.
  (void)TIFFGetStrileOffset(in, 0);
  int mode = 0;
  if (TIFFGetField(j.in, TIFFTAG_JPEGCOLORMODE, &mode) && !TIFFSetField(in, TIFFTAG_JPEGCOLORMODE, mode)) return false;
  return true;
}

void replay(const Message& m, TIFF* in, std::vector<std::string>& printedOnce) {
  if (oncePerHandle(m)) {
    if (std::find(printedOnce.begin(), printedOnce.end(), m.text) != printedOnce.end()) return;
    printedOnce.push_back(m.text);
  }
  const char* module = m.hasModule ? m.module.c_str() : nullptr;
  if (m.error) TIFFErrorExtR(in, module, "%s", m.text.c_str());
  else TIFFWarningExtR(in, module, "%s", m.text.c_str());
}

bool runSequential(const FetchJobs& j) {
  for (uint32_t job = 0; job < j.count; job++) {
    Fetched f;
    j.fetch(j.user, j.in, job, j.slot, &f);
    if (!j.consume(j.user, job, j.slot, f)) return false;
  }
  return true;
}

// The calling thread's part: each job in turn once fetched, its messages,
// then the caller's verdict; the first refusal stops the workers.
bool consumeInOrder(Run* run, TIFF* in) {
  const FetchJobs& j = *run->jobs;
  const uint32_t window = static_cast<uint32_t>(run->slots.size());
  std::vector<std::string> printedOnce;
  bool ok = true;
  for (uint32_t job = 0; ok && job < j.count; job++) {
    Slot& s = run->slots[job % window];
    {
      std::unique_lock<std::mutex> lk(run->m);
      run->doneCv.wait(lk, [&] { return s.done; });
    }
    for (const Message& m : s.messages) replay(m, in, printedOnce);
    ok = j.consume(j.user, job, s.data.get(), s.fetched);
    std::lock_guard<std::mutex> lk(run->m);
    s.done = false;
    run->consumed = job + 1;
    run->workCv.notify_all();
  }
  return ok;
}

}  // namespace

bool runFetchJobs(const FetchJobs& j) {
  unsigned threads = j.path ? std::min<uint64_t>(pix::blockPipeThreads(), j.count) : 1;
  if (threads < 2) return runSequential(j);
  std::vector<Worker> workers(threads);
  unsigned opened = 0;
  while (opened < threads && openWorker(j, &workers[opened])) opened++;
  workers.resize(opened);
  if (opened < 2) return runSequential(j);
  // About two blocks per worker in flight: one being decoded, one waiting
  // for the blocks before it to be taken.
  Run run;
  run.jobs = &j;
  run.slots = std::vector<Slot>(std::min<uint64_t>(2 * uint64_t{opened}, j.count));
  for (Slot& s : run.slots) {
    s.data = pix::allocZeroed(static_cast<tmsize_t>(j.slotBytes + kSlack));
    if (!s.data) return runSequential(j);
  }
  // pthread_create, not std::thread: a process at its thread limit gets a
  // status to act on rather than an exception.
  std::vector<pthread_t> ids(opened);
  std::vector<WorkerStart> starts(opened);
  unsigned started = 0;
  for (; started < opened; started++) {
    starts[started] = {&run, &workers[started]};
    if (pthread_create(&ids[started], nullptr, workerMain, &starts[started]) != 0) break;
  }
  bool ok = started > 0 ? consumeInOrder(&run, j.in) : false;
  {
    std::lock_guard<std::mutex> lk(run.m);
    run.stop = true;
    run.workCv.notify_all();
  }
  for (unsigned i = 0; i < started; i++) pthread_join(ids[i], nullptr);
  // No thread could start and nothing was taken: one handle does it all.
  if (started == 0) return runSequential(j);
  return ok;
}

}  // namespace pixtrim
