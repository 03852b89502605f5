# The command of every AFL target, shared by fuzz.sh and replay.sh: sourced
# with TARGET and SHM (a name prefix for outputs in /dev/shm) set, it sets
# prog and the positional parameters, @@ standing for the input file.
case $TARGET in
  pixcopy) prog=pixcopy; set -- @@ "$SHM.tif" ;;
  pixcopy-lzw) prog=pixcopy; set -- -c lzw:2 -t -w 16 -l 16 @@ "$SHM.tif" ;;
  pixcopy-sep) prog=pixcopy; set -- -p separate -c zip @@ "$SHM.tif" ;;
  pixdoc) prog=pixdoc; set -- -o "$SHM.pdf" @@ ;;
  pixdoc-nz) prog=pixdoc; set -- -n -z -o "$SHM.pdf" @@ ;;
  pixdesc-d) prog=pixdesc; set -- -d @@ ;;
  pixdesc-rd) prog=pixdesc; set -- -r -d @@ ;;
  pixdiff) prog=pixdiff; set -- @@ @@ ;;
  pixtagedit) prog=pixtagedit; set -- -s ImageDescription fuzz -s XResolution 300 @@ ;;
  pixburst) prog=pixburst; set -- @@ "$SHM-" ;;
  pixccittpost) prog=pixccittpost; set -- @@ ;;
  thumbnail | pixquant | pixhalftone | pixgray | pixtruecolor | pixluma | pixflatten)
    prog=$TARGET; set -- @@ "$SHM.tif" ;;
  pixquant-fC16) prog=pixquant; set -- -f -C 16 @@ "$SHM.tif" ;;
  pixluma-h2v2) prog=pixluma; set -- -h 2 -v 2 @@ "$SHM.tif" ;;
  pixflatten-b) prog=pixflatten; set -- -b @@ "$SHM.tif" ;;
  pixtrim-crop) prog=pixtrim; set -- -X 20 -Y 12 -E right @@ "$SHM.tif" ;;
  pixtrim-rot) prog=pixtrim; set -- -R 90 -F hor @@ "$SHM.tif" ;;
  pixpost-l1) prog=pixpost; set -- -1 -a -O "$SHM.ps" @@ ;;
  pixpost-l3) prog=pixpost; set -- -3 -a -O "$SHM.ps" @@ ;;
  *) echo "fuzz.sh: no target for $TARGET" >&2; exit 2 ;;
esac
