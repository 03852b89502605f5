#include "common/tiffopen.h"

#include <cstdarg>
#include <cstdio>

namespace pix {

namespace {

// The handler stays with the handle for its whole life, so it counts into
// storage that outlives every open.
unsigned long openErrors = 0;

int countError(TIFF*, void*, const char*, const char*, va_list) {
  ++openErrors;
  return 0;  // the library's own handler prints the message
}

}  // namespace

void reportSilentOpenFailure(const char* name) {
  std::fprintf(stderr, "%s: Cannot read TIFF directory\n", name);
}

TIFF* openInputTiff(const char* name, const char* mode) {
  const unsigned long before = openErrors;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts) TIFFOpenOptionsSetErrorHandlerExtR(opts, countError, nullptr);
  TIFF* tif = TIFFOpenExt(name, mode, opts);
  if (opts) TIFFOpenOptionsFree(opts);
  if (!tif && openErrors == before) reportSilentOpenFailure(name);
  return tif;
}

}  // namespace pix
