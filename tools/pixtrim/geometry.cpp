// Crop geometry: user lengths to pixels; margins, the crop window, zones
// and explicit regions; page sections. Every rectangle that leaves here
// lies inside the image it is cut from and is at least one pixel in size.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/memory.h"
#include "pixtrim.h"

namespace pixtrim {

namespace {

// Bytes reserved for a selection: one whole-byte row per image row plus a
// spare row. False when the size is beyond what can be allocated.
bool selectionBufferSize(uint64_t w, uint64_t l, const image_data* img, uint64_t* out) {
  uint64_t row = rowBytes(w, img->spp, img->bps);
  return pix::checkedSize({row, l + 1}, out, pix::kMaxAlloc - kSlack);
}

bool addTotal(uint64_t* total, uint64_t n) {
  // The limit is tested on the updated total and equals the one in growBuffer, so an accepted
  // total is not refused there for its size.
  return pix::addOk(*total, n, total) && *total <= pix::kMaxAlloc - kSlack;
}

// Rounds up, so 10 by 4 gives 3. A zero divisor gives 0, which computeOutputPixelOffsets later
// rejects as a section without room.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// A user length as whole pixels; false when it does not fit.
bool toPixels(double u, double factor, uint32_t* out) {
  double v = u * factor;
  // Written as a negated comparison so that NaN fails along with negative values. The upper bound
  // is checked before the cast, and the fraction is dropped: 2.5 inches at 301 pixels per inch is
  // 752.5, hence 752.
  if (!(v >= 0.0) || v >= kMaxUserPixels) return false;
  *out = static_cast<uint32_t>(std::trunc(v));
  return true;
}

// How user lengths become pixels: the factors along each axis and whether
// the user's unit is a physical one. False after a message.
struct UserScale {
  double scale, fx, fy;
  bool units;
};

bool userScale(const crop_mask* cps, const image_data* img, UserScale* us) {
  const char* module = "computeInputPixelOffsets";
  double xres = 1.0, yres = 1.0;
  if (img->res_unit == RESUNIT_INCH || img->res_unit == RESUNIT_CENTIMETER) {
    xres = img->xres;
    yres = img->yres;
    if ((xres == 0.0 || yres == 0.0) && cps->res_unit != RESUNIT_NONE &&
        (cps->crop_mode & (CROPMODE_REGIONS | CROPMODE_MARGINS | CROPMODE_LENGTH | CROPMODE_WIDTH))) {
      TIFFError(module, "Cannot compute margins or fixed size sections without image resolution");
      TIFFError(module, "Specify units in pixels and try again");
      return false;
    }
  }
  double scale = 1.0;
  if (cps->res_unit == RESUNIT_INCH && img->res_unit == RESUNIT_CENTIMETER) scale = 2.54;
  if (cps->res_unit == RESUNIT_CENTIMETER && img->res_unit == RESUNIT_INCH) scale = 1.0 / 2.54;
  const bool units = cps->res_unit == RESUNIT_INCH || cps->res_unit == RESUNIT_CENTIMETER;
  *us = UserScale{scale, units ? scale * xres : 1.0, units ? scale * yres : 1.0, units};
  return true;
}

// Explicit regions (-z): each checked against the image and given its
// buffer size; in composite mode the size of their combination.
bool regionOffsets(crop_mask* cps, const image_data* img, const UserScale& us) {
  const char* module = "computeInputPixelOffsets";
  const double fx = us.fx, fy = us.fy;
  const uint32_t width = img->width, length = img->length;
  uint64_t cw = 0, cl = 0;
  for (int i = 0; i < cps->regions; i++) {
    const coordpairs& c = cps->corners[i];
    uint32_t X1, X2, Y1, Y2;
    if (!toPixels(c.X1, fx, &X1) || !toPixels(c.X2, fx, &X2) || !toPixels(c.Y1, fy, &Y1) ||
        !toPixels(c.Y2, fy, &Y2)) {
      TIFFError(module, "Region %d: coordinates too large", i + 1);
      return false;
    }
    // Pixel coordinates are 1-based; 0 also means the first one. A
    // region must start inside the image and not end before it starts.
    if (X2 < 1 || Y2 < 1 || X1 > X2 || Y1 > Y2 || X1 > width || Y1 > length) {
      TIFFError(module, "Region %d (%g,%g %g,%g) is not a rectangle inside the %u x %u image", i + 1, c.X1, c.Y1,
                c.X2, c.Y2, width, length);
      return false;
    }
    region& r = cps->regionlist[i];
    r.x1 = X1 == 0 ? 0 : X1 - 1;
    r.x2 = X2 > width - 1 ? width - 1 : X2 - 1;
    r.y1 = Y1 == 0 ? 0 : Y1 - 1;
    r.y2 = Y2 > length - 1 ? length - 1 : Y2 - 1;
    uint64_t w = r.x2 - r.x1 + 1, l = r.y2 - r.y1 + 1;
    if (!selectionBufferSize(w, l, img, &r.buffsize) || !addTotal(&cps->bufftotal, r.buffsize)) {
      TIFFError(module, "Region %d is too large for a selection buffer", i + 1);
      return false;
    }
    if (cps->img_mode == IMGMODE_COMPOSITE) {
      if (cps->edge_ref == EDGEREF_LEFT || cps->edge_ref == EDGEREF_RIGHT) {
        cl = l;
        cw += w;
      } else {
        cw = w;
        cl += l;
      }
      if (cw > UINT32_MAX || cl > UINT32_MAX) {
        TIFFError(module, "Combined regions are too large");
        return false;
      }
      cps->combined_width = static_cast<uint32_t>(cw);
      cps->combined_length = static_cast<uint32_t>(cl);
    }
  }
  return true;
}

// The crop window of the given size inside the margins in `off`.
bool placeWindow(const crop_mask* cps, const image_data* img, int64_t crop_width, int64_t crop_length,
                offset* off) {
  const char* module = "computeInputPixelOffsets";
  const uint32_t tmargin = off->tmargin, lmargin = off->lmargin, bmargin = off->bmargin, rmargin = off->rmargin;
  const uint32_t width = img->width, length = img->length;
  // Placement in signed arithmetic: a window longer than the room left
  // starts at the margin instead of wrapping.
  const int64_t W = width, L = length;
  int64_t startx, endx, starty, endy;
  if (cps->edge_ref == EDGEREF_RIGHT) {
    endx = W - rmargin - 1;
    startx = endx - crop_width + 1 >= lmargin ? endx - crop_width + 1 : lmargin;
  } else {
    startx = lmargin;
    endx = startx + crop_width >= W - rmargin ? W - rmargin - 1 : startx + crop_width - 1;
  }
  if (cps->edge_ref == EDGEREF_BOTTOM) {
    endy = L - bmargin - 1;
    starty = endy - crop_length + 1 >= tmargin ? endy - crop_length + 1 : tmargin;
  } else {
    starty = tmargin;
    endy = starty + crop_length >= L - bmargin ? L - bmargin - 1 : starty + crop_length - 1;
  }
  int64_t w = endx - startx + 1;
  if (w <= 0) {
    TIFFError(module, "Invalid left/right margins and /or image crop width requested");
    return false;
  }
  if (w > W) w = W;
  int64_t l = endy - starty + 1;
  if (l <= 0) {
    TIFFError(module, "Invalid top/bottom margins and /or image crop length requested");
    return false;
  }
  if (l > L) l = L;
  off->startx = static_cast<uint32_t>(startx);
  off->endx = static_cast<uint32_t>(endx);
  off->starty = static_cast<uint32_t>(starty);
  off->endy = static_cast<uint32_t>(endy);
  off->crop_width = static_cast<uint32_t>(w);
  off->crop_length = static_cast<uint32_t>(l);
  return true;
}

// Margins (-m), crop size (-X, -Y) and the window they leave, placed from
// the reference edge.
bool windowOffsets(const crop_mask* cps, const image_data* img, const UserScale& us, offset* off) {
  const char* module = "computeInputPixelOffsets";
  const double fx = us.fx, fy = us.fy, scale = us.scale;
  const bool units = us.units;
  const uint32_t width = img->width, length = img->length;
  uint32_t tmargin = 0, lmargin = 0, bmargin = 0, rmargin = 0;
  if (cps->crop_mode & CROPMODE_MARGINS) {
    if (!toPixels(cps->margins[0], fy, &tmargin) || !toPixels(cps->margins[1], fx, &lmargin) ||
        !toPixels(cps->margins[2], fy, &bmargin) || !toPixels(cps->margins[3], fx, &rmargin)) {
      TIFFError(module, "Margins too large");
      return false;
    }
    if (static_cast<uint64_t>(lmargin) + rmargin > width) {
      TIFFError(module, "Combined left and right margins exceed image width");
      return false;
    }
    if (static_cast<uint64_t>(tmargin) + bmargin > length) {
      TIFFError(module, "Combined top and bottom margins exceed image length");
      return false;
    }
  }

  // The crop size uses the image's own resolution fields even when the
  // image's unit is neither inches nor centimetres.
  int64_t crop_width, crop_length;
  if (cps->crop_mode & CROPMODE_WIDTH) {
    uint32_t v;
    if (!toPixels(cps->width, units ? scale * img->xres : 1.0, &v)) {
      TIFFError(module, "Crop width too large");
      return false;
    }
    crop_width = v;
  } else {
    crop_width = static_cast<int64_t>(width) - lmargin - rmargin;
  }
  if (cps->crop_mode & CROPMODE_LENGTH) {
    uint32_t v;
    if (!toPixels(cps->length, units ? scale * img->yres : 1.0, &v)) {
      TIFFError(module, "Crop length too large");
      return false;
    }
    crop_length = v;
  } else {
    crop_length = static_cast<int64_t>(length) - tmargin - bmargin;
  }
  off->tmargin = tmargin;
  off->lmargin = lmargin;
  off->bmargin = bmargin;
  off->rmargin = rmargin;

  return placeWindow(cps, img, crop_width, crop_length, off);
}

// Zone p of t of the crop window, measured from the reference edge.
void zoneBounds(uint16_t edge_ref, const offset& off, const image_data* img, uint64_t p, uint64_t t, int64_t* x1,
                int64_t* x2, int64_t* y1, int64_t* y2) {
  const uint64_t W = off.crop_width, L = off.crop_length;
  const uint64_t width = img->width, length = img->length;
  switch (edge_ref) {
    case EDGEREF_LEFT: {
      *x1 = off.startx + static_cast<int64_t>(std::trunc(static_cast<double>(W) * (p - 1) / t));
      int64_t T = off.startx + static_cast<int64_t>(std::trunc(static_cast<double>(W) * p / t));
      *x2 = T > static_cast<int64_t>(width) - 1 ? static_cast<int64_t>(width) - 1 : T - 1;
      *y1 = off.starty;
      *y2 = off.endy;
      break;
    }
    case EDGEREF_BOTTOM: {
      // S is the last row above the zone; it is -1 at most when the
      // window starts at row 0. Row 0 itself can be above the zone (a
      // window from row 1), so only a negative S means "from the top".
      int64_t S = off.endy - static_cast<int64_t>(std::trunc(static_cast<double>(L) * p / t));
      *y1 = S < 0 ? 0 : S + 1;
      int64_t T = off.endy - static_cast<int64_t>(std::trunc(static_cast<double>(L) * (p - 1) / t));
      *y2 = T > static_cast<int64_t>(length) - 1 ? static_cast<int64_t>(length) - 1 : T;
      *x1 = off.startx;
      *x2 = off.endx;
      break;
    }
    case EDGEREF_RIGHT: {
      *x1 = off.startx + static_cast<int64_t>(std::trunc(static_cast<double>(W * (t - p)) / t));
      int64_t T = off.startx + static_cast<int64_t>(std::trunc(static_cast<double>(W * (t - p + 1)) / t));
      *x2 = T > static_cast<int64_t>(width) - 1 ? static_cast<int64_t>(width) - 1 : T - 1;
      *y1 = off.starty;
      *y2 = off.endy;
      break;
    }
    default: {
      *y1 = off.starty + static_cast<int64_t>(std::trunc(static_cast<double>(L) * (p - 1) / t));
      int64_t T = off.starty + static_cast<int64_t>(std::trunc(static_cast<double>(L) * p / t));
      *y2 = T > static_cast<int64_t>(length) - 1 ? static_cast<int64_t>(length) - 1 : T - 1;
      *x1 = off.startx;
      *x2 = off.endx;
      break;
    }
  }
}

// The grid of sections of owidth x olength pixels over the image; false
// after a message.
bool fillSections(const pagedef* pg, const image_data* img, uint64_t owidth, uint64_t olength, uint64_t iwidth,
                 uint64_t ilength, pageseg* sects) {
  const char* module = "computeOutputPixelOffsets";
  const uint64_t line_bytes = ((owidth * img->bps + 7) / 8) * img->spp;
  int k = 0;
  const int total = static_cast<int>(pg->rows * pg->cols);
  for (uint64_t i = 0; i < pg->rows; i++) {
    uint64_t y1 = olength * i;
    uint64_t y2 = std::min(olength * (i + 1) - 1, ilength - 1);
    for (uint64_t j = 0; j < pg->cols; j++, k++) {
      uint64_t x1 = owidth * j;
      uint64_t x2 = std::min(owidth * (j + 1) - 1, iwidth - 1);
      if (x1 > x2 || y1 > y2) {
        TIFFError(module, "Section %d of %d lies outside the %llu x %llu image", k + 1, total,
                  static_cast<unsigned long long>(iwidth), static_cast<unsigned long long>(ilength));
        return false;
      }
      pageseg& s = sects[k];
      s.x1 = static_cast<uint32_t>(x1);
      s.x2 = static_cast<uint32_t>(x2);
      s.y1 = static_cast<uint32_t>(y1);
      s.y2 = static_cast<uint32_t>(y2);
      s.position = k + 1;
      s.total = total;
      if (!pix::checkedSize({line_bytes, olength}, &s.buffsize, pix::kMaxAlloc - kSlack)) {
        TIFFError(module, "Sections are too large");
        return false;
      }
    }
  }
  return true;
}

// The size of one section before it is fitted to the image: the page
// less its margins, a share of the grid, or the image less the margins.
bool sectionSize(const pagedef* pg, double scale, double pwidth, double plength, uint64_t iwidth, uint64_t ilength,
                double* ow, double* ol) {
  const char* module = "computeOutputPixelOffsets";
  const double hres = pg->hres, vres = pg->vres;
  // Page margins in pixels: lengths in the page unit times the resolution,
  // or pixels already.
  double hmargin = 0.0, vmargin = 0.0;
  if (pg->mode & PAGEMODE_MARGINS) {
    const bool units = pg->res_unit == RESUNIT_INCH || pg->res_unit == RESUNIT_CENTIMETER;
    hmargin = std::trunc(pg->hmargin * scale * (units ? hres : 1.0));
    vmargin = std::trunc(pg->vmargin * scale * (units ? vres : 1.0));
    if (2 * hmargin > pwidth * hres) {
      TIFFError(module, "Combined left and right margins exceed page width");
      return false;
    }
    if (2 * vmargin > plength * vres) {
      TIFFError(module, "Combined top and bottom margins exceed page length");
      return false;
    }
  }

  if (pg->mode & PAGEMODE_ROWSCOLS) {
    if (pg->mode & PAGEMODE_MARGINS)
      TIFFError(module, "Output margins cannot be specified with rows and columns");
    *ow = static_cast<double>(ceil_div(iwidth, pg->cols));
    *ol = static_cast<double>(ceil_div(ilength, pg->rows));
  } else if (pg->mode & PAGEMODE_PAPERSIZE) {
    *ow = pwidth * hres - 2 * hmargin;
    *ol = plength * vres - 2 * vmargin;
  } else {
    *ow = static_cast<double>(iwidth) - 2 * hmargin;
    *ol = static_cast<double>(ilength) - 2 * vmargin;
  }
  if (!(*ow >= 1.0) || !(*ol >= 1.0)) {
    TIFFError(module, "Page or margins leave no room for a section");
    return false;
  }
  return true;
}

}  // namespace

bool computeInputPixelOffsets(crop_mask* cps, image_data* img, offset* off) {
  UserScale us;
  if (!userScale(cps, img, &us)) return false;
  if (cps->crop_mode & CROPMODE_REGIONS) return regionOffsets(cps, img, us);
  return windowOffsets(cps, img, us, off);
}

bool getCropOffsets(image_data* img, crop_mask* cps) {
  offset off{};
  cps->bufftotal = 0;
  cps->combined_width = 0;
  cps->combined_length = 0;
  cps->selections = 0;

  const bool requested =
      (cps->crop_mode & (CROPMODE_MARGINS | CROPMODE_REGIONS | CROPMODE_LENGTH | CROPMODE_WIDTH)) != 0;
  if (requested) {
    if (!computeInputPixelOffsets(cps, img, &off)) {
      TIFFError("getCropOffsets", "Unable to compute crop margins");
      return false;
    }
    cps->selections = cps->regions;
    if (cps->crop_mode & CROPMODE_REGIONS) return true;
  } else {
    off.crop_width = img->width;
    off.crop_length = img->length;
    off.startx = 0;
    off.starty = 0;
    off.endx = img->width - 1;
    off.endy = img->length - 1;
  }

  if (dumpOut()) {
    dump_info(dumpOut(), settings.dump.format, "", "Margins: Top: %u  Left: %u  Bottom: %u  Right: %u", off.tmargin,
              off.lmargin, off.bmargin, off.rmargin);
    dump_info(dumpOut(), settings.dump.format, "", "Crop region within margins: Adjusted Width:  %6u  Length: %6u",
              off.crop_width, off.crop_length);
  }

  if (!(cps->crop_mode & CROPMODE_ZONES)) {
    if (!requested) {
      cps->selections = 0;
      cps->combined_width = img->width;
      cps->combined_length = img->length;
      return true;
    }
    cps->selections = 1;
    cps->zones = 1;
    cps->zonelist[0].position = 1;
    cps->zonelist[0].total = 1;
  } else {
    cps->selections = cps->zones;
  }

  const uint64_t W = off.crop_width, L = off.crop_length;
  uint64_t cw = 0, cl = 0;
  for (int i = 0; i < cps->zones; i++) {
    const uint64_t p = static_cast<uint64_t>(cps->zonelist[i].position);
    const uint64_t t = static_cast<uint64_t>(cps->zonelist[i].total);
    if (p < 1 || t < 1 || p > t) {
      TIFFError("getCropOffsets", "Invalid zone %d:%d", cps->zonelist[i].position, cps->zonelist[i].total);
      return false;
    }
    int64_t x1, x2, y1, y2;
    zoneBounds(cps->edge_ref, off, img, p, t, &x1, &x2, &y1, &y2);
    if (x2 < x1 || y2 < y1) {
      TIFFError("getCropOffsets", "Zone %d of %d is empty for a window of %llu x %llu pixels",
                cps->zonelist[i].position, cps->zonelist[i].total, static_cast<unsigned long long>(W),
                static_cast<unsigned long long>(L));
      return false;
    }
    region& r = cps->regionlist[i];
    r.x1 = static_cast<uint32_t>(x1);
    r.x2 = static_cast<uint32_t>(x2);
    r.y1 = static_cast<uint32_t>(y1);
    r.y2 = static_cast<uint32_t>(y2);
    const uint64_t zw = x2 - x1 + 1, zl = y2 - y1 + 1;
    r.width = static_cast<uint32_t>(zw);
    r.length = static_cast<uint32_t>(zl);
    if (!selectionBufferSize(zw, zl, img, &r.buffsize) || !addTotal(&cps->bufftotal, r.buffsize)) {
      TIFFError("getCropOffsets", "Zone %d is too large for a selection buffer", i + 1);
      return false;
    }
    // Composite images (combined and image export) place the zones side
    // by side or one under the other, so their sizes add up.
    const bool composite = cps->img_mode == IMGMODE_COMPOSITE;
    if (cps->edge_ref == EDGEREF_LEFT || cps->edge_ref == EDGEREF_RIGHT) {
      cl = zl;
      cw = composite ? cw + zw : zw;
    } else {
      cw = zw;
      cl = composite ? cl + zl : zl;
    }
    if (cw > UINT32_MAX || cl > UINT32_MAX) {
      TIFFError("getCropOffsets", "Combined zones are too large");
      return false;
    }
    cps->combined_width = static_cast<uint32_t>(cw);
    cps->combined_length = static_cast<uint32_t>(cl);
    if (dumpOut())
      dump_info(dumpOut(), settings.dump.format, "", "Zone %d, width: %4u, length: %4u, x1: %4u  x2: %4u  y1: %4u  y2: %4u",
                i + 1, r.width, r.length, r.x1, r.x2, r.y1, r.y2);
  }
  return true;
}

bool computeOutputPixelOffsets(crop_mask* cps, image_data* img, pagedef* pg, pageseg* sects) {
  const char* module = "computeOutputPixelOffsets";
  if (pg->res_unit == RESUNIT_NONE) pg->res_unit = img->res_unit;
  double scale = 1.0;
  if (img->res_unit == RESUNIT_INCH && pg->res_unit == RESUNIT_CENTIMETER) scale = 2.54;
  if (img->res_unit == RESUNIT_CENTIMETER && pg->res_unit == RESUNIT_INCH) scale = 1.0 / 2.54;

  const uint64_t iwidth = cps->combined_width > 0 ? cps->combined_width : img->width;
  const uint64_t ilength = cps->combined_length > 0 ? cps->combined_length : img->length;

  if (pg->hres <= 1.0) pg->hres = img->xres;
  if (pg->vres <= 1.0) pg->vres = img->yres;
  if (pg->hres < 1.0 || pg->vres < 1.0) {
    TIFFError(module, "Invalid horizontal or vertical resolution specified or read from input image");
    return false;
  }
  const double hres = pg->hres, vres = pg->vres;
  const double pwidth = pg->width > 0.0 ? pg->width : static_cast<double>(iwidth);
  const double plength = pg->length > 0.0 ? pg->length : static_cast<double>(ilength);

  if (settings.dump.debug) {
    TIFFError(nullptr, "Page size: %s, Vres: %3.2f, Hres: %3.2f, Hmargin: %3.2f, Vmargin: %3.2f\n", pg->name, vres,
              hres, pg->hmargin, pg->vmargin);
    TIFFError(nullptr, "Res_unit: %d, Scale: %3.2f, Page width: %3.2f, length: %3.2f\n", pg->res_unit, scale, pwidth,
              plength);
  }

  double ow, ol;
  if (!sectionSize(pg, scale, pwidth, plength, iwidth, ilength, &ow, &ol)) return false;
  uint64_t owidth = ow >= static_cast<double>(iwidth) ? iwidth : static_cast<uint64_t>(std::trunc(ow));
  uint64_t olength = ol >= static_cast<double>(ilength) ? ilength : static_cast<uint64_t>(std::trunc(ol));

  uint64_t cols, rows;
  const uint64_t cp = ceil_div(iwidth, owidth), rp = ceil_div(ilength, olength);
  const uint64_t cl = ceil_div(iwidth, olength), rl = ceil_div(ilength, owidth);
  bool landscape;
  // A grid the user gave (-S) is laid out as given, columns across and rows
  // down: turning its cells for a landscape page would leave part of the
  // image outside every section.
  if (pg->orient == 0 || pg->orient == PAGEORIENT_PORTRAIT || (pg->mode & PAGEMODE_ROWSCOLS)) landscape = false;
  else if (pg->orient == PAGEORIENT_LANDSCAPE) landscape = true;
  else landscape = !(cp * rp < cl * rl);  // ties choose landscape
  if (landscape) {
    cols = cl;
    rows = rl;
    std::swap(owidth, olength);
  } else {
    cols = cp;
    rows = rp;
  }
  if (cols < 1) cols = 1;
  if (rows < 1) rows = 1;
  // A grid the user gave stays; otherwise each image gets its own.
  if (!(pg->mode & PAGEMODE_ROWSCOLS)) {
    if (cols > MAX_SECTIONS || rows > MAX_SECTIONS || cols * rows > MAX_SECTIONS) {
      TIFFError(module, "Rows and Columns exceed maximum sections\nIncrease resolution or reduce sections");
      return false;
    }
    pg->cols = static_cast<unsigned>(cols);
    pg->rows = static_cast<unsigned>(rows);
  }
  if (static_cast<uint64_t>(pg->rows) * pg->cols > MAX_SECTIONS || pg->rows == 0 || pg->cols == 0) {
    TIFFError(module, "Rows and Columns exceed maximum sections\nIncrease resolution or reduce sections");
    return false;
  }
  return fillSections(pg, img, owidth, olength, iwidth, ilength, sects);
}

}  // namespace pixtrim
