#!/usr/bin/env bash
# Installs the packages, then builds and runs every test: the full Debug build
# in build/debug, the Debian package made from it and run from a scratch root
# (tools/package-check.sh), and the sanitizer build of the library tests in
# build/asan. All run even when one fails; the exit status reports any failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash tools/install-deps.sh run build test

# Configure, build once and run the tests of one build directory.
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j2 --output-junit "$PWD/$dir/test-results.xml"
}

status=0
run_suite build/debug -DCMAKE_BUILD_TYPE=Debug || status=1
# The package holds the Debug build's program: what is checked is what gets
# installed and how it runs there, and a third build would cost CI its time.
bash tools/package-check.sh build/debug || status=1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tools/lsan.supp}
run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DLUMASTAMP_SANITIZE=ON -DLUMASTAMP_LIBRARY_ONLY=ON || status=1

echo
for dir in build/debug build/asan; do
  echo "test results: $PWD/$dir/test-results.xml (log: $PWD/$dir/Testing/Temporary/LastTest.log)"
done
if [ "$status" -eq 0 ]; then echo "all tests passed"; else echo "some tests FAILED (see above)"; fi
exit "$status"
