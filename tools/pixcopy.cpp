// pixcopy: copies the image directories of TIFF files into one output file,
// optionally re-encoding them (compression, strips or tiles, planar layout,
// fill and byte order), selecting directories, appending, renumbering pages
// and subtracting a dark-frame image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tiffio.h>

#include "common/compress.h"
#include "common/tagcopy.h"
#include "common/tiffopen.h"
#include "common/util.h"

namespace {

// ------------------------------------------------------------ exit statuses

constexpr int kExitOk = 0;
// These values leave main unchanged, and the system keeps only the low eight bits of an exit
// status. That is why a negative value shows up in the shell as the number beside it: -7 + 256 =
// 249, -4 + 256 = 252.
constexpr int kExitCopyFailed = 1;   // offset, copy or directory write failed
constexpr int kExitBiasLayout = -7;  // 249: bias tiled or not single-sample
// Also the result of a malformed directory list after -b, or of a listed number the file does not
// have: parseOptions looks only at the null handle from openSrcImage, not at the reason it stores.
constexpr int kExitBiasOpen = -5;    // 251
constexpr int kExitBadList = -4;     // 252: malformed directory list
// Also covers an input that opened but lacks the first directory listed for it. openSrcImage then
// returns null with LIST_DONE, and run turns only LIST_MALFORMED into kExitBadList.
constexpr int kExitInputOpen = -3;   // 253
constexpr int kExitOutputOpen = -2;  // 254: also a second -b, output is an input

// ------------------------------------------------------------ options

const char kOptString[] = ",:b:c:f:l:o:z:p:r:w:aistBLMCx8";

const char* const stuff[] = {
    "usage: pixcopy [options] input... output",
    "where options are:",
    " -a\t\tappend to output instead of overwriting",
    " -8\t\twrite BigTIFF instead of classic TIFF",
    " -o offset\tset initial directory offset",
    " -p contig\tpack samples contiguously (e.g. RGBRGB...)",
    " -p separate\tstore samples separately (e.g. RRR...GGG...BBB...)",
    " -s\t\twrite output in strips",
    " -t\t\twrite output in tiles",
    " -i\t\tignore read errors",
    " -b file[,#]\tbias (dark) monochrome image to be subtracted from all others",
    " -,=%\t\tuse % rather than , to separate image #'s (per Note below)",
    "",
    " -r #\t\tmake each strip have no more than # rows",
    " -w #\t\tset output tile width (pixels)",
    " -l #\t\tset output tile length (pixels)",
    "",
    " -f lsb2msb\tforce lsb-to-msb FillOrder for output",
    " -f msb2lsb\tforce msb-to-lsb FillOrder for output",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c jpeg[:opts]\tcompress output with JPEG encoding",
    " -c jbig\tcompress output with ISO JBIG encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c g3[:opts]\tcompress output with CCITT Group 3 encoding",
    " -c g4\t\tcompress output with CCITT Group 4 encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "Group 3 options:",
    " 1d\t\tuse default CCITT Group 3 1D-encoding",
    " 2d\t\tuse optional CCITT Group 3 2D-encoding",
    " fill\t\tbyte-align EOL codes",
    "For example, -c g3:2d:fill to get G3-2D-encoded data with byte-aligned EOLs",
    "",
    "JPEG options:",
    " #\t\tset compression quality level (0-100, default 75)",
    " r\t\toutput color image as RGB rather than YCbCr",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    "",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    "",
    "Note that input filenames may be of the form filename,x,y,z",
    "where x, y, and z specify image numbers in the filename to copy.",
    "example:  pixcopy -c none -b esp.tif,1 esp.tif,0 test.tif",
    "  subtract 2nd image in esp.tif from 1st yielding uncompressed result test.tif",
    nullptr,
};

[[noreturn]] void usage() { pix::usage(stuff); }

// Read while options are still being parsed, because -b opens its file at once. A -,=% therefore
// affects the directory list of a -b only when it stands before it; the input names are split
// after all options are known.
char comma = ',';               // separator of directory numbers
// Opened by parseOptions, read by cpBiasedContig2Contig and closed by main. A non-null value also
// changes the choice in pickCopyFunc: tiled images are refused, and contiguous strips go through
// the subtracting copy even when the strip heights agree.
TIFF* bias = nullptr;           // dark frame, open for the whole run
// A failed read then counts as data of zeros. The copy routines clear their reused buffers before
// a read when this is set, since the buffer would otherwise still hold the previous row, strip or
// tile and that would be written a second time.
int ignore = 0;                 // -i: read errors are not fatal
// pixcopy replaces -1 with the layout of the first directory it copies and nothing resets it, so
// all later directories of the run get the same layout. A strip file followed by a tiled one gives
// strips for both.
int outtiled = -1;              // -1: the first directory processed decides
// When 1, a directory gets a page number even if its input has no PageNumber tag. Otherwise only
// directories that carry the tag are numbered, and pageNum advances only for those.
int pageInSeq = 0;              // -x
int pageNum = 0;                // next page number; -1 = copy, not renumber
bool offsetGiven = false;       // -o
unsigned long long diroff = 0;  // -o value
// The first character is the open mode proper, 'w' or 'a'; the letters after it are flags
// collected by addModeLetter. -a overwrites the first character only, so "wb" becomes "ab" and the
// order of the options does not matter.
std::string mode = "w";         // output open mode
bool bigtiff = false;           // -8: the library's "8" letter, added at the open
// -M also reads the inputs opened after it without memory-mapping, so that
// a run's memory is what it holds, not the size of its inputs.
const char* inputMode = "r";
// Counts the letters after the first character of mode. The '8' for BigTIFF is joined on when the
// file is opened and is not part of this count.
constexpr size_t kMaxModeLetters = 8;

// The all-ones values mean that the user chose nothing: pixcopy then takes the compression,
// predictor or Group 3 options of the input directory. Quality and colour mode have real defaults
// and need no such mark.
pix::CompressChoice choice = {0xFFFF, 0xFFFF, 75, JPEGCOLORMODE_RGB, 0xFFFFFFFFu};
// 0xFFFF stands for the planar layout of the input, looked up separately for each directory.
uint16_t defconfig = 0xFFFF;
uint16_t deffillorder = 0;
// Two values are special: 0 takes the strip height of the input, and 0xFFFFFFFF makes the whole
// image one strip. The second can be reached with -r -1, as the cast to uint32_t turns -1 into
// 0xFFFFFFFF.
uint32_t defrowsperstrip = 0;
// All ones means not given: the input's tile size is used if it has one, else the library's
// default. Note that 0 is not the mark here, unlike for the strip height.
uint32_t deftilewidth = 0xFFFFFFFFu;
uint32_t deftilelength = 0xFFFFFFFFu;

// Per-directory working copies, reset before every directory.
uint16_t config, compression, predictor, fillorder;
// pixcopy overwrites the "not given" marks in these with what it finds in the input, and
// pickCopyFunc and cpDecodedStrips later read the result. rowsperstrip in particular must equal
// the height set in the output by the time pixels are copied.
uint32_t rowsperstrip, tilewidth, tilelength, g3opts;
int jpegcolormode;
uint16_t orientation;  // program-wide

// Has to run before each call of pixcopy. Without it the values found in one directory would pass
// for the user's wishes in the next: after an LZW directory, compression would no longer be 0xFFFF
// and an uncompressed second directory would come out as LZW.
void resetWorkingCopies() {
  config = defconfig;
  compression = choice.compression;
  predictor = choice.predictor;
  fillorder = deffillorder;
  rowsperstrip = defrowsperstrip;
  tilewidth = deftilewidth;
  tilelength = deftilelength;
  g3opts = choice.g3opts;
  jpegcolormode = choice.jpegcolormode;
}

// ------------------------------------------------------------ buffers

struct Freer {
  // The buffers come from calloc, so the unique_ptr must release them with free; its default
  // deleter would use delete, which does not match.
  void operator()(void* p) const { std::free(p); }
};
using Buf = std::unique_ptr<uint8_t, Freer>;

// Zero-filled, so that data lost to an ignored read error or the padding of
// edge tiles never carries stale heap bytes into the output. calloc rather
// than _TIFFmalloc and a fill: a large image buffer then costs no page until
// it is written.
Buf zalloc(uint64_t n) {
  // A size of 0 gives null just like a size over the limit. The library's size functions return 0
  // when they cannot compute a size, so callers catch that case with the same null test they use
  // for a failed allocation.
  if (n == 0 || n > pix::kMaxAlloc) return Buf();
  return Buf(static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(n))));
}

// a * b <= limit, with no wrap-around in the product: sizes here come from
// the file's geometry.
bool fits(uint64_t a, uint64_t b, uint64_t limit) {
  // The product itself is not needed by callers, only the verdict, so n is dropped.
  uint64_t n;
  return pix::checkedSize({a, b}, &n, limit);
}

// ------------------------------------------------------------ copy strategies

using copyFunc = int (*)(TIFF* in, TIFF* out, uint32_t imagelength, uint32_t imagewidth, uint16_t spp);
// Buffer readers and writers also get the size of the whole-image buffer, so
// that no geometry the library reports can step outside it.
using readFunc = int (*)(TIFF* in, uint8_t* buf, uint64_t bufsize, uint32_t imagelength,
                         uint32_t imagewidth, uint16_t spp);
using writeFunc = int (*)(TIFF* out, uint8_t* buf, uint64_t bufsize, uint32_t imagelength,
                          uint32_t imagewidth, uint16_t spp);

// The library fills in 1 when the tag is absent, so a bilevel image without the tag is read as one
// bit per sample. sampleBytes then gives 0 for it, which the separate-plane setup routines test
// for.
uint16_t bitsPerSample(TIFF* tif) {
  uint16_t bps = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  return bps;
}

// Bytes per sample of the separate-plane routines, which pickCopyFunc sends
// only images whose samples are whole bytes.
uint32_t sampleBytes(TIFF* tif) { return bitsPerSample(tif) / 8; }

// Used for contiguous strips whose heights differ between input and output. Going by scanline lets
// the library regroup the rows: it decodes the next input strip and finishes an output strip when
// the row number crosses a border. Only one row is held in memory.
int cpContig2ContigByRow(TIFF* in, TIFF* out, uint32_t imagelength, uint32_t, uint16_t) {
  tmsize_t insize = TIFFScanlineSize(in), outsize = TIFFScanlineSize(out);
  // One buffer serves both sides and must have the larger size, because the library stores insize
  // bytes into it and takes outsize bytes out of it. If the output row is longer, its tail is
  // still the zeros from zalloc.
  Buf buf = zalloc(static_cast<uint64_t>(std::max(insize, outsize)));
  if (!buf) {
    TIFFError(TIFFFileName(in), "Error, can't allocate scanline buffer");
    return 0;
  }
  for (uint32_t row = 0; row < imagelength; row++) {
    // Without this a row that fails to decode would leave the row before it in the buffer, and
    // that row would appear twice in the output instead of a black one.
    if (ignore) _TIFFmemset(buf.get(), 0, insize);
    if (TIFFReadScanline(in, buf.get(), row, 0) < 0 && !ignore) {
      TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
      return 0;
    }
    if (TIFFWriteScanline(out, buf.get(), row, 0) < 0) {
      TIFFError(TIFFFileName(out), "Error, can't write scanline %lu", static_cast<unsigned long>(row));
      return 0;
    }
  }
  return 1;
}

// The plane is the outer loop because separate strips are numbered plane by plane. Both files are
// then walked front to back, so no compressed strip has to be entered in the middle or left half
// written.
int cpSeparate2SeparateByRow(TIFF* in, TIFF* out, uint32_t imagelength, uint32_t, uint16_t spp) {
  tmsize_t insize = TIFFScanlineSize(in), outsize = TIFFScanlineSize(out);
  Buf buf = zalloc(static_cast<uint64_t>(std::max(insize, outsize)));
  if (!buf) {
    TIFFError(TIFFFileName(in), "Error, can't allocate scanline buffer");
    return 0;
  }
  for (uint16_t s = 0; s < spp; s++)
    for (uint32_t row = 0; row < imagelength; row++) {
      if (ignore) _TIFFmemset(buf.get(), 0, insize);
      if (TIFFReadScanline(in, buf.get(), row, s) < 0 && !ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
        return 0;
      }
      if (TIFFWriteScanline(out, buf.get(), row, s) < 0) {
        TIFFError(TIFFFileName(out), "Error, can't write scanline %lu", static_cast<unsigned long>(row));
        return 0;
      }
    }
  return 1;
}

// The planar conversions by row move one byte per sample: pickCopyFunc sends
// them only 8-bit images with several samples.
bool planarRowSizesOk(TIFF* contig, TIFF* separate, uint32_t imagewidth, uint16_t spp) {
  // The first argument is the side with interleaved samples, the second the side with planes,
  // whichever of them is input. For 100 pixels of 3 samples the contiguous row must hold 300 bytes
  // and the plane row 100; the sample loops step exactly that far without further tests.
  uint64_t need = static_cast<uint64_t>(imagewidth) * spp;
  return static_cast<uint64_t>(TIFFScanlineSize(contig)) >= need &&
         static_cast<uint64_t>(TIFFScanlineSize(separate)) >= imagewidth;
}

// Reads the whole input once per plane, since the output wants all rows of plane 0 before plane 1.
// Asking for row 0 again makes the library restart the strip from its beginning. The price is spp
// times the decoding; the gain is that only two rows are held.
int cpContig2SeparateByRow(TIFF* in, TIFF* out, uint32_t imagelength, uint32_t imagewidth, uint16_t spp) {
  tmsize_t insize = TIFFScanlineSize(in), outsize = TIFFScanlineSize(out);
  Buf inbuf = zalloc(static_cast<uint64_t>(insize));
  Buf outbuf = zalloc(static_cast<uint64_t>(outsize));
  if (!inbuf || !outbuf || !planarRowSizesOk(in, out, imagewidth, spp)) {
    TIFFError(TIFFFileName(in), "Error, can't allocate scanline buffer");
    return 0;
  }
  for (uint16_t s = 0; s < spp; s++)
    for (uint32_t row = 0; row < imagelength; row++) {
      if (ignore) _TIFFmemset(inbuf.get(), 0, insize);
      if (TIFFReadScanline(in, inbuf.get(), row, 0) < 0 && !ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
        return 0;
      }
      // Starts at the sample of plane s and steps by whole pixels: with spp 3 and s 1 it takes
      // bytes 1, 4, 7 and so on.
      const uint8_t* src = inbuf.get() + s;
      uint8_t* dst = outbuf.get();
      for (uint32_t n = imagewidth; n-- > 0; src += spp) *dst++ = *src;
      if (TIFFWriteScanline(out, outbuf.get(), row, s) < 0) {
        TIFFError(TIFFFileName(out), "Error, can't write scanline %lu", static_cast<unsigned long>(row));
        return 0;
      }
    }
  return 1;
}

// Reads a band of rows of every plane with TIFFReadEncodedStrip and
// interleaves them row by row: reading scanlines of alternating planes
// would make the library seek inside compressed strips, which most codecs
// cannot do. Holds one strip per plane.
int cpSeparate2ContigByRow(TIFF* in, TIFF* out, uint32_t imagelength, uint32_t imagewidth, uint16_t spp) {
  tmsize_t stripsize = TIFFStripSize(in), outsize = TIFFScanlineSize(out);
  // On separate input the library's scanline size covers one plane, so this is the distance
  // between two rows inside a decoded strip.
  tmsize_t planerow = TIFFScanlineSize(in);
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  // A missing tag reads as a huge number, meaning one strip for the whole image, so it is cut to
  // the image length. A zero must not survive either, since the band loop below advances by this
  // amount and would never end.
  if (rps == 0 || rps > imagelength) rps = imagelength;
  uint64_t planesize = 0;
  Buf planes = stripsize > 0 && pix::checkedSize({static_cast<uint64_t>(stripsize), spp}, &planesize)
                   ? zalloc(planesize) : Buf();
  Buf outbuf = zalloc(static_cast<uint64_t>(outsize));
  // planarRowSizesOk takes the contiguous side first, which here is the output. The last test
  // makes sure that rps rows of planerow bytes lie within one strip, so that the row offsets
  // computed below stay inside the plane they start in.
  if (!planes || !outbuf || !planarRowSizesOk(out, in, imagewidth, spp) ||
      !fits(static_cast<uint64_t>(planerow), rps, static_cast<uint64_t>(stripsize))) {
    TIFFError(TIFFFileName(in), "Error, can't allocate scanline buffer");
    return 0;
  }
  // The counter has 64 bits so that adding rps near the top of the 32-bit range cannot wrap back
  // to a small row. With 250 rows and rps 100 the bands start at 0, 100 and 200, and the last has
  // 50 rows.
  for (uint64_t band = 0; band < imagelength; band += rps) {
    uint32_t nrows = static_cast<uint32_t>(std::min<uint64_t>(rps, imagelength - band));
    // The last strip may hold fewer rows than the others, so the size asked for follows from
    // nrows. It is capped at the space one plane has in the buffer.
    tmsize_t cc = TIFFVStripSize(in, nrows);
    if (cc > stripsize) cc = stripsize;
    for (uint16_t s = 0; s < spp; s++) {
      uint8_t* plane = planes.get() + static_cast<uint64_t>(s) * stripsize;
      if (ignore) _TIFFmemset(plane, 0, stripsize);
      tstrip_t strip = TIFFComputeStrip(in, static_cast<uint32_t>(band), s);
      if (TIFFReadEncodedStrip(in, strip, plane, cc) < 0 && !ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(band));
        return 0;
      }
    }
    // All planes of the band are in memory at this point, so the rows can be interleaved and
    // written in ascending order. For each sample, dst starts at byte s and steps by spp, which
    // fills one slot of every pixel per pass.
    for (uint32_t r = 0; r < nrows; r++) {
      for (uint16_t s = 0; s < spp; s++) {
        const uint8_t* src = planes.get() + static_cast<uint64_t>(s) * stripsize + static_cast<uint64_t>(r) * planerow;
        uint8_t* dst = outbuf.get() + s;
        for (uint32_t n = imagewidth; n-- > 0; dst += spp) *dst = *src++;
      }
      uint32_t row = static_cast<uint32_t>(band + r);
      if (TIFFWriteScanline(out, outbuf.get(), row, 0) < 0) {
        TIFFError(TIFFFileName(out), "Error, can't write scanline %lu", static_cast<unsigned long>(row));
        return 0;
      }
    }
  }
  return 1;
}

// Same strip structure on both sides: one decoded strip at a time.
int cpDecodedStrips(TIFF* in, TIFF* out, uint32_t imagelength, uint32_t, uint16_t) {
  // Relies on the test in pickCopyFunc: strip s covers the same rows on both sides only because
  // the global rowsperstrip equals the input's tag. Decoded bytes then go straight from one file
  // to the other with no work per row.
  tmsize_t stripsize = TIFFStripSize(in);
  tmsize_t bufsize = std::max(stripsize, TIFFStripSize(out));
  Buf buf = stripsize > 0 ? zalloc(static_cast<uint64_t>(bufsize)) : Buf();
  if (!buf) {
    TIFFError(TIFFFileName(in), "Error, can't allocate memory buffer of size %lu to read strips",
              static_cast<unsigned long>(stripsize));
    return 0;
  }
  tstrip_t ns = TIFFNumberOfStrips(in);
  uint64_t row = 0;
  for (tstrip_t s = 0; s < ns; s++) {
    tmsize_t cc = stripsize;
    // Picks out the final, shorter strip. With 250 rows in strips of 100, strip 2 starts at row
    // 200; 200 + 100 exceeds 250, so cc becomes the size of 50 rows. The sum is formed in 64 bits
    // and cannot wrap, even when rowsperstrip is 0xFFFFFFFF.
    if (row + rowsperstrip > imagelength)
      cc = TIFFVStripSize(in, row < imagelength ? static_cast<uint32_t>(imagelength - row) : 0);
    if (cc > stripsize) cc = stripsize;
    if (ignore) _TIFFmemset(buf.get(), 0, cc);
    if (TIFFReadEncodedStrip(in, s, buf.get(), cc) < 0 && !ignore) {
      TIFFError(TIFFFileName(in), "Error, can't read strip %lu", static_cast<unsigned long>(s));
      return 0;
    }
    if (TIFFWriteEncodedStrip(out, s, buf.get(), cc) < 0) {
      TIFFError(TIFFFileName(out), "Error, can't write strip %lu", static_cast<unsigned long>(s));
      return 0;
    }
    row += rowsperstrip;
  }
  return 1;
}

// ---------------------------------------------------------- biased copy

using biasFn = void (*)(void* image, const void* bias, uint32_t pixels);

// Clamps at zero: 12 - 10 gives 2, while 10 - 12 gives 0. Plain unsigned arithmetic would turn the
// second case into 254, so the darkest pixels would become nearly white.
void subtract8(void* i, const void* b, uint32_t pixels) {
  auto* image = static_cast<uint8_t*>(i);
  auto* bias = static_cast<const uint8_t*>(b);
  for (uint32_t n = 0; n < pixels; n++) image[n] = image[n] > bias[n] ? image[n] - bias[n] : 0;
}
// Works on samples in the machine's own byte order, which is how the library delivers decoded
// 16-bit data whatever the order in the file. The buffers come from calloc and are aligned for
// this access.
void subtract16(void* i, const void* b, uint32_t pixels) {
  auto* image = static_cast<uint16_t*>(i);
  auto* bias = static_cast<const uint16_t*>(b);
  for (uint32_t n = 0; n < pixels; n++)
    image[n] = image[n] > bias[n] ? static_cast<uint16_t>(image[n] - bias[n]) : 0;
}
void subtract32(void* i, const void* b, uint32_t pixels) {
  auto* image = static_cast<uint32_t*>(i);
  auto* bias = static_cast<const uint32_t*>(b);
  for (uint32_t n = 0; n < pixels; n++) image[n] = image[n] > bias[n] ? image[n] - bias[n] : 0;
}

// A null result means that the depth is not supported; cpBiasedContig2Contig uses it as its test
// for the bit depth, so adding a case here is enough to admit another one.
biasFn lineSubtractFn(unsigned bits) {
  switch (bits) {
    case 8: return subtract8;
    case 16: return subtract16;
    case 32: return subtract32;
    default: return nullptr;
  }
}

// A file without the SampleFormat tag counts as unsigned, which is the library's default for it.
bool unsignedSamples(TIFF* tif) {
  uint16_t fmt = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &fmt);
  return fmt == SAMPLEFORMAT_UINT;
}

// Subtracts row by row from two open files, so both must have exactly the same geometry. The
// checks come before any pixel is written. parseOptions has already made sure that the bias image
// is in strips and has one sample per pixel.
int cpBiasedContig2Contig(TIFF* in, TIFF* out, uint32_t imagelength, uint32_t imagewidth, uint16_t spp) {
  if (spp != 1) {
    TIFFError(TIFFFileName(in), "Can't bias %s,%d as it has >1 Sample/Pixel\n", TIFFFileName(in),
              static_cast<int>(TIFFCurrentDirectory(in)));
    return 0;
  }
  tmsize_t inSize = TIFFScanlineSize(in), biasSize = TIFFScanlineSize(bias);
  uint32_t biasWidth = 0, biasLength = 0;
  TIFFGetField(bias, TIFFTAG_IMAGEWIDTH, &biasWidth);
  TIFFGetField(bias, TIFFTAG_IMAGELENGTH, &biasLength);
  // Comparing the row sizes in bytes as well as the widths also catches different bit depths. For
  // 100 pixels, a 16-bit image has rows of 200 bytes and an 8-bit bias image rows of 100, and the
  // pair is refused although both are 100 wide.
  if (inSize != biasSize || imagelength != biasLength || imagewidth != biasWidth) {
    TIFFError(TIFFFileName(in), "Bias image %s,%d\nis not the same size as %s,%d\n", TIFFFileName(bias),
              static_cast<int>(TIFFCurrentDirectory(bias)), TIFFFileName(in),
              static_cast<int>(TIFFCurrentDirectory(in)));
    return 0;
  }
  uint16_t bps = bitsPerSample(in);
  biasFn subtract = lineSubtractFn(bps);
  // Unsigned subtraction would make nonsense of float or signed samples.
  if (!subtract || !unsignedSamples(in) || !unsignedSamples(bias)) {
    TIFFError(TIFFFileName(in), "No support for biasing %d bit pixels\n", bps);
    return 0;
  }
  // The number of bytes the subtract function touches in each buffer. Testing it against inSize
  // covers the bias row too, since the two sizes were found equal above.
  uint64_t need = static_cast<uint64_t>(imagewidth) * (bps / 8);
  Buf buf = zalloc(static_cast<uint64_t>(std::max(inSize, TIFFScanlineSize(out))));
  Buf biasBuf = zalloc(static_cast<uint64_t>(biasSize));
  if (!buf || !biasBuf || static_cast<uint64_t>(inSize) < need) {
    TIFFError(TIFFFileName(in), "Error, can't allocate scanline buffer");
    return 0;
  }
  for (uint32_t row = 0; row < imagelength; row++) {
    if (ignore) _TIFFmemset(buf.get(), 0, inSize);
    if (TIFFReadScanline(in, buf.get(), row, 0) < 0 && !ignore) {
      TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
      return 0;
    }
    // A bias row that cannot be read then counts as zeros, so the image row passes through
    // unchanged instead of having the previous bias row subtracted.
    if (ignore) _TIFFmemset(biasBuf.get(), 0, biasSize);
    if (TIFFReadScanline(bias, biasBuf.get(), row, 0) < 0 && !ignore) {
      TIFFError(TIFFFileName(in), "Error, can't read biased scanline %lu", static_cast<unsigned long>(row));
      return 0;
    }
    subtract(buf.get(), biasBuf.get(), imagewidth);
    if (TIFFWriteScanline(out, buf.get(), row, 0) < 0) {
      TIFFError(TIFFFileName(out), "Error, can't write scanline %lu", static_cast<unsigned long>(row));
      return 0;
    }
  }
  // Back to the top of the dark frame for the next image.
  TIFFSetDirectory(bias, TIFFCurrentDirectory(bias));
  return 1;
}

// ---------------------------------------------------------- block movers

void cpStripToTile(uint8_t* out, const uint8_t* in, uint32_t rows, uint64_t cols, uint64_t outskew,
                   uint64_t inskew) {
  // Copies a rectangle between two buffers with different row lengths, in either direction. The
  // skews are the bytes to pass over after each row's cols bytes. Placing a 128-byte tile row into
  // image rows of 300 bytes takes outskew 300 - 128 = 172 and inskew 0.
  while (rows-- > 0) {
    std::memcpy(out, in, cols);
    out += cols + outskew;
    in += cols + inskew;
  }
}

void cpContigBufToSeparateBuf(uint8_t* out, const uint8_t* in, uint32_t rows, uint32_t cols,
                              uint64_t outskew, uint64_t inskew, uint16_t spp, uint32_t bytes_per_sample) {
  // Picks one sample out of every pixel. The caller points `in` at the wanted sample of the first
  // pixel; since each step is a whole pixel, the pointer is at the same sample of the next row
  // after cols steps plus inskew. The output is packed, apart from outskew bytes between rows.
  while (rows-- > 0) {
    for (uint32_t j = cols; j-- > 0;) {
      std::memcpy(out, in, bytes_per_sample);
      in += static_cast<uint64_t>(spp) * bytes_per_sample;
      out += bytes_per_sample;
    }
    out += outskew;
    in += inskew;
  }
}

void cpSeparateBufToContigBuf(uint8_t* out, const uint8_t* in, uint32_t rows, uint32_t cols,
                              uint64_t outskew, uint64_t inskew, uint16_t spp, uint32_t bytes_per_sample) {
  // The reverse of cpContigBufToSeparateBuf: packed samples of one plane are spread over every
  // spp-th slot. The other samples of each pixel are left alone, so calling it once per plane
  // builds up whole pixels in the same buffer.
  while (rows-- > 0) {
    for (uint32_t j = cols; j-- > 0;) {
      std::memcpy(out, in, bytes_per_sample);
      in += bytes_per_sample;
      out += static_cast<uint64_t>(spp) * bytes_per_sample;
    }
    out += outskew;
    in += inskew;
  }
}

// ---------------------------------------------------------- readers


bool tileSize(TIFF* tif, uint32_t* tw, uint32_t* tl) {
  *tw = *tl = 0;
  // TIFFGetField leaves its target alone when a tag is absent, so the zeros stored above reveal a
  // missing tag. Zero must not get through, because the tile loops advance by these numbers.
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, tl);
  if (*tw == 0 || *tl == 0) {
    TIFFError(TIFFFileName(tif), "Error, tile width or length is zero");
    return false;
  }
  return true;
}

// Decodes straight into the final place of each row. No clearing is needed under -i, since cpImage
// hands over a zeroed buffer and each row of it is written once.
int readContigStripsIntoBuffer(TIFF* in, uint8_t* buf, uint64_t bufsize, uint32_t imagelength, uint32_t,
                               uint16_t) {
  uint64_t scanlinesize = static_cast<uint64_t>(TIFFScanlineSize(in));
  if (scanlinesize == 0 || !fits(scanlinesize, imagelength, bufsize)) {
    TIFFError(TIFFFileName(in), "Error, no space for image buffer");
    return 0;
  }
  uint8_t* bufp = buf;
  for (uint32_t row = 0; row < imagelength; row++, bufp += scanlinesize) {
    if (TIFFReadScanline(in, bufp, row, 0) < 0 && !ignore) {
      TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
      return 0;
    }
  }
  return 1;
}

// Produces interleaved pixels, the layout that all the buffer writers expect, whatever the planar
// layout of the file. Each decoded plane row goes through a one-row buffer and is then spread over
// the pixels.
int readSeparateStripsIntoBuffer(TIFF* in, uint8_t* buf, uint64_t bufsize, uint32_t imagelength,
                                 uint32_t imagewidth, uint16_t spp) {
  tmsize_t scanlinesize = TIFFScanlineSize(in);
  uint32_t b = sampleBytes(in);
  uint64_t rowbytes = static_cast<uint64_t>(imagewidth) * spp * b;
  Buf scanline = zalloc(static_cast<uint64_t>(scanlinesize));
  if (!scanline || static_cast<uint64_t>(scanlinesize) < static_cast<uint64_t>(imagewidth) * b ||
      !fits(rowbytes, imagelength, bufsize))
    return 0;
  // Plane by plane, so that each plane's strips are decoded front to back.
  for (uint16_t s = 0; s < spp; s++) {
    // Moves the start to the slot of this plane in the first pixel; adding rowbytes keeps it in
    // that slot. For 100 pixels of three 2-byte samples, plane 1 starts at byte 2 and steps by
    // 600.
    uint8_t* bufp = buf + static_cast<uint64_t>(s) * b;
    for (uint32_t row = 0; row < imagelength; row++, bufp += rowbytes) {
      if (ignore) _TIFFmemset(scanline.get(), 0, scanlinesize);
      if (TIFFReadScanline(in, scanline.get(), row, s) < 0 && !ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
        return 0;
      }
      cpSeparateBufToContigBuf(bufp, scanline.get(), 1, imagewidth, 0, 0, spp, b);
    }
  }
  return 1;
}

// Tile geometry of one side of a tile routine, checked against the tile
// buffer and the whole-image buffer: rows of iw bytes in the image, tile rows
// of tw_b bytes. Separate planes step b-byte samples through whole pixels.
struct TileSetup {
  uint32_t tw = 0, tl = 0;
  tmsize_t tilesize = 0;
  Buf tilebuf;
  uint64_t iw = 0, tw_b = 0;
  uint32_t b = 0;
};

// Shared by readers and writers, for whole images and for bands; for a band, imagelength and
// bufsize are those of the band or the tile row cache. After it returns true, the tile loops can
// place tiles without a bounds check per copy.
bool setupTiles(TIFF* tif, bool separate, uint64_t bufsize, uint32_t imagelength, uint32_t imagewidth,
                uint16_t spp, TileSetup* t) {
  if (!tileSize(tif, &t->tw, &t->tl)) return false;
  t->tilesize = TIFFTileSize(tif);
  t->tilebuf = zalloc(static_cast<uint64_t>(t->tilesize));
  if (!t->tilebuf) return false;
  t->tw_b = static_cast<uint64_t>(TIFFTileRowSize(tif));
  bool ok;
  if (separate) {
    t->b = sampleBytes(tif);
    t->iw = static_cast<uint64_t>(imagewidth) * spp * t->b;
    // The sample movers step through tw samples of b bytes in each tile row, so a row shorter than
    // that would be overrun. b is 0 for samples under 8 bits, which cannot be moved as bytes and
    // are refused here.
    ok = t->b != 0 && t->tw_b >= static_cast<uint64_t>(t->tw) * t->b;
  } else {
    t->iw = static_cast<uint64_t>(TIFFScanlineSize(tif));
    ok = t->iw != 0 && t->tw_b != 0;
  }
  // The two products bound all later accesses: one for the image rows in the caller's buffer, one
  // for the rows within the tile buffer.
  if (!ok || !fits(t->iw, imagelength, bufsize) || !fits(t->tw_b, t->tl, static_cast<uint64_t>(t->tilesize))) {
    TIFFError(TIFFFileName(tif), "Error, no space for image buffer");
    return false;
  }
  return true;
}

int readContigTilesIntoBuffer(TIFF* in, uint8_t* buf, uint64_t bufsize, uint32_t imagelength,
                              uint32_t imagewidth, uint16_t spp) {
  TileSetup t;
  if (!setupTiles(in, false, bufsize, imagelength, imagewidth, spp, &t)) return 0;
  const uint32_t tw = t.tw, tl = t.tl;
  const tmsize_t tilesize = t.tilesize;
  const uint64_t iw = t.iw, tw_b = t.tw_b;
  Buf& tilebuf = t.tilebuf;
  uint8_t* bufp = buf;
  for (uint64_t row = 0; row < imagelength; row += tl) {
    uint32_t nrow = static_cast<uint32_t>(std::min<uint64_t>(tl, imagelength - row));
    uint64_t colb = 0;
    // col counts pixels for the library and colb counts bytes for the buffer. Both are tested,
    // since colb must stay below iw for the width computed in the loop to be meaningful.
    for (uint64_t col = 0; col < imagewidth && colb < iw; col += tw, colb += tw_b) {
      if (ignore) _TIFFmemset(tilebuf.get(), 0, tilesize);
      if (TIFFReadTile(in, tilebuf.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, 0) < 0 &&
          !ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read tile at %lu %lu", static_cast<unsigned long>(col),
                  static_cast<unsigned long>(row));
        return 0;
      }
      // Cuts the last tile of a row at the image edge. With iw 300 and tw_b 128 the tiles start at
      // bytes 0, 128 and 256; for the third, 384 exceeds 300, so 44 bytes are copied and the other
      // 84 are passed over as padding.
      uint64_t width = colb + tw_b > iw ? iw - colb : tw_b;
      cpStripToTile(bufp + colb, tilebuf.get(), nrow, width, iw - width, tw_b - width);
    }
    // nrow rather than tl: the bottom tile row may reach below the image, and those rows have no
    // place in the buffer.
    bufp += iw * nrow;
  }
  return 1;
}

int readSeparateTilesIntoBuffer(TIFF* in, uint8_t* buf, uint64_t bufsize, uint32_t imagelength,
                                uint32_t imagewidth, uint16_t spp) {
  TileSetup t;
  if (!setupTiles(in, true, bufsize, imagelength, imagewidth, spp, &t)) return 0;
  const uint32_t tw = t.tw, tl = t.tl;
  const tmsize_t tilesize = t.tilesize;
  const uint64_t iw = t.iw, tw_b = t.tw_b;
  Buf& tilebuf = t.tilebuf;
  uint32_t b = t.b;
  uint8_t* bufp = buf;
  for (uint64_t row = 0; row < imagelength; row += tl) {
    uint32_t nrow = static_cast<uint32_t>(std::min<uint64_t>(tl, imagelength - row));
    uint64_t colb = 0;
    // A row of a one-plane tile holds one sample per pixel. Interleaved, the same pixels take spp
    // times as many bytes, hence the step of tw_b * spp.
    for (uint64_t col = 0; col < imagewidth; col += tw, colb += tw_b * spp) {
      uint32_t ncols = static_cast<uint32_t>(std::min<uint64_t>(tw, imagewidth - col));
      for (uint16_t s = 0; s < spp; s++) {
        if (ignore) _TIFFmemset(tilebuf.get(), 0, tilesize);
        if (TIFFReadTile(in, tilebuf.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, s) < 0 &&
            !ignore) {
          TIFFError(TIFFFileName(in), "Error, can't read tile at %lu %lu, sample %lu",
                    static_cast<unsigned long>(col), static_cast<unsigned long>(row),
                    static_cast<unsigned long>(s));
          return 0;
        }
        // Example with 100 pixels, 64-pixel tiles and three 1-byte samples: the second tile has
        // col 64, colb 192 and ncols 36, so used is 36. The image skew is 300 - 108 = 192 and the
        // tile skew 64 - 36 = 28.
        uint64_t used = static_cast<uint64_t>(ncols) * b;
        cpSeparateBufToContigBuf(bufp + colb + static_cast<uint64_t>(s) * b, tilebuf.get(), nrow, ncols,
                                 iw - used * spp, tw_b - used, spp, b);
      }
    }
    bufp += iw * nrow;
  }
  return 1;
}

// ---------------------------------------------------------- writers

uint32_t outputRowsPerStrip(TIFF* out, uint32_t imagelength) {
  // The result may be far larger than the image, as an absent tag means one strip for everything.
  // Callers take the smaller of it and the rows left, and count rows in 64 bits so that adding it
  // does not wrap.
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(out, TIFFTAG_ROWSPERSTRIP, &rps);
  return rps == 0 ? imagelength : rps;
}

// Writes directly from the image buffer with no copy per strip. This works because the buffer rows
// follow each other without gaps, so one strip's bytes end where the next one's begin; `used`
// keeps that position and is checked against the end of the buffer.
int writeBufferToContigStrips(TIFF* out, uint8_t* buf, uint64_t bufsize, uint32_t imagelength, uint32_t,
                              uint16_t) {
  uint32_t rps = outputRowsPerStrip(out, imagelength);
  uint64_t used = 0;
  tstrip_t strip = 0;
  for (uint64_t row = 0; row < imagelength; row += rps) {
    uint32_t nrows = static_cast<uint32_t>(std::min<uint64_t>(rps, imagelength - row));
    tmsize_t stripsize = TIFFVStripSize(out, nrows);
    if (stripsize <= 0 || used + static_cast<uint64_t>(stripsize) > bufsize ||
        TIFFWriteEncodedStrip(out, strip, buf + used, stripsize) < 0) {
      TIFFError(TIFFFileName(out), "Error, can't write strip %u", strip);
      return 0;
    }
    used += static_cast<uint64_t>(stripsize);
    strip++;
  }
  return 1;
}

int writeBufferToSeparateStrips(TIFF* out, uint8_t* buf, uint64_t bufsize, uint32_t imagelength,
                                uint32_t imagewidth, uint16_t spp) {
  uint32_t rps = outputRowsPerStrip(out, imagelength);
  uint32_t b = sampleBytes(out);
  uint64_t rowbytes = static_cast<uint64_t>(imagewidth) * spp * b;
  uint64_t planerow = static_cast<uint64_t>(imagewidth) * b;
  tmsize_t stripsize = TIFFStripSize(out);
  Buf obuf = zalloc(static_cast<uint64_t>(stripsize));
  if (!obuf || b == 0 || !fits(rowbytes, imagelength, bufsize)) return 0;
  // Not reset between planes, because separate strips are numbered through: with 250 rows, 100 per
  // strip and 3 planes, plane 0 has strips 0 to 2, plane 1 has 3 to 5 and plane 2 has 6 to 8.
  tstrip_t strip = 0;
  for (uint16_t s = 0; s < spp; s++) {
    for (uint64_t row = 0; row < imagelength; row += rps) {
      uint32_t nrows = static_cast<uint32_t>(std::min<uint64_t>(rps, imagelength - row));
      tmsize_t cc = TIFFVStripSize(out, nrows);
      if (cc <= 0 || cc > stripsize || !fits(planerow, nrows, static_cast<uint64_t>(stripsize))) {
        TIFFError(TIFFFileName(out), "Error, can't write strip %u", strip);
        return 0;
      }
      // Both skews are 0: in the image buffer the rows are exactly rowbytes apart, and in the
      // strip the plane's rows are packed. The offset s * b selects the plane.
      cpContigBufToSeparateBuf(obuf.get(), buf + row * rowbytes + static_cast<uint64_t>(s) * b, nrows,
                               imagewidth, 0, 0, spp, b);
      if (TIFFWriteEncodedStrip(out, strip++, obuf.get(), cc) < 0) {
        TIFFError(TIFFFileName(out), "Error, can't write strip %u", strip - 1);
        return 0;
      }
    }
  }
  return 1;
}

int writeBufferToContigTiles(TIFF* out, uint8_t* buf, uint64_t bufsize, uint32_t imagelength,
                             uint32_t imagewidth, uint16_t spp) {
  TileSetup t;
  if (!setupTiles(out, false, bufsize, imagelength, imagewidth, spp, &t)) return 0;
  const uint32_t tw = t.tw, tl = t.tl;
  const tmsize_t tilesize = t.tilesize;
  const uint64_t iw = t.iw, tw_b = t.tw_b;
  Buf& tilebuf = t.tilebuf;
  const uint8_t* bufp = buf;
  for (uint64_t row = 0; row < imagelength; row += tl) {
    uint32_t nrow = static_cast<uint32_t>(std::min<uint64_t>(tl, imagelength - row));
    uint64_t colb = 0;
    for (uint64_t col = 0; col < imagewidth && colb < iw; col += tw, colb += tw_b) {
      uint64_t width = colb + tw_b > iw ? iw - colb : tw_b;
      // A tile on the right or bottom edge is only partly covered by the image. The tile buffer is
      // reused, so without clearing it the padding would carry pixels of the tile written before.
      // Full tiles overwrite all of it and skip the cost.
      if (width < tw_b || nrow < tl) _TIFFmemset(tilebuf.get(), 0, tilesize);
      // The same mover as in the reader with the roles turned round: the tile is now the output,
      // so its unused part tw_b - width is the output skew, and the rest of the image row is the
      // input skew.
      cpStripToTile(tilebuf.get(), bufp + colb, nrow, width, tw_b - width, iw - width);
      if (TIFFWriteTile(out, tilebuf.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, 0) < 0) {
        TIFFError(TIFFFileName(out), "Error, can't write tile at %lu %lu", static_cast<unsigned long>(col),
                  static_cast<unsigned long>(row));
        return 0;
      }
    }
    bufp += iw * nrow;
  }
  return 1;
}

int writeBufferToSeparateTiles(TIFF* out, uint8_t* buf, uint64_t bufsize, uint32_t imagelength,
                               uint32_t imagewidth, uint16_t spp) {
  TileSetup t;
  if (!setupTiles(out, true, bufsize, imagelength, imagewidth, spp, &t)) return 0;
  const uint32_t tw = t.tw, tl = t.tl;
  const tmsize_t tilesize = t.tilesize;
  const uint64_t iw = t.iw, tw_b = t.tw_b;
  Buf& tilebuf = t.tilebuf;
  uint32_t b = t.b;
  const uint8_t* bufp = buf;
  for (uint64_t row = 0; row < imagelength; row += tl) {
    uint32_t nrow = static_cast<uint32_t>(std::min<uint64_t>(tl, imagelength - row));
    uint64_t colb = 0;
    for (uint64_t col = 0; col < imagewidth; col += tw, colb += tw_b * spp) {
      uint32_t ncols = static_cast<uint32_t>(std::min<uint64_t>(tw, imagewidth - col));
      uint64_t used = static_cast<uint64_t>(ncols) * b;
      // All planes of one tile position are written before moving on to the next column, so the
      // planes' tiles alternate in the file. The library finds each tile from its coordinates and
      // the sample number.
      for (uint16_t s = 0; s < spp; s++) {
        if (ncols < tw || nrow < tl) _TIFFmemset(tilebuf.get(), 0, tilesize);
        cpContigBufToSeparateBuf(tilebuf.get(), bufp + colb + static_cast<uint64_t>(s) * b, nrow, ncols,
                                 tw_b - used, iw - used * spp, spp, b);
        if (TIFFWriteTile(out, tilebuf.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, s) < 0) {
          TIFFError(TIFFFileName(out), "Error, can't write tile at %lu %lu sample %lu",
                    static_cast<unsigned long>(col), static_cast<unsigned long>(row),
                    static_cast<unsigned long>(s));
          return 0;
        }
      }
    }
    bufp += iw * nrow;
  }
  return 1;
}

// ---------------------------------------------------------- whole-image copies

int cpImage(TIFF* in, TIFF* out, readFunc fin, writeFunc fout, uint32_t imagelength, uint32_t imagewidth,
            uint16_t spp) {
  // The raster size counts all samples of a row even when the planes are stored apart, which is
  // the interleaved layout the readers produce. 3000 pixels of 3 bytes over 2000 rows need 9000 *
  // 2000 = 18,000,000 bytes. The total has to fit in 32 bits, or the copy is refused.
  tmsize_t r = TIFFRasterScanlineSize(in);
  uint32_t total = 0;
  if (r <= 0 || imagelength == 0 || static_cast<uint64_t>(r) > UINT32_MAX ||
      !pix::mulOk<uint32_t>(static_cast<uint32_t>(r), imagelength, &total)) {
    TIFFError(TIFFFileName(in), "Error, no space for image buffer");
    return 0;
  }
  Buf buf = zalloc(total);
  if (!buf) {
    TIFFError(TIFFFileName(in), "Error, can't allocate space for image buffer");
    return 0;
  }
  // The input is read completely before the first output call, so a read failure leaves no pixel
  // data of this image in the output. The buffer is freed on each way out by its owner.
  if (!fin(in, buf.get(), total, imagelength, imagewidth, spp)) return 0;
  return fout(out, buf.get(), total, imagelength, imagewidth, spp);
}

// ---------------------------------------------------------- banded copies

// The whole-image copies above hold every row at once. The banded forms
// below move the same bytes through the same library calls, one output
// band at a time (the rows of one output tile row or strip), so memory no
// longer grows with the image. A band holds its rows laid out as the
// whole-image buffer holds them, so the block movers and their skews are
// the same; input tiles that straddle two bands are decoded once into a
// cache of one input tile row.
struct BandSource {
  TIFF* in = nullptr;
  uint32_t imagelength = 0, imagewidth = 0;
  uint16_t spp = 1;
  int plane = -1;       // separate planes: only this one (-1: all)
  // Filled from the setup function's result. The readers place row r of a band at r * stride, and
  // the driver requires it to equal the sink's stride.
  uint64_t stride = 0;  // bytes per image row in a band
  // tiled input: one input tile row, in the band layout
  TileSetup t;
  Buf cache;
  uint64_t cacheBytes = 0;
  // -1 matches no row, so the first request fills the cache.
  int64_t cacheRow = -1;  // first image row of the cached tile row
  // separate strips: the last decoded strip of each plane
  std::vector<Buf> strips;
  // Strip number held in the buffer of the same index, or -1 for none yet. The numbers count
  // through all planes, as TIFFComputeStrip returns them.
  std::vector<int64_t> stripOf;
  tmsize_t stripsize = 0;
};

struct BandSink {
  TIFF* out = nullptr;
  uint32_t imagelength = 0, imagewidth = 0;
  uint16_t spp = 1;
  uint64_t stride = 0;
  // Size of a full band, stride times the band height. The last band may use less of it.
  uint64_t bandBytes = 0;
  uint32_t rps = 0;  // strips: rows per strip, the band height
  TileSetup t;
  Buf obuf;          // separate strips: one plane of one strip
};

using bandReadFunc = int (*)(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows);
using bandWriteFunc = int (*)(BandSink* dst, const uint8_t* band, uint32_t y0, uint32_t nrows, int plane);
// Sets up a side for bands of `rows` rows; returns the row stride, or 0
// when the band form cannot hold the whole-image layout (the caller then
// copies through the whole image).
using bandSourceSetup = uint64_t (*)(BandSource* src);
using bandSinkSetup = uint64_t (*)(BandSink* dst, uint32_t rows);

// A negative size becomes 0, which the driver takes as "cannot do this in bands"; a bare cast
// would turn it into an enormous stride.
uint64_t contigStripsSource(BandSource* src) {
  return static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(src->in), 0));
}

// Must be called with ascending bands, which cpBanded does: the library then decodes each input
// strip once, although a band may begin or end in the middle of one. Clearing under -i is left to
// the driver.
int readContigStripsBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows) {
  for (uint32_t r = 0; r < nrows; r++) {
    uint32_t row = y0 + r;
    if (TIFFReadScanline(src->in, band + static_cast<uint64_t>(r) * src->stride, row, 0) < 0 && !ignore) {
      TIFFError(TIFFFileName(src->in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
      return 0;
    }
  }
  return 1;
}

// Separate strips are decoded a strip at a time: reading scanlines of
// alternating planes would make the library seek inside compressed strips.
uint64_t separateStripsSource(BandSource* src) {
  uint32_t b = sampleBytes(src->in);
  src->stripsize = TIFFStripSize(src->in);
  if (b == 0 || src->stripsize <= 0) return 0;
  src->strips.resize(src->spp);
  src->stripOf.assign(src->spp, -1);
  for (uint16_t s = 0; s < src->spp; s++) {
    // When the sink takes one plane per pass, only that plane's buffer is allocated. The others
    // stay null, so the reader has to skip the same planes by the same test.
    if (src->plane >= 0 && s != src->plane) continue;
    src->strips[s] = zalloc(static_cast<uint64_t>(src->stripsize));
    if (!src->strips[s]) return 0;
  }
  uint64_t stride = 0;
  return pix::checkedSize({src->imagewidth, src->spp, b}, &stride) ? stride : 0;
}

// Decodes a strip when a row in it is first asked for and keeps it for the next band. With input
// strips of 100 rows and bands of 64, the second band takes rows 64 to 99 from the strip already
// held and rows 100 to 127 from the next one.
int readSeparateStripsBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows) {
  TIFF* in = src->in;
  uint32_t b = sampleBytes(in);
  uint64_t planerow = static_cast<uint64_t>(TIFFScanlineSize(in));
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > src->imagelength) rps = src->imagelength;
  if (planerow < static_cast<uint64_t>(src->imagewidth) * b) {
    TIFFError(TIFFFileName(in), "Error, no space for image buffer");
    return 0;
  }
  for (uint16_t s = 0; s < src->spp; s++) {
    if (src->plane >= 0 && s != src->plane) continue;
    uint8_t* strip = src->strips[s].get();
    for (uint32_t r = 0; r < nrows; r++) {
      uint32_t row = y0 + r;
      tstrip_t n = TIFFComputeStrip(in, row, s);
      if (src->stripOf[s] != static_cast<int64_t>(n)) {
        // Recorded before the read so that, under -i, a damaged strip is tried once and not again
        // for each of its rows. Its buffer has been cleared, so what could not be decoded is zero.
        src->stripOf[s] = n;
        if (ignore) _TIFFmemset(strip, 0, src->stripsize);
        // Works out how many bytes the strip ought to give. For row 230 of a 250-row image with
        // 100 rows per strip, first is 200 and need covers 50 rows, so the short last strip is not
        // mistaken for a damaged one.
        uint32_t first = row - row % rps;
        uint64_t need = planerow * std::min<uint64_t>(rps, src->imagelength - first);
        tmsize_t got = TIFFReadEncodedStrip(in, n, strip, src->stripsize);
        // A strip that decodes short would leave rows of the previous one.
        if ((got < 0 || static_cast<uint64_t>(got) < need) && !ignore) {
          TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
          return 0;
        }
      }
      // Position of the row within its strip: row 230 with strips of 100 rows is at 30 * planerow.
      // The test after it guards against a strip buffer smaller than the rows the tags promise.
      uint64_t at = static_cast<uint64_t>(row % rps) * planerow;
      if (at + planerow > static_cast<uint64_t>(src->stripsize)) {
        TIFFError(TIFFFileName(in), "Error, can't read scanline %lu", static_cast<unsigned long>(row));
        return 0;
      }
      cpSeparateBufToContigBuf(band + static_cast<uint64_t>(r) * src->stride + static_cast<uint64_t>(s) * b,
                               strip + at, 1, src->imagewidth, 0, 0, src->spp, b);
    }
  }
  return 1;
}

// Tiled input: the cache holds one input tile row laid out as image rows.
uint64_t tilesSource(BandSource* src, bool separate) {
  TIFF* in = src->in;
  uint32_t tw = 0, tl = 0;
  if (!tileSize(in, &tw, &tl)) return 0;
  // An image shorter than one tile needs only its own rows in the cache. The fill functions limit
  // nrow in the same way, so they never place more rows than this.
  uint32_t rows = std::min(tl, src->imagelength);
  uint64_t stride = separate ? static_cast<uint64_t>(src->imagewidth) * src->spp * sampleBytes(in)
                             : static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(in), 0));
  if (stride == 0 || !pix::checkedSize({stride, rows}, &src->cacheBytes)) return 0;
  if (!setupTiles(in, separate, src->cacheBytes, rows, src->imagewidth, src->spp, &src->t)) return 0;
  // setupTiles derives the row length by itself. The cache was sized with the stride computed
  // here, so a difference would put rows at the wrong offsets and the band form is given up.
  if (src->t.iw != stride) return 0;
  src->cache = zalloc(src->cacheBytes);
  return src->cache ? stride : 0;
}
uint64_t contigTilesSource(BandSource* src) { return tilesSource(src, false); }
uint64_t separateTilesSource(BandSource* src) { return tilesSource(src, true); }

// The loop bodies of readContigTilesIntoBuffer and
// readSeparateTilesIntoBuffer for the one tile row that starts at `row`.
int fillContigTileRow(BandSource* src, uint64_t row) {
  // `row` selects the tiles in the file, but the pixels go to the start of the cache, which holds
  // just this tile row. Apart from that the skews are those of the whole-image buffer.
  TileSetup& t = src->t;
  uint8_t* bufp = src->cache.get();
  uint32_t nrow = static_cast<uint32_t>(std::min<uint64_t>(t.tl, src->imagelength - row));
  uint64_t colb = 0;
  for (uint64_t col = 0; col < src->imagewidth && colb < t.iw; col += t.tw, colb += t.tw_b) {
    if (ignore) _TIFFmemset(t.tilebuf.get(), 0, t.tilesize);
    if (TIFFReadTile(src->in, t.tilebuf.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, 0) < 0 &&
        !ignore) {
      TIFFError(TIFFFileName(src->in), "Error, can't read tile at %lu %lu", static_cast<unsigned long>(col),
                static_cast<unsigned long>(row));
      return 0;
    }
    uint64_t width = colb + t.tw_b > t.iw ? t.iw - colb : t.tw_b;
    cpStripToTile(bufp + colb, t.tilebuf.get(), nrow, width, t.iw - width, t.tw_b - width);
  }
  return 1;
}

int fillSeparateTileRow(BandSource* src, uint64_t row) {
  TileSetup& t = src->t;
  uint8_t* bufp = src->cache.get();
  uint32_t nrow = static_cast<uint32_t>(std::min<uint64_t>(t.tl, src->imagelength - row));
  uint64_t colb = 0;
  for (uint64_t col = 0; col < src->imagewidth; col += t.tw, colb += t.tw_b * src->spp) {
    uint32_t ncols = static_cast<uint32_t>(std::min<uint64_t>(t.tw, src->imagewidth - col));
    for (uint16_t s = 0; s < src->spp; s++) {
      // With a single plane wanted, the slots of the other samples stay as they are in the cache.
      // That does no harm: the sink that works plane by plane picks only that plane's samples out
      // of the band.
      if (src->plane >= 0 && s != src->plane) continue;
      if (ignore) _TIFFmemset(t.tilebuf.get(), 0, t.tilesize);
      if (TIFFReadTile(src->in, t.tilebuf.get(), static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, s) < 0 &&
          !ignore) {
        TIFFError(TIFFFileName(src->in), "Error, can't read tile at %lu %lu, sample %lu",
                  static_cast<unsigned long>(col), static_cast<unsigned long>(row), static_cast<unsigned long>(s));
        return 0;
      }
      uint64_t used = static_cast<uint64_t>(ncols) * t.b;
      cpSeparateBufToContigBuf(bufp + colb + static_cast<uint64_t>(s) * t.b, t.tilebuf.get(), nrow, ncols,
                               t.iw - used * src->spp, t.tw_b - used, src->spp, t.b);
    }
  }
  return 1;
}

// Serves any mix of tile and band heights by copying the overlap of the band with one tile row at
// a time. With tiles of 256 rows, the band for rows 200 to 299 takes 200 to 255 from the tile row
// at 0, then fills the cache from 256 and takes the rest.
int readTilesBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows, int (*fill)(BandSource*, uint64_t)) {
  uint64_t end = static_cast<uint64_t>(y0) + nrows;
  for (uint64_t row = y0; row < end;) {
    uint64_t first = row - row % src->t.tl;
    if (src->cacheRow != static_cast<int64_t>(first)) {
      // The cache is reused for each tile row, so it is cleared when errors are ignored; otherwise
      // a lost tile could show pixels from the tile row above.
      if (ignore) _TIFFmemset(src->cache.get(), 0, src->cacheBytes);
      src->cacheRow = static_cast<int64_t>(first);
      if (!fill(src, first)) return 0;
    }
    uint64_t upto = std::min<uint64_t>(end, first + src->t.tl);
    std::memcpy(band + (row - y0) * src->stride, src->cache.get() + (row - first) * src->stride,
                (upto - row) * src->stride);
    row = upto;
  }
  return 1;
}
int readContigTilesBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows) {
  return readTilesBand(src, band, y0, nrows, fillContigTileRow);
}
int readSeparateTilesBand(BandSource* src, uint8_t* band, uint32_t y0, uint32_t nrows) {
  return readTilesBand(src, band, y0, nrows, fillSeparateTileRow);
}

// Strip output: a band is one strip.
uint64_t contigStripsSink(BandSink* dst, uint32_t rows) {
  // Accepts only layouts where a strip is exactly its rows times the scanline size. Subsampled
  // data packed in blocks, for example, can break that, and then the fixed band stride would not
  // match what the library expects.
  uint64_t stride = static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(dst->out), 0));
  // writeBufferToContigStrips steps through the buffer by the strip sizes.
  if (TIFFVStripSize(dst->out, rows) != static_cast<tmsize_t>(stride * rows)) return 0;
  // The short strip at the bottom is checked separately because its size need not follow from the
  // full one. With 250 rows and bands of 100, last is 50; a remainder of 0 means that there is no
  // short strip.
  uint32_t last = dst->imagelength % rows;
  if (last && TIFFVStripSize(dst->out, last) != static_cast<tmsize_t>(stride * last)) return 0;
  return stride;
}

int writeContigStripsBand(BandSink* dst, const uint8_t* band, uint32_t y0, uint32_t nrows, int) {
  // Exact, since the driver steps y0 by the same rps: bands at 0, 100 and 200 are strips 0, 1 and
  // 2.
  tstrip_t strip = y0 / dst->rps;
  tmsize_t stripsize = TIFFVStripSize(dst->out, nrows);
  // The band already has the layout of the strip, so it is handed over without a copy. The
  // library's parameter is not const, hence the cast.
  if (stripsize <= 0 || static_cast<uint64_t>(stripsize) > dst->bandBytes ||
      TIFFWriteEncodedStrip(dst->out, strip, const_cast<uint8_t*>(band), stripsize) < 0) {
    TIFFError(TIFFFileName(dst->out), "Error, can't write strip %u", strip);
    return 0;
  }
  return 1;
}

// obuf takes one plane of one strip. The stride, however, describes the interleaved band, which
// holds all samples of a row.
uint64_t separateStripsSink(BandSink* dst, uint32_t) {
  uint32_t b = sampleBytes(dst->out);
  tmsize_t stripsize = TIFFStripSize(dst->out);
  dst->obuf = zalloc(static_cast<uint64_t>(std::max<tmsize_t>(stripsize, 0)));
  if (!dst->obuf || b == 0) return 0;
  return static_cast<uint64_t>(dst->imagewidth) * dst->spp * b;
}

// Plane `plane` of one strip; the driver goes through the planes in turn,
// so that the strips reach the file in the order of the whole-image copy.
int writeSeparateStripsBand(BandSink* dst, const uint8_t* band, uint32_t y0, uint32_t nrows, int plane) {
  TIFF* out = dst->out;
  uint32_t b = sampleBytes(out);
  uint64_t planerow = static_cast<uint64_t>(dst->imagewidth) * b;
  tmsize_t stripsize = TIFFStripSize(out);
  // Strips per plane, rounded up: (250 + 100 - 1) / 100 = 3. The strip number is then counted over
  // whole planes, so plane 1 at y0 200 is strip 1 * 3 + 2 = 5.
  uint32_t perPlane = static_cast<uint32_t>((static_cast<uint64_t>(dst->imagelength) + dst->rps - 1) / dst->rps);
  tstrip_t strip = static_cast<tstrip_t>(plane) * perPlane + y0 / dst->rps;
  tmsize_t cc = TIFFVStripSize(out, nrows);
  if (cc <= 0 || cc > stripsize || !fits(planerow, nrows, static_cast<uint64_t>(stripsize))) {
    TIFFError(TIFFFileName(out), "Error, can't write strip %u", strip);
    return 0;
  }
  cpContigBufToSeparateBuf(dst->obuf.get(), band + static_cast<uint64_t>(plane) * b, nrows, dst->imagewidth, 0, 0,
                           dst->spp, b);
  if (TIFFWriteEncodedStrip(out, strip, dst->obuf.get(), cc) < 0) {
    TIFFError(TIFFFileName(out), "Error, can't write strip %u", strip);
    return 0;
  }
  return 1;
}

// Checks the tile geometry against a buffer of one band instead of the whole image, by giving
// setupTiles the band's rows and bytes. As on the input side, a row length that differs from the
// stride makes the band form unusable.
uint64_t tilesSink(BandSink* dst, uint32_t rows, bool separate) {
  uint64_t stride = separate ? static_cast<uint64_t>(dst->imagewidth) * dst->spp * sampleBytes(dst->out)
                             : static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(dst->out), 0));
  uint64_t bytes = 0;
  if (stride == 0 || !pix::checkedSize({stride, rows}, &bytes)) return 0;
  if (!setupTiles(dst->out, separate, bytes, rows, dst->imagewidth, dst->spp, &dst->t)) return 0;
  return dst->t.iw == stride ? stride : 0;
}
uint64_t contigTilesSink(BandSink* dst, uint32_t rows) { return tilesSink(dst, rows, false); }
uint64_t separateTilesSink(BandSink* dst, uint32_t rows) { return tilesSink(dst, rows, true); }

// The loop bodies of writeBufferToContigTiles and writeBufferToSeparateTiles
// for the tile row at y0.
int writeContigTilesBand(BandSink* dst, const uint8_t* band, uint32_t y0, uint32_t nrow, int) {
  TileSetup& t = dst->t;
  uint64_t colb = 0;
  for (uint64_t col = 0; col < dst->imagewidth && colb < t.iw; col += t.tw, colb += t.tw_b) {
    uint64_t width = colb + t.tw_b > t.iw ? t.iw - colb : t.tw_b;
    // nrow is less than the tile length for the bottom band and for an image shorter than one
    // tile. The padding is cleared in both cases, as in the whole-image writer.
    if (width < t.tw_b || nrow < t.tl) _TIFFmemset(t.tilebuf.get(), 0, t.tilesize);
    cpStripToTile(t.tilebuf.get(), band + colb, nrow, width, t.tw_b - width, t.iw - width);
    if (TIFFWriteTile(dst->out, t.tilebuf.get(), static_cast<uint32_t>(col), y0, 0, 0) < 0) {
      TIFFError(TIFFFileName(dst->out), "Error, can't write tile at %lu %lu", static_cast<unsigned long>(col),
                static_cast<unsigned long>(y0));
      return 0;
    }
  }
  return 1;
}

// Ignores the plane argument: a tile is addressed by its sample number, so the planes can be
// written in turn from one interleaved band, and the input needs to be read only once.
int writeSeparateTilesBand(BandSink* dst, const uint8_t* band, uint32_t y0, uint32_t nrow, int) {
  TileSetup& t = dst->t;
  uint64_t colb = 0;
  for (uint64_t col = 0; col < dst->imagewidth; col += t.tw, colb += t.tw_b * dst->spp) {
    uint32_t ncols = static_cast<uint32_t>(std::min<uint64_t>(t.tw, dst->imagewidth - col));
    uint64_t used = static_cast<uint64_t>(ncols) * t.b;
    for (uint16_t s = 0; s < dst->spp; s++) {
      if (ncols < t.tw || nrow < t.tl) _TIFFmemset(t.tilebuf.get(), 0, t.tilesize);
      cpContigBufToSeparateBuf(t.tilebuf.get(), band + colb + static_cast<uint64_t>(s) * t.b, nrow, ncols,
                               t.tw_b - used, t.iw - used * dst->spp, dst->spp, t.b);
      if (TIFFWriteTile(dst->out, t.tilebuf.get(), static_cast<uint32_t>(col), y0, 0, s) < 0) {
        TIFFError(TIFFFileName(dst->out), "Error, can't write tile at %lu %lu sample %lu",
                  static_cast<unsigned long>(col), static_cast<unsigned long>(y0), static_cast<unsigned long>(s));
        return 0;
      }
    }
  }
  return 1;
}

// The two functions belong together, because the reader depends on the buffers and sizes its setup
// has stored in the BandSource. Mixing setups and readers of different layouts would leave the
// reader with null buffers or zero tile sizes.
struct BandSide {
  bandSourceSetup sourceSetup;
  bandReadFunc read;
};
struct BandOut {
  bandSinkSetup sinkSetup;
  bandWriteFunc write;
  bool planeByPlane;  // the writer takes one plane per pass (separate strips)
};

const BandSide kContigStripsIn = {contigStripsSource, readContigStripsBand};
const BandSide kSeparateStripsIn = {separateStripsSource, readSeparateStripsBand};
const BandSide kContigTilesIn = {contigTilesSource, readContigTilesBand};
const BandSide kSeparateTilesIn = {separateTilesSource, readSeparateTilesBand};
const BandOut kContigStripsOut = {contigStripsSink, writeContigStripsBand, false};
// The only sink that needs a pass per plane. Its strips lie plane after plane in the file, so
// writing them in order means going through the image spp times.
const BandOut kSeparateStripsOut = {separateStripsSink, writeSeparateStripsBand, true};
const BandOut kContigTilesOut = {contigTilesSink, writeContigTilesBand, false};
const BandOut kSeparateTilesOut = {separateTilesSink, writeSeparateTilesBand, false};

// Rows of one output band: a tile row, or a strip.
uint32_t bandRows(TIFF* out, uint32_t imagelength) {
  // Stays 0 if a tiled output has no tile length, which makes cpBanded decline. The cut to the
  // image length also turns the "one strip for everything" height into a usable number.
  uint32_t rows = 0;
  if (TIFFIsTiled(out))
    TIFFGetField(out, TIFFTAG_TILELENGTH, &rows);
  else
    rows = outputRowsPerStrip(out, imagelength);
  return std::min(rows, imagelength);
}

#ifdef PIXCOPY_WHOLE_IMAGE
constexpr bool kBanded = false;  // the tests' reference build: whole images only
#else
constexpr bool kBanded = true;
#endif

// 1: copied; 0: failed (reported); -1: the band form does not apply to this
// geometry, nothing was read or written.
int cpBanded(TIFF* in, TIFF* out, const BandSide& from, const BandOut& to, uint32_t imagelength,
             uint32_t imagewidth, uint16_t spp) {
  if (!kBanded) return -1;
  uint32_t rows = bandRows(out, imagelength);
  if (rows == 0) return -1;
  BandSink dst;
  dst.out = out;
  dst.imagelength = imagelength;
  dst.imagewidth = imagewidth;
  dst.spp = spp;
  dst.rps = rows;
  // The setup functions read the fields filled in above, so those assignments must come first.
  // bandBytes is computed afterwards, as it depends on the stride returned here.
  dst.stride = to.sinkSetup(&dst, rows);
  if (dst.stride == 0 || !pix::checkedSize({dst.stride, rows}, &dst.bandBytes)) return -1;
  Buf band = zalloc(dst.bandBytes);
  if (!band) return -1;
  int passes = to.planeByPlane ? spp : 1;
  for (int pass = 0; pass < passes; pass++) {
    // A fresh source per pass: each plane reads the input from the top.
    BandSource src;
    src.in = in;
    src.imagelength = imagelength;
    src.imagewidth = imagewidth;
    src.spp = spp;
    src.plane = to.planeByPlane ? pass : -1;
    src.stride = from.sourceSetup(&src);
    // Bytes go from reader to writer unconverted, so both sides must agree on the length of a row.
    // Falling back to the whole-image copy is possible only before the first band is written; in a
    // later pass, strips of earlier planes are already in the file and the copy has to fail.
    if (src.stride != dst.stride) {
      if (pass == 0) return -1;
      TIFFError(TIFFFileName(in), "Error, no space for image buffer");
      return 0;
    }
    for (uint64_t y0 = 0; y0 < imagelength; y0 += rows) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(rows, imagelength - y0));
      // The band is reused, and not all readers clear their own target: the contiguous strip
      // reader decodes directly into it. A row lost under -i would otherwise repeat the one from
      // the band before.
      if (ignore) _TIFFmemset(band.get(), 0, static_cast<tmsize_t>(dst.stride * n));
      if (!from.read(&src, band.get(), static_cast<uint32_t>(y0), n)) return 0;
      // src.plane is the pass number for separate strips and -1 for the other sinks, which do not
      // use it.
      if (!to.write(&dst, band.get(), static_cast<uint32_t>(y0), n, src.plane)) return 0;
    }
  }
  return 1;
}

// Only -1 leads to the whole-image copy. A 0 means that a failure was reported after output may
// have begun, so it is passed on and not tried again the other way.
int cpBandedOrImage(TIFF* in, TIFF* out, const BandSide& from, const BandOut& to, readFunc fin, writeFunc fout,
                    uint32_t imagelength, uint32_t imagewidth, uint16_t spp) {
  int r = cpBanded(in, out, from, to, imagelength, imagewidth, spp);
  return r >= 0 ? r : cpImage(in, out, fin, fout, imagelength, imagewidth, spp);
}

// Gives each pair of layouts a function with the copyFunc signature, as the strategy table needs
// plain function pointers. The reader and bandIn must describe the same input layout, and the
// writer and bandOut the same output layout, since either path may be taken for a given image.
#define PIX_CP_IMAGE(name, reader, writer, bandIn, bandOut)                                        \
  int name(TIFF* in, TIFF* out, uint32_t imagelength, uint32_t imagewidth, uint16_t spp) {         \
    return cpBandedOrImage(in, out, bandIn, bandOut, reader, writer, imagelength, imagewidth, spp); \
  }

PIX_CP_IMAGE(cpContigStrips2ContigTiles, readContigStripsIntoBuffer, writeBufferToContigTiles, kContigStripsIn, kContigTilesOut)
PIX_CP_IMAGE(cpContigStrips2SeparateTiles, readContigStripsIntoBuffer, writeBufferToSeparateTiles, kContigStripsIn, kSeparateTilesOut)
PIX_CP_IMAGE(cpSeparateStrips2ContigTiles, readSeparateStripsIntoBuffer, writeBufferToContigTiles, kSeparateStripsIn, kContigTilesOut)
PIX_CP_IMAGE(cpSeparateStrips2SeparateTiles, readSeparateStripsIntoBuffer, writeBufferToSeparateTiles, kSeparateStripsIn, kSeparateTilesOut)
PIX_CP_IMAGE(cpContigTiles2ContigTiles, readContigTilesIntoBuffer, writeBufferToContigTiles, kContigTilesIn, kContigTilesOut)
PIX_CP_IMAGE(cpContigTiles2SeparateTiles, readContigTilesIntoBuffer, writeBufferToSeparateTiles, kContigTilesIn, kSeparateTilesOut)
PIX_CP_IMAGE(cpSeparateTiles2ContigTiles, readSeparateTilesIntoBuffer, writeBufferToContigTiles, kSeparateTilesIn, kContigTilesOut)
PIX_CP_IMAGE(cpSeparateTiles2SeparateTiles, readSeparateTilesIntoBuffer, writeBufferToSeparateTiles, kSeparateTilesIn, kSeparateTilesOut)
PIX_CP_IMAGE(cpContigTiles2ContigStrips, readContigTilesIntoBuffer, writeBufferToContigStrips, kContigTilesIn, kContigStripsOut)
PIX_CP_IMAGE(cpContigTiles2SeparateStrips, readContigTilesIntoBuffer, writeBufferToSeparateStrips, kContigTilesIn, kSeparateStripsOut)
PIX_CP_IMAGE(cpSeparateTiles2ContigStrips, readSeparateTilesIntoBuffer, writeBufferToContigStrips, kSeparateTilesIn, kContigStripsOut)
PIX_CP_IMAGE(cpSeparateTiles2SeparateStrips, readSeparateTilesIntoBuffer, writeBufferToSeparateStrips, kSeparateTilesIn, kSeparateStripsOut)

#undef PIX_CP_IMAGE

// The strategy table, by (input separate, output separate, input tiled,
// output tiled). Row 0 (contig strips to contig strips) is chosen in code.
struct Strategy {
  copyFunc fn;
  // Such a route moves samples as whole bytes, so pickCopyFunc refuses it for depths that are not
  // a multiple of 8. Routes between contiguous layouts copy packed rows and can take any depth.
  bool separateBuffer;  // moves samples of separate planes through the image buffer
};

// Example: contiguous tiles to separate strips is strategies[0][1][1][0], which is
// cpContigTiles2SeparateStrips. The null in the first cell is not reached, because pickCopyFunc
// returns before the lookup when all four indices are 0.
const Strategy strategies[2][2][2][2] = {
    // input contig
    {{{{nullptr, false}, {cpContigStrips2ContigTiles, false}},
      {{cpContigTiles2ContigStrips, false}, {cpContigTiles2ContigTiles, false}}},
     {{{cpContig2SeparateByRow, false}, {cpContigStrips2SeparateTiles, true}},
      {{cpContigTiles2SeparateStrips, true}, {cpContigTiles2SeparateTiles, true}}}},
    // input separate
    {{{{cpSeparate2ContigByRow, false}, {cpSeparateStrips2ContigTiles, true}},
      {{cpSeparateTiles2ContigStrips, true}, {cpSeparateTiles2ContigTiles, true}}},
     {{{cpSeparate2SeparateByRow, false}, {cpSeparateStrips2SeparateTiles, true}},
      {{cpSeparateTiles2SeparateStrips, true}, {cpSeparateTiles2SeparateTiles, true}}}},
};

// Must be called after pixcopy has set the layout tags of the output, because it asks the output
// whether it is tiled and reads the working copies config and rowsperstrip. A null result means
// that the reason has already been printed.
copyFunc pickCopyFunc(TIFF* in, TIFF* out, uint16_t bitspersample, uint16_t samplesperpixel) {
  uint16_t inConfig = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &inConfig);
  // Single-sample images are exempt, as the two layouts are the same for them. The row-wise
  // conversions move one byte per sample, which is where the limit to 8 bits comes from.
  if (inConfig != config && bitspersample != 8 && samplesperpixel > 1) {
    fprintf(stderr, "%s: Cannot handle different planar configuration w/ bits/sample != 8\n", TIFFFileName(in));
    return nullptr;
  }
  bool inTiled = TIFFIsTiled(in), outIsTiled = TIFFIsTiled(out);
  if ((inTiled || outIsTiled) && bias) {
    fprintf(stderr, "%s: Cannot handle tiled configuration w/bias image\n", TIFFFileName(in));
    return nullptr;
  }

  uint16_t outConfig = config;
  // With one sample the two layouts hold the same bytes; the contiguous
  // routines also handle samples that are not whole bytes.
  if (samplesperpixel == 1) {
    if (inConfig == PLANARCONFIG_SEPARATE) inConfig = PLANARCONFIG_CONTIG;
    if (outConfig == PLANARCONFIG_SEPARATE) outConfig = PLANARCONFIG_CONTIG;
  }
  if ((inConfig != PLANARCONFIG_CONTIG && inConfig != PLANARCONFIG_SEPARATE) ||
      (outConfig != PLANARCONFIG_CONTIG && outConfig != PLANARCONFIG_SEPARATE)) {
    fprintf(stderr, "pixcopy: %s: Don't know how to copy/convert image.\n", TIFFFileName(in));
    return nullptr;
  }
  bool inSep = inConfig == PLANARCONFIG_SEPARATE, outSep = outConfig == PLANARCONFIG_SEPARATE;
  if (!inSep && !outSep && !inTiled && !outIsTiled) {
    // Strips of the same height on both sides are copied a strip at a time.
    uint32_t irps = 0xFFFFFFFFu;
    TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &irps);
    // rowsperstrip is the height pixcopy gave the output. If the input's tag says 1000 for an
    // image of 100 rows and no -r was given, pixcopy has cut it to 100; the two then differ and
    // the image goes by scanline, with the same pixels as result.
    if (!bias && rowsperstrip == irps) return cpDecodedStrips;
    if (bias) return cpBiasedContig2Contig;
    return cpContig2ContigByRow;
  }
  const Strategy& st = strategies[inSep][outSep][inTiled][outIsTiled];
  if (st.separateBuffer && bitspersample % 8 != 0) {
    fprintf(stderr, "%s: Cannot handle separate planes with %d bits/sample\n", TIFFFileName(in), bitspersample);
    return nullptr;
  }
  return st.fn;
}

// ------------------------------------------------------------ per directory

// Tags of the copy table the per-directory routine handles itself, or drops
// when JPEG YCbCr data are read back as RGB.
bool ycbcrOnlyTag(uint16_t tag) {
  return tag == TIFFTAG_YCBCRCOEFFICIENTS || tag == TIFFTAG_YCBCRSUBSAMPLING ||
         tag == TIFFTAG_YCBCRPOSITIONING || tag == TIFFTAG_REFERENCEBLACKWHITE;
}

// Fills the output's current directory and copies the pixels, returning 1 or 0; writing the
// directory is left to run. The order matters: geometry and compression come first, then the tags
// that depend on them, and the pixels last, since the library derives its strip and tile sizes
// from these tags.
int pixcopy(TIFF* in, TIFF* out) {
  uint32_t width = 0, length = 0;
  uint16_t bitspersample = 1, samplesperpixel = 1;
  if (TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width)) TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
  if (TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length)) TIFFSetField(out, TIFFTAG_IMAGELENGTH, length);
  // A tag the input lacks is not added to the output; the default is then only used for the
  // decisions made here.
  if (TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bitspersample))
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bitspersample);
  else
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bitspersample);
  if (TIFFGetField(in, TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel))
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, samplesperpixel);
  else
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel);

  if (compression == 0xFFFF) {
    // Stores the input's scheme in the working copy too, so that the tests below see the scheme
    // really used and not the 0xFFFF mark.
    if (TIFFGetField(in, TIFFTAG_COMPRESSION, &compression)) TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
  } else {
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
  }
  // A JBIG header that lies about its size would have the decoder allocate
  // and decode far more than a strip holds.
  if (!pix::jbigHeadersFit(in)) return 0;
  // The library's JBIG codec encodes bilevel data only: any other image
  // would be written as a few bytes that hold nothing of it.
  if (compression == COMPRESSION_JBIG && (bitspersample != 1 || samplesperpixel != 1)) {
    fprintf(stderr, "pixcopy: %s,%u: Can't compress %u bits/sample, %u samples/pixel with JBIG (1 and 1 only)\n",
            TIFFFileName(in), static_cast<unsigned>(TIFFCurrentDirectory(in)), bitspersample, samplesperpixel);
    return 0;
  }

  uint16_t input_compression = COMPRESSION_NONE, input_photometric = 0xFFFF;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &input_compression);
  TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &input_photometric);
  if (input_compression == COMPRESSION_JPEG) {
    // Makes the library deliver full RGB pixels from YCbCr JPEG data, with the subsampling undone.
    // It has to be set before row, strip or tile sizes are asked for, since they depend on it.
    TIFFSetField(in, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  } else if (input_photometric == PHOTOMETRIC_YCBCR) {
    uint16_t subsamplinghor = 1, subsamplingver = 1;
    TIFFGetFieldDefaulted(in, TIFFTAG_YCBCRSUBSAMPLING, &subsamplinghor, &subsamplingver);
    // Subsampled data pack several luminance samples with one pair of colour samples, so they do
    // not have the fixed number of samples per pixel that the copy routines count on.
    if (subsamplinghor != 1 || subsamplingver != 1) {
      fprintf(stderr, "pixcopy: %s: Can't copy/convert subsampled image.\n", TIFFFileName(in));
      return 0;
    }
    // The samples are YCbCr already: the JPEG codec must not convert them
    // from RGB a second time.
    if (compression == COMPRESSION_JPEG) jpegcolormode = JPEGCOLORMODE_RAW;
  }
  // JPEG YCbCr input is decoded to RGB; unless the JPEG encoder turns it
  // back into YCbCr, the output holds RGB and must say so.
  bool decodedToRgb = input_compression == COMPRESSION_JPEG && input_photometric == PHOTOMETRIC_YCBCR &&
                      samplesperpixel == 3 &&
                      !(compression == COMPRESSION_JPEG && jpegcolormode == JPEGCOLORMODE_RGB);

  if (compression == COMPRESSION_JPEG) {
    // Here the encoder converts the RGB samples to YCbCr, so the tag has to name what will be
    // stored and not what is handed in. In the other cases the samples are stored as given, and
    // the tag follows from the data that were read.
    if (input_photometric == PHOTOMETRIC_RGB && jpegcolormode == JPEGCOLORMODE_RGB)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    else if (decodedToRgb)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    else if (input_photometric != 0xFFFF)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, input_photometric);
  } else if (compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24) {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, samplesperpixel == 1 ? PHOTOMETRIC_LOGL : PHOTOMETRIC_LOGLUV);
  } else if (decodedToRgb) {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  } else {
    pix::cpTag(in, out, TIFFTAG_PHOTOMETRIC, 1, TIFF_SHORT);
  }

  if (fillorder != 0)
    TIFFSetField(out, TIFFTAG_FILLORDER, fillorder);
  else
    pix::cpTag(in, out, TIFFTAG_FILLORDER, 1, TIFF_SHORT);

  // Pixel data are never reordered; only the label changes.
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
  // Reduces the orientation to one that starts at the left: the two that combine bottom and right
  // become bottom-left, and the default branch turns top-right, right-top and unknown values into
  // top-left. The four left-hand ones are kept.
  switch (orientation) {
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
      TIFFWarning(TIFFFileName(in), "using bottom-left orientation");
      orientation = ORIENTATION_BOTLEFT;
      break;
    case ORIENTATION_LEFTBOT:
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_TOPLEFT:
    case ORIENTATION_LEFTTOP:
      break;
    default:
      TIFFWarning(TIFFFileName(in), "using top-left orientation");
      orientation = ORIENTATION_TOPLEFT;
      break;
  }
  TIFFSetField(out, TIFFTAG_ORIENTATION, orientation);

  // Taken once and then kept for the run. Only -s, -t, -w or -l, given on the command line,
  // prevent this.
  if (outtiled == -1) outtiled = TIFFIsTiled(in);
  if (outtiled) {
    if (tilewidth == 0xFFFFFFFFu) TIFFGetField(in, TIFFTAG_TILEWIDTH, &tilewidth);
    if (tilelength == 0xFFFFFFFFu) TIFFGetField(in, TIFFTAG_TILELENGTH, &tilelength);
    // The library replaces a size that is still all ones with its default, which happens when the
    // input is in strips, and rounds sizes up to a multiple of 16, as TIFF demands. -w 100
    // therefore gives tiles 112 pixels wide.
    TIFFDefaultTileSize(out, &tilewidth, &tilelength);
    TIFFSetField(out, TIFFTAG_TILEWIDTH, tilewidth);
    TIFFSetField(out, TIFFTAG_TILELENGTH, tilelength);
  } else {
    if (rowsperstrip == 0) {
      if (!TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &rowsperstrip)) rowsperstrip = TIFFDefaultStripSize(out, 0);
      // A strip height above the image length is cut to it, but the all-ones value is left alone:
      // it already means a single strip, and keeping it lets pickCopyFunc see that input and
      // output have the same structure.
      if (rowsperstrip > length && rowsperstrip != 0xFFFFFFFFu) rowsperstrip = length;
    } else if (rowsperstrip == 0xFFFFFFFFu) {
      rowsperstrip = length;
    }
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
  }

  if (config == 0xFFFF) {
    if (!TIFFGetField(in, TIFFTAG_PLANARCONFIG, &config))
      TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &config);
  }
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, config);

  // ExtraSamples first: the output then reads only the transfer tables its
  // colour channels need.
  pix::cpTag(in, out, TIFFTAG_EXTRASAMPLES, pix::kArray, TIFF_SHORT);
  if (samplesperpixel <= 4) pix::cpTag(in, out, TIFFTAG_TRANSFERFUNCTION, 4, TIFF_SHORT);
  pix::cpTag(in, out, TIFFTAG_COLORMAP, 4, TIFF_SHORT);

  // The settings below belong to a codec and exist on the output only once its compression has
  // been set, which was done near the top. Setting them earlier would be rejected as unknown tags.
  switch (compression) {
    case COMPRESSION_JPEG:
      TIFFSetField(out, TIFFTAG_JPEGQUALITY, choice.quality);
      TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, jpegcolormode);
      break;
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      // The user's value wins, then that of the input. If the input has none either, the tag is
      // left unset and the codec uses its default.
      if (predictor != 0xFFFF)
        TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
      else if (TIFFGetField(in, TIFFTAG_PREDICTOR, &predictor))
        TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
      break;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      if (compression == COMPRESSION_CCITTFAX3) {
        if (g3opts != 0xFFFFFFFFu)
          TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, g3opts);
        else if (TIFFGetField(in, TIFFTAG_GROUP3OPTIONS, &g3opts))
          TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, g3opts);
      } else {
        pix::cpTag(in, out, TIFFTAG_GROUP4OPTIONS, 1, TIFF_LONG);
      }
      pix::cpTag(in, out, TIFFTAG_BADFAXLINES, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_CLEANFAXDATA, 1, TIFF_SHORT);
      pix::cpTag(in, out, TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_FAXRECVPARAMS, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_FAXRECVTIME, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_FAXSUBADDRESS, 1, TIFF_ASCII);
      break;
    case COMPRESSION_JBIG:
      pix::cpTag(in, out, TIFFTAG_FAXRECVPARAMS, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_FAXRECVTIME, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_FAXSUBADDRESS, 1, TIFF_ASCII);
      pix::cpTag(in, out, TIFFTAG_FAXDCS, 1, TIFF_ASCII);
      break;
    default:
      break;
  }

  {
    uint32_t len32 = 0;
    void* data = nullptr;  // borrowed from the input's directory
    if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &len32, &data)) TIFFSetField(out, TIFFTAG_ICCPROFILE, len32, data);
  }
  {
    uint16_t ninks = 0;
    if (TIFFGetField(in, TIFFTAG_NUMBEROFINKS, &ninks)) TIFFSetField(out, TIFFTAG_NUMBEROFINKS, ninks);
    pix::cpInkNames(in, out);
  }
  {
    uint16_t pg0, pg1;
    // With -x each directory gets the next number; pageNum is negative when there is just one
    // input, and then the input's own numbers are copied. The second value of the tag is the page
    // total, and 0 is how TIFF says that it is not known.
    if (pageInSeq == 1) {
      if (pageNum < 0) {
        if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &pg0, &pg1)) TIFFSetField(out, TIFFTAG_PAGENUMBER, pg0, pg1);
      } else {
        TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pageNum++), static_cast<uint16_t>(0));
      }
    } else if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &pg0, &pg1)) {
      if (pageNum < 0)
        TIFFSetField(out, TIFFTAG_PAGENUMBER, pg0, pg1);
      else
        TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pageNum++), static_cast<uint16_t>(0));
    }
  }

  for (const pix::cpTagRec& p : pix::kCopyTags) {
    if (p.tag == TIFFTAG_EXTRASAMPLES) continue;  // set above
    if (decodedToRgb && ycbcrOnlyTag(p.tag)) continue;
    pix::cpTag(in, out, p.tag, p.count, p.type);
  }

  // Comes after the last tag because the choice and the buffer sizes depend on the finished
  // description of the output. No function means failure, already reported.
  copyFunc cf = pickCopyFunc(in, out, bitspersample, samplesperpixel);
  return cf ? cf(in, out, length, width, samplesperpixel) : 0;
}

// ------------------------------------------------------------ input specs

enum ListResult { LIST_POSITIONED = 1, LIST_DONE = 0, LIST_MALFORMED = -1 };

// `*imageSpec` points at a separator followed by a directory number, or at
// the end of the list. Positions `tif` on that directory.
ListResult nextSrcImage(TIFF* tif, const char** imageSpec) {
  // Handles one entry per call. For "a.tif,2,5" the first call sees ",2,5", goes to directory 2
  // and leaves ",5"; the next goes to 5 and leaves an empty string, on which the call after that
  // returns LIST_DONE.
  const char* spec = *imageSpec;
  if (!spec || *spec != comma) return LIST_DONE;
  const char* start = spec + 1;
  char* end = nullptr;
  errno = 0;
  // Base 0 also accepts numbers such as 0x10 for 16. A number out of range is not a syntax error:
  // it is reported as not found, further down.
  long n = std::strtol(start, &end, 0);
  bool inRange = errno == 0 && n >= 0 && n <= 0xFFFF;
  // An entry with no number, as in "a.tif,,3", stands for the directory the handle is on, which is
  // the first one right after opening.
  if (end == start) {
    n = static_cast<long>(TIFFCurrentDirectory(tif));
    inRange = true;
  }
  if (*end != '\0' && *end != comma) {
    fprintf(stderr, "Expected a %c separated image # list after %s\n", comma, TIFFFileName(tif));
    return LIST_MALFORMED;
  }
  // A separator at the very end: then every following directory.
  *imageSpec = (*end == comma && end[1] == '\0') ? nullptr : end;
  // The range is tested first so that the cast cannot turn a bad number into a valid one. A
  // directory that is not there gives LIST_DONE: openSrcImage treats that as a failed open, while
  // run stops with this input and goes on to the next.
  if (inRange && TIFFSetDirectory(tif, static_cast<tdir_t>(n))) return LIST_POSITIONED;
  fprintf(stderr, "%s%c%ld not found!\n", TIFFFileName(tif), comma, n);
  return LIST_DONE;
}

// Errors the library reported on any input or the bias image. Some codecs
// report damaged data as an error yet return the samples they made of it,
// so a read that returned success can still have failed.
unsigned long inputErrors = 0;

int countInputError(TIFF*, void* user_data, const char*, const char*, va_list) {
  // user_data is the address given when the file was opened, that of inputErrors. Inputs and bias
  // image share this one counter, so run can notice trouble in either by comparing two readings of
  // it.
  ++*static_cast<unsigned long*>(user_data);
  return 0;  // the library's own handler prints the message
}

// The JBIG decoder only warns when it delivers fewer bytes than the strip
// or tile needs, and returns success with the rest unfilled: that is a read
// error all the same.
int countShortDecode(TIFF*, void* user_data, const char* module, const char* fmt, va_list) {
  // Compares the format string and not the finished message, so the byte counts in it do not
  // matter; 12 is the length of "Only decoded".
  if (module && fmt && std::strcmp(module, "JBIG") == 0 && std::strncmp(fmt, "Only decoded", 12) == 0)
    ++*static_cast<unsigned long*>(user_data);
  return 0;
}

// The handlers are tied to this one handle, so errors on the output do not enter the count. The
// options can be freed as soon as the open returns, because the library has taken over what it
// needs. The caller owns the handle.
TIFF* openInput(const char* name) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts) TIFFOpenOptionsSetErrorHandlerExtR(opts, countInputError, &inputErrors);
  if (opts) TIFFOpenOptionsSetWarningHandlerExtR(opts, countShortDecode, &inputErrors);
  const unsigned long before = inputErrors;
  TIFF* tif = TIFFOpenExt(name, inputMode, opts);
  if (opts) TIFFOpenOptionsFree(opts);
  // If the counter has not moved, no message was printed about the failed open, and one is
  // produced here so that the user is not left with an exit status alone.
  if (!tif && inputErrors == before) pix::reportSilentOpenFailure(name);
  return tif;
}

// Opens the file of an input specification and positions it on the first
// listed directory. On return `*imageSpec` is the rest of the list or null.
TIFF* openSrcImage(const char** imageSpec, ListResult* why) {
  const char* arg = *imageSpec;
  // Splits at the first separator, so a file name that contains a comma can only be given after
  // choosing another separator with -,=.
  const char* sep = std::strchr(arg, comma);
  *why = LIST_DONE;
  if (!sep) {
    *imageSpec = nullptr;
    return openInput(arg);
  }
  std::string name(arg, sep);
  TIFF* tif = openInput(name.c_str());
  // "a.tif," names no directory at all and is treated like "a.tif": the handle stays on the first
  // directory, and the null rest makes run go through all that follow.
  if (sep[1] == '\0') {
    *imageSpec = nullptr;
    return tif;
  }
  *imageSpec = sep;
  if (tif) {
    // A handle that cannot be put on the requested directory is closed here, so the caller gets
    // either a positioned handle or null plus the reason, and has nothing to clean up.
    ListResult r = nextSrcImage(tif, imageSpec);
    if (r != LIST_POSITIONED) {
      *why = r;
      TIFFClose(tif);
      return nullptr;
    }
  }
  return tif;
}

// Has to split exactly as openSrcImage does; otherwise the check for an output that is also an
// input would look at a different file from the one opened.
std::string specFileName(const char* arg) {
  const char* sep = std::strchr(arg, comma);
  return sep ? std::string(arg, sep) : std::string(arg);
}

bool sameFile(const std::string& a, const struct stat& b) {
  struct stat sa;
  // Device and inode identify the file itself, so the same file is recognised through another
  // path, a symbolic link or a hard link. A name that cannot be examined counts as different.
  return stat(a.c_str(), &sa) == 0 && sa.st_dev == b.st_dev && sa.st_ino == b.st_ino;
}

// Opening the output for writing (or appending) while it is also an input
// would destroy the user's data before it is read.
bool outputIsAnInput(const char* outName, char** inputs, int ninputs) {
  struct stat so;
  // An output that does not exist yet cannot be one of the inputs. The call must precede
  // openOutput, which creates or empties the file.
  if (stat(outName, &so) != 0) return false;
  for (int i = 0; i < ninputs; i++) {
    std::string name = specFileName(inputs[i]);
    if (sameFile(name, so)) {
      fprintf(stderr, "pixcopy: %s: output is the same file as input %s\n", outName, name.c_str());
      return true;
    }
  }
  if (bias && sameFile(TIFFFileName(bias), so)) {
    fprintf(stderr, "pixcopy: %s: output is the same file as bias image %s\n", outName, TIFFFileName(bias));
    return true;
  }
  return false;
}

// A failed copy leaves a half-built directory in the output handle; a
// read-only handle is closed without flushing it, so the directories written
// before stay the file's last ones.
void abandonDirectory(TIFF* out) { TIFFSetMode(out, O_RDONLY); }

// ------------------------------------------------------------ output format

// Set when the library refused to place data or a directory past the 4 GiB
// that classic TIFF offsets can address.
bool outputTooLarge = false;

int noteOutputError(TIFF*, void*, const char*, const char* fmt, va_list ap) {
  char msg[256];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  // Depends on the library's wording. If that text changed, the copy would still fail as before;
  // only the advice from explainSizeLimit would be missing.
  if (std::strstr(msg, "Maximum TIFF file size exceeded")) outputTooLarge = true;
  return 0;  // the library's own handler prints the message
}

TIFF* openOutput(const char* name, const std::string& how) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts) TIFFOpenOptionsSetErrorHandlerExtR(opts, noteOutputError, nullptr);
  TIFF* tif = TIFFOpenExt(name, how.c_str(), opts);
  if (opts) TIFFOpenOptionsFree(opts);
  return tif;
}

// True when `name` starts with a classic (version 42) TIFF header. The
// library appends in the format it finds and cannot turn an existing
// classic file into BigTIFF.
bool isClassicTiff(const char* name) {
  int fd = open(name, O_RDONLY);
  // A file that is missing or shorter than four bytes is no obstacle to BigTIFF, so both cases
  // return false and the decision is left to the open that follows.
  if (fd < 0) return false;
  unsigned char h[4];
  bool classic = read(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h) &&
                 ((h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
                  (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42));
  close(fd);
  return classic;
}

// Says why a classic output failed when it ran out of addressable bytes, so
// that the user knows the remedy.
void explainSizeLimit(TIFF* out) {
  // outputTooLarge is set by noteOutputError while the library is writing, so this must be called
  // after the failed copy or directory write, and with the handle still open.
  if (outputTooLarge && !TIFFIsBigTIFF(out))
    fprintf(stderr, "pixcopy: %s: output would exceed the 4 GiB limit of classic TIFF; use -8 to write BigTIFF\n",
            TIFFFileName(out));
}

// ------------------------------------------------------------ options

void addModeLetter(char c) {
  // Leaves out the first character, which is 'w' or 'a'. Eight letters are accepted and a ninth
  // ends in the usage text, which keeps repeated options from growing the string without bound.
  if (mode.size() - 1 >= kMaxModeLetters) usage();
  mode += c;
}

// Returns 0 to go on or an exit status.
int parseOptions(int argc, char** argv) {
  // Most options only store a value, and for those a later one replaces an earlier one: -w 256 -s
  // ends in strips. -b acts at once by opening its file, so -, and -M affect it only when they
  // come first.
  int c;
  while ((c = getopt(argc, argv, kOptString)) != -1) {
    switch (c) {
      case ',':
        // The option's argument starts with the equals sign, as in -,=%, so the new separator is
        // its second character.
        if (optarg[0] != '=' || optarg[1] == '\0') usage();
        comma = optarg[1];
        break;
      case 'b': {
        if (bias) {
          fputs("Only 1 bias image may be specified\n", stderr);
          return kExitOutputOpen;
        }
        const char* spec = optarg;
        ListResult why;
        // spec is local, so entries after the first in the list are dropped: the one directory
        // selected here is subtracted from all images.
        bias = openSrcImage(&spec, &why);
        if (!bias) return kExitBiasOpen;
        if (TIFFIsTiled(bias)) {
          fputs("Bias image must be organized in strips\n", stderr);
          return kExitBiasLayout;
        }
        uint16_t samples = 1;
        TIFFGetFieldDefaulted(bias, TIFFTAG_SAMPLESPERPIXEL, &samples);
        if (samples != 1) {
          fputs("Bias image must be monochrome\n", stderr);
          return kExitBiasLayout;
        }
        break;
      }
      case 'a':
        mode[0] = 'a';
        break;
      case 'c':
        if (pix::processCompressOptions(pix::kPixcopyCompress, choice, optarg) != pix::COMPRESS_OK) usage();
        break;
      case 'f':
        if (std::strcmp(optarg, "lsb2msb") == 0)
          deffillorder = FILLORDER_LSB2MSB;
        else if (std::strcmp(optarg, "msb2lsb") == 0)
          deffillorder = FILLORDER_MSB2LSB;
        else
          usage();
        break;
      case 'i':
        ignore = 1;
        break;
      case 'l':
        // A tile size implies tiled output, so -t need not be given as well. A dimension left out
        // is filled in by pixcopy from the input or the default.
        outtiled = 1;
        deftilelength = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'o':
        offsetGiven = true;
        diroff = std::strtoul(optarg, nullptr, 0);
        break;
      case 'p':
        if (std::strcmp(optarg, "separate") == 0)
          defconfig = PLANARCONFIG_SEPARATE;
        else if (std::strcmp(optarg, "contig") == 0)
          defconfig = PLANARCONFIG_CONTIG;
        else
          usage();
        break;
      case 'r':
        defrowsperstrip = static_cast<uint32_t>(std::atol(optarg));
        break;
      case 's':
        outtiled = 0;
        break;
      case 't':
        outtiled = 1;
        break;
      case 'w':
        outtiled = 1;
        deftilewidth = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'x':
        pageInSeq = 1;
        break;
      case 'z':
        break;
      case 'B': addModeLetter('b'); break;
      case 'L': addModeLetter('l'); break;
      case 'M':
        addModeLetter('m');
        inputMode = "rm";
        break;
      case 'C': addModeLetter('c'); break;
      case '8': bigtiff = true; break;
      default:
        usage();
    }
  }
  // At least one input and the output have to remain after the options.
  if (argc - optind < 2) usage();
  return 0;
}

int run(int argc, char** argv) {
  int st = parseOptions(argc, argv);
  if (st != 0) return st;
  const char* outName = argv[argc - 1];
  int ninputs = argc - optind - 1;
  // Comes before the output is opened, because mode "w" empties an existing file at that moment
  // and the inputs are opened only later.
  if (outputIsAnInput(outName, argv + optind, ninputs)) return kExitOutputOpen;

  if (bigtiff && mode[0] == 'a' && isClassicTiff(outName)) {
    fprintf(stderr, "pixcopy: %s: cannot append BigTIFF (-8) to a classic TIFF file\n", outName);
    return kExitOutputOpen;
  }
  pix::TiffPtr out(openOutput(outName, bigtiff ? mode + '8' : mode));
  if (!out) return kExitOutputOpen;
  // The condition counts input arguments and not directories: a single file with many pages keeps
  // its own page numbers, while two or more files are numbered from 0 across the whole output.
  if (ninputs == 1) pageNum = -1;

  for (int i = optind; i < argc - 1; i++) {
    const char* spec = argv[i];
    ListResult why;
    pix::TiffPtr in(openSrcImage(&spec, &why));
    if (!in) return why == LIST_MALFORMED ? kExitBadList : kExitInputOpen;
    // Applied to each input after its list has been handled, so the directory at this offset
    // replaces the one the list selected first.
    if (offsetGiven && !TIFFSetSubDirectory(in.get(), diroff)) {
      TIFFError(TIFFFileName(in.get()), "Error, setting subdirectory at %#llx", diroff);
      return kExitCopyFailed;
    }
    for (;;) {
      resetWorkingCopies();
      // A reading for this directory alone. The count also rises when an input is opened or its
      // directories are read, and such earlier errors must not condemn a copy that went well.
      const unsigned long errors = inputErrors;
      bool copied = pixcopy(in.get(), out.get());
      // Tested before the directory is written, so an image with damaged data does not become a
      // page of the output. With -i the same errors are accepted.
      if (copied && !ignore && inputErrors != errors) {
        TIFFError(TIFFFileName(in.get()), "Error, can't read the image data without errors");
        copied = false;
      }
      // pixcopy has only filled the current directory; this call stores it in the file and starts
      // an empty one for the next image. It is skipped when the copy has failed.
      if (!copied || !TIFFWriteDirectory(out.get())) {
        explainSizeLimit(out.get());
        abandonDirectory(out.get());
        return kExitCopyFailed;
      }
      // The list and the plain sequence can follow each other: for "a.tif,2," spec is null after
      // directory 2, so the loop goes on with directory 3 and those after it.
      if (spec) {
        ListResult r = nextSrcImage(in.get(), &spec);
        if (r == LIST_MALFORMED) return kExitBadList;
        if (r == LIST_DONE) break;
      } else {
        // A directory chain that breaks before its end is a failure, not
        // the end of the file.
        if (TIFFLastDirectory(in.get())) break;
        if (!TIFFReadDirectory(in.get())) return kExitCopyFailed;
      }
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(argc, argv);
  // Done here because parseOptions and run return from many places, some of them right after the
  // bias image was opened. By now run has closed the inputs and the output through their owners.
  if (bias) {
    TIFFClose(bias);
    bias = nullptr;
  }
  return status;
}
