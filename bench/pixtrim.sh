#!/bin/sh
# pixtrim against a library-only floor, libvips, GraphicsMagick and GDAL.
#
# Set 1: a 2000x2000 window cropped out of a 12000x12000 8-bit RGB image
# (once in strips of 16 rows, once in 256x256 tiles, both uncompressed), and
# a 90-degree rotation of an 8000x8000 8-bit RGB strip image, against the
# floor, vips and gm (hyperfine medians, ratios to the floor, peak memory).
#
# Set 2: a 20000x20000 8-bit RGB image (1.2 GB; strips of 16 rows, 256x256
# tiles, and deflate 256x256 tiles): a one-pixel column and a 2000x2000
# window against `vips extract_area` and `gdal_translate -srcwin`, peak RSS
# from /usr/bin/time -v, and the times of those crops and of turns (the
# 8000x8000 strip image, uncompressed and deflate) as medians of paired
# runs: each round runs every tool once, in turn, so that the machine's load
# falls on all alike. Outputs keep the input's layout and codec.
# pixtrim runs on all the processors it may use, and pinned to one
# (taskset -c 0) beside it.
#
# Not a test: run it by hand on a quiet machine.
#
#   sh bench/pixtrim.sh [workdir]       (default /tmp/pixtrim-bench)
#   SET=2 sh bench/pixtrim.sh          (set 2 alone; SET=1 set 1 alone)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pixtrim-bench}
BUILD=$ROOT/build-bench-pixtrim
RUNS=${RUNS:-5}
PAIRED=${PAIRED:-11}
PAIRED_SLOW=${PAIRED_SLOW:-5}  # rounds of the deflate turn (vips takes half a minute)
SET=${SET:-all}
mkdir -p "$WORK"

for tool in hyperfine vips gm gdal_translate taskset /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: PIX_BENCH=1 sh scripts/install-deps.sh" >&2
    exit 1
  }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixtrim >/dev/null
g++ -std=c++20 -O2 -o "$WORK/floor_crop" "$ROOT/bench/floor_crop.cpp" $(pkg-config --cflags --libs libtiff-4)
PIXTRIM=${PIXTRIM_BIN:-$BUILD/tools/pixtrim}  # PIXTRIM_BIN: another build to measure
FLOOR=$WORK/floor_crop

# Smooth gradients with some noise, written by tifffile (not the library).
make_input() {
  [ -f "$1" ] && return 0
  /usr/bin/python3 - "$@" <<'EOF'
import sys
import numpy as np
import tifffile
path, size, layout = sys.argv[1], int(sys.argv[2]), sys.argv[3]
codec = sys.argv[4] if len(sys.argv) > 4 else None
h = w = size
img = np.empty((h, w, 3), np.uint8)
# bands of 1000 rows keep the arrays of one band small at any size
rng = np.random.default_rng(1)
for y0 in range(0, h, 1000):
    y, x = np.mgrid[y0:min(h, y0 + 1000), 0:w].astype(np.uint32)
    band = img[y0:y0 + 1000]
    band[..., 0] = (x * 255 // w).astype(np.uint8)
    band[..., 1] = (y * 255 // h).astype(np.uint8)
    band[..., 2] = ((x + y) // 64 % 256).astype(np.uint8)
    band += rng.integers(0, 4, size=band.shape, dtype=np.uint8)
if layout == 'tiles':
    tifffile.imwrite(path, img, photometric='rgb', tile=(256, 256), compression=codec)
else:
    tifffile.imwrite(path, img, photometric='rgb', rowsperstrip=16, compression=codec)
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

set1() {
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
}

# ---------------------------------------------------------------- set 2

BIGS=$WORK/big_strips.tif
BIGT=$WORK/big_tiles.tif
peakmib() { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk '/Maximum resident/ {printf "%.0f", $6 / 1024}'; }

# Paired runs: NAME=COMMAND lines on standard input; ROUNDS rounds (the
# first argument, else PAIRED), each running every command once, round i
# starting from command i (so that none always follows the same one);
# prints for every command
# its median time and the median over the rounds of its time divided by the
# first command's.
paired() {
  /usr/bin/python3 -c '
import statistics, subprocess, sys, time
rounds = int(sys.argv[1])
cmds = [l.rstrip("\n").split("=", 1) for l in sys.stdin if l.strip()]
times = {n: [] for n, _ in cmds}
for i in range(rounds):
    for n, c in cmds[i % len(cmds):] + cmds[:i % len(cmds)]:
        t = time.perf_counter()
        subprocess.run(c, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[n].append(time.perf_counter() - t)
first = cmds[0][0]
for n, _ in cmds:
    ratio = statistics.median(a / b for a, b in zip(times[n], times[first]))
    print("| %s | %.3f | %.2f |" % (n, statistics.median(times[n]), ratio))
' "${1:-$PAIRED}"
}

# The inputs of set 2 and how the peers are told to write what pixtrim
# writes from each (its output keeps the input's layout and codec).
layout_of() {
  case $1 in
    strips) in=$BIGS vs="" go="" ;;
    tiles) in=$BIGT vs="[tile,tile-width=256,tile-height=256]" go="-co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256" ;;
    deflate-tiles)
      in=$BIGZ vs="[tile,tile-width=256,tile-height=256,compression=deflate]"
      go="-co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 -co COMPRESS=DEFLATE -co NUM_THREADS=ALL_CPUS" ;;
  esac
}

set2() {
  BIGZ=$WORK/big_tiles_deflate.tif
  ROTZ=$WORK/rot_deflate.tif
  make_input "$BIGS" 20000 strips
  make_input "$BIGT" 20000 tiles
  make_input "$BIGZ" 20000 tiles zlib
  make_input "$ROTZ" 8000 strips zlib
  echo
  echo "Peak RSS (MiB, /usr/bin/time -v) on the 20000 x 20000 RGB image:"
  echo
  echo "| selection | input | pixtrim | pixtrim (taskset -c 0) | vips extract_area | gdal_translate -srcwin |"
  echo "|---|---|---|---|---|---|"
  for sel in "column 10000 0 1 20000" "window 9000 9000 2000 2000"; do
    set -- $sel
    name=$1 X=$2 Y=$3 W=$4 H=$5
    Z="$((X + 1)),$((Y + 1)),$((X + W)),$((Y + H))"
    for layout in strips tiles deflate-tiles; do
      layout_of $layout
      p=$(peakmib "$PIXTRIM -z $Z $in $WORK/p.tif")
      p1=$(peakmib "taskset -c 0 $PIXTRIM -z $Z $in $WORK/p1.tif")
      v=$(peakmib "vips extract_area $in '$WORK/v.tif$vs' $X $Y $W $H")
      g=$(peakmib "gdal_translate -q $go -srcwin $X $Y $W $H $in $WORK/g.tif")
      echo "| $name ${W}x$H | $layout | $p | $p1 | $v | $g |"
      check "$WORK/p.tif" "$WORK/p1.tif" "$WORK/v.tif" "$WORK/g.tif" || echo "pixel check failed for $name $layout"
      cmp -s "$WORK/p.tif" "$WORK/p1.tif" || echo "pixtrim on one processor wrote other bytes: $name $layout"
    done
  done
  echo
  echo "Times (median of $PAIRED paired rounds; ratio: median over the rounds of the tool's time over pixtrim's):"
  for sel in "column 10000 0 1 20000" "window 9000 9000 2000 2000"; do
    set -- $sel
    name=$1 X=$2 Y=$3 W=$4 H=$5
    Z="$((X + 1)),$((Y + 1)),$((X + W)),$((Y + H))"
    for layout in strips tiles deflate-tiles; do
      layout_of $layout
      echo
      echo "$name ${W}x$H from $layout:"
      echo
      echo "| tool | median s | ratio |"
      echo "|---|---|---|"
      paired <<EOF2
pixtrim=$PIXTRIM -z $Z $in $WORK/p.tif
pixtrim (taskset -c 0)=taskset -c 0 $PIXTRIM -z $Z $in $WORK/p1.tif
vips extract_area=vips extract_area $in '$WORK/v.tif$vs' $X $Y $W $H
gdal_translate -srcwin=gdal_translate -q $go -srcwin $X $Y $W $H $in $WORK/g.tif
EOF2
    done
  done
  # GDAL has no turn; vips rot is the peer. The output keeps the input's
  # codec: none, and deflate from the deflate input.
  for in in "$ROT" "$ROTZ"; do
    if [ "$in" = "$ROT" ]; then codec=none vs="" rounds=$PAIRED; else codec=deflate vs="[compression=deflate]" rounds=$PAIRED_SLOW; fi
    echo
    echo "rotate 90, 8000 x 8000 strips, $codec ($rounds rounds):"
    echo
    echo "| tool | median s | ratio |"
    echo "|---|---|---|"
    paired "$rounds" <<EOF2
pixtrim=$PIXTRIM -R 90 $in $WORK/p.tif
pixtrim (taskset -c 0)=taskset -c 0 $PIXTRIM -R 90 $in $WORK/p1.tif
vips rot=vips rot $in '$WORK/v.tif$vs' d90
EOF2
    cmp -s "$WORK/p.tif" "$WORK/p1.tif" || echo "pixtrim on one processor wrote other bytes: rotate $codec"
    check "$WORK/p.tif" "$WORK/v.tif" || echo "pixel check failed for rotate $codec"
  done
}

case $SET in
  1) set1 ;;
  2) set2 ;;
  *) set1; set2 ;;
esac
