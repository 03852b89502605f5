// The failures every colour and tone transform (pixgray, pixhalftone,
// pixquant, pixflatten, pixluma, pixtruecolor) must meet in the same way: a
// missing input, an output that cannot be made or cannot take the data, image
// data that is cut short or garbled, the output named as the input, a disk
// that fills up mid-image, hostile and damaged files, an unreadable next
// directory. The programs end these with different statuses and messages, so
// each one's test fills a record with its own and runs the one table here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace pixtest {

// A status that leaves its kind of failure out for the program: the default
// of every status below, so that a record names only what its program is
// checked for.
constexpr int kNotChecked = -1;

struct TransformFailures {
  const char* prog = nullptr;
  // The kind of image the program converts, at any size; every fixture below
  // is made from it.
  ImageSpec (*image)(uint32_t width, uint32_t length) = nullptr;
  // A failed run leaves no output file behind (programs that convert several
  // inputs keep what was written, and their tests do not look).
  bool removesOutput = false;

  // The input does not exist; the output's directory does not exist;
  // /dev/full is the output (and must still be there afterwards).
  int missingInput = kNotChecked;
  int uncreatableOutput = kNotChecked;
  int fullDevice = kNotChecked;

  // Image data cut short in strips and in tiles (files written by tifffile,
  // the directory ahead of the data), and a 64 x 64 LZW image whose bytes
  // from 40 up to noiseEnd are noise: each refused with badData under every
  // option set of badDataOptions.
  int badData = kNotChecked;
  size_t noiseEnd = 2000;
  std::vector<std::vector<std::string>> badDataOptions = {{}};

  // The output named as the input, by its own path, a hard link and a
  // symbolic link: refused with this status and message ("{out}" and "{in}"
  // stand for the paths), and the input left as it was.
  int sameFile = kNotChecked;
  const char* sameFileMessage = "";

  // Option sets every damaged-strip and file-size-limit run is made with
  // (as well as the limit's own options).
  std::vector<std::vector<std::string>> modes = {{}};

  // The image of the two kinds below: stripImageSize square, in LZW strips of
  // stripImageRows rows (0: as image() makes it, uncompressed).
  uint32_t stripImageSize = 64;
  uint32_t stripImageRows = 0;

  // The second strip (and with damagedTiles also the second tile of a tiled
  // copy) overwritten with 0xff: damagedStrip, with a message.
  int damagedStrip = kNotChecked;
  bool damagedTiles = false;

  // A file size limit of limitBlocks blocks makes the writes fail mid-image:
  // fileLimit, with limitMessage in the message where it is set. With
  // limitControlBlocks the same run under that larger limit must succeed
  // first (and pass checkControl, where set, given the input and output).
  int fileLimit = kNotChecked;
  std::vector<std::string> limitOptions = {};
  int limitBlocks = 8;
  const char* limitMessage = nullptr;
  int limitControlBlocks = 0;
  void (*checkControl)(const std::string& in, const std::string& out) = nullptr;

  // Directories whose size fields, set in place after the fixture was
  // written (image() of width x length, strips of 70000 rows, or tiles of
  // 65552 x 16), claim sizes whose products overflow or that no memory can
  // hold: sizeFieldStatus under every mode.
  struct SizeFields {
    const char* id;
    uint32_t width, length;
    bool tiled;
    std::vector<std::pair<int, uint32_t>> fields;  // tag, LONG or SHORT value
  };
  std::vector<SizeFields> sizeFields = {};
  int sizeFieldStatus = kNotChecked;

  // Hand-built hostile files (transforms_hostile.py), run under every option
  // set of hostileOptions: each ends with one of hostileStatuses. Empty
  // statuses leave it out.
  std::vector<std::vector<std::string>> hostileOptions = {{}};
  std::vector<int> hostileStatuses = {};

  // Copies of these fixtures with six bytes changed at seeded pseudo-random
  // places, 25 of each, run with damagedArgs: each ends by itself with one of
  // damagedStatuses. No fixtures leave it out.
  std::vector<std::vector<ImageSpec>> damagedFixtures = {};
  std::vector<std::string> damagedArgs = {};
  std::vector<int> damagedStatuses = {};

  // A second directory whose entry count is garbled, after a good first one:
  // unreadableNext, with nextMessage in the message.
  int unreadableNext = kNotChecked;
  const char* nextMessage = "";
};

// Runs every kind of failure the record checks, each under a trace naming it.
void runTransformFailures(const TransformFailures& t);

}  // namespace pixtest
