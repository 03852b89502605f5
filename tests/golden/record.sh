#!/bin/sh
# Runs every line of runs.txt with the programs in BINDIR and records what
# each did in OUTDIR/manifest.txt: exit status, sha256 of stdout and stderr,
# and of every file the run left in its directory.
#
#   tests/golden/record.sh BINDIR OUTDIR
#
# OUTDIR/fixtures holds the inputs, OUTDIR/runs/NAME/ each run's files with
# its .stdout and .stderr, so a difference can be looked at directly.
# Each run starts in its own empty directory with stdin from /dev/null;
# @B@ in a run becomes BINDIR, @F@ the fixtures (as a relative path, so
# names written into outputs do not depend on OUTDIR) and @O@ the run's
# directory (also relative: ".").
set -eu
[ $# -eq 2 ] || { echo "usage: $0 BINDIR OUTDIR" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "$1" && pwd)
mkdir -p "$2"
OUT=$(cd "$2" && pwd)
PY=/usr/bin/python3
export LC_ALL=C TZ=UTC
rm -rf "$OUT/fixtures" "$OUT/runs"
"$PY" "$HERE/fixtures.py" "$OUT/fixtures"
mkdir -p "$OUT/runs"

TAB=$(printf '\t')
grep -v '^#' "$HERE/runs.txt" | grep -v '^$' | while IFS="$TAB" read -r name cmd; do
  dir=$OUT/runs/$name
  if [ -e "$dir" ]; then
    echo "record.sh: run name $name used twice" >&2
    exit 2
  fi
  mkdir "$dir"
  line=$(printf '%s' "$cmd" | sed -e "s#@B@#$BIN#g" -e "s#@F@#../../fixtures#g" -e "s#@O@#.#g")
  status=0
  (cd "$dir" && timeout 120 sh -c "$line" </dev/null >"$dir/.stdout" 2>"$dir/.stderr") || status=$?
  echo "$status" >"$dir/.status"
done

"$PY" - "$OUT" "$BIN" "$HERE/runs.txt" <<'EOF'
import hashlib, os, re, sys
out, bindir, runs = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
date = re.compile(rb'^%%CreationDate:.*$', re.M)
def digest(path, stream):
    with open(path, 'rb') as f:
        b = f.read()
    b = b.replace(bindir, b'@B@')
    if stream:
        b = b.replace(out.encode() + b'/', b'@OUT@/')
        b = re.sub(rb'/tmp/[A-Za-z0-9._-]+', b'@TMP@', b)
    b = date.sub(b'%%CreationDate: @MASKED@', b)
    return hashlib.sha256(b).hexdigest()
names = []
for line in open(runs, encoding='utf-8'):
    if line.startswith('#') or not line.strip():
        continue
    names.append(line.split('\t', 1)[0])
with open(os.path.join(out, 'manifest.txt'), 'w') as m:
    for name in names:
        d = os.path.join(out, 'runs', name)
        status = open(os.path.join(d, '.status')).read().strip()
        m.write(f'{name}\tstatus\t{status}\n')
        m.write(f'{name}\tstdout\t{digest(os.path.join(d, ".stdout"), True)}\n')
        m.write(f'{name}\tstderr\t{digest(os.path.join(d, ".stderr"), True)}\n')
        files = []
        for root, dirs, fs in os.walk(d):
            for f in fs:
                rel = os.path.relpath(os.path.join(root, f), d)
                if rel not in ('.stdout', '.stderr', '.status'):
                    files.append(rel)
        for rel in sorted(files):
            m.write(f'{name}\tfile {rel}\t{digest(os.path.join(d, rel), False)}\n')
print(f'{len(names)} runs recorded in {out}/manifest.txt')
EOF
