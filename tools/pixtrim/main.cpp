// pixtrim: crops, sections, inverts, mirrors and rotates the images of TIFF
// files, and writes combined or separate results to one or numbered files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/stdstreams.h"
#include "common/memory.h"
#include "common/opening.h"
#include "common/guards.h"
#include "pixtrim.h"

namespace pixtrim {

namespace {

// ------------------------------------------------------------ exit statuses

enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,   // image number or output file problem
  kExitUsage = -1,    // 255: options; also load, geometry, extraction, write
  kExitInput = -3,    // 253
};
constexpr int kExitFailed = kExitUsage;

// The limit itself passes: run refuses a name only when it is longer, so 1008 characters are
// accepted and 1009 end the run with status 1 before an input is read.
constexpr size_t kMaxOutputName = 1008;

// What a run carries from one image to the next: the output, the buffers
// it reuses, the crop and page records the geometry steps fill in, and the
// image being processed.
struct RunState {
  output_state os;
  buffinfo readbuf{}, cropbuf{}, sectbuf{};
  crop_mask crop{};
  pagedef page{};
  pageseg sections[MAX_SECTIONS] = {};
  buffinfo seg_buffers[MAX_SECTIONS] = {};
  image_data image{};
  unsigned long inputErrors = 0;  // the library's errors on the inputs
  bool severalInputs = false;
  bool outputNamed = false;  // the output operand has a file to be written
};

// The rows and columns the selections of the image need.
read_window selectionWindow(const crop_mask* cps) {
  read_window w{UINT32_MAX, 0, UINT32_MAX, 0, cps->regionlist, cps->selections};
  for (int i = 0; i < cps->selections; i++) {
    const region& r = cps->regionlist[i];
    w.x1 = std::min(w.x1, r.x1);
    w.x2 = std::max(w.x2, r.x2);
    w.y1 = std::min(w.y1, r.y1);
    w.y2 = std::max(w.y2, r.y2);
  }
  return w;
}

// One image: load, correct the orientation, select, transform, write.
// `path` is the file `in` reads, which the loader's workers open again.
int processImage(TIFF* in, const char* path, RunState& rs, const char* inputName, uint32_t dirnum,
                 uint32_t total_pages) {
  crop_mask& crop = rs.crop;
  image_data& image = rs.image;
  if (settings.dump.format != DUMPFORMAT_NONE && !openDumpFiles(inputName)) return kExitFailed;
  if (settings.dump.debug) TIFFError("main", "Reading image %4u of %4u total pages.", dirnum + 1, total_pages);

  if (!loadImageInfo(in, &image, &rs.os.jpegcolormode)) {
    TIFFError("main", "Unable to load source image");
    return kExitFailed;
  }
  // The georeferencing follows every move of the pixels to each output.
  image.geo = pix::readGeoRef(in);
  // Where no orientation correction moves the pixels first, the geometry
  // is known before reading, and only what the selections need is read.
  bool geometryDone = false;
  read_window win{};
  const read_window* winp = nullptr;
  if (image.adjustments == 0 && !(dumpIn() && settings.dump.level == 2)) {
    if (!getCropOffsets(&image, &crop)) {
      TIFFError("main", "Unable to define crop regions");
      return kExitFailed;
    }
    geometryDone = true;
    if (crop.selections > 0) {
      win = selectionWindow(&crop);
      winp = &win;
    }
  }
  if (!loadImage(in, &image, rs.readbuf, winp, &rs.inputErrors, path)) {
    TIFFError("main", "Unable to load source image");
    return kExitFailed;
  }
  if (image.adjustments != 0) {
    if (!correct_orientation(&image, rs.readbuf)) TIFFError("main", "Unable to correct image orientation");
    // The whole image was read, and now stands as it is shown.
    image.buf_x0 = image.buf_y0 = 0;
    image.buf_width = image.width;
    image.buf_length = image.length;
  }
  if (!geometryDone && !getCropOffsets(&image, &crop)) {
    TIFFError("main", "Unable to define crop regions");
    return kExitFailed;
  }

  if (crop.selections > 0) {
    if (!processCropSelections(&image, &crop, rs.readbuf, rs.seg_buffers)) {
      TIFFError("main", "Unable to process image selections");
      return kExitFailed;
    }
  } else if (!createCroppedImage(&image, &crop, rs.readbuf, rs.cropbuf)) {
    TIFFError("main", "Unable to create output image");
    return kExitFailed;
  }

  if (rs.page.mode == 0) {
    if (crop.selections > 0) {
      WriteResult st = writeSelections(in, rs.os, &crop, &image, rs.seg_buffers, total_pages);
      if (st == WriteResult::OpenFailed) return kExitFailure;
      if (st != WriteResult::Ok) {
        abandonOutput(rs.os);
        return kExitFailed;
      }
      return kExitOk;
    }
    if (!update_output_file(rs.os, crop.exp_mode)) return kExitFailure;
    if (!writeCroppedImage(in, rs.os, &image, crop.combined_width, crop.combined_length, rs.cropbuf.buffer,
                          rs.os.page, total_pages, &crop.geo)) {
      TIFFError("main", "Unable to write new image");
      abandonOutput(rs.os);
      return kExitFailed;
    }
    return kExitOk;
  }

  // Page sections are cut from what would otherwise be written: the
  // composite of the selections, or the whole transformed image.
  const uint8_t* src = crop.selections > 0 ? rs.seg_buffers[0].buffer : rs.cropbuf.buffer;
  if (!computeOutputPixelOffsets(&crop, &image, &rs.page, rs.sections)) {
    TIFFError("main", "Unable to compute output section data");
    return kExitFailed;
  }
  if (!update_output_file(rs.os, crop.exp_mode)) return kExitFailure;
  if (!writeImageSections(in, rs.os, &image, &rs.page, rs.sections, src, crop.combined_width, rs.sectbuf,
                          crop.geo)) {
    TIFFError("main", "Unable to write image sections");
    abandonOutput(rs.os);
    return kExitFailed;
  }
  return kExitOk;
}

// The images of one input file: all of them, or those of the list.
// `path` is the file to open, `name` the input as the command line gave it
// ("-" for standard input), for the messages.
int processFile(const char* path, const char* name, RunState& rs) {
  pix::TiffPtr owner(pix::openInput(path, kInputMode, pix::OpenOptions{.errors = &rs.inputErrors}));
  TIFF* in = owner.get();
  if (!in) return kExitInput;
  const uint32_t dircount = TIFFNumberOfDirectories(in);
  // The list applies to each file from its start; its count is lowered to
  // the file's directory count for this file only.
  uint32_t listCount = settings.image_count < dircount ? settings.image_count : dircount;
  uint32_t listPos = 0;
  auto listDirectory = [&](unsigned entry) -> int64_t {
    if (entry == MAX_IMAGES) return static_cast<int64_t>(dircount) - 1;
    return static_cast<int64_t>(entry) - 1;
  };
  int64_t dirnum = 0;
  uint32_t total_pages = dircount;
  if (settings.image_count > 0) {
    dirnum = listDirectory(settings.imagelist[listPos++]);
    total_pages = listCount;
  }
  if (dirnum < 0 || dirnum > static_cast<int64_t>(dircount)) {
    TIFFError(TIFFFileName(in), "Invalid image number %lld, File contains only %u images",
              static_cast<long long>(dirnum + 1), dircount);
    return kExitFailure;
  }
  if (dirnum != 0 && !TIFFSetDirectory(in, static_cast<tdir_t>(dirnum))) {
    TIFFError(TIFFFileName(in), "Error, setting subdirectory at %lld", static_cast<long long>(dirnum));
    return kExitFailure;
  }
  int status = kExitOk;
  for (;;) {
    status = processImage(in, path, rs, name, static_cast<uint32_t>(dirnum), total_pages);
    if (status != kExitOk) {
      // Among several inputs, the messages above do not say which image
      // failed.
      if (rs.severalInputs)
        TIFFError(name, "Image %lld of this file could not be written", static_cast<long long>(dirnum) + 1);
      break;
    }
    if (settings.image_count == 0) {
      if (static_cast<uint64_t>(dirnum) + 1 >= dircount) break;
      dirnum++;
    } else {
      if (listPos >= listCount) break;
      dirnum = listDirectory(settings.imagelist[listPos++]);
    }
    if (dirnum < 0 || !pix::setDirectory(in, static_cast<tdir_t>(dirnum))) {
      TIFFWarning(TIFFFileName(in), "Image %lld cannot be reached; the rest of the list is skipped",
                  static_cast<long long>(dirnum + 1));
      break;
    }
  }
  return status;
}

// True when the export writes one file per image or section, each named
// after the output: standard output can take only one.
bool writesSeveralFiles(const crop_mask& crop, const pagedef& page) {
  if (page.mode != 0) return crop.exp_mode != EXPORT_COMBINED;
  return crop.exp_mode != EXPORT_COMBINED && crop.exp_mode != EXPORT_DIVIDED;
}

// `inSpool` holds the copy of standard input that every "-" input opens (the
// library seeks), `outSpool` the file a "-" output is made in.
int run(int argc, char** argv, RunState& rs, std::vector<std::pair<uint64_t, uint64_t>>& inputs,
        pix::Spool& inSpool, pix::Spool& outSpool) {
  switch (process_command_opts(argc, argv)) {
    case OptionStatus::Ok: break;
    case OptionStatus::Version: return kExitOk;
    case OptionStatus::Refused: return kExitUsage;
    case OptionStatus::Usage: printUsage(); return kExitUsage;
  }
  if (argc - optind < 2) {
    printUsage();
    return kExitUsage;
  }
  initImageData(&rs.image);
  rs.crop = settings.crop;
  rs.page = settings.page;
  const crop_mask& crop = settings.crop;
  if ((settings.page.mode != 0) && crop.img_mode == IMGMODE_SEPARATE &&
      (crop.crop_mode & (CROPMODE_MARGINS | CROPMODE_REGIONS | CROPMODE_LENGTH | CROPMODE_WIDTH | CROPMODE_ZONES))) {
    TIFFError("Page sections are cut from one composite image",
              "use -e combined or -e image with selections and page options");
    TIFFError("For valid options type", "pixtrim -h");
    return kExitFailed;
  }
  const char* const outArg = argv[argc - 1];
  if (std::strlen(outArg) > kMaxOutputName) {
    TIFFError("pixtrim", "Output file name is longer than %zu characters", kMaxOutputName);
    return kExitFailure;
  }
  if (pix::isStdStream(outArg) && writesSeveralFiles(crop, settings.page)) {
    TIFFError("pixtrim", "Standard output takes one file; this export writes one per image or section");
    return kExitFailure;
  }
  // Standard input is copied once, whatever number of "-" inputs name it.
  const char* stdinPath = nullptr;
  for (int i = optind; i < argc - 1 && !stdinPath; i++)
    if (pix::isStdStream(argv[i]) && !(stdinPath = pix::inputPath("pixtrim", argv[i], inSpool))) return kExitInput;
  const char* outName = pix::outputPath("pixtrim", outArg, outSpool);
  if (!outName) return kExitFailure;
  rs.outputNamed = true;
  rs.os.outtiled = settings.outtiled;
  rs.os.jpegcolormode = settings.defaults.compress.jpegcolormode;
  if (argc - optind == 2) rs.os.pageNum = -1;
  rs.severalInputs = argc - optind > 2;
  auto pathOf = [&](const char* arg) { return pix::isStdStream(arg) ? stdinPath : arg; };
  for (int i = optind; i < argc - 1; i++) {
    struct stat st;
    if (stat(pathOf(argv[i]), &st) == 0)
      inputs.emplace_back(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  }
  rs.os.outname = outName;
  for (int i = optind; i < argc - 1; i++) {
    int st = processFile(pathOf(argv[i]), argv[i], rs);
    if (st != kExitOk) return st;
  }
  return kExitOk;
}

// Releases what the run holds; the dump files and the output are closed
// last, so that a failure to finish them still fails the run.
int finish(RunState& rs, int status) {
  releaseBuffer(rs.readbuf);
  releaseBuffer(rs.cropbuf);
  releaseBuffer(rs.sectbuf);
  for (buffinfo& b : rs.seg_buffers) releaseBuffer(b);
  if (settings.dump.format != DUMPFORMAT_NONE && !closeDumpFiles(rs.os.outname.c_str()) && status == kExitOk) {
    TIFFError("main", "Unable to write the dump files");
    status = kExitFailed;
  }
  rs.os.out.reset();
  return status;
}

}  // namespace

}  // namespace pixtrim

int main(int argc, char** argv) {
  std::vector<std::pair<uint64_t, uint64_t>> inputs;
  pix::Spool inSpool, outSpool;
  pixtrim::RunState rs;
  rs.os = pixtrim::output_state{pix::TiffPtr(), std::string(), 0, &inputs, -1, 0, -1, 0, std::string(), false};
  int status = pixtrim::run(argc, argv, rs, inputs, inSpool, outSpool);
  status = pixtrim::finish(rs, status);
  // Standard output gets the file once it is complete, and only then.
  if (status == pixtrim::kExitOk && rs.outputNamed && !pix::finishOutput("pixtrim", argv[argc - 1], outSpool))
    status = pixtrim::kExitFailure;
  return status;
}
