#!/bin/sh
# Installs, from Debian's packages, what building and testing the suite
# needs: compiler and build tools, the TIFF library, GoogleTest, the
# independent readers the tests check outputs with, the two manual-page
# formatters and man-db that the page lint renders with, bash-completion for
# the completion test, lintian for the package test, and GDAL for the
# georeferencing checks. Installs only what is missing, so a prepared
# machine goes straight on.
set -eu
PKGS="g++ cmake make pkg-config libtiff-dev libgtest-dev
  python3 python3-tifffile python3-numpy python3-pil
  qpdf poppler-utils mupdf-tools ghostscript netpbm graphicsmagick
  libimage-exiftool-perl dpkg-dev
  mandoc groff man-db bsdextrautils bash-completion lintian
  gdal-bin python3-gdal"
[ "${PIX_BENCH:-0}" = 1 ] && PKGS="$PKGS libvips-tools img2pdf hyperfine time imagemagick-6.q16"

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
