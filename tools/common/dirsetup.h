// The pieces of an output directory that pixcopy and pixtrim set up alike
// from an input directory and the user's output choices.
// Declares: OutputDefaults, DirChoices, choicesFor, ycbcrOnlyTag,
// setFillOrder, setPlanarConfig, copyColourTags, setCodecTags,
// copyJbigFaxTags, copyIccAndInks, renumberPage, copyTableTags,
// fitJpegStripHeight.
#pragma once

#include <cstdint>

#include <tiffio.h>

#include "common/compress.h"

namespace pix {

// The output choices of the command line, each with its not-chosen
// sentinel: config 0xFFFF, fill order 0, rows per strip 0 (the input's),
// tile sizes as the program's own sentinel says.
struct OutputDefaults {
  uint16_t config;
  uint16_t fillorder;
  uint32_t rowsperstrip;
  uint32_t tilewidth, tilelength;
  CompressChoice compress;
};

// The choices as they stand for one directory: the defaults, then filled
// in from the input where the user chose nothing.
struct DirChoices {
  uint16_t config, compression, predictor, fillorder;
  uint32_t rowsperstrip, tilewidth, tilelength, g3opts;
  int jpegcolormode;
  // The newer codecs' own fields, at CompressChoice's unchosen values
  // where -c did not give them.
  int zstdLevel, lzmaPreset, webpQuality;
  bool webpLossless;
  double lercMaxError;
  int lercAdd;
};

DirChoices choicesFor(const OutputDefaults& d);

// YCbCr coefficients, subsampling, positioning and reference black and
// white: dropped when JPEG YCbCr data are read back as RGB.
bool ycbcrOnlyTag(uint16_t tag);

// The chosen fill order, or the input's.
void setFillOrder(TIFF* in, TIFF* out, uint16_t fillorder);
// The chosen planar configuration, or the input's (defaulted); `*config`
// is what the output got.
void setPlanarConfig(TIFF* in, TIFF* out, uint16_t* config);
// ExtraSamples first: the output then reads only the transfer tables its
// colour channels need. Then TransferFunction (up to four samples) and
// ColorMap.
void copyColourTags(TIFF* in, TIFF* out, uint16_t spp);
// The tags of the output's codec: JPEG quality and colour mode; the LZW,
// deflate, ZSTD and LZMA predictor (the chosen one, or the input's); the
// ZSTD level and LZMA preset, WebP's quality and lossless mode, LERC's
// maximum error and second stage, where chosen; the Group 3 or 4 options
// (chosen or the input's) and the fax description tags.
void setCodecTags(TIFF* in, TIFF* out, const DirChoices& c, int jpegQuality, int jpegColorMode);
// The fax description tags a JBIG output keeps.
void copyJbigFaxTags(TIFF* in, TIFF* out);
// The ICC profile, NumberOfInks and InkNames of the input.
void copyIccAndInks(TIFF* in, TIFF* out);
// Renumbers the pages of a run over several inputs: with `*pageNum` < 0
// the input's PageNumber is copied, else the output gets (*pageNum)++, 0.
// Only where the input has a PageNumber unless `always`.
void renumberPage(TIFF* in, TIFF* out, int* pageNum, bool always);
// The descriptive tags of kCopyTags but ExtraSamples (set with the colour
// tags), without the YCbCr-only ones when `dropYCbCr`.
void copyTableTags(TIFF* in, TIFF* out, bool dropYCbCr);

// For JPEG strips: a strip height taken over from the input that the codec
// cannot write (not a multiple of 8 rows, of 8 times the vertical
// subsampling for YCbCr, in a strip shorter than the image) becomes the
// nearest one it can. Call once the output's photometric interpretation
// and subsampling are set. True when it changed the height.
bool fitJpegStripHeight(TIFF* out);

}  // namespace pix
