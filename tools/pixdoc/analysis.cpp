// TIFF analysis: which directories are pages and in which order, how many
// PDF objects each needs, and for each page how its image is represented.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/codecs.h"
#include "common/memory.h"
#include "common/guards.h"
#include "pixdoc.h"

namespace pixdoc {

namespace {

const char* fname(TIFF* input) { return TIFFFileName(input); }

// Sorts by page number first. Directory indexes are unique, since pxd_read_tiff_init stores each
// directory at most once, so two different entries never compare equal.
int pxd_cmp_pxd_page(const void* a, const void* b) {
  const PXD_PAGE* pa = static_cast<const PXD_PAGE*>(a);
  const PXD_PAGE* pb = static_cast<const PXD_PAGE*>(b);
  if (pa->page_number != pb->page_number) return pa->page_number < pb->page_number ? -1 : 1;
  // Ties keep directory order, so the output does not depend on qsort.
  if (pa->page_directory != pb->page_directory) return pa->page_directory < pb->page_directory ? -1 : 1;
  return 0;
}

// The minor version only goes up, so pages can ask for what they need in any order and the highest
// request wins.
void raise_version(PXD* pxd, uint16_t minor) {
  if (pxd->pdf_minorversion < minor) pxd->pdf_minorversion = minor;
}

// The transfer tables of the current directory. Only as many tables exist as
// the image has colour channels; the library leaves the others null.
uint16_t transfer_tables(TIFF* input, const uint16_t* t[3], uint32_t* entries) {
  // Cleared first because the tests below read all three pointers, and TIFFGetField need not fill
  // in the second and third.
  t[0] = t[1] = t[2] = nullptr;
  uint16_t bps = 0;
  TIFFGetFieldDefaulted(input, TIFFTAG_BITSPERSAMPLE, &bps);
  // The depth sets the table length (8 bits give 256 entries), so a depth of 0 or above 16 is
  // treated as having no tables. In that case *entries is left as the caller set it.
  if (bps == 0 || bps > 16) return 0;
  if (!TIFFGetField(input, TIFFTAG_TRANSFERFUNCTION, &t[0], &t[1], &t[2]) || !t[0]) return 0;
  *entries = 1u << bps;
  // A second pointer that is null or equal to the first means all channels share one curve, so one
  // table is enough.
  if (!t[1] || t[1] == t[0]) return 1;
  if (!t[2]) return 1;
  return 3;
}

uint32_t number_of_strips(TIFF* input) { return TIFFNumberOfStrips(input); }

// TIFF has two codes for deflate, an older one and Adobe's. Both hold the same zlib data, so both
// are handled alike.
bool is_deflate(uint16_t c) { return c == COMPRESSION_ADOBE_DEFLATE || c == COMPRESSION_DEFLATE; }

// Deflate data can be copied only when nothing but inflation is needed to
// read them: no predictor, one plane in one piece.
bool deflate_passthrough_ok(PXD* pxd, TIFF* input) {
  // These initial values are the TIFF defaults. They matter because TIFFGetField leaves its
  // argument alone when the tag is absent, so a file without a predictor tag counts as predictor
  // 1.
  uint16_t predictor = 1, planar = PLANARCONFIG_CONTIG, spp = 1, bps = 1;
  TIFFGetField(input, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetField(input, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(input, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(input, TIFFTAG_BITSPERSAMPLE, &bps);
  if (pxd->pdf_nopassthrough) return false;
  if (predictor != 1) return false;
  // With a single sample, separate and contiguous layouts are the same, so only several planes
  // rule out copying.
  if (planar == PLANARCONFIG_SEPARATE && spp > 1) return false;
  if (bps == 1 && spp == 1) return false;  // one-bit pages are always Group 4
  // Each tile becomes an image of its own and can be copied by itself. Strips would have to be
  // joined, and separate zlib streams can't simply be put end to end, so a stripped page must have
  // exactly one.
  return TIFFIsTiled(input) || number_of_strips(input) == 1;
}

bool has_indexed(TIFF* input) {
  uint16_t indexed = 0;
  return TIFFGetField(input, TIFFTAG_INDEXED, &indexed) && indexed == 1;
}

// Tells pxd_read_tiff_init whether to reserve an object for the palette, so its answer has to
// match the palette handling in pxd_read_tiff_data. JPEG output expands the palette into RGB
// samples there, which is why that setting gives false here.
bool will_have_palette(PXD* pxd, TIFF* input) {
  if (pxd->pdf_defaultcompression == PXD_COMPRESS_JPEG) return false;
  uint16_t photometric = 0, spp = 1;
  if (!TIFFGetField(input, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  TIFFGetFieldDefaulted(input, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (photometric == PHOTOMETRIC_PALETTE) return true;
  // An RGB or separated image can also hold indexes, marked by the Indexed tag. It then has one
  // sample per pixel, the index.
  return (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_SEPARATED) && has_indexed(input) &&
         spp == 1;
}

// Turns NaN and infinity into 0, a value the later checks on the y coordinates reject, so no
// separate flag is needed for a damaged tag.
float chroma_ok(float v) { return std::isfinite(v) ? v : 0.0f; }

bool finite_all(const float* v, int n) {
  for (int i = 0; i < n; i++)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Byte count of raw strip or tile `i`, refused when it cannot be real.
bool raw_count(PXD* pxd, TIFF* input, bool tiled, uint32_t i, uint64_t* count) {
  uint64_t* counts = nullptr;
  if (!TIFFGetField(input, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts) {
    pxd_fail(pxd, "Input file %s missing field: %s", fname(input),
             tiled ? "TIFFTAG_TILEBYTECOUNTS" : "TIFFTAG_STRIPBYTECOUNTS");
    return false;
  }
  // The index is not checked here: i must be below the strip or tile count of the current
  // directory, and tiled must match its layout.
  uint64_t c = counts[i];
  // A piece can't be longer than the file that holds it. A tiff_filesize of 0 means the size is
  // unknown and skips that test, leaving only the PXD_MAXBUF limit.
  if (c == 0 || c > PXD_MAXBUF || (pxd->tiff_filesize && c > pxd->tiff_filesize)) {
    pxd_fail(pxd, "Input file %s has a bad byte count %llu for %s %u", fname(input),
             static_cast<unsigned long long>(c), tiled ? "tile" : "strip", i);
    return false;
  }
  *count = c;
  return true;
}

// The size functions below store their result through here, so tiff_datasize is only set to values
// from 1 to PXD_MAXBUF. Callers pass UINT64_MAX for a size that overflowed, which is refused and
// reported here.
bool set_datasize(PXD* pxd, TIFF* input, uint64_t size) {
  if (size == 0 || size > PXD_MAXBUF) {
    pxd_fail(pxd, "No support for %s: image data of %llu bytes", fname(input), static_cast<unsigned long long>(size));
    return false;
  }
  pxd->tiff_datasize = static_cast<int64_t>(size);
  return true;
}

// Bytes the decoded samples of the current stripped page occupy, whichever
// of the two ways of counting is larger (subsampled YCbCr strips overrun the
// scanline count).
uint64_t decoded_size(PXD* pxd, TIFF* input) {
  uint64_t a = 0, b = 0;
  uint64_t scan = static_cast<uint64_t>(TIFFScanlineSize64(input));
  uint64_t strip = static_cast<uint64_t>(TIFFStripSize64(input));
  uint64_t nstrips = number_of_strips(input);
  // For example, 10 rows of 300 bytes in strips of 8 rows give a = 3000, while two full strips of
  // 2400 bytes give b = 4800. The result is 4800, enough for a reader that fetches whole strips.
  if (!pix::checkedSize({scan, pxd->tiff_length}, &a)) return UINT64_MAX;
  // A scanline covers one plane when planes are separate, so the row count is multiplied by the
  // samples. The strip count below already includes the strips of all planes and needs no such
  // factor.
  if (pxd->tiff_planar == PLANARCONFIG_SEPARATE && !pix::checkedSize({a, pxd->tiff_samplesperpixel}, &a))
    return UINT64_MAX;
  if (!pix::checkedSize({strip, nstrips}, &b)) return UINT64_MAX;
  return a > b ? a : b;
}

}  // namespace

bool pxd_jpeg_tables(TIFF* input, const unsigned char** data, uint32_t* len) {
  uint32_t n = 0;
  const unsigned char* p = nullptr;
  *data = nullptr;
  *len = 0;
  // Four bytes are just the start and end markers with no table between them, so n must be larger.
  // This test also keeps the indexes p[n - 2] and p[n - 1] below within the data.
  if (!TIFFGetField(input, TIFFTAG_JPEGTABLES, &n, &p) || !p || n <= 4) return false;
  // Only a complete abbreviated stream (SOI ... EOI) can be spliced.
  if (p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return false;
  *data = p;
  *len = n;
  return true;
}

// The CalRGB white point and matrix from the chromaticities; false when they
// are degenerate and no calibrated space can be written.
bool pxd_calrgb_matrix(const PXD* pxd, float m[9], float w[3]) {
  const float xw = pxd->tiff_whitechromaticities[0], yw = pxd->tiff_whitechromaticities[1];
  const float* p = pxd->tiff_primarychromaticities;
  const float xr = p[0], yr = p[1], xg = p[2], yg = p[3], xb = p[4], yb = p[5];
  // The y values are divisors further down. A white y that is zero or negative is no usable white
  // point either, and chroma_ok has already turned non-finite values into 0.
  if (yr == 0 || yg == 0 || yb == 0 || yw <= 0) return false;
  // z is the common denominator of the three luminances. It is 0 when the primaries lie on one
  // line, for example when two of them are equal, and then no colour triangle exists.
  float z = yw * ((xg - xb) * yr - (xr - xb) * yg + (xr - xg) * yb);
  if (z == 0) return false;
  // Solves for the luminance of each primary such that the three together give the white point. X
  // and Z then follow from the chromaticities: X = Y * x / y and Z = Y * (1 - x - y) / y.
  float Yr = yr * ((xg - xb) * yw - (xw - xb) * yg + (xw - xg) * yb) / z;
  float Xr = Yr * xr / yr;
  // The same as Yr * (1 - xr - yr) / yr. With xr = 0.64 and yr = 0.33 the factor is 0.36 / 0.33 -
  // 1, about 0.091, which equals 0.03 / 0.33.
  float Zr = Yr * (((1 - xr) / yr) - 1);
  float Yg = 0.0f - (yg * ((xr - xb) * yw - (xw - xb) * yr + (xw - xr) * yb)) / z;
  float Xg = Yg * xg / yg;
  float Zg = Yg * (((1 - xg) / yg) - 1);
  float Yb = yb * ((xr - xg) * yw - (xw - xg) * yr + (xw - xr) * yg) / z;
  float Xb = Yb * xb / yb;
  float Zb = Yb * (((1 - xb) / yb) - 1);
  // Full red, green and blue added together are white, so the sums give the white point. It is
  // scaled below to Y = 1: a white of x = 0.3127, y = 0.329 becomes about 0.950, 1, 1.089.
  float X = Xr + Xg + Xb, Y = Yr + Yg + Yb, Z = Zr + Zg + Zb;
  if (Y == 0) return false;
  m[0] = Xr; m[1] = Yr; m[2] = Zr; m[3] = Xg; m[4] = Yg; m[5] = Zg; m[6] = Xb; m[7] = Yb; m[8] = Zb;
  w[0] = X / Y; w[1] = 1.0f; w[2] = Z / Y;
  // Very small divisors can still overflow a float, so the results are checked as well as the
  // input. On false, m and w may already have been written and must not be used.
  return finite_all(m, 9) && finite_all(w, 3);
}

bool pxd_tile_is_right_edge(const PXD_TILES& tiles, ttile_t tile) {
  return tiles.tiles_tilecountx && (tile + 1) % tiles.tiles_tilecountx == 0 && tiles.tiles_edgetilewidth != 0;
}

bool pxd_tile_is_bottom_edge(const PXD_TILES& tiles, ttile_t tile) {
  return static_cast<uint64_t>(tile) + 1 > static_cast<uint64_t>(tiles.tiles_tilecount) - tiles.tiles_tilecountx &&
         tiles.tiles_edgetilelength != 0;
}

// Right-edge tiles of copied JPEG pages are decoded and encoded again:
// viewers scale a JPEG tile wider than /Width into the narrower box instead
// of cropping it.
bool pxd_tile_reencoded(const PXD* pxd, ttile_t tile) {
  // On a page that isn't copied, all tiles are encoded. The size functions depend on this answer,
  // so the code that writes a tile has to use the same test or its buffer won't fit the data.
  if (pxd->pdf_transcode != PXD_TRANSCODE_RAW) return true;
  const PXD_TILES& tiles = pxd->tiff_tiles[pxd->pdf_page];
  if (pxd->pdf_compression == PXD_COMPRESS_JPEG)
    return pxd->tiff_compression == COMPRESSION_JPEG && pxd_tile_is_right_edge(tiles, tile);
  // Tiles copied as Group 4 or deflate hold the full tile with its padding, so those cut by the
  // right or the bottom edge are encoded again.
  return pxd_tile_is_right_edge(tiles, tile) || pxd_tile_is_bottom_edge(tiles, tile);
}

namespace {

// Which directories are pages, with their sort keys: PageNumber when the
// directory has one, else its place among the pages.
bool list_pages(PXD* pxd, TIFF* input, tdir_t n) {
  for (tdir_t d = 0; d < n; d++) {
    if (!pix::setDirectory(input, d))
      return pxd_fail(pxd, "Can't set directory %u of input file %s", static_cast<unsigned>(d), fname(input));
    uint16_t pagen = 0, paged = 0;
    uint32_t subfiletype = 0;
    uint16_t osubfiletype = 0;
    bool page = true, numbered = false;
    uint32_t number = 0;
    if (TIFFGetField(input, TIFFTAG_PAGENUMBER, &pagen, &paged)) {
      numbered = true;
      number = (pagen > paged && paged != 0) ? paged : pagen;
    } else if (TIFFGetField(input, TIFFTAG_SUBFILETYPE, &subfiletype)) {
      page = (subfiletype & FILETYPE_PAGE) || subfiletype == 0;
    } else if (TIFFGetField(input, TIFFTAG_OSUBFILETYPE, &osubfiletype)) {
      page = osubfiletype == OFILETYPE_IMAGE || osubfiletype == OFILETYPE_PAGE || osubfiletype == 0;
    }
    if (!page) continue;
    PXD_PAGE& p = pxd->tiff_pages[pxd->tiff_pagecount];
    p.page_number = numbered ? number : pxd->tiff_pagecount;
    p.page_directory = d;
    if (TIFFIsTiled(input)) p.page_tilecount = TIFFNumberOfTiles(input);
    pxd->tiff_pagecount++;
  }
  return true;
}

// The objects page i adds beyond its fixed five (palette, transfer
// functions, ICC profile, two per further tile), and the PDF version its
// features need; the tile records are made here.
bool count_page_objects(PXD* pxd, TIFF* input, uint32_t i) {
  PXD_PAGE& p = pxd->tiff_pages[i];
  PXD_TILES& t = pxd->tiff_tiles[i];
  pxd->pdf_xrefcount += 5;
  if (!pix::setDirectory(input, p.page_directory))
    return pxd_fail(pxd, "Can't set directory %u of input file %s", static_cast<unsigned>(p.page_directory),
                    fname(input));
  if (will_have_palette(pxd, input)) {
    p.page_extra++;
    pxd->pdf_xrefcount++;
  }
  uint16_t compression = 0;
  if (TIFFGetField(input, TIFFTAG_COMPRESSION, &compression) && is_deflate(compression) &&
      deflate_passthrough_ok(pxd, input))
    raise_version(pxd, 2);
  const uint16_t* tf[3];
  uint32_t entries = 0;
  uint16_t tfcount = transfer_tables(input, tf, &entries);
  pxd->tiff_transferfunctioncount = tfcount;
  if (tfcount) {
    const uint32_t add = tfcount == 1 ? 2 : 4;
    p.page_extra += add;
    pxd->pdf_xrefcount += add;
    raise_version(pxd, 2);
  }
  uint32_t icclen = 0;
  void* icc = nullptr;
  if (TIFFGetField(input, TIFFTAG_ICCPROFILE, &icclen, &icc)) {
    p.page_extra++;
    pxd->pdf_xrefcount++;
    raise_version(pxd, 3);
  }
  t.tiles_tilecount = p.page_tilecount;
  uint16_t planar = PLANARCONFIG_CONTIG, spp = 1;
  TIFFGetField(input, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(input, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (planar == PLANARCONFIG_SEPARATE && spp > 0) t.tiles_tilecount /= spp;
  if (t.tiles_tilecount != 0) {
    pxd->pdf_xrefcount += 2 * static_cast<uint64_t>(t.tiles_tilecount - 1);
    TIFFGetField(input, TIFFTAG_TILEWIDTH, &t.tiles_tilewidth);
    TIFFGetField(input, TIFFTAG_TILELENGTH, &t.tiles_tilelength);
    uint64_t tb = 0;
    if (!pix::checkedSize({t.tiles_tilecount, sizeof(PXD_TILE)}, &tb, PXD_MAXBUF) ||
        !(t.tiles_tiles = reinterpret_cast<PXD_TILE*>(pix::allocZeroed(tb).release())))
      return pxd_fail(pxd, "Can't allocate %u bytes of memory for pxd_read_tiff_init, %s", static_cast<unsigned>(tb),
                      fname(input));
  }
  return true;
}

}  // namespace

bool pxd_read_tiff_init(PXD* pxd, TIFF* input) {
  const uint32_t errors = pxd->tiff_errors;
  const tdir_t n = TIFFNumberOfDirectories(input);
  if (pxd->tiff_errors != errors)
    return pxd_fail(pxd, "Can't read every directory of input file %s", fname(input));
  uint64_t bytes = 0;
  if (!pix::checkedSize({n ? n : 1u, sizeof(PXD_PAGE)}, &bytes, PXD_MAXBUF)) bytes = UINT64_MAX;
  pxd->tiff_pages = bytes <= PXD_MAXBUF ? reinterpret_cast<PXD_PAGE*>(pix::allocZeroed(bytes).release()) : nullptr;
  if (!pxd->tiff_pages)
    return pxd_fail(pxd, "Can't allocate %u bytes of memory for tiff_pages array, %s", static_cast<unsigned>(bytes),
                    fname(input));
  bytes = static_cast<uint64_t>(n ? n : 1u) * sizeof(PXD_TILES);
  pxd->tiff_tiles = bytes <= PXD_MAXBUF ? reinterpret_cast<PXD_TILES*>(pix::allocZeroed(bytes).release()) : nullptr;
  if (!pxd->tiff_tiles)
    return pxd_fail(pxd, "Can't allocate %u bytes of memory for tiff_tiles array, %s", static_cast<unsigned>(bytes),
                    fname(input));
  if (!list_pages(pxd, input, n)) return false;
  qsort(pxd->tiff_pages, pxd->tiff_pagecount, sizeof(PXD_PAGE), pxd_cmp_pxd_page);

  uint64_t object = pxd->pdf_xrefcount + 1;  // the first page follows catalog, info and page tree
  for (uint32_t i = 0; i < pxd->tiff_pagecount; i++) {
    if (!count_page_objects(pxd, input, i)) return false;
    PXD_PAGE& p = pxd->tiff_pages[i];
    const PXD_TILES& t = pxd->tiff_tiles[i];
    p.page_object = object;
    object += 3 + p.page_extra + 2 * static_cast<uint64_t>(t.tiles_tilecount ? t.tiles_tilecount : 1);
  }
  pxd->tiff_transferfunctioncount = 0;
  return true;
}

namespace {

// The fields every page sets afresh, so nothing of the previous page's
// representation carries over.
void reset_page_fields(PXD* pxd) {
  pxd->pdf_transcode = PXD_TRANSCODE_ENCODE;
  pxd->pdf_sample = PXD_SAMPLE_NOTHING;
  pxd->pdf_switchdecode = pxd->pdf_colorspace_invert;
  pxd->pdf_colorspace = 0;
  pxd->pdf_compression = PXD_COMPRESS_NONE;
  pxd->tiff_dataoffset = 0;
  pxd->pdf_ojpegiflength = 0;
  pxd->tiff_transferfunctioncount = 0;
  pxd->tiff_iccprofile = nullptr;
  pxd->tiff_iccprofilelength = 0;
}

// Size, codec and sample layout of the page; *bps_assumed tells a palette
// page that its depth was a guess.
bool read_sample_layout(PXD* pxd, TIFF* input, bool* bps_assumed) {
  const char* name = fname(input);
  TIFFGetField(input, TIFFTAG_IMAGEWIDTH, &pxd->tiff_width);
  if (pxd->tiff_width == 0) return pxd_fail(pxd, "No support for %s with zero width", name);
  TIFFGetField(input, TIFFTAG_IMAGELENGTH, &pxd->tiff_length);
  if (pxd->tiff_length == 0) return pxd_fail(pxd, "No support for %s with zero length", name);
  if (!TIFFGetField(input, TIFFTAG_COMPRESSION, &pxd->tiff_compression))
    return pxd_fail(pxd, "No support for %s with no compression tag", name);
  if (!TIFFIsCODECConfigured(pxd->tiff_compression))
    return pxd_fail(pxd, "No support for %s with compression type %u:  not configured", name,
                    pxd->tiff_compression);

  TIFFGetFieldDefaulted(input, TIFFTAG_BITSPERSAMPLE, &pxd->tiff_bitspersample);
  *bps_assumed = false;
  switch (pxd->tiff_bitspersample) {
    case 1: case 2: case 4: case 8: break;
    case 0:
      TIFFWarning("pixdoc", "Image %s has 0 bits per sample, assuming 1", name);
      pxd->tiff_bitspersample = 1;
      *bps_assumed = true;
      break;
    default:
      return pxd_fail(pxd, "No support for %s with %u bits per sample", name, pxd->tiff_bitspersample);
  }
  TIFFGetFieldDefaulted(input, TIFFTAG_SAMPLESPERPIXEL, &pxd->tiff_samplesperpixel);
  if (pxd->tiff_samplesperpixel > 4)
    return pxd_fail(pxd, "No support for %s with %u samples per pixel", name, pxd->tiff_samplesperpixel);
  if (pxd->tiff_samplesperpixel == 0) {
    TIFFWarning("pixdoc", "Image %s has 0 samples per pixel, assuming 1", name);
    pxd->tiff_samplesperpixel = 1;
  }
  uint16_t sampleformat = 0;
  if (TIFFGetField(input, TIFFTAG_SAMPLEFORMAT, &sampleformat) && sampleformat != 0 &&
      sampleformat != SAMPLEFORMAT_UINT && sampleformat != SAMPLEFORMAT_VOID)
    return pxd_fail(pxd, "No support for %s with sample format %u", name, sampleformat);
  TIFFGetFieldDefaulted(input, TIFFTAG_FILLORDER, &pxd->tiff_fillorder);
  if (!TIFFGetField(input, TIFFTAG_PHOTOMETRIC, &pxd->tiff_photometric))
    return pxd_fail(pxd, "No support for %s with no photometric interpretation tag", name);
  return true;
}

// How an indexed page is stored, for the checks after the colour space.
enum class Indexed { kNo, kRgb, kCmyk };

// RGB pages: three samples, an index, or a fourth sample that is alpha or
// (without ExtraSamples) the black of an inverted CMYK.
bool rgb_colour_space(PXD* pxd, TIFF* input, Indexed* indexed) {
  const char* name = fname(input);
  const uint16_t spp = pxd->tiff_samplesperpixel;
  pxd->pdf_colorspace = PXD_CS_RGB;
  if (spp == 3) return true;
  if (has_indexed(input)) {
    *indexed = Indexed::kRgb;
    return true;
  }
  if (spp != 4) return pxd_fail(pxd, "No support for RGB image %s with %u samples per pixel", name, spp);
  uint16_t count = 0;
  uint16_t* extra = nullptr;
  if (TIFFGetField(input, TIFFTAG_EXTRASAMPLES, &count, &extra) && count == 1) {
    if (extra[0] == EXTRASAMPLE_ASSOCALPHA) {
      pxd->pdf_sample = PXD_SAMPLE_RGBAA_TO_RGB;
    } else if (extra[0] == EXTRASAMPLE_UNASSALPHA) {
      pxd->pdf_sample = PXD_SAMPLE_RGBA_TO_RGB;
    } else {
      TIFFWarning("pixdoc", "RGB image %s has 4 samples per pixel, assuming RGBA", name);
      pxd->pdf_sample = PXD_SAMPLE_RGBA_TO_RGB;
    }
    pxd->tiff_samplesperpixel = 3;
  } else {
    pxd->pdf_colorspace = PXD_CS_CMYK;
    pxd->pdf_switchdecode ^= 1;
    TIFFWarning("pixdoc", "RGB image %s has 4 samples per pixel, assuming inverse CMYK", name);
  }
  return true;
}

// The three L*a*b* encodings differ in the range of a* and b* and in whether
// their bytes are signed.
void lab_colour_space(PXD* pxd) {
  pxd->pdf_colorspace = PXD_CS_LAB;
  int* range = pxd->pdf_labrange;
  if (pxd->tiff_photometric == PHOTOMETRIC_CIELAB) {
    range[0] = -127; range[1] = 127;
    range[2] = -127; range[3] = 127;
    pxd->pdf_sample = PXD_SAMPLE_LAB_SIGNED_TO_UNSIGNED;
  } else if (pxd->tiff_photometric == PHOTOMETRIC_ICCLAB) {
    range[0] = 0; range[1] = 255;
    range[2] = 0; range[3] = 255;
  } else {
    range[0] = -85; range[1] = 85;
    range[2] = -75; range[3] = 124;
    pxd->pdf_sample = PXD_SAMPLE_LAB_SIGNED_TO_UNSIGNED;
  }
}

// The PDF colour space of the page from its photometric interpretation.
bool read_colour_space(PXD* pxd, TIFF* input, Indexed* indexed) {
  const char* name = fname(input);
  const uint16_t spp = pxd->tiff_samplesperpixel;
  *indexed = Indexed::kNo;
  switch (pxd->tiff_photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      // Grey with extra samples would be drawn as if every sample were a pixel.
      if (spp != 1) return pxd_fail(pxd, "No support for %s with %u samples per pixel", name, spp);
      pxd->pdf_colorspace = pxd->tiff_bitspersample == 1 ? PXD_CS_BILEVEL : PXD_CS_GRAY;
      if (pxd->tiff_photometric == PHOTOMETRIC_MINISWHITE) pxd->pdf_switchdecode ^= 1;
      return true;
    case PHOTOMETRIC_RGB: return rgb_colour_space(pxd, input, indexed);
    case PHOTOMETRIC_PALETTE: *indexed = Indexed::kRgb; return true;
    case PHOTOMETRIC_SEPARATED: {
      if (has_indexed(input)) {
        *indexed = Indexed::kCmyk;
        return true;
      }
      uint16_t inkset = 0;
      if (TIFFGetField(input, TIFFTAG_INKSET, &inkset) && inkset != INKSET_CMYK)
        return pxd_fail(pxd, "No support for %s because its inkset is not CMYK", name);
      if (spp != 4) return pxd_fail(pxd, "No support for %s because it has %u samples per pixel", name, spp);
      pxd->pdf_colorspace = PXD_CS_CMYK;
      return true;
    }
    case PHOTOMETRIC_YCBCR:
      if (spp == 1) {
        pxd->pdf_colorspace = PXD_CS_GRAY;
        pxd->tiff_photometric = PHOTOMETRIC_MINISBLACK;
        return true;
      }
      if (spp != 3) return pxd_fail(pxd, "No support for %s with %u samples per pixel", name, spp);
      pxd->pdf_colorspace = PXD_CS_RGB;
      if (pxd->pdf_defaultcompression != PXD_COMPRESS_JPEG) pxd->pdf_sample = PXD_SAMPLE_YCBCR_TO_RGB;
      return true;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      if (spp != 3) return pxd_fail(pxd, "No support for %s with %u samples per pixel", name, spp);
      lab_colour_space(pxd);
      return true;
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      return pxd_fail(pxd, "No support for %s with photometric interpretation LogL/LogLuv", name);
    default:
      return pxd_fail(pxd, "No support for %s with photometric interpretation %u", name, pxd->tiff_photometric);
  }
}

// The colour map as 8-bit RGB triples, inverted here when the page asks for
// inversion: inverting an index means nothing.
bool read_palette(PXD* pxd, TIFF* input, Indexed indexed, bool bps_assumed) {
  const char* name = fname(input);
  const uint16_t spp = pxd->tiff_samplesperpixel;
  if (indexed == Indexed::kCmyk) {
    // The library holds three colour maps; there is no source for black.
    if (spp != 1)
      return pxd_fail(pxd, "No support for palettized CMYK image %s with not one sample per pixel", name);
    return pxd_fail(pxd, "No support for palettized CMYK image %s", name);
  }
  if (indexed == Indexed::kNo) return true;
  if (spp != 1) return pxd_fail(pxd, "No support for palettized image %s with not one sample per pixel", name);
  if (bps_assumed) return pxd_fail(pxd, "No support for palettized image %s with 0 bits per sample", name);
  pxd->pdf_colorspace = PXD_CS_RGB | PXD_CS_PALETTE;
  const uint32_t entries = 1u << pxd->tiff_bitspersample;
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (!TIFFGetField(input, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
    return pxd_fail(pxd, "Palettized image %s has no color map", name);
  if (pxd->pdf_palette) _TIFFfree(pxd->pdf_palette);
  pxd->pdf_palette = static_cast<unsigned char*>(_TIFFmalloc(static_cast<tmsize_t>(entries * 3)));
  if (!pxd->pdf_palette)
    return pxd_fail(pxd, "Can't allocate %u bytes of memory for pxd_read_tiff_image, %s", entries * 3, name);
  for (uint32_t k = 0; k < entries; k++) {
    pxd->pdf_palette[3 * k] = static_cast<unsigned char>(r[k] >> 8);
    pxd->pdf_palette[3 * k + 1] = static_cast<unsigned char>(g[k] >> 8);
    pxd->pdf_palette[3 * k + 2] = static_cast<unsigned char>(b[k] >> 8);
  }
  pxd->pdf_palettesize = static_cast<uint16_t>(entries * 3);
  if (pxd->pdf_switchdecode) {
    for (uint32_t k = 0; k < entries * 3; k++) pxd->pdf_palette[k] = static_cast<unsigned char>(255 - pxd->pdf_palette[k]);
    pxd->pdf_switchdecode = 0;
  }
  return true;
}

bool read_planar(PXD* pxd, TIFF* input) {
  const char* name = fname(input);
  pxd->tiff_planar = PLANARCONFIG_CONTIG;
  uint16_t planar = 0;
  if (!TIFFGetField(input, TIFFTAG_PLANARCONFIG, &planar)) return true;
  if (planar == 0) {
    TIFFWarning("pixdoc", "Image %s has planar configuration 0, assuming 1", name);
    planar = PLANARCONFIG_CONTIG;
  } else if (planar == PLANARCONFIG_SEPARATE) {
    if (pxd->tiff_bitspersample != 8)
      return pxd_fail(pxd, "No support for %s with separated planar configuration and %u bits per sample", name,
                      pxd->tiff_bitspersample);
    // Separate planes are only read planar; an alpha plane needs no other
    // conversion than being left out, which the interleave cannot do.
    if (pxd->pdf_sample & (PXD_SAMPLE_RGBA_TO_RGB | PXD_SAMPLE_RGBAA_TO_RGB | PXD_SAMPLE_YCBCR_TO_RGB |
                           PXD_SAMPLE_LAB_SIGNED_TO_UNSIGNED))
      return pxd_fail(pxd, "No support for %s with separated planar configuration and photometric %u", name,
                      pxd->tiff_photometric);
    pxd->pdf_sample = PXD_SAMPLE_PLANAR_SEPARATE_TO_CONTIG;
  } else if (planar != PLANARCONFIG_CONTIG) {
    return pxd_fail(pxd, "No support for %s with planar configuration %u", name, planar);
  }
  pxd->tiff_planar = planar;
  return true;
}

void read_orientation_and_resolution(PXD* pxd, TIFF* input) {
  const char* name = fname(input);
  TIFFGetFieldDefaulted(input, TIFFTAG_ORIENTATION, &pxd->tiff_orientation);
  if (pxd->tiff_orientation > 8) {
    TIFFWarning("pixdoc", "Image %s has orientation %u, assuming 0", name, pxd->tiff_orientation);
    pxd->tiff_orientation = 0;
  }
  pxd->tiff_xres = pxd->tiff_yres = 0;
  TIFFGetField(input, TIFFTAG_XRESOLUTION, &pxd->tiff_xres);
  TIFFGetField(input, TIFFTAG_YRESOLUTION, &pxd->tiff_yres);
  // Unusable resolutions count as absent, so no page size divides by them.
  if (!(pxd->tiff_xres > 0) || !std::isfinite(pxd->tiff_xres)) pxd->tiff_xres = 0;
  if (!(pxd->tiff_yres > 0) || !std::isfinite(pxd->tiff_yres)) pxd->tiff_yres = 0;
  TIFFGetFieldDefaulted(input, TIFFTAG_RESOLUTIONUNIT, &pxd->tiff_resunit);
  if (pxd->tiff_resunit == RESUNIT_CENTIMETER ||
      (pxd->tiff_resunit != RESUNIT_INCH && pxd->pdf_centimeters)) {
    pxd->tiff_xres *= 2.54f;
    pxd->tiff_yres *= 2.54f;
  }
  if (!std::isfinite(pxd->tiff_xres)) pxd->tiff_xres = 0;
  if (!std::isfinite(pxd->tiff_yres)) pxd->tiff_yres = 0;
}

// Passthrough: only data whose samples need no conversion are copied; the
// JPEG decoder of the viewer does the YCbCr conversion itself.
bool choose_transcode(PXD* pxd, TIFF* input) {
  const char* name = fname(input);
  pxd->pdf_transcode = PXD_TRANSCODE_ENCODE;
  const bool tiled = TIFFIsTiled(input);
  const bool onestrip = number_of_strips(input) == 1;
  bool jpeg_raw = false;
  // A block that holds nothing has no bytes to pass on: such pages are
  // decoded (its samples as zeros) and encoded anew.
  if (!pxd->pdf_nopassthrough && !pix::hasSparseBlock(input)) {
    const bool simple = pxd->pdf_sample == PXD_SAMPLE_NOTHING && !(pxd->pdf_defaultcompression == PXD_COMPRESS_JPEG &&
                                                                   (pxd->pdf_colorspace & PXD_CS_PALETTE));
    const bool jpeg_simple = pxd->pdf_sample == PXD_SAMPLE_NOTHING || pxd->pdf_sample == PXD_SAMPLE_YCBCR_TO_RGB;
    if (pxd->tiff_compression == COMPRESSION_CCITTFAX4 && (tiled || onestrip) && simple) {
      pxd->pdf_transcode = PXD_TRANSCODE_RAW;
      pxd->pdf_compression = PXD_COMPRESS_G4;
    } else if (is_deflate(pxd->tiff_compression) && simple && deflate_passthrough_ok(pxd, input)) {
      pxd->pdf_transcode = PXD_TRANSCODE_RAW;
      pxd->pdf_compression = PXD_COMPRESS_ZIP;
    } else if ((pxd->tiff_compression == COMPRESSION_OJPEG || pxd->tiff_compression == COMPRESSION_JPEG) &&
               jpeg_simple && pxd->tiff_planar != PLANARCONFIG_SEPARATE) {
      jpeg_raw = pxd->tiff_compression == COMPRESSION_OJPEG || tiled || pxd_jpeg_strips_mergeable(pxd, input);
    }
  }
  if (pxd->tiff_compression == COMPRESSION_JPEG && pxd->tiff_planar == PLANARCONFIG_SEPARATE)
    return pxd_fail(pxd, "No support for %s with JPEG compression and separated planar configuration", name);
  if (pxd->tiff_compression == COMPRESSION_OJPEG && pxd->tiff_planar == PLANARCONFIG_SEPARATE)
    return pxd_fail(pxd, "No support for %s with OJPEG compression and separated planar configuration", name);
  if (jpeg_raw) {
    // The merged stream carries 16-bit sizes.
    uint32_t tw = 0, tl = 0;
    TIFFGetField(input, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(input, TIFFTAG_TILELENGTH, &tl);
    if (pxd->tiff_width > 65535 || pxd->tiff_length > 65535 || tw > 65535 || tl > 65535)
      return pxd_fail(pxd, "No support for %s with JPEG data wider or taller than 65535 pixels", name);
    pxd->pdf_transcode = PXD_TRANSCODE_RAW;
    pxd->pdf_compression = PXD_COMPRESS_JPEG;
    if (pxd->tiff_compression == COMPRESSION_OJPEG && !pxd_process_ojpeg_tables(pxd, input)) return false;
  }
  if (pxd->pdf_transcode != PXD_TRANSCODE_RAW) pxd->pdf_compression = pxd->pdf_defaultcompression;
  return true;
}

// What the decoder hands over: RGB from the JPEG codec for YCbCr JPEG
// pages, and expanded colours for a palette page bound for a JPEG stream.
bool choose_decoded_form(PXD* pxd, TIFF* input) {
  pxd->tiff_jpegrgb = 0;
  if (pxd->tiff_compression == COMPRESSION_JPEG && pxd->tiff_photometric == PHOTOMETRIC_YCBCR &&
      pxd->tiff_samplesperpixel == 3 && pxd->tiff_planar == PLANARCONFIG_CONTIG) {
    // Whatever is decoded of it (the whole page, or right-edge tiles of a
    // copied page) the JPEG codec converts to RGB itself, for strips and
    // tiles alike; its raw YCbCr output would need the subsampled layout.
    if (!TIFFSetField(input, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
      return pxd_fail(pxd, "No support for %s: can't decode its JPEG data as RGB", fname(input));
    pxd->tiff_jpegrgb = 1;
    if (pxd->pdf_transcode != PXD_TRANSCODE_RAW) pxd->tiff_photometric = PHOTOMETRIC_RGB;
    pxd->pdf_sample &= ~PXD_SAMPLE_YCBCR_TO_RGB;
  }

  const bool expand = pxd->pdf_defaultcompression == PXD_COMPRESS_JPEG && (pxd->pdf_colorspace & PXD_CS_PALETTE);
  if (expand) {
    pxd->pdf_sample |= PXD_SAMPLE_REALIZE_PALETTE;
    pxd->pdf_colorspace &= ~PXD_CS_PALETTE;
    pxd->tiff_palettebits = pxd->tiff_bitspersample;
    pxd->tiff_samplesperpixel = 3;
    pxd->tiff_photometric = PHOTOMETRIC_RGB;
    pxd->tiff_bitspersample = 8;  // the expanded samples
  }
  return true;
}

// Transfer tables, chromaticities and the ICC profile: the calibrated or
// ICC-based variant of the page's colour space where the tags allow one.
bool read_colorimetry(PXD* pxd, TIFF* input) {
  const char* name = fname(input);
  pxd->tiff_transferfunctioncount =
      transfer_tables(input, pxd->tiff_transferfunction, &pxd->tiff_transferentries);

  float* wp = nullptr;
  bool have_wp = false;
  if (TIFFGetField(input, TIFFTAG_WHITEPOINT, &wp) && wp) {
    pxd->tiff_whitechromaticities[0] = chroma_ok(wp[0]);
    pxd->tiff_whitechromaticities[1] = chroma_ok(wp[1]);
    have_wp = pxd->tiff_whitechromaticities[1] > 0;
  }
  float* pc = nullptr;
  bool have_pc = false;
  if (TIFFGetField(input, TIFFTAG_PRIMARYCHROMATICITIES, &pc) && pc) {
    for (int i = 0; i < 6; i++) pxd->tiff_primarychromaticities[i] = chroma_ok(pc[i]);
    have_pc = true;
  }
  if (pxd->pdf_colorspace & PXD_CS_GRAY) {
    if (have_wp)
      pxd->pdf_colorspace |= PXD_CS_CALGRAY;
    else if (wp)
      TIFFWarning("pixdoc", "Image %s has an unusable white point, using DeviceGray", name);
  }
  if (pxd->pdf_colorspace & PXD_CS_RGB) {
    // A calibrated RGB space needs both the white point and the primaries.
    float m[9], w[3];
    if (have_wp && have_pc && pxd_calrgb_matrix(pxd, m, w))
      pxd->pdf_colorspace |= PXD_CS_CALRGB;
    else if (wp || pc)
      TIFFWarning("pixdoc", "Image %s has incomplete or unusable chromaticities, using DeviceRGB", name);
  }
  if (pxd->pdf_colorspace & PXD_CS_LAB) {
    if (!have_wp) {
      if (wp) TIFFWarning("pixdoc", "Image %s has an unusable white point, using D50", name);
      pxd->tiff_whitechromaticities[0] = 0.3457f;
      pxd->tiff_whitechromaticities[1] = 0.3585f;
    }
  }
  uint32_t icclen = 0;
  void* icc = nullptr;
  if (TIFFGetField(input, TIFFTAG_ICCPROFILE, &icclen, &icc)) {
    // An ICCBased space without a profile is one no viewer can use.
    if (!icc || icclen == 0) return pxd_fail(pxd, "No support for %s with an empty ICC profile", name);
    pxd->tiff_iccprofilelength = icclen;
    pxd->tiff_iccprofile = static_cast<const unsigned char*>(icc);  // borrowed from the library
    pxd->pdf_colorspace |= PXD_CS_ICCBASED;
  }
  return true;
}

}  // namespace

// The steps run in this order because each reads what the one before it
// decided (the palette needs the colour space, the transcoding the samples'
// conversion, the colorimetry the final colour space).
bool pxd_read_tiff_data(PXD* pxd, TIFF* input) {
  const PXD_PAGE& page = pxd->tiff_pages[pxd->pdf_page];
  reset_page_fields(pxd);
  if (!pix::setDirectory(input, page.page_directory))
    return pxd_fail(pxd, "Can't set directory %u of input file %s", static_cast<unsigned>(page.page_directory),
                    fname(input));
  bool bps_assumed = false;
  Indexed indexed = Indexed::kNo;
  if (!read_sample_layout(pxd, input, &bps_assumed) || !read_colour_space(pxd, input, &indexed) ||
      !read_palette(pxd, input, indexed, bps_assumed) || !read_planar(pxd, input))
    return false;
  read_orientation_and_resolution(pxd, input);
  pxd_compose_pdf_page(pxd);
  if (pxd->pxd_error != PXD_ERR_OK) return false;
  if (!choose_transcode(pxd, input) || !choose_decoded_form(pxd, input) || !read_colorimetry(pxd, input))
    return false;
  if (pxd->tiff_bitspersample == 1 && pxd->tiff_samplesperpixel == 1) pxd->pdf_compression = PXD_COMPRESS_G4;
  return true;
}

bool pxd_read_tiff_size(PXD* pxd, TIFF* input) {
  const char* name = fname(input);
  if (pxd->pdf_transcode == PXD_TRANSCODE_RAW) {
    if (pxd->pdf_compression == PXD_COMPRESS_G4 || pxd->pdf_compression == PXD_COMPRESS_ZIP) {
      uint64_t c = 0;
      return raw_count(pxd, input, false, 0, &c) && set_datasize(pxd, input, c);
    }
    uint64_t* counts = nullptr;
    if (!TIFFGetField(input, TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts)
      return pxd_fail(pxd, "Input file %s missing field: TIFFTAG_STRIPBYTECOUNTS", name);
    const uint32_t s = number_of_strips(input);
    uint64_t k = 0;
    for (uint32_t i = 0; i < s; i++) {
      uint64_t c = 0;
      if (!raw_count(pxd, input, false, i, &c)) return false;
      if (pxd->tiff_compression == COMPRESSION_JPEG && c < 4)
        return pxd_fail(pxd, "Input file %s has a bad byte count %llu for strip %u", name,
                        static_cast<unsigned long long>(c), i);
      k += c;  // each at most 2^31, so no wrap for any real strip count
      if (k > PXD_MAXBUF) return pxd_fail(pxd, "No support for %s: JPEG data larger than %llu bytes", name,
                                          static_cast<unsigned long long>(PXD_MAXBUF));
    }
    if (pxd->tiff_compression == COMPRESSION_OJPEG) {
      uint64_t ifoffset = 0;
      if (TIFFGetField(input, TIFFTAG_JPEGIFOFFSET, &ifoffset) && ifoffset != 0) {
        uint64_t iflength = 0;
        if (!TIFFGetField(input, TIFFTAG_JPEGIFBYTECOUNT, &iflength))
          return pxd_fail(pxd, "Input file %s missing field: TIFFTAG_JPEGIFBYTECOUNT", name);
        if (iflength == 0 || iflength > PXD_MAXBUF || (pxd->tiff_filesize && (ifoffset > pxd->tiff_filesize ||
                                                                               iflength > pxd->tiff_filesize - ifoffset)))
          return pxd_fail(pxd, "Input file %s has a bad JPEG interchange format length", name);
        pxd->tiff_dataoffset = ifoffset;
        if (iflength < k) {
          pxd->pdf_ojpegiflength = static_cast<uint32_t>(iflength);
          TIFFWarning("pixdoc", "Input file %s has short JPEG interchange file byte count", name);
          return set_datasize(pxd, input, iflength + k + 8 + 2 * static_cast<uint64_t>(s));
        }
        return set_datasize(pxd, input, iflength);
      }
      return set_datasize(pxd, input, k + 2 * static_cast<uint64_t>(s) + 2048 + 2);
    }
    // JPEG: room for the tables, every strip whole, and the markers added.
    const unsigned char* tables = nullptr;
    uint32_t tlen = 0;
    pxd_jpeg_tables(input, &tables, &tlen);
    return set_datasize(pxd, input, tlen + k + 16 + 2 * static_cast<uint64_t>(s));
  }
  if (pxd->pdf_sample & PXD_SAMPLE_YCBCR_TO_RGB) {
    uint64_t n = 0;
    if (!pix::checkedSize({pxd->tiff_width, pxd->tiff_length, 4}, &n, PXD_MAXBUF))
      return pxd_fail(pxd, "No support for %s: image of %u by %u pixels is too large", name, pxd->tiff_width,
                      pxd->tiff_length);
    return set_datasize(pxd, input, n);
  }
  return set_datasize(pxd, input, decoded_size(pxd, input));
}

bool pxd_read_tiff_size_tile(PXD* pxd, TIFF* input, ttile_t tile) {
  if (!pxd_tile_reencoded(pxd, tile)) {
    uint64_t c = 0;
    if (!raw_count(pxd, input, true, tile, &c)) return false;
    if (pxd->tiff_compression == COMPRESSION_OJPEG) c += 2048 + 2;
    if (pxd->tiff_compression == COMPRESSION_JPEG) {
      const unsigned char* tables = nullptr;
      uint32_t tlen = 0;
      if (pxd_jpeg_tables(input, &tables, &tlen)) c += tlen;
    }
    return set_datasize(pxd, input, c);
  }
  // A plane's tile may take nearly 64 bits; all planes together can wrap.
  uint64_t n = static_cast<uint64_t>(TIFFTileSize64(input));
  if (pxd->tiff_planar == PLANARCONFIG_SEPARATE && !pix::checkedSize({n, pxd->tiff_samplesperpixel}, &n))
    n = UINT64_MAX;
  return set_datasize(pxd, input, n);
}

}  // namespace pixdoc
