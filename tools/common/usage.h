// The usage text of a program. Declares: VersionFormat, printUsage, usage.
#pragma once

namespace pix {

enum VersionFormat {
  VERSION_THEN_BLANK,   // "%s\n\n"
  BLANK_THEN_VERSION,   // "\n%s\n"
};

// Prints the library version and `stuff`, the program's null-terminated
// table of lines, to standard error; the caller returns its status.
void printUsage(const char* const* stuff, VersionFormat fmt = VERSION_THEN_BLANK);

// printUsage, then exits with `status` (255 for the common form): for the
// option parsers that stop at the first bad option deep in their helpers
// (pixtrim, pixluma, pixflatten, pixdiff, thumbnail, pixccittpost), before
// anything is opened.
[[noreturn]] void usage(const char* const* stuff, int status = -1, VersionFormat fmt = VERSION_THEN_BLANK);

}  // namespace pix
