#!/bin/bash
# Lints every manual page with both formatters a user's man may use, checks
# that each renders within 80 columns, carries the tbl hint exactly when it
# has tables and a SEE ALSO section that reaches the overview page, that
# the overview names every program, and runs the pixdiff page's script
# example on images it must tell apart.
# Arguments: the source directory, the directory of the built programs, then
# the names of the built programs.
set -u
SRC=$1 BIN=$(cd "$2" && pwd) || exit 1; shift 2
fail=0
err() { echo "FAIL: $*"; fail=1; }
for tool in mandoc groff man col; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh)"; exit 1; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pixman-XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT

# The widest line of a rendering, in characters (the renderings are UTF-8).
widest() { LC_ALL=C.UTF-8 col -bx | LC_ALL=C.UTF-8 wc -L; }

pages=("$SRC"/man/*.1 "$SRC"/man/*.7)
for page in "${pages[@]}"; do
  name=${page##*/}
  out=$(mandoc -T lint -W warning "$page" 2>&1) || err "$name: mandoc status $?"
  [ -z "$out" ] || err "$name: mandoc: $out"
  out=$(groff -ww -z -t -man "$page" 2>&1)
  [ -z "$out" ] || err "$name: groff: $out"
  # Formatted for an 80-column terminal as man-db and mandoc do it; groff
  # also warns here of a table wider than the line.
  w=$(MANWIDTH=80 MANPAGER=cat PAGER=cat man -l "$page" 2>"$WORK/err" | widest)
  [ -s "$WORK/err" ] && err "$name: man -l: $(head -3 "$WORK/err")"
  [ "$w" -le 80 ] || err "$name: man -l renders a line of $w columns"
  w=$(mandoc -T utf8 -O width=80 "$page" | widest)
  [ "$w" -le 80 ] || err "$name: mandoc renders a line of $w columns"

  if grep -q '^\.TS' "$page"; then
    [ "$(head -n 1 "$page")" = "'\\\" t" ] || err "$name: tables without the tbl hint on its first line"
  fi
  grep -q '^\.SH SEE ALSO' "$page" || err "$name: no SEE ALSO"
  case $name in
    *.1) sed -n '/^\.SH SEE ALSO/,/^\.SH/p' "$page" | grep -q 'pixtools (7)' || err "$name: SEE ALSO lacks pixtools(7)" ;;
  esac
done

# The overview names every program in its list and refers to its page.
overview=$SRC/man/pixtools.7
for p in "$@"; do
  grep -q "^$p	T{" "$overview" || err "pixtools.7: $p is not in the list of programs"
  grep -q "^\.BR \\\\%$p (1)" "$overview" || err "pixtools.7: no SEE ALSO entry for $p"
  [ -f "$SRC/man/$p.1" ] || err "$p has no manual page"
done

# The pixdiff example, as the page renders it, must print "same" for a
# re-encoded copy and nothing for another size or other samples, whichever
# file comes first.
example=$(mandoc -T utf8 -O width=200 "$SRC/man/pixdiff.1" | col -bx |
  awk '/^ *pixdiff -t original.tif copy.tif/ { on = 1 } on { sub(/^ +/, ""); print } on && /echo same$/ { exit }')
[ -n "$example" ] || err "pixdiff.1: the script example was not found"
cd "$WORK" || exit 1
export PATH="$BIN:$PATH"
head -c 900 /dev/zero >a.raw
{ head -c 99 /dev/zero; printf '\001'; head -c 800 /dev/zero; } >b.raw
head -c 156 /dev/zero >c.raw
pixheadless -w 30 -l 30 a.raw a.tif && pixheadless -w 30 -l 30 b.raw b.tif &&
  pixheadless -w 12 -l 13 c.raw c.tif && pixcopy -c lzw a.tif lzw.tif ||
  err "fixtures for the pixdiff example"
# original copy expected-output
while read -r orig copy want; do
  cp "$orig" original.tif && cp "$copy" copy.tif
  got=$(bash -c "$example" 2>/dev/null)
  [ "$got" = "${want#-}" ] || err "pixdiff example: $orig against $copy printed '$got', not '${want#-}'"
done <<'CASES'
a.tif lzw.tif same
lzw.tif a.tif same
a.tif c.tif -
c.tif a.tif -
a.tif b.tif -
CASES

[ $fail = 0 ] && echo "manual pages: ${#pages[@]} pages checked"
exit $fail
