#include "common/codecs.h"

#include <cstring>

namespace pix {
namespace {

// The RIFF container of a WebP block: "RIFF" size "WEBP", then the first
// chunk's code: "VP8L" lossless, "VP8 " lossy, "VP8X" extended (whose
// image chunk follows the optional ones).
bool webpBlockIsLossless(TIFF* in) {
  const uint64_t count = TIFFGetStrileByteCount(in, 0);
  if (count < 20) return false;
  uint8_t head[64];
  const tmsize_t want = static_cast<tmsize_t>(count < sizeof head ? count : sizeof head);
  const tmsize_t got = TIFFIsTiled(in) ? TIFFReadRawTile(in, 0, head, want) : TIFFReadRawStrip(in, 0, head, want);
  if (got < 20 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) return false;
  if (std::memcmp(head + 12, "VP8L", 4) == 0) return true;
  if (std::memcmp(head + 12, "VP8X", 4) != 0) return false;
  // Walk the chunks after VP8X within what was read.
  tmsize_t at = 12;
  while (at + 8 <= got) {
    const uint32_t size = head[at + 4] | head[at + 5] << 8 | head[at + 6] << 16 | uint32_t{head[at + 7]} << 24;
    if (std::memcmp(head + at, "VP8L", 4) == 0) return true;
    if (std::memcmp(head + at, "VP8 ", 4) == 0) return false;
    at += 8 + static_cast<tmsize_t>(size) + (size & 1);
  }
  return false;
}

}  // namespace

bool codecWritable(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_OJPEG:
    case COMPRESSION_NEXT:
    case COMPRESSION_THUNDERSCAN:
      return false;
    default:
      return TIFFIsCODECConfigured(compression) != 0;
  }
}

uint16_t keepableCodec(TIFF* in, uint16_t compression) {
  if (codecWritable(compression)) return compression;
  static uint16_t warned[8];
  static unsigned count = 0;
  bool seen = false;
  for (unsigned i = 0; i < count; i++) seen = seen || warned[i] == compression;
  if (!seen) {
    if (count < 8) warned[count++] = compression;
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    TIFFWarning(TIFFFileName(in), "%s compression can be read but not written; the copy is uncompressed",
                codec ? codec->name : "This");
  }
  return COMPRESSION_NONE;
}

void keepCodecSettings(TIFF* in, TIFF* out) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_WEBP && webpBlockIsLossless(in)) TIFFSetField(out, TIFFTAG_WEBP_LOSSLESS, 1);
  if (compression == COMPRESSION_LERC) {
    uint32_t n = 0;
    uint32_t* params = nullptr;
    if (TIFFGetField(in, TIFFTAG_LERC_PARAMETERS, &n, &params) && params && n >= 2) {
      TIFFSetField(out, TIFFTAG_LERC_VERSION, params[0]);
      TIFFSetField(out, TIFFTAG_LERC_ADD_COMPRESSION, params[1]);
    }
  }
}

bool isSparseBlock(TIFF* tif, uint32_t block) {
  int err = 0;
  const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, block, &err);
  if (err) return false;
  return offset == 0 && TIFFGetStrileByteCountWithErr(tif, block, &err) == 0 && !err;
}

}  // namespace pix
