// Owners for library handles and buffers, zeroed and raster allocation, and
// checked size arithmetic for every size that comes from a file or a command
// line. Declares: TiffCloser, FileCloser, TiffFreer, TiffPtr, FilePtr, TiffBuf,
// allocZeroed, allocRaster, preferHugePages, mulOk, addOk, checkedSize,
// kMaxAlloc.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>

#include <sys/mman.h>

#include <tiffio.h>

namespace pix {

struct TiffCloser {
  void operator()(TIFF* t) const { if (t) TIFFClose(t); }
};
struct FileCloser {
  void operator()(FILE* f) const { if (f) std::fclose(f); }
};
struct TiffFreer {
  void operator()(void* p) const { if (p) _TIFFfree(p); }
};

using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;
using FilePtr = std::unique_ptr<FILE, FileCloser>;
using TiffBuf = std::unique_ptr<uint8_t, TiffFreer>;

// Zero-filled buffer, or null; never hands out stale heap bytes that could
// end up in an output file. calloc leaves the pages of a large buffer
// untouched until used, so a size taken from a hostile header costs nothing
// before the reads that would fill it fail. The library's allocator is
// malloc/free on this platform, so _TIFFfree releases it.
inline TiffBuf allocZeroed(tmsize_t n) {
  if (n <= 0) return TiffBuf();
  return TiffBuf(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1)));
}

// A whole-image raster of a hundred megabytes otherwise costs tens of
// thousands of page faults as it is first written, most of a fast
// conversion's system time; huge pages cut that by the factor 512. Only a
// hint: where the kernel has none to give, nothing changes.
inline void preferHugePages(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

inline TiffBuf allocRaster(tmsize_t n) {
  TiffBuf b = allocZeroed(n);
  if (b) preferHugePages(b.get(), static_cast<size_t>(n));
  return b;
}

// a * b into *out; false on overflow of T.
template <typename T>
inline bool mulOk(T a, T b, T* out) { return !__builtin_mul_overflow(a, b, out); }
template <typename T>
inline bool addOk(T a, T b, T* out) { return !__builtin_add_overflow(a, b, out); }

// Product of several factors in 64 bits; false on overflow or when the
// result exceeds `limit`.
inline bool checkedSize(std::initializer_list<uint64_t> factors, uint64_t* out,
                        uint64_t limit = std::numeric_limits<uint64_t>::max()) {
  uint64_t r = 1;
  for (uint64_t f : factors)
    if (__builtin_mul_overflow(r, f, &r)) return false;
  if (r > limit) return false;
  *out = r;
  return true;
}

// Largest buffer a program should ask for from header fields: tmsize_t is
// signed and the library itself refuses more.
constexpr uint64_t kMaxAlloc = static_cast<uint64_t>(std::numeric_limits<tmsize_t>::max());

}  // namespace pix
