// pixcopy's banded strip/tile conversions against its whole-image copies:
// the same source built with the whole-image path only (pixcopy_wholeimage)
// must write byte-identical files over a table of layouts, depths, sizes and
// codecs; and the banded run must not hold the whole image.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace pctest;

namespace {

struct Input {
  const char* what;
  uint32_t width, length;
  uint16_t bps, spp, planar, compression;
  bool tiled;
  uint32_t tw, tl, rps;
};

// Messages with the output's name replaced, to compare the two runs.
std::string sameOut(std::string err, const std::string& out) {
  for (size_t p = 0; (p = err.find(out, p)) != std::string::npos; p += 3) err.replace(p, out.size(), "OUT");
  return err;
}

const Input kInputs[] = {
    {"8-bit RGB contig strips", 37, 29, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, 0, 0, 5},
    {"8-bit RGB separate strips, lzw", 37, 29, 8, 3, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, false, 0, 0, 5},
    {"8-bit RGB separate strips, one strip", 41, 23, 8, 3, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, false, 0, 0, 0},
    {"16-bit RGB contig tiles", 37, 29, 16, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true, 16, 16, 0},
    {"8-bit RGB separate tiles", 37, 29, 8, 3, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, true, 16, 16, 0},
    {"16-bit RGB separate tiles, deflate", 50, 35, 16, 3, PLANARCONFIG_SEPARATE, COMPRESSION_ADOBE_DEFLATE, true,
     32, 16, 0},
    {"1-bit grey strips", 45, 33, 1, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, 0, 0, 4},
    {"2-bit grey strips", 45, 33, 2, 1, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS, false, 0, 0, 6},
    {"4-bit grey tiles", 45, 33, 4, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true, 16, 16, 0},
    {"32-bit grey tiles", 23, 19, 32, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true, 16, 32, 0},
    {"8-bit grey+alpha tiles", 33, 40, 8, 2, PLANARCONFIG_CONTIG, COMPRESSION_LZW, true, 32, 32, 0},
    {"1x1 strip", 1, 1, 8, 1, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, 0, 0, 1},
};

// Output layouts that go through the strip/tile conversions.
const std::vector<std::vector<std::string>> kOutputs = {
    {"-t", "-w", "16", "-l", "16"}, {"-w", "32", "-l", "48"}, {"-w", "48", "-l", "16"},
    {"-s"},                         {"-s", "-r", "7"},        {"-s", "-r", "1"},
    {"-s", "-r", "-1"},
};

// Codecs by sample depth; one per output layout, in turn.
std::vector<std::vector<std::string>> codecsFor(const Input& in) {
  if (in.bps == 1) return {{"-c", "g4"}, {"-c", "g3:2d"}, {"-c", "none"}, {"-c", "packbits"}, {"-c", "zip"}};
  if (in.bps < 8) return {{"-c", "none"}, {"-c", "lzw"}, {"-c", "packbits"}, {"-c", "zip"}};
  std::vector<std::vector<std::string>> c = {{"-c", "none"}, {"-c", "lzw:2"}, {"-c", "zip"}, {"-c", "packbits"}};
  if (in.bps == 8 && in.spp != 2) c.push_back({"-c", "jpeg"});
  return c;
}

TEST(PixcopyBanded, SameBytesAsTheWholeImageCopy) {
  TempDir d;
  std::string src = d.file("in.tif"), banded = d.file("banded.tif"), whole = d.file("whole.tif");
  size_t k = 0;
  for (const Input& in : kInputs) {
    ImageSpec s;
    s.width = in.width;
    s.length = in.length;
    s.bps = in.bps;
    s.spp = in.spp;
    s.photometric = in.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (in.spp == 2) s.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    s.planar = in.planar;
    s.compression = in.compression;
    s.tiled = in.tiled;
    s.tileWidth = in.tw;
    s.tileLength = in.tl;
    s.rowsPerStrip = in.rps ? in.rps : in.length;
    s.seed = uint32_t(k) + 11;
    writeTiff(src, {s, s});  // two directories: the band state must not leak
    auto codecs = codecsFor(in);
    std::vector<std::vector<std::string>> planars = {{}};
    if (in.spp > 1 && in.bps % 8 == 0) planars = {{}, {"-p", in.planar == PLANARCONFIG_CONTIG ? "separate" : "contig"}};
    for (const auto& out : kOutputs) {
      for (const auto& planar : planars) {
        std::vector<std::string> args = out;
        const auto& codec = codecs[k++ % codecs.size()];
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), planar.begin(), planar.end());
        std::string what = in.what;
        for (const std::string& a : args) what += " " + a;
        args.push_back(src);
        unlink(banded.c_str());
        unlink(whole.c_str());
        std::vector<std::string> a1 = args, a2 = args;
        a1.push_back(banded);
        a2.push_back(whole);
        RunResult r = pixcopy(a1);
        RunResult w = run("pixcopy_wholeimage", a2);
        EXPECT_EQ(r.status, w.status) << what << "\n" << r.describe() << "\n" << w.describe();
        EXPECT_EQ(sameOut(r.err, banded), sameOut(w.err, whole)) << what;
        if (r.status != 0) continue;
        std::string b = readFile(banded);
        EXPECT_FALSE(b.empty()) << what;
        EXPECT_TRUE(b == readFile(whole)) << what << ": the files differ";
      }
    }
  }
}

// BigTIFF output and read errors passed over with -i take the same bytes.
TEST(PixcopyBanded, SameBytesWithBigTiffAndIgnoredErrors) {
  TempDir d;
  ImageSpec s;
  s.width = 70;
  s.length = 45;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.tiled = true;
  s.compression = COMPRESSION_LZW;
  std::string src = d.file("in.tif");
  writeTiff(src, {s});
  // Cut the file inside the tile data: later tiles fail to decode.
  std::string bytes = readFile(src);
  std::string cut = d.file("cut.tif");
  writeFile(cut, bytes);
  ASSERT_EQ(truncate(cut.c_str(), off_t(bytes.size() * 2 / 3)), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"-8", "-s", "-r", "8", src},
      {"-8", "-w", "32", "-l", "32", "-p", "separate", src},
      {"-i", "-s", "-r", "5", cut},
      {"-i", "-w", "48", "-l", "48", cut},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& a : c) what += " " + a;
    std::vector<std::string> a1 = c, a2 = c;
    a1.push_back(d.file("banded.tif"));
    a2.push_back(d.file("whole.tif"));
    unlink(a1.back().c_str());
    unlink(a2.back().c_str());
    RunResult r = pixcopy(a1);
    RunResult w = run("pixcopy_wholeimage", a2);
    EXPECT_EQ(r.status, w.status) << what << "\n" << r.describe();
    if (r.status != 0 || w.status != 0) continue;
    EXPECT_TRUE(readFile(a1.back()) == readFile(a2.back())) << what << ": the files differ";
  }
}

// Strips to tiles and back on a 4000 x 4000 RGB image (46 MiB): the banded
// run stays well below the whole-image copy, which holds it all. The input
// is made by another process, so that the test itself stays small.
TEST(PixcopyBanded, HoldsOneBandNotTheImage) {
  TempDir d;
  std::string strips = d.file("strips.tif"), tiles = d.file("tiles.tif"), back = d.file("back.tif");
  RunResult made = shell(python() + " -c \"import numpy, tifffile\n"
                         "a = (numpy.arange(4000 * 4000 * 3, dtype=numpy.uint32) * 2654435761 >> 24).astype(numpy.uint8)\n"
                         "tifffile.imwrite('" + strips + "', a.reshape(4000, 4000, 3), photometric='rgb', rowsperstrip=8)\"");
  ASSERT_EQ(made.status, 0) << made.err;
  const uint64_t imageKb = 4000ull * 4000 * 3 / 1024;
  const std::vector<std::vector<std::string>> cases = {
      {"-M", "-t", "-w", "256", "-l", "256", strips, tiles},
      {"-M", "-s", "-r", "16", tiles, back},
  };
  // Peak resident KiB of one run, measured by /usr/bin/time: a child of the
  // test itself would count the test's memory at the fork.
  auto peakKb = [](const std::string& prog, const std::vector<std::string>& args) -> uint64_t {
    std::string cmd = "/usr/bin/time -f 'peak %M' '" + programPath(prog) + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    RunResult r = shell(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    size_t at = r.err.rfind("peak ");
    return at == std::string::npos ? 0 : std::stoull(r.err.substr(at + 5));
  };
  for (const auto& c : cases) {
    std::vector<std::string> wa = c;
    wa.back() += ".whole";
    uint64_t banded = peakKb("pixcopy", c), whole = peakKb("pixcopy_wholeimage", wa);
    EXPECT_LT(banded + imageKb / 2, whole) << "banded " << banded << " KiB, whole image " << whole << " KiB";
    EXPECT_TRUE(readFile(c.back()) == readFile(wa.back()));
  }
  RunResult same = shell(python() + " -c \"import numpy, tifffile\n"
                         "assert (tifffile.imread('" + strips + "') == tifffile.imread('" + back + "')).all()\"");
  EXPECT_EQ(same.status, 0) << same.err;
}

}  // namespace
