// Bench driver for the block engine (tools/common/blockpipe): copies a strip
// image to the same layout with one codec, either through the engine (its
// threads follow the processors the process may run on, so `taskset -c
// 0-3` gives four) or with the plain single-threaded library loop that is
// the floor. Also writes the benchmark's inputs.
//
//   blockpipe_driver engine|floor IN OUT zip|lzw2|jpeg|ziptiles
//
// ziptiles: 256 x 256 deflate tiles from the strips (the engine's in-order
// path: one reader cuts the tiles, the workers encode them).
//   blockpipe_driver make-rgb|make-grey16 OUT WIDTH LENGTH
//
// Built by bench/blockpipe.sh only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <tiffio.h>

#include "common/blockpipe.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "blockpipe_driver: %s\n", what);
  return 1;
}

// Gradients plus seeded noise (kept inside the sample range: a wrap would
// be a sharp edge), 16 rows per strip, uncompressed.
int makeInput(const char* path, bool grey16, uint32_t w, uint32_t l) {
  TIFF* t = TIFFOpen(path, "w");
  if (!t) return fail("cannot create the input");
  const uint16_t spp = grey16 ? 1 : 3, bps = grey16 ? 16 : 8;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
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
        std::memcpy(&row[2 * x], &v, 2);
      } else {
        row[3 * x] = static_cast<uint8_t>(x * 250ull / w + (rng() & 3));
        row[3 * x + 1] = static_cast<uint8_t>(y * 250ull / l + (rng() & 3));
        row[3 * x + 2] = static_cast<uint8_t>((x + y) / 64 % 250 + (rng() & 3));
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

void setOutput(TIFF* in, TIFF* out, const char* codec) {
  uint32_t w = 0, l = 0, rps = 0;
  uint16_t bps = 8, spp = 1, photo = PHOTOMETRIC_MINISBLACK;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &l);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (std::strcmp(codec, "ziptiles") == 0) {
    TIFFSetField(out, TIFFTAG_TILEWIDTH, 256);
    TIFFSetField(out, TIFFTAG_TILELENGTH, 256);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photo);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    return;
  }
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
  if (std::strcmp(codec, "jpeg") == 0 && photo == PHOTOMETRIC_RGB) {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(out, TIFFTAG_JPEGQUALITY, 75);
    return;
  }
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photo);
  if (std::strcmp(codec, "zip") == 0) {
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  } else if (std::strcmp(codec, "lzw2") == 0) {
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  } else {
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(out, TIFFTAG_JPEGQUALITY, 75);
  }
}

// Tiles from strips, one band of tile rows at a time (contiguous samples
// of whole bytes, as the benchmark's inputs have).
bool floorTiles(TIFF* in, TIFF* out) {
  uint32_t w = 0, l = 0, rps = 0, tw = 0, tl = 0;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &l);
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  TIFFGetField(out, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(out, TIFFTAG_TILELENGTH, &tl);
  if (rps == 0 || tl % rps != 0) return false;
  const size_t line = static_cast<size_t>(TIFFScanlineSize(in)), pixel = line / w;
  const size_t tileRow = static_cast<size_t>(TIFFTileRowSize(out));
  std::vector<uint8_t> band(line * tl), tile(static_cast<size_t>(TIFFTileSize(out)));
  for (uint32_t y0 = 0; y0 < l; y0 += tl) {
    const uint32_t rows = std::min(tl, l - y0);
    for (uint32_t y = y0; y < y0 + rows; y += rps)
      if (TIFFReadEncodedStrip(in, y / rps, band.data() + (y - y0) * line, -1) < 0) return false;
    for (uint32_t x0 = 0; x0 < w; x0 += tw) {
      std::fill(tile.begin(), tile.end(), 0);
      const size_t n = std::min(tw, w - x0) * pixel;
      for (uint32_t y = 0; y < rows; y++) std::memcpy(tile.data() + y * tileRow, band.data() + y * line + x0 * pixel, n);
      if (TIFFWriteEncodedTile(out, TIFFComputeTile(out, x0, y0, 0, 0), tile.data(), -1) < 0) return false;
    }
  }
  return true;
}

bool floorCopy(TIFF* in, TIFF* out) {
  if (TIFFIsTiled(out)) return floorTiles(in, out);
  const tmsize_t size = TIFFStripSize(out);
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  for (uint32_t s = 0; s < TIFFNumberOfStrips(out); s++) {
    tmsize_t n = TIFFReadEncodedStrip(in, s, buf.data(), size);
    if (n < 0 || TIFFWriteEncodedStrip(out, s, buf.data(), n) != n) return false;
  }
  return true;
}

bool engineCopy(const char* path, TIFF* in, TIFF* out) {
  pix::BlockFields f;
  if (!pix::describeOutput(out, &f)) return false;
  pix::BlockPipe p;
  p.in = in;
  p.inPath = path;
  p.out = out;
  p.fields = &f;
  p.source = pix::chooseDefaultSource(in, f);
  return p.source.produce && pix::runBlockPipe(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && (std::strcmp(argv[1], "make-rgb") == 0 || std::strcmp(argv[1], "make-grey16") == 0))
    return makeInput(argv[2], argv[1][5] == 'g', static_cast<uint32_t>(std::atol(argv[3])),
                     static_cast<uint32_t>(std::atol(argv[4])));
  if (argc != 5) return fail("usage: blockpipe_driver engine|floor IN OUT zip|lzw2|jpeg");
  const bool floor = std::strcmp(argv[1], "floor") == 0;
  TIFF* in = TIFFOpen(argv[2], "r");
  if (!in) return fail("cannot open the input");
  TIFF* out = TIFFOpen(argv[3], "w");
  if (!out) {
    TIFFClose(in);
    return fail("cannot open the output");
  }
  setOutput(in, out, argv[4]);
  bool ok = floor ? floorCopy(in, out) : engineCopy(argv[2], in, out);
  TIFFClose(out);
  TIFFClose(in);
  return ok ? 0 : fail("copy failed");
}
