// Writes the small TIFF seeds of the fuzzing campaign, one file per layout
// the readers must handle (strips and tiles, contiguous and separate, 1 to
// 32 bits, palette, YCbCr JPEG, Group 3 and 4, EXIF, SubIFDs, several
// pages), into the directory given as its argument.
//   c++ -std=c++20 make-seeds.cpp -o make-seeds $(pkg-config --cflags --libs libtiff-4)
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a table of layouts into small TIFF files with repeatable contents. main sends each row
// through writeOne, repeats two of them in big-endian order, and lets writeStructured build the
// files with linked or several directories. All of them rely on writeDir, which sets the tags and
// writes the pixel data but leaves the directory itself unwritten. Callers can therefore set tags
// of their own first, and must call TIFFWriteDirectory afterwards.
struct Seed {
  const char* name;
  uint32_t width, length;
  uint16_t bps, spp, photometric, planar, compression;
  bool tiled;
  uint16_t sampleformat;
  uint16_t predictor;
};

// Rows are also picked by position, in main and writeStructured, so new ones belong at the end.
// The name becomes the file name, and a repeated one would overwrite the earlier seed.
const Seed seeds[] = {
    {"gray8_strips", 12, 9, 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, SAMPLEFORMAT_UINT, 0},
    {"gray8_lzw_pred", 12, 9, 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_LZW, false, SAMPLEFORMAT_UINT, 2},
    {"gray1_g3", 40, 8, 1, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_CCITTFAX3, false, SAMPLEFORMAT_UINT, 0},
    {"gray1_g4_tiled", 32, 32, 1, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_CCITTFAX4, true, SAMPLEFORMAT_UINT, 0},
    {"gray1_jbig", 40, 8, 1, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_JBIG, false, SAMPLEFORMAT_UINT, 0},
    {"gray2_packbits", 13, 7, 2, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS, false, SAMPLEFORMAT_UINT, 0},
    {"gray4_tiled", 20, 18, 4, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true, SAMPLEFORMAT_UINT, 0},
    {"gray16_zip", 10, 6, 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, false, SAMPLEFORMAT_UINT, 2},
    {"float32_pred3", 8, 5, 32, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, false, SAMPLEFORMAT_IEEEFP, 3},
    {"int32_strips", 6, 5, 32, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, SAMPLEFORMAT_INT, 0},
    {"palette8", 9, 7, 8, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, COMPRESSION_LZW, false, SAMPLEFORMAT_UINT, 0},
    {"palette4", 9, 7, 4, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, SAMPLEFORMAT_UINT, 0},
    {"rgb8_contig", 11, 7, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, SAMPLEFORMAT_UINT, 0},
    {"rgb8_separate", 11, 7, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_PACKBITS, false, SAMPLEFORMAT_UINT, 0},
    {"rgb8_tiled_separate", 20, 17, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_ADOBE_DEFLATE, true, SAMPLEFORMAT_UINT, 0},
    {"rgba16_tiled", 17, 17, 16, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_LZW, true, SAMPLEFORMAT_UINT, 0},
    {"cmyk8", 8, 6, 8, 4, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, SAMPLEFORMAT_UINT, 0},
    {"ycbcr_jpeg", 16, 16, 8, 3, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, false, SAMPLEFORMAT_UINT, 0},
    {"ycbcr_jpeg_tiled", 16, 16, 8, 3, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, true, SAMPLEFORMAT_UINT, 0},
    {"gray8_jpeg", 16, 8, 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, false, SAMPLEFORMAT_UINT, 0},
};

uint8_t pixel(uint32_t i) { return static_cast<uint8_t>((i * 73u) ^ (i >> 3) * 29u); }

bool writeDir(TIFF* tif, const Seed& s) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.length);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.sampleformat);
  // The predictor tag belongs to the codec, so the compression has to be set before it.
  if (s.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
  // RGB has three colour samples, so a fourth must be declared as extra; in the CMYK seed all four
  // are colours.
  if (s.spp == 4 && s.photometric == PHOTOMETRIC_RGB) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> r(1u << s.bps), g(r.size()), b(r.size());
    // Red and blue wrap at 16 bits, so the map is not a plain ramp: red entry 16 is 65584 - 65536
    // = 48. Green falls evenly and reaches 0 at entry 255. The library copies the arrays, so they
    // may be local.
    for (size_t i = 0; i < r.size(); i++) {
      r[i] = static_cast<uint16_t>(i * 4099);
      g[i] = static_cast<uint16_t>(65535 - i * 257);
      b[i] = static_cast<uint16_t>(i * 977);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (s.compression == COMPRESSION_JPEG && s.photometric == PHOTOMETRIC_YCBCR) {
    // In this mode the library takes RGB and does the colour conversion and subsampling itself, so
    // the buffers below keep three full bytes per pixel.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  }
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 72.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, s.name);
  uint32_t planes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1;
  uint32_t rowSamples = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.spp;
  if (s.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    // The size is known only after the tile tags are set. Edge tiles are full size too: 20 by 18
    // pixels take four tiles.
    std::vector<uint8_t> buf(TIFFTileSize(tif));
    uint32_t n = 0;
    for (uint32_t p = 0; p < planes; p++)
      for (uint32_t y = 0; y < s.length; y += 16)
        for (uint32_t x = 0; x < s.width; x += 16) {
          for (size_t i = 0; i < buf.size(); i++) buf[i] = pixel(n++);
          if (TIFFWriteTile(tif, buf.data(), x, y, 0, static_cast<uint16_t>(p)) < 0) return false;
        }
  } else {
    // JBIG gets the whole image as one strip. JPEG strips need whole block rows, which are 16
    // pixels high with 2x2 subsampling. Three rows elsewhere give even tiny images several strips:
    // 7 rows split into 3, 3 and 1.
    uint32_t rps = s.compression == COMPRESSION_JBIG ? s.length : s.compression == COMPRESSION_JPEG ? 16 : 3;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    // Rows are padded to whole bytes: 13 pixels of 2 bits are 26 bits, so 4 bytes.
    size_t rowBytes = (static_cast<size_t>(s.width) * rowSamples * s.bps + 7) / 8;
    uint32_t n = 0;
    tstrip_t strip = 0;
    for (uint32_t p = 0; p < planes; p++)
      for (uint32_t y = 0; y < s.length; y += rps) {
        uint32_t rows = s.length - y < rps ? s.length - y : rps;
        std::vector<uint8_t> buf(rowBytes * rows);
        for (auto& b : buf) b = pixel(n++);
        // Arbitrary bytes could form NaNs or infinities, so float strips are refilled with finite
        // values. n has already moved past this strip: the first one holds 96 bytes and starts at
        // 96 / 7.
        if (s.sampleformat == SAMPLEFORMAT_IEEEFP)
          for (size_t i = 0; i + 4 <= buf.size(); i += 4) {
            float f = static_cast<float>(n + i) / 7.0f;
            std::memcpy(&buf[i], &f, 4);
          }
        // The strip number runs on across planes, as separate planes are stored one after another:
        // 3 planes of 3 strips use 0 to 8.
        if (TIFFWriteEncodedStrip(tif, strip++, buf.data(), static_cast<tmsize_t>(buf.size())) < 0)
          return false;
      }
  }
  return true;
}

bool writeOne(const std::string& dir, const Seed& s, bool bigEndian) {
  std::string path = dir + "/" + s.name + (bigEndian ? "_be" : "") + ".tif";
  // Here b and l choose big- or little-endian files whatever the host; b does not mean binary
  // mode.
  TIFF* tif = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  if (!tif) return false;
  bool ok = writeDir(tif, s) && TIFFWriteDirectory(tif);
  TIFFClose(tif);
  return ok;
}

// A page with an EXIF directory, a page with two SubIFDs, and three pages.
bool writeStructured(const std::string& dir) {
  bool ok = true;
  {
    TIFF* tif = TIFFOpen((dir + "/exif.tif").c_str(), "w");
    if (!tif) return false;
    ok = ok && writeDir(tif, seeds[0]);
    // The zero offset reserves the tag's place, because the EXIF directory can only be written
    // after this one. Its real offset is filled in further down.
    TIFFSetField(tif, TIFFTAG_EXIFIFD, static_cast<uint64_t>(0));
    ok = ok && TIFFWriteDirectory(tif);
    // This call returns 0 on success, unlike the write calls around it.
    ok = ok && TIFFCreateEXIFDirectory(tif) == 0;
    TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 0.01);
    TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, "2026:12:21 04:00:00");
    TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, std::vector<uint16_t>{100}.data());
    uint64_t exifOffset = 0;
    ok = ok && TIFFWriteCustomDirectory(tif, &exifOffset);
    // Goes back to the main directory, as the EXIF one is still current; the offset would
    // otherwise be set in the wrong place.
    ok = ok && TIFFSetDirectory(tif, 0);
    TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOffset);
    ok = ok && TIFFRewriteDirectory(tif);
    TIFFClose(tif);
  }
  {
    TIFF* tif = TIFFOpen((dir + "/subifd.tif").c_str(), "w");
    if (!tif) return false;
    uint64_t sub[2] = {0, 0};
    // Declaring two SubIFDs makes the library store the next two directories as children and fill
    // in their offsets, so exactly two must follow.
    TIFFSetField(tif, TIFFTAG_SUBIFD, 2, sub);
    ok = ok && writeDir(tif, seeds[12]) && TIFFWriteDirectory(tif);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    ok = ok && writeDir(tif, seeds[0]) && TIFFWriteDirectory(tif);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    ok = ok && writeDir(tif, seeds[2]) && TIFFWriteDirectory(tif);
    TIFFClose(tif);
  }
  {
    TIFF* tif = TIFFOpen((dir + "/pages3.tif").c_str(), "w");
    if (!tif) return false;
    for (int i : {0, 10, 3}) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, i, 3);
      // After a failure ok stays false and the remaining pages are skipped, but the file is still
      // closed.
      ok = ok && writeDir(tif, seeds[i]) && TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-seeds DIR\n");
    return 2;
  }
  bool ok = true;
  // The call stands before ok, so one failed seed does not keep the others from being written; the
  // exit status still reports it.
  for (const Seed& s : seeds) ok = writeOne(argv[1], s, false) && ok;
  // With 16-bit samples the pixel data is swapped as well; in the 8-bit seed after it only the
  // header and tags change order.
  ok = writeOne(argv[1], seeds[7], true) && ok;
  ok = writeOne(argv[1], seeds[13], true) && ok;
  ok = writeStructured(argv[1]) && ok;
  return ok ? 0 : 1;
}
