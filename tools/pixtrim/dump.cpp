// Diagnostic dump files: text or raw records of the data as read and as
// written, opened per image with numbered names.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "pixtrim.h"

namespace pixtrim {

namespace {

// Raised once per openDumpFiles call, so the read and write dumps of one image carry the same
// number, starting at 001.
int dumpImageCounter = 0;
bool dumpWriteFailed = false;  // sticky: a dump that lost data fails the run
// The open dump files of the image being processed.
struct {
  FILE* in = nullptr;
  FILE* out = nullptr;
} streams;

// Text output is not checked where it is written, so its errors are caught here. The error flag
// must be read before fclose ends the stream, and fclose can itself fail while flushing buffered
// data.
void closeStream(FILE* f) {
  if (std::ferror(f)) dumpWriteFailed = true;
  if (std::fclose(f) != 0) dumpWriteFailed = true;
}

// Highest bit first: 0xA5 gives "10100101". `out` needs nine bytes, the last for the terminator.
void bitsOf(char* out, uint8_t v) {
  for (int i = 0; i < 8; i++) out[i] = (v & (0x80 >> i)) ? '1' : '0';
  out[8] = '\0';
}

// "stem-read-001.txt"; false when the name does not fit.
bool dumpName(std::string& name, const std::string& stem, const char* kind, int counter) {
  char buf[1025];
  int n = std::snprintf(buf, sizeof buf, "%s-%s-%03d.%s", stem.c_str(), kind, counter,
                        settings.dump.format == DUMPFORMAT_TEXT ? "txt" : "raw");
  // snprintf returns the length the full name needs, so 1024 characters still fit beside the
  // terminator and 1025 are refused rather than cut short.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  name = buf;
  return true;
}

// The previous image's stream is closed even when the new one cannot be opened. Callers store the
// result over the old pointer, so a failure leaves null there and not a closed stream.
FILE* openOne(FILE* previous, const std::string& stem, const char* kind, int counter) {
  if (previous) closeStream(previous);
  std::string name;
  if (!dumpName(name, stem, kind, counter)) {
    TIFFError("Unable to open dump file for writing", "%s-%s-%03d: name too long", stem.c_str(), kind, counter);
    return nullptr;
  }
  FILE* f = std::fopen(name.c_str(), settings.dump.mode);
  if (!f) TIFFError("Unable to open dump file for writing", "%s", name.c_str());
  return f;
}

}  // namespace

FILE* dumpIn() { return streams.in; }
FILE* dumpOut() { return streams.out; }

void dump_info(FILE* dumpfile, int format, const char* prefix, const char* msg, ...) {
  // Raw dumps hold data bytes only, so captions are dropped for them; a null stream is ignored
  // here, whereas dump_data reports it.
  if (format != DUMPFORMAT_TEXT || !dumpfile) return;
  std::fprintf(dumpfile, "%s ", prefix);
  va_list ap;
  va_start(ap, msg);
  std::vfprintf(dumpfile, msg, ap);
  va_end(ap);
  std::fputc('\n', dumpfile);
}

int dump_data(FILE* dumpfile, int format, const char* dump_tag, const uint8_t* data, uint64_t count) {
  if (!dumpfile) {
    TIFFError(nullptr, "Invalid FILE pointer for dump file\n");
    return 1;
  }
  if (format == DUMPFORMAT_TEXT) {
    std::string line = " ";
    line += dump_tag;
    line += "  ";
    char bits[9];
    for (uint64_t i = 0; i < count; i++) {
      bitsOf(bits, data[i]);
      line += ' ';
      line += bits;
    }
    line += '\n';
    std::fputs(line.c_str(), dumpfile);
    return 0;
  }
  // A zero count writes nothing and succeeds.
  if (count && std::fwrite(data, 1, static_cast<size_t>(count), dumpfile) != count) {
    TIFFError(nullptr, "Unable to write binary data to dump file\n");
    dumpWriteFailed = true;
    return 1;
  }
  return 0;
}

int dump_buffer(FILE* dumpfile, int format, uint32_t rows, uint32_t width, uint32_t row, const uint8_t* buff) {
  if (!dumpfile) {
    TIFFError(nullptr, "Invalid FILE pointer for dump file\n");
    return 1;
  }
  for (uint32_t i = 0; i < rows; i++) {
    // Widened before multiplying: row 70000 of width 70000 starts at byte 4,900,000,000, beyond 32
    // bits.
    const uint8_t* r = buff + static_cast<uint64_t>(i) * width;
    if (format == DUMPFORMAT_TEXT) {
      dump_info(dumpfile, format, "", "Row %4u, %u bytes at offset %llu", row + i + 1, width,
                static_cast<unsigned long long>(row) * width);
      uint32_t j = 0;
      // Ten bytes to a line, the rest on a shorter one: width 25 gives lines of 10, 10 and 5.
      for (; j + 10 <= width; j += 10) dump_data(dumpfile, format, "", r + j, 10);
      if (j < width) dump_data(dumpfile, format, "", r + j, width - j);
    } else {
      dump_data(dumpfile, format, "", r, width);
    }
  }
  return 0;
}

bool openDumpFiles(const char* inputName) {
  dumpImageCounter++;
  if (!settings.dump.infilename.empty()) {
    streams.in = openOne(streams.in, settings.dump.infilename, "read", dumpImageCounter);
    if (!dumpIn()) return false;
    dump_info(dumpIn(), settings.dump.format, "Reading image", "%d from %s", dumpImageCounter, inputName);
  }
  if (!settings.dump.outfilename.empty()) {
    streams.out = openOne(streams.out, settings.dump.outfilename, "write", dumpImageCounter);
    if (!dumpOut()) return false;
    dump_info(dumpOut(), settings.dump.format, "Writing image", "%d from %s", dumpImageCounter, inputName);
  }
  return true;
}

// Because the failure flag is never cleared, one lost write makes this return false for every
// later image too.
bool closeDumpFiles(const char* outputName) {
  if (dumpIn()) {
    closeStream(streams.in);
    streams.in = nullptr;
  }
  if (dumpOut()) {
    // Written before the close so that a failure to store this line is still noticed.
    dump_info(dumpOut(), settings.dump.format, "", "Completed run for %s", outputName);
    closeStream(streams.out);
    // Cleared so that the next openOne does not close the same stream twice.
    streams.out = nullptr;
  }
  return !dumpWriteFailed;
}

}  // namespace pixtrim
