// libFuzzer entry around an importer's main (renamed prog_main at build
// time): each input is written to a file and converted as a user would run
// "prog IN OUT". exit() in the program (usage only) is redirected to
// harness_exit. Built with -DPIX_FUZZ_CCITT, the first input byte instead
// picks the raw fax importer's coding options, so one corpus covers them.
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef PIX_FUZZ_CCITT
  static char g3[] = "-3", g4[] = "-4", d1[] = "-1", d2[] = "-2", msb[] = "-M", lsb[] = "-L";
  char* mode[3] = {g3, d1, lsb};
  if (size > 0) {
    if (data[0] & 1) mode[0] = g4;
    if (data[0] & 2) mode[1] = d2;
    if (data[0] & 4) mode[2] = msb;
    data++;
    size--;
  }
#endif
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
  static char prog[] = "prog", dash_o[] = "-o";
#ifdef PIX_FUZZ_CCITT
  char* argv[] = {prog, mode[0], mode[1], mode[2], dash_o, out, in, nullptr};
#else
  (void)dash_o;
  char* argv[] = {prog, in, out, nullptr};
#endif
  optind = 0;
  if (!setjmp(back)) prog_main(static_cast<int>(sizeof argv / sizeof argv[0]) - 1, argv);
  unlink(in);
  unlink(out);
  return 0;
}
