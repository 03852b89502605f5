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
#include "common/files.h"
#include "common/memory.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "c:r:h";

const pix::CompressVariant kCompressDialect = {.words = pix::kJpegFamilyWords | pix::kModernWords | pix::CW_WEBP};
pix::CompressChoice choice = {.compression = pix::kCompressionUnchosen};  // unchosen: by the raster's kind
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

// A status for each cause, each group of causes under its name.
enum Exit : int {
  kExitOk = 0,
  kExitUsage = -1,
  kExitInput = -1,             // cannot be opened
  kExitInputHeader = -2,       // the header cannot be read
  kExitInputKind = -3,         // not a rasterfile
  kExitOutput = -4,            // cannot be created
  kExitNoMemoryMap = -5,       // no room to read the colour map
  kExitInputMap = -6,          // the colour map cannot be read
  kExitInputMapLength = -7,    // a colour map longer than the depth allows
  kExitNoMemoryTable = -8,
  kExitUnsupported = -9,       // a raster kind or size this program cannot write
  kExitFailure = -10,          // short image data, or the output refused a row
};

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

Exit decideLayout(const char* infile, const rasterfile& h, Layout* l) {
  if (h.ras_type == RT_BYTE_ENCODED) {
    std::fprintf(stderr, "%s: Run-length encoded rasterfiles are not supported.\n", infile);
    return kExitUnsupported;
  }
  // 2- and 4-bit rasters have no matching TIFF layout here, and their maps
  // would be read as 256-entry tables.
  if (h.ras_depth != 1 && h.ras_depth != 8 && h.ras_depth != 24 && h.ras_depth != 32) {
    std::fprintf(stderr, "%s: Cannot handle raster depth %lu.\n", infile,
                 static_cast<unsigned long>(h.ras_depth));
    return kExitUnsupported;
  }
  uint64_t bits = 0;
  if (h.ras_width == 0 || h.ras_height == 0 ||
      !pix::checkedSize({h.ras_width, h.ras_depth}, &bits) || bits > pix::kMaxAlloc - 15) {
    std::fprintf(stderr, "%s: Bad raster size %lux%lu.\n", infile,
                 static_cast<unsigned long>(h.ras_width), static_cast<unsigned long>(h.ras_height));
    return kExitUnsupported;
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
  return kExitOk;
}

// Reads the colour map that follows the header into 16-bit tables of
// 2^BitsPerSample entries; a map on a colour raster, or on a raster that
// declares none, is skipped.
Exit readColormap(FILE* in, const char* infile, const rasterfile& h, uint64_t* remaining, Layout* l) {
  const uint64_t len = h.ras_maplength;
  if (len > *remaining) {
    std::fprintf(stderr, "%s: Read error on colormap.\n", infile);
    return kExitInputMap;
  }
  *remaining -= len;
  if (!l->palette) {
    if (!skipBytes(in, len)) {
      std::fprintf(stderr, "%s: Read error on colormap.\n", infile);
      return kExitInputMap;
    }
    return kExitOk;
  }
  // Bounded by the file size above.
  pix::TiffBuf buf = pix::allocZeroed(static_cast<tmsize_t>(len));
  if (len > 0 && !buf) {
    std::fprintf(stderr, "No space to read in colormap.\n");
    return kExitNoMemoryMap;
  }
  if (len > 0 && std::fread(buf.get(), static_cast<size_t>(len), 1, in) != 1) {
    std::fprintf(stderr, "%s: Read error on colormap.\n", infile);
    return kExitInputMap;
  }
  const uint32_t m = 1u << l->bps;
  if (len > 3u * m) {
    std::fprintf(stderr, "%s: Huh, %ld colormap entries, should be %d?\n", infile, static_cast<long>(len),
                 static_cast<int>(3 * m));
    return kExitInputMapLength;
  }
  l->red.assign(m, 0);
  l->green.assign(m, 0);
  l->blue.assign(m, 0);
  const size_t per = static_cast<size_t>(len / 3);
  const uint8_t* p = buf.get();
  for (std::vector<uint16_t>* t : {&l->red, &l->green, &l->blue})
    for (size_t i = 0; i < per; i++) (*t)[i] = static_cast<uint16_t>(*p++ * 65535u / 255u);
  return kExitOk;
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

Exit writeImage(FILE* in, const char* infile, TIFF* out, const rasterfile& h, Layout& l) {
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, h.ras_width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, h.ras_height);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, l.spp);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, l.bps);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, config);
  if (l.palette) TIFFSetField(out, TIFFTAG_COLORMAP, l.red.data(), l.green.data(), l.blue.data());

  pix::CompressChoice c = choice;
  if (c.compression == pix::kCompressionUnchosen) c.compression = l.defcompression;
  uint16_t photometric = l.photometric;
  if (c.compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_RGB && c.jpegcolormode == JPEGCOLORMODE_RGB)
    photometric = PHOTOMETRIC_YCBCR;
  pix::setCompressionFields(out, c);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);

  tmsize_t scan = TIFFScanlineSize(out);
  uint64_t bufsize = l.rowbytes;
  if (scan > 0 && static_cast<uint64_t>(scan) > bufsize) bufsize = static_cast<uint64_t>(scan);
  if (scan <= 0 || bufsize > pix::kMaxAlloc) {
    std::fprintf(stderr, "%s: Bad raster size %lux%lu.\n", infile,
                 static_cast<unsigned long>(h.ras_width), static_cast<unsigned long>(h.ras_height));
    return kExitUnsupported;
  }
  pix::TiffBuf buf = pix::allocZeroed(static_cast<tmsize_t>(bufsize));
  if (!buf) {
    std::fprintf(stderr, "%s: Not enough memory for a row.\n", infile);
    return kExitFailure;
  }
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, rowsperstrip));

  for (uint32_t row = 0; row < h.ras_height; row++) {
    if (std::fread(buf.get(), static_cast<size_t>(l.rowbytes), 1, in) != 1) {
      std::fprintf(stderr, "%s: scanline %ld: Read error.\n", infile, static_cast<long>(row));
      return kExitFailure;
    }
    toOutputRow(l, h.ras_width, buf.get());
    if (TIFFWriteScanline(out, buf.get(), row, 0) < 0) return kExitFailure;
  }
  // The last strip and the directory are written here, not by the rows:
  // left to the close, their failure would go unreported.
  if (!TIFFFlush(out)) return kExitFailure;
  return kExitOk;
}

// `inPath` is the file to open, `infile` the input as the command line named
// it ("-" for standard input), for messages and descriptions.
Exit convert(const char* inPath, const char* infile, const char* outfile) {
  pix::FilePtr opened(std::fopen(inPath, "rb"));
  if (!opened) {
    std::fprintf(stderr, "%s: Can not open.\n", infile);
    return kExitInput;
  }
  rasterfile h{};
  switch (readHeader(opened.get(), &h)) {
    case HDR_SHORT:
      std::fprintf(stderr, "%s: Can not read header.\n", infile);
      return kExitInputHeader;
    case HDR_NOT_RASTER:
      std::fprintf(stderr, "%s: Not a rasterfile.\n", infile);
      return kExitInputKind;
    case HDR_OK:
      break;
  }
  Layout l;
  if (Exit s = decideLayout(infile, h, &l); s != kExitOk) return s;
  pix::FilePtr spool;
  uint64_t remaining = 0;
  FILE* in = pix::measuredInput(opened.get(), &spool, &remaining);
  if (!in) {
    std::fprintf(stderr, "%s: Read error on colormap.\n", infile);
    return kExitInputMap;
  }
  if (Exit s = readColormap(in, infile, h, &remaining, &l); s != kExitOk) return s;
  // Rows the data cannot hold would only become missing strips; nothing is
  // sized from a height the file does not back.
  uint64_t need = 0;
  if (!pix::checkedSize({l.rowbytes, h.ras_height}, &need) || need > remaining) {
    std::fprintf(stderr, "%s: scanline %ld: Read error.\n", infile, static_cast<long>(remaining / l.rowbytes));
    return kExitFailure;
  }
  // WebP takes only the true-colour rasters; LERC not 1-bit ones.
  if (pix::refuseCodec("pixsunload", choice, {.bps = l.bps, .spp = l.spp, .planar = config, .width = h.ras_width}))
    return kExitUnsupported;
  // Opening the output truncates it: the input itself (through a link too)
  // would be destroyed before it is read.
  if (pix::outputIsAnInput("pixsunload", &inPath, 1, outfile)) {
    return kExitOutput;
  }
  pix::TiffPtr out(TIFFOpen(outfile, "w"));
  if (!out) return kExitOutput;
  const Exit status = writeImage(in, infile, out.get(), h, l);
  out.reset();
  return status;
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
      case 'h':
        pix::printUsage(stuff);
        return kExitUsage;
      default:
        break;
    }
  }
  if (argc - optind != 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  // "-": standard input through a temporary copy (the library seeks), and
  // standard output from a temporary file once the image is complete.
  return pix::convertStreams("pixsunload", argv[optind], argv[optind + 1],
                             {.input = kExitInput, .output = kExitFailure, .finish = kExitFailure},
                             [](const char* in, const char* name, const char* out) -> int { return convert(in, name, out); });
}
