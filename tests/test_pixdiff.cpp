// pixdiff run as a script would run it: pairs of generated files that differ
// in one known way, the exact report lines and the exit status; corpus files
// against lossless copies made here through the library.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "fixtures.h"
#include "usage_texts.h"

using namespace pixtest;

namespace {

// Declared apart from its definition because GCC does not take such an attribute on a function
// definition. The numbers 1 and 2 say where the format string and its first argument stand, so the
// compiler checks calls with a literal format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  // Longer text is cut at 511 characters, not overrun. The callers here pass numbers and short
  // fixed text; file names, which can be long, are joined as strings instead.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Builds one report line in two steps, since the format of the two values changes with the bit
// depth. Row 3, pixel 5, sample 0, "%02x %02x", 0x12 and 0xed give "Scanline 3, pixel 5, sample 0:
// 12 ed". The row comes before the pixel here, while Image::sample and setSample take x first, so
// calls must swap them. Values are narrowed to unsigned, so this does not suit samples wider than
// 32 bits.
std::string scanline(uint32_t row, uint32_t pix, int s, const char* valueFmt, uint64_t a, uint64_t b) {
  std::string v = fmt(valueFmt, static_cast<unsigned>(a), static_cast<unsigned>(b));
  return fmt("Scanline %u, pixel %u, sample %d: ", row, pix, s) + v + "\n";
}

// Reads the sample as its raw 32 bits and copies them into a float. A cast would convert the
// integer's value instead: the bits 0x3f800000 must come out as 1.0, not as 1065353216. It is
// meant for 32-bit samples.
float floatAt(const Image& img, uint32_t x, uint32_t y, uint16_t s) {
  uint32_t u = static_cast<uint32_t>(img.sample(x, y, s));
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The reverse of floatAt: the float's bit pattern is stored as the sample, so a NaN can be put
// into an image as well.
void setFloat(Image& img, uint32_t x, uint32_t y, uint16_t s, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  img.setSample(x, y, s, u);
}

// Replaces {A} and {B} by the two file names.
std::string expand(const std::string& s, const std::string& a, const std::string& b) {
  return substitute(s, {{"{A}", a}, {"{B}", b}});
}

// Three or more samples mean RGB here, so a four-sample spec is RGB with one sample left over;
// with fewer, the photometric value of ImageSpec stays. Cases that need something else change the
// returned spec.
ImageSpec spec(uint32_t w, uint32_t h, uint16_t bps, uint16_t spp) {
  ImageSpec s;
  s.width = w;
  s.length = h;
  s.bps = bps;
  s.spp = spp;
  if (spp >= 3) s.photometric = PHOTOMETRIC_RGB;
  s.rowsPerStrip = 8;  // the same for every layout, so only what a case changes differs
  return s;
}

// Writes `a`, then `b` with the pixels of `a` changed by `change`; returns
// the two images as written.
std::pair<Image, Image> pairWith(const std::string& pa, const std::string& pb, ImageSpec a, ImageSpec b,
                                 const std::function<void(Image&)>& change) {
  // The pixels come from the first spec and the second file gets a copy, so `b` may differ in
  // layout or tags but must keep the size, depth and sample count of `a`. Both specs are taken by
  // value, so the pointers to these local images do not outlive the call in a caller's spec. An
  // empty `change` leaves the pixels equal.
  Image ia = makePixels(a);
  Image ib = ia;
  if (change) change(ib);
  a.pixels = &ia;
  b.pixels = &ib;
  writeTiff(pa, {a});
  writeTiff(pb, {b});
  return {ia, ib};
}

// A one-strip PackBits 8-bit file whose strip holds only the first `rows`
// rows: the reader runs out of data part way.
void writeShortStrip(const std::string& path, const Image& img, uint32_t rows) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // A failed ASSERT returns from this helper alone; the calling case goes on and the test is
  // already marked as failed. ASSERT needs a function returning void, which is why the helper
  // reports nothing back.
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.length);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // All rows are declared to be in strip 0, so the directory promises img.length rows whatever
  // `rows` is.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, img.length);
  // One literal run per row (width <= 128).
  std::vector<uint8_t> data;
  for (uint32_t y = 0; y < rows; y++) {
    // In PackBits a control byte n from 0 to 127 means that n + 1 literal bytes follow. For width
    // 16 it is 15, and three rows make 3 * 17 = 51 bytes. A width above 128 would give a control
    // byte that no longer means a literal run.
    data.push_back(static_cast<uint8_t>(img.width - 1));
    data.insert(data.end(), img.data.begin() + y * img.width, img.data.begin() + (y + 1) * img.width);
  }
  // The raw call stores the bytes as they are. The encoding call would run them through the
  // PackBits codec a second time.
  ASSERT_EQ(TIFFWriteRawStrip(t, 0, data.data(), static_cast<tmsize_t>(data.size())),
            static_cast<tmsize_t>(data.size()));
  ASSERT_TRUE(TIFFWriteDirectory(t));
  TIFFClose(t);
}

// An uncompressed 8x4 YCbCr image with the given chroma subsampling.
void writeYCbCr(const std::string& path, uint16_t sub) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The same factor is used across and down: 1 keeps full chroma, 2 keeps one chroma pair for each
  // 2x2 block of pixels.
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, sub, sub);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
  // The size has to be asked for after the tags are set, because it depends on the subsampling.
  // With factor 1 it is 8 * 4 * 3 = 96 bytes. With factor 2 there are 4 * 2 blocks of four luma
  // and two chroma bytes, 48 in all.
  std::vector<uint8_t> data(static_cast<size_t>(TIFFStripSize(t)), 0x80);
  ASSERT_GE(TIFFWriteEncodedStrip(t, 0, data.data(), static_cast<tmsize_t>(data.size())), 0);
  ASSERT_TRUE(TIFFWriteDirectory(t));
  TIFFClose(t);
}

// One row of the table below: how to make a pair of files and what pixdiff must answer. The report
// is returned by `make` and not stored, since many lines contain pixel values known only once the
// images have been generated.
struct DiffCase {
  const char* id;
  std::vector<std::string> options;
  // Writes both files and returns the expected standard output ({A}, {B}
  // stand for the file names).
  std::function<std::string(const std::string& a, const std::string& b)> make;
  int status;
  // Looked for as a substring, so other messages may stand around it. Standard output, by
  // contrast, is compared as a whole.
  const char* errHas = "";  // expected in standard error
};

// The statuses follow what was found, not whether the files are equal: differing tags alone end
// with 0, and so do sample differences that are listed without reaching the limit. A sample
// difference that stops the run, a missing directory or unreadable data end with 1.
const DiffCase kCases[] = {
    {"identical files with three directories", {},
     [](const std::string& a, const std::string& b) {
       // Three directories give two headings: they are numbered from 0 and the first one is not
       // announced. The directories differ in size, depth and sample count, so nothing may be
       // carried over from one to the next.
       std::vector<ImageSpec> dirs{spec(20, 10, 8, 1), spec(7, 5, 16, 3), spec(9, 4, 1, 1)};
       writeTiff(a, dirs);
       writeTiff(b, dirs);
       return std::string("Directory 1:\nDirectory 2:\n");
     },
     0},
    {"one 8-bit grey pixel, default options", {},
     [](const std::string& a, const std::string& b) {
       // Changes are made with XOR throughout the table, because flipping bits gives a different
       // value whatever the generator put there. A fixed new value could happen to equal the old
       // one.
       auto [ia, ib] = pairWith(a, b, spec(37, 29, 8, 1), spec(37, 29, 8, 1),
                                [](Image& i) { i.setSample(5, 3, 0, i.sample(5, 3, 0) ^ 0xff); });
       return scanline(3, 5, 0, "%02x %02x", ia.sample(5, 3, 0), ib.sample(5, 3, 0));
     },
     1},
    {"8-bit RGB, last sample of a row", {},
     [](const std::string& a, const std::string& b) {
       // With 37 pixels of three bytes a row has 111 bytes, and this sample is at offset 36 * 3 +
       // 2 = 110, the last. A comparison that ends one byte early would miss it.
       auto [ia, ib] = pairWith(a, b, spec(37, 29, 8, 3), spec(37, 29, 8, 3),
                                [](Image& i) { i.setSample(36, 2, 2, i.sample(36, 2, 2) ^ 0x10); });
       return scanline(2, 36, 2, "%02x %02x", ia.sample(36, 2, 2), ib.sample(36, 2, 2));
     },
     1},
    {"-l lists five differences and ends with 0", {"-l"},
     [](const std::string& a, const std::string& b) {
       // The changes fall on pixels 0, 3, 6, 9 and 12 of rows 1 to 5, one to a row, so the listing
       // has to go on over row ends. The expected lines are built in the same order, top to
       // bottom.
       auto [ia, ib] = pairWith(a, b, spec(20, 10, 8, 1), spec(20, 10, 8, 1), [](Image& i) {
         for (uint32_t k = 0; k < 5; k++) i.setSample(k * 3, k + 1, 0, i.sample(k * 3, k + 1, 0) ^ 1);
       });
       std::string out;
       for (uint32_t k = 0; k < 5; k++)
         out += scanline(k + 1, k * 3, 0, "%02x %02x", ia.sample(k * 3, k + 1, 0), ib.sample(k * 3, k + 1, 0));
       return out;
     },
     0},
    {"-z 3 stops after three of five differences", {"-z", "3"},
     [](const std::string& a, const std::string& b) {
       // All five changes are in row 4, at pixels 0 to 4, so the limit is reached inside a row and
       // pixels 3 and 4 must not be reported.
       auto [ia, ib] = pairWith(a, b, spec(20, 10, 8, 1), spec(20, 10, 8, 1), [](Image& i) {
         for (uint32_t k = 0; k < 5; k++) i.setSample(k, 4, 0, i.sample(k, 4, 0) ^ 2);
       });
       std::string out;
       for (uint32_t k = 0; k < 3; k++) out += scanline(4, k, 0, "%02x %02x", ia.sample(k, 4, 0), ib.sample(k, 4, 0));
       return out;
     },
     1},
    {"-z with a negative count never stops", {"-z", "-1"},
     [](const std::string& a, const std::string& b) {
       // The same five changes as in the case before, but now all of them are expected, with
       // status 0 because no limit is reached.
       auto [ia, ib] = pairWith(a, b, spec(20, 10, 8, 1), spec(20, 10, 8, 1), [](Image& i) {
         for (uint32_t k = 0; k < 5; k++) i.setSample(k, 4, 0, i.sample(k, 4, 0) ^ 2);
       });
       std::string out;
       for (uint32_t k = 0; k < 5; k++) out += scanline(4, k, 0, "%02x %02x", ia.sample(k, 4, 0), ib.sample(k, 4, 0));
       return out;
     },
     0},
    {"different Compression only: no data comparison", {},
     [](const std::string& a, const std::string& b) {
       ImageSpec lzw = spec(37, 29, 8, 1);
       lzw.compression = COMPRESSION_LZW;
       // The changed pixel is there to be missed: had the data been compared, a Scanline line
       // would follow the tag line and the status would be 1. The values 1 and 5 are the TIFF
       // codes for no compression and LZW.
       pairWith(a, b, spec(37, 29, 8, 1), lzw, [](Image& i) { i.setSample(1, 1, 0, i.sample(1, 1, 0) ^ 1); });
       return std::string("Compression: 1 5\n");
     },
     0},
    {"-t compares the data despite the tags", {"-t"},
     [](const std::string& a, const std::string& b) {
       // The same pair as in the case before, so the extra Scanline line and status 1 come from -t
       // alone.
       ImageSpec lzw = spec(37, 29, 8, 1);
       lzw.compression = COMPRESSION_LZW;
       auto [ia, ib] = pairWith(a, b, spec(37, 29, 8, 1), lzw,
                                [](Image& i) { i.setSample(1, 1, 0, i.sample(1, 1, 0) ^ 1); });
       return "Compression: 1 5\n" + scanline(1, 1, 0, "%02x %02x", ia.sample(1, 1, 0), ib.sample(1, 1, 0));
     },
     1},
    {"Artist only in the first file", {},
     [](const std::string& a, const std::string& b) {
       ImageSpec withArtist = spec(8, 8, 8, 1);
       withArtist.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ARTIST, "someone"); };
       pairWith(a, b, withArtist, spec(8, 8, 8, 1), nullptr);
       return std::string("Artist tag appears only in {A}\n");
     },
     0},
    {"widths 100 and 101 end the comparison with 0", {},
     [](const std::string& a, const std::string& b) {
       // Written directly and not with pairWith, which would hand pixels 100 wide to a spec that
       // is 101 wide.
       writeTiff(a, {spec(100, 4, 8, 1)});
       writeTiff(b, {spec(101, 4, 8, 1)});
       return std::string("ImageWidth: 100 101\n");
     },
     0},
    {"string, float and pair tags report both values", {"-t"},
     [](const std::string& a, const std::string& b) {
       ImageSpec sa = spec(8, 8, 8, 1), sb = sa;
       // All three tags differ at once, which shows that with -t the report goes on after the
       // first difference. The expected lines follow the program's own order, not the tag numbers:
       // ImageDescription has the lowest number and comes last. 72 and 300.5 are exact as floats,
       // so they print without rounding digits.
       sa.extraTags = [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0);
         TIFFSetField(t, TIFFTAG_PAGENUMBER, 1, 3);
         TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "first");
       };
       sb.extraTags = [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.5);
         TIFFSetField(t, TIFFTAG_PAGENUMBER, 2, 3);
         TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "second");
       };
       pairWith(a, b, sa, sb, nullptr);
       return std::string("XResolution: 72 300.5\nPageNumber: <1,3> <2,3>\nImageDescription: \"first\" \"second\"\n");
     },
     0},
    {"ExtraSamples values differ", {"-t"},
     [](const std::string& a, const std::string& b) {
       ImageSpec sa = spec(8, 8, 8, 2), sb = sa;
       // One extra sample in each file, so the counts agree and the values 1 and 2 are what
       // differs. The library answers Matteing from the same data, 1 for a single associated alpha
       // and 0 otherwise, hence the additional line. The uneven spacing in the expected text is
       // compared character by character and must stay.
       sa.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
       sb.extraSamples = {EXTRASAMPLE_UNASSALPHA};
       pairWith(a, b, sa, sb, nullptr);
       return std::string("Matteing: 1 0\nExtraSamples: value mismatch, <1:1> and <1: 2>\n");
     },
     0},
    {"ExtraSamples counts differ (no newline after the line)", {"-t"},
     [](const std::string& a, const std::string& b) {
       ImageSpec sa = spec(8, 8, 8, 4), sb = sa;
       // Both images have four samples. Read as grey, one is colour and three are extra; read as
       // RGB, three are colour and one is extra. That keeps each file consistent with its count
       // and is also the reason for the photometric line.
       sa.photometric = PHOTOMETRIC_MINISBLACK;
       sa.extraSamples = {0, 0, 0};
       sb.extraSamples = {0};
       pairWith(a, b, sa, sb, nullptr);
       return std::string("PhotometricInterpretation: 1 2\nExtraSamples: 3 items in {A}, 1 items in {B}");
     },
     0},
    {"16-bit RGB, green sample", {},
     [](const std::string& a, const std::string& b) {
       // The mask changes both bytes of the sample, so the value must be put together from two
       // bytes and reported once, not once for each byte.
       auto [ia, ib] = pairWith(a, b, spec(13, 7, 16, 3), spec(13, 7, 16, 3),
                                [](Image& i) { i.setSample(12, 6, 1, i.sample(12, 6, 1) ^ 0x0101); });
       return scanline(6, 12, 1, "%04x %04x", ia.sample(12, 6, 1), ib.sample(12, 6, 1));
     },
     1},
    {"32-bit unsigned without SampleFormat", {},
     [](const std::string& a, const std::string& b) {
       // The highest and the lowest bit change. With the highest bit involved, a value treated as
       // signed would behave differently from an unsigned one.
       auto [ia, ib] = pairWith(a, b, spec(9, 5, 32, 1), spec(9, 5, 32, 1),
                                [](Image& i) { i.setSample(8, 4, 0, i.sample(8, 4, 0) ^ 0x80000001u); });
       return scanline(4, 8, 0, "%08x %08x", ia.sample(8, 4, 0), ib.sample(8, 4, 0));
     },
     1},
    {"32-bit float differing by 0.5", {},
     [](const std::string& a, const std::string& b) {
       ImageSpec s = spec(9, 5, 32, 1);
       s.sampleformat = SAMPLEFORMAT_IEEEFP;
       // The difference is made in the float's value, not in its bits. The report shows floats in
       // %g form, so the line is written with fmt; scanline takes integers.
       auto [ia, ib] = pairWith(a, b, s, s, [](Image& i) { setFloat(i, 3, 2, 0, floatAt(i, 3, 2, 0) + 0.5f); });
       return fmt("Scanline 2, pixel 3, sample 0: %g %g\n", floatAt(ia, 3, 2, 0), floatAt(ib, 3, 2, 0));
     },
     1},
    {"32-bit float NaN against a number", {},
     [](const std::string& a, const std::string& b) {
       ImageSpec s = spec(9, 5, 32, 1);
       s.sampleformat = SAMPLEFORMAT_IEEEFP;
       // NaN is unequal to everything, itself included, so it has to count as a difference. The
       // expected text prints the stored sample itself, which leaves the spelling of NaN to the C
       // library on both sides.
       auto [ia, ib] = pairWith(a, b, s, s, [](Image& i) { setFloat(i, 0, 1, 0, std::nanf("")); });
       return fmt("Scanline 1, pixel 0, sample 0: %g %g\n", floatAt(ia, 0, 1, 0), floatAt(ib, 0, 1, 0));
     },
     1},
    {"4-bit grey, second pixel", {},
     [](const std::string& a, const std::string& b) {
       // Two pixels share a byte and the second one is in its low half. Thirteen pixels take 6.5
       // bytes, so each row also ends with four unused bits.
       auto [ia, ib] = pairWith(a, b, spec(13, 7, 4, 1), spec(13, 7, 4, 1),
                                [](Image& i) { i.setSample(1, 0, 0, i.sample(1, 0, 0) ^ 0x9); });
       return scanline(0, 1, 0, "%01x %01x", ia.sample(1, 0, 0), ib.sample(1, 0, 0));
     },
     1},
    {"1-bit, pixel 9 of row 2 listed alone", {"-l"},
     [](const std::string& a, const std::string& b) {
       // Pixel 9 is the second bit of the row's second byte. -l would list other pixels of that
       // byte too if they were reported, so a single line shows that the one differing bit was
       // picked out.
       auto [ia, ib] = pairWith(a, b, spec(21, 5, 1, 1), spec(21, 5, 1, 1),
                                [](Image& i) { i.setSample(9, 2, 0, i.sample(9, 2, 0) ^ 1); });
       return scanline(2, 9, 0, "%01x %01x", ia.sample(9, 2, 0), ib.sample(9, 2, 0));
     },
     0},
    {"4-bit RGB, blue sample of pixel 4", {},
     [](const std::string& a, const std::string& b) {
       // This is sample 4 * 3 + 2 = 14 of the row, the high half of byte 7. Since three samples do
       // not fill whole bytes, the pixel and sample numbers have to be worked out from the
       // sample's place in the row.
       auto [ia, ib] = pairWith(a, b, spec(7, 3, 4, 3), spec(7, 3, 4, 3),
                                [](Image& i) { i.setSample(4, 1, 2, i.sample(4, 1, 2) ^ 0x3); });
       return scanline(1, 4, 2, "%01x %01x", ia.sample(4, 1, 2), ib.sample(4, 1, 2));
     },
     1},
    {"second file has one directory fewer", {},
     [](const std::string& a, const std::string& b) {
       writeTiff(a, {spec(8, 8, 8, 1), spec(8, 8, 8, 1)});
       writeTiff(b, {spec(8, 8, 8, 1)});
       return std::string("No more directories for {B}\n");
     },
     1},
    {"first file has one directory fewer", {},
     [](const std::string& a, const std::string& b) {
       writeTiff(a, {spec(8, 8, 8, 1)});
       writeTiff(b, {spec(8, 8, 8, 1), spec(8, 8, 8, 1)});
       return std::string("No more directories for {A}\n");
     },
     1},
    {"64-bit samples that differ are not supported", {"-l"},
     [](const std::string& a, const std::string& b) {
       // The files must differ, as it is the reporting of a difference that is refused. Nothing
       // goes to standard output; the reason is looked for in standard error and the status is 1
       // even with -l.
       ImageSpec s = spec(5, 3, 64, 1);
       s.sampleformat = SAMPLEFORMAT_IEEEFP;
       pairWith(a, b, s, s, [](Image& i) { i.setSample(0, 0, 0, i.sample(0, 0, 0) ^ 1); });
       return std::string();
     },
     1, "Bit depth 64 is not supported."},
    {"premature end of data with -l still ends with 1", {"-l"},
     [](const std::string& a, const std::string& b) {
       Image img = makePixels(spec(16, 8, 8, 1));
       ImageSpec s = spec(16, 8, 8, 1);
       s.pixels = &img;
       // One strip of eight rows with PackBits matches what writeShortStrip sets, so no tag
       // differs and the comparison gets as far as the data. Rows 0 to 2 are equal in both files,
       // and row 3 is the first that the second file cannot deliver.
       s.rowsPerStrip = 8;
       s.compression = COMPRESSION_PACKBITS;
       writeTiff(a, {s});
       writeShortStrip(b, img, 3);
       return std::string("{B}: EOF at scanline 3\n");
     },
     1},
    {"contiguous and separate planes, same pixels", {"-t"},
     [](const std::string& a, const std::string& b) {
       ImageSpec sep = spec(37, 29, 8, 3);
       sep.planar = PLANARCONFIG_SEPARATE;
       pairWith(a, b, spec(37, 29, 8, 3), sep, nullptr);
       return std::string("PlanarConfiguration: 1 2\n");
     },
     0},
    {"contiguous against separate, one sample differs", {"-t"},
     [](const std::string& a, const std::string& b) {
       ImageSpec sep = spec(37, 29, 8, 3);
       sep.planar = PLANARCONFIG_SEPARATE;
       auto [ia, ib] = pairWith(a, b, spec(37, 29, 8, 3), sep,
                                [](Image& i) { i.setSample(30, 20, 2, i.sample(30, 20, 2) ^ 0x40); });
       return "PlanarConfiguration: 1 2\n" + scanline(20, 30, 2, "%02x %02x", ia.sample(30, 20, 2), ib.sample(30, 20, 2));
     },
     1},
    {"separate against contiguous keeps the first file's value first", {"-t"},
     [](const std::string& a, const std::string& b) {
       ImageSpec sep = spec(37, 29, 8, 3);
       sep.planar = PLANARCONFIG_SEPARATE;
       // The separate file now comes first. Reading the two layouts may be done in either order
       // inside the program, but the tag values and the two samples must still be printed as first
       // file, second file.
       auto [ia, ib] = pairWith(a, b, sep, spec(37, 29, 8, 3),
                                [](Image& i) { i.setSample(3, 28, 1, i.sample(3, 28, 1) ^ 0x40); });
       return "PlanarConfiguration: 2 1\n" + scanline(28, 3, 1, "%02x %02x", ia.sample(3, 28, 1), ib.sample(3, 28, 1));
     },
     1},
    {"contiguous against compressed separate planes in whole strips", {"-t"},
     [](const std::string& a, const std::string& b) {
       ImageSpec sep = spec(37, 29, 8, 3), contig = sep;
       sep.planar = PLANARCONFIG_SEPARATE;
       sep.compression = COMPRESSION_LZW;
       // Each plane becomes one LZW strip of all 29 rows, and such a strip can only be decoded
       // from its start. The change is in row 27, so nearly the whole strip of each plane has to
       // be read correctly first. Both specs get the same value, otherwise RowsPerStrip would add
       // a line to the report.
       sep.rowsPerStrip = contig.rowsPerStrip = 29;
       auto [ia, ib] = pairWith(a, b, contig, sep,
                                [](Image& i) { i.setSample(10, 27, 0, i.sample(10, 27, 0) ^ 0x08); });
       return "Compression: 1 5\nPlanarConfiguration: 1 2\n" +
              scanline(27, 10, 0, "%02x %02x", ia.sample(10, 27, 0), ib.sample(10, 27, 0));
     },
     1},
    {"16-bit RGB in separate planes", {},
     [](const std::string& a, const std::string& b) {
       ImageSpec sep = spec(19, 6, 16, 3);
       sep.planar = PLANARCONFIG_SEPARATE;
       auto [ia, ib] = pairWith(a, b, sep, sep, [](Image& i) { i.setSample(18, 5, 2, i.sample(18, 5, 2) ^ 0xf00f); });
       return scanline(5, 18, 2, "%04x %04x", ia.sample(18, 5, 2), ib.sample(18, 5, 2));
     },
     1},
    {"planar layouts differ at 16 bits per sample", {"-t"},
     [](const std::string& a, const std::string& b) {
       ImageSpec sep = spec(19, 6, 16, 3);
       sep.planar = PLANARCONFIG_SEPARATE;
       // The pixels are equal, so status 1 and the message come from the refusal alone. The tag
       // difference is still reported before it.
       pairWith(a, b, spec(19, 6, 16, 3), sep, nullptr);
       return std::string("PlanarConfiguration: 1 2\n");
     },
     1, "Can't handle different planar configuration w/ different bits/sample"},
    {"one 16-bit sample, layouts differ, end of the row compared", {"-t"},
     [](const std::string& a, const std::string& b) {
       // With one sample per pixel both layouts store the same bytes, so this pair is compared,
       // unlike the three-sample one before it. A row has 30 pixels in 60 bytes; pixel 29 takes
       // bytes 58 and 59, which a loop counting pixels as bytes would not reach.
       ImageSpec sep = spec(30, 4, 16, 1);
       sep.planar = PLANARCONFIG_SEPARATE;
       auto [ia, ib] = pairWith(a, b, spec(30, 4, 16, 1), sep,
                                [](Image& i) { i.setSample(29, 3, 0, i.sample(29, 3, 0) ^ 0x1234); });
       return "PlanarConfiguration: 1 2\n" + scanline(3, 29, 0, "%04x %04x", ia.sample(29, 3, 0), ib.sample(29, 3, 0));
     },
     1},
    {"tiles against strips, same pixels", {"-t"},
     [](const std::string& a, const std::string& b) {
       // The tiled file has no RowsPerStrip tag, hence the line about {A}. Its rows come out of
       // tiles and must still match the strips row by row.
       ImageSpec tiled = spec(37, 29, 8, 3);
       tiled.tiled = true;
       pairWith(a, b, spec(37, 29, 8, 3), tiled, nullptr);
       return std::string("RowsPerStrip tag appears only in {A}\n");
     },
     0},
    {"separate tiles, one pixel in an edge tile", {},
     [](const std::string& a, const std::string& b) {
       ImageSpec tiled = spec(37, 29, 8, 3);
       tiled.tiled = true;
       tiled.planar = PLANARCONFIG_SEPARATE;
       tiled.compression = COMPRESSION_ADOBE_DEFLATE;
       // This is the last pixel of the image. Tile sides are multiples of 16, and neither 37 nor
       // 29 is, so the tile holding it is partly padding that must not be compared or counted.
       auto [ia, ib] = pairWith(a, b, tiled, tiled, [](Image& i) { i.setSample(36, 28, 1, i.sample(36, 28, 1) ^ 1); });
       return scanline(28, 36, 1, "%02x %02x", ia.sample(36, 28, 1), ib.sample(36, 28, 1));
     },
     1},
    {"scanline sizes differ without a listed tag (chroma subsampling)", {},
     [](const std::string& a, const std::string& b) {
       // A row of full chroma takes 8 * 3 = 24 bytes. With 2x2 subsampling the 48 bytes of the
       // strip are spread over four rows, 12 for each. None of the tags in the report differs, so
       // the size check is what tells the files apart.
       writeYCbCr(a, 1);
       writeYCbCr(b, 2);
       return std::string("Scanline size: 24 12\n");
     },
     1},
};

class DiffCases : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffCases, ReportAndStatus) {
  const DiffCase& c = GetParam();
  TempDir dir;
  std::string a = dir.file("a.tif"), b = dir.file("b.tif");
  // Calling `make` writes both files, so this has to come before the run. The names are filled in
  // afterwards because the temporary directory changes from run to run.
  std::string expected = expand(c.make(a, b), a, b);
  std::vector<std::string> args = c.options;
  args.push_back(a);
  args.push_back(b);
  RunResult r = run("pixdiff", args);
  EXPECT_EQ(r.status, c.status) << r.describe();
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Pixdiff, DiffCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiffCase>& info) {
                           // GoogleTest accepts letters, digits and underscores in these names and
                           // needs them to be unique, so two ids must not differ in punctuation
                           // alone. An id such as "-z 3 stops" becomes "_z_3_stops". The cast is
                           // needed because isalnum is undefined for negative char values.
                           std::string n;
                           for (const char* p = info.param.id; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// ---------------------------------------------------------------- usage

std::string usageText() { return pixtest::usageText("pixdiff"); }

TEST(Pixdiff, UsageAndOpenFailures) {
  TempDir dir;
  std::string good = dir.file("good.tif");
  writeTiff(good, {spec(4, 4, 8, 1)});
  // A header whose first directory offset is 0: the library fails the open
  // without a word, so the program names the file.
  std::string zero = dir.file("zero.tif");
  writeFile(zero, hexBytes("49 49 2a 00 00 00 00 00"));
  // Status 255 stands for a usage error or a first file that cannot be opened, 254 for a second
  // one, so a script can tell which name was at fault. Each failing file is therefore tried in
  // both places.
  struct Row {
    std::vector<std::string> args;
    int status;
    bool usage;
    std::string err = "missing.tif";  // in standard error, when not a usage error
  } rows[] = {
      {{}, 255, true},
      {{good}, 255, true},
      {{"-x", good, good}, 255, true},
      {{"-z"}, 255, true},
      {{dir.file("missing.tif"), good}, 255, false},
      {{good, dir.file("missing.tif")}, 254, false},
      {{zero, good}, 255, false, zero + ": Cannot read TIFF directory\n"},
      {{good, zero}, 254, false, zero + ": Cannot read TIFF directory\n"},
  };
  for (const Row& row : rows) {
    RunResult r = run("pixdiff", row.args);
    EXPECT_EQ(r.status, row.status) << r.describe();
    EXPECT_EQ(r.out, "");
    // getopt names a bad option first; the usage text ends the output.
    if (row.usage) EXPECT_TRUE(r.err.size() >= usageText().size() &&
                               r.err.compare(r.err.size() - usageText().size(), std::string::npos, usageText()) == 0)
        << r.err;
    else EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
  }
}

// A report lost to a full disk is not a finished comparison: its own
// status, whatever the comparison found.
TEST(Pixdiff, UnwritableReportIsAFailure) {
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  std::string a = dir.file("a.tif"), b = dir.file("b.tif");
  // The second directory is the same in both files. It gives the run of `a` against itself a
  // heading to print; without it that run would write nothing and have no report to lose. The
  // other run, with -l, loses a list of differing samples and would otherwise end with 0.
  writeTiff(a, {spec(40, 30, 8, 1), spec(4, 4, 8, 1)});
  ImageSpec other = spec(40, 30, 8, 1);
  other.seed = 2;
  writeTiff(b, {other, spec(4, 4, 8, 1)});
  std::string prog = programPath("pixdiff");
  for (const std::string& args : {"-l '" + a + "' '" + b + "'", "'" + a + "' '" + a + "'"}) {
    // /dev/full takes the open but fails writes with "no space left". Output is buffered, so the
    // error may show only when the buffer is flushed at the end, and it must still reach the exit
    // status.
    RunResult r = shell("'" + prog + "' " + args + " > /dev/full");
    EXPECT_EQ(r.status, 2) << args << ": " << r.describe();
    EXPECT_EQ(r.err, prog + ": Error writing standard output.\n") << args;
  }
}

// Little-endian classic TIFF with one directory of LONG/SHORT entries
// {tag, type, value} and `data` between header and directory.
std::string tinyTiff(std::vector<std::array<uint32_t, 3>> entries, const std::string& data) {
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  // The zero byte is added on its own because a literal would end at it when turned into a string.
  // The header takes 8 bytes, so `data` starts at offset 8 and the directory at 8 + data.size():
  // with 16 bytes of data, at 24.
  std::string out = "II*" + std::string(1, '\0') + le(8 + data.size(), 4) + data + le(entries.size(), 2);
  for (const auto& e : entries) {
    // An entry is 12 bytes: tag, type, a count of 1 and a four-byte value field. Type 3 is SHORT,
    // whose value fills the first two bytes of the field, the rest being zero. TIFF wants entries
    // in ascending tag order, and the caller has to list them that way.
    out += le(e[0], 2) + le(e[1], 2) + le(1, 4);
    out += e[1] == 3 ? le(e[2], 2) + le(0, 2) : le(e[2], 4);
  }
  return out + le(0, 4);
}

// Hostile sizes: a width of two thousand million pixels with 16 bytes of
// data must end with the read failure, not with gigabytes touched or a crash.
TEST(Pixdiff, HostileFiles) {
  TempDir dir;
  std::string huge = dir.file("huge.tif"), junk = dir.file("junk.tif"), good = dir.file("good.tif");
  // The strip offset 8 and byte count 16 point at the 16 zero bytes after the header, so the
  // directory is well formed and the file opens. What is missing shows up when row 0 is read.
  writeFile(huge, tinyTiff({{TIFFTAG_IMAGEWIDTH, 4, 0x7ffffff0u}, {TIFFTAG_IMAGELENGTH, 4, 0x7fffffffu}, {TIFFTAG_BITSPERSAMPLE, 3, 8}, {TIFFTAG_COMPRESSION, 3, 1}, {TIFFTAG_PHOTOMETRIC, 3, 1},
                            {TIFFTAG_STRIPOFFSETS, 4, 8}, {TIFFTAG_SAMPLESPERPIXEL, 3, 1}, {TIFFTAG_ROWSPERSTRIP, 4, 0x7fffffffu}, {TIFFTAG_STRIPBYTECOUNTS, 4, 16}},
                           std::string(16, '\0')));
  writeFile(junk, "not a TIFF at all");
  writeTiff(good, {spec(4, 4, 8, 1)});
  RunResult r = run("pixdiff", {huge, huge});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, huge + ": EOF at scanline 0\n");
  // Two 2 GB line buffers are asked for; touching either would show here
  // (the sanitizer's own bookkeeping for them stays far below).
  EXPECT_LT(r.maxRssKb, 1024 * 1024);
  RunResult j1 = run("pixdiff", {junk, good});
  EXPECT_EQ(j1.status, 255) << j1.describe();
  RunResult j2 = run("pixdiff", {good, junk});
  EXPECT_EQ(j2.status, 254) << j2.describe();
}

// ---------------------------------------------------------------- corpus

// Subsampled JPEG is compared as the codec's RGB: a file against itself is
// the same, and against a lossless copy of the picture the first difference
// is where Pillow's decode puts it.
TEST(Pixdiff, CorpusJpegAsRgb) {
  std::string strips = corpusPath("ycbcr_jpeg_strips_gm.tif"), tiled = corpusPath("ycbcr_jpeg_tiled_vips.tif");
  std::string lossless = corpusPath("rgb_tiled256_lzw_gm.tif");
  for (const std::string& f : {strips, tiled}) {
    RunResult same = run("pixdiff", {f, f});
    EXPECT_EQ(same.status, 0) << same.describe();
    EXPECT_EQ(same.out, "");
  }
  // argwhere gives positions in row, pixel, sample order, the order of a report, so its first
  // entry is the expected line. If the pictures were equal, taking that entry would raise an error
  // and the status check below would stop the test.
  RunResult oracle = shell(python() +
                           " -c 'import sys, numpy, PIL.Image as I\n"
                           "a = numpy.asarray(I.open(sys.argv[1]).convert(\"RGB\")).astype(int)\n"
                           "b = numpy.asarray(I.open(sys.argv[2]).convert(\"RGB\")).astype(int)\n"
                           "y, x, s = numpy.argwhere(a != b)[0]\n"
                           "print(\"Scanline %d, pixel %d, sample %d: %02x %02x\" % (y, x, s, a[y, x, s], b[y, x, s]))' '" +
                           strips + "' '" + lossless + "'");
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  RunResult diff = run("pixdiff", {"-t", strips, lossless});
  EXPECT_EQ(diff.status, 1) << diff.describe();
  // The leading newline makes the match begin at the start of a line and also asks for at least
  // one tag line before it. The newline that print adds closes the match, so the values must agree
  // in full.
  EXPECT_NE(diff.out.find("\n" + oracle.out), std::string::npos) << diff.out << "oracle: " << oracle.out;
}

// The same picture written by two programs, in separate LZW planes and in
// contiguous uncompressed samples.
TEST(Pixdiff, CorpusSeparateAgainstContiguous) {
  std::string sep = corpusPath("rgb_separate_lzw_im.tif"), contig = corpusPath("rgb_contig_none_pil.tif");
  // -t is needed since the layouts and compressions differ. The tag lines themselves are not
  // checked; what matters is that no sample differs and no row is missing, whichever file comes
  // first.
  for (const auto& files : {std::vector<std::string>{sep, contig}, std::vector<std::string>{contig, sep}}) {
    RunResult r = run("pixdiff", {"-t", files[0], files[1]});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out.find("Scanline"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("EOF"), std::string::npos) << r.out;
  }
}

// The tags pixdiff compares that the fixture writer does not set itself,
// copied from directory `dir` of `src`.
void copyComparedTags(const std::string& src, tdir_t dir, TIFF* out) {
  TIFF* in = TIFFOpen(src.c_str(), "r");
  if (!in) return;
  if (TIFFSetDirectory(in, dir)) {
    // The tags are grouped by the C type the library stores through the pointer: asking for a
    // 16-bit tag with a 32-bit variable would leave half of it unset. Tags absent from the source
    // are not set, as that would itself be a difference.
    for (uint32_t tag : {TIFFTAG_SUBFILETYPE, TIFFTAG_GROUP3OPTIONS, TIFFTAG_GROUP4OPTIONS}) {
      uint32_t v;
      if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
    }
    for (uint32_t tag : {TIFFTAG_THRESHHOLDING, TIFFTAG_FILLORDER, TIFFTAG_ORIENTATION, TIFFTAG_MINSAMPLEVALUE,
                         TIFFTAG_MAXSAMPLEVALUE, TIFFTAG_SAMPLEFORMAT, TIFFTAG_RESOLUTIONUNIT}) {
      uint16_t v;
      if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
    }
    for (uint32_t tag : {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION, TIFFTAG_XPOSITION, TIFFTAG_YPOSITION}) {
      float v;
      // TIFFSetField takes variable arguments, where a floating value travels as double; the cast
      // spells that out. Reading needs a pointer to float all the same.
      if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, static_cast<double>(v));
    }
    uint16_t p1, p2;
    if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &p1, &p2)) TIFFSetField(out, TIFFTAG_PAGENUMBER, p1, p2);
    for (uint32_t tag : {TIFFTAG_ARTIST, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_SOFTWARE,
                         TIFFTAG_DATETIME, TIFFTAG_HOSTCOMPUTER, TIFFTAG_PAGENAME, TIFFTAG_DOCUMENTNAME}) {
      // The string belongs to `in` and is gone after TIFFClose, so it is set on `out`, which keeps
      // its own copy, while `in` is still open.
      const char* v = nullptr;
      if (TIFFGetField(in, tag, &v) && v) TIFFSetField(out, tag, v);
    }
  }
  TIFFClose(in);
}

// Directory layouts of `src` as fixture specs with the given pixels.
std::vector<ImageSpec> layoutsOf(const std::string& src, const std::vector<Image>& pixels) {
  // The specs hold pointers into `pixels`, so that vector must stay alive and unchanged in size
  // until they have been written. If the source cannot be opened or has fewer directories, the
  // result is shorter than `pixels`.
  std::vector<ImageSpec> specs;
  TIFF* in = TIFFOpen(src.c_str(), "r");
  if (!in) return specs;
  for (tdir_t d = 0; d < pixels.size(); d++) {
    if (!TIFFSetDirectory(in, d)) break;
    ImageSpec s;
    // The defaulted call fills in the value TIFF prescribes when a tag is absent, such as 1 for
    // PlanarConfiguration. Photometric has no such default and is read plainly.
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &s.compression);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &s.photometric);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &s.planar);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLEFORMAT, &s.sampleformat);
    uint16_t pred = 0;
    if (TIFFGetField(in, TIFFTAG_PREDICTOR, &pred)) s.predictor = pred;
    uint16_t n = 0;
    const uint16_t* extra = nullptr;
    // The array belongs to the open file and changes with the directory, so its values are copied
    // at once.
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &n, &extra)) s.extraSamples.assign(extra, extra + n);
    s.colormap = s.photometric == PHOTOMETRIC_PALETTE;
    s.tiled = TIFFIsTiled(in);
    if (s.tiled) {
      TIFFGetField(in, TIFFTAG_TILEWIDTH, &s.tileWidth);
      TIFFGetField(in, TIFFTAG_TILELENGTH, &s.tileLength);
    } else {
      TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &s.rowsPerStrip);
    }
    s.pixels = &pixels[d];
    // Runs later, while the copy is being written and `in` is already closed. It therefore
    // captures the path and the directory number by value and opens the source again.
    s.extraTags = [src, d](TIFF* out) { copyComparedTags(src, d, out); };
    specs.push_back(s);
  }
  TIFFClose(in);
  return specs;
}

// Counts from 1 because the first directory, number 0, has no heading: three directories give two
// lines, one gives none.
std::string directoryLines(size_t dirs) {
  std::string s;
  for (size_t i = 1; i < dirs; i++) s += "Directory " + std::to_string(i) + ":\n";
  return s;
}

// Flips a significant bit of one sample in the middle of the image.
void changeOneSample(Image& img, uint32_t* x, uint32_t* y) {
  *x = img.width / 2;
  *y = img.length / 2;
  // For a 32-bit float this is bit 22, the top of the mantissa, which turns 1.0 into 1.5. Flipping
  // bit 0 could leave both values looking alike in %g form. For integers the lowest bit is enough.
  uint64_t bit = img.sampleformat == SAMPLEFORMAT_IEEEFP ? (uint64_t{1} << (img.bps - 10)) : 1;
  img.setSample(*x, *y, 0, img.sample(*x, *y, 0) ^ bit);
}

TEST(Pixdiff, CorpusAgainstLosslessCopies) {
  for (const std::string& name : corpusFiles(".tif")) {
    SCOPED_TRACE(name);
    std::string src = corpusPath(name);
    std::string err;
    std::vector<Image> pixels = readTiff(src, &err);
    // Stays 0, which is no JPEG code, if the file cannot be opened. The value is taken from the
    // first directory.
    uint16_t compression = 0;
    if (TIFF* t = TIFFOpen(src.c_str(), "r")) {
      TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
      TIFFClose(t);
    }
    // JPEG is lossy and the reader refuses a few layouts: no lossless copy.
    if (!err.empty() || pixels.empty() || compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG)
      continue;
    TempDir dir;
    std::string copy = dir.file("copy.tif"), changed = dir.file("changed.tif");
    writeTiff(copy, layoutsOf(src, pixels));
    // Checks the copy before pixdiff sees it, so a failure further down speaks about pixdiff and
    // not about the fixture writer.
    ASSERT_EQ(checkPixels(copy, pixels), "");

    RunResult same = run("pixdiff", {src, copy});
    EXPECT_EQ(same.status, 0) << same.describe();
    // Headings and nothing else: one tag lost in the copy would show as a line here. That is why
    // layoutsOf carries over so many of them.
    EXPECT_EQ(same.out, directoryLines(pixels.size()));

    // A separate vector, because layoutsOf points into the one it is given and `pixels` must keep
    // the source's values. One sample in the first directory changes.
    std::vector<Image> altered = pixels;
    uint32_t x, y;
    changeOneSample(altered[0], &x, &y);
    writeTiff(changed, layoutsOf(src, altered));
    RunResult diff = run("pixdiff", {src, changed});
    EXPECT_EQ(diff.status, 1) << diff.describe();
    std::string where = "Scanline " + std::to_string(y) + ", pixel " + std::to_string(x) + ", sample 0: ";
    // rfind with position 0 tests whether the output begins with this text. The values after it
    // are left open, since their format depends on the depth. By default the run stops at the
    // first difference, so there is one line and no heading.
    EXPECT_EQ(diff.out.rfind(where, 0), 0u) << diff.out;
    EXPECT_EQ(std::count(diff.out.begin(), diff.out.end(), '\n'), 1) << diff.out;

    // Where the independent reader decodes both, it finds the same place.
    std::vector<OracleImage> o1 = tifffileRead(copy), o2 = tifffileRead(changed);
    if (!o1.empty() && !o2.empty() && o1[0].ok && o2[0].ok && altered[0].bps >= 8) {
      std::string d = firstDifference(o1[0].image, o2[0].image);
      EXPECT_EQ(d.rfind("sample x=" + std::to_string(x) + " y=" + std::to_string(y) + " s=0:", 0), 0u) << d;
    }
  }
}


// The same pages as BigTIFF and as classic TIFF compare equal; one changed
// sample in the BigTIFF is found.
TEST(Pixdiff, BigTiffAgainstClassic) {
  TempDir dir;
  std::string big = dir.file("big.tif"), classic = dir.file("classic.tif");
  tifffileBigTiff(big, classic);
  RunResult same = run("pixdiff", {classic, big});
  EXPECT_EQ(same.status, 0) << same.describe();
  EXPECT_EQ(same.out, directoryLines(2));

  std::vector<Image> pixels = readTiff(big);
  ASSERT_EQ(pixels.size(), 2u);
  // The image is altered here only to learn x and y; it is not written. The script below flips the
  // same bit in the file's own pixels.
  uint32_t x, y;
  changeOneSample(pixels[0], &x, &y);
  std::string changed = dir.file("changed.tif");
  // Both pages are written again, the first with one changed bit. The run below has no -t and its
  // report must begin with the sample, so the layout given here has to produce the same compared
  // tags as big.tif; change one and the other must follow.
  RunResult w = shell(python() + " -c \"import numpy, tifffile\nt = tifffile.imread('" + big +
                      "', key=0)\nt[" + std::to_string(y) + ", " + std::to_string(x) +
                      ", 0] ^= 1\nwith tifffile.TiffWriter('" + changed +
                      "', bigtiff=True) as w:\n w.write(t, photometric='rgb', rowsperstrip=5, metadata=None)\n"
                      " w.write(tifffile.imread('" + big + "', key=1), tile=(16, 16), compression='zlib', metadata=None)\"");
  ASSERT_EQ(w.status, 0) << w.err;
  RunResult diff = run("pixdiff", {big, changed});
  EXPECT_EQ(diff.status, 1) << diff.describe();
  std::string where = "Scanline " + std::to_string(y) + ", pixel " + std::to_string(x) + ", sample 0: ";
  EXPECT_EQ(diff.out.rfind(where, 0), 0u) << diff.out;
}

// ---------------------------------------------------------------- sparse

// GDAL leaves blocks that hold nothing out of a file (offset and byte count
// 0) and reads them as zeros: such a file is the same as GDAL's dense copy
// of it, read in file order (strips), a band of tiles at a time, and plane
// by plane against contiguous samples. A sample changed where the sparse
// file has no block is found, as a zero against the change.
TEST(Pixdiff, SparseBlocksAgainstDenseCopies) {
  TempDir dir;
  // GDAL_SPARSE SPARSE DENSE KIND LAYOUT COMPRESS [X,Y]
  auto make = [&](const std::string& name, const std::string& kind, const std::string& args) {
    std::string sparse = dir.file(name + ".tif"), dense = dir.file(name + ".dense.tif");
    RunResult r = shell(python() + " '" + oraclePath("gdal_sparse.py") + "' '" + sparse + "' '" + dense + "' " + kind +
                        " " + args + " 2>&1");
    // The counts start at 0, so a script that failed before answering also fails the check on `s`.
    // Its error text is in r.out because the command joins both streams.
    unsigned s = 0, d = 0, n = 0;
    EXPECT_EQ(sscanf(r.out.c_str(), "ok %u %u %u", &s, &d, &n), 3) << r.out;
    EXPECT_GT(s, 0u) << name;
    EXPECT_EQ(d, 0u) << name;
    return std::pair<std::string, std::string>(sparse, dense);
  };
  struct Case {
    const char* name;
    const char* kind;
    const char* args;  // LAYOUT COMPRESS [X,Y]
    std::string out;   // {A}: the sparse file, {B}: the dense one
    int status;
  } cases[] = {
      {"grey strips", "grey8", "strips NONE", "", 0},
      {"grey strips, one strip never written", "grey8", "empty LZW", "", 0},
      {"16-bit tiles", "grey16", "tiles DEFLATE", "", 0},
      {"RGB tiles", "rgb8", "tiles LZW", "", 0},
      {"RGB planes of strips", "rgb8-planes", "strips PACKBITS", "", 0},
      {"RGB planes of tiles", "rgb8-planes", "tiles NONE", "", 0},
      {"bilevel MinIsWhite strips", "white1", "strips NONE", "", 0},
      {"a sample changed in a sparse strip", "grey8", "strips NONE 4,9", "Scanline 9, pixel 4, sample 0: 00 01\n", 1},
      {"a sample changed in a sparse tile", "grey16", "tiles LZW 20,5", "Scanline 5, pixel 20, sample 0: 0000 0001\n", 1},
      {"a pixel changed in a sparse tile of planes", "rgb8-planes", "tiles NONE 20,2",
       "Scanline 2, pixel 20, sample 0: 00 01\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names beginning with "a", the cases with a changed sample, use the files called "poked" and
    // the others "plain". Later cases reuse these names, so each pair must be compared before the
    // next one is made.
    auto [sparse, dense] = make(c.name[0] == 'a' ? "poked" : "plain", c.kind, c.args);
    RunResult r = run("pixdiff", {sparse, dense});
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(r.out, expand(c.out, sparse, dense));
    EXPECT_EQ(r.err, "");
    RunResult back = run("pixdiff", {dense, sparse});
    // Just the status is checked in this direction, because the report would show the two values
    // swapped: "01 00" instead of "00 01".
    EXPECT_EQ(back.status, c.status) << back.describe();
  }
  // Separate sparse planes against contiguous dense samples, both ways.
  auto planes = make("planes", "rgb8-planes", "tiles LZW");
  auto contig = make("contig", "rgb8", "tiles NONE");
  for (const auto& files : {std::vector<std::string>{planes.first, contig.second},
                            std::vector<std::string>{contig.second, planes.first}}) {
    RunResult r = run("pixdiff", {"-t", files[0], files[1]});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out.find("Scanline"), std::string::npos) << r.out;
  }
}

// ---------------------------------------------------------------- "-"

// "-" is standard input, for either file (a pipe too: the library seeks in
// a temporary copy, gone when the run ends), and is named "-" in the
// report; a file really named "-" is "./-".
TEST(Pixdiff, StandardInput) {
  TempDir dir;
  // Given to the program as TMPDIR, so its copies of standard input land in a directory of their
  // own. Finding it empty at the end shows that they were removed, after failed runs too.
  std::string spool = dir.file("spool");
  ASSERT_EQ(shell("mkdir '" + spool + "'").status, 0);
  auto piped = [&](const std::string& input, const std::string& a, const std::string& b) {
    // cat makes standard input a real pipe, which cannot seek; a redirected file could. The shell
    // returns the status of the last command in the pipeline, which is pixdiff.
    RunResult r = shell("cd '" + dir.path() + "' && cat '" + input + "' | TMPDIR='" + spool + "' '" +
                        programPath("pixdiff") + "' '" + a + "' '" + b + "'");
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    return r;
  };
  std::string a = dir.file("a.tif"), b = dir.file("b.tif"), artist = dir.file("artist.tif");
  pairWith(a, b, spec(21, 17, 8, 3), spec(21, 17, 8, 3), [](Image& im) { im.setSample(5, 9, 1, im.sample(5, 9, 1) ^ 4); });
  ImageSpec withArtist = spec(21, 17, 8, 3);
  withArtist.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ARTIST, "someone"); };
  writeTiff(artist, {withArtist});
  for (const auto& [first, second] : {std::pair<std::string, std::string>{a, b}, {b, a}, {artist, a}, {a, artist}}) {
    SCOPED_TRACE(first + " " + second);
    // A run with both names given sets the standard, and each piped run must match it once the
    // piped file's name is replaced by "-". The Artist pairs matter here, as their report contains
    // a file name.
    RunResult named = run("pixdiff", {first, second});
    RunResult in1 = piped(first, "-", second), in2 = piped(second, first, "-");
    EXPECT_EQ(in1.status, named.status) << in1.describe();
    EXPECT_EQ(in2.status, named.status) << in2.describe();
    EXPECT_EQ(in1.out, substitute(named.out, {{first, "-"}}));
    EXPECT_EQ(in2.out, substitute(named.out, {{second, "-"}}));
  }
  // The loop compares runs with each other, so one result is also tied to known values: the sample
  // as generated, and the same with bit 2 flipped.
  EXPECT_EQ(run("pixdiff", {a, b}).out, "Scanline 9, pixel 5, sample 1: " +
                                            fmt("%02x %02x\n", static_cast<unsigned>(makePixels(spec(21, 17, 8, 3)).sample(5, 9, 1)),
                                                static_cast<unsigned>(makePixels(spec(21, 17, 8, 3)).sample(5, 9, 1) ^ 4)));
  // A file named "-".
  writeFile(dir.file("-"), readFile(artist));
  // The working directory has to be the temporary one, since "./-" is a relative path.
  RunOptions inDir;
  inDir.cwd = dir.path();
  RunResult dot = run("pixdiff", {"./-", a}, inDir);
  EXPECT_EQ(dot.status, 0) << dot.describe();
  EXPECT_EQ(dot.out, "Artist tag appears only in ./-\n");
  // Empty standard input is a file that cannot be opened.
  RunResult none1 = piped("/dev/null", "-", a), none2 = piped("/dev/null", a, "-");
  EXPECT_EQ(none1.status, 255) << none1.describe();
  EXPECT_EQ(none2.status, 254) << none2.describe();
  for (const RunResult& r : {none1, none2}) {  // named as given, not as the copy
    EXPECT_NE(r.err.find("-: Cannot read TIFF header"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(spool), std::string::npos) << r.err;
  }
  EXPECT_EQ(shell("ls -A '" + spool + "'").out, "");
}

}  // namespace
