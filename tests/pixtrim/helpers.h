// Shared pieces of the pixtrim tests: running the program, the independent
// pixel checker (tifffile or GraphicsMagick decodes, numpy selections and
// rotations), and tags read back without the TIFF library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tags.h"

namespace pttest {

using namespace pixtest;

// A fresh directory of these tests, removed at destruction. Its own prefix
// keeps it apart from the other programs' scratch directories.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/pixtrim-test-XXXXXX";
    if (char* p = mkdtemp(tmpl)) path_ = p;
    else ADD_FAILURE() << "mkdtemp failed";
  }
  ~Scratch() {
    if (path_.rfind("/tmp/pixtrim-test-", 0) == 0 && std::system(("rm -rf '" + path_ + "'").c_str()) != 0) {
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_ = "/nonexistent";
};

inline RunResult pixtrim(const std::vector<std::string>& args) { return run("pixtrim", args); }

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

inline std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// "x1,y1,x2,y2": a 0-based inclusive rectangle for the checker.
inline std::string rect(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
  return std::to_string(x1) + "," + std::to_string(y1) + "," + std::to_string(x2) + "," + std::to_string(y2);
}
inline std::string crop(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
  return "crop=" + rect(x1, y1, x2, y2);
}

// One page to check: page `outPage` of `out` must equal page `inPage` of
// `in` after `ops` (see tests/oracle/pixtrim_expect.py for the words).
struct Job {
  std::string what;
  std::string in;
  int inPage = 0;
  std::string out;
  int outPage = 0;
  std::string ops;
};

// Runs all jobs through the checker in one process; one result per job, ""
// when the pixels match, else the checker's reason.
inline std::vector<std::string> oracleCheck(const std::vector<Job>& jobs) {
  std::vector<std::string> result(jobs.size(), "no result from the checker");
  if (jobs.empty()) return result;
  Scratch d;
  std::string list;
  for (size_t i = 0; i < jobs.size(); i++)
    list += std::to_string(i) + "\t" + jobs[i].in + "\t" + std::to_string(jobs[i].inPage) + "\t" + jobs[i].out +
            "\t" + std::to_string(jobs[i].outPage) + "\t" + jobs[i].ops + "\n";
  writeFile(d.file("jobs"), list);
  RunResult r = shell(python() + " " + oraclePath("pixtrim_expect.py") + " < " + d.file("jobs") + " > " +
                          d.file("results"),
                      900);
  if (r.status != 0) {
    for (std::string& s : result) s = "checker failed: " + r.describe();
    return result;
  }
  std::istringstream in(readFile(d.file("results")));
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    size_t id = std::stoul(line.substr(0, sp));
    std::string rest = line.substr(sp + 1);
    if (id < result.size()) result[id] = rest == "ok" ? "" : rest;
  }
  return result;
}

inline void expectPixels(const std::vector<Job>& jobs) {
  std::vector<std::string> r = oracleCheck(jobs);
  for (size_t i = 0; i < jobs.size(); i++)
    EXPECT_EQ(r[i], "") << jobs[i].what << "\n  page " << jobs[i].outPage << " of " << jobs[i].out;
}

// Number of directories the independent reader sees (0 when none or no file).
inline size_t pages(const std::string& path) { return fileExists(path) ? tifffileTags(path).size() : 0; }

// Tag value text of page `page`, or "" when the tag is absent.
inline std::string tagOf(const std::string& path, size_t page, int tag) {
  auto all = tifffileTags(path);
  if (page >= all.size()) return "<no page>";
  auto it = all[page].find(tag);
  return it == all[page].end() ? "" : it->second;
}

// Size of every page as tifffile reads it: "WxL".
inline std::vector<std::string> sizes(const std::string& path) {
  std::vector<std::string> v;
  if (!fileExists(path)) return v;
  for (auto& p : tifffileTags(path)) v.push_back(p[256] + "x" + p[257]);
  return v;
}

// Width and length of each page once its stored orientation is corrected
// (structure only, so read through the library).
struct Shown {
  uint32_t width = 0, length = 0;
};
inline std::vector<Shown> shownSizes(const std::string& path) {
  std::vector<Shown> v;
  TIFFErrorHandler e = TIFFSetErrorHandler(nullptr), w = TIFFSetWarningHandler(nullptr);
  if (TIFF* t = TIFFOpen(path.c_str(), "r")) {
    do {
      Shown s;
      uint16_t o = 1;
      TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &s.width);
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &s.length);
      TIFFGetField(t, TIFFTAG_ORIENTATION, &o);
      if (o >= 5 && o <= 8) std::swap(s.width, s.length);
      v.push_back(s);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
  }
  TIFFSetErrorHandler(e);
  TIFFSetWarningHandler(w);
  return v;
}

using pixtest::patchTag;

}  // namespace pttest
