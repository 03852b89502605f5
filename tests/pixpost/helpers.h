// Shared pieces of pixpost's tests: running the converter into a file,
// Ghostscript as the interpreter that must accept every document, and the
// render oracle that compares a page with the TIFF's own pixels.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace pspost {

using pixtest::RunResult;

struct Doc {
  RunResult r;
  std::string text;  // the document, "" when none was written
  std::string path;
};

// pixpost OPTS -O DIR/NAME INPUTS...
inline Doc convert(const pixtest::TempDir& dir, std::vector<std::string> opts, const std::vector<std::string>& inputs,
                   const std::string& name = "out.ps") {
  Doc d;
  d.path = dir.file(name);
  std::remove(d.path.c_str());
  opts.push_back("-O");
  opts.push_back(d.path);
  for (const auto& i : inputs) opts.push_back(i);
  d.r = pixtest::run("pixpost", opts);
  if (pixtest::fileExists(d.path)) d.text = pixtest::readFile(d.path);
  return d;
}

inline std::string q(const std::string& s) { return "'" + s + "'"; }

// Ghostscript interprets the whole document without an error: "" or its
// complaint.
inline std::string gsCheck(const std::string& ps) {
  RunResult r = pixtest::shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage " + q(ps) + " 2>&1");
  if (r.status == 0 && r.out.find("Error") == std::string::npos) return "";
  return "gs status " + std::to_string(r.status) + ": " + r.out.substr(0, 400);
}

// Page PSPAGE of PS against directory DIR of TIFF; "" when equal within
// the tolerance. `extra` selects a piece: "rows Y0 Y1" or "cols X0 X1".
inline std::string renderCheck(const std::string& ps, const std::string& tif, int dir, int pspage, int tol = 0,
                               const std::string& extra = "") {
  RunResult r = pixtest::shell(pixtest::python() + " " + q(pixtest::oraclePath("pixpost_render.py")) + " " + q(ps) + " " +
                               q(tif) + " " + std::to_string(dir) + " " + std::to_string(pspage) + " " +
                               std::to_string(tol) + " " + extra + " 2>&1");
  if (r.out.rfind("ok ", 0) == 0) return "";
  return r.out.empty() ? "oracle status " + std::to_string(r.status) : r.out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Render checks collected and run by one oracle process, three at a time;
// every document named is also interpreted whole on the nullpage device.
struct RenderBatch {
  std::vector<std::string> jobs, labels;
  bool nullpage = true;  // off: the render's own run (which fails on any error) is the interpretation check

  void add(const std::string& label, const std::string& ps, const std::string& tif, int dir, int pspage, int tol = 0,
           const std::string& extra = "") {
    jobs.push_back(ps + " " + tif + " " + std::to_string(dir) + " " + std::to_string(pspage) + " " +
                   std::to_string(tol) + " " + extra);
    labels.push_back(label);
  }

  // Fails the test for every job that is not "ok".
  void check(const pixtest::TempDir& dir) {
    std::string list = dir.file("jobs.txt"), all;
    for (const auto& j : jobs) all += j + "\n";
    pixtest::writeFile(list, all);
    RunResult r = pixtest::shell(pixtest::python() + " " + q(pixtest::oraclePath("pixpost_render.py")) + (nullpage ? " batch " : " batch-render ") + q(list) +
                                 " 2>&1", 1200);
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), jobs.size()) << r.out;
    for (size_t i = 0; i < jobs.size(); i++)
      EXPECT_EQ(out[i].rfind("ok ", 0), 0u) << labels[i] << ": " << out[i] << " (" << jobs[i] << ")";
    jobs.clear();
    labels.clear();
  }
};

// Number of pages Ghostscript draws.
inline int gsPages(const pixtest::TempDir& dir, const std::string& ps) {
  std::string pat = dir.file("count%d.pgm");
  pixtest::shell("rm -f " + q(dir.path()) + "/count*.pgm; gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r4 -sOutputFile=" +
                 q(pat) + " " + q(ps) + " >/dev/null 2>&1");
  RunResult r = pixtest::shell("ls " + q(dir.path()) + " | grep -c '^count'");
  return atoi(r.out.c_str());
}

// The DSC comment lines beginning with `key` (e.g. "%%Page:").
inline std::vector<std::string> dsc(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& l : lines(text))
    if (l.rfind(key, 0) == 0) out.push_back(l);
  return out;
}

// The level and encoding variants every accepted image is drawn with.
struct Variant {
  const char* name;
  std::vector<std::string> opts;
};
// Levels 1, 2 and 3 and both encodings in three runs, for layouts whose
// data path does not depend on the encoding.
inline const std::vector<Variant>& fewVariants() {
  static const std::vector<Variant> v = {{"L1 hex", {"-1"}}, {"L2 ascii85", {"-2"}}, {"L3 hex", {"-3", "-8"}}};
  return v;
}
inline const std::vector<Variant>& variants() {
  static const std::vector<Variant> v = {
      {"L1 hex", {"-1"}},       {"L2 ascii85", {"-2"}},     {"L2 hex", {"-2", "-8"}},
      {"L3 ascii85", {"-3"}},   {"L3 hex", {"-3", "-8"}},
  };
  return v;
}

}  // namespace pspost
