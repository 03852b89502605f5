// The floor for pixcopy's benchmark: the least a program can do with the
// TIFF library to make the same conversion. Strips are decoded and encoded
// one at a time; for tiles the image goes through one whole-image buffer,
// as pixcopy does.
//
//   floor_copy in.tif out.tif lzw2|zip|tiles256
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tiffio.h>

// Always returns 1, so a caller can print the message and set its exit status in one expression.
static int fail(const char* what) {
  fprintf(stderr, "floor_copy: %s\n", what);
  return 1;
}

// Copies the input's fields, picks the mode and sets the layout before any pixel is written,
// because the library refuses to change the layout once writing has begun.
int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: floor_copy in.tif out.tif lzw2|zip|tiles256");
  const char* mode = argv[3];
  TIFF* in = TIFFOpen(argv[1], "r");
  if (!in) return fail("cannot open input");
  TIFF* out = TIFFOpen(argv[2], "w");
  if (!out) {
    TIFFClose(in);
    return fail("cannot open output");
  }
  uint32_t w = 0, l = 0, rps = 0;
  uint16_t bps = 8, spp = 1, photo = PHOTOMETRIC_RGB, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &l);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
  // When the tag is absent the default is the largest 32-bit value, which means the whole image is
  // one strip.
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photo);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, planar);
  bool tiles = std::strcmp(mode, "tiles256") == 0;
  if (std::strcmp(mode, "lzw2") == 0) {
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // The predictor tag belongs to the codec, so it can only be set after the compression.
    TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  } else if (std::strcmp(mode, "zip") == 0) {
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  } else if (tiles) {
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  } else {
    TIFFClose(out);
    TIFFClose(in);
    return fail("unknown mode");
  }
  int status = 0;
  if (!tiles) {
    // With the same strip height on both sides, strip s covers the same rows in input and output,
    // and one index serves both.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(in)));
    tstrip_t n = TIFFNumberOfStrips(in);
    for (tstrip_t s = 0; s < n && status == 0; s++) {
      // cc is the decoded size, which is smaller than the buffer for a short last strip; the write
      // passes it on.
      tmsize_t cc = TIFFReadEncodedStrip(in, s, buf.data(), static_cast<tmsize_t>(buf.size()));
      if (cc < 0 || TIFFWriteEncodedStrip(out, s, buf.data(), cc) < 0) status = fail("strip copy failed");
    }
  } else {
    TIFFSetField(out, TIFFTAG_TILEWIDTH, 256u);
    TIFFSetField(out, TIFFTAG_TILELENGTH, 256u);
    size_t row = static_cast<size_t>(TIFFScanlineSize(in));
    std::vector<uint8_t> image(row * l);
    tstrip_t n = TIFFNumberOfStrips(in);
    size_t off = 0;
    for (tstrip_t s = 0; s < n && status == 0; s++) {
      // Each strip lands right behind the one before, so the rows end up contiguous and row y
      // starts at y * row.
      tmsize_t cc = TIFFReadEncodedStrip(in, s, image.data() + off, static_cast<tmsize_t>(image.size() - off));
      if (cc < 0) status = fail("strip read failed");
      off += static_cast<size_t>(cc);
    }
    size_t trow = static_cast<size_t>(TIFFTileRowSize(out));
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(out)));
    for (uint32_t y = 0; y < l && status == 0; y += 256)
      for (uint32_t x = 0; x < w && status == 0; x += 256) {
        // Edge tiles are only partly filled, so without this they would carry pixels of the
        // previous tile.
        std::fill(tile.begin(), tile.end(), 0);
        size_t colb = static_cast<size_t>(x) * spp * (bps / 8);
        // For 8-bit RGB 600 pixels wide, row is 1800 and trow 768; at x = 512 colb is 1536, so
        // only 264 bytes (88 pixels) are copied.
        size_t bytes = std::min(trow, row - colb);
        for (uint32_t r = 0; r < 256 && y + r < l; r++)
          std::memcpy(tile.data() + r * trow, image.data() + (y + r) * row + colb, bytes);
        if (TIFFWriteEncodedTile(out, TIFFComputeTile(out, x, y, 0, 0), tile.data(),
                                 static_cast<tmsize_t>(tile.size())) < 0)
          status = fail("tile write failed");
      }
  }
  // TIFFClose returns nothing, so writing the directory here lets a failure reach the exit status.
  if (status == 0 && !TIFFWriteDirectory(out)) status = fail("directory write failed");
  TIFFClose(out);
  TIFFClose(in);
  return status;
}
