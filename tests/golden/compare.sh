#!/bin/sh
# Compares two records made by record.sh: prints every run whose manifest
# lines differ, with a unified diff of its stderr (and of its stdout when
# that is text), and exits 0 only when no run differs.
#
#   tests/golden/compare.sh BASELINE_OUTDIR NEW_OUTDIR
#
# BASELINE_OUTDIR may also be a bare manifest file (such as
# tests/golden/baseline-manifest.txt); then no diffs of raw outputs are shown.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 BASELINE_OUTDIR NEW_OUTDIR" >&2; exit 2; }
exec /usr/bin/python3 - "$1" "$2" <<'EOF'
import difflib, os, sys
a, b = sys.argv[1], sys.argv[2]
def manifest(p):
    f = p if os.path.isfile(p) else os.path.join(p, 'manifest.txt')
    runs, order = {}, []
    for line in open(f, encoding='utf-8'):
        name, rest = line.rstrip('\n').split('\t', 1)
        if name not in runs:
            runs[name] = []
            order.append(name)
        runs[name].append(rest)
    return runs, order
ma, oa = manifest(a)
mb, ob = manifest(b)
names = oa + [n for n in ob if n not in ma]
bad = 0
LIMIT = 200
def text(d, name, stream):
    p = os.path.join(d, 'runs', name, stream)
    try:
        with open(p, 'rb') as f:
            data = f.read()
    except OSError:
        return None
    if b'\0' in data[:4096]:
        return None
    return data.decode('utf-8', 'replace').splitlines(keepends=True)
for name in names:
    la, lb = ma.get(name), mb.get(name)
    if la == lb:
        continue
    bad += 1
    print(f'=== {name}')
    if la is None or lb is None:
        print('    only in', a if lb is None else b)
        continue
    for line in difflib.unified_diff(la, lb, 'baseline', 'new', lineterm='', n=0):
        if not line.startswith(('---', '+++', '@@')):
            print('   ', line.replace('\t', ' '))
    if os.path.isdir(a):
        for stream in ('.stderr', '.stdout'):
            ta, tb = text(a, name, stream), text(b, name, stream)
            if ta is None or tb is None or ta == tb:
                continue
            diff = list(difflib.unified_diff(
                ta, tb, f'baseline/{name}/{stream}', f'new/{name}/{stream}'))
            for line in diff[:LIMIT]:
                print(line, end='' if line.endswith('\n') else '\n')
            if len(diff) > LIMIT:
                print(f'... {len(diff) - LIMIT} more diff lines')
print(f'{bad} of {len(names)} runs differ' if bad else f'all {len(names)} runs identical')
sys.exit(1 if bad else 0)
EOF
