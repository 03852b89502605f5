// Inputs and the floors bench/threads.sh needs beyond floor_copy (deflate,
// LZW), floor_transforms_b (pixluma) and floor_pdf (pixdoc): each floor is
// the least a single-threaded program can do with the TIFF library to write
// the same output, strip by strip, on one thread.
//
//   floor_threads gen-rgb|gen-grey16 OUT WIDTH LENGTH
//       8-bit RGB or 16-bit grey, 16 rows per strip, uncompressed:
//       gradients plus seeded noise (compressible, but not trivially)
//   floor_threads jpeg IN OUT
//       RGB strips to YCbCr JPEG strips (quality 75, the library converting
//       from RGB), the input's rows per strip: what pixcopy -c jpeg writes
//   floor_threads rgba-zip IN OUT
//       RGB strips to RGBA deflate strips with alpha 255, the input's rows
//       per strip: what pixflatten -b -c zip writes
//
// Built by bench/threads.sh and bench/batch.sh only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <tiffio.h>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "floor_threads: %s\n", what);
  return 1;
}

// The noise stays inside the sample range: a wrap would be a sharp edge,
// which no real photograph has at every pixel.
int generate(const char* path, bool grey16, uint32_t w, uint32_t l) {
  TIFF* t = TIFFOpen(path, "w");
  if (!t) return fail("cannot create the input");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, grey16 ? 16 : 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, grey16 ? 1 : 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, grey16 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  std::mt19937 rng(1);
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
  for (uint32_t y = 0; y < l; y++) {
    for (uint32_t x = 0; x < w; x++) {
      if (grey16) {
        uint16_t v = static_cast<uint16_t>(x * 60000ull / w + y * 4000ull / l + (rng() & 63));
        std::memcpy(&row[2 * size_t(x)], &v, 2);
      } else {
        row[3 * size_t(x)] = static_cast<uint8_t>(x * 250ull / w + (rng() & 3));
        row[3 * size_t(x) + 1] = static_cast<uint8_t>(y * 250ull / l + (rng() & 3));
        row[3 * size_t(x) + 2] = static_cast<uint8_t>((x + y) / 64 % 250 + (rng() & 3));
      }
    }
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
      TIFFClose(t);
      return fail("cannot write the input");
    }
  }
  TIFFClose(t);
  return 0;
}

int convert(const char* inPath, const char* outPath, bool rgba) {
  TIFF* in = TIFFOpen(inPath, "r");
  if (!in) return fail("cannot open the input");
  TIFF* out = TIFFOpen(outPath, "w");
  if (!out) {
    TIFFClose(in);
    return fail("cannot open the output");
  }
  uint32_t w = 0, l = 0, rps = 0;
  uint16_t bps = 8, spp = 1;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &l);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  if (bps != 8 || spp != 3) {
    TIFFClose(out);
    TIFFClose(in);
    return fail("8-bit RGB input only");
  }
  if (rps > l) rps = l;
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, rgba ? 4 : 3);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
  if (rgba) {
    uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // 32946, the code pixflatten writes for zip; the same deflate bytes.
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
  } else {
    // The codec must be chosen before its pseudo-tags exist.
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(out, TIFFTAG_JPEGQUALITY, 75);
    TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  const size_t inRow = size_t(w) * 3, outRow = size_t(w) * (rgba ? 4 : 3);
  std::vector<uint8_t> ib(inRow * rps), ob(rgba ? outRow * rps : 0);
  int status = 0;
  for (uint32_t row = 0, s = 0; row < l && status == 0; row += rps, s++) {
    const uint32_t n = rps < l - row ? rps : l - row;
    if (TIFFReadEncodedStrip(in, s, ib.data(), static_cast<tmsize_t>(inRow * n)) < 0) {
      status = fail("strip read failed");
      break;
    }
    const uint8_t* data = ib.data();
    size_t len = inRow * n;
    if (rgba) {
      const uint8_t* p = ib.data();
      uint8_t* o = ob.data();
      for (size_t i = 0; i < size_t(w) * n; i++, p += 3, o += 4) o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = 255;
      data = ob.data();
      len = outRow * n;
    }
    if (TIFFWriteEncodedStrip(out, s, const_cast<uint8_t*>(data), static_cast<tmsize_t>(len)) < 0)
      status = fail("strip write failed");
  }
  if (status == 0 && !TIFFWriteDirectory(out)) status = fail("directory write failed");
  TIFFClose(out);
  TIFFClose(in);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && (!std::strcmp(argv[1], "gen-rgb") || !std::strcmp(argv[1], "gen-grey16"))) {
    const long w = std::atol(argv[3]), l = std::atol(argv[4]);
    if (w <= 0 || l <= 0 || w > 65535 || l > 65535) return fail("width and length from 1 to 65535");
    return generate(argv[2], argv[1][4] == 'g', static_cast<uint32_t>(w), static_cast<uint32_t>(l));
  }
  if (argc == 4 && !std::strcmp(argv[1], "jpeg")) return convert(argv[2], argv[3], false);
  if (argc == 4 && !std::strcmp(argv[1], "rgba-zip")) return convert(argv[2], argv[3], true);
  std::fprintf(stderr,
               "usage: floor_threads gen-rgb|gen-grey16 OUT WIDTH LENGTH\n"
               "       floor_threads jpeg|rgba-zip IN OUT\n");
  return 2;
}
