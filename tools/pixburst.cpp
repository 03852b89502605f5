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

#include "common/codecs.h"
#include "common/compress.h"
#include "common/metadata.h"
#include "common/rawcopy.h"
#include "common/tagcopy.h"
#include "common/memory.h"
#include "common/opening.h"
#include "common/stdstreams.h"

namespace {

// ------------------------------------------------------------ exit statuses

enum Exit : int {
  kExitOk = 0,
  kExitOutputNames = 1,     // too many output files: the prefix's names are used up
  kExitInputDamaged = 251,  // a directory after the first cannot be read
  kExitInput = 252,         // the input cannot be opened or is not a TIFF file
  kExitUsage = 253,         // also a prefix too long for the name buffer
  kExitOutput = 254,        // an output cannot be created, or is the input
  kExitFailure = 255,       // a page's data or directory cannot be copied
  kExitNoMemory = 255,
  kExitUnsupported = 255,   // old-style JPEG, whose data the library keeps to itself
};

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

// The name generator of a run.
struct Names {
  std::string fname;     // prefix, then the three sequence letters
  bool first = true;
  size_t fpnt = 0;       // where the three letters start
  bool defname = false;  // the default prefix "x" (then "y", "z") is in use
  long fnum = 0;         // names generated since the last prefix change
  long lastTurn = 0;     // fnum when the first sequence letter last changed
};

// Advances n.fname to the next name. False (with the message) when the
// names are used up.
bool newfilename(Names& n) {
  if (n.first) {
    if (!n.fname.empty()) {
      n.fpnt = n.fname.size();
      n.defname = false;
    } else {
      n.fname = "x";
      n.fpnt = 1;
      n.defname = true;
    }
    n.fname.resize(n.fpnt + 3, 'a');
    n.first = false;
  }
  if (n.fnum == kNamesPerPrefix) {
    if (!n.defname || n.fname[0] == 'z') {
      fprintf(stderr, "pixburst: too many files.\n");
      return false;
    }
    n.fname[0]++;
    n.fnum = 0;
  }
  if (n.fnum % kNamesPerFirstLetter == 0) {
    n.fname[n.fpnt] = n.fnum == 0 ? 'a' : static_cast<char>(n.fname[n.fpnt] + 1);
    n.lastTurn = n.fnum;
  }
  n.fname[n.fpnt + 1] = static_cast<char>('a' + (n.fnum - n.lastTurn) / 26);
  n.fname[n.fpnt + 2] = static_cast<char>('a' + n.fnum % 26);
  n.fnum++;
  return true;
}

// ------------------------------------------------------------ directory copy

// The fields of a page in the order they are copied, up to Compression
// and after it (JPEGTables goes between, with JPEG data only).
const pix::cpTagRec kHeadTags[] = {
    {TIFFTAG_SUBFILETYPE, 1, TIFF_LONG},     {TIFFTAG_TILEWIDTH, 1, TIFF_LONG},
    {TIFFTAG_TILELENGTH, 1, TIFF_LONG},      {TIFFTAG_IMAGEWIDTH, 1, TIFF_LONG},
    {TIFFTAG_IMAGELENGTH, 1, TIFF_LONG},     {TIFFTAG_BITSPERSAMPLE, 1, TIFF_SHORT},
    {TIFFTAG_SAMPLESPERPIXEL, 1, TIFF_SHORT}, {TIFFTAG_COMPRESSION, 1, TIFF_SHORT},
};
const pix::cpTagRec kBodyTags[] = {
    {TIFFTAG_PHOTOMETRIC, 1, TIFF_SHORT},
    {TIFFTAG_PREDICTOR, 1, TIFF_SHORT},
    {TIFFTAG_THRESHHOLDING, 1, TIFF_SHORT},
    {TIFFTAG_FILLORDER, 1, TIFF_SHORT},
    {TIFFTAG_ORIENTATION, 1, TIFF_SHORT},
    {TIFFTAG_MINSAMPLEVALUE, 1, TIFF_SHORT},
    {TIFFTAG_MAXSAMPLEVALUE, 1, TIFF_SHORT},
    {TIFFTAG_XRESOLUTION, 1, TIFF_RATIONAL},
    {TIFFTAG_YRESOLUTION, 1, TIFF_RATIONAL},
    {TIFFTAG_GROUP3OPTIONS, 1, TIFF_LONG},
    {TIFFTAG_GROUP4OPTIONS, 1, TIFF_LONG},
    {TIFFTAG_RESOLUTIONUNIT, 1, TIFF_SHORT},
    {TIFFTAG_PLANARCONFIG, 1, TIFF_SHORT},
    {TIFFTAG_ROWSPERSTRIP, 1, TIFF_LONG},
    {TIFFTAG_XPOSITION, 1, TIFF_RATIONAL},
    {TIFFTAG_YPOSITION, 1, TIFF_RATIONAL},
    {TIFFTAG_IMAGEDEPTH, 1, TIFF_LONG},
    {TIFFTAG_TILEDEPTH, 1, TIFF_LONG},
    {TIFFTAG_SAMPLEFORMAT, 1, TIFF_SHORT},
    {TIFFTAG_EXTRASAMPLES, pix::kArray, TIFF_SHORT},
    {TIFFTAG_COLORMAP, 4, TIFF_SHORT},
    {TIFFTAG_PAGENUMBER, 2, TIFF_SHORT},
    {TIFFTAG_ARTIST, 1, TIFF_ASCII},
    {TIFFTAG_IMAGEDESCRIPTION, 1, TIFF_ASCII},
    {TIFFTAG_MAKE, 1, TIFF_ASCII},
    {TIFFTAG_MODEL, 1, TIFF_ASCII},
    {TIFFTAG_SOFTWARE, 1, TIFF_ASCII},
    {TIFFTAG_DATETIME, 1, TIFF_ASCII},
    {TIFFTAG_HOSTCOMPUTER, 1, TIFF_ASCII},
    {TIFFTAG_PAGENAME, 1, TIFF_ASCII},
    {TIFFTAG_DOCUMENTNAME, 1, TIFF_ASCII},
    {TIFFTAG_BADFAXLINES, 1, TIFF_LONG},
    {TIFFTAG_CLEANFAXDATA, 1, TIFF_SHORT},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_LONG},
    {TIFFTAG_FAXRECVPARAMS, 1, TIFF_LONG},
    {TIFFTAG_FAXRECVTIME, 1, TIFF_LONG},
    {TIFFTAG_FAXSUBADDRESS, 1, TIFF_ASCII},
    {TIFFTAG_FAXDCS, 1, TIFF_ASCII},
};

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

// Copies the current directory of `in` to `out`: its fields, then its
// strips or tiles as stored.
bool copyDirectory(TIFF* in, TIFF* out) {
  // The EXIF and GPS copies go first: writing them starts the output's
  // directory anew.
  uint64_t exif = 0, gps = 0;
  pix::writeExifGps(in, out, &exif, &gps);
  pix::cpTags(in, out, kHeadTags);
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_JPEG) {
    uint32_t count = 0;
    void* table = nullptr;  // borrowed
    if (TIFFGetField(in, TIFFTAG_JPEGTABLES, &count, &table) && count && table)
      TIFFSetField(out, TIFFTAG_JPEGTABLES, count, table);
  }
  pix::cpTags(in, out, kBodyTags);
  cpInterpretation(in, out);
  pix::cpMetadataTags(in, out, pix::kMetaDocument | pix::kMetaGeo);
  if (exif) TIFFSetField(out, TIFFTAG_EXIFIFD, exif);
  if (gps) TIFFSetField(out, TIFFTAG_GPSIFD, gps);
  // Raw LERC data are decoded with the parameters they were made with.
  pix::keepCodecSettings(in, out);
  const int copied = TIFFIsTiled(in) ? pix::cpTiles(in, out, kRawMessages) : pix::cpStrips(in, out, kRawMessages);
  return copied != 0;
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
void discardOutput(pix::TiffPtr& out, const std::string& path) {
  TIFFSetMode(out.get(), O_RDONLY);
  out.reset();
  unlink(path.c_str());
}

// The library hands out no raw data of old-style JPEG pages (it
// reassembles them into a new JPEG stream only when decoding), so they
// cannot be split without decoding.
bool rawCopyable(TIFF* in) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_OJPEG) return true;
  fprintf(stderr, "pixburst: %s: directory %u is old-style JPEG, whose data the library does not hand out undecoded\n",
          TIFFFileName(in), static_cast<unsigned>(TIFFCurrentDirectory(in)));
  return false;
}

// Splits `in` into files named from `names` (the prefix set).
Exit burst(TIFF* in, Names& names) {
  struct stat input;
  if (fstat(TIFFFileno(in), &input) != 0) {
    fprintf(stderr, "pixburst: %s: cannot stat the input\n", TIFFFileName(in));
    return kExitInput;
  }
  const char* mode = TIFFIsBigEndian(in) ? "wb" : "wl";
  for (;;) {
    if (!newfilename(names)) return kExitOutputNames;
    if (!rawCopyable(in)) return kExitUnsupported;
    std::string path = names.fname + TIFF_SUFFIX;
    if (isInput(path, input)) {
      fprintf(stderr, "pixburst: %s: output would overwrite the input\n", path.c_str());
      return kExitOutput;
    }
    pix::TiffPtr out(TIFFOpen(path.c_str(), mode));
    if (!out) return kExitOutput;
    if (!copyDirectory(in, out.get()) || !TIFFWriteDirectory(out.get())) {
      discardOutput(out, path);
      return kExitFailure;
    }
    out.reset();
    if (TIFFLastDirectory(in)) break;
    // More directories are announced: one that cannot be read is a damaged
    // file, not the end of it. Its number is the one asked for, counted
    // from 0 as the library counts: a failed read may or may not have moved
    // the count.
    const unsigned next = static_cast<unsigned>(TIFFCurrentDirectory(in)) + 1;
    if (!TIFFReadDirectory(in)) {
      fprintf(stderr, "pixburst: %s: cannot read directory %u\n", TIFFFileName(in), next);
      return kExitInputDamaged;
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
  Names names;
  if (argc > 2) {
    if (std::strlen(argv[2]) > kMaxPrefix) {
      fprintf(stderr, "pixburst: prefix longer than %zu characters\n", kMaxPrefix);
      return kExitUsage;
    }
    names.fname = argv[2];
  }
  // "c": the library would otherwise present a large uncompressed strip as
  // several smaller ones, and the copy would no longer be the input's.
  // "-" is standard input through a temporary copy (the library seeks),
  // removed as soon as it is open: the same-file check uses the handle.
  pix::TiffPtr in;
  {
    pix::Spool inSpool;
    const char* inPath = pix::inputPath("pixburst", argv[1], inSpool);
    if (!inPath) return kExitInput;
    in.reset(pix::openInput(inPath, "rc"));
  }
  if (!in) return kExitInput;
  return burst(in.get(), names);
}
