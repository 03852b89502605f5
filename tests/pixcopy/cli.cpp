// pixcopy's command line: options and usage, input specifications with
// directory lists, appending, offsets, page numbers and the output safety
// checks.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "usage_texts.h"

using namespace pctest;

namespace {

// The tests run pixcopy on small TIFF files in a temporary directory and judge each run by its
// exit status, its stderr and the file it wrote. Several tests loop over a table of cases whose
// placeholders are swapped for real paths just before the run. Fixture directories differ in
// width, so the list from widths() tells which directories were copied and in what order. The
// statuses sort the failures: 255 for a bad command line, 254 for a refused output, 253 for an
// input or first directory that is not found, 252 for a malformed directory list.
std::string usageText() { return pixtest::usageText("pixcopy"); }

// Three directories told apart by their widths.
void threeDirs(const std::string& path) {
  ImageSpec a, b, c;
  a.width = 11;
  b.width = 12;
  c.width = 13;
  writeTiff(path, {a, b, c});
}

struct UsageCase {
  std::vector<std::string> args;  // "IN" and "OUT" are replaced by files
};

// Nothing deletes out.tif between the cases, because none of them may create it. If one did, the
// existence check would fail for that case and for the ones after it, so look at the first
// failure.
TEST(PixcopyUsage, BadCommandLinesPrintTheUsageTextAndExit255) {
  const UsageCase cases[] = {
      {{}},
      {{"IN"}},
      {{"-c", "bogus", "IN", "OUT"}},
      {{"-c", "jpeg:", "IN", "OUT"}},
      {{"-c", "jpeg:x", "IN", "OUT"}},
      {{"-c", "g3:3d", "IN", "OUT"}},
      {{"-c", "g4:x", "IN", "OUT"}},
      {{"-c", "none:x", "IN", "OUT"}},
      {{"-f", "lsb", "IN", "OUT"}},
      {{"-p", "planar", "IN", "OUT"}},
      {{"-,", "%", "IN", "OUT"}},
      {{"-,=", "IN", "OUT"}},  // empty separator
      {{"-q", "IN", "OUT"}},
      {{"-B", "-L", "-M", "-C", "-B", "-L", "-M", "-C", "-B", "IN", "OUT"}},  // 9 mode letters
      {{"-b"}},
  };
  TempDir d;
  // The input is a readable TIFF, so a status of 255 comes from the arguments and not from the
  // file.
  writeTiff(d.file("in.tif"), {ImageSpec{}});
  for (const UsageCase& c : cases) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string& a : c.args) {
      args.push_back(a == "IN" ? d.file("in.tif") : a == "OUT" ? d.file("out.tif") : a);
      shown += " " + a;
    }
    RunResult r = pixcopy(args);
    EXPECT_EQ(r.status, 255) << shown << "\n" << r.describe();
    // getopt's own complaint may come first.
    std::string u = usageText();
    // The usage text must be the tail of stderr. The size test has to come first: the subtraction
    // is unsigned, and with a shorter stderr it would wrap to a huge position and make compare()
    // throw.
    EXPECT_TRUE(r.err.size() >= u.size() && r.err.compare(r.err.size() - u.size(), u.size(), u) == 0)
        << shown << "\n" << r.err;
    EXPECT_FALSE(fileExists(d.file("out.tif"))) << shown;
  }
}

// -z takes an argument, so "anything" must be swallowed with it; otherwise it would count as an
// input file and the run would fail.
TEST(PixcopyUsage, AcceptedQuietOptions) {
  TempDir d;
  auto img = writeTiff(d.file("in.tif"), {ImageSpec{}});
  // -z is ignored, eight mode letters fit, -,= with a character is fine.
  const std::vector<std::vector<std::string>> cases = {
      {"-z", "anything"},
      {"-B", "-M", "-C", "-B", "-M", "-C", "-B", "-M"},
      {"-,=%"},
      {"-L"},
  };
  for (const auto& opts : cases) {
    std::vector<std::string> args = opts;
    args.push_back(d.file("in.tif"));
    args.push_back(d.file("out.tif"));
    RunResult r = pixcopy(args);
    EXPECT_EQ(r.status, 0) << opts[0] << "\n" << r.describe();
    EXPECT_EQ(checkPixels(d.file("out.tif"), img), "") << opts[0];
  }
}

TEST(PixcopyUsage, ByteOrderLetters) {
  TempDir d;
  auto img = writeTiff(d.file("in.tif"), {ImageSpec{}});
  EXPECT_EQ(pixcopy({"-B", d.file("in.tif"), d.file("b.tif")}).status, 0);
  EXPECT_EQ(pixcopy({"-L", d.file("in.tif"), d.file("l.tif")}).status, 0);
  // The first two bytes of a TIFF header state the byte order, MM for big-endian and II for
  // little-endian.
  EXPECT_EQ(readFile(d.file("b.tif")).substr(0, 2), "MM");
  EXPECT_EQ(readFile(d.file("l.tif")).substr(0, 2), "II");
  EXPECT_EQ(checkPixels(d.file("b.tif"), img), "");
}

// Status and widths are judged separately, since a failing run may already have copied something:
// "X,1,2x" ends with 252 after directory 1, of width 12, was written.
struct ListCase {
  std::string spec;             // input argument; "X" is the fixture path
  std::vector<std::string> opts;
  int status;
  std::vector<uint32_t> widths;  // directories expected in the output
  std::string err;               // expected in stderr ("X" replaced)
};

// A missing directory is an error only as the first of the list: "X,5" gives 253, while "X,1,5"
// reports 5 and still exits 0. Copying stops there, so "X,1,5,2" never reaches 2. A trailing comma
// means everything from that point on, as in "X,1," giving 12 and 13. 65536 must not be cut to 16
// bits, which would turn it into directory 0.
TEST(PixcopyLists, DirectoryListGrammar) {
  const ListCase cases[] = {
      {"X", {}, 0, {11, 12, 13}, ""},
      {"X,", {}, 0, {11, 12, 13}, ""},
      {"X,1", {}, 0, {12}, ""},
      {"X,1,2", {}, 0, {12, 13}, ""},
      {"X,2,0", {}, 0, {13, 11}, ""},
      {"X,1,", {}, 0, {12, 13}, ""},
      {"X,0x2", {}, 0, {13}, ""},
      {"X,01", {}, 0, {12}, ""},
      {"X,,2", {}, 0, {11, 13}, ""},   // an empty number is the current directory
      {"X,5", {}, 253, {}, "X,5 not found!\n"},
      {"X,1,5", {}, 0, {12}, "X,5 not found!\n"},
      {"X,1,5,2", {}, 0, {12}, "X,5 not found!\n"},
      {"X,1x", {}, 252, {}, "Expected a , separated image # list after X\n"},
      {"X,1,2x", {}, 252, {12}, "Expected a , separated image # list after X\n"},
      {"X,65536", {}, 253, {}, "X,65536 not found!\n"},
      {"X,-1", {}, 253, {}, "X,-1 not found!\n"},
      {"X%1%2", {"-,=%"}, 0, {12, 13}, ""},
      {"X%1x", {"-,=%"}, 252, {}, "Expected a % separated image # list after X\n"},
      {"X%1%2", {}, 253, {}, ""},  // a file name with the default separator
  };
  // Capital X's in the directory's name: a substitution that searched its
  // own insertion again would never end here.
  TempDir d("XX-X");
  std::string x = d.file("x.tif");
  threeDirs(x);
  auto subst = [&](const std::string& s) { return substitute(s, {{"X", x}}); };
  for (const ListCase& c : cases) {
    std::string out = d.file("out.tif");
    // Without this a stale file could satisfy a later case: "X,1,5,2" leaves an output of width
    // 12, which is also what "X,1,2x" expects.
    unlink(out.c_str());
    std::vector<std::string> args = c.opts;
    args.push_back(subst(c.spec));
    args.push_back(out);
    RunResult r = pixcopy(args);
    EXPECT_EQ(r.status, c.status) << c.spec << "\n" << r.describe();
    if (!c.err.empty()) { EXPECT_TRUE(contains(r.err, subst(c.err))) << c.spec << "\n" << r.err; }
    // A failed run that expects no widths may have left no file at all, so the output is not read
    // then.
    if (c.status == 0 || !c.widths.empty()) { EXPECT_EQ(widths(out), c.widths) << c.spec; }
  }
}

TEST(PixcopyLists, SeveralInputsAndMissingInputs) {
  TempDir d;
  threeDirs(d.file("x.tif"));
  // Each input carries its own list, and the inputs are copied in command-line order: directory 2
  // of the first, then 0 and 1 of the second.
  RunResult r = pixcopy({d.file("x.tif") + ",2", d.file("x.tif") + ",0,1", d.file("out.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(widths(d.file("out.tif")), (std::vector<uint32_t>{13, 11, 12}));

  // A later input that cannot be opened: 253, the earlier copy stays.
  r = pixcopy({d.file("x.tif") + ",1", d.file("missing.tif"), d.file("out2.tif")});
  EXPECT_EQ(r.status, 253) << r.describe();
  EXPECT_EQ(widths(d.file("out2.tif")), (std::vector<uint32_t>{12}));

  // An output that cannot be created gives 254, unlike the 253 of an input that cannot be opened.
  r = pixcopy({d.file("x.tif"), d.file("nodir/out.tif")});
  EXPECT_EQ(r.status, 254) << r.describe();

  // A header whose first directory offset is 0: the library fails the open
  // without a word, so the program names the file; the status stays.
  for (const char* header : {"49 49 2a 00 00 00 00 00", "4d 4d 00 2a 00 00 00 00"}) {
    writeFile(d.file("zero.tif"), hexBytes(header));
    r = pixcopy({d.file("x.tif") + ",1", d.file("zero.tif"), d.file("out3.tif")});
    EXPECT_EQ(r.status, 253) << header << ": " << r.describe();
    // An exact comparison, so the message must appear once and with nothing else around it.
    EXPECT_EQ(r.err, d.file("zero.tif") + ": Cannot read TIFF directory\n") << header;
  }
}

TEST(PixcopyAppend, AppendsAfterExistingDirectories) {
  TempDir d;
  threeDirs(d.file("x.tif"));
  ImageSpec one;
  // Width 20 occurs in none of the directories of x.tif, so {20, 12, 13} proves that the old
  // directory stays in front.
  one.width = 20;
  writeTiff(d.file("out.tif"), {one});
  RunResult r = pixcopy({"-a", d.file("x.tif") + ",1,2", d.file("out.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(widths(d.file("out.tif")), (std::vector<uint32_t>{20, 12, 13}));
  EXPECT_EQ(tifffilePages(d.file("out.tif")), 3u);
}

// The output is named by the same path, through a symbolic link, through a hard link and as the
// file behind the bias image. Comparing path strings would miss the links, so the check has to
// recognise the file itself.
TEST(PixcopySafety, RefusesAnOutputThatIsAnInput) {
  TempDir d;
  threeDirs(d.file("x.tif"));
  writeTiff(d.file("b.tif"), {ImageSpec{}});
  ASSERT_EQ(symlink(d.file("x.tif").c_str(), d.file("link.tif").c_str()), 0);
  ASSERT_EQ(link(d.file("x.tif").c_str(), d.file("hard.tif").c_str()), 0);
  // Opening an output for writing would empty it, so the refusal must come before that. The
  // contents are compared after each case to prove it.
  std::string before = readFile(d.file("x.tif"));
  const std::vector<std::vector<std::string>> cases = {
      {d.file("x.tif"), d.file("x.tif")},
      {"-a", d.file("x.tif"), d.file("x.tif")},
      {d.file("x.tif") + ",1", d.file("x.tif")},
      {d.file("b.tif"), d.file("x.tif"), d.file("link.tif")},
      {d.file("x.tif"), d.file("hard.tif")},
      {"-b", d.file("hard.tif"), d.file("b.tif"), d.file("x.tif")},
  };
  for (const auto& args : cases) {
    RunResult r = pixcopy(args);
    EXPECT_EQ(r.status, 254) << args[0] << "\n" << r.describe();
    EXPECT_TRUE(contains(r.err, "is the same file as")) << r.err;
    EXPECT_TRUE(readFile(d.file("x.tif")) == before) << "input changed";
  }
}

TEST(PixcopyOffset, StartsAtASubDirectory) {
  TempDir d;
  std::string in = corpusPath("subifd_tifffile.tif");
  // The tag's text is the sub-directory's offset in decimal and goes to -o unchanged. Below, the
  // same number is passed in hexadecimal and must lead to the same image.
  std::string off = tagOf(in, 0, TIFFTAG_SUBIFD);
  ASSERT_FALSE(off.empty());
  RunResult r = pixcopy({"-o", off, in, d.file("out.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(widths(d.file("out.tif")), (std::vector<uint32_t>{35}));

  char hex[32];
  snprintf(hex, sizeof hex, "0x%lx", std::stoul(off));
  r = pixcopy({"-o", hex, in, d.file("out2.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(widths(d.file("out2.tif")), (std::vector<uint32_t>{35}));

  // Offset 7 lies inside the file header, where no directory can start.
  r = pixcopy({"-o", "0x7", in, d.file("out3.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.err, "Error, setting subdirectory at 0x7")) << r.err;
}

// PageNumber fixtures: (5, 9) on the first two, none on the third.
struct PageCase {
  std::vector<std::string> opts;
  std::vector<std::string> inputs;  // p = with PageNumber, n = without
  std::vector<std::string> pages;   // PageNumber text per output directory
};

// A single input keeps its PageNumber, 5 9. With several inputs the pages that have the tag are
// numbered from 0 with a total of 0, and the count passes over pages without it, so p, n, p gives
// 0, none, 1. With -x those pages are numbered too, giving 0, 1, 2, but a lone input without the
// tag still gets none.
TEST(PixcopyPages, RenumberingRules) {
  const PageCase cases[] = {
      {{}, {"p"}, {"5 9"}},
      {{"-x"}, {"p"}, {"5 9"}},
      {{"-x"}, {"n"}, {""}},
      {{}, {"p", "p"}, {"0 0", "1 0"}},
      {{}, {"p", "n", "p"}, {"0 0", "", "1 0"}},
      {{"-x"}, {"p", "n", "p"}, {"0 0", "1 0", "2 0"}},
      {{}, {"n", "n"}, {"", ""}},
  };
  TempDir d;
  ImageSpec p;
  p.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_PAGENUMBER, 5, 9); };
  writeTiff(d.file("p.tif"), {p});
  writeTiff(d.file("n.tif"), {ImageSpec{}});
  for (const PageCase& c : cases) {
    std::vector<std::string> args = c.opts;
    std::string shown;
    for (const std::string& i : c.inputs) {
      args.push_back(d.file(i + ".tif"));
      shown += i;
    }
    args.push_back(d.file("out.tif"));
    RunResult r = pixcopy(args);
    ASSERT_EQ(r.status, 0) << shown << "\n" << r.describe();
    auto tags = tifffileTags(d.file("out.tif"));
    ASSERT_EQ(tags.size(), c.pages.size()) << shown;
    for (size_t i = 0; i < tags.size(); i++) {
      auto it = tags[i].find(TIFFTAG_PAGENUMBER);
      // An absent tag is compared as an empty string, which is how the table writes it.
      EXPECT_EQ(it == tags[i].end() ? "" : it->second, c.pages[i]) << shown << " page " << i;
    }
  }
}

}  // namespace
