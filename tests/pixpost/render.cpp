// Every accepted image, from the shared corpus and from generated layouts,
// is interpreted by Ghostscript without error and renders to its own pixels
// at Levels 1, 2 and 3, with ASCII85 and with hexadecimal data.
#include <cstdio>
#include <map>
#include <set>

#include "helpers.h"

using namespace pixtest;
using namespace pspost;

namespace {

// Opens the file on a handle of its own and closes it before returning, so nothing is held open
// while the converter reads the same file. A file that does not open counts as 0, which the corpus
// test treats like a file with one directory: it skips the -a run.
int directories(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return 0;
  int n = TIFFNumberOfDirectories(t);
  TIFFClose(t);
  return n;
}

// TIFFOpen leaves the first directory current, so this is the depth of the first image, and the
// corpus test applies it to the later pages too. The defaulted getter yields 1 when the tag is
// absent, so such a file counts as not 16-bit.
bool sixteenBit(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  uint16_t bps = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFClose(t);
  return bps == 16;
}

// Corpus files whose images cannot be drawn, and the reason given.
const std::map<std::string, std::string> refused = {
    {"cielab_im.tif", "Can not handle image with PhotometricInterpretation=8"},
    {"float32_deflate_pred3_im.tif", "Can not handle 32-bit/sample image"},
    {"ycbcr_none_sub22_struct.tif", "Can not handle image with PhotometricInterpretation=YCbCr"},
};

// The loop converts each file and queues its pages; the comparison with the source pixels is left
// to the single batch.check at the end. A failed ASSERT returns from the test at once, so none of
// the pages queued until then are compared.
TEST(PixpostRender, CorpusAtEveryLevelAndEncoding) {
  TempDir dir;
  RenderBatch batch;
  std::vector<std::string> files = corpusFiles(".tif");
  ASSERT_FALSE(files.empty());
  for (const auto& name : files) {
    std::string f = corpusPath(name);
    // The bare name is both the key into the refused map and the stem of the output names. Without
    // a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    std::string base = f.substr(f.rfind('/') + 1);
    SCOPED_TRACE(base);
    auto no = refused.find(base);
    if (no != refused.end()) {
      // A refusal has to show in three places: the exit status, the reason in stderr, and the
      // absence of a %%Page: comment, so that no page is announced for an image that is not drawn.
      Doc d = convert(dir, {"-2"}, {f});
      EXPECT_EQ(d.r.status, 255) << d.r.describe();
      EXPECT_NE(d.r.err.find(no->second), std::string::npos) << d.r.err;
      EXPECT_EQ(d.text.find("%%Page:"), std::string::npos);
      continue;
    }
    // Only 16-bit sources get a tolerance of 1. The same value serves every variant and every
    // directory of the file.
    int tol = sixteenBit(f) ? 1 : 0;
    int k = 0;
    for (const auto& v : variants()) {
      SCOPED_TRACE(v.name);
      // The PostScript files are still needed by batch.check after the loops, so each variant
      // writes to its own: x.tif gives x.tif.0.ps, x.tif.1.ps and so on.
      Doc d = convert(dir, v.opts, {f}, base + "." + std::to_string(k++) + ".ps");
      ASSERT_EQ(d.r.status, 0) << d.r.describe();
      batch.add(base + " " + v.name, d.path, f, 0, 1, tol);
    }
    int n = directories(f);
    if (n > 1) {  // every directory, as pages of one document
      Doc d = convert(dir, {"-a", "-2"}, {f}, base + ".all.ps");
      ASSERT_EQ(d.r.status, 0) << d.r.describe();
      EXPECT_EQ(dsc(d.text, "%%Page:").size(), static_cast<size_t>(n));
      // Directories count from 0 and pages from 1, so directory 2 is expected on page 3.
      for (int i = 0; i < n; i++) batch.add(base + " -a page " + std::to_string(i + 1), d.path, f, i, i + 1, tol);
    }
  }
  batch.check(dir);
}

// PostScript's default unit is 1/72 inch, so at 72 pixels per inch one pixel covers one unit and
// an unscaled 37 x 29 image measures 37 x 29 units.
void res72(TIFF* t) {
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0f);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0f);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

// Names repeat: "palette" stands for four depths. The test therefore adds the bits per sample to
// the name in its traces and batch labels.
struct Layout {
  const char* name;
  ImageSpec spec;
  bool bigEndian = false;
  std::vector<std::string> extra;  // options added to every variant
};

// Sets the shape and the resolution tags and leaves the other fields at their defaults. A layout
// that replaces extraTags loses res72 and has to call it itself, as the Group 3 2-D one does.
ImageSpec spec(uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint16_t photometric) {
  ImageSpec s;
  s.width = w;
  s.length = h;
  s.bps = bps;
  s.spp = spp;
  s.photometric = photometric;
  s.extraTags = res72;
  return s;
}

std::vector<Layout> layouts() {
  std::vector<Layout> v;
  // The spec is taken by value, so the code below can add a layout, change one field of the same
  // variable and add it again without altering what is already stored.
  auto add = [&](const char* name, ImageSpec s, bool be = false, std::vector<std::string> extra = {}) {
    v.push_back({name, s, be, extra});
  };
  for (uint16_t bps : {1, 2, 4, 8, 16}) {
    ImageSpec s = spec(37, 29, bps, 1, PHOTOMETRIC_MINISBLACK);
    // 29 rows make three strips of 8 and one of 5. The width of 37 also leaves padding below 8
    // bits: 37 one-bit pixels take 5 bytes with 3 bits to spare.
    s.rowsPerStrip = 8;  // several strips, the last one short
    add("grey MinIsBlack strips", s);
    s.photometric = PHOTOMETRIC_MINISWHITE;
    add("grey MinIsWhite strips", s);
  }
  {
    ImageSpec s = spec(37, 29, 1, 1, PHOTOMETRIC_MINISWHITE);
    add("bilevel imagemask", s, false, {"-m"});
    s.photometric = PHOTOMETRIC_MINISBLACK;
    add("bilevel MinIsBlack imagemask", s, false, {"-m"});
  }
  for (uint16_t bps : {1, 2, 4, 8}) {
    ImageSpec s = spec(13, 9, bps, 1, PHOTOMETRIC_PALETTE);  // width not a multiple of the pixels per byte
    s.colormap = true;
    add("palette", s);
  }
  for (uint16_t bps : {2, 4, 8, 16}) {
    // At 2 bits the single pixel fills 6 bits of a byte that has room for 4 samples; at 4 bits it
    // fills 12 bits of two bytes, again with room for 4.
    ImageSpec s = spec(bps < 8 ? 1 : 23, 11, bps, 3, PHOTOMETRIC_RGB);  // width 1: rows not a multiple of spp
    add("RGB contiguous", s);
    s.width = 23;
    s.planar = PLANARCONFIG_SEPARATE;
    add("RGB separate", s);
  }
  {
    ImageSpec s = spec(23, 11, 8, 4, PHOTOMETRIC_RGB);
    s.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
    add("RGBA associated", s);
    s.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    add("RGBA unassociated", s);
    s.extraSamples = {EXTRASAMPLE_UNSPECIFIED};
    s.planar = PLANARCONFIG_SEPARATE;
    add("RGBA separate", s);
    ImageSpec g = spec(23, 11, 8, 2, PHOTOMETRIC_MINISBLACK);
    g.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
    add("grey with associated alpha", g);
    g.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    add("grey with unassociated alpha", g);
    ImageSpec w16 = spec(23, 11, 16, 4, PHOTOMETRIC_RGB);
    w16.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    add("16-bit RGBA unassociated", w16);
  }
  {
    ImageSpec s = spec(23, 11, 8, 4, PHOTOMETRIC_SEPARATED);
    add("CMYK contiguous", s);
    s.planar = PLANARCONFIG_SEPARATE;
    add("CMYK separate", s);
  }
  {
    ImageSpec s = spec(50, 37, 8, 3, PHOTOMETRIC_RGB);
    // With the 16 x 16 tiles of the layout's name, 50 x 37 pixels take 4 tiles across and 3 down.
    // The last column holds 2 pixels of image and the last row 5; the rest of those tiles is
    // padding that must not be drawn.
    s.tiled = true;  // edge tiles: rectclip and tile stepping
    add("RGB tiled 16x16", s);
    s.compression = COMPRESSION_LZW;
    s.predictor = 2;
    add("RGB tiled LZW predictor 2", s);
    s.planar = PLANARCONFIG_SEPARATE;
    add("RGB tiled separate LZW", s);
    ImageSpec b = spec(50, 37, 1, 1, PHOTOMETRIC_MINISWHITE);
    b.tiled = true;
    b.compression = COMPRESSION_CCITTFAX4;
    add("bilevel tiled Group 4", b);
  }
  for (uint16_t c : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
    ImageSpec s = spec(41, 30, 8, 3, PHOTOMETRIC_RGB);
    s.compression = c;
    s.rowsPerStrip = 7;
    add("RGB compressed strips", s);
    // The predictor tag belongs to LZW and deflate. PackBits has none, so it passes 0 here in
    // spite of the layout's name.
    s.predictor = c == COMPRESSION_PACKBITS ? 0 : 2;
    add("RGB compressed strips, predictor 2", s);
    ImageSpec g = spec(41, 30, 16, 1, PHOTOMETRIC_MINISBLACK);
    g.compression = c;
    add("16-bit grey compressed, little-endian", g);
    add("16-bit grey compressed, big-endian", g, true);
  }
  {
    ImageSpec s = spec(41, 30, 16, 1, PHOTOMETRIC_MINISBLACK);
    add("16-bit grey big-endian, uncompressed", s, true);
    s.photometric = PHOTOMETRIC_MINISWHITE;
    add("16-bit MinIsWhite big-endian", s, true);
  }
  for (uint16_t c : {COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4, COMPRESSION_CCITTRLE}) {
    ImageSpec s = spec(67, 40, 1, 1, PHOTOMETRIC_MINISWHITE);
    s.compression = c;
    s.rowsPerStrip = 16;
    add("CCITT MinIsWhite", s);
    s.photometric = PHOTOMETRIC_MINISBLACK;
    add("CCITT MinIsBlack", s);
  }
  {
    ImageSpec s = spec(67, 40, 1, 1, PHOTOMETRIC_MINISWHITE);
    s.compression = COMPRESSION_CCITTFAX3;
    // This replaces the res72 hook set by spec, hence the call to it first; without it the image
    // would lose its 72 pixels per inch.
    s.extraTags = [](TIFF* t) {
      res72(t);
      TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS);
      TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    };
    add("Group 3 2-D, fill bits, FillOrder 2", s);
  }
  return v;
}

TEST(PixpostRender, GeneratedLayoutsAtEveryLevelAndBothEncodings) {
  TempDir dir;
  RenderBatch batch;
  batch.nullpage = false;
  int n = 0;
  for (const auto& l : layouts()) {
    std::string tif = dir.file("in" + std::to_string(n++) + ".tif");
    SCOPED_TRACE(std::string(l.name) + " bps " + std::to_string(l.spec.bps) + " (" + tif + ")");
    writeTiff(tif, {l.spec}, l.bigEndian);
    int k = 0;
    for (const auto& v : fewVariants()) {
      SCOPED_TRACE(v.name);
      std::vector<std::string> opts = v.opts;
      opts.insert(opts.end(), l.extra.begin(), l.extra.end());
      // n has already moved on, so in0.tif goes to out1.0.ps, out1.1.ps and so on. The names stay
      // distinct, which matters because the files are checked after the loop.
      Doc d = convert(dir, opts, {tif}, "out" + std::to_string(n) + "." + std::to_string(k++) + ".ps");
      ASSERT_EQ(d.r.status, 0) << d.r.describe();
      batch.add(std::string(l.name) + " bps " + std::to_string(l.spec.bps) + " " + v.name, d.path, tif, 0, 1,
                l.spec.bps == 16 ? 1 : 0);
    }
  }
  batch.check(dir);
}

// PackBits allows header byte 128 as a no-op, where the interpreter's
// RunLengthDecode would stop: such strips must still draw whole.
TEST(PixpostRender, PackBitsWithNoOpHeaders) {
  TempDir dir;
  RenderBatch batch;
  std::string tif = dir.file("noop.tif");
  TIFF* t = TIFFOpen(tif.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
  // A header up to 127 copies that many bytes plus one, so 7 copies 8. A header n above 128
  // repeats the next byte 257 - n times: 0xf9 is 249 and gives 8, 0xfd is 253 and gives 4. Each
  // source line is one row of 8 pixels, the last being 1, 2, 3, 4 and four times 90.
  const uint8_t data[] = {128, 7, 10, 40, 70, 100, 130, 160, 190, 220,  // no-op, 8 literals
                          128, 128, 0xf9, 200,                            // two no-ops, 8 times 200
                          0x03, 1, 2, 3, 4, 128, 0xfd, 90};                // 4 literals, no-op, 4 times 90
  // The raw call stores the bytes as they are. The encoding call would choose its own headers, and
  // the no-ops would be lost.
  ASSERT_EQ(TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(data), sizeof data), static_cast<tmsize_t>(sizeof data));
  // Closing writes the directory, so it has to come before the first conversion reads the file.
  TIFFClose(t);
  int k = 0;
  for (const auto& v : variants()) {
    Doc d = convert(dir, v.opts, {tif}, "noop" + std::to_string(k++) + ".ps");
    ASSERT_EQ(d.r.status, 0) << d.r.describe();
    batch.add(std::string("PackBits no-op ") + v.name, d.path, tif, 0, 1);
  }
  batch.check(dir);
}

// Regular PostScript with page sizes and fitting keeps the pixels too when
// nothing is scaled: a page larger than the image, the image at the
// bottom left.
TEST(PixpostRender, RegularPostScriptOnALargerPage) {
  TempDir dir;
  RenderBatch batch;
  std::string tif = dir.file("in.tif");
  writeTiff(tif, {spec(40, 30, 8, 3, PHOTOMETRIC_RGB)});
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.name);
    std::vector<std::string> opts = v.opts;
    opts.insert(opts.end(), {"-p", "-w", "2", "-h", "1"});
    // Only the second and fourth characters of the variant's name go into the file name. Variants
    // must differ in at least one of them, or a later conversion would overwrite a page that is
    // still waiting to be checked.
    Doc d = convert(dir, opts, {tif}, std::string("page.") + v.name[1] + v.name[3] + ".ps");
    ASSERT_EQ(d.r.status, 0) << d.r.describe();
    batch.add(v.name, d.path, tif, 0, 1);
  }
  batch.check(dir);
}

// A split loses nothing: every row and column of the image appears,
// undistorted, on some page, whatever the centring, margins, overlap and
// page size around the pieces (8 x 30 inches at 10 dpi; 20 x 30 for the
// overlap across).
TEST(PixpostRender, SplitPagesShowEveryPixelUndistorted) {
  TempDir dir;
  auto coded = [&](const char* name, uint32_t w, uint32_t h) {
    Image px;
    px.width = w;
    px.length = h;
    px.spp = 3;
    px.data.resize(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        px.setSample(x, y, 0, x);
        px.setSample(x, y, 1, y % 256);
        px.setSample(x, y, 2, y / 256);
      }
    ImageSpec s = spec(w, h, 8, 3, PHOTOMETRIC_RGB);
    s.pixels = &px;
    s.extraTags = [](TIFF* t) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, 10.0f);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, 10.0f);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    };
    std::string path = dir.file(name);
    writeTiff(path, {s});
    return path;
  };
  std::string narrow = coded("narrow.tif", 80, 300), wide = coded("wide.tif", 200, 300);
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    const std::string& tif;
  } cases[] = {
      {"pieces of the page's height", {"-H", "11"}, narrow},
      {"centred", {"-H", "11", "-c"}, narrow},
      {"a bottom margin", {"-H", "11", "-b", "1"}, narrow},
      {"a left margin", {"-H", "11", "-l", "1"}, narrow},
      {"split by width, a bottom margin", {"-W", "11", "-b", "1"}, narrow},
      {"pieces shorter than the page", {"-w", "8.5", "-h", "11", "-H", "5"}, narrow},
      {"overlap down and across", {"-w", "8.5", "-H", "11", "-L", "1"}, wide},
      {"everything at once", {"-H", "4", "-W", "3", "-L", "0.5", "-c", "-l", "0.3", "-b", "0.6"}, narrow},
  };
  for (const auto& c : cases)
    for (const char* level : {"-1", "-2"}) {
      SCOPED_TRACE(std::string(c.name) + " " + level);
      std::vector<std::string> opts = c.opts;
      opts.insert(opts.end(), {"-p", level});
      Doc d = convert(dir, opts, {c.tif});
      ASSERT_EQ(d.r.status, 0) << d.r.describe();
      RunResult r = shell(python() + " " + q(oraclePath("pixpost_cover.py")) + " " + q(d.path) + " " + q(c.tif));
      EXPECT_EQ(r.out.rfind("ok ", 0), 0u) << r.out;
    }
}

// Associated alpha prints as it would on white paper, in either plane
// layout: light added to RGB and grey where a pixel is transparent, ink
// held to its alpha in CMYK, so that a transparent pixel puts no ink at all.
TEST(PixpostRender, AssociatedAlphaOnWhitePaper) {
  TempDir dir;
  RenderBatch batch;
  struct Case {
    const char* name;
    uint16_t spp, photometric, planar;
    bool ink;  // CMYK: the ink oracle
  } cases[] = {
      {"CMYK contiguous", 5, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, true},
      {"CMYK separate", 5, PHOTOMETRIC_SEPARATED, PLANARCONFIG_SEPARATE, true},
      {"RGB separate", 4, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, false},
      {"grey separate", 2, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_SEPARATE, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    Image px;
    px.width = 23;
    px.length = 17;
    px.spp = c.spp;
    px.data.resize(static_cast<size_t>(px.width) * px.length * c.spp);
    // Every fifth pixel fully transparent, samples of every size against
    // every alpha (some above it, which is invalid and held to it).
    const unsigned alphas[] = {0, 255, 128, 40, 200};
    for (uint32_t y = 0; y < px.length; y++)
      for (uint32_t x = 0; x < px.width; x++) {
        for (uint16_t s = 0; s + 1 < c.spp; s++) px.setSample(x, y, s, (x * 37 + y * 91 + s * 53) % 256);
        px.setSample(x, y, c.spp - 1, alphas[(x + 2 * y) % 5]);
      }
    ImageSpec sp = spec(px.width, px.length, 8, c.spp, c.photometric);
    sp.planar = c.planar;
    sp.rowsPerStrip = 5;
    sp.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
    sp.pixels = &px;
    std::string tif = dir.file("alpha" + std::to_string(k) + ".tif");
    writeTiff(tif, {sp});
    for (const auto& v : variants()) {
      SCOPED_TRACE(std::string(c.name) + " " + v.name);
      Doc d = convert(dir, v.opts, {tif}, "alpha" + std::to_string(k++) + ".ps");
      ASSERT_EQ(d.r.status, 0) << d.r.describe();
      EXPECT_EQ(d.r.err.find("Ignoring extra samples"), std::string::npos) << d.r.err;
      if (c.ink) {
        RunResult r = shell(python() + " " + q(oraclePath("pixpost_ink.py")) + " " + q(d.path) + " " + q(tif));
        EXPECT_EQ(r.out, "ok\n");
      } else {
        batch.add(std::string(c.name) + " " + v.name, d.path, tif, 0, 1);
      }
    }
  }
  batch.check(dir);
}

// -m draws bilevel grey with imagemask; 1-bit colour and palette images
// stay images at every level (imagemask paints one colour only).
TEST(PixpostRender, ImagemaskOnlyForBilevelGrey) {
  TempDir dir;
  RenderBatch batch;
  struct Case {
    const char* name;
    uint16_t spp, photometric;
  } cases[] = {
      {"1-bit RGB", 3, PHOTOMETRIC_RGB},
      {"1-bit CMYK", 4, PHOTOMETRIC_SEPARATED},
      {"1-bit palette", 1, PHOTOMETRIC_PALETTE},
      {"bilevel", 1, PHOTOMETRIC_MINISBLACK},
  };
  int k = 0;
  for (const auto& c : cases) {
    ImageSpec sp = spec(37, 29, 1, c.spp, c.photometric);
    sp.colormap = c.photometric == PHOTOMETRIC_PALETTE;
    std::string tif = dir.file("mask" + std::to_string(k) + ".tif");
    writeTiff(tif, {sp});
    for (const auto& v : variants()) {
      SCOPED_TRACE(std::string(c.name) + " " + v.name);
      std::vector<std::string> opts = v.opts;
      opts.push_back("-m");
      Doc d = convert(dir, opts, {tif}, "mask" + std::to_string(k++) + ".ps");
      ASSERT_EQ(d.r.status, 0) << d.r.describe();
      EXPECT_EQ(d.text.find("imagemask") != std::string::npos, c.photometric == PHOTOMETRIC_MINISBLACK);
      // A mask paints black where the data are 0 and leaves the rest:
      // on white paper, the image itself.
      batch.add(std::string(c.name) + " " + v.name, d.path, tif, 0, 1);
    }
  }
  batch.check(dir);
}

}  // namespace

namespace {

// A sparse file as GDAL writes it (pixels in every other block, the rest
// stored as offset 0 and byte count 0) at DIR/NAME.tif, with GDAL's dense
// copy beside it; fails the test unless some block is really sparse.
std::string gdalSparse(const TempDir& dir, const std::string& name, const std::string& kind, const std::string& layout,
                       const std::string& compress) {
  std::string sparse = dir.file(name + ".tif"), dense = dir.file(name + ".dense.tif");
  RunResult r = shell(python() + " " + q(oraclePath("gdal_sparse.py")) + " " + q(sparse) + " " + q(dense) + " " + kind +
                      " " + layout + " " + compress + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  unsigned s = 0, d = 0, n = 0;
  EXPECT_EQ(sscanf(r.out.c_str(), "ok %u %u %u", &s, &d, &n), 3) << r.out;
  EXPECT_GT(s, 0u) << name << ": " << r.out;
  return sparse;
}

// Blocks GDAL leaves out of a file are zeros (what GDAL itself decodes
// there), at every level and in both encodings, whichever path the data
// take: decoded by the library, or passed to the interpreter's filter
// where the other blocks could be. For MinIsWhite the zeros print white,
// as stored zeros would. No message: nothing is wrong with such a file.
TEST(PixpostRender, SparseBlocksAsGdalReadsThem) {
  TempDir dir;
  RenderBatch batch;
  struct Case {
    const char *kind, *layout, *compress;
  } cases[] = {
      {"grey8", "strips", "NONE"},     {"grey8", "empty", "NONE"},        {"grey16", "tiles", "DEFLATE"},
      {"rgb8", "tiles", "LZW"},        {"rgb8", "strips", "DEFLATE"},     {"rgb8-planes", "tiles", "NONE"},
      {"palette8", "strips", "PACKBITS"}, {"white1", "strips", "LZW"},    {"white1", "tiles", "NONE"},
  };
  int k = 0;
  for (const auto& c : cases) {
    std::string name = std::string(c.kind) + "-" + c.layout + "-" + c.compress;
    SCOPED_TRACE(name);
    std::string tif = gdalSparse(dir, name, c.kind, c.layout, c.compress);
    for (const auto& v : variants()) {
      SCOPED_TRACE(v.name);
      Doc d = convert(dir, v.opts, {tif}, "sparse" + std::to_string(k++) + ".ps");
      ASSERT_EQ(d.r.status, 0) << d.r.describe();
      EXPECT_EQ(d.r.err, "");
      batch.add(name + " " + v.name, d.path, tif, 0, 1, 0, "gdal");
    }
  }
  batch.check(dir);
}

}  // namespace
