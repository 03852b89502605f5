// The floor for pixtrim's benchmark: the least a program can do with the
// TIFF library to make the same output. For a crop it decodes only the
// strips or tiles the window touches, band by band, and writes the window
// in the input's layout; for the rotation it reads the image, rotates it
// once into a second buffer and writes that in strips of the input's height.
//
//   floor_crop in.tif out.tif crop X Y W H     (0-based window)
//   floor_crop in.tif out.tif rot90
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

static int fail(const char* what) {
  fprintf(stderr, "floor_crop: %s\n", what);
  return 1;
}

struct Geometry {
  uint32_t w = 0, l = 0;
  uint16_t bps = 8, spp = 1, photo = PHOTOMETRIC_MINISBLACK;
};

static void setCommon(TIFF* out, const Geometry& g, uint32_t w, uint32_t l) {
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, l);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, g.bps);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, g.spp);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, g.photo);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
}

// Window out of a strip image: only the strips that hold rows y .. y+h-1.
static int cropStrips(TIFF* in, TIFF* out, const Geometry& g, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  rps = std::min(rps, g.l);
  size_t px = static_cast<size_t>(g.spp) * g.bps / 8;
  size_t inRow = static_cast<size_t>(TIFFScanlineSize(in));
  setCommon(out, g, w, h);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(in)));
  std::vector<uint8_t> band(w * px * rps);
  uint32_t outRows = 0;
  tstrip_t outStrip = 0;
  for (tstrip_t s = y / rps; s <= (y + h - 1) / rps; s++) {
    if (TIFFReadEncodedStrip(in, s, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) return fail("read");
    uint32_t first = std::max(y, s * rps), last = std::min(y + h, (s + 1) * rps);
    for (uint32_t r = first; r < last; r++) {
      std::memcpy(band.data() + (outRows % rps) * w * px, strip.data() + (r - s * rps) * inRow + x * px, w * px);
      if (++outRows % rps == 0 || outRows == h) {
        uint32_t n = (outRows - 1) % rps + 1;
        if (TIFFWriteEncodedStrip(out, outStrip++, band.data(), static_cast<tmsize_t>(n * w * px)) < 0)
          return fail("write");
      }
    }
  }
  return 0;
}

// Window out of a tiled image: one band of tiles at a time, only the tiles
// the window touches, written as tiles of the same size.
static int cropTiles(TIFF* in, TIFF* out, const Geometry& g, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  uint32_t tw = 0, tl = 0;
  TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
  size_t px = static_cast<size_t>(g.spp) * g.bps / 8;
  setCommon(out, g, w, h);
  TIFFSetField(out, TIFFTAG_TILEWIDTH, tw);
  TIFFSetField(out, TIFFTAG_TILELENGTH, tl);
  std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(in)));
  std::vector<uint8_t> otile(static_cast<size_t>(TIFFTileSize(out)));
  // The window rows of one output tile row, gathered from the input tiles.
  size_t bandRow = static_cast<size_t>(w) * px;
  std::vector<uint8_t> band(bandRow * tl);
  for (uint32_t oy = 0; oy < h; oy += tl) {
    uint32_t rows = std::min(tl, h - oy);
    uint32_t y0 = y + oy;
    for (uint32_t ty = y0 / tl * tl; ty < y0 + rows; ty += tl)
      for (uint32_t tx = x / tw * tw; tx < x + w; tx += tw) {
        if (TIFFReadTile(in, tile.data(), tx, ty, 0, 0) < 0) return fail("read");
        uint32_t r0 = std::max(ty, y0), r1 = std::min(ty + tl, y0 + rows);
        uint32_t c0 = std::max(tx, x), c1 = std::min(tx + tw, x + w);
        for (uint32_t r = r0; r < r1; r++)
          std::memcpy(band.data() + (r - y0) * bandRow + (c0 - x) * px,
                      tile.data() + ((r - ty) * static_cast<size_t>(tw) + (c0 - tx)) * px, (c1 - c0) * px);
      }
    for (uint32_t ox = 0; ox < w; ox += tw) {
      uint32_t cols = std::min(tw, w - ox);
      std::fill(otile.begin(), otile.end(), 0);
      for (uint32_t r = 0; r < rows; r++)
        std::memcpy(otile.data() + r * static_cast<size_t>(tw) * px, band.data() + r * bandRow + ox * px, cols * px);
      if (TIFFWriteTile(out, otile.data(), ox, oy, 0, 0) < 0) return fail("write");
    }
  }
  return 0;
}

// Output row i is source column i read from the bottom up; blocks of 64 x
// 64 pixels keep both buffers in cache, and a pixel size known when
// compiling makes each copy a few moves.
template <size_t PX>
static void turn(const uint8_t* src, uint8_t* dst, uint32_t w, uint32_t l) {
  const size_t row = size_t{w} * PX, orow = size_t{l} * PX;
  const uint32_t B = 64;
  for (uint32_t y0 = 0; y0 < l; y0 += B)
    for (uint32_t x0 = 0; x0 < w; x0 += B) {
      uint32_t y1 = std::min(l, y0 + B), x1 = std::min(w, x0 + B);
      for (uint32_t y = y0; y < y1; y++) {
        const uint8_t* s = src + y * row + size_t{x0} * PX;
        uint8_t* d = dst + size_t{x0} * orow + size_t{l - 1 - y} * PX;
        for (uint32_t x = x0; x < x1; x++, s += PX, d += orow) std::memcpy(d, s, PX);
      }
    }
}

// Read, rotate 90 degrees clockwise into a second buffer, write in strips.
static int rotate90(TIFF* in, TIFF* out, const Geometry& g) {
  size_t px = static_cast<size_t>(g.spp) * g.bps / 8;
  size_t row = static_cast<size_t>(g.w) * px;
  std::vector<uint8_t> src(row * g.l);
  tstrip_t n = TIFFNumberOfStrips(in);
  size_t off = 0;
  for (tstrip_t s = 0; s < n; s++) {
    tmsize_t cc = TIFFReadEncodedStrip(in, s, src.data() + off, static_cast<tmsize_t>(src.size() - off));
    if (cc < 0) return fail("read");
    off += static_cast<size_t>(cc);
  }
  std::vector<uint8_t> dst(src.size());
  size_t orow = static_cast<size_t>(g.l) * px;
  switch (px) {
    case 1: turn<1>(src.data(), dst.data(), g.w, g.l); break;
    case 2: turn<2>(src.data(), dst.data(), g.w, g.l); break;
    case 3: turn<3>(src.data(), dst.data(), g.w, g.l); break;
    case 4: turn<4>(src.data(), dst.data(), g.w, g.l); break;
    case 6: turn<6>(src.data(), dst.data(), g.w, g.l); break;
    case 8: turn<8>(src.data(), dst.data(), g.w, g.l); break;
    default: return fail("pixel size");
  }
  setCommon(out, g, g.l, g.w);
  // the input's strip height, as the tools write it
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
  rps = std::max<uint32_t>(1, std::min(rps, g.w));
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
  tstrip_t strip = 0;
  for (uint32_t y = 0; y < g.w; y += rps) {
    uint32_t rows = std::min(rps, g.w - y);
    if (TIFFWriteEncodedStrip(out, strip++, dst.data() + y * orow, static_cast<tmsize_t>(rows * orow)) < 0)
      return fail("write");
  }
  return 0;
}

int main(int argc, char** argv) {
  bool crop = argc == 8 && std::strcmp(argv[3], "crop") == 0;
  bool rot = argc == 4 && std::strcmp(argv[3], "rot90") == 0;
  if (!crop && !rot) return fail("usage: floor_crop in.tif out.tif crop X Y W H | rot90");
  TIFF* in = TIFFOpen(argv[1], "r");
  if (!in) return fail("cannot open input");
  TIFF* out = TIFFOpen(argv[2], "w");
  if (!out) {
    TIFFClose(in);
    return fail("cannot open output");
  }
  Geometry g;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &g.w);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &g.l);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &g.bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &g.spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &g.photo);
  int status = 0;
  if (g.bps % 8 || planar != PLANARCONFIG_CONTIG) {
    status = fail("whole-byte contiguous samples only");
  } else if (crop) {
    uint32_t x = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    uint32_t y = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    uint32_t w = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10));
    uint32_t h = static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10));
    if (w == 0 || h == 0 || x >= g.w || y >= g.l || w > g.w - x || h > g.l - y)
      status = fail("window outside the image");
    else
      status = TIFFIsTiled(in) ? cropTiles(in, out, g, x, y, w, h) : cropStrips(in, out, g, x, y, w, h);
  } else {
    status = TIFFIsTiled(in) ? fail("rotation reads strips") : rotate90(in, out, g);
  }
  if (status == 0 && !TIFFWriteDirectory(out)) status = fail("cannot write the directory");
  TIFFClose(out);
  TIFFClose(in);
  return status;
}
