// transitional: the -c dialects of pixcopy, pixtrim, pixluma and
// pixflatten, under the names they had in compress.h, until each is
// defined beside its program's options. Declares: kPixcopyCompress,
// kPixtrimCompress, kPixlumaCompress, kPixflattenCompress.
#pragma once

#include "common/compress.h"

namespace pix {

extern const CompressVariant kPixcopyCompress;
extern const CompressVariant kPixtrimCompress;
extern const CompressVariant kPixlumaCompress;
extern const CompressVariant kPixflattenCompress;

}  // namespace pix
