// pixdoc's documents: every corpus TIFF it accepts becomes a PDF that qpdf
// accepts and that renders to the TIFF's own pixels; passthrough streams are
// the input's bytes; object numbering, page order, page sizes, orientation
// and colour spaces; the same bytes to a file and to a pipe.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "fixtures.h"

using namespace pixtest;

namespace {

// ------------------------------------------------------------ helpers

struct Pdf {
  // Exit status and captured output of the pixdoc run. It is filled for refused inputs too, so a
  // refusal test reads status and err here while bytes stays empty.
  RunResult r;
  // Points at a file in the caller's TempDir, which must outlive the Pdf. The helpers that take a
  // path read the file as it is at that moment, not the snapshot in bytes.
  std::string path;
  // The whole PDF as read right after the run, or empty when the run left no file at path.
  std::string bytes;
};

// Runs pixdoc with the options first, then -o and the output path, then the input. The default
// name is reused, so a second call in the same directory replaces the first call's file. A test
// that still needs the first file must pass another name, as the j.pdf and again.pdf calls do.
Pdf convert(const TempDir& dir, const std::string& input, std::vector<std::string> opts = {},
            const std::string& name = "out.pdf") {
  Pdf p;
  p.path = dir.file(name);
  // Removes the output of an earlier call under the same name. Otherwise a run that writes nothing
  // would leave the old PDF in place, and bytes would describe the previous case.
  std::remove(p.path.c_str());
  opts.push_back("-o");
  opts.push_back(p.path);
  opts.push_back(input);
  p.r = run("pixdoc", opts);
  if (fileExists(p.path)) p.bytes = readFile(p.path);
  return p;
}

// The object number of a page and its MediaBox in the order left, bottom, right, top. Tests check
// that mediabox has four entries before reading entries 2 and 3, which are the page width and
// height because the origin is 0 0.
struct PageInfo {
  int obj = 0;
  std::vector<double> mediabox;
};

// One image object. A tiled page yields several entries with the same page index, which counts
// from 0. Names in cs and filter keep their PDF slash, as in /DCTDecode, and a stream without a
// filter is reported as none.
struct ImageInfo {
  int page = 0, obj = 0, width = 0, height = 0, bpc = 0;
  std::string cs, filter;
};

// The report of pdfcheck.py in parsed form. The defaults are the failing values: ok starts false
// and tiffmagic true, so a script that stops early or prints nothing can't pass for a good result.
struct Check {
  std::string out;
  std::string version;
  int objects = 0;
  bool tiffmagic = true;
  bool ok = false;
  std::vector<PageInfo> pages;
  std::vector<ImageInfo> images;
};

// Runs the script's check command and parses its output line by line, choosing the fields by the
// first word. Lines with another first word are ignored here but stay in out, which the tests
// print on failure. The path goes to the shell in single quotes, so it must not contain one
// itself.
Check pdfCheck(const std::string& path) {
  Check c;
  c.out = shell(python() + " '" + oraclePath("pdfcheck.py") + "' check '" + path + "'").out;
  std::istringstream lines(c.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Each line gets a stream of its own, so a field missing from one line can't be taken from the
    // next.
    std::istringstream w(line);
    std::string key, word;
    w >> key;
    if (key == "version") w >> c.version;
    else if (key == "objects") w >> c.objects;
    else if (key == "tiffmagic") { w >> word; c.tiffmagic = word == "yes"; }
    else if (key == "ok") c.ok = true;
    else if (key == "page") {
      PageInfo p;
      int index;
      // The index is read only to step over it, and the two reads into word step over labels.
      // Pages are kept in the order of the report, so pages[i] relies on that order.
      w >> index >> word >> p.obj >> word;
      // Reads numbers until the line ends or something is not a number. A damaged box therefore
      // ends up with fewer than four entries, which the size checks in the tests catch.
      double v;
      while (w >> v) p.mediabox.push_back(v);
      c.pages.push_back(p);
    } else if (key == "image") {
      ImageInfo i;
      // Values and labels alternate, and every read into word discards a label. If the script's
      // line changes its order, this chain must change with it, since the labels are not compared
      // with anything.
      w >> i.page >> word >> i.obj >> word >> i.width >> word >> i.height >> word >> i.bpc >> word >> i.cs >>
          word >> i.filter;
      c.images.push_back(i);
    }
  }
  return c;
}

// "" when page `page` of the PDF renders as directory `tdir` of the TIFF
// (mean absolute difference at most `tol`, exact for 0), else the report.
std::string renderDiff(const std::string& pdf, int page, const std::string& tiff, int tdir, double tol,
                       const std::string& renderer = "auto") {
  // Formats the tolerance in its short form: 0 becomes 0 and 1.5 becomes 1.5, where std::to_string
  // would give 1.500000.
  char t[32];
  snprintf(t, sizeof t, "%g", tol);
  std::string out = shell(python() + " '" + oraclePath("pdfcheck.py") + "' render '" + pdf + "' " +
                          std::to_string(page) + " '" + tiff + "' " + std::to_string(tdir) + " " + t + " " +
                          renderer)
                        .out;
  return out.size() >= 3 && out.compare(out.size() - 3, 3, "ok\n") == 0 ? "" : out;
}

// Compares the decoded stream of one image object with the stored samples of a TIFF directory. No
// renderer takes part, so colour conversion and scaling can't hide or cause a difference. It takes
// an object number where renderDiff takes a page index, and has no tolerance. An output that ends
// in ok is returned as the empty string.
std::string samplesDiff(const std::string& pdf, int obj, const std::string& tiff, int tdir) {
  std::string out = shell(python() + " '" + oraclePath("pdfcheck.py") + "' samples '" + pdf + "' " +
                          std::to_string(obj) + " '" + tiff + "' " + std::to_string(tdir))
                        .out;
  return out.size() >= 3 && out.compare(out.size() - 3, 3, "ok\n") == 0 ? "" : out;
}

// Fetches a stream with its filters still applied. That lets the passthrough tests compare it byte
// for byte with what rawChunks reads from the TIFF; the decoded data would be equal after a
// re-encoding too.
std::string rawStream(const std::string& pdf, int obj) {
  return shell("qpdf --show-object=" + std::to_string(obj) + " --raw-stream-data '" + pdf + "'").out;
}

// Raw strip or tile bytes as stored in the input, and JPEGTables.
struct RawData {
  // One entry per strip or tile in the file's own numbering, still compressed.
  std::vector<std::string> chunks;
  // The JPEGTables field, a short JPEG stream of its own with start and end markers. Empty when
  // the directory has no such tag.
  std::string tables;
};

// Reads the compressed chunks of one directory without decoding them. If the file can't be opened
// or the directory doesn't exist, the result is empty, so callers assert the number of chunks
// before they index into it.
RawData rawChunks(const std::string& tiff, int tdir) {
  RawData d;
  TIFF* t = TIFFOpen(tiff.c_str(), "r");
  if (!t) return d;
  if (TIFFSetDirectory(t, static_cast<tdir_t>(tdir))) {
    bool tiled = TIFFIsTiled(t);
    uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    // The library hands out a pointer to its own array of byte counts. It is not freed here and is
    // valid only while the file is open. If the tag can't be read it stays null, and the loop
    // below does not run.
    uint64_t* counts = nullptr;
    TIFFGetField(t, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
    for (uint32_t i = 0; counts && i < n; i++) {
      std::string buf(static_cast<size_t>(counts[i]), '\0');
      // The raw readers return the bytes as stored, with neither decompression nor bit reversal.
      // The fill order test depends on this when it reverses the bits itself.
      tmsize_t got = tiled ? TIFFReadRawTile(t, i, buf.data(), static_cast<tmsize_t>(buf.size()))
                           : TIFFReadRawStrip(t, i, buf.data(), static_cast<tmsize_t>(buf.size()));
      // A failed read returns -1 and becomes an empty chunk. The entry is still added, so chunk i
      // keeps belonging to strip or tile i.
      buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
      d.chunks.push_back(buf);
    }
    // The library fills a 32-bit length and a pointer to its own memory through variable
    // arguments, so these two types must match exactly. The bytes are copied into d.tables before
    // TIFFClose releases them.
    uint32_t len = 0;
    void* tables = nullptr;
    if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &len, &tables) && tables)
      d.tables.assign(static_cast<const char*>(tables), len);
  }
  TIFFClose(t);
  return d;
}

// Mirrors the bit order within each byte and leaves the order of the bytes alone. Applying it
// twice gives the input back.
std::string reverseBits(std::string s) {
  for (char& c : s) {
    auto b = static_cast<unsigned char>(c);
    unsigned char r = 0;
    // Moves bit i to bit 7 - i. For example 0x16, binary 00010110, becomes 01101000, which is
    // 0x68.
    for (int i = 0; i < 8; i++) r = static_cast<unsigned char>(r | (((b >> i) & 1) << (7 - i)));
    c = static_cast<char>(r);
  }
  return s;
}

// Replaces the creation date and the file identifier with fixed text, so that two runs can be
// compared in everything else. The replacements are shorter than the originals and shift the
// following bytes, so the cross-reference offsets no longer fit: use the result for comparison
// only, not as a PDF.
std::string mask(std::string pdf) {
  // Matches only a date of exactly 14 digits followed by the closing parenthesis, such as
  // (D:20240101120000). A date with a time zone suffix would stay as it is and show up as a
  // difference.
  pdf = std::regex_replace(pdf, std::regex(R"(\(D:\d{14}\))"), "(D:DATE)");
  return std::regex_replace(pdf, std::regex(R"(/ID\[<[0-9A-F]{32}><[0-9A-F]{32}>\])"), "/ID[MASKED]");
}

// Smooth pixels for lossy codecs (noise would make every tolerance
// meaningless).
Image smoothPixels(uint32_t w, uint32_t l, uint16_t spp, uint16_t bps = 8) {
  // Sample 0 rises from left to right, sample 1 from top to bottom and sample 2 along the
  // diagonal, so a swap of channels or axes changes the picture clearly. A fourth sample falls
  // from a quarter of the range towards zero.
  Image img;
  img.width = w;
  img.length = l;
  img.spp = spp;
  img.bps = bps;
  img.data.assign(img.rowBytes() * l, 0);
  // The largest sample value, 255 for 8 bits and 1 for 1 bit. The shift is done in 64 bits, so
  // 16-bit and 32-bit depths don't overflow.
  uint64_t maxv = (uint64_t{1} << bps) - 1;
  for (uint32_t y = 0; y < l; y++)
    for (uint32_t x = 0; x < w; x++)
      for (uint16_t s = 0; s < spp; s++) {
        // Each ratio is below 1 because x < w and y < l, so the value rounded below can't exceed
        // maxv.
        double v = s == 0 ? double(x) / w : s == 1 ? double(y) / l : double(x + y) / (w + l);
        if (s == 3) v = 0.25 * (1 - v);
        // Adding 0.5 before the cast rounds to the nearest value. With 64 columns and 1 bit,
        // column 31 gives 0.484 + 0.5 and becomes 0, while column 32 gives 0.5 + 0.5 and becomes
        // 1.
        img.setSample(x, y, s, static_cast<uint64_t>(v * maxv + 0.5));
      }
  return img;
}

// A colour map without jumps between neighbouring entries, for palettes
// that go through JPEG.
std::function<void(TIFF*)> smoothColormap(uint16_t bps) {
  // The depth is captured by value because the function object is called later, from within
  // writeTiff. The depth must equal the spec's bps: the library reads 2^bps entries from each of
  // the three pointers, and a larger spec depth would read past the end of map.
  return [bps](TIFF* t) {
    size_t n = size_t{1} << bps;
    std::vector<uint16_t> map(3 * n);
    // Red rises from 0 to 65535, green falls from 65535 to 0, and blue rises from 16384 to 49151.
    // Neighbouring indices therefore have close colours, and a small JPEG error stays small.
    for (size_t i = 0; i < n; i++) {
      double v = n > 1 ? double(i) / double(n - 1) : 0;
      map[i] = static_cast<uint16_t>(65535 * v);
      map[n + i] = static_cast<uint16_t>(65535 * (1 - v));
      map[2 * n + i] = static_cast<uint16_t>(32767 * v + 16384);
    }
    // The three planes lie one after another in map, n entries each. The library copies them, so
    // the local vector may go away when this function returns.
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  };
}

// Sets only what makes a page RGB; tiling, strips, planes and seed keep the defaults of ImageSpec
// and are changed by the callers. Adding a fourth sample later without setting extraSamples makes
// a page that pixdoc reads as inverse CMYK.
ImageSpec rgbSpec(uint32_t w, uint32_t l, uint16_t compression = COMPRESSION_NONE) {
  ImageSpec s;
  s.width = w;
  s.length = l;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.compression = compression;
  return s;
}

// Min-is-white is the default because it is the usual sense for fax data, where a 0 bit stands for
// a white pixel.
ImageSpec bilevelSpec(uint32_t w, uint32_t l, uint16_t compression, uint16_t photometric = PHOTOMETRIC_MINISWHITE) {
  ImageSpec s;
  s.width = w;
  s.length = l;
  s.bps = 1;
  s.photometric = photometric;
  s.compression = compression;
  return s;
}

// ------------------------------------------------------------ the corpus

struct CorpusCase {
  // Bare name in the corpus directory, compared with the directory listing by content.
  const char* file;
  int pages;              // 0: refused
  double tol;             // render tolerance (mean absolute difference); 0 exact; <0 no render check
  // Must be set when pages is 0, because the test appends it to a std::string, which a null
  // pointer may not be used for.
  const char* refusal;    // message after "No support for FILE with "
  // Looks at the first image of the PDF and directory 0 only, so it suits files whose first page
  // becomes a single image.
  bool samples = false;   // also compare the decoded stream with the stored samples
};

// Every corpus TIFF, with what the converter must make of it. Lossy
// renders (JPEG, colour conversions) carry a tolerance; everything else
// must be exact.
const CorpusCase kCorpus[] = {
    {"bigtiff_im.tif", 1, 0, nullptr},
    {"bw_none_miniswhite_pnmtotiff.tif", 1, 0, nullptr},
    {"bw_packbits_minisblack_pnmtotiff.tif", 1, 0, nullptr},
    {"cielab_im.tif", 1, 3, nullptr, true},  // against a numpy CIE L*a*b* to sRGB conversion
    {"cmyk_inkset1_im.tif", 1, 15, nullptr, true},  // viewers convert DeviceCMYK each their own way
    {"fax_g3_1d_pnmtotiff.tif", 1, 0, nullptr},
    {"fax_g3_2d_fill_pnmtotiff.tif", 1, 0, nullptr},
    {"fax_g3_3pages_gs.tif", 3, 0, nullptr},
    {"fax_g4_fill2_im.tif", 1, 0, nullptr},
    {"fax_g4_pnmtotiff.tif", 1, 0, nullptr},
    {"float32_deflate_pred3_im.tif", 0, 0, "32 bits per sample"},
    {"gray16_be_tifffile.tif", 0, 0, "16 bits per sample"},
    {"gray16_le_deflate_tifffile.tif", 0, 0, "16 bits per sample"},
    {"gray4_none_pnmtotiff.tif", 1, 0, nullptr, true},
    {"gray8_lzw_nopred_onestrip_im.tif", 1, 0, nullptr},
    {"gray8_lzw_pred2_vips.tif", 1, 0, nullptr},
    {"gray8_rps1_tifffile.tif", 1, 0, nullptr, true},
    {"meta_icc_rescm_tifffile.tif", 1, 1, nullptr},  // the renderer may apply the profile
    {"meta_resinch_orient6_im.tif", 1, 0, nullptr},
    {"multipage_4kinds_im.tif", 4, 0, nullptr},
    {"odd_13x7_gray_packbits_im.tif", 1, 0, nullptr, true},
    {"palette8_lzw_im.tif", 1, 0, nullptr},
    {"rgb16_be_tifffile.tif", 0, 0, "16 bits per sample"},
    {"rgb16_le_im.tif", 0, 0, "16 bits per sample"},
    {"rgb_contig_none_pil.tif", 1, 0, nullptr, true},
    {"rgb_separate_lzw_im.tif", 1, 0, nullptr},
    {"rgb_tiled16_deflate_tifffile.tif", 1, 0, nullptr},
    {"rgb_tiled256_lzw_gm.tif", 1, 0, nullptr},
    {"rgba_assoc_tifffile.tif", 1, 0, nullptr, true},
    {"rgba_unassoc_im.tif", 1, 0, nullptr},
    {"subifd_tifffile.tif", 1, 0, nullptr},
    {"tiny_1x1_im.tif", 1, 4, nullptr},  // CalRGB, and too small for mutool
    {"ycbcr_jpeg_strips_gm.tif", 1, 1.5, nullptr},  // merged strips: chroma upsampling across strip seams
    {"ycbcr_jpeg_tiled_vips.tif", 1, 1.5, nullptr},
    {"ycbcr_none_sub22_struct.tif", 1, 1, nullptr},
};

// Walks the files of the directory, not the table. A new corpus file without a row therefore fails
// the test, but a row whose file has gone is not noticed.
TEST(PixdocCorpus, EveryTiffBecomesAFaithfulPdfOrIsRefused) {
  TempDir dir;
  for (const std::string& name : corpusFiles(".tif")) {
    const CorpusCase* c = nullptr;
    for (const CorpusCase& k : kCorpus)
      if (name == k.file) c = &k;
    // A failure that doesn't stop the test, so one run names all the files that lack a row.
    if (!c) {
      ADD_FAILURE() << name << " is not classified in this table";
      continue;
    }
    std::string in = corpusPath(name);
    Pdf p = convert(dir, in);
    // A refused file needs exit status 1 and the full message with its path, for example No
    // support for PATH with 16 bits per sample. The checks on the PDF are skipped.
    if (c->pages == 0) {
      EXPECT_EQ(p.r.status, 1) << name << ": " << p.r.describe();
      std::string msg = std::string("No support for ") + in + " with " + c->refusal;
      EXPECT_NE(p.r.err.find(msg), std::string::npos) << name << ": expected \"" << msg << "\" in\n" << p.r.err;
      continue;
    }
    ASSERT_EQ(p.r.status, 0) << name << ": " << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << name << ": " << k.out;
    ASSERT_EQ(static_cast<int>(k.pages.size()), c->pages) << name << ": " << k.out;
    // A negative tolerance ends the loop before its first step. Page i is compared with directory
    // i, so this table can hold only files whose pages come out in directory order with none left
    // out.
    for (int i = 0; c->tol >= 0 && i < c->pages; i++) {
      EXPECT_EQ(renderDiff(p.path, i, in, i, c->tol), "") << name << " page " << i;
    }
    if (c->samples) {
      ASSERT_FALSE(k.images.empty()) << name;
      EXPECT_EQ(samplesDiff(p.path, k.images[0].obj, in, 0), "") << name;
    }
  }
}

// Renders the first page with Ghostscript and zero tolerance. A mistake that the usual renderer
// happens to forgive would show here.
TEST(PixdocCorpus, SecondRendererAgreesOnLosslessPages) {
  TempDir dir;
  // Files without WhitePoint: Ghostscript draws them exactly too.
  for (const char* name : {"rgb_contig_none_pil.tif", "gray8_rps1_tifffile.tif", "fax_g4_fill2_im.tif",
                           "rgb_tiled16_deflate_tifffile.tif", "bw_none_miniswhite_pnmtotiff.tif",
                           "fax_g3_3pages_gs.tif"}) {
    std::string in = corpusPath(name);
    Pdf p = convert(dir, in);
    ASSERT_EQ(p.r.status, 0) << name << ": " << p.r.describe();
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0, "gs"), "") << name;
  }
}

// ------------------------------------------------------------ structure

TEST(PixdocStructure, OnePageHasEightObjectsAndExactXref) {
  TempDir dir;
  std::string in = dir.file("g.tif");
  writeTiff(in, {ImageSpec{}});
  // Fixes the creation date, so that the second conversion below can be compared byte for byte
  // without mask.
  Pdf p = convert(dir, in, {"-e", "20200101000000"});
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  // Three objects for the document, three for the page and two for its image.
  EXPECT_EQ(k.objects, 8);
  EXPECT_EQ(p.bytes.substr(0, 16), std::string("%PDF-1.1 \n%\xe2\xe3\xcf\xd3\n", 16));
  // Nine entries: the free entry 0 and the eight objects. The spaces before the line ends belong
  // to the expected text, since a cross-reference entry must be exactly 20 bytes long.
  EXPECT_NE(p.bytes.find("xref\n0 9 \n0000000000 65535 f \n0000000016 00000 n \n"), std::string::npos);
  EXPECT_NE(p.bytes.find("/Kids [ 4 0 R ] \n/Count 1 \n>> \n"), std::string::npos);
  // Size is the highest object number plus one, so 8 objects give 9.
  EXPECT_NE(p.bytes.find("\n/Size 9\n/Root 1 0 R \n/Info 2 0 R \n/ID[<"), std::string::npos);
  EXPECT_EQ(p.bytes.substr(p.bytes.size() - 7), "\n%%EOF\n");
  ASSERT_EQ(k.images.size(), 1u);
  // Objects 4 to 6 belong to the page, so its image is object 7. Many tests below rely on this
  // number for a first page without extra objects.
  EXPECT_EQ(k.images[0].obj, 7);
  EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "");
  // The same input twice gives the same bytes (fixed date, unseeded identifier).
  Pdf again = convert(dir, in, {"-e", "20200101000000"}, "again.pdf");
  EXPECT_EQ(again.bytes, p.bytes);
}

// The second page needs a palette and four tiles, so its object numbers are right only if the
// converter counts the extras of each page before it writes references. The first page uses 4 to
// 8; the second has its page at 9, the palette at 12 and tiles at 13, 15, 17 and 19.
TEST(PixdocStructure, MixedPagesNumberTheirObjectsInAdvance) {
  TempDir dir;
  std::string in = dir.file("mixed.tif");
  Image smooth = smoothPixels(32, 32, 1);
  ImageSpec palette;
  palette.width = 32;
  palette.length = 32;
  palette.photometric = PHOTOMETRIC_PALETTE;
  palette.extraTags = smoothColormap(8);
  // The spec keeps only a pointer, so smooth must live until writeTiff has run.
  palette.pixels = &smooth;
  palette.tiled = true;
  writeTiff(in, {ImageSpec{}, palette});
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  // 3 for the document, 5 for the plain page and 12 for the tiled palette page: 3 + 1 palette + 2
  // for each of 4 tiles.
  EXPECT_EQ(k.objects, 20);
  ASSERT_EQ(k.pages.size(), 2u) << k.out;
  EXPECT_EQ(k.pages[0].obj, 4);
  EXPECT_EQ(k.pages[1].obj, 9);
  // Collects the images of the second page and sorts them, so the check doesn't depend on the
  // order in which the script lists them.
  std::vector<int> objs;
  for (const ImageInfo& i : k.images)
    if (i.page == 1) objs.push_back(i.obj);
  std::sort(objs.begin(), objs.end());
  EXPECT_EQ(objs, (std::vector<int>{13, 15, 17, 19})) << k.out;
  EXPECT_NE(p.bytes.find("/Kids [ 4 0 R 9 0 R ] \n/Count 2 \n"), std::string::npos);
  // 255 is the highest index, not the number of entries, and object 12 holds the colours.
  EXPECT_NE(p.bytes.find("/ColorSpace [ /Indexed /DeviceRGB \n255 12 0 R ]\n"), std::string::npos);
  EXPECT_NE(p.bytes.find("/ProcSet [ /ImageC /ImageI ]\n"), std::string::npos);
  for (int i = 0; i < 2; i++) EXPECT_EQ(renderDiff(p.path, i, in, i, 0), "") << "page " << i;
  // With -j the palette is expanded: no palette object, one object fewer.
  Pdf j = convert(dir, in, {"-j"}, "j.pdf");
  ASSERT_EQ(j.r.status, 0) << j.r.describe();
  Check kj = pdfCheck(j.path);
  EXPECT_TRUE(kj.ok) << kj.out;
  EXPECT_EQ(kj.objects, 19);
  EXPECT_EQ(j.bytes.find("/Indexed"), std::string::npos);
  EXPECT_EQ(renderDiff(j.path, 1, in, 1, 8), "");
}

// Colour maps whose entries have different high and low bytes (0x12FF):
// the PDF palette holds the high byte of each 16-bit entry, as qpdf decodes
// the palette stream, and the expanded (-j) page shows the same colours.
TEST(PixdocStructure, PaletteTakesTheHighByteOfEachEntry) {
  TempDir dir;
  for (uint16_t bps : {uint16_t{8}, uint16_t{4}}) {
    SCOPED_TRACE("bps " + std::to_string(bps));
    const size_t n = size_t{1} << bps;
    std::vector<uint16_t> map(3 * n);
    // Entry 0 is 0x12FF and entry 1 is 0x37FE. The two bytes could be equal only if 38 * i + 18
    // were 255 modulo 256, which can't be since one side is even and the other odd. Taking the low
    // byte by mistake is therefore wrong for every entry.
    for (size_t i = 0; i < 3 * n; i++)
      map[i] = static_cast<uint16_t>(((i * 37 + 0x12) % 256) << 8 | (0xFF - i % 256));
    ImageSpec spec;
    spec.width = 19;
    // An odd width of 19 leaves half a byte of padding at the end of each row in the 4-bit case.
    spec.length = 11;
    spec.bps = bps;
    spec.photometric = PHOTOMETRIC_PALETTE;
    // The map is captured by reference, which works because writeTiff calls the function while the
    // map of this round still exists.
    spec.extraTags = [&map, n](TIFF* t) {
      TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    };
    std::string in = dir.file("pal" + std::to_string(bps) + ".tif");
    writeTiff(in, {spec});
    Pdf p = convert(dir, in);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    // The match holds iterators into p.bytes, so p must not change while m is used. Group 1 is the
    // highest index and group 2 the object number of the palette stream.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(p.bytes, m, std::regex(R"(/Indexed /DeviceRGB \n(\d+) (\d+) 0 R)"))) << p.bytes;
    EXPECT_EQ(m[1].str(), std::to_string(n - 1));
    std::string lookup =
        shell("qpdf --show-object=" + m[2].str() + " --filtered-stream-data '" + p.path + "'").out;
    std::string want;
    // The TIFF keeps all reds, then all greens, then all blues; the PDF table wants red, green and
    // blue together for each index. The expected string interleaves the planes: 768 bytes for 8
    // bits and 48 for 4 bits.
    for (size_t i = 0; i < n; i++)
      for (size_t c = 0; c < 3; c++) want += static_cast<char>(map[c * n + i] >> 8);
    EXPECT_EQ(lookup, want);
  }
  // Through JPEG the palette is expanded: a page of one index shows that
  // entry's high bytes (the low bytes would be 0xFF 0xFF 0x01).
  std::vector<uint16_t> map(3 * 256, 0);
  // Only entry 0 of each plane is set, since the image below uses no other index. The page must
  // show 0x12, 0x80 and 0xE0.
  map[0] = 0x12FF, map[256] = 0x80FF, map[512] = 0xE001;
  Image flat;
  flat.width = 24;
  flat.length = 16;
  flat.data.assign(flat.rowBytes() * flat.length, 0);
  ImageSpec spec;
  spec.width = flat.width;
  spec.length = flat.length;
  spec.photometric = PHOTOMETRIC_PALETTE;
  spec.pixels = &flat;
  spec.extraTags = [&map](TIFF* t) { TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512); };
  std::string in = dir.file("flat.tif");
  writeTiff(in, {spec});
  Pdf j = convert(dir, in, {"-j"}, "j.pdf");
  ASSERT_EQ(j.r.status, 0) << j.r.describe();
  // A single flat colour passes through JPEG almost unchanged, so 2 is enough room. Low bytes
  // would be off by 237, 127 and 223 in the three channels.
  EXPECT_EQ(renderDiff(j.path, 0, in, 0, 2), "");
}

TEST(PixdocStructure, ManyPagesBreakTheKidsLineEveryEighth) {
  TempDir dir;
  std::string in = dir.file("ten.tif");
  std::vector<ImageSpec> dirs(10);
  // Each page has its own width and seed, so pages that change places fail the render check.
  for (uint32_t i = 0; i < dirs.size(); i++) {
    dirs[i].width = 8 + i;
    dirs[i].length = 8;
    dirs[i].seed = i;
  }
  writeTiff(in, dirs);
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  EXPECT_EQ(k.objects, 3 + 5 * 10);
  // Page objects are 5 apart, from 4 up to 4 + 5 * 9 = 49. The line breaks after the eighth
  // reference, and the last two go on the next one.
  EXPECT_NE(p.bytes.find("/Kids [ 4 0 R 9 0 R 14 0 R 19 0 R 24 0 R 29 0 R 34 0 R 39 0 R \n44 0 R 49 0 R ] \n/Count 10 \n"),
            std::string::npos);
  for (int i = 0; i < 10; i++) EXPECT_EQ(renderDiff(p.path, i, in, i, 0), "") << "page " << i;
}

TEST(PixdocStructure, TransferFunctionsGetAGraphicsState) {
  TempDir dir;
  // The library reads 2^bps entries from each table, so 8-bit samples need 256.
  std::vector<uint16_t> t1(256), t2(256), t3(256);
  for (int i = 0; i < 256; i++) {
    // 255 * 257 is 65535, so t1 is the straight line over the full 16-bit range. t2 is its reverse
    // and t3 a curve, which makes the three functions distinct.
    t1[i] = static_cast<uint16_t>(i * 257);
    t2[i] = static_cast<uint16_t>(65535 - i * 257);
    t3[i] = static_cast<uint16_t>((i * i) & 0xFFFF);
  }
  std::string one = dir.file("one.tif"), three = dir.file("three.tif");
  ImageSpec g;
  // The library takes one pointer for a page with one colour channel and three for RGB. The number
  // passed must fit the samples of the page, since variable arguments are not checked.
  g.extraTags = [&](TIFF* t) { TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, t1.data()); };
  writeTiff(one, {g});
  ImageSpec rgb = rgbSpec(20, 10);
  rgb.extraTags = [&](TIFF* t) { TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, t1.data(), t2.data(), t3.data()); };
  writeTiff(three, {rgb});

  Pdf p1 = convert(dir, one, {}, "one.pdf");
  ASSERT_EQ(p1.r.status, 0) << p1.r.describe();
  Check k1 = pdfCheck(p1.path);
  EXPECT_TRUE(k1.ok) << k1.out;
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(p1.bytes.rfind("%PDF-1.2 ", 0), 0u);
  // The eight objects of a plain page plus the graphics state, 7, and its function, 8. The image
  // moves to object 9.
  EXPECT_EQ(k1.objects, 10);
  EXPECT_NE(p1.bytes.find("/ExtGState <</GS1 7 0 R >> \n"), std::string::npos);
  EXPECT_NE(p1.bytes.find("7 0 obj\n<< /Type /ExtGState \n/TR 8 0 R  >> \n"), std::string::npos);
  // 256 entries of 16 bits take 512 bytes.
  EXPECT_NE(p1.bytes.find("/FunctionType 0 \n/Domain [0.0 1.0] \n/Range [0.0 1.0] \n/Size [256] \n"
                          "/BitsPerSample 16 \n/Length 512\n"),
            std::string::npos);
  ASSERT_EQ(k1.images.size(), 1u);
  EXPECT_EQ(k1.images[0].obj, 9);
  std::string fn = rawStream(p1.path, 8);
  // Must hold before the bytes are read by index below. The stream is fetched raw, so the size
  // also shows that the table is stored without a filter.
  ASSERT_EQ(fn.size(), 512u);
  EXPECT_EQ(static_cast<unsigned char>(fn[2]), 0x01);  // 257, most significant byte first
  EXPECT_EQ(static_cast<unsigned char>(fn[3]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(fn[510]), 0xFF);
  std::string content = shell("qpdf --show-object=5 --filtered-stream-data '" + p1.path + "'").out;
  // The graphics state has to be selected before the image is drawn, or the transfer function
  // would not apply to it.
  EXPECT_EQ(content.rfind("q /GS1 gs ", 0), 0u) << content;

  Pdf p3 = convert(dir, three, {}, "three.pdf");
  ASSERT_EQ(p3.r.status, 0) << p3.r.describe();
  Check k3 = pdfCheck(p3.path);
  EXPECT_TRUE(k3.ok) << k3.out;
  EXPECT_EQ(k3.objects, 12);
  // The array form of TR takes four functions. The TIFF supplies three, and the last place is
  // filled with Identity. Graphics state 7 and functions 8 to 10 push the image to object 11.
  EXPECT_NE(p3.bytes.find("/TR [ 8 0 R 9 0 R 10 0 R /Identity ]  >> \n"), std::string::npos);
  ASSERT_EQ(k3.images.size(), 1u);
  EXPECT_EQ(k3.images[0].obj, 11);
}

// Puts pages with a profile, transfer function, palette and tiles into one file, alone and
// combined. If the number of objects counted for a page differs from the number written, all later
// page numbers shift and the list of starts no longer fits.
TEST(PixdocStructure, PagesWithEveryKindOfExtraObjectAgreeWithTheirCount) {
  TempDir dir;
  // The ICC profile of a corpus file (an RGB display profile).
  std::string profile;
  {
    TIFF* t = TIFFOpen(corpusPath("meta_icc_rescm_tifffile.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t len = 0;
    void* data = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_ICCPROFILE, &len, &data));
    // Copies the profile out of the library's memory before the file is closed. The functions
    // below refer to this string, so it must live until writeTiff is done.
    profile.assign(static_cast<const char*>(data), len);
    TIFFClose(t);
  }
  std::vector<uint16_t> table(256);
  for (int i = 0; i < 256; i++) table[i] = static_cast<uint16_t>(i * 257);
  ImageSpec icc = rgbSpec(40, 30);
  icc.extraTags = [&](TIFF* t) {
    TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
  };
  ImageSpec transfer;
  transfer.extraTags = [&](TIFF* t) { TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, table.data()); };
  ImageSpec palTiled;
  palTiled.width = 40;
  palTiled.length = 20;
  palTiled.photometric = PHOTOMETRIC_PALETTE;
  palTiled.colormap = true;
  palTiled.tiled = true;  // 3 x 2 tiles
  // A copy of the palette page in strips with the profile added, so it needs two extra objects,
  // one for the profile and one for the palette.
  ImageSpec iccPalette = palTiled;
  iccPalette.tiled = false;
  iccPalette.extraTags = icc.extraTags;
  ImageSpec plain = rgbSpec(20, 10);
  std::string in = dir.file("extras.tif");
  std::vector<ImageSpec> pages = {icc, transfer, palTiled, iccPalette, plain, palTiled};
  writeTiff(in, pages);
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  EXPECT_EQ(k.version, "1.3");
  // 3 + per page 3 + extras + 2 per image.
  int expected = 3 + (3 + 1 + 2) + (3 + 2 + 2) + (3 + 1 + 12) + (3 + 2 + 2) + (3 + 2) + (3 + 1 + 12);
  // The sum is 3 + 6 + 7 + 16 + 7 + 5 + 16 = 60.
  EXPECT_EQ(k.objects, expected);
  ASSERT_EQ(k.pages.size(), pages.size()) << k.out;
  // Running sums of the page sizes: 4, then 4 + 6, 10 + 7, 17 + 16, 33 + 7 and 40 + 5. The last
  // page starts at 45 and ends with object 60.
  std::vector<int> starts = {4, 10, 17, 33, 40, 45};
  for (size_t i = 0; i < pages.size(); i++) {
    EXPECT_EQ(k.pages[i].obj, starts[i]) << "page " << i;
    // The renderer applies the profile: a level off here and there.
    double tol = pages[i].extraTags && (i == 0 || i == 3) ? 0.5 : 0;
    EXPECT_EQ(renderDiff(p.path, static_cast<int>(i), in, static_cast<int>(i), tol), "") << "page " << i;
  }
  // With -j the palettes are expanded: one object fewer on each palette page.
  Pdf j = convert(dir, in, {"-j", "-q", "90"}, "j.pdf");
  ASSERT_EQ(j.r.status, 0) << j.r.describe();
  Check kj = pdfCheck(j.path);
  EXPECT_TRUE(kj.ok) << kj.out;
  // Pages 2, 3 and 5 are palette pages and each loses its palette object, which leaves 57. The
  // profile and the graphics state are still counted.
  EXPECT_EQ(kj.objects, expected - 3);
  EXPECT_EQ(kj.pages.size(), pages.size());
}

TEST(PixdocStructure, IccProfilePagesNeedPdf13) {
  TempDir dir;
  std::string in = corpusPath("meta_icc_rescm_tifffile.tif");
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  EXPECT_EQ(k.version, "1.3");
  // One more than a plain page: the profile takes number 7 and the image moves to 8.
  EXPECT_EQ(k.objects, 9);
  EXPECT_NE(p.bytes.find("/ColorSpace [/ICCBased 7 0 R] \n"), std::string::npos);
  EXPECT_NE(p.bytes.find("/N 3 \n/Alternate /DeviceRGB \n"), std::string::npos);
  EXPECT_EQ(rawStream(p.path, 7).size(), 2576u);
  ASSERT_EQ(k.images.size(), 1u);
  EXPECT_EQ(k.images[0].obj, 8);
  // Tag fallbacks of the information dictionary.
  EXPECT_NE(p.bytes.find("/Title (interop-sample-document)\n"), std::string::npos);
  EXPECT_NE(p.bytes.find("/Author (Jane Q. Photographer)\n"), std::string::npos);
  EXPECT_NE(p.bytes.find("/CreationDate (D:20210304050607)"), std::string::npos);
}

// ------------------------------------------------------------ page order

TEST(PixdocPages, PageNumberAndSubfileTypeChooseAndOrderPages) {
  // The two tags of a directory that decide its place. The default -1 leaves a tag out, while a
  // subfile of 0 is written as an explicit 0.
  struct Dir {
    int pagen = -1, paged = 0;  // PageNumber when pagen >= 0
    int subfile = -1;           // SubfileType when >= 0
  };
  struct Case {
    const char* id;
    std::vector<Dir> dirs;
    std::vector<int> order;  // directories in PDF page order
  } cases[] = {
      {"page numbers", {{2, 3}, {0, 3}, {1, 3}}, {1, 2, 0}},
      {"number above total sorts as the total", {{5, 3}, {0, 3}, {2, 3}}, {1, 2, 0}},
      {"no tags: directory order", {{}, {}, {}}, {0, 1, 2}},
      {"reduced image skipped", {{-1, 0, 0}, {-1, 0, FILETYPE_REDUCEDIMAGE}, {-1, 0, FILETYPE_PAGE}}, {0, 2}},
      {"mask skipped, page bit kept", {{-1, 0, FILETYPE_MASK}, {-1, 0, FILETYPE_PAGE | FILETYPE_REDUCEDIMAGE}}, {1}},
      // (OldSubfileType cannot be tested here: the TIFF library in use
      // neither writes nor reports it.)
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string in = dir.file("pages.tif");
    std::vector<ImageSpec> specs;
    for (size_t d = 0; d < c.dirs.size(); d++) {
      ImageSpec s;
      s.width = 30 * static_cast<uint32_t>(d + 1);  // the page width tells the directory
      s.length = 12;
      s.seed = static_cast<uint32_t>(d + 7);
      // A copy for the function object to capture by value, because the specs are collected here
      // and used only after this loop has moved on.
      Dir dd = c.dirs[d];
      s.extraTags = [dd](TIFF* t) {
        if (dd.pagen >= 0)
          TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(dd.pagen), static_cast<uint16_t>(dd.paged));
        if (dd.subfile >= 0) TIFFSetField(t, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(dd.subfile));
      };
      specs.push_back(s);
    }
    writeTiff(in, specs);
    Pdf p = convert(dir, in);
    ASSERT_EQ(p.r.status, 0) << c.id << ": " << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << c.id << ": " << k.out;
    ASSERT_EQ(k.pages.size(), c.order.size()) << c.id << ": " << k.out;
    for (size_t i = 0; i < c.order.size(); i++) {
      ASSERT_EQ(k.pages[i].mediabox.size(), 4u);
      // Directory d is 30 * (d + 1) pixels wide, which at 300 dpi makes 7.2 points per step:
      // directory 2 gives 90 * 72 / 300 = 21.6. The width alone thus shows which directory became
      // page i.
      EXPECT_NEAR(k.pages[i].mediabox[2], 30.0 * (c.order[i] + 1) * 72 / 300, 1e-3) << c.id << " page " << i;
      // PDF page i is compared with directory order[i], not with directory i.
      EXPECT_EQ(renderDiff(p.path, static_cast<int>(i), in, c.order[i], 0), "") << c.id << " page " << i;
    }
  }
}

// Page size is pixels * 72 / dots per inch. With 72 by 36 dpi the 120 x 60 image becomes a square
// of 120 points. 50 dots per centimetre are 127 dpi and give about 68.03 x 34.02 points; with -u m
// on top, the result must not be divided by 2.54 again.
TEST(PixdocPages, ResolutionAndUnitGiveThePageSize) {
  struct Case {
    const char* id;
    float xres, yres;
    int unit;  // 0: no ResolutionUnit tag
    std::vector<std::string> opts;
    double width, length;  // 120 x 60 pixels
  } cases[] = {
      {"no resolution: 300 dpi", 0, 0, 0, {}, 28.8, 14.4},
      {"inch", 72, 36, RESUNIT_INCH, {}, 120, 120},
      {"centimetre", 50, 50, RESUNIT_CENTIMETER, {}, 120 * 72 / (50 * 2.54f), 60 * 72 / (50 * 2.54f)},
      {"centimetre with -u m converts once", 50, 50, RESUNIT_CENTIMETER, {"-u", "m"}, 120 * 72 / (50 * 2.54f),
       60 * 72 / (50 * 2.54f)},
      {"unit none: a pixel per resolution", 1, 2, RESUNIT_NONE, {}, 120, 30},
      {"unit none with -u m", 1, 1, RESUNIT_NONE, {"-u", "m"}, 120 / 2.54f, 60 / 2.54f},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string in = dir.file("res.tif");
    ImageSpec s;
    s.width = 120;
    s.length = 60;
    Case cc = c;
    s.extraTags = [cc](TIFF* t) {
      // A resolution of 0 in the table means that the tag is not written.
      if (cc.xres > 0) TIFFSetField(t, TIFFTAG_XRESOLUTION, cc.xres);
      if (cc.yres > 0) TIFFSetField(t, TIFFTAG_YRESOLUTION, cc.yres);
      if (cc.unit) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(cc.unit));
    };
    writeTiff(in, {s});
    Pdf p = convert(dir, in, c.opts);
    ASSERT_EQ(p.r.status, 0) << c.id << ": " << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << c.id << ": " << k.out;
    ASSERT_EQ(k.pages.size(), 1u) << c.id;
    ASSERT_EQ(k.pages[0].mediabox.size(), 4u) << c.id;
    // Leaves room for the rounding of the printed numbers and of the single-precision 2.54.
    EXPECT_NEAR(k.pages[0].mediabox[2], c.width, 2e-3) << c.id;
    EXPECT_NEAR(k.pages[0].mediabox[3], c.length, 2e-3) << c.id;
  }
}

// The 40 x 24 image is larger one way than the other, so a wrong turn shows in the page size and a
// wrong mirror in the pixels. Tiled, it has 3 x 2 tiles, the last column and the last row only 8
// pixels deep, which must still land in the right place after turning.
TEST(PixdocPages, EveryOrientationRendersUprightStrippedAndTiled) {
  TempDir dir;
  for (bool tiled : {false, true}) {
    for (uint16_t o = 1; o <= 8; o++) {
      std::string in = dir.file("o.tif");
      ImageSpec s = rgbSpec(40, 24);
      s.tiled = tiled;  // 16x16 tiles: edge tiles on both sides
      s.extraTags = [o](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, o); };
      writeTiff(in, {s});
      Pdf p = convert(dir, in);
      std::string id = std::string(tiled ? "tiled" : "stripped") + " orientation " + std::to_string(o);
      ASSERT_EQ(p.r.status, 0) << id << ": " << p.r.describe();
      Check k = pdfCheck(p.path);
      EXPECT_TRUE(k.ok) << id << ": " << k.out;
      ASSERT_EQ(k.pages.size(), 1u) << id;
      ASSERT_EQ(k.pages[0].mediabox.size(), 4u) << id;
      // Orientations 5 to 8 exchange rows and columns, so the page is 24 x 40 pixels: 5.76 x 9.6
      // points instead of 9.6 x 5.76.
      bool turned = o >= 5;
      EXPECT_NEAR(k.pages[0].mediabox[2], (turned ? 24 : 40) * 72.0 / 300, 1e-3) << id;
      EXPECT_NEAR(k.pages[0].mediabox[3], (turned ? 40 : 24) * 72.0 / 300, 1e-3) << id;
      EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "") << id;
      if (tiled) { EXPECT_EQ(k.images.size(), 6u) << id; }
    }
  }
}

TEST(PixdocPages, OrientationSixMatrix) {
  // 100 by 200 points: 416.6667 x 833.3333 pixels would not be whole, so
  // take 100 x 200 pixels at 72 dpi.
  TempDir dir;
  std::string in = dir.file("o6.tif");
  ImageSpec s;
  s.width = 100;
  s.length = 200;
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_ORIENTATION, 6);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  };
  writeTiff(in, {s});
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  EXPECT_NE(p.bytes.find("/MediaBox [0.0000 0.0000 200.0000 100.0000] \n"), std::string::npos);
  std::string content = shell("qpdf --show-object=5 --filtered-stream-data '" + p.path + "'").out;
  // The matrix maps (x, y) of the unit square to (200 y, 100 - 100 x). The stored top left corner
  // is (0, 1) in PDF terms and goes to (200, 100), the top right of the page. The bottom left
  // corner (0, 0) goes to (0, 100), the top left. That is a quarter turn clockwise, as orientation
  // 6 asks.
  EXPECT_EQ(content, "q  0.0000 -100.0000 200.0000 0.0000 0.0000 100.0000 cm /Im1 Do Q\n");
}

TEST(PixdocPages, TiledPageNamesEveryTile) {
  TempDir dir;
  std::string in = dir.file("t.tif");
  ImageSpec s;
  s.width = 1000;
  s.length = 700;
  s.tiled = true;
  s.tileWidth = 256;
  s.tileLength = 256;
  writeTiff(in, {s});
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  // 1000 / 256 rounded up is 4 columns and 700 / 256 rounded up is 3 rows.
  EXPECT_EQ(k.images.size(), 12u);
  EXPECT_NE(p.bytes.find("/XObject <<\n/Im1_1 7 0 R /Im1_2 9 0 R /Im1_3 11 0 R /Im1_4 13 0 R \n/Im1_5 15 0 R "),
            std::string::npos);
  std::map<std::pair<int, int>, int> sizes;
  // A size not seen before starts at 0, so this counts how often each one occurs.
  for (const ImageInfo& i : k.images) sizes[{i.width, i.height}]++;
  // Three full columns by two full rows. The last column is 1000 - 768 = 232 wide and the last row
  // 700 - 512 = 188 high. The four counts add up to 12, so no tile has another size. The extra
  // parentheses keep the commas from splitting the macro's arguments.
  EXPECT_EQ((sizes[{256, 256}]), 6);
  EXPECT_EQ((sizes[{232, 256}]), 2);
  EXPECT_EQ((sizes[{256, 188}]), 3);
  EXPECT_EQ((sizes[{232, 188}]), 1);
  EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "");
}

// ------------------------------------------------------------ file and pipe

TEST(PixdocOutput, FileAndPipeGiveTheSameBytes) {
  TempDir dir;
  std::string in = dir.file("many.tif");
  // Every page is re-encoded: nothing here qualifies for passthrough.
  std::vector<ImageSpec> dirs;
  std::vector<Image> smooth;
  // The specs keep pointers to these images, so the vector must not reallocate once they are
  // taken. The four images fit in the reserved room.
  smooth.reserve(8);
  smooth.push_back(smoothPixels(120, 90, 1));
  smooth.push_back(smoothPixels(100, 70, 3));
  smooth.push_back(smoothPixels(50, 40, 3));
  smooth.push_back(smoothPixels(30, 20, 3));
  // Seven kinds of page, each twice, make 14 pages, so every kind also follows and precedes
  // others.
  for (int round = 0; round < 2; round++) {
    ImageSpec bw = bilevelSpec(200, 90, COMPRESSION_LZW);
    // Three strips of 30 rows. The LZW coding also has to be undone, since nothing here may be
    // copied.
    bw.rowsPerStrip = 30;
    ImageSpec gray;
    gray.width = 120;
    gray.length = 90;
    gray.compression = COMPRESSION_LZW;
    gray.predictor = 2;
    gray.pixels = &smooth[0];
    ImageSpec rgb = rgbSpec(100, 70, COMPRESSION_LZW);
    rgb.pixels = &smooth[1];
    ImageSpec pal;
    pal.photometric = PHOTOMETRIC_PALETTE;
    pal.colormap = true;
    pal.compression = COMPRESSION_PACKBITS;
    ImageSpec tiledRgb = rgbSpec(50, 40, COMPRESSION_LZW);
    tiledRgb.tiled = true;
    tiledRgb.pixels = &smooth[2];
    ImageSpec planar = rgbSpec(30, 20, COMPRESSION_LZW);
    planar.planar = PLANARCONFIG_SEPARATE;
    planar.pixels = &smooth[3];
    ImageSpec g4two = bilevelSpec(64, 40, COMPRESSION_CCITTFAX4);
    g4two.rowsPerStrip = 20;
    // Goes through pointers so that the seed is set before the spec is copied into dirs. The seeds
    // run from 1 to 14, and pages of the same kind with generated pixels differ.
    for (ImageSpec* s : {&bw, &gray, &rgb, &pal, &tiledRgb, &planar, &g4two}) {
      s->seed = static_cast<uint32_t>(dirs.size() + 1);
      dirs.push_back(*s);
    }
  }
  writeTiff(in, dirs);
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{"-z"}, std::vector<std::string>{"-j", "-q", "90"}, std::vector<std::string>{}}) {
    std::string id = opts.empty() ? "no compression" : opts[0];
    std::vector<std::string> args = opts;
    // The fixed date removes one difference between runs, and mask covers the date and the
    // identifier in the comparisons.
    args.insert(args.end(), {"-e", "20240101120000", "-o", dir.file("file.pdf"), in});
    RunResult f = run("pixdoc", args);
    ASSERT_EQ(f.status, 0) << id << ": " << f.describe();
    std::string file = readFile(dir.file("file.pdf"));

    args = opts;
    args.insert(args.end(), {"-e", "20240101120000", in});
    // A real pipe can't seek, so the writer has no way to go back and fill in a length or an
    // offset. The third run goes to standard output without this option, which covers output that
    // is redirected to a file.
    RunOptions piped;
    piped.stdoutToPipe = true;
    RunResult p = run("pixdoc", args, piped);
    ASSERT_EQ(p.status, 0) << id << ": " << p.describe();
    RunResult seekable = run("pixdoc", args);
    ASSERT_EQ(seekable.status, 0) << id << ": " << seekable.describe();

    EXPECT_EQ(mask(p.out), mask(file)) << id << ": pipe differs from -o";
    EXPECT_EQ(mask(seekable.out), mask(file)) << id << ": redirected file differs from -o";
    // The unmasked output is written, because masking would shift the offsets in the
    // cross-reference table and the check would fail.
    writeFile(dir.file("pipe.pdf"), p.out);
    Check k = pdfCheck(dir.file("pipe.pdf"));
    EXPECT_TRUE(k.ok) << id << ": " << k.out;
    EXPECT_FALSE(k.tiffmagic) << id << ": TIFF structure in the PDF";
    ASSERT_EQ(k.pages.size(), dirs.size()) << id;
    // Only the -j set has more than one option, so its size tells it from the other two.
    bool jpeg = opts.size() > 1;
    for (size_t i = 0; i < dirs.size(); i++) {
      // JPEG does not apply to bilevel pages, which stay exact; the noisy
      // palette page is not comparable through JPEG.
      if (jpeg && dirs[i].photometric == PHOTOMETRIC_PALETTE) continue;
      // Bilevel pages and both lossless runs must match exactly; the smooth grey and RGB pages get
      // a tolerance of 4 through JPEG.
      double t = dirs[i].bps == 1 || !jpeg ? 0 : 4;
      EXPECT_EQ(renderDiff(dir.file("pipe.pdf"), static_cast<int>(i), in, static_cast<int>(i), t), "")
          << id << " page " << i;
    }
  }
}

// ------------------------------------------------------------ passthrough

TEST(PixdocPassthrough, SingleStripGroup4IsCopied) {
  TempDir dir;
  for (uint16_t ph : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK}) {
    std::string in = dir.file("g4.tif");
    ImageSpec s = bilevelSpec(300, 120, COMPRESSION_CCITTFAX4, ph);
    // The strip height equals the image height, so there is one strip, which can serve as the
    // whole stream of the PDF.
    s.rowsPerStrip = 120;
    writeTiff(in, {s});
    Pdf p = convert(dir, in);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << k.out;
    RawData raw = rawChunks(in, 0);
    ASSERT_EQ(raw.chunks.size(), 1u);
    EXPECT_EQ(rawStream(p.path, 7), raw.chunks[0]) << "photometric " << ph;
    EXPECT_NE(p.bytes.find("/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 300 /Rows 120"), std::string::npos);
    bool blackIs1 = p.bytes.find(" /BlackIs1 true ") != std::string::npos;
    // The fax coder treats 0 bits as white runs whatever the photometric tag says. In a
    // min-is-black image those runs are really black. BlackIs1 true makes the PDF decoder return
    // them as 0, which is black in DeviceGray, so the bytes can be copied unchanged.
    EXPECT_EQ(blackIs1, ph == PHOTOMETRIC_MINISBLACK) << "photometric " << ph;
    EXPECT_EQ(p.bytes.find("/Decode ["), std::string::npos);
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "") << "photometric " << ph;
    // -i inverts through BlackIs1, not a decode array.
    Pdf inv = convert(dir, in, {"-i"}, "inv.pdf");
    ASSERT_EQ(inv.r.status, 0) << inv.r.describe();
    EXPECT_EQ(inv.bytes.find(" /BlackIs1 true ") != std::string::npos, !blackIs1);
    EXPECT_EQ(inv.bytes.find("/Decode ["), std::string::npos);
  }
}

// 3 x 3 tiles of 16 over 48 x 40: the inner tiles are copied as stored, the
// bottom row (8 high) is re-encoded to its visible size.
TEST(PixdocPassthrough, TilesAreCopiedAndEdgeTilesReencoded) {
  // Both cases use lossless codings that PDF can read directly, so an inner tile can be compared
  // as stored bytes.
  struct Case {
    const char* name;
    ImageSpec spec;
    const char* filter;
  } cases[] = {
      {"group 4", bilevelSpec(48, 40, COMPRESSION_CCITTFAX4), "/CCITTFaxDecode"},
      {"deflate", rgbSpec(48, 40, COMPRESSION_ADOBE_DEFLATE), "/FlateDecode"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string in = dir.file("tiles.tif");
    c.spec.tiled = true;
    writeTiff(in, {c.spec});
    Pdf p = convert(dir, in);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << k.out;
    ASSERT_EQ(k.images.size(), 9u) << k.out;
    RawData raw = rawChunks(in, 0);
    ASSERT_EQ(raw.chunks.size(), 9u);
    // Tile i is object 7 + 2i.
    for (int i = 0; i < 6; i++) EXPECT_EQ(rawStream(p.path, 7 + 2 * i), raw.chunks[i]) << "tile " << i;
    for (const ImageInfo& im : k.images) {
      EXPECT_EQ(im.filter, c.filter) << im.obj;
      EXPECT_EQ(im.width, 16);
      // Tiles 6 to 8 form the bottom row and are objects 19, 21 and 23. Rows 32 to 39 are all that
      // is left of the 40, hence 8. The width 48 divides evenly, so no tile is narrower than 16.
      EXPECT_EQ(im.height, im.obj >= 19 ? 8 : 16) << im.obj;
    }
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "");
  }
}

TEST(PixdocPassthrough, LeastSignificantBitFirstGroup4IsCopiedBitReversed) {
  TempDir dir;
  std::string in = corpusPath("fax_g4_fill2_im.tif");
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  RawData raw = rawChunks(in, 0);
  ASSERT_EQ(raw.chunks.size(), 1u);
  // The PDF fax decoder reads the most significant bit first, so data stored the other way round
  // are mirrored byte by byte. The code words themselves stay the same, which is why a plain
  // comparison with the mirrored chunk works.
  EXPECT_EQ(rawStream(p.path, 7), reverseBits(raw.chunks[0]));
}

TEST(PixdocPassthrough, SeveralStripsOrNoPassthroughReencode) {
  TempDir dir;
  std::string in = dir.file("g4strips.tif");
  ImageSpec s = bilevelSpec(300, 120, COMPRESSION_CCITTFAX4);
  // Makes three strips. Each Group 4 strip starts again from an imaginary white line, so the
  // strips can't simply be joined into one stream.
  s.rowsPerStrip = 40;
  writeTiff(in, {s});
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{}, std::vector<std::string>{"-n"}, std::vector<std::string>{"-z"},
        std::vector<std::string>{"-d"}}) {
    Pdf p = convert(dir, in, opts);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << k.out;
    ASSERT_EQ(k.images.size(), 1u);
    EXPECT_EQ(k.images[0].filter, "/CCITTFaxDecode");  // one-bit pages are always Group 4
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "");
  }
}

TEST(PixdocPassthrough, DeflateWithoutPredictorIsCopied) {
  TempDir dir;
  for (uint16_t comp : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE}) {
    std::string in = dir.file("zip.tif");
    ImageSpec s = rgbSpec(60, 40, comp);
    // One strip holds the whole image. Several deflate strips would be several separate streams.
    s.rowsPerStrip = 40;
    writeTiff(in, {s});
    Pdf p = convert(dir, in);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << k.out;
    // FlateDecode came with PDF 1.2, so a copied stream raises the version even though -z was not
    // given.
    EXPECT_EQ(k.version, "1.2");
    RawData raw = rawChunks(in, 0);
    ASSERT_EQ(raw.chunks.size(), 1u);
    EXPECT_EQ(rawStream(p.path, 7), raw.chunks[0]) << comp;
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "");
    // -n decodes it; without -z the stream is then uncompressed, PDF 1.1.
    Pdf n = convert(dir, in, {"-n"}, "n.pdf");
    ASSERT_EQ(n.r.status, 0) << n.r.describe();
    Check kn = pdfCheck(n.path);
    EXPECT_EQ(kn.version, "1.1");
    ASSERT_EQ(kn.images.size(), 1u);
    EXPECT_EQ(kn.images[0].filter, "none");
    EXPECT_EQ(samplesDiff(n.path, kn.images[0].obj, in, 0), "");
  }
}

// Only the pixels are checked, not the stored bytes, so the converter may either decode or copy
// with a matching predictor. Copying without naming the predictor would show differences between
// neighbours instead of colours.
TEST(PixdocPassthrough, DeflateWithPredictorShowsTheRightPixels) {
  TempDir dir;
  for (bool tiled : {false, true}) {
    std::string in = dir.file("zippred.tif");
    ImageSpec s = rgbSpec(64, 48, COMPRESSION_ADOBE_DEFLATE);
    s.predictor = PREDICTOR_HORIZONTAL;
    s.rowsPerStrip = 48;
    s.tiled = tiled;
    writeTiff(in, {s});
    Pdf p = convert(dir, in);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << k.out;
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "") << (tiled ? "tiled" : "stripped");
    // samplesDiff compares one image with the whole directory, so it fits only the page that is a
    // single image.
    if (!tiled) {
      ASSERT_EQ(k.images.size(), 1u);
      EXPECT_EQ(samplesDiff(p.path, k.images[0].obj, in, 0), "");
    }
  }
}

// Marker codes of a JPEG stream in order (entropy-coded data skipped, RSTn
// listed).
std::vector<int> jpegMarkers(const std::string& s, std::vector<int>* frameHeight = nullptr) {
  std::vector<int> m;
  size_t p = 0;
  // Set while the bytes after a scan header are being read. Inside a scan anything that is not a
  // marker is data; outside it such a byte is reported as -1.
  bool inScan = false;
  while (p + 1 < s.size()) {
    auto b = static_cast<unsigned char>(s[p]);
    auto c = static_cast<unsigned char>(s[p + 1]);
    // A pair is a marker only if it starts with 0xFF and the second byte is neither 0x00, which
    // marks a stuffed data byte, nor 0xFF, which is fill.
    if (b != 0xFF || c == 0x00 || c == 0xFF) {
      // Fill bytes are allowed before a marker, so one is stepped over and the next 0xFF is tried
      // as the start of the marker.
      if (!inScan && b == 0xFF && c == 0xFF) { p++; continue; }
      if (!inScan) { m.push_back(-1); return m; }  // garbage outside a scan
      p++;
      continue;
    }
    m.push_back(c);
    // Start, end and restart markers have no length field. They also leave inScan alone, so the
    // data after a restart marker still count as scan data.
    if (c == 0xD8 || c == 0xD9 || (c >= 0xD0 && c <= 0xD7)) {
      p += 2;
      continue;
    }
    if (p + 3 >= s.size()) break;
    // The length is big-endian and counts its own two bytes but not the marker, so the next
    // segment begins at p + 2 + len.
    size_t len = (static_cast<unsigned char>(s[p + 2]) << 8) | static_cast<unsigned char>(s[p + 3]);
    // In a frame header the height follows the marker, the length and one byte of precision, which
    // puts it at p + 5. The bytes 00 50 give 80 rows.
    if ((c == 0xC0 || c == 0xC1) && frameHeight && p + 6 < s.size())
      frameHeight->push_back((static_cast<unsigned char>(s[p + 5]) << 8) | static_cast<unsigned char>(s[p + 6]));
    p += 2 + len;
    // The scan header itself has been skipped by now, so entropy-coded data start at p. Any other
    // segment switches back to strict reading.
    inScan = c == 0xDA;
  }
  return m;
}

TEST(PixdocPassthrough, JpegStripsMergeIntoOneStream) {
  TempDir dir;
  struct Case {
    const char* id;
    uint16_t photometric;
    // With JPEGCOLORMODE_RGB the library takes RGB samples and stores YCbCr. -1 leaves the tag
    // alone.
    int colormode;  // JPEGCOLORMODE for writing
    // Three-component JPEG data are normally taken for YCbCr. Data stored as plain RGB need
    // ColorTransform 0 in the PDF, or the decoder would convert colours that were never
    // transformed.
    bool colorTransform0;
  } cases[] = {
      {"YCbCr", PHOTOMETRIC_YCBCR, JPEGCOLORMODE_RGB, false},
      {"RGB stored without conversion", PHOTOMETRIC_RGB, -1, true},
  };
  for (const Case& c : cases) {
    std::string in = dir.file("jpeg.tif");
    Image pix = smoothPixels(96, 80, 3);
    ImageSpec s = rgbSpec(96, 80, COMPRESSION_JPEG);
    s.photometric = c.photometric;
    s.rowsPerStrip = 32;  // strips of 32, 32 and 16 rows
    s.pixels = &pix;
    int mode = c.colormode;
    s.extraTags = [mode](TIFF* t) {
      if (mode >= 0) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, mode);
    };
    writeTiff(in, {s});
    Pdf p = convert(dir, in);
    ASSERT_EQ(p.r.status, 0) << c.id << ": " << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << c.id << ": " << k.out;
    ASSERT_EQ(k.images.size(), 1u) << c.id;
    EXPECT_EQ(k.images[0].filter, "/DCTDecode");
    std::string stream = rawStream(p.path, k.images[0].obj);
    std::vector<int> heights;
    std::vector<int> m = jpegMarkers(stream, &heights);
    EXPECT_EQ(std::count(m.begin(), m.end(), 0xD8), 1) << c.id;
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.front(), 0xD8) << c.id;
    EXPECT_EQ(m.back(), 0xD9) << c.id;
    EXPECT_EQ(std::count(m.begin(), m.end(), 0xD9), 1) << c.id;
    EXPECT_EQ(std::count(m.begin(), m.end(), 0xDA), 1) << c.id;
    // Each strip was coded with its DC prediction starting at zero. A restart marker resets that
    // prediction, so joining strips takes one restart interval equal to a strip.
    EXPECT_EQ(std::count(m.begin(), m.end(), 0xDD), 1) << c.id << ": one restart interval";
    // The first strip's own frame header says 32 rows; the merged one must say 80, or a decoder
    // would stop after the first strip.
    EXPECT_EQ(heights, std::vector<int>{80}) << c.id << ": one frame with the full height";
    std::vector<int> rst;
    for (int x : m)
      if (x >= 0xD0 && x <= 0xD7) rst.push_back(x);
    // Three strips have two seams, so there are two restart markers, numbered from 0 in order.
    EXPECT_EQ(rst, (std::vector<int>{0xD0, 0xD1})) << c.id;
    EXPECT_EQ(std::count(m.begin(), m.end(), -1), 0) << c.id << ": bytes outside any segment";
    bool ct0 = p.bytes.find("/ColorTransform 0") != std::string::npos;
    EXPECT_EQ(ct0, c.colorTransform0) << c.id;
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 2), "") << c.id;
    // (Ghostscript ignores /ColorTransform 0 on a stream without an Adobe
    // marker, so mutool is the second opinion.)
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 2, "mutool"), "") << c.id;
  }
}

TEST(PixdocPassthrough, JpegStripsWithTheirOwnTablesStillShowTheImage) {
  // Written with the tables inside every strip, the library optimises the
  // Huffman tables strip by strip: one scan cannot carry them all, so the
  // strips must not be spliced under the first strip's tables.
  TempDir dir;
  std::string in = dir.file("ownTables.tif");
  Image pix = smoothPixels(96, 80, 3);
  ImageSpec s = rgbSpec(96, 80, COMPRESSION_JPEG);
  s.photometric = PHOTOMETRIC_YCBCR;
  s.rowsPerStrip = 16;
  s.pixels = &pix;
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Mode 0 keeps the tables out of the JPEGTables tag, so each of the five 16-row strips carries
    // its own.
    TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);
  };
  writeTiff(in, {s});
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  // Only the number of images and the picture are fixed here. How the converter gets there, by
  // decoding or otherwise, is left open.
  ASSERT_EQ(k.images.size(), 1u);
  EXPECT_EQ(renderDiff(p.path, 0, in, 0, 2), "");
  EXPECT_EQ(renderDiff(p.path, 0, in, 0, 2, "mutool"), "");
}

TEST(PixdocPassthrough, JpegTilesAreTablesThenTile) {
  TempDir dir;
  std::string in = corpusPath("ycbcr_jpeg_tiled_vips.tif");
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  RawData raw = rawChunks(in, 0);
  ASSERT_EQ(raw.chunks.size(), 20u);
  // Start and end markers alone take four bytes, so more than four means there are tables. It also
  // keeps the subtraction below from wrapping.
  ASSERT_GT(raw.tables.size(), 4u);
  ASSERT_EQ(k.images.size(), 20u);
  // 5 x 4 tiles of 64: the last column is 44 wide, the last row 33 high.
  for (size_t t = 0; t < raw.chunks.size(); t++) {
    // The tables lose their end marker and the tile its start marker, two bytes each, so that the
    // joined stream has one of either.
    std::string want = raw.tables.substr(0, raw.tables.size() - 2) + raw.chunks[t].substr(2);
    std::string got = rawStream(p.path, 7 + 2 * static_cast<int>(t));
    if (t % 5 != 4) {
      EXPECT_EQ(got, want) << "tile " << t;
      continue;
    }
    // A right-edge tile copied whole keeps its 64-pixel frame under a
    // /Width of 44, which poppler, mupdf and Ghostscript all draw sheared;
    // re-encoding it at its visible size is the sound way out.
    size_t sof = got.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos) << "tile " << t;
    // The width follows the marker, length, precision and height, so it is at offset 7. The
    // expected 44 is 300 - 4 * 64.
    int width = (static_cast<unsigned char>(got[sof + 7]) << 8) | static_cast<unsigned char>(got[sof + 8]);
    EXPECT_EQ(width, 44) << "right-edge tile " << t << " has a frame " << width << " wide";
  }
  int edge = 0;
  for (const ImageInfo& im : k.images)
    if (im.width == 300 - 4 * 64 || im.height == 225 - 3 * 64) edge++;
  // Four tiles in the right column and five in the bottom row share one corner: 4 + 5 - 1 = 8.
  // Those in the bottom row outside the last column are still copied whole above; only their image
  // height shrinks.
  EXPECT_EQ(edge, 8);
  EXPECT_EQ(renderDiff(p.path, 0, in, 0, 1.5), "");
}

TEST(PixdocPassthrough, JpegStripsOfTheCorpusAreCopiedNotDecoded) {
  TempDir dir;
  std::string in = corpusPath("ycbcr_jpeg_strips_gm.tif");
  Pdf p = convert(dir, in);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  ASSERT_EQ(k.images.size(), 1u) << k.out;
  std::string stream = rawStream(p.path, k.images[0].obj);
  RawData raw = rawChunks(in, 0);
  ASSERT_EQ(raw.chunks.size(), 2u);
  // The first strip's entropy-coded data appear unchanged in the stream.
  const std::string& s0 = raw.chunks[0];
  size_t sos = s0.find("\xff\xda");
  ASSERT_NE(sos, std::string::npos);
  // From the scan header up to the end marker, whose two bytes are left off because the merged
  // stream continues with the next strip.
  std::string scan0 = s0.substr(sos, s0.size() - sos - 2);
  EXPECT_NE(stream.find(scan0), std::string::npos);
  const std::string& s1 = raw.chunks[1];
  size_t sos1 = s1.find("\xff\xda");
  ASSERT_NE(sos1, std::string::npos);
  // Size of the scan header: two bytes of marker plus the length it states. The second strip's
  // header is dropped in the merge, so only the data after it can be found.
  size_t hdr1 = 2 + ((static_cast<unsigned char>(s1[sos1 + 2]) << 8) | static_cast<unsigned char>(s1[sos1 + 3]));
  std::string data1 = s1.substr(sos1 + hdr1, s1.size() - sos1 - hdr1 - 2);
  // With two strips there is one seam. The second strip's data must directly follow restart marker
  // 0 and be followed by the end marker, with nothing in between.
  EXPECT_NE(stream.find("\xff\xd0" + data1 + "\xff\xd9"), std::string::npos);
}

// ------------------------------------------------------------ re-encoding

TEST(PixdocReencode, JpegFromRgbGreyPaletteAndYcbcrShowsTheColours) {
  TempDir dir;
  Image rgbPix = smoothPixels(64, 40, 3);
  Image grayPix = smoothPixels(64, 40, 1);
  Image palPix = smoothPixels(64, 40, 1);
  struct Case {
    const char* id;
    ImageSpec spec;
    double tol;
  };
  ImageSpec rgb = rgbSpec(64, 40, COMPRESSION_LZW);
  rgb.pixels = &rgbPix;
  ImageSpec gray;
  gray.width = 64;
  gray.length = 40;
  gray.pixels = &grayPix;
  // Starts as a copy of the grey page, so size and depth are the same; the tolerance is higher
  // because an error in the index values is seen through the colour map.
  ImageSpec pal = gray;
  pal.pixels = &palPix;
  pal.photometric = PHOTOMETRIC_PALETTE;
  pal.extraTags = smoothColormap(8);
  ImageSpec planar = rgb;
  planar.planar = PLANARCONFIG_SEPARATE;
  const Case cases[] = {
      {"rgb", rgb, 3}, {"gray", gray, 3}, {"palette", pal, 4}, {"planar rgb", planar, 3},
  };
  for (const Case& c : cases) {
    std::string in = dir.file("re.tif");
    writeTiff(in, {c.spec});
    Pdf p = convert(dir, in, {"-j", "-q", "95"});
    ASSERT_EQ(p.r.status, 0) << c.id << ": " << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << c.id << ": " << k.out;
    ASSERT_EQ(k.images.size(), 1u) << c.id;
    EXPECT_EQ(k.images[0].filter, "/DCTDecode") << c.id;
    // When pixdoc encodes colour itself, the data are YCbCr. ColorTransform 0 would make viewers
    // show them as RGB with false colours.
    if (c.spec.photometric != PHOTOMETRIC_MINISBLACK) {
      EXPECT_EQ(p.bytes.find("/ColorTransform 0"), std::string::npos) << c.id << ": YCbCr data marked untransformed";
    }
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, c.tol), "") << c.id;
  }
  // Uncompressed subsampled YCbCr read as RGB, then JPEG, deflate or raw.
  std::string ycc = corpusPath("ycbcr_none_sub22_struct.tif");
  for (const std::vector<std::string>& opts :
       {std::vector<std::string>{"-j"}, std::vector<std::string>{"-z"}, std::vector<std::string>{}}) {
    Pdf p = convert(dir, ycc, opts);
    std::string id = "ycbcr " + (opts.empty() ? std::string("none") : opts[0]);
    ASSERT_EQ(p.r.status, 0) << id << ": " << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << id << ": " << k.out;
    // Raw and deflate output only differ by the rounding of the YCbCr conversion, while -j adds
    // the loss of JPEG at the default quality.
    EXPECT_EQ(renderDiff(p.path, 0, ycc, 0, opts.empty() || opts[0] == "-z" ? 1 : 8), "") << id;
  }
}

TEST(PixdocReencode, NoPassthroughDecodesJpeg) {
  TempDir dir;
  std::string in = corpusPath("ycbcr_jpeg_strips_gm.tif");
  // Without passthrough the stream is decoded, and the other options choose how it is written:
  // raw, deflate or JPEG. The last row allows more difference because the picture goes through
  // JPEG a second time.
  struct Row {
    std::vector<std::string> opts;
    const char* filter;
    double tol;
  } rows[] = {{{"-n"}, "none", 1.5}, {{"-n", "-z"}, "/FlateDecode", 1.5}, {{"-n", "-j", "-q", "95"}, "/DCTDecode", 3}};
  for (const Row& r : rows) {
    Pdf p = convert(dir, in, r.opts);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << k.out;
    ASSERT_EQ(k.images.size(), 1u);
    EXPECT_EQ(k.images[0].filter, r.filter);
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, r.tol), "") << r.filter;
  }
}

TEST(PixdocReencode, LosslessFiltersKeepEveryPixel) {
  TempDir dir;
  ImageSpec gray4;
  gray4.bps = 4;
  gray4.compression = COMPRESSION_LZW;
  ImageSpec gray2 = gray4;
  gray2.bps = 2;
  ImageSpec pal4;
  pal4.bps = 4;
  pal4.photometric = PHOTOMETRIC_PALETTE;
  pal4.colormap = true;
  ImageSpec pal2 = pal4;
  pal2.bps = 2;
  ImageSpec rgbSep = rgbSpec(37, 29, COMPRESSION_LZW);
  rgbSep.planar = PLANARCONFIG_SEPARATE;
  // 29 rows make strips of 8, 8, 8 and 5 in each plane, and the planes have to be woven into RGB
  // pixels.
  rgbSep.rowsPerStrip = 8;  // short last strip
  ImageSpec rgbaU = rgbSpec(37, 29);
  rgbaU.spp = 4;
  // Declares the fourth sample as alpha. Without it the same four samples would be taken for
  // inverse CMYK.
  rgbaU.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  ImageSpec rgbaA = rgbaU;
  rgbaA.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  ImageSpec rgbaTiled = rgbaU;
  rgbaTiled.tiled = true;
  ImageSpec palTiled = pal4;
  palTiled.bps = 8;
  palTiled.tiled = true;
  ImageSpec bigEndian = rgbSpec(37, 29, COMPRESSION_PACKBITS);
  ImageSpec sepTiled = rgbSpec(40, 36, COMPRESSION_LZW);
  // The TIFF holds 27 tiles, 9 per plane, and three of them have to be combined for each part of
  // the page. The last column is 8 wide and the last row 4 high.
  sepTiled.planar = PLANARCONFIG_SEPARATE;
  sepTiled.tiled = true;  // 3 x 3 tiles in each of 3 planes
  struct Case {
    const char* id;
    ImageSpec spec;
  } cases[] = {
      {"gray 4-bit", gray4},       {"gray 2-bit", gray2},         {"palette 4-bit", pal4},
      {"palette 2-bit", pal2},     {"rgb separate planes", rgbSep}, {"rgba unassociated", rgbaU},
      {"rgba associated", rgbaA}, {"rgba tiled", rgbaTiled},     {"palette tiled", palTiled},
      {"packbits", bigEndian},     {"rgb separate planes, tiled", sepTiled},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& opts : {std::vector<std::string>{}, std::vector<std::string>{"-z"}}) {
      std::string id = std::string(c.id) + (opts.empty() ? "" : " -z");
      std::string in = dir.file("ll.tif");
      writeTiff(in, {c.spec});
      Pdf p = convert(dir, in, opts);
      ASSERT_EQ(p.r.status, 0) << id << ": " << p.r.describe();
      Check k = pdfCheck(p.path);
      EXPECT_TRUE(k.ok) << id << ": " << k.out;
      EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "") << id;
      // Alpha must not turn into an ink: no CMYK space may appear, and each image, tile or not,
      // stays RGB.
      if (c.spec.spp == 4) {
        EXPECT_EQ(p.bytes.find("/DeviceCMYK"), std::string::npos) << id;
        for (const ImageInfo& im : k.images) EXPECT_EQ(im.cs, "/DeviceRGB") << id;
      }
    }
  }
}

// A bilevel JBIG file as the library writes it (one strip) is decoded by
// the library's codec: the page shows the same pixels as an uncompressed
// copy of the image.
TEST(PixdocReencode, LibraryWrittenJbigIsDecoded) {
  TempDir dir;
  ImageSpec jbig = bilevelSpec(120, 45, COMPRESSION_JBIG, PHOTOMETRIC_MINISBLACK);
  jbig.rowsPerStrip = 45;
  ImageSpec plain = jbig;
  plain.compression = COMPRESSION_NONE;
  std::string in = dir.file("jbig.tif"), ref = dir.file("plain.tif");
  auto written = writeTiff(in, {jbig});
  // Both specs describe the same pixels, and equal return values confirm it. The plain copy can
  // then stand in as the reference.
  ASSERT_EQ(writeTiff(ref, {plain}), written);
  for (const std::vector<std::string>& opts : {std::vector<std::string>{}, std::vector<std::string>{"-z"}}) {
    Pdf p = convert(dir, in, opts);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << k.out;
    // Compares with the uncompressed copy, so the render check itself doesn't need to decode JBIG.
    EXPECT_EQ(renderDiff(p.path, 0, ref, 0, 0), "");
  }
  // A header that lies about its size is refused before decoding.
  makeJbigHeaderLie(in);
  Pdf p = convert(dir, in, {});
  EXPECT_EQ(p.r.status, 1) << p.r.describe();
  // The stated size is 2^36 pixels, 8 GiB at one bit each, for a strip of 120 x 45. The message
  // must name the file, the strip and the size found.
  EXPECT_NE(p.r.err.find(in + ": JBIG data of strip 0 describe 268435456 x 256 pixels"), std::string::npos)
      << p.r.err;
}

TEST(PixdocReencode, PaletteWithJpegIsExpandedWhateverItsDepth) {
  TempDir dir;
  for (uint16_t bps : {1, 2, 4, 8}) {
    // The pixel depth and the colour map both follow bps. With 1 bit the left half has index 0 and
    // the right half index 1, so the page is two flat colours.
    Image pix = smoothPixels(64, 40, 1, bps);
    ImageSpec pal;
    pal.width = 64;
    pal.length = 40;
    pal.bps = bps;
    pal.photometric = PHOTOMETRIC_PALETTE;
    pal.extraTags = smoothColormap(bps);
    pal.pixels = &pix;
    std::string in = dir.file("pj.tif");
    writeTiff(in, {pal});
    Pdf p = convert(dir, in, {"-j", "-q", "100"});
    ASSERT_EQ(p.r.status, 0) << bps << ": " << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << bps << ": " << k.out;
    ASSERT_EQ(k.images.size(), 1u);
    // JPEG works on 8-bit samples, so indices of any depth become RGB colours, and the image must
    // no longer state the depth of the TIFF.
    EXPECT_EQ(k.images[0].bpc, 8) << bps;
    EXPECT_EQ(k.images[0].cs, "/DeviceRGB") << bps;
    EXPECT_EQ(renderDiff(p.path, 0, in, 0, 6), "") << bps;
  }
}

// ------------------------------------------------------------ colour spaces

TEST(PixdocColour, ColourSpaceDictionaries) {
  TempDir dir;
  struct Case {
    const char* id;
    ImageSpec spec;
    std::vector<std::string> opts;
    // Exact pieces of the PDF text, with its spaces and line breaks, that must or must not occur
    // anywhere in the file.
    std::vector<std::string> present, absent;
    const char* warning;
    bool render;  // the render must be exact
  };
  ImageSpec minIsWhite;
  // Zero is white here, the reverse of DeviceGray, so a decode array of 1 0 is needed. With -i the
  // two inversions cancel and no array may be left.
  minIsWhite.photometric = PHOTOMETRIC_MINISWHITE;
  ImageSpec gray;
  // Photometric RGB with four samples and no ExtraSamples tag. The converter can't tell what the
  // fourth sample is, so the case also expects a warning.
  ImageSpec inverseCmyk = rgbSpec(20, 10);
  inverseCmyk.spp = 4;
  ImageSpec calRgb = rgbSpec(20, 10);
  calRgb.extraTags = [](TIFF* t) {
    // The white point becomes X = x / y = 0.3127 / 0.3290 = 0.9505 and Z = (1 - x - y) / y =
    // 0.3583 / 0.3290 = 1.0891, with Y fixed at 1. These are the numbers the CalRGB and CalGray
    // cases look for.
    float wp[2] = {0.3127f, 0.3290f};
    float prim[6] = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f};
    TIFFSetField(t, TIFFTAG_WHITEPOINT, wp);
    TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, prim);
  };
  ImageSpec whiteOnlyRgb = rgbSpec(20, 10);
  // CalRGB needs a matrix, which can't be worked out without the primaries, so this page falls
  // back to DeviceRGB. A grey page needs no matrix, and the same tag gives it a CalGray space.
  whiteOnlyRgb.extraTags = [](TIFF* t) {
    float wp[2] = {0.3127f, 0.3290f};
    TIFFSetField(t, TIFFTAG_WHITEPOINT, wp);
  };
  ImageSpec calGray;
  calGray.extraTags = whiteOnlyRgb.extraTags;
  ImageSpec cmyk = rgbSpec(20, 10);
  cmyk.spp = 4;
  cmyk.photometric = PHOTOMETRIC_SEPARATED;
  ImageSpec pal2;
  pal2.bps = 2;
  pal2.photometric = PHOTOMETRIC_PALETTE;
  pal2.colormap = true;
  ImageSpec zeroWhite;
  zeroWhite.extraTags = [](TIFF* t) {
    // A y of 0 would be the divisor in x / y, so the converter has to drop the white point.
    float wp[2] = {0.3f, 0.0f};
    TIFFSetField(t, TIFFTAG_WHITEPOINT, wp);
  };
  ImageSpec flatPrimaries = rgbSpec(20, 10);
  flatPrimaries.extraTags = [](TIFF* t) {
    float wp[2] = {0.3127f, 0.3290f};
    // Three primaries on one point span no triangle, and the equations for the matrix have no
    // solution.
    float prim[6] = {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f};
    TIFFSetField(t, TIFFTAG_WHITEPOINT, wp);
    TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, prim);
  };
  const Case cases[] = {
      {"min-is-white grey", minIsWhite, {}, {"/ColorSpace /DeviceGray \n", "/Decode [ 1 0 ]\n", "/ProcSet [ /ImageB ]"}, {}, nullptr, true},
      {"-i on min-is-black grey", gray, {"-i"}, {"/Decode [ 1 0 ]\n"}, {}, nullptr, false},
      {"-i on min-is-white grey", minIsWhite, {"-i"}, {}, {"/Decode"}, nullptr, false},
      {"plain grey", gray, {}, {"/ColorSpace /DeviceGray \n"}, {"/Decode"}, nullptr, true},
      {"4 samples without ExtraSamples",
       inverseCmyk,
       {},
       {"/ColorSpace /DeviceCMYK \n", "/Decode [ 1 0 1 0 1 0 1 0 ]\n"},
       {},
       "has 4 samples per pixel, assuming inverse CMYK",
       false},
      {"CMYK", cmyk, {}, {"/ColorSpace /DeviceCMYK \n", "/ProcSet [ /ImageC ]"}, {"/Decode"}, nullptr, false},
      {"CalRGB",
       calRgb,
       {},
       {"/ColorSpace [/CalRGB << \n/WhitePoint [0.9505 1.0000 1.0891] \n"
        "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] \n"
        "/Gamma [2.2 2.2 2.2] \n>>] \n"},
       {},
       nullptr,
       false},
      {"white point without primaries", whiteOnlyRgb, {}, {"/ColorSpace /DeviceRGB \n"}, {"/CalRGB"}, nullptr, true},
      {"CalGray",
       calGray,
       {},
       {"/ColorSpace [/CalGray << \n/WhitePoint [0.9505 1.0000 1.0891] \n/Gamma 2.2 \n>>] \n"},
       {},
       nullptr,
       false},
      {"2-bit palette", pal2, {}, {"/ColorSpace [ /Indexed /DeviceRGB \n3 7 0 R ]\n", "/BitsPerComponent 2"}, {}, nullptr, true},
      // For an index, [1 0] would fold every entry onto the first two.
      {"-i on a palette", pal2, {"-i"}, {"/Indexed"}, {"/Decode [ 1 0 ]"}, nullptr, false},
      // Degenerate chromaticities cannot make a calibrated space: no
      // division by zero reaches the file.
      {"white point with y 0", zeroWhite, {}, {"/ColorSpace /DeviceGray \n"}, {"nan", "inf", "/CalGray"}, nullptr, true},
      {"primaries on one point", flatPrimaries, {}, {"/ColorSpace /DeviceRGB \n"}, {"nan", "inf", "/CalRGB"}, nullptr, true},
  };
  for (const Case& c : cases) {
    std::string in = dir.file("cs.tif");
    writeTiff(in, {c.spec});
    Pdf p = convert(dir, in, c.opts);
    ASSERT_EQ(p.r.status, 0) << c.id << ": " << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << c.id << ": " << k.out;
    // The PDF is searched as raw bytes, which works because dictionaries are written as plain text
    // outside the compressed streams.
    for (const std::string& s : c.present) EXPECT_NE(p.bytes.find(s), std::string::npos) << c.id << ": " << s;
    for (const std::string& s : c.absent) EXPECT_EQ(p.bytes.find(s), std::string::npos) << c.id << ": " << s;
    if (c.warning) { EXPECT_NE(p.r.err.find(c.warning), std::string::npos) << c.id << ": " << p.r.err; }
    if (c.render) { EXPECT_EQ(renderDiff(p.path, 0, in, 0, 0), "") << c.id; }
  }
}

TEST(PixdocColour, LabKeepsValidSyntaxAndSamples) {
  TempDir dir;
  std::string in = corpusPath("cielab_im.tif");
  for (const std::vector<std::string>& opts : {std::vector<std::string>{}, std::vector<std::string>{"-i"}}) {
    Pdf p = convert(dir, in, opts);
    ASSERT_EQ(p.r.status, 0) << p.r.describe();
    Check k = pdfCheck(p.path);
    EXPECT_TRUE(k.ok) << k.out;
    EXPECT_NE(p.bytes.find("/ColorSpace [/Lab << \n/WhitePoint [0.9505 1.0000 1.0891] \n/Range [-127 127 -127 127] \n>>] \n"),
              std::string::npos);
    // In a Lab space the decode values are real L, a and b amounts, with L up to 100. A range of 1
    // to 0 would squash the whole picture into almost one colour instead of inverting it.
    if (!opts.empty()) { EXPECT_EQ(p.bytes.find("/Decode [ 1 0 1 0 1 0 ]"), std::string::npos) << "-i on Lab"; }
  }
}

// ------------------------------------------------------------ refusals

TEST(PixdocRefusals, UnsupportedLayoutsEndWithTheirMessage) {
  TempDir dir;
  struct Case {
    const char* id;
    ImageSpec spec;
    std::string message;  // "%s" stands for the input path
  };
  ImageSpec s16;
  s16.bps = 16;
  ImageSpec spp5 = rgbSpec(10, 10);
  spp5.spp = 5;
  // Two extra samples without a stated meaning make the five samples consistent with RGB, so the
  // refusal is about their number.
  spp5.extraSamples = {0, 0};
  ImageSpec signedInt;
  signedInt.sampleformat = SAMPLEFORMAT_INT;
  ImageSpec mask;
  mask.bps = 1;
  mask.photometric = PHOTOMETRIC_MASK;
  ImageSpec ink2 = rgbSpec(10, 10);
  ink2.spp = 4;
  ink2.photometric = PHOTOMETRIC_SEPARATED;
  // The page has four separated samples like ordinary CMYK; only the ink set tells that the inks
  // are others.
  ink2.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_INKSET, INKSET_MULTIINK); };
  ImageSpec sep3 = rgbSpec(10, 10);
  sep3.photometric = PHOTOMETRIC_SEPARATED;
  ImageSpec rgb2 = rgbSpec(10, 10);
  rgb2.spp = 2;
  ImageSpec planar4bit;
  planar4bit.bps = 4;
  planar4bit.spp = 3;
  planar4bit.photometric = PHOTOMETRIC_RGB;
  // With separate planes, 4-bit samples would have to be repacked across bytes when the planes are
  // combined, which is why depth and layout are refused together.
  planar4bit.planar = PLANARCONFIG_SEPARATE;
  ImageSpec jpegPlanar = rgbSpec(16, 16, COMPRESSION_JPEG);
  jpegPlanar.planar = PLANARCONFIG_SEPARATE;
  const Case cases[] = {
      {"16 bits", s16, "No support for %s with 16 bits per sample"},
      {"5 samples", spp5, "No support for %s with 5 samples per pixel"},
      {"signed samples", signedInt, "No support for %s with sample format 2"},
      {"transparency mask", mask, "No support for %s with photometric interpretation 4"},
      {"ink set", ink2, "No support for %s because its inkset is not CMYK"},
      {"separated with 3 samples", sep3, "No support for %s because it has 3 samples per pixel"},
      {"RGB with 2 samples", rgb2, "No support for RGB image %s with 2 samples per pixel"},
      {"separate planes of 4 bits", planar4bit, "No support for %s with separated planar configuration and 4 bits per sample"},
      {"JPEG with separate planes", jpegPlanar, "No support for %s with JPEG compression and separated planar configuration"},
  };
  for (const Case& c : cases) {
    std::string in = dir.file("bad.tif");
    writeTiff(in, {c.spec});
    Pdf p = convert(dir, in);
    EXPECT_EQ(p.r.status, 1) << c.id << ": " << p.r.describe();
    std::string msg = c.message;
    // Puts the path in place of the first %s. Every message must contain one, since replace throws
    // when find returns no position.
    msg.replace(msg.find("%s"), 2, in);
    EXPECT_NE(p.r.err.find(msg), std::string::npos) << c.id << ": expected \"" << msg << "\" in\n" << p.r.err;
  }
}


// A big-endian two-page BigTIFF of other software renders exactly.
TEST(PixdocBigTiff, BigEndianPagesRenderExactly) {
  TempDir dir;
  std::string big = dir.file("big.tif");
  tifffileBigTiff(big);
  Pdf p = convert(dir, big);
  ASSERT_EQ(p.r.status, 0) << p.r.describe();
  Check k = pdfCheck(p.path);
  EXPECT_TRUE(k.ok) << k.out;
  // Must hold before the loop, which renders pages 0 and 1 against directories 0 and 1 with no
  // tolerance.
  ASSERT_EQ(k.pages.size(), 2u) << k.out;
  for (int i = 0; i < 2; i++) EXPECT_EQ(renderDiff(p.path, i, big, i, 0), "") << "page " << i;
}

}  // namespace
