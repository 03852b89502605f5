// PackBits coding of rows, byte for byte what the TIFF library's encoder
// writes, at a fraction of its cost (the library's encoder goes byte by byte
// and took most of the time of the importers' default output).
// Declares: packBitsRow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pix {

// Codes one row of `n` bytes as the library codes each row of a strip: the
// state starts afresh for every row; runs of 2 to 128 equal bytes; literals
// of up to 128 bytes; a run of two between literals is folded into the
// literal while it fits. `op` has room for 2 * n + 2 bytes; returns the end
// of what was written. A strip is its rows' codes one after the other,
// written with TIFFWriteRawStrip.
uint8_t* packBitsRow(const uint8_t* bp, size_t n, uint8_t* op);

}  // namespace pix
