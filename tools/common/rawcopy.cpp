/*
 * Moves strip or tile bytes from one TIFF handle to another without decoding them. Both copy entry
 * points run through one loop that reads a block raw, checks its length and writes it under the
 * same index. Byte counts are checked against the input's size before they can size a buffer, and
 * the separate check applies the same test without touching an output. A failure partway leaves
 * the blocks already written in the output.
 */
#include "common/rawcopy.h"

#include <cinttypes>
#include <cstdint>
#include <cstdlib>

#include "common/memory.h"

namespace pix {

namespace {

// Without a size procedure the size is taken as 0, so countFits then refuses every nonzero count.
uint64_t inputSize(TIFF* in) {
  TIFFSizeProc size = TIFFGetSizeProc(in);
  return size ? static_cast<uint64_t>(size(TIFFClientdata(in))) : 0;
}

// A byte count from the file is only a claim: one larger than the file
// cannot be satisfied, and must not become an allocation.
bool countFits(TIFF* in, const char* what, uint32_t s, uint64_t count, uint64_t fileSize) {
  if (count <= fileSize && count <= kMaxAlloc) return true;
  TIFFError(TIFFFileName(in), "%s %" PRIu32 " claims %" PRIu64 " bytes, more than the file holds", what, s, count);
  return false;
}

int cpRaw(TIFF* in, TIFF* out, bool tiles, const char* allocMsg) {
  const char* what = tiles ? "tile" : "strip";
  uint32_t n = tiles ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
  uint32_t outN = tiles ? TIFFNumberOfTiles(out) : TIFFNumberOfStrips(out);
  // The loop uses one index for both files. With 100 rows, 10 per strip in the input and 20 in the
  // output, 10 strips would meet 5, so nothing is copied.
  if (n != outN) {
    TIFFError(TIFFFileName(in), "Output would have %" PRIu32 " %ss for the %" PRIu32 " of the input",
              outN, what, n);
    return 0;
  }
  uint64_t fileSize = inputSize(in);
  TiffBuf buf;
  uint64_t bufSize = 0;
  for (uint32_t s = 0; s < n; s++) {
    uint64_t count = TIFFGetStrileByteCount(in, s);  // strips and tiles alike
    if (count == 0) continue;
    if (!countFits(in, what, s, count, fileSize)) return 0;
    // The buffer only grows: counts of 100, 80 and 300 allocate twice, at 100 and 300.
    if (count > bufSize) {
      buf.reset(static_cast<uint8_t*>(_TIFFmalloc(static_cast<tmsize_t>(count))));
      if (!buf) {
        if (allocMsg) TIFFError(TIFFFileName(in), "%s", allocMsg);
        return 0;
      }
      bufSize = count;
    }
    tmsize_t c = static_cast<tmsize_t>(count);
    tmsize_t got = tiles ? TIFFReadRawTile(in, s, buf.get(), c) : TIFFReadRawStrip(in, s, buf.get(), c);
    if (got < 0) return 0;
    // A short read would leave bytes of an earlier strip in the copy.
    if (got != c) {
      TIFFError(TIFFFileName(in), "%s %" PRIu32 ": read %" PRId64 " of %" PRIu64 " bytes", what, s,
                static_cast<int64_t>(got), count);
      return 0;
    }
    tmsize_t put = tiles ? TIFFWriteRawTile(out, s, buf.get(), c) : TIFFWriteRawStrip(out, s, buf.get(), c);
    if (put < 0) return 0;
  }
  return 1;
}

}  // namespace

int rawCountsFit(TIFF* in) {
  const bool tiles = TIFFIsTiled(in) != 0;
  const uint32_t n = tiles ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
  const uint64_t fileSize = inputSize(in);
  // Empty blocks need no skip here, since a count of 0 passes countFits.
  for (uint32_t s = 0; s < n; s++)
    if (!countFits(in, tiles ? "tile" : "strip", s, TIFFGetStrileByteCount(in, s), fileSize)) return 0;
  return 1;
}

int cpStrips(TIFF* in, TIFF* out, const RawCopyMessages& msgs) {
  return cpRaw(in, out, false, msgs.stripAlloc);
}

int cpTiles(TIFF* in, TIFF* out, const RawCopyMessages& msgs) {
  return cpRaw(in, out, true, msgs.tileAlloc);
}

}  // namespace pix
