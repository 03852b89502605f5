#!/bin/bash
# Installs the build tree with cmake --install, lets bash-completion load
# each program's completion by the program's name from there, as it does on
# a user's Tab, and asks it for one completion of each program: an option,
# the words after an option, or the files of the format the program reads.
# Then every option of each usage text must be offered after a lone "-".
# Arguments: the build directory, then the names of the built programs.
set -u
BUILD=$1; shift
fail=0
err() { echo "FAIL: $*"; fail=1; }

[ -r /usr/share/bash-completion/bash_completion ] ||
  { echo "FAIL: bash-completion is not installed (scripts/install-deps.sh)"; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pixcompl-XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
cmake --install "$BUILD" --prefix "$WORK/inst" >"$WORK/log" 2>&1 || { cat "$WORK/log"; echo "FAIL: cmake --install"; exit 1; }
BIN_DIR=$WORK/inst/bin
mkdir "$WORK/files" && cd "$WORK/files" || exit 1
# Files of every format, in both cases, and a directory.
touch scan.tif SCAN2.TIFF page.pdf anim.gif pic.BMP gray.pgm sun.ras fax.g3 notes.txt
mkdir sub

# bash-completion's own loader, told to look in the installed tree first;
# complete -p then tells whether our function is bound to each program.
export BASH_COMPLETION_USER_DIR=$WORK/inst/share/bash-completion
# shellcheck disable=SC1091
. /usr/share/bash-completion/bash_completion

# What Tab offers for the command line $1 (the cursor at its end), sorted,
# one per line.
offer() {
  local line=$1
  COMP_LINE=$line COMP_POINT=${#line}
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _pixtools "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  # readline completes only the part after the last ":" (a word break), so
  # the word the user sees is that part's prefix and the reply.
  local cur=${COMP_WORDS[COMP_CWORD]} pre=
  [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]] && pre=${cur%:*}:
  local r
  for r in "${COMPREPLY[@]}"; do printf '%s%s\n' "$pre" "$r"; done | sort
}

# program | command line | what must be offered, space-separated, exactly
cases='
pixcopy|pixcopy -c |deflate g3 g4 jbig jpeg lerc lzma lzw none packbits webp zip zstd
pixtrim|pixtrim -c jpeg:|jpeg:a jpeg:r
pixdoc|pixdoc -o |page.pdf sub
pixpost|pixpost -r |180 270 90 auto
pixwalk|pixwalk |SCAN2.TIFF scan.tif sub
pixdesc|pixdesc -f |lsb2msb msb2lsb
pixdiff|pixdiff -|-l -t -z
pixtagedit|pixtagedit -s Doc|DocumentName
pixheadless|pixheadless -d s|sbyte short slong sshort
pixlzwload|pixlzwload |anim.gif sub
pixdibload|pixdibload |pic.BMP sub
pixanymapload|pixanymapload |gray.pgm sub
pixsunload|pixsunload |sub sun.ras
pixccittload|pixccittload f|fax.g3
pixquant|pixquant -c |deflate lerc lzma lzw none packbits webp zip zstd
pixhalftone|pixhalftone -c g3:2d:|g3:2d:1d g3:2d:2d g3:2d:fill
pixgray|pixgray -c |deflate jpeg lerc lzma lzw none packbits webp zip zstd
pixtruecolor|pixtruecolor -C |16 8
pixluma|pixluma -h |1 2 4
pixflatten|pixflatten -c lzw:|
pixburst|pixburst S|SCAN2.TIFF
thumbnail|thumbnail -c exp|exp exp50 exp60 exp70 exp80 exp90
pixccittpost|pixccittpost s|scan.tif sub
'
checked=" "
while IFS='|' read -r prog line want; do
  [ -n "$prog" ] || continue
  checked="$checked$prog "
  __load_completion "$prog"
  complete -p "$prog" 2>/dev/null | grep -q ' -F _pixtools ' || err "$prog: no completion bound"
  got=$(offer "$line" | tr '\n' ' ' | sed 's/ *$//')
  [ "$got" = "$want" ] || err "$prog: '$line' offers '$got', not '$want'"
done <<<"$cases"
for p in "$@"; do
  case $checked in *" $p "*) ;; *) err "$p: no completion case in this test" ;; esac
done

# Every option in the usage text and in the manual page's OPTIONS is
# offered after a lone "-". The usage lines that show options begin with a
# space and the option; the page names its options on the line after each
# .TP.
SRC=$(cd "$(dirname "$0")/../.." && pwd)
for p in "$@"; do
  usage=$("$BIN_DIR/$p" -\? </dev/null 2>&1; [ "$p" = pixtrim ] && "$BIN_DIR/$p" -h 2>&1)
  offered=" $(offer "$p -" | tr '\n' ' ') "
  for o in $(printf '%s\n' "$usage" | sed -n 's/^ \{1,2\}\(-[A-Za-z0-9]\)[ :\t].*/\1/p; s/^ \(-[A-Za-z0-9]\)$/\1/p' | sort -u); do
    case $offered in *" $o "*) ;; *) err "$p: option $o of the usage text is not completed" ;; esac
  done
  for o in $(sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' "$SRC/man/$p.1" | awk '/^\.TP/ { getline; print }' |
             grep -o '\\-[A-Za-z0-9]\+' | sed 's/^\\//' | sort -u); do
    case $offered in *" $o "*) ;; *) err "$p: option $o of the manual page is not completed" ;; esac
  done
done

[ $fail = 0 ] && echo "completion: every program checked"
exit $fail
