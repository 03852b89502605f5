// Writes the extra small TIFF seeds for fuzzing the colour and tone
// transforms and the page tools: the layouts those programs branch on that
// the general seed set (make-seeds.cpp) lacks, such as 1- and 2-bit
// palettes, a colormap with 8-bit values, grey and RGB with several strips,
// associated alpha, a rotated orientation, and bilevel pages with other
// fill orders, units and sizes.
//   c++ -std=c++20 make-seeds-new.cpp -o make-seeds-new $(pkg-config --cflags --libs libtiff-4)
//   ./make-seeds-new DIR
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Seed {
  const char* name;
  uint32_t width, length, rowsPerStrip;
  uint16_t bps, spp, photometric, planar, compression;
  uint16_t extra;        // EXTRASAMPLES value, or 0 for none
  uint16_t orientation;  // 0 leaves the tag out
  uint16_t fillorder;    // 0 leaves the tag out
  bool tiled;
  bool smallColormap;    // colormap entries below 256, as 8-bit writers leave them
  uint16_t resunit;      // 0 leaves resolution out
};

const Seed seeds[] = {
    {"n_palette1", 21, 5, 2, 1, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 0, 0, false, false, RESUNIT_INCH},
    {"n_palette2_small", 13, 6, 3, 2, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS, 0, 0, 0, false, true, 0},
    {"n_palette8_small_tiled", 20, 18, 0, 8, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 0, 0, true, true, RESUNIT_CENTIMETER},
    {"n_gray8_rps2", 17, 9, 2, 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 0, 0, false, false, RESUNIT_INCH},
    {"n_gray8_white_tiled", 20, 18, 0, 8, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 0, 0, 0, true, false, 0},
    {"n_rgb8_rps2", 15, 9, 2, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 0, 0, false, false, RESUNIT_INCH},
    {"n_rgba8_assoc", 10, 7, 3, 8, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, EXTRASAMPLE_ASSOCALPHA, 0, 0, false, false, 0},
    {"n_rgb8_orient6", 9, 6, 2, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, ORIENTATION_RIGHTTOP, 0, false, false, 0},
    {"n_rgb8_sep_rps3", 11, 7, 3, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 0, 0, 0, false, false, 0},
    {"n_bw_lsb_rps1", 33, 6, 1, 1, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 0, FILLORDER_LSB2MSB, false, false, RESUNIT_CENTIMETER},
    {"n_bw_g4_white", 64, 10, 10, 1, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_CCITTFAX4, 0, 0, 0, false, false, RESUNIT_INCH},
    {"n_bw_g3_2d", 48, 9, 4, 1, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_CCITTFAX3, 0, 0, 0, false, false, RESUNIT_NONE},
};

uint8_t pixel(uint32_t i) { return static_cast<uint8_t>((i * 37u) ^ (i >> 2) * 11u); }

bool writeDir(TIFF* tif, const Seed& s) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.length);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  if (s.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
  if (s.extra) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &s.extra);
  if (s.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
  if (s.fillorder) TIFFSetField(tif, TIFFTAG_FILLORDER, s.fillorder);
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> r(1u << s.bps), g(r.size()), b(r.size());
    for (size_t i = 0; i < r.size(); i++) {
      uint32_t scale = s.smallColormap ? 1 : 257;
      r[i] = static_cast<uint16_t>((i * 53 % 256) * scale);
      g[i] = static_cast<uint16_t>((255 - i * 7 % 256) * scale);
      b[i] = static_cast<uint16_t>((i * 91 % 256) * scale);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (s.resunit) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 98.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, s.resunit);
  }
  uint32_t planes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1;
  uint32_t rowSamples = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.spp;
  uint32_t n = 0;
  if (s.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    std::vector<uint8_t> buf(static_cast<size_t>(TIFFTileSize(tif)));
    for (uint32_t p = 0; p < planes; p++)
      for (uint32_t y = 0; y < s.length; y += 16)
        for (uint32_t x = 0; x < s.width; x += 16) {
          for (auto& v : buf) v = pixel(n++);
          if (TIFFWriteTile(tif, buf.data(), x, y, 0, static_cast<uint16_t>(p)) < 0) return false;
        }
    return true;
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
  size_t rowBytes = (static_cast<size_t>(s.width) * rowSamples * s.bps + 7) / 8;
  tstrip_t strip = 0;
  for (uint32_t p = 0; p < planes; p++)
    for (uint32_t y = 0; y < s.length; y += s.rowsPerStrip) {
      uint32_t rows = s.length - y < s.rowsPerStrip ? s.length - y : s.rowsPerStrip;
      std::vector<uint8_t> buf(rowBytes * rows);
      for (auto& v : buf) v = pixel(n++);
      if (TIFFWriteEncodedStrip(tif, strip++, buf.data(), static_cast<tmsize_t>(buf.size())) < 0) return false;
    }
  return true;
}

bool writeFile(const std::string& path, std::vector<const Seed*> pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  bool ok = true;
  uint16_t page = 0;
  for (const Seed* s : pages) {
    if (pages.size() > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, page++, static_cast<uint16_t>(pages.size()));
    }
    ok = ok && writeDir(tif, *s) && TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-seeds-new DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  bool ok = true;
  for (const Seed& s : seeds) ok = writeFile(dir + "/" + s.name + ".tif", {&s}) && ok;
  // Bilevel pages of three kinds in one file, and a file mixing a palette
  // page, an RGB page and a grey page.
  ok = writeFile(dir + "/n_bw_pages3.tif", {&seeds[9], &seeds[10], &seeds[11]}) && ok;
  ok = writeFile(dir + "/n_mixed_pages3.tif", {&seeds[0], &seeds[5], &seeds[3]}) && ok;
  return ok ? 0 : 1;
}
