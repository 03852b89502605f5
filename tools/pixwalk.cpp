// pixwalk: prints the header and every directory of TIFF files exactly as
// stored. It parses the bytes itself, without the library's interpretation,
// so it must expect hostile input: every offset, count and size is checked
// against the file before it is used.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <tiffio.h>

#include "common/stdstreams.h"
#include "common/memory.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "m:o:h";

enum Exit : int {
  kExitOk = 0,
  kExitUsage = -1,
  kExitInput = -1,    // a file cannot be opened
  kExitFailure = -1,  // a structural error in a file
  kExitOutput = -1,   // standard output cannot be written
};

uint64_t diroff = 0;      // -o: first directory, 0 = the header's
uint32_t maxitems = 24;   // -m: values printed per entry

const char* bytefmt = "%s%#02x";
const char* sbytefmt = "%s%d";
const char* shortfmt = "%s%u";
const char* sshortfmt = "%s%d";
const char* longfmt = "%s%lu";
const char* slongfmt = "%s%ld";
const char* rationalfmt = "%s%g";
const char* srationalfmt = "%s%g";
const char* floatfmt = "%s%g";
const char* doublefmt = "%s%g";
const char* ifdfmt = "%s%#04x";
// BigTIFF's 64-bit types, widened from the LONG, SLONG and IFD formats.
const char* long8fmt = "%s%llu";
const char* slong8fmt = "%s%lld";
const char* ifd8fmt = "%s%#04llx";

// ---------------------------------------------------------------- state

// On-disk records, held here after byte swapping.
struct TIFFHeader {
  uint16_t tiff_magic;
  uint16_t tiff_version;
  uint32_t tiff_diroff;
};

// Counts and offsets are 32 bits wide in classic files, 64 in BigTIFF.
struct TIFFDirEntry {
  uint16_t tdir_tag;
  uint16_t tdir_type;
  uint64_t tdir_count;
  uint64_t tdir_offset;
  uint8_t field[8];  // the value field as stored, for values held in it
};

constexpr size_t kEntrySize = 12;
constexpr size_t kBigEntrySize = 20;
constexpr uint16_t kBigTiffVersion = 43;

const char* appname = "pixwalk";

// The file being dumped, for every routine that reads or prints it.
struct WalkFile {
  const char* name = "";
  int fd = -1;
  bool swab = false;     // file order differs from the host's
  bool bigtiff = false;  // BigTIFF (version 43)
  uint64_t size = 0;     // no value can be larger than the file
};

enum : uint16_t {
  T_NOTYPE = 0, T_BYTE, T_ASCII, T_SHORT, T_LONG, T_RATIONAL, T_SBYTE,
  T_UNDEFINED, T_SSHORT, T_SLONG, T_SRATIONAL, T_FLOAT, T_DOUBLE, T_IFD,
  T_LONG8 = 16, T_SLONG8, T_IFD8,  // BigTIFF only
};

const int datawidth[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
constexpr uint16_t kTypeCount = sizeof datawidth / sizeof datawidth[0];

bool isBigType(const WalkFile& f, uint16_t type) { return f.bigtiff && type >= T_LONG8 && type <= T_IFD8; }

// Types whose values are printed: the classic ones, and in BigTIFF files
// also the 64-bit ones.
bool knownType(const WalkFile& f, uint16_t type) { return type < kTypeCount || isBigType(f, type); }

int typeWidth(const WalkFile& f, uint16_t type) { return isBigType(f, type) ? 8 : type < kTypeCount ? datawidth[type] : 0; }

const char* const bigtypenames[] = {"LONG8", "SLONG8", "IFD8"};

const char* const typenames[] = {
    "0", "BYTE", "ASCII", "SHORT", "LONG", "RATIONAL", "SBYTE",
    "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE",
};

struct tagname {
  uint16_t tag;
  const char* name;
};

const tagname tagnames[] = {
    {254, "SubFileType"}, {255, "OldSubFileType"}, {256, "ImageWidth"},
    {257, "ImageLength"}, {258, "BitsPerSample"}, {259, "Compression"},
    {262, "Photometric"}, {263, "Threshholding"}, {264, "CellWidth"},
    {265, "CellLength"}, {266, "FillOrder"}, {269, "DocumentName"},
    {270, "ImageDescription"}, {271, "Make"}, {272, "Model"},
    {273, "StripOffsets"}, {274, "Orientation"}, {277, "SamplesPerPixel"},
    {278, "RowsPerStrip"}, {279, "StripByteCounts"}, {280, "MinSampleValue"},
    {281, "MaxSampleValue"}, {282, "XResolution"}, {283, "YResolution"},
    {284, "PlanarConfig"}, {285, "PageName"}, {286, "XPosition"},
    {287, "YPosition"}, {288, "FreeOffsets"}, {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"}, {291, "GrayResponseCurve"}, {292, "Group3Options"},
    {293, "Group4Options"}, {296, "ResolutionUnit"}, {297, "PageNumber"},
    {300, "ColorResponseUnit"}, {301, "TransferFunction"}, {305, "Software"},
    {306, "DateTime"}, {315, "Artist"}, {316, "HostComputer"},
    {317, "Predictor"}, {318, "Whitepoint"}, {319, "PrimaryChromaticities"},
    {320, "Colormap"}, {321, "HalftoneHints"}, {322, "TileWidth"},
    {323, "TileLength"}, {324, "TileOffsets"}, {325, "TileByteCounts"},
    {326, "BadFaxLines"}, {327, "CleanFaxData"}, {328, "ConsecutiveBadFaxLines"},
    {330, "SubIFD"}, {332, "InkSet"}, {333, "InkNames"},
    {334, "NumberOfInks"}, {336, "DotRange"}, {337, "TargetPrinter"},
    {338, "ExtraSamples"}, {339, "SampleFormat"}, {340, "SMinSampleValue"},
    {341, "SMaxSampleValue"}, {512, "JPEGProcessingMode"},
    {513, "JPEGInterchangeFormat"}, {514, "JPEGInterchangeFormatLength"},
    {515, "JPEGRestartInterval"}, {517, "JPEGLosslessPredictors"},
    {518, "JPEGPointTransform"}, {347, "JPEGTables"}, {519, "JPEGQTables"},
    {520, "JPEGDCTables"}, {521, "JPEGACTables"}, {529, "YCbCrCoefficients"},
    {530, "YCbCrSubsampling"}, {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"},
    {32953, "IgReferencePoints (Island Graphics)"},
    {32954, "IgRegionTackPoint (Island Graphics)"},
    {32955, "IgRegionWarpCorners (Island Graphics)"},
    {32956, "IgRegionAffine (Island Graphics)"},
    {32995, "OBSOLETE Matteing (Morvane)"},
    {32996, "OBSOLETE DataType (Morvane)"},
    {32997, "ImageDepth (Morvane)"},
    {32998, "TileDepth (Morvane)"},
    {32768, "OLD BOGUS Matteing tag"},
    {33432, "Copyright"}, {34675, "ICC Profile"}, {34750, "JBIG Options"},
    {37439, "StoNits"},
};
static_assert(sizeof tagnames / sizeof tagnames[0] == 91);

// The tags of georeferenced files, as GeoTIFF and GDAL name them: maps and
// aerial images are a large share of the TIFF files people dump.
const tagname geotagnames[] = {
    {33550, "ModelPixelScaleTag"},     {33922, "ModelTiepointTag"},
    {34264, "ModelTransformationTag"}, {34735, "GeoKeyDirectoryTag"},
    {34736, "GeoDoubleParamsTag"},     {34737, "GeoAsciiParamsTag"},
    {42112, "GDAL_METADATA"},          {42113, "GDAL_NODATA"},
};

// ---------------------------------------------------------------- diagnostics

// The caller returns kExitUsage.
void usage() {
  fprintf(stderr, "usage: %s [-h] [-o offset] [-m maxitems] file.tif ...\n", appname);
}

void vreport(const WalkFile& f, const char* fmt, va_list ap) {
  fflush(stdout);  // keep the report next to the line it concerns
  fprintf(stderr, "%s: ", f.name);
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, ".\n");
}

// An entry-level problem: reported, and the dump goes on.
[[gnu::format(printf, 2, 3)]] void Error(const WalkFile& f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(f, fmt, ap);
  va_end(ap);
}

// A structural problem that ends the run: reported here, and the caller
// returns false up to main, which ends with kExitFailure.
[[gnu::format(printf, 2, 3)]] bool Fatal(const WalkFile& f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(f, fmt, ap);
  va_end(ap);
  return false;
}

bool ReadError(const WalkFile& f, const char* what) { return Fatal(f, "Error while reading %s", what); }

// ---------------------------------------------------------------- input

// Reads up to n bytes, fewer only at the end of the file; -1 on an error.
ssize_t readFull(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<uint8_t*>(buf) + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool seekTo(int fd, uint64_t off) {
  if (off > static_cast<uint64_t>(INT64_MAX)) return false;
  return lseek(fd, static_cast<off_t>(off), SEEK_SET) == static_cast<off_t>(off);
}

// Magic numbers are the first two bytes read as a big-endian number, so
// they read the same on every host. "EP" (MDI) is stored big-endian.
constexpr int MDI_MAGIC = 0x4550;

// True when the file's byte order is not the host's.
bool swapsBytes(int magic) {
  constexpr bool bigendian = std::endian::native == std::endian::big;
  return ((magic == TIFF_BIGENDIAN || magic == MDI_MAGIC) && !bigendian) ||
         (magic == TIFF_LITTLEENDIAN && bigendian);
}

// Swaps `count` values of `type` in place; the buffer holds at least
// count x typeWidth(type) bytes.
void swabData(const WalkFile& f, uint16_t type, uint64_t count, uint8_t* buf) {
  if (!f.swab) return;
  if (isBigType(f, type)) {
    TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(buf), static_cast<tmsize_t>(count));
    return;
  }
  switch (type) {
    case T_SHORT:
    case T_SSHORT:
      TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(buf), count);
      break;
    case T_LONG:
    case T_SLONG:
    case T_FLOAT:
    case T_IFD:
      TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf), count);
      break;
    case T_RATIONAL:
    case T_SRATIONAL:
      TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf), static_cast<tmsize_t>(count) * 2);
      break;
    case T_DOUBLE:
      TIFFSwabArrayOfDouble(reinterpret_cast<double*>(buf), count);
      break;
    default:
      break;
  }
}

// Reads the values of an entry whose data lie outside the entry into `buf`
// (`size` bytes, already checked against the file); returns the byte count,
// or 0 when the data cannot be read in full.
uint64_t TIFFFetchData(const WalkFile& f, const TIFFDirEntry& dir, uint8_t* buf, uint64_t size) {
  const int fd = f.fd;
  if (!seekTo(fd, dir.tdir_offset) || readFull(fd, buf, size) != static_cast<ssize_t>(size)) {
    Error(f, "Error while reading data for tag %u", dir.tdir_tag);
    return 0;
  }
  swabData(f, dir.tdir_type, dir.tdir_count, buf);
  return size;
}

// ---------------------------------------------------------------- output

void PrintTag(FILE* fd, uint16_t tag) {
  for (const tagname& tp : tagnames)
    if (tp.tag == tag) {
      fprintf(fd, "%s (%u)", tp.name, tag);
      return;
    }
  for (const tagname& tp : geotagnames)
    if (tp.tag == tag) {
      fprintf(fd, "%s (%u)", tp.name, tag);
      return;
    }
  fprintf(fd, "%u (%#x)", tag, tag);
}

void PrintType(const WalkFile& f, FILE* fd, uint16_t type) {
  if (isBigType(f, type))
    fprintf(fd, "%s (%u)", bigtypenames[type - T_LONG8], type);
  else if (type < sizeof typenames / sizeof typenames[0])
    fprintf(fd, "%s (%u)", typenames[type], type);
  else
    fprintf(fd, "%u (%#x)", type, type);
}

void PrintASCII(FILE* fd, uint32_t count, const uint8_t* cp) {
  static const char escapes[] = "\tt\bb\rr\nn\vv";
  for (; count > 0; count--, cp++) {
    uint8_t c = *cp;
    if (c >= 0x20 && c < 0x7f) {
      fputc(c, fd);
      continue;
    }
    const char* tp = escapes;
    while (*tp && static_cast<uint8_t>(tp[0]) != c) tp += 2;
    if (*tp)
      fprintf(fd, "\\%c", tp[1]);
    else if (c)
      fprintf(fd, "\\%03o", c);
    else
      fprintf(fd, "\\0");
  }
}

template <typename T>
T valueAt(const uint8_t* data, uint32_t i) {
  T v;
  memcpy(&v, data + static_cast<size_t>(i) * sizeof(T), sizeof(T));
  return v;
}

// Prints `count` values of `type` from `data`, which holds them in host order.
void PrintData(FILE* fd, uint16_t type, uint32_t count, const uint8_t* data) {
  if (type == T_ASCII) {
    PrintASCII(fd, count, data);
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    const char* sep = i ? " " : "";
    switch (type) {
      case T_BYTE:
      case T_UNDEFINED:
        fprintf(fd, bytefmt, sep, static_cast<unsigned>(data[i]));
        break;
      case T_SBYTE:
        fprintf(fd, sbytefmt, sep, static_cast<int>(static_cast<int8_t>(data[i])));
        break;
      case T_SHORT:
        fprintf(fd, shortfmt, sep, static_cast<unsigned>(valueAt<uint16_t>(data, i)));
        break;
      case T_SSHORT:
        fprintf(fd, sshortfmt, sep, static_cast<int>(valueAt<int16_t>(data, i)));
        break;
      case T_LONG:
        fprintf(fd, longfmt, sep, static_cast<unsigned long>(valueAt<uint32_t>(data, i)));
        break;
      case T_SLONG:
        fprintf(fd, slongfmt, sep, static_cast<long>(valueAt<int32_t>(data, i)));
        break;
      case T_IFD:
        fprintf(fd, ifdfmt, sep, static_cast<unsigned>(valueAt<uint32_t>(data, i)));
        break;
      case T_RATIONAL: {
        uint32_t num = valueAt<uint32_t>(data, 2 * i), den = valueAt<uint32_t>(data, 2 * i + 1);
        if (den == 0)
          fprintf(fd, "%sNan (%lu/%lu)", sep, static_cast<unsigned long>(num),
                  static_cast<unsigned long>(den));
        else
          fprintf(fd, rationalfmt, sep, static_cast<double>(num) / den);
        break;
      }
      case T_SRATIONAL: {
        int32_t num = valueAt<int32_t>(data, 2 * i), den = valueAt<int32_t>(data, 2 * i + 1);
        if (den == 0)
          fprintf(fd, "%sNan (%ld/%ld)", sep, static_cast<long>(num), static_cast<long>(den));
        else
          fprintf(fd, srationalfmt, sep, static_cast<double>(num) / den);
        break;
      }
      case T_FLOAT:
        fprintf(fd, floatfmt, sep, static_cast<double>(valueAt<float>(data, i)));
        break;
      case T_DOUBLE:
        fprintf(fd, doublefmt, sep, valueAt<double>(data, i));
        break;
      case T_LONG8:
        fprintf(fd, long8fmt, sep, static_cast<unsigned long long>(valueAt<uint64_t>(data, i)));
        break;
      case T_SLONG8:
        fprintf(fd, slong8fmt, sep, static_cast<long long>(valueAt<int64_t>(data, i)));
        break;
      case T_IFD8:
        fprintf(fd, ifd8fmt, sep, static_cast<unsigned long long>(valueAt<uint64_t>(data, i)));
        break;
      default:
        break;
    }
  }
}

// Prints one entry's line: tag, type, count and values.
void printEntry(const WalkFile& f, const TIFFDirEntry& dp) {
  PrintTag(stdout, dp.tdir_tag);
  putchar(' ');
  PrintType(f, stdout, dp.tdir_type);
  putchar(' ');
  printf("%llu<", static_cast<unsigned long long>(dp.tdir_count));
  if (!knownType(f, dp.tdir_type)) {
    printf(">\n");
    return;
  }
  // A 64-bit BigTIFF count can make count x width wrap: that is a count no
  // file can hold.
  uint64_t size = 0;
  bool wraps = __builtin_mul_overflow(dp.tdir_count, static_cast<uint64_t>(typeWidth(f, dp.tdir_type)), &size);
  if (size == 0 && !wraps) {
    printf(">\n");
    Error(f, "Invalid count for tag %u", dp.tdir_tag);
    return;
  }
  const size_t fieldsize = f.bigtiff ? 8 : 4;
  if (!wraps && size <= fieldsize) {
    alignas(8) uint8_t field[8];
    memcpy(field, dp.field, fieldsize);
    swabData(f, dp.tdir_type, dp.tdir_count, field);
    PrintData(stdout, dp.tdir_type, static_cast<uint32_t>(dp.tdir_count), field);
    printf(">\n");
    return;
  }
  if (wraps || size > f.size) {
    printf(">\n");
    Error(f, "Invalid count for tag %u", dp.tdir_tag);
    return;
  }
  pix::TiffBuf data(static_cast<uint8_t*>(_TIFFmalloc(static_cast<tmsize_t>(size))));
  if (!data) {
    Error(f, "No space for data for tag %u", dp.tdir_tag);
    printf(">\n");
    return;
  }
  if (TIFFFetchData(f, dp, data.get(), size)) {
    uint32_t n = dp.tdir_count < maxitems ? static_cast<uint32_t>(dp.tdir_count) : maxitems;
    PrintData(stdout, dp.tdir_type, n, data.get());
    if (dp.tdir_count > maxitems) printf(" ...");
  }
  printf(">\n");
}

// Byte ranges [start, end) of the directories shown so far, by start.
using Shown = std::map<uint64_t, uint64_t>;

// Start of a shown directory that overlaps [start, end), or -1. The ranges
// in `shown` never overlap one another, so only the last one starting
// before `end` can.
int64_t overlapping(const Shown& shown, uint64_t start, uint64_t end) {
  auto it = shown.lower_bound(end);
  if (it == shown.begin()) return -1;
  --it;
  return it->second > start ? static_cast<int64_t>(it->first) : -1;
}

// Dumps the directory at `off` and records its bytes in `shown`; *next gets
// the offset of the following one. False after a structural error (already
// reported).
bool ReadDirectory(const WalkFile& f, unsigned ix, uint64_t off, Shown* shown, uint64_t* next) {
  const int fd = f.fd;
  *next = 0;
  if (!seekTo(fd, off)) return Fatal(f, "Seek error accessing TIFF directory");
  uint16_t dircount;
  if (readFull(fd, &dircount, sizeof dircount) != sizeof dircount) return ReadError(f, "directory count");
  if (f.swab) TIFFSwabShort(&dircount);

  size_t want = static_cast<size_t>(dircount) * kEntrySize;
  pix::TiffBuf dir;
  uint32_t n = 0;
  if (want > 0) {
    dir.reset(static_cast<uint8_t*>(_TIFFmalloc(static_cast<tmsize_t>(want))));
    if (!dir) return Fatal(f, "No space for TIFF directory");
    ssize_t got = readFull(fd, dir.get(), want);
    if (got < 0) got = 0;
    n = static_cast<uint32_t>(static_cast<size_t>(got) / kEntrySize);
    if (static_cast<size_t>(got) != want)
      Error(f, "Could only read %u of %u entries in directory at offset %#lx", n, dircount,
            static_cast<unsigned long>(off));
  }

  uint32_t nextdiroff = 0;
  if (readFull(fd, &nextdiroff, sizeof nextdiroff) != sizeof nextdiroff) nextdiroff = 0;
  if (f.swab) TIFFSwabLong(&nextdiroff);
  *next = nextdiroff;

  // Directories that overlap one another never end a chain by repeating an
  // offset, yet each can list the same bytes again: a small file could
  // print without end.
  uint64_t end = off + 2 + static_cast<uint64_t>(n) * kEntrySize + 4;
  int64_t other = overlapping(*shown, off, end);
  if (other >= 0)
    return Fatal(f, "Directory at offset %lu (%#lx) overlaps the directory at offset %lu (%#lx)",
                 static_cast<unsigned long>(off), static_cast<unsigned long>(off),
                 static_cast<unsigned long>(other), static_cast<unsigned long>(other));
  (*shown)[off] = end;

  if (ix > 0) putchar('\n');
  printf("Directory %u: offset %lu (%#lx) next %lu (%#lx)\n", ix, static_cast<unsigned long>(off),
         static_cast<unsigned long>(off), static_cast<unsigned long>(nextdiroff),
         static_cast<unsigned long>(nextdiroff));

  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* p = dir.get() + static_cast<size_t>(i) * kEntrySize;
    TIFFDirEntry dp;
    uint32_t count, offset;
    memcpy(&dp.tdir_tag, p, 2);
    memcpy(&dp.tdir_type, p + 2, 2);
    memcpy(&count, p + 4, 4);
    memcpy(&offset, p + 8, 4);
    memcpy(dp.field, p + 8, 4);
    if (f.swab) {
      TIFFSwabShort(&dp.tdir_tag);
      TIFFSwabShort(&dp.tdir_type);
      TIFFSwabLong(&count);
      TIFFSwabLong(&offset);
    }
    dp.tdir_count = count;
    dp.tdir_offset = offset;
    printEntry(f, dp);
  }
  return true;
}

// The BigTIFF form of ReadDirectory: a 64-bit entry count, 20-byte entries
// with 64-bit counts and 8-byte value fields, and a 64-bit next offset. The
// count can claim far more entries than any file holds, so the entries the
// file can hold are worked out first and read a block at a time.
bool ReadBigDirectory(const WalkFile& f, unsigned ix, uint64_t off, Shown* shown, uint64_t* next) {
  const int fd = f.fd;
  *next = 0;
  if (!seekTo(fd, off)) return Fatal(f, "Seek error accessing TIFF directory");
  uint64_t dircount;
  if (readFull(fd, &dircount, sizeof dircount) != sizeof dircount) return ReadError(f, "directory count");
  if (f.swab) TIFFSwabLong8(&dircount);

  uint64_t first = off + sizeof dircount;  // cannot wrap: the count was read there
  uint64_t room = f.size > first ? (f.size - first) / kBigEntrySize : 0;
  uint64_t n = dircount <= room ? dircount : room;
  if (n != dircount)
    Error(f, "Could only read %llu of %llu entries in directory at offset %#llx", static_cast<unsigned long long>(n),
          static_cast<unsigned long long>(dircount), static_cast<unsigned long long>(off));

  uint64_t nextdiroff = 0;
  uint64_t after = first + n * kBigEntrySize;
  if (n == dircount && seekTo(fd, after) &&
      readFull(fd, &nextdiroff, sizeof nextdiroff) == static_cast<ssize_t>(sizeof nextdiroff)) {
    if (f.swab) TIFFSwabLong8(&nextdiroff);
  } else {
    nextdiroff = 0;
  }
  *next = nextdiroff;

  uint64_t end = after + sizeof nextdiroff;
  int64_t other = overlapping(*shown, off, end);
  if (other >= 0)
    return Fatal(f, "Directory at offset %llu (%#llx) overlaps the directory at offset %llu (%#llx)",
                 static_cast<unsigned long long>(off), static_cast<unsigned long long>(off),
                 static_cast<unsigned long long>(other), static_cast<unsigned long long>(other));
  (*shown)[off] = end;

  if (ix > 0) putchar('\n');
  printf("Directory %u: offset %llu (%#llx) next %llu (%#llx)\n", ix, static_cast<unsigned long long>(off),
         static_cast<unsigned long long>(off), static_cast<unsigned long long>(nextdiroff),
         static_cast<unsigned long long>(nextdiroff));

  constexpr uint64_t kBlock = 1024;  // entries read at a time
  uint8_t block[kBlock * kBigEntrySize];
  uint64_t have = 0;  // entries of the current block
  for (uint64_t i = 0; i < n; i++) {
    uint64_t k = i % kBlock;
    if (k == 0) {
      // printEntry moves the file position to fetch values: seek each block.
      have = n - i < kBlock ? n - i : kBlock;
      if (!seekTo(fd, first + i * kBigEntrySize) ||
          readFull(fd, block, have * kBigEntrySize) != static_cast<ssize_t>(have * kBigEntrySize))
        return ReadError(f, "directory entries");
    }
    const uint8_t* p = block + k * kBigEntrySize;
    TIFFDirEntry dp;
    memcpy(&dp.tdir_tag, p, 2);
    memcpy(&dp.tdir_type, p + 2, 2);
    memcpy(&dp.tdir_count, p + 4, 8);
    memcpy(&dp.tdir_offset, p + 12, 8);
    memcpy(dp.field, p + 12, 8);
    if (f.swab) {
      TIFFSwabShort(&dp.tdir_tag);
      TIFFSwabShort(&dp.tdir_type);
      TIFFSwabLong8(&dp.tdir_count);
      TIFFSwabLong8(&dp.tdir_offset);
    }
    printEntry(f, dp);
  }
  return true;
}

// The rest of a BigTIFF header after its first 8 bytes (`raw`): the byte
// size of offsets, which must be 8, two reserved bytes, then the 64-bit
// offset of the first directory. False after a structural error.
bool readBigHeader(const WalkFile& f, const uint8_t* raw, uint64_t* firstdir) {
  const int fd = f.fd;
  uint16_t bytesize;
  memcpy(&bytesize, raw + 4, 2);
  if (f.swab) TIFFSwabShort(&bytesize);
  if (bytesize != 8)
    return Fatal(f, "Not a BigTIFF file, bad offset byte size %u (%#x)", bytesize, bytesize);
  uint64_t off;
  if (readFull(fd, &off, sizeof off) != sizeof off) return ReadError(f, "TIFF header");
  if (f.swab) TIFFSwabLong8(&off);
  *firstdir = off;
  return true;
}

// Dumps one open file: header, then the directory chain from `start` (0 =
// the header's first directory). False after a structural error.
bool dump(WalkFile& f, uint64_t start) {
  const int fd = f.fd;
  off_t end = lseek(fd, 0, SEEK_END);
  f.size = end > 0 ? static_cast<uint64_t>(end) : 0;

  // A pipe cannot seek; its header still reads, and the first directory
  // seek then fails.
  uint8_t raw[8];
  (void)lseek(fd, 0, SEEK_SET);
  if (readFull(fd, raw, sizeof raw) != sizeof raw) return ReadError(f, "TIFF header");
  int magic = (raw[0] << 8) | raw[1];
  if (magic != TIFF_BIGENDIAN && magic != TIFF_LITTLEENDIAN && magic != MDI_MAGIC)
    return Fatal(f, "Not a TIFF or MDI file, bad magic number %u (%#x)", magic, magic);
  f.swab = swapsBytes(magic);
  TIFFHeader hdr;
  hdr.tiff_magic = static_cast<uint16_t>(magic);
  memcpy(&hdr.tiff_version, raw + 2, 2);
  memcpy(&hdr.tiff_diroff, raw + 4, 4);
  if (f.swab) {
    TIFFSwabShort(&hdr.tiff_version);
    TIFFSwabLong(&hdr.tiff_diroff);
  }
  uint64_t firstdir = hdr.tiff_diroff;
  f.bigtiff = hdr.tiff_version == kBigTiffVersion;
  if (f.bigtiff && !readBigHeader(f, raw, &firstdir)) return false;
  if (hdr.tiff_version != 42 && !f.bigtiff)
    return Fatal(f, "Not a TIFF file, bad version number %u (%#x)", hdr.tiff_version, hdr.tiff_version);
  printf("Magic: %#x <%s-endian> Version: %#x\n", hdr.tiff_magic,
         hdr.tiff_magic == TIFF_BIGENDIAN ? "big" : "little", hdr.tiff_version);

  // A chain that comes back to a directory already shown would never end.
  Shown shown;
  uint64_t off = start ? start : firstdir;
  for (unsigned i = 0; off != 0; i++) {
    if (shown.count(off))
      return Fatal(f, "Directory chain loops back to offset %lu (%#lx)", static_cast<unsigned long>(off),
                   static_cast<unsigned long>(off));
    bool ok = f.bigtiff ? ReadBigDirectory(f, i, off, &shown, &off) : ReadDirectory(f, i, off, &shown, &off);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  appname = argv[0];

  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'h':
        shortfmt = "%s%#x";
        sshortfmt = "%s%#x";
        longfmt = "%s%#lx";
        slongfmt = "%s%#lx";
        long8fmt = "%s%#llx";
        slong8fmt = "%s%#llx";
        break;
      case 'o':
        diroff = strtoul(optarg, nullptr, 0);
        break;
      case 'm':
        maxitems = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
        break;
      default:
        usage();
        return kExitUsage;
    }
  }
  if (optind >= argc) {
    usage();
    return kExitUsage;
  }

  for (; optind < argc; optind++) {
    // "-" is standard input, copied to a temporary file: the walk seeks.
    pix::Spool spool;
    const char* path = pix::inputPath(appname, argv[optind], spool);
    if (!path) return kExitInput;
    pix::FilePtr file(fopen(path, "rb"));
    if (!file) {
      fflush(stdout);
      perror(argv[0]);
      return kExitInput;
    }
    const int fd = fileno(file.get());  // read with read(2) and lseek only
    printf("%s:\n", argv[optind]);
    WalkFile f{.name = argv[optind], .fd = fd};
    const bool ok = dump(f, diroff);
    file.reset();
    if (!ok) return kExitFailure;
  }
  // A listing cut short by a full disk must not look complete.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: Error writing standard output.\n", appname);
    return kExitOutput;
  }
  return kExitOk;
}
