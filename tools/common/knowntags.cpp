#include "common/knowntags.h"

#include <tiffio.h>

namespace pix {
namespace {

// Counts as the GeoTIFF and GDAL documents give them: the double arrays and
// the key directory have as many values as the writer chose, passed with
// their count; the texts are one ASCII value each.
TIFFFieldInfo knownTags[] = {
    {33550, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelPixelScaleTag")},
    {33922, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTiepointTag")},
    {34264, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("ModelTransformationTag")},
    {34735, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectoryTag")},
    {34736, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoDoubleParamsTag")},
    {34737, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoAsciiParamsTag")},
    {42112, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDAL_METADATA")},
    {42113, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDAL_NODATA")},
};

TIFFExtendProc previousExtender = nullptr;

void extend(TIFF* tif) {
  TIFFMergeFieldInfo(tif, knownTags, sizeof knownTags / sizeof knownTags[0]);
  if (previousExtender) previousExtender(tif);
}

// Before main, so that no program can open a file before the tags are known.
const bool registered = (registerKnownTags(), true);

}  // namespace

void registerKnownTags() {
  static bool done = false;
  if (done) return;
  done = true;
  previousExtender = TIFFSetTagExtender(extend);
}

}  // namespace pix
