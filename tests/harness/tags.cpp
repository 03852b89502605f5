/*
 * Looks tags up in the text tifffileTags returns, and edits a directory entry directly in the
 * file's bytes, so that no library rewrites or corrects the result.
 */
#include "tags.h"

#include <cstring>

#include <tiffio.h>

#include "harness.h"

namespace pixtest {

std::string tag(const std::map<int, std::string>& tags, int t) {
  auto it = tags.find(t);
  return it == tags.end() ? "<absent>" : it->second;
}

std::string tag(const std::string& path, int t) {
  auto pages = tifffileTags(path);
  if (pages.empty()) return "<no page>";
  return tag(pages[0], t);
}

bool patchTag(const std::string& path, int dir, uint16_t tag, uint32_t value, uint16_t newTag) {
  std::string b = readFile(path);
  auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, b.data() + o, 2); return v; };
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
  // The helpers above copy bytes in host order, so the host must be little-endian too.
  if (b.size() < 8 || b[0] != 'I') return false;
  size_t ifd = u32(4);
  for (int d = 0; d < dir; d++) {
    if (ifd + 2 > b.size()) return false;
    // The next directory's offset follows the 12-byte entries: a directory at 8 with 10 entries
    // keeps it at 130.
    ifd = u32(ifd + 2 + 12 * static_cast<size_t>(u16(ifd)));
  }
  if (ifd + 2 > b.size()) return false;
  uint16_t n = u16(ifd);
  for (uint16_t i = 0; i < n; i++) {
    size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
    if (e + 12 > b.size()) return false;
    if (u16(e) != tag) continue;
    uint16_t type = u16(e + 2);
    // A SHORT keeps the low 16 bits, so 70000 is stored as 4464.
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

}  // namespace pixtest
