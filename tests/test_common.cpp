// The shared -c grammar, feature by feature, the usage printer and the tag
// copier, exercised in-process.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/compress.h"
#include "common/packbits.h"
#include "common/tagcopy.h"
#include "common/opening.h"
#include "harness.h"
#include "fixtures.h"

using namespace pix;
using namespace pixtest;

namespace {

// Dialects named by what they exercise in the parser, not after the
// programs: which dialect each program has, and what its words put in its
// output, test_programs checks from outside by running the programs.
const CompressVariant kEveryWord = {
    .words = CW_NONE | CW_PACKBITS | CW_JPEG | CW_G3 | CW_G4 | CW_LZW | CW_ZIP | CW_JBIG,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .g3 = G3_RESET_FROM_SENTINEL,
};
// Leaves CW_JBIG out, so "jbig" is an unrecognised word here. With this none mode "none" takes a
// colour letter: the rows below expect "none:r" to set colour mode 0 and "none:a" or "none:q" to
// set 1.
const CompressVariant kNoneWithMode = {
    .words = CW_NONE | CW_PACKBITS | CW_JPEG | CW_G3 | CW_G4 | CW_LZW | CW_ZIP,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .none = kNoneWithColourMode,
    .jpeg = kJpegRawOrRgb,
    .g3 = G3_RESET_FROM_SENTINEL,
};
// Names no zipCode, so "zip" gets the default of CompressVariant; the rows below expect 32946 for
// it, against 8 where COMPRESSION_ADOBE_DEFLATE is given.
const CompressVariant kLosslessFour = {.words = CW_NONE | CW_PACKBITS | CW_LZW | CW_ZIP};
const CompressVariant kJpegFamily = {.words = kJpegFamilyWords};
// The g3 setting shows when -c is repeated: "g3:2d" then "g3:fill" must end as 4 here, because the
// second word starts again from 0, while the accumulating dialect ends as 5.
const CompressVariant kG3ResetEveryWord = {.words = kJpegFamilyWords | CW_G3 | CW_G4, .g3 = G3_RESET_EVERY_WORD};
// Keeps the default g3 setting, under which a bare "g3" after "g3:2d" leaves the 2-D bit set, so
// the options stay 1.
const CompressVariant kG3Accumulated = {.words = CW_NONE | CW_PACKBITS | CW_G3 | CW_G4 | CW_LZW | CW_ZIP};
// With kExactWordsOnly a sub-option makes the whole word unknown: "jpeg:50" and "lzw:2" are
// refused as unrecognised instead of being parsed.
const CompressVariant kExactAdobeZip = {
    .words = kJpegFamilyWords,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .form = kExactWordsOnly,
};
const CompressVariant kExact = {.words = kJpegFamilyWords, .form = kExactWordsOnly};

// Ties the name used in the grammar rows to its variant. The pointer does not own anything; it
// refers to one of the constants above.
struct Dialect {
  const char* name;
  const CompressVariant* v;
};

const Dialect kDialects[] = {
    {"every word", &kEveryWord},
    {"none with colour mode", &kNoneWithMode},
    {"lossless four", &kLosslessFour},
    {"jpeg family", &kJpegFamily},
    {"g3 reset every word", &kG3ResetEveryWord},
    {"g3 accumulated", &kG3Accumulated},
    {"exact, zip adobe", &kExactAdobeZip},
    {"exact", &kExact},
};

// Every word is parsed from this one start (test_programs checks each
// program's own start from outside).
constexpr CompressChoice kStart = {0xFFFF, 0xFFFF, 75, 1, 0};

// Looks a row's dialect up by comparing text, and returns a reference into the static table. A
// misspelt name throws, so a typing error in kGrammar fails the test instead of quietly dropping
// the row.
const Dialect& dialect(const std::string& name) {
  for (const Dialect& d : kDialects)
    if (name == d.name) return d;
  throw std::logic_error("no dialect " + name);
}

// KEEP only switches the comparison off; it does not prove that the field stayed as it was. Rows
// that want that proof give the start value itself, such as quality 75 or predictor 0xFFFF. It is
// negative so that it cannot be taken for an expected value.
constexpr int KEEP = -2;  // field not checked (left at its initial value)
constexpr int BAD = -1;   // usage text, status 255
constexpr int UNKNOWN = 0;

// The rows are filled by position, so the order of the fields matters, and trailing fields left
// out default to KEEP. Predictor and g3 are 64 bits wide so that they can hold both the negative
// KEEP and any 32-bit unsigned value.
struct GrammarCase {
  const char* dialect;
  std::vector<const char*> args;  // successive -c arguments
  int result;                     // COMPRESS_OK, UNKNOWN or BAD for the last argument
  int compression = KEEP;
  int64_t predictor = KEEP;
  int quality = KEEP;
  int colormode = KEEP;
  int64_t g3 = KEEP;
};

// Expected values are those after the last argument. For {"g3:2d:fill", "g3:1d"} the first word
// sets the 2-D bit (1) and the fill bit (4), giving 5; the second clears the 2-D bit and leaves 4.
// "lzw:-1" expects 65535, which is -1 cut to 16 bits, and in "jpeg:50:80" the later number wins.
const GrammarCase kGrammar[] = {
    // the fullest dialect
    {"every word", {"none"}, 1, 1},
    {"every word", {"packbits"}, 1, 32773},
    {"every word", {"jpeg"}, 1, 7, KEEP, 75, 1},
    {"every word", {"jpeg:r"}, 1, 7, KEEP, 75, 0},
    {"every word", {"jpeg:r:50"}, 1, 7, KEEP, 50, 0},
    {"every word", {"jpeg:75x"}, 1, 7, KEEP, 75},
    {"every word", {"jpeg:50:80"}, 1, 7, KEEP, 80},
    {"every word", {"jpeg:rgb"}, 1, 7, KEEP, 75, 0},
    {"every word", {"jpegxyz"}, 1, 7},
    {"every word", {"jpeg:"}, BAD},
    {"every word", {"jpeg:x"}, BAD},
    {"every word", {"jpeg:50:"}, BAD},
    {"every word", {"jpeg:a"}, BAD},
    {"every word", {"lzw"}, 1, 5, 0xFFFF},
    {"every word", {"lzw:2"}, 1, 5, 2},
    {"every word", {"lzw:"}, 1, 5, 0},
    {"every word", {"lzw:x"}, 1, 5, 0},
    {"every word", {"lzw:2:9"}, 1, 5, 2},
    {"every word", {"lzw:-1"}, 1, 5, 65535},
    {"every word", {"lzwfoo:2"}, 1, 5, 2},
    {"every word", {"zip"}, 1, 8, 0xFFFF},
    {"every word", {"zip:"}, 1, 8, 0},
    {"every word", {"zip:3"}, 1, 8, 3},
    {"every word", {"g3"}, 1, 3, KEEP, KEEP, KEEP, 0},  // options as they were
    {"every word", {"g3x"}, 1, 3, KEEP, KEEP, KEEP, 0},
    {"every word", {"g3:1d"}, 1, 3, KEEP, KEEP, KEEP, 0},
    {"every word", {"g3:2d"}, 1, 3, KEEP, KEEP, KEEP, 1},
    {"every word", {"g3:2d:fill"}, 1, 3, KEEP, KEEP, KEEP, 5},
    {"every word", {"g3:2d", "g3:fill"}, 1, 3, KEEP, KEEP, KEEP, 5},
    {"every word", {"g3:2d:fill", "g3:1d"}, 1, 3, KEEP, KEEP, KEEP, 4},
    {"every word", {"g3:3d"}, BAD},
    {"every word", {"g3:"}, BAD},
    {"every word", {"g4"}, 1, 4},
    {"every word", {"g4:x"}, UNKNOWN},
    {"every word", {"none:x"}, UNKNOWN},
    {"every word", {"nonex"}, UNKNOWN},
    {"every word", {"packbits:1"}, UNKNOWN},
    {"every word", {"jbig"}, 1, 34661},
    {"every word", {"deflate"}, UNKNOWN},
    {"every word", {""}, UNKNOWN},
    // a later -c overrides the codec, keeps the sub-options it does not set
    {"every word", {"jpeg:r:50", "lzw:2"}, 1, 5, 2, 50, 0},
    {"every word", {"lzw:2", "zip"}, 1, 8, 2},
    {"every word", {"lzw:2", "jpeg"}, 1, 7, 2, 75, 1},
    // "none" a prefix word with an r/a sub-option, J accepts 'a'
    {"none with colour mode", {"none"}, 1, 1, KEEP, 75, 1},  // quality and colour mode as they were
    {"none with colour mode", {"nonex"}, 1, 1},
    {"none with colour mode", {"none:r"}, 1, 1, KEEP, KEEP, 0},
    {"none with colour mode", {"none:a"}, 1, 1, KEEP, KEEP, 1},
    {"none with colour mode", {"none:q"}, 1, 1, KEEP, KEEP, 1},
    {"none with colour mode", {"jpeg:a:30"}, 1, 7, KEEP, 30, 1},
    {"none with colour mode", {"jpeg"}, 1, 7, KEEP, 75, 1},
    {"none with colour mode", {"jbig"}, UNKNOWN},
    {"none with colour mode", {"zip"}, 1, 8},
    {"none with colour mode", {"g3:fill"}, 1, 3, KEEP, KEEP, KEEP, 4},
    // the narrower dialects
    {"lossless four", {"zip:2"}, 1, 32946, 2},
    {"lossless four", {"jpeg"}, UNKNOWN},
    {"lossless four", {"g3"}, UNKNOWN},
    {"jpeg family", {"zip"}, 1, 32946, 0xFFFF},  // no predictor word: as it was
    {"jpeg family", {"jpeg:20"}, 1, 7, KEEP, 20, 1},
    {"jpeg family", {"g4"}, UNKNOWN},
    {"jpeg family", {"jbig"}, UNKNOWN},
    {"lossless four", {"lzw:2"}, 1, 5, 2},
    {"lossless four", {"jpeg"}, UNKNOWN},
    {"g3 reset every word", {"g3"}, 1, 3, KEEP, KEEP, KEEP, 0},
    {"g3 reset every word", {"g3:2d:fill"}, 1, 3, KEEP, KEEP, KEEP, 5},
    {"g3 reset every word", {"g3:2d", "g3:fill"}, 1, 3, KEEP, KEEP, KEEP, 4},
    {"g3 reset every word", {"g3:2d", "g3"}, 1, 3, KEEP, KEEP, KEEP, 0},
    {"g3 reset every word", {"g4"}, 1, 4},
    {"g3 reset every word", {"zip"}, 1, 32946},
    {"g3 accumulated", {"g3:2d", "g3:fill"}, 1, 3, KEEP, KEEP, KEEP, 5},
    {"g3 accumulated", {"g3:2d", "g3"}, 1, 3, KEEP, KEEP, KEEP, 1},
    {"g3 accumulated", {"jpeg"}, UNKNOWN},
    {"exact, zip adobe", {"zip"}, 1, 8},
    {"exact, zip adobe", {"jpeg"}, 1, 7},
    {"exact, zip adobe", {"jpeg:50"}, UNKNOWN},
    {"exact, zip adobe", {"lzw:2"}, UNKNOWN},
    {"exact, zip adobe", {"g3"}, UNKNOWN},
    {"exact", {"zip"}, 1, 32946},
    {"exact", {"packbits"}, 1, 32773},
    {"exact", {"nonex"}, UNKNOWN},
};

// Field by field: the padding of a copied record is not part of it.
bool sameChoice(const CompressChoice& a, const CompressChoice& b) {
  // A field added to CompressChoice has to be added here as well, or the grammar test would no
  // longer notice an unrecognised word that changes it.
  return a.compression == b.compression && a.predictor == b.predictor && a.quality == b.quality &&
         a.jpegcolormode == b.jpegcolormode && a.g3opts == b.g3opts && a.zstdLevel == b.zstdLevel &&
         a.lzmaPreset == b.lzmaPreset && a.webpQuality == b.webpQuality && a.webpLossless == b.webpLossless &&
         a.lercMaxError == b.lercMaxError && a.lercAdd == b.lercAdd;
}

// Builds the trace text of a row, for example: every word -c 'g3:2d' -c 'g3:fill'. The quotes keep
// the row with an empty argument readable.
std::string caseName(const GrammarCase& c) {
  std::string s = c.dialect;
  for (const char* a : c.args) s += std::string(" -c '") + a + "'";
  return s;
}

}  // namespace

// Feeds the arguments of each row one after another into a single CompressChoice, then compares
// the last result and the fields the row names. This is what lets a row show how a repeated -c
// adds to or overrides an earlier one.
TEST(CompressGrammar, EveryParserFeature) {
  for (const GrammarCase& c : kGrammar) {
    SCOPED_TRACE(caseName(c));
    const Dialect& d = dialect(c.dialect);
    // A fresh copy for each row, so that no sub-option leaks from one row into the next.
    CompressChoice choice = kStart;
    int r = 0;
    // Each call overwrites r, so only the result of the last argument is checked; those before it
    // are there for what they leave in choice.
    for (const char* a : c.args) r = processCompressOptions(*d.v, choice, a);
    // A wrong result ends the whole test at this row, whereas a wrong field further down is
    // reported and the loop goes on.
    ASSERT_EQ(r, c.result);
    // Limited to rows with one argument, because in a longer row an earlier, recognised word may
    // already have moved choice away from kStart.
    if (c.result == UNKNOWN && c.args.size() == 1) {
      // Nothing changes on an unrecognised word.
      EXPECT_TRUE(sameChoice(choice, kStart));
    }
    // After a usage error or an unknown word the row's field values mean nothing, so they are not
    // compared.
    if (c.result != 1) continue;
    // The braces matter: the EXPECT macros expand to an if/else of their own, which would
    // otherwise raise dangling-else warnings under these ifs.
    if (c.compression != KEEP) { EXPECT_EQ(choice.compression, c.compression); }
    if (c.predictor != KEEP) { EXPECT_EQ(choice.predictor, c.predictor); }
    if (c.quality != KEEP) { EXPECT_EQ(choice.quality, c.quality); }
    if (c.colormode != KEEP) { EXPECT_EQ(choice.jpegcolormode, c.colormode); }
    // The cast makes both sides unsigned for the comparison. It is reached only after KEEP has
    // been ruled out, so the negative marker is never converted.
    if (c.g3 != KEEP) { EXPECT_EQ(choice.g3opts, static_cast<uint32_t>(c.g3)); }
  }
}

TEST(Usage, PrintsVersionThenLines) {
  // The null pointer ends the list. The empty string does not: it must come out as a blank line.
  static const char* const stuff[] = {"usage: prog [options]", "", " -x\tthing", nullptr};
  // The version text is asked of the library at run time, so the test does not depend on which
  // release is installed. The default layout puts one blank line between it and the usage lines.
  std::string expected = std::string(TIFFGetVersion()) + "\n\nusage: prog [options]\n\n -x\tthing\n";
  testing::internal::CaptureStderr();
  printUsage(stuff);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

  testing::internal::CaptureStderr();
  // In this layout the blank line comes before the version and none follows it. The first capture
  // has already been closed by GetCapturedStderr, which is needed before another can start.
  printUsage(stuff, BLANK_THEN_VERSION);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n" + std::string(TIFFGetVersion()) + "\nusage: prog [options]\n\n -x\tthing\n");
}

// ---------------------------------------------------------------- tag copier

namespace {

// An input carrying a value for every row of the 33-row table.
void allCopyTags(TIFF* t) {
  // The array lengths are fixed by the tags, since the library reads that many floats through the
  // pointer: an x,y pair for the white point, three such pairs for the primaries, three
  // coefficients, and a black and white value for each of three components.
  static float white[2] = {0.3127f, 0.329f};
  static float prim[6] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f};
  static float coef[3] = {0.299f, 0.587f, 0.114f};
  static float refbw[6] = {0, 255, 128, 255, 128, 255};
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(t, TIFFTAG_THRESHHOLDING, THRESHHOLD_HALFTONE);
  TIFFSetField(t, TIFFTAG_DOCUMENTNAME, "Doc name, with: punctuation & spaces!");
  TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "a description");
  TIFFSetField(t, TIFFTAG_MAKE, "Make Co.");
  TIFFSetField(t, TIFFTAG_MODEL, "Model 9");
  TIFFSetField(t, TIFFTAG_MINSAMPLEVALUE, 3);
  TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, 250);
  // TIFFSetField is variadic, so nothing converts the argument to the tag's type. Rational tags
  // are read as double, and a plain 300 here would be read wrongly.
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.5);
  TIFFSetField(t, TIFFTAG_PAGENAME, "page one");
  TIFFSetField(t, TIFFTAG_XPOSITION, 1.5);
  TIFFSetField(t, TIFFTAG_YPOSITION, 2.25);
  // Centimetres rather than the library's default of inches, so that a copied value can be told
  // from a default one.
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  TIFFSetField(t, TIFFTAG_SOFTWARE, "fixture");
  TIFFSetField(t, TIFFTAG_DATETIME, "2021:03:04 05:06:07");
  TIFFSetField(t, TIFFTAG_ARTIST, "Jane Q.");
  TIFFSetField(t, TIFFTAG_HOSTCOMPUTER, "host");
  TIFFSetField(t, TIFFTAG_WHITEPOINT, white);
  TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, prim);
  // A tag whose value is two separate arguments rather than one number or an array, as are
  // DOTRANGE and YCBCRSUBSAMPLING below; the copier has to handle this shape too.
  TIFFSetField(t, TIFFTAG_HALFTONEHINTS, 10, 250);
  TIFFSetField(t, TIFFTAG_INKSET, INKSET_MULTIINK);
  TIFFSetField(t, TIFFTAG_DOTRANGE, 5, 240);
  TIFFSetField(t, TIFFTAG_TARGETPRINTER, "printer");
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_YCBCRCOEFFICIENTS, coef);
  // The library's default subsampling is 2,2, so 1,1 in the output can only be there if it was
  // set.
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  TIFFSetField(t, TIFFTAG_YCBCRPOSITIONING, YCBCRPOSITION_COSITED);
  TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, refbw);
  TIFFSetField(t, TIFFTAG_SMINSAMPLEVALUE, 1.0);
  TIFFSetField(t, TIFFTAG_SMAXSAMPLEVALUE, 254.0);
  TIFFSetField(t, TIFFTAG_STONITS, 0.5);
}

// Copies directory 0 of `src` to `dst` with the table, then writes the image
// data with the structural tags the table does not carry.
void copyWith(const std::string& src, const std::string& dst, std::span<const cpTagRec> table,
              bool structural) {
  // An ASSERT in this helper returns from the helper alone and the calling test carries on, so a
  // failure here is usually followed by further ones in the caller's comparisons.
  TIFF* in = TIFFOpen(src.c_str(), "r");
  ASSERT_NE(in, nullptr);
  TIFF* out = TIFFOpen(dst.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // The caller passes false when the table itself carries the size, sample layout and compression,
  // as the thumbnail table does; setting them here would hide a tag that the table failed to copy.
  if (structural) {
    // TIFFGetField stores through a pointer of the tag's own type, so the 32-bit tags and the
    // 16-bit tags need separate loops with a variable of the right width. A tag that is absent
    // returns 0 and v is not used.
    for (uint32_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) {
      uint32_t v;
      if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
    }
    for (uint32_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_PHOTOMETRIC,
                         TIFFTAG_PLANARCONFIG, TIFFTAG_COMPRESSION}) {
      uint16_t v;
      if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
    }
  }
  // Comes after the structural tags because the library checks some values against them:
  // ExtraSamples, for one, is refused when it lists more samples than SamplesPerPixel allows.
  cpTags(in, out, table);
  tmsize_t n = TIFFStripSize(in);
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(in); s++) {
    // The data passes through both codecs, decoded here and encoded again below. The last strip
    // may hold fewer rows than the others, so the count returned is what gets written, not the
    // full strip size n.
    tmsize_t got = TIFFReadEncodedStrip(in, s, buf.data(), n);
    ASSERT_GE(got, 0);
    ASSERT_GE(TIFFWriteEncodedStrip(out, s, buf.data(), got), 0);
  }
  // Closing writes the directory, so it has to happen before the callers read the file back.
  TIFFClose(out);
  TIFFClose(in);
}

}  // namespace

// Writes a fixture with allCopyTags, copies it through kCopyTags and compares the tags as an
// outside reader reports them. The loop runs over the table itself, so a row added to kCopyTags
// also needs a value in allCopyTags.
TEST(TagCopier, CopyTableCarriesEveryValueShape) {
  TempDir dir;
  ImageSpec spec;
  spec.spp = 2;
  spec.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  spec.extraTags = allCopyTags;
  auto written = writeTiff(dir.file("in.tif"), {spec});
  copyWith(dir.file("in.tif"), dir.file("out.tif"), kCopyTags, true);

  auto in = tifffileTags(dir.file("in.tif"));
  auto out = tifffileTags(dir.file("out.tif"));
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  for (const cpTagRec& r : kCopyTags) {
    SCOPED_TRACE("tag " + std::to_string(r.tag));
    // Without this check a tag lacking on both sides would pass: the map's operator[] would insert
    // an empty value for each, and the two would compare equal.
    ASSERT_TRUE(in[0].count(r.tag)) << "fixture lacks the tag";
    EXPECT_EQ(out[0][r.tag], in[0][r.tag]);
  }
  EXPECT_EQ(checkPixels(dir.file("out.tif"), written), "");
}

// The library can supply defaults for tags a file does not hold, such as SampleFormat 1 or inches
// as the resolution unit. A copier that asked for defaulted values would write them out as if the
// input had stated them.
TEST(TagCopier, MissingTagsAreNotDefaulted) {
  TempDir dir;
  writeTiff(dir.file("in.tif"), {ImageSpec{}});
  copyWith(dir.file("in.tif"), dir.file("out.tif"), kCopyTags, true);
  auto out = tifffileTags(dir.file("out.tif"));
  ASSERT_EQ(out.size(), 1u);
  for (int tag : {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION, TIFFTAG_RESOLUTIONUNIT, TIFFTAG_SAMPLEFORMAT,
                  TIFFTAG_EXTRASAMPLES, TIFFTAG_SUBFILETYPE})
    EXPECT_FALSE(out[0].count(tag)) << "tag " << tag;
}

TEST(TagCopier, ThumbnailTableCarriesFaxPageAndInkTags) {
  ImageSpec inks;
  inks.spp = 4;
  inks.photometric = PHOTOMETRIC_SEPARATED;
  inks.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_INKSET, INKSET_MULTIINK);
    // The names follow each other with a zero byte after each. sizeof counts the final one too: 5
    // + 8 + 7 + 6 = 26 bytes.
    static const char names[] = "Cyan\0Magenta\0Yellow\0Black";
    // The count travels through a variadic call, where a size_t would have the wrong width; the
    // cast gives the int the library reads.
    TIFFSetField(t, TIFFTAG_INKNAMES, static_cast<int>(sizeof names), names);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, 3, 7);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
  };
  ImageSpec fax;
  fax.bps = 1;
  fax.photometric = PHOTOMETRIC_MINISWHITE;
  // The fax tags below belong to the fax codec and are unknown to the library until Compression
  // selects it. In the copy, Compression comes from the table as well, so it has to be set there
  // before them.
  fax.compression = COMPRESSION_CCITTFAX4;
  fax.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_BADFAXLINES, 12u);
    TIFFSetField(t, TIFFTAG_CLEANFAXDATA, CLEANFAXDATA_REGENERATED);
    TIFFSetField(t, TIFFTAG_CONSECUTIVEBADFAXLINES, 4u);
    TIFFSetField(t, TIFFTAG_GROUP4OPTIONS, 0u);
  };
  struct Case {
    const char* name;
    ImageSpec spec;
    std::vector<int> tags;
  } cases[] = {
      {"inks", inks,
       {TIFFTAG_IMAGEWIDTH, TIFFTAG_PHOTOMETRIC, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_INKSET, TIFFTAG_INKNAMES,
        TIFFTAG_NUMBEROFINKS, TIFFTAG_PAGENUMBER, TIFFTAG_ORIENTATION}},
      {"fax", fax,
       {TIFFTAG_COMPRESSION, TIFFTAG_BADFAXLINES, TIFFTAG_CLEANFAXDATA, TIFFTAG_CONSECUTIVEBADFAXLINES}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since both use the same file names.
    TempDir dir;
    auto written = writeTiff(dir.file("in.tif"), {c.spec});
    // No structural tags are set by hand, so a size or layout tag lost by the table shows up in
    // the strip writing or in the pixel check at the end.
    copyWith(dir.file("in.tif"), dir.file("out.tif"), kThumbnailTags, false);
    auto in = tifffileTags(dir.file("in.tif"));
    auto out = tifffileTags(dir.file("out.tif"));
    ASSERT_EQ(out.size(), 1u);
    for (int tag : c.tags) {
      SCOPED_TRACE("tag " + std::to_string(tag));
      ASSERT_TRUE(in[0].count(tag));
      EXPECT_EQ(out[0][tag], in[0][tag]);
    }
    EXPECT_EQ(checkPixels(dir.file("out.tif"), written), "");
  }
}

// The buffer holds 5 + 8 + 7 = 20 bytes, closing zero included. Two names take 13 of them, three
// take all 20, and asking for nine still gives 20. With only 4 bytes of "Cyan" in reach there is
// no zero to find, and the answer is 4.
TEST(TagCopier, InkNamesLengthStopsAtTheBuffer) {
  static const char names[] = "Cyan\0Magenta\0Yellow";
  EXPECT_EQ(inkNamesLength(names, sizeof names, 3), sizeof names);
  EXPECT_EQ(inkNamesLength(names, sizeof names, 2), 13u);
  // More inks claimed than names held: never past the buffer.
  EXPECT_EQ(inkNamesLength(names, sizeof names, 9), sizeof names);
  EXPECT_EQ(inkNamesLength(names, 4, 1), 4u);
}

TEST(TagCopier, TransferFunctionOfGreyAlphaUsesOneTable) {
  TempDir dir;
  // One entry for each 8-bit sample value. It is static so that the lambda below can use it
  // without a capture.
  static std::vector<uint16_t> tf(256);
  // Multiplying by 257 spreads 0..255 over 0..65535, and the XOR bends the ramp so that it cannot
  // pass for a plain linear table. Entry 1 is 257 ^ 0x55 = 340.
  for (size_t i = 0; i < tf.size(); i++) tf[i] = static_cast<uint16_t>(i * 257 ^ 0x55);
  ImageSpec spec;
  spec.spp = 2;
  spec.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  spec.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, tf.data()); };
  writeTiff(dir.file("in.tif"), {spec});

  TIFF* in = TIFFOpen(dir.file("in.tif").c_str(), "r");
  ASSERT_NE(in, nullptr);
  TIFF* out = TIFFOpen(dir.file("out.tif").c_str(), "w");
  ASSERT_NE(out, nullptr);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 4u);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1u);
  // BitsPerSample has to be known before the transfer function is set, because the library takes
  // the table's length from it: 1 << 8 = 256 entries.
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 2);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // Must precede the transfer function. The library subtracts the extra samples from
  // SamplesPerPixel to decide how many tables to read: 2 - 1 = 1 takes one pointer, while 2 colour
  // channels would make it read three.
  cpTag(in, out, TIFFTAG_EXTRASAMPLES, kArray, TIFF_SHORT);
  cpTag(in, out, TIFFTAG_TRANSFERFUNCTION, 4, TIFF_SHORT);
  // Four pixels of two samples. Their values do not matter; the row is there so that the directory
  // describes real data.
  uint8_t row[8] = {};
  ASSERT_EQ(TIFFWriteScanline(out, row, 0, 0), 1);
  TIFFClose(out);
  TIFFClose(in);

  auto tags = tifffileTags(dir.file("out.tif"));
  ASSERT_EQ(tags.size(), 1u);
  auto in_tags = tifffileTags(dir.file("in.tif"));
  EXPECT_EQ(tags[0][TIFFTAG_TRANSFERFUNCTION], in_tags[0][TIFFTAG_TRANSFERFUNCTION]);
}

// The buffered output handle: several directories of row-sized strips
// (the library reads each previous directory back when it links the next)
// come out as the library itself would read them; a device that takes no
// bytes shows at the final flush.
TEST(TiffOut, DirectoriesAndStripsReadBack) {
  // Writes three pages through the buffered handle and compares them with the images kept in want,
  // then repeats a tiny write on a device that is full.
  TempDir d;
  std::vector<Image> want;
  TIFF* t = openTiffOut(d.file("o.tif").c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (uint32_t dir = 0; dir < 3; dir++) {
    Image img;
    img.width = 3000 + dir;  // rows of 9 KB: one strip each
    img.length = 40;
    img.spp = 3;
    img.data.resize(img.rowBytes() * img.length);
    // The bytes wrap at 256, and adding dir shifts the pattern, so pages that got swapped or
    // overwritten would not match.
    for (size_t i = 0; i < img.data.size(); i++) img.data[i] = static_cast<uint8_t>(i * 7 + dir);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.length);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // With one row to a strip, the row number y below is also the strip number.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    for (uint32_t y = 0; y < img.length; y++)
      ASSERT_GE(TIFFWriteEncodedStrip(t, y, img.data.data() + y * img.rowBytes(),
                                      static_cast<tmsize_t>(img.rowBytes())), 0);
    // Finishes this page and starts an empty directory, which is why all the tags are set again on
    // each pass.
    ASSERT_TRUE(TIFFWriteDirectory(t));
    want.push_back(img);
  }
  // Has to come before TIFFClose, which returns nothing and so could not report a failed flush.
  EXPECT_TRUE(finishTiffOut(t));
  TIFFClose(t);
  EXPECT_EQ(checkPixels(d.file("o.tif"), want), "");

  // This device exists on Linux but not on every system. It opens normally and fails each write
  // for lack of space.
  if (fileExists("/dev/full")) {
    TIFF* f = openTiffOut("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    TIFFSetField(f, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(f, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(f, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(f, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    uint8_t row[4] = {1, 2, 3, 4};
    // The result is deliberately left unchecked: with buffering the bytes may not have reached the
    // device yet, so the failure is looked for in finishTiffOut.
    TIFFWriteEncodedStrip(f, 0, row, 4);
    EXPECT_FALSE(finishTiffOut(f));
    // A failed finish does not close the handle, so it still has to be closed here.
    TIFFClose(f);
  }
}

// The library says nothing when a header's first directory offset is 0; every
// program that opens a TIFF input through the shared open names the file and
// the failure, and keeps the status its table gives an input that does not
// open. (The older programs check this in their own tables.)
namespace {

// One program run and the status it must end with.
struct Row {
  const char* prog;
  std::vector<std::string> args;
  int status;
};

}  // namespace

TEST(SilentOpen, EveryProgramNamesTheFile) {
  TempDir dir;
  const std::string zero = dir.file("zero.tif");
  // A complete little-endian classic header: "II", the number 42, then a four-byte offset of 0
  // where the first directory should be.
  writeFile(zero, hexBytes("49 49 2a 00 00 00 00 00"));
  const std::string out = dir.file("out.tif");
  // The statuses differ because each program has its own table of exit codes. The operands differ
  // too: pixpost is given no output file, and pixburst gets a prefix for its output names.
  const std::vector<Row> rows = {
      {"pixtrim", {zero, out}, 253},      {"pixpost", {zero}, 255},
      {"pixquant", {zero, out}, 255},     {"pixhalftone", {zero, out}, 255},
      {"pixgray", {zero, out}, 255},      {"pixtruecolor", {zero, out}, 255},
      {"pixluma", {zero, out}, 1},        {"pixflatten", {zero, out}, 1},
      {"pixburst", {zero, dir.file("p")}, 252}, {"thumbnail", {zero, out}, 3},
  };
  for (const Row& row : rows) {
    RunResult r = run(row.prog, row.args);
    EXPECT_EQ(r.status, row.status) << row.prog << ": " << r.describe();
    // The search includes the line end, so the message has to finish there, and it has to carry
    // the path as given on the command line.
    EXPECT_NE(r.err.find(zero + ": Cannot read TIFF directory\n"), std::string::npos) << row.prog << ": " << r.err;
  }
}

// A JBIG strip whose header claims 2^28 x 256 pixels (bytes bit-reversed, as
// the library stores JBIG data with FillOrder 1): the library's decoder sizes
// its image from that alone and aborts, or decodes for minutes. Every newer
// program that has the library decode JBIG data checks the header first.
TEST(JbigHeader, EveryDecodingProgramRefusesALyingHeader) {
  TempDir dir;
  ImageSpec s;
  s.width = 70;
  s.length = 20;
  s.bps = 1;
  // As many rows as the image has, which puts all the data in strip 0, the strip named in the
  // expected message.
  s.rowsPerStrip = 20;
  s.compression = COMPRESSION_JBIG;
  const std::string in = dir.file("jbig.tif");
  writeTiff(in, {s});
  // A fatal failure inside a helper returns only from that helper. This wrapper stops the test as
  // well, so the programs are not run on a file that was left unchanged.
  ASSERT_NO_FATAL_FAILURE(makeJbigHeaderLie(in));
  const std::string out = dir.file("out.tif");
  const std::vector<Row> rows = {
      {"pixpost", {"-1", "-O", dir.file("o.ps"), in}, 253}, {"pixpost", {"-3", "-O", dir.file("o.ps"), in}, 253},
      {"thumbnail", {in, out}, 1},  {"pixflatten", {in, out}, 1},
      {"pixluma", {in, out}, 1},    {"pixtrim", {in, out}, 255},
  };
  RunOptions options;
  // Bounds the run of a program that believes the header and starts decoding, so that it fails
  // here instead of holding up the suite.
  options.timeoutSeconds = 60;
  for (const Row& row : rows) {
    RunResult r = run(row.prog, row.args, options);
    EXPECT_EQ(r.status, row.status) << row.prog << ": " << r.describe();
    // 268435456 is 2^28, the width claimed by the header, not the 70 pixels of the TIFF tags.
    // Finding it shows that the program read the JBIG header itself.
    EXPECT_NE(r.err.find(in + ": JBIG data of strip 0 describe 268435456 x 256 pixels"), std::string::npos)
        << row.prog << ": " << r.err;
  }
}

// ---------------------------------------------------------------- PackBits

namespace {

// The library's own PackBits coding of `rows` rows of `row` bytes: one strip
// written through the codec, read back raw.
std::string libraryPackBits(const TempDir& dir, const std::vector<uint8_t>& data, uint32_t row, uint32_t rows) {
  // Problems come back as marker text in place of the data. The test passes it through hexOf like
  // real data, so in a failure message it appears as hex digits.
  const std::string path = dir.file("packbits.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return "<no file>";
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, row);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // One strip for all rows, so the first byte count covers the whole encoded output.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  const bool written = TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(data.data()),
                                             static_cast<tmsize_t>(data.size())) >= 0;
  // The byte counts reach the file when it is closed, so it is closed and opened again before they
  // are read.
  TIFFClose(t);
  if (!written) return "<not written>";
  t = TIFFOpen(path.c_str(), "r");
  if (!t) return "<not readable>";
  // Receives a pointer to an array the library owns. It must not be freed, and it is valid only
  // until TIFFClose.
  uint64_t* counts = nullptr;
  std::string raw;
  if (TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts) {
    raw.resize(static_cast<size_t>(counts[0]));
    // Reads the strip as stored, without decoding, since the encoded bytes themselves are what is
    // compared.
    if (TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size())) != static_cast<tmsize_t>(raw.size()))
      raw = "<short read>";
  }
  TIFFClose(t);
  return raw;
}

// "81 fe 03 ..." for a readable failure message.
std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Unsigned, because a plain char may be negative and would then index outside the digits. 0xfe
  // gives 15 and 14, written "fe".
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string ownPackBits(const std::vector<uint8_t>& data, uint32_t row, uint32_t rows) {
  // Room for the worst case: literals cost one extra byte for each 128 or part of it, well under
  // the 2 * row + 2 allowed for each row. A row of one byte needs 2 and gets 4.
  std::vector<uint8_t> out((2 * static_cast<size_t>(row) + 2) * rows);
  uint8_t* op = out.data();
  // packBitsRow returns the position after what it wrote, so the rows are packed end to end while
  // each is encoded on its own. The widening of y keeps the offset from overflowing 32 bits.
  for (uint32_t y = 0; y < rows; y++) op = packBitsRow(data.data() + static_cast<size_t>(y) * row, row, op);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(op - out.data()));
}

// Rows built from pieces: a run of n equal bytes, or n literal bytes (no two
// neighbours equal).
struct Piece {
  bool run;
  uint32_t n;
};

struct PackBitsCase {
  const char* what;
  std::vector<Piece> pieces;  // one row
  uint32_t rows = 1;
};

// The lengths sit around 128, the most one PackBits packet can cover; 300 needs three packets. A
// run of two after 126 literals just fits in one packet (126 + 2 = 128), while after 127 it does
// not (129), so the encoder has to choose differently.
const PackBitsCase kPackBits[] = {
    {"one byte", {{false, 1}}},
    {"two equal bytes", {{true, 2}}},
    {"two literals", {{false, 2}}},
    {"run of 127", {{true, 127}}},
    {"run of 128", {{true, 128}}},
    {"run of 129", {{true, 129}}},
    {"run of 300", {{true, 300}}},
    {"literal of 127", {{false, 127}}},
    {"literal of 128", {{false, 128}}},
    {"literal of 129", {{false, 129}}},
    {"literal of 300", {{false, 300}}},
    {"run of two between literals", {{false, 5}, {true, 2}, {false, 5}}},
    {"run of two after a literal of 126", {{false, 126}, {true, 2}, {false, 3}}},
    {"run of two after a literal of 127", {{false, 127}, {true, 2}, {false, 3}}},
    {"run of three between literals", {{false, 4}, {true, 3}, {false, 4}}},
    {"runs and literals", {{true, 5}, {false, 7}, {true, 2}, {true, 200}, {false, 1}, {true, 2}}},
    {"rows start afresh", {{false, 3}, {true, 6}}, 4},
};

// Values step through 1..250 and wrap. For 5 literals, a run of 2 and 5 literals the row is 1 2 3
// 4 5, 7 7, 8 9 10 11 12: the step after each piece skips 6, and the run leaves its own value
// behind.
std::vector<uint8_t> rowOf(const std::vector<Piece>& pieces) {
  std::vector<uint8_t> row;
  uint8_t next = 1;
  for (const Piece& p : pieces) {
    // A value the row's last byte does not have, so pieces never merge.
    if (!row.empty() && next == row.back()) next = static_cast<uint8_t>(next + 1);
    for (uint32_t i = 0; i < p.n; i++) {
      row.push_back(next);
      // Only literals move on after each byte, which is what keeps neighbours different; in a run
      // the value stays.
      if (!p.run) next = static_cast<uint8_t>(next % 250 + 1);
    }
    next = static_cast<uint8_t>(next % 250 + 1);
  }
  return row;
}

}  // namespace

// Encodes the same rows with packBitsRow and with the library and wants identical bytes, not
// merely data that decodes alike. So the choice between literals and short runs has to match as
// well.
TEST(PackBits, SameBytesAsTheLibrarysEncoder) {
  TempDir dir;
  for (const PackBitsCase& c : kPackBits) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> row = rowOf(c.pieces);
    std::vector<uint8_t> data;
    // Repeats the row, so that an encoder carrying a packet over from one row to the next would
    // give different bytes.
    for (uint32_t y = 0; y < c.rows; y++) data.insert(data.end(), row.begin(), row.end());
    const uint32_t width = static_cast<uint32_t>(row.size());
    EXPECT_EQ(hexOf(ownPackBits(data, width, c.rows)), hexOf(libraryPackBits(dir, data, width, c.rows)));
  }
}
