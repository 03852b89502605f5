// pixdiff: compares two TIFF files directory by directory, first a fixed
// list of tags, then the decoded samples row by row, and prints every
// difference found. Scripts rely on the exit status, so every way the
// comparison can be cut short maps to a status in main.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include <tiffio.h>

#include "common/compress.h"
#include "common/rows.h"
#include "common/stdstreams.h"
#include "common/memory.h"
#include "common/opening.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "ltz:";
int stopondiff = 1;      // differences after which the run ends with status 1; <= 0 never
int stoponfirsttag = 1;  // stop the tag comparison at the first differing tag

const char* const stuff[] = {
    "usage: pixdiff [options] file1 file2",
    "where options are:",
    " -l\t\tlist each byte of image data that differs between the files",
    " -z #\t\tlist specified number of bytes that differs between the files",
    " -t\t\tignore any differences in directory tags",
    nullptr,
};

// Layout of the current directory of the first file; the data comparison
// interprets both files by it.
uint16_t bitspersample = 1;
uint16_t samplesperpixel = 1;
uint16_t sampleformat = SAMPLEFORMAT_UINT;
uint32_t imagewidth = 0;
uint32_t imagelength = 0;

enum Exit : int {
  kExitOk = 0,          // the same, or the differences asked for were listed
  kExitDifferent = 1,   // a difference ended the comparison
  kExitUsage = -1,      // a bad option or a missing file name: usage printed
  kExitNoMemory = -1,
  kExitInput = -1,      // the first file cannot be opened
  kExitSecondInput = -2,
  // The report (the differences listed, or the directory lines) could not be
  // written: a lost listing must not look like a finished comparison.
  kExitOutput = 2,
};

// Outcome of one directory pair.
enum PairResult {
  PAIR_NEXT,       // go on with the next pair
  PAIR_STOP,       // end the comparison, status 0
  PAIR_DIFFERENT,  // end the run with status 1
  PAIR_NO_MEMORY,  // end the run with status -1
};

// Outcome of comparing one line.
enum CmpResult {
  CMP_OK,
  CMP_LIMIT,        // the countdown of differences reached zero
  CMP_UNSUPPORTED,  // the samples cannot be compared (message printed)
};

// ---------------------------------------------------------------- tags

// 1 when present in both, 0 when present in one only (reported), -1 when
// absent from both.
int checkTag(bool in1, bool in2, TIFF* tif1, TIFF* tif2, const char* name) {
  if (in1 && in2) return 1;
  if (in1 || in2) {
    std::printf("%s tag appears only in %s\n", name, TIFFFileName(in1 ? tif1 : tif2));
    return 0;
  }
  return -1;
}

// One value of type T (uint16_t, uint32_t or float), as TIFFGetField
// returns it for `tag`.
template <typename T>
int CheckScalarTag(TIFF* tif1, TIFF* tif2, int tag, const char* name) {
  T v1 = 0, v2 = 0;
  bool in1 = TIFFGetField(tif1, tag, &v1) == 1;
  bool in2 = TIFFGetField(tif2, tag, &v2) == 1;
  int r = checkTag(in1, in2, tif1, tif2, name);
  if (r != 1) return r != 0;
  if (v1 == v2) return 1;
  if constexpr (std::is_floating_point_v<T>)
    std::printf("%s: %g %g\n", name, static_cast<double>(v1), static_cast<double>(v2));
  else
    std::printf("%s: %u %u\n", name, static_cast<unsigned>(v1), static_cast<unsigned>(v2));
  return 0;
}

int CheckShort2Tag(TIFF* tif1, TIFF* tif2, int tag, const char* name) {
  uint16_t a1 = 0, b1 = 0, a2 = 0, b2 = 0;
  bool in1 = TIFFGetField(tif1, tag, &a1, &b1) == 1;
  bool in2 = TIFFGetField(tif2, tag, &a2, &b2) == 1;
  int r = checkTag(in1, in2, tif1, tif2, name);
  if (r != 1) return r != 0;
  if (a1 == a2 && b1 == b2) return 1;
  std::printf("%s: <%u,%u> <%u,%u>\n", name, static_cast<unsigned>(a1), static_cast<unsigned>(b1),
              static_cast<unsigned>(a2), static_cast<unsigned>(b2));
  return 0;
}

void printShortList(uint16_t n, const uint16_t* v) {
  const char* sep = "";
  for (uint16_t i = 0; i < n; i++) {
    std::printf("%s%u", sep, static_cast<unsigned>(v[i]));
    sep = ",";
  }
}

int CheckShortArrayTag(TIFF* tif1, TIFF* tif2, int tag, const char* name) {
  uint16_t n1 = 0, n2 = 0;
  const uint16_t* v1 = nullptr;  // borrowed from the handles
  const uint16_t* v2 = nullptr;
  bool in1 = TIFFGetField(tif1, tag, &n1, &v1) == 1;
  bool in2 = TIFFGetField(tif2, tag, &n2, &v2) == 1;
  int r = checkTag(in1, in2, tif1, tif2, name);
  if (r != 1) return r != 0;
  if (n1 == n2) {
    if (n1 == 0 || std::memcmp(v1, v2, n1 * sizeof(uint16_t)) == 0) return 1;
    std::printf("%s: value mismatch, <%u:", name, static_cast<unsigned>(n1));
    printShortList(n1, v1);
    std::printf("> and <%u: ", static_cast<unsigned>(n2));
    printShortList(n2, v2);
    std::printf(">\n");
  } else {
    // No newline here: the next report line follows directly.
    std::printf("%s: %u items in %s, %u items in %s", name, static_cast<unsigned>(n1),
                TIFFFileName(tif1), static_cast<unsigned>(n2), TIFFFileName(tif2));
  }
  return 0;
}

int CheckStringTag(TIFF* tif1, TIFF* tif2, int tag, const char* name) {
  const char* v1 = nullptr;  // borrowed from the handles
  const char* v2 = nullptr;
  bool in1 = TIFFGetField(tif1, tag, &v1) == 1 && v1;
  bool in2 = TIFFGetField(tif2, tag, &v2) == 1 && v2;
  int r = checkTag(in1, in2, tif1, tif2, name);
  if (r != 1) return r != 0;
  if (std::strcmp(v1, v2) == 0) return 1;
  std::printf("%s: \"%s\" \"%s\"\n", name, v1, v2);
  return 0;
}

using Checker = int (*)(TIFF*, TIFF*, int, const char*);

struct TagCheck {
  int tag;
  const char* name;
  Checker check;
};

const TagCheck kTagChecks[] = {
    {TIFFTAG_SUBFILETYPE, "SubFileType", CheckScalarTag<uint32_t>},
    {TIFFTAG_IMAGEWIDTH, "ImageWidth", CheckScalarTag<uint32_t>},
    {TIFFTAG_IMAGELENGTH, "ImageLength", CheckScalarTag<uint32_t>},
    {TIFFTAG_BITSPERSAMPLE, "BitsPerSample", CheckScalarTag<uint16_t>},
    {TIFFTAG_COMPRESSION, "Compression", CheckScalarTag<uint16_t>},
    {TIFFTAG_PREDICTOR, "Predictor", CheckScalarTag<uint16_t>},
    {TIFFTAG_PHOTOMETRIC, "PhotometricInterpretation", CheckScalarTag<uint16_t>},
    {TIFFTAG_THRESHHOLDING, "Thresholding", CheckScalarTag<uint16_t>},
    {TIFFTAG_FILLORDER, "FillOrder", CheckScalarTag<uint16_t>},
    {TIFFTAG_ORIENTATION, "Orientation", CheckScalarTag<uint16_t>},
    {TIFFTAG_SAMPLESPERPIXEL, "SamplesPerPixel", CheckScalarTag<uint16_t>},
    {TIFFTAG_MINSAMPLEVALUE, "MinSampleValue", CheckScalarTag<uint16_t>},
    {TIFFTAG_MAXSAMPLEVALUE, "MaxSampleValue", CheckScalarTag<uint16_t>},
    {TIFFTAG_SAMPLEFORMAT, "SampleFormat", CheckScalarTag<uint16_t>},
    {TIFFTAG_XRESOLUTION, "XResolution", CheckScalarTag<float>},
    {TIFFTAG_YRESOLUTION, "YResolution", CheckScalarTag<float>},
    {TIFFTAG_GROUP3OPTIONS, "Group3Options", CheckScalarTag<uint32_t>},
    {TIFFTAG_GROUP4OPTIONS, "Group4Options", CheckScalarTag<uint32_t>},
    {TIFFTAG_RESOLUTIONUNIT, "ResolutionUnit", CheckScalarTag<uint16_t>},
    {TIFFTAG_PLANARCONFIG, "PlanarConfiguration", CheckScalarTag<uint16_t>},
    {TIFFTAG_ROWSPERSTRIP, "RowsPerStrip", CheckScalarTag<uint32_t>},
    {TIFFTAG_XPOSITION, "XPosition", CheckScalarTag<float>},
    {TIFFTAG_YPOSITION, "YPosition", CheckScalarTag<float>},
    {TIFFTAG_GRAYRESPONSEUNIT, "GrayResponseUnit", CheckScalarTag<uint16_t>},
    {TIFFTAG_COLORRESPONSEUNIT, "ColorResponseUnit", CheckScalarTag<uint16_t>},
    {TIFFTAG_PAGENUMBER, "PageNumber", CheckShort2Tag},
    {TIFFTAG_ARTIST, "Artist", CheckStringTag},
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription", CheckStringTag},
    {TIFFTAG_MAKE, "Make", CheckStringTag},
    {TIFFTAG_MODEL, "Model", CheckStringTag},
    {TIFFTAG_SOFTWARE, "Software", CheckStringTag},
    {TIFFTAG_DATETIME, "DateTime", CheckStringTag},
    {TIFFTAG_HOSTCOMPUTER, "HostComputer", CheckStringTag},
    {TIFFTAG_PAGENAME, "PageName", CheckStringTag},
    {TIFFTAG_DOCUMENTNAME, "DocumentName", CheckStringTag},
    {TIFFTAG_MATTEING, "Matteing", CheckScalarTag<uint16_t>},
    {TIFFTAG_EXTRASAMPLES, "ExtraSamples", CheckShortArrayTag},
};

// 1 when the tags agree (or when every difference is only to be listed).
int cmptags(TIFF* tif1, TIFF* tif2) {
  for (const TagCheck& c : kTagChecks)
    if (!c.check(tif1, tif2, c.tag, c.name) && stoponfirsttag) return 0;
  return 1;
}

// ---------------------------------------------------------------- reports

// Counts one printed difference; true when the run must end.
bool countDifference() {
  if (stopondiff == INT_MIN) return false;
  return --stopondiff == 0;
}

bool PrintIntDiff(uint32_t row, int sample, uint32_t pixel, uint32_t w1, uint32_t w2) {
  if (sample < 0) sample = 0;
  unsigned long r = row, p = pixel;
  switch (bitspersample) {
    case 1: case 2: case 4:
      std::printf("Scanline %lu, pixel %lu, sample %d: %01x %01x\n", r, p, sample, w1, w2);
      break;
    case 8:
      std::printf("Scanline %lu, pixel %lu, sample %d: %02x %02x\n", r, p, sample, w1, w2);
      break;
    case 16:
      std::printf("Scanline %lu, pixel %lu, sample %d: %04x %04x\n", r, p, sample, w1, w2);
      break;
    default:
      std::printf("Scanline %lu, pixel %lu, sample %d: %08x %08x\n", r, p, sample, w1, w2);
      break;
  }
  return countDifference();
}

bool PrintFloatDiff(uint32_t row, int sample, uint32_t pixel, double v1, double v2) {
  if (sample < 0) sample = 0;
  std::printf("Scanline %lu, pixel %lu, sample %d: %g %g\n", static_cast<unsigned long>(row),
              static_cast<unsigned long>(pixel), sample, v1, v2);
  return countDifference();
}

void leof(const char* name, uint32_t row, int sample) {
  std::printf("%s: EOF at scanline %lu", name, static_cast<unsigned long>(row));
  if (sample >= 0) std::printf(", sample %d", sample);
  std::printf("\n");
}

// ---------------------------------------------------------------- lines

// Samples below one byte, packed from the high-order bits down. Field f of
// the line is sample f % samples of pixel f / samples.
CmpResult compareSubByte(int sample, uint32_t row, const uint8_t* p1, const uint8_t* p2, size_t size,
                         int samples) {
  const int bits = bitspersample;
  const int perByte = 8 / bits;
  const unsigned mask = (1u << bits) - 1;
  uint64_t fields = static_cast<uint64_t>(imagewidth) * samples;
  uint64_t bytes = (fields + perByte - 1) / perByte;
  if (bytes > size) bytes = size;
  for (uint64_t b = 0; b < bytes; b++) {
    if (p1[b] == p2[b]) continue;
    for (int k = 0; k < perByte; k++) {
      uint64_t f = b * perByte + k;
      if (f >= fields) break;
      int shift = 8 - bits * (k + 1);
      unsigned v1 = (p1[b] >> shift) & mask, v2 = (p2[b] >> shift) & mask;
      if (v1 == v2) continue;
      int s = sample < 0 ? static_cast<int>(f % samples) : sample;
      if (PrintIntDiff(row, s, static_cast<uint32_t>(f / samples), v1, v2)) return CMP_LIMIT;
    }
  }
  return CMP_OK;
}

// Whole samples of `width` bytes each, one pixel per step.
template <typename Get>
CmpResult compareWhole(int sample, uint32_t row, const uint8_t* p1, const uint8_t* p2, size_t size,
                       int samples, size_t width, Get differs) {
  for (uint32_t pix = 0; pix < imagewidth; pix++)
    for (int s = 0; s < samples; s++) {
      size_t at = (static_cast<size_t>(pix) * samples + s) * width;
      if (at + width > size) return CMP_OK;
      CmpResult r = differs(row, sample < 0 ? s : sample, pix, p1 + at, p2 + at);
      if (r != CMP_OK) return r;
    }
  return CMP_OK;
}

// Compares one line of `size` bytes; sample -1 means contiguous samples.
CmpResult ContigCompare(int sample, uint32_t row, const uint8_t* p1, const uint8_t* p2, size_t size) {
  if (std::memcmp(p1, p2, size) == 0) return CMP_OK;
  int samples = sample == -1 ? samplesperpixel : 1;
  switch (bitspersample) {
    case 1: case 2: case 4:
      return compareSubByte(sample, row, p1, p2, size, samples);
    case 8:
      return compareWhole(sample, row, p1, p2, size, samples, 1,
                          [](uint32_t r, int s, uint32_t pix, const uint8_t* a, const uint8_t* b) {
                            if (*a == *b) return CMP_OK;
                            return PrintIntDiff(r, s, pix, *a, *b) ? CMP_LIMIT : CMP_OK;
                          });
    case 16:
      return compareWhole(sample, row, p1, p2, size, samples, 2,
                          [](uint32_t r, int s, uint32_t pix, const uint8_t* a, const uint8_t* b) {
                            uint16_t v1, v2;
                            std::memcpy(&v1, a, 2);
                            std::memcpy(&v2, b, 2);
                            if (v1 == v2) return CMP_OK;
                            return PrintIntDiff(r, s, pix, v1, v2) ? CMP_LIMIT : CMP_OK;
                          });
    case 32:
      if (sampleformat == SAMPLEFORMAT_UINT || sampleformat == SAMPLEFORMAT_INT)
        return compareWhole(sample, row, p1, p2, size, samples, 4,
                            [](uint32_t r, int s, uint32_t pix, const uint8_t* a, const uint8_t* b) {
                              uint32_t v1, v2;
                              std::memcpy(&v1, a, 4);
                              std::memcpy(&v2, b, 4);
                              if (v1 == v2) return CMP_OK;
                              return PrintIntDiff(r, s, pix, v1, v2) ? CMP_LIMIT : CMP_OK;
                            });
      if (sampleformat == SAMPLEFORMAT_IEEEFP)
        return compareWhole(sample, row, p1, p2, size, samples, 4,
                            [](uint32_t r, int s, uint32_t pix, const uint8_t* a, const uint8_t* b) {
                              if (std::memcmp(a, b, 4) == 0) return CMP_OK;
                              float v1, v2;
                              std::memcpy(&v1, a, 4);
                              std::memcpy(&v2, b, 4);
                              float d = v1 - v2;
                              double dd = std::fabs(static_cast<double>(d));
                              // NaN compares false with everything: report it
                              // whenever the bits differ.
                              if (!(dd > 1e-12) && !std::isnan(dd)) return CMP_OK;
                              return PrintFloatDiff(r, s, pix, v1, v2) ? CMP_LIMIT : CMP_OK;
                            });
      std::fprintf(stderr, "Sample format %d is not supported.\n", sampleformat);
      return CMP_UNSUPPORTED;
    default:
      std::fprintf(stderr, "Bit depth %d is not supported.\n", bitspersample);
      return CMP_UNSUPPORTED;
  }
}

// One plane `sample` of 8-bit samples: byte sample + pixel * spp of the
// contiguous line against byte pixel of the planar line. `reversed` says the
// contiguous line belongs to the second file.
CmpResult SeparateCompare(bool reversed, int sample, uint32_t row, const uint8_t* contig,
                          const uint8_t* planar) {
  for (uint32_t pix = 0; pix < imagewidth; pix++) {
    uint8_t c = contig[sample + static_cast<size_t>(pix) * samplesperpixel];
    uint8_t p = planar[pix];
    if (c == p) continue;
    std::printf("Scanline %lu, pixel %lu, sample %ld: ", static_cast<unsigned long>(row),
                static_cast<unsigned long>(pix), static_cast<long>(sample));
    std::printf("%02x %02x\n", reversed ? p : c, reversed ? c : p);
    if (countDifference()) return CMP_LIMIT;
  }
  return CMP_OK;
}

// ---------------------------------------------------------------- reading

enum SetupResult { SETUP_OK, SETUP_NO_MEMORY, SETUP_BAD };

// Rows of one file. In file order they come through TIFFReadScanline. A
// file whose planes are visited row by row (against a contiguous file) is
// read a strip at a time instead, since a codec cannot go back within a
// strip; tiled files are cut into rows a band of tiles at a time. A band's
// memory is had only when it is first read: a hostile width can ask for
// gigabytes that the first failed read never needs.
SetupResult setupSource(pix::RowReader& src, TIFF* tif, bool mixed) {
  pix::RowOptions opt;
  opt.bandLimit = pix::kMaxAlloc;
  opt.bandSeparate = mixed;
  opt.anyDepth = true;
  opt.allocLate = true;
  switch (pix::initRowReader(src, tif, opt)) {
    case pix::ROWS_OK: return SETUP_OK;
    case pix::ROWS_NO_SIZE: return SETUP_BAD;
    default: return SETUP_NO_MEMORY;
  }
}

bool readRow(pix::RowReader& src, uint8_t* buf, uint32_t row, uint16_t plane) {
  return pix::readRow(src, row, plane, buf);
}

// ---------------------------------------------------------------- one pair

// Subsampled JPEG data cannot be read a row at a time; the codec's RGB
// output can, the same for both files.
void useRgbForJpeg(TIFF* tif) {
  uint16_t compression = COMPRESSION_NONE, photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
}

// The samples of the two images, row by row in the order each layout
// reads best; the first read failure ends the pair as a difference.
PairResult compareData(TIFF* tif1, TIFF* tif2, pix::RowReader& src1, pix::RowReader& src2, uint16_t config1,
                       uint16_t config2, uint8_t* line1, uint8_t* line2, size_t size1) {
  const char* name1 = TIFFFileName(tif1);
  const char* name2 = TIFFFileName(tif2);
  CmpResult r = CMP_OK;
  if (config1 == PLANARCONFIG_CONTIG && config2 == PLANARCONFIG_CONTIG) {
    for (uint32_t row = 0; row < imagelength && r == CMP_OK; row++) {
      if (!readRow(src1, line1, row, 0)) { leof(name1, row, -1); return PAIR_DIFFERENT; }
      if (!readRow(src2, line2, row, 0)) { leof(name2, row, -1); return PAIR_DIFFERENT; }
      r = ContigCompare(-1, row, line1, line2, size1);
    }
  } else if (config1 == PLANARCONFIG_CONTIG && config2 == PLANARCONFIG_SEPARATE) {
    for (uint32_t row = 0; row < imagelength && r == CMP_OK; row++) {
      if (!readRow(src1, line1, row, 0)) { leof(name1, row, -1); return PAIR_DIFFERENT; }
      for (uint16_t s = 0; s < samplesperpixel && r == CMP_OK; s++) {
        if (!readRow(src2, line2, row, s)) { leof(name2, row, s); return PAIR_DIFFERENT; }
        r = SeparateCompare(false, s, row, line1, line2);
      }
    }
  } else if (config1 == PLANARCONFIG_SEPARATE && config2 == PLANARCONFIG_CONTIG) {
    for (uint32_t row = 0; row < imagelength && r == CMP_OK; row++) {
      if (!readRow(src2, line2, row, 0)) { leof(name2, row, -1); return PAIR_DIFFERENT; }
      for (uint16_t s = 0; s < samplesperpixel && r == CMP_OK; s++) {
        if (!readRow(src1, line1, row, s)) { leof(name1, row, s); return PAIR_DIFFERENT; }
        r = SeparateCompare(true, s, row, line2, line1);
      }
    }
  } else if (config1 == PLANARCONFIG_SEPARATE && config2 == PLANARCONFIG_SEPARATE) {
    for (uint16_t s = 0; s < samplesperpixel && r == CMP_OK; s++)
      for (uint32_t row = 0; row < imagelength && r == CMP_OK; row++) {
        if (!readRow(src1, line1, row, s)) { leof(name1, row, s); return PAIR_DIFFERENT; }
        if (!readRow(src2, line2, row, s)) { leof(name2, row, s); return PAIR_DIFFERENT; }
        r = ContigCompare(s, row, line1, line2, size1);
      }
  }
  return r == CMP_OK ? PAIR_NEXT : PAIR_DIFFERENT;
}

PairResult pixdiff(TIFF* tif1, TIFF* tif2) {
  if (!CheckScalarTag<uint16_t>(tif1, tif2, TIFFTAG_BITSPERSAMPLE, "BitsPerSample") ||
      !CheckScalarTag<uint16_t>(tif1, tif2, TIFFTAG_SAMPLESPERPIXEL, "SamplesPerPixel") ||
      !CheckScalarTag<uint32_t>(tif1, tif2, TIFFTAG_IMAGEWIDTH, "ImageWidth"))
    return PAIR_STOP;
  if (!cmptags(tif1, tif2)) return PAIR_NEXT;

  useRgbForJpeg(tif1);
  useRgbForJpeg(tif2);
  TIFFGetFieldDefaulted(tif1, TIFFTAG_BITSPERSAMPLE, &bitspersample);
  TIFFGetFieldDefaulted(tif1, TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel);
  TIFFGetFieldDefaulted(tif1, TIFFTAG_SAMPLEFORMAT, &sampleformat);
  imagewidth = imagelength = 0;
  TIFFGetField(tif1, TIFFTAG_IMAGEWIDTH, &imagewidth);
  TIFFGetField(tif1, TIFFTAG_IMAGELENGTH, &imagelength);
  uint16_t config1 = PLANARCONFIG_CONTIG, config2 = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif1, TIFFTAG_PLANARCONFIG, &config1);
  TIFFGetFieldDefaulted(tif2, TIFFTAG_PLANARCONFIG, &config2);
  // With one sample the two layouts hold the same bytes.
  if (samplesperpixel == 1) config1 = config2 = PLANARCONFIG_CONTIG;

  pix::RowReader src1, src2;
  bool mixed = config1 != config2;
  SetupResult s1 = setupSource(src1, tif1, mixed);
  SetupResult s2 = setupSource(src2, tif2, mixed);
  if (s1 == SETUP_BAD || s2 == SETUP_BAD) {
    std::fprintf(stderr, "%s: Cannot compute the scanline size\n",
                 TIFFFileName(s1 == SETUP_BAD ? tif1 : tif2));
    return PAIR_DIFFERENT;
  }
  pix::TiffBuf buf1, buf2;
  if (s1 == SETUP_OK && s2 == SETUP_OK) {
    buf1 = pix::allocZeroed(src1.rowBytes);
    buf2 = pix::allocZeroed(src2.rowBytes);
  }
  if (!buf1 || !buf2) {
    std::fprintf(stderr, "No space for scanline buffers\n");
    return PAIR_NO_MEMORY;
  }
  uint8_t* line1 = buf1.get();
  uint8_t* line2 = buf2.get();
  size_t size1 = static_cast<size_t>(src1.rowBytes), size2 = static_cast<size_t>(src2.rowBytes);

  if (config1 != config2 && bitspersample != 8) {
    std::fprintf(stderr, "Can't handle different planar configuration w/ different bits/sample\n");
    return PAIR_DIFFERENT;
  }
  // Lines of different sizes (a layout the listed tags do not show, such as
  // chroma subsampling) cannot be compared byte for byte: one difference.
  bool sizesFit;
  if (config1 == config2) {
    sizesFit = size1 == size2;
  } else {
    size_t contig = config1 == PLANARCONFIG_CONTIG ? size1 : size2;
    size_t planar = config1 == PLANARCONFIG_CONTIG ? size2 : size1;
    sizesFit = contig >= static_cast<uint64_t>(imagewidth) * samplesperpixel && planar >= imagewidth;
  }
  if (!sizesFit) {
    std::printf("Scanline size: %lu %lu\n", static_cast<unsigned long>(size1),
                static_cast<unsigned long>(size2));
    return countDifference() ? PAIR_DIFFERENT : PAIR_NEXT;
  }

  return compareData(tif1, tif2, src1, src2, config1, config2, line1, line2, size1);
}

}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'l': stopondiff = 0; break;
      case 'z': stopondiff = std::atoi(optarg); break;
      case 't': stoponfirsttag = 0; break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (argc - optind < 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }

  // "-" is standard input; the report names it "-".
  pix::TiffPtr tif1(pix::openInputOrStdin("pixdiff", argv[optind], "r"));
  if (!tif1) return kExitInput;
  pix::TiffPtr tif2(pix::openInputOrStdin("pixdiff", argv[optind + 1], "r"));
  if (!tif2) return kExitSecondInput;

  // Every directory pair in turn, until a difference ends the run or one
  // file runs out of directories.
  int status = kExitOk;
  for (int dirnum = 0;;) {
    PairResult r = pixdiff(tif1.get(), tif2.get());
    if (r == PAIR_DIFFERENT) status = kExitDifferent;
    if (r == PAIR_NO_MEMORY) status = kExitNoMemory;
    if (r != PAIR_NEXT) break;
    bool more1 = TIFFReadDirectory(tif1.get()) != 0;
    bool more2 = TIFFReadDirectory(tif2.get()) != 0;
    if (!more1 && !more2) break;
    if (more1 != more2) {
      std::printf("No more directories for %s\n", TIFFFileName(more1 ? tif2.get() : tif1.get()));
      status = kExitDifferent;
      break;
    }
    std::printf("Directory %d:\n", ++dirnum);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: Error writing standard output.\n", argv[0]);
    return kExitOutput;
  }
  return status;
}
