// Shared pieces of the pixcopy tests: running the program, reading results
// back, and patching fixtures into malformed files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace pctest {

using namespace pixtest;

inline RunResult pixcopy(const std::vector<std::string>& args) { return run("pixcopy", args); }

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Widths of the directories of a file as the library reads them.
inline std::vector<uint32_t> widths(const std::string& path) {
  std::vector<uint32_t> w;
  for (const Image& i : readTiff(path)) w.push_back(i.width);
  return w;
}

// Number of directories the independent reader sees.
inline size_t tifffilePages(const std::string& path) { return tifffileTags(path).size(); }

// Tag value text of page `page`, or "" when the tag is absent.
inline std::string tagOf(const std::string& path, size_t page, int tag) {
  auto pages = tifffileTags(path);
  if (page >= pages.size()) return "<no page>";
  auto it = pages[page].find(tag);
  return it == pages[page].end() ? "" : it->second;
}

// Rewrites one entry of directory `dir` of a classic little-endian TIFF (as
// writeTiff makes them): its value (inline SHORT or LONG) and optionally its
// tag number, to make a field lie or vanish. Returns false if not found.
inline bool patchTag(const std::string& path, int dir, uint16_t tag, uint32_t value, uint16_t newTag = 0) {
  std::string b = readFile(path);
  auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, b.data() + o, 2); return v; };
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
  if (b.size() < 8 || b[0] != 'I') return false;
  size_t ifd = u32(4);
  for (int d = 0; d < dir; d++) {
    if (ifd + 2 > b.size()) return false;
    ifd = u32(ifd + 2 + 12 * static_cast<size_t>(u16(ifd)));
  }
  if (ifd + 2 > b.size()) return false;
  uint16_t n = u16(ifd);
  for (uint16_t i = 0; i < n; i++) {
    size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
    if (u16(e) != tag) continue;
    uint16_t type = u16(e + 2);
    if (type == TIFF_SHORT) {
      uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(&b[e + 8], &v, 2);
    } else {
      std::memcpy(&b[e + 8], &value, 4);
    }
    if (newTag) std::memcpy(&b[e], &newTag, 2);
    writeFile(path, b);
    return true;
  }
  return false;
}

}  // namespace pctest
