// "-" as a file name: standard input for an input, standard output for an
// output, in a pipeline as a user writes it. Each stream run gives what the
// same run on files gives, and GraphicsMagick reads the image from the pipe
// itself. A file really named "-" is reached as "./-", and a
// failed run never touches it; the temporary files go with the run.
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

// The command line of `prog` with "{in}" and "{out}" replaced.
std::string commandLine(const std::string& prog, const std::vector<std::string>& args, const std::string& in,
                        const std::string& out) {
  std::string cmd = quote(programPath(prog));
  for (const std::string& a : args)
    cmd += " " + quote(a == "{in}" ? in : a == "{out}" ? out : a);
  return cmd;
}

// Width, height and pixel signature as GraphicsMagick reads them ("-" reads
// standard input).
std::string gmSignature(const std::string& source) {
  RunResult r = shell("gm identify -format '%w %h %#\\n' tiff:" + (source == "-" ? std::string("-") : quote(source)));
  return r.status == 0 ? r.out : "gm failed: " + r.err;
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

struct Program {
  const char* prog;
  std::vector<std::string> args;  // "{in}" and "{out}" stand for the files
  std::string input;
  bool fileOutput;  // else the program prints to standard output
};

std::vector<Program> programs(const TempDir& d) {
  ImageSpec rgb;
  rgb.photometric = PHOTOMETRIC_RGB;
  rgb.spp = 3;
  rgb.compression = COMPRESSION_LZW;
  writeTiff(d.file("rgb.tif"), {rgb});
  ImageSpec grey;
  writeTiff(d.file("grey.tif"), {grey});
  ImageSpec pal;
  pal.photometric = PHOTOMETRIC_PALETTE;
  pal.colormap = true;
  writeTiff(d.file("pal.tif"), {pal});
  return {
      {"pixgray", {"{in}", "{out}"}, d.file("rgb.tif"), true},
      {"pixtruecolor", {"{in}", "{out}"}, d.file("pal.tif"), true},
      {"pixquant", {"-f", "{in}", "{out}"}, d.file("rgb.tif"), true},
      {"pixhalftone", {"{in}", "{out}"}, d.file("grey.tif"), true},
      {"pixanymapload", {"{in}", "{out}"}, corpusPath("ppm_p6_255_comment_im.ppm"), true},
      {"pixdibload", {"{in}", "{out}"}, corpusPath("bmp3_24bit_im.bmp"), true},
      {"pixheadless", {"-w", "70", "-l", "46", "-b", "3", "{in}", "{out}"}, corpusPath("raw_rgb8_70x46.raw"), true},
      {"pixsunload", {"{in}", "{out}"}, corpusPath("sun_24bit_standard_pnmtorast.ras"), true},
      {"pixlzwload", {"{in}", "{out}"}, corpusPath("gif87_rose_im.gif"), true},
      {"pixccittload", {"-4", "-o", "{out}", "{in}"}, corpusPath("fax_g4_im.g4"), true},
      {"pixwalk", {"{in}"}, d.file("rgb.tif"), false},
      {"pixdesc", {"{in}"}, d.file("rgb.tif"), false},
  };
}

// cat IN | PROG - OUT gives the image of PROG IN OUT; PROG IN - gives its
// bytes, and GraphicsMagick reads them from the pipe.
TEST(StandardStreams, DashIsStandardInputAndStandardOutput) {
  TempDir d("STREAMS");
  TempDir tmp("TMPDIR");  // the programs' temporary copies
  const std::string env = "TMPDIR=" + quote(tmp.path()) + " ";
  for (const Program& p : programs(d)) {
    SCOPED_TRACE(p.prog);
    TempDir o("OUT");
    const std::string ref = o.file("ref.tif"), piped = o.file("piped.tif"), sent = o.file("sent.tif");
    RunResult r = shell(commandLine(p.prog, p.args, p.input, ref) + " > " + quote(o.file("ref.txt")));
    ASSERT_EQ(r.status, 0) << r.describe();

    r = shell("cat " + quote(p.input) + " | " + env + commandLine(p.prog, p.args, "-", piped) + " > " +
              quote(o.file("piped.txt")));
    ASSERT_EQ(r.status, 0) << r.describe();
    if (p.fileOutput) {
      // The bytes may differ where a description names the input ("-").
      EXPECT_EQ(gmSignature(piped), gmSignature(ref));

      r = shell(env + commandLine(p.prog, p.args, p.input, "-") + " > " + quote(sent));
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(readFile(sent), readFile(ref));
      // Straight from the pipe, as a pipeline would read it.
      r = shell(env + commandLine(p.prog, p.args, p.input, "-") +
                " | gm identify -format '%w %h %#\\n' tiff:-");
      EXPECT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(r.out, gmSignature(ref));
      EXPECT_NE(gmSignature(ref).find(' '), std::string::npos) << gmSignature(ref);
    } else {
      // The listing names the file as given.
      std::string want = readFile(o.file("ref.txt"));
      const std::string from = p.input + ":", to = "-:";
      for (size_t at = want.find(from); at != std::string::npos; at = want.find(from, at + to.size()))
        want.replace(at, from.size(), to);
      EXPECT_EQ(readFile(o.file("piped.txt")), want);
    }
    EXPECT_TRUE(emptyDir(tmp.path())) << "temporary files left in " << tmp.path();
  }
}

// pixtagedit edits standard input and writes the edited file to standard
// output: exiftool sees the new value, GraphicsMagick the same pixels.
TEST(StandardStreams, PixtageditEditsAPipe) {
  TempDir d("TAGEDIT");
  ImageSpec rgb;
  rgb.photometric = PHOTOMETRIC_RGB;
  rgb.spp = 3;
  writeTiff(d.file("in.tif"), {rgb});
  RunResult r = shell("cat " + quote(d.file("in.tif")) + " | " + quote(programPath("pixtagedit")) +
                      " -s 305 'piped edit' - > " + quote(d.file("out.tif")));
  ASSERT_EQ(r.status, 0) << r.describe();
  RunResult e = shell("exiftool -s3 -Software " + quote(d.file("out.tif")));
  EXPECT_EQ(e.out, "piped edit\n");
  EXPECT_EQ(gmSignature(d.file("out.tif")), gmSignature(d.file("in.tif")));
}

// A file named "-" is reached as "./-", as input and as output; a run that
// fails with "-" as its output removes its temporary file and leaves the
// file named "-" in the working directory as it was.
TEST(StandardStreams, AFileNamedDash) {
  TempDir d("DASH");
  TempDir tmp("TMPDIR");
  ImageSpec rgb;
  rgb.photometric = PHOTOMETRIC_RGB;
  rgb.spp = 3;
  writeTiff(d.file("-"), {rgb});
  const std::string original = readFile(d.file("-"));
  const std::string cd = "cd " + quote(d.path()) + " && TMPDIR=" + quote(tmp.path()) + " ";
  RunResult r = shell(cd + quote(programPath("pixgray")) + " ./- grey.tif");
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(gmSignature(d.file("grey.tif")).substr(0, 6), "37 29 ");
  r = shell(cd + quote(programPath("pixgray")) + " grey.tif ./- 2>/dev/null; echo $?");
  EXPECT_EQ(r.out, "255\n");  // grey is refused by pixgray: no output at all
  EXPECT_EQ(readFile(d.file("-")), original);

  // Failures after the temporary output was made: a truncated input.
  std::string cut = original.substr(0, original.size() / 2);
  writeFile(d.file("cut.tif"), cut);
  struct Failing {
    const char* prog;
    std::vector<std::string> args;
  };
  const std::vector<Failing> cases = {
      {"pixgray", {"cut.tif", "-"}},
      {"pixquant", {"cut.tif", "-"}},
      {"pixtruecolor", {"cut.tif", "-"}},
      {"pixhalftone", {"cut.tif", "-"}},
      {"pixheadless", {"-w", "1000", "-l", "1000", "cut.tif", "-"}},
      {"pixdibload", {"cut.tif", "-"}},
      {"pixccittload", {"-o", "-", "missing.g3"}},
      {"pixtagedit", {"-s", "305", "x", "-"}},  // standard input: the cut file
  };
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.prog);
    std::string cmd = cd + quote(programPath(c.prog));
    for (const std::string& a : c.args) cmd += " " + quote(a);
    r = shell(cmd + " < cut.tif > stdout.bin");
    EXPECT_NE(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(d.file("stdout.bin")), "");
    EXPECT_EQ(readFile(d.file("-")), original);
    EXPECT_TRUE(emptyDir(tmp.path())) << "temporary files left in " << tmp.path();
  }
}

}  // namespace
