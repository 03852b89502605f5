// pixsunload: a Sun raster file into a single-directory TIFF: bilevel,
// greyscale, palette (the raster's colour map) or 24-bit colour.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tiffio.h>

#include "common/compress.h"
#include "common/input.h"
#include "common/util.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:h";

pix::CompressChoice choice = {0xFFFF, 0, 75, JPEGCOLORMODE_RGB, 0};
uint32_t rowsperstrip = 0xFFFFFFFF;
const uint16_t config = PLANARCONFIG_CONTIG;

const char* const stuff[] = {
    "usage: pixsunload [options] input.ras output.tif",
    "where options are:",
    " -r #\t\tmake each strip have no more than # rows",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c jpeg[:opts]\tcompress output with JPEG encoding",
    " -c packbits\tcompress output with packbits encoding",
    " -c none\tuse no compression algorithm on output",
    "",
    "JPEG options:",
    " #\t\tset compression quality level (0-100, default 75)",
    " r\t\toutput color image as RGB rather than YCbCr",
    "For example, -c jpeg:r:50 to get JPEG-encoded RGB data with 50% comp. quality",
    "",
    "LZW and deflate options:",
    " #\t\tset predictor value",
    "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing",
    " -h\t\tthis help message",
    nullptr,
};

// ---------------------------------------------------------------- statuses

constexpr int EXIT_OK = 0;
constexpr int EXIT_NO_INPUT = -1;
constexpr int EXIT_NO_HEADER = -2;
constexpr int EXIT_NOT_RASTER = -3;
constexpr int EXIT_NO_OUTPUT = -4;
constexpr int EXIT_NO_MAP_SPACE = -5;
constexpr int EXIT_MAP_READ = -6;
constexpr int EXIT_MAP_LENGTH = -7;
constexpr int EXIT_NO_TABLE_SPACE = -8;
constexpr int EXIT_UNSUPPORTED = -9;  // a raster kind or size this program cannot write
constexpr int EXIT_DATA = -10;        // short image data, or the output refused a row

// ---------------------------------------------------------------- raster

constexpr uint32_t RAS_MAGIC = 0x59A66A95;
constexpr uint32_t RT_OLD = 0, RT_STANDARD = 1, RT_BYTE_ENCODED = 2;

struct rasterfile {
  uint32_t ras_magic, ras_width, ras_height, ras_depth, ras_length, ras_type, ras_maptype, ras_maplength;
};

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}

enum HeaderStatus { HDR_OK, HDR_SHORT, HDR_NOT_RASTER };

// The magic decides the byte order of the other seven fields.
HeaderStatus readHeader(FILE* in, rasterfile* h) {
  uint8_t b[32];
  if (std::fread(b, sizeof b, 1, in) != 1) return HDR_SHORT;
  uint32_t (*get)(const uint8_t*);
  if (be32(b) == RAS_MAGIC) get = be32;
  else if (le32(b) == RAS_MAGIC) get = le32;
  else return HDR_NOT_RASTER;
  uint32_t* f[] = {&h->ras_magic, &h->ras_width, &h->ras_height, &h->ras_depth,
                   &h->ras_length, &h->ras_type, &h->ras_maptype, &h->ras_maplength};
  for (int i = 0; i < 8; i++) *f[i] = get(b + 4 * i);
  return HDR_OK;
}


// Skips `n` bytes of a stream known to hold them.
bool skipBytes(FILE* in, uint64_t n) {
  char buf[4096];
  while (n > 0) {
    size_t k = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    if (std::fread(buf, 1, k, in) != k) return false;
    n -= k;
  }
  return true;
}

// What the output is made of, decided from the header alone.
struct Layout {
  uint16_t spp = 1, bps = 8, photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t defcompression = COMPRESSION_LZW;
  bool palette = false;
  bool bgr = false;       // 3 colour bytes stored blue, green, red
  bool padByte = false;   // 32-bit pixels: a leading byte to drop
  uint64_t rowbytes = 0;  // one raster row, padded to 16 bits
  uint64_t outbytes = 0;  // one output row
  std::vector<uint16_t> red, green, blue;
};

int decideLayout(const char* infile, const rasterfile& h, Layout* l) {
  if (h.ras_type == RT_BYTE_ENCODED) {
    std::fprintf(stderr, "%s: Run-length encoded rasterfiles are not supported.\n", infile);
    return EXIT_UNSUPPORTED;
  }
  // 2- and 4-bit rasters have no matching TIFF layout here, and their maps
  // would be read as 256-entry tables.
  if (h.ras_depth != 1 && h.ras_depth != 8 && h.ras_depth != 24 && h.ras_depth != 32) {
    std::fprintf(stderr, "%s: Cannot handle raster depth %lu.\n", infile,
                 static_cast<unsigned long>(h.ras_depth));
    return EXIT_UNSUPPORTED;
  }
  uint64_t bits = 0;
  if (h.ras_width == 0 || h.ras_height == 0 ||
      !pix::checkedSize({h.ras_width, h.ras_depth}, &bits) || bits > pix::kMaxAlloc - 15) {
    std::fprintf(stderr, "%s: Bad raster size %lux%lu.\n", infile,
                 static_cast<unsigned long>(h.ras_width), static_cast<unsigned long>(h.ras_height));
    return EXIT_UNSUPPORTED;
  }
  l->rowbytes = ((bits + 15) / 8) & ~static_cast<uint64_t>(1);
  l->spp = h.ras_depth <= 8 ? 1 : 3;
  l->bps = h.ras_depth <= 1 ? 1 : 8;
  l->outbytes = l->bps == 1 ? (static_cast<uint64_t>(h.ras_width) + 7) / 8
                            : static_cast<uint64_t>(h.ras_width) * l->spp;
  l->palette = h.ras_maptype != 0 && h.ras_depth <= 8;
  if (l->palette) {
    l->photometric = PHOTOMETRIC_PALETTE;
    l->defcompression = COMPRESSION_PACKBITS;
  } else if (h.ras_depth > 8) {
    l->photometric = PHOTOMETRIC_RGB;
  } else if (h.ras_depth == 1) {
    // Set bits are black in Sun bitmaps.
    l->photometric = PHOTOMETRIC_MINISWHITE;
  }
  // Old-format rasters share the standard layout.
  l->bgr = h.ras_depth >= 24 && (h.ras_type == RT_STANDARD || h.ras_type == RT_OLD);
  l->padByte = h.ras_depth == 32;
  return EXIT_OK;
}

// Reads the colour map that follows the header into 16-bit tables of
// 2^BitsPerSample entries; a map on a colour raster, or on a raster that
// declares none, is skipped.
int readColormap(FILE* in, const char* infile, const rasterfile& h, uint64_t* remaining, Layout* l) {
  const uint64_t len = h.ras_maplength;
  if (len > *remaining) {
    std::fprintf(stderr, "%s: Read error on colormap.\n", infile);
    return EXIT_MAP_READ;
  }
  *remaining -= len;
  if (!l->palette) {
    if (!skipBytes(in, len)) {
      std::fprintf(stderr, "%s: Read error on colormap.\n", infile);
      return EXIT_MAP_READ;
    }
    return EXIT_OK;
  }
  // Bounded by the file size above.
  pix::TiffBuf buf = pix::allocZeroed(static_cast<tmsize_t>(len));
  if (len > 0 && !buf) {
    std::fprintf(stderr, "No space to read in colormap.\n");
    return EXIT_NO_MAP_SPACE;
  }
  if (len > 0 && std::fread(buf.get(), static_cast<size_t>(len), 1, in) != 1) {
    std::fprintf(stderr, "%s: Read error on colormap.\n", infile);
    return EXIT_MAP_READ;
  }
  const uint32_t m = 1u << l->bps;
  if (len > 3u * m) {
    std::fprintf(stderr, "%s: Huh, %ld colormap entries, should be %d?\n", infile, static_cast<long>(len),
                 static_cast<int>(3 * m));
    return EXIT_MAP_LENGTH;
  }
  l->red.assign(m, 0);
  l->green.assign(m, 0);
  l->blue.assign(m, 0);
  const size_t per = static_cast<size_t>(len / 3);
  const uint8_t* p = buf.get();
  for (std::vector<uint16_t>* t : {&l->red, &l->green, &l->blue})
    for (size_t i = 0; i < per; i++) (*t)[i] = static_cast<uint16_t>(*p++ * 65535u / 255u);
  return EXIT_OK;
}

// Converts one raster row in place into output samples.
void toOutputRow(const Layout& l, uint32_t width, uint8_t* row) {
  if (!l.padByte && !l.bgr) return;
  const unsigned step = l.padByte ? 4 : 3;
  const unsigned off = l.padByte ? 1 : 0;
  for (uint32_t x = 0; x < width; x++) {
    const uint8_t* s = row + static_cast<size_t>(x) * step + off;
    uint8_t a = s[0], b = s[1], c = s[2];
    uint8_t* d = row + static_cast<size_t>(x) * 3;  // never ahead of s
    if (l.bgr) { d[0] = c; d[1] = b; d[2] = a; }
    else { d[0] = a; d[1] = b; d[2] = c; }
  }
}

int writeImage(FILE* in, const char* infile, TIFF* out, const rasterfile& h, Layout& l) {
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, h.ras_width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, h.ras_height);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, l.spp);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, l.bps);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, config);
  if (l.palette) TIFFSetField(out, TIFFTAG_COLORMAP, l.red.data(), l.green.data(), l.blue.data());

  uint16_t compression = choice.compression == 0xFFFF ? l.defcompression : choice.compression;
  uint16_t photometric = l.photometric;
  TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
  switch (compression) {
    case COMPRESSION_LZW:
    case COMPRESSION_DEFLATE:
      if (choice.predictor != 0) TIFFSetField(out, TIFFTAG_PREDICTOR, choice.predictor);
      break;
    case COMPRESSION_JPEG:
      if (photometric == PHOTOMETRIC_RGB && choice.jpegcolormode == JPEGCOLORMODE_RGB)
        photometric = PHOTOMETRIC_YCBCR;
      TIFFSetField(out, TIFFTAG_JPEGQUALITY, choice.quality);
      TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, choice.jpegcolormode);
      break;
    default:
      break;
  }
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);

  tmsize_t scan = TIFFScanlineSize(out);
  uint64_t bufsize = l.rowbytes;
  if (scan > 0 && static_cast<uint64_t>(scan) > bufsize) bufsize = static_cast<uint64_t>(scan);
  if (scan <= 0 || bufsize > pix::kMaxAlloc) {
    std::fprintf(stderr, "%s: Bad raster size %lux%lu.\n", infile,
                 static_cast<unsigned long>(h.ras_width), static_cast<unsigned long>(h.ras_height));
    return EXIT_UNSUPPORTED;
  }
  pix::TiffBuf buf = pix::allocZeroed(static_cast<tmsize_t>(bufsize));
  if (!buf) {
    std::fprintf(stderr, "%s: Not enough memory for a row.\n", infile);
    return EXIT_DATA;
  }
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, rowsperstrip));

  for (uint32_t row = 0; row < h.ras_height; row++) {
    if (std::fread(buf.get(), static_cast<size_t>(l.rowbytes), 1, in) != 1) {
      std::fprintf(stderr, "%s: scanline %ld: Read error.\n", infile, static_cast<long>(row));
      return EXIT_DATA;
    }
    toOutputRow(l, h.ras_width, buf.get());
    if (TIFFWriteScanline(out, buf.get(), row, 0) < 0) return EXIT_DATA;
  }
  // The last strip and the directory are written here, not by the rows:
  // left to the close, their failure would go unreported.
  if (!TIFFFlush(out)) return EXIT_DATA;
  return EXIT_OK;
}

int convert(const char* infile, const char* outfile) {
  pix::FilePtr opened(std::fopen(infile, "rb"));
  if (!opened) {
    std::fprintf(stderr, "%s: Can not open.\n", infile);
    return EXIT_NO_INPUT;
  }
  rasterfile h{};
  switch (readHeader(opened.get(), &h)) {
    case HDR_SHORT:
      std::fprintf(stderr, "%s: Can not read header.\n", infile);
      return EXIT_NO_HEADER;
    case HDR_NOT_RASTER:
      std::fprintf(stderr, "%s: Not a rasterfile.\n", infile);
      return EXIT_NOT_RASTER;
    case HDR_OK:
      break;
  }
  Layout l;
  if (int s = decideLayout(infile, h, &l); s != EXIT_OK) return s;
  pix::FilePtr spool;
  uint64_t remaining = 0;
  FILE* in = pix::measuredInput(opened.get(), &spool, &remaining);
  if (!in) {
    std::fprintf(stderr, "%s: Read error on colormap.\n", infile);
    return EXIT_MAP_READ;
  }
  if (int s = readColormap(in, infile, h, &remaining, &l); s != EXIT_OK) return s;
  // Rows the data cannot hold would only become missing strips; nothing is
  // sized from a height the file does not back.
  uint64_t need = 0;
  if (!pix::checkedSize({l.rowbytes, h.ras_height}, &need) || need > remaining) {
    std::fprintf(stderr, "%s: scanline %ld: Read error.\n", infile, static_cast<long>(remaining / l.rowbytes));
    return EXIT_DATA;
  }
  // Opening the output truncates it: the input itself (through a link too)
  // would be destroyed before it is read.
  if (pix::outputIsAnInput("pixsunload", &infile, 1, outfile)) {
    return EXIT_NO_OUTPUT;
  }
  pix::TiffPtr out(TIFFOpen(outfile, "w"));
  if (!out) return EXIT_NO_OUTPUT;
  int status = writeImage(in, infile, out.get(), h, l);
  out.reset();
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'c':
        if (pix::processCompressOptions(pix::kPixheadlessCompress, choice, optarg) != pix::COMPRESS_OK)
          pix::usage(stuff);
        break;
      case 'r':
        rowsperstrip = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'h':
        pix::usage(stuff);
      default:
        break;
    }
  }
  if (argc - optind != 2) pix::usage(stuff);
  return convert(argv[optind], argv[optind + 1]);
}
