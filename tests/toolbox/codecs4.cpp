// The newer codec words (zstd, lzma, webp, lerc) and "deflate" through the
// two programs that copy whole directories, pixcopy and pixtrim, and
// through pixluma and pixflatten: pixels against the input (exact for the
// lossless settings, within the codec's bound for the lossy ones), and the
// codec fields the file holds as tifffile reads them. A codec that cannot
// hold the samples is refused before anything is written.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

// Largest difference of one sample, and the mean over all samples.
void differences(const Image& a, const Image& b, uint64_t* maxDiff, double* meanDiff) {
  *maxDiff = 0;
  double sum = 0;
  for (uint32_t y = 0; y < a.length; y++)
    for (uint32_t x = 0; x < a.width; x++)
      for (uint16_t s = 0; s < a.spp; s++) {
        const uint64_t p = a.sample(x, y, s), q = b.sample(x, y, s);
        const uint64_t d = p > q ? p - q : q - p;
        if (d > *maxDiff) *maxDiff = d;
        sum += static_cast<double>(d);
      }
  *meanDiff = sum / (static_cast<double>(a.width) * a.length * a.spp);
}

struct Input {
  const char* id;
  ImageSpec spec;
};

struct Case {
  const char* input;  // Input::id
  const char* word;
  uint16_t compression;
  const char* predictor;       // tifffile's Predictor value, "" for none
  const char* lercParameters;  // "" for none
  uint64_t maxDiff = 0;        // 0: exact
  double meanDiff = 0;
};

ImageSpec rgbStrips() {
  ImageSpec s;
  s.width = 45;
  s.length = 33;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.rowsPerStrip = 8;
  return s;
}

// RGB, not RGBA: the library's lossless WebP keeps the colour of fully
// transparent pixels only as libwebp pleases.
ImageSpec rgbTiles() {
  ImageSpec s = rgbStrips();
  s.tiled = true;
  s.seed = 2;
  return s;
}

ImageSpec grey16() {
  ImageSpec s;
  s.width = 40;
  s.length = 26;
  s.bps = 16;
  s.rowsPerStrip = 5;
  s.seed = 3;
  return s;
}

TEST(CodecWords4, RoundTripsThroughPixcopyAndPixtrim) {
  TempDir d("CODECS4");
  const std::vector<Input> inputs = {
      {"rgb", rgbStrips()},
      {"rgb-tiles", rgbTiles()},
      {"grey16", grey16()},
  };
  std::vector<Image> want;
  for (const Input& in : inputs) want.push_back(writeTiff(d.file(std::string(in.id) + ".tif"), {in.spec})[0]);
  const uint16_t kZip = COMPRESSION_ADOBE_DEFLATE;  // what "zip" and "deflate" select in both programs
  const std::vector<Case> cases = {
      {"rgb", "zstd", COMPRESSION_ZSTD, "", ""},
      {"rgb", "zstd:19:2", COMPRESSION_ZSTD, "2", ""},
      {"rgb", "lzma:9:2", COMPRESSION_LZMA, "2", ""},
      {"rgb", "lzma", COMPRESSION_LZMA, "", ""},
      {"rgb", "webp:lossless", COMPRESSION_WEBP, "", ""},
      {"rgb", "webp:90", COMPRESSION_WEBP, "", "", 255, 40},
      {"rgb", "lerc", COMPRESSION_LERC, "", "4 0"},
      {"rgb", "lerc:3:deflate", COMPRESSION_LERC, "", "4 1", 3, 3},
      {"rgb", "deflate", kZip, "", ""},
      {"rgb", "deflate:2", kZip, "2", ""},
      {"rgb-tiles", "webp:lossless", COMPRESSION_WEBP, "", ""},
      {"rgb-tiles", "zstd:1:2", COMPRESSION_ZSTD, "2", ""},
      {"rgb-tiles", "lerc:zstd", COMPRESSION_LERC, "", "4 2"},
      {"grey16", "zstd:9:2", COMPRESSION_ZSTD, "2", ""},
      {"grey16", "lzma:0", COMPRESSION_LZMA, "", ""},
      {"grey16", "lerc:0:zstd", COMPRESSION_LERC, "", "4 2"},
      {"grey16", "lerc:100", COMPRESSION_LERC, "", "4 0", 100, 100},
  };
  for (const char* prog : {"pixcopy", "pixtrim"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(prog) + " -c " + c.word + " " + c.input);
      size_t i = 0;
      while (std::string(inputs[i].id) != c.input) i++;
      TempDir runDir("RUN");
      const std::string out = runDir.file("out.tif");
      RunResult r = run(prog, {"-c", c.word, d.file(std::string(c.input) + ".tif"), out});
      ASSERT_EQ(r.status, 0) << r.describe();
      if (c.maxDiff == 0) {
        EXPECT_EQ(checkPixels(out, {want[i]}), "");
      } else {
        std::string why;
        std::vector<Image> got = readTiff(out, &why);
        ASSERT_EQ(got.size(), 1u) << why;
        ASSERT_EQ(got[0].width, want[i].width);
        ASSERT_EQ(got[0].length, want[i].length);
        ASSERT_EQ(got[0].spp, want[i].spp);
        uint64_t maxDiff = 0;
        double meanDiff = 0;
        differences(want[i], got[0], &maxDiff, &meanDiff);
        EXPECT_LE(maxDiff, c.maxDiff);
        EXPECT_LE(meanDiff, c.meanDiff);
      }
      auto tags = tifffileTags(out);
      ASSERT_FALSE(tags.empty());
      EXPECT_EQ(tags[0][TIFFTAG_COMPRESSION], std::to_string(c.compression));
      if (*c.predictor)
        EXPECT_EQ(tags[0][TIFFTAG_PREDICTOR], c.predictor);
      else
        EXPECT_TRUE(tags[0].count(TIFFTAG_PREDICTOR) == 0 || tags[0][TIFFTAG_PREDICTOR] == "1")
            << tags[0][TIFFTAG_PREDICTOR];
      if (*c.lercParameters)
        EXPECT_EQ(tags[0][TIFFTAG_LERC_PARAMETERS], c.lercParameters);
      else
        EXPECT_EQ(tags[0].count(TIFFTAG_LERC_PARAMETERS), 0u);
    }
}

// pixluma writes YCbCr and pixflatten RGBA, each from its own rendering:
// the newer words against the same program's uncompressed output.
TEST(CodecWords4, PixlumaAndPixflattenWriteTheNewerCodecs) {
  TempDir d("CODECS4");
  writeTiff(d.file("rgb.tif"), {rgbStrips()});
  struct Run4 {
    const char* prog;
    const char* word;
    uint16_t compression;
  };
  // pixluma without subsampling, so that the library decodes its output.
  const Run4 cases[] = {
      {"pixluma", "zstd", COMPRESSION_ZSTD},     {"pixluma", "lzma", COMPRESSION_LZMA},
      {"pixluma", "deflate", COMPRESSION_ADOBE_DEFLATE}, {"pixluma", "lerc", COMPRESSION_LERC},
      {"pixflatten", "zstd", COMPRESSION_ZSTD},  {"pixflatten", "lzma", COMPRESSION_LZMA},
      {"pixflatten", "lerc", COMPRESSION_LERC},  {"pixflatten", "deflate", COMPRESSION_DEFLATE},
  };
  for (const Run4& c : cases) {
    SCOPED_TRACE(std::string(c.prog) + " -c " + c.word);
    TempDir runDir("RUN");
    const std::string ref = runDir.file("ref.tif"), out = runDir.file("out.tif");
    const std::vector<std::string> sampling =
        std::string(c.prog) == "pixluma" ? std::vector<std::string>{"-h", "1", "-v", "1"} : std::vector<std::string>{};
    std::vector<std::string> args = sampling;
    args.insert(args.end(), {"-c", "none", d.file("rgb.tif"), ref});
    RunResult r = run(c.prog, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    args = sampling;
    args.insert(args.end(), {"-c", c.word, d.file("rgb.tif"), out});
    r = run(c.prog, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    std::string why;
    std::vector<Image> want = readTiff(ref, &why);
    ASSERT_EQ(want.size(), 1u) << why;
    EXPECT_EQ(checkPixels(out, want), "");
    auto tags = tifffileTags(out);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0][TIFFTAG_COMPRESSION], std::to_string(c.compression));
  }
}

// A chosen codec that cannot hold the samples: a message naming the word,
// a failure status, no image written (pixtrim leaves the bare header it
// leaves after every failed image; the others remove the output).
TEST(CodecWords4, RefusedWhereTheSamplesCannotBeHeld) {
  TempDir d("CODECS4");
  writeTiff(d.file("grey16.tif"), {grey16()});
  ImageSpec bilevel;
  bilevel.bps = 1;
  writeTiff(d.file("bilevel.tif"), {bilevel});
  ImageSpec wide = rgbStrips();
  wide.width = 16400;
  wide.length = 2;
  wide.rowsPerStrip = 2;
  writeTiff(d.file("wide.tif"), {wide});
  struct Refusal {
    const char* prog;
    const char* word;
    const char* input;
  };
  const Refusal cases[] = {
      {"pixcopy", "webp", "grey16.tif"},   {"pixtrim", "webp:lossless", "grey16.tif"},
      {"pixcopy", "lerc", "bilevel.tif"},  {"pixtrim", "lerc", "bilevel.tif"},
      {"pixcopy", "webp", "wide.tif"},     {"pixtrim", "webp", "wide.tif"},
      {"pixflatten", "webp", "wide.tif"},  {"pixluma", "lerc", "grey16.tif"},  // subsampled by default
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(std::string(c.prog) + " -c " + c.word + " " + c.input);
    TempDir runDir("RUN");
    const std::string out = runDir.file("out.tif");
    RunResult r = run(c.prog, {"-c", c.word, d.file(c.input), out});
    EXPECT_NE(r.status, 0) << r.describe();
    const std::string word = c.word;
    EXPECT_NE(r.err.find(std::string(c.prog) + ": -c " + word.substr(0, word.find(':')) + ": "), std::string::npos)
        << r.err;
    if (std::string(c.prog) == "pixtrim") {
      std::string why;
      EXPECT_TRUE(readTiff(out, &why).empty());
    } else {
      EXPECT_FALSE(fileExists(out));
    }
  }
}

}  // namespace

namespace {

// "" when GDAL decodes the first image of `a` and of `b` to the same
// samples, else what differs; GDAL brings a JBIG decoder of its own
// library build, which tifffile lacks.
std::string gdalSame(const std::string& a, const std::string& b) {
  const std::string script =
      "import sys\n"
      "from osgeo import gdal\n"
      "gdal.UseExceptions()\n"
      "x = gdal.Open(sys.argv[1]).ReadAsArray()\n"
      "y = gdal.Open(sys.argv[2]).ReadAsArray()\n"
      "print('same' if x.shape == y.shape and (x == y).all() else 'differ %s %s' % (x.shape, y.shape))\n";
  TempDir d("GDAL");
  writeFile(d.file("same.py"), script);
  RunResult r = shell("/usr/bin/python3 '" + d.file("same.py") + "' '" + a + "' '" + b + "' 2>&1");
  return r.status == 0 && r.out == "same\n" ? "" : r.out;
}

// -c jbig: one strip per image whatever the input's strips or tiles, the
// pixels as GDAL reads them; tiles and -r refused before anything is
// opened, with a message and the usage status.
TEST(CodecWords4, JbigWritesOneStripAndRefusesOtherLayouts) {
  TempDir d("JBIG");
  ImageSpec strips;
  strips.bps = 1;
  strips.width = 45;
  strips.length = 37;
  strips.rowsPerStrip = 8;
  strips.photometric = PHOTOMETRIC_MINISWHITE;
  ImageSpec tiles = strips;
  tiles.tiled = true;
  tiles.seed = 5;
  writeTiff(d.file("strips.tif"), {strips});
  writeTiff(d.file("tiles.tif"), {tiles});
  struct JbigCase {
    const char* prog;
    std::vector<std::string> options;
    const char* input;
  };
  const JbigCase cases[] = {
      {"pixcopy", {}, "strips.tif"},  {"pixcopy", {}, "tiles.tif"},  {"pixcopy", {"-p", "separate"}, "strips.tif"},
      {"pixtrim", {}, "strips.tif"},  {"pixtrim", {}, "tiles.tif"},
  };
  for (const JbigCase& c : cases) {
    SCOPED_TRACE(std::string(c.prog) + " -c jbig " + c.input);
    TempDir runDir("RUN");
    const std::string out = runDir.file("out.tif");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-c", "jbig", d.file(c.input), out});
    RunResult r = run(c.prog, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(gdalSame(d.file(c.input), out), "");
    auto tags = tifffileTags(out);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0][TIFFTAG_COMPRESSION], std::to_string(COMPRESSION_JBIG));
    EXPECT_EQ(tags[0][TIFFTAG_ROWSPERSTRIP], std::to_string(strips.length));
    EXPECT_EQ(tags[0].count(TIFFTAG_TILEWIDTH), 0u);
  }
  const std::vector<std::string> refused[] = {{"-t"}, {"-w", "16"}, {"-r", "5"}};
  for (const char* prog : {"pixcopy", "pixtrim"})
    for (const std::vector<std::string>& options : refused) {
      SCOPED_TRACE(std::string(prog) + " -c jbig " + options[0]);
      TempDir runDir("RUN");
      const std::string out = runDir.file("out.tif");
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-c", "jbig", d.file("strips.tif"), out});
      RunResult r = run(prog, args);
      EXPECT_EQ(r.status, 255) << r.describe();
      EXPECT_NE(r.err.find(std::string(prog) + ": -c jbig writes each image as one strip"), std::string::npos)
          << r.err;
      EXPECT_FALSE(fileExists(out));
    }
}

}  // namespace

namespace {

// Sparse files as GDAL writes them (SPARSE_OK): only a window of the image
// is written, so the blocks outside it have offset 0 and byte count 0.
void writeSparse(const std::string& path, const std::string& options, int bands) {
  const std::string script =
      "import sys\n"
      "import numpy as np\n"
      "from osgeo import gdal\n"
      "gdal.UseExceptions()\n"
      "rng = np.random.default_rng(7)\n"
      "bands = int(sys.argv[3])\n"
      "opts = sys.argv[2].split(',') + ['SPARSE_OK=TRUE']\n"
      "if bands == 3: opts.append('PHOTOMETRIC=RGB')\n"
      "ds = gdal.GetDriverByName('GTiff').Create(sys.argv[1], 70, 50, bands, gdal.GDT_Byte, opts)\n"
      "for b in range(bands):\n"
      "    ds.GetRasterBand(b + 1).WriteArray(rng.integers(1, 255, (20, 30)).astype(np.uint8), 2, 3)\n"
      "ds = None\n";
  TempDir d("GDAL");
  writeFile(d.file("sparse.py"), script);
  RunResult r = shell("/usr/bin/python3 '" + d.file("sparse.py") + "' '" + path + "' '" + options + "' " +
                      std::to_string(bands) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
}

// The number of blocks with offset 0 and byte count 0, as tifffile reads
// them.
int sparseBlocks(const std::string& path) {
  RunResult r = shell(python() + " -c \"import sys, tifffile; p = tifffile.TiffFile(sys.argv[1]).pages[0]; "
                      "print(sum(1 for o, n in zip(p.dataoffsets, p.databytecounts) if o == 0 and n == 0))\" '" +
                      path + "'");
  return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

// Blocks that hold nothing read as zeros, without a message: the output's
// pixels as GDAL reads them are GDAL's own decode of the input.
TEST(SparseBlocks, ReadAsZerosLikeGdal) {
  TempDir d("SPARSE");
  struct SparseInput {
    const char* name;
    const char* options;
    int bands;
  };
  const SparseInput inputs[] = {
      {"tiled.tif", "TILED=YES,BLOCKXSIZE=16,BLOCKYSIZE=16", 1},
      {"tiled-lzw.tif", "TILED=YES,BLOCKXSIZE=16,BLOCKYSIZE=16,COMPRESS=LZW", 1},
      {"strips.tif", "BLOCKYSIZE=8", 1},
      {"strips-deflate.tif", "BLOCKYSIZE=8,COMPRESS=DEFLATE", 1},
      {"rgb-tiled-lzw.tif", "TILED=YES,BLOCKXSIZE=16,BLOCKYSIZE=16,COMPRESS=LZW", 3},
  };
  for (const SparseInput& in : inputs) {
    writeSparse(d.file(in.name), in.options, in.bands);
    ASSERT_GT(sparseBlocks(d.file(in.name)), 0) << in.name;
  }
  struct SparseRun {
    const char* prog;
    std::vector<std::string> options;
  };
  const SparseRun runs[] = {
      {"pixcopy", {"-c", "lzw"}}, {"pixcopy", {"-s", "-r", "5"}}, {"pixtrim", {}}, {"pixtrim", {"-c", "zip"}},
  };
  for (const SparseInput& in : inputs)
    for (const SparseRun& c : runs) {
      SCOPED_TRACE(std::string(c.prog) + " " + (c.options.empty() ? "" : c.options[0]) + " " + in.name);
      TempDir runDir("RUN");
      const std::string out = runDir.file("out.tif");
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {d.file(in.name), out});
      RunResult r = run(c.prog, args);
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(gdalSame(d.file(in.name), out), "");
    }
  // A copy that keeps the codec and the strips keeps the empty strips empty.
  for (const char* name : {"strips.tif", "strips-deflate.tif"}) {
    SCOPED_TRACE(std::string("pixcopy ") + name);
    TempDir runDir("RUN");
    const std::string out = runDir.file("out.tif");
    RunResult r = run("pixcopy", {d.file(name), out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(gdalSame(d.file(name), out), "");
    EXPECT_EQ(sparseBlocks(out), sparseBlocks(d.file(name)));
  }
  // pixflatten: its RGBA against GDAL's grey or RGB, opaque.
  const std::string flatCheck =
      "import sys\n"
      "import numpy as np\n"
      "from osgeo import gdal\n"
      "gdal.UseExceptions()\n"
      "a = gdal.Open(sys.argv[1]).ReadAsArray()\n"
      "b = gdal.Open(sys.argv[2]).ReadAsArray()\n"
      "a = np.stack([a] * 3) if a.ndim == 2 else a\n"
      "print('same' if b.shape == (4,) + a.shape[1:] and (b[:3] == a).all() and (b[3] == 255).all() else 'differ')\n";
  writeFile(d.file("flat.py"), flatCheck);
  for (const SparseInput& in : inputs) {
    SCOPED_TRACE(std::string("pixflatten ") + in.name);
    TempDir runDir("RUN");
    const std::string out = runDir.file("out.tif");
    RunResult r = run("pixflatten", {d.file(in.name), out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shell("/usr/bin/python3 '" + d.file("flat.py") + "' '" + d.file(in.name) + "' '" + out + "' 2>&1").out,
              "same\n");
  }
  // pixdoc decodes such pages (no passthrough of bytes that are not there):
  // the page renders as GDAL's decode, written out by GDAL as a plain file.
  for (const SparseInput& in : inputs) {
    SCOPED_TRACE(std::string("pixdoc ") + in.name);
    TempDir runDir("RUN");
    const std::string out = runDir.file("out.pdf"), dense = runDir.file("gdal.tif");
    RunResult g = shell("/usr/bin/python3 -c \"import sys; from osgeo import gdal; gdal.UseExceptions(); "
                        "gdal.Translate(sys.argv[2], sys.argv[1])\" '" + d.file(in.name) + "' '" + dense + "' 2>&1");
    ASSERT_EQ(g.status, 0) << g.out;
    RunResult r = run("pixdoc", {"-o", out, d.file(in.name)});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    // Page 0 against directory 0, exact.
    const std::string report =
        shell(python() + " '" + oraclePath("pdfcheck.py") + "' render '" + out + "' 0 '" + dense + "' 0 0 auto").out;
    EXPECT_EQ(report.substr(report.size() < 3 ? 0 : report.size() - 3), "ok\n") << report;
  }
}

}  // namespace
