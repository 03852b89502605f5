// pixtruecolor: the first image of an 8-bit palette TIFF file as 8-bit RGB,
// contiguous or separate, every pixel looked up in the colour map. The
// input's descriptive tags and (unless -c says otherwise) its compression
// come across through the copy table.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

#include "common/colormap.h"
#include "common/compress.h"
#include "common/files.h"
#include "common/memory.h"
#include "common/metadata.h"
#include "common/opening.h"
#include "common/tagcopy.h"
#include "common/stdstreams.h"
#include "common/usage.h"

namespace {

// ---------------------------------------------------------------- options

const char* const kOptions = "C:c:p:r:";

const pix::CompressVariant kCompressDialect = {.words = pix::kJpegFamilyWords | pix::kModernWords | pix::CW_WEBP};
pix::CompressChoice choice = {.compression = pix::kCompressionUnchosen};  // unchosen: the input's
uint16_t config = PLANARCONFIG_CONTIG;
uint32_t rowsperstrip = 0xFFFFFFFF;
int cmap = -1;  // assumed colour-map width in bits; -1 = detect

const char* const stuff[] = {
    "usage: pixtruecolor [options] input.tif output.tif",
    "where options are:",
    " -p contig\tpack samples contiguously (e.g. RGBRGB...)",
    " -p separate\tstore samples separately (e.g. RRR...GGG...BBB...)",
    " -r #\t\tmake each strip have no more than # rows",
    " -C 8\t\tassume 8-bit colormap values (instead of 16-bit)",
    " -C 16\t\tassume 16-bit colormap values",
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

// ---------------------------------------------------------------- statuses

enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,       // a row could not be read or written, or no memory for the rows
  kExitUsage = -1,        // also -c jpeg with -p separate
  kExitInput = -1,        // cannot be opened
  kExitUnsupported = -1,  // not an 8-bit palette image
  kExitOutput = -2,       // cannot be created
};

// ---------------------------------------------------------------- rows

// Hands out the index rows of the input one at a time, from strips through
// the scanline reader, or from tiles a band of TileLength rows at a time.
// Only the first sample of each pixel is an index; `stride` steps over any
// others.
struct RowSource {
  TIFF* in = nullptr;
  const char* name = nullptr;
  const unsigned long* errors = nullptr;  // the library's errors on `in` since the open
  unsigned long errorsBefore = 0;
  uint32_t width = 0, length = 0;
  size_t stride = 1;
  bool tiled = false;
  uint32_t tw = 0, tl = 0;
  size_t rowbytes = 0;          // one row of plane 0
  pix::TiffBuf band;            // strips: one row; tiles: tl rows
  pix::TiffBuf tile;
  uint32_t bandTop = UINT32_MAX;
};

bool setupRows(TIFF* in, const char* name, const unsigned long* errors, RowSource* s) {
  s->in = in;
  s->name = name;
  s->errors = errors;
  s->errorsBefore = *errors;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &s->width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &s->length);
  uint16_t spp = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
  s->stride = planar == PLANARCONFIG_CONTIG && spp > 0 ? spp : 1;
  uint64_t rb = 0;
  if (!pix::checkedSize({s->width, s->stride}, &rb, pix::kMaxAlloc)) rb = 0;
  s->rowbytes = static_cast<size_t>(rb);
  s->tiled = TIFFIsTiled(in);
  uint64_t need = 0;
  if (s->tiled) {
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &s->tw);
    TIFFGetField(in, TIFFTAG_TILELENGTH, &s->tl);
    tmsize_t ts = TIFFTileSize(in);
    uint64_t tileRow = 0;
    if (s->tw == 0 || s->tl == 0 || ts <= 0 || !pix::checkedSize({s->tw, s->stride}, &tileRow) ||
        !pix::checkedSize({tileRow, s->tl}, &need) || need > static_cast<uint64_t>(ts) ||
        !pix::checkedSize({rb, s->tl}, &need, pix::kMaxAlloc)) {
      TIFFError(name, "Bad tile geometry");
      return false;
    }
    s->tile = pix::allocZeroed(ts);
    if (!s->tile) {
      TIFFError(name, "No space for tile buffer");
      return false;
    }
  } else {
    tmsize_t sl = TIFFScanlineSize(in);
    if (sl <= 0 || static_cast<uint64_t>(sl) < rb) {
      TIFFError(name, "Bad scanline size");
      return false;
    }
    need = static_cast<uint64_t>(sl);
  }
  if (rb == 0 || s->length == 0) {
    TIFFError(name, "Bad image size %lux%lu", static_cast<unsigned long>(s->width),
              static_cast<unsigned long>(s->length));
    return false;
  }
  s->band = pix::allocZeroed(static_cast<tmsize_t>(need));
  if (!s->band) {
    TIFFError(name, "No space for row buffer");
    return false;
  }
  return true;
}

// Index row `row` from the strips or the tiles, or null when the library
// says the read failed.
const uint8_t* readRowData(RowSource* s, uint32_t row) {
  if (!s->tiled) {
    if (TIFFReadScanline(s->in, s->band.get(), row, 0) < 0) return nullptr;
    return s->band.get();
  }
  const uint32_t top = row - row % s->tl;
  if (top != s->bandTop) {
    const size_t tileRow = static_cast<size_t>(s->tw) * s->stride;
    const uint32_t rows = std::min(s->tl, s->length - top);
    for (uint32_t col = 0; col < s->width; col += s->tw) {
      if (TIFFReadTile(s->in, s->tile.get(), col, top, 0, 0) < 0) return nullptr;
      const size_t off = static_cast<size_t>(col) * s->stride;
      const size_t n = std::min(tileRow, s->rowbytes - off);
      for (uint32_t j = 0; j < rows; j++)
        std::memcpy(s->band.get() + j * s->rowbytes + off, s->tile.get() + j * tileRow, n);
    }
    s->bandTop = top;
  }
  return s->band.get() + static_cast<size_t>(row - top) * s->rowbytes;
}

// Index row `row` (rows are asked for in order), or null after "NAME: Read
// error at row N.": a block that lies past the end of the file fails the
// read without a word from the library, and damaged data can be reported
// while the read still claims success.
const uint8_t* readRow(RowSource* s, uint32_t row) {
  const uint8_t* r = readRowData(s, row);
  if (!r || *s->errors != s->errorsBefore) {
    std::fprintf(stderr, "%s: Read error at row %lu.\n", s->name, static_cast<unsigned long>(row));
    return nullptr;
  }
  return r;
}

// ---------------------------------------------------------------- conversion

// Every row through the maps; false when one cannot be read or written.
bool expand(TIFF* in, TIFF* out, const char* name, const unsigned long* errors, const uint8_t* const maps[3]) {
  RowSource src;
  if (!setupRows(in, name, errors, &src)) return false;
  const uint32_t w = src.width;
  const size_t stride = src.stride;
  tmsize_t osize = TIFFScanlineSize(out);
  uint64_t want = 0;
  if (osize <= 0 || !pix::checkedSize({w, config == PLANARCONFIG_CONTIG ? 3u : 1u}, &want) ||
      static_cast<uint64_t>(osize) < want) {
    TIFFError(TIFFFileName(out), "Bad scanline size");
    return false;
  }
  pix::TiffBuf obufOwner = pix::allocZeroed(osize);
  if (!obufOwner) {
    TIFFError(TIFFFileName(out), "No space for row buffer");
    return false;
  }
  uint8_t* const obuf = obufOwner.get();
  const uint8_t* const rm = maps[0];
  const uint8_t* const gm = maps[1];
  const uint8_t* const bm = maps[2];
  if (config == PLANARCONFIG_CONTIG) {
    for (uint32_t row = 0; row < src.length; row++) {
      const uint8_t* ip = readRow(&src, row);
      if (!ip) return false;
      uint8_t* pp = obuf;
      for (uint32_t x = 0; x < w; x++, ip += stride) {
        const uint8_t i = *ip;
        pp[0] = rm[i];
        pp[1] = gm[i];
        pp[2] = bm[i];
        pp += 3;
      }
      if (TIFFWriteScanline(out, obuf, row, 0) < 0) return false;
    }
  } else {
    // The library writes a strip in one piece: going from plane to plane on
    // every row would close each strip after one row. So the index rows of
    // one strip are kept, and each plane's strip is written whole.
    uint32_t rps = src.length;
    TIFFGetField(out, TIFFTAG_ROWSPERSTRIP, &rps);
    rps = std::clamp<uint32_t>(rps, 1, src.length);
    uint64_t bandBytes = 0;
    if (!pix::checkedSize({w, rps}, &bandBytes, pix::kMaxAlloc)) {
      TIFFError(TIFFFileName(out), "Strip too large");
      return false;
    }
    pix::TiffBuf idx = pix::allocZeroed(static_cast<tmsize_t>(bandBytes));
    if (!idx) {
      TIFFError(TIFFFileName(out), "No space for strip buffer");
      return false;
    }
    for (uint32_t top = 0; top < src.length; top += rps) {
      const uint32_t rows = std::min(rps, src.length - top);
      for (uint32_t j = 0; j < rows; j++) {
        const uint8_t* ip = readRow(&src, top + j);
        if (!ip) return false;
        uint8_t* dp = idx.get() + static_cast<size_t>(j) * w;
        for (uint32_t x = 0; x < w; x++, ip += stride) dp[x] = *ip;
      }
      for (uint16_t s = 0; s < 3; s++) {
        const uint8_t* m = maps[s];
        for (uint32_t j = 0; j < rows; j++) {
          const uint8_t* ip = idx.get() + static_cast<size_t>(j) * w;
          for (uint32_t x = 0; x < w; x++) obuf[x] = m[ip[x]];
          if (TIFFWriteScanline(out, obuf, top + j, s) < 0) return false;
        }
      }
    }
  }
  // The last strip and the directory are still buffered: their write
  // failures must count too.
  if (!pix::finishTiffOut(out)) return false;
  return true;
}

// `inPath` is the file to open, `inName` the input as the command line named
// it ("-" for standard input), for messages and descriptions.
Exit convert(const char* inPath, const char* inName, const char* outName) {
  unsigned long errors = 0;
  pix::TiffPtr in(pix::openInput(inPath, "r", {.errors = &errors}));
  if (!in) return kExitInput;
  uint16_t shortv = 0;
  if (!TIFFGetField(in.get(), TIFFTAG_PHOTOMETRIC, &shortv) || shortv != PHOTOMETRIC_PALETTE) {
    std::fprintf(stderr, "%s: Expecting a palette image.\n", inName);
    return kExitUnsupported;
  }
  // Borrowed from the input handle.
  uint16_t *rmap = nullptr, *gmap = nullptr, *bmap = nullptr;
  if (!TIFFGetField(in.get(), TIFFTAG_COLORMAP, &rmap, &gmap, &bmap)) {
    std::fprintf(stderr, "%s: No colormap (not a valid palette image).\n", inName);
    return kExitUnsupported;
  }
  uint16_t bitspersample = 0;
  TIFFGetField(in.get(), TIFFTAG_BITSPERSAMPLE, &bitspersample);
  if (bitspersample != 8) {
    std::fprintf(stderr, "%s: Sorry, can only handle 8-bit images.\n", inName);
    return kExitUnsupported;
  }

  // WebP holds interleaved samples only.
  uint32_t width = 0;
  TIFFGetField(in.get(), TIFFTAG_IMAGEWIDTH, &width);
  if (pix::refuseCodec("pixtruecolor", choice, {.bps = 8, .spp = 3, .planar = config, .width = width}))
    return kExitUnsupported;
  // Opening the output truncates it: the input itself (through a link too)
  // would be destroyed while it is read.
  if (pix::outputIsAnInput("pixtruecolor", &inPath, 1, outName)) {
    return kExitOutput;
  }
  pix::TiffPtr out(pix::openTiffOut(outName, "w"));
  if (!out) return errno == ENOMEM ? kExitFailure : kExitOutput;
  TIFF* o = out.get();
  // With -c the chosen codec takes the place of the input's in the table
  // walk: switching the output's codec after it was set up as LZW or deflate
  // leaves a stray Predictor field in a JPEG directory.
  pix::CompressChoice c = choice;
  for (const pix::cpTagRec& t : pix::kTruecolorTags) {
    if (t.tag == TIFFTAG_COMPRESSION && c.compression != pix::kCompressionUnchosen)
      TIFFSetField(o, TIFFTAG_COMPRESSION, c.compression);
    else
      pix::cpTag(in.get(), o, t.tag, t.count, t.type);
  }
  // The pixel grid stays: so do its georeferencing and what the file says
  // about itself (Copyright, XMP, IPTC, Photoshop resources).
  pix::cpMetadataTags(in.get(), o, pix::kMetaDocument | pix::kMetaGeo);
  if (c.compression == pix::kCompressionUnchosen) {
    c.compression = COMPRESSION_NONE;
    TIFFGetField(in.get(), TIFFTAG_COMPRESSION, &c.compression);
  }
  // The input's Group 3 options, if any, came across with the table. The
  // compression itself is set again to the same value, which changes nothing.
  c.g3opts = pix::kG3Unchosen;
  pix::setCompressionFields(o, c);
  const uint16_t photometric = c.compression == COMPRESSION_JPEG && c.jpegcolormode == JPEGCOLORMODE_RGB
                                   ? PHOTOMETRIC_YCBCR
                                   : PHOTOMETRIC_RGB;
  TIFFSetField(o, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(o, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(o, TIFFTAG_PLANARCONFIG, config);
  TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(o, rowsperstrip));

  if (cmap == -1) {
    cmap = pix::colormapBits(256, rmap, gmap, bmap);
    if (cmap == 8) std::fprintf(stderr, "Warning, assuming 8-bit colormap.\n");
  }
  // The library's maps stay untouched; a -C 8 on a 16-bit map keeps the
  // low byte of each entry, as the byte stores below always have.
  uint8_t m8[3][256];
  const uint16_t* src[3] = {rmap, gmap, bmap};
  for (int c = 0; c < 3; c++) {
    for (int i = 0; i < 256; i++) {
      uint32_t v = src[c][i];
      if (cmap == 16) v = v * 255 / 65535;
      m8[c][i] = static_cast<uint8_t>(v);
    }
  }
  const uint8_t* const maps[3] = {m8[0], m8[1], m8[2]};
  if (expand(in.get(), o, inName, &errors, maps)) return kExitOk;
  // Rows that stopped part way, or no memory for them: nothing that could
  // pass for the image is left behind.
  out.reset();
  pix::removeFailedOutput(outName);
  return kExitFailure;
}

}  // namespace

int main(int argc, char* argv[]) {
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'C':
        cmap = std::atoi(optarg);
        break;
      case 'c':
        if (pix::processCompressOptions(kCompressDialect, choice, optarg) != pix::COMPRESS_OK) {
          pix::printUsage(stuff);
          return kExitUsage;
        }
        break;
      case 'p':
        if (std::strcmp(optarg, "separate") == 0) config = PLANARCONFIG_SEPARATE;
        else if (std::strcmp(optarg, "contig") == 0) config = PLANARCONFIG_CONTIG;
        else {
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
  // The JPEG codec converts RGB to YCbCr only on interleaved samples.
  if (choice.compression == COMPRESSION_JPEG && choice.jpegcolormode == JPEGCOLORMODE_RGB &&
      config == PLANARCONFIG_SEPARATE) {
    std::fprintf(stderr, "pixtruecolor: -c jpeg needs -p contig (or -c jpeg:r).\n");
    return kExitUsage;
  }
  // "-": standard input through a temporary copy (the library seeks), and
  // standard output from a temporary file once the image is complete.
  return pix::convertStreams("pixtruecolor", argv[optind], argv[optind + 1],
                             {.input = kExitInput, .output = kExitFailure, .finish = kExitFailure},
                             [](const char* in, const char* name, const char* out) -> int { return convert(in, name, out); });
}
