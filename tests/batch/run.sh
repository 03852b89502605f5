#!/bin/bash
# Runs the README's commands and scripts/pixbatch as a user would: the
# direct invocations near the top of the README, pixbatch on one machine and
# over "ssh" to two hosts, each on a corpus with upper-case extensions, a
# .tif/.tiff pair, names with spaces and quotes and three damaged files;
# pixbatch interrupted by Ctrl-C and by kill; the README's xargs line with a
# missing input; and pixbatch on 200 small scans against a serial loop.
# Arguments: the source directory and the directory of the built programs.
set -u
SRC=$(cd "$1" && pwd) && BIN=$(cd "$2" && pwd) || exit 1
fail=0
err() { echo "FAIL: $*"; fail=1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pixbatch-test-XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
export PATH="$BIN:$PATH" HOME="${HOME:-$WORK}"
PIXBATCH=$SRC/scripts/pixbatch
cd "$WORK" || exit 1

# The fenced block that follows a marker line of the README.
block() {
  awk -v m="<!-- $1:" 'index($0, m) == 1 { on = 1; next }
    on == 1 && /^```/ { on = 2; next }
    on == 2 && /^```/ { exit }
    on == 2 { print }' "$SRC/README.md"
}
sanitizer() { grep -q 'AddressSanitizer\|runtime error:' "$@"; }
npages() { qpdf --show-npages "$1" 2>/dev/null; }

/usr/bin/python3 "$SRC/scripts/make-sample.py" sample.tif || exit 1

# --- The direct invocations, as the README gives them, on a 3-page scan.
mkdir first && cp sample.tif first/scan.tif
block readme-first >first.sh
[ -s first.sh ] || err "the README's first invocations were not found"
(cd first && bash -e ../first.sh >out 2>err) || err "the README's first invocations failed: $(cat first/err)"
sanitizer first/err && err "first invocations: sanitizer report"
[ "$(npages first/scan.pdf)" = 3 ] || err "first invocations: scan.pdf has not 3 pages"
# The LZW copy is read back by Pillow (tifffile needs imagecodecs for LZW),
# the scan and the crop by tifffile.
/usr/bin/python3 - first <<'EOF' || err "first invocations: the outputs are not what the README says"
import sys, numpy, tifffile
from PIL import Image
d = sys.argv[1]
lzw = Image.open(d + '/small.tif')
with tifffile.TiffFile(d + '/scan.tif') as s, tifffile.TiffFile(d + '/corner.tif') as k:
    assert len(s.pages) == len(k.pages) == lzw.n_frames == 3
    for i, (a, r) in enumerate(zip(s.pages, k.pages)):
        lzw.seek(i)
        assert lzw.info['compression'] == 'tiff_lzw'
        assert (numpy.asarray(lzw) == a.asarray()).all()
        assert (a.asarray()[:100, :200] == r.asarray()).all()
EOF

# --- The corpus: eight scans and three damaged files, in folders, with
# upper-case extensions, a .tif/.tiff pair and names that a shell or ssh
# would split or unquote; and files that are not scans by their name.
mkdir -p "scans/2026/jan" "scans/with space" "scans/pair" "scans/-dash"
cp sample.tif scans/one.tif
cp sample.tif scans/2026/TWO.TIF
cp sample.tif scans/2026/jan/three.Tiff
cp sample.tif "scans/with space/four five.tif"
cp sample.tif "scans/with space/it's a \"scan\" \$HOME.TIFF"
cp sample.tif "scans/-dash/-n.tif"
cp sample.tif scans/pair/same.tif
pixcopy sample.tif,0 scans/pair/same.tiff || exit 1   # one page: tells the pair apart
head -c 1000 sample.tif >scans/2026/damaged.tif
echo 'not a scan' >scans/2026/text.TIF
: >scans/empty.tiff
echo notes >scans/notes.txt
cp sample.tif scans/2026/scan.tif.bak
good='one.tif
2026/TWO.TIF
2026/jan/three.Tiff
with space/four five.tif
with space/it'"'"'s a "scan" $HOME.TIFF
-dash/-n.tif
pair/same.tif
pair/same.tiff'
bad='2026/damaged.tif
2026/text.TIF
empty.tiff'

# Every scan of the corpus has its PDF, with its number of pages, and
# nothing else is in $2; $1 names the run.
check_outputs() {
  local f want
  printf '%s\n' "$good" >"$WORK/goodlist"
  while IFS= read -r f; do
    want=3
    [ "$f" = pair/same.tiff ] && want=1
    if [ ! -f "$2/$f.pdf" ]; then err "$1: no $2/$f.pdf"; continue; fi
    qpdf --check "$2/$f.pdf" >/dev/null 2>&1 || err "$1: qpdf rejects $2/$f.pdf"
    [ "$(npages "$2/$f.pdf")" = $want ] || err "$1: $2/$f.pdf has not $want pages"
  done <"$WORK/goodlist"
  [ "$(find "$2" -type f | wc -l)" = "$(wc -l <"$WORK/goodlist")" ] ||
    err "$1: other files in $2: $(find "$2" -type f | sort)"
}
# The failures named on standard error, sorted.
failures() { sed -n 's/^failed: //p' "$1" | sort; }

bash "$PIXBATCH" scans pdf >out 2>err
st=$?
[ $st = 1 ] || err "local run: status $st, not 1"
check_outputs "local run" pdf
[ "$(failures err)" = "$bad" ] || err "local run: failures named: $(failures err)"
grep -q '^pixbatch: 8 converted, 3 failed, 0 already up to date$' err || err "local run: summary: $(tail -1 err)"
sanitizer err && err "local run: sanitizer report"

# Run again: only the damaged files are tried, and fail again; a scan made
# newer than its PDF is converted again.
touch -d '+1 minute' scans/one.tif
bash "$PIXBATCH" scans pdf >out 2>err
st=$?
[ $st = 1 ] || err "second run: status $st, not 1"
grep -q '^pixbatch: 1 converted, 3 failed, 7 already up to date$' err || err "second run: summary: $(tail -1 err)"
touch -d '-1 minute' scans/one.tif
# A good corpus ends with 0.
mkdir okscans && cp sample.tif okscans/a.TIF
bash "$PIXBATCH" -j 2 -n 1 okscans okpdf >out 2>err || err "all-good run: status $?: $(cat err)"
[ -f okpdf/a.TIF.pdf ] || err "all-good run: no okpdf/a.TIF.pdf"

# --- Over ssh. The stand-in runs the command on a "host" as ssh does: the
# words after the host joined by spaces and given to the host's shell, in
# the host's own home and temporary folder, its standard input and output
# relayed through pipes, and in a session of its own, so that stopping the
# local side does not signal it but closes its pipes, as a cut connection
# does.
mkdir hosts
cat >ssh-stand-in <<'EOF'
#!/bin/bash
while [ $# -gt 0 ]; do
  case $1 in -o) shift 2 ;; -*) shift ;; *) break ;; esac
done
host=$1; shift
h=$HOSTS/$host
mkdir -p "$h/tmp" && echo x >>"$h/connections"
cat | (cd "$h" && TMPDIR=$h/tmp exec setsid -w sh -c "$*") | cat
exit "${PIPESTATUS[1]}"
EOF
chmod +x ssh-stand-in
export HOSTS=$WORK/hosts
host_leftovers() { find hosts -mindepth 3 2>/dev/null; }

bash "$PIXBATCH" -S 2/h1,1/h2,: -e "$WORK/ssh-stand-in -o BatchMode=yes" scans rpdf >out 2>err
st=$?
[ $st = 1 ] || err "remote run: status $st, not 1"
check_outputs "remote run" rpdf
[ "$(failures err)" = "$bad" ] || err "remote run: failures named: $(failures err)"
for h in h1 h2; do [ -s "hosts/$h/connections" ] || err "remote run: nothing was sent to $h"; done
[ -z "$(host_leftovers)" ] || err "remote run: copies left on the hosts: $(host_leftovers)"
sanitizer err && err "remote run: sanitizer report"

# --- Interrupts, on 400 small scans one at a time so that the run is
# still going: Ctrl-C (SIGINT to the foreground process group, which job
# control gives the script alone) locally, kill (SIGTERM to the script)
# over ssh. The run stops with 128 + the signal, no conversion goes on, no
# .part file stays, every PDF there is whole, the hosts remove their
# copies, and a run again converts the rest.
mkdir many
for i in $(seq 1 400); do cp sample.tif "many/scan $i.tif"; done
interrupt() {  # $1: signal, $2: where it goes (group, pid), $3: output folder, then pixbatch's options
  local sig=$1 to=$2 out=$3 pid t
  shift 3
  set -m
  bash "$PIXBATCH" "$@" many "$out" >out 2>err &
  pid=$!
  set +m
  for ((t = 0; t < 3000; t++)); do
    [ -n "$(find "$out" -name '*.pdf' 2>/dev/null | head -n 1)" ] && break
    sleep 0.01
  done
  t=$SECONDS
  if [ "$to" = group ]; then kill -"$sig" -- -"$pid"; else kill -"$sig" "$pid"; fi
  wait "$pid"
  st=$?
  # A stop is a matter of the conversions in hand, not of the whole run.
  [ $((SECONDS - t)) -le 20 ] || err "$sig: the run took $((SECONDS - t)) s to stop"
  [ $st = $((128 + $(kill -l "$sig"))) ] || err "$sig: status $st: $(tail -3 err)"
  local n
  n=$(find "$out" -name '*.pdf' | wc -l)
  [ "$n" -lt 400 ] || err "$sig: the run was not interrupted ($n PDFs)"
  sleep 0.5
  pgrep -f "pixdoc -o $out/" >/dev/null && err "$sig: conversions go on after the run ended"
  find "$out" -name '*.part' | grep -q . && err "$sig: .part files left: $(find "$out" -name '*.part')"
  find "$out" -name '*.pdf' -print0 | xargs -0 -r -n 1 qpdf --check >/dev/null 2>&1 ||
    err "$sig: a PDF left by the interrupted run is not whole"
  echo "interrupted by SIG$sig: status $st after $n of 400 PDFs"
}
interrupt INT group ipdf -j 1
bash "$PIXBATCH" many ipdf >out 2>err || err "the run after Ctrl-C: status $?"
[ "$(find ipdf -name '*.pdf' | wc -l)" = 400 ] || err "the run after Ctrl-C did not convert the rest"

interrupt TERM pid tpdf -S 1/h1 -e "$WORK/ssh-stand-in"
for ((t = 0; t < 600; t++)); do [ -z "$(host_leftovers)" ] && break; sleep 0.05; done
[ -z "$(host_leftovers)" ] || err "kill over ssh: copies left on the host: $(host_leftovers)"

# --- The README's xargs line over colour scans, one of them not a TIFF
# file: pixgray ends with 255 for it, and xargs must still convert the
# others; the same line without the mapping to 1 stops (the warning's
# reason).
mkdir -p xscans/a
for i in 1 2 3 4 5 6; do
  head -c 3072 /dev/urandom >rgb.raw
  pixheadless -w 32 -l 32 -b 3 -p rgb rgb.raw "xscans/a/c $i.tif" || exit 1
done
echo 'not a scan' >xscans/bad.tif
block batch-xargs >xargs.sh
[ -s xargs.sh ] || err "the README's xargs line was not found"
sed 's/^find scans/find xscans/' xargs.sh >xargs-here.sh
bash xargs-here.sh >out 2>err
st=$?
[ $st = 123 ] || err "xargs line: status $st, not 123"
[ "$(find xscans -name '*.grey.tif' | wc -l)" = 6 ] || err "xargs line: not every other scan was converted"
grep -q '^failed: xscans/bad.tif$' err || err "xargs line: the bad scan is not named"
sanitizer err && err "xargs line: sanitizer report"
find xscans -name '*.grey.tif' -delete
sed 's/ || { echo "failed: $1" >&2; exit 1; }//' xargs-here.sh >unsafe.sh
cmp -s unsafe.sh xargs-here.sh && err "the README's xargs line has no mapping to 1 to take away"
bash unsafe.sh >out 2>err
st=$?
[ $st = 124 ] || err "xargs line without the mapping: status $st, not 124 (the README's warning)"

# --- Many small files: pixbatch against the serial loop a user would write,
# side by side in one run. Printed, not judged: speed belongs to the
# benchmarks (bench/batch.sh), and a shared machine would make a bound here
# a verdict on its load. Every scan must still come out, each job on a
# processor of its own where there are as many.
mkdir small
for i in $(seq 1 200); do cp sample.tif "small/s$i.tif"; done
cores=$(nproc)
now() { date +%s.%N; }
mkdir serial
t0=$(now)
for f in small/*.tif; do pixdoc -o "serial/${f#small/}.pdf" "$f" || echo "serial: $f failed"; done
t1=$(now)
bash "$PIXBATCH" small parallel 2>err || err "small files: pixbatch status $?: $(tail -3 err)"
t2=$(now)
[ "$(find parallel -name '*.pdf' | wc -l)" = 200 ] || err "small files: not 200 PDFs"
for f in serial/*.pdf; do
  cmp -s <(grep -av 'CreationDate\|ModDate\|/ID' "$f") \
    <(grep -av 'CreationDate\|ModDate\|/ID' "parallel/${f#serial/}") ||
    { err "small files: ${f#serial/} differs from the serial loop's"; break; }
done
awk -v a="$t0" -v b="$t1" -v c="$t2" -v n="$cores" \
  'BEGIN { printf "200 small scans on %d cores: serial loop %.2f s, pixbatch %.2f s\n", n, b - a, c - b }'

# --- Where each job runs: a stand-in pixdoc writes the processors it may
# use. One each while there are no more jobs than processors, all of them
# beyond that.
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
if command -v taskset >/dev/null && [ "$cores" -gt 1 ]; then
  mkdir stub pin
  printf '%s\n' '#!/bin/sh' \
    'sed -n "s/^Cpus_allowed_list:[[:space:]]*//p" /proc/self/status >"$2"' >stub/pixdoc
  chmod +x stub/pixdoc
  for i in 1 2 3 4; do cp sample.tif "pin/p$i.tif"; done
  PATH="$WORK/stub:$PATH" bash "$PIXBATCH" -j 2 pin pinned 2>err || err "pinned: pixbatch status $?: $(tail -3 err)"
  PATH="$WORK/stub:$PATH" bash "$PIXBATCH" -j $((cores + 1)) pin spread 2>err ||
    err "more jobs than processors: pixbatch status $?: $(tail -3 err)"
  for i in 1 2 3 4; do
    grep -qx '[0-9][0-9]*' "pinned/p$i.tif.pdf" 2>/dev/null ||
      err "pinned: p$i ran on $(cat "pinned/p$i.tif.pdf" 2>/dev/null), not on one processor"
    [ "$(cat "spread/p$i.tif.pdf" 2>/dev/null)" = "$allowed" ] ||
      err "more jobs than processors: p$i ran on $(cat "spread/p$i.tif.pdf" 2>/dev/null), not on $allowed"
  done
fi

[ $fail = 0 ] && echo "batch: every check passed"
exit $fail
