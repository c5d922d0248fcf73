#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds solidcast and voxelizes the bundled example at depth 7 (128^3) into
# output.grid in the current directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" --build-only
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DSOLIDCAST_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target solidcast >/dev/null
"$root/build/solidcast" "$root/examples/torus.obj" "${1:-7}"
