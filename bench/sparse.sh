#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The OpenVDB and Zarr outputs against the dense grid file and against
# OpenVDB's own mesh-to-volume (bench/vdb_mesh_to_volume.cpp: a level set,
# then a fog volume of the same grid), on a generated model of 871k
# triangles: wall time and peak resident set of each run, with 2 threads
# (taskset on processors 0 and 1) and with every processor.
#   SIZES="11 12" (depths: 2048^3, 4096^3)  MODELS="sphere torus"
#   DENSE=0 leaves out the dense runs (a 4096^3 grid file is 64 GiB)
#   SOLIDCAST_BENCH_DIR: where models and outputs go (default build/bench-sparse)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${SOLIDCAST_BENCH_DIR:-$root/build/bench-sparse}"
sizes="${SIZES:-11 12}"
models="${MODELS:-sphere torus}"
dense="${DENSE:-1}"
all="$(nproc)"
mkdir -p "$work"
"$root/scripts/install-deps.sh" --build-only libopenvdb-dev
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j8 --target solidcast >/dev/null
g++ -O2 -std=c++17 "$root/bench/make_bench_model.cpp" -o "$work/make_bench_model"
g++ -O2 -std=c++17 "$root/bench/vdb_mesh_to_volume.cpp" -o "$work/vdb_mesh_to_volume" -lopenvdb -ltbb -lImath
solidcast="$root/build/solidcast"

# Wall seconds and peak MB of one command; its output is dropped.
measure() {
    if ! /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt"; then
        cat "$work/err.txt" >&2
        echo "  failed"
        return 0
    fi
    awk '{printf "%8.2f %8.0f", $1, $2 / 1024}' "$work/time.txt"
}

printf "%-7s %-6s %-8s %-11s %8s %8s %10s\n" model grid threads run wall peakMB outputMB
for model in $models; do
    obj="$work/$model.obj"
    [ -f "$obj" ] || "$work/make_bench_model" "$model" 871000 "$obj" >/dev/null
    for depth in $sizes; do
        side=$((1 << depth))
        for threads in 2 "$all"; do
            pin=()
            [ "$threads" = 2 ] && pin=(taskset -c 0,1)
            runs=(vdb zarr openvdb)
            [ "$dense" = 1 ] && runs=(dense "${runs[@]}")
            for run in "${runs[@]}"; do
                out="$work/out-$run.${run/dense/grid}"
                [ "$run" = openvdb ] && out="$work/out-openvdb.vdb"
                rm -rf "$out"
                case "$run" in
                    dense) result=$(measure "${pin[@]}" "$solidcast" "$obj" "$depth" -j "$threads" -o "$out") ;;
                    vdb) result=$(measure "${pin[@]}" "$solidcast" "$obj" "$depth" -j "$threads" -o "$out") ;;
                    zarr) result=$(measure "${pin[@]}" "$solidcast" "$obj" "$depth" -j "$threads" -o "$out") ;;
                    openvdb) result=$(measure "${pin[@]}" "$work/vdb_mesh_to_volume" "$obj" "$depth" "$threads" "$out") ;;
                esac
                size=$(du -sm "$out" 2>/dev/null | cut -f1)
                printf "%-7s %-6s %-8s %-11s %s %10s\n" "$model" "${side}^3" "$threads" "$run" "$result" "${size:-0}"
                rm -rf "$out"
            done
        done
    done
done
