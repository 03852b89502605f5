// pixtrim on hostile files and option values, on outputs that cannot be
// written, and on outputs that would overwrite an input. Every run here is
// under the sanitizers (pixtest::run fails on any report).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"
#include "fixtures.h"

using namespace pttest;

namespace {

ImageSpec gray(uint32_t w, uint32_t h, uint16_t bps = 8) {
  ImageSpec s;
  s.width = w;
  s.length = h;
  s.bps = bps;
  s.rowsPerStrip = 10;
  return s;
}

// Element `index` of a LONG or SHORT array entry `tag` of the first
// directory (inline or at an offset), set to `value`.
bool patchArray(const std::string& path, uint16_t tag, uint32_t index, uint32_t value) {
  std::string b = readFile(path);
  auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, b.data() + o, 2); return v; };
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
  size_t ifd = u32(4);
  uint16_t n = u16(ifd);
  for (uint16_t i = 0; i < n; i++) {
    size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
    if (u16(e) != tag || (u16(e + 2) != TIFF_LONG && u16(e + 2) != TIFF_SHORT)) continue;
    const size_t size = u16(e + 2) == TIFF_LONG ? 4 : 2;
    uint32_t count = u32(e + 4);
    if (index >= count || (size == 2 && value > 0xFFFF)) return false;
    size_t at = count * size <= 4 ? e + 8 + size * index : u32(e + 8) + size * static_cast<size_t>(index);
    if (at + size > b.size()) return false;
    if (size == 4) {
      std::memcpy(&b[at], &value, 4);
    } else {
      uint16_t v16 = static_cast<uint16_t>(value);
      std::memcpy(&b[at], &v16, 2);
    }
    writeFile(path, b);
    return true;
  }
  return false;
}

void expectCleanFailure(const RunResult& r, const std::string& what) {
  EXPECT_NE(r.status, 0) << what << "\n" << r.describe();
  EXPECT_GT(r.status, 0) << what << ": killed by a signal\n" << r.describe();
  EXPECT_FALSE(r.err.empty()) << what << ": no message";
}

// ---------------------------------------------------------- hostile files

TEST(PixtrimHostile, CraftedHeadersFailCleanly) {
  Scratch d;
  struct Row {
    std::string what;
    ImageSpec spec;
    std::function<void(const std::string&)> patch;
    std::string message;  // "" where any clear message will do
  };
  auto patchTags = [](std::vector<std::pair<uint16_t, uint32_t>> tags) {
    return [tags](const std::string& p) {
      for (auto [tag, v] : tags) ASSERT_TRUE(patchTag(p, 0, tag, v)) << tag;
    };
  };
  ImageSpec one = gray(10, 10);
  one.rowsPerStrip = 10;
  ImageSpec rgb = one;
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  ImageSpec sep9 = gray(10, 10);
  sep9.spp = 9;
  sep9.planar = PLANARCONFIG_SEPARATE;
  sep9.extraSamples.assign(8, EXTRASAMPLE_UNSPECIFIED);
  ImageSpec deep40 = gray(10, 10, 40);
  ImageSpec deep40sep = deep40;
  deep40sep.spp = 2;
  deep40sep.planar = PLANARCONFIG_SEPARATE;
  deep40sep.extraSamples = {EXTRASAMPLE_UNSPECIFIED};
  ImageSpec deep64 = gray(10, 10, 64);
  const std::vector<Row> table = {
      {"65536 x 65536 grey (2^32 bytes)", one,
       patchTags({{TIFFTAG_IMAGEWIDTH, 65536}, {TIFFTAG_IMAGELENGTH, 65536}, {TIFFTAG_ROWSPERSTRIP, 65536}}), ""},
      {"70000 x 70000 RGB", rgb,
       patchTags({{TIFFTAG_IMAGEWIDTH, 70000}, {TIFFTAG_IMAGELENGTH, 70000}, {TIFFTAG_ROWSPERSTRIP, 70000}}), ""},
      {"2^31 x 2 16-bit", gray(10, 2, 16),
       patchTags({{TIFFTAG_IMAGEWIDTH, 0x80000000u}}), ""},
      {"zero width", one, patchTags({{TIFFTAG_IMAGEWIDTH, 0}}), ""},
      {"zero length", one, patchTags({{TIFFTAG_IMAGELENGTH, 0}}), ""},
      {"no width", one, [](const std::string& p) { ASSERT_TRUE(patchTag(p, 0, TIFFTAG_IMAGEWIDTH, 10, 0xFDE8)); }, ""},
      {"no length", one, [](const std::string& p) { ASSERT_TRUE(patchTag(p, 0, TIFFTAG_IMAGELENGTH, 10, 0xFDE8)); }, ""},
      {"9 separate samples", sep9, nullptr, ""},
      {"40 bits per sample", deep40, nullptr, "Unsupported bit depth"},
      {"40 bits per sample, separate", deep40sep, nullptr, "Unsupported bit depth"},
      {"64 bits per sample", deep64, nullptr, "Unsupported bit depth"},
  };
  for (const Row& row : table) {
    std::string in = d.file("in.tif");
    writeTiff(in, {row.spec});
    if (row.patch) row.patch(in);
    for (const std::vector<std::string>& opts : std::vector<std::vector<std::string>>{{"-R", "90"}, {"-z", "1,1,5,5"}}) {
      std::string out = d.file("out.tif");
      unlink(out.c_str());
      RunResult r = pixtrim(cat(opts, {in, out}));
      std::string what = row.what + " " + joined(opts);
      expectCleanFailure(r, what);
      if (!row.message.empty()) { EXPECT_TRUE(contains(r.err, row.message)) << what << "\n" << r.err; }
    }
  }
}

// Short or unreadable strips: a failure, unless read errors are to be
// ignored; then the strip's rows are zeros and the others intact.
TEST(PixtrimHostile, UnreadableStrips) {
  Scratch d;
  for (uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
    ImageSpec s = gray(40, 30);
    if (planar == PLANARCONFIG_SEPARATE) {
      s.spp = 3;
      s.photometric = PHOTOMETRIC_RGB;
      s.planar = planar;
    }
    std::string in = d.file("in.tif");
    std::vector<Image> img = writeTiff(in, {s});
    uint32_t size = static_cast<uint32_t>(readFile(in).size());
    // The middle strip (of the second plane when separate) reads past the end.
    uint32_t strip = planar == PLANARCONFIG_SEPARATE ? 4 : 1;
    ASSERT_TRUE(patchArray(in, TIFFTAG_STRIPOFFSETS, strip, size - 10));
    std::string what = planar == PLANARCONFIG_SEPARATE ? "separate" : "contig";

    RunResult r = pixtrim({in, d.file("out.tif")});
    expectCleanFailure(r, what + " without -i");

    std::string out = d.file("out-i.tif");
    r = pixtrim({"-i", in, out});
    ASSERT_EQ(r.status, 0) << what << " with -i\n" << r.describe();
    std::vector<Image> got = readTiff(out);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].width, 40u);
    ASSERT_EQ(got[0].length, 30u);
    for (uint32_t y = 0; y < 30; y++)
      for (uint32_t x = 0; x < 40; x++)
        for (uint16_t c = 0; c < s.spp; c++) {
          bool lost = y >= 10 && y < 20 && (planar == PLANARCONFIG_CONTIG || c == 1);
          if (lost) {
            ASSERT_EQ(got[0].sample(x, y, c), 0u) << what << " x " << x << " y " << y << " s " << c;
          } else if (y < 10 || y >= 20) {
            ASSERT_EQ(got[0].sample(x, y, c), img[0].sample(x, y, c)) << what << " x " << x << " y " << y << " s " << c;
          }
        }
  }
}

// More than 65535 strips or tiles: counted in full, every pixel in place.
// Uncompressed strips whose byte counts do not hold their rows: an empty
// strip (offset 0, count 0) was never written and reads as zeros; a short
// one is a read error, zeros under -i. Never the bytes that follow them.
TEST(PixtrimHostile, EmptyAndShortUncompressedStrips) {
  struct Row {
    const char* what;
    std::vector<uint32_t> strips;  // of the ten 10-row strips
    uint32_t count;                // their new byte count (offset 0 with count 0)
    bool ignore;
    int status;
  };
  const Row rows[] = {
      {"strips 3 to 9 empty", {3, 4, 5, 6, 7, 8, 9}, 0, false, 0},
      {"strip 5 short", {5}, 40, false, 255},
      {"strip 5 short, -i", {5}, 40, true, 0},
  };
  Scratch d;
  for (const Row& row : rows) {
    std::string in = d.file("in.tif"), out = d.file("out.tif");
    std::remove(out.c_str());
    std::vector<Image> img = writeTiff(in, {gray(10, 100)});
    for (uint32_t strip : row.strips) {
      ASSERT_TRUE(patchArray(in, TIFFTAG_STRIPBYTECOUNTS, strip, row.count)) << row.what;
      if (row.count == 0) {
        ASSERT_TRUE(patchArray(in, TIFFTAG_STRIPOFFSETS, strip, 0)) << row.what;
      }
    }
    RunResult r = pixtrim(row.ignore ? std::vector<std::string>{"-i", in, out} : std::vector<std::string>{in, out});
    ASSERT_EQ(r.status, row.status) << row.what << "\n" << r.describe();
    if (row.status != 0) {
      EXPECT_TRUE(contains(r.err, "strip 5 holds 40 bytes")) << row.what << "\n" << r.describe();
      continue;
    }
    Image want = img[0];
    for (uint32_t strip : row.strips)
      for (uint32_t y = strip * 10; y < strip * 10 + 10; y++)
        for (uint32_t x = 0; x < 10; x++) want.setSample(x, y, 0, 0);
    EXPECT_EQ(checkPixels(out, {want}), "") << row.what;
  }
}

TEST(PixtrimHostile, StripAndTileCountsAbove65535) {
  Scratch d;
  std::string strips = d.file("strips.tif"), tiles = d.file("tiles.tif");
  ImageSpec s = gray(3, 70000);
  s.rowsPerStrip = 1;
  writeTiff(strips, {s});
  ImageSpec t = gray(16 * 260, 16 * 256, 1);
  t.tiled = true;
  t.photometric = PHOTOMETRIC_MINISWHITE;
  writeTiff(tiles, {t});
  std::vector<Job> jobs;
  struct Row {
    std::string in;
    std::vector<std::string> args;
    std::string ops;
  };
  for (const Row& row : {Row{strips, {"-z", "1,69990,3,70000"}, crop(0, 69989, 2, 69999)},
                         Row{strips, {"-R", "90", "-s"}, "rot=90"},
                         Row{tiles, {"-z", "4001,4001,4160,4096"}, crop(4000, 4000, 4159, 4095)},
                         Row{tiles, {"-c", "none"}, ""}}) {
    std::string out = d.file("out" + std::to_string(jobs.size()) + ".tif");
    RunResult r = pixtrim(cat(row.args, {row.in, out}));
    ASSERT_EQ(r.status, 0) << joined(row.args) << "\n" << r.describe();
    jobs.push_back({joined(row.args), row.in, 0, out, 0, row.ops});
  }
  expectPixels(jobs);
}

// A rotated first image must not leave the next, larger image a read
// buffer that is too small.
TEST(PixtrimHostile, RotatedImageThenALargerOne) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec a = gray(1000, 1000);
  a.rowsPerStrip = 300;
  a.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP); };
  ImageSpec b = gray(1000, 1150);
  b.rowsPerStrip = 1150;
  b.seed = 9;
  writeTiff(in, {a, b, a});
  std::string out = d.file("out.tif");
  RunResult r = pixtrim({in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  expectPixels({{"rotated first image", in, 0, out, 0, "orient"},
                {"larger second image", in, 1, out, 1, ""},
                {"rotated third image", in, 2, out, 2, "orient"}});
}

// Pixels of 36 bytes: mirrored correctly, or refused with a message.
TEST(PixtrimHostile, WidePixels) {
  Scratch d;
  std::vector<Job> jobs;
  for (uint16_t bps : {8, 32}) {
    ImageSpec s = gray(17, 5, bps);
    s.spp = 9;
    s.extraSamples.assign(8, EXTRASAMPLE_UNSPECIFIED);
    std::string in = d.file("w" + std::to_string(bps) + ".tif");
    writeTiff(in, {s});
    std::string out = d.file("o" + std::to_string(bps) + ".tif");
    RunResult r = pixtrim({"-F", "h", in, out});
    if (bps == 8) { ASSERT_EQ(r.status, 0) << r.describe(); }
    if (r.status == 0)
      jobs.push_back({"9 samples of " + std::to_string(bps) + " bits mirrored", in, 0, out, 0, "mirror=h"});
    else
      expectCleanFailure(r, "9 samples of 32 bits mirrored");
  }
  expectPixels(jobs);
}

// JPEG output the codec may refuse (strips of 5 rows): either written and
// readable, or a failure; never a success without data.
TEST(PixtrimHostile, JpegOutputWithOddStrips) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s = gray(64, 64);
  s.rowsPerStrip = 5;
  writeTiff(in, {s});
  std::string out = d.file("out.tif");
  RunResult r = pixtrim({"-c", "jpeg", in, out});
  if (r.status == 0)
    expectPixels({{"JPEG output", in, 0, out, 0, "gm tol=40"}});
  else
    expectCleanFailure(r, "JPEG output");
}

// A strip height taken over from the input that JPEG cannot write becomes
// the nearest one it can (a multiple of 8, of 16 for subsampled YCbCr).
TEST(PixtrimHostile, JpegOutputOfInheritedStripHeights) {
  struct Row {
    const char* what;
    uint16_t spp;
    uint32_t rowsPerStrip;  // 0: one strip, which the library reads as chopped strips
    std::vector<std::string> opts;
    uint32_t expectRps;
  };
  const Row rows[] = {
      {"grey, 5-row strips", 1, 5, {"-c", "jpeg"}, 8},
      {"grey, one chopped strip", 1, 0, {"-c", "jpeg"}, 80},
      {"RGB, 5-row strips", 3, 5, {"-c", "jpeg"}, 8},
      {"RGB as YCbCr, 5-row strips", 3, 5, {"-c", "jpeg:a"}, 16},
      {"grey, 5-row strips, turned", 1, 5, {"-c", "jpeg", "-R", "90"}, 8},
  };
  Scratch d;
  for (const Row& row : rows) {
    std::string in = d.file("in.tif"), out = d.file("out.tif");
    // Smooth pixels: JPEG, subsampled or not, keeps them within the tolerance.
    Image smooth;
    smooth.width = 100;
    smooth.length = 500;
    smooth.spp = row.spp;
    smooth.data.resize(smooth.rowBytes() * smooth.length);
    for (uint32_t y = 0; y < smooth.length; y++)
      for (uint32_t x = 0; x < smooth.width; x++)
        for (uint16_t c = 0; c < row.spp; c++) smooth.setSample(x, y, c, 20 + x / 2 + y / 4 + 20 * c);
    ImageSpec s = gray(100, 500);
    s.pixels = &smooth;
    s.spp = row.spp;
    if (row.spp == 3) s.photometric = PHOTOMETRIC_RGB;
    s.rowsPerStrip = row.rowsPerStrip ? row.rowsPerStrip : 500;
    writeTiff(in, {s});
    std::remove(out.c_str());
    RunResult r = pixtrim(cat(row.opts, {in, out}));
    ASSERT_EQ(r.status, 0) << row.what << "\n" << r.describe();
    EXPECT_EQ(tagOf(out, 0, TIFFTAG_ROWSPERSTRIP), std::to_string(row.expectRps)) << row.what;
    std::string ops = row.opts.size() > 2 && row.opts[2] == "-R" ? "rot=90 gm tol=40" : "gm tol=40";
    expectPixels({{row.what, in, 0, out, 0, ops}});
  }
}

// --------------------------------------------------- hostile option values

TEST(PixtrimHostile, OptionValuesFailCleanly) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s = gray(100, 80);
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 100.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 100.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  };
  writeTiff(in, {s});
  const std::vector<std::vector<std::string>> table = {
      {"-Z", "0:0"},
      {"-Z", "3:2"},
      {"-Z", "1:0"},
      {"-Z", "0:3"},
      {"-Z", "-1:2"},
      {"-E", "right", "-Z", "4:3"},
      {"-E", "bottom", "-Z", "1:2,3:2"},
      {"-z", "500,500,600,600"},
      {"-z", "101,1,120,10"},
      {"-z", "1,81,10,90"},
      {"-z", "50,50,10,10"},
      {"-z", "1,50,10,10"},
      {"-z", "1,1,0,0"},
      {"-z", "1,1,10,10:60,60,20,20"},
      {"-z", "1,1,1e12,1e12"},
      {"-m", "1e12"},
      {"-X", "3e9"},
      {"-Y", "1e20"},
      {"-U", "in", "-X", "1e8"},
      {"-P", "0.001x0.001", "-H", "100", "-V", "100"},
      {"-P", "2x2", "-H", "100", "-V", "100", "-J", "1", "-K", "1"},
      {"-P", "2x2", "-J", "1.5"},
      {"-P", "1e12x1e12"},
      {"-N", "0"},
      {"-N", "6"},
  };
  for (const auto& opts : table) {
    std::string out = d.file("out.tif");
    unlink(out.c_str());
    expectCleanFailure(pixtrim(cat(opts, {in, out})), joined(opts));
  }
}

// Tile and strip sizes from the command line far beyond the image: a
// correct image or a clean failure, never a crash.
TEST(PixtrimHostile, ExtremeOutputBlockSizes) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s = gray(70, 46);
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  writeTiff(in, {s});
  std::vector<Job> jobs;
  const std::vector<std::vector<std::string>> table = {
      {"-t", "-w", "4294967280", "-l", "16"}, {"-t", "-w", "16", "-l", "4294967280"}, {"-t", "-w", "65536", "-l", "65536"},
      {"-t", "-w", "-16", "-l", "-16"},       {"-t", "-w", "0", "-l", "0"},           {"-r", "4294967295"},
      {"-r", "-1"},                           {"-r", "0"},                            {"-t", "-w", "1048576", "-l", "16"},
  };
  for (size_t k = 0; k < table.size(); k++) {
    std::string out = d.file("o" + std::to_string(k) + ".tif");
    RunResult r = pixtrim(cat(table[k], {in, out}));
    if (r.status == 0)
      jobs.push_back({joined(table[k]), in, 0, out, 0, "pages=1"});
    else
      expectCleanFailure(r, joined(table[k]));
  }
  expectPixels(jobs);
}

// A section grid that the page orientation turns around: sections stay
// inside the image (or the request is refused).
TEST(PixtrimHostile, SectionGridTurnedByOrientation) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s = gray(10, 1000);
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 100.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 100.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  };
  writeTiff(in, {s});
  for (const char* orient : {"landscape", "auto", "portrait"}) {
    std::string out = d.file(std::string(orient) + ".tif");
    RunResult r = pixtrim({"-S", "2:4", "-O", orient, in, out});
    if (r.status != 0) {
      expectCleanFailure(r, orient);
      continue;
    }
    std::vector<Image> got = readTiff(out);
    ASSERT_FALSE(got.empty()) << orient;
    // with the grid turned, sections beyond the image are not written
    uint64_t area = 0;
    for (const Image& g : got) {
      EXPECT_LE(g.width, 10u) << orient;
      EXPECT_LE(g.length, 1000u) << orient;
      EXPECT_GT(g.width, 0u) << orient;
      area += uint64_t{g.width} * g.length;
    }
    if (std::string(orient) == "portrait") { EXPECT_EQ(area, 10000u) << "the sections do not tile the image"; }
  }
}

// A grid given with -S covers the image whatever -O says: every section is
// its cell of cols across and rows down, checked pixel by pixel.
TEST(PixtrimHostile, SectionGridCoversTheImage) {
  struct Row {
    uint32_t w, h;
    const char* grid;
    const char* orient;
    uint32_t cols, rows;
  };
  const Row rows[] = {
      {801, 601, "2:1", "landscape", 2, 1},
      {120, 100, "3:2", "landscape", 3, 2},
      {120, 100, "3:2", "auto", 3, 2},
      {10, 1000, "2:4", "landscape", 2, 4},
  };
  Scratch d;
  std::vector<Job> jobs;
  for (const Row& row : rows) {
    std::string tag = std::to_string(row.w) + "x" + std::to_string(row.h) + "-" + row.orient;
    std::string in = d.file(tag + "-in.tif"), out = d.file(tag + "-out.tif");
    ImageSpec s = gray(row.w, row.h);
    s.extraTags = [](TIFF* t) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, 100.0f);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, 100.0f);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    };
    writeTiff(in, {s});
    RunResult r = pixtrim({"-S", row.grid, "-O", row.orient, in, out});
    ASSERT_EQ(r.status, 0) << tag << "\n" << r.describe();
    const uint32_t cw = (row.w + row.cols - 1) / row.cols, cl = (row.h + row.rows - 1) / row.rows;
    ASSERT_EQ(pages(out), size_t{row.cols} * row.rows) << tag;
    int page = 0;
    for (uint32_t i = 0; i < row.rows; i++)
      for (uint32_t j = 0; j < row.cols; j++, page++)
        jobs.push_back({tag, in, 0, out, page,
                        crop(j * cw, i * cl, std::min(row.w, (j + 1) * cw) - 1, std::min(row.h, (i + 1) * cl) - 1)});
  }
  expectPixels(jobs);
}

// -I black and -I white on colour data are refused as -I data is; a failed
// image among several inputs is named; a tile size TIFF cannot have is one
// message, not the library's.
TEST(PixtrimHostile, RefusalsSayWhatAndWhere) {
  Scratch d;
  ImageSpec rgb = gray(20, 10);
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  ImageSpec palette = gray(20, 10);
  palette.photometric = PHOTOMETRIC_PALETTE;
  palette.colormap = true;
  writeTiff(d.file("grey.tif"), {gray(20, 10)});
  writeTiff(d.file("rgb.tif"), {rgb});
  writeTiff(d.file("palette.tif"), {palette});
  struct Row {
    const char* what;
    std::vector<std::string> args;  // IN-less: file names are added below
    std::vector<std::string> inputs;
    const char* message;
    size_t pagesLeft;  // pages the independent reader finds in the output
  };
  const Row rows[] = {
      {"-I black on RGB", {"-I", "black"}, {"rgb.tif"}, "Image inversion not supported for more than one sample", 0},
      {"-I white on RGB", {"-I", "white"}, {"rgb.tif"}, "Image inversion not supported for more than one sample", 0},
      {"-I black on a palette", {"-I", "black"}, {"palette.tif"}, "Only black and white and grayscale images", 0},
      {"second of two inputs", {"-I", "black"}, {"grey.tif", "rgb.tif"}, "rgb.tif: Image 1 of this file could not be written", 1},
      {"tile width 10", {"-t", "-w", "10"}, {"grey.tif"}, "Tile width must be a multiple of 16: 10", 0},
  };
  for (const Row& row : rows) {
    std::string out = d.file("out.tif");
    std::remove(out.c_str());
    std::vector<std::string> args = row.args;
    for (const std::string& in : row.inputs) args.push_back(d.file(in));
    args.push_back(out);
    RunResult r = pixtrim(args);
    EXPECT_EQ(r.status, 255) << row.what << "\n" << r.describe();
    EXPECT_TRUE(contains(r.err, row.message)) << row.what << "\n" << r.describe();
    EXPECT_FALSE(contains(r.err, "Bad value")) << row.what;
    EXPECT_EQ(pages(out), row.pagesLeft) << row.what;
  }
}

// ------------------------------------------------------- output failures

TEST(PixtrimOutput, WriteFailuresAreNeverSuccess) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s = gray(300, 300);
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  writeTiff(in, {s, s});
  std::string plain = d.file("plain");
  writeFile(plain, "x");
  mkdir(d.file("adir.tif").c_str(), 0755);
  // an output that cannot be opened (or whose header cannot be written) is status 1
  for (const std::string& out : {std::string("/dev/full"), plain + "/out.tif", d.file("adir.tif"),
                                 d.file("missing/out.tif")}) {
    RunResult r = pixtrim({in, out});
    expectCleanFailure(r, out);
    EXPECT_EQ(r.status, 1) << out;
  }
  for (const std::string& out : {plain + "/out.tif", d.file("missing/out.tif")})
    expectCleanFailure(pixtrim({"-z", "1,1,50,50", "-e", "separated", in, out}), "separated " + out);
  if (geteuid() != 0) {
    std::string ro = d.file("ro");
    mkdir(ro.c_str(), 0555);
    expectCleanFailure(pixtrim({in, ro + "/out.tif"}), "read-only directory");
  }
  // The second numbered file cannot be created: the first stays readable.
  mkdir(d.file("num-002.tif").c_str(), 0755);
  RunResult r = pixtrim({"-e", "image", in, d.file("num.tif")});
  expectCleanFailure(r, "second numbered file");
  EXPECT_EQ(readTiff(d.file("num-001.tif")).size(), 1u);
}

// Pixel data that stop reaching the disk (a file size limit) end in failure.
TEST(PixtrimOutput, FileSizeLimitIsAFailure) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s = gray(300, 300);
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  writeTiff(in, {s});
  for (const std::string& opts : {std::string(""), std::string("-t"), std::string("-p separate"), std::string("-R 90"),
                                  std::string("-S 2 -H 10 -V 10")}) {
    std::string out = d.file("out.tif");
    unlink(out.c_str());
    // 40 blocks of 512 bytes: the header fits, the 270 kB of pixels do not.
    RunResult r = shell("ulimit -f 40; trap '' XFSZ; exec " + programPath("pixtrim") + " " + opts + " " + in + " " +
                        out + " 2>&1");
    EXPECT_NE(r.status, 0) << opts << "\n" << r.describe();
    EXPECT_FALSE(contains(r.out, "ERROR: AddressSanitizer") || contains(r.out, "runtime error:")) << r.out;
  }
}

// Images that cannot be had are refused before anything is read or
// written: a few bytes of deflate data declaring 70000 x 70000 RGB, and
// uncompressed output that would end past the 4 GiB classic TIFF can
// address (appended to a file already that large, kept sparse here).
TEST(PixtrimOutput, ImpossibleSizesAreRefusedFirst) {
  Scratch d;
  std::string huge = d.file("huge.tif");
  {
    TIFF* t = TIFFOpen(huge.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 70000u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 70000u);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 70000u);
    const std::string zeros = hexBytes("78 9c ed c1 01 0d 00 00 00 c2 a0 f7 4f 6d 0f 07 14 00 00 00 f0 6e 10 00 00 01");
    ASSERT_GT(TIFFWriteRawStrip(t, 0, const_cast<char*>(zeros.data()), static_cast<tmsize_t>(zeros.size())), 0);
    TIFFClose(t);
  }
  std::string big = d.file("big.tif");
  writeTiff(big, {gray(10, 10)});
  const off_t bigSize = off_t{4300} << 20;
  ASSERT_EQ(truncate(big.c_str(), bigSize), 0);
  std::string small = d.file("small.tif");
  writeTiff(small, {gray(200, 200)});
  struct Row {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  };
  const Row rows[] = {
      {"70000 x 70000 from a few bytes", {huge, d.file("out.tif")}, "cannot be filled by its"},
      {"70000 x 70000 from a few bytes, turned", {"-R", "90", huge, d.file("out.tif")}, "cannot be filled by its"},
      {"appended past 4 GiB", {"-a", "-c", "none", small, big}, "would exceed the 4 GiB limit of classic TIFF"},
  };
  for (const Row& row : rows) {
    RunResult r = pixtrim(row.args);
    EXPECT_EQ(r.status, 255) << row.what << "\n" << r.describe();
    EXPECT_TRUE(contains(r.err, row.message)) << row.what << "\n" << r.describe();
  }
  struct stat st;
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, bigSize) << "nothing is appended";
  EXPECT_EQ(pages(big), 1u);
}

// An output name longer than the program keeps is refused, never cut to
// another path.
TEST(PixtrimOutput, LongOutputNames) {
  Scratch d;
  std::string in = d.file("in.tif");
  writeTiff(in, {gray(20, 10)});
  std::string dir = d.path();
  for (int i = 0; i < 6; i++) {
    dir += "/" + std::string(200, static_cast<char>('a' + i));
    mkdir(dir.c_str(), 0755);
  }
  std::string out = dir + "/out.tif";  // about 1230 characters
  for (const std::vector<std::string>& opts : std::vector<std::vector<std::string>>{{}, {"-e", "image"}}) {
    RunResult r = pixtrim(cat(opts, {in, out}));
    std::string numbered = dir + "/out-001.tif";
    if (r.status == 0) {
      EXPECT_TRUE(fileExists(opts.empty() ? out : numbered)) << joined(opts) << ": written elsewhere";
    } else {
      expectCleanFailure(r, "long name " + joined(opts));
    }
    // nothing written under a shortened name
    RunResult ls = shell("find " + d.path() + " -type f | grep -v '/in.tif$' | grep -v '/out.tif$' | grep -v '/out-001.tif$'");
    EXPECT_EQ(ls.out, "") << joined(opts);
  }
}

// 65537 directories: the last one is found by "last", whatever a 16-bit
// counter would make of the count.
TEST(PixtrimHostile, LastOfMoreThan65536Images) {
  Scratch d;
  std::string in = d.file("many.tif");
  std::vector<ImageSpec> specs(65537);
  for (uint32_t i = 0; i < specs.size(); i++) {
    specs[i] = gray(1 + i % 3, 1);
    specs[i].seed = i;
  }
  std::vector<Image> imgs = writeTiff(in, specs);
  std::string out = d.file("out.tif");
  RunResult r = pixtrim({"-N", "2,last", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<Image> got = readTiff(out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(firstDifference(got[0], imgs[1]), "");
  EXPECT_EQ(firstDifference(got[1], imgs[65536]), "");
}

// JPEG into separate planes from an input whose RowsPerStrip is 2^32-1:
// the work buffer follows the image, not the tag.
TEST(PixtrimOutput, SeparateJpegFromSingleStripInput) {
  Scratch d;
  std::string in = d.file("in.tif");
  ImageSpec s = gray(48, 32);
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.rowsPerStrip = 0xFFFFFFFFu;
  writeTiff(in, {s});
  std::string out = d.file("out.tif");
  RunResult r = pixtrim({"-c", "jpeg", "-p", "separate", in, out});
  if (r.status == 0)
    expectPixels({{"separate JPEG", in, 0, out, 0, "gm tol=48"}});
  else
    expectCleanFailure(r, "separate JPEG");
}

// No output file is an input file, under any name.
TEST(PixtrimOutput, NeverOverwritesAnInput) {
  Scratch d;
  std::string a = d.file("a.tif"), b = d.file("b.tif");
  writeTiff(a, {gray(30, 20), gray(31, 20)});
  writeTiff(b, {gray(32, 20)});
  std::string before = readFile(a);
  std::string hard = d.file("hard.tif"), soft = d.file("soft.tif");
  ASSERT_EQ(link(a.c_str(), hard.c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), soft.c_str()), 0);
  std::string numbered = d.file("n-001.tif");
  ASSERT_EQ(link(a.c_str(), numbered.c_str()), 0);
  const std::vector<std::vector<std::string>> table = {
      {a, a},
      {a, hard},
      {a, soft},
      {"-a", a, a},
      {b, a, a},
      {a, d.file("./a.tif")},
      {"-e", "image", b, a, d.file("n.tif")},
      {"-e", "separated", "-Z", "1:2,2:2", b, a, d.file("n.tif")},
  };
  for (const auto& args : table) {
    RunResult r = pixtrim(args);
    expectCleanFailure(r, joined(args));
    EXPECT_EQ(readFile(a), before) << joined(args) << ": the input changed";
  }
}

// A JBIG strip whose header claims 2^28 x 256 pixels (bytes bit-reversed,
// as the library stores JBIG data with FillOrder 1): the decoder would size
// its image from that alone and abort the process (found by fuzzing).
TEST(PixtrimHostile, JbigHeaderClaimingMoreThanItsStrip) {
  pixtest::TempDir dir;
  pixtest::ImageSpec s;
  s.width = 70;
  s.length = 20;
  s.bps = 1;
  s.rowsPerStrip = 20;
  s.compression = COMPRESSION_JBIG;
  const std::string in = dir.file("jbig.tif");
  pixtest::writeTiff(in, {s});
  ASSERT_NO_FATAL_FAILURE(pixtest::makeJbigHeaderLie(in));
  for (const std::vector<std::string>& opts : {std::vector<std::string>{}, {"-R", "90", "-F", "hor"}}) {
    std::vector<std::string> args = opts;
    args.push_back(in);
    args.push_back(dir.file("out.tif"));
    pixtest::RunResult r = pixtest::run("pixtrim", args);
    EXPECT_NE(r.status, 0) << r.describe();
    EXPECT_NE(r.err.find(in + ": JBIG data of strip 0 describe 268435456 x 256 pixels"), std::string::npos) << r.err;
  }
}

}  // namespace
