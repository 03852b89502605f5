// Facts about codecs and blocks that the library does not keep in the file
// or gets wrong: codecs it can only decode, WebP's lossless setting (a codec
// setting, not a tag), LERC's parameters, and blocks that hold nothing.
//
// Declares: codecWritable, keepableCodec, keepCodecSettings, isSparseBlock,
// hasSparseBlock, readEncodedStrip, readEncodedTile, readTile, readScanline.
#pragma once

#include <cstdint>

#include <tiffio.h>

namespace pix {

// True when the library can encode `compression`. Old-style JPEG, NeXT and
// ThunderScan are decoded only (the last two print "encoding is not
// implemented" and then report every strip as written).
bool codecWritable(uint16_t compression);

// The codec an output that keeps `in`'s codec `compression` is written
// with: the same, or for a codec the library only decodes none, after a
// warning (once a run for each codec) that names it. One way for every
// program: a copy no reader could decode is never written.
uint16_t keepableCodec(TIFF* in, uint16_t compression);

// For an output that keeps the codec of `in`'s current directory (already
// set on `out`): the settings the file does not state as tags but the data
// need, so that the copy is encoded as the input was. A WebP input whose
// first block is a lossless bitstream (its first chunk "VP8L") is written
// lossless; LERC data keep their LercParameters (version and second stage).
void keepCodecSettings(TIFF* in, TIFF* out);

// A strip or tile with offset 0 and byte count 0: GDAL writes blocks that
// hold nothing that way (SPARSE_OK); readers take them as zeros.
bool isSparseBlock(TIFF* tif, uint32_t block);
// Whether any strip or tile of the current directory is a sparse hole
// among blocks that hold data (one where none does is damaged).
bool hasSparseBlock(TIFF* tif);

// The library's reads, with such a hole read as zeros and no message
// (the library itself calls its byte count invalid). Same arguments and
// results as TIFFReadEncodedStrip, TIFFReadEncodedTile, TIFFReadTile and
// TIFFReadScanline.
tmsize_t readEncodedStrip(TIFF* tif, uint32_t strip, void* buf, tmsize_t size);
tmsize_t readEncodedTile(TIFF* tif, uint32_t tile, void* buf, tmsize_t size);
tmsize_t readTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
int readScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample);

}  // namespace pix
