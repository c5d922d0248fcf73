#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The cost of several parts in one grid: a scene of K closed spheres (each
# about TRIANGLES triangles, laid out on a lattice through the unit cube)
# written as one run of K parts (--add) against K runs of one part each,
# the same grid (--bounds 0,0,0,1,1,1 --resolution RESOLUTION, npy): wall
# seconds and peak resident set of the parts run, the sum of the single
# runs' wall seconds and the largest single run's peak, and the ratio of
# the times, best of REPEAT. RADIUS is a sphere's radius in lattice cells:
# 0.4 (the default) keeps the spheres apart, above 0.5 each crosses its
# neighbours, and the parts run pays for the finer trees where their
# surfaces meet.
#   PARTS="2 8 32"  RESOLUTION=128  TRIANGLES=20000  RADIUS=0.4  THREADS (default: every processor)  REPEAT=3
#   SOLIDCAST_BENCH_DIR: where models and grids go (default build/bench-parts)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${SOLIDCAST_BENCH_DIR:-$root/build/bench-parts}"
counts="${PARTS:-2 8 32}"
resolution="${RESOLUTION:-128}"
triangles="${TRIANGLES:-20000}"
radius="${RADIUS:-0.4}"
threads="${THREADS:-$(nproc)}"
repeat="${REPEAT:-3}"
mkdir -p "$work"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j4 --target solidcast >/dev/null
solidcast="$root/build/solidcast"
grid=(--bounds 0,0,0,1,1,1 --resolution "$resolution" -j "$threads")

# K spheres on the smallest lattice of n^3 cells that holds them, one a cell.
make_scene() {
    /usr/bin/python3 - "$1" "$triangles" "$2" "$radius" <<'PY'
import math, sys
k, triangles, scene, radius = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
n = 1
while n ** 3 < k:
    n += 1
segments = max(8, int(math.sqrt(triangles / 2)))
rings = max(4, triangles // (2 * segments))
for part in range(k):
    cx, cy, cz = [(i + 0.5) / n for i in (part % n, part // n % n, part // (n * n))]
    r = radius / n
    v = [(cx, cy, cz + r)]
    for i in range(1, rings):
        t = math.pi * i / rings
        for j in range(segments):
            p = 2 * math.pi * j / segments
            v.append((cx + r * math.sin(t) * math.cos(p), cy + r * math.sin(t) * math.sin(p), cz + r * math.cos(t)))
    v.append((cx, cy, cz - r))
    last = len(v)
    f = [(1, 2 + j, 2 + (j + 1) % segments) for j in range(segments)]
    for i in range(rings - 2):
        for j in range(segments):
            a = 2 + i * segments + j
            b = 2 + i * segments + (j + 1) % segments
            f += [(a, a + segments, b + segments), (a, b + segments, b)]
    base = 2 + (rings - 2) * segments
    f += [(base + j, last, base + (j + 1) % segments) for j in range(segments)]
    with open("%s_%d.obj" % (scene, part), "w") as out:
        out.writelines("v %.7f %.7f %.7f\n" % p for p in v)
        out.writelines("f %d %d %d\n" % t for t in f)
PY
}

# Wall seconds and peak KB of one command.
timed() {
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt"
    cat "$work/time.txt"
}

echo "grid ${resolution}^3 (npy, u8), spheres of about $triangles triangles, radius $radius cells, $threads threads, best of $repeat"
printf "%6s %12s %10s %14s %12s %8s\n" parts "one run (s)" "peak MB" "K runs (s)" "1 run MB" ratio
for k in $counts; do
    scene="$work/scene${radius}_${k}"
    [ -f "${scene}_0.obj" ] || make_scene "$k" "$scene"
    files=("${scene}_0.obj")
    for ((p = 1; p < k; ++p)); do files+=(--add "${scene}_$p.obj"); done
    bestParts="" bestPeak="" bestSingles="" singlePeak=0
    for _ in $(seq "$repeat"); do
        read -r wall peak < <(timed "$solidcast" "${files[@]}" "${grid[@]}" -o "$work/parts.npy")
        singles=0
        for ((p = 0; p < k; ++p)); do
            read -r one onePeak < <(timed "$solidcast" "${scene}_$p.obj" "${grid[@]}" -o "$work/one.npy")
            singles="$(awk -v a="$singles" -v b="$one" 'BEGIN { print a + b }')"
            if [ "$onePeak" -gt "$singlePeak" ]; then singlePeak="$onePeak"; fi
        done
        if [ -z "$bestParts" ] || awk -v a="$wall" -v b="$bestParts" 'BEGIN { exit !(a < b) }'; then
            bestParts="$wall" bestPeak="$peak"
        fi
        if [ -z "$bestSingles" ] || awk -v a="$singles" -v b="$bestSingles" 'BEGIN { exit !(a < b) }'; then
            bestSingles="$singles"
        fi
    done
    awk -v k="$k" -v a="$bestParts" -v m="$bestPeak" -v b="$bestSingles" -v s="$singlePeak" \
        'BEGIN { printf "%6d %12.2f %10.0f %14.2f %12.0f %8.2f\n", k, a, m / 1024, b, s / 1024, a / b }'
done
