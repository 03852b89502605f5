// pixdesc: prints the library's description of every directory of TIFF
// files, optionally followed by their image data, decoded or raw, in hex.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "common/guards.h"
#include "common/memory.h"
#include "common/opening.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options
const char* const kOptions = "f:o:cdDSjilmrsvwz0123456789";
int showdata = 0;   // dump the data read
int readdata = 0;   // read the data at all
int rawdata = 0;    // raw, still-compressed strips instead of decoded data
int showwords = 0;  // raw data as 16-bit words
int stoponerr = 1;  // stop a directory's data at the first read error

const char* const stuff[] = {
    "usage: pixdesc [options] input...",
    "where options are:",
    " -D\t\tread data",
    " -i\t\tignore read errors",
    " -c\t\tdisplay data for grey/color response curve or colormap",
    " -d\t\tdisplay raw/decoded image data",
    " -f lsb2msb\tforce lsb-to-msb FillOrder for input",
    " -f msb2lsb\tforce msb-to-lsb FillOrder for input",
    " -j\t\tshow JPEG tables",
    " -o offset\tset initial directory offset",
    " -r\t\tread/display raw image data instead of decoded data",
    " -s\t\tdisplay strip offsets and byte counts",
    " -w\t\tdisplay raw data in words rather than bytes",
    " -z\t\tenable strip chopping",
    " -#\t\tset initial directory (first directory is # 0)",
    nullptr,
};

enum Exit : int {
  kExitOk = 0,
  kExitInput = 1,    // a named file could not be opened
  kExitFailure = 1,  // a directory chosen by -# or -o could not be selected
  kExitOutput = 1,   // the listing could not be written
  kExitUsage = -1,
};
constexpr uint16_t kNoSample = 65535;

// ---------------------------------------------------------------- dumps

// `nrow` rows of `rowsize` bytes in hex, broken after every 24 bytes.
void ShowRows(const uint8_t* pp, uint32_t nrow, tmsize_t rowsize) {
  while (nrow-- > 0) {
    for (tmsize_t cc = 0; cc < rowsize; cc++) {
      std::printf(" %02x", *pp++);
      if (((cc + 1) % 24) == 0) std::putchar('\n');
    }
    std::putchar('\n');
  }
}

void ShowStrip(tstrip_t strip, const uint8_t* pp, uint32_t nrow, tmsize_t scanline) {
  std::printf("Strip %lu:\n", static_cast<unsigned long>(strip));
  ShowRows(pp, nrow, scanline);
}

void ShowTile(uint32_t row, uint32_t col, uint16_t sample, const uint8_t* pp, uint32_t nrow,
              tmsize_t rowsize) {
  std::printf("Tile (%lu,%lu", static_cast<unsigned long>(row), static_cast<unsigned long>(col));
  if (sample != kNoSample) std::printf(",%u", sample);
  std::printf("):\n");
  ShowRows(pp, nrow, rowsize);
}

void ShowRawBytes(const uint8_t* pp, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    std::printf(" %02x", *pp++);
    if (((i + 1) % 24) == 0) std::printf("\n ");
  }
  std::putchar('\n');
}

void ShowRawWords(const uint8_t* pp, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    uint16_t w;
    std::memcpy(&w, pp + 2 * i, 2);
    std::printf(" %04x", w);
    if (((i + 1) % 15) == 0) std::printf("\n ");
  }
  std::putchar('\n');
}

// ---------------------------------------------------------------- decoded readers

struct DataBuffer {
  pix::TiffBuf p;
  size_t size = 0;
  uint8_t* data() const { return p.get(); }
};

uint64_t fileSize(TIFF* tif) {
  struct stat st;
  if (fstat(TIFFFileno(tif), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// A zeroed buffer of `rows` x `rowsize` bytes, at least `minsize`: sizes
// come from the file, and pages a read never reaches are never touched.
// Uncompressed chunks larger than the whole file cannot be read at all, so
// they are refused before anything is allocated for them.
bool dataBuffer(TIFF* tif, DataBuffer& buf, uint64_t rows, tmsize_t rowsize, tmsize_t minsize) {
  uint64_t n;
  if (rowsize <= 0 || minsize <= 0) return false;  // the library has said why
  if (!pix::checkedSize({rows, static_cast<uint64_t>(rowsize)}, &n, pix::kMaxAlloc)) {
    TIFFError(TIFFFileName(tif), "No space for a strip or tile buffer");
    return false;
  }
  n = std::max<uint64_t>(n, static_cast<uint64_t>(minsize));
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_NONE && n > fileSize(tif)) {
    TIFFError(TIFFFileName(tif), "Uncompressed strip or tile of %llu bytes is larger than the file",
              static_cast<unsigned long long>(n));
    return false;
  }
  buf.p = pix::allocZeroed(static_cast<tmsize_t>(n));
  buf.size = static_cast<size_t>(n);
  // Without a word the dump would just be missing, as if the data were empty.
  if (!buf.p) {
    TIFFError(TIFFFileName(tif), "No space for a strip or tile buffer of %llu bytes",
              static_cast<unsigned long long>(n));
    return false;
  }
  return true;
}

// After a read of `want` bytes that delivered `got`: the part it did not
// fill must not show what an earlier strip left there.
void clearTail(DataBuffer& buf, tmsize_t got, tmsize_t want) {
  if (got >= 0 && got < want) std::memset(buf.data() + got, 0, static_cast<size_t>(want - got));
}

// Strips of contiguous data (one plane) or of each plane of separate data.
// An error ends the innermost loop: the strips for contiguous data, a row
// band's planes for separate data.
void TIFFReadStripData(TIFF* tif, bool separate) {
  tmsize_t scanline = TIFFScanlineSize(tif);
  uint32_t rowsperstrip = 4294967295u, h = 0;
  uint16_t planes = 1;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
  if (separate) TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &planes);
  if (rowsperstrip == 0) rowsperstrip = h;
  DataBuffer buf;
  if (!dataBuffer(tif, buf, std::min(rowsperstrip, h), scanline, TIFFStripSize(tif))) return;
  for (uint32_t row = 0; row < h; row += rowsperstrip) {
    uint32_t nrow = std::min(rowsperstrip, h - row);
    bool stop = false;
    for (uint16_t s = 0; s < planes; s++) {
      tstrip_t strip = TIFFComputeStrip(tif, row, s);
      tmsize_t want = static_cast<tmsize_t>(nrow) * scanline;
      tmsize_t got = TIFFReadEncodedStrip(tif, strip, buf.data(), want);
      clearTail(buf, got, want);
      if (got < 0) {
        if (stoponerr) {
          stop = !separate;
          break;
        }
      } else if (showdata) {
        ShowStrip(strip, buf.data(), nrow, scanline);
      }
    }
    if (stop) break;
    if (rowsperstrip > h - row) break;  // the next step would wrap
  }
}

// Tiles of contiguous data, or each plane's tiles of separate data. An
// error ends the innermost loop: the row band's columns for contiguous
// data, the tile's planes for separate data.
void TIFFReadTileData(TIFF* tif, bool separate) {
  tmsize_t rowsize = TIFFTileRowSize(tif);
  uint32_t w = 0, h = 0, tw = 0, th = 0;
  uint16_t planes = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  if (separate) TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &planes);
  if (tw == 0 || th == 0) return;  // a zero step would never end
  DataBuffer buf;
  if (!dataBuffer(tif, buf, th, rowsize, TIFFTileSize(tif))) return;
  for (uint32_t row = 0; row < h; row += th) {
    for (uint32_t col = 0; col < w; col += tw) {
      bool stop = false;
      for (uint16_t s = 0; s < planes; s++) {
        tmsize_t got = TIFFReadTile(tif, buf.data(), col, row, 0, s);
        clearTail(buf, got, static_cast<tmsize_t>(buf.size));
        if (got < 0) {
          if (stoponerr) {
            stop = !separate;
            break;
          }
        } else if (showdata) {
          ShowTile(row, col, separate ? s : kNoSample, buf.data(), th, rowsize);
        }
      }
      if (stop) break;
      if (tw > w - col) break;
    }
    if (th > h - row) break;
  }
}

void TIFFReadData(TIFF* tif) {
  uint16_t config = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &config);
  const bool separate = config != PLANARCONFIG_CONTIG;
  if (TIFFIsTiled(tif))
    TIFFReadTileData(tif, separate);
  else
    TIFFReadStripData(tif, separate);
}

// ---------------------------------------------------------------- raw reader

void TIFFReadRawData(TIFF* tif, int bitrev) {
  bool tiled = TIFFIsTiled(tif);
  uint32_t nstrips = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const char* what = tiled ? "Tile" : "Strip";
  uint64_t* stripbc = nullptr;  // borrowed from the handle
  TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &stripbc);
  if (nstrips == 0 || !stripbc) return;
  // Byte counts come from the file: one larger than the file cannot be read,
  // so it is never allocated either.
  uint64_t limit = fileSize(tif);
  std::vector<uint8_t> buf;
  for (uint32_t s = 0; s < nstrips; s++) {
    uint64_t cc = stripbc[s];
    tmsize_t got = -1;
    if (cc <= limit && cc <= pix::kMaxAlloc) {
      if (buf.size() < std::max<uint64_t>(cc, 1)) buf.resize(static_cast<size_t>(std::max<uint64_t>(cc, 1)));
      got = tiled ? TIFFReadRawTile(tif, s, buf.data(), static_cast<tmsize_t>(cc))
                  : TIFFReadRawStrip(tif, s, buf.data(), static_cast<tmsize_t>(cc));
    }
    if (got < 0) {
      std::fprintf(stderr, "Error reading strip %lu\n", static_cast<unsigned long>(s));
      if (stoponerr) break;
      continue;
    }
    if (showdata) {
      if (bitrev) {
        TIFFReverseBits(buf.data(), static_cast<tmsize_t>(cc));
        std::printf("%s %lu: (bit reversed)\n ", what, static_cast<unsigned long>(s));
      } else {
        std::printf("%s %lu:\n ", what, static_cast<unsigned long>(s));
      }
      if (showwords) ShowRawWords(buf.data(), cc / 2);
      else ShowRawBytes(buf.data(), cc);
    }
  }
}

// ---------------------------------------------------------------- driver

// An EXIF directory (`custom`) is a custom directory with its own field
// set and no image: it is listed, never read for data, since image tags
// asked of it (PlanarConfiguration, the strip tags) are not its fields.
void pixdesc(TIFF* tif, uint16_t order, long flags, bool custom = false) {
  TIFFPrintDirectory(tif, stdout, flags);
  if (!readdata || custom) return;
  if (rawdata) {
    if (order) {
      uint16_t o = FILLORDER_MSB2LSB;
      TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &o);
      TIFFReadRawData(tif, o != order);
    } else {
      TIFFReadRawData(tif, 0);
    }
  } else {
    if (order) TIFFSetField(tif, TIFFTAG_FILLORDER, order);
    // A JBIG header that lies about its size would have the decoder
    // allocate and decode far more than the strip: no data are read then.
    if (pix::jbigHeadersFit(tif)) TIFFReadData(tif);
  }
}

// Describes the directories of one file that the options select.
Exit describeFile(const char* name, const char* mode, int dirnum, uint64_t diroff, uint16_t order, long flags) {
  pix::TiffPtr tif(pix::openInput(name, mode));
  if (!tif) return kExitInput;  // the library has said why
  TIFF* t = tif.get();
  Exit status = kExitOk;
  // The library is silent about a number past the last directory, so the
  // failure to select gets a line of its own, and a failing status.
  if (dirnum != -1) {
    if (TIFFSetDirectory(t, static_cast<tdir_t>(dirnum))) {
      pixdesc(t, order, flags);
    } else {
      std::fprintf(stderr, "%s: Cannot select directory %d\n", name, dirnum);
      status = kExitFailure;
    }
  } else if (diroff != 0) {
    if (TIFFSetSubDirectory(t, diroff)) {
      pixdesc(t, order, flags);
    } else {
      std::fprintf(stderr, "%s: Cannot select the directory at offset %llu\n", name,
                   static_cast<unsigned long long>(diroff));
      status = kExitFailure;
    }
  } else {
    do {
      pixdesc(t, order, flags);
      uint64_t exifoff;
      if (TIFFGetField(t, TIFFTAG_EXIFIFD, &exifoff)) {
        tdir_t cur = TIFFCurrentDirectory(t);
        if (TIFFReadEXIFDirectory(t, exifoff)) pixdesc(t, order, flags, true);
        // Back onto the main chain, which the EXIF directory is not part of.
        if (!TIFFSetDirectory(t, cur)) break;
      }
    } while (TIFFReadDirectory(t));
  }
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  int dirnum = -1;
  uint16_t order = 0;
  long flags = 0;
  uint64_t diroff = 0;
  int chopstrips = 0;
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        // The whole argument after its dash, so -12 gives 12.
        dirnum = std::atoi(&argv[optind - 1][1]);
        break;
      case 'd': showdata++; [[fallthrough]];
      case 'D': readdata++; break;
      case 'c': flags |= TIFFPRINT_CURVES | TIFFPRINT_COLORMAP; break;
      case 'f':
        if (strcasecmp(optarg, "lsb2msb") == 0) order = FILLORDER_LSB2MSB;
        else if (strcasecmp(optarg, "msb2lsb") == 0) order = FILLORDER_MSB2LSB;
        else {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'i': stoponerr = 0; break;
      case 'j': flags |= TIFFPRINT_JPEGQTABLES | TIFFPRINT_JPEGACTABLES | TIFFPRINT_JPEGDCTABLES; break;
      case 'o': diroff = std::strtoull(optarg, nullptr, 0); break;
      case 'r': rawdata = 1; break;
      case 's': flags |= TIFFPRINT_STRIPS; break;
      case 'w': showwords = 1; break;
      case 'z': chopstrips = 1; break;
      case 'S': case 'l': case 'm': case 'v': break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (optind >= argc) {
    pix::printUsage(stuff);
    return kExitUsage;
  }

  Exit status = kExitOk;
  bool multiplefiles = argc - optind > 1;
  for (; optind < argc; optind++) {
    if (multiplefiles) std::printf("%s:\n", argv[optind]);
    // "-" is standard input, copied to a temporary file: the library seeks.
    pix::Spool spool;
    const char* path = pix::inputPath(argv[0], argv[optind], spool);
    if (!path) {
      status = kExitInput;
      continue;
    }
    if (Exit e = describeFile(path, chopstrips ? "rC" : "rc", dirnum, diroff, order, flags); e != kExitOk)
      status = e;  // go on with the rest
  }
  // A listing cut short by a full disk must not look complete.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: Error writing standard output.\n", argv[0]);
    return kExitOutput;
  }
  return status;
}
