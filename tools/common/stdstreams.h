// "-" for a file name: standard input as an input, standard output as an
// output, for programs whose library must seek in both. A file really named
// "-" is reached as "./-".
//
// Declares: isStdStream, Spool, inputPath, inputPaths, outputPath,
// openInputOrStdin, finishOutput, StreamStatuses, ConvertFn, convertStreams.
#pragma once

#include <string>
#include <vector>

#include "common/opening.h"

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

// Input `name` opened with openInput; "-" is standard input, read from a
// temporary copy (the library seeks) that leaves the file system as soon as
// it is open, so that no run leaves it behind however it ends, and that the
// handle, and so every message, names "-". Null after a message on failure.
TIFF* openInputOrStdin(const char* prog, const char* name, const char* mode, const OpenOptions& o = {});

// The path to write output `name` to: the name itself, or for "-" a new
// empty temporary file. Null after a message when none can be made.
const char* outputPath(const char* prog, const char* name, Spool& spool);

// For "-": copies the finished temporary file to standard output, removing
// it first (the open descriptor still reads it), so that a run stopped
// during the copy leaves no temporary file. True for other names. False
// after "PROG: standard output: REASON" when standard output takes fewer
// bytes than the file holds.
bool finishOutput(const char* prog, const char* name, Spool& spool);

// The statuses of a one-input, one-output run whose standard stream fails.
struct StreamStatuses {
  int input;   // standard input could not be copied
  int output;  // no temporary file could stand for standard output
  int finish;  // standard output took fewer bytes than the file held
};

// Converts the file at `inPath` (named `inName` in messages) into a new file
// at `outPath`; returns the program's status, 0 for success.
using ConvertFn = int (*)(const char* inPath, const char* inName, const char* outPath);

// One conversion from input `inName` to output `outName`, either of which
// may be "-" (inputPath, outputPath and finishOutput): the status of
// `convert`, or the matching one of `failed` when a stream fails (after its
// message). Standard output gets the file only when the conversion returns
// 0; no temporary file is left whatever the outcome.
int convertStreams(const char* prog, const char* inName, const char* outName, const StreamStatuses& failed,
                   ConvertFn convert);

}  // namespace pix
