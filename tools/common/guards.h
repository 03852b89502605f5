// Checks a directory must pass before its data are decoded, and stepping
// from one directory to the next. Declares: jbigHeadersFit, setDirectory.
// (rawCountsFit, the byte-count check of raw copies, is in rawcopy.h.)
#pragma once

#include <tiffio.h>

namespace pix {

// For a JBIG-compressed directory: the JBIG header (BIH) at the start of
// every strip or tile must describe no more than the strip or tile holds
// (planes x ceil(width / 8) x height bytes), read with the directory's
// FillOrder as it stands. The JBIG decoder the library
// calls sizes its image from that header alone: a lying header makes it
// allocate gigabytes from a few bytes of input, spend seconds decoding, or
// abort the process when the allocation fails. True for every other
// compression; false after a TIFFError naming the file and the strip.
bool jbigHeadersFit(TIFF* tif);

// TIFFSetDirectory(n) finds directory n by walking the chain from the
// first one, so visiting every directory of a file with it is quadratic in
// their number; the one after the current directory is read from where the
// walk stands.
inline int setDirectory(TIFF* tif, tdir_t n) {
  if (n == TIFFCurrentDirectory(tif) + 1) return TIFFReadDirectory(tif);
  return TIFFSetDirectory(tif, n);
}

}  // namespace pix
