// One directory: the output fields set from the input directory and the
// user's choices, then the copy routine the two layouts call for.
#include <algorithm>
#include <cstdio>

#include "common/codecs.h"
#include "common/metadata.h"
#include "common/guards.h"
#include "common/tagcopy.h"
#include "pixcopy.h"

namespace pixcopy {

namespace {

// What the steps of one directory learn from the input.
struct Source {
  uint32_t width = 0, length = 0;
  uint16_t bitspersample = 1, samplesperpixel = 1;
  uint16_t compression = COMPRESSION_NONE, photometric = 0xFFFF;
  // JPEG YCbCr input is decoded to RGB; unless the JPEG encoder turns it
  // back into YCbCr, the output holds RGB and must say so.
  bool decodedToRgb = false;
  bool keptCodec = false;  // the output keeps the input's codec
};

void setImageFields(TIFF* in, TIFF* out, Source* s) {
  if (TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &s->width)) TIFFSetField(out, TIFFTAG_IMAGEWIDTH, s->width);
  if (TIFFGetField(in, TIFFTAG_IMAGELENGTH, &s->length)) TIFFSetField(out, TIFFTAG_IMAGELENGTH, s->length);
  if (TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &s->bitspersample))
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, s->bitspersample);
  else
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &s->bitspersample);
  if (TIFFGetField(in, TIFFTAG_SAMPLESPERPIXEL, &s->samplesperpixel))
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, s->samplesperpixel);
  else
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &s->samplesperpixel);
}

// Compression, and what the input's colour space asks of the codecs. False
// after a message.
bool setCompression(TIFF* in, TIFF* out, Source* s, pix::DirChoices* dc) {
  if (dc->compression == 0xFFFF) {
    if (TIFFGetField(in, TIFFTAG_COMPRESSION, &dc->compression)) {
      dc->compression = pix::keepableCodec(in, dc->compression);
      TIFFSetField(out, TIFFTAG_COMPRESSION, dc->compression);
      s->keptCodec = true;
    }
  } else {
    TIFFSetField(out, TIFFTAG_COMPRESSION, dc->compression);
  }
  // A JBIG header that lies about its size would have the decoder allocate
  // and decode far more than a strip holds.
  if (!pix::jbigHeadersFit(in)) return false;
  // The library's JBIG codec encodes bilevel data only: any other image
  // would be written as a few bytes that hold nothing of it.
  if (dc->compression == COMPRESSION_JBIG && (s->bitspersample != 1 || s->samplesperpixel != 1)) {
    fprintf(stderr, "pixcopy: %s,%u: Can't compress %u bits/sample, %u samples/pixel with JBIG (1 and 1 only)\n",
            TIFFFileName(in), static_cast<unsigned>(TIFFCurrentDirectory(in)), s->bitspersample,
            s->samplesperpixel);
    return false;
  }
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &s->compression);
  TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &s->photometric);
  if (s->compression == COMPRESSION_JPEG) {
    TIFFSetField(in, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  } else if (s->photometric == PHOTOMETRIC_YCBCR) {
    uint16_t subsamplinghor = 1, subsamplingver = 1;
    TIFFGetFieldDefaulted(in, TIFFTAG_YCBCRSUBSAMPLING, &subsamplinghor, &subsamplingver);
    if (subsamplinghor != 1 || subsamplingver != 1) {
      fprintf(stderr, "pixcopy: %s: Can't copy/convert subsampled image.\n", TIFFFileName(in));
      return false;
    }
    // The samples are YCbCr already: the JPEG codec must not convert them
    // from RGB a second time.
    if (dc->compression == COMPRESSION_JPEG) dc->jpegcolormode = JPEGCOLORMODE_RAW;
  }
  s->decodedToRgb = s->compression == COMPRESSION_JPEG && s->photometric == PHOTOMETRIC_YCBCR &&
                    s->samplesperpixel == 3 &&
                    !(dc->compression == COMPRESSION_JPEG && dc->jpegcolormode == JPEGCOLORMODE_RGB);
  return true;
}

void setPhotometric(TIFF* in, TIFF* out, const Source& s, const pix::DirChoices& dc) {
  if (dc.compression == COMPRESSION_JPEG) {
    if (s.photometric == PHOTOMETRIC_RGB && dc.jpegcolormode == JPEGCOLORMODE_RGB)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    else if (s.decodedToRgb)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    else if (s.photometric != 0xFFFF)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, s.photometric);
  } else if (dc.compression == COMPRESSION_SGILOG || dc.compression == COMPRESSION_SGILOG24) {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, s.samplesperpixel == 1 ? PHOTOMETRIC_LOGL : PHOTOMETRIC_LOGLUV);
  } else if (s.decodedToRgb) {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  } else {
    pix::cpTag(in, out, TIFFTAG_PHOTOMETRIC, 1, TIFF_SHORT);
  }
}

// Pixel data are never reordered; only the label changes.
void setOrientation(TIFF* in, TIFF* out) {
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(in, TIFFTAG_ORIENTATION, &orientation);
  switch (orientation) {
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
      TIFFWarning(TIFFFileName(in), "using bottom-left orientation");
      orientation = ORIENTATION_BOTLEFT;
      break;
    case ORIENTATION_LEFTBOT:
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_TOPLEFT:
    case ORIENTATION_LEFTTOP:
      break;
    default:
      TIFFWarning(TIFFFileName(in), "using top-left orientation");
      orientation = ORIENTATION_TOPLEFT;
      break;
  }
  TIFFSetField(out, TIFFTAG_ORIENTATION, orientation);
}

// Tiles or strips: the first directory of the run decides where the user
// did not.
void setBlockLayout(TIFF* in, TIFF* out, uint32_t length, pix::DirChoices* dc, Run* run) {
  if (run->outtiled == -1) run->outtiled = TIFFIsTiled(in);
  if (run->outtiled) {
    if (dc->tilewidth == 0xFFFFFFFFu) TIFFGetField(in, TIFFTAG_TILEWIDTH, &dc->tilewidth);
    if (dc->tilelength == 0xFFFFFFFFu) TIFFGetField(in, TIFFTAG_TILELENGTH, &dc->tilelength);
    TIFFDefaultTileSize(out, &dc->tilewidth, &dc->tilelength);
    TIFFSetField(out, TIFFTAG_TILEWIDTH, dc->tilewidth);
    TIFFSetField(out, TIFFTAG_TILELENGTH, dc->tilelength);
  } else {
    if (dc->rowsperstrip == 0) {
      if (!TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &dc->rowsperstrip))
        dc->rowsperstrip = TIFFDefaultStripSize(out, 0);
      if (dc->rowsperstrip > length && dc->rowsperstrip != 0xFFFFFFFFu) dc->rowsperstrip = length;
    } else if (dc->rowsperstrip == 0xFFFFFFFFu) {
      dc->rowsperstrip = length;
    }
    // The library's JBIG encoder takes one strip per image, a kept codec too.
    if (dc->compression == COMPRESSION_JBIG) dc->rowsperstrip = length;
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, dc->rowsperstrip);
  }
}

// A codec that cannot encode this directory's samples in the output's
// layout is refused before anything is written, with a message: a chosen
// one, or a kept one that keepableCodec let through (it can write, but not
// this layout).
bool refuseChosenCodec(TIFF* in, const Source& s, const pix::DirChoices& dc, bool tiled) {
  uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLEFORMAT, &format);
  const pix::OutputLayout layout{.bps = s.bitspersample,
                                 .spp = s.samplesperpixel,
                                 .sampleformat = format,
                                 .planar = dc.config,
                                 .width = tiled ? dc.tilewidth : s.width,
                                 .rowsPerStrip = tiled ? dc.tilelength : std::min(dc.rowsperstrip, s.length)};
  if (s.keptCodec) return pix::refuseKeptCodec("pixcopy", in, dc.compression, layout);
  return pix::refuseCodec("pixcopy", settings.defaults.compress, layout);
}

}  // namespace

bool copyDirectory(TIFF* in, TIFF* out, Run* run) {
  // The EXIF and GPS copies go first: writing them starts the output's
  // directory anew.
  uint64_t exif = 0, gps = 0;
  pix::writeExifGps(in, out, &exif, &gps);
  pix::DirChoices dc = pix::choicesFor(settings.defaults);
  Source s;
  setImageFields(in, out, &s);
  if (!setCompression(in, out, &s, &dc)) return false;
  setPhotometric(in, out, s, dc);
  pix::setFillOrder(in, out, dc.fillorder);
  setOrientation(in, out);
  setBlockLayout(in, out, s.length, &dc, run);
  pix::setPlanarConfig(in, out, &dc.config);
  // The library's JPEG codec turns RGB into YCbCr only in rows of
  // interleaved samples; in separate planes it stops at the first plane
  // ("too many scanlines"), so RGB planes stay RGB.
  // (JPEG YCbCr input is read as RGB as well.)
  const bool readAsRgb = s.photometric == PHOTOMETRIC_RGB ||
                         (s.compression == COMPRESSION_JPEG && s.photometric == PHOTOMETRIC_YCBCR);
  if (dc.compression == COMPRESSION_JPEG && dc.config == PLANARCONFIG_SEPARATE && s.samplesperpixel > 1 &&
      readAsRgb && dc.jpegcolormode == JPEGCOLORMODE_RGB)
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  if (refuseChosenCodec(in, s, dc, run->outtiled != 0)) return false;
  pix::copyColourTags(in, out, s.samplesperpixel);
  pix::setCodecTags(in, out, dc, settings.defaults.compress.quality, dc.jpegcolormode);
  if (dc.compression == COMPRESSION_JBIG) pix::copyJbigFaxTags(in, out);
  pix::copyIccAndInks(in, out);
  pix::renumberPage(in, out, &run->pageNum, settings.pageInSeq);
  pix::copyTableTags(in, out, s.decodedToRgb);
  pix::cpMetadataTags(in, out, pix::kMetaDocument | pix::kMetaGeo);
  if (exif) TIFFSetField(out, TIFFTAG_EXIFIFD, exif);
  if (gps) TIFFSetField(out, TIFFTAG_GPSIFD, gps);
  if (s.keptCodec) pix::keepCodecSettings(in, out);
  // A strip height inherited from the input need not be one JPEG can write.
  if (settings.defaults.rowsperstrip == 0 && pix::fitJpegStripHeight(out))
    TIFFGetField(out, TIFFTAG_ROWSPERSTRIP, &dc.rowsperstrip);

  const Copy c{in, out, run->bias.get(), s.length, s.width, s.samplesperpixel, dc.rowsperstrip};
  copyFunc cf = pickCopyFunc(c, dc.config, s.bitspersample);
  return cf && cf(c);
}

}  // namespace pixcopy
