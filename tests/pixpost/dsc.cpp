// Document structure, page layout and the exact PostScript texts: DSC
// comments for single, multi-page and split output, fitting, centring and
// rotation, the Level 2/3 dictionaries and the ASCII85 and hex line shapes.
#include "helpers.h"

using namespace pixtest;
using namespace pspost;

namespace {

// At 72 pixels to the inch a pixel is exactly one PostScript point, so the sizes expected in the
// document texts below can be read straight from the image's width and length.
void res72(TIFF* t) {
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0f);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0f);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

// Fields not set here keep ImageSpec's defaults; the tests change a copy where they need another
// layout. Assigning extraTags again replaces res72, so a new callback has to set the resolution
// itself if the point sizes are to stay equal to the pixel sizes.
ImageSpec grey(uint32_t w, uint32_t h) {
  ImageSpec s;
  s.width = w;
  s.length = h;
  s.extraTags = res72;
  return s;
}

// An exact, case-sensitive substring match: spaces, tabs and newlines in the expected text count,
// and a text that spans several lines must be found in one unbroken run.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PixpostDsc, DefaultIsOneEpsPageOfTheImageSize) {
  TempDir dir;
  std::string tif = dir.file("in.tif");
  writeTiff(tif, {grey(37, 29), grey(10, 10)});
  Doc d = convert(dir, {}, {tif});
  ASSERT_EQ(d.r.status, 0) << d.r.describe();
  std::vector<std::string> l = lines(d.text);
  // An assertion that ends the test, because the checks that follow index up to l[12] and would
  // read past the vector of a shorter document.
  ASSERT_GT(l.size(), 12u);
  EXPECT_EQ(l[0], "%!PS-Adobe-3.0 EPSF-3.0");
  EXPECT_EQ(l[1], "%%Creator: pixpost");
  EXPECT_EQ(l[2], "%%Title: " + tif);
  EXPECT_EQ(l[3].rfind("%%CreationDate: ", 0), 0u);  // the clock: not compared
  EXPECT_EQ(l[4], "%%DocumentData: Clean7Bit");
  EXPECT_EQ(l[5], "%%Origin: 0 0");
  EXPECT_EQ(l[6], "%%BoundingBox: 0 0 37 29");
  EXPECT_EQ(l[7], "%%LanguageLevel: 1");
  EXPECT_EQ(l[8], "%%Pages: (atend)");
  EXPECT_EQ(l[9], "%%EndComments");
  EXPECT_EQ(l[10], "%%BeginSetup");
  EXPECT_EQ(l[11], "%%EndSetup");
  EXPECT_EQ(l[12], "%%Page: 1 1");
  EXPECT_EQ(dsc(d.text, "%%Page:").size(), 1u);  // EPS: the first directory only
  EXPECT_TRUE(has(d.text, "gsave\n100 dict begin\n37.000000 29.000000 scale\n"));
  ASSERT_GE(l.size(), 3u);
  // Counted from the end, since the number of image data lines before the trailer is not fixed
  // here. The page count that the header puts off with "(atend)" has to be given at this point.
  EXPECT_EQ(l[l.size() - 3], "%%Trailer");
  EXPECT_EQ(l[l.size() - 2], "%%Pages: 1");
  EXPECT_EQ(l[l.size() - 1], "%%EOF");
  EXPECT_EQ(gsCheck(d.path), "");
}

TEST(PixpostDsc, BoundingBoxFromResolutionAndUnit) {
  TempDir dir;
  struct Case {
    const char* name;
    float xres, yres;
    // RESUNIT_NONE is 1, not 0, so the rows that use it still write the tag, with that value.
    uint16_t unit;  // 0: no unit tag
    std::vector<std::string> opts;
    const char* box;
  } cases[] = {
      {"300 dpi: 70 px are 16.8 points", 300, 300, RESUNIT_INCH, {}, "%%BoundingBox: 0 0 17 12"},
      {"per centimetre", 100, 100, RESUNIT_CENTIMETER, {}, "%%BoundingBox: 0 0 20 14"},
      {"-y takes the values as inches", 100, 100, RESUNIT_CENTIMETER, {"-y"}, "%%BoundingBox: 0 0 51 34"},
      {"-x takes them as centimetres", 100, 100, RESUNIT_INCH, {"-x"}, "%%BoundingBox: 0 0 20 14"},
      {"no unit, ratio to 72", 300, 300, RESUNIT_NONE, {}, "%%BoundingBox: 0 0 1 1"},
      {"no unit, 72 stays 72", 72, 72, RESUNIT_NONE, {}, "%%BoundingBox: 0 0 70 46"},
      {"resolution 0 is 72 dpi", 0, 0, RESUNIT_INCH, {}, "%%BoundingBox: 0 0 70 46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSpec s = grey(70, 46);
    // Takes the place of the callback grey() installed. It holds c by reference, so it must run
    // within this pass of the loop, as it does in the writeTiff call below.
    s.extraTags = [&](TIFF* t) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, c.xres);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, c.yres);
      if (c.unit) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, c.unit);
    };
    std::string tif = dir.file("r.tif");
    writeTiff(tif, {s});
    Doc d = convert(dir, c.opts, {tif});
    ASSERT_EQ(d.r.status, 0) << d.r.describe();
    // Comparing whole vectors demands exactly one such line in the document as well as the right
    // numbers.
    EXPECT_EQ(dsc(d.text, "%%BoundingBox:"), std::vector<std::string>{c.box});
  }
}

// Calls res72 itself because assigning this function to extraTags drops the one set by grey(). The
// FILETYPE_PAGE mark is what -p follows from one directory to the next.
void pages(TIFF* t) {
  res72(t);
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
}

// Compares three counts with the expected one: the page comments, the total in the trailer and the
// pages Ghostscript really draws. Numbering runs across input files, so two files of three pages
// give 1 to 6 and do not start again at 1.
TEST(PixpostDsc, MultiPageDocumentsNumberEveryPage) {
  TempDir dir;
  std::string a = dir.file("a.tif"), b = dir.file("b.tif"), c = dir.file("c.tif");
  ImageSpec p = grey(20, 10);
  p.extraTags = pages;
  writeTiff(a, {p, p, p});
  writeTiff(b, {p, p, p});
  writeTiff(c, {grey(20, 10), grey(20, 10)});  // not marked as pages
  struct Case {
    const char* name;
    std::vector<std::string> opts, inputs;
    int pages;
  } cases[] = {
      {"-p follows the pages", {"-p"}, {a}, 3},
      {"two files number on", {"-p", "-2"}, {a, b}, 6},
      {"-p stops at a directory that is no page", {"-p"}, {c}, 1},
      {"-a takes every directory and turns EPS off", {"-a", "-3"}, {c}, 2},
      {"-a -s: regular PostScript of the pages", {"-a", "-s"}, {a}, 3},
      {"-a -s: one image when no directory is a page", {"-a", "-s"}, {c}, 1},
      {"EPS of two files is two pages", {}, {a, b}, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The output name is the default one in each pass. convert removes the old file first, so a
    // run that writes nothing leaves the text empty and cannot be checked against the previous
    // document.
    Doc d = convert(dir, k.opts, k.inputs);
    ASSERT_EQ(d.r.status, 0) << d.r.describe();
    std::vector<std::string> want;
    // The label and the ordinal of a %%Page comment are both the running number, as in "%%Page: 4
    // 4" for the first page of the second file.
    for (int i = 1; i <= k.pages; i++) want.push_back("%%Page: " + std::to_string(i) + " " + std::to_string(i));
    EXPECT_EQ(dsc(d.text, "%%Page:"), want);
    // Two lines, in this order: the header's postponement and then the trailer's total.
    EXPECT_EQ(dsc(d.text, "%%Pages:"), (std::vector<std::string>{"%%Pages: (atend)", "%%Pages: " + std::to_string(k.pages)}));
    // Joining several inputs must still give a single document header.
    EXPECT_EQ(dsc(d.text, "%!PS-Adobe").size(), 1u);
    EXPECT_EQ(lines(d.text).back(), "%%EOF");
    // DSC comments are not executed by the interpreter, so correct numbering alone would not show
    // that the pages are drawn.
    EXPECT_EQ(gsPages(dir, d.path), k.pages);
  }
}

TEST(PixpostDsc, LevelCommentPageSizeAndPreambles) {
  TempDir dir;
  std::string tif = dir.file("in.tif");
  writeTiff(tif, {grey(20, 10)});
  // The numbers are the 20 by 10 pixel image at 72 dpi. The policy dictionary is part of the same
  // string, so it has to follow the page size directly.
  const std::string pageSize = "1 dict begin /PageSize [ 20.000000 10.000000 ] def currentdict end setpagedevice\n"
                               "<<\n  /Policies <<\n    /PageSize 3\n  >>\n>> setpagedevice\n";
  const std::string deadZone = "gsave newpath clippath pathbbox grestore\n";
  // The flags say whether a text must be present or must be missing. The level is not simply the
  // last one given: -2 after -3 leaves 3, while -1 after both goes back to 1. The -z row loses the
  // dead zone but keeps the page size, -e loses both in spite of -p, and Level 1 has neither,
  // though it still carries the duplex and tumble features.
  struct Case {
    std::vector<std::string> opts;
    int level;
    bool pagesize, deadzone, duplex, tumble;
  } cases[] = {
      {{"-2"}, 2, false, false, false, false},  // EPS: neither page size nor dead zone
      {{"-3", "-p"}, 3, true, true, false, false},
      {{"-2", "-p", "-z"}, 2, true, false, false, false},
      {{"-p", "-2", "-e"}, 2, false, false, false, false},
      {{"-1", "-p"}, 1, false, false, false, false},
      {{"-2", "-3", "-1", "-p", "-D", "-T"}, 1, false, false, true, true},
      {{"-3", "-2"}, 3, false, false, false, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& o : c.opts) joined += o + " ";
    SCOPED_TRACE(joined);
    Doc d = convert(dir, c.opts, {tif});
    ASSERT_EQ(d.r.status, 0) << d.r.describe();
    EXPECT_EQ(dsc(d.text, "%%LanguageLevel:"), std::vector<std::string>{"%%LanguageLevel: " + std::to_string(c.level)});
    // Comparing two booleans checks absence as strictly as presence.
    EXPECT_EQ(has(d.text, pageSize), c.pagesize);
    EXPECT_EQ(has(d.text, deadZone), c.deadzone);
    EXPECT_EQ(has(d.text, "%%BeginFeature: *Duplex True\n"), c.duplex);
    EXPECT_EQ(has(d.text, "%%BeginFeature: *Tumble True\n"), c.tumble);
    EXPECT_EQ(gsCheck(d.path), "");
  }
}

TEST(PixpostDsc, FittingCentringAndRotation) {
  TempDir dir;
  std::string small = dir.file("small.tif"), wide = dir.file("wide.tif");
  writeTiff(small, {grey(37, 29)});
  writeTiff(wide, {grey(300, 200)});
  // After the scale the image fills the unit square, and a turn about the origin would move it off
  // the page, so a translate brings it back: 1 0 for 90 degrees, 1 1 for 180, 0 1 for 270.
  // Centring splits the spare room: (612 - 37) / 2 = 287.5 and (792 - 29) / 2 = 381.5. Fitting 300
  // by 200 into 144 by 144 uses the smaller factor, 144 / 300 = 0.48, giving 144 by 96.
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    std::string tif, text, box;
  } cases[] = {
      {"never enlarged", {"-w", "8.5", "-h", "11"}, small, "100 dict begin\n37.000000 29.000000 scale\n", "0 0 612 792"},
      {"centred", {"-c", "-w", "8.5", "-h", "11"}, small, "287.500000 381.500000 translate\n37.000000 29.000000 scale\n",
       "0 0 612 792"},
      {"reduced to fit", {"-w", "2", "-h", "2"}, wide, "100 dict begin\n144.000000 96.000000 scale\n", "0 0 144 144"},
      {"rotated 90 on the image's page, turned with it", {"-r", "90"}, small,
       "29.000000 37.000000 scale\n1 0 translate 90 rotate\n", "0 0 29 37"},
      {"rotated 270, only the width given", {"-r", "270", "-w", "1"}, small,
       "29.000000 37.000000 scale\n0 1 translate 270 rotate\n", "0 0 72 37"},
      {"rotated 180", {"-r", "180"}, small, "37.000000 29.000000 scale\n1 1 translate 180 rotate\n", "0 0 37 29"},
      {"rotated 270 to fit", {"-r", "270", "-w", "8.5", "-h", "11"}, small,
       "29.000000 37.000000 scale\n0 1 translate 270 rotate\n", "0 0 612 792"},
      {"auto turns a landscape image for a portrait page", {"-r", "auto", "-w", "8.5", "-h", "11"}, wide,
       "200.000000 300.000000 scale\n1 0 translate 90 rotate\n", "0 0 612 792"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d = convert(dir, c.opts, {c.tif});
    ASSERT_EQ(d.r.status, 0) << d.r.describe();
    EXPECT_TRUE(has(d.text, c.text)) << d.text.substr(0, 900);
    EXPECT_EQ(dsc(d.text, "%%BoundingBox:"), std::vector<std::string>{"%%BoundingBox: " + c.box});
    EXPECT_EQ(gsCheck(d.path), "");
  }
  // Turned pages show the image turned (Ghostscript's rotated image path
  // rounds differently: within 1).
  RenderBatch batch;
  // The oracle is told the turn in quarters, the converter in degrees: quarter 3 is "-r 270" and
  // "turn 3".
  for (int quarter : {1, 2, 3}) {
    std::string angle = std::to_string(90 * quarter);
    for (const char* level : {"-1", "-2"}) {
      // Each angle and level gets its own file name, because the batch only records the path here
      // and renders the file later.
      Doc t = convert(dir, {level, "-r", angle}, {small}, "turn" + angle + level + ".ps");
      ASSERT_EQ(t.r.status, 0) << t.r.describe();
      batch.add("turned " + angle + " " + level, t.path, small, 0, 1, 1, "turn " + std::to_string(quarter));
    }
  }
  // Nothing has been rendered before this call; the documents and the TIFF must still be in the
  // directory.
  batch.check(dir);
  // The automatic rotation stays for every later image of the run.
  Doc d = convert(dir, {"-r", "auto", "-w", "8.5", "-h", "11"}, {wide, small});
  ASSERT_EQ(d.r.status, 0) << d.r.describe();
  // The search is limited to the text from the second page on, so that the first page cannot
  // satisfy it. Without the assertion, a missing page would make substr throw.
  size_t second = d.text.find("%%Page: 2 2");
  ASSERT_NE(second, std::string::npos);
  EXPECT_TRUE(has(d.text.substr(second), "29.000000 37.000000 scale\n1 0 translate 90 rotate\n"));
}

// Splitting: pieces of the image on consecutive pages, numbered on, each
// showing the rows or columns its place asks for.
TEST(PixpostDsc, SplitPagesShowTheirPieces) {
  TempDir dir;
  RenderBatch batch;
  std::string tall = dir.file("tall.tif"), wide = dir.file("wide.tif");
  writeTiff(tall, {grey(30, 200)});
  writeTiff(wide, {grey(200, 30)});
  struct Piece {
    const char* mode;
    // Pixel positions, with `to` exclusive. One inch is 72 pixels here, so 200 rows give 0-72,
    // 72-144 and a short last piece 144-200. An overlap of 0.25 inch is 18 pixels and cuts the
    // step to 54: pieces start at 0, 54, 108 and 162, and the last is cut off at 200 instead of
    // running to 234.
    int from, to;
  };
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    std::string tif;
    std::vector<Piece> pieces;
  } cases[] = {
      {"vertical, 1 inch", {"-H", "1"}, tall, {{"rows", 0, 72}, {"rows", 72, 144}, {"rows", 144, 200}}},
      {"vertical with overlap", {"-H", "1", "-L", "0.25"}, tall,
       {{"rows", 0, 72}, {"rows", 54, 126}, {"rows", 108, 180}, {"rows", 162, 200}}},
      {"horizontal, 1 inch", {"-W", "1"}, wide, {{"cols", 0, 72}, {"cols", 72, 144}, {"cols", 144, 200}}},
      {"horizontal with overlap", {"-W", "1", "-L", "0.25"}, wide,
       {{"cols", 0, 72}, {"cols", 54, 126}, {"cols", 108, 180}, {"cols", 162, 200}}},
  };
  // Numbers the output files across cases and levels; reusing a name would leave the batch
  // rendering the wrong document.
  int k = 0;
  for (const auto& c : cases) {
    for (const char* level : {"-2", "-3"}) {
      SCOPED_TRACE(std::string(c.name) + " " + level);
      std::vector<std::string> opts = c.opts;
      opts.push_back(level);
      opts.push_back("-p");
      Doc d = convert(dir, opts, {c.tif}, "split" + std::to_string(k++) + ".ps");
      ASSERT_EQ(d.r.status, 0) << d.r.describe();
      std::vector<std::string> want;
      for (size_t i = 1; i <= c.pieces.size(); i++)
        want.push_back("%%Page: " + std::to_string(i) + " " + std::to_string(i));
      EXPECT_EQ(dsc(d.text, "%%Page:"), want);
      // The last of the matching lines is the trailer's; the first only says "(atend)".
      EXPECT_EQ(dsc(d.text, "%%Pages:").back(), "%%Pages: " + std::to_string(c.pieces.size()));
      EXPECT_EQ(gsPages(dir, d.path), static_cast<int>(c.pieces.size()));
      // Pieces are indexed from 0 but pages from 1. The tolerance is 0, so a piece that is off by
      // a single row or column of differing pixels fails.
      for (size_t i = 0; i < c.pieces.size(); i++)
        batch.add(std::string(c.name) + " " + level + " page " + std::to_string(i + 1), d.path, c.tif, 0,
                  static_cast<int>(i) + 1, 0,
                  std::string(c.pieces[i].mode) + " " + std::to_string(c.pieces[i].from) + " " +
                      std::to_string(c.pieces[i].to));
    }
  }
  batch.check(dir);
}

// Strings in `present` must all occur, in whatever order and place; none of those in `absent` may
// occur.
struct TextCase {
  const char* name;
  ImageSpec spec;
  std::vector<std::string> opts;
  std::vector<std::string> present, absent;
};

TEST(PixpostDsc, ImageDictionariesAndOperators) {
  TempDir dir;
  // 1728 is the default of the CCITT filter's Columns entry, so the dictionary may leave it out,
  // as it may BlackIs1, whose default is false. The copy below, 100 wide and MinIsBlack, needs
  // both written.
  ImageSpec fax = grey(1728, 40);
  fax.bps = 1;
  fax.photometric = PHOTOMETRIC_MINISWHITE;
  fax.compression = COMPRESSION_CCITTFAX4;
  fax.rowsPerStrip = 40;
  ImageSpec faxBlack = fax;
  faxBlack.photometric = PHOTOMETRIC_MINISBLACK;
  faxBlack.width = 100;
  // 40 rows in strips of 16 make 16, 16 and 8. The loop text recomputes im_h after each strip: 40
  // - 16 = 24 is capped to 16, then 40 - 32 = 8 is kept.
  ImageSpec strips = grey(37, 40);
  strips.rowsPerStrip = 16;
  // FlateDecode came with Level 3, so the same image must be decompressed for Level 2. When the
  // data passes through unchanged, the predictor has to be named in the filter's dictionary, or
  // the interpreter would show differences instead of pixels.
  ImageSpec deflate = grey(37, 29);
  deflate.compression = COMPRESSION_ADOBE_DEFLATE;
  deflate.predictor = 2;
  // The expected text steps by 16, so 50 by 37 pixels need 4 tiles across and 3 down, 12 in all.
  // im_x runs 0, 16, 32, 48 and goes back to 0 on reaching 64. The tiles cover 64 by 48, hence the
  // rectclip to the unit square.
  ImageSpec tiled = grey(50, 37);
  tiled.tiled = true;
  // Four bits give 16 palette entries, so both the highest index and the end of the Decode range
  // are 15.
  ImageSpec pal = grey(13, 9);
  pal.bps = 4;
  pal.photometric = PHOTOMETRIC_PALETTE;
  pal.colormap = true;
  // A row of 37 one-bit pixels is padded to whole bytes, which makes the Level 1 string 5 bytes
  // long.
  ImageSpec bw = grey(37, 29);
  bw.bps = 1;
  ImageSpec rgb = grey(5, 3);
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  // Interleaved RGB reads a row of 5 * 3 = 15 bytes into one string; separate planes need three
  // strings of 5 bytes and "true" as colorimage's multiple-source operand.
  ImageSpec planar = rgb;
  planar.planar = PLANARCONFIG_SEPARATE;
  TextCase cases[] = {
      {"Group 4 1728 wide", fax, {"-2"},
       {"\t<<\n\t /K -1\n\t /Rows 40\n\t>> /CCITTFaxDecode filter\n >> image\n", "  /Decode [0 1]\n"},
       {"/Columns", "/BlackIs1"}},
      {"Group 4 MinIsBlack", faxBlack, {"-2"}, {"\t /Columns 100\n", "\t /BlackIs1 true\n"}, {}},
      {"three strips", strips, {"-2"},
       {"/im_y 0 def\n/im_h 16 def\n{ % exec\n3 { % repeat\n /im_stream currentfile /ASCII85Decode filter def\n",
        "  /Height im_h\n  /ImageMatrix [ 37 0 0 -40 0 40 im_y sub ]\n",
        " im_stream status { im_stream flushfile } if\n /im_y im_y 16 add def\n"
        " /im_h 40 im_y sub dup 16 gt { pop 16 } if def\n} repeat\n}\nexec\n"},
       {}},
      {"one strip, hex", grey(37, 29), {"-2", "-8"},
       {"  /Height 29\n", "  /DataSource currentfile /ASCIIHexDecode filter\n >> image\n}\nexec\n"}, {"repeat"}},
      {"deflate at Level 2 is decoded", deflate, {"-2"}, {}, {"FlateDecode", "/Predictor"}},
      {"deflate at Level 3 passes", deflate, {"-3"},
       {"\t % PostScript Level 3 only.\n\t<<\n\t /Predictor 2\n\t /Columns 37\n\t /Colors 1\n\t /BitsPerComponent 8\n\t>>"
        " /FlateDecode filter"},
       {}},
      {"tiles with edges", tiled, {"-2"},
       {"0 0 1 1 rectclip\n/im_x 0 def\n/im_y 0 def\n{ % exec\n12 { % repeat\n",
        "  /ImageMatrix [ 50 0 0 -37 im_x neg 37 im_y sub ]\n",
        " /im_x im_x 16 add def\n im_x 50 ge {\n  /im_x 0 def\n /im_y im_y 16 add def\n } if\n} repeat\n"},
       {}},
      {"4-bit palette", pal, {"-2", "-8"}, {"[ /Indexed /DeviceRGB 15 <\n  ", "] setcolorspace\n", "  /Decode [0 15]\n"},
       {}},
      {"interpolation off", grey(5, 5), {"-2", "-i", "0"}, {"  /Interpolate false\n"}, {}},
      {"Level 1 grey", grey(37, 29), {"-1"},
       {"%ImageData: 37 29 8 1 0 1 2 \"image\"\n/scanLine 37 string def\n37 29 8\n[37 0 0 -29 0 29]\n"
        "{currentfile scanLine readhexstring pop} bind\nimage\n"},
       {}},
      {"Level 1 imagemask takes a polarity", bw, {"-1", "-m"},
       {"\"imagemask\"\n/scanLine 5 string def\n37 29 false\n", "bind\nimagemask\n"}, {}},
      {"Level 1 RGB", rgb, {"-1"},
       {"/colorimage where {pop} {\n", "%ImageData: 5 3 8 3 0 1 2 \"false 3 colorimage\"\n/line 15 string def\n"},
       {}},
      {"Level 1 planar RGB", planar, {"-1"},
       {"/line0 5 string def\n/line1 5 string def\n/line2 5 string def\n5 3 8\n[5 0 0 -3 0 3] \n"
        "{currentfile line0 readhexstring pop}bind\n",
        "true 3 colorimage\n"},
       {"/bwproc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tif = dir.file("in.tif");
    ImageSpec s = c.spec;
    writeTiff(tif, {s});
    Doc d = convert(dir, c.opts, {tif});
    ASSERT_EQ(d.r.status, 0) << d.r.describe();
    // The head of the document is printed with the failure, as it holds the operators and
    // dictionaries being compared.
    for (const auto& p : c.present) EXPECT_TRUE(has(d.text, p)) << "missing: " << p << "\n" << d.text.substr(0, 1500);
    for (const auto& a : c.absent) EXPECT_FALSE(has(d.text, a)) << "unexpected: " << a;
    EXPECT_EQ(gsCheck(d.path), "");
  }
}

// The data lines between the operators and "%%Trailer"-bound page end.
std::string dataAfter(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  // A missing marker gives "", which cannot equal the non-empty data the callers expect.
  if (at == std::string::npos) return "";
  at += marker.size();
  // If the closing text is not found, end is npos and substr returns the rest of the document, so
  // the comparison fails with the surplus on show.
  size_t end = text.find("end\ngrestore\n", at);
  return text.substr(at, end - at);
}

TEST(PixpostDsc, Ascii85AndHexLineShapes) {
  TempDir dir;
  Image ones;
  ones.width = 72;
  ones.length = 1;
  // The two hex digits of 0x41 differ, so swapped nibbles would show in the hexadecimal checks.
  ones.data.assign(72, 0x41);
  ImageSpec s = grey(72, 1);
  // Only a pointer is stored, so the Image must stay alive until writeTiff has run.
  s.pixels = &ones;
  std::string tif = dir.file("ones.tif");
  writeTiff(tif, {s});
  // 72 bytes: 18 groups of 5, the line ended once its 72 are spent (after
  // 75 characters), then the end marker.
  Doc d = convert(dir, {"-2"}, {tif});
  ASSERT_EQ(d.r.status, 0) << d.r.describe();
  std::string a85 = dataAfter(d.text, "}\nexec\n");
  // In base 85 the value 1094795585 has the digits 20, 82, 58, 68 and 5; adding 33 to each gives
  // these characters.
  std::string group = "5s[e&";  // 0x41414141, as Python's base64.a85encode gives it
  std::string first, second;
  // Fourteen groups make 70 characters and leave 2 of the 72, so a fifteenth still goes on the
  // line and takes it to 75. The other three go on the next line.
  for (int i = 0; i < 15; i++) first += group;
  for (int i = 0; i < 3; i++) second += group;
  EXPECT_EQ(a85, first + "\n" + second + "~>\n");
  // Hexadecimal: 36 bytes a line at Level 2.
  d = convert(dir, {"-2", "-8"}, {tif});
  // Builds "4141..." for 36 bytes, so the 72 bytes fill two lines exactly and the filter's end
  // marker ">" stands on a line of its own.
  std::string hexline(72, '4');
  for (size_t i = 1; i < 72; i += 2) hexline[i] = '1';
  EXPECT_EQ(dataAfter(d.text, "}\nexec\n"), hexline + "\n" + hexline + "\n>\n");
  // Level 1: at most 35 bytes a line, a new line before the unit that does
  // not fit.
  d = convert(dir, {"-1"}, {tif});
  // The Level 1 data follows the image operator itself, hence the other marker. 72 bytes split
  // into 35, 35 and 2, which is 70, 70 and 4 digits. No ">" follows, since readhexstring stops
  // when its string is full.
  std::string data = dataAfter(d.text, "bind\nimage\n");
  EXPECT_EQ(data, hexline.substr(0, 70) + "\n" + hexline.substr(0, 70) + "\n" + hexline.substr(0, 4) + "\n");

  // Zeros: "z" for a whole group, "!!!!" for the last three bytes.
  Image zeros;
  zeros.width = 7;
  zeros.length = 1;
  // Seven bytes are one whole group of four and a rest of three. A rest of n bytes is written as n
  // + 1 characters, and the "z" shorthand is not allowed for it, so three zeros become four "!".
  zeros.data.assign(7, 0);
  ImageSpec z = grey(7, 1);
  z.pixels = &zeros;
  writeTiff(tif, {z});
  d = convert(dir, {"-2"}, {tif});
  EXPECT_EQ(dataAfter(d.text, "}\nexec\n"), "z!!!!~>\n");
  EXPECT_EQ(gsCheck(d.path), "");
}

}  // namespace
