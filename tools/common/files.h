// Files on the disk as the programs meet them: the same file under two
// names, an output that would overwrite an input, an output a failed run
// leaves behind, and an input stream whose size must be known before it is
// believed. Declares: sameFile (two paths; a descriptor and a path),
// outputIsAnInput, removeFailedOutput, measuredInput.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/memory.h"

namespace pix {

// True when both paths name one existing file (also through links): an
// output opened for writing would then destroy the input being read.
bool sameFile(const char* a, const char* b);

// The same for a file already open on descriptor `fd` and a path.
bool sameFile(int fd, const char* path);

// True, after "PROG: OUT: output is the same file as input IN" on standard
// error, when `out` is one of the `n` inputs (through a link too): opening
// it for writing would truncate that input before it is read.
bool outputIsAnInput(const char* prog, const char* const* inputs, int n, const char* out);

// Removes an output file that a failed run left incomplete. Only a regular
// file is removed: an output named /dev/full or a pipe stays as it is.
void removeFailedOutput(const char* path);

// Bytes left in `in` from its current position. A stream that is not a
// regular file (a pipe on standard input) is first copied to a temporary
// file, so that a header claiming more data than the stream holds is found
// before output is sized from it. Returns the stream to read on (the
// temporary one is owned by *spool), or null when the copy fails.
FILE* measuredInput(FILE* in, FilePtr* spool, uint64_t* remaining);

}  // namespace pix
