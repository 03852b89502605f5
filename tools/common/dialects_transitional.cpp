// transitional: see dialects_transitional.h.
#include "common/dialects_transitional.h"

namespace pix {

// Constant -c dialects for four programs, differing in the words they accept, the code "zip"
// selects and the sub-options allowed; a member left out keeps its CompressVariant default.
const CompressVariant kPixcopyCompress = {
    .words = CW_NONE | CW_PACKBITS | CW_JPEG | CW_G3 | CW_G4 | CW_LZW | CW_ZIP | CW_JBIG,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .g3 = G3_RESET_FROM_SENTINEL,
};
const CompressVariant kPixtrimCompress = {
    .words = CW_NONE | CW_PACKBITS | CW_JPEG | CW_G3 | CW_G4 | CW_LZW | CW_ZIP,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .none = kNoneWithColourMode,
    .jpeg = kJpegRawOrRgb,
    .g3 = G3_RESET_FROM_SENTINEL,
};
const CompressVariant kPixlumaCompress = {
    .words = kJpegFamilyWords,
    .zipCode = COMPRESSION_ADOBE_DEFLATE,
    .form = kExactWordsOnly,
};
// With no zipCode given, "zip" selects the default 32946 here, not 8 as above.
const CompressVariant kPixflattenCompress = {
    .words = kJpegFamilyWords,
    .form = kExactWordsOnly,
};

}  // namespace pix
