// Floors for the page tools' benchmark: the least a program can do with
// the TIFF library for the same results.
//
//   floor_pages burst IN PREFIX        each page's strips copied raw into
//                                      PREFIXnnn.tif with the fields needed
//   floor_pages thumb IN OUT TNW TNH   each page decoded strip by strip,
//                                      box-reduced, written as one 8-bit
//                                      PackBits directory of OUT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tiffio.h>

namespace {

int fail(const char* what) {
  fprintf(stderr, "floor_pages: %s\n", what);
  return 1;
}

// Opening the file already loads the first directory, so the loop handles a page before it asks
// for the next. The strips stay encoded, so the fields set on the output must describe them as the
// input's do.
int burst(const char* in, const char* prefix) {
  // The "c" turns off strip chopping; with it on, the library may present one large uncompressed
  // strip as several smaller ones that are not in the file.
  TIFF* t = TIFFOpen(in, "rc");
  if (!t) return fail("cannot open input");
  std::vector<uint8_t> buf;
  int page = 0;
  do {
    char name[4096];
    // Numbering starts at 000 and grows past three digits from page 1000 on.
    snprintf(name, sizeof name, "%s%03d.tif", prefix, page++);
    TIFF* o = TIFFOpen(name, "w");
    if (!o) return fail("cannot create output");
    uint32_t w = 0, l = 0, rps = 0;
    uint16_t bps = 1, spp = 1, comp = 1, photo = 0;
    float xr = 0, yr = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
    TIFFSetField(o, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(o, TIFFTAG_IMAGELENGTH, l);
    TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(o, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(o, TIFFTAG_COMPRESSION, comp);
    TIFFSetField(o, TIFFTAG_PHOTOMETRIC, photo);
    TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, rps);
    // Resolution is written only if the page has it, so the initial 0 never reaches the output.
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr)) TIFFSetField(o, TIFFTAG_XRESOLUTION, xr);
    if (TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr)) TIFFSetField(o, TIFFTAG_YRESOLUTION, yr);
    uint32_t n = TIFFNumberOfStrips(t);
    for (uint32_t s = 0; s < n; s++) {
      uint64_t c = TIFFGetStrileByteCount(t, s);
      // The buffer only grows, so later strips and pages reuse the largest size needed so far.
      if (buf.size() < c) buf.resize(c);
      tmsize_t got = TIFFReadRawStrip(t, s, buf.data(), static_cast<tmsize_t>(c));
      if (got < 0 || TIFFWriteRawStrip(o, s, buf.data(), got) < 0) return fail("raw copy");
    }
    // Closing writes the directory and completes this page's file before the next one is created.
    TIFFClose(o);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return 0;
}

// Each output pixel is the share of set bits in its box, scaled to 0..255, which measures ink when
// pixels are 1 bit. tnw must not be zero, as it divides the row size.
int thumb(const char* in, const char* out, uint32_t tnw, uint32_t tnh) {
  TIFF* t = TIFFOpen(in, "r");
  if (!t) return fail("cannot open input");
  TIFF* o = TIFFOpen(out, "w");
  if (!o) return fail("cannot create output");
  std::vector<uint8_t> raster, small(static_cast<size_t>(tnw) * tnh);
  std::vector<uint32_t> acc(tnw);
  uint8_t bits[256];
  // Set bits per byte value, for example 4 for 0xF0, so the inner loop handles eight pixels per
  // lookup.
  for (int i = 0; i < 256; i++) bits[i] = static_cast<uint8_t>(__builtin_popcount(i));
  do {
    uint32_t w = 0, l = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l);
    tmsize_t r = TIFFScanlineSize(t);
    // Zeroed for each page, so bytes that no strip fills count as clear bits and not as the
    // previous page's.
    raster.assign(static_cast<size_t>(r) * l, 0);
    tmsize_t ss = TIFFStripSize(t);
    uint32_t n = TIFFNumberOfStrips(t);
    for (uint32_t s = 0; s < n; s++) {
      // Every strip but the last has the full size ss, so the index alone gives its place.
      size_t off = static_cast<size_t>(s) * static_cast<size_t>(ss);
      if (off >= raster.size()) break;
      TIFFReadEncodedStrip(t, s, raster.data() + off, static_cast<tmsize_t>(raster.size() - off));
    }
    // Whole-byte boxes: column x sums bytes x*bw .. (x+1)*bw-1.
    size_t bw = static_cast<size_t>(r) / tnw;
    for (uint32_t dy = 0; dy < tnh; dy++) {
      std::fill(acc.begin(), acc.end(), 0);
      // Neighbouring bands share their bounds, so each row is counted once: with l = 3508 and tnh
      // = 256, band 0 is rows 0 to 12 and band 1 is rows 13 to 26. The 64-bit product keeps dy * l
      // from overflowing.
      uint32_t y0 = static_cast<uint32_t>(static_cast<uint64_t>(dy) * l / tnh);
      uint32_t y1 = static_cast<uint32_t>(static_cast<uint64_t>(dy + 1) * l / tnh);
      for (uint32_t y = y0; y < y1; y++) {
        const uint8_t* row = raster.data() + static_cast<size_t>(y) * r;
        for (uint32_t x = 0; x < tnw; x++)
          for (size_t b = 0; b < bw; b++) acc[x] += bits[row[x * bw + b]];
      }
      // The number of bits in a box: 13 rows of 3 bytes give 312, and 156 set bits then yield 255
      // * 156 / 312 = 127. It is 0 when the band has no rows or a row has fewer than tnw bytes,
      // and the pixel is then set to 0.
      uint32_t denom = static_cast<uint32_t>((y1 - y0) * bw * 8);
      for (uint32_t x = 0; x < tnw; x++)
        small[static_cast<size_t>(dy) * tnw + x] = static_cast<uint8_t>(denom ? 255 * acc[x] / denom : 0);
    }
    TIFFSetField(o, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(o, TIFFTAG_IMAGEWIDTH, tnw);
    TIFFSetField(o, TIFFTAG_IMAGELENGTH, tnh);
    TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(o, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    // Here 0 is white, so a box with more set bits comes out darker.
    TIFFSetField(o, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, tnh);
    if (TIFFWriteEncodedStrip(o, 0, small.data(), static_cast<tmsize_t>(small.size())) < 0) return fail("encode");
    // This ends the directory and starts an empty one, which is why every field is set again for
    // each page.
    if (!TIFFWriteDirectory(o)) return fail("directory");
  } while (TIFFReadDirectory(t));
  TIFFClose(o);
  TIFFClose(t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "burst") == 0) return burst(argv[2], argv[3]);
  if (argc == 6 && std::strcmp(argv[1], "thumb") == 0)
    return thumb(argv[2], argv[3], static_cast<uint32_t>(atoi(argv[4])), static_cast<uint32_t>(atoi(argv[5])));
  return fail("usage: floor_pages burst IN PREFIX | thumb IN OUT TNW TNH");
}
