// Copying the still-compressed strips or tiles of the current input
// directory into the output directory being built, byte for byte. The
// output must already have the geometry fields (and, for tiles, the tile
// size) that give it the same number of strips or tiles as the input.
#pragma once

#include <tiffio.h>

namespace pix {

// What a program reports when the copy buffer cannot be had; a null text
// leaves the failure to the status alone.
struct RawCopyMessages {
  const char* stripAlloc;
  const char* tileAlloc;
};

// Both return 1 on success, 0 on failure (a read, a write or the buffer).
// A strip or tile whose byte count is 0 was never written in the input and
// is left unwritten in the output. A byte count larger than the input file
// cannot be read and fails the copy before any buffer is asked for.
int cpStrips(TIFF* in, TIFF* out, const RawCopyMessages& msgs);
int cpTiles(TIFF* in, TIFF* out, const RawCopyMessages& msgs);

// 1 when the byte count of every strip (or tile) of the current directory
// fits the input file, the first thing either copy checks; else 0, with the
// copy's own message. A program that decodes a page before copying it can
// so fail before the decoding rather than after it.
int rawCountsFit(TIFF* in);

}  // namespace pix
