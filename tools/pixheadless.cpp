// pixheadless: wraps headerless raw samples into a single-directory TIFF.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include "common/compress.h"
#include "common/files.h"
#include "common/memory.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:H:w:l:b:d:LMp:si:o:h";

// WebP is accepted while options are parsed and judged later by refuseCodec in main, because the
// band count and sample type it depends on may come from options that follow -c.
const pix::CompressVariant kCompressDialect = {.words = pix::kJpegFamilyWords | pix::kModernWords | pix::CW_WEBP};
pix::CompressChoice choice = {.compression = pix::kCompressionUnchosen};  // unchosen: PackBits

// The nullptr entry marks the end of the list. The defaults quoted in the text repeat the initial
// values in Settings, so a change to one needs the same change in the other.
const char* const stuff[] = {
    "pixheadless --- tool for converting raw byte sequences in TIFF images",
    "usage: pixheadless [options] input.raw output.tif",
    "where options are:",
    " -L\t\tinput data has LSB2MSB bit order (default)",
    " -M\t\tinput data has MSB2LSB bit order",
    " -r #\t\tmake each strip have no more than # rows",
    " -H #\t\tsize of input image file header in bytes (0 by default)",
    " -w #\t\twidth of input image in pixels",
    " -l #\t\tlength of input image in lines",
    " -b #\t\tnumber of bands in input image (1 by default)",
    "",
    " -d data_type\ttype of samples in input image",
    "where data_type may be:",
    " byte\t\t8-bit unsigned integer (default)",
    " short\t\t16-bit unsigned integer",
    " long\t\t32-bit unsigned integer",
    " sbyte\t\t8-bit signed integer",
    " sshort\t\t16-bit signed integer",
    " slong\t\t32-bit signed integer",
    " float\t\t32-bit IEEE floating point",
    " double\t\t64-bit IEEE floating point",
    "",
    " -p photo\tphotometric interpretation (color space) of the input image",
    "where photo may be:",
    " miniswhite\twhite color represented with 0 value",
    " minisblack\tblack color represented with 0 value (default)",
    " rgb\t\timage has RGB color model",
    " cmyk\t\timage has CMYK (separated) color model",
    " ycbcr\t\timage has YCbCr color model",
    " cielab\t\timage has CIE L*a*b color model",
    " icclab\t\timage has ICC L*a*b color model",
    " itulab\t\timage has ITU L*a*b color model",
    "",
    " -s\t\tswap bytes fetched from input file",
    "",
    " -i config\ttype of samples interleaving in input image",
    "where config may be:",
    " pixel\t\tpixel interleaved data (default)",
    " band\t\tband interleaved data",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c jpeg[:opts]\tcompress output with JPEG encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "JPEG options:",
    " #\t\tset compression quality level (0-100, default 75)",
    " r\t\toutput color image as RGB rather than YCbCr",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    "",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    " -o out.tif\twrite output to out.tif",
    " -h\t\tthis help message",
    nullptr,
};

// PIXEL means the samples of one pixel lie side by side in the input. BAND means whole planes
// follow one another: all rows of band 0, then all rows of band 1, and so on. The output is
// written as PLANARCONFIG_CONTIG in both cases.
enum InterleavingType { PIXEL = 0, BAND = 1 };

// Several names share the value -1, so a status tells success from failure but not one early
// failure from another. After convert, main compares against kExitOk alone. A shell on a POSIX
// system sees -1 as 255.
enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,       // the size cannot be found, a bad number, incomplete data, a failed row
  kExitUsage = -1,
  kExitInput = -1,        // cannot be opened
  kExitOutput = -1,       // cannot be created
};

const char* progname = "pixheadless";

// One option word and the constant it selects. n is the length of word without its terminating
// null, and lookup compares just that many characters, so a new entry must keep the two in step.
struct Word {
  const char* word;
  size_t n;
  int value;
};

const Word kTypes[] = {
    {"byte", 4, TIFF_BYTE},     {"short", 5, TIFF_SHORT},   {"long", 4, TIFF_LONG},
    {"sbyte", 5, TIFF_SBYTE},   {"sshort", 6, TIFF_SSHORT}, {"slong", 5, TIFF_SLONG},
    {"float", 5, TIFF_FLOAT},   {"double", 6, TIFF_DOUBLE},
};

const Word kPhotometrics[] = {
    {"miniswhite", 10, PHOTOMETRIC_MINISWHITE}, {"minisblack", 10, PHOTOMETRIC_MINISBLACK},
    {"rgb", 3, PHOTOMETRIC_RGB},                {"cmyk", 4, PHOTOMETRIC_SEPARATED},
    {"ycbcr", 5, PHOTOMETRIC_YCBCR},            {"cielab", 6, PHOTOMETRIC_CIELAB},
    {"icclab", 6, PHOTOMETRIC_ICCLAB},          {"itulab", 6, PHOTOMETRIC_ITULAB},
};

// The first entry whose word is a prefix of arg wins. "shorter" therefore selects "short", while
// "sho" matches nothing because the comparison covers five characters. An entry that is a prefix
// of another would have to come after it. An unmatched word yields the fallback without a message.
template <size_t N>
int lookup(const Word (&table)[N], const char* arg, int fallback) {
  for (const Word& w : table)
    if (std::strncmp(arg, w.word, w.n) == 0) return w.value;
  return fallback;
}

// ---------------------------------------------------------------- input

// Reads exactly n bytes at `off`; false on error or short data.
bool readAt(int fd, off_t off, uint8_t* buf, size_t n) {
  // pread may deliver fewer bytes than asked for, so the loop moves the buffer, count and offset
  // on together until nothing is left. An interrupted call is retried. A return of 0 means end of
  // file and counts as failure, so a caller gets either the full n bytes or false. On false the
  // buffer may be partly filled.
  while (n > 0) {
    ssize_t got = pread(fd, buf, n, off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
    off += got;
  }
  return true;
}

// `n` samples; a whole row of many bands can hold more than 2^32 of them.
void swapBytesInScanline(void* buf, tmsize_t n, TIFFDataType dtype) {
  // Signed and unsigned types of one width share a case because swapping depends on the size
  // alone. The 8-bit types reach the default and stay as they are.
  switch (dtype) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
      TIFFSwabArrayOfShort(static_cast<uint16_t*>(buf), n);
      break;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:  // 32-bit values swap like longs
      TIFFSwabArrayOfLong(static_cast<uint32_t*>(buf), n);
      break;
    case TIFF_DOUBLE:
      TIFFSwabArrayOfDouble(static_cast<double*>(buf), n);
      break;
    default:
      break;
  }
}

// Copying the bytes out avoids reading a byte buffer through a pointer of another type, which the
// language does not allow for these sample types and which could also be misaligned.
template <typename T>
double sampleAt(const uint8_t* p, uint32_t i) {
  T v;
  std::memcpy(&v, p + static_cast<size_t>(i) * sizeof(T), sizeof(T));
  return static_cast<double>(v);
}

// Widening to double lets correlation use one formula for all sample types; it represents the
// 32-bit integers exactly. TIFF_BYTE is handled by the default case.
double sampleOf(const uint8_t* p, uint32_t i, TIFFDataType dtype) {
  switch (dtype) {
    case TIFF_SHORT: return sampleAt<uint16_t>(p, i);
    case TIFF_LONG: return sampleAt<uint32_t>(p, i);
    case TIFF_SBYTE: return sampleAt<int8_t>(p, i);
    case TIFF_SSHORT: return sampleAt<int16_t>(p, i);
    case TIFF_SLONG: return sampleAt<int32_t>(p, i);
    case TIFF_FLOAT: return sampleAt<float>(p, i);
    case TIFF_DOUBLE: return sampleAt<double>(p, i);
    default: return sampleAt<uint8_t>(p, i);
  }
}

// Pearson correlation of two lines of n samples.
double correlation(const uint8_t* buf1, const uint8_t* buf2, uint32_t n_elem, TIFFDataType dtype) {
  // One pass gathers the sums, and the means are removed afterwards. For x = 1, 2, 3 and y = 2, 4,
  // 6 the sums are X = 6, Y = 12, X2 = 14, Y2 = 56 and XY = 28. The means are 2 and 4, so D1 = 14
  // - 12 = 2, D2 = 56 - 48 = 8, and the result is (28 - 24) / sqrt(16) = 1.
  double X = 0, Y = 0, X2 = 0, Y2 = 0, XY = 0;
  for (uint32_t i = 0; i < n_elem; i++) {
    double x = sampleOf(buf1, i, dtype), y = sampleOf(buf2, i, dtype);
    X += x;
    Y += y;
    X2 += x * x;
    Y2 += y * y;
    XY += x * y;
  }
  double M1 = X / n_elem, M2 = Y / n_elem;
  double D1 = X2 - M1 * M1 * n_elem, D2 = Y2 - M2 * M2 * n_elem;
  // The factor 1/n of the covariance and of both variances cancels, so it is left out. With a
  // single sample the numerator and both D terms are 0, and 0/0 gives a NaN, which the caller has
  // to cope with.
  return (XY - M1 * M2 * n_elem) / std::sqrt(D1 * D2);
}

// Derives the missing dimensions from the file size. Negative on error.
// Both dimensions from the data alone: of the divisors of the sample count
// with an aspect within 1:40 and 40:1, the width whose two middle lines
// correlate best. False after a message when none is found.
bool guessBothDimensions(int fd, TIFFDataType dtype, off_t hdr_size, int swab, uint64_t imagesize,
                         uint32_t* width, uint32_t* length) {
  const uint64_t depth = static_cast<uint64_t>(TIFFDataWidth(dtype));
  // With width / height = a and width * height = imagesize, the width is sqrt(imagesize * a); a
  // runs from 1/40 to 40. For 10000 pixels the search starts at sqrt(250), cut to 15, and stops
  // before sqrt(400000), about 632. The first divisor tried is 16 (625 rows) and the last is 625
  // (16 rows).
  const float kRatio = 40.0f;
  std::fprintf(stderr, "Image width and height are not specified.\n");
  float best = 0;
  uint32_t w = static_cast<uint32_t>(std::sqrt(static_cast<float>(imagesize) / kRatio));
  // Below 40 pixels the square root is cut to 0, and a width of 0 would divide by zero in the
  // modulo that follows.
  if (w < 1) w = 1;
  const float wmax = std::sqrt(static_cast<float>(imagesize) * kRatio);
  std::vector<uint8_t> lines;
  for (; static_cast<float>(w) < wmax; w++) {
    if (imagesize % w != 0) continue;
    const uint64_t h = imagesize / w;
    const uint64_t linebytes = w * depth;
    // Both lines are fetched with one read and lie back to back: the first at the start of the
    // buffer, the second at linebytes.
    lines.resize(2 * linebytes);
    // A candidate whose two lines run past the data cannot be judged.
    if (!readAt(fd, hdr_size + static_cast<off_t>((h / 2) * linebytes), lines.data(),
                lines.size()))
      continue;
    // The correlation works on sample values, so foreign byte order has to be undone first, just
    // as convert does for the rows it writes.
    if (swab) {
      swapBytesInScanline(lines.data(), w, dtype);
      swapBytesInScanline(lines.data() + linebytes, w, dtype);
    }
    // The absolute value lets a strong inverse relation between the lines count as much as a
    // direct one.
    float r = std::fabs(static_cast<float>(
        correlation(lines.data(), lines.data() + linebytes, w, dtype)));
    // The strict comparison keeps the smaller width on a tie. It is also false for a NaN, so a
    // candidate whose correlation is undefined, such as a width of 1, is passed over.
    if (r > best) {
      best = r;
      *width = w;
      *length = static_cast<uint32_t>(std::min<uint64_t>(h, 0xFFFFFFFFu));
    }
  }
  std::fprintf(stderr, "Width is guessed as %lu, height is guessed as %lu.\n",
               static_cast<unsigned long>(*width), static_cast<unsigned long>(*length));
  // The caller enters with both dimensions at 0, and they stay so if no candidate was accepted,
  // for example when there are no pixels at all and the loop does not run.
  if (*width == 0 || *length == 0) {
    std::fprintf(stderr, "Cannot guess the image size.\n");
    return false;
  }
  return true;
}

// Fills in the dimensions -w and -l left at 0, and checks that the data
// hold the image. False after a message.
bool guessSize(int fd, TIFFDataType dtype, off_t hdr_size, uint32_t nbands, int swab,
               uint32_t* width, uint32_t* length) {
  // The depth is in bytes per sample. It and nbands are divisors below, so nbands must be at least
  // 1, which main has checked.
  const uint64_t depth = static_cast<uint64_t>(TIFFDataWidth(dtype));
  struct stat st;
  if (fstat(fd, &st) < 0) {
    std::fprintf(stderr, "%s: Cannot stat input file.\n", progname);
    return false;
  }
  // This must come before the subtraction below: a negative difference cast to an unsigned type
  // would become a huge pixel count. A header exactly as long as the file passes here and leaves 0
  // pixels, which is refused further down.
  if (st.st_size < hdr_size) {
    std::fprintf(stderr, "Too large header size specified.\n");
    return false;
  }
  // This counts pixels, not samples or bytes, and the divisions round down. A file of 1000 bytes
  // with a 100-byte header and 3 bands of 16-bit samples gives 900 / 3 / 2 = 150 pixels. With a
  // width of 40 that makes 150 / 40 = 3 rows, and the remaining 30 pixels are ignored.
  const uint64_t imagesize = static_cast<uint64_t>(st.st_size - hdr_size) / nbands / depth;

  if (*width != 0 && *length == 0) {
    std::fprintf(stderr, "Image height is not specified.\n");
    *length = static_cast<uint32_t>(std::min<uint64_t>(imagesize / *width, 0xFFFFFFFFu));
    std::fprintf(stderr, "Height is guessed as %lu.\n", static_cast<unsigned long>(*length));
  } else if (*width == 0 && *length != 0) {
    std::fprintf(stderr, "Image width is not specified.\n");
    *width = static_cast<uint32_t>(std::min<uint64_t>(imagesize / *length, 0xFFFFFFFFu));
    std::fprintf(stderr, "Width is guessed as %lu.\n", static_cast<unsigned long>(*width));
  } else if (*width == 0 && *length == 0) {
    return guessBothDimensions(fd, dtype, hdr_size, swab, imagesize, width, length);
  } else {
    // With both dimensions given nothing is derived, and the file just has to be long enough;
    // extra bytes at its end are accepted. The product and the sum go through checked helpers, so
    // dimensions too large to multiply are refused instead of wrapping round to a small size that
    // the file would satisfy.
    uint64_t need = 0, total = 0;
    if (!pix::checkedSize({nbands, depth, *width, *length}, &need) ||
        !pix::addOk(need, static_cast<uint64_t>(hdr_size), &total) ||
        static_cast<uint64_t>(st.st_size) < total) {
      std::fprintf(stderr, "Input file too small.\n");
      return false;
    }
  }
  // A derived dimension of 0 means the data do not fill even one row.
  if (*width == 0 || *length == 0) {
    std::fprintf(stderr, "Input file too small.\n");
    return false;
  }
  return true;
}

// What the command line asks for. A width or length of 0 means "derive it from the file": main
// passes both to guessSize, and after that succeeds neither is 0. convert relies on this and takes
// the settings as const.
struct Settings {
  uint32_t width = 0, length = 0, nbands = 1;
  off_t hdr_size = 0;
  TIFFDataType dtype = TIFF_BYTE;
  int swab = 0;
  InterleavingType interleaving = PIXEL;
  uint32_t rowsperstrip = 0xFFFFFFFF;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t fillorder = FILLORDER_LSB2MSB;
};

// BITSPERSAMPLE alone cannot tell a 32-bit float from a signed or unsigned 32-bit integer, so this
// value goes into the SAMPLEFORMAT tag. main also hands it to refuseCodec.
uint16_t sampleFormat(TIFFDataType dtype) {
  switch (dtype) {
    case TIFF_BYTE:
    case TIFF_SHORT:
    case TIFF_LONG:
      return SAMPLEFORMAT_UINT;
    case TIFF_SBYTE:
    case TIFF_SSHORT:
    case TIFF_SLONG:
      return SAMPLEFORMAT_INT;
    case TIFF_FLOAT:
    case TIFF_DOUBLE:
      return SAMPLEFORMAT_IEEEFP;
    default:
      return SAMPLEFORMAT_VOID;
  }
}

// Writes the directory and moves the samples. Returns an exit status; on
// failure the caller removes the incomplete output.
Exit convert(int fd, const char* inname, TIFF* out, const char* outname, const Settings& s) {
  const uint32_t depth = static_cast<uint32_t>(TIFFDataWidth(s.dtype));
  // A local copy, because the tag written may differ from what -p asked for.
  uint16_t photometric = s.photometric;

  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, s.length);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(s.nbands));
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(depth * 8));
  TIFFSetField(out, TIFFTAG_FILLORDER, s.fillorder);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // For JPEG in this colour mode the samples handed over remain RGB and libtiff's codec converts
  // them, so the directory has to describe the stored data, which is YCbCr.
  if (choice.compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_RGB &&
      choice.jpegcolormode == JPEGCOLORMODE_RGB)
    photometric = PHOTOMETRIC_YCBCR;
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(out, TIFFTAG_SAMPLEFORMAT, sampleFormat(s.dtype));
  // The default is filled in on a copy, which leaves the global choice with its "unchosen" mark.
  pix::CompressChoice c = choice;
  if (c.compression == pix::kCompressionUnchosen) c.compression = COMPRESSION_PACKBITS;
  pix::setCompressionFields(out, c);
  const uint16_t compression = c.compression;
  // Full-resolution YCbCr samples: without this, readers assume the 2x2
  // default subsampling.
  if (photometric == PHOTOMETRIC_YCBCR && compression != COMPRESSION_JPEG)
    TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);

  // rowbuf is sized from this product while TIFFWriteScanline reads as many bytes as the library
  // computes from the tags, so the two must agree. The comparison also catches values that did not
  // fit their tag: 65537 bands become 1 in the 16-bit SAMPLESPERPIXEL, and the sizes then differ.
  // It has to follow the tags set above, on which the library's figure depends.
  uint64_t rowbytes = 0;
  if (!pix::checkedSize({s.width, s.nbands, depth}, &rowbytes, pix::kMaxAlloc) ||
      TIFFScanlineSize64(out) != rowbytes) {
    std::fprintf(stderr, "%s: %s: Image dimensions not supported by TIFF.\n", progname, inname);
    return kExitFailure;
  }
  std::vector<uint8_t> bandbuf;
  std::vector<uint8_t> rowbuf;
  // Band input needs one extra buffer, holding one row of one band; pixel input is read straight
  // into rowbuf.
  if (s.interleaving == BAND) bandbuf.resize(static_cast<size_t>(s.width) * depth);
  rowbuf.resize(static_cast<size_t>(rowbytes));

  // The codec has a say in this value, so the compression must already be set. The initial
  // 0xFFFFFFFF leaves the choice of strip height to the library. The result can exceed the image,
  // for instance when JPEG rounds up to whole blocks, hence the limit to the length.
  uint32_t rps = TIFFDefaultStripSize(out, s.rowsperstrip);
  if (rps > s.length) rps = s.length;
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);

  // Size in bytes of one row of one band. Its 64-bit type matters as well, since the band offsets
  // below are multiplied with it and can pass 4 GB.
  const uint64_t bandrow = static_cast<uint64_t>(s.width) * depth;
  for (uint32_t row = 0; row < s.length; row++) {
    bool ok = true;
    if (s.interleaving == PIXEL) {
      // rowbytes is 64 bits wide, so the product is too, although row is not.
      off_t off = s.hdr_size + static_cast<off_t>(row * rowbytes);
      ok = readAt(fd, off, rowbuf.data(), rowbuf.size());
      if (ok && s.swab)
        swapBytesInScanline(rowbuf.data(), static_cast<tmsize_t>(s.width) * s.nbands, s.dtype);
    } else {
      for (uint32_t b = 0; ok && b < s.nbands; b++) {
        // length * b rows of earlier bands come before this one. With 50 rows, a width of 100 and
        // 2-byte samples, bandrow is 200, and row 3 of band 1 starts (50 * 1 + 3) * 200 = 10600
        // bytes after the header.
        off_t off = s.hdr_size +
                    static_cast<off_t>((static_cast<uint64_t>(s.length) * b + row) * bandrow);
        ok = readAt(fd, off, bandbuf.data(), bandbuf.size());
        if (!ok) break;
        if (s.swab) swapBytesInScanline(bandbuf.data(), s.width, s.dtype);
        // Spreads the band over the pixels of the row. With 3 bands of 2 bytes the step is 6, so
        // band 1 fills bytes 2, 8, 14 and so on, and the other bands fill the gaps between them.
        uint8_t* dst = rowbuf.data() + static_cast<size_t>(b) * depth;
        const uint8_t* src = bandbuf.data();
        const size_t step = static_cast<size_t>(s.nbands) * depth;
        for (uint32_t i = 0; i < s.width; i++, dst += step, src += depth)
          std::memcpy(dst, src, depth);
      }
    }
    // Both layouts report a failed or short read here. Rows already written stay in the output,
    // which main then deletes.
    if (!ok) {
      std::fprintf(stderr, "%s: %s: scanline %lu: Read error.\n", progname, inname,
                   static_cast<unsigned long>(row));
      return kExitFailure;
    }
    if (TIFFWriteScanline(out, rowbuf.data(), row, 0) < 0) {
      std::fprintf(stderr, "%s: %s: scanline %lu: Write error.\n", progname, outname,
                   static_cast<unsigned long>(row));
      return kExitFailure;
    }
  }
  // Flushing here brings out errors in the data still buffered while they can be reported;
  // TIFFClose returns no status.
  if (!TIFFFlush(out)) {
    std::fprintf(stderr, "%s: %s: Write error.\n", progname, outname);
    return kExitFailure;
  }
  return kExitOk;
}

// A number that must not be negative; false (with a message) otherwise.
bool nonNegative(const char* what, int v) {
  if (v >= 0) return true;
  std::fprintf(stderr, "%s: Invalid %s %d.\n", progname, what, v);
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  Settings s;
  // These are held as int until they have been checked: once cast to uint32_t, a -1 would pass for
  // a width of 4294967295.
  int width = 0, length = 0, nbands = 1, hdr = 0;
  const char* outfilename = nullptr;
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'r': s.rowsperstrip = static_cast<uint32_t>(std::atoi(optarg)); break;
      case 'H': hdr = std::atoi(optarg); break;
      case 'w': width = std::atoi(optarg); break;
      case 'l': length = std::atoi(optarg); break;
      case 'b': nbands = std::atoi(optarg); break;
      // An unknown type name is taken as byte, and an unknown photometric name below as
      // minisblack, both without a message.
      case 'd': s.dtype = static_cast<TIFFDataType>(lookup(kTypes, optarg, TIFF_BYTE)); break;
      case 'L': s.fillorder = FILLORDER_LSB2MSB; break;
      case 'M': s.fillorder = FILLORDER_MSB2LSB; break;
      case 'p':
        s.photometric = static_cast<uint16_t>(lookup(kPhotometrics, optarg, PHOTOMETRIC_MINISBLACK));
        break;
      case 's': s.swab = 1; break;
      case 'i':
        // Only the word "band" itself picks bands; anything else, pixels.
        s.interleaving = std::strncmp(optarg, "band", 6) == 0 ? BAND : PIXEL;
        break;
      case 'o': outfilename = optarg; break;
      case 'h':
        pix::printUsage(stuff);
        return kExitUsage;
      default: break;  // getopt has already complained
    }
  }
  if (argc - optind < 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }

  // 0 is allowed for width and length because guessSize reads it as "not given". Checking stops at
  // the first bad value, so one message appears.
  if (!nonNegative("width", width) || !nonNegative("length", length) ||
      !nonNegative("header size", hdr))
    return kExitFailure;
  // 0 bands is refused as well, since guessSize divides by this number.
  if (nbands < 1) {
    std::fprintf(stderr, "%s: Invalid number of bands %d.\n", progname, nbands);
    return kExitFailure;
  }
  s.width = static_cast<uint32_t>(width);
  s.length = static_cast<uint32_t>(length);
  s.nbands = static_cast<uint32_t>(nbands);
  s.hdr_size = hdr;

  // "-": standard input through a temporary copy, standard output from a
  // temporary file once the image is complete.
  pix::Spool inSpool, outSpool;
  // inname is what the user typed and appears in messages; inPath is the file really opened. They
  // can differ when the input is standard input.
  const char* inname = argv[optind];  // for messages: "-" as given
  const char* inPath = pix::inputPath(progname, inname, inSpool);
  if (!inPath) return kExitInput;
  pix::FilePtr in(std::fopen(inPath, "rb"));
  if (!in) {
    std::fprintf(stderr, "%s: %s: Cannot open input file.\n", progname, inname);
    return kExitInput;
  }
  // The descriptor still belongs to `in`, which therefore has to stay open until convert has
  // returned.
  const int fd = fileno(in.get());  // read with pread only
  // This runs before any output is opened, so a size that cannot be settled leaves an existing
  // output file untouched.
  if (!guessSize(fd, s.dtype, s.hdr_size, s.nbands, s.swab, &s.width, &s.length)) return kExitFailure;
  // The name given with -o wins over the second operand, whose presence was checked above.
  const char* const outArg = outfilename ? outfilename : argv[optind + 1];
  // WebP holds only 8-bit unsigned RGB or RGBA: said before any file is made.
  if (pix::refuseCodec(progname, choice,
                       {.bps = static_cast<uint16_t>(TIFFDataWidth(s.dtype) * 8),
                        .spp = static_cast<uint16_t>(std::min<uint32_t>(s.nbands, 0xFFFF)),
                        .sampleformat = sampleFormat(s.dtype),
                        .width = s.width}))
    return kExitFailure;
  const char* outname = pix::outputPath(progname, outArg, outSpool);
  if (!outname) return kExitOutput;
  // Opening the output truncates it: the input itself (through a link too)
  // would be destroyed before it is read.
  if (pix::outputIsAnInput(progname, &inPath, 1, outname)) return kExitOutput;
  // The checks on size, codec and input/output identity all lie above this line, because "w"
  // truncates an existing file.
  pix::TiffPtr out(TIFFOpen(outname, "w"));
  if (!out) {
    std::fprintf(stderr, "%s: %s: Cannot open file for output.\n", progname, outname);
    return kExitOutput;
  }
  const Exit status = convert(fd, inname, out.get(), outname, s);
  // The TIFF is closed before its file is deleted or handed to finishOutput, which needs the
  // complete image on disk.
  out.reset();
  // An incomplete image must not pass for a result.
  if (status != kExitOk) unlink(outname);
  else if (!pix::finishOutput(progname, outArg, outSpool)) return kExitFailure;
  return status;
}
