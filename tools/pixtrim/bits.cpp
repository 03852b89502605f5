// Growable buffers: the blocks every step reads and writes, each with its
// zeroed slack. The bit-level packing is pix::getBits and its kin.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "pixtrim.h"

namespace pixtrim {

uint8_t* allocZeroedBlock(uint64_t size) {
  if (size > pix::kMaxAlloc - kSlack) return nullptr;
  auto* p = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size + kSlack), 1));
  // Whole-image blocks are touched a row at a time, often only in part:
  // huge pages make that a few faults instead of one per 4 KiB. A hint
  // only; nothing depends on it being taken.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (p && size >= 4 * kHuge) {
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  return p;
}

bool growBuffer(buffinfo& b, uint64_t size, bool clear) {
  if (size > pix::kMaxAlloc - kSlack) {
    releaseBuffer(b);
    return false;
  }
  if (!b.buffer || size > b.size) {
    // calloc rather than realloc: the old contents are never needed, and a
    // fresh zeroed block costs no page until it is written.
    std::free(b.buffer);
    b.buffer = allocZeroedBlock(size);
    b.size = b.buffer ? size : 0;
    return b.buffer != nullptr;
  }
  if (clear) std::memset(b.buffer, 0, static_cast<size_t>(size));
  std::memset(b.buffer + size, 0, static_cast<size_t>(kSlack));
  return true;
}

void releaseBuffer(buffinfo& b) {
  std::free(b.buffer);
  b.buffer = nullptr;
  b.size = 0;
}

}  // namespace pixtrim
