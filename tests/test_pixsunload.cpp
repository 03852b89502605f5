// pixsunload: Sun raster files into TIFF, run as a user would. Corpus files
// are checked against netpbm's rasttopnm; hand-made rasters from short byte
// tables cover the header variants and the damaged and hostile cases.
#include <cstdlib>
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

const char* const kProg = "pixsunload";

// Reading stops at the first word that is not a number, so the "<absent>" that tag() gives for a
// missing field yields an empty vector. Callers then see a wrong count, not a parse error.
std::vector<long> numbers(const std::string& s) {
  std::vector<long> v;
  std::istringstream f(s);
  long x;
  while (f >> x) v.push_back(x);
  return v;
}

// rasttopnm's decode of a raster, read back by the numpy anymap reader.
bool rasttopnm(const std::string& ras, Image* img, std::string* why) {
  TempDir d;
  // The shell reports the status of the last command in a pipe, so a failure of rasttopnm itself
  // does not show in r.status. It has to surface through the reader's status or through the size
  // check at the end. The reader prints the dimensions on standard output and puts the samples in
  // s.bin.
  RunResult r = shell("rasttopnm '" + ras + "' 2>/dev/null | " + python() + " '" + oraclePath("import2_pnm.py") +
                      "' - '" + d.file("s.bin") + "'");
  if (r.status != 0) {
    *why = r.err;
    return false;
  }
  std::istringstream f(r.out);
  int spp = 0, bps = 0, maxval = 0;
  f >> img->width >> img->length >> spp >> bps >> maxval;
  img->spp = static_cast<uint16_t>(spp);
  img->bps = static_cast<uint16_t>(bps);
  std::string bytes = readFile(d.file("s.bin"));
  img->data.assign(bytes.begin(), bytes.end());
  // A size mismatch also returns false, but leaves *why as the caller passed it, so a failure with
  // no reason given points here and not at the reader's exit status.
  return img->data.size() == img->rowBytes() * img->length;
}

// A palette image's samples looked up in its ColorMap (as 8-bit RGB).
Image expandPalette(const Image& idx, const std::string& colormap) {
  std::vector<long> map = numbers(colormap);
  // A ColorMap holds all reds, then all greens, then all blues, so a third of its length is the
  // number of entries: 768 values make 256 entries, with the green of entry i at 256 + i.
  size_t n = map.size() / 3;
  Image rgb;
  rgb.width = idx.width;
  rgb.length = idx.length;
  rgb.spp = 3;
  rgb.bps = 8;
  rgb.data.resize(rgb.rowBytes() * rgb.length);
  for (uint32_t y = 0; y < idx.length; y++)
    for (uint32_t x = 0; x < idx.width; x++) {
      size_t i = static_cast<size_t>(idx.sample(x, y, 0));
      // The map holds 16-bit values, and the high byte gives back the 8-bit colour: 200 is stored
      // as 200 * 257 = 51400, and 51400 >> 8 is 200. The test on i keeps an index past the end of
      // the map, or a lookup in an empty map, from reading outside the vector.
      for (uint16_t s = 0; s < 3; s++) rgb.setSample(x, y, s, i < n ? static_cast<uint64_t>(map[s * n + i] >> 8) : 999);
    }
  return rgb;
}

Image decodeOnly(const std::string& tif, std::string* why) {
  // tifffile decodes first and the library's own reader is the fallback when tifffile gives no
  // usable image. If both fail the result is an empty Image, which the caller's comparison has to
  // catch. Only the first directory counts.
  std::vector<OracleImage> o = tifffileRead(tif);
  if (!o.empty() && o[0].ok) return o[0].image;
  std::vector<Image> lib = readTiff(tif, why);
  return lib.empty() ? Image{} : lib[0];
}

// ---------------------------------------------------------------- fixtures

struct Raster {
  // The defaults describe a small well-formed file, 4x3 pixels of 8 bits, type 1, without a map,
  // so a case sets only what it tests. These fields go into the header unchecked, which lets a
  // case claim a size that its data does not back.
  uint32_t width = 4, height = 3, depth = 8, type = 1, maptype = 0;
  std::string map;              // colour map bytes
  int64_t maplength = -1;       // header field; -1 = map.size()
  std::string data;             // rows as stored; empty = generated, padded
  bool littleEndian = false;
  // Zero is a real cut that leaves no row data, which is why -1 and not 0 stands for "leave
  // alone". This count starts after the colour map, while fileBytes counts from the start of the
  // header.
  int64_t dataBytes = -1;       // cut the generated data to this many bytes
  int64_t fileBytes = -1;       // cut the whole file to this many bytes
};

// Rows are padded to a multiple of 16 bits. Three 8-bit pixels give (24 + 15) / 8 = 4 bytes; four
// give (32 + 15) / 8 = 5, which the mask brings down to 4. The 64-bit product keeps the largest
// claimed width and depth from overflowing.
uint64_t rowBytes(const Raster& r) { return ((static_cast<uint64_t>(r.width) * r.depth + 15) / 8) & ~1ull; }

// The bytes look random but depend only on the raster's fields. bytes() and expected() each call
// this on their own and must get the same rows, so the seed has to stay free of outside state. The
// padding bytes are filled too, so a reader that takes padding for pixels shows up in the
// comparison.
std::string rowData(const Raster& r) {
  std::string s;
  uint32_t x = 12345 + r.width * 7 + r.depth;
  for (uint64_t i = 0; i < rowBytes(r) * r.height; i++) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>(x >> 16));
  }
  return s;
}

std::string bytes(const Raster& r) {
  auto put = [&](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) {
      // Big-endian takes the top byte first (shifts 24, 16, 8, 0), little-endian the bottom one
      // (0, 8, 16, 24). Only the header words go through here; the map and the rows are the same
      // in both orders.
      int shift = r.littleEndian ? 8 * i : 24 - 8 * i;
      s.push_back(static_cast<char>(v >> shift));
    }
  };
  std::string s;
  put(s, 0x59A66A95);
  put(s, r.width);
  put(s, r.height);
  put(s, r.depth);
  // The length is worked out from the claimed size, even when the data is given by hand or cut
  // short, and it wraps to 32 bits for the huge claims.
  put(s, static_cast<uint32_t>(rowBytes(r) * r.height));
  put(s, r.type);
  put(s, r.maptype);
  put(s, static_cast<uint32_t>(r.maplength >= 0 ? r.maplength : static_cast<int64_t>(r.map.size())));
  // Rows are generated only when none are given. The cases that claim enormous sizes therefore
  // have to set data themselves, or rowData() would try to build the whole image.
  std::string data = r.data.empty() ? rowData(r) : r.data;
  if (r.dataBytes >= 0) data.resize(static_cast<size_t>(r.dataBytes));
  s += r.map + data;
  // This cut comes last, so it can fall inside the header: the header is eight words of four
  // bytes, and fileBytes = 31 leaves it one byte short.
  if (r.fileBytes >= 0) s.resize(static_cast<size_t>(r.fileBytes));
  return s;
}

// The step of 7 is odd, so any 256 consecutive bytes are all different and a map entry read from a
// neighbouring position does not match.
std::string ramp(size_t n, int start = 0) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>((start + i * 7) & 0xFF));
  return s;
}

// The samples the TIFF must hold for a well-formed raster: each row without
// its padding, 32-bit pixels without their first byte, colour bytes in red,
// green, blue order.
Image expected(const Raster& r, bool bgr) {
  Image img;
  img.width = r.width;
  img.length = r.height;
  img.spp = r.depth <= 8 ? 1 : 3;
  img.bps = r.depth == 1 ? 1 : 8;
  img.data.resize(img.rowBytes() * img.length);
  // The cuts in dataBytes and fileBytes are not applied here, so this may be called only for
  // rasters whose rows are complete.
  std::string data = r.data.empty() ? rowData(r) : r.data;
  for (uint32_t y = 0; y < r.height; y++) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(data.data()) + y * rowBytes(r);
    uint8_t* out = img.data.data() + y * img.rowBytes();
    if (r.depth <= 8) {
      // Copying the TIFF's row length drops the padding: at 17 pixels of 1 bit, 3 bytes are taken
      // out of the 4 stored.
      std::memcpy(out, row, img.rowBytes());
      continue;
    }
    // With blue first, red is the last byte of the pixel. For pixel 1 of a 32-bit row, step is 4
    // and off is 1, so red comes from byte 4 + 1 + 2 = 7 and blue from byte 5; byte 4 is skipped.
    unsigned step = r.depth / 8, off = r.depth == 32 ? 1 : 0;
    for (uint32_t x = 0; x < r.width; x++)
      for (int s = 0; s < 3; s++) out[x * 3 + s] = row[x * step + off + (bgr ? 2 - s : s)];
  }
  return img;
}

}  // namespace

// The corpus rasters: each accepted one gives what rasttopnm reads from it;
// the run-length encoded one is refused.
TEST(Pixsunload, CorpusFiles) {
  std::vector<std::string> files = corpusFiles(".ras");
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    // An empty codec means no -c option, which tests the program's own choice: PackBits for
    // palette images and LZW for the rest. With zip, both kinds must follow the option.
    for (const char* codec : {"", "zip"}) {
      SCOPED_TRACE(name + " " + codec);
      TempDir d;
      std::vector<std::string> args;
      if (*codec) args = {"-c", codec};
      args.push_back(corpusPath(name));
      args.push_back(d.file("o.tif"));
      RunResult r = run(kProg, args);
      std::string raw = readFile(corpusPath(name));
      ASSERT_GE(raw.size(), 32u);
      // The type is the sixth header word, bytes 20 to 23, so in a big-endian header byte 23 is
      // its low byte. The size check above keeps this index in range.
      if (raw[23] == 2) {  // type 2: byte-encoded
        EXPECT_EQ(r.status, 247) << r.describe();
        EXPECT_EQ(r.err, corpusPath(name) + ": Run-length encoded rasterfiles are not supported.\n");
        EXPECT_FALSE(fileExists(d.file("o.tif")));
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.describe();
      Image ref;
      std::string why;
      ASSERT_TRUE(rasttopnm(corpusPath(name), &ref, &why)) << why;
      auto tags = tifffileTags(d.file("o.tif"));
      ASSERT_EQ(tags.size(), 1u);
      bool palette = tag(tags[0], TIFFTAG_PHOTOMETRIC) == "3";
      if (palette) {
        EXPECT_EQ(tag(tags[0], TIFFTAG_COMPRESSION), *codec ? std::to_string(COMPRESSION_DEFLATE) : std::to_string(COMPRESSION_PACKBITS));
        // The TIFF holds indices while rasttopnm gives colours, so the indices are expanded
        // through the ColorMap before the two are compared.
        Image idx = decodeOnly(d.file("o.tif"), &why);
        EXPECT_EQ(firstDifference(expandPalette(idx, tag(tags[0], TIFFTAG_COLORMAP)), ref), "");
      } else {
        EXPECT_EQ(tag(tags[0], TIFFTAG_COMPRESSION), *codec ? std::to_string(COMPRESSION_DEFLATE) : std::to_string(COMPRESSION_LZW));
        // Sun bitmaps and PBM both store 1 for black.
        EXPECT_EQ(tag(tags[0], TIFFTAG_PHOTOMETRIC), ref.bps == 1 ? "0" : ref.spp == 3 ? "2" : "1");
        EXPECT_EQ(checkPixels(d.file("o.tif"), {ref}), "");
      }
    }
  }
}

namespace {

struct Case {
  const char* id;
  Raster raster;
  std::vector<std::string> opts;
  int status;
  // A lone "*" accepts any text that is not empty, for messages whose wording is not pinned down.
  std::string err;                 // exact standard error; "{in}" is the input name
  const char* photometric = "";    // expected on success
  bool bgr = false;                // colour bytes stored blue first
  // Runs on the tags of the only directory, after the common checks. The members from photometric
  // on have defaults, so a case that expects a failure can stop at err.
  std::function<void(const std::map<int, std::string>&)> check = nullptr;
};

// The input lies in a temporary directory whose name is known only when the case runs, so the
// table carries a placeholder.
std::string withName(const std::string& s, const std::string& in) {
  return substitute(s, {{"{in}", in}});
}

Raster mk(std::function<void(Raster&)> f) {
  Raster r;
  f(r);
  return r;
}

// The TIFF map must have all its entries even when the raster's map is shorter: 96 bytes are 32
// entries, so entries 32 to 255 must be zero. A byte v becomes v * 257, which takes 255 to 65535.
// The cast to uint8_t keeps bytes above 127 from turning negative where char is signed.
void mapIs(const std::map<int, std::string>& t, const std::string& map, size_t entries) {
  std::vector<long> got = numbers(tag(t, TIFFTAG_COLORMAP));
  ASSERT_EQ(got.size(), 3 * entries);
  size_t per = map.size() / 3;
  for (size_t c = 0; c < 3; c++)
    for (size_t i = 0; i < entries; i++) {
      long want = i < per ? static_cast<uint8_t>(map[c * per + i]) * 257L : 0;
      ASSERT_EQ(got[c * entries + i], want) << "colour " << c << " entry " << i;
    }
}

}  // namespace

TEST(Pixsunload, Rasters) {
  // The check functions in the table hold references to these two strings, so they must be
  // declared before it and outlive it.
  const std::string map768 = ramp(768, 3), map96 = ramp(96, 11);
  // Where a read error names a scanline, the number follows from the data supplied. In "truncated
  // rows" a row takes 4 bytes and 19 are present, so rows 0 to 3 are whole and row 4 fails. In the
  // tall case a row takes 4000 * 3 = 12000 bytes and 24000 are given, so row 2 is the first one
  // missing.
  const Case cases[] = {
      {"8-bit, no map", {}, {}, 0, "", "1"},
      {"8-bit, 768-byte map", mk([&](Raster& r) { r.maptype = 1; r.map = map768; }), {}, 0, "", "3", false,
       [&](const auto& t) { mapIs(t, map768, 256); EXPECT_EQ(tag(t, TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_PACKBITS)); }},
      {"8-bit, 96-byte map", mk([&](Raster& r) { r.maptype = 1; r.map = map96; }), {}, 0, "", "3", false,
       [&](const auto& t) { mapIs(t, map96, 256); }},
      {"8-bit, 800-byte map", mk([&](Raster& r) { r.maptype = 1; r.map = ramp(800); }), {}, 249,
       "{in}: Huh, 800 colormap entries, should be 768?\n"},
      {"1-bit, 6-byte map", mk([&](Raster& r) { r.depth = 1; r.width = 17; r.maptype = 1; r.map = std::string("\x00\xff\x00\xff\x00\xff", 6); }),
       {}, 0, "", "3", false, [](const auto& t) { mapIs(t, std::string("\x00\xff\x00\xff\x00\xff", 6), 2); }},
      {"1-bit, 9-byte map", mk([&](Raster& r) { r.depth = 1; r.maptype = 1; r.map = ramp(9); }), {}, 249,
       "{in}: Huh, 9 colormap entries, should be 6?\n"},
      {"1-bit, odd width", mk([](Raster& r) { r.depth = 1; r.width = 17; r.height = 5; }), {}, 0, "", "0", false,
       [](const auto& t) { EXPECT_EQ(tag(t, TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_LZW)); EXPECT_EQ(tag(t, TIFFTAG_BITSPERSAMPLE), "1"); }},
      {"8-bit, odd width", mk([](Raster& r) { r.width = 3; }), {}, 0, "", "1"},
      {"24-bit standard", mk([](Raster& r) { r.depth = 24; r.width = 5; }), {}, 0, "", "2", true},
      {"24-bit old type", mk([](Raster& r) { r.depth = 24; r.width = 5; r.type = 0; }), {}, 0, "", "2", true},
      {"24-bit RGB type", mk([](Raster& r) { r.depth = 24; r.width = 5; r.type = 3; }), {}, 0, "", "2", false},
      {"32-bit standard", mk([](Raster& r) { r.depth = 32; r.width = 3; }), {}, 0, "", "2", true},
      {"32-bit RGB type", mk([](Raster& r) { r.depth = 32; r.width = 3; r.type = 3; }), {}, 0, "", "2", false},
      {"24-bit with a map", mk([&](Raster& r) { r.depth = 24; r.maptype = 1; r.map = map96; }), {}, 0, "", "2", true,
       [](const auto& t) { EXPECT_EQ(tag(t, TIFFTAG_COLORMAP), "<absent>"); EXPECT_EQ(tag(t, TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_LZW)); }},
      {"map bytes without map type", mk([&](Raster& r) { r.map = map96; }), {}, 0, "", "1",
       false, [](const auto& t) { EXPECT_EQ(tag(t, TIFFTAG_COLORMAP), "<absent>"); }},
      {"little-endian header", mk([&](Raster& r) { r.littleEndian = true; r.maptype = 1; r.map = map768; }), {}, 0, "",
       "3", false, [&](const auto& t) { mapIs(t, map768, 256); }},
      {"little-endian 24-bit", mk([](Raster& r) { r.littleEndian = true; r.depth = 24; }), {}, 0, "", "2", true},
      {"-r 2", mk([](Raster& r) { r.height = 7; }), {"-r", "2"}, 0, "", "1", false,
       [](const auto& t) { EXPECT_EQ(tag(t, TIFFTAG_ROWSPERSTRIP), "2"); }},
      {"-c none", {}, {"-c", "none"}, 0, "", "1", false, [](const auto& t) { EXPECT_EQ(tag(t, TIFFTAG_COMPRESSION), "1"); }},
      {"-c packbits on colour", mk([](Raster& r) { r.depth = 24; }), {"-c", "packbits"}, 0, "", "2", true,
       [](const auto& t) { EXPECT_EQ(tag(t, TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_PACKBITS)); }},
      {"-c lzw:2", mk([](Raster& r) { r.depth = 24; }), {"-c", "lzw:2"}, 0, "", "2", true,
       [](const auto& t) { EXPECT_EQ(tag(t, TIFFTAG_PREDICTOR), "2"); }},
      {"-c zip on palette", mk([&](Raster& r) { r.maptype = 1; r.map = map768; }), {"-c", "zip"}, 0,
       "TIFFWriteDirectorySec: Warning, Creating TIFF with legacy Deflate codec identifier, "
       "COMPRESSION_ADOBE_DEFLATE is more widely supported.\n", "3", false,
       [](const auto& t) { EXPECT_EQ(tag(t, TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_DEFLATE)); }},
      // Refused and damaged rasters.
      {"short header", mk([](Raster& r) { r.fileBytes = 31; }), {}, 254, "{in}: Can not read header.\n"},
      {"empty file", mk([](Raster& r) { r.fileBytes = 0; }), {}, 254, "{in}: Can not read header.\n"},
      {"not a raster", mk([](Raster& r) { r.fileBytes = 0; r.littleEndian = false; }), {}, 253, "{in}: Not a rasterfile.\n"},
      {"run-length type", mk([](Raster& r) { r.type = 2; }), {}, 247,
       "{in}: Run-length encoded rasterfiles are not supported.\n"},
      {"depth 4", mk([](Raster& r) { r.depth = 4; r.maptype = 1; r.map = ramp(48); }), {}, 247,
       "{in}: Cannot handle raster depth 4.\n"},
      {"depth 2", mk([](Raster& r) { r.depth = 2; }), {}, 247, "{in}: Cannot handle raster depth 2.\n"},
      {"depth 16", mk([](Raster& r) { r.depth = 16; }), {}, 247, "{in}: Cannot handle raster depth 16.\n"},
      {"depth 0", mk([](Raster& r) { r.depth = 0; r.data = "xx"; }), {}, 247, "{in}: Cannot handle raster depth 0.\n"},
      {"zero width", mk([](Raster& r) { r.width = 0; r.data = "xx"; }), {}, 247, "{in}: Bad raster size 0x3.\n"},
      {"zero height", mk([](Raster& r) { r.height = 0; r.data = "xx"; }), {}, 247, "{in}: Bad raster size 4x0.\n"},
      {"truncated rows", mk([](Raster& r) { r.height = 6; r.dataBytes = 4 * 4 + 3; }), {}, 246,
       "{in}: scanline 4: Read error.\n"},
      {"no rows", mk([&](Raster& r) { r.dataBytes = 0; r.maptype = 1; r.map = map768; }), {}, 246,
       "{in}: scanline 0: Read error.\n"},
      {"map longer than the file", mk([&](Raster& r) { r.maptype = 1; r.map = ramp(20); r.maplength = 768; r.dataBytes = 0; }),
       {}, 250, "{in}: Read error on colormap.\n"},
      {"huge map length", mk([&](Raster& r) { r.maptype = 1; r.maplength = 0xFFFFFFF0; r.dataBytes = 4; }), {}, 250,
       "{in}: Read error on colormap.\n"},
      {"huge skipped map", mk([&](Raster& r) { r.depth = 24; r.maptype = 1; r.maplength = 0xFFFFFFF0; r.dataBytes = 4; }),
       {}, 250, "{in}: Read error on colormap.\n"},
      {"huge claimed size", mk([](Raster& r) { r.width = 100000; r.height = 100000; r.depth = 24; r.data = "abcdef"; }), {},
       246, "{in}: scanline 0: Read error.\n"},
      {"maximum claimed size", mk([](Raster& r) { r.width = 0xFFFFFFFF; r.height = 0xFFFFFFFF; r.depth = 32; r.data = "abcdef"; }),
       {}, 246, "{in}: scanline 0: Read error.\n"},
      {"tall claimed, -r 1", mk([](Raster& r) { r.width = 4000; r.height = 400000000; r.depth = 24; r.data = ramp(24000); }),
       {"-r", "1"}, 246, "{in}: scanline 2: Read error.\n"},
      {"jpeg on a palette", mk([&](Raster& r) { r.maptype = 1; r.map = map768; r.width = 16; r.height = 16; }),
       {"-c", "jpeg"}, 246, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    std::string in = d.file("in.ras");
    std::string file = bytes(c.raster);
    // The struct cannot express a wrong magic number, so this case is picked by its id and its
    // file replaced; renaming the id would leave an empty file and status 254. The 46 bytes are
    // more than a header needs, so the refusal comes from the magic number and not from a short
    // read.
    if (std::string(c.id) == "not a raster") file = "GIF87a" + std::string(40, '\0');
    const int status = c.status;
    const std::string& err = c.err;
    writeFile(in, file);
    std::vector<std::string> args = c.opts;
    args.push_back(in);
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    EXPECT_EQ(r.status, status) << r.describe();
    if (err == "*") EXPECT_FALSE(r.err.empty());
    else EXPECT_EQ(r.err, withName(err, in));
    if (status != 0) {
      // The "*" case is the one failure for which the presence of an output file is not judged.
      if (status != 246 || err != "*") { EXPECT_FALSE(fileExists(d.file("o.tif"))); }
      continue;
    }
    auto tags = tifffileTags(d.file("o.tif"));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tag(tags[0], TIFFTAG_PHOTOMETRIC), c.photometric);
    EXPECT_EQ(tag(tags[0], TIFFTAG_IMAGEWIDTH), std::to_string(c.raster.width));
    EXPECT_EQ(tag(tags[0], TIFFTAG_IMAGELENGTH), std::to_string(c.raster.height));
    EXPECT_EQ(tag(tags[0], TIFFTAG_ORIENTATION), "1");
    EXPECT_EQ(tag(tags[0], TIFFTAG_PLANARCONFIG), "1");
    EXPECT_EQ(checkPixels(d.file("o.tif"), {expected(c.raster, c.bgr)}), "");
    if (c.check) c.check(tags[0]);
    // Where netpbm reads the raster too, it must agree.
    Image ref;
    std::string why;
    // Palette results are left out because the TIFF holds indices and rasttopnm gives colours. A
    // raster that rasttopnm does not read only skips this comparison; expected() has already
    // judged the pixels.
    if (c.raster.type != 0 && c.photometric != std::string("3") && rasttopnm(in, &ref, &why)) {
      EXPECT_EQ(checkPixels(d.file("o.tif"), {ref}), "") << "against rasttopnm";
    }
  }
}

// JPEG: colour rasters become YCbCr unless raw colour mode is asked for.
TEST(Pixsunload, Jpeg) {
  // The second option string asks for raw colour mode at quality 50, so the samples stay RGB
  // (photometric 2) and are not converted to YCbCr (6).
  for (auto [opt, photometric] : {std::pair{"jpeg", "6"}, std::pair{"jpeg:r:50", "2"}}) {
    SCOPED_TRACE(opt);
    TempDir d;
    RunResult r = run(kProg, {"-c", opt, corpusPath("sun_24bit_standard_pnmtorast.ras"), d.file("o.tif")});
    ASSERT_EQ(r.status, 0) << r.describe();
    auto tags = tifffileTags(d.file("o.tif"));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tag(tags[0], TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_JPEG));
    EXPECT_EQ(tag(tags[0], TIFFTAG_PHOTOMETRIC), photometric);
    Image ref;
    std::string why;
    ASSERT_TRUE(rasttopnm(corpusPath("sun_24bit_standard_pnmtorast.ras"), &ref, &why)) << why;
    // GraphicsMagick turns either form into an RGB PPM, which then goes through the same reader as
    // the reference, so the two byte arrays line up sample by sample.
    RunResult g = shell("gm convert '" + d.file("o.tif") + "' '" + d.file("o.ppm") + "'");
    ASSERT_EQ(g.status, 0) << g.describe();
    RunResult p = shell(python() + " '" + oraclePath("import2_pnm.py") + "' '" + d.file("o.ppm") + "' '" + d.file("o.bin") + "'");
    ASSERT_EQ(p.status, 0) << p.describe();
    std::string data = readFile(d.file("o.bin"));
    // The loop below indexes both arrays with one counter, so their sizes must agree first.
    ASSERT_EQ(data.size(), ref.data.size());
    double sum = 0;
    for (size_t i = 0; i < data.size(); i++) sum += std::abs(int(static_cast<uint8_t>(data[i])) - int(ref.data[i]));
    // JPEG is lossy, so the mean absolute difference per sample is bounded and exact equality is
    // not asked for. Swapped channels or a wrong colour space would be expected to push the mean
    // well up on a colourful image.
    EXPECT_LT(sum / data.size(), 10.0);
  }
}

TEST(Pixsunload, CommandLine) {
  TempDir d;
  Raster small;
  writeFile(d.file("in.ras"), bytes(small));
  // The usage text starts with the library's version string, taken at run time so that the test
  // does not depend on one release.
  const std::string usageHead = std::string(TIFFGetVersion()) + "\n\nusage: pixsunload [options] input.ras output.tif\n";
  const std::string usageTail = " -h\t\tthis help message\n";
  struct Cmd {
    std::vector<std::string> args;
    int status;
    std::string err;  // start of standard error; "" = not checked
    bool usage;
  };
  const Cmd cases[] = {
      {{}, 255, usageHead, true},
      {{d.file("in.ras")}, 255, usageHead, true},
      {{d.file("in.ras"), d.file("o.tif"), d.file("x")}, 255, usageHead, true},
      {{"-h", d.file("in.ras"), d.file("o.tif")}, 255, usageHead, true},
      {{"-c", "g4", d.file("in.ras"), d.file("o.tif")}, 255, usageHead, true},
      {{"-c", "jpeg:", d.file("in.ras"), d.file("o.tif")}, 255, usageHead, true},
      {{d.file("none.ras"), d.file("o.tif")}, 255, d.file("none.ras") + ": Can not open.\n", false},
      {{d.file("in.ras"), d.file("no/dir/o.tif")}, 252, "", false},
      {{"-r"}, 255, "", true},
  };
  // All cases share one directory, so an output left by one case would also fail the cases after
  // it. The run that succeeds has to come after this loop for the same reason.
  for (const Cmd& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    RunResult r = run(kProg, c.args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    if (!c.err.empty()) { EXPECT_EQ(r.err.substr(0, c.err.size()), c.err); }
    if (c.usage) {
      // Without this check a shorter message would make the subtraction below wrap around, and
      // substr would throw instead of giving a readable failure.
      ASSERT_GE(r.err.size(), usageTail.size());
      EXPECT_EQ(r.err.substr(r.err.size() - usageTail.size()), usageTail);
    }
    EXPECT_FALSE(fileExists(d.file("o.tif")));
  }
  // An unknown option is ignored.
  RunResult r = run(kProg, {"-x", d.file("in.ras"), d.file("o.tif")});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(checkPixels(d.file("o.tif"), {expected(small, false)}), "");
}

// The last strip and the directory are written after the last row: a write
// that fails there (here a file size limit, with the signal ignored so that
// the write returns an error) must not end with status 0.
TEST(Pixsunload, FailedFinalWrite) {
  TempDir d;
  // 64x64 bytes: one uncompressed strip, kept in the library's 8 KB buffer
  // until the end.
  Raster r;
  r.width = 64;
  r.height = 64;
  writeFile(d.file("in.ras"), bytes(r));
  // The command ends with an open quote; each run adds its own output path and the closing quote.
  const std::string cmd = "'" + programPath(kProg) + "' -c none '" + d.file("in.ras") + "' '";
  // The same command under a roomy limit shows that neither the trap nor the limit as such makes
  // the program fail. The ignored signal is inherited by the program the shell starts.
  RunResult ok = shell("trap '' XFSZ; ulimit -f 100; " + cmd + d.file("ok.tif") + "'");
  ASSERT_EQ(ok.status, 0) << ok.describe();
  EXPECT_EQ(checkPixels(d.file("ok.tif"), {expected(r, false)}), "");
  // The shell counts this limit in blocks of 512 or 1024 bytes, so 2 blocks are at most 2048
  // bytes, less than the 4096 bytes of samples. With -c none the strip cannot shrink to fit.
  RunResult f = shell("trap '' XFSZ; ulimit -f 2; " + cmd + d.file("o.tif") + "'");
  EXPECT_EQ(f.status, 246) << f.describe();
  EXPECT_NE(f.err.find("Write error"), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("Sanitizer"), std::string::npos) << f.err;
}

// Opening the output would truncate the input (also through a link) before
// it is read.
TEST(Pixsunload, OutputThatIsTheInputIsRefused) {
  // This raster converts without error in the Jpeg test, so a refusal here concerns the output
  // path and not the contents of the input. The status is the one CommandLine expects for an
  // output that cannot be created.
  expectOutputIsInputRefused("pixsunload", readFile(corpusPath("sun_24bit_standard_pnmtorast.ras")), "sun_24bit_standard_pnmtorast.ras", {"{in}", "{out}"}, 252,
                             "pixsunload: {out}: output is the same file as input {in}\n");
}
