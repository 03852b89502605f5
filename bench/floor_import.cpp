// Floor for the importer benchmark: writes samples that are already decoded
// (a raw file) to an uncompressed TIFF through the library, strip by strip,
// as the importers do. Nothing else: no parsing, no decoding, no reordering.
//
//   floor_import pal8|rgb8 WIDTH LENGTH samples.raw out.tif
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

int main(int argc, char* argv[]) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: floor_import pal8|rgb8 WIDTH LENGTH samples.raw out.tif\n");
    return 2;
  }
  const bool pal = std::strcmp(argv[1], "pal8") == 0;
  const uint32_t w = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t h = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const uint16_t spp = pal ? 1 : 3;
  const size_t row = static_cast<size_t>(w) * spp;

  FILE* in = std::fopen(argv[4], "rb");
  if (!in) {
    std::perror(argv[4]);
    return 1;
  }
  TIFF* out = TIFFOpen(argv[5], "w");
  if (!out) {
    std::fclose(in);
    return 1;
  }
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, pal ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  uint32_t rps = TIFFDefaultStripSize(out, 0);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
  std::vector<uint16_t> map(3 * 256);
  if (pal) {
    for (int i = 0; i < 256; i++) map[i] = map[256 + i] = map[512 + i] = static_cast<uint16_t>(i * 257);
    TIFFSetField(out, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
  }
  std::vector<uint8_t> strip(row * rps);
  int status = 0;
  for (uint32_t y = 0, s = 0; y < h; y += rps, s++) {
    uint32_t n = std::min(rps, h - y);
    if (std::fread(strip.data(), row, n, in) != n ||
        TIFFWriteEncodedStrip(out, s, strip.data(), static_cast<tmsize_t>(row * n)) < 0) {
      status = 1;
      break;
    }
  }
  TIFFClose(out);
  std::fclose(in);
  return status;
}
