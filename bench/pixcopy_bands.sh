#!/bin/sh
# pixcopy's banded strip/tile conversions on an 8000x8000 8-bit RGB image
# (183 MiB uncompressed): strips of 16 rows to 256x256 tiles, and those
# tiles back to strips of 16 rows. Side by side, in one run: the band-by-band
# library floor (bench/floor_bands.cpp), pixcopy with and without -M (no
# memory mapping), the same source built with its whole-image copies only
# (the conversion as it was before bands), and vips tiffsave. Prints median
# times as ratios to the floor and peak resident memory from
# /usr/bin/time -v. Not a test: run it by hand on a quiet machine.
#
#   sh bench/pixcopy_bands.sh [workdir]       (default /tmp/pixcopy-bands)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pixcopy-bands}
BUILD=$ROOT/build-bench-pixcopy
RUNS=${RUNS:-7}
mkdir -p "$WORK"

for tool in hyperfine vips /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: apt-get install -y hyperfine libvips-tools time" >&2
    exit 1
  }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixcopy >/dev/null
TIFFLIB=$(pkg-config --cflags --libs libtiff-4)
g++ -std=c++20 -O2 -o "$WORK/floor_bands" "$ROOT/bench/floor_bands.cpp" $TIFFLIB
# shellcheck disable=SC2086
# The whole-image reference: the program's sources with the tests' choice
# file in place of bandchoice.cpp.
g++ -std=c++20 -O2 -DNDEBUG -I"$ROOT/tools" -I"$ROOT/tools/pixcopy" -o "$WORK/pixcopy_whole" \
  $(ls "$ROOT"/tools/pixcopy/*.cpp | grep -v /bandchoice.cpp) "$ROOT/tests/pixcopy/reference/wholeimage_choice.cpp" \
  "$ROOT"/tools/common/*.cpp $TIFFLIB
PIXCOPY=$BUILD/tools/pixcopy
WHOLE=$WORK/pixcopy_whole
FLOOR=$WORK/floor_bands

IN=$WORK/strips.tif
TILED=$WORK/tiles.tif
if [ ! -f "$IN" ]; then
  /usr/bin/python3 - "$IN" <<'EOF'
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
EOF
fi
[ -f "$TILED" ] || "$FLOOR" "$IN" "$TILED" tiles 256

# name | floor | pixcopy | pixcopy -M | whole-image pixcopy | vips
CASES="strips-to-tiles|$FLOOR $IN $WORK/f.tif tiles 256|$PIXCOPY -t -w 256 -l 256 $IN $WORK/p.tif|$PIXCOPY -M -t -w 256 -l 256 $IN $WORK/pm.tif|$WHOLE -t -w 256 -l 256 $IN $WORK/w.tif|vips tiffsave $IN $WORK/v.tif --tile --tile-width 256 --tile-height 256
tiles-to-strips|$FLOOR $TILED $WORK/f.tif strips 16|$PIXCOPY -s -r 16 $TILED $WORK/p.tif|$PIXCOPY -M -s -r 16 $TILED $WORK/pm.tif|$WHOLE -s -r 16 $TILED $WORK/w.tif|vips tiffsave $TILED $WORK/v.tif"

peak() { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}'; }
median() { /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.4f" % x["median"] for x in r))' "$1"; }

echo "| conversion | tool | median s | ratio to floor | peak RSS MiB |"
echo "|---|---|---|---|---|"
echo "$CASES" | while IFS='|' read -r name floor pix pixm whole vipscmd; do
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/$name.json" \
    -n floor "$floor" -n pixcopy "$pix" -n "pixcopy -M" "$pixm" -n "whole-image pixcopy" "$whole" \
    -n vips "$vipscmd" >"$WORK/$name.log" 2>&1
  cmp -s "$WORK/p.tif" "$WORK/w.tif" || echo "$name: banded and whole-image outputs differ" >&2
  set -- $(median "$WORK/$name.json")
  f=$1
  i=0
  for tool in floor pixcopy pixcopy-M whole-image vips; do
    i=$((i + 1))
    eval "t=\${$i}"
    case $tool in floor) cmd=$floor ;; pixcopy) cmd=$pix ;; pixcopy-M) cmd=$pixm ;; whole-image) cmd=$whole ;; vips) cmd=$vipscmd ;; esac
    kb=$(peak "$cmd")
    awk -v n="$name" -v tool="$tool" -v t="$t" -v f="$f" -v kb="$kb" \
      'BEGIN { printf "| %s | %s | %.3f | %.2f | %.1f |\n", n, tool, t, t / f, kb / 1024 }'
  done
done
