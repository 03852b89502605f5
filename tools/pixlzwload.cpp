// pixlzwload: converts a GIF 87a stream into palette TIFF directories, one
// per image, with its own LZW decoder.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

#include <tiffio.h>

#include "common/compress.h"
#include "common/files.h"
#include "common/memory.h"
#include "common/packbits.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:";

// 8-bit indices: every codec but WebP (RGB only) can hold them; WebP is
// taken only to be refused with its reason.
const pix::CompressVariant kCompressDialect = {
    .words = pix::CW_NONE | pix::CW_PACKBITS | pix::CW_LZW | pix::CW_ZIP | pix::kModernWords | pix::CW_WEBP,
};
pix::CompressChoice choice = {.compression = COMPRESSION_PACKBITS};
uint32_t rowsperstrip = 0xFFFFFFFF;

const char* const stuff[] = {
    "usage: pixlzwload [options] input.gif output.tif",
    "where options are:",
    " -r #\t\tmake each strip have no more than # rows",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    nullptr,
};

enum Exit : int {
  kExitOk = 0,
  kExitOutputKept = 1,  // the question to overwrite it was not answered yes
  kExitInput = 1,       // cannot be opened
  kExitFailure = -1,    // a format error, or a write error
  kExitUsage = -1,
  kExitOutput = -1,     // cannot be opened
};

// ---------------------------------------------------------------- state

constexpr int kMaxCodes = 4096;

const char* filename;   // the GIF, argv
const char* imagename;  // the TIFF, argv

constexpr size_t kRoots = 256;
constexpr size_t kSlack = 16;

// The GIF stream being converted: the file, its screen's colour table, and
// the image being decoded.
struct Gif {
  FILE* in = nullptr;  // borrowed
  bool global = false;
  int globalbits = 0;
  uint8_t globalmap[256 * 3] = {};

  unsigned long width = 0, height = 0;
  // Decoded indices of the current image, zero-filled so that a short stream
  // leaves index 0, never stale heap bytes; untouched pages cost nothing.
  // The buffer starts with the 256 one-byte strings of the literal codes, so
  // that every code is a copy from earlier in the buffer; the image follows
  // at kRoots, and kSlack bytes after it absorb word-wise copies.
  // Large buffers ask for huge pages (pix::allocRaster): a big image then
  // takes a few page faults instead of one per 4 KB.
  pix::TiffBuf raster;
  size_t rastersize = 0;  // bytes of the image
  uint16_t red[256] = {}, green[256] = {}, blue[256] = {};
};

uint16_t gamtab[256];  // the same for every image: set once in main

// LZW decoder state: the scalars live in a record local to readraster, so
// that the compiler keeps them in registers (stores through the raster's
// byte pointer could alias any global); the tables are file-scope, scratch
// set up again for every image.
struct Lzw {
  int datasize, codesize, codemask;
  int clear, eoi, avail, oldcode;
  size_t oldpos;    // buffer offset of the previous code's string
  uint32_t oldlen;  // and its length
  size_t fillpos;   // next buffer byte to write (from kRoots)
  size_t end;       // kRoots + rastersize
  bool rasterfull;  // output beyond the raster was discarded
  uint8_t* r;       // the buffer
};
// A table entry is the string of the previous code plus the first byte of
// the next, and both already stand side by side in the raster: an entry is
// kept as the buffer offset and length of that copy, not as a prefix chain.
size_t offset[kMaxCodes];
uint32_t length[kMaxCodes];
// The first 16 bytes of every entry's string as well, so that short strings
// (nearly all of them) are one 16-byte store, with no dependence on bytes
// stored to the raster moments before.
typedef uint8_t Head __attribute__((vector_size(16)));
Head heads[kMaxCodes];
Head headMask[17];  // headMask[i]: byte i set; headMask[16]: none
Head headFill[256];  // headFill[b]: every byte b

void makegamtab(double gam) {
  for (int i = 0; i < 256; i++)
    gamtab[i] = static_cast<uint16_t>(65535.0 * std::pow(i / 255.0, gam) + 0.5);
}

bool checksignature(FILE* in) {
  char buf[6] = {0};
  size_t got = std::fread(buf, 1, 6, in);
  if (got < 3 || std::strncmp(buf, "GIF", 3) != 0) {
    std::fprintf(stderr, "file is not a GIF file\n");
    return false;
  }
  if (got < 6 || std::strncmp(&buf[3], "87a", 3) != 0) {
    std::fprintf(stderr, "unknown GIF version number\n");
    return false;
  }
  return true;
}

bool readscreen(Gif& g) {
  uint8_t buf[7];
  if (std::fread(buf, 1, 7, g.in) != 7) {
    std::fprintf(stderr, "truncated screen descriptor\n");
    return false;
  }
  g.global = (buf[4] & 0x80) != 0;
  if (g.global) {
    g.globalbits = (buf[4] & 0x07) + 1;
    size_t n = static_cast<size_t>(3) << g.globalbits;
    if (std::fread(g.globalmap, 1, n, g.in) != n) {
      std::fprintf(stderr, "truncated global colour table\n");
      return false;
    }
  }
  return true;
}

// Skips data sub-blocks up to and including the zero count (or end of file).
void skipblocks(FILE* in) {
  uint8_t buf[255];
  int count;
  while ((count = std::getc(in)) > 0)
    if (std::fread(buf, 1, static_cast<size_t>(count), in) != static_cast<size_t>(count))
      break;
}

void readextension(FILE* in) {
  (void)std::getc(in);  // label
  skipblocks(in);
}

void initcolors(Gif& g, const uint8_t* colormap, int ncolors) {
  for (int i = 0; i < ncolors; i++) {
    g.red[i] = gamtab[colormap[3 * i]];
    g.green[i] = gamtab[colormap[3 * i + 1]];
    g.blue[i] = gamtab[colormap[3 * i + 2]];
  }
}

void resetcodes(Lzw& z) {
  z.codesize = z.datasize + 1;
  z.codemask = (1 << z.codesize) - 1;
  z.avail = z.clear + 2;
  z.oldcode = -1;
}

// Copies len bytes from an earlier raster offset; the source may overlap the
// destination by one byte (a code equal to the next free slot).
inline void copyString(uint8_t* r, size_t dst, size_t src, size_t len) {
  if (dst - src >= 8) {
    for (size_t i = 0; i < len; i += 8) std::memcpy(r + dst + i, r + src + i, 8);
  } else {
    for (size_t i = 0; i < len; i++) r[dst + i] = r[src + i];
  }
}

// Decodes one code into the raster; output beyond its end is dropped and
// marks it full. False on a corrupt stream.
[[gnu::always_inline]] inline bool process(Lzw& z, int code) {
  if (code == z.clear) {
    resetcodes(z);
    return true;
  }
  const bool first = z.oldcode == -1;
  if (first) {
    // Only a literal can start a string; anything else has no table entry yet.
    if (code >= z.clear) {
      std::fprintf(stderr, "code %d too large for %d\n", code, z.avail);
      return false;
    }
  } else {
    if (code > z.avail) {
      std::fprintf(stderr, "code %d too large for %d\n", code, z.avail);
      return false;
    }
    if (z.avail < kMaxCodes) {
      // The previous string plus the first byte of this one.
      const uint8_t fc = heads[code == z.avail ? z.oldcode : code][0];
      const Head m = headMask[z.oldlen < 16 ? z.oldlen : 16];
      heads[z.avail] = (heads[z.oldcode] & ~m) | (headFill[fc] & m);
      offset[z.avail] = z.oldpos;
      length[z.avail] = z.oldlen + 1;
    }
  }
  const size_t len = length[code];
  const size_t room = z.end - z.fillpos;
  if (len > room) {
    for (size_t i = 0; i < room; i++) z.r[z.fillpos + i] = z.r[offset[code] + i];
    z.fillpos += room;
    z.rasterfull = true;
    return true;
  }
  if (len <= 16)
    std::memcpy(z.r + z.fillpos, &heads[code], 16);
  else
    copyString(z.r, z.fillpos, offset[code], len);
  if (!first && z.avail < kMaxCodes) {
    z.avail++;
    if ((z.avail & z.codemask) == 0 && z.avail < kMaxCodes) {
      z.codesize++;
      z.codemask += z.avail;
    }
  }
  z.oldcode = code;
  z.oldpos = z.fillpos;
  z.oldlen = static_cast<uint32_t>(len);
  z.fillpos += len;
  return true;
}

// A decoder for codes of `d` bits plus one, over the image's raster.
void initDecoder(Lzw& z, int d, Gif& g) {
  z = Lzw{};
  z.datasize = d;
  z.clear = 1 << d;
  z.eoi = z.clear + 1;
  resetcodes(z);
  for (int code = 0; code < z.clear; code++) {
    offset[code] = static_cast<size_t>(code);
    length[code] = 1;
    heads[code] = Head{};
    heads[code][0] = static_cast<uint8_t>(code);
  }
  for (int i = 0; i < 17; i++) {
    headMask[i] = Head{};
    if (i < 16) headMask[i][i] = 0xFF;
  }
  for (int b = 0; b < 256; b++) headFill[b] = Head{} + static_cast<uint8_t>(b);
  z.fillpos = kRoots;
  z.end = kRoots + g.rastersize;
  z.rasterfull = false;
  z.r = g.raster.get();
}

// The image's LZW data, sub-block by sub-block, into the raster.
bool readraster(Gif& g) {
  FILE* const infile = g.in;
  int d = std::getc(infile);
  if (d == EOF) {
    std::fprintf(stderr, "missing LZW code size\n");
    return false;
  }
  if (d < 1 || d > 8) {
    std::fprintf(stderr, "bad LZW code size %d\n", d);
    return false;
  }
  Lzw z;
  initDecoder(z, d, g);
  const size_t end = z.end;

  uint64_t datum = 0;  // bits not yet taken, least significant first
  int bits = 0;
  bool ok = true, done = false;
  uint8_t buf[255 + 8] = {0};  // zero padding for the 8-byte refill
  int count;
  while (!done && (count = std::getc(infile)) > 0) {
    const size_t got = std::fread(buf, 1, static_cast<size_t>(count), infile);
    std::memset(buf + got, 0, 8);
    size_t k = 0;
    while (!done) {
      if (bits < z.codesize) {
        // Refill with as many whole bytes as fit and remain in the block.
        const size_t left = got - k;
        if (left == 0) break;
        size_t take = static_cast<size_t>(63 - bits) / 8;
        if (take > left) take = left;
        uint64_t w;
        std::memcpy(&w, buf + k, 8);
        if (take < 8) w &= (uint64_t{1} << (8 * take)) - 1;
        datum |= w << bits;
        bits += static_cast<int>(8 * take);
        k += take;
        if (bits < z.codesize) break;  // the code continues in the next block
      }
      const int code = static_cast<int>(datum & static_cast<uint64_t>(z.codemask));
      datum >>= z.codesize;
      bits -= z.codesize;
      if (code == z.eoi) {
        done = true;
      } else if (!process(z, code)) {
        ok = false;
        done = true;
      } else if (z.rasterfull) {
        done = true;
      }
    }
    if (got < static_cast<size_t>(count)) break;  // truncated file
    if (!done && z.fillpos >= end) {
      z.rasterfull = true;
      done = true;
    }
    if (done && ok) skipblocks(infile);
  }
  // The word-wise copies may have run a few bytes ahead of the output.
  std::memset(z.r + z.fillpos, 0, std::min(kSlack, end + kSlack - z.fillpos));
  if (!ok) return false;
  if (z.rasterfull) std::fprintf(stderr, "raster full before eoi code\n");
  if (z.fillpos != end) {
    std::fprintf(stderr, "warning: wrong rastersize: %ld bytes\n", static_cast<long>(z.fillpos - kRoots));
    std::fprintf(stderr, "         instead of %ld bytes\n", static_cast<long>(g.rastersize));
  }
  return true;
}

// Source row of output row `row` in an interlaced image.
uint32_t interlacedSource(uint32_t row, uint32_t h) {
  static const uint32_t kStart[4] = {0, 4, 2, 1};
  static const uint32_t kStep[4] = {8, 8, 4, 2};
  uint32_t before = 0;
  for (int pass = 0; pass < 4; pass++) {
    if (row >= kStart[pass] && (row - kStart[pass]) % kStep[pass] == 0)
      return before + (row - kStart[pass]) / kStep[pass];
    if (h > kStart[pass]) before += (h - kStart[pass] + kStep[pass] - 1) / kStep[pass];
  }
  return row;  // not reached
}

// Writes the current raster as a new directory of the output.
bool rasterize(const Gif& g, int interleaved, const char* mode) {
  const uint32_t w = static_cast<uint32_t>(g.width), h = static_cast<uint32_t>(g.height);
  pix::TiffPtr tif(TIFFOpen(imagename, mode));
  if (!tif) {
    TIFFError(imagename, "Can not open output image");
    return false;
  }
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  rowsperstrip = TIFFDefaultStripSize(t, rowsperstrip);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsperstrip);
  pix::setCompressionFields(t, choice);
  TIFFSetField(t, TIFFTAG_COLORMAP, g.red, g.green, g.blue);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);

  uint32_t rps = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > h) rps = h;
  // Interlaced rows are gathered strip by strip instead of reordering the
  // whole raster into a second copy.
  pix::TiffBuf strip;
  if (interleaved) {
    strip.reset(static_cast<uint8_t*>(_TIFFmalloc(static_cast<tmsize_t>(rps) * w)));
    if (!strip) {
      std::fprintf(stderr, "not enough memory for image\n");
      return false;
    }
  }
  // PackBits, the default, is coded here, to the library's bytes: its own
  // encoder goes byte by byte, which on a large raster (a screen of up to
  // 65535 x 65535, all of it written even when the data stop early) took
  // most of the run.
  const bool packbits = choice.compression == COMPRESSION_PACKBITS;
  std::vector<uint8_t> coded;
  if (packbits) {
    uint64_t room = 0;
    if (!pix::checkedSize({rps, 2 * static_cast<uint64_t>(w) + 2}, &room, pix::kMaxAlloc)) {
      std::fprintf(stderr, "not enough memory for image\n");
      return false;
    }
    coded.resize(static_cast<size_t>(room));
  }
  for (uint32_t row = 0, s = 0; row < h; row += rps, s++) {
    uint32_t nrows = std::min(rps, h - row);
    size_t bytes = static_cast<size_t>(nrows) * w;
    const uint8_t* pixels = g.raster.get() + kRoots;
    const uint8_t* data = pixels + static_cast<size_t>(row) * w;
    if (interleaved) {
      for (uint32_t r = 0; r < nrows; r++)
        std::memcpy(strip.get() + static_cast<size_t>(r) * w,
                    pixels + static_cast<size_t>(interlacedSource(row + r, h)) * w, w);
      data = strip.get();
    }
    tmsize_t written;
    if (packbits) {
      uint8_t* op = coded.data();
      for (uint32_t r = 0; r < nrows; r++) op = pix::packBitsRow(data + static_cast<size_t>(r) * w, w, op);
      written = TIFFWriteRawStrip(t, s, coded.data(), static_cast<tmsize_t>(op - coded.data()));
    } else {
      written = TIFFWriteEncodedStrip(t, s, const_cast<uint8_t*>(data), static_cast<tmsize_t>(bytes));
    }
    if (written < 0) {
      TIFFError(imagename, "Write error at strip %lu", static_cast<unsigned long>(s));
      return false;
    }
  }
  if (!TIFFFlush(t)) {
    TIFFError(imagename, "Error writing directory");
    return false;
  }
  return true;
}

bool readgifimage(Gif& g, const char* mode) {
  uint8_t buf[9];
  size_t got = std::fread(buf, 1, 9, g.in);
  if (got == 0) {
    std::perror(filename);
    return false;
  }
  if (got < 9) {
    std::fprintf(stderr, "truncated image descriptor\n");
    return false;
  }
  g.width = buf[4] + (buf[5] << 8);
  g.height = buf[6] + (buf[7] << 8);
  const int local = buf[8] & 0x80;
  const int interleaved = buf[8] & 0x40;
  if (g.width == 0 || g.height == 0) {
    std::fprintf(stderr, "image size %lux%lu is empty\n", g.width, g.height);
    return false;
  }
  if (local == 0 && !g.global) {
    std::fprintf(stderr, "no colormap present for image\n");
    return false;
  }
  uint64_t size = 0;
  if (!pix::checkedSize({g.width, g.height}, &size, pix::kMaxAlloc - kRoots - kSlack) ||
      !(g.raster = pix::allocRaster(static_cast<tmsize_t>(kRoots + size + kSlack)))) {
    std::fprintf(stderr, "not enough memory for image\n");
    return false;
  }
  g.rastersize = static_cast<size_t>(size);
  for (size_t i = 0; i < kRoots; i++) g.raster.get()[i] = static_cast<uint8_t>(i);
  if (local) {
    int localbits = (buf[8] & 0x7) + 1;
    int n = 1 << localbits;
    std::fprintf(stderr, "   local colors: %d\n", n);
    uint8_t localmap[256 * 3];
    if (std::fread(localmap, 1, static_cast<size_t>(3 * n), g.in) != static_cast<size_t>(3 * n)) {
      std::fprintf(stderr, "truncated local colour table\n");
      return false;
    }
    initcolors(g, localmap, n);
  } else {
    initcolors(g, g.globalmap, 1 << g.globalbits);
  }
  bool ok = readraster(g) && rasterize(g, interleaved, mode);
  g.raster.reset();
  g.rastersize = 0;
  return ok;
}

bool convert(Gif& g) {
  if (!checksignature(g.in) || !readscreen(g)) return false;
  const char* mode = "w";
  bool images = false;
  int ch;
  while ((ch = std::getc(g.in)) != ';' && ch != EOF) {
    switch (ch) {
      case '\0':
        break;
      case '!':
        readextension(g.in);
        break;
      case ',':
        if (!readgifimage(g, mode)) return false;
        mode = "a";
        images = true;
        break;
      default:
        std::fprintf(stderr, "illegal GIF block type\n");
        return false;
    }
  }
  if (!images) {
    std::fprintf(stderr, "no image in GIF file\n");
    return false;
  }
  return true;
}

// The first byte of the answer line, or EOF. Standard input may be the list
// a shell loop reads its file names from (ls *.gif | while read f; ...):
// the line is read a byte at a time with read(2), up to its newline, so
// that nothing after it is taken from the next reader.
int readAnswer() {
  int first = EOF;
  for (;;) {
    unsigned char ch;
    const ssize_t k = read(STDIN_FILENO, &ch, 1);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    if (first == EOF) first = ch;
    if (ch == '\n') break;
  }
  return first;
}

}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      default:
        pix::printUsage(stuff);
        return kExitUsage;
    }
  }
  if (argc - optind != 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  // Palette output: said before anything is read or asked.
  if (pix::refuseCodec("pixlzwload", choice, {.bps = 8, .spp = 1})) return kExitFailure;
  // "-": standard input through a temporary copy, standard output from a
  // temporary file once the image is complete (no question to ask then).
  pix::Spool inSpool, outSpool;
  filename = argv[optind];  // for messages: "-" as given
  const char* inPath = pix::inputPath("pixlzwload", filename, inSpool);
  if (!inPath) return kExitInput;
  const char* const outArg = argv[optind + 1];
  const bool toStdout = pix::isStdStream(outArg);
  imagename = pix::outputPath("pixlzwload", outArg, outSpool);
  if (!imagename) return kExitOutput;

  makegamtab(1.5);

  // Writing the output truncates it: the input itself (through a link too)
  // would be destroyed before it is read, whatever the answer.
  if (pix::outputIsAnInput("pixlzwload", &inPath, 1, imagename)) {
    return kExitOutput;
  }
  if (pix::FilePtr existing{toStdout ? nullptr : std::fopen(imagename, "r")}) {
    existing.reset();
    std::printf("overwrite %s? ", imagename);
    std::fflush(stdout);
    const int answer = readAnswer();
    if (answer != 'y' && answer != 'Y') return kExitOutputKept;
  }
  pix::FilePtr in(std::fopen(inPath, "rb"));
  if (!in) {
    std::perror(filename);
    return kExitInput;
  }
  // About 3 KB of tables besides the raster, which is allocated per image.
  Gif gif;
  gif.in = in.get();
  const bool ok = convert(gif);
  if (ok && !pix::finishOutput("pixlzwload", outArg, outSpool)) return kExitFailure;
  return ok ? kExitOk : kExitFailure;
}
