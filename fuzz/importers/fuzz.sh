#!/bin/sh
# Builds the libFuzzer target of one importer and runs it (not part of CI).
#   sh fuzz/importers/fuzz.sh PROG [SECONDS]     (from the repository root)
# PROG: pixheadless pixlzwload pixdibload pixanymapload pixsunload pixccittload.
# Seeds: the corpus files of the program's format. Findings: crash-* files in
# the current directory; replay one with: ./build-fuzz/PROG-fuzz crash-...
# Needs clang-14 and libclang-rt-14-dev.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
PROG=${1:?program name}
SECS=${2:-600}
OUT=${OUT:-$ROOT/build-fuzz}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
DEFS=""
case $PROG in
  pixlzwload) ext="gif" ;;
  pixdibload) ext="bmp" ;;
  pixanymapload) ext="pbm pgm ppm" ;;
  pixsunload) ext="ras" ;;
  pixccittload) ext="g3 g4"; DEFS="-DPIX_FUZZ_CCITT" ;;
  pixheadless) ext="raw" ;;
  *) echo "fuzz.sh: no target for $PROG" >&2; exit 2 ;;
esac
mkdir -p "$OUT/$PROG-corpus"
for src in "$ROOT/tools/$PROG.cpp" "$ROOT/tools/common/compress.cpp"; do
  obj="$OUT/$PROG.$(basename "$src" .cpp).o"
  clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link $SAN -I"$ROOT/tools" \
    -Dmain=prog_main -c "$src" -o "$obj"
  objcopy --redefine-sym exit=harness_exit "$obj"
done
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN $DEFS -c "$HERE/harness.cpp" -o "$OUT/$PROG.harness.o"
clang++ -fsanitize=fuzzer $SAN "$OUT/$PROG.$PROG.o" "$OUT/$PROG.compress.o" "$OUT/$PROG.harness.o" \
  -o "$OUT/$PROG-fuzz" $(pkg-config --libs libtiff-4) -lm
SEEDS=$(mktemp -d)
for e in $ext; do
  for f in "$ROOT"/tests/corpus/*."$e"; do
    [ -f "$f" ] && [ "$(wc -c < "$f")" -le 20000 ] && cp "$f" "$SEEDS/"
  done
done
ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=0 \
  "$OUT/$PROG-fuzz" -max_total_time="$SECS" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
  "$OUT/$PROG-corpus" "$SEEDS"
rm -rf "$SEEDS"
