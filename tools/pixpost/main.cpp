// pixpost: TIFF images to DSC-conforming PostScript (Level 1, 2 or 3) or
// EPS. This file is the driver: the command line, the per-image checks and
// facts, and the document structure around the pages. The page layout is
// in layout.cpp, the Level 2/3 image dictionaries in level2.cpp, the
// Level 1 operators in level1.cpp and the text encoders in encoders.cpp.
//
// All output goes through one buffered FILE*; image data are turned into
// text by table lookups into large blocks, never byte by byte through
// the formatted-output functions.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include "common/colormap.h"
#include "common/codecs.h"
#include "common/rows.h"
#include "common/stdstreams.h"
#include "common/memory.h"
#include "common/files.h"
#include "common/opening.h"
#include "pixpost/pixpost.h"

namespace pixpost {

Options opts;

namespace {

// Exit statuses (the shell sees 256 + n).
enum Exit : int {
  kExitOk = 0,
  kExitUsage = -1,    // an unknown option, or nothing converted: usage printed
  kExitInput = -1,    // the directory asked for (-d, -o) cannot be read
  kExitOption = -2,   // an option value that cannot be used, or a split refused
  kExitOutput = -2,   // the output cannot be created or written
  kExitFailure = -3,  // document written, but an input or some image data failed
};

// ---------------------------------------------------------------- options

const char* const optstring = "b:d:h:H:W:L:i:w:l:o:O:r:acelmxyzps1238DT";

const char* const stuff[] = {
    "usage: pixpost [options] input.tif ...",
    "where options are:",
    " -1            generate PostScript Level 1 (default)",
    " -2            generate PostScript Level 2",
    " -3            generate PostScript Level 3",
    " -8            disable use of ASCII85 encoding with PostScript Level 2/3",
    " -a            convert all directories in file (default is first)",
    " -b #          set the bottom margin to # inches",
    " -c            center image (-b and -l still add to this)",
    " -d #          convert directory number #",
    " -D            enable duplex printing (two pages per sheet of paper)",
    " -e            generate Encapsulated PostScript (EPS) (implies -z)",
    " -h #          assume printed page height is # inches (default 11)",
    " -w #          assume printed page width is # inches (default 8.5)",
    " -H #          split image if height is more than # inches",
    " -W #          split image if width is more than # inches",
    " -L #          overLap split images by # inches",
    " -i #          enable/disable (Nz/0) pixel interpolation (default: enable)",
    " -l #          set the left margin to # inches",
    " -m            use \"imagemask\" operator instead of \"image\"",
    " -o #          convert directory at file offset #",
    " -O file       write PostScript to file instead of standard output",
    " -p            generate regular PostScript",
    " -r # or auto  rotate by 90, 180, 270 degrees or auto",
    " -s            generate PostScript for a single image",
    " -T            print pages for top edge binding",
    " -x            override resolution units as centimeters",
    " -y            override resolution units as inches",
    " -z            enable printing in the deadzone (only for PostScript Level 2/3)",
    nullptr,
};

void printUsage() {
  static char buf[1024];
  setvbuf(stderr, buf, _IOFBF, sizeof buf);
  fprintf(stderr, "%s\n\n", TIFFGetVersion());
  for (int i = 0; stuff[i]; i++) fprintf(stderr, "%s\n", stuff[i]);
}

// Parses an inches value, the whole argument; refuses what no page can be
// made of.
bool inches(const char* arg, char opt, double* out) {
  char* end = nullptr;
  double v = strtod(arg, &end);
  if (end == arg || *end != '\0' || !std::isfinite(v) || v < 0) {
    fprintf(stderr, "pixpost: -%c %s: value must be a finite number not below 0\n", opt, arg);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- image facts

int colourCount(const Image& im) { return im.samplesperpixel > im.extrasamples ? im.samplesperpixel - im.extrasamples : 0; }

static int expectedColours(const Image& im) {
  switch (im.photometric) {
    case PHOTOMETRIC_RGB: return 3;
    case PHOTOMETRIC_SEPARATED: return 4;
    default: return 1;
  }
}

static bool isCCITTCompression(TIFF* tif) {
  uint16_t c = 0;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &c);
  return c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4 ||
         c == COMPRESSION_CCITTRLEW;
}

// 16 when any entry needs 16 bits, else 8 (with the warning that the map is
// taken as 8-bit).
int checkcmap(const Image& im, int n, const uint16_t* r, const uint16_t* g, const uint16_t* b) {
  if (pix::colormapBits(static_cast<uint32_t>(n), r, g, b) == 16) return 16;
  TIFFWarning(im.filename, "Assuming 8-bit colormap");
  return 8;
}

// The colour map as 8-bit values, copied so that the library's arrays stay
// as they are when an image is drawn more than once (split pages).
bool paletteRGB(TIFF* tif, const Image& im, std::vector<uint8_t>* rgb) {
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;  // borrowed from the library
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return false;
  int n = 1 << im.bitspersample;
  bool wide = checkcmap(im, n, r, g, b) == 16;
  rgb->resize(3 * static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    (*rgb)[3 * i] = static_cast<uint8_t>(wide ? r[i] * 255L / 65535L : r[i]);
    (*rgb)[3 * i + 1] = static_cast<uint8_t>(wide ? g[i] * 255L / 65535L : g[i]);
    (*rgb)[3 * i + 2] = static_cast<uint8_t>(wide ? b[i] * 255L / 65535L : b[i]);
  }
  return true;
}

// Composites one associated-alpha sample onto white, saturating so that
// invalid premultiplied data cannot wrap to dark values.
uint8_t onWhite(uint8_t v, uint8_t a) {
  unsigned s = v + 255u - a;
  return static_cast<uint8_t>(s > 255 ? 255 : s);
}

uint8_t composite(const Image& im, uint8_t v, uint8_t a) {
  // Ink samples premultiplied by their alpha are already what lands on
  // white paper, where a transparent pixel puts no ink; a sample above its
  // alpha (invalid data) is held to it.
  if (im.photometric == PHOTOMETRIC_SEPARATED) return v < a ? v : a;
  return onWhite(v, a);
}

namespace {

const char DuplexPreamble[] =
    "%%BeginFeature: *Duplex True\n"
    "systemdict begin\n"
    "  /languagelevel where { pop languagelevel } { 1 } ifelse\n"
    "  2 ge { 1 dict dup /Duplex true put setpagedevice }\n"
    "  { statusdict /setduplex known { statusdict begin setduplex true end } if\n"
    "  } ifelse\n"
    "end\n"
    "%%EndFeature\n";

const char TumblePreamble[] =
    "%%BeginFeature: *Tumble True\n"
    "systemdict begin\n"
    "  /languagelevel where { pop languagelevel } { 1 } ifelse\n"
    "  2 ge { 1 dict dup /Tumble true put setpagedevice }\n"
    "  { statusdict /settumble known { statusdict begin true settumble end } if\n"
    "  } ifelse\n"
    "end\n"
    "%%EndFeature\n";

const char AvoidDeadZonePreamble[] =
    "gsave newpath clippath pathbbox grestore\n"
    "  4 2 roll 2 copy translate\n"
    "  exch 3 1 roll sub 3 1 roll sub exch\n"
    "  currentpagedevice /PageSize get aload pop\n"
    "  exch 3 1 roll div 3 1 roll div abs exch abs\n"
    "  2 copy gt { exch } if pop\n"
    "  dup 1 lt { dup scale } { pop } ifelse\n";


// The document header, written once, before the first page.
void PSHead(FILE* fd, const char* filename, Run& run, double pagewidth, double pageheight, double xoff, double yoff) {
  time_t t = time(nullptr);
  fprintf(fd, "%%!PS-Adobe-3.0%s\n", opts.generateEPSF ? " EPSF-3.0" : "");
  fputs("%%Creator: pixpost\n", fd);
  fprintf(fd, "%%%%Title: %s\n", dscText(filename).c_str());
  fprintf(fd, "%%%%CreationDate: %s", ctime(&t));
  fputs("%%DocumentData: Clean7Bit\n", fd);
  fprintf(fd, "%%%%Origin: %ld %ld\n", static_cast<long>(xoff), static_cast<long>(yoff));
  if (opts.rotate && (run.rotation == 90 || run.rotation == 270))
    fprintf(fd, "%%%%BoundingBox: 0 0 %ld %ld\n", static_cast<long>(ceil(pageheight)), static_cast<long>(ceil(pagewidth)));
  else
    fprintf(fd, "%%%%BoundingBox: 0 0 %ld %ld\n", static_cast<long>(ceil(pagewidth)), static_cast<long>(ceil(pageheight)));
  fprintf(fd, "%%%%LanguageLevel: %d\n", opts.level3 ? 3 : (opts.level2 ? 2 : 1));
  fputs("%%Pages: (atend)\n", fd);
  fputs("%%EndComments\n", fd);
  fputs("%%BeginSetup\n", fd);
  if (opts.PSduplex) fputs(DuplexPreamble, fd);
  if (opts.PStumble) fputs(TumblePreamble, fd);
  // Inside EPS the dead-zone set-up would move and shrink the host page.
  if (opts.PSavoiddeadzone && (opts.level2 || opts.level3) && !opts.generateEPSF) fputs(AvoidDeadZonePreamble, fd);
  fputs("%%EndSetup\n", fd);
  run.headerWritten = true;
}

void PSTail(FILE* fd, int pages) {
  fputs("%%Trailer\n", fd);
  fprintf(fd, "%%%%Pages: %d\n", pages);
  fputs("%%EOF\n", fd);
}

// The image size in pixels and, by its resolution, in points.
void setupPageState(TIFF* tif, uint32_t* pw, uint32_t* ph, double* pprw, double* pprh) {
  float xres = 0.0f, yres = 0.0f;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, pw);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, ph);
  // Each image is sized in its own unit unless -x or -y chose one.
  uint16_t unit = opts.res_unit;
  if (unit == 0) TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) || fabsf(xres) < 0.0000001f) xres = 72.0f;
  if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) || fabsf(yres) < 0.0000001f) yres = 72.0f;
  switch (unit) {
    case RESUNIT_CENTIMETER:
      xres *= 2.54f;
      yres *= 2.54f;
      break;
    case RESUNIT_INCH:
      break;
    default:
      if (xres != 72.0f || yres != 72.0f) {
        xres *= 72.0f;
        yres *= 72.0f;
      }
      break;
  }
  *pprh = static_cast<float>(*ph) * static_cast<float>(72.0f / yres);
  *pprw = static_cast<float>(*pw) * static_cast<float>(72.0f / xres);
}


// The photometric interpretations the page writers take, some of them
// after asking the codec for another form (which updates *im).
bool checkPhotometric(TIFF* tif, Image& im) {
  switch (im.photometric) {
    case PHOTOMETRIC_YCBCR:
      // Only a codec that takes the RGB colour mode delivers full RGB rows;
      // the old-style JPEG codec does not, and its rows are subsampled
      // YCbCr, shorter than the RGB rows the writers read from them.
      if ((im.compression == COMPRESSION_JPEG || im.compression == COMPRESSION_OJPEG) &&
          im.planarconfiguration == PLANARCONFIG_CONTIG && TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        im.photometric = PHOTOMETRIC_RGB;
      } else {
        // Without the JPEG codec's conversion the samples are not RGB at
        // any level.
        TIFFError(im.filename, "Can not handle image with %s", "PhotometricInterpretation=YCbCr");
        return false;
      }
      [[fallthrough]];
    case PHOTOMETRIC_RGB:
      if (im.alpha && im.bitspersample != 8) {
        TIFFError(im.filename, "Can not handle %d-bit/sample RGB image with alpha", im.bitspersample);
        return false;
      }
      break;
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      break;
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      if (im.compression != COMPRESSION_SGILOG && im.compression != COMPRESSION_SGILOG24) {
        TIFFError(im.filename, "Can not handle %s data with compression other than MVGLog",
                  im.photometric == PHOTOMETRIC_LOGL ? "LogL" : "LogLuv");
        return false;
      }
      TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_8BIT);
      im.photometric = im.photometric == PHOTOMETRIC_LOGL ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
      im.bitspersample = 8;
      break;
    default:
      TIFFError(im.filename, "Can not handle image with PhotometricInterpretation=%d", im.photometric);
      return false;
  }
  return true;
}

// The depths and sample layouts the page writers take.
bool checkLayout(TIFF* tif, const Image& im) {
  switch (im.bitspersample) {
    case 1: case 2: case 4: case 8: case 16: break;
    default:
      TIFFError(im.filename, "Can not handle %d-bit/sample image", im.bitspersample);
      return false;
  }
  // Compositing works on 8-bit samples only.
  if (im.alpha && im.bitspersample != 8) {
    TIFFError(im.filename, "Can not handle %d-bit/sample image with alpha", im.bitspersample);
    return false;
  }
  if (colourCount(im) != expectedColours(im)) {
    TIFFError(im.filename, "Can not handle image with %d colour samples and PhotometricInterpretation=%d",
              colourCount(im), im.photometric);
    return false;
  }
  if (im.planarconfiguration != PLANARCONFIG_SEPARATE && im.extrasamples > 0 && im.bitspersample < 8) {
    TIFFError(im.filename, "Can not handle %d-bit/sample image with extra samples", im.bitspersample);
    return false;
  }
  if (im.photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
      TIFFError(im.filename, "Palette image w/o \"Colormap\" tag");
      return false;
    }
    if (im.bitspersample > 8) {
      TIFFError(im.filename, "Depth %d not supported", im.bitspersample);
      return false;
    }
  }
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) {
    TIFFError(im.filename, "Can not handle image of %lu by %lu pixels", static_cast<unsigned long>(w),
              static_cast<unsigned long>(h));
    return false;
  }
  if (im.planarconfiguration == PLANARCONFIG_SEPARATE && im.extrasamples != 0 && !im.alpha) TIFFWarning(im.filename, "Ignoring extra samples");
  return true;
}

// Whether the image can be converted; false after a message.
bool checkImage(TIFF* tif, Image& im) { return checkPhotometric(tif, im) && checkLayout(tif, im); }

}  // namespace

uint64_t fileSize(TIFF* tif) {
  struct stat st;
  if (fstat(TIFFFileno(tif), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

namespace {

// A page the interpreter is asked for must have a size: one that prints
// as 0 points is refused by it.
bool checkPage(const Image& im, double psw, double psh) {
  if (opts.generateEPSF || !(opts.level2 || opts.level3) || (psw >= 0.0000005 && psh >= 0.0000005)) return true;
  TIFFError(im.filename, "Can not handle image whose page is %g by %g points", psw, psh);
  return false;
}

// Every strip or tile of the image must be in the file: a byte count that
// is not 0, within the file, and for uncompressed data its decoded size.
// Missing data would otherwise be padded, so that a header of a few
// hundred bytes could make gigabytes of document. A sparse block (offset
// and byte count both 0) is not missing: it is how GDAL stores a block of
// zeros, and it is read as one.
bool blocksPresent(TIFF* tif, const Image& im) {
  bool tiled = TIFFIsTiled(tif) != 0;
  const char* what = tiled ? "tile" : "strip";
  uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint64_t size = fileSize(tif);
  uint32_t perPlane = tiled ? n : TIFFNumberOfStrips(tif);
  if (!tiled && im.planarconfiguration == PLANARCONFIG_SEPARATE && im.samplesperpixel > 1)
    perPlane = n / im.samplesperpixel;
  uint32_t rps = im.rowsperstrip == 0 || im.rowsperstrip > im.h ? im.h : im.rowsperstrip;
  for (uint32_t i = 0; i < n; i++) {
    if (pix::isSparseBlock(tif, i)) continue;
    uint64_t off = TIFFGetStrileOffset(tif, i), count = TIFFGetStrileByteCount(tif, i);
    if (count == 0 || off > size || count > size - off) {
      TIFFError(im.filename, "Can not handle image whose %s %u is not in the file", what, i);
      return false;
    }
    if (im.compression != COMPRESSION_NONE) continue;
    uint64_t want;
    if (tiled) {
      want = TIFFTileSize64(tif);
    } else {
      uint64_t first = static_cast<uint64_t>(perPlane ? i % perPlane : 0) * rps;
      uint64_t rows = first < im.h ? (im.h - first < rps ? im.h - first : rps) : 0;
      want = TIFFVStripSize64(tif, static_cast<uint32_t>(rows));
    }
    if (count < want) {
      TIFFError(im.filename, "Can not handle image whose %s %u holds %llu of its %llu bytes", what, i,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(want));
      return false;
    }
  }
  return true;
}

// The facts of the current directory. A directory without
// PhotometricInterpretation keeps the previous value unless the sample
// count gives a default.
void readImageFacts(TIFF* tif, Image& im, double* prw, double* prh) {
  im.numberstrips = TIFFNumberOfStrips(tif);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &im.rowsperstrip);
  setupPageState(tif, &im.w, &im.h, prw, prh);
}

void readSampleFacts(TIFF* tif, Image& im) {
  uint16_t* sampleinfo = nullptr;  // borrowed from the library
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &im.bitspersample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &im.samplesperpixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &im.planarconfiguration);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &im.compression);
  im.extrasamples = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &im.extrasamples, &sampleinfo);
  im.alpha = (im.extrasamples == 1 && sampleinfo && sampleinfo[0] == EXTRASAMPLE_ASSOCALPHA);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &im.photometric)) {
    switch (im.samplesperpixel - im.extrasamples) {
      case 1: im.photometric = isCCITTCompression(tif) ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK; break;
      case 3: im.photometric = PHOTOMETRIC_RGB; break;
      case 4: im.photometric = PHOTOMETRIC_SEPARATED; break;
      default: break;
    }
  }
}

// The page in points (the image's own size where none was given), and the
// automatic rotation decided.
void pageSize(Run& run, double prw, double prh, double* psw, double* psh) {
  // Option values are inches whatever unit the image uses.
  *psw = opts.pageWidth != 0 ? opts.pageWidth * 72.0 : prw;
  *psh = opts.pageHeight != 0 ? opts.pageHeight * 72.0 : prh;
  if (opts.rotate && run.rotation == 0) {
    double maxsource = prw >= prh ? prw : prh;
    double maxtarget = *psw >= *psh ? *psw : *psh;
    if ((maxsource == prw && maxtarget != *psw) || (maxsource == prh && maxtarget != *psh)) run.rotation = 90;
  }
  // Turned by a quarter, an image that is its own page needs the page
  // turned with it, or the bounding box would cut it.
  if (run.rotation == 90 || run.rotation == 270) {
    if (opts.pageWidth == 0) *psw = prh;
    if (opts.pageHeight == 0) *psh = prw;
  }
}

// The header, before the first page: it describes the first image that is
// converted.
void writeHeader(FILE* fd, const Image& im, Run& run, double psw, double psh, float ox, float oy) {
  if (run.headerWritten) return;
  if (run.rotation == 90 || run.rotation == 270)
    PSHead(fd, im.filename, run, psh, psw, oy, ox);
  else
    PSHead(fd, im.filename, run, psw, psh, ox, oy);
}

// One page (or the pages of one split image).
void writePage(FILE* fd, TIFF* tif, Image& im, Run& run, double prw, double prh, double psw, double psh) {
  im.bytesperrow = TIFFScanlineSize(tif);
  run.npages++;
  fprintf(fd, "%%%%Page: %d %d\n", run.npages, run.npages);
  if (!opts.generateEPSF && (opts.level2 || opts.level3)) {
    fprintf(fd, "1 dict begin /PageSize [ %f %f ] def currentdict end setpagedevice\n", psw, psh);
    fputs("<<\n  /Policies <<\n    /PageSize 3\n  >>\n>> setpagedevice\n", fd);
  }
  fputs("gsave\n", fd);
  fputs("100 dict begin\n", fd);
  placeAndDraw(fd, tif, im, run, prw, prh, psw, psh);
  fputs("end\n", fd);
  fputs("grestore\n", fd);
  fputs("showpage\n", fd);
}

// Converts the images of one file: its first in EPS, else every page (every
// directory with -a).
void convertFile(FILE* fd, TIFF* tif, Image& im, Run& run) {
  float ox = 0, oy = 0;
  double prw = 0, prh = 0, psw = 0, psh = 0;
  uint32_t subfiletype = 0;
  if (!TIFFGetField(tif, TIFFTAG_XPOSITION, &ox)) ox = 0;
  if (!TIFFGetField(tif, TIFFTAG_YPOSITION, &oy)) oy = 0;
  do {
    readImageFacts(tif, im, &prw, &prh);
    pageSize(run, prw, prh, &psw, &psh);
    readSampleFacts(tif, im);
    if (checkImage(tif, im) && checkPage(im, psw, psh) && blocksPresent(tif, im)) {
      writeHeader(fd, im, run, psw, psh, ox, oy);
      writePage(fd, tif, im, run, prw, prh, psw, psh);
    }
    if (opts.generateEPSF) break;
    if (ferror(fd)) break;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &subfiletype);
  } while (((subfiletype & FILETYPE_PAGE) || opts.printAll) && TIFFReadDirectory(tif));
}

// Reads the command line into opts and the locals of main; false after a
// message, with the status.
struct Command {
  int dirnum = -1;
  uint64_t diroff = 0;
  const char* outname = nullptr;
};

bool parseOption(int c, Command& cmd, bool* heightGiven, bool* widthGiven) {
  switch (c) {
    case 'b': return inches(optarg, 'b', &opts.bottomMargin);
    case 'c': opts.centered = 1; break;
    case 'd': cmd.dirnum = atoi(optarg); break;
    case 'D': opts.PSduplex = 1; break;
    case 'i': opts.interpolate = atoi(optarg) ? 1 : 0; break;
    case 'T': opts.PStumble = 1; break;
    case 'e': opts.PSavoiddeadzone = 0; opts.generateEPSF = 1; break;
    case 'h': return inches(optarg, 'h', &opts.pageHeight);
    case 'H':
      if (!inches(optarg, 'H', &opts.maxPageHeight)) return false;
      *heightGiven = true;
      if (opts.pageHeight == 0) opts.pageHeight = opts.maxPageHeight;
      break;
    case 'W':
      if (!inches(optarg, 'W', &opts.maxPageWidth)) return false;
      *widthGiven = true;
      if (opts.pageWidth == 0) opts.pageWidth = opts.maxPageWidth;
      break;
    case 'L': return inches(optarg, 'L', &opts.splitOverlap);
    case 'm': opts.useImagemask = 1; break;
    case 'o': cmd.diroff = strtoull(optarg, nullptr, 0); break;
    case 'O': cmd.outname = pix::isStdStream(optarg) ? nullptr : optarg; break;  // opened once the inputs are known
    case 'l': return inches(optarg, 'l', &opts.leftMargin);
    case 'a': opts.printAll = 1; opts.generateEPSF = 0; break;
    case 'p': opts.generateEPSF = 0; break;
    case 'r':
      opts.rotate = 1;
      if (strcmp(optarg, "auto") == 0) {
        opts.rotation = 0;
      } else {
        opts.rotation = atoi(optarg);
        if (opts.rotation != 90 && opts.rotation != 180 && opts.rotation != 270) {
          fputs("Rotation angle must be 90, 180, 270 (degrees ccw) or auto\n", stderr);
          return false;
        }
      }
      break;
    case 's': opts.printAll = 0; break;
    case 'w': return inches(optarg, 'w', &opts.pageWidth);
    case 'z': opts.PSavoiddeadzone = 0; break;
    case '1': opts.level2 = 0; opts.level3 = 0; opts.ascii85 = 0; break;
    case '2': opts.level2 = 1; opts.ascii85 = 1; break;
    case '3': opts.level3 = 1; opts.ascii85 = 1; break;
    case '8': opts.ascii85 = 0; break;
    case 'x': opts.res_unit = RESUNIT_CENTIMETER; break;
    case 'y': opts.res_unit = RESUNIT_INCH; break;
    default: break;
  }
  return true;
}

// The checks across options, after the whole command line is read.
bool checkOptions(bool heightGiven, bool widthGiven) {
  // A split size of 0 or an overlap as large as the piece never ends the
  // piece loop.
  if ((heightGiven && opts.maxPageHeight <= 0) || (widthGiven && opts.maxPageWidth <= 0)) {
    fputs("pixpost: the split height (-H) and width (-W) must be greater than 0\n", stderr);
    return false;
  }
  if ((opts.maxPageHeight > 0 && opts.splitOverlap >= opts.maxPageHeight) ||
      (opts.maxPageWidth > 0 && opts.splitOverlap >= opts.maxPageWidth)) {
    fputs("pixpost: the split overlap (-L) must be less than the split height (-H) and width (-W)\n", stderr);
    return false;
  }
  // The pieces of a split are cut from the page as it stands; turned, they
  // would be cut from a page that is not there.
  if (opts.rotate && (opts.maxPageHeight > 0 || opts.maxPageWidth > 0)) {
    fputs("pixpost: rotation (-r) cannot be combined with splitting (-H, -W)\n", stderr);
    return false;
  }
  return true;
}

// The document's end: the trailer (when a page was written), and every
// byte out. False after a
// message when the output could not be written.
bool finishOutput(FILE* output, pix::FilePtr& outfile, const char* outname, int pages) {
  if (pages) PSTail(output, pages);
  bool writeFailed = ferror(output) != 0;
  if (output == stdout)
    writeFailed = fflush(stdout) != 0 || writeFailed;
  else
    writeFailed = fclose(outfile.release()) != 0 || writeFailed;
  if (writeFailed) {
    fprintf(stderr, "pixpost: %s: Error writing PostScript: %s.\n", outname ? outname : "standard output",
            strerror(errno));
    return false;
  }
  return true;
}

// The directory asked for by -d or -o; false after a message.
bool selectDirectory(TIFF* tif, const char* name, const Command& cmd) {
  if (cmd.dirnum != -1 && !TIFFSetDirectory(tif, static_cast<tdir_t>(cmd.dirnum))) {
    fprintf(stderr, "pixpost: %s: cannot read directory %d\n", name, cmd.dirnum);
    return false;
  }
  if (cmd.diroff != 0 && !TIFFSetSubDirectory(tif, cmd.diroff)) {
    fprintf(stderr, "pixpost: %s: cannot read the directory at offset %llu\n", name,
            static_cast<unsigned long long>(cmd.diroff));
    return false;
  }
  return true;
}

// Opening the output truncates it: an input that is the output (through a
// link, or as standard input) would be destroyed before it is read.
bool outputIsInput(char* const* inputs, int n, const char* outname) {
  std::vector<const char*> files;
  bool stdinUsed = false;
  for (int i = 0; i < n; i++) {
    if (pix::isStdStream(inputs[i]))
      stdinUsed = true;
    else
      files.push_back(inputs[i]);
  }
  if (stdinUsed && pix::sameFile(STDIN_FILENO, outname)) {
    fprintf(stderr, "pixpost: %s: output is the same file as input -\n", outname);
    return true;
  }
  return pix::outputIsAnInput("pixpost", files.data(), static_cast<int>(files.size()), outname);
}

// A run that wrote no page leaves no file behind (standard output stays).
void dropOutput(pix::FilePtr& outfile, const char* outname) {
  if (!outfile) return;
  outfile.reset();
  pix::removeFailedOutput(outname);
}

}  // namespace

}  // namespace pixpost

int main(int argc, char* argv[]) {
  using namespace pixpost;
  Command cmd;
  bool heightGiven = false, widthGiven = false;
  int c;
  while ((c = getopt(argc, argv, optstring)) != -1) {
    if (c == '?') {
      printUsage();
      return kExitUsage;
    }
    if (!parseOption(c, cmd, &heightGiven, &widthGiven)) return kExitOption;
  }
  if (!checkOptions(heightGiven, widthGiven)) return kExitOption;

  pix::FilePtr outfile;
  FILE* output = stdout;
  if (cmd.outname) {
    if (outputIsInput(argv + optind, argc - optind, cmd.outname)) return kExitOutput;
    outfile.reset(fopen(cmd.outname, "w"));
    if (!outfile) {
      fprintf(stderr, "%s: %s: Cannot open output file.\n", argv[0], cmd.outname);
      return kExitOutput;
    }
    output = outfile.get();
  }
  static char obuf[1 << 20];
  setvbuf(output, obuf, _IOFBF, sizeof obuf);

  Run run;
  run.rotation = opts.rotation;
  Image im;
  bool inputFailed = false;
  for (; argc - optind > 0; optind++) {
    unsigned long libErrors = 0;
    im.filename = argv[optind];
    im.libErrors = &libErrors;
    pix::TiffPtr tif(pix::openInputOrStdin("pixpost", im.filename, "r", pix::OpenOptions{.errors = &libErrors}));
    if (!tif) {
      inputFailed = true;  // the library has said why
      continue;
    }
    if (!selectDirectory(tif.get(), im.filename, cmd)) {
      if (run.npages == 0) dropOutput(outfile, cmd.outname);
      return kExitInput;
    }
    convertFile(output, tif.get(), im, run);
    im.libErrors = nullptr;
    if (ferror(output)) break;
  }
  if (run.npages == 0) {  // nothing was written
    dropOutput(outfile, cmd.outname);
    printUsage();
    return kExitUsage;
  }
  if (!finishOutput(output, outfile, cmd.outname, run.npages)) return kExitOutput;
  if (run.splitFailed) return kExitOption;
  return (run.dataFailed || inputFailed) ? kExitFailure : kExitOk;
}
