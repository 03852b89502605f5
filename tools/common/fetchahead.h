// Declares: pix::FetchWorker, pix::FetchSlot, pix::FetchAhead,
// pix::fetchAheadSlots, pix::FetchRun, pix::startFetchAhead,
// pix::awaitFetched, pix::releaseFetched, pix::stopFetchAhead,
// pix::FetchOutcome, pix::runFetchAhead, pix::openReadWorker.
//
// Decoding ahead: the jobs 0 .. count-1 of one directory (strips, tiles,
// bands of planes) are fetched on worker threads, each with a read handle of
// its own on the input, and taken in job order on the calling thread, which
// prints each job's messages through its own handle (see handlemessages.h)
// before it uses the job. No library handle is shared between threads; at
// most about two jobs per worker are in flight, and after the caller stops
// taking them no worker starts another.
//
// Nothing runs ahead (startFetchAhead gives null, runFetchAhead NotRun) with
// one processor, one job, fewer than two workers (or their handles), no
// memory for the slots or no thread: the caller then does every job itself on its own
// handle, which is what one thread did before these workers existed.
#pragma once

#include <cstdint>
#include <vector>

#include <tiffio.h>

#include "common/handlemessages.h"
#include "common/memory.h"

namespace pix {

// What a fetch works with: the worker's read handle, on the caller's
// directory with the caller's read-side settings, scratch of its own, and
// its number (0 .. threads-1, for state the caller keeps per worker).
struct FetchWorker {
  TIFF* in = nullptr;          // null for jobs that read no file
  uint8_t* scratch = nullptr;  // FetchAhead::scratchBytes, or null
  unsigned index = 0;
};

// One place of the window. The fetch fills `data` (and the caller's own
// record of index `index`, if it keeps one); `messages` are what the
// worker's handle said meanwhile. The consumer may swap `data` for a
// buffer of the same size.
struct FetchSlot {
  unsigned index = 0;
  TiffBuf data;  // FetchAhead::slotBytes, zeroed when allocated; or none
  std::vector<HandleMessage> messages;
};

struct FetchAhead {
  TIFF* in = nullptr;          // the caller's handle, on the directory read; null:
                               // jobs that read no file, and workers open no handle
  const char* path = nullptr;  // where worker handles are opened; null: `in`'s descriptor
  const char* mode = "r";
  uint32_t count = 0;          // jobs
  unsigned threads = 0;        // workers at most; 0: one per processor
  uint64_t slotBytes = 0;      // data of each slot
  uint64_t scratchBytes = 0;   // scratch of each worker
  tmsize_t blockSize = 0;      // when set, a worker handle must agree (strip or tile size)
  // Runs on a worker, many at once: `user` is shared; it writes only the
  // slot and what belongs to that slot's index. It prints nothing itself.
  void (*fetch)(void* user, const FetchWorker& w, uint32_t job, FetchSlot& s) = nullptr;
  void* user = nullptr;
};

// Slots a run of `f` uses at most: records the caller keeps per slot are
// sized by this before the run starts.
unsigned fetchAheadSlots(const FetchAhead& f);

struct FetchRun;

// Opens the workers and starts them on jobs 0, 1, ...; null when nothing
// runs ahead (see above). `f` must outlive the run.
FetchRun* startFetchAhead(const FetchAhead& f);
// Job `job`, the first not yet released, once fetched.
FetchSlot& awaitFetched(FetchRun* run, uint32_t job);
// Done with the job last awaited: its slot may take a later one.
void releaseFetched(FetchRun* run);
// Ends the workers (those busy finish their job), closes their handles and
// frees the run.
void stopFetchAhead(FetchRun* run);

enum class FetchOutcome { NotRun, Done, Stopped };
// Every job in turn through `consume` on the calling thread (its slot, as
// fetched; it prints the messages when it chooses and returns false to
// stop). NotRun: nothing was fetched or consumed.
FetchOutcome runFetchAhead(const FetchAhead& f, bool (*consume)(void* user, uint32_t job, FetchSlot& s));

// A read handle of its own on `in`'s directory, opened on `path` (or `in`'s
// descriptor) with `mode`, recording into `sink`, named as `in` (messages
// naming the file name the input), with the caller's JPEG colour mode, its
// block offsets loaded, and the caller's tiling and block count (and
// `blockSize` when non-zero); null when one cannot be had.
TIFF* openReadWorker(TIFF* in, const char* path, const char* mode, MessageSink* sink, tmsize_t blockSize);

}  // namespace pix
