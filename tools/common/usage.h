// The usage text of a program. Declares: VersionFormat, printUsage.
#pragma once

namespace pix {

enum VersionFormat {
  VERSION_THEN_BLANK,   // "%s\n\n"
  BLANK_THEN_VERSION,   // "\n%s\n"
};

// Prints the library version and `stuff`, the program's null-terminated
// table of lines, to standard error; the caller returns its status to
// main, which alone ends the run.
void printUsage(const char* const* stuff, VersionFormat fmt = VERSION_THEN_BLANK);

}  // namespace pix
