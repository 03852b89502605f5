// Decoding the blocks of an image on worker threads, each with a read handle
// of its own, while the calling thread takes the results in block order:
// it prints each block's messages through its own handle (so they reach the
// error count and the library's handler as they would have, with the same
// text and in the same order) and then judges and places the block. After
// the first block it refuses, nothing more is printed or placed.
#include <vector>

#include "common/fetchahead.h"
#include "pixtrim.h"

namespace pixtrim {

namespace {

// The jobs and what each slot's fetch left for the judge.
struct Ahead {
  const FetchJobs* jobs = nullptr;
  std::vector<Fetched> fetched;  // per slot
  pix::PrintedOnce once;
};

void fetchAhead(void* user, const pix::FetchWorker& w, uint32_t job, pix::FetchSlot& s) {
  Ahead* a = static_cast<Ahead*>(user);
  Fetched& f = a->fetched[s.index];
  f = Fetched{};
  a->jobs->fetch(a->jobs->user, w.in, job, s.data.get(), &f);
}

bool consumeAhead(void* user, uint32_t job, pix::FetchSlot& s) {
  Ahead* a = static_cast<Ahead*>(user);
  pix::replayMessages(s.messages, a->jobs->in, nullptr, &a->once);
  return a->jobs->consume(a->jobs->user, job, s.data.get(), a->fetched[s.index]);
}

bool runSequential(const FetchJobs& j) {
  for (uint32_t job = 0; job < j.count; job++) {
    Fetched f;
    j.fetch(j.user, j.in, job, j.slot, &f);
    if (!j.consume(j.user, job, j.slot, f)) return false;
  }
  return true;
}

}  // namespace

bool runFetchJobs(const FetchJobs& j) {
  if (!j.path) return runSequential(j);
  Ahead a;
  a.jobs = &j;
  pix::FetchAhead f;
  f.in = j.in;
  f.path = j.path;
  f.mode = kInputMode;
  f.count = j.count;
  f.slotBytes = j.slotBytes + kSlack;
  f.fetch = fetchAhead;
  f.user = &a;
  a.fetched.resize(pix::fetchAheadSlots(f));
  switch (pix::runFetchAhead(f, consumeAhead)) {
    case pix::FetchOutcome::NotRun:
      return runSequential(j);
    case pix::FetchOutcome::Done:
      return true;
    case pix::FetchOutcome::Stopped:
      break;
  }
  return false;
}

}  // namespace pixtrim
