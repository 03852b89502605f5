// pixccittpost: prints CCITT-compressed bilevel TIFF pages as PostScript on
// standard output. The library's fax decoder hands over every scanline as
// run lengths, and each scanline becomes one `show` of a string in a Type 3
// font whose glyphs are white gaps, black bars of power-of-two widths, and
// 6-pixel bit patterns: compact for fax pages, and no image operator.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <tiffio.h>

#include "common/compress.h"
#include "common/stdstreams.h"
#include "common/memory.h"

namespace {

// ------------------------------------------------------------ exit statuses

enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,      // no page at all was printed
  kExitInput = 1,        // an input could not be opened or is not a TIFF file
  kExitOutput = 2,       // standard output could not be written
  kExitInputSpool = 254, // standard input could not be copied to a temporary file
  kExitUsage = 255,      // also option values that cannot be used
};

// ------------------------------------------------------------ options

const char kOptString[] = "wl:p:x:y:SW:H:";

const char* const stuff[] = {
    "usage: pixccittpost [options] [input.tif ...]",
    "where options are:",
    " -w            suppress warning messages",
    " -l chars      set maximum output line length for generated PostScript",
    " -p page#      select page to print (can use multiple times)",
    " -x xres       set default horizontal resolution of input data (dpi)",
    " -y yres       set default vertical resolution of input data (lpi)",
    " -S            scale output to page size",
    " -W width      set output page width (inches), default is 8.5",
    " -H height     set output page height (inches), default is 11",
    nullptr,
};

float defxres = 204.0f;   // dpi assumed when a page has none
float defyres = 98.0f;    // lpi assumed when a page has none
float pageWidth = 0;      // inches; 0: from the first page printed
float pageHeight = 0;
int scaleToPage = 0;
int maxline = 512;        // encoded characters per output line

// What a run has printed so far.
struct Run {
  unsigned totalPages = 0;
  bool headerDone = false;  // the document header and prolog are out
};

const float points = 72.0f;
const float half = 0.5f;

// ------------------------------------------------------------ the font

struct WB {
  char white, black;
  uint32_t width;
};
const WB WBarr[] = {
    {'d', 'n', 512}, {'e', 'o', 256}, {'f', 'p', 128}, {'g', 'q', 64}, {'h', 'r', 32},
    {'i', 's', 16},  {'j', 't', 8},   {'k', 'u', 4},   {'l', 'v', 2},  {'m', 'w', 1},
};

// Character i draws the 6-pixel pattern of the bits of i, leftmost pixel in
// the high bit. '%', '(', ')' and '\' are left out, so no string needs
// escaping.
const char svalue[] = " !\"#$&'*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abc";
static_assert(sizeof svalue - 1 == 64);

const char* const fontPrologue[] = {
    "/newfont 10 dict def newfont begin /FontType 3 def /FontMatrix [1",
    "0 0 1 0 0] def /FontBBox [0 0 512 1] def /Encoding 256 array def",
    "0 1 31{Encoding exch /255 put}for 120 1 255{Encoding exch /255",
    "put}for Encoding 37 /255 put Encoding 40 /255 put Encoding 41 /255",
    "put Encoding 92 /255 put /count 0 def /ls{Encoding exch count 3",
    "string cvs cvn put /count count 1 add def}def 32 1 36{ls}for",
    "38 1 39{ls}for 42 1 91{ls}for 93 1 99{ls}for /count 100",
    "def 100 1 119{ls}for /CharDict 5 dict def CharDict begin /white",
    "{dup 255 eq{pop}{1 dict begin 100 sub neg 512 exch bitshift",
    "/cw exch def cw 0 0 0 cw 1 setcachedevice end}ifelse}def /black",
    "{dup 255 eq{pop}{1 dict begin 110 sub neg 512 exch bitshift",
    "/cw exch def cw 0 0 0 cw 1 setcachedevice 0 0 moveto cw 0 rlineto",
    "0 1 rlineto cw neg 0 rlineto closepath fill end}ifelse}def /numbuild",
    "{dup 255 eq{pop}{6 0 0 0 6 1 setcachedevice 0 1 5{0 moveto",
    "dup 32 and 32 eq{1 0 rlineto 0 1 rlineto -1 0 rlineto closepath",
    "fill newpath}if 1 bitshift}for pop}ifelse}def /.notdef {}",
    "def /255 {}def end /BuildChar{exch begin dup 110 ge{Encoding",
    "exch get 3 string cvs cvi CharDict /black get}{dup 100 ge {Encoding",
    "exch get 3 string cvs cvi CharDict /white get}{Encoding exch get",
    "3 string cvs cvi CharDict /numbuild get}ifelse}ifelse exec end",
    "}def end /Bitfont newfont definefont 1 scalefont setfont",
    nullptr,
};

void emitFont(FILE* fd) {
  for (int i = 0; fontPrologue[i]; i++) fprintf(fd, "%s\n", fontPrologue[i]);
}

// ------------------------------------------------------------ scanlines

// Encoder state of the page and of its scanline: the page's row and
// colour sense; the runs still to read, the current run's colour and
// remaining length, the position, and the characters left on the output
// line. The fill function the decoder calls is given no pointer of ours,
// so this one record is at file scope.
struct LineState {
  uint32_t row = 0;          // scanline of the current page
  bool minIsBlack = false;   // the decoder's white runs are black
  uint32_t* runp = nullptr;  // borrowed from the decoder
  uint32_t* rune = nullptr;
  uint32_t rowWidth = 0;
  uint32_t xpos = 0;
  bool black = false;
  uint32_t runLeft = 0;
  int lineLeft = 0;
};
LineState ls;

void putEncoded(char c) {
  if (ls.lineLeft == 0) {
    putchar('\n');
    ls.lineLeft = maxline;
  }
  putchar(c);
  ls.lineLeft--;
}

// Takes the next run, clipped to the line width. A white run that ends the
// line is not taken: nothing of it needs drawing. The clip works on a copy:
// the decoder keeps these runs as the reference line of the next scanline.
bool readRun() {
  if (ls.runp >= ls.rune) return false;
  ls.black = !ls.black;
  uint32_t len = *ls.runp++;
  if (static_cast<uint64_t>(ls.xpos) + len > ls.rowWidth) len = ls.rowWidth - ls.xpos;
  ls.xpos += len;
  ls.runLeft = len;
  return !(!ls.black && ls.runp == ls.rune);
}

// The library's fax fill-function: called once per decoded scanline with
// alternating white and black run lengths, white first.
void printruns(unsigned char*, uint32_t* runs, uint32_t* erun, uint32_t lastx) {
  printf("%u m(", ls.row++);
  ls.runp = runs;
  ls.rune = erun;
  ls.rowWidth = lastx;
  ls.xpos = 0;
  // The decoder's runs start with a run of zero bits: white, unless the
  // page says zero is black.
  ls.black = !ls.minIsBlack;
  ls.lineLeft = maxline;
  if (!readRun()) {
    printf(")s\n");
    return;
  }
  for (;;) {
    // Long stretches as bars and gaps, widest first.
    size_t i = 0;
    while (ls.runLeft > 6) {
      while (WBarr[i].width > ls.runLeft) i++;
      putEncoded(ls.black ? WBarr[i].black : WBarr[i].white);
      ls.runLeft -= WBarr[i].width;
    }
    if (ls.runLeft == 0) {
      if (!readRun()) break;
      continue;
    }
    // 1 to 6 pixels left: one cell, filled from as many runs as it takes.
    unsigned cell = 0;
    int free = 6;
    bool more = true;
    for (;;) {
      if (ls.runLeft <= static_cast<uint32_t>(free)) {
        if (ls.black) cell |= ((1u << ls.runLeft) - 1) << (free - static_cast<int>(ls.runLeft));
        free -= static_cast<int>(ls.runLeft);
        ls.runLeft = 0;
        if (free == 0) break;
        if (!readRun()) {
          more = false;  // the rest of the cell stays white
          break;
        }
      } else {
        if (ls.black) cell |= (1u << free) - 1;
        ls.runLeft -= static_cast<uint32_t>(free);
        break;
      }
    }
    putEncoded(svalue[cell]);
    if (!more) break;
    if (ls.runLeft == 0 && !readRun()) break;
  }
  printf(")s\n");
}

// ------------------------------------------------------------ pages

using FaxFillFunc = void (*)(unsigned char*, uint32_t*, uint32_t*, uint32_t);

// A resolution that is missing, zero, negative or not a number cannot size
// a page.
bool usableResolution(float r) { return r > 0 && std::isfinite(r); }

// Page sizes in points as the BoundingBox prints them: truncated, and kept
// inside what "%u" can show. The product is taken in single precision like
// the rest of the page arithmetic: in double, a page of 11 pixels at 72 dpi
// (11/72 inch as a float) would come to 10.99999 and print as 10.
unsigned boxPoints(float inches) {
  float v = inches * points;
  if (!(v > 0)) return 0;
  if (static_cast<double>(v) >= static_cast<double>(UINT_MAX)) return UINT_MAX;
  return static_cast<unsigned>(v);
}

// The BoundingBox states the page in whole points, PostScript integers of
// 32 bits: a page (from -W, -H or from the image) beyond them has no box.
constexpr double kMaxBoxPoints = 2147483647.0;
bool fitsBox(float inches) { return static_cast<double>(inches) * points <= kMaxBoxPoints; }

void printHeader() {
  time_t now = time(nullptr);
  printf("%%!PS-Adobe-3.0\n");
  printf("%%%%Creator: pixccittpost\n");
  printf("%%%%CreationDate: %s", ctime(&now));
  printf("%%%%Origin: 0 0\n");
  printf("%%%%BoundingBox: 0 0 %u %u\n", boxPoints(pageWidth), boxPoints(pageHeight));
  printf("%%%%Pages: (atend)\n");
  printf("%%%%EndComments\n");
  printf("%%%%BeginProlog\n");
  emitFont(stdout);
  printf("/d{bind def}def\n");
  printf("/m{0 exch moveto}d\n");
  printf("/s{show}d\n");
  printf("/p{showpage}d \n");
  printf("%%%%EndProlog\n");
}

void printTIF(Run& run, TIFF* tif, const char* curFile, uint16_t pageNumber) {
  uint32_t w = 0, h = 0;
  uint16_t compression = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  if (!TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression) ||
      (compression != COMPRESSION_CCITTRLE && compression != COMPRESSION_CCITTFAX3 &&
       compression != COMPRESSION_CCITTFAX4)) {
    fprintf(stderr, "%s: page %u is not CCITT-compressed, skipped.\n", curFile, pageNumber);
    return;
  }
  // The fax decoder reads strips only.
  if (TIFFIsTiled(tif)) {
    fprintf(stderr, "%s: page %u is tiled, skipped.\n", curFile, pageNumber);
    return;
  }
  if (w == 0 || h == 0) {
    fprintf(stderr, "%s: page %u is empty, skipped.\n", curFile, pageNumber);
    return;
  }
  float xres = 0, yres = 0;
  if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) || !usableResolution(xres)) {
    TIFFWarning(TIFFFileName(tif), "No x-resolution, assuming %g dpi", defxres);
    xres = defxres;
  }
  if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) || !usableResolution(yres)) {
    TIFFWarning(TIFFFileName(tif), "No y-resolution, assuming %g lpi", defyres);
    yres = defyres;
  }
  uint16_t unit = RESUNIT_INCH;
  if (TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) && unit == RESUNIT_CENTIMETER) {
    xres *= 2.54f;
    yres *= 2.54f;
  }
  const bool ownWidth = pageWidth == 0, ownHeight = pageHeight == 0;
  if (ownWidth) pageWidth = static_cast<float>(w) / xres;
  if (ownHeight) pageHeight = static_cast<float>(h) / yres;
  if (!fitsBox(pageWidth) || !fitsBox(pageHeight)) {
    fprintf(stderr, "%s: page %u is too large for a BoundingBox (%g x %g inches), skipped.\n", curFile, pageNumber,
            pageWidth, pageHeight);
    if (ownWidth) pageWidth = 0;
    if (ownHeight) pageHeight = 0;
    return;
  }

  // One header for the document: the page size it states is the first
  // page's anyway.
  if (!run.headerDone) {
    printHeader();
    run.headerDone = true;
  }
  printf("%%%%Page: \"%u\" %u\n", pageNumber, pageNumber);
  printf("/$pageTop save def gsave\n");
  float s = 1.0f;
  if (scaleToPage) {
    float sh = pageHeight / (static_cast<float>(h) / yres);
    float sw = pageWidth / (static_cast<float>(w) / xres);
    s = sh < sw ? sh : sw;
  }
  float tx = points * (pageWidth - s * static_cast<float>(w) / xres) * half;
  float ty = points * (s * static_cast<float>(h) / yres + (pageHeight - s * static_cast<float>(h) / yres) * half);
  printf("%g %g translate\n", tx, ty);
  printf("%g %g scale\n", points / xres * s, -points / yres * s);
  printf("0 setgray\n");

  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  ls.minIsBlack = photometric == PHOTOMETRIC_MINISBLACK;
  TIFFSetField(tif, TIFFTAG_FAXFILLFUNC, static_cast<FaxFillFunc>(printruns));
  ls.row = 0;
  // The decoded pixels are never looked at; only the callbacks matter. The
  // buffer is zeroed by the system page by page as the decoder touches it.
  tmsize_t stripSize = TIFFStripSize(tif);
  pix::TiffBuf buf = pix::allocZeroed(stripSize);
  uint32_t rps = h;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > h) rps = h;
  if (!buf) {
    TIFFError(TIFFFileName(tif), "Can't allocate space for strip buffer.");
  } else {
    tstrip_t n = TIFFNumberOfStrips(tif);
    for (tstrip_t st = 0; st < n; st++) {
      // A damaged strip ends early; the next one still starts at its row.
      uint64_t first = static_cast<uint64_t>(st) * rps;
      if (first >= h) break;
      ls.row = static_cast<uint32_t>(first);
      TIFFReadEncodedStrip(tif, st, buf.get(), -1);
    }
  }
  printf("p\n");
  printf("grestore $pageTop restore\n");
  run.totalPages++;
}

// Positions the file on page n: by PageNumber where the file has it, moving
// forward only; otherwise n is a 1-based directory position.
bool findPage(TIFF* tif, uint16_t pageNumber) {
  uint16_t pn = 0, ptotal = 0;
  if (TIFFGetField(tif, TIFFTAG_PAGENUMBER, &pn, &ptotal)) {
    while (pn != pageNumber && TIFFReadDirectory(tif) && TIFFGetField(tif, TIFFTAG_PAGENUMBER, &pn, &ptotal)) {
    }
    return pn == pageNumber;
  }
  return TIFFSetDirectory(tif, static_cast<tdir_t>(pageNumber - 1)) != 0;
}

void pixccittpost(Run& run, TIFF* tif, const std::vector<uint16_t>& pages, const char* filename) {
  if (!pages.empty()) {
    uint16_t pn, ptotal;
    if (!TIFFGetField(tif, TIFFTAG_PAGENUMBER, &pn, &ptotal))
      fprintf(stderr, "%s: No page numbers, counting directories.\n", filename);
    for (uint16_t page : pages) {
      if (findPage(tif, page))
        printTIF(run, tif, filename, page);
      else
        fprintf(stderr, "%s: No page number %d\n", filename, page);
    }
  } else {
    uint16_t pageNumber = 0;
    do
      printTIF(run, tif, filename, pageNumber++);
    while (TIFFReadDirectory(tif));
  }
}

// Standard input goes through an anonymous file, since the library needs
// to seek. False (with the message) when the copy cannot be made.
bool copyStdin(FILE* tmp) {
  static char buf[16384];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
    if (fwrite(buf, 1, n, tmp) != n) break;
  if (ferror(stdin) || ferror(tmp) || fflush(tmp) != 0) {
    fprintf(stderr, "pixccittpost: cannot copy standard input to a temporary file: %s\n", strerror(errno));
    return false;
  }
  rewind(tmp);
  return true;
}

// Option values that would size pages by zero, or by a negative or
// unusable number, or that the BoundingBox cannot state.
bool usableDimension(float v) { return v >= 0 && std::isfinite(v) && fitsBox(v); }

}  // namespace

int main(int argc, char** argv) {
  bool warnings = false;
  std::vector<uint16_t> pages;
  int c;
  while ((c = getopt(argc, argv, kOptString)) != -1) {
    switch (c) {
      case 'w': warnings = true; break;
      case 'l': maxline = atoi(optarg); break;
      case 'p': pages.push_back(static_cast<uint16_t>(atoi(optarg))); break;
      case 'x': defxres = static_cast<float>(atof(optarg)); break;
      case 'y': defyres = static_cast<float>(atof(optarg)); break;
      case 'S': scaleToPage = 1; break;
      case 'W': pageWidth = static_cast<float>(atof(optarg)); break;
      case 'H': pageHeight = static_cast<float>(atof(optarg)); break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (!usableResolution(defxres) || !usableResolution(defyres) || !usableDimension(pageWidth) ||
      !usableDimension(pageHeight)) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  std::sort(pages.begin(), pages.end());
  if (!warnings) TIFFSetWarningHandler(nullptr);

  Run run;
  bool failed = false;
  if (optind < argc) {
    // "-" is standard input, copied once to a temporary file (the library
    // seeks) that every "-" opens.
    pix::Spool stdinSpool;
    std::vector<char*> paths;
    if (!pix::inputPaths("pixccittpost", argv + optind, argc - optind, stdinSpool, paths)) return kExitInputSpool;
    for (int i = optind; i < argc; i++) {
      pix::TiffPtr tif(TIFFOpen(paths[static_cast<size_t>(i - optind)], "r"));
      if (!tif) {
        fprintf(stderr, "%s: Can not open, or not a TIFF file.\n", argv[i]);
        failed = true;
        continue;
      }
      pixccittpost(run, tif.get(), pages, argv[i]);
    }
  } else {
    pix::FilePtr tmp(tmpfile());
    if (!tmp) {
      fprintf(stderr, "Could not create temporary file, exiting.\n");
      return kExitInputSpool;
    }
    if (!copyStdin(tmp.get())) return kExitInputSpool;
    // The handle closes its own descriptor; the stream keeps the other.
    int fd = dup(fileno(tmp.get()));
    pix::TiffPtr tif(fd < 0 ? nullptr : TIFFFdOpen(fd, "temp", "r"));
    if (!tif) {
      if (fd >= 0) close(fd);
      fprintf(stderr, "Can not open, or not a TIFF file.\n");
      failed = true;
    } else {
      pixccittpost(run, tif.get(), pages, "<stdin>");
    }
  }
  if (run.totalPages > 0) {
    printf("%%%%Trailer\n");
    printf("%%%%Pages: %u\n", run.totalPages);
    printf("%%%%EOF\n");
  } else {
    fprintf(stderr, "pixccittpost: no pages printed\n");
    failed = true;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "pixccittpost: error writing standard output: %s\n", strerror(errno));
    return kExitOutput;
  }
  return failed ? kExitFailure : kExitOk;
}
