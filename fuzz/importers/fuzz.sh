#!/bin/sh
# Builds the libFuzzer target of one importer and runs it (not part of CI;
# CTest replays its seeds through the same harness, fuzz/CMakeLists.txt).
#   sh fuzz/importers/fuzz.sh PROG [SECONDS]     (from anywhere)
# PROG: pixheadless pixlzwload pixdibload pixanymapload pixsunload pixccittload.
# Seeds: the corpus files of the program's format and fuzz/importers/seeds/PROG/.
# Work files go to $OUT (default build-fuzz/ at the top of the tree): the
# growing corpus in PROG-corpus/, findings as PROG-crash-*, -timeout-*,
# -oom-*, the run's log in PROG.log (its last lines hold the final
# statistics). Replay a finding with: $OUT/PROG-fuzz FILE
# FUZZ_FLAGS adds libFuzzer flags, e.g. "-fork=1 -ignore_timeouts=1" to go on
# after a time-out (a plain run stops at its first finding).
# Needs clang-14 and libclang-rt-14-dev. Runs under nice -n 19, one process.
# PREV: the $OUT of an earlier run; its corpus joins this run's, to go on
# from where it stopped.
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
if [ -n "${PREV:-}" ] && [ -d "$PREV/$PROG-corpus" ]; then cp "$PREV/$PROG-corpus"/* "$OUT/$PROG-corpus/" 2>/dev/null || true; fi
objs=""
for src in "$ROOT/tools/$PROG.cpp" "$ROOT"/tools/common/*.cpp; do
  obj="$OUT/$PROG.$(basename "$src" .cpp).o"
  clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link $SAN -I"$ROOT/tools" \
    -Dmain=prog_main -c "$src" -o "$obj"
  objcopy --redefine-sym exit=harness_exit "$obj"
  objs="$objs $obj"
done
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN $DEFS -c "$HERE/harness.cpp" -o "$OUT/$PROG.harness.o"
clang++ -fsanitize=fuzzer $SAN $objs "$OUT/$PROG.harness.o" \
  -o "$OUT/$PROG-fuzz" $(pkg-config --libs libtiff-4) -lm
SEEDS=$(mktemp -d)
for e in $ext; do
  for f in "$ROOT"/tests/corpus/*."$e"; do
    [ -f "$f" ] && [ "$(wc -c < "$f")" -le 20000 ] && cp "$f" "$SEEDS/"
  done
done
if [ -d "$HERE/seeds/$PROG" ]; then cp "$HERE/seeds/$PROG"/* "$SEEDS/" 2>/dev/null || true; fi
ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=0 \
  /usr/bin/time -f "%U %S %e" -o "$OUT/$PROG.time" nice -n 19 "$OUT/$PROG-fuzz" -max_total_time="$SECS" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
  -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$OUT/$PROG-" ${FUZZ_FLAGS:-} \
  "$OUT/$PROG-corpus" "$SEEDS" > "$OUT/$PROG.log" 2>&1 || true
rm -rf "$SEEDS"
tail -n 20 "$OUT/$PROG.log"
echo "CPU seconds (user system wall): $(cat "$OUT/$PROG.time")"
