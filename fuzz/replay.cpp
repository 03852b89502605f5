// Plain replay driver for the libFuzzer harnesses: no fuzzer needed. Every
// file named, and every regular file of every directory named, goes through
// the harness's LLVMFuzzerTestOneInput once, each in a child process of its
// own, so that the programs' file-scope options start fresh every time (as
// under AFL or -fork=1) and a crash names its input. The run fails when any
// input ends the child by a signal, a sanitizer report (its non-zero
// status) or the time limit.
//   replay [-s SUFFIX]... [-m MAXBYTES] PATH... [-r PATH...]
// -s keeps only files of the directories after it whose names end in one of
// the suffixes; -m skips files of those directories larger than MAXBYTES
// (the fuzz scripts seed with files up to 20 kB); -r drops both filters
// for the directories after it. Files named directly are always replayed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" [[noreturn]] void harness_exit(int);

// The programs' exit() is linked to this (-Wl,--wrap=exit), as the fuzz
// build renames it: back into the harness, which goes on with the next step.
extern "C" [[noreturn]] void __wrap_exit(int status) { harness_exit(status); }

namespace {

constexpr unsigned kSecondsPerInput = 120;  // under the sanitizers, on a busy machine

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void listDirectory(const std::string& dir, const std::vector<std::string>& suffixes, long long maxBytes,
                   std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    std::fprintf(stderr, "replay: cannot read directory %s\n", dir.c_str());
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!suffixes.empty() &&
        std::none_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return endsWith(name, s); }))
      continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (maxBytes >= 0 && st.st_size > maxBytes) continue;
    names.push_back(path);
  }
  closedir(d);
  std::sort(names.begin(), names.end());  // the same order on every run
  files->insert(files->end(), names.begin(), names.end());
}

bool readAll(const std::string& path, std::vector<uint8_t>* data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// true when the input went through cleanly.
bool replayOne(const std::string& path) {
  std::vector<uint8_t> data;
  if (!readAll(path, &data)) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("replay: fork");
    return false;
  }
  if (child == 0) {
    alarm(kSecondsPerInput);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status))
    std::fprintf(stderr, "replay: %s: killed by signal %d%s\n", path.c_str(), WTERMSIG(status),
                 WTERMSIG(status) == SIGALRM ? " (time limit)" : "");
  else
    std::fprintf(stderr, "replay: %s: status %d\n", path.c_str(), WEXITSTATUS(status));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> suffixes, files;
  long long maxBytes = -1;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "-s" && i + 1 < argc) {
      suffixes.push_back(argv[++i]);
    } else if (a == "-m" && i + 1 < argc) {
      maxBytes = std::atoll(argv[++i]);
    } else if (a == "-r") {
      suffixes.clear();
      maxBytes = -1;
    } else {
      struct stat st;
      if (stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        listDirectory(a, suffixes, maxBytes, &files);
      else if (stat(a.c_str(), &st) == 0)
        files.push_back(a);
      // A directory of findings or seeds that does not exist holds none.
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  unsigned failed = 0;
  for (const std::string& f : files)
    if (!replayOne(f)) failed++;
  std::printf("replay: %zu inputs, %u failed\n", files.size(), failed);
  return failed ? 1 : 0;
}
