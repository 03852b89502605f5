#!/bin/sh
# The block engine (tools/common/blockpipe) at 1, 2, 4, 8 and 15 processors
# (taskset -c 0-N) against the single-threaded library floor (the same
# strips read and written in one loop), with gdal_translate on all cores
# beside them: 8000 x 8000 8-bit RGB with -c zip, lzw:2 and jpeg, 6000 x
# 6000 16-bit grey with lzw:2, 16 rows per strip, and the RGB image to
# 256 x 256 deflate tiles (ziptiles: the engine's in-order path). Prints a Markdown table:
# median wall time of RUNS runs, the ratio to the floor, peak resident
# memory (/usr/bin/time) and peak heap (RssAnon sampled from /proc; the
# library memory-maps the input, which the resident figure counts).
# Not a test: run it by hand, and note the machine's load beside the table.
#
#   sh bench/blockpipe.sh [workdir]       (default /tmp/blockpipe-bench)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${1:-/tmp/blockpipe-bench}
BUILD=$ROOT/build-bench-blockpipe
RUNS=${RUNS:-3}
THREADS=${THREADS:-"1 2 4 8 15"}
mkdir -p "$WORK"

for tool in /usr/bin/time taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 1; }
done
HAVE_GDAL=0
command -v gdal_translate >/dev/null 2>&1 && HAVE_GDAL=1

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j 4 --target pixcommon >/dev/null
DRIVER=$WORK/blockpipe_driver
g++ -std=c++20 -O2 -I "$ROOT/tools" -o "$DRIVER" "$ROOT/bench/blockpipe_driver.cpp" \
  "$BUILD/tools/libpixcommon.a" $(pkg-config --cflags --libs libtiff-4) -pthread

RGB=$WORK/rgb8000.tif
GREY=$WORK/grey6000.tif
[ -f "$RGB" ] || "$DRIVER" make-rgb "$RGB" 8000 8000
[ -f "$GREY" ] || "$DRIVER" make-grey16 "$GREY" 6000 6000

# One run: "seconds peak-rss-KiB peak-anon-KiB".
measure() {
  python3 - "$@" <<'EOF'
import subprocess, sys, time
cmd = ["/usr/bin/time", "-f", "%M", "-o", "/dev/stderr"] + sys.argv[1:]
t0 = time.monotonic()
p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
anon = 0
while p.poll() is None:
    # the program is time's child
    try:
        kids = open(f"/proc/{p.pid}/task/{p.pid}/children").read().split()
        for k in kids:
            for line in open(f"/proc/{k}/status"):
                if line.startswith("RssAnon:"):
                    anon = max(anon, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.002)
t1 = time.monotonic()
err = p.stderr.read().decode().split()
if p.returncode != 0:
    sys.exit("failed: " + " ".join(sys.argv[1:]))
print(f"{t1 - t0:.3f} {err[-1]} {anon}")
EOF
}

# Median time of RUNS runs, with the peaks of the median run.
median() {
  i=0
  : > "$WORK/runs"
  while [ $i -lt "$RUNS" ]; do
    measure "$@" >> "$WORK/runs"
    i=$((i + 1))
  done
  sort -n "$WORK/runs" | sed -n "$(( (RUNS + 1) / 2 ))p"
}

row() {  # job tool seconds rss anon floor-seconds
  awk -v j="$1" -v t="$2" -v s="$3" -v r="$4" -v a="$5" -v f="$6" 'BEGIN {
    printf "| %s | %s | %.3f | %.2f | %.0f | %.1f |\n", j, t, s, s / f, r / 1024, a / 1024 }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| job | program | median s | x floor | peak RSS MiB | peak heap MiB |"
echo "|---|---|---|---|---|---|"
for job in "zip $RGB" "lzw2 $RGB" "jpeg $RGB" "lzw2 $GREY" "ziptiles $RGB"; do
  set -- $job
  codec=$1
  in=$2
  name="$codec $(basename "$in" .tif)"
  set -- $(median "$DRIVER" floor "$in" "$WORK/out.tif" "$codec")
  floor=$1
  row "$name" "floor (1 thread)" "$1" "$2" "$3" "$floor"
  for n in $THREADS; do
    set -- $(median taskset -c 0-$((n - 1)) "$DRIVER" engine "$in" "$WORK/out.tif" "$codec")
    row "$name" "engine, $n CPU" "$1" "$2" "$3" "$floor"
  done
  if [ $HAVE_GDAL = 1 ]; then
    case $codec in
      zip) co="-co COMPRESS=DEFLATE" ;;
      lzw2) co="-co COMPRESS=LZW -co PREDICTOR=2" ;;
      jpeg) co="-co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR -co JPEG_QUALITY=75 -co BLOCKYSIZE=16" ;;
      ziptiles) co="-co COMPRESS=DEFLATE -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256" ;;
    esac
    case $codec in zip|lzw2) co="$co -co BLOCKYSIZE=16" ;; esac
    set -- $(median gdal_translate -q -of GTiff $co -co NUM_THREADS=ALL_CPUS \
      "$in" "$WORK/gdal.tif")
    row "$name" "gdal_translate, ALL_CPUS" "$1" "$2" "$3" "$floor"
  fi
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
