// Small fixture and text helpers shared by several programs' tests:
//   rgbSpec(w, h)                  an 8-bit RGB image spec
//   kindSpec(photometric, bps, spp) a spec of that kind (palettes get a map)
//   with(spec, f)                  a copy of spec changed by f
//   endsWith(s, tail)
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "harness.h"

namespace pixtest {

inline ImageSpec rgbSpec(uint32_t w = 37, uint32_t h = 29) {
  ImageSpec s;
  s.width = w;
  s.length = h;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  return s;
}

inline ImageSpec kindSpec(uint16_t photometric, uint16_t bps, uint16_t spp) {
  ImageSpec s;
  s.photometric = photometric;
  s.bps = bps;
  s.spp = spp;
  s.colormap = photometric == PHOTOMETRIC_PALETTE;
  return s;
}

inline ImageSpec with(ImageSpec s, const std::function<void(ImageSpec&)>& f) {
  f(s);
  return s;
}

inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace pixtest
