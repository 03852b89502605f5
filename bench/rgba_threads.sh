#!/bin/sh
# pixluma and pixflatten with a compressing output, on one processor
# (taskset -c 0: the strips strictly in order) and on all of them, against
# the single-threaded library floor (bench/floor_transforms_b.cpp with a
# codec): an 8000 x 8000 RGB image, uncompressed, 16 rows a strip, written
# in strips of 16 rows. Prints hyperfine medians, the ratio to the floor and
# peak resident memory. The last two cases write the programs' default
# strips (one row at this width: more, smaller writes than the floor's).
# Not a test: run it by hand on a quiet machine.
#
#   sh bench/rgba_threads.sh [workdir]     (default /tmp/rgba-threads-bench)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/rgba-threads-bench}
BUILD=$ROOT/build-bench-rgba-threads
RUNS=${RUNS:-5}
SIZE=${SIZE:-8000}
mkdir -p "$WORK"

for tool in hyperfine taskset /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: apt-get install -y hyperfine util-linux time" >&2
    exit 1
  }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixluma pixflatten >/dev/null
g++ -std=c++20 -O2 -o "$WORK/floor" "$ROOT/bench/floor_transforms_b.cpp" $(pkg-config --cflags --libs libtiff-4)
T=$BUILD/tools
FLOOR=$WORK/floor

RGB=$WORK/rgb$SIZE.tif
if [ ! -f "$RGB" ]; then
  /usr/bin/python3 - "$RGB" "$SIZE" <<'PY'
import sys
import numpy as np
import tifffile
rgb, rs = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(1)
y, x = np.mgrid[0:rs, 0:rs].astype(np.uint32)
img = np.empty((rs, rs, 3), np.uint8)
img[..., 0] = (x * 255 // rs).astype(np.uint8)
img[..., 1] = (y * 255 // rs).astype(np.uint8)
img[..., 2] = ((x + y) // 64 % 256).astype(np.uint8)
img += rng.integers(0, 4, size=img.shape, dtype=np.uint8)
tifffile.imwrite(rgb, img, photometric='rgb', rowsperstrip=16)
PY
fi

# name | floor | ours
CASES="ycbcr-zip|$FLOOR $RGB $WORK/f.tif ycbcr zip|$T/pixluma -c zip -r 16 $RGB $WORK/p.tif
ycbcr-jpeg|$FLOOR $RGB $WORK/f.tif ycbcr-jpeg|$T/pixluma -c jpeg -r 16 $RGB $WORK/p.tif
rgba-zip|$FLOOR $RGB $WORK/f.tif rgba zip|$T/pixflatten -c zip -r 16 $RGB $WORK/p.tif
rgba-lzw|$FLOOR $RGB $WORK/f.tif rgba lzw|$T/pixflatten -c lzw -r 16 $RGB $WORK/p.tif
rgba-block-zip|$FLOOR $RGB $WORK/f.tif rgba zip|$T/pixflatten -b -c zip $RGB $WORK/p.tif
ycbcr-zip-default-strips|$FLOOR $RGB $WORK/f.tif ycbcr zip|$T/pixluma -c zip $RGB $WORK/p.tif
rgba-zip-default-strips|$FLOOR $RGB $WORK/f.tif rgba zip|$T/pixflatten -c zip $RGB $WORK/p.tif"

median() {
  hyperfine -N -w 1 -r "$RUNS" --export-json "$WORK/h.json" "$1" >/dev/null 2>&1
  /usr/bin/python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$WORK/h.json"
}
rss() {
  /usr/bin/time -f %M sh -c "$1 >/dev/null 2>&1" 2>&1 | tail -1 | awk '{printf "%d", $1 / 1024}'
}

echo "| conversion | run | median s | ratio to floor | peak RSS MiB |"
echo "|---|---|---|---|---|"
printf '%s\n' "$CASES" | while IFS='|' read -r name floor ours; do
  f=$(median "$floor")
  one=$(median "taskset -c 0 $ours")
  all=$(median "$ours")
  for row in "floor|$f|$floor" "ours, 1 CPU|$one|taskset -c 0 $ours" "ours, all CPUs|$all|$ours"; do
    label=${row%%|*}; rest=${row#*|}; t=${rest%%|*}; cmd=${rest#*|}
    ratio=$(/usr/bin/python3 -c "print('%.2f' % ($t / $f))")
    echo "| $name | $label | $t | $ratio | $(rss "$cmd") |"
  done
done
