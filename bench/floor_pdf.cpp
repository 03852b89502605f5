// Floors and inputs for the pixdoc benchmark (bench/pixdoc.sh).
//
//   floor_pdf raw IN OUT      every directory's raw strips (TIFFReadRawStrip)
//                             copied to OUT: the least a passthrough can do
//   floor_pdf deflate IN OUT  every directory decoded strip by strip into one
//                             buffer and deflated at level 6 with libdeflate
//                             (the TIFF library's own deflate back end) to
//                             OUT: the least a re-encoding to /FlateDecode
//                             can do
//   floor_pdf gen-g4 OUT N    N A4 pages at 300 dpi, text-like bilevel, one
//                             Group 4 strip per page
//   floor_pdf gen-jpeg OUT N  N A4 pages at 200 dpi, photo-like RGB stored
//                             as YCbCr JPEG in strips of 64 rows
//   floor_pdf gen-lzw OUT W L one photo-like RGB image, LZW, predictor 2
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <tiffio.h>

namespace {

int fail(const char* what) {
  fprintf(stderr, "floor_pdf: %s\n", what);
  return 1;
}

// The strips follow one another in OUT with no header or separator, in directory order and then
// strip order.
int rawFloor(const char* in, const char* out) {
  TIFF* t = TIFFOpen(in, "r");
  if (!t) return fail("cannot open input");
  FILE* f = fopen(out, "wb");
  if (!f) return fail("cannot open output");
  // The stream uses this buffer until fclose, and static storage keeps a megabyte off the stack.
  // setvbuf has to come before the first write.
  static char obuf[1 << 20];
  setvbuf(f, obuf, _IOFBF, sizeof obuf);
  std::vector<uint8_t> buf;
  do {
    uint32_t n = TIFFNumberOfStrips(t);
    uint64_t* counts = nullptr;
    // The array belongs to the library and describes the current directory, so it is fetched again
    // for each one and not freed here.
    if (!TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts)) return fail("no strip byte counts");
    for (uint32_t s = 0; s < n; s++) {
      if (buf.size() < counts[s]) buf.resize(counts[s]);
      tmsize_t got = TIFFReadRawStrip(t, s, buf.data(), static_cast<tmsize_t>(counts[s]));
      if (got < 0) return fail("raw read failed");
      fwrite(buf.data(), 1, static_cast<size_t>(got), f);
    }
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  // Buffered data may not reach the file until fclose, so its result decides the exit status.
  return fclose(f) == 0 ? 0 : fail("write failed");
}

// Each directory becomes one zlib stream in OUT, and the compressor and both buffers are reused
// from one directory to the next.
int deflateFloor(const char* in, const char* out) {
  TIFF* t = TIFFOpen(in, "r");
  if (!t) return fail("cannot open input");
  FILE* f = fopen(out, "wb");
  if (!f) return fail("cannot open output");
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  if (!c) return fail("no compressor");
  std::vector<uint8_t> img, zout;
  do {
    uint32_t n = TIFFNumberOfStrips(t);
    size_t ssize = static_cast<size_t>(TIFFStripSize(t));
    // Room for n full strips is an upper bound, since the last may be short; off counts the bytes
    // really decoded, and only those are compressed.
    img.resize(ssize * n);
    size_t off = 0;
    for (uint32_t s = 0; s < n; s++) {
      tmsize_t got = TIFFReadEncodedStrip(t, s, img.data() + off, static_cast<tmsize_t>(img.size() - off));
      if (got < 0) return fail("decode failed");
      off += static_cast<size_t>(got);
    }
    // With the output sized to the bound the compressed data must fit, so a result of 0 is not
    // expected below.
    zout.resize(libdeflate_zlib_compress_bound(c, off));
    size_t z = libdeflate_zlib_compress(c, img.data(), off, zout.data(), zout.size());
    if (z == 0) return fail("deflate failed");
    fwrite(zout.data(), 1, z, f);
  } while (TIFFReadDirectory(t));
  libdeflate_free_compressor(c);
  TIFFClose(t);
  return fclose(f) == 0 ? 0 : fail("write failed");
}

// Deterministic noise.
uint32_t rng = 12345;
// The state wraps modulo 2^32, and the shift drops the low bits, which repeat soonest in such a
// generator, leaving a value below 2^24. Both genG4 and photo draw from the one state, so adding
// or reordering calls changes every image made after them.
uint32_t next() {
  rng = rng * 1664525u + 1013904223u;
  return rng >> 8;
}

int genG4(const char* out, int pages) {
  const uint32_t w = 2480, l = 3508;  // A4 at 300 dpi
  TIFF* t = TIFFOpen(out, "w");
  if (!t) return fail("cannot create output");
  // The row is rounded up to whole bytes before the multiplication: 310 bytes times 3508 rows.
  std::vector<uint8_t> img((w + 7) / 8 * l);
  for (int p = 0; p < pages; p++) {
    // White page (MinIsWhite: 0 bits), lines of "words" made of glyph-sized
    // blocks with holes, in 1 inch margins.
    std::fill(img.begin(), img.end(), 0);
    // The highest bit is the leftmost pixel: x = 300 is byte 37, mask 0x80 >> 4 = 0x08. There is
    // no bounds check, so the loops below must keep x and y inside the page.
    auto set = [&](uint32_t x, uint32_t y) { img[y * ((w + 7) / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); };
    for (uint32_t base = 300; base + 40 < l - 300; base += 50) {
      uint32_t x = 300;
      while (x < w - 300) {
        uint32_t word = 3 + next() % 8;
        // A glyph is 20 pixels wide in a step of 24, which leaves a gap of 4; the test stops a
        // word before the right margin.
        for (uint32_t c = 0; c < word && x + 22 < w - 300; c++, x += 24) {
          // Heights run from 20 to 31 and every glyph ends at row base + 31, so a line shares one
          // baseline.
          uint32_t gh = 20 + next() % 12, pattern = next();
          // One bit of pattern decides each cell, 4 pixels wide and 8 rows high: dx = 9 at y =
          // base + 17 uses bit 2 + 2 * 5 = 12. The highest is bit 19, within the 24 that next()
          // gives. The first 3 columns are always set, like a stem.
          for (uint32_t y = base + 32 - gh; y < base + 32; y++)
            for (uint32_t dx = 0; dx < 20; dx++)
              if (((pattern >> ((dx / 4) + ((y - base) / 8) * 5)) & 1) || dx < 3) set(x + dx, y);
        }
        // Besides making the word space, this moves x on when no glyph fits any more, without
        // which the while loop would not end.
        x += 24;
      }
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, l);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // The tag takes two values, the page number counted from 0 and the total.
    TIFFSetField(t, TIFFTAG_PAGENUMBER, p, pages);
    if (TIFFWriteEncodedStrip(t, 0, img.data(), static_cast<tmsize_t>(img.size())) < 0) return fail("encode");
    if (!TIFFWriteDirectory(t)) return fail("directory");
  }
  TIFFClose(t);
  return 0;
}

// Slow sine waves give smooth colour and the noise adds grain; seed shifts the phases, so pages
// with different seeds differ.
void photo(std::vector<uint8_t>& img, uint32_t w, uint32_t l, int seed) {
  for (uint32_t y = 0; y < l; y++)
    for (uint32_t x = 0; x < w; x++) {
      double fx = double(x) / w, fy = double(y) / l;
      uint8_t* px = &img[(size_t(y) * w + x) * 3];
      double r = 128 + 100 * std::sin(6.0 * fx + seed) * std::cos(4.0 * fy);
      double g = 128 + 90 * std::sin(9.0 * fy + 0.5 * seed);
      double b = 128 + 110 * std::cos(5.0 * (fx + fy) + seed);
      // From -4 to 4, the same for all three channels, so it varies brightness more than hue.
      int n = static_cast<int>(next() % 9) - 4;
      // Blue has the widest swing, 128 ± 110 ± 4 or 14 to 242, so the clamp matters only if an
      // amplitude is raised; converting an out-of-range double to uint8_t would be undefined.
      px[0] = static_cast<uint8_t>(std::clamp(r + n, 0.0, 255.0));
      px[1] = static_cast<uint8_t>(std::clamp(g + n, 0.0, 255.0));
      px[2] = static_cast<uint8_t>(std::clamp(b + n, 0.0, 255.0));
    }
}

int genJpeg(const char* out, int pages) {
  const uint32_t w = 1654, l = 2339, rps = 64;  // A4 at 200 dpi
  TIFF* t = TIFFOpen(out, "w");
  if (!t) return fail("cannot create output");
  std::vector<uint8_t> img(size_t(w) * l * 3);
  for (int p = 0; p < pages; p++) {
    photo(img, w, l, p);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, l);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // Lets the caller pass RGB rows while the library converts them to YCbCr; otherwise it would
    // expect YCbCr data. The setting belongs to the JPEG codec, so it comes after the compression.
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 80);
    // Strip height must be a multiple of 16 rows with the default 2x2 chroma subsampling, and 64
    // is.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, p, pages);
    for (uint32_t s = 0; s * rps < l; s++) {
      // The last strip is shorter: 36 strips cover 2304 of the 2339 rows, leaving 35.
      uint32_t rows = std::min(rps, l - s * rps);
      if (TIFFWriteEncodedStrip(t, s, &img[size_t(s) * rps * w * 3], tmsize_t(rows) * w * 3) < 0)
        return fail("encode");
    }
    if (!TIFFWriteDirectory(t)) return fail("directory");
  }
  TIFFClose(t);
  return 0;
}

int genLzw(const char* out, uint32_t w, uint32_t l) {
  TIFF* t = TIFFOpen(out, "w");
  if (!t) return fail("cannot create output");
  std::vector<uint8_t> img(size_t(w) * l * 3);
  photo(img, w, l, 3);
  const uint32_t rps = 16;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  for (uint32_t s = 0; s * rps < l; s++) {
    uint32_t rows = std::min(rps, l - s * rps);
    if (TIFFWriteEncodedStrip(t, s, &img[size_t(s) * rps * w * 3], tmsize_t(rows) * w * 3) < 0)
      return fail("encode");
  }
  // There is only one directory, so it is left to TIFFClose to write it.
  TIFFClose(t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !strcmp(argv[1], "raw")) return rawFloor(argv[2], argv[3]);
  if (argc == 4 && !strcmp(argv[1], "deflate")) return deflateFloor(argv[2], argv[3]);
  if (argc == 4 && !strcmp(argv[1], "gen-g4")) return genG4(argv[2], atoi(argv[3]));
  if (argc == 4 && !strcmp(argv[1], "gen-jpeg")) return genJpeg(argv[2], atoi(argv[3]));
  if (argc == 5 && !strcmp(argv[1], "gen-lzw"))
    return genLzw(argv[2], static_cast<uint32_t>(atoi(argv[3])), static_cast<uint32_t>(atoi(argv[4])));
  // Status 2 sets a usage error apart from the 1 that fail returns.
  fprintf(stderr, "usage: floor_pdf raw|deflate IN OUT | gen-g4|gen-jpeg OUT PAGES | gen-lzw OUT W L\n");
  return 2;
}
