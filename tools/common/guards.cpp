#include "common/guards.h"

#include "common/memory.h"

namespace pix {

bool jbigHeadersFit(TIFF* tif) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JBIG) return true;
  const bool tiled = TIFFIsTiled(tif);
  const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const tmsize_t holds = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (holds <= 0) return true;  // nothing can be read; the library says why
  // The library's JBIG codec reverses the bits of the stored data when the
  // directory's FillOrder is the handle's own (most significant bit first,
  // for every handle opened without a fill-order letter).
  uint16_t fillorder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillorder);
  for (uint32_t s = 0; s < n; s++) {
    uint8_t bih[20];
    tmsize_t got = tiled ? TIFFReadRawTile(tif, s, bih, sizeof bih) : TIFFReadRawStrip(tif, s, bih, sizeof bih);
    if (got < static_cast<tmsize_t>(sizeof bih)) continue;  // no header to decode from: the decoder fails alone
    if (fillorder == FILLORDER_MSB2LSB) TIFFReverseBits(bih, sizeof bih);
    const uint64_t planes = bih[2];
    const uint64_t xd = static_cast<uint64_t>(bih[4]) << 24 | bih[5] << 16 | bih[6] << 8 | bih[7];
    const uint64_t yd = static_cast<uint64_t>(bih[8]) << 24 | bih[9] << 16 | bih[10] << 8 | bih[11];
    uint64_t bytes = 0;
    if (!checkedSize({planes, (xd + 7) / 8, yd}, &bytes, static_cast<uint64_t>(holds))) {
      TIFFError(TIFFFileName(tif),
                "JBIG data of %s %lu describe %llu x %llu pixels in %llu planes, more than the %s holds",
                tiled ? "tile" : "strip", static_cast<unsigned long>(s), static_cast<unsigned long long>(xd),
                static_cast<unsigned long long>(yd), static_cast<unsigned long long>(planes),
                tiled ? "tile" : "strip");
      return false;
    }
  }
  return true;
}

}  // namespace pix
