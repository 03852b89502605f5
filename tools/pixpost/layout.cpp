// Page layout: the operators that map the unit square, where the page
// writers draw the image, onto the page: scaled to fit, centred, rotated,
// or split over several pages. Sizes are points (1/72 inch) unless named
// inches.
#include <cmath>

#include "pixpost/pixpost.h"

namespace pixpost {

namespace {

// A run that would split one image over more pieces than this is refused:
// the document would only fill the disk.
constexpr double kMaxSplitPieces = 100000.0;

// One image being split: what every piece is placed by.
struct Split {
  TIFF* tif;
  const Image& im;
  Run& run;
  double pagewidth, pageheight;    // points
  double imagewidth, imageheight;  // points
  bool refused = false;            // too many pieces: said once
};

// Where one piece goes: the working values of the placement.
struct Piece {
  double xscale = 1, yscale = 1;
  double left_offset = 0, bottom_offset = 0;
  double left_margin = 0;
};

void writeScale(FILE* fd, double x, double y) { fprintf(fd, "%f %f scale\n", x, y); }

void refuseSplit(Split& s) {
  if (!s.refused) fprintf(stderr, "pixpost: splitting would need more than %.0f pages\n", kMaxSplitPieces);
  s.refused = true;
}

// Draws the image placed so far and starts the next page.
void pageBreak(FILE* fd, Split& s) {
  if (!PSpage(fd, s.tif, s.im)) s.run.dataFailed = true;
  fputs("end\n", fd);
  fputs("grestore\n", fd);
  fputs("showpage\n", fd);
  s.run.npages++;
  fprintf(fd, "%%%%Page: %d %d\n", s.run.npages, s.run.npages);
  fputs("gsave\n", fd);
  fputs("100 dict begin\n", fd);
}

// The pages a split of the image would fill (infinite when the pieces would
// not shrink), counted before any is written.
double splitPieces(double pagewidth, double pageheight, double imagewidth, double imageheight) {
  double overlap = opts.splitOverlap * 72, down = 1, across = 1;
  auto steps = [&](double total, double piece) {
    if (total <= piece) return 1.0;
    if (piece - overlap <= 0) return HUGE_VAL;
    return 1 + ceil((total - piece) / (piece - overlap));
  };
  if (opts.maxPageHeight != 0) {
    down = steps(imageheight, opts.maxPageHeight * 72);
    across = imagewidth <= pagewidth ? 1 : ceil(imagewidth / pagewidth) + 1;
  } else if (opts.maxPageWidth != 0) {
    across = ceil(imagewidth / (opts.maxPageWidth * 72)) + 1;
    down = steps(imageheight, pageheight);
  }
  double n = down * across;
  return std::isfinite(n) ? n : HUGE_VAL;
}

// Number of pieces across, as an integer; 1 after refusing the split when
// it would be absurdly many.
int piecesAcross(Split& s, double imagewidth, double pagewidth) {
  double n = ceil(imagewidth / pagewidth);
  if (!(n >= 1.0) || n > kMaxSplitPieces) {
    refuseSplit(s);
    return 1;
  }
  return static_cast<int>(n);
}

// The pieces across one band of the image: each its own page but the last,
// which the caller ends.
void placeAcross(FILE* fp, Split& s, int ximages, Piece& p) {
  double overlap = opts.splitOverlap * 72;
  if (s.imagewidth <= s.pagewidth) {
    p.left_offset = p.left_margin;
    fprintf(fp, "%f %f translate\n", p.left_offset, p.bottom_offset);
    writeScale(fp, p.xscale, p.yscale);
    return;
  }
  for (int i = 0; i < ximages && !ferror(fp); i++) {
    double xtran = i * (s.pagewidth - ((i > 0) ? overlap : 0));
    p.left_offset = p.left_margin - xtran;
    fprintf(fp, "%f %f translate\n", p.left_offset, p.bottom_offset);
    writeScale(fp, p.xscale, p.yscale);
    if (i < ximages - 1) pageBreak(fp, s);
  }
}

// Splitting by height (-H): piece `splitpage` of the rows. Returns the
// next piece, 0 after the last.
int placeByHeight(FILE* fp, Split& s, int splitpage, Piece& p, double d) {
  double splitheight = opts.maxPageHeight * 72, overlap = opts.splitOverlap * 72;
  double ytran = 0;
  int next = 0;
  if (s.imageheight <= splitheight) {
    p.yscale = s.imageheight;
    ytran = s.pageheight - s.imageheight;
  } else {
    double subimageheight = s.imageheight - (splitheight - overlap) * splitpage;
    p.yscale = s.imageheight * (s.pageheight / splitheight);
    ytran = s.pageheight - subimageheight * (s.pageheight / splitheight);
    if (subimageheight > splitheight) next = splitpage + 1;
  }
  p.bottom_offset += ytran / d;
  p.left_margin = p.left_offset / d;
  int ximages = piecesAcross(s, s.imagewidth, s.pagewidth);
  double overlapspace = (ximages - 1) * overlap;
  if ((s.imagewidth + overlapspace) * (s.pageheight / splitheight) > ximages * s.pagewidth) {
    ximages++;
    overlapspace += overlap;
  }
  p.xscale = (s.imagewidth + overlapspace) * (s.pageheight / splitheight);
  placeAcross(fp, s, ximages, p);
  return next;
}

// Splitting by width (-W): piece `splitpage` of the rows of a page's
// height. Returns the next piece, 0 after the last.
int placeByWidth(FILE* fp, Split& s, int splitpage, Piece& p, double d) {
  double splitwidth = opts.maxPageWidth * 72, overlap = opts.splitOverlap * 72;
  double ytran = 0;
  int next = 0;
  int ximages = piecesAcross(s, s.imagewidth, splitwidth);
  double overlapspace = (ximages - 1) * overlap;
  if ((s.imagewidth + overlapspace) * (s.pagewidth / splitwidth) > ximages * s.pagewidth) {
    ximages++;
    overlapspace += overlap;
  }
  if (ximages == 1) {
    p.xscale = s.imagewidth;
    p.yscale = s.imageheight;  // the whole image on one page, at its size
  } else {
    p.xscale = s.imagewidth * (s.pagewidth / splitwidth);
    double splitheight = s.pageheight;
    double subimageheight = s.imageheight - (splitheight - overlap) * splitpage;
    // The overlap is spent across the page, not in its height: adding it
    // to the height and the shift would move the piece off the page.
    p.yscale = s.imageheight;
    ytran = s.pageheight - subimageheight;
    next = subimageheight > splitheight ? splitpage + 1 : 0;
  }
  double bottom_margin = p.bottom_offset / d;
  p.bottom_offset = bottom_margin + ytran;
  p.left_margin = p.left_offset / d;
  if (s.imagewidth <= s.pagewidth) p.bottom_offset = bottom_margin;
  placeAcross(fp, s, ximages, p);
  return next;
}

// Places one piece of a split image (the pieces across it written as
// pages of their own) and returns the next piece, 0 after the last.
int PlaceImage(FILE* fp, Split& s, int splitpage) {
  Piece p;
  p.left_offset = opts.leftMargin * 72;
  p.bottom_offset = opts.bottomMargin * 72;
  double d = opts.centered ? 2 : 1;
  int next;
  if (opts.maxPageHeight != 0) {
    next = placeByHeight(fp, s, splitpage, p, d);
  } else if (opts.maxPageWidth != 0) {
    next = placeByWidth(fp, s, splitpage, p, d);
  } else {
    fputs("You must specify either a maximum page height or width\n", stderr);
    return 0;
  }
  if (opts.rotate) {
    if (s.run.rotation == 180) {
      fprintf(fp, "%f %f translate\n", p.left_offset, p.bottom_offset);
      writeScale(fp, p.xscale, p.yscale);
    } else {
      fprintf(fp, "%f %f translate\n", p.bottom_offset, p.left_offset);
      writeScale(fp, p.yscale, p.xscale);
    }
    fprintf(fp, "1 1 translate %d rotate\n", s.run.rotation);
  }
  return next;
}

void rotatedScale(FILE* fd, int rotation, double prw, double prh) {
  switch (rotation) {
    case 0: fprintf(fd, "%f %f scale\n", prw, prh); break;
    case 90: fprintf(fd, "%f %f scale\n1 0 translate 90 rotate\n", prh, prw); break;
    case 180: fprintf(fd, "%f %f scale\n1 1 translate 180 rotate\n", prw, prh); break;
    case 270: fprintf(fd, "%f %f scale\n0 1 translate 270 rotate\n", prh, prw); break;
    default:
      fputs("Unsupported angle. No rotation\n", stderr);
      fprintf(fd, "%f %f scale\n", prw, prh);
      break;
  }
}

// Every piece of a split image; the last is drawn by the caller.
void placeSplit(FILE* fd, Split& s) {
  int pieces = 1;
  if (splitPieces(s.pagewidth, s.pageheight, s.imagewidth, s.imageheight) > kMaxSplitPieces) {
    refuseSplit(s);
    fprintf(fd, "%f %f scale\n", s.imagewidth, s.imageheight);  // the image once, at its size
  }
  int split = s.refused ? 0 : PlaceImage(fd, s, 0);
  while (split && !s.refused && !ferror(fd)) {
    if (++pieces > kMaxSplitPieces) {
      fprintf(stderr, "pixpost: splitting would need more than %.0f pages\n", kMaxSplitPieces);
      s.refused = true;
      break;
    }
    pageBreak(fd, s);
    split = PlaceImage(fd, s, split);
  }
  if (s.refused) s.run.splitFailed = true;
}

// Fitted to the page: reduced, never enlarged, and centred on request.
void placeFitted(FILE* fd, const Run& run, double prw, double prh, double psw, double psh) {
  double left_offset = opts.leftMargin * 72, bottom_offset = opts.bottomMargin * 72;
  double xscale, yscale;
  if (run.rotation == 90 || run.rotation == 270) {
    xscale = (psw - bottom_offset) / prh;
    yscale = (psh - left_offset) / prw;
  } else {
    xscale = (psw - left_offset) / prw;
    yscale = (psh - bottom_offset) / prh;
  }
  double scale = xscale < yscale ? xscale : yscale;
  if (scale > 1.0) scale = 1.0;
  if (opts.centered) {
    double hcenter, vcenter;
    if (run.rotation == 90 || run.rotation == 270) {
      hcenter = (psw - prh * scale) / 2;
      vcenter = (psh - prw * scale) / 2;
    } else {
      hcenter = (psw - prw * scale) / 2;
      vcenter = (psh - prh * scale) / 2;
    }
    fprintf(fd, "%f %f translate\n", hcenter, vcenter);
  }
  rotatedScale(fd, run.rotation, prw * scale, prh * scale);
}

}  // namespace

void placeAndDraw(FILE* fd, TIFF* tif, const Image& im, Run& run, double prw, double prh, double psw, double psh) {
  bool pageGiven = opts.pageWidth != 0 || opts.pageHeight != 0;
  if (pageGiven && (opts.maxPageHeight != 0 || opts.maxPageWidth != 0)) {
    // The effective page size: a dimension not given is the image's.
    Split s{tif, im, run, psw / 72.0 * 72, psh / 72.0 * 72, prw, prh};
    placeSplit(fd, s);
  } else if (pageGiven) {
    placeFitted(fd, run, prw, prh, psw, psh);
  } else if (opts.rotate) {
    rotatedScale(fd, run.rotation, prw, prh);
  } else {
    fprintf(fd, "%f %f scale\n", prw, prh);
  }
  if (!PSpage(fd, tif, im)) run.dataFailed = true;
}

}  // namespace pixpost
