// Whole-width rows of one image, top to bottom, from strips or tiles, for
// programs that transform or print pixels row by row, and single strips or
// tiles decoded with the blocks GDAL leaves out read as zeros. Declares
// readEncodedBlock, RowOptions, RowReader, RowInit,
// initRowReader and readRow.
#pragma once

#include <cstdint>
#include <vector>

#include <tiffio.h>

#include "common/memory.h"
#include "common/opening.h"

namespace pix {

// Strip or tile `block` of the current directory decoded into `buf`, at
// most `size` bytes (-1: the whole block), as TIFFReadEncodedStrip or
// TIFFReadEncodedTile would. A sparse block (offset and byte count 0: GDAL
// stores a block that holds nothing that way) is the zeros it stands for,
// without a message; the library would refuse it as a bad byte count.
tmsize_t readEncodedBlock(TIFF* tif, uint32_t block, void* buf, tmsize_t size);

// How a reader gets its rows. The defaults read rows one at a time where
// the library can (contiguous strips), bands elsewhere, and stop at the
// first read that fails.
struct RowOptions {
  // Bound of one plane's band in bytes, and of one tile.
  uint64_t bandLimit = uint64_t{1} << 30;
  // The bound is of the bands of every plane together.
  bool limitAllPlanes = false;
  // Contiguous strips too come a strip at a time: a damaged strip then
  // fails as a whole, the same way whichever row is asked for first.
  bool bandStrips = false;
  // Separate planes of strips come a band at a time, so that the planes of
  // one row can be asked for together. Without it each plane is read with
  // TIFFReadScanline, which asks for the planes one after another, each
  // top to bottom.
  bool bandSeparate = true;
  // Tiles of samples narrower than a byte are taken as they come: each
  // tile row is copied whole at the bit position of its first pixel.
  bool anyDepth = false;
  // A band's memory is had when it is first filled, not at set-up: a
  // header can ask for a band far larger than its data, and the program
  // may find another reason to stop before reading any.
  bool allocLate = false;
  // Pad mode: a strip or tile that cannot be read in full (or during
  // whose read *errors grew) is reported as "Can't read strip" or "Can't
  // read tile" under the name `file`; what is missing becomes `pad`
  // bytes, the read counts as done and `failed` is set. For printers,
  // which owe their operator every byte it asks for.
  bool padFailed = false;
  uint8_t pad = 0;
  const char* file = "";
  const unsigned long* errors = nullptr;  // borrowed; may be null
};

struct RowReader {
  TIFF* tif = nullptr;   // borrowed
  RowOptions opt;
  uint32_t width = 0, length = 0;
  uint16_t planes = 1;   // sample planes: SamplesPerPixel when separate, else 1
  tmsize_t rowBytes = 0; // bytes of one row of one plane
  bool banded = false;   // rows come from a cached band of each plane
  uint32_t bandRows = 0; // rows per strip or tile
  uint32_t tileWidth = 0;
  uint64_t pixelBits = 0;  // bits of one pixel of one plane
  uint64_t bandBytes = 0;
  bool failed = false;   // pad mode: some strip or tile was padded
  std::vector<TiffBuf> band;       // per plane
  std::vector<int64_t> bandStart;  // first row cached per plane, -1 none
  TiffBuf tile;
};

enum RowInit {
  ROWS_OK,
  ROWS_LAYOUT,   // tiles or separate planes with samples of less than a byte
  ROWS_TOO_BIG,  // the sizes overflow or a band would exceed the limit
  ROWS_NO_MEMORY,
  ROWS_NO_SIZE,  // the library gives no row size, or a tile of no size
};

// Prepares reading `tif`'s current directory. A band of rows is kept per
// plane only where rows cannot be read one at a time in order (tiles,
// separate planes of strips); `bandLimit` bounds its size in bytes.
RowInit initRowReader(RowReader& r, TIFF* tif, uint64_t bandLimit = uint64_t{1} << 30);
RowInit initRowReader(RowReader& r, TIFF* tif, const RowOptions& opt);

// Copies row `row` of sample plane `plane` (rowBytes bytes) into `dst`.
// Rows are meant to be asked for in increasing order, planes in any order.
// False when the library could not read it (never in pad mode, for a row
// and plane of the image).
bool readRow(RowReader& r, uint32_t row, uint16_t plane, uint8_t* dst);

}  // namespace pix
