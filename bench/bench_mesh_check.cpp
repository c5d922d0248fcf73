// SPDX-License-Identifier: Apache-2.0
// What the closed-mesh check costs next to the load it is part of, on a UV
// sphere of about a million triangles, as OBJ text and as binary STL.
//   bench_mesh_check [SEGMENTS [THREADS]]   (default 1000: 1,000,000 triangles; 1 thread)
// Prints the best of five of each and the check's share of the load phase.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "platform/platform.h"

namespace {

// Threads of the load and the check: the second argument.
int32_t benchThreads = 1;

struct Sphere {
    std::vector<Vec3> vertices;
    std::vector<Triangle> faces;
};

Sphere makeSphere(int segments) {
    const int rings = segments / 2 + 1;
    const double pi = 3.14159265358979323846;
    Sphere s;
    s.vertices.push_back({0.0f, 0.0f, -1.0f});
    for (int r = 1; r < rings; ++r) {
        double theta = pi * r / rings - pi / 2;
        for (int k = 0; k < segments; ++k) {
            double phi = 2 * pi * k / segments;
            s.vertices.push_back({static_cast<float>(std::cos(theta) * std::cos(phi)),
                                  static_cast<float>(std::cos(theta) * std::sin(phi)),
                                  static_cast<float>(std::sin(theta))});
        }
    }
    s.vertices.push_back({0.0f, 0.0f, 1.0f});
    const int top = static_cast<int>(s.vertices.size()) - 1;
    auto ring = [&](int r, int k) { return 1 + (r - 1) * segments + (k % segments); };
    for (int k = 0; k < segments; ++k) s.faces.push_back({0, ring(1, k + 1), ring(1, k)});
    for (int r = 1; r + 1 < rings; ++r) {
        for (int k = 0; k < segments; ++k) {
            s.faces.push_back({ring(r, k), ring(r, k + 1), ring(r + 1, k + 1)});
            s.faces.push_back({ring(r, k), ring(r + 1, k + 1), ring(r + 1, k)});
        }
    }
    for (int k = 0; k < segments; ++k) s.faces.push_back({top, ring(rings - 1, k), ring(rings - 1, k + 1)});
    return s;
}

void writeObj(const Sphere& s, const std::string& path) {
    FILE* out = fopen(path.c_str(), "w");
    for (const Vec3& v : s.vertices) fprintf(out, "v %.7f %.7f %.7f\n", v.x, v.y, v.z);
    for (const Triangle& t : s.faces) fprintf(out, "f %d %d %d\n", t.i0 + 1, t.i1 + 1, t.i2 + 1);
    fclose(out);
}

void writeBinaryStl(const Sphere& s, const std::string& path) {
    FILE* out = fopen(path.c_str(), "wb");
    char header[80] = "binary sphere";
    fwrite(header, 1, 80, out);
    uint32_t count = static_cast<uint32_t>(s.faces.size());
    fwrite(&count, 4, 1, out);  // the bench runs on little-endian machines
    for (const Triangle& t : s.faces) {
        float record[12] = {0, 0, 0};
        const Vec3* corners[3] = {&s.vertices[t.i0], &s.vertices[t.i1], &s.vertices[t.i2]};
        for (int i = 0; i < 3; ++i) {
            record[3 + 3 * i] = corners[i]->x;
            record[4 + 3 * i] = corners[i]->y;
            record[5 + 3 * i] = corners[i]->z;
        }
        fwrite(record, 4, 12, out);
        uint16_t attribute = 0;
        fwrite(&attribute, 2, 1, out);
    }
    fclose(out);
}

// Best of five: the whole load phase (with its check), the two halves of
// the fast path it makes first and the full count it makes when they do
// not find the mesh closed.
void measure(const char* label, const std::string& path) {
    double bestLoad = 1e30, bestCheck = 1e30, bestFingerprint = 1e30, bestSingle = 1e30;
    int32_t triangleCount = 0;
    for (int run = 0; run < 5; ++run) {
        VertexList vertices;
        TriangleList triangles;
        Box bounds;
        double start = 0.0;
        // The load phase as the tool times it, the check included.
        double t0 = secondsNow();
        if (readMeshFile(benchThreads, path.c_str(), &vertices, &triangles, &bounds, &start) != LoadStatus::ok) {
            fprintf(stderr, "bench: %s did not load\n", path.c_str());
            exit(1);
        }
        double t1 = secondsNow();
        // Unwelded corners (STL) take the look by position, both halves in
        // one pass: its time is the fingerprint's column.
        const bool shared = vertices.elementCount != 3 * triangles.elementCount;
        double f0 = secondsNow();
        const bool balanced = shared ? edgesLookBalanced(benchThreads, triangles)
                                     : edgesLookClosedByPosition(benchThreads, vertices, triangles);
        double f1 = secondsNow();
        if (!balanced) {
            fprintf(stderr, "bench: the fast path finds the sphere open?\n");
            exit(1);
        }
        if (f1 - f0 < bestFingerprint) bestFingerprint = f1 - f0;
        // The second half of the fast path: no edge used twice the same way.
        double s0 = secondsNow();
        const bool single = !shared || edgesAreSingle(benchThreads, triangles, vertices.elementCount);
        double s1 = secondsNow();
        if (!single) {
            fprintf(stderr, "bench: the sphere has an edge used twice the same way?\n");
            exit(1);
        }
        if (s1 - s0 < bestSingle) bestSingle = s1 - s0;
        MeshCheck check;
        double c0 = secondsNow();
        checkMesh(vertices, triangles, &check);
        double c1 = secondsNow();
        if (check.unbalancedEdges != 0) {
            fprintf(stderr, "bench: the sphere is not closed?\n");
            exit(1);
        }
        triangleCount = triangles.elementCount;
        if (t1 - t0 < bestLoad) bestLoad = t1 - t0;
        if (c1 - c0 < bestCheck) bestCheck = c1 - c0;
        freeArray(&vertices);
        freeArray(&triangles);
    }
    fprintf(stderr,
            "%-10s %9d triangles  load phase %8.4f s  fingerprint %8.4f s  single %8.4f s  count %8.4f s  "
            "(fingerprint+single)/load %5.1f %%  count/load %5.1f %%\n",
            label, triangleCount, bestLoad, bestFingerprint, bestSingle, bestCheck,
            100.0 * (bestFingerprint + bestSingle) / bestLoad, 100.0 * bestCheck / bestLoad);
}

}  // namespace

int main(int argc, char** argv) {
    int segments = argc > 1 ? atoi(argv[1]) : 1000;
    if (segments < 8) segments = 8;
    benchThreads = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 1;
    fprintf(stderr, "threads: %d\n", benchThreads);
    // The loader's console lines would drown the summary, which goes to stderr.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
    const char* base = getenv("TMPDIR");
    std::string dir = std::string(base != nullptr ? base : "/tmp");
    std::string obj = dir + "/bench-mesh-check-sphere.obj", stl = dir + "/bench-mesh-check-sphere.stl";
    Sphere sphere = makeSphere(segments);
    writeObj(sphere, obj);
    writeBinaryStl(sphere, stl);
    measure("OBJ", obj);
    measure("binary STL", stl);
    removeFile(obj.c_str());
    removeFile(stl.c_str());
    return 0;
}
