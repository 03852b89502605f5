// Smoke tests written with the program: behaviours chosen where the design
// left room (one label flip per image for separate selections, page
// sections only from a composite, the image list restarting per file).
#include "helpers.h"

namespace pttest {
namespace {

ImageSpec grey(uint32_t w, uint32_t l, uint16_t bps, uint16_t photometric) {
  ImageSpec s;
  s.width = w;
  s.length = l;
  s.bps = bps;
  s.photometric = photometric;
  s.rowsPerStrip = 5;
  return s;
}

// Two separate selections inverted with "both": each written image holds
// inverted data and the flipped label, whatever the number of selections.
TEST(PixtrimSmoke, SeparateSelectionsInvertedWithTheirLabel) {
  Scratch dir;
  const std::string in = dir.file("in.tif"), out = dir.file("out.tif");
  std::vector<Image> src = writeTiff(in, {grey(20, 12, 4, PHOTOMETRIC_MINISWHITE)});
  RunResult r = pixtrim({"-e", "divided", "-I", "both", "-z", "1,1,8,6:5,3,20,12", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<Image> got = readTiff(out);
  ASSERT_EQ(got.size(), 2u);
  const uint32_t rects[2][4] = {{0, 0, 7, 5}, {4, 2, 19, 11}};
  for (int k = 0; k < 2; k++) {
    const uint32_t* q = rects[k];
    ASSERT_EQ(got[k].width, q[2] - q[0] + 1);
    ASSERT_EQ(got[k].length, q[3] - q[1] + 1);
    for (uint32_t y = 0; y < got[k].length; y++)
      for (uint32_t x = 0; x < got[k].width; x++)
        ASSERT_EQ(got[k].sample(x, y, 0), 15 - src[0].sample(q[0] + x, q[1] + y, 0)) << k << " " << x << "," << y;
  }
  std::vector<std::map<int, std::string>> tags = tifffileTags(out);
  ASSERT_EQ(tags.size(), 2u);
  for (const auto& t : tags) EXPECT_EQ(t.at(262), "1");  // MinIsBlack on both
}

// Page sections with selections come from the composite; with separate
// selections the request is refused before anything is written.
TEST(PixtrimSmoke, SectionsOfSelections) {
  Scratch dir;
  const std::string in = dir.file("in.tif"), out = dir.file("out.tif");
  std::vector<Image> src = writeTiff(in, {grey(40, 30, 8, PHOTOMETRIC_MINISBLACK)});
  RunResult r = pixtrim({"-z", "11,1,30,20", "-S", "2:1", "-H", "72", "-V", "72", in, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<Image> got = readTiff(out);
  ASSERT_EQ(got.size(), 2u);
  for (int k = 0; k < 2; k++) {
    ASSERT_EQ(got[k].width, 10u);
    ASSERT_EQ(got[k].length, 20u);
    for (uint32_t y = 0; y < 20; y++)
      for (uint32_t x = 0; x < 10; x++) ASSERT_EQ(got[k].sample(x, y, 0), src[0].sample(10 + 10 * k + x, y, 0));
  }
  const std::string out2 = dir.file("sep.tif");
  r = pixtrim({"-e", "divided", "-z", "1,1,5,5:6,6,9,9", "-S", "2:1", "-H", "72", "-V", "72", in, out2});
  EXPECT_EQ(r.status, 255) << r.describe();
  EXPECT_FALSE(fileExists(out2));
}

// The image list applies to every input file from its start.
TEST(PixtrimSmoke, ImageListPerFile) {
  Scratch dir;
  const std::string a = dir.file("a.tif"), b = dir.file("b.tif"), out = dir.file("out.tif");
  std::vector<ImageSpec> pages;
  for (uint32_t i = 0; i < 3; i++) {
    ImageSpec s = grey(8 + i, 5, 8, PHOTOMETRIC_MINISBLACK);
    s.seed = i + 1;
    pages.push_back(s);
  }
  writeTiff(a, pages);
  writeTiff(b, pages);
  RunResult r = pixtrim({"-N", "2,3", a, b, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  std::vector<Image> got = readTiff(out);
  ASSERT_EQ(got.size(), 4u);
  const uint32_t widths[4] = {9, 10, 9, 10};
  for (int k = 0; k < 4; k++) EXPECT_EQ(got[k].width, widths[k]) << k;
}

}  // namespace
}  // namespace pttest
