#!/bin/sh
# Builds the libFuzzer target of the raw directory dumper and runs it (not
# part of CI).
#   sh fuzz/pixwalk/fuzz.sh pixwalk [SECONDS]     (from anywhere)
# Seeds: every TIFF of tests/corpus/ up to 20 kB and fuzz/tiff/seeds/.
# Work files go to $OUT (default build-fuzz/ at the top of the tree): the
# growing corpus in pixwalk-corpus/, findings as pixwalk-crash-* (and
# -timeout-*, -oom-*), the log in pixwalk.log with the final statistics.
# Replay a finding with: $OUT/pixwalk-fuzz FILE
# FUZZ_FLAGS adds libFuzzer flags, as for the importers.
# Needs clang-14 and libclang-rt-14-dev. Runs under nice -n 19, one process.
# PREV: the $OUT of an earlier run; its corpus joins this run's, to go on
# from where it stopped.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
PROG=${1:-pixwalk}
SECS=${2:-600}
[ "$PROG" = pixwalk ] || { echo "fuzz.sh: no target for $PROG" >&2; exit 2; }
OUT=${OUT:-$ROOT/build-fuzz}
mkdir -p "$OUT/pixwalk-corpus"
if [ -n "${PREV:-}" ] && [ -d "$PREV/pixwalk-corpus" ]; then cp "$PREV/pixwalk-corpus"/* "$OUT/pixwalk-corpus/" 2>/dev/null || true; fi
(cd "$OUT" && sh "$HERE/build.sh")
SEEDS=$(mktemp -d)
for f in "$ROOT"/tests/corpus/*.tif "$ROOT"/fuzz/tiff/seeds/*; do
  [ -f "$f" ] && [ "$(wc -c < "$f")" -le 20000 ] && cp "$f" "$SEEDS/"
done
ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=0 \
  /usr/bin/time -f "%U %S %e" -o "$OUT/pixwalk.time" nice -n 19 "$OUT/pixwalk-fuzz" -max_total_time="$SECS" -rss_limit_mb=2048 -timeout=10 \
  -max_len=65536 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$OUT/pixwalk-" \
  ${FUZZ_FLAGS:-} "$OUT/pixwalk-corpus" "$SEEDS" > "$OUT/pixwalk.log" 2>&1 || true
rm -rf "$SEEDS"
tail -n 20 "$OUT/pixwalk.log"
echo "CPU seconds (user system wall): $(cat "$OUT/pixwalk.time")"
