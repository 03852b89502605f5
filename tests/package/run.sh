#!/bin/sh
# Builds the Debian package from the source tree as a user would, lists it,
# extracts it and runs every program from the extracted tree with no
# arguments: each must print its usage and end with its own status.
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
cmake -S "$SRC" -B "$B" -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF -DPIX_SANITIZE=OFF >"$WORK/log" 2>&1 &&
  cmake --build "$B" -j "$(nproc 2>/dev/null || echo 2)" >>"$WORK/log" 2>&1 &&
  (cd "$B" && cpack -G DEB) >>"$WORK/log" 2>&1 || { cat "$WORK/log"; echo "FAIL: package build"; exit 1; }

version=$(sed -n 's/^project(pixtools VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
arch=$(dpkg --print-architecture)
deb=$B/pixtools_${version}_${arch}.deb
[ -n "$version" ] && [ -f "$deb" ] || { ls "$B"; echo "FAIL: no $deb"; exit 1; }

info=$(dpkg-deb -I "$deb") || err "dpkg-deb -I"
field() { printf '%s\n' "$info" | sed -n "s/^ $1: //p"; }
[ "$(field Package)" = pixtools ] || err "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || err "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || err "Architecture: $(field Architecture)"
case $(field Depends) in
  *libtiff6*) ;;
  *) err "Depends lacks libtiff6: $(field Depends)" ;;
esac
case $(field Depends) in
  *libasan*|*libubsan*) err "Depends names a sanitizer runtime: $(field Depends)" ;;
esac

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}') || err "dpkg-deb -c"
has() { printf '%s\n' "$contents" | grep -qxF "$1" || err "package lacks $1"; }
has ./usr/share/doc/pixtools/copyright
for p in "$@"; do
  has "./usr/bin/$p"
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
