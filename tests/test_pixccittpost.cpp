// pixccittpost: bilevel pages printed as run-length text in a Type 3 font.
// Every print is interpreted by Ghostscript and rendered back to pixels at
// the image's resolution, then compared with the source pages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "usage_texts.h"
#include "specs.h"

using namespace pixtest;

namespace {

std::string usageText() { return pixtest::usageText("pixccittpost"); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) n++;
  return n;
}

// A bilevel page (1 = black) of random runs: short ones that make cells,
// long ones that make bars up to and past 1024, single-pixel alternation,
// all-white and all-black rows, and rows that end black.
Image runsPage(uint32_t w, uint32_t h, uint32_t seed) {
  Image img;
  img.width = w;
  img.length = h;
  img.bps = 1;
  img.data.assign(img.rowBytes() * h, 0);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; y++) {
    int kind = static_cast<int>(y % 7);
    bool black = false;
    uint32_t x = 0;
    while (x < w) {
      uint32_t len;
      if (kind == 0) len = w;                       // all white
      else if (kind == 1) { len = w; black = true; }  // all black
      else if (kind == 2) len = 1;                  // alternation
      else if (kind == 3) len = 1 + rng() % 8;
      else if (kind == 4) len = 1 + rng() % 1300;
      else len = rng() % 3 ? 1 + rng() % 12 : 1 + rng() % 200;
      len = std::min(len, w - x);
      if (kind == 6 && x + len == w) black = true;  // ends black
      if (black)
        for (uint32_t i = x; i < x + len; i++) img.setSample(i, y, 0, 1);
      x += len;
      black = !black;
    }
  }
  return img;
}

struct Fax {
  uint16_t compression = COMPRESSION_CCITTFAX4;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint32_t g3opts = 0;
  uint16_t fillorder = FILLORDER_MSB2LSB;
  uint32_t rowsPerStrip = 0;
  float xres = 200, yres = 200;  // 0: no resolution tags
  uint16_t unit = RESUNIT_INCH;
  int pageNumber = -1;           // -1: no PageNumber tag
  uint16_t pages = 0;
};

ImageSpec faxSpec(const Image* px, const Fax& f) {
  ImageSpec s;
  s.width = px->width;
  s.length = px->length;
  s.bps = 1;
  s.photometric = f.photometric;
  s.compression = f.compression;
  s.rowsPerStrip = f.rowsPerStrip;
  s.pixels = px;
  s.extraTags = [f](TIFF* t) {
    if (f.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, f.g3opts);
    TIFFSetField(t, TIFFTAG_FILLORDER, f.fillorder);
    if (f.xres > 0) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<double>(f.xres));
      TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<double>(f.yres));
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, f.unit);
    }
    if (f.pageNumber >= 0) TIFFSetField(t, TIFFTAG_PAGENUMBER, f.pageNumber, f.pages);
  };
  return s;
}

RunResult print(const std::vector<std::string>& args, const RunOptions& o = {}) {
  return run("pixccittpost", args, o);
}

// Ghostscript's verdict on `ps` against directories `dirs` of `tif`.
std::string render(const std::string& ps, const std::string& tif, const std::string& xres,
                   const std::string& yres, const std::string& mode, const std::string& dirs = "") {
  RunResult r = shell(python() + " '" + oraclePath("ccittps_render.py") + "' '" + ps + "' '" + tif + "' " + xres + " " +
                      yres + " " + mode + " " + dirs);
  return r.out + r.err;
}

// ---------------------------------------------------------------- usage

TEST(PixccittpostUsage, BadOptionsAndValuesPrintUsageAndExit255) {
  TempDir d;
  Image px = runsPage(64, 8, 1);
  writeTiff(d.file("in.tif"), {faxSpec(&px, Fax{})});
  const std::vector<std::vector<std::string>> cases = {
      {"-q"}, {"-x", "0"}, {"-x", "-5"}, {"-y", "0"}, {"-y", "nan"}, {"-W", "-1"}, {"-H", "-0.5"},
      {"-H", "inf"},
      // Beyond what a BoundingBox (PostScript integers) can state.
      {"-H", "1e30"}, {"-W", "1e30"}, {"-H", "29826162"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c;
    args.push_back(d.file("in.tif"));
    RunResult r = print(args);
    EXPECT_EQ(r.status, 255) << c[0] << "\n" << r.describe();
    EXPECT_TRUE(endsWith(r.err, usageText())) << c[0] << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c[0];
  }
  // An option without its value, after the file.
  RunResult m = print({d.file("in.tif"), "-l"});
  EXPECT_EQ(m.status, 255) << m.describe();
  EXPECT_TRUE(endsWith(m.err, usageText())) << m.err;
}

// ---------------------------------------------------------------- renders

// Generated pages in every CCITT flavour the library writes, several strips,
// both fill orders, runs past 1024 pixels: the print renders to the source
// pixels exactly (200 dpi, where the printed scale is exact).
TEST(PixccittpostRender, GeneratedPagesRenderToTheirPixels) {
  TempDir d;
  Image a = runsPage(1001, 60, 1), b = runsPage(2000, 45, 2), c = runsPage(37, 30, 3);
  Fax g4;
  Fax g3_2d;
  g3_2d.compression = COMPRESSION_CCITTFAX3;
  g3_2d.g3opts = GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS;
  g3_2d.rowsPerStrip = 7;
  Fax g3_1d;
  g3_1d.compression = COMPRESSION_CCITTFAX3;
  g3_1d.fillorder = FILLORDER_LSB2MSB;
  g3_1d.rowsPerStrip = 16;
  Fax g4lsb = g4;
  g4lsb.fillorder = FILLORDER_LSB2MSB;
  // Zero bits are black here: the decoder's first run of a line is black.
  Fax g4black = g4;
  g4black.photometric = PHOTOMETRIC_MINISBLACK;
  Fax g3black = g3_1d;
  g3black.photometric = PHOTOMETRIC_MINISBLACK;
  std::string src = d.file("src.tif");
  writeTiff(src, {faxSpec(&a, g4), faxSpec(&a, g3_2d), faxSpec(&a, g3_1d), faxSpec(&b, g4lsb), faxSpec(&c, g4),
                  faxSpec(&a, g4black), faxSpec(&c, g3black)});
  // All pages share the size of the first; render each on its own size.
  for (int page = 0; page < 7; page++) {
    RunResult r = print({"-p", std::to_string(page + 1), src});
    ASSERT_EQ(r.status, 0) << r.describe();
    writeFile(d.file("out.ps"), r.out);
    EXPECT_EQ(render(d.file("out.ps"), src, "200", "200", "exact", std::to_string(page)), "ok 1\n")
        << "page " << page;
  }
  // One run over the whole file: one header, one trailer, every page.
  RunResult all = print({src});
  ASSERT_EQ(all.status, 0) << all.describe();
  EXPECT_EQ(count(all.out, "%!PS-Adobe-3.0"), 1u);
  EXPECT_EQ(count(all.out, "%%BeginProlog"), 1u);
  EXPECT_EQ(count(all.out, "%%Page: "), 7u);
  EXPECT_TRUE(endsWith(all.out, "%%Trailer\n%%Pages: 7\n%%EOF\n")) << all.out.substr(all.out.size() - 100);
  writeFile(d.file("all.ps"), all.out);
  EXPECT_EQ(render(d.file("all.ps"), src, "200", "200", "exact", "0 1 2"), "ok 3\n");
}

// The fax files of the corpus. Pages without a resolution are printed at
// -x/-y 200; at 204 dpi the six-digit scale puts a few edges one column
// off in Ghostscript's raster (see the manual page), so those are compared
// allowing that.
TEST(PixccittpostRender, CorpusFaxes) {
  struct Case {
    const char* file;
    std::vector<std::string> opts;
    const char* xres;
    const char* yres;
    const char* mode;
    const char* dirs;
  } cases[] = {
      {"fax_g3_1d_pnmtotiff.tif", {"-x", "200", "-y", "200"}, "200", "200", "exact", "0"},
      {"fax_g3_2d_fill_pnmtotiff.tif", {"-x", "200", "-y", "200"}, "200", "200", "exact", "0"},
      {"fax_g4_pnmtotiff.tif", {"-x", "200", "-y", "200"}, "200", "200", "exact", "0"},
      {"fax_g4_fill2_im.tif", {"-x", "200", "-y", "200"}, "200", "200", "exact", "0"},
      {"fax_g3_3pages_gs.tif", {}, "204", "196", "shift1", "0 1 2"},
      {"multipage_4kinds_im.tif", {"-x", "72", "-y", "72"}, "72", "72", "exact", "0"},
  };
  TempDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.opts;
    args.push_back(corpusPath(c.file));
    RunResult r = print(args);
    EXPECT_EQ(r.status, 0) << r.describe();
    writeFile(d.file("c.ps"), r.out);
    std::string dirs = c.dirs;
    EXPECT_EQ(render(d.file("c.ps"), corpusPath(c.file), c.xres, c.yres, c.mode, dirs),
              "ok " + std::to_string((dirs.size() + 1) / 2) + "\n");
  }
  // The three other pages of the mixed file are not fax pages.
  RunResult mixed = print({corpusPath("multipage_4kinds_im.tif")});
  for (int p = 1; p <= 3; p++)
    EXPECT_NE(mixed.err.find(corpusPath("multipage_4kinds_im.tif") + ": page " + std::to_string(p) +
                             " is not CCITT-compressed, skipped.\n"),
              std::string::npos)
        << mixed.err;
}

// ---------------------------------------------------------------- encoding

// The scanline text of the documented examples: a white row, a 1000-pixel black
// run, and a cell of 2 white, 3 black, 1 white.
TEST(PixccittpostEncoding, ScanlineText) {
  TempDir d;
  Image px;
  px.width = 1200;
  px.length = 4;
  px.bps = 1;
  px.data.assign(px.rowBytes() * 4, 0);
  for (uint32_t x = 0; x < 1000; x++) px.setSample(x, 1, 0, 1);
  for (uint32_t x = 2; x < 5; x++) px.setSample(x, 2, 0, 1);
  // Row 3: a 7-pixel black run (bar 4, then a cell of 3 black), a 1-pixel
  // white run, and black to the end of the line.
  for (uint32_t x = 0; x < 7; x++) px.setSample(x, 3, 0, 1);
  for (uint32_t x = 8; x < 1200; x++) px.setSample(x, 3, 0, 1);
  writeTiff(d.file("in.tif"), {faxSpec(&px, Fax{})});
  RunResult r = print({d.file("in.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.out.find("\n0 m()s\n1 m(nopqrt)s\n2 m(1)s\n"), std::string::npos) << r.out;
  // Row 3: bar 'u' (4 black), then a cell of the other 3 black, the white
  // pixel and 2 black (111011 = 59, '_'); the 1190 black left are bars of
  // 512, 512, 128 and 32 and a last cell of 6 (63, 'c').
  EXPECT_NE(r.out.find("\n3 m(u_nnprc)s\n"), std::string::npos) << r.out;
  writeFile(d.file("out.ps"), r.out);
  EXPECT_EQ(render(d.file("out.ps"), d.file("in.tif"), "200", "200", "exact"), "ok 1\n");
}

// -l bounds the encoded characters per output line; the breaks inside the
// strings change nothing in the render.
TEST(PixccittpostEncoding, LineLengthLimit) {
  TempDir d;
  Image px = runsPage(1001, 40, 9);
  writeTiff(d.file("in.tif"), {faxSpec(&px, Fax{})});
  RunResult r = print({"-l", "10", d.file("in.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  size_t scan = 0;
  bool inString = false;
  for (std::string l : lines(r.out)) {
    if (!inString) {
      size_t m = l.find(" m(");
      if (m == std::string::npos || l.find_first_not_of("0123456789") != m) continue;
      l = l.substr(m + 3);
      scan++;
    }
    inString = !endsWith(l, ")s");
    if (!inString) l = l.substr(0, l.size() - 2);
    EXPECT_LE(l.size(), 10u) << l;
  }
  EXPECT_EQ(scan, 40u);
  writeFile(d.file("out.ps"), r.out);
  EXPECT_EQ(render(d.file("out.ps"), d.file("in.tif"), "200", "200", "exact"), "ok 1\n");
}

// ---------------------------------------------------------------- pages

TEST(PixccittpostPages, HeaderAndPageGeometry) {
  TempDir d;
  // The documented example: 1728 x 2200 at 204 x 196 sets the page for the run.
  Image blank;
  blank.width = 1728;
  blank.length = 2200;
  blank.bps = 1;
  blank.data.assign(blank.rowBytes() * blank.length, 0);
  Fax fax;
  fax.xres = 204;
  fax.yres = 196;
  Image small = runsPage(100, 50, 4);
  Fax cm;
  cm.xres = 100;  // per centimetre: 254 dpi
  cm.yres = 50;
  cm.unit = RESUNIT_CENTIMETER;
  writeTiff(d.file("fax.tif"), {faxSpec(&blank, fax), faxSpec(&small, fax)});
  writeTiff(d.file("cm.tif"), {faxSpec(&small, cm)});
  RunResult r = print({d.file("fax.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<std::string> l = lines(r.out);
  ASSERT_GT(l.size(), 30u);
  EXPECT_EQ(l[0], "%!PS-Adobe-3.0");
  EXPECT_EQ(l[1], "%%Creator: pixccittpost");
  EXPECT_EQ(l[2].rfind("%%CreationDate: ", 0), 0u);
  EXPECT_EQ(l[3], "%%Origin: 0 0");
  EXPECT_EQ(l[4], "%%BoundingBox: 0 0 609 808");
  EXPECT_EQ(l[5], "%%Pages: (atend)");
  EXPECT_EQ(l[6], "%%EndComments");
  EXPECT_EQ(l[7], "%%BeginProlog");
  EXPECT_EQ(l[8], "/newfont 10 dict def newfont begin /FontType 3 def /FontMatrix [1");
  EXPECT_EQ(l[28], "}def end /Bitfont newfont definefont 1 scalefont setfont");
  EXPECT_EQ(l[29], "/d{bind def}def");
  EXPECT_EQ(l[32], "/p{showpage}d ");
  EXPECT_EQ(l[33], "%%EndProlog");
  EXPECT_EQ(l[34], "%%Page: \"0\" 0");
  EXPECT_EQ(l[35], "/$pageTop save def gsave");
  EXPECT_EQ(l[36], "0 808.163 translate");
  EXPECT_EQ(l[37], "0.352941 -0.367347 scale");
  EXPECT_EQ(l[38], "0 setgray");
  // The second, smaller page is centred on the first one's page.
  EXPECT_NE(r.out.find("%%Page: \"1\" 1\n/$pageTop save def gsave\n287.294 413.265 translate\n"),
            std::string::npos);
  // With -S it is scaled up to the page: alone, its own page; after the
  // first page (here given with -W and -H), until the width is filled.
  RunResult s = print({"-S", "-p", "2", d.file("fax.tif")});
  EXPECT_NE(s.out.find("0.352941 -0.367347 scale"), std::string::npos) << s.out.substr(0, 2000);
  RunResult s2 = print({"-S", "-W", "8.47059", "-H", "11.2245", d.file("fax.tif")});
  EXPECT_NE(s2.out.find("%%Page: \"1\" 1\n/$pageTop save def gsave\n0 562.776 translate\n6.09882 -6.34776 scale\n"),
            std::string::npos)
      << s2.out.substr(0, 3000);
  // Centimetres: 100/cm is 254 dpi, 100 pixels are 28.3 points wide.
  RunResult c = print({d.file("cm.tif")});
  EXPECT_NE(c.out.find("%%BoundingBox: 0 0 28 28\n"), std::string::npos) << c.out.substr(0, 300);
  // -W and -H set the page in inches.
  RunResult w = print({"-W", "8.5", "-H", "11", d.file("cm.tif")});
  EXPECT_NE(w.out.find("%%BoundingBox: 0 0 612 792\n"), std::string::npos);
  // At 72 dpi the box is the page's own size in pixels: 11/72 inch times 72
  // is 11 in single precision, though a hair below it in double.
  Image tiny = runsPage(11, 13, 5);
  Fax at72;
  at72.xres = 72;
  at72.yres = 72;
  writeTiff(d.file("at72.tif"), {faxSpec(&tiny, at72)});
  RunResult t = print({d.file("at72.tif")});
  EXPECT_NE(t.out.find("%%BoundingBox: 0 0 11 13\n"), std::string::npos) << t.out.substr(0, 300);
}

// Selections are printed in ascending order; PageNumber values where the
// file has them, 1-based directory positions where it does not.
TEST(PixccittpostPages, Selection) {
  TempDir d;
  Image p0 = runsPage(64, 20, 10), p1 = runsPage(64, 20, 11), p2 = runsPage(64, 20, 12);
  std::vector<ImageSpec> numbered, plain;
  const Image* px[] = {&p0, &p1, &p2};
  for (int i = 0; i < 3; i++) {
    Fax f;
    f.pageNumber = i;
    f.pages = 3;
    numbered.push_back(faxSpec(px[i], f));
    plain.push_back(faxSpec(px[i], Fax{}));
  }
  writeTiff(d.file("numbered.tif"), numbered);
  writeTiff(d.file("plain.tif"), plain);

  RunResult n = print({"-p", "2", "-p", "0", "-p", "7", d.file("numbered.tif")});
  EXPECT_EQ(n.status, 0) << n.describe();
  size_t a = n.out.find("%%Page: \"0\" 0"), b = n.out.find("%%Page: \"2\" 2");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_EQ(n.err, d.file("numbered.tif") + ": No page number 7\n");
  writeFile(d.file("n.ps"), n.out);
  EXPECT_EQ(render(d.file("n.ps"), d.file("numbered.tif"), "200", "200", "exact", "0 2"), "ok 2\n");

  RunResult p = print({"-p", "3", "-p", "1", d.file("plain.tif")});
  EXPECT_EQ(p.status, 0) << p.describe();
  EXPECT_EQ(p.err, d.file("plain.tif") + ": No page numbers, counting directories.\n");
  EXPECT_LT(p.out.find("%%Page: \"1\" 1"), p.out.find("%%Page: \"3\" 3"));
  writeFile(d.file("p.ps"), p.out);
  EXPECT_EQ(render(d.file("p.ps"), d.file("plain.tif"), "200", "200", "exact", "0 2"), "ok 2\n");

  // Standard input: the same print, messages labelled <stdin>.
  RunOptions o;
  o.stdinFile = d.file("plain.tif");
  RunResult s = print({"-p", "3", "-p", "1"}, o);
  EXPECT_EQ(s.status, 0) << s.describe();
  EXPECT_EQ(s.err, "<stdin>: No page numbers, counting directories.\n");
  auto body = [](const std::string& t) { return t.substr(t.find("%%Origin")); };
  EXPECT_EQ(body(s.out), body(p.out));
}

// ---------------------------------------------------------------- failures

TEST(PixccittpostFailures, NothingPrintedAndUnreadableInputs) {
  TempDir d;
  Image px = runsPage(64, 20, 5);
  writeTiff(d.file("fax.tif"), {faxSpec(&px, Fax{})});
  ImageSpec gray;  // 8-bit, not a fax page
  writeTiff(d.file("gray.tif"), {gray});
  ImageSpec tiled = faxSpec(&px, Fax{});
  tiled.tiled = true;
  writeTiff(d.file("tiled.tif"), {tiled});
  writeFile(d.file("junk.tif"), "not a TIFF");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    bool printed;
  } cases[] = {
      {{d.file("gray.tif")}, 1,
       d.file("gray.tif") + ": page 0 is not CCITT-compressed, skipped.\npixccittpost: no pages printed\n", false},
      {{d.file("tiled.tif")}, 1, d.file("tiled.tif") + ": page 0 is tiled, skipped.\npixccittpost: no pages printed\n",
       false},
      {{d.file("missing.tif"), d.file("fax.tif")}, 1, d.file("missing.tif") + ": Can not open, or not a TIFF file.\n",
       true},
      {{d.file("junk.tif")}, 1, d.file("junk.tif") + ": Can not open, or not a TIFF file.\n", false},
      {{"-p", "5", d.file("fax.tif")}, 1, "No page number 5\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = print(c.args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.printed) {
      EXPECT_EQ(count(r.out, "%%Page: "), 1u);
      EXPECT_TRUE(endsWith(r.out, "%%EOF\n"));
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  RunOptions o;
  o.stdinData = "definitely not a TIFF";
  RunResult s = print({}, o);
  EXPECT_EQ(s.status, 1) << s.describe();
  EXPECT_TRUE(endsWith(s.err, "\nCan not open, or not a TIFF file.\npixccittpost: no pages printed\n")) << s.err;

  // Output that cannot be written.
  RunResult full = shell("'" + programPath("pixccittpost") + "' '" + d.file("fax.tif") + "' > /dev/full");
  EXPECT_EQ(full.status, 2) << full.describe();
  EXPECT_NE(full.err.find("pixccittpost: error writing standard output"), std::string::npos) << full.err;
}

// Patches the numerator of the XResolution rational of a little-endian
// file written by the library.
void zeroXResolution(const std::string& path) {
  std::string b = readFile(path);
  auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, b.data() + o, 2); return v; };
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
  size_t ifd = u32(4);
  for (uint16_t i = 0, n = u16(ifd); i < n; i++) {
    size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
    if (u16(e) == TIFFTAG_XRESOLUTION) {
      uint32_t zero = 0;
      std::memcpy(&b[u32(e + 8)], &zero, 4);
    }
  }
  writeFile(path, b);
}

// A resolution that is missing or zero is replaced by the default, with a
// warning only under -w.
TEST(PixccittpostFailures, MissingOrZeroResolution) {
  TempDir d;
  Image px = runsPage(200, 20, 6);
  Fax none;
  none.xres = 0;
  writeTiff(d.file("none.tif"), {faxSpec(&px, none)});
  writeTiff(d.file("zero.tif"), {faxSpec(&px, Fax{})});
  zeroXResolution(d.file("zero.tif"));
  RunResult quiet = print({d.file("none.tif")});
  EXPECT_EQ(quiet.status, 0) << quiet.describe();
  EXPECT_EQ(quiet.err, "");
  // 200 pixels at 204 dpi, 20 rows at 98 lpi.
  EXPECT_NE(quiet.out.find("%%BoundingBox: 0 0 70 14\n"), std::string::npos);
  RunResult loud = print({"-w", d.file("none.tif")});
  EXPECT_NE(loud.err.find("No x-resolution, assuming 204 dpi"), std::string::npos) << loud.err;
  EXPECT_NE(loud.err.find("No y-resolution, assuming 98 lpi"), std::string::npos) << loud.err;
  RunResult zero = print({"-w", "-x", "100", d.file("zero.tif")});
  EXPECT_EQ(zero.status, 0) << zero.describe();
  EXPECT_NE(zero.err.find("No x-resolution, assuming 100 dpi"), std::string::npos) << zero.err;
  EXPECT_NE(zero.out.find("%%BoundingBox: 0 0 144 7\n"), std::string::npos) << zero.out.substr(0, 300);
  writeFile(d.file("z.ps"), zero.out);
  EXPECT_EQ(render(d.file("z.ps"), d.file("zero.tif"), "100", "200", "exact"), "ok 1\n");
  // A resolution so small that the page is beyond any BoundingBox: the
  // page is skipped, never printed with a box out of range.
  Fax tiny;
  tiny.xres = tiny.yres = 1e-6f;
  writeTiff(d.file("tiny.tif"), {faxSpec(&px, tiny)});
  RunResult t = print({d.file("tiny.tif")});
  EXPECT_EQ(t.status, 1) << t.describe();
  EXPECT_NE(t.err.find(d.file("tiny.tif") + ": page 0 is too large for a BoundingBox"), std::string::npos) << t.err;
  EXPECT_EQ(t.out, "");
}

// Damaged and hostile fax data end cleanly: the page is completed and
// Ghostscript still interprets the print.
TEST(PixccittpostFailures, HostileData) {
  TempDir d;
  Image px = runsPage(300, 80, 7);
  Fax g4;
  g4.rowsPerStrip = 20;
  writeTiff(d.file("good.tif"), {faxSpec(&px, g4)});
  std::string good = readFile(d.file("good.tif"));
  // Garbage over the data of the strips, keeping the header and directory
  // (the library writes the directory after the data).
  std::string garbled = good;
  std::mt19937 rng(3);
  for (size_t i = 8; i < std::min<size_t>(garbled.size(), 8 + 400); i++) garbled[i] = static_cast<char>(rng());
  writeFile(d.file("garbled.tif"), garbled);
  RunResult r = print({d.file("garbled.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(endsWith(r.out, "%%EOF\n"));
  writeFile(d.file("g.ps"), r.out);
  RunResult gs = shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage '" + d.file("g.ps") + "'");
  EXPECT_EQ(gs.status, 0) << gs.out;
  EXPECT_EQ(gs.out.find("Error"), std::string::npos) << gs.out;

  // A header claiming a page of 2^31 x 2^31 pixels over 16 bytes of data.
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  const uint32_t entries[][3] = {{TIFFTAG_IMAGEWIDTH, 4, 0x7ffffff0u}, {TIFFTAG_IMAGELENGTH, 4, 0x7fffffffu}, {TIFFTAG_BITSPERSAMPLE, 3, 1}, {TIFFTAG_COMPRESSION, 3, 4},
                                 {TIFFTAG_PHOTOMETRIC, 3, 0},           {TIFFTAG_STRIPOFFSETS, 4, 8},           {TIFFTAG_SAMPLESPERPIXEL, 3, 1}, {TIFFTAG_ROWSPERSTRIP, 4, 0x7fffffffu},
                                 {TIFFTAG_STRIPBYTECOUNTS, 4, 16}};
  std::string huge = "II*" + std::string(1, '\0') + le(24, 4) + std::string(16, '\x55') + le(9, 2);
  for (const auto& e : entries)
    huge += le(e[0], 2) + le(e[1], 2) + le(1, 4) + (e[1] == 3 ? le(e[2], 2) + le(0, 2) : le(e[2], 4));
  huge += le(0, 4);
  writeFile(d.file("huge.tif"), huge);
  RunResult h = print({d.file("huge.tif")});
  EXPECT_TRUE(h.status == 0 || h.status == 1) << h.describe();
  EXPECT_LT(h.maxRssKb, 1024 * 1024);
}

}  // namespace

namespace {

// Every file of the corpus ends cleanly: fax pages are printed, the rest
// skipped with a message, files that are no TIFF refused, and whatever is
// printed is sound PostScript.
TEST(PixccittpostFailures, WholeCorpusEndsCleanly) {
  TempDir d;
  for (const char* suffix : {".tif", ".bmp", ".g3"}) {
    for (const std::string& name : corpusFiles(suffix)) {
      SCOPED_TRACE(name);
      RunResult r = print({corpusPath(name)});
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.describe();
      EXPECT_EQ(r.out.empty(), r.status == 1);
      if (r.status == 0) {
        writeFile(d.file("c.ps"), r.out);
        RunResult gs = shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage '" + d.file("c.ps") + "'");
        EXPECT_EQ(gs.status, 0) << gs.out;
      }
    }
  }
}

}  // namespace
