#!/bin/sh
# Benchmark of pixpost against GraphicsMagick (ps2:/ps3:), netpbm's pnmtops
# and a floor program:
#   - a 40-page A4 300 dpi Group 4 document to Level 2 (passthrough; floor:
#     raw strips ASCII85-encoded)
#   - a 20-page RGB LZW document (850x1100) to Level 2 and Level 3
#   - one large LZW RGB image (4000x3000) to Level 2 and Level 3
# pnmtops reads PNM, so it gets the same pages decoded beforehand (not
# timed). Prints the medians and ratios and the peak memory; bench/pixpost.md
# keeps the figures of a run. Not a test: nothing here fails on a slow result.
#
#   sh bench/pixpost.sh [WORKDIR]
set -eu
PATH=/usr/bin:/bin:$PATH
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pixpost-bench}
BUILD=$ROOT/build-bench-pixpost
RUNS=${RUNS:-5}
mkdir -p "$WORK"

for tool in hyperfine gm pnmtops /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool (apt-get install hyperfine graphicsmagick netpbm time)"; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixpost >/dev/null
PIXPOST=$BUILD/tools/pixpost
g++ -O3 -std=c++20 -o "$WORK/floor_ps" "$ROOT/bench/floor_ps.cpp" -ltiff
FLOOR=$WORK/floor_ps

cd "$WORK"
[ -f g4.tif ] || "$FLOOR" gen-g4 g4.tif 40
[ -f doc.tif ] || "$FLOOR" gen-rgb doc.tif 20 850 1100
[ -f big.tif ] || "$FLOOR" gen-rgb big.tif 1 4000 3000
for f in doc big; do
  [ -f $f.ppm ] || gm convert $f.tif $f.ppm 2>/dev/null || /usr/bin/python3 -c "
import sys, numpy
from PIL import Image, ImageSequence
with open(sys.argv[2], 'wb') as out:
    for p in ImageSequence.Iterator(Image.open(sys.argv[1])):
        a = numpy.asarray(p.convert('RGB'))
        out.write(b'P6\n%d %d\n255\n' % (a.shape[1], a.shape[0]) + a.tobytes())
" $f.tif $f.ppm
done

# Each converter must succeed once, and its output must interpret, before
# it is timed.
"$PIXPOST" -2 -p -O g4.l2.ps g4.tif
"$PIXPOST" -2 -p -O doc.l2.ps doc.tif
"$PIXPOST" -3 -p -O doc.l3.ps doc.tif
"$PIXPOST" -2 -p -O big.l2.ps big.tif
"$PIXPOST" -3 -p -O big.l3.ps big.tif
for f in g4.l2 doc.l3 big.l2; do gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage $f.ps; done

hyperfine -N -w 1 -r "$RUNS" --export-json g4.json \
  -n floor "$FLOOR a85 g4.tif g4.floor.txt" \
  -n pixpost-l2 "$PIXPOST -2 -p -O g4.l2.ps g4.tif" \
  -n gm-ps2 "gm convert g4.tif ps2:g4.gm2.ps" >/dev/null
for f in doc big; do
  hyperfine -w 1 -r "$RUNS" --export-json $f.json \
    -n floor "$FLOOR a85 $f.tif $f.floor.txt" \
    -n pixpost-l2 "$PIXPOST -2 -p -O $f.l2.ps $f.tif" \
    -n pixpost-l3 "$PIXPOST -3 -p -O $f.l3.ps $f.tif" \
    -n gm-ps2 "gm convert $f.tif ps2:$f.gm2.ps" \
    -n gm-ps3 "gm convert $f.tif ps3:$f.gm3.ps" \
    -n pnmtops-l2 "pnmtops -quiet -nocenter -noturn -dpi 100 -level 2 -psfilter -ascii85 -rle $f.ppm > $f.pnm2.ps" \
    -n pnmtops-l3 "pnmtops -quiet -nocenter -noturn -dpi 100 -level 3 -psfilter -flate -ascii85 $f.ppm > $f.pnm3.ps" >/dev/null
done

peak() {  # the maximum resident set size in kB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
{
  echo "g4 floor $(peak "$FLOOR" a85 g4.tif g4.floor.txt)"
  echo "g4 pixpost-l2 $(peak "$PIXPOST" -2 -p -O g4.l2.ps g4.tif)"
  echo "g4 gm-ps2 $(peak gm convert g4.tif ps2:g4.gm2.ps)"
  for f in doc big; do
    echo "$f floor $(peak "$FLOOR" a85 $f.tif $f.floor.txt)"
    echo "$f pixpost-l2 $(peak "$PIXPOST" -2 -p -O $f.l2.ps $f.tif)"
    echo "$f pixpost-l3 $(peak "$PIXPOST" -3 -p -O $f.l3.ps $f.tif)"
    echo "$f gm-ps2 $(peak gm convert $f.tif ps2:$f.gm2.ps)"
    echo "$f gm-ps3 $(peak gm convert $f.tif ps3:$f.gm3.ps)"
  done
} > mem.txt

/usr/bin/python3 - "$WORK" <<'PY'
import json, os, sys
work = sys.argv[1]
mem = {}
for line in open(os.path.join(work, 'mem.txt')):
    n, tool, kb = line.split()
    mem[(n, tool)] = int(kb)
titles = {'g4': 'Group 4, 40 pages A4 300 dpi, to Level 2',
          'doc': 'RGB LZW predictor 2, 20 pages 850x1100',
          'big': 'RGB LZW predictor 2, one image 4000x3000'}
outs = {'floor': '%s.floor.txt', 'pixpost-l2': '%s.l2.ps', 'pixpost-l3': '%s.l3.ps', 'gm-ps2': '%s.gm2.ps',
        'gm-ps3': '%s.gm3.ps', 'pnmtops-l2': '%s.pnm2.ps', 'pnmtops-l3': '%s.pnm3.ps'}
for n in ('g4', 'doc', 'big'):
    res = {r['command']: r for r in json.load(open(os.path.join(work, n + '.json')))['results']}
    floor = res['floor']['median']
    print('### %s (input %.1f MB)\n' % (titles[n], os.path.getsize(os.path.join(work, n + '.tif')) / 1e6))
    print('| program | median s | ratio to floor | peak RSS MB | output MB |')
    print('|---|---|---|---|---|')
    for tool, r in res.items():
        kb = mem.get((n, tool))
        print('| %s | %.4f | %.2f | %s | %.2f |' % (tool, r['median'], r['median'] / floor,
              '%.1f' % (kb / 1024.0) if kb else '-', os.path.getsize(os.path.join(work, outs[tool] % n)) / 1e6))
    if n == 'g4':
        x = res['pixpost-l2']['median'] / floor
        print('\npixpost -2 / floor = %.2f, target 5: %s\n' % (x, 'met' if x <= 5 else 'NOT met'))
    else:
        for lv in ('2', '3'):
            x = res['pixpost-l' + lv]['median'] / res['gm-ps' + lv]['median']
            print('\npixpost -%s / gm ps%s: = %.3f, target below 1: %s' % (lv, lv, x, 'met' if x < 1 else 'NOT met'))
        print()
PY
