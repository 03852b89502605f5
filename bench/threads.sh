#!/bin/sh
# The threaded programs side by side with their single-threaded floors and
# with the peers on all cores, in one run, on full-size generated inputs:
#
#   zip, lzw2     pixcopy -c zip / -c lzw:2, 8000 x 8000 8-bit RGB strips
#   grey-lzw2     pixcopy -c lzw:2, 6000 x 6000 16-bit grey strips
#   jpeg          pixcopy -c jpeg, the RGB image
#   doc-z         pixdoc -z, an 8000 x 8000 LZW RGB page (predictor 2)
#   luma          pixluma -c jpeg -r 16, the RGB image
#   flatten       pixflatten -b -c zip, the RGB image
#   flatten-whole pixflatten -r 16 -c zip (the whole-image reader), only
#                 when named in JOBS or SCALE
#
# Each job is timed by hyperfine (median of RUNS runs after one warm-up) with
# these commands side by side: the floor (a plain single-threaded library
# program doing only the reads and writes the output needs, strip by strip:
# bench/floor_copy.cpp, floor_threads.cpp, floor_transforms_b.cpp,
# floor_pdf.cpp), the program under `taskset -c 0` (one processor: the
# sequential path), the program unpinned (one thread per processor it may
# run on), gdal_translate with the same codec and -co NUM_THREADS=ALL_CPUS,
# and vips or img2pdf where they write the same kind of file. Then every
# command runs once more under `/usr/bin/time -v` for its peak resident set
# (and RssAnon sampled from /proc: the library memory-maps the input, which
# the resident figure counts once per read handle). The pinned and the
# unpinned outputs are compared byte for byte (PDFs without their dates and
# file identifier).
#
# A second table runs the jobs named in SCALE at each processor count of
# THREADS (`taskset -c 0-(N-1)`), with the floor again beside them.
#
# Prints Markdown tables and the load average before and after each job.
# Not a test: nothing fails on a slow figure. bench/threads.md has the
# method and the figures of a run.
#
#   sh bench/threads.sh BUILD_TOOLS_DIR [WORKDIR]   (default /tmp/threads-bench)
#
# Knobs (environment): RUNS=5, SIZE=8000 (RGB side), GSIZE=6000 (grey side),
# DSIZE=8000 (pixdoc page side), JOBS="zip lzw2 grey-lzw2 jpeg doc-z luma
# flatten" (also flatten-whole; empty for no main table), SCALE (default:
# the same jobs; empty for no scaling table), THREADS="1 2 4 8 15" (counts
# above the processors available are left out), PIN (the processor of the
# pinned runs and the first of the scaling table's, default the first
# available).
set -eu
# No file-name expansion: the vips commands carry [options] after the name.
set -f
PATH=/usr/bin:/bin:$PATH
[ $# -ge 1 ] || { echo "usage: sh bench/threads.sh BUILD_TOOLS_DIR [WORKDIR]" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
T=$(cd "$1" && pwd)
WORK=${2:-/tmp/threads-bench}
RUNS=${RUNS:-5}
SIZE=${SIZE:-8000}
GSIZE=${GSIZE:-6000}
DSIZE=${DSIZE:-8000}
JOBS=${JOBS-"zip lzw2 grey-lzw2 jpeg doc-z luma flatten"}
SCALE=${SCALE-$JOBS}
THREADS=${THREADS:-"1 2 4 8 15"}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

for tool in hyperfine /usr/bin/time taskset g++ pkg-config /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: PIX_BENCH=1 sh scripts/install-deps.sh" >&2
    exit 1
  }
done
for prog in pixcopy pixdoc pixluma pixflatten; do
  [ -x "$T/$prog" ] || { echo "no $T/$prog: build the suite first" >&2; exit 1; }
done
have() { command -v "$1" >/dev/null 2>&1; }

# The floors, built as the other benchmarks build them.
LIBTIFF=$(pkg-config --cflags --libs libtiff-4)
g++ -std=c++20 -O2 -o "$WORK/floor_copy" "$ROOT/bench/floor_copy.cpp" $LIBTIFF
g++ -std=c++20 -O2 -o "$WORK/floor_threads" "$ROOT/bench/floor_threads.cpp" $LIBTIFF
g++ -std=c++20 -O2 -o "$WORK/floor_transforms_b" "$ROOT/bench/floor_transforms_b.cpp" $LIBTIFF
g++ -std=c++20 -O2 -o "$WORK/floor_pdf" "$ROOT/bench/floor_pdf.cpp" $LIBTIFF -ldeflate

# Inputs, kept between runs of the same size.
RGB=$WORK/rgb$SIZE.tif
GREY=$WORK/grey$GSIZE.tif
PAGE=$WORK/lzwpage$DSIZE.tif
# Each is written under another name first: an interrupted run leaves no
# half-written input behind for the next one to take.
[ -f "$RGB" ] || { "$WORK/floor_threads" gen-rgb "$RGB.new" "$SIZE" "$SIZE" && mv "$RGB.new" "$RGB"; }
[ -f "$GREY" ] || { "$WORK/floor_threads" gen-grey16 "$GREY.new" "$GSIZE" "$GSIZE" && mv "$GREY.new" "$GREY"; }
[ -f "$PAGE" ] || { "$WORK/floor_pdf" gen-lzw "$PAGE.new" "$DSIZE" "$DSIZE" && mv "$PAGE.new" "$PAGE"; }

# The jobs: name | floor | program and arguments (the output last) |
# target x floor | peers as "name=command" separated by ";" (absent peers
# are left out).
O=$WORK/out
mkdir -p "$O"
GD="gdal_translate -q -of GTiff -co BLOCKYSIZE=16 -co NUM_THREADS=ALL_CPUS"
jobline() {
  case $1 in
    zip) echo "zip|$WORK/floor_copy $RGB $O/zip.floor.tif zip|$T/pixcopy -c zip $RGB|0.20|gdal=$GD -co COMPRESS=DEFLATE $RGB $O/zip.gdal.tif;vips=vips copy $RGB $O/zip.vips.tif[compression=deflate,predictor=none,tile-height=16]" ;;
    lzw2) echo "lzw2|$WORK/floor_copy $RGB $O/lzw2.floor.tif lzw2|$T/pixcopy -c lzw:2 $RGB|0.25|gdal=$GD -co COMPRESS=LZW -co PREDICTOR=2 $RGB $O/lzw2.gdal.tif;vips=vips copy $RGB $O/lzw2.vips.tif[compression=lzw,predictor=horizontal,tile-height=16]" ;;
    grey-lzw2) echo "grey-lzw2|$WORK/floor_copy $GREY $O/grey-lzw2.floor.tif lzw2|$T/pixcopy -c lzw:2 $GREY|0.35|gdal=$GD -co COMPRESS=LZW -co PREDICTOR=2 $GREY $O/grey-lzw2.gdal.tif;vips=vips copy $GREY $O/grey-lzw2.vips.tif[compression=lzw,predictor=horizontal,tile-height=16]" ;;
    jpeg) echo "jpeg|$WORK/floor_threads jpeg $RGB $O/jpeg.floor.tif|$T/pixcopy -c jpeg $RGB|0.30|gdal=$GD -co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR -co JPEG_QUALITY=75 $RGB $O/jpeg.gdal.tif;vips=vips copy $RGB $O/jpeg.vips.tif[compression=jpeg,Q=75,tile-height=16]" ;;
    doc-z) echo "doc-z|$WORK/floor_pdf deflate $PAGE $O/doc-z.floor.bin|$T/pixdoc -z -o|0.30|gdal=gdal_translate -q -of PDF -co COMPRESS=DEFLATE $PAGE $O/doc-z.gdal.pdf;img2pdf=img2pdf -o $O/doc-z.img2pdf.pdf $PAGE" ;;
    luma) echo "luma|$WORK/floor_transforms_b $RGB $O/luma.floor.tif ycbcr-jpeg|$T/pixluma -c jpeg -r 16 $RGB|0.35|gdal=$GD -co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR -co JPEG_QUALITY=75 $RGB $O/luma.gdal.tif;vips=vips copy $RGB $O/luma.vips.tif[compression=jpeg,Q=75,tile-height=16]" ;;
    flatten) echo "flatten|$WORK/floor_threads rgba-zip $RGB $O/flatten.floor.tif|$T/pixflatten -b -c zip $RGB|0.35|gdal=$GD -b 1 -b 2 -b 3 -b mask -colorinterp_4 alpha -co ALPHA=YES -co COMPRESS=DEFLATE $RGB $O/flatten.gdal.tif;vips=vips bandjoin_const $RGB $O/flatten.vips.tif[compression=deflate,predictor=none,tile-height=16] 255" ;;
    flatten-whole) echo "flatten-whole|$WORK/floor_threads rgba-zip $RGB $O/flatten-whole.floor.tif|$T/pixflatten -r 16 -c zip $RGB|0.35|gdal=$GD -b 1 -b 2 -b 3 -b mask -colorinterp_4 alpha -co ALPHA=YES -co COMPRESS=DEFLATE $RGB $O/flatten-whole.gdal.tif;vips=vips bandjoin_const $RGB $O/flatten-whole.vips.tif[compression=deflate,predictor=none,tile-height=16] 255" ;;
    *) echo "unknown job $1" >&2; exit 2 ;;
  esac
}
# The program's command writing OUT (pixdoc names its output before the input).
ourcmd() {  # job program-part out
  case $1 in
    doc-z) echo "$2 $3 $PAGE" ;;
    *) echo "$2 $3" ;;
  esac
}

# One run under /usr/bin/time -v: "peak-RSS-KiB peak-RssAnon-KiB". The
# program is time's child (taskset replaces itself with it).
MEASURE=$WORK/measure.py
cat > "$MEASURE" <<'EOF'
import re, shlex, subprocess, sys, tempfile, time
cmd = shlex.split(sys.argv[1])
with tempfile.NamedTemporaryFile("r", suffix=".time") as rep:
    p = subprocess.Popen(["/usr/bin/time", "-v", "-o", rep.name] + cmd,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    anon = 0
    while p.poll() is None:
        try:
            for k in open(f"/proc/{p.pid}/task/{p.pid}/children").read().split():
                for line in open(f"/proc/{k}/status"):
                    if line.startswith("RssAnon:"):
                        anon = max(anon, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(rep.name).read())
if p.returncode != 0 or not m:
    sys.exit("failed: " + sys.argv[1])
print(m.group(1), anon)
EOF
mem() { /usr/bin/python3 "$MEASURE" "$1"; }

# "yes" when two outputs hold the same bytes; in a PDF the dates and the
# file identifier (clock and rand) are left out of the comparison.
SAME=$WORK/same.py
cat > "$SAME" <<'EOF'
import re, sys
a, b = (open(f, "rb").read() for f in sys.argv[1:3])
if a.startswith(b"%PDF"):
    rx = re.compile(rb"/(CreationDate|ModDate)\s*\(D:[^)]*\)|/ID\s*\[\s*<[0-9A-Fa-f]*>\s*<[0-9A-Fa-f]*>\s*\]")
    a, b = rx.sub(b"", a), rx.sub(b"", b)
print("yes" if a == b else "no")
EOF
load() { cut -d' ' -f1-3 /proc/loadavg; }

NCPU=$(/usr/bin/python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
# The processor of the pinned runs: the first one, unless PIN names another
# (on a shared machine processor 0 can be the busiest: other runs pinned
# there with taskset -c 0, interrupts).
CPU0=${PIN:-$(/usr/bin/python3 -c 'import os; print(min(os.sched_getaffinity(0)))')}
# The first N processors this script may run on, from the pinned runs' one
# on, as a taskset list: 0-(N-1) unless PIN names another first processor.
cpus() {
  /usr/bin/python3 -c 'import os, sys
c = sorted(os.sched_getaffinity(0))
i = c.index(int(sys.argv[2])) if int(sys.argv[2]) in c else 0
print(",".join(map(str, (c[i:] + c[:i])[:int(sys.argv[1])])))' "$1" "$CPU0"
}

echo "machine: $NCPU processors available, $(nproc --all) in all; load before: $(load)"
echo "hyperfine $(hyperfine --version | cut -d' ' -f2), runs $RUNS; $(gdal_translate --version 2>/dev/null | cut -d, -f1 || echo 'no GDAL'); $(vips --version 2>/dev/null || echo 'no vips')"
echo

RES=$WORK/results.txt   # job|kind|median|cpu|rss|anon|load-before|load-after|same|target
: > "$RES"

# --- the main table
for job in $JOBS $SCALE; do jobline "$job" >/dev/null; done
for job in $JOBS; do
  IFS='|' read -r name floor prog target peers <<EOF
$(jobline "$job")
EOF
  pin="taskset -c $CPU0 $(ourcmd "$name" "$prog" "$O/$name.pin.out")"
  all=$(ourcmd "$name" "$prog" "$O/$name.all.out")
  # Both must succeed once and agree before anything is timed.
  $pin >/dev/null 2>"$O/$name.pin.err" || { echo "$name: failed pinned, see $O/$name.pin.err" >&2; exit 1; }
  $all >/dev/null 2>"$O/$name.all.err" || { echo "$name: failed unpinned, see $O/$name.all.err" >&2; exit 1; }
  same=$(/usr/bin/python3 "$SAME" "$O/$name.pin.out" "$O/$name.all.out")
  set -- -n floor "$floor" -n "1 CPU" "$pin" -n "all CPUs" "$all"
  kinds="floor|$floor
1 CPU|$pin
all CPUs|$all"
  IFS=';'
  for p in $peers; do
    pname=${p%%=*}
    pcmd=${p#*=}
    have "${pcmd%% *}" || continue
    set -- "$@" -n "$pname" "$pcmd"
    kinds="$kinds
$pname|$pcmd"
  done
  unset IFS
  before=$(load)
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/$name.json" "$@" >"$WORK/$name.log" 2>&1 ||
    { echo "$name: hyperfine failed, see $WORK/$name.log" >&2; exit 1; }
  echo "$kinds" | while IFS='|' read -r kind cmd; do
    m=$(/usr/bin/python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    if r["command"] == sys.argv[2]: print("%.4f|%.3f" % (r["median"], r["user"] + r["system"]))' "$WORK/$name.json" "$kind")
    r=$(mem "$cmd") || exit 1
    set -- $r
    echo "$name|$kind|$m|$1|$2|$before|$(load)|$same|$target" >> "$RES"
  done
  echo "$name done, load $before -> $(load)" >&2
done

# --- the scaling table
SRES=$WORK/scaling.txt   # job|threads|median|rss|anon|load-before|load-after
: > "$SRES"
for job in $SCALE; do
  IFS='|' read -r name floor prog target peers <<EOF
$(jobline "$job")
EOF
  set -- -n floor "$floor"
  kinds="floor|$floor"
  for n in $THREADS; do
    [ "$n" -le "$NCPU" ] || continue
    c="taskset -c $(cpus "$n") $(ourcmd "$name" "$prog" "$O/$name.scale.out")"
    set -- "$@" -n "$n" "$c"
    kinds="$kinds
$n|$c"
  done
  before=$(load)
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/$name.scale.json" "$@" >"$WORK/$name.scale.log" 2>&1 ||
    { echo "$name: hyperfine failed, see $WORK/$name.scale.log" >&2; exit 1; }
  echo "$kinds" | while IFS='|' read -r kind cmd; do
    m=$(/usr/bin/python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    if r["command"] == sys.argv[2]: print("%.4f" % r["median"])' "$WORK/$name.scale.json" "$kind")
    r=$(mem "$cmd") || exit 1
    set -- $r
    echo "$name|$kind|$m|$1|$2|$before|$(load)" >> "$SRES"
  done
  echo "$name scaling done, load $before -> $(load)" >&2
done

/usr/bin/python3 - "$RES" "$SRES" "$THREADS" "$NCPU" "$O" <<'EOF'
import glob, os, sys
res, sres, threads, ncpu, outdir = sys.argv[1], sys.argv[2], sys.argv[3].split(), int(sys.argv[4]), sys.argv[5]

def outsize(job, kind):
    """MB of the output a command of the job wrote ("-" when not found)."""
    key = {"1 CPU": "pin", "all CPUs": "all"}.get(kind, kind)
    for f in glob.glob(os.path.join(outdir, "%s.%s.*" % (job, key))):
        if not f.endswith((".err", ".xml")):
            return "%.1f" % (os.path.getsize(f) / 1e6)
    return "-"
jobs, rows = [], {}
for line in open(res):
    job, kind, med, cpu, rss, anon, lb, la, same, target = line.rstrip("\n").split("|")
    if job not in rows:
        jobs.append(job)
        rows[job] = []
    rows[job].append(dict(kind=kind, t=float(med), cpu=float(cpu), rss=int(rss) / 1024, anon=int(anon) / 1024,
                          lb=lb, la=la, same=same, target=float(target)))
MIB = lambda r: "%.0f" % r["rss"]
if jobs:
    print("| job | program | median s | x floor | CPU s | peak RSS MiB | peak heap MiB | output MB |")
    print("|---|---|---|---|---|---|---|---|")
    for j in jobs:
        f = rows[j][0]["t"]
        for r in rows[j]:
            print("| %s | %s | %.3f | %.2f | %.2f | %.0f | %.1f | %s |" % (
                j, r["kind"], r["t"], r["t"] / f, r["cpu"], r["rss"], r["anon"], outsize(j, r["kind"])))
    print()
    print("| job | floor s | 1 CPU x floor | all CPUs x floor | target | gdal x floor | best peer x floor | all CPUs vs gdal | vs best peer | peak RSS MiB floor / all / best peer | 1 CPU = all CPUs | load before, after |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for j in jobs:
        k = {r["kind"]: r for r in rows[j]}
        f, one, al = k["floor"], k["1 CPU"], k["all CPUs"]
        peers = [r for r in rows[j] if r["kind"] not in ("floor", "1 CPU", "all CPUs")]
        best = min(peers, key=lambda r: r["t"]) if peers else None
        g = k.get("gdal")
        print("| %s | %.3f | %.2f | %.2f | %.2f (%s) | %s | %s | %s | %s | %s | %s | %s, %s |" % (
            j, f["t"], one["t"] / f["t"], al["t"] / f["t"], al["target"],
            "met" if al["t"] / f["t"] <= al["target"] else "not met",
            "%.2f" % (g["t"] / f["t"]) if g else "-",
            "%.2f (%s)" % (best["t"] / f["t"], best["kind"]) if best else "-",
            ("%.2f" % (al["t"] / g["t"]) + (" (%s)" % ("met" if al["t"] / g["t"] <= 1 / 1.1 else "not met")
                                              if j in ("zip", "lzw2", "grey-lzw2") else "")) if g else "-",
            "%.2f" % (al["t"] / best["t"]) if best else "-",
            "%s / %s / %s" % (MIB(f), MIB(al), MIB(best) if best else "-"),
            al["same"], f["lb"].split()[0], rows[j][-1]["la"].split()[0]))
    print()
    print("x floor: median time over the floor's median in the same hyperfine run; CPU s: user plus")
    print("system time, mean of the runs. vs gdal, vs best peer:")
    print("the program's median on all CPUs over the peer's; for zip, lzw2 and grey-lzw2 the target is")
    print("at least 10 % faster than gdal_translate on all cores (0.91 or less).")
    print()

srows, sjobs = {}, []
for line in open(sres):
    job, kind, med, rss, anon, lb, la = line.rstrip("\n").split("|")
    if job not in srows:
        sjobs.append(job)
        srows[job] = {}
    srows[job][kind] = dict(t=float(med), rss=int(rss) / 1024, anon=int(anon) / 1024, lb=lb, la=la)
if sjobs:
    counts = [n for n in threads if int(n) <= ncpu]
    print("Scaling: x floor (peak RSS MiB / peak heap MiB) at N processors (taskset -c 0-(N-1))")
    print()
    print("| job | floor s | " + " | ".join("%s CPU" % n for n in counts) + " | load before, after |")
    print("|---|---|" + "---|" * len(counts) + "---|")
    for j in sjobs:
        f = srows[j]["floor"]
        cells = []
        for n in counts:
            r = srows[j].get(n)
            cells.append("%.2f (%.0f / %.1f)" % (r["t"] / f["t"], r["rss"], r["anon"]) if r else "-")
        last = srows[j][list(srows[j])[-1]]
        print("| %s | %.3f | %s | %s, %s |" % (j, f["t"], " | ".join(cells), f["lb"].split()[0], last["la"].split()[0]))
    print()
EOF
echo "load after: $(load)"
