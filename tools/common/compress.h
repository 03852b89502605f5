// The -c codec grammar shared by the TIFF-writing programs, and the usage
// printer. Each program describes its own dialect in a CompressVariant and
// keeps its choices in a CompressChoice; nothing here is program-specific.
#pragma once

#include <cstdint>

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
};

// How a dialect treats the Group 3 option bits.
enum G3Policy {
  G3_RESET_FROM_SENTINEL,  // 0xFFFFFFFF until the first sub-option, then 0
  G3_RESET_EVERY_WORD,     // cleared at every "g3" word
  G3_ACCUMULATE,           // never cleared
};

struct CompressVariant {
  unsigned words;        // accepted codec words
  uint16_t zipCode;      // COMPRESSION_ADOBE_DEFLATE (8) or COMPRESSION_DEFLATE (32946)
  bool exactOnly;        // every word exact, no sub-options at all
  bool noneSubOption;    // "none" is a prefix word with one r/a sub-option
  bool jpegAcceptsA;     // JPEG sub-option 'a' selects JPEGCOLORMODE_RGB
  G3Policy g3;
};

// The parsed choices. Initial values are each program's defaults.
struct CompressChoice {
  uint16_t compression;
  uint16_t predictor;
  int quality;
  int jpegcolormode;
  uint32_t g3opts;
};

enum CompressResult {
  COMPRESS_BAD_SUBOPTION = -1,  // caller prints the usage text
  COMPRESS_UNKNOWN = 0,         // word not recognised; nothing changed
  COMPRESS_OK = 1,
};

// Parses the argument of -c. On COMPRESS_BAD_SUBOPTION the choice may have
// been partly updated, which does not matter since the caller exits.
CompressResult processCompressOptions(const CompressVariant& v, CompressChoice& c, const char* opt);

// Group 3 sub-options of the whole argument `cp`, codec word included.
// Returns false on a bad sub-option.
bool processG3Options(const CompressVariant& v, CompressChoice& c, const char* cp);

// Dialects of the programs that share the grammar.
extern const CompressVariant kPixcopyCompress;
extern const CompressVariant kPixtrimCompress;
extern const CompressVariant kPixquantCompress;
extern const CompressVariant kPixheadlessCompress;  // also pixdibload, pixsunload, pixgray, pixtruecolor
extern const CompressVariant kPixlzwloadCompress;
extern const CompressVariant kPixanymaploadCompress;
extern const CompressVariant kPixhalftoneCompress;
extern const CompressVariant kPixlumaCompress;
extern const CompressVariant kPixflattenCompress;

// Usage printing. `stuff` is the program's null-terminated table of lines.
enum VersionFormat {
  VERSION_THEN_BLANK,   // "%s\n\n"
  BLANK_THEN_VERSION,   // "\n%s\n"
};

// Prints the library version and the lines to standard error, then exits
// with `status` (255 for the common form).
[[noreturn]] void usage(const char* const* stuff, int status = -1,
                        VersionFormat fmt = VERSION_THEN_BLANK);

// The same text without exiting, for programs that finish on their own.
void printUsage(const char* const* stuff, VersionFormat fmt = VERSION_THEN_BLANK);

}  // namespace pix
