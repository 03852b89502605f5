// Input streams whose remaining size must be known before anything is sized
// from their headers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/util.h"

namespace pix {

// Bytes left in `in` from its current position. A stream that is not a
// regular file (a pipe on standard input) is first copied to a temporary
// file, so that a header claiming more data than the stream holds is found
// before output is sized from it. Returns the stream to read on (the
// temporary one is owned by *spool), or null when the copy fails.
FILE* measuredInput(FILE* in, FilePtr* spool, uint64_t* remaining);

}  // namespace pix
