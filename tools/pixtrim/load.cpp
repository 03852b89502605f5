// Loading: any strip or tile layout, contiguous or separate planes, 1 to 32
// bits per sample, into the one canonical buffer (rows top to bottom,
// samples interleaved, rows byte-aligned, most significant bit first).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/codecs.h"
#include "common/memory.h"
#include "common/opening.h"
#include "common/guards.h"
#include "pixtrim.h"

namespace pixtrim {


namespace {

bool overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 <= b1 && b0 <= a1; }

uint16_t adjustmentsFor(uint16_t* orientation) {
  switch (*orientation) {
    case 0:
    case ORIENTATION_TOPLEFT: return 0;
    case ORIENTATION_TOPRIGHT: return 1;
    case ORIENTATION_BOTRIGHT: return 16;
    case ORIENTATION_BOTLEFT: return 2;
    case ORIENTATION_LEFTTOP: return 8 + 2;
    case ORIENTATION_RIGHTTOP: return 8;
    case ORIENTATION_RIGHTBOT: return 32 + 2;
    case ORIENTATION_LEFTBOT: return 32;
    default: *orientation = ORIENTATION_TOPLEFT; return 0;
  }
}

// Uncompressed strips and tiles are read at their nominal size from their
// offset, whatever their byte count says: a short one would bring in the
// bytes that follow it, an empty one (offset and count 0, never written)
// the file's header. So their counts are checked first.
enum class Stored { Whole, Sparse, Short };

Stored storedBlock(TIFF* in, uint32_t index, uint64_t need) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_NONE) return Stored::Whole;
  const uint64_t offset = TIFFGetStrileOffset(in, index), count = TIFFGetStrileByteCount(in, index);
  if (offset == 0 && count == 0) return Stored::Sparse;
  return count < need ? Stored::Short : Stored::Whole;
}

// A block that cannot be read as it is: zeros in its place where it was
// never written or -i is given (true), else a read error (false, reported).
bool zeroForBlock(TIFF* in, Stored st, const char* kind, uint32_t index, uint64_t need, uint8_t* buf) {
  if (st == Stored::Short && !settings.ignore) {
    TIFFError(TIFFFileName(in), "Error, %s %lu holds %llu bytes, its rows need %llu", kind,
              static_cast<unsigned long>(index), static_cast<unsigned long long>(TIFFGetStrileByteCount(in, index)),
              static_cast<unsigned long long>(need));
    return false;
  }
  std::memset(buf, 0, static_cast<size_t>(need));
  return true;
}

// Most bytes one byte of a codec's data can decode to: PackBits repeats a
// byte at most 128 times for two, deflate's limit is 1032 to 1, LZW's
// longest string of 12-bit codes about 2730 to 1.5 bytes. 0: no bound worth
// checking (uncompressed data must hold their rows anyway, and the fax,
// JBIG, JPEG and other codecs can describe a blank page in a few bytes).
uint64_t expansionBound(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_PACKBITS: return 128;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1100;
    case COMPRESSION_LZW: return 4096;
    default: return 0;
  }
}

// Memory the process can have: the machine's, or less under a limit.
uint64_t memoryAvailable() {
  long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGE_SIZE);
  uint64_t avail = pages > 0 && pagesize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pagesize)
                                             : UINT64_MAX;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      avail = std::min<uint64_t>(avail, static_cast<uint64_t>(rl.rlim_cur));
  }
  return avail;
}

// Refuses, before anything is read, an image whose buffers (the image read
// and one result of its size, as a rotation or a crop of all of it holds)
// exceed the memory the process can have, or that its compressed data
// could never fill. False after a message.
bool buffersFit(TIFF* in, const image_data* img, uint64_t size) {
  const char* module = "loadImage";
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
  if (const uint64_t bound = expansionBound(compression)) {
    const uint32_t blocks = TIFFIsTiled(in) ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
    uint64_t data = 0, most = 0;
    for (uint32_t i = 0; i < blocks && data != UINT64_MAX; i++)
      if (!pix::addOk(data, TIFFGetStrileByteCount(in, i), &data)) data = UINT64_MAX;
    if (pix::checkedSize({data, bound}, &most) && most < size) {
      TIFFError(module, "Image of %u x %u pixels (%llu bytes) cannot be filled by its %llu bytes of data",
                img->width, img->length, static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(data));
      return false;
    }
  }
  uint64_t both = 0;
  const uint64_t avail = memoryAvailable();
  if (!pix::checkedSize({size, 2}, &both) || both > avail) {
    TIFFError(module, "Image of %u x %u pixels needs %llu MiB of buffers, more than the %llu MiB there is memory for",
              img->width, img->length, static_cast<unsigned long long>(both >> 20),
              static_cast<unsigned long long>(avail >> 20));
    return false;
  }
  return true;
}

// The dump of interleaved rows, at the levels that ask for it.
void dumpCombinedRow(const uint8_t* const* planes, uint64_t planeOffset, uint64_t planeRow, const uint8_t* out,
                     uint64_t outRow, uint32_t spp, uint32_t bps) {
  if (!dumpIn() || settings.dump.level < 2) return;
  if (bps % 8 == 0) {
    if (settings.dump.level != 2) return;
    for (uint32_t s = 0; s < spp; s++) {
      dump_info(dumpIn(), settings.dump.format, "combineSeparateSamplesBytes", "Input data, Sample %u", s);
      dump_buffer(dumpIn(), settings.dump.format, 1, static_cast<uint32_t>(planeRow), 0, planes[s] + planeOffset);
    }
    dump_info(dumpIn(), settings.dump.format, "combineSeparateSamplesBytes", "Output data, combined samples");
    dump_buffer(dumpIn(), settings.dump.format, 1, static_cast<uint32_t>(outRow), 0, out);
    return;
  }
  dump_info(dumpIn(), settings.dump.format, "", "Output data");
  dump_buffer(dumpIn(), settings.dump.format, 1, static_cast<uint32_t>(outRow), 0, out);
}

// Strips of contiguous samples, each decoded straight into its rows. A
// strip that fails under -i, or comes back short, leaves zeros in its
// rows, so every strip keeps its own place.
bool readContigStripsIntoBuffer(TIFF* in, uint8_t* buf, const image_data* img, uint64_t rowsize,
                               const read_window* win) {
  uint32_t rps = img->input_rowsperstrip;
  uint32_t nstrips = TIFFNumberOfStrips(in);
  uint64_t stripsize = static_cast<uint64_t>(TIFFStripSize(in));
  for (uint32_t s = 0; s < nstrips; s++) {
    uint64_t row0 = static_cast<uint64_t>(s) * rps;
    if (row0 >= img->length) break;
    uint64_t nrows = std::min<uint64_t>(rps, img->length - row0);
    if (win && !overlaps(row0, row0 + nrows - 1, win->y1, win->y2)) continue;
    uint8_t* pos = buf + row0 * rowsize;
    uint64_t nominal = nrows * rowsize;
    const Stored st = storedBlock(in, s, nominal);
    if (st != Stored::Whole) {
      if (!zeroForBlock(in, st, "strip", s, nominal, pos)) return false;
      continue;
    }
    tmsize_t got = pix::readEncodedStrip(in, s, pos, static_cast<tmsize_t>(nominal));
    if (got < 0) {
      if (!settings.ignore) {
        TIFFError(nullptr, "Error reading strip %lu after %lu rows", static_cast<unsigned long>(s),
                  static_cast<unsigned long>(row0));
        return false;
      }
      got = 0;
    }
    if (static_cast<uint64_t>(got) < nominal) {
      if (s + 1 < nstrips && static_cast<uint64_t>(got) != stripsize)
        TIFFError(nullptr, "Strip %d: read %lu bytes, strip size %lu", static_cast<int>(s + 1),
                  static_cast<unsigned long>(got), static_cast<unsigned long>(stripsize));
      std::memset(pos + got, 0, static_cast<size_t>(nominal - got));
    }
  }
  return true;
}

bool readSeparateStripsIntoBuffer(TIFF* in, uint8_t* buf, const image_data* img, uint64_t rowsize,
                                 const read_window* win) {
  if (!buf) {
    TIFFError("readSeparateStripsIntoBuffer", "Invalid buffer argument");
    return false;
  }
  const uint32_t spp = img->spp, bps = img->bps, width = img->width, length = img->length;
  uint32_t rps = img->input_rowsperstrip;
  uint64_t prow = rowBytes(width, 1, bps);
  uint32_t nstrips = TIFFNumberOfStrips(in);
  uint32_t sps = nstrips / spp;
  uint64_t needed = (static_cast<uint64_t>(length) + rps - 1) / rps;
  if (sps < needed) {
    TIFFError("readSeparateStripsIntoBuffer", "Image has %lu strips, %lu needed for %u samples",
              static_cast<unsigned long>(nstrips), static_cast<unsigned long>(needed * spp), spp);
    return false;
  }
  if (dumpIn() && settings.dump.level == 3) {
    dump_info(dumpIn(), settings.dump.format, "", "Image width %u, length %u, Scanline size, %4llu bytes", width,
              length, static_cast<unsigned long long>(rowsize));
    dump_info(dumpIn(), settings.dump.format, "", "Bits per sample %u, Samples per pixel %u, Shift width %u", bps, spp,
              bps % 8 == 0 ? 0u : std::min((bps * spp + 7) / 8, (bps + 7) / 8 + 1));
  }
  uint64_t planeStrip = prow * std::min<uint32_t>(rps, length);
  std::vector<buffinfo> planes(spp, buffinfo{});
  std::vector<uint8_t*> ptrs(spp, nullptr);
  bool ok = true;
  for (uint32_t s = 0; s < spp && ok; s++) {
    if (!growBuffer(planes[s], planeStrip, true)) {
      TIFFError("readSeparateStripsIntoBuffer", "Unable to allocate strip read buffer for sample %u", s + 1);
      ok = false;
    }
    ptrs[s] = planes[s].buffer;
  }
  for (uint64_t j = 0; ok && j < needed; j++) {
    uint64_t row0 = j * rps;
    uint64_t nrows = std::min<uint64_t>(rps, length - row0);
    if (win && !overlaps(row0, row0 + nrows - 1, win->y1, win->y2)) continue;
    uint64_t nominal = nrows * prow;
    for (uint32_t s = 0; s < spp; s++) {
      uint32_t strip = static_cast<uint32_t>(s * sps + j);
      const Stored st = storedBlock(in, strip, nominal);
      if (st != Stored::Whole) {
        if (!zeroForBlock(in, st, "strip", strip, nominal, ptrs[s])) {
          ok = false;
          break;
        }
        continue;
      }
      tmsize_t got = pix::readEncodedStrip(in, strip, ptrs[s], static_cast<tmsize_t>(nominal));
      if (got < 0) {
        if (!settings.ignore) {
          TIFFError(TIFFFileName(in), "Error, can't read strip %lu for sample %u", static_cast<unsigned long>(strip),
                    s + 1);
          ok = false;
          break;
        }
        got = 0;
      }
      if (static_cast<uint64_t>(got) < nominal) std::memset(ptrs[s] + got, 0, static_cast<size_t>(nominal - got));
    }
    if (!ok) break;
    for (uint64_t r = 0; r < nrows; r++) {
      uint8_t* out = buf + (row0 + r) * rowsize;
      std::memset(out, 0, static_cast<size_t>(rowsize));
      combinePlanes(out, ptrs.data(), r * prow, width, spp, bps);
      dumpCombinedRow(ptrs.data(), r * prow, prow, out, rowsize, spp, bps);
    }
  }
  for (buffinfo& b : planes) releaseBuffer(b);
  return ok;
}

struct TileGeometry {
  uint32_t tw, tl;
  uint64_t tilesize, tilerow;
};

bool tileGeometry(TIFF* in, const image_data* img, bool separate, TileGeometry* g) {
  g->tw = g->tl = 0;
  TIFFGetField(in, TIFFTAG_TILEWIDTH, &g->tw);
  TIFFGetField(in, TIFFTAG_TILELENGTH, &g->tl);
  tmsize_t ts = TIFFTileSize(in), tr = TIFFTileRowSize(in);
  if (g->tw == 0 || g->tl == 0 || ts <= 0 || tr <= 0) {
    TIFFError("loadImage", "Invalid tile geometry");
    return false;
  }
  g->tilerow = static_cast<uint64_t>(tr);
  g->tilesize = std::max<uint64_t>(static_cast<uint64_t>(ts), g->tilerow * g->tl);
  uint64_t expect = rowBytes(g->tw, separate ? 1 : img->spp, img->bps);
  if (g->tilerow != expect) {
    TIFFError("loadImage", "Tile row size %llu does not match the tile width", static_cast<unsigned long long>(g->tilerow));
    return false;
  }
  return true;
}

bool readContigTilesIntoBuffer(TIFF* in, uint8_t* buf, const image_data* img, uint64_t rowsize,
                              const read_window* win) {
  TileGeometry g;
  if (!tileGeometry(in, img, false, &g)) return false;
  buffinfo tile{};
  if (!growBuffer(tile, g.tilesize, true)) return false;
  const uint64_t pix = static_cast<uint64_t>(img->spp) * img->bps;
  bool ok = true;
  for (uint64_t row = 0; ok && row < img->length; row += g.tl) {
    uint64_t nrow = std::min<uint64_t>(g.tl, img->length - row);
    if (win && !overlaps(row, row + nrow - 1, win->y1, win->y2)) continue;
    for (uint64_t col = 0; col < img->width; col += g.tw) {
      uint64_t ncol = std::min<uint64_t>(g.tw, img->width - col);
      if (win && !overlaps(col, col + ncol - 1, win->x1, win->x2)) continue;
      if (settings.ignore) std::memset(tile.buffer, 0, static_cast<size_t>(g.tilesize));
      const uint32_t index = TIFFComputeTile(in, static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, 0);
      const Stored st = storedBlock(in, index, static_cast<uint64_t>(TIFFTileSize(in)));
      tmsize_t got = 0;
      if (st != Stored::Whole) {
        if (!zeroForBlock(in, st, "tile", index, g.tilesize, tile.buffer)) {
          ok = false;
          break;
        }
        got = TIFFTileSize(in);
      } else {
        got = pix::readTile(in, tile.buffer, static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, 0);
      }
      if (got < static_cast<tmsize_t>(TIFFTileSize(in)) && !settings.ignore) {
        TIFFError(TIFFFileName(in), "Error, can't read tile at row %lu col %lu, Read %lu bytes of %lu",
                  static_cast<unsigned long>(row), static_cast<unsigned long>(col),
                  static_cast<unsigned long>(got < 0 ? 0 : got), static_cast<unsigned long>(TIFFTileSize(in)));
        ok = false;
        break;
      }
      if (got < 0) std::memset(tile.buffer, 0, static_cast<size_t>(g.tilesize));
      for (uint64_t r = 0; r < nrow; r++)
        copyBits(buf + (row + r) * rowsize, col * pix, tile.buffer + r * g.tilerow, 0, ncol * pix);
    }
  }
  releaseBuffer(tile);
  return ok;
}

bool readSeparateTilesIntoBuffer(TIFF* in, uint8_t* buf, const image_data* img, uint64_t rowsize,
                                const read_window* win) {
  TileGeometry g;
  if (!tileGeometry(in, img, true, &g)) return false;
  const uint32_t spp = img->spp, bps = img->bps;
  std::vector<buffinfo> tiles(spp, buffinfo{});
  std::vector<uint8_t*> ptrs(spp, nullptr);
  buffinfo line{};
  bool ok = growBuffer(line, rowBytes(g.tw, spp, bps), true);
  for (uint32_t s = 0; s < spp && ok; s++) {
    if (!growBuffer(tiles[s], g.tilesize, true)) {
      TIFFError("readSeparateTilesIntoBuffer", "Unable to allocate tile read buffer for sample %u", s);
      ok = false;
    }
    ptrs[s] = tiles[s].buffer;
  }
  const uint64_t pix = static_cast<uint64_t>(spp) * bps;
  for (uint64_t row = 0; ok && row < img->length; row += g.tl) {
    uint64_t nrow = std::min<uint64_t>(g.tl, img->length - row);
    if (win && !overlaps(row, row + nrow - 1, win->y1, win->y2)) continue;
    for (uint64_t col = 0; ok && col < img->width; col += g.tw) {
      uint64_t ncol = std::min<uint64_t>(g.tw, img->width - col);
      if (win && !overlaps(col, col + ncol - 1, win->x1, win->x2)) continue;
      for (uint32_t s = 0; s < spp; s++) {
        if (settings.ignore) std::memset(ptrs[s], 0, static_cast<size_t>(g.tilesize));
        const uint32_t index = TIFFComputeTile(in, static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0,
                                               static_cast<uint16_t>(s));
        const Stored st = storedBlock(in, index, static_cast<uint64_t>(TIFFTileSize(in)));
        if (st != Stored::Whole) {
          if (!zeroForBlock(in, st, "tile", index, g.tilesize, ptrs[s])) {
            ok = false;
            break;
          }
          continue;
        }
        tmsize_t got = pix::readTile(in, ptrs[s], static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0,
                                    static_cast<uint16_t>(s));
        if (got < 0) {
          if (!settings.ignore) {
            TIFFError(TIFFFileName(in), "Error, can't read tile for row %lu col %lu, sample %lu",
                      static_cast<unsigned long>(row), static_cast<unsigned long>(col), static_cast<unsigned long>(s));
            ok = false;
            break;
          }
          std::memset(ptrs[s], 0, static_cast<size_t>(g.tilesize));
        }
      }
      if (!ok) break;
      for (uint64_t r = 0; r < nrow; r++) {
        std::memset(line.buffer, 0, static_cast<size_t>(line.size));
        combinePlanes(line.buffer, ptrs.data(), r * g.tilerow, static_cast<uint32_t>(ncol), spp, bps);
        dumpCombinedRow(ptrs.data(), r * g.tilerow, rowBytes(ncol, 1, bps), line.buffer, rowBytes(ncol, spp, bps),
                        spp, bps);
        copyBits(buf + (row + r) * rowsize, col * pix, line.buffer, 0, ncol * pix);
      }
    }
  }
  for (buffinfo& b : tiles) releaseBuffer(b);
  releaseBuffer(line);
  return ok;
}

}  // namespace

bool loadImageInfo(TIFF* in, image_data* img, int* jpegcolormode) {
  uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT, photometric = 0;
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &photometric))
    TIFFError("loadImage", "Image lacks Photometric interpreation tag");
  uint32_t width = 0, length = 0;
  bool haveWidth = TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width) != 0;
  bool haveLength = TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length) != 0;
  if (!haveWidth) TIFFError("loadimage", "Image lacks image width tag");
  if (!haveLength) TIFFError("loadimage", "Image lacks image length tag");
  float xres = 0.0f, yres = 0.0f;
  TIFFGetFieldDefaulted(in, TIFFTAG_XRESOLUTION, &xres);
  TIFFGetFieldDefaulted(in, TIFFTAG_YRESOLUTION, &yres);
  uint16_t res_unit = RESUNIT_INCH, input_compression = COMPRESSION_NONE;
  if (!TIFFGetFieldDefaulted(in, TIFFTAG_RESOLUTIONUNIT, &res_unit)) res_unit = RESUNIT_INCH;
  if (!TIFFGetField(in, TIFFTAG_COMPRESSION, &input_compression)) input_compression = COMPRESSION_NONE;

  img->bps = bps;
  img->spp = spp;
  img->planar = planar;
  img->width = width;
  img->length = length;
  img->xres = xres;
  img->yres = yres;
  img->res_unit = res_unit;
  img->photometric = photometric;
  img->orientation = orientation;
  img->adjustments = adjustmentsFor(&img->orientation);
  img->rgb_from_ycbcr = false;

  if (!haveWidth || !haveLength) return false;
  if (width == 0 || length == 0) {
    TIFFError("loadImage", "Invalid image width (%u) or length (%u)", width, length);
    return false;
  }
  if (spp == 0 || bps == 0) {
    TIFFError("loadImage", "Invalid samples per pixel (%d) or bits per sample (%d)", spp, bps);
    return false;
  }
  if (bps > 32) {
    TIFFError("loadImage", "Unsupported bit depth: %d", bps);
    return false;
  }
  if (planar != PLANARCONFIG_CONTIG && spp > 8) {
    TIFFError("loadImage", "Separate planes with %d samples per pixel are not supported (at most 8)", spp);
    return false;
  }
  if (input_compression == COMPRESSION_JPEG) {
    *jpegcolormode = JPEGCOLORMODE_RGB;
    TIFFSetField(in, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    img->rgb_from_ycbcr = photometric == PHOTOMETRIC_YCBCR;
  } else if (photometric == PHOTOMETRIC_YCBCR) {
    uint16_t h = 1, v = 1;
    TIFFGetFieldDefaulted(in, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    if (h != 1 || v != 1) {
      TIFFError("loadImage", "Subsampled YCbCr image data without JPEG compression are not supported");
      return false;
    }
  }
  uint32_t rps = length;
  if (!TIFFIsTiled(in)) {
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > length) rps = length;
  }
  img->input_rowsperstrip = rps;
  return true;
}

bool loadImage(TIFF* in, image_data* img, buffinfo& readbuf, const read_window* win, const unsigned long* errors) {
  const uint64_t rowsize = rowBytes(img->width, img->spp, img->bps);
  uint64_t size = 0;
  if (!pix::checkedSize({rowsize, img->length}, &size, pix::kMaxAlloc - kSlack)) {
    TIFFError("loadImage", "Image of %u x %u pixels is too large for the read buffer", img->width, img->length);
    return false;
  }
  bool tiled = TIFFIsTiled(in);
  if (dumpIn()) {
    if (tiled)
      dump_info(dumpIn(), settings.dump.format, "", "Tilesize: %llu, Number of Tiles: %u, Tile row size: %llu",
                static_cast<unsigned long long>(TIFFTileSize(in)), TIFFNumberOfTiles(in),
                static_cast<unsigned long long>(TIFFTileRowSize(in)));
    else
      dump_info(dumpIn(), settings.dump.format, "", "Stripsize: %llu, Number of Strips: %u, Rows per Strip: %u, Scanline size: %llu",
                static_cast<unsigned long long>(TIFFStripSize(in)), TIFFNumberOfStrips(in), img->input_rowsperstrip,
                static_cast<unsigned long long>(TIFFScanlineSize(in)));
  }
  bool separate = img->planar != PLANARCONFIG_CONTIG && img->spp > 1;
  if (!tiled && !separate && static_cast<uint64_t>(TIFFScanlineSize(in)) != rowsize) {
    TIFFError("loadImage", "Scanline size %llu does not match the image geometry",
              static_cast<unsigned long long>(TIFFScanlineSize(in)));
    return false;
  }
  if (!buffersFit(in, img, size)) return false;
  if (!growBuffer(readbuf, size, false)) {
    TIFFError("loadImage", "Unable to allocate/reallocate read buffer");
    return false;
  }
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts the process when that allocation fails: check it first.
  if (!pix::jbigHeadersFit(in)) return false;
  const unsigned long errorsBefore = *errors;
  bool ok;
  const char* what;
  if (!tiled) {
    what = separate ? "Unable to read separate strips into buffer" : "Unable to read contiguous strips into buffer";
    ok = separate ? readSeparateStripsIntoBuffer(in, readbuf.buffer, img, rowsize, win)
                  : readContigStripsIntoBuffer(in, readbuf.buffer, img, rowsize, win);
  } else {
    what = separate ? "Unable to read separate tiles into buffer" : "Unable to read contiguous tiles into buffer";
    ok = separate ? readSeparateTilesIntoBuffer(in, readbuf.buffer, img, rowsize, win)
                  : readContigTilesIntoBuffer(in, readbuf.buffer, img, rowsize, win);
  }
  // Some codecs report damaged data as an error yet return what they made
  // of it: without -i that is a failed read too.
  if (ok && !settings.ignore && *errors != errorsBefore) {
    TIFFError("loadImage", "The library reported errors while decoding the image data");
    ok = false;
  }
  if (!ok) {
    TIFFError("loadImage", "%s", what);
    return false;
  }
  if (dumpIn() && settings.dump.level == 2) {
    dump_info(dumpIn(), settings.dump.format, "loadImage", "Image width %u, length %u, Raw image data, %4llu bytes",
              img->width, img->length, static_cast<unsigned long long>(size));
    dump_info(dumpIn(), settings.dump.format, "", "Bits per sample %u, Samples per pixel %u", img->bps, img->spp);
    dump_buffer(dumpIn(), settings.dump.format, img->length, static_cast<uint32_t>(rowsize), 0, readbuf.buffer);
  }
  return true;
}

}  // namespace pixtrim
