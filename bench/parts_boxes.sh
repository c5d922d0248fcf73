#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A scene of many parts apart: K^3 boxes on a lattice in the unit cube, one
# OBJ object each, split by object (--parts object) into f32 channels at
# 2^DEPTH voxels a side, written as npy, nii.gz and zarr (chunks of CHUNK):
# wall seconds, peak resident set and size of each output, and for zarr
# the chunk files written.
#   K=10  DEPTH=6  ZARR_DEPTH=7  CHUNK=32  THREADS=4
#   SOLIDCAST_BENCH_DIR: where the model and outputs go (default build/bench-parts-boxes)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${SOLIDCAST_BENCH_DIR:-$root/build/bench-parts-boxes}"
k="${K:-10}"
depth="${DEPTH:-6}"
zarrDepth="${ZARR_DEPTH:-7}"
chunk="${CHUNK:-32}"
threads="${THREADS:-4}"
mkdir -p "$work"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j4 --target solidcast >/dev/null
solidcast="$root/build/solidcast"
model="$work/boxes$k.obj"
/usr/bin/python3 - "$k" "$model" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
with open(path, "w") as out:
    for b in range(n ** 3):
        at = (b % n, b // n % n, b // (n * n))
        out.write("o box%d\n" % b)
        for c in range(8):
            out.write("v %.7f %.7f %.7f\n" % tuple((at[a] + (0.8 if c >> a & 1 else 0.2)) / n for a in range(3)))
        for f in faces:
            q = [8 * b + 1 + v for v in f]
            out.write("f %d %d %d\nf %d %d %d\n" % (q[0], q[1], q[2], q[0], q[2], q[3]))
PY
printf "%-8s %6s %10s %10s %12s %8s\n" output depth "wall (s)" "peak MB" "size (KB)" chunks
for output in npy nii.gz zarr; do
    d="$depth"
    extra=()
    if [ "$output" = zarr ]; then d="$zarrDepth"; extra=(--chunk "$chunk"); fi
    path="$work/parts.$output"
    rm -rf "$path"
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$solidcast" "$model" "$d" 0 --parts object --type f32 \
        -j "$threads" "${extra[@]}" -o "$path" >/dev/null
    read -r wall peak <"$work/time.txt"
    size="$(du -sk "$path" | cut -f1)"
    chunks="-"
    if [ "$output" = zarr ]; then chunks="$(find "$path" -type f ! -name '.*' | wc -l)"; fi
    printf "%-8s %6s %10s %10.0f %12s %8s\n" "$output" "$d" "$wall" "$((peak / 1024))" "$size" "$chunks"
    rm -rf "$path"
done
