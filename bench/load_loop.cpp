// SPDX-License-Identifier: Apache-2.0
// The load alone, again and again in one process, so that two builds can be
// compared in the same minutes without the rest of a run between loads:
//   load_loop FILE THREADS ROUNDS
// Each round maps and reads FILE as the tool does (the reader, the mesh
// check, the lists in fresh memory) and frees the lists. Prints the best
// and the median round in seconds, and each round's time in order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mesh/mesh.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: load_loop FILE THREADS ROUNDS\n");
        return 2;
    }
    const int32_t threads = atoi(argv[2]);
    const int rounds = atoi(argv[3]);
    std::vector<double> seconds;
    for (int r = 0; r < rounds; ++r) {
        VertexList vertices;
        TriangleList triangles;
        Box bounds;
        double start = 0;
        const double before = secondsNow();
        if (readMeshFile(threads, argv[1], &vertices, &triangles, &bounds, &start) != LoadStatus::ok) return 1;
        seconds.push_back(secondsNow() - before);
        freeArray(&vertices);
        freeArray(&triangles);
    }
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    fprintf(stderr, "best %.4f median %.4f\n", sorted.front(), sorted[sorted.size() / 2]);
    for (double s : seconds) fprintf(stderr, "%.4f\n", s);
    return 0;
}
