// pixcopy: copies the image directories of TIFF files into one output file,
// optionally re-encoding them (compression, strips or tiles, planar layout,
// fill and byte order), selecting directories, appending, renumbering pages
// and subtracting a dark-frame image. The driver: the output, the inputs in
// turn, and the directories of each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/stdstreams.h"
#include "pixcopy.h"

namespace pixcopy {

namespace {

int noteOutputError(TIFF*, void* user_data, const char*, const char* fmt, va_list ap) {
  char msg[256];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  if (std::strstr(msg, "Maximum TIFF file size exceeded")) *static_cast<bool*>(user_data) = true;
  return 0;  // the library's own handler prints the message
}

TIFF* openOutput(const char* name, const std::string& how, Run* run) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts) TIFFOpenOptionsSetErrorHandlerExtR(opts, noteOutputError, &run->outputTooLarge);
  TIFF* tif = TIFFOpenExt(name, how.c_str(), opts);
  if (opts) TIFFOpenOptionsFree(opts);
  return tif;
}

// True when `name` starts with a classic (version 42) TIFF header. The
// library appends in the format it finds and cannot turn an existing
// classic file into BigTIFF.
bool isClassicTiff(const char* name) {
  int fd = open(name, O_RDONLY);
  if (fd < 0) return false;
  unsigned char h[4];
  bool classic = read(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h) &&
                 ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
                  (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42));
  close(fd);
  return classic;
}

// Says why a classic output failed when it ran out of addressable bytes, so
// that the user knows the remedy.
void explainSizeLimit(TIFF* out, const Run& run) {
  if (run.outputTooLarge && !TIFFIsBigTIFF(out))
    fprintf(stderr, "pixcopy: %s: output would exceed the 4 GiB limit of classic TIFF; use -8 to write BigTIFF\n",
            TIFFFileName(out));
}

// A failed copy leaves a half-built directory in the output handle; a
// read-only handle is closed without flushing it, so the directories written
// before stay the file's last ones.
void abandonDirectory(TIFF* out) { TIFFSetMode(out, O_RDONLY); }

// Every listed directory of one input specification, or every directory
// from the first.
int copyInput(const char* arg, TIFF* out, Run* run) {
  const char* spec = arg;
  ListResult why;
  pix::TiffPtr in(openSrcImage(&spec, run, &why));
  if (!in) return why == ListResult::Malformed ? kExitInputList : kExitInput;
  if (settings.offsetGiven && !TIFFSetSubDirectory(in.get(), settings.diroff)) {
    TIFFError(TIFFFileName(in.get()), "Error, setting subdirectory at %#llx", settings.diroff);
    return kExitFailure;
  }
  for (;;) {
    const unsigned long errors = run->inputErrors;
    bool copied = copyDirectory(in.get(), out, run);
    if (copied && !settings.ignore && run->inputErrors != errors) {
      TIFFError(TIFFFileName(in.get()), "Error, can't read the image data without errors");
      copied = false;
    }
    if (!copied || !TIFFWriteDirectory(out)) {
      explainSizeLimit(out, *run);
      abandonDirectory(out);
      return kExitFailure;
    }
    run->written++;
    if (spec) {
      ListResult r = nextSrcImage(in.get(), &spec);
      if (r == ListResult::Malformed) return kExitInputList;
      if (r == ListResult::Done) break;
    } else {
      // A directory chain that breaks before its end is a failure, not
      // the end of the file.
      if (TIFFLastDirectory(in.get())) break;
      if (!TIFFReadDirectory(in.get())) return kExitFailure;
    }
  }
  return kExitOk;
}

int run(int argc, char** argv, Run* run) {
  int st = parseOptions(argc, argv, run);
  if (st != kExitOk) return st;
  const char* const outArg = argv[argc - 1];
  int ninputs = argc - optind - 1;
  // Appending needs the file as it is, which standard output cannot give.
  if (settings.mode[0] == 'a' && pix::isStdStream(outArg)) {
    fprintf(stderr, "pixcopy: -a: cannot append to standard output\n");
    return kExitOutput;
  }
  // "-": the library seeks in its output, so the file is made in a
  // temporary file and copied to standard output once it is complete.
  pix::Spool outSpool;
  const char* outName = pix::outputPath("pixcopy", outArg, outSpool);
  if (!outName) return kExitOutput;
  if (outputIsAnInput(outName, argv + optind, ninputs, run->bias.get())) return kExitOutput;

  if (settings.bigtiff && settings.mode[0] == 'a' && isClassicTiff(outName)) {
    fprintf(stderr, "pixcopy: %s: cannot append BigTIFF (-8) to a classic TIFF file\n", outName);
    return kExitOutput;
  }
  struct stat before;
  const bool existed = stat(outName, &before) == 0;
  pix::TiffPtr out(openOutput(outName, settings.bigtiff ? settings.mode + '8' : settings.mode, run));
  if (!out) return kExitOutput;
  run->outtiled = settings.outtiled;
  if (ninputs == 1) run->pageNum = -1;
  for (int i = optind; i < argc - 1; i++) {
    st = copyInput(argv[i], out.get(), run);
    if (st == kExitOk) continue;
    // A run that failed before its first directory leaves no file that
    // holds no image: a new or overwritten output is removed (an appended
    // one keeps what it held).
    if (run->written == 0 && (settings.mode[0] == 'w' || !existed)) {
      abandonDirectory(out.get());
      out.reset();
      pix::removeFailedOutput(outName);
    }
    return st;
  }
  out.reset();
  if (!pix::finishOutput("pixcopy", outArg, outSpool)) return kExitFailure;
  return kExitOk;
}

}  // namespace

}  // namespace pixcopy

int main(int argc, char** argv) {
  pixcopy::Run run;
  return pixcopy::run(argc, argv, &run);
}
