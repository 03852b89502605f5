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
};

// The grid a split cuts the image into. The pieces are in image points,
// drawn at scale f: a piece as tall (-H) or as wide (-W) as asked unless
// the page, less its margins, has less room; the image is reduced to fit
// a page smaller than the piece, never enlarged, so that the pieces
// across it, cut to the room on the page, cover every column. Each piece
// shares the overlap with the next one, down and across.
struct Grid {
  double f = 1;
  double left = 0, bottom = 0;     // the margins, page points
  double roomW = 0, roomH = 0;     // the page less the margins
  double pieceW = 0, pieceH = 0;   // image points
  double stepX = 0, stepY = 0;     // a piece less the overlap
  double across = 1, down = 1;     // pieces
};

void writeScale(FILE* fd, double x, double y) { fprintf(fd, "%f %f scale\n", x, y); }

// Pieces needed to cover `total` with pieces of `piece` sharing `overlap`;
// infinite when they would not advance.
double piecesFor(double total, double piece, double step) {
  if (total <= piece) return 1.0;
  if (step <= 0) return HUGE_VAL;
  return 1 + ceil((total - piece) / step);
}

// False (after a message) when no grid can hold the image.
bool splitGrid(const Split& s, Grid* g) {
  double overlap = opts.splitOverlap * 72;
  g->left = opts.leftMargin * 72;
  g->bottom = opts.bottomMargin * 72;
  g->roomW = s.pagewidth - g->left;
  g->roomH = s.pageheight - g->bottom;
  if (!(g->roomW > 0) || !(g->roomH > 0)) {
    fputs("pixpost: the margins (-l, -b) leave no room on the page\n", stderr);
    return false;
  }
  if (opts.maxPageHeight != 0) {
    double split = opts.maxPageHeight * 72;
    g->f = s.pageheight / split < 1 ? s.pageheight / split : 1;
    g->pieceH = split < g->roomH / g->f ? split : g->roomH / g->f;
    g->pieceW = g->roomW / g->f;
  } else {
    double split = opts.maxPageWidth * 72;
    g->f = s.pagewidth / split < 1 ? s.pagewidth / split : 1;
    g->pieceW = split < g->roomW / g->f ? split : g->roomW / g->f;
    g->pieceH = g->roomH / g->f;
  }
  g->stepX = g->pieceW - overlap;
  g->stepY = g->pieceH - overlap;
  g->across = piecesFor(s.imagewidth, g->pieceW, g->stepX);
  g->down = piecesFor(s.imageheight, g->pieceH, g->stepY);
  double n = g->across * g->down;
  if (!std::isfinite(n) || n > kMaxSplitPieces) {
    fprintf(stderr, "pixpost: splitting would need more than %.0f pages\n", kMaxSplitPieces);
    return false;
  }
  return true;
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

// A value that only rounding keeps from 0 is 0: "-0.000000" would say
// otherwise.
double clean(double v) { return fabs(v) < 1e-9 ? 0.0 : v; }

// The operators that put piece (i, j) of the grid at the top left of the
// room on the page (centred in it with -c).
void placePiece(FILE* fp, const Split& s, const Grid& g, int i, int j) {
  double w = s.imagewidth - i * g.stepX, h = s.imageheight - j * g.stepY;  // from the piece on
  double pw = w < g.pieceW ? w : g.pieceW, ph = h < g.pieceH ? h : g.pieceH;
  double x = g.left + (opts.centered ? (g.roomW - pw * g.f) / 2 : 0);
  double top = opts.centered ? g.bottom + (g.roomH + ph * g.f) / 2 : s.pageheight;
  fprintf(fp, "%f %f translate\n", clean(x - i * g.stepX * g.f), clean(top - h * g.f));
  writeScale(fp, s.imagewidth * g.f, s.imageheight * g.f);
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

// Every piece of a split image, a band of pieces across at a time from the
// top; the last is drawn by the caller. A split that cannot be made draws
// the image once at its size, and the run fails.
void placeSplit(FILE* fd, Split& s) {
  Grid g;
  if (!splitGrid(s, &g)) {
    fprintf(fd, "%f %f scale\n", s.imagewidth, s.imageheight);
    s.run.splitFailed = true;
    return;
  }
  int across = static_cast<int>(g.across), down = static_cast<int>(g.down);
  for (int j = 0; j < down && !ferror(fd); j++)
    for (int i = 0; i < across && !ferror(fd); i++) {
      if (i || j) pageBreak(fd, s);
      placePiece(fd, s, g, i, j);
    }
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
