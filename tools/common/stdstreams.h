// "-" for a file name: standard input as an input, standard output as an
// output, for programs whose library must seek in both. A file really named
// "-" is reached as "./-".
//
// Declares: isStdStream, Spool, inputPath, inputPaths, outputPath,
// finishOutput.
#pragma once

#include <string>
#include <vector>

namespace pix {

inline bool isStdStream(const char* name) { return name && name[0] == '-' && name[1] == '\0'; }

// A temporary file standing for a standard stream, removed when the holder
// goes (whatever path the run ends on).
struct Spool {
  std::string path;
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();
};

// The path to open for input `name`: the name itself, or for "-" a
// temporary copy of standard input made now. Null after "PROG: standard
// input: REASON" when the copy cannot be made.
const char* inputPath(const char* prog, const char* name, Spool& spool);

// The paths to open for the inputs `names[0..n)`: each name itself, and
// for every "-" the one copy of standard input, made at the first. False
// after "PROG: standard input: REASON" when the copy cannot be made.
bool inputPaths(const char* prog, char* const* names, int n, Spool& spool, std::vector<char*>& paths);

// The path to write output `name` to: the name itself, or for "-" a new
// empty temporary file. Null after a message when none can be made.
const char* outputPath(const char* prog, const char* name, Spool& spool);

// For "-": copies the finished temporary file to standard output, removing
// it first (the open descriptor still reads it), so that a run stopped
// during the copy leaves no temporary file. True for other names. False
// after "PROG: standard output: REASON" when standard output takes fewer
// bytes than the file holds.
bool finishOutput(const char* prog, const char* name, Spool& spool);

}  // namespace pix
