#!/usr/bin/env bash
# The output formats at one depth: the write phase of each format and type
# against the write limit of a file of its voxels' size, measured in the
# same run (see bench/README.md).
#   bench/formats.sh                       sphere of 1M triangles, depth 10, every processor
#   DEPTH=8 MODEL=torus:1000000 THREADS=2 REPEAT=3 ROWS="nii.gz:u8 vti:f32:z" bench/formats.sh
# A row is FORMAT:TYPE[:z], z for --compress. Each run is made REPEAT times
# (default 2) and the shortest write kept; outputs are deleted after each run.
#
# Columns: write = the tool's "time to write grid file"; limit = one memset
# of a fresh mapped file of the uncompressed voxels (and the grid's 12 bytes);
# xwrite = write / limit; MB = the file's size; /grid = write over the grid
# file's write in the same table.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
depth="${DEPTH:-10}"
threads="${THREADS:-$(nproc)}"
repeat="${REPEAT:-2}"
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
declare -A limits
limit_for() {  # the better of two writes of that many bytes, after the disk has caught up
  local bytes="$1" best=""
  if [ -z "${limits[$bytes]:-}" ]; then
    for _ in 1 2; do
      sync
      best="$(least "$best" "$("$build/bench/limits" write "$dir/limit.out" "$bytes" | sed -n 's/^seconds //p')")"
    done
    limits[$bytes]="$best"
  fi
  echo "${limits[$bytes]}"
}

echo "model: $kind-$count, depth: $depth, processors: $(nproc), threads: $threads"
fmt="%-8s %-4s %-4s | %9s %9s %6s | %9s %6s\n"
printf "$fmt" format type zip write limit xwrite MB /grid
gridWrite=""
for row in $rows; do
  IFS=: read -r format type zip <<<"$row"
  args=(--format "$format" -o "$dir/out.$format" -j "$threads")
  [ "$format" = binvox ] || args+=(--type "$type")
  [ "${zip:-}" = z ] && args+=(--compress)
  element=1; [ "$type" = u16 ] && element=2; [ "$type" = f32 ] && element=4
  bytes=$((side * side * side * element + 12))
  write=""
  for _ in $(seq "$repeat"); do
    sync
    "$build/solidcast" "$obj" "$depth" "${args[@]}" >"$dir/run.out"
    size="$(stat -c %s "$dir/out.$format")"
    [ "$format" = mhd ] && size=$((size + $(stat -c %s "$dir/out.raw")))
    rm -f "$dir/out.$format" "$dir/out.raw"
    write="$(least "$write" "$(sed -n 's/^time to write grid file = \([0-9.]*\)s$/\1/p' "$dir/run.out")")"
  done
  [ "$format" = grid ] && gridWrite="$write"
  limit="$(limit_for "$bytes")"
  printf "$fmt" "$format" "$type" "${zip:--}" "$write" "$limit" "$(ratio "$write" "$limit")" \
    "$(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1048576 }')" "$(ratio "$write" "$gridWrite")"
done
rm -f "$dir/limit.out"
