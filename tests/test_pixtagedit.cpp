// pixtagedit edits files in place, so every case checks two things: the
// change as an independent reader (tifffile) sees it, and that nothing else
// moved: the other tags, the other directories and the pixels. Every failed
// edit must leave the file byte for byte as it was.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "usage_texts.h"

using namespace pixtest;

namespace {

using Tags = std::map<int, std::string>;

// RGB_TWO_PAGES has a second directory that an edit of the first must leave alone. RGBA has one
// page and one extra sample, which the ExtraSamples edit needs.
enum Fixture { RGB_TWO_PAGES, RGBA };

// Writes the fixture and returns its pixels.
std::vector<Image> makeFixture(const std::string& path, Fixture kind) {
  ImageSpec a;
  a.width = 37;
  a.length = 29;
  a.spp = kind == RGBA ? 4 : 3;
  a.photometric = PHOTOMETRIC_RGB;
  a.compression = COMPRESSION_ADOBE_DEFLATE;
  // The fixture starts with associated alpha, value 1, so the edit that sets ExtraSamples to 2
  // makes a visible change.
  if (kind == RGBA) a.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  // These tags exist before the edit, with values the edit cases do not use. Replacing one shows
  // up, and so does losing one that should have stayed.
  a.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_SOFTWARE, "fixture");
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0);
  };
  std::vector<ImageSpec> dirs{a};
  // The second page differs from the first in size, depth and seed, and it alone carries an
  // ImageDescription. An edit that lands on the wrong directory, or mixes the two, therefore shows
  // in the tags.
  if (kind == RGB_TWO_PAGES) {
    ImageSpec b;
    b.width = 11;
    b.length = 5;
    b.bps = 16;
    b.seed = 7;
    b.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "second page"); };
    dirs.push_back(b);
  }
  return writeTiff(path, dirs);
}

std::string replaceAll(const std::string& s, const std::string& key, const std::string& val) {
  return substitute(s, {{key, val}});
}

// "r:" followed by numbers: tifffile gives RATIONAL values as numerator
// denominator pairs; compare the ratios.
bool sameRationals(const std::string& got, const std::string& expected) {
  // Dropping two characters removes the "r:" prefix, so the caller must have checked that it is
  // there. For example "r:150.5" matches "301 2", because 301 / 2 is 150.5.
  std::istringstream g(got), e(expected.substr(2));
  double want, num, den;
  while (e >> want) {
    // Too few pairs or a zero denominator is a mismatch. The tolerance is there because a decimal
    // such as 0.3127 may be stored as a nearby fraction.
    if (!(g >> num >> den) || den == 0 || std::fabs(num / den - want) > 1e-6) return false;
  }
  // A number left over in the file means the tag holds more values than expected, so the
  // comparison fails.
  return !(g >> num);
}

// Rows are aggregate-initialised in member order, and the last two members have defaults. A row
// that needs text must still give an empty alsoChanged first, as the -sf row does.
struct EditCase {
  const char* id;
  std::vector<std::string> args;  // before the file name; {T} is the text file
  Fixture fixture;
  // A value starting with "r:" is compared as ratios, any other as an exact string. Tags listed
  // here are exempt from the unchanged-tag checks, so a tag that an edit adds as a side effect
  // must be listed too, as YPosition is for XPosition.
  Tags expected;                  // page 0 after the edit
  std::set<int> alsoChanged = {}; // tags the library rewrites along with them
  std::string text = "";          // contents of the text file
};

// Some tags take a count before their values and some do not: ExtraSamples "1" "2" means one
// value, 2, while WhitePoint "0.3127" "0.329" is simply its two values. One SampleFormat or
// BitsPerSample value reads back once for each of the three samples. In the -sf row the expected
// text has a backslash and an n where the text file has a real line break. The row without options
// expects nothing, so every tag must read back as it was.
const EditCase kEdits[] = {
    {"Software by number", {"-s", "305", "made by hand"}, RGB_TWO_PAGES, {{TIFFTAG_SOFTWARE, "made by hand"}}},
    {"ImageDescription by name", {"-s", "ImageDescription", "hello"}, RGB_TWO_PAGES, {{TIFFTAG_IMAGEDESCRIPTION, "hello"}}},
    {"a number with trailing letters is the number", {"-s", "305abc", "x"}, RGB_TWO_PAGES, {{TIFFTAG_SOFTWARE, "x"}}},
    {"BitsPerSample takes one value for three samples", {"-s", "BitsPerSample", "8"}, RGB_TWO_PAGES,
     {{TIFFTAG_BITSPERSAMPLE, "8 8 8"}}},
    {"XResolution then YResolution", {"-s", "XResolution", "300", "-s", "YResolution", "150.5"}, RGB_TWO_PAGES,
     {{TIFFTAG_XRESOLUTION, "r:300"}, {TIFFTAG_YRESOLUTION, "r:150.5"}}},
    {"PageNumber as two values", {"-s", "PageNumber", "3", "7"}, RGB_TWO_PAGES, {{TIFFTAG_PAGENUMBER, "3 7"}}},
    {"HalftoneHints as two values", {"-s", "HalftoneHints", "10", "250"}, RGB_TWO_PAGES, {{TIFFTAG_HALFTONEHINTS, "10 250"}}},
    {"WhitePoint, an array of rationals", {"-s", "WhitePoint", "0.3127", "0.329"}, RGB_TWO_PAGES,
     {{TIFFTAG_WHITEPOINT, "r:0.3127 0.329"}}},
    {"ReferenceBlackWhite, six rationals", {"-s", "ReferenceBlackWhite", "0", "255", "128", "255", "128", "255"},
     RGB_TWO_PAGES, {{TIFFTAG_REFERENCEBLACKWHITE, "r:0 255 128 255 128 255"}}},
    {"ExtraSamples with a count", {"-s", "ExtraSamples", "1", "2"}, RGBA, {{TIFFTAG_EXTRASAMPLES, "2"}}},
    {"SampleFormat with a count of one", {"-s", "SampleFormat", "1", "1"}, RGB_TWO_PAGES, {{TIFFTAG_SAMPLEFORMAT, "1 1 1"}}},
    {"Orientation", {"-s", "Orientation", "6"}, RGB_TWO_PAGES, {{TIFFTAG_ORIENTATION, "6"}}},
    {"ImageLayer, a pair of longs", {"-s", "ImageLayer", "2", "5"}, RGB_TWO_PAGES, {{TIFFTAG_IMAGELAYER, "2 5"}}},
    {"XPosition also writes YPosition", {"-s", "XPosition", "2.5"}, RGB_TWO_PAGES, {{TIFFTAG_XPOSITION, "r:2.5"}, {TIFFTAG_YPOSITION, "r:0"}}},
    {"a tag set twice keeps the last value", {"-s", "Artist", "first", "-s", "Artist", "second"}, RGB_TWO_PAGES,
     {{TIFFTAG_ARTIST, "second"}}},
    {"-sf sets a text tag from a file", {"-sf", "ImageDescription", "{T}"}, RGB_TWO_PAGES,
     {{TIFFTAG_IMAGEDESCRIPTION, "line one\\nline two"}}, {}, "line one\nline two"},
    {"no options rewrites the directory unchanged", {}, RGB_TWO_PAGES, {}},
};

class EditCases : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditCases, ChangeSeenAndNothingElseMoved) {
  const EditCase& c = GetParam();
  TempDir dir;
  std::string file = dir.file("image.tif"), text = dir.file("notes.txt");
  std::vector<Image> pixels = makeFixture(file, c.fixture);
  // The text file is written for every case, and is empty for those that do not use it.
  writeFile(text, c.text);
  // The edit overwrites its input, so the tags to compare with have to be read before the run.
  std::vector<Tags> before = tifffileTags(file);

  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(replaceAll(a, "{T}", text));
  args.push_back(file);
  RunResult r = run("pixtagedit", args);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");

  std::vector<Tags> after = tifffileTags(file);
  // The checks below index page 0 and every later page of both lists, so a differing page count
  // has to end the test here.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [tag, want] : c.expected) {
    // The tag is looked up with count first because operator[] on the map would quietly create a
    // missing entry.
    ASSERT_TRUE(after[0].count(tag)) << "tag " << tag << " missing";
    if (want.rfind("r:", 0) == 0)
      EXPECT_TRUE(sameRationals(after[0][tag], want)) << tag << ": " << after[0][tag];
    else
      EXPECT_EQ(after[0][tag], want) << "tag " << tag;
  }
  // If a tag was lost, operator[] gives an empty string, which differs from the old value and
  // fails. The entry this inserts is a tag that was there before, so the search for new tags below
  // is not misled. Strip offsets are compared as well, so pixel data that moved would be noticed.
  for (const auto& [tag, value] : before[0])
    if (!c.expected.count(tag) && !c.alsoChanged.count(tag)) { EXPECT_EQ(after[0][tag], value) << "tag " << tag; }
  // The opposite direction: a tag present only after the edit must be one that the case announced.
  for (const auto& [tag, value] : after[0])
    if (!c.expected.count(tag) && !c.alsoChanged.count(tag)) { EXPECT_TRUE(before[0].count(tag)) << "new tag " << tag; }
  for (size_t p = 1; p < before.size(); p++) EXPECT_EQ(after[p], before[p]) << "page " << p;
  EXPECT_EQ(checkPixels(file, pixels), "");
}

INSTANTIATE_TEST_SUITE_P(Pixtagedit, EditCases, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and requires them to be unique. "Software by number" becomes
                           // Software_by_number, so two ids that differ only in punctuation would
                           // collide.
                           std::string n;
                           for (const char* p = info.param.id; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(Pixtagedit, TextFromFileStopsAt999999Bytes) {
  TempDir dir;
  std::string file = dir.file("image.tif"), text = dir.file("big.txt");
  std::vector<Image> pixels = makeFixture(file, RGB_TWO_PAGES);
  // The text is 2097152 bytes, more than twice what is kept, so the cut is certain to be reached.
  std::string big(2 * 1024 * 1024, 'a');
  // A marker every 1000 bytes gives the text some structure, so a piece dropped or repeated in the
  // middle can show up even when the length is right.
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = 'b';
  writeFile(text, big);
  RunResult r = run("pixtagedit", {"-sf", "ImageDescription", text, file});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<Tags> after = tifffileTags(file);
  ASSERT_FALSE(after.empty());
  // The kept bytes are indexes 0 to 999998. Comparing the whole string checks both the length and
  // the content.
  EXPECT_EQ(after[0][TIFFTAG_IMAGEDESCRIPTION], big.substr(0, 999999));
  EXPECT_EQ(checkPixels(file, pixels), "");
}

// ---------------------------------------------------------------- refusals

struct FailCase {
  const char* id;
  std::vector<std::string> args;  // {T} is a text file, {M} a missing file
  // The exact exit status, while errHas need only occur somewhere in standard error.
  int status;
  const char* errHas;
};

// Status 3 is an unknown tag, 4 too few values, 5 a tag that cannot come from a file, and 6 a
// value the library refuses or a text file that cannot be read. 255 covers bad options and also
// the ICC Profile row. Rows that begin with a valid Software edit show that edits are saved all
// together or not at all. A count of zero gets past the count check and fails later, with 6
// instead of 4.
const FailCase kFailures[] = {
    {"unknown tag name", {"-s", "NoSuchTag", "1"}, 3, "Field name NoSuchTag not recognised.\n"},
    {"unknown tag number", {"-s", "65000", "1"}, 3, "Field name 65000 not recognised.\n"},
    {"a count above the values given", {"-s", "ExtraSamples", "3", "1", "1"}, 4,
     "Number of tag values is not enough. Expected 3 values for ExtraSamples tag, got 2\n"},
    {"a negative count", {"-s", "ExtraSamples", "-1", "2"}, 4,
     "Number of tag values is not enough. Expected -1 values for ExtraSamples tag, got 1\n"},
    {"one value for a pair", {"-s", "PageNumber", "3"}, 4,
     "Number of tag values is not enough. Expected 2 values for PageNumber tag, got 1\n"},
    {"-sf on a tag that is not text", {"-sf", "XResolution", "{T}"}, 5,
     "Only ASCII tags can be set from file. XResolution is not ASCII tag.\n"},
    {"an earlier edit is not saved after an unknown tag", {"-s", "Software", "new", "-s", "NoSuchTag", "1"}, 3,
     "Field name NoSuchTag not recognised.\n"},
    {"an earlier edit is not saved after a bad option", {"-s", "Software", "new", "-q"}, 255,
     "Unrecognised option: -q\nusage: pixtagedit [options] filename\n"},
    {"-s without a value", {"-s", "Software"}, 255, "Unrecognised option: -s\n"},
    {"a value the library refuses", {"-s", "Software", "new", "-s", "ColorMap", "1", "5"}, 6,
     "Failed to set ColorMap\n"},
    {"several values for a one-value variable tag", {"-s", "SampleFormat", "2", "1", "1"}, 6,
     "Failed to set SampleFormat\n"},
    {"a count of zero", {"-s", "ExtraSamples", "0"}, 6, "Failed to set ExtraSamples\n"},
    {"a 64-bit offset tag", {"-s", "EXIFIFDOffset", "8"}, 6, "Failed to set EXIFIFDOffset\n"},
    {"a tag of its own special count", {"-s", "ICC Profile", "1"}, 255, "Failed to set ICC Profile\n"},
    {"an unreadable text file", {"-s", "Software", "new", "-sf", "ImageDescription", "{M}"}, 6,
     "No such file or directory\n"},
};

class FailCases : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailCases, FileLeftByteForByte) {
  const FailCase& c = GetParam();
  TempDir dir;
  std::string file = dir.file("image.tif"), text = dir.file("notes.txt");
  std::vector<Image> pixels = makeFixture(file, RGB_TWO_PAGES);
  // The text is a valid number, so refusing it for XResolution must come from the tag's type and
  // not from the contents.
  writeFile(text, "300");
  // Taken after the fixture is complete and before the run, as the reference for the byte
  // comparison.
  std::string original = readFile(file);

  std::vector<std::string> args;
  for (const std::string& a : c.args)
    args.push_back(replaceAll(replaceAll(a, "{T}", text), "{M}", dir.file("missing.txt")));
  // The file name always comes last. In the row "-s Software" it is the only word after the tag,
  // and the program must not take it for the value.
  args.push_back(file);
  RunResult r = run("pixtagedit", args);
  // These are EXPECT checks, so a wrong status or message does not stop the test from checking the
  // file itself.
  EXPECT_EQ(r.status, c.status) << r.describe();
  EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  // Comparing to a bool keeps a failure from printing two whole binary files.
  EXPECT_EQ(readFile(file) == original, true) << "file changed";
  EXPECT_EQ(checkPixels(file, pixels), "");
}

INSTANTIATE_TEST_SUITE_P(Pixtagedit, FailCases, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailCase>& info) {
                           std::string n;
                           for (const char* p = info.param.id; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(Pixtagedit, UsageWithoutArguments) {
  RunResult r = run("pixtagedit", {});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, usageText("pixtagedit"));
  EXPECT_EQ(r.out, "");
}

// Files that cannot be opened for editing, hostile ones among them.
TEST(Pixtagedit, UnopenableFilesAreLeftAlone) {
  TempDir dir;
  struct Row {
    const char* id;
    std::string bytes;
    bool named = false;  // the library is silent: the program names the file
  } rows[] = {
      {"not a TIFF", "just some text, not an image\n"},
      {"first directory offset 0", hexBytes("49 49 2a 00 00 00 00 00"), true},
      {"first directory offset 0, big-endian", hexBytes("4d 4d 00 2a 00 00 00 00"), true},
      {"first directory past the end", hexBytes("49 49 2a 00 00 10 00 00 00 00 00 00")},
      {"directory entry count past the end", hexBytes("49 49 2a 00 08 00 00 00 ff 7f 00 01 03 00 01 00")},
      {"empty file", ""},
  };
  // All rows reuse one file name; each writes its own bytes first, so no row depends on the one
  // before.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::string file = dir.file("hostile.tif");
    writeFile(file, row.bytes);
    RunResult r = run("pixtagedit", {"-s", "Software", "x", file});
    EXPECT_EQ(r.status, 2) << r.describe();
    // The wording belongs to the library for most rows, so only the presence of a message is
    // required; rows marked named are compared exactly.
    EXPECT_FALSE(r.err.empty()) << "no word of the failure";
    if (row.named) { EXPECT_EQ(r.err, file + ": Cannot read TIFF directory\n"); }
    EXPECT_EQ(readFile(file) == row.bytes, true) << "file changed";
  }
  // Opening for an edit must not create the file, which the check after the run confirms.
  RunResult missing = run("pixtagedit", {"-s", "Software", "x", dir.file("missing.tif")});
  EXPECT_EQ(missing.status, 2) << missing.describe();
  EXPECT_FALSE(fileExists(dir.file("missing.tif")));
  RunResult directory = run("pixtagedit", {"-s", "Software", "x", dir.path()});
  EXPECT_EQ(directory.status, 2) << directory.describe();
}

TEST(Pixtagedit, UnwritableFileIsLeftAlone) {
  TempDir dir;
  std::string file = dir.file("image.tif");
  makeFixture(file, RGB_TWO_PAGES);
  std::string original = readFile(file);
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  RunResult r;
  // Permission bits do not stop the superuser, so as root the read-only mode alone would test
  // nothing.
  if (geteuid() == 0) {
    // The superuser writes anyway: run as an ordinary user.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // setpriv drops the user, the group and the supplementary groups before starting the program.
    // The 0755 mode set above lets that user enter the temporary directory.
    r = shell("setpriv --reuid=65534 --regid=65534 --clear-groups '" + programPath("pixtagedit") +
              "' -s Software x '" + file + "'");
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  } else {
    r = run("pixtagedit", {"-s", "Software", "x", file});
  }
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_EQ(readFile(file) == original, true) << "file changed";
}

// The library's own rewrite first clears the pointer to the directory and
// then appends the new one; when the append fails the file would point
// nowhere. A file size limit makes the append fail.
TEST(Pixtagedit, FailedRewriteRestoresTheFile) {
  TempDir dir;
  std::string file = dir.file("image.tif");
  std::vector<Image> pixels = makeFixture(file, RGB_TWO_PAGES);
  std::string original = readFile(file);

  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limited = old;
  // With the soft limit at the present file size, bytes inside the file can still be written but
  // it cannot grow. The hard limit is left alone so that the soft one can be raised again
  // afterwards.
  limited.rlim_cur = original.size();
  // By default SIGXFSZ kills a process that exceeds the limit. Ignored, the write fails with an
  // error the program can handle; both this setting and the limit pass to the child process.
  sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  // A 300-character text does not fit inside a directory entry, so the rewrite needs room beyond
  // the end of the file.
  RunResult r = run("pixtagedit", {"-s", "ImageDescription", std::string(300, 'd'), file});
  // The limit applies to the test process too, so it is lifted as soon as the run ends, or later
  // tests could not write larger files.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(r.status, 7) << r.describe();
  EXPECT_NE(r.err.find("Cannot rewrite the directory, the file is left unchanged."), std::string::npos) << r.err;
  EXPECT_EQ(readFile(file) == original, true) << "file changed";
  EXPECT_EQ(checkPixels(file, pixels), "");
}

// A file whose strip is shorter than its rows: the edit goes through, the
// damaged data stay exactly as they were and read back as before.
TEST(Pixtagedit, ShortStripFileKeepsItsData) {
  TempDir dir;
  std::string file = dir.file("short.tif");
  {
    TIFF* t = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    std::string strip = hexBytes("0f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f f1 7e");
    // A raw strip is stored without passing through the encoder, which is how a strip too short
    // for its eight rows gets into the file.
    ASSERT_GT(TIFFWriteRawStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
    ASSERT_TRUE(TIFFWriteDirectory(t));
    TIFFClose(t);
  }
  std::string original = readFile(file);
  RunResult r = run("pixtagedit", {"-s", "Artist", "me", file});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::string after = readFile(file);
  // Nothing may be cut off: the new directory goes after the old contents, and the old bytes stay
  // where they were.
  ASSERT_GE(after.size(), original.size());
  // Only the header's pointer to the first directory moved.
  EXPECT_EQ(after.substr(0, 4), original.substr(0, 4));
  // Bytes 4 to 7 of the header hold the offset of the first directory, the only old bytes allowed
  // to change, so the comparison resumes at byte 8.
  EXPECT_EQ(after.substr(8, original.size() - 8), original.substr(8));
  std::vector<Tags> tags = tifffileTags(file);
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags[0][TIFFTAG_ARTIST], "me");
  // The byte count is still the 19 bytes written above; the edit did not recompute or pad it.
  EXPECT_EQ(tags[0][TIFFTAG_STRIPBYTECOUNTS], "19");
}

// ---------------------------------------------------------------- corpus

TEST(Pixtagedit, CorpusEditsKeepTagsAndPixels) {
  const std::string text = "edited in place";
  for (const std::string& name : corpusFiles(".tif")) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string file = dir.file(name);
    // The edit works in place, so it runs on a copy and the corpus file stays as it is.
    writeFile(file, readFile(corpusPath(name)));
    std::string err;
    // Some corpus files may not decode without an error. The message is kept, and the pixel
    // comparison at the end is made only when it is empty.
    std::vector<Image> pixels = readTiff(file, &err);
    std::vector<Tags> before = tifffileTags(file);

    RunResult r = run("pixtagedit", {"-s", "ImageDescription", text, file});
    ASSERT_EQ(r.status, 0) << r.describe();

    std::vector<Tags> after = tifffileTags(file);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0][TIFFTAG_IMAGEDESCRIPTION], text);
    // The library hands a large single uncompressed strip over as several
    // and writes them back so: the same bytes, other strip tags.
    const std::set<int> stripLayout{273, 278, 279};
    // Tag 270 is ImageDescription, the one being set. Only the first directory gets the allowance
    // for strip tags; later pages must match in full.
    for (const auto& [tag, value] : before[0])
      if (tag != 270 && !stripLayout.count(tag)) { EXPECT_EQ(after[0][tag], value) << "tag " << tag; }
    for (size_t p = 1; p < before.size(); p++) EXPECT_EQ(after[p], before[p]) << "page " << p;
    if (err.empty()) { EXPECT_EQ(checkPixels(file, pixels), ""); }
  }
}

}  // namespace
