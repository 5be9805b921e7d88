#!/usr/bin/env bash
# Installs the packages, then builds and runs every test: the full Debug build
# in build/debug and the sanitizer build of the library tests in build/asan.
# Both run even when the first fails; the exit status reports either failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash tools/install-deps.sh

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
