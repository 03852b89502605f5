// The usage text of a program. Declares: VersionFormat, printUsage; and,
// transitional, usage (which exits).
#pragma once

namespace pix {

enum VersionFormat {
  VERSION_THEN_BLANK,   // "%s\n\n"
  BLANK_THEN_VERSION,   // "\n%s\n"
};

// Prints the library version and `stuff`, the program's null-terminated
// table of lines, to standard error; the caller returns its status.
void printUsage(const char* const* stuff, VersionFormat fmt = VERSION_THEN_BLANK);

// transitional: printUsage, then exits with `status` (255 for the common
// form), for the programs that still call it while parsing options.
[[noreturn]] void usage(const char* const* stuff, int status = -1, VersionFormat fmt = VERSION_THEN_BLANK);

}  // namespace pix
