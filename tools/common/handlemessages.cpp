/*
 * Turns library messages into stored text while a handle works and raises them again later through
 * a handle picked by where each came from. Formatting happens inside the handler, because the
 * variadic arguments last only for that call. Replay follows list order, and the caller's list of
 * printed texts carries the filtering from one replay to the next.
 */
#include "common/handlemessages.h"

#include <algorithm>
#include <cstdio>

namespace pix {

namespace {

void record(MessageSink* s, bool error, const char* module, const char* fmt, va_list ap) {
  if (error && s->errors) ++*s->errors;
  if (!s->into) return;
  char small[512];
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs this copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  HandleMessage m;
  m.error = error;
  m.fromOutput = s->fromOutput;
  m.hasModule = module != nullptr;
  if (module) m.module = module;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    m.text = small;
  } else if (n >= 0) {
    // For n = 600 the string grows to 601 to take the terminator, then shrinks to 600. A negative
    // n skips both branches, and the message is kept with empty text.
    m.text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(m.text.data(), m.text.size(), fmt, again);
    m.text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  s->into->push_back(std::move(m));
}

struct OnceText {
  const char* module;
  const char* text;
};
constexpr OnceText kOncePerHandle[] = {
    {"LZWPreDecode", "Old-style LZW codes, convert file"},
};

}  // namespace

int recordError(TIFF*, void* sink, const char* module, const char* fmt, va_list ap) {
  record(static_cast<MessageSink*>(sink), true, module, fmt, ap);
  return 1;  // printed later, in block order, by the calling thread
}

int recordWarning(TIFF*, void* sink, const char* module, const char* fmt, va_list ap) {
  record(static_cast<MessageSink*>(sink), false, module, fmt, ap);
  // Non-zero tells the library the message is handled, so its global handlers are not called as
  // well.
  return 1;
}

TIFFOpenOptions* recordingOptions(MessageSink* sink) {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  if (!o) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(o, recordError, sink);
  TIFFOpenOptionsSetWarningHandlerExtR(o, recordWarning, sink);
  return o;
}

bool oncePerHandle(const HandleMessage& m) {
  if (m.error || m.fromOutput || !m.hasModule) return false;
  for (const OnceText& o : kOncePerHandle)
    if (m.module == o.module && m.text == o.text) return true;
  return false;
}

void replayMessage(const HandleMessage& m, TIFF* in, TIFF* out) {
  TIFF* t = m.fromOutput ? out : in;
  const char* module = m.hasModule ? m.module.c_str() : nullptr;
  // Passing the text through "%s" keeps a percent sign in it from being read as a format.
  if (m.error)
    TIFFErrorExtR(t, module, "%s", m.text.c_str());
  else
    TIFFWarningExtR(t, module, "%s", m.text.c_str());
}

void replayMessages(const std::vector<HandleMessage>& list, TIFF* in, TIFF* out, PrintedOnce* once,
                    bool withOutput) {
  for (const HandleMessage& m : list) {
    if (m.fromOutput && !withOutput) continue;
    if (oncePerHandle(m)) {
      // Needs a non-null once as soon as the list holds such a warning.
      if (std::find(once->begin(), once->end(), m.text) != once->end()) continue;
      once->push_back(m.text);
    }
    replayMessage(m, in, out);
  }
}

}  // namespace pix
