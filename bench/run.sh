#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End-to-end benchmark: builds the tool and the bench programs, makes the
# models, and prints one table of phase times against the machine's limits.
#   bench/run.sh                  every model at depth 10, 1 thread and all threads
#   DEPTH=8 MODELS="sphere:100000" THREADS=2 REPEAT=3 bench/run.sh
#   FORMAT=stl bench/run.sh       the models as binary STL (stl-ascii, ply, ply-ascii: the others)
# Each run is made REPEAT times (default 2) and the shortest time of each
# phase is kept, as the machine may be shared.
# Models are written to $SOLIDCAST_BENCH_DIR (default: a folder under /tmp)
# and kept there for the next run; grids are deleted after each run.
#
# Columns: load, norm, build, write are the tool's own console timings in
# seconds; xread = load / read limit (one memchr pass over the mapped input
# counting line feeds); xwrite = write / write limit (one memset of a fresh
# mapped file of the grid's size); /1T = that phase's time over the
# single-threaded run's; peak = maximum resident set (/usr/bin/time -v);
# target = (64 B per node + 32 B per leaf + the two lists) * 1.1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
depth="${DEPTH:-10}"
threads="${THREADS:-$(nproc)}"
repeat="${REPEAT:-2}"
models="${MODELS:-sphere:10000 sphere:100000 sphere:1000000 sphere:4000000 torus:1000000 parts:2000}"
format="${FORMAT:-obj}"
dir="${SOLIDCAST_BENCH_DIR:-${TMPDIR:-/tmp}/solidcast-bench}"
build="$root/build-bench"
mkdir -p "$dir"

"$root/scripts/install-deps.sh" libbenchmark-dev time >/dev/null
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOLIDCAST_BENCH=ON -DSOLIDCAST_TESTS=OFF >/dev/null
cmake --build "$build" -j8 >/dev/null

field() {  # field FILE PATTERN -> the number after "= " on the matching line
  sed -n "s/^$2 = \([0-9.]*\)s\{0,1\}$/\1/p" "$1" | head -n1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }

side=$((1 << depth))
gridBytes=$((side * side * side + 12))
echo "processors: $(nproc), threads: $threads, depth: $depth, format: $format"
fmt="%-15s %9s %3s %3s | %9s %6s | %9s | %9s | %9s %6s | %5s %5s %5s | %7s %7s | %9s %9s\n"
printf "$fmt" model triangles dep thr load xread norm build write xwrite \
  ld/1T bd/1T wr/1T peakMB targetMB nodes leaves
for entry in $models; do
  kind="${entry%%:*}"; count="${entry##*:}"
  obj="$dir/$kind-$count.obj"
  [ -s "$obj" ] || "$build/bench/make_bench_model" "$kind" "$count" "$obj" 2>/dev/null
  if [ "$format" != obj ]; then
    converted="$dir/$kind-$count.$format"
    [ -s "$converted" ] || "$build/bench/convert_model" "$obj" "$converted" "$format"
    obj="$converted"
  fi
  # The better of two passes: the first may have to fetch the file from disk.
  readLimit="$("$build/bench/limits" read "$obj" | sed -n 's/^seconds //p')"
  readLimit="$(least "$readLimit" "$("$build/bench/limits" read "$obj" | sed -n 's/^seconds //p')")"
  # The disk is shared: the write limit is the better of two tries, each
  # after the dirty pages of earlier runs have gone to disk.
  sync
  writeLimit="$("$build/bench/limits" write "$dir/limit.grid" "$gridBytes" | sed -n 's/^seconds //p')"
  sync
  again="$("$build/bench/limits" write "$dir/limit.grid" "$gridBytes" | sed -n 's/^seconds //p')"
  writeLimit="$(awk -v a="$writeLimit" -v b="$again" 'BEGIN { print (b < a ? b : a) }')"
  stats="$("$build/bench/tree_stats" "$obj" "$depth" | tail -n1)"
  nodes="$(echo "$stats" | awk '{print $2}')"; leaves="$(echo "$stats" | awk '{print $4}')"
  base_load=""; base_build=""; base_write=""
  for t in 1 $threads; do
    out="$dir/run.out"; err="$dir/run.err"
    load=""; norm=""; bld=""; wr=""; peak=""
    for _ in $(seq "$repeat"); do
      sync
      /usr/bin/time -v "$build/solidcast" -j "$t" -o "$dir/out.grid" "$obj" "$depth" >"$out" 2>"$err"
      rm -f "$dir/out.grid"
      load="$(least "$load" "$(field "$out" "time to load obj file")")"
      norm="$(least "$norm" "$(field "$out" "time to scale points to \[0,1\]")")"
      bld="$(least "$bld" "$(field "$out" "time to create tree and calculate coefficients")")"
      wr="$(least "$wr" "$(field "$out" "time to write grid file")")"
      peak="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$err")"
    done
    tris="$(sed -n 's/^\([0-9]*\) triangles and \([0-9]*\) vertices in model$/\1/p' "$out")"
    verts="$(sed -n 's/^\([0-9]*\) triangles and \([0-9]*\) vertices in model$/\2/p' "$out")"
    [ -n "$base_load" ] || { base_load="$load"; base_build="$bld"; base_write="$wr"; }
    target="$(awk -v n="$nodes" -v l="$leaves" -v v="$verts" -v f="$tris" 'BEGIN {
      vc = 1000000; while (vc < v) vc *= 2; tc = 2000000; while (tc < f) tc *= 2;
      printf "%.0f", (n * 64 + l * 32 + vc * 12 + tc * 12) * 1.1 / 1048576 }')"
    printf "$fmt" "$kind-$count" "$tris" "$depth" "$t" "$load" "$(ratio "$load" "$readLimit")" "$norm" "$bld" \
      "$wr" "$(ratio "$wr" "$writeLimit")" "$(ratio "$load" "$base_load")" "$(ratio "$bld" "$base_build")" \
      "$(ratio "$wr" "$base_write")" "$((peak / 1024))" "$target" "$nodes" "$leaves"
    [ "$t" = "$threads" ] && break
  done
  printf "%-15s limits: read %ss, write %ss (%s bytes)\n" "" "$readLimit" "$writeLimit" "$gridBytes"
done
