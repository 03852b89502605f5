// A TIFF output handle whose writes go through one large buffer of its own.
// The library writes every strip (and every directory piece) with a seek and
// a write of its own; with the small strips of wide images that is one system
// call pair per row. Here consecutive writes are gathered and reach the file
// in large pieces; a seek away from the end of the gathered bytes, a read
// (the library reads back the previous directory when it links a new one)
// or a size query first writes them out.
//
// Write failures may show only at a later write or at the final flush:
// call finishTiffOut before TIFFClose and treat false as a failed output.
#pragma once

#include <tiffio.h>

namespace pix {

// Opens `name` for writing (mode "w" plus any byte-order letters the
// library takes, e.g. "wb"); null on failure, with the library's message.
TIFF* openTiffOut(const char* name, const char* mode);

// Flushes the library's pending data and then the buffer; false when any
// write failed since the open. The handle stays open (close it with
// TIFFClose as usual).
bool finishTiffOut(TIFF* tif);

}  // namespace pix
