// pixanymapload: binary PBM/PGM/PPM into TIFF, run as a user would, outputs
// checked against an independent numpy reader of the same input.
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "tags.h"

using namespace pixtest;

namespace {

const char* const kProg = "pixanymapload";

// The numpy reader's view of an anymap that `producer` (a shell command)
// writes to standard output: canonical samples and the maxval.
struct Reference {
  bool ok = false;
  int maxval = 0;
  Image image;
  std::string error;
};

// Runs the producer piped into the Python reader, which prints width, length, samples per pixel,
// bits per sample and maxval to standard output and puts the samples in s.bin. The paths sit
// between single quotes in the shell command, so none may contain a single quote itself. The
// temporary directory lives only as long as this call, so the samples are copied into the returned
// image.
Reference pnmReference(const std::string& producer) {
  Reference r;
  TempDir d;
  RunResult res = shell(producer + " | " + python() + " '" + oraclePath("import2_pnm.py") + "' - '" + d.file("s.bin") + "'");
  if (res.status != 0) {
    r.error = res.err;
    return r;
  }
  std::istringstream f(res.out);
  int spp = 0, bps = 0;
  f >> r.image.width >> r.image.length >> spp >> bps >> r.maxval;
  r.image.spp = static_cast<uint16_t>(spp);
  r.image.bps = static_cast<uint16_t>(bps);
  std::string bytes = readFile(d.file("s.bin"));
  r.image.data.assign(bytes.begin(), bytes.end());
  // A short or overlong sample file leaves ok false with error still empty, so an empty error
  // beside a false ok points to a size mismatch.
  r.ok = r.image.data.size() == r.image.rowBytes() * r.image.length;
  return r;
}

Reference fileReference(const std::string& path) { return pnmReference("cat '" + path + "'"); }

// Samples of a TIFF as GraphicsMagick decodes them (for JPEG output).
Reference gmReference(const std::string& tif) { return pnmReference("gm convert '" + tif + "' ppm:-"); }

// Appends rowbytes * rows pseudo-random bytes to the header. The header is not parsed, so a caller
// can pass fewer rows than it claims and so build a truncated file. The same arguments give the
// same bytes on each run; a P4 row of 10 pixels needs rowbytes 2, since rows are padded to whole
// bytes.
std::string anymap(const std::string& header, uint32_t rowbytes, uint32_t rows, uint32_t seed = 7) {
  std::string s = header;
  uint32_t x = seed;
  // The product is taken in 64 bits so that it cannot wrap before the comparison.
  for (uint64_t i = 0; i < static_cast<uint64_t>(rowbytes) * rows; i++) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the low bits of such a generator repeat after a short period.
    // With seed 7 the first state is 3429651764, which gives the byte 0x6C.
    s.push_back(static_cast<char>(x >> 16));
  }
  return s;
}

}  // namespace

// Every anymap of the corpus: 255-maxval files convert to the samples numpy
// reads from them; the others are refused as the program's format rules say.
TEST(Pixanymapload, CorpusFiles) {
  std::vector<std::string> files;
  for (const char* ext : {".pbm", ".pgm", ".ppm"})
    for (const std::string& f : corpusFiles(ext)) files.push_back(f);
  // Without this, an empty corpus would let the loop below pass while testing nothing.
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    TempDir d;
    Reference ref = fileReference(corpusPath(name));
    // Bitmaps have no maxval in their header, so one bit per sample is enough for them; anything
    // else must have a maxval of exactly 255.
    bool accepted = ref.ok && (ref.image.bps == 1 || ref.maxval == 255);
    std::string header = readFile(corpusPath(name)).substr(0, 2);
    // The reader may fail on P5 and P6 files, which then fall through as not accepted and must be
    // refused by the program too. For any other magic a failed reference is reported as a test
    // failure, and the loop goes on with the next file.
    if (!ref.ok && header != "P5" && header != "P6") {
      ADD_FAILURE() << "reference cannot read " << name << ": " << ref.error;
      continue;
    }
    RunResult r = run(kProg, {corpusPath(name), d.file("o.tif")});
    if (!accepted) {
      EXPECT_EQ(r.status, 254) << r.describe();
      EXPECT_EQ(r.err, corpusPath(name) + ": Not a PPM file.\n");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(checkPixels(d.file("o.tif"), {ref.image}), "");
    auto tags = tifffileTags(d.file("o.tif"));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tag(tags[0], TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_PACKBITS));  // PackBits by default
    // Bitmaps are tagged 0 (min is white) because PBM stores black as 1, so the bits need no
    // inversion. Three samples give 2 (RGB) and a single grey sample gives 1 (min is black).
    EXPECT_EQ(tag(tags[0], TIFFTAG_PHOTOMETRIC), ref.image.bps == 1 ? "0" : ref.image.spp == 3 ? "2" : "1");
    EXPECT_EQ(tag(tags[0], TIFFTAG_ORIENTATION), "1");
    EXPECT_EQ(tag(tags[0], TIFFTAG_PLANARCONFIG), "1");
    // Bitmaps go into a single strip by default, so rows per strip equals the image height.
    if (ref.image.bps == 1) { EXPECT_EQ(tag(tags[0], TIFFTAG_ROWSPERSTRIP), std::to_string(ref.image.length)); }
  }
}

// Output compressions: the pixels survive every lossless codec and the
// codec's fields are those asked for.
TEST(Pixanymapload, Compressions) {
  struct Case {
    const char* input;
    std::vector<std::string> opts;
    const char* compression;
    const char* photometric;
    std::map<int, std::string> more;  // further tags expected
  };
  // The group 3 options are bit flags: 1 for 2-D coding and 4 for fill bits, so g3:2d:fill gives
  // 5. A repeated -c starts afresh instead of adding up: g3:2d followed by g3:fill gives 4, not 5.
  // The value "<absent>" requires that the tag is not in the directory at all, as for the
  // predictor when no :2 is given.
  const Case cases[] = {
      {"ppm_p6_255_comment_im.ppm", {"-c", "none"}, "1", "2", {}},
      {"ppm_p6_255_comment_im.ppm", {"-c", "lzw:2"}, "5", "2", {{TIFFTAG_PREDICTOR, "2"}}},
      {"ppm_p6_255_comment_im.ppm", {"-c", "zip"}, "32946", "2", {{TIFFTAG_PREDICTOR, "<absent>"}}},
      {"ppm_p6_255_comment_im.ppm", {"-c", "zip:2"}, "32946", "2", {{TIFFTAG_PREDICTOR, "2"}}},
      {"pgm_p5_255_pgmramp.pgm", {"-c", "lzw"}, "5", "1", {{TIFFTAG_PREDICTOR, "<absent>"}}},
      {"pbm_p4_memo_gs.pbm", {"-c", "g3"}, "3", "0", {{TIFFTAG_GROUP3OPTIONS, "0"}}},
      {"pbm_p4_memo_gs.pbm", {"-c", "g3:2d:fill"}, "3", "0", {{TIFFTAG_GROUP3OPTIONS, "5"}}},
      {"pbm_p4_memo_gs.pbm", {"-c", "g3:2d", "-c", "g3:fill"}, "3", "0", {{TIFFTAG_GROUP3OPTIONS, "4"}}},
      {"pbm_p4_memo_gs.pbm", {"-c", "g4"}, "4", "0", {}},
      {"pbm_p4_memo_gs.pbm", {"-c", "packbits", "-r", "100"}, "32773", "0", {{TIFFTAG_ROWSPERSTRIP, "100"}}},
  };
  for (const Case& c : cases) {
    std::string trace = c.input;
    for (const auto& o : c.opts) trace += " " + o;
    SCOPED_TRACE(trace);
    TempDir d;
    std::vector<std::string> args = c.opts;
    // Options come first, then the input, then the output.
    args.push_back(corpusPath(c.input));
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    Reference ref = fileReference(corpusPath(c.input));
    ASSERT_TRUE(ref.ok) << ref.error;
    EXPECT_EQ(checkPixels(d.file("o.tif"), {ref.image}), "");
    auto tags = tifffileTags(d.file("o.tif"));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tag(tags[0], TIFFTAG_COMPRESSION), c.compression);
    EXPECT_EQ(tag(tags[0], TIFFTAG_PHOTOMETRIC), c.photometric);
    for (const auto& [t, v] : c.more) EXPECT_EQ(tag(tags[0], t), v) << "tag " << t;
  }
}

// JPEG: colour goes to YCbCr unless the raw colour mode is asked for; the
// decoded image stays close to the source.
TEST(Pixanymapload, JpegPhotometric) {
  struct Case {
    const char* opt;
    const char* photometric;
  };
  for (const Case& c : {Case{"jpeg", "6"}, Case{"jpeg:r", "2"}, Case{"jpeg:90", "6"}}) {
    SCOPED_TRACE(c.opt);
    TempDir d;
    RunResult r = run(kProg, {"-c", c.opt, corpusPath("ppm_p6_255_comment_im.ppm"), d.file("o.tif")});
    ASSERT_EQ(r.status, 0) << r.describe();
    auto tags = tifffileTags(d.file("o.tif"));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tag(tags[0], TIFFTAG_COMPRESSION), std::to_string(COMPRESSION_JPEG));
    EXPECT_EQ(tag(tags[0], TIFFTAG_PHOTOMETRIC), c.photometric);
    Reference src = fileReference(corpusPath("ppm_p6_255_comment_im.ppm"));
    // GraphicsMagick turns YCbCr back into RGB, so the same comparison serves photometric 6 and 2.
    Reference got = gmReference(d.file("o.tif"));
    ASSERT_TRUE(got.ok) << got.error;
    // The loop below indexes both arrays by the source size, so a difference in length has to stop
    // the test here.
    ASSERT_EQ(got.image.data.size(), src.image.data.size());
    double sum = 0;
    for (size_t i = 0; i < src.image.data.size(); i++)
      sum += std::abs(int(got.image.data[i]) - int(src.image.data[i]));
    // JPEG is lossy, so the check is on the mean absolute difference per sample: under 10 on a
    // scale of 0 to 255.
    EXPECT_LT(sum / src.image.data.size(), 10.0);
  }
}

namespace {

struct HeaderCase {
  const char* id;
  std::string bytes;
  std::vector<std::string> opts;
  int status;
  std::string err;  // exact standard error; "{in}" stands for the input name
  // Called with the output path, and only when the expected status is 0; rows that leave it out
  // get no extra check.
  std::function<void(const std::string& out)> check = nullptr;
};

std::string replaceIn(const std::string& s, const std::string& in) {
  return pixtest::substitute(s, {{"{in}", in}});
}

// The ASSERT returns from this helper only, so a calling test carries on after a reference
// failure, which is still recorded.
void samePixels(const std::string& input, const std::string& out) {
  Reference ref = fileReference(input);
  ASSERT_TRUE(ref.ok) << ref.error;
  EXPECT_EQ(checkPixels(out, {ref.image}), "");
}

}  // namespace

// Headers from short byte tables: what the parser accepts, what it refuses,
// and the damaged and hostile ones.
TEST(Pixanymapload, Headers) {
  const std::string bad = "{in}: Not a PPM file.\n";
  // Some rows depend on exact byte counts. The width 4294967297 would wrap to 1 in 32 bits, and
  // the data fits width 1, so a wrapping parser would wrongly accept it. The string with the NUL
  // needs its length, 13, or it would end at the NUL. The truncated P6 has three full rows of 12
  // bytes plus 2 bytes, so scanline 3, counted from 0, is the first incomplete one. The P4 cut to
  // 9 bytes keeps its 7 header bytes and one 2-byte row, so scanline 1 fails.
  const HeaderCase cases[] = {
      {"plain P5", anymap("P5\n3 2\n255\n", 3, 2), {}, 0, ""},
      {"P1 ascii", "P1\n2 2\n0 1\n1 0\n", {}, 254, bad},
      {"P2 ascii", "P2\n2 1\n255\n0 255\n", {}, 254, bad},
      {"P3 ascii", "P3\n1 1\n255\n0 0 0\n", {}, 254, bad},
      {"P7", anymap("P7\n1 1\n255\n", 1, 1), {}, 254, bad},
      {"no magic", "GIF89a", {}, 254, bad},
      {"empty", "", {}, 254, bad},
      {"magic only", "P6", {}, 254, bad},
      {"maxval 65535", anymap("P5\n2 2\n65535\n", 8, 2), {}, 254, bad},
      {"maxval 1", anymap("P5\n2 2\n1\n", 2, 2), {}, 254, bad},
      {"maxval huge", anymap("P5\n2 2\n99999999999999\n", 2, 2), {}, 254, bad},
      {"CR LF after maxval", anymap("P6\n2 2\n255\r\n", 12, 2), {}, 254, bad},
      {"two newlines", anymap("P5 2 2 255\n\n", 4, 1), {}, 0, ""},  // the second is a sample
      {"space instead of newline", anymap("P5 2 2 255 ", 4, 1), {}, 254, bad},
      {"comment after magic", anymap("P6\n# made by hand\n2 3\n255\n", 6, 3), {}, 0, ""},
      {"comment ends with CR", anymap("P6\n#x\r2 3\n255\n", 6, 3), {}, 0, ""},
      {"NUL and tabs before width", anymap(std::string("P5\0\t 2 2\n255\n", 13), 2, 2), {}, 0, ""},
      {"comment after width", anymap("P5\n2 # no\n2\n255\n", 2, 2), {}, 254, bad},
      {"comment to EOF", "P5\n# nothing more", {}, 254, bad},
      {"missing height", "P4\n8\n", {}, 254, bad},
      {"letters for width", "P4\nab 2\n", {}, 254, bad},
      {"zero width", "P5\n0 5\n255\n", {}, 254, bad},
      {"zero height", "P6\n5 0\n255\n", {}, 254, bad},
      {"negative width", anymap("P5\n-1 1\n255\n", 4, 1), {}, 254, bad},
      {"width past 32 bits", anymap("P5\n4294967297 1\n255\n", 1, 1), {}, 254, bad},
      {"P4 width 10", anymap("P4\n10 4\n", 2, 4), {}, 0, "",
       [](const std::string& out) {
         auto tags = tifffileTags(out);
         ASSERT_EQ(tags.size(), 1u);
         EXPECT_EQ(tag(tags[0], TIFFTAG_IMAGEWIDTH), "10");
         EXPECT_EQ(tag(tags[0], TIFFTAG_ROWSPERSTRIP), "4");  // one strip
         // Several offsets would be listed with spaces between them, so no space means a single
         // strip.
         EXPECT_EQ(tag(tags[0], TIFFTAG_STRIPOFFSETS).find(' '), std::string::npos);
       }},
      {"P4 width 10 -r 1", anymap("P4\n10 4\n", 2, 4), {"-r", "1"}, 0, "",
       [](const std::string& out) { EXPECT_EQ(tag(tifffileTags(out).at(0), 278), "1"); }},
      {"-R 300", anymap("P5\n4 4\n255\n", 4, 4), {"-R", "300"}, 0, "",
       [](const std::string& out) {
         auto t = tifffileTags(out).at(0);
         // The resolution is a rational, shown as numerator and denominator; unit 2 below is the
         // inch.
         EXPECT_EQ(tag(t, TIFFTAG_XRESOLUTION), "300 1");
         EXPECT_EQ(tag(t, TIFFTAG_YRESOLUTION), "300 1");
         EXPECT_EQ(tag(t, TIFFTAG_RESOLUTIONUNIT), "2");
       }},
      {"no -R", anymap("P5\n4 4\n255\n", 4, 4), {}, 0, "",
       [](const std::string& out) {
         auto t = tifffileTags(out).at(0);
         EXPECT_EQ(tag(t, TIFFTAG_XRESOLUTION), "<absent>");
         EXPECT_EQ(tag(t, TIFFTAG_YRESOLUTION), "<absent>");
         EXPECT_EQ(tag(t, TIFFTAG_RESOLUTIONUNIT), "<absent>");
       }},
      // Damaged data: the row where it ends is named and the run fails.
      {"truncated P6", anymap("P6\n4 5\n255\n", 12, 3) + "xy", {}, 253, "{in}: scanline 3: Read error.\n"},
      {"no rows at all", "P5\n4 5\n255\n", {}, 253, "{in}: scanline 0: Read error.\n"},
      {"P4 one byte short", anymap("P4\n9 2\n", 2, 2).substr(0, 9), {}, 253, "{in}: scanline 1: Read error.\n"},
      // Lying sizes: nothing is sized from them.
      {"huge claimed P6", anymap("P6\n4000000 4000000\n255\n", 3, 1), {}, 253, "{in}: scanline 0: Read error.\n"},
      {"tall claimed P5 with -r 1", anymap("P5\n1 4000000000\n255\n", 1, 5), {"-r", "1"}, 253,
       "{in}: scanline 5: Read error.\n"},
      {"max 32-bit sizes", anymap("P6\n4294967295 4294967295\n255\n", 1, 1), {}, 253,
       "{in}: scanline 0: Read error.\n"},
      // Codecs the image cannot take: the library says why, the run fails.
      {"greymap as g4", anymap("P5\n8 2\n255\n", 8, 2), {"-c", "g4"}, 253, "*"},
      {"bitmap as jpeg", anymap("P4\n8 2\n", 1, 2), {"-c", "jpeg"}, 253, "*"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir d;
    writeFile(d.file("in.pnm"), c.bytes);
    std::vector<std::string> args = c.opts;
    args.push_back(d.file("in.pnm"));
    args.push_back(d.file("o.tif"));
    RunResult r = run(kProg, args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    // An err of "*" accepts any message as long as there is one, because the wording comes from
    // the library.
    if (c.err != "*") {
      EXPECT_EQ(r.err, replaceIn(c.err, d.file("in.pnm")));
    } else {
      EXPECT_FALSE(r.err.empty());
    }
    // A refused header must be noticed before the output is created. Status 253 comes from
    // failures after the header was accepted, and nothing is asserted about the file then.
    if (c.status == 254) { EXPECT_FALSE(fileExists(d.file("o.tif"))); }
    if (c.status == 0) {
      samePixels(d.file("in.pnm"), d.file("o.tif"));
      if (c.check) c.check(d.file("o.tif"));
    }
  }
}

// Standard input: read when only the output is named, called "<stdin>".
TEST(Pixanymapload, StandardInput) {
  TempDir d;
  std::string img = anymap("P6\n5 4\n255\n", 15, 4);
  // The same bytes also go to a file, which samePixels needs as its reference input.
  writeFile(d.file("in.ppm"), img);
  RunOptions o;
  o.stdinData = img;
  RunResult r = run(kProg, {d.file("o.tif")}, o);
  ASSERT_EQ(r.status, 0) << r.describe();
  samePixels(d.file("in.ppm"), d.file("o.tif"));

  o.stdinData = "P3\n1 1\n255\n1 2 3\n";
  r = run(kProg, {d.file("o2.tif")}, o);
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.err, "<stdin>: Not a PPM file.\n");

  // The raster is 4 rows of 15 bytes. Dropping 20 of its 60 bytes leaves 40, which is two full
  // rows and 10 bytes of scanline 2.
  o.stdinData = img.substr(0, img.size() - 20);
  r = run(kProg, {d.file("o3.tif")}, o);
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.err, "<stdin>: scanline 2: Read error.\n");

  // A pipe rather than a file: the same results, and a lying height is still
  // caught before anything is sized from it.
  writeFile(d.file("tall.pgm"), anymap("P5\n1 400000000\n255\n", 1, 3));
  // With -r 1 each row is its own strip, so the claimed height would mean 400000000 strips, while
  // only three rows arrive.
  RunResult p = shell("cat '" + d.file("tall.pgm") + "' | '" + programPath(kProg) + "' -r 1 '" + d.file("o4.tif") + "'");
  EXPECT_EQ(p.status, 253) << p.describe();
  EXPECT_EQ(p.err, "<stdin>: scanline 3: Read error.\n");
  p = shell("cat '" + d.file("in.ppm") + "' | '" + programPath(kProg) + "' '" + d.file("o5.tif") + "'");
  ASSERT_EQ(p.status, 0) << p.describe();
  samePixels(d.file("in.ppm"), d.file("o5.tif"));
}

// Arguments and the usage text.
TEST(Pixanymapload, CommandLine) {
  TempDir d;
  writeFile(d.file("in.pgm"), anymap("P5\n2 2\n255\n", 2, 2));
  // The usage text opens with the version string of the TIFF library, so it is fetched at run time
  // instead of being written out here.
  const std::string usageHead = std::string(TIFFGetVersion()) + "\n\nusage: pixanymapload [options] input.ppm output.tif\n";
  const std::string usageTail =
      "For example, -c lzw:2 to get LZW-encoded data with horizontal differencing\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only the start of standard error is compared, so an empty string leaves the opening of the
    // message unchecked.
    std::string errStart;
  };
  const std::string prog = programPath(kProg);
  const Case cases[] = {
      {{}, 255, prog + ": Too few arguments\n" + usageHead},
      {{"a", "b", "c"}, 255, prog + ": Too many arguments\n" + usageHead},
      {{"-r", "4"}, 255, usageHead},
      {{"-x", d.file("in.pgm"), d.file("o.tif")}, 255, ""},
      {{"-c", "bogus", d.file("in.pgm"), d.file("o.tif")}, 255, usageHead},
      {{"-c", "jpeg:x", d.file("in.pgm"), d.file("o.tif")}, 255, usageHead},
      {{"-c", "g3:3d", d.file("in.pgm"), d.file("o.tif")}, 255, usageHead},
      {{"-c", "g4:x", d.file("in.pgm"), d.file("o.tif")}, 255, usageHead},
      {{d.file("missing.pgm"), d.file("o.tif")}, 255, d.file("missing.pgm") + ": Can not open.\n"},
      {{d.file("in.pgm"), d.file("no/such/dir/o.tif")}, 252, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    RunResult r = run(kProg, c.args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
    // A missing input shares status 255 with the usage errors but prints no usage text, so it is
    // told apart by its expected message.
    if (c.status == 255 && c.errStart != d.file("missing.pgm") + ": Can not open.\n") {
      // Guards the subtraction below, which would wrap around on a shorter message and make substr
      // throw.
      ASSERT_GE(r.err.size(), usageTail.size());
      EXPECT_EQ(r.err.substr(r.err.size() - usageTail.size()), usageTail);
    }
    // The directory is shared by all the cases, so an output left behind by one would also fail
    // those after it.
    EXPECT_FALSE(fileExists(d.file("o.tif")));
  }
}

// The last strip and the directory are written after the last row: a write
// that fails there (here a file size limit, with the signal ignored so that
// the write returns an error) must not end with status 0.
TEST(Pixanymapload, FailedFinalWrite) {
  TempDir d;
  // 4096 bytes: one uncompressed strip, kept in the library's 8 KB buffer
  // until the end.
  writeFile(d.file("in.pgm"), anymap("P5\n64 64\n255\n", 64, 64));
  // Ends with an open single quote; each caller appends the output path and the closing quote.
  const std::string cmd = "'" + programPath(kProg) + "' -c none '" + d.file("in.pgm") + "' '";
  // Control run: the same command under a roomy limit must succeed, so the failure below can be
  // put down to the limit. An ignored signal stays ignored in the programs the shell starts.
  RunResult ok = shell("trap '' XFSZ; ulimit -f 100; " + cmd + d.file("ok.tif") + "'");
  ASSERT_EQ(ok.status, 0) << ok.describe();
  samePixels(d.file("in.pgm"), d.file("ok.tif"));
  // Shells count ulimit -f in blocks of 512 or 1024 bytes, so 2 means at most 2048 bytes, less
  // than the 4096 bytes of samples either way.
  RunResult r = shell("trap '' XFSZ; ulimit -f 2; " + cmd + d.file("o.tif") + "'");
  EXPECT_EQ(r.status, 253) << r.describe();
  EXPECT_NE(r.err.find("Write error"), std::string::npos) << r.err;
  // A sanitizer report would mean that the error path itself hit a memory error, even if the
  // status and message were right.
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

// Opening the output would truncate the input (also through a link) before
// it is read.
TEST(Pixanymapload, OutputThatIsTheInputIsRefused) {
  // The braces list gives the argument order, input then output. The expected status, 252, is the
  // one CommandLine also expects for an output that cannot be created.
  expectOutputIsInputRefused("pixanymapload", readFile(corpusPath("ppm_p6_255_comment_im.ppm")), "ppm_p6_255_comment_im.ppm", {"{in}", "{out}"}, 252,
                             "pixanymapload: {out}: output is the same file as input {in}\n");
}
