// SPDX-License-Identifier: Apache-2.0
// Micro-benchmarks of the hot kernels: OBJ scanning (bytes/s), splitting and
// the coefficient kernel (items/s = pieces/s), synthesis (bytes/s = voxels/s).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <fcntl.h>
#include <vector>

#include "app/run.h"
#include "grid/grid.h"
#include "mesh/mesh.h"
#include "octree/octree.h"

// The context the benchmarks build in, one thread.
Context* benchContext() {
    // Created on the first call and shared by the benchmarks that need a context. Root node,
    // volume and grid size left by one are still there for the next, so each sets what it relies
    // on first.
    static Context* const context = createContext(1);
    return context;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// The tool's console lines would drown the benchmark's own table.
struct QuietStdout {
    int saved;
    QuietStdout() {
        // Text already buffered must leave before descriptor 1 is switched, or it would end up in
        // /dev/null.
        fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        // Flushes while descriptor 1 still points to /dev/null; after the dup2 the muted lines
        // would appear on the real output.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// A UV sphere of about 4 r^2 triangles, centred in the unit cube.
void makeSphere(int rings, VertexList* vertices, TriangleList* triangles) {
    // Twice as many segments as rings gives equal angular steps both ways, pi / rings. The exact
    // triangle count is 4 * rings * (rings - 1).
    int segments = 2 * rings;
    std::vector<Vec3> v;
    std::vector<Triangle> t;
    v.push_back({0.5f, 0.5f, 0.02f});
    for (int i = 1; i < rings; ++i) {
        double theta = kPi * i / rings - kPi / 2;
        for (int j = 0; j < segments; ++j) {
            double phi = 2 * kPi * j / segments;
            v.push_back({static_cast<float>(0.5 + 0.48 * std::cos(theta) * std::cos(phi)),
                         static_cast<float>(0.5 + 0.48 * std::cos(theta) * std::sin(phi)),
                         static_cast<float>(0.5 + 0.48 * std::sin(theta))});
        }
    }
    v.push_back({0.5f, 0.5f, 0.98f});
    int north = static_cast<int>(v.size()) - 1;
    // The modulo closes the seam: with 6 segments, at(2, 6) is 1 + 6 + 0 = 7, the same vertex as
    // at(2, 0). Index 0 is the south pole, hence the 1.
    auto at = [&](int ring, int j) { return 1 + (ring - 1) * segments + (j % segments); };
    // j + 1 comes before j so that the cap faces outward; the north cap has the opposite order for
    // the same reason.
    for (int j = 0; j < segments; ++j) t.push_back({0, at(1, j + 1), at(1, j)});
    for (int i = 1; i + 1 < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            // Both halves of the quad use the diagonal from (i, j) to (i + 1, j + 1), in opposite
            // directions, which keeps the surface closed.
            t.push_back({at(i, j), at(i, j + 1), at(i + 1, j + 1)});
            t.push_back({at(i, j), at(i + 1, j + 1), at(i + 1, j)});
        }
    }
    for (int j = 0; j < segments; ++j) t.push_back({north, at(rings - 1, j), at(rings - 1, j + 1)});
    setCapacity(vertices, static_cast<int32_t>(v.size()));
    setCapacity(triangles, static_cast<int32_t>(t.size()));
    for (const Vec3& p : v) append(vertices, p);
    for (const Triangle& f : t) append(triangles, f);
}

std::string sphereObjText(int rings) {
    VertexList vertices;
    TriangleList triangles;
    makeSphere(rings, &vertices, &triangles);
    std::string text;
    char line[96];
    for (int32_t i = 0; i < vertices.elementCount; ++i) {
        const Vec3& p = vertices.elements[i];
        text.append(line, static_cast<size_t>(snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", p.x, p.y, p.z)));
    }
    for (int32_t i = 0; i < triangles.elementCount; ++i) {
        const Triangle& f = triangles.elements[i];
        // OBJ counts vertices from 1, the lists from 0.
        text.append(line, static_cast<size_t>(snprintf(line, sizeof line, "f %d %d %d\n", f.i0 + 1, f.i1 + 1, f.i2 + 1)));
    }
    freeArray(&vertices);
    freeArray(&triangles);
    return text;
}

void BM_ObjScan(benchmark::State& state) {
    std::string text = sphereObjText(static_cast<int>(state.range(0)));
    char path[] = "/tmp/solidcast-bench-XXXXXX.obj";
    // The 4 is the length of ".obj": only the X's before it are replaced, and the name keeps its
    // extension.
    int fd = mkstemps(path, 4);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write the model");
        return;
    }
    close(fd);
    for (auto _ : state) {
        VertexList vertices;
        TriangleList triangles;
        Box bounds;
        double phase = 0;
        {
            // The inner block restores stdout as soon as the read is over. The switch itself falls
            // within the timed loop.
            QuietStdout quiet;
            readMeshFile(1, path, &vertices, &triangles, &bounds, &phase);
        }
        benchmark::DoNotOptimize(vertices.elements);
        freeArray(&vertices);
        freeArray(&triangles);
    }
    unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// About 99,000 and 998,000 triangles, by 4 r (r - 1).
BENCHMARK(BM_ObjScan)->Arg(158)->Arg(500)->Unit(benchmark::kMillisecond);

// Triangles of about edge in the unit cell, at fixed pseudo-random places.
std::vector<Polygon> cellTriangles(int count, float edge) {
    std::vector<Polygon> result;
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits over 2^24: a float holds them exactly, so the result is at least 0 and
        // below 1.
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int i = 0; i < count; ++i) {
        Polygon p;
        p.count = 3;
        // Leaves room for the edge: with edge 0.6 a corner starts below 0.4, and adding up to 0.6
        // stays in the unit cell.
        float x = next() * (1 - edge), y = next() * (1 - edge), z = next() * (1 - edge);
        p.vertices[0] = {x, y, z};
        p.vertices[1] = {x + edge * next(), y + edge * next(), z};
        p.vertices[2] = {x, y + edge * next(), z + edge * next()};
        result.push_back(p);
    }
    return result;
}

void BM_SplitAndKernel(benchmark::State& state) {
    std::vector<Polygon> triangles = cellTriangles(4096, 0.6f);
    float coefficients[7] = {};
    int64_t pieces = 0;
    size_t i = 0;
    for (auto _ : state) {
        // Works on a copy, since the split takes a non-const pointer and the same triangles come
        // round again. The mask wraps the index and needs the count to be a power of two: 4096 &
        // 4095 is 0.
        Polygon polygon = triangles[i++ & 4095];
        OctantPieces octants;
        splitPolygonIntoOctants(benchContext(), &polygon, &octants);
        for (int q = 0; q < 8; ++q) {
            // An octant the triangle does not reach has no piece. Skipping it keeps the rate per
            // piece really handled, not per eight octants.
            if (octants.piece[q].count == 0) continue;
            addPolygonCoefficients(coefficients, q, octants.piece[q]);
            ++pieces;
        }
    }
    // The sums pile up over the iterations and are not read otherwise; this keeps the compiler
    // from dropping the work.
    benchmark::DoNotOptimize(coefficients);
    state.SetItemsProcessed(pieces);
}
BENCHMARK(BM_SplitAndKernel);

void BM_Kernel(benchmark::State& state) {
    std::vector<Polygon> triangles = cellTriangles(4096, 0.3f);
    float coefficients[7] = {};
    size_t i = 0;
    for (auto _ : state) {
        const Polygon& p = triangles[i++ & 4095];
        // i has already moved on, so triangle 0 goes with octant 1. As 4096 is a multiple of 8,
        // each triangle meets the same octant on every pass.
        addTriangleCoefficients(coefficients, static_cast<int>(i & 7), p.vertices[0], p.vertices[1], p.vertices[2]);
    }
    benchmark::DoNotOptimize(coefficients);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Kernel);

// The whole descent of a sphere's triangles into a fresh tree each time
// (the pools never give memory back, so this is kept small).
void BM_BuildSphere(benchmark::State& state) {
    VertexList vertices;
    TriangleList triangles;
    makeSphere(static_cast<int>(state.range(0)), &vertices, &triangles);
    placeCube(benchContext(), 8);
    for (auto _ : state) {
        NodeRef ref;
        // A new root makes each build start from an empty tree instead of adding to the previous
        // one.
        benchContext()->rootNode = allocateNode(benchContext(), &ref);
        double phase = 0;
        QuietStdout quiet;
        buildTree(benchContext(), vertices, triangles, &phase);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * triangles.elementCount);
    freeArray(&vertices);
    freeArray(&triangles);
}
// The fixed 20 iterations bound the memory, as the library would otherwise choose the count
// itself. 70 rings are 19,320 triangles.
BENCHMARK(BM_BuildSphere)->Arg(70)->Unit(benchmark::kMillisecond)->Iterations(20);

// Times only the synthesis of the tree the context holds. The caller must have set the root and
// the volume and placed the cube at the same depth, because the buffer is sized from depth but the
// call uses the context's gridSize.
void synthesise(benchmark::State& state, int32_t depth) {
    std::vector<unsigned char> voxels(static_cast<size_t>(gridFileLength(1 << depth)));
    for (auto _ : state) {
        synthesiseNode(benchContext(), *benchContext()->rootNode, benchContext()->meshVolume, 0, 0, 0, benchContext()->gridSize, voxels.data());
        // Makes the compiler treat the voxels as read, so the writes of each iteration stay.
        benchmark::ClobberMemory();
    }
    // Counts one byte a voxel: depth 8 gives 2^24 = 16,777,216. The 64-bit one keeps the shift
    // from overflowing at greater depths.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << (3 * depth)));
}

void BM_SynthesisUniform(benchmark::State& state) {
    placeCube(benchContext(), 8);
    NodeRef ref;
    // A bare root with no triangles built into it, the counterpart to the sphere below.
    benchContext()->rootNode = allocateNode(benchContext(), &ref);
    benchContext()->meshVolume = 0.5f;
    synthesise(state, 8);
}
BENCHMARK(BM_SynthesisUniform)->Unit(benchmark::kMillisecond);

void BM_SynthesisSphere(benchmark::State& state) {
    VertexList vertices;
    TriangleList triangles;
    makeSphere(100, &vertices, &triangles);
    placeCube(benchContext(), 8);
    NodeRef ref;
    benchContext()->rootNode = allocateNode(benchContext(), &ref);
    double phase = 0;
    {
        QuietStdout quiet;
        buildTree(benchContext(), vertices, triangles, &phase);
    }
    // Synthesis works from the tree alone, so the lists can go before the timing starts.
    freeArray(&vertices);
    freeArray(&triangles);
    synthesise(state, 8);
}
BENCHMARK(BM_SynthesisSphere)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered by the BENCHMARK lines above.
BENCHMARK_MAIN();
