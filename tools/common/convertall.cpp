#include "common/convertall.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>

#include "common/files.h"
#include "common/opening.h"
#include "common/stdstreams.h"

namespace pix {

void convertEveryDirectory(char* const* inputs, int n, TIFF* out, ConvertImage convert, ConvertTally* run) {
  for (int i = 0; i < n; i++) {
    InputErrors errors;
    TiffPtr in(openInput(inputs[i], "r", OpenOptions{.errors = &errors.count}));
    if (!in) {
      run->unopened++;
      continue;
    }
    for (;;) {
      if (!convert(in.get(), out, &errors)) {
        run->failed = true;
        return;
      }
      errno = 0;
      if (!TIFFWriteDirectory(out)) {
        TIFFError(TIFFFileName(out), "Cannot write the directory of image %u (%s)", run->written + 1,
                  writeReason(errno));
        run->failed = true;
        return;
      }
      run->written++;
      // The end of the chain is quiet; a next directory that cannot be
      // read is an error, and its images would be lost.
      const unsigned long before = errors.count;
      if (!TIFFReadDirectory(in.get())) {
        if (errors.count != before) {
          run->failed = true;
          return;
        }
        break;
      }
    }
  }
}

void discardOutput(TiffPtr& out, const char* path) {
  TIFFSetMode(out.get(), O_RDONLY);
  out.reset();
  removeFailedOutput(path);
}

int convertFiles(const char* prog, char* const* files, int n, ConvertImage convert, const ConvertStatuses& st) {
  // Opening the output truncates it: one that is also an input (through a
  // link too) would be destroyed before it is read.
  // "-": standard input through one temporary copy (the library seeks), and
  // standard output from a temporary file once the file is complete.
  Spool inSpool, outSpool;
  std::vector<char*> inputs;
  if (!inputPaths(prog, files, n - 1, inSpool, inputs)) return st.input;
  const char* const outArg = files[n - 1];
  const char* outName = outputPath(prog, outArg, outSpool);
  if (!outName) return st.output;
  if (outputIsAnInput(prog, inputs.data(), static_cast<int>(inputs.size()), outName)) return st.output;
  // Opening the output asks for a write buffer first; where even that
  // cannot be had, the run fails as for any other memory shortage, and the
  // file is not touched.
  bool noMemory = false;
  TiffPtr out(openTiffOut(outName, "w", &noMemory));
  if (!out) {
    if (!noMemory) return st.output;
    std::fprintf(stderr, "%s: %s: no memory for the output buffer\n", prog, outName);
    return st.noMemory;
  }
  ConvertTally run;
  convertEveryDirectory(inputs.data(), static_cast<int>(inputs.size()), out.get(), convert, &run);
  if (run.failed || run.written == 0) {
    discardOutput(out, outName);
    return run.failed ? st.failure : st.input;
  }
  // The directories are written; a failed flush of what TIFFClose still
  // has to write would go unseen.
  errno = 0;
  if (!finishTiffOut(out.get())) {
    TIFFError(outName, "Cannot write the end of the file (%s)", writeReason(errno));
    discardOutput(out, outName);
    return st.failure;
  }
  out.reset();
  if (!finishOutput(prog, outArg, outSpool)) return st.failure;
  return run.unopened ? st.input : st.ok;
}

const char* writeReason(int err) { return err ? std::strerror(err) : "refused by the codec"; }

}  // namespace pix
