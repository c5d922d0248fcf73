#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What an OME-Zarr image of every level costs beside its finest level
# alone: the same grid (about 1000^3 in the model's units) written as a Zarr
# array and as an image of levels 0 to K (the default: down to 64 voxels a
# side), on 2 threads (taskset on processors 0 and 1) and on every
# processor; best of REPEAT runs each, wall time of the whole run and of
# its write phase, and the ratio image / array.
#   RESOLUTION=1000  MODELS="sphere torus"  REPEAT=3  LEVELS="" (--levels K)
#   SOLIDCAST_BENCH_DIR: where models and outputs go (default build/bench-pyramid)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${SOLIDCAST_BENCH_DIR:-$root/build/bench-pyramid}"
resolution="${RESOLUTION:-1000}"
models="${MODELS:-sphere torus}"
repeat="${REPEAT:-3}"
levels="${LEVELS:-}"
all="$(nproc)"
mkdir -p "$work"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j6 --target solidcast >/dev/null
g++ -O2 -std=c++17 "$root/bench/make_bench_model.cpp" -o "$work/make_bench_model"
solidcast="$root/build/solidcast"

# "wall write" seconds of the best of $repeat runs of one command.
best() {
    local best_wall="" best_write=""
    for _ in $(seq "$repeat"); do
        rm -rf "$out"
        local start end lines
        start=$(date +%s.%N)
        lines=$("$@")
        end=$(date +%s.%N)
        local wall write
        wall=$(echo "$end - $start" | bc)
        write=$(echo "$lines" | sed -n 's/^time to write grid file = \([0-9.]*\)s$/\1/p')
        if [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc)" = 1 ]; then best_wall=$wall; fi
        if [ -z "$best_write" ] || [ "$(echo "$write < $best_write" | bc)" = 1 ]; then best_write=$write; fi
    done
    echo "$best_wall $best_write"
}

printf "%-7s %-8s %-7s %9s %9s %9s %9s\n" model threads run wall write wallx writex
for model in $models; do
    obj="$work/$model.obj"
    [ -f "$obj" ] || "$work/make_bench_model" "$model" 871000 "$obj" >/dev/null
    for threads in 2 "$all"; do
        pin=()
        [ "$threads" = 2 ] && pin=(taskset -c 0,1)
        out="$work/array.zarr"
        read -r wall0 write0 < <(best "${pin[@]}" "$solidcast" "$obj" --resolution "$resolution" -j "$threads" -o "$out")
        printf "%-7s %-8s %-7s %9.3f %9.3f\n" "$model" "$threads" array "$wall0" "$write0"
        out="$work/image.ome.zarr"
        read -r wall1 write1 < <(best "${pin[@]}" "$solidcast" "$obj" --resolution "$resolution" -j "$threads" \
                                      ${levels:+--levels "$levels"} -o "$out")
        printf "%-7s %-8s %-7s %9.3f %9.3f %9.3f %9.3f\n" "$model" "$threads" image "$wall1" "$write1" \
            "$(echo "$wall1 / $wall0" | bc -l)" "$(echo "$write1 / $write0" | bc -l)"
        rm -rf "$work/array.zarr" "$work/image.ome.zarr"
    done
done
