#!/bin/sh
# The block engine's tests built with ThreadSanitizer in a build tree of
# their own (only the shared library code, the harness and the engine's
# test), then run; any ThreadSanitizer report fails.
#
#   tsan.sh SOURCE_DIR BUILD_DIR
#
# Exit status 77 (a skip for CTest) when this compiler cannot build a
# ThreadSanitizer program at all; every other failure is a failure.
set -u
src=$1
build=$2

probe_dir=$(mktemp -d) || exit 1
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main() { return 0; }\n' > "$probe_dir/p.cpp"
if ! c++ -fsanitize=thread "$probe_dir/p.cpp" -o "$probe_dir/p" 2>/dev/null; then
  echo "tsan.sh: this compiler cannot build with -fsanitize=thread" >&2
  exit 77
fi

# Kernels that randomise mmap with more bits than ThreadSanitizer's memory
# layout allows make every instrumented program stop at start-up; it then
# runs without address-space randomisation.
run_tsan() {
  out=$("$@" 2>&1)
  status=$?
  case $out in
    *"unexpected memory mapping"*)
      out=$(setarch "$(uname -m)" -R "$@" 2>&1)
      status=$? ;;
  esac
  printf '%s\n' "$out"
  return $status
}
if ! run_tsan "$probe_dir/p" > /dev/null; then
  echo "tsan.sh: ThreadSanitizer programs do not start on this machine" >&2
  exit 77
fi

flags="-fsanitize=thread -g -O1 -fno-omit-frame-pointer"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPIX_SANITIZE=OFF \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j 4 --target test_blockpipe > "$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log" >&2; exit 1; }

# halt_on_error: the first report ends the run with a failing status, and
# the text check below catches a report that did not.
out=$(TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
      run_tsan "$build/tests/test_blockpipe")
status=$?
printf '%s\n' "$out"
case $out in
  *"WARNING: ThreadSanitizer"*|*"ERROR: ThreadSanitizer"*)
    echo "tsan.sh: ThreadSanitizer reported" >&2
    exit 1 ;;
esac
exit $status
