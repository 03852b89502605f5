// libFuzzer target around the pixccittload command line: each input is written to a
// file and converted as a user would. Not built by CMake; build and run:
//
//   SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
//   clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link $SAN -Itools \
//     -Dmain=prog_main -c tools/pixccittload.cpp -o pixccittload.fz.o
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer-no-link $SAN -Itools -c tools/common/compress.cpp -o compress.fz.o
//   objcopy --redefine-sym exit=harness_exit pixccittload.fz.o
//   objcopy --redefine-sym exit=harness_exit compress.fz.o
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -c fuzz/pixccittload/fuzz.cpp -o fuzz.o
//   clang++ -fsanitize=fuzzer $SAN pixccittload.fz.o compress.fz.o fuzz.o -o pixccittload-fuzz -ltiff
//   ./pixccittload-fuzz -rss_limit_mb=2048 -timeout=10 -max_len=65536 -detect_leaks=0 corpus/ tests/corpus/
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <tiffio.h>

int prog_main(int argc, char** argv);

static jmp_buf back;
extern "C" [[noreturn]] void harness_exit(int) { longjmp(back, 1); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the input coding, so one corpus covers all three.
  static char g3[] = "-3", g4[] = "-4", d1[] = "-1", d2[] = "-2", msb[] = "-M", lsb[] = "-L";
  char* mode[3] = {g3, d1, lsb};
  if (size > 0) {
    if (data[0] & 1) mode[0] = g4;
    if (data[0] & 2) mode[1] = d2;
    if (data[0] & 4) mode[2] = msb;
    data++;
    size--;
  }
  char in[] = "/dev/shm/fuzz-pixccittload-XXXXXX";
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
  char* argv[] = {(char*)"pixccittload", mode[0], mode[1], mode[2], (char*)"-o", out, in, nullptr};
  optind = 0;
  if (!setjmp(back)) prog_main(7, argv);
  unlink(in);
  unlink(out);
  return 0;
}
