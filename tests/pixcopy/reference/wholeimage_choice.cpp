// Linked into the reference build pixcopy_wholeimage in place of the
// program's bandchoice.cpp: every copy between layouts goes through the
// whole image, the form the banded copies must match byte for byte.
#include "pixcopy.h"

namespace pixcopy {
extern const bool kBanded = false;
}
