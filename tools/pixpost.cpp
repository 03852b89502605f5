// pixpost: TIFF images to DSC-conforming PostScript (Level 1, 2 or 3) or
// EPS. The driver and page layout come first, then the Level 2/3 image
// dictionaries, the Level 1 operators and the ASCII85 encoder.
//
// All output goes through one buffered FILE*; image data are turned into
// text by table lookups into large blocks, never byte by byte through
// the formatted-output functions.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include "common/util.h"
#include "common/tiffopen.h"

namespace {

// Exit statuses (the shell sees 256 + n).
constexpr int PIXPOST_OK = 0;
constexpr int PIXPOST_NOTHING = -1;    // nothing converted, usage, directory selection failed
constexpr int PIXPOST_BADOPTION = -2;  // bad option value, output not creatable, write error
constexpr int PIXPOST_DATAERROR = -3;  // document written, but an input or image data failed

// ---------------------------------------------------------------- options

const char* const optstring = "b:d:h:H:W:L:i:w:l:o:O:r:acelmxyzps1238DT";

// The list ends in nullptr because usage() walks it until it meets one, so a new option line must
// go before that entry.
const char* const stuff[] = {
    "usage: pixpost [options] input.tif ...",
    "where options are:",
    " -1            generate PostScript Level 1 (default)",
    " -2            generate PostScript Level 2",
    " -3            generate PostScript Level 3",
    " -8            disable use of ASCII85 encoding with PostScript Level 2/3",
    " -a            convert all directories in file (default is first)",
    " -b #          set the bottom margin to # inches",
    " -c            center image (-b and -l still add to this)",
    " -d #          convert directory number #",
    " -D            enable duplex printing (two pages per sheet of paper)",
    " -e            generate Encapsulated PostScript (EPS) (implies -z)",
    " -h #          assume printed page height is # inches (default 11)",
    " -w #          assume printed page width is # inches (default 8.5)",
    " -H #          split image if height is more than # inches",
    " -W #          split image if width is more than # inches",
    " -L #          overLap split images by # inches",
    " -i #          enable/disable (Nz/0) pixel interpolation (default: enable)",
    " -l #          set the left margin to # inches",
    " -m            use \"imagemask\" operator instead of \"image\"",
    " -o #          convert directory at file offset #",
    " -O file       write PostScript to file instead of standard output",
    " -p            generate regular PostScript",
    " -r # or auto  rotate by 90, 180, 270 degrees or auto",
    " -s            generate PostScript for a single image",
    " -T            print pages for top edge binding",
    " -x            override resolution units as centimeters",
    " -y            override resolution units as inches",
    " -z            enable printing in the deadzone (only for PostScript Level 2/3)",
    nullptr,
};

// Both flags at 0 mean Level 1. Options -2 and -3 may both be given: either one sends PSpage to
// PS_Lvl2page, and level3 decides the rest, namely the Flate filter and the number in
// %%LanguageLevel.
int level2 = 0;
int level3 = 0;
// Set by -2 and -3 and cleared by -1 and -8, so the last of these on the command line wins. "-2
// -8" gives hexadecimal data, while "-8 -2" turns ASCII85 on again.
int ascii85 = 0;
int interpolate = 1;
int printAll = 0;
// On by default and turned off by -p and -a. While it is on, PIXPOST stops after the first
// directory of a file, and no page device or dead-zone code is written.
int generateEPSF = 1;
int PSduplex = 0;
int PStumble = 0;
int PSavoiddeadzone = 1;
// The split limits and the overlap are in inches, and PlaceImage turns them into points. A limit
// of 0 means no split in that direction. When both are given, the height limit is the one
// followed.
double maxPageHeight = 0.0;
double maxPageWidth = 0.0;
double splitOverlap = 0.0;
// `rotate` says that -r was given and `rotation` holds the angle. With `rotate` set, an angle of 0
// stands for "auto" and leaves the choice between 0 and 90 to PIXPOST.
int rotate = 0;
int rotation = 0;
int useImagemask = 0;
uint16_t res_unit = 0;  // 0: each image's own unit
const char* filename = "";

// Per-image values, kept from one directory to the next.
uint16_t bitspersample = 0;
uint16_t samplesperpixel = 0;
uint16_t planarconfiguration = 0;
uint16_t compression = 0;
uint16_t photometric = 0;
uint16_t extrasamples = 0;
// True only for exactly one extra sample that is marked as associated alpha. The writers rely on
// this when they take the sample right after the colours as the alpha value.
int alpha = 0;
uint32_t tf_numberstrips = 0;
uint32_t tf_rowsperstrip = 0;
// One row as the library delivers it, extra samples included; for separate planes it is the row of
// one plane. BandReader takes its row size from here, so PIXPOST must set it before PSpage runs.
tmsize_t tf_bytesperrow = 0;
// One row as written to the Level 1 output, with contiguous extra samples taken out. It sizes the
// PostScript strings, so the data writers must emit exactly this many bytes per row or the
// operator would read out of step.
tmsize_t ps_bytesperrow = 0;

// Runs on across all input files and split pages. It numbers the %%Page comments, and its last
// value goes into the trailer.
int npages = 0;
// Keeps the prolog to one per document although PIXPOST is called once for each input file.
bool headerWritten = false;
bool dataFailed = false;   // some image data could not be read: the run fails
// Compared before and after a read. The library can report damaged data and still return a full
// byte count, and a change in this number is then the only sign of it.
unsigned long libErrors = 0;
TIFFErrorHandler defaultErrorHandler = nullptr;

// A run that would split one image over more pieces than this is refused:
// the document would only fill the disk.
constexpr double kMaxSplitPieces = 100000.0;

// Counts each library error and passes it on to the handler that was installed before, so messages
// still reach the user. main installs it before a file is opened.
void countingErrorHandler(const char* module, const char* fmt, va_list ap) {
  ++libErrors;
  if (defaultErrorHandler) defaultErrorHandler(module, fmt, ap);
}

[[noreturn]] void usage(int code) {
  // The buffer is static because exit() flushes stderr after this function's frame would be gone.
  static char buf[1024];
  setvbuf(stderr, buf, _IOFBF, sizeof buf);
  fprintf(stderr, "%s\n\n", TIFFGetVersion());
  for (int i = 0; stuff[i]; i++) fprintf(stderr, "%s\n", stuff[i]);
  exit(code);
}

// ---------------------------------------------------------------- text helpers

char hexpairs[512];  // byte -> two lower-case digits, high nibble first

// Fills the table that the hexadecimal writers index, so it must run before any image data go out.
// Byte 0xa7 is 167, and its digits 'a' and '7' land at positions 334 and 335.
void initHexTable() {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 256; i++) {
    hexpairs[2 * i] = hex[i >> 4];
    hexpairs[2 * i + 1] = hex[i & 15];
  }
}

// Hexadecimal lines of a Level 2/3 chunk: 36 bytes per line, the budget
// reset for every chunk; a line is ended as soon as it is full.
void PSHexChunk(FILE* fd, const uint8_t* p, size_t n) {
  // A full line is 72 digits and a newline, 73 bytes, so the block holds 256 lines. It is written
  // out once less than one whole line of room is left, which also leaves space for the tail below
  // of at most 35 bytes, or 70 digits.
  char out[73 * 256];
  size_t len = 0;
  while (n >= 36) {
    for (int i = 0; i < 36; i++) {
      memcpy(out + len, hexpairs + 2 * p[i], 2);
      len += 2;
    }
    out[len++] = '\n';
    p += 36;
    n -= 36;
    if (len > sizeof out - 73) {
      fwrite(out, 1, len, fd);
      len = 0;
    }
  }
  // The rest gets no newline here, since the caller follows it with the ">" that ends the
  // hexadecimal data. With n = 0 on entry nothing at all is written.
  for (size_t i = 0; i < n; i++) {
    memcpy(out + len, hexpairs + 2 * p[i], 2);
    len += 2;
  }
  fwrite(out, 1, len, fd);
}

// Level 1 hexadecimal lines: the budget is spent per output unit of n bytes
// (a byte, a pixel, the pixels of one palette byte), and a unit that does not
// fit starts a new line.
struct HexUnits {
  FILE* fd;
  int budget = 36;
  size_t len = 0;
  char buf[1 << 16];

  explicit HexUnits(FILE* f) : fd(f) {}
  // The last block goes out when the object leaves scope. Each data writer therefore keeps its
  // HexUnits local, so that its digits are written before PSpage adds more text.
  ~HexUnits() { flush(); }
  void flush() {
    if (len) fwrite(buf, 1, len, fd);
    len = 0;
  }
  // Charges n bytes to the line and breaks before the unit when the budget reaches 0, not only
  // when it is passed. With n = 1 the 36th byte brings it to 0, so a line holds 35 bytes. With n =
  // 3 the twelfth pixel does, so a line holds 11 pixels, or 66 digits. After a break the new unit
  // is already charged to the new line.
  void start(int n) {
    budget -= n;
    if (budget <= 0) {
      buf[len++] = '\n';
      budget = 36 - n;
    }
    // Reserves the 2n digits of this unit plus two spare bytes. The spare room lets the next
    // start() store its newline before it makes this check itself. A caller must write no more
    // than the n bytes it announced.
    if (len + 2 * static_cast<size_t>(n) + 2 > sizeof buf) flush();
  }
  void byte(uint8_t b) {
    memcpy(buf + len, hexpairs + 2 * b, 2);
    len += 2;
  }
  void unit(const uint8_t* p, int n) {
    start(n);
    for (int i = 0; i < n; i++) byte(p[i]);
  }
};

// A file name as it may stand in a DSC comment: control characters, DEL
// and bytes above 7 bits become '?', so the name can neither end the
// comment line nor break "%%DocumentData: Clean7Bit".
std::string dscText(const char* s) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++)
    out += (*p < 0x20 || *p >= 0x7f) ? '?' : static_cast<char>(*p);
  return out;
}

// Looks at the first byte in memory of a 16-bit 1, which is 1 only when the low byte comes first.
bool hostIsLittleEndian() {
  const uint16_t one = 1;
  return *reinterpret_cast<const uint8_t*>(&one) == 1;
}

// Samples of 16 bits in host order go out most significant byte first.
void toBigEndian16(uint8_t* p, size_t n) {
  if (!hostIsLittleEndian()) return;
  // Swaps in place, pair by pair, and leaves a single odd byte at the end as it is. On a
  // big-endian host the function has already returned, because the samples are in output order
  // there.
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint8_t t = p[i];
    p[i] = p[i + 1];
    p[i + 1] = t;
  }
}

// ---------------------------------------------------------------- ASCII85

int ascii85breaklen = 72;
// Bytes waiting in ascii85buf for a full group of four. Between calls of Ascii85Put it is 0 to 3.
int ascii85count = 0;
unsigned char ascii85buf[10];

// Starts a new run with a full line budget and nothing pending. It must be called before each
// separate stretch of data, because Ascii85Flush does not clear the pending count and the line
// budget is shared with Ascii85EncodeBlock.
void Ascii85Init() {
  ascii85breaklen = 72;
  ascii85count = 0;
}

// Writes a 32-bit word as five base-85 digits, the most significant first, each offset by '!'. The
// digits are worked out from the last to the first. The bytes of "Man " form 1298230816, whose
// digits 24, 73, 80, 78 and 61 give "9jqo^". The top digit needs no modulo, as the largest word
// divided by 85 four times leaves 82.
inline void encode5(uint32_t word, char* out) {
  out[4] = static_cast<char>(word % 85 + '!');
  word /= 85;
  out[3] = static_cast<char>(word % 85 + '!');
  word /= 85;
  out[2] = static_cast<char>(word % 85 + '!');
  word /= 85;
  out[1] = static_cast<char>(word % 85 + '!');
  out[0] = static_cast<char>(word / 85 + '!');
}

// Each byte is widened before its shift. Without the cast a first byte of 128 or more would be
// shifted into the sign bit of an int.
inline uint32_t word4(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Encodes one group of four bytes, with the short form 'z' for four zero bytes. The result lies in
// a static buffer that the next call overwrites, so callers use it at once.
const char* Ascii85Encode(const unsigned char* raw) {
  static char encoded[6];
  uint32_t w = word4(raw);
  if (w == 0) {
    encoded[0] = 'z';
    encoded[1] = '\0';
  } else {
    encode5(w, encoded);
    encoded[5] = '\0';
  }
  return encoded;
}

// Takes one byte at a time and writes a group as soon as four are there. It serves small data such
// as the colour map; image chunks go through Ascii85EncodeBlock.
void Ascii85Put(unsigned char code, FILE* fd) {
  ascii85buf[ascii85count++] = code;
  if (ascii85count >= 4) {
    unsigned char* p = ascii85buf;
    int n;
    for (n = ascii85count; n >= 4; n -= 4, p += 4) {
      for (const char* cp = Ascii85Encode(p); *cp; cp++) {
        putc(*cp, fd);
        // The budget counts single characters, so a group may be split over two lines. An ASCII85
        // decoder skips white space, so the newline does not change the data.
        if (--ascii85breaklen == 0) {
          putc('\n', fd);
          ascii85breaklen = 72;
        }
      }
    }
    memmove(ascii85buf, p, static_cast<size_t>(n));
    ascii85count = n;
  }
}

void Ascii85Flush(FILE* fd) {
  if (ascii85count > 0) {
    // At most three bytes are pending, so three zeros always fill the group up to four. Of the
    // five digits only count + 1 are written, which tells the decoder how many bytes are real.
    memset(ascii85buf + ascii85count, 0, 3);
    const char* res = Ascii85Encode(ascii85buf);
    // 'z' is allowed only for a whole group, so a short group of zeros is spelled out. One pending
    // zero byte becomes "!!" and three become "!!!!".
    fwrite(res[0] == 'z' ? "!!!!" : res, static_cast<size_t>(ascii85count) + 1, 1, fd);
  }
  fputs("~>\n", fd);
}

// The capacity an ASCII85 block of `len` input bytes needs.
size_t ascii85Capacity(size_t len) { return len + len / 2 + 8; }

// Encodes `len` bytes into `out` (capacity `cap`); a negative length counts
// as none. Returns the characters written, or -1 (nothing written) when the
// buffer is smaller than ascii85Capacity(len).
long long Ascii85EncodeBlock(uint8_t* out, size_t cap, unsigned eod, const uint8_t* in, long long len) {
  if (len < 0 || !in) len = 0;
  size_t n = static_cast<size_t>(len);
  // Four bytes become at most five characters, and a newline comes once per 72 characters or more,
  // so half as much again is enough, with 8 bytes for a short tail and the end mark. For 100 bytes
  // the output is at most 125 characters, one newline and 3 for the end mark, 129 in all, against
  // a capacity of 158.
  if (cap < ascii85Capacity(n)) return -1;
  size_t o = 0;
  // Works on a local copy of the line budget and stores it back after the loop. A caller that
  // wants a full first line calls Ascii85Init before the block.
  int brk = ascii85breaklen;
  while (n > 3) {
    uint32_t w = word4(in);
    if (w == 0) {
      out[o++] = 'z';
      brk -= 1;
    } else {
      encode5(w, reinterpret_cast<char*>(out + o));
      o += 5;
      brk -= 5;
    }
    // The check comes after a whole group, so unlike Ascii85Put this never splits one. From a
    // budget of 72, fifteen groups of five leave -3, and the line ends at 75 characters.
    if (brk <= 0) {
      out[o++] = '\n';
      brk = 72;
    }
    in += 4;
    n -= 4;
  }
  ascii85breaklen = brk;
  // One to three bytes are left. They are padded with zeros and written as n + 1 digits, so two
  // bytes give three characters. encode5 is called directly because the short form 'z' must not
  // stand for a partial group.
  if (n > 0) {
    unsigned char last[4] = {0, 0, 0, 0};
    memcpy(last, in, n);
    char digits[5];
    encode5(word4(last), digits);
    memcpy(out + o, digits, n + 1);
    o += n + 1;
  }
  // The end mark closes the filter that the interpreter opened for this chunk. No terminating zero
  // is added, so the caller must use the returned length.
  if (eod) {
    memcpy(out + o, "~>\n", 3);
    o += 3;
  }
  return static_cast<long long>(o);
}

// ---------------------------------------------------------------- shared image facts

int colourCount() { return samplesperpixel > extrasamples ? samplesperpixel - extrasamples : 0; }

// The number of colour samples the writers are built for. checkImage refuses an image whose own
// count differs, so later code can rely on 1, 3 or 4 colours.
int expectedColours() {
  switch (photometric) {
    case PHOTOMETRIC_RGB: return 3;
    case PHOTOMETRIC_SEPARATED: return 4;
    default: return 1;
  }
}

// Asks the library for the tag instead of using the global. PIXPOST needs it when an image has no
// photometric tag, to choose between the two bilevel polarities.
bool isCCITTCompression(TIFF* tif) {
  uint16_t c = 0;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &c);
  return c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4 ||
         c == COMPRESSION_CCITTRLEW;
}

// 16 when any entry needs 16 bits, else 8 (with the warning that the map is
// taken as 8-bit).
int checkcmap(TIFF*, int n, const uint16_t* r, const uint16_t* g, const uint16_t* b) {
  // Stops at the first entry of 256 or more. A map whose values all stay below that was most
  // likely written with 8-bit values, and scaling it down would turn nearly all of it black.
  while (n-- > 0)
    if (*r++ >= 256 || *g++ >= 256 || *b++ >= 256) return 16;
  TIFFWarning(filename, "Assuming 8-bit colormap");
  return 8;
}

// The colour map as 8-bit values, copied so that the library's arrays stay
// as they are when an image is drawn more than once (split pages).
bool paletteRGB(TIFF* tif, std::vector<uint8_t>* rgb) {
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;  // borrowed from the library
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return false;
  // The map has one entry for each value a sample can take: 16 at 4 bits, 256 at 8. checkImage has
  // limited palette images to 8 bits, which keeps this small.
  int n = 1 << bitspersample;
  bool wide = checkcmap(tif, n, r, g, b) == 16;
  rgb->resize(3 * static_cast<size_t>(n));
  // Wide entries are scaled so that 65535 becomes 255, and the division truncates: 32768 becomes
  // 127. Entries of an 8-bit map are copied as they are.
  for (int i = 0; i < n; i++) {
    (*rgb)[3 * i] = static_cast<uint8_t>(wide ? r[i] * 255L / 65535L : r[i]);
    (*rgb)[3 * i + 1] = static_cast<uint8_t>(wide ? g[i] * 255L / 65535L : g[i]);
    (*rgb)[3 * i + 2] = static_cast<uint8_t>(wide ? b[i] * 255L / 65535L : b[i]);
  }
  return true;
}

// Composites one associated-alpha sample onto white, saturating so that
// invalid premultiplied data cannot wrap to dark values.
inline uint8_t onWhite(uint8_t v, uint8_t a) {
  // An associated-alpha sample is already multiplied by its coverage, so only the white showing
  // through, 255 - a, is added. With v = 100 and a = 128 the result is 227. Invalid data such as v
  // = 200 and a = 100 would give 355 and are held at 255.
  unsigned s = v + 255u - a;
  return static_cast<uint8_t>(s > 255 ? 255 : s);
}

// Contiguous pixels of `spp` samples (8 or 16 bits) reduced in place to their
// `nc` colour samples, associated alpha composited onto white (8 bits only,
// as checkImage guarantees). Returns the bytes kept.
size_t dropExtras(uint8_t* p, size_t bytes, int nc) {
  size_t bs = bitspersample / 8;
  size_t in = samplesperpixel * bs, keep = static_cast<size_t>(nc) * bs;
  // The write position never passes the read position, since a kept pixel is no longer than a
  // stored one; that is what allows the work to be done in place. A partial pixel at the end is
  // dropped. For 8-bit RGB with one extra sample, 400 bytes shrink to 300.
  size_t pixels = bytes / in, o = 0;
  for (size_t i = 0; i < pixels; i++) {
    const uint8_t* px = p + i * in;
    if (alpha) {
      uint8_t a = px[nc];
      for (int c = 0; c < nc; c++) p[o++] = onWhite(px[c], a);
    } else {
      memmove(p + o, px, keep);
      o += keep;
    }
  }
  return o;
}

// Reads n bits starting at a bit offset in the row, where bit 0 is the top bit of the first byte.
// Two bits at offset 2 of 0x6c (01101100) give binary 10, or 2.
inline unsigned getBits(const uint8_t* row, size_t bit, int n) {
  unsigned v = 0;
  for (int i = 0; i < n; i++, bit++) v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
  return v;
}

// The counterpart of getBits. It clears bits as well as setting them, so the old content of the
// target does not matter, and neighbouring bits stay untouched.
inline void putBits(uint8_t* row, size_t bit, int n, unsigned v) {
  for (int i = n - 1; i >= 0; i--, bit++) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (bit & 7));
    if ((v >> i) & 1) row[bit >> 3] |= m; else row[bit >> 3] &= static_cast<uint8_t>(~m);
  }
}

// Interleaves `nc` planes of `rows` rows of `cols` samples each (plane row
// stride `pstride`) into contiguous rows of `ostride` bytes.
void interleave(const std::vector<const uint8_t*>& planes, size_t pstride, uint32_t cols, uint32_t rows,
                uint8_t* out, size_t ostride) {
  int nc = static_cast<int>(planes.size());
  if (bitspersample >= 8) {
    size_t bs = bitspersample / 8;
    for (uint32_t y = 0; y < rows; y++) {
      uint8_t* o = out + y * ostride;
      for (uint32_t x = 0; x < cols; x++)
        for (int c = 0; c < nc; c++, o += bs) memcpy(o, planes[c] + y * pstride + x * bs, bs);
    }
    return;
  }
  // Samples shorter than a byte are packed without gaps inside a row, so pixel x with three 4-bit
  // planes starts at bit 12x. Each row starts on a byte of its own, and the memset leaves the
  // unused bits at its end 0.
  int b = bitspersample;
  for (uint32_t y = 0; y < rows; y++) {
    uint8_t* o = out + y * ostride;
    memset(o, 0, ostride);
    size_t bit = 0;
    for (uint32_t x = 0; x < cols; x++)
      for (int c = 0; c < nc; c++, bit += b) putBits(o, bit, b, getBits(planes[c] + y * pstride, x * b, b));
  }
}

// ---------------------------------------------------------------- Level 2 and 3

// The Predictor tag exists only for the codecs that have one.
uint16_t predictorOf(TIFF* tif) {
  uint16_t predictor = 1;
  if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  return predictor;
}

// With FILTER_NONE the library decodes and the interpreter receives plain samples. With the other
// values the stored bytes are sent on and the interpreter decodes them.
enum Filter { FILTER_NONE, FILTER_CCITT, FILTER_LZW, FILTER_FLATE, FILTER_RLE };

// Ghostscript does not invert 16-bit samples through /Decode [1 0]: such
// MinIsWhite data are decoded and inverted here instead.
bool sixteenBitInverted() { return bitspersample == 16 && photometric == PHOTOMETRIC_MINISWHITE; }

// Which decode filter the interpreter can use on the stored bytes, or none
// when the library must decode them. Raw bytes pass only when they are
// exactly what the image dictionary describes: one contiguous plane of
// colour samples, big-endian 16-bit samples, and a predictor PostScript
// knows.
Filter pickFilter(TIFF* tif) {
  uint16_t predictor = predictorOf(tif);
  // Each condition rules out a case where the stored bytes differ from the samples the dictionary
  // promises. CCITT data do not need this test, as they are accepted only with one sample of one
  // bit.
  bool plain = extrasamples == 0 && !(planarconfiguration == PLANARCONFIG_SEPARATE && samplesperpixel > 1) &&
               !(bitspersample == 16 && !TIFFIsBigEndian(tif)) && photometric != PHOTOMETRIC_YCBCR &&
               !sixteenBitInverted();
  // Predictor 1 means none. Predictor 2, horizontal differencing, is passed on only for 8-bit
  // samples; anything else is left to the library to undo.
  bool predOk = predictor == 1 || (predictor == 2 && bitspersample == 8);
  switch (compression) {
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_CCITTRLEW:
      return (bitspersample == 1 && samplesperpixel == 1) ? FILTER_CCITT : FILTER_NONE;
    case COMPRESSION_LZW:
      return plain && predOk ? FILTER_LZW : FILTER_NONE;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      // FlateDecode came with Level 3, so at Level 2 the library decodes these data.
      return level3 && plain && predOk ? FILTER_FLATE : FILTER_NONE;
    case COMPRESSION_PACKBITS:
      return plain ? FILTER_RLE : FILTER_NONE;
    default:
      return FILTER_NONE;
  }
}

// Sets the colour space that the image dictionary depends on, so it has to be written first. A
// palette becomes an Indexed space over RGB whose string holds three bytes per entry.
void PS_Lvl2colorspace(FILE* fd, TIFF* tif) {
  const char* name = photometric == PHOTOMETRIC_RGB ? "RGB"
                     : photometric == PHOTOMETRIC_SEPARATED ? "CMYK" : "Gray";
  fputs("% PostScript Level 2 only.\n", fd);
  if (photometric != PHOTOMETRIC_PALETTE) {
    fprintf(fd, "/Device%s setcolorspace\n", name);
    return;
  }
  std::vector<uint8_t> rgb;
  if (!paletteRGB(tif, &rgb)) {  // checkImage refuses palettes without a map
    TIFFError(filename, "Palette image w/o \"Colormap\" tag");
    return;
  }
  int num_colors = 1 << bitspersample;
  // Indexed takes the highest index, not the number of entries: 255 for an 8-bit palette.
  fprintf(fd, "[ /Indexed /DeviceRGB %d", num_colors - 1);
  if (ascii85) {
    Ascii85Init();
    fputs("\n<~", fd);
    // The opening "<~" already takes two characters of the first line.
    ascii85breaklen -= 2;
  } else {
    fputs(" <", fd);
  }
  for (int i = 0; i < num_colors; i++) {
    if (ascii85) {
      for (int c = 0; c < 3; c++) Ascii85Put(rgb[3 * i + c], fd);
    } else {
      // Eight entries to a line, each as six digits. PostScript ignores the white space inside a
      // hexadecimal string.
      fputs(i % 8 ? " " : "\n  ", fd);
      fprintf(fd, "%02x%02x%02x", rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    }
  }
  if (ascii85) Ascii85Flush(fd); else fputs(">\n", fd);
  fputs("] setcolorspace\n", fd);
}

// How the image is cut up for reading. Strips are treated as tiles as wide as the image, so the
// dictionary and the reading loop can share one description. perPlane is both the repeat count in
// the PostScript and the number of chunks written after it, and the two must agree.
struct ChunkLayout {
  bool tiled = false;
  uint32_t tile_width = 0, tile_height = 0;
  uint32_t perPlane = 0;  // chunks of one plane
  int planes = 1;         // planes read per chunk (colour planes when separate)
};

// Writes a procedure, not direct code, and PS_Lvl2page follows it with "exec". The interpreter
// reads the procedure to its closing brace before it runs it, so by then the current file stands
// at the first byte of image data. Each turn of the repeat loop reads one chunk and moves the
// position on to the next.
void PS_Lvl2ImageDict(FILE* fd, TIFF* tif, uint32_t w, uint32_t h, const ChunkLayout& lay, Filter filter) {
  const char* imageOp = (useImagemask && bitspersample == 1) ? "imagemask" : "image";
  char im_h[64], im_x[64], im_y[64];
  snprintf(im_x, sizeof im_x, "0");
  snprintf(im_y, sizeof im_y, "%lu", static_cast<unsigned long>(h));
  snprintf(im_h, sizeof im_h, "%lu", static_cast<unsigned long>(h));
  uint32_t tile_width = lay.tile_width, tile_height = lay.tile_height;
  uint32_t repeat_count = lay.perPlane;
  // The image is drawn into the unit square, and edge tiles can stick out of it. An image 500
  // pixels wide with tiles of 256 has a last column reaching to 512, so the clip cuts off the
  // padding.
  if (lay.tiled) {
    if (tile_width > w || tile_height > h || (w % tile_width) != 0 || (h % tile_height) != 0)
      fputs("0 0 1 1 rectclip\n", fd);
    // im_x and im_y hold the pixel position of the current tile. They are defined only for a
    // direction with more than one tile, and in the other the matrix keeps its constant.
    if (tile_width < w) {
      fputs("/im_x 0 def\n", fd);
      snprintf(im_x, sizeof im_x, "im_x neg");
    }
    if (tile_height < h) {
      fputs("/im_y 0 def\n", fd);
      snprintf(im_y, sizeof im_y, "%lu im_y sub", static_cast<unsigned long>(h));
    }
    // The CCITT filter counts the rows of one tile.
    snprintf(im_h, sizeof im_h, "%lu", static_cast<unsigned long>(tile_height));
  } else if (repeat_count > 1) {
    fputs("/im_y 0 def\n", fd);
    fprintf(fd, "/im_h %lu def\n", static_cast<unsigned long>(tile_height));
    snprintf(im_h, sizeof im_h, "im_h");
    snprintf(im_y, sizeof im_y, "%lu im_y sub", static_cast<unsigned long>(h));
  }
  fputs("{ % exec\n", fd);
  if (repeat_count > 1) fprintf(fd, "%u { %% repeat\n", repeat_count);
  // The filter is given a name so that its remaining input can be flushed after the image has been
  // drawn.
  if (ascii85) fputs(" /im_stream currentfile /ASCII85Decode filter def\n", fd);
  fputs(" <<\n", fd);
  fputs("  /ImageType 1\n", fd);
  fprintf(fd, "  /Width %lu\n", static_cast<unsigned long>(tile_width));
  if (lay.tiled || repeat_count == 1)
    fprintf(fd, "  /Height %lu\n", static_cast<unsigned long>(tile_height));
  else
    fputs("  /Height im_h\n", fd);
  // The matrix uses the size of the whole image even when one chunk is drawn, and its last two
  // entries shift that chunk into place. The height is negative because image rows run downwards.
  // With h = 1000 and im_y = 256 the entry is 744, so the chunk's first row starts at 0.744 of the
  // page image.
  fprintf(fd, "  /ImageMatrix [ %lu 0 0 %ld %s %s ]\n", static_cast<unsigned long>(w), -static_cast<long>(h), im_x,
          im_y);
  fprintf(fd, "  /BitsPerComponent %d\n", bitspersample);
  fprintf(fd, "  /Interpolate %s\n", interpolate ? "true" : "false");
  // Decode gives the range the samples stand for. Palette samples must stay indices, so their
  // range ends at the highest index. MinIsWhite is turned round here, except for CCITT, where the
  // filter settles the polarity, and for 16-bit data, which are inverted before they are written.
  switch (colourCount()) {
    case 1:
      if (photometric == PHOTOMETRIC_PALETTE)
        fprintf(fd, "  /Decode [0 %u]\n", (1u << bitspersample) - 1);
      else if (photometric == PHOTOMETRIC_MINISWHITE && filter != FILTER_CCITT && !sixteenBitInverted())
        fputs("  /Decode [1 0]\n", fd);
      else
        fputs("  /Decode [0 1]\n", fd);
      break;
    case 3: fputs("  /Decode [0 1 0 1 0 1]\n", fd); break;
    case 4: fputs("  /Decode [0 1 0 1 0 1 0 1]\n", fd); break;
    default: break;
  }
  fputs("  /DataSource", fd);
  fputs(ascii85 ? " im_stream" : " currentfile /ASCIIHexDecode filter", fd);
  uint16_t predictor = predictorOf(tif);
  // The parameters must match the way the rows were differenced when the file was written: the
  // chunk's own width, and samplesperpixel colours. The latter equals the number of colour samples
  // here, since pickFilter passes these data only without extra samples.
  auto predictorDict = [&]() {
    fputs("\n\t<<\n", fd);
    fprintf(fd, "\t /Predictor %u\n", predictor);
    fprintf(fd, "\t /Columns %lu\n", static_cast<unsigned long>(tile_width));
    fprintf(fd, "\t /Colors %u\n", samplesperpixel);
    fprintf(fd, "\t /BitsPerComponent %u\n", bitspersample);
    fputs("\t>>", fd);
  };
  switch (filter) {
    case FILTER_CCITT: {
      fputs("\n\t<<\n", fd);
      if (compression == COMPRESSION_CCITTFAX3) {
        uint32_t g3opts = 0;
        TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &g3opts);
        fputs("\t /EndOfLine true\n", fd);
        fputs("\t /EndOfBlock false\n", fd);
        // A positive K tells the filter that one- and two-dimensional lines are mixed. Without the
        // option K keeps its default of 0, purely one-dimensional coding. Group 4 below uses -1,
        // purely two-dimensional.
        if (g3opts & GROUP3OPT_2DENCODING) fprintf(fd, "\t /K %s\n", im_h);
        if (g3opts & GROUP3OPT_UNCOMPRESSED) fputs("\t /Uncompressed true\n", fd);
        if (g3opts & GROUP3OPT_FILLBITS) fputs("\t /EncodedByteAlign true\n", fd);
      }
      if (compression == COMPRESSION_CCITTFAX4) {
        uint32_t g4opts = 0;
        fputs("\t /K -1\n", fd);
        TIFFGetFieldDefaulted(tif, TIFFTAG_GROUP4OPTIONS, &g4opts);
        if (g4opts & GROUP4OPT_UNCOMPRESSED) fputs("\t /Uncompressed true\n", fd);
      }
      // 1728 is the filter's own default for Columns, so the entry is left out only for that
      // width.
      if (!(tile_width == w && w == 1728)) fprintf(fd, "\t /Columns %lu\n", static_cast<unsigned long>(tile_width));
      fprintf(fd, "\t /Rows %s\n", im_h);
      // These rows start on a byte boundary and carry no end-of-block code, so the filter has to
      // stop by the row count given in Rows.
      if (compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW) {
        fputs("\t /EncodedByteAlign true\n", fd);
        fputs("\t /EndOfBlock false\n", fd);
      }
      // The filter normally delivers coded black runs as 0, which DeviceGray paints black, and
      // that is right for MinIsWhite. In a MinIsBlack file the same runs stand for bits of 1,
      // which are white, so the filter is told to return 1 for them.
      if (photometric == PHOTOMETRIC_MINISBLACK) fputs("\t /BlackIs1 true\n", fd);
      fputs("\t>> /CCITTFaxDecode filter", fd);
      break;
    }
    case FILTER_LZW:
      if (predictor > 1) predictorDict();
      fputs(" /LZWDecode filter", fd);
      break;
    case FILTER_FLATE:
      if (predictor > 1) {
        fputs("\t % PostScript Level 3 only.", fd);
        predictorDict();
      }
      fputs(" /FlateDecode filter", fd);
      break;
    case FILTER_RLE:
      fputs(" /RunLengthDecode filter", fd);
      break;
    case FILTER_NONE:
      break;
  }
  fprintf(fd, "\n >> %s\n", imageOp);
  // The image operator may stop before it has read the end mark. Flushing the stream takes the
  // file past this chunk, so the next turn or the page's closing code starts at the right byte.
  if (ascii85) fputs(" im_stream status { im_stream flushfile } if\n", fd);
  if (repeat_count > 1) {
    // Tiles are stored row by row. With w = 600 and tiles of 256, im_x goes 0, 256, 512; the next
    // step gives 768, which is past the width, so it returns to 0 and im_y moves down by one tile
    // height.
    if (tile_width < w) {
      fprintf(fd, " /im_x im_x %lu add def\n", static_cast<unsigned long>(tile_width));
      if (tile_height < h) {
        fprintf(fd, " im_x %lu ge {\n", static_cast<unsigned long>(w));
        fputs("  /im_x 0 def\n", fd);
        fprintf(fd, " /im_y im_y %lu add def\n", static_cast<unsigned long>(tile_height));
        fputs(" } if\n", fd);
      }
    }
    // Chunks as wide as the image move down on every turn. Strips then get the smaller of the
    // strip height and the rows left: with h = 100 and 32 rows per strip, the heights are 32, 32,
    // 32 and 4.
    if (tile_height < h && tile_width >= w) {
      fprintf(fd, " /im_y im_y %lu add def\n", static_cast<unsigned long>(tile_height));
      if (!lay.tiled) {
        fprintf(fd, " /im_h %lu im_y sub", static_cast<unsigned long>(h));
        fprintf(fd, " dup %lu gt { pop", static_cast<unsigned long>(tile_height));
        fprintf(fd, " %lu } if def\n", static_cast<unsigned long>(tile_height));
      }
    }
    fputs("} repeat\n", fd);
  }
  fputs("}\n", fd);
}

// PackBits differs from RunLengthDecode in one code: 128 is a no-op header
// in PackBits and the end of data for the filter. Dropping those headers
// gives the same data in a form the filter reads to the end.
size_t dropPackBitsNoops(uint8_t* p, size_t n) {
  size_t i = 0, o = 0;
  while (i < n) {
    uint8_t b = p[i];
    // The length of one packet with its header byte. Below 128 a header is followed by b + 1
    // literal bytes, above 128 by one byte to repeat, and 128 stands alone. The bytes 02 aa bb cc
    // 80 fe 11 come out as 02 aa bb cc fe 11.
    size_t run = b < 128 ? static_cast<size_t>(b) + 2 : b > 128 ? 2 : 1;
    // A packet cut off by the end of the data is shortened to what is there, so nothing beyond n
    // is read.
    if (run > n - i) run = n - i;
    if (b != 128) {
      memmove(p + o, p + i, run);
      o += run;
    }
    i += run;
  }
  return o;
}

// Returns 0 when the size cannot be found out. In PS_Lvl2page the raw chunk size then becomes 0
// too, the buffer is refused, and the page is written at Level 1.
uint64_t fileSize(TIFF* tif) {
  struct stat st;
  if (fstat(TIFFFileno(tif), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Writes one page at Level 2/3. Every buffer is had before any text is
// written, so that on failure (0) the page can still be written at Level 1.
int PS_Lvl2page(FILE* fd, TIFF* tif, uint32_t w, uint32_t h) {
  // A return of 1 means the page has been dealt with, even if some data failed. A return of 0 is
  // allowed only before the first output, so that PSpage can start again at Level 1.
  ChunkLayout lay;
  lay.tiled = TIFFIsTiled(tif) != 0;
  bool separate = planarconfiguration == PLANARCONFIG_SEPARATE && samplesperpixel > 1;
  int nc = colourCount();
  uint32_t chunks = lay.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  lay.planes = separate ? nc : 1;
  // The library counts the chunks of all planes together. With separate planes the PostScript loop
  // runs once per group of matching chunks, so the count is divided by the number of samples.
  lay.perPlane = separate ? chunks / samplesperpixel : chunks;
  if (lay.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &lay.tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &lay.tile_height);
  } else {
    lay.tile_width = w;
    // The rows-per-strip value can be far larger than the image, for instance as the default for a
    // missing tag, so the height is limited to the image's.
    lay.tile_height = tf_rowsperstrip < h ? tf_rowsperstrip : h;
  }
  // Level 1 could not draw such an image either, so the page is left empty and counted as failed
  // instead of falling back. The test also keeps zero widths and heights out of the tile
  // arithmetic.
  if (lay.perPlane == 0 || lay.tile_width == 0 || lay.tile_height == 0) {
    TIFFError(filename, "Can not handle image without data chunks");
    dataFailed = true;
    return 1;
  }
  Filter filter = pickFilter(tif);
  bool raw = filter != FILTER_NONE;
  const char* what = lay.tiled ? "tiles" : "strips";

  // The raw byte counts come from the file: 64-bit, and never more than the
  // file holds.
  uint64_t size = 0;
  if (raw) {
    uint64_t limit = fileSize(tif);
    for (uint32_t i = 0; i < lay.perPlane; i++) {
      uint64_t c = TIFFGetStrileByteCount(tif, i);
      if (c > limit) c = limit;
      if (c > size) size = c;
    }
  } else {
    tmsize_t s = lay.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    size = s > 0 ? static_cast<uint64_t>(s) : 0;
  }
  // Decoded contiguous chunk: each colour plane's chunk side by side.
  uint64_t outSize = size, total = 0;
  // On overflow, or above the allocation limit, the size is set to 0, which the combined test
  // below treats as a failure.
  if (!raw && separate && !pix::checkedSize({size, static_cast<uint64_t>(nc)}, &outSize, pix::kMaxAlloc)) outSize = 0;
  uint64_t enc = 0;
  // enc is the same sum as ascii85Capacity(outSize), length plus half of it plus 8, worked out in
  // 64 bits with overflow checks. The two must stay in step, since Ascii85EncodeBlock writes
  // nothing if its buffer is smaller than that.
  bool sizesOk = size > 0 && outSize > 0 && pix::addOk(outSize, outSize / 2, &enc) && pix::addOk(enc, uint64_t{8}, &enc) &&
                 pix::addOk(size, outSize, &total) && total <= pix::kMaxAlloc && enc <= pix::kMaxAlloc;
  // For separate planes that the library decodes, one block holds plane 0 first and the
  // interleaved result behind it. In other cases it holds just one chunk.
  pix::TiffBuf buf = sizesOk ? pix::allocZeroed(static_cast<tmsize_t>(separate && !raw ? total : size)) : pix::TiffBuf();
  if (!buf) {
    TIFFError(filename, "Can't alloc %llu bytes for %s.", static_cast<unsigned long long>(size), what);
    return 0;
  }
  uint8_t* chunkOut = separate && !raw ? buf.get() + size : buf.get();  // after plane 0
  pix::TiffBuf ascii85buf;
  if (ascii85) {
    ascii85buf = pix::allocZeroed(static_cast<tmsize_t>(enc));
    if (!ascii85buf) {
      TIFFError(filename, "Cannot allocate ASCII85 encoding buffer.");
      return 0;
    }
  }
  std::vector<uint8_t> planeBuf;
  // The planes after the first are read into this buffer, one chunk size apart.
  if (separate && !raw && nc > 1) {
    uint64_t ps = 0;
    if (!pix::checkedSize({size, static_cast<uint64_t>(nc - 1)}, &ps, pix::kMaxAlloc)) return 0;
    planeBuf.assign(static_cast<size_t>(ps), 0);
  }

  // From here on text is going out, so failures no longer return 0. They are noted in dataFailed
  // and the page is finished.
  PS_Lvl2colorspace(fd, tif);
  PS_Lvl2ImageDict(fd, tif, w, h, lay, filter);
  fputs("exec\n", fd);

  // Raw reads hand over the bytes as stored, without the library's bit reversal. PostScript
  // filters expect the high bit first, so files with the other order are reversed after reading.
  uint16_t fillorder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillorder);
  tmsize_t tsize = static_cast<tmsize_t>(size);
  for (uint32_t chunk = 0; chunk < lay.perPlane; chunk++) {
    // Every turn of the PostScript loop opens a new decode filter, so every chunk is encoded on
    // its own and closed with its own end mark.
    if (ascii85) Ascii85Init();
    long long count = 0;
    uint8_t* data = buf.get();
    unsigned long before = libErrors;
    if (raw) {
      count = lay.tiled ? TIFFReadRawTile(tif, chunk, buf.get(), tsize) : TIFFReadRawStrip(tif, chunk, buf.get(), tsize);
      if (count > 0 && fillorder == FILLORDER_LSB2MSB) TIFFReverseBits(buf.get(), count);
      if (count > 0 && filter == FILTER_RLE) count = static_cast<long long>(dropPackBitsNoops(buf.get(), static_cast<size_t>(count)));
    } else if (!separate) {
      count = lay.tiled ? TIFFReadEncodedTile(tif, chunk, buf.get(), tsize)
                        : TIFFReadEncodedStrip(tif, chunk, buf.get(), tsize);
      if (count > 0 && extrasamples > 0) count = static_cast<long long>(dropExtras(buf.get(), static_cast<size_t>(count), nc));
    } else {
      // One chunk of every colour plane, interleaved into contiguous pixels.
      std::vector<const uint8_t*> planes;
      long long got = 0;
      // Chunks are numbered plane after plane: with 10 strips per plane, strip 3 of plane 2 has
      // index 23. A failure in one plane gives up the whole chunk, and the loop stops at once.
      for (int p = 0; p < nc && got >= 0; p++) {
        uint8_t* dst = p == 0 ? buf.get() : planeBuf.data() + (p - 1) * size;
        uint32_t idx = chunk + static_cast<uint32_t>(p) * lay.perPlane;
        long long c = lay.tiled ? TIFFReadEncodedTile(tif, idx, dst, tsize) : TIFFReadEncodedStrip(tif, idx, dst, tsize);
        if (c < 0) got = -1; else if (p == 0) got = c;
        planes.push_back(dst);
      }
      if (got >= 0) {
        uint32_t cols = lay.tile_width;
        size_t pstride = static_cast<size_t>(lay.tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif));
        // An output row holds all colours of all columns, rounded up to whole bytes. Five columns
        // of three 1-bit samples make 15 bits, or 2 bytes.
        size_t ostride = (static_cast<size_t>(cols) * nc * bitspersample + 7) / 8;
        // The row count comes from the bytes actually read for plane 0, so a short last strip
        // yields only the rows it has.
        uint32_t rows = pstride ? static_cast<uint32_t>(static_cast<size_t>(got) / pstride) : 0;
        interleave(planes, pstride, cols, rows, chunkOut, ostride);
        data = chunkOut;
        count = static_cast<long long>(ostride * rows);
      } else {
        count = -1;
      }
    }
    // A chunk that cannot be read becomes an empty one, but its end mark is still written below.
    // The PostScript loop expects one end mark per turn, and without it the next chunk would be
    // taken for this one.
    if (count < 0) {
      TIFFError(filename, "Can't read %s %d.", lay.tiled ? "tile" : "strip", static_cast<int>(chunk));
      if (ascii85) Ascii85Put('\0', fd);
      count = 0;
      dataFailed = true;
    } else if (libErrors != before) {
      dataFailed = true;
    }
    // The library delivers decoded samples in host order. Raw 16-bit samples need no swap, as
    // pickFilter lets them through only from big-endian files.
    if (!raw && bitspersample == 16) toBigEndian16(data, static_cast<size_t>(count));
    // Inverting each byte inverts the whole 16-bit sample whatever the byte order: 0x0001 becomes
    // 0xfffe.
    if (sixteenBitInverted())
      for (long long i = 0; i < count; i++) data[i] = static_cast<uint8_t>(~data[i]);
    if (ascii85) {
      long long n = Ascii85EncodeBlock(ascii85buf.get(), static_cast<size_t>(enc), 1, data, count);
      if (n > 0) fwrite(ascii85buf.get(), 1, static_cast<size_t>(n), fd);
    } else {
      PSHexChunk(fd, data, static_cast<size_t>(count));
      // Ends the ASCIIHexDecode data of this chunk, as "~>" does for ASCII85.
      fputs(">\n", fd);
    }
    if (ferror(fd)) break;
  }
  return 1;
}

// ---------------------------------------------------------------- Level 1

const char RGBcolorimage[] =
    "/bwproc {\n"
    "    rgbproc\n"
    "    dup length 3 idiv string 0 3 0\n"
    "    5 -1 roll {\n"
    "\tadd 2 1 roll 1 sub dup 0 eq {\n"
    "\t    pop 3 idiv\n"
    "\t    3 -1 roll\n"
    "\t    dup 4 -1 roll\n"
    "\t    dup 3 1 roll\n"
    "\t    5 -1 roll put\n"
    "\t    1 add 3 0\n"
    "\t} { 2 1 roll } ifelse\n"
    "    } forall\n"
    "    pop pop pop\n"
    "} def\n"
    "/colorimage where {pop} {\n"
    "    /colorimage {pop pop /rgbproc exch def {bwproc} image} bind def\n"
    "} ifelse\n";

// `startline` is itself a format. For the colour operators its %d takes the number of components,
// while "image" and "imagemask" have no placeholder and leave the argument unused. The finished
// text names the line after which the data begin, so it has to match the operator line written
// later.
void PhotoshopBanner(FILE* fd, uint32_t w, uint32_t h, long bs, int nc, const char* startline) {
  fprintf(fd, "%%ImageData: %ld %ld %d %d 0 %ld 2 \"", static_cast<long>(w), static_cast<long>(h), bitspersample, nc,
          bs);
  fprintf(fd, startline, nc);
  fputs("\"\n", fd);
}

// Decoded rows of strips or tiles, one band (a strip or a row of tiles) at a
// time, with every plane of a separate image. A band that cannot be read
// is reported and given white samples, so the operator still receives all
// the bytes it asks for.
// A band larger than this is refused rather than allocated: a header of a
// few hundred bytes can declare one strip of many gigabytes.
constexpr uint64_t kBandLimit = uint64_t{1} << 30;

// init() must succeed before row() is used. The planes of a band lie one after another in `band`,
// each bandRows rows long, and a pointer from row() stays valid only until a row of another band
// is asked for. Rows are meant to be taken from top to bottom, as going back reads the band again.
struct BandReader {
  TIFF* tif = nullptr;
  uint32_t w = 0, h = 0;
  bool tiled = false;
  int planes = 1;
  size_t rowBytes = 0;
  uint32_t bandRows = 0, tw = 0, tl = 0;
  // No band starts here, because a row number is always below the 32-bit height, so the first call
  // of row() always loads.
  uint32_t bandStart = UINT32_MAX;
  // The fill value in stored form, before any inversion by the writers. 0xff is white for
  // MinIsBlack and RGB; 0 is white for MinIsWhite and no ink for separated images. For a palette
  // it selects entry 0.
  uint8_t pad = 0;
  std::vector<uint8_t> band, tile;

  bool init(TIFF* t, uint32_t width, uint32_t length) {
    tif = t;
    w = width;
    h = length;
    tiled = TIFFIsTiled(t) != 0;
    planes = planarconfiguration == PLANARCONFIG_SEPARATE ? samplesperpixel : 1;
    rowBytes = static_cast<size_t>(tf_bytesperrow);
    pad = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_RGB) ? 0xff : 0x00;
    if (tiled) {
      TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
      tmsize_t ts = TIFFTileSize(t);
      if (tw == 0 || tl == 0 || ts <= 0 || static_cast<uint64_t>(ts) > kBandLimit) return false;
      bandRows = tl;
      tile.assign(static_cast<size_t>(ts), 0);
    } else {
      // A strip height of 0 or beyond the image is taken as one strip holding all rows. This keeps
      // bandRows from being 0, by which row() divides.
      bandRows = tf_rowsperstrip == 0 || tf_rowsperstrip > h ? h : tf_rowsperstrip;
    }
    uint64_t total = 0;
    // The band holds every plane, and the product is checked for overflow and against the limit
    // before memory is asked for.
    if (!pix::checkedSize({rowBytes, bandRows, static_cast<uint64_t>(planes)}, &total, kBandLimit) || total == 0)
      return false;
    band.assign(static_cast<size_t>(total), 0);
    return true;
  }

  void fail(size_t from) {
    memset(band.data() + from, pad, band.size() - from);
    dataFailed = true;
  }

  void load(uint32_t start) {
    // Recorded before reading, so a band that fails is reported and filled once, and not tried
    // again for each of its rows.
    bandStart = start;
    // The last band may be shorter: with 100 rows in bands of 32, the band starting at 96 has 4.
    uint32_t rows = h - start < bandRows ? h - start : bandRows;
    size_t need = rowBytes * rows;
    for (int p = 0; p < planes; p++) {
      // The distance between planes uses the full band height even for a short last band, since
      // row() computes its address in the same way.
      uint8_t* dst = band.data() + static_cast<size_t>(p) * rowBytes * bandRows;
      unsigned long before = libErrors;
      if (!tiled) {
        tstrip_t s = TIFFComputeStrip(tif, start, static_cast<uint16_t>(p));
        tmsize_t got = TIFFReadEncodedStrip(tif, s, dst, static_cast<tmsize_t>(need));
        // A strip shorter than its rows need counts as damaged too. The bytes that did arrive are
        // kept and only the remainder is filled.
        if (got < static_cast<tmsize_t>(need) || libErrors != before) {
          TIFFError(filename, "Can't read strip");
          memset(dst + (got > 0 ? got : 0), pad, need - static_cast<size_t>(got > 0 ? got : 0));
          dataFailed = true;
        }
        continue;
      }
      size_t trb = static_cast<size_t>(TIFFTileRowSize(tif));
      // With separate planes a tile holds one sample per pixel, otherwise all of them.
      size_t bitsPerPixel = static_cast<size_t>(bitspersample) * (planes > 1 ? 1 : samplesperpixel);
      for (uint32_t x = 0; x < w; x += tw) {
        ttile_t t = TIFFComputeTile(tif, x, start, 0, static_cast<uint16_t>(p));
        tmsize_t got = TIFFReadEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size()));
        if (got < 0 || libErrors != before) {
          TIFFError(filename, "Can't read tile");
          memset(tile.data(), pad, tile.size());
          dataFailed = true;
        }
        // The tile's place in the row in bytes. TIFF asks for tile widths that are multiples of
        // 16, so this comes out exact even at one bit per pixel: column 256 starts at byte 32.
        size_t off = static_cast<size_t>(x) * bitsPerPixel / 8;
        // The right-hand tile usually reaches past the image, and its padding is left out here.
        size_t n = trb < rowBytes - off ? trb : rowBytes - off;
        for (uint32_t r = 0; r < rows; r++) memcpy(dst + r * rowBytes + off, tile.data() + r * trb, n);
      }
    }
  }

  // Rounds down to the start of the band: row 70 in bands of 32 belongs to the band at 64 and is
  // its row 6. All planes are loaded together, so asking for the same row in another plane does
  // not read again.
  const uint8_t* row(uint32_t y, int plane) {
    uint32_t start = y - y % bandRows;
    if (start != bandStart) load(start);
    return band.data() + (static_cast<size_t>(plane) * bandRows + (y - start)) * rowBytes;
  }
};

// Grey and bilevel rows, MinIsWhite turned into MinIsBlack, extra samples
// dropped (associated alpha composited onto white).
void PSDataBW(FILE* fd, BandReader& rd, uint32_t h) {
  HexUnits out(fd);
  std::vector<uint8_t> line(static_cast<size_t>(ps_bytesperrow));
  // Extra samples sit between the pixels only in contiguous data, where they have to be stepped
  // over one by one. checkImage allows this at 8 and 16 bits only, so whole bytes can be copied.
  bool contigExtras = planarconfiguration != PLANARCONFIG_SEPARATE && extrasamples > 0;
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* src = rd.row(y, 0);
    size_t n = line.size();
    if (contigExtras) {
      size_t bs = bitspersample / 8, step = bs * samplesperpixel;
      for (size_t i = 0, o = 0; o + bs <= n; i += step, o += bs) {
        memcpy(&line[o], src + i, bs);
        if (photometric == PHOTOMETRIC_MINISWHITE)
          for (size_t k = 0; k < bs; k++) line[o + k] = static_cast<uint8_t>(~line[o + k]);
        if (alpha) line[o] = onWhite(line[o], src[i + 1]);
      }
    } else {
      memcpy(line.data(), src, n);
      if (photometric == PHOTOMETRIC_MINISWHITE)
        for (size_t k = 0; k < n; k++) line[k] = static_cast<uint8_t>(~line[k]);
    }
    // Swapped last, once inversion and compositing are done.
    if (bitspersample == 16) toBigEndian16(line.data(), n);
    // Every byte is a unit of its own, so a 16-bit sample can be split between two lines.
    // readhexstring skips the newline.
    for (size_t k = 0; k < n; k++) out.unit(&line[k], 1);
    if (ferror(fd)) break;
  }
}

void PSColorContigPreamble(FILE* fd, uint32_t w, uint32_t h, int nc) {
  // Works out the row again from whole samples: 8-bit RGB with one extra sample and 100 pixels has
  // 400 stored bytes, and 3 * (400 / 4) = 300 are written.
  if (bitspersample >= 8)
    ps_bytesperrow = nc * (tf_bytesperrow / samplesperpixel);
  else
    ps_bytesperrow = tf_bytesperrow;  // sub-byte rows carry no extra samples
  PhotoshopBanner(fd, w, h, 1, nc, "false %d colorimage");
  fprintf(fd, "/line %ld string def\n", static_cast<long>(ps_bytesperrow));
  fprintf(fd, "%lu %lu %d\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h), bitspersample);
  fprintf(fd, "[%lu 0 0 -%lu 0 %lu]\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h),
          static_cast<unsigned long>(h));
  // Each call fills the string once, which is one row. readhexstring skips anything that is not a
  // hexadecimal digit, so line breaks in the data are free to fall anywhere.
  fputs("{currentfile line readhexstring pop} bind\n", fd);
  fprintf(fd, "false %d colorimage\n", nc);
}

void PSColorSeparatePreamble(FILE* fd, uint32_t w, uint32_t h, int nc) {
  PhotoshopBanner(fd, w, h, static_cast<long>(ps_bytesperrow), nc, "true %d colorimage");
  // Each component gets a string of its own. colorimage holds one row of every component at the
  // same time, and a shared string would be overwritten by the next read.
  for (int i = 0; i < nc; i++) fprintf(fd, "/line%d %ld string def\n", i, static_cast<long>(ps_bytesperrow));
  fprintf(fd, "%lu %lu %d\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h), bitspersample);
  fprintf(fd, "[%lu 0 0 -%lu 0 %lu] \n", static_cast<unsigned long>(w), static_cast<unsigned long>(h),
          static_cast<unsigned long>(h));
  // The procedures are called in turn and read from the same file, so the data must come as row 0
  // of each plane, then row 1 of each. PSDataColorSeparate writes them in that order.
  for (int i = 0; i < nc; i++) fprintf(fd, "{currentfile line%d readhexstring pop}bind\n", i);
  fprintf(fd, "true %d colorimage\n", nc);
}

void PSDataColorContig(FILE* fd, BandReader& rd, uint32_t w, uint32_t h, int nc) {
  HexUnits out(fd);
  uint8_t px[8];  // one pixel: at most 4 colour samples of 16 bits
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* src = rd.row(y, 0);
    if (bitspersample < 8) {
      for (tmsize_t k = 0; k < tf_bytesperrow; k++) out.unit(src + k, 1);
    } else {
      size_t bs = bitspersample / 8, step = bs * samplesperpixel, n = bs * nc;
      for (uint32_t x = 0; x < w; x++) {
        const uint8_t* p = src + x * step;
        if (alpha) {
          // The single extra sample follows the colours, so p[nc] is the alpha. checkImage has
          // limited this case to 8 bits, where a sample is one byte.
          for (int c = 0; c < nc; c++) px[c] = onWhite(p[c], p[nc]);
        } else if (bs == 2) {
          for (int c = 0; c < nc; c++) {  // host order in, most significant byte out
            uint16_t v;
            memcpy(&v, p + 2 * c, 2);
            px[2 * c] = static_cast<uint8_t>(v >> 8);
            px[2 * c + 1] = static_cast<uint8_t>(v);
          }
        } else {
          memcpy(px, p, static_cast<size_t>(nc));
        }
        // A whole pixel is one unit, so its digits are never divided between two lines.
        out.unit(px, static_cast<int>(n));
      }
    }
    if (ferror(fd)) break;
  }
}

void PSDataColorSeparate(FILE* fd, BandReader& rd, uint32_t h, int nc) {
  HexUnits out(fd);
  // Planes beyond the colours hold extra samples. The reader loads them with the band, but they
  // are not written.
  int planes = samplesperpixel < nc ? samplesperpixel : nc;
  std::vector<uint8_t> line(static_cast<size_t>(tf_bytesperrow));
  for (uint32_t y = 0; y < h; y++) {
    for (int s = 0; s < planes; s++) {
      memcpy(line.data(), rd.row(y, s), line.size());
      if (bitspersample == 16) toBigEndian16(line.data(), line.size());
      for (size_t k = 0; k < line.size(); k++) out.unit(&line[k], 1);
    }
    if (ferror(fd)) break;
  }
}

// Palette rows expanded to RGB, exactly `w` pixels per row.
void PSDataPalette(FILE* fd, TIFF* tif, BandReader& rd, uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb;
  if (!paletteRGB(tif, &rgb)) {  // checkImage refuses palettes without a map
    TIFFError(filename, "Palette image w/o \"Colormap\" tag");
    return;
  }
  HexUnits out(fd);
  // Pixels in one stored byte: 8, 4, 2 or 1. checkImage has refused palettes deeper than 8 bits,
  // so this is never 0.
  int per = 8 / bitspersample;
  unsigned mask = (1u << bitspersample) - 1;
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* src = rd.row(y, 0);
    uint32_t x = 0;
    for (size_t k = 0; x < w; k++) {
      // The last byte of a row may be only partly used. Five pixels at 4 bits are taken as 2, 2
      // and 1, and the padding is skipped.
      int here = static_cast<int>(w - x < static_cast<uint32_t>(per) ? w - x : static_cast<uint32_t>(per));
      out.start(3 * here);
      for (int i = 0; i < here; i++, x++) {
        // The leftmost pixel sits in the high bits. At 2 bits the byte 0x1b (00011011) gives the
        // indices 0, 1, 2 and 3.
        unsigned idx = (src[k] >> (8 - bitspersample * (i + 1))) & mask;
        for (int c = 0; c < 3; c++) out.byte(rgb[3 * idx + c]);
      }
    }
    if (ferror(fd)) break;
  }
}

// Draws the whole image into the unit square of the current coordinate system. It runs once for
// every page of a split image, and the transformation set beforehand decides which part falls on
// the page.
void PSpage(FILE* fd, TIFF* tif, uint32_t w, uint32_t h) {
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts or runs for minutes on one that lies: check it first.
  if (!pix::jbigHeadersFit(tif)) {
    dataFailed = true;
    return;
  }
  const char* imageOp = (useImagemask && bitspersample == 1) ? "imagemask" : "image";
  if ((level2 || level3) && PS_Lvl2page(fd, tif, w, h)) return;
  // For 8-bit RGB with one extra sample and 100 pixels this is 400 - 1 * 100 = 300 bytes. Separate
  // planes have no extra samples inside a row.
  if (planarconfiguration == PLANARCONFIG_SEPARATE)
    ps_bytesperrow = tf_bytesperrow;
  else
    ps_bytesperrow = tf_bytesperrow - (extrasamples * bitspersample / 8) * static_cast<tmsize_t>(w);
  BandReader rd;
  if (!rd.init(tif, w, h)) {
    TIFFError(filename, "No space for scanline buffer");
    dataFailed = true;
    return;
  }
  int nc = photometric == PHOTOMETRIC_SEPARATED ? 4 : 3;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      // In this case the row string, the matrix and the operator are written first and the data
      // follow directly, because the operator reads from the current file as soon as it runs.
      PhotoshopBanner(fd, w, h, 1, 1, imageOp);
      fprintf(fd, "/scanLine %ld string def\n", static_cast<long>(ps_bytesperrow));
      // imagemask takes a polarity where image takes a depth; the data are
      // MinIsBlack, so 0 (black) is what it paints.
      if (strcmp(imageOp, "imagemask") == 0)
        fprintf(fd, "%lu %lu false\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h));
      else
        fprintf(fd, "%lu %lu %d\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h), bitspersample);
      fprintf(fd, "[%lu 0 0 -%lu 0 %lu]\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h),
              static_cast<unsigned long>(h));
      fputs("{currentfile scanLine readhexstring pop} bind\n", fd);
      fprintf(fd, "%s\n", imageOp);
      PSDataBW(fd, rd, h);
      break;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_SEPARATED:
      if (planarconfiguration == PLANARCONFIG_CONTIG) {
        // Defines a replacement for interpreters without colorimage, which turns RGB into grey and
        // calls image. It handles three components only, so it is not written for separated
        // images.
        if (photometric == PHOTOMETRIC_RGB) fputs(RGBcolorimage, fd);
        PSColorContigPreamble(fd, w, h, nc);
        PSDataColorContig(fd, rd, w, h, nc);
      } else {
        PSColorSeparatePreamble(fd, w, h, nc);
        PSDataColorSeparate(fd, rd, h, nc);
      }
      break;
    case PHOTOMETRIC_PALETTE:
      fputs(RGBcolorimage, fd);
      PhotoshopBanner(fd, w, h, 1, 3, "false 3 colorimage");
      // Palette pixels are always expanded to three bytes, so the row length and the depth of 8 do
      // not depend on the stored depth.
      fprintf(fd, "/scanLine %ld string def\n", static_cast<long>(3 * static_cast<tmsize_t>(w)));
      fprintf(fd, "%lu %lu 8\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h));
      fprintf(fd, "[%lu 0 0 -%lu 0 %lu]\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h),
              static_cast<unsigned long>(h));
      fputs("{currentfile scanLine readhexstring pop} bind\n", fd);
      fputs("false 3 colorimage\n", fd);
      PSDataPalette(fd, tif, rd, w, h);
      break;
    default:
      break;
  }
  // The writers leave their last line open, so this ends it before "end" is written. Their
  // HexUnits object has been destroyed by now, and its digits are already out.
  fputs("\n", fd);
}

// ---------------------------------------------------------------- driver

const char DuplexPreamble[] =
    "%%BeginFeature: *Duplex True\n"
    "systemdict begin\n"
    "  /languagelevel where { pop languagelevel } { 1 } ifelse\n"
    "  2 ge { 1 dict dup /Duplex true put setpagedevice }\n"
    "  { statusdict /setduplex known { statusdict begin setduplex true end } if\n"
    "  } ifelse\n"
    "end\n"
    "%%EndFeature\n";

// Written with fputs, not as a format, so both percent signs reach the output as the DSC comments
// need them. The PostScript uses setpagedevice from language level 2 on and otherwise the
// printer's statusdict, if it knows the operator.
const char TumblePreamble[] =
    "%%BeginFeature: *Tumble True\n"
    "systemdict begin\n"
    "  /languagelevel where { pop languagelevel } { 1 } ifelse\n"
    "  2 ge { 1 dict dup /Tumble true put setpagedevice }\n"
    "  { statusdict /settumble known { statusdict begin true settumble end } if\n"
    "  } ifelse\n"
    "end\n"
    "%%EndFeature\n";

// Moves the origin to the corner of the printable area and shrinks the page by the smaller ratio
// of printable to full size. An area of 576 by 756 points on a page of 612 by 792 gives 0.941 and
// 0.955, so both axes are scaled by 0.941. The scale is applied only when it is below 1.
const char AvoidDeadZonePreamble[] =
    "gsave newpath clippath pathbbox grestore\n"
    "  4 2 roll 2 copy translate\n"
    "  exch 3 1 roll sub 3 1 roll sub exch\n"
    "  currentpagedevice /PageSize get aload pop\n"
    "  exch 3 1 roll div 3 1 roll div abs exch abs\n"
    "  2 copy gt { exch } if pop\n"
    "  dup 1 lt { dup scale } { pop } ifelse\n";

// Writes everything before the first page. It runs once, for the first image, so the bounding box
// is that of the first page even if later pages differ.
void PSHead(FILE* fd, TIFF*, uint32_t, uint32_t, double pagewidth, double pageheight, double xoff, double yoff) {
  time_t t = time(nullptr);
  fprintf(fd, "%%!PS-Adobe-3.0%s\n", generateEPSF ? " EPSF-3.0" : "");
  fputs("%%Creator: pixpost\n", fd);
  fprintf(fd, "%%%%Title: %s\n", dscText(filename).c_str());
  // ctime ends its text with a newline, so the format has none.
  fprintf(fd, "%%%%CreationDate: %s", ctime(&t));
  fputs("%%DocumentData: Clean7Bit\n", fd);
  fprintf(fd, "%%%%Origin: %ld %ld\n", static_cast<long>(xoff), static_cast<long>(yoff));
  // For a quarter turn PIXPOST passes the two page sizes exchanged. They are exchanged back here,
  // so the box shows the page as it lies after turning.
  if (rotate && (rotation == 90 || rotation == 270))
    fprintf(fd, "%%%%BoundingBox: 0 0 %ld %ld\n", static_cast<long>(ceil(pageheight)), static_cast<long>(ceil(pagewidth)));
  else
    fprintf(fd, "%%%%BoundingBox: 0 0 %ld %ld\n", static_cast<long>(ceil(pagewidth)), static_cast<long>(ceil(pageheight)));
  fprintf(fd, "%%%%LanguageLevel: %d\n", level3 ? 3 : (level2 ? 2 : 1));
  // The number of pages depends on splits and on later directories, so it is left to PSTail.
  fputs("%%Pages: (atend)\n", fd);
  fputs("%%EndComments\n", fd);
  fputs("%%BeginSetup\n", fd);
  if (PSduplex) fputs(DuplexPreamble, fd);
  if (PStumble) fputs(TumblePreamble, fd);
  // Inside EPS the dead-zone set-up would move and shrink the host page.
  if (PSavoiddeadzone && (level2 || level3) && !generateEPSF) fputs(AvoidDeadZonePreamble, fd);
  fputs("%%EndSetup\n", fd);
  headerWritten = true;
}

void PSTail(FILE* fd, int pages) {
  fputs("%%Trailer\n", fd);
  fprintf(fd, "%%%%Pages: %d\n", pages);
  fputs("%%EOF\n", fd);
}

void setupPageState(TIFF* tif, uint32_t* pw, uint32_t* ph, double* pprw, double* pprh) {
  // Finds the pixel size and the printed size in points, which is pixels * 72 / resolution: 600
  // pixels at 300 per inch are 144 points.
  float xres = 0.0f, yres = 0.0f;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, pw);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, ph);
  // Each image is sized in its own unit unless -x or -y chose one.
  uint16_t unit = res_unit;
  if (unit == 0) TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  // A missing or practically zero resolution becomes 72, one point per pixel. This also keeps the
  // division below away from 0.
  if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres) || fabsf(xres) < 0.0000001f) xres = 72.0f;
  if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres) || fabsf(yres) < 0.0000001f) yres = 72.0f;
  switch (unit) {
    case RESUNIT_CENTIMETER:
      // Turns pixels per centimetre into pixels per inch: 118.11 becomes 300.
      xres *= 2.54f;
      yres *= 2.54f;
      break;
    case RESUNIT_INCH:
      break;
    default:
      // Without a unit the resolution is taken as pixels per point, so 600 pixels at 2 give 300
      // points. When both values are 72 they are left alone, or a file without resolution tags
      // would shrink to a 72nd of its size.
      if (xres != 72.0f || yres != 72.0f) {
        xres *= 72.0f;
        yres *= 72.0f;
      }
      break;
  }
  *pprh = static_cast<float>(*ph) * static_cast<float>(72.0f / yres);
  *pprw = static_cast<float>(*pw) * static_cast<float>(72.0f / xres);
}

// Decides whether the writers can handle the image, and also prepares it: it may change the
// photometric and bitspersample globals and switch the library to RGB or 8-bit output. It
// therefore has to run before the row size is asked for. A return of 0 skips the page.
int checkImage(TIFF* tif) {
  switch (photometric) {
    case PHOTOMETRIC_YCBCR:
      // Only a codec that takes the RGB colour mode delivers full RGB rows;
      // the old-style JPEG codec does not, and its rows are subsampled
      // YCbCr, shorter than the RGB rows the writers read from them.
      if ((compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) &&
          planarconfiguration == PLANARCONFIG_CONTIG && TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        photometric = PHOTOMETRIC_RGB;
      } else {
        // Without the JPEG codec's conversion the samples are not RGB at
        // any level.
        TIFFError(filename, "Can not handle image with %s", "PhotometricInterpretation=YCbCr");
        return 0;
      }
      [[fallthrough]];
    case PHOTOMETRIC_RGB:
      if (alpha && bitspersample != 8) {
        TIFFError(filename, "Can not handle %d-bit/sample RGB image with alpha", bitspersample);
        return 0;
      }
      break;
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      break;
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
      if (compression != COMPRESSION_SGILOG && compression != COMPRESSION_SGILOG24) {
        TIFFError(filename, "Can not handle %s data with compression other than MVGLog",
                  photometric == PHOTOMETRIC_LOGL ? "LogL" : "LogLuv");
        return 0;
      }
      // Has the library convert the logarithmic data to 8-bit grey or RGB. The globals are changed
      // to match, so the later checks and the writers see an ordinary image.
      TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_8BIT);
      photometric = photometric == PHOTOMETRIC_LOGL ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
      bitspersample = 8;
      break;
    default:
      TIFFError(filename, "Can not handle image with PhotometricInterpretation=%d", photometric);
      return 0;
  }
  // Comes after the photometric tests because the logarithmic formats have just had their depth
  // changed.
  switch (bitspersample) {
    case 1: case 2: case 4: case 8: case 16: break;
    default:
      TIFFError(filename, "Can not handle %d-bit/sample image", bitspersample);
      return 0;
  }
  // Compositing works on 8-bit samples only.
  if (alpha && bitspersample != 8) {
    TIFFError(filename, "Can not handle %d-bit/sample image with alpha", bitspersample);
    return 0;
  }
  // The row buffers and PostScript operators are laid out for a fixed number of colours. The
  // 8-byte pixel buffer in PSDataColorContig, for one, holds 4 samples of 16 bits and no more.
  if (colourCount() != expectedColours()) {
    TIFFError(filename, "Can not handle image with %d colour samples and PhotometricInterpretation=%d",
              colourCount(), photometric);
    return 0;
  }
  // The writers remove extra samples by copying whole bytes, which does not work below 8 bits. In
  // separate planes the extra samples are simply not written, so they are allowed there.
  if (planarconfiguration != PLANARCONFIG_SEPARATE && extrasamples > 0 && bitspersample < 8) {
    TIFFError(filename, "Can not handle %d-bit/sample image with extra samples", bitspersample);
    return 0;
  }
  if (photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
      TIFFError(filename, "Palette image w/o \"Colormap\" tag");
      return 0;
    }
    if (bitspersample > 8) {
      TIFFError(filename, "Depth %d not supported", bitspersample);
      return 0;
    }
  }
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) {
    TIFFError(filename, "Can not handle image of %lu by %lu pixels", static_cast<unsigned long>(w),
              static_cast<unsigned long>(h));
    return 0;
  }
  if (planarconfiguration == PLANARCONFIG_SEPARATE && extrasamples != 0) TIFFWarning(filename, "Ignoring extra samples");
  return 1;
}

void writeScale(FILE* fd, double x, double y) { fprintf(fd, "%f %f scale\n", x, y); }

// Finishes one page of a split image and opens the next. It draws with the transformation the
// caller has just written, closes the dictionary and the saved state that PIXPOST opened, and
// opens them anew. The caller must then write the transformation of the next piece.
void pageBreak(FILE* fd, TIFF* tif, int* pages, uint32_t w, uint32_t h) {
  PSpage(fd, tif, w, h);
  fputs("end\n", fd);
  fputs("grestore\n", fd);
  fputs("showpage\n", fd);
  (*pages)++;
  fprintf(fd, "%%%%Page: %d %d\n", *pages, *pages);
  fputs("gsave\n", fd);
  fputs("100 dict begin\n", fd);
}

// Reset for each image, and also keeps the message to one per image. splitFailed below stays set
// until the end and decides the exit status.
bool splitRefused = false;
bool splitFailed = false;  // some image could not be split as asked: the run fails

// The pages a split of the image would fill (infinite when the pieces would
// not shrink), counted before any is written. Sizes in points.
double splitPieces(double pagewidth, double pageheight, double imagewidth, double imageheight) {
  double overlap = splitOverlap * 72, down = 1, across = 1;
  // Pieces needed when each one after the first adds its size less the overlap. An image of 2160
  // points in pieces of 792 with an overlap of 72 takes 1 + ceil(1368 / 720) = 3. An overlap that
  // leaves no progress counts as infinite.
  auto steps = [&](double total, double piece) {
    if (total <= piece) return 1.0;
    if (piece - overlap <= 0) return HUGE_VAL;
    return 1 + ceil((total - piece) / (piece - overlap));
  };
  if (maxPageHeight != 0) {
    down = steps(imageheight, maxPageHeight * 72);
    // One more than the plain quotient, because PlaceImage can add a piece to make room for the
    // overlap. The count is an upper estimate.
    across = imagewidth <= pagewidth ? 1 : ceil(imagewidth / pagewidth) + 1;
  } else if (maxPageWidth != 0) {
    across = ceil(imagewidth / (maxPageWidth * 72)) + 1;
    down = steps(imageheight, pageheight);
  }
  double n = down * across;
  return std::isfinite(n) ? n : HUGE_VAL;
}

// Number of pieces across, as an integer; refused (0) when it would be
// absurdly many.
int piecesAcross(double imagewidth, double pagewidth) {
  double n = ceil(imagewidth / pagewidth);
  // Written as a negated test so that a NaN is refused as well. On refusal the function returns 1,
  // and splitRefused is what tells PIXPOST to stop. The range check comes before the conversion to
  // int, which could otherwise overflow.
  if (!(n >= 1.0) || n > kMaxSplitPieces) {
    if (!splitRefused) fprintf(stderr, "pixpost: splitting would need more than %.0f pages\n", kMaxSplitPieces);
    splitRefused = true;
    return 1;
  }
  return static_cast<int>(n);
}

// Writes the transformations for one row of pieces, number `splitpage` counted from the top. All
// pieces but the last in the row are drawn here through pageBreak; the last is only positioned,
// and the caller draws it. Returns the number of the next row, or 0 after the last one. The image
// is not cut: it is drawn in full each time, shifted so that the wanted piece lies on the page.
int PlaceImage(TIFF* tif, FILE* fp, int* npagesp, uint32_t w, uint32_t h, double pagewidth, double pageheight,
               double imagewidth, double imageheight, int splitpage, double lm, double bm, int cnt) {
  double xtran = 0, ytran = 0, xscale = 1, yscale = 1, left_margin = 0, bottom_margin = 0;
  double subimageheight, subimagewidth, overlapspace;
  double splitheight = maxPageHeight * 72, splitwidth = maxPageWidth * 72, overlap = splitOverlap * 72;
  double left_offset = lm * 72, bottom_offset = bm * 72;
  int ximages, next = 0, i;
  // With -c the margins are divided by 2.
  double d = cnt ? 2 : 1;
  pagewidth *= 72;
  pageheight *= 72;
  if (splitheight == 0 && splitwidth == 0) {
    fputs("You must specify either a maximum page height or width\n", stderr);
    return 0;
  }
  if (splitheight != 0) {
    // An image that fits is placed against the top of the page at its own height.
    if (imageheight <= splitheight) {
      yscale = imageheight;
      ytran = pageheight - imageheight;
    } else {
      // The height still to be shown, from the top of this piece downwards. For an image of 2160
      // points, a piece and page of 792 and an overlap of 72 it is 2160, 1440 and 720, which puts
      // the lower edge at -1368, -648 and 72. The last value is not above 792, so no further row
      // follows.
      subimageheight = imageheight - (splitheight - overlap) * splitpage;
      yscale = imageheight * (pageheight / splitheight);
      ytran = pageheight - subimageheight * (pageheight / splitheight);
      if (subimageheight > splitheight) next = splitpage + 1;
    }
    bottom_offset += ytran / d;
    left_margin = left_offset / d;
    ximages = piecesAcross(imagewidth, pagewidth);
    overlapspace = (ximages - 1) * overlap;
    // The overlap uses up width, so the pieces counted so far may not cover the image any more.
    // One piece is added then, with its overlap.
    if ((imagewidth + overlapspace) * (pageheight / splitheight) > ximages * pagewidth) {
      ximages++;
      overlapspace += overlap;
    }
    xscale = (imagewidth + overlapspace) * (pageheight / splitheight);
    if (imagewidth <= pagewidth) {
      left_offset = left_margin;
      fprintf(fp, "%f %f translate\n", left_offset, bottom_offset);
      writeScale(fp, xscale, yscale);
    } else {
      for (i = 0; i < ximages && !ferror(fp); i++) {
        // Each later piece starts one page width less the overlap further right: with 612 and 72
        // the shifts are 0, 540 and 1080.
        xtran = i * (pagewidth - ((i > 0) ? overlap : 0));
        left_offset = left_margin - xtran;
        fprintf(fp, "%f %f translate\n", left_offset, bottom_offset);
        writeScale(fp, xscale, yscale);
        // Not done for the last piece, which stays open for the caller to draw.
        if (i < ximages - 1) pageBreak(fp, tif, npagesp, w, h);
      }
    }
  } else {
    ximages = piecesAcross(imagewidth, splitwidth);
    overlapspace = (ximages - 1) * overlap;
    if ((imagewidth + overlapspace) * (pagewidth / splitwidth) > ximages * pagewidth) {
      ximages++;
      overlapspace += overlap;
    }
    // With a single piece nothing is scaled to the page width, and no further rows are asked for.
    if (ximages == 1) {
      xscale = imagewidth;
      yscale = imageheight;  // the whole image on one page, at its size
      xtran = 0;
      next = 0;
    } else {
      subimagewidth = imagewidth - (splitwidth - overlap) * splitpage;
      xscale = imagewidth * (pagewidth / splitwidth);
      xtran = imagewidth - subimagewidth * (pagewidth / splitwidth);
      splitheight = pageheight;
      subimageheight = imageheight - (splitheight - overlap) * splitpage;
      // The overlap is spent across the page, not in its height: adding it
      // to the height and the shift would move the piece off the page.
      yscale = imageheight;
      ytran = pageheight - subimageheight;
      next = subimageheight > splitheight ? splitpage + 1 : 0;
    }
    bottom_margin = bottom_offset / d;
    bottom_offset = bottom_margin + ytran;
    left_margin = left_offset / d;
    if (imagewidth <= pagewidth) {
      left_offset = left_margin;
      bottom_offset = bottom_margin;
      fprintf(fp, "%f %f translate\n", left_offset, bottom_offset);
      writeScale(fp, xscale, yscale);
    } else {
      for (i = 0; i < ximages && !ferror(fp); i++) {
        xtran = i * (pagewidth - ((i > 0) ? overlap : 0));
        left_offset = left_margin - xtran;
        fprintf(fp, "%f %f translate\n", left_offset, bottom_offset);
        writeScale(fp, xscale, yscale);
        if (i < ximages - 1) pageBreak(fp, tif, npagesp, w, h);
      }
    }
  }
  if (rotate) {
    if (rotation == 180) {
      fprintf(fp, "%f %f translate\n", left_offset, bottom_offset);
      writeScale(fp, xscale, yscale);
    } else {
      fprintf(fp, "%f %f translate\n", bottom_offset, left_offset);
      writeScale(fp, yscale, xscale);
    }
    fprintf(fp, "1 1 translate %d rotate\n", rotation);
  }
  return next;
}

// Scales the unit square to the printed size and turns the image inside it. prw and prh are the
// sizes before turning, so they are exchanged for quarter turns. A turn by 90 degrees moves the
// square to the left of the origin, and the translation by 1 brings it back; 180 and 270 need
// their own shift for the same reason.
void rotatedScale(FILE* fd, double prw, double prh) {
  switch (rotation) {
    case 0: fprintf(fd, "%f %f scale\n", prw, prh); break;
    case 90: fprintf(fd, "%f %f scale\n1 0 translate 90 rotate\n", prh, prw); break;
    case 180: fprintf(fd, "%f %f scale\n1 1 translate 180 rotate\n", prw, prh); break;
    case 270: fprintf(fd, "%f %f scale\n0 1 translate 270 rotate\n", prh, prw); break;
    default:
      fputs("Unsupported angle. No rotation\n", stderr);
      fprintf(fd, "%f %f scale\n", prw, prh);
      break;
  }
}

// Converts the directories of one open file, starting with the current one. It returns the running
// page total over all files, not the pages of this call. The first call also writes the document
// header.
int PIXPOST(FILE* fd, TIFF* tif, double pw, double ph, double lm, double bm, int cnt) {
  uint32_t w = 0, h = 0;
  float ox = 0, oy = 0;
  double prw = 0, prh = 0, psw, psh;
  double left_offset = lm * 72, bottom_offset = bm * 72;
  double xscale = 1.0, yscale = 1.0, scale = 1.0;
  uint32_t subfiletype = 0;
  uint16_t* sampleinfo = nullptr;  // borrowed from the library

  if (!TIFFGetField(tif, TIFFTAG_XPOSITION, &ox)) ox = 0;
  if (!TIFFGetField(tif, TIFFTAG_YPOSITION, &oy)) oy = 0;
  do {
    tf_numberstrips = TIFFNumberOfStrips(tif);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &tf_rowsperstrip);
    setupPageState(tif, &w, &h, &prw, &prh);
    // Option values are inches whatever unit the image uses.
    psw = pw != 0 ? pw * 72.0 : prw;
    psh = ph != 0 ? ph * 72.0 : prh;
    if (rotate && rotation == 0) {
      // Auto rotation turns the image when its longer side and the page's longer side differ. An
      // image of 792 by 612 points on a page of 612 by 792 is turned by 90; an upright one is left
      // alone.
      double maxsource = prw >= prh ? prw : prh;
      double maxtarget = psw >= psh ? psw : psh;
      if ((maxsource == prw && maxtarget != psw) || (maxsource == prh && maxtarget != psh)) rotation = 90;
    }
    // Turned by a quarter, an image that is its own page needs the page
    // turned with it, or the bounding box would cut it.
    if (rotation == 90 || rotation == 270) {
      if (pw == 0) psw = prh;
      if (ph == 0) psh = prw;
    }
    if (rotation == 90 || rotation == 270) {
      // The ratios at which the image would fill the page beside its margins. After a quarter turn
      // the image height lies along the page width, so the sizes are paired crosswise. Only the
      // fit-to-page case below uses them.
      xscale = (psw - bottom_offset) / prh;
      yscale = (psh - left_offset) / prw;
      if (!headerWritten) PSHead(fd, tif, w, h, psh, psw, oy, ox);
    } else {
      xscale = (psw - left_offset) / prw;
      yscale = (psh - bottom_offset) / prh;
      if (!headerWritten) PSHead(fd, tif, w, h, psw, psh, ox, oy);
    }
    // Read again for every directory, because checkImage may have replaced some of these values
    // for the image before.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitspersample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesperpixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planarconfiguration);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    extrasamples = 0;
    sampleinfo = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extrasamples, &sampleinfo);
    alpha = (extrasamples == 1 && sampleinfo && sampleinfo[0] == EXTRASAMPLE_ASSOCALPHA);
    // Without the tag the kind of image is inferred from the number of colour samples. With one
    // sample, fax data are taken as MinIsWhite and anything else as MinIsBlack. Other counts leave
    // the value as it was, and checkImage then compares it with the samples.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
      switch (samplesperpixel - extrasamples) {
        case 1: photometric = isCCITTCompression(tif) ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK; break;
        case 3: photometric = PHOTOMETRIC_RGB; break;
        case 4: photometric = PHOTOMETRIC_SEPARATED; break;
        default: break;
      }
    }
    if (checkImage(tif)) {
      // Asked for only after checkImage, since the RGB mode for JPEG and the 8-bit mode for
      // logarithmic data change the length of a row.
      tf_bytesperrow = TIFFScanlineSize(tif);
      npages++;
      fprintf(fd, "%%%%Page: %d %d\n", npages, npages);
      // An EPS file is placed on another document's page, so it must not set the page device
      // itself.
      if (!generateEPSF && (level2 || level3)) {
        fprintf(fd, "1 dict begin /PageSize [ %f %f ] def currentdict end setpagedevice\n", psw, psh);
        fputs("<<\n  /Policies <<\n    /PageSize 3\n  >>\n>> setpagedevice\n", fd);
      }
      fputs("gsave\n", fd);
      // Definitions such as /scanLine and /im_y go into this dictionary and vanish with the
      // matching "end", so nothing carries over to the next page.
      fputs("100 dict begin\n", fd);
      if ((pw != 0 || ph != 0) && (maxPageHeight != 0 || maxPageWidth != 0)) {
        // The effective page size: a dimension not given is the image's.
        double epw = psw / 72.0, eph = psh / 72.0;
        int pieces = 1;
        splitRefused = false;
        if (splitPieces(epw * 72, eph * 72, prw, prh) > kMaxSplitPieces) {
          fprintf(stderr, "pixpost: splitting would need more than %.0f pages\n", kMaxSplitPieces);
          splitRefused = true;
          fprintf(fd, "%f %f scale\n", prw, prh);  // the image once, at its size
        }
        // PlaceImage leaves its last piece positioned but not drawn. Each turn of the loop draws
        // that piece, opens a page and positions the next row. The final piece is drawn by the
        // PSpage call below, which all the placement cases share.
        int split = splitRefused ? 0 : PlaceImage(tif, fd, &npages, w, h, epw, eph, prw, prh, 0, lm, bm, cnt);
        while (split && !splitRefused && !ferror(fd)) {
          if (++pieces > kMaxSplitPieces) {
            fprintf(stderr, "pixpost: splitting would need more than %.0f pages\n", kMaxSplitPieces);
            splitRefused = true;
            break;
          }
          pageBreak(fd, tif, &npages, w, h);
          split = PlaceImage(tif, fd, &npages, w, h, epw, eph, prw, prh, split, lm, bm, cnt);
        }
        if (splitRefused) splitFailed = true;
      } else if (pw != 0 || ph != 0) {
        // The smaller ratio keeps the proportions and fits both directions, and an image is never
        // enlarged. One of 1224 by 792 points on a page of 612 by 792 without margins has ratios
        // 0.5 and 1 and is drawn at 0.5.
        scale = xscale < yscale ? xscale : yscale;
        if (scale > 1.0) scale = 1.0;
        if (cnt) {
          double hcenter, vcenter;
          // The free space is halved on both sides, using the turned size of the image for quarter
          // turns.
          if (rotation == 90 || rotation == 270) {
            hcenter = (psw - prh * scale) / 2;
            vcenter = (psh - prw * scale) / 2;
          } else {
            hcenter = (psw - prw * scale) / 2;
            vcenter = (psh - prh * scale) / 2;
          }
          fprintf(fd, "%f %f translate\n", hcenter, vcenter);
        }
        rotatedScale(fd, prw * scale, prh * scale);
      } else if (rotate) {
        rotatedScale(fd, prw, prh);
      } else {
        fprintf(fd, "%f %f scale\n", prw, prh);
      }
      PSpage(fd, tif, w, h);
      fputs("end\n", fd);
      fputs("grestore\n", fd);
      fputs("showpage\n", fd);
    }
    if (generateEPSF) break;
    if (ferror(fd)) break;
    // Goes on to the next directory while the one just done is marked as a page of a multi-page
    // document, or for all of them with -a. A directory that checkImage refused does not end the
    // run.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &subfiletype);
  } while (((subfiletype & FILETYPE_PAGE) || printAll) && TIFFReadDirectory(tif));
  return npages;
}

// Parses an inches value; refuses what no page can be made of.
bool inches(const char* arg, char opt, bool mayBeNegative, double* out) {
  // atof also accepts "inf" and "nan", which the finite test catches. Text that is not a number
  // reads as 0.
  double v = atof(arg);
  if (!std::isfinite(v) || (!mayBeNegative && v < 0)) {
    fprintf(stderr, "pixpost: -%c %s: value must be a finite number%s\n", opt, arg,
            mayBeNegative ? "" : " not below 0");
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A directory number of -1 means that -d was not given, since 0 is a valid directory. For the
  // offset of -o, 0 means not given.
  int dirnum = -1, c, np = 0, centered = 0;
  uint64_t diroff = 0;
  double bottommargin = 0, leftmargin = 0, pageWidth = 0, pageHeight = 0;
  bool heightGiven = false, widthGiven = false;
  bool inputFailed = false;
  const char* outname = nullptr;
  pix::FilePtr outfile;
  FILE* output = stdout;

  initHexTable();
  defaultErrorHandler = TIFFSetErrorHandler(countingErrorHandler);

  while ((c = getopt(argc, argv, optstring)) != -1) {
    switch (c) {
      case 'b':
        if (!inches(optarg, 'b', true, &bottommargin)) return PIXPOST_BADOPTION;
        break;
      case 'c': centered = 1; break;
      case 'd': dirnum = atoi(optarg); break;
      case 'D': PSduplex = 1; break;
      case 'i': interpolate = atoi(optarg) ? 1 : 0; break;
      case 'T': PStumble = 1; break;
      case 'e': PSavoiddeadzone = 0; generateEPSF = 1; break;
      case 'h':
        if (!inches(optarg, 'h', false, &pageHeight)) return PIXPOST_BADOPTION;
        break;
      case 'H':
        if (!inches(optarg, 'H', false, &maxPageHeight)) return PIXPOST_BADOPTION;
        heightGiven = true;
        // The split height also serves as the page height unless -h came before it. A -h that
        // comes later replaces it, so either order of the two options works.
        if (pageHeight == 0) pageHeight = maxPageHeight;
        break;
      case 'W':
        if (!inches(optarg, 'W', false, &maxPageWidth)) return PIXPOST_BADOPTION;
        widthGiven = true;
        if (pageWidth == 0) pageWidth = maxPageWidth;
        break;
      case 'L':
        if (!inches(optarg, 'L', false, &splitOverlap)) return PIXPOST_BADOPTION;
        break;
      case 'm': useImagemask = 1; break;
      case 'o': diroff = strtoull(optarg, nullptr, 0); break;
      case 'O':
        outname = optarg;  // opened once the inputs are known
        break;
      case 'l':
        if (!inches(optarg, 'l', true, &leftmargin)) return PIXPOST_BADOPTION;
        break;
      // EPS allows a single page, so converting all directories switches to plain PostScript.
      case 'a': printAll = 1; generateEPSF = 0; break;
      case 'p': generateEPSF = 0; break;
      case 'r':
        rotate = 1;
        if (strcmp(optarg, "auto") == 0) {
          rotation = 0;
        } else {
          rotation = atoi(optarg);
          if (rotation != 90 && rotation != 180 && rotation != 270) {
            fputs("Rotation angle must be 90, 180, 270 (degrees ccw) or auto\n", stderr);
            return PIXPOST_BADOPTION;
          }
        }
        break;
      case 's': printAll = 0; break;
      case 'w':
        if (!inches(optarg, 'w', false, &pageWidth)) return PIXPOST_BADOPTION;
        break;
      case 'z': PSavoiddeadzone = 0; break;
      case '1': level2 = 0; level3 = 0; ascii85 = 0; break;
      case '2': level2 = 1; ascii85 = 1; break;
      case '3': level3 = 1; ascii85 = 1; break;
      case '8': ascii85 = 0; break;
      case 'x': res_unit = RESUNIT_CENTIMETER; break;
      case 'y': res_unit = RESUNIT_INCH; break;
      case '?': usage(PIXPOST_NOTHING);
      default: break;
    }
  }
  // A split size of 0 or an overlap as large as the piece never ends the
  // piece loop.
  if ((heightGiven && maxPageHeight <= 0) || (widthGiven && maxPageWidth <= 0)) {
    fputs("pixpost: the split height (-H) and width (-W) must be greater than 0\n", stderr);
    return PIXPOST_BADOPTION;
  }
  if ((maxPageHeight > 0 && splitOverlap >= maxPageHeight) || (maxPageWidth > 0 && splitOverlap >= maxPageWidth)) {
    fputs("pixpost: the split overlap (-L) must be less than the split height (-H) and width (-W)\n", stderr);
    return PIXPOST_BADOPTION;
  }
  if (outname) {
    // Opening the output truncates it: an input that is the output
    // (through a link too) would be destroyed before it is read.
    if (pix::outputIsAnInput("pixpost", argv + optind, argc - optind, outname)) return PIXPOST_BADOPTION;
    outfile.reset(fopen(outname, "w"));
    if (!outfile) {
      fprintf(stderr, "%s: %s: Cannot open output file.\n", argv[0], outname);
      return PIXPOST_BADOPTION;
    }
    output = outfile.get();
  }
  // Static because stdout may still use the buffer when the program exits, after main's frame is
  // gone. setvbuf has to come before the first output on the stream.
  static char obuf[1 << 20];
  setvbuf(output, obuf, _IOFBF, sizeof obuf);

  for (; argc - optind > 0; optind++) {
    filename = argv[optind];
    pix::TiffPtr tif(pix::openInputTiff(filename, "r"));
    // An input that cannot be opened does not stop the run. The others are converted, and the exit
    // status reports the failure.
    if (!tif) {
      inputFailed = true;  // the library has said why
      continue;
    }
    if (dirnum != -1 && !TIFFSetDirectory(tif.get(), static_cast<tdir_t>(dirnum))) return PIXPOST_NOTHING;
    if (diroff != 0 && !TIFFSetSubDirectory(tif.get(), diroff)) return PIXPOST_NOTHING;
    // np is the total so far, so it keeps its value when a later file cannot be opened, and the
    // trailer still gets the right count.
    np = PIXPOST(output, tif.get(), pageWidth, pageHeight, leftmargin, bottommargin, centered);
    if (ferror(output)) break;
  }
  // Without a single page there is no document to close. usage() then prints the help and ends the
  // program, so the code below runs only after pages were written or a write failed.
  if (np)
    PSTail(output, np);
  else if (!ferror(output))
    usage(PIXPOST_NOTHING);
  // Much of the output may still sit in the buffer, so a full disk can show up only in the flush
  // or close. Those calls stand first in their expressions so that they run even when an error is
  // already known. release() gives up ownership, so the file is not closed a second time.
  bool writeFailed = ferror(output) != 0;
  if (output == stdout)
    writeFailed = fflush(stdout) != 0 || writeFailed;
  else
    writeFailed = fclose(outfile.release()) != 0 || writeFailed;
  if (writeFailed) {
    fprintf(stderr, "pixpost: %s: Error writing PostScript: %s.\n", outname ? outname : "standard output",
            strerror(errno));
    return PIXPOST_BADOPTION;
  }
  if (!np) return PIXPOST_NOTHING;
  // The order sets which status wins when several things went wrong: a write error first, then a
  // refused split, then damaged or missing input.
  if (splitFailed) return PIXPOST_BADOPTION;
  return (dataFailed || inputFailed) ? PIXPOST_DATAERROR : PIXPOST_OK;
}
