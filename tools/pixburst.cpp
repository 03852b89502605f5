// pixburst: splits a multi-directory TIFF file into one file per directory,
// copying each directory's fields and its still-compressed strips or tiles,
// so every output holds exactly the input's encoded data in its byte order.
// The outputs are named prefix + aaa, aab, ... + ".tif".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <tiffio.h>

#include "common/compress.h"
#include "common/rawcopy.h"
#include "common/tagcopy.h"
#include "common/util.h"
#include "common/tiffopen.h"

namespace {

// ------------------------------------------------------------ exit statuses

constexpr int kExitOk = 0;
constexpr int kExitTooManyFiles = 1;
constexpr int kExitDirectoryUnreadable = -5;  // 251: the input's directory chain is broken
constexpr int kExitInputOpen = -4;            // 252
constexpr int kExitUsage = -3;                // 253: also a prefix too long for the name buffer
constexpr int kExitOutputOpen = -2;           // 254: also an output that is the input
constexpr int kExitCopyFailed = -1;           // 255

const char* const stuff[] = {
    "usage: pixburst input.tif [prefix]",
    nullptr,
};

const char TIFF_SUFFIX[] = ".tif";

// The name buffer of the generator holds prefix, three letters and a NUL in
// 8192 bytes; the path adds the suffix. A longer prefix is refused rather
// than cut, so no name can leave the buffer.
constexpr size_t kNameBuffer = 8192;
constexpr size_t kMaxPrefix = kNameBuffer - 3 - (sizeof TIFF_SUFFIX - 1) - 1;

// ------------------------------------------------------------ output names

constexpr long kNamesPerPrefix = 26L * 26 * 26;  // 17576
constexpr long kNamesPerFirstLetter = 26L * 26;  // 676

std::string fname;    // prefix, then the three sequence letters
int first = 1;
size_t fpnt = 0;      // where the three letters start
short defname = 0;    // 1: the default prefix "x" (then "y", "z") is in use
long fnum = 0;        // names generated since the last prefix change
long lastTurn = 0;    // fnum when the first sequence letter last changed

// Advances fname to the next name. False (with the message) when the names
// are used up.
bool newfilename() {
  if (first) {
    if (!fname.empty()) {
      fpnt = fname.size();
      defname = 0;
    } else {
      fname = "x";
      fpnt = 1;
      defname = 1;
    }
    fname.resize(fpnt + 3, 'a');
    first = 0;
  }
  if (fnum == kNamesPerPrefix) {
    if (!defname || fname[0] == 'z') {
      fprintf(stderr, "pixburst: too many files.\n");
      return false;
    }
    fname[0]++;
    fnum = 0;
  }
  if (fnum % kNamesPerFirstLetter == 0) {
    fname[fpnt] = fnum == 0 ? 'a' : static_cast<char>(fname[fpnt] + 1);
    lastTurn = fnum;
  }
  fname[fpnt + 1] = static_cast<char>('a' + (fnum - lastTurn) / 26);
  fname[fpnt + 2] = static_cast<char>('a' + fnum % 26);
  fnum++;
  return true;
}

// ------------------------------------------------------------ directory copy

template <typename T>
void copy1(TIFF* in, TIFF* out, ttag_t tag) {
  T v;
  if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
}

void copyFloat(TIFF* in, TIFF* out, ttag_t tag) {
  float v;
  if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, static_cast<double>(v));
}

void copyString(TIFF* in, TIFF* out, ttag_t tag) {
  char* s;  // borrowed from the input's directory
  if (TIFFGetField(in, tag, &s)) TIFFSetField(out, tag, s);
}

// Fields that say how the copied samples are to be read (chroma layout and
// conversion, colorimetry, inks, the range of float samples, the ICC
// profile). Without them the same
// bytes decode to other colours: a 1x1-subsampled YCbCr page would be read
// with the 2x2 default.
void cpInterpretation(TIFF* in, TIFF* out) {
  pix::cpTag(in, out, TIFFTAG_YCBCRSUBSAMPLING, 2, TIFF_SHORT);
  pix::cpTag(in, out, TIFFTAG_YCBCRPOSITIONING, 1, TIFF_SHORT);
  pix::cpTag(in, out, TIFFTAG_YCBCRCOEFFICIENTS, pix::kArray, TIFF_RATIONAL);
  pix::cpTag(in, out, TIFFTAG_REFERENCEBLACKWHITE, pix::kArray, TIFF_RATIONAL);
  pix::cpTag(in, out, TIFFTAG_WHITEPOINT, pix::kArray, TIFF_RATIONAL);
  pix::cpTag(in, out, TIFFTAG_PRIMARYCHROMATICITIES, pix::kArray, TIFF_RATIONAL);
  // After SamplesPerPixel and ExtraSamples, so the output reads only the
  // tables its colour channels need.
  pix::cpTag(in, out, TIFFTAG_TRANSFERFUNCTION, 4, TIFF_SHORT);
  pix::cpTag(in, out, TIFFTAG_INKSET, 1, TIFF_SHORT);
  pix::cpTag(in, out, TIFFTAG_NUMBEROFINKS, 1, TIFF_SHORT);
  pix::cpInkNames(in, out);
  pix::cpTag(in, out, TIFFTAG_DOTRANGE, 2, TIFF_SHORT);
  pix::cpTag(in, out, TIFFTAG_SMINSAMPLEVALUE, 1, TIFF_DOUBLE);
  pix::cpTag(in, out, TIFFTAG_SMAXSAMPLEVALUE, 1, TIFF_DOUBLE);
  uint32_t iccLen = 0;
  void* icc = nullptr;  // borrowed
  if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &iccLen, &icc) && iccLen && icc)
    TIFFSetField(out, TIFFTAG_ICCPROFILE, iccLen, icc);
}

const pix::RawCopyMessages kRawMessages = {nullptr, nullptr};

int pixcopy(TIFF* in, TIFF* out) {
  copy1<uint32_t>(in, out, TIFFTAG_SUBFILETYPE);
  copy1<uint32_t>(in, out, TIFFTAG_TILEWIDTH);
  copy1<uint32_t>(in, out, TIFFTAG_TILELENGTH);
  copy1<uint32_t>(in, out, TIFFTAG_IMAGEWIDTH);
  copy1<uint32_t>(in, out, TIFFTAG_IMAGELENGTH);
  copy1<uint16_t>(in, out, TIFFTAG_BITSPERSAMPLE);
  copy1<uint16_t>(in, out, TIFFTAG_SAMPLESPERPIXEL);
  uint16_t compression = COMPRESSION_NONE;
  if (TIFFGetField(in, TIFFTAG_COMPRESSION, &compression)) TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_JPEG) {
    uint32_t count = 0;
    void* table = nullptr;  // borrowed
    if (TIFFGetField(in, TIFFTAG_JPEGTABLES, &count, &table) && count && table)
      TIFFSetField(out, TIFFTAG_JPEGTABLES, count, table);
  }
  copy1<uint16_t>(in, out, TIFFTAG_PHOTOMETRIC);
  copy1<uint16_t>(in, out, TIFFTAG_PREDICTOR);
  copy1<uint16_t>(in, out, TIFFTAG_THRESHHOLDING);
  copy1<uint16_t>(in, out, TIFFTAG_FILLORDER);
  copy1<uint16_t>(in, out, TIFFTAG_ORIENTATION);
  copy1<uint16_t>(in, out, TIFFTAG_MINSAMPLEVALUE);
  copy1<uint16_t>(in, out, TIFFTAG_MAXSAMPLEVALUE);
  copyFloat(in, out, TIFFTAG_XRESOLUTION);
  copyFloat(in, out, TIFFTAG_YRESOLUTION);
  copy1<uint32_t>(in, out, TIFFTAG_GROUP3OPTIONS);
  copy1<uint32_t>(in, out, TIFFTAG_GROUP4OPTIONS);
  copy1<uint16_t>(in, out, TIFFTAG_RESOLUTIONUNIT);
  copy1<uint16_t>(in, out, TIFFTAG_PLANARCONFIG);
  copy1<uint32_t>(in, out, TIFFTAG_ROWSPERSTRIP);
  copyFloat(in, out, TIFFTAG_XPOSITION);
  copyFloat(in, out, TIFFTAG_YPOSITION);
  copy1<uint32_t>(in, out, TIFFTAG_IMAGEDEPTH);
  copy1<uint32_t>(in, out, TIFFTAG_TILEDEPTH);
  copy1<uint16_t>(in, out, TIFFTAG_SAMPLEFORMAT);
  {
    uint16_t n;
    uint16_t* v;  // borrowed
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &n, &v)) TIFFSetField(out, TIFFTAG_EXTRASAMPLES, n, v);
  }
  {
    uint16_t *r, *g, *b;  // borrowed
    if (TIFFGetField(in, TIFFTAG_COLORMAP, &r, &g, &b)) TIFFSetField(out, TIFFTAG_COLORMAP, r, g, b);
  }
  {
    uint16_t pg, npg;
    if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &pg, &npg)) TIFFSetField(out, TIFFTAG_PAGENUMBER, pg, npg);
  }
  copyString(in, out, TIFFTAG_ARTIST);
  copyString(in, out, TIFFTAG_IMAGEDESCRIPTION);
  copyString(in, out, TIFFTAG_MAKE);
  copyString(in, out, TIFFTAG_MODEL);
  copyString(in, out, TIFFTAG_SOFTWARE);
  copyString(in, out, TIFFTAG_DATETIME);
  copyString(in, out, TIFFTAG_HOSTCOMPUTER);
  copyString(in, out, TIFFTAG_PAGENAME);
  copyString(in, out, TIFFTAG_DOCUMENTNAME);
  copy1<uint32_t>(in, out, TIFFTAG_BADFAXLINES);
  copy1<uint16_t>(in, out, TIFFTAG_CLEANFAXDATA);
  copy1<uint32_t>(in, out, TIFFTAG_CONSECUTIVEBADFAXLINES);
  copy1<uint32_t>(in, out, TIFFTAG_FAXRECVPARAMS);
  copy1<uint32_t>(in, out, TIFFTAG_FAXRECVTIME);
  copyString(in, out, TIFFTAG_FAXSUBADDRESS);
  copyString(in, out, TIFFTAG_FAXDCS);
  cpInterpretation(in, out);
  return TIFFIsTiled(in) ? pix::cpTiles(in, out, kRawMessages) : pix::cpStrips(in, out, kRawMessages);
}

// ------------------------------------------------------------ files

// Opening an output with mode "w" truncates it: if the generated name is
// the input itself (pixburst xaaa.tif), the input would be lost.
bool isInput(const std::string& path, const struct stat& input) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == input.st_dev && st.st_ino == input.st_ino;
}

// A failed page leaves no half-written file behind: the handle is made
// read-only so closing it writes no directory, then the file goes.
void discardOutput(TIFF* out, const std::string& path) {
  TIFFSetMode(out, O_RDONLY);
  TIFFClose(out);
  unlink(path.c_str());
}

int burst(TIFF* in) {
  struct stat input;
  if (fstat(TIFFFileno(in), &input) != 0) {
    fprintf(stderr, "pixburst: %s: cannot stat the input\n", TIFFFileName(in));
    return kExitInputOpen;
  }
  const char* mode = TIFFIsBigEndian(in) ? "wb" : "wl";
  for (;;) {
    if (!newfilename()) return kExitTooManyFiles;
    std::string path = fname + TIFF_SUFFIX;
    if (isInput(path, input)) {
      fprintf(stderr, "pixburst: %s: output would overwrite the input\n", path.c_str());
      return kExitOutputOpen;
    }
    TIFF* out = TIFFOpen(path.c_str(), mode);
    if (!out) return kExitOutputOpen;
    if (!pixcopy(in, out) || !TIFFWriteDirectory(out)) {
      discardOutput(out, path);
      return kExitCopyFailed;
    }
    TIFFClose(out);
    if (TIFFLastDirectory(in)) break;
    // More directories are announced: one that cannot be read is a damaged
    // file, not the end of it.
    if (!TIFFReadDirectory(in)) {
      fprintf(stderr, "pixburst: %s: cannot read directory %u\n", TIFFFileName(in),
              static_cast<unsigned>(TIFFCurrentDirectory(in)) + 1);
      return kExitDirectoryUnreadable;
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  if (argc > 2) {
    if (std::strlen(argv[2]) > kMaxPrefix) {
      fprintf(stderr, "pixburst: prefix longer than %zu characters\n", kMaxPrefix);
      return kExitUsage;
    }
    fname = argv[2];
  }
  // "c": the library would otherwise present a large uncompressed strip as
  // several smaller ones, and the copy would no longer be the input's.
  TIFF* in = pix::openInputTiff(argv[1], "rc");
  if (!in) return kExitInputOpen;
  int status = burst(in);
  TIFFClose(in);
  return status;
}
