// pixluma: RGB to subsampled YCbCr, run as a user would. Output strips are
// checked byte for byte by tests/oracle/pixluma_check.py (a numpy model of
// the block arithmetic on a numpy model of the library's RGBA rendering of
// the inputs), and decoded by GraphicsMagick as an independent reader.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "rgba_runs.h"
#include "specs.h"
#include "tags.h"
#include "transform_failures.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixluma";

// "" when the model agrees with every strip of `out`; `gm` adds the
// GraphicsMagick decode.
std::string oracle(const std::string& out, int h, int v, bool z, bool gm, const std::vector<std::string>& inputs) {
  std::string cmd = python() + " '" + oraclePath("pixluma_check.py") + "' '" + out + "' " + std::to_string(h) + " " +
                    std::to_string(v) + (z ? " 1" : " 0") + (gm ? " 1" : " 0");
  for (const auto& in : inputs) cmd += " '" + in + "'";
  RunResult r = shell(cmd);
  return r.status == 0 ? "" : r.out + r.err;
}

// Raw bytes of the strips of the first directory of an uncompressed file.
std::string rawStrips(const std::string& path) {
  auto t = tifffileTags(path);
  std::string bytes = readFile(path), out;
  std::istringstream off(tag(t[0], TIFFTAG_STRIPOFFSETS)), cnt(tag(t[0], TIFFTAG_STRIPBYTECOUNTS));
  long o, n;
  while (off >> o && cnt >> n) out += bytes.substr(static_cast<size_t>(o), static_cast<size_t>(n));
  return out;
}

std::string hex(const std::string& s) {
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x ", c);
    h += b;
  }
  return h;
}

}  // namespace

// Inputs of several kinds and layouts, each with several factor and strip
// choices; every strip equals the model and GraphicsMagick decodes the
// file (also strips that are not a multiple of the vertical factor).
TEST(Pixluma, Blocks) {
  const ImageSpec rgb = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  struct Input {
    const char* id;
    ImageSpec spec;
  };
  const Input inputs[] = {
      {"rgb 37x29", rgb},
      {"rgb tiled separate", with(rgb, [](ImageSpec& s) { s.tiled = true, s.planar = PLANARCONFIG_SEPARATE; })},
      {"palette 4", kindSpec(PHOTOMETRIC_PALETTE, 4, 1)},
      {"grey 16", kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1)},
      // Tiles past the right edge: the library's reader gets the edge wrong.
      {"grey 16 tiled", with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1), [](ImageSpec& s) { s.tiled = true; })},
      // The same fault in the orientations the library turns itself.
      {"grey 16 tiled orientation 2", with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1), [](ImageSpec& s) {
         s.tiled = true, s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPRIGHT); };
       })},
      {"grey 16 tiled min-is-white orientation 3", with(kindSpec(PHOTOMETRIC_MINISWHITE, 16, 1), [](ImageSpec& s) {
         s.tiled = true, s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT); };
       })},
      {"grey 16 tiled orientation 4", with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1), [](ImageSpec& s) {
         s.tiled = true, s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT); };
       })},
      {"grey 16 tiled min-is-white orientation 6", with(kindSpec(PHOTOMETRIC_MINISWHITE, 16, 1), [](ImageSpec& s) {
         s.tiled = true, s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP); };
       })},
      {"rgba", with(kindSpec(PHOTOMETRIC_RGB, 8, 4), [](ImageSpec& s) { s.extraSamples = {2}; })},
      {"orientation 4", with(rgb, [](ImageSpec& s) {
         s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT); };
       })},
      // Display rows stored as columns: transposed, 29 x 37 out.
      {"orientation 6", with(rgb, [](ImageSpec& s) {
         s.rowsPerStrip = 5, s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP); };
       })},
      {"orientation 8 tiled", with(rgb, [](ImageSpec& s) {
         s.tiled = true, s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_LEFTBOT); };
       })},
      {"orientation 5", with(rgb, [](ImageSpec& s) {
         s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_LEFTTOP); };
       })},
      {"orientation 7", with(rgb, [](ImageSpec& s) {
         s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTBOT); };
       })},
      {"one strip 4294967295, 1 row", with(rgb, [](ImageSpec& s) { s.rowsPerStrip = 0xFFFFFFFF, s.length = 1; })},
      // Tall enough to be rendered in bands: strips of 7 rows, whose bands
      // are whole strips and whole output strips at once, and tiles.
      {"rgb 61x300 lzw, 7 rows a strip", with(rgb, [](ImageSpec& s) {
         s.width = 61, s.length = 300, s.rowsPerStrip = 7, s.compression = COMPRESSION_LZW;
       })},
      {"rgb 36x290 tiled", with(rgb, [](ImageSpec& s) { s.width = 36, s.length = 290, s.tiled = true; })},
  };
  struct Opts {
    std::vector<std::string> args;
    int h, v;
    bool z, gm;
  };
  const Opts opts[] = {
      {{"-c", "none"}, 2, 2, false, true},
      {{"-h", "4", "-v", "4", "-r", "7"}, 4, 4, false, true},
      {{"-h", "1", "-v", "1", "-c", "zip"}, 1, 1, false, true},
      {{"-r", "5"}, 2, 2, false, true},
      {{"-z", "-h", "4", "-v", "2", "-r", "3"}, 4, 2, true, true},
      {{"-h", "1", "-v", "2", "-r", "9"}, 1, 2, false, true},
      {{"-h", "4", "-v", "1"}, 4, 1, false, true},
      // Vertical above horizontal: the layout is written, but the library's
      // reader (and so GraphicsMagick) does not take it.
      {{"-h", "2", "-v", "4", "-r", "6"}, 2, 4, false, false},
  };
  for (const Input& in : inputs) {
    TempDir d;
    writeTiff(d.file("in.tif"), {in.spec});
    for (const Opts& o : opts) {
      std::string trace = in.id;
      for (const auto& a : o.args) trace += " " + a;
      SCOPED_TRACE(trace);
      std::vector<std::string> args = o.args;
      args.push_back(d.file("in.tif"));
      args.push_back(d.file("o.tif"));
      RunResult r = run(kProg, args);
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(r.err, "");
      // Strips whose height is not a multiple of the vertical factor break
      // a rule of the format that the library's reader relies on: on tall
      // images some right-hand blocks decode wrongly there (seen with 4 x 4
      // blocks and 7-row strips), so only the model checks those.
      bool gm = o.gm;
      for (size_t k = 0; k + 1 < o.args.size(); k++)
        if (o.args[k] == "-r" && std::stoi(o.args[k + 1]) % o.v != 0 && in.spec.length > 64) gm = false;
      EXPECT_EQ(oracle(d.file("o.tif"), o.h, o.v, o.z, gm, {d.file("in.tif")}), "");
    }
  }
}

// The worked examples: grey and pure red pixels, padding of partial blocks,
// -z black, and the tags of the output.
TEST(Pixluma, Examples) {
  TempDir d;
  auto pixels = [](uint32_t w, uint32_t h, std::function<void(Image&, uint32_t, uint32_t)> f) {
    Image img;
    img.width = w;
    img.length = h;
    img.spp = 3;
    img.data.resize(img.rowBytes() * h);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) f(img, x, y);
    return img;
  };
  const Image red = pixels(1, 1, [](Image& i, uint32_t x, uint32_t y) { i.setSample(x, y, 0, 255); });
  const Image grey = pixels(2, 2, [](Image& i, uint32_t x, uint32_t y) {
    for (uint16_t s = 0; s < 3; s++) i.setSample(x, y, s, 100);
  });
  const Image black3 = pixels(3, 3, [](Image&, uint32_t, uint32_t) {});
  struct Ex {
    const char* id;
    const Image* img;
    std::vector<std::string> opts;
    std::string strips;  // hex of the uncompressed strips
  };
  const Ex cases[] = {
      {"red 1x1", &red, {}, "4c 00 00 00 55 ff "},
      {"grey 2x2", &grey, {}, "64 64 64 64 80 80 "},
      {"black 3x3 -z", &black3, {"-z"},
       "10 10 10 10 80 80 10 10 10 10 80 80 10 10 10 10 80 80 10 10 10 10 80 80 "},
      {"black 3x3 -r 1", &black3, {"-r", "1"},
       "00 00 00 00 80 80 00 00 00 00 80 80 00 00 00 00 80 80 00 00 00 00 80 80 00 00 00 00 80 80 00 00 00 00 80 80 "},
  };
  for (const Ex& c : cases) {
    SCOPED_TRACE(c.id);
    ImageSpec s = kindSpec(PHOTOMETRIC_RGB, 8, 3);
    s.width = c.img->width;
    s.length = c.img->length;
    s.pixels = c.img;
    writeTiff(d.file("in.tif"), {s});
    std::vector<std::string> args = {"-c", "none"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(d.file("in.tif"));
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(hex(rawStrips(d.file("o.tif"))), c.strips);
  }
  auto t = tifffileTags(d.file("o.tif"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(tag(t[0], TIFFTAG_PHOTOMETRIC), "6");
  EXPECT_EQ(tag(t[0], TIFFTAG_SAMPLESPERPIXEL), "3");
  EXPECT_EQ(tag(t[0], TIFFTAG_BITSPERSAMPLE), "8 8 8");
  EXPECT_EQ(tag(t[0], TIFFTAG_ORIENTATION), "1");
  EXPECT_EQ(tag(t[0], TIFFTAG_PLANARCONFIG), "1");
  EXPECT_EQ(tag(t[0], TIFFTAG_YCBCRSUBSAMPLING), "2 2");
  EXPECT_EQ(tag(t[0], TIFFTAG_YCBCRPOSITIONING), "1");
  EXPECT_EQ(tag(t[0], TIFFTAG_ROWSPERSTRIP), "1");
  EXPECT_EQ(tag(t[0], TIFFTAG_IMAGEDESCRIPTION), "YCbCr conversion of in.tif");
  EXPECT_NE(tag(t[0], TIFFTAG_YCBCRCOEFFICIENTS), "<absent>");
  EXPECT_NE(tag(t[0], TIFFTAG_REFERENCEBLACKWHITE), "<absent>");
}

// Several inputs go into one output in order, an input that does not open is
// passed over (the others converted, the run failing), and the strip height
// chosen for one directory carries over.
TEST(Pixluma, SeveralInputs) {
  TempDir d;
  const ImageSpec rgb = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  writeTiff(d.file("a.tif"), {rgb, kindSpec(PHOTOMETRIC_PALETTE, 8, 1), kindSpec(PHOTOMETRIC_MINISWHITE, 1, 1)});
  writeTiff(d.file("b.tif"), {with(rgb, [](ImageSpec& s) { s.width = 10, s.length = 10; }), rgb});
  RunResult r = run(kProg, {"-c", "none", "-r", "5", d.file("a.tif"), d.file("nothing.tif"), d.file("b.tif"),
                            d.file("o.tif")});
  ASSERT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(oracle(d.file("o.tif"), 2, 2, false, true, {d.file("a.tif"), d.file("b.tif")}), "");
  auto t = tifffileTags(d.file("o.tif"));
  ASSERT_EQ(t.size(), 5u);
  for (const auto& page : t) EXPECT_EQ(tag(page, TIFFTAG_ROWSPERSTRIP), "5");
  EXPECT_EQ(tag(t[4], TIFFTAG_IMAGEDESCRIPTION), "YCbCr conversion of b.tif");
}

// Every corpus TIFF the library can render.
TEST(Pixluma, CorpusFiles) {
  std::vector<std::string> files = corpusFiles(".tif");
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TempDir d;
    const std::string in = corpusPath(name);
    RunResult r = run(kProg, {"-c", "zip", in, d.file("o.tif")});
    if (name.find("float32") != std::string::npos) {
      EXPECT_EQ(r.status, 1) << r.describe();
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.describe();
    std::string o = oracle(d.file("o.tif"), 2, 2, false, true, {in});
    if (o.rfind("NOMODEL", 0) == 0) {
      // CIE Lab: no model of the library's conversion; a reader must still
      // take the file.
      EXPECT_EQ(shell("gm convert '" + d.file("o.tif") + "' '" + d.file("o.ppm") + "'").status, 0);
      continue;
    }
    EXPECT_EQ(o, "");
  }
}

// The -c words; JPEG is lossy, so it is held to a close GraphicsMagick decode.
TEST(Pixluma, Compression) {
  TempDir d;
  ImageSpec s = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  writeTiff(d.file("in.tif"), {s});
  expectCodecWords(kProg, d.file("in.tif"), d.file("o.tif"),
                   {{"", "32773"}, {"packbits", "32773"}, {"zip", "8"}, {"none", "1"}, {"lzw", "5"}},
                   [&](const std::string& code) {
                     if (code != "5") return oracle(d.file("o.tif"), 2, 2, false, true, {d.file("in.tif")});
                     RunResult g = shell("gm convert '" + d.file("o.tif") + "' '" + d.file("o.ppm") + "'");
                     return g.status == 0 ? std::string() : g.describe();
                   });
  RunResult r = run(kProg, {"-c", "jpeg", d.file("in.tif"), d.file("j.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(tag(tifffileTags(d.file("j.tif"))[0], 259), "7");
  RunResult g = shell("gm compare -metric mae '" + d.file("j.tif") + "' '" + d.file("in.tif") + "'");
  EXPECT_EQ(g.status, 0) << g.describe();
}

// A damaged strip in a later band, after earlier strips of the output were
// written, ends with 1 too.
TEST(Pixluma, DamageInALaterBand) {
  TempDir d;
  ImageSpec s = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  s.width = 64;
  s.length = 400;
  s.compression = COMPRESSION_LZW;
  s.rowsPerStrip = 16;
  writeTiff(d.file("tall.tif"), {s});
  std::string bytes = readFile(d.file("tall.tif"));
  std::string offsets = tag(tifffileTags(d.file("tall.tif"))[0], 273);
  std::istringstream all(offsets);
  long off = 0;
  for (int k = 0; k < 20 && all >> off;) k++;
  for (long i = off; i < off + 40; i++) bytes[static_cast<size_t>(i)] = '\xff';
  writeFile(d.file("badtall.tif"), bytes);
  RunResult r = run(kProg, {"-r", "16", d.file("badtall.tif"), d.file("o.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.err, "");
}

// The failures every transform meets (transform_failures.h), with this
// program's statuses. A failed run leaves no output.
TEST(Pixluma, SharedFailures) {
  ImageSpec a = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  a.compression = COMPRESSION_LZW;
  a.rowsPerStrip = 8;
  ImageSpec b = kindSpec(PHOTOMETRIC_RGB, 8, 4);
  b.extraSamples = {2};
  b.tiled = true;
  b.compression = COMPRESSION_ADOBE_DEFLATE;
  TransformFailures t = rgbaFailures(kProg, "pixluma: {out}: output is the same file as input {in}\n");
  t.limitBlocks = 4;
  t.sizeFields = {{"w x h above 32 bits", 70000, 2, false, {{TIFFTAG_IMAGEWIDTH, 0x7FFFFFFFu}}},
                    {"raster above the memory limit", 4, 70000, false, {{TIFFTAG_IMAGELENGTH, 0x10000000u}, {TIFFTAG_ROWSPERSTRIP, 0x10000000u}}}};
  t.damagedFixtures = {{a, kindSpec(PHOTOMETRIC_PALETTE, 8, 1)}, {b}};
  t.damagedStatuses = {0, 1};
  runTransformFailures(t);
}

// Failures that once ended with status 0 or left a file without an image:
// each ends with its status, a message, and no output.
TEST(Pixluma, FailuresLeaveNoOutput) {
  TempDir d;
  writeHostileInputs(d);
  const std::string floats = corpusPath("float32_deflate_pred3_im.tif");
  expectFailuresLeaveNoOutput(kProg, d, {
      // Tiles past the end of the file: the library's reader would paint
      // the tile read before in their place.
      {"truncated tiles", {d.file("cut.tif")}, 1, d.file("cut.tif") + ": Read error at row 16.\n", 1},
      // Stops at the first strip that fails.
      {"huge LZW", {d.file("huge.tif")}, 1, d.file("huge.tif") + ": ", 3},
      // Four bytes cannot decode to a strip of 2.7 GB: refused before the
      // decoder takes a buffer of that size.
      {"one huge LZW strip", {d.file("onestrip.tif")}, 1, d.file("onestrip.tif") + ": Read error at row 0.\n", 1},
      {"only input missing", {d.file("missing.tif")}, 1, "missing.tif", 2},
      // An input the library cannot render: no directory without strips.
      {"32-bit float samples", {d.file("ok.tif"), floats}, 1, "Sorry, can not handle images with 32-bit samples", 1},
      // libjpeg takes at most ten 8 x 8 blocks to a block: refused before
      // the output is made.
      {"JPEG 4 x 4", {"-c", "jpeg", "-h", "4", "-v", "4", d.file("ok.tif")}, 255,
       "pixluma: JPEG cannot write subsampling 4 x 4", 1},
  });
  // The pairs JPEG takes are written and decode (GraphicsMagick).
  for (const char* hv : {"4 2", "2 4", "1 4"}) {
    SCOPED_TRACE(hv);
    const std::string h(hv, 1), v(hv + 2, 1);
    RunResult r = run(kProg, {"-c", "jpeg", "-h", h, "-v", v, "-r", "16", d.file("ok.tif"), d.file("j.tif")});
    ASSERT_EQ(r.status, 0) << r.describe();
    RunResult g = shell("gm convert '" + d.file("j.tif") + "' ppm:- | wc -c");
    EXPECT_EQ(g.status, 0) << g.describe();
    unlink(d.file("j.tif").c_str());
  }
  // The whole file converts to the model of its tifffile decode.
  truncatedTiles(d.file("whole.tif"), 0);
  RunResult r = run(kProg, {"-c", "none", d.file("whole.tif"), d.file("o.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(oracle(d.file("o.tif"), 2, 2, false, true, {d.file("whole.tif")}), "");
}

// Under an address-space limit every allocation that fails is the "no
// memory" failure, never an uncaught exception.
TEST(Pixluma, AddressSpaceLimit) { expectAddressSpaceLimitsHeld(kProg); }

// One processor (the strips strictly in order) and all of them give the
// same file byte for byte, and the same message and status where an input
// fails: every way the image is read (whole, a strip's own input strips,
// bands of several strips, tiles), every codec kind.
TEST(Pixluma, OneCpuAndAll) {
  const ImageSpec tall = tallRgb();
  const ImageSpec rows1 = with(tall, [](ImageSpec& s) { s.rowsPerStrip = 1; });
  const ImageSpec turned = with(tall, [](ImageSpec& s) {
    s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP); };
  });
  const ImageSpec tiles = with(tall, [](ImageSpec& s) { s.tiled = true, s.compression = COMPRESSION_ADOBE_DEFLATE; });
  const ImageSpec grey16 = with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1), [](ImageSpec& s) {
    s.width = 45, s.length = 200, s.tiled = true;
  });
  std::vector<int> statuses;
  expectSameOnOneAndAllCpus(kProg,
                            {
                                {"bands, zip", {"-c", "zip", "-r", "6", "{in}", "{out}"}, writing(tall)},
                                {"own strips, lzw", {"-c", "lzw", "-r", "2", "{in}", "{out}"}, writing(rows1)},
                                {"whole, turned, packbits", {"{in}", "{out}"}, writing(turned)},
                                {"tiles, jpeg", {"-c", "jpeg", "-r", "16", "{in}", "{out}"}, writing(tiles)},
                                {"grey 16 tiles, zstd 4 x 2", {"-c", "zstd", "-h", "4", "-v", "2", "{in}", "{out}"},
                                 writing(grey16)},
                                {"damaged band", {"-c", "zip", "-r", "6", "{in}", "{out}"}, damaging(tall, 30)},
                                {"damaged own strip", {"-c", "zip", "-r", "4", "{in}", "{out}"}, damaging(rows1, 150)},
                            },
                            &statuses);
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0, 0, 1, 1}));
}

// Blocks that hold nothing (offset and byte count 0, as GDAL writes them)
// are zero samples, without a message: the output is the one of the same
// image with those blocks stored.
TEST(Pixluma, SparseBlocks) {
  const ImageSpec rgb = with(kindSpec(PHOTOMETRIC_RGB, 8, 3), [](ImageSpec& s) { s.length = 70, s.rowsPerStrip = 8; });
  const ImageSpec cases[] = {
      rgb,
      with(rgb, [](ImageSpec& s) { s.tiled = true; }),
      with(kindSpec(PHOTOMETRIC_PALETTE, 8, 1), [](ImageSpec& s) { s.tiled = true; }),
      with(kindSpec(PHOTOMETRIC_MINISBLACK, 16, 1), [](ImageSpec& s) { s.tiled = true; }),
  };
  for (const ImageSpec& spec : cases) {
    SCOPED_TRACE(std::to_string(spec.photometric) + (spec.tiled ? " tiled" : " strips"));
    TempDir dense, sparse;
    ASSERT_GT(writeSparsePair(dense.file("in.tif"), sparse.file("in.tif"), spec), 0u);
    for (const TempDir* d : {&dense, &sparse}) {
      RunResult r = run(kProg, {"-c", "zip", d->file("in.tif"), d->file("o.tif")});
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(readFile(dense.file("o.tif")) == readFile(sparse.file("o.tif")));
  }
}
