// Private declarations of pixpost: the option settings (set by main only),
// the per-image facts and the run state that the driver passes to the page
// writers, the ASCII85 encoder's state, and the routines one source file
// offers another. Declares Options, opts, Image, Run, Ascii85, HexUnits,
// Lvl2Result and the routines of layout.cpp, level2.cpp, level1.cpp and
// encoders.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <tiffio.h>

namespace pixpost {

// ------------------------------------------------------------ options

struct Options {
  int level2 = 0;
  int level3 = 0;
  int ascii85 = 0;
  int interpolate = 1;
  int printAll = 0;
  int generateEPSF = 1;
  int PSduplex = 0;
  int PStumble = 0;
  int PSavoiddeadzone = 1;
  double maxPageHeight = 0.0;  // inches
  double maxPageWidth = 0.0;
  double splitOverlap = 0.0;
  int rotate = 0;
  int rotation = 0;  // as asked; 0 with rotate is "auto" (Run keeps the angle in force)
  int useImagemask = 0;
  uint16_t res_unit = 0;  // 0: each image's own unit
  double pageWidth = 0, pageHeight = 0;  // inches, 0 = the image's own
  double leftMargin = 0, bottomMargin = 0;
  int centered = 0;
};

// Set by main while it reads the command line; read-only afterwards.
extern Options opts;

// ------------------------------------------------------------ records

// Facts of the directory being converted. One record serves a whole run:
// a directory without PhotometricInterpretation whose sample count gives
// no default keeps the previous directory's value.
struct Image {
  const char* filename = "";            // in every message and in %%Title
  const unsigned long* libErrors = nullptr;  // the library's errors on the handle so far
  uint32_t w = 0, h = 0;
  uint16_t bitspersample = 0;
  uint16_t samplesperpixel = 0;
  uint16_t planarconfiguration = 0;
  uint16_t compression = 0;
  uint16_t photometric = 0;
  uint16_t extrasamples = 0;
  int alpha = 0;  // exactly one extra sample, associated alpha
  uint32_t numberstrips = 0;
  uint32_t rowsperstrip = 0;
  tmsize_t bytesperrow = 0;  // the decoded scanline size
};

// State of the whole run, across files.
struct Run {
  int npages = 0;          // pages written; numbers the %%Page comments
  bool headerWritten = false;
  bool dataFailed = false;   // some image data could not be read: the run fails
  bool splitFailed = false;  // some image could not be split as asked: the run fails
  int rotation = 0;          // the angle in force: -r auto sets 90 for the rest of the run
};

// The ASCII85 encoder's line budget and the pending bytes of its
// byte-at-a-time writer.
struct Ascii85 {
  int breaklen = 72;
  int count = 0;
  unsigned char buf[10] = {};
};

// ------------------------------------------------------------ encoders.cpp

// Byte -> two lower-case hexadecimal digits, high nibble first.
constexpr std::array<char, 512> makeHexPairs() {
  std::array<char, 512> t{};
  const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 256; i++) {
    t[2 * i] = hex[i >> 4];
    t[2 * i + 1] = hex[i & 15];
  }
  return t;
}
inline constexpr std::array<char, 512> hexpairs = makeHexPairs();

void PSHexChunk(FILE* fd, const uint8_t* p, size_t n);

// Level 1 hexadecimal lines: the budget is spent per output unit of n bytes
// (a byte, a pixel, the pixels of one palette byte), and a unit that does not
// fit starts a new line.
struct HexUnits {
  FILE* fd;
  int budget = 36;
  size_t len = 0;
  char buf[1 << 16];

  explicit HexUnits(FILE* f) : fd(f) {}
  ~HexUnits() { flush(); }
  void flush() {
    if (len) fwrite(buf, 1, len, fd);
    len = 0;
  }
  void start(int n) {
    budget -= n;
    if (budget <= 0) {
      buf[len++] = '\n';
      budget = 36 - n;
    }
    if (len + 2 * static_cast<size_t>(n) + 2 > sizeof buf) flush();
  }
  void byte(uint8_t b) {
    buf[len] = hexpairs[2 * b];
    buf[len + 1] = hexpairs[2 * b + 1];
    len += 2;
  }
  void unit(const uint8_t* p, int n) {
    start(n);
    for (int i = 0; i < n; i++) byte(p[i]);
  }
};

std::string dscText(const char* s);
void toBigEndian16(uint8_t* p, size_t n);

void Ascii85Init(Ascii85& a);
void Ascii85Put(Ascii85& a, unsigned char code, FILE* fd);
void Ascii85Flush(Ascii85& a, FILE* fd);
size_t ascii85Capacity(size_t len);
long long Ascii85EncodeBlock(Ascii85& a, uint8_t* out, size_t cap, unsigned eod, const uint8_t* in, long long len);

// ------------------------------------------------------------ image facts (main.cpp)

int colourCount(const Image& im);
int checkcmap(const Image& im, int n, const uint16_t* r, const uint16_t* g, const uint16_t* b);
bool paletteRGB(TIFF* tif, const Image& im, std::vector<uint8_t>* rgb);
uint8_t onWhite(uint8_t v, uint8_t a);
uint64_t fileSize(TIFF* tif);  // 0 when unknown
// One colour sample with associated alpha as it prints on white paper.
uint8_t composite(const Image& im, uint8_t v, uint8_t a);

// ------------------------------------------------------------ level2.cpp

enum class Lvl2Result {
  kWritten,     // the page is written, every chunk read
  kDataFailed,  // written, or refused, after a message: some data are missing
  kNoMemory,    // nothing written: the page can still be written at Level 1
};

Lvl2Result PS_Lvl2page(FILE* fd, TIFF* tif, const Image& im);

// ------------------------------------------------------------ level1.cpp

// Draws the image into the unit square; false when some of its data could
// not be read (after a message).
bool PSpage(FILE* fd, TIFF* tif, const Image& im);

// ------------------------------------------------------------ layout.cpp

// Writes the placement operators of one image and draws it (every piece of
// a split image, each on its page), up to and not including the page's end.
void placeAndDraw(FILE* fd, TIFF* tif, const Image& im, Run& run, double prw, double prh, double psw, double psh);

}  // namespace pixpost
