// transitional: openTiffOut and finishTiffOut are in opening.h.
#pragma once
#include "common/opening.h"
