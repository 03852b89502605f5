// Fixtures several programs' tests share:
//   makeJbigHeaderLie(path)        strip 0's JBIG header made to claim an
//                                  image far larger than its strip
//   tifffileBigTiff(big, classic)  a two-page BigTIFF written by tifffile,
//                                  and optionally the same pages as classic TIFF
#pragma once

#include <string>

namespace pixtest {

// Makes the JBIG header at the start of strip 0 of a library-written JBIG
// file claim 2^28 x 256 pixels (8 GiB), each byte bit-reversed as the
// library stores JBIG data with FillOrder 1. The decoder would size its
// image from it and abort when that fails (found by fuzzing). Fails the
// test (fatally, for ASSERT_NO_FATAL_FAILURE) when the file has no strip.
void makeJbigHeaderLie(const std::string& path);

// A two-page big-endian BigTIFF written by tifffile (RGB strips, then grey
// deflate tiles), and with `classic` the same pages as classic TIFF.
void tifffileBigTiff(const std::string& big, const std::string& classic = "");

}  // namespace pixtest
