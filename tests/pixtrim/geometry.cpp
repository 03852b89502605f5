// pixtrim's geometry: windows from each edge, zones, regions, units, page
// sections, export modes and numbered file names, image lists.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace pttest;

namespace {

// Seven rows per strip means most fixtures span several strips. 200 rows make 28 full strips and a
// last one of 4, so a window can begin or end in the middle of a strip.
ImageSpec gray(uint32_t w, uint32_t h, uint32_t seed = 1) {
  ImageSpec s;
  s.width = w;
  s.length = h;
  s.rowsPerStrip = 7;
  s.seed = seed;
  return s;
}

// Resolution tags for a fixture.
std::function<void(TIFF*)> resolution(float x, float y, uint16_t unit) {
  // The values are captured by copy because the returned function runs later, when the fixture is
  // written, and the parameters are gone by then.
  return [=](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, x);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, y);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
  };
}

// One row of a window table: a single run of the program. The size of `outputs` is also the number
// of directories the result must have, so a missing or surplus entry fails the row.
struct Window {
  std::string what;
  std::vector<std::string> args;
  std::vector<std::string> outputs;  // checker operations per output directory
};

// Runs the program once per row and gathers one job per expected directory, then checks the pixels
// of all rows in a single checker process.
void runWindows(const std::string& in, const std::vector<Window>& table) {
  // The output files live here and are read only by the final pixel check, so this directory must
  // outlast the loop.
  Scratch d;
  std::vector<Job> jobs;
  for (size_t k = 0; k < table.size(); k++) {
    const Window& w = table[k];
    // The row index keeps the outputs apart. They must all still exist when the checker reads them
    // after the loop.
    std::string out = d.file("w" + std::to_string(k) + ".tif");
    RunResult r = pixtrim(cat(w.args, {in, out}));
    std::string what = w.what + " (" + joined(w.args) + ")";
    EXPECT_EQ(r.status, 0) << what << "\n" << r.describe();
    // A failed run is already reported and may have left no file, so it queues no jobs. The other
    // rows still run.
    if (r.status != 0) continue;
    // The leading space separates this word from the operations before it, as in "crop=0,0,99,49
    // pages=1".
    std::string count = " pages=" + std::to_string(w.outputs.size());
    for (size_t o = 0; o < w.outputs.size(); o++)
      jobs.push_back({what, in, 0, out, static_cast<int>(o), w.outputs[o] + count});
  }
  // Must be called while the scratch directory above still exists.
  expectPixels(jobs);
}

TEST(PixtrimGeometry, WindowsFromEachEdge) {
  Scratch d;
  std::string in = d.file("in.tif");
  writeTiff(in, {gray(300, 200)});
  // Expected rectangles are 0-based and inclusive, while -z counts from 1: region 1,1,10,10 is
  // crop 0,0,9,9. Margins come as top, left, bottom, right, so 10,20,30,40 on 300 x 200 leaves
  // columns 20 to 259 and rows 10 to 169. A width or length is then measured inside what the
  // margins leave: 50 rows from the bottom are 120 to 169.
  runWindows(in, {
      {"100 wide from the right", {"-E", "right", "-X", "100"}, {crop(200, 0, 299, 199)}},
      {"50 long from the bottom", {"-E", "bottom", "-Y", "50"}, {crop(0, 150, 299, 199)}},
      {"from the top and left", {"-X", "100", "-Y", "50"}, {crop(0, 0, 99, 49)}},
      {"from the left", {"-E", "left", "-X", "10", "-Y", "20"}, {crop(0, 0, 9, 19)}},
      // exactly one column less than the image: not one more
      {"299 of 300 from the right", {"-E", "right", "-X", "299"}, {crop(1, 0, 299, 199)}},
      {"199 of 200 from the bottom", {"-E", "bottom", "-Y", "199"}, {crop(0, 1, 299, 199)}},
      // overshooting requests are clamped to the image, from every edge
      {"300 rows from the bottom of 200", {"-E", "bottom", "-Y", "300"}, {crop(0, 0, 299, 199)}},
      {"400 columns from the right of 300", {"-E", "right", "-X", "400"}, {crop(0, 0, 299, 199)}},
      {"400 columns from the left of 300", {"-E", "left", "-X", "400"}, {crop(0, 0, 299, 199)}},
      {"300 rows from the top of 200", {"-Y", "300"}, {crop(0, 0, 299, 199)}},
      {"margins only", {"-m", "10,20,30,40"}, {crop(20, 10, 259, 169)}},
      {"margins and 50 from the bottom", {"-m", "10,20,30,40", "-E", "bottom", "-Y", "50"}, {crop(20, 120, 259, 169)}},
      {"margins and 100 from the right", {"-m", "10,20,30,40", "-E", "right", "-X", "100"}, {crop(160, 10, 259, 169)}},
      {"margins and more than fits from the right", {"-m", "10,20,30,40", "-E", "right", "-X", "250"},
       {crop(20, 10, 259, 169)}},
      {"margins and more than fits from the bottom", {"-m", "10,20,30,40", "-E", "bottom", "-Y", "250"},
       {crop(20, 10, 259, 169)}},
      {"two margins", {"-m", "1,2"}, {crop(2, 1, 299, 199)}},
      {"margins with colons", {"-m", "1:2:3:4"}, {crop(2, 1, 295, 196)}},
      {"region 1,1 to 10,10", {"-z", "1,1,10,10"}, {crop(0, 0, 9, 9)}},
      {"region cut at the image edge", {"-z", "290,190,400,400"}, {crop(289, 189, 299, 199)}},
      {"the last pixel", {"-z", "300,200,300,200"}, {crop(299, 199, 299, 199)}},
      {"the last column, rotated", {"-z", "300,1,300,200", "-R", "90"}, {crop(299, 0, 299, 199) + " rot=90"}},
      {"regions win over zones", {"-z", "5,5,20,20", "-Z", "1:2"}, {crop(4, 4, 19, 19)}},
      {"two regions stacked", {"-z", "1,1,50,10:101,11,150,30"}, {"vcat=" + rect(0, 0, 49, 9) + ";" + rect(100, 10, 149, 29)}},
      {"two regions side by side", {"-E", "left", "-z", "1,1,50,10:101,11,150,20"},
       {"hcat=" + rect(0, 0, 49, 9) + ";" + rect(100, 10, 149, 19)}},
  });
}

TEST(PixtrimGeometry, Zones) {
  Scratch d;
  std::string in = d.file("in.tif");
  // The tall image serves zones counted from the top or bottom, the wide one below zones counted
  // from the left or right.
  writeTiff(in, {gray(50, 100)});
  std::string wide = d.file("wide.tif");
  writeTiff(wide, {gray(100, 20)});
  // Zone k:n is part k of n, counted from the chosen edge. 100 rows do not divide by 3, so the
  // thirds are 33, 33 and 34 rows, the last running to the image edge. With margins 10,5,10,5 the
  // 80 remaining rows are halved, giving 10 to 49 and 50 to 89. Divided mode writes one directory
  // per zone; without it the zones are joined into one image.
  runWindows(in, {
      {"thirds from the top", {"-e", "divided", "-Z", "1:3,2:3,3:3"},
       {crop(0, 0, 49, 32), crop(0, 33, 49, 65), crop(0, 66, 49, 99)}},
      {"halves from the bottom", {"-e", "divided", "-E", "bottom", "-Z", "1:2,2:2"}, {crop(0, 50, 49, 99), crop(0, 0, 49, 49)}},
      {"zones inside margins", {"-e", "divided", "-m", "10,5,10,5", "-Z", "1:2,2:2"},
       {crop(5, 10, 44, 49), crop(5, 50, 44, 89)}},
      {"zones combined from the top", {"-Z", "1:4,4:4"}, {"vcat=" + rect(0, 0, 49, 24) + ";" + rect(0, 75, 49, 99)}},
      {"repeated -Z adds zones", {"-e", "divided", "-Z", "1:3", "-Z", "3:3"}, {crop(0, 0, 49, 32), crop(0, 66, 49, 99)}},
  });
  // A quarter of 100 columns is 25. Counted from the right, zone 1:4 is columns 75 to 99 and zone
  // 4:4 is columns 0 to 24.
  runWindows(wide, {
      {"quarters from the right", {"-e", "divided", "-E", "right", "-Z", "1:4,4:4"}, {crop(75, 0, 99, 19), crop(0, 0, 24, 19)}},
      {"quarters from the left", {"-e", "divided", "-E", "left", "-Z", "2:4,3:4"}, {crop(25, 0, 49, 19), crop(50, 0, 74, 19)}},
  });
}

TEST(PixtrimGeometry, UnitsOfMeasure) {
  Scratch d;
  std::string inch = d.file("inch.tif"), cm = d.file("cm.tif");
  ImageSpec s = gray(300, 200);
  // The two resolutions differ so that swapped axes would show: 0.5 inch is 50 columns across but
  // only 25 rows down.
  s.extraTags = resolution(100, 50, RESUNIT_INCH);
  writeTiff(inch, {s});
  s.extraTags = resolution(40, 40, RESUNIT_CENTIMETER);
  writeTiff(cm, {s});
  // Margins start with the top: 0.2 in x 50 is 10 rows, and 0.3 in x 100 is 30 columns on the
  // left. The inch region 0.5,1 to 1,2 becomes pixels 50,50 to 100,100 counted from 1, hence 49 to
  // 99 in both directions.
  runWindows(inch, {
      {"inches on an inch image", {"-U", "in", "-X", "0.5", "-Y", "0.5"}, {crop(0, 0, 49, 24)}},
      {"inch margins", {"-U", "in", "-m", "0.2,0.3"}, {crop(30, 10, 299, 199)}},
      {"inch region", {"-U", "in", "-z", "0.5,1,1,2"}, {crop(49, 49, 99, 99)}},
      {"pixels", {"-U", "px", "-X", "30", "-Y", "20"}, {crop(0, 0, 29, 19)}},
  });
  // Fractions of a pixel are dropped: 50.8 gives 50 columns, and 0.25 x 2.54 x 40 = 25.4 gives 25
  // rows.
  runWindows(cm, {
      // 0.5 in x 2.54 cm/in x 40 px/cm = 50.8 px
      {"inches on a centimetre image", {"-U", "in", "-X", "0.5", "-Y", "0.25"}, {crop(0, 0, 49, 24)}},
      {"centimetres", {"-U", "cm", "-X", "1.5", "-Y", "2"}, {crop(0, 0, 59, 79)}},
  });
  std::string none = d.file("none.tif");
  // This fixture sets no resolution tags, so inches cannot be turned into pixels and the run must
  // fail with advice to use pixels.
  writeTiff(none, {gray(300, 200)});
  RunResult r = pixtrim({"-U", "in", "-X", "1", none, d.file("out.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_TRUE(contains(r.err, "Cannot compute margins or fixed size sections without image resolution")) << r.err;
  EXPECT_TRUE(contains(r.err, "Specify units in pixels and try again")) << r.err;
}

TEST(PixtrimGeometry, MarginsThatLeaveNothing) {
  Scratch d;
  std::string in = d.file("in.tif");
  writeTiff(in, {gray(300, 200)});
  struct Row {
    std::string margins, message;
  };
  // Two kinds of failure with different messages. The first two rows exceed the image by one pixel
  // (150 + 151 = 301 of 300 columns, 100 + 101 = 201 of 200 rows). The last two use it up exactly
  // and leave a window of zero width or length.
  for (const Row& row : {Row{"0,150,0,151", "Combined left and right margins exceed image width"},
                         Row{"100,0,101,0", "Combined top and bottom margins exceed image length"},
                         Row{"0,150,0,150", "Invalid left/right margins and /or image crop width requested"},
                         Row{"100,0,100,0", "Invalid top/bottom margins and /or image crop length requested"}}) {
    RunResult r = pixtrim({"-m", row.margins, in, d.file("out.tif")});
    EXPECT_EQ(r.status, 255) << row.margins << "\n" << r.describe();
    EXPECT_TRUE(contains(r.err, row.message)) << row.margins << "\n" << r.err;
  }
}

// ---------------------------------------------------------------- sections

TEST(PixtrimSections, GridCountSizesAndResolution) {
  Scratch d;
  std::string in = d.file("in.tif");
  // Neither side is even, so a 2:2 grid cannot be equal: columns of 401 and 400, rows of 301 and
  // 300.
  ImageSpec s = gray(801, 601);
  s.extraTags = resolution(100, 100, RESUNIT_INCH);
  writeTiff(in, {s});
  // `crops` lists the sections in output order, left to right and then down. `xres` is compared
  // with both the horizontal and the vertical tag of every section.
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> sizes, crops;
    std::string xres;
  };
  // Section sizes are rounded up and the last column or row takes what is left: three rows of 601
  // are 201, 201 and 199. A single number, as in -S 3, means that many both across and down, while
  // 2:1 is two across and one down. Pages of 4x3 inches are 400 x 300 pixels, so 801 x 601 needs
  // three each way, the last only one pixel wide or long.
  const std::vector<Row> table = {
      {{"-S", "2:2"},
       {"801x601"},  // replaced below
       {crop(0, 0, 400, 300), crop(401, 0, 800, 300), crop(0, 301, 400, 600), crop(401, 301, 800, 600)},
       "100 1"},
      {{"-S", "2,2", "-H", "300", "-V", "300"},
       {},
       {crop(0, 0, 400, 300), crop(401, 0, 800, 300), crop(0, 301, 400, 600), crop(401, 301, 800, 600)},
       "300 1"},
      {{"-S", "3"},
       {},
       {crop(0, 0, 266, 200), crop(267, 0, 533, 200), crop(534, 0, 800, 200), crop(0, 201, 266, 401),
        crop(267, 201, 533, 401), crop(534, 201, 800, 401), crop(0, 402, 266, 600), crop(267, 402, 533, 600),
        crop(534, 402, 800, 600)},
       "100 1"},
      // sections of a selection are cut from the selection
      {{"-z", "1,1,400,300", "-S", "2:1"}, {}, {crop(0, 0, 199, 299), crop(200, 0, 399, 299)}, "100 1"},
      // a custom page of 4 x 3 inches at 100 pixels per inch
      {{"-P", "4x3"}, {}, {crop(0, 0, 399, 299), crop(400, 0, 799, 299), crop(800, 0, 800, 299), crop(0, 300, 399, 599),
                           crop(400, 300, 799, 599), crop(800, 300, 800, 599), crop(0, 600, 399, 600),
                           crop(400, 600, 799, 600), crop(800, 600, 800, 600)},
       "100 1"},
  };
  std::vector<Job> jobs;
  for (size_t k = 0; k < table.size(); k++) {
    const Row& row = table[k];
    std::string out = d.file("s" + std::to_string(k) + ".tif");
    RunResult r = pixtrim(cat(row.args, {in, out}));
    std::string what = joined(row.args);
    // Stops the whole test at the first failed run, so jobs gathered from earlier rows are then
    // not checked.
    ASSERT_EQ(r.status, 0) << what << "\n" << r.describe();
    EXPECT_EQ(pages(out), row.crops.size()) << what;
    auto tags = tifffileTags(out);
    // Bounded by both sizes, so that a file with too few directories is reported by the count
    // above and not read past its end.
    for (size_t p = 0; p < row.crops.size() && p < tags.size(); p++) {
      // An absent tag reads as empty text and fails the comparison.
      EXPECT_EQ(tags[p][TIFFTAG_XRESOLUTION], row.xres) << what << " section " << p;
      EXPECT_EQ(tags[p][TIFFTAG_YRESOLUTION], row.xres) << what << " section " << p;
      // Job labels count sections from 1, while the checker's page index counts from 0.
      jobs.push_back({what + " section " + std::to_string(p + 1), in, 0, out, static_cast<int>(p), row.crops[p]});
    }
  }
  expectPixels(jobs);
}

// Sections of samples that are not whole bytes start at any bit of the
// source row (the second column of 401 one-bit pixels at bit 1 of byte 50).
TEST(PixtrimSections, SubByteSectionsAreBitExact) {
  Scratch d;
  std::vector<Job> jobs;
  // At one sample per pixel, column 401 starts at bit 401 x bps: bit 2 of byte 100 for 2 bits, and
  // bit 4 of byte 601 for 12 bits.
  for (uint16_t bps : {1, 2, 4, 12})
    for (uint16_t spp : {1, 3}) {
      ImageSpec s = gray(801, 21);
      s.bps = bps;
      s.spp = spp;
      s.photometric = spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
      s.seed = bps + spp;
      // Sections need a resolution even when only their number is given; NoResolutionIsRefused
      // covers the run without one.
      s.extraTags = resolution(100, 100, RESUNIT_INCH);
      std::string tag = std::to_string(bps) + "x" + std::to_string(spp);
      std::string in = d.file(tag + ".tif");
      writeTiff(in, {s});
      std::string out = d.file(tag + "-s.tif");
      // Rotation comes before the cut, so the grid is laid over the rotated image.
      RunResult r = pixtrim({"-S", "2:2", "-R", "90", in, out});
      ASSERT_EQ(r.status, 0) << tag << "\n" << r.describe();
      // the rotated image is 21 x 801: sections of 11 x 401
      const std::string crops[] = {crop(0, 0, 10, 400), crop(11, 0, 20, 400), crop(0, 401, 10, 800),
                                   crop(11, 401, 20, 800)};
      // The words keep the program's order: rotate first, then crop in rotated coordinates.
      for (int p = 0; p < 4; p++)
        jobs.push_back({tag + " section " + std::to_string(p + 1), in, 0, out, p, "rot=90 " + crops[p] + " pages=4"});
      // Reusing the variable is harmless to the jobs already queued, since each holds its own copy
      // of the path.
      out = d.file(tag + "-c.tif");
      // Without rotation only the second column is checked. It is the one that starts inside a
      // byte for these sample sizes.
      r = pixtrim({"-S", "2:1", in, out});
      ASSERT_EQ(r.status, 0) << tag << "\n" << r.describe();
      jobs.push_back({tag + " second column", in, 0, out, 1, crop(401, 0, 800, 20) + " pages=2"});
    }
  expectPixels(jobs);
}

TEST(PixtrimSections, PaperSizeWithAutomaticOrientation) {
  Scratch d;
  std::string in = d.file("in.tif");
  // A square of 1100 pixels makes both orientations of an 8.5 x 11 inch page at 100 pixels per
  // inch need two pages.
  ImageSpec s = gray(1100, 1100);
  s.rowsPerStrip = 64;
  s.extraTags = resolution(100, 100, RESUNIT_INCH);
  writeTiff(in, {s});
  std::string out = d.file("out.tif");
  // portrait would need 2 x 1 pages of 850 x 1100, landscape 1 x 2: a tie,
  // and ties choose landscape
  RunResult r = pixtrim({"-P", "letter", "-H", "100", "-V", "100", "-O", "auto", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The sizes tell the orientations apart: landscape pages are 1100 wide, the second holding the
  // remaining 1100 - 850 = 250 rows. Portrait would give 850x1100 and 250x1100.
  EXPECT_EQ(sizes(out), (std::vector<std::string>{"1100x850", "1100x250"}));
  expectPixels({{"letter auto 1", in, 0, out, 0, crop(0, 0, 1099, 849)},
                {"letter auto 2", in, 0, out, 1, crop(0, 850, 1099, 1099)}});
}

// Sections of separately exported selections have no single source: the
// request is refused before anything is written.
TEST(PixtrimSections, SectionsOfSeparateSelectionsAreRefused) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s = gray(80, 60);
  s.extraTags = resolution(100, 100, RESUNIT_INCH);
  writeTiff(in, {s});
  for (const char* mode : {"divided", "multiple", "separated"}) {
    std::string out = d.file(std::string(mode) + ".tif");
    RunResult r = pixtrim({"-e", mode, "-z", "1,1,20,20:30,30,60,50", "-S", "2", in, out});
    EXPECT_EQ(r.status, 255) << mode << "\n" << r.describe();
    EXPECT_FALSE(r.err.empty()) << mode;
    // Depending on the mode the output would be the operand itself or a numbered name, so both
    // must be absent.
    EXPECT_FALSE(fileExists(out)) << mode;
    EXPECT_FALSE(fileExists(d.file(std::string(mode) + "-001.tif"))) << mode;
  }
}

// -r sets the output strips, also for strip inputs.
TEST(PixtrimSections, RowsPerStripOption) {
  Scratch d;
  std::string in = d.file("in.tif");
  // The input has 7 rows per strip, so the 3 expected in the output (tag 278, RowsPerStrip) can
  // only come from the option.
  writeTiff(in, {gray(80, 60)});
  std::string out = d.file("out.tif");
  RunResult r = pixtrim({"-r", "3", "-R", "90", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  expectPixels({{"-r 3 -R 90", in, 0, out, 0, "rot=90 tag=278:3"}});
}

TEST(PixtrimSections, NoResolutionIsRefused) {
  Scratch d;
  std::string in = d.file("in.tif");
  // The same image size and grid as in the first sections test, but without resolution tags.
  writeTiff(in, {gray(801, 601)});
  RunResult r = pixtrim({"-S", "2:2", in, d.file("out.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_TRUE(contains(r.err, "Invalid horizontal or vertical resolution specified or read from input image")) << r.err;
}

// ------------------------------------------------- export modes and names

TEST(PixtrimExport, ModesFilesAndNames) {
  Scratch d;
  std::string a = d.file("a.tif"), b = d.file("b.tif");
  // The widths 40 to 43 differ across both files, so a page size alone tells which input image a
  // page came from.
  writeTiff(a, {gray(40, 30, 1), gray(41, 30, 2)});
  writeTiff(b, {gray(42, 30, 3), gray(43, 30, 4)});
  // One run over both inputs. `operand` is the output name given to the program, relative to the
  // case's own directory, and `files` may list just a sample of the files written.
  struct Row {
    std::string what;
    std::vector<std::string> args;
    std::string operand;
    // file name -> page sizes
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
  };
  // Combined and divided write one file. Image and multiple write one file per input image,
  // numbered across both inputs. Separated writes one per selection, so 4 images with 2 zones end
  // at 008. The number goes before the extension: a name without one gets .tiff, and .TIFF becomes
  // .TIF.
  const std::vector<Row> table = {
      {"combined", {}, "out.tif", {{"out.tif", {"40x30", "41x30", "42x30", "43x30"}}}},
      {"combined with zones", {"-E", "left", "-Z", "1:2,2:2"}, "out.tif", {{"out.tif", {"40x30", "41x30", "42x30", "43x30"}}}},
      {"divided", {"-e", "divided", "-z", "1,1,10,10:1,1,20,5"}, "out.tif",
       {{"out.tif", {"10x10", "20x5", "10x10", "20x5", "10x10", "20x5", "10x10", "20x5"}}}},
      {"image", {"-e", "image"}, "out.tif",
       {{"out-001.tif", {"40x30"}}, {"out-002.tif", {"41x30"}}, {"out-003.tif", {"42x30"}}, {"out-004.tif", {"43x30"}}}},
      {"image without extension", {"-e", "i"}, "out", {{"out-001.tiff", {"40x30"}}, {"out-004.tiff", {"43x30"}}}},
      {"image with upper-case extension", {"-e", "IMAGE"}, "scan.TIFF", {{"scan-001.TIF", {"40x30"}}, {"scan-004.TIF", {"43x30"}}}},
      {"image with a .tif directory", {"-e", "image"}, "my.tifs/out",
       {{"my.tifs/out-001.tiff", {"40x30"}}, {"my.tifs/out-004.tiff", {"43x30"}}}},
      {"multiple", {"-e", "multiple", "-z", "1,1,10,10:1,1,20,5"}, "out.tif",
       {{"out-001.tif", {"10x10", "20x5"}}, {"out-004.tif", {"10x10", "20x5"}}}},
      {"separated zones", {"-e", "separated", "-Z", "1:2,2:2"}, "out.tif",
       {{"out-001.tif", {"40x15"}}, {"out-002.tif", {"40x15"}}, {"out-003.tif", {"41x15"}}, {"out-008.tif", {"43x15"}}}},
  };
  for (size_t k = 0; k < table.size(); k++) {
    const Row& row = table[k];
    // Several rows write out-001.tif, so each gets its own directory. Otherwise a file from an
    // earlier row could satisfy a later one or break the checks for absent files.
    std::string dir = d.file("r" + std::to_string(k));
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/my.tifs").c_str(), 0755);
    RunResult r = pixtrim(cat(row.args, {a, b, dir + "/" + row.operand}));
    ASSERT_EQ(r.status, 0) << row.what << "\n" << r.describe();
    // A missing file yields an empty list of sizes and so fails here as a mismatch.
    for (const auto& [name, want] : row.files) EXPECT_EQ(sizes(dir + "/" + name), want) << row.what << ": " << name;
    // The ".tif" inside the directory name must not be taken for the extension of the file.
    if (row.operand == "my.tifs/out") { EXPECT_FALSE(fileExists(dir + "/my-001.tifs")) << row.what; }
    // Picks the rows with numbered outputs. Where a single file is expected, the operand is that
    // file.
    if (row.files.size() > 1 && row.files[0].first != row.operand) {
      EXPECT_FALSE(fileExists(dir + "/" + row.operand)) << row.what << ": the operand itself is not written";
    }
  }
  // the pixels of a separated selection of the second file
  std::string dir = d.file("r8");
  // Directory r8 is the table's last row, so adding or moving rows changes this index. File number
  // 8 is (4 - 1) x 2 + 2: the fourth image is page 1 of the second input, 43 pixels wide, and its
  // second zone is rows 15 to 29.
  expectPixels({{"separated zone 2 of image 4", b, 1, dir + "/out-008.tif", 0, crop(0, 15, 42, 29)}});
}

// PageNumber of the written directories, for inputs that carry one.
TEST(PixtrimExport, PageNumbers) {
  Scratch d;
  std::string in = d.file("in.tif");
  std::vector<ImageSpec> specs;
  for (uint16_t i = 0; i < 3; i++) {
    ImageSpec s = gray(30, 20, i + 1);
    // Captures `i` by copy because the function runs only when the file is written, after the
    // loop. The tag takes two 16-bit values, the page number and the total, hence the typed 3.
    s.extraTags = [i](TIFF* t) { TIFFSetField(t, TIFFTAG_PAGENUMBER, i, uint16_t{3}); };
    specs.push_back(s);
  }
  writeTiff(in, specs);
  struct Row {
    std::vector<std::string> args;
    std::string file;
    std::vector<std::string> numbers;
  };
  // In one file the number follows the input image and the total counts the directories: 3 images
  // with 2 regions give "0 6" twice, then "1 6" twice. In numbered files the number stays 0 and
  // the total is that of the single file, 2 for multiple and 1 for separated.
  for (const Row& row : {Row{{}, "c.tif", {"0 3", "1 3", "2 3"}},
                         Row{{"-e", "divided", "-z", "1,1,5,5:6,6,10,10"}, "d.tif", {"0 6", "0 6", "1 6", "1 6", "2 6", "2 6"}},
                         Row{{"-e", "multiple", "-z", "1,1,5,5:6,6,10,10"}, "m-002.tif", {"0 2", "0 2"}},
                         Row{{"-e", "separated", "-z", "1,1,5,5:6,6,10,10"}, "s-004.tif", {"0 1"}}}) {
    // The operand is the first letter of the file to inspect: "m-002.tif" is produced by running
    // with "m.tif".
    std::string operand = d.file(row.file.substr(0, 1) + ".tif");
    RunResult r = pixtrim(cat(row.args, {in, operand}));
    ASSERT_EQ(r.status, 0) << joined(row.args) << "\n" << r.describe();
    std::vector<std::string> got;
    for (auto& page : tifffileTags(d.file(row.file))) got.push_back(page[TIFFTAG_PAGENUMBER]);
    EXPECT_EQ(got, row.numbers) << joined(row.args);
  }
}

// ------------------------------------------------------------- image lists

TEST(PixtrimImageList, ListsRangesAndWords) {
  Scratch d;
  std::string in = d.file("five.tif");
  std::vector<ImageSpec> specs;
  // Image n is 10 + n pixels wide, so the output sizes show which images were chosen and in what
  // order.
  for (uint32_t i = 0; i < 5; i++) specs.push_back(gray(11 + i, 9, i + 1));
  writeTiff(in, specs);
  struct Row {
    std::string list;
    std::vector<std::string> sizes;
  };
  // Image numbers count from 1, `last` is 5 here, and a range may be written with a dash or a
  // colon.
  for (const Row& row : {Row{"2,last", {"12x9", "15x9"}}, Row{"1-3,last", {"11x9", "12x9", "13x9", "15x9"}},
                         Row{"odd", {"11x9", "13x9", "15x9"}}, Row{"even", {"12x9", "14x9"}},
                         Row{"2:4", {"12x9", "13x9", "14x9"}}, Row{"4-last", {"14x9", "15x9"}}, Row{"3", {"13x9"}}}) {
    // Every row writes to the same name, so the sizes match only if each run replaces the file
    // left by the previous one.
    std::string out = d.file("out.tif");
    RunResult r = pixtrim({"-N", row.list, in, out});
    ASSERT_EQ(r.status, 0) << row.list << "\n" << r.describe();
    EXPECT_EQ(sizes(out), row.sizes) << "-N " << row.list;
  }
  RunResult r = pixtrim({"-N", "7", in, d.file("seven.tif")});
  // An image number out of range ends with status 1, unlike the 255 of the refused margins and
  // sections.
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.err, "Invalid image number 7, File contains only 5 images")) << r.err;
}

// One list for several files: the same images of each file.
TEST(PixtrimImageList, EachFileGetsTheList) {
  Scratch d;
  std::string a = d.file("a.tif"), b = d.file("b.tif");
  writeTiff(a, {gray(11, 9, 1), gray(12, 9, 2), gray(13, 9, 3)});
  // One image more than the first file, so `last` must be worked out per file: image 3 of the
  // first and image 4 of the second.
  writeTiff(b, {gray(21, 9, 4), gray(22, 9, 5), gray(23, 9, 6), gray(24, 9, 7)});
  std::string out = d.file("out.tif");
  RunResult r = pixtrim({"-N", "2,last", a, b, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(sizes(out), (std::vector<std::string>{"12x9", "13x9", "22x9", "24x9"}));
}

// A range reaches its end: images 1025 to 2000 are processed too.
TEST(PixtrimImageList, LongRangeReachesItsEnd) {
  Scratch d;
  std::string in = d.file("many.tif");
  std::vector<ImageSpec> specs;
  for (uint32_t i = 0; i < 2000; i++) {
    // Small images keep 2000 of them cheap while sizes still vary, with widths of 1 to 13 and
    // lengths of 1 to 10. Image 1025 (i = 1024) is 11 x 6.
    ImageSpec s = gray(1 + i % 13, 1 + i / 200, i);
    s.rowsPerStrip = 0;
    specs.push_back(s);
  }
  // The returned images serve as the reference, so this test compares directly and does not start
  // the pixel checker.
  std::vector<Image> imgs = writeTiff(in, specs);
  std::string out = d.file("out.tif");
  RunResult r = pixtrim({"-N", "1-2000", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<Image> got = readTiff(out);
  // Must stop the test on a wrong count, because the loop below indexes up to image 2000.
  ASSERT_EQ(got.size(), 2000u);
  // Checks the first and last image and the two on either side of the 1024 boundary; index 1024 is
  // image 1025.
  for (size_t i : {0u, 1023u, 1024u, 1999u}) EXPECT_EQ(firstDifference(got[i], imgs[i]), "") << "image " << i + 1;
}

}  // namespace
