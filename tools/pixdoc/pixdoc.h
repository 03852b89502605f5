// Private declarations of the PDF converter, all in namespace pixdoc: the
// conversion state shared by every pxd_ routine (PXD and its page, tile and
// box records, the enumerations of its fields), and the routines one source
// file offers another. Routines that can fail return true on success; a
// failure is also recorded in pxd_error, which ends the run with status 1.
#pragma once

#include <cstdint>
#include <cstdio>

#include <tiffio.h>

#include "common/memory.h"

namespace pixdoc {

enum pxd_err_t { PXD_ERR_OK = 0, PXD_ERR_ERROR = 1 };

enum pxd_cs_t : unsigned {
  PXD_CS_BILEVEL = 1,
  PXD_CS_GRAY = 2,
  PXD_CS_RGB = 4,
  PXD_CS_CMYK = 8,
  PXD_CS_LAB = 16,
  PXD_CS_CALGRAY = 32,
  PXD_CS_CALRGB = 64,
  PXD_CS_ICCBASED = 128,
  PXD_CS_PALETTE = 4096,
};

enum pxd_compress_t : unsigned {
  PXD_COMPRESS_NONE = 0,
  PXD_COMPRESS_G4 = 1,
  PXD_COMPRESS_JPEG = 2,
  PXD_COMPRESS_ZIP = 4,
};

enum pxd_transcode_t : unsigned { PXD_TRANSCODE_RAW = 1, PXD_TRANSCODE_ENCODE = 2 };

enum pxd_sample_t : unsigned {
  PXD_SAMPLE_NOTHING = 0,
  PXD_SAMPLE_ABGR_TO_RGB = 1,
  PXD_SAMPLE_RGBA_TO_RGB = 2,
  PXD_SAMPLE_RGBAA_TO_RGB = 4,
  PXD_SAMPLE_YCBCR_TO_RGB = 8,
  PXD_SAMPLE_YCBCR_TO_LAB = 16,
  PXD_SAMPLE_REALIZE_PALETTE = 32,
  PXD_SAMPLE_SIGNED_TO_UNSIGNED = 64,
  PXD_SAMPLE_LAB_SIGNED_TO_UNSIGNED = 64,
  PXD_SAMPLE_PLANAR_SEPARATE_TO_CONTIG = 256,
};

struct PXD_PAGE {
  uint32_t page_directory;
  uint32_t page_number;
  uint32_t page_tilecount;
  uint32_t page_extra;
  uint64_t page_object;  // number of the page dictionary, fixed by the analysis
};

struct PXD_BOX {
  float x1, y1, x2, y2;
  float mat[9];
};

struct PXD_TILE {
  PXD_BOX tile_box;
};

struct PXD_TILES {
  uint32_t tiles_tilecount;
  uint32_t tiles_tilewidth, tiles_tilelength;
  uint32_t tiles_tilecountx, tiles_tilecounty;
  uint32_t tiles_edgetilewidth, tiles_edgetilelength;
  PXD_TILE* tiles_tiles;
};

struct PXD_TILE_PREFETCH;  // workers.cpp

// Sizes and offsets that come from the input or grow with the output are
// 64-bit here, so that no sum wraps before it is checked.
struct PXD {
  pxd_err_t pxd_error;
  PXD_PAGE* tiff_pages;
  PXD_TILES* tiff_tiles;
  uint32_t tiff_pagecount;
  uint16_t tiff_compression;
  uint16_t tiff_photometric;
  uint16_t tiff_fillorder;
  uint16_t tiff_bitspersample;
  uint16_t tiff_samplesperpixel;
  uint16_t tiff_planar;
  uint32_t tiff_width, tiff_length;
  float tiff_xres, tiff_yres;
  uint16_t tiff_orientation;
  uint64_t tiff_dataoffset;
  int64_t tiff_datasize;
  uint16_t tiff_resunit;
  uint16_t pdf_centimeters;
  uint16_t pdf_overrideres;
  uint16_t pdf_overridepagesize;
  float pdf_defaultxres, pdf_defaultyres;
  float pdf_xres, pdf_yres;
  float pdf_defaultpagewidth, pdf_defaultpagelength;
  float pdf_pagewidth, pdf_pagelength;
  float pdf_imagewidth, pdf_imagelength;
  PXD_BOX pdf_mediabox;
  PXD_BOX pdf_imagebox;
  uint16_t pdf_majorversion, pdf_minorversion;
  uint64_t pdf_catalog, pdf_pages, pdf_info;
  uint64_t pdf_palettecs;
  uint16_t pdf_fitwindow;
  uint64_t pdf_startxref;
  char* pdf_fileid;
  char* pdf_datetime;
  char* pdf_creator;
  char* pdf_author;
  char* pdf_title;
  char* pdf_subject;
  char* pdf_keywords;
  unsigned pdf_colorspace;
  uint16_t pdf_colorspace_invert;
  uint16_t pdf_switchdecode;
  uint16_t pdf_palettesize;
  unsigned char* pdf_palette;
  int pdf_labrange[4];
  pxd_compress_t pdf_defaultcompression;
  uint16_t pdf_defaultcompressionquality;
  pxd_compress_t pdf_compression;
  uint16_t pdf_nopassthrough;
  pxd_transcode_t pdf_transcode;
  unsigned pdf_sample;
  uint64_t* pdf_xrefoffsets;
  uint64_t pdf_xrefcount;
  uint64_t pdf_xrefallocated;  // entries in pdf_xrefoffsets
  uint32_t pdf_page;
  unsigned char* pdf_ojpegdata;
  uint32_t pdf_ojpegdatalength;
  uint32_t pdf_ojpegiflength;
  float tiff_whitechromaticities[2];
  float tiff_primarychromaticities[6];
  const uint16_t* tiff_transferfunction[3];
  int pdf_image_interpolate;
  uint16_t tiff_transferfunctioncount;
  uint32_t tiff_transferentries;  // entries per table (2^BitsPerSample of the input)
  uint64_t pdf_icccs;
  uint32_t tiff_iccprofilelength;
  const unsigned char* tiff_iccprofile;
  uint16_t tiff_jpegrgb;      // the JPEG codec decodes this YCbCr page to RGB
  uint16_t tiff_palettebits;  // BitsPerSample of the indices before expansion
  uint64_t tiff_filesize;     // size of the input file, bound for raw counts
  uint32_t tiff_errors;       // errors the library reported on the input handle
  FILE* outputfile;
  int outputdisable;
  int64_t outputwritten;
  uint64_t outputcount;  // bytes through the sink since the handle was opened
  pix::TiffPtr pdf_encoder;  // the one-image handle a re-encoded image was written on
  PXD_TILE_PREFETCH* pdf_tileprefetch;  // the page's tiles being decoded ahead, or none
};

// Largest buffer or stream one image may need.
constexpr uint64_t PXD_MAXBUF = 0x7FFFFFFFu;

// main.cpp: the byte sink and its helpers.
tmsize_t pxdWriteFile(TIFF* out, const void* data, tmsize_t size);
tmsize_t pxdReadFile(TIFF* t, void* data, tmsize_t size);
toff_t pxdSeekFile(TIFF* t, toff_t offset, int whence);
void pxd_disable(TIFF* t);
void pxd_enable(TIFF* t);
TIFF* pxd_open_encoder(PXD* pxd, const char* name);
// A buffer of n bytes (none for 0 or more than PXD_MAXBUF), and a write of
// len bytes to the sink that returns what was written (0 on failure).
pix::TiffBuf pxd_alloc_raw(uint64_t n);
// The same (zero-filled when `zeroed`), or a failure reported as an
// allocation "for `routine`" of the input's image: an empty holder then.
pix::TiffBuf pxd_alloc_or_fail(PXD* pxd, TIFF* input, uint64_t n, const char* routine, bool zeroed = false);
int64_t pxd_write_out(TIFF* output, const uint8_t* data, uint64_t len);

// images.cpp: interleaves `planes` equal planes of `len` bytes in total
// into dst (the worker threads' decoding does it too).
void pxd_sample_planar_separate_to_contig(uint8_t* dst, const uint8_t* src, uint64_t len, uint16_t planes);
// The strips of band `band` of every plane, one plane after the other, into
// `samples` (room for spp strips): their bytes, or -1 with the strip that
// failed, or came out of another length than the first, in *failed.
int64_t pxd_read_strip_band(TIFF* input, uint32_t band, uint32_t perplane, uint16_t spp, tmsize_t stripsize,
                            uint8_t* samples, uint32_t* failed);
// The tiles `tile` of every plane, one after the other, into `samples`
// (size bytes, which must hold all of them); false with the tile that
// failed, or did not fit, in *failed.
bool pxd_read_tile_planes(TIFF* input, uint32_t tile, uint32_t perplane, uint16_t spp, tmsize_t tilesize,
                          uint64_t size, uint8_t* samples, uint32_t* failed);

// analysis.cpp
bool pxd_read_tiff_init(PXD* pxd, TIFF* input);
bool pxd_read_tiff_data(PXD* pxd, TIFF* input);
bool pxd_read_tiff_size(PXD* pxd, TIFF* input);
bool pxd_read_tiff_size_tile(PXD* pxd, TIFF* input, ttile_t tile);
bool pxd_tile_is_right_edge(const PXD_TILES& tiles, ttile_t tile);
bool pxd_tile_is_bottom_edge(const PXD_TILES& tiles, ttile_t tile);
bool pxd_tile_reencoded(const PXD* pxd, ttile_t tile);
bool pxd_jpeg_tables(TIFF* input, const unsigned char** data, uint32_t* len);
bool pxd_calrgb_matrix(const PXD* pxd, float m[9], float w[3]);

// pdfwrite.cpp
bool pxd_compose_pdf_page(PXD* pxd);
int64_t pxd_write_pdf(PXD* pxd, TIFF* input, TIFF* output);

// images.cpp
int64_t pxd_readwrite_pdf_image(PXD* pxd, TIFF* input, TIFF* output);
int64_t pxd_readwrite_pdf_image_tile(PXD* pxd, TIFF* input, TIFF* output, ttile_t tile);
void pxd_write_advance_directory(PXD* pxd, TIFF* output);
// Reports a failure and records it in pxd_error; returns false, so that a
// step can end with `return pxd_fail(...)`.
bool pxd_fail(PXD* pxd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// workers.cpp: the processors the process may run on, and the work spread
// over them with the bytes and messages of one thread.
unsigned pxd_threads();
// Decodes the strips (bands of planes when separate) of the current page
// into buf (size bytes) on worker threads, printing their messages in strip
// order. *next and *off tell where the single-threaded loop goes on from
// (0 and 0 when nothing could be done this way; the strip count when all
// was). False when a strip failed: it has been reported, nothing after it
// was used.
bool pxd_decode_strips_parallel(PXD* pxd, TIFF* input, uint8_t* buf, uint64_t size, uint32_t* next, uint64_t* off);
// Tile `tile` of the current page as read_tile would decode it (the same
// messages, printed now), decoded ahead on worker threads: 1 with the
// samples in `buf` (swapped for the caller's zeroed buffer of
// tiff_datasize bytes) and their length in *len; 0 when the caller reads it
// itself; -1 when it failed, reported. pxd_end_tile_prefetch ends the
// workers (at the end of the document, or of its pages' tiles).
int pxd_take_prefetched_tile(PXD* pxd, TIFF* input, uint32_t tile, pix::TiffBuf& buf, uint64_t* len);
void pxd_end_tile_prefetch(PXD* pxd);
// Whether an image of `size` bytes is deflated in chunks, and the writing
// of its zlib stream to the sink at the library's level for `quality`
// (-1: the default); the bytes written, or -1.
bool pxd_flate_chunked(uint64_t size);
int64_t pxd_write_flate_chunked(PXD* pxd, TIFF* output, const uint8_t* data, uint64_t size, int quality);

// jpeg.cpp
bool pxd_process_ojpeg_tables(PXD* pxd, TIFF* input);
bool pxd_jpeg_strips_mergeable(PXD* pxd, TIFF* input);
int64_t pxd_readwrite_jpeg_image(PXD* pxd, TIFF* input, TIFF* output);
int64_t pxd_readwrite_jpeg_tile(PXD* pxd, TIFF* input, TIFF* output, ttile_t tile);

}  // namespace pixdoc
