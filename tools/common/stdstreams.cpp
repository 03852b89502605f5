/*
 * Stands seekable temporary files in for "-", so that the callers can work with plain paths. Input
 * is copied in full from descriptor 0 before its path is handed out; output gathers in an empty
 * file that finishOutput later copies to descriptor 1. The Spool passed in owns the file's name,
 * so it must outlive each path taken from it, and its destructor removes whatever is still named
 * there.
 */
#include "common/stdstreams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace pix {
namespace {

// A new temporary file, open for writing; its name goes to spool.path.
int makeTemporary(Spool& spool) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/pixtools-XXXXXX";
  // mkstemp overwrites the X's in place, so the name is stored only afterwards, and only on
  // success: an empty path means there is nothing to unlink.
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) spool.path = tmpl;
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies `from` to `to` to the end; errno tells why it stopped short.
bool copyAll(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t r = read(from, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    if (!writeAll(to, buf, static_cast<size_t>(r))) return false;
  }
}

}  // namespace

Spool::~Spool() {
  if (!path.empty()) unlink(path.c_str());
}

const char* inputPath(const char* prog, const char* name, Spool& spool) {
  if (!isStdStream(name)) return name;
  int fd = makeTemporary(spool);
  bool ok = fd >= 0 && copyAll(STDIN_FILENO, fd);
  // Saved before close, which may change errno; a failed close replaces it only when the copy
  // itself went well.
  int err = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::fprintf(stderr, "%s: standard input: %s\n", prog, std::strerror(err));
    return nullptr;
  }
  return spool.path.c_str();
}

bool inputPaths(const char* prog, char* const* names, int n, Spool& spool, std::vector<char*>& paths) {
  paths.clear();
  for (int i = 0; i < n; i++) {
    // Standard input can be drained only once: for "-", "a", "-" the first makes the copy and the
    // third reuses its path.
    if (isStdStream(names[i]) && spool.path.empty() && !inputPath(prog, names[i], spool)) return false;
    paths.push_back(isStdStream(names[i]) ? spool.path.data() : names[i]);
  }
  return true;
}

TIFF* openInputOrStdin(const char* prog, const char* name, const char* mode, const OpenOptions& o) {
  if (!isStdStream(name)) return openInput(name, mode, o);
  Spool spool;
  const char* path = inputPath(prog, name, spool);
  if (!path) return nullptr;
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "%s: standard input: %s\n", prog, std::strerror(errno));
    return nullptr;
  }
  // The spool is destroyed after this call returns, so the name goes while the descriptor keeps
  // the data readable.
  return openInputFd(fd, name, mode, o);
}

const char* outputPath(const char* prog, const char* name, Spool& spool) {
  if (!isStdStream(name)) return name;
  int fd = makeTemporary(spool);
  if (fd < 0) {
    std::fprintf(stderr, "%s: standard output: %s\n", prog, std::strerror(errno));
    return nullptr;
  }
  close(fd);
  return spool.path.c_str();
}

bool finishOutput(const char* prog, const char* name, Spool& spool) {
  if (!isStdStream(name)) return true;
  // Text still buffered in stdout must go out before copyAll writes to the descriptor directly.
  std::fflush(stdout);
  int fd = open(spool.path.c_str(), O_RDONLY);
  // If unlink fails the path stays set, and the destructor tries again.
  if (fd >= 0 && unlink(spool.path.c_str()) == 0) spool.path.clear();
  bool ok = fd >= 0 && copyAll(fd, STDOUT_FILENO);
  int err = errno;
  if (fd >= 0) close(fd);
  if (!ok) std::fprintf(stderr, "%s: standard output: %s\n", prog, std::strerror(err));
  return ok;
}

int convertStreams(const char* prog, const char* inName, const char* outName, const StreamStatuses& failed,
                   ConvertFn convert) {
  Spool inSpool, outSpool;
  const char* inPath = inputPath(prog, inName, inSpool);
  if (!inPath) return failed.input;
  const char* outPath = outputPath(prog, outName, outSpool);
  if (!outPath) return failed.output;
  const int status = convert(inPath, inName, outPath);
  if (status == 0 && !finishOutput(prog, outName, outSpool)) return failed.finish;
  return status;
}

}  // namespace pix
