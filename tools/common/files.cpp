/*
 * Recognises files by device and inode rather than by name, and measures an input by fstat where
 * it can, otherwise by spooling and counting it. A path that stat cannot examine matches nothing,
 * so an output not yet created passes the input check.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace pix {

namespace {

bool sameStat(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool sameFile(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sameStat(sa, sb);
}

bool sameFile(int fd, const char* path) {
  struct stat sa, sb;
  return fstat(fd, &sa) == 0 && stat(path, &sb) == 0 && sameStat(sa, sb);
}

bool outputIsAnInput(const char* prog, const char* const* inputs, int n, const char* out) {
  for (int i = 0; i < n; i++)
    if (sameFile(inputs[i], out)) {
      std::fprintf(stderr, "%s: %s: output is the same file as input %s\n", prog, out, inputs[i]);
      return true;
    }
  return false;
}

void removeFailedOutput(const char* path) {
  struct stat st;
  // lstat does not follow links, so an output that is a symbolic link stays, and so does its
  // target.
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

FILE* measuredInput(FILE* in, FilePtr* spool, uint64_t* remaining) {
  struct stat st;
  if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
    long pos = std::ftell(in);
    // Size 100 at position 40 leaves 60; position 120 leaves 0 instead of wrapping around.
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
  // fread returns 0 on errors too, so ferror tells a broken copy from a complete one.
  if (std::ferror(in) || std::fflush(spool->get()) != 0) return nullptr;
  std::rewind(spool->get());
  *remaining = n;
  return spool->get();
}

}  // namespace pix
