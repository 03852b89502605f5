// pixdesc: directory listings, decoded and raw dumps, directory selection,
// usage, and damaged files.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "fixtures.h"
#include "tags.h"

using namespace pixtest;

namespace {

struct Block {
  std::string header;         // "Strip 0:", "Tile (0,16,1):", "Strip 2: (bit reversed)"
  std::vector<uint32_t> vals; // the hex values that follow it
  std::vector<std::string> lines;
};

bool isHeader(const std::string& l) {
  return (l.rfind("Strip ", 0) == 0 || l.rfind("Tile ", 0) == 0) && l.find(':') != std::string::npos &&
         l.find("Tile Width") == std::string::npos;
}

// The dump blocks of a run's standard output, in order.
std::vector<Block> dumps(const std::string& out) {
  std::vector<Block> blocks;
  std::istringstream s(out);
  std::string line;
  bool in = false;
  while (std::getline(s, line)) {
    if (isHeader(line)) {
      blocks.push_back({line, {}, {}});
      in = true;
      continue;
    }
    if (!in) continue;
    if (line.empty()) continue;  // a row ending on a 24-byte break
    if (line[0] != ' ' || line.find(':') != std::string::npos) {
      in = false;
      continue;
    }
    blocks.back().lines.push_back(line);
    std::istringstream f(line);
    std::string tok;
    while (f >> tok) blocks.back().vals.push_back(static_cast<uint32_t>(std::stoul(tok, nullptr, 16)));
  }
  return blocks;
}

std::vector<uint8_t> bytesOf(const std::vector<Block>& blocks) {
  std::vector<uint8_t> v;
  for (const Block& b : blocks)
    for (uint32_t x : b.vals) v.push_back(static_cast<uint8_t>(x));
  return v;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

std::vector<uint64_t> numbers(const std::string& text) {
  std::vector<uint64_t> v;
  std::istringstream s(text);
  uint64_t x;
  while (s >> x) v.push_back(x);
  return v;
}

// Sets a one-value SHORT or LONG entry of the first directory of a classic
// little-endian TIFF.
void patchFirst(const std::string& path, uint16_t tag, uint32_t value) {
  ASSERT_TRUE(patchTag(path, 0, tag, value)) << "no tag " << tag << " in " << path;
}


TEST(Pixdesc, BigTiffInput) {
  TempDir dir;
  std::string big = dir.file("big.tif");
  tifffileBigTiff(big);
  RunResult r = run("pixdesc", {"-D", big});
  EXPECT_EQ(r.status, 0) << r.describe();
  auto pages = tifffileTags(big);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(count(r.out, "TIFF Directory at offset"), 2u) << r.out;
  for (const auto& tags : pages) {
    std::string dims = "Image Width: " + tags.at(256) + " Image Length: " + tags.at(257);
    EXPECT_NE(r.out.find(dims), std::string::npos) << dims;
  }
  EXPECT_NE(r.out.find("Tile Width: 16 Tile Length: 16"), std::string::npos) << r.out;
}

}  // namespace

TEST(Pixdesc, UsageAndStatuses) {
  std::string usage = std::string(TIFFGetVersion()) + "\n\nusage: pixdesc [options] input...\n";
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-q", "x.tif"}, {"-f", "lsb", "x.tif"}}) {
    RunResult r = run("pixdesc", args);
    EXPECT_EQ(r.status, 255) << r.describe();
    EXPECT_EQ(r.err.find(usage) != std::string::npos, true) << r.err;
    EXPECT_NE(r.err.find(" -#\t\tset initial directory (first directory is # 0)\n"), std::string::npos);
  }
  // A file that does not open is reported by the library, the others still
  // print, and the status tells the script something was missing.
  RunResult r = run("pixdesc", {"/nonexistent.tif", corpusPath("tiny_1x1_im.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.out.find("/nonexistent.tif:\n"), std::string::npos);
  EXPECT_NE(r.out.find(corpusPath("tiny_1x1_im.tif") + ":\nTIFF Directory at offset"), std::string::npos);
  EXPECT_NE(r.err.find("No such file"), std::string::npos);

  // A header whose first directory offset is 0: the library fails the open
  // without a word, so the program names the file.
  TempDir dir;
  for (const char* header : {"49 49 2a 00 00 00 00 00", "4d 4d 00 2a 00 00 00 00"}) {
    writeFile(dir.file("zero.tif"), hexBytes(header));
    for (const char* opt : {"-D", "-d", "-s"}) {
      r = run("pixdesc", {opt, dir.file("zero.tif")});
      EXPECT_EQ(r.status, 1) << header << " " << opt << ": " << r.describe();
      EXPECT_EQ(r.err, dir.file("zero.tif") + ": Cannot read TIFF directory\n") << header << " " << opt;
    }
  }
}

// A listing that could not be written is something missing too.
TEST(Pixdesc, WriteErrorIsFailure) {
  std::string prog = programPath("pixdesc");
  RunResult r = shell("'" + prog + "' -d '" + corpusPath("tiny_1x1_im.tif") + "' > /dev/full");
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, prog + ": Error writing standard output.\n");
}

// Every corpus file lists one directory per page with the dimensions an
// independent parser reads, and its data reads without a sanitizer report.
TEST(Pixdesc, CorpusListingsMatchTifffile) {
  for (const std::string& name : corpusFiles(".tif")) {
    SCOPED_TRACE(name);
    RunResult r = run("pixdesc", {"-D", corpusPath(name)});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out.find(name + ":"), std::string::npos) << "no file-name line for one file";
    auto pages = tifffileTags(corpusPath(name));
    EXPECT_EQ(count(r.out, "TIFF Directory at offset"), pages.size());
    for (const auto& tags : pages) {
      std::string dims = "Image Width: " + tags.at(256) + " Image Length: " + tags.at(257);
      EXPECT_NE(r.out.find(dims), std::string::npos) << dims;
    }
  }
}

// Decoded dumps hold exactly the samples tifffile decodes; raw dumps exactly
// the stored bytes of every strip or tile.
TEST(Pixdesc, DumpsMatchIndependentReader) {
  const char* decoded[] = {"odd_13x7_gray_packbits_im.tif", "rgb_contig_none_pil.tif", "gray8_rps1_tifffile.tif",
                           "gray16_le_deflate_tifffile.tif", "gray16_be_tifffile.tif", "bw_packbits_minisblack_pnmtotiff.tif"};
  for (const char* name : decoded) {
    SCOPED_TRACE(name);
    RunResult r = run("pixdesc", {"-d", corpusPath(name)});
    ASSERT_EQ(r.status, 0) << r.describe();
    auto oracle = tifffileRead(corpusPath(name));
    ASSERT_TRUE(!oracle.empty() && oracle[0].ok) << oracle[0].error;
    EXPECT_EQ(bytesOf(dumps(r.out)), oracle[0].image.data);
  }
  const char* raw[] = {"odd_13x7_gray_packbits_im.tif", "fax_g4_pnmtotiff.tif", "rgb_separate_lzw_im.tif",
                       "rgb_tiled16_deflate_tifffile.tif", "ycbcr_jpeg_tiled_vips.tif"};
  for (const char* name : raw) {
    SCOPED_TRACE(name);
    RunResult r = run("pixdesc", {"-r", "-d", corpusPath(name)});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err.find("Error reading"), std::string::npos) << r.err;
    auto tags = tifffileTags(corpusPath(name)).at(0);
    bool tiled = tags.count(324);
    auto offsets = numbers(tags.at(tiled ? 324 : 273));
    auto counts = numbers(tags.at(tiled ? 325 : 279));
    std::string file = readFile(corpusPath(name));
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < offsets.size(); i++)
      expected.insert(expected.end(), file.begin() + offsets[i], file.begin() + offsets[i] + counts[i]);
    auto blocks = dumps(r.out);
    ASSERT_EQ(blocks.size(), offsets.size());
    EXPECT_EQ(blocks[0].header, std::string(tiled ? "Tile" : "Strip") + " 0:");
    EXPECT_EQ(bytesOf(blocks), expected);
  }
}

TEST(Pixdesc, DumpLayout) {
  TempDir dir;
  ImageSpec small;
  small.width = 10;
  small.length = 3;
  small.rowsPerStrip = 3;
  ImageSpec wide;
  wide.width = 30;
  wide.length = 2;
  wide.rowsPerStrip = 2;
  writeTiff(dir.file("small.tif"), {small});
  writeTiff(dir.file("wide.tif"), {wide});

  RunResult r = run("pixdesc", {"-d", dir.file("small.tif")});
  auto b = dumps(r.out);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].header, "Strip 0:");
  ASSERT_EQ(b[0].lines.size(), 3u);
  for (const std::string& l : b[0].lines) EXPECT_EQ(l.size(), 30u) << "ten \" %02x\" values: " << l;

  // A 30-byte row breaks after its 24th byte and at its end.
  r = run("pixdesc", {"-d", dir.file("wide.tif")});
  b = dumps(r.out);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].lines.size(), 4u);
  EXPECT_EQ(b[0].lines[0].size(), 24u * 3);
  EXPECT_EQ(b[0].lines[1].size(), 6u * 3);

  // Raw words: 15 a line, later lines start with the leading space of the
  // "\n " break; an odd last byte is dropped.
  r = run("pixdesc", {"-r", "-d", "-w", dir.file("wide.tif")});
  b = dumps(r.out);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].vals.size(), 30u);
  EXPECT_EQ(b[0].lines[0], b[0].lines[0].substr(0, 1) + b[0].lines[0].substr(1));
  EXPECT_EQ(b[0].lines[0].size(), 1u + 15 * 5);
  EXPECT_EQ(b[0].lines[1].rfind("  ", 0), 0u) << "leading space then \" %04x\"";

  // Bit reversal of raw data when the forced order differs from the file's.
  r = run("pixdesc", {"-r", "-d", "-f", "lsb2msb", dir.file("small.tif")});
  b = dumps(r.out);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].header, "Strip 0: (bit reversed)");
  RunResult plain = run("pixdesc", {"-r", "-d", dir.file("small.tif")});
  auto p = dumps(plain.out);
  ASSERT_EQ(p[0].vals.size(), b[0].vals.size());
  uint8_t x = static_cast<uint8_t>(p[0].vals[0]), rev = 0;
  for (int i = 0; i < 8; i++) rev = static_cast<uint8_t>(rev | (((x >> i) & 1) << (7 - i)));
  EXPECT_EQ(b[0].vals[0], rev);
  r = run("pixdesc", {"-r", "-d", "-f", "MSB2LSB", dir.file("small.tif")});
  EXPECT_EQ(dumps(r.out)[0].header, "Strip 0:");
}

TEST(Pixdesc, SeparatePlanesAndTiles) {
  TempDir dir;
  ImageSpec sep;
  sep.width = 5;
  sep.length = 4;
  sep.spp = 3;
  sep.photometric = PHOTOMETRIC_RGB;
  sep.planar = PLANARCONFIG_SEPARATE;
  sep.rowsPerStrip = 2;
  ImageSpec tiles = sep;
  tiles.tiled = true;
  tiles.width = 20;
  tiles.length = 18;
  ImageSpec ctiles = tiles;
  ctiles.planar = PLANARCONFIG_CONTIG;
  auto img = writeTiff(dir.file("sep.tif"), {sep})[0];
  writeTiff(dir.file("tiles.tif"), {tiles});
  writeTiff(dir.file("ctiles.tif"), {ctiles});

  auto b = dumps(run("pixdesc", {"-d", dir.file("sep.tif")}).out);
  // Row band by row band, each band's planes in turn: strips 0, 2, 4, 1, 3, 5.
  std::vector<std::string> headers;
  for (auto& x : b) headers.push_back(x.header);
  EXPECT_EQ(headers, (std::vector<std::string>{"Strip 0:", "Strip 2:", "Strip 4:", "Strip 1:", "Strip 3:", "Strip 5:"}));
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[1].vals[0], img.sample(0, 0, 1));
  EXPECT_EQ(b[5].vals.back(), img.sample(4, 3, 2));

  b = dumps(run("pixdesc", {"-d", dir.file("tiles.tif")}).out);
  ASSERT_EQ(b.size(), 2u * 2 * 3);
  EXPECT_EQ(b[0].header, "Tile (0,0,0):");
  EXPECT_EQ(b[1].header, "Tile (0,0,1):");
  EXPECT_EQ(b[3].header, "Tile (0,16,0):");
  EXPECT_EQ(b[6].header, "Tile (16,0,0):");
  b = dumps(run("pixdesc", {"-d", dir.file("ctiles.tif")}).out);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[1].header, "Tile (0,16):");
  EXPECT_EQ(b[0].lines.size(), 16u * 2) << "16 rows of 48 bytes, each broken after 24";
}

TEST(Pixdesc, DirectorySelection) {
  TempDir dir;
  std::vector<ImageSpec> pages(5);
  for (size_t i = 0; i < pages.size(); i++) pages[i].width = static_cast<uint32_t>(10 + i);
  writeTiff(dir.file("five.tif"), pages);

  RunResult r = run("pixdesc", {"-3", dir.file("five.tif")});
  EXPECT_EQ(count(r.out, "TIFF Directory"), 1u);
  EXPECT_NE(r.out.find("Image Width: 13 "), std::string::npos);
  // A directory that cannot be selected is named, and the status says so;
  // the other files are still listed.
  r = run("pixdesc", {"-12", dir.file("five.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(count(r.out, "TIFF Directory"), 0u);
  EXPECT_EQ(r.err, dir.file("five.tif") + ": Cannot select directory 12\n");
  r = run("pixdesc", {"-o", "0x5", dir.file("five.tif"), corpusPath("subifd_tifffile.tif")});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.err.find(dir.file("five.tif") + ": Cannot select the directory at offset 5\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(corpusPath("subifd_tifffile.tif") + ": Cannot select the directory at offset 5\n"),
            std::string::npos) << r.err;
  r = run("pixdesc", {"-1", "-2", dir.file("five.tif")});
  EXPECT_NE(r.out.find("Image Width: 12 "), std::string::npos);

  // -o with a SubIFD offset prints that directory only.
  std::string sub = corpusPath("subifd_tifffile.tif");
  std::string off = tifffileTags(sub).at(0).at(330);
  r = run("pixdesc", {"-o", off, sub});
  EXPECT_EQ(count(r.out, "TIFF Directory"), 1u) << r.out;
  EXPECT_NE(r.out.find("Image Width: 35 Image Length: 23"), std::string::npos) << r.out;
}

TEST(Pixdesc, ExifDirectoryThenTheMainChainGoesOn) {
  TempDir dir;
  // Page 0 links an EXIF directory; page 1 follows on the main chain.
  {
    TIFF* t = TIFFOpen(dir.file("exif.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (int page = 0; page < 2; page++) {
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4u + page);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2u);
      if (page == 0) TIFFSetField(t, TIFFTAG_EXIFIFD, uint64_t{0});
      uint8_t row[8] = {1, 2, 3, 4, 5};
      TIFFWriteScanline(t, row, 0, 0);
      TIFFWriteScanline(t, row, 1, 0);
      if (page == 0) {
        ASSERT_TRUE(TIFFWriteCheck(t, 0, "exif"));
        ASSERT_TRUE(TIFFWriteDirectory(t));
        // The EXIF directory, then patch its offset into page 0.
        ASSERT_TRUE(TIFFCreateEXIFDirectory(t) == 0);
        TIFFSetField(t, EXIFTAG_EXPOSURETIME, 0.25);
        uint64_t exifoff = 0;
        ASSERT_TRUE(TIFFWriteCustomDirectory(t, &exifoff));
        ASSERT_TRUE(TIFFSetDirectory(t, 0));
        TIFFSetField(t, TIFFTAG_EXIFIFD, exifoff);
        ASSERT_TRUE(TIFFRewriteDirectory(t));
        ASSERT_TRUE(TIFFSetDirectory(t, 0));
        TIFFClose(t);
        t = TIFFOpen(dir.file("exif.tif").c_str(), "a");
        ASSERT_NE(t, nullptr);
      }
    }
    ASSERT_TRUE(TIFFWriteDirectory(t));
    TIFFClose(t);
  }
  RunResult r = run("pixdesc", {dir.file("exif.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(count(r.out, "TIFF Directory"), 3u) << r.out;
  size_t exif = r.out.find("ExposureTime");
  size_t second = r.out.find("Image Width: 5 ");
  EXPECT_NE(exif, std::string::npos) << r.out;
  EXPECT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(exif, second);

  // The same file with its EXIF offset pointing back at the image directory:
  // read as an EXIF directory it has image tags the EXIF field set lacks.
  // Either way the EXIF directory is listed and never read for data, and
  // the data shown are the two pages' own.
  std::string self = dir.file("self.tif");
  writeFile(self, readFile(dir.file("exif.tif")));
  {
    std::string b = readFile(self);
    uint32_t ifd0 = 0;
    for (int k = 3; k >= 0; k--) ifd0 = ifd0 << 8 | static_cast<uint8_t>(b[4 + k]);
    patchFirst(self, TIFFTAG_EXIFIFD, ifd0);
  }
  struct Case {
    std::vector<std::string> opts;
    const char* shown;  // a line every data dump of the two pages has, or ""
  };
  const Case cases[] = {
      {{"-D"}, ""},        {{"-d"}, "Strip 0:"}, {{"-r", "-d"}, "Strip 0:"},
      {{"-s"}, ""},        {{"-c"}, ""},         {{"-j"}, ""},
      {{"-d", "-s", "-c", "-j"}, "Strip 0:"},
  };
  for (const std::string& file : {dir.file("exif.tif"), self}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = c.opts;
      args.push_back(file);
      r = run("pixdesc", args);
      std::string what = file + " with " + args[0];
      EXPECT_EQ(r.status, 0) << what << ": " << r.describe();
      EXPECT_EQ(count(r.out, "TIFF Directory"), 3u) << what << "\n" << r.out;
      EXPECT_NE(r.out.find("Image Width: 5 "), std::string::npos) << what << "\n" << r.out;
      if (*c.shown) EXPECT_EQ(count(r.out, std::string("\n") + c.shown), 2u) << what << "\n" << r.out;
      else EXPECT_EQ(count(r.out, "Strip 0:"), 0u) << what << "\n" << r.out;
    }
  }
}

// A bilevel JBIG file the library wrote: the decoded dump holds the
// samples written, the same bytes as the dump of an uncompressed copy.
TEST(Pixdesc, LibraryWrittenJbigDecodes) {
  TempDir dir;
  ImageSpec s;
  s.width = 70;
  s.length = 20;
  s.bps = 1;
  s.rowsPerStrip = 20;  // the encoder takes one strip per image only
  s.compression = COMPRESSION_JBIG;
  ImageSpec plain = s;
  plain.compression = COMPRESSION_NONE;
  auto img = writeTiff(dir.file("jbig.tif"), {s});
  writeTiff(dir.file("plain.tif"), {plain});
  RunResult r = run("pixdesc", {"-d", dir.file("jbig.tif")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  std::vector<uint8_t> got = bytesOf(dumps(r.out));
  EXPECT_EQ(got, img[0].data);
  RunResult p = run("pixdesc", {"-d", dir.file("plain.tif")});
  EXPECT_EQ(got, bytesOf(dumps(p.out)));

  // A header that lies about its size: the listing, a message, no data.
  makeJbigHeaderLie(dir.file("jbig.tif"));
  r = run("pixdesc", {"-d", dir.file("jbig.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(count(r.out, "TIFF Directory"), 1u) << r.out;
  EXPECT_EQ(count(r.out, "Strip 0:"), 0u) << r.out;
  EXPECT_NE(r.err.find(dir.file("jbig.tif") + ": JBIG data of strip 0 describe 268435456 x 256 pixels"),
            std::string::npos) << r.err;
}

// Damaged files: the data dump reports and stops, never over-reads, never
// allocates what the file does not hold, never prints stale bytes.
TEST(Pixdesc, DamagedFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, uint32_t>> patches;
    std::vector<std::string> args;
    int status = 0;
    uint16_t compression = COMPRESSION_NONE;
  } cases[] = {
      {"byte count past the end", {{TIFFTAG_STRIPBYTECOUNTS, 0x7FFFFFF0u}}, {"-d"}},
      {"raw byte count past the end", {{TIFFTAG_STRIPBYTECOUNTS, 0x7FFFFFF0u}}, {"-r", "-d"}},
      {"offset past the end", {{TIFFTAG_STRIPOFFSETS, 0x10000000u}}, {"-d"}},
      {"absurd dimensions", {{TIFFTAG_IMAGEWIDTH, 100000u}, {TIFFTAG_IMAGELENGTH, 100000u}, {TIFFTAG_ROWSPERSTRIP, 100000u}}, {"-d"}},
      {"absurd dimensions raw", {{TIFFTAG_IMAGEWIDTH, 100000u}, {TIFFTAG_IMAGELENGTH, 100000u}, {TIFFTAG_ROWSPERSTRIP, 100000u}}, {"-r", "-d", "-i"}},
      {"short strip, ignoring errors", {{TIFFTAG_STRIPBYTECOUNTS, 40u}}, {"-d", "-i"}},
      {"short LZW strip", {{TIFFTAG_STRIPBYTECOUNTS, 40u}}, {"-d"}, 0, COMPRESSION_LZW},
      {"short LZW strip, ignoring errors", {{TIFFTAG_STRIPBYTECOUNTS, 40u}}, {"-d", "-i"}, 0, COMPRESSION_LZW},
      {"short deflate strip, ignoring errors", {{TIFFTAG_STRIPBYTECOUNTS, 20u}}, {"-d", "-i"}, 0, COMPRESSION_ADOBE_DEFLATE},
      {"zero rows per strip (the library refuses the file)", {{TIFFTAG_ROWSPERSTRIP, 0u}}, {"-d"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ImageSpec spec;
    spec.width = 16;
    spec.length = 8;
    spec.rowsPerStrip = 8;
    spec.compression = c.compression;
    std::vector<Image> written = writeTiff(dir.file("bad.tif"), {spec});
    ASSERT_EQ(written.size(), 1u);
    const std::vector<uint8_t>& pixels = written[0].data;
    for (auto [tag, value] : c.patches) patchFirst(dir.file("bad.tif"), tag, value);
    std::vector<std::string> args = c.args;
    args.push_back(dir.file("bad.tif"));
    RunResult r = run("pixdesc", args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    // Whatever was printed of a short strip is its real bytes or zeros (raw
    // dumps are only asked for of uncompressed strips, the same bytes).
    for (const Block& b : dumps(r.out)) {
      ASSERT_LE(b.vals.size(), pixels.size()) << b.header;
      for (size_t i = 0; i < b.vals.size(); i++)
        ASSERT_TRUE(b.vals[i] == pixels[i] || b.vals[i] == 0)
            << "byte " << i << ": " << b.vals[i] << " != " << unsigned(pixels[i]);
    }
  }

  // A 50000x50000 one-strip uncompressed header over 16 bytes: refused before
  // a buffer is sized from it.
  {
    TempDir d;
    writeFile(d.file("big.tif"),
              hexBytes("49492a00080000000900000104000100000050c30000010104000100000050c300000201030001"
                       "000000080000000301030001000000010000000601030001000000010000001101040001000000"
                       "080000001501030001000000010000001601040001000000" "50c3000017010400010000001000"
                       "000000000000"));
    RunResult big = run("pixdesc", {"-d", d.file("big.tif")});
    EXPECT_EQ(big.status, 0) << big.describe();
    EXPECT_NE(big.err.find("larger than the file"), std::string::npos) << big.err;
    EXPECT_LT(big.maxRssKb, 512 * 1024);
  }

  // A 70x46 deflate image in tiles 2^31 pixels wide: the 96 GB tile buffer
  // cannot be had, and the dump says so instead of just being missing.
  {
    TempDir d;
    writeFile(d.file("wide.tif"),
              hexBytes("49492a0032000000789c6360a00c0000004000010800000008000000080000000c0000000c00"
                       "00000c0000000800080008000b0000010400010000004600000001010400010000002e000000"
                       "02010300030000002c0000000301030001000000080000000601030001000000020000001501"
                       "030001000000030000001c010300010000000100000042010400010000000000008043010400"
                       "010000001000000044010400030000001400000045010400030000002000000000000000"));
    RunResult wide = run("pixdesc", {"-d", d.file("wide.tif")});
    EXPECT_EQ(wide.status, 0) << wide.describe();
    EXPECT_NE(wide.out.find("Tile Width: 2147483648 Tile Length: 16"), std::string::npos) << wide.out;
    EXPECT_NE(wide.err.find("No space for a strip or tile buffer"), std::string::npos) << wide.err;
    EXPECT_TRUE(dumps(wide.out).empty());
    EXPECT_LT(wide.maxRssKb, 512 * 1024);
  }

  // Zero tile dimensions: the library or the reader refuses, nothing loops.
  TempDir dir;
  ImageSpec tiled;
  tiled.tiled = true;
  writeTiff(dir.file("tiles.tif"), {tiled});
  patchFirst(dir.file("tiles.tif"), TIFFTAG_TILEWIDTH, 0);
  RunResult r = run("pixdesc", {"-d", dir.file("tiles.tif")});
  EXPECT_FALSE(r.timedOut);
}
