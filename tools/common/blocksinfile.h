// Declares pix::blocksInFile: whether the strips or tiles of the current
// directory lie within the input file.
#pragma once

#include <tiffio.h>

namespace pix {

// The library reads a block whose data run past the end of a mapped file as
// nothing at all, without a message, and its RGBA readers then paint the
// block read before in its place. True when every block of the current
// directory that has data ends within the file; otherwise false after the
// library-style error "NAME: Read error at row N." for the first row of the
// first block that does not, or of a large block whose data are too few for
// its codec to decode to its size. Blocks without data (byte count 0) are
// left to the reader.
bool blocksInFile(TIFF* tif);

}  // namespace pix
