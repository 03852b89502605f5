// Private declarations of pixcopy, shared by its source files: the exit
// statuses, the option settings, the run and copy records, and the
// routines one file offers another. Nothing here is visible outside the
// program.
#pragma once

#include <cstdint>
#include <string>

#include <tiffio.h>

#include "common/compress.h"
#include "common/blockwrite.h"
#include "common/dirsetup.h"
#include "common/memory.h"
#include "common/files.h"

namespace pixcopy {

// ------------------------------------------------------------ exit statuses

enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,        // offset, copy or directory write failed
  kExitUnsupported = -7,   // 249: bias image tiled or not single-sample
  kExitInputBias = -5,     // 251: bias image cannot be opened
  kExitInputList = -4,     // 252: malformed directory list
  kExitInput = -3,         // 253: an input or its first listed directory
  kExitOutput = -2,        // 254: output cannot be opened (also a second -b, output is an input)
  kExitUsage = -1,         // 255: a rejected option or too few names (the usage text)
};

// ------------------------------------------------------------ option settings (options.cpp)

// Set once by parseOptions, read by every step.
struct Settings {
  char comma = ',';                // separator of directory numbers
  bool ignore = false;             // -i: read errors are not fatal
  int outtiled = -1;               // -s 0, -t/-w/-l 1; -1: the first directory copied decides
  bool pageInSeq = false;          // -x
  bool offsetGiven = false;        // -o
  unsigned long long diroff = 0;   // -o value
  std::string mode = "w";          // output open mode
  bool bigtiff = false;            // -8: the library's "8" letter, added at the open
  // -M also reads the inputs opened after it without memory-mapping, so
  // that a run's memory is what it holds, not the size of its inputs.
  const char* inputMode = "r";
  pix::OutputDefaults defaults{0xFFFF, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu,
                               pix::CompressChoice{0xFFFF, 0xFFFF, 75, JPEGCOLORMODE_RGB, 0xFFFFFFFFu}};
};
extern const Settings& settings;

// ------------------------------------------------------------ the run

// What lasts from one directory to the next.
struct Run {
  pix::TiffPtr bias;           // dark frame, open for the whole run
  int outtiled = -1;           // settings.outtiled, then fixed by the first directory
  int pageNum = 0;             // next page number; -1 = copy, not renumber
  // Errors the library reported on any input or the bias image. Some codecs
  // report damaged data as an error yet return the samples they made of it,
  // so a read that returned success can still have failed.
  unsigned long inputErrors = 0;
  // Set when the library refused to place data or a directory past the
  // 4 GiB that classic TIFF offsets can address.
  bool outputTooLarge = false;
  unsigned long written = 0;   // directories written to the output
};

// Parses the command line into the settings; the bias image is opened on
// the way, into `run`. kExitOk to go on, or an exit status (kExitUsage
// after the usage text or a message on a rejected option), before
// anything is written.
int parseOptions(int argc, char** argv, Run* run);

// ------------------------------------------------------------ image lists (imagelist.cpp)

enum class ListResult { Positioned, Done, Malformed };

// `*imageSpec` points at a separator followed by a directory number, or at
// the end of the list. Positions `tif` on that directory.
ListResult nextSrcImage(TIFF* tif, const char** imageSpec);
// Opens the file of an input specification and positions it on the first
// listed directory. On return `*imageSpec` is the rest of the list or null.
TIFF* openSrcImage(const char** imageSpec, Run* run, ListResult* why);
// Opening the output for writing (or appending) while it is also an input
// would destroy the user's data before it is read.
bool outputIsAnInput(const char* outName, char** inputs, int ninputs, TIFF* bias);

// ------------------------------------------------------------ one directory (directory.cpp)

// Sets up the output directory from the current input directory and copies
// its pixels. False after a message.
bool copyDirectory(TIFF* in, TIFF* out, Run* run);

// ------------------------------------------------------------ copy strategies (strategies.cpp)

// One directory's copy: both sides, the geometry, and the output strip
// height the strip-for-strip copy compares with the input's.
struct Copy {
  TIFF* in;
  TIFF* out;
  TIFF* bias;  // null without -b
  uint32_t length, width;
  uint16_t spp;
  uint32_t rowsperstrip;
};
using copyFunc = bool (*)(const Copy& c);
// A layout copy: done, failed after its message, or not for this geometry
// (nothing read or written).
enum class BandResult { Copied, Failed, NotApplicable };

// The routine that moves the pixels for the two layouts, or null after a
// message on standard error.
copyFunc pickCopyFunc(const Copy& c, uint16_t config, uint16_t bitspersample);

uint16_t bitsPerSample(TIFF* tif);
// Bytes per sample of the separate-plane routines, which pickCopyFunc sends
// only images whose samples are whole bytes.
inline uint32_t sampleBytes(TIFF* tif) { return bitsPerSample(tif) / 8; }

// a * b <= limit, with no wrap-around in the product: sizes here come from
// the file's geometry.
inline bool fits(uint64_t a, uint64_t b, uint64_t limit) {
  uint64_t n;
  return pix::checkedSize({a, b}, &n, limit);
}

// Zero-filled, so that data lost to an ignored read error or the padding of
// edge tiles never carries stale heap bytes into the output.
inline pix::TiffBuf zalloc(uint64_t n) {
  return n == 0 || n > pix::kMaxAlloc ? pix::TiffBuf() : pix::allocZeroed(static_cast<tmsize_t>(n));
}

// Rows of the contiguous buffer moved to and from separate planes.
void cpContigBufToSeparateBuf(uint8_t* out, const uint8_t* in, uint32_t rows, uint32_t cols, uint64_t outskew,
                              uint64_t inskew, uint16_t spp, uint32_t bytes_per_sample);
void cpSeparateBufToContigBuf(uint8_t* out, const uint8_t* in, uint32_t rows, uint32_t cols, uint64_t outskew,
                              uint64_t inskew, uint16_t spp, uint32_t bytes_per_sample);
void cpStripToTile(uint8_t* out, const uint8_t* in, uint32_t rows, uint64_t cols, uint64_t outskew,
                   uint64_t inskew);

// The writers' record for the output side of a copy.
pix::BlockTarget blockTarget(const Copy& c);

// ------------------------------------------------------------ whole-image and banded copies

// Input tile geometry, checked against the tile buffer and the buffer of
// image rows it is copied to: rows of iw bytes in the image, tile rows of
// tw_b bytes. Separate planes step b-byte samples through whole pixels.
struct TileSetup {
  uint32_t tw = 0, tl = 0;
  tmsize_t tilesize = 0;
  pix::TiffBuf tilebuf;
  uint64_t iw = 0, tw_b = 0;
  uint32_t b = 0;
};
bool setupTiles(TIFF* tif, bool separate, uint64_t bufsize, uint32_t imagelength, uint32_t imagewidth,
                uint16_t spp, TileSetup* t);
bool tileSize(TIFF* tif, uint32_t* tw, uint32_t* tl);
// The input tile row that starts at `row`, decoded into image rows of t.iw
// bytes at `dst`; separate planes: only `plane` unless it is -1.
bool readContigTileRow(TIFF* in, TileSetup& t, uint32_t length, uint32_t width, uint64_t row, uint8_t* dst);
bool readSeparateTileRow(TIFF* in, TileSetup& t, uint32_t length, uint32_t width, uint16_t spp, int plane,
                         uint64_t row, uint8_t* dst);

// The four input layouts; readers fill a buffer of whole image rows.
enum class Layout { ContigStrips, SeparateStrips, ContigTiles, SeparateTiles };
using readFunc = bool (*)(const Copy& c, uint8_t* buf, uint64_t bufsize);
// wholeimage.cpp
readFunc wholeImageReader(Layout from);
bool cpImage(const Copy& c, readFunc fin);
// banded.cpp
BandResult cpBanded(const Copy& c, Layout from);

// ------------------------------------------------------------ the block engine (pipe.cpp)

// One output row (of plane `sample` for separate planes) at a time, read on
// the calling thread in the order the rows are written; `state` is the row
// function's own.
struct RowCopy {
  const Copy* c = nullptr;
  bool (*row)(RowCopy* rc, uint32_t row, uint16_t sample, uint8_t* dst) = nullptr;
  void* state = nullptr;
  // set by pipeRows: the output's row size and strips, and whether the
  // input's sparse strips stay missing
  tmsize_t outLine = 0;
  uint32_t rps = 0, perPlane = 0;
  bool keepSparse = false;
};

// The rows a layout copy cuts its output blocks from: `fill` puts image
// rows y0 .. y0 + n - 1 into `band` (`stride` bytes apart), of plane
// `plane` where each plane is read in a pass of its own (planePasses), else
// -1; false after its message. `rows` is the band's height (the whole image
// for the whole-image copy).
struct BandFeed {
  bool (*fill)(void* user, int plane, uint8_t* band, uint32_t y0, uint32_t n) = nullptr;
  void* user = nullptr;
  uint8_t* band = nullptr;
  uint64_t stride = 0;
  uint32_t rows = 0;
  bool planePasses = false;
  // Where the input's tiles are the output's, they may be read on the
  // workers instead, each straight from its own input tile.
  bool tilesDirect = false;
};

// The strip-for-strip copy (a strip that holds nothing stays missing with
// keepSparse), the scanline copies and the layout copies, each block
// encoded on the workers. pipeBands: NotApplicable when its blocks would
// not be the one-thread writer's (that writer then runs).
bool pipeDecodedStrips(const Copy& c, bool keepSparse);
bool pipeRows(RowCopy* rc);
BandResult pipeBands(const Copy& c, BandFeed* feed);

// Whether the copies between layouts go a band at a time (bandchoice.cpp)
// or whole images only (the reference build of the tests links another).
extern const bool kBanded;

}  // namespace pixcopy
