// pixtrim's command line: the usage text, the option grammar and its
// refusals, the version report and the diagnostic dumps.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "usage_texts.h"

using namespace pttest;

namespace {

// Each usage check compares the whole of stderr with this text, so a single changed character in
// it fails the test.
std::string usageText() { return pixtest::usageText("pixtrim"); }

// Asking for help, naming only one file and naming none all end alike: status 255, the usage on
// stderr and nothing on stdout. The last case shows that a valid option does not make up for the
// second file name.
TEST(PixtrimCli, UsageText) {
  Scratch d;
  std::string in = d.file("in.tif");
  writeTiff(in, {ImageSpec{}});
  // The inner {} is a run with no arguments at all. The list is a temporary, but the range-for
  // binds it and so keeps it alive for the whole loop.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-h"}, {in}, {}, {"-R", "90", in}}) {
    RunResult r = pixtrim(args);
    EXPECT_EQ(r.status, 255) << joined(args) << "\n" << r.describe();
    EXPECT_EQ(r.err, usageText()) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
  }
}

// Status 253 tells a failed open from the 255 that refused arguments give. The wording of the
// message is left free; only its presence is required, and the output must not have been created.
TEST(PixtrimCli, InputThatCannotBeOpened) {
  Scratch d;
  RunResult r = pixtrim({d.file("missing.tif"), d.file("out.tif")});
  EXPECT_EQ(r.status, 253) << r.describe();
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(fileExists(d.file("out.tif")));
}

// An image that fails once its output is open leaves no file that holds no
// image; an appended output keeps what it held.
TEST(PixtrimCli, FailedImageLeavesNoEmptyOutput) {
  // One bit per sample is a valid TIFF that JPEG compression cannot take, so the arguments pass
  // and the failure comes from the image itself.
  Scratch d;
  ImageSpec bw;
  bw.bps = 1;
  bw.photometric = PHOTOMETRIC_MINISWHITE;
  writeTiff(d.file("bw.tif"), {bw});
  RunResult r = pixtrim({"-c", "jpeg", d.file("bw.tif"), d.file("out.tif")});
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_NE(r.err.find("JPEG compression requires 8 or 12 bits per sample"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(d.file("out.tif")));
  // A plain copy gives the append case a file with one good image in it. Its bytes are kept before
  // the failing run, to compare with afterwards.
  ASSERT_EQ(pixtrim({d.file("bw.tif"), d.file("kept.tif")}).status, 0);
  const std::string before = readFile(d.file("kept.tif"));
  r = pixtrim({"-a", "-c", "jpeg", d.file("bw.tif"), d.file("kept.tif")});
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_EQ(readTiff(d.file("kept.tif")).size(), 1u);
  // Only the leading bytes are compared, so the file may have grown. Linking a second directory
  // would change the next-directory offset inside these bytes, and the comparison would show it.
  EXPECT_EQ(readFile(d.file("kept.tif")).substr(0, before.size()), before);
}

// The report goes to stderr although the run succeeds with status 0. Three fragments are looked
// for separately, so the text between them may vary.
TEST(PixtrimCli, Version) {
  RunResult r = pixtrim({"-v"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Library Release")) << r.err;
  EXPECT_TRUE(contains(r.err, "Pixtrim version")) << r.err;
  EXPECT_TRUE(contains(r.err, "2.2, last updated: 11-03-2009")) << r.err;
}

// Nine copies of one region joined by colons, with no colon before the first. The std::string is
// needed because two character pointers cannot be added.
std::string nineRegions() {
  std::string s;
  for (int i = 0; i < 9; i++) s += (i ? ":" : "") + std::string("1,1,5,5");
  return s;
}

// Refused arguments: the message pair (or the single line where the option
// has one), status 255, and nothing written.
TEST(PixtrimCli, RefusedArguments) {
  Scratch d;
  std::string in = d.file("in.tif");
  writeTiff(in, {ImageSpec{}});
  struct Row {
    std::vector<std::string> args;
    std::string message;  // "" where the text is the implementer's
    // True demands the "For valid options type" line as well; false does not forbid it, it only
    // leaves it unchecked.
    bool secondLine;
  };
  const std::string second = "For valid options type";
  // Limits apply to the total over repeated options: five regions and then four are refused like
  // nine at once. Several -S rows pick numbers that would pass a careless check of the product: -1
  // times -1 is 1, 65536 times 65536 is 2^32, which is 0 in 32 bits, and 4294967297 is 2^32 + 1,
  // which is 1 in 32 bits.
  const std::vector<Row> table = {
      {{"-e", "x"}, "Unknown export mode", true},
      {{"-f", "lsb"}, "Unknown fill order", true},
      {{"-f", "LSB2MSB"}, "Unknown fill order", true},
      {{"-p", "Contig"}, "Unkown planar configuration", true},
      {{"-E", "x"}, "Edge reference must be top, bottom, left, or right", true},
      {{"-F", "x"}, "Flip mode must be horiz, vert, or both", true},
      {{"-I", "Black"}, "Missing or unknown option for inverting PHOTOMETRIC_INTERPRETATION", true},
      {{"-O", "x"}, "Orientation must be portrait, landscape, or auto.", true},
      {{"-R", "45"}, "Rotation must be 90, 180, or 270 degrees clockwise", true},
      {{"-R", "360"}, "Rotation must be 90, 180, or 270 degrees clockwise", true},
      {{"-U", "CM"}, "Illegal unit of measure", true},
      {{"-U", "mm"}, "Illegal unit of measure", true},
      {{"-c", "bogus"}, "Unknown compression option", true},
      {{"-d", "0"}, "Directory offset must be greater than zero", true},
      {{"-z", "1,2,3"}, "Unable to parse coordinates for region", true},
      {{"-z", "1,1,5,5:x"}, "Unable to parse coordinates for region", true},
      {{"-z", nineRegions()}, "Region list exceeds limit of", true},
      {{"-z", "1,1,5,5:1,1,5,5:1,1,5,5:1,1,5,5:1,1,5,5", "-z", "1,1,5,5:1,1,5,5:1,1,5,5:1,1,5,5"},
       "Region list exceeds limit of", true},
      {{"-Z", "1:9,2:9,3:9,4:9,5:9,6:9,7:9,8:9,9:9"}, "Zone list exceeds region limit", false},
      {{"-Z", "1:9,2:9,3:9,4:9,5:9", "-Z", "6:9,7:9,8:9,9:9"}, "Zone list exceeds region limit", false},
      {{"-Z", "2"}, "", true},
      {{"-S", "6:6"}, "Limit for subdivisions, ie rows x columns, exceeded", false},
      {{"-S", "-1:-1"}, "", false},
      {{"-S", "65536:65536"}, "", false},
      {{"-S", "0"}, "", false},
      {{"-S", "0:4"}, "", false},
      {{"-S", "33:1"}, "", false},
      {{"-S", "4294967297:1"}, "", false},
      {{"-m", "-1"}, "", false},
      {{"-m", "1,1,-2,1"}, "", false},
      {{"-X", "-5"}, "", false},
      {{"-Y", "-0.5"}, "", false},
      {{"-H", "-100"}, "", false},
      {{"-J", "-1"}, "", false},
      {{"-P", "-4x3"}, "", false},
      {{"-D", "foo"}, "Invalid dump option", true},
      {{"-D", "format:xyz,in:" + d.file("dump")}, "Unknown dump format xyz", true},
      {{"-D", "in:" + d.file("dump")}, "You must specify a dump format for dump files", true},
      {{"-P", "bogus"}, "Invalid paper size", false},
      {{"-x"}, "", true},
  };
  for (const Row& row : table) {
    // All rows share this output name and nothing deletes it between them, so one stray file makes
    // the later rows fail too. The first failure is the one to look at.
    std::string out = d.file("out.tif");
    RunResult r = pixtrim(cat(row.args, {in, out}));
    std::string what = joined(row.args);
    EXPECT_EQ(r.status, 255) << what << "\n" << r.describe();
    EXPECT_FALSE(r.err.empty()) << what;
    if (!row.message.empty()) { EXPECT_TRUE(contains(r.err, row.message)) << what << "\n" << r.err; }
    if (row.secondLine) { EXPECT_TRUE(contains(r.err, second)) << what << "\n" << r.err; }
    EXPECT_FALSE(fileExists(out)) << what << ": an output was written";
    // Two rows name this dump stem together with a bad or absent format; the refusal has to come
    // before the dump file is created.
    EXPECT_FALSE(fileExists(d.file("dump-read-001.txt"))) << what;
  }
}

// The word "list", in either case, and an unknown paper name all print the table and end with 255.
// Only the unknown name also gets the "Select one of:" line.
TEST(PixtrimCli, PaperTable) {
  Scratch d;
  std::string in = d.file("in.tif");
  writeTiff(in, {ImageSpec{}});
  // The expected rows are built with printf so that padding and rounding are checked too: the name
  // is padded or cut to 15 characters, 8.268 becomes " 8.27" and 11.693 becomes "11.69".
  char a4[64], c6[64];
  std::snprintf(a4, sizeof a4, "%-15.15s %5.2f   %5.2f", "a4", 8.268, 11.693);
  std::snprintf(c6, sizeof c6, "%-15.15s %5.2f   %5.2f", "c6", 4.488, 6.378);
  for (const std::string word : {"list", "LIST", "nonesuch"}) {
    RunResult r = pixtrim({"-P", word, in, d.file("out.tif")});
    EXPECT_EQ(r.status, 255) << word << "\n" << r.describe();
    EXPECT_TRUE(contains(r.err, "Name            Width   Length (in inches)")) << word << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, a4)) << word << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c6)) << word << "\n" << r.err;
    // Comparing the two truth values checks both directions: the line must appear for the unknown
    // name and must be absent for the list words.
    EXPECT_EQ(contains(r.err, "Select one of:"), word == "nonesuch") << word;
    EXPECT_FALSE(fileExists(d.file("out.tif")));
  }
}

// Spellings that select the same thing give the same output.
TEST(PixtrimCli, EquivalentSpellings) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s;
  s.width = 40;
  s.length = 30;
  // At 10 pixels per inch the 40 x 30 image measures 4 x 3 inches, which gives sizes in inches a
  // definite pixel count.
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 10.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 10.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  };
  writeTiff(in, {s});
  struct Row {
    std::vector<std::string> a, b;
  };
  // Each row holds two spellings of one request. Numbers may be hexadecimal or octal: 0x5a is 90,
  // and 0264 is 2*64 + 6*8 + 4 = 180. Repeated -z and -Z options add to the list, while a repeated
  // -X replaces the earlier value. Values after the fourth of -m change nothing, and -S 2 means
  // 2:2.
  const std::vector<Row> table = {
      {{"-E", "BoTtom", "-Y", "7"}, {"-E", "b", "-Y", "7"}},
      {{"-E", "Right", "-X", "7"}, {"-E", "r", "-X", "7"}},
      {{"-F", "Vertical"}, {"-F", "v"}},
      {{"-F", "HORIZ"}, {"-F", "h"}},
      {{"-R", "0x5a"}, {"-R", "90"}},
      {{"-R", "0264"}, {"-R", "180"}},
      {{"-d", "3"}, {}},
      {{"-Z", "1:2", "-Z", "2:2", "-e", "Divided"}, {"-Z", "1:2,2:2", "-e", "d"}},
      {{"-z", "1,1,10,10", "-z", "20,1,29,10", "-e", "d"}, {"-z", "1,1,10,10:20,1,29,10", "-e", "divided"}},
      {{"-m", "1,2,3,4,5,6"}, {"-m", "1,2,3,4"}},
      {{"-X", "5", "-X", "9"}, {"-X", "9"}},
      {{"-S", "2", "-O", "Landscape"}, {"-S", "2:2", "-O", "l"}},
      {{"-P", "A4", "-H", "2", "-V", "2"}, {"-P", "a4", "-H", "2", "-V", "2"}},
      {{"-U", "px", "-X", "12"}, {"-X", "12"}},
  };
  for (const Row& row : table) {
    std::string oa = d.file("a.tif"), ob = d.file("b.tif");
    RunResult ra = pixtrim(cat(row.a, {in, oa}));
    RunResult rb = pixtrim(cat(row.b, {in, ob}));
    // Both runs must succeed before anything is read, because a.tif and b.tif are reused and could
    // still hold the previous row's images.
    ASSERT_EQ(ra.status, 0) << joined(row.a) << "\n" << ra.describe();
    ASSERT_EQ(rb.status, 0) << joined(row.b) << "\n" << rb.describe();
    std::vector<Image> ia = readTiff(oa), ib = readTiff(ob);
    EXPECT_EQ(ia.size(), ib.size()) << joined(row.a);
    // Decoded images are compared, not file bytes. The loop stops at the shorter list, so a
    // differing count is reported above without reading past the end.
    for (size_t i = 0; i < ia.size() && i < ib.size(); i++)
      EXPECT_EQ(firstDifference(ia[i], ib[i]), "") << joined(row.a) << " vs " << joined(row.b);
  }
}

// ------------------------------------------------------------------ dumps

TEST(PixtrimDump, FileNamesHeadersAndData) {
  Scratch d;
  std::string in = d.file("in.tif");
  Image px;
  px.width = 12;
  px.length = 3;
  // 12 x 3 samples of one byte make 36 bytes. 0xA5 is 10100101 in binary, the pattern looked for
  // in the text dump below.
  px.data.assign(36, 0xA5);
  ImageSpec s;
  s.pixels = &px;
  s.width = 12;
  s.length = 3;
  // The same image twice, so that the numbering of the dump files can be seen to advance from 001
  // to 002.
  writeTiff(in, {s, s});
  std::string out = d.file("out.tif");
  // One stem serves both dump directions; the -read- and -write- parts keep the names apart.
  std::string stem = d.file("d");
  RunResult r = pixtrim({"-D", "format:txt,level:2,in:" + stem + ",out:" + stem, in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const char* n : {"d-read-001.txt", "d-read-002.txt", "d-write-001.txt", "d-write-002.txt"})
    EXPECT_TRUE(fileExists(d.file(n))) << n;
  std::string read1 = readFile(d.file("d-read-001.txt"));
  // rfind with position 0 can match only at the start, so this tests that the dump begins with the
  // header.
  EXPECT_EQ(read1.rfind("Reading image 1 from " + in, 0), 0u) << read1.substr(0, 200);
  EXPECT_TRUE(contains(read1, " 10100101 10100101")) << read1.substr(0, 400);
  EXPECT_TRUE(contains(read1, "Row    1, 12 bytes at offset 0")) << read1.substr(0, 400);
  EXPECT_EQ(readFile(d.file("d-read-002.txt")).rfind("Reading image 2 from " + in, 0), 0u);
  std::string write1 = readFile(d.file("d-write-001.txt"));
  EXPECT_EQ(write1.rfind("Writing image 1 from " + in, 0), 0u) << write1.substr(0, 200);
  EXPECT_TRUE(contains(readFile(d.file("d-write-002.txt")), "Completed run for " + out));

  // Raw dumps hold the data bytes alone: at level 2, the image as read.
  stem = d.file("r");
  r = pixtrim({"-D", "format:raw,level:2,in:" + stem, in, d.file("out2.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(d.file("r-read-001.raw")), std::string(36, '\xA5'));

  // Level 1 without data: a warning, and the run goes on.
  stem = d.file("w");
  r = pixtrim({"-D", "format:txt,in:" + stem, in, d.file("out3.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Defaulting to dump level 1, no data.")) << r.err;
  EXPECT_TRUE(fileExists(d.file("w-read-001.txt")));
  EXPECT_EQ(readTiff(d.file("out3.tif")).size(), 2u);
}

// Every dump level on every reader and writer: the dumps describe the data
// and leave the pixels alone.
TEST(PixtrimDump, EveryLevelKeepsThePixels) {
  Scratch d;
  std::vector<Job> jobs;
  struct Layout {
    uint16_t bps, spp, planar;
    bool tiled;
  };
  int k = 0;
  // Between them the layouts cover strips and tiles, contiguous and separate planes, and samples
  // of 1, 4, 8, 12 and 16 bits. A width of 23 leaves rows that end inside a byte at 1, 4 and 12
  // bits.
  for (const Layout& l : {Layout{1, 1, PLANARCONFIG_CONTIG, false}, Layout{4, 3, PLANARCONFIG_SEPARATE, true},
                          Layout{12, 3, PLANARCONFIG_SEPARATE, false}, Layout{16, 3, PLANARCONFIG_CONTIG, true},
                          Layout{8, 3, PLANARCONFIG_SEPARATE, false}}) {
    ImageSpec s;
    s.width = 23;
    s.length = 17;
    s.bps = l.bps;
    s.spp = l.spp;
    s.planar = l.planar;
    s.tiled = l.tiled;
    // For the strip layouts, 17 rows make four strips of four rows and a last one of a single row.
    s.rowsPerStrip = 4;
    s.photometric = l.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    std::string in = d.file("in" + std::to_string(k) + ".tif");
    writeTiff(in, {s});
    // Text runs at levels 1 to 4 and raw at level 2 only, which makes five runs for each layout.
    for (const char* format : {"txt", "raw"})
      for (int level = 1; level <= 4; level++) {
        if (std::string(format) == "raw" && level != 2) continue;  // raw differs only in the bytes written
        std::string stem = d.file("d" + std::to_string(k) + format + std::to_string(level));
        std::string out = stem + ".tif";
        // The -p value turns the planar layout round: contiguous colour is written as separate
        // planes, separate planes as contiguous. Single-sample images stay contiguous.
        std::vector<std::string> args = {"-D", std::string("format:") + format + ",level:" + std::to_string(level) +
                                                   ",in:" + stem + ",out:" + stem + ",debug:1",
                                         "-z", "2,2,20,15", "-p", l.spp > 1 && l.planar == PLANARCONFIG_CONTIG ? "separate" : "contig",
                                         in, out};
        RunResult r = pixtrim(args);
        ASSERT_EQ(r.status, 0) << joined(args) << "\n" << r.describe();
        EXPECT_TRUE(fileExists(stem + "-read-001." + (std::string(format) == "txt" ? "txt" : "raw"))) << joined(args);
        EXPECT_TRUE(contains(r.err, "Reading image    1 of    1 total pages.")) << r.err;
        // The -z corners count from 1 and are inclusive, while crop takes an offset from 0 and a
        // size: 2,2,20,15 starts at 1,1 and spans 20 - 2 + 1 = 19 columns and 15 - 2 + 1 = 14
        // rows.
        jobs.push_back({joined(args), in, 0, out, 0, crop(1, 1, 19, 14)});
      }
    k++;
  }
  // The comparison waits until all runs are done, so each output needs its own name; layout
  // number, format and level in the stem provide that.
  expectPixels(jobs);
}

// The directories in the dump path do not exist, so opening the file fails. Unlike an omitted dump
// level, which only warns, this ends the run with 255.
TEST(PixtrimDump, UnwritableDumpFileEndsTheRun) {
  Scratch d;
  std::string in = d.file("in.tif");
  writeTiff(in, {ImageSpec{}});
  RunResult r = pixtrim({"-D", "format:txt,in:" + d.file("no/such/dir/d"), in, d.file("out.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_TRUE(contains(r.err, "Unable to open dump file for writing")) << r.err;
}

}  // namespace
