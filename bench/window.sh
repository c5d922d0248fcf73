#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The cost of a window: a region of WINDOW^3 voxels of a model whose cube is
# CUBE voxels wide, against the same model voxelized whole at WINDOW^3.
#   bench/window.sh                       sphere of 1M triangles, 256^3 window of a 16384-wide cube
#   MODEL=torus:1000000 CENTRE=0.98994949,0.98994949,0 THREADS=2 REPEAT=3 bench/window.sh
# The window is centred on CENTRE (model units; the default is on the unit
# sphere's surface at 45 degrees). Each run is made REPEAT times (default 3);
# the shortest wall time and the smallest peak resident set are kept.
# Columns: the tool's own phase times (s), wall time (s) and peak resident
# set (MB, /usr/bin/time -v); the last line gives window / whole for both.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
model="${MODEL:-sphere:1000000}"
window="${WINDOW:-256}"
cube="${CUBE:-16384}"
centre="${CENTRE:-0.70710678,0.70710678,0}"
threads="${THREADS:-$(nproc)}"
repeat="${REPEAT:-3}"
dir="${SOLIDCAST_BENCH_DIR:-${TMPDIR:-/tmp}/solidcast-bench}"
build="$root/build-bench"
mkdir -p "$dir"

"$root/scripts/install-deps.sh" libbenchmark-dev time >/dev/null
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOLIDCAST_BENCH=ON -DSOLIDCAST_TESTS=OFF >/dev/null
cmake --build "$build" -j8 >/dev/null

kind="${model%%:*}"
count="${model##*:}"
obj="$dir/$kind-$count.obj"
[ -f "$obj" ] || "$build/bench/make_bench_model" "$kind" "$count" "$obj" 2>/dev/null

field() { sed -n "s/^$2 = \([0-9.]*\)s$/\1/p" "$1" | head -n1; }

# The model's box from the tool's own lines: origin and voxel size of a
# grid of 1 voxel along the longest side.
"$build/solidcast" "$obj" --resolution 1 -o "$dir/box.grid" >"$dir/box.out"
rm -f "$dir/box.grid"
read -r longest < <(sed -n 's/^voxel size = \([^ ]*\) x .*/\1/p' "$dir/box.out")
h=$(awk -v l="$longest" -v c="$cube" 'BEGIN { printf "%.17g", l / c }')
bounds=$(awk -v h="$h" -v w="$window" -v c="$centre" 'BEGIN {
  split(c, p, ",");
  printf "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g", p[1] - w * h / 2, p[2] - w * h / 2, p[3] - w * h / 2,
         p[1] + w * h / 2, p[2] + w * h / 2, p[3] + w * h / 2 }')

echo "model: $kind $count triangles, longest side $longest; threads: $threads"
echo "window: ${window}^3 voxels of $h at $centre, in a cube $cube voxels wide; whole: ${window}^3"
fmt="%-8s %-14s | %9s %9s %9s %9s | %9s %8s\n"
printf "$fmt" run grid load norm build write wall peakMB
best() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }
measure() {  # measure NAME ARGS... -> sets wall_NAME, peak_NAME
  local name="$1"; shift
  local wall="" peak="" load="" norm="" tree="" write="" grid=""
  for _ in $(seq "$repeat"); do
    /usr/bin/time -v -o "$dir/time.txt" "$build/solidcast" "$obj" "$@" -j "$threads" -o "$dir/$name.grid" \
      >"$dir/$name.out" 2>/dev/null
    local elapsed rss
    elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): \(.*\)/\1/p' "$dir/time.txt" |
              awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\)/\1/p' "$dir/time.txt")
    wall=$(best "$wall" "$elapsed")
    peak=$(best "$peak" "$rss")
    load=$(best "$load" "$(field "$dir/$name.out" "time to load obj file")")
    norm=$(best "$norm" "$(field "$dir/$name.out" "time to scale points to \[0,1\]")")
    tree=$(best "$tree" "$(field "$dir/$name.out" "time to create tree and calculate coefficients")")
    write=$(best "$write" "$(field "$dir/$name.out" "time to write grid file")")
    grid=$(sed -n 's/^grid resolution = \(.*\)/\1/p' "$dir/$name.out" | tr -d ' ')
    rm -f "$dir/$name.grid"
  done
  printf "$fmt" "$name" "$grid" "$load" "$norm" "$tree" "$write" "$wall" "$(awk -v k="$peak" 'BEGIN { printf "%.0f", k / 1024 }')"
  eval "wall_$name=$wall; peak_$name=$peak"
}
measure whole --resolution "$window"
measure window --voxel-size "$h" --bounds "$bounds"
awk -v w="$wall_window" -v W="$wall_whole" -v p="$peak_window" -v P="$peak_whole" \
  'BEGIN { printf "window / whole: time %.2f, peak memory %.2f\n", w / W, p / P }'
