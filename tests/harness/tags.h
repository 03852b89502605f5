// Tag helpers shared by the programs' tests: reading one tag from what the
// independent reader parsed, and rewriting one directory entry in place to
// make a field lie or vanish.
//   tag(tags, t)          the value text of tag t, or "<absent>"
//   tag(path, t)          the same for the first page of a file
//   patchTag(path, ...)   rewrites one entry of a classic little-endian TIFF
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace pixtest {

// Value text of tag `t` in one page as tifffileTags gives it, "<absent>"
// when the page has no such tag.
std::string tag(const std::map<int, std::string>& tags, int t);

// The same for the first page of the file at `path` ("<no page>" when the
// reader finds none).
std::string tag(const std::string& path, int t);

// Rewrites one entry of directory `dir` of a classic little-endian TIFF (as
// writeTiff makes them): its value (inline SHORT or LONG) and optionally its
// tag number. Returns false if the file or the entry is not found.
bool patchTag(const std::string& path, int dir, uint16_t tag, uint32_t value, uint16_t newTag = 0);

}  // namespace pixtest
