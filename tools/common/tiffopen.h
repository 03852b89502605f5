// transitional: the openers are in opening.h, the guards in guards.h.
#pragma once
#include "common/opening.h"
#include "common/guards.h"
