// Copying descriptive tags from an input directory to the output directory
// being built, by tables of plain records.
#pragma once

#include <cstdint>
#include <span>

#include <tiffio.h>

namespace pix {

// Shape of a value as the library hands it over: 1 or 2 values, 4 = up to
// four SHORT arrays (ColorMap, TransferFunction), kArray = counted or fixed
// array by pointer. kInkNames marks the ink-name list rule.
struct cpTagRec {
  uint16_t tag;
  uint16_t count;
  TIFFDataType type;
};
constexpr uint16_t kArray = 0xFFFF;
constexpr uint16_t kInkNames = 0xFFFE;

// Copies one tag if the input has it (TIFFGetField, never defaulted).
void cpTag(TIFF* in, TIFF* out, uint16_t tag, uint16_t count, TIFFDataType type);

// Copies InkNames as a list of NumberOfInks NUL-terminated names.
void cpInkNames(TIFF* in, TIFF* out);

// Walks a table in order.
void cpTags(TIFF* in, TIFF* out, std::span<const cpTagRec> table);

// Length of an ink-name list of `inks` names in a buffer of `avail` bytes,
// each name with its NUL; stops at the end of the buffer.
uint32_t inkNamesLength(const char* names, uint32_t avail, uint16_t inks);

// The 33-row table of pixcopy, pixtrim and pixgray.
extern const std::span<const cpTagRec> kCopyTags;
// The 47-row table of thumbnail.
extern const std::span<const cpTagRec> kThumbnailTags;
// The 43-row table of pixtruecolor.
extern const std::span<const cpTagRec> kTruecolorTags;

}  // namespace pix
