#!/bin/sh
# The strip the package's install runs on each binary: as Debian's own
# packages are stripped (dh_strip), the symbols not needed at run time and
# the compiler's .comment and .note sections go.
exec strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
