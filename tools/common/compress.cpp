/*
 * Turns the argument of -c into a codec and its settings, under the rules of one CompressVariant,
 * and prints usage text. processCompressOptions matches the leading word and hands anything after
 * a colon to the JPEG, predictor or Group 3 helper. All of them write into the caller's
 * CompressChoice, so a setting that an argument doesn't mention keeps its earlier value. The
 * result code leaves the reaction to the caller, which can end the run through usage.
 */
#include "common/compress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tiffio.h>

namespace pix {

namespace {

constexpr unsigned kJpegFamily = CW_NONE | CW_PACKBITS | CW_JPEG | CW_LZW | CW_ZIP;

bool exact(const char* opt, const char* word) { return std::strcmp(opt, word) == 0; }
// Compares the first n characters only, so "lzw:2" still matches "lzw".
bool prefix(const char* opt, const char* word, size_t n) { return std::strncmp(opt, word, n) == 0; }

// Items after the first ':' of a JPEG argument: digits set the quality, 'r'
// raw colour mode, 'a' (where accepted) RGB mode; anything else is an error.
bool processJpegOptions(const CompressVariant& v, CompressChoice& c, const char* opt) {
  // With no colon the loop is skipped and the defaults stand. Only the character after each colon
  // picks the case: "jpeg:r:50" sets raw mode, then quality 50. A trailing colon puts the
  // terminator in ch and is refused.
  const char* cp = std::strchr(opt, ':');
  while (cp) {
    char ch = cp[1];
    if (ch >= '0' && ch <= '9')
      c.quality = std::atoi(cp + 1);
    else if (ch == 'r')
      c.jpegcolormode = JPEGCOLORMODE_RAW;
    else if (ch == 'a' && v.jpegAcceptsA)
      c.jpegcolormode = JPEGCOLORMODE_RGB;
    else
      return false;
    cp = std::strchr(cp + 1, ':');
  }
  return true;
}

// Reads only the first colon and never refuses the word: "lzw:2" stores 2, plain "lzw" leaves the
// predictor alone, and text that isn't a number stores 0.
void processPredictor(CompressChoice& c, const char* opt) {
  if (const char* cp = std::strchr(opt, ':'))
    c.predictor = static_cast<uint16_t>(std::atoi(cp + 1));
}

}  // namespace

bool processG3Options(const CompressVariant& v, CompressChoice& c, const char* cp) {
  // Done before looking for a colon, so a plain "g3" also clears bits set by an earlier -c.
  if (v.g3 == G3_RESET_EVERY_WORD) c.g3opts = 0;
  cp = std::strchr(cp, ':');
  if (!cp) return true;
  // The all-ones marker must go before bits are OR-ed in, or every option would stay set. From the
  // marker, "g3:2d:fill" gives 0, then 1, then 5; a plain "g3" returns above and keeps the marker.
  if (v.g3 == G3_RESET_FROM_SENTINEL && c.g3opts == 0xFFFFFFFFu) c.g3opts = 0;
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
  // Here "jpeg:50" is unknown, and only the compression field can change.
  if (v.exactOnly) {
    // Word order of the programs that parse -c in main.
    if ((v.words & CW_NONE) && exact(opt, "none")) c.compression = COMPRESSION_NONE;
    else if ((v.words & CW_PACKBITS) && exact(opt, "packbits")) c.compression = COMPRESSION_PACKBITS;
    else if ((v.words & CW_LZW) && exact(opt, "lzw")) c.compression = COMPRESSION_LZW;
    else if ((v.words & CW_JPEG) && exact(opt, "jpeg")) c.compression = COMPRESSION_JPEG;
    else if ((v.words & CW_ZIP) && exact(opt, "zip")) c.compression = v.zipCode;
    else return COMPRESS_UNKNOWN;
    return COMPRESS_OK;
  }

  if ((v.words & CW_NONE) && (v.noneSubOption ? prefix(opt, "none", 4) : exact(opt, "none"))) {
    if (v.noneSubOption) {
      // A letter other than r or a is ignored here, whereas the JPEG branch refuses it.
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
    // The codec is stored only once the sub-options pass, but bits parsed before a bad one remain
    // in g3opts.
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

// The initialisers are positional and must follow the field order of CompressVariant. These const
// tables are visible to other sources only because the included header declares them extern.
const CompressVariant kPixcopyCompress = {
    CW_NONE | CW_PACKBITS | CW_JPEG | CW_G3 | CW_G4 | CW_LZW | CW_ZIP | CW_JBIG,
    COMPRESSION_ADOBE_DEFLATE, false, false, false, G3_RESET_FROM_SENTINEL};
const CompressVariant kPixtrimCompress = {
    CW_NONE | CW_PACKBITS | CW_JPEG | CW_G3 | CW_G4 | CW_LZW | CW_ZIP,
    COMPRESSION_ADOBE_DEFLATE, false, true, true, G3_RESET_FROM_SENTINEL};
const CompressVariant kPixquantCompress = {
    CW_NONE | CW_PACKBITS | CW_LZW | CW_ZIP, COMPRESSION_DEFLATE, false, false, false, G3_ACCUMULATE};
const CompressVariant kPixheadlessCompress = {
    kJpegFamily, COMPRESSION_DEFLATE, false, false, false, G3_ACCUMULATE};
const CompressVariant kPixlzwloadCompress = {
    CW_NONE | CW_PACKBITS | CW_LZW | CW_ZIP, COMPRESSION_DEFLATE, false, false, false, G3_ACCUMULATE};
// With this policy "g3:2d" followed by "g3" ends with no option bits.
const CompressVariant kPixanymaploadCompress = {
    kJpegFamily | CW_G3 | CW_G4, COMPRESSION_DEFLATE, false, false, false, G3_RESET_EVERY_WORD};
const CompressVariant kPixhalftoneCompress = {
    CW_NONE | CW_PACKBITS | CW_G3 | CW_G4 | CW_LZW | CW_ZIP, COMPRESSION_DEFLATE, false, false, false,
    G3_ACCUMULATE};
// Exact matching never reaches the Group 3 code, so the last field has no effect here.
const CompressVariant kPixlumaCompress = {
    kJpegFamily, COMPRESSION_ADOBE_DEFLATE, true, false, false, G3_ACCUMULATE};
const CompressVariant kPixflattenCompress = {
    kJpegFamily, COMPRESSION_DEFLATE, true, false, false, G3_ACCUMULATE};

// The table must end in a null pointer, which is the loop's only stop.
void printUsage(const char* const* stuff, VersionFormat fmt) {
  // Composed first and written at once, so the text reaches the terminal in
  // one piece without re-buffering a stream getopt may already have used.
  std::string text;
  if (fmt == BLANK_THEN_VERSION) text += '\n';
  text += TIFFGetVersion();
  text += fmt == VERSION_THEN_BLANK ? "\n\n" : "\n";
  for (int i = 0; stuff[i] != nullptr; i++) {
    text += stuff[i];
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void usage(const char* const* stuff, int status, VersionFormat fmt) {
  printUsage(stuff, fmt);
  // POSIX keeps the low eight bits of the status, so the default -1 is seen as 255.
  std::exit(status);
}

}  // namespace pix
