#!/bin/sh
# pixtruecolor, pixluma and pixflatten against a library-only floor
# (bench/floor_transforms_b.cpp), libvips and GraphicsMagick: an 8000x8000
# 8-bit palette image expanded to RGB, and a 6000x6000 RGB image converted
# to JPEG-compressed YCbCr (the form both peers write), to uncompressed
# subsampled YCbCr (no peer writes it), and to RGBA. Prints median times as
# ratios to the floor and peak resident memory. Not a test: run it by hand
# on a quiet machine, one benchmark at a time.
#
#   sh bench/transforms_b.sh [workdir]     (default /tmp/transforms-b-bench)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/transforms-b-bench}
BUILD=$ROOT/build-bench-transforms-b
RUNS=${RUNS:-5}
PSIZE=${PSIZE:-8000}
RSIZE=${RSIZE:-6000}
mkdir -p "$WORK"

for tool in hyperfine vips gm /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: apt-get install -y hyperfine libvips-tools graphicsmagick time" >&2
    exit 1
  }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixtruecolor pixluma pixflatten >/dev/null
g++ -std=c++20 -O2 -o "$WORK/floor" "$ROOT/bench/floor_transforms_b.cpp" $(pkg-config --cflags --libs libtiff-4)
T=$BUILD/tools
FLOOR=$WORK/floor

PAL=$WORK/pal$PSIZE.tif
RGB=$WORK/rgb$RSIZE.tif
if [ ! -f "$PAL" ] || [ ! -f "$RGB" ]; then
  /usr/bin/python3 - "$PAL" "$PSIZE" "$RGB" "$RSIZE" <<'PY'
import sys
import numpy as np
import tifffile
pal, ps, rgb, rs = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
rng = np.random.default_rng(1)
y, x = np.mgrid[0:ps, 0:ps]
idx = ((x // 40 + y // 40 * 7) % 256).astype(np.uint8) ^ rng.integers(0, 4, size=(ps, ps), dtype=np.uint8)
i = np.arange(256)
cmap = np.stack([i * 257, (255 - i) * 257, (i * 37 % 256) * 257]).astype(np.uint16)
tifffile.imwrite(pal, idx, photometric='palette', colormap=cmap, rowsperstrip=16)
y, x = np.mgrid[0:rs, 0:rs].astype(np.uint32)
img = np.empty((rs, rs, 3), np.uint8)
img[..., 0] = (x * 255 // rs).astype(np.uint8)
img[..., 1] = (y * 255 // rs).astype(np.uint8)
img[..., 2] = ((x + y) // 64 % 256).astype(np.uint8)
img += rng.integers(0, 4, size=img.shape, dtype=np.uint8)
tifffile.imwrite(rgb, img, photometric='rgb', rowsperstrip=16)
PY
fi

# name | floor | ours | vips | gm   ("-" = no such peer)
CASES="truecolor|$FLOOR $PAL $WORK/f.tif expand|$T/pixtruecolor -c none $PAL $WORK/p.tif|vips copy $PAL $WORK/v.tif|gm convert $PAL -type TrueColor -compress None $WORK/g.tif
ycbcr-jpeg|$FLOOR $RGB $WORK/f.tif ycbcr-jpeg|$T/pixluma -c jpeg $RGB $WORK/p.tif|vips copy $RGB $WORK/v.tif[compression=jpeg]|gm convert $RGB -compress JPEG $WORK/g.tif
ycbcr-none|$FLOOR $RGB $WORK/f.tif ycbcr|$T/pixluma -c none $RGB $WORK/p.tif|-|-
rgba|$FLOOR $RGB $WORK/f.tif rgba|$T/pixflatten -c none $RGB $WORK/p.tif|vips bandjoin_const $RGB $WORK/v.tif 255|gm convert $RGB -matte -compress None $WORK/g.tif
rgba-block|$FLOOR $RGB $WORK/f.tif rgba|$T/pixflatten -b -c none $RGB $WORK/p.tif|vips bandjoin_const $RGB $WORK/v.tif 255|gm convert $RGB -matte -compress None $WORK/g.tif"

peak() { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}'; }
median() { /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.4f" % x["median"] for x in r))' "$1"; }

echo "| conversion | tool | median s | ratio to floor | peak RSS MiB |"
echo "|---|---|---|---|---|"
echo "$CASES" | while IFS='|' read -r name floor ours vipscmd gmcmd; do
  set -- -n floor "$floor" -n ours "$ours"
  tools="floor ours"
  [ "$vipscmd" != "-" ] && set -- "$@" -n vips "$vipscmd" && tools="$tools vips"
  [ "$gmcmd" != "-" ] && set -- "$@" -n gm "$gmcmd" && tools="$tools gm"
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/$name.json" "$@" >"$WORK/$name.log" 2>&1
  set -- $(median "$WORK/$name.json")
  f=$1
  i=0
  for tool in $tools; do
    i=$((i + 1))
    eval "t=\${$i}"
    case $tool in floor) cmd=$floor ;; ours) cmd=$ours ;; vips) cmd=$vipscmd ;; gm) cmd=$gmcmd ;; esac
    kb=$(peak "$cmd")
    awk -v n="$name" -v tool="$tool" -v t="$t" -v f="$f" -v kb="$kb" \
      'BEGIN { printf "| %s | %s | %.3f | %.2f | %.0f |\n", n, tool, t, t / f, kb / 1024 }'
  done
done
