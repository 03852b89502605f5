// libFuzzer entry around the program's main (renamed prog_main at build
// time): each input is written to a file and converted as a user would.
// exit() in the program (usage only) is redirected to harness_exit.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <tiffio.h>

int prog_main(int argc, char** argv);

namespace {
jmp_buf back;
}

extern "C" [[noreturn]] void harness_exit(int) { longjmp(back, 1); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)quiet;
  char in[] = "/dev/shm/pixfuzz-in-XXXXXX";
  int fd = mkstemp(in);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    unlink(in);
    return 0;
  }
  close(fd);
  char out[64];
  std::snprintf(out, sizeof out, "%s.tif", in);
  unlink(out);  // the GIF importer would ask before overwriting
  char* argv[] = {const_cast<char*>("prog"), in, out, nullptr};
  optind = 0;
  if (!setjmp(back)) prog_main(3, argv);
  unlink(in);
  unlink(out);
  return 0;
}
