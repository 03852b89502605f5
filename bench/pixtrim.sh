#!/bin/sh
# pixtrim against a library-only floor, libvips and GraphicsMagick:
# a 2000x2000 window cropped out of a 12000x12000 8-bit RGB image (once in
# strips of 16 rows, once in 256x256 tiles, both uncompressed), and a
# 90-degree rotation of an 8000x8000 8-bit RGB strip image. Prints median
# times as ratios to the floor and peak resident memory. Not a test: run it
# by hand on a quiet machine.
#
#   sh bench/pixtrim.sh [workdir]       (default /tmp/pixtrim-bench)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pixtrim-bench}
BUILD=$ROOT/build-bench-pixtrim
RUNS=${RUNS:-5}
mkdir -p "$WORK"

for tool in hyperfine vips gm /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: apt-get install -y hyperfine libvips-tools graphicsmagick time" >&2
    exit 1
  }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixtrim >/dev/null
g++ -std=c++20 -O2 -o "$WORK/floor_crop" "$ROOT/bench/floor_crop.cpp" $(pkg-config --cflags --libs libtiff-4)
PIXTRIM=$BUILD/tools/pixtrim
FLOOR=$WORK/floor_crop

# Smooth gradients with some noise, written by tifffile (not the library).
make_input() {
  [ -f "$1" ] && return 0
  /usr/bin/python3 - "$@" <<'EOF'
import sys
import numpy as np
import tifffile
path, size, layout = sys.argv[1], int(sys.argv[2]), sys.argv[3]
h = w = size
img = np.empty((h, w, 3), np.uint8)
rng = np.random.default_rng(1)
for y0 in range(0, h, 1000):
    y, x = np.mgrid[y0:min(h, y0 + 1000), 0:w].astype(np.uint32)
    band = img[y0:y0 + 1000]
    band[..., 0] = (x * 255 // w).astype(np.uint8)
    band[..., 1] = (y * 255 // h).astype(np.uint8)
    band[..., 2] = ((x + y) // 64 % 256).astype(np.uint8)
    band += rng.integers(0, 4, size=band.shape, dtype=np.uint8)
if layout == 'tiles':
    tifffile.imwrite(path, img, photometric='rgb', tile=(256, 256), compression=None)
else:
    tifffile.imwrite(path, img, photometric='rgb', rowsperstrip=16, compression=None)
EOF
}
STRIPS=$WORK/crop_strips.tif
TILES=$WORK/crop_tiles.tif
ROT=$WORK/rot.tif
make_input "$STRIPS" 12000 strips
make_input "$TILES" 12000 tiles
make_input "$ROT" 8000 strips

# The window: 2000x2000 at (5000, 5000); pixtrim's corners count from 1.
X=5000 Y=5000 W=2000 H=2000
Z="$((X + 1)),$((Y + 1)),$((X + W)),$((Y + H))"

# name | floor | pixtrim | vips | gm
CASES="crop strips|$FLOOR $STRIPS $WORK/f.tif crop $X $Y $W $H|$PIXTRIM -z $Z $STRIPS $WORK/p.tif|vips crop $STRIPS $WORK/v.tif $X $Y $W $H|gm convert $STRIPS -crop ${W}x${H}+$X+$Y $WORK/g.tif
crop tiles|$FLOOR $TILES $WORK/f.tif crop $X $Y $W $H|$PIXTRIM -z $Z $TILES $WORK/p.tif|vips crop $TILES $WORK/v.tif[tile,tile-width=256,tile-height=256] $X $Y $W $H|gm convert $TILES -crop ${W}x${H}+$X+$Y $WORK/g.tif
rotate 90|$FLOOR $ROT $WORK/f.tif rot90|$PIXTRIM -R 90 $ROT $WORK/p.tif|vips rot $ROT $WORK/v.tif d90|gm convert $ROT -rotate 90 $WORK/g.tif"

peak() { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}'; }
# Peak anonymous (heap) memory in KiB, sampled from /proc: the library
# memory-maps the input, so the resident size above counts every input page
# a program touched, not only what it holds.
peakanon() {
  /usr/bin/python3 -c '
import shlex, subprocess, sys, time
p = subprocess.Popen(shlex.split(sys.argv[1]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peak = 0
while p.poll() is None:
    try:
        with open("/proc/%d/status" % p.pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.002)
print(peak)
' "$1"
}
median() { /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.4f" % x["median"] for x in r))' "$1"; }

# Every tool's output must hold the same pixels as the floor's.
check() {
  /usr/bin/python3 - "$@" <<'EOF'
import sys
import numpy as np
import tifffile
# pages, not series: the tools copy the input's ImageDescription, which
# tifffile would take for the shape of the whole image
def read(f):
    with tifffile.TiffFile(f) as t:
        return t.pages[0].asarray()
ref = read(sys.argv[1])
for f in sys.argv[2:]:
    a = read(f)
    if a.shape != ref.shape or not np.array_equal(a, ref):
        print('pixels differ from the floor:', f)
EOF
}

echo "| case | tool | median s | ratio to floor | peak RSS MiB | peak heap (RssAnon) MiB |"
echo "|---|---|---|---|---|---|"
echo "$CASES" | while IFS='|' read -r name floor pix vipscmd gmcmd; do
  tag=$(echo "$name" | tr ' ' '_')
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/$tag.json" \
    -n floor "$floor" -n pixtrim "$pix" -n vips "$vipscmd" -n gm "$gmcmd" >"$WORK/$tag.log" 2>&1
  set -- $(median "$WORK/$tag.json")
  f=$1
  i=0
  for tool in floor pixtrim vips gm; do
    i=$((i + 1))
    eval "t=\${$i}"
    case $tool in floor) cmd=$floor ;; pixtrim) cmd=$pix ;; vips) cmd=$vipscmd ;; gm) cmd=$gmcmd ;; esac
    kb=$(peak "$cmd")
    anon=$(peakanon "$cmd")
    awk -v n="$name" -v tool="$tool" -v t="$t" -v f="$f" -v kb="$kb" -v anon="$anon" \
      'BEGIN { printf "| %s | %s | %.3f | %.2f | %.0f | %.1f |\n", n, tool, t, t / f, kb / 1024, anon / 1024 }'
  done
  check "$WORK/f.tif" "$WORK/p.tif" "$WORK/v.tif" "$WORK/g.tif" || echo "pixel check failed for $name"
done
