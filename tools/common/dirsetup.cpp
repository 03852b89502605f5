// Output-directory setup shared by pixcopy and pixtrim; see dirsetup.h.
#include "common/dirsetup.h"

#include <algorithm>

#include "common/tagcopy.h"

namespace pix {

// Builds the tags of an output directory out of the input's directory and the user's choices.
// choicesFor flattens the command line's defaults into one DirChoices per directory; most of the
// other functions then write one group of tags each, and fill order, planar configuration,
// predictor and Group 3 options left at their sentinel come from the input. The output's
// compression must be set before setCodecTags, because libtiff accepts a codec's own tags only
// once that codec is selected.
DirChoices choicesFor(const OutputDefaults& d) {
  // Positional, so the order must match DirChoices; swapping neighbours of one type, such as
  // zstdLevel and lzmaPreset, would still compile.
  return DirChoices{d.config,       d.compress.compression, d.compress.predictor, d.fillorder,
                    d.rowsperstrip, d.tilewidth,            d.tilelength,         d.compress.g3opts,
                    d.compress.jpegcolormode, d.compress.zstdLevel, d.compress.lzmaPreset, d.compress.webpQuality,
                    d.compress.webpLossless, d.compress.lercMaxError, d.compress.lercAdd};
}

bool ycbcrOnlyTag(uint16_t tag) {
  return tag == TIFFTAG_YCBCRCOEFFICIENTS || tag == TIFFTAG_YCBCRSUBSAMPLING || tag == TIFFTAG_YCBCRPOSITIONING ||
         tag == TIFFTAG_REFERENCEBLACKWHITE;
}

void setFillOrder(TIFF* in, TIFF* out, uint16_t fillorder) {
  if (fillorder != 0)
    TIFFSetField(out, TIFFTAG_FILLORDER, fillorder);
  else
    cpTag(in, out, TIFFTAG_FILLORDER, 1, TIFF_SHORT);
}

void setPlanarConfig(TIFF* in, TIFF* out, uint16_t* config) {
  // Replaces the sentinel in the caller's variable too, so later steps see the layout really
  // requested, never 0xFFFF.
  if (*config == 0xFFFF) TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, config);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, *config);
}

void copyColourTags(TIFF* in, TIFF* out, uint16_t spp) {
  cpTag(in, out, TIFFTAG_EXTRASAMPLES, kArray, TIFF_SHORT);
  if (spp <= 4) cpTag(in, out, TIFFTAG_TRANSFERFUNCTION, 4, TIFF_SHORT);
  cpTag(in, out, TIFFTAG_COLORMAP, 4, TIFF_SHORT);
}

void setCodecTags(TIFF* in, TIFF* out, const DirChoices& c, int jpegQuality, int jpegColorMode) {
  switch (c.compression) {
    case COMPRESSION_JPEG:
      TIFFSetField(out, TIFFTAG_JPEGQUALITY, jpegQuality);
      TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, jpegColorMode);
      break;
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ZSTD:
    case COMPRESSION_LZMA:
      if (c.predictor != kPredictorUnchosen)
        TIFFSetField(out, TIFFTAG_PREDICTOR, c.predictor);
      else
        cpTag(in, out, TIFFTAG_PREDICTOR, 1, TIFF_SHORT);
      break;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      if (c.compression == COMPRESSION_CCITTFAX3) {
        // Zero counts as a choice, so only the all-ones sentinel falls back to the input's
        // options.
        if (c.g3opts != kG3Unchosen)
          TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, c.g3opts);
        else
          cpTag(in, out, TIFFTAG_GROUP3OPTIONS, 1, TIFF_LONG);
      } else {
        // No -c choice exists for Group 4 options, so they can only come from the input.
        cpTag(in, out, TIFFTAG_GROUP4OPTIONS, 1, TIFF_LONG);
      }
      cpTag(in, out, TIFFTAG_BADFAXLINES, 1, TIFF_LONG);
      cpTag(in, out, TIFFTAG_CLEANFAXDATA, 1, TIFF_SHORT);
      cpTag(in, out, TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_LONG);
      cpTag(in, out, TIFFTAG_FAXRECVPARAMS, 1, TIFF_LONG);
      cpTag(in, out, TIFFTAG_FAXRECVTIME, 1, TIFF_LONG);
      cpTag(in, out, TIFFTAG_FAXSUBADDRESS, 1, TIFF_ASCII);
      break;
    default:
      break;
  }
  // Carries just the fields setModernCodecFields reads; it runs after the switch because ZSTD and
  // LZMA need both a predictor and their own level or preset.
  CompressChoice modern;
  modern.compression = c.compression;
  modern.zstdLevel = c.zstdLevel;
  modern.lzmaPreset = c.lzmaPreset;
  modern.webpQuality = c.webpQuality;
  modern.webpLossless = c.webpLossless;
  modern.lercMaxError = c.lercMaxError;
  modern.lercAdd = c.lercAdd;
  setModernCodecFields(out, modern);
}

void copyJbigFaxTags(TIFF* in, TIFF* out) {
  cpTag(in, out, TIFFTAG_FAXRECVPARAMS, 1, TIFF_LONG);
  cpTag(in, out, TIFFTAG_FAXRECVTIME, 1, TIFF_LONG);
  cpTag(in, out, TIFFTAG_FAXSUBADDRESS, 1, TIFF_ASCII);
  cpTag(in, out, TIFFTAG_FAXDCS, 1, TIFF_ASCII);
}

void copyIccAndInks(TIFF* in, TIFF* out) {
  uint32_t len32 = 0;
  void* data = nullptr;  // borrowed from the input's directory
  if (TIFFGetField(in, TIFFTAG_ICCPROFILE, &len32, &data)) TIFFSetField(out, TIFFTAG_ICCPROFILE, len32, data);
  // The library sets NumberOfInks whenever it holds InkNames.
  uint16_t ninks = 0;
  if (TIFFGetField(in, TIFFTAG_NUMBEROFINKS, &ninks)) {
    TIFFSetField(out, TIFFTAG_NUMBEROFINKS, ninks);
    cpInkNames(in, out);
  }
}

void renumberPage(TIFF* in, TIFF* out, int* pageNum, bool always) {
  uint16_t pg0 = 0, pg1 = 0;
  const bool has = TIFFGetField(in, TIFFTAG_PAGENUMBER, &pg0, &pg1);
  if (*pageNum < 0) {
    if (has) TIFFSetField(out, TIFFTAG_PAGENUMBER, pg0, pg1);
  } else if (has || always) {
    // The counter moves only when a tag is written: at 3 the page gets 3, 0 and the counter
    // becomes 4, while a skipped page uses up no number. The cast wraps past 65535.
    TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>((*pageNum)++), static_cast<uint16_t>(0));
  }
}

void copyTableTags(TIFF* in, TIFF* out, bool dropYCbCr) {
  for (const cpTagRec& p : kCopyTags) {
    if (p.tag == TIFFTAG_EXTRASAMPLES) continue;  // set with the colour tags
    if (dropYCbCr && ycbcrOnlyTag(p.tag)) continue;
    cpTag(in, out, p.tag, p.count, p.type);
  }
}

bool fitJpegStripHeight(TIFF* out) {
  uint16_t compression = COMPRESSION_NONE, photometric = PHOTOMETRIC_MINISBLACK;
  uint32_t rps = 0, length = 0;
  TIFFGetFieldDefaulted(out, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JPEG || TIFFIsTiled(out) || !TIFFGetField(out, TIFFTAG_ROWSPERSTRIP, &rps) ||
      !TIFFGetField(out, TIFFTAG_IMAGELENGTH, &length))
    return false;
  TIFFGetFieldDefaulted(out, TIFFTAG_PHOTOMETRIC, &photometric);
  // The codec refuses these whatever the strip height.
  if (photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_MASK) return false;
  uint32_t unit = 8;
  if (photometric == PHOTOMETRIC_YCBCR) {
    uint16_t h = 1, v = 1;
    TIFFGetFieldDefaulted(out, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    // Vertical subsampling of 2 gives units of 16 rows, 4 gives 32; any other value keeps 8.
    if (v == 2 || v == 4) unit = 8u * v;
  }
  // A strip covering the whole image may have any height.
  if (rps >= length || rps % unit == 0) return false;
  // Rounds to the nearest multiple, ties upward: with unit 16, 20 becomes 16 and 24 becomes 32.
  // With unit 8, 3 rounds to 0 and is raised to 8 below. The sum is 64-bit so heights near the
  // 32-bit limit cannot wrap.
  uint64_t nearest = (static_cast<uint64_t>(rps) + unit / 2) / unit * unit;
  if (nearest == 0) nearest = unit;
  // Rounding up can reach 2^32; the clamped value still exceeds or equals any image length, giving
  // a single strip.
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(std::min<uint64_t>(nearest, UINT32_MAX)));
  return true;
}

}  // namespace pix
