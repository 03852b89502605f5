#include "common/convertall.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include "common/files.h"
#include "common/opening.h"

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

const char* writeReason(int err) { return err ? std::strerror(err) : "refused by the codec"; }

}  // namespace pix
