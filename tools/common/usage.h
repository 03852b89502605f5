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

// Transitional: printUsage, then exits with `status` (255 for the common
// form). Left for the option parsers of pixtrim, pixluma and pixflatten,
// which still stop at the first bad option deep in their helpers; new code
// prints with printUsage and returns the status to main, which alone ends
// the run (exit skips the destructors of whatever is already owned).
[[noreturn]] void usage(const char* const* stuff, int status = -1, VersionFormat fmt = VERSION_THEN_BLANK);

}  // namespace pix
