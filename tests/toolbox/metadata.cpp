// The transforms that keep the pixel grid (pixgray, pixtruecolor,
// pixhalftone, pixquant) keep what the file says about itself: its
// georeferencing (read back with GDAL) and Copyright, IPTC and XMP (read back
// with exiftool). pixwalk names the GeoTIFF and GDAL tags.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

// Hands back what the script printed and drops its exit status, so a script that dies early shows
// up as text other than the "ok" line the callers compare with.
std::string oracle(const std::string& script, const std::string& args) {
  return shell("/usr/bin/python3 '" + oraclePath(script) + "' " + args).out;
}

// A fixture of `spec`, georeferenced by GDAL ("" north up, or "rotated",
// "point") and tagged by exiftool.
std::string fixture(const TempDir& d, const std::string& name, const ImageSpec& spec, const std::string& geo = "") {
  const std::string path = d.file(name);
  writeTiff(path, {spec});
  // The variant words go in unquoted so that the shell splits them: "rotated point" arrives as two
  // arguments, and an empty string adds none. The checks are EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  EXPECT_EQ(shell("/usr/bin/python3 '" + oraclePath("georef.py") + "' tag '" + path + "' " + geo).status, 0);
  EXPECT_EQ(shell("/usr/bin/python3 '" + oraclePath("exifcheck.py") + "' tag '" + path + "'").status, 0);
  return path;
}

// Describes a 40 by 30 image and leaves the remaining fields at the ImageSpec defaults. A colour
// map is requested just for palette images, whose samples are indexes into it.
ImageSpec kind(uint16_t photometric, uint16_t spp) {
  ImageSpec s;
  s.width = 40;
  s.length = 30;
  s.photometric = photometric;
  s.spp = spp;
  s.colormap = photometric == PHOTOMETRIC_PALETTE;
  return s;
}

TEST(KeepMetadata, TransformsKeepGeoreferencingAndDescription) {
  TempDir d("META");
  const std::string grey = fixture(d, "grey.tif", kind(PHOTOMETRIC_MINISBLACK, 1));
  const std::string rgb = fixture(d, "rgb.tif", kind(PHOTOMETRIC_RGB, 3));
  const std::string pal = fixture(d, "pal.tif", kind(PHOTOMETRIC_PALETTE, 1));
  const std::string rotated = fixture(d, "rot.tif", kind(PHOTOMETRIC_RGB, 3), "rotated point");
  const std::string palPoint = fixture(d, "palpoint.tif", kind(PHOTOMETRIC_PALETTE, 1), "point");
  struct Case {
    const char* id;
    const char* prog;
    std::vector<std::string> args;
    std::string in;
  };
  // Inputs follow what each program converts: colour or palette for pixgray, palette for
  // pixtruecolor, grey for pixhalftone, RGB for pixquant. Several entries share a program, hence
  // the separate id for the trace.
  const std::vector<Case> cases = {
      {"pixgray", "pixgray", {}, rgb},
      {"pixgray rotated", "pixgray", {"-c", "lzw"}, rotated},
      {"pixgray palette", "pixgray", {}, pal},
      {"pixtruecolor", "pixtruecolor", {}, pal},
      {"pixtruecolor separate point", "pixtruecolor", {"-p", "separate"}, palPoint},
      {"pixhalftone", "pixhalftone", {}, grey},
      {"pixhalftone g4", "pixhalftone", {"-c", "g4"}, grey},
      {"pixquant", "pixquant", {}, rgb},
      {"pixquant dither rotated", "pixquant", {"-f", "-c", "zip"}, rotated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir o("OUT");
    const std::string out = o.file("out.tif");
    std::vector<std::string> args = c.args;
    // Files follow the options, giving for example: pixgray -c lzw rot.tif out.tif.
    args.push_back(c.in);
    args.push_back(out);
    RunResult r = run(c.prog, args);
    // A failed run ends the whole test here, since the comparisons below need its output file.
    ASSERT_EQ(r.status, 0) << r.describe();
    // A run can exit with 0 and still print this complaint about a tag, so it is checked
    // separately.
    EXPECT_EQ(r.err.find("Unknown field"), std::string::npos) << r.err;
    EXPECT_EQ(oracle("georef.py", "compare '" + c.in + "' '" + out + "' same"), "ok\n");
    EXPECT_EQ(oracle("exifcheck.py", "compare '" + c.in + "' '" + out + "'"), "ok\n");
  }
}

// pixwalk prints the GeoTIFF and GDAL tags by name, with their numbers.
TEST(KeepMetadata, PixwalkNamesGeoTags) {
  TempDir d("WALK");
  struct Case {
    std::string file;
    std::vector<std::string> names;
  };
  // A scale and a tiepoint cannot express rotation, so the rotated file is expected to carry a
  // transformation matrix instead.
  const std::vector<Case> cases = {
      {fixture(d, "north.tif", kind(PHOTOMETRIC_MINISBLACK, 1)),
       {"ModelPixelScaleTag (33550)", "ModelTiepointTag (33922)", "GeoKeyDirectoryTag (34735)",
        "GeoAsciiParamsTag (34737)", "GDAL_METADATA (42112)", "GDAL_NODATA (42113)"}},
      {fixture(d, "rot.tif", kind(PHOTOMETRIC_MINISBLACK, 1), "rotated"),
       {"ModelTransformationTag (34264)", "GeoKeyDirectoryTag (34735)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = run("pixwalk", {c.file});
    ASSERT_EQ(r.status, 0) << r.describe();
    for (const std::string& n : c.names) EXPECT_NE(r.out.find(n), std::string::npos) << n << "\n" << r.out;
    // 33550 is 0x830e in hexadecimal, so a match would mean the pixel scale tag was listed by bare
    // number.
    EXPECT_EQ(r.out.find("33550 (0x830e)"), std::string::npos) << r.out;
  }
}

}  // namespace
