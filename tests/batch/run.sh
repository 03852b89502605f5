#!/bin/bash
# Runs the README's batch recipes, exactly as the README gives them, over a
# folder of generated multi-page scans with one damaged file among them.
# Arguments: the source directory and the directory of the built programs.
set -u
SRC=$1 BIN=$2
fail=0
err() { echo "FAIL: $*"; fail=1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pixbatch-XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
export PATH="$BIN:$PATH" HOME="${HOME:-$WORK}"

# The fenced block that follows a marker line of the README.
block() {
  awk -v m="<!-- $1:" 'index($0, m) == 1 { on = 1; next }
    on == 1 && /^```/ { on = 2; next }
    on == 2 && /^```/ { exit }
    on == 2 { print }' "$SRC/README.md"
}
block batch-local >"$WORK/local.sh"
block batch-xargs >"$WORK/xargs-tail.sh"
[ -s "$WORK/local.sh" ] && [ -s "$WORK/xargs-tail.sh" ] || { echo "FAIL: recipes not found in the README"; exit 1; }
# The xargs recipe takes the functions of the local one and replaces its run.
sed -n '1,/^export -f/p' "$WORK/local.sh" | cat - "$WORK/xargs-tail.sh" >"$WORK/xargs.sh"

cd "$WORK" || exit 1
mkdir -p "scans/2026/jan" "scans/with space"
/usr/bin/python3 "$SRC/scripts/make-sample.py" scans/one.tif || exit 1
cp scans/one.tif scans/2026/two.tif
cp scans/one.tif scans/2026/jan/three.tif
cp scans/one.tif "scans/with space/four five.tif"
head -c 1000 scans/one.tif >scans/2026/damaged.tif
good_pdfs() { printf '%s\n' pdf/one.pdf pdf/2026/two.pdf pdf/2026/jan/three.pdf "pdf/with space/four five.pdf"; }

check_outputs() {  # $1: which recipe
  good_pdfs | while IFS= read -r p; do
    if [ ! -f "$p" ]; then echo "FAIL: $1: no $p"; continue; fi
    qpdf --check "$p" >/dev/null 2>&1 || echo "FAIL: $1: qpdf rejects $p"
  done >"$WORK/problems"
  [ -s "$WORK/problems" ] && { cat "$WORK/problems"; fail=1; }
  [ -e pdf/2026/damaged.pdf ] && err "$1: a PDF was left for the damaged scan"
  find pdf -name '*.part' | grep -q . && err "$1: partial files left behind"
  grep -q 'AddressSanitizer\|runtime error:' "$WORK/stderr" && err "$1: sanitizer report"
  return 0
}

bash local.sh >"$WORK/stdout" 2>"$WORK/stderr"
st=$?
[ $st = 1 ] && echo "local recipe: status 1 (one failed file)" || err "local recipe: status $st, not 1"
check_outputs "local recipe"
awk -F'\t' 'NR > 1 && $7 != 0' batch.log | grep -q 'damaged\.tif' || err "the job log does not name the damaged scan as failed"
[ "$(awk -F'\t' 'NR > 1 && $7 != 0' batch.log | wc -l)" = 1 ] || err "the job log shows other failures: $(cat batch.log)"
grep -q '^failed: 2026/damaged.tif$' "$WORK/stderr" || err "the recipe does not list the damaged scan: $(cat "$WORK/stderr")"

# A second run converts only what is still to do.
bash local.sh >"$WORK/stdout" 2>"$WORK/stderr"
st=$?
[ $st = 1 ] || err "second run: status $st, not 1"
[ "$(tail -n +2 batch.log | wc -l)" = 1 ] || err "second run did not skip the converted scans: $(cat batch.log)"

rm -rf pdf
bash xargs.sh >"$WORK/stdout" 2>"$WORK/stderr"
st=$?
[ $st = 123 ] && echo "xargs recipe: status 123" || err "xargs recipe: status $st, not 123"
check_outputs "xargs recipe"
grep -q '^failed: 2026/damaged.tif$' "$WORK/stderr" || err "the xargs recipe does not name the damaged scan"

[ $fail = 0 ] && echo "batch recipes: every check passed"
exit $fail
