// The floors for the benchmarks of pixtruecolor, pixluma and pixflatten: the
// least a program can do with the TIFF library to write the same output from
// the same input, strip by strip, with the plainest per-pixel step.
//
//   floor_transforms_b in.tif out.tif expand|ycbcr|ycbcr-jpeg|rgba [zip|lzw]
//
// expand: 8-bit palette strips to RGB strips through the map's high bytes.
// ycbcr, ycbcr-jpeg: 8-bit RGB strips to 2x2 subsampled YCbCr blocks with
//   integer BT.601 weights, uncompressed or raw JPEG (strips of 16 rows).
// rgba: 8-bit RGB strips to RGBA strips with alpha 255.
// zip or lzw: the output compressed with that codec (not with ycbcr-jpeg).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tiffio.h>

// Copies one TIFF image to another strip by strip, changing the pixels by the mode given. The
// output tags are set first, since they decide the strip layout the library expects. Each pass of
// the loop then decodes a strip into ib, converts it into ob and writes it under the same strip
// number. Both buffers are sized once for a full strip and reused.
static int fail(const char* what) {
  fprintf(stderr, "floor_transforms_b: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return fail("usage: floor_transforms_b in.tif out.tif expand|ycbcr|ycbcr-jpeg|rgba [zip|lzw]");
  const char* mode = argv[3];
  TIFF* in = TIFFOpen(argv[1], "r");
  if (!in) return fail("cannot open input");
  TIFF* out = TIFFOpen(argv[2], "w");
  if (!out) {
    TIFFClose(in);
    return fail("cannot open output");
  }
  uint32_t w = 0, h = 0, rps = 0;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  rps = std::min(rps, h);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_COMPRESSION, argc == 4                      ? COMPRESSION_NONE
                                         : std::strcmp(argv[4], "lzw") == 0 ? COMPRESSION_LZW
                                                                           : COMPRESSION_ADOBE_DEFLATE);
  const bool expand = std::strcmp(mode, "expand") == 0, rgba = std::strcmp(mode, "rgba") == 0;
  const bool jpeg = std::strcmp(mode, "ycbcr-jpeg") == 0, ycbcr = jpeg || std::strcmp(mode, "ycbcr") == 0;
  uint16_t *rm = nullptr, *gm = nullptr, *bm = nullptr;
  if (expand && !TIFFGetField(in, TIFFTAG_COLORMAP, &rm, &gm, &bm)) return fail("no colour map");
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, rgba ? 4 : 3);
  if (rgba) {
    uint16_t ex[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, ex);
  }
  if (ycbcr) {
    if (jpeg) {
      TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RAW);
    } else {
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    }
    TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  } else {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  }
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);

  uint8_t lut[3][256];
  if (expand)
    for (int i = 0; i < 256; i++) lut[0][i] = rm[i] >> 8, lut[1][i] = gm[i] >> 8, lut[2][i] = bm[i] >> 8;
  const size_t inRow = expand ? w : static_cast<size_t>(w) * 3;
  std::vector<uint8_t> ib(inRow * rps);
  const size_t cw = (w + 1) / 2;
  std::vector<uint8_t> ob(ycbcr ? cw * ((rps + 1) / 2) * 6 : static_cast<size_t>(w) * (rgba ? 4 : 3) * rps);
  for (uint32_t row = 0, s = 0; row < h; row += rps, s++) {
    const uint32_t n = std::min(rps, h - row);
    if (TIFFReadEncodedStrip(in, s, ib.data(), static_cast<tmsize_t>(inRow * n)) < 0) return fail("read");
    size_t len = 0;
    if (expand) {
      uint8_t* o = ob.data();
      for (size_t i = 0; i < static_cast<size_t>(w) * n; i++, o += 3) {
        const uint8_t v = ib[i];
        o[0] = lut[0][v], o[1] = lut[1][v], o[2] = lut[2][v];
      }
      len = static_cast<size_t>(w) * n * 3;
    } else if (rgba) {
      const uint8_t* p = ib.data();
      uint8_t* o = ob.data();
      for (size_t i = 0; i < static_cast<size_t>(w) * n; i++, p += 3, o += 4) o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = 255;
      len = static_cast<size_t>(w) * n * 4;
    } else {
      uint8_t* o = ob.data();
      for (uint32_t y = 0; y < n; y += 2)
        for (uint32_t x = 0; x < w; x += 2) {
          int cb = 0, cr = 0, k = 0;
          for (uint32_t j = 0; j < 2; j++)
            for (uint32_t i = 0; i < 2; i++) {
              const uint32_t yy = std::min(y + j, n - 1), xx = std::min(x + i, w - 1);
              const uint8_t* p = ib.data() + yy * inRow + xx * 3;
              const int Y = (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
              o[k++] = static_cast<uint8_t>(Y);
              cb += p[2] - Y, cr += p[0] - Y;
            }
          o[4] = static_cast<uint8_t>(std::clamp(128 + cb * 9 / 64, 0, 255));
          o[5] = static_cast<uint8_t>(std::clamp(128 + cr * 11 / 64, 0, 255));
          o += 6;
        }
      len = static_cast<size_t>(o - ob.data());
    }
    if (TIFFWriteEncodedStrip(out, s, ob.data(), static_cast<tmsize_t>(len)) < 0) return fail("write");
  }
  TIFFClose(out);
  TIFFClose(in);
  return 0;
}
