// Writes the inputs of the fuzzing campaigns' findings that README.md and
// transforms-and-pages.md describe closely enough to make again, as
// TARGET.NAME.tif, so that tiff/replay.sh gives each to the target that
// found it:
//   c++ -std=c++20 fuzz/tiff/make-findings.cpp -o make-findings $(pkg-config --cflags --libs libtiff-4)
//   ./make-findings fuzz/tiff/findings
// The files are made again from their description, not kept from the runs
// (the queues were not committed): the same kind of lie in the same field,
// not the same bytes.
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A classic little-endian TIFF of one directory whose entries are all one
// value (SHORT type 3 or LONG type 4), `data` placed right after the header.
std::string tiny(const std::vector<std::vector<uint32_t>>& entries, const std::string& data) {
  std::string out = "II*" + std::string(1, '\0') + le(static_cast<uint32_t>(8 + data.size()), 4) + data +
                    le(static_cast<uint32_t>(entries.size()), 2);
  for (const auto& e : entries)
    out += le(e[0], 2) + le(e[1], 2) + le(1, 4) + (e[1] == 3 ? le(e[2], 2) + le(0, 2) : le(e[2], 4));
  return out + le(0, 4);
}

bool save(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string load(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// A small image written by the library: one strip of `length` rows (the
// JBIG codec takes whole strips only). `flat` gives every byte one value,
// so that a large strip compresses to little.
bool libraryImage(const std::string& path, uint32_t width, uint32_t length, uint16_t bps, uint16_t spp,
                  uint16_t photometric, uint16_t compression, bool flat = false) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, length);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, length);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(t)));
  for (size_t i = 0; i < strip.size(); i++) strip[i] = flat ? 0 : static_cast<uint8_t>((i * 7 + i / 13) & 0xFF);
  const bool ok = TIFFWriteEncodedStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
  TIFFClose(t);
  return ok;
}

uint32_t u32(const std::string& b, size_t o) {
  return static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8 | static_cast<uint8_t>(b[o + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[o + 3])) << 24;
}
uint16_t u16(const std::string& b, size_t o) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8);
}

// The first directory's entry for `tag` (its offset in the file), or 0.
size_t entryOf(const std::string& b, uint16_t tag) {
  const size_t ifd = u32(b, 4);
  for (uint16_t i = 0; i < u16(b, ifd); i++) {
    const size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
    if (u16(b, e) == tag) return e;
  }
  return 0;
}

// Sets a one-value entry in place (inline SHORT or LONG).
bool patch(std::string& b, uint16_t tag, uint32_t value) {
  const size_t e = entryOf(b, tag);
  if (!e) return false;
  b.replace(e + 8, u16(b, e + 2) == TIFF_SHORT ? 2 : 4, le(value, u16(b, e + 2) == TIFF_SHORT ? 2 : 4));
  return true;
}

uint8_t reversed(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
  return r;
}

// A JBIG page written by the library whose stream header then claims
// width x length pixels (the header's sizes are big-endian, 4 bytes each,
// after its first four bytes; the library stores the stream with the bits
// of every byte reversed, as its FillOrder says).
bool lyingJbig(const std::string& path, uint32_t width, uint32_t length) {
  if (!libraryImage(path, 31, 20, 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_JBIG)) return false;
  std::string b = load(path);
  const size_t e = entryOf(b, TIFFTAG_STRIPOFFSETS);
  if (!e) return false;
  const size_t at = u32(b, e + 8);
  if (at + 12 > b.size()) return false;
  for (int i = 0; i < 4; i++) {
    b[at + 4 + i] = static_cast<char>(reversed(static_cast<uint8_t>(width >> (24 - 8 * i))));
    b[at + 8 + i] = static_cast<char>(reversed(static_cast<uint8_t>(length >> (24 - 8 * i))));
  }
  return save(path, b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-findings DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  // pixcopy's campaign (and pixdoc, pixdesc -d, pixtrim -R with the same
  // fault): a JBIG header claiming 31 x 4 278 190 088 pixels made libjbig
  // abort on its 17 GB allocation; one claiming 268 435 400 x 8 pixels took
  // 13 s of decoding.
  for (const char* target : {"pixcopy", "pixdoc", "pixdesc-d", "pixtrim-rot"}) {
    ok = lyingJbig(dir + "/" + target + ".jbig-31x4278190088.tif", 31, 4278190088u) && ok;
    ok = lyingJbig(dir + "/" + target + ".jbig-268435400x8.tif", 268435400u, 8) && ok;
  }
  // thumbnail: a page of 3 columns and 16 million rows whose strip is
  // missing; a page of one row of 721 million columns (90 MB); a page of
  // 65 x 16.8 million pixels whose strip claims 151 MB.
  const std::string bits(16, '\x55');
  ok = save(dir + "/thumbnail.tall.tif",
            tiny({{256, 3, 3}, {257, 4, 16000000}, {258, 3, 1}, {259, 3, 1}, {262, 3, 0}, {273, 4, 8}, {277, 3, 1},
                  {278, 4, 16000000}, {279, 4, 16}},
                 bits)) && ok;
  ok = save(dir + "/thumbnail.flat.tif",
            tiny({{256, 4, 721000000}, {257, 3, 1}, {258, 3, 1}, {259, 3, 1}, {262, 3, 0}, {273, 4, 8}, {277, 3, 1},
                  {278, 3, 1}, {279, 4, 90125000}},
                 bits)) && ok;
  ok = save(dir + "/thumbnail.long.tif",
            tiny({{256, 3, 65}, {257, 4, 16842778}, {258, 3, 1}, {259, 3, 1}, {262, 3, 0}, {273, 4, 8}, {277, 3, 1},
                  {278, 4, 16842778}, {279, 4, 151585002}},
                 bits)) && ok;
  // pixpost -1: one PackBits strip declared 12.8 GB (21 x 609 523 810 rows),
  // which the Level 1 band reader allocated whole.
  {
    const std::string path = dir + "/pixpost-l1.huge-strip.tif";
    ok = libraryImage(path, 21, 70000, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, true) && ok;
    std::string b = load(path);
    ok = patch(b, TIFFTAG_IMAGELENGTH, 609523810u) && patch(b, TIFFTAG_ROWSPERSTRIP, 609523810u) && save(path, b) && ok;
  }
  // pixpost -1: old-style JPEG YCbCr, whose subsampled rows were read as
  // RGB rows, past their end.
  {
    const std::string path = dir + "/pixpost-l1.ojpeg-ycbcr.tif";
    ok = libraryImage(path, 30, 40, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE) && ok;
    std::string b = load(path);
    ok = patch(b, TIFFTAG_COMPRESSION, COMPRESSION_OJPEG) && patch(b, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR) &&
         save(path, b) && ok;
  }
  if (!ok) std::fprintf(stderr, "make-findings: some files were not written\n");
  return ok ? 0 : 1;
}
