// pixtagedit: sets tags of the first directory of a TIFF file in place.
//
// The library parses the file, converts nothing itself and rewrites the
// directory. Because the edit is in place, every byte the library writes
// over the original file is journalled by our own I/O procedures: when a
// value is refused, the rewrite fails or the result does not read back, the
// journal puts the old bytes back and the file is cut to its old length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

#include "common/stdstreams.h"
#include "common/memory.h"
#include "common/opening.h"

namespace {

const char* const stuff[] = {
    "usage: pixtagedit [options] filename",
    "where options are:",
    " -s <tagname> [count] <value>...   set the tag value",
    " -sf <tagname> <filename>  read the tag value from file (for ASCII tags only)",
    nullptr,
};

// A status for each cause, each group of causes under its name.
enum Exit : int {
  kExitOk = 0,
  kExitInput = 2,             // the file cannot be opened for update
  kExitUsageTag = 3,          // a tag name is not recognised
  kExitUsageCount = 4,        // too few values
  kExitNoMemory = 4,          // no memory for the values
  kExitUsageNotAscii = 5,     // -sf on a tag that is not ASCII
  kExitFailure = 6,           // a value was not accepted: nothing written
  kExitOutput = 7,            // the rewrite failed: old bytes restored
  kExitUsage = -1,
};

constexpr size_t kFileTextBuffer = 1000000;
constexpr size_t kFileTextMax = kFileTextBuffer - 1;

void printUsage() {
  for (int i = 0; stuff[i]; i++) std::fprintf(stderr, "%s\n", stuff[i]);
}

// ---------------------------------------------------------------- journal

struct Undo {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

// The client data of our handles: the file, the position, and the old
// contents of every range written over the original length.
struct Journal {
  int fd = -1;
  uint64_t pos = 0;
  uint64_t origSize = 0;
  std::vector<Undo> undo;
  bool wrote = false;
  bool failed = false;  // a write or a journal read failed
  bool quiet = false;   // swallow the library's messages
  unsigned long errors = 0;  // the library's error reports, shown or not
};

bool preadAll(int fd, uint8_t* p, size_t n, uint64_t at, size_t* got) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = pread(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    if (k == 0) break;
    done += static_cast<size_t>(k);
  }
  *got = done;
  return true;
}

bool pwriteAll(int fd, const uint8_t* p, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

uint64_t currentSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

tmsize_t jRead(thandle_t h, void* buf, tmsize_t n) {
  Journal* j = static_cast<Journal*>(h);
  if (n < 0) return -1;
  size_t got = 0;
  if (!preadAll(j->fd, static_cast<uint8_t*>(buf), static_cast<size_t>(n), j->pos, &got)) return -1;
  j->pos += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t jWrite(thandle_t h, void* buf, tmsize_t n) {
  Journal* j = static_cast<Journal*>(h);
  if (n < 0) return -1;
  j->wrote = true;
  if (j->pos < j->origSize) {
    uint64_t len = j->origSize - j->pos;
    if (len > static_cast<uint64_t>(n)) len = static_cast<uint64_t>(n);
    Undo u{j->pos, std::vector<uint8_t>(static_cast<size_t>(len))};
    size_t got = 0;
    if (!preadAll(j->fd, u.bytes.data(), u.bytes.size(), j->pos, &got) || got != u.bytes.size()) {
      j->failed = true;
      return -1;
    }
    j->undo.push_back(std::move(u));
  }
  if (!pwriteAll(j->fd, static_cast<const uint8_t*>(buf), static_cast<size_t>(n), j->pos)) {
    j->failed = true;
    return -1;
  }
  j->pos += static_cast<uint64_t>(n);
  return n;
}

toff_t jSeek(thandle_t h, toff_t off, int whence) {
  Journal* j = static_cast<Journal*>(h);
  switch (whence) {
    case SEEK_SET: j->pos = off; break;
    case SEEK_CUR: j->pos += off; break;
    case SEEK_END: j->pos = currentSize(j->fd) + off; break;
    default: return static_cast<toff_t>(-1);
  }
  return j->pos;
}

int jClose(thandle_t) { return 0; }  // the descriptor outlives the handle
toff_t jSize(thandle_t h) { return currentSize(static_cast<Journal*>(h)->fd); }
int jMap(thandle_t, void**, toff_t*) { return 0; }
void jUnmap(thandle_t, void*, toff_t) {}

// Puts back every journalled range, newest first, and the old length.
bool rollBack(Journal& j) {
  bool ok = true;
  for (auto it = j.undo.rbegin(); it != j.undo.rend(); ++it)
    if (!pwriteAll(j.fd, it->bytes.data(), it->bytes.size(), it->offset)) ok = false;
  if (ftruncate(j.fd, static_cast<off_t>(j.origSize)) != 0) ok = false;
  return ok;
}

// The library's messages in its default form, unless the journal says quiet.
int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  static_cast<Journal*>(user)->errors++;
  if (static_cast<Journal*>(user)->quiet) return 1;
  if (module) std::fprintf(stderr, "%s: ", module);
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, ".\n");
  return 1;
}

int onWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  if (static_cast<Journal*>(user)->quiet) return 1;
  if (module) std::fprintf(stderr, "%s: ", module);
  std::fprintf(stderr, "Warning, ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, ".\n");
  return 1;
}

TIFF* openJournalled(const char* name, const char* mode, Journal& j) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, onError, &j);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, onWarning, &j);
  TIFF* tif = TIFFClientOpenExt(name, mode, static_cast<thandle_t>(&j), jRead, jWrite, jSeek, jClose,
                                jSize, jMap, jUnmap, opts);
  TIFFOpenOptionsFree(opts);
  return tif;
}

// ---------------------------------------------------------------- values

// A positive number names the tag by number ("305abc" is 305), anything
// else by name. The library's own complaint about an unknown name is
// replaced by ours.
const TIFFField* lookupTag(TIFF* tif, Journal& j, const char* name) {
  int n = std::atoi(name);
  if (n > 0) return TIFFFindField(tif, static_cast<uint32_t>(n), TIFF_ANY);
  j.quiet = true;
  const TIFFField* f = TIFFFieldWithName(tif, name);
  j.quiet = false;
  return f;
}

// Bytes per value in the library's storage for this field, 0 when the
// field takes a form of its own that values from a command line cannot
// give (the library's size disagrees with the type, or a type we do not
// convert).
int valueSize(const TIFFField* f) {
  int sgs = TIFFFieldSetGetSize(f);
  switch (TIFFFieldDataType(f)) {
    case TIFF_BYTE: case TIFF_SBYTE: case TIFF_UNDEFINED:
      return sgs == 1 ? 1 : 0;
    case TIFF_SHORT: case TIFF_SSHORT:
      return sgs == 2 ? 2 : 0;
    case TIFF_LONG: case TIFF_SLONG: case TIFF_IFD:
      return sgs == 4 ? 4 : 0;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_FLOAT:
      return sgs == 4 || sgs == 8 ? sgs : 0;
    case TIFF_DOUBLE:
      return sgs == 8 ? 8 : 0;
    default:
      return 0;
  }
}

// PageNumber, HalftoneHints, DotRange and YCbCrSubsampling take two uint16
// arguments rather than an array; the library stores them as a pair.
bool isShortPair(const TIFFField* f) {
  return !TIFFFieldPassCount(f) && TIFFFieldDataType(f) == TIFF_SHORT && TIFFFieldWriteCount(f) == 2 &&
         TIFFFieldSetGetSize(f) == 4;
}

// Whether `n` fits the count argument of a field that takes one.
bool countFits(const TIFFField* f, uint64_t n) {
  return TIFFFieldSetGetCountSize(f) == 2 ? n <= UINT16_MAX : n <= UINT32_MAX;
}

// True when the library took the value.
bool setScalar(TIFF* tif, const TIFFField* f, const char* v) {
  uint32_t tag = TIFFFieldTag(f);
  switch (TIFFFieldDataType(f)) {
    case TIFF_BYTE: case TIFF_SHORT: case TIFF_SBYTE: case TIFF_SSHORT:
      return TIFFSetField(tif, tag, std::atoi(v)) == 1;
    case TIFF_LONG: case TIFF_IFD:
      return TIFFSetField(tif, tag, static_cast<uint32_t>(std::atol(v))) == 1;
    case TIFF_SLONG:
      return TIFFSetField(tif, tag, static_cast<int32_t>(std::atol(v))) == 1;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_FLOAT:
      return TIFFSetField(tif, tag, static_cast<double>(static_cast<float>(std::atof(v)))) == 1;
    case TIFF_DOUBLE:
      return TIFFSetField(tif, tag, std::atof(v)) == 1;
    default:
      return false;
  }
}

void convertArray(const TIFFField* f, int size, char** vals, long n, uint8_t* out) {
  TIFFDataType type = TIFFFieldDataType(f);
  if (type == TIFF_UNDEFINED) return;  // left zero-filled: opaque bytes are not parsed
  for (long i = 0; i < n; i++) {
    uint8_t* p = out + static_cast<size_t>(i) * size;
    switch (type) {
      case TIFF_BYTE: case TIFF_SBYTE: {
        uint8_t v = static_cast<uint8_t>(std::atoi(vals[i]));
        std::memcpy(p, &v, 1);
        break;
      }
      case TIFF_SHORT: case TIFF_SSHORT: {
        uint16_t v = static_cast<uint16_t>(std::atoi(vals[i]));
        std::memcpy(p, &v, 2);
        break;
      }
      case TIFF_LONG: case TIFF_SLONG: case TIFF_IFD: {
        uint32_t v = static_cast<uint32_t>(std::atol(vals[i]));
        std::memcpy(p, &v, 4);
        break;
      }
      default:
        if (size == 4) {
          float v = static_cast<float>(std::atof(vals[i]));
          std::memcpy(p, &v, 4);
        } else {
          double v = std::atof(vals[i]);
          std::memcpy(p, &v, 8);
        }
        break;
    }
  }
}

enum SetResult { SET_DONE, SET_REFUSED, SET_NO_MEMORY };

// Sets `n` (>= 1) values of a non-ASCII field in the calling form the
// library expects for it.
SetResult setValues(TIFF* tif, const TIFFField* f, long n, char** vals) {
  uint32_t tag = TIFFFieldTag(f);
  int size = valueSize(f);
  bool pass = TIFFFieldPassCount(f) != 0;
  if (isShortPair(f)) {
    if (n != 2) return SET_REFUSED;
    int ok = TIFFSetField(tif, tag, static_cast<uint16_t>(std::atoi(vals[0])),
                          static_cast<uint16_t>(std::atoi(vals[1])));
    return ok == 1 ? SET_DONE : SET_REFUSED;
  }
  if (size == 0) return SET_REFUSED;
  // Without a count argument a variable-count field takes a single value
  // (SampleFormat, MinSampleValue ...), which it applies to every sample.
  if (!pass && (n == 1 || TIFFFieldWriteCount(f) == TIFF_VARIABLE)) {
    if (n != 1 || TIFFFieldDataType(f) == TIFF_UNDEFINED) return SET_REFUSED;
    return setScalar(tif, f, vals[0]) ? SET_DONE : SET_REFUSED;
  }
  if (pass && !countFits(f, static_cast<uint64_t>(n))) return SET_REFUSED;
  uint64_t bytes = 0;
  if (!pix::checkedSize({static_cast<uint64_t>(n), static_cast<uint64_t>(size)}, &bytes, pix::kMaxAlloc))
    return SET_NO_MEMORY;
  pix::TiffBuf array = pix::allocZeroed(static_cast<tmsize_t>(bytes));
  if (!array) return SET_NO_MEMORY;
  convertArray(f, size, vals, n, array.get());
  int ok = pass ? TIFFSetField(tif, tag, static_cast<int>(n), array.get()) : TIFFSetField(tif, tag, array.get());
  return ok == 1 ? SET_DONE : SET_REFUSED;
}

// True when the library took the text.
bool setText(TIFF* tif, const TIFFField* f, const char* text) {
  uint32_t tag = TIFFFieldTag(f);
  if (!TIFFFieldPassCount(f)) return TIFFSetField(tif, tag, text) == 1;
  uint64_t n = std::strlen(text) + 1;  // counted strings such as InkNames
  if (!countFits(f, n)) return false;
  return TIFFSetField(tif, tag, static_cast<int>(n), text) == 1;
}

// ---------------------------------------------------------------- options

struct Walk {
  TIFF* tif;
  Journal* journal;
  char** argv;
  int last;              // index of the file name
  bool refused = false;  // some value was not accepted
};

// -s tagname [count] value...; `i` moves past what was consumed.
Exit optionSet(Walk& w, int& i) {
  const char* typed = w.argv[i + 1];
  const TIFFField* f = lookupTag(w.tif, *w.journal, typed);
  if (!f) {
    std::fprintf(stderr, "Field name %s not recognised.\n", typed);
    return kExitUsageTag;
  }
  const char* name = TIFFFieldName(f);
  int next = i + 2;
  int wc = TIFFFieldWriteCount(f);
  if (TIFFFieldDataType(f) == TIFF_ASCII) {
    const char* text = w.argv[next++];
    if (!setText(w.tif, f, text)) {
      std::fprintf(stderr, "Failed to set %s=%s\n", name, text);
      w.refused = true;
    }
  } else if (wc > 0 || wc == TIFF_VARIABLE) {
    long count = wc;
    if (wc == TIFF_VARIABLE) count = std::atoi(w.argv[next++]);
    int remaining = w.last - next;
    if (count < 0 || remaining < count) {
      std::fprintf(stderr, "Number of tag values is not enough. Expected %d values for %s tag, got %d\n",
                   static_cast<int>(count), name, remaining);
      return kExitUsageCount;
    }
    SetResult r = count == 0 ? SET_REFUSED : setValues(w.tif, f, count, w.argv + next);
    if (r == SET_NO_MEMORY) {
      std::fprintf(stderr, "No space for %s tag\n", typed);
      return kExitNoMemory;
    }
    if (r == SET_REFUSED) {
      std::fprintf(stderr, "Failed to set %s\n", name);
      w.refused = true;
    }
    next += static_cast<int>(count);
  } else {
    std::fprintf(stderr, "Failed to set %s\n", name);
    w.refused = true;
  }
  i = next;
  return kExitOk;
}

// -sf tagname filename
Exit optionSetFromFile(Walk& w, int& i) {
  const char* typed = w.argv[i + 1];
  const char* file = w.argv[i + 2];
  i += 3;
  const TIFFField* f = lookupTag(w.tif, *w.journal, typed);
  if (!f) {
    std::fprintf(stderr, "Field name %s not recognised.\n", typed);
    return kExitUsageTag;
  }
  const char* name = TIFFFieldName(f);
  if (TIFFFieldDataType(f) != TIFF_ASCII) {
    std::fprintf(stderr, "Only ASCII tags can be set from file. %s is not ASCII tag.\n", name);
    return kExitUsageNotAscii;
  }
  pix::FilePtr fp(std::fopen(file, "rt"));
  if (!fp) {
    std::perror(file);
    w.refused = true;
    return kExitOk;
  }
  pix::TiffBuf text = pix::allocZeroed(static_cast<tmsize_t>(kFileTextBuffer));
  if (!text) {
    std::fprintf(stderr, "No space for %s tag\n", typed);
    return kExitNoMemory;
  }
  size_t n = std::fread(text.get(), 1, kFileTextMax, fp.get());
  text.get()[n] = '\0';
  fp.reset();
  if (!setText(w.tif, f, reinterpret_cast<const char*>(text.get()))) {
    std::fprintf(stderr, "Failed to set %s from file %s\n", name, file);
    w.refused = true;
  }
  return kExitOk;
}

Exit walkOptions(Walk& w) {
  int i = 1;
  while (i < w.last) {
    const char* opt = w.argv[i];
    Exit status;
    if (std::strcmp(opt, "-s") == 0 && i + 2 < w.last) {
      status = optionSet(w, i);
    } else if (std::strcmp(opt, "-sf") == 0 && i + 2 < w.last) {
      status = optionSetFromFile(w, i);
    } else {
      std::fprintf(stderr, "Unrecognised option: %s\n", opt);
      return kExitUsage;
    }
    if (status != kExitOk) return status;
  }
  return kExitOk;
}

// The rewritten file must open and hold as many directories as before.
bool readsBack(const char* name, int fd, tdir_t dirs) {
  Journal check;
  check.fd = fd;
  check.quiet = true;
  pix::TiffPtr tif(openJournalled(name, "r", check));
  if (!tif) return false;
  const bool ok = TIFFNumberOfDirectories(tif.get()) == dirs;
  tif.reset();
  return ok && !check.wrote;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    printUsage();
    return kExitUsage;
  }
  // "-": standard input, edited in a temporary copy and written to standard
  // output when the edit succeeded.
  pix::Spool spool;
  const char* const nameArg = argv[argc - 1];
  const char* const path = pix::inputPath("pixtagedit", nameArg, spool);
  if (!path) return kExitInput;
  // The file is reached through its descriptor from here on; its name, as
  // given, is only for messages.
  const char* const name = nameArg;

  Journal journal;
  journal.fd = open(path, O_RDWR);
  if (journal.fd < 0) {
    std::fprintf(stderr, "%s: %s.\n", name, std::strerror(errno));
    return kExitInput;
  }
  struct stat st;
  if (fstat(journal.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "%s: Not a regular file.\n", name);
    close(journal.fd);
    return kExitInput;
  }
  journal.origSize = static_cast<uint64_t>(st.st_size);
  pix::TiffPtr tif(openJournalled(name, "r+", journal));
  // Opening an existing TIFF writes nothing; the library writes a fresh
  // header only when it took the file for a new, empty one.
  if (tif && journal.wrote) {
    TIFFSetMode(tif.get(), O_RDONLY);
    tif.reset();
    std::fprintf(stderr, "%s: Not a TIFF file.\n", name);
  }
  if (!tif) {
    if (journal.wrote) rollBack(journal);
    else if (journal.errors == 0) pix::reportSilentOpenFailure(name);
    close(journal.fd);
    return kExitInput;
  }
  tdir_t dirs = TIFFNumberOfDirectories(tif.get());

  Walk walk{tif.get(), &journal, argv, argc - 1};
  Exit status = walkOptions(walk);
  if (status == kExitOk && walk.refused) status = kExitFailure;
  bool rewritten = false;
  if (status == kExitOk) {
    rewritten = TIFFRewriteDirectory(tif.get()) == 1 && !journal.failed;
    if (!rewritten) status = kExitOutput;
  }
  // Closing a changed "r+" handle would write the directory: only the
  // rewrite above may do that.
  if (!rewritten) TIFFSetMode(tif.get(), O_RDONLY);
  tif.reset();
  if (status == kExitOk && (journal.failed || !readsBack(name, journal.fd, dirs)))
    status = kExitOutput;

  bool restored = true;
  if (status != kExitOk && journal.wrote) restored = rollBack(journal);
  if (close(journal.fd) != 0 && status == kExitOk) {
    std::fprintf(stderr, "%s: %s.\n", name, std::strerror(errno));
    return kExitOutput;
  }
  if (!restored) {
    std::fprintf(stderr, "%s: Cannot restore the file after a failed edit.\n", name);
    return kExitOutput;
  }
  if (status == kExitFailure)
    std::fprintf(stderr, "%s: Nothing written, the file is left unchanged.\n", name);
  if (status == kExitOutput)
    std::fprintf(stderr, "%s: Cannot rewrite the directory, the file is left unchanged.\n", name);
  if (status == kExitUsage) printUsage();
  if (status == kExitOk && pix::isStdStream(nameArg) && !pix::finishOutput("pixtagedit", nameArg, spool))
    return kExitOutput;
  return status;
}
