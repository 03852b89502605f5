#include "common/usage.h"

#include <cstdio>
#include <string>

#include <tiffio.h>

namespace pix {

void printUsage(const char* const* stuff, VersionFormat fmt) {
  // Composed first and written at once, so the text reaches the terminal in
  // one piece without re-buffering a stream getopt may already have used.
  std::string text;
  if (fmt == BLANK_THEN_VERSION) text += '\n';
  text += TIFFGetVersion();
  text += fmt == VERSION_THEN_BLANK ? "\n\n" : "\n";
  for (int i = 0; stuff[i] != nullptr; i++) {
    text += stuff[i];
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pix
