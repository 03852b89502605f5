#!/bin/sh
# Builds the Debian package from the source tree as a packager would
# (packaging/build-deb.sh), runs lintian on it, checks the hardening of every
# binary and the files an archive expects (copyright, changelog, manual
# pages, completion), extracts it and runs every program from the extracted
# tree with no arguments: each must print its usage and end with its own
# status.
# Arguments: the source directory, then the names of the built programs.
set -u
SRC=$1; shift
fail=0
err() { echo "FAIL: $*"; fail=1; }

# The status each program ends with when it is given nothing to do.
expected_status() {
  case $1 in
    pixdoc|pixccittload) echo 1 ;;
    pixcopy|pixwalk|pixdesc|pixdiff|pixtagedit|pixheadless|pixlzwload|pixdibload|pixanymapload|pixsunload) echo 255 ;;
    pixtrim|pixpost|pixquant|pixhalftone|pixgray|pixtruecolor|pixluma|pixflatten|thumbnail) echo 255 ;;
    pixburst) echo 253 ;;
    # It reads a TIFF from standard input when no file is named, and an
    # empty input prints no page.
    pixccittpost) echo 1 ;;
    *) echo unknown ;;
  esac
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pixpkg-XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
B=$WORK/build
JOBS=${JOBS:-4} sh "$SRC/packaging/build-deb.sh" "$B" >"$WORK/log" 2>&1 ||
  { cat "$WORK/log"; echo "FAIL: package build"; exit 1; }

upstream=$(sed -n 's/^project(pixtools VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
release=$(sed -n 's/^set(PIX_DEB_RELEASE \([0-9][0-9]*\))$/\1/p' "$SRC/packaging/package.cmake")
version=$upstream-$release
arch=$(dpkg --print-architecture)
deb=$B/pixtools_${version}_${arch}.deb
[ -n "$upstream" ] && [ -n "$release" ] && [ -f "$deb" ] || { ls "$B"; echo "FAIL: no $deb"; exit 1; }

# What an archive would refuse or frown on: no error and no warning.
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$WORK/lintian" 2>&1
  grep -E '^[EW]: ' "$WORK/lintian" && err "lintian reports errors or warnings"
else
  err "lintian is not installed (scripts/install-deps.sh)"
fi

info=$(dpkg-deb -I "$deb") || err "dpkg-deb -I"
field() { printf '%s\n' "$info" | sed -n "s/^ $1: //p"; }
[ "$(field Package)" = pixtools ] || err "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || err "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || err "Architecture: $(field Architecture)"
case $(field Depends) in
  *libtiff6*) ;;
  *) err "Depends lacks libtiff6: $(field Depends)" ;;
esac
maintainer=$(sed -n 's/^set(PIX_MAINTAINER "\(.*\)")$/\1/p' "$SRC/packaging/package.cmake")
[ -n "$maintainer" ] && [ "$(field Maintainer)" = "$maintainer" ] || err "Maintainer: $(field Maintainer), not $maintainer"
# A summary and a long description, every line of it within 80 columns.
dpkg-deb -f "$deb" Description >"$WORK/description"
[ "$(wc -l <"$WORK/description")" -ge 3 ] || err "no long description: $(cat "$WORK/description")"
[ "$(wc -L <"$WORK/description")" -le 80 ] || err "a description line is longer than 80 columns"
case $(field Depends) in
  *libasan*|*libubsan*) err "Depends names a sanitizer runtime: $(field Depends)" ;;
esac

contents=$(dpkg-deb -c "$deb" | sed 's/ -> .*//' | awk '{print $NF}') || err "dpkg-deb -c"
has() { printf '%s\n' "$contents" | grep -qxF "$1" || err "package lacks $1"; }
has ./usr/share/doc/pixtools/copyright
has ./usr/share/doc/pixtools/changelog.Debian.gz
has ./usr/share/doc/pixtools/examples/pixbatch
has ./usr/share/man/man7/pixtools.7.gz
has ./usr/share/bash-completion/completions/pixtools
for p in "$@"; do
  has "./usr/bin/$p"
  has "./usr/share/bash-completion/completions/$p"
  [ -f "$SRC/man/$p.1" ] && has "./usr/share/man/man1/$p.1.gz"
done
if printf '%s\n' "$contents" | grep -q '^\./usr/share/man/man1/.*\.1$'; then
  err "uncompressed manual pages in the package"
fi

ROOT=$WORK/root
dpkg-deb -x "$deb" "$ROOT" || err "dpkg-deb -x"
for page in "$ROOT"/usr/share/man/man1/*.1.gz; do
  [ -e "$page" ] || continue
  gzip -t "$page" || err "$page is not a valid gzip file"
  # Scripts rely on the statuses, so every page tables them.
  gzip -dc "$page" | grep -q '^\.SH EXIT STATUS' || err "$page has no EXIT STATUS section"
done
# The copyright file is machine-readable and grants the terms of LICENSE.
copyright=$ROOT/usr/share/doc/pixtools/copyright
head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
  err "the copyright file is not in the machine-readable format"
grep -q '^License: Expat$' "$copyright" || err "the copyright file does not name the Expat (MIT) licence"
# the stand-alone License paragraph, its text unindented
awk 'on; /^License: Expat$/ && last == "" { on = 1 } { last = $0 }' "$copyright" | sed 's/^ //; s/^\.$//' >"$WORK/terms"
sed -n '/^Permission/,$p' "$SRC/LICENSE" | cmp -s - "$WORK/terms" || err "the copyright file's terms differ from LICENSE"
gzip -dc "$ROOT/usr/share/doc/pixtools/changelog.Debian.gz" | head -n 1 | grep -q "^pixtools ($version) " ||
  err "the changelog's first entry is not version $version"

# The distribution's hardening in every binary: read-only relocations bound
# at start, position-independent, stack protector and fortified calls.
for p in "$@"; do
  b=$ROOT/usr/bin/$p
  readelf -lW "$b" | grep -q GNU_RELRO || err "$p: no RELRO"
  readelf -dW "$b" | grep -q 'BIND_NOW' || err "$p: not bound at start (BIND_NOW)"
  readelf -hW "$b" | grep -q 'DYN (' || err "$p: not position-independent"
  readelf --dyn-syms -W "$b" | grep -q '__stack_chk_fail' || err "$p: no stack protector"
  readelf --dyn-syms -W "$b" | grep -q '__[a-z]*_chk@' || err "$p: no fortified calls"
done

for p in "$@"; do
  want=$(expected_status "$p")
  [ "$want" = unknown ] && { err "$p: no expected status in this test's table"; continue; }
  # No arguments at all; standard input is empty so that a program that
  # would read it ends at once.
  timeout 20 "$ROOT/usr/bin/$p" </dev/null >"$WORK/out" 2>"$WORK/err"
  got=$?
  [ "$got" = "$want" ] || err "$p with no arguments: status $got, not $want"
  [ "$p" = pixccittpost ] && continue
  grep -qi 'usage' "$WORK/out" "$WORK/err" || grep -q "$p" "$WORK/err" ||
    err "$p with no arguments printed no usage: $(head -c 200 "$WORK/err")"
done
[ $fail = 0 ] && echo "package $deb: every check passed"
exit $fail
