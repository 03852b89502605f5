// pixdoc: one TIFF file in, one PDF document out. This file holds the
// command line, the conversion state's life and the output byte sink through
// which every PDF byte and every re-encoded image stream passes.
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stdstreams.h"
#include "pixdoc.h"

namespace pixdoc {
namespace {

// Exit statuses, by cause. Every failure ends with 1; only a complete
// document or the usage text asked for ends with 0.
enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,   // the document could not be made from the input
  kExitUsage = 1,     // bad option value, or a missing or extra input name
  kExitInput = 1,     // the input cannot be opened
  kExitOutput = 1,    // the output cannot be opened or written
  kExitNoMemory = 1,  // the state or an option's text cannot be allocated
};

// A colon marks an option that takes an argument, which getopt leaves in optarg. A letter added
// here also needs a case in parse_options, or it ends in the default branch as a bad option.
const char* const optstring = "o:q:u:x:y:w:l:r:p:e:c:a:t:s:k:jzndifbh";

// The closing nullptr ends the loop in pixdoc_usage, so it must stay last.
const char* const stuff[] = {
    "usage:  pixdoc [options] input.tiff",
    "options:",
    " -o: output to file name",
    " -j: compress with JPEG",
    " -z: compress with Zip/Deflate",
    " -q: compression quality",
    " -n: no compressed data passthrough",
    " -d: do not compress (decompress)",
    " -i: invert colors",
    " -u: set distance unit, 'i' for inch, 'm' for centimeter",
    " -x: set x resolution default in dots per unit",
    " -y: set y resolution default in dots per unit",
    " -w: width in units",
    " -l: length in units",
    " -r: 'd' for resolution default, 'o' for resolution override",
    " -p: paper size, eg \"letter\", \"legal\", \"A4\"",
    " -f: set PDF \"Fit Window\" user preference",
    " -e: date, overrides image or current date/time default, YYYYMMDDHHMMSS",
    " -c: sets document creator, overrides image software default",
    " -a: sets document author, overrides image artist default",
    " -t: sets document title, overrides image document name default",
    " -s: sets document subject, overrides image image description default",
    " -k: sets document keywords",
    " -b: set PDF \"Interpolate\" user preference",
    " -h: usage",
    nullptr,
};

// Sizes are in points, 72 to the inch: LETTER is 8.5 by 11 inches, hence 612 by 792.
struct paper_size {
  const char* name;
  int width, length;
};

// Names must be in upper case, because the argument is upper-cased before an exact comparison. The
// first match wins; the names that appear twice carry the same size both times, so their order
// does not matter.
const paper_size papers[] = {
    {"LETTER", 612, 792},   {"A4", 595, 842},       {"LEGAL", 612, 1008},   {"EXECUTIVE", 522, 756},
    {"LETTER", 612, 792},   {"LEGAL", 612, 1008},   {"LEDGER", 792, 1224},  {"TABLOID", 792, 1224},
    {"A", 612, 792},        {"B", 792, 1224},       {"C", 1224, 1584},      {"D", 1584, 2448},
    {"E", 2448, 3168},      {"F", 2016, 2880},      {"G", 792, 6480},       {"H", 2016, 10296},
    {"J", 2448, 12672},     {"K", 2880, 10296},     {"A10", 74, 105},       {"A9", 105, 147},
    {"A8", 147, 210},       {"A7", 210, 298},       {"A6", 298, 420},       {"A5", 420, 595},
    {"A4", 595, 842},       {"A3", 842, 1191},      {"A2", 1191, 1684},     {"A1", 1684, 2384},
    {"A0", 2384, 3370},     {"2A0", 3370, 4768},    {"4A0", 4768, 6741},    {"2A", 3370, 4768},
    {"4A", 4768, 6741},     {"B10", 88, 125},       {"B9", 125, 176},       {"B8", 176, 249},
    {"B7", 249, 354},       {"B6", 354, 499},       {"B5", 499, 709},       {"B4", 709, 1001},
    {"B3", 1001, 1417},     {"B2", 1417, 2004},     {"B1", 2004, 2835},     {"B0", 2835, 4008},
    {"JISB10", 91, 128},    {"JISB9", 128, 181},    {"JISB8", 181, 258},    {"JISB7", 258, 363},
    {"JISB6", 363, 516},    {"JISB5", 516, 729},    {"JISB4", 729, 1032},   {"JISB3", 1032, 1460},
    {"JISB2", 1460, 2064},  {"JISB1", 2064, 2920},  {"JISB0", 2920, 4127},  {"C10", 79, 113},
    {"C9", 113, 162},       {"C8", 162, 230},       {"C7", 230, 323},       {"C6", 323, 459},
    {"C5", 459, 649},       {"C4", 649, 918},       {"C3", 918, 1298},      {"C2", 1298, 1837},
    {"C1", 1837, 2599},     {"C0", 2599, 3677},     {"RA2", 1219, 1729},    {"RA1", 1729, 2438},
    {"RA0", 2438, 3458},    {"SRA4", 638, 907},     {"SRA3", 907, 1276},    {"SRA2", 1276, 1814},
    {"SRA1", 1814, 2551},   {"SRA0", 2551, 3628},   {"A3EXTRA", 914, 1262}, {"A4EXTRA", 667, 914},
    {"STATEMENT", 396, 612}, {"FOLIO", 612, 936},   {"QUARTO", 609, 780},
};

// The text goes to stderr because stdout may be the PDF itself.
void pixdoc_usage() {
  fprintf(stderr, "%s\n\n", TIFFGetVersion());
  for (int i = 0; stuff[i]; i++) fprintf(stderr, "%s\n", stuff[i]);
}

bool pixdoc_match_paper_size(float* width, float* length, char* papersize) {
  for (char* c = papersize; *c; c++) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  for (const paper_size& p : papers) {
    if (strcmp(papersize, p.name) == 0) {
      *width = static_cast<float>(p.width);
      *length = static_cast<float>(p.length);
      return true;
    }
  }
  return false;
}

// Every field starts at zero (value-initialised), the handle empty.
PXD* pxd_init() {
  PXD* pxd = new (std::nothrow) PXD();
  if (!pxd) {
    TIFFError("pixdoc", "Can't allocate %u bytes of memory for pxd_init", static_cast<unsigned>(sizeof(PXD)));
    return nullptr;
  }
  pxd->pdf_majorversion = 1;
  pxd->pdf_minorversion = 1;
  pxd->pdf_defaultxres = 300.0f;
  pxd->pdf_defaultyres = 300.0f;
  pxd->pdf_defaultpagewidth = 612.0f;
  pxd->pdf_defaultpagelength = 792.0f;
  pxd->pdf_xrefcount = 3;
  return pxd;
}

// Runs after all options are parsed, since -q may come before or after the -j or -z that gives its
// value a meaning.
void pxd_validate(PXD* pxd) {
  if (pxd->pdf_defaultcompression == PXD_COMPRESS_JPEG) {
    // A JPEG quality outside 1 to 100 is replaced by 0, not refused.
    if (pxd->pdf_defaultcompressionquality > 100 || pxd->pdf_defaultcompressionquality < 1)
      pxd->pdf_defaultcompressionquality = 0;
  }
  if (pxd->pdf_defaultcompression == PXD_COMPRESS_ZIP) {
    unsigned q = pxd->pdf_defaultcompressionquality;
    unsigned m = q % 100;
    // The value is split into hundreds, up to 9, and a remainder of 0, 1 or 10 to 15. 950 leaves
    // 50 and 1000 gives 10 hundreds, so both become 0 without a message.
    if (q / 100 > 9 || (m > 1 && m < 10) || m > 15) q = 0;
    // A valid remainder asks for a predictor, which is dropped with a message: 912 passes the test
    // above and then becomes 900.
    if (q % 100 != 0) {
      q = (q / 100) * 100;
      TIFFError("pixdoc", "PNG Group predictor differencing not implemented, assuming compression quality %u", q);
    }
    pxd->pdf_defaultcompressionquality = static_cast<uint16_t>(q);
    // Deflate streams entered the format with PDF 1.2, so the 1.1 set in pxd_init is too low for
    // them.
    if (pxd->pdf_minorversion < 2) pxd->pdf_minorversion = 2;
  }
}

void pxd_free(PXD* pxd) {
  if (!pxd) return;
  pxd_end_tile_prefetch(pxd);
  pxd->pdf_encoder.reset();
  if (pxd->pdf_xrefoffsets) _TIFFfree(pxd->pdf_xrefoffsets);
  if (pxd->tiff_pages) _TIFFfree(pxd->tiff_pages);
  if (pxd->tiff_tiles) {
    for (uint32_t i = 0; i < pxd->tiff_pagecount; i++)
      if (pxd->tiff_tiles[i].tiles_tiles) _TIFFfree(pxd->tiff_tiles[i].tiles_tiles);
    _TIFFfree(pxd->tiff_tiles);
  }
  char* strings[] = {reinterpret_cast<char*>(pxd->pdf_palette), pxd->pdf_fileid, pxd->pdf_datetime,
                     pxd->pdf_creator, pxd->pdf_author, pxd->pdf_title, pxd->pdf_subject, pxd->pdf_keywords,
                     reinterpret_cast<char*>(pxd->pdf_ojpegdata)};
  for (char* s : strings)
    if (s) _TIFFfree(s);
  delete pxd;
}

// The sink never moves the real stream: the PDF is written strictly forward,
// so a pipe works as well as a file. Writes are swallowed while disabled (the
// library's own TIFF structures); the library's seeks only ever need to learn
// where the end of its "file" is, which is the count of bytes it has written.
tmsize_t pxd_writeproc(thandle_t handle, void* data, tmsize_t size) {
  PXD* pxd = static_cast<PXD*>(handle);
  if (size <= 0) return size;
  if (pxd->outputdisable <= 0 && pxd->outputfile) {
    size_t n = fwrite(data, 1, static_cast<size_t>(size), pxd->outputfile);
    // Two counts are kept: outputwritten holds only bytes that reached the output, while
    // outputcount also includes swallowed ones and is what pxd_seekproc reports.
    pxd->outputwritten += static_cast<int64_t>(n);
    pxd->outputcount += n;
    if (n != static_cast<size_t>(size)) {
      // Only the first error is printed, but pxd_error stays set, and run turns it into a failed
      // exit status.
      if (pxd->pxd_error == PXD_ERR_OK) TIFFError("pixdoc", "Error writing to output PDF: %s", strerror(errno));
      pxd->pxd_error = PXD_ERR_ERROR;
    }
    return static_cast<tmsize_t>(n);
  }
  // A swallowed write is reported as complete; a smaller result would make the library treat it as
  // a failed write.
  pxd->outputcount += static_cast<uint64_t>(size);
  return size;
}

// The sink is write-only, so each read fails.
tmsize_t pxd_readproc(thandle_t, void*, tmsize_t) { return -1; }

// An absolute seek is simply echoed back and not remembered: the next write still lands after the
// previous one. Any other whence gets the running count, whatever the offset.
toff_t pxd_seekproc(thandle_t handle, toff_t offset, int whence) {
  PXD* pxd = static_cast<PXD*>(handle);
  if (whence == SEEK_SET) return offset;
  return pxd->outputcount;
}

// The output handle and the encoders share one FILE, so closing a handle must leave it open. run
// flushes it and closes it if it opened it.
int pxd_closeproc(thandle_t) { return 0; }
toff_t pxd_sizeproc(thandle_t) { return static_cast<toff_t>(-1); }
int pxd_mapproc(thandle_t, void**, toff_t*) { return -1; }
void pxd_unmapproc(thandle_t, void*, toff_t) {}

// The caller owns the copy and frees it with _TIFFfree. *failed is only ever set, never cleared,
// so one flag can serve several calls.
char* copy_text(const char* text, bool* failed) {
  size_t n = strlen(text) + 1;
  char* s = static_cast<char*>(_TIFFmalloc(static_cast<tmsize_t>(n)));
  if (!s) {
    TIFFError("pixdoc", "Can't allocate %u bytes of memory for main", static_cast<unsigned>(n));
    *failed = true;
    return nullptr;
  }
  memcpy(s, text, n);
  return s;
}

// When an option is repeated the last one wins. If the copy fails, the slot becomes null, so
// pxd_free cannot free the old text a second time.
void replace_text(char** slot, const char* text, bool* failed) {
  if (*slot) _TIFFfree(*slot);
  *slot = copy_text(text, failed);
}

// A length or resolution of the command line: positive and finite, or the
// run stops before anything is written.
bool positive_number(const char* arg, char opt, float* value) {
  double v = atof(arg);
  // Written as !(v > 0) so that NaN is refused too, along with the 0 that atof gives for text
  // without a number. The last test catches values that fit a double but not a float, such as
  // 1e39.
  if (!(v > 0) || !std::isfinite(v) || !std::isfinite(static_cast<float>(v))) {
    TIFFError("pixdoc", "Bad value %s for option -%c, a positive number is required", arg, opt);
    return false;
  }
  *value = static_cast<float>(v);
  return true;
}

// user_data is the address of tiff_errors in the PXD, so the PXD must outlive the input handle;
// run closes the input before main frees the PXD.
int count_input_error(TIFF*, void* user_data, const char*, const char*, va_list) {
  ++*static_cast<uint32_t*>(user_data);
  return 0;  // the library's own handler prints the message
}

// PARSE_FAILED means a message was already printed, so run adds no usage text; the two results
// before it do lead to usage text.
enum parse_result { PARSE_OK, PARSE_USAGE, PARSE_BAD_OPTION, PARSE_FAILED };

// On PARSE_OK optind is left at the first argument that is not an option, where run finds the
// input name. *outname points into argv and is not to be freed.
parse_result parse_options(PXD* pxd, int argc, char** argv, const char** outname) {
  int c;
  bool failed = false;
  float v;
  while ((c = getopt(argc, argv, optstring)) != -1) {
    // Worked out afresh for each option, so -u affects only what follows it: "-u m -w 21" gives 21
    // * 72 / 2.54, about 595 points, but "-w 21 -u m" gives 1512.
    const float unit = pxd->pdf_centimeters ? 2.54f : 1.0f;
    switch (c) {
      case 'o': *outname = optarg; break;
      case 'j': pxd->pdf_defaultcompression = PXD_COMPRESS_JPEG; break;
      case 'z': pxd->pdf_defaultcompression = PXD_COMPRESS_ZIP; break;
      case 'd': pxd->pdf_defaultcompression = PXD_COMPRESS_NONE; break;
      // The range is not checked here, because the compression it depends on may still change;
      // pxd_validate does that.
      case 'q': pxd->pdf_defaultcompressionquality = static_cast<uint16_t>(atoi(optarg)); break;
      case 'n': pxd->pdf_nopassthrough = 1; break;
      case 'i': pxd->pdf_colorspace_invert = 1; break;
      case 'u':
        if (optarg[0] == 'm') pxd->pdf_centimeters = 1;
        break;
      case 'x':
        if (!positive_number(optarg, 'x', &v)) return PARSE_FAILED;
        pxd->pdf_defaultxres = v / unit;
        break;
      case 'y':
        if (!positive_number(optarg, 'y', &v)) return PARSE_FAILED;
        pxd->pdf_defaultyres = v / unit;
        break;
      case 'w':
        if (!positive_number(optarg, 'w', &v)) return PARSE_FAILED;
        pxd->pdf_defaultpagewidth = v * 72.0f / unit;
        pxd->pdf_overridepagesize = 1;
        break;
      case 'l':
        if (!positive_number(optarg, 'l', &v)) return PARSE_FAILED;
        pxd->pdf_defaultpagelength = v * 72.0f / unit;
        pxd->pdf_overridepagesize = 1;
        break;
      case 'r':
        if (optarg[0] == 'o') pxd->pdf_overrideres = 1;
        break;
      case 'p':
        // The table is already in points, so the unit plays no part. An unknown name leaves
        // earlier sizes in force.
        if (pixdoc_match_paper_size(&pxd->pdf_defaultpagewidth, &pxd->pdf_defaultpagelength, optarg))
          pxd->pdf_overridepagesize = 1;
        else
          TIFFWarning("pixdoc", "Unknown paper size %s, ignoring option", optarg);
        break;
      case 'f': pxd->pdf_fitwindow = 1; break;
      case 'e': {
        if (pxd->pdf_datetime) _TIFFfree(pxd->pdf_datetime);
        // Room for "D:", 14 digits and the closing zero.
        pxd->pdf_datetime = static_cast<char*>(_TIFFmalloc(17));
        if (!pxd->pdf_datetime) {
          TIFFError("pixdoc", "Can't allocate %u bytes of memory for main", 17u);
          return PARSE_FAILED;
        }
        memset(pxd->pdf_datetime, 0, 17);
        if (optarg[0] != '\0') {
          pxd->pdf_datetime[0] = 'D';
          pxd->pdf_datetime[1] = ':';
          // At most 14 characters go to bytes 2 to 15. Byte 16 keeps its zero from memset, so a
          // longer argument is cut but still terminated.
          strncpy(pxd->pdf_datetime + 2, optarg, 14);
        }
        break;
      }
      case 'c': replace_text(&pxd->pdf_creator, optarg, &failed); break;
      case 'a': replace_text(&pxd->pdf_author, optarg, &failed); break;
      case 't': replace_text(&pxd->pdf_title, optarg, &failed); break;
      case 's': replace_text(&pxd->pdf_subject, optarg, &failed); break;
      case 'k': replace_text(&pxd->pdf_keywords, optarg, &failed); break;
      case 'b': pxd->pdf_image_interpolate = 1; break;
      case 'h': return PARSE_USAGE;
      // getopt returns '?' for an unknown letter or a missing argument, and that lands here.
      default: return PARSE_BAD_OPTION;
    }
    if (failed) return PARSE_FAILED;
  }
  return PARSE_OK;
}

// Refuses an output that is the input itself: opening it "wb" would destroy
// the data being read.
bool same_file(TIFF* input, const char* outname) {
  struct stat in, out;
  if (fstat(TIFFFileno(input), &in) != 0) return false;
  // A failing stat usually means the output does not exist yet, so it cannot be the input.
  if ((outname ? stat(outname, &out) : fstat(fileno(stdout), &out)) != 0) return false;
  // Device and inode together identify a file, so another path or a link to the input is
  // recognised as well. Only regular files count: a terminal may well serve as both ends.
  return S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// The input, its errors counted (and still printed), so that a directory
// chain the library gives up on is not taken for its end.
// "-" is standard input, read into a temporary copy since the library seeks;
// the copy goes as soon as it is open, so that no run leaves it behind.
pix::TiffPtr open_input(PXD* pxd, const char* name) {
  pix::Spool spool;
  const char* path = pix::inputPath("pixdoc", name, spool);
  if (!path) return pix::TiffPtr();
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts) TIFFOpenOptionsSetErrorHandlerExtR(opts, count_input_error, &pxd->tiff_errors);
  pix::TiffPtr input(TIFFOpenExt(path, "r", opts));
  if (opts) TIFFOpenOptionsFree(opts);
  if (!input) {
    TIFFError("pixdoc", "Can't open input file %s for reading", name);
    return input;
  }
  struct stat st;
  if (fstat(TIFFFileno(input.get()), &st) == 0 && S_ISREG(st.st_mode))
    pxd->tiff_filesize = static_cast<uint64_t>(st.st_size);
  return input;
}

// The output stream: the named file (owned by *file) or standard output,
// never the input itself.
bool open_output(PXD* pxd, TIFF* input, const char** outname, pix::FilePtr* file) {
  pxd->outputdisable = 0;
  // The PDF is written in order, so "-o -" needs no temporary file.
  if (*outname && pix::isStdStream(*outname)) *outname = nullptr;
  if (*outname) {
    if (same_file(input, *outname)) {
      TIFFError("pixdoc", "Can't write output file %s: it is the input file", *outname);
      return false;
    }
    file->reset(fopen(*outname, "wb"));
    if (!*file) {
      TIFFError("pixdoc", "Can't open output file %s for writing", *outname);
      return false;
    }
    pxd->outputfile = file->get();
  } else {
    if (same_file(input, nullptr)) {  // appending to the input through the shell
      TIFFError("pixdoc", "Can't write output file %s: it is the input file", "-");
      return false;
    }
    pxd->outputfile = stdout;
    *outname = "-";
  }
  // The stream keeps this buffer until the process ends (standard output is
  // flushed once more at exit), so it cannot live on run's stack.
  static char outbuf[1 << 16];
  setvbuf(pxd->outputfile, outbuf, _IOFBF, sizeof outbuf);
  return true;
}

// The document through the byte sink. Its handle is opened with the sink
// disabled while the library writes its TIFF header: nothing of it may
// reach the PDF, and a pipe could not take it back.
Exit write_document(PXD* pxd, TIFF* input, const char* outname) {
  pxd->outputdisable = 1;
  pix::TiffPtr output(TIFFClientOpen(outname, "w", static_cast<thandle_t>(pxd), pxd_readproc, pxd_writeproc,
                                     pxd_seekproc, pxd_closeproc, pxd_sizeproc, pxd_mapproc, pxd_unmapproc));
  pxd->outputdisable = 0;
  if (!output) {
    TIFFError("pixdoc", "Can't initialize output descriptor");
    return kExitOutput;
  }
  Exit status = kExitOk;
  pxd_validate(pxd);
  pxdSeekFile(output.get(), 0, SEEK_SET);
  pxd->outputwritten = 0;
  pxd_write_pdf(pxd, input, output.get());
  if (pxd->pxd_error != PXD_ERR_OK) {
    TIFFError("pixdoc", "An error occurred creating output PDF file");
    status = kExitFailure;
  }
  // The workers' read handles go before the caller's input does.
  pxd_end_tile_prefetch(pxd);
  // Whatever the handles still flush on closing is theirs, not the PDF's.
  pxd_disable(output.get());
  pxd->pdf_encoder.reset();
  return status;
}

Exit run(PXD* pxd, int argc, char** argv) {
  const char* outname = nullptr;
  switch (parse_options(pxd, argc, argv, &outname)) {
    case PARSE_OK: break;
    case PARSE_USAGE: pixdoc_usage(); return kExitOk;
    case PARSE_BAD_OPTION: pixdoc_usage(); return kExitUsage;
    case PARSE_FAILED: return kExitUsage;
  }
  if (optind >= argc) {
    TIFFError("pixdoc", "No input file specified");
    pixdoc_usage();
    return kExitUsage;
  }
  pix::TiffPtr input = open_input(pxd, argv[optind]);
  if (!input) return kExitInput;
  optind++;
  if (optind < argc) {
    TIFFError("pixdoc", "No support for multiple input files");
    pixdoc_usage();
    return kExitUsage;
  }
  pix::FilePtr file;
  if (!open_output(pxd, input.get(), &outname, &file)) return kExitOutput;
  Exit status = write_document(pxd, input.get(), outname);
  input.reset();

  // A full disk or a closed pipe shows only here; a truncated PDF is never
  // reported as a success.
  bool outerr = fflush(pxd->outputfile) != 0 || ferror(pxd->outputfile);
  if (file && fclose(file.release()) != 0) outerr = true;
  pxd->outputfile = nullptr;
  if (outerr && status == kExitOk) {
    TIFFError("pixdoc", "Error writing output file %s", outname);
    status = kExitOutput;
  }
  return status;
}

}  // namespace

// Calls the handle's write function directly, past the library's own buffers and directory. The
// const_cast only fits the callback's type; pxd_writeproc does not change the data.
tmsize_t pxdWriteFile(TIFF* out, const void* data, tmsize_t size) {
  TIFFReadWriteProc proc = TIFFGetWriteProc(out);
  if (!proc) return -1;
  return proc(TIFFClientdata(out), const_cast<void*>(data), size);
}

// May return fewer bytes than asked for, which is why read_at loops.
tmsize_t pxdReadFile(TIFF* t, void* data, tmsize_t size) {
  TIFFReadWriteProc proc = TIFFGetReadProc(t);
  if (!proc) return -1;
  return proc(TIFFClientdata(t), data, size);
}

// Moves the same file position the library uses, so callers working on the input have to put it
// back, as read_at does.
toff_t pxdSeekFile(TIFF* t, toff_t offset, int whence) {
  TIFFSeekProc proc = TIFFGetSeekProc(t);
  if (!proc) return static_cast<toff_t>(-1);
  return proc(TIFFClientdata(t), offset, whence);
}

// Only for handles whose client data is a PXD, that is the output and the encoders, not the input.
// The flag does not nest: one pxd_enable undoes any number of pxd_disable calls.
void pxd_disable(TIFF* t) { static_cast<PXD*>(TIFFClientdata(t))->outputdisable = 1; }
void pxd_enable(TIFF* t) { static_cast<PXD*>(TIFFClientdata(t))->outputdisable = 0; }

// A fresh handle on the same sink for one re-encoded image. The library
// chains a second directory by reading the first back, which the sink cannot
// do; one handle per image avoids that and starts every image clean.
TIFF* pxd_open_encoder(PXD* pxd, const char* name) {
  // The old state is restored instead of simply enabling, as the caller may already have output
  // disabled.
  int saved = pxd->outputdisable;
  pxd->outputdisable = 1;
  // The library must see its new file as empty, so its count restarts; outputwritten is left alone
  // and keeps counting the real output.
  pxd->outputcount = 0;
  TIFF* t = TIFFClientOpen(name, "w", static_cast<thandle_t>(pxd), pxd_readproc, pxd_writeproc, pxd_seekproc,
                           pxd_closeproc, pxd_sizeproc, pxd_mapproc, pxd_unmapproc);
  pxd->outputdisable = saved;
  return t;
}

// Returns an empty buffer for size 0, for a size above PXD_MAXBUF and for a failed allocation
// alike, so callers need one test. The bytes are not initialised.
pix::TiffBuf pxd_alloc_raw(uint64_t n) {
  if (n == 0 || n > PXD_MAXBUF) return pix::TiffBuf();
  return pix::TiffBuf(static_cast<uint8_t*>(_TIFFmalloc(static_cast<tmsize_t>(n))));
}

pix::TiffBuf pxd_alloc_or_fail(PXD* pxd, TIFF* input, uint64_t n, const char* routine, bool zeroed) {
  pix::TiffBuf buf = zeroed ? pix::allocZeroed(static_cast<tmsize_t>(n)) : pxd_alloc_raw(n);
  if (!buf)
    pxd_fail(pxd, "Can't allocate %llu bytes of memory for %s, %s", static_cast<unsigned long long>(n), routine,
             TIFFFileName(input));
  return buf;
}

// A failed write yields 0 instead of -1, so callers such as write_jpeg can add up results; the
// failure itself stays in pxd_error.
int64_t pxd_write_out(TIFF* output, const uint8_t* data, uint64_t len) {
  if (len == 0) return 0;
  tmsize_t n = pxdWriteFile(output, data, static_cast<tmsize_t>(len));
  return n > 0 ? n : 0;
}

}  // namespace pixdoc

int main(int argc, char** argv) {
  pixdoc::PXD* pxd = pixdoc::pxd_init();
  if (!pxd) {
    TIFFError("pixdoc", "Can't initialize context");
    return pixdoc::kExitNoMemory;
  }
  const int status = pixdoc::run(pxd, argc, argv);
  pixdoc::pxd_free(pxd);
  return status;
}
