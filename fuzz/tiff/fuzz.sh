#!/bin/sh
# Coverage-guided fuzzing of the programs that read TIFF through the library
# (not part of CI; CTest replays the seeds and findings with replay.sh): AFL++
# runs the real program on each input file (@@).
# Our code is instrumented by afl-clang-fast++ with AddressSanitizer and
# UBSan; the TIFF library stays as installed (uninstrumented).
#   sh fuzz/tiff/fuzz.sh TARGET [SECONDS]     (from anywhere)
# TARGET and the command it runs:
#   pixcopy          pixcopy IN OUT
#   pixcopy-lzw      pixcopy -c lzw:2 -t -w 16 -l 16 IN OUT
#   pixcopy-sep      pixcopy -p separate -c zip IN OUT
#   pixdoc           pixdoc -o OUT IN
#   pixdoc-nz        pixdoc -n -z -o OUT IN
#   pixdesc-d        pixdesc -d IN
#   pixdesc-rd       pixdesc -r -d IN
#   pixdiff          pixdiff IN IN
#   pixtagedit       pixtagedit -s ImageDescription fuzz -s XResolution 300 IN
#                    (IN is AFL's own copy of the test case, written afresh
#                    for every run, so the edit never reaches the queue)
#   pixburst         pixburst IN PREFIX
#   pixccittpost     pixccittpost IN
#   thumbnail, pixquant, pixhalftone, pixgray, pixtruecolor, pixluma,
#   pixflatten       PROG IN OUT
#   pixquant-fC16    pixquant -f -C 16 IN OUT
#   pixluma-h2v2     pixluma -h 2 -v 2 IN OUT
#   pixflatten-b     pixflatten -b IN OUT
#   pixtrim-crop     pixtrim -X 20 -Y 12 -E right IN OUT
#   pixtrim-rot      pixtrim -R 90 -F hor IN OUT
#   pixpost-l1       pixpost -1 -a -O OUT IN
#   pixpost-l3       pixpost -3 -a -O OUT IN
# Seeds: every file of tests/corpus/ ending in .tif, fuzz/tiff/seeds/ and fuzz/tiff/seeds-new/
# (small files of every layout, made by make-seeds.cpp). Work files go to
# $OUT (default build-afl/ at the top of the tree): the instrumented build
# in build/, AFL's state in TARGET/ (findings in TARGET/default/crashes/ and
# hangs/, statistics in TARGET/default/fuzzer_stats). A hang is a run of
# more than 10 s; memory is bounded by ASan at 2 GiB.
# Replay a finding: $OUT/build/tools/PROG ARGS-with-the-file
# Set PIX_PROGRAM_DIR to a directory of already built instrumented programs
# to skip the build (a tree of main's new programs, for instance).
# Set PREV to the $OUT of an earlier run to go on from where it stopped: the
# queue it kept for TARGET joins the seeds.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
TARGET=${1:?target name}
SECS=${2:-600}
OUT=${OUT:-$ROOT/build-afl}
SHM=/dev/shm/pixafl-$TARGET-$$
. "$HERE/targets.sh"
if [ -n "${PIX_PROGRAM_DIR:-}" ]; then
  BIN=$PIX_PROGRAM_DIR
else
  mkdir -p "$OUT"
  if [ ! -f "$OUT/build/CMakeCache.txt" ]; then
    CC=afl-clang-fast CXX=afl-clang-fast++ AFL_USE_ASAN=1 AFL_USE_UBSAN=1 \
      cmake -S "$ROOT" -B "$OUT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIX_TESTS=OFF > "$OUT/cmake.log"
  fi
  AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1 cmake --build "$OUT/build" -j2 --target "$prog" > "$OUT/build-$prog.log"
  BIN=$OUT/build/tools
fi
SEEDS=$OUT/$TARGET-seeds
rm -rf "$SEEDS"
mkdir -p "$SEEDS"
cp "$ROOT"/tests/corpus/*.tif "$HERE"/seeds/*.tif "$HERE"/seeds-new/*.tif "$SEEDS/"
if [ -n "${PREV:-}" ] && [ -d "$PREV/$TARGET/default/queue" ]; then
  find "$PREV/$TARGET/default/queue" -maxdepth 1 -type f -exec cp {} "$SEEDS/" \;
fi
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:hard_rss_limit_mb=2048:max_allocation_size_mb=2048
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
# AFL stops on a seed that already fails; keep those out of the queue and
# name them, they are findings of their own.
for f in "$SEEDS"/*; do
  cp "$f" "$SHM.seed"
  rc=0
  timeout 20 "$BIN/$prog" $(for a in "$@"; do [ "$a" = @@ ] && a=$SHM.seed; echo "$a"; done) \
    > /dev/null 2>&1 || rc=$?
  # 124: timeout's own status; above 128: killed by a signal (an ASan or
  # UBSan abort is 134). Failure statuses such as 255 are fine seeds.
  if [ "$rc" = 124 ] || { [ "$rc" -gt 128 ] && [ "$rc" -lt 192 ]; }; then
    echo "fuzz.sh: seed $(basename "$f") already fails $TARGET (status $rc); left out" >&2
    rm -f "$f"
  fi
done
rm -f "$SHM.seed"
AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
  /usr/bin/time -f "%U %S %e" -o "$OUT/$TARGET.time" nice -n 19 afl-fuzz -i "$SEEDS" -o "$OUT/$TARGET" -m none -t 10000 -V "$SECS" \
  -- "$BIN/$prog" "$@" > "$OUT/$TARGET.log" 2>&1 || true
rm -f "$SHM".* "$SHM"-*
grep -E 'run_time|execs_done|execs_per_sec|edges_found|total_edges|bitmap_cvg|saved_crashes|saved_hangs|cycles_done' \
  "$OUT/$TARGET/default/fuzzer_stats" || tail -n 30 "$OUT/$TARGET.log"
echo "CPU seconds (user system wall): $(cat "$OUT/$TARGET.time")"
