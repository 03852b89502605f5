// pixdibload run as a user would: BMP files written by other software and
// built here from short field lists, checked against bmptopnm,
// GraphicsMagick and Pillow decoding the same input.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixdibload";

// Quotes a path for the command lines handed to shell(). Nothing inside the string is escaped, so
// it must not hold a single quote itself.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Low byte first; bits above the lowest 16 are dropped. The string is built from a list of two
// chars, so zero bytes count: le16(1) is the two bytes 01 00, not a string cut short at the zero.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// ---------------------------------------------------------------- BMP writer

struct Bmp {
  // 12 selects the short header with 16-bit sizes in bmpBytes(); any other value gets the 40-byte
  // field list, cut or zero-filled to this length.
  uint32_t headerSize = 40;
  // Signed as in the format: a negative height marks rows stored top down. Bad cases also put
  // negative or zero values here.
  int32_t width = 0, height = 0;
  int bitCount = 24;
  uint32_t compression = 0;
  uint32_t clrUsed = 0;
  std::string table;   // colour elements as stored
  std::string pixels;  // pixel data as stored
  // Wider than the 32-bit field it fills, so that -1 stays apart from every offset a file can
  // state, 0xFFFFFFF0 included.
  int64_t offBits = -1;  // -1: right after the table
};

// Puts the fields together in file order: 14-byte file header, info header, colour table, pixels.
// Nothing is checked or corrected, so a test can change one field of a good Bmp and get a file
// whose header disagrees with its contents.
std::string bmpBytes(const Bmp& b) {
  std::string info;
  if (b.headerSize == 12) {
    info = le32(12) + le16(static_cast<uint16_t>(b.width)) + le16(static_cast<uint16_t>(b.height)) +
           le16(1) + le16(static_cast<unsigned>(b.bitCount));
  } else {
    info = le32(b.headerSize) + le32(static_cast<uint32_t>(b.width)) +
           le32(static_cast<uint32_t>(b.height)) + le16(1) + le16(static_cast<unsigned>(b.bitCount)) +
           le32(b.compression) + le32(static_cast<uint32_t>(b.pixels.size())) + le32(2835) +
           le32(2835) + le32(b.clrUsed) + le32(0);
    // Makes the header exactly as long as it claims to be. Sizes 64, 108 and 124 get zeros after
    // the 40 bytes of fields; size 8 keeps only the size field and the width.
    info.resize(b.headerSize, '\0');
  }
  // With the default the pixels start where they really are: 14 + 40 = 54 for a 24-bit file, 14 +
  // 40 + 256 * 4 = 1078 for a full 8-bit table. A set offBits changes only the stated offset, not
  // the place of the pixels.
  uint32_t off = b.offBits >= 0 ? static_cast<uint32_t>(b.offBits)
                                : static_cast<uint32_t>(14 + info.size() + b.table.size());
  std::string file = "BM" + le32(static_cast<uint32_t>(14 + info.size() + b.table.size() + b.pixels.size())) +
                     le16(0) + le16(0) + le32(off);
  return file + info + b.table + b.pixels;
}

// A repeatable noise byte for a position, channel and seed. The products wrap in unsigned
// arithmetic, which is well defined, so the same arguments give the same byte on every run and a
// failing case can be repeated.
uint8_t val(uint32_t x, uint32_t y, uint32_t c, uint32_t seed) {
  uint32_t v = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u) ^ (seed * 2654435761u);
  return static_cast<uint8_t>(v >> 11);
}

// Colour table of n elements of `elem` bytes (B, G, R[, 0]).
std::string colourTable(int n, int elem, uint32_t seed) {
  std::string t;
  for (int i = 0; i < n; i++) {
    t += static_cast<char>(val(i, 0, 0, seed));
    t += static_cast<char>(val(i, 0, 1, seed));
    t += static_cast<char>(val(i, 0, 2, seed));
    // Only the four-byte form has the filler byte; the 12-byte header goes with three-byte
    // entries.
    if (elem == 4) t += '\0';
  }
  return t;
}

// Uncompressed rows (bottom-up unless `topDown`), padded to 32 bits; pixel
// values from `val`, indices below `colours`.
std::string rows(uint32_t w, uint32_t h, int bits, bool topDown, int colours, uint32_t seed) {
  // Rounds the row's bits up to whole 32-bit words. 13 pixels of 24 bits are 312 bits, (312 + 31)
  // / 32 = 10 words, so 40 bytes for 39 bytes of pixels; 9 pixels of 4 bits take 8 bytes. The
  // spare bytes stay zero.
  const size_t rowSize = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  std::string data;
  for (uint32_t k = 0; k < h; k++) {
    // k counts rows as stored, y as seen. Values are computed from y, so the picture is the same
    // in either storage order and only the place of its rows in the file differs.
    uint32_t y = topDown ? k : h - 1 - k;
    std::string row(rowSize, '\0');
    for (uint32_t x = 0; x < w; x++) {
      if (bits >= 24) {
        for (int c = 0; c < bits / 8; c++) row[x * (bits / 8) + c] = static_cast<char>(val(x, y, c, seed));
      } else {
        // Keeps each index inside the colour table. colours must not be 0 here; uncompressed()
        // passes 0 only for 24 and 32 bits, which take the other branch.
        uint32_t v = val(x, y, 0, seed) % colours;
        size_t bit = static_cast<size_t>(x) * bits;
        // Packs from the high bits down. At 4 bits, pixel 0 is shifted by 8 - 4 - 0 = 4 into the
        // high half of byte 0 and pixel 1 by 8 - 4 - 4 = 0 into the low half. At 8 bits the shift
        // is 0.
        row[bit / 8] = static_cast<char>(row[bit / 8] | (v << (8 - bits - bit % 8)));
      }
    }
    data += row;
  }
  return data;
}

// Builds a consistent file: header, table and rows come from the same arguments. Tests that need a
// damaged one edit the result afterwards.
Bmp uncompressed(uint32_t w, uint32_t h, int bits, bool topDown = false, uint32_t seed = 1,
                 uint32_t clrUsed = 0, uint32_t headerSize = 40) {
  Bmp b;
  b.headerSize = headerSize;
  b.width = static_cast<int32_t>(w);
  b.height = topDown ? -static_cast<int32_t>(h) : static_cast<int32_t>(h);
  b.bitCount = bits;
  b.clrUsed = clrUsed;
  // A clrUsed of 0 means a full table, 1 << bits entries, so 16 for 4 bits. With clrUsed 16 at 8
  // bits both the table and the indices stop at 16. The 12-byte header has no field for clrUsed,
  // so it should be left at 0 with that size.
  int colours = bits <= 8 ? (clrUsed ? static_cast<int>(clrUsed) : 1 << bits) : 0;
  if (bits <= 8) b.table = colourTable(colours, headerSize == 12 ? 3 : 4, seed);
  b.pixels = rows(w, h, bits, topDown, colours, seed);
  return b;
}

// Wraps an encoded stream, given as stored, in a header that matches it: compression 1 for 8 bits,
// otherwise 2. clrUsed stays 0, so the table is always full, 1024 bytes for 8 bits and 64 for 4.
Bmp rle(uint32_t w, uint32_t h, int bits, const std::string& data, uint32_t seed = 2) {
  Bmp b;
  b.width = static_cast<int32_t>(w);
  b.height = static_cast<int32_t>(h);
  b.bitCount = bits;
  b.compression = bits == 8 ? 1 : 2;
  b.table = colourTable(1 << bits, 4, seed);
  b.pixels = data;
  return b;
}

// ---------------------------------------------------------------- checks

std::string bmpOracle(const std::string& bmp, const std::string& tif, int page = 0,
                      const char* decoders = "bmptopnm,gm") {
  // The script must both exit with 0 and print exactly "ok"; anything else yields the run's
  // description. Callers compare the result with "", so a mismatch shows that description in the
  // test log.
  RunResult r = shell(python() + " " + q(oraclePath("import_compare.py")) + " bmp " + q(bmp) + " " +
                      q(tif) + " " + std::to_string(page) + " " + decoders);
  return r.status == 0 && r.out == "ok\n" ? "" : r.describe();
}

// Missing pages and tags come back as marker texts instead of throwing, so a case can ask for
// "<absent>" like any other value, as the predictor checks do.
std::string tagOf(const std::string& tif, int code, size_t page = 0) {
  auto pages = tifffileTags(tif);
  if (pages.size() <= page) return "<no page>";
  auto it = pages[page].find(code);
  return it == pages[page].end() ? "<absent>" : it->second;
}

// Splits at single spaces. std::stoul throws on an empty or non-numeric piece, so two spaces in a
// row or one of tagOf()'s marker texts ends the test with an exception. Values are cut to 16 bits,
// enough for colour map entries.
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

// Indices (one byte per pixel, rows top down) of an 8- or 4-bit palette page.
std::vector<uint8_t> indexRows(const std::string& tif) {
  std::vector<Image> pages = readTiff(tif);
  // A fatal ASSERT needs a function returning void, so this records the failure and the check
  // below returns early before pages[0] is touched.
  EXPECT_EQ(pages.size(), 1u);
  std::vector<uint8_t> out;
  if (pages.empty()) return out;
  const Image& im = pages[0];
  for (uint32_t y = 0; y < im.length; y++)
    for (uint32_t x = 0; x < im.width; x++) out.push_back(static_cast<uint8_t>(im.sample(x, y, 0)));
  return out;
}

// opts is taken by value because the two file names are appended to it; they must come last, with
// the output at the very end, as the program expects. The names are fixed, so callers find the
// files again as in.bmp and out.tif in dir.
RunResult convert(const TempDir& dir, const Bmp& b, std::vector<std::string> opts = {}) {
  writeFile(dir.file("in.bmp"), bmpBytes(b));
  opts.push_back(dir.file("in.bmp"));
  opts.push_back(dir.file("out.tif"));
  return run(kProg, opts);
}

// ---------------------------------------------------------------- corpus

TEST(PixdibloadCorpus, EveryFileMatchesIndependentDecoders) {
  std::vector<std::string> files = corpusFiles(".bmp");
  // With no files the loop would run zero times and the test would pass without having compared
  // anything.
  ASSERT_FALSE(files.empty());
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    TempDir dir;
    RunResult r = run(kProg, {corpusPath(f), dir.file("out.tif")});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    // bmptopnm reads no RLE; GraphicsMagick and Pillow do.
    const char* decoders = f.find("rle") != std::string::npos ? "gm,pil" : "bmptopnm,gm";
    EXPECT_EQ(bmpOracle(corpusPath(f), dir.file("out.tif"), 0, decoders), "");
  }
}

// ---------------------------------------------------------------- layouts

struct LayoutCase {
  const char* name;
  Bmp bmp;
  // Comma-separated readers for bmpOracle(), chosen for each case.
  const char* decoders;
  // Tag code and the text tagOf() must return for it; may be empty when only the pixels matter.
  std::vector<std::pair<int, std::string>> tags;
};

// Arguments after the bit count are topDown, seed, clrUsed and headerSize, in that order. So
// pal8_16_used has seed 3 and 16 colours, and the 12-byte header case has seed 4 and a full table
// of three-byte entries. A top-down file stores height -7 but must give an image length of 7.
std::vector<LayoutCase> layouts() {
  return {
      {"rgb24_bottom_up_odd_width", uncompressed(13, 7, 24), "bmptopnm,gm",
       {{TIFFTAG_PHOTOMETRIC, "2"}, {TIFFTAG_SAMPLESPERPIXEL, "3"}, {TIFFTAG_BITSPERSAMPLE, "8 8 8"}}},
      {"rgb24_top_down", uncompressed(13, 7, 24, true), "bmptopnm,gm,pil", {{TIFFTAG_IMAGELENGTH, "7"}}},
      {"rgb32_alpha_dropped", uncompressed(5, 4, 32), "bmptopnm,gm", {{TIFFTAG_SAMPLESPERPIXEL, "3"}}},
      {"pal8_16_used", uncompressed(11, 3, 8, false, 3, 16), "bmptopnm,gm",
       {{TIFFTAG_PHOTOMETRIC, "3"}, {TIFFTAG_BITSPERSAMPLE, "8"}}},
      {"pal4_odd_width", uncompressed(9, 5, 4), "bmptopnm,gm", {{TIFFTAG_BITSPERSAMPLE, "4"}}},
      {"pal1", uncompressed(19, 6, 1), "bmptopnm,gm", {{TIFFTAG_BITSPERSAMPLE, "1"}}},
      {"pal8_top_down", uncompressed(6, 5, 8, true), "bmptopnm,gm,pil", {}},
      {"os2_v1_three_byte_colours", uncompressed(7, 3, 8, false, 4, 0, 12), "bmptopnm,gm", {}},
      {"os2_v2_header", uncompressed(7, 3, 8, false, 5, 0, 64), "pil", {}},
      {"v5_header", uncompressed(10, 4, 24, false, 6, 0, 124), "bmptopnm,gm", {}},
      {"v4_header_pal4", uncompressed(3, 3, 4, false, 7, 0, 108), "bmptopnm,gm", {}},
  };
}

TEST(PixdibloadLayouts, MatchIndependentDecoders) {
  for (const LayoutCase& c : layouts()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // No compression, so a mismatch points at the reading of the layout and not at an encoder;
    // PackBits output has its own test below.
    RunResult r = convert(dir, c.bmp, {"-c", "none"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(bmpOracle(dir.file("in.bmp"), dir.file("out.tif"), 0, c.decoders), "");
    for (const auto& [code, want] : c.tags) EXPECT_EQ(tagOf(dir.file("out.tif"), code), want) << code;
  }
}

// The default output is PackBits. Rows made of runs of every length that
// matters to it (single bytes, pairs between literals, 127 to 130 equal
// bytes, literals longer than 128) must decode, by readers of their own, to
// the BMP's pixels; in 24-bit RGB and in 8-bit palette rows.
TEST(PixdibloadLayouts, PackBitsRowsOfEveryRunLength) {
  // One pass over the pattern covers 841 bytes. The widest 24-bit row, 333 * 3 = 999 bytes, goes
  // through it once and starts again; a row of width 1 sees only its first byte or two entries.
  const int lengths[] = {1, 2, 1, 2, 2, 1, 3, 1, 2, 130, 1, 2, 1, 127, 128, 2, 129, 1, 1, 300, 2, 2};
  for (int bits : {24, 8}) {
    for (uint32_t width : {1u, 61u, 200u, 333u}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width));
      const uint32_t height = 5;
      Bmp b = uncompressed(width, height, bits);
      const size_t bytes = static_cast<size_t>(width) * bits / 8;
      // Must agree with the padding in rows(), or the writes below would slide from row to row. 61
      // pixels of 24 bits are 183 bytes in rows of 184. Only the first `bytes` of a row are
      // overwritten, so the padding stays zero.
      const size_t rowSize = (bytes + 3) / 4 * 4;
      for (uint32_t y = 0; y < height; y++) {
        // Each row starts at another place in the pattern; long literals are
        // noise.
        size_t at = 0, k = y * 3;
        while (at < bytes) {
          int run = lengths[k % (sizeof lengths / sizeof lengths[0])];
          // The second condition cuts the last run at the row's end. Neighbouring constant runs
          // cannot merge into a longer one: their values are k * 37 modulo 256, and one step of k
          // always changes that by 37.
          for (int i = 0; i < run && at < bytes; i++, at++)
            b.pixels[y * rowSize + at] = static_cast<char>(run >= 300 ? val(static_cast<uint32_t>(at), y, 0, 9) : k * 37);
          k++;
        }
      }
      TempDir dir;
      RunResult r = convert(dir, b);
      ASSERT_EQ(r.status, 0) << r.describe();
      // Ties the test to the encoder it is meant for: convert() was given no -c, so this is the
      // default compression.
      EXPECT_EQ(tagOf(dir.file("out.tif"), TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_PACKBITS));
      EXPECT_EQ(bmpOracle(dir.file("in.bmp"), dir.file("out.tif"), 0, "bmptopnm,gm"), "");
      // The same pixels again with two rows to a strip, so the five rows fall into strips of 2, 2
      // and 1, the last one short.
      RunResult strips = convert(dir, b, {"-r", "2"});
      ASSERT_EQ(strips.status, 0) << strips.describe();
      EXPECT_EQ(bmpOracle(dir.file("in.bmp"), dir.file("out.tif"), 0, "bmptopnm,gm"), "");
    }
  }
}

TEST(PixdibloadLayouts, PartialColourTableLeavesZeros) {
  TempDir dir;
  Bmp b = uncompressed(11, 3, 8, false, 3, 16);
  b.pixels[0] = static_cast<char>(200);  // an index past the 16 entries: black
  RunResult r = convert(dir, b);
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<uint16_t> cm = numbers(tagOf(dir.file("out.tif"), TIFFTAG_COLORMAP));
  // A TIFF colour map for 8 bits holds 3 * 256 entries, all reds, then all greens, then all blues,
  // while the BMP table stores B, G, R, 0 per colour. Hence the 2 - c: red of entry 5 is table
  // byte 5 * 4 + 2 = 22. Multiplying by 257 spreads 8 bits over 16, so 255 becomes 65535. Entries
  // from 16 on must be 0.
  ASSERT_EQ(cm.size(), 768u);
  for (int i = 0; i < 256; i++)
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(cm[c * 256 + i], i < 16 ? 257 * static_cast<uint8_t>(b.table[i * 4 + 2 - c]) : 0)
          << "entry " << i << " channel " << c;
  // The bottom row of the file is the last row of the image.
  EXPECT_EQ(indexRows(dir.file("out.tif"))[2 * 11], 200);
}

// ---------------------------------------------------------------- run-length data

struct RleCase {
  const char* name;
  uint32_t w, h;
  int bits;
  std::string data;
  std::vector<uint8_t> want;  // indices, rows top down
};

// Streams with their edge cases, each with the indices expected from it. Pixels that no code
// reaches are 0. The first row in a stream is the bottom row, so it is the last one in `want`. A
// stream that breaks off keeps the pixels decoded so far: 00 04 01 02 promises four literals,
// holds two, and gives 1 2 0 0.
std::vector<RleCase> rleCases() {
  // In the first case 03 41 sets three pixels, 00 02 01 01 moves one right and one up, and 00 01
  // ends the bitmap. In the 4-bit run 04 12 the two halves of the byte alternate: 1 2 1 2.
  // Literals are padded to an even byte count, so after 00 03 07 08 09 comes a 00 to skip. The run
  // ff 07 in a row of four fills that row only; it takes the following 00 00 to reach the next
  // row.
  return {
      {"rle8_run_delta_end", 5, 3, 8, hexBytes("03 41 00 02 01 01 00 01"),
       {0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, /**/ 0x41, 0x41, 0x41, 0, 0}},
      {"rle4_encoded_run", 4, 1, 4, hexBytes("04 12 00 01"), {1, 2, 1, 2}},
      {"rle8_absolute_odd_padded", 4, 2, 8, hexBytes("00 03 07 08 09 00 01 05 00 00 04 06 00 01"),
       {6, 6, 6, 6, /**/ 7, 8, 9, 5}},
      {"rle4_absolute_odd_padded", 6, 2, 4,
       hexBytes("00 05 12 34 50 00 01 f0 00 00 06 ab 00 01"),
       {0xa, 0xb, 0xa, 0xb, 0xa, 0xb, /**/ 1, 2, 3, 4, 5, 0xf}},
      {"rle8_run_past_row_is_clipped", 4, 2, 8, hexBytes("ff 07 00 00 02 09 00 01"),
       {9, 9, 0, 0, /**/ 7, 7, 7, 7}},
      {"rle8_absolute_past_row", 3, 2, 8, hexBytes("00 05 01 02 03 04 05 00 00 00 02 06 00 01"),
       {6, 6, 0, /**/ 1, 2, 3}},
      {"rle8_delta_past_image", 3, 2, 8, hexBytes("01 05 00 02 ff ff 01 06 00 01"),
       {0, 0, 0, /**/ 5, 0, 0}},
      // Every end of line ends a row, also one that holds no pixel yet.
      {"rle8_end_of_line_at_row_start", 2, 3, 8, hexBytes("00 00 02 04 00 00 00 00 01 03"),
       {0, 0, /**/ 4, 4, /**/ 0, 0}},
      {"rle8_truncated_run", 3, 1, 8, hexBytes("03"), {0, 0, 0}},
      {"rle8_truncated_absolute", 4, 1, 8, hexBytes("00 04 01 02"), {1, 2, 0, 0}},
      {"rle8_truncated_delta", 4, 1, 8, hexBytes("02 03 00 02 01"), {3, 3, 0, 0}},
      {"rle8_no_end_of_bitmap", 3, 1, 8, hexBytes("03 02"), {2, 2, 2}},
  };
}

TEST(PixdibloadRle, DecodedIndices) {
  for (const RleCase& c : rleCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunResult r = convert(dir, rle(c.w, c.h, c.bits, c.data), {"-c", "none"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(tagOf(dir.file("out.tif"), TIFFTAG_BITSPERSAMPLE), std::to_string(c.bits));
    // Compares indices and not colours, so two table entries of the same colour cannot hide a
    // wrong index.
    EXPECT_EQ(indexRows(dir.file("out.tif")), c.want);
  }
}

TEST(PixdibloadRle, WellFormedStreamsMatchIndependentDecoders) {
  // Encoded and absolute runs, end of line and end of bitmap, as encoders
  // write them; GraphicsMagick and Pillow decode the same file.
  for (int bits : {8, 4}) {
    SCOPED_TRACE(bits);
    // The width is the sum of the three pieces written per row, 5 + 5 + 4 = 14; change one and the
    // others must follow.
    const uint32_t w = 14, h = 5;
    std::string data;
    for (uint32_t y = 0; y < h; y++) {
      if (bits == 8) {
        data += hexBytes("05") + static_cast<char>(y * 3 + 1);                  // 5 pixels
        // The length is given to the string explicitly, and the appended zero brings the five
        // literal bytes to an even count.
        data += hexBytes("00 05") + std::string("\x10\x20\x30\x40\x50", 5) + '\0';  // 5, padded
        data += hexBytes("04") + static_cast<char>(200 + y);                  // 4 pixels
      } else {
        // Both halves of the byte are used in turn: row 0 has 0x12 and gives 1 2 1 2 1, row 4 has
        // 0x52.
        data += hexBytes("05") + static_cast<char>(0x10 * (y + 1) + 2);         // 5 pixels
        // Five 4-bit literals take three bytes, 9a bc d0 with the last half unused, and one more
        // zero byte makes the count even.
        data += hexBytes("00 05 9a bc d0 00");                                 // 5, padded
        data += hexBytes("04") + static_cast<char>(0x3c);                      // 4 pixels
      }
      data += hexBytes("00 00");
    }
    data += hexBytes("00 01");
    TempDir dir;
    RunResult r = convert(dir, rle(w, h, bits, data), {"-c", "none"});
    ASSERT_EQ(r.status, 0) << r.describe();
    // Pillow 9.4 mis-decodes odd RLE4 absolute runs: GraphicsMagick alone there.
    EXPECT_EQ(bmpOracle(dir.file("in.bmp"), dir.file("out.tif"), 0, bits == 8 ? "gm,pil" : "gm"), "");
  }
}

// ---------------------------------------------------------------- options

struct OptionCase {
  const char* name;
  std::vector<std::string> opts;
  int bits;
  // Expected text for each tag code, as in LayoutCase; "<absent>" demands that the tag was not
  // written.
  std::vector<std::pair<int, std::string>> tags;
};

// All cases convert a 16 x 16 image. The default of 170 rows per strip is 8192 bytes, libtiff's
// usual strip size, divided by the row of 16 * 3 = 48 bytes and rounded down; the tag may exceed
// the image's length. With JPEG, the r option is what keeps photometric 2 (RGB) instead of 6
// (YCbCr). An unknown option must leave the defaults in force and the status at 0.
const OptionCase kOptionCases[] = {
    {"defaults", {}, 24,
     {{TIFFTAG_COMPRESSION, "32773"}, {TIFFTAG_ORIENTATION, "1"}, {TIFFTAG_PLANARCONFIG, "1"},
      {TIFFTAG_ROWSPERSTRIP, "170"}, {TIFFTAG_PREDICTOR, "<absent>"}}},
    {"jpeg_ycbcr", {"-c", "jpeg"}, 24, {{TIFFTAG_COMPRESSION, "7"}, {TIFFTAG_PHOTOMETRIC, "6"}}},
    {"jpeg_raw_rgb", {"-c", "jpeg:r:60"}, 24, {{TIFFTAG_COMPRESSION, "7"}, {TIFFTAG_PHOTOMETRIC, "2"}}},
    {"lzw_predictor", {"-c", "lzw:2"}, 24, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_PREDICTOR, "2"}}},
    {"zip", {"-c", "zip"}, 8, {{TIFFTAG_COMPRESSION, "32946"}, {TIFFTAG_PREDICTOR, "<absent>"}}},
    {"rows_per_strip", {"-r", "2"}, 8, {{TIFFTAG_ROWSPERSTRIP, "2"}}},
    {"unknown_option_ignored", {"-Q"}, 8, {{TIFFTAG_COMPRESSION, "32773"}}},
};

TEST(PixdibloadOptions, Tags) {
  for (const OptionCase& c : kOptionCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunResult r = convert(dir, uncompressed(16, 16, c.bits), c.opts);
    ASSERT_EQ(r.status, 0) << r.describe();
    for (const auto& [code, want] : c.tags) EXPECT_EQ(tagOf(dir.file("out.tif"), code), want) << code;
  }
}

TEST(PixdibloadOptions, JpegOutputIsCloseToTheInput) {
  TempDir dir;
  Bmp b = uncompressed(32, 16, 24);
  // 32 pixels of 3 bytes are 96 bytes, already a multiple of four, so there is no padding and each
  // row is the same ramp from 0 to 190. A smooth image loses little in JPEG; the noise from val()
  // would not stay within the tolerance as easily.
  for (uint32_t i = 0; i < b.pixels.size(); i++) b.pixels[i] = static_cast<char>((i % 96) * 2);
  RunResult r = convert(dir, b, {"-c", "jpeg:95"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // GraphicsMagick turns both files into PPM first, so the comparison sees plain RGB pixels
  // whatever the colour space inside the TIFF.
  RunResult g = shell("gm convert " + q(dir.file("out.tif")) + " " + q(dir.file("out.ppm")) +
                      " && gm convert " + q(dir.file("in.bmp")) + " " + q(dir.file("in.ppm")));
  ASSERT_EQ(g.status, 0) << g.describe();
  // JPEG is lossy, so the test asks for equal shapes and a mean difference below 4. The arrays are
  // made int before subtracting because unsigned bytes would wrap: 1 - 2 would count as 255.
  RunResult d = shell(python() + " -c \"import numpy,sys; from PIL import Image; "
                      "a=numpy.asarray(Image.open(sys.argv[1])).astype(int); "
                      "b=numpy.asarray(Image.open(sys.argv[2])).astype(int); "
                      "print(a.shape == b.shape and abs(a-b).mean() < 4)\" " +
                      q(dir.file("out.ppm")) + " " + q(dir.file("in.ppm")));
  EXPECT_EQ(d.out, "True\n") << d.describe();
}

TEST(PixdibloadOptions, SeveralInputsAndOutputOption) {
  TempDir dir;
  writeFile(dir.file("a.bmp"), bmpBytes(uncompressed(13, 7, 24, false, 1)));
  writeFile(dir.file("b.bmp"), bmpBytes(uncompressed(9, 5, 4, false, 2)));
  writeFile(dir.file("c.bmp"), bmpBytes(uncompressed(6, 6, 8, true, 3)));
  // Inputs differ in size, depth and row order, so a directory that took over settings or pixels
  // from the one before would not match. They must land in argument order, which the page numbers
  // below check.
  RunResult r = run(kProg, {"-c", "none", dir.file("a.bmp"), dir.file("b.bmp"), dir.file("c.bmp"),
                            dir.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(tifffileTags(dir.file("out.tif")).size(), 3u);
  EXPECT_EQ(bmpOracle(dir.file("a.bmp"), dir.file("out.tif"), 0), "");
  EXPECT_EQ(bmpOracle(dir.file("b.bmp"), dir.file("out.tif"), 1), "");
  EXPECT_EQ(bmpOracle(dir.file("c.bmp"), dir.file("out.tif"), 2), "");

  // With -o the last argument is still not an input.
  r = run(kProg, {"-o", dir.file("o.tif"), dir.file("a.bmp"), dir.file("b.bmp")});
  ASSERT_EQ(r.status, 0) << r.describe();
  // One directory and not two: b.bmp stands last, where the output name would be, and adds no
  // image.
  EXPECT_EQ(tifffileTags(dir.file("o.tif")).size(), 1u);
  EXPECT_EQ(bmpOracle(dir.file("a.bmp"), dir.file("o.tif"), 0), "");
}

// ---------------------------------------------------------------- failures

struct BadCase {
  const char* name;
  // The whole input file, damaged header included.
  std::string bytes;
  std::string message;  // after "in.bmp: "
};

std::vector<BadCase> badCases() {
  // Edits a copy after the builder has filled it, so the table and pixels keep their old size
  // while the header changes. lying_height claims 1000000 rows of 24 bytes over the 96 bytes that
  // are there.
  auto with = [](Bmp b, auto edit) {
    edit(b);
    return bmpBytes(b);
  };
  // 14 + 40 + 4 rows of 24 bytes = 150 bytes. Cutting at 30 leaves 16 bytes of the info header;
  // dropping one byte leaves the last row incomplete.
  std::string v40 = bmpBytes(uncompressed(8, 4, 24));
  // Each case has to get past the checks before the one it names. short_colour_table states offset
  // 62 in a file of 94 bytes, so the offset is accepted and the reading of the table fails.
  // Without pixels the offset 1078 equals the file's length, which already counts as past the end.
  // At 100000 x 100000 the data would be 30000000000 bytes, more than 32 bits can hold, and must
  // still be seen as too large; at width 0x7FFFFFFF the bits of a single row exceed 32 bits.
  return {
      {"not_bmp", "GIF87a....", "File is not BMP"},
      {"empty", "", "File is not BMP"},
      {"short_file_header", "BM\x01\x02\x03", "Cannot read BMP file header"},
      {"short_info_header", v40.substr(0, 30), "Cannot read BMP info header"},
      {"info_header_size_8", with(uncompressed(8, 4, 24), [](Bmp& b) { b.headerSize = 8; }),
       "Unsupported BMP info header size 8"},
      {"bit_count_16", with(uncompressed(8, 4, 24), [](Bmp& b) { b.bitCount = 16; }),
       "Cannot process BMP file with bit count 16"},
      {"bit_count_0", with(uncompressed(8, 4, 24), [](Bmp& b) { b.bitCount = 0; }),
       "Cannot process BMP file with bit count 0"},
      {"bit_count_2", with(uncompressed(8, 4, 24), [](Bmp& b) { b.bitCount = 2; }),
       "Cannot process BMP file with bit count 2"},
      {"bitfields", with(uncompressed(8, 4, 32), [](Bmp& b) { b.compression = 3; }),
       "Cannot process BMP file with compression 3"},
      {"rle8_with_24_bits", with(uncompressed(8, 4, 24), [](Bmp& b) { b.compression = 1; }),
       "Cannot process BMP file with compression 1 and bit count 24"},
      {"rle4_with_8_bits", with(uncompressed(8, 4, 8), [](Bmp& b) { b.compression = 2; }),
       "Cannot process BMP file with compression 2 and bit count 8"},
      {"rle8_with_1_bit", with(uncompressed(8, 4, 1), [](Bmp& b) { b.compression = 1; }),
       "Cannot process BMP file with compression 1 and bit count 1"},
      {"zero_width", with(uncompressed(8, 4, 24), [](Bmp& b) { b.width = 0; }), "Invalid image size 0 x 4"},
      {"negative_width", with(uncompressed(8, 4, 24), [](Bmp& b) { b.width = -8; }),
       "Invalid image size -8 x 4"},
      {"zero_height", with(uncompressed(8, 4, 24), [](Bmp& b) { b.height = 0; }), "Invalid image size 8 x 0"},
      {"height_int_min", with(uncompressed(8, 4, 24), [](Bmp& b) { b.height = INT32_MIN; }),
       "Invalid image size 8 x -2147483648"},
      {"offset_past_end", with(uncompressed(8, 4, 24), [](Bmp& b) { b.offBits = 100000; }),
       "Image data offset 100000 is past the end of the file"},
      {"rle_offset_past_end", with(rle(8, 4, 8, hexBytes("00 01")), [](Bmp& b) { b.offBits = 0xFFFFFFF0; }),
       "Image data offset 4294967280 is past the end of the file"},
      {"truncated_rows", v40.substr(0, v40.size() - 1), "Image data extend past the end of the file"},
      {"lying_height", with(uncompressed(8, 4, 24), [](Bmp& b) { b.height = 1000000; }),
       "Image data extend past the end of the file"},
      {"huge_dimensions", with(uncompressed(8, 4, 24), [](Bmp& b) { b.width = b.height = 100000; }),
       "Image data extend past the end of the file"},
      {"huge_dimensions_row_bits_wrap", with(uncompressed(8, 4, 24), [](Bmp& b) { b.width = b.height = 0x7FFFFFFF; }),
       "Wrong image parameters; can't allocate space for scanline buffer"},
      {"empty_rle_data", bmpBytes(rle(8, 4, 8, "")), "Image data offset 1078 is past the end of the file"},
      {"row_size_wraps", with(uncompressed(8, 4, 32), [](Bmp& b) { b.width = 0x7FFFFFFF; }),
       "Wrong image parameters; can't allocate space for scanline buffer"},
      {"short_colour_table", with(uncompressed(8, 4, 8), [](Bmp& b) { b.table.resize(40); b.pixels.clear(); b.offBits = 14 + 40 + 8; }),
       "Cannot read color table"},
      {"huge_rle_image", with(rle(8, 4, 8, hexBytes("00 01")), [](Bmp& b) { b.width = b.height = 0x7FFFFFFF; }),
       "Can't allocate space for uncompressed scanline buffer"},
  };
}

TEST(PixdibloadFailures, RefusedFilesLeaveNoOutput) {
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("in.bmp"), c.bytes);
    RunResult r = run(kProg, {dir.file("in.bmp"), dir.file("out.tif")});
    EXPECT_EQ(r.status, 255) << r.describe();
    // Looks for the message within the output, led by the input's path, so the user learns which
    // file was refused.
    EXPECT_NE(r.err.find(dir.file("in.bmp") + ": " + c.message), std::string::npos) << r.err;
    // A refused first input must not leave an empty or partial TIFF behind that a script could
    // take for a result.
    EXPECT_FALSE(fileExists(dir.file("out.tif")));
  }
}

TEST(PixdibloadFailures, LaterBadFileKeepsEarlierDirectories) {
  TempDir dir;
  writeFile(dir.file("a.bmp"), bmpBytes(uncompressed(13, 7, 24)));
  writeFile(dir.file("bad.bmp"), "not a bitmap");
  writeFile(dir.file("c.bmp"), bmpBytes(uncompressed(5, 5, 24)));
  RunResult r = run(kProg, {dir.file("a.bmp"), dir.file("bad.bmp"), dir.file("c.bmp"), dir.file("out.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_NE(r.err.find("bad.bmp: File is not BMP"), std::string::npos) << r.err;
  // Only a.bmp is in the output. The run stops at the bad file, so c.bmp is not added though it is
  // valid, and the directory written before must still be complete and readable.
  EXPECT_EQ(tifffileTags(dir.file("out.tif")).size(), 1u);
  EXPECT_EQ(bmpOracle(dir.file("a.bmp"), dir.file("out.tif"), 0), "");

  // An input that cannot be opened is treated like one that cannot be decoded: status 255, with
  // the earlier image kept.
  r = run(kProg, {dir.file("a.bmp"), dir.file("missing.bmp"), dir.file("out.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_NE(r.err.find("missing.bmp: Cannot open input file"), std::string::npos) << r.err;
  EXPECT_EQ(tifffileTags(dir.file("out.tif")).size(), 1u);
}

TEST(PixdibloadFailures, FilesAndUsage) {
  TempDir dir;
  writeFile(dir.file("a.bmp"), bmpBytes(uncompressed(4, 4, 24)));
  RunResult r = run(kProg, {dir.file("a.bmp"), dir.file("no/dir/out.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_NE(r.err.find("Cannot open file " + dir.file("no/dir/out.tif") + " for output"), std::string::npos)
      << r.err;

  // Compared as a whole, version line and tabs included, so any change to the program's help text
  // has to be repeated here.
  const std::string text = std::string(TIFFGetVersion()) + "\n\n" +
      "pixdibload --- convert Windows BMP files to TIFF\n"
      "usage: pixdibload [options] input.bmp [input2.bmp ...] output.tif\n"
      "where options are:\n"
      " -r #\t\tmake each strip have no more than # rows\n"
      "\n"
      " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding\n"
      " -c zip[:opts]\tcompress output with deflate encoding\n"
      " -c jpeg[:opts]compress output with JPEG encoding\n"
      " -c packbits\tcompress output with packbits encoding\n"
      " -c none\tuse no compression algorithm on output\n"
      "\n"
      "JPEG options:\n"
      " #\t\tset compression quality level (0-100, default 75)\n"
      " r\t\toutput color image as RGB rather than YCbCr\n"
      "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality\n"
      "\n"
      "LZW and deflate options:\n"
      " #\t\tset predictor value\n"
      "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing\n"
      " -o out.tif\twrite output to out.tif\n"
      " -h\t\tthis help message\n";
  // Asking for help, giving no arguments or a single file name, and naming a compression that is
  // not offered or a jpeg: without a value after the colon all end alike: the full text on
  // standard error and status 255, also for -h.
  const std::vector<std::vector<std::string>> usageCases = {
      {"-h"}, {}, {dir.file("a.bmp")}, {"-c", "g4", dir.file("a.bmp"), "x.tif"},
      {"-c", "jpeg:", dir.file("a.bmp"), "x.tif"}, {"-c", "jbig", dir.file("a.bmp"), "x.tif"}};
  for (const auto& args : usageCases) {
    r = run(kProg, args);
    EXPECT_EQ(r.status, 255) << r.describe();
    EXPECT_EQ(r.err, text);
  }
}

}  // namespace

// Opening the output would truncate the input (also through a link) before
// it is read.
TEST(Pixdibload, OutputThatIsTheInputIsRefused) {
  // Uses a real BMP from the corpus, so a refusal cannot be put down to the input's format.
  expectOutputIsInputRefused("pixdibload", readFile(corpusPath("bmp3_24bit_im.bmp")), "bmp3_24bit_im.bmp", {"{in}", "{out}"}, 255,
                             "pixdibload: {out}: output is the same file as input {in}\n");
}
