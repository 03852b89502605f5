// Private declarations of pixtrim, all in namespace pixtrim: the selection,
// page, image and dump records the steps pass each other, the option
// settings (read-only after parsing), and the routines one source file
// offers another.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "common/blockwrite.h"
#include "common/compress.h"
#include "common/dirsetup.h"
#include "common/metadata.h"
#include "common/memory.h"
#include "common/opening.h"

namespace pixtrim {

// ------------------------------------------------------------ constants

constexpr int MAX_REGIONS = 8;
constexpr int MAX_SECTIONS = 32;
constexpr int MAX_IMAGES = 2048;  // also the list value meaning "last"

constexpr uint16_t IMGMODE_COMPOSITE = 0;
constexpr uint16_t IMGMODE_SEPARATE = 1;

constexpr uint16_t EXPORT_COMBINED = 0;
constexpr uint16_t EXPORT_DIVIDED = 1;
constexpr uint16_t EXPORT_IMAGE = 2;
constexpr uint16_t EXPORT_MULTIPLE = 3;
constexpr uint16_t EXPORT_SEPARATED = 4;

constexpr uint16_t CROPMODE_MARGINS = 0x01;
constexpr uint16_t CROPMODE_WIDTH = 0x02;
constexpr uint16_t CROPMODE_LENGTH = 0x04;
constexpr uint16_t CROPMODE_ZONES = 0x08;
constexpr uint16_t CROPMODE_REGIONS = 0x10;
constexpr uint16_t CROPMODE_ROTATE = 0x20;
constexpr uint16_t CROPMODE_MIRROR = 0x40;
constexpr uint16_t CROPMODE_INVERT = 0x80;

constexpr uint16_t EDGEREF_TOP = 1;
constexpr uint16_t EDGEREF_LEFT = 2;
constexpr uint16_t EDGEREF_BOTTOM = 3;
constexpr uint16_t EDGEREF_RIGHT = 4;

constexpr uint16_t MIRRORAXIS_HORIZ = 1;
constexpr uint16_t MIRRORAXIS_VERT = 2;
constexpr uint16_t MIRRORAXIS_BOTH = 3;

constexpr uint16_t INVERTMODE_DATA = 10;
constexpr uint16_t INVERTMODE_DATA_AND_TAG = 11;

constexpr uint32_t PAGEMODE_RESOLUTION = 1;
constexpr uint32_t PAGEMODE_PAPERSIZE = 2;
constexpr uint32_t PAGEMODE_MARGINS = 4;
constexpr uint32_t PAGEMODE_ROWSCOLS = 8;

constexpr unsigned PAGEORIENT_PORTRAIT = 1;
constexpr unsigned PAGEORIENT_LANDSCAPE = 2;
constexpr unsigned PAGEORIENT_AUTO = 16;

constexpr int DUMPFORMAT_NONE = 0;
constexpr int DUMPFORMAT_TEXT = 1;
constexpr int DUMPFORMAT_RAW = 2;

// Every buffer the bit-level routines read ends with this many zeroed
// bytes, so that no sample window can reach past its allocation.
constexpr uint64_t kSlack = 8;

// Largest pixel count along one axis that user lengths may convert to.
constexpr double kMaxUserPixels = 2147483648.0;  // 2^31

// ------------------------------------------------------------ records

struct region {
  uint32_t x1, x2, y1, y2;
  uint32_t width, length;
  uint64_t buffsize;
  pix::GeoRef geo;  // of this selection once extracted and transformed
};

struct zone {
  int position;
  int total;
};

struct coordpairs {
  double X1, X2, Y1, Y2;
};

struct crop_mask {
  double width, length;
  double margins[4];  // top, left, bottom, right
  uint32_t combined_width, combined_length;
  uint64_t bufftotal;
  uint16_t img_mode, exp_mode, crop_mode, res_unit, edge_ref, rotation, mirror, photometric;
  uint16_t selections;
  uint16_t regions;
  region regionlist[MAX_REGIONS];
  uint16_t zones;
  zone zonelist[MAX_REGIONS];
  coordpairs corners[MAX_REGIONS];
  pix::GeoRef geo;  // of the composite or the whole image once transformed
};

struct pagedef {
  char name[16];
  double width, length;
  double hmargin, vmargin;
  double hres, vres;
  uint32_t mode;
  uint16_t res_unit;
  unsigned rows, cols;
  unsigned orient;
};

struct pageseg {
  uint32_t x1, x2, y1, y2;
  int position, total;
  uint64_t buffsize;
};

// A growable block: `size` is what was allocated for the data (the slack
// comes on top), so that whoever replaces the block also replaces the size.
struct buffinfo {
  uint64_t size;
  uint8_t* buffer;
};

struct image_data {
  float xres, yres;
  uint32_t width, length;
  uint16_t res_unit, bps, spp, planar, photometric, orientation, adjustments;
  // Set by the loader: JPEG YCbCr data are delivered as RGB.
  bool rgb_from_ycbcr;
  // The input's georeferencing, moved with the orientation correction.
  pix::GeoRef geo;
  uint32_t input_rowsperstrip;
  // The part of the image the read buffer holds: its first column and row
  // and its size (the whole image unless a window was read).
  uint32_t buf_x0, buf_y0, buf_width, buf_length;
};

struct offset {
  uint32_t tmargin, lmargin, bmargin, rmargin;
  uint32_t crop_width, crop_length;
  uint32_t startx, endx, starty, endy;
};

struct dump_opts {
  int debug;
  int format;
  int level;
  char mode[4];
  std::string infilename;
  std::string outfilename;
};

// What the loader reads of an image: the rectangle that holds every
// selection (the read buffer holds it alone), and the selections, whose
// strips and tiles alone are decoded.
struct read_window {
  uint32_t x1, x2, y1, y2;
  const region* selections;
  int count;
};

// ------------------------------------------------------------ option settings (options.cpp)

// Set once by process_command_opts, read by every step. The crop, page and
// dump records are the parsed ones; each run works on copies of the crop
// and page records, which the geometry steps fill in image by image.
struct Settings {
  bool ignore = false;  // -i
  int outtiled = -1;    // -s 0, -t/-w/-l 1; -1: the first image written decides
  pix::OutputDefaults defaults{0xFFFF, 0, 0, 0, 0, pix::CompressChoice{0xFFFF, 0xFFFF, 100, -1, 0xFFFFFFFFu}};
  char output_mode[10] = "w";
  unsigned imagelist[MAX_IMAGES + 1] = {};
  unsigned image_count = 0;
  crop_mask crop{};
  pagedef page{};
  dump_opts dump{};
};
extern const Settings& settings;

void initImageData(image_data* img);
void initCropMasks(crop_mask* cps);
void initPageSetup(pagedef* pg);
// What parsing the command line asks of main: go on; print the usage text
// and end with 255; end with 255 after the messages of a rejected option
// (printed); end with 0 after the version report (printed).
enum class OptionStatus { Ok, Usage, Refused, Version };
// Parses the command line into the settings; nothing is opened.
OptionStatus process_command_opts(int argc, char** argv);
// The usage text to standard error.
void printUsage();

// ------------------------------------------------------------ buffers and bits (bits.cpp)

// Makes `b` hold at least `size` data bytes plus the zeroed slack; `clear`
// zeroes the data as well. Returns false when the size is too large or the
// memory cannot be had (the old block is then released).
bool growBuffer(buffinfo& b, uint64_t size, bool clear);
void releaseBuffer(buffinfo& b);
// A fresh zeroed block of `size` data bytes plus slack, or null.
uint8_t* allocZeroedBlock(uint64_t size);

// Row size of `cols` pixels in the canonical layout.
inline uint64_t rowBytes(uint64_t cols, uint32_t spp, uint32_t bps) { return pix::packedRowBytes(cols, spp, bps); }

using pix::combinePlanes;
using pix::copyBits;
using pix::extractSamplePlane;
using pix::getBits;
using pix::putBits;

// ------------------------------------------------------------ dumps (dump.cpp)

void dump_info(FILE* dumpfile, int format, const char* prefix, const char* msg, ...)
    __attribute__((format(printf, 4, 5)));
int dump_data(FILE* dumpfile, int format, const char* dump_tag, const uint8_t* data, uint64_t count);
int dump_buffer(FILE* dumpfile, int format, uint32_t rows, uint32_t width, uint32_t row,
                const uint8_t* buff);
// The dump files of the image being processed, or null: a tracing sink
// that dump.cpp alone opens and closes, read wherever a step traces.
FILE* dumpIn();
FILE* dumpOut();
// Opens the per-image dump files; false when one cannot be opened.
bool openDumpFiles(const char* inputName);
// Closes them at the end of the run; false when any dump write failed.
bool closeDumpFiles(const char* outputName);

// ------------------------------------------------------------ loading (load.cpp)

// The mode inputs are opened with, by the caller and by the workers that
// decode blocks beside it: unmapped, so that the mapped file does not add
// to the memory the run holds.
constexpr const char* kInputMode = "rm";
// Reads the image properties of the current directory into `img` (steps
// before any pixel is read). False after a message.
bool loadImageInfo(TIFF* in, image_data* img, int* jpegcolormode);
// Reads the pixels of the current directory into `readbuf`: the whole
// image, or with `win` its rectangle alone, from the strips and tiles that
// touch a selection (img->buf_* say which part it holds). False after a
// message. `errors` is the input's error count: errors reported while the
// pixels are decoded fail the read unless -i. `path` is the file `in`
// reads, on which workers open handles of their own to decode blocks
// beside the caller (null: the caller decodes them all).
bool loadImage(TIFF* in, image_data* img, buffinfo& readbuf, const read_window* win, const unsigned long* errors,
               const char* path);

// ------------------------------------------------------------ decoding beside the caller (decode.cpp)
//
// On the shared runner (common/fetchahead.h): this is pixtrim's view of it,
// with its slot buffer and what a fetch left for the judge.

// How a strip or tile is stored, as far as reading it goes: uncompressed
// ones are read at their nominal size whatever their byte count says.
enum class Stored : uint8_t { Whole, Sparse, Short };

// What fetching one block left for the judge: for each plane looked at, in
// order, how it is stored and what its read returned.
struct PlaneRead {
  Stored stored = Stored::Whole;
  tmsize_t got = 0;
};
struct Fetched {
  uint32_t planes = 0;
  PlaneRead plane[8] = {};
};

// Blocks to decode (`count` jobs, in the order one handle reads them).
// `fetch` reads job `job` with handle `h` into `slot` (`slotBytes` plus
// the slack; it may also write the caller's buffer where no other job
// does) and says what happened; it only calls the library and prints
// nothing itself. `consume` then prints the caller's own messages about
// the job, places its pixels and returns false to stop. Each job is
// fetched and consumed in turn on `in` with the caller's `slot`, or,
// where there are several processors and handles can be opened on `path`,
// fetched on workers and consumed on the calling thread in job order, with
// the messages of each job printed through `in` before its consume.
struct FetchJobs {
  TIFF* in;
  const char* path;
  uint32_t count;
  uint8_t* slot;
  uint64_t slotBytes;
  void (*fetch)(const void* user, TIFF* h, uint32_t job, uint8_t* slot, Fetched* f);
  bool (*consume)(const void* user, uint32_t job, const uint8_t* slot, const Fetched& f);
  const void* user;
};
bool runFetchJobs(const FetchJobs& jobs);

// ------------------------------------------------------------ geometry (geometry.cpp)

bool computeInputPixelOffsets(crop_mask* cps, image_data* img, offset* off);
bool getCropOffsets(image_data* img, crop_mask* cps);
bool computeOutputPixelOffsets(crop_mask* cps, image_data* img, pagedef* pg, pageseg* sects);

// ------------------------------------------------------------ extraction (extract.cpp)

bool processCropSelections(image_data* img, crop_mask* cps, buffinfo& readbuf, buffinfo* seg_buffs);
bool createCroppedImage(image_data* img, crop_mask* cps, buffinfo& readbuf, buffinfo& cropbuf);
bool createImageSection(uint64_t sectsize, buffinfo& sectbuf);
bool extractImageSection(image_data* img, pageseg* section, const uint8_t* src_buff,
                        uint32_t src_width, uint8_t* sect_buff);

// ------------------------------------------------------------ transforms (rotate.cpp)

// `buf` is replaced by the rotation; its size follows.
bool correct_orientation(image_data* img, buffinfo& buf);
bool rotateImage(uint16_t rotation, image_data* img, uint32_t* img_width, uint32_t* img_length,
                buffinfo& buf);
bool mirrorImage(uint16_t spp, uint16_t bps, uint16_t mirror, uint32_t width, uint32_t length,
                uint8_t* ibuff);
// True for one sample of grey or bilevel data, the only images -I can
// invert or relabel; false after a message.
bool invertible(uint16_t photometric, uint16_t spp);
bool invertImage(uint16_t photometric, uint16_t spp, uint16_t bps, uint32_t width, uint32_t length,
                uint8_t* work_buff);

// ------------------------------------------------------------ output (output.cpp)

// Results of the writers, mapped to exit statuses by main.
enum class WriteResult { Ok, OpenFailed, Failed };

struct output_state {
  pix::TiffPtr out;
  std::string outname;   // the output operand
  uint32_t page;         // page counter of the open file
  // Device and inode of every input file, so that no output replaces one.
  std::vector<std::pair<uint64_t, uint64_t>>* inputs;
  int outtiled;          // settings.outtiled, then fixed by the first image written
  int pageNum;           // next section page number; -1 = copy, not renumber
  // JPEG output of RGB data: once a JPEG input has been read, its data
  // came as RGB and the output colour mode follows.
  int jpegcolormode;
  int fileCounter;       // numbered files of the run, all inputs together
  std::string openName;  // the file `out` writes
  bool holdsImage = false;  // it holds an image: appended to, or one written
};

bool update_output_file(output_state& os, int autoindex);
WriteResult writeSelections(TIFF* in, output_state& os, crop_mask* cps, image_data* img, buffinfo* seg_buffs,
                    uint32_t total_pages);
bool writeCroppedImage(TIFF* in, output_state& os, image_data* img, uint32_t width, uint32_t length,
                      uint8_t* crop_buff, uint32_t pagenum, uint32_t total_pages, const pix::GeoRef* geo);
bool writeImageSections(TIFF* in, output_state& os, image_data* img, pagedef* pg, pageseg* sects,
                       const uint8_t* src_buff, uint32_t src_width, buffinfo& sectbuf, const pix::GeoRef& srcGeo);
// True when `name` is the same file as one of the inputs (reported).
bool isInputFile(const output_state& os, const char* name);
// A failed write leaves a half-built directory: drop it so closing does
// not write it, and close the file.
void abandonOutput(output_state& os);

}  // namespace pixtrim
