#!/bin/sh
# The block engine's tests and the programs that run it built with
# ThreadSanitizer in a build tree of their own (only those targets), then
# the engine's test and the program runs listed in tsan_runs.txt; any
# ThreadSanitizer report fails.
#
#   tsan.sh SOURCE_DIR BUILD_DIR
#
# Exit status 77 (a skip for CTest) when this compiler cannot build a
# ThreadSanitizer program at all; every other failure is a failure.
set -u
src=$1
build=$2

probe_dir=$(mktemp -d) || exit 1
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main() { return 0; }\n' > "$probe_dir/p.cpp"
if ! c++ -fsanitize=thread "$probe_dir/p.cpp" -o "$probe_dir/p" 2>/dev/null; then
  echo "tsan.sh: this compiler cannot build with -fsanitize=thread" >&2
  exit 77
fi

# Kernels that randomise mmap with more bits than ThreadSanitizer's memory
# layout allows make every instrumented program stop at start-up; it then
# runs without address-space randomisation.
run_tsan() {
  out=$("$@" 2>&1)
  status=$?
  case $out in
    *"unexpected memory mapping"*)
      out=$(setarch "$(uname -m)" -R "$@" 2>&1)
      status=$? ;;
  esac
  printf '%s\n' "$out"
  return $status
}
if ! run_tsan "$probe_dir/p" > /dev/null; then
  echo "tsan.sh: ThreadSanitizer programs do not start on this machine" >&2
  exit 77
fi

flags="-fsanitize=thread -g -O1 -fno-omit-frame-pointer"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPIX_SANITIZE=OFF \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }

# The engine's own test, then the threaded program runs of tsan_runs.txt
# on fixtures made here.
cmake --build "$build" -j 4 --target test_blockpipe pixcopy pixtrim pixdoc pixluma pixflatten \
  > "$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log" >&2; exit 1; }

reported() {
  case $1 in
    *"WARNING: ThreadSanitizer"*|*"ERROR: ThreadSanitizer"*) return 0 ;;
  esac
  return 1
}

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# halt_on_error: the first report ends the run with a failing status, and
# the text check catches a report that did not.
out=$(run_tsan "$build/tests/test_blockpipe")
status=$?
printf '%s\n' "$out"
if reported "$out"; then
  echo "tsan.sh: ThreadSanitizer reported" >&2
  exit 1
fi
[ $status -eq 0 ] || exit $status

TMP=$probe_dir/runs
TOOLS=$build/tools
mkdir -p "$TMP" || exit 1
/usr/bin/python3 - "$TMP" <<'PY' || { echo "tsan.sh: cannot make the fixtures" >&2; exit 1; }
import sys, zlib
import numpy, tifffile
d = sys.argv[1]
y, x = numpy.mgrid[0:160, 0:200]
rgb = numpy.stack([(x * 3 + y) % 256, (y * 5) % 256, (x ^ y) % 256], -1).astype(numpy.uint8)
tifffile.imwrite(d + '/rgb.tif', rgb, photometric='rgb', rowsperstrip=8)
tifffile.imwrite(d + '/planes.tif', numpy.moveaxis(rgb, -1, 0), photometric='rgb', planarconfig='separate',
                 rowsperstrip=8)
tifffile.imwrite(d + '/grey16.tif', ((x * 300 + y * 7) % 65536).astype('>u2'), byteorder='>', tile=(32, 32))
tifffile.imwrite(d + '/bad.tif', rgb, photometric='rgb', rowsperstrip=8, compression='zlib')
with tifffile.TiffFile(d + '/bad.tif') as t:
    off, n = t.pages[0].dataoffsets[5], t.pages[0].databytecounts[5]
b = bytearray(open(d + '/bad.tif', 'rb').read())
for i in range(off + 2, off + n - 2):
    b[i] = (0xA5 ^ (i * 29)) & 0xFF
open(d + '/bad.tif', 'wb').write(bytes(b))

# Larger pages for the programs that keep small images on one thread
# (pixdoc takes a worker per MiB of samples and deflates 1 MiB chunks).
rng = numpy.random.default_rng(5)
y, x = numpy.mgrid[0:1100, 0:1024]
base = ((x * 3 + y * 5) % 256).astype(numpy.uint8)
big = numpy.stack([base, base + 40, base + 80], -1) + rng.integers(0, 8, (1100, 1024, 3), dtype=numpy.uint8)
tifffile.imwrite(d + '/big.tif', big, photometric='rgb', rowsperstrip=16, compression='zlib')
tifffile.imwrite(d + '/bigtiles.tif', big, photometric='rgb', tile=(256, 256), compression='zlib')
tifffile.imwrite(d + '/bigplanes.tif', numpy.moveaxis(big, -1, 0), photometric='rgb', planarconfig='separate',
                 rowsperstrip=16, compression='zlib')
for src, dst, blocks in (('big.tif', 'bigbad.tif', (30, 50)), ('bigtiles.tif', 'bigbadtiles.tif', (2, 4))):
    with tifffile.TiffFile(d + '/' + src) as t:
        page = t.pages[0]
        b = bytearray(open(d + '/' + src, 'rb').read())
        for k in blocks:
            off, n = page.dataoffsets[k], page.databytecounts[k]
            for i in range(n // 4, n, 3):
                b[off + i] ^= 0x5A
    open(d + '/' + dst, 'wb').write(bytes(b))
PY

failed=0
while IFS= read -r line; do
  case $line in '#'*|'') continue ;; esac
  mustFail=0
  case $line in '! '*) mustFail=1; line=${line#! } ;; esac
  cmd=$(printf '%s\n' "$line" | sed -e "s|\$TOOLS|$TOOLS|g" -e "s|\$TMP|$TMP|g")
  out=$(run_tsan sh -c "$cmd")
  status=$?
  if reported "$out"; then
    printf '%s\n' "$out"
    echo "tsan.sh: ThreadSanitizer reported on: $line" >&2
    failed=1
  elif [ $status -eq 66 ] || { [ $mustFail -eq 0 ] && [ $status -ne 0 ]; } ||
       { [ $mustFail -eq 1 ] && [ $status -eq 0 ]; }; then
    printf '%s\n' "$out"
    echo "tsan.sh: status $status on: $line" >&2
    failed=1
  fi
done < "$src/tests/blockpipe/tsan_runs.txt"
exit $failed
