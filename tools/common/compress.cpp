/*
 * Turns the argument of a `-c` option into a CompressChoice, carries that choice into the fields
 * of an output directory, and turns down layouts that WebP or LERC cannot store.
 * processCompressOptions matches the word against those the program's CompressVariant allows and
 * passes any ':' items to a parser for that codec. Items not given leave their members as they
 * were, so the "unchosen" values must be in place before parsing. setCompressionFields later
 * writes only what was chosen. refuseCodec and refuseKeptCodec both ask codecCannotWrite and print
 * its reason on stderr.
 */
#include "common/compress.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pix {

namespace {

bool exact(const char* opt, const char* word) { return std::strcmp(opt, word) == 0; }
// Compares only the first n characters, so with n the length of the word, "lzw:2" and "lzwx" both
// match "lzw".
bool prefix(const char* opt, const char* word, size_t n) { return std::strncmp(opt, word, n) == 0; }

// Items after the first ':' of a JPEG argument: digits set the quality, 'r'
// raw colour mode, 'a' (where accepted) RGB mode; anything else is an error.
bool processJpegOptions(const CompressVariant& v, CompressChoice& c, const char* opt) {
  const char* cp = std::strchr(opt, ':');
  while (cp) {
    // Only the first character of an item selects its meaning: "jpeg:r:75" sets raw mode and then
    // quality 75. A bare "jpeg:" puts the terminating NUL here and is refused.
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

// Without a ':' the predictor stays as it was. "lzw:2" gives 2, while "lzw:" gives 0, which
// setCompressionFields treats as no predictor.
void processPredictor(CompressChoice& c, const char* opt) {
  if (const char* cp = std::strchr(opt, ':'))
    c.predictor = static_cast<uint16_t>(std::atoi(cp + 1));
}

// The words that came with the library's newer codecs are whole words: the
// word itself, then nothing or ':' and its items. Their items are checked
// in full (a number is all digits and in range), unlike the older words'
// atoi reading, since no command line depends on a looser reading of them.
bool word(const char* opt, const char* w) {
  const size_t n = std::strlen(w);
  // Equality over n characters means opt is at least that long, so opt[n] can be read; at worst it
  // is the terminator.
  return std::strncmp(opt, w, n) == 0 && (opt[n] == '\0' || opt[n] == ':');
}

// The ':'-separated items after the word, at most `max` (views into `opt`,
// nothing allocated); false when there are more, or an empty one.
bool splitItems(const char* opt, std::string_view items[], int max, int* count) {
  *count = 0;
  const char* cp = std::strchr(opt, ':');
  while (cp) {
    const char* end = std::strchr(cp + 1, ':');
    std::string_view item = end ? std::string_view(cp + 1, static_cast<size_t>(end - cp - 1)) : std::string_view(cp + 1);
    // The count is tested before the store, so `items` needs room for no more than `max`.
    // "zstd:9:2" yields "9" and "2"; "zstd:" and "zstd:9:" each end in an empty item and fail.
    if (item.empty() || *count == max) return false;
    items[(*count)++] = item;
    cp = end;
  }
  return true;
}

bool integerIn(std::string_view s, int lo, int hi, int* v) {
  // Six digits keep n at 999999 or less, so the sum below cannot overflow an int. The limit counts
  // leading zeros too, and *v is left alone on failure.
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int n = 0;
  for (char ch : s) n = n * 10 + (ch - '0');
  if (n < lo || n > hi) return false;
  *v = n;
  return true;
}

// "zstd:LEVEL:PRED", "lzma:PRESET:PRED": a level, then a predictor (1 none,
// 2 horizontal differencing, 3 floating point).
bool processLevelAndPredictor(CompressChoice& c, const char* opt, int lo, int hi, int* level) {
  std::string_view items[2];
  int n = 0;
  if (!splitItems(opt, items, 2, &n)) return false;
  int v = 0;
  if (n >= 1) {
    if (!integerIn(items[0], lo, hi, &v)) return false;
    *level = v;
  }
  // A predictor can only follow a level, since splitItems refuses the empty item in "zstd::2". The
  // level has already been stored if the predictor turns out to be bad.
  if (n == 2) {
    if (!integerIn(items[1], PREDICTOR_NONE, PREDICTOR_FLOATINGPOINT, &v)) return false;
    c.predictor = static_cast<uint16_t>(v);
  }
  return true;
}

// "webp:QUALITY" (1 to 100, lossy) or "webp:lossless".
bool processWebpOptions(CompressChoice& c, const char* opt) {
  std::string_view items[1];
  int n = 0;
  if (!splitItems(opt, items, 1, &n)) return false;
  if (n == 0) return true;
  if (items[0] == "lossless") {
    c.webpLossless = true;
    return true;
  }
  int v = 0;
  if (!integerIn(items[0], 1, 100, &v)) return false;
  c.webpQuality = v;
  // Cleared so that a quality undoes a "lossless" already held in c. The reverse does not hold:
  // "webp:lossless" keeps an earlier quality, and setModernCodecFields then sets both.
  c.webpLossless = false;
  return true;
}

// "lerc:MAXERROR:deflate", each item optional: the largest error allowed
// per sample (0 is exact), then a second stage over LERC's own output.
bool processLercOptions(CompressChoice& c, const char* opt) {
  std::string_view items[2];
  int n = 0;
  if (!splitItems(opt, items, 2, &n)) return false;
  for (int i = 0; i < n; i++) {
    const std::string_view it = items[i];
    if (it == "deflate" || it == "zstd") {
      // The second stage has to be the last item and the number the first, so "lerc:0.01:zstd" and
      // "lerc:deflate" pass but "lerc:deflate:0.01" does not.
      if (i != n - 1) return false;
      c.lercAdd = it == "deflate" ? LERC_ADD_COMPRESSION_DEFLATE : LERC_ADD_COMPRESSION_ZSTD;
      continue;
    }
    char text[32];
    if (i != 0 || it.size() >= sizeof text || it.find_first_not_of("0123456789.") != std::string_view::npos)
      return false;
    // The view ends at a ':' or at the end of the argument and carries no terminator of its own,
    // so strtod gets a terminated copy. The size test above leaves room for the NUL.
    it.copy(text, it.size());
    text[it.size()] = '\0';
    char* end = nullptr;
    const double e = std::strtod(text, &end);
    // The character filter lets several points through; this catches them. "1.2.3" stops at the
    // second point and "." converts nothing, so *end is not NUL in either case.
    if (*end != '\0' || !std::isfinite(e) || e < 0) return false;
    c.lercMaxError = e;
  }
  return true;
}

}  // namespace

bool processG3Options(const CompressVariant& v, CompressChoice& c, const char* cp) {
  // This variant clears the options even for a plain "g3". The sentinel variant below does so only
  // when items follow and nothing was chosen yet, so there a plain "g3" leaves kG3Unchosen and
  // setCompressionFields writes no Group 3 options.
  if (v.g3 == G3_RESET_EVERY_WORD) c.g3opts = 0;
  cp = std::strchr(cp, ':');
  if (!cp) return true;
  if (v.g3 == G3_RESET_FROM_SENTINEL && c.g3opts == kG3Unchosen) c.g3opts = 0;
  do {
    cp++;
    // Items build on one another from left to right: "g3:2d:fill" sets both bits, and "g3:2d:1d"
    // ends with the 2D bit clear. Text after a known prefix is ignored up to the next ':'.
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

// A word outside v.words falls through to COMPRESS_UNKNOWN just as a misspelt one does, with c
// unchanged. COMPRESS_BAD_SUBOPTION means the word was known but an item was not; items before the
// bad one may already have changed c.
CompressResult processCompressOptions(const CompressVariant& v, CompressChoice& c, const char* opt) {
  // This form takes no items, so "zstd:3" is unknown here, and it has no branch for g3, g4 or
  // jbig.
  if (v.form == kExactWordsOnly) {
    // Word order of the programs that parse -c in main.
    if ((v.words & CW_NONE) && exact(opt, "none")) c.compression = COMPRESSION_NONE;
    else if ((v.words & CW_PACKBITS) && exact(opt, "packbits")) c.compression = COMPRESSION_PACKBITS;
    else if ((v.words & CW_LZW) && exact(opt, "lzw")) c.compression = COMPRESSION_LZW;
    else if ((v.words & CW_JPEG) && exact(opt, "jpeg")) c.compression = COMPRESSION_JPEG;
    else if ((v.words & CW_ZIP) && exact(opt, "zip")) c.compression = v.zipCode;
    else if ((v.words & CW_DEFLATE) && exact(opt, "deflate")) c.compression = v.zipCode;
    else if ((v.words & CW_ZSTD) && exact(opt, "zstd")) c.compression = COMPRESSION_ZSTD;
    else if ((v.words & CW_LZMA) && exact(opt, "lzma")) c.compression = COMPRESSION_LZMA;
    else if ((v.words & CW_WEBP) && exact(opt, "webp")) c.compression = COMPRESSION_WEBP;
    else if ((v.words & CW_LERC) && exact(opt, "lerc")) c.compression = COMPRESSION_LERC;
    else return COMPRESS_UNKNOWN;
    return COMPRESS_OK;
  }

  if ((v.words & CW_NONE) && (v.none == kNoneWithColourMode ? prefix(opt, "none", 4) : exact(opt, "none"))) {
    if (v.none == kNoneWithColourMode) {
      // Other text after the ':' is ignored rather than refused, so "none:x" is plain "none". The
      // mode is only stored: setCompressionFields writes it for JPEG alone.
      if (const char* cp = std::strchr(opt, ':')) {
        if (cp[1] == 'r') c.jpegcolormode = JPEGCOLORMODE_RAW;
        else if (cp[1] == 'a') c.jpegcolormode = JPEGCOLORMODE_RGB;
      }
    }
    c.compression = COMPRESSION_NONE;
  } else if ((v.words & CW_PACKBITS) && exact(opt, "packbits")) {
    c.compression = COMPRESSION_PACKBITS;
  } else if ((v.words & CW_JPEG) && prefix(opt, "jpeg", 4)) {
    // Set before the items are read, so a bad JPEG item leaves the compression already changed.
    // The other branches that can fail set it only after their items pass.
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
  } else if ((v.words & CW_DEFLATE) && word(opt, "deflate")) {
    processPredictor(c, opt);
    c.compression = v.zipCode;
  } else if ((v.words & CW_ZSTD) && word(opt, "zstd")) {
    if (!processLevelAndPredictor(c, opt, 1, 22, &c.zstdLevel)) return COMPRESS_BAD_SUBOPTION;
    c.compression = COMPRESSION_ZSTD;
  } else if ((v.words & CW_LZMA) && word(opt, "lzma")) {
    if (!processLevelAndPredictor(c, opt, 0, 9, &c.lzmaPreset)) return COMPRESS_BAD_SUBOPTION;
    c.compression = COMPRESSION_LZMA;
  } else if ((v.words & CW_WEBP) && word(opt, "webp")) {
    if (!processWebpOptions(c, opt)) return COMPRESS_BAD_SUBOPTION;
    c.compression = COMPRESSION_WEBP;
  } else if ((v.words & CW_LERC) && word(opt, "lerc")) {
    if (!processLercOptions(c, opt)) return COMPRESS_BAD_SUBOPTION;
    c.compression = COMPRESSION_LERC;
  } else {
    return COMPRESS_UNKNOWN;
  }
  return COMPRESS_OK;
}

// The output's compression must already be set, because the library knows these fields only while
// their codec is selected. Unchosen members are skipped, which leaves the library's defaults in
// force.
bool setModernCodecFields(TIFF* out, const CompressChoice& c) {
  bool ok = true;
  switch (c.compression) {
    case COMPRESSION_ZSTD:
      if (c.zstdLevel != kLevelUnchosen) ok = TIFFSetField(out, TIFFTAG_ZSTD_LEVEL, c.zstdLevel) != 0;
      break;
    case COMPRESSION_LZMA:
      if (c.lzmaPreset != kLevelUnchosen) ok = TIFFSetField(out, TIFFTAG_LZMAPRESET, c.lzmaPreset) != 0;
      break;
    case COMPRESSION_WEBP:
      // The call stands before `&& ok` here and below, so a failed field does not keep the next
      // one from being set.
      if (c.webpQuality != kLevelUnchosen) ok = TIFFSetField(out, TIFFTAG_WEBP_LEVEL, c.webpQuality) && ok;
      if (c.webpLossless) ok = TIFFSetField(out, TIFFTAG_WEBP_LOSSLESS, 1) && ok;
      break;
    case COMPRESSION_LERC:
      // Negative means unchosen; 0 is a real choice, exact storage, and is written.
      if (c.lercMaxError >= 0) ok = TIFFSetField(out, TIFFTAG_LERC_MAXZERROR, c.lercMaxError) && ok;
      if (c.lercAdd >= 0) ok = TIFFSetField(out, TIFFTAG_LERC_ADD_COMPRESSION, c.lercAdd) && ok;
      break;
    default:
      break;
  }
  return ok;
}

bool setCompressionFields(TIFF* out, const CompressChoice& c) {
  // With no choice made the output is left untouched, and that counts as success.
  if (c.compression == kCompressionUnchosen) return true;
  bool ok = TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression) != 0;
  switch (c.compression) {
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ZSTD:
    case COMPRESSION_LZMA:
      // Only the codecs listed here get a predictor, so one left in c from another word has no
      // effect on, say, packbits.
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
  // Called before `ok` is looked at, so the codec's settings are tried even after an earlier
  // failure.
  return setModernCodecFields(out, c) && ok;
}

// The same four codecs that setModernCodecFields has cases for; a codec added to one belongs in
// the other.
bool isModernCodec(uint16_t compression) {
  return compression == COMPRESSION_ZSTD || compression == COMPRESSION_LZMA || compression == COMPRESSION_WEBP ||
         compression == COMPRESSION_LERC;
}

const char* compressionWord(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return "none";
    case COMPRESSION_PACKBITS: return "packbits";
    case COMPRESSION_JPEG: return "jpeg";
    case COMPRESSION_CCITTFAX3: return "g3";
    case COMPRESSION_CCITTFAX4: return "g4";
    case COMPRESSION_LZW: return "lzw";
    // Both deflate codes share one word. The result is never null, so the messages below can print
    // it directly.
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "zip";
    case COMPRESSION_JBIG: return "jbig";
    case COMPRESSION_ZSTD: return "zstd";
    case COMPRESSION_LZMA: return "lzma";
    case COMPRESSION_WEBP: return "webp";
    case COMPRESSION_LERC: return "lerc";
    default: return "?";
  }
}

namespace {
// A named array because printWhyNot recognises this reason by its address, not its text.
// codecCannotWrite has to return this very array for the width to be reported.
const char kWebpTooLarge[] = "WebP stores at most 16383 pixels a side";
}  // namespace

// Returns null when no rule here objects, otherwise the first reason that applies, without a full
// stop, since printWhyNot completes the sentence. Codecs other than WebP and LERC are not checked
// at all.
const char* codecCannotWrite(uint16_t compression, const OutputLayout& l) {
  // The library's WebP encoder: 8-bit unsigned, 3 or 4 bands in one block,
  // each block at most WebP's 16383 x 16383.
  constexpr uint32_t kWebpMaxSide = 16383;
  if (compression == COMPRESSION_WEBP) {
    if (l.bps != 8 || l.sampleformat != SAMPLEFORMAT_UINT || (l.spp != 3 && l.spp != 4))
      return "WebP stores only 8-bit RGB or RGBA";
    if (l.planar != PLANARCONFIG_CONTIG) return "WebP stores only interleaved samples (-p contig)";
    // A side of 16383 passes and 16384 is refused. rowsPerStrip is compared as given, so it must
    // hold the real block height, not a "whole image" maximum.
    if (l.width > kWebpMaxSide || l.rowsPerStrip > kWebpMaxSide) return kWebpTooLarge;
  }
  if (compression == COMPRESSION_LERC && l.bps != 8 && l.bps != 16 && l.bps != 32 && l.bps != 64)
    return "LERC stores only samples of 8, 16, 32 or 64 bits";
  return nullptr;
}

namespace {

// ", and this output would ...": what of the layout the codec cannot store.
void printWhyNot(const char* why, const OutputLayout& layout) {
  if (why == kWebpTooLarge)
    std::fprintf(stderr, "%s, and this output would be %lu pixels wide.\n", why,
                 static_cast<unsigned long>(layout.width));
  else
    std::fprintf(stderr, "%s, and this output would have %u-bit samples, %u per pixel%s.\n", why,
                 static_cast<unsigned>(layout.bps), static_cast<unsigned>(layout.spp),
                 layout.planar == PLANARCONFIG_CONTIG ? "" : " in separate planes");
}

}  // namespace

// True means refused, with the message already printed. For 16-bit RGB and webp it reads "-c webp:
// WebP stores only 8-bit RGB or RGBA, and this output would have 16-bit samples, 3 per pixel."
bool refuseCodec(const char* prog, const CompressChoice& c, const OutputLayout& layout) {
  if (c.compression == kCompressionUnchosen) return false;
  const char* why = codecCannotWrite(c.compression, layout);
  if (!why) return false;
  std::fprintf(stderr, "%s: -c %s: ", prog, compressionWord(c.compression));
  printWhyNot(why, layout);
  return true;
}

// The counterpart of refuseCodec for a codec taken from the input, so it names the file and its
// directory, counted from 0. `compression` has to be an actual codec code, as there is no test for
// the unchosen value.
bool refuseKeptCodec(const char* prog, TIFF* in, uint16_t compression, const OutputLayout& layout) {
  const char* why = codecCannotWrite(compression, layout);
  if (!why) return false;
  std::fprintf(stderr, "%s: %s,%u: the input's %s compression cannot be kept (choose one with -c): ", prog,
               TIFFFileName(in), static_cast<unsigned>(TIFFCurrentDirectory(in)), compressionWord(compression));
  printWhyNot(why, layout);
  return true;
}

}  // namespace pix
