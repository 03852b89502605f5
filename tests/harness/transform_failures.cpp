#include "transform_failures.h"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

namespace pixtest {

namespace {

std::vector<std::string> withFiles(std::vector<std::string> args, const std::string& in, const std::string& out) {
  args.push_back(in);
  args.push_back(out);
  return args;
}

std::string quoted(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

std::string optionsTrace(const std::vector<std::string>& opts) { return testing::PrintToString(opts); }

bool oneOf(int status, const std::vector<int>& statuses) {
  for (int s : statuses)
    if (s == status) return true;
  return false;
}

// The image the damaged-strip and file-size-limit runs take.
ImageSpec stripImage(const TransformFailures& t) {
  ImageSpec s = t.image(t.stripImageSize, t.stripImageSize);
  if (t.stripImageRows) {
    s.compression = COMPRESSION_LZW;
    s.rowsPerStrip = t.stripImageRows;
  }
  return s;
}

void missingAndUnwritable(const TransformFailures& t) {
  TempDir d;
  const std::string in = d.file("in.tif"), out = d.file("o.tif");
  writeTiff(in, {t.image(64, 64)});
  if (t.missingInput != kNotChecked) {
    SCOPED_TRACE("missing input");
    RunResult r = run(t.prog, {d.file("missing.tif"), out});
    EXPECT_EQ(r.status, t.missingInput) << r.describe();
    EXPECT_FALSE(fileExists(out));
  }
  if (t.uncreatableOutput != kNotChecked) {
    SCOPED_TRACE("output in a missing directory");
    RunResult r = run(t.prog, {in, d.file("no/such/dir/o.tif")});
    EXPECT_EQ(r.status, t.uncreatableOutput) << r.describe();
  }
  if (t.fullDevice != kNotChecked && fileExists("/dev/full")) {
    SCOPED_TRACE("/dev/full");
    RunResult r = run(t.prog, {in, "/dev/full"});
    EXPECT_EQ(r.status, t.fullDevice) << r.describe();
    EXPECT_TRUE(fileExists("/dev/full"));
  }
}

// Files cut short inside their image data, in strips and in tiles
// (tifffile writes the directory ahead of the data, so it survives), and LZW
// data overwritten with noise.
void badData(const TransformFailures& t) {
  if (t.badData == kNotChecked) return;
  SCOPED_TRACE("cut short or noise");
  TempDir d;
  const bool rgb = t.image(64, 64).spp == 3;
  const std::string shape = rgb ? "64 * 64 * 3) % 251).astype('uint8').reshape(64, 64, 3)"
                                : "64 * 64) % 251).astype('uint8').reshape(64, 64)";
  std::vector<std::string> bad;
  for (const char* layout : {"rowsperstrip=8", "tile=(16, 16)"}) {
    std::string p = d.file("cut" + std::to_string(bad.size()) + ".tif");
    RunResult r = shell(python() + " -c \"import numpy, os, tifffile; a = (numpy.arange(" + shape +
                        "; tifffile.imwrite('" + p + "', a, photometric='" + (rgb ? "rgb" : "minisblack") + "', " +
                        layout + "); os.truncate('" + p + "', os.path.getsize('" + p + "') * 2 // 3)\"");
    EXPECT_EQ(r.status, 0) << r.describe();
    bad.push_back(p);
  }
  ImageSpec l = t.image(64, 64);
  l.compression = COMPRESSION_LZW;
  l.rowsPerStrip = 64;
  writeTiff(d.file("lzw.tif"), {l});
  std::string lz = readFile(d.file("lzw.tif"));
  for (size_t i = 40; i < t.noiseEnd && i < lz.size(); i++) lz[i] = static_cast<char>(i * 131 + 7);
  writeFile(d.file("noise.tif"), lz);
  bad.push_back(d.file("noise.tif"));
  const std::string out = d.file("o.tif");
  for (const std::string& f : bad)
    for (const std::vector<std::string>& opts : t.badDataOptions) {
      SCOPED_TRACE(f + " " + optionsTrace(opts));
      RunResult r = run(t.prog, withFiles(opts, f, out));
      EXPECT_EQ(r.status, t.badData) << r.describe();
      if (t.removesOutput) {
        EXPECT_FALSE(fileExists(out));
      }
      std::remove(out.c_str());
    }
}

// The output named as the input, directly or through a link, would be
// destroyed while it is read: refused, and the input stays intact.
void sameFile(const TransformFailures& t) {
  if (t.sameFile == kNotChecked) return;
  TempDir d;
  writeTiff(d.file("in.tif"), {t.image(64, 64)});
  expectOutputIsInputRefused(t.prog, readFile(d.file("in.tif")), "in.tif", {"{in}", "{out}"}, t.sameFile,
                             t.sameFileMessage);
}

// The second strip (or tile) overwritten: the decoder fails on it.
void damagedStrips(const TransformFailures& t) {
  if (t.damagedStrip == kNotChecked) return;
  SCOPED_TRACE("damaged strip or tile");
  TempDir d;
  std::vector<bool> layouts = {false};
  if (t.damagedTiles) layouts.push_back(true);
  for (bool tiled : layouts) {
    ImageSpec s = stripImage(t);
    s.tiled = tiled;
    const std::string good = d.file(tiled ? "tiled.tif" : "strips.tif"), bad = d.file("bad.tif");
    writeTiff(good, {s});
    std::string bytes = readFile(good);
    auto tags = tifffileTags(good);
    ASSERT_EQ(tags.size(), 1u);
    const std::string offsets = tags[0][tiled ? 324 : 273];
    ASSERT_NE(offsets.find(' '), std::string::npos) << offsets;
    const long second = std::stol(offsets.substr(offsets.find(' ') + 1));
    ASSERT_LE(static_cast<size_t>(second + 40), bytes.size());
    for (long i = second; i < second + 40; i++) bytes[static_cast<size_t>(i)] = '\xff';
    writeFile(bad, bytes);
    for (const std::vector<std::string>& mode : t.modes) {
      SCOPED_TRACE(std::string(tiled ? "tiles " : "strips ") + optionsTrace(mode));
      RunResult r = run(t.prog, withFiles(mode, bad, d.file("o.tif")));
      EXPECT_EQ(r.status, t.damagedStrip) << r.describe();
      EXPECT_NE(r.err, "");
      std::remove(d.file("o.tif").c_str());
    }
  }
}

// A disk that fills up in the middle of the image: a file size limit makes
// the writes fail (with SIGXFSZ ignored, as a full disk would not send it).
void fileLimit(const TransformFailures& t) {
  if (t.fileLimit == kNotChecked) return;
  SCOPED_TRACE("file size limit");
  TempDir d;
  const std::string in = d.file("big.tif"), out = d.file("o.tif");
  writeTiff(in, {stripImage(t)});
  for (const std::vector<std::string>& mode : t.modes) {
    SCOPED_TRACE(optionsTrace(mode));
    std::vector<std::string> opts = mode;
    opts.insert(opts.end(), t.limitOptions.begin(), t.limitOptions.end());
    const std::string cmd = "'" + programPath(t.prog) + "'" + quoted(opts) + " '" + in + "' ";
    if (t.limitControlBlocks) {
      const std::string ok = d.file("ok.tif");
      RunResult r = shell("trap '' XFSZ; ulimit -f " + std::to_string(t.limitControlBlocks) + "; " + cmd + "'" + ok +
                          "'");
      ASSERT_EQ(r.status, 0) << r.describe();
      if (t.checkControl) t.checkControl(in, ok);
    }
    RunResult r = shell("trap '' XFSZ; ulimit -f " + std::to_string(t.limitBlocks) + "; " + cmd + "'" + out + "'");
    EXPECT_EQ(r.status, t.fileLimit) << r.describe();
    if (t.limitMessage) {
      EXPECT_NE(r.err.find(t.limitMessage), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    if (t.removesOutput) {
      EXPECT_FALSE(fileExists(out));
    }
    std::remove(out.c_str());
  }
}

// Sets LONG or SHORT fields of the first directory in place, byte for byte,
// so that the rest of the file stays as written.
void patchFields(const std::string& path, const std::vector<std::pair<int, uint32_t>>& fields) {
  std::string arg;
  for (const auto& [t, v] : fields) arg += " " + std::to_string(t) + "=" + std::to_string(v);
  RunResult r = shell(python() + " -c '\n"
                      "import struct, sys, tifffile\n"
                      "f = sys.argv[1]\n"
                      "with tifffile.TiffFile(f) as t:\n"
                      "    tags = {g.code: g for g in t.pages[0].tags.values()}\n"
                      "with open(f, \"r+b\") as h:\n"
                      "    for kv in sys.argv[2:]:\n"
                      "        k, v = map(int, kv.split(\"=\"))\n"
                      "        g = tags[k]\n"
                      "        h.seek(g.valueoffset)\n"
                      "        h.write(struct.pack(\"<I\" if g.dtype == 4 else \"<H\", v))\n"
                      "' '" + path + "'" + arg);
  ASSERT_EQ(r.status, 0) << r.describe();
}

// Sizes whose products overflow or that no memory can hold end cleanly (the
// harness fails on any sanitizer report).
void sizeFields(const TransformFailures& t) {
  if (t.sizeFieldStatus == kNotChecked) return;
  SCOPED_TRACE("size fields");
  TempDir d;
  const std::string in = d.file("in.tif");
  for (const TransformFailures::SizeFields& c : t.sizeFields) {
    // Sizes above 65535 make the library store the fields as LONG, which
    // the patch can then set to anything.
    ImageSpec s = t.image(c.width, c.length);
    s.rowsPerStrip = 70000;
    s.tiled = c.tiled;
    s.tileWidth = 65552;
    s.tileLength = 16;
    writeTiff(in, {s});
    patchFields(in, c.fields);
    for (const std::vector<std::string>& mode : t.modes) {
      SCOPED_TRACE(std::string(c.id) + " " + optionsTrace(mode));
      RunResult r = run(t.prog, withFiles(mode, in, d.file("o.tif")));
      EXPECT_EQ(r.status, t.sizeFieldStatus) << r.describe();
      std::remove(d.file("o.tif").c_str());
    }
  }
}

// Hand-built files whose fields claim sizes, layouts or data the files do
// not back: every run ends with a status of the manual and no sanitizer
// report.
void hostileFiles(const TransformFailures& t) {
  if (t.hostileStatuses.empty()) return;
  SCOPED_TRACE("hostile files");
  TempDir d;
  RunResult list = shell(python() + " '" + oraclePath("transforms_hostile.py") + "' '" + d.path() + "'");
  ASSERT_EQ(list.status, 0) << list.describe();
  std::istringstream files(list.out);
  std::string f;
  int n = 0;
  const std::string out = d.file("o.tif");
  while (std::getline(files, f)) {
    for (const std::vector<std::string>& opts : t.hostileOptions) {
      SCOPED_TRACE(f + " " + optionsTrace(opts));
      RunResult r = run(t.prog, withFiles(opts, f, out));
      EXPECT_TRUE(oneOf(r.status, t.hostileStatuses)) << r.describe();
      if (r.status != 0 && t.removesOutput) {
        EXPECT_FALSE(fileExists(out));
      }
      std::remove(out.c_str());
    }
    n++;
  }
  EXPECT_GE(n, 40);
}

// Damaged copies of small fixtures (bytes changed at pseudo-random places,
// the same every run): each run ends by itself with a status of its table,
// and the harness fails it on any sanitizer report.
void damagedFiles(const TransformFailures& t) {
  if (t.damagedFixtures.empty()) return;
  SCOPED_TRACE("seeded damage");
  TempDir d;
  uint32_t seed = 12345;
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  for (size_t k = 0; k < t.damagedFixtures.size(); k++) {
    const std::string name = d.file("fixture" + std::to_string(k) + ".tif");
    writeTiff(name, t.damagedFixtures[k]);
    const std::string good = readFile(name);
    ASSERT_GT(good.size(), 16u);
    for (int c = 0; c < 25; c++) {
      std::string bad = good;
      for (int n = 0; n < 6; n++) bad[8 + next() % (bad.size() - 8)] = static_cast<char>(next() >> 24);
      writeFile(d.file("bad.tif"), bad);
      SCOPED_TRACE("fixture " + std::to_string(k) + " #" + std::to_string(c));
      RunResult r = run(t.prog, withFiles(t.damagedArgs, d.file("bad.tif"), d.file("o.tif")));
      EXPECT_FALSE(r.timedOut);
      EXPECT_TRUE(oneOf(r.status, t.damagedStatuses)) << r.describe();
    }
  }
}

// A second directory that cannot be read ends the run after the first was
// converted: its images would otherwise be lost unseen.
void unreadableNext(const TransformFailures& t) {
  if (t.unreadableNext == kNotChecked) return;
  SCOPED_TRACE("unreadable next directory");
  TempDir d;
  const std::string in = d.file("in.tif");
  writeTiff(in, {t.image(37, 29), t.image(37, 29)});
  RunResult p = shell(python() + " -c '\n"
                      "import sys, tifffile\n"
                      "with tifffile.TiffFile(sys.argv[1]) as t:\n"
                      "    off = t.pages[1].offset\n"
                      "with open(sys.argv[1], \"r+b\") as h:\n"
                      "    h.seek(off)\n"
                      "    h.write(bytes([255, 255]))\n"
                      "' '" + in + "'");
  ASSERT_EQ(p.status, 0) << p.describe();
  RunResult r = run(t.prog, {in, d.file("o.tif")});
  EXPECT_EQ(r.status, t.unreadableNext) << r.describe();
  EXPECT_NE(r.err.find(t.nextMessage), std::string::npos) << r.err;
}

}  // namespace

void runTransformFailures(const TransformFailures& t) {
  SCOPED_TRACE(t.prog);
  missingAndUnwritable(t);
  badData(t);
  sameFile(t);
  damagedStrips(t);
  fileLimit(t);
  sizeFields(t);
  hostileFiles(t);
  damagedFiles(t);
  unreadableNext(t);
}

}  // namespace pixtest
