/*
 * Copies tags between TIFF directories, driven by tables that say how each value travels through
 * the library's variable arguments. cpTags walks a table and hands each row to cpTag, which picks
 * a get and set pair from the row's type and count; ink names branch off to cpInkNames, which
 * measures the list with inkNamesLength. Tags missing from the input are skipped, and the result
 * of setting a tag is not reported. Two of the three tables come from one macro list, so their
 * shared rows cannot drift apart.
 */
#include "common/tagcopy.h"

#include <cstring>

namespace pix {

// Type and count must match what the library passes for the tag, because variable arguments are
// not checked: a wrong pair would write through a pointer of the wrong size. A count that a type
// has no branch for copies nothing, without a message.
void cpTag(TIFF* in, TIFF* out, uint16_t tag, uint16_t count, TIFFDataType type) {
  // This comes before the switch because the table row also says TIFF_ASCII, and the plain string
  // branch would stop at the first NUL, losing all names but the first.
  if (count == kInkNames) {
    cpInkNames(in, out);
    return;
  }
  switch (type) {
    case TIFF_SHORT:
      if (count == 1) {
        uint16_t v;
        if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
      } else if (count == 2) {
        uint16_t a, b;
        if (TIFFGetField(in, tag, &a, &b)) TIFFSetField(out, tag, a, b);
      } else if (count == 4) {
        // The library writes every pointer it is given, even those a
        // one-channel TransferFunction does not use (it nulls them), and the
        // output reads only as many as its colour channels need.
        uint16_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
        if (TIFFGetField(in, tag, &a, &b, &c, &d)) TIFFSetField(out, tag, a, b, c, d);
      } else if (count == kArray) {
        // The library hands over the count first and then a pointer to its own storage, as for
        // ExtraSamples; the array is not freed here.
        uint16_t n;
        uint16_t* arr;
        if (TIFFGetField(in, tag, &n, &arr)) TIFFSetField(out, tag, n, arr);
      }
      break;
    case TIFF_LONG: {
      uint32_t v;
      if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
      break;
    }
    case TIFF_RATIONAL:
      if (count == 1) {
        float v;
        // A float is promoted to double in variable arguments anyway; the cast spells out what the
        // setter receives.
        if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, static_cast<double>(v));
      } else if (count == kArray) {
        // No count travels with these arrays, because the library fixes their length by tag: 2
        // values for WhitePoint, 6 for ReferenceBlackWhite.
        float* arr;
        if (TIFFGetField(in, tag, &arr)) TIFFSetField(out, tag, arr);
      }
      break;
    case TIFF_DOUBLE:
      if (count == 1) {
        double v;
        if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
      } else if (count == kArray) {
        double* arr;
        if (TIFFGetField(in, tag, &arr)) TIFFSetField(out, tag, arr);
      }
      break;
    case TIFF_ASCII: {
      char* s;
      if (TIFFGetField(in, tag, &s)) TIFFSetField(out, tag, s);
      break;
    }
    default:
      // An unsupported type costs only its own tag; cpTags carries on with the next row.
      TIFFError(TIFFFileName(in), "Data type %d is not supported, tag %d skipped.", type, tag);
      break;
  }
}

// For "Cyan" and "Red", each with its NUL, 2 inks and 9 bytes available, the total goes to 5 and
// then 9. With 8 bytes available the last NUL is cut off: the second name ends the buffer at 8 and
// no byte is added for it.
uint32_t inkNamesLength(const char* names, uint32_t avail, uint16_t inks) {
  uint32_t total = 0;
  for (uint16_t i = 0; i < inks && total < avail; i++) {
    const char* p = names + total;
    size_t n = strnlen(p, avail - total);
    total += static_cast<uint32_t>(n) + (total + n < avail ? 1 : 0);
  }
  return total;
}

void cpInkNames(TIFF* in, TIFF* out) {
  char* names;
  if (!TIFFGetField(in, TIFFTAG_INKNAMES, &names)) return;
  // The library keeps NumberOfInks equal to the names it holds, and holds
  // exactly that many NUL-terminated names, so walking that many is bounded.
  uint16_t inks = 1;
  // If the field cannot be read, inks stays 1 and only the first name is copied.
  TIFFGetField(in, TIFFTAG_NUMBEROFINKS, &inks);
  uint32_t len = inkNamesLength(names, UINT32_MAX, inks);
  // The length goes along because the list has NULs inside it, so the library could not find its
  // end from the pointer alone.
  TIFFSetField(out, TIFFTAG_INKNAMES, static_cast<int>(len), names);
}

// Table order is the order in which the output's fields are set. It matters for ExtraSamples,
// which the library checks against SamplesPerPixel, so the latter has to be in place first.
void cpTags(TIFF* in, TIFF* out, std::span<const cpTagRec> table) {
  for (const cpTagRec& r : table) cpTag(in, out, r.tag, r.count, r.type);
}

namespace {

// Size, sample layout, compression, photometric, orientation and ink names are absent here, so a
// program using this table has to set those it needs itself, SamplesPerPixel before the walk.
const cpTagRec copyTags[] = {
    {TIFFTAG_SUBFILETYPE, 1, TIFF_LONG},
    {TIFFTAG_THRESHHOLDING, 1, TIFF_SHORT},
    {TIFFTAG_DOCUMENTNAME, 1, TIFF_ASCII},
    {TIFFTAG_IMAGEDESCRIPTION, 1, TIFF_ASCII},
    {TIFFTAG_MAKE, 1, TIFF_ASCII},
    {TIFFTAG_MODEL, 1, TIFF_ASCII},
    {TIFFTAG_MINSAMPLEVALUE, 1, TIFF_SHORT},
    {TIFFTAG_MAXSAMPLEVALUE, 1, TIFF_SHORT},
    {TIFFTAG_XRESOLUTION, 1, TIFF_RATIONAL},
    {TIFFTAG_YRESOLUTION, 1, TIFF_RATIONAL},
    {TIFFTAG_PAGENAME, 1, TIFF_ASCII},
    {TIFFTAG_XPOSITION, 1, TIFF_RATIONAL},
    {TIFFTAG_YPOSITION, 1, TIFF_RATIONAL},
    {TIFFTAG_RESOLUTIONUNIT, 1, TIFF_SHORT},
    {TIFFTAG_SOFTWARE, 1, TIFF_ASCII},
    {TIFFTAG_DATETIME, 1, TIFF_ASCII},
    {TIFFTAG_ARTIST, 1, TIFF_ASCII},
    {TIFFTAG_HOSTCOMPUTER, 1, TIFF_ASCII},
    {TIFFTAG_WHITEPOINT, kArray, TIFF_RATIONAL},
    {TIFFTAG_PRIMARYCHROMATICITIES, kArray, TIFF_RATIONAL},
    {TIFFTAG_HALFTONEHINTS, 2, TIFF_SHORT},
    {TIFFTAG_INKSET, 1, TIFF_SHORT},
    {TIFFTAG_DOTRANGE, 2, TIFF_SHORT},
    {TIFFTAG_TARGETPRINTER, 1, TIFF_ASCII},
    {TIFFTAG_SAMPLEFORMAT, 1, TIFF_SHORT},
    {TIFFTAG_YCBCRCOEFFICIENTS, kArray, TIFF_RATIONAL},
    {TIFFTAG_YCBCRSUBSAMPLING, 2, TIFF_SHORT},
    {TIFFTAG_YCBCRPOSITIONING, 1, TIFF_SHORT},
    {TIFFTAG_REFERENCEBLACKWHITE, kArray, TIFF_RATIONAL},
    {TIFFTAG_EXTRASAMPLES, kArray, TIFF_SHORT},
    {TIFFTAG_SMINSAMPLEVALUE, 1, TIFF_DOUBLE},
    {TIFFTAG_SMAXSAMPLEVALUE, 1, TIFF_DOUBLE},
    {TIFFTAG_STONITS, 1, TIFF_DOUBLE},
};

// thumbnail's table; pixtruecolor's is the same without four structural rows.
#define PIX_THUMB_ROWS(STRUCT)                             \
  {TIFFTAG_IMAGEWIDTH, 1, TIFF_LONG},                      \
  {TIFFTAG_IMAGELENGTH, 1, TIFF_LONG},                     \
  {TIFFTAG_BITSPERSAMPLE, 1, TIFF_SHORT},                  \
  {TIFFTAG_COMPRESSION, 1, TIFF_SHORT},                    \
  {TIFFTAG_FILLORDER, 1, TIFF_SHORT},                      \
  STRUCT({TIFFTAG_SAMPLESPERPIXEL, 1, TIFF_SHORT},)        \
  {TIFFTAG_ROWSPERSTRIP, 1, TIFF_LONG},                    \
  STRUCT({TIFFTAG_PLANARCONFIG, 1, TIFF_SHORT},)           \
  {TIFFTAG_GROUP3OPTIONS, 1, TIFF_LONG},                   \
  {TIFFTAG_SUBFILETYPE, 1, TIFF_LONG},                     \
  STRUCT({TIFFTAG_PHOTOMETRIC, 1, TIFF_SHORT},)            \
  {TIFFTAG_THRESHHOLDING, 1, TIFF_SHORT},                  \
  {TIFFTAG_DOCUMENTNAME, 1, TIFF_ASCII},                   \
  {TIFFTAG_IMAGEDESCRIPTION, 1, TIFF_ASCII},               \
  {TIFFTAG_MAKE, 1, TIFF_ASCII},                           \
  {TIFFTAG_MODEL, 1, TIFF_ASCII},                          \
  {TIFFTAG_ORIENTATION, 1, TIFF_SHORT},                    \
  {TIFFTAG_MINSAMPLEVALUE, 1, TIFF_SHORT},                 \
  {TIFFTAG_MAXSAMPLEVALUE, 1, TIFF_SHORT},                 \
  {TIFFTAG_XRESOLUTION, 1, TIFF_RATIONAL},                 \
  {TIFFTAG_YRESOLUTION, 1, TIFF_RATIONAL},                 \
  {TIFFTAG_PAGENAME, 1, TIFF_ASCII},                       \
  {TIFFTAG_XPOSITION, 1, TIFF_RATIONAL},                   \
  {TIFFTAG_YPOSITION, 1, TIFF_RATIONAL},                   \
  {TIFFTAG_GROUP4OPTIONS, 1, TIFF_LONG},                   \
  {TIFFTAG_RESOLUTIONUNIT, 1, TIFF_SHORT},                 \
  {TIFFTAG_PAGENUMBER, 2, TIFF_SHORT},                     \
  {TIFFTAG_SOFTWARE, 1, TIFF_ASCII},                       \
  {TIFFTAG_DATETIME, 1, TIFF_ASCII},                       \
  {TIFFTAG_ARTIST, 1, TIFF_ASCII},                         \
  {TIFFTAG_HOSTCOMPUTER, 1, TIFF_ASCII},                   \
  {TIFFTAG_WHITEPOINT, kArray, TIFF_RATIONAL},             \
  {TIFFTAG_PRIMARYCHROMATICITIES, kArray, TIFF_RATIONAL},  \
  {TIFFTAG_HALFTONEHINTS, 2, TIFF_SHORT},                  \
  {TIFFTAG_BADFAXLINES, 1, TIFF_LONG},                     \
  {TIFFTAG_CLEANFAXDATA, 1, TIFF_SHORT},                   \
  {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_LONG},          \
  {TIFFTAG_INKSET, 1, TIFF_SHORT},                         \
  {TIFFTAG_INKNAMES, kInkNames, TIFF_ASCII},               \
  {TIFFTAG_DOTRANGE, 2, TIFF_SHORT},                       \
  {TIFFTAG_TARGETPRINTER, 1, TIFF_ASCII},                  \
  {TIFFTAG_SAMPLEFORMAT, 1, TIFF_SHORT},                   \
  {TIFFTAG_YCBCRCOEFFICIENTS, kArray, TIFF_RATIONAL},      \
  {TIFFTAG_YCBCRSUBSAMPLING, 2, TIFF_SHORT},               \
  {TIFFTAG_YCBCRPOSITIONING, 1, TIFF_SHORT},               \
  {TIFFTAG_REFERENCEBLACKWHITE, kArray, TIFF_RATIONAL},    \
  STRUCT({TIFFTAG_EXTRASAMPLES, kArray, TIFF_SHORT},)

// Braces do not shield commas from the preprocessor, so one row arrives as several arguments and
// both macros must be variadic. The row's trailing comma is passed inside the argument, so a
// dropped row leaves no stray comma behind.
#define PIX_KEEP(...) __VA_ARGS__
#define PIX_DROP(...)

const cpTagRec thumbnailTags[] = {PIX_THUMB_ROWS(PIX_KEEP)};
// Dropped here are SamplesPerPixel, PlanarConfig, Photometric and ExtraSamples, which are
// therefore left to the program using the table.
const cpTagRec truecolorTags[] = {PIX_THUMB_ROWS(PIX_DROP)};

#undef PIX_THUMB_ROWS
#undef PIX_KEEP
#undef PIX_DROP

// Adding or removing a row must be matched here; a row added to the macro list outside STRUCT
// raises both of the lower counts, one inside it only the first.
static_assert(std::size(copyTags) == 33);
static_assert(std::size(thumbnailTags) == 47);
static_assert(std::size(truecolorTags) == 43);

}  // namespace

// A const at namespace scope is local to its source file unless already declared extern, so the
// header's declarations are what make these spans visible to other files. They point at static
// arrays and stay valid for the whole run.
const std::span<const cpTagRec> kCopyTags(copyTags);
const std::span<const cpTagRec> kThumbnailTags(thumbnailTags);
const std::span<const cpTagRec> kTruecolorTags(truecolorTags);

}  // namespace pix
