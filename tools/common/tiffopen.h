// Opening an input TIFF so that a failed open always has a reason on
// standard error.
#pragma once

#include <tiffio.h>

namespace pix {

// The line for an open that failed while the library said nothing (it is
// silent about a header whose first directory offset is 0):
// "NAME: Cannot read TIFF directory".
void reportSilentOpenFailure(const char* name);

// TIFFOpen(name, mode), the library's messages going to its usual handlers;
// a failure the library did not report gets reportSilentOpenFailure.
TIFF* openInputTiff(const char* name, const char* mode);

}  // namespace pix
