// pixheadless run as a user would: raw sample files in, TIFF out, checked
// with numpy reading the same bytes and tifffile reading the output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tags.h"

using namespace pixtest;

namespace {

// Each test builds or picks an input file, starts the program through run() and checks three
// things: exit status, standard error and the file written. Samples are compared by rawOracle, and
// tags by reading the output back as text. Three tables drive most of the coverage: kLayouts for
// how samples lie in the input, kTags for what options do to the tags, and failCases for runs that
// must end with an error.
const char* const kProg = "pixheadless";

// Deterministic bytes.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same bytes on every
  // platform.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // Takes bits 23 to 30 of the state. The low bits of a generator with a power-of-two modulus
    // repeat after very few steps and would put visible patterns in the data.
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

// Quotes one argument for the shell. The numpy types need it: an unquoted <u2 or >u2 would be
// taken as a redirection. The string itself must hold no single quote.
std::string q(const std::string& s) { return "'" + s + "'"; }

// numpy's reading of the raw bytes against tifffile's reading of the TIFF.
std::string rawOracle(const std::string& in, const std::string& out, const std::string& dtype,
                      uint32_t w, uint32_t l, uint32_t bands, const char* interleave, int hdr) {
  // The raw file and the TIFF go to the same script with the layout spelled out, so the expected
  // samples come from numpy and not from the program's own idea of the layout.
  RunResult r = shell(python() + " " + q(oraclePath("import_compare.py")) + " raw " + q(in) + " " +
                      q(out) + " " + q(dtype) + " " + std::to_string(w) + " " + std::to_string(l) +
                      " " + std::to_string(bands) + " " + interleave + " " + std::to_string(hdr));
  // Success is the empty string, so that EXPECT_EQ(rawOracle(...), "") prints the script's whole
  // output when it fails. Status 0 alone is not enough; the script must also have said ok.
  return r.status == 0 && r.out == "ok\n" ? "" : r.describe();
}

// ---------------------------------------------------------------- corpus

TEST(PixheadlessCorpus, RawFilesMatchNumpy) {
  TempDir dir;
  {
    std::string out = dir.file("rgb.tif");
    RunResult r = run(kProg, {"-w", "70", "-l", "46", "-b", "3", "-p", "rgb",
                              corpusPath("raw_rgb8_70x46.raw"), out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(rawOracle(corpusPath("raw_rgb8_70x46.raw"), out, "u1", 70, 46, 3, "pixel", 0), "");
    // 2 is RGB, from -p rgb.
    EXPECT_EQ(tag(out, TIFFTAG_PHOTOMETRIC), "2");
  }
  {
    std::string out = dir.file("gray16.tif");
    // No -l here: 64 samples of 2 bytes make rows of 128 bytes, and the 48 rows follow from the
    // file size. The guess is reported on standard error while the run still succeeds.
    RunResult r = run(kProg, {"-d", "short", "-w", "64", corpusPath("raw_gray16le_64x48.raw"), out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "Image height is not specified.\nHeight is guessed as 48.\n");
    EXPECT_EQ(rawOracle(corpusPath("raw_gray16le_64x48.raw"), out, "<u2", 64, 48, 1, "pixel", 0), "");
  }
}

// ---------------------------------------------------------------- layouts

struct LayoutCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* type;     // -d argument
  const char* npType;   // how numpy reads the file's bytes
  // Must agree with both type and npType: it sets the size of the generated file and the expected
  // BitsPerSample.
  int depth;            // bytes per sample
  uint32_t bands;
  const char* interleave;
  // Adds -s. Must be true exactly where npType starts with '>', or the program and numpy read
  // different values from the same bytes.
  bool swab;
  // Bytes to skip before the first sample. Odd values such as 3 before 2-byte samples put the data
  // at unaligned offsets.
  int hdr;
};

// The files are written in the byte order numpy is told; -s is given where
// that order is big-endian, so the TIFF must hold the swapped samples.
const LayoutCase kLayouts[] = {
    {"byte_header", "byte", "u1", 1, 1, "pixel", false, 17},
    {"short_3bands_swab", "short", ">u2", 2, 3, "pixel", true, 0},
    {"sshort_4bands_swab", "sshort", ">i2", 2, 4, "pixel", true, 3},
    {"long_band", "long", "<u4", 4, 2, "band", false, 0},
    {"slong_swab", "slong", ">i4", 4, 1, "pixel", true, 0},
    {"float_swab", "float", ">f4", 4, 2, "pixel", true, 0},
    {"float_plain", "float", "<f4", 4, 1, "pixel", false, 8},
    {"double_swab_band", "double", ">f8", 8, 3, "band", true, 0},
    {"sbyte_band", "sbyte", "i1", 1, 3, "band", false, 11},
    {"byte_band_header", "byte", "u1", 1, 3, "band", false, 5},
    {"short_band_swab", "short", ">u2", 2, 3, "band", true, 2},
};

// Empty on purpose: it only ties LayoutCase to the suite name that TEST_P and the instantiation
// share.
class PixheadlessLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PixheadlessLayout, SamplesMatchNumpy) {
  const LayoutCase& c = GetParam();
  TempDir dir;
  // Different odd sizes, so swapped dimensions or a row length off by one cannot produce the right
  // picture by accident.
  const uint32_t w = 23, l = 9;
  std::string in = dir.file("in.raw"), out = dir.file("out.tif");
  // The file holds exactly the header and the samples: short_3bands_swab needs 0 + 23 * 9 * 3 * 2
  // = 1242 bytes, byte_header 17 + 207 = 224. The header is noise too, so skipping the wrong
  // number of bytes shows up as wrong samples.
  writeFile(in, noise(c.hdr + static_cast<size_t>(w) * l * c.bands * c.depth, c.depth * 7 + c.bands));
  std::vector<std::string> args = {"-w", std::to_string(w), "-l", std::to_string(l), "-b",
                                   std::to_string(c.bands), "-d", c.type, "-i", c.interleave,
                                   "-H", std::to_string(c.hdr), "-c", "none"};
  if (c.swab) args.push_back("-s");
  args.push_back(in);
  args.push_back(out);
  RunResult r = run(kProg, args);
  ASSERT_EQ(r.status, 0) << r.describe();
  // Width and length are both given, so no line about a guessed size may appear.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rawOracle(in, out, c.npType, w, l, c.bands, c.interleave, c.hdr), "");
  // With several bands the tag reads as one number per band, such as "16 16 16"; only the leading
  // number is compared.
  EXPECT_EQ(tag(out, TIFFTAG_BITSPERSAMPLE).substr(0, std::to_string(c.depth * 8).size()),
            std::to_string(c.depth * 8));
}

INSTANTIATE_TEST_SUITE_P(All, PixheadlessLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- tags

struct TagCase {
  const char* name;
  // Options under test. The size, the band count and the file names are appended after them.
  std::vector<std::string> args;
  // Has to suit the photometric in args, for example 3 for rgb and 4 for cmyk.
  uint32_t bands;
  std::vector<std::pair<int, std::string>> tags;  // "<absent>" for a missing tag
};

// Only the tags listed in a row are checked. The image is 16 x 10 throughout, which is why the
// default RowsPerStrip is 10 and -r 1000 comes back as 10. Some rows pin lenient parsing: an
// unknown type, photometric or option falls back to the default with status 0, "longer" is taken
// as long, and the later of -M and -L wins.
const TagCase kTags[] = {
    {"defaults", {}, 1,
     {{TIFFTAG_COMPRESSION, "32773"}, {TIFFTAG_FILLORDER, "2"}, {TIFFTAG_SAMPLEFORMAT, "1"},
      {TIFFTAG_BITSPERSAMPLE, "8"}, {TIFFTAG_PHOTOMETRIC, "1"}, {TIFFTAG_ORIENTATION, "1"},
      {TIFFTAG_PLANARCONFIG, "1"}, {TIFFTAG_ROWSPERSTRIP, "10"}, {TIFFTAG_PREDICTOR, "<absent>"}}},
    {"msb2lsb", {"-M"}, 1, {{TIFFTAG_FILLORDER, "1"}}},
    {"lsb2msb_after_msb", {"-M", "-L"}, 1, {{TIFFTAG_FILLORDER, "2"}}},
    {"float", {"-d", "float"}, 1, {{TIFFTAG_SAMPLEFORMAT, "3"}, {TIFFTAG_BITSPERSAMPLE, "32"}}},
    {"double", {"-d", "double"}, 1, {{TIFFTAG_SAMPLEFORMAT, "3"}, {TIFFTAG_BITSPERSAMPLE, "64"}}},
    {"sshort", {"-d", "sshort"}, 1, {{TIFFTAG_SAMPLEFORMAT, "2"}, {TIFFTAG_BITSPERSAMPLE, "16"}}},
    {"junk_type", {"-d", "junk"}, 1, {{TIFFTAG_SAMPLEFORMAT, "1"}, {TIFFTAG_BITSPERSAMPLE, "8"}}},
    {"type_prefix", {"-d", "longer"}, 1, {{TIFFTAG_SAMPLEFORMAT, "1"}, {TIFFTAG_BITSPERSAMPLE, "32"}}},
    {"jpeg_rgb_becomes_ycbcr", {"-p", "rgb", "-c", "jpeg"}, 3,
     {{TIFFTAG_COMPRESSION, "7"}, {TIFFTAG_PHOTOMETRIC, "6"}}},
    {"jpeg_raw_stays_rgb", {"-p", "rgb", "-c", "jpeg:r"}, 3,
     {{TIFFTAG_COMPRESSION, "7"}, {TIFFTAG_PHOTOMETRIC, "2"}}},
    {"ycbcr_full_resolution", {"-p", "ycbcr"}, 3,
     {{TIFFTAG_PHOTOMETRIC, "6"}, {TIFFTAG_YCBCRSUBSAMPLING, "1 1"}}},
    {"lzw_predictor", {"-c", "lzw:2"}, 1, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_PREDICTOR, "2"}}},
    {"zip_is_32946", {"-c", "zip"}, 1, {{TIFFTAG_COMPRESSION, "32946"}, {TIFFTAG_PREDICTOR, "<absent>"}}},
    {"none", {"-c", "none"}, 1, {{TIFFTAG_COMPRESSION, "1"}}},
    {"miniswhite", {"-p", "miniswhite"}, 1, {{TIFFTAG_PHOTOMETRIC, "0"}}},
    {"cmyk", {"-p", "cmyk"}, 4, {{TIFFTAG_PHOTOMETRIC, "5"}, {TIFFTAG_SAMPLESPERPIXEL, "4"}}},
    {"cielab", {"-p", "cielab"}, 3, {{TIFFTAG_PHOTOMETRIC, "8"}}},
    {"junk_photometric", {"-p", "sepia"}, 1, {{TIFFTAG_PHOTOMETRIC, "1"}}},
    {"rows_per_strip", {"-r", "3"}, 1, {{TIFFTAG_ROWSPERSTRIP, "3"}}},
    {"rows_per_strip_clamped", {"-r", "1000"}, 1, {{TIFFTAG_ROWSPERSTRIP, "10"}}},
    {"unknown_option_ignored", {"-Z"}, 1, {{TIFFTAG_COMPRESSION, "32773"}}},
};

class PixheadlessTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(PixheadlessTags, Written) {
  const TagCase& c = GetParam();
  TempDir dir;
  const uint32_t w = 16, l = 10;
  std::string in = dir.file("in.raw"), out = dir.file("out.tif");
  // A copy, because the table is const and the common arguments are appended below.
  std::vector<std::string> args = c.args;
  std::string type = "byte";
  // Looks for the word after -d to size the input. The bound is written i + 1 < size() because
  // size() - 1 would wrap for the rows without options.
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "-d") type = args[i + 1];
  // rfind(word, 0) == 0 means "starts with", so "longer" counts as 4 bytes just as the tags
  // expect, and "junk" as 1. Any word outside these four prefixes counts as 1 byte, so a row with
  // another wide type needs a branch here.
  int depth = type.rfind("double", 0) == 0 ? 8
              : type.rfind("float", 0) == 0 || type.rfind("long", 0) == 0 ? 4
              : type.rfind("sshort", 0) == 0 ? 2 : 1;
  // Exactly one image's worth of bytes: the double row gets 16 * 10 * 1 * 8 = 1280.
  writeFile(in, noise(static_cast<size_t>(w) * l * c.bands * depth, 5));
  for (const char* a : {"-w", "16", "-l", "10", "-b"}) args.push_back(a);
  args.push_back(std::to_string(c.bands));
  args.push_back(in);
  args.push_back(out);
  RunResult r = run(kProg, args);
  ASSERT_EQ(r.status, 0) << r.describe();
  auto pages = tifffileTags(out);
  // Stops the test before pages[0] is touched if the output has no directory.
  ASSERT_EQ(pages.size(), 1u);
  for (const auto& [code, want] : c.tags) {
    auto it = pages[0].find(code);
    // A tag that is not in the directory compares as "<absent>", so a row can demand that a tag is
    // missing, as the defaults do for Predictor.
    EXPECT_EQ(it == pages[0].end() ? "<absent>" : it->second, want) << "tag " << code;
  }
}

INSTANTIATE_TEST_SUITE_P(All, PixheadlessTags, ::testing::ValuesIn(kTags),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PixheadlessTags, JpegOutputDecodesCloseToInput) {
  TempDir dir;
  std::string in = dir.file("in.raw"), out = dir.file("out.tif");
  std::string data(64 * 32 * 3, '\0');
  // i / 3 is the pixel and % 64 its column, so all three samples of a pixel are equal: a grey ramp
  // from 0 to 252, the same in every row. Byte 200 belongs to pixel 66, column 2, value 8. Smooth
  // grey loses little in JPEG, and having no colour it loses nothing to reduced chroma resolution.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i / 3 % 64) * 4);
  writeFile(in, data);
  RunResult r = run(kProg, {"-w", "64", "-l", "32", "-b", "3", "-p", "rgb", "-c", "jpeg:90", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  // GraphicsMagick decodes it (Pillow knows no YCbCr with FillOrder 2).
  RunResult g = shell("gm convert " + q(out) + " " + q(dir.file("out.ppm")));
  ASSERT_EQ(g.status, 0) << g.describe();
  // Both arrays are widened to int first, since a difference of unsigned bytes would wrap. JPEG is
  // lossy, so the mean error is held below 3 instead of asking for equality.
  RunResult d = shell(python() + " -c \"import numpy,sys; from PIL import Image; "
                      "a=numpy.asarray(Image.open(sys.argv[1]).convert('RGB')).astype(int); "
                      "b=numpy.fromfile(sys.argv[2],numpy.uint8).reshape(32,64,3).astype(int); "
                      "print(abs(a-b).mean() < 3)\" " + q(dir.file("out.ppm")) + " " + q(in));
  EXPECT_EQ(d.out, "True\n") << d.describe();
}

// ---------------------------------------------------------------- size guess

TEST(PixheadlessGuess, LengthAndWidthFromFileSize) {
  TempDir dir;
  std::string in = dir.file("in.raw");
  writeFile(in, noise(1000, 3));
  // 1000 bytes in rows of 100 give 10 rows.
  RunResult r = run(kProg, {"-w", "100", in, dir.file("a.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "Image height is not specified.\nHeight is guessed as 10.\n");
  EXPECT_EQ(tag(dir.file("a.tif"), TIFFTAG_IMAGELENGTH), "10");

  // The header comes off before the division: (1000 - 200) / 10 = 80. Counting it as image data
  // would give 100.
  r = run(kProg, {"-l", "10", "-H", "200", in, dir.file("b.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "Image width is not specified.\nWidth is guessed as 80.\n");
  EXPECT_EQ(tag(dir.file("b.tif"), TIFFTAG_IMAGEWIDTH), "80");
  EXPECT_EQ(rawOracle(in, dir.file("b.tif"), "u1", 80, 10, 1, "pixel", 200), "");
}

TEST(PixheadlessGuess, WidthFromRowCorrelation) {
  // Rows of 512 samples that drift slowly from row to row: neighbouring rows
  // correlate best at the true width, while halves of a row or pairs of rows
  // do not.
  TempDir dir;
  const int W = 512, H = 512;
  std::string a = noise(W, 11), b = noise(W, 12), data(static_cast<size_t>(W) * H, '\0');
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      // Each row mixes the same two random rows, turned by half a radian per step. Rows next to
      // each other correlate at about cos(0.5) = 0.88, rows two apart only at about cos(1) = 0.54,
      // which keeps a doubled width from winning. The swing is at most 0.45 * 128 * sqrt(2), about
      // 81, so v stays within a byte without clamping. The uint8_t casts matter because char may
      // be signed.
      double v = 128 + 0.45 * ((static_cast<uint8_t>(a[x]) - 128) * std::cos(y * 0.5) +
                               (static_cast<uint8_t>(b[x]) - 128) * std::sin(y * 0.5));
      data[static_cast<size_t>(y) * W + x] = static_cast<char>(std::lround(v));
    }
  std::string in = dir.file("in.raw"), out = dir.file("out.tif");
  writeFile(in, data);
  // Neither dimension is given, so the width has to come from the data; the height is then 262144
  // / 512 = 512.
  RunResult r = run(kProg, {in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "Image width and height are not specified.\n"
                   "Width is guessed as 512, height is guessed as 512.\n");
  EXPECT_EQ(rawOracle(in, out, "u1", 512, 512, 1, "pixel", 0), "");
}

TEST(PixheadlessGuess, SwappedFloatsAreSwappedForTheGuessToo) {
  // Big-endian floats read without swapping are noise; swapped, the rows
  // of 100 samples are smooth and the guess finds them.
  TempDir dir;
  const int W = 100, H = 40;
  std::string data;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      // The row pattern repeats every 100 samples and moves by only 0.1 from one row to the next.
      float v = static_cast<float>(std::sin(x * 0.37) * 100 + std::cos(x * 0.11) * 50 + y * 0.1);
      uint32_t u;
      // memcpy is the defined way to get at the bits of a float; reading it through a uint32_t
      // pointer would break the aliasing rules.
      std::memcpy(&u, &v, 4);
      // Highest byte first, by shifting, so the file is big-endian on any host: 1.0f becomes 3f 80
      // 00 00.
      for (int k = 3; k >= 0; k--) data.push_back(static_cast<char>(u >> (8 * k)));
    }
  std::string in = dir.file("in.raw"), out = dir.file("out.tif");
  writeFile(in, data);
  RunResult r = run(kProg, {"-d", "float", "-s", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.err.find("Width is guessed as 100, height is guessed as 40."), std::string::npos) << r.err;
  // Checks the samples as well as the guess, so the swap must also reach the written image.
  EXPECT_EQ(rawOracle(in, out, ">f4", 100, 40, 1, "pixel", 0), "");
}

// ---------------------------------------------------------------- failures

struct FailCase {
  const char* name;
  // A placeholder is replaced only when it is the whole argument. NOFILE and NODIR stand for a
  // missing input and for an output in a directory that does not exist.
  std::vector<std::string> args;  // "IN" and "OUT" are replaced
  std::string input;              // content of IN
  int status;
  std::string message;            // expected in standard error
};

std::vector<FailCase> failCases() {
  // 1000 bytes are exactly a 100 x 10 byte image, so one header byte or a few more rows already
  // ask for too much.
  std::string k1 = noise(1000, 1);
  // The large sizes aim at the arithmetic: 65536 * 65536 is 2^32, which is 0 in 32 bits and would
  // seem to fit, and three factors of 2000000000 times 8 pass 2^64. With 50 bytes and a side of
  // 100 the derived side rounds down to 0. The guess has nothing to work with in an empty file, in
  // constant data, or in 997 bytes, a prime that splits only as 1 x 997. 70000 bands exceed the 16
  // bits of SamplesPerPixel.
  return {
      {"zero_bands", {"-b", "0", "IN", "OUT"}, k1, 1, "Invalid number of bands 0"},
      {"negative_bands", {"-b", "-3", "IN", "OUT"}, k1, 1, "Invalid number of bands -3"},
      {"negative_width", {"-w", "-5", "IN", "OUT"}, k1, 1, "Invalid width -5"},
      {"negative_length", {"-l", "-5", "IN", "OUT"}, k1, 1, "Invalid length -5"},
      {"negative_header", {"-H", "-1", "IN", "OUT"}, k1, 1, "Invalid header size -1"},
      {"header_past_end", {"-H", "2000", "IN", "OUT"}, k1, 1, "Too large header size specified.\n"},
      {"file_too_small", {"-w", "100", "-l", "20", "IN", "OUT"}, k1, 1, "Input file too small.\n"},
      {"file_too_small_header", {"-w", "100", "-l", "10", "-H", "1", "IN", "OUT"}, k1, 1,
       "Input file too small.\n"},
      {"sizes_overflow_64_bits",
       {"-w", "2000000000", "-l", "2000000000", "-b", "2000000000", "-d", "double", "IN", "OUT"},
       k1, 1, "Input file too small.\n"},
      {"sizes_wrap_32_bits", {"-w", "65536", "-l", "65536", "IN", "OUT"}, k1, 1,
       "Input file too small.\n"},
      {"derived_length_zero", {"-w", "100", "IN", "OUT"}, noise(50, 2), 1, "Input file too small.\n"},
      {"derived_width_zero", {"-l", "100", "IN", "OUT"}, noise(50, 2), 1, "Input file too small.\n"},
      {"empty_file", {"IN", "OUT"}, "", 1, "Cannot guess the image size.\n"},
      {"constant_data", {"IN", "OUT"}, std::string(4000, 'U'), 1, "Cannot guess the image size.\n"},
      {"prime_size", {"IN", "OUT"}, noise(997, 4), 1, "Cannot guess the image size.\n"},
      {"bands_beyond_tiff", {"-w", "1", "-l", "1", "-b", "70000", "IN", "OUT"},
       noise(70000, 5), 1, "Image dimensions not supported by TIFF."},
      {"missing_input", {"NOFILE", "OUT"}, "", 255, "pixheadless: NOFILE: Cannot open input file.\n"},
      {"unwritable_output", {"-w", "10", "IN", "NODIR"}, k1, 255, "Cannot open file for output.\n"},
  };
}

TEST(PixheadlessFailures, MessageStatusAndNoOutput) {
  for (const FailCase& c : failCases()) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a file left by one cannot hide or cause a failure in the
    // next.
    TempDir dir;
    std::string in = dir.file("in.raw"), out = dir.file("out.tif");
    writeFile(in, c.input);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(a == "IN" ? in : a == "OUT" ? out : a == "NOFILE" ? dir.file("missing.raw")
                     : a == "NODIR" ? dir.file("no/such/dir.tif") : a);
    RunResult r = run(kProg, args);
    // EXPECT rather than ASSERT: one failing case must not keep the rest of the table from
    // running.
    EXPECT_EQ(r.status, c.status) << r.describe();
    std::string want = c.message;
    // The table cannot know the temporary path, so the message carries the placeholder and gets
    // the real name here.
    size_t p = want.find("NOFILE");
    if (p != std::string::npos) want.replace(p, 6, dir.file("missing.raw"));
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(out)) << "output left behind";
  }
}

TEST(PixheadlessFailures, ReadErrorIsAFailureAndLeavesNoOutput) {
  // A directory opens read-only but every read fails.
  TempDir dir;
  std::string out = dir.file("out.tif");
  // One byte is all this size needs, so the run gets as far as reading scanline 0, where the error
  // has to show.
  RunResult r = run(kProg, {"-w", "1", "-l", "1", dir.path(), out});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.err.find(": scanline 0: Read error.\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(out));
}

TEST(PixheadlessUsage, TextAndStatus) {
  // Besides -h these are too few file names, where -o does not make up for a missing one, and -c
  // words the program must reject, including an option given to none.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {}, {"only.raw"}, {"-o", "x.tif", "only.raw"}, {"-c", "jpeg:x", "a", "b"},
      {"-c", "g4", "a", "b"}, {"-c", "jbig", "a", "b"}, {"-c", "none:x", "a", "b"}};
  for (const auto& args : cases) {
    RunResult r = run(kProg, args);
    EXPECT_EQ(r.status, 255) << r.describe();
    // The version text comes from the library this test is linked with, so the program has to use
    // the same one.
    std::string head = std::string(TIFFGetVersion()) + "\n\n" +
                       "pixheadless --- tool for converting raw byte sequences in TIFF images\n"
                       "usage: pixheadless [options] input.raw output.tif\n";
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_NE(r.err.find("\n -c jpeg[:opts]\tcompress output with JPEG encoding\n"), std::string::npos);
    EXPECT_NE(r.err.find("\n\n -s\t\tswap bytes fetched from input file\n\n"), std::string::npos);
    std::string tail = " -o out.tif\twrite output to out.tif\n -h\t\tthis help message\n";
    // Guards the subtraction below, which would wrap for a shorter text and make substr throw.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    // The library's version text spans several lines of its own; it is cut off so that the count
    // covers only the program's text.
    std::string body = r.err.substr(std::string(TIFFGetVersion()).size());
    // Includes the two newlines right after the version. Adding or removing a line of the help
    // text changes this number.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 58);
  }
}

TEST(PixheadlessOptions, OutputOptionWinsOverSecondArgument) {
  TempDir dir;
  std::string in = dir.file("in.raw");
  writeFile(in, noise(100, 9));
  // Both names are given, so the test can tell which one was written and that the other was not
  // touched.
  RunResult r = run(kProg, {"-w", "10", "-o", dir.file("chosen.tif"), in, dir.file("ignored.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(fileExists(dir.file("chosen.tif")));
  EXPECT_FALSE(fileExists(dir.file("ignored.tif")));
  EXPECT_EQ(rawOracle(in, dir.file("chosen.tif"), "u1", 10, 10, 1, "pixel", 0), "");
}

TEST(PixheadlessOptions, BandWordMustBeWhole) {
  // "bandx" is not "band": the data are read pixel-interleaved.
  TempDir dir;
  std::string in = dir.file("in.raw"), out = dir.file("out.tif");
  writeFile(in, noise(8 * 4 * 3, 10));
  RunResult r = run(kProg, {"-w", "8", "-l", "4", "-b", "3", "-i", "bandx", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(rawOracle(in, out, "u1", 8, 4, 3, "pixel", 0), "");
  // The same rule from the other side: "pixelated" is not an error either, and the data are again
  // read pixel by pixel. This run writes over the first output.
  r = run(kProg, {"-w", "8", "-l", "4", "-b", "3", "-i", "pixelated", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(rawOracle(in, out, "u1", 8, 4, 3, "pixel", 0), "");
}

}  // namespace

// Opening the output would truncate the input (also through a link) before
// it is read.
TEST(Pixheadless, OutputThatIsTheInputIsRefused) {
  // The bytes and options are those the corpus test converts successfully, so only the clash of
  // names can cause the refusal. {in} and {out} stand for the actual paths in both the arguments
  // and the message.
  expectOutputIsInputRefused("pixheadless", readFile(corpusPath("raw_rgb8_70x46.raw")), "raw_rgb8_70x46.raw", {"-w", "70", "-l", "46", "-b", "3", "-p", "rgb", "{in}", "{out}"}, 255,
                             "pixheadless: {out}: output is the same file as input {in}\n");
}
