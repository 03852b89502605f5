#!/bin/sh
# Installs what is missing, builds the suite, makes a sample multi-page scan
# and runs the main job on it: the scan re-encoded and turned into a PDF.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD=${PIX_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)"
OUT=${PIX_DEMO_DIR:-demo}
mkdir -p "$OUT"
/usr/bin/python3 scripts/make-sample.py "$OUT/scan.tif"
"$BUILD/tools/pixcopy" -c lzw "$OUT/scan.tif" "$OUT/scan-lzw.tif"
echo "wrote $OUT/scan-lzw.tif"
if [ -x "$BUILD/tools/pixdoc" ]; then
  "$BUILD/tools/pixdoc" -o "$OUT/scan.pdf" "$OUT/scan-lzw.tif"
  echo "wrote $OUT/scan.pdf"
fi
