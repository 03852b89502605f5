#!/bin/sh
# A batch of mid-size files converted with pixcopy -c zip, three ways:
#
#   pinned      xargs -P N, each job pinned to its slot's processor
#               (taskset -c CPU, CPU the slot's own): N single-threaded jobs
#   in turn     one job after another, each on all N processors' threads
#   unpinned    xargs -P N with no pinning: N jobs of N threads each
#
# N is the number of processors this script may run on. Timed by hyperfine
# (median of RUNS runs after one warm-up), with user and system time beside
# the wall time; all three must write the same files (compared byte for
# byte). Tells the README's batch recipes which way to write. Not a test:
# nothing fails on a slow figure. bench/batch.md has the figures of a run.
#
#   sh bench/batch.sh BUILD_TOOLS_DIR [WORKDIR]     (default /tmp/batch-bench)
#
# Knobs (environment): FILES=30, BSIZE=2000 (side of each 8-bit RGB input,
# 16-row strips, uncompressed), RUNS=5.
set -eu
PATH=/usr/bin:/bin:$PATH
[ $# -ge 1 ] || { echo "usage: sh bench/batch.sh BUILD_TOOLS_DIR [WORKDIR]" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
T=$(cd "$1" && pwd)
WORK=${2:-/tmp/batch-bench}
FILES=${FILES:-30}
BSIZE=${BSIZE:-2000}
RUNS=${RUNS:-5}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

for tool in hyperfine taskset xargs g++ pkg-config /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool: PIX_BENCH=1 sh scripts/install-deps.sh" >&2; exit 1; }
done
[ -x "$T/pixcopy" ] || { echo "no $T/pixcopy: build the suite first" >&2; exit 1; }

g++ -std=c++20 -O2 -o "$WORK/floor_threads" "$ROOT/bench/floor_threads.cpp" $(pkg-config --cflags --libs libtiff-4)

# The inputs: the same generator at slightly different sizes, so the files
# differ and no two jobs take quite the same time.
IN=$WORK/in$BSIZE
mkdir -p "$IN"
i=1
while [ $i -le "$FILES" ]; do
  f=$IN/$(printf 'page%03d.tif' $i)
  # under another name first: an interrupted run leaves no half-written input
  [ -f "$f" ] || { "$WORK/floor_threads" gen-rgb "$f.new" $((BSIZE + i * 8)) $((BSIZE - i * 4)) && mv "$f.new" "$f"; }
  i=$((i + 1))
done
ls "$IN"/page*.tif | head -n "$FILES" > "$WORK/list"

CPUS=$(/usr/bin/python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
N=$(echo $CPUS | wc -w)

# One script per way, each writing into its own folder.
for way in pinned turn unpinned; do
  rm -rf "$WORK/out.$way"
  mkdir -p "$WORK/out.$way"
done
cat > "$WORK/pinned.sh" <<EOF
# xargs numbers its slots from 0; slot k runs on the k-th allowed processor.
xargs -P $N -n 1 --process-slot-var=SLOT sh -c 'set -- \$1 $CPUS; f=\$1; shift \$((SLOT + 1)); exec taskset -c \$1 "$T/pixcopy" -c zip "\$f" "$WORK/out.pinned/\${f##*/}"' sh < "$WORK/list"
EOF
cat > "$WORK/turn.sh" <<EOF
while read -r f; do "$T/pixcopy" -c zip "\$f" "$WORK/out.turn/\${f##*/}" || exit 1; done < "$WORK/list"
EOF
cat > "$WORK/unpinned.sh" <<EOF
xargs -P $N -n 1 sh -c 'exec "$T/pixcopy" -c zip "\$1" "$WORK/out.unpinned/\${1##*/}"' sh < "$WORK/list"
EOF

for way in pinned turn unpinned; do
  sh "$WORK/$way.sh" || { echo "batch.sh: the $way batch failed" >&2; exit 1; }
done
same=yes
for f in $(cat "$WORK/list"); do
  b=${f##*/}
  cmp -s "$WORK/out.pinned/$b" "$WORK/out.turn/$b" && cmp -s "$WORK/out.pinned/$b" "$WORK/out.unpinned/$b" || same=no
done

load() { cut -d' ' -f1-3 /proc/loadavg; }
before=$(load)
hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/batch.json" \
  -n pinned "sh $WORK/pinned.sh" -n "in turn" "sh $WORK/turn.sh" -n unpinned "sh $WORK/unpinned.sh" \
  >"$WORK/batch.log" 2>&1 || { echo "batch.sh: hyperfine failed, see $WORK/batch.log" >&2; exit 1; }
after=$(load)

MB=$(du -sm "$IN" | cut -f1)
echo "$FILES files of about ${BSIZE}x${BSIZE} 8-bit RGB ($MB MB), pixcopy -c zip, $N processors;" \
  "same files all three ways: $same; load before $before, after $after"
echo
/usr/bin/python3 - "$WORK/batch.json" <<'EOF'
import sys, json
rs = json.load(open(sys.argv[1]))["results"]
best = min(r["median"] for r in rs)
print("| way | median s | x fastest | user s (mean) | system s (mean) |")
print("|---|---|---|---|---|")
for r in rs:
    print("| %s | %.3f | %.2f | %.2f | %.2f |" % (r["command"], r["median"], r["median"] / best, r["user"], r["system"]))
print()
print("fastest: %s" % min(rs, key=lambda r: r["median"])["command"])
EOF
