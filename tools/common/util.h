// transitional: the owners and sizes are in memory.h, the file checks in files.h.
#pragma once
#include <sys/stat.h>
#include <unistd.h>
#include "common/memory.h"
#include "common/files.h"
