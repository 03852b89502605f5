#include "common/opening.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace pix {

namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;

struct OutFile {
  int fd = -1;
  // Bytes gathered for the file from bufStart on: kBufferBytes from malloc,
  // so that a memory limit fails the open instead of throwing.
  uint8_t* buf = nullptr;
  size_t used = 0;
  uint64_t bufStart = 0;
  uint64_t pos = 0;          // the library's idea of the file position
  uint64_t fileEnd = 0;      // size of the file including gathered bytes
  bool failed = false;
};

bool writeAll(int fd, const uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t k = pwrite(fd, p, n, static_cast<off_t>(off));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
    off += static_cast<uint64_t>(k);
  }
  return true;
}

bool flush(OutFile* f) {
  if (f->used > 0) {
    if (!writeAll(f->fd, f->buf, f->used, f->bufStart)) f->failed = true;
    f->used = 0;
  }
  return !f->failed;
}

tmsize_t outWrite(thandle_t h, void* data, tmsize_t size) {
  auto* f = static_cast<OutFile*>(h);
  if (f->failed || size < 0) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t n = static_cast<size_t>(size);
  if (f->pos != f->bufStart + f->used || f->used + n > kBufferBytes) {
    if (!flush(f)) return -1;
    f->bufStart = f->pos;
  }
  if (n >= kBufferBytes) {
    if (!writeAll(f->fd, p, n, f->pos)) {
      f->failed = true;
      return -1;
    }
    f->bufStart = f->pos + n;
  } else {
    std::memcpy(f->buf + f->used, p, n);
    f->used += n;
  }
  f->pos += n;
  f->fileEnd = std::max(f->fileEnd, f->pos);
  return size;
}

tmsize_t outRead(thandle_t h, void* data, tmsize_t size) {
  auto* f = static_cast<OutFile*>(h);
  if (!flush(f) || size < 0) return -1;
  ssize_t k;
  do k = pread(f->fd, data, static_cast<size_t>(size), static_cast<off_t>(f->pos));
  while (k < 0 && errno == EINTR);
  if (k < 0) return -1;
  f->pos += static_cast<uint64_t>(k);
  return k;
}

toff_t outSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<OutFile*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->fileEnd;
  f->pos = base + off;  // SEEK_CUR and SEEK_END offsets arrive as unsigned wraps
  return f->pos;
}

int outClose(thandle_t h) {
  auto* f = static_cast<OutFile*>(h);
  flush(f);
  int r = close(f->fd);
  std::free(f->buf);
  delete f;
  return r;
}

toff_t outSize(thandle_t h) { return static_cast<OutFile*>(h)->fileEnd; }

int noMap(thandle_t, void**, toff_t*) { return 0; }
void noUnmap(thandle_t, void*, toff_t) {}

// Errors of handles opened without a counter of the caller's: the handler
// stays with the handle for its whole life, so it counts into storage that
// outlives every open.
std::atomic<unsigned long> uncountedErrors{0};

// The counter is the handle's own (its user data), so handles read on
// several threads count apart.
int countError(TIFF*, void* errors, const char*, const char*, va_list) {
  if (errors) ++*static_cast<unsigned long*>(errors);
  else ++uncountedErrors;
  return 0;  // the library's own handler prints the message
}

}  // namespace

void reportSilentOpenFailure(const char* name) {
  std::fprintf(stderr, "%s: Cannot read TIFF directory\n", name);
}

namespace {

// The open of openInput and openInputFd: `fd` < 0 opens `name` by path.
TIFF* openCounted(int fd, const char* name, const char* mode, const OpenOptions& o) {
  const unsigned long before = o.errors ? *o.errors : uncountedErrors.load();
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts) {
    TIFFOpenOptionsSetErrorHandlerExtR(opts, countError, o.errors);
    if (o.warning) TIFFOpenOptionsSetWarningHandlerExtR(opts, o.warning, o.warningData);
  }
  TIFF* tif = fd < 0 ? TIFFOpenExt(name, mode, opts) : TIFFFdOpenExt(fd, name, mode, opts);
  if (opts) TIFFOpenOptionsFree(opts);
  if (!tif && fd >= 0) close(fd);  // the library closes it only with the handle
  const unsigned long after = o.errors ? *o.errors : uncountedErrors.load();
  if (!tif && after == before) reportSilentOpenFailure(name);
  return tif;
}

}  // namespace

TIFF* openInput(const char* name, const char* mode, const OpenOptions& o) { return openCounted(-1, name, mode, o); }

TIFF* openInputFd(int fd, const char* name, const char* mode, const OpenOptions& o) {
  return openCounted(fd, name, mode, o);
}

TIFF* openTiffOut(const char* name, const char* mode, bool* noMemory) {
  if (noMemory) *noMemory = false;
  // The buffer comes first: without memory for it the file is not touched.
  auto* f = new (std::nothrow) OutFile;
  if (f) f->buf = static_cast<uint8_t*>(std::malloc(kBufferBytes));
  if (!f || !f->buf) {
    if (noMemory) *noMemory = true;
    else TIFFErrorExtR(nullptr, name, "Cannot open: %s", std::strerror(ENOMEM));
    delete f;
    errno = ENOMEM;
    return nullptr;
  }
  int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    const int err = errno;
    TIFFErrorExtR(nullptr, name, "Cannot open: %s", std::strerror(err));
    std::free(f->buf);
    delete f;
    errno = err;
    return nullptr;
  }
  f->fd = fd;
  // "m": the library must not try to map a file that is only partly written.
  char m[16];
  std::snprintf(m, sizeof m, "%.14sm", mode);
  TIFF* t = TIFFClientOpen(name, m, f, outRead, outWrite, outSeek, outClose, outSize, noMap, noUnmap);
  if (!t) outClose(f);
  return t;
}

bool finishTiffOut(TIFF* tif) {
  bool ok = TIFFFlush(tif) != 0;
  if (TIFFGetCloseProc(tif) == outClose) {
    auto* f = static_cast<OutFile*>(TIFFClientdata(tif));
    ok = flush(f) && ok;
  }
  return ok;
}

bool flushTiffOut(TIFF* out, const char* name) {
  if (TIFFFlush(out)) return true;
  std::fprintf(stderr, "%s: Write error.\n", name);
  return false;
}

}  // namespace pix
