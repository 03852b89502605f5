#!/bin/sh
# Benchmark of pixdoc against img2pdf, GraphicsMagick and two floors:
#   - a 40-page A4 300 dpi Group 4 document (passthrough; floor: raw strips)
#   - a 20-page A4 200 dpi JPEG document (passthrough; floor: raw strips)
#   - an 8000 x 8000 LZW RGB page re-encoded with -z (floor: decode +
#     deflate on one thread), pixdoc pinned to one processor and free on all
# Prints the medians and ratios and the peak memory; bench/pixdoc.md keeps
# the figures of a run. Not a test: nothing here fails on a slow result.
#
#   sh bench/pixdoc.sh [WORKDIR]
set -eu
PATH=/usr/bin:/bin:$PATH
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pixdoc-bench}
BUILD=$ROOT/build-bench-pixdoc
RUNS=${RUNS:-10}
mkdir -p "$WORK"

for tool in hyperfine img2pdf gm /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool (apt-get install hyperfine img2pdf graphicsmagick time)"; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixdoc >/dev/null
PIXDOC=$BUILD/tools/pixdoc
g++ -O2 -std=c++20 -o "$WORK/floor_pdf" "$ROOT/bench/floor_pdf.cpp" -ltiff -ldeflate
FLOOR=$WORK/floor_pdf

cd "$WORK"
[ -f g4.tif ] || "$FLOOR" gen-g4 g4.tif 40
[ -f jpeg.tif ] || "$FLOOR" gen-jpeg jpeg.tif 20
[ -f lzw8k.tif ] || "$FLOOR" gen-lzw lzw8k.tif 8000 8000

# Each converter must succeed once before it is timed.
for f in g4 jpeg; do
  "$PIXDOC" -o "$f.pixdoc.pdf" "$f.tif"
  qpdf --check "$f.pixdoc.pdf" >/dev/null
done
"$PIXDOC" -z -o lzw8k.pixdoc.pdf lzw8k.tif
qpdf --check lzw8k.pixdoc.pdf >/dev/null
# One processor and all of them write the same file, but for the date.
taskset -c 0 "$PIXDOC" -z -o lzw8k.one.pdf lzw8k.tif
sed 's/(D:[0-9]*)//' lzw8k.one.pdf > lzw8k.one.cmp
sed 's/(D:[0-9]*)//' lzw8k.pixdoc.pdf > lzw8k.all.cmp
cmp -s lzw8k.one.cmp lzw8k.all.cmp || { echo "lzw8k: one processor and all differ"; exit 1; }
rm -f lzw8k.one.cmp lzw8k.all.cmp

bench() {  # name, floor mode, pixdoc options
  name=$1 mode=$2 opts=$3
  hyperfine -N -w 2 -r "$RUNS" --export-json "$name.json" \
    -n floor "$FLOOR $mode $name.tif $name.floor.bin" \
    -n pixdoc "$PIXDOC $opts -o $name.pixdoc.pdf $name.tif" \
    -n pixdoc1 "taskset -c 0 $PIXDOC $opts -o $name.one.pdf $name.tif" \
    -n img2pdf "img2pdf -o $name.img2pdf.pdf $name.tif" \
    -n gm "gm convert $name.tif $name.gm.pdf" >/dev/null
}
bench g4 raw ""
bench jpeg raw ""
bench lzw8k deflate "-z"

peak() {  # prints the maximum resident set size in kB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}

for name in g4 jpeg lzw8k; do
  mode=raw opts=""
  [ "$name" = lzw8k ] && mode=deflate opts="-z"
  echo "$name floor $(peak "$FLOOR" $mode $name.tif $name.floor.bin)" >> mem.txt.new
  echo "$name pixdoc $(peak "$PIXDOC" $opts -o $name.pixdoc.pdf $name.tif)" >> mem.txt.new
  echo "$name pixdoc1 $(peak taskset -c 0 "$PIXDOC" $opts -o $name.one.pdf $name.tif)" >> mem.txt.new
  echo "$name img2pdf $(peak img2pdf -o $name.img2pdf.pdf $name.tif)" >> mem.txt.new
  echo "$name gm $(peak gm convert $name.tif $name.gm.pdf)" >> mem.txt.new
done
mv mem.txt.new mem.txt

/usr/bin/python3 - "$WORK" <<'EOF'
import json, os, sys
work = sys.argv[1]
mem = {}
for line in open(os.path.join(work, 'mem.txt')):
    n, tool, kb = line.split()
    mem[(n, tool)] = int(kb)
targets = {'g4': 2.0, 'jpeg': 3.0, 'lzw8k': 0.3}
titles = {'g4': 'Group 4, 40 pages A4 300 dpi, passthrough',
          'jpeg': 'JPEG, 20 pages A4 200 dpi, passthrough',
          'lzw8k': 'LZW RGB 8000x8000, re-encoded with -z'}
for n in ('g4', 'jpeg', 'lzw8k'):
    res = {r['command']: r for r in json.load(open(os.path.join(work, n + '.json')))['results']}
    floor = res['floor']['median']
    size = os.path.getsize(os.path.join(work, n + '.tif'))
    print('### %s (input %.1f MB)\n' % (titles[n], size / 1e6))
    print('| program | median s | ratio to floor | peak RSS MB | output MB |')
    print('|---|---|---|---|---|')
    for tool in ('floor', 'pixdoc1', 'pixdoc', 'img2pdf', 'gm'):
        out = {'floor': n + '.floor.bin', 'pixdoc': n + '.pixdoc.pdf', 'pixdoc1': n + '.one.pdf',
               'img2pdf': n + '.img2pdf.pdf', 'gm': n + '.gm.pdf'}[tool]
        m = res[tool]['median']
        label = {'pixdoc1': 'pixdoc, taskset -c 0', 'pixdoc': 'pixdoc, all CPUs'}.get(tool, tool)
        print('| %s | %.4f | %.2f | %.1f | %.2f |' % (
            label, m, m / floor, mem[(n, tool)] / 1024.0, os.path.getsize(os.path.join(work, out)) / 1e6))
    r = res['pixdoc']['median'] / floor
    print('\npixdoc / floor = %.2f, target %.1f: %s\n' % (r, targets[n], 'met' if r <= targets[n] else 'NOT met'))
EOF
