// thumbnail: turns a file of bilevel pages into one in which every page is
// an 8-bit greyscale miniature, box-filtered from the page through a
// contrast curve, with the full page copied undecoded as its sub-directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tiffio.h>

#include "common/compress.h"
#include "common/metadata.h"
#include "common/rawcopy.h"
#include "common/tagcopy.h"
#include "common/memory.h"
#include "common/files.h"
#include "common/opening.h"
#include "common/guards.h"
#include "common/stdstreams.h"

namespace {

// ------------------------------------------------------------ exit statuses

enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,      // a page could not be reduced or copied; no output is left
  kExitNoMemory = 1,
  kExitUnsupported = 1,  // a page that is not 1-bit single-sample
  kExitOutput = 2,       // the output cannot be created, or is the input
  kExitInput = 3,
  kExitUsage = 255,
};

// ------------------------------------------------------------ options

const char kOptString[] = "w:h:c:";

const char* const stuff[] = {
    "usage: thumbnail [options] input.tif output.tif",
    "where options are:",
    " -h #\t\tspecify thumbnail image height (default is 274)",
    " -w #\t\tspecify thumbnail image width (default is 216)",
    "",
    " -c linear\tuse linear contrast curve",
    " -c exp50\tuse 50% exponential contrast curve",
    " -c exp60\tuse 60% exponential contrast curve",
    " -c exp70\tuse 70% exponential contrast curve",
    " -c exp80\tuse 80% exponential contrast curve",
    " -c exp90\tuse 90% exponential contrast curve",
    " -c exp\t\tuse pure exponential contrast curve",
    nullptr,
};

enum Contrast { EXP50, EXP60, EXP70, EXP80, EXP90, EXP, LINEAR };

struct CurveWord {
  const char* word;
  Contrast curve;
};
const CurveWord kCurves[] = {
    {"exp50", EXP50}, {"exp60", EXP60}, {"exp70", EXP70}, {"exp80", EXP80},
    {"exp90", EXP90}, {"exp", EXP},     {"linear", LINEAR},
};

uint32_t tnw = 216;  // thumbnail width
uint32_t tnh = 274;  // thumbnail height
Contrast contrast = LINEAR;

// The thumbnail is one buffer of tnw x tnh bytes and one strip, and each
// column has its table entries; sizes beyond these bounds are no miniature
// any more and are refused.
constexpr uint32_t kMaxThumbnailSide = 65535;
constexpr uint64_t kMaxThumbnailBytes = uint64_t{1} << 28;

// ------------------------------------------------------------ scaling state

// The state of a run's reduction: the thumbnail being built, the tables,
// and the column boxes of the last page width (kept while it repeats).
struct Scaler {
  pix::TiffBuf thumbnail;     // tnw x tnh bytes, rows top to bottom
  size_t thumbnailSize = 0;
  uint8_t bits[256] = {};     // set bits of each byte value
  uint8_t cmap[256] = {};     // grey level of each coverage 0..255
  uint16_t photometric = 0;   // of the current page; kept from the last page that had one
  std::vector<uint32_t> rowoff;
  std::vector<uint8_t> src0;  // mask of the first, partial byte of a box
  std::vector<uint32_t> src1; // whole bytes after it (32 bits: a box may span thousands)
  std::vector<uint8_t> src2;  // mask of the last, partial byte
  uint32_t filterWidth = 0;   // widest box in source pixels
  uint32_t stepSrcWidth = 0;
  uint32_t stepDstWidth = 0;
};

void setupBitsTables(Scaler& sc) {
  for (int i = 0; i < 256; i++) {
    int n = 0;
    for (int v = i; v; v >>= 1) n += v & 1;
    sc.bits[i] = static_cast<uint8_t>(n);
  }
}

void initScale(Scaler& sc) {
  sc.src0.assign(tnw, 0);
  sc.src1.assign(tnw, 0);
  sc.src2.assign(tnw, 0);
  sc.rowoff.assign(tnw, 0);
  sc.filterWidth = 0;
  sc.stepSrcWidth = 0;
  sc.stepDstWidth = 0;
  setupBitsTables(sc);
}

void expFill(float pct[], uint32_t p, uint32_t n) {
  uint32_t c = (p * n) / 100;
  for (uint32_t i = 1; i < c; i++)
    pct[i] = static_cast<float>(1 - std::exp(static_cast<double>(i) / (n - 1)) / 2.718281828459045);
  for (uint32_t i = c; i < n; i++) pct[i] = 0;
}

int clamp(float v, int low, int high) { return v < low ? low : v > high ? high : static_cast<int>(v); }

void setupCmap(Scaler& sc) {
  float pct[256];
  pct[0] = 1;
  switch (contrast) {
    case EXP50: expFill(pct, 50, 256); break;
    case EXP60: expFill(pct, 60, 256); break;
    case EXP70: expFill(pct, 70, 256); break;
    case EXP80: expFill(pct, 80, 256); break;
    case EXP90: expFill(pct, 90, 256); break;
    case EXP: expFill(pct, 100, 256); break;
    case LINEAR:
      for (int i = 1; i < 256; i++) pct[i] = static_cast<float>(1 - static_cast<double>(i) / 255);
      break;
  }
  // Coverage counts set bits: black on a min-is-white page, white on a
  // min-is-black one, so the curve is read from the other end.
  if (sc.photometric == PHOTOMETRIC_MINISWHITE) {
    for (int i = 0; i < 256; i++) sc.cmap[i] = static_cast<uint8_t>(clamp(255 * pct[255 - i], 0, 255));
  } else if (sc.photometric == PHOTOMETRIC_MINISBLACK) {
    for (int i = 0; i < 256; i++) sc.cmap[i] = static_cast<uint8_t>(clamp(255 * pct[i], 0, 255));
  }
}

// Column boxes: thumbnail column x covers source pixels sx0 .. sx0+fw-1,
// read as a masked first byte, src1 whole bytes and a masked last byte.
void setupStepTables(Scaler& sc, uint32_t sw) {
  if (sc.stepSrcWidth == sw && sc.stepDstWidth == tnw) return;
  uint64_t err = 0;
  uint32_t sx = 0;
  for (uint32_t x = 0; x < tnw; x++) {
    uint32_t sx0 = sx;
    err += sw;
    while (err >= tnw) {
      err -= tnw;
      sx++;
    }
    uint32_t fw = sx - sx0;
    sc.rowoff[x] = sx0 >> 3;
    uint32_t bit = sx0 & 7;
    unsigned mask = fw >= 8 ? 0xFFu : (0xFFu << (8 - fw)) & 0xFFu;
    sc.src0[x] = static_cast<uint8_t>(mask >> bit);
    uint32_t f = fw > 8 - bit ? fw - (8 - bit) : 0;
    sc.src1[x] = f >> 3;
    sc.src2[x] = static_cast<uint8_t>((0xFFu << (8 - (f & 7))) & 0xFFu);
  }
  sc.stepSrcWidth = sw;
  sc.stepDstWidth = tnw;
}

// One thumbnail row from the source rows that map onto it. A page
// narrower than the thumbnail gives runs of columns with the same box (or
// none): each distinct box is counted once, so a tall narrow page costs
// its own bytes, not its rows times the thumbnail width.
void setrow(const Scaler& sc, uint8_t* row, uint32_t nrows, const uint8_t* const* rows) {
  uint64_t denom = static_cast<uint64_t>(nrows) * sc.filterWidth;
  uint64_t acc = 0;
  for (uint32_t x = 0; x < tnw; x++) {
    bool empty = sc.src0[x] == 0 && sc.src1[x] == 0 && sc.src2[x] == 0;
    bool same = x > 0 && sc.rowoff[x] == sc.rowoff[x - 1] && sc.src0[x] == sc.src0[x - 1] &&
                sc.src1[x] == sc.src1[x - 1] && sc.src2[x] == sc.src2[x - 1];
    if (!same) {
      acc = 0;
      for (uint32_t r = 0; r < nrows && !empty; r++) {
        const uint8_t* p = rows[r] + sc.rowoff[x];
        // A zero mask needs no byte: at the end of the last row there is none.
        if (sc.src0[x]) acc += sc.bits[*p & sc.src0[x]];
        p++;
        for (uint32_t n = sc.src1[x]; n > 0; n--) acc += sc.bits[*p++];
        if (sc.src2[x]) acc += sc.bits[*p & sc.src2[x]];
      }
    }
    uint64_t level = denom ? 255 * acc / denom : 0;
    row[x] = sc.cmap[level > 255 ? 255 : level];
  }
}

void setImage1(Scaler& sc, const uint8_t* raster, uint32_t sw, uint32_t sh) {
  uint64_t bpr = (static_cast<uint64_t>(sw) + 7) / 8;
  uint64_t err = 0;
  uint32_t sy = 0;
  std::vector<const uint8_t*> rows, lastRows;
  for (uint32_t dy = 0; dy < tnh; dy++) {
    lastRows.swap(rows);
    rows.clear();
    rows.push_back(raster + sy * bpr);
    fprintf(stderr, "bpr=%" PRIu64 ", sy=%" PRIu32 ", bpr*sy=%" PRIu64 "\n", bpr, sy, bpr * sy);
    err += sh;
    while (err >= tnh) {
      err -= tnh;
      sy++;
      if (err >= tnh) rows.push_back(raster + sy * bpr);
    }
    // A page shorter than the thumbnail repeats its rows: a repeated row
    // is copied, not counted again (a one-row page of 90 MB would be read
    // once per thumbnail row).
    uint8_t* out = sc.thumbnail.get() + static_cast<size_t>(dy) * tnw;
    if (dy > 0 && rows == lastRows)
      std::memcpy(out, out - tnw, tnw);
    else
      setrow(sc, out, static_cast<uint32_t>(rows.size()), rows.data());
  }
}

void setImage(Scaler& sc, const uint8_t* raster, uint32_t width, uint32_t height) {
  sc.filterWidth = static_cast<uint32_t>(std::ceil(static_cast<double>(width) / tnw));
  setupStepTables(sc, width);
  setImage1(sc, raster, width, height);
}

// ------------------------------------------------------------ decoding

// Decodes the page into `raster` (zeroed, `size` bytes, rows of r bytes).
// Read errors are reported by the library and leave their part white
// (zero); no read may write past the raster.
void readStrips(TIFF* in, uint8_t* raster, uint64_t size, uint64_t r) {
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  uint64_t step = static_cast<uint64_t>(rps) * r;
  uint64_t off = 0;
  tstrip_t n = TIFFNumberOfStrips(in);
  for (tstrip_t s = 0; s < n && off < size; s++) {
    TIFFReadEncodedStrip(in, s, raster + off, static_cast<tmsize_t>(size - off));
    if (step == 0 || step > size - off) break;
    off += step;
  }
}

// A tile may be larger than its page (a small page in one tile), but one
// whose buffer is far beyond both the page's raster and this is a lie of
// the header, which would cost its size in memory before the first read.
constexpr uint64_t kTileSlack = uint64_t{64} << 20;

// Tiled pages: each tile decoded on its own and placed in the raster. Tile
// widths are multiples of 16, so a tile starts on a byte of the row. False
// (with the message) when the tile buffer cannot be had.
bool readTiles(TIFF* in, uint8_t* raster, uint32_t sw, uint32_t sh, uint64_t r, uint64_t rastersize) {
  uint32_t tw = 0, tl = 0;
  TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
  tmsize_t tsize = TIFFTileSize(in);
  tmsize_t trow = TIFFTileRowSize(in);
  if (tw == 0 || tl == 0 || tsize <= 0 || trow <= 0) return true;
  const uint64_t tileBytes = static_cast<uint64_t>(tsize);
  if (tileBytes > pix::kMaxAlloc || (tileBytes > rastersize && tileBytes > kTileSlack)) {
    TIFFError(TIFFFileName(in), "Tile of %ux%u is far larger than the page of %ux%u", static_cast<unsigned>(tw),
              static_cast<unsigned>(tl), static_cast<unsigned>(sw), static_cast<unsigned>(sh));
    return false;
  }
  pix::TiffBuf tile = pix::allocZeroed(tsize);
  if (!tile) {
    TIFFError(TIFFFileName(in), "Can't allocate space for tile buffer.");
    return false;
  }
  for (uint32_t y = 0; y < sh; y += tl) {
    for (uint32_t x = 0; x < sw; x += tw) {
      std::memset(tile.get(), 0, static_cast<size_t>(tsize));
      TIFFReadEncodedTile(in, TIFFComputeTile(in, x, y, 0, 0), tile.get(), tsize);
      uint64_t col = x / 8;
      uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(trow), r - col);
      for (uint32_t ty = 0; ty < tl && y + ty < sh; ty++)
        std::memcpy(raster + (static_cast<uint64_t>(y) + ty) * r + col,
                    tile.get() + static_cast<uint64_t>(ty) * static_cast<uint64_t>(trow), n);
      if (x > UINT32_MAX - tw) break;
    }
    if (y > UINT32_MAX - tl) break;
  }
  return true;
}

// ------------------------------------------------------------ directories

bool generateThumbnail(Scaler& sc, TIFF* in, TIFF* out) {
  uint32_t sw = 0, sh = 0, rps = 0;
  uint16_t bps = 1, spp = 1;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &sw);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &sh);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  if (spp != 1 || bps != 1) return false;
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts or runs for minutes on one that lies: check it first.
  if (!pix::jbigHeadersFit(in)) return false;
  if (sw == 0 || sh == 0) {
    TIFFError(TIFFFileName(in), "Page has no pixels.");
    return false;
  }
  uint64_t r = static_cast<uint64_t>(TIFFScanlineSize(in));
  uint64_t rastersize = 0;
  pix::TiffBuf raster;
  bool sized = r > 0 && pix::checkedSize({sh, r}, &rastersize, pix::kMaxAlloc);
  fprintf(stderr, "rastersize=%" PRIu64 "\n", rastersize);
  // The page is copied raw after the reduction, and a byte count the file
  // cannot hold fails that copy: a page of a few hundred bytes that claims
  // millions of rows then fails here, not after reducing them all.
  if (!pix::rawCountsFit(in)) return false;
  if (sized) raster = pix::allocZeroed(static_cast<tmsize_t>(rastersize));
  if (!raster) {
    TIFFError(TIFFFileName(in), "Can't allocate space for raster buffer.");
    return false;
  }
  if (TIFFIsTiled(in)) {
    if (!readTiles(in, raster.get(), sw, sh, r, rastersize)) return false;
  } else {
    readStrips(in, raster.get(), rastersize, r);
  }
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &sc.photometric);
  setupCmap(sc);
  setImage(sc, raster.get(), sw, sh);
  raster.reset();

  TIFFSetField(out, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, tnw);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, tnh);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  pix::cpTag(in, out, TIFFTAG_SOFTWARE, 1, TIFF_ASCII);
  pix::cpTag(in, out, TIFFTAG_IMAGEDESCRIPTION, 1, TIFF_ASCII);
  pix::cpTag(in, out, TIFFTAG_DATETIME, 1, TIFF_ASCII);
  pix::cpTag(in, out, TIFFTAG_HOSTCOMPUTER, 1, TIFF_ASCII);
  // The miniature covers the page's ground with pixels as many times
  // larger as it is smaller.
  pix::cpMetadataTags(in, out, pix::kMetaDocument);
  pix::GeoRef geo = pix::readGeoRef(in);
  pix::geoScale(geo, static_cast<double>(sw) / tnw, static_cast<double>(sh) / tnh);
  pix::writeGeoRef(in, out, geo);
  // One sub-directory, to be filled by the next directory written: the
  // library links the full page in there.
  toff_t subifd = 0;
  TIFFSetField(out, TIFFTAG_SUBIFD, 1, &subifd);
  if (TIFFWriteEncodedStrip(out, 0, sc.thumbnail.get(), static_cast<tmsize_t>(sc.thumbnailSize)) == -1) return false;
  return TIFFWriteDirectory(out) != 0;
}

const pix::RawCopyMessages kRawMessages = {"Can't allocate space for strip buffer.",
                                           "Can't allocate space for tile buffer."};

bool cpIFD(TIFF* in, TIFF* out) {
  pix::cpTags(in, out, pix::kThumbnailTags);
  pix::cpMetadataTags(in, out, pix::kMetaDocument | pix::kMetaGeo);
  // Fields the table leaves out but the copied data need to be read right.
  uint16_t predictor;
  if (TIFFGetField(in, TIFFTAG_PREDICTOR, &predictor)) TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
  pix::cpTag(in, out, TIFFTAG_COLORMAP, 4, TIFF_SHORT);
  pix::cpTag(in, out, TIFFTAG_TRANSFERFUNCTION, 4, TIFF_SHORT);
  uint32_t iccLen = 0;
  void* icc = nullptr;  // borrowed
  if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &iccLen, &icc) && iccLen && icc)
    TIFFSetField(out, TIFFTAG_ICCPROFILE, iccLen, icc);
  if (TIFFIsTiled(in)) {
    // The table holds no tile size; without it the output is stripped and
    // refuses raw tiles.
    uint32_t tw = 0, tl = 0;
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
    TIFFSetField(out, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(out, TIFFTAG_TILELENGTH, tl);
    return pix::cpTiles(in, out, kRawMessages) != 0;
  }
  return pix::cpStrips(in, out, kRawMessages) != 0;
}

// ------------------------------------------------------------ files

bool sameFile(const char* path, TIFF* in) {
  struct stat a, b;
  return stat(path, &a) == 0 && fstat(TIFFFileno(in), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A failed run leaves no output: its last directory may point at a
// sub-directory that was never written. The handle is made read-only so
// closing it writes nothing more.
void discardOutput(pix::TiffPtr& out, const char* path) {
  TIFFSetMode(out.get(), O_RDONLY);
  out.reset();
  unlink(path);
}

Exit thumbnailPages(Scaler& sc, TIFF* in, TIFF* out) {
  initScale(sc);
  for (;;) {
    if (!generateThumbnail(sc, in, out) || !cpIFD(in, out) || !TIFFWriteDirectory(out)) return kExitFailure;
    if (TIFFLastDirectory(in)) return kExitOk;
    // The number of the directory asked for, counted from 0 as the
    // library counts: a failed read may or may not have moved the count.
    const unsigned next = static_cast<unsigned>(TIFFCurrentDirectory(in)) + 1;
    if (!TIFFReadDirectory(in)) {
      fprintf(stderr, "thumbnail: %s: cannot read directory %u\n", TIFFFileName(in), next);
      return kExitFailure;
    }
  }
}

// A thumbnail side as strtoul reads it; a value that 32 bits cannot hold
// becomes 0, which the size check refuses, rather than wrapping to a small
// size.
uint32_t sideOption(const char* arg) {
  unsigned long v = strtoul(arg, nullptr, 0);
  return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  int c;
  while ((c = getopt(argc, argv, kOptString)) != -1) {
    switch (c) {
      case 'w': tnw = sideOption(optarg); break;
      case 'h': tnh = sideOption(optarg); break;
      case 'c': {
        contrast = EXP;  // a word not in the table
        for (const CurveWord& w : kCurves)
          if (std::strcmp(optarg, w.word) == 0) contrast = w.curve;
        break;
      }
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (argc - optind != 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  // A zero size divides by zero in the box filter; a huge one is no
  // thumbnail.
  uint64_t area;
  if (tnw < 1 || tnh < 1 || tnw > kMaxThumbnailSide || tnh > kMaxThumbnailSide ||
      !pix::checkedSize({tnw, tnh}, &area, kMaxThumbnailBytes)) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  const char* inName = argv[optind];
  const char* const outArg = argv[optind + 1];

  // The input first: a missing input must not leave an empty output, and
  // an output that is the input must not truncate it. "-" is standard
  // input through a temporary copy (the library seeks), gone once open.
  pix::TiffPtr in;
  {
    pix::Spool inSpool;
    const char* inPath = pix::inputPath("thumbnail", inName, inSpool);
    if (!inPath) return kExitInput;
    in.reset(pix::openInput(inPath, "rc"));
  }
  if (!in) return kExitInput;
  // "-": the file is made in a temporary file and copied to standard output
  // once complete.
  pix::Spool outSpool;
  const char* outName = pix::outputPath("thumbnail", outArg, outSpool);
  if (!outName) return kExitOutput;
  if (sameFile(outName, in.get())) {
    fprintf(stderr, "thumbnail: %s: output is the same file as the input\n", outName);
    return kExitOutput;
  }
  pix::TiffPtr out(TIFFOpen(outName, "w"));
  if (!out) return kExitOutput;
  Scaler sc;
  sc.thumbnailSize = static_cast<size_t>(area);
  sc.thumbnail = pix::allocZeroed(static_cast<tmsize_t>(area));
  Exit status = kExitNoMemory;
  if (!sc.thumbnail)
    TIFFError(TIFFFileName(in.get()), "Can't allocate space for thumbnail buffer.");
  else
    status = thumbnailPages(sc, in.get(), out.get());
  if (status != kExitOk) {
    discardOutput(out, outName);
    return status;
  }
  out.reset();
  if (!pix::finishOutput("thumbnail", outArg, outSpool)) return kExitFailure;
  return status;
}
