// Shared pieces of the pixcopy tests: running the program, reading results
// back, and patching fixtures into malformed files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tags.h"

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

using pixtest::patchTag;

}  // namespace pctest
