#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An OpenVDB file of levels built in groups of slabs against one tree: the
# same grid (a generated sphere at DEPTH, --levels LEVELS) written on
# THREADS threads, first with the memory it finds, then under each of
# MEMORY's limits; wall time and peak resident set of each, best of
# REPEAT, the number of trees built, and whether the file is the one
# tree's bytes but for its UUID.
#   DEPTH=11  LEVELS=3  THREADS=4  MEMORY="400M 250M"  REPEAT=3  TRIANGLES=871000
#   SOLIDCAST_BENCH_DIR: where the model and the files go (default build/bench-vdb-levels)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${SOLIDCAST_BENCH_DIR:-$root/build/bench-vdb-levels}"
depth="${DEPTH:-11}"
levels="${LEVELS:-3}"
threads="${THREADS:-4}"
memory="${MEMORY:-400M 250M}"
repeat="${REPEAT:-3}"
triangles="${TRIANGLES:-871000}"
mkdir -p "$work"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j4 --target solidcast >/dev/null
g++ -O2 -std=c++17 "$root/bench/make_bench_model.cpp" -o "$work/make_bench_model"
solidcast="$root/build/solidcast"
obj="$work/sphere.obj"
[ -f "$obj" ] || "$work/make_bench_model" sphere "$triangles" "$obj" >/dev/null 2>&1

# "seconds kilobytes trees" of the best of $repeat runs writing $1.
best() {
    local out="$1" best_wall="" best_rss="" trees=0
    shift
    for _ in $(seq "$repeat"); do
        rm -f "$out"
        local log
        log=$(/usr/bin/time -f "measured %e %M" "$solidcast" "$obj" "$depth" -o "$out" --levels "$levels" -j "$threads" "$@" 2>&1) || true
        local wall rss
        read -r wall rss < <(echo "$log" | sed -n 's/^measured \([0-9.]*\) \([0-9]*\)$/\1 \2/p')
        trees=$(echo "$log" | grep -c "time to create tree" || true)
        if [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc)" = 1 ]; then best_wall=$wall; fi
        if [ -z "$best_rss" ] || [ "$rss" -lt "$best_rss" ]; then best_rss=$rss; fi
    done
    echo "$best_wall $best_rss $trees"
}

# The files but for the UUID every OpenVDB file holds (bytes 21 to 56).
same() { cmp -s <(head -c 21 "$1"; tail -c +58 "$1") <(head -c 21 "$2"; tail -c +58 "$2") && echo yes || echo NO; }

printf "%-9s %9s %11s %6s %5s\n" memory wall "peak MiB" trees same
read -r wall rss trees < <(best "$work/one.vdb")
printf "%-9s %9.3f %11.1f %6d %5s\n" found "$wall" "$(echo "$rss / 1024" | bc -l)" "$trees" -
for limit in $memory; do
    read -r wall rss trees < <(best "$work/groups.vdb" --memory "$limit")
    printf "%-9s %9.3f %11.1f %6d %5s\n" "$limit" "$wall" "$(echo "$rss / 1024" | bc -l)" "$trees" \
        "$(same "$work/one.vdb" "$work/groups.vdb")"
done
rm -f "$work/one.vdb" "$work/groups.vdb"
