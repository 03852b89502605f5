// pixccittload: raw fax streams into TIFF, run as a user would. The corpus
// streams are checked against netpbm's g3topbm and against the G4 TIFF of the
// same page; other streams are made here by the library's own encoder (one
// strip of a CCITT TIFF, taken out raw), so each output can be compared with
// the page that was encoded.
//
// Test pages avoid rows of single-pixel alternation: the library's 1-D
// decoder fails on those at widths that are multiples of 32, which is not
// this program's doing.
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tags.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixccittload";

RunOptions inDir(const std::string& dir) {
  RunOptions o;
  o.cwd = dir;
  return o;
}

// A page of blocks and bars, 1 = black.
Image page(uint32_t w, uint32_t h, uint32_t seed = 0) {
  Image img;
  img.width = w;
  img.length = h;
  img.bps = 1;
  img.spp = 1;
  img.data.assign(img.rowBytes() * h, 0);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      bool black = ((x / 9 + y / 6 + seed) % 4 == 0) || (x % 97 < 4 && (y + seed) % 50 < 30);
      if (black) img.setSample(x, y, 0, 1);
    }
  return img;
}

// The raw strip that the library's encoder writes for `img`.
std::string encode(const Image& img, uint16_t compression, uint32_t g3opts, uint16_t fillorder) {
  TempDir d;
  ImageSpec s;
  s.width = img.width;
  s.length = img.length;
  s.bps = 1;
  s.photometric = PHOTOMETRIC_MINISWHITE;
  s.compression = compression;
  s.rowsPerStrip = img.length;
  s.pixels = &img;
  s.extraTags = [&](TIFF* t) {
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, g3opts);
    TIFFSetField(t, TIFFTAG_FILLORDER, fillorder);
  };
  writeTiff(d.file("e.tif"), {s});
  TIFF* t = TIFFOpen(d.file("e.tif").c_str(), "r");
  if (!t) return "";
  tmsize_t n = TIFFRawStripSize(t, 0);
  std::string raw(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0 && TIFFReadRawStrip(t, 0, raw.data(), n) != n) raw.clear();
  TIFFClose(t);
  return raw;
}

// A 1-bit image as an anymap reader sees a PBM that `producer` writes.
bool pbm(const std::string& producer, Image* img, std::string* why) {
  TempDir d;
  RunResult r = shell(producer + " | " + python() + " '" + oraclePath("import2_pnm.py") + "' - '" + d.file("p.bin") + "'");
  if (r.status != 0) {
    *why = r.err;
    return false;
  }
  std::istringstream f(r.out);
  int spp = 0, bps = 0, maxval = 0;
  f >> img->width >> img->length >> spp >> bps >> maxval;
  img->spp = 1;
  img->bps = 1;
  std::string bytes = readFile(d.file("p.bin"));
  img->data.assign(bytes.begin(), bytes.end());
  return bps == 1 && img->data.size() == img->rowBytes() * img->length;
}

// Every page of a TIFF through the library (CCITT output has no other
// decoder here), as 1 = black.
std::vector<Image> pages(const std::string& tif) {
  std::string err;
  std::vector<Image> v = readTiff(tif, &err);
  EXPECT_EQ(err, "") << tif;
  return v;
}

Image withRows(Image img, uint32_t first, uint32_t count, int from) {
  size_t rb = img.rowBytes();
  for (uint32_t y = first; y < first + count; y++) {
    if (from < 0) std::memset(img.data.data() + y * rb, 0, rb);
    else std::memcpy(img.data.data() + y * rb, img.data.data() + static_cast<size_t>(from) * rb, rb);
  }
  return img;
}

Image doubled(const Image& img) {
  Image d = img;
  d.length = img.length * 2;
  d.data.clear();
  size_t rb = img.rowBytes();
  for (uint32_t y = 0; y < img.length; y++)
    for (int k = 0; k < 2; k++) d.data.insert(d.data.end(), img.data.begin() + y * rb, img.data.begin() + (y + 1) * rb);
  return d;
}

// Byte offsets just after each byte-aligned EOL of a 1-D stream written
// MSB first: a 0x01 byte after a byte whose low four bits are zero.
std::vector<size_t> alignedRowStarts(const std::string& raw) {
  std::vector<size_t> v;
  for (size_t i = 1; i < raw.size(); i++)
    if (static_cast<uint8_t>(raw[i]) == 0x01 && (static_cast<uint8_t>(raw[i - 1]) & 0x0F) == 0) v.push_back(i + 1);
  return v;
}

// Fills the code of rows [first, first + n) of an EOL-aligned stream with
// 0x02 bytes (six zeros and a one start no 1-D code), keeping every EOL.
std::string garbleRows(std::string raw, size_t first, size_t n) {
  std::vector<size_t> starts = alignedRowStarts(raw);
  for (size_t r = first; r < first + n && r + 1 < starts.size(); r++)
    for (size_t i = starts[r]; i + 2 < starts[r + 1]; i++) raw[i] = '\x02';
  return raw;
}

std::string verboseText(const std::string& in, long rows, long bad, long run) {
  return in + ":\n" + std::to_string(rows) + " rows in input\n" + std::to_string(bad) + " total bad rows\n" +
         std::to_string(run) + " max consecutive bad rows\n";
}

}  // namespace

// The raw streams of the corpus decode to the page netpbm decodes from them.
TEST(Pixccittload, CorpusStreams) {
  Image ref;
  std::string why;
  ASSERT_TRUE(pbm("g3topbm '" + corpusPath("fax_g3_1d_pbmtog3.g3") + "'", &ref, &why)) << why;
  Image refG4;
  ASSERT_TRUE(pbm("gm convert '" + corpusPath("fax_g4_pnmtotiff.tif") + "' pbm:-", &refG4, &why)) << why;
  EXPECT_EQ(firstDifference(ref, refG4), "") << "the corpus pages differ";
  struct Case {
    const char* file;
    std::vector<std::string> opts;
  };
  const Case cases[] = {
      {"fax_g3_1d_pbmtog3.g3", {"-M"}},
      {"fax_g3_1d_align8_pbmtog3.g3", {"-M", "-A"}},
      {"fax_g4_im.g4", {"-M", "-4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir d;
    std::vector<std::string> args = c.opts;
    args.push_back("-v");
    args.push_back(corpusPath(c.file));
    RunResult r = run(kProg, args, inDir(d.path()));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, verboseText(corpusPath(c.file), 600, 0, 0));
    auto got = pages(d.file("fax.tif"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(firstDifference(got[0], ref), "");
    auto tags = tifffileTags(d.file("fax.tif"));
    ASSERT_EQ(tags.size(), 1u);
    const std::map<int, std::string> want = {
        {TIFFTAG_IMAGEWIDTH, "1728"}, {TIFFTAG_IMAGELENGTH, "600"}, {TIFFTAG_BITSPERSAMPLE, "1"}, {TIFFTAG_COMPRESSION, "3"}, {TIFFTAG_PHOTOMETRIC, "0"}, {TIFFTAG_FILLORDER, "2"}, {TIFFTAG_ORIENTATION, "1"},
        {TIFFTAG_SAMPLESPERPIXEL, "1"}, {TIFFTAG_ROWSPERSTRIP, "4294967295"}, {TIFFTAG_XRESOLUTION, "204 1"}, {TIFFTAG_YRESOLUTION, "196 1"}, {TIFFTAG_PLANARCONFIG, "1"}, {TIFFTAG_GROUP3OPTIONS, "0"},
        {TIFFTAG_RESOLUTIONUNIT, "2"}, {TIFFTAG_PAGENUMBER, "0 1"}, {TIFFTAG_SOFTWARE, "pixccittload"}, {TIFFTAG_BADFAXLINES, "0"}, {TIFFTAG_CLEANFAXDATA, "0"}, {TIFFTAG_CONSECUTIVEBADFAXLINES, "0"}};
    for (const auto& [t, v] : want) EXPECT_EQ(tag(tags[0], t), v) << "tag " << t;
  }
}

namespace {

struct StreamCase {
  const char* id;
  uint16_t compression;  // of the encoded stream
  uint32_t g3opts;
  uint16_t fillorder;
  std::vector<std::string> opts;
};

}  // namespace

// Streams of every input kind, made by the library's encoder, come back as
// the page that was encoded; the output options shape the output.
TEST(Pixccittload, InputKinds) {
  const Image src = page(1728, 2000);
  const StreamCase cases[] = {
      {"G3 1-D, LSB first (defaults)", COMPRESSION_CCITTFAX3, 0, FILLORDER_LSB2MSB, {}},
      {"G3 1-D, MSB first", COMPRESSION_CCITTFAX3, 0, FILLORDER_MSB2LSB, {"-M"}},
      {"G3 1-D aligned", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, FILLORDER_LSB2MSB, {"-A"}},
      {"G3 2-D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FILLORDER_LSB2MSB, {"-2"}},
      {"G3 2-D aligned MSB", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, FILLORDER_MSB2LSB,
       {"-2", "-A", "-M"}},
      {"G4", COMPRESSION_CCITTFAX4, 0, FILLORDER_LSB2MSB, {"-4"}},
      {"G4 MSB", COMPRESSION_CCITTFAX4, 0, FILLORDER_MSB2LSB, {"-4", "-M"}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    std::string raw = encode(src, c.compression, c.g3opts, c.fillorder);
    ASSERT_FALSE(raw.empty());
    writeFile(d.file("in.raw"), raw);
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-v", "-o", d.file("o.tif"), d.file("in.raw")});
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, verboseText(d.file("in.raw"), 2000, 0, 0));
    auto got = pages(d.file("o.tif"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(firstDifference(got[0], src), "");
    auto tags = tifffileTags(d.file("o.tif")).at(0);
    EXPECT_EQ(tag(tags, TIFFTAG_IMAGELENGTH), "2000");
    EXPECT_EQ(tag(tags, TIFFTAG_PAGENUMBER), "0 1");
  }
}

TEST(Pixccittload, OutputOptions) {
  const Image src = page(1728, 120, 3);
  const std::string raw = encode(src, COMPRESSION_CCITTFAX3, 0, FILLORDER_LSB2MSB);
  // RowsPerStrip the library picks for a 1728-pixel bilevel row.
  uint32_t defaultRps = 0;
  {
    TempDir d;
    TIFF* t = TIFFOpen(d.file("x.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    defaultRps = TIFFDefaultStripSize(t, 0);
    TIFFClose(t);
  }
  struct Case {
    const char* id;
    std::vector<std::string> opts;
    std::map<int, std::string> tags;
    bool stretched = false;
  };
  const std::string absent = "<absent>";
  const Case cases[] = {
      {"defaults", {}, {{TIFFTAG_COMPRESSION, "3"}, {TIFFTAG_GROUP3OPTIONS, "0"}, {TIFFTAG_FILLORDER, "2"}, {TIFFTAG_PHOTOMETRIC, "0"}, {TIFFTAG_ROWSPERSTRIP, "4294967295"}, {TIFFTAG_BADFAXLINES, "0"}, {TIFFTAG_CLEANFAXDATA, "0"}}},
      {"-6 -a", {"-6", "-a"}, {{TIFFTAG_COMPRESSION, "3"}, {TIFFTAG_GROUP3OPTIONS, "5"}}},
      {"-6 -a -5 -p", {"-6", "-a", "-5", "-p"}, {{TIFFTAG_GROUP3OPTIONS, "0"}}},
      {"-8", {"-8"}, {{TIFFTAG_COMPRESSION, "4"}, {TIFFTAG_GROUP4OPTIONS, "0"}, {TIFFTAG_GROUP3OPTIONS, absent}, {TIFFTAG_BADFAXLINES, absent}, {TIFFTAG_CLEANFAXDATA, absent}, {TIFFTAG_CONSECUTIVEBADFAXLINES, absent}}},
      {"-z", {"-z"}, {{TIFFTAG_COMPRESSION, "5"}, {TIFFTAG_GROUP3OPTIONS, absent}, {TIFFTAG_BADFAXLINES, absent}, {TIFFTAG_CLEANFAXDATA, absent}, {TIFFTAG_CONSECUTIVEBADFAXLINES, absent},
                      {278, std::to_string(defaultRps)}}},
      {"-z -r 10", {"-z", "-r", "10"}, {{TIFFTAG_ROWSPERSTRIP, "10"}}},
      {"-r 50", {"-r", "50"}, {{TIFFTAG_ROWSPERSTRIP, "50"}}},
      {"-c classic", {"-c"}, {{TIFFTAG_COMPRESSION, "3"}, {TIFFTAG_GROUP3OPTIONS, "0"}, {TIFFTAG_BADFAXLINES, absent}, {TIFFTAG_CLEANFAXDATA, absent}, {TIFFTAG_CONSECUTIVEBADFAXLINES, absent}}},
      {"-c -f", {"-c", "-f"}, {{TIFFTAG_BADFAXLINES, "0"}}},
      {"-m", {"-m"}, {{TIFFTAG_FILLORDER, "1"}}},
      {"-b", {"-b"}, {{TIFFTAG_PHOTOMETRIC, "1"}}},
      {"-R 98", {"-R", "98"}, {{TIFFTAG_YRESOLUTION, "98 1"}, {TIFFTAG_XRESOLUTION, "204 1"}}},
      {"-s", {"-s"}, {{TIFFTAG_IMAGELENGTH, "240"}, {TIFFTAG_YRESOLUTION, "196 1"}}, true},
      {"-s -R 98", {"-s", "-R", "98"}, {{TIFFTAG_IMAGELENGTH, "240"}, {TIFFTAG_YRESOLUTION, "196 1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    writeFile(d.file("in.raw"), raw);
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-o", d.file("o.tif"), d.file("in.raw")});
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    auto tags = tifffileTags(d.file("o.tif")).at(0);
    for (const auto& [t, v] : c.tags) EXPECT_EQ(tag(tags, t), v) << "tag " << t;
    auto got = pages(d.file("o.tif"));
    ASSERT_EQ(got.size(), 1u);
    // -b changes only how readers take the bits, not the bits.
    EXPECT_EQ(firstDifference(got[0], c.stretched ? doubled(src) : src), "");
  }
}

// One page per input argument; an input that cannot be opened still takes
// its page number and the others are converted, but the run fails. A run
// that wrote no page leaves no file.
TEST(Pixccittload, SeveralInputs) {
  TempDir d;
  std::vector<Image> src = {page(1728, 40, 1), page(1728, 50, 2), page(1728, 60, 3)};
  for (int i = 0; i < 3; i++)
    writeFile(d.file("p" + std::to_string(i) + ".raw"), encode(src[i], COMPRESSION_CCITTFAX3, 0, FILLORDER_LSB2MSB));
  RunResult r = run(kProg, {"-o", d.file("all.tif"), d.file("p0.raw"), d.file("p1.raw"), d.file("p2.raw")});
  ASSERT_EQ(r.status, 0) << r.describe();
  auto tags = tifffileTags(d.file("all.tif"));
  ASSERT_EQ(tags.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tag(tags[i], TIFFTAG_PAGENUMBER), std::to_string(i) + " 3");
  auto got = pages(d.file("all.tif"));
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(firstDifference(got[i], src[i]), "") << "page " << i;

  r = run(kProg, {"-o", d.file("gap.tif"), d.file("p0.raw"), d.file("missing.raw"), d.file("p2.raw")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, programPath(kProg) + ": " + d.file("missing.raw") + ": Can not open\n");
  tags = tifffileTags(d.file("gap.tif"));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tag(tags[0], TIFFTAG_PAGENUMBER), "0 3");
  EXPECT_EQ(tag(tags[1], TIFFTAG_PAGENUMBER), "2 3");

  // A file without fax rows makes no page, and the run fails, the other
  // pages kept.
  writeFile(d.file("empty.raw"), "");
  r = run(kProg, {"-o", d.file("e.tif"), d.file("p0.raw"), d.file("empty.raw"), d.file("p2.raw")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, programPath(kProg) + ": " + d.file("empty.raw") + ": No fax rows found, no page written\n");
  got = pages(d.file("e.tif"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(firstDifference(got[1], src[2]), "");

  struct NoPage {
    const char* id;
    std::vector<std::string> args;
    std::string left;  // the output that must not be left
  };
  const NoPage noPages[] = {
      {"no fax rows", {"-o", d.file("only.tif"), d.file("empty.raw")}, d.file("only.tif")},
      {"no input opens", {"-o", d.file("none.tif"), d.file("missing.raw"), d.file("gone.raw")}, d.file("none.tif")},
      {"no input opens, fax.tif", {d.file("missing.raw")}, d.file("fax.tif")},
  };
  for (const NoPage& c : noPages) {
    SCOPED_TRACE(c.id);
    r = run(kProg, c.args, inDir(d.path()));
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_FALSE(fileExists(c.left));
  }
}

// Damaged rows become copies of the last good row (white before the
// first), are counted, and mark the page as regenerated.
TEST(Pixccittload, BadRows) {
  const Image src = page(1728, 80, 5);
  const std::string raw = encode(src, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, FILLORDER_MSB2LSB);
  ASSERT_GE(alignedRowStarts(raw).size(), 80u);
  struct Case {
    const char* id;
    size_t first, count;
    int from;  // row copied into the damaged ones; -1 = white
  };
  for (const Case& c : {Case{"five in a row", 30, 5, 29}, Case{"at the start", 0, 3, -1}, Case{"one", 60, 1, 59}}) {
    SCOPED_TRACE(c.id);
    TempDir d;
    writeFile(d.file("in.raw"), garbleRows(raw, c.first, c.count));
    RunResult r = run(kProg, {"-v", "-M", "-A", "-o", d.file("o.tif"), d.file("in.raw")});
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::string stats = verboseText(d.file("in.raw"), 80, static_cast<long>(c.count), static_cast<long>(c.count));
    ASSERT_GE(r.err.size(), stats.size());
    EXPECT_EQ(r.err.substr(r.err.size() - stats.size()), stats);
    EXPECT_NE(r.err.find("Fax3Decode1D: Warning, "), std::string::npos) << r.err;
    auto got = pages(d.file("o.tif"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(firstDifference(got[0], withRows(src, static_cast<uint32_t>(c.first), static_cast<uint32_t>(c.count), c.from)), "");
    auto tags = tifffileTags(d.file("o.tif")).at(0);
    EXPECT_EQ(tag(tags, TIFFTAG_BADFAXLINES), std::to_string(c.count));
    EXPECT_EQ(tag(tags, TIFFTAG_CLEANFAXDATA), "1");
    EXPECT_EQ(tag(tags, TIFFTAG_CONSECUTIVEBADFAXLINES), std::to_string(c.count));
  }
}

// Damaged and hostile streams end cleanly: no crash or hang, every row
// written is a whole row, and the statistics add up.
TEST(Pixccittload, HostileStreams) {
  const Image src = page(1728, 60, 7);
  const std::string g3 = encode(src, COMPRESSION_CCITTFAX3, 0, FILLORDER_LSB2MSB);
  const std::string g32d = encode(src, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FILLORDER_LSB2MSB);
  const std::string g4 = encode(src, COMPRESSION_CCITTFAX4, 0, FILLORDER_LSB2MSB);
  std::string noise;
  uint32_t x = 99;
  for (int i = 0; i < 20000; i++) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 16));
  }
  struct Case {
    const char* id;
    std::string bytes;
    std::vector<std::string> opts;
    int status;        // -1: 0 or 1, as long as it ends cleanly
    long rows = -1;    // expected rows, when known
  };
  const Case cases[] = {
      {"G3 cut in a row", g3.substr(0, g3.size() / 2), {}, 0},
      {"G3 2-D cut", g32d.substr(0, g32d.size() / 3), {"-2"}, 0},
      {"G4 cut", g4.substr(0, g4.size() / 2), {"-4"}, 0},
      {"G3 noise", noise, {}, -1},
      {"G3 2-D noise", noise, {"-2"}, -1},
      {"G4 noise", noise, {"-4"}, -1},
      {"G4 noise, uncompressed mode", noise, {"-4", "-U"}, -1},
      {"all zero bytes", std::string(5000, '\0'), {}, -1},
      {"all one bits", std::string(5000, '\xff'), {"-4"}, -1},
      {"one EOL", hexBytes("00 10"), {"-M"}, 1, 0},
      {"RTC only", hexBytes("00 10 01 00 10 01 00 10 01"), {"-M"}, 1, 0},
      {"G4 EOFB only", hexBytes("00 10 01"), {"-M", "-4"}, 1, 0},
      {"G4 head of stream", g4.substr(0, 7), {"-4"}, -1},
      {"narrow width", g3, {"-X", "8"}, -1},
      {"wide width", g3, {"-X", "100000"}, -1},
      {"G3 stream read as G4", g3, {"-4"}, -1},
      {"G4 stream read as G3 2-D", g4, {"-2"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    writeFile(d.file("in.raw"), c.bytes);
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-v", "-o", d.file("o.tif"), d.file("in.raw")});
    RunResult r = run(kProg, args);
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << r.describe();
    } else {
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.describe();
    }
    std::vector<Image> got = readTiff(d.file("o.tif"));
    if (r.status == 1) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << r.describe();
    // "N rows in input" agrees with the page written.
    size_t p = r.err.rfind(" rows in input\n");
    ASSERT_NE(p, std::string::npos) << r.err;
    size_t q = r.err.rfind('\n', p);
    size_t start = q == std::string::npos ? 0 : q + 1;
    long rows = std::stol(r.err.substr(start, p - start));
    EXPECT_EQ(static_cast<long>(got[0].length), rows);
    if (c.rows >= 0) { EXPECT_EQ(rows, c.rows); }
    auto tags = tifffileTags(d.file("o.tif")).at(0);
    EXPECT_EQ(tag(tags, TIFFTAG_CLEANFAXDATA), tag(tags, TIFFTAG_BADFAXLINES) == "0" ? "0" : "1");
  }
}

TEST(Pixccittload, CommandLine) {
  TempDir d;
  const Image src = page(1728, 10);
  writeFile(d.file("in.raw"), encode(src, COMPRESSION_CCITTFAX3, 0, FILLORDER_LSB2MSB));
  const std::string prog = programPath(kProg);
  const std::string usageHead = std::string(TIFFGetVersion()) + "\n\nusage: pixccittload [options] input.raw...\n";
  const std::string usageTail = " -z\t\tgenerate LZW compressed output\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
    bool usage;
  };
  const Case cases[] = {
      {{}, 1, usageHead, true},
      {{"-v"}, 1, usageHead, true},
      {{"-?", d.file("in.raw")}, 1, "", true},
      {{"-h", d.file("in.raw")}, 1, "", true},
      {{"-X", "0", d.file("in.raw")}, 1, prog + ": Bad width 0 for -X (1 to 1048576 pixels)\n" + usageHead, true},
      {{"-X", "-8", d.file("in.raw")}, 1, prog + ": Bad width -8 for -X (1 to 1048576 pixels)\n", true},
      {{"-X", "abc", d.file("in.raw")}, 1, prog + ": Bad width abc for -X (1 to 1048576 pixels)\n", true},
      {{"-X", "2000000", d.file("in.raw")}, 1, prog + ": Bad width 2000000 for -X (1 to 1048576 pixels)\n", true},
      {{"-o", d.file("no/dir/o.tif"), d.file("in.raw")}, 1, "", false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    RunResult r = run(kProg, c.args, inDir(d.path()));
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
    if (c.usage) {
      ASSERT_GE(r.err.size(), usageTail.size());
      EXPECT_EQ(r.err.substr(r.err.size() - usageTail.size()), usageTail);
    }
    EXPECT_FALSE(fileExists(d.file("fax.tif")));
  }
  RunResult r = run(kProg, {"-o", d.file("no/dir/o.tif"), d.file("in.raw")});
  EXPECT_NE(r.err.find(prog + ": Can not create or open " + d.file("no/dir/o.tif") + "\n"), std::string::npos) << r.err;

  // Without -o the output is fax.tif in the current directory; a directory
  // of that name cannot be created over.
  r = run(kProg, {d.file("in.raw")}, inDir(d.path()));
  ASSERT_EQ(r.status, 0) << r.describe();
  auto got = pages(d.file("fax.tif"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(firstDifference(got[0], src), "");
  TempDir d2;
  ASSERT_EQ(shell("mkdir '" + d2.file("fax.tif") + "'").status, 0);
  r = run(kProg, {d.file("in.raw")}, inDir(d2.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(prog + ": Can not create fax.tif\n"), std::string::npos) << r.err;
}

// Opening the output would truncate the input (also through a link) before
// it is read.
TEST(Pixccittload, OutputThatIsTheInputIsRefused) {
  expectOutputIsInputRefused("pixccittload", readFile(corpusPath("fax_g3_1d_pbmtog3.g3")), "fax_g3_1d_pbmtog3.g3", {"-o", "{out}", "{in}"}, 1,
                             "{argv0}: {out}: output is the same file as input {in}\n");
}
