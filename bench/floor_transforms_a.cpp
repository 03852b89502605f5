// Floors for the benchmarks of pixquant, pixhalftone and pixgray: the least
// a program can do with the TIFF library to write the same kind of output
// from the same input, strip by strip, with no extra copy.
//
//   floor_transforms_a palette in.tif out.tif   8-bit RGB through a fixed
//       palette (a 5-bit lookup table of 6x7x6 levels) to 8-bit palette
//       indices, uncompressed, with its ColorMap
//   floor_transforms_a threshold in.tif out.tif 8-bit grey thresholded at
//       128 to bilevel, PackBits, one strip (pixhalftone's default output)
//   floor_transforms_a gray in.tif out.tif      8-bit RGB to 8-bit grey by
//       taking the green sample, uncompressed
#include <cstdio>
#include <cstring>
#include <vector>

#include <tiffio.h>

static int fail(const char* what) {
  fprintf(stderr, "floor_transforms_a: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: floor_transforms_a palette|threshold|gray in.tif out.tif");
  const char* mode = argv[1];
  const bool palette = std::strcmp(mode, "palette") == 0;
  const bool threshold = std::strcmp(mode, "threshold") == 0;
  const bool gray = std::strcmp(mode, "gray") == 0;
  if (!palette && !threshold && !gray) return fail("unknown mode");
  TIFF* in = TIFFOpen(argv[2], "r");
  if (!in) return fail("cannot open input");
  TIFF* out = TIFFOpen(argv[3], "w");
  if (!out) {
    TIFFClose(in);
    return fail("cannot open output");
  }
  uint32_t w = 0, l = 0, rps = 0;
  uint16_t spp = 1;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &l);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps > l) rps = l;
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, threshold ? 1 : 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_COMPRESSION, threshold ? COMPRESSION_PACKBITS : COMPRESSION_NONE);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, palette ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, threshold ? l : rps);

  std::vector<uint8_t> lut(32768);
  std::vector<uint16_t> cmap(768, 0);
  if (palette) {
    for (int r = 0; r < 32; r++)
      for (int g = 0; g < 32; g++)
        for (int b = 0; b < 32; b++) lut[(r << 10) | (g << 5) | b] = static_cast<uint8_t>((r * 6 / 32) * 42 + (g * 7 / 32) * 6 + b * 6 / 32);
    for (int i = 0; i < 252; i++) {
      cmap[i] = static_cast<uint16_t>((i / 42) * 65535 / 5);
      cmap[256 + i] = static_cast<uint16_t>((i / 6 % 7) * 65535 / 6);
      cmap[512 + i] = static_cast<uint16_t>((i % 6) * 65535 / 5);
    }
    TIFFSetField(out, TIFFTAG_COLORMAP, cmap.data(), cmap.data() + 256, cmap.data() + 512);
  }

  int status = 0;
  const size_t inRow = static_cast<size_t>(TIFFScanlineSize(in));
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(in)));
  const size_t outRow = static_cast<size_t>(TIFFScanlineSize(out));
  // One strip of output per input strip, or the whole bilevel image.
  std::vector<uint8_t> obuf(outRow * (threshold ? l : rps));
  const tstrip_t n = TIFFNumberOfStrips(in);
  size_t orow = 0;
  for (tstrip_t s = 0; s < n && status == 0; s++) {
    tmsize_t cc = TIFFReadEncodedStrip(in, s, strip.data(), static_cast<tmsize_t>(strip.size()));
    if (cc < 0) {
      status = fail("strip read failed");
      break;
    }
    const size_t rows = static_cast<size_t>(cc) / inRow;
    if (!threshold) orow = 0;
    for (size_t y = 0; y < rows; y++, orow++) {
      const uint8_t* p = strip.data() + y * inRow;
      uint8_t* o = obuf.data() + orow * outRow;
      if (palette) {
        for (uint32_t x = 0; x < w; x++, p += spp)
          o[x] = lut[((p[0] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[2] >> 3)];
      } else if (gray) {
        for (uint32_t x = 0; x < w; x++, p += spp) o[x] = p[1];
      } else {
        std::memset(o, 0, outRow);
        for (uint32_t x = 0; x < w; x++)
          if (p[x] > 128) o[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    }
    if (!threshold && TIFFWriteEncodedStrip(out, s, obuf.data(), static_cast<tmsize_t>(rows * outRow)) < 0)
      status = fail("strip write failed");
  }
  if (status == 0 && threshold &&
      TIFFWriteEncodedStrip(out, 0, obuf.data(), static_cast<tmsize_t>(orow * outRow)) < 0)
    status = fail("strip write failed");
  if (status == 0 && !TIFFWriteDirectory(out)) status = fail("directory write failed");
  TIFFClose(out);
  TIFFClose(in);
  return status;
}
