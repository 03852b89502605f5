// JPEG stream assembly: TIFF spreads one JPEG image over strips or tiles and
// keeps shared tables apart, while a /DCTDecode stream must be one complete
// JPEG stream. Every segment length read from the input is bounded against
// both the data it lies in and the room left in the output.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "pixdoc.h"

namespace pixdoc {

namespace {

const char* fname(TIFF* t) { return TIFFFileName(t); }

// Output under construction, refusing to grow past its capacity.
struct jpeg_out {
  uint8_t* data;
  uint64_t cap;
  uint64_t len;
  bool put(const void* p, uint64_t n) {
    if (n > cap - len) return false;
    memcpy(data + len, p, n);
    len += n;
    return true;
  }
  bool put1(uint8_t a) { return put(&a, 1); }
  bool put2(uint8_t a, uint8_t b) {
    const uint8_t m[2] = {a, b};
    return put(m, 2);
  }
  bool put16(unsigned v) { return put2(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)); }
  bool ends_with_eoi() const { return len >= 2 && data[len - 2] == 0xFF && data[len - 1] == 0xD9; }
};

// A copied JPEG stream as the PDF stream's data. Three components stored
// without colour conversion get an Adobe marker saying so right after SOI:
// /ColorTransform 0 alone is not honoured by every viewer, which would then
// show the RGB samples as YCbCr.
int64_t write_jpeg(PXD* pxd, TIFF* output, const uint8_t* data, uint64_t len) {
  const bool rgb = pxd->tiff_photometric == PHOTOMETRIC_RGB && pxd->tiff_samplesperpixel == 3;
  if (!rgb || len < 2) return pxd_write_out(output, data, len);
  static const uint8_t adobe[16] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64,
                                    0x00, 0x00, 0x00, 0x00, 0x00};
  int64_t n = pxd_write_out(output, data, 2);
  n += pxd_write_out(output, adobe, sizeof adobe);
  return n + pxd_write_out(output, data + 2, len - 2);
}

uint64_t byte_count(TIFF* input, bool tiled, uint32_t i) {
  uint64_t* counts = nullptr;
  if (!TIFFGetField(input, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts) return 0;
  return counts[i];
}

bool read_at(TIFF* input, uint64_t offset, uint8_t* dst, uint64_t len);

// Reads raw strip or tile i whole into dst; false on a short or failed read.
// The library's old-style JPEG codec refuses raw reads, so those bytes are
// read from the file at the strip's offset.
bool read_raw(TIFF* input, bool tiled, uint32_t i, uint8_t* dst, uint64_t room, uint64_t* got) {
  const uint64_t want = byte_count(input, tiled, i);
  if (want == 0 || want > room) return false;
  uint16_t compression = 0;
  TIFFGetField(input, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_OJPEG) {
    uint64_t* offsets = nullptr;
    if (!TIFFGetField(input, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) || !offsets) return false;
    if (!read_at(input, offsets[i], dst, want)) return false;
    *got = want;
    return true;
  }
  tmsize_t r = tiled ? TIFFReadRawTile(input, i, dst, static_cast<tmsize_t>(want))
                     : TIFFReadRawStrip(input, i, dst, static_cast<tmsize_t>(want));
  if (r < 0 || static_cast<uint64_t>(r) != want) return false;
  *got = want;
  return true;
}

// Reads len bytes at offset of the input file, leaving its position as it was.
bool read_at(TIFF* input, uint64_t offset, uint8_t* dst, uint64_t len) {
  const toff_t saved = pxdSeekFile(input, 0, SEEK_CUR);
  bool ok = pxdSeekFile(input, offset, SEEK_SET) == offset;
  uint64_t done = 0;
  while (ok && done < len) {
    tmsize_t r = pxdReadFile(input, dst + done, static_cast<tmsize_t>(len - done));
    if (r <= 0) ok = false;
    else done += static_cast<uint64_t>(r);
  }
  pxdSeekFile(input, saved, SEEK_SET);
  return ok;
}

// A stream a viewer can decode starts with SOI and has a frame header and
// quantisation and Huffman tables before its first scan; tables lost from
// the input (an unreadable JPEGTables) would give abbreviated data.
bool jpeg_header_ok(const uint8_t* d, uint64_t len) {
  if (len < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  bool frame = false, dqt = false, dht = false;
  uint64_t p = 2;
  while (p + 4 <= len && d[p] == 0xFF) {
    const uint8_t code = d[p + 1];
    if (code == 0xDA) return frame && dqt && dht;
    const uint64_t L = (static_cast<uint64_t>(d[p + 2]) << 8) | d[p + 3];
    if (L < 2) return false;
    if (code == 0xDB) dqt = true;
    if (code == 0xC4) dht = true;
    if ((code >= 0xC0 && code <= 0xC3) || (code >= 0xC9 && code <= 0xCB)) frame = true;
    p += 2 + L;
  }
  return false;
}

struct strip_state {
  uint32_t nstrips;
  bool frame;          // strip 0's frame header was seen
  std::string tables;  // table segments already in the stream
};

// Appends strip n to the merged stream (see the file comment): strip 0 gives
// the frame with the whole height, a restart interval and the scan header;
// later strips give their entropy data after a restart marker.
bool pxd_process_jpeg_strip(const uint8_t* strip, uint64_t len, jpeg_out& out, uint32_t n, uint32_t height,
                            strip_state& st) {
  if (len < 2 || strip[0] != 0xFF) return false;
  uint64_t p = 1;
  while (p < len) {
    const uint8_t code = strip[p];
    if (code == 0xD8) {
      p += 2;
      continue;
    }
    if (p + 2 >= len) return false;
    const uint64_t L = (static_cast<uint64_t>(strip[p + 1]) << 8) | strip[p + 2];
    if (L < 2 || p - 1 + L + 2 > len) return false;
    const uint8_t* seg = strip + p - 1;
    const uint64_t seglen = L + 2;
    switch (code) {
      case 0xC0: case 0xC1: case 0xC3: case 0xC9: case 0xCA: {
        if (n != 0) break;
        if (seglen < 10) return false;
        const unsigned nf = seg[9];
        if (seglen < 10 + 3ull * nf || nf == 0) return false;
        unsigned h = 1, v = 1;
        for (unsigned c = 0; c < nf; c++) {
          const uint8_t s = seg[10 + 3 * c + 1];
          h = std::max(h, static_cast<unsigned>(s >> 4));
          v = std::max(v, static_cast<unsigned>(s & 0x0F));
        }
        const unsigned fh = (seg[5] << 8) | seg[6];
        const unsigned fw = (seg[7] << 8) | seg[8];
        const uint64_t interval = static_cast<uint64_t>((fh + 8 * v - 1) / (8 * v)) * ((fw + 8 * h - 1) / (8 * h));
        // Restart intervals only line up with strips of whole MCU rows.
        if (interval == 0 || interval > 65535 || (st.nstrips > 1 && fh % (8 * v) != 0)) return false;
        const uint64_t at = out.len;
        if (!out.put(seg, seglen)) return false;
        out.data[at + 5] = static_cast<uint8_t>(height >> 8);
        out.data[at + 6] = static_cast<uint8_t>(height);
        const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(interval >> 8),
                                static_cast<uint8_t>(interval)};
        if (!out.put(dri, 6)) return false;
        st.frame = true;
        break;
      }
      case 0xC4: case 0xDB:
        if (n == 0) {
          if (!out.put(seg, seglen)) return false;
          st.tables.append(reinterpret_cast<const char*>(seg), seglen);
        } else if (st.tables.find(std::string(reinterpret_cast<const char*>(seg), seglen)) == std::string::npos) {
          // Tables cannot change between restart intervals of one scan.
          return false;
        }
        break;
      case 0xDA: {
        if (!st.frame) return false;
        if (n == 0) {
          if (!out.put(seg, seglen)) return false;
        } else if (!out.put2(0xFF, static_cast<uint8_t>(0xD0 + ((n - 1) % 8)))) {
          return false;
        }
        uint64_t start = p - 1 + seglen, end = len;
        if (end - start >= 2 && strip[end - 2] == 0xFF && strip[end - 1] == 0xD9) end -= 2;
        if (!out.put(strip + start, end - start)) return false;
        return true;
      }
      default: break;
    }
    p += L + 2;
  }
  return false;
}

int64_t jpeg_strips(PXD* pxd, TIFF* input, TIFF* output) {
  const uint64_t size = static_cast<uint64_t>(pxd->tiff_datasize);
  pix::TiffBuf buf = pxd_alloc_raw(size);
  const uint32_t nstrips = TIFFNumberOfStrips(input);
  uint64_t maxstrip = 0;
  for (uint32_t i = 0; i < nstrips; i++) maxstrip = std::max(maxstrip, byte_count(input, false, i));
  pix::TiffBuf strip = pxd_alloc_raw(maxstrip);
  if (!buf || !strip) {
    pxd_fail(pxd, "Can't allocate %llu bytes of memory for pxd_readwrite_pdf_image, %s",
             static_cast<unsigned long long>(buf ? maxstrip : size), fname(input));
    return 0;
  }
  jpeg_out out{buf.get(), size, 0};
  const unsigned char* tables = nullptr;
  uint32_t tlen = 0;
  strip_state st{nstrips, false, {}};
  if (pxd_jpeg_tables(input, &tables, &tlen)) {
    if (!out.put(tables, tlen - 2)) return 0;
    st.tables.assign(reinterpret_cast<const char*>(tables), tlen);
  } else if (!out.put2(0xFF, 0xD8)) {
    return 0;
  }
  for (uint32_t i = 0; i < nstrips; i++) {
    uint64_t got = 0;
    if (!read_raw(input, false, i, strip.get(), maxstrip, &got)) {
      pxd_fail(pxd, "Error on reading raw strip %u of %s", i, fname(input));
      return 0;
    }
    if (!pxd_process_jpeg_strip(strip.get(), got, out, i, pxd->tiff_length, st)) {
      pxd_fail(pxd, "Can't process JPEG data in input file %s", fname(input));
      return 0;
    }
  }
  if (!out.put2(0xFF, 0xD9) || !jpeg_header_ok(out.data, out.len)) {
    pxd_fail(pxd, "Can't process JPEG data in input file %s", fname(input));
    return 0;
  }
  return write_jpeg(pxd, output, out.data, out.len);
}

// Restart interval of an old-style JPEG page, in MCUs per strip.
bool ojpeg_interval(PXD* pxd, TIFF* input, unsigned* interval) {
  uint16_t h = 1, v = 1;
  if (!TIFFGetField(input, TIFFTAG_YCBCRSUBSAMPLING, &h, &v) || h == 0 || v == 0) h = v = 1;
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(input, TIFFTAG_ROWSPERSTRIP, &rps);
  if (rps > pxd->tiff_length) rps = pxd->tiff_length;
  const uint64_t i = static_cast<uint64_t>((pxd->tiff_width + 8ull * h - 1) / (8ull * h)) *
                     ((rps + 8ull * v - 1) / (8ull * v));
  if (i == 0 || i > 65535) return false;
  *interval = static_cast<unsigned>(i);
  return true;
}

bool append_strips_with_restarts(PXD* pxd, TIFF* input, jpeg_out& out) {
  const uint32_t nstrips = TIFFNumberOfStrips(input);
  for (uint32_t i = 0; i < nstrips; i++) {
    if (i > 0 && !out.put2(0xFF, static_cast<uint8_t>(0xD0 + ((i - 1) % 8)))) return false;
    uint64_t got = 0;
    if (!read_raw(input, false, i, out.data + out.len, out.cap - out.len, &got)) {
      pxd_fail(pxd, "Error on reading raw strip %u of %s", i, fname(input));
      return false;
    }
    out.len += got;
  }
  return true;
}

int64_t ojpeg_strips(PXD* pxd, TIFF* input, TIFF* output) {
  const char* name = fname(input);
  const uint64_t size = static_cast<uint64_t>(pxd->tiff_datasize);
  pix::TiffBuf buf = pxd_alloc_or_fail(pxd, input, size, "pxd_readwrite_pdf_image");
  if (!buf) return 0;
  jpeg_out out{buf.get(), size, 0};
  if (pxd->tiff_dataoffset == 0) {
    if (!pxd->pdf_ojpegdata || pxd->pdf_ojpegdatalength == 0) {
      pxd_fail(pxd, "No support for OJPEG image %s with bad tables", name);
      return 0;
    }
    if (!out.put(pxd->pdf_ojpegdata, pxd->pdf_ojpegdatalength) || !append_strips_with_restarts(pxd, input, out)) {
      if (pxd->pxd_error == PXD_ERR_OK) pxd_fail(pxd, "Can't process JPEG data in input file %s", name);
      return 0;
    }
  } else if (pxd->pdf_ojpegiflength == 0) {
    if (!read_at(input, pxd->tiff_dataoffset, out.data, size)) {
      pxd_fail(pxd, "Error on reading JPEG interchange format data of %s", name);
      return 0;
    }
    out.len = size;
    return write_jpeg(pxd, output, out.data, out.len);
  } else {
    const uint64_t n = pxd->pdf_ojpegiflength;
    pxd->pdf_ojpegiflength = 0;
    unsigned interval = 0;
    if (n > size || !read_at(input, pxd->tiff_dataoffset, out.data, n) || !ojpeg_interval(pxd, input, &interval)) {
      pxd_fail(pxd, "Error on reading JPEG interchange format data of %s", name);
      return 0;
    }
    out.len = n;
    const uint8_t dri[4] = {0xFF, 0xDD, 0x00, 0x04};
    if (!out.put(dri, 4) || !out.put16(interval) || !append_strips_with_restarts(pxd, input, out)) {
      if (pxd->pxd_error == PXD_ERR_OK) pxd_fail(pxd, "Can't process JPEG data in input file %s", name);
      return 0;
    }
  }
  if ((!out.ends_with_eoi() && !out.put2(0xFF, 0xD9)) || !jpeg_header_ok(out.data, out.len)) {
    pxd_fail(pxd, "Can't process JPEG data in input file %s", name);
    return 0;
  }
  return write_jpeg(pxd, output, out.data, out.len);
}

// Table bytes of an old-style JPEG tag. The library hands out the tag's
// file offsets, one per table; each table is read from the file.
bool ojpeg_offsets(TIFF* input, ttag_t tag, uint32_t* count, const uint64_t** offsets) {
  *count = 0;
  *offsets = nullptr;
  return TIFFGetField(input, tag, count, offsets) && *offsets && *count > 0 && *count <= 4;
}

// A Huffman table at offset: 16 counts and their values, appended as a DHT
// segment with the class and number byte `id`.
bool ojpeg_huffman(PXD* pxd, TIFF* input, uint64_t offset, uint8_t id, jpeg_out& out) {
  uint8_t counts[16];
  if (pxd->tiff_filesize && (offset > pxd->tiff_filesize || pxd->tiff_filesize - offset < 16)) return false;
  if (!read_at(input, offset, counts, 16)) return false;
  unsigned c = 0;
  for (uint8_t k : counts) c += k;
  if (c == 0 || c > 256) return false;
  uint8_t values[256];
  if (pxd->tiff_filesize && pxd->tiff_filesize - offset - 16 < c) return false;
  if (!read_at(input, offset + 16, values, c)) return false;
  const uint8_t head[5] = {0xFF, 0xC4, static_cast<uint8_t>((c + 19) >> 8), static_cast<uint8_t>(c + 19), id};
  return out.put(head, 5) && out.put(counts, 16) && out.put(values, c);
}

// Table segments of the header of a JPEG stream (everything before its
// first scan) into *tables; false when the header does not parse within len.
bool header_tables(const uint8_t* d, uint64_t len, std::string* tables) {
  uint64_t p = 0;
  while (p + 4 <= len && d[p] == 0xFF) {
    const uint8_t code = d[p + 1];
    if (code == 0xD8) {
      p += 2;
      continue;
    }
    if (code == 0xDA) return true;
    const uint64_t L = (static_cast<uint64_t>(d[p + 2]) << 8) | d[p + 3];
    if (L < 2 || p + 2 + L > len) return false;
    if (code == 0xC4 || code == 0xDB) tables->append(reinterpret_cast<const char*>(d + p), 2 + L);
    p += 2 + L;
  }
  return false;
}

}  // namespace

// One scan can hold the strips of a page only when no strip brings tables
// other than those already in force (the library writes optimised Huffman
// tables into every strip when its tables are not shared). Only the start
// of each strip is read.
bool pxd_jpeg_strips_mergeable(PXD* pxd, TIFF* input) {
  const uint32_t nstrips = TIFFNumberOfStrips(input);
  if (nstrips <= 1) return true;
  uint64_t* offsets = nullptr;
  if (!TIFFGetField(input, TIFFTAG_STRIPOFFSETS, &offsets) || !offsets) return true;
  std::string known;
  const unsigned char* tables = nullptr;
  uint32_t tlen = 0;
  if (pxd_jpeg_tables(input, &tables, &tlen)) header_tables(tables, tlen, &known);
  uint8_t head[8192];
  for (uint32_t i = 0; i < nstrips; i++) {
    uint64_t n = std::min<uint64_t>(sizeof head, byte_count(input, false, i));
    if (n == 0 || !read_at(input, offsets[i], head, n)) return true;  // the copy reports it
    std::string mine;
    if (!header_tables(head, n, &mine)) return n < sizeof head;  // headers this long: copy and check there
    if (i == 0) {
      known += mine;
      continue;
    }
    uint64_t p = 0;
    while (p + 4 <= mine.size()) {
      const uint64_t L = (static_cast<uint64_t>(static_cast<uint8_t>(mine[p + 2])) << 8) |
                         static_cast<uint8_t>(mine[p + 3]);
      if (known.find(mine.substr(p, 2 + L)) == std::string::npos) return false;
      p += 2 + L;
    }
  }
  return true;
}

namespace {

// The table fields of an old-style JPEG page: offsets of N quantisation
// tables and of T DC and AC Huffman tables each.
struct OjpegTables {
  bool baseline = true;
  unsigned N = 0, T = 0;
  const uint64_t *q = nullptr, *dc = nullptr, *ac = nullptr;
};

bool ojpeg_table_fields(PXD* pxd, TIFF* input, OjpegTables* t) {
  const char* name = fname(input);
  uint16_t proc = 0;
  if (!TIFFGetField(input, TIFFTAG_JPEGPROC, &proc)) return pxd_fail(pxd, "Missing JPEGProc field in OJPEG image %s", name);
  if (proc != JPEGPROC_BASELINE && proc != JPEGPROC_LOSSLESS)
    return pxd_fail(pxd, "Bad JPEGProc field in OJPEG image %s", name);
  t->baseline = proc == JPEGPROC_BASELINE;
  t->N = pxd->tiff_samplesperpixel;
  t->T = t->baseline ? std::min(t->N, 2u) : t->N;
  uint32_t qn = 0, dcn = 0, acn = 0;
  if (!ojpeg_offsets(input, TIFFTAG_JPEGQTABLES, &qn, &t->q))
    return pxd_fail(pxd, "Missing JPEGQTables field in OJPEG image %s", name);
  if (qn < t->N) return pxd_fail(pxd, "Bad JPEGQTables field in OJPEG image %s", name);
  if (!ojpeg_offsets(input, TIFFTAG_JPEGDCTABLES, &dcn, &t->dc))
    return pxd_fail(pxd, "Missing JPEGDCTables field in OJPEG image %s", name);
  if (t->baseline && !ojpeg_offsets(input, TIFFTAG_JPEGACTABLES, &acn, &t->ac))
    return pxd_fail(pxd, "Missing JPEGACTables field in OJPEG image %s", name);
  // The library's old-style JPEG support stops at baseline data.
  if (!t->baseline) return pxd_fail(pxd, "Missing JPEGLosslessPredictors field in OJPEG image %s", name);
  if (dcn < t->T || acn < t->T) return pxd_fail(pxd, "No support for OJPEG image %s with bad tables", name);
  return true;
}

// The JPEG header old-style data lack (SOI, SOF, DQT, DHT, DRI for several
// strips, SOS), built from the table fields; false when a table cannot be
// read or the header outgrows its buffer.
bool write_ojpeg_header(PXD* pxd, TIFF* input, const OjpegTables& t, uint32_t width, uint32_t height,
                        jpeg_out& out) {
  const unsigned N = t.N, T = t.T;
  uint16_t h = 1, v = 1;
  if (!TIFFGetField(input, TIFFTAG_YCBCRSUBSAMPLING, &h, &v) || h == 0 || v == 0 || h > 15 || v > 15) h = v = 1;
  bool ok = out.put2(0xFF, 0xD8) && out.put2(0xFF, t.baseline ? 0xC0 : 0xC3) && out.put16(8 + 3 * N) &&
            out.put1(static_cast<uint8_t>(pxd->tiff_bitspersample)) && out.put16(height) && out.put16(width) &&
            out.put1(static_cast<uint8_t>(N));
  for (unsigned i = 0; ok && i < N; i++) {
    const uint8_t comp[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i == 0 ? (h << 4) | v : 0x11),
                             static_cast<uint8_t>(i)};
    ok = out.put(comp, 3);
  }
  for (unsigned i = 0; ok && i < N; i++) {
    uint8_t table[64];
    const uint8_t head[5] = {0xFF, 0xDB, 0x00, 0x43, static_cast<uint8_t>(i)};
    ok = read_at(input, t.q[i], table, 64) && out.put(head, 5) && out.put(table, 64);
  }
  for (unsigned i = 0; ok && i < T; i++) ok = ojpeg_huffman(pxd, input, t.dc[i], static_cast<uint8_t>(i), out);
  for (unsigned i = 0; ok && i < T; i++) ok = ojpeg_huffman(pxd, input, t.ac[i], static_cast<uint8_t>(0x10 + i), out);
  if (ok && TIFFNumberOfStrips(input) > 1 && !TIFFIsTiled(input)) {
    unsigned interval = 0;
    const uint8_t dri[4] = {0xFF, 0xDD, 0x00, 0x04};
    ok = ojpeg_interval(pxd, input, &interval) && out.put(dri, 4) && out.put16(interval);
  }
  ok = ok && out.put2(0xFF, 0xDA) && out.put16(6 + 2 * N) && out.put1(static_cast<uint8_t>(N));
  for (unsigned i = 0; ok && i < N; i++) {
    const uint8_t sel = static_cast<uint8_t>(std::min(i, T - 1));
    ok = out.put2(static_cast<uint8_t>(i), static_cast<uint8_t>((sel << 4) | sel));
  }
  const uint8_t spectral[3] = {0x00, 0x3F, 0x00};
  return ok && out.put(spectral, 3);
}

}  // namespace

bool pxd_process_ojpeg_tables(PXD* pxd, TIFF* input) {
  const char* name = fname(input);
  // Strips with an interchange stream are copied from it, header and all;
  // the tables (and JPEGProc) are not needed then.
  uint64_t ifoffset = 0;
  if (!TIFFIsTiled(input) && TIFFGetField(input, TIFFTAG_JPEGIFOFFSET, &ifoffset) && ifoffset != 0) return true;
  OjpegTables tables;
  if (!ojpeg_table_fields(pxd, input, &tables)) return false;
  if (pxd->pdf_ojpegdata) _TIFFfree(pxd->pdf_ojpegdata);
  pxd->pdf_ojpegdata = static_cast<unsigned char*>(pix::allocZeroed(2048).release());
  pxd->pdf_ojpegdatalength = 0;
  if (!pxd->pdf_ojpegdata)
    return pxd_fail(pxd, "Can't allocate %u bytes of memory for pxd_process_ojpeg_tables, %s", 2048u, name);
  jpeg_out out{pxd->pdf_ojpegdata, 2048, 0};
  uint32_t width = pxd->tiff_width, height = pxd->tiff_length;
  if (TIFFIsTiled(input)) {
    TIFFGetField(input, TIFFTAG_TILEWIDTH, &width);
    TIFFGetField(input, TIFFTAG_TILELENGTH, &height);
  }
  if (!write_ojpeg_header(pxd, input, tables, width, height, out) || width > 65535 || height > 65535)
    return pxd_fail(pxd, "No support for OJPEG image %s with bad tables", name);
  pxd->pdf_ojpegdatalength = static_cast<uint32_t>(out.len);
  return true;
}

int64_t pxd_readwrite_jpeg_image(PXD* pxd, TIFF* input, TIFF* output) {
  if (pxd->tiff_compression == COMPRESSION_OJPEG) return ojpeg_strips(pxd, input, output);
  return jpeg_strips(pxd, input, output);
}

int64_t pxd_readwrite_jpeg_tile(PXD* pxd, TIFF* input, TIFF* output, ttile_t tile) {
  const char* name = fname(input);
  const uint64_t size = static_cast<uint64_t>(pxd->tiff_datasize);
  pix::TiffBuf buf = pxd_alloc_or_fail(pxd, input, size, "pxd_readwrite_pdf_image");
  if (!buf) return 0;
  jpeg_out out{buf.get(), size, 0};
  uint64_t got = 0;
  if (pxd->tiff_compression == COMPRESSION_OJPEG) {
    if (!pxd->pdf_ojpegdata || pxd->pdf_ojpegdatalength < 11) {
      pxd_fail(pxd, "No support for OJPEG image %s with bad tables", name);
      return 0;
    }
    if (!out.put(pxd->pdf_ojpegdata, pxd->pdf_ojpegdatalength)) return 0;
    // The frame header of this tile's copy, not of the shared header.
    const PXD_TILES& tiles = pxd->tiff_tiles[pxd->pdf_page];
    if (pxd_tile_is_bottom_edge(tiles, tile)) {
      out.data[7] = static_cast<uint8_t>(tiles.tiles_edgetilelength >> 8);
      out.data[8] = static_cast<uint8_t>(tiles.tiles_edgetilelength);
    }
    if (pxd_tile_is_right_edge(tiles, tile)) {
      out.data[9] = static_cast<uint8_t>(tiles.tiles_edgetilewidth >> 8);
      out.data[10] = static_cast<uint8_t>(tiles.tiles_edgetilewidth);
    }
    if (!read_raw(input, true, tile, out.data + out.len, out.cap - out.len, &got)) {
      pxd_fail(pxd, "Error on reading raw tile %u of %s", tile, name);
      return 0;
    }
    out.len += got;
    if (!out.put2(0xFF, 0xD9) || !jpeg_header_ok(out.data, out.len)) {
      pxd_fail(pxd, "Can't process JPEG data in input file %s", name);
      return 0;
    }
    return write_jpeg(pxd, output, out.data, out.len);
  }
  const unsigned char* tables = nullptr;
  uint32_t tlen = 0;
  if (pxd_jpeg_tables(input, &tables, &tlen)) {
    // The tile's SOI lands on the two bytes before the tables' EOI, which
    // are then put back: tables, then the tile's segments.
    if (!out.put(tables, tlen - 2)) return 0;
    const uint8_t keep[2] = {out.data[tlen - 4], out.data[tlen - 3]};
    out.len = tlen - 4;
    if (!read_raw(input, true, tile, out.data + out.len, out.cap - out.len, &got) || got < 2) {
      pxd_fail(pxd, "Error on reading raw tile %u of %s", tile, name);
      return 0;
    }
    if (out.data[out.len] != 0xFF || out.data[out.len + 1] != 0xD8) {
      pxd_fail(pxd, "Can't process JPEG data in input file %s", name);
      return 0;
    }
    out.data[out.len] = keep[0];
    out.data[out.len + 1] = keep[1];
    out.len += got;
  } else {
    if (!read_raw(input, true, tile, out.data, out.cap, &got)) {
      pxd_fail(pxd, "Error on reading raw tile %u of %s", tile, name);
      return 0;
    }
    out.len = got;
  }
  if (!jpeg_header_ok(out.data, out.len)) {
    pxd_fail(pxd, "Can't process JPEG data in input file %s", name);
    return 0;
  }
  return write_jpeg(pxd, output, out.data, out.len);
}

}  // namespace pixdoc
