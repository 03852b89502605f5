// The run of the programs that turn every directory of several inputs into
// the directories of one output (pixluma, pixflatten): an input that cannot
// be opened is passed over and the others are still converted, the first
// image that fails ends the run, and a failed or empty run leaves no output.
//
// Declares: InputErrors, ConvertTally, ConvertImage, convertEveryDirectory,
// discardOutput, writeReason, ConvertStatuses, convertFiles.
#pragma once

#include <tiffio.h>

#include "common/memory.h"

namespace pix {

// The library errors of one input handle, counted by its own handler.
struct InputErrors {
  unsigned long count = 0;
};

// What became of the inputs.
struct ConvertTally {
  unsigned written = 0;   // images written
  unsigned unopened = 0;  // inputs that could not be opened
  bool failed = false;    // an image failed: the run stopped there
};

// Sets up the output directory from `in`'s current one and writes its
// image; false after a message.
using ConvertImage = bool (*)(TIFF* in, TIFF* out, InputErrors* errors);

// Every directory of every input through `convert` into `out`, each
// followed by its TIFFWriteDirectory.
void convertEveryDirectory(char* const* inputs, int n, TIFF* out, ConvertImage convert, ConvertTally* run);

// A failed run leaves no output (an unfinished directory would have no
// strips), nor one that holds no image. The handle is made read-only so
// closing it writes nothing more.
void discardOutput(TiffPtr& out, const char* path);

// Why a write failed: the system's reason, or the codec's refusal where
// the library set no errno.
const char* writeReason(int err);

// The exit statuses of such a program, its own numbers.
struct ConvertStatuses {
  int ok = 0;
  int failure = 1;   // an image not converted, or the output not finished
  int input = 1;     // an input not opened (the others converted), or none
  int output = 254;  // the output cannot be created, or is an input
  int noMemory = 1;  // not even the output's write buffer could be had
};

// The run after the options: `files` holds the inputs and then the output
// (n in all; "-" is standard input or output), an output that is also an
// input is refused, every directory goes through `convert` into the output,
// and a run that fails or writes no image leaves none. Returns the status
// main ends with; the messages name `prog`.
int convertFiles(const char* prog, char* const* files, int n, ConvertImage convert, const ConvertStatuses& st);

}  // namespace pix
