// pixcopy's copy strategies and per-directory set-up: every planar and
// strip/tile combination, sample depths, the bias image, the tags written.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace pctest;

namespace {

// The tests build images with known samples, or take them from the corpus, copy them with pixcopy
// and compare the decoded output and its tags with what went in. The images returned by writeTiff
// or readTiff serve as the reference. Lossless copies must match exactly, while JPEG output is
// held to an error bound instead. Cases of one test mostly reuse the same in.tif and out.tif, each
// run replacing the last, so a run and its checks must stay in the same pass of the loop. Refusals
// are checked by status and message.
struct Layout {
  const char* name;
  bool tiled;
  uint16_t planar;
};

const Layout kInLayouts[] = {
    {"contig strips", false, PLANARCONFIG_CONTIG},
    {"separate strips", false, PLANARCONFIG_SEPARATE},
    {"contig tiles", true, PLANARCONFIG_CONTIG},
    {"separate tiles", true, PLANARCONFIG_SEPARATE},
};

// tw and tl are the tile size expected in the output. They are 0 for strips, where the test checks
// that there is no TileWidth tag instead.
struct OutLayout {
  const char* name;
  std::vector<std::string> opts;  // -p is added per planar configuration
  bool tiled;
  uint32_t tw, tl;
};

// The last entry has no -t: giving a tile width and length is enough to get tiles, even from an
// input in strips. A strip height of -1 puts the whole image in one strip.
const OutLayout kOutLayouts[] = {
    {"strips", {"-s"}, false, 0, 0},
    {"strips of 7 rows", {"-s", "-r", "7"}, false, 0, 0},
    {"one strip", {"-s", "-r", "-1"}, false, 0, 0},
    {"16x16 tiles", {"-t", "-w", "16", "-l", "16"}, true, 16, 16},
    {"32x48 tiles", {"-w", "32", "-l", "48"}, true, 32, 48},
};

// 37x29 is no multiple of the tiles, so right and bottom edges are partial.
TEST(PixcopyStrategies, EveryLayoutCombinationIsBitExact) {
  // Two depths, four input layouts, five output layouts and two planar configurations make 80
  // runs. At 16 bits, the 20 of 40 runs that change the planar configuration must be refused.
  TempDir d;
  for (uint16_t bps : {8, 16}) {
    for (const Layout& in : kInLayouts) {
      ImageSpec spec;
      spec.width = 37;
      spec.length = 29;
      spec.bps = bps;
      spec.spp = 3;
      spec.photometric = PHOTOMETRIC_RGB;
      spec.planar = in.planar;
      spec.tiled = in.tiled;
      // The 29 rows make five strips of 5 and a last one of 4. With the 7-row output they make
      // four strips and a last one of a single row, so input and output strips end at different
      // rows and both finish short.
      spec.rowsPerStrip = 5;
      // Contiguous is 1 and separate is 2, so the seeds are 9, 10, 17 and 18. Depth and planar
      // configuration thus change the picture, and an output left over from another combination is
      // less likely to pass.
      spec.seed = bps + in.planar;
      std::string src = d.file("in.tif");
      auto img = writeTiff(src, {spec});
      for (const OutLayout& out : kOutLayouts) {
        for (uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
          std::string what = std::to_string(bps) + "-bit " + in.name + " -> " + out.name +
                             (planar == PLANARCONFIG_CONTIG ? " contig" : " separate");
          std::vector<std::string> args = out.opts;
          args.insert(args.end(), {"-p", planar == PLANARCONFIG_CONTIG ? "contig" : "separate", src,
                                   d.file("out.tif")});
          RunResult r = pixcopy(args);
          // Changing between contiguous and separate samples works only at 8 bits here. The
          // refused run is checked by its message alone, and out.tif is not looked at, since its
          // content means nothing then.
          if (bps != 8 && planar != in.planar) {
            EXPECT_EQ(r.status, 1) << what << "\n" << r.describe();
            EXPECT_EQ(r.err, src + ": Cannot handle different planar configuration w/ bits/sample != 8\n") << what;
            continue;
          }
          ASSERT_EQ(r.status, 0) << what << "\n" << r.describe();
          // Even a library warning fails the case, because an ordinary copy has to be silent.
          EXPECT_EQ(r.err, "") << what;
          EXPECT_EQ(checkPixels(d.file("out.tif"), img), "") << what;
          auto tags = tifffileTags(d.file("out.tif"));
          ASSERT_EQ(tags.size(), 1u);
          // operator[] adds an empty string when the tag is missing, so absence shows up as a
          // mismatch. The strip branch uses count() instead, where absence is the expected result.
          EXPECT_EQ(tags[0][TIFFTAG_PLANARCONFIG], std::to_string(planar)) << what;
          if (out.tiled) {
            EXPECT_EQ(tags[0][TIFFTAG_TILEWIDTH], std::to_string(out.tw)) << what;
            EXPECT_EQ(tags[0][TIFFTAG_TILELENGTH], std::to_string(out.tl)) << what;
          } else {
            EXPECT_EQ(tags[0].count(TIFFTAG_TILEWIDTH), 0u) << what;
          }
        }
      }
    }
  }
}

// format stands last and has a default, so a row can stop after err. The floating-point case is
// the one that gives it.
struct DepthCase {
  const char* what;
  uint16_t bps, spp;
  uint16_t planar;
  bool tiled;
  std::vector<std::string> opts;
  int status;
  std::string err;  // exact stderr after "<input>: "
  uint16_t format = SAMPLEFORMAT_UINT;
};

// Two limits are probed. Changing the planar configuration of several samples needs 8 bits per
// sample, while a single sample passes at 1 bit because one plane looks the same either way.
// Separate planes whose samples do not fill whole bytes can go from strips to strips, but not to
// or from tiles: 4-bit RGB passes with -r 3 and fails with -t, while 16-bit planes pass both ways.
TEST(PixcopyStrategies, SampleDepthsAndRefusals) {
  const DepthCase cases[] = {
      {"1-bit to separate strips", 1, 1, PLANARCONFIG_CONTIG, false, {"-p", "separate"}, 0, ""},
      {"1-bit to tiles", 1, 1, PLANARCONFIG_CONTIG, false, {"-t"}, 0, ""},
      {"1-bit separate tiles to strips", 1, 1, PLANARCONFIG_SEPARATE, true, {"-s", "-p", "separate"}, 0, ""},
      {"2-bit to tiles and back", 2, 1, PLANARCONFIG_CONTIG, true, {"-s", "-r", "3"}, 0, ""},
      {"12-bit grey separate strips to tiles", 12, 1, PLANARCONFIG_SEPARATE, false, {"-t"}, 0, ""},
      {"4-bit RGB contig to tiles", 4, 3, PLANARCONFIG_CONTIG, false, {"-t"}, 0, ""},
      {"4-bit RGB separate strips by row", 4, 3, PLANARCONFIG_SEPARATE, false, {"-r", "3"}, 0, ""},
      {"4-bit RGB to separate", 4, 3, PLANARCONFIG_CONTIG, false, {"-p", "separate"}, 1,
       "Cannot handle different planar configuration w/ bits/sample != 8\n"},
      {"4-bit RGB separate strips to tiles", 4, 3, PLANARCONFIG_SEPARATE, false, {"-t"}, 1,
       "Cannot handle separate planes with 4 bits/sample\n"},
      {"12-bit RGB separate tiles to strips", 12, 3, PLANARCONFIG_SEPARATE, true, {"-s"}, 1,
       "Cannot handle separate planes with 12 bits/sample\n"},
      {"12-bit RGB separate tiles to tiles", 12, 3, PLANARCONFIG_SEPARATE, true, {"-w", "32"}, 1,
       "Cannot handle separate planes with 12 bits/sample\n"},
      {"32-bit float separate strips to separate tiles", 32, 3, PLANARCONFIG_SEPARATE, false, {"-t"}, 0, "",
       SAMPLEFORMAT_IEEEFP},
      {"32-bit separate tiles to contig strips is refused", 32, 3, PLANARCONFIG_SEPARATE, true,
       {"-s", "-p", "contig"}, 1, "Cannot handle different planar configuration w/ bits/sample != 8\n"},
      {"8-bit two samples separate tiles to contig strips", 8, 2, PLANARCONFIG_SEPARATE, true,
       {"-s", "-p", "contig", "-r", "4"}, 0, ""},
      {"8-bit five samples contig strips to separate tiles", 8, 5, PLANARCONFIG_CONTIG, false,
       {"-t", "-p", "separate"}, 0, ""},
      {"16-bit separate strips to separate tiles", 16, 3, PLANARCONFIG_SEPARATE, false, {"-t"}, 0, ""},
      {"16-bit separate tiles to separate strips", 16, 3, PLANARCONFIG_SEPARATE, true, {"-s"}, 0, ""},
  };
  TempDir d;
  for (const DepthCase& c : cases) {
    ImageSpec spec;
    spec.width = 37;
    spec.length = 29;
    spec.bps = c.bps;
    spec.spp = c.spp;
    spec.planar = c.planar;
    spec.tiled = c.tiled;
    spec.rowsPerStrip = 6;
    spec.sampleformat = c.format;
    spec.photometric = c.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // ExtraSamples must list the samples that the photometric does not use. Grey uses one, so two
    // samples leave 1 extra; RGB uses three, so five leave 2.
    if (c.spp == 2 || c.spp == 5) spec.extraSamples.assign(c.spp == 2 ? 1 : 2, EXTRASAMPLE_UNSPECIFIED);
    std::string src = d.file("in.tif");
    auto img = writeTiff(src, {spec});
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {src, d.file("out.tif")});
    RunResult r = pixcopy(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.describe();
    if (c.status == 0) {
      EXPECT_EQ(checkPixels(d.file("out.tif"), img), "") << c.what;
    } else {
      // The whole of stderr is compared, so a refusal must name the input and give one reason,
      // with no library messages beside it.
      EXPECT_EQ(r.err, src + ": " + c.err) << c.what;
    }
  }
}

// This looks at the stored planes themselves. Comparing decoded pixels through a reader would not
// show whether each plane sits in tiles of its own.
TEST(PixcopyStrategies, ContigToSeparateTilesHoldsThePlanes) {
  TempDir d;
  ImageSpec spec;
  spec.spp = 3;
  spec.photometric = PHOTOMETRIC_RGB;
  auto img = writeTiff(d.file("in.tif"), {spec});
  RunResult r = pixcopy({"-p", "separate", "-t", d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // Read tile planes straight from the file with the library.
  TIFF* t = TIFFOpen(d.file("out.tif").c_str(), "r");
  ASSERT_TRUE(t);
  EXPECT_TRUE(TIFFIsTiled(t));
  // With separate planes, TIFFTileSize covers one plane's tile, which is why a single buffer
  // serves the three reads. The last argument of TIFFReadTile chooses the plane.
  std::vector<uint8_t> tile(TIFFTileSize(t));
  for (uint16_t s = 0; s < 3; s++) {
    ASSERT_GE(TIFFReadTile(t, tile.data(), 0, 0, 0, s), 0);
    uint32_t tw = 0;
    // -t was given without a size, so the tile width is read from the file. It is the row stride
    // in the buffer: sample (x, y) lies at y * tw + x.
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    // TIFF tile sides are multiples of 16, so a 16x16 corner lies within the first tile whatever
    // size was chosen.
    for (uint32_t y = 0; y < 16; y++)
      for (uint32_t x = 0; x < 16; x++)
        ASSERT_EQ(tile[y * tw + x], img[0].sample(x, y, s)) << "plane " << s;
  }
  TIFFClose(t);
}

TEST(PixcopyStrategies, LastShortStripAndRowsPerStrip) {
  struct Case {
    std::vector<std::string> opts;
    uint32_t inRps;
    std::string rps;  // RowsPerStrip of the output
  };
  // Without -r, and with -r 0, the input's strip height is kept. -1 becomes the image length, 29.
  // A height given by hand is written as it is, so 1000 stays 1000 although the image has 29 rows.
  const Case cases[] = {
      {{}, 5, "5"},
      {{"-r", "0"}, 5, "5"},
      {{"-r", "-1"}, 5, "29"},
      {{"-r", "7"}, 5, "7"},
      {{"-c", "lzw"}, 5, "5"},
      {{"-c", "zip"}, 1, "1"},
      {{}, 29, "29"},
      {{"-r", "1000"}, 5, "1000"},
  };
  TempDir d;
  for (const Case& c : cases) {
    ImageSpec spec;
    spec.spp = 3;
    spec.photometric = PHOTOMETRIC_RGB;
    spec.rowsPerStrip = c.inRps;
    auto img = writeTiff(d.file("in.tif"), {spec});
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {d.file("in.tif"), d.file("out.tif")});
    RunResult r = pixcopy(args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_ROWSPERSTRIP), c.rps) << c.inRps;
    EXPECT_EQ(checkPixels(d.file("out.tif"), img), "") << c.inRps;
  }
}

TEST(PixcopyStrategies, InputRowsPerStripBeyondTheLengthIsClamped) {
  TempDir d;
  ImageSpec spec;
  spec.rowsPerStrip = 29;
  auto img = writeTiff(d.file("in.tif"), {spec});
  // The tag is changed after writing. The file holds one strip with all 29 rows, so its data still
  // fits a height of 300. An inherited height is cut to the image length, unlike one given with
  // -r.
  ASSERT_TRUE(patchTag(d.file("in.tif"), 0, TIFFTAG_ROWSPERSTRIP, 300));
  RunResult r = pixcopy({d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_ROWSPERSTRIP), "29");
  EXPECT_EQ(checkPixels(d.file("out.tif"), img), "");
}

TEST(PixcopyStrategies, FirstDirectoryDecidesTilesForTheRun) {
  TempDir d;
  ImageSpec tiled;
  tiled.tiled = true;
  ImageSpec strips;
  strips.width = 20;
  auto a = writeTiff(d.file("t.tif"), {tiled});
  auto b = writeTiff(d.file("s.tif"), {strips});
  // s.tif is in strips but comes second, so it is written in tiles like the first image. Reversing
  // the inputs would test something else.
  RunResult r = pixcopy({d.file("t.tif"), d.file("s.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto tags = tifffileTags(d.file("out.tif"));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].count(TIFFTAG_TILEWIDTH), 1u);
  EXPECT_EQ(tags[1].count(TIFFTAG_TILEWIDTH), 1u);
  EXPECT_EQ(checkPixels(d.file("out.tif"), {a[0], b[0]}), "");

  // An explicit -s outranks the first directory, and both images come out in strips.
  r = pixcopy({"-s", d.file("t.tif"), d.file("s.tif"), d.file("out2.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  tags = tifffileTags(d.file("out2.tif"));
  EXPECT_EQ(tags[0].count(TIFFTAG_TILEWIDTH), 0u);
  EXPECT_EQ(checkPixels(d.file("out2.tif"), {a[0], b[0]}), "");
}

TEST(PixcopyStrategies, FillOrderIsApplied) {
  TempDir d;
  ImageSpec spec;
  spec.bps = 1;
  spec.photometric = PHOTOMETRIC_MINISWHITE;
  auto img = writeTiff(d.file("in.tif"), {spec});
  RunResult r = pixcopy({"-f", "lsb2msb", d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // 2 means that the lowest bit of a byte comes first. The pixel check below then also proves that
  // the bits were really reversed: a changed tag over unchanged data would decode to another
  // picture.
  EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_FILLORDER), "2");
  // tifffile honours FillOrder 2 for 1-bit data.
  EXPECT_EQ(checkPixels(d.file("out.tif"), img), "");
}

// ------------------------------------------------------------ bias

Image withPixels(uint32_t w, uint32_t l, uint16_t bps, uint64_t (*f)(uint32_t, uint32_t)) {
  // Builds a single-sample image by calling f for each pixel. f is a plain function pointer, so
  // the lambdas passed in cannot capture anything. The size fields are set before rowBytes() is
  // used to allocate the data.
  Image img;
  img.width = w;
  img.length = l;
  img.bps = bps;
  img.spp = 1;
  img.data.assign(img.rowBytes() * l, 0);
  for (uint32_t y = 0; y < l; y++)
    for (uint32_t x = 0; x < w; x++) img.setSample(x, y, 0, f(x, y));
  return img;
}

// in.tif has two images and the same dark frame must be taken from both, so a bias that is used up
// or altered by the first one would show in the second.
TEST(PixcopyBias, SubtractsWithoutWrappingFromEveryImage) {
  TempDir d;
  for (uint16_t bps : {8, 16, 32}) {
    uint64_t mask = bps == 32 ? 0xFFFFFFFFull : (1ull << bps) - 1;
    // The largest value of the three pictures is 22 * 10 + 8 = 228, so they fit in 8 bits and
    // serve unchanged at each depth. The first picture starts at 0, below the dark frame's 40, and
    // climbs past it, so both clamped and plain differences occur.
    Image a = withPixels(23, 9, bps, [](uint32_t x, uint32_t y) -> uint64_t { return x * 10 + y; });
    Image b = withPixels(23, 9, bps, [](uint32_t x, uint32_t y) -> uint64_t { return 200 - x * 3 - y; });
    Image dark = withPixels(23, 9, bps, [](uint32_t x, uint32_t) -> uint64_t { return 40 + x; });
    for (Image* i : {&a, &b, &dark})
      for (uint32_t y = 0; y < 9; y++)
        for (uint32_t x = 0; x < 23; x++) i->setSample(x, y, 0, i->sample(x, y, 0) & mask);
    ImageSpec sa, sb, sd, other;
    // The specs hold pointers to the images, so a, b and dark must live until writeTiff has run.
    sa.pixels = &a;
    sb.pixels = &b;
    sd.pixels = &dark;
    // Nine rows in strips of 4 leave a last strip of one row, so the subtraction also meets a
    // short strip.
    sa.rowsPerStrip = sb.rowsPerStrip = sd.rowsPerStrip = 4;
    writeTiff(d.file("in.tif"), {sa, sb});
    writeTiff(d.file("dark.tif"), {other, sd});  // the dark frame is directory 1
    RunResult r = pixcopy({"-b", d.file("dark.tif") + ",1", d.file("in.tif"), d.file("out.tif")});
    ASSERT_EQ(r.status, 0) << bps << "\n" << r.describe();
    std::vector<Image> want = {a, b};
    for (Image& w : want)
      for (uint32_t y = 0; y < 9; y++)
        for (uint32_t x = 0; x < 23; x++) {
          uint64_t v = w.sample(x, y, 0), k = dark.sample(x, y, 0);
          // The values are unsigned, so 0 - 40 would wrap to a huge number; the expected result is
          // 0. At x = 10, y = 0 the first image gives 100 - 50 = 50.
          w.setSample(x, y, 0, v > k ? v - k : 0);
        }
    EXPECT_EQ(checkPixels(d.file("out.tif"), want), "") << bps;
  }
}

struct BiasCase {
  const char* what;
  ImageSpec image, dark;
  std::vector<std::string> opts;  // before the input; "DARK" is the bias path
  int status;
  std::string err;                // expected in stderr; "IN" and "DARK" substituted
};

// The status tells whose fault it is: 249 for a bias image of the wrong kind, 251 for one that
// cannot be opened or lacks the directory, 254 for a second -b, and 1 for an input that cannot be
// biased.
TEST(PixcopyBias, Refusals) {
  ImageSpec grey, rgb, tiled, twelve, flt, narrow, sgn;
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  tiled.tiled = true;
  twelve.bps = 12;
  flt.bps = 32;
  flt.sampleformat = SAMPLEFORMAT_IEEEFP;
  narrow.width = 20;
  sgn.bps = 16;
  sgn.sampleformat = SAMPLEFORMAT_INT;
  // In the last three rows image and bias share one format, so the refusal is due to the format
  // and not to a mismatch. 16 and 32 bits are accepted for unsigned samples, so the float and
  // signed rows show that the sample format counts too, although the message names only the depth.
  const BiasCase cases[] = {
      {"tiled bias", grey, tiled, {"-b", "DARK"}, 249, "Bias image must be organized in strips\n"},
      {"RGB bias", grey, rgb, {"-b", "DARK"}, 249, "Bias image must be monochrome\n"},
      {"missing bias", grey, grey, {"-b", "NOPE"}, 251, ""},
      {"bias directory missing", grey, grey, {"-b", "DARK,4"}, 251, "DARK,4 not found!\n"},
      {"two bias images", grey, grey, {"-b", "DARK", "-b", "DARK"}, 254, "Only 1 bias image may be specified\n"},
      {"tiled input", tiled, grey, {"-b", "DARK"}, 1, "IN: Cannot handle tiled configuration w/bias image\n"},
      {"RGB input", rgb, grey, {"-b", "DARK"}, 1, "Can't bias IN,0 as it has >1 Sample/Pixel"},
      {"size mismatch", narrow, grey, {"-b", "DARK"}, 1, "Bias image DARK,0\nis not the same size as IN,0\n"},
      {"12 bits", twelve, twelve, {"-b", "DARK"}, 1, "No support for biasing 12 bit pixels"},
      {"float samples", flt, flt, {"-b", "DARK"}, 1, "No support for biasing 32 bit pixels"},
      {"signed samples", sgn, sgn, {"-b", "DARK"}, 1, "No support for biasing 16 bit pixels"},
  };
  // The placeholders in the directory's name: no substitution may match a
  // path it inserted, nor one placeholder's path be rewritten by another.
  TempDir d("IN-DARK-NOPE");
  std::string in = d.file("in.tif"), dark = d.file("dark.tif");
  auto subst = [&](const std::string& s) {
    return substitute(s, {{"DARK", dark}, {"NOPE", d.file("nope.tif")}, {"IN", in}});
  };
  for (const BiasCase& c : cases) {
    // Both files are rewritten for each case, because the specs differ and the paths stay the
    // same.
    writeTiff(in, {c.image});
    writeTiff(dark, {c.dark});
    std::vector<std::string> args;
    for (const std::string& o : c.opts) args.push_back(subst(o));
    args.insert(args.end(), {in, d.file("out.tif")});
    RunResult r = pixcopy(args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.describe();
    EXPECT_TRUE(contains(r.err, subst(c.err))) << c.what << "\n" << r.err;
  }
}

TEST(PixcopyBias, BiasWithoutSamplesPerPixelCountsAsMonochrome) {
  TempDir d;
  Image a = withPixels(10, 4, 8, [](uint32_t x, uint32_t) -> uint64_t { return 100 + x; });
  Image k = withPixels(10, 4, 8, [](uint32_t, uint32_t y) -> uint64_t { return 50 + y; });
  ImageSpec sa, sk;
  sa.pixels = &a;
  sk.pixels = &k;
  writeTiff(d.file("in.tif"), {sa});
  writeTiff(d.file("dark.tif"), {sk});
  // Drop SamplesPerPixel from the dark frame: the library's default is 1.
  ASSERT_TRUE(patchTag(d.file("dark.tif"), 0, TIFFTAG_SAMPLESPERPIXEL, 1, 65000));
  RunResult r = pixcopy({"-b", d.file("dark.tif"), d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // a has been written to the file by now, so it can be turned into the expected result in place.
  // The smallest difference is 100 - 53 = 47, so clamping plays no part here.
  for (uint32_t y = 0; y < 4; y++)
    for (uint32_t x = 0; x < 10; x++) a.setSample(x, y, 0, 100 + x - 50 - y);
  EXPECT_EQ(checkPixels(d.file("out.tif"), {a}), "");
}

// ------------------------------------------------------------ tags

TEST(PixcopyTags, OrientationIsRelabelledNotReordered) {
  struct Case {
    uint16_t in, out;
    const char* warning;
  };
  // Orientations 1, 4, 5 and 8 pass silently. 2 and 6 are written as 1, and 3 and 7 as 4, each
  // with a warning. The samples keep their stored order in every case, which the pixel check at
  // the end of the loop confirms.
  const Case cases[] = {
      {1, 1, nullptr}, {2, 1, "using top-left orientation"}, {3, 4, "using bottom-left orientation"},
      {4, 4, nullptr}, {5, 5, nullptr}, {6, 1, "using top-left orientation"},
      {7, 4, "using bottom-left orientation"}, {8, 8, nullptr},
  };
  TempDir d;
  for (const Case& c : cases) {
    ImageSpec spec;
    uint16_t o = c.in;
    spec.extraTags = [o](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, o); };
    auto img = writeTiff(d.file("in.tif"), {spec});
    RunResult r = pixcopy({d.file("in.tif"), d.file("out.tif")});
    ASSERT_EQ(r.status, 0) << c.in << "\n" << r.describe();
    EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_ORIENTATION), std::to_string(c.out)) << c.in;
    if (c.warning)
      EXPECT_EQ(r.err, d.file("in.tif") + ": Warning, " + c.warning + ".\n") << c.in;
    else
      EXPECT_EQ(r.err, "") << c.in;
    EXPECT_EQ(checkPixels(d.file("out.tif"), img), "") << c.in;
  }
}

TEST(PixcopyTags, DescriptiveTagsComeAcrossAndAbsentOnesStayAbsent) {
  TempDir d;
  ImageSpec spec;
  spec.spp = 4;
  spec.bps = 8;
  spec.photometric = PHOTOMETRIC_RGB;
  spec.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  // The arrays are static so that the lambda below can use them without a capture.
  static const float white[2] = {0.3127f, 0.329f};
  static const float prim[6] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f};
  spec.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_DOCUMENTNAME, "doc name, with: punctuation!");
    TIFFSetField(t, TIFFTAG_ARTIST, "A. Artist");
    TIFFSetField(t, TIFFTAG_WHITEPOINT, white);
    TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, prim);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_HALFTONEHINTS, 3, 250);
    TIFFSetField(t, TIFFTAG_SMAXSAMPLEVALUE, 250.0);
  };
  writeTiff(d.file("in.tif"), {spec});
  RunResult r = pixcopy({"-c", "zip", d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto in = tifffileTags(d.file("in.tif"))[0];
  auto out = tifffileTags(d.file("out.tif"))[0];
  for (int tag : {TIFFTAG_DOCUMENTNAME, TIFFTAG_ARTIST, TIFFTAG_WHITEPOINT, TIFFTAG_PRIMARYCHROMATICITIES,
                  TIFFTAG_SUBFILETYPE, TIFFTAG_HALFTONEHINTS, TIFFTAG_EXTRASAMPLES, TIFFTAG_SMAXSAMPLEVALUE,
                  TIFFTAG_PHOTOMETRIC, TIFFTAG_SAMPLESPERPIXEL}) {
    EXPECT_EQ(out[tag], in[tag]) << "tag " << tag;
    // Looking up a missing tag yields an empty string on both sides, so the comparison above would
    // also pass if neither file had the tag. This check rules that out.
    EXPECT_FALSE(out[tag].empty()) << "tag " << tag;
  }
  // The input has none of these tags. The library can supply a default for some, such as
  // ResolutionUnit, so a copy that wrote defaulted values would add tags that were never there.
  for (int tag : {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION, TIFFTAG_RESOLUTIONUNIT, TIFFTAG_PAGENUMBER})
    EXPECT_EQ(out.count(tag), 0u) << "tag " << tag;
}

// The library expects one transfer table or three, depending on the number of colour samples
// without the extra ones. Grey with alpha has two samples but one colour, so counting the samples
// alone would lead to three tables.
TEST(PixcopyTags, TransferFunctionOfGreyAlphaKeepsOneTable) {
  TempDir d;
  ImageSpec spec;
  spec.spp = 2;
  spec.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  static std::vector<uint16_t> tf(256);
  // 257 spreads the 256 entries over the full 16-bit range, since 255 * 257 = 65535.
  for (size_t i = 0; i < tf.size(); i++) tf[i] = static_cast<uint16_t>(i * 257);
  spec.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, tf.data(), nullptr, nullptr); };
  auto img = writeTiff(d.file("in.tif"), {spec});
  RunResult r = pixcopy({d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  std::string got = tagOf(d.file("out.tif"), 0, TIFFTAG_TRANSFERFUNCTION);
  // The tag's text separates its numbers by spaces, so 256 entries have 255 of them. Three tables
  // would have 767.
  EXPECT_EQ(std::count(got.begin(), got.end(), ' '), 255) << "a single 256-entry table";
  EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_EXTRASAMPLES), "2");
  EXPECT_EQ(checkPixels(d.file("out.tif"), img), "");
}

TEST(PixcopyTags, InkNamesAndColorMapComeAcross) {
  TempDir d;
  ImageSpec cmyk;
  cmyk.spp = 4;
  cmyk.photometric = PHOTOMETRIC_SEPARATED;
  cmyk.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_INKSET, INKSET_MULTIINK);
    static const char names[] = "Cyan\0Magenta\0Yellow\0Black";
    // The names are separated by NUL characters, so the length has to be passed. sizeof counts the
    // final NUL as well and gives 26, whereas strlen would stop after "Cyan".
    TIFFSetField(t, TIFFTAG_INKNAMES, static_cast<int>(sizeof names), names);
  };
  ImageSpec pal;
  pal.photometric = PHOTOMETRIC_PALETTE;
  pal.colormap = true;
  auto img = writeTiff(d.file("in.tif"), {cmyk, pal});
  RunResult r = pixcopy({"-c", "packbits", d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto in = tifffileTags(d.file("in.tif"));
  auto out = tifffileTags(d.file("out.tif"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][TIFFTAG_INKNAMES], in[0][TIFFTAG_INKNAMES]);
  // The test does not set NumberOfInks itself; the value in the output has to agree with the four
  // names.
  EXPECT_EQ(out[0][TIFFTAG_NUMBEROFINKS], "4");
  EXPECT_EQ(out[1][TIFFTAG_COLORMAP], in[1][TIFFTAG_COLORMAP]);
  EXPECT_EQ(checkPixels(d.file("out.tif"), img), "");
}

// ------------------------------------------------------------ JPEG and YCbCr

TEST(PixcopyJpeg, PhotometricOfJpegOutput) {
  TempDir d;
  ImageSpec rgb;
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  // Smooth, so that JPEG's loss stays small.
  Image smooth;
  smooth.width = 64;
  smooth.length = 48;
  smooth.spp = 3;
  smooth.data.resize(smooth.rowBytes() * smooth.length);
  for (uint32_t y = 0; y < 48; y++)
    for (uint32_t x = 0; x < 64; x++)
      for (uint16_t s = 0; s < 3; s++) smooth.setSample(x, y, s, (x * 3 + y * 2 + s * 60) % 256);
  rgb.pixels = &smooth;
  auto img = writeTiff(d.file("rgb.tif"), {rgb});
  struct Case {
    std::string codec;
    std::string photometric;
  };
  // Photometric 6 is YCbCr and 2 is RGB. RGB input becomes YCbCr by default, and the r option
  // keeps it as RGB, with or without a number after it.
  for (const Case& c : {Case{"jpeg", "6"}, Case{"jpeg:r", "2"}, Case{"jpeg:r:90", "2"}, Case{"jpeg:60", "6"}}) {
    // The JPEG codec wants strips of a multiple of 16 rows.
    RunResult r = pixcopy({"-r", "16", "-c", c.codec, d.file("rgb.tif"), d.file("out.tif")});
    ASSERT_EQ(r.status, 0) << c.codec << "\n" << r.describe();
    EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_JPEG)) << c.codec;
    EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_PHOTOMETRIC), c.photometric) << c.codec;
    auto back = readTiff(d.file("out.tif"));
    ASSERT_EQ(back.size(), 1u) << c.codec;
    // The sizes must agree before the loop below indexes both buffers with the same i.
    ASSERT_EQ(back[0].data.size(), img[0].data.size());
    double sum = 0;
    for (size_t i = 0; i < back[0].data.size(); i++) sum += std::abs(back[0].data[i] - img[0].data[i]);
    EXPECT_LT(sum / back[0].data.size(), 12.0) << c.codec << ": JPEG is lossy, but not that lossy";
  }
}

TEST(PixcopyJpeg, JpegInputReencodedIsLabelledRgb) {
  TempDir d;
  for (const char* name : {"ycbcr_jpeg_strips_gm.tif", "ycbcr_jpeg_tiled_vips.tif"}) {
    std::string in = corpusPath(name);
    auto want = readTiff(in);  // the library's RGB decode
    ASSERT_EQ(want.size(), 1u);
    // Once decoded, the samples are RGB, so the output must say 2 and carry no subsampling tag.
    // Keeping the input's YCbCr label would make readers convert the colours a second time.
    for (const char* codec : {"none", "lzw", "jpeg:r"}) {
      RunResult r = pixcopy({"-c", codec, in, d.file("out.tif")});
      ASSERT_EQ(r.status, 0) << name << " " << codec << "\n" << r.describe();
      auto tags = tifffileTags(d.file("out.tif"));
      EXPECT_EQ(tags[0][TIFFTAG_PHOTOMETRIC], "2") << name << " " << codec;
      EXPECT_EQ(tags[0].count(TIFFTAG_YCBCRSUBSAMPLING), 0u) << name << " " << codec;
      // jpeg:r encodes anew and loses detail, so an exact pixel comparison makes sense only for
      // the other two codecs.
      if (std::string(codec) != "jpeg:r") { EXPECT_EQ(checkPixels(d.file("out.tif"), want), "") << name << " " << codec; }
    }
    // JPEG to JPEG in RGB colour mode stays YCbCr.
    RunResult r = pixcopy({in, d.file("out.tif")});
    ASSERT_EQ(r.status, 0) << name << "\n" << r.describe();
    EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_PHOTOMETRIC), "6") << name;
  }
}

TEST(PixcopyJpeg, SubsampledYcbcrIsRefused) {
  TempDir d;
  std::string in = corpusPath("ycbcr_none_sub22_struct.tif");
  // In subsampled data neighbouring pixels share their chroma samples, so rows do not hold three
  // samples per pixel as the copy would need. Neither another codec nor tiles may get past the
  // refusal.
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{}, {"-c", "lzw"}, {"-t"}, {"-c", "jpeg"}}) {
    std::vector<std::string> args = opts;
    args.insert(args.end(), {in, d.file("out.tif")});
    RunResult r = pixcopy(args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "pixcopy: " + in + ": Can't copy/convert subsampled image.\n");
  }
}

}  // namespace

namespace {

// RGB of the first directory through the library's RGBA interface, which
// converts YCbCr itself.
std::vector<uint8_t> rgbaDecode(const std::string& path, uint32_t* w, uint32_t* h) {
  std::vector<uint8_t> rgb;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // A file that does not open gives an empty vector and leaves w and h untouched; a failed decode
  // also gives an empty vector. Callers have to check the size.
  if (!t) return rgb;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, h);
  std::vector<uint32_t> raster(static_cast<size_t>(*w) * *h);
  // The top-left orientation puts the first row at the start of the raster; the plain RGBA call
  // would start at the bottom. The loop then drops the alpha byte of each pixel.
  if (TIFFReadRGBAImageOriented(t, *w, *h, raster.data(), ORIENTATION_TOPLEFT, 0))
    for (uint32_t p : raster) rgb.insert(rgb.end(), {uint8_t(TIFFGetR(p)), uint8_t(TIFFGetG(p)), uint8_t(TIFFGetB(p))});
  TIFFClose(t);
  return rgb;
}

TEST(PixcopyJpeg, UncompressedYcbcrIsNotConvertedTwice) {
  TempDir d;
  Image ycc;
  ycc.width = 48;
  ycc.length = 32;
  ycc.spp = 3;
  ycc.data.resize(ycc.rowBytes() * ycc.length);
  for (uint32_t y = 0; y < 32; y++)
    for (uint32_t x = 0; x < 48; x++) {
      // The three formulas stay within 8 bits: the first reaches 40 + 141 + 31 = 212, the second
      // runs from 100 to 147 and the third from 129 to 160.
      ycc.setSample(x, y, 0, 40 + x * 3 + y);
      ycc.setSample(x, y, 1, 100 + x);
      ycc.setSample(x, y, 2, 160 - y);
    }
  ImageSpec spec;
  spec.pixels = &ycc;
  spec.photometric = PHOTOMETRIC_YCBCR;
  spec.rowsPerStrip = 16;
  // The default subsampling in TIFF is 2 by 2, so 1 by 1 has to be stated; the image would
  // otherwise count as subsampled and be refused.
  spec.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1); };
  writeTiff(d.file("in.tif"), {spec});
  RunResult r = pixcopy({"-c", "jpeg", d.file("in.tif"), d.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_PHOTOMETRIC), "6");
  uint32_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  auto a = rgbaDecode(d.file("in.tif"), &w1, &h1);
  auto b = rgbaDecode(d.file("out.tif"), &w2, &h2);
  // This also catches a failed decode. Two empty vectors would have equal sizes, and the mean
  // below would divide by zero.
  ASSERT_EQ(a.size(), size_t{48} * 32 * 3);
  ASSERT_EQ(a.size(), b.size());
  double sum = 0;
  // The uint8_t values are promoted to int before the subtraction, so a negative difference keeps
  // its sign for abs(). If the samples were taken for RGB and converted again, the colours would
  // shift well beyond the bound.
  for (size_t i = 0; i < a.size(); i++) sum += std::abs(a[i] - b[i]);
  EXPECT_LT(sum / a.size(), 6.0);
}

}  // namespace

namespace {

// A strip height taken over from the input that JPEG cannot write becomes
// the nearest one it can: 8-row RGB strips (16 rows once subsampled) and
// 5-row grey ones. The pixels are compared through GraphicsMagick.
TEST(PixcopyJpeg, InheritedStripHeightsJpegCannotWrite) {
  struct Row {
    const char* what;
    uint16_t spp;
    uint32_t rowsPerStrip;
    const char* expectRps;
  };
  // JPEG works in blocks of 8 rows, and of 16 when the chroma is halved vertically. RGB strips of
  // 8 therefore grow to 16, and grey strips of 5 to 8.
  const Row rows[] = {{"RGB, 8-row strips", 3, 8, "16"}, {"grey, 5-row strips", 1, 5, "8"}};
  TempDir d;
  std::string jobs;
  int id = 0;
  for (const Row& row : rows) {
    // The number in the names keeps the files of both rows apart, because they are compared
    // together after the loop.
    std::string in = d.file(std::to_string(id) + "-in.tif"), out = d.file(std::to_string(id) + "-out.tif");
    // Smooth pixels: JPEG keeps them within the tolerance.
    Image smooth;
    smooth.width = 48;
    smooth.length = 64;
    smooth.spp = row.spp;
    smooth.data.resize(smooth.rowBytes() * smooth.length);
    // The largest sample is 30 + 94 + 63 + 40 = 227, so the gradient never wraps around and has no
    // hard edges.
    for (uint32_t y = 0; y < smooth.length; y++)
      for (uint32_t x = 0; x < smooth.width; x++)
        for (uint16_t c = 0; c < row.spp; c++) smooth.setSample(x, y, c, 30 + x * 2 + y + 20 * c);
    ImageSpec s;
    s.pixels = &smooth;
    s.spp = row.spp;
    s.photometric = row.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    s.rowsPerStrip = row.rowsPerStrip;
    writeTiff(in, {s});
    // No -r is given, so the strip height comes from the input and pixcopy has to adjust it by
    // itself.
    RunResult r = pixcopy({"-c", "jpeg", in, out});
    ASSERT_EQ(r.status, 0) << row.what << "\n" << r.describe();
    EXPECT_EQ(tagOf(out, 0, TIFFTAG_ROWSPERSTRIP), row.expectRps) << row.what;
    // One line per job with tab-separated fields. id is raised here, after its last use in this
    // pass, and the expected answer further down lists the same numbers, 0 and 1.
    jobs += std::to_string(id++) + "\t" + in + "\t0\t" + out + "\t0\tgm tol=40\n";
  }
  writeFile(d.file("jobs"), jobs);
  RunResult check = shell(python() + " " + oraclePath("pixtrim_expect.py") + " < " + d.file("jobs"), 600);
  ASSERT_EQ(check.status, 0) << check.describe();
  EXPECT_EQ(check.out, "0 ok\n1 ok\n");
}

TEST(PixcopyTags, FaxOptionsFollowTheCodec) {
  struct Case {
    std::vector<std::string> opts;
    std::string compression, g3options;  // "" = absent
  };
  // In Group3Options 1 stands for two-dimensional coding and 4 for fill bits, so the input's 5
  // means both. Any sub-option replaces the input's value as a whole: g3:fill gives 4, without the
  // two-dimensional bit. For g4 and zip the tag has no meaning and must be gone.
  const Case cases[] = {
      {{}, "3", "5"},                       // copied as they are
      {{"-c", "g3"}, "3", "5"},             // no sub-option: the input's options
      {{"-c", "g3:1d"}, "3", "0"},
      {{"-c", "g3:2d:fill"}, "3", "5"},
      {{"-c", "g3:fill"}, "3", "4"},
      {{"-c", "g4"}, "4", ""},
      {{"-c", "zip"}, "8", ""},
  };
  TempDir d;
  std::string in = corpusPath("fax_g3_2d_fill_pnmtotiff.tif");
  auto want = readTiff(in);
  ASSERT_EQ(want.size(), 1u);
  for (const Case& c : cases) {
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {in, d.file("out.tif")});
    std::string shown = c.opts.empty() ? "(none)" : c.opts.back();
    RunResult r = pixcopy(args);
    ASSERT_EQ(r.status, 0) << shown << "\n" << r.describe();
    EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_COMPRESSION), c.compression) << shown;
    EXPECT_EQ(tagOf(d.file("out.tif"), 0, TIFFTAG_GROUP3OPTIONS), c.g3options) << shown;
    // These codecs are lossless, so the pixels must match the input exactly in each case, whatever
    // options were written.
    EXPECT_EQ(checkPixels(d.file("out.tif"), want), "") << shown;
  }
}

}  // namespace
