// pixdibload: converts Windows and OS/2 BMP files into one TIFF file, one
// directory per input.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>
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

const char* const kOptions = "c:r:o:h";

const pix::CompressVariant kCompressDialect = {.words = pix::kJpegFamilyWords | pix::kModernWords | pix::CW_WEBP};
pix::CompressChoice choice = {.compression = pix::kCompressionUnchosen};  // unchosen: PackBits
// Unless -r changes it, this value reaches TIFFDefaultStripSize, which reads it as a negative
// request and picks a strip height itself.
uint32_t rowsperstrip = 0xFFFFFFFF;

const char* const stuff[] = {
    "pixdibload --- convert Windows BMP files to TIFF",
    "usage: pixdibload [options] input.bmp [input2.bmp ...] output.tif",
    "where options are:",
    " -r #\t\tmake each strip have no more than # rows",
    "",
    " -c lzw[:opts]\tcompress output with Lempel-Ziv & Welch encoding",
    " -c zip[:opts]\tcompress output with deflate encoding",
    " -c jpeg[:opts]compress output with JPEG encoding",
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
    " -o out.tif\twrite output to out.tif",
    " -h\t\tthis help message",
    nullptr,
};

enum Exit : int {
  kExitOk = 0,
  kExitFailure = -1,  // a file could not be converted; the later ones are not read
  kExitUsage = -1,
  kExitOutput = -1,   // cannot be created
};

// ---------------------------------------------------------------- BMP

constexpr uint32_t BFH_SIZE = 14;
constexpr uint32_t BIH_WIN4SIZE = 40;
constexpr uint32_t BIH_OS21SIZE = 12;
constexpr uint32_t BIH_OS22SIZE = 64;

enum BMPType { BMPT_WIN4, BMPT_WIN5, BMPT_OS21, BMPT_OS22 };
enum BMPComprMethod { BMPC_RGB = 0, BMPC_RLE8 = 1, BMPC_RLE4 = 2 };

// Filled field by field from little-endian bytes, not read as a block, so padding and host byte
// order do not matter. Fields that a short header lacks stay 0.
struct BMPInfoHeader {
  uint32_t iSize;
  int32_t iWidth;
  // The sign carries the row order: a negative height means the first row in the file is the top
  // one, a positive height means it is the bottom one.
  int32_t iHeight;
  int16_t iPlanes;
  int16_t iBitCount;
  uint32_t iCompression;
  uint32_t iSizeImage;
  int32_t iXPelsPerMeter;
  int32_t iYPelsPerMeter;
  uint32_t iClrUsed;
  int32_t iClrImportant;
};

uint32_t le32(const uint8_t* p) {
  // The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
  // 24 would not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Exactly n bytes at `off`; false on a seek error or short data.
bool readAt(FILE* fd, uint64_t off, void* buf, size_t n) {
  // The range test comes before the cast, so an offset too large for a signed 64-bit value is
  // never turned into a negative seek position.
  if (off > static_cast<uint64_t>(INT64_MAX) || fseeko(fd, static_cast<off_t>(off), SEEK_SET) != 0)
    return false;
  return std::fread(buf, 1, n, fd) == n;
}

// Exactly n bytes at `off` of a descriptor; false on an error or short data.
bool preadAll(int fd, uint8_t* buf, size_t n, uint64_t off) {
  // One pread may deliver less than was asked, so buffer, offset and remaining count advance
  // together until n reaches 0. An interrupted call is repeated, and a result of 0 is the end of
  // the file and fails. The stdio position of the same file plays no part here.
  while (n > 0) {
    const ssize_t got = pread(fd, buf, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    off += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Reorders one row in place: BGR to RGB, BGRX packed to RGB.
void rearrangePixels(uint8_t* buf, uint32_t width, uint32_t bit_count) {
  // Bit counts of 1, 4 and 8 hold palette indices, which TIFF packs in the same high-bits-first
  // order, so those rows pass through unchanged.
  switch (bit_count) {
    case 24: {
      // Eight pixels per step, as three 8-byte words: byte k of the result
      // is byte k + 2, k or k - 2 of the input as k % 3 is 0, 1 or 2.
      uint32_t i = 0;
      for (; i + 8 <= width; i += 8, buf += 24) {
        // All 24 bytes are loaded before any is stored, because the pixels straddle the words:
        // pixel 2 has its blue and green in w0 and its red in w1. The shifts count bytes from the
        // low end of a word, so this relies on little-endian memory order.
        uint64_t w0, w1, w2;
        std::memcpy(&w0, buf, 8);
        std::memcpy(&w1, buf + 8, 8);
        std::memcpy(&w2, buf + 16, 8);
        // The three masks select bytes 0, 3, 6, then 1, 4, 7, then 2, 5. Byte 6 needs input byte
        // 8, the lowest of w1, which the shift by 48 brings in.
        const uint64_t o0 = ((w0 >> 16 | w1 << 48) & 0x00FF0000FF0000FFu) | (w0 & 0xFF0000FF0000FF00u) |
                            ((w0 << 16) & 0x0000FF0000FF0000u);
        // This word holds bytes 8 to 15, so the masks move round: byte 9 is now a k % 3 == 0
        // position. It borrows from both neighbours, byte 15 from input byte 17 in w2 and byte 8
        // from input byte 6 in w0.
        const uint64_t o1 = ((w1 >> 16 | w2 << 48) & 0xFF0000FF0000FF00u) | (w1 & 0x0000FF0000FF0000u) |
                            ((w1 << 16 | w0 >> 48) & 0x00FF0000FF0000FFu);
        const uint64_t o2 = ((w2 >> 16) & 0x0000FF0000FF0000u) | (w2 & 0x00FF0000FF0000FFu) |
                            ((w2 << 16 | w1 >> 48) & 0xFF0000FF0000FF00u);
        std::memcpy(buf, &o0, 8);
        std::memcpy(buf + 8, &o1, 8);
        std::memcpy(buf + 16, &o2, 8);
      }
      // The up to seven pixels left over are swapped singly. A width of 10 takes one eight-pixel
      // step and two swaps.
      for (; i < width; i++, buf += 3) std::swap(buf[0], buf[2]);
      break;
    }
    case 32: {
      // The write position never passes the read position, so packing in place loses no unread
      // pixel. The locals are still needed: for the first pixel dst and buf coincide, and storing
      // red would overwrite blue before it is read.
      uint8_t* dst = buf;
      for (uint32_t i = 0; i < width; i++, buf += 4, dst += 3) {
        uint8_t b = buf[0], g = buf[1], r = buf[2];
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
      }
      break;
    }
    default:
      break;
  }
}

// Decodes RLE8 or RLE4 data into one index byte per pixel, rows in file
// order. `out` is zero-filled by the caller, so pixels the stream skips stay
// index 0. Pixels past the end of a row are dropped up to the next
// end-of-line: encoders pad rows to 32 bits and code the pad pixels too.
void decodeRLE(const uint8_t* comp, uint64_t csize, uint8_t* out, uint32_t width, uint32_t length,
               bool rle4) {
  // Here i is the position in the coded data, x and y the position in the picture. They are 64
  // bits wide so that y * width + x cannot wrap for large pictures.
  uint64_t i = 0, x = 0, y = 0;
  auto put = [&](uint8_t v) {
    // Only x is tested, so callers must have y below length, which the loop condition guarantees.
    // x still advances past the row's end, so that the rest of an over-long absolute run is
    // dropped and not wrapped into the next row.
    if (x < width) out[y * width + x] = v;
    x++;
  };
  // Codes come in byte pairs, so a single trailing byte ends the decoding. Data that stop early
  // are not an error: what was decoded stays, and the rest keeps index 0.
  while (y < length && i + 1 < csize) {
    const uint32_t first = comp[i], second = comp[i + 1];
    i += 2;
    if (first != 0) {  // encoded run
      // An RLE4 run alternates the two halves of its byte, high half first: the pair 05 12 gives
      // 1, 2, 1, 2, 1. In RLE8 the whole byte is the index for each pixel.
      for (uint32_t k = 0; k < first && x < width; k++)
        put(rle4 ? static_cast<uint8_t>((k & 1) ? (second & 0x0F) : (second >> 4))
                 : static_cast<uint8_t>(second));
      continue;
    }
    switch (second) {
      case 0:  // end of line
        x = 0;
        y++;
        break;
      case 1:  // end of bitmap
        return;
      case 2:  // delta
        // A delta needs two more bytes, the steps right and down. Both are added to the present
        // position without resetting x, and a y moved past the last row ends the loop.
        if (i + 2 > csize) return;
        x += comp[i];
        y += comp[i + 1];
        i += 2;
        break;
      default: {  // absolute run of `second` pixels
        const uint32_t m = second;
        // RLE4 stores two pixels per byte, rounded up, so 5 pixels occupy 3 bytes.
        const uint32_t bytes = rle4 ? (m + 1) / 2 : m;
        for (uint32_t k = 0; k < m; k++) {
          const uint64_t at = i + (rle4 ? k / 2 : k);
          // Checked per pixel, so a run cut off by the end of the data still yields the pixels
          // that are present.
          if (at >= csize) return;
          const uint8_t b = comp[at];
          put(rle4 ? static_cast<uint8_t>((k & 1) ? (b & 0x0F) : (b >> 4)) : b);
        }
        // Absolute runs are padded to an even byte count. The 3 bytes of a 5-pixel RLE4 run
        // advance i by 4; without the pad byte the following codes would be read one byte out of
        // step.
        i += bytes + (bytes & 1);
        break;
      }
    }
  }
}

// Rows in order into strips of `out`: PackBits through packBitsRow and
// TIFFWriteRawStrip, every other compression through the library's
// scanline writer.
struct RowWriter {
  // Borrowed: the caller keeps the handle open for as long as rows are written.
  TIFF* out = nullptr;
  bool packbits = false;
  uint32_t rowsperstrip = 0;
  size_t scanline = 0;
  std::vector<uint8_t> strip;  // coded rows of the strip being filled
  // Bytes of `strip` that hold coded data. The vector itself is often larger, since it keeps its
  // size from one strip to the next.
  size_t used = 0;
  uint32_t rows = 0;  // rows in `strip`
  // Strip numbers restart at 0 in each directory, so convertFile uses a fresh writer for each
  // input.
  tstrip_t next = 0;
};

// Must run after the size, strip and compression tags are set, since the row size and strip height
// are taken back from the handle. Without PackBits the library keeps track of strips itself and
// the remaining fields are not used.
bool startRows(RowWriter& w, TIFF* out, uint16_t compression) {
  w.out = out;
  w.packbits = compression == COMPRESSION_PACKBITS;
  if (!w.packbits) return true;
  uint32_t rps = 0;
  tmsize_t scan = TIFFScanlineSize(out);
  if (!TIFFGetField(out, TIFFTAG_ROWSPERSTRIP, &rps) || rps == 0 || scan <= 0) return false;
  w.rowsperstrip = rps;
  w.scanline = static_cast<size_t>(scan);
  return true;
}

// The row's TIFFScanlineSize bytes. False when a strip cannot be written.
bool putRow(RowWriter& w, const uint8_t* row, uint32_t r) {
  // The library's signature takes a non-const buffer, hence the cast. The row number matters on
  // this path; the PackBits path ignores it and relies on rows arriving in order.
  if (!w.packbits) return TIFFWriteScanline(w.out, const_cast<uint8_t*>(row), r, 0) >= 0;
  uint64_t need = 0;
  // Reserves twice the row plus 2 bytes beyond what is already used, as room for a row that
  // PackBits makes longer. With 100 bytes used and a 300-byte row, need is 702. Overflow or a size
  // above the limit fails the row before anything is written.
  if (!pix::checkedSize({w.scanline, 2}, &need) || !pix::addOk<uint64_t>(need, w.used + 2, &need) ||
      need > pix::kMaxAlloc)
    return false;
  // Growing to at least double the old size keeps the number of copies small when a strip has many
  // rows.
  if (w.strip.size() < need) w.strip.resize(static_cast<size_t>(std::max<uint64_t>(need, 2 * w.strip.size())));
  // packBitsRow returns the end of what it wrote, so its distance from the start of the buffer is
  // the new fill. Each row is coded by itself because TIFF does not let a PackBits run cross a row
  // boundary.
  w.used = static_cast<size_t>(pix::packBitsRow(row, w.scanline, w.strip.data() + w.used) - w.strip.data());
  // A strip goes out once it holds rowsperstrip rows. With 10 rows in strips of 4, strips 0 and 1
  // are written here and the last 2 rows wait for finishRows.
  if (++w.rows < w.rowsperstrip) return true;
  bool ok = TIFFWriteRawStrip(w.out, w.next++, w.strip.data(), static_cast<tmsize_t>(w.used)) >= 0;
  w.used = 0;
  w.rows = 0;
  return ok;
}

// Writes a last, short strip.
bool finishRows(RowWriter& w) {
  if (!w.packbits || w.rows == 0) return true;
  bool ok = TIFFWriteRawStrip(w.out, w.next++, w.strip.data(), static_cast<tmsize_t>(w.used)) >= 0;
  w.rows = 0;
  return ok;
}

// One BMP file as read from its headers, checked and sized before
// anything of it reaches the output.
struct BmpImage {
  BMPInfoHeader info = {};
  BMPType type = BMPT_WIN4;
  size_t elemSize = 4;          // bytes of a colour-table entry
  uint64_t fileSize = 0, iOffBits = 0;
  uint32_t width = 0, length = 0;
  uint16_t nbands = 1, depth = 8, photometric = PHOTOMETRIC_RGB;
  std::vector<uint16_t> red_tbl, green_tbl, blue_tbl;
  uint64_t rowSize = 0;         // uncompressed: bytes of a padded file row
  uint64_t csize = 0, usize = 0;  // RLE: compressed bytes, decoded index bytes
};

// The file header and the info header. False after a message.
bool readHeaders(FILE* fd, const char* name, BmpImage* img) {
  uint8_t fh[BFH_SIZE];
  if (std::fread(fh, 1, 2, fd) != 2 || fh[0] != 'B' || fh[1] != 'M') {
    TIFFError(name, "File is not BMP");
    return false;
  }
  struct stat st;
  if (fstat(fileno(fd), &st) != 0) {
    TIFFError(name, "Cannot get the file size");
    return false;
  }
  img->fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t ih[BIH_WIN4SIZE] = {0};
  if (!readAt(fd, 0, fh, BFH_SIZE) || !readAt(fd, BFH_SIZE, ih, 4)) {
    TIFFError(name, "Cannot read BMP file header");
    return false;
  }
  img->iOffBits = le32(fh + 10);

  BMPInfoHeader& info = img->info;
  info.iSize = le32(ih);
  if (info.iSize < BIH_OS21SIZE) {
    TIFFError(name, "Unsupported BMP info header size %lu", static_cast<unsigned long>(info.iSize));
    return false;
  }
  if (info.iSize == BIH_WIN4SIZE)
    img->type = BMPT_WIN4;
  else if (info.iSize == BIH_OS21SIZE)
    img->type = BMPT_OS21;
  else if (info.iSize == BIH_OS22SIZE || info.iSize == 16)
    img->type = BMPT_OS22;
  else
    img->type = BMPT_WIN5;
  // Fields beyond the stated header size read as 0.
  const size_t have = std::min<uint32_t>(info.iSize, BIH_WIN4SIZE);
  if (!readAt(fd, BFH_SIZE + 4, ih + 4, have - 4)) {
    TIFFError(name, "Cannot read BMP info header");
    return false;
  }
  if (img->type == BMPT_OS21) {
    info.iWidth = static_cast<int16_t>(le16(ih + 4));
    info.iHeight = static_cast<int16_t>(le16(ih + 6));
    info.iPlanes = static_cast<int16_t>(le16(ih + 8));
    info.iBitCount = static_cast<int16_t>(le16(ih + 10));
    info.iCompression = BMPC_RGB;
    img->elemSize = 3;
  } else {
    info.iWidth = static_cast<int32_t>(le32(ih + 4));
    info.iHeight = static_cast<int32_t>(le32(ih + 8));
    info.iPlanes = static_cast<int16_t>(le16(ih + 12));
    info.iBitCount = static_cast<int16_t>(le16(ih + 14));
    info.iCompression = le32(ih + 16);
    info.iSizeImage = le32(ih + 20);
    info.iXPelsPerMeter = static_cast<int32_t>(le32(ih + 24));
    info.iYPelsPerMeter = static_cast<int32_t>(le32(ih + 28));
    info.iClrUsed = le32(ih + 32);
    info.iClrImportant = static_cast<int32_t>(le32(ih + 36));
    // OS/2 2.x tables hold 4-byte entries like the Windows ones.
    img->elemSize = 4;
  }
  return true;
}

// The kinds of BMP this program converts, and an image that lies inside
// the file. False after a message.
bool checkKind(const char* name, const BmpImage& img) {
  const BMPInfoHeader& info = img.info;
  // 16-bit pixels are 5-5-5 packed and cannot be declared as three samples.
  switch (info.iBitCount) {
    case 1: case 4: case 8: case 24: case 32:
      break;
    default:
      TIFFError(name, "Cannot process BMP file with bit count %d", info.iBitCount);
      return false;
  }
  if (info.iCompression > BMPC_RLE4) {
    TIFFError(name, "Cannot process BMP file with compression %lu",
              static_cast<unsigned long>(info.iCompression));
    return false;
  }
  if ((info.iCompression == BMPC_RLE8 && info.iBitCount != 8) ||
      (info.iCompression == BMPC_RLE4 && info.iBitCount != 4)) {
    TIFFError(name, "Cannot process BMP file with compression %lu and bit count %d",
              static_cast<unsigned long>(info.iCompression), info.iBitCount);
    return false;
  }
  if (info.iWidth <= 0 || info.iHeight == 0 || info.iHeight == INT32_MIN) {
    TIFFError(name, "Invalid image size %ld x %ld", static_cast<long>(info.iWidth),
              static_cast<long>(info.iHeight));
    return false;
  }
  if (img.iOffBits >= img.fileSize) {
    TIFFError(name, "Image data offset %llu is past the end of the file",
              static_cast<unsigned long long>(img.iOffBits));
    return false;
  }
  return true;
}

// Samples, bands and, for up to 8 bits, the colour table scaled to 16 bits.
// False after a message.
bool readLayout(FILE* fd, const char* name, BmpImage* img) {
  const BMPInfoHeader& info = img->info;
  img->width = static_cast<uint32_t>(info.iWidth);
  img->length = static_cast<uint32_t>(info.iHeight < 0 ? -static_cast<int64_t>(info.iHeight) : info.iHeight);
  if (info.iBitCount > 8) {
    img->nbands = 3;
    img->depth = 8;
    img->photometric = PHOTOMETRIC_RGB;
    return true;
  }
  img->nbands = 1;
  img->depth = static_cast<uint16_t>(info.iBitCount);
  img->photometric = PHOTOMETRIC_PALETTE;
  const uint32_t entries = 1u << img->depth;
  uint32_t n = entries;
  if (info.iClrUsed != 0 && info.iClrUsed < n) n = info.iClrUsed;
  std::vector<uint8_t> table(n * img->elemSize);
  if (!readAt(fd, BFH_SIZE + static_cast<uint64_t>(info.iSize), table.data(), table.size())) {
    TIFFError(name, "Cannot read color table");
    return false;
  }
  img->red_tbl.assign(entries, 0);
  img->green_tbl.assign(entries, 0);
  img->blue_tbl.assign(entries, 0);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* e = table.data() + i * img->elemSize;
    img->red_tbl[i] = static_cast<uint16_t>(257 * e[2]);
    img->green_tbl[i] = static_cast<uint16_t>(257 * e[1]);
    img->blue_tbl[i] = static_cast<uint16_t>(257 * e[0]);
  }
  return true;
}

// Sizes are settled before the directory is started, so that a refused
// file adds nothing to the output. False after a message.
bool settleSizes(const char* name, BmpImage* img) {
  if (img->info.iCompression == BMPC_RGB) {
    uint64_t bits = 0;
    if (!pix::checkedSize({img->width, static_cast<uint64_t>(img->info.iBitCount)}, &bits, 0xFFFFFFFFu)) {
      TIFFError(name, "Wrong image parameters; can't allocate space for scanline buffer");
      return false;
    }
    img->rowSize = ((bits + 31) / 32) * 4;
    uint64_t data = 0, end = 0;
    if (!pix::checkedSize({img->rowSize, img->length}, &data) || !pix::addOk(data, img->iOffBits, &end) ||
        end > img->fileSize) {
      TIFFError(name, "Image data extend past the end of the file");
      return false;
    }
    return true;
  }
  img->csize = img->fileSize - img->iOffBits;
  if (!pix::checkedSize({img->width, img->length}, &img->usize, pix::kMaxAlloc)) {
    TIFFError(name, "Wrong image parameters; can't allocate space for uncompressed scanline buffer");
    return false;
  }
  return true;
}

// Starts the output directory; returns the compression it was given.
uint16_t describeDirectory(TIFF* out, const BmpImage& img) {
  uint16_t photometric = img.photometric;
  if (choice.compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_RGB &&
      choice.jpegcolormode == JPEGCOLORMODE_RGB)
    photometric = PHOTOMETRIC_YCBCR;
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, img.length);
  TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, img.nbands);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, img.depth);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, rowsperstrip));
  if (!img.red_tbl.empty())
    TIFFSetField(out, TIFFTAG_COLORMAP, img.red_tbl.data(), img.green_tbl.data(), img.blue_tbl.data());
  pix::CompressChoice c = choice;
  if (c.compression == pix::kCompressionUnchosen) c.compression = COMPRESSION_PACKBITS;
  pix::setCompressionFields(out, c);
  return c.compression;
}

// Uncompressed rows, a block of about 1 MiB at a time with one pread and no
// seek; a bottom-up file's block is walked backwards. Every offset is inside
// the file, checked by settleSizes. False after a message.
bool writePlainRows(FILE* fd, const char* name, const BmpImage& img, RowWriter& writer) {
  const uint32_t length = img.length;
  const uint64_t rowSize = img.rowSize;
  const bool topDown = img.info.iHeight < 0;
  const uint64_t block = std::max<uint64_t>(1, std::min<uint64_t>(length, (uint64_t{1} << 20) / rowSize));
  std::vector<uint8_t> rows(static_cast<size_t>(block * rowSize));
  for (uint32_t r = 0; r < length; r += static_cast<uint32_t>(block)) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, length - r));
    const uint64_t first = topDown ? r : length - r - n;  // the block's first line in the file
    if (!preadAll(fileno(fd), rows.data(), static_cast<size_t>(n * rowSize), img.iOffBits + first * rowSize)) {
      TIFFError(name, "scanline %lu: Read error", static_cast<unsigned long>(r));
      return false;
    }
    for (uint32_t k = 0; k < n; k++) {
      uint8_t* row = rows.data() + static_cast<size_t>((topDown ? k : n - 1 - k) * rowSize);
      rearrangePixels(row, img.width, static_cast<uint32_t>(img.info.iBitCount));
      if (!putRow(writer, row, r + k)) {
        TIFFError(name, "scanline %lu: Write error", static_cast<unsigned long>(r + k));
        return false;
      }
    }
  }
  return true;
}

// RLE8 or RLE4 rows: the whole stream is decoded first (a delta may move
// backwards across rows). False after a message.
bool writeRleRows(FILE* fd, const char* name, const BmpImage& img, RowWriter& writer) {
  const uint32_t width = img.width, length = img.length;
  // Both are zeroed: pixels the stream skips stay index 0.
  pix::TiffBuf comp = pix::allocZeroed(static_cast<tmsize_t>(img.csize));
  if (!comp) {
    TIFFError(name, "Can't allocate space for compressed scanline buffer");
    return false;
  }
  pix::TiffBuf plain = pix::allocZeroed(static_cast<tmsize_t>(img.usize));
  if (!plain) {
    TIFFError(name, "Can't allocate space for uncompressed scanline buffer");
    return false;
  }
  if (!readAt(fd, img.iOffBits, comp.get(), static_cast<size_t>(img.csize))) {
    TIFFError(name, "Cannot read compressed image data");
    return false;
  }
  const bool rle4 = img.info.iCompression == BMPC_RLE4;
  decodeRLE(comp.get(), img.csize, plain.get(), width, length, rle4);
  std::vector<uint8_t> packed(rle4 ? (static_cast<size_t>(width) + 1) / 2 : 0);
  for (uint32_t r = 0; r < length; r++) {
    uint8_t* src = plain.get() + static_cast<size_t>(length - r - 1) * width;
    if (rle4) {
      std::fill(packed.begin(), packed.end(), 0);
      for (uint32_t x = 0; x < width; x++)
        packed[x / 2] |= static_cast<uint8_t>((x & 1) ? (src[x] & 0x0F) : (src[x] << 4));
      src = packed.data();
    }
    if (!putRow(writer, src, r)) {
      TIFFError(name, "scanline %lu: Write error.", static_cast<unsigned long>(r));
      return false;
    }
  }
  return true;
}

// Converts one BMP file into one directory of `out`. False after a message
// when the file cannot be converted (the caller stops there).
// `path` is the file to read, `name` the input as the command line gave it
// ("-" for standard input), for messages.
bool convertFile(const char* path, const char* name, TIFF* out) {
  pix::FilePtr in(std::fopen(path, "rb"));
  if (!in) {
    TIFFError(name, "Cannot open input file");
    return false;
  }
  FILE* fd = in.get();
  BmpImage img;
  if (!readHeaders(fd, name, &img) || !checkKind(name, img) || !readLayout(fd, name, &img) ||
      !settleSizes(name, &img))
    return false;
  // WebP takes only the true-colour files; LERC not 1- or 4-bit indices.
  if (pix::refuseCodec("pixdibload", choice, {.bps = img.depth, .spp = img.nbands, .width = img.width}))
    return false;

  const uint16_t compression = describeDirectory(out, img);
  RowWriter writer;
  if (!startRows(writer, out, compression)) {
    TIFFError(name, "Wrong image parameters; can't allocate space for scanline buffer");
    return false;
  }
  if (img.info.iCompression == BMPC_RGB) {
    if (static_cast<uint64_t>(TIFFScanlineSize64(out)) > img.rowSize) {
      TIFFError(name, "Wrong image parameters; can't allocate space for scanline buffer");
      return false;
    }
    if (!writePlainRows(fd, name, img, writer)) return false;
  } else if (!writeRleRows(fd, name, img, writer)) {
    return false;
  }
  if (!finishRows(writer)) {
    TIFFError(name, "scanline %lu: Write error", static_cast<unsigned long>(img.length - 1));
    return false;
  }
  if (!TIFFWriteDirectory(out)) {
    TIFFError(name, "Cannot write TIFF directory");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const char* outfilename = nullptr;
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
      case 'o':
        outfilename = optarg;
        break;
      case 'h':
        pix::printUsage(stuff);
        return kExitUsage;
      default:
        break;  // ignored
    }
  }
  if (argc - optind < 2) {
    pix::printUsage(stuff);
    return kExitUsage;
  }
  const char* const outArg = outfilename ? outfilename : argv[argc - 1];
  // "-": standard output from a temporary file once every image is in; an
  // input "-" is standard input, copied to a temporary file when its turn
  // comes.
  pix::Spool outSpool;
  const char* outname = pix::outputPath("pixdibload", outArg, outSpool);
  if (!outname) return kExitOutput;

  // Opening the output truncates it: the input itself (through a link too)
  // would be destroyed before it is read.
  if (pix::outputIsAnInput("pixdibload", &argv[optind], 1, outname)) {
    return kExitOutput;
  }
  pix::TiffPtr out(TIFFOpen(outname, "w"));
  if (!out) {
    TIFFError(nullptr, "Cannot open file %s for output", outname);
    return kExitOutput;
  }
  int done = 0;
  bool ok = true;
  for (int k = optind; k < argc - 1; k++) {
    pix::Spool inSpool;
    const char* inPath = pix::inputPath("pixdibload", argv[k], inSpool);
    if (!inPath || !convertFile(inPath, argv[k], out.get())) {
      ok = false;
      break;
    }
    done++;
  }
  out.reset();
  // With nothing converted the file would hold no image at all.
  if (done == 0) unlink(outname);
  else if (!pix::finishOutput("pixdibload", outArg, outSpool)) return kExitFailure;
  return ok ? kExitOk : kExitFailure;
}
