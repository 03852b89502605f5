// Rendering every image to the words of the library's RGBA readers (red in
// the low byte, alpha in the high one) in display order, and writing an
// output directory's strips or tiles from them on every core, for the
// programs that turn any image the library can render into another kind
// (pixluma, pixflatten).
//
// Declares: RgbaFacts, rgbaFacts, RgbaOutput, setRgbaOutputFields,
// RgbaConverter, writeRgbaStrips, writeRgbaBlocks.
//
// Around the library's readers: orientations 5-8 are transposed here (the
// library only mirrors them), 16-bit grey in tiles with a partial right
// edge is read from its samples (the library gets the edge wrong), and so,
// where the program asks, is grey with alpha (the library leaves
// unassociated alpha unpremultiplied and drops 16-bit alpha); blocks that
// hold nothing (offset and byte count 0, as GDAL writes them) are the
// pixels of zero samples, without a message.
#pragma once

#include <cstdint>

#include <tiffio.h>

#include "common/compress.h"

namespace pix {

// What a directory is, as far as the way it is rendered depends on it.
struct RgbaFacts {
  uint32_t width = 0, height = 0;  // as stored
  uint16_t orientation = ORIENTATION_TOPLEFT;
  bool transposed = false;         // orientations 5-8: stored rows are display columns
  bool ownAlpha = false;           // grey with alpha, read from its samples
  bool ownGrey = false;            // 16-bit grey tiles with a partial right edge, likewise
  bool ownSamples = false;         // either
  bool associated = false;
  bool minIsWhite = false;
  uint16_t bps = 8;
  uint32_t displayWidth() const { return transposed ? height : width; }
  uint32_t displayHeight() const { return transposed ? width : height; }
};

// The facts of `in`'s current directory; `greyAlpha`: grey with alpha is
// read from its samples rather than by the library's reader.
RgbaFacts rgbaFacts(TIFF* in, bool greyAlpha);

// What a conversion writes: 8-bit samples, `spp` of them (one of them
// associated alpha with `alpha`), contiguous, top-left.
struct RgbaOutput {
  uint16_t photometric = PHOTOMETRIC_RGB;
  uint16_t spp = 3;
  bool alpha = false;
  const char* description = nullptr;  // ImageDescription, when there is one
};

// Sets up `out`'s directory from `in`'s, in this order: SubFileType (when
// the input has it), the display's ImageWidth and ImageLength,
// BitsPerSample 8, the `-c` choice, PhotometricInterpretation (raw JPEG
// colour mode for YCbCr in JPEG), FillOrder (when present), Orientation
// top-left, SamplesPerPixel (and ExtraSamples), the resolutions (turned
// with the image), ResolutionUnit, PlanarConfiguration contiguous,
// ImageDescription, Software (the library's version), DocumentName, and
// the metadata and georeferencing of the input moved into display order.
void setRgbaOutputFields(TIFF* in, TIFF* out, const RgbaFacts& f, const CompressChoice& choice, const RgbaOutput& o);

// A program's conversion of rendered rows into the samples of one output
// block. `convert` gets `n` rows of `width` reader words, top row first
// (read-only: they may be shared between threads), and fills `buf` (the
// largest block of the directory) with what TIFFWriteEncodedStrip/Tile is
// to be given; it returns the byte count. It runs on several threads at
// once, each with its own `state` (from `open`, null when there is none);
// `user` is read-only.
struct RgbaConverter {
  const void* user = nullptr;
  void* (*open)(const void* user, uint32_t width) = nullptr;  // null result: no memory
  void (*close)(void* state) = nullptr;
  tmsize_t (*convert)(const void* user, void* state, const uint32_t* rows, uint32_t width, uint32_t n, uint8_t* buf) =
      nullptr;
};

// Writes every strip of `out`'s directory (its fields set, RowsPerStrip
// among them, no strip written) from `in`'s image in display order: strip s
// holds display rows s x rowsPerBlock on. Images the library renders by row
// in stored order are read band by band (bands of whole input strips or
// tiles, so a strip is decoded once, as the whole-image read decodes it);
// the others whole. `errors` counts the library's errors on `in`: one
// during a read fails the directory, as does a read that fails. False after
// a message; nothing after the first failed strip is written.
bool writeRgbaStrips(TIFF* in, TIFF* out, const RgbaFacts& f, uint64_t rowsPerBlock, const RgbaConverter& c,
                     unsigned long* errors);

// With the input's own blocks: each output strip or tile (the output's
// layout is the input's) from the input's block at the same place, read by
// the library's strip or tile reader. Stored order: for top-left images.
bool writeRgbaBlocks(TIFF* in, TIFF* out, const RgbaFacts& f, const RgbaConverter& c, unsigned long* errors);

}  // namespace pix
