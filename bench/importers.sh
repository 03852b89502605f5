#!/bin/sh
# Benchmark of the GIF, BMP and PPM importers against libvips, GraphicsMagick
# and a floor that only writes the same decoded samples to an uncompressed
# TIFF through the library. All converters write uncompressed TIFF.
# Prints hyperfine medians, ratios to the floor and peak memory; the figures
# of a run are kept in bench/importers.md. Not a test: nothing fails on a
# slow result.
#
#   sh bench/importers.sh [WORKDIR]        (SIZE=4000 RUNS=10 by default)
set -eu
PATH=/usr/bin:/bin:$PATH
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/importers-bench}
BUILD=$ROOT/build-bench-imp
RUNS=${RUNS:-10}
SIZE=${SIZE:-4000}
mkdir -p "$WORK"

for tool in hyperfine vips gm /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool (apt-get install hyperfine libvips-tools graphicsmagick time python3-pil python3-numpy)"; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixlzwload pixdibload >/dev/null
# The PPM importer is benchmarked when it exists and builds.
PPM=""
if [ -f "$ROOT/tools/pixanymapload.cpp" ] && cmake --build "$BUILD" -j4 --target pixanymapload >/dev/null 2>&1; then
  PPM=$BUILD/tools/pixanymapload
fi
g++ -O2 -std=c++20 -o "$WORK/floor_import" "$ROOT/bench/floor_import.cpp" -ltiff
FLOOR=$WORK/floor_import
T=$BUILD/tools

cd "$WORK"
# Inputs: gradients with texture and noise, 256 colours for the GIF.
if [ ! -f big.gif ] || [ ! -f big.size ] || [ "$(cat big.size)" != "$SIZE" ]; then
  /usr/bin/python3 - "$SIZE" <<'EOF'
import sys
import numpy as np
from PIL import Image
n = int(sys.argv[1])
y, x = np.mgrid[0:n, 0:n]
rng = np.random.default_rng(1)
noise = rng.integers(0, 24, size=(n, n))
r = (x * 255 // n + noise) % 256
g = (y * 255 // n + noise // 2) % 256
b = ((x ^ y) & 255)
rgb = np.stack([r, g, b], axis=2).astype(np.uint8)
Image.fromarray(rgb, 'RGB').save('big.ppm')
Image.fromarray(rgb, 'RGB').save('big.bmp')
rgb.tofile('big_rgb8.raw')
idx = ((rgb[:, :, 0] >> 5) << 5 | (rgb[:, :, 1] >> 5) << 2 | rgb[:, :, 2] >> 6).astype(np.uint8)
im = Image.fromarray(idx, 'P')
pal = []
for i in range(256):
    pal += [(i >> 5) * 36, ((i >> 2) & 7) * 36, (i & 3) * 85]
im.putpalette(pal)
im.save('big.gif', interlace=False)
idx.tofile('big_pal8.raw')
assert open('big.gif', 'rb').read(6) == b'GIF87a'
open('big.size', 'w').write(str(n))
EOF
fi

# Each converter must succeed once, and agree with the input, before it is timed.
rm -f big.gif.tif
"$T/pixlzwload" -c none big.gif big.gif.tif
"$T/pixdibload" -c none big.bmp big.bmp.tif
[ -n "$PPM" ] && "$PPM" -c none big.ppm big.ppm.tif
/usr/bin/python3 - "$PPM" <<'EOF'
import sys
import numpy as np
import tifffile
n = int(open('big.size').read())
assert np.array_equal(tifffile.imread('big.gif.tif'), np.fromfile('big_pal8.raw', np.uint8).reshape(n, n))
rgb = np.fromfile('big_rgb8.raw', np.uint8).reshape(n, n, 3)
assert np.array_equal(tifffile.imread('big.bmp.tif'), rgb)
if sys.argv[1]:
    assert np.array_equal(tifffile.imread('big.ppm.tif'), rgb)
EOF

bench() {  # name, floor mode, our command
  name=$1 mode=$2 ours=$3
  hyperfine -N -w 1 -r "$RUNS" --export-json "$name.json" \
    --prepare "rm -f $name.pix.tif $name.floor.tif $name.vips.tif $name.gm.tif" \
    -n floor "$FLOOR $mode $SIZE $SIZE big_$mode.raw $name.floor.tif" \
    -n pix "$ours" \
    -n vips "vips copy big.$name $name.vips.tif" \
    -n gm "gm convert big.$name -compress None $name.gm.tif" >/dev/null
}
bench gif pal8 "$T/pixlzwload -c none big.gif gif.pix.tif"
bench bmp rgb8 "$T/pixdibload -c none big.bmp bmp.pix.tif"
# The BMP importer as a user runs it: its default output is PackBits. The
# floor and the peers write uncompressed samples, as they do by default.
IM=/usr/bin/convert-im6.q16
[ -x "$IM" ] || IM=""
hyperfine -N -w 1 -r "$RUNS" --export-json bmpdef.json \
  --prepare "rm -f bmpdef.pix.tif bmpdef.floor.tif bmpdef.gm.tif bmpdef.im.tif" \
  -n floor "$FLOOR rgb8 $SIZE $SIZE big_rgb8.raw bmpdef.floor.tif" \
  -n pix "$T/pixdibload big.bmp bmpdef.pix.tif" \
  -n gm "gm convert big.bmp bmpdef.gm.tif" \
  ${IM:+-n im "$IM big.bmp bmpdef.im.tif"} >/dev/null
"$T/pixdibload" big.bmp bmpdef.check.tif
/usr/bin/python3 - <<'EOF2'
import numpy as np, tifffile
n = int(open('big.size').read())
t = tifffile.TiffFile('bmpdef.check.tif')
assert t.pages[0].compression == 32773
assert np.array_equal(t.asarray(), np.fromfile('big_rgb8.raw', np.uint8).reshape(n, n, 3))
EOF2
[ -n "$PPM" ] && bench ppm rgb8 "$PPM -c none big.ppm ppm.pix.tif"

peak() {  # prints the maximum resident set size in kB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}
: > mem.txt
for name in gif bmp ppm; do
  [ "$name" = ppm ] && [ -z "$PPM" ] && continue
  mode=rgb8
  [ "$name" = gif ] && mode=pal8
  rm -f $name.pix.tif $name.floor.tif $name.vips.tif $name.gm.tif
  case $name in
    gif) ours="$T/pixlzwload -c none big.gif gif.pix.tif" ;;
    bmp) ours="$T/pixdibload -c none big.bmp bmp.pix.tif" ;;
    ppm) ours="$PPM -c none big.ppm ppm.pix.tif" ;;
  esac
  echo "$name floor $(peak $FLOOR $mode $SIZE $SIZE big_$mode.raw $name.floor.tif)" >> mem.txt
  echo "$name pix $(peak $ours)" >> mem.txt
  echo "$name vips $(peak vips copy big.$name $name.vips.tif)" >> mem.txt
  echo "$name gm $(peak gm convert big.$name -compress None $name.gm.tif)" >> mem.txt
done
rm -f bmpdef.pix.tif
echo "bmpdef pix $(peak "$T/pixdibload" big.bmp bmpdef.pix.tif)" >> mem.txt

/usr/bin/python3 - <<'EOF'
import json, os
mem = {}
for line in open('mem.txt'):
    name, tool, kb = line.split()
    mem[(name, tool)] = int(kb)
print('| input | converter | median s | x floor | peak RSS MB |')
print('|---|---|---|---|---|')
for name in ('gif', 'bmp', 'ppm', 'bmpdef'):
    if not os.path.exists(name + '.json'):
        continue
    res = {r['command']: r for r in json.load(open(name + '.json'))['results']}
    floor = res['floor']['median']
    for tool in ('floor', 'pix', 'vips', 'gm', 'im'):
        if tool not in res:
            continue
        m = res[tool]['median']
        print('| %s | %s | %.3f | %.2f | %.0f |' % (name, tool, m, m / floor, mem.get((name, tool), 0) / 1024))
EOF
