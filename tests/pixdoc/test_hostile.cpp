// Hand-built inputs. Old-style JPEG, which the library cannot write; and
// damaged or hostile files: lying byte counts, truncated strips, bad JPEG
// tables and segments, old-style JPEG without its tables, absurd sizes. Each
// of those must end with a message and status 1 (under the sanitizers),
// never with a broken PDF and status 0.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

// ------------------------------------------------------------ a TIFF writer
// Hand-built little-endian classic TIFF with one directory, so that counts,
// offsets and sizes can lie.

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  std::string value;  // count values of the type, little-endian
};

std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

Entry shortE(uint16_t tag, std::vector<uint32_t> v) {
  std::string s;
  for (uint32_t x : v) s += le16(x);
  return {tag, TIFF_SHORT, static_cast<uint32_t>(v.size()), s};
}
Entry longE(uint16_t tag, std::vector<uint32_t> v) {
  std::string s;
  for (uint32_t x : v) s += le32(x);
  return {tag, TIFF_LONG, static_cast<uint32_t>(v.size()), s};
}
Entry undefE(uint16_t tag, const std::string& bytes) {
  return {tag, TIFF_UNDEFINED, static_cast<uint32_t>(bytes.size()), bytes};
}

// The image data go at `dataOffset`; entries refer to it by that number.
constexpr uint32_t kData = 4096;

std::string buildTiff(std::vector<Entry> entries, const std::string& data, size_t cut = std::string::npos) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::string out = std::string("II\x2a\x00", 4) + le32(8);
  uint32_t extra = static_cast<uint32_t>(8 + 2 + 12 * entries.size() + 4);
  std::string ifd = le16(static_cast<uint32_t>(entries.size())), blobs;
  for (const Entry& e : entries) {
    ifd += le16(e.tag) + le16(e.type) + le32(e.count);
    if (e.value.size() <= 4) {
      ifd += e.value + std::string(4 - e.value.size(), '\0');
    } else {
      ifd += le32(extra + static_cast<uint32_t>(blobs.size()));
      blobs += e.value;
      if (blobs.size() % 2) blobs += '\0';
    }
  }
  ifd += le32(0);
  out += ifd + blobs;
  if (out.size() > kData) ADD_FAILURE() << "directory too large for the fixture layout";
  out.resize(kData, '\0');
  out += data;
  if (cut != std::string::npos && cut < out.size()) out.resize(cut);
  return out;
}

std::vector<Entry> baseEntries(uint32_t w, uint32_t l, uint32_t bps, uint32_t spp, uint32_t comp, uint32_t ph,
                               uint32_t stripBytes, uint32_t rps = 0) {
  std::vector<uint32_t> bits(spp, bps);
  return {longE(TIFFTAG_IMAGEWIDTH, {w}),
          longE(TIFFTAG_IMAGELENGTH, {l}),
          shortE(TIFFTAG_BITSPERSAMPLE, bits),
          shortE(TIFFTAG_COMPRESSION, {comp}),
          shortE(TIFFTAG_PHOTOMETRIC, {ph}),
          longE(TIFFTAG_STRIPOFFSETS, {kData}),
          shortE(TIFFTAG_SAMPLESPERPIXEL, {spp}),
          longE(TIFFTAG_ROWSPERSTRIP, {rps ? rps : l}),
          longE(TIFFTAG_STRIPBYTECOUNTS, {stripBytes})};
}

// The raw strip 0 and JPEGTables of a one-strip fixture written by the library.
struct Raw {
  std::string strip, tables;
};

// Every strip of a fixture written by the library (strips of `rps` rows,
// 0: one strip); `strip` is the first.
Raw encodeStrips(const TempDir& dir, ImageSpec spec, uint32_t rps, std::vector<std::string>* all = nullptr) {
  std::string path = dir.file("enc.tif");
  spec.rowsPerStrip = rps ? rps : spec.length;
  writeTiff(path, {spec});
  Raw r;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return r;
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (uint32_t i = 0; i < TIFFNumberOfStrips(t); i++) {
    std::string strip(static_cast<size_t>(counts[i]), '\0');
    tmsize_t got = TIFFReadRawStrip(t, i, strip.data(), static_cast<tmsize_t>(strip.size()));
    strip.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (i == 0) r.strip = strip;
    if (all) all->push_back(strip);
  }
  uint32_t len = 0;
  void* tab = nullptr;
  if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &len, &tab) && tab) r.tables.assign(static_cast<const char*>(tab), len);
  TIFFClose(t);
  return r;
}

Raw encodeOneStrip(const TempDir& dir, const ImageSpec& spec) { return encodeStrips(dir, spec, 0); }

Entry rationalE(uint16_t tag, uint32_t num, uint32_t den) { return {tag, TIFF_RATIONAL, 1, le32(num) + le32(den)}; }

struct HostileCase {
  std::string id;
  std::string bytes;
  std::string message;  // expected in standard error ("%s": the input path); "" = any message
  bool mayConvert = false;  // status 0 is allowed when the PDF is sound
  bool control = false;     // a sound file: status 0 and a sound PDF are required
};

void expectRefused(const TempDir& dir, const HostileCase& c) {
  std::string in = dir.file("hostile.tif");
  std::string out = dir.file("hostile.pdf");
  writeFile(in, c.bytes);
  std::remove(out.c_str());
  RunResult r = run("pixdoc", {"-o", out, in});
  // A control that fails would let every case after it pass for the wrong reason.
  if (c.control) { EXPECT_EQ(r.status, 0) << c.id << ": " << r.describe(); }
  if ((c.mayConvert || c.control) && r.status == 0) {
    std::string check = shell("qpdf --check '" + out + "'").out;
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << c.id << ": " << check;
    std::string pdf = readFile(out);
    EXPECT_EQ(pdf.find("nan"), std::string::npos) << c.id;
    EXPECT_EQ(pdf.find("inf"), std::string::npos) << c.id;
    return;
  }
  EXPECT_EQ(r.status, 1) << c.id << ": " << r.describe();
  EXPECT_FALSE(r.err.empty()) << c.id << ": no message";
  if (!c.message.empty()) {
    std::string msg = c.message;
    size_t at = msg.find("%s");
    if (at != std::string::npos) msg.replace(at, 2, in);
    EXPECT_NE(r.err.find(msg), std::string::npos) << c.id << ": expected \"" << msg << "\" in\n" << r.err;
  }
}

TEST(PixdocHostile, DamagedStripsAndCountsAreFailures) {
  TempDir dir;
  ImageSpec g4spec;
  g4spec.width = 200;
  g4spec.length = 64;
  g4spec.bps = 1;
  g4spec.photometric = PHOTOMETRIC_MINISWHITE;
  g4spec.compression = COMPRESSION_CCITTFAX4;
  Raw g4 = encodeOneStrip(dir, g4spec);
  ASSERT_GT(g4.strip.size(), 16u);
  ImageSpec zipspec;
  zipspec.width = 64;
  zipspec.length = 48;
  zipspec.compression = COMPRESSION_ADOBE_DEFLATE;
  Raw zip = encodeOneStrip(dir, zipspec);
  ASSERT_GT(zip.strip.size(), 16u);
  ImageSpec lzwspec = zipspec;
  lzwspec.compression = COMPRESSION_LZW;
  Raw lzw = encodeOneStrip(dir, lzwspec);
  ASSERT_GT(lzw.strip.size(), 16u);
  auto n = [](const std::string& s) { return static_cast<uint32_t>(s.size()); };

  std::vector<HostileCase> cases = {
      // Sound files first, so that a failure below is the damage, not the layout.
      {"sound G4 (control)", buildTiff(baseEntries(200, 64, 1, 1, COMPRESSION_CCITTFAX4, 0, n(g4.strip)), g4.strip), "",
       false, true},
      {"G4 byte count beyond the file",
       buildTiff(baseEntries(200, 64, 1, 1, COMPRESSION_CCITTFAX4, 0, n(g4.strip) + 5000), g4.strip), ""},
      {"G4 file cut inside the strip",
       buildTiff(baseEntries(200, 64, 1, 1, COMPRESSION_CCITTFAX4, 0, n(g4.strip)), g4.strip, kData + n(g4.strip) / 2),
       ""},
      {"deflate byte count beyond the file",
       buildTiff(baseEntries(64, 48, 8, 1, COMPRESSION_ADOBE_DEFLATE, 1, n(zip.strip) + 100000), zip.strip), ""},
      {"deflate file cut inside the strip",
       buildTiff(baseEntries(64, 48, 8, 1, COMPRESSION_ADOBE_DEFLATE, 1, n(zip.strip)), zip.strip,
                 kData + n(zip.strip) / 3),
       ""},
      {"deflate strip offset beyond the file",
       [&] {
         auto e = baseEntries(64, 48, 8, 1, COMPRESSION_ADOBE_DEFLATE, 1, n(zip.strip));
         e[5] = longE(TIFFTAG_STRIPOFFSETS, {0x7FFFFF00});
         return buildTiff(e, zip.strip);
       }(),
       ""},
      {"LZW strip cut short", buildTiff(baseEntries(64, 48, 8, 1, COMPRESSION_LZW, 1, n(lzw.strip) / 2),
                                        lzw.strip.substr(0, lzw.strip.size() / 2)),
       "Error on decoding strip 0 of %s"},
      {"LZW garbage", buildTiff(baseEntries(64, 48, 8, 1, COMPRESSION_LZW, 1, 64), std::string(64, '\xff')),
       "Error on decoding strip 0 of %s"},
      {"uncompressed strip shorter than the image",
       buildTiff(baseEntries(64, 48, 8, 1, COMPRESSION_NONE, 1, 64 * 48), std::string(100, 'x')), ""},
      {"zero width", buildTiff(baseEntries(0, 48, 8, 1, COMPRESSION_NONE, 1, 64), std::string(64, 'x')), ""},
      {"zero length", buildTiff(baseEntries(64, 0, 8, 1, COMPRESSION_NONE, 1, 64), std::string(64, 'x')), ""},
      {"absurd size, LZW", buildTiff(baseEntries(100000, 100000, 8, 1, COMPRESSION_LZW, 1, n(lzw.strip), 100000), lzw.strip),
       ""},
      {"absurd size, RGB uncompressed",
       buildTiff(baseEntries(60000, 60000, 8, 3, COMPRESSION_NONE, 2, 1000, 1), std::string(1000, 'x')), ""},
      {"resolution with a zero denominator", [&] {
         auto e = baseEntries(64, 48, 8, 1, COMPRESSION_NONE, 1, 64 * 48);
         e.push_back(rationalE(TIFFTAG_XRESOLUTION, 300, 0));
         e.push_back(rationalE(TIFFTAG_YRESOLUTION, 0, 1));
         e.push_back(shortE(TIFFTAG_RESOLUTIONUNIT, {RESUNIT_INCH}));
         return buildTiff(e, std::string(64 * 48, 'x'));
       }(),
       "", true},
      {"absurd size, palette", [&] {
         auto e = baseEntries(70000, 70000, 8, 1, COMPRESSION_NONE, 3, 1000, 1);
         std::vector<uint32_t> cmap(3 * 256, 0x8000);
         e.push_back(shortE(TIFFTAG_COLORMAP, cmap));
         return buildTiff(e, std::string(1000, 'x'));
       }(),
       ""},
  };
  for (const HostileCase& c : cases) expectRefused(dir, c);
}

TEST(PixdocHostile, BadJpegDataAndTablesAreFailures) {
  TempDir dir;
  ImageSpec js;
  js.width = 32;
  js.length = 16;
  js.spp = 3;
  js.photometric = PHOTOMETRIC_YCBCR;
  js.compression = COMPRESSION_JPEG;
  js.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB); };
  Raw j = encodeOneStrip(dir, js);
  ASSERT_GT(j.strip.size(), 16u);
  ASSERT_GT(j.tables.size(), 4u);
  auto jpeg = [&](const std::string& strip, const std::string& tables, bool tiled = false) {
    std::vector<Entry> e = baseEntries(32, 16, 8, 3, COMPRESSION_JPEG, PHOTOMETRIC_YCBCR,
                                       static_cast<uint32_t>(strip.size()));
    if (tiled) {
      e.erase(e.begin() + 5);  // strip offsets
      e.erase(e.begin() + 6);  // rows per strip (shifted)
      e.pop_back();            // strip byte counts
      e.push_back(longE(TIFFTAG_TILEWIDTH, {32}));
      e.push_back(longE(TIFFTAG_TILELENGTH, {16}));
      e.push_back(longE(TIFFTAG_TILEOFFSETS, {kData}));
      e.push_back(longE(TIFFTAG_TILEBYTECOUNTS, {static_cast<uint32_t>(strip.size())}));
    }
    e.push_back(shortE(TIFFTAG_YCBCRSUBSAMPLING, {2, 2}));
    if (!tables.empty()) e.push_back(undefE(TIFFTAG_JPEGTABLES, tables));
    return buildTiff(e, strip);
  };
  // A scan header 0xFF 0xDA whose length runs far past the strip.
  std::string longSegment = std::string("\xff\xd8\xff\xdb\x7f\xf0", 6) + std::string(20, '\x01');
  std::string noScan = std::string("\xff\xd8\xff\xd9", 4);
  std::string sosTooLong = std::string("\xff\xd8\xff\xda\xff\xf0", 6) + std::string(10, '\x02');
  const HostileCase cases[] = {
      {"sound JPEG (control)", jpeg(j.strip, j.tables), "", false, true},
      {"strip without a scan", jpeg(noScan, j.tables), "Can't process JPEG data in input file %s"},
      {"segment longer than the strip", jpeg(longSegment, j.tables), "Can't process JPEG data in input file %s"},
      {"scan header longer than the strip", jpeg(sosTooLong, j.tables), ""},
      {"two-byte strip", jpeg(std::string("\xff\xd8", 2), j.tables), ""},
      {"empty strip", jpeg("", j.tables), ""},
      // Tables too short to hold their own markers: refused, or treated as
      // absent; never spliced in front of the buffer.
      {"three-byte tables, strips", jpeg(j.strip, std::string("\xff\xd8\xff", 3)), "", true},
      {"three-byte tables, tile", jpeg(j.strip, std::string("\xff\xd8\xff", 3), true), "", true},
      {"one-byte tables, tile", jpeg(j.strip, std::string("\xff", 1), true), "", true},
      {"tables without their markers", jpeg(j.strip, std::string(40, '\x05')), "", true},
  };
  for (const HostileCase& c : cases) expectRefused(dir, c);
}

TEST(PixdocHostile, OldStyleJpegWithoutUsableTablesIsAFailure) {
  TempDir dir;
  auto ojpeg = [](std::vector<Entry> more, const std::string& data) {
    std::vector<Entry> e = baseEntries(16, 16, 8, 3, COMPRESSION_OJPEG, PHOTOMETRIC_YCBCR,
                                       static_cast<uint32_t>(data.size()));
    for (Entry& m : more) e.push_back(m);
    return buildTiff(e, data);
  };
  std::string scan(64, '\x11');
  // Tables at kData + 64 onwards: 64 quantisation bytes, then Huffman
  // tables whose 16 counts add up to far more than the bytes that follow.
  std::string q(64, '\x01');
  std::string huge(16, '\xff');
  std::string data = scan + q + huge + huge;
  uint32_t qOff = kData + 64, dcOff = qOff + 64, acOff = dcOff + 16;
  const HostileCase cases[] = {
      {"no JPEGProc", ojpeg({}, scan), "Missing JPEGProc field in OJPEG image %s"},
      {"bad JPEGProc", ojpeg({shortE(TIFFTAG_JPEGPROC, {7})}, scan), ""},
      {"no quantisation tables", ojpeg({shortE(TIFFTAG_JPEGPROC, {1})}, scan), ""},
      {"Huffman counts beyond their tables",
       ojpeg({shortE(TIFFTAG_JPEGPROC, {1}), longE(TIFFTAG_JPEGQTABLES, {qOff, qOff, qOff}),
              longE(TIFFTAG_JPEGDCTABLES, {dcOff, dcOff, dcOff}), longE(TIFFTAG_JPEGACTABLES, {acOff, acOff, acOff})},
             data),
       ""},
      {"interchange stream beyond the file",
       ojpeg({longE(TIFFTAG_JPEGIFOFFSET, {0x7FFF0000}), longE(TIFFTAG_JPEGIFBYTECOUNT, {100000})}, scan), ""},
  };
  for (const HostileCase& c : cases) expectRefused(dir, c);
}

// An old-style JPEG file made from a complete JPEG stream written by the
// library: the table tags point into the stream's own DQT and DHT
// segments, as writers of such files did. With `interchange` the
// JPEGInterchangeFormat fields name the whole stream; without, the strip is
// the entropy-coded scan alone and the reader must rebuild the header.
struct OldJpeg {
  std::string source;  // the TIFF the stream came from
  std::string stream;  // the complete JPEG stream
  std::string file;    // the old-style JPEG TIFF
};

// Offsets of the quantisation and Huffman tables in a JPEG stream or a
// JPEGTables field, and where its scan data begin (0 without a scan).
struct JpegLayout {
  std::vector<uint32_t> q, dc, ac;
  size_t scan = 0;
};

JpegLayout jpegLayout(const std::string& j) {
  JpegLayout l;
  for (size_t p = 2; p + 4 <= j.size() && static_cast<unsigned char>(j[p]) == 0xFF;) {
    auto code = static_cast<unsigned char>(j[p + 1]);
    size_t len = (static_cast<unsigned char>(j[p + 2]) << 8) | static_cast<unsigned char>(j[p + 3]);
    size_t end = p + 2 + len;
    for (size_t t = p + 4; code == 0xDB && t + 65 <= end; t += 65) l.q.push_back(static_cast<uint32_t>(t + 1));
    for (size_t t = p + 4; code == 0xC4 && t + 17 <= end;) {
      size_t count = 0;
      for (int k = 1; k <= 16; k++) count += static_cast<unsigned char>(j[t + k]);
      (static_cast<unsigned char>(j[t]) >> 4 ? l.ac : l.dc).push_back(static_cast<uint32_t>(t + 1));
      t += 17 + count;
    }
    if (code == 0xDA) {
      l.scan = end;
      break;
    }
    p = end;
  }
  return l;
}

OldJpeg makeOldJpeg(const TempDir& dir, bool interchange, uint32_t strips = 1) {
  OldJpeg o;
  ImageSpec js;
  js.width = 32;
  js.length = 16 * strips;
  js.spp = 3;
  js.photometric = PHOTOMETRIC_YCBCR;
  js.compression = COMPRESSION_JPEG;
  // One strip: a complete JPEG stream (tables inside). Several: the tables
  // shared in JPEGTables, as old-style files shared them in their tags.
  js.extraTags = [strips](TIFF* t) {
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (strips == 1) TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);
  };
  std::vector<std::string> all;
  Raw j = encodeStrips(dir, js, 16, &all);
  o.source = dir.file("enc.tif");
  o.stream = j.strip;
  const std::string& tableSource = strips == 1 ? j.strip : j.tables;
  JpegLayout t = jpegLayout(tableSource);
  if (t.q.size() != 2 || t.dc.size() != 2 || t.ac.size() != 2 || all.size() != strips) {
    ADD_FAILURE() << "unexpected JPEG tables";
    return o;
  }
  // Interchange: the strip is the whole stream. Otherwise each strip is its
  // scan data without the end marker, and the tables follow in the file for
  // the table tags to point at.
  std::string data;
  std::vector<uint32_t> offsets, counts;
  for (const std::string& st : all) {
    size_t scan = jpegLayout(st).scan;
    if (!interchange && scan == 0) ADD_FAILURE() << "strip without a scan";
    std::string part = interchange ? st : st.substr(scan, st.size() - scan - 2);
    offsets.push_back(kData + static_cast<uint32_t>(data.size()));
    counts.push_back(static_cast<uint32_t>(part.size()));
    data += part;
  }
  uint32_t tables = interchange ? kData : kData + static_cast<uint32_t>(data.size()) + 16;
  if (!interchange) data += std::string(16, '\0') + tableSource;
  for (auto* v : {&t.q, &t.dc, &t.ac})
    for (uint32_t& x : *v) x += tables;
  std::vector<Entry> e = baseEntries(32, 16 * strips, 8, 3, COMPRESSION_OJPEG, PHOTOMETRIC_YCBCR, 0, 16);
  e[5] = longE(TIFFTAG_STRIPOFFSETS, offsets);
  e[8] = longE(TIFFTAG_STRIPBYTECOUNTS, counts);
  e.push_back(shortE(TIFFTAG_YCBCRSUBSAMPLING, {2, 2}));
  e.push_back(shortE(TIFFTAG_JPEGPROC, {JPEGPROC_BASELINE}));
  e.push_back(longE(TIFFTAG_JPEGQTABLES, {t.q[0], t.q[1], t.q[1]}));
  e.push_back(longE(TIFFTAG_JPEGDCTABLES, {t.dc[0], t.dc[1], t.dc[1]}));
  e.push_back(longE(TIFFTAG_JPEGACTABLES, {t.ac[0], t.ac[1], t.ac[1]}));
  if (interchange) {
    e.push_back(longE(TIFFTAG_JPEGIFOFFSET, {kData}));
    e.push_back(longE(TIFFTAG_JPEGIFBYTECOUNT, {static_cast<uint32_t>(j.strip.size())}));
  }
  o.file = dir.file(interchange ? "ojpeg_if.tif" : "ojpeg_tables.tif");
  writeFile(o.file, buildTiff(e, data));
  return o;
}

TEST(PixdocOldJpeg, InterchangeStreamIsCopiedByteForByte) {
  TempDir dir;
  OldJpeg o = makeOldJpeg(dir, true);
  std::string out = dir.file("ojpeg.pdf");
  RunResult r = run("pixdoc", {"-o", out, o.file});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(shell("qpdf --check '" + out + "'").out.find("No syntax or stream encoding errors found"), std::string::npos);
  EXPECT_EQ(shell("qpdf --show-object=7 --raw-stream-data '" + out + "'").out, o.stream);
  std::string report = shell(python() + " '" + oraclePath("pdfcheck.py") + "' render '" + out + "' 0 '" + o.source + "' 0 1.5").out;
  EXPECT_NE(report.find("\nok\n"), std::string::npos) << report;
}

TEST(PixdocOldJpeg, HeaderIsRebuiltFromTheTableTags) {
  TempDir dir;
  OldJpeg o = makeOldJpeg(dir, false);
  std::string out = dir.file("ojpeg.pdf");
  RunResult r = run("pixdoc", {"-o", out, o.file});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(shell("qpdf --check '" + out + "'").out.find("No syntax or stream encoding errors found"), std::string::npos);
  std::string stream = shell("qpdf --show-object=7 --raw-stream-data '" + out + "'").out;
  ASSERT_GT(stream.size(), 4u);
  EXPECT_EQ(stream.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(stream.substr(stream.size() - 2), "\xff\xd9");
  EXPECT_EQ(stream.find("\xff\xdd"), std::string::npos) << "one strip needs no restart interval";
  std::string report = shell(python() + " '" + oraclePath("pdfcheck.py") + "' render '" + out + "' 0 '" + o.source + "' 0 1.5").out;
  EXPECT_NE(report.find("\nok\n"), std::string::npos) << report;
}

TEST(PixdocOldJpeg, StripsAreJoinedByRestartMarkers) {
  TempDir dir;
  OldJpeg o = makeOldJpeg(dir, false, 4);
  std::string out = dir.file("ojpeg4.pdf");
  RunResult r = run("pixdoc", {"-o", out, o.file});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(shell("qpdf --check '" + out + "'").out.find("No syntax or stream encoding errors found"), std::string::npos);
  std::string stream = shell("qpdf --show-object=7 --raw-stream-data '" + out + "'").out;
  // A restart interval of 2 MCUs (32 pixels, 16 rows per strip, 2x2
  // subsampling), then the markers 0xFF 0xD0, 0xD1, 0xD2 between strips.
  EXPECT_NE(stream.find(std::string("\xff\xdd\x00\x04\x00\x02", 6)), std::string::npos);
  size_t at = 0;
  for (char m : {'\xd0', '\xd1', '\xd2'}) {
    at = stream.find(std::string("\xff") + m, at);
    EXPECT_NE(at, std::string::npos) << "restart marker " << int(static_cast<unsigned char>(m));
    if (at == std::string::npos) break;
  }
  EXPECT_EQ(stream.find("\xff\xd3"), std::string::npos);
  std::string report = shell(python() + " '" + oraclePath("pdfcheck.py") + "' render '" + out + "' 0 '" + o.source + "' 0 1.5").out;
  EXPECT_NE(report.find("\nok\n"), std::string::npos) << report;
}

TEST(PixdocHostile, AFailureOnALaterPageEndsTheRunWithStatusOne) {
  TempDir dir;
  std::string in = dir.file("three.tif");
  std::vector<ImageSpec> pages(3);
  for (ImageSpec& p : pages) {
    p.width = 64;
    p.length = 48;
    p.compression = COMPRESSION_LZW;
  }
  writeTiff(in, pages);
  // Overwrite the third page's strip with bytes no LZW decoder accepts.
  std::string bytes = readFile(in);
  TIFF* t = TIFFOpen(in.c_str(), "r");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(TIFFSetDirectory(t, 2));
  uint64_t *offsets = nullptr, *counts = nullptr;
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets));
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts));
  size_t off = static_cast<size_t>(offsets[0]), len = static_cast<size_t>(counts[0]);
  TIFFClose(t);
  bytes.replace(off, len, std::string(len, '\xff'));
  writeFile(in, bytes);
  std::string out = dir.file("three.pdf");
  RunResult r = run("pixdoc", {"-o", out, in});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.err.find("Error on decoding strip 0 of " + in), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("An error occurred creating output PDF file"), std::string::npos) << r.err;
  // The partial file holds the first two pages and no trailer.
  std::string pdf = readFile(out);
  EXPECT_EQ(pdf.find("%%EOF"), std::string::npos);
  EXPECT_EQ(pdf.find("trailer"), std::string::npos);
}

}  // namespace

// A 46000x46000 LZW header over 16 bytes of data: the page buffer sized from
// it must cost nothing before the first strip fails to decode.
TEST(PixdocHostile, AbsurdPageSizeCostsNoMemory) {
  TempDir dir;
  writeFile(dir.file("big.tif"),
            hexBytes("49492a000800000009000001040001000000b0b300000101040001000000b0b3000002010300"
                     "01000000080000000301030001000000050000000601030001000000010000001101040001"
                     "000000080000001501030001000000010000001601040001000000b0b30000170104000100"
                     "00001000000000000000"));
  RunResult r = run("pixdoc", {"-o", dir.file("big.pdf"), dir.file("big.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_LT(r.maxRssKb, 512 * 1024) << "peak memory of a 2 GB page that never decodes";
}

// Separate planes whose tiles are 2^62 + 1 bytes each: the size of the four
// planes together wraps to 4 bytes in 64 bits, which must not pass for the
// size of the tile.
TEST(PixdocHostile, PlanarTileSizeThatWrapsIsRefused) {
  TempDir dir;
  const uint32_t tw = 0x80010001u, tl = 0x7FFF0001u;  // (2^31 + 2^16 + 1)(2^31 - 2^16 + 1) = 2^62 + 1
  std::vector<Entry> e = {longE(TIFFTAG_IMAGEWIDTH, {16}),
                          longE(TIFFTAG_IMAGELENGTH, {16}),
                          shortE(TIFFTAG_BITSPERSAMPLE, {8, 8, 8, 8}),
                          shortE(TIFFTAG_COMPRESSION, {COMPRESSION_NONE}),
                          shortE(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_SEPARATED}),
                          shortE(TIFFTAG_SAMPLESPERPIXEL, {4}),
                          shortE(TIFFTAG_PLANARCONFIG, {PLANARCONFIG_SEPARATE}),
                          longE(TIFFTAG_TILEWIDTH, {tw}),
                          longE(TIFFTAG_TILELENGTH, {tl}),
                          longE(TIFFTAG_TILEOFFSETS, {kData, kData, kData, kData}),
                          longE(TIFFTAG_TILEBYTECOUNTS, {16, 16, 16, 16})};
  std::string in = dir.file("wrap.tif");
  writeFile(in, buildTiff(e, std::string(64, 'x')));
  RunResult r = run("pixdoc", {"-o", dir.file("wrap.pdf"), in});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.err.find("No support for " + in + ": image data of"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Error on decoding tile"), std::string::npos) << r.err;
}

// Group 4 data the codec reports as bad code words while still handing back
// rows: re-encoded, they would give a page of garbage under status 0.
TEST(PixdocHostile, CodecErrorsWhileDecodingAreFailures) {
  TempDir dir;
  const std::string garbage = hexBytes("3c 97 8b 21 5e ea 9a 79");
  std::vector<Entry> tiled = baseEntries(200, 64, 1, 1, COMPRESSION_CCITTFAX4, 0, 8);
  tiled.erase(tiled.begin() + 5);  // strip offsets
  tiled.erase(tiled.begin() + 6);  // rows per strip (shifted)
  tiled.pop_back();                // strip byte counts
  tiled.push_back(longE(TIFFTAG_TILEWIDTH, {208}));
  tiled.push_back(longE(TIFFTAG_TILELENGTH, {64}));
  tiled.push_back(longE(TIFFTAG_TILEOFFSETS, {kData}));
  tiled.push_back(longE(TIFFTAG_TILEBYTECOUNTS, {8}));
  struct Case {
    std::string id, bytes, message;
  } cases[] = {
      {"strip", buildTiff(baseEntries(200, 64, 1, 1, COMPRESSION_CCITTFAX4, 0, 8), garbage),
       "Error on decoding image data of %s"},
      {"tile", buildTiff(tiled, garbage), "Error on decoding tile 0 of %s"},
  };
  for (const Case& c : cases) {
    std::string in = dir.file("bad-g4.tif");
    writeFile(in, c.bytes);
    RunResult r = run("pixdoc", {"-n", "-o", dir.file("bad-g4.pdf"), in});
    EXPECT_EQ(r.status, 1) << c.id << ": " << r.describe();
    EXPECT_NE(r.err.find("Fax4Decode: Bad code word"), std::string::npos) << c.id << ": " << r.err;
    std::string msg = c.message;
    msg.replace(msg.find("%s"), 2, in);
    EXPECT_NE(r.err.find(msg), std::string::npos) << c.id << ": " << r.err;
    EXPECT_NE(r.err.find("An error occurred creating output PDF file"), std::string::npos) << c.id << ": " << r.err;
  }
}
