// Smoke tests of the JPEG paths that fixtures of the library's own writer do
// not reach: old-style JPEG pages (hand-built around a JPEG stream the
// library made), strips that each carry their own Huffman tables, and the
// byte sink on a pipe with every page re-encoded.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

// The braces build the string from a list of two chars, so it is two bytes long even when one is
// zero. Bits above 16 are dropped: 0x12345 gives 45 23.
std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
// The low half goes first, so 0x12345678 becomes 78 56 34 12.
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A directory entry before layout. The count is the number of values, not bytes, and the value
// holds bytes already in file order; tiffBytes decides where they go.
struct Field {
  uint16_t tag, type;
  uint32_t count;
  std::string value;
};

// Two bytes a value, so {8, 8, 8} has count 3 and six bytes.
Field shorts(uint16_t tag, std::vector<uint32_t> v) {
  std::string s;
  for (uint32_t x : v) s += le16(x);
  return {tag, TIFF_SHORT, static_cast<uint32_t>(v.size()), s};
}
Field longs(uint16_t tag, std::vector<uint32_t> v) {
  std::string s;
  for (uint32_t x : v) s += le32(x);
  return {tag, TIFF_LONG, static_cast<uint32_t>(v.size()), s};
}

// One-directory little-endian TIFF; `data` starts at byte 8.
std::string tiffBytes(std::vector<Field> fields, const std::string& data) {
  // TIFF wants entries in ascending tag order, and the tests push theirs in any order. The vector
  // is a copy, so the caller's stays as it was.
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
  std::string body = data;
  // Keeps the directory on an even offset, as TIFF requires: 5 bytes of data put it at 14, not 13.
  if (body.size() % 2) body += '\0';
  const uint32_t ifd = static_cast<uint32_t>(8 + body.size());
  // Long values follow the directory, which takes 2 bytes for the entry count, 12 per entry and 4
  // for the next offset.
  uint32_t blob = static_cast<uint32_t>(ifd + 2 + 12 * fields.size() + 4);
  std::string dir = le16(static_cast<uint32_t>(fields.size())), blobs;
  for (const Field& f : fields) {
    dir += le16(f.tag) + le16(f.type) + le32(f.count);
    // Values of up to four bytes sit in the entry itself, left-justified: {2, 2} as shorts just
    // fits, while {8, 8, 8} goes to the blobs.
    if (f.value.size() <= 4) {
      dir += f.value + std::string(4 - f.value.size(), '\0');
    } else {
      // Must be computed before the value is appended, while the size of blobs is still this
      // value's start.
      dir += le32(blob + static_cast<uint32_t>(blobs.size()));
      blobs += f.value;
      if (blobs.size() % 2) blobs += '\0';
    }
  }
  // The length is explicit because the literal contains a NUL. The order of the pieces must match
  // the offsets computed above.
  return std::string("II\x2a\0", 4) + le32(ifd) + body + dir + le32(0) + blobs;
}

// A complete baseline JPEG stream of an RGB image, 2x2 subsampled, as the
// library's codec writes it into a self-contained strip.
std::string jpegStream(const TempDir& dir, uint32_t w, uint32_t h, std::vector<Image>* decoded) {
  std::string path = dir.file("source.tif");
  ImageSpec s;
  s.width = w;
  s.length = h;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_YCBCR;
  s.compression = COMPRESSION_JPEG;
  // A single strip, so that raw strip 0 holds the whole image.
  s.rowsPerStrip = h;
  // Mode 0 leaves the tables in the strip instead of the JPEGTables tag, without which the strip
  // could not stand alone. The RGB colour mode makes the codec convert from and to YCbCr.
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);
  };
  // JPEG is lossy, so renders are compared with the decoded pixels and not with the samples that
  // went in.
  writeTiff(path, {s});
  *decoded = readTiff(path);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(t, nullptr);
  // A function returning a value cannot use ASSERT macros. The empty string instead trips the
  // callers' assertions on the stream or its tables.
  if (!t) return {};
  std::string raw(static_cast<size_t>(TIFFRawStripSize(t, 0)), '\0');
  tmsize_t n = TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  TIFFClose(t);
  EXPECT_EQ(n, static_cast<tmsize_t>(raw.size()));
  return raw;
}

// Tables are kept in stream order; their class and id bytes are dropped.
struct Segments {
  std::vector<std::string> q, dc, ac;  // table bodies: 64 bytes, or 16 counts + values
  std::string scan;                    // entropy-coded data, without EOI
};

// Starts behind the two-byte SOI and hops from marker to marker. A segment's big-endian length
// counts its own two bytes but not the marker, so length 67 means a 65-byte body and a step of 69.
Segments parseJpeg(const std::string& j) {
  Segments s;
  size_t p = 2;
  while (p + 4 <= j.size()) {
    const unsigned code = static_cast<unsigned char>(j[p + 1]);
    const size_t len = (static_cast<unsigned char>(j[p + 2]) << 8) | static_cast<unsigned char>(j[p + 3]);
    const std::string body = j.substr(p + 4, len - 2);
    if (code == 0xDA) {
      // The scan starts after the SOS header and stops two bytes early to drop EOI. With p 600,
      // len 12 and 2000 bytes in all, it starts at 614 and takes 1384.
      s.scan = j.substr(p + 2 + len, j.size() - (p + 2 + len) - 2);
      break;
    }
    // One DQT segment may hold several tables, each an id byte and 64 entries of 8 bits.
    for (size_t i = 0; code == 0xDB && i + 65 <= body.size(); i += 65) s.q.push_back(body.substr(i + 1, 64));
    // A DHT segment may also hold several tables, but their length varies: the 16 counts add up to
    // the number of values, and a nonzero high nibble of the first byte marks an AC table.
    for (size_t i = 0; code == 0xC4 && i + 17 <= body.size();) {
      size_t c = 0;
      for (int k = 1; k <= 16; k++) c += static_cast<unsigned char>(body[i + k]);
      (static_cast<unsigned char>(body[i]) >> 4 ? s.ac : s.dc).push_back(body.substr(i + 1, 16 + c));
      i += 17 + c;
    }
    p += 2 + len;
  }
  return s;
}

// Mean absolute difference between the page rendered at its pixel size and
// the expected RGB samples, or a negative number when no render was made.
double renderMeanDiff(const TempDir& dir, const std::string& pdf, const Image& want) {
  std::string bin = dir.file("want.bin");
  writeFile(bin, std::string(want.data.begin(), want.data.end()));
  std::string png = dir.file("page");
  // The scale options give one output pixel per sample, so the two arrays line up. The tool adds
  // .png to the name itself.
  RunResult r = shell("pdftocairo -scale-to-x " + std::to_string(want.width) + " -scale-to-y " +
                      std::to_string(want.length) + " -png -singlefile '" + pdf + "' '" + png + "'");
  if (r.status != 0) return -1;
  // Both sides become floats before the subtraction, since unsigned bytes would wrap: 3 - 5 would
  // be 254.
  RunResult d = shell(python() + " -c \"import numpy as n,sys; from PIL import Image as I; "
                                 "a=n.asarray(I.open(sys.argv[1]).convert('RGB'),dtype=float); "
                                 "b=n.fromfile(sys.argv[2],dtype=n.uint8).reshape(a.shape).astype(float); "
                                 "print(abs(a-b).mean())\" '" + png + ".png' '" + bin + "'");
  if (d.status != 0) return -1;
  return std::stod(d.out);
}

// Tags common to both old-style pages, describing one strip of the full height. The caller adds
// the strip's place and size, and then either the interchange stream or the table offsets.
std::vector<Field> ojpegFields(uint32_t w, uint32_t h) {
  return {longs(256, {w}),          longs(257, {h}),          shorts(258, {8, 8, 8}), shorts(259, {6}),
          shorts(262, {6}),         shorts(277, {3}),         longs(278, {h}),        shorts(284, {1}),
          shorts(512, {1}),         shorts(530, {2, 2})};
}

TEST(PixdocSmoke, OldStyleJpegInterchangeStreamIsCopiedWhole) {
  TempDir dir;
  std::vector<Image> decoded;
  const std::string jpeg = jpegStream(dir, 48, 32, &decoded);
  ASSERT_FALSE(jpeg.empty());
  std::vector<Field> f = ojpegFields(48, 32);
  // tiffBytes puts the data at byte 8, so the strip tags and the interchange tags name the same
  // bytes.
  f.push_back(longs(273, {8}));
  f.push_back(longs(279, {static_cast<uint32_t>(jpeg.size())}));
  f.push_back(longs(513, {8}));
  f.push_back(longs(514, {static_cast<uint32_t>(jpeg.size())}));
  std::string in = dir.file("ojpeg.tif");
  writeFile(in, tiffBytes(f, jpeg));
  std::string out = dir.file("ojpeg.pdf");
  RunResult r = run("pixdoc", {"-o", out, in});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(shell("qpdf --check '" + out + "'").status, 0);
  // Raw stream data is taken before any filter runs, so equality shows the JPEG was copied and not
  // re-encoded.
  EXPECT_EQ(shell("qpdf --show-object=7 --raw-stream-data '" + out + "'").out, jpeg);
  ASSERT_EQ(decoded.size(), 1u);
  double d = renderMeanDiff(dir, out, decoded[0]);
  // Without this check the -1 of a failed render would pass the upper limit.
  EXPECT_GE(d, 0);
  EXPECT_LT(d, 2.0);
}

TEST(PixdocSmoke, OldStyleJpegTablesRebuildAHeader) {
  TempDir dir;
  std::vector<Image> decoded;
  const std::string jpeg = jpegStream(dir, 48, 32, &decoded);
  Segments s = parseJpeg(jpeg);
  // Luma and chroma have a table each. The code below indexes both, so the test must stop here if
  // one is missing.
  ASSERT_EQ(s.q.size(), 2u);
  ASSERT_EQ(s.dc.size(), 2u);
  ASSERT_EQ(s.ac.size(), 2u);
  // Data: the scan, then the tables the tags point at.
  std::string data = s.scan;
  // Returns the file offset of what it appends, taken before data grows. The scan comes first,
  // which keeps the strip at byte 8.
  auto place = [&data](const std::string& b) {
    uint32_t at = static_cast<uint32_t>(8 + data.size());
    data += b;
    return at;
  };
  uint32_t q0 = place(s.q[0]), q1 = place(s.q[1]);
  uint32_t d0 = place(s.dc[0]), d1 = place(s.dc[1]);
  uint32_t a0 = place(s.ac[0]), a1 = place(s.ac[1]);
  std::vector<Field> f = ojpegFields(48, 32);
  f.push_back(longs(273, {8}));
  f.push_back(longs(279, {static_cast<uint32_t>(s.scan.size())}));
  // One offset per component; Cb and Cr share the second table.
  f.push_back(longs(519, {q0, q1, q1}));
  f.push_back(longs(520, {d0, d1, d1}));
  f.push_back(longs(521, {a0, a1, a1}));
  std::string in = dir.file("ojpeg.tif");
  writeFile(in, tiffBytes(f, data));
  std::string out = dir.file("ojpeg.pdf");
  RunResult r = run("pixdoc", {"-o", out, in});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(shell("qpdf --check '" + out + "'").status, 0);
  ASSERT_EQ(decoded.size(), 1u);
  double d = renderMeanDiff(dir, out, decoded[0]);
  EXPECT_GE(d, 0);
  EXPECT_LT(d, 2.0);

  // A Huffman table whose counts run past the data is refused.
  std::string bad = s.dc[0];
  // Sixteen counts of 255 claim 4080 values, far more than the bytes left in this small file.
  for (int k = 0; k < 16; k++) bad[k] = '\xFF';
  std::string data2 = s.scan + bad;
  std::vector<Field> f2 = ojpegFields(48, 32);
  f2.push_back(longs(273, {8}));
  f2.push_back(longs(279, {static_cast<uint32_t>(s.scan.size())}));
  f2.push_back(longs(519, {8, 8, 8}));
  uint32_t b0 = static_cast<uint32_t>(8 + s.scan.size());
  f2.push_back(longs(520, {b0, b0, b0}));
  f2.push_back(longs(521, {b0, b0, b0}));
  writeFile(in, tiffBytes(f2, data2));
  r = run("pixdoc", {"-o", out, in});
  EXPECT_EQ(r.status, 1) << r.describe();
  // Status 1 alone could come from another failure, so the message is checked too.
  EXPECT_NE(r.err.find("bad tables"), std::string::npos) << r.err;
}

TEST(PixdocSmoke, StripsWithTheirOwnHuffmanTablesStillRenderRight) {
  TempDir dir;
  std::string in = dir.file("strips.tif");
  ImageSpec s;
  s.width = 64;
  s.length = 48;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_YCBCR;
  s.compression = COMPRESSION_JPEG;
  // With 2x2 subsampling 16 rows are one row of MCUs, and 48 rows make three strips.
  s.rowsPerStrip = 16;
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);  // optimised tables in every strip
  };
  writeTiff(in, {s});
  std::vector<Image> decoded = readTiff(in);
  ASSERT_EQ(decoded.size(), 1u);
  std::string out = dir.file("strips.pdf");
  RunResult r = run("pixdoc", {"-o", out, in});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(shell("qpdf --check '" + out + "'").status, 0);
  // Data decoded with another strip's tables would give a wrong picture, which only a comparison
  // of pixels shows.
  double d = renderMeanDiff(dir, out, decoded[0]);
  EXPECT_GE(d, 0);
  EXPECT_LT(d, 2.0);
}

TEST(PixdocSmoke, ManyReencodedPagesThroughAPipe) {
  TempDir dir;
  std::string in = dir.file("many.tif");
  std::vector<ImageSpec> pages;
  // Pages cycle through the default samples, one bit and RGB. Width and seed differ on each page,
  // so a swapped or repeated page changes the output.
  for (int i = 0; i < 9; i++) {
    ImageSpec s;
    s.width = 40 + i;
    s.length = 30;
    s.compression = COMPRESSION_LZW;
    s.seed = static_cast<uint32_t>(i + 1);
    if (i % 3 == 1) s.bps = 1;
    if (i % 3 == 2) {
      s.spp = 3;
      s.photometric = PHOTOMETRIC_RGB;
    }
    pages.push_back(s);
  }
  writeTiff(in, pages);
  for (const char* opt : {"-z", "-j", "-d"}) {
    RunOptions pipe;
    // A pipe cannot seek, so offsets in the PDF must come from counting bytes; the file written
    // below is the reference.
    pipe.stdoutToPipe = true;
    RunResult p = run("pixdoc", {opt, in}, pipe);
    ASSERT_EQ(p.status, 0) << opt << ": " << p.describe();
    std::string out = dir.file("file.pdf");
    RunResult f = run("pixdoc", {opt, "-o", out, in});
    ASSERT_EQ(f.status, 0) << opt << ": " << f.describe();
    // The two runs may fall in different seconds, so their dates may differ.
    auto undated = [](const std::string& pdf) {
      // Both sides get the same replacement, so all other bytes must still match.
      return std::regex_replace(pdf, std::regex(R"(\(D:\d{14}\))"), "(D:DATE)");
    };
    EXPECT_EQ(undated(readFile(out)), undated(p.out)) << opt;
    // A TIFF signature here would mean that an intermediate TIFF header leaked into the PDF.
    EXPECT_EQ(p.out.find(std::string("II*\0", 4)), std::string::npos) << opt;
    EXPECT_EQ(p.out.rfind("%PDF-1.", 0), 0u) << opt;
    EXPECT_EQ(shell("qpdf --check '" + out + "'").status, 0) << opt;
  }
}

}  // namespace
