#!/bin/sh
# pixcopy -c zstd against -c zip and GDAL's ZSTD (gdal_translate, one
# thread and all cores) on an 8000x8000 8-bit RGB strip image: median time
# and output size side by side, each level as GDAL's default is 9. Not a
# test: run it by hand on a quiet machine.
#
#   sh bench/pixcopy_zstd.sh [workdir]       (default /tmp/pixcopy-zstd-bench)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pixcopy-zstd-bench}
BUILD=$ROOT/build-bench-pixcopy
RUNS=${RUNS:-5}
mkdir -p "$WORK"

for tool in hyperfine gdal_translate; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: apt-get install -y hyperfine gdal-bin" >&2
    exit 1
  }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target pixcopy >/dev/null
PIXCOPY=$BUILD/tools/pixcopy

IN=$WORK/in.tif
if [ ! -f "$IN" ]; then
  # The same image as bench/pixcopy.sh: gradients with some noise.
  /usr/bin/python3 - "$IN" <<'PY'
import sys
import numpy as np
import tifffile
h = w = 8000
y, x = np.mgrid[0:h, 0:w].astype(np.uint32)
rng = np.random.default_rng(1)
img = np.empty((h, w, 3), np.uint8)
img[..., 0] = (x * 255 // w).astype(np.uint8)
img[..., 1] = (y * 255 // h).astype(np.uint8)
img[..., 2] = ((x + y) // 64 % 256).astype(np.uint8)
img += rng.integers(0, 4, size=img.shape, dtype=np.uint8)
tifffile.imwrite(sys.argv[1], img, photometric='rgb', rowsperstrip=16, compression=None)
PY
fi

# name | command | output
CASES="pixcopy -c zip|$PIXCOPY -c zip $IN $WORK/zip.tif|$WORK/zip.tif
pixcopy -c zstd:9|$PIXCOPY -c zstd:9 $IN $WORK/zstd.tif|$WORK/zstd.tif
pixcopy -c zstd:9:2|$PIXCOPY -c zstd:9:2 $IN $WORK/zstd2.tif|$WORK/zstd2.tif
gdal ZSTD, 1 thread|gdal_translate -q -co COMPRESS=ZSTD -co ZSTD_LEVEL=9 -co BLOCKYSIZE=16 $IN $WORK/g1.tif|$WORK/g1.tif
gdal ZSTD, all cores|gdal_translate -q -co COMPRESS=ZSTD -co ZSTD_LEVEL=9 -co BLOCKYSIZE=16 -co NUM_THREADS=ALL_CPUS $IN $WORK/ga.tif|$WORK/ga.tif"

printf '%-24s %10s %12s\n' job "median s" "bytes"
echo "$CASES" | while IFS='|' read -r name cmd out; do
  hyperfine -N -r "$RUNS" -w 1 --export-json "$WORK/h.json" "$cmd" >/dev/null 2>&1
  median=$(/usr/bin/python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$WORK/h.json")
  printf '%-24s %10s %12s\n' "$name" "$median" "$(stat -c %s "$out")"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
