#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Throughput on a data set: COUNT generated meshes (default 1000) of 2k to
# 50k triangles (spheres and tori, sizes drawn with a fixed seed), voxelised
# at 64^3 and 128^3 by one batch process (solidcast --batch) against one
# process per mesh, run one after another (each on every processor) and side
# by side (xargs -P, one thread each). Prints meshes per second.
#   bench/throughput.sh                        on every processor
#   taskset -c 0,1 bench/throughput.sh         as a 2-core machine would
#   COUNT=200 DEPTHS="6" MODES="batch" bench/throughput.sh   (batch, turn, side)
# Meshes are made once under $SOLIDCAST_BENCH_DIR (default: a folder under
# /tmp); grids go to $SOLIDCAST_BENCH_OUT (default /dev/shm, so that the disk
# does not set the pace) and are deleted after each run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${COUNT:-1000}"
depths="${DEPTHS:-6 7}"
modes="${MODES:-batch turn side}"
dir="${SOLIDCAST_BENCH_DIR:-${TMPDIR:-/tmp}/solidcast-bench}/dataset-$count"
out="${SOLIDCAST_BENCH_OUT:-/dev/shm}/solidcast-throughput-$$"
build="$root/build"
cores="$(nproc)"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target solidcast make_example_model >/dev/null
# The model maker of the benchmarks.
c++ -O2 -o "$build/make_bench_model" "$root/bench/make_bench_model.cpp"
tool="$build/solidcast"

mkdir -p "$dir" "$out"
trap 'rm -rf "$out"' EXIT
if [ ! -f "$dir/done" ]; then
  awk -v n="$count" 'BEGIN { srand(1); for (i = 0; i < n; i++) printf "%s %d\n", (i % 2 ? "torus" : "sphere"), 2000 + int(rand() * 48001) }' \
    > "$dir/sizes"
  i=0
  while read -r shape triangles; do
    "$build/make_bench_model" "$shape" "$triangles" "$(printf '%s/m%05d.obj' "$dir" "$i")" >/dev/null 2>&1
    i=$((i + 1))
  done < "$dir/sizes"
  touch "$dir/done"
fi
triangles="$(awk '{ s += $2 } END { printf "%.0f", s / NR }' "$dir/sizes")"

now() { date +%s.%N; }
rate() { awk -v n="$count" -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", n / (b - a) }'; }

echo "meshes: $count, about $triangles triangles each on average; processors: $cores"
printf "%-8s %-34s %12s\n" "grid" "how" "meshes/s"
for depth in $depths; do
  side=$((1 << depth))
  manifest="$out/manifest.jsonl"
  lines="$out/lines"
  : > "$manifest"
  : > "$lines"
  for ((i = 0; i < count; i++)); do
    name="$(printf 'm%05d' "$i")"
    printf '{"input": "%s/%s.obj", "output": "%s/%s.grid", "depth": %d}\n' "$dir" "$name" "$out" "$name" "$depth" >> "$manifest"
    printf '%s/%s.obj %d -o %s/%s.grid -j 1\n' "$dir" "$name" "$depth" "$out" "$name" >> "$lines"
  done

  batch=0 serial=0 side_by_side=0
  if [[ " $modes " == *" batch "* ]]; then
  rm -f "$out"/*.grid
  start="$(now)"
  "$tool" --batch "$manifest" > "$out/results.jsonl"
  end="$(now)"
  batch="$(rate "$start" "$end")"
  bad="$(grep -vc '"status": "ok"' "$out/results.jsonl" || true)"
  [ "$bad" = 0 ] || { echo "throughput.sh: $bad items of the batch were not ok" >&2; exit 1; }
  printf "%-8s %-34s %12s\n" "$side^3" "one batch process" "$batch"
  fi
  if [[ " $modes " == *" turn "* ]]; then

  rm -f "$out"/*.grid
  start="$(now)"
  for ((i = 0; i < count; i++)); do
    name="$(printf 'm%05d' "$i")"
    "$tool" "$dir/$name.obj" "$depth" -o "$out/$name.grid" >/dev/null
  done
  end="$(now)"
  serial="$(rate "$start" "$end")"
  printf "%-8s %-34s %12s\n" "$side^3" "a process per mesh, in turn" "$serial"
  fi
  if [[ " $modes " == *" side "* ]]; then

  rm -f "$out"/*.grid
  start="$(now)"
  xargs -P "$cores" -L 1 "$tool" < "$lines" >/dev/null
  end="$(now)"
  side_by_side="$(rate "$start" "$end")"
  printf "%-8s %-34s %12s\n" "$side^3" "a process per mesh, $cores side by side" "$side_by_side"
  fi
  [ "$modes" = "batch turn side" ] || continue
  awk -v b="$batch" -v s="$serial" -v p="$side_by_side" -v g="$side^3" \
    'BEGIN { printf "%-8s %-34s %11.1fx %.1fx\n", g, "batch / per-process (in turn, side)", b / s, b / p }'
done
