// Opening the programs' TIFF files. Declares: OpenOptions, openInput,
// openInputFd, reportSilentOpenFailure, openTiffOut, finishTiffOut,
// flushTiffOut.
#pragma once

#include <tiffio.h>

namespace pix {

// What an input handle reports besides the library's usual messages.
struct OpenOptions {
  // Every error the library reports on the handle, from the open on
  // (including on reads that still return success, as some codecs do with
  // damaged data), is added to *errors; the message is still printed. The
  // counter must outlive the handle. Null: errors are not counted.
  unsigned long* errors = nullptr;
  // Sees every warning on the handle with `warningData`; a filter that
  // returns 1 has dealt with it, 0 lets the library's handler print it.
  // Null: warnings are printed as usual.
  TIFFErrorHandlerExtR warning = nullptr;
  void* warningData = nullptr;
};

// The line for an open that failed while the library said nothing (it is
// silent about a header whose first directory offset is 0):
// "NAME: Cannot read TIFF directory".
void reportSilentOpenFailure(const char* name);

// TIFFOpen(name, mode) with the handlers `o` asks for, each handle counting
// its own errors; a failure the library did not report gets
// reportSilentOpenFailure.
TIFF* openInput(const char* name, const char* mode, const OpenOptions& o = {});

// openInput for a file reached by descriptor: the handle takes `fd` (it is
// closed with the handle, and here when the open fails) and names the file
// `name` in every message.
TIFF* openInputFd(int fd, const char* name, const char* mode, const OpenOptions& o = {});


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
//
// Opens `name` for writing (mode "w" plus any byte-order letters the
// library takes, e.g. "wb"); null on failure, with the library's message,
// errno ENOMEM when it was memory that failed (the file is then not
// touched). Where the write buffer cannot be had and `noMemory` is given,
// *noMemory is set instead of a message, and the caller says so.
TIFF* openTiffOut(const char* name, const char* mode, bool* noMemory = nullptr);

// Flushes the library's pending data and then the buffer; false when any
// write failed since the open. The handle stays open (close it with
// TIFFClose as usual).
bool finishTiffOut(TIFF* tif);

// Writes the last strip and the directory of `out` now, since a failure
// left to the close would go unreported; false after "NAME: Write error."
bool flushTiffOut(TIFF* out, const char* name);

}  // namespace pix
