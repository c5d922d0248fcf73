#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each over its
# seed corpus in tests/fuzz for SOLIDCAST_FUZZ_SECONDS seconds (default 30;
# 0 only replays the corpus). Any crash, sanitizer report, leak, timeout or
# memory blow-up fails the script; the input that caused it is saved in
# build-fuzz/findings/ and belongs, once fixed, in the corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${SOLIDCAST_FUZZ_SECONDS:-30}"
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSOLIDCAST_FUZZ=ON -DSOLIDCAST_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_obj fuzz_geometry fuzz_ply fuzz_off fuzz_gltf fuzz_threemf fuzz_template fuzz_manifest

limit=(-max_total_time="$seconds")
[ "$seconds" -eq 0 ] && limit=(-runs=0)
mkdir -p "$build/findings"
for target in obj geometry ply off gltf threemf template manifest; do
  # New inputs go to the scratch corpus first named; the committed seeds stay as they are.
  scratch="$build/corpus_$target"
  mkdir -p "$scratch"
  echo "fuzz_$target: ${seconds}s"
  dict=()
  [ -f "$root/tests/fuzz/$target.dict" ] && dict=(-dict="$root/tests/fuzz/$target.dict")
  log="$build/fuzz_$target.log"
  # The glTF and 3MF inputs are larger, and JSON or XML nested deeper than
  # the readers take needs room to be written.
  length=8192
  case "$target" in gltf | threemf) length=65536 ;; esac
  if ! ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/fuzz_$target" "${limit[@]}" "${dict[@]}" -max_len="$length" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$scratch" "$root/tests/fuzz/corpus_$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$target: FAILED (full log: $log; inputs in $build/findings/)"
    exit 1
  fi
  # The closing statistics: executions, coverage, features.
  grep -E '^#[0-9]+[[:space:]]+DONE|^Done ' "$log" | sed "s/^/  /"
done
