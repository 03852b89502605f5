// Output: which file and which directory each result goes to (export
// modes, numbered names, page sections), the output tags, and the writers
// that move canonical rows into strips or tiles, contiguous or separate.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/tagcopy.h"
#include "common/util.h"
#include "pixtrim.h"

namespace {

// Turns finished pixel buffers into TIFF directories. writeSelections asks update_output_file for
// an open handle in os.out and then calls writeCroppedImage, while writeImageSections cuts each
// section into a reused buffer and writes to the handle it is given. Both paths meet in
// writeDirectory, which sets the tags first, then picks one of four buffer writers by layout, and
// commits the directory last. Settings still at their "not chosen" value are filled in from the
// input and stored in the program-wide variables, so they hold for later directories until
// something resets them. This counter likewise lives across calls, which keeps numbered names from
// repeating within a run.
int outputFileCounter = 0;  // numbered files of the run, all inputs together

// These tags describe YCbCr samples, so writeDirectory leaves them out when it stores the decoded
// samples as RGB.
bool ycbcrOnlyTag(uint16_t tag) {
  return tag == TIFFTAG_YCBCRCOEFFICIENTS || tag == TIFFTAG_YCBCRSUBSAMPLING || tag == TIFFTAG_YCBCRPOSITIONING ||
         tag == TIFFTAG_REFERENCEBLACKWHITE;
}

// ------------------------------------------------------------ buffer writers

int writeBufferToContigStrips(TIFF* out, const uint8_t* buf, uint32_t length, uint64_t rowsize) {
  // An unset RowsPerStrip defaults to the largest 32-bit value, and the clamp below turns that
  // into one strip. The clamp also rules out zero, which would keep the row loop from advancing.
  uint32_t rps = length;
  TIFFGetFieldDefaulted(out, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > length) rps = length;
  uint32_t strip = 0;
  for (uint64_t row = 0; row < length; row += rps, strip++) {
    // The last strip holds just the rows that are left: 100 rows at 32 per strip give 32, 32, 32
    // and 4. Rows are already packed as the library expects, so strips are written straight from
    // the caller's buffer without a copy.
    uint64_t rows = std::min<uint64_t>(rps, length - row);
    if (TIFFWriteEncodedStrip(out, strip, const_cast<uint8_t*>(buf + row * rowsize),
                              static_cast<tmsize_t>(rows * rowsize)) < 0) {
      TIFFError(TIFFFileName(out), "Error, can't write strip %u", strip);
      return 1;
    }
  }
  return 0;
}

int writeBufferToSeparateStrips(TIFF* out, const uint8_t* buf, uint32_t length, uint32_t width, uint16_t spp,
                                uint16_t bps, uint64_t rowsize) {
  uint32_t rps = length;
  TIFFGetFieldDefaulted(out, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps == 0 || rps > length) rps = length;
  // A plane row holds one sample per pixel and is rounded up to whole bytes on its own: 10 pixels
  // of 4 bits take 5 bytes, whatever spp is.
  const uint64_t prow = rowBytes(width, 1, bps);
  buffinfo work{};
  // Sized for a full strip once and reused for all planes. From here on errors set status and fall
  // through to the release at the end rather than returning.
  if (!growBuffer(work, prow * rps, true)) return 1;
  // Not reset between planes, because a separate layout numbers all strips of the first sample,
  // then all of the second. With 100 rows at 32 per strip, sample 0 uses strips 0 to 3 and sample
  // 1 starts at strip 4.
  uint32_t strip = 0;
  int status = 0;
  for (uint16_t s = 0; s < spp && status == 0; s++) {
    for (uint64_t row = 0; row < length; row += rps, strip++) {
      uint64_t rows = std::min<uint64_t>(rps, length - row);
      // Clears what the previous strip left, so bits that the extraction does not fill, such as
      // padding at a row's end, come out as zero.
      std::memset(work.buffer, 0, static_cast<size_t>(prow * rows));
      for (uint64_t r = 0; r < rows; r++)
        extractSamplePlane(work.buffer + r * prow, buf + (row + r) * rowsize, width, s, spp, bps);
      if (dump.outfile && dump.level == 4) {
        dump_info(dump.outfile, dump.format, "extractContigSamplesToBuffer", "Sample %d, %llu rows", s + 1,
                  static_cast<unsigned long long>(rows));
        dump_buffer(dump.outfile, dump.format, static_cast<uint32_t>(rows), static_cast<uint32_t>(prow),
                    static_cast<uint32_t>(row), work.buffer);
      }
      if (dump.outfile && dump.level == 1) {
        dump_info(dump.outfile, dump.format, "",
                  "Sample %2d, Strip: %2u, bytes: %4llu, Row %4llu, bytes: %4llu, Input offset: %6llu", s + 1, strip,
                  static_cast<unsigned long long>(rows * prow), static_cast<unsigned long long>(row + 1),
                  static_cast<unsigned long long>(prow), static_cast<unsigned long long>(row * rowsize));
        dump_buffer(dump.outfile, dump.format, static_cast<uint32_t>(rows), static_cast<uint32_t>(prow),
                    static_cast<uint32_t>(row), work.buffer);
      }
      if (TIFFWriteEncodedStrip(out, strip, work.buffer, static_cast<tmsize_t>(rows * prow)) < 0) {
        TIFFError(TIFFFileName(out), "Error, can't write strip %u", strip);
        status = 1;
        // Leaves the row loop only; the status test in the outer loop then stops the remaining
        // samples.
        break;
      }
    }
  }
  releaseBuffer(work);
  return status;
}

struct OutTiles {
  uint32_t tw, tl;
  uint64_t tilesize, tilerow;
};

// Reads the tile geometry back from the output, so the tile tags, sample layout and compression
// must already be set. Pass the full spp for contiguous tiles and 1 for separate ones, since a
// separate tile row holds a single sample.
bool outTiles(TIFF* out, uint32_t spp, uint16_t bps, OutTiles* t) {
  t->tw = t->tl = 0;
  TIFFGetField(out, TIFFTAG_TILEWIDTH, &t->tw);
  TIFFGetField(out, TIFFTAG_TILELENGTH, &t->tl);
  tmsize_t ts = TIFFTileSize(out), tr = TIFFTileRowSize(out);
  if (t->tw == 0 || t->tl == 0 || ts <= 0 || tr <= 0) return false;
  t->tilerow = static_cast<uint64_t>(tr);
  t->tilesize = static_cast<uint64_t>(ts);
  // The writers place rows at multiples of tilerow, so the library's row size has to equal the
  // canonical one: 256 pixels of 3 samples at 8 bits must give 768. The second test guarantees
  // that tl such rows fit in a buffer of tilesize bytes.
  return t->tilerow == rowBytes(t->tw, spp, bps) && t->tilesize >= t->tilerow * t->tl;
}

int writeBufferToContigTiles(TIFF* out, const uint8_t* buf, uint32_t length, uint32_t width, uint16_t spp,
                             uint16_t bps, uint64_t rowsize) {
  OutTiles t;
  if (!outTiles(out, spp, bps, &t)) {
    TIFFError("writeBufferToContigTiles", "Invalid output tile geometry");
    return 1;
  }
  buffinfo tile{};
  if (!growBuffer(tile, t.tilesize, true)) return 1;
  // Bits per pixel with all samples together. Source columns are addressed in bits because a tile
  // may begin in the middle of a byte when pixels are not whole bytes.
  const uint64_t pix = static_cast<uint64_t>(spp) * bps;
  int status = 0;
  for (uint64_t row = 0; row < length && status == 0; row += t.tl) {
    // Tiles at the bottom and right cover fewer image rows or columns, yet a full tilesize is
    // still written. An image 300 wide with 256-pixel tiles has ncol 256 and then 44.
    uint64_t nrow = std::min<uint64_t>(t.tl, length - row);
    for (uint64_t col = 0; col < width; col += t.tw) {
      uint64_t ncol = std::min<uint64_t>(t.tw, width - col);
      // Edge tiles are padded with zeros, not with the previous tile.
      if (nrow < t.tl || ncol < t.tw) std::memset(tile.buffer, 0, static_cast<size_t>(t.tilesize));
      // Each row goes to the start of its own tile row. With 3 samples of 8 bits, column 256
      // starts at bit 6144, which is byte 768 of the source row.
      for (uint64_t r = 0; r < nrow; r++)
        copyBits(tile.buffer + r * t.tilerow, 0, buf + (row + r) * rowsize, col * pix, ncol * pix);
      if (dump.outfile && dump.level == 4) {
        dump_info(dump.outfile, dump.format, "extractContigSamplesToTileBuffer", "Sample %d, %llu rows", 1,
                  static_cast<unsigned long long>(nrow));
        dump_buffer(dump.outfile, dump.format, static_cast<uint32_t>(nrow), static_cast<uint32_t>(t.tilerow),
                    static_cast<uint32_t>(row), tile.buffer);
      }
      if (TIFFWriteTile(out, tile.buffer, static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, 0) < 0) {
        TIFFError("writeBufferToContigTiles", "Cannot write tile at %lu %lu", static_cast<unsigned long>(col),
                  static_cast<unsigned long>(row));
        status = 1;
        // Ends this row of tiles; the status test in the outer loop ends the rest, and the tile
        // buffer is still released.
        break;
      }
    }
  }
  releaseBuffer(tile);
  return status;
}

int writeBufferToSeparateTiles(TIFF* out, const uint8_t* buf, uint32_t length, uint32_t width, uint16_t spp,
                               uint16_t bps, uint64_t rowsize) {
  OutTiles t;
  // Asks for the geometry of one sample, since each tile written here carries a single plane.
  if (!outTiles(out, 1, bps, &t)) {
    TIFFError("writeBufferToSeparateTiles", "Invalid output tile geometry");
    return 1;
  }
  buffinfo tile{};
  if (!growBuffer(tile, t.tilesize, true)) return 1;
  const uint64_t pix = static_cast<uint64_t>(spp) * bps;
  int status = 0;
  for (uint64_t row = 0; row < length && status == 0; row += t.tl) {
    uint64_t nrow = std::min<uint64_t>(t.tl, length - row);
    for (uint64_t col = 0; col < width && status == 0; col += t.tw) {
      uint64_t ncol = std::min<uint64_t>(t.tw, width - col);
      // All planes of one tile position are written before moving to the next position. The
      // library works out the tile index from column, row and sample, so no running counter is
      // needed as in the strip writer.
      for (uint16_t s = 0; s < spp; s++) {
        // The buffer is shared by all samples and positions, so it is cleared every time;
        // otherwise edge tiles would carry pixels of an earlier plane.
        std::memset(tile.buffer, 0, static_cast<size_t>(t.tilesize));
        for (uint64_t r = 0; r < nrow; r++) {
          const uint8_t* src = buf + (row + r) * rowsize;
          uint8_t* dst = tile.buffer + r * t.tilerow;
          // With whole-byte samples the tile's first pixel lies on a byte boundary, so the plane
          // extractor can start there directly.
          if (bps % 8 == 0) {
            extractSamplePlane(dst, src + col * pix / 8, static_cast<uint32_t>(ncol), s, spp, bps);
          } else {
            // Otherwise the first pixel may fall inside a byte, and samples are moved one at a
            // time by bit position. With spp 3 and bps 4, pixel 1 of sample 2 is read at bit 1 *
            // 12 + 8 = 20 and stored at bit 4 of the plane row.
            for (uint64_t c = 0; c < ncol; c++)
              putBits(dst, c * bps, bps, getBits(src, (col + c) * pix + static_cast<uint64_t>(s) * bps, bps));
          }
        }
        if (dump.outfile && dump.level == 4) {
          dump_info(dump.outfile, dump.format, "extractContigSamplesToTileBuffer", "Sample %d, %llu rows", s + 1,
                    static_cast<unsigned long long>(nrow));
          dump_buffer(dump.outfile, dump.format, static_cast<uint32_t>(nrow), static_cast<uint32_t>(t.tilerow),
                      static_cast<uint32_t>(row), tile.buffer);
        }
        if (TIFFWriteTile(out, tile.buffer, static_cast<uint32_t>(col), static_cast<uint32_t>(row), 0, s) < 0) {
          TIFFError("writeBufferToseparateTiles", "Cannot write tile at %lu %lu sample %lu",
                    static_cast<unsigned long>(col), static_cast<unsigned long>(row), static_cast<unsigned long>(s));
          status = 1;
          // Leaves the sample loop; both outer loops test status and stop as well.
          break;
        }
      }
    }
  }
  releaseBuffer(tile);
  return status;
}

// ------------------------------------------------------------ one directory

struct DirectoryKind {
  // Also decides which other members count: hres and vres are read for sections alone, total_pages
  // for other images alone, and pagenum of a section serves only messages.
  bool section;  // a page section: resolution and page number rules differ
  uint32_t pagenum, total_pages;
  double hres, vres;
};

// Builds one complete directory in `out` and returns 0, or -1 on failure. The buffer must hold
// `length` canonical rows of `width` pixels in the spp and bps of img. A failure can come after
// tags or even strips were set, so the caller must not go on using the handle as if it were empty;
// abandonOutput exists for that state.
int writeDirectory(TIFF* in, TIFF* out, image_data* img, uint32_t width, uint32_t length, const uint8_t* buf,
                   const DirectoryKind& kind) {
  const char* module = kind.section ? "writeSingleSection" : "writeCroppedImage";
  uint16_t input_photometric = PHOTOMETRIC_MINISBLACK, input_compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &input_photometric);
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &input_compression);
  const uint16_t spp = img->spp, bps = img->bps;

  // Size and sample layout come first because the default strip and tile sizes, and later the tile
  // geometry check, are computed from them.
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, length);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spp);

  // 0xFFFF means no scheme was chosen, so the input's is taken. Old-style JPEG can be read but not
  // written by the library and becomes the current JPEG scheme.
  if (compression == 0xFFFF) compression = input_compression == COMPRESSION_OJPEG ? COMPRESSION_JPEG : input_compression;
  // Must precede the codec tags further down: the library knows tags such as JPEG quality or
  // predictor only after their codec has been selected.
  TIFFSetField(out, TIFFTAG_COMPRESSION, compression);

  const bool logOut = compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24;
  const bool logIn = input_compression == COMPRESSION_SGILOG || input_compression == COMPRESSION_SGILOG24;
  if (compression == COMPRESSION_JPEG) {
    if (input_photometric == PHOTOMETRIC_PALETTE || input_photometric == PHOTOMETRIC_MASK) {
      TIFFError(module, "JPEG compression cannot be used with %s image data",
                input_photometric == PHOTOMETRIC_PALETTE ? "palette" : "mask");
      return -1;
    }
    // The buffer holds RGB here. Declaring YCbCr lets the codec convert while compressing, whereas
    // the other colour mode stores the RGB samples unconverted.
    if (input_photometric == PHOTOMETRIC_RGB)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC,
                   choice.jpegcolormode == JPEGCOLORMODE_RGB ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    else if (img->rgb_from_ycbcr)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    else
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, img->photometric);
  } else if (logOut || (!kind.section && logIn)) {
    // Log-encoded data with one sample per pixel carry luminance alone; more samples mean
    // luminance with colour.
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_LOGL : PHOTOMETRIC_LOGLUV);
  } else if (img->rgb_from_ycbcr) {
    // JPEG YCbCr data were delivered as RGB; other codecs store them so.
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  } else {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, img->photometric);
  }
  // Log samples make no sense to an ordinary codec, so they are refused unless the output is one
  // of the two SGILOG schemes.
  if ((input_photometric == PHOTOMETRIC_LOGL || input_photometric == PHOTOMETRIC_LOGLUV) && !logOut) {
    TIFFError(module, "LogL and LogLuv source data require MVG_LOG or MVG_LOG24 compression");
    return -1;
  }

  // Zero means no bit order was requested, and the input's tag is carried over if present.
  if (fillorder != 0) TIFFSetField(out, TIFFTAG_FILLORDER, fillorder);
  else pix::cpTag(in, out, TIFFTAG_FILLORDER, 1, TIFF_SHORT);
  TIFFSetField(out, TIFFTAG_ORIENTATION, img->orientation);

  // -1 means neither strips nor tiles were requested, so the output follows the input's
  // organisation.
  if (outtiled == -1) outtiled = TIFFIsTiled(in) ? 1 : 0;
  if (outtiled) {
    uint32_t tw = tilewidth, tl = tilelength;
    if (tw == 0) TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
    if (tl == 0) TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
    // The library replaces zero sizes by its default and rounds both up to multiples of 16.
    // Sections pass through here even when a size was given, so a width of 100 becomes 112; other
    // images keep non-zero sizes as they are.
    if (tw == 0 || tl == 0 || kind.section) TIFFDefaultTileSize(out, &tw, &tl);
    TIFFSetField(out, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(out, TIFFTAG_TILELENGTH, tl);
  } else {
    uint32_t rps = rowsperstrip;
    if (rps == 0) {
      rps = img->input_rowsperstrip;
      // A tiled input has no useful strip height, so the library suggests one from the row size
      // already described by the tags.
      if (TIFFIsTiled(in) || rps == 0) rps = TIFFDefaultStripSize(out, 0);
      // JPEG keeps a height beyond the image, since its strips are built from whole blocks of
      // rows. The strip writers clamp their own copy, so no row past the buffer is read.
      if (compression != COMPRESSION_JPEG && rps > length) rps = length;
    }
    // The largest 32-bit value stands for "everything in one strip" and is replaced by the real
    // height.
    if (rps == 0xFFFFFFFFu) rps = length;
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
  }

  // 0xFFFF means no layout was chosen. The buffers are contiguous either way; this setting decides
  // whether the writers split them into planes.
  if (config == 0xFFFF) TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &config);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, config);

  // ExtraSamples before TransferFunction: the output then reads only the
  // tables its colour channels need.
  pix::cpTag(in, out, TIFFTAG_EXTRASAMPLES, pix::kArray, TIFF_SHORT);
  if (spp <= 4) pix::cpTag(in, out, TIFFTAG_TRANSFERFUNCTION, 4, TIFF_SHORT);
  pix::cpTag(in, out, TIFFTAG_COLORMAP, 4, TIFF_SHORT);

  switch (compression) {
    case COMPRESSION_JPEG:
      if (bps % 8 != 0 && bps % 12 != 0) {
        TIFFError(module, "JPEG compression requires 8 or 12 bits per sample");
        return -1;
      }
      TIFFSetField(out, TIFFTAG_JPEGQUALITY, choice.quality);
      // Buffer rows reach the codec as RGB, so when the photometric tag says YCbCr the library
      // does the conversion itself.
      TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      break;
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      // 0xFFFF marks a predictor that was not given; the input's is then kept.
      if (predictor != 0xFFFF) TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
      else pix::cpTag(in, out, TIFFTAG_PREDICTOR, 1, TIFF_SHORT);
      break;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      // The fax schemes code runs of black and white and cannot represent more than one bit per
      // sample.
      if (bps != 1) {
        TIFFError(module, "Group 3/4 compression is not usable with bps > 1");
        return -1;
      }
      if (compression == COMPRESSION_CCITTFAX3) {
        if (g3opts != 0xFFFFFFFFu) TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, g3opts);
        else pix::cpTag(in, out, TIFFTAG_GROUP3OPTIONS, 1, TIFF_LONG);
      } else {
        pix::cpTag(in, out, TIFFTAG_GROUP4OPTIONS, 1, TIFF_LONG);
      }
      pix::cpTag(in, out, TIFFTAG_BADFAXLINES, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_CLEANFAXDATA, 1, TIFF_SHORT);
      pix::cpTag(in, out, TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_FAXRECVPARAMS, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_FAXRECVTIME, 1, TIFF_LONG);
      pix::cpTag(in, out, TIFFTAG_FAXSUBADDRESS, 1, TIFF_ASCII);
      break;
    default:
      break;
  }

  {
    uint32_t len32 = 0;
    void* data = nullptr;  // borrowed from the input's directory
    if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &len32, &data)) TIFFSetField(out, TIFFTAG_ICCPROFILE, len32, data);
  }
  {
    uint16_t ninks = 0;
    // Ink names are copied only when the input states how many inks there are, and that count is
    // set first.
    if (TIFFGetField(in, TIFFTAG_NUMBEROFINKS, &ninks)) {
      TIFFSetField(out, TIFFTAG_NUMBEROFINKS, ninks);
      pix::cpInkNames(in, out);
    }
  }
  {
    uint16_t pg0, pg1;
    // A page number is written only if the input has one. The tag holds two 16-bit values, hence
    // the limits: page 70000 is stored as 65535.
    if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &pg0, &pg1)) {
      if (!kind.section) {
        TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(std::min<uint32_t>(kind.pagenum, 0xFFFF)),
                     static_cast<uint16_t>(std::min<uint32_t>(kind.total_pages, 0xFFFF)));
      } else if (pageNum < 0) {
        TIFFSetField(out, TIFFTAG_PAGENUMBER, pg0, pg1);
      } else {
        // A non-negative pageNum numbers sections consecutively across calls, since it is
        // program-wide. The total is written as 0, which the format defines as unknown.
        TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pageNum++), static_cast<uint16_t>(0));
      }
    }
  }

  // With JPEG output the samples become YCbCr again and those tags still apply; with other codecs
  // the stored data are RGB.
  const bool dropYCbCr = img->rgb_from_ycbcr && compression != COMPRESSION_JPEG;
  for (const pix::cpTagRec& p : pix::kCopyTags) {
    if (p.tag == TIFFTAG_EXTRASAMPLES) continue;  // set above
    if (dropYCbCr && ycbcrOnlyTag(p.tag)) continue;
    pix::cpTag(in, out, p.tag, p.count, p.type);
  }
  // Set after the copy loop so that the resolution computed for the page wins over one copied from
  // the input.
  if (kind.section) {
    TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<float>(kind.hres));
    TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<float>(kind.vres));
  }

  // Must describe the rows of `buf` exactly, because all four writers step through the buffer by
  // this amount.
  const uint64_t rowsize = rowBytes(width, spp, bps);
  const bool separate = config != PLANARCONFIG_CONTIG;
  int failed;
  const char* what;
  if (!outtiled) {
    what = separate ? "Unable to write separate strip data for page %d" : "Unable to write contiguous strip data for page %d";
    failed = separate ? writeBufferToSeparateStrips(out, buf, length, width, spp, bps, rowsize)
                      : writeBufferToContigStrips(out, buf, length, rowsize);
  } else {
    what = separate ? "Unable to write separate tile data for page %d" : "Unable to write contiguous tile data for page %d";
    failed = separate ? writeBufferToSeparateTiles(out, buf, length, width, spp, bps, rowsize)
                      : writeBufferToContigTiles(out, buf, length, width, spp, bps, rowsize);
  }
  if (failed) {
    // A directory without its data is not written at all.
    TIFFError(nullptr, what, static_cast<int>(kind.pagenum));
    return -1;
  }
  // Comes after the pixel data so that the directory records where the strips or tiles were
  // placed. On success the handle is ready for the tags of the next directory.
  if (!TIFFWriteDirectory(out)) {
    if (!kind.section) TIFFError(nullptr, "Failed to write IFD for page number %d", static_cast<int>(kind.pagenum));
    return -1;
  }
  return 0;
}

// Splits a name so that a number can go before the extension. "scan.tiff" gives "scan" and
// ".tiff"; a name without a known extension is returned whole, with ".tiff" to append.
std::string lastComponentStem(const std::string& name, std::string* ext) {
  size_t base = name.rfind('/');
  // The search starts after the last slash, so a directory such as "set.tif/" is not taken for the
  // extension.
  base = base == std::string::npos ? 0 : base + 1;
  size_t at = name.find(".tif", base);
  if (at != std::string::npos) {
    *ext = (at + 4 < name.size() && name[at + 4] == 'f') ? ".tiff" : ".tif";
    return name.substr(0, at);
  }
  at = name.find(".TIF", base);
  if (at != std::string::npos) {
    *ext = ".TIF";
    return name.substr(0, at);
  }
  *ext = ".tiff";
  return name;
}

}  // namespace

bool isInputFile(const output_state& os, const char* name) {
  struct stat st;
  // A name that cannot be examined, usually because nothing exists there yet, matches no input.
  if (stat(name, &st) != 0) return false;
  // Comparing device and inode instead of names also catches links and different spellings of the
  // same path.
  for (const auto& id : *os.inputs)
    if (id.first == static_cast<uint64_t>(st.st_dev) && id.second == static_cast<uint64_t>(st.st_ino)) {
      TIFFError("update_output_file", "Output file %s is one of the input files; refusing to overwrite it", name);
      return true;
    }
  return false;
}

void abandonOutput(output_state& os) {
  if (!os.out) return;
  // Closing flushes a pending directory unless the handle is read-only, so the mode is switched
  // first. Directories committed earlier stay in the file.
  TIFFSetMode(os.out, O_RDONLY);
  TIFFClose(os.out);
  // Makes a repeated call do nothing and lets update_output_file open a new file.
  os.out = nullptr;
}

// Makes os.out ready for the next image; returns 0, or 1 when no file could be opened. With
// autoindex each call closes the current file and starts another. Without it the first call opens
// the file and later calls advance the page counter.
int update_output_file(output_state& os, int autoindex) {
  if (autoindex && os.out) {
    TIFFClose(os.out);
    // Cleared at once, so a failure further down does not leave a closed handle in os.out.
    os.out = nullptr;
  }
  if (os.out) {
    os.page++;
    return 0;
  }
  std::string name = os.outname;
  if (autoindex) {
    outputFileCounter++;
    std::string ext;
    std::string stem = lastComponentStem(os.outname, &ext);
    char num[32];
    // Three digits are a minimum: "scan.tif" gives "scan-007.tif" for the seventh file, and the
    // thousandth simply becomes "scan-1000.tif".
    std::snprintf(num, sizeof num, "-%03d", outputFileCounter);
    name = stem + num + ext;
  }
  // Has to come before the open, because opening for writing would already truncate an input.
  if (isInputFile(os, name.c_str())) return 1;
  os.out = TIFFOpen(name.c_str(), output_mode);
  if (!os.out) {
    TIFFError("update_output_file", "Unable to open output file %s\n", name.c_str());
    return 1;
  }
  os.page = 0;
  return 0;
}

int writeCroppedImage(TIFF* in, TIFF* out, image_data* img, uint32_t width, uint32_t length, uint8_t* crop_buff,
                      uint32_t pagenum, uint32_t total_pages) {
  DirectoryKind kind{false, pagenum, total_pages, 0.0, 0.0};
  return writeDirectory(in, out, img, width, length, crop_buff, kind);
}

// Files are opened as the export mode demands. WRITE_OPEN_FAILED says that no output was
// available, WRITE_FAILED that a directory could not be completed; the first error ends the work
// and a failed write leaves os.out open.
int writeSelections(TIFF* in, output_state& os, crop_mask* cps, image_data* img, buffinfo* seg_buffs,
                    uint32_t total_pages) {
  auto write = [&](uint32_t w, uint32_t l, uint8_t* buf, uint32_t total) {
    if (writeCroppedImage(in, os.out, img, w, l, buf, os.page, total) != 0) {
      TIFFError("writeRegions", "Unable to write new image");
      return WRITE_FAILED;
    }
    return WRITE_OK;
  };
  switch (cps->exp_mode) {
    case EXPORT_COMBINED:
    case EXPORT_IMAGE:
      // Both modes write one composite image from the first buffer; EXPORT_IMAGE starts a numbered
      // file for it, EXPORT_COMBINED keeps adding to the same file.
      if (update_output_file(os, cps->exp_mode == EXPORT_IMAGE) != 0) return WRITE_OPEN_FAILED;
      return write(cps->combined_width, cps->combined_length, seg_buffs[0].buffer, total_pages);
    case EXPORT_DIVIDED:
    case EXPORT_MULTIPLE: {
      if (update_output_file(os, cps->exp_mode == EXPORT_MULTIPLE) != 0) return WRITE_OPEN_FAILED;
      // In divided mode every input page contributes all selections to one file, so 3 pages with 4
      // selections give 12. The product is formed in 64 bits and limited before it is passed on.
      uint64_t total = cps->exp_mode == EXPORT_DIVIDED ? static_cast<uint64_t>(total_pages) * cps->selections
                                                        : cps->selections;
      for (int i = 0; i < cps->selections; i++) {
        const region& r = cps->regionlist[i];
        int st = write(r.width, r.length, seg_buffs[i].buffer, static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
        if (st != WRITE_OK) return st;
      }
      return WRITE_OK;
    }
    case EXPORT_SEPARATED:
      for (int i = 0; i < cps->selections; i++) {
        // Called inside the loop, so each selection gets a numbered file of its own, with page 0
        // and a total of 1.
        if (update_output_file(os, 1) != 0) return WRITE_OPEN_FAILED;
        const region& r = cps->regionlist[i];
        int st = write(r.width, r.length, seg_buffs[i].buffer, 1);
        if (st != WRITE_OK) return st;
      }
      return WRITE_OK;
    default:
      return WRITE_FAILED;
  }
}

int writeImageSections(TIFF* in, TIFF* out, image_data* img, pagedef* pg, pageseg* sects, const uint8_t* src_buff,
                       uint32_t src_width, buffinfo& sectbuf) {
  // Multiplied in 64 bits so that large row and column counts cannot wrap to a small product and
  // slip past the limit, which matches the size of the program's section table.
  const uint64_t count = static_cast<uint64_t>(pg->cols) * pg->rows;
  if (count == 0 || count > MAX_SECTIONS) {
    TIFFError("writeImageSections", "%d Rows and Columns exceed maximum sections\nIncrease resolution or reduce sections",
              static_cast<int>(std::min<uint64_t>(count, 0x7FFFFFFF)));
    return -1;
  }
  for (uint64_t k = 0; k < count; k++) {
    pageseg& s = sects[k];
    // Section bounds are inclusive: x1 = 0 and x2 = 99 make a width of 100.
    const uint32_t width = s.x2 - s.x1 + 1, length = s.y2 - s.y1 + 1;
    uint64_t size = 0;
    // The overflow-checked product is held below the allocation limit by kSlack, leaving room for
    // the zeroed bytes that follow every buffer.
    if (!pix::checkedSize({rowBytes(width, img->spp, img->bps), length}, &size, pix::kMaxAlloc - kSlack) ||
        createImageSection(size, sectbuf) != 0) {
      TIFFError("writeImageSections", "Unable to allocate section buffer");
      return -1;
    }
    if (extractImageSection(img, &s, src_buff, src_width, sectbuf.buffer) != 0) {
      TIFFError("writeImageSections", "Unable to extract image sections");
      return -1;
    }
    DirectoryKind kind{true, static_cast<uint32_t>(k), 0, pg->hres, pg->vres};
    // Stops at the first failure; sections already committed remain in the output.
    if (writeDirectory(in, out, img, width, length, sectbuf.buffer, kind) != 0) {
      TIFFError("writeImageSections", "Unable to write image section");
      return -1;
    }
  }
  return 0;
}
