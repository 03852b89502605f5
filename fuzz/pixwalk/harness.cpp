// libFuzzer target: each input is written to a file and dumped by pixwalk's
// own main, renamed prog_main at build time (see build.sh). Run it with
// -close_fd_mask=3: the listing only slows every run.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int prog_main(int argc, char** argv);

static jmp_buf back;

// exit() in the program (only usage calls it) comes back here.
extern "C" [[noreturn]] void harness_exit(int) { longjmp(back, 1); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char in[] = "/dev/shm/pixwalk-fuzz-XXXXXX";
  int fd = mkstemp(in);
  if (fd < 0) return 0;
  bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (ok) {
    char* argv[] = {const_cast<char*>("pixwalk"), in, nullptr};
    optind = 0;  // full getopt reset (glibc)
    if (!setjmp(back)) prog_main(2, argv);
  }
  unlink(in);
  return 0;
}
