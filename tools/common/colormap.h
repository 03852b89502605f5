// Colour maps as files hold them. Declares: colormapBits.
#pragma once

#include <cstdint>

namespace pix {

// 16 when any of the first `n` entries of the map needs more than 8 bits,
// else 8: many writers store 8-bit values in the 16-bit fields, and a map
// whose every entry is below 256 is read as such. The caller says so in its
// own words.
inline int colormapBits(uint32_t n, const uint16_t* r, const uint16_t* g, const uint16_t* b) {
  for (uint32_t i = 0; i < n; i++)
    if (r[i] >= 256 || g[i] >= 256 || b[i] >= 256) return 16;
  return 8;
}

}  // namespace pix
