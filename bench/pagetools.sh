#!/bin/sh
# Benchmark of pixburst and thumbnail on a 40-page A4 300 dpi Group 4
# document (the one bench/pixdoc.sh uses), against their floors
# (bench/floor_pages.cpp) and peers:
#   - pixburst: floor = raw strip copy of each page into its own file;
#     peers GraphicsMagick (+adjoin) and vips (one copy per page)
#   - thumbnail: floor = decode each page, write a reduced one; peers
#     vipsthumbnail (one run per page) and GraphicsMagick -thumbnail
# Prints medians, ratios to the floor and peak memory; bench/pixburst.md and
# bench/thumbnail.md keep the figures of a run. Not a test.
#
#   sh bench/pagetools.sh [WORKDIR]
set -eu
PATH=/usr/bin:/bin:$PATH
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pagetools-bench}
BUILD=$ROOT/build-bench-pagetools
RUNS=${RUNS:-5}
mkdir -p "$WORK"

for tool in hyperfine gm vips vipsthumbnail /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool (apt-get install hyperfine graphicsmagick libvips-tools time)"; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixburst thumbnail >/dev/null
PIXBURST=$BUILD/tools/pixburst
THUMBNAIL=$BUILD/tools/thumbnail
g++ -O2 -std=c++20 -o "$WORK/floor_pages" "$ROOT/bench/floor_pages.cpp" -ltiff
g++ -O2 -std=c++20 -o "$WORK/floor_pdf" "$ROOT/bench/floor_pdf.cpp" -ltiff -ldeflate
FLOOR=$WORK/floor_pages

cd "$WORK"
[ -f g4.tif ] || "$WORK/floor_pdf" gen-g4 g4.tif 40
mkdir -p f b g v
# Each program must succeed once before it is timed.
"$FLOOR" burst g4.tif f/p_
"$PIXBURST" g4.tif b/p_
"$FLOOR" thumb g4.tif ft.tif 216 274
"$THUMBNAIL" g4.tif t.tif 2>/dev/null

VIPSBURST='for i in $(seq 0 39); do vips copy "g4.tif[page=$i]" v/p$i.tif; done'
VIPSTHUMB='for i in $(seq 0 39); do vipsthumbnail "g4.tif[page=$i]" -s 216x274 -o v/t$i.tif; done'

hyperfine -N -w 1 -r "$RUNS" --export-json burst.json \
  -n floor "$FLOOR burst g4.tif f/p_" \
  -n pixburst "$PIXBURST g4.tif b/p_" \
  -n gm "gm convert g4.tif +adjoin g/p%02d.tif" \
  -n vips "sh -c '$VIPSBURST'" >/dev/null
hyperfine -N -w 1 -r "$RUNS" --export-json thumb.json \
  -n floor "$FLOOR thumb g4.tif ft.tif 216 274" \
  -n thumbnail "$THUMBNAIL g4.tif t.tif" \
  -n vipsthumbnail "sh -c '$VIPSTHUMB'" \
  -n gm "gm convert g4.tif -thumbnail 216x274 +adjoin g/t%02d.tif" >/dev/null

peak() {  # maximum resident set size in kB
  /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
{
  echo "burst floor $(peak "$FLOOR burst g4.tif f/p_")"
  echo "burst pixburst $(peak "$PIXBURST g4.tif b/p_")"
  echo "burst gm $(peak "gm convert g4.tif +adjoin g/p%02d.tif")"
  echo "burst vips $(peak "vips copy g4.tif[page=0] v/p0.tif")"
  echo "thumb floor $(peak "$FLOOR thumb g4.tif ft.tif 216 274")"
  echo "thumb thumbnail $(peak "$THUMBNAIL g4.tif t.tif 2>/dev/null")"
  echo "thumb vipsthumbnail $(peak "vipsthumbnail g4.tif[page=0] -s 216x274 -o v/t0.tif")"
  echo "thumb gm $(peak "gm convert g4.tif -thumbnail 216x274 +adjoin g/t%02d.tif")"
} > mem.txt

/usr/bin/python3 - "$WORK" <<'PY'
import json, os, sys
work = sys.argv[1]
mem = {}
for line in open(os.path.join(work, 'mem.txt')):
    n, tool, kb = line.split()
    mem[(n, tool)] = int(kb)
print("| benchmark | tool | median s | ratio to floor | peak RSS MiB |")
print("|---|---|---|---|---|")
for n, title in (('burst', 'split 40 pages'), ('thumb', 'thumbnails of 40 pages')):
    res = json.load(open(os.path.join(work, n + '.json')))['results']
    floor = [r for r in res if r['command'] == 'floor'][0]['median']
    for r in res:
        print("| %s | %s | %.4f | %.2f | %.1f |" % (title, r['command'], r['median'], r['median'] / floor,
                                                   mem[(n, r['command'])] / 1024))
PY
