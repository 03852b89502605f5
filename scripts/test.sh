#!/bin/sh
# Installs what is missing, builds the suite and its tests with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD=${PIX_BUILD_DIR:-build-test}
JOBS=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DPIX_SANITIZE=ON
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
