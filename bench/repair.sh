#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The cost of the repair: a generated sphere of 871k triangles with a
# seventh of its faces flipped and twenty small holes, against the sound
# sphere, at 512^3: each phase's seconds from the console lines, wall time
# and peak resident set, best of REPEAT (default 3), and the damaged run's
# wall time as a ratio to the sound one's.
#   DEPTH=9  THREADS (default: every processor)  TRIANGLES=871000
#   SOLIDCAST_BENCH_DIR: where models and grids go (default build/bench-repair)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${SOLIDCAST_BENCH_DIR:-$root/build/bench-repair}"
depth="${DEPTH:-9}"
threads="${THREADS:-$(nproc)}"
triangles="${TRIANGLES:-871000}"
repeat="${REPEAT:-3}"
mkdir -p "$work"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j6 --target solidcast >/dev/null
g++ -O2 -std=c++17 "$root/bench/make_bench_model.cpp" -o "$work/make_bench_model"
solidcast="$root/build/solidcast"
[ -f "$work/sound.obj" ] || "$work/make_bench_model" sphere "$triangles" "$work/sound.obj"
[ -f "$work/damaged.obj" ] || "$work/make_bench_model" damaged "$triangles" "$work/damaged.obj"

# The best of repeat runs: wall seconds, peak MB, and the phases' seconds.
best() {
    local model="$1" bestWall="" line=""
    for _ in $(seq "$repeat"); do
        /usr/bin/time -f "%e %M" -o "$work/time.txt" "$solidcast" "$work/$model.obj" "$depth" -j "$threads" \
            -o "$work/$model.grid" --report "$work/$model.json" >"$work/out.txt" 2>"$work/err.txt"
        local wall peak phases
        read -r wall peak <"$work/time.txt"
        phases="$(grep -o '= [0-9.]*s' "$work/out.txt" | tr -d '=s ' | tr '\n' ' ')"
        if [ -z "$bestWall" ] || awk -v a="$wall" -v b="$bestWall" 'BEGIN { exit !(a < b) }'; then
            bestWall="$wall"
            line="$(printf "%-8s %8.2f %8.0f   %s" "$model" "$wall" "$((peak / 1024))" "$phases")"
        fi
    done
    echo "$line"
    echo "$bestWall" >"$work/$model.wall"
}

echo "grid $((1 << depth))^3, $threads threads, best of $repeat"
printf "%-8s %8s %8s   %s\n" model wall peakMB "load normalise build write (s)"
best sound
best damaged
sed -n 's/^solidcast: repaired: /  repaired: /p' "$work/err.txt"
awk -v a="$(cat "$work/damaged.wall")" -v b="$(cat "$work/sound.wall")" 'BEGIN { printf "damaged / sound: %.2f\n", a / b }'
# Outside the holes the damaged grid is the sound one's.
cmp -l "$work/sound.grid" "$work/damaged.grid" | wc -l | awk '{ print "voxels that differ: " $1 }'
