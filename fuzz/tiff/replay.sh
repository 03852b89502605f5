#!/bin/sh
# Replays every seed and past finding of one AFL target through the
# programs of a build (CTest runs it on the sanitizer build; no fuzzer
# needed):
#   sh fuzz/tiff/replay.sh TARGET BINDIR
# Inputs: every .tif of tests/corpus/, fuzz/tiff/seeds/, fuzz/tiff/seeds-new/
# and the target's own past findings, fuzz/tiff/findings/TARGET.* (written
# by make-findings.cpp), in name order. The program may
# refuse an input (any status it gives itself); a run killed by a signal
# (an ASan or UBSan abort among them) or past the time limit fails the
# replay, and so does a sanitizer report.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
TARGET=${1:?target name}
BIN=${2:?program directory}
WORK=$(mktemp -d /dev/shm/pixreplay-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$WORK"' EXIT
SHM=$WORK/out
. "$HERE/targets.sh"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:allocator_may_return_null=1:hard_rss_limit_mb=2048:max_allocation_size_mb=2048
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
failed=0
count=0
for f in "$ROOT"/tests/corpus/*.tif "$HERE"/seeds/* "$HERE"/seeds-new/* "$HERE"/findings/"$TARGET".*; do
  [ -f "$f" ] || continue
  count=$((count + 1))
  cp "$f" "$WORK/in"  # pixtagedit edits its input in place
  rc=0
  timeout 300 "$BIN/$prog" $(for a in "$@"; do [ "$a" = @@ ] && a=$WORK/in; echo "$a"; done) \
    > /dev/null 2> "$WORK/err" || rc=$?
  if [ "$rc" = 124 ] || { [ "$rc" -gt 128 ] && [ "$rc" -lt 192 ]; } ||
     grep -q -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'ERROR: LeakSanitizer' "$WORK/err"; then
    echo "replay.sh: $TARGET: $(basename "$f"): status $rc" >&2
    tail -n 20 "$WORK/err" >&2
    failed=$((failed + 1))
  fi
  rm -rf "$WORK"/out* "$WORK/in"
done
echo "replay.sh: $TARGET: $count inputs, $failed failed"
[ "$failed" = 0 ] && [ "$count" -gt 0 ]
