// SPDX-License-Identifier: Apache-2.0
// Tiny library calls, one after another in one process: a UV sphere of
// RINGS rings (4 RINGS^2 - 4 RINGS triangles) in memory, voxelised at DEPTH
// into an array on one thread, CALLS calls a round; prints each round's
// calls per second and the best. Only the public header is used, so that
// two builds of the library can be compared in the same minutes.
//   library_calls [RINGS [DEPTH [CALLS [ROUNDS]]]]   (default 6 5 2000 5)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "solidcast/solidcast.h"

int main(int argc, char** argv) {
    const int rings = argc > 1 ? atoi(argv[1]) : 6;
    const int depth = argc > 2 ? atoi(argv[2]) : 5;
    const int calls = argc > 3 ? atoi(argv[3]) : 2000;
    const int rounds = argc > 4 ? atoi(argv[4]) : 5;
    if (rings < 2 || calls < 1 || rounds < 1) {
        fprintf(stderr, "usage: library_calls [RINGS >= 2 [DEPTH [CALLS [ROUNDS]]]]\n");
        return 2;
    }
    // Poles and rings of 2 RINGS points, centred in the unit cube, wound outward.
    const double pi = 3.14159265358979323846;
    const int segments = 2 * rings;
    std::vector<float> xyz = {0.5f, 0.5f, 0.02f};
    for (int i = 1; i < rings; ++i) {
        const double theta = pi * i / rings - pi / 2;
        for (int j = 0; j < segments; ++j) {
            const double phi = 2 * pi * j / segments;
            xyz.insert(xyz.end(), {static_cast<float>(0.5 + 0.48 * std::cos(theta) * std::cos(phi)),
                                   static_cast<float>(0.5 + 0.48 * std::cos(theta) * std::sin(phi)),
                                   static_cast<float>(0.5 + 0.48 * std::sin(theta))});
        }
    }
    xyz.insert(xyz.end(), {0.5f, 0.5f, 0.98f});
    const int64_t north = static_cast<int64_t>(xyz.size() / 3) - 1;
    auto at = [&](int ring, int j) { return static_cast<int64_t>(1 + (ring - 1) * segments + (j % segments)); };
    std::vector<int64_t> corners;
    for (int j = 0; j < segments; ++j) corners.insert(corners.end(), {0, at(1, j + 1), at(1, j)});
    for (int i = 1; i + 1 < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            corners.insert(corners.end(), {at(i, j), at(i, j + 1), at(i + 1, j + 1)});
            corners.insert(corners.end(), {at(i, j), at(i + 1, j + 1), at(i + 1, j)});
        }
    }
    for (int j = 0; j < segments; ++j) corners.insert(corners.end(), {north, at(rings - 1, j), at(rings - 1, j + 1)});
    solidcast::Mesh mesh;
    mesh.vertices = xyz.data();
    mesh.vertexCount = static_cast<int64_t>(xyz.size() / 3);
    mesh.triangles = corners.data();
    mesh.triangleCount = static_cast<int64_t>(corners.size() / 3);
    solidcast::Options options;
    options.depth = depth;
    options.threads = 1;
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int call = 0; call < calls; ++call) {
            solidcast::Result result = solidcast::voxeliseMesh(mesh, options);
            if (result.status != solidcast::Status::ok) {
                fprintf(stderr, "library_calls: %s\n", result.message.c_str());
                return 1;
            }
            solidcast::freeGrid(&result.grid);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = calls / seconds;
        best = rate > best ? rate : best;
        printf("round %d: %.1f calls/s\n", round + 1, rate);
    }
    printf("%lld triangles at depth %d: best %.1f calls/s\n", static_cast<long long>(mesh.triangleCount), depth, best);
    return 0;
}
