// pixccittload: files of raw CCITT Group 3 or Group 4 fax data (no header)
// into a TIFF file, one directory per input file, by default TIFF Class F.
//
// The library decodes the fax data: each raw file becomes the one strip of
// an in-memory TIFF that describes it, and that strip is read back one row
// at a time. Rows that fail to decode are replaced by the last good row and
// counted; the counts go into the fax tags of the output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tiffio.h>

#include "common/files.h"
#include "common/memory.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "R:X:o:1234ABLMPUW5678abcflmpr:suvwz?";

const char* const stuff[] = {
    "usage: pixccittload [options] input.raw...",
    "where options are:",
    " -3\t\tinput data is G3-encoded\t\t[default]",
    " -4\t\tinput data is G4-encoded",
    " -U\t\tinput data is uncompressed (G3 or G4)",
    " -1\t\tinput data is 1D-encoded (G3 only)\t[default]",
    " -2\t\tinput data is 2D-encoded (G3 only)",
    " -P\t\tinput is not EOL-aligned (G3 only)\t[default]",
    " -A\t\tinput is EOL-aligned (G3 only)",
    " -M\t\tinput data has MSB2LSB bit order",
    " -L\t\tinput data has LSB2MSB bit order\t[default]",
    " -B\t\tinput data has min 0 means black",
    " -W\t\tinput data has min 0 means white\t[default]",
    " -R #\t\tinput data has # resolution (lines/inch) [default is 196]",
    " -X #\t\tinput data has # width\t\t\t[default is 1728]",
    "",
    " -o out.tif\twrite output to out.tif",
    " -7\t\tgenerate G3-encoded output\t\t[default]",
    " -8\t\tgenerate G4-encoded output",
    " -u\t\tgenerate uncompressed output (G3 or G4)",
    " -5\t\tgenerate 1D-encoded output (G3 only)",
    " -6\t\tgenerate 2D-encoded output (G3 only)\t[default]",
    " -p\t\tgenerate not EOL-aligned output (G3 only)",
    " -a\t\tgenerate EOL-aligned output (G3 only)\t[default]",
    " -c\t\tgenerate \"classic\" TIFF format",
    " -f\t\tgenerate TIFF Class F (TIFF/F) format\t[default]",
    " -m\t\toutput fill order is MSB2LSB",
    " -l\t\toutput fill order is LSB2MSB\t\t[default]",
    " -r #\t\tmake each strip have no more than # rows",
    " -s\t\tstretch image by duplicating scanlines",
    " -v\t\tprint information about conversion work",
    " -z\t\tgenerate LZW compressed output",
    nullptr,
};

// Widths beyond this are no fax page; it keeps the row buffers and the
// decoder's run tables small.
constexpr int kMaxXsize = 1 << 20;

uint32_t xsize = 1728;
int stretch = 0;
int verbose = 0;

// Description of the raw input, and of the output pages.
struct FaxParams {
  uint16_t compression = COMPRESSION_CCITTFAX3;
  uint16_t fillorder = FILLORDER_LSB2MSB;
  uint32_t group3options = 0;
  uint32_t group4options = 0;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
};

// ---------------------------------------------------------------- statuses

// One status for every failure.
enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,   // some input not converted
  kExitUsage = 1,
  kExitNoMemory = 1,
  kExitOutput = 1,    // cannot be created, or written
};

// ---------------------------------------------------------------- memory file

// A growable byte buffer behind TIFFClientOpen. It comes from _TIFFmalloc,
// so that running out of memory is a failed write for the library rather
// than an exception thrown through it; bytes never written read as zero.
// Once the image is written the buffer no longer moves and is handed out
// as a mapping.
struct MemFile {
  pix::TiffBuf buf;
  uint64_t size = 0, cap = 0, pos = 0;
};

bool memReserve(MemFile* m, uint64_t n) {
  if (n <= m->cap) return true;
  if (n > pix::kMaxAlloc) return false;
  uint64_t cap = std::max<uint64_t>({n, m->cap * 2, 65536});
  if (cap > pix::kMaxAlloc) cap = n;
  void* p = _TIFFrealloc(m->buf.get(), static_cast<tmsize_t>(cap));
  if (!p) return false;
  (void)m->buf.release();
  m->buf.reset(static_cast<uint8_t*>(p));
  std::memset(m->buf.get() + m->cap, 0, static_cast<size_t>(cap - m->cap));
  m->cap = cap;
  return true;
}

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  if (n <= 0 || m->pos >= m->size) return 0;
  uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), m->size - m->pos);
  std::memcpy(buf, m->buf.get() + m->pos, static_cast<size_t>(k));
  m->pos += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t memWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  uint64_t end = 0;
  if (n < 0 || !pix::addOk<uint64_t>(m->pos, static_cast<uint64_t>(n), &end) || !memReserve(m, end)) return -1;
  if (n > 0) std::memcpy(m->buf.get() + m->pos, buf, static_cast<size_t>(n));
  m->pos = end;
  m->size = std::max(m->size, end);
  return n;
}

toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size;
  uint64_t to = 0;
  if (!pix::addOk<uint64_t>(base, off, &to)) return static_cast<toff_t>(-1);
  m->pos = to;
  return to;
}

int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile*>(h)->size; }

int memMap(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<MemFile*>(h);
  if (!m->buf) return 0;
  *base = m->buf.get();
  *size = m->size;
  return 1;
}

void memUnmap(thandle_t, void*, toff_t) {}

// ---------------------------------------------------------------- row decoder

// What the codec said while decoding one row.
struct RowNotes {
  int count = 0;
  bool prematureEOF = false;   // the data ran out inside the row
  bool emptyEOL = false;       // an EOL before any pixel ("got 0")
  long got = -1;               // pixels decoded, when the codec told
  struct Note {
    bool error;
    std::string module, text;
  };
  std::vector<Note> notes;     // the first few, to pass on for rows that count
};

constexpr size_t kNotesKept = 4;

void note(RowNotes* r, bool error, const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  r->count++;
  if (std::strstr(buf, "Premature EOF")) r->prematureEOF = true;
  if (const char* g = std::strstr(buf, "(got ")) {
    long n = std::strtol(g + 5, nullptr, 10);
    if (r->got < 0 || n > r->got) r->got = n;
    if (n == 0 && std::strstr(buf, "Premature EOL")) r->emptyEOL = true;
  }
  if (r->notes.size() < kNotesKept) r->notes.push_back({error, module ? module : "", buf});
}

int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  note(static_cast<RowNotes*>(user), true, module, fmt, ap);
  return 1;
}

int onWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  note(static_cast<RowNotes*>(user), false, module, fmt, ap);
  return 1;
}

enum RowKind {
  ROW_GOOD,
  ROW_BAD,    // decoded with complaints, or only partly
  ROW_EMPTY,  // an EOL with no pixels: a bad row inside the page, the RTC at its end
  ROW_END,    // no more data
};

// A raw fax stream presented to the library as the single strip of an
// in-memory TIFF whose ImageLength is an upper bound of the row count. The
// source owns its memory file and its read handle (closed first, as it
// reads the file).
struct FaxSource {
  MemFile file;
  pix::TiffPtr tif;
  RowNotes notes;
  uint32_t bound = 0;
  uint32_t row = 0;
  bool ended = false;
};

// Builds the in-memory TIFF for `data` and opens it for reading. False when
// the library refuses the description or memory runs out.
bool faxOpen(FaxSource* s, const MemFile& data, const FaxParams& in, double resY) {
  // Every row takes at least one bit of code, so this bounds the row count
  // without trusting anything in the data.
  uint64_t bound = data.size * 8 + 16;
  s->bound = static_cast<uint32_t>(std::min<uint64_t>(bound, 0x7FFFFFFF));

  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, onError, &s->notes);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, onWarning, &s->notes);
  pix::TiffPtr writer(TIFFClientOpenExt("(FakeInput)", "w", &s->file, memRead, memWrite, memSeek, memClose,
                                        memSize, memMap, memUnmap, opts));
  TIFF* w = writer.get();
  bool ok = w != nullptr;
  if (ok) {
    // Decoding does not depend on it, and a strange -R must not stop it.
    TIFFSetField(w, TIFFTAG_YRESOLUTION, resY);
    TIFFSetField(w, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    ok = TIFFSetField(w, TIFFTAG_IMAGEWIDTH, xsize) && TIFFSetField(w, TIFFTAG_IMAGELENGTH, s->bound) &&
         TIFFSetField(w, TIFFTAG_SAMPLESPERPIXEL, 1) && TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, 1) &&
         TIFFSetField(w, TIFFTAG_FILLORDER, in.fillorder) && TIFFSetField(w, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(w, TIFFTAG_PHOTOMETRIC, in.photometric) && TIFFSetField(w, TIFFTAG_COMPRESSION, in.compression) &&
         (in.compression == COMPRESSION_CCITTFAX4 ? TIFFSetField(w, TIFFTAG_GROUP4OPTIONS, in.group4options)
                                                  : TIFFSetField(w, TIFFTAG_GROUP3OPTIONS, in.group3options)) &&
         TIFFSetField(w, TIFFTAG_ROWSPERSTRIP, s->bound) &&
         TIFFWriteRawStrip(w, 0, data.buf.get(), static_cast<tmsize_t>(data.size)) >= 0 &&
         TIFFWriteDirectory(w);
    writer.reset();
  }
  if (ok) {
    s->file.pos = 0;
    s->notes = RowNotes();
    s->tif.reset(TIFFClientOpenExt("(FakeInput)", "r", &s->file, memRead, memWrite, memSeek, memClose, memSize,
                                   memMap, memUnmap, opts));
    ok = s->tif != nullptr;
  }
  TIFFOpenOptionsFree(opts);
  s->notes = RowNotes();
  return ok;
}

// Decodes the next row into `buf` (TIFFScanlineSize bytes) and says what
// came of it. The messages of the row stay in s->notes until the next call.
RowKind faxDecodeRow(FaxSource* s, uint8_t* buf) {
  s->notes = RowNotes();
  if (s->ended || s->row >= s->bound) return ROW_END;
  int e = TIFFReadScanline(s->tif.get(), buf, s->row, 0);
  s->row++;
  const RowNotes& n = s->notes;
  if (e < 0 || n.prematureEOF) {
    // A row cut short by the end of the data still counts, as a bad one.
    s->ended = true;
    return n.got > 0 ? ROW_BAD : ROW_END;
  }
  if (n.count == 0) return ROW_GOOD;
  if (n.count == 1 && n.emptyEOL) return ROW_EMPTY;
  return ROW_BAD;
}

// Passes the codec's complaints about a row that stays in the page to the
// process-wide handlers, where the library would have sent them.
void reportNotes(const RowNotes& n) {
  for (const RowNotes::Note& m : n.notes) {
    if (m.error) TIFFError(m.module.c_str(), "%s", m.text.c_str());
    else TIFFWarning(m.module.c_str(), "%s", m.text.c_str());
  }
}

// ---------------------------------------------------------------- copying

// Output settings for one page, chosen in main.
struct OutputSettings {
  FaxParams fax;
  uint16_t mode = FAXMODE_CLASSF;
  long defrowsperstrip = 0;
  double resY = 196.0;
};

struct Page {
  const char* name;
  uint16_t pn, npages;
};

void setPageFields(TIFF* out, const OutputSettings& o, const Page& p) {
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, xsize);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(out, TIFFTAG_COMPRESSION, o.fax.compression);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, o.fax.photometric);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  uint32_t rowsperstrip;
  switch (o.fax.compression) {
    case COMPRESSION_CCITTFAX3:
      TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, o.fax.group3options);
      TIFFSetField(out, TIFFTAG_FAXMODE, o.mode);
      rowsperstrip = o.defrowsperstrip ? static_cast<uint32_t>(o.defrowsperstrip) : 0xFFFFFFFF;
      break;
    case COMPRESSION_CCITTFAX4:
      TIFFSetField(out, TIFFTAG_GROUP4OPTIONS, o.fax.group4options);
      TIFFSetField(out, TIFFTAG_FAXMODE, o.mode);
      rowsperstrip = o.defrowsperstrip ? static_cast<uint32_t>(o.defrowsperstrip) : 0xFFFFFFFF;
      break;
    default:
      rowsperstrip = o.defrowsperstrip ? static_cast<uint32_t>(o.defrowsperstrip) : TIFFDefaultStripSize(out, 0);
      break;
  }
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_FILLORDER, o.fax.fillorder);
  TIFFSetField(out, TIFFTAG_SOFTWARE, "pixccittload");
  TIFFSetField(out, TIFFTAG_XRESOLUTION, 204.0);
  TIFFSetField(out, TIFFTAG_YRESOLUTION, stretch ? 196.0 : o.resY);
  TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(out, TIFFTAG_PAGENUMBER, p.pn, p.npages);
}

enum CopyStatus { COPY_OK, COPY_NO_DATA, COPY_NO_FAKE, COPY_WRITE_ERROR };

// One page's rows as they are written, and its count of bad rows.
struct PageRows {
  std::vector<uint8_t> row;  // the row to write
  std::vector<uint8_t> ref;  // the last good row
  uint32_t written = 0;
  uint32_t badfaxlines = 0;
  uint16_t badfaxrun = 0;
};

// Writes one output row (twice with -s); the page's fields are set before
// its first row, so that a file without rows leaves no directory behind.
bool putRow(TIFF* out, const OutputSettings& o, const Page& p, PageRows* rows) {
  for (int i = 0; i <= stretch; i++) {
    if (rows->written == 0) setPageFields(out, o, p);
    if (TIFFWriteScanline(out, rows->row.data(), rows->written, 0) < 0) {
      std::fprintf(stderr, "%s: Write error at row %ld.\n", TIFFFileName(out), static_cast<long>(rows->written));
      return false;
    }
    rows->written++;
  }
  return true;
}

void noteRun(PageRows* rows, uint32_t run) {
  if (run > rows->badfaxrun) rows->badfaxrun = static_cast<uint16_t>(std::min<uint32_t>(run, 0xFFFF));
}

// Decodes the raw file `data` and writes its rows to `out`; *rows gets
// their number and the counts of bad rows.
CopyStatus copyFaxFile(const MemFile& data, const Page& p, const FaxParams& in,
                       const OutputSettings& o, TIFF* out, PageRows* rows) {
  const size_t linesize = (static_cast<size_t>(xsize) + 7) / 8;
  *rows = PageRows{};
  rows->row.assign(linesize, 0);
  rows->ref.assign(linesize, 0);
  if (data.size == 0) return COPY_NO_DATA;
  FaxSource src;
  if (!faxOpen(&src, data, in, o.resY)) return COPY_NO_FAKE;
  std::vector<uint8_t> scan(static_cast<size_t>(std::max<tmsize_t>(TIFFScanlineSize(src.tif.get()), 0)));
  if (scan.size() != linesize) return COPY_NO_FAKE;
  uint32_t badrun = 0;
  uint64_t pendingEmpty = 0;  // EOL-only rows not yet known to be inside the page
  CopyStatus status = COPY_OK;
  // A bad row takes the place of the last good one (white at the start).
  auto badRow = [&]() {
    rows->badfaxlines++;
    badrun++;
    std::memcpy(rows->row.data(), rows->ref.data(), linesize);
    return putRow(out, o, p, rows);
  };
  for (;;) {
    RowKind k = faxDecodeRow(&src, scan.data());
    if (k == ROW_END) break;
    if (k == ROW_EMPTY) {
      pendingEmpty++;
      continue;
    }
    for (; pendingEmpty > 0; pendingEmpty--)
      if (!badRow()) { status = COPY_WRITE_ERROR; break; }
    if (status != COPY_OK) break;
    if (k == ROW_BAD) {
      reportNotes(src.notes);
      if (!badRow()) { status = COPY_WRITE_ERROR; break; }
      continue;
    }
    noteRun(rows, badrun);
    badrun = 0;
    std::memcpy(rows->row.data(), scan.data(), linesize);
    std::memcpy(rows->ref.data(), scan.data(), linesize);
    if (!putRow(out, o, p, rows)) { status = COPY_WRITE_ERROR; break; }
  }
  noteRun(rows, badrun);
  src.tif.reset();
  if (status == COPY_OK && rows->written == 0) status = COPY_NO_DATA;
  return status;
}

enum ReadStatus { READ_OK, READ_NO_MEMORY, READ_ERROR };

// Raw files are held twice (as read, and as the strip of the in-memory
// TIFF), and a classic TIFF strip stays below 4 GiB anyway.
constexpr uint64_t kMaxInput = uint64_t{1} << 31;

// Reads the whole of `f` into *data (sized from the file where it has one).
ReadStatus readAll(FILE* f, MemFile* data) {
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      (static_cast<uint64_t>(st.st_size) > kMaxInput || !memReserve(data, static_cast<uint64_t>(st.st_size))))
    return READ_NO_MEMORY;
  uint8_t buf[65536];
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0)
    if (data->size + k > kMaxInput || memWrite(data, buf, static_cast<tmsize_t>(k)) < 0) return READ_NO_MEMORY;
  return std::ferror(f) ? READ_ERROR : READ_OK;
}

enum class PageResult {
  kWritten,
  kFailed,        // this input gave no page; the others are still converted
  kOutputFailed,  // the output can take no more
};

// One input file as one output page.
// `path` is the file to read; `name` (page.name) the input as the command
// line gave it ("-" for standard input), for messages.
PageResult convertFile(const char* prog, const char* path, const Page& page, const FaxParams& in,
                       const OutputSettings& o, TIFF* out) {
  const char* const name = page.name;
  pix::FilePtr f(std::fopen(path, "rb"));
  if (!f) {
    std::fprintf(stderr, "%s: %s: Can not open\n", prog, name);
    return PageResult::kFailed;
  }
  MemFile data;
  switch (readAll(f.get(), &data)) {
    case READ_NO_MEMORY:
      TIFFError(name, "Not enough memory");
      return PageResult::kFailed;
    case READ_ERROR:
      TIFFError(name, "Read error at scanline 0");
      return PageResult::kFailed;
    case READ_OK:
      break;
  }
  f.reset();

  TIFFErrorHandler previous = nullptr;
  if (!verbose) previous = TIFFSetWarningHandler(nullptr);
  PageRows rows;
  CopyStatus s = copyFaxFile(data, page, in, o, out, &rows);
  if (!verbose) TIFFSetWarningHandler(previous);

  switch (s) {
    case COPY_NO_FAKE:
      std::fprintf(stderr, "%s: Can not create fake input file\n", prog);
      return PageResult::kOutputFailed;
    case COPY_WRITE_ERROR:
      return PageResult::kOutputFailed;
    case COPY_NO_DATA:
      std::fprintf(stderr, "%s: %s: No fax rows found, no page written\n", prog, name);
      return PageResult::kFailed;
    case COPY_OK:
      break;
  }
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, rows.written);
  if (verbose) {
    std::fprintf(stderr, "%s:\n", name);
    std::fprintf(stderr, "%d rows in input\n", static_cast<int>(rows.written));
    std::fprintf(stderr, "%ld total bad rows\n", static_cast<long>(rows.badfaxlines));
    std::fprintf(stderr, "%d max consecutive bad rows\n", static_cast<int>(rows.badfaxrun));
  }
  if (o.fax.compression == COMPRESSION_CCITTFAX3 && o.mode == FAXMODE_CLASSF) {
    TIFFSetField(out, TIFFTAG_BADFAXLINES, rows.badfaxlines);
    TIFFSetField(out, TIFFTAG_CLEANFAXDATA, rows.badfaxlines ? CLEANFAXDATA_REGENERATED : CLEANFAXDATA_CLEAN);
    TIFFSetField(out, TIFFTAG_CONSECUTIVEBADFAXLINES, static_cast<uint32_t>(rows.badfaxrun));
  }
  if (!TIFFWriteDirectory(out)) {
    return PageResult::kOutputFailed;
  }
  return PageResult::kWritten;
}

}  // namespace

// Most of its length is the option switch, one case per option, to be read
// against the usage text.
int main(int argc, char* argv[]) {
  FaxParams in;
  OutputSettings o;
  pix::TiffPtr out;
  const char* outname = nullptr;  // -o; fax.tif when absent
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case '3': in.compression = COMPRESSION_CCITTFAX3; break;
      case '4': in.compression = COMPRESSION_CCITTFAX4; break;
      case 'U':
        in.group3options |= GROUP3OPT_UNCOMPRESSED;
        in.group4options |= GROUP4OPT_UNCOMPRESSED;
        break;
      case '1': in.group3options &= ~static_cast<uint32_t>(GROUP3OPT_2DENCODING); break;
      case '2': in.group3options |= GROUP3OPT_2DENCODING; break;
      case 'P': in.group3options &= ~static_cast<uint32_t>(GROUP3OPT_FILLBITS); break;
      case 'A': in.group3options |= GROUP3OPT_FILLBITS; break;
      case 'M': in.fillorder = FILLORDER_MSB2LSB; break;
      case 'L': in.fillorder = FILLORDER_LSB2MSB; break;
      case 'B': in.photometric = PHOTOMETRIC_MINISBLACK; break;
      case 'W': in.photometric = PHOTOMETRIC_MINISWHITE; break;
      case 'R': o.resY = std::atof(optarg); break;
      case 'X': {
        int x = std::atoi(optarg);
        if (x < 1 || x > kMaxXsize) {
          std::fprintf(stderr, "%s: Bad width %s for -X (1 to %d pixels)\n", argv[0], optarg, kMaxXsize);
          pix::printUsage(stuff);
          return kExitUsage;
        }
        xsize = static_cast<uint32_t>(x);
        break;
      }
      case 'o':
        outname = optarg;  // opened once the inputs are known
        break;
      case '7': o.fax.compression = COMPRESSION_CCITTFAX3; break;
      case '8': o.fax.compression = COMPRESSION_CCITTFAX4; break;
      case 'z': o.fax.compression = COMPRESSION_LZW; break;
      case 'u':
        o.fax.group3options |= GROUP3OPT_UNCOMPRESSED;
        o.fax.group4options |= GROUP4OPT_UNCOMPRESSED;
        break;
      case '5': o.fax.group3options &= ~static_cast<uint32_t>(GROUP3OPT_2DENCODING); break;
      case '6': o.fax.group3options |= GROUP3OPT_2DENCODING; break;
      case 'p': o.fax.group3options &= ~static_cast<uint32_t>(GROUP3OPT_FILLBITS); break;
      case 'a': o.fax.group3options |= GROUP3OPT_FILLBITS; break;
      case 'c': o.mode = FAXMODE_CLASSIC; break;
      case 'f': o.mode = FAXMODE_CLASSF; break;
      case 'm': o.fax.fillorder = FILLORDER_MSB2LSB; break;
      case 'l': o.fax.fillorder = FILLORDER_LSB2MSB; break;
      case 'b': o.fax.photometric = PHOTOMETRIC_MINISBLACK; break;
      case 'w': o.fax.photometric = PHOTOMETRIC_MINISWHITE; break;
      case 'r': o.defrowsperstrip = std::atol(optarg); break;
      case 's': stretch = 1; break;
      case 'v': verbose++; break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (optind >= argc) {
    pix::printUsage(stuff);
    return kExitUsage;
  }

  // "-" names standard input (each "-" a temporary copy of what is left of
  // it, since a fax page is read with seeks) and, for -o, standard output,
  // written from a temporary file once every page is in.
  const int npages = argc - optind;
  std::vector<pix::Spool> inSpools(static_cast<size_t>(npages));
  std::vector<const char*> inPaths(static_cast<size_t>(npages));
  for (int i = 0; i < npages; i++) {
    inPaths[static_cast<size_t>(i)] = pix::inputPath(argv[0], argv[optind + i], inSpools[static_cast<size_t>(i)]);
    if (!inPaths[static_cast<size_t>(i)]) return kExitOutput;
  }
  pix::Spool outSpool;
  const char* const outArg = outname;
  if (outname) {
    outname = pix::outputPath(argv[0], outname, outSpool);
    if (!outname) return kExitOutput;
  }
  // Opening the output truncates it: an input that is the output (through
  // a link too) would be destroyed before it is read.
  if (pix::outputIsAnInput(argv[0], inPaths.data(), npages, outname ? outname : "fax.tif"))
    return kExitOutput;
  if (outname) {
    out.reset(TIFFOpen(outname, "w"));
    if (!out) {
      std::fprintf(stderr, "%s: Can not create or open %s\n", argv[0], outArg);
      return kExitOutput;
    }
  } else {
    out.reset(TIFFOpen("fax.tif", "w"));
    if (!out) {
      std::fprintf(stderr, "%s: Can not create fax.tif\n", argv[0]);
      return kExitOutput;
    }
  }

  Exit status = kExitOk;
  int written = 0;
  for (int i = 0; i < npages; i++) {
    Page page{argv[optind + i], static_cast<uint16_t>(i), static_cast<uint16_t>(npages)};
    const PageResult r = convertFile(argv[0], inPaths[static_cast<size_t>(i)], page, in, o, out.get());
    if (r == PageResult::kWritten) {
      written++;
      continue;
    }
    status = kExitFailure;
    if (r == PageResult::kOutputFailed) break;
  }
  out.reset();
  // A file that holds no page is no fax.
  if (written == 0) pix::removeFailedOutput(outname ? outname : "fax.tif");
  else if (outArg && !pix::finishOutput(argv[0], outArg, outSpool)) status = kExitFailure;
  return status;
}
