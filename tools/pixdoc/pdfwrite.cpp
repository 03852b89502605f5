// PDF text: the file structure and document objects, the page geometry, the
// page and image objects, and the one forward pass that assembles them. Every
// writer returns exactly the bytes it passed to the sink, since the running
// total of those counts gives the cross-reference offsets.
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/memory.h"
#include "pixdoc.h"

namespace pixdoc {

namespace {

// Writes the PDF in one forward pass, with nothing patched afterwards. pxd_write_pdf emits the
// document objects, then loads and writes page after page, then the cross-reference table and
// trailer. Text goes down to wr, which hands bytes to the sink and returns the count taken, or 0
// on failure, so the running total never steps back. Object numbers come from pdf_xrefcount, which
// start_object advances as it records an offset; references written ahead of their objects depend
// on that fixed order. Failures gather in pxd_error, which the assembly functions test between
// steps.
int64_t wr(TIFF* out, const void* data, size_t len) {
  if (len == 0) return 0;
  tmsize_t n = pxdWriteFile(out, data, static_cast<tmsize_t>(len));
  return n > 0 ? n : 0;
}

int64_t ws(TIFF* out, const char* text) { return wr(out, text, strlen(text)); }

int64_t wf(TIFF* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer, so text beyond 511 bytes is cut. The count passed to wr is cut with
// it, which keeps the returned length equal to what was written. Text of unbounded length, such as
// titles, goes through pxd_write_pdf_string instead.
int64_t wf(TIFF* out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  return wr(out, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// ---------------------------------------------------------------- primitives

int64_t pxd_write_pdf_header(PXD* pxd, TIFF* out) {
  // Bytes above 127 near the start of a PDF are the usual sign by which transfer tools treat the
  // file as binary rather than text.
  static const unsigned char binary[] = {0x0A, 0x25, 0xE2, 0xE3, 0xCF, 0xD3, 0x0A};
  int64_t n = wf(out, "%%PDF-%u.%u ", pxd->pdf_majorversion, pxd->pdf_minorversion);
  return n + wr(out, binary, sizeof binary);
}

int64_t pxd_write_pdf_obj_start(uint64_t number, TIFF* out) {
  return wf(out, "%llu 0 obj\n", static_cast<unsigned long long>(number));
}
int64_t pxd_write_pdf_obj_end(TIFF* out) { return ws(out, "endobj\n"); }

// Builds a literal string in parentheses. maxlen limits the bytes taken from the text, not the
// bytes written, since an escaped byte grows to two or four characters.
int64_t pxd_write_pdf_string(const char* text, TIFF* out, size_t maxlen = SIZE_MAX) {
  size_t len = strlen(text);
  if (len > maxlen) len = maxlen;
  std::string s = "(";
  s.reserve(len + 2);
  for (size_t i = 0; i < len; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Control and non-ASCII bytes become a backslash and three octal digits, so a line feed is
    // written as \012. The fixed three digits keep a digit that follows in the text from being
    // read as part of the escape.
    if (c >= 0x80 || c == 0x7F || c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\%.3hho", c);
      // Parentheses and the backslash delimit or escape inside a PDF string, so they get a
      // backslash of their own; an unbalanced parenthesis would otherwise end the string in the
      // wrong place.
      s += esc;
    } else if (c == '(' || c == ')' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else {
      s += static_cast<char>(c);
    }
  }
  s += ')';
  return wr(out, s.data(), s.size());
}

int64_t pxd_write_pdf_stream(const void* data, size_t len, TIFF* out) { return wr(out, data, len); }
int64_t pxd_write_pdf_stream_start(TIFF* out) { return ws(out, "stream\n"); }
int64_t pxd_write_pdf_stream_end(TIFF* out) { return ws(out, "\nendstream\n"); }
int64_t pxd_write_pdf_stream_dict_start(TIFF* out) { return ws(out, "<< \n"); }
int64_t pxd_write_pdf_stream_dict_end(TIFF* out) { return ws(out, " >>\n"); }

int64_t pxd_write_pdf_stream_length(uint64_t len, TIFF* out) {
  return wf(out, "%llu\n", static_cast<unsigned long long>(len));
}

// A nonzero len is written directly. Zero means the length is not known yet, and the entry becomes
// a reference to object number, which the caller must write after the stream with the real value.
int64_t pxd_write_pdf_stream_dict(uint64_t len, uint64_t number, TIFF* out) {
  int64_t n = ws(out, "/Length ");
  if (len != 0) return n + pxd_write_pdf_stream_length(len, out);
  return n + wf(out, "%llu 0 R \n", static_cast<unsigned long long>(number));
}

// The catalog comes before the page tree, so pdf_pages must already hold the number the tree will
// get; pxd_write_pdf sets it beforehand.
int64_t pxd_write_pdf_catalog(PXD* pxd, TIFF* out) {
  int64_t n = wf(out, "<< \n/Type /Catalog \n/Pages %llu 0 R \n", static_cast<unsigned long long>(pxd->pdf_pages));
  if (pxd->pdf_fitwindow) n += ws(out, "/ViewerPreferences <</FitWindow true>>\n");
  return n + ws(out, ">>\n");
}

// Fills the buffer pxd_pdf_tifftime allocated: 16 characters and a terminator, so at least 17
// bytes are needed. If the local time cannot be had, the text is left empty and pxd_write_pdf_info
// drops both date entries.
void pxd_pdf_currenttime(PXD* pxd) {
  time_t now = time(nullptr);
  struct tm* t = localtime(&now);
  if (!t) {
    pxd->pdf_datetime[0] = '\0';
    return;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "D:%.4d%.2d%.2d%.2d%.2d%.2d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour,
           t->tm_min, t->tm_sec);
  memcpy(pxd->pdf_datetime, buf, 16);
  pxd->pdf_datetime[16] = '\0';
}

// Allocates pdf_datetime, which pxd_free releases. It runs when no date came from the command
// line, and falls back to the current time if the tag is absent or shorter than 19 characters.
void pxd_pdf_tifftime(PXD* pxd, TIFF* input) {
  pxd->pdf_datetime = static_cast<char*>(_TIFFmalloc(19));
  if (!pxd->pdf_datetime) {
    pxd_fail(pxd, "Can't allocate %u bytes of memory for pxd_pdf_tiff_time", 19u);
    return;
  }
  memset(pxd->pdf_datetime, 0, 19);
  const char* dt = nullptr;
  if (TIFFGetField(input, TIFFTAG_DATETIME, &dt) && dt && strlen(dt) >= 19) {
    char* d = pxd->pdf_datetime;
    d[0] = 'D';
    d[1] = ':';
    // The positions of the digits in "YYYY:MM:DD HH:MM:SS", skipping separators: "2001:02:03
    // 04:05:06" becomes "D:20010203040506". The tag's characters are copied without a check that
    // they are digits.
    const int pos[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (int i = 0; i < 14; i++) d[2 + i] = dt[pos[i]];
    d[16] = '\0';
  } else {
    pxd_pdf_currenttime(pxd);
  }
}

// A null or empty text writes nothing, not even the key, so an empty option value suppresses the
// entry and does not fall back to the image's tag. Text is cut after 512 source bytes.
int64_t info_entry(TIFF* out, const char* key, const char* text) {
  if (!text || !*text) return 0;
  int64_t n = ws(out, key);
  n += pxd_write_pdf_string(text, out, 512);
  return n + ws(out, "\n");
}

const char* tag_text(TIFF* input, ttag_t tag) {
  const char* s = nullptr;
  if (TIFFGetField(input, tag, &s) && s) return s;
  return nullptr;
}

int64_t pxd_write_pdf_info(PXD* pxd, TIFF* input, TIFF* out) {
  if (!pxd->pdf_datetime) pxd_pdf_tifftime(pxd, input);
  // Still null after the attempt means the allocation failed and pxd_fail was called; the caller
  // tests pxd_error before it closes the object.
  if (!pxd->pdf_datetime) return 0;
  int64_t n = ws(out, "<< \n");
  // An empty but allocated date, as an empty -e argument leaves it, omits both date entries
  // without falling back to the image.
  if (pxd->pdf_datetime[0]) {
    n += ws(out, "/CreationDate ");
    n += pxd_write_pdf_string(pxd->pdf_datetime, out);
    n += ws(out, "\n/ModDate ");
    n += pxd_write_pdf_string(pxd->pdf_datetime, out);
  }
  char producer[64];
  snprintf(producer, sizeof producer, "libquarn / pixdoc - %d", TIFFLIB_VERSION);
  n += ws(out, "\n/Producer ");
  n += pxd_write_pdf_string(producer, out);
  n += ws(out, "\n");
  n += info_entry(out, "/Creator ", pxd->pdf_creator ? pxd->pdf_creator : tag_text(input, TIFFTAG_SOFTWARE));
  const char* author = pxd->pdf_author;
  if (!author) {
    author = tag_text(input, TIFFTAG_ARTIST);
    if (!author) author = tag_text(input, TIFFTAG_COPYRIGHT);
  }
  n += info_entry(out, "/Author ", author);
  n += info_entry(out, "/Title ", pxd->pdf_title ? pxd->pdf_title : tag_text(input, TIFFTAG_DOCUMENTNAME));
  n += info_entry(out, "/Subject ", pxd->pdf_subject ? pxd->pdf_subject : tag_text(input, TIFFTAG_IMAGEDESCRIPTION));
  n += info_entry(out, "/Keywords ", pxd->pdf_keywords);
  return n + ws(out, ">> \n");
}

// The table has one entry more than there are objects, because entry 0 is the head of the free
// list. With 8 objects the header reads "0 9".
int64_t pxd_write_pdf_xreftable(PXD* pxd, TIFF* out) {
  int64_t n = wf(out, "xref\n0 %llu \n0000000000 65535 f \n", static_cast<unsigned long long>(pxd->pdf_xrefcount + 1));
  std::string block;
  block.reserve(20 * 1024);
  char entry[32];
  for (uint64_t i = 0; i < pxd->pdf_xrefcount; i++) {
    snprintf(entry, sizeof entry, "%.10llu 00000 n \n", static_cast<unsigned long long>(pxd->pdf_xrefoffsets[i]));
    // Readers find an entry by multiplying its number by 20, so the size must be exact: 10 digits
    // of offset, a space, 5 of generation, a space, the letter, a space and a newline.
    // start_object refuses offsets beyond 10 digits, which would break this width.
    block.append(entry, 20);
    // Entries are gathered into blocks of 1024 to avoid one sink call per line; the last, possibly
    // empty, block goes out after the loop.
    if (block.size() >= 20 * 1024) {
      n += wr(out, block.data(), block.size());
      block.clear();
    }
  }
  return n + wr(out, block.data(), block.size());
}

// Needs pdf_startxref, the table's own offset, and the final pdf_xrefcount, so it comes after the
// table. The identifier's buffer stays in pxd and is released by pxd_free.
int64_t pxd_write_pdf_trailer(PXD* pxd, TIFF* out) {
  pxd->pdf_fileid = static_cast<char*>(_TIFFmalloc(33));
  if (!pxd->pdf_fileid) {
    pxd_fail(pxd, "Can't allocate %u bytes of memory for pxd_write_pdf_trailer", 33u);
    return 0;
  }
  memset(pxd->pdf_fileid, 0, 33);
  unsigned char id[16];
  for (int i = 0; i < 4; i++) {
    uint32_t r = static_cast<uint32_t>(rand());
    id[4 * i] = static_cast<unsigned char>(r >> 24);
    id[4 * i + 1] = static_cast<unsigned char>(r >> 16);
    id[4 * i + 2] = static_cast<unsigned char>(r >> 8);
    id[4 * i + 3] = static_cast<unsigned char>(r);
  }
  // Two hexadecimal digits per byte, each call's terminator being overwritten by the next. The
  // last call starts at 30 and puts its terminator at index 32, the end of the 33 bytes.
  for (int i = 0; i < 16; i++) snprintf(pxd->pdf_fileid + 2 * i, 3, "%.2hhX", id[i]);
  int64_t n = wf(out, "trailer\n<<\n/Size %llu\n/Root %llu 0 R \n/Info %llu 0 R \n/ID[<%s><%s>]\n>>\nstartxref\n%llu\n",
                 static_cast<unsigned long long>(pxd->pdf_xrefcount + 1),
                 static_cast<unsigned long long>(pxd->pdf_catalog), static_cast<unsigned long long>(pxd->pdf_info),
                 pxd->pdf_fileid, pxd->pdf_fileid, static_cast<unsigned long long>(pxd->pdf_startxref));
  return n + ws(out, "%%EOF\n");
}

// ---------------------------------------------------------------- geometry

void order_box(PXD_BOX* box, float* w, float* h) {
  // Corners are put in ascending order first, so width and height are never negative. Mirroring in
  // orient_tiles leaves them swapped and relies on this.
  if (box->x1 > box->x2) std::swap(box->x1, box->x2);
  if (box->y1 > box->y2) std::swap(box->y1, box->y2);
  *w = box->x2 - box->x1;
  *h = box->y2 - box->y1;
  // Row-major matrix that maps the unit square, in which PDF draws an image, onto the box. Columns
  // 2, 5 and 8 stay constant; the content stream writes the other six.
  float* m = box->mat;
  m[0] = *w; m[1] = 0; m[2] = 0;
  m[3] = 0; m[4] = *h; m[5] = 0;
  m[6] = box->x1; m[7] = box->y1; m[8] = 1;
}

// Turns an image inside a box that still has the unturned width and height. A case overwrites just
// the elements that differ from the upright matrix of order_box; 1 and unlisted values stay
// upright.
void pxd_compose_pdf_page_orient(PXD_BOX* box, uint16_t orientation) {
  float w, h;
  order_box(box, &w, &h);
  float* m = box->mat;
  const float x1 = box->x1, y1 = box->y1;
  switch (orientation) {
    case 2: m[0] = -w; m[6] = x1 + w; break;
    case 3: m[0] = -w; m[4] = -h; m[6] = x1 + w; m[7] = y1 + h; break;
    case 4: m[4] = -h; m[7] = y1 + h; break;
    case 5: m[0] = 0; m[1] = -w; m[3] = -h; m[4] = 0; m[6] = x1 + h; m[7] = y1 + w; break;
    // For w = 200, h = 100 at the origin, the image's top left (0,1) lands on (100,200) and its
    // bottom right (1,0) on (0,0): a quarter turn clockwise, filling an area 100 wide and 200
    // high.
    case 6: m[0] = 0; m[1] = -w; m[3] = h; m[4] = 0; m[7] = y1 + w; break;
    case 7: m[0] = 0; m[1] = w; m[3] = h; m[4] = 0; break;
    case 8: m[0] = 0; m[1] = w; m[3] = -h; m[4] = 0; m[6] = x1 + h; break;
    default: break;
  }
}

// For tiles whose box orient_tiles has already exchanged to the turned shape. Width and height
// therefore trade places compared with pxd_compose_pdf_page_orient, and just the quarter-turn
// cases 5 to 8 appear.
void pxd_compose_pdf_page_orient_flip(PXD_BOX* box, uint16_t orientation) {
  float w, h;
  order_box(box, &w, &h);
  float* m = box->mat;
  const float x1 = box->x1, y1 = box->y1;
  switch (orientation) {
    case 5: m[0] = 0; m[1] = -h; m[3] = -w; m[4] = 0; m[6] = x1 + w; m[7] = y1 + h; break;
    case 6: m[0] = 0; m[1] = -h; m[3] = w; m[4] = 0; m[7] = y1 + h; break;
    case 7: m[0] = 0; m[1] = h; m[3] = w; m[4] = 0; break;
    case 8: m[0] = 0; m[1] = h; m[3] = -w; m[4] = 0; m[6] = x1 + w; break;
    default: break;
  }
}

// ---------------------------------------------------------------- pages

bool has_transfer(const PXD* pxd) { return pxd->tiff_transferfunctioncount != 0; }


// Lists the page object numbers worked out in advance, as no page has been written yet. write_page
// later checks that each page really starts at its number.
int64_t pxd_write_pdf_pages(PXD* pxd, TIFF* out) {
  int64_t n = ws(out, "<< \n/Type /Pages \n/Kids [ ");
  for (uint32_t i = 0; i < pxd->tiff_pagecount; i++) {
    n += wf(out, "%llu 0 R ", static_cast<unsigned long long>(pxd->tiff_pages[i].page_object));
    if ((i + 1) % 8 == 0) n += ws(out, "\n");
  }
  return n + wf(out, "] \n/Count %u \n>> \n", pxd->tiff_pagecount);
}

// All references point forward and rest on the order in write_page: the page at number, its
// content at number + 1, the content's length at number + 2, then the extra objects, then the
// images.
int64_t pxd_write_pdf_page(uint64_t number, PXD* pxd, TIFF* out) {
  const PXD_TILES& tiles = pxd->tiff_tiles[pxd->pdf_page];
  const uint64_t extra = pxd->tiff_pages[pxd->pdf_page].page_extra;
  int64_t n = wf(out, "<<\n/Type /Page \n/Parent %llu 0 R \n", static_cast<unsigned long long>(pxd->pdf_pages));
  n += wf(out, "/MediaBox [%.4f %.4f %.4f %.4f] \n", pxd->pdf_mediabox.x1, pxd->pdf_mediabox.y1,
          pxd->pdf_mediabox.x2, pxd->pdf_mediabox.y2);
  n += wf(out, "/Contents %llu 0 R \n", static_cast<unsigned long long>(number + 1));
  n += ws(out, "/Resources << \n/XObject <<\n");
  if (tiles.tiles_tilecount != 0) {
    for (uint32_t i = 0; i < tiles.tiles_tilecount; i++) {
      // An image takes two objects, its stream and its length, hence the step of 2. For page
      // object 4 with one extra object, the first tile is object 8 and the second object 10.
      n += wf(out, "/Im%u_%u %llu 0 R ", pxd->pdf_page + 1, i + 1,
              static_cast<unsigned long long>(number + 3 + extra + 2 * static_cast<uint64_t>(i)));
      if ((i + 1) % 4 == 0) n += ws(out, "\n");
    }
  } else {
    n += wf(out, "/Im%u %llu 0 R ", pxd->pdf_page + 1, static_cast<unsigned long long>(number + 3 + extra));
  }
  n += ws(out, ">>\n");
  // The graphics state is the first of the extra objects, so it sits directly after the content's
  // length object.
  if (has_transfer(pxd)) n += wf(out, "/ExtGState <</GS1 %llu 0 R >> \n", static_cast<unsigned long long>(number + 3));
  n += ws(out, "/ProcSet [ ");
  if (pxd->pdf_colorspace == PXD_CS_BILEVEL || pxd->pdf_colorspace == PXD_CS_GRAY) {
    n += ws(out, "/ImageB ");
  } else {
    n += ws(out, "/ImageC ");
    if (pxd->pdf_colorspace & PXD_CS_PALETTE) n += ws(out, "/ImageI ");
  }
  return n + ws(out, "]\n>>\n>>\n");
}

int64_t pxd_write_pdf_page_content_stream(PXD* pxd, TIFF* out) {
  const PXD_TILES& tiles = pxd->tiff_tiles[pxd->pdf_page];
  const char* gs = has_transfer(pxd) ? "/GS1 gs " : "";
  int64_t n = 0;
  if (tiles.tiles_tilecount != 0) {
    for (uint32_t i = 0; i < tiles.tiles_tilecount; i++) {
      const float* m = tiles.tiles_tiles[i].tile_box.mat;
      // q and Q enclose each tile so that its matrix does not add to the next one's. The names
      // must match those in the page's resources and the image dictionaries, with page and tile
      // both counted from 1.
      n += wf(out, "q %s %.4f %.4f %.4f %.4f %.4f %.4f cm /Im%u_%u Do Q\n", gs, m[0], m[1], m[3], m[4], m[6], m[7],
              pxd->pdf_page + 1, i + 1);
    }
  } else {
    const float* m = pxd->pdf_imagebox.mat;
    n += wf(out, "q %s %.4f %.4f %.4f %.4f %.4f %.4f cm /Im%u Do Q\n", gs, m[0], m[1], m[3], m[4], m[6], m[7],
            pxd->pdf_page + 1);
  }
  return n;
}

int64_t pxd_write_pdf_xobject_calcs(PXD* pxd, TIFF* out) {
  int64_t n = ws(out, "[");
  const float x = pxd->tiff_whitechromaticities[0], y = pxd->tiff_whitechromaticities[1];
  if (pxd->pdf_colorspace & PXD_CS_CALGRAY) {
    n += ws(out, "/CalGray << \n");
    // Turns chromaticity x, y into XYZ with Y fixed at 1: X = x / y and Z = (1 - x - y) / y. For x
    // = 0.3127 and y = 0.3290 this gives 0.9505, 1.0000, 1.0891.
    n += wf(out, "/WhitePoint [%.4f %.4f %.4f] \n", x / y, 1.0, (1.0f - x - y) / y);
    n += ws(out, "/Gamma 2.2 \n");
  } else {
    float m[9], w[3];
    pxd_calrgb_matrix(pxd, m, w);
    n += ws(out, "/CalRGB << \n");
    n += wf(out, "/WhitePoint [%.4f %.4f %.4f] \n", w[0], w[1], w[2]);
    n += wf(out, "/Matrix [%.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f] \n", m[0], m[1], m[2], m[3], m[4], m[5],
            m[6], m[7], m[8]);
    n += ws(out, "/Gamma [2.2 2.2 2.2] \n");
  }
  return n + ws(out, ">>] \n");
}

int64_t pxd_write_pdf_xobject_cs(PXD* pxd, TIFF* out) {
  const unsigned cs = pxd->pdf_colorspace;
  // Indexed comes first: its base may itself be an ICC space.
  if (cs & PXD_CS_PALETTE) {
    int64_t n = ws(out, "[ /Indexed ");
    // The palette flag is taken off for the recursive call, which then writes the base space; left
    // on, the call would recurse without end. The full value is put back before returning, since
    // later writers still read it.
    pxd->pdf_colorspace = cs & ~PXD_CS_PALETTE;
    n += pxd_write_pdf_xobject_cs(pxd, out);
    pxd->pdf_colorspace = cs;
    // The highest valid index, 255 for 8 bits per sample, followed by the palette object that
    // write_page has already numbered.
    n += wf(out, "%u %llu 0 R ]\n", (1u << pxd->tiff_bitspersample) - 1,
            static_cast<unsigned long long>(pxd->pdf_palettecs));
    return n;
  }
  if (cs & PXD_CS_ICCBASED) return wf(out, "[/ICCBased %llu 0 R] \n", static_cast<unsigned long long>(pxd->pdf_icccs));
  int64_t n = 0;
  if (cs & PXD_CS_BILEVEL) n += ws(out, "/DeviceGray \n");
  if (cs & PXD_CS_GRAY) n += (cs & PXD_CS_CALGRAY) ? pxd_write_pdf_xobject_calcs(pxd, out) : ws(out, "/DeviceGray \n");
  if (cs & PXD_CS_RGB) n += (cs & PXD_CS_CALRGB) ? pxd_write_pdf_xobject_calcs(pxd, out) : ws(out, "/DeviceRGB \n");
  if (cs & PXD_CS_CMYK) n += ws(out, "/DeviceCMYK \n");
  if (cs & PXD_CS_LAB) {
    const float x = pxd->tiff_whitechromaticities[0], y = pxd->tiff_whitechromaticities[1];
    n += ws(out, "[/Lab << \n");
    n += wf(out, "/WhitePoint [%.4f %.4f %.4f] \n", x / y, 1.0, (1.0f - x - y) / y);
    n += wf(out, "/Range [%d %d %d %d] \n", pxd->pdf_labrange[0], pxd->pdf_labrange[1], pxd->pdf_labrange[2],
            pxd->pdf_labrange[3]);
    n += ws(out, ">>] \n");
  }
  return n;
}

// Colour components of the image's colour space (without the index).
unsigned components(unsigned cs) {
  if (cs & PXD_CS_CMYK) return 4;
  if (cs & (PXD_CS_RGB | PXD_CS_LAB)) return 3;
  return 1;
}

int64_t pxd_write_pdf_xobject_decode(PXD* pxd, TIFF* out) {
  int64_t n = ws(out, "/Decode [ ");
  if (pxd->pdf_colorspace & PXD_CS_LAB) {
    // Pairs run from high to low to invert the samples: lightness from 100 to 0, and each of the
    // other two ranges, stored as low then high, written the other way round.
    n += wf(out, "100 0 %d %d %d %d ", pxd->pdf_labrange[1], pxd->pdf_labrange[0], pxd->pdf_labrange[3],
            pxd->pdf_labrange[2]);
  } else {
    for (unsigned i = 0; i < components(pxd->pdf_colorspace); i++) n += ws(out, "1 0 ");
  }
  return n + ws(out, "]\n");
}

void image_size(PXD* pxd, uint64_t tile, uint32_t* w, uint32_t* h) {
  *w = pxd->tiff_width;
  *h = pxd->tiff_length;
  // Tile numbers here count from 1, with 0 standing for an image that is not tiled, so 1 is
  // subtracted for the tile index. Tiles in the last column or row take the edge sizes.
  if (tile == 0) return;
  const PXD_TILES& t = pxd->tiff_tiles[pxd->pdf_page];
  *w = pxd_tile_is_right_edge(t, static_cast<ttile_t>(tile - 1)) ? t.tiles_edgetilewidth : t.tiles_tilewidth;
  *h = pxd_tile_is_bottom_edge(t, static_cast<ttile_t>(tile - 1)) ? t.tiles_edgetilelength : t.tiles_tilelength;
}

// Only copied data stored as RGB without colour conversion need the viewer
// told so; the codec's own output is YCbCr for three components, and the
// question does not arise for one or four.
bool jpeg_untransformed(const PXD* pxd, uint64_t tile) {
  const bool copied = tile == 0 ? pxd->pdf_transcode == PXD_TRANSCODE_RAW
                                : !pxd_tile_reencoded(pxd, static_cast<ttile_t>(tile - 1));
  return copied && pxd->tiff_photometric == PHOTOMETRIC_RGB;
}

int64_t pxd_write_pdf_xobject_stream_filter(uint64_t tile, PXD* pxd, TIFF* out) {
  if (pxd->pdf_compression == PXD_COMPRESS_NONE) return 0;
  int64_t n = ws(out, "/Filter ");
  switch (pxd->pdf_compression) {
    case PXD_COMPRESS_G4: {
      uint32_t w, h;
      image_size(pxd, tile, &w, &h);
      n += wf(out, "/CCITTFaxDecode /DecodeParms << /K -1 /Columns %u /Rows %u", w, h);
      // For this codec black and white are exchanged through BlackIs1: it is set in the normal
      // case and left out when the image must be inverted.
      if (pxd->pdf_switchdecode == 0) n += ws(out, " /BlackIs1 true ");
      n += ws(out, ">>\n");
      break;
    }
    case PXD_COMPRESS_JPEG:
      n += ws(out, "/DCTDecode ");
      if (jpeg_untransformed(pxd, tile)) n += ws(out, "/DecodeParms << /ColorTransform 0 >>\n");
      break;
    case PXD_COMPRESS_ZIP: n += ws(out, "/FlateDecode "); break;
    default: break;
  }
  return n;
}

int64_t pxd_write_pdf_xobject_stream_dict(uint64_t tile, PXD* pxd, TIFF* out) {
  // start_object has already advanced pdf_xrefcount to this image's own number, so the next number
  // is the length object that image_object writes right after it. The length must be a reference
  // because the data is not encoded yet.
  int64_t n = pxd_write_pdf_stream_dict(0, pxd->pdf_xrefcount + 1, out);
  n += wf(out, "/Type /XObject \n/Subtype /Image \n/Name /Im%u", pxd->pdf_page + 1);
  if (tile != 0) n += wf(out, "_%llu", static_cast<unsigned long long>(tile));
  uint32_t w, h;
  image_size(pxd, tile, &w, &h);
  n += wf(out, "\n/Width %u\n/Height %u\n/BitsPerComponent %u\n/ColorSpace ", w, h, pxd->tiff_bitspersample);
  n += pxd_write_pdf_xobject_cs(pxd, out);
  if (pxd->pdf_image_interpolate) n += ws(out, "\n/Interpolate true");
  // A bilevel G4 image gets its inversion from the missing BlackIs1 in the filter parameters; a
  // Decode array as well would invert it twice.
  if (pxd->pdf_switchdecode && !(pxd->pdf_colorspace == PXD_CS_BILEVEL && pxd->pdf_compression == PXD_COMPRESS_G4))
    n += pxd_write_pdf_xobject_decode(pxd, out);
  return n + pxd_write_pdf_xobject_stream_filter(tile, pxd, out);
}

// number is the object being written, and its functions follow directly. A single function serves
// all components; otherwise three are listed, with Identity in the fourth place.
int64_t pxd_write_pdf_transfer(PXD* pxd, TIFF* out, uint64_t number) {
  int64_t n = ws(out, "<< /Type /ExtGState \n/TR ");
  if (pxd->tiff_transferfunctioncount == 1) {
    n += wf(out, "%llu 0 R ", static_cast<unsigned long long>(number + 1));
  } else {
    n += ws(out, "[ ");
    for (int i = 1; i <= 3; i++) n += wf(out, "%llu 0 R ", static_cast<unsigned long long>(number + i));
    n += ws(out, "/Identity ] ");
  }
  return n + ws(out, " >> \n");
}

int64_t pxd_write_pdf_transfer_dict(PXD* pxd, TIFF* out) {
  const uint32_t e = pxd->tiff_transferentries;
  int64_t n = ws(out, "/FunctionType 0 \n/Domain [0.0 1.0] \n/Range [0.0 1.0] \n");
  n += wf(out, "/Size [%u] \n/BitsPerSample 16 \n", e);
  // The size is known beforehand, two bytes per sample, so the length is written directly and
  // needs no object of its own. 256 entries give 512 bytes.
  return n + pxd_write_pdf_stream_dict(static_cast<uint64_t>(e) * 2, 0, out);
}

int64_t pxd_write_pdf_transfer_stream(PXD* pxd, TIFF* out, int i) {
  const uint32_t e = pxd->tiff_transferentries;
  std::string data(static_cast<size_t>(e) * 2, '\0');
  const uint16_t* t = pxd->tiff_transferfunction[i];
  for (uint32_t k = 0; k < e; k++) {
    // PDF reads sampled values high byte first, so the bytes are split by hand, whatever the
    // machine's order: 0x1234 is stored as 0x12, 0x34.
    data[2 * k] = static_cast<char>(t[k] >> 8);
    data[2 * k + 1] = static_cast<char>(t[k] & 0xFF);
  }
  return wr(out, data.data(), data.size());
}

int64_t pxd_write_pdf_xobject_icccs_dict(PXD* pxd, TIFF* out) {
  const unsigned cs = pxd->pdf_colorspace & ~(PXD_CS_PALETTE | PXD_CS_ICCBASED);
  int64_t n = wf(out, "/N %u \n/Alternate ", components(cs));
  const unsigned saved = pxd->pdf_colorspace;
  // The alternate space is written by the usual function, with the ICC flag removed. With the flag
  // still set, the profile would name itself as its own alternate.
  pxd->pdf_colorspace = cs;
  n += pxd_write_pdf_xobject_cs(pxd, out);
  pxd->pdf_colorspace = saved;
  return n + pxd_write_pdf_stream_dict(pxd->tiff_iccprofilelength, 0, out);
}

// ---------------------------------------------------------------- assembly

// Starts object number pdf_xrefcount + 1 at offset `written`.
bool start_object(PXD* pxd, TIFF* out, int64_t* written) {
  // pdf_xrefallocated is the count from the scan and the size of the offset array, so this keeps
  // the write below inside it.
  if (pxd->pdf_xrefcount >= pxd->pdf_xrefallocated) {
    pxd_fail(pxd, "Object %llu was not counted by the page scan", static_cast<unsigned long long>(pxd->pdf_xrefcount + 1));
    return false;
  }
  // The largest offset that fits the ten digits of a table entry.
  if (static_cast<uint64_t>(*written) > 9999999999ull) {
    pxd_fail(pxd, "Output PDF too large for its cross-reference table");
    return false;
  }
  // Object k has its offset at index k - 1. The increment comes before the number is written, so
  // afterwards pdf_xrefcount is the number of the object just opened, which callers use to form
  // references.
  pxd->pdf_xrefoffsets[pxd->pdf_xrefcount++] = static_cast<uint64_t>(*written);
  *written += pxd_write_pdf_obj_start(pxd->pdf_xrefcount, out);
  return true;
}

void end_object(TIFF* out, int64_t* written) { *written += pxd_write_pdf_obj_end(out); }

// For data already in memory, whose length can stand in the dictionary itself. It uses one object
// number, where an image uses two.
bool data_stream_object(PXD* pxd, TIFF* out, int64_t* written, uint64_t length, const void* data) {
  if (!start_object(pxd, out, written)) return false;
  *written += pxd_write_pdf_stream_dict_start(out);
  *written += pxd_write_pdf_stream_dict(length, 0, out);
  *written += pxd_write_pdf_stream_dict_end(out);
  *written += pxd_write_pdf_stream_start(out);
  *written += pxd_write_pdf_stream(data, length, out);
  *written += pxd_write_pdf_stream_end(out);
  end_object(out, written);
  return true;
}

bool length_object(PXD* pxd, TIFF* out, int64_t* written, uint64_t length) {
  if (!start_object(pxd, out, written)) return false;
  *written += pxd_write_pdf_stream_length(length, out);
  end_object(out, written);
  return true;
}

// One image stream object and its length object.
bool image_object(PXD* pxd, TIFF* input, TIFF* out, int64_t* written, uint64_t tile) {
  if (!start_object(pxd, out, written)) return false;
  *written += pxd_write_pdf_stream_dict_start(out);
  *written += pxd_write_pdf_xobject_stream_dict(tile, pxd, out);
  *written += pxd_write_pdf_stream_dict_end(out);
  *written += pxd_write_pdf_stream_start(out);
  int64_t len = 0;
  // Some codecs report damaged data as an error yet return the samples they
  // made of it; the image is not sound then, whatever the read returned.
  const uint32_t errors = pxd->tiff_errors;
  if (tile != 0) {
    // The sizes are read for this tile just before its data is copied or encoded, and an error
    // there stops the object before any image bytes go out.
    pxd_read_tiff_size_tile(pxd, input, static_cast<ttile_t>(tile - 1));
    if (pxd->pxd_error != PXD_ERR_OK) return false;
    len = pxd_readwrite_pdf_image_tile(pxd, input, out, static_cast<ttile_t>(tile - 1));
  } else {
    pxd_read_tiff_size(pxd, input);
    if (pxd->pxd_error != PXD_ERR_OK) return false;
    len = pxd_readwrite_pdf_image(pxd, input, out);
  }
  if (pxd->pxd_error == PXD_ERR_OK && pxd->tiff_errors != errors) {
    if (tile != 0)
      pxd_fail(pxd, "Error on decoding tile %u of %s", static_cast<unsigned>(tile - 1), TIFFFileName(input));
    else
      pxd_fail(pxd, "Error on decoding image data of %s", TIFFFileName(input));
  }
  *written += len;
  // Runs after the image's bytes are counted and before the stream is closed; an error raised here
  // or during the image ends the page.
  pxd_write_advance_directory(pxd, out);
  if (pxd->pxd_error != PXD_ERR_OK) return false;
  *written += pxd_write_pdf_stream_end(out);
  end_object(out, written);
  // Must be the very next object, as the dictionary already refers to it by number. len is the
  // count of bytes that reached the sink for the image.
  return length_object(pxd, out, written, static_cast<uint64_t>(len));
}

bool write_page(PXD* pxd, TIFF* input, TIFF* out, int64_t* written) {
  const PXD_PAGE& page = pxd->tiff_pages[pxd->pdf_page];
  const uint64_t P = pxd->pdf_xrefcount + 1;
  // The page tree has been written with page.page_object, so a difference would leave it pointing
  // at the wrong object.
  if (P != page.page_object) {
    pxd_fail(pxd, "Page %u starts at object %llu instead of %llu", pxd->pdf_page + 1, static_cast<unsigned long long>(P),
             static_cast<unsigned long long>(page.page_object));
    return false;
  }
  const PXD_TILES& tiles = pxd->tiff_tiles[pxd->pdf_page];
  // The analysis of the page must need exactly the objects counted for it.
  uint32_t extra = 0;
  // One graphics state plus one function makes 2, plus three functions makes 4. A palette and an
  // ICC profile add one each. The image references in the page object are computed from
  // page_extra, hence the exact match.
  if (pxd->tiff_transferfunctioncount) extra += pxd->tiff_transferfunctioncount == 1 ? 2 : 4;
  if (pxd->pdf_colorspace & PXD_CS_PALETTE) extra++;
  if (pxd->pdf_colorspace & PXD_CS_ICCBASED) extra++;
  if (extra != page.page_extra) {
    pxd_fail(pxd, "Page %u needs %u objects beyond its image, %u were counted", pxd->pdf_page + 1, extra,
             page.page_extra);
    return false;
  }
  if (!start_object(pxd, out, written)) return false;
  *written += pxd_write_pdf_page(P, pxd, out);
  end_object(out, written);

  // The content stream has object number P + 1 and refers to P + 2 for its length, which
  // length_object writes straight after it, once the bytes have been counted.
  if (!start_object(pxd, out, written)) return false;
  *written += pxd_write_pdf_stream_dict_start(out);
  *written += pxd_write_pdf_stream_dict(0, P + 2, out);
  *written += pxd_write_pdf_stream_dict_end(out);
  *written += pxd_write_pdf_stream_start(out);
  int64_t content = pxd_write_pdf_page_content_stream(pxd, out);
  *written += content;
  *written += pxd_write_pdf_stream_end(out);
  end_object(out, written);
  if (!length_object(pxd, out, written, static_cast<uint64_t>(content))) return false;

  // The order from here on is fixed by pxd_write_pdf_page: graphics state first, at P + 3, then
  // its functions, palette, profile and at last the images.
  if (pxd->tiff_transferfunctioncount) {
    if (!start_object(pxd, out, written)) return false;
    *written += pxd_write_pdf_transfer(pxd, out, pxd->pdf_xrefcount);
    end_object(out, written);
    for (int i = 0; i < pxd->tiff_transferfunctioncount; i++) {
      if (!start_object(pxd, out, written)) return false;
      *written += pxd_write_pdf_stream_dict_start(out);
      *written += pxd_write_pdf_transfer_dict(pxd, out);
      *written += pxd_write_pdf_stream_dict_end(out);
      *written += pxd_write_pdf_stream_start(out);
      *written += pxd_write_pdf_transfer_stream(pxd, out, i);
      *written += pxd_write_pdf_stream_end(out);
      end_object(out, written);
    }
  }
  if (pxd->pdf_colorspace & PXD_CS_PALETTE) {
    // The number is noted before the object is opened, so that the image dictionaries written
    // later can refer back to it.
    pxd->pdf_palettecs = pxd->pdf_xrefcount + 1;
    if (!data_stream_object(pxd, out, written, pxd->pdf_palettesize, pxd->pdf_palette)) return false;
  }
  if (pxd->pdf_colorspace & PXD_CS_ICCBASED) {
    pxd->pdf_icccs = pxd->pdf_xrefcount + 1;
    if (!start_object(pxd, out, written)) return false;
    *written += pxd_write_pdf_stream_dict_start(out);
    *written += pxd_write_pdf_xobject_icccs_dict(pxd, out);
    *written += pxd_write_pdf_stream_dict_end(out);
    *written += pxd_write_pdf_stream_start(out);
    *written += pxd_write_pdf_stream(pxd->tiff_iccprofile, pxd->tiff_iccprofilelength, out);
    *written += pxd_write_pdf_stream_end(out);
    end_object(out, written);
  }
  if (tiles.tiles_tilecount != 0) {
    for (uint32_t i = 0; i < tiles.tiles_tilecount; i++)
      if (!image_object(pxd, input, out, written, static_cast<uint64_t>(i) + 1)) return false;
  } else if (!image_object(pxd, input, out, written, 0)) {
    return false;
  }
  return pxd->pxd_error == PXD_ERR_OK;
}

// The page's resolution, the image's size in points and the media and
// image boxes before any orientation.
bool compose_boxes(PXD* pxd) {
  pxd->pdf_xres = pxd->tiff_xres;
  pxd->pdf_yres = pxd->tiff_yres;
  // The override replaces the file's resolution; without it, the defaults fill in just a value
  // that is zero, each axis by itself.
  if (pxd->pdf_overrideres) {
    pxd->pdf_xres = pxd->pdf_defaultxres;
    pxd->pdf_yres = pxd->pdf_defaultyres;
  }
  if (pxd->pdf_xres == 0.0f) pxd->pdf_xres = pxd->pdf_defaultxres;
  if (pxd->pdf_yres == 0.0f) pxd->pdf_yres = pxd->pdf_defaultyres;
  // With a real unit the size is converted at 72 points per inch: 2550 pixels at 300 per inch give
  // 612 points. Without one, pixels are divided by the resolution and taken as points.
  if (pxd->tiff_resunit == RESUNIT_INCH || pxd->tiff_resunit == RESUNIT_CENTIMETER) {
    pxd->pdf_imagewidth = static_cast<float>(pxd->tiff_width) * 72.0f / pxd->pdf_xres;
    pxd->pdf_imagelength = static_cast<float>(pxd->tiff_length) * 72.0f / pxd->pdf_yres;
  } else {
    pxd->pdf_imagewidth = static_cast<float>(pxd->tiff_width) / pxd->pdf_xres;
    pxd->pdf_imagelength = static_cast<float>(pxd->tiff_length) / pxd->pdf_yres;
  }
  // A tiny resolution can push the quotient beyond float range; infinite sizes would spoil the
  // boxes and every matrix made from them.
  if (!std::isfinite(pxd->pdf_imagewidth) || !std::isfinite(pxd->pdf_imagelength))
    return pxd_fail(pxd, "No support for %u by %u pixels at this resolution", pxd->tiff_width, pxd->tiff_length);
  if (pxd->pdf_overridepagesize) {
    pxd->pdf_pagewidth = pxd->pdf_defaultpagewidth;
    pxd->pdf_pagelength = pxd->pdf_defaultpagelength;
  } else {
    pxd->pdf_pagewidth = pxd->pdf_imagewidth;
    pxd->pdf_pagelength = pxd->pdf_imagelength;
  }
  pxd->pdf_mediabox.x1 = 0;
  pxd->pdf_mediabox.y1 = 0;
  pxd->pdf_mediabox.x2 = pxd->pdf_pagewidth;
  pxd->pdf_mediabox.y2 = pxd->pdf_pagelength;
  pxd->pdf_imagebox.x1 = 0;
  pxd->pdf_imagebox.y1 = 0;
  pxd->pdf_imagebox.x2 = pxd->pdf_imagewidth;
  pxd->pdf_imagebox.y2 = pxd->pdf_imagelength;
  // With a page size given, the image is centred on the unturned page. A 400 by 600 image on 612
  // by 792 gets offsets 106 and 96, from (106,96) to (506,696). An image larger than the page gets
  // negative offsets and sticks out evenly.
  if (pxd->pdf_overridepagesize) {
    const float dx = (pxd->pdf_pagewidth - pxd->pdf_imagewidth) / 2.0f;
    const float dy = (pxd->pdf_pagelength - pxd->pdf_imagelength) / 2.0f;
    pxd->pdf_imagebox.x1 += dx;
    pxd->pdf_imagebox.y1 += dy;
    pxd->pdf_imagebox.x2 += dx;
    pxd->pdf_imagebox.y2 += dy;
  }
  return true;
}

// Each tile's share of the image box, row by row from the top left; the
// last column and row end on the box's edge, whatever rounding gave.
bool place_tiles(PXD* pxd, PXD_TILES& tiles) {
  const uint32_t tw = tiles.tiles_tilewidth, tl = tiles.tiles_tilelength;
  const uint32_t W = pxd->tiff_width, L = pxd->tiff_length;
  if (tw == 0 || tl == 0) return pxd_fail(pxd, "No support for tiled image with zero tile size");
  // Counts round up. 1000 pixels in tiles of 256 make 4 columns, the last 232 wide; an exact fit
  // leaves an edge size of 0.
  tiles.tiles_tilecountx = W / tw + (W % tw ? 1 : 0);
  tiles.tiles_tilecounty = L / tl + (L % tl ? 1 : 0);
  tiles.tiles_edgetilewidth = W % tw;
  tiles.tiles_edgetilelength = L % tl;
  // Besides refusing an inconsistent file, this keeps the index i * tiles_tilecountx + j in the
  // loop below tiles_tilecount.
  if (static_cast<uint64_t>(tiles.tiles_tilecountx) * tiles.tiles_tilecounty != tiles.tiles_tilecount)
    return pxd_fail(pxd, "Tile count %u does not match %u by %u tiles", tiles.tiles_tilecount,
                    tiles.tiles_tilecountx, tiles.tiles_tilecounty);
  const PXD_BOX& ib = pxd->pdf_imagebox;
  const float iw = pxd->pdf_imagewidth, il = pxd->pdf_imagelength;
  for (uint32_t i = 0; i < tiles.tiles_tilecounty; i++) {
    for (uint32_t j = 0; j < tiles.tiles_tilecountx; j++) {
      PXD_BOX& b = tiles.tiles_tiles[i * tiles.tiles_tilecountx + j].tile_box;
      // The 64-bit product avoids overflow for large images. With W = 1000, tw = 256 and a box 500
      // points wide starting at 0, column 1 runs from 128 to 256 and the last column from 384 to
      // exactly 500.
      b.x1 = ib.x1 + iw * static_cast<float>(j * static_cast<uint64_t>(tw)) / static_cast<float>(W);
      b.x2 = (j + 1 == tiles.tiles_tilecountx)
                 ? ib.x2
                 : ib.x1 + iw * static_cast<float>((j + 1) * static_cast<uint64_t>(tw)) / static_cast<float>(W);
      // PDF's y axis points up while rows count downwards, so y is measured from the top of the
      // box. With L = 600, tl = 256 and a height of 300 from 0, row 0 spans 172 to 300 and the
      // last row ends at 0.
      b.y1 = (i + 1 == tiles.tiles_tilecounty)
                 ? ib.y1
                 : ib.y2 - il * static_cast<float>((i + 1) * static_cast<uint64_t>(tl)) / static_cast<float>(L);
      b.y2 = ib.y2 - il * static_cast<float>(i * static_cast<uint64_t>(tl)) / static_cast<float>(L);
    }
  }
  return true;
}

// Tiles of a turned or mirrored page move within the image box as the
// whole image does, and each is turned itself.
void orient_tiles(const PXD_BOX& ib, PXD_TILES& tiles, uint16_t o) {
  // Upright tiles keep their place, but the call is still needed to fill in their matrices.
  if (o == 0 || o == 1) {
    for (uint32_t i = 0; i < tiles.tiles_tilecount; i++) pxd_compose_pdf_page_orient(&tiles.tiles_tiles[i].tile_box, 0);
    return;
  }
  const float Wb = ib.x2 - ib.x1, Hb = ib.y2 - ib.y1;
  for (uint32_t i = 0; i < tiles.tiles_tilecount; i++) {
    PXD_BOX& b = tiles.tiles_tiles[i].tile_box;
    b.x1 -= ib.x1;
    b.x2 -= ib.x1;
    b.y1 -= ib.y1;
    b.y2 -= ib.y1;
    // Mirrored across the box: horizontally for 2, 3, 5 and 6, vertically
    // for 3, 4, 5 and 8 (the order of the two does not matter).
    if (o == 2 || o == 3 || o == 5 || o == 6) {
      b.x1 = Wb - b.x1;
      b.x2 = Wb - b.x2;
    }
    if (o == 3 || o == 4 || o == 5 || o == 8) {
      b.y1 = Hb - b.y1;
      b.y2 = Hb - b.y2;
    }
    if (o < 5) {
      pxd_compose_pdf_page_orient(&b, o);
    } else {
      // Quarter turns exchange the axes. In a 200 by 100 box, orientation 6 takes the top left
      // tile, x 0 to 100 and y 50 to 100, mirrors x to 200 and 100, and after the swap it covers x
      // 50 to 100 and y 100 to 200: the top right of the turned page.
      std::swap(b.x1, b.y1);
      std::swap(b.x2, b.y2);
      pxd_compose_pdf_page_orient_flip(&b, o);
    }
  }
}

}  // namespace

// Computes the media box and the matrices that pxd_write_pdf_page and the content stream print, so
// it must have run for the current pdf_page before write_page. A false result means compose_boxes
// or place_tiles reported a problem.
bool pxd_compose_pdf_page(PXD* pxd) {
  if (!compose_boxes(pxd)) return false;
  const uint16_t o = pxd->tiff_orientation;
  // Orientations 5 to 8 exchange rows and columns, so the page changes between portrait and
  // landscape.
  if (o > 4) std::swap(pxd->pdf_mediabox.x2, pxd->pdf_mediabox.y2);

  PXD_TILES& tiles = pxd->tiff_tiles[pxd->pdf_page];
  if (tiles.tiles_tilecount == 0) {
    pxd_compose_pdf_page_orient(&pxd->pdf_imagebox, o);
    return true;
  }
  if (!place_tiles(pxd, tiles)) return false;
  orient_tiles(pxd->pdf_imagebox, tiles, o);
  return true;
}

// Returns the size of the document, or 0 on failure. Output may already have reached the sink by
// then, so callers have to go by pxd_error and not expect an empty file.
int64_t pxd_write_pdf(PXD* pxd, TIFF* input, TIFF* output) {
  pxd_read_tiff_init(pxd, input);
  if (pxd->pxd_error != PXD_ERR_OK) return 0;
  uint64_t bytes = 0;
  // The scan leaves the document's total object count in pdf_xrefcount, which sizes the offset
  // array. The array belongs to pxd and is released by pxd_free.
  if (!pix::checkedSize({pxd->pdf_xrefcount, sizeof(uint64_t)}, &bytes, PXD_MAXBUF) ||
      !(pxd->pdf_xrefoffsets = reinterpret_cast<uint64_t*>(pix::allocZeroed(static_cast<tmsize_t>(bytes)).release()))) {
    pxd_fail(pxd, "Can't allocate %llu bytes of memory for pxd_write_pdf", static_cast<unsigned long long>(bytes));
    return 0;
  }
  // From here pdf_xrefcount changes meaning, from the expected total to the number of objects
  // written so far; the expected total lives on in pdf_xrefallocated.
  pxd->pdf_xrefallocated = pxd->pdf_xrefcount;
  pxd->pdf_xrefcount = 0;
  // These numbers are set ahead because the catalog names the page tree before it exists. They
  // must agree with the order of the three start_object calls below.
  pxd->pdf_catalog = 1;
  pxd->pdf_info = 2;
  pxd->pdf_pages = 3;
  int64_t written = pxd_write_pdf_header(pxd, output);

  if (!start_object(pxd, output, &written)) return 0;
  pxd->pdf_catalog = pxd->pdf_xrefcount;
  written += pxd_write_pdf_catalog(pxd, output);
  end_object(output, &written);

  if (!start_object(pxd, output, &written)) return 0;
  pxd->pdf_info = pxd->pdf_xrefcount;
  written += pxd_write_pdf_info(pxd, input, output);
  if (pxd->pxd_error != PXD_ERR_OK) return 0;
  end_object(output, &written);

  if (!start_object(pxd, output, &written)) return 0;
  pxd->pdf_pages = pxd->pdf_xrefcount;
  written += pxd_write_pdf_pages(pxd, output);
  end_object(output, &written);

  for (pxd->pdf_page = 0; pxd->pdf_page < pxd->tiff_pagecount; pxd->pdf_page++) {
    // Loads the current page's properties into pxd, replacing those of the page before, so a page
    // has to be written completely before the next is read.
    pxd_read_tiff_data(pxd, input);
    if (pxd->pxd_error != PXD_ERR_OK) return 0;
    if (!write_page(pxd, input, output, &written)) return 0;
  }
  // Fewer objects than counted would leave the document short of what the scan promised; more are
  // already stopped in start_object.
  if (pxd->pdf_xrefcount != pxd->pdf_xrefallocated) {
    pxd_fail(pxd, "Wrote %llu objects, %llu were counted", static_cast<unsigned long long>(pxd->pdf_xrefcount),
             static_cast<unsigned long long>(pxd->pdf_xrefallocated));
    return 0;
  }
  // Taken before the table is written, because startxref must give the offset of the word xref
  // itself.
  pxd->pdf_startxref = static_cast<uint64_t>(written);
  written += pxd_write_pdf_xreftable(pxd, output);
  written += pxd_write_pdf_trailer(pxd, output);
  // The document is complete, so anything the library still writes through this handle is
  // swallowed. A failed write during the table or trailer shows in the pxd_error test that
  // follows.
  pxd_disable(output);
  if (pxd->pxd_error != PXD_ERR_OK) return 0;
  return written;
}

}  // namespace pixdoc
