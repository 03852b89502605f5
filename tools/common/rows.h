// Whole-width rows of one image, top to bottom, from strips or tiles, for
// programs that transform pixels row by row. Samples must be whole bytes
// when the image is tiled or its planes are separate.
#pragma once

#include <cstdint>
#include <vector>

#include <tiffio.h>

#include "common/util.h"

namespace pix {

// Opens `name` for reading; every error the library reports on the handle
// afterwards (including on reads that still return success, as some codecs
// do with damaged data) is added to *errors. The library's own handler
// still prints the message.
TIFF* openCountingErrors(const char* name, unsigned long* errors);

struct RowReader {
  TIFF* tif = nullptr;   // borrowed
  uint32_t width = 0, length = 0;
  uint16_t planes = 1;   // sample planes: SamplesPerPixel when separate, else 1
  tmsize_t rowBytes = 0; // bytes of one row of one plane
  bool banded = false;   // rows come from a cached band of each plane
  uint32_t bandRows = 0; // rows per strip or tile
  uint32_t tileWidth = 0;
  tmsize_t pixelBytes = 0;
  std::vector<TiffBuf> band;       // per plane
  std::vector<int64_t> bandStart;  // first row cached per plane, -1 none
  TiffBuf tile;
};

enum RowInit {
  ROWS_OK,
  ROWS_LAYOUT,   // tiles or separate planes with samples of less than a byte
  ROWS_TOO_BIG,  // the sizes overflow or a band would exceed the limit
  ROWS_NO_MEMORY,
};

// Prepares reading `tif`'s current directory. A band of rows is kept per
// plane only where rows cannot be read one at a time in order (tiles,
// separate planes of strips); `bandLimit` bounds its size in bytes.
RowInit initRowReader(RowReader& r, TIFF* tif, uint64_t bandLimit = uint64_t{1} << 30);

// Copies row `row` of sample plane `plane` (rowBytes bytes) into `dst`.
// Rows are meant to be asked for in increasing order, planes in any order.
// False when the library could not read it.
bool readRow(RowReader& r, uint32_t row, uint16_t plane, uint8_t* dst);

}  // namespace pix
