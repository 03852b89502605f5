// pixquant: an RGB image to a palette image of at most 256 colours by
// median cut, optionally with Floyd-Steinberg error diffusion.
//
// A 5-bit-per-channel histogram is split into boxes of about equal pixel
// counts; each box's centre is a palette colour. Every histogram cell is
// then mapped to its nearest palette colour through candidate lists kept
// per cell of a coarse 4x4x4 colour grid.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <tiffio.h>

#include "common/compress.h"
#include "common/files.h"
#include "common/memory.h"
#include "common/metadata.h"
#include "common/opening.h"
#include "common/rows.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:C:r:f";

constexpr int MAX_CMAP_SIZE = 256;
int num_colors = MAX_CMAP_SIZE;
bool dither = false;
uint32_t rowsperstrip = 0xFFFFFFFF;
// 8-bit indices: every codec but WebP (RGB only) can hold them; WebP is
// taken only to be refused with its reason.
const pix::CompressVariant kCompressDialect = {
    .words = pix::CW_NONE | pix::CW_PACKBITS | pix::CW_LZW | pix::CW_ZIP | pix::kModernWords | pix::CW_WEBP,
};
pix::CompressChoice choice = {.compression = pix::kCompressionUnchosen};  // unchosen: the input's

const char* const stuff[] = {
    "usage: pixquant [options] input.tif output.tif",
    "where options are:",
    " -r #\t\tmake each strip have no more than # rows",
    " -C #\t\tcreate a colormap with # entries",
    " -f\t\tuse Floyd-Steinberg dithering",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    nullptr,
};

// ---------------------------------------------------------------- statuses

// A status for each cause, each group of causes under its name.
enum Exit : int {
  kExitOk = 0,
  kExitUsage = -1,
  kExitInput = -1,                // cannot be opened
  kExitNoMemory = -1,             // also for the rows
  kExitOutput = -2,               // cannot be created
  kExitUnsupportedBits = -3,      // not 8 or 16 bits a sample
  kExitUnsupportedKind = -4,      // not RGB
  kExitUnsupportedLayout = -5,    // not contiguous
  kExitInputRead = -6,            // a row could not be read
  kExitOutputWrite = -7,          // a row or the directory could not be written
};

// ---------------------------------------------------------------- model

constexpr int COLOR_DEPTH = 8;
constexpr int B_DEPTH = 5;  // histogram bits per channel
constexpr int B_LEN = 1 << B_DEPTH;
constexpr int C_DEPTH = 2;  // colour-grid bits per channel
constexpr int C_LEN = 1 << C_DEPTH;
constexpr int COLOR_SHIFT = COLOR_DEPTH - C_DEPTH;
constexpr int CELL_SIZE = 1 << COLOR_SHIFT;  // 64 levels of 8 bits per grid cell
constexpr uint64_t UNMAPPED = 0xFFFFFFFFu;

struct Colorbox {
  int rmin, rmax, gmin, gmax, bmin, bmax;
  uint64_t total;
};

struct C_cell {
  int num_ents = 0;
  int entries[MAX_CMAP_SIZE][2];  // {palette index, lower bound of the squared distance}
};

// The quantiser's state for one image.
struct Quant {
  // Pixel counts per 5-bit colour; after map_colortable the palette index
  // of each occurring colour, UNMAPPED for the others.
  uint64_t histogram[B_LEN][B_LEN][B_LEN];

  // The boxes in use, head first (the most recently split off first); the
  // spare boxes are only counted, they are all alike.
  // Fixed arrays inside the one nothrow allocation of the state: a box list
  // that grew on the heap could fail with an exception under a memory limit.
  Colorbox boxes[MAX_CMAP_SIZE];
  int nboxes = 0;
  int usedboxes[MAX_CMAP_SIZE];
  int nused = 0;
  int freeboxes = 0;

  C_cell cells[C_LEN * C_LEN * C_LEN];
  bool cellMade[C_LEN * C_LEN * C_LEN];
  uint16_t rm[MAX_CMAP_SIZE], gm[MAX_CMAP_SIZE], bm[MAX_CMAP_SIZE];  // the palette
};

// ---------------------------------------------------------------- pixels

// The first three samples of each pixel as 8-bit values: 16-bit samples
// give their high byte, further samples are skipped.
struct PixelLayout {
  uint16_t spp = 3;
  uint16_t bps = 8;
};

inline void pixelAt(const PixelLayout& l, const uint8_t* row, uint32_t x, int* r, int* g, int* b) {
  const size_t i = static_cast<size_t>(x) * l.spp;
  if (l.bps == 8) {
    *r = row[i];
    *g = row[i + 1];
    *b = row[i + 2];
  } else {
    uint16_t s[3];
    std::memcpy(s, row + 2 * i, sizeof s);
    *r = s[0] >> 8;
    *g = s[1] >> 8;
    *b = s[2] >> 8;
  }
}

struct Input {
  pix::RowReader rows;
  PixelLayout layout;
  const unsigned long* errors;  // reported by the library since the open
  unsigned long openErrors;
  const char* name;
};

bool readInputRow(Input& in, uint32_t row, uint8_t* buf) {
  if (!pix::readRow(in.rows, row, 0, buf) || *in.errors != in.openErrors) {
    std::fprintf(stderr, "%s: Read error at row %u.\n", in.name, row);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- median cut

bool get_histogram(Quant& q, Input& in, uint8_t* buf, Colorbox* box) {
  box->rmin = box->gmin = box->bmin = 999;
  box->rmax = box->gmax = box->bmax = -1;
  box->total = static_cast<uint64_t>(in.rows.width) * in.rows.length;
  std::memset(q.histogram, 0, sizeof q.histogram);
  for (uint32_t i = 0; i < in.rows.length; i++) {
    if (!readInputRow(in, i, buf)) return false;
    for (uint32_t j = 0; j < in.rows.width; j++) {
      int r, g, b;
      pixelAt(in.layout, buf, j, &r, &g, &b);
      r >>= COLOR_DEPTH - B_DEPTH;
      g >>= COLOR_DEPTH - B_DEPTH;
      b >>= COLOR_DEPTH - B_DEPTH;
      box->rmin = std::min(box->rmin, r);
      box->rmax = std::max(box->rmax, r);
      box->gmin = std::min(box->gmin, g);
      box->gmax = std::max(box->gmax, g);
      box->bmin = std::min(box->bmin, b);
      box->bmax = std::max(box->bmax, b);
      q.histogram[r][g][b]++;
    }
  }
  return true;
}

// The splittable used box with the most pixels, the earliest on ties; -1.
int largest_box(Quant& q) {
  int best = -1;
  uint64_t size = 0;
  for (int u = 0; u < q.nused; u++) {
    const int i = q.usedboxes[u];
    const Colorbox& p = q.boxes[i];
    if ((p.rmax > p.rmin || p.gmax > p.gmin || p.bmax > p.bmin) && p.total > size) {
      best = i;
      size = p.total;
    }
  }
  return best;
}

bool boxLevelUsed(Quant& q, const Colorbox& b, int axis, int level) {
  int r0 = b.rmin, r1 = b.rmax, g0 = b.gmin, g1 = b.gmax, b0 = b.bmin, b1 = b.bmax;
  if (axis == 0) r0 = r1 = level;
  else if (axis == 1) g0 = g1 = level;
  else b0 = b1 = level;
  for (int r = r0; r <= r1; r++)
    for (int g = g0; g <= g1; g++)
      for (int c = b0; c <= b1; c++)
        if (q.histogram[r][g][c] != 0) return true;
  return false;
}

// Tightens the bounds of a box to the colours it holds, red, green, blue in
// turn; the channels already tightened narrow the later scans.
void shrinkbox(Quant& q, Colorbox* box) {
  int* mins[3] = {&box->rmin, &box->gmin, &box->bmin};
  int* maxs[3] = {&box->rmax, &box->gmax, &box->bmax};
  for (int axis = 0; axis < 3; axis++) {
    int& lo = *mins[axis];
    int& hi = *maxs[axis];
    if (lo < hi) {
      for (int l = lo; l <= hi; l++)
        if (boxLevelUsed(q, *box, axis, l)) {
          lo = l;
          break;
        }
    }
    if (lo < hi) {
      for (int l = hi; l >= lo; l--)
        if (boxLevelUsed(q, *box, axis, l)) {
          hi = l;
          break;
        }
    }
  }
}

void splitbox(Quant& q, int index) {
  Colorbox* ptr = &q.boxes[index];
  const int ext[3] = {ptr->rmax - ptr->rmin, ptr->gmax - ptr->gmin, ptr->bmax - ptr->bmin};
  int axis;
  if (ext[0] >= ext[1] && ext[0] >= ext[2]) axis = 0;
  else if (ext[1] >= ext[2]) axis = 1;
  else axis = 2;

  // The box projected on the axis.
  uint64_t hist2[B_LEN] = {};
  int first, last;
  if (axis == 0) {
    first = ptr->rmin;
    last = ptr->rmax;
    for (int i = first; i <= last; i++)
      for (int j = ptr->gmin; j <= ptr->gmax; j++)
        for (int k = ptr->bmin; k <= ptr->bmax; k++) hist2[i] += q.histogram[i][j][k];
  } else if (axis == 1) {
    first = ptr->gmin;
    last = ptr->gmax;
    for (int i = ptr->rmin; i <= ptr->rmax; i++)
      for (int j = first; j <= last; j++)
        for (int k = ptr->bmin; k <= ptr->bmax; k++) hist2[j] += q.histogram[i][j][k];
  } else {
    first = ptr->bmin;
    last = ptr->bmax;
    for (int i = ptr->rmin; i <= ptr->rmax; i++)
      for (int j = ptr->gmin; j <= ptr->gmax; j++)
        for (int k = first; k <= last; k++) hist2[k] += q.histogram[i][j][k];
  }

  // The first level at which half the pixels are reached; never the first
  // level itself, so that both parts hold a level.
  const uint64_t half = ptr->total / 2;
  uint64_t sum = 0;
  int level = first;
  for (; level <= last; level++) {
    sum += hist2[level];
    if (sum >= half) break;
  }
  if (level == first) level++;
  uint64_t lower = 0, upper = 0;
  for (int i = first; i < level; i++) lower += hist2[i];
  for (int i = level; i <= last; i++) upper += hist2[i];

  // A spare box becomes the head of the used list.
  const int nb = q.nboxes++;
  q.boxes[nb] = *ptr;
  q.freeboxes--;
  std::memmove(q.usedboxes + 1, q.usedboxes, static_cast<size_t>(q.nused) * sizeof q.usedboxes[0]);
  q.usedboxes[0] = nb;
  q.nused++;
  ptr = &q.boxes[index];
  Colorbox* new_box = &q.boxes[nb];
  new_box->total = lower;
  ptr->total = upper;
  if (axis == 0) {
    new_box->rmax = level - 1;
    ptr->rmin = level;
  } else if (axis == 1) {
    new_box->gmax = level - 1;
    ptr->gmin = level;
  } else {
    new_box->bmax = level - 1;
    ptr->bmin = level;
  }
  shrinkbox(q, new_box);
  shrinkbox(q, ptr);
}

// ---------------------------------------------------------------- mapping

// Candidate palette colours for the grid cell holding (red, green, blue):
// the colours inside the cell, and those outside whose distance bound from
// the given colour is below the smallest farthest-corner distance of the
// inside ones; sorted by the bound, ties in palette order.
C_cell* create_colorcell(Quant& q, int red, int green, int blue) {
  const int ir = red >> COLOR_SHIFT, ig = green >> COLOR_SHIFT, ib = blue >> COLOR_SHIFT;
  const size_t slot = static_cast<size_t>(ir * C_LEN * C_LEN + ig * C_LEN + ib);
  C_cell* ptr = &q.cells[slot];
  ptr->num_ents = 0;
  q.cellMade[slot] = true;
  int mindist = 99999999;
  auto inside = [&](int i) {
    return q.rm[i] >> COLOR_SHIFT == ir && q.gm[i] >> COLOR_SHIFT == ig && q.bm[i] >> COLOR_SHIFT == ib;
  };
  auto far = [](int colour, int given) {
    int tmp = colour - given;
    if (tmp < CELL_SIZE / 2) tmp = CELL_SIZE - 1 - tmp;
    return tmp * tmp;
  };
  for (int i = 0; i < num_colors; i++) {
    if (!inside(i)) continue;
    ptr->entries[ptr->num_ents][0] = i;
    ptr->entries[ptr->num_ents][1] = 0;
    ptr->num_ents++;
    int dist = far(q.rm[i], red) + far(q.gm[i], green) + far(q.bm[i], blue);
    mindist = std::min(mindist, dist);
  }
  auto near = [](int colour, int given) {
    int tmp;
    if ((tmp = given - colour) > 0 || (tmp = colour - (given + CELL_SIZE - 1)) > 0) return tmp * tmp;
    return 0;
  };
  for (int i = 0; i < num_colors; i++) {
    if (inside(i)) continue;
    int dist = near(q.rm[i], red) + near(q.gm[i], green) + near(q.bm[i], blue);
    if (dist < mindist) {
      ptr->entries[ptr->num_ents][0] = i;
      ptr->entries[ptr->num_ents][1] = dist;
      ptr->num_ents++;
    }
  }
  // Insertion sort: stable, as the ties must keep palette order.
  for (int i = 1; i < ptr->num_ents; i++) {
    const int idx = ptr->entries[i][0], bound = ptr->entries[i][1];
    int k = i;
    for (; k > 0 && ptr->entries[k - 1][1] > bound; k--) {
      ptr->entries[k][0] = ptr->entries[k - 1][0];
      ptr->entries[k][1] = ptr->entries[k - 1][1];
    }
    ptr->entries[k][0] = idx;
    ptr->entries[k][1] = bound;
  }
  return ptr;
}

C_cell* cellOf(Quant& q, int red, int green, int blue) {
  const int ir = red >> COLOR_SHIFT, ig = green >> COLOR_SHIFT, ib = blue >> COLOR_SHIFT;
  const size_t slot = static_cast<size_t>(ir * C_LEN * C_LEN + ig * C_LEN + ib);
  return q.cellMade[slot] ? &q.cells[slot] : create_colorcell(q, red, green, blue);
}

void map_colortable(Quant& q) {
  for (int ir = 0; ir < B_LEN; ir++)
    for (int ig = 0; ig < B_LEN; ig++)
      for (int ib = 0; ib < B_LEN; ib++) {
        uint64_t& h = q.histogram[ir][ig][ib];
        if (h == 0) {
          h = UNMAPPED;
          continue;
        }
        const int r = ir << (COLOR_DEPTH - B_DEPTH), g = ig << (COLOR_DEPTH - B_DEPTH),
                  b = ib << (COLOR_DEPTH - B_DEPTH);
        const C_cell* cell = cellOf(q, r, g, b);
        int dist = 9999999;
        for (int i = 0; i < cell->num_ents && dist > cell->entries[i][1]; i++) {
          const int j = cell->entries[i][0];
          const int d2 = (q.rm[j] - r) * (q.rm[j] - r) + (q.gm[j] - g) * (q.gm[j] - g) + (q.bm[j] - b) * (q.bm[j] - b);
          if (d2 < dist) {
            dist = d2;
            h = static_cast<uint64_t>(j);
          }
        }
      }
}

// The palette index of a colour that did not occur when the histogram was
// made (a dithered colour), found in 5-bit units and remembered.
int nearestUnmapped(Quant& q, int r, int g, int b) {
  const C_cell* cell = cellOf(q, r, g, b);
  const int r5 = r >> (COLOR_DEPTH - B_DEPTH), g5 = g >> (COLOR_DEPTH - B_DEPTH), b5 = b >> (COLOR_DEPTH - B_DEPTH);
  int dist = 9999999;
  int index = 0;
  for (int i = 0; i < cell->num_ents && dist > cell->entries[i][1]; i++) {
    const int j = cell->entries[i][0];
    const int dr = (q.rm[j] >> (COLOR_DEPTH - B_DEPTH)) - r5, dg = (q.gm[j] >> (COLOR_DEPTH - B_DEPTH)) - g5,
              db = (q.bm[j] >> (COLOR_DEPTH - B_DEPTH)) - b5;
    const int d2 = dr * dr + dg * dg + db * db;
    if (d2 < dist) {
      dist = d2;
      index = j;
    }
  }
  q.histogram[r5][g5][b5] = static_cast<uint64_t>(index);
  return index;
}

// ---------------------------------------------------------------- output

bool writeRow(TIFF* out, const char* outname, uint8_t* row, uint32_t i) {
  if (TIFFWriteScanline(out, row, i, 0) < 0) {
    std::fprintf(stderr, "%s: Write error at row %u.\n", outname, i);
    return false;
  }
  return true;
}

Exit quant(Quant& q, Input& in, uint8_t* buf, TIFF* out, const char* outname, uint8_t* outline) {
  for (uint32_t i = 0; i < in.rows.length; i++) {
    if (!readInputRow(in, i, buf)) return kExitInputRead;
    for (uint32_t j = 0; j < in.rows.width; j++) {
      int r, g, b;
      pixelAt(in.layout, buf, j, &r, &g, &b);
      uint64_t h = q.histogram[r >> 3][g >> 3][b >> 3];
      outline[j] = static_cast<uint8_t>(h != UNMAPPED ? h : static_cast<uint64_t>(nearestUnmapped(q, r, g, b)));
    }
    if (!writeRow(out, outname, outline, i)) return kExitOutputWrite;
  }
  return kExitOk;
}

inline int share(int e, int k) { return e * k / 16; }  // truncated toward zero

// Error diffusion with two rows of signed values. The row below the one
// being dithered receives error unless it is the last input row, so the
// last output row gets none from above.
Exit quant_fsdither(Quant& q, Input& in, uint8_t* buf, TIFF* out, const char* outname, uint8_t* outline) {
  const uint32_t width = in.rows.width, imagelength = in.rows.length;
  uint64_t bytes = 0;
  pix::TiffBuf a, b;
  if (pix::checkedSize({width, 3, sizeof(int)}, &bytes, pix::kMaxAlloc)) {
    a = pix::allocZeroed(static_cast<tmsize_t>(bytes));
    b = pix::allocZeroed(static_cast<tmsize_t>(bytes));
  }
  if (!a || !b) {
    std::fprintf(stderr, "No space for scanline buffer\n");
    return kExitNoMemory;
  }
  int* thisline = reinterpret_cast<int*>(a.get());
  int* nextline = reinterpret_cast<int*>(b.get());
  auto load = [&](int* line) {
    for (uint32_t j = 0; j < width; j++) pixelAt(in.layout, buf, j, &line[3 * j], &line[3 * j + 1], &line[3 * j + 2]);
  };
  if (!readInputRow(in, 0, buf)) return kExitInputRead;
  load(nextline);
  for (uint32_t i = 1; i <= imagelength; i++) {
    std::swap(thisline, nextline);
    if (i <= imagelength - 1 && !readInputRow(in, i, buf)) return kExitInputRead;
    load(nextline);  // at the end, the last input row again, never used
    const bool lastline = i == imagelength - 1;
    for (uint32_t j = 0; j < width; j++) {
      int* p = &thisline[3 * static_cast<size_t>(j)];
      const int r = std::clamp(p[0], 0, 255), g = std::clamp(p[1], 0, 255), b = std::clamp(p[2], 0, 255);
      const uint64_t h = q.histogram[r >> 3][g >> 3][b >> 3];
      const int index = h != UNMAPPED ? static_cast<int>(h) : nearestUnmapped(q, r, g, b);
      outline[j] = static_cast<uint8_t>(index);
      const int re = r - q.rm[index], ge = g - q.gm[index], be = b - q.bm[index];
      const bool lastpixel = j + 1 == width;
      if (!lastpixel) {
        p[3] += share(re, 7);
        p[4] += share(ge, 7);
        p[5] += share(be, 7);
      }
      if (!lastline) {
        int* n = &nextline[3 * static_cast<size_t>(j)];
        if (j > 0) {
          n[-3] += share(re, 3);
          n[-2] += share(ge, 3);
          n[-1] += share(be, 3);
        }
        n[0] += share(re, 5);
        n[1] += share(ge, 5);
        n[2] += share(be, 5);
        if (!lastpixel) {
          n[3] += share(re, 1);
          n[4] += share(ge, 1);
          n[5] += share(be, 1);
        }
      }
    }
    if (!writeRow(out, outname, outline, i - 1)) return kExitOutputWrite;
  }
  return kExitOk;
}

// Codecs the library can write 8-bit palette data with.
bool encodesPalette(uint16_t c) {
  switch (c) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
      return TIFFIsCODECConfigured(c) != 0;
    default:
      return false;
  }
}

void setOutputFields(TIFF* in, TIFF* out, const char* inname) {
  uint32_t longv;
  uint16_t shortv;
  float floatv;
  if (TIFFGetField(in, TIFFTAG_SUBFILETYPE, &longv)) TIFFSetField(out, TIFFTAG_SUBFILETYPE, longv);
  if (TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &longv)) TIFFSetField(out, TIFFTAG_IMAGEWIDTH, longv);
  // Left to grow with the rows written, the length would lose all rows but
  // the first of a compressed strip; every input row is written.
  if (TIFFGetField(in, TIFFTAG_IMAGELENGTH, &longv)) TIFFSetField(out, TIFFTAG_IMAGELENGTH, longv);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  if (choice.compression != pix::kCompressionUnchosen) {
    pix::setCompressionFields(out, choice);
  } else if (TIFFGetField(in, TIFFTAG_COMPRESSION, &shortv)) {
    // JPEG, CCITT, JBIG and the like cannot hold 8-bit indices.
    if (!encodesPalette(shortv)) {
      TIFFWarning(inname, "Cannot write palette data with compression %u, writing it uncompressed", shortv);
      shortv = COMPRESSION_NONE;
    }
    TIFFSetField(out, TIFFTAG_COMPRESSION, shortv);
  }
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  if (TIFFGetField(in, TIFFTAG_ORIENTATION, &shortv)) TIFFSetField(out, TIFFTAG_ORIENTATION, shortv);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  if (TIFFGetField(in, TIFFTAG_PLANARCONFIG, &shortv)) TIFFSetField(out, TIFFTAG_PLANARCONFIG, shortv);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, rowsperstrip));
  if (TIFFGetField(in, TIFFTAG_MINSAMPLEVALUE, &shortv)) TIFFSetField(out, TIFFTAG_MINSAMPLEVALUE, shortv);
  if (TIFFGetField(in, TIFFTAG_MAXSAMPLEVALUE, &shortv)) TIFFSetField(out, TIFFTAG_MAXSAMPLEVALUE, shortv);
  if (TIFFGetField(in, TIFFTAG_RESOLUTIONUNIT, &shortv)) TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, shortv);
  if (TIFFGetField(in, TIFFTAG_XRESOLUTION, &floatv)) TIFFSetField(out, TIFFTAG_XRESOLUTION, floatv);
  if (TIFFGetField(in, TIFFTAG_YRESOLUTION, &floatv)) TIFFSetField(out, TIFFTAG_YRESOLUTION, floatv);
  if (TIFFGetField(in, TIFFTAG_XPOSITION, &floatv)) TIFFSetField(out, TIFFTAG_XPOSITION, floatv);
  if (TIFFGetField(in, TIFFTAG_YPOSITION, &floatv)) TIFFSetField(out, TIFFTAG_YPOSITION, floatv);
  // The pixel grid stays: so do its georeferencing and what the file says
  // about itself (Copyright, XMP, IPTC, Photoshop resources).
  pix::cpMetadataTags(in, out, pix::kMetaDocument | pix::kMetaGeo);
}

// The checks on the first image: 8 or 16-bit contiguous RGB. Fills the
// sample layout.
Exit checkInput(TIFF* in, const char* inname, PixelLayout* layout) {
  uint16_t bitspersample = 1, samplesperpixel = 1, photometric = 0, config = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bitspersample);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel);
  if (bitspersample != 8 && bitspersample != 16) {
    std::fprintf(stderr, "%s: Image must have at least 8-bits/sample\n", inname);
    return kExitUnsupportedBits;
  }
  if (!TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric) || photometric != PHOTOMETRIC_RGB ||
      samplesperpixel < 3) {
    std::fprintf(stderr, "%s: Image must have RGB data\n", inname);
    return kExitUnsupportedKind;
  }
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &config);
  if (config != PLANARCONFIG_CONTIG) {
    std::fprintf(stderr, "%s: Can only handle contiguous data packing\n", inname);
    return kExitUnsupportedLayout;
  }
  *layout = {samplesperpixel, bitspersample};
  return kExitOk;
}

// The median cut over the histogram of every pixel, and the map from each
// histogram cell to its palette entry (rm, gm, bm in 8-bit units). False
// when a row cannot be read.
bool buildPalette(Quant& q, Input& input, uint8_t* buf) {
  // The first box holds every pixel; the others wait as spares.
  q.boxes[0] = {};
  q.nboxes = 1;
  q.usedboxes[0] = 0;
  q.nused = 1;
  q.freeboxes = num_colors - 1;
  if (!get_histogram(q, input, buf, &q.boxes[0])) return false;
  while (q.freeboxes > 0) {
    int box = largest_box(q);
    if (box < 0) break;
    splitbox(q, box);
  }
  // Box centres in 8-bit units, newest box first; unused entries stay black.
  std::memset(q.rm, 0, sizeof q.rm);
  std::memset(q.gm, 0, sizeof q.gm);
  std::memset(q.bm, 0, sizeof q.bm);
  int n = 0;
  for (int u = 0; u < q.nused; u++) {
    const Colorbox& p = q.boxes[q.usedboxes[u]];
    q.rm[n] = static_cast<uint16_t>(((p.rmin + p.rmax) << (COLOR_DEPTH - B_DEPTH)) / 2);
    q.gm[n] = static_cast<uint16_t>(((p.gmin + p.gmax) << (COLOR_DEPTH - B_DEPTH)) / 2);
    q.bm[n] = static_cast<uint16_t>(((p.bmin + p.bmax) << (COLOR_DEPTH - B_DEPTH)) / 2);
    n++;
  }
  q.nboxes = 0;
  q.nused = 0;
  for (bool& made : q.cellMade) made = false;
  map_colortable(q);
  return true;
}

// Every row through the palette, then the palette itself; the caller
// removes the output when this fails.
Exit writeQuantized(Quant& q, Input& input, uint8_t* buf, TIFF* out, const char* outname) {
  pix::TiffBuf outline = pix::allocZeroed(static_cast<tmsize_t>(input.rows.width));
  if (!outline) {
    std::fprintf(stderr, "No space for scanline buffer\n");
    return kExitNoMemory;
  }
  const Exit status = dither ? quant_fsdither(q, input, buf, out, outname, outline.get())
                             : quant(q, input, buf, out, outname, outline.get());
  if (status != kExitOk) return status;
  for (int i = 0; i < MAX_CMAP_SIZE; i++) {
    q.rm[i] = static_cast<uint16_t>(q.rm[i] * 65535u / 255u);
    q.gm[i] = static_cast<uint16_t>(q.gm[i] * 65535u / 255u);
    q.bm[i] = static_cast<uint16_t>(q.bm[i] * 65535u / 255u);
  }
  TIFFSetField(out, TIFFTAG_COLORMAP, q.rm, q.gm, q.bm);
  if (!pix::flushTiffOut(out, outname)) return kExitOutputWrite;
  return kExitOk;
}

// `inPath` is the file to open, `inname` the input as the command line named
// it ("-" for standard input), for messages and descriptions.
Exit convert(const char* inPath, const char* inname, const char* outname) {
  unsigned long errors = 0;
  pix::TiffPtr in(pix::openInput(inPath, "r", {.errors = &errors}));
  if (!in) return kExitInput;
  Input input{{}, {}, &errors, 0, inname};
  if (Exit e = checkInput(in.get(), inname, &input.layout); e != kExitOk) return e;

  pix::TiffBuf buf;
  pix::RowInit ri = pix::initRowReader(input.rows, in.get());
  if (ri == pix::ROWS_OK) buf = pix::allocZeroed(input.rows.rowBytes);
  uint64_t need = 0;
  if (ri != pix::ROWS_OK || !buf || !pix::checkedSize({input.rows.width, input.layout.spp, input.layout.bps / 8u}, &need) ||
      need > static_cast<uint64_t>(input.rows.rowBytes)) {
    std::fprintf(stderr, "No space for scanline buffer\n");
    return kExitNoMemory;
  }
  // Said before the whole image is read for its histogram.
  if (pix::refuseCodec("pixquant", choice, {.bps = 8, .spp = 1, .width = input.rows.width})) return kExitUsage;
  if (input.rows.width == 0 || input.rows.length == 0) {
    std::fprintf(stderr, "%s: Image has no pixels\n", inname);
    return kExitInputRead;
  }
  input.openErrors = errors;

  // About 300 KB, from the heap; value-initialised like the statics it was.
  std::unique_ptr<Quant> q(new (std::nothrow) Quant());
  if (!q) {
    std::fprintf(stderr, "No space for scanline buffer\n");
    return kExitNoMemory;
  }
  if (!buildPalette(*q, input, buf.get())) return kExitInputRead;

  if (pix::outputIsAnInput("pixquant", &inPath, 1, outname)) {
    return kExitOutput;
  }
  pix::TiffPtr out(TIFFOpen(outname, "w"));
  if (!out) return kExitOutput;
  setOutputFields(in.get(), out.get(), inname);
  const Exit status = writeQuantized(*q, input, buf.get(), out.get(), outname);
  out.reset();
  if (status != kExitOk) pix::removeFailedOutput(outname);
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'C':
        num_colors = std::atoi(optarg);
        if (num_colors > MAX_CMAP_SIZE) {
          std::fprintf(stderr, "-c: colormap too big, max %d\n", MAX_CMAP_SIZE);
          pix::printUsage(stuff);
          return kExitUsage;
        }
        // No box to start the cut with, and no palette to map to.
        if (num_colors < 1) {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'f':
        dither = true;
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (argc - optind != 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  // "-": standard input through a temporary copy (the library seeks), and
  // standard output from a temporary file once the image is complete.
  return pix::convertStreams("pixquant", argv[optind], argv[optind + 1],
                             {.input = kExitInput, .output = kExitOutputWrite, .finish = kExitOutputWrite},
                             [](const char* in, const char* name, const char* out) -> int { return convert(in, name, out); });
}
