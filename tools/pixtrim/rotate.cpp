// Rotation by 90, 180 and 270 degrees clockwise, mirroring and inversion of
// images in the canonical layout, and the correction of the stored
// orientation. Whole-byte samples move as pixel-sized byte groups, in
// cache-sized blocks for the quarter turns; other depths move bit-exact.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/memory.h"
#include "pixtrim.h"

namespace pixtrim {

namespace {

// An output row of a quarter turn reads down one source column, so each pixel lies a whole source
// row from the last. Working in squares of this side keeps the number of source rows in play
// small. The value affects speed only; the pixels come out the same.
constexpr uint32_t kBlock = 64;  // pixels per side of a transpose block

// Quarter turn of whole-byte pixels of N bytes (0: any size, given as n).
// 90: output row i, pixel j = source row (L-1-j), pixel i.
// 270: output row i, pixel j = source row j, pixel (W-1-i).
template <unsigned N>
void turnBytes(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t L, uint64_t rowsize, uint64_t colsize,
               bool clockwise, unsigned n) {
  // With N known at compile time the copies below have a constant size; only the N = 0 instance
  // depends on n.
  const unsigned bpp = N ? N : n;
  for (uint32_t i0 = 0; i0 < W; i0 += kBlock) {
    // The last block is cut at the image edge: a width of 100 gives columns 0 to 63, then 64 to
    // 99.
    const uint32_t i1 = std::min(W, i0 + kBlock);
    for (uint32_t j0 = 0; j0 < L; j0 += kBlock) {
      const uint32_t j1 = std::min(L, j0 + kBlock);
      for (uint32_t i = i0; i < i1; i++) {
        uint8_t* d = dst + static_cast<uint64_t>(i) * colsize + static_cast<uint64_t>(j0) * bpp;
        // One output row draws on a single source column, so this offset is fixed for the whole
        // inner loop. With rows abc and def, the first output row is d a clockwise (column 0 read
        // upwards) and c f for 270 degrees (column 2 read downwards).
        const uint64_t scol = static_cast<uint64_t>(clockwise ? i : W - 1 - i) * bpp;
        if (clockwise) {
          const uint8_t* s = src + static_cast<uint64_t>(L - 1 - j0) * rowsize + scol;
          for (uint32_t j = j0; j < j1; j++, d += bpp, s -= rowsize) std::memcpy(d, s, bpp);
        } else {
          const uint8_t* s = src + static_cast<uint64_t>(j0) * rowsize + scol;
          for (uint32_t j = j0; j < j1; j++, d += bpp, s += rowsize) std::memcpy(d, s, bpp);
        }
      }
    }
  }
}

void turnWholeBytes(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t L, uint64_t rowsize, uint64_t colsize,
                    bool clockwise, unsigned bpp) {
  // The listed sizes get their own instance with a fixed copy size. Others, such as 12 bytes for
  // three 32-bit samples, take the general one, which gives the same result.
  switch (bpp) {
    case 1: turnBytes<1>(src, dst, W, L, rowsize, colsize, clockwise, 1); break;
    case 2: turnBytes<2>(src, dst, W, L, rowsize, colsize, clockwise, 2); break;
    case 3: turnBytes<3>(src, dst, W, L, rowsize, colsize, clockwise, 3); break;
    case 4: turnBytes<4>(src, dst, W, L, rowsize, colsize, clockwise, 4); break;
    case 6: turnBytes<6>(src, dst, W, L, rowsize, colsize, clockwise, 6); break;
    case 8: turnBytes<8>(src, dst, W, L, rowsize, colsize, clockwise, 8); break;
    default: turnBytes<0>(src, dst, W, L, rowsize, colsize, clockwise, bpp); break;
  }
}

// Same traversal as turnBytes, but a pixel's place within its row is counted in bits, since it may
// start inside a byte. Rows themselves start on byte boundaries, so row offsets stay in bytes.
void turnBits(const uint8_t* src, uint8_t* dst, uint32_t W, uint32_t L, uint64_t rowsize, uint64_t colsize,
              bool clockwise, uint64_t pix) {
  for (uint32_t i0 = 0; i0 < W; i0 += kBlock) {
    const uint32_t i1 = std::min(W, i0 + kBlock);
    for (uint32_t j0 = 0; j0 < L; j0 += kBlock) {
      const uint32_t j1 = std::min(L, j0 + kBlock);
      for (uint32_t i = i0; i < i1; i++) {
        uint8_t* d = dst + static_cast<uint64_t>(i) * colsize;
        const uint64_t sbit = static_cast<uint64_t>(clockwise ? i : W - 1 - i) * pix;
        for (uint32_t j = j0; j < j1; j++) {
          const uint8_t* s = src + static_cast<uint64_t>(clockwise ? L - 1 - j : j) * rowsize;
          copyBits(d, static_cast<uint64_t>(j) * pix, s, sbit, pix);
        }
      }
    }
  }
}

// The pixels of one row in reverse order into `dst` (a different row).
void reverseRow(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t spp, uint32_t bps) {
  // Pixels move as a unit, so the order of samples within each one is kept: RGB stays RGB.
  const uint64_t pix = static_cast<uint64_t>(spp) * bps;
  if (bps % 8 == 0) {
    const uint64_t bpp = pix / 8;
    if (bpp == 1) {
      for (uint32_t c = 0; c < width; c++) dst[c] = src[width - 1 - c];
    } else if (bpp == 3) {
      for (uint32_t c = 0; c < width; c++) std::memcpy(dst + 3ull * c, src + 3ull * (width - 1 - c), 3);
    } else {
      for (uint32_t c = 0; c < width; c++) std::memcpy(dst + bpp * c, src + bpp * (width - 1 - c), bpp);
    }
    return;
  }
  // The reversed row starts at bit 0, so its padding stays at the end. For ten 1-bit pixels,
  // source bit 9 goes to bit 0 and source bit 0 to bit 9, leaving bits 10 to 15 alone.
  for (uint32_t c = 0; c < width; c++) copyBits(dst, c * pix, src, (width - 1 - static_cast<uint64_t>(c)) * pix, pix);
}

}  // namespace

// The turn goes into a new block, and buf, the sizes and the resolutions change only once it is
// complete. On failure the caller still holds the old block with its contents intact.
bool rotateImage(uint16_t rotation, image_data* img, uint32_t* img_width, uint32_t* img_length, buffinfo& buf) {
  const uint32_t width = *img_width, length = *img_length;
  const uint32_t spp = img->spp, bps = img->bps;
  if (rotation == 0 || rotation == 360) return true;
  if (rotation != 90 && rotation != 180 && rotation != 270) {
    TIFFError("rotateImage", "Invalid rotation angle %u", rotation);
    return false;
  }
  if (!buf.buffer) {
    TIFFError("rotateImage", "Invalid image or buffer pointer");
    return false;
  }
  // The rows of a quarter-turned image hold `length` pixels, hence a second row size. Padding
  // makes the total differ too: 10 by 3 pixels of 1 bit take 3 rows of 2 bytes before the turn and
  // 10 rows of 1 byte after it.
  const uint64_t rowsize = rowBytes(width, spp, bps), colsize = rowBytes(length, spp, bps);
  uint64_t size = 0;
  // The limit is lowered by the slack because allocZeroedBlock adds that on top of the size asked
  // for.
  bool fits = rotation == 180 ? pix::checkedSize({rowsize, length}, &size, pix::kMaxAlloc - kSlack)
                              : pix::checkedSize({colsize, width}, &size, pix::kMaxAlloc - kSlack);
  uint8_t* out = fits ? allocZeroedBlock(size) : nullptr;
  if (!out) {
    TIFFError("rotateImage", "Unable to allocate rotation buffer of %llu bytes", static_cast<unsigned long long>(size));
    return false;
  }
  const uint8_t* src = buf.buffer;
  const uint64_t pix = static_cast<uint64_t>(spp) * bps;
  if (rotation == 180) {
    // A half turn is both mirrors at once: the rows change places top to bottom and each is
    // reversed. The sizes stay as they were.
    for (uint32_t i = 0; i < length; i++)
      reverseRow(src + static_cast<uint64_t>(i) * rowsize, out + static_cast<uint64_t>(length - 1 - i) * rowsize, width,
                 spp, bps);
  } else if (bps % 8 == 0) {
    turnWholeBytes(src, out, width, length, rowsize, colsize, rotation == 90, static_cast<unsigned>(pix / 8));
  } else {
    turnBits(src, out, width, length, rowsize, colsize, rotation == 90, pix);
  }
  // The old block is the source of the copy, so it can go only now. The recorded size must change
  // with the pointer, as growBuffer's callers rely on it describing the current block.
  std::free(buf.buffer);
  buf.buffer = out;
  buf.size = size;
  if (rotation != 180) {
    *img_width = length;
    *img_length = width;
    // The resolutions belong to the axes: 300 across by 600 down becomes 600 across by 300 down.
    std::swap(img->xres, img->yres);
  }
  return true;
}

bool mirrorImage(uint16_t spp, uint16_t bps, uint16_t mirror, uint32_t width, uint32_t length, uint8_t* ibuff) {
  if (mirror < MIRRORAXIS_HORIZ || mirror > MIRRORAXIS_BOTH) {
    TIFFError("mirrorImage", "Invalid mirror axis %u", mirror);
    return false;
  }
  if (!ibuff) {
    TIFFError("mirrorImage", "Invalid image or buffer pointer");
    return false;
  }
  const uint64_t rowsize = rowBytes(width, spp, bps);
  if (mirror == MIRRORAXIS_VERT || mirror == MIRRORAXIS_BOTH) {
    // Half the rows suffice, as each swap settles two. With 5 rows, 0 and 4 then 1 and 3 are
    // exchanged, and row 2 stays.
    for (uint32_t r = 0; r < length / 2; r++)
      std::swap_ranges(ibuff + static_cast<uint64_t>(r) * rowsize, ibuff + static_cast<uint64_t>(r + 1) * rowsize,
                       ibuff + static_cast<uint64_t>(length - 1 - r) * rowsize);
    if (mirror == MIRRORAXIS_VERT) return true;
  }
  const uint64_t pix = static_cast<uint64_t>(spp) * bps;
  if (bps % 8 == 0) {
    const uint64_t bpp = pix / 8;
    for (uint32_t r = 0; r < length; r++) {
      uint8_t* row = ibuff + static_cast<uint64_t>(r) * rowsize;
      for (uint32_t c = 0; c < width / 2; c++)
        std::swap_ranges(row + bpp * c, row + bpp * (c + 1), row + bpp * (width - 1 - c));
    }
    return true;
  }
  // Pixels that share bytes are not swapped in place; reverseRow needs a separate destination, so
  // one spare row serves for the whole image.
  buffinfo line{};
  if (!growBuffer(line, rowsize + 1, true)) {
    TIFFError("mirrorImage", "Unable to allocate mirror line buffer");
    return false;
  }
  for (uint32_t r = 0; r < length; r++) {
    uint8_t* row = ibuff + static_cast<uint64_t>(r) * rowsize;
    // Each row starts from a zeroed line, so the padding after its last pixel is written back as
    // zero.
    std::memset(line.buffer, 0, static_cast<size_t>(rowsize));
    reverseRow(row, line.buffer, width, spp, bps);
    std::memcpy(row, line.buffer, static_cast<size_t>(rowsize));
  }
  releaseBuffer(line);
  return true;
}

bool invertible(uint16_t photometric, uint16_t spp) {
  if (spp != 1) {
    TIFFError("invertImage", "Image inversion not supported for more than one sample per pixel");
    return false;
  }
  // Complementing a sample reverses brightness only where the value is itself a grey level; a
  // palette index would merely select another colour.
  if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK) {
    TIFFError("invertImage", "Only black and white and grayscale images can be inverted");
    return false;
  }
  return true;
}

bool invertImage(uint16_t photometric, uint16_t spp, uint16_t bps, uint32_t width, uint32_t length,
                uint8_t* work_buff) {
  if (!invertible(photometric, spp)) return false;
  if (!work_buff) {
    TIFFError("invertImage", "Invalid crop buffer passed to invertImage");
    return false;
  }
  const uint64_t rowsize = rowBytes(width, spp, bps);
  // Only the samples are changed here; photometric is passed by value, so relabelling is left to
  // the caller. Depths outside this list, such as 12, are refused with the data untouched.
  switch (bps) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32: {
      // The complement of every bit turns each sample v into its maximum
      // minus v, for words as for packed samples; the padding bits at the
      // end of a row stay zero.
      const unsigned pad = static_cast<unsigned>(rowsize * 8 - static_cast<uint64_t>(width) * bps);
      // Ten 1-bit pixels fill 2 bytes with 6 bits over, so keep is 0xC0 and clears those 6 after
      // the complement. The sum leaves out spp because invertible admits only one sample per
      // pixel.
      const uint8_t keep = static_cast<uint8_t>(0xFF << pad);
      for (uint32_t r = 0; r < length; r++) {
        uint8_t* row = work_buff + static_cast<uint64_t>(r) * rowsize;
        for (uint64_t i = 0; i < rowsize; i++) row[i] = static_cast<uint8_t>(~row[i]);
        // A width of zero gives no padding, so the index before the row's start is not formed.
        if (pad) row[rowsize - 1] &= keep;
      }
      return true;
    }
    default:
      TIFFError("invertImage", "Unsupported bit depth %u", bps);
      return false;
  }
}

bool correct_orientation(image_data* img, buffinfo& buf) {
  if (!img || !buf.buffer) {
    TIFFError("correct_orientatin", "Invalid image or buffer pointer");
    return false;
  }
  // The georeferencing moves through the same steps in the same order as the pixels, mirror before
  // turn. The order matters: abc over def with bits 1 and 8 set becomes cba over fed, then rows
  // fc, eb, da.
  if (img->adjustments & 1) pix::geoMirror(img->geo, true, img->width, img->length);
  if (img->adjustments & 2) pix::geoMirror(img->geo, false, img->width, img->length);
  // The two low bits match the MIRRORAXIS values, 3 meaning both, so they pass straight through as
  // the axis.
  if (img->adjustments & 3) {
    if (!mirrorImage(img->spp, img->bps, img->adjustments & 3, img->width, img->length, buf.buffer)) {
      TIFFError("correct_orientation", "Unable to mirror image");
      return false;
    }
  }
  uint16_t angle = 0;
  if (img->adjustments & 8) angle = 90;
  else if (img->adjustments & 16) angle = 180;
  else if (img->adjustments & 32) angle = 270;
  // This must precede rotateImage, which exchanges img->width and img->length through the pointers
  // it is given; geoTurn takes the sizes from before the turn. The angle goes in as quarter turns,
  // 270 as 3.
  if (angle) pix::geoTurn(img->geo, angle / 90, img->width, img->length);
  if (angle && !rotateImage(angle, img, &img->width, &img->length, buf)) {
    TIFFError("correct_orientation", "Unable to rotate image");
    return false;
  }
  // Reached only when every step succeeded. The adjustments field keeps its bits, so a second call
  // would move the pixels again.
  img->orientation = ORIENTATION_TOPLEFT;
  return true;
}

}  // namespace pixtrim
