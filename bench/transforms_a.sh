#!/bin/sh
# pixquant, pixhalftone and pixgray against library-only floors and their
# nearest peers on 4000x4000 8-bit images (uncompressed, 16 rows per strip):
#   pixquant (plain and -f) vs GraphicsMagick -colors 256, floor: mapping
#     through a fixed palette;
#   pixhalftone vs netpbm pamditherbw -fs (on the same grey samples as PGM),
#     floor: thresholding to bilevel;
#   pixgray vs vips colourspace b-w, floor: writing one of the samples.
# Prints median times as ratios to the floor and peak resident memory. Not a
# test: run it by hand on a quiet machine.
#
#   sh bench/transforms_a.sh [workdir]       (default /tmp/transforms-a-bench)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/transforms-a-bench}
BUILD=$ROOT/build-bench-transforms-a
RUNS=${RUNS:-5}
mkdir -p "$WORK"

for tool in hyperfine vips gm pamditherbw /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: apt-get install -y hyperfine libvips-tools graphicsmagick netpbm time" >&2
    exit 1
  }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixquant pixhalftone pixgray >/dev/null
g++ -std=c++20 -O2 -o "$WORK/floor" "$ROOT/bench/floor_transforms_a.cpp" $(pkg-config --cflags --libs libtiff-4)
BIN=$BUILD/tools
FLOOR=$WORK/floor

RGB=$WORK/rgb.tif
GREY=$WORK/grey.tif
PGM=$WORK/grey.pgm
if [ ! -f "$RGB" ] || [ ! -f "$GREY" ] || [ ! -f "$PGM" ]; then
  # Smooth gradients with some noise, as a photograph has many colours.
  /usr/bin/python3 - "$RGB" "$GREY" "$PGM" <<'EOF'
import sys
import numpy as np
import tifffile
h = w = 4000
y, x = np.mgrid[0:h, 0:w].astype(np.uint32)
rng = np.random.default_rng(1)
img = np.empty((h, w, 3), np.uint8)
img[..., 0] = (x * 255 // w).astype(np.uint8)
img[..., 1] = (y * 255 // h).astype(np.uint8)
img[..., 2] = ((x + y) // 32 % 256).astype(np.uint8)
img += rng.integers(0, 8, size=img.shape, dtype=np.uint8)
tifffile.imwrite(sys.argv[1], img, photometric='rgb', rowsperstrip=16, compression=None)
g = (((x + 2 * y) * 255 // (3 * w)) + rng.integers(0, 16, size=(h, w))).clip(0, 255).astype(np.uint8)
tifffile.imwrite(sys.argv[2], g, photometric='minisblack', rowsperstrip=16, compression=None)
with open(sys.argv[3], 'wb') as f:
    f.write(b'P5\n%d %d\n255\n' % (w, h))
    f.write(g.tobytes())
EOF
fi

# name | command, one case per line; the first of each group is its floor.
CASES="quant|floor|$FLOOR palette $RGB $WORK/f.tif
quant|pixquant|$BIN/pixquant $RGB $WORK/q.tif
quant|pixquant -f|$BIN/pixquant -f $RGB $WORK/qf.tif
quant|gm -colors 256|gm convert $RGB -colors 256 $WORK/g.tif
halftone|floor|$FLOOR threshold $GREY $WORK/t.tif
halftone|pixhalftone|$BIN/pixhalftone $GREY $WORK/h.tif
halftone|pamditherbw -fs|sh -c 'pamditherbw -fs $PGM > $WORK/d.pbm'
gray|floor|$FLOOR gray $RGB $WORK/fg.tif
gray|pixgray|$BIN/pixgray $RGB $WORK/gr.tif
gray|vips colourspace b-w|vips colourspace $RGB $WORK/v.tif b-w"

peak() { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}'; }
median() { /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.4f" % x["median"] for x in r))' "$1"; }

echo "| benchmark | tool | median s | ratio to floor | peak RSS MiB |"
echo "|---|---|---|---|---|"
for group in quant halftone gray; do
  set --
  echo "$CASES" | grep "^$group|" > "$WORK/$group.cases"
  while IFS='|' read -r g name cmd; do
    set -- "$@" -n "$name" "$cmd"
  done < "$WORK/$group.cases"
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/$group.json" "$@" >"$WORK/$group.log" 2>&1
  times=$(median "$WORK/$group.json")
  f=$(echo "$times" | awk '{print $1}')
  i=0
  while IFS='|' read -r g name cmd; do
    i=$((i + 1))
    t=$(echo "$times" | awk -v i="$i" '{print $i}')
    kb=$(peak "$cmd")
    awk -v n="$group" -v tool="$name" -v t="$t" -v f="$f" -v kb="$kb" \
      'BEGIN { printf "| %s | %s | %.3f | %.2f | %.0f |\n", n, tool, t, t / f, kb / 1024 }'
  done < "$WORK/$group.cases"
done
