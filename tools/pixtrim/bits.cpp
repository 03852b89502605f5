// Growable buffers and the bit-level sample packing every step shares:
// samples of 1 to 32 bits, packed most significant bit first.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "common/util.h"
#include "pixtrim.h"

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

uint32_t getBits(const uint8_t* p, uint64_t bit, unsigned n) {
  if (n == 0) return 0;
  const uint8_t* q = p + (bit >> 3);
  unsigned shift = static_cast<unsigned>(bit & 7);
  unsigned nbytes = (shift + n + 7) / 8;  // at most 5, all holding wanted bits
  uint64_t acc = 0;
  for (unsigned i = 0; i < nbytes; i++) acc = (acc << 8) | q[i];
  acc >>= nbytes * 8 - shift - n;
  return static_cast<uint32_t>(acc & ((n == 32) ? 0xFFFFFFFFull : ((1ull << n) - 1)));
}

void putBits(uint8_t* p, uint64_t bit, unsigned n, uint32_t v) {
  if (n == 0) return;
  uint8_t* q = p + (bit >> 3);
  unsigned shift = static_cast<unsigned>(bit & 7);
  unsigned nbytes = (shift + n + 7) / 8;
  unsigned low = nbytes * 8 - shift - n;  // unused low bits of the last byte
  uint64_t mask = ((n == 32) ? 0xFFFFFFFFull : ((1ull << n) - 1)) << low;
  uint64_t val = (static_cast<uint64_t>(v) << low) & mask;
  uint64_t acc = 0;
  for (unsigned i = 0; i < nbytes; i++) acc = (acc << 8) | q[i];
  acc = (acc & ~mask) | val;
  for (unsigned i = nbytes; i-- > 0;) {
    q[i] = static_cast<uint8_t>(acc);
    acc >>= 8;
  }
}

void copyBits(uint8_t* dst, uint64_t dbit, const uint8_t* src, uint64_t sbit, uint64_t n) {
  if (n == 0) return;
  if ((dbit & 7) == (sbit & 7)) {
    // Same phase: head bits, whole bytes, tail bits.
    unsigned head = static_cast<unsigned>((8 - (dbit & 7)) & 7);
    if (head > n) head = static_cast<unsigned>(n);
    if (head) {
      putBits(dst, dbit, head, getBits(src, sbit, head));
      dbit += head;
      sbit += head;
      n -= head;
    }
    uint64_t bytes = n / 8;
    if (bytes) std::memmove(dst + (dbit >> 3), src + (sbit >> 3), static_cast<size_t>(bytes));
    dbit += bytes * 8;
    sbit += bytes * 8;
    n -= bytes * 8;
    if (n) putBits(dst, dbit, static_cast<unsigned>(n), getBits(src, sbit, static_cast<unsigned>(n)));
    return;
  }
  // Different phase: whole destination bytes assembled from two source
  // bytes where possible.
  unsigned head = static_cast<unsigned>((8 - (dbit & 7)) & 7);
  if (head > n) head = static_cast<unsigned>(n);
  if (head) {
    putBits(dst, dbit, head, getBits(src, sbit, head));
    dbit += head;
    sbit += head;
    n -= head;
  }
  uint8_t* d = dst + (dbit >> 3);
  const uint8_t* s = src + (sbit >> 3);
  unsigned sh = static_cast<unsigned>(sbit & 7);  // non-zero here
  uint64_t bytes = n / 8;
  for (uint64_t i = 0; i < bytes; i++)
    d[i] = static_cast<uint8_t>((s[i] << sh) | (s[i + 1] >> (8 - sh)));
  dbit += bytes * 8;
  sbit += bytes * 8;
  n -= bytes * 8;
  if (n) putBits(dst, dbit, static_cast<unsigned>(n), getBits(src, sbit, static_cast<unsigned>(n)));
}

void extractSamplePlane(uint8_t* dst, const uint8_t* src, uint32_t cols, uint32_t sample, uint32_t spp,
                        uint32_t bps) {
  if (bps % 8 == 0) {
    uint32_t b = bps / 8;
    const uint8_t* s = src + static_cast<uint64_t>(sample) * b;
    uint64_t step = static_cast<uint64_t>(spp) * b;
    if (b == 1) {
      for (uint32_t c = 0; c < cols; c++) dst[c] = s[c * step];
    } else {
      for (uint32_t c = 0; c < cols; c++) std::memcpy(dst + static_cast<uint64_t>(c) * b, s + c * step, b);
    }
    return;
  }
  uint64_t pix = static_cast<uint64_t>(spp) * bps;
  for (uint32_t c = 0; c < cols; c++)
    putBits(dst, static_cast<uint64_t>(c) * bps, bps, getBits(src, c * pix + static_cast<uint64_t>(sample) * bps, bps));
  // The low bits of the last byte stay as the caller cleared them.
}

void combinePlanes(uint8_t* dst, uint8_t* const* planes, uint64_t planeOffset, uint32_t cols, uint32_t spp,
                   uint32_t bps) {
  if (bps % 8 == 0) {
    uint32_t b = bps / 8;
    uint64_t step = static_cast<uint64_t>(spp) * b;
    for (uint32_t s = 0; s < spp; s++) {
      const uint8_t* p = planes[s] + planeOffset;
      uint8_t* d = dst + static_cast<uint64_t>(s) * b;
      if (b == 1) {
        for (uint32_t c = 0; c < cols; c++) d[c * step] = p[c];
      } else {
        for (uint32_t c = 0; c < cols; c++) std::memcpy(d + c * step, p + static_cast<uint64_t>(c) * b, b);
      }
    }
    return;
  }
  uint64_t pix = static_cast<uint64_t>(spp) * bps;
  for (uint32_t s = 0; s < spp; s++) {
    const uint8_t* p = planes[s] + planeOffset;
    for (uint32_t c = 0; c < cols; c++)
      putBits(dst, c * pix + static_cast<uint64_t>(s) * bps, bps, getBits(p, static_cast<uint64_t>(c) * bps, bps));
  }
}
