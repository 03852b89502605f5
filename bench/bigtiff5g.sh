#!/bin/sh
# A 5 GiB BigTIFF from pixcopy, checked with tifffile. The input is generated
# small: a 16384 x 110000 8-bit RGB image (5.03 GiB of samples) in 256x256
# deflate tiles of smooth constant blocks, about 50 MiB on disk. pixcopy -8
# writes it uncompressed in strips (the banded tiles-to-strips copy), then
# tifffile checks the header, the geometry and samples from every band of
# the file. The same copy without -8 must stop at the 4 GiB limit of classic
# TIFF with a message naming -8 and leave no directory for the image.
# Prints time and peak memory of each step. Needs about 10 GiB of free disk
# (check `df -h` first); the big files are deleted at the end.
#
#   sh bench/bigtiff5g.sh [workdir]       (default /tmp/pixcopy-bigtiff)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/pixcopy-bigtiff}
BUILD=$ROOT/build-bench-pixcopy
mkdir -p "$WORK"
df -h "$WORK"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target pixcopy pixwalk >/dev/null
PIXCOPY=$BUILD/tools/pixcopy

IN=$WORK/in.tif
OUT=$WORK/big.tif
CLASSIC=$WORK/classic.tif
trap 'rm -f "$OUT" "$CLASSIC"' EXIT

if [ ! -f "$IN" ]; then
  /usr/bin/python3 - "$IN" <<'EOF'
import sys
import numpy as np
import tifffile
H, W, T = 110000, 16384, 256
def tiles():
    for ty in range(0, H, T):
        for tx in range(0, W, T):
            # one value per tile and channel: the check below can predict it
            yield np.full((T, T, 3), ((ty // T) * 7 + (tx // T) * 13 + np.arange(3) * 50) % 256, np.uint8)
tifffile.imwrite(sys.argv[1], tiles(), shape=(H, W, 3), dtype=np.uint8, tile=(T, T),
                 photometric='rgb', compression='zlib', metadata=None)
EOF
fi
ls -l "$IN"

step() {
  name=$1
  shift
  /usr/bin/time -f "$name: %e s elapsed, %U s user, %S s system, peak RSS %M KiB, exit %x" "$@" || true
}

step "pixcopy -8 -s -r 64 -c none" "$PIXCOPY" -8 -s -r 64 -c none "$IN" "$OUT"
ls -l "$OUT"
step "tifffile check" /usr/bin/python3 - "$OUT" <<'EOF'
import sys
import numpy as np
import tifffile
H, W, T = 110000, 16384, 256
with tifffile.TiffFile(sys.argv[1]) as t:
    assert t.is_bigtiff, "not BigTIFF"
    assert len(t.pages) == 1
    p = t.pages[0]
    assert p.shape == (H, W, 3), p.shape
    assert p.dtype == np.uint8
    assert p.dataoffsets[-1] > 2**32, "no data past 4 GiB"
    m = tifffile.memmap(sys.argv[1])
    for ty in range(0, H, T):
        y = min(ty + 37, H - 1)
        row = np.asarray(m[y])
        tx = np.arange(W) // T
        want = (((ty // T) * 7 + tx[:, None] * 13 + np.arange(3)[None, :] * 50) % 256).astype(np.uint8)
        assert (row == want).all(), "row %d differs" % y
print("tifffile: BigTIFF, %d x %d x 3, last strip at %d, one row of every band matches" % (W, H, p.dataoffsets[-1]))
EOF

step "pixcopy -s -r 64 -c none (classic, must fail)" "$PIXCOPY" -s -r 64 -c none "$IN" "$CLASSIC" 2>"$WORK/classic.err"
tail -3 "$WORK/classic.err"
/usr/bin/python3 -c '
import sys, tifffile
try:
    n = len(tifffile.TiffFile(sys.argv[1]).pages)
except Exception as e:
    n = "unreadable (%s)" % e
print("classic output: directories %s" % n)' "$CLASSIC"
