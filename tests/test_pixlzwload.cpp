// pixlzwload run as a user would: GIF streams written by other software and
// by a small encoder here, checked against netpbm's giftopnm and Pillow.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

// This is the name handed to run and programPath for starting the tool under test.
const char* const kProg = "pixlzwload";

// Puts an argument in single quotes for a shell command. It escapes nothing, so the text must not
// contain a single quote itself.
std::string q(const std::string& s) { return "'" + s + "'"; }

// ---------------------------------------------------------------- GIF writer

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// Gives a repeatable table of red, green and blue bytes whose sums wrap modulo 256; entry 1 with
// seed 0 is 37, 91, 254. The multipliers 37 and 91 are odd, so even 256 entries have distinct reds
// and greens. The seed shifts the whole table: imageDescriptor uses 7 where gifHeader uses 0, so a
// loader that applies the wrong table shows wrong colours.
std::vector<uint8_t> palette(int entries, int seed) {
  std::vector<uint8_t> p;
  for (int i = 0; i < entries; i++) {
    p.push_back(static_cast<uint8_t>(i * 37 + seed));
    p.push_back(static_cast<uint8_t>(i * 91 + 3 * seed));
    p.push_back(static_cast<uint8_t>(255 - i - seed));
  }
  return p;
}

// Header, screen descriptor and global table (bits 0: none; else 2^bits entries).
std::string gifHeader(unsigned w, unsigned h, int bits, const std::vector<uint8_t>& map = {},
                      const char* version = "87a") {
  std::string s = std::string("GIF") + version + le16(w) + le16(h);
  // The top bit announces a global table and the low three bits hold its size exponent less one,
  // so bits = 2 gives 0x81 and four entries. The value must stay within 0 to 8 to fit.
  s += static_cast<char>(bits ? 0x80 | (bits - 1) : 0);
  // The background index and aspect ratio are both zero. They complete the 13 bytes that come
  // before the table, a length the truncation cases count on.
  s += '\0';
  s += '\0';
  if (bits) {
    std::vector<uint8_t> m = map.empty() ? palette(1 << bits, 0) : map;
    s.append(m.begin(), m.end());
  }
  return s;
}

// Codes as the decoder reads them: widths follow its table growth.
std::string packCodes(const std::vector<int>& codes, int d) {
  // With d = 2 the codes 0 to 3 are pixels, 4 clears, 5 ends the data and 6 is the first table
  // entry.
  const int clear = 1 << d, eoi = clear + 1;
  int size = d + 1, avail = clear + 2;
  bool first = true;
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (int code : codes) {
    // Codes are packed from the lowest bit up. At most 7 bits are left over from the previous
    // round and a code adds at most 12, so the accumulator cannot overflow.
    acc |= static_cast<uint64_t>(code) << bits;
    bits += size;
    while (bits >= 8) {
      out += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
    // The clear code itself is still written at the old width; only the codes after it go back to
    // d + 1 bits.
    if (code == clear) {
      size = d + 1;
      avail = clear + 2;
      first = true;
    } else if (code != eoi) {
      // The first code after a clear has no predecessor to extend, so the decoder adds no entry
      // for it. Counting it would widen the codes one step too early.
      if (first) {
        first = false;
      } else if (avail < 4096) {
        avail++;
        // The width grows once the next free code no longer fits. For codes 4, 1, 2, 3, 2 with d =
        // 2, avail reaches 8 after the 3, so the last code takes 4 bits; the total is 16 bits, the
        // bytes 8C 26. At 4096 entries the width stays at 12.
        if ((avail & ((1 << size) - 1)) == 0 && avail < 4096) size++;
      }
    }
  }
  // The last partial byte goes out with zeros in its unused high bits.
  if (bits) out += static_cast<char>(acc & 0xFF);
  return out;
}

// A plain LZW encoder; `clearWhenFull` emits a clear code when the table is
// full, otherwise the table stays full and codes stay 12 bits wide.
std::vector<int> lzwCodes(const std::vector<uint8_t>& px, int d, bool clearWhenFull) {
  // Each pixel must be below 2^d, or it would be taken for the clear code, the end code or a table
  // entry.
  const int clear = 1 << d, eoi = clear + 1;
  // A string is keyed by the code of its prefix and the pixel that follows. Single pixels are
  // their own codes and need no entry.
  std::map<std::pair<int, int>, int> dict;
  // A negative w means that no string is pending, which is the state before the first pixel only.
  int next = clear + 2, w = -1;
  std::vector<int> codes = {clear};
  for (uint8_t k : px) {
    if (w < 0) {
      w = k;
      continue;
    }
    auto it = dict.find({w, k});
    if (it != dict.end()) {
      w = it->second;
      continue;
    }
    // The longest known string has ended, so its code goes out, and that string plus k becomes a
    // new entry. Pixels 1, 1, 1 with d = 2 yield 4, 1, 6, 5: code 6 is used right after it is
    // made, before a decoder has finished that entry, so decoders must handle this case.
    codes.push_back(w);
    if (next < 4096) {
      dict[{w, k}] = next++;
    } else if (clearWhenFull) {
      // The clear follows the code just emitted, and k is carried over as the start of the first
      // string for the empty table. Dropping the dictionary and resetting next must go together
      // with the clear, or the later codes would refer to entries the decoder has discarded.
      codes.push_back(clear);
      dict.clear();
      next = clear + 2;
    }
    w = k;
  }
  // Flushes the string still pending at the end of the input. Empty input has none and gives just
  // the clear and end codes.
  if (w >= 0) codes.push_back(w);
  codes.push_back(eoi);
  return codes;
}

// Data sub-blocks of at most `block` bytes and the terminator.
std::string subBlocks(const std::string& data, size_t block = 255, bool terminate = true) {
  std::string s;
  for (size_t i = 0; i < data.size(); i += block) {
    size_t n = std::min(block, data.size() - i);
    s += static_cast<char>(n);
    s += data.substr(i, n);
  }
  if (terminate) s += '\0';
  return s;
}

// The defaults describe an image that is not interlaced and relies on the global table. With
// localBits set and localMap empty, a generated palette is used; a given localMap must hold
// 2^localBits entries of three bytes.
struct ImageOpts {
  bool interlaced = false;
  int localBits = 0;  // local table of 2^bits entries
  std::vector<uint8_t> localMap;
};

std::string imageDescriptor(unsigned w, unsigned h, const ImageOpts& o = {}) {
  // The separator, a zero left and top offset, the size and the flags make 10 bytes before any
  // local table. The truncation cases cut at offsets based on this.
  std::string s = "," + le16(0) + le16(0) + le16(w) + le16(h);
  // 0x40 marks interlacing, and 0x80 with the size exponent less one marks a local table. An
  // interlaced image with 8 local entries has flags 0x40 | 0x82 = 0xC2.
  int flags = (o.interlaced ? 0x40 : 0) | (o.localBits ? 0x80 | (o.localBits - 1) : 0);
  s += static_cast<char>(flags);
  if (o.localBits) {
    std::vector<uint8_t> m = o.localMap.empty() ? palette(1 << o.localBits, 7) : o.localMap;
    s.append(m.begin(), m.end());
  }
  return s;
}

// One image block; `px` in stream order (already interlaced if flagged).
std::string gifImage(unsigned w, unsigned h, const std::vector<uint8_t>& px, int d,
                     const ImageOpts& o = {}, bool clearWhenFull = true) {
  return imageDescriptor(w, h, o) + static_cast<char>(d) +
         subBlocks(packCodes(lzwCodes(px, d, clearWhenFull), d));
}

// The same arguments give the same pixels, so a test can regenerate its expected data instead of
// keeping it. `colours` must be 1 to 256 and, for a valid stream, no more than 2^d.
std::vector<uint8_t> noisePixels(size_t n, int colours, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // The low bits of a generator that wraps at a power of two repeat after short periods, so the
    // value is taken from bit 16 upwards.
    v[i] = static_cast<uint8_t>((x >> 16) % colours);
  }
  return v;
}

// ---------------------------------------------------------------- checks

std::string gifOracle(const std::string& gif, const std::string& tif) {
  RunResult r = shell(python() + " " + q(oraclePath("import_compare.py")) + " gif " + q(gif) + " " + q(tif));
  return r.status == 0 && r.out == "ok\n" ? "" : r.describe();
}

std::vector<std::map<int, std::string>> tagsOf(const std::string& tif) { return tifffileTags(tif); }

// Splits on single spaces and narrows each number to 16 bits. Empty text gives an empty vector,
// but two spaces in a row would make std::stoul throw.
std::vector<uint16_t> numbers(const std::string& text) {
  std::vector<uint16_t> v;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    v.push_back(static_cast<uint16_t>(std::stoul(text.substr(pos, end - pos))));
    pos = end + 1;
  }
  return v;
}

// Indices of every page, through tifffile.
std::vector<std::vector<uint8_t>> indices(const std::string& tif) {
  std::vector<std::vector<uint8_t>> out;
  for (const OracleImage& o : tifffileRead(tif)) {
    // A page that cannot be read fails the test but is still appended, so the page count and
    // positions stay those of the file.
    EXPECT_TRUE(o.ok) << o.error;
    out.push_back(o.image.data);
  }
  return out;
}

// Options go ahead of the two paths. The fixed names in.gif and out.tif are what the tests later
// pass to the oracle and the readers, and a TempDir already holding out.tif would bring up the
// overwrite question.
RunResult convert(const TempDir& dir, const std::string& gif, std::vector<std::string> opts = {}) {
  writeFile(dir.file("in.gif"), gif);
  opts.push_back(dir.file("in.gif"));
  opts.push_back(dir.file("out.tif"));
  return run(kProg, opts);
}

// ---------------------------------------------------------------- corpus

TEST(PixlzwloadCorpus, AcceptedFilesMatchGiftopnm) {
  for (const std::string& f : corpusFiles(".gif")) {
    if (f.find("gif87") == std::string::npos) continue;
    SCOPED_TRACE(f);
    // A fresh directory for each file keeps an output left by the previous round from triggering
    // the overwrite question.
    TempDir dir;
    RunResult r = run(kProg, {corpusPath(f), dir.file("out.tif")});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(gifOracle(corpusPath(f), dir.file("out.tif")), "");
  }
}

TEST(PixlzwloadCorpus, Gif89aIsRefused) {
  // Counts the matching files, so that a corpus without any fails the test instead of passing on
  // an empty loop.
  int seen = 0;
  for (const std::string& f : corpusFiles(".gif")) {
    if (f.find("gif89a") == std::string::npos) continue;
    seen++;
    TempDir dir;
    RunResult r = run(kProg, {corpusPath(f), dir.file("out.tif")});
    EXPECT_EQ(r.status, 255) << r.describe();
    EXPECT_EQ(r.err, "unknown GIF version number\n");
    EXPECT_FALSE(fileExists(dir.file("out.tif")));
  }
  EXPECT_GT(seen, 0);
}

// ---------------------------------------------------------------- valid streams

struct StreamCase {
  const char* name;
  unsigned w, h;
  int d, colours;
  bool interlaced;
  bool clearWhenFull;
  bool constant;
};

// The cases aim at edges of the decoder. Noise of 300x200 pixels far exceeds the 3838 free table
// entries at d = 8, so the table fills with and without a clear. The constant image makes strings
// of 1, 2, 3 and more pixels, up to 783. One interlaced row leaves the last three passes empty,
// and three rows leave the second pass empty.
const StreamCase kStreams[] = {
    {"noise_8bit", 37, 29, 8, 256, false, true, false},
    {"noise_table_full_no_clear", 300, 200, 8, 256, false, false, false},
    {"noise_table_full_clear", 300, 200, 8, 256, false, true, false},
    {"constant_long_strings", 640, 480, 8, 256, false, false, true},
    {"two_colours_d2", 61, 17, 2, 2, false, true, false},
    {"four_colours_interlaced", 23, 13, 2, 4, true, true, false},
    {"sixteen_interlaced_one_row", 50, 1, 4, 16, true, true, false},
    {"interlaced_three_rows", 9, 3, 3, 8, true, true, false},
    {"noise_7bit_interlaced", 77, 51, 7, 128, true, true, false},
};

class PixlzwloadStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PixlzwloadStream, MatchesGiftopnm) {
  const StreamCase& c = GetParam();
  TempDir dir;
  // The constant value 200 needs d = 8; with a smaller code size it would no longer be a pixel
  // code.
  std::vector<uint8_t> px = c.constant ? std::vector<uint8_t>(c.w * c.h, 200)
                                       : noisePixels(c.w * c.h, c.colours, c.w + c.h);
  // The table has 2^d entries, so the two-colour case carries four. The lower limit of 1 matters
  // because 0 tells gifHeader to leave the table out.
  int bits = c.d < 2 ? 1 : c.d;
  ImageOpts o;
  o.interlaced = c.interlaced;
  std::string gif = gifHeader(c.w, c.h, bits) + gifImage(c.w, c.h, px, c.d, o, c.clearWhenFull) + ";";
  // Uncompressed output keeps TIFF compression out of the comparison, so a mismatch points at the
  // GIF decoding or the row placement.
  RunResult r = convert(dir, gif, {"-c", "none"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(gifOracle(dir.file("in.gif"), dir.file("out.tif")), "");
}

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, PixlzwloadStream, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PixlzwloadStream, InterlacedRowsLandInPassOrder) {
  TempDir dir;
  const unsigned w = 5, h = 10;
  std::vector<uint8_t> px;
  // Each row is filled with its own position in the stream, so the output shows where that row was
  // put.
  for (unsigned k = 0; k < h; k++)
    for (unsigned x = 0; x < w; x++) px.push_back(static_cast<uint8_t>(k));
  ImageOpts o;
  o.interlaced = true;
  RunResult r = convert(dir, gifHeader(w, h, 4) + gifImage(w, h, px, 4, o) + ";");
  ASSERT_EQ(r.status, 0) << r.describe();
  auto pages = indices(dir.file("out.tif"));
  ASSERT_EQ(pages.size(), 1u);
  // The passes start at rows 0, 4, 2 and 1 with steps of 8, 8, 4 and 2. With ten rows they give 0
  // 8, then 4, then 2 6, then the odd rows, so decoded row 3 belongs at row 2.
  const unsigned dest[10] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  for (unsigned k = 0; k < h; k++) EXPECT_EQ(pages[0][dest[k] * w], k) << "decoded row " << k;
}

TEST(PixlzwloadStream, GammaMappedColourMap) {
  TempDir dir;
  std::vector<uint8_t> map = palette(4, 0);
  map[3] = 255, map[4] = 128, map[5] = 0;  // entry 1
  std::vector<uint8_t> px = noisePixels(12, 4, 1);
  RunResult r = convert(dir, gifHeader(4, 3, 2, map) + gifImage(4, 3, px, 2) + ";");
  ASSERT_EQ(r.status, 0) << r.describe();
  auto tags = tagsOf(dir.file("out.tif"));
  ASSERT_EQ(tags.size(), 1u);
  std::vector<uint16_t> cm = numbers(tags[0][TIFFTAG_COLORMAP]);
  // The map holds 256 reds, then 256 greens, then 256 blues, hence the offsets 256 and 512 below.
  // A missing tag would read as empty text and stop the test here, before any indexing.
  ASSERT_EQ(cm.size(), 768u);
  EXPECT_EQ(cm[1], 65535);
  // Green 128 becomes 65535 * (128 / 255)^1.5, about 23306.6, which rounds to 23307. The values 0
  // and 255 alone would not reveal a wrong exponent.
  EXPECT_EQ(cm[256 + 1], 23307);
  EXPECT_EQ(cm[512 + 1], 0);
  for (int i = 0; i < 4; i++)
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(cm[c * 256 + i],
                static_cast<uint16_t>(65535.0 * std::pow(map[3 * i + c] / 255.0, 1.5) + 0.5));
  // The file supplies only four colours, so the remaining reds must be zero and not leftover
  // memory.
  for (int i = 4; i < 256; i++) EXPECT_EQ(cm[i], 0) << i;
  EXPECT_EQ(tags[0][TIFFTAG_PHOTOMETRIC], "3");
  EXPECT_EQ(tags[0][TIFFTAG_BITSPERSAMPLE], "8");
  EXPECT_EQ(tags[0][TIFFTAG_COMPRESSION], "32773");
  EXPECT_EQ(tags[0][TIFFTAG_ORIENTATION], "1");
  EXPECT_EQ(gifOracle(dir.file("in.gif"), dir.file("out.tif")), "");
}

TEST(PixlzwloadStream, SeveralImagesAppendDirectoriesAndKeepOlderMapEntries) {
  TempDir dir;
  ImageOpts first, second, third;
  first.localBits = 4;
  second.localBits = 2;
  second.localMap = palette(4, 99);
  third.localBits = 8;
  // Without a global table each image depends on its local one. The comment extension before the
  // first image and the stray zero byte after it must both be skipped without a message.
  std::string gif = gifHeader(100, 30, 0) + "!\xfe" + subBlocks("made here") +
                    gifImage(40, 30, noisePixels(1200, 16, 1), 4, first) + std::string(1, '\0') +
                    gifImage(100, 7, noisePixels(700, 4, 2), 2, second) +
                    gifImage(3, 2, noisePixels(6, 256, 3), 8, third) + ";";
  RunResult r = convert(dir, gif, {"-c", "none"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "   local colors: 16\n   local colors: 4\n   local colors: 256\n");
  auto tags = tagsOf(dir.file("out.tif"));
  ASSERT_EQ(tags.size(), 3u);
  std::vector<uint16_t> cm0 = numbers(tags[0][TIFFTAG_COLORMAP]);
  std::vector<uint16_t> cm1 = numbers(tags[1][TIFFTAG_COLORMAP]);
  ASSERT_EQ(cm1.size(), 768u);
  // The second image brings only four colours, so entries 4 to 15 must still be those of the first
  // image's sixteen.
  for (int i = 4; i < 16; i++) EXPECT_EQ(cm1[i], cm0[i]) << "entry " << i << " kept";
  // The two palettes start with red 7 and red 99, so equality here would mean that the second
  // table was not applied.
  EXPECT_NE(cm1[0], cm0[0]);
  // The first image's RowsPerStrip (8192 / 40) is reused for the others.
  EXPECT_EQ(tags[0][TIFFTAG_ROWSPERSTRIP], "204");
  // Worked out from its own width, this image would get 8192 / 100 = 81 rows.
  EXPECT_EQ(tags[1][TIFFTAG_ROWSPERSTRIP], "204");
  EXPECT_EQ(tags[2][TIFFTAG_ROWSPERSTRIP], "204");
  EXPECT_EQ(gifOracle(dir.file("in.gif"), dir.file("out.tif")), "");
}

// `tags` lists just the tags to check, each with its value as text; "<absent>" requires that the
// tag is not in the file.
struct OptionCase {
  const char* name;
  std::vector<std::string> opts;
  std::vector<std::pair<int, std::string>> tags;
};

// When -c is repeated the last one decides, and the predictor set by an earlier lzw:2 must not
// leak into PackBits output.
const OptionCase kOptionCases[] = {
    {"default_packbits", {}, {{TIFFTAG_COMPRESSION, "32773"}, {TIFFTAG_PREDICTOR, "<absent>"}}},
    {"none", {"-c", "none"}, {{TIFFTAG_COMPRESSION, "1"}}},
    {"lzw_predictor", {"-c", "lzw:2"}, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_PREDICTOR, "2"}}},
    {"lzw", {"-c", "lzw"}, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_PREDICTOR, "<absent>"}}},
    {"zip", {"-c", "zip"}, {{TIFFTAG_COMPRESSION, "32946"}}},
    {"packbits_ignores_predictor", {"-c", "lzw:2", "-c", "packbits"},
     {{TIFFTAG_COMPRESSION, "32773"}, {TIFFTAG_PREDICTOR, "<absent>"}}},
    {"rows_per_strip", {"-r", "5"}, {{TIFFTAG_ROWSPERSTRIP, "5"}}},
};

class PixlzwloadOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(PixlzwloadOptions, Tags) {
  const OptionCase& c = GetParam();
  TempDir dir;
  RunResult r = convert(dir, gifHeader(20, 12, 3) + gifImage(20, 12, noisePixels(240, 8, 4), 3) + ";", c.opts);
  ASSERT_EQ(r.status, 0) << r.describe();
  auto tags = tagsOf(dir.file("out.tif"));
  ASSERT_EQ(tags.size(), 1u);
  for (const auto& [code, want] : c.tags) {
    // Looking the tag up with find keeps a missing tag distinct from one with an empty value.
    auto it = tags[0].find(code);
    EXPECT_EQ(it == tags[0].end() ? "<absent>" : it->second, want) << "tag " << code;
  }
  // LZW output is not for tifffile; the library reads the indices back.
  std::vector<Image> back = readTiff(dir.file("out.tif"));
  ASSERT_EQ(back.size(), 1u);
  // These arguments must match the call that built the GIF above, or the comparison would be
  // against different pixels.
  std::vector<uint8_t> px = noisePixels(240, 8, 4);
  EXPECT_EQ(back[0].data, px);
}

INSTANTIATE_TEST_SUITE_P(All, PixlzwloadOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- overwrite

TEST(PixlzwloadOverwrite, QuestionOnStandardOutput) {
  const std::string gif = gifHeader(4, 4, 1) + gifImage(4, 4, noisePixels(16, 2, 5), 2) + ";";
  struct Answer {
    const char* input;
    int status;
    bool replaced;
  };
  // End of input counts as a refusal, just like "n". Consent is accepted in either case, as a word
  // or a single letter, and without a line end.
  for (const Answer& a : {Answer{"n\n", 1, false}, Answer{"", 1, false}, Answer{"yes\n", 0, true},
                          Answer{"Y", 0, true}}) {
    SCOPED_TRACE(a.input);
    TempDir dir;
    writeFile(dir.file("in.gif"), gif);
    // This is not a TIFF, so it shows plainly whether the old file was left alone or replaced.
    writeFile(dir.file("out.tif"), "keep me");
    RunOptions ro;
    ro.stdinData = a.input;
    RunResult r = run(kProg, {dir.file("in.gif"), dir.file("out.tif")}, ro);
    EXPECT_EQ(r.status, a.status) << r.describe();
    // The question ends without a newline and is all that standard output may contain.
    EXPECT_EQ(r.out, "overwrite " + dir.file("out.tif") + "? ");
    if (a.replaced)
      EXPECT_EQ(gifOracle(dir.file("in.gif"), dir.file("out.tif")), "");
    else
      EXPECT_EQ(readFile(dir.file("out.tif")), "keep me");
  }
}

// The answer takes its own line of standard input and nothing after it:
// in `ls *.gif | while read f; do pixlzwload "$f" ...; done` the rest of the
// list is left for the loop, from a pipe as from a file.
TEST(PixlzwloadOverwrite, AnswerTakesOnlyItsLine) {
  const std::string gif = gifHeader(4, 4, 1) + gifImage(4, 4, noisePixels(16, 2, 5), 2) + ";";
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  // A pipe cannot be rewound, so any input read ahead of the answer is lost to the next reader,
  // while a file's offset can be moved back. Both are tried because a buffered read could pass
  // with one and fail with the other.
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    TempDir dir;
    writeFile(dir.file("in.gif"), gif);
    writeFile(dir.file("out.tif"), "keep me");
    writeFile(dir.file("answers"), "y\nrest\n");
    // The braces make the program and cat share one standard input, so cat receives exactly what
    // the program left. The program's exit status goes to a file because the group reports the
    // status of cat, its last command.
    const std::string both = "{ " + q(programPath(kProg)) + " " + q(dir.file("in.gif")) + " " +
                             q(dir.file("out.tif")) + " >/dev/null; echo $? > " + q(dir.file("status")) +
                             "; cat > " + q(dir.file("rest")) + "; }";
    RunResult r = shell(pipe ? "cat " + q(dir.file("answers")) + " | " + both : both + " < " + q(dir.file("answers")));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(dir.file("status")), "0\n");
    EXPECT_EQ(readFile(dir.file("rest")), "rest\n");
    EXPECT_EQ(gifOracle(dir.file("in.gif"), dir.file("out.tif")), "");
  }
}

// ---------------------------------------------------------------- failures

struct BadCase {
  const char* name;
  std::string gif;
  int status;
  // Warnings count too, so successful cases can have text here.
  std::string err;   // exact standard error
  // In badCases this is true exactly where the status is 0: a refused stream must leave no output
  // file behind.
  bool output;       // an output file is expected
};

std::vector<BadCase> badCases() {
  // This is 13 bytes of header and 12 of table. Cutting it at 13 + 5 therefore ends inside the
  // second colour.
  const std::string hdr = gifHeader(8, 8, 2);
  const std::string desc = imageDescriptor(8, 8);
  // Packs a raw code list, which allows sequences that lzwCodes would not produce. With d = 2, 4
  // clears and 5 ends the data.
  auto codes = [&](std::vector<int> c, int d = 2) { return subBlocks(packCodes(c, d)); };
  std::vector<uint8_t> four = {1, 2, 3, 0};
  std::string bigRun;
  {
    // 2x2 image, one sub-block that decodes to far more than four pixels.
    std::vector<uint8_t> many(5000, 1);
    // The 5000 equal pixels shrink to 100 codes plus clear and end, each at most 7 bits, so the
    // data takes no more than 90 bytes and fits one sub-block.
    bigRun = gifHeader(2, 2, 2) + imageDescriptor(2, 2) + "\x02" +
             subBlocks(packCodes(lzwCodes(many, 2, true), 2), 255) + ";";
  }
  // Strings with zero bytes inside are given a length, since a plain literal would stop at the
  // first one. Code 6 is refused directly after a clear, although it would be legal after code 1,
  // where it names the entry being built. In "image size 0x8" the x separates width from height
  // and is not a hexadecimal prefix. The length byte 0xc8 promises 200 bytes, but only two follow:
  // the codes 1, 2, 3, 2, which make four pixels.
  return {
      {"not_gif", "PNG\r\n\x1a\n", 255, "file is not a GIF file\n", false},
      {"empty", "", 255, "file is not a GIF file\n", false},
      {"short_version", "GIF8", 255, "unknown GIF version number\n", false},
      {"gif89a", gifHeader(8, 8, 2, {}, "89a"), 255, "unknown GIF version number\n", false},
      {"short_screen", std::string("GIF87a\x08\0\x08", 9), 255, "truncated screen descriptor\n", false},
      {"short_global_table", hdr.substr(0, 13 + 5), 255, "truncated global colour table\n", false},
      {"short_descriptor", hdr + std::string(",\0\0\0", 4), 255, "truncated image descriptor\n", false},
      {"short_local_table", hdr + imageDescriptor(8, 8, ImageOpts{false, 3, {}}).substr(0, 14), 255,
       "   local colors: 8\ntruncated local colour table\n", false},
      {"zero_width", hdr + imageDescriptor(0, 8) + "\x02" + codes({4, 1, 5}) + ";", 255,
       "image size 0x8 is empty\n", false},
      {"zero_height", hdr + imageDescriptor(8, 0) + "\x02" + codes({4, 1, 5}) + ";", 255,
       "image size 8x0 is empty\n", false},
      {"no_colormap", gifHeader(8, 8, 0) + desc + "\x02" + codes({4, 1, 5}) + ";", 255,
       "no colormap present for image\n", false},
      {"code_size_0", hdr + desc + std::string(1, '\0') + codes({4, 1, 5}) + ";", 255,
       "bad LZW code size 0\n", false},
      {"code_size_9", hdr + desc + "\x09" + codes({4, 1, 5}) + ";", 255, "bad LZW code size 9\n", false},
      {"code_size_12", hdr + desc + "\x0c" + codes({4, 1, 5}) + ";", 255, "bad LZW code size 12\n", false},
      {"code_size_255", hdr + desc + "\xff" + codes({4, 1, 5}) + ";", 255, "bad LZW code size 255\n", false},
      {"code_size_missing", hdr + desc, 255, "missing LZW code size\n", false},
      {"first_code_unknown", hdr + desc + "\x02" + codes({4, 6, 1, 5}) + ";", 255,
       "code 6 too large for 6\n", false},
      {"first_code_past_table", hdr + desc + "\x02" + codes({4, 7, 1, 5}) + ";", 255,
       "code 7 too large for 6\n", false},
      {"code_past_avail", hdr + desc + "\x02" + codes({4, 1, 7, 5}) + ";", 255,
       "code 7 too large for 6\n", false},
      {"illegal_block", hdr + "X", 255, "illegal GIF block type\n", false},
      {"no_image", hdr + "!\x01" + subBlocks("abc") + ";", 255, "no image in GIF file\n", false},
      // Quietly ended data: a warning, index 0 for the missing pixels.
      {"truncated_data", hdr + desc + "\x02" + std::string("\xc8") + packCodes({4, 1, 2, 3, 2}, 2), 0,
       "warning: wrong rastersize: 4 bytes\n         instead of 64 bytes\n", true},
      {"no_eoi_then_eof", hdr + desc + "\x02" + subBlocks(packCodes({4, 1, 2, 3, 2}, 2), 255, false), 0,
       "warning: wrong rastersize: 4 bytes\n         instead of 64 bytes\n", true},
      {"raster_full_in_one_block", bigRun, 0, "raster full before eoi code\n", true},
      {"huge_width_tiny_data", gifHeader(65535, 16, 2) + imageDescriptor(65535, 16) + "\x02" +
                                   codes({4, 1, 5}) + ";",
       0, "warning: wrong rastersize: 1 bytes\n         instead of 1048560 bytes\n", true},
  };
}

TEST(PixlzwloadFailures, DamagedStreams) {
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunResult r = convert(dir, c.gif);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fileExists(dir.file("out.tif")), c.output);
  }
}

TEST(PixlzwloadFailures, MissingPixelsAreIndexZero) {
  TempDir dir;
  std::string gif = gifHeader(8, 8, 2) + imageDescriptor(8, 8) + "\x02" + "\xc8" + packCodes({4, 1, 2, 3, 2}, 2);
  RunResult r = convert(dir, gif, {"-c", "none"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto pages = indices(dir.file("out.tif"));
  ASSERT_EQ(pages.size(), 1u);
  std::vector<uint8_t> want(64, 0);
  // Codes 1, 2, 3 and 2 are single-pixel codes, so they fill exactly the first four places.
  want[0] = 1, want[1] = 2, want[2] = 3, want[3] = 2;
  EXPECT_EQ(pages[0], want);
}

// A large screen with a few bytes of data is still written whole, in the
// default PackBits (fuzzing found a 208-byte file with rasters of 142 MB
// and 4 GB that the library's encoder took over 10 s for). The rows, nearly
// all zeros, must decode by an independent reader to the four pixels and
// zeros.
TEST(PixlzwloadFailures, LargeRasterWithLittleDataIsWrittenWhole) {
  TempDir dir;
  const unsigned w = 3001, h = 1999;
  std::string gif = gifHeader(w, h, 2) + imageDescriptor(w, h) + "\x02" + "\xc8" + packCodes({4, 1, 2, 3, 2}, 2);
  RunResult r = convert(dir, gif);
  ASSERT_EQ(r.status, 0) << r.describe();
  // Using at makes a missing page or tag throw and fail the test instead of quietly creating an
  // empty entry.
  EXPECT_EQ(numbers(tifffileTags(dir.file("out.tif")).at(0).at(TIFFTAG_COMPRESSION)), std::vector<uint16_t>{32773});
  auto pages = indices(dir.file("out.tif"));
  ASSERT_EQ(pages.size(), 1u);
  std::vector<uint8_t> want(static_cast<size_t>(w) * h, 0);
  want[0] = 1, want[1] = 2, want[2] = 3, want[3] = 2;
  EXPECT_TRUE(pages[0] == want);
}

TEST(PixlzwloadFailures, RasterFullKeepsTheFirstPixels) {
  TempDir dir;
  std::vector<uint8_t> many(5000, 1);
  // The differing first pixel shows that the start of the run is kept; with equal pixels any four
  // of the 5000 would pass.
  many[0] = 3;
  std::string gif = gifHeader(2, 2, 2) + imageDescriptor(2, 2) + "\x02" +
                    subBlocks(packCodes(lzwCodes(many, 2, true), 2)) + ";";
  RunResult r = convert(dir, gif, {"-c", "none"});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto pages = indices(dir.file("out.tif"));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], (std::vector<uint8_t>{3, 1, 1, 1}));
}

TEST(PixlzwloadFailures, FilesAndArguments) {
  TempDir dir;
  // Two colours still use a code size of 2, because a size of 1 is not valid in GIF.
  const std::string gif = gifHeader(4, 4, 1) + gifImage(4, 4, noisePixels(16, 2, 5), 2) + ";";
  writeFile(dir.file("in.gif"), gif);
  RunResult r = run(kProg, {dir.file("missing.gif"), dir.file("out.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, dir.file("missing.gif") + ": No such file or directory\n");
  EXPECT_FALSE(fileExists(dir.file("out.tif")));

  // The parent directory does not exist, so this failure comes from opening the output, after the
  // input was found. Its status is 255, while a missing input gives 1.
  r = run(kProg, {dir.file("in.gif"), dir.file("no/dir/out.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_NE(r.err.find("Can not open output image"), std::string::npos) << r.err;

  // The usage text begins with the library's version string, so this test and the program must use
  // the same libtiff version.
  const std::string head = std::string(TIFFGetVersion()) + "\n\n" +
                           "usage: pixlzwload [options] input.gif output.tif\nwhere options are:\n"
                           " -r #\t\tmake each strip have no more than # rows\n\n"
                           " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding\n"
                           " -c zip[:opts]\tcompress output with deflate encoding\n"
                           " -c packbits\tcompress output with packbits encoding\n"
                           " -c none\tuse no compression algorithm on output\n\n"
                           "LZW and deflate options:\n #\t\tset predictor value\n"
                           "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing\n";
  // These cover too few and too many paths, an option that asks for help, compression names the
  // tool does not offer, and a suffix on none, which takes no options.
  const std::vector<std::vector<std::string>> usageCases = {
      {}, {dir.file("in.gif")}, {dir.file("in.gif"), "a.tif", "b.tif"}, {"-h", dir.file("in.gif"), "a.tif"},
      {"-c", "jpeg", dir.file("in.gif"), "a.tif"}, {"-c", "g4", dir.file("in.gif"), "a.tif"},
      {"-c", "none:1", dir.file("in.gif"), "a.tif"}};
  for (const auto& args : usageCases) {
    r = run(kProg, args);
    EXPECT_EQ(r.status, 255) << r.describe();
    // The usage text is searched for rather than compared whole, so other messages may stand
    // beside it.
    EXPECT_NE(r.err.find(head), std::string::npos) << r.err;
  }
}

}  // namespace

// Opening the output would truncate the input (also through a link) before
// it is read.
TEST(Pixlzwload, OutputThatIsTheInputIsRefused) {
  // The input is a GIF87a file from the corpus that the loader otherwise accepts, so the refusal
  // can only come from the two paths naming the same file.
  expectOutputIsInputRefused("pixlzwload", readFile(corpusPath("gif87_rose_im.gif")), "gif87_rose_im.gif", {"{in}", "{out}"}, 255,
                             "pixlzwload: {out}: output is the same file as input {in}\n");
}
