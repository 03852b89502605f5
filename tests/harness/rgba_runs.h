// Fixtures and checks of the programs that render every image to RGBA and
// convert it (pixluma, pixflatten): damaged and oversized inputs, sparse
// files, runs under an address-space limit, and one processor against all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "specs.h"
#include "transform_failures.h"

namespace pixtest {

// A 40 x 30 RGB file in 16 x 16 tiles written by tifffile (the directory
// ahead of the data), its last `cut` bytes cut off.
void truncatedTiles(const std::string& path, size_t cut);

// A 30000 x 30000 LZW RGB image in strips of `rows` rows that each hold
// four bytes of garbage: a few kilobytes claiming 2.7 GB of pixels.
void hugeLzw(const std::string& path, uint32_t rows);

size_t countLines(const std::string& s);

// The hostile inputs of the failure tables, written into `d`: cut.tif
// (truncatedTiles, 1000 bytes cut), huge.tif (hugeLzw, 16 rows a strip),
// onestrip.tif (hugeLzw, one strip) and ok.tif (a plain RGB image).
void writeHostileInputs(const TempDir& d);

// A run that must fail: `args` with d's o.tif appended, its status, a
// piece of its standard error and the most lines that may have.
struct FailureCase {
  const char* id;
  std::vector<std::string> args;
  int status;
  std::string message;
  size_t maxLines;
};

// Each case ends with its status and message, and leaves no output.
void expectFailuresLeaveNoOutput(const std::string& prog, const TempDir& d, const std::vector<FailureCase>& cases);

// `spec` written to `path`, then the first 40 bytes of its strip or tile
// `block` overwritten with 0xff.
void writeDamaged(const std::string& path, const ImageSpec& spec, uint32_t block);

// Under an address-space limit every allocation that fails is the "no
// memory" failure (status 1, no output), never an uncaught exception, on a
// 3000 x 3000 image turned by its orientation (so read whole). A
// sanitizer's shadow memory does not fit under such a limit: skipped on
// sanitizer builds.
void expectAddressSpaceLimitsHeld(const std::string& prog);

// `spec`'s image written twice: to `dense` with every other block (strips
// by strip, tiles as a checkerboard, every plane) holding zero samples, and
// to `sparse` with those blocks left out (offset and byte count 0, as GDAL
// writes them). Returns how many blocks `sparse` leaves out.
unsigned writeSparsePair(const std::string& dense, const std::string& sparse, const ImageSpec& spec);

// `from` copied to `to` with every value of its first directory's
// StripOffsets and StripByteCounts zero: no block holds anything, and the
// directory stays where it was.
void emptyAllBlocks(const std::string& from, const std::string& to);

// One run of a program, "{in}" in `args` standing for `input`'s path (a
// file in the case's directory, written by `write`) and "{out}" for the
// output.
struct CpuCase {
  const char* id;
  std::vector<std::string> args;
  std::function<void(const std::string& input)> write;
};

// How a case's input is written: `spec` as it is, or with its strip or
// tile `block` damaged (writeDamaged).
std::function<void(const std::string&)> writing(const ImageSpec& spec);
std::function<void(const std::string&)> damaging(const ImageSpec& spec, uint32_t block);

// 61 x 300 RGB, LZW, 7 rows a strip: tall enough to be rendered in bands.
ImageSpec tallRgb();

// Each -c word (none: "") converting `in` into `out`: status 0, the
// Compression code, and `check(code)` on the output ("" when it holds).
struct CodecWord {
  const char* word;
  const char* code;
};
void expectCodecWords(const std::string& prog, const std::string& in, const std::string& out,
                      const std::vector<CodecWord>& words,
                      const std::function<std::string(const std::string&)>& check);

// The failures every transform meets (transform_failures.h) as the RGBA
// programs meet them alike: RGB inputs, the output removed on failure,
// statuses 254 for an output that cannot be made or is an input, 1 for the
// rest, "Cannot write" when the file cannot grow; `limitBlocks` and the
// damaged fixtures are the program's. `sameFileMessage` is
// "PROG: {out}: output is the same file as input {in}\n" for `prog`.
TransformFailures rgbaFailures(const char* prog, const char* sameFileMessage);

// Each case run on one processor (RunOptions::oneCpu) and on all of them: the
// same status, standard error with the paths made alike, and output file
// byte for byte (or none in both). `statuses` receives each case's status.
void expectSameOnOneAndAllCpus(const std::string& prog, const std::vector<CpuCase>& cases,
                               std::vector<int>* statuses);

}  // namespace pixtest
