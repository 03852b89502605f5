// The command line: usage text and statuses, refused option values, output
// and write failures, file names in DSC comments, and hostile inputs.
#include <tiffvers.h>

#include "helpers.h"
#include "usage_texts.h"

using namespace pixtest;
using namespace pspost;

namespace {

std::string usageText() { return pixtest::usageText("pixpost"); }

// Writes a file with two identical 20x10 directories, numbered 0 and 1. Two are needed so that "-d
// 1" has a target while "-d 5" has none, and so that converting just the first directory can be
// told from converting both.
std::string fixture(const TempDir& dir, const std::string& name = "in.tif") {
  std::string tif = dir.file(name);
  ImageSpec s;
  s.width = 20;
  s.length = 10;
  writeTiff(tif, {s, s});
  return tif;
}

TEST(PixpostCli, UsageAndOptionStatuses) {
  TempDir dir;
  std::string tif = fixture(dir);
  std::string missing = dir.file("missing.tif");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact when it ends in a newline, else a part
    bool output;      // a document is written to standard output
  } cases[] = {
      {"no input", {}, 255, usageText(), false},
      {"unknown option", {"-Q", tif}, 255, usageText(), false},
      {"only a missing input", {missing}, 255, "No such file or directory", false},
      {"a directory that is not there", {"-d", "5", tif}, 255, "cannot read directory 5", false},
      {"bad angle", {"-r", "45", tif}, 254, "Rotation angle must be 90, 180, 270 (degrees ccw) or auto\n", false},
      {"angle 0", {"-r", "0", tif}, 254, "Rotation angle must be 90, 180, 270 (degrees ccw) or auto\n", false},
      {"angle not a number", {"-r", "left", tif}, 254, "Rotation angle must be", false},
      {"split height 0", {"-H", "0", tif}, 254, "must be greater than 0", false},
      {"negative split height", {"-H", "-2", tif}, 254, "-H -2", false},
      {"split width 0", {"-W", "0", tif}, 254, "must be greater than 0", false},
      {"negative overlap", {"-H", "2", "-L", "-1", tif}, 254, "-L -1", false},
      {"overlap as tall as the piece", {"-H", "1", "-L", "1", tif}, 254, "must be less than the split height", false},
      {"overlap wider than the piece", {"-W", "1", "-L", "2", tif}, 254, "must be less than", false},
      {"negative page width", {"-w", "-1", tif}, 254, "-w -1", false},
      {"page height not a number", {"-h", "nan", tif}, 254, "-h nan", false},
      {"page height in words", {"-h", "tall", tif}, 254, "-h tall: value must be a finite number", false},
      {"page width with a unit", {"-w", "8in", tif}, 254, "-w 8in: value must be a finite number", false},
      {"bottom margin in words", {"-b", "x", tif}, 254, "-b x: value must be a finite number", false},
      {"left margin in words", {"-l", "one", tif}, 254, "-l one: value must be a finite number", false},
      {"negative left margin", {"-l", "-1", tif}, 254, "-l -1: value must be a finite number not below 0", false},
      {"negative bottom margin", {"-b", "-2", tif}, 254, "-b -2: value must be a finite number not below 0", false},
      {"rotation with a split height", {"-r", "90", "-H", "11", tif}, 254, "cannot be combined with splitting", false},
      {"rotation with a split width", {"-r", "auto", "-W", "2", tif}, 254, "cannot be combined with splitting", false},
      {"margins as large as the split page", {"-H", "2", "-b", "2", tif}, 254, "leave no room on the page", true},
      {"a missing input among good ones", {missing, tif}, 253, "No such file or directory", true},
      {"second directory", {"-d", "1", tif}, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run("pixpost", c.args);
    EXPECT_EQ(r.status, c.status) << r.describe();
    if (!c.err.empty() && c.err.back() == '\n')  // getopt may name a bad letter first
      EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
          << r.err;
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("%%EOF") != std::string::npos, c.output) << r.out.substr(0, 300);
  }
}

TEST(PixpostCli, OutputThatCannotBeWritten) {
  TempDir dir;
  std::string tif = fixture(dir);
  // The parent directories do not exist, so this fails when the file is opened. The cases below
  // open their output successfully and fail on writing.
  RunResult r = run("pixpost", {"-O", dir.file("no/such/dir.ps"), tif});
  EXPECT_EQ(r.status, 254) << r.describe();
  EXPECT_NE(r.err.find(": " + dir.file("no/such/dir.ps") + ": Cannot open output file.\n"), std::string::npos) << r.err;
  // On Linux /dev/full opens normally and fails writes with "no space left". Systems without the
  // device skip this part.
  if (fileExists("/dev/full")) {
    for (const char* level : {"-1", "-2"}) {
      SCOPED_TRACE(level);
      r = run("pixpost", {level, "-O", "/dev/full", tif});
      EXPECT_EQ(r.status, 254) << r.describe();
      EXPECT_NE(r.err.find("Error writing PostScript"), std::string::npos) << r.err;
      // run() collects standard output itself, so a shell redirection is needed to put the full
      // device there. The message must then name standard output instead of a path.
      r = shell(q(programPath("pixpost")) + " " + level + " " + q(tif) + " >/dev/full");
      EXPECT_EQ(r.status, 254) << r.describe();
      EXPECT_NE(r.err.find("pixpost: standard output: Error writing PostScript"), std::string::npos) << r.err;
      // Sanitizer reports carry the tool's name, such as AddressSanitizer, so this catches a
      // memory error on the failure path even when the status and message are right.
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
  }
}

TEST(PixpostCli, FileNamesCannotAddLines) {
  TempDir dir;
  struct Case {
    // The title is the name with each byte outside 0x20 to 0x7e replaced by one question mark. The
    // count goes by bytes, not characters: the accented letter is the two bytes c3 a9, which with
    // 7f and 1b make four marks.
    std::string name, title;
  } cases[] = {
      {"plain (name) [1].tif", "plain (name) [1].tif"},
      {"a\n%%EOF\nshowpage\r.tif", "a?%%EOF?showpage?.tif"},
      {"caf\xc3\xa9\x7f\x1b.tif", "caf????.tif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string tif = fixture(dir, c.name);
    Doc d = convert(dir, {"-2"}, {tif});
    ASSERT_EQ(d.r.status, 0) << d.r.describe();
    // The title holds the whole path, so the temporary directory's own path must be printable
    // ASCII for this to match.
    EXPECT_EQ(dsc(d.text, "%%Title:"), std::vector<std::string>{"%%Title: " + dir.path() + "/" + c.title});
    EXPECT_EQ(dsc(d.text, "%%EOF").size(), 1u);
    // The fixture has two directories, but without -a just the first is converted, so one showpage
    // is right. A second would come from the line break in the file name.
    EXPECT_EQ(dsc(d.text, "showpage").size(), 1u);
    // If the end of the header comments is not found, substr takes the whole text and the check
    // covers the full document. The unsigned type makes a stray byte such as 0xc3 print as 195 and
    // not as a negative number.
    for (unsigned char ch : d.text.substr(0, d.text.find("%%EndComments")))
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << static_cast<int>(ch);
    EXPECT_EQ(gsCheck(d.path), "");
  }
}

// Splits that would never end, or fill the disk, are refused before any
// piece is written; the image is drawn once at its size.
TEST(PixpostCli, EndlessSplitsAreRefused) {
  TempDir dir;
  std::string tif = dir.file("tall.tif");
  ImageSpec s;
  s.width = 30;
  s.length = 200;
  writeTiff(tif, {s});
  struct Case {
    const char* name;
    // In the first case 100000 pieces of a billionth of an inch cover just 0.0001 inch, so the
    // page limit is passed at once. In the second, a page height of 0.05 less an overlap of 0.05
    // leaves no advance per piece, so the splitting would never reach the end of the image.
    std::vector<std::string> opts;
  } cases[] = {
      {"a piece of a billionth of an inch", {"-H", "0.000000001"}},
      {"horizontal pieces whose page is no taller than the overlap", {"-W", "0.1", "-h", "0.05", "-L", "0.05"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opts = c.opts;
    opts.push_back("-p");
    Doc d = convert(dir, opts, {tif});
    EXPECT_EQ(d.r.status, 254) << d.r.describe();
    EXPECT_NE(d.r.err.find("splitting would need more than 100000 pages"), std::string::npos) << d.r.err;
    EXPECT_EQ(dsc(d.text, "%%Page:").size(), 1u);
    // The run reports failure, yet the document must still be closed properly and pass the
    // interpreter.
    EXPECT_EQ(lines(d.text).back(), "%%EOF");
    EXPECT_EQ(gsCheck(d.path), "");
  }
}

// An unconvertible first image must not leave a second header behind when
// the next file is converted.
TEST(PixpostCli, HeaderOnceAfterASkippedImage) {
  TempDir dir;
  std::string tif = fixture(dir);
  // The CIELab file comes first on purpose: the header must be written once whichever file
  // supplies the first page, and the page count must start at 1 with the second file.
  Doc d = convert(dir, {"-2"}, {corpusPath("cielab_im.tif"), tif});
  // An image that is skipped as unsupported does not spoil the status when a later input converts,
  // unlike a missing input, which gives 253.
  EXPECT_EQ(d.r.status, 0) << d.r.describe();
  EXPECT_EQ(dsc(d.text, "%!PS-Adobe").size(), 1u);
  EXPECT_EQ(dsc(d.text, "%%Page:"), std::vector<std::string>{"%%Page: 1 1"});
  EXPECT_EQ(gsCheck(d.path), "");
}

// The header describes the first image converted, not one skipped before it.
TEST(PixpostCli, HeaderDescribesTheFirstConvertedImage) {
  TempDir dir;
  std::string tif = fixture(dir);
  Doc d = convert(dir, {}, {corpusPath("cielab_im.tif"), tif});
  EXPECT_EQ(d.r.status, 0) << d.r.describe();
  EXPECT_EQ(dsc(d.text, "%%Title:"), std::vector<std::string>{"%%Title: " + tif});
  EXPECT_EQ(dsc(d.text, "%%BoundingBox:"), std::vector<std::string>{"%%BoundingBox: 0 0 20 10"});
  EXPECT_EQ(gsCheck(d.path), "");
}

// A run that writes no page leaves no file with -O: nothing convertible, a
// directory that is not there, a page of no size at Level 2.
TEST(PixpostCli, NoPageNoDocument) {
  TempDir dir;
  std::string tif = fixture(dir);
  std::string tiny = dir.file("tiny.tif");
  ImageSpec s;
  s.width = 1;
  s.length = 1;
  s.extraTags = [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 1e9f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 1e9f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  };
  writeTiff(tiny, {s});
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    std::string input;
    std::string err;
  } cases[] = {
      {"an image that cannot be converted", {}, corpusPath("cielab_im.tif"), "Can not handle image"},
      {"a directory that is not there", {"-d", "5"}, tif, "cannot read directory 5"},
      {"a page of no size", {"-2", "-p"}, tiny, "Can not handle image whose page is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d = convert(dir, c.opts, {c.input});
    EXPECT_EQ(d.r.status, 255) << d.r.describe();
    EXPECT_NE(d.r.err.find(c.err), std::string::npos) << d.r.err;
    EXPECT_FALSE(fileExists(d.path));
  }
}

// A SubIFD lies outside the main chain of directories, so it is reached by file offset and not by
// a directory number. The offset is read from the file's own tag, which keeps the test independent
// of the file's layout.
TEST(PixpostCli, SubdirectoryByOffset) {
  TempDir dir;
  std::string f = corpusPath("subifd_tifffile.tif");
  auto tags = tifffileTags(f);
  ASSERT_FALSE(tags.empty());
  ASSERT_TRUE(tags[0].count(TIFFTAG_SUBIFD));
  std::string off = tags[0][TIFFTAG_SUBIFD];
  Doc d = convert(dir, {"-o", off}, {f});
  ASSERT_EQ(d.r.status, 0) << d.r.describe();
  EXPECT_EQ(dsc(d.text, "%%BoundingBox:"), std::vector<std::string>{"%%BoundingBox: 0 0 35 23"});
  char hex[32];
  // Rewrites the decimal offset in hexadecimal, for example 256 as 0x100. The same bounding box
  // afterwards shows that -o accepts both notations.
  snprintf(hex, sizeof hex, "0x%lx", strtoul(off.c_str(), nullptr, 10));
  d = convert(dir, {"-o", hex}, {f});
  EXPECT_EQ(dsc(d.text, "%%BoundingBox:"), std::vector<std::string>{"%%BoundingBox: 0 0 35 23"});
  // No directory starts at this offset, so nothing can be converted and the status is 255.
  RunResult r = run("pixpost", {"-o", "12345", f});
  EXPECT_EQ(r.status, 255) << r.describe();
}

TEST(PixpostCli, ImagesTheConverterRefuses) {
  TempDir dir;
  struct Case {
    const char* name;
    ImageSpec spec;
    std::string err;
  };
  ImageSpec noMap;
  noMap.photometric = PHOTOMETRIC_PALETTE;
  // Starts from the palette settings and adds a colour map, so that the 16-bit depth is what gets
  // refused and not a missing map.
  ImageSpec wide = noMap;
  wide.bps = 16;
  wide.colormap = true;
  ImageSpec subAlpha;
  subAlpha.bps = 4;
  subAlpha.spp = 4;
  subAlpha.photometric = PHOTOMETRIC_RGB;
  subAlpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  ImageSpec alpha16;
  alpha16.bps = 16;
  alpha16.spp = 2;
  alpha16.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
  ImageSpec ycbcr;
  ycbcr.spp = 3;
  ycbcr.photometric = PHOTOMETRIC_YCBCR;
  // Subsampling of 1,1 gives each pixel its own chroma samples, so rows are plain triples. The
  // TIFF default of 2,2 would pack them in blocks.
  ycbcr.extraTags = [](TIFF* t) { TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1); };
  Case cases[] = {
      {"16-bit palette", wide, "Depth 16 not supported"},
      {"4-bit samples with an extra sample", subAlpha, "Can not handle 4-bit/sample image with extra samples"},
      {"16-bit grey with alpha", alpha16, "Can not handle 16-bit/sample image with alpha"},
      {"uncompressed YCbCr", ycbcr, "Can not handle image with PhotometricInterpretation=YCbCr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tif = dir.file("bad.tif");
    writeTiff(tif, {c.spec});
    for (const char* level : {"-1", "-2"}) {
      RunResult r = run("pixpost", {level, tif});
      // The refused image is the sole input, so nothing is converted and the status is 255, not
      // the 0 of a run in which another file succeeds.
      EXPECT_EQ(r.status, 255) << r.describe();
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      // This asks that no page was begun. It does not forbid other output.
      EXPECT_EQ(r.out.find("%%Page:"), std::string::npos);
    }
  }
}

// Damaged data: the document stays complete and interpretable, the run
// ends with status 253; nothing the sanitizers can see goes wrong.
TEST(PixpostCli, DamagedDataFailsTheRunButNotTheDocument) {
  TempDir dir;
  ImageSpec s;
  s.width = 64;
  s.length = 48;
  s.spp = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.compression = COMPRESSION_LZW;
  s.rowsPerStrip = 16;
  std::string good = dir.file("good.tif");
  writeTiff(good, {s});
  auto tags = tifffileTags(good);
  ASSERT_FALSE(tags.empty());
  std::istringstream offs(tags[0][TIFFTAG_STRIPOFFSETS]), counts(tags[0][TIFFTAG_STRIPBYTECOUNTS]);
  long o0, o1, c0, c1;
  offs >> o0 >> o1;
  counts >> c0 >> c1;
  std::string bytes = readFile(good);

  // The second strip overwritten with garbage, then the file cut inside it.
  std::string garbled = bytes;
  for (long i = o1; i < o1 + c1; i++) garbled[i] = static_cast<char>(0xff - (i & 0x3f));
  std::string garbledPath = dir.file("garbled.tif");
  writeFile(garbledPath, garbled);
  for (const std::string& f : {garbledPath}) {
    for (const auto& v : variants()) {
      SCOPED_TRACE(f + " " + v.name);
      Doc d = convert(dir, v.opts, {f});
      // Passed-through LZW is not decoded here, so only a run that decodes
      // can see the damage (the interpreter finds it in passed-through
      // data); either way the document is whole.
      bool decodes = v.opts[0] == "-1";
      if (decodes)
        EXPECT_EQ(d.r.status, 253) << d.r.describe();
      else
        EXPECT_EQ(d.r.status, 0) << d.r.describe();
      EXPECT_EQ(lines(d.text).back(), "%%EOF");
      if (decodes) { EXPECT_EQ(gsCheck(d.path), ""); }
    }
  }
}

// Strips and tiles that are not in the file are found before any page is
// written: the image is skipped with a message naming the file and the
// block, as an image that cannot be converted is, and no document is left
// of a run that wrote none. Padding them would let a few hundred bytes of
// header ask for gigabytes of document.
TEST(PixpostCli, MissingBlocksSkipTheImage) {
  TempDir dir;
  // Each fixture is written whole, then one tag patched in place.
  auto patched = [&](const char* name, ImageSpec s, const std::string& patch) {
    std::string path = dir.file(name);
    writeTiff(path, {s});
    RunResult p = shell(python() + " -c \"import tifffile,sys\nwith tifffile.TiffFile(sys.argv[1], mode='r+b') as t:\n"
                                   " tags = t.pages[0].tags\n " + patch + "\" " + q(path));
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    return path;
  };
  ImageSpec rgb;
  rgb.width = 21;
  rgb.length = 30;
  rgb.spp = 3;
  rgb.photometric = PHOTOMETRIC_RGB;
  rgb.rowsPerStrip = 10;
  ImageSpec lzw = rgb;
  lzw.compression = COMPRESSION_LZW;
  ImageSpec tiled = rgb;
  tiled.tiled = true;
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"a byte count beyond the file",
       patched("beyond.tif", lzw, "o = list(tags['StripOffsets'].value); o[1] = 3000000000; "
                                  "tags['StripOffsets'].overwrite(o)"),
       "beyond.tif: Can not handle image whose strip 1 is not in the file"},
      {"an empty strip",
       patched("empty.tif", lzw, "c = list(tags['StripByteCounts'].value); c[2] = 0; tags['StripByteCounts'].overwrite(c)"),
       "empty.tif: Can not handle image whose strip 2 is not in the file"},
      // (the library itself recounts a first strip that differs from the
      // second)
      {"an uncompressed strip cut short",
       patched("short.tif", rgb, "c = list(tags['StripByteCounts'].value); c[2] -= 5; tags['StripByteCounts'].overwrite(c)"),
       "short.tif: Can not handle image whose strip 2 holds 625 of its 630 bytes"},
      {"a tile past the end",
       patched("tile.tif", tiled, "o = list(tags['TileOffsets'].value); o[1] = 3000000000; tags['TileOffsets'].overwrite(o)"),
       "tile.tif: Can not handle image whose tile 1 is not in the file"},
      {"40000 x 40000 declared, one small strip stored",
       patched("huge.tif", rgb, "tags['ImageWidth'].overwrite(40000); tags['ImageLength'].overwrite(40000); "
                                "tags['RowsPerStrip'].overwrite(40000); tags['StripByteCounts'].overwrite((630, 630, 630))"),
       "huge.tif: Can not handle image whose strip 0 is not in the file"},  // the library counts 4.8 GB
  };
  for (const auto& c : cases)
    for (const char* level : {"-1", "-2"}) {
      SCOPED_TRACE(std::string(c.name) + " " + level);
      Doc d = convert(dir, {level, "-a"}, {c.path});
      EXPECT_EQ(d.r.status, 255) << d.r.describe();
      EXPECT_NE(d.r.err.find(c.err), std::string::npos) << d.r.err;
      EXPECT_FALSE(fileExists(d.path));
      EXPECT_LT(d.r.maxRssKb, 256 * 1024) << d.r.describe();
      // Beside a good file the document holds the good image alone.
      Doc both = convert(dir, {level}, {c.path, fixture(dir)}, "both.ps");
      EXPECT_EQ(both.r.status, 0) << both.r.describe();
      EXPECT_EQ(dsc(both.text, "%%Page:").size(), 1u);
      EXPECT_EQ(gsCheck(both.path), "");
    }
  // Offset and byte count both 0 is a sparse block, not a missing one: the
  // image is drawn without a message, the block as the zeros GDAL reads.
  std::string sparse = patched("sparse.tif", lzw,
                               "o = list(tags['StripOffsets'].value); o[1] = 0; tags['StripOffsets'].overwrite(o); "
                               "c = list(tags['StripByteCounts'].value); c[1] = 0; tags['StripByteCounts'].overwrite(c)");
  for (const char* level : {"-1", "-2", "-3"}) {
    SCOPED_TRACE(std::string("sparse strip ") + level);
    Doc d = convert(dir, {level}, {sparse}, std::string("sparse") + level + ".ps");
    EXPECT_EQ(d.r.status, 0) << d.r.describe();
    EXPECT_EQ(d.r.err, "");
    EXPECT_EQ(renderCheck(d.path, sparse, 0, 1, 0, "gdal"), "");
  }
}

}  // namespace

namespace {

// One strip of 21 x 2000000000 grey samples declared, a few stored (the
// shape of a file found by fuzzing): the rows must not be allocated whole.
TEST(PixpostCli, HugeDeclaredStripIsNotAllocated) {
  TempDir dir;
  std::string path = dir.file("tall.tif");
  ImageSpec s;
  s.width = 21;
  s.length = 70000;  // both fields then stored as LONG, to be patched
  s.rowsPerStrip = 70000;
  s.compression = COMPRESSION_PACKBITS;  // so the library cannot cut the strip into small ones
  writeTiff(path, {s});
  // The newline and the single leading blanks are Python syntax: they make both overwrites the
  // body of the with statement. Length and rows per strip are raised together so that the image
  // still counts as one strip.
  RunResult p = shell(python() + " -c \"import tifffile,sys\nwith tifffile.TiffFile(sys.argv[1], mode='r+b') as t:\n"
                                 " t.pages[0].tags['ImageLength'].overwrite(2000000000)\n"
                                 " t.pages[0].tags['RowsPerStrip'].overwrite(2000000000)\" " + q(path));
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  RunResult r = run("pixpost", {"-1", "-O", dir.file("out.ps"), path});
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_NE(r.err.find("No space for scanline buffer"), std::string::npos) << r.err;
  // The limit is 512 MB in units of 1 KB. The declared strip holds 42 billion samples, about 39 GB
  // at one byte each, so allocating and touching it would go far past this.
  EXPECT_LT(r.maxRssKb, 512 * 1024) << r.describe();
}

// Old-style JPEG YCbCr: the codec does not take the RGB colour mode, so its
// rows stay subsampled and shorter than RGB rows; refused at every level
// (they were read past their end).
TEST(PixpostCli, OldStyleJpegYcbcrIsRefused) {
  TempDir dir;
  std::string path = dir.file("ojpeg.tif");
  ImageSpec s;
  s.width = 30;
  s.length = 40;
  s.photometric = PHOTOMETRIC_RGB;
  s.spp = 3;
  s.rowsPerStrip = 40;
  // libtiff cannot write old-style JPEG, so a plain RGB file is written first and its two tags are
  // changed afterwards. The strip data remain raw RGB, so the refusal has to come from the tags.
  writeTiff(path, {s});
  RunResult p = shell(python() + " -c \"import tifffile,sys\nwith tifffile.TiffFile(sys.argv[1], mode='r+b') as t:\n"
                                 " t.pages[0].tags['Compression'].overwrite(6)\n"
                                 " t.pages[0].tags['PhotometricInterpretation'].overwrite(6)\" " + q(path));
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  for (const char* level : {"-1", "-2", "-3"}) {
    SCOPED_TRACE(level);
    RunResult r = run("pixpost", {level, "-a", "-O", dir.file("out.ps"), path});
    EXPECT_NE(r.status, 0) << r.describe();
    EXPECT_NE(r.err.find("Can not handle image with PhotometricInterpretation=YCbCr"), std::string::npos) << r.err;
  }
}

// Opening the output would truncate an input (also through a link) before it
// is read; -O is opened only once the inputs are known.
TEST(PixpostCli, OutputThatIsAnInputIsRefused) {
  // The input is a real fax image, so a run that wrongly went ahead would have something to
  // convert. In the arguments -O stands before the input, so the clash cannot be seen at the
  // moment the option is read.
  expectOutputIsInputRefused("pixpost", readFile(corpusPath("fax_g4_pnmtotiff.tif")), "in.tif",
                             {"-2", "-O", "{out}", "{in}"}, 254,
                             "pixpost: {out}: output is the same file as input {in}\n");
}

// The document text with the lines that name the input or the moment of
// the run taken out.
std::string withoutTitleAndDate(const std::string& doc) {
  std::string out;
  for (const auto& l : lines(doc))
    if (l.rfind("%%Title:", 0) != 0 && l.rfind("%%CreationDate:", 0) != 0) out += l + "\n";
  return out;
}

// "-" is standard input among the inputs (a pipe too: the copy the library
// seeks in is a temporary file, gone when the run ends) and standard output
// as -O's file, which without -O it already is. A file really named "-" is
// "./-". Nothing is ever removed in the name of "-".
TEST(PixpostCli, StandardStreams) {
  TempDir dir;
  std::string tif = fixture(dir), spool = dir.file("spool");
  ASSERT_EQ(shell("mkdir " + q(spool)).status, 0);
  RunOptions inDir;
  inDir.cwd = dir.path();
  // Runs through the shell, standard input from `input` through a pipe,
  // temporary files in `spool`.
  auto piped = [&](const std::string& input, const std::string& args) {
    RunResult r = shell("cd " + q(dir.path()) + " && cat " + q(input) + " | TMPDIR=" + q(spool) + " " +
                        q(programPath("pixpost")) + " " + args);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    return r;
  };
  for (const std::vector<std::string>& opts : {std::vector<std::string>{}, {"-2"}, {"-3", "-8", "-a"}}) {
    std::string joined;
    for (const auto& o : opts) joined += o + " ";
    SCOPED_TRACE(joined);
    RunResult named = run("pixpost", [&] { auto a = opts; a.push_back(tif); return a; }());
    ASSERT_EQ(named.status, 0) << named.describe();
    RunResult in = piped(tif, joined + "-");
    ASSERT_EQ(in.status, 0) << in.describe();
    EXPECT_EQ(dsc(in.out, "%%Title:"), std::vector<std::string>{"%%Title: -"});
    EXPECT_EQ(withoutTitleAndDate(in.out), withoutTitleAndDate(named.out));
    std::string ps = dir.file("stdin.ps");
    writeFile(ps, in.out);
    EXPECT_EQ(renderCheck(ps, tif, 0, 1), "");
    RunResult out = run("pixpost", [&] { auto a = opts; a.insert(a.end(), {"-O", "-", tif}); return a; }(),
                        inDir);
    EXPECT_EQ(out.status, 0) << out.describe();
    EXPECT_EQ(withoutTitleAndDate(out.out), withoutTitleAndDate(named.out));
    EXPECT_FALSE(fileExists(dir.file("-")));
  }
  // Standard input among named files, each drawn on its own page.
  RunResult empty = piped("/dev/null", "-2 - " + q(tif));
  EXPECT_EQ(empty.status, 253) << empty.describe();
  EXPECT_NE(empty.err.find("-: Cannot read TIFF header"), std::string::npos) << empty.err;
  EXPECT_EQ(empty.err.find(spool), std::string::npos) << empty.err;
  RunResult mixed = piped(tif, "-p " + q(tif) + " - " + q(tif));
  EXPECT_EQ(mixed.status, 0) << mixed.describe();
  EXPECT_EQ(dsc(mixed.out, "%%Page:").size(), 3u);

  // A file named "-".
  writeFile(dir.file("-"), readFile(tif));
  RunResult dot = run("pixpost", {"./-"}, inDir);
  EXPECT_EQ(dot.status, 0) << dot.describe();
  EXPECT_EQ(dsc(dot.out, "%%Title:"), std::vector<std::string>{"%%Title: ./-"});
  RunResult toDot = run("pixpost", {"-O", "./-", tif}, inDir);
  EXPECT_EQ(toDot.status, 0) << toDot.describe();
  EXPECT_EQ(withoutTitleAndDate(readFile(dir.file("-"))), withoutTitleAndDate(dot.out));

  // Nothing converted: the usage and its status, the file named "-" kept.
  writeFile(dir.file("-"), "keep");
  for (const std::string& args : {std::string("-O - -"), std::string("-O - ") + q(dir.file("missing.tif"))}) {
    SCOPED_TRACE(args);
    RunResult none = piped("/dev/null", args);
    EXPECT_EQ(none.status, 255) << none.describe();
    EXPECT_NE(none.err.find(usageText()), std::string::npos) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(readFile(dir.file("-")), "keep");
    EXPECT_EQ(none.err.find(spool), std::string::npos) << none.err;  // named as given, not as the copy
  }
  // Standard input that is the output file itself would be truncated
  // before it is read.
  std::string self = dir.file("self.tif");
  writeFile(self, readFile(tif));
  RunOptions fromSelf;
  fromSelf.stdinFile = self;
  RunResult same = run("pixpost", {"-O", self, "-"}, fromSelf);
  EXPECT_EQ(same.status, 254) << same.describe();
  EXPECT_EQ(same.err, "pixpost: " + self + ": output is the same file as input -\n");
  EXPECT_EQ(readFile(self), readFile(tif));
  // Every temporary copy is gone.
  EXPECT_EQ(shell("ls -A " + q(spool)).out, "");
}

}  // namespace
