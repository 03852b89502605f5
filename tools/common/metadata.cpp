#include "common/metadata.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pix {
namespace {

constexpr uint32_t kModelPixelScale = 33550;
constexpr uint32_t kModelTiepoint = 33922;
constexpr uint32_t kModelTransformation = 34264;
constexpr uint32_t kGeoKeyDirectory = 34735;
constexpr uint32_t kGeoDoubleParams = 34736;
constexpr uint32_t kGeoAsciiParams = 34737;
constexpr uint32_t kGdalMetadata = 42112;
constexpr uint32_t kGdalNodata = 42113;
constexpr uint16_t kRasterTypeKey = 1025;
constexpr uint16_t kRasterPixelIsPoint = 2;

const uint32_t documentTags[] = {TIFFTAG_COPYRIGHT, TIFFTAG_XMLPACKET, TIFFTAG_RICHTIFFIPTC, TIFFTAG_PHOTOSHOP};
// The grid tags first: writeGeoRef replaces them when the grid moves.
const uint32_t geoGridTags[] = {kModelPixelScale, kModelTiepoint, kModelTransformation};
const uint32_t geoKeyTags[] = {kGeoKeyDirectory, kGeoDoubleParams, kGeoAsciiParams, kGdalMetadata, kGdalNodata};

// One warning for each tag a run drops, however many directories carry it.
void warnDropped(TIFF* out, uint32_t tag, const char* name) {
  static std::vector<uint32_t> warned;
  if (std::find(warned.begin(), warned.end(), tag) != warned.end()) return;
  warned.push_back(tag);
  TIFFWarning(TIFFFileName(out), "Tag %s (%u) could not be kept and was dropped", name, tag);
}

// A scalar of the field's type, read and written the way the library's
// variadic interface takes it (small integers promoted to int, floats to
// double).
bool copyScalar(TIFF* in, TIFF* out, uint32_t tag, const TIFFField* fi) {
  switch (TIFFFieldDataType(fi)) {
    case TIFF_BYTE:
    case TIFF_UNDEFINED:
    case TIFF_SBYTE: {
      uint8_t v = 0;
      return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, static_cast<int>(v));
    }
    case TIFF_SHORT:
    case TIFF_SSHORT: {
      uint16_t v = 0;
      return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, static_cast<int>(v));
    }
    case TIFF_LONG:
    case TIFF_SLONG: {
      uint32_t v = 0;
      return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, v);
    }
    case TIFF_LONG8:
    case TIFF_SLONG8: {
      uint64_t v = 0;
      return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, v);
    }
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
      // Stored as float or double depending on the field's description.
      if (TIFFFieldSetGetSize(fi) == 8) {
        double v = 0;
        return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, v);
      } else {
        float v = 0;
        return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, static_cast<double>(v));
      }
    case TIFF_FLOAT: {
      float v = 0;
      return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, static_cast<double>(v));
    }
    case TIFF_DOUBLE: {
      double v = 0;
      return TIFFGetField(in, tag, &v) && TIFFSetField(out, tag, v);
    }
    default:
      return false;
  }
}

// The offsets of directories inside a copied directory point into the
// input file: such fields cannot be carried over as values.
bool isOffsetField(const TIFFField* fi) {
  TIFFDataType t = TIFFFieldDataType(fi);
  return t == TIFF_IFD || t == TIFF_IFD8;
}

bool hasField(TIFF* in, uint32_t tag) {
  const TIFFField* fi = TIFFFindField(in, tag, TIFF_ANY);
  if (!fi) return false;
  // A counted value needs the count's storage even when only presence is
  // asked.
  if (TIFFFieldPassCount(fi)) {
    void* data = nullptr;
    if (TIFFFieldSetGetCountSize(fi) == 4) {
      uint32_t n = 0;
      return TIFFGetField(in, tag, &n, &data) != 0;
    }
    uint16_t n = 0;
    return TIFFGetField(in, tag, &n, &data) != 0;
  }
  if (TIFFFieldDataType(fi) == TIFF_ASCII || TIFFFieldReadCount(fi) != 1) {
    void* data = nullptr;
    return TIFFGetField(in, tag, &data) != 0;
  }
  double room[2] = {0, 0};  // large enough for any scalar
  return TIFFGetField(in, tag, room) != 0;
}

// Copies the custom directory at `offset` of `in` (read with `readDir`) as a
// new custom directory of `out` (begun with `createDir`).
bool copyCustomDirectory(TIFF* in, TIFF* out, uint64_t offset, int (*readDir)(TIFF*, toff_t),
                         int (*createDir)(TIFF*), const char* what, uint64_t* written) {
  if (!readDir(in, offset)) {
    TIFFWarning(TIFFFileName(in), "The %s directory cannot be read; it is not copied", what);
    return false;
  }
  // Creating a custom directory does not free the one before it (a GPS
  // directory after an EXIF one leaks the EXIF values).
  TIFFFreeDirectory(out);
  if (createDir(out) != 0) return false;
  const int n = TIFFGetTagListCount(in);
  for (int i = 0; i < n; i++) {
    const uint32_t tag = TIFFGetTagListEntry(in, i);
    const TIFFField* fi = TIFFFindField(in, tag, TIFF_ANY);
    if (!fi) continue;
    if (isOffsetField(fi)) {
      warnDropped(out, tag, TIFFFieldName(fi));
      continue;
    }
    copyField(in, out, tag);
  }
  if (!TIFFWriteCustomDirectory(out, written)) {
    TIFFError(TIFFFileName(out), "Cannot write the copy of the %s directory", what);
    *written = 0;
    return false;
  }
  return true;
}

// Output pixel (u, v) is input pixel (a[0] + a[1] u + a[2] v, a[3] + a[4] u
// + a[5] v).
void applyRasterMap(GeoRef& g, const double a[6]) {
  if (g.affine) {
    const double* t = g.gt;
    double n[6];
    n[0] = t[0] + t[1] * a[0] + t[2] * a[3];
    n[1] = t[1] * a[1] + t[2] * a[4];
    n[2] = t[1] * a[2] + t[2] * a[5];
    n[3] = t[3] + t[4] * a[0] + t[5] * a[3];
    n[4] = t[4] * a[1] + t[5] * a[4];
    n[5] = t[4] * a[2] + t[5] * a[5];
    std::copy(n, n + 6, g.gt);
    return;
  }
  // Control points keep their model coordinates; their raster coordinates
  // go through the inverse map.
  const double det = a[1] * a[5] - a[2] * a[4];
  if (det == 0) return;
  for (uint16_t p = 0; p < g.pointCount; p++) {
    double* pt = g.points + 6 * p;
    const double x = pt[0] - a[0], y = pt[1] - a[3];
    pt[0] = (a[5] * x - a[2] * y) / det;
    pt[1] = (a[1] * y - a[4] * x) / det;
  }
}

// The far edge of an axis of n pixels in the file's raster space: corners
// run from 0 to n, pixel centres from 0 to n - 1.
double extent(const GeoRef& g, uint32_t n) { return g.pixelIsPoint ? double(n) - 1 : double(n); }

}  // namespace

bool copyField(TIFF* in, TIFF* out, uint32_t tag) {
  const TIFFField* fi = TIFFFindField(in, tag, TIFF_ANY);
  if (!fi || !hasField(in, tag)) return false;
  const TIFFField* fo = TIFFFindField(out, tag, TIFF_ANY);
  bool ok = false;
  if (fo) {
    if (TIFFFieldPassCount(fi)) {
      void* data = nullptr;
      if (TIFFFieldSetGetCountSize(fi) == 4) {
        uint32_t n = 0;
        ok = TIFFGetField(in, tag, &n, &data) && TIFFSetField(out, tag, n, data);
      } else {
        uint16_t n = 0;
        ok = TIFFGetField(in, tag, &n, &data) && TIFFSetField(out, tag, static_cast<int>(n), data);
      }
    } else if (TIFFFieldDataType(fi) == TIFF_ASCII || TIFFFieldReadCount(fi) != 1) {
      void* data = nullptr;
      ok = TIFFGetField(in, tag, &data) && data && TIFFSetField(out, tag, data);
    } else {
      ok = copyScalar(in, out, tag, fi);
    }
  }
  if (!ok) warnDropped(out, tag, TIFFFieldName(fi));
  return ok;
}

void cpMetadataTags(TIFF* in, TIFF* out, unsigned what) {
  if (what & kMetaDocument)
    for (uint32_t tag : documentTags) copyField(in, out, tag);
  if (what & kMetaGeo) {
    for (uint32_t tag : geoGridTags) copyField(in, out, tag);
    for (uint32_t tag : geoKeyTags) copyField(in, out, tag);
  }
}

bool writeExifGps(TIFF* in, TIFF* out, uint64_t* exifOffset, uint64_t* gpsOffset) {
  *exifOffset = *gpsOffset = 0;
  uint64_t exif = 0, gps = 0;
  if (!TIFFGetField(in, TIFFTAG_EXIFIFD, &exif)) exif = 0;
  if (!TIFFGetField(in, TIFFTAG_GPSIFD, &gps)) gps = 0;
  if (!exif && !gps) return true;
  const tdir_t backIndex = TIFFCurrentDirectory(in);
  const uint64_t backOffset = TIFFCurrentDirOffset(in);
  bool ok = true;
  if (exif)
    ok = copyCustomDirectory(in, out, exif, TIFFReadEXIFDirectory, TIFFCreateEXIFDirectory, "EXIF", exifOffset);
  if (gps)
    ok = copyCustomDirectory(in, out, gps, TIFFReadGPSDirectory, TIFFCreateGPSDirectory, "GPS", gpsOffset) && ok;
  // Back to an image directory on both handles. The custom directory's
  // values are freed first: setting up a default directory does not.
  TIFFFreeDirectory(out);
  TIFFCreateDirectory(out);
  if (!TIFFSetDirectory(in, backIndex) || TIFFCurrentDirOffset(in) != backOffset) TIFFSetSubDirectory(in, backOffset);
  return ok;
}

GeoRef readGeoRef(TIFF* in) {
  GeoRef g;
  for (uint32_t tag : geoGridTags) g.present = g.present || (TIFFFindField(in, tag, TIFF_ANY) && hasField(in, tag));
  for (uint32_t tag : geoKeyTags) g.present = g.present || (TIFFFindField(in, tag, TIFF_ANY) && hasField(in, tag));
  if (!g.present) return g;
  uint16_t n = 0;
  double* v = nullptr;
  uint16_t* keys = nullptr;
  if (TIFFGetField(in, kGeoKeyDirectory, &n, &keys) && keys && n >= 4) {
    // Header of four shorts, then four per key: id, location, count, value.
    const uint32_t count = std::min<uint32_t>(keys[3], (n - 4u) / 4u);
    for (uint32_t k = 0; k < count; k++) {
      const uint16_t* key = keys + 4 + 4 * k;
      if (key[0] == kRasterTypeKey && key[1] == 0) g.pixelIsPoint = key[3] == kRasterPixelIsPoint;
    }
  }
  if (TIFFGetField(in, kModelTransformation, &n, &v) && v && n >= 16) {
    g.affine = g.fromTransformation = true;
    const double gt[6] = {v[3], v[0], v[1], v[7], v[4], v[5]};
    std::copy(gt, gt + 6, g.gt);
    std::copy(v + 8, v + 12, g.z);
    return g;
  }
  double* tie = nullptr;
  uint16_t tieCount = 0;
  if (!TIFFGetField(in, kModelTiepoint, &tieCount, &tie) || !tie || tieCount < 6) return g;
  double* scale = nullptr;
  uint16_t scaleCount = 0;
  if (tieCount < 12 && TIFFGetField(in, kModelPixelScale, &scaleCount, &scale) && scale && scaleCount >= 2) {
    g.affine = true;
    const double gt[6] = {tie[3] - tie[0] * scale[0], scale[0], 0, tie[4] + tie[1] * scale[1], 0, -scale[1]};
    std::copy(gt, gt + 6, g.gt);
    g.z[0] = tie[2];
    g.z[1] = tie[5];
    g.z[2] = scaleCount >= 3 ? scale[2] : 0;
    return g;
  }
  // Moving control points means moving each: more than are held here would
  // be lost silently, so such a grid is dropped with its reason.
  if (tieCount / 6u > 64u) {
    g.lost = "more than 64 control points";
    return g;
  }
  g.pointCount = static_cast<uint16_t>(tieCount / 6u);
  std::copy(tie, tie + 6 * g.pointCount, g.points);
  return g;
}

void geoCrop(GeoRef& g, double x0, double y0) {
  const double a[6] = {x0, 1, 0, y0, 0, 1};
  applyRasterMap(g, a);
}

void geoTurn(GeoRef& g, int quarters, uint32_t width, uint32_t length) {
  const double w = extent(g, width), l = extent(g, length);
  switch (((quarters % 4) + 4) % 4) {
    case 1: {  // output (u, v) shows input (v, l - u)
      const double a[6] = {0, 0, 1, l, -1, 0};
      applyRasterMap(g, a);
      break;
    }
    case 2: {
      const double a[6] = {w, -1, 0, l, 0, -1};
      applyRasterMap(g, a);
      break;
    }
    case 3: {  // output (u, v) shows input (w - v, u)
      const double a[6] = {w, 0, -1, 0, 1, 0};
      applyRasterMap(g, a);
      break;
    }
    default:
      break;
  }
}

void geoMirror(GeoRef& g, bool horizontal, uint32_t width, uint32_t length) {
  if (horizontal) {
    const double a[6] = {extent(g, width), -1, 0, 0, 0, 1};
    applyRasterMap(g, a);
  } else {
    const double a[6] = {0, 1, 0, extent(g, length), 0, -1};
    applyRasterMap(g, a);
  }
}

void geoOrient(GeoRef& g, uint16_t orientation, uint32_t width, uint32_t length) {
  switch (orientation) {
    case ORIENTATION_TOPRIGHT:
      geoMirror(g, true, width, length);
      break;
    case ORIENTATION_BOTRIGHT:
      geoTurn(g, 2, width, length);
      break;
    case ORIENTATION_BOTLEFT:
      geoMirror(g, false, width, length);
      break;
    case ORIENTATION_LEFTTOP:  // transposed: a quarter turn, then mirrored
      geoTurn(g, 1, width, length);
      geoMirror(g, true, length, width);
      break;
    case ORIENTATION_RIGHTTOP:
      geoTurn(g, 1, width, length);
      break;
    case ORIENTATION_RIGHTBOT:
      geoTurn(g, 3, width, length);
      geoMirror(g, true, length, width);
      break;
    case ORIENTATION_LEFTBOT:
      geoTurn(g, 3, width, length);
      break;
    default:
      break;
  }
}

void geoScale(GeoRef& g, double sx, double sy) {
  // Pixel centres: the first output centre lies half an output pixel in.
  const double ox = g.pixelIsPoint ? (sx - 1) / 2 : 0, oy = g.pixelIsPoint ? (sy - 1) / 2 : 0;
  const double a[6] = {ox, sx, 0, oy, 0, sy};
  applyRasterMap(g, a);
}

void writeGeoRef(TIFF* in, TIFF* out, const GeoRef& g) {
  if (!g.present) return;
  if (g.lost) {
    static bool warned = false;
    if (!warned)
      TIFFWarning(TIFFFileName(out), "The georeferencing cannot describe this image (%s); it was dropped", g.lost);
    warned = true;
    return;
  }
  const double* t = g.gt;
  if (g.affine && t[2] == 0 && t[4] == 0 && t[1] > 0 && t[5] < 0) {
    // A transformation's third row has no tiepoint equivalent: z is 0 then.
    const bool z = !g.fromTransformation;
    const double tie[6] = {0, 0, z ? g.z[0] : 0, t[0], t[3], z ? g.z[1] : 0};
    const double scale[3] = {t[1], -t[5], z ? g.z[2] : 0};
    if (!TIFFSetField(out, kModelTiepoint, 6, tie)) warnDropped(out, kModelTiepoint, "ModelTiepointTag");
    if (!TIFFSetField(out, kModelPixelScale, 3, scale)) warnDropped(out, kModelPixelScale, "ModelPixelScaleTag");
  } else if (g.affine) {
    // A grid from a tiepoint has a third row of zeros, as GDAL writes it.
    const bool z = g.fromTransformation;
    const double m[16] = {t[1], t[2], 0, t[0], t[4], t[5], 0, t[3], z ? g.z[0] : 0, z ? g.z[1] : 0, z ? g.z[2] : 0,
                          z ? g.z[3] : 0, 0, 0, 0, 1};
    if (!TIFFSetField(out, kModelTransformation, 16, m))
      warnDropped(out, kModelTransformation, "ModelTransformationTag");
  } else if (g.pointCount) {
    if (!TIFFSetField(out, kModelTiepoint, 6 * g.pointCount, g.points))
      warnDropped(out, kModelTiepoint, "ModelTiepointTag");
  }
  for (uint32_t tag : geoKeyTags) copyField(in, out, tag);
}

}  // namespace pix
