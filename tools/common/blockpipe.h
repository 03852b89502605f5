// Declares: pix::BlockFields, pix::describeOutput, pix::BlockReader,
// pix::kBlockMissing, pix::BlockSource, pix::BlockPipeFailure,
// pix::BlockPipe, pix::runBlockPipe, pix::blockPipeThreads,
// pix::readSameBlock, pix::readRestripedBlock, pix::readRegionBlock,
// pix::openRegionCache, pix::closeRegionCache, pix::chooseDefaultSource.
//
// The block engine: every output block (strip or tile, per plane) of one
// directory is produced (decoded, converted) and encoded on worker threads,
// and the calling thread hands the encoded bytes to the output in block
// order with the library's raw write calls. The file is byte for byte what
// one thread writing each block with TIFFWriteEncodedStrip/Tile gives,
// because each block is compressed on its own: the workers' encoders are
// in-memory TIFF handles set up with the output directory's codec fields,
// and only the bytes the codec emits for the block are kept.
//
// No library handle is shared between threads. Each worker has its own read
// handle on the input (unless the source is in-order: then the calling
// thread reads with the caller's handle) and its own encoder; their
// messages are recorded per handle and printed by the calling thread in
// block order, through the caller's input (read messages) and output
// (encoder messages) handles, so they reach the handlers they reach today
// with the same text. Nothing after the first failed block is written.
//
// The number of workers follows the processors the process may run on; with
// one, the blocks run strictly in order on the calling thread through the
// caller's own handles (TIFFWriteEncodedStrip/Tile on the output), which is
// also the path for the codecs whose bytes depend on more than the block
// (JBIG, LERC; see blocksIndependent in blockpipe.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include <tiffio.h>

#include "common/memory.h"

namespace pix {

// The output directory as the encoders need it: its layout and every field
// or codec setting that changes the bytes a block compresses to.
struct BlockFields {
  // layout
  uint32_t width = 0, length = 0;
  uint16_t bitsPerSample = 1, samplesPerPixel = 1;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  bool tiled = false;
  uint32_t rowsPerStrip = 0;            // strips
  uint32_t tileWidth = 0, tileLength = 0;  // tiles
  std::vector<uint16_t> extraSamples;
  uint16_t ycbcrSubsampling[2] = {2, 2};  // only used when photometric is YCbCr
  uint16_t fillOrder = FILLORDER_MSB2LSB;
  bool bigEndian = false;               // the output's byte order
  bool bigTiff = false;
  // codec
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 0;               // 0: not set
  int jpegQuality = -1;                 // -1: not set (the codec's default)
  int jpegColorMode = -1;
  int jpegTablesMode = -1;
  int group3Options = -1;
  int faxMode = -1;
  int zipQuality = -1;
  int zstdLevel = -1;
  int lzmaPreset = -1;
  int webpLevel = -1;
  int webpLossless = -1;
  double lercMaxZError = -1;
  int lercAddCompression = -1;
};

// Reads the fields above back from an output handle whose directory is set
// up (fields set, no block written yet). False when the layout is
// incomplete (no width, length or strip/tile size).
bool describeOutput(TIFF* out, BlockFields* f);

// What a producer works with, one per worker (and one for the sequential
// path, whose `in` is the caller's own handle).
struct BlockReader {
  TIFF* in = nullptr;            // this worker's read handle, on the directory
  const BlockFields* fields = nullptr;
  void* state = nullptr;         // the caller's per-worker state, see BlockSource
  unsigned long errors = 0;      // error messages on `in` so far (worker handles
                                 // only; the caller counts its own handle's)
  // Scratch kept between the worker's blocks (an input strip being cut into
  // several output strips, say); the producer owns its meaning.
  TiffBuf scratch;
  tmsize_t scratchSize = 0;
  int64_t scratchKey = -1;
};

// Where the decoded bytes of each output block come from. `produce` fills
// `buf` (`size` bytes: the largest block of the directory) with the samples
// of output block `block` as TIFFWriteEncodedStrip/Tile would be given them
// and returns how many bytes to encode, or -1 when the block failed (its
// messages went through the reader's handle). It runs on many threads at
// once: `user` is shared and read-only; anything a worker writes lives in its
// reader (scratch, or `state` from openWorker).
//
// With `inOrder` set, produce is instead called on the calling thread, for
// block 0, 1, 2 ... in turn, with the caller's own `in` (a single reader, as
// in the sequential path), and only the encoding runs on the workers: for
// producers that reuse what they decoded for the previous block (a strip
// cut into several, a band of tiles, the rows of every plane), hold a state
// that is not thread-safe, or read a handle that cannot be opened again.
// Its messages go straight to `in`'s handlers as it reads, so they may come
// before the encoder messages of the (few) blocks still being encoded.
// What produce may return for a block that holds nothing and is to stay
// so: it is left unwritten, its offset and byte count 0 (a sparse block
// copied with its codec and layout).
constexpr tmsize_t kBlockMissing = -2;

struct BlockSource {
  tmsize_t (*produce)(void* user, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size) = nullptr;
  void* user = nullptr;
  bool inOrder = false;
  // Optional: per-worker set-up (a bias image handle, a row buffer, the
  // read-side codec settings such as JPEGCOLORMODE that the caller gave its
  // own `in`), called on the calling thread before the workers start; false
  // leaves the worker out. closeWorker is called for every worker openWorker
  // accepted. For in-order sources and the sequential path they are called
  // once, for the one reader on the caller's `in`.
  bool (*openWorker)(void* user, BlockReader* r) = nullptr;
  void (*closeWorker)(void* user, BlockReader* r) = nullptr;
};

// One directory's run. `in` and `out` are the caller's handles: `in` on the
// directory to read (used by the sequential path, and the handle through
// which workers' read messages are printed), `out` with the directory's
// fields set and no block written. Worker handles are opened on `inPath`
// with `inMode` ("r" plus the caller's letters) at `in`'s directory; with no
// path (or no second handle) the source runs as an in-order one.
// Where a run stopped, for a caller that names the block in its own
// message: the first block that failed, in write order.
struct BlockPipeFailure {
  bool failed = false;
  bool produce = false;   // its samples could not be made; else it could not be written
  uint32_t position = 0;  // in write order
  uint32_t block = 0;     // strip or tile number
  uint32_t row = 0;       // byRows writes: the image row whose write failed
};

struct BlockPipe {
  TIFF* in = nullptr;
  const char* inPath = nullptr;
  const char* inMode = "r";
  TIFF* out = nullptr;
  const BlockFields* fields = nullptr;
  BlockSource source;
  unsigned threads = 0;  // 0: one per processor the process may run on
  // The block written at each position, nblocks entries (a program that
  // writes every plane of a tile before the next tile); null: 0, 1, 2 ...
  // Producers are given the block number, in-order ones in this order.
  const uint32_t* order = nullptr;
  // Strips encoded a row at a time (TIFFWriteScanline, then the strip
  // flushed), for a program whose files were written by scanlines: the
  // library's Deflate codec compresses a whole strip given at once with
  // another encoder than one fed by rows, so the bytes differ.
  bool byRows = false;
  BlockPipeFailure* failure = nullptr;  // optional
  // Blocks written in groups of this many positions (the tiles of one tile
  // row, say), none of a group before all of it is made: a block that
  // fails leaves the blocks of its group before it unwritten too, as a
  // program that decodes a band of the input before it writes any of its
  // blocks leaves them. Per-worker sources only (in-order ones fail
  // before a band's first block anyway); 0 or 1: block by block.
  uint32_t groupSize = 0;
};

// Writes every block of the output directory; true when all were written.
// On false the messages of the first failed block have been printed and no
// later block was written. The caller writes the directory afterwards.
bool runBlockPipe(const BlockPipe& p);

// Processors this process may run on (at least 1).
unsigned blockPipeThreads();

// Producers for the plain copies. readSameBlock: the input has the output's
// layout, block i is the input's block i. readRestripedBlock: both are
// strips with the same planar configuration and sample layout, only
// RowsPerStrip differs; each output strip is cut from the input strips it
// spans (the last input strip is kept in the reader's scratch).
tmsize_t readSameBlock(void* user, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size);
tmsize_t readRestripedBlock(void* user, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size);

// readRegionBlock: any other change of layout with the same samples
// (strips to tiles, tiles to strips or to tiles of another size, contiguous
// to separate planes and back for whole-byte samples), for in-order use
// with the state openRegionCache/closeRegionCache keep in `r->state` (the
// input blocks the next output blocks will need); tile padding is zero.
tmsize_t readRegionBlock(void* user, BlockReader* r, uint32_t block, uint8_t* buf, tmsize_t size);
bool openRegionCache(void* user, BlockReader* r);
void closeRegionCache(void* user, BlockReader* r);

// The producer for copying `in` to an output of `f`'s layout (same size and
// samples; subsampled YCbCr only block for block), or a source with no
// producer when none of the plain copies applies.
BlockSource chooseDefaultSource(TIFF* in, const BlockFields& f);

}  // namespace pix
