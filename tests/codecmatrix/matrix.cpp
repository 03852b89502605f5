// Every codec the library writes, in every kind of image it takes and every
// layout, through every program that reads TIFF. A program may refuse an
// input (non-zero status and a message); what it must never do is exit 0
// with an output that decodes to the wrong picture. The outputs are decoded
// in one batch by tests/oracle/codecmatrix_check.py (tifffile where it has
// the codec, GraphicsMagick otherwise, qpdf and Ghostscript for PDF and
// PostScript), so the oracle's start-up is paid once. Besides the library's
// own files, the codecs it only decodes (NeXT, ThunderScan, old-style JPEG)
// come in files built byte by byte by tests/oracle/readonly_codecs.py.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace pixtest;

namespace {

enum Kind { kBilevel, kGrey8, kGrey16, kRgb8, kRgb16, kPalette8, kYcbcr8, kGrey2, kGrey4, kBilevelMb };
enum Layout { kStrips, kTiles, kPlanes };

struct KindInfo {
  const char* name;
  uint16_t bps, spp, photometric;
};
const KindInfo kKinds[] = {
    {"bilevel", 1, 1, PHOTOMETRIC_MINISWHITE}, {"grey8", 8, 1, PHOTOMETRIC_MINISBLACK},
    {"grey16", 16, 1, PHOTOMETRIC_MINISBLACK}, {"rgb8", 8, 3, PHOTOMETRIC_RGB},
    {"rgb16", 16, 3, PHOTOMETRIC_RGB},         {"palette8", 8, 1, PHOTOMETRIC_PALETTE},
    {"ycbcr8", 8, 3, PHOTOMETRIC_YCBCR},       {"grey2", 2, 1, PHOTOMETRIC_MINISBLACK},
    {"grey4", 4, 1, PHOTOMETRIC_MINISBLACK},   {"bilevel-mb", 1, 1, PHOTOMETRIC_MINISBLACK},
};
const char* const kLayouts[] = {"strips", "tiles", "planes"};

// A codec and the kinds it takes. Lossy codecs are compared within a bound.
struct Codec {
  const char* name;
  uint16_t compression;
  uint16_t predictor;
  std::vector<Kind> kinds;
  bool lossy;
  bool oneStrip;      // JBIG encodes single-strip pages only
  bool stripsOnly;    // the library's encoder has no tile path
  void (*tags)(TIFF*);
  // Why copies are only checked to decode at their size, not compared with
  // the input's pixels (nullptr: they are compared).
  const char* decodeOnly = nullptr;
};

void webpLossless(TIFF* t) { TIFFSetField(t, TIFFTAG_WEBP_LOSSLESS, 1); }
void g3TwoD(TIFF* t) { TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING); }

const std::vector<Kind> kAll = {kBilevel, kGrey8, kGrey16, kRgb8, kRgb16, kPalette8};
// Bilevel pages stored min-is-black too (vips and netpbm write fax pages so),
// for the codecs fax pages come in.
std::vector<Kind> withMinIsBlack(std::vector<Kind> kinds) {
  kinds.push_back(kBilevelMb);
  return kinds;
}
const std::vector<Codec> kCodecs = {
    {"none", COMPRESSION_NONE, 0, withMinIsBlack(kAll), false, false, false, nullptr},
    {"packbits", COMPRESSION_PACKBITS, 0, kAll, false, false, false, nullptr},
    {"lzw", COMPRESSION_LZW, 0, kAll, false, false, false, nullptr},
    {"lzw-pred2", COMPRESSION_LZW, 2, {kGrey8, kGrey16, kRgb8, kRgb16}, false, false, false, nullptr},
    {"deflate8", COMPRESSION_DEFLATE, 0, kAll, false, false, false, nullptr},
    {"deflate32946", COMPRESSION_ADOBE_DEFLATE, 0, kAll, false, false, false, nullptr},
    {"jpeg", COMPRESSION_JPEG, 0, {kGrey8, kRgb8, kYcbcr8}, true, false, false, nullptr},
    {"g3-1d", COMPRESSION_CCITTFAX3, 0, {kBilevel, kBilevelMb}, false, false, false, nullptr},
    {"g3-2d", COMPRESSION_CCITTFAX3, 0, {kBilevel, kBilevelMb}, false, false, false, g3TwoD},
    {"g4", COMPRESSION_CCITTFAX4, 0, {kBilevel, kBilevelMb}, false, false, false, nullptr},
    {"jbig", COMPRESSION_JBIG, 0, {kBilevel, kBilevelMb}, false, true, true, nullptr},
    {"zstd", COMPRESSION_ZSTD, 0, kAll, false, false, false, nullptr},
    {"lzma", COMPRESSION_LZMA, 0, kAll, false, false, false, nullptr},
    {"webp-lossless", COMPRESSION_WEBP, 0, {kRgb8}, false, false, false, webpLossless},
    {"webp", COMPRESSION_WEBP, 0, {kRgb8}, true, false, false, nullptr},
    {"lerc", COMPRESSION_LERC, 0, {kGrey8, kGrey16}, false, false, false, nullptr},
    // The library's PixarLog tile writer asks for 300 GB on a 16 x 16 tile here.
    {"pixarlog", COMPRESSION_PIXARLOG, 0, {kGrey8}, false, false, true, nullptr,
     // No reader but the library decodes PixarLog (GraphicsMagick asks it
     // for another data format), and the library's 8-bit PixarLog does not
     // give back what it was given, even on its own first encode (a written
     // 2 decodes as 255): only that a copy decodes, at its size, is the
     // programs' to keep. Renders of PDF and PostScript are still compared
     // with the library's decode of the input.
     "8-bit PixarLog is inexact in the library"},
};

// The codecs the library decodes but cannot write, in files built by hand.
// The old-style JPEG colour file is compared within a bound: the library
// turns its YCbCr into RGB its own way, a few levels from libjpeg's.
const std::vector<Codec> kReadOnlyCodecs = {
    {"next", COMPRESSION_NEXT, 0, {kGrey2}, false, false, false, nullptr},
    {"thunderscan", COMPRESSION_THUNDERSCAN, 0, {kGrey4}, false, false, true, nullptr},
    {"ojpeg", COMPRESSION_OJPEG, 0, {kGrey8}, false, false, true, nullptr},
    {"ojpeg", COMPRESSION_OJPEG, 0, {kYcbcr8}, true, false, true, nullptr},
};

// Refusals of inputs the program should accept, each with the message it
// prints: kept visible here so they stay known while the test stays green.
struct Refusal {
  const char* program;  // the row's program label
  const char* input;    // substring of the input's name
  const char* message;  // substring of standard error
};
const std::vector<Refusal> kKnownRefusals = {
    {"pixtrim", "jpeg_rgb8_planes", "Application transferred too many scanlines"},
    {"pixtrim-R90", "jpeg_rgb8_planes", "Application transferred too many scanlines"},
    {"pixtrim-R90", "jbig_bilevel_strips", "Multistrip images not supported in encoder"},
    {"pixdoc", "jpeg_rgb8_planes", "with JPEG compression and separated planar configuration"},
    {"pixccittpost", "_bilevel_tiles", "is tiled, skipped"},
    {"pixccittpost", "_bilevel-mb_tiles", "is tiled, skipped"},
    {"pixgray", "jpeg_ycbcr8", "Bad photometric; can only handle RGB and Palette images"},
    {"pixquant", "jpeg_ycbcr8", "Image must have RGB data"},
    {"pixcopy", "jpeg_rgb8_planes", "can't write scanline"},
    // The library hands out old-style JPEG data only decoded, so there is
    // nothing to copy raw.
    {"pixburst", "ojpeg_", "old-style JPEG, whose data the library does not hand out undecoded"},
    // Old-style JPEG colour is subsampled YCbCr, which the library's codec
    // does not turn into RGB (it knows no JPEG colour mode): the programs
    // that would need RGB rows from it say so.
    {"pixcopy", "ojpeg_ycbcr8", "Can't copy/convert subsampled image"},
    {"pixcopy-lzw", "ojpeg_ycbcr8", "Can't copy/convert subsampled image"},
    {"pixcopy-none", "ojpeg_ycbcr8", "Can't copy/convert subsampled image"},
    {"pixtrim", "ojpeg_ycbcr8", "Subsampled YCbCr image data without JPEG compression are not supported"},
    {"pixtrim-R90", "ojpeg_ycbcr8", "Subsampled YCbCr image data without JPEG compression are not supported"},
    {"pixpost-1", "ojpeg_ycbcr8", "Can not handle image with PhotometricInterpretation=YCbCr"},
    {"pixpost-2", "ojpeg_ycbcr8", "Can not handle image with PhotometricInterpretation=YCbCr"},
    {"pixpost-3", "ojpeg_ycbcr8", "Can not handle image with PhotometricInterpretation=YCbCr"},
    // The library cannot write the old-style JPEG tables' tags back.
    {"pixtagedit", "ojpeg_", "Cannot rewrite the directory, the file is left unchanged"},
    // Planes of more than 8 bits are not interleaved or split by pixcopy.
    {"pixcopy-planes", "_rgb16_", "Cannot handle different planar configuration w/ bits/sample != 8"},
    {"pixcopy-contig", "_rgb16_", "Cannot handle different planar configuration w/ bits/sample != 8"},
    {"pixcopy-tiles", "ojpeg_ycbcr8", "Can't copy/convert subsampled image"},
    // WebP stores interleaved samples only: its data cannot be kept in planes.
    {"pixcopy-planes", "webp", "compression cannot be kept"},
};

// Outputs known to decode wrong while their program exited 0, each with the
// fault, for the programs' owners: printed on every run, not failed, until
// the fault is gone (then the run says so and the row goes).
struct Fault {
  const char* program;
  const char* input;
  const char* fault;
};
const std::vector<Fault> kKnownFaults = {};

struct Input {
  std::string name, path, ref;
  const Codec* codec;
  Kind kind;
  Layout layout;
  Image image;
  bool handmade = false;
};

bool knownRefusal(const std::string& prog, const std::string& input, const std::string& err) {
  for (const Refusal& r : kKnownRefusals)
    if (prog == r.program && input.find(r.input) != std::string::npos && err.find(r.message) != std::string::npos)
      return true;
  return false;
}

std::vector<Input> makeInputs(const TempDir& d) {
  std::vector<Input> inputs;
  for (const Codec& c : kCodecs)
    for (Kind k : c.kinds)
      for (int l = kStrips; l <= kPlanes; ++l) {
        const KindInfo& ki = kKinds[k];
        if (l == kPlanes && (ki.spp == 1 || k == kYcbcr8)) continue;
        if (l == kTiles && c.stripsOnly) continue;
        if (l == kPlanes && c.compression == COMPRESSION_WEBP) continue;  // WebP stores RGB interleaved only
        ImageSpec s;
        s.bps = ki.bps;
        s.spp = ki.spp;
        s.photometric = ki.photometric;
        s.compression = c.compression;
        s.predictor = c.predictor;
        s.colormap = k == kPalette8;
        s.tiled = l == kTiles;
        s.planar = l == kPlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG;
        if (c.compression == COMPRESSION_JPEG) s.rowsPerStrip = 16;
        else if (c.oneStrip) s.rowsPerStrip = s.length;
        else s.rowsPerStrip = 7;
        if (c.tags) s.extraTags = c.tags;
        if (k == kYcbcr8) s.extraTags = [](TIFF* t) {
          TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
          TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        };
        // Lossy codecs get a smooth picture, as photographs are, so that
        // their bound means something; noise would hide any fault in it.
        Image smooth;
        if (c.lossy) {
          smooth.width = s.width, smooth.length = s.length, smooth.bps = s.bps, smooth.spp = s.spp;
          smooth.data.resize(smooth.rowBytes() * smooth.length);
          for (uint32_t y = 0; y < s.length; ++y)
            for (uint32_t x = 0; x < s.width; ++x)
              for (uint16_t k = 0; k < s.spp; ++k) smooth.setSample(x, y, k, x * 2 + y * 2 + k * 50 + 20);
          s.pixels = &smooth;
        }
        Input in;
        in.name = std::string(c.name) + "_" + ki.name + "_" + kLayouts[l];
        in.path = d.file(in.name + ".tif");
        in.codec = &c;
        in.kind = k;
        in.layout = static_cast<Layout>(l);
        writeTiff(in.path, {s});
        std::string err;
        std::vector<Image> back = readTiff(in.path, &err);
        if (back.size() != 1) {
          ADD_FAILURE() << in.name << ": the library does not read its own file back: " << err;
          continue;
        }
        in.image = back[0];
        in.ref = d.file(in.name + ".ref");
        writeFile(in.ref, std::string(in.image.data.begin(), in.image.data.end()));
        inputs.push_back(in);
      }
  return inputs;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The hand-built inputs: readonly_codecs.py writes NAME.tif and NAME.ref and
// prints "NAME WIDTH LENGTH SPP BPS PHOTOMETRIC" for each. Every one must be
// a row of kReadOnlyCodecs, and the library must decode it to its pixels
// (the colour old-style JPEG aside, whose RGB the programs' readers make).
void addHandmadeInputs(const TempDir& d, std::vector<Input>& inputs) {
  RunResult r = shell("/usr/bin/python3 " + quote(oraclePath("readonly_codecs.py")) + " " + quote(d.path()), 300);
  ASSERT_EQ(r.status, 0) << r.describe();
  std::istringstream lines(r.out);
  std::vector<std::string> made;  // "codec kind" of every input
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    Input in;
    unsigned w = 0, h = 0, spp = 0, bps = 0, photometric = 0;
    f >> in.name >> w >> h >> spp >> bps >> photometric;
    in.path = d.file(in.name + ".tif");
    in.ref = d.file(in.name + ".ref");
    in.handmade = true;
    in.layout = in.name.find("_tiles") != std::string::npos ? kTiles : kStrips;
    in.codec = nullptr;
    for (const Codec& c : kReadOnlyCodecs)
      for (Kind k : c.kinds)
        if (in.name == std::string(c.name) + "_" + kKinds[k].name + "_" + kLayouts[in.layout])
          in.codec = &c, in.kind = k;
    if (in.codec == nullptr) {
      ADD_FAILURE() << "hand-built input " << in.name << " is in no row of the read-only codecs";
      continue;
    }
    made.push_back(std::string(in.codec->name) + " " + kKinds[in.kind].name);
    in.image.width = w, in.image.length = h, in.image.spp = spp, in.image.bps = bps;
    std::string ref = readFile(in.ref);
    in.image.data.assign(ref.begin(), ref.end());
    EXPECT_EQ(in.image.data.size(), in.image.rowBytes() * h) << in.name;
    if (in.kind != kYcbcr8) {
      std::string err;
      std::vector<Image> back = readTiff(in.path, &err);
      if (back.size() != 1) ADD_FAILURE() << in.name << ": the library does not decode it: " << err;
      else EXPECT_EQ(firstDifference(back[0], in.image), "") << in.name << ": the library's decode is not its pixels";
    }
    inputs.push_back(in);
  }
  for (const Codec& c : kReadOnlyCodecs)
    for (Kind k : c.kinds)
      EXPECT_NE(std::find(made.begin(), made.end(), std::string(c.name) + " " + kKinds[k].name), made.end())
          << "no hand-built input for " << c.name << " " << kKinds[k].name << "\n" << r.out;
}

}  // namespace

TEST(CodecMatrix, NoProgramExitsZeroWithAWrongPicture) {
  TempDir d("matrix");
  std::vector<Input> inputs = makeInputs(d);
  addHandmadeInputs(d, inputs);
  ASSERT_FALSE(inputs.empty());
  // One line per output to check: check label out input ref width length spp bps lossy kind flags.
  std::ostringstream manifest;
  int n = 0, listed = 0;  // outputs checked; of them, those handed to the oracle
  auto expect = [&](std::string check, const std::string& label, const std::string& out, const Input& in,
                    std::string extra = "") {
    const Image& im = in.image;
    // The programs' models decode their input through GraphicsMagick, which
    // asks the library for another form of PixarLog data than 8 bits: such
    // outputs are only held near the input's colours.
    if (in.codec->decodeOnly) {
      const std::pair<const char*, const char*> loose[] = {
          {"dither", "size"}, {"grey-model", "grey"}, {"quant-model", "rgb"}, {"luma-model", "luma"},
          {"flatten-model", "colours"}};
      for (const auto& [exact, near] : loose)
        if (check == exact) check = near;
    }
    if (in.codec->decodeOnly && (check == "same" || check == "burst" || check == "rot90")) {
      std::string err;
      std::vector<Image> got = readTiff(check == "burst" ? out + "aaa.tif" : out, &err);
      if (got.empty()) {
        ADD_FAILURE() << label << " " << in.name << ": output does not decode: " << err;
      } else if (check != "rot90") {
        EXPECT_EQ(got[0].data.size(), im.data.size()) << label << " " << in.name;
      }
      return;
    }
    // Flags for the oracle: pixels made by hand, JPEG data a renderer
    // decodes itself.
    if (in.handmade) extra += ",handmade";
    // The models read the input's uncompressed copy where there is one (its
    // pixels are checked against the input's): their decoders have no
    // codec but those tifffile has.
    const std::string plain = d.file(in.name + "_pixcopy-none.tif");
    if (check.find("-model") != std::string::npos && fileExists(plain)) extra += ",plain=" + plain;
    if (in.codec->compression == COMPRESSION_JPEG || in.codec->compression == COMPRESSION_OJPEG) extra += ",jpeg";
    if (extra.empty()) extra = "-";
    ++listed;
    manifest << check << '\t' << label << '\t' << out << '\t' << in.path << '\t' << in.ref << '\t' << im.width
             << '\t' << im.length << '\t' << im.spp << '\t' << im.bps << '\t' << (in.codec->lossy ? 1 : 0) << '\t'
             << kKinds[in.kind].name << '\t' << extra << '\n';
  };
  // Runs one program; true when its output is to be checked.
  RunResult last;
  auto ran = [&](const std::string& label, const std::string& prog, const std::vector<std::string>& args,
                 const Input& in) {
    RunResult r = last = run(prog, args);
    if (r.status == 0) return true;
    if (r.signal != 0 || r.status < 0) {
      ADD_FAILURE() << label << " " << in.name << ": " << r.describe();
      return false;
    }
    if (r.err.empty()) ADD_FAILURE() << label << " " << in.name << ": refused without a message, " << r.describe();
    else if (!knownRefusal(label, in.name, r.err))
      std::printf("refusal: %s %s: %s", label.c_str(), in.name.c_str(), r.err.c_str());
    return false;
  };
  for (const Input& in : inputs) {
    const std::string base = d.file(in.name + "_");
    const bool bilevel = in.kind == kBilevel || in.kind == kBilevelMb;
    struct Copy {
      const char* label;
      const char* prog;
      std::vector<std::string> opts;
      const char* check;
      std::vector<Kind> kinds = {};  // empty: every kind
    };
    const std::vector<Copy> copies = {
        {"pixcopy", "pixcopy", {}, "same"},
        {"pixcopy-lzw", "pixcopy", {"-c", "lzw"}, "same"},
        {"pixcopy-none", "pixcopy", {"-c", "none"}, "same"},
        // Pixels moved between layouts, the codec kept.
        {"pixcopy-tiles", "pixcopy", {"-t"}, "same"},
        {"pixcopy-planes", "pixcopy", {"-p", "separate"}, "same", {kRgb8, kRgb16}},
        {"pixcopy-contig", "pixcopy", {"-p", "contig"}, "same", {kRgb8, kRgb16}},
        {"pixtrim", "pixtrim", {}, "same"},
        {"pixtrim-R90", "pixtrim", {"-R", "90"}, "rot90"},
        {"pixgray", "pixgray", {}, "grey-model", {kRgb8, kPalette8, kYcbcr8}},
        {"pixtruecolor", "pixtruecolor", {}, "colours", {kPalette8}},
        {"pixhalftone", "pixhalftone", {}, "dither", {kGrey8}},
        {"pixquant", "pixquant", {}, "quant-model", {kRgb8, kYcbcr8}},
        {"pixluma", "pixluma", {}, "luma-model"},
        {"pixflatten", "pixflatten", {}, "flatten-model"},
    };
    for (const Copy& c : copies) {
      if (!c.kinds.empty() && std::find(c.kinds.begin(), c.kinds.end(), in.kind) == c.kinds.end()) continue;
      if (c.prog == std::string("pixquant") && in.layout == kPlanes) continue;  // contiguous RGB only
      if (c.opts == std::vector<std::string>{"-t"} && in.codec->stripsOnly && !in.handmade) continue;
      const std::string out = base + c.label + ".tif";
      std::vector<std::string> args = c.opts;
      args.push_back(in.path);
      args.push_back(out);
      if (!ran(c.label, c.prog, args, in)) continue;
      // pixtrim writes an old-style JPEG input as JPEG unless told otherwise.
      const bool toJpeg = c.prog == std::string("pixtrim") && in.codec->compression == COMPRESSION_OJPEG;
      expect(c.check, c.label, out, in, toJpeg ? "lossy" : ""), ++n;
      if (toJpeg) {
        std::vector<std::map<int, std::string>> tags = tifffileTags(out);
        EXPECT_TRUE(!tags.empty() && tags[0][TIFFTAG_COMPRESSION] == "7") << c.label << " " << in.name;
      } else if (in.handmade && c.opts.empty() &&
                 (c.prog == std::string("pixcopy") || c.prog == std::string("pixtrim"))) {
        // Keeping a codec the library cannot write means an uncompressed
        // copy and a warning that names the codec.
        const TIFFCodec* codec = TIFFFindCODEC(in.codec->compression);
        EXPECT_NE(last.err.find(std::string(codec ? codec->name : "?") + " compression can be read but not written"),
                  std::string::npos)
            << c.label << " " << in.name << ": " << last.describe();
        std::vector<std::map<int, std::string>> tags = tifffileTags(out);
        EXPECT_TRUE(!tags.empty() && tags[0][TIFFTAG_COMPRESSION] == "1")
            << c.label << " " << in.name << ": Compression " << (tags.empty() ? "?" : tags[0][TIFFTAG_COMPRESSION]);
        if (c.prog == std::string("pixcopy")) {
          // Once per run, however many images of that codec it copies.
          const std::string twice = base + "twice.tif";
          RunResult r = run("pixcopy", {in.path, in.path, twice});
          size_t warnings = 0;
          for (size_t at = r.err.find("can be read but not written"); at != std::string::npos;
               at = r.err.find("can be read but not written", at + 1))
            ++warnings;
          EXPECT_TRUE(r.status == 0 && warnings == 1 && tifffileTags(twice).size() == 2)
              << "pixcopy of " << in.name << " twice: " << r.describe();
        }
      }
    }
    if (ran("pixburst", "pixburst", {in.path, base + "burst"}, in)) expect("burst", "pixburst", base + "burst", in), ++n;
    if (fileExists(base + "pixcopy-none.tif")) {
      RunResult r = run("pixdiff", {in.path, base + "pixcopy-none.tif"});
      EXPECT_EQ(r.status, 0) << "pixdiff " << in.name << " against its -c none copy: " << r.describe() << r.out;
    }
    for (const char* prog : {"pixdesc", "pixwalk"}) {
      RunResult r = run(prog, prog == std::string("pixdesc") ? std::vector<std::string>{"-d", in.path}
                                                              : std::vector<std::string>{in.path});
      EXPECT_EQ(r.status, 0) << prog << " " << in.name << ": " << r.describe();
    }
    {
      // A tag edited in place leaves the pixels, and everything the codec
      // needs to decode them, as they were.
      const std::string tagged = base + "tagged.tif";
      writeFile(tagged, readFile(in.path));
      if (ran("pixtagedit", "pixtagedit", {"-s", "Software", "codec matrix", tagged}, in)) {
        expect("same", "pixtagedit", tagged, in), ++n;
        std::vector<std::map<int, std::string>> tags = tifffileTags(tagged);
        EXPECT_TRUE(!tags.empty() && tags[0][TIFFTAG_SOFTWARE] == "codec matrix") << "pixtagedit " << in.name;
      }
    }
    if (kKinds[in.kind].bps == 16) {
      // pixdoc writes 8-bit samples only and says so.
    } else if (ran("pixdoc", "pixdoc", {"-o", base + "doc.pdf", in.path}, in)) expect("pdf", "pixdoc", base + "doc.pdf", in), ++n;
    for (const char* level : {"-1", "-2", "-3"}) {
      const std::string out = base + "post" + level + ".ps";
      if (ran(std::string("pixpost") + level, "pixpost", {level, "-O", out, in.path}, in))
        expect("ps", std::string("pixpost") + level, out, in), ++n;
    }
    if (bilevel) {
      if (ran("thumbnail", "thumbnail", {in.path, base + "thumb.tif"}, in))
        expect("thumb", "thumbnail", base + "thumb.tif", in), ++n;
      // The fixtures carry no resolution: printed at 200 dpi, where the
      // printed scale is exact, every pixel can be compared.
      const uint16_t cc = in.codec->compression;
      RunResult r = cc == COMPRESSION_CCITTFAX3 || cc == COMPRESSION_CCITTFAX4 ? run("pixccittpost", {"-x", "200", "-y", "200", in.path}) : RunResult{};
      if (r.status == -1 && r.signal == 0) {
      } else if (r.status == 0) {
        writeFile(base + "ccitt.ps", r.out);
        expect("ccittps", "pixccittpost", base + "ccitt.ps", in), ++n;
      } else if (r.signal || r.err.empty() || !knownRefusal("pixccittpost", in.name, r.err)) {
        if (r.signal || r.err.empty()) ADD_FAILURE() << "pixccittpost " << in.name << ": " << r.describe();
        else std::printf("refusal: pixccittpost %s: %s", in.name.c_str(), r.err.c_str());
      }
    }
  }
  const std::string list = d.file("manifest.tsv");
  writeFile(list, manifest.str());
  RunResult o = shell("/usr/bin/python3 " + quote(oraclePath("codecmatrix_check.py")) + " " + quote(list),
                      1500);
  ASSERT_EQ(o.status == 0 || o.status == 1, true) << o.describe();
  int bad = 0;
  std::vector<const Fault*> faultsSeen;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("FAIL ", 0) == 0) {
      bool known = false;
      for (const Fault& f : kKnownFaults)
        if (line.rfind(std::string("FAIL ") + f.program + " ", 0) == 0 && line.find(f.input) != std::string::npos) {
          std::printf("known fault: %s\n  (%s)\n", line.c_str() + 5, f.fault);
          faultsSeen.push_back(&f);
          known = true;
        }
      if (!known) ADD_FAILURE() << line, ++bad;
    }
  for (const Fault& f : kKnownFaults)
    if (std::find(faultsSeen.begin(), faultsSeen.end(), &f) == faultsSeen.end())
      std::printf("known fault gone: %s %s\n", f.program, f.input);
  std::istringstream said(o.err);
  for (std::string line; std::getline(said, line);)
    if (line.rfind("near ", 0) == 0) std::printf("%s\n", line.c_str());
  const size_t summary = o.out.rfind("checked");
  std::printf("%zu inputs, %d outputs checked, %d wrong\n%s", inputs.size(), n, bad,
              summary == std::string::npos ? "" : o.out.substr(summary).c_str());
  // A line the oracle skips (or a worker that dies on it) must not pass
  // for a checked output.
  int checked = -1;
  if (summary != std::string::npos) std::sscanf(o.out.c_str() + summary, "checked %d", &checked);
  EXPECT_EQ(checked, listed) << o.describe();
}
