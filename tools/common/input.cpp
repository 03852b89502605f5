/*
 * Measures a regular file from its size and offset, and other streams by counting bytes while
 * spooling them to a temporary file.
 */
#include "common/input.h"

#include <sys/stat.h>

namespace pix {

FILE* measuredInput(FILE* in, FilePtr* spool, uint64_t* remaining) {
  struct stat st;
  if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
    long pos = std::ftell(in);
    // Being at offset 120 of a 100-byte file yields 0 rather than a wrapped difference.
    if (pos >= 0) {
      *remaining = static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(pos)
                       ? static_cast<uint64_t>(st.st_size) - static_cast<uint64_t>(pos)
                       : 0;
      return in;
    }
  }
  spool->reset(std::tmpfile());
  if (!*spool) return nullptr;
  char buf[65536];
  uint64_t n = 0;
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (std::fwrite(buf, 1, k, spool->get()) != k) return nullptr;
    n += k;
  }
  if (std::ferror(in) || std::fflush(spool->get()) != 0) return nullptr;
  // Copying leaves the spool positioned at its end.
  std::rewind(spool->get());
  *remaining = n;
  return spool->get();
}

}  // namespace pix
