#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, build-fuzz/) and runs them one after
# the other, each for SECONDS (default 180): tools/fuzz.sh [SECONDS] [NAME...]
# (names: bmp ico pcx gif tiff jpeg png jpeg2000 dicom wmf emf webp heif raw detect,
# and the codecs fed directly: lzw fax splice).
# New crash, leak, timeout and out-of-memory inputs are copied into
# fuzz/regressions/<name>/ under their hash; the inputs that reached new code
# stay in build-fuzz/fuzz-work/<name>/corpus for the next run. Files other programs
# write (fuzz/make_seeds.sh, made once into build-fuzz/extra-seeds) are seeds too;
# FUZZ_EXTRA_SEEDS=DIR uses DIR/<name>/ instead. Each harness gets its format's
# dictionary (fuzz/dict/<name>.dict; all of them for detect). FUZZ_FORK=N runs N
# processes that carry on past a finding. Ends with a table of the final
# statistics of every run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=180
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
all=(bmp ico pcx gif tiff jpeg png jpeg2000 dicom wmf emf webp heif raw detect lzw fax splice)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")

# Only fuzzing needs clang and its fuzzer runtime; the test command does not.
bash tools/install-deps.sh run build test clang libclang-rt-14-dev

build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMASTAMP_LIBRARY_ONLY=ON -DLUMASTAMP_FUZZ=ON
fi
if ! ninja -C "$build" -j"${FUZZ_JOBS:-2}" "${names[@]/#/fuzz_}"; then
  for name in "${names[@]}"; do [ -x "$build/fuzz/fuzz_$name" ] || exit 1; done
  echo "fuzz.sh: the build failed; running the harnesses built before" >&2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tools/lsan.supp}
export QT_QPA_PLATFORM=offscreen

if [ -z "${FUZZ_EXTRA_SEEDS:-}" ]; then
  FUZZ_EXTRA_SEEDS=$build/extra-seeds
  [ -d "$FUZZ_EXTRA_SEEDS" ] || sh fuzz/make_seeds.sh "$FUZZ_EXTRA_SEEDS"
fi
fork=()
[ -n "${FUZZ_FORK:-}" ] && fork=(-fork="$FUZZ_FORK" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)

summary=()
for name in "${names[@]}"; do
  work=$build/fuzz-work/$name
  mkdir -p "$work/corpus" "$work/artifacts" "fuzz/regressions/$name"
  seeds=()
  while IFS= read -r dir; do [ -e "$dir" ] && seeds+=("$dir"); done < "$build/fuzz/fuzz_$name.seeds"
  # Files other programs wrote reach code our own fixtures do not.
  if [ "$name" = detect ]; then
    [ -d "$FUZZ_EXTRA_SEEDS" ] && seeds+=("$FUZZ_EXTRA_SEEDS")
    cat fuzz/dict/*.dict > "$work/all.dict"
    dict=(-dict="$work/all.dict")
  else
    [ -d "$FUZZ_EXTRA_SEEDS/$name" ] && seeds+=("$FUZZ_EXTRA_SEEDS/$name")
    dict=()
    [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
    # The splicer reads JPEG files.
    if [ "$name" = splice ]; then
      dict=(-dict=fuzz/dict/jpeg.dict)
      [ -d "$FUZZ_EXTRA_SEEDS/jpeg" ] && seeds+=("$FUZZ_EXTRA_SEEDS/jpeg")
    fi
  fi
  echo "== fuzz_$name for ${seconds}s (seeds: ${seeds[*]})"
  status=0
  "$build/fuzz/fuzz_$name" "$work/corpus" "${seeds[@]}" "${dict[@]}" "${fork[@]}" \
    -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 -max_len=262144 \
    -artifact_prefix="$work/artifacts/" > "$work/log.txt" 2>&1 || status=$?
  found=0
  for artifact in "$work"/artifacts/*; do
    [ -f "$artifact" ] || continue
    kind=$(basename "$artifact"); kind=${kind%%-*}
    cp "$artifact" "fuzz/regressions/$name/$kind-$(sha1sum "$artifact" | cut -c1-40)"
    rm "$artifact"
    found=$((found + 1))
  done
  stat() { grep -o "$1: *[0-9]*" "$work/log.txt" | tail -1 | grep -o '[0-9]*$' || echo "?"; }
  cov=$(grep -oE '(DONE|pulse|NEW|REDUCE|INITED) +cov: [0-9]+ ft: [0-9]+' "$work/log.txt" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || echo "cov: ? ft: ?")
  summary+=("$(printf '%-9s %6ss  runs %-10s exec/s %-6s %-22s rss %-5sMB  exit %-3s found %s' "$name" "$seconds" \
    "$(stat stat::number_of_executed_units)" "$(stat stat::average_exec_per_sec)" "$cov" \
    "$(stat stat::peak_rss_mb)" "$status" "$found")")
  echo "${summary[-1]}"
  [ "$found" -eq 0 ] || grep -m3 -E '^(==[0-9]+==ERROR|SUMMARY)|runtime error' "$work/log.txt" || true
done

echo
echo "fuzz summary (logs in $build/fuzz-work/<name>/log.txt):"
printf '%s\n' "${summary[@]}"
