// Image data: raw copies of Group 4 and deflate data, and the decode,
// convert and re-encode path that runs the library's codecs over the byte
// sink so that only their output lands in the PDF stream.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/codecs.h"
#include "common/memory.h"
#include "common/guards.h"
#include "pixdoc.h"

namespace pixdoc {

// Interleaves `planes` equal planes of `len` bytes in total into dst.
void pxd_sample_planar_separate_to_contig(uint8_t* dst, const uint8_t* src, uint64_t len, uint16_t planes) {
  // Each plane holds stride bytes and single bytes are moved. With len 6 and 3 planes, stride is 2
  // and R0 R1 G0 G1 B0 B1 becomes R0 G0 B0 R1 G1 B1. A remainder of the division is left out, and
  // dst must not overlap src because source bytes are read long after earlier output is written.
  const uint64_t stride = len / planes;
  for (uint64_t i = 0; i < stride; i++)
    for (uint16_t j = 0; j < planes; j++) dst[i * planes + j] = src[i + j * stride];
}

// Reads the same band of rows from each plane and packs the planes one behind the other in
// samples, which must hold spp times stripsize bytes. Returns the total length, or -1 with the
// offending strip number in *failed.
int64_t pxd_read_strip_band(TIFF* input, uint32_t band, uint32_t perplane, uint16_t spp, tmsize_t stripsize,
                            uint8_t* samples, uint32_t* failed) {
  uint64_t soff = 0;
  tmsize_t first = -1;
  for (uint16_t j = 0; j < spp; j++) {
    // Separate planes number their strips one plane after another: with perplane 10, band 3 of
    // three planes is strips 3, 13 and 23.
    const uint32_t s = band + j * perplane;
    const tmsize_t r = pix::readEncodedStrip(input, s, samples + soff, stripsize);
    // A short strip is accepted, as the last band may have fewer rows, but the planes must agree
    // on the length. The interleaving step divides the total evenly by spp, so unequal planes
    // would mix up samples.
    if (r < 0 || (first >= 0 && r != first)) {
      *failed = s;
      return -1;
    }
    first = r;
    soff += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(soff);
}

// Tile counterpart of the strip band reader. It is stricter: a tile is padded to its full size
// even at the image edge, so each plane must decode to exactly tilesize bytes.
bool pxd_read_tile_planes(TIFF* input, uint32_t tile, uint32_t perplane, uint16_t spp, tmsize_t tilesize,
                          uint64_t size, uint8_t* samples, uint32_t* failed) {
  uint64_t soff = 0;
  for (uint16_t j = 0; j < spp; j++) {
    const uint32_t t = tile + j * perplane;
    // Room is tested before the read. soff never passes size because of this same test, so the
    // subtraction cannot wrap.
    if (static_cast<uint64_t>(tilesize) > size - soff ||
        pix::readEncodedTile(input, t, samples + soff, tilesize) != tilesize) {
      *failed = t;
      return false;
    }
    soff += static_cast<uint64_t>(tilesize);
  }
  return true;
}

namespace {

const char* fname(TIFF* t) { return TIFFFileName(t); }

// One raw Group 4 or deflate strip or tile, copied whole.
int64_t raw_copy(PXD* pxd, TIFF* input, TIFF* output, bool tiled, uint32_t index) {
  // The caller must have set tiff_datasize to the exact length of the raw strip or tile, since any
  // other length read below counts as a failure.
  const uint64_t size = static_cast<uint64_t>(pxd->tiff_datasize);
  pix::TiffBuf buf = pxd_alloc_raw(size);
  if (!buf) {
    pxd_fail(pxd, "Can't allocate %llu bytes of memory for %s, %s", static_cast<unsigned long long>(size),
             tiled ? "pxd_readwrite_pdf_image_tile" : "pxd_readwrite_pdf_image", fname(input));
    return 0;
  }
  tmsize_t r = tiled ? TIFFReadRawTile(input, index, buf.get(), static_cast<tmsize_t>(size))
                     : TIFFReadRawStrip(input, index, buf.get(), static_cast<tmsize_t>(size));
  if (r < 0 || static_cast<uint64_t>(r) != size) {
    pxd_fail(pxd, "Error on reading raw %s %u of %s", tiled ? "tile" : "strip", index, fname(input));
    return 0;
  }
  // Raw reads hand over the bytes as stored, without the bit reversal a decoding read would do.
  // The PDF stream needs the most significant bit first, so data stored the other way round is
  // flipped here.
  if (pxd->tiff_fillorder == FILLORDER_LSB2MSB) TIFFReverseBits(buf.get(), static_cast<tmsize_t>(size));
  return pxd_write_out(output, buf.get(), size);
}

// Works in place: pixel i is read at 4*i and written at 3*i, so output never overtakes unread
// input. Returns the new length in bytes.
uint64_t pxd_sample_rgba_to_rgb(uint8_t* data, uint64_t count) {
  // Composite over white without wrapping: a transparent pixel is white,
  // an opaque one unchanged.
  for (uint64_t i = 0; i < count; i++) {
    // Alpha is fetched before the colour loop, because the writes for this pixel may land on bytes
    // of the same four-byte group.
    const unsigned a = data[4 * i + 3];
    for (int c = 0; c < 3; c++) {
      const unsigned v = data[4 * i + c];
      // Adding 127 rounds to nearest. For v 100 and a 128 the sum is 12800 + 32385 + 127 = 45312,
      // which gives 177. The largest sum before division is 255 * 255 + 127, so the result always
      // fits a byte.
      data[3 * i + c] = static_cast<uint8_t>((v * a + 255u * (255u - a) + 127u) / 255u);
    }
  }
  return 3 * count;
}

// Drops the fourth byte without blending, packing the pixels in place. It must run forwards, since
// each write lands at or before the bytes being read.
uint64_t pxd_sample_rgbaa_to_rgb(uint8_t* data, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) {
    data[3 * i] = data[4 * i];
    data[3 * i + 1] = data[4 * i + 1];
    data[3 * i + 2] = data[4 * i + 2];
  }
  return 3 * count;
}

// Packs the 32-bit pixels that TIFFReadRGBAImageOriented produces into RGB bytes within the same
// buffer. The TIFFGet macros pick the channels out of the word by value, so the result does not
// depend on the machine's byte order.
uint64_t pxd_sample_abgr_to_rgb(uint8_t* data, uint64_t count) {
  const uint32_t* px = reinterpret_cast<const uint32_t*>(data);
  for (uint64_t i = 0; i < count; i++) {
    // The whole pixel is copied to a local first, as the three writes may overwrite the word it
    // came from.
    const uint32_t v = px[i];
    data[3 * i] = static_cast<uint8_t>(TIFFGetR(v));
    data[3 * i + 1] = static_cast<uint8_t>(TIFFGetG(v));
    data[3 * i + 2] = static_cast<uint8_t>(TIFFGetB(v));
  }
  return 3 * count;
}

// Flipping the top bit of a and b adds 128 modulo 256: -128 becomes 0, 0 becomes 128 and 127
// becomes 255. L is left alone. A second pass would undo the first, so it must run once per
// buffer.
uint64_t pxd_sample_lab_signed_to_unsigned(uint8_t* data, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) {
    data[3 * i + 1] ^= 0x80;
    data[3 * i + 2] ^= 0x80;
  }
  return 3 * count;
}

// Palette indices of `bits` bits, rows byte-aligned, into colour values.
bool pxd_sample_realize_palette(PXD* pxd, const uint8_t* src, uint64_t srclen, uint8_t* dst, uint32_t w, uint32_t h) {
  const unsigned bits = pxd->tiff_palettebits;
  const unsigned comp = pxd->tiff_samplesperpixel;
  // Rows are rounded up to whole bytes: 5 pixels of 4 bits take (20 + 7) / 8 = 3 bytes. The check
  // that follows refuses a source too short for h such rows before anything is read.
  const uint64_t rowbytes = (static_cast<uint64_t>(w) * bits + 7) / 8;
  if (rowbytes * h > srclen) return false;
  const unsigned maxindex = (1u << bits) - 1;
  const unsigned entries = pxd->pdf_palettesize / comp;
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* row = src + y * rowbytes;
    for (uint32_t x = 0; x < w; x++) {
      unsigned idx;
      if (bits == 8) {
        idx = row[x];
      } else {
        const uint64_t bit = static_cast<uint64_t>(x) * bits;
        // Indices are packed from the high bits down. With 2 bits and x 5, bit is 10, so byte 1 is
        // shifted right by 8 - 2 - 2 = 4 and masked with 3. This relies on a depth that divides 8,
        // so that no index straddles two bytes.
        idx = (row[bit / 8] >> (8 - bits - bit % 8)) & maxindex;
      }
      // An index beyond the palette is drawn with entry 0, which keeps the copy from reading past
      // the table.
      if (idx >= entries) idx = 0;
      memcpy(dst + (static_cast<uint64_t>(y) * w + x) * comp, pxd->pdf_palette + idx * comp, comp);
    }
  }
  return true;
}

// Decoded samples of the current stripped page, or of one tile; the length
// actually read goes to *len.
bool read_strips(PXD* pxd, TIFF* input, uint8_t* buf, uint64_t size, uint64_t* len) {
  const uint32_t nstrips = TIFFNumberOfStrips(input);
  const tmsize_t stripsize = TIFFStripSize(input);
  uint64_t off = 0;
  if (!pix::jbigHeadersFit(input)) {  // the library has been told why
    pxd->pxd_error = PXD_ERR_ERROR;
    return false;
  }
  if (stripsize <= 0) {
    pxd_fail(pxd, "Error on decoding strip %u of %s", 0u, fname(input));
    return false;
  }
  // The worker threads take what they can; the loops below go on from where
  // they stopped, on this handle.
  uint32_t first = 0;
  // On return first is the next strip, or band of strips for separate planes, still to be decoded
  // and off is the number of bytes already in buf. Both loops below depend on the pair matching.
  if (!pxd_decode_strips_parallel(pxd, input, buf, size, &first, &off)) return false;
  if (pxd->tiff_planar == PLANARCONFIG_SEPARATE) {
    const uint16_t spp = pxd->tiff_samplesperpixel;
    // Strips are counted over all planes, so 30 strips of 3 samples make 10 bands.
    const uint32_t perplane = nstrips / spp;
    uint64_t sbytes = 0;
    if (!pix::checkedSize({static_cast<uint64_t>(stripsize), spp}, &sbytes, PXD_MAXBUF)) {
      pxd_fail(pxd, "Can't allocate %llu bytes of memory for pxd_readwrite_pdf_image, %s",
               static_cast<unsigned long long>(sbytes), fname(input));
      return false;
    }
    pix::TiffBuf samples = pxd_alloc_or_fail(pxd, input, sbytes, "pxd_readwrite_pdf_image");
    if (!samples) return false;
    for (uint32_t i = first; i < perplane; i++) {
      uint32_t failed = 0;
      const int64_t band = pxd_read_strip_band(input, i, perplane, spp, stripsize, samples.get(), &failed);
      if (band < 0) {
        pxd_fail(pxd, "Error on decoding strip %u of %s", failed, fname(input));
        return false;
      }
      const uint64_t soff = static_cast<uint64_t>(band);
      // A band is checked against the space left before it is interleaved into buf. Since off
      // never exceeds size, the subtraction cannot wrap.
      if (soff > size - off) {
        pxd_fail(pxd, "Error on decoding strip %u of %s", i, fname(input));
        return false;
      }
      pxd_sample_planar_separate_to_contig(buf + off, samples.get(), soff, spp);
      off += soff;
    }
  } else {
    // The loop also ends once buf is full, so surplus strips are not decoded.
    for (uint32_t i = first; i < nstrips && off < size; i++) {
      const uint64_t room = size - off;
      // The request is cut to the space left: with 1000 bytes free and a strip size of 4096, only
      // 1000 are asked for.
      const tmsize_t want = static_cast<uint64_t>(stripsize) < room ? stripsize : static_cast<tmsize_t>(room);
      tmsize_t r = pix::readEncodedStrip(input, i, buf + off, want);
      if (r < 0) {
        pxd_fail(pxd, "Error on decoding strip %u of %s", i, fname(input));
        return false;
      }
      // Advancing by what was really read, not by the strip size, lets a shorter strip be followed
      // directly by the next and makes *len the true amount of data.
      off += static_cast<uint64_t>(r);
    }
  }
  *len = off;
  return true;
}

// Decodes one tile into buf, interleaving separate planes through a scratch buffer. The tile must
// decode to its full nominal size, and *len is set only on success.
bool read_tile(PXD* pxd, TIFF* input, ttile_t tile, uint8_t* buf, uint64_t size, uint64_t* len) {
  const tmsize_t tilesize = TIFFTileSize(input);
  if (!pix::jbigHeadersFit(input)) {
    pxd->pxd_error = PXD_ERR_ERROR;
    return false;
  }
  if (tilesize <= 0) {
    pxd_fail(pxd, "Error on decoding tile %u of %s", tile, fname(input));
    return false;
  }
  if (pxd->tiff_planar == PLANARCONFIG_SEPARATE) {
    const uint16_t spp = pxd->tiff_samplesperpixel;
    // The tile count of the page serves as the distance between the same tile in neighbouring
    // planes.
    const uint32_t perplane = pxd->tiff_tiles[pxd->pdf_page].tiles_tilecount;
    pix::TiffBuf samples = pxd_alloc_or_fail(pxd, input, size, "pxd_readwrite_pdf_image_tile");
    if (!samples) return false;
    uint32_t failed = 0;
    if (!pxd_read_tile_planes(input, tile, perplane, spp, tilesize, size, samples.get(), &failed)) {
      pxd_fail(pxd, "Error on decoding tile %u of %s", failed, fname(input));
      return false;
    }
    // The plane reader has already proved that spp whole tiles fit into size, so this product also
    // fits buf, which has the same capacity.
    const uint64_t soff = static_cast<uint64_t>(tilesize) * spp;
    pxd_sample_planar_separate_to_contig(buf, samples.get(), soff, spp);
    *len = soff;
    return true;
  }
  tmsize_t r = pix::readEncodedTile(input, tile, buf, static_cast<tmsize_t>(size));
  // The read may use the whole buffer, but a length other than the tile size is still an error,
  // because later steps take the full tile geometry for granted.
  if (r < 0 || r != tilesize) {
    pxd_fail(pxd, "Error on decoding tile %u of %s", tile, fname(input));
    return false;
  }
  *len = static_cast<uint64_t>(r);
  return true;
}

// Applies the page's sample conversions to w x h pixels. May replace the
// buffer; *len is the data length in and out.
bool convert_samples(PXD* pxd, TIFF* input, pix::TiffBuf& buf, uint64_t* len, uint32_t w, uint32_t h, bool tiled) {
  const char* who = tiled ? "pxd_readwrite_pdf_image_tile" : "pxd_readwrite_pdf_image";
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  // Expanding the palette comes first, as it changes the data from packed indices to colour
  // samples. It needs a second buffer because the output can be larger than the input.
  if (pxd->pdf_sample & PXD_SAMPLE_REALIZE_PALETTE) {
    uint64_t n = 0;
    pix::TiffBuf out;
    if (pix::checkedSize({pixels, pxd->tiff_samplesperpixel}, &n, PXD_MAXBUF)) out = pxd_alloc_raw(n);
    if (!out) {
      pxd_fail(pxd, "Can't allocate %llu bytes of memory for %s, %s", static_cast<unsigned long long>(n), who,
               fname(input));
      return false;
    }
    if (!pxd_sample_realize_palette(pxd, buf.get(), *len, out.get(), w, h)) {
      pxd_fail(pxd, "Error on decoding palette image data of %s", fname(input));
      return false;
    }
    // The move releases the index buffer and makes the caller's handle own the colour data, so raw
    // pointers taken from buf earlier are no longer valid.
    buf = std::move(out);
    *len = n;
  }
  if (pxd->pdf_sample & (PXD_SAMPLE_RGBA_TO_RGB | PXD_SAMPLE_RGBAA_TO_RGB)) {
    // Four bytes per pixel must be present before the in-place conversion walks over w * h pixels.
    if (*len < pixels * 4) {
      pxd_fail(pxd, "Error on decoding RGBA image data of %s", fname(input));
      return false;
    }
    *len = (pxd->pdf_sample & PXD_SAMPLE_RGBA_TO_RGB) ? pxd_sample_rgba_to_rgb(buf.get(), pixels)
                                                        : pxd_sample_rgbaa_to_rgb(buf.get(), pixels);
  }
  // This conversion ignores what is in buf and has the library decode the page again from the
  // input, using buf only as the raster. That is why encode_page_image skips read_strips for it.
  if (pxd->pdf_sample & PXD_SAMPLE_YCBCR_TO_RGB) {
    if (tiled) {
      pxd_fail(pxd, "No support for YCbCr to RGB in tile for %s", fname(input));
      return false;
    }
    // The raster takes 4 bytes a pixel although the final RGB needs 3, so tiff_datasize must
    // already allow for the larger figure: a 100 x 100 page needs 40000 bytes here and ends up
    // with 30000.
    if (static_cast<uint64_t>(pxd->tiff_datasize) < pixels * 4) {
      pxd_fail(pxd, "Can't allocate %llu bytes of memory for %s, %s", static_cast<unsigned long long>(pixels * 4), who,
               fname(input));
      return false;
    }
    // The top-left orientation is requested because the library's plain RGBA call puts the bottom
    // row first. The final 0 tells it not to stop at the first decoding error.
    if (!TIFFReadRGBAImageOriented(input, w, h, reinterpret_cast<uint32_t*>(buf.get()), ORIENTATION_TOPLEFT, 0)) {
      pxd_fail(pxd, "Can't use TIFFReadRGBAImageOriented to extract RGB image from %s", fname(input));
      return false;
    }
    *len = pxd_sample_abgr_to_rgb(buf.get(), pixels);
  }
  if (pxd->pdf_sample & PXD_SAMPLE_LAB_SIGNED_TO_UNSIGNED) {
    if (*len < pixels * 3) {
      pxd_fail(pxd, "Error on decoding Lab image data of %s", fname(input));
      return false;
    }
    *len = pxd_sample_lab_signed_to_unsigned(buf.get(), pixels);
  }
  return true;
}

// Closes the gaps left when rows are cut to the edge width. With scanwidth 768 and edgescanwidth
// 300, row 1 moves from 768 to 300 and row 2 from 1536 to 600. Rows go in ascending order so that
// no unread row is overwritten; memmove is needed because a row's old and new places can overlap.
void pxd_tile_collapse_left(uint8_t* buffer, uint64_t scanwidth, uint64_t edgescanwidth, uint32_t tilelength) {
  for (uint32_t r = 0; r < tilelength; r++) memmove(buffer + r * edgescanwidth, buffer + r * scanwidth, edgescanwidth);
}

// The order of the tests matters: samples already converted to RGB must be announced as such, even
// though tiff_photometric may still describe the input.
uint16_t encoder_photometric(const PXD* pxd) {
  if ((pxd->pdf_sample & PXD_SAMPLE_YCBCR_TO_RGB) || pxd->tiff_jpegrgb) return PHOTOMETRIC_RGB;
  if (pxd->pdf_colorspace & PXD_CS_PALETTE) return PHOTOMETRIC_MINISBLACK;  // the codecs see plain indices
  if (pxd->pdf_colorspace & PXD_CS_CMYK) return PHOTOMETRIC_SEPARATED;
  return pxd->tiff_photometric;
}

// Encodes `len` bytes of w x h contiguous pixels as one strip with the
// page's filter; returns the bytes the codec produced.
int64_t encode_image(PXD* pxd, TIFF* input, TIFF* output, uint8_t* data, uint64_t len, uint32_t w, uint32_t h,
                     bool tiled) {
  // The sink is shut while the encoder is opened and set up, so nothing written then reaches the
  // PDF. The failing returns below leave it shut; only the successful ones open it again.
  pxd_disable(output);
  TIFF* enc = pxd_open_encoder(pxd, TIFFFileName(output));
  if (!enc) {
    pxd_fail(pxd, "Can't initialize output descriptor");
    return 0;
  }
  // The context owns the handle from here on, so the early returns need no cleanup. It stays open
  // after success until pxd_write_advance_directory closes it.
  pxd->pdf_encoder.reset(enc);
  TIFFSetField(enc, TIFFTAG_PHOTOMETRIC, encoder_photometric(pxd));
  TIFFSetField(enc, TIFFTAG_BITSPERSAMPLE, pxd->tiff_bitspersample);
  TIFFSetField(enc, TIFFTAG_SAMPLESPERPIXEL, pxd->tiff_samplesperpixel);
  TIFFSetField(enc, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(enc, TIFFTAG_IMAGELENGTH, h);
  // One strip spans the whole image, so that the strip size asked for further down is the size of
  // all the data and a single write encodes it.
  TIFFSetField(enc, TIFFTAG_ROWSPERSTRIP, h);
  TIFFSetField(enc, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(enc, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  bool raw_ycbcr = false;  // YCbCr samples go to the codec as they are
  switch (pxd->pdf_compression) {
    case PXD_COMPRESS_NONE: TIFFSetField(enc, TIFFTAG_COMPRESSION, COMPRESSION_NONE); break;
    case PXD_COMPRESS_G4: TIFFSetField(enc, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4); break;
    case PXD_COMPRESS_JPEG: {
      // Only samples that are still YCbCr take over the input's subsampling and reference levels,
      // since they are stored in that layout and the codec has to read it the same way.
      if (pxd->tiff_photometric == PHOTOMETRIC_YCBCR && !(pxd->pdf_sample & PXD_SAMPLE_YCBCR_TO_RGB) &&
          !pxd->tiff_jpegrgb) {
        uint16_t hs = 0, vs = 0;
        if (TIFFGetField(input, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs) && hs != 0 && vs != 0)
          TIFFSetField(enc, TIFFTAG_YCBCRSUBSAMPLING, hs, vs);
        float* ref = nullptr;
        if (TIFFGetField(input, TIFFTAG_REFERENCEBLACKWHITE, &ref) && ref)
          TIFFSetField(enc, TIFFTAG_REFERENCEBLACKWHITE, ref);
        raw_ycbcr = true;
      }
      // The compression must be set before the JPEG tags that follow, which the library knows only
      // once its JPEG codec has been selected.
      if (!TIFFSetField(enc, TIFFTAG_COMPRESSION, COMPRESSION_JPEG)) {
        pxd_fail(pxd, "Unable to use JPEG compression for input %s and output %s", fname(input),
                 TIFFFileName(output));
        return 0;
      }
      // Mode 0 keeps the quantization and Huffman tables inside the strip, making it a complete
      // JPEG stream that a PDF reader can decode without a separate tables tag.
      TIFFSetField(enc, TIFFTAG_JPEGTABLESMODE, 0);
      if (pxd->pdf_colorspace & (PXD_CS_RGB | PXD_CS_LAB)) {
        // Palette colours change from one pixel to the next; halving the
        // chroma resolution would blend neighbouring entries.
        if (pxd->pdf_sample & PXD_SAMPLE_REALIZE_PALETTE) TIFFSetField(enc, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
        TIFFSetField(enc, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        // RGB mode makes the codec convert the colours itself, whereas raw mode passes on samples
        // that are already YCbCr.
        TIFFSetField(enc, TIFFTAG_JPEGCOLORMODE, raw_ycbcr ? JPEGCOLORMODE_RAW : JPEGCOLORMODE_RGB);
      }
      // Zero leaves the codec's default quality in place.
      if (pxd->pdf_defaultcompressionquality != 0)
        TIFFSetField(enc, TIFFTAG_JPEGQUALITY, static_cast<int>(pxd->pdf_defaultcompressionquality));
      break;
    }
    case PXD_COMPRESS_ZIP:
      // The same deflate stream as code 32946, without the library's
      // warning about the legacy code when the directory is written.
      TIFFSetField(enc, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      // For deflate the level is held in the hundreds: 600 gives level 6, and a value below 100
      // leaves the codec's default.
      if (pxd->pdf_defaultcompressionquality / 100 != 0)
        TIFFSetField(enc, TIFFTAG_ZIPQUALITY, static_cast<int>(pxd->pdf_defaultcompressionquality / 100));
      break;
  }
  // The codec must see exactly the image it was told about (for raw YCbCr
  // the subsampled size of the whole image).
  const tmsize_t need = TIFFStripSize(enc);
  // Too little data is refused, as the codec would read past it. Surplus data is fine and is
  // ignored: a bottom edge tile still carries its padding rows, and only the first h rows are
  // encoded. For raw YCbCr with 2 x 2 subsampling, a 16 x 16 image needs 384 bytes, not 768.
  if (need <= 0 || static_cast<uint64_t>(need) > len) {
    pxd_fail(pxd, "Error on decoding image data of %s: %llu bytes for %llu", fname(input),
             static_cast<unsigned long long>(len), static_cast<unsigned long long>(need > 0 ? need : 0));
    return 0;
  }
  const uint64_t size = static_cast<uint64_t>(need);
  if (pxd->pdf_compression == PXD_COMPRESS_ZIP && pxd_flate_chunked(size)) {
    // One zlib stream of chunks compressed on every processor; the level is
    // what the encoder handle accepted.
    int quality = -1;
    TIFFGetField(enc, TIFFTAG_ZIPQUALITY, &quality);
    const int64_t produced = pxd_write_flate_chunked(pxd, output, data, size, quality);
    pxd_disable(output);
    if (produced < 0) {
      pxd_fail(pxd, tiled ? "Error writing encoded tile to output PDF %s" : "Error writing encoded strip to output PDF %s",
               TIFFFileName(output));
      return 0;
    }
    pxd_enable(output);
    return produced;
  }
  pxd_enable(output);
  // The counter is cleared just before the write, so that it ends up holding only what the codec
  // emitted for this image, which becomes the returned length.
  pxd->outputwritten = 0;
  tmsize_t r = TIFFWriteEncodedStrip(enc, 0, data, static_cast<tmsize_t>(size));
  const int64_t produced = pxd->outputwritten;
  // The sink is shut before the result is examined, so a failed write leaves it shut.
  pxd_disable(output);
  if (r == -1) {
    pxd_fail(pxd, tiled ? "Error writing encoded tile to output PDF %s" : "Error writing encoded strip to output PDF %s",
             TIFFFileName(output));
    return 0;
  }
  pxd_enable(output);
  return produced;
}

// Decodes, converts and encodes a whole page. Any failure returns 0 after the step concerned has
// recorded the error in the context.
int64_t encode_page_image(PXD* pxd, TIFF* input, TIFF* output) {
  const uint64_t size = static_cast<uint64_t>(pxd->tiff_datasize);
  pix::TiffBuf buf = pxd_alloc_or_fail(pxd, input, size, "pxd_readwrite_pdf_image", true);
  if (!buf) return 0;
  // This starting value matters only for YCbCr to RGB, where read_strips is skipped and
  // convert_samples sets the real length.
  uint64_t len = size;
  if (!(pxd->pdf_sample & PXD_SAMPLE_YCBCR_TO_RGB)) {
    if (!read_strips(pxd, input, buf.get(), size, &len)) return 0;
  }
  if (!convert_samples(pxd, input, buf, &len, pxd->tiff_width, pxd->tiff_length, false)) return 0;
  return encode_image(pxd, input, output, buf.get(), len, pxd->tiff_width, pxd->tiff_length, false);
}

int64_t encode_tile_image(PXD* pxd, TIFF* input, TIFF* output, ttile_t tile) {
  const PXD_TILES& tiles = pxd->tiff_tiles[pxd->pdf_page];
  const uint64_t size = static_cast<uint64_t>(pxd->tiff_datasize);
  pix::TiffBuf buf = pxd_alloc_or_fail(pxd, input, size, "pxd_readwrite_pdf_image_tile", true);
  if (!buf) return 0;
  uint64_t len = 0;
  // A negative result is an error and 0 means the tile was not decoded ahead, so it is read here.
  // Otherwise buf and len already hold its samples.
  const int prefetched = pxd_take_prefetched_tile(pxd, input, static_cast<uint32_t>(tile), buf, &len);
  if (prefetched < 0) return 0;
  if (prefetched == 0 && !read_tile(pxd, input, tile, buf.get(), size, &len)) return 0;
  // Conversion runs on the full tile, padding included, because the samples are still laid out at
  // the full tile width. Cutting to the edge comes afterwards.
  if (!convert_samples(pxd, input, buf, &len, tiles.tiles_tilewidth, tiles.tiles_tilelength, true)) return 0;
  const bool right = pxd_tile_is_right_edge(tiles, tile);
  const bool bottom = pxd_tile_is_bottom_edge(tiles, tile);
  const uint32_t w = right ? tiles.tiles_edgetilewidth : tiles.tiles_tilewidth;
  const uint32_t h = bottom ? tiles.tiles_edgetilelength : tiles.tiles_tilelength;
  if (right && pxd->tiff_photometric == PHOTOMETRIC_YCBCR && !pxd->tiff_jpegrgb &&
      !(pxd->pdf_sample & PXD_SAMPLE_YCBCR_TO_RGB)) {
    // Subsampled samples come in blocks, not rows; they cannot be cut to
    // the edge width.
    uint16_t hs = 1, vs = 1;
    // The defaulted getter matters: a file without the tag has 2 x 2 subsampling by the TIFF
    // standard, not the 1 x 1 set above.
    TIFFGetFieldDefaulted(input, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs);
    if (hs != 1 || vs != 1) {
      pxd_fail(pxd, "No support for YCbCr to RGB in tile for %s", fname(input));
      return 0;
    }
  }
  if (right) {
    // Row sizes of the converted samples, not of the input's.
    const uint64_t bitspp = static_cast<uint64_t>(pxd->tiff_samplesperpixel) * pxd->tiff_bitspersample;
    // For a 256 pixel wide RGB tile of 8 bits, of which 100 columns are used, scan is 768 and edge
    // is 300. At 1 bit a pixel the edge row would be (100 + 7) / 8 = 13 bytes.
    const uint64_t scan = (tiles.tiles_tilewidth * bitspp + 7) / 8;
    const uint64_t edge = (w * bitspp + 7) / 8;
    if (scan * tiles.tiles_tilelength > len) {
      pxd_fail(pxd, "Error on decoding tile %u of %s", tile, fname(input));
      return 0;
    }
    pxd_tile_collapse_left(buf.get(), scan, edge, tiles.tiles_tilelength);
    // All rows were collapsed, including padding below a bottom edge, so the length counts the
    // full tile height. encode_image then takes just the rows it needs.
    len = edge * tiles.tiles_tilelength;
  }
  return encode_image(pxd, input, output, buf.get(), len, w, h, true);
}

}  // namespace

// Reports a message and marks the context as failed. It returns false for bool callers; functions
// that return a byte count call it and then return 0 themselves.
bool pxd_fail(PXD* pxd, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  // Long messages are cut to 1023 characters and stay terminated.
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s" so that a percent sign in a file name is not taken for a
  // format directive.
  TIFFError("pixdoc", "%s", msg);
  pxd->pxd_error = PXD_ERR_ERROR;
  return false;
}

// Writes the page's image data and returns the number of bytes. Raw transcoding copies Group 4 and
// deflate from strip 0 alone, so the page's data must all be there; other raw data goes to the
// JPEG routine.
int64_t pxd_readwrite_pdf_image(PXD* pxd, TIFF* input, TIFF* output) {
  if (pxd->pdf_transcode == PXD_TRANSCODE_RAW) {
    if (pxd->pdf_compression == PXD_COMPRESS_G4 || pxd->pdf_compression == PXD_COMPRESS_ZIP)
      return raw_copy(pxd, input, output, false, 0);
    return pxd_readwrite_jpeg_image(pxd, input, output);
  }
  return encode_page_image(pxd, input, output);
}

// Unlike the page version, the choice between copying and encoding is made for each tile, so one
// page can mix both.
int64_t pxd_readwrite_pdf_image_tile(PXD* pxd, TIFF* input, TIFF* output, ttile_t tile) {
  if (!pxd_tile_reencoded(pxd, tile)) {
    if (pxd->pdf_compression == PXD_COMPRESS_JPEG) return pxd_readwrite_jpeg_tile(pxd, input, output, tile);
    return raw_copy(pxd, input, output, true, tile);
  }
  return encode_tile_image(pxd, input, output, tile);
}

// The next image starts on a fresh handle; the one just used writes its
// directory into the disabled sink as it closes.
void pxd_write_advance_directory(PXD* pxd, TIFF* output) {
  // Nothing to close when no encoder is held, and the sink's state is then left untouched.
  if (!pxd->pdf_encoder) return;
  // The sink has to be shut before the reset, or the directory written on closing would land in
  // the PDF. It is opened again for whatever is written next.
  pxd_disable(output);
  pxd->pdf_encoder.reset();
  pxd_enable(output);
}

}  // namespace pixdoc
