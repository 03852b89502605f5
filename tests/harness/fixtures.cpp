/*
 * Produces two special TIFF inputs, one by patching bytes of a finished file and one by running a
 * Python script, and fails the test through fatal asserts.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include "harness.h"

namespace pixtest {

void makeJbigHeaderLie(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint64_t* offsets = nullptr;
  uint64_t at = 0;
  // The array belongs to the handle, so the offset is copied out before TIFFClose.
  if (TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) && offsets) at = offsets[0];
  TIFFClose(t);
  std::string bytes = readFile(path);
  ASSERT_GT(at, 0u);
  ASSERT_LT(at + 20, bytes.size());
  // Bit-reversed, 0x08 is 0x10 and 0x80 is 0x01: width 0x10000000, height 0x100.
  bytes.replace(static_cast<size_t>(at + 4), 8, hexBytes("08 00 00 00 00 00 80 00"));
  writeFile(path, bytes);
}

void tifffileBigTiff(const std::string& big, const std::string& classic) {
  std::string code =
      "import numpy, tifffile\n"
      "a = (numpy.arange(29 * 37 * 3) * 7 % 251).astype(numpy.uint8).reshape(29, 37, 3)\n"
      "for path, big in (('" + big + "', True), ('" + classic + "', False)):\n"
      " if not path: continue\n"
      " with tifffile.TiffWriter(path, bigtiff=big, byteorder='>') as w:\n"
      "  w.write(a, photometric='rgb', rowsperstrip=5, metadata=None)\n"
      "  w.write(a[:, :, 1], tile=(16, 16), compression='zlib', metadata=None)\n";
  RunResult r = shell(python() + " -c \"" + code + "\"");
  ASSERT_EQ(r.status, 0) << r.err;
  // The explicit length keeps the NUL inside the literal.
  ASSERT_EQ(readFile(big).substr(0, 4), std::string("MM\0\x2b", 4));
}

}  // namespace pixtest
