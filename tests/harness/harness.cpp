/*
 * Runs programs as child processes with captured output, and writes, reads and compares TIFF
 * images for the tests. Both run() and shell() go through spawn(), but only run() turns sanitizer
 * reports, crashes and timeouts into test failures. Pixels travel in the canonical Image layout:
 * makePixels() generates them, writeTiff() stores them, and readTiff() or tifffileRead() brings
 * them back. getBits() and putBits() are the one place that knows how samples are packed, and
 * blockIO() uses them to move strips and tiles. checkPixels() ties the two readers together,
 * falling back to the library where the Python decoder gives no usable page.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#ifndef PIX_BIN_DIR
#error "PIX_BIN_DIR must name the directory of the built programs"
#endif
#ifndef PIX_SOURCE_DIR
#error "PIX_SOURCE_DIR must name the source tree"
#endif

namespace pixtest {

// ---------------------------------------------------------------- files

std::string programPath(const std::string& prog) { return std::string(PIX_BIN_DIR) + "/" + prog; }
std::string corpusPath(const std::string& name) {
  return std::string(PIX_SOURCE_DIR) + "/tests/corpus/" + name;
}
std::string oraclePath(const std::string& script) {
  return std::string(PIX_SOURCE_DIR) + "/tests/oracle/" + script;
}
std::string python() { return "/usr/bin/python3"; }

// A name must be longer than the suffix, so a file called just ".tif" is left out. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> corpusFiles(const std::string& suffix) {
  std::vector<std::string> names;
  std::string dir = std::string(PIX_SOURCE_DIR) + "/tests/corpus";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        names.push_back(n);
    }
    closedir(d);
  }
  // readdir returns names in no particular order; sorting keeps test order the same on every
  // machine.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// stat follows symbolic links, so a dangling link counts as absent.
bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Characters that are not hex digits are skipped wherever they stand, and digits pair up across
// them: "4 9" gives the single byte 0x49. A last digit without a partner is dropped.
std::string hexBytes(const std::string& hex) {
  std::string out;
  int nib = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nib < 0) nib = v;
    else { out.push_back(static_cast<char>(nib * 16 + v)); nib = -1; }
  }
  return out;
}

// When no directory can be made the test fails but path_ falls back to /tmp, which the
// destructor's prefix check then leaves alone.
TempDir::TempDir() {
  char tmpl[] = "/tmp/pixtest-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = "/tmp";
    return;
  }
  path_ = p;
}

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/pixtest-" + tag + "-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* p = mkdtemp(buf.data());
  if (!p) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    path_ = "/tmp";
    return;
  }
  path_ = p;
}

// With a->b and b->c, "ab" becomes "bc": the inserted b is already in the output and is not looked
// at again.
std::string substitute(const std::string& s,
                       const std::vector<std::pair<std::string, std::string>>& subs) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    for (const auto& [key, value] : subs) {
      // An empty key would match everywhere without advancing i, so it is passed over.
      if (!key.empty() && s.compare(i, key.size(), key) == 0) {
        out += value;
        i += key.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

TempDir::~TempDir() {
  // Only directories with the prefix the constructors use are deleted; this is what protects /tmp
  // itself after a failed mkdtemp.
  if (path_.rfind("/tmp/pixtest-", 0) == 0) {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) { /* nothing more to do */ }
  }
}

// ---------------------------------------------------------------- running

std::string RunResult::describe() const {
  // Long streams are cut to 4000 and 2000 bytes to keep assertion messages readable; substr
  // accepts a limit beyond the end.
  std::ostringstream s;
  if (timedOut) s << "timed out; ";
  if (signal) s << "killed by signal " << signal << "; ";
  s << "status " << status << "\n--- stderr:\n" << err.substr(0, 4000);
  if (!out.empty()) s << "\n--- stdout (first 2000 bytes):\n" << out.substr(0, 2000);
  return s.str();
}

namespace {

// The child wrote through a duplicate of this descriptor, which shares its file offset, so reading
// must first go back to the start.
std::string slurpFd(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The file is unlinked at once and lives on only through its descriptors, so nothing is left in
// /tmp even if the test process dies.
int tempFd() {
  char tmpl[] = "/tmp/pixrun-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) unlink(tmpl);
  return fd;
}

void sanitizerEnv() {
  // Huge allocations asked for by hostile headers must come back as null
  // (the programs check), not abort as a sanitizer report.
  setenv("ASAN_OPTIONS",
         "allocator_may_return_null=1:max_allocation_size_mb=3072:detect_leaks=1:"
         "abort_on_error=0",
         0);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1", 0);
}

bool sanitizerReport(const std::string& err) {
  std::istringstream s(err);
  std::string line;
  while (std::getline(s, line)) {
    // This test comes before the others so that a refused huge allocation, which sanitizerEnv()
    // allows, is not taken for a report.
    if (line.find("AddressSanitizer failed to allocate") != std::string::npos) continue;
    if (line.find("ERROR: AddressSanitizer") != std::string::npos ||
        line.find("ERROR: LeakSanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos ||
        line.find("UndefinedBehaviorSanitizer") != std::string::npos)
      return true;
  }
  return false;
}

// Standard error, and standard output unless a pipe is asked for, go to temporary files. A child
// can therefore write any amount without waiting for the parent to read. argv[0] must be a path,
// since execv does not search PATH.
RunResult spawn(const std::vector<std::string>& argv, const RunOptions& opt) {
  RunResult r;
  int outFd = tempFd(), errFd = tempFd(), inFd = -1;
  int pipeFds[2] = {-1, -1};
  if (!opt.stdinFile.empty()) {
    inFd = open(opt.stdinFile.c_str(), O_RDONLY);
  } else {
    // The input is staged in full before the fork and rewound, so the child reads it from the
    // start and then meets end of file. With no data the child sees an empty input.
    inFd = tempFd();
    if (!opt.stdinData.empty() &&
        write(inFd, opt.stdinData.data(), opt.stdinData.size()) != static_cast<ssize_t>(opt.stdinData.size()))
      ADD_FAILURE() << "cannot stage standard input";
    lseek(inFd, 0, SEEK_SET);
  }
  if (opt.stdoutToPipe && pipe(pipeFds) != 0) ADD_FAILURE() << "pipe failed";
  sanitizerEnv();

  cpu_set_t first;
  CPU_ZERO(&first);
  if (opt.oneCpu) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // The allowed set is asked for rather than assuming processor 0, which a container or taskset
    // may have excluded. If processors 2 to 5 are allowed, first holds only 2.
    if (sched_getaffinity(0, sizeof all, &all) != 0) ADD_FAILURE() << "sched_getaffinity failed";
    for (int i = 0; i < CPU_SETSIZE; i++)
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &first);
        break;
      }
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Setup failures end in _exit, which skips the exit handlers and stdio buffers inherited from
    // the test process. They reach the caller as ordinary statuses: 126 for affinity, 127 for
    // chdir or exec.
    if (opt.oneCpu && sched_setaffinity(0, sizeof first, &first) != 0) _exit(126);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
    dup2(inFd, 0);
    dup2(opt.stdoutToPipe ? pipeFds[1] : outFd, 1);
    dup2(errFd, 2);
    // Descriptor 1 already holds the write end, so the originals can go. A leftover read end in
    // the child would keep a write to an abandoned pipe from failing.
    if (opt.stdoutToPipe) { close(pipeFds[0]); close(pipeFds[1]); }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent has to give up its write end, or its reads would never reach end of file.
  if (opt.stdoutToPipe) close(pipeFds[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeoutSeconds);
  int wstatus = 0;
  bool done = false;
  while (!done) {
    // The pipe is drained while the child runs, because a child facing a full pipe would block
    // until the deadline. The 20 ms poll limit lets the loop return to the exit and deadline
    // checks when no output comes.
    if (opt.stdoutToPipe && pipeFds[0] >= 0) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[65536];
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n > 0) r.out.append(buf, static_cast<size_t>(n));
        else { close(pipeFds[0]); pipeFds[0] = -1; }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct rusage ru {};
    // wait4 reaps the child and reports its resource usage in one call; Linux gives ru_maxrss in
    // kilobytes. The timeout path uses waitpid instead, so maxRssKb stays 0 there.
    pid_t w = wait4(pid, &wstatus, WNOHANG, &ru);
    if (w == pid) {
      done = true;
      r.maxRssKb = ru.ru_maxrss;
    }
    else if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped, which also fills wstatus. Its result normally
      // shows signal 9 next to timedOut.
      waitpid(pid, &wstatus, 0);
      r.timedOut = true;
      done = true;
    }
  }
  // The child can exit with output still in the pipe, so whatever remains is read before closing.
  if (opt.stdoutToPipe && pipeFds[0] >= 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
  }
  // Only one of the two fields is set: status keeps its -1 after a death by signal, and signal
  // stays 0 after a normal exit.
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  if (!opt.stdoutToPipe) r.out = slurpFd(outFd);
  r.err = slurpFd(errFd);
  close(outFd);
  close(errFd);
  if (inFd >= 0) close(inFd);
  return r;
}

}  // namespace

// The checks are EXPECTs, so the caller gets the result even after a failure. The exit status is
// not judged here, since many tests expect a nonzero one.
RunResult run(const std::string& prog, const std::vector<std::string>& args, const RunOptions& opt) {
  std::vector<std::string> argv{programPath(prog)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = spawn(argv, opt);
  std::string cmd = prog;
  for (const auto& a : args) cmd += " " + a;
  EXPECT_FALSE(sanitizerReport(r.err)) << "sanitizer report from: " << cmd << "\n" << r.err;
  EXPECT_FALSE(r.timedOut) << "timed out: " << cmd;
  EXPECT_EQ(r.signal, 0) << "crashed: " << cmd << "\n" << r.err;
  return r;
}

// Unlike run(), this adds no checks: the caller must look at status, signal and timedOut itself.
RunResult shell(const std::string& command, int timeoutSeconds) {
  RunOptions opt;
  opt.timeoutSeconds = timeoutSeconds;
  return spawn({"/bin/sh", "-c", command}, opt);
}

// ---------------------------------------------------------------- images

namespace {

bool byteSamples(uint16_t bps) { return bps == 8 || bps == 16 || bps == 32 || bps == 64; }

// Whole-byte sizes are copied in host order; memcpy is used because the address may not be
// aligned. Other sizes are gathered bit by bit, most significant first: 4 bits at offset 4 of the
// byte 0xAB give 0xB.
uint64_t getBits(const uint8_t* row, uint64_t bitoff, uint16_t bps) {
  // Dropping the remainder of bitoff / 8 loses nothing, as the callers pass multiples of bps.
  if (byteSamples(bps)) {
    const uint8_t* p = row + bitoff / 8;
    switch (bps) {
      case 8: return *p;
      case 16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
      case 32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
      default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
    }
  }
  uint64_t v = 0;
  for (uint16_t i = 0; i < bps; i++) {
    uint64_t b = bitoff + i;
    v = (v << 1) | ((row[b / 8] >> (7 - b % 8)) & 1);
  }
  return v;
}

// The mirror of getBits(). Bits of v above bps are ignored and neighbouring samples in a shared
// byte are kept.
void putBits(uint8_t* row, uint64_t bitoff, uint16_t bps, uint64_t v) {
  if (byteSamples(bps)) {
    uint8_t* p = row + bitoff / 8;
    switch (bps) {
      case 8: *p = static_cast<uint8_t>(v); return;
      case 16: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); return; }
      case 32: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); return; }
      default: std::memcpy(p, &v, 8); return;
    }
  }
  for (uint16_t i = 0; i < bps; i++) {
    // Bit i of v counts from the low end, so it lands at the far end of the field: for 4 bits at
    // offset 4, i = 0 gives b = 7 and mask 0x01.
    uint64_t b = bitoff + bps - 1 - i;
    uint8_t m = static_cast<uint8_t>(1u << (7 - b % 8));
    if ((v >> i) & 1) row[b / 8] |= m;
    else row[b / 8] &= static_cast<uint8_t>(~m);
  }
}

// Error and warning text of one handle, through the per-handle callbacks.
struct Messages {
  std::string text;
};

// Messages beyond 1023 characters are cut. The nonzero return tells libtiff that the message is
// handled, so its global handler does not print it as well.
int collect(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  auto* m = static_cast<Messages*>(user);
  m->text += (module ? std::string(module) + ": " : std::string()) + buf + "\n";
  return 1;
}

// The options may be freed right after the open, but msgs must outlive the handle, as later calls
// on it, TIFFClose included, can still report.
TIFF* openQuiet(const std::string& path, const char* mode, Messages* msgs) {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(o, collect, msgs);
  TIFFOpenOptionsSetWarningHandlerExtR(o, collect, msgs);
  TIFF* t = TIFFOpenExt(path.c_str(), mode, o);
  TIFFOpenOptionsFree(o);
  return t;
}

// Moves the samples of a (w x h) block at (x0, y0) of `img`, for plane
// `plane` (-1 = all samples interleaved), to or from a buffer whose rows are
// `stride` bytes apart.
void blockIO(Image& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int plane,
             uint8_t* buf, size_t stride, bool toBuffer) {
  // n is the number of samples per pixel in the buffer, not in the image. For plane 1 of an RGB
  // image n is 1: the buffer is indexed by x alone while the image is read at sample 1.
  uint16_t n = plane < 0 ? img.spp : 1;
  // Both loops stop at the image's edge. With width 37 and 16-pixel tiles, the tile at x0 = 32
  // moves 5 columns and leaves its padding untouched.
  for (uint32_t y = 0; y < h && y0 + y < img.length; y++) {
    uint8_t* row = buf + y * stride;
    for (uint32_t x = 0; x < w && x0 + x < img.width; x++) {
      for (uint16_t s = 0; s < n; s++) {
        uint16_t src = plane < 0 ? s : static_cast<uint16_t>(plane);
        uint64_t bit = (static_cast<uint64_t>(x) * n + s) * img.bps;
        if (toBuffer) putBits(row, bit, img.bps, img.sample(x0 + x, y0 + y, src));
        else img.setSample(x0 + x, y0 + y, src, getBits(row, bit, img.bps));
      }
    }
  }
}

}  // namespace

// Each row starts on a whole byte, so only the position within the row is counted in bits: x = 1,
// s = 2 with 3 samples of 4 bits is bit 20. There is no bounds check.
uint64_t Image::sample(uint32_t x, uint32_t y, uint16_t s) const {
  return getBits(data.data() + static_cast<size_t>(y) * rowBytes(),
                 (static_cast<uint64_t>(x) * spp + s) * bps, bps);
}

void Image::setSample(uint32_t x, uint32_t y, uint16_t s, uint64_t v) {
  putBits(data.data() + static_cast<size_t>(y) * rowBytes(),
          (static_cast<uint64_t>(x) * spp + s) * bps, bps, v);
}

// Samples are compared as raw bits, so floats must match exactly. Row padding and sampleformat are
// not compared, which makes this looser than operator==.
std::string firstDifference(const Image& a, const Image& b) {
  std::ostringstream s;
  if (a.width != b.width || a.length != b.length || a.spp != b.spp || a.bps != b.bps) {
    s << "shape " << a.width << "x" << a.length << "x" << a.spp << " " << a.bps << " bits != "
      << b.width << "x" << b.length << "x" << b.spp << " " << b.bps << " bits";
    return s.str();
  }
  for (uint32_t y = 0; y < a.length; y++)
    for (uint32_t x = 0; x < a.width; x++)
      for (uint16_t k = 0; k < a.spp; k++)
        if (a.sample(x, y, k) != b.sample(x, y, k)) {
          s << "sample x=" << x << " y=" << y << " s=" << k << ": " << a.sample(x, y, k)
            << " != " << b.sample(x, y, k);
          return s.str();
        }
  return "";
}

Image makePixels(const ImageSpec& spec) {
  // Explicit pixels bring their own shape; the spec's width, length, bps and spp are then ignored.
  if (spec.pixels) return *spec.pixels;
  Image img;
  img.width = spec.width;
  img.length = spec.length;
  img.bps = spec.bps;
  img.spp = spec.spp;
  img.sampleformat = spec.sampleformat;
  img.data.assign(img.rowBytes() * img.length, 0);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  uint64_t mask = spec.bps >= 64 ? ~0ull : ((1ull << spec.bps) - 1);
  uint32_t h = spec.seed * 2654435761u + 12345;
  for (uint32_t y = 0; y < img.length; y++)
    for (uint32_t x = 0; x < img.width; x++)
      for (uint16_t s = 0; s < img.spp; s++) {
        // One generator runs through the whole image, so a sample depends on all those before it,
        // and changing the loop order changes every fixture. The code takes h's upper bits because
        // the low bits of such a generator repeat quickly.
        h = h * 1103515245u + 12345u;
        uint64_t v;
        if (spec.sampleformat == SAMPLEFORMAT_IEEEFP && spec.bps == 32) {
          float f = static_cast<float>(x) * 0.5f + static_cast<float>(y) * 0.25f + s + (h >> 24) / 256.0f;
          uint32_t u;
          std::memcpy(&u, &f, 4);
          v = u;
        } else if (spec.sampleformat == SAMPLEFORMAT_IEEEFP && spec.bps == 64) {
          double d = x * 0.5 + y * 0.25 + s + (h >> 24) / 256.0;
          std::memcpy(&v, &d, 8);
        } else {
          // Smooth part so codecs compress, noisy low bits so every bit moves.
          uint64_t smooth = (static_cast<uint64_t>(x) * 7 + y * 3 + s * 50) * (mask / 255 + 1);
          v = (smooth + (h >> 16) % 5) & mask;
          // Columns 3, 14, 25 and so on hold noise instead of the gradient.
          if (x % 11 == 3) v = (h >> 8) & mask;
        }
        img.setSample(x, y, s, v);
      }
  return img;
}

// The mode names the byte order outright, so fixtures do not depend on the host. On failure the
// images of the directories already written are returned.
std::vector<Image> writeTiff(const std::string& path, const std::vector<ImageSpec>& dirs, bool bigEndian) {
  std::vector<Image> images;
  Messages msgs;
  TIFF* t = openQuiet(path, bigEndian ? "wb" : "wl", &msgs);
  if (!t) {
    ADD_FAILURE() << "cannot create fixture " << path << ": " << msgs.text;
    return images;
  }
  for (const ImageSpec& spec : dirs) {
    Image img = makePixels(spec);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.length);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, img.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, img.spp);
    TIFFSetField(t, TIFFTAG_COMPRESSION, spec.compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, spec.planar);
    if (spec.sampleformat != SAMPLEFORMAT_UINT) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, spec.sampleformat);
    // libtiff knows the Predictor tag only once a codec that supports it is selected, so this must
    // follow Compression.
    if (spec.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, spec.predictor);
    if (!spec.extraSamples.empty())
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(spec.extraSamples.size()),
                   spec.extraSamples.data());
    std::vector<uint16_t> cmap;
    if (spec.colormap) {
      // Red rises, green falls and blue is shuffled, so swapped channels show up. 37 is odd and n
      // a power of two, so i * 37 % n visits each entry once: with n = 16, entry 1 gets 5 * 65535
      // / 15 = 21845.
      size_t n = size_t{1} << img.bps;
      cmap.resize(3 * n);
      for (size_t i = 0; i < n; i++) {
        cmap[i] = static_cast<uint16_t>(i * 65535 / (n - 1));
        cmap[n + i] = static_cast<uint16_t>((n - 1 - i) * 65535 / (n - 1));
        cmap[2 * n + i] = static_cast<uint16_t>((i * 37 % n) * 65535 / (n - 1));
      }
      TIFFSetField(t, TIFFTAG_COLORMAP, cmap.data(), cmap.data() + n, cmap.data() + 2 * n);
    }
    if (spec.tiled) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, spec.tileWidth);
      TIFFSetField(t, TIFFTAG_TILELENGTH, spec.tileLength);
    } else {
      // TIFFDefaultStripSize works from the scanline size, so the dimensions and sample layout
      // have to be set by now.
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP,
                   spec.rowsPerStrip ? spec.rowsPerStrip : TIFFDefaultStripSize(t, 0));
    }
    if (spec.extraTags) spec.extraTags(t);

    // Separate planes with a single sample are the same as contiguous data, so the calls below
    // pass -1 unless there are several planes.
    int planes = spec.planar == PLANARCONFIG_SEPARATE ? img.spp : 1;
    bool ok = true;
    if (spec.tiled) {
      tmsize_t tsize = TIFFTileSize(t);
      size_t stride = static_cast<size_t>(TIFFTileRowSize(t));
      std::vector<uint8_t> buf(static_cast<size_t>(tsize));
      for (int p = 0; p < planes && ok; p++)
        for (uint32_t y = 0; y < img.length && ok; y += spec.tileLength)
          for (uint32_t x = 0; x < img.width && ok; x += spec.tileWidth) {
            // Clearing the buffer keeps an edge tile's padding zero instead of holding pixels of
            // the tile before.
            std::fill(buf.begin(), buf.end(), 0);
            blockIO(img, x, y, spec.tileWidth, spec.tileLength, planes > 1 ? p : -1, buf.data(), stride, true);
            ttile_t tile = TIFFComputeTile(t, x, y, 0, static_cast<uint16_t>(p));
            ok = TIFFWriteEncodedTile(t, tile, buf.data(), tsize) >= 0;
          }
    } else {
      uint32_t rps = 0;
      // The value is read back because extraTags may have changed it. Clamping to the image length
      // bounds the buffer and keeps y += rps from overflowing on a huge value.
      TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
      if (rps == 0 || rps > img.length) rps = img.length;
      size_t stride = static_cast<size_t>(TIFFScanlineSize(t));
      std::vector<uint8_t> buf(stride * rps);
      for (int p = 0; p < planes && ok; p++)
        for (uint32_t y = 0; y < img.length && ok; y += rps) {
          // The last strip holds only the rows left: 29 rows at 5 per strip end in a strip of 4.
          // Tiles, by contrast, are written at full size.
          uint32_t rows = std::min(rps, img.length - y);
          std::fill(buf.begin(), buf.end(), 0);
          blockIO(img, 0, y, img.width, rows, planes > 1 ? p : -1, buf.data(), stride, true);
          tstrip_t strip = TIFFComputeStrip(t, y, static_cast<uint16_t>(p));
          ok = TIFFWriteEncodedStrip(t, strip, buf.data(), static_cast<tmsize_t>(stride * rows)) >= 0;
        }
    }
    // TIFFWriteDirectory also resets the handle to default tags, so nothing from this spec leaks
    // into the next.
    if (!ok || !TIFFWriteDirectory(t)) {
      ADD_FAILURE() << "cannot write fixture " << path << ": " << msgs.text;
      break;
    }
    images.push_back(std::move(img));
  }
  TIFFClose(t);
  return images;
}

// Pages decoded before a failure are still returned, so a caller that needs them all must check
// the count or *error.
std::vector<Image> readTiff(const std::string& path, std::string* error) {
  std::vector<Image> images;
  Messages msgs;
  TIFF* t = openQuiet(path, "r", &msgs);
  if (!t) {
    if (error) *error = msgs.text.empty() ? "cannot open" : msgs.text;
    return images;
  }
  do {
    Image img;
    uint16_t planar = PLANARCONFIG_CONTIG, photometric = 0, compression = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &img.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &img.length);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &img.bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &img.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &img.sampleformat);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    // The JPEG codec is asked for RGB, which also undoes subsampling. This has to precede the size
    // queries below, because it changes the sizes they return.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    else if (photometric == PHOTOMETRIC_YCBCR) {
      uint16_t h = 1, v = 1;
      TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
      // Subsampled data is packed in blocks of luma with shared chroma, which blockIO() cannot
      // index per pixel. libtiff's default is 2x2, so a file without the tag is turned away too.
      if (h != 1 || v != 1) {
        if (error) *error = "subsampled YCbCr is not decoded here";
        break;
      }
    }
    uint64_t total = static_cast<uint64_t>(img.rowBytes()) * img.length;
    // The dimensions come from the file, so the total is limited to 2 GiB before any memory is
    // taken.
    if (total > (1ull << 31)) {
      if (error) *error = "image too large for the test reader";
      break;
    }
    img.data.assign(static_cast<size_t>(total), 0);
    int planes = planar == PLANARCONFIG_SEPARATE ? img.spp : 1;
    bool ok = true;
    if (TIFFIsTiled(t)) {
      uint32_t tw = 0, tl = 0;
      TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
      tmsize_t tsize = TIFFTileSize(t);
      size_t stride = static_cast<size_t>(TIFFTileRowSize(t));
      // A zero tile width or length would keep the loops below from advancing.
      ok = tw && tl && tsize > 0;
      std::vector<uint8_t> buf(ok ? static_cast<size_t>(tsize) : 0);
      for (int p = 0; p < planes && ok; p++)
        for (uint32_t y = 0; y < img.length && ok; y += tl)
          for (uint32_t x = 0; x < img.width && ok; x += tw) {
            ttile_t tile = TIFFComputeTile(t, x, y, 0, static_cast<uint16_t>(p));
            ok = TIFFReadEncodedTile(t, tile, buf.data(), tsize) >= 0;
            if (ok) blockIO(img, x, y, tw, tl, planes > 1 ? p : -1, buf.data(), stride, false);
          }
    } else {
      uint32_t rps = 0;
      TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
      if (rps == 0 || rps > img.length) rps = img.length;
      size_t stride = static_cast<size_t>(TIFFScanlineSize(t));
      tmsize_t ssize = TIFFStripSize(t);
      ok = ssize > 0;
      std::vector<uint8_t> buf(ok ? static_cast<size_t>(ssize) : 0);
      for (int p = 0; p < planes && ok; p++)
        for (uint32_t y = 0; y < img.length && ok; y += rps) {
          uint32_t rows = std::min(rps, img.length - y);
          tstrip_t strip = TIFFComputeStrip(t, y, static_cast<uint16_t>(p));
          ok = TIFFReadEncodedStrip(t, strip, buf.data(), static_cast<tmsize_t>(stride * rows)) >= 0;
          if (ok) blockIO(img, 0, y, img.width, rows, planes > 1 ? p : -1, buf.data(), stride, false);
        }
    }
    if (!ok) {
      // Only finished pages are in images, so its size is the index of the failing directory.
      if (error) *error = "directory " + std::to_string(images.size()) + ": " + msgs.text;
      break;
    }
    images.push_back(std::move(img));
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return images;
}

// The script's output is parsed line by line, such as "0 ok 37 29 3 8 1": page, state, width,
// length, samples, bits, format. The samples themselves are read from 0.bin in the temporary
// directory. If the script fails as a whole, the result is a single entry with ok false.
std::vector<OracleImage> tifffileRead(const std::string& path) {
  std::vector<OracleImage> pages;
  TempDir dir;
  RunResult r = shell(python() + " '" + oraclePath("tiffpix.py") + "' pixels '" + path + "' '" + dir.path() + "'");
  if (r.status != 0) {
    OracleImage o;
    o.error = "tifffile: " + r.err.substr(0, 500);
    pages.push_back(o);
    return pages;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    int page;
    std::string state;
    f >> page >> state;
    OracleImage o;
    if (state == "ok") {
      int spp, bps, fmt;
      f >> o.image.width >> o.image.length >> spp >> bps >> fmt;
      o.image.spp = static_cast<uint16_t>(spp);
      o.image.bps = static_cast<uint16_t>(bps);
      o.image.sampleformat = static_cast<uint16_t>(fmt);
      std::string bytes = readFile(dir.file(std::to_string(page) + ".bin"));
      o.image.data.assign(bytes.begin(), bytes.end());
      // The byte count must match the canonical layout exactly, or sample() would read wrong
      // positions or past the end.
      o.ok = o.image.data.size() == o.image.rowBytes() * o.image.length;
      if (!o.ok) o.error = "tifffile: unexpected sample layout";
    } else {
      std::getline(f, o.error);
    }
    pages.push_back(std::move(o));
  }
  return pages;
}

// Each line is page, tag and value separated by tabs: "1", "256", "37" becomes pages[1][256] =
// "37". Only the first two tabs split, so a value may contain more.
std::vector<std::map<int, std::string>> tifffileTags(const std::string& path) {
  std::vector<std::map<int, std::string>> pages;
  RunResult r = shell(python() + " '" + oraclePath("tiffpix.py") + "' tags '" + path + "'");
  EXPECT_EQ(r.status, 0) << "tifffile cannot parse " << path << ": " << r.err;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    size_t page = std::stoul(line.substr(0, a));
    // Pages are addressed by the printed number, so a page without tag lines stays as an empty
    // map.
    if (pages.size() <= page) pages.resize(page + 1);
    pages[page][std::stoi(line.substr(a + 1, b - a - 1))] = line.substr(b + 1);
  }
  return pages;
}

// Checking stops at the first page that cannot be read or differs, and the report names which
// decoder supplied the pixels.
std::string checkPixels(const std::string& path, const std::vector<Image>& expected) {
  std::vector<OracleImage> oracle = tifffileRead(path);
  std::string libError;
  std::vector<Image> lib;
  bool libRead = false;
  std::ostringstream report;
  for (size_t i = 0; i < expected.size(); i++) {
    const Image* got = nullptr;
    if (i < oracle.size() && oracle[i].ok) {
      got = &oracle[i].image;
    } else {
      // The library reads the whole file at most once, and only when some page needs it.
      if (!libRead) { lib = readTiff(path, &libError); libRead = true; }
      if (i < lib.size()) got = &lib[i];
    }
    if (!got) {
      report << "page " << i << " unreadable: " << (i < oracle.size() ? oracle[i].error : "") << " / " << libError;
      return report.str();
    }
    // The decoded image comes first, so "a != b" in the report reads as found != expected.
    std::string d = firstDifference(*got, expected[i]);
    if (!d.empty()) {
      report << "page " << i << " (" << (i < oracle.size() && oracle[i].ok ? "tifffile" : "library") << "): " << d;
      return report.str();
    }
  }
  // Missing pages were caught above, so only extra ones remain. The count is used only if the
  // first page decoded, since a failed script also yields one entry.
  size_t pagesSeen = std::max(oracle.size(), libRead ? lib.size() : size_t{0});
  if (pagesSeen > expected.size() && !oracle.empty() && oracle[0].ok)
    report << "file has " << pagesSeen << " pages, expected " << expected.size();
  return report.str();
}

void expectOutputIsInputRefused(const std::string& prog, const std::string& input, const std::string& name,
                                const std::vector<std::string>& args, int status, const std::string& message) {
  SCOPED_TRACE(prog + ": output is the input");
  TempDir d;
  const std::string in = d.file(name);
  writeFile(in, input);
  ASSERT_EQ(shell("ln '" + in + "' '" + d.file("link-" + name) + "'").status, 0);
  // The link's target is the bare name, which resolves relative to the directory holding the link.
  ASSERT_EQ(shell("ln -s '" + name + "' '" + d.file("symlink-" + name) + "'").status, 0);
  for (const std::string& out : {in, d.file("link-" + name), d.file("symlink-" + name)}) {
    SCOPED_TRACE(out);
    std::vector<std::string> a;
    for (const std::string& arg : args) a.push_back(substitute(arg, {{"{in}", in}, {"{out}", out}}));
    RunResult r = run(prog, a);
    EXPECT_EQ(r.status, status) << r.describe();
    EXPECT_EQ(r.err, substitute(message, {{"{in}", in}, {"{out}", out}, {"{argv0}", programPath(prog)}}));
    // All three names lead to the same file, so reading it through in is enough. Checking after
    // each run shows which name let the input be changed.
    EXPECT_EQ(readFile(in), input);
  }
}

}  // namespace pixtest
