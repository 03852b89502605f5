/*
 * Builds broken, oversized and sparse TIFFs, runs a program on them and checks its status,
 * standard error and output file. Fixtures come from libtiff, from tifffile through Python, or
 * from patching the bytes of a finished file; the checks then meet them as paths, or as callbacks
 * that write the input once a directory exists. Runs share nothing but files in a TempDir, so an
 * output left by one run can spoil a later check that expects none. A failed ASSERT leaves only
 * the helper it stands in, and the caller goes on.
 */
#include "rgba_runs.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "specs.h"

namespace pixtest {

// The fixed seed gives the same pixels every run. Uncompressed, the image is 3 x 2 tiles of 768
// bytes, so cutting 1000 bytes takes the last tile and 232 bytes of the one before it.
void truncatedTiles(const std::string& path, size_t cut) {
  RunResult w = shell(python() +
                      " -c 'import sys, numpy, tifffile\n"
                      "a = numpy.random.default_rng(7).integers(0, 256, (30, 40, 3), dtype=numpy.uint8)\n"
                      "tifffile.imwrite(sys.argv[1], a, tile=(16, 16), photometric=\"rgb\")' '" +
                      path + "'");
  ASSERT_EQ(w.status, 0) << w.describe();
  std::string bytes = readFile(path);
  // Strictly greater, so the subtraction below cannot wrap and at least one byte stays.
  ASSERT_GT(bytes.size(), cut);
  writeFile(path, bytes.substr(0, bytes.size() - cut));
}

// With 16 rows a strip the image has 1875 strips and 7500 bytes of data; with 30000 rows it has
// one strip, whose decoded size is the whole image.
void hugeLzw(const std::string& path, uint32_t rows) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 30000u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 30000u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
  unsigned char junk[4] = {0xde, 0xad, 0xbe, 0xef};
  // The raw write bypasses the LZW encoder, so the garbage is stored as it is and fails only when
  // a reader decodes it.
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); s++) ASSERT_EQ(TIFFWriteRawStrip(t, s, junk, 4), 4);
  ASSERT_TRUE(TIFFWriteDirectory(t));
  TIFFClose(t);
}

// Counts newlines, so a last line without one is not counted: "a\nb" gives 1.
size_t countLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

void writeHostileInputs(const TempDir& d) {
  truncatedTiles(d.file("cut.tif"), 1000);
  hugeLzw(d.file("huge.tif"), 16);
  hugeLzw(d.file("onestrip.tif"), 30000);
  writeTiff(d.file("ok.tif"), {kindSpec(PHOTOMETRIC_RGB, 8, 3)});
}

// Nothing here deletes o.tif, so `d` must not hold one beforehand, and one left by a case also
// fails the cases after it.
void expectFailuresLeaveNoOutput(const std::string& prog, const TempDir& d, const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> args = c.args;
    args.push_back(d.file("o.tif"));
    RunResult r = run(prog, args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_LE(countLines(r.err), c.maxLines) << r.err;
    EXPECT_FALSE(fileExists(d.file("o.tif")));
  }
}

// The file is written whole first, then reopened just to learn where libtiff put the block.
void writeDamaged(const std::string& path, const ImageSpec& spec, uint32_t block) {
  writeTiff(path, {spec});
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  // Capped at the block's own byte count, so a block shorter than 40 bytes is overwritten without
  // touching its neighbour. A block without data gives 0 and stops at the check below.
  const uint64_t off = TIFFGetStrileOffset(t, block), n = std::min<uint64_t>(40, TIFFGetStrileByteCount(t, block));
  TIFFClose(t);
  std::string bytes = readFile(path);
  ASSERT_GT(n, 0u);
  ASSERT_LE(off + n, bytes.size());
  for (uint64_t i = off; i < off + n; i++) bytes[static_cast<size_t>(i)] = '\xff';
  writeFile(path, bytes);
}

void expectAddressSpaceLimitsHeld(const std::string& prog) {
  if (shell("ldd '" + programPath(prog) + "' | grep -q -e libasan -e libubsan").status == 0)
    GTEST_SKIP() << "sanitizer build";
  TempDir d;
  // Turned, so read whole: two rasters of 36 MB.
  writeTiff(d.file("big.tif"), {with(kindSpec(PHOTOMETRIC_RGB, 8, 3), [](ImageSpec& s) {
              s.width = 3000, s.length = 3000, s.compression = COMPRESSION_ADOBE_DEFLATE;
              s.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP); };
            })});
  // In units of 1024 bytes. One raster takes about 35157 of them, so 40000 has room for one but
  // not for both, while 80000 exceeds the 70313 that the two need together.
  for (int limit : {9000, 9500, 10000, 10500, 11000, 12000, 40000, 80000, 160000}) {
    SCOPED_TRACE(limit);
    // The limit is set in the child shell, so it binds the program and not the test process.
    RunResult r = shell("ulimit -v " + std::to_string(limit) + "; '" + programPath(prog) + "' '" +
                        d.file("big.tif") + "' '" + d.file("o.tif") + "'");
    if (r.status == 127) continue;  // the loader itself did not fit
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.describe();
    if (r.status == 1) {
      EXPECT_FALSE(fileExists(d.file("o.tif")));
    }
    // A successful run leaves its output, which would fail the no-output check at the next limit.
    unlink(d.file("o.tif").c_str());
  }
}

namespace {

// Whether block region (column cx, row cy of blocks) is one left out.
bool leftOut(bool tiled, uint32_t cx, uint32_t cy) { return tiled ? (cx + cy) % 2 == 1 : cy % 2 == 1; }

}  // namespace

unsigned writeSparsePair(const std::string& dense, const std::string& sparse, const ImageSpec& spec) {
  Image img = makePixels(spec);
  const uint32_t bw = spec.tiled ? spec.tileWidth : spec.width;
  uint32_t bh = spec.tiled ? spec.tileLength : spec.rowsPerStrip;
  // A height of 0 or beyond the image means a single row of blocks; left at 0 it would divide by
  // zero below.
  if (bh == 0 || bh > spec.length) bh = spec.length;
  for (uint32_t y = 0; y < img.length; y++)
    for (uint32_t x = 0; x < img.width; x++)
      if (leftOut(spec.tiled, x / bw, y / bh))
        for (uint16_t s = 0; s < img.spp; s++) img.setSample(x, y, s, 0);
  ImageSpec withZeros = spec;
  // Written with the same height the zeroing used, so that the zeroed rows fill whole strips.
  withZeros.rowsPerStrip = bh;
  withZeros.pixels = &img;
  writeTiff(dense, {withZeros});
  // The same directory again, with only the blocks that hold data.
  TIFF* in = TIFFOpen(dense.c_str(), "r");
  TIFF* out = TIFFOpen(sparse.c_str(), "w");
  // EXPECT and an explicit return, because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(in && out);
  if (!in || !out) {
    if (in) TIFFClose(in);
    if (out) TIFFClose(out);
    return 0;
  }
  // TIFFGetField writes through a pointer of the tag's own type, so the 32-bit and 16-bit tags
  // need separate loops. Tags the input lacks are skipped, which leaves a striped copy without
  // tile sizes.
  for (uint32_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP, TIFFTAG_TILEWIDTH,
                       TIFFTAG_TILELENGTH}) {
    uint32_t v = 0;
    if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
  }
  for (uint32_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_PHOTOMETRIC, TIFFTAG_PLANARCONFIG,
                       TIFFTAG_COMPRESSION, TIFFTAG_ORIENTATION}) {
    uint16_t v = 0;
    if (TIFFGetField(in, tag, &v)) TIFFSetField(out, tag, v);
  }
  uint16_t nextra = 0, *extra = nullptr;
  if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &nextra, &extra)) TIFFSetField(out, TIFFTAG_EXTRASAMPLES, nextra, extra);
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (TIFFGetField(in, TIFFTAG_COLORMAP, &r, &g, &b)) TIFFSetField(out, TIFFTAG_COLORMAP, r, g, b);
  const bool tiled = TIFFIsTiled(in) != 0;
  const uint32_t n = tiled ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
  const uint32_t across = (spec.width + bw - 1) / bw, down = (spec.length + bh - 1) / bh;
  // An encoded block can be larger than its pixels, hence the extra room; a block beyond the
  // buffer would be read only in part.
  std::vector<uint8_t> raw(static_cast<size_t>(tiled ? TIFFTileSize(in) : TIFFStripSize(in)) + 64);
  unsigned skipped = 0;
  for (uint32_t k = 0; k < n; k++) {
    // With separate planes the block numbers run on from plane to plane, and the remainder folds
    // them back to one plane. For 3 x 2 tiles, block 7 is region 1: column 1, row 0, left out.
    const uint32_t region = k % (across * down);
    if (leftOut(tiled, region % across, region / across)) {
      skipped++;
      continue;
    }
    // Copied still encoded, so the kept blocks hold the same bytes in both files.
    const tmsize_t got = tiled ? TIFFReadRawTile(in, k, raw.data(), static_cast<tmsize_t>(raw.size()))
                               : TIFFReadRawStrip(in, k, raw.data(), static_cast<tmsize_t>(raw.size()));
    EXPECT_GT(got, 0);
    if (tiled)
      TIFFWriteRawTile(out, k, raw.data(), got);
    else
      TIFFWriteRawStrip(out, k, raw.data(), got);
  }
  EXPECT_TRUE(TIFFWriteDirectory(out));
  TIFFClose(out);
  TIFFClose(in);
  return skipped;
}

// The field sizes are those of SHORT, LONG and LONG8. Only striped files work: a tiled one has no
// StripOffsets, so the script fails and the status check reports it.
void emptyAllBlocks(const std::string& from, const std::string& to) {
  RunResult w = shell(python() +
                      " -c 'import sys, tifffile\n"
                      "b = bytearray(open(sys.argv[1], \"rb\").read())\n"
                      "with tifffile.TiffFile(sys.argv[1]) as t:\n"
                      "    for name in (\"StripOffsets\", \"StripByteCounts\"):\n"
                      "        tag = t.pages[0].tags[name]\n"
                      "        n = tag.count * {3: 2, 4: 4, 16: 8}[int(tag.dtype)]\n"
                      "        b[tag.valueoffset:tag.valueoffset + n] = bytes(n)\n"
                      "open(sys.argv[2], \"wb\").write(b)' '" +
                      from + "' '" + to + "'");
  ASSERT_EQ(w.status, 0) << w.describe();
}

// Captures a copy of `spec`, since the function runs after the argument may be gone. If `pixels`
// is set, only the pointer is copied and the image must outlive the function.
std::function<void(const std::string&)> writing(const ImageSpec& spec) {
  return [spec](const std::string& in) { writeTiff(in, {spec}); };
}

std::function<void(const std::string&)> damaging(const ImageSpec& spec, uint32_t block) {
  return [spec, block](const std::string& in) { writeDamaged(in, spec, block); };
}

// Gives 43 strips, the last with 6 rows.
ImageSpec tallRgb() {
  return with(kindSpec(PHOTOMETRIC_RGB, 8, 3), [](ImageSpec& s) {
    s.width = 61, s.length = 300, s.compression = COMPRESSION_LZW, s.rowsPerStrip = 7;
  });
}

void expectCodecWords(const std::string& prog, const std::string& in, const std::string& out,
                      const std::vector<CodecWord>& words,
                      const std::function<std::string(const std::string&)>& check) {
  for (const CodecWord& w : words) {
    SCOPED_TRACE(w.word);
    std::vector<std::string> args;
    if (*w.word) args = {"-c", w.word};
    args.push_back(in);
    args.push_back(out);
    RunResult r = run(prog, args);
    // Stops at the first failure: `out` is reused, so it could still hold the file of an earlier
    // word.
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::vector<std::map<int, std::string>> pages = tifffileTags(out);
    ASSERT_FALSE(pages.empty());
    const auto c = pages[0].find(TIFFTAG_COMPRESSION);
    EXPECT_EQ(c == pages[0].end() ? "<absent>" : c->second, w.code);
    EXPECT_EQ(check(w.code), "");
  }
}

TransformFailures rgbaFailures(const char* prog, const char* sameFileMessage) {
  TransformFailures t;
  t.prog = prog;
  t.image = [](uint32_t w, uint32_t h) {
    return with(kindSpec(PHOTOMETRIC_RGB, 8, 3), [&](ImageSpec& s) { s.width = w, s.length = h; });
  };
  t.removesOutput = true;
  t.uncreatableOutput = 254;
  t.fullDevice = 1;
  t.sameFile = 254;
  t.sameFileMessage = sameFileMessage;
  // 64 rows at 16 a strip make four LZW strips, so there is a second one for the damaged-strip run
  // to overwrite.
  t.stripImageSize = 64;
  t.stripImageRows = 16;
  t.damagedStrip = 1;
  t.fileLimit = 1;
  t.limitOptions = {"-c", "none"};
  t.limitMessage = "Cannot write";
  // Under this larger limit the same command must succeed first, which shows that the later
  // failure comes from the small limit.
  t.limitControlBlocks = 1000;
  t.sizeFieldStatus = 1;
  t.unreadableNext = 1;
  t.nextMessage = "Failed to read directory";
  return t;
}

void expectSameOnOneAndAllCpus(const std::string& prog, const std::vector<CpuCase>& cases,
                               std::vector<int>* statuses) {
  for (const CpuCase& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    const std::string input = d.file("in.tif");
    // Written once, so both runs read the same file.
    c.write(input);
    RunResult results[2];
    std::string outputs[2];
    bool exists[2];
    for (int k = 0; k < 2; k++) {
      const std::string out = d.file(k ? "all.tif" : "one.tif");
      std::vector<std::string> args;
      for (const std::string& a : c.args) args.push_back(substitute(a, {{"{in}", input}, {"{out}", out}}));
      RunOptions o;
      o.oneCpu = k == 0;
      results[k] = run(prog, args, o);
      std::string err = results[k].err;
      // Ends because the replacement does not contain the path. Without it the two messages would
      // differ by output name alone.
      for (size_t at; (at = err.find(out)) != std::string::npos;) err.replace(at, out.size(), "{out}");
      results[k].err = err;
      exists[k] = fileExists(out);
      if (exists[k]) outputs[k] = readFile(out);
    }
    EXPECT_EQ(results[0].status, results[1].status) << results[0].describe() << "\n" << results[1].describe();
    EXPECT_EQ(results[0].err, results[1].err);
    // A missing output and an empty one both leave an empty string, so existence is compared
    // separately.
    EXPECT_EQ(exists[0], exists[1]);
    EXPECT_TRUE(outputs[0] == outputs[1]) << "outputs differ";
    // Two identical sanitizer reports would pass the comparisons above, so each run is searched.
    EXPECT_EQ(results[0].err.find("Sanitizer"), std::string::npos) << results[0].err;
    EXPECT_EQ(results[1].err.find("Sanitizer"), std::string::npos) << results[1].err;
    if (statuses) statuses->push_back(results[0].status);
  }
}

}  // namespace pixtest
