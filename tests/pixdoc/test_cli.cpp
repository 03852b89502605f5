// pixdoc's command line: usage text and statuses, page size and resolution
// options, document information, quality rules, and refusals of bad values.
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffvers.h>
#include <unistd.h>

#include "harness.h"
#include "usage_texts.h"

using namespace pixtest;

namespace {

// Runs the pixdoc program on small TIFF files made for each test and judges it from outside: by
// its status, its messages and the PDF bytes. Most tests loop over a table of cases: convert runs
// one command line and keeps the result, then pdfCheck has an outside script report on the PDF, or
// rawStream has qpdf extract one object. These helpers share the output path out.pdf in the test's
// temporary directory, so a file must be inspected before the next convert replaces it. Bytes
// already held in a Pdf stay valid after that.
struct Pdf {
  RunResult r;
  std::string bytes;  // the output file, empty when none was written
};

// Runs pixdoc with the options, then -o out, then the input.
Pdf convert(const TempDir& dir, const std::string& input, std::vector<std::string> opts,
            const std::string& name = "out.pdf") {
  std::string out = dir.file(name);
  // A PDF left by an earlier case would otherwise be picked up below when this run writes nothing,
  // and a refusal would look like a success.
  std::remove(out.c_str());
  // The output and input follow the case's options, so every option in opts must bring its own
  // value; one without would swallow the "-o".
  opts.push_back("-o");
  opts.push_back(out);
  opts.push_back(input);
  Pdf p{run("pixdoc", opts), ""};
  if (fileExists(out)) p.bytes = readFile(out);
  return p;
}

// One "page" line of the report. The mediabox holds as many numbers as the line gave, so tests
// assert that there are four before indexing it.
struct PageInfo {
  int obj = 0;
  std::vector<double> mediabox;
};

struct Check {
  std::string out;  // the oracle's whole report
  std::string version;
  std::vector<PageInfo> pages;
  bool ok = false;
};

// Reads the report line by line, choosing by the first word and skipping lines with other
// keywords. ok becomes true only through an "ok" line, so a script that dies early or prints
// nothing counts as a failed check.
Check pdfCheck(const std::string& path) {
  Check c;
  c.out = shell(python() + " '" + oraclePath("pdfcheck.py") + "' check '" + path + "'").out;
  std::istringstream lines(c.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string key;
    w >> key;
    if (key == "version") w >> c.version;
    if (key == "ok") c.ok = true;
    if (key == "page") {
      PageInfo p;
      std::string word;
      int index;
      // The line is read by position: index, a word, the object number, a word, then the box.
      // "page 0 X 4 Y 0 0 36 24" gives obj 4 and mediabox {0, 0, 36, 24}, whatever X and Y are.
      w >> index >> word >> p.obj >> word;
      double v;
      while (w >> v) p.mediabox.push_back(v);
      c.pages.push_back(p);
    }
  }
  return c;
}

// The data comes back as stored, with its filter not undone, so comparing two results compares the
// encoder's output and not just the pixels. Callers pass fixed object numbers, which hold for the
// one-page files made here.
std::string rawStream(const std::string& pdf, int obj) {
  return shell("qpdf --show-object=" + std::to_string(obj) + " --raw-stream-data '" + pdf + "'").out;
}

// A 150x100 grey image without resolution tags: 36 by 24 points at the
// default 300 dpi.
std::string grayFixture(const TempDir& dir, std::function<void(TIFF*)> tags = {}) {
  // The name is fixed: a second call in the same directory replaces the first fixture, and the
  // test of output naming the input spells this name out itself.
  std::string path = dir.file("gray.tif");
  ImageSpec s;
  s.width = 150;
  s.length = 100;
  s.extraTags = std::move(tags);
  writeTiff(path, {s});
  return path;
}

// The qualified name is needed: plain lookup would stop at this function, which takes no argument,
// and never reach the one in pixtest.
std::string usageText() { return pixtest::usageText("pixdoc"); }

// ------------------------------------------------------------ usage, statuses

TEST(PixdocCli, HelpPrintsTheUsageExactlyAndSucceeds) {
  RunResult r = run("pixdoc", {"-h"});
  EXPECT_EQ(r.status, 0);
  // The usage goes to standard error even when asked for with -h, because standard output is where
  // a PDF would go.
  EXPECT_EQ(r.err, usageText());
  EXPECT_EQ(r.out, "");
}

// The table is written with placeholders because the real paths depend on the temporary directory.
// Besides the two named below, "NOTTIFF" stands for a text file.
struct StatusCase {
  const char* id;
  std::vector<std::string> args;  // "IN" is a valid input, "IN2" a second one
  int status;
  const char* message;  // in standard error
  bool usage;           // the usage text follows
};

TEST(PixdocCli, BadCommandLinesFailWithTheirMessage) {
  TempDir dir;
  std::string in = grayFixture(dir);
  std::string in2 = dir.file("second.tif");
  writeTiff(in2, {ImageSpec{}});
  const StatusCase cases[] = {
      // An unknown option is a failure: a typo in a script must not pass.
      {"unknown option", {"-Z", "IN"}, 1, "invalid option", true},
      {"no input", {}, 1, "No input file specified", true},
      {"no input after options", {"-j", "-z"}, 1, "No input file specified", true},
      {"two inputs", {"IN", "IN2"}, 1, "No support for multiple input files", true},
      {"missing input", {"/nonexistent/x.tif"}, 1, "Can't open input file /nonexistent/x.tif for reading", false},
      {"not a TIFF", {"NOTTIFF"}, 1, "", false},
      {"unwritable output", {"-o", "/nonexistent/dir/out.pdf", "IN"}, 1,
       "Can't open output file /nonexistent/dir/out.pdf for writing", false},
  };
  std::string nottiff = dir.file("text.tif");
  writeFile(nottiff, "this is not a TIFF file at all\n");
  for (const StatusCase& c : cases) {
    // Only an argument equal to a whole placeholder is replaced; options and the /nonexistent
    // paths pass through as they are.
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(a == "IN" ? in : a == "IN2" ? in2 : a == "NOTTIFF" ? nottiff : a);
    RunResult r = run("pixdoc", args);
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.describe();
    // An empty message is found at position 0 of any text, so the "not a TIFF" row checks the
    // status but asks for no particular wording.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.id << ": " << r.err;
    // Only the part from "usage:" onwards is compared, so whatever stands ahead of that word in
    // the full text need not follow an error message.
    if (c.usage) { EXPECT_NE(r.err.find(usageText().substr(usageText().find("usage:"))), std::string::npos) << c.id; }
    EXPECT_EQ(r.out.find("%PDF"), std::string::npos) << c.id << ": a PDF was written";
  }
}

TEST(PixdocCli, WithoutOutputOptionThePdfGoesToStandardOutput) {
  TempDir dir;
  std::string in = grayFixture(dir);
  RunResult r = run("pixdoc", {in});
  ASSERT_EQ(r.status, 0) << r.describe();
  // rfind with position 0 can match only at the very start, so this also fails if anything is
  // printed ahead of the PDF header.
  EXPECT_EQ(r.out.rfind("%PDF-1.1 ", 0), 0u) << r.out.substr(0, 20);
  // The checker takes a path, so the captured output is stored in a file first.
  std::string path = dir.file("stdout.pdf");
  writeFile(path, r.out);
  Check c = pdfCheck(path);
  EXPECT_TRUE(c.ok) << c.out;
}

TEST(PixdocCli, OutputNamingTheInputIsRefusedAndTheInputKept) {
  TempDir dir;
  std::string in = grayFixture(dir);
  std::string before = readFile(in);
  std::string link = dir.file("link.tif");
  ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0);
  // Three spellings of one file: its own name, a symbolic link, and a path with "/./" in it.
  // Comparing the names as text would catch only the first. The content is compared after each
  // run, since a truncated input would also spoil the runs that follow.
  for (const std::string& out : {in, link, dir.path() + "/./gray.tif"}) {
    RunResult r = run("pixdoc", {"-o", out, in});
    EXPECT_EQ(r.status, 1) << out << ": " << r.describe();
    EXPECT_FALSE(r.err.empty()) << out;
    EXPECT_EQ(readFile(in), before) << "input damaged through " << out;
  }
}

TEST(PixdocCli, AWriteErrorOnTheOutputIsAFailure) {
  // On Linux this device opens normally and fails every write for lack of space, which gets the
  // program past its open check and into the write error. Systems without it skip the test.
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  std::string in = grayFixture(dir);
  RunResult r = run("pixdoc", {"-o", "/dev/full", in});
  EXPECT_EQ(r.status, 1) << r.describe();
  // The failure must be the write, not anything before it.
  EXPECT_NE(r.err.find("Error writing output file /dev/full"), std::string::npos) << r.err;
  // The same on standard output.
  r = shell("'" + programPath("pixdoc") + "' '" + in + "' > /dev/full");
  EXPECT_EQ(r.status, 1) << r.describe();
  // With no -o the message names the output "-".
  EXPECT_NE(r.err.find("Error writing output file -"), std::string::npos) << r.err;
}

// A header whose first directory offset is 0: the open fails, with a word.
TEST(PixdocCli, HeaderWithoutDirectoriesIsNamed) {
  TempDir dir;
  // The same empty header in both byte orders, little-endian first, so neither path through the
  // header reader is left out.
  for (const char* header : {"49 49 2a 00 00 00 00 00", "4d 4d 00 2a 00 00 00 00"}) {
    writeFile(dir.file("zero.tif"), hexBytes(header));
    RunResult r = run("pixdoc", {"-o", dir.file("out.pdf"), dir.file("zero.tif")});
    EXPECT_EQ(r.status, 1) << header << ": " << r.describe();
    EXPECT_NE(r.err.find("Can't open input file " + dir.file("zero.tif")), std::string::npos) << r.err;
  }
}

TEST(PixdocCli, AClosedPipeIsNotSuccess) {
  TempDir dir;
  std::string in = dir.file("big.tif");
  ImageSpec s;
  s.width = 1500;
  s.length = 1000;  // 1.5 MB of PDF, far more than a pipe holds
  writeTiff(in, {s});
  // head leaves after 100 bytes and the writer is cut off. Without pipefail the pipeline would
  // report the status of head, which is 0, and hide that of pixdoc; bash is named because a plain
  // sh may lack the option.
  RunResult r = shell("bash -c 'set -o pipefail; \"" + programPath("pixdoc") + "\" \"" + in +
                      "\" | head -c 100 > /dev/null'");
  EXPECT_NE(r.status, 0) << r.describe();
}

TEST(PixdocCli, NonPositiveSizesAndResolutionsAreRefused) {
  TempDir dir;
  std::string in = grayFixture(dir);
  const std::vector<std::vector<std::string>> cases = {
      {"-x", "0"}, {"-x", "-300"}, {"-y", "0"}, {"-y", "-1"}, {"-x", "abc"},
      {"-w", "0"}, {"-w", "-8.5"}, {"-l", "0"}, {"-l", "-11"}, {"-u", "m", "-x", "0"},
  };
  for (const auto& opts : cases) {
    Pdf p = convert(dir, in, opts);
    std::string id = opts[0] + " " + opts[1];
    EXPECT_EQ(p.r.status, 1) << id << ": " << p.r.describe();
    EXPECT_FALSE(p.r.err.empty()) << id;
    // A refused run may leave no file, and then bytes is empty and these two checks hold at once.
    // They matter if some output was written: a zero or unparsed size must not reach it as a
    // number.
    EXPECT_EQ(p.bytes.find("nan"), std::string::npos) << id;
    EXPECT_EQ(p.bytes.find("inf"), std::string::npos) << id;
  }
}

// ------------------------------------------------------------ page geometry

struct GeometryCase {
  const char* id;
  std::vector<std::string> opts;
  double width, length;  // expected media box, points
  // Rows that expect no warning leave this out. Only the page size test looks at it.
  const char* warning = nullptr;
};

TEST(PixdocCli, PageSizeOptionsGiveTheMediaBox) {
  TempDir dir;
  std::string in = grayFixture(dir);  // 36 x 24 points of its own
  // Points per centimetre, about 28.3465, so a width of 21 cm is expected as about 595.276 points.
  const double cm = 72.0 / static_cast<double>(2.54f);
  // Options act from left to right. "-w 21 -u m" has already taken 21 as inches, 21 * 72 = 1512,
  // while "-u m -w 21" gives about 595.276. A single -w or -l fixes the page size, and the other
  // side is then 11 * 72 = 792 and not the image's 24. With -x 150 -y 75 the image is 150 / 150 *
  // 72 = 72 by 100 / 75 * 72 = 96 points.
  const GeometryCase cases[] = {
      {"image size", {}, 36, 24},
      {"a4", {"-p", "a4"}, 595, 842},
      {"A4 upper case", {"-p", "A4"}, 595, 842},
      {"legal", {"-p", "legal"}, 612, 1008},
      {"c1", {"-p", "c1"}, 1837, 2599},
      {"jisb4", {"-p", "JisB4"}, 729, 1032},
      {"quarto, last row", {"-p", "quarto"}, 609, 780},
      {"unknown paper", {"-p", "foo"}, 36, 24, "Unknown paper size FOO, ignoring option"},
      {"inches", {"-w", "8.5", "-l", "11"}, 612, 792},
      {"width only keeps the default length", {"-w", "5"}, 360, 792},
      {"centimetres", {"-u", "m", "-w", "21", "-l", "29.7"}, 21 * cm, 29.7 * cm},
      {"unit after the width", {"-w", "21", "-u", "m"}, 1512, 792},
      {"inch after cm does not return", {"-u", "m", "-u", "i", "-w", "21"}, 21 * cm, 792},
      {"other unit word", {"-u", "x", "-w", "2"}, 144, 792},
      {"later option wins", {"-p", "a4", "-p", "letter"}, 612, 792},
      {"width after paper", {"-p", "a4", "-w", "1"}, 72, 842},
      {"default resolution", {"-x", "150", "-y", "75"}, 72, 96},
      {"default resolution in cm", {"-u", "m", "-x", "100", "-y", "100"}, 150 * 72 / (100 / 2.54f),
       100 * 72 / (100 / 2.54f)},
  };
  for (const GeometryCase& c : cases) {
    Pdf p = convert(dir, in, c.opts);
    ASSERT_EQ(p.r.status, 0) << c.id << ": " << p.r.describe();
    Check k = pdfCheck(dir.file("out.pdf"));
    EXPECT_TRUE(k.ok) << c.id << ": " << k.out;
    // This must stop the test, since the lines below index the first page.
    ASSERT_EQ(k.pages.size(), 1u) << c.id << ": " << k.out;
    ASSERT_EQ(k.pages[0].mediabox.size(), 4u) << c.id;
    EXPECT_NEAR(k.pages[0].mediabox[0], 0, 1e-4) << c.id;
    EXPECT_NEAR(k.pages[0].mediabox[1], 0, 1e-4) << c.id;
    // The box is printed with four decimals, so sizes such as 595.2756 can only match within a
    // tolerance.
    EXPECT_NEAR(k.pages[0].mediabox[2], c.width, 2e-4) << c.id;
    EXPECT_NEAR(k.pages[0].mediabox[3], c.length, 2e-4) << c.id;
    if (c.warning) { EXPECT_NE(p.r.err.find(c.warning), std::string::npos) << c.id << ": " << p.r.err; }
  }
}

TEST(PixdocCli, FixedPageSizeCentresTheImage) {
  TempDir dir;
  // 2550 x 300 pixels at 300 dpi: 612 x 72 points; on A4 moved by
  // ((595 - 612) / 2, (842 - 72) / 2).
  std::string in = dir.file("wide.tif");
  ImageSpec s;
  s.width = 2550;
  s.length = 300;
  s.bps = 1;
  s.photometric = PHOTOMETRIC_MINISWHITE;
  s.compression = COMPRESSION_CCITTFAX4;
  s.rowsPerStrip = 300;
  writeTiff(in, {s});
  Pdf p = convert(dir, in, {"-p", "a4"});
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  EXPECT_NE(p.bytes.find("/MediaBox [0.0000 0.0000 595.0000 842.0000] \n"), std::string::npos);
  // Object 5 is the page's content stream in a one-page file; qpdf undoes any filter so that the
  // drawing operators can be compared as text.
  std::string content = shell("qpdf --show-object=5 --filtered-stream-data '" + dir.file("out.pdf") + "'").out;
  // The matrix scales the unit square to 612 x 72 points and moves it by (-8.5, 385). The negative
  // offset shows that an image wider than the page is not shrunk: it hangs over by 8.5 points on
  // each side.
  EXPECT_EQ(content, "q  612.0000 0.0000 0.0000 72.0000 -8.5000 385.0000 cm /Im1 Do Q\n");
}

TEST(PixdocCli, ResolutionOverrideReplacesTheImageResolution) {
  TempDir dir;
  std::string in = grayFixture(dir, [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 150.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 75.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  });
  // The file's own resolution gives 150 / 150 * 72 = 72 by 100 / 75 * 72 = 96, and -x and -y alone
  // leave that as it is. With the override they replace it: 150 / 72 * 72 = 150 by 100 / 36 * 72 =
  // 200. An override without values falls back to 300 dpi, hence 36 by 24.
  const GeometryCase cases[] = {
      {"own resolution", {}, 72, 96},
      {"defaults do not apply", {"-x", "72", "-y", "72"}, 72, 96},
      {"override", {"-r", "o", "-x", "72", "-y", "36"}, 150, 200},
      {"override with the 300 default", {"-r", "overrule"}, 36, 24},
      {"d changes nothing", {"-r", "d", "-x", "72"}, 72, 96},
  };
  for (const GeometryCase& c : cases) {
    Pdf p = convert(dir, in, c.opts);
    ASSERT_EQ(p.r.status, 0) << c.id << ": " << p.r.describe();
    Check k = pdfCheck(dir.file("out.pdf"));
    ASSERT_EQ(k.pages.size(), 1u) << c.id << ": " << k.out;
    ASSERT_EQ(k.pages[0].mediabox.size(), 4u) << c.id;
    EXPECT_NEAR(k.pages[0].mediabox[2], c.width, 2e-4) << c.id;
    EXPECT_NEAR(k.pages[0].mediabox[3], c.length, 2e-4) << c.id;
  }
}

// ------------------------------------------------------------ information

std::string infoObject(const std::string& pdf) {
  // The information dictionary is expected as object 2. The marker is 9 characters long, which is
  // the 9 used below to cut it off, so the result runs from "<< " to ">> " and its newline.
  size_t a = pdf.find("\n2 0 obj\n");
  // If the marker was not found, a is npos and this search finds nothing either, so the test below
  // returns an empty string.
  size_t b = pdf.find("endobj\n", a);
  if (a == std::string::npos || b == std::string::npos) return "";
  return pdf.substr(a + 9, b - a - 9);
}

TEST(PixdocCli, DocumentInformationFromOptionsAndTags) {
  TempDir dir;
  // The version number comes from the header this test is compiled with, so the test and the
  // program must be built against the same library version.
  const std::string producer =
      "/Producer (libquarn / pixdoc - " + std::to_string(TIFFLIB_VERSION) + ")\n";
  auto tagged = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_SOFTWARE, "ScanSoft 3");
    TIFFSetField(t, TIFFTAG_ARTIST, "A. Artist");
    TIFFSetField(t, TIFFTAG_DOCUMENTNAME, "Doc (1)");
    // The newline and the two bytes above ASCII must come out as octal escapes: 0xE9 is 351 in
    // octal. The "t" ends the first hex escape; a hex digit in its place would be taken into it.
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "line\nbreak \xe9t\xe9");
    TIFFSetField(t, TIFFTAG_DATETIME, "2009:12:31 23:59:58");
  };
  std::string plain = grayFixture(dir);
  std::string withTags = dir.file("tags.tif");
  {
    ImageSpec s;
    s.extraTags = tagged;
    writeTiff(withTags, {s});
  }
  std::string copyrightOnly = dir.file("copyright.tif");
  {
    ImageSpec s;
    s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_COPYRIGHT, "(c) Someone"); };
    writeTiff(copyrightOnly, {s});
  }
  std::string shortDate = dir.file("shortdate.tif");
  {
    ImageSpec s;
    s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_DATETIME, "2009:12:31 23:59:5"); };
    writeTiff(shortDate, {s});
  }
  // Longer than the 512 characters kept. The row also demands that 513 in a row are absent, which
  // fixes the limit exactly.
  std::string longTitle(600, 'T');
  // Both lists are looked up as plain substrings of the information object, and several entries
  // carry their newline to pin the end of the line.
  struct InfoCase {
    const char* id;
    std::string input;
    std::vector<std::string> opts;
    std::vector<std::string> present, absent;
  };
  // Each value is settled by the option first, then the tag, then nothing. An option given as an
  // empty string still beats the tag and drops the entry. In the cut date the 14 digits kept end
  // in 5, so "9)" would appear only if the surplus 999 got through.
  const InfoCase cases[] = {
      {"empty date", plain, {"-e", ""}, {"<< \n\n/Producer "}, {"/CreationDate", "/ModDate"}},
      {"date cut to 14 digits",
       plain,
       {"-e", "20240229083015999"},
       {"<< \n/CreationDate (D:20240229083015)\n/ModDate (D:20240229083015)\n/Producer "},
       {"9)"}},
      {"date from the tag", withTags, {}, {"/CreationDate (D:20091231235958)\n/ModDate (D:20091231235958)\n"}, {}},
      {"-e beats the tag", withTags, {"-e", "19991231000000"}, {"(D:19991231000000)"}, {"D:2009"}},
      {"tags as fallbacks",
       withTags,
       {},
       {"/Creator (ScanSoft 3)\n", "/Author (A. Artist)\n", "/Title (Doc \\(1\\))\n",
        "/Subject (line\\012break \\351t\\351)\n"},
       {"/Keywords"}},
      {"options beat tags",
       withTags,
       {"-c", "me", "-a", "you", "-t", "a(b)c\\d", "-s", "subj", "-k", "k1 k2"},
       {"/Creator (me)\n", "/Author (you)\n", "/Title (a\\(b\\)c\\\\d)\n", "/Subject (subj)\n",
        "/Keywords (k1 k2)\n"},
       {"ScanSoft", "A. Artist"}},
      {"empty options suppress entries", withTags, {"-c", "", "-a", "", "-t", "", "-s", "", "-k", ""}, {},
       {"/Creator", "/Author", "/Title", "/Subject", "/Keywords"}},
      {"copyright as author", copyrightOnly, {}, {"/Author (\\(c\\) Someone)\n"}, {}},
      {"tab and DEL escaped", plain, {"-t", "a\tb\x7f"}, {"/Title (a\\011b\\177)\n"}, {}},
      {"date text escaped", plain, {"-e", "20(1)\\x"}, {"/CreationDate (D:20\\(1\\)\\\\x)\n"}, {}},
      {"long title cut to 512", plain, {"-t", longTitle}, {"/Title (" + std::string(512, 'T') + ")\n"},
       {std::string(513, 'T')}},
  };
  for (const InfoCase& c : cases) {
    Pdf p = convert(dir, c.input, c.opts);
    ASSERT_EQ(p.r.status, 0) << c.id << ": " << p.r.describe();
    std::string info = infoObject(p.bytes);
    EXPECT_EQ(info.rfind("<< \n", 0), 0u) << c.id << ": " << info;
    EXPECT_NE(info.find(producer), std::string::npos) << c.id << ": " << info;
    EXPECT_GE(info.size(), 4u);
    EXPECT_EQ(info.substr(info.size() - 4), ">> \n") << c.id;
    for (const std::string& s : c.present) EXPECT_NE(info.find(s), std::string::npos) << c.id << ": " << s << "\n" << info;
    for (const std::string& s : c.absent) EXPECT_EQ(info.find(s), std::string::npos) << c.id << ": " << s << "\n" << info;
    Check k = pdfCheck(dir.file("out.pdf"));
    EXPECT_TRUE(k.ok) << c.id << ": " << k.out;
  }
  // A DateTime of 18 characters is ignored: the date is the current time.
  Pdf p = convert(dir, shortDate, {});
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  std::smatch m;
  // The match results point into this string, so it needs a name and must live as long as m is
  // read.
  std::string info = infoObject(p.bytes);
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(/CreationDate \(D:(\d{14})\))"))) << info;
  // The tag says 2009, so any other year shows that the malformed date was not used.
  EXPECT_NE(m[1].str().substr(0, 4), "2009");
}

TEST(PixdocCli, FitWindowAndInterpolate) {
  TempDir dir;
  std::string in = grayFixture(dir);
  Pdf plain = convert(dir, in, {});
  ASSERT_EQ(plain.r.status, 0) << plain.r.describe();
  EXPECT_EQ(plain.bytes.find("FitWindow"), std::string::npos);
  EXPECT_EQ(plain.bytes.find("/Interpolate"), std::string::npos);
  // The whole catalog is compared, so without -f nothing may stand between the /Pages line and the
  // end of the dictionary.
  EXPECT_NE(plain.bytes.find("\n1 0 obj\n<< \n/Type /Catalog \n/Pages 3 0 R \n>>\nendobj\n"), std::string::npos);
  Pdf fb = convert(dir, in, {"-f", "-b"});
  ASSERT_EQ(fb.r.status, 0) << fb.r.describe();
  EXPECT_NE(fb.bytes.find("/Pages 3 0 R \n/ViewerPreferences <</FitWindow true>>\n>>\n"), std::string::npos);
  EXPECT_NE(fb.bytes.find("\n/Interpolate true"), std::string::npos);
  // Both runs wrote to the same path, so this checks the file made with -f -b; the plain one
  // survives only in memory.
  Check k = pdfCheck(dir.file("out.pdf"));
  EXPECT_TRUE(k.ok) << k.out;
}

// ------------------------------------------------------------ compression

TEST(PixdocCli, CompressionChoiceLastOneWins) {
  TempDir dir;
  std::string in = grayFixture(dir);
  // The last of -d, -z and -j decides alone, so "-j -z -d" ends with no filter at all. The header
  // version follows the choice too: Flate needs PDF 1.2, the others stay at 1.1.
  struct Row {
    std::vector<std::string> opts;
    const char* filter;  // nullptr: no filter
    const char* version;
  } rows[] = {
      {{}, nullptr, "1.1"},
      {{"-j", "-z", "-d"}, nullptr, "1.1"},
      {{"-d", "-z"}, "/Filter /FlateDecode", "1.2"},
      {{"-z", "-j"}, "/Filter /DCTDecode", "1.1"},
  };
  for (const Row& r : rows) {
    Pdf p = convert(dir, in, r.opts);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(dir.file("out.pdf"));
    EXPECT_TRUE(k.ok) << k.out;
    EXPECT_EQ(k.version, r.version) << r.opts.size();
    if (r.filter) { EXPECT_NE(p.bytes.find(r.filter), std::string::npos) << r.filter; }
    else { EXPECT_EQ(p.bytes.find("/Filter"), std::string::npos); }
  }
}

TEST(PixdocCli, JpegQualityOutsideOneToHundredMeansTheDefault) {
  TempDir dir;
  std::string in = dir.file("rgb.tif");
  ImageSpec s;
  s.width = 64;
  s.length = 48;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  writeTiff(in, {s});
  // An ASSERT would not compile here, because it returns without a value and this lambda returns a
  // string; a failed run is recorded and the stream is fetched anyway.
  auto stream = [&](std::vector<std::string> opts) {
    Pdf p = convert(dir, in, opts);
    EXPECT_EQ(p.r.status, 0) << p.r.describe();
    return rawStream(dir.file("out.pdf"), 7);
  };
  std::string def = stream({"-j"});
  ASSERT_GT(def.size(), 100u);
  // The two bytes that open every JPEG stream, which shows that object 7 really is the image data.
  EXPECT_EQ(def.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(stream({"-j", "-q", "150"}), def);
  EXPECT_EQ(stream({"-j", "-q", "0"}), def);
  EXPECT_EQ(stream({"-j", "-q", "75"}), def);  // the codec's own default
  std::string low = stream({"-j", "-q", "20"});
  std::string high = stream({"-j", "-q", "98"});
  EXPECT_LT(low.size(), high.size());
  // Without these last checks the equalities above would also hold for a program that ignored -q
  // altogether.
  EXPECT_NE(low, def);
}

TEST(PixdocCli, DeflateQualityIsLevelTimesHundred) {
  TempDir dir;
  std::string in = grayFixture(dir);
  const char* msg = "PNG Group predictor differencing not implemented, assuming compression quality ";
  // The hundreds are the level and the rest asks for a predictor: 612 is level 6 with 12. 612 and
  // 601 are warned about and encoded as 600. 5, 616 and 1000 bring no warning and give the same
  // stream as 0, and so does plain 600. The 700 row names no twin, so it checks only that the run
  // succeeds without the warning.
  struct Row {
    const char* q;
    const char* message;  // the quality named in the warning, or nullptr
    const char* sameAs;   // gives the same stream as this quality
  } rows[] = {
      {"612", "600", "600"}, {"601", "600", "600"}, {"1000", nullptr, "0"}, {"5", nullptr, "0"},
      {"616", nullptr, "0"}, {"700", nullptr, nullptr},  {"600", nullptr, "0"},
  };
  // r may be null, as in the reference runs, whose messages are of no interest. The stream is read
  // right after the run because the next call writes the same file.
  auto stream = [&](const std::string& q, RunResult* r) {
    Pdf p = convert(dir, in, {"-z", "-q", q});
    if (r) *r = p.r;
    EXPECT_EQ(p.r.status, 0) << "-q " << q << ": " << p.r.describe();
    EXPECT_EQ(p.bytes.rfind("%PDF-1.2 ", 0), 0u) << "-q " << q;
    return rawStream(dir.file("out.pdf"), 7);
  };
  for (const Row& row : rows) {
    RunResult r;
    std::string s = stream(row.q, &r);
    if (row.message) { EXPECT_NE(r.err.find(std::string(msg) + row.message), std::string::npos) << row.q << ": " << r.err; }
    else { EXPECT_EQ(r.err.find(msg), std::string::npos) << row.q << ": " << r.err; }
    if (row.sameAs) { EXPECT_EQ(s, stream(row.sameAs, nullptr)) << row.q << " vs " << row.sameAs; }
  }
  // The level reaches the codec.
  EXPECT_NE(stream("100", nullptr), stream("900", nullptr));
}

}  // namespace
