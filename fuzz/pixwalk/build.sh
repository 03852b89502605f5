#!/bin/sh
# Builds the libFuzzer target pixwalk-fuzz in the current directory (not
# part of the CMake build nor of CI, which replay the seeds through the same
# harness with fuzz/replay.cpp instead). Run, for example:
#   mkdir -p corpus seeds && cp ../../tests/corpus/tiny_1x1_im.tif seeds/
#   ./pixwalk-fuzz -max_total_time=1800 -rss_limit_mb=2048 -timeout=10 \
#       -max_len=65536 -detect_leaks=0 -close_fd_mask=3 corpus seeds
set -e
here=$(cd "$(dirname "$0")" && pwd)
top=$here/../..
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
FLAGS="-std=c++20 -g -O1 -fno-omit-frame-pointer $(pkg-config --cflags libtiff-4)"
clang++ $FLAGS -fsanitize=fuzzer-no-link $SAN -I"$top/tools" -Dmain=prog_main \
    -c "$top/tools/pixwalk.cpp" -o pixwalk.fz.o
objcopy --redefine-sym exit=harness_exit pixwalk.fz.o
clang++ $FLAGS -fsanitize=fuzzer $SAN -c "$here/harness.cpp" -o harness.o
clang++ -fsanitize=fuzzer $SAN pixwalk.fz.o harness.o -o pixwalk-fuzz $(pkg-config --libs libtiff-4)
