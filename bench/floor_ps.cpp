// Floor and inputs for the pixpost benchmark (bench/pixpost.sh).
//
//   floor_ps a85 IN OUT          every directory's raw strips (TIFFReadRawStrip)
//                                ASCII85-encoded to OUT, 72 characters a line:
//                                the least a Level 2 passthrough can do
//   floor_ps gen-g4 OUT N        N A4 pages at 300 dpi, text-like bilevel, one
//                                Group 4 strip per page
//   floor_ps gen-rgb OUT N W H   N photo-like RGB pages, LZW with predictor 2,
//                                strips of 16 rows, marked as pages
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

namespace {

// Runs one of three modes chosen in main, whose result becomes the exit status. The ASCII85 mode
// walks the directories and strips of a TIFF and passes the still compressed bytes through encode
// into one text file. The two generators write each page as its own directory and draw from the
// one rng state, so equal arguments give equal pixels on every run.
int fail(const char* what) {
  fprintf(stderr, "floor_ps: %s\n", what);
  return 1;
}

// Reads each four bytes as a big-endian number and writes five base-85 digits, or one z for zero;
// returns the count of characters written. The caller must size out. brk holds the room left in
// the line. A group is not split, so a line without z ends after 15 groups, at 75 characters.
size_t encode(const uint8_t* in, size_t n, char* out, int* brk) {
  size_t o = 0;
  for (; n >= 4; in += 4, n -= 4) {
    uint32_t w = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
    if (w == 0) {
      out[o++] = 'z';
      *brk -= 1;
    } else {
      // Remainders come out lowest digit first, so the digits are filled from the back: bytes 0 0
      // 0 1 give four ! and then a double quote.
      for (int i = 4; i >= 0; i--) {
        out[o + i] = char(w % 85 + '!');
        w /= 85;
      }
      o += 5;
      *brk -= 5;
    }
    if (*brk <= 0) {
      out[o++] = '\n';
      *brk = 72;
    }
  }
  // One to three leftover bytes are padded with zeros and only n + 1 digits are kept, which tells
  // a decoder how many bytes are real: a lone 255 becomes rr. A zero tail is written as ! digits,
  // since z stands for four bytes.
  if (n) {
    uint8_t last[4] = {0, 0, 0, 0};
    memcpy(last, in, n);
    uint32_t w = (uint32_t(last[0]) << 24) | (uint32_t(last[1]) << 16) | (uint32_t(last[2]) << 8) | last[3];
    char d[5];
    for (int i = 4; i >= 0; i--) {
      d[i] = char(w % 85 + '!');
      w /= 85;
    }
    memcpy(out + o, d, n + 1);
    o += n + 1;
  }
  memcpy(out + o, "~>\n", 3);
  return o + 3;
}

int a85Floor(const char* in, const char* out) {
  TIFF* t = TIFFOpen(in, "r");
  if (!t) return fail("cannot open input");
  FILE* f = fopen(out, "wb");
  if (!f) return fail("cannot open output");
  static char obuf[1 << 20];
  setvbuf(f, obuf, _IOFBF, sizeof obuf);
  std::vector<uint8_t> buf;
  std::vector<char> enc;
  do {
    uint32_t n = TIFFNumberOfStrips(t);
    for (uint32_t s = 0; s < n; s++) {
      uint64_t c = TIFFGetStrileByteCount(t, s);
      if (buf.size() < c) buf.resize(c);
      // Room for five characters per four bytes, the newlines, a tail and the closing mark: 60
      // bytes can need 75 + 1 + 3 = 79, and 98 are reserved.
      if (enc.size() < c + c / 2 + 8) enc.resize(c + c / 2 + 8);
      tmsize_t got = TIFFReadRawStrip(t, s, buf.data(), tmsize_t(c));
      if (got < 0) return fail("raw read failed");
      // encode ends each strip with a newline, so the count starts afresh.
      int brk = 72;
      fwrite(enc.data(), 1, encode(buf.data(), size_t(got), enc.data(), &brk), f);
    }
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return fclose(f) == 0 ? 0 : fail("write failed");
}

uint32_t rng = 12345;
// Wraps modulo 2^32. The low bits repeat quickly, the lowest just alternating, so the pixel loops
// shift them out before use.
uint32_t next() { return rng = rng * 1103515245u + 12345u; }

int genG4(const char* out, int pages) {
  TIFF* t = TIFFOpen(out, "w");
  if (!t) return fail("cannot create");
  const uint32_t w = 2480, h = 3508;
  std::vector<uint8_t> img(size_t(w / 8) * h);
  for (int p = 0; p < pages; p++) {
    std::fill(img.begin(), img.end(), 0);
    // Lines of "words": black runs of a few pixels in text-like rows.
    for (uint32_t y = 300; y + 40 < h - 300; y += 60)
      for (uint32_t x = 250; x < w - 250;) {
        uint32_t len = 20 + next() % 120;
        for (uint32_t yy = y; yy < y + 30; yy++)
          for (uint32_t xx = x; xx < x + len && xx < w - 250; xx++)
            if ((next() >> 16) % 4) img[yy * (w / 8) + xx / 8] |= uint8_t(0x80 >> (xx & 7));
        x += len + 15 + next() % 30;
      }
    // TIFFWriteDirectory leaves a fresh, empty directory behind, so each page has to set its tags
    // again.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    if (TIFFWriteEncodedStrip(t, 0, img.data(), tmsize_t(img.size())) < 0) return fail("write");
    if (!TIFFWriteDirectory(t)) return fail("directory");
  }
  TIFFClose(t);
  return 0;
}

int genRGB(const char* out, int pages, uint32_t w, uint32_t h) {
  TIFF* t = TIFFOpen(out, "w");
  if (!t) return fail("cannot create");
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int p = 0; p < pages; p++) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // The predictor tag belongs to the LZW codec and is known only once the compression is set.
    TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 100.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 100.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
        uint32_t n = next() >> 28;  // gradients with a little noise, like a photo
        // Red and green can pass 255 and wrap, as 254 + 2 gives 0, while blue stays at or below
        // 126 + 64 + 15 = 205. The page number shifts red by 9, so neighbouring pages differ.
        row[3 * x] = uint8_t((x * 255 / w + p * 9 + n) & 255);
        row[3 * x + 1] = uint8_t((y * 255 / h + n) & 255);
        row[3 * x + 2] = uint8_t(((x + y) * 127 / (w + h) + 64 + n) & 255);
      }
      if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return fail("write");
    }
    if (!TIFFWriteDirectory(t)) return fail("directory");
  }
  TIFFClose(t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "a85") == 0) return a85Floor(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "gen-g4") == 0) return genG4(argv[2], atoi(argv[3]));
  if (argc == 6 && strcmp(argv[1], "gen-rgb") == 0)
    return genRGB(argv[2], atoi(argv[3]), uint32_t(atoi(argv[4])), uint32_t(atoi(argv[5])));
  fprintf(stderr, "usage: floor_ps a85 IN OUT | gen-g4 OUT N | gen-rgb OUT N W H\n");
  return 2;
}
