// Declares: pix::HandleMessage, pix::MessageSink, pix::recordError,
// pix::recordWarning, pix::recordingOptions, pix::oncePerHandle,
// pix::PrintedOnce, pix::replayMessage, pix::replayMessages.
//
// The messages of a library handle that works on another thread, kept so
// the calling thread can print them later, in the order one thread would
// have: a worker's read (or encoder) handle is opened with handlers that
// record into the list of the block it is working on, and the calling thread
// raises each recorded message again through its own handle, so the error
// count and the library's global handlers see the same module and text as
// when that handle met them itself.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include <tiffio.h>

namespace pix {

struct HandleMessage {
  bool error = false;
  bool fromOutput = false;  // an encoder's: raised again through the output handle
  bool hasModule = false;
  std::string module;
  std::string text;
};

// What a worker handle's handlers write to. Outside a block (`into` null:
// opening, reading the directory, which the caller's handle has reported
// already) messages are dropped; errors are counted in `*errors` when it
// is set, inside a block or not.
struct MessageSink {
  std::vector<HandleMessage>* into = nullptr;
  unsigned long* errors = nullptr;
  bool fromOutput = false;
};

// Handlers for TIFFOpenOptionsSet{Error,Warning}HandlerExtR, with a
// MessageSink as their user data.
int recordError(TIFF*, void* sink, const char* module, const char* fmt, va_list ap);
int recordWarning(TIFF*, void* sink, const char* module, const char* fmt, va_list ap);
// Open options with both handlers on `sink` (null when they cannot be
// had); the caller frees them with TIFFOpenOptionsFree.
TIFFOpenOptions* recordingOptions(MessageSink* sink);

// Warnings a codec gives once per read handle, on the first block that
// needs them: one handle reading every block prints them once, so of the
// copies several worker handles record only the first is printed.
bool oncePerHandle(const HandleMessage& m);
// The once-per-handle texts a run has printed so far.
using PrintedOnce = std::vector<std::string>;

// Raises `m` through `in` (read messages) or `out` (an encoder's), as the
// handle that would have met it on one thread.
void replayMessage(const HandleMessage& m, TIFF* in, TIFF* out);
// The same for each of `list` in turn, skipping once-per-handle warnings
// already in `once` and, without `withOutput`, the encoders' messages.
void replayMessages(const std::vector<HandleMessage>& list, TIFF* in, TIFF* out, PrintedOnce* once,
                    bool withOutput = true);

}  // namespace pix
