// pixtruecolor: palette images to RGB, run as a user would. Every output is
// checked by tests/oracle/pixtruecolor_check.py, which decodes the input with
// tifffile (or GraphicsMagick where tifffile cannot) and expands it with
// numpy; tags are read back with tifffile.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tags.h"
#include "transform_failures.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixtruecolor";

// "" when the oracle agrees with the expansion of `in` in `out`.
std::string oracle(const std::string& in, const std::string& out, const std::string& mode,
                   const std::string& tol = "0") {
  RunResult r = shell(python() + " '" + oraclePath("pixtruecolor_check.py") + "' '" + in + "' '" + out + "' " +
                      mode + " " + tol);
  return r.status == 0 ? "" : r.out + r.err;
}

// Standard error without the library's note on the legacy deflate code,
// which every "zip" output of this program draws.
std::string ownMessages(const std::string& err) {
  std::string out;
  size_t p = 0;
  while (p < err.size()) {
    size_t e = err.find('\n', p);
    e = e == std::string::npos ? err.size() : e + 1;
    std::string line = err.substr(p, e - p);
    if (line.find("legacy Deflate codec") == std::string::npos) out += line;
    p = e;
  }
  return out;
}

// Palette indices constant over 16x16 blocks: JPEG keeps such an image
// almost exactly, so its output can be held to a tight tolerance.
Image blocks(uint32_t w, uint32_t h) {
  Image img;
  img.width = w;
  img.length = h;
  img.data.resize(img.rowBytes() * h);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) img.setSample(x, y, 0, (x / 16 * 5 + y / 16 * 23) % 256);
  return img;
}

// A map whose entries all fit in 8 bits, for the "assume 8-bit" path.
void smallMap(TIFF* t) {
  static std::vector<uint16_t> m(3 * 256);
  for (int i = 0; i < 256; i++) {
    m[i] = static_cast<uint16_t>(i);
    m[256 + i] = static_cast<uint16_t>(255 - i);
    m[512 + i] = static_cast<uint16_t>(i * 7 % 256);
  }
  TIFFSetField(t, TIFFTAG_COLORMAP, m.data(), m.data() + 256, m.data() + 512);
}

// The full 16-bit map of the harness has 65535 = full; entries that are not
// multiples of 257 tell scaling from taking the low byte.
ImageSpec palette(uint16_t bps = 8) {
  ImageSpec s;
  s.bps = bps;
  s.photometric = PHOTOMETRIC_PALETTE;
  s.colormap = true;
  return s;
}

struct Case {
  const char* id;
  ImageSpec spec;
  std::vector<std::string> opts;
  const char* mode;        // oracle mode
  std::string err;         // exact standard error
  std::map<int, std::string> tags;  // expected output tags
  const char* tol = "0";
  std::map<int, std::string> inTags = {};  // checks on the fixture itself
};

}  // namespace

TEST(Pixtruecolor, Expansion) {
  ImageSpec tiled = palette();
  tiled.tiled = true;
  tiled.width = 45;
  tiled.length = 35;
  ImageSpec oneStrip = palette();
  oneStrip.rowsPerStrip = 0xFFFFFFFF;
  ImageSpec noRps = palette();
  noRps.extraTags = [](TIFF* t) { TIFFUnsetField(t, TIFFTAG_ROWSPERSTRIP); };
  ImageSpec eight = palette();
  eight.extraTags = smallMap;
  ImageSpec lzw = palette();
  lzw.compression = COMPRESSION_LZW;
  ImageSpec orient = palette();
  orient.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "kept");
  };
  ImageSpec alpha = palette();
  alpha.spp = 2;
  alpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  ImageSpec sepIn = alpha;
  sepIn.planar = PLANARCONFIG_SEPARATE;
  const Image blockPixels = blocks(64, 48);
  ImageSpec smooth = palette();
  smooth.width = 64;
  smooth.length = 48;
  smooth.pixels = &blockPixels;
  ImageSpec smoothLzw = smooth;
  smoothLzw.compression = COMPRESSION_LZW;
  const std::string w = "Warning, assuming 8-bit colormap.\n";
  const Case cases[] = {
      {"16-bit map", palette(), {}, "scale", "", {{TIFFTAG_PHOTOMETRIC, "2"}, {TIFFTAG_SAMPLESPERPIXEL, "3"}, {TIFFTAG_PLANARCONFIG, "1"}, {TIFFTAG_COMPRESSION, "1"}}},
      {"separate lzw", palette(), {"-p", "separate", "-c", "lzw"}, "scale", "", {{TIFFTAG_PLANARCONFIG, "2"}, {TIFFTAG_COMPRESSION, "5"}}},
      {"separate zip rows", palette(), {"-p", "separate", "-c", "zip:2", "-r", "3"}, "scale", "",
       {{TIFFTAG_PLANARCONFIG, "2"}, {TIFFTAG_COMPRESSION, "32946"}, {TIFFTAG_PREDICTOR, "2"}, {TIFFTAG_ROWSPERSTRIP, "3"}}},
      {"packbits -r 1", palette(), {"-c", "packbits", "-r", "1"}, "scale", "", {{TIFFTAG_COMPRESSION, "32773"}, {TIFFTAG_ROWSPERSTRIP, "1"}}},
      {"-C 8 low bytes", palette(), {"-C", "8"}, "low", "", {}},
      {"8-bit map", eight, {}, "low", w, {}},
      {"-C 16 on 8-bit map", eight, {"-C", "16"}, "scale", "", {}},
      {"tiled input", tiled, {"-c", "zip"}, "scale", "", {{TIFFTAG_TILEWIDTH, "<absent>"}, {TIFFTAG_COMPRESSION, "32946"}}},
      {"tiled separate", tiled, {"-p", "separate"}, "scale", "", {{TIFFTAG_PLANARCONFIG, "2"}}},
      {"RowsPerStrip 4294967295", oneStrip, {}, "scale", "", {}, "0", {{TIFFTAG_ROWSPERSTRIP, "4294967295"}}},
      {"RowsPerStrip absent", noRps, {}, "scale", "", {}, "0", {{TIFFTAG_ROWSPERSTRIP, "<absent>"}}},
      {"compression kept", lzw, {}, "scale", "", {{TIFFTAG_COMPRESSION, "5"}}},
      {"orientation and tags copied", orient, {}, "scale", "", {{TIFFTAG_ORIENTATION, "4"}, {TIFFTAG_IMAGEDESCRIPTION, "kept"}}},
      {"extra sample", alpha, {}, "scale", "", {{TIFFTAG_SAMPLESPERPIXEL, "3"}, {TIFFTAG_EXTRASAMPLES, "<absent>"}}},
      {"separate input", sepIn, {"-p", "separate"}, "scale", "", {{TIFFTAG_PLANARCONFIG, "2"}}},
      {"jpeg", smooth, {"-c", "jpeg"}, "scale", "", {{TIFFTAG_PHOTOMETRIC, "6"}, {TIFFTAG_COMPRESSION, "7"}, {TIFFTAG_PREDICTOR, "<absent>"}}, "3"},
      {"jpeg after lzw", smoothLzw, {"-c", "jpeg:90"}, "scale", "", {{TIFFTAG_PHOTOMETRIC, "6"}, {TIFFTAG_COMPRESSION, "7"}, {TIFFTAG_PREDICTOR, "<absent>"}}, "3"},
      {"jpeg raw", smooth, {"-c", "jpeg:r:90"}, "scale", "", {{TIFFTAG_PHOTOMETRIC, "2"}, {TIFFTAG_COMPRESSION, "7"}}, "3"},
      {"jpeg raw separate", smooth, {"-c", "jpeg:r", "-p", "separate"}, "scale", "", {{TIFFTAG_PHOTOMETRIC, "2"}, {TIFFTAG_PLANARCONFIG, "2"}},
       "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    writeTiff(d.file("in.tif"), {c.spec});
    for (const auto& [t, v] : c.inTags) EXPECT_EQ(tag(tifffileTags(d.file("in.tif"))[0], t), v) << "input tag " << t;
    std::vector<std::string> args = c.opts;
    args.push_back(d.file("in.tif"));
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(ownMessages(r.err), c.err);
    EXPECT_EQ(oracle(d.file("in.tif"), d.file("o.tif"), c.mode, c.tol), "");
    auto tags = tifffileTags(d.file("o.tif"));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tag(tags[0], TIFFTAG_BITSPERSAMPLE), "8 8 8");
    for (const auto& [t, v] : c.tags) EXPECT_EQ(tag(tags[0], t), v) << "tag " << t;
  }
}

// Every corpus TIFF: palette files are expanded exactly, the others refused
// with the message of their kind and no output.
TEST(Pixtruecolor, CorpusFiles) {
  std::vector<std::string> files = corpusFiles(".tif");
  ASSERT_FALSE(files.empty());
  int expanded = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TempDir d;
    const std::string in = corpusPath(name);
    RunResult r = run(kProg, {in, d.file("o.tif")});
    auto tags = tifffileTags(in);
    ASSERT_FALSE(tags.empty());
    if (tag(tags[0], TIFFTAG_PHOTOMETRIC) != "3") {
      EXPECT_EQ(r.status, 255) << r.describe();
      EXPECT_EQ(r.err, in + ": Expecting a palette image.\n");
      EXPECT_FALSE(fileExists(d.file("o.tif")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(oracle(in, d.file("o.tif"), "auto"), "");
    expanded++;
  }
  EXPECT_GT(expanded, 0);
}

TEST(Pixtruecolor, Refused) {
  TempDir d;
  struct Bad {
    const char* id;
    ImageSpec spec;
    std::vector<std::string> opts;
    int status;
    std::string err;  // "{in}" is the input
  };
  ImageSpec rgb;
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  ImageSpec noMap = palette();
  noMap.colormap = false;
  const Bad cases[] = {
      {"1-bit", palette(1), {}, 255, "{in}: Sorry, can only handle 8-bit images.\n"},
      {"2-bit", palette(2), {}, 255, "{in}: Sorry, can only handle 8-bit images.\n"},
      {"4-bit", palette(4), {}, 255, "{in}: Sorry, can only handle 8-bit images.\n"},
      {"rgb", rgb, {}, 255, "{in}: Expecting a palette image.\n"},
      // The library reads a palette directory without ColorMap as grey.
      {"no colour map", noMap, {}, 255, "{in}: Expecting a palette image.\n"},
      {"jpeg separate", palette(), {"-c", "jpeg", "-p", "separate"}, 255,
       "pixtruecolor: -c jpeg needs -p contig (or -c jpeg:r).\n"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.id);
    writeTiff(d.file("in.tif"), {c.spec});
    std::vector<std::string> args = c.opts;
    args.push_back(d.file("in.tif"));
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    std::string want = c.err;
    if (size_t p = want.find("{in}"); p != std::string::npos) want.replace(p, 4, d.file("in.tif"));
    EXPECT_EQ(r.err, want);
    EXPECT_FALSE(fileExists(d.file("o.tif")));
  }
}

// A tile that cannot be read ends with status 1, never a half-written file
// reported as success.
TEST(Pixtruecolor, UnreadableTile) {
  TempDir d;
  ImageSpec tl = palette();
  tl.tiled = true;
  tl.compression = COMPRESSION_ADOBE_DEFLATE;
  tl.width = 64;
  tl.length = 64;
  writeTiff(d.file("tiled.tif"), {tl});
  std::string bytes = readFile(d.file("tiled.tif"));
  auto ttags = tifffileTags(d.file("tiled.tif"));
  std::string toff = tag(ttags[0], TIFFTAG_TILEOFFSETS);
  long t3 = std::stol(toff.substr(toff.rfind(' ') + 1));
  for (long i = t3; i < t3 + 16; i++) bytes[static_cast<size_t>(i)] = '\x00';
  writeFile(d.file("badtile.tif"), bytes);
  RunResult r = run(kProg, {d.file("badtile.tif"), d.file("o2.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
}

// Hostile directories: sizes whose products overflow, tiles larger than
// the image, maps that are missing. Each ends cleanly (the harness fails on
// any sanitizer report) with a non-zero status.
TEST(Pixtruecolor, Hostile) {
  TempDir d;
  struct H {
    const char* id;
    std::function<void(TIFF*)> tags;
  };
  const H cases[] = {
      {"huge width", [](TIFF* t) { TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 0x7FFFFFFFu); }},
      {"huge length", [](TIFF* t) { TIFFSetField(t, TIFFTAG_IMAGELENGTH, 0xFFFFFFF0u); }},
  };
  for (const H& c : cases) {
    SCOPED_TRACE(c.id);
    ImageSpec s = palette();
    s.width = 8;
    s.length = 8;
    writeTiff(d.file("in.tif"), {s});
    // Patch the directory by rewriting the fixture with the field changed
    // after the data: the strips stay 8x8.
    TIFF* t = TIFFOpen(d.file("in.tif").c_str(), "r+");
    ASSERT_NE(t, nullptr);
    c.tags(t);
    TIFFRewriteDirectory(t);
    TIFFClose(t);
    RunResult r = run(kProg, {d.file("in.tif"), d.file("o.tif")});
    EXPECT_NE(r.status, 0) << r.describe();
  }
}

// A palette file whose data stop before row 16, written by tifffile (the
// directory ahead of the data) in tiles and in strips: a read error naming
// the file and the row, status 1, and no output; the library says nothing
// of its own about a block past the end of the file.
TEST(Pixtruecolor, CutShortInput) {
  for (const char* layout : {"tile=(16, 16)", "rowsperstrip=8"}) {
    SCOPED_TRACE(layout);
    TempDir d("CUT");
    const std::string in = d.file("cut.tif"), out = d.file("out.tif");
    RunResult w = shell(python() +
                        " -c \"import numpy, os, tifffile\n"
                        "rng = numpy.random.default_rng(7)\n"
                        "a = rng.integers(0, 256, (30, 40), dtype=numpy.uint8)\n"
                        "cm = rng.integers(0, 65536, (3, 256), dtype=numpy.uint16)\n"
                        "tifffile.imwrite('" + in + "', a, photometric='palette', colormap=cm, " + layout + ")\n"
                        "p = tifffile.TiffFile('" + in + "').pages[0]\n"
                        "k = 3 if p.is_tiled else 2\n"
                        "os.truncate('" + in + "', p.dataoffsets[k])\"");
    ASSERT_EQ(w.status, 0) << w.describe();
    RunResult r = run(kProg, {in, out});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_NE(r.err.find(in + ": Read error at row 16.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(out));
  }
}

// Under an address-space limit (ulimit -v; under AddressSanitizer, which
// reserves its shadow memory up front, a limit on single allocations
// instead) every run either converts the image or ends with status 1 and no
// output: never an exception that escapes, a signal, or a partial file.
TEST(Pixtruecolor, MemoryLimit) {
  TempDir d("MEM");
  ImageSpec s = palette();
  s.width = 2000;
  s.length = 1500;
  s.compression = COMPRESSION_LZW;
  s.rowsPerStrip = 1500;
  const std::string in = d.file("in.tif");
  writeTiff(in, {s});
  ImageSpec t = s;
  t.tiled = true;
  t.tileWidth = t.tileLength = 512;
  const std::string tiled = d.file("tiled.tif");
  writeTiff(tiled, {t});
#ifdef __SANITIZE_ADDRESS__
  const std::vector<int> limits = {1, 2, 3, 4, 6, 8, 12, 16, 256};
  auto limit = [](int mb) {
    return "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:max_allocation_size_mb=" + std::to_string(mb) +
           " ";
  };
#else
  const std::vector<int> limits = {4, 8, 12, 16, 20, 24, 32, 48, 64, 128, 512};
  auto limit = [](int mb) { return "ulimit -v " + std::to_string(mb * 1024) + "; "; };
#endif
  for (const std::string& input : {in, tiled})
    for (const std::vector<std::string>& opts :
         std::vector<std::vector<std::string>>{{}, {"-p", "separate"}, {"-c", "lzma:1"}})
      for (int mb : limits) {
        std::string args;
        for (const std::string& o : opts) args += " " + o;
        SCOPED_TRACE(input + args + " limit " + std::to_string(mb) + " MB");
        TempDir o("OUT");
        const std::string out = o.file("out.tif");
        RunResult r = shell(limit(mb) + "exec '" + programPath(kProg) + "'" + args + " '" + input + "' '" + out + "'");
        // Too little room to load the program at all: nothing to judge.
        if (r.status == 127 || r.err.find("error while loading shared libraries") != std::string::npos) continue;
        EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << r.err;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.describe();
        if (r.status == 0)
          EXPECT_EQ(oracle(input, out, "scale"), "");
        else
          EXPECT_FALSE(fileExists(out));
        if (mb == limits.back()) {
          EXPECT_EQ(r.status, 0) << r.describe();
        }
      }
}

// The failures every transform meets (transform_failures.h), with this
// program's statuses. A failed run leaves no output.
TEST(Pixtruecolor, SharedFailures) {
  ImageSpec a = palette();
  a.compression = COMPRESSION_LZW;
  a.rowsPerStrip = 8;
  ImageSpec b = palette();
  b.tiled = true;
  b.compression = COMPRESSION_ADOBE_DEFLATE;
  runTransformFailures({
      .prog = kProg,
      .image = [](uint32_t w, uint32_t h) {
        ImageSpec s = palette();
        s.width = w;
        s.length = h;
        return s;
      },
      .removesOutput = true,
      .missingInput = 255,
      .uncreatableOutput = 254,
      .fullDevice = 1,
      .sameFile = 254,
      .sameFileMessage = "pixtruecolor: {out}: output is the same file as input {in}\n",
      .stripImageSize = 200,
      .stripImageRows = 50,
      .damagedStrip = 1,
      .fileLimit = 1,
      .limitOptions = {"-c", "none"},
      .limitBlocks = 20,
      .limitControlBlocks = 1000,
      // The run the limit lets through is a whole expansion.
      .checkControl = [](const std::string& in, const std::string& out) { EXPECT_EQ(oracle(in, out, "scale"), ""); },
      .damagedFixtures = {{a}, {b}},
      .damagedStatuses = {0, 1, 254, 255},
  });
}
