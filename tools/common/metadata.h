// What a file says about itself beyond its pixels: georeferencing (GeoTIFF
// and GDAL tags), Copyright, XMP, IPTC, Photoshop resources, and the EXIF
// and GPS directories, copied to an output that keeps the pixel grid or
// moved with a selection of it.
//
// Declares: kMetaDocument, kMetaGeo, copyField, cpMetadataTags,
// writeExifGps, GeoRef, readGeoRef, GeoRef moves (crop, turn, mirror,
// scale, orientation), writeGeoRef.
#pragma once

#include <cstdint>

#include <tiffio.h>

namespace pix {

// Groups of tags for cpMetadataTags.
constexpr unsigned kMetaDocument = 1u << 0;  // Copyright, XMP, IPTC, Photoshop
constexpr unsigned kMetaGeo = 1u << 1;       // GeoTIFF and GDAL tags

// Copies the value of `tag` of the current directory of `in`, whatever its
// type and count, as the library describes the field. False when the input
// lacks it; false after a warning naming the tag when the output refuses
// the value (the tag is then dropped).
bool copyField(TIFF* in, TIFF* out, uint32_t tag);

// Copies the tags of the groups in `what` that the input has.
void cpMetadataTags(TIFF* in, TIFF* out, unsigned what);

// For an output directory about to be set up: writes copies of the EXIF and
// GPS directories of the current directory of `in` as custom directories of
// `out` and gives their offsets (0 where the input has none), to be set as
// ExifIFD and GPSIFD on the directory that follows. Call it before any field
// of that output directory is set: writing a custom directory resets the
// handle's directory. `in` is left on the directory it was on. False when a
// copy could not be written (after a message); the caller then goes on
// without them.
bool writeExifGps(TIFF* in, TIFF* out, uint64_t* exifOffset, uint64_t* gpsOffset);

// The georeferencing of a directory as an affine map from raster to model
// coordinates (x = gt[0] + col gt[1] + row gt[2], y = gt[3] + col gt[4] +
// row gt[5]), in the raster space the file uses: with PixelIsPoint (raster
// type 2 in the GeoKeyDirectory) integer raster coordinates are pixel
// centres, else pixel corners. Files with several tiepoints and no scale
// (control points) keep their points instead, moved point by point.
struct GeoRef {
  bool present = false;    // any georeferencing tag at all
  bool affine = false;     // gt is valid
  bool pixelIsPoint = false;
  double gt[6] = {0, 1, 0, 0, 0, 1};
  double z[4] = {0, 0, 0, 0};   // third row of ModelTransformation, or tiepoint z and scale z
  bool fromTransformation = false;
  // Why the georeferencing cannot go with the pixels (it is then dropped
  // with a warning), or null.
  const char* lost = nullptr;
  uint16_t pointCount = 0;      // control points (6 doubles each), when !affine
  double points[6 * 64] = {};   // at most 64 moved; a file with more is lost
};

GeoRef readGeoRef(TIFF* in);

// The output is the window of `width` x `length` pixels at column x0, row y0.
void geoCrop(GeoRef& g, double x0, double y0);
// The output is the input (width x length before the move) turned clockwise
// by `quarters` quarter turns.
void geoTurn(GeoRef& g, int quarters, uint32_t width, uint32_t length);
// The output is the input mirrored left to right (horizontal) or top to
// bottom.
void geoMirror(GeoRef& g, bool horizontal, uint32_t width, uint32_t length);
// The output shows the input (width x length as stored) in the display
// order of TIFF orientation `orientation` (1 to 8).
void geoOrient(GeoRef& g, uint16_t orientation, uint32_t width, uint32_t length);
// The output has pixels `sx` x `sy` times as large (a reduction by that
// factor).
void geoScale(GeoRef& g, double sx, double sy);

// Sets the georeferencing of `g` on `out`: ModelTiepoint and ModelPixelScale
// where the grid is north up and not mirrored as GDAL writes it, else
// ModelTransformation; control points as tiepoints. The GeoKeyDirectory and
// its parameter tags are copied from `in` unchanged. Nothing when !present;
// nothing but a warning (once a run) when lost.
void writeGeoRef(TIFF* in, TIFF* out, const GeoRef& g);

}  // namespace pix
