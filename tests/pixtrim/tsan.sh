#!/bin/sh
# pixtrim built with ThreadSanitizer in a build tree of its own and run on
# deflate inputs whose blocks its workers decode, to compressed outputs
# they encode (strips and tiles, contiguous and separate planes, a damaged
# strip); any ThreadSanitizer report fails.
#
#   tsan.sh SOURCE_DIR BUILD_DIR
#
# Exit status 77 (a skip for CTest) when this compiler cannot build a
# ThreadSanitizer program at all, or such programs cannot start here.
set -u
src=$1
build=$2

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
printf 'int main() { return 0; }\n' > "$work/p.cpp"
if ! c++ -fsanitize=thread "$work/p.cpp" -o "$work/p" 2>/dev/null; then
  echo "tsan.sh: this compiler cannot build with -fsanitize=thread" >&2
  exit 77
fi
# Kernels that randomise mmap with more bits than ThreadSanitizer's memory
# layout allows stop every instrumented program at start-up; such runs go
# without address-space randomisation.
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
if ! run_tsan "$work/p" > /dev/null; then
  echo "tsan.sh: ThreadSanitizer programs do not start on this machine" >&2
  exit 77
fi

flags="-fsanitize=thread -g -O1 -fno-omit-frame-pointer"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPIX_SANITIZE=OFF -DPIX_TESTS=OFF \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j 4 --target pixtrim > "$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log" >&2; exit 1; }

/usr/bin/python3 - "$work" <<'EOF' || exit 1
import sys
import numpy as np
import tifffile
w = sys.argv[1]
rng = np.random.default_rng(5)
img = rng.integers(0, 256, (307, 411, 3), dtype=np.uint8)
tifffile.imwrite(w + '/strips.tif', img, photometric='rgb', rowsperstrip=8, compression='zlib')
tifffile.imwrite(w + '/tiles.tif', img, photometric='rgb', tile=(32, 32), compression='zlib')
planes = np.moveaxis(img, -1, 0)
tifffile.imwrite(w + '/sepstrips.tif', planes, photometric='rgb', planarconfig='separate', rowsperstrip=8,
                 compression='zlib')
tifffile.imwrite(w + '/septiles.tif', planes, photometric='rgb', planarconfig='separate', tile=(32, 32),
                 compression='zlib')
# a strip of the deflate file garbled in its middle
with tifffile.TiffFile(w + '/strips.tif') as t:
    off, n = t.pages[0].dataoffsets[20], t.pages[0].databytecounts[20]
b = bytearray(open(w + '/strips.tif', 'rb').read())
for i in range(n // 4, n, 3):
    b[off + i] ^= 0x5A
open(w + '/damaged.tif', 'wb').write(b)
EOF

fail=0
for in in strips tiles sepstrips septiles damaged; do
  for opts in "" "-z 21,31,300,250 -c zip" "-R 90 -c lzw:2" "-Z 1:2,2:2 -e divided -c jpeg" "-p separate -t -c zip" \
              "-i -s -c packbits"; do
    # shellcheck disable=SC2086
    out=$(TSAN_OPTIONS="halt_on_error=1 exitcode=66" run_tsan "$build/tools/pixtrim" $opts "$work/$in.tif" "$work/out.tif")
    status=$?
    case $out in
      *"ThreadSanitizer"*)
        printf '%s\n' "$out"
        echo "tsan.sh: ThreadSanitizer reported for pixtrim $opts $in.tif" >&2
        fail=1 ;;
    esac
    [ $status -eq 66 ] && fail=1
  done
done
exit $fail
