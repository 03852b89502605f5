// transitional: measuredInput now lives in files.h.
#pragma once
#include "common/files.h"
