#!/bin/sh
# pixcopy against a library-only floor, libvips and GraphicsMagick on an
# 8000x8000 8-bit RGB strip image: LZW with horizontal predictor, deflate,
# and strips to 256x256 tiles. Prints median times as ratios to the floor
# and peak resident memory. Not a test: run it by hand on a quiet machine.
#
#   sh bench/pixcopy.sh [workdir]       (default /tmp/pixcopy-bench)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pixcopy-bench}
BUILD=$ROOT/build-bench-pixcopy
RUNS=${RUNS:-5}
mkdir -p "$WORK"

for tool in hyperfine vips gm /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: apt-get install -y hyperfine libvips-tools graphicsmagick time" >&2
    exit 1
  }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target pixcopy >/dev/null
g++ -std=c++20 -O2 -o "$WORK/floor_copy" "$ROOT/bench/floor_copy.cpp" $(pkg-config --cflags --libs libtiff-4)
PIXCOPY=$BUILD/tools/pixcopy
FLOOR=$WORK/floor_copy

IN=$WORK/in.tif
if [ ! -f "$IN" ]; then
  # Smooth gradients with some noise: compressible, but not trivially.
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

# name | floor | pixcopy | vips | gm
CASES="lzw2|$FLOOR $IN $WORK/f.tif lzw2|$PIXCOPY -c lzw:2 $IN $WORK/p.tif|vips copy $IN $WORK/v.tif[compression=lzw,predictor=horizontal]|gm convert $IN -compress LZW -define tiff:predictor=2 $WORK/g.tif
zip|$FLOOR $IN $WORK/f.tif zip|$PIXCOPY -c zip $IN $WORK/p.tif|vips copy $IN $WORK/v.tif[compression=deflate]|gm convert $IN -compress Zip $WORK/g.tif
tiles256|$FLOOR $IN $WORK/f.tif tiles256|$PIXCOPY -t -w 256 -l 256 $IN $WORK/p.tif|vips copy $IN $WORK/v.tif[tile,tile-width=256,tile-height=256]|gm convert $IN -compress None -define tiff:tile-width=256 -define tiff:tile-height=256 $WORK/g.tif"

peak() { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}'; }
# Peak anonymous (heap) memory in KiB, sampled from /proc: the library
# memory-maps the input, so the resident size above counts the whole input
# file even for a program that holds one strip.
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

echo "| conversion | tool | median s | ratio to floor | peak RSS MiB | peak heap (RssAnon) MiB |"
echo "|---|---|---|---|---|---|"
echo "$CASES" | while IFS='|' read -r name floor pix vipscmd gmcmd; do
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/$name.json" \
    -n floor "$floor" -n pixcopy "$pix" -n vips "$vipscmd" -n gm "$gmcmd" >"$WORK/$name.log" 2>&1
  set -- $(median "$WORK/$name.json")
  f=$1
  i=0
  for tool in floor pixcopy vips gm; do
    i=$((i + 1))
    eval "t=\${$i}"
    case $tool in floor) cmd=$floor ;; pixcopy) cmd=$pix ;; vips) cmd=$vipscmd ;; gm) cmd=$gmcmd ;; esac
    kb=$(peak "$cmd")
    anon=$(peakanon "$cmd")
    awk -v n="$name" -v tool="$tool" -v t="$t" -v f="$f" -v kb="$kb" -v anon="$anon" \
      'BEGIN { printf "| %s | %s | %.3f | %.2f | %.0f | %.1f |\n", n, tool, t, t / f, kb / 1024, anon / 1024 }'
  done
done
