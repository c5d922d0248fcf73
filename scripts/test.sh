#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds solidcast and runs every test: an optimised build, the fuzz targets
# for a bounded time (scripts/fuzz.sh), then every test again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DSOLIDCAST_TESTS=ON
cmake --build "$root/build" -j"$jobs"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

# Fuzzing: every libFuzzer target over its seed corpus, SOLIDCAST_FUZZ_SECONDS each (default 30).
"$root/scripts/fuzz.sh"

cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLIDCAST_SANITIZE=ON -DSOLIDCAST_TESTS=ON
cmake --build "$root/build-sanitize" -j"$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j"$jobs"

