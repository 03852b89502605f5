// "-" as a file name in pixcopy, pixtrim, pixdoc, pixluma, pixflatten,
// thumbnail, pixburst and pixccittpost, run in pipelines as a user writes
// them: standard input gives what the file gives, standard output the bytes
// the file run writes (read back from the pipe by GraphicsMagick or
// Ghostscript), "./-" reaches a file named "-", a failed run leaves such a
// file alone, and no run leaves a temporary file behind.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Every "{in}" and "{out}" inside the arguments replaced.
std::string commandLine(const std::string& prog, const std::vector<std::string>& args, const std::string& in,
                        const std::string& out) {
  std::string cmd = quote(programPath(prog));
  for (std::string a : args) {
    for (size_t at; (at = a.find("{in}")) != std::string::npos;) a.replace(at, 4, in);
    for (size_t at; (at = a.find("{out}")) != std::string::npos;) a.replace(at, 5, out);
    cmd += " " + quote(a);
  }
  return cmd;
}

// Size and pixel signature of every page, as GraphicsMagick reads them.
std::string gmPages(const std::string& path) {
  RunResult r = shell("gm identify -format '%w %h %#\\n' tiff:" + quote(path));
  return r.status == 0 ? r.out : "gm failed: " + r.err;
}

// The PostScript without its creation time, which differs between two runs.
std::string withoutDate(const std::string& ps) {
  std::string kept;
  size_t at = 0;
  while (at < ps.size()) {
    size_t end = ps.find('\n', at);
    end = end == std::string::npos ? ps.size() : end + 1;
    if (ps.compare(at, 15, "%%CreationDate:") != 0) kept += ps.substr(at, end - at);
    at = end;
  }
  return kept;
}

bool emptyDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  closedir(d);
  return empty;
}

enum class Output {
  Tiff,        // a TIFF file
  Pdf,         // a PDF file
  PostScript,  // PostScript on standard output, no output file
  Pages,       // files PREFIXaaa.tif, PREFIXaab.tif, ... ("{out}" is the prefix)
};

struct Program {
  const char* prog;
  std::vector<std::string> args;
  const char* input;  // a file of the fixture directory
  Output output;
};

// What a run left as its result, for comparing two runs of one program.
std::string result(const Program& p, const std::string& out, const std::string& stdoutText) {
  switch (p.output) {
    case Output::Tiff: return gmPages(out);
    case Output::Pdf: return readFile(out);
    case Output::PostScript: return withoutDate(stdoutText);
    case Output::Pages: return gmPages(out + "aaa.tif") + gmPages(out + "aab.tif");
  }
  return "";
}

const std::vector<Program>& programs() {
  static const std::vector<Program> table = {
      {"pixcopy", {"-c", "zip", "{in}", "{out}"}, "rgb.tif", Output::Tiff},
      // A directory of standard input: "-,1" alone would be the option "-,".
      {"pixcopy", {"--", "{in},1", "{out}"}, "two.tif", Output::Tiff},
      {"pixtrim", {"{in}", "{out}"}, "rgb.tif", Output::Tiff},
      {"pixdoc", {"-e", "20240101120000", "-o", "{out}", "{in}"}, "rgb.tif", Output::Pdf},
      {"pixluma", {"{in}", "{out}"}, "rgb.tif", Output::Tiff},
      {"pixflatten", {"{in}", "{out}"}, "rgb.tif", Output::Tiff},
      {"thumbnail", {"{in}", "{out}"}, "bw.tif", Output::Tiff},
      {"pixburst", {"{in}", "{out}"}, "two.tif", Output::Pages},
      {"pixccittpost", {"{in}"}, "g4.tif", Output::PostScript},
  };
  return table;
}

void makeFixtures(const TempDir& d) {
  ImageSpec rgb;
  rgb.photometric = PHOTOMETRIC_RGB;
  rgb.spp = 3;
  writeTiff(d.file("rgb.tif"), {rgb});
  ImageSpec grey;
  ImageSpec other = rgb;
  other.seed = 7;
  other.width = 23;
  writeTiff(d.file("two.tif"), {grey, other});
  ImageSpec bw;
  bw.bps = 1;
  bw.photometric = PHOTOMETRIC_MINISWHITE;
  bw.width = 64;
  bw.length = 48;
  writeTiff(d.file("bw.tif"), {bw});
  bw.compression = COMPRESSION_CCITTFAX4;
  writeTiff(d.file("g4.tif"), {bw});
}

// cat IN | PROG - OUT, PROG IN - | READER, and a file named "-" reached as
// "./-" (as input, and as output where the program writes a file), each
// against the run on plain files.
TEST(MoreStandardStreams, DashIsAStreamAndDotSlashDashAFile) {
  TempDir d("FIXTURES");
  makeFixtures(d);
  for (const Program& p : programs()) {
    SCOPED_TRACE(std::string(p.prog) + " " + p.args[p.args.size() > 1 ? p.args.size() - 2 : 0]);
    TempDir o("RUNS");
    TempDir tmp("TMPDIR");
    const std::string env = "TMPDIR=" + quote(tmp.path()) + " ";
    const std::string in = d.file(p.input);
    const std::string ref = o.file("ref"), piped = o.file("piped");
    RunResult r = shell(commandLine(p.prog, p.args, in, ref) + " > " + quote(o.file("ref.txt")));
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::string want = result(p, ref, readFile(o.file("ref.txt")));
    ASSERT_EQ(want.find("failed"), std::string::npos) << want;

    r = shell("cat " + quote(in) + " | " + env + commandLine(p.prog, p.args, "-", piped) + " > " +
              quote(o.file("piped.txt")));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(result(p, piped, readFile(o.file("piped.txt"))), want);
    if (p.output == Output::Pdf) {
      EXPECT_EQ(shell("qpdf --check " + quote(piped)).status, 0);
    }

    // A file named "-" in the working directory, as input.
    writeFile(o.file("-"), readFile(in));
    const std::string cd = "cd " + quote(o.path()) + " && " + env;
    r = shell(cd + commandLine(p.prog, p.args, "./-", "dashin") + " > dashin.txt");
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(result(p, o.file("dashin"), readFile(o.file("dashin.txt"))), want);

    if (p.output == Output::Tiff || p.output == Output::Pdf) {
      // Standard output: the bytes of the file run.
      const std::string sent = o.file("sent");
      r = shell(env + commandLine(p.prog, p.args, in, "-") + " > " + quote(sent));
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(readFile(sent), readFile(ref));
      // Straight from the pipe, as the next program of a pipeline reads it.
      if (p.output == Output::Tiff) {
        r = shell(env + commandLine(p.prog, p.args, in, "-") +
                  " | gm identify -format '%w %h %#\\n' tiff:-");
        EXPECT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(r.out, want);
      } else {
        r = shell(env + commandLine(p.prog, p.args, in, "-") +
                  " | gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=nullpage - 2>&1");
        EXPECT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(r.out, "");
      }
      // The file named "-" as output, in a directory of its own.
      TempDir dash("DASHOUT");
      r = shell("cd " + quote(dash.path()) + " && " + env + commandLine(p.prog, p.args, in, "./-"));
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(readFile(dash.file("-")), readFile(ref));
    }
    EXPECT_TRUE(emptyDir(tmp.path())) << "temporary files left in " << tmp.path();
  }
}

// Runs that fail with "-" as an input or an output: nothing reaches
// standard output, the file named "-" beside them stays as it was, and the
// temporary files go with the run.
TEST(MoreStandardStreams, AFailedRunLeavesTheFileNamedDashAlone) {
  TempDir d("FAILING");
  TempDir tmp("TMPDIR");
  makeFixtures(d);
  const std::string original = readFile(d.file("rgb.tif"));
  writeFile(d.file("-"), original);
  writeFile(d.file("cut.tif"), original.substr(0, original.size() / 2));
  writeFile(d.file("junk.tif"), "II*\0 this is no image at all");
  struct Failing {
    const char* prog;
    std::vector<std::string> args;
    int status;
    const char* message;  // part of the error message, or ""
    const char* feed = "cut.tif";  // standard input
  };
  const std::vector<Failing> cases = {
      {"pixcopy", {"cut.tif", "-"}, 253, ""},
      {"pixcopy", {"-", "-"}, 253, ""},
      {"pixcopy", {"-a", "rgb.tif", "-"}, 254, "pixcopy: -a: cannot append to standard output"},
      {"pixcopy", {"--", "-,5", "-"}, 253, ",5 not found!", "rgb.tif"},  // no sixth directory
      {"pixtrim", {"cut.tif", "-"}, 253, ""},
      {"pixtrim", {"-e", "separated", "-Z", "1:2,2:2", "rgb.tif", "-"}, 1, "Standard output takes one file"},
      {"pixdoc", {"-o", "-", "junk.tif"}, 1, ""},
      {"pixdoc", {"-o", "-", "-"}, 1, ""},
      {"pixluma", {"cut.tif", "-"}, 1, ""},
      {"pixluma", {"junk.tif", "-"}, 1, ""},
      {"pixflatten", {"-", "-"}, 1, ""},
      {"thumbnail", {"rgb.tif", "-"}, 1, ""},  // no bilevel image
      {"thumbnail", {"-", "-"}, 3, ""},
      {"pixburst", {"-", "part"}, 252, ""},
      {"pixccittpost", {"-"}, 1, ""},
  };
  const std::string cd = "cd " + quote(d.path()) + " && TMPDIR=" + quote(tmp.path()) + " ";
  for (const Failing& c : cases) {
    std::string cmd = cd + quote(programPath(c.prog));
    for (const std::string& a : c.args) cmd += " " + quote(a);
    SCOPED_TRACE(cmd);
    RunResult r = shell(cmd + " < " + c.feed + " > stdout.bin");
    EXPECT_EQ(r.status, c.status) << r.describe();
    if (*c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(readFile(d.file("stdout.bin")), "");
    EXPECT_EQ(readFile(d.file("-")), original);
    EXPECT_TRUE(emptyDir(tmp.path())) << "temporary files left in " << tmp.path();
  }
}

}  // namespace
