// Tags that GDAL and other software write and the library does not know by
// itself (GeoTIFF, GDAL_METADATA, GDAL_NODATA): every program that reads TIFF
// opens such files without "Unknown field" warnings, pixdesc prints them by
// name, and pixtagedit sets them, with gdalinfo as the reader.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

// GDAL-written GeoTIFFs: a north-up grid (tiepoint and pixel scale) in
// strips, the same in tiles and as BigTIFF, and a rotated grid (which GDAL
// writes as ModelTransformation), each with nodata and GDAL metadata.
std::vector<std::string> gdalFixtures(const TempDir& d) {
  const std::string src = corpusPath("gray8_lzw_pred2_vips.tif");
  const std::string common = " -q -of GTiff -a_srs EPSG:32633 -a_nodata 7 -mo AREA=test '" + src + "' ";
  const std::string ullr = " -a_ullr 500000 4650000 500700 4649540";
  std::vector<std::string> files = {d.file("strips.tif"), d.file("tiles.tif"), d.file("big.tif"),
                                    d.file("rotated.tif")};
  EXPECT_EQ(shell("gdal_translate" + ullr + common + "'" + files[0] + "'").status, 0);
  EXPECT_EQ(shell("gdal_translate -co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16" + ullr + common + "'" +
                  files[1] + "'")
                .status,
            0);
  EXPECT_EQ(shell("gdal_translate -co BIGTIFF=YES" + ullr + common + "'" + files[2] + "'").status, 0);
  // gdal_translate cannot give a rotated geotransform; GDAL's own Python
  // binding can, and writes it as ModelTransformation.
  RunResult r = shell("/usr/bin/python3 -c 'import sys\n"
                      "from osgeo import gdal\n"
                      "gdal.UseExceptions()\n"
                      "ds = gdal.Translate(sys.argv[2], sys.argv[1], options=\"-a_srs EPSG:32633 -a_nodata 7\")\n"
                      "ds.SetGeoTransform([500000, 8, 2, 4650000, 1, -9])\n"
                      "ds.SetMetadataItem(\"AREA\", \"test\")\n"
                      "ds = None' '" +
                      src + "' '" + files[3] + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return files;
}

TEST(KnownTags, EveryReaderOpensGeoTiffsWithoutUnknownFieldWarnings) {
  TempDir d;
  std::vector<std::string> files = gdalFixtures(d);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    struct Case {
      const char* prog;
      std::vector<std::string> args;
    };
    const std::string out = d.file("out.tif");
    const std::vector<Case> cases = {
        {"pixcopy", {f, out}},
        {"pixtrim", {f, out}},
        {"pixdoc", {"-o", d.file("out.pdf"), f}},
        {"pixpost", {f}},
        {"pixwalk", {f}},
        {"pixdesc", {f}},
        {"pixdiff", {f, f}},
        {"pixquant", {f, out}},
        {"pixhalftone", {f, out}},
        {"pixgray", {f, out}},
        {"pixtruecolor", {f, out}},
        {"pixluma", {f, out}},
        {"pixflatten", {f, out}},
        {"pixburst", {f, d.file("page")}},
        {"thumbnail", {f, out}},
        {"pixccittpost", {f}},
    };
    for (const Case& c : cases) {
      RunResult r = run(c.prog, c.args);
      EXPECT_EQ(r.err.find("Unknown field"), std::string::npos) << c.prog << ": " << r.describe();
    }
  }
}

TEST(KnownTags, PixdescNamesThemAndPixtageditSetsThem) {
  TempDir d;
  std::vector<std::string> files = gdalFixtures(d);
  RunResult r = run("pixdesc", {files[0]});
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const char* name : {"ModelPixelScaleTag: ", "ModelTiepointTag: ", "GeoKeyDirectoryTag: ",
                           "GeoAsciiParamsTag: WGS 84 / UTM zone 33N|", "GDAL_METADATA: <GDALMetadata>",
                           "GDAL_NODATA: 7"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
  r = run("pixdesc", {files[3]});
  EXPECT_NE(r.out.find("ModelTransformationTag: 8.0"), std::string::npos) << r.out;

  // By name and by number, a variable count and a text.
  RunResult s = run("pixtagedit", {"-s", "ModelPixelScaleTag", "3", "2", "4", "0", "-s", "42113", "255", files[0]});
  ASSERT_EQ(s.status, 0) << s.describe();
  RunResult info = shell("gdalinfo '" + files[0] + "'");
  EXPECT_NE(info.out.find("Pixel Size = (2.000000000000000,-4.000000000000000)"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("NoData Value=255"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("AREA=test"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("UTM zone 33N"), std::string::npos) << info.out;
}

}  // namespace
