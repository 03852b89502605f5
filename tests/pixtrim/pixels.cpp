// pixtrim's pixels against an independent decoder doing the same selection
// and transform with numpy: every corpus TIFF, and generated fixtures at 1 to
// 32 bits per sample, contiguous and separate, strips and tiles.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace pttest;

namespace {

// A run of pixtrim on one input and what each output directory must hold,
// per input directory, as checker operations ("orient" is added in front:
// the stored orientation is corrected before anything is selected).
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> outputs;
};

std::string n(uint32_t v) { return std::to_string(v); }

// Zone p of t along a side of `size` pixels, as [first, last].
std::pair<uint32_t, uint32_t> zone(uint32_t size, uint32_t p, uint32_t t) {
  uint32_t first = static_cast<uint32_t>(static_cast<double>(size) * (p - 1) / t);
  uint32_t end = static_cast<uint32_t>(static_cast<double>(size) * p / t);
  return {first, end > size - 1 ? size - 1 : end - 1};
}

// The selections and transforms every image is put through, each run
// combining a selection with a transform. W and L are the image's size as
// shown (after orientation correction). `copy` adds the plain copy; `full`
// the windows, stacked zones and margins.
std::vector<Case> selectionCases(uint32_t W, uint32_t L, bool copy, bool full) {
  std::vector<Case> c;
  if (copy) c.push_back({"whole", {}, {""}});
  for (const char* a : {"90", "180", "270"})
    if (full || copy || std::string(a) == "90")
      c.push_back({std::string("rotate ") + a, {"-R", a}, {std::string("rot=") + a}});
  if (W < 12 || L < 12) {
    c.push_back({"mirror horizontal", {"-F", "horizontal"}, {"mirror=h"}});
    return c;
  }

  // 1-based corners 3,2 to W-2,L/2: an odd column start for sub-byte samples.
  std::string region = "3,2," + n(W - 2) + "," + n(L / 2);
  std::string regionRect = crop(2, 1, W - 3, L / 2 - 1);
  c.push_back({"region mirrored and rotated", {"-z", region, "-F", "h", "-R", "90"}, {regionRect + " mirror=h rot=90"}});
  auto z1 = zone(W, 1, 3), z3 = zone(W, 3, 3);
  c.push_back({"left zones side by side, flipped",
               {"-E", "left", "-Z", "1:3,3:3", "-F", "vertical"},
               {"hcat=" + rect(z1.first, 0, z1.second, L - 1) + ";" + rect(z3.first, 0, z3.second, L - 1) + " mirror=v"}});
  c.push_back({"divided regions rotated",
               {"-e", "divided", "-z", "1,1," + n(W / 2) + "," + n(L / 2) + ":" + n(W / 3) + "," + n(L / 3) + "," + n(W) +
                                           "," + n(L), "-R", "90"},
               {crop(0, 0, W / 2 - 1, L / 2 - 1) + " rot=90", crop(W / 3 - 1, L / 3 - 1, W - 1, L - 1) + " rot=90"}});
  if (!full) return c;

  c.push_back({"window from the right, mirrored both ways",
               {"-E", "right", "-X", n(W / 2), "-F", "both"},
               {crop(W - W / 2, 0, W - 1, L - 1) + " mirror=b"}});
  c.push_back({"window from the bottom, rotated", {"-E", "bottom", "-Y", n(L / 3), "-R", "270"},
               {crop(0, L - L / 3, W - 1, L - 1) + " rot=270"}});
  auto t1 = zone(L, 1, 3), t3 = zone(L, 3, 3);
  c.push_back({"top zones stacked and rotated",
               {"-E", "top", "-Z", "1:3,3:3", "-R", "270"},
               {"vcat=" + rect(0, t1.first, W - 1, t1.second) + ";" + rect(0, t3.first, W - 1, t3.second) + " rot=270"}});
  c.push_back({"margins, mirrored and rotated", {"-m", "2,3,4,5", "-F", "h", "-R", "180"},
               {crop(3, 2, W - 6, L - 5) + " mirror=h rot=180"}});
  return c;
}

// Runs every case on `in` (of `inPages` directories) and adds the checks of
// each output directory against its input directory to `jobs`. `extra` goes
// in front of each case's options; outputs are named after `tag`.
void runCases(const std::string& label, const std::string& in, size_t inPages, const std::vector<Case>& cases,
              const std::vector<std::string>& extra, const Scratch& d, const std::string& tag,
              std::vector<Job>& jobs, const std::string& opsPrefix = "orient", bool mayRefuse = false) {
  for (size_t k = 0; k < cases.size(); k++) {
    const Case& c = cases[k];
    std::string out = d.file(tag + "-" + std::to_string(k) + ".tif");
    std::vector<std::string> args = cat(cat(extra, c.args), {in, out});
    RunResult r = pixtrim(args);
    std::string what = label + ": " + c.name + " (pixtrim " + joined(args) + ")";
    if (mayRefuse && r.status != 0) {
      // a clear refusal: a message, a failure status, no output
      EXPECT_GT(r.status, 0) << what << "\n" << r.describe();
      EXPECT_FALSE(r.err.empty()) << what;
      EXPECT_FALSE(fileExists(out)) << what;
      continue;
    }
    EXPECT_EQ(r.status, 0) << what << "\n" << r.describe();
    if (r.status != 0) continue;
    std::string count = " pages=" + std::to_string(inPages * c.outputs.size());
    for (size_t p = 0; p < inPages; p++)
      for (size_t o = 0; o < c.outputs.size(); o++)
        jobs.push_back({what, in, static_cast<int>(p), out, static_cast<int>(p * c.outputs.size() + o),
                        opsPrefix + " " + c.outputs[o] + count});
  }
}

// ------------------------------------------------------------- the corpus

TEST(PixtrimCorpus, SelectionsAndTransformsMatchTheIndependentDecoder) {
  Scratch d;
  std::vector<Job> jobs;
  for (const std::string& name : corpusFiles(".tif")) {
    const std::string in = corpusPath(name);
    std::vector<Shown> shown = shownSizes(in);
    ASSERT_FALSE(shown.empty()) << name;
    // Pages of one file differ in size (multipage_4kinds): the selections
    // that depend on the size run on files whose pages agree.
    bool sameSize = true;
    for (const Shown& s : shown) sameSize = sameSize && s.width == shown[0].width && s.length == shown[0].length;
    std::vector<Case> cases =
        selectionCases(sameSize ? shown[0].width : 1, sameSize ? shown[0].length : 1, true, false);
    // Uncompressed output: the checker then decodes it whatever the input's
    // codec. Uncompressed subsampled YCbCr has no canonical sample layout: a
    // clear refusal is a sound answer, a wrong picture is not.
    runCases(name, in, shown.size(), cases, {"-c", "none"}, d, name.substr(0, name.size() - 4), jobs, "orient",
             name == "ycbcr_none_sub22_struct.tif");
  }
  expectPixels(jobs);
}

// The corpus file whose pages differ still gets a selection on every page.
TEST(PixtrimCorpus, RegionOnEveryPageOfAMixedFile) {
  const std::string in = corpusPath("multipage_4kinds_im.tif");
  Scratch d;
  std::vector<Job> jobs;
  runCases("multipage", in, 4,
           {{"region", {"-z", "5,4,60,40"}, {crop(4, 3, 59, 39)}},
            {"region rotated", {"-z", "5,4,60,40", "-R", "90"}, {crop(4, 3, 59, 39) + " rot=90"}}},
           {"-c", "none"}, d, "m", jobs);
  expectPixels(jobs);
}

// ------------------------------------------------------ generated layouts

struct Layout {
  uint16_t bps, spp, planar;
  bool tiled;
};

std::string layoutName(const Layout& l) {
  return std::to_string(l.bps) + "-bit x" + std::to_string(l.spp) +
         (l.planar == PLANARCONFIG_SEPARATE ? " separate" : " contig") + (l.tiled ? " tiles" : " strips");
}

std::vector<Layout> layouts() {
  std::vector<Layout> v;
  for (uint16_t bps : {1, 2, 4, 8, 16, 32})
    for (bool tiled : {false, true}) {
      v.push_back({bps, 1, PLANARCONFIG_CONTIG, tiled});
      v.push_back({bps, 3, PLANARCONFIG_CONTIG, tiled});
      v.push_back({bps, 3, PLANARCONFIG_SEPARATE, tiled});
    }
  return v;
}

std::string tagFor(const Layout& l) {
  std::string s = layoutName(l);
  for (char& ch : s)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

ImageSpec specFor(const Layout& l, uint32_t w = 37, uint32_t h = 29) {
  ImageSpec s;
  s.width = w;
  s.length = h;
  s.bps = l.bps;
  s.spp = l.spp;
  s.planar = l.planar;
  s.photometric = l.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  s.tiled = l.tiled;
  s.rowsPerStrip = 5;  // several strips, the last one short
  s.seed = l.bps * 7u + l.spp;
  return s;
}

TEST(PixtrimLayouts, SelectionsAndTransformsAreBitExact) {
  Scratch d;
  std::vector<Job> jobs;
  for (const Layout& l : layouts()) {
    std::string tag = tagFor(l);
    std::string in = d.file(tag + ".tif");
    writeTiff(in, {specFor(l)});
    // The whole table on sub-byte and 8-bit strips; tiles and wider
    // samples share the selection code and get the short one.
    bool full = !l.tiled && l.bps <= 8;
    runCases(layoutName(l), in, 1, selectionCases(37, 29, false, full), {}, d, tag, jobs, "");
  }
  expectPixels(jobs);
}

// The output layout asked for differs from the input's: the buffer writers
// for the other layout, after a transform.
TEST(PixtrimLayouts, WritesTheOtherLayout) {
  Scratch d;
  std::vector<Job> jobs;
  for (const Layout& l : layouts()) {
    std::string tag = tagFor(l);
    std::string in = d.file(tag + ".tif");
    writeTiff(in, {specFor(l)});
    std::vector<std::string> opts = {l.tiled ? "-s" : "-t"};
    if (l.spp > 1) opts = cat(opts, {"-p", l.planar == PLANARCONFIG_CONTIG ? "separate" : "contig"});
    std::vector<Case> cases = {
        {"region mirrored and rotated", {"-z", "3,2,30,20", "-F", "h", "-R", "90"}, {crop(2, 1, 29, 19) + " mirror=h rot=90"}}};
    std::string structure = l.tiled ? " tag=322:" : "";
    if (l.spp > 1) structure += std::string(" tag=284:") + (l.planar == PLANARCONFIG_CONTIG ? "2" : "1");
    for (Case& c : cases) c.outputs[0] += structure;
    runCases(layoutName(l) + " " + joined(opts), in, 1, cases, opts, d, tag + "-other", jobs, "");
    TIFF* t = TIFFOpen(d.file(tag + "-other-0.tif").c_str(), "r");
    ASSERT_NE(t, nullptr) << layoutName(l);
    EXPECT_EQ(TIFFIsTiled(t) != 0, !l.tiled) << layoutName(l) << " " << joined(opts);
    TIFFClose(t);
  }
  expectPixels(jobs);
}

// ------------------------------------------------------------ orientation

// Every stored orientation is brought to top-left before selection, and the
// result is labelled top-left.
TEST(PixtrimOrientation, StoredOrientationIsCorrected) {
  Scratch d;
  std::vector<Job> jobs;
  for (uint16_t bps : {1, 8}) {
    for (uint16_t o = 1; o <= 8; o++) {
      std::string in = d.file("o" + std::to_string(bps) + "_" + std::to_string(o) + ".tif");
      ImageSpec s = specFor({bps, static_cast<uint16_t>(bps == 8 ? 3 : 1), PLANARCONFIG_CONTIG, false}, 21, 13);
      s.extraTags = [o](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, o); };
      writeTiff(in, {s});
      for (const Case& c : std::vector<Case>{{"as stored", {}, {""}},
                                             {"region rotated", {"-z", "2,3,12,10", "-R", "90"}, {crop(1, 2, 11, 9) + " rot=90"}}}) {
        std::string out = d.file("out" + std::to_string(bps) + "_" + std::to_string(o) + c.name.substr(0, 2) + ".tif");
        std::vector<std::string> args = cat(c.args, {in, out});
        RunResult r = pixtrim(args);
        std::string what = "orientation " + std::to_string(o) + ", " + std::to_string(bps) + "-bit, " + c.name;
        ASSERT_EQ(r.status, 0) << what << "\n" << r.describe();
        jobs.push_back({what, in, 0, out, 0, "orient " + c.outputs[0] + " tag=274:1"});
      }
    }
  }
  expectPixels(jobs);
}

// ---------------------------------------------------------------- inversion

TEST(PixtrimInvert, DataInvertedAndTagAsAsked) {
  Scratch d;
  std::vector<Job> jobs;
  for (uint16_t bps : {1, 2, 4, 8, 16, 32}) {
    for (uint16_t photo : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK}) {
      std::string in = d.file("i" + std::to_string(bps) + "_" + std::to_string(photo) + ".tif");
      ImageSpec s = specFor({bps, 1, PLANARCONFIG_CONTIG, false});
      s.photometric = photo;
      writeTiff(in, {s});
      struct Mode {
        const char* word;
        bool data;
        uint16_t photometric;
      };
      const uint16_t flipped = photo == PHOTOMETRIC_MINISWHITE ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE;
      for (const Mode& m : {Mode{"both", true, flipped}, Mode{"data", true, photo},
                            Mode{"black", false, PHOTOMETRIC_MINISBLACK}, Mode{"white", false, PHOTOMETRIC_MINISWHITE}}) {
        std::string out = d.file(std::string("o") + std::to_string(bps) + "_" + std::to_string(photo) + m.word + ".tif");
        RunResult r = pixtrim({"-I", m.word, "-z", "2,2,30,20", in, out});
        std::string what = std::to_string(bps) + "-bit photometric " + std::to_string(photo) + " -I " + m.word;
        ASSERT_EQ(r.status, 0) << what << "\n" << r.describe();
        jobs.push_back({what, in, 0, out, 0,
                        crop(1, 1, 29, 19) + (m.data ? " invert" : "") + " tag=262:" + std::to_string(m.photometric)});
      }
    }
  }
  expectPixels(jobs);
}

TEST(PixtrimInvert, ColourImagesAreRefused) {
  Scratch d;
  std::string in = d.file("rgb.tif");
  writeTiff(in, {specFor({8, 3, PLANARCONFIG_CONTIG, false})});
  RunResult r = pixtrim({"-I", "data", "-z", "1,1,10,10", in, d.file("out.tif")});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_TRUE(contains(r.err, "Image inversion not supported for more than one sample per pixel")) << r.err;
}

// ------------------------------------------------------------- composites

// Bit-exact side-by-side placement of sub-byte zones: with 50 one-bit
// pixels in the left zone the right zone starts at bit 2 of byte 6.
TEST(PixtrimComposite, SubByteZonesSideBySide) {
  Scratch d;
  std::vector<Job> jobs;
  for (uint16_t bps : {1, 2, 4, 8}) {
    std::string in = d.file("z" + std::to_string(bps) + ".tif");
    writeTiff(in, {specFor({bps, 1, PLANARCONFIG_CONTIG, false}, 101, 9)});
    std::string out = d.file("c" + std::to_string(bps) + ".tif");
    RunResult r = pixtrim({"-E", "left", "-Z", "1:2,2:2", "-R", "180", in, out});
    ASSERT_EQ(r.status, 0) << r.describe();
    jobs.push_back({std::to_string(bps) + "-bit zones 1:2,2:2 from the left", in, 0, out, 0,
                    "hcat=" + rect(0, 0, 49, 8) + ";" + rect(50, 0, 100, 8) + " rot=180"});
    // The left and right thirds only: the composite is narrower than the image.
    out = d.file("t" + std::to_string(bps) + ".tif");
    r = pixtrim({"-e", "image", "-E", "right", "-Z", "1:3,3:3", in, out});
    ASSERT_EQ(r.status, 0) << r.describe();
    std::string first = d.file("t" + std::to_string(bps) + "-001.tif");
    // right zones: 1 of 3 is the rightmost third
    auto x1 = static_cast<uint32_t>(101.0 * 2 / 3), x1end = static_cast<uint32_t>(101.0 * 3 / 3);
    auto x3 = 0u, x3end = static_cast<uint32_t>(101.0 * 1 / 3);
    jobs.push_back({std::to_string(bps) + "-bit image export of right zones 1:3,3:3", in, 0, first, 0,
                    "hcat=" + rect(x1, 0, std::min(x1end, 100u), 8) + ";" + rect(x3, 0, x3end - 1, 8)});
  }
  expectPixels(jobs);
}

TEST(PixtrimComposite, UnequalRegionsAreRefused) {
  Scratch d;
  std::string in = d.file("in.tif");
  writeTiff(in, {specFor({8, 1, PLANARCONFIG_CONTIG, false}, 60, 40)});
  RunResult r = pixtrim({"-E", "left", "-z", "1,1,10,10:20,1,30,20:31,1,40,5", in, d.file("out.tif")});
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Only equal length regions can be combined for -E left or right")) << r.err;
  r = pixtrim({"-E", "top", "-z", "1,1,10,10:1,20,30,30", in, d.file("out2.tif")});
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "Only equal width regions can be combined for -E top or bottom")) << r.err;
}

}  // namespace
