// Level 1 pages: the classic operators "image", "imagemask" and
// "colorimage" with procedures that read hexadecimal rows from the
// document. Level 2/3 pages go to PS_Lvl2page first and come here only when
// it could not have its buffers.
#include <cstring>
#include <vector>

#include "common/rows.h"
#include "common/guards.h"
#include "pixpost/pixpost.h"

namespace pixpost {

namespace {

const char RGBcolorimage[] =
    "/bwproc {\n"
    "    rgbproc\n"
    "    dup length 3 idiv string 0 3 0\n"
    "    5 -1 roll {\n"
    "\tadd 2 1 roll 1 sub dup 0 eq {\n"
    "\t    pop 3 idiv\n"
    "\t    3 -1 roll\n"
    "\t    dup 4 -1 roll\n"
    "\t    dup 3 1 roll\n"
    "\t    5 -1 roll put\n"
    "\t    1 add 3 0\n"
    "\t} { 2 1 roll } ifelse\n"
    "    } forall\n"
    "    pop pop pop\n"
    "} def\n"
    "/colorimage where {pop} {\n"
    "    /colorimage {pop pop /rgbproc exch def {bwproc} image} bind def\n"
    "} ifelse\n";

void PhotoshopBanner(FILE* fd, const Image& im, long bs, int nc, const char* startline) {
  uint32_t w = im.w, h = im.h;
  fprintf(fd, "%%ImageData: %ld %ld %d %d 0 %ld 2 \"", static_cast<long>(w), static_cast<long>(h), im.bitspersample, nc,
          bs);
  fprintf(fd, startline, nc);
  fputs("\"\n", fd);
}

// Decoded rows of every plane, one band (a strip or a row of tiles) at a
// time. A strip or tile that cannot be read is reported and given white
// samples, so the operator still receives all the bytes it asks for; the
// planes of a row are read together, so a damaged block of any plane is
// reported where the row is printed.
struct Lvl1Rows {
  pix::RowReader rd;
  std::vector<uint8_t> lines;  // row `y` of every plane
  uint32_t y = UINT32_MAX;
};

bool initRows(Lvl1Rows& r, TIFF* tif, const Image& im) {
  pix::RowOptions o;
  // A band larger than this is refused rather than allocated: a header of
  // a few hundred bytes can declare one strip of many gigabytes.
  o.bandLimit = uint64_t{1} << 30;
  o.limitAllPlanes = true;
  o.bandStrips = true;
  o.anyDepth = true;
  o.padFailed = true;
  o.pad = (im.photometric == PHOTOMETRIC_MINISBLACK || im.photometric == PHOTOMETRIC_RGB) ? 0xff : 0x00;
  o.file = im.filename;
  o.errors = im.libErrors;
  if (pix::initRowReader(r.rd, tif, o) != pix::ROWS_OK) return false;
  r.lines.assign(static_cast<size_t>(r.rd.rowBytes) * r.rd.planes, 0);
  return true;
}

const uint8_t* rowOf(Lvl1Rows& r, uint32_t y, int plane) {
  size_t n = static_cast<size_t>(r.rd.rowBytes);
  if (y != r.y) {
    for (uint16_t p = 0; p < r.rd.planes; p++) pix::readRow(r.rd, y, p, r.lines.data() + p * n);
    r.y = y;
  }
  return r.lines.data() + static_cast<size_t>(plane) * n;
}

// Grey and bilevel rows, MinIsWhite turned into MinIsBlack, extra samples
// dropped (associated alpha composited onto white).
void PSDataBW(FILE* fd, const Image& im, Lvl1Rows& rd, tmsize_t ps_bytesperrow) {
  uint32_t h = im.h;
  HexUnits out(fd);
  std::vector<uint8_t> line(static_cast<size_t>(ps_bytesperrow));
  bool contigExtras = im.planarconfiguration != PLANARCONFIG_SEPARATE && im.extrasamples > 0;
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* src = rowOf(rd, y, 0);
    size_t n = line.size();
    if (contigExtras) {
      size_t bs = im.bitspersample / 8, step = bs * im.samplesperpixel;
      for (size_t i = 0, o = 0; o + bs <= n; i += step, o += bs) {
        memcpy(&line[o], src + i, bs);
        if (im.photometric == PHOTOMETRIC_MINISWHITE)
          for (size_t k = 0; k < bs; k++) line[o + k] = static_cast<uint8_t>(~line[o + k]);
        if (im.alpha) line[o] = onWhite(line[o], src[i + 1]);
      }
    } else {
      memcpy(line.data(), src, n);
      if (im.photometric == PHOTOMETRIC_MINISWHITE)
        for (size_t k = 0; k < n; k++) line[k] = static_cast<uint8_t>(~line[k]);
      if (im.alpha && im.planarconfiguration == PLANARCONFIG_SEPARATE) {
        const uint8_t* a = rowOf(rd, y, 1);
        for (size_t k = 0; k < n; k++) line[k] = onWhite(line[k], a[k]);
      }
    }
    if (im.bitspersample == 16) toBigEndian16(line.data(), n);
    for (size_t k = 0; k < n; k++) out.unit(&line[k], 1);
    if (ferror(fd)) break;
  }
}

void PSColorContigPreamble(FILE* fd, const Image& im, int nc) {
  uint32_t w = im.w, h = im.h;
  tmsize_t ps_bytesperrow;
  if (im.bitspersample >= 8)
    ps_bytesperrow = nc * (im.bytesperrow / im.samplesperpixel);
  else
    ps_bytesperrow = im.bytesperrow;  // sub-byte rows carry no extra samples
  PhotoshopBanner(fd, im, 1, nc, "false %d colorimage");
  fprintf(fd, "/line %ld string def\n", static_cast<long>(ps_bytesperrow));
  fprintf(fd, "%lu %lu %d\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h), im.bitspersample);
  fprintf(fd, "[%lu 0 0 -%lu 0 %lu]\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h),
          static_cast<unsigned long>(h));
  fputs("{currentfile line readhexstring pop} bind\n", fd);
  fprintf(fd, "false %d colorimage\n", nc);
}

void PSColorSeparatePreamble(FILE* fd, const Image& im, tmsize_t ps_bytesperrow, int nc) {
  uint32_t w = im.w, h = im.h;
  PhotoshopBanner(fd, im, static_cast<long>(ps_bytesperrow), nc, "true %d colorimage");
  for (int i = 0; i < nc; i++) fprintf(fd, "/line%d %ld string def\n", i, static_cast<long>(ps_bytesperrow));
  fprintf(fd, "%lu %lu %d\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h), im.bitspersample);
  fprintf(fd, "[%lu 0 0 -%lu 0 %lu] \n", static_cast<unsigned long>(w), static_cast<unsigned long>(h),
          static_cast<unsigned long>(h));
  for (int i = 0; i < nc; i++) fprintf(fd, "{currentfile line%d readhexstring pop}bind\n", i);
  fprintf(fd, "true %d colorimage\n", nc);
}

void PSDataColorContig(FILE* fd, const Image& im, Lvl1Rows& rd, int nc) {
  uint32_t w = im.w, h = im.h;
  HexUnits out(fd);
  uint8_t px[8];  // one pixel: at most 4 colour samples of 16 bits
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* src = rowOf(rd, y, 0);
    if (im.bitspersample < 8) {
      for (tmsize_t k = 0; k < im.bytesperrow; k++) out.unit(src + k, 1);
    } else {
      size_t bs = im.bitspersample / 8, step = bs * im.samplesperpixel, n = bs * nc;
      for (uint32_t x = 0; x < w; x++) {
        const uint8_t* p = src + x * step;
        if (im.alpha) {
          for (int c = 0; c < nc; c++) px[c] = composite(im, p[c], p[nc]);
        } else if (bs == 2) {
          for (int c = 0; c < nc; c++) {  // host order in, most significant byte out
            uint16_t v;
            memcpy(&v, p + 2 * c, 2);
            px[2 * c] = static_cast<uint8_t>(v >> 8);
            px[2 * c + 1] = static_cast<uint8_t>(v);
          }
        } else {
          memcpy(px, p, static_cast<size_t>(nc));
        }
        out.unit(px, static_cast<int>(n));
      }
    }
    if (ferror(fd)) break;
  }
}

void PSDataColorSeparate(FILE* fd, const Image& im, Lvl1Rows& rd, int nc) {
  uint32_t h = im.h;
  HexUnits out(fd);
  int planes = im.samplesperpixel < nc ? im.samplesperpixel : nc;
  std::vector<uint8_t> line(static_cast<size_t>(im.bytesperrow));
  for (uint32_t y = 0; y < h; y++) {
    for (int s = 0; s < planes; s++) {
      memcpy(line.data(), rowOf(rd, y, s), line.size());
      if (im.alpha) {  // composited onto white: 8-bit samples only
        const uint8_t* a = rowOf(rd, y, nc);
        for (size_t k = 0; k < line.size(); k++) line[k] = composite(im, line[k], a[k]);
      }
      if (im.bitspersample == 16) toBigEndian16(line.data(), line.size());
      for (size_t k = 0; k < line.size(); k++) out.unit(&line[k], 1);
    }
    if (ferror(fd)) break;
  }
}

// Palette rows expanded to RGB, exactly `w` pixels per row.
void PSDataPalette(FILE* fd, TIFF* tif, const Image& im, Lvl1Rows& rd) {
  uint32_t w = im.w, h = im.h;
  std::vector<uint8_t> rgb;
  if (!paletteRGB(tif, im, &rgb)) {  // checkImage refuses palettes without a map
    TIFFError(im.filename, "Palette image w/o \"Colormap\" tag");
    return;
  }
  HexUnits out(fd);
  int per = 8 / im.bitspersample;
  unsigned mask = (1u << im.bitspersample) - 1;
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* src = rowOf(rd, y, 0);
    uint32_t x = 0;
    for (size_t k = 0; x < w; k++) {
      int here = static_cast<int>(w - x < static_cast<uint32_t>(per) ? w - x : static_cast<uint32_t>(per));
      out.start(3 * here);
      for (int i = 0; i < here; i++, x++) {
        unsigned idx = (src[k] >> (8 - im.bitspersample * (i + 1))) & mask;
        for (int c = 0; c < 3; c++) out.byte(rgb[3 * idx + c]);
      }
    }
    if (ferror(fd)) break;
  }
}

}  // namespace

bool PSpage(FILE* fd, TIFF* tif, const Image& im) {
  // The JBIG decoder sizes its image from the header in the data alone and
  // aborts or runs for minutes on one that lies: check it first.
  if (!pix::jbigHeadersFit(tif)) return false;
  if (opts.level2 || opts.level3) {
    Lvl2Result r = PS_Lvl2page(fd, tif, im);
    if (r != Lvl2Result::kNoMemory) return r == Lvl2Result::kWritten;
  }
  uint32_t w = im.w, h = im.h;
  const char* imageOp = (opts.useImagemask && im.bitspersample == 1) ? "imagemask" : "image";
  tmsize_t ps_bytesperrow;
  if (im.planarconfiguration == PLANARCONFIG_SEPARATE)
    ps_bytesperrow = im.bytesperrow;
  else
    ps_bytesperrow = im.bytesperrow - (im.extrasamples * im.bitspersample / 8) * static_cast<tmsize_t>(w);
  Lvl1Rows rd;
  if (!initRows(rd, tif, im)) {
    TIFFError(im.filename, "No space for scanline buffer");
    return false;
  }
  int nc = im.photometric == PHOTOMETRIC_SEPARATED ? 4 : 3;
  switch (im.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      PhotoshopBanner(fd, im, 1, 1, imageOp);
      fprintf(fd, "/scanLine %ld string def\n", static_cast<long>(ps_bytesperrow));
      // imagemask takes a polarity where image takes a depth; the data are
      // MinIsBlack, so 0 (black) is what it paints.
      if (strcmp(imageOp, "imagemask") == 0)
        fprintf(fd, "%lu %lu false\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h));
      else
        fprintf(fd, "%lu %lu %d\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h), im.bitspersample);
      fprintf(fd, "[%lu 0 0 -%lu 0 %lu]\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h),
              static_cast<unsigned long>(h));
      fputs("{currentfile scanLine readhexstring pop} bind\n", fd);
      fprintf(fd, "%s\n", imageOp);
      PSDataBW(fd, im, rd, ps_bytesperrow);
      break;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_SEPARATED:
      if (im.planarconfiguration == PLANARCONFIG_CONTIG) {
        if (im.photometric == PHOTOMETRIC_RGB) fputs(RGBcolorimage, fd);
        PSColorContigPreamble(fd, im, nc);
        PSDataColorContig(fd, im, rd, nc);
      } else {
        PSColorSeparatePreamble(fd, im, ps_bytesperrow, nc);
        PSDataColorSeparate(fd, im, rd, nc);
      }
      break;
    case PHOTOMETRIC_PALETTE:
      fputs(RGBcolorimage, fd);
      PhotoshopBanner(fd, im, 1, 3, "false 3 colorimage");
      fprintf(fd, "/scanLine %ld string def\n", static_cast<long>(3 * static_cast<tmsize_t>(w)));
      fprintf(fd, "%lu %lu 8\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h));
      fprintf(fd, "[%lu 0 0 -%lu 0 %lu]\n", static_cast<unsigned long>(w), static_cast<unsigned long>(h),
              static_cast<unsigned long>(h));
      fputs("{currentfile scanLine readhexstring pop} bind\n", fd);
      fputs("false 3 colorimage\n", fd);
      PSDataPalette(fd, tif, im, rd);
      break;
    default:
      break;
  }
  fputs("\n", fd);
  return !rd.rd.failed;
}

}  // namespace pixpost
