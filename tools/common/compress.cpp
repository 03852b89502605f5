#include "common/compress.h"

#include <cstdlib>
#include <cstring>

namespace pix {

namespace {

bool exact(const char* opt, const char* word) { return std::strcmp(opt, word) == 0; }
bool prefix(const char* opt, const char* word, size_t n) { return std::strncmp(opt, word, n) == 0; }

// Items after the first ':' of a JPEG argument: digits set the quality, 'r'
// raw colour mode, 'a' (where accepted) RGB mode; anything else is an error.
bool processJpegOptions(const CompressVariant& v, CompressChoice& c, const char* opt) {
  const char* cp = std::strchr(opt, ':');
  while (cp) {
    char ch = cp[1];
    if (ch >= '0' && ch <= '9')
      c.quality = std::atoi(cp + 1);
    else if (ch == 'r')
      c.jpegcolormode = JPEGCOLORMODE_RAW;
    else if (ch == 'a' && v.jpeg == kJpegRawOrRgb)
      c.jpegcolormode = JPEGCOLORMODE_RGB;
    else
      return false;
    cp = std::strchr(cp + 1, ':');
  }
  return true;
}

void processPredictor(CompressChoice& c, const char* opt) {
  if (const char* cp = std::strchr(opt, ':'))
    c.predictor = static_cast<uint16_t>(std::atoi(cp + 1));
}

}  // namespace

bool processG3Options(const CompressVariant& v, CompressChoice& c, const char* cp) {
  if (v.g3 == G3_RESET_EVERY_WORD) c.g3opts = 0;
  cp = std::strchr(cp, ':');
  if (!cp) return true;
  if (v.g3 == G3_RESET_FROM_SENTINEL && c.g3opts == kG3Unchosen) c.g3opts = 0;
  do {
    cp++;
    if (prefix(cp, "1d", 2))
      c.g3opts &= ~static_cast<uint32_t>(GROUP3OPT_2DENCODING);
    else if (prefix(cp, "2d", 2))
      c.g3opts |= GROUP3OPT_2DENCODING;
    else if (prefix(cp, "fill", 4))
      c.g3opts |= GROUP3OPT_FILLBITS;
    else
      return false;
  } while ((cp = std::strchr(cp, ':')) != nullptr);
  return true;
}

CompressResult processCompressOptions(const CompressVariant& v, CompressChoice& c, const char* opt) {
  if (v.form == kExactWordsOnly) {
    // Word order of the programs that parse -c in main.
    if ((v.words & CW_NONE) && exact(opt, "none")) c.compression = COMPRESSION_NONE;
    else if ((v.words & CW_PACKBITS) && exact(opt, "packbits")) c.compression = COMPRESSION_PACKBITS;
    else if ((v.words & CW_LZW) && exact(opt, "lzw")) c.compression = COMPRESSION_LZW;
    else if ((v.words & CW_JPEG) && exact(opt, "jpeg")) c.compression = COMPRESSION_JPEG;
    else if ((v.words & CW_ZIP) && exact(opt, "zip")) c.compression = v.zipCode;
    else return COMPRESS_UNKNOWN;
    return COMPRESS_OK;
  }

  if ((v.words & CW_NONE) && (v.none == kNoneWithColourMode ? prefix(opt, "none", 4) : exact(opt, "none"))) {
    if (v.none == kNoneWithColourMode) {
      if (const char* cp = std::strchr(opt, ':')) {
        if (cp[1] == 'r') c.jpegcolormode = JPEGCOLORMODE_RAW;
        else if (cp[1] == 'a') c.jpegcolormode = JPEGCOLORMODE_RGB;
      }
    }
    c.compression = COMPRESSION_NONE;
  } else if ((v.words & CW_PACKBITS) && exact(opt, "packbits")) {
    c.compression = COMPRESSION_PACKBITS;
  } else if ((v.words & CW_JPEG) && prefix(opt, "jpeg", 4)) {
    c.compression = COMPRESSION_JPEG;
    if (!processJpegOptions(v, c, opt)) return COMPRESS_BAD_SUBOPTION;
  } else if ((v.words & CW_G3) && prefix(opt, "g3", 2)) {
    if (!processG3Options(v, c, opt)) return COMPRESS_BAD_SUBOPTION;
    c.compression = COMPRESSION_CCITTFAX3;
  } else if ((v.words & CW_G4) && exact(opt, "g4")) {
    c.compression = COMPRESSION_CCITTFAX4;
  } else if ((v.words & CW_LZW) && prefix(opt, "lzw", 3)) {
    processPredictor(c, opt);
    c.compression = COMPRESSION_LZW;
  } else if ((v.words & CW_ZIP) && prefix(opt, "zip", 3)) {
    processPredictor(c, opt);
    c.compression = v.zipCode;
  } else if ((v.words & CW_JBIG) && prefix(opt, "jbig", 4)) {
    c.compression = COMPRESSION_JBIG;
  } else {
    return COMPRESS_UNKNOWN;
  }
  return COMPRESS_OK;
}

bool setCompressionFields(TIFF* out, const CompressChoice& c) {
  if (c.compression == kCompressionUnchosen) return true;
  bool ok = TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression) != 0;
  switch (c.compression) {
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      if (c.predictor != 0 && c.predictor != kPredictorUnchosen)
        ok = TIFFSetField(out, TIFFTAG_PREDICTOR, c.predictor) && ok;
      break;
    case COMPRESSION_JPEG:
      ok = TIFFSetField(out, TIFFTAG_JPEGQUALITY, c.quality) && ok;
      if (c.jpegcolormode != kJpegColorModeUnchosen)
        ok = TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, c.jpegcolormode) && ok;
      break;
    case COMPRESSION_CCITTFAX3:
      if (c.g3opts != kG3Unchosen) ok = TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, c.g3opts) && ok;
      break;
    default:
      break;
  }
  return ok;
}

}  // namespace pix
