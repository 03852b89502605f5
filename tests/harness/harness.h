// Test harness shared by every program's tests: running a program as a user
// would, generating TIFF fixtures of any layout, and reading images back
// through the library and through an independent decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

namespace pixtest {

// ---------------------------------------------------------------- running

struct RunResult {
  int status = -1;       // exit status 0..255; -1 when killed by a signal
  int signal = 0;        // the signal, when killed
  bool timedOut = false;
  long maxRssKb = 0;     // the program's peak resident memory
  std::string out;       // standard output
  std::string err;       // standard error

  // "status 1, stderr: ..." for assertion messages.
  std::string describe() const;
};

struct RunOptions {
  std::string stdinData;        // fed to standard input
  std::string stdinFile;        // or a file opened as standard input
  bool stdoutToPipe = false;    // standard output is a pipe (not seekable)
  std::string cwd;              // working directory
  int timeoutSeconds = 120;
  bool oneCpu = false;          // the program pinned to the first processor
                                // this process may run on (as taskset -c
                                // would), so the threaded ones run sequentially
};

// Runs a program of the suite (found in the build's tools directory) with
// the given arguments. Any sanitizer report in its standard error is a test
// failure, reported here so that no caller can forget it.
RunResult run(const std::string& prog, const std::vector<std::string>& args,
              const RunOptions& opt = {});

// Runs any command line through /bin/sh -c (for oracles and peers).
RunResult shell(const std::string& command, int timeoutSeconds = 300);

// Path of a built program, a corpus file, or an oracle script.
std::string programPath(const std::string& prog);
std::string corpusPath(const std::string& name);
std::vector<std::string> corpusFiles(const std::string& suffix);  // e.g. ".tif"
std::string oraclePath(const std::string& script);
std::string python();  // the interpreter that has tifffile, numpy and Pillow

// A fresh directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  // The directory's name holds `tag` (letters, digits, '-' and '_'), before
  // the random part: tests give it placeholder words such as "X" or "IN" to
  // prove that their substitutions never match a path they inserted.
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
std::string hexBytes(const std::string& hex);  // "49 49 2a 00" -> bytes

// Replaces every placeholder of `subs` in `s` in one pass from left to right
// (the first key that matches at a position wins); inserted text is never
// searched again, so a value that contains a key cannot loop or be rewritten.
std::string substitute(const std::string& s,
                       const std::vector<std::pair<std::string, std::string>>& subs);

// ---------------------------------------------------------------- images

// A decoded image in one canonical layout: rows top to bottom, samples
// interleaved, each row padded to a whole byte. Samples of 8, 16, 32 or 64
// bits are in host byte order; other depths are packed MSB first.
struct Image {
  uint32_t width = 0, length = 0;
  uint16_t bps = 8, spp = 1;
  uint16_t sampleformat = SAMPLEFORMAT_UINT;
  std::vector<uint8_t> data;

  size_t rowBytes() const { return (static_cast<size_t>(width) * spp * bps + 7) / 8; }
  uint64_t sample(uint32_t x, uint32_t y, uint16_t s) const;
  void setSample(uint32_t x, uint32_t y, uint16_t s, uint64_t v);
  bool operator==(const Image& o) const = default;
};

// First differing sample as "x,y,s: a != b", or "" when equal (shape
// differences are reported too).
std::string firstDifference(const Image& a, const Image& b);

// One directory of a fixture.
struct ImageSpec {
  uint32_t width = 37, length = 29;
  uint16_t bps = 8, spp = 1;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 0;               // 0 = no Predictor tag
  uint16_t sampleformat = SAMPLEFORMAT_UINT;
  bool tiled = false;
  uint32_t tileWidth = 16, tileLength = 16;
  uint32_t rowsPerStrip = 0;            // 0 = TIFFDefaultStripSize
  std::vector<uint16_t> extraSamples;   // ExtraSamples values
  bool colormap = false;                // a full ColorMap of 2^bps entries
  uint32_t seed = 1;                    // of the generated pixels
  std::function<void(TIFF*)> extraTags; // set after the structural tags
  const Image* pixels = nullptr;        // explicit pixels instead of generated
};

// Deterministic pixels for a spec (noise mixed with gradients, so codecs have
// something to do and every sample bit is exercised).
Image makePixels(const ImageSpec& spec);

// Writes the directories to `path` ("w" mode; `bigEndian` picks "wb").
// Returns the images written, in canonical form; fails the test on error.
std::vector<Image> writeTiff(const std::string& path, const std::vector<ImageSpec>& dirs,
                             bool bigEndian = false);

// Decodes every directory through the library (strips or tiles, contiguous or
// separate) into the canonical layout. Stops at the first directory that
// cannot be read and records the library's messages in *error.
std::vector<Image> readTiff(const std::string& path, std::string* error = nullptr);

// Independent decoder (tifffile: pure Python, no TIFF library). `ok` is
// false where it cannot decode (LZW, JPEG, CCITT, 2/4-bit samples ...),
// with its reason in `error`.
struct OracleImage {
  bool ok = false;
  std::string error;
  Image image;
};
std::vector<OracleImage> tifffileRead(const std::string& path);

// Tags of every page as tifffile parses them: page -> tag number -> value
// text (numbers space-separated, strings verbatim).
std::vector<std::map<int, std::string>> tifffileTags(const std::string& path);

// Pixel check of `path` against expected images: the independent decoder
// where it can decode the page, else the library. Returns "" on success.
std::string checkPixels(const std::string& path, const std::vector<Image>& expected);

// ---------------------------------------------------------------- refusals

// Runs `prog` with `args`, in which "{in}" stands for an input file holding
// `input` (named `name`) and "{out}" for the output, naming as the output the
// input itself, a hard link to it and a symbolic link to it. Each run must
// end with `status` and print exactly `message` ("{in}", "{out}" and
// "{argv0}", the program as run, replaced), and the input must stay as it was.
void expectOutputIsInputRefused(const std::string& prog, const std::string& input, const std::string& name,
                                const std::vector<std::string>& args, int status, const std::string& message);

}  // namespace pixtest
