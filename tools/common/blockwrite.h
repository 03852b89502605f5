// Writing rows held in memory to the strips or tiles of the output
// directory being built, and the bit-level sample packing they rest on.
// Declares: getBits, putBits, copyBits, extractSamplePlane, combinePlanes,
// packedRowBytes; BlockMessages, BlockNote, BlockHook, BlockTarget,
// RowBand, blockGeometryOk, writeBand.
//
// The rows are contiguous (samples interleaved), `bps` bits per sample of
// any depth, packed most significant bit first, each row starting on a
// byte. Separate-plane output is cut out of them plane by plane; the
// output's strip or tile layout comes from its own fields, set before.
#pragma once

#include <cstdint>

#include <tiffio.h>

namespace pix {

// ------------------------------------------------------------ bits

// n <= 32 bits at bit position `bit`, most significant bit first; reads
// only the bytes that hold them.
uint32_t getBits(const uint8_t* p, uint64_t bit, unsigned n);
// Overwrites n <= 32 bits at bit position `bit` with the low n bits of v.
void putBits(uint8_t* p, uint64_t bit, unsigned n, uint32_t v);
// Copies n bits; the destination bits outside the range stay as they were.
void copyBits(uint8_t* dst, uint64_t dbit, const uint8_t* src, uint64_t sbit, uint64_t n);
// Plane row (ceil(cols * bps / 8) bytes) of one sample from a contiguous
// row; below a byte per sample the low bits of the last byte stay as the
// caller cleared them.
void extractSamplePlane(uint8_t* dst, const uint8_t* src, uint32_t cols, uint32_t sample, uint32_t spp,
                        uint32_t bps);
// Contiguous row from spp plane rows, each read at `planeOffset`.
void combinePlanes(uint8_t* dst, uint8_t* const* planes, uint64_t planeOffset, uint32_t cols, uint32_t spp,
                   uint32_t bps);

// Bytes of a row of `cols` pixels packed as above.
inline uint64_t packedRowBytes(uint64_t cols, uint32_t spp, uint32_t bps) { return (cols * spp * bps + 7) / 8; }

// ------------------------------------------------------------ writers

// What a program says when the tile layout cannot take the rows, or a tile
// cannot be written; a null module stands for the output file's name. The
// tile texts get the column and row (and, for separate planes, the sample).
// A strip that cannot be written is "Error, can't write strip N" for all.
struct BlockMessages {
  const char* geometryModule;  // contiguous tiles and strips
  const char* separateGeometryModule;
  const char* geometry;
  const char* tileModule;
  const char* tileWrite;
  const char* separateTileModule;
  const char* separateTileWrite;
};

// A separate-plane strip or a tile about to be written, for a program that
// traces its output (pixtrim's dumps). `rowBytes` is the block's row size,
// `row` its first image row, `sourceOffset` where that row starts in the
// rows given.
enum class BlockKind { SeparateStrip, ContigTile, SeparateTile };
struct BlockNote {
  BlockKind kind;
  uint32_t sample;  // 0-based
  uint32_t index;   // strip number (strips only)
  uint32_t rows;
  uint64_t rowBytes;
  uint32_t row;
  uint64_t sourceOffset;
  const uint8_t* data;
};
using BlockHook = void (*)(void* user, const BlockNote& note);

struct BlockTarget {
  TIFF* out;
  uint32_t width, length;
  uint16_t spp, bps;
  // Separate planes are written, whatever the output's PlanarConfiguration
  // says: with one sample both layouts hold the same bytes, and the
  // programs differ in which writer they take for it.
  bool separate;
  // pixcopy moves rows as the library decoded them, the pad bits at the end
  // of a row included, into edge tiles; pixtrim places the pixels alone.
  bool keepRowPadding;
  const BlockMessages* msgs;
  BlockHook hook;  // may be null
  void* hookUser;
};

// Rows y0 .. y0 + rows - 1 of the image, `stride` bytes apart in `data`
// (`bytes` long). y0 starts a strip or a tile row of the output.
struct RowBand {
  const uint8_t* data;
  uint64_t bytes;
  uint64_t stride;
  uint32_t y0, rows;
};

// True when the output's strip or tile layout can take rows of `stride`
// bytes: the tile row is the packed size of the tile width, the tile holds
// its rows, and a row of the image fits the stride. Says nothing.
bool blockGeometryOk(const BlockTarget& t, uint64_t stride);

// Writes the band to the output's strips or tiles, contiguous or
// separate as `t.separate` says. `plane` >= 0 writes that plane
// of separate strips alone (a program that goes through the planes in
// turn); -1 every plane. True on success; false after a message.
bool writeBand(const BlockTarget& t, const RowBand& band, int plane = -1);

}  // namespace pix
