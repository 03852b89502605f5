#!/bin/sh
# Builds the Debian package: a Release build with the flags the distribution
# builds its own packages with (dpkg-buildflags, every hardening feature:
# fortify, stack protector, relro, bindnow, PIE), then cpack, whose strip
# is packaging/strip.sh. Only the package is built this way; an ordinary
# build keeps CMake's flags.
# Argument: the build directory (default build-pkg). JOBS sets the
# parallel build jobs (default: every core).
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-build-pkg}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
# Given on the command line, not through CFLAGS and friends, so that a build
# directory configured earlier without them takes them too.
cmake -S "$SRC" -B "$B" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF -DPIX_SANITIZE=OFF \
  "-DCMAKE_C_FLAGS=$(flags CFLAGS) $(flags CPPFLAGS)" \
  "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" \
  "-DCMAKE_STRIP=$SRC/packaging/strip.sh"
cmake --build "$B" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}"
(cd "$B" && cpack -G DEB)
