// The -c codec grammar of the TIFF-writing programs, and putting its choice
// on an output. Each program describes its own dialect in a CompressVariant
// beside its options and keeps its choices in a CompressChoice; nothing here
// is program-specific. Declares: the CW_ word bits, G3Policy, WordForm,
// NoneWord, JpegWord, CompressVariant, the kUnchosen sentinels,
// CompressChoice, CompressResult, processCompressOptions, processG3Options,
// setCompressionFields, isModernCodec, compressionWord, OutputLayout,
// codecCannotWrite, refuseCodec, refuseKeptCodec.
#pragma once

#include <cstdint>

#include <tiffio.h>

namespace pix {

// Codec words a dialect may accept (bit set in CompressVariant::words).
enum : unsigned {
  CW_NONE = 1u << 0,
  CW_PACKBITS = 1u << 1,
  CW_JPEG = 1u << 2,
  CW_G3 = 1u << 3,
  CW_G4 = 1u << 4,
  CW_LZW = 1u << 5,
  CW_ZIP = 1u << 6,
  CW_JBIG = 1u << 7,
  CW_DEFLATE = 1u << 8,  // "deflate", the same as "zip"
  CW_ZSTD = 1u << 9,
  CW_LZMA = 1u << 10,
  CW_WEBP = 1u << 11,
  CW_LERC = 1u << 12,
};

// The codecs of the library that take any sample layout it writes (LERC:
// any of 8, 16, 32 and 64 bits; the others any depth at all).
constexpr unsigned kModernWords = CW_DEFLATE | CW_ZSTD | CW_LZMA | CW_LERC;

// The usual five, for dialects that accept exactly those.
constexpr unsigned kJpegFamilyWords = CW_NONE | CW_PACKBITS | CW_JPEG | CW_LZW | CW_ZIP;

// How a dialect treats the Group 3 option bits.
enum G3Policy {
  G3_RESET_FROM_SENTINEL,  // kG3Unchosen until the first sub-option, then 0
  G3_RESET_EVERY_WORD,     // cleared at every "g3" word
  G3_ACCUMULATE,           // never cleared
};

// Whether words take sub-options at all.
enum WordForm {
  kWordsWithOptions,  // "lzw:2", "jpeg:r:50", "g3:2d" ...; a word is a prefix
  kExactWordsOnly,    // every word exact, no sub-options
};

// What "none" may carry.
enum NoneWord {
  kNoneAlone,           // exactly "none"
  kNoneWithColourMode,  // "none" a prefix, with one r (raw) or a (RGB) sub-option
};

// The JPEG sub-options besides the quality digits.
enum JpegWord {
  kJpegRawOnly,  // 'r' raw colour mode
  kJpegRawOrRgb, // also 'a', JPEGCOLORMODE_RGB
};

// A program's dialect: fill it with designated initializers, naming what
// differs from these defaults.
struct CompressVariant {
  unsigned words = 0;                       // accepted codec words
  uint16_t zipCode = COMPRESSION_DEFLATE;   // what "zip" selects: 32946 or COMPRESSION_ADOBE_DEFLATE (8)
  WordForm form = kWordsWithOptions;
  NoneWord none = kNoneAlone;
  JpegWord jpeg = kJpegRawOnly;
  G3Policy g3 = G3_ACCUMULATE;
};

// Values a choice holds while -c has not set them; a program decides what
// each means for it (its own default, or the input's value).
constexpr uint16_t kCompressionUnchosen = 0xFFFF;
constexpr uint16_t kPredictorUnchosen = 0xFFFF;
constexpr int kJpegColorModeUnchosen = -1;
constexpr uint32_t kG3Unchosen = 0xFFFFFFFF;
constexpr int kLevelUnchosen = -1;  // ZSTD level, LZMA preset, WebP quality: the library's default

// The parsed choices. Initial values are each program's defaults.
struct CompressChoice {
  uint16_t compression = kCompressionUnchosen;
  uint16_t predictor = 0;  // 0: none set
  int quality = 75;
  int jpegcolormode = JPEGCOLORMODE_RGB;
  uint32_t g3opts = 0;
  int zstdLevel = kLevelUnchosen;    // 1..22
  int lzmaPreset = kLevelUnchosen;   // 0..9
  int webpQuality = kLevelUnchosen;  // 1..100
  bool webpLossless = false;
  double lercMaxError = -1;          // < 0: the library's default (0, exact)
  int lercAdd = -1;                  // LERC_ADD_COMPRESSION_*; < 0: the library's default (none)
};

enum CompressResult {
  COMPRESS_BAD_SUBOPTION = -1,  // caller prints the usage text
  COMPRESS_UNKNOWN = 0,         // word not recognised; nothing changed
  COMPRESS_OK = 1,
};

// Parses the argument of -c. On COMPRESS_BAD_SUBOPTION the choice may have
// been partly updated, which does not matter since the caller stops.
CompressResult processCompressOptions(const CompressVariant& v, CompressChoice& c, const char* opt);

// Group 3 sub-options of the whole argument `cp`, codec word included.
// Returns false on a bad sub-option.
bool processG3Options(const CompressVariant& v, CompressChoice& c, const char* cp);

// Puts the choice on the output's current directory: Compression, and with
// it the Predictor of LZW, both deflate codes, ZSTD and LZMA (when one was
// given), the JPEG quality and colour mode, the Group 3 options, the ZSTD
// level, the LZMA preset, WebP's quality and lossless mode, LERC's maximum
// error and second stage. A field still at its kUnchosen value is left
// alone; an unchosen compression sets nothing. False when the library
// refused a field (it has said why).
bool setCompressionFields(TIFF* out, const CompressChoice& c);

// Only the fields of the newer codecs' own words (ZSTD level, LZMA preset,
// WebP quality and lossless mode, LERC maximum error and second stage)
// for c.compression, where chosen; what setCompressionFields sets for them.
bool setModernCodecFields(TIFF* out, const CompressChoice& c);

// ZSTD, LZMA, WebP or LERC: the codecs whose words came with fields of
// their own (levels, modes), which the older words never set.
bool isModernCodec(uint16_t compression);

// The -c word that selects `compression` ("zip" for both deflate codes),
// for messages; "?" for a code no word selects.
const char* compressionWord(uint16_t compression);

// What an output written with `compression` would hold.
struct OutputLayout {
  uint16_t bps = 8;
  uint16_t spp = 1;
  uint16_t sampleformat = SAMPLEFORMAT_UINT;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint32_t width = 0;
  uint32_t rowsPerStrip = 0;  // 0: not known yet
};

// Why the library's codec for `compression` cannot encode such an output
// (WebP: only 8-bit RGB or RGBA, interleaved, at most 16383 pixels a side
// per block; LERC: samples of 8, 16, 32 or 64 bits), or null when it can.
// Only the codecs with such limits are judged; JPEG keeps each program's
// own checks.
const char* codecCannotWrite(uint16_t compression, const OutputLayout& layout);

// For the programs: "PROG: -c WORD: REASON." on standard error and true
// when the chosen codec cannot write `layout`; false (nothing printed)
// when it can or no codec was chosen.
bool refuseCodec(const char* prog, const CompressChoice& c, const OutputLayout& layout);

// The same for the input's codec kept where no -c was given: "PROG:
// FILE,DIR: the input's WORD compression cannot be kept (choose one with
// -c): REASON." and true when it cannot write `layout` (WebP data asked for
// in separate planes, say), which would leave a file no reader decodes.
bool refuseKeptCodec(const char* prog, TIFF* in, uint16_t compression, const OutputLayout& layout);

}  // namespace pix

// The programs that parse -c print the usage text on a bad word.
#include "common/usage.h"
