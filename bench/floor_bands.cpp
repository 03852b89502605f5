// The floor for pixcopy's banded conversions: the least a program can do
// with the TIFF library to turn 8-bit contiguous strips into tiles or tiles
// into strips, one band at a time (the rows of one output tile row, or of
// one input tile row for strips), no whole-image buffer, no extra copy
// beyond the one into the output tile.
//
//   floor_bands in.tif out.tif tiles SIZE     strips -> SIZExSIZE tiles
//   floor_bands in.tif out.tif strips ROWS    tiles  -> strips of ROWS rows
//   add "8" as a fifth argument to write BigTIFF
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

static int fail(const char* what) {
  fprintf(stderr, "floor_bands: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return fail("usage: floor_bands in.tif out.tif tiles|strips N [8]");
  bool toTiles = std::strcmp(argv[3], "tiles") == 0;
  uint32_t n = static_cast<uint32_t>(std::atoi(argv[4]));
  TIFF* in = TIFFOpen(argv[1], "r");
  if (!in) return fail("cannot open input");
  TIFF* out = TIFFOpen(argv[2], argc == 6 ? "w8" : "w");
  if (!out) {
    TIFFClose(in);
    return fail("cannot open output");
  }
  uint32_t w = 0, l = 0;
  uint16_t bps = 8, spp = 1, photo = PHOTOMETRIC_RGB;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &l);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photo);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  const size_t row = static_cast<size_t>(TIFFScanlineSize(in));
  int status = 0;
  if (toTiles) {
    // Input strips must tile the band: true for the benchmark's 16-row strips.
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
    TIFFSetField(out, TIFFTAG_TILEWIDTH, n);
    TIFFSetField(out, TIFFTAG_TILELENGTH, n);
    std::vector<uint8_t> band(row * n);
    const size_t trow = static_cast<size_t>(TIFFTileRowSize(out));
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(out)));
    for (uint32_t y = 0; y < l && status == 0; y += n) {
      uint32_t rows = std::min(n, l - y);
      for (uint32_t r = 0; r < rows && status == 0; r += rps) {
        tstrip_t s = TIFFComputeStrip(in, y + r, 0);
        if (TIFFReadEncodedStrip(in, s, band.data() + r * row, static_cast<tmsize_t>(row * std::min(rps, rows - r))) < 0)
          status = fail("strip read failed");
      }
      for (uint32_t x = 0; x < w && status == 0; x += n) {
        size_t colb = static_cast<size_t>(x) * spp * (bps / 8);
        size_t bytes = std::min(trow, row - colb);
        if (bytes < trow || rows < n) std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t r = 0; r < rows; r++) std::memcpy(tile.data() + r * trow, band.data() + r * row + colb, bytes);
        if (TIFFWriteEncodedTile(out, TIFFComputeTile(out, x, y, 0, 0), tile.data(),
                                 static_cast<tmsize_t>(tile.size())) < 0)
          status = fail("tile write failed");
      }
    }
  } else {
    uint32_t tw = 0, tl = 0;
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
    if (tw == 0 || tl == 0 || tl % n != 0) {
      TIFFClose(out);
      TIFFClose(in);
      return fail("tile length must be a multiple of the strip rows");
    }
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, n);
    std::vector<uint8_t> band(row * tl);
    const size_t trow = static_cast<size_t>(TIFFTileRowSize(in));
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(in)));
    for (uint32_t y = 0; y < l && status == 0; y += tl) {
      uint32_t rows = std::min(tl, l - y);
      for (uint32_t x = 0; x < w && status == 0; x += tw) {
        if (TIFFReadEncodedTile(in, TIFFComputeTile(in, x, y, 0, 0), tile.data(),
                                static_cast<tmsize_t>(tile.size())) < 0)
          status = fail("tile read failed");
        size_t colb = static_cast<size_t>(x) * spp * (bps / 8);
        size_t bytes = std::min(trow, row - colb);
        for (uint32_t r = 0; r < rows; r++) std::memcpy(band.data() + r * row + colb, tile.data() + r * trow, bytes);
      }
      for (uint32_t r = 0; r < rows && status == 0; r += n) {
        tmsize_t cc = static_cast<tmsize_t>(row * std::min(n, rows - r));
        if (TIFFWriteEncodedStrip(out, TIFFComputeStrip(out, y + r, 0), band.data() + r * row, cc) < 0)
          status = fail("strip write failed");
      }
    }
  }
  if (status == 0 && !TIFFWriteDirectory(out)) status = fail("directory write failed");
  TIFFClose(out);
  TIFFClose(in);
  return status;
}
