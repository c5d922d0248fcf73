#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The output formats at one depth: the write phase of each format and type
# against the write limit of a file of its voxels' size and against the grid
# file's write, each measured in the same minute (see bench/README.md).
#   bench/formats.sh                       sphere of 1M triangles, depth 10, every processor
#   DEPTH=8 MODEL=torus:1000000 THREADS=2 REPEAT=3 ROWS="nii.gz:u8 vti:f32:z" bench/formats.sh
# A row is FORMAT:TYPE[:z], z for --compress. Each row runs the grid file
# and the format in turn, REPEAT times (default 3), and keeps the shortest
# write of each; outputs are deleted after each run.
#
# Columns: write = the tool's "time to write grid file"; limit = one memset
# of a fresh mapped file of the uncompressed voxels (and the grid's 12 bytes);
# xwrite = write / limit; MB = the file's size; grid = the grid file's write
# in the same turns; /grid = write / grid. On a machine shared with other
# work the limits move by a factor of two from one minute to the next; the
# paired /grid column moves least.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
depth="${DEPTH:-10}"
threads="${THREADS:-$(nproc)}"
repeat="${REPEAT:-3}"
model="${MODEL:-sphere:1000000}"
rows="${ROWS:-grid:u8 raw:u8 npy:u8 nrrd:u8 nii:u8 mha:u8 mhd:u8 vti:u8 nii.gz:u8 nrrd:u8:z vti:u8:z binvox:u8
raw:u16 nii:u16 vti:u16 nii.gz:u16 raw:f32 nii:f32 vti:f32 nii.gz:f32 vti:f32:z}"
models="${SOLIDCAST_BENCH_DIR:-${TMPDIR:-/tmp}/solidcast-bench}"
dir="$models/formats"
build="$root/build-bench"
mkdir -p "$dir"

"$root/scripts/install-deps.sh" libbenchmark-dev >/dev/null
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOLIDCAST_BENCH=ON -DSOLIDCAST_TESTS=OFF >/dev/null
cmake --build "$build" -j8 >/dev/null

kind="${model%%:*}"; count="${model##*:}"
obj="$models/$kind-$count.obj"
[ -s "$obj" ] || "$build/bench/make_bench_model" "$kind" "$count" "$obj" 2>/dev/null
side=$((1 << depth))
least() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
limit_for() {  # the better of two writes of that many bytes, after the disk has caught up
  local best=""
  for _ in 1 2; do
    sync
    best="$(least "$best" "$("$build/bench/limits" write "$dir/limit.out" "$1" | sed -n 's/^seconds //p')")"
  done
  echo "$best"
}
write_time() {  # write_time FILE ARGS...: runs the tool, prints its write time, leaves the size in size.txt
  local file="$1"
  shift
  sync
  "$build/solidcast" "$obj" "$depth" -j "$threads" -o "$file" "$@" >"$dir/run.out"
  size="$(stat -c %s "$file")"
  case "$file" in *.mhd) size=$((size + $(stat -c %s "${file%.mhd}.raw"))); rm -f "${file%.mhd}.raw" ;; esac
  rm -f "$file"
  echo "$size" >"$dir/size.txt"
  sed -n 's/^time to write grid file = \([0-9.]*\)s$/\1/p' "$dir/run.out"
}

echo "model: $kind-$count, depth: $depth, processors: $(nproc), threads: $threads, load: $(cut -d' ' -f1-3 /proc/loadavg)"
fmt="%-8s %-4s %-4s | %9s %9s %6s | %9s | %9s %6s\n"
printf "$fmt" format type zip write limit xwrite MB grid /grid
for row in $rows; do
  IFS=: read -r format type zip <<<"$row"
  args=(--format "$format")
  [ "$format" = binvox ] || args+=(--type "$type")
  [ "${zip:-}" = z ] && args+=(--compress)
  element=1; [ "$type" = u16 ] && element=2; [ "$type" = f32 ] && element=4
  write=""; grid=""
  for _ in $(seq "$repeat"); do
    grid="$(least "$grid" "$(write_time "$dir/pair.grid")")"
    write="$(least "$write" "$(write_time "$dir/out.$format" "${args[@]}")")"
  done
  size="$(cat "$dir/size.txt")"
  limit="$(limit_for $((side * side * side * element + 12)))"
  printf "$fmt" "$format" "$type" "${zip:--}" "$write" "$limit" "$(ratio "$write" "$limit")" \
    "$(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1048576 }')" "$grid" "$(ratio "$write" "$grid")"
done
rm -f "$dir/limit.out" "$dir/run.out" "$dir/size.txt"
