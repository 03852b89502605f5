// Extraction: the selected rectangles out of the read buffer into selection
// buffers (one composite, or one per selection), their transforms, the
// whole-image case, and page sections.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pixtrim.h"

namespace pixtrim {

namespace {

// The transforms of one result, in the order invert, mirror, rotate.
// `invertData` says whether the samples are inverted; the photometric
// label is settled by the caller once per image.
bool transform(image_data* img, crop_mask* cps, uint32_t* width, uint32_t* length, buffinfo& buf,
              pix::GeoRef* geo, const char* module, const char* invertMsg, const char* mirrorMsg,
              const char* rotateMsg, uint16_t photometric) {
  // Only the two data modes touch the samples. Any other invert setting just relabels, so the
  // branch after this one merely refuses images for which a grey label would be wrong.
  if ((cps->crop_mode & CROPMODE_INVERT) &&
      (cps->photometric == INVERTMODE_DATA || cps->photometric == INVERTMODE_DATA_AND_TAG)) {
    if (!invertImage(photometric, img->spp, img->bps, *width, *length, buf.buffer)) {
      TIFFError(module, "%s", invertMsg);
      return false;
    }
  } else if ((cps->crop_mode & CROPMODE_INVERT) && !invertible(photometric, img->spp)) {
    // -I black and -I white relabel the data as grey: colour data would be
    // called grey with three samples.
    TIFFError(module, "%s", invertMsg);
    return false;
  }
  if (cps->crop_mode & CROPMODE_MIRROR) {
    // Both axis bits may be set, and then the georeference is mirrored twice, once along each
    // axis. Mirroring keeps the size, so both calls can use the same width and length.
    if (cps->mirror & MIRRORAXIS_HORIZ) pix::geoMirror(*geo, true, *width, *length);
    if (cps->mirror & MIRRORAXIS_VERT) pix::geoMirror(*geo, false, *width, *length);
    if (!mirrorImage(img->spp, img->bps, cps->mirror, *width, *length, buf.buffer)) {
      TIFFError(module, mirrorMsg, cps->mirror == MIRRORAXIS_HORIZ ? "horizontally" : "vertically");
      return false;
    }
  }
  if (cps->crop_mode & CROPMODE_ROTATE) {
    // The georeference is turned first because it needs the size before rotation, and rotateImage
    // gets width and length by pointer to update them. The angle becomes quarter turns: 270 gives
    // 3.
    pix::geoTurn(*geo, cps->rotation / 90, *width, *length);
    if (!rotateImage(cps->rotation, img, width, length, buf)) {
      TIFFError(module, rotateMsg, cps->rotation);
      return false;
    }
  }
  return true;
}

// After the data of an image were inverted or relabelled: the label.
void settlePhotometric(image_data* img, const crop_mask* cps) {
  if (!(cps->crop_mode & CROPMODE_INVERT)) return;
  // The photometric field of the crop mask holds either a real label, which is taken as it is, or
  // an invert mode. With INVERTMODE_DATA neither branch applies and the old label stays.
  if (cps->photometric == PHOTOMETRIC_MINISWHITE || cps->photometric == PHOTOMETRIC_MINISBLACK) {
    img->photometric = cps->photometric;
  } else if (cps->photometric == INVERTMODE_DATA_AND_TAG) {
    if (img->photometric == PHOTOMETRIC_MINISWHITE) img->photometric = PHOTOMETRIC_MINISBLACK;
    else if (img->photometric == PHOTOMETRIC_MINISBLACK) img->photometric = PHOTOMETRIC_MINISWHITE;
  }
}

// Joins the regions in list order into one image, left to right for a left or right edge
// reference, otherwise top to bottom. Region coordinates are inclusive and count from the image
// origin, while the read buffer starts at buf_x0, buf_y0. Regions must therefore not begin before
// that point, or the unsigned subtractions wrap.
bool extractCompositeRegions(image_data* img, crop_mask* cps, const uint8_t* read_buff, uint8_t* crop_buff) {
  // Kept from the geometry step, since the field is rebuilt below from the regions themselves and
  // the two are compared at the end.
  const uint32_t composite_width = cps->combined_width;
  const uint64_t pix = static_cast<uint64_t>(img->spp) * img->bps;
  const uint64_t srcRow = rowBytes(img->buf_width, img->spp, img->bps);
  const uint32_t x0 = img->buf_x0, y0 = img->buf_y0;
  const bool sideBySide = cps->edge_ref == EDGEREF_LEFT || cps->edge_ref == EDGEREF_RIGHT;
  // The stride of a side by side row depends on all widths, so they are summed before the first
  // pixel is copied.
  uint64_t totalWidth = 0;
  for (int i = 0; i < cps->selections; i++) {
    region& r = cps->regionlist[i];
    totalWidth += r.x2 - r.x1 + 1;
  }
  cps->combined_width = 0;
  cps->combined_length = 0;
  const uint64_t dstRow = sideBySide ? rowBytes(totalWidth, img->spp, img->bps) : 0;
  // Regions join at bit, not byte, boundaries. With 1-bit single-sample pixels, widths 5, 5 and 6
  // start at bits 0, 5 and 10, and the joined row takes 16 bits.
  uint64_t bitOffset = 0;  // of the next region within a composite row
  uint64_t rowsPlaced = 0;
  for (int i = 0; i < cps->selections; i++) {
    region& r = cps->regionlist[i];
    r.width = r.x2 - r.x1 + 1;
    r.length = r.y2 - r.y1 + 1;
    const uint64_t bits = r.width * pix;
    if (sideBySide) {
      // Comparing with the previous region is enough to prove all lengths equal. Its length field
      // is already valid because the loop filled it one pass earlier.
      if (i > 0 && r.length != cps->regionlist[i - 1].length) {
        TIFFError("extractCompositeRegions", "Only equal length regions can be combined for -E left or right");
        return false;
      }
      cps->combined_width += r.width;
      cps->combined_length = r.length;
      for (uint32_t row = r.y1; row <= r.y2; row++)
        copyBits(crop_buff + (row - r.y1) * dstRow, bitOffset, read_buff + (row - y0) * srcRow, (r.x1 - x0) * pix,
                 bits);
      bitOffset += bits;
    } else {
      if (i > 0 && r.width != cps->regionlist[i - 1].width) {
        TIFFError("extractCompositeRegions", "Only equal width regions can be combined for -E top or bottom");
        return false;
      }
      // Widths are equal here, so this stride is the same for each region and rowsPlaced alone
      // locates the next one: after lengths 3 and 4, a third region starts at row 7.
      const uint64_t rowOut = rowBytes(r.width, img->spp, img->bps);
      cps->combined_width = r.width;
      cps->combined_length += r.length;
      for (uint32_t row = r.y1; row <= r.y2; row++)
        copyBits(crop_buff + (rowsPlaced + row - r.y1) * rowOut, 0, read_buff + (row - y0) * srcRow,
                 (r.x1 - x0) * pix, bits);
      rowsPlaced += r.length;
    }
  }
  // A difference is reported but does not fail the call; the width summed from the regions is the
  // one that stays.
  if (composite_width != cps->combined_width)
    TIFFError("combineSeparateRegions", "Combined width does not match composite width");
  return true;
}

// Copies one region to the start of its own buffer, so rows begin at bit 0 whatever the bit
// position of x1 in the source. The width and length set here are what the transforms then work
// on.
bool extractSeparateRegion(image_data* img, crop_mask* cps, const uint8_t* read_buff, uint8_t* crop_buff, int i) {
  const uint64_t pix = static_cast<uint64_t>(img->spp) * img->bps;
  const uint64_t srcRow = rowBytes(img->buf_width, img->spp, img->bps);
  const uint32_t x0 = img->buf_x0, y0 = img->buf_y0;
  region& r = cps->regionlist[i];
  r.width = r.x2 - r.x1 + 1;
  r.length = r.y2 - r.y1 + 1;
  const uint64_t dstRow = rowBytes(r.width, img->spp, img->bps);
  for (uint32_t row = r.y1; row <= r.y2; row++)
    copyBits(crop_buff + (row - r.y1) * dstRow, 0, read_buff + (row - y0) * srcRow, (r.x1 - x0) * pix,
             r.width * pix);
  return true;
}

}  // namespace

bool processCropSelections(image_data* img, crop_mask* cps, buffinfo& readbuf, buffinfo* seg_buffs) {
  // Taken before any relabelling, so each selection is inverted according to the label the samples
  // were read with.
  const uint16_t photometric = img->photometric;
  if (cps->img_mode == IMGMODE_COMPOSITE) {
    // The sum of the separate sizes also covers the joined image, because each selection was sized
    // with its rows rounded up to whole bytes. Two 5-pixel 1-bit regions count 1 byte per row
    // each, and their joined 10-bit row needs 2.
    if (!growBuffer(seg_buffs[0], cps->bufftotal, true)) {
      TIFFError("processCropSelections", "Unable to allocate/reallocate crop buffer");
      return false;
    }
    if (!extractCompositeRegions(img, cps, readbuf.buffer, seg_buffs[0].buffer)) return false;
    // One selection is a window of the grid; several put side by side are
    // not.
    cps->geo = img->geo;
    // The crop has to precede the transforms, which mirror and turn the georeference within the
    // size of the cropped result.
    if (cps->selections == 1) pix::geoCrop(cps->geo, cps->regionlist[0].x1, cps->regionlist[0].y1);
    else cps->geo.lost = "regions put side by side";
    if (!transform(img, cps, &cps->combined_width, &cps->combined_length, seg_buffs[0], &cps->geo,
                  "processCropSelections",
                  "Failed to invert colorspace for composite regions", "Failed to mirror composite regions %s",
                  "Failed to rotate composite regions by %d degrees", photometric))
      return false;
    settlePhotometric(img, cps);
    return true;
  }

  // Each rotated selection carries the resolution of its own rotation,
  // not one that depends on how many selections came before.
  const float xres = img->xres, yres = img->yres;
  uint64_t cw = 0, cl = 0;
  for (int i = 0; i < cps->selections; i++) {
    region& r = cps->regionlist[i];
    // Each buffer is grown to the total of all selections, which is at least the buffsize of this
    // one, so the clearing below stays inside it.
    if (!growBuffer(seg_buffs[i], cps->bufftotal, false)) {
      TIFFError("processCropSelections", "Unable to allocate/reallocate crop buffer");
      return false;
    }
    std::memset(seg_buffs[i].buffer, 0, static_cast<size_t>(r.buffsize));
    if (!extractSeparateRegion(img, cps, readbuf.buffer, seg_buffs[i].buffer, i)) {
      TIFFError("processCropSelections", "Unable to extract cropped region %d from image", i);
      return false;
    }
    // Undoes any change the previous selection's rotation made to the shared image data. After the
    // loop the image keeps the values left by the last selection.
    img->xres = xres;
    img->yres = yres;
    r.geo = img->geo;
    pix::geoCrop(r.geo, r.x1, r.y1);
    if (!transform(img, cps, &r.width, &r.length, seg_buffs[i], &r.geo, "processCropSelections",
                  "Failed to invert colorspace for region", "Failed to mirror crop region %s",
                  "Failed to rotate crop region by %d degrees", photometric))
      return false;
    cw += r.width;
    cl += r.length;
  }
  // These are plain sums of the transformed sizes, held in 64 bits and capped here so that many
  // large selections cannot wrap to a small number.
  cps->combined_width = static_cast<uint32_t>(std::min<uint64_t>(cw, UINT32_MAX));
  cps->combined_length = static_cast<uint32_t>(std::min<uint64_t>(cl, UINT32_MAX));
  // Runs once, after the loop. With INVERTMODE_DATA_AND_TAG a call per selection would swap the
  // label back on every second one.
  settlePhotometric(img, cps);
  return true;
}

bool createCroppedImage(image_data* img, crop_mask* cps, buffinfo& readbuf, buffinfo& cropbuf) {
  // The loaded image becomes the crop buffer; the previous crop buffer is
  // released, and the next image gets a read buffer of its own.
  releaseBuffer(cropbuf);
  cropbuf = readbuf;
  // Clearing the source leaves the buffer with a single owner; otherwise a later release or growth
  // through one would leave the other dangling.
  readbuf = buffinfo{};
  cps->combined_width = img->width;
  cps->combined_length = img->length;
  // Tested after the handover, so an image without a loaded buffer fails here before any transform
  // uses the pointer.
  if (!cropbuf.buffer) {
    TIFFError("createCroppedImage", "Unable to allocate/reallocate crop buffer");
    return false;
  }
  cps->geo = img->geo;
  if (!transform(img, cps, &cps->combined_width, &cps->combined_length, cropbuf, &cps->geo, "createCroppedImage",
                "Failed to invert colorspace for image or cropped selection",
                "Failed to mirror image or cropped selection %s",
                "Failed to rotate image or cropped selection by %d degrees", img->photometric))
    return false;
  settlePhotometric(img, cps);
  return true;
}

bool createImageSection(uint64_t sectsize, buffinfo& sectbuf) {
  if (!growBuffer(sectbuf, sectsize, true)) {
    TIFFError("createImageSection", "Unable to allocate/reallocate section buffer");
    return false;
  }
  return true;
}

// Copies one page section into its own buffer. Unlike the crop regions, section coordinates count
// from the first pixel of src_buff, so no window origin is subtracted, and src_width must be the
// width that buffer's rows were laid out with.
bool extractImageSection(image_data* img, pageseg* section, const uint8_t* src_buff, uint32_t src_width,
                        uint8_t* sect_buff) {
  const uint64_t pix = static_cast<uint64_t>(img->spp) * img->bps;
  const uint64_t srcRow = rowBytes(src_width, img->spp, img->bps);
  // Both ends are inclusive: x1 = 100 and x2 = 199 give 100 pixels. With 1-bit single-sample data
  // the copy then starts at source bit 100, in the middle of byte 12.
  const uint64_t w = section->x2 - section->x1 + 1;
  const uint64_t dstRow = rowBytes(w, img->spp, img->bps);
  for (uint64_t row = section->y1; row <= section->y2; row++)
    copyBits(sect_buff + (row - section->y1) * dstRow, 0, src_buff + row * srcRow, section->x1 * pix, w * pix);
  return true;
}

}  // namespace pixtrim
