// Input specifications: a file name with an optional list of directory
// numbers (file,0,2), the opening of the inputs with their error count, and
// the check that the output is none of them.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/stdstreams.h"
#include "common/memory.h"
#include "common/files.h"
#include "common/opening.h"
#include "pixcopy.h"

namespace pixcopy {

namespace {

// The JBIG decoder only warns when it delivers fewer bytes than the strip
// or tile needs, and returns success with the rest unfilled: that is a read
// error all the same.
int countShortDecode(TIFF*, void* user_data, const char* module, const char* fmt, va_list) {
  if (module && fmt && std::strcmp(module, "JBIG") == 0 && std::strncmp(fmt, "Only decoded", 12) == 0)
    ++*static_cast<unsigned long*>(user_data);
  return 0;
}

// Standard input, read once into a temporary copy (the library seeks) that
// every "-" of the command line opens; it goes when the program ends.
pix::Spool stdinSpool;
bool stdinTried = false;

// The file to open for the input named `name` ("-" for standard input);
// null after a message when standard input cannot be copied.
const char* inputFile(const char* name) {
  if (!pix::isStdStream(name)) return name;
  if (!stdinTried) {
    stdinTried = true;
    if (!pix::inputPath("pixcopy", name, stdinSpool)) stdinSpool.path.clear();
  }
  return stdinSpool.path.empty() ? nullptr : stdinSpool.path.c_str();
}

TIFF* openInput(const char* given, Run* run) {
  const char* name = inputFile(given);
  if (!name) return nullptr;
  return pix::openInput(name, settings.inputMode,
                        pix::OpenOptions{.errors = &run->inputErrors,
                                         .warning = countShortDecode,
                                         .warningData = &run->inputErrors});
}

std::string specFileName(const char* arg) {
  const char* sep = std::strchr(arg, settings.comma);
  return sep ? std::string(arg, sep) : std::string(arg);
}

}  // namespace

ListResult nextSrcImage(TIFF* tif, const char** imageSpec) {
  const char comma = settings.comma;
  const char* spec = *imageSpec;
  if (!spec || *spec != comma) return ListResult::Done;
  const char* start = spec + 1;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(start, &end, 0);
  bool inRange = errno == 0 && n >= 0 && n <= 0xFFFF;
  if (end == start) {
    n = static_cast<long>(TIFFCurrentDirectory(tif));
    inRange = true;
  }
  if (*end != '\0' && *end != comma) {
    fprintf(stderr, "Expected a %c separated image # list after %s\n", comma, TIFFFileName(tif));
    return ListResult::Malformed;
  }
  // A separator at the very end: then every following directory.
  *imageSpec = (*end == comma && end[1] == '\0') ? nullptr : end;
  if (inRange && TIFFSetDirectory(tif, static_cast<tdir_t>(n))) return ListResult::Positioned;
  fprintf(stderr, "%s%c%ld not found!\n", TIFFFileName(tif), comma, n);
  return ListResult::Done;
}

TIFF* openSrcImage(const char** imageSpec, Run* run, ListResult* why) {
  const char* arg = *imageSpec;
  const char* sep = std::strchr(arg, settings.comma);
  *why = ListResult::Done;
  if (!sep) {
    *imageSpec = nullptr;
    return openInput(arg, run);
  }
  std::string name(arg, sep);
  pix::TiffPtr tif(openInput(name.c_str(), run));
  if (sep[1] == '\0') {
    *imageSpec = nullptr;
    return tif.release();
  }
  *imageSpec = sep;
  if (tif) {
    ListResult r = nextSrcImage(tif.get(), imageSpec);
    if (r != ListResult::Positioned) {
      *why = r;
      return nullptr;
    }
  }
  return tif.release();
}

bool outputIsAnInput(const char* outName, char** inputs, int ninputs, TIFF* bias) {
  std::vector<std::string> names;
  for (int i = 0; i < ninputs; i++) names.push_back(specFileName(inputs[i]));
  // Standard input is a copy of its own: never the output.
  std::vector<const char*> files;
  for (const std::string& n : names)
    if (!pix::isStdStream(n.c_str())) files.push_back(n.c_str());
  if (pix::outputIsAnInput("pixcopy", files.data(), static_cast<int>(files.size()), outName)) return true;
  if (bias && pix::sameFile(TIFFFileName(bias), outName)) {
    fprintf(stderr, "pixcopy: %s: output is the same file as bias image %s\n", outName, TIFFFileName(bias));
    return true;
  }
  return false;
}

}  // namespace pixcopy
