// Output: which file and which directory each result goes to (export
// modes, numbered names, page sections), the output tags, and the writers
// that move canonical rows into strips or tiles, contiguous or separate.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/blockpipe.h"
#include "common/dirsetup.h"
#include "common/files.h"
#include "common/memory.h"
#include "common/codecs.h"
#include "pixtrim.h"

namespace pixtrim {

namespace {

// ------------------------------------------------------------ block writers

const pix::BlockMessages kBlockMessages = {
    "writeBufferToContigTiles", "writeBufferToSeparateTiles", "Invalid output tile geometry",
    "writeBufferToContigTiles", "Cannot write tile at %lu %lu",
    "writeBufferToseparateTiles", "Cannot write tile at %lu %lu sample %lu",
};

// The output dumps of the blocks cut from the rows: level 4 every block,
// level 1 the separate strips with their place in the image.
void dumpBlock(void*, const pix::BlockNote& n) {
  FILE* f = dumpOut();
  if (!f) return;
  const int format = settings.dump.format;
  if (settings.dump.level == 4) {
    dump_info(f, format, n.kind == pix::BlockKind::SeparateStrip ? "extractContigSamplesToBuffer"
                                                                  : "extractContigSamplesToTileBuffer",
              "Sample %d, %llu rows", static_cast<int>(n.sample) + 1, static_cast<unsigned long long>(n.rows));
    dump_buffer(f, format, n.rows, static_cast<uint32_t>(n.rowBytes), n.row, n.data);
  }
  if (settings.dump.level == 1 && n.kind == pix::BlockKind::SeparateStrip) {
    dump_info(f, format, "", "Sample %2d, Strip: %2u, bytes: %4llu, Row %4llu, bytes: %4llu, Input offset: %6llu",
              static_cast<int>(n.sample) + 1, n.index, static_cast<unsigned long long>(n.rows * n.rowBytes),
              static_cast<unsigned long long>(n.row) + 1, static_cast<unsigned long long>(n.rowBytes),
              static_cast<unsigned long long>(n.sourceOffset));
    dump_buffer(f, format, n.rows, static_cast<uint32_t>(n.rowBytes), n.row, n.data);
  }
}

// The rows of the image (canonical layout, `rowsize` bytes apart, all
// `length` of them) cut into the output's blocks for the block engine: each
// block holds exactly the bytes pix::writeBand gives the library for it.
struct RowsToBlocks {
  const pix::BlockTarget* t;
  const uint8_t* rows;
  uint64_t rowsize;
  bool tiled;
  uint32_t rps, perPlane;  // strips
  uint64_t prow;
  uint32_t tw, tl, across;  // tiles
  uint64_t tilerow;
  tmsize_t tilesize;
};

// Runs on the calling thread, block after block (an in-order source): the
// rows are only read, so any thread could, but a copy costs less than the
// handles workers would have to open for it.
tmsize_t cutBlock(void* user, pix::BlockReader*, uint32_t block, uint8_t* buf, tmsize_t size) {
  const RowsToBlocks& c = *static_cast<const RowsToBlocks*>(user);
  const pix::BlockTarget& t = *c.t;
  if (!c.tiled) {
    const uint32_t plane = t.separate ? block / c.perPlane : 0;
    const uint64_t row = static_cast<uint64_t>(t.separate ? block % c.perPlane : block) * c.rps;
    if (row >= t.length) return -1;
    const uint64_t rows = std::min<uint64_t>(c.rps, t.length - row);
    const uint64_t n = rows * (t.separate ? c.prow : c.rowsize);
    if (n > static_cast<uint64_t>(size)) return -1;
    if (!t.separate) {
      std::memcpy(buf, c.rows + row * c.rowsize, static_cast<size_t>(n));
    } else {
      std::memset(buf, 0, static_cast<size_t>(n));
      for (uint64_t r = 0; r < rows; r++)
        pix::extractSamplePlane(buf + r * c.prow, c.rows + (row + r) * c.rowsize, t.width, plane, t.spp, t.bps);
    }
    return static_cast<tmsize_t>(n);
  }
  const uint64_t row = static_cast<uint64_t>(block / c.across) * c.tl, col = static_cast<uint64_t>(block % c.across) * c.tw;
  if (row >= t.length || col >= t.width || c.tilesize > size) return -1;
  const uint64_t nrow = std::min<uint64_t>(c.tl, t.length - row), ncol = std::min<uint64_t>(c.tw, t.width - col);
  const uint64_t pix = static_cast<uint64_t>(t.spp) * t.bps;
  std::memset(buf, 0, static_cast<size_t>(c.tilesize));
  for (uint64_t r = 0; r < nrow; r++) copyBits(buf + r * c.tilerow, 0, c.rows + (row + r) * c.rowsize, col * pix, ncol * pix);
  return c.tilesize;
}

// The message pix::writeBand gives for the block the engine could not
// write: the first one the output holds no bytes for.
void reportFailedBlock(const pix::BlockTarget& t, const RowsToBlocks& c) {
  TIFF* out = t.out;
  const uint32_t n = c.tiled ? TIFFNumberOfTiles(out) : TIFFNumberOfStrips(out);
  uint32_t b = 0;
  while (b < n && TIFFGetStrileByteCount(out, b) != 0) b++;
  if (!c.tiled) {
    TIFFError(TIFFFileName(out), "Error, can't write strip %u", b);
    return;
  }
  TIFFError(t.msgs->tileModule ? t.msgs->tileModule : TIFFFileName(out), t.msgs->tileWrite,
            static_cast<unsigned long>(b % c.across) * c.tw, static_cast<unsigned long>(b / c.across) * c.tl);
}

// The rows to the output's blocks through the block engine: encoded on
// worker threads, one per processor the process may run on, and written in
// order; byte for byte what pix::writeBand writes. pix::writeBand itself
// where the engine cannot keep that promise (separate-plane tiles, which
// writeBand writes tile by tile with every plane together), where the dumps
// trace each block, and for uncompressed output, where there is nothing to
// share out and the engine's copies would only cost time. False after a
// message.
bool writeRows(TIFF* in, const pix::BlockTarget& t, const uint8_t* rows, uint64_t rowsize) {
  const pix::RowBand band{rows, rowsize * t.length, rowsize, 0, t.length};
  TIFF* out = t.out;
  RowsToBlocks c{};
  c.t = &t;
  c.rows = rows;
  c.rowsize = rowsize;
  c.tiled = TIFFIsTiled(out) != 0;
  pix::BlockFields fields;
  if (dumpOut() || (c.tiled && t.separate) || !pix::blockGeometryOk(t, rowsize) || !pix::describeOutput(out, &fields) ||
      fields.compression == COMPRESSION_NONE)
    return pix::writeBand(t, band);
  if (c.tiled) {
    TIFFGetField(out, TIFFTAG_TILEWIDTH, &c.tw);
    TIFFGetField(out, TIFFTAG_TILELENGTH, &c.tl);
    c.across = (t.width + c.tw - 1) / c.tw;
    c.tilerow = static_cast<uint64_t>(TIFFTileRowSize(out));
    c.tilesize = TIFFTileSize(out);
  } else {
    c.rps = std::min(fields.rowsPerStrip == 0 ? t.length : fields.rowsPerStrip, t.length);
    c.perPlane = (t.length + c.rps - 1) / c.rps;
    c.prow = pix::packedRowBytes(t.width, 1, t.bps);
  }
  pix::BlockPipe p;
  p.in = in;
  p.out = out;
  p.fields = &fields;
  p.source.produce = cutBlock;
  p.source.user = &c;
  p.source.inOrder = true;
  if (pix::runBlockPipe(p)) return true;
  reportFailedBlock(t, c);
  return false;
}

// ------------------------------------------------------------ one directory

struct DirectoryKind {
  bool section;  // a page section: resolution and page number rules differ
  uint32_t pagenum, total_pages;
  double hres, vres;
  const pix::GeoRef* geo;  // the georeferencing of this image
};

// Compression and photometric interpretation. False after a message.
bool setCodingFields(TIFF* in, TIFF* out, const image_data* img, const DirectoryKind& kind, const char* module,
                    pix::DirChoices* dc, const output_state& os) {
  uint16_t input_photometric = PHOTOMETRIC_MINISBLACK, input_compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &input_photometric);
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &input_compression);
  uint16_t& compression = dc->compression;
  const bool kept = compression == 0xFFFF;
  if (kept)
    compression = input_compression == COMPRESSION_OJPEG ? COMPRESSION_JPEG : pix::keepableCodec(in, input_compression);
  TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
  // A kept WebP or LERC codec encodes as the input's data were encoded.
  if (kept && compression == input_compression) pix::keepCodecSettings(in, out);

  const bool logOut = compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24;
  const bool logIn = input_compression == COMPRESSION_SGILOG || input_compression == COMPRESSION_SGILOG24;
  if (compression == COMPRESSION_JPEG) {
    if (input_photometric == PHOTOMETRIC_PALETTE || input_photometric == PHOTOMETRIC_MASK) {
      TIFFError(module, "JPEG compression cannot be used with %s image data",
                input_photometric == PHOTOMETRIC_PALETTE ? "palette" : "mask");
      return false;
    }
    // The library's JPEG encoder turns RGB into YCbCr only for interleaved
    // samples: planes of their own would each be taken for a whole image
    // ("Application transferred too many scanlines"), so they stay RGB.
    uint16_t config = dc->config;
    if (config == 0xFFFF) TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &config);
    const bool interleaved = config == PLANARCONFIG_CONTIG || img->spp == 1;
    if (input_photometric == PHOTOMETRIC_RGB)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC,
                   os.jpegcolormode == JPEGCOLORMODE_RGB && interleaved ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    else if (img->rgb_from_ycbcr)
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, interleaved ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    else
      TIFFSetField(out, TIFFTAG_PHOTOMETRIC, img->photometric);
  } else if (logOut || (!kind.section && logIn)) {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, img->spp == 1 ? PHOTOMETRIC_LOGL : PHOTOMETRIC_LOGLUV);
  } else if (img->rgb_from_ycbcr) {
    // JPEG YCbCr data were delivered as RGB; other codecs store them so.
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  } else {
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, img->photometric);
  }
  if ((input_photometric == PHOTOMETRIC_LOGL || input_photometric == PHOTOMETRIC_LOGLUV) && !logOut) {
    TIFFError(module, "LogL and LogLuv source data require MVG_LOG or MVG_LOG24 compression");
    return false;
  }
  return true;
}

// Tiles or strips: the first image written decides where the user did not.
void setBlockLayout(TIFF* in, TIFF* out, const image_data* img, uint32_t length, const DirectoryKind& kind,
                    const pix::DirChoices& dc, output_state& os) {
  if (os.outtiled == -1) os.outtiled = TIFFIsTiled(in) ? 1 : 0;
  if (os.outtiled) {
    uint32_t tw = dc.tilewidth, tl = dc.tilelength;
    if (tw == 0) TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
    if (tl == 0) TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
    // An input's tiles of a size TIFF does not allow are rounded up to one
    // it does.
    if (tw == 0 || tl == 0 || kind.section || tw % 16 != 0 || tl % 16 != 0) TIFFDefaultTileSize(out, &tw, &tl);
    TIFFSetField(out, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(out, TIFFTAG_TILELENGTH, tl);
  } else {
    uint32_t rps = dc.rowsperstrip;
    if (rps == 0) {
      rps = img->input_rowsperstrip;
      if (TIFFIsTiled(in) || rps == 0) rps = TIFFDefaultStripSize(out, 0);
      if (dc.compression != COMPRESSION_JPEG && rps > length) rps = length;
    }
    // The library's JBIG encoder takes one strip per image, a kept codec too.
    if (rps == 0xFFFFFFFFu || dc.compression == COMPRESSION_JBIG) rps = length;
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
  }
}

// The codec's own conditions on the samples. False after a message.
bool codecAccepts(uint16_t compression, uint16_t bps, uint16_t spp, const char* module) {
  if (compression == COMPRESSION_JPEG && bps % 8 != 0 && bps % 12 != 0) {
    TIFFError(module, "JPEG compression requires 8 or 12 bits per sample");
    return false;
  }
  if ((compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4) && bps != 1) {
    TIFFError(module, "Group 3/4 compression is not usable with bps > 1");
    return false;
  }
  if (compression == COMPRESSION_JBIG && (bps != 1 || spp != 1)) {
    TIFFError(module, "JBIG compression needs 1 bit per sample and 1 sample per pixel");
    return false;
  }
  return true;
}

// A codec that cannot encode this output's samples in its layout is
// refused before its data are written, with a message: a chosen one, or a
// kept one that keepableCodec let through (it writes, but not this layout).
bool refuseChosenCodec(TIFF* in, TIFF* out, const image_data* img, uint32_t width, uint32_t length, uint16_t config) {
  uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLEFORMAT, &format);
  uint32_t side = width, rows = length;
  if (TIFFIsTiled(out)) {
    TIFFGetField(out, TIFFTAG_TILEWIDTH, &side);
    TIFFGetField(out, TIFFTAG_TILELENGTH, &rows);
  } else {
    TIFFGetFieldDefaulted(out, TIFFTAG_ROWSPERSTRIP, &rows);
    rows = std::min(rows, length);
  }
  const pix::OutputLayout layout{.bps = img->bps, .spp = img->spp, .sampleformat = format, .planar = config,
                                 .width = side, .rowsPerStrip = rows};
  if (settings.defaults.compress.compression == pix::kCompressionUnchosen) {
    uint16_t kept = COMPRESSION_NONE;
    TIFFGetField(out, TIFFTAG_COMPRESSION, &kept);
    return pix::refuseKeptCodec("pixtrim", in, kept, layout);
  }
  return pix::refuseCodec("pixtrim", settings.defaults.compress, layout);
}

void setPageNumber(TIFF* in, TIFF* out, const DirectoryKind& kind, output_state& os) {
  if (kind.section) {
    pix::renumberPage(in, out, &os.pageNum, false);
    return;
  }
  uint16_t pg0, pg1;
  if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &pg0, &pg1))
    TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(std::min<uint32_t>(kind.pagenum, 0xFFFF)),
                 static_cast<uint16_t>(std::min<uint32_t>(kind.total_pages, 0xFFFF)));
}

// Classic TIFF addresses 4 GiB: uncompressed data that would end past it
// are refused before the first block is written, rather than failing the
// library's write half-way. (Compressed sizes are not known in advance:
// the library's own failure stands for them.)
bool fitsClassicTiff(TIFF* out, uint64_t rowsize, uint32_t length) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(out, TIFFTAG_COMPRESSION, &compression);
  struct stat st;
  if (TIFFIsBigTIFF(out) || compression != COMPRESSION_NONE || fstat(TIFFFileno(out), &st) != 0) return true;
  uint64_t blocks = TIFFIsTiled(out) ? TIFFNumberOfTiles(out) : TIFFNumberOfStrips(out);
  uint64_t data = TIFFIsTiled(out) ? blocks * static_cast<uint64_t>(std::max<tmsize_t>(TIFFTileSize(out), 0))
                                   : rowsize * length;
  // The data, the offsets and counts of its blocks and a directory.
  uint64_t end = static_cast<uint64_t>(st.st_size) + data + blocks * 8 + 4096;
  if (end <= UINT32_MAX) return true;
  TIFFError(TIFFFileName(out), "Output would exceed the 4 GiB limit of classic TIFF (%llu bytes)",
            static_cast<unsigned long long>(end));
  return false;
}

// The rows in `buf` (canonical layout) to the strips or tiles of the
// directory; false after a message.
bool writeImageData(TIFF* in, TIFF* out, const image_data* img, uint32_t width, uint32_t length, const uint8_t* buf,
                   const DirectoryKind& kind, uint16_t config, const output_state& os) {
  const uint64_t rowsize = rowBytes(width, img->spp, img->bps);
  const bool separate = config != PLANARCONFIG_CONTIG;
  if (!fitsClassicTiff(out, rowsize, length)) return false;
  const pix::BlockTarget target{out, width, length, img->spp, img->bps, separate, false,
                                &kBlockMessages, dumpBlock, nullptr};
  // The buffers hold their rows and the slack; the rows are what is written.
  if (!writeRows(in, target, buf, rowsize)) {
    const char* what = !os.outtiled ? (separate ? "Unable to write separate strip data for page %d"
                                                : "Unable to write contiguous strip data for page %d")
                                    : (separate ? "Unable to write separate tile data for page %d"
                                                : "Unable to write contiguous tile data for page %d");
    // A directory without its data is not written at all.
    TIFFError(nullptr, what, static_cast<int>(kind.pagenum));
    return false;
  }
  return true;
}

bool writeDirectory(TIFF* in, output_state& os, image_data* img, uint32_t width, uint32_t length,
                   const uint8_t* buf, const DirectoryKind& kind) {
  TIFF* out = os.out.get();
  const char* module = kind.section ? "writeSingleSection" : "writeCroppedImage";
  pix::DirChoices dc = pix::choicesFor(settings.defaults);
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, length);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, img->bps);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, img->spp);
  if (!setCodingFields(in, out, img, kind, module, &dc, os)) return false;
  pix::setFillOrder(in, out, dc.fillorder);
  TIFFSetField(out, TIFFTAG_ORIENTATION, img->orientation);
  setBlockLayout(in, out, img, length, kind, dc, os);
  pix::setPlanarConfig(in, out, &dc.config);
  pix::copyColourTags(in, out, img->spp);
  if (!codecAccepts(dc.compression, img->bps, img->spp, module)) return false;
  if (refuseChosenCodec(in, out, img, width, length, dc.config)) return false;
  // The colour mode of the JPEG codec: the data given to it are RGB.
  pix::setCodecTags(in, out, dc, settings.defaults.compress.quality, JPEGCOLORMODE_RGB);
  if (dc.compression == COMPRESSION_JBIG) pix::copyJbigFaxTags(in, out);
  pix::copyIccAndInks(in, out);
  setPageNumber(in, out, kind, os);
  pix::copyTableTags(in, out, img->rgb_from_ycbcr && dc.compression != COMPRESSION_JPEG);
  pix::cpMetadataTags(in, out, pix::kMetaDocument);
  if (kind.geo) pix::writeGeoRef(in, out, *kind.geo);
  // A strip height inherited from the input need not be one JPEG can write.
  if (settings.defaults.rowsperstrip == 0) pix::fitJpegStripHeight(out);
  if (kind.section) {
    TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<float>(kind.hres));
    TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<float>(kind.vres));
  }
  if (!writeImageData(in, out, img, width, length, buf, kind, dc.config, os)) return false;
  const bool written = TIFFWriteDirectory(out) != 0;
  if (written) os.holdsImage = true;
  if (!written) {
    if (!kind.section) TIFFError(nullptr, "Failed to write IFD for page number %d", static_cast<int>(kind.pagenum));
    return false;
  }
  return true;
}

// Splits a name so that a number can go before the extension. "scan.tiff" gives "scan" and
// ".tiff"; a name without a known extension is returned whole, with ".tiff" to append.
std::string lastComponentStem(const std::string& name, std::string* ext) {
  size_t base = name.rfind('/');
  // The search starts after the last slash, so a directory such as "set.tif/" is not taken for the
  // extension.
  base = base == std::string::npos ? 0 : base + 1;
  size_t at = name.find(".tif", base);
  if (at != std::string::npos) {
    *ext = (at + 4 < name.size() && name[at + 4] == 'f') ? ".tiff" : ".tif";
    return name.substr(0, at);
  }
  at = name.find(".TIF", base);
  if (at != std::string::npos) {
    *ext = ".TIF";
    return name.substr(0, at);
  }
  *ext = ".tiff";
  return name;
}

}  // namespace

bool isInputFile(const output_state& os, const char* name) {
  struct stat st;
  // A name that cannot be examined, usually because nothing exists there yet, matches no input.
  if (stat(name, &st) != 0) return false;
  // Comparing device and inode instead of names also catches links and different spellings of the
  // same path.
  for (const auto& id : *os.inputs)
    if (id.first == static_cast<uint64_t>(st.st_dev) && id.second == static_cast<uint64_t>(st.st_ino)) {
      TIFFError("update_output_file", "Output file %s is one of the input files; refusing to overwrite it", name);
      return true;
    }
  return false;
}

void abandonOutput(output_state& os) {
  if (!os.out) return;
  TIFFSetMode(os.out.get(), O_RDONLY);
  os.out.reset();
  // A file the run made that holds no image is no output at all.
  if (!os.holdsImage) pix::removeFailedOutput(os.openName.c_str());
}

bool update_output_file(output_state& os, int autoindex) {
  if (autoindex) os.out.reset();
  if (os.out) {
    os.page++;
    return true;
  }
  std::string name = os.outname;
  if (autoindex) {
    os.fileCounter++;
    std::string ext;
    std::string stem = lastComponentStem(os.outname, &ext);
    char num[32];
    std::snprintf(num, sizeof num, "-%03d", os.fileCounter);
    name = stem + num + ext;
  }
  if (isInputFile(os, name.c_str())) return false;
  os.out.reset(TIFFOpen(name.c_str(), settings.output_mode));
  if (!os.out) {
    TIFFError("update_output_file", "Unable to open output file %s\n", name.c_str());
    return false;
  }
  os.page = 0;
  os.openName = name;
  os.holdsImage = settings.output_mode[0] == 'a';
  return true;
}

bool writeCroppedImage(TIFF* in, output_state& os, image_data* img, uint32_t width, uint32_t length,
                      uint8_t* crop_buff, uint32_t pagenum, uint32_t total_pages, const pix::GeoRef* geo) {
  DirectoryKind kind{false, pagenum, total_pages, 0.0, 0.0, geo};
  return writeDirectory(in, os, img, width, length, crop_buff, kind);
}

WriteResult writeSelections(TIFF* in, output_state& os, crop_mask* cps, image_data* img, buffinfo* seg_buffs,
                    uint32_t total_pages) {
  auto write = [&](uint32_t w, uint32_t l, uint8_t* buf, uint32_t total, const pix::GeoRef* geo) {
    if (!writeCroppedImage(in, os, img, w, l, buf, os.page, total, geo)) {
      TIFFError("writeRegions", "Unable to write new image");
      return WriteResult::Failed;
    }
    return WriteResult::Ok;
  };
  switch (cps->exp_mode) {
    case EXPORT_COMBINED:
    case EXPORT_IMAGE:
      if (!update_output_file(os, cps->exp_mode == EXPORT_IMAGE)) return WriteResult::OpenFailed;
      return write(cps->combined_width, cps->combined_length, seg_buffs[0].buffer, total_pages, &cps->geo);
    case EXPORT_DIVIDED:
    case EXPORT_MULTIPLE: {
      if (!update_output_file(os, cps->exp_mode == EXPORT_MULTIPLE)) return WriteResult::OpenFailed;
      uint64_t total = cps->exp_mode == EXPORT_DIVIDED ? static_cast<uint64_t>(total_pages) * cps->selections
                                                        : cps->selections;
      for (int i = 0; i < cps->selections; i++) {
        const region& r = cps->regionlist[i];
        WriteResult st = write(r.width, r.length, seg_buffs[i].buffer,
                               static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)), &r.geo);
        if (st != WriteResult::Ok) return st;
      }
      return WriteResult::Ok;
    }
    case EXPORT_SEPARATED:
      for (int i = 0; i < cps->selections; i++) {
        if (!update_output_file(os, 1)) return WriteResult::OpenFailed;
        const region& r = cps->regionlist[i];
        WriteResult st = write(r.width, r.length, seg_buffs[i].buffer, 1, &r.geo);
        if (st != WriteResult::Ok) return st;
      }
      return WriteResult::Ok;
    default:
      return WriteResult::Failed;
  }
}

bool writeImageSections(TIFF* in, output_state& os, image_data* img, pagedef* pg, pageseg* sects, const uint8_t* src_buff,
                       uint32_t src_width, buffinfo& sectbuf, const pix::GeoRef& srcGeo) {
  const uint64_t count = static_cast<uint64_t>(pg->cols) * pg->rows;
  if (count == 0 || count > MAX_SECTIONS) {
    TIFFError("writeImageSections", "%d Rows and Columns exceed maximum sections\nIncrease resolution or reduce sections",
              static_cast<int>(std::min<uint64_t>(count, 0x7FFFFFFF)));
    return false;
  }
  for (uint64_t k = 0; k < count; k++) {
    pageseg& s = sects[k];
    const uint32_t width = s.x2 - s.x1 + 1, length = s.y2 - s.y1 + 1;
    uint64_t size = 0;
    if (!pix::checkedSize({rowBytes(width, img->spp, img->bps), length}, &size, pix::kMaxAlloc - kSlack) ||
        !createImageSection(size, sectbuf)) {
      TIFFError("writeImageSections", "Unable to allocate section buffer");
      return false;
    }
    if (!extractImageSection(img, &s, src_buff, src_width, sectbuf.buffer)) {
      TIFFError("writeImageSections", "Unable to extract image sections");
      return false;
    }
    // Each section is a window of the image it is cut from.
    pix::GeoRef geo = srcGeo;
    pix::geoCrop(geo, s.x1, s.y1);
    DirectoryKind kind{true, static_cast<uint32_t>(k), 0, pg->hres, pg->vres, &geo};
    if (!writeDirectory(in, os, img, width, length, sectbuf.buffer, kind)) {
      TIFFError("writeImageSections", "Unable to write image section");
      return false;
    }
  }
  return true;
}

}  // namespace pixtrim
