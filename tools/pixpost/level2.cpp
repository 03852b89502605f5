// Level 2 and 3 pages: one image dictionary that reads the image's data,
// strip by strip or tile by tile, from the document itself. Compressed
// bytes pass unchanged where the interpreter has the decode filter; the
// library decodes the rest.
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "common/codecs.h"
#include "common/rows.h"
#include "common/memory.h"
#include "pixpost/pixpost.h"

namespace pixpost {

namespace {

// Contiguous pixels of `spp` samples (8 or 16 bits) reduced in place to their
// `nc` colour samples, associated alpha composited onto white (8 bits only,
// as checkImage guarantees). Returns the bytes kept.
size_t dropExtras(const Image& im, uint8_t* p, size_t bytes, int nc) {
  size_t bs = im.bitspersample / 8;
  size_t in = im.samplesperpixel * bs, keep = static_cast<size_t>(nc) * bs;
  size_t pixels = bytes / in, o = 0;
  for (size_t i = 0; i < pixels; i++) {
    const uint8_t* px = p + i * in;
    if (im.alpha) {
      uint8_t a = px[nc];
      for (int c = 0; c < nc; c++) p[o++] = composite(im, px[c], a);
    } else {
      memmove(p + o, px, keep);
      o += keep;
    }
  }
  return o;
}

inline unsigned getBits(const uint8_t* row, size_t bit, int n) {
  unsigned v = 0;
  for (int i = 0; i < n; i++, bit++) v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
  return v;
}

inline void putBits(uint8_t* row, size_t bit, int n, unsigned v) {
  for (int i = n - 1; i >= 0; i--, bit++) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (bit & 7));
    if ((v >> i) & 1) row[bit >> 3] |= m; else row[bit >> 3] &= static_cast<uint8_t>(~m);
  }
}

// Interleaves `nc` planes of `rows` rows of `cols` samples each (plane row
// stride `pstride`) into contiguous rows of `ostride` bytes.
void interleave(const Image& im, const std::vector<const uint8_t*>& planes, size_t pstride, uint32_t cols, uint32_t rows,
                uint8_t* out, size_t ostride) {
  int nc = static_cast<int>(planes.size());
  if (im.bitspersample >= 8) {
    size_t bs = im.bitspersample / 8;
    for (uint32_t y = 0; y < rows; y++) {
      uint8_t* o = out + y * ostride;
      for (uint32_t x = 0; x < cols; x++)
        for (int c = 0; c < nc; c++, o += bs) memcpy(o, planes[c] + y * pstride + x * bs, bs);
    }
    return;
  }
  int b = im.bitspersample;
  for (uint32_t y = 0; y < rows; y++) {
    uint8_t* o = out + y * ostride;
    memset(o, 0, ostride);
    size_t bit = 0;
    for (uint32_t x = 0; x < cols; x++)
      for (int c = 0; c < nc; c++, bit += b) putBits(o, bit, b, getBits(planes[c] + y * pstride, x * b, b));
  }
}

// The Predictor tag exists only for the codecs that have one.
uint16_t predictorOf(TIFF* tif, const Image& im) {
  uint16_t predictor = 1;
  if (im.compression == COMPRESSION_LZW || im.compression == COMPRESSION_ADOBE_DEFLATE || im.compression == COMPRESSION_DEFLATE)
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  return predictor;
}

enum Filter { FILTER_NONE, FILTER_CCITT, FILTER_LZW, FILTER_FLATE, FILTER_RLE };

// Ghostscript does not invert 16-bit samples through /Decode [1 0]: such
// MinIsWhite data are decoded and inverted here instead.
bool sixteenBitInverted(const Image& im) { return im.bitspersample == 16 && im.photometric == PHOTOMETRIC_MINISWHITE; }

// Whether some strip or tile is sparse: stored as nothing, standing for
// zeros that have no coded form to pass on.
bool hasSparseBlocks(TIFF* tif) {
  uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < n; i++)
    if (pix::isSparseBlock(tif, i)) return true;
  return false;
}

// Which decode filter the interpreter can use on the stored bytes, or none
// when the library must decode them. Raw bytes pass only when they are
// exactly what the image dictionary describes: one contiguous plane of
// colour samples, big-endian 16-bit samples, and a predictor PostScript
// knows; and only when every block has bytes to pass.
Filter pickFilter(TIFF* tif, const Image& im) {
  if (hasSparseBlocks(tif)) return FILTER_NONE;
  uint16_t predictor = predictorOf(tif, im);
  bool plain = im.extrasamples == 0 && !(im.planarconfiguration == PLANARCONFIG_SEPARATE && im.samplesperpixel > 1) &&
               !(im.bitspersample == 16 && !TIFFIsBigEndian(tif)) && im.photometric != PHOTOMETRIC_YCBCR &&
               !sixteenBitInverted(im);
  bool predOk = predictor == 1 || (predictor == 2 && im.bitspersample == 8);
  switch (im.compression) {
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_CCITTRLEW:
      return (im.bitspersample == 1 && im.samplesperpixel == 1) ? FILTER_CCITT : FILTER_NONE;
    case COMPRESSION_LZW:
      return plain && predOk ? FILTER_LZW : FILTER_NONE;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return opts.level3 && plain && predOk ? FILTER_FLATE : FILTER_NONE;
    case COMPRESSION_PACKBITS:
      return plain ? FILTER_RLE : FILTER_NONE;
    default:
      return FILTER_NONE;
  }
}

void PS_Lvl2colorspace(FILE* fd, TIFF* tif, const Image& im) {
  const char* name = im.photometric == PHOTOMETRIC_RGB ? "RGB"
                     : im.photometric == PHOTOMETRIC_SEPARATED ? "CMYK" : "Gray";
  fputs("% PostScript Level 2 only.\n", fd);
  if (im.photometric != PHOTOMETRIC_PALETTE) {
    fprintf(fd, "/Device%s setcolorspace\n", name);
    return;
  }
  std::vector<uint8_t> rgb;
  if (!paletteRGB(tif, im, &rgb)) {  // checkImage refuses palettes without a map
    TIFFError(im.filename, "Palette image w/o \"Colormap\" tag");
    return;
  }
  int num_colors = 1 << im.bitspersample;
  fprintf(fd, "[ /Indexed /DeviceRGB %d", num_colors - 1);
  Ascii85 a85;
  if (opts.ascii85) {
    Ascii85Init(a85);
    fputs("\n<~", fd);
    a85.breaklen -= 2;
  } else {
    fputs(" <", fd);
  }
  for (int i = 0; i < num_colors; i++) {
    if (opts.ascii85) {
      for (int c = 0; c < 3; c++) Ascii85Put(a85, rgb[3 * i + c], fd);
    } else {
      fputs(i % 8 ? " " : "\n  ", fd);
      fprintf(fd, "%02x%02x%02x", rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    }
  }
  if (opts.ascii85) Ascii85Flush(a85, fd); else fputs(">\n", fd);
  fputs("] setcolorspace\n", fd);
}

struct ChunkLayout {
  bool tiled = false;
  uint32_t tile_width = 0, tile_height = 0;
  uint32_t perPlane = 0;  // chunks of one plane
  int planes = 1;         // planes read per chunk (colour planes when separate)
};

// The row count of one chunk and the x and y offset expressions of the
// image matrix, as PostScript text.
struct ChunkText {
  char im_h[64], im_x[64], im_y[64];
};

// Writes the definitions the chunk loop steps (and the clip of tiles that
// overhang the image); returns the expressions that name them.
ChunkText PS_Lvl2offsets(FILE* fd, const Image& im, const ChunkLayout& lay) {
  ChunkText t;
  uint32_t w = im.w, h = im.h;
  snprintf(t.im_x, sizeof t.im_x, "0");
  snprintf(t.im_y, sizeof t.im_y, "%lu", static_cast<unsigned long>(h));
  snprintf(t.im_h, sizeof t.im_h, "%lu", static_cast<unsigned long>(h));
  if (lay.tiled) {
    if (lay.tile_width > w || lay.tile_height > h || (w % lay.tile_width) != 0 || (h % lay.tile_height) != 0)
      fputs("0 0 1 1 rectclip\n", fd);
    if (lay.tile_width < w) {
      fputs("/im_x 0 def\n", fd);
      snprintf(t.im_x, sizeof t.im_x, "im_x neg");
    }
    if (lay.tile_height < h) {
      fputs("/im_y 0 def\n", fd);
      snprintf(t.im_y, sizeof t.im_y, "%lu im_y sub", static_cast<unsigned long>(h));
    }
    // The CCITT filter counts the rows of one tile.
    snprintf(t.im_h, sizeof t.im_h, "%lu", static_cast<unsigned long>(lay.tile_height));
  } else if (lay.perPlane > 1) {
    fputs("/im_y 0 def\n", fd);
    fprintf(fd, "/im_h %lu def\n", static_cast<unsigned long>(lay.tile_height));
    snprintf(t.im_h, sizeof t.im_h, "im_h");
    snprintf(t.im_y, sizeof t.im_y, "%lu im_y sub", static_cast<unsigned long>(h));
  }
  return t;
}

void PS_Lvl2decode(FILE* fd, const Image& im, Filter filter) {
  switch (colourCount(im)) {
    case 1:
      if (im.photometric == PHOTOMETRIC_PALETTE)
        fprintf(fd, "  /Decode [0 %u]\n", (1u << im.bitspersample) - 1);
      else if (im.photometric == PHOTOMETRIC_MINISWHITE && filter != FILTER_CCITT && !sixteenBitInverted(im))
        fputs("  /Decode [1 0]\n", fd);
      else
        fputs("  /Decode [0 1]\n", fd);
      break;
    case 3: fputs("  /Decode [0 1 0 1 0 1]\n", fd); break;
    case 4: fputs("  /Decode [0 1 0 1 0 1 0 1]\n", fd); break;
    default: break;
  }
}

void PS_Lvl2ccittParams(FILE* fd, TIFF* tif, const Image& im, const ChunkLayout& lay, const char* im_h) {
  fputs("\n\t<<\n", fd);
  if (im.compression == COMPRESSION_CCITTFAX3) {
    uint32_t g3opts = 0;
    TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &g3opts);
    fputs("\t /EndOfLine true\n", fd);
    fputs("\t /EndOfBlock false\n", fd);
    if (g3opts & GROUP3OPT_2DENCODING) fprintf(fd, "\t /K %s\n", im_h);
    if (g3opts & GROUP3OPT_UNCOMPRESSED) fputs("\t /Uncompressed true\n", fd);
    if (g3opts & GROUP3OPT_FILLBITS) fputs("\t /EncodedByteAlign true\n", fd);
  }
  if (im.compression == COMPRESSION_CCITTFAX4) {
    uint32_t g4opts = 0;
    fputs("\t /K -1\n", fd);
    TIFFGetFieldDefaulted(tif, TIFFTAG_GROUP4OPTIONS, &g4opts);
    if (g4opts & GROUP4OPT_UNCOMPRESSED) fputs("\t /Uncompressed true\n", fd);
  }
  if (!(lay.tile_width == im.w && im.w == 1728))
    fprintf(fd, "\t /Columns %lu\n", static_cast<unsigned long>(lay.tile_width));
  fprintf(fd, "\t /Rows %s\n", im_h);
  if (im.compression == COMPRESSION_CCITTRLE || im.compression == COMPRESSION_CCITTRLEW) {
    fputs("\t /EncodedByteAlign true\n", fd);
    fputs("\t /EndOfBlock false\n", fd);
  }
  if (im.photometric == PHOTOMETRIC_MINISBLACK) fputs("\t /BlackIs1 true\n", fd);
  fputs("\t>> /CCITTFaxDecode filter", fd);
}

void PS_Lvl2dataSource(FILE* fd, TIFF* tif, const Image& im, const ChunkLayout& lay, Filter filter,
                       const char* im_h) {
  fputs("  /DataSource", fd);
  fputs(opts.ascii85 ? " im_stream" : " currentfile /ASCIIHexDecode filter", fd);
  uint16_t predictor = predictorOf(tif, im);
  auto predictorDict = [&]() {
    fputs("\n\t<<\n", fd);
    fprintf(fd, "\t /Predictor %u\n", predictor);
    fprintf(fd, "\t /Columns %lu\n", static_cast<unsigned long>(lay.tile_width));
    fprintf(fd, "\t /Colors %u\n", im.samplesperpixel);
    fprintf(fd, "\t /BitsPerComponent %u\n", im.bitspersample);
    fputs("\t>>", fd);
  };
  switch (filter) {
    case FILTER_CCITT:
      PS_Lvl2ccittParams(fd, tif, im, lay, im_h);
      break;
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
}

// The end of the chunk loop: the offsets stepped to the next chunk.
void PS_Lvl2step(FILE* fd, const Image& im, const ChunkLayout& lay) {
  uint32_t w = im.w, h = im.h;
  if (lay.tile_width < w) {
    fprintf(fd, " /im_x im_x %lu add def\n", static_cast<unsigned long>(lay.tile_width));
    if (lay.tile_height < h) {
      fprintf(fd, " im_x %lu ge {\n", static_cast<unsigned long>(w));
      fputs("  /im_x 0 def\n", fd);
      fprintf(fd, " /im_y im_y %lu add def\n", static_cast<unsigned long>(lay.tile_height));
      fputs(" } if\n", fd);
    }
  }
  if (lay.tile_height < h && lay.tile_width >= w) {
    fprintf(fd, " /im_y im_y %lu add def\n", static_cast<unsigned long>(lay.tile_height));
    if (!lay.tiled) {
      fprintf(fd, " /im_h %lu im_y sub", static_cast<unsigned long>(h));
      fprintf(fd, " dup %lu gt { pop", static_cast<unsigned long>(lay.tile_height));
      fprintf(fd, " %lu } if def\n", static_cast<unsigned long>(lay.tile_height));
    }
  }
  fputs("} repeat\n", fd);
}

void PS_Lvl2ImageDict(FILE* fd, TIFF* tif, const Image& im, const ChunkLayout& lay, Filter filter) {
  // A mask paints one colour: colour and palette images stay images, as at
  // Level 1.
  bool mask = opts.useImagemask && im.bitspersample == 1 &&
              (im.photometric == PHOTOMETRIC_MINISWHITE || im.photometric == PHOTOMETRIC_MINISBLACK);
  const char* imageOp = mask ? "imagemask" : "image";
  ChunkText t = PS_Lvl2offsets(fd, im, lay);
  uint32_t repeat_count = lay.perPlane;
  fputs("{ % exec\n", fd);
  if (repeat_count > 1) fprintf(fd, "%u { %% repeat\n", repeat_count);
  if (opts.ascii85) fputs(" /im_stream currentfile /ASCII85Decode filter def\n", fd);
  fputs(" <<\n", fd);
  fputs("  /ImageType 1\n", fd);
  fprintf(fd, "  /Width %lu\n", static_cast<unsigned long>(lay.tile_width));
  if (lay.tiled || repeat_count == 1)
    fprintf(fd, "  /Height %lu\n", static_cast<unsigned long>(lay.tile_height));
  else
    fputs("  /Height im_h\n", fd);
  fprintf(fd, "  /ImageMatrix [ %lu 0 0 %ld %s %s ]\n", static_cast<unsigned long>(im.w), -static_cast<long>(im.h),
          t.im_x, t.im_y);
  fprintf(fd, "  /BitsPerComponent %d\n", im.bitspersample);
  fprintf(fd, "  /Interpolate %s\n", opts.interpolate ? "true" : "false");
  PS_Lvl2decode(fd, im, filter);
  PS_Lvl2dataSource(fd, tif, im, lay, filter, t.im_h);
  fprintf(fd, "\n >> %s\n", imageOp);
  if (opts.ascii85) fputs(" im_stream status { im_stream flushfile } if\n", fd);
  if (repeat_count > 1) PS_Lvl2step(fd, im, lay);
  fputs("}\n", fd);
}

// PackBits differs from RunLengthDecode in one code: 128 is a no-op header
// in PackBits and the end of data for the filter. Dropping those headers
// gives the same data in a form the filter reads to the end.
size_t dropPackBitsNoops(uint8_t* p, size_t n) {
  size_t i = 0, o = 0;
  while (i < n) {
    uint8_t b = p[i];
    size_t run = b < 128 ? static_cast<size_t>(b) + 2 : b > 128 ? 2 : 1;
    if (run > n - i) run = n - i;
    if (b != 128) {
      memmove(p + o, p + i, run);
      o += run;
    }
    i += run;
  }
  return o;
}


// The chunks of the image; false (after a message) when it has none.
bool chunkLayout(TIFF* tif, const Image& im, ChunkLayout* lay) {
  lay->tiled = TIFFIsTiled(tif) != 0;
  bool separate = im.planarconfiguration == PLANARCONFIG_SEPARATE && im.samplesperpixel > 1;
  uint32_t chunks = lay->tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  lay->planes = separate ? colourCount(im) : 1;
  lay->perPlane = separate ? chunks / im.samplesperpixel : chunks;
  if (lay->tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &lay->tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &lay->tile_height);
  } else {
    lay->tile_width = im.w;
    lay->tile_height = im.rowsperstrip < im.h ? im.rowsperstrip : im.h;
  }
  if (lay->perPlane == 0 || lay->tile_width == 0 || lay->tile_height == 0) {
    TIFFError(im.filename, "Can not handle image without data chunks");
    return false;
  }
  return true;
}

// The buffers of one page: a chunk as read (with, for separate planes
// decoded here, the other planes' chunks and the interleaved result), and
// the ASCII85 text of a chunk.
struct Lvl2Buffers {
  uint64_t size = 0;         // one chunk of one plane, as read
  pix::TiffBuf buf;
  uint8_t* chunkOut = nullptr;  // the interleaved chunk of separate planes
  pix::TiffBuf encoded;
  uint64_t encodedSize = 0;
  std::vector<uint8_t> planeBuf;  // planes 1.. of a separate chunk, and its alpha
};

// Every buffer is had before any text is written, so that on failure
// (false, after a message) the page can still be written at Level 1.
bool allocLvl2(TIFF* tif, const Image& im, const ChunkLayout& lay, bool raw, Lvl2Buffers* b) {
  bool separate = im.planarconfiguration == PLANARCONFIG_SEPARATE && im.samplesperpixel > 1;
  int nc = colourCount(im);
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
  if (!raw && separate && !pix::checkedSize({size, static_cast<uint64_t>(nc)}, &outSize, pix::kMaxAlloc)) outSize = 0;
  uint64_t enc = 0;
  bool sizesOk = size > 0 && outSize > 0 && pix::addOk(outSize, outSize / 2, &enc) && pix::addOk(enc, uint64_t{8}, &enc) &&
                 pix::addOk(size, outSize, &total) && total <= pix::kMaxAlloc && enc <= pix::kMaxAlloc;
  b->size = size;
  b->encodedSize = enc;
  b->buf = sizesOk ? pix::allocZeroed(static_cast<tmsize_t>(separate && !raw ? total : size)) : pix::TiffBuf();
  if (!b->buf) {
    TIFFError(im.filename, "Can't alloc %llu bytes for %s.", static_cast<unsigned long long>(size), what);
    return false;
  }
  b->chunkOut = separate && !raw ? b->buf.get() + size : b->buf.get();  // after plane 0
  if (opts.ascii85) {
    b->encoded = pix::allocZeroed(static_cast<tmsize_t>(enc));
    if (!b->encoded) {
      TIFFError(im.filename, "Cannot allocate ASCII85 encoding buffer.");
      return false;
    }
  }
  int more = nc - 1 + (im.alpha ? 1 : 0);
  if (separate && !raw && more > 0) {
    uint64_t ps = 0;
    if (!pix::checkedSize({size, static_cast<uint64_t>(more)}, &ps, pix::kMaxAlloc)) return false;
    b->planeBuf.assign(static_cast<size_t>(ps), 0);
  }
  return true;
}

// One chunk of every colour plane, decoded and interleaved into contiguous
// pixels at b.chunkOut. Returns its bytes, or -1.
long long readSeparateChunk(TIFF* tif, const Image& im, const ChunkLayout& lay, Lvl2Buffers& b, uint32_t chunk) {
  int nc = colourCount(im);
  tmsize_t tsize = static_cast<tmsize_t>(b.size);
  std::vector<const uint8_t*> planes;
  long long got = 0;
  for (int p = 0; p < nc && got >= 0; p++) {
    uint8_t* dst = p == 0 ? b.buf.get() : b.planeBuf.data() + (p - 1) * b.size;
    uint32_t idx = chunk + static_cast<uint32_t>(p) * lay.perPlane;
    long long c = pix::readEncodedBlock(tif, idx, dst, tsize);
    if (c < 0) got = -1; else if (p == 0) got = c;
    planes.push_back(dst);
  }
  if (got >= 0 && im.alpha) {  // composited onto white, plane by plane
    uint8_t* a = b.planeBuf.data() + (nc - 1) * b.size;
    uint32_t idx = chunk + static_cast<uint32_t>(nc) * lay.perPlane;
    long long c = pix::readEncodedBlock(tif, idx, a, tsize);
    if (c < 0) return -1;
    for (int p = 0; p < nc; p++) {
      uint8_t* v = p == 0 ? b.buf.get() : b.planeBuf.data() + (p - 1) * b.size;
      for (long long i = 0; i < got && i < c; i++) v[i] = composite(im, v[i], a[i]);
    }
  }
  if (got < 0) return -1;
  uint32_t cols = lay.tile_width;
  size_t pstride = static_cast<size_t>(lay.tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif));
  size_t ostride = (static_cast<size_t>(cols) * nc * im.bitspersample + 7) / 8;
  uint32_t rows = pstride ? static_cast<uint32_t>(static_cast<size_t>(got) / pstride) : 0;
  interleave(im, planes, pstride, cols, rows, b.chunkOut, ostride);
  return static_cast<long long>(ostride * rows);
}

// Reads chunk `chunk` as the dictionary describes it (raw bytes for a
// filter, else decoded colour samples); *data is where it is. -1 when it
// cannot be read.
long long readChunk(TIFF* tif, const Image& im, const ChunkLayout& lay, Filter filter, Lvl2Buffers& b,
                    uint32_t chunk, uint8_t** data) {
  bool separate = im.planarconfiguration == PLANARCONFIG_SEPARATE && im.samplesperpixel > 1;
  tmsize_t tsize = static_cast<tmsize_t>(b.size);
  *data = b.buf.get();
  long long count;
  if (filter != FILTER_NONE) {
    count = lay.tiled ? TIFFReadRawTile(tif, chunk, b.buf.get(), tsize) : TIFFReadRawStrip(tif, chunk, b.buf.get(), tsize);
    uint16_t fillorder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillorder);
    if (count > 0 && fillorder == FILLORDER_LSB2MSB) TIFFReverseBits(b.buf.get(), count);
    if (count > 0 && filter == FILTER_RLE) count = static_cast<long long>(dropPackBitsNoops(b.buf.get(), static_cast<size_t>(count)));
  } else if (!separate) {
    count = pix::readEncodedBlock(tif, chunk, b.buf.get(), tsize);
    if (count > 0 && im.extrasamples > 0)
      count = static_cast<long long>(dropExtras(im, b.buf.get(), static_cast<size_t>(count), colourCount(im)));
  } else {
    count = readSeparateChunk(tif, im, lay, b, chunk);
    if (count >= 0) *data = b.chunkOut;
  }
  return count;
}

}  // namespace

// Writes one page at Level 2/3.
Lvl2Result PS_Lvl2page(FILE* fd, TIFF* tif, const Image& im) {
  ChunkLayout lay;
  if (!chunkLayout(tif, im, &lay)) return Lvl2Result::kDataFailed;
  Filter filter = pickFilter(tif, im);
  Lvl2Buffers b;
  if (!allocLvl2(tif, im, lay, filter != FILTER_NONE, &b)) return Lvl2Result::kNoMemory;

  PS_Lvl2colorspace(fd, tif, im);
  PS_Lvl2ImageDict(fd, tif, im, lay, filter);
  fputs("exec\n", fd);

  bool failed = false;
  Ascii85 a85;
  for (uint32_t chunk = 0; chunk < lay.perPlane; chunk++) {
    if (opts.ascii85) Ascii85Init(a85);
    unsigned long before = *im.libErrors;
    uint8_t* data = nullptr;
    long long count = readChunk(tif, im, lay, filter, b, chunk, &data);
    if (count < 0) {
      TIFFError(im.filename, "Can't read %s %d.", lay.tiled ? "tile" : "strip", static_cast<int>(chunk));
      if (opts.ascii85) Ascii85Put(a85, '\0', fd);
      count = 0;
      failed = true;
    } else if (*im.libErrors != before) {
      failed = true;
    }
    if (filter == FILTER_NONE && im.bitspersample == 16) toBigEndian16(data, static_cast<size_t>(count));
    if (sixteenBitInverted(im))
      for (long long i = 0; i < count; i++) data[i] = static_cast<uint8_t>(~data[i]);
    if (opts.ascii85) {
      long long n = Ascii85EncodeBlock(a85, b.encoded.get(), static_cast<size_t>(b.encodedSize), 1, data, count);
      if (n > 0) fwrite(b.encoded.get(), 1, static_cast<size_t>(n), fd);
    } else {
      PSHexChunk(fd, data, static_cast<size_t>(count));
      fputs(">\n", fd);
    }
    if (ferror(fd)) break;
  }
  return failed ? Lvl2Result::kDataFailed : Lvl2Result::kWritten;
}

}  // namespace pixpost
