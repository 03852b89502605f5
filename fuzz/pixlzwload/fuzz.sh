#!/bin/sh
# Builds the libFuzzer target of one importer and runs it.
#   sh fuzz/<prog>/fuzz.sh [SECONDS]     (from the repository root)
# Seeds: the corpus files of the program's format. Findings: crash-* files
# in the current directory; replay one with: ./build-fuzz/<prog>-fuzz crash-...
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
PROG=$(basename "$HERE")
OUT=${OUT:-$ROOT/build-fuzz}
SECS=${1:-600}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
mkdir -p "$OUT/$PROG-corpus"
clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link $SAN -I"$ROOT/tools" \
  -Dmain=prog_main -c "$ROOT/tools/$PROG.cpp" -o "$OUT/$PROG.fz.o"
objcopy --redefine-sym exit=harness_exit "$OUT/$PROG.fz.o"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer-no-link $SAN -I"$ROOT/tools" \
  -c "$ROOT/tools/common/compress.cpp" -o "$OUT/$PROG.compress.o"
objcopy --redefine-sym exit=harness_exit "$OUT/$PROG.compress.o"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -c "$HERE/harness.cpp" -o "$OUT/$PROG.harness.o"
clang++ -fsanitize=fuzzer $SAN "$OUT/$PROG.fz.o" "$OUT/$PROG.compress.o" "$OUT/$PROG.harness.o" \
  -o "$OUT/$PROG-fuzz" -ltiff -lm
case $PROG in
  pixlzwload) ext=gif ;;
  pixdibload) ext=bmp ;;
  *) ext=raw ;;
esac
SEEDS=$(mktemp -d)
for f in "$ROOT"/tests/corpus/*.$ext; do
  [ "$(wc -c < "$f")" -le 20000 ] && cp "$f" "$SEEDS/"
done
ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=0 \
  "$OUT/$PROG-fuzz" -max_total_time="$SECS" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
  "$OUT/$PROG-corpus" "$SEEDS"
rm -rf "$SEEDS"
