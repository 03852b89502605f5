// Programs that keep the pixel grid keep what the file says about itself:
// the georeferencing (read back with GDAL), Copyright, XMP and IPTC, and in
// pixcopy and pixburst the EXIF and GPS directories (read back with
// exiftool, or tifffile where exiftool misreads BigTIFF's pointers).
// Programs that turn the pixels into display order move the grid with them;
// thumbnail scales it by its reduction.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "specs.h"

using namespace pixtest;

namespace {

std::string oracle(const std::string& script, const std::string& args) {
  return shell("/usr/bin/python3 '" + oraclePath(script) + "' " + args).out;
}
std::string geoCompare(const std::string& in, const std::string& out, const std::string& move) {
  return oracle("georef.py", "compare '" + in + "' '" + out + "' " + move);
}
std::string exifCompare(const std::string& in, const std::string& out, bool exif) {
  return oracle("exifcheck.py", "compare '" + in + "' '" + out + "'" + (exif ? " exif" : ""));
}

// A fixture of `spec`, georeferenced by GDAL (`geo`: "", "point",
// "rotated", ...) and tagged by exiftool.
std::string fixture(const TempDir& d, const std::string& name, const ImageSpec& spec, const std::string& geo = "") {
  const std::string path = d.file(name);
  writeTiff(path, {spec});
  EXPECT_EQ(shell("/usr/bin/python3 '" + oraclePath("georef.py") + "' tag '" + path + "' " + geo).status, 0);
  EXPECT_EQ(shell("/usr/bin/python3 '" + oraclePath("exifcheck.py") + "' tag '" + path + "'").status, 0);
  return path;
}

TEST(KeepMetadata, ProgramsThatKeepTheGridKeepItsDescription) {
  TempDir d;
  ImageSpec tiled = kindSpec(PHOTOMETRIC_MINISBLACK, 8, 1);
  tiled.tiled = true;
  const std::string grey = fixture(d, "grey.tif", tiled);
  const std::string rgb = fixture(d, "rgb.tif", kindSpec(PHOTOMETRIC_RGB, 8, 3));
  const std::string pal = fixture(d, "pal.tif", kindSpec(PHOTOMETRIC_PALETTE, 8, 1));
  const std::string rotated = fixture(d, "rot.tif", kindSpec(PHOTOMETRIC_RGB, 8, 3), "rotated point");
  const std::string out = d.file("out.tif");
  struct Case {
    const char* id;
    const char* prog;
    std::vector<std::string> args;
    std::string in;
    bool exif;
  };
  const std::vector<Case> cases = {
      {"pixcopy lzw", "pixcopy", {"-c", "lzw"}, rgb, true},
      {"pixcopy lzw, rotated grid", "pixcopy", {"-c", "lzw"}, rotated, true},
      {"pixcopy tiles zip", "pixcopy", {"-t", "-c", "zip"}, grey, true},
      {"pixcopy strips of tiles", "pixcopy", {"-s"}, grey, true},
      {"pixcopy BigTIFF", "pixcopy", {"-8"}, pal, true},
      {"pixcopy directory 0", "pixcopy", {}, rgb + ",0", true},
      {"pixluma", "pixluma", {}, rgb, false},
      {"pixflatten", "pixflatten", {}, rotated, false},
      {"pixflatten -b", "pixflatten", {"-b"}, rgb, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::remove(out.c_str());
    std::vector<std::string> args = c.args;
    args.push_back(c.in);
    args.push_back(out);
    const std::string in = c.in.substr(0, c.in.find(','));
    RunResult r = run(c.prog, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err.find("Unknown field"), std::string::npos) << r.err;
    EXPECT_EQ(geoCompare(in, out, "same"), "ok\n");
    EXPECT_EQ(exifCompare(in, out, c.exif), "ok\n");
  }
  // pixburst: the page file, with its EXIF and GPS directories.
  RunResult r = run("pixburst", {rgb, d.file("page")});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(geoCompare(rgb, d.file("pageaaa.tif"), "same"), "ok\n");
  EXPECT_EQ(exifCompare(rgb, d.file("pageaaa.tif"), true), "ok\n");
}

// Appended pages each get EXIF and GPS directories of their own.
TEST(KeepMetadata, PixcopyAppendsPagesWithTheirOwnExifAndGps) {
  TempDir d;
  const std::string a = fixture(d, "a.tif", kindSpec(PHOTOMETRIC_RGB, 8, 3));
  const std::string out = d.file("out.tif");
  RunResult r = run("pixcopy", {a, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  r = run("pixcopy", {"-a", a, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(exifCompare(a, out, true), "ok\n");
  RunResult s = shell(python() +
                      " -c 'import sys, tifffile\n"
                      "t = tifffile.TiffFile(sys.argv[1])\n"
                      "offs = [(p.tags[34665].valueoffset, p.tags[34853].valueoffset) for p in t.pages]\n"
                      "exif = [round(e[0] / e[1], 6) for e in (p.tags[34665].value[\"ExposureTime\"] for p in t.pages)]\n"
                      "print(len(t.pages), len(set(offs)), exif)' '" +
                      out + "'");
  EXPECT_EQ(s.out, "2 2 [0.004, 0.004]\n") << s.err;
}

// Display order moves the grid: each orientation, through pixluma and
// pixflatten, as GDAL reads input and output.
TEST(KeepMetadata, DisplayOrderMovesTheGrid) {
  TempDir d;
  const char* const moves[] = {"same",   "mirror h",  "turn 2", "mirror v",
                               "transpose", "turn 1", "transverse", "turn 3"};
  for (uint16_t o = 1; o <= 8; o++) {
    ImageSpec s = kindSpec(PHOTOMETRIC_RGB, 8, 3);
    s.extraTags = [o](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, o); };
    for (const char* geo : {"", "point"}) {
      const std::string in = fixture(d, "o" + std::to_string(o) + geo + ".tif", s, geo);
      for (const char* prog : {"pixluma", "pixflatten"}) {
        SCOPED_TRACE(std::string(prog) + " orientation " + std::to_string(o) + " " + geo);
        const std::string out = d.file("out.tif");
        std::remove(out.c_str());
        RunResult r = run(prog, {in, out});
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(geoCompare(in, out, moves[o - 1]), "ok\n");
      }
    }
  }
}

// The miniature's pixels are as many times larger as it is smaller; the
// full page in its SubIFD keeps every tag.
TEST(KeepMetadata, ThumbnailScalesTheGridAndItsPageKeepsIt) {
  TempDir d;
  ImageSpec s = kindSpec(PHOTOMETRIC_MINISWHITE, 1, 1);
  s.width = 300;
  s.length = 200;
  s.compression = COMPRESSION_CCITTFAX4;
  for (const char* geo : {"", "point"}) {
    SCOPED_TRACE(geo);
    const std::string in = fixture(d, std::string("bw") + geo + ".tif", s, geo);
    const std::string out = d.file("th.tif");
    std::remove(out.c_str());
    RunResult r = run("thumbnail", {"-w", "60", "-h", "50", in, out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(geoCompare(in, out, "scale 5 4"), "ok\n");
    RunResult t = shell(python() +
                        " -c 'import sys, tifffile\n"
                        "src = tifffile.TiffFile(sys.argv[1]).pages[0].tags\n"
                        "sub = tifffile.TiffFile(sys.argv[2]).pages[0].pages[0].tags\n"
                        "codes = (33432, 700, 33723, 33550, 33922, 34735, 34737, 42112, 42113)\n"
                        "print([c for c in codes if c not in src or c not in sub or sub[c].value != src[c].value])' '" +
                        in + "' '" + out + "'");
    EXPECT_EQ(t.out, "[]\n") << t.err;
  }
}

// pixtrim moves the grid with each selection and transform, as GDAL reads
// input and output (gdal_translate -srcwin gives the same windows): margins,
// regions, zones, quarter turns, mirrors, the orientation correction, page
// sections; regions put side by side cannot be described and lose it, with a
// warning.
TEST(KeepMetadata, PixtrimMovesTheGridWithEachSelection) {
  TempDir d;
  ImageSpec s = kindSpec(PHOTOMETRIC_RGB, 8, 3);
  s.width = 60;
  s.length = 40;
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  };
  ImageSpec turned = s;
  turned.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP); };
  struct Case {
    const char* id;
    std::vector<std::string> args;
    const char* move;
    bool oriented = false;
  };
  const std::vector<Case> cases = {
      {"margins", {"-U", "px", "-m", "3,5,7,2"}, "crop 5 3"},
      {"region", {"-z", "4,6,23,20"}, "crop 3 5"},
      {"zone", {"-Z", "2:4"}, "crop 0 10"},
      {"region turned", {"-z", "4,6,23,20", "-R", "90"}, "crop 3 5 20 15 , turn 1"},
      {"region mirrored both ways", {"-z", "4,6,23,20", "-F", "b"}, "crop 3 5 20 15 , mirror h , mirror v"},
      {"half turn", {"-R", "180"}, "turn 2"},
      {"mirrored, then turned", {"-F", "h", "-R", "270"}, "mirror h , turn 3"},
      {"orientation corrected", {}, "turn 1", true},
  };
  for (const char* geo : {"", "rotated point"}) {
    const std::string in = fixture(d, std::string("in") + (*geo ? "p" : "") + ".tif", s, geo);
    const std::string inTurned = fixture(d, std::string("turned") + (*geo ? "p" : "") + ".tif", turned, geo);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.id) + " " + geo);
      const std::string out = d.file("out.tif");
      std::remove(out.c_str());
      std::vector<std::string> args = c.args;
      args.push_back(c.oriented ? inTurned : in);
      args.push_back(out);
      RunResult r = run("pixtrim", args);
      ASSERT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(geoCompare(c.oriented ? inTurned : in, out, c.move), "ok\n");
      EXPECT_EQ(exifCompare(c.oriented ? inTurned : in, out, false), "ok\n");
    }
    // Page sections: four 30 x 20 pieces, each a window of the grid.
    const std::string out = d.file("sections.tif");
    std::remove(out.c_str());
    RunResult r = run("pixtrim", {"-U", "px", "-S", "2:2", in, out});
    ASSERT_EQ(r.status, 0) << r.describe();
    const char* const windows[] = {"crop 0 0", "crop 30 0", "crop 0 20", "crop 30 20"};
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(geoCompare(in, "GTIFF_DIR:" + std::to_string(k + 1) + ":" + out, windows[k]), "ok\n") << k;
    // Two regions side by side.
    std::remove(out.c_str());
    r = run("pixtrim", {"-E", "l", "-e", "combined", "-z", "1,1,20,10:30,1,49,10", in, out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_NE(r.err.find("georeferencing cannot describe this image"), std::string::npos) << r.err;
    EXPECT_EQ(geoCompare(in, out, "same").rfind("srs: input 'WGS 84 / UTM zone 33N', output None", 0), 0u);
  }
  // Control points move point by point; more than pixtrim holds are
  // dropped with the reason, never cut short.
  const std::string gcps = fixture(d, "gcps.tif", s, "gcps 6");
  const std::string many = fixture(d, "many.tif", s, "gcps 65");
  const std::string out = d.file("gcps-out.tif");
  RunResult r = run("pixtrim", {"-z", "2,1,30,20", "-R", "90", gcps, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(geoCompare(gcps, out, "crop 1 0 29 20 , turn 1"), "ok\n");
  std::remove(out.c_str());
  r = run("pixtrim", {"-R", "90", many, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.err.find("more than 64 control points"), std::string::npos) << r.err;
  EXPECT_EQ(geoCompare(many, out, "turn 1").rfind("srs: input 'WGS 84 / UTM zone 33N', output None", 0), 0u);
  std::remove(out.c_str());
  r = run("pixcopy", {many, out});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(geoCompare(many, out, "same"), "ok\n");
}

}  // namespace
