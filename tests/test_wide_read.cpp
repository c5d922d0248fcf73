// SPDX-License-Identifier: Apache-2.0
// Binary PLY and STL read sixteen records at a time give what reading one
// record at a time gives: the same lists, bounds (to the sign of a zero),
// the mesh check's fingerprints, looks and keys, and the same refusals,
// whatever the thread count and wherever in a sixteen a fault or an odd
// face falls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mesh/edge_sketch.h"
#include "mesh/mesh.h"
#include "mesh/wide_read.h"
#include "mesh_writers.h"
#include "platform/report.h"

namespace {

// What a reader gave: its status and messages, the lists' bytes and the
// bounds' bits, and the sum of its runs' fingerprints.
struct Lists {
    LoadStatus status;
    std::string messages;
    std::vector<unsigned char> vertexBytes, triangleBytes;
    std::array<uint32_t, 6> boundBits;
    uint64_t fingerprint = 0;
};

// Runs read (which returns its status) with its messages kept, the wide
// reads on or off, and fills out from what it read.
template <typename Read>
void readLists(bool wide, Lists* out, Read read) {
    setWideReads(wide);
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    clearBounds(&bounds);
    Report report;
    Report* before = bindReport(&report);
    out->status = read(&vertices, &triangles, &bounds);
    bindReport(before);
    out->messages = report.message;
    for (const std::string& warning : report.info.warnings) out->messages += "\nwarning: " + warning;
    if (out->status == LoadStatus::ok) {
        const auto* v = reinterpret_cast<const unsigned char*>(vertices.elements);
        const auto* t = reinterpret_cast<const unsigned char*>(triangles.elements);
        out->vertexBytes.assign(v, v + static_cast<size_t>(vertices.elementCount) * sizeof(Vec3));
        out->triangleBytes.assign(t, t + static_cast<size_t>(triangles.elementCount) * sizeof(Triangle));
    }
    const float values[6] = {bounds.min.x, bounds.min.y, bounds.min.z, bounds.max.x, bounds.max.y, bounds.max.z};
    memcpy(out->boundBits.data(), values, sizeof values);
    freeArray(&vertices);
    freeArray(&triangles);
    setWideReads(true);
}

// One record at a time and sixteen at a time read the same.
void expectSameLists(const Lists& one, const Lists& wide, LoadStatus status) {
    EXPECT_EQ(one.status, status) << one.messages;
    EXPECT_EQ(wide.status, one.status);
    EXPECT_EQ(wide.messages, one.messages);
    EXPECT_EQ(wide.vertexBytes, one.vertexBytes);
    EXPECT_EQ(wide.triangleBytes, one.triangleBytes);
    if (status != LoadStatus::ok) return;
    EXPECT_EQ(wide.boundBits, one.boundBits);
    EXPECT_EQ(wide.fingerprint, one.fingerprint);
}

struct Reading : Lists {
    int32_t runCount = 0;
    bool upwardMade = false, edgesSingle = false;
};

Reading readPly(const std::string& ply, int32_t threads, bool wide) {
    Reading r;
    EdgeSketch sketch;
    readLists(wide, &r, [&](VertexList* vertices, TriangleList* triangles, Box* bounds) {
        ModelUnit unit;
        const MeshInput input{"m.ply", reinterpret_cast<const unsigned char*>(ply.data()), ply.size(), false, false,
                              threads, &sketch};
        return readPlyInput(input, vertices, triangles, bounds, &unit);
    });
    r.runCount = sketch.runCount;
    for (int32_t k = 0; k < sketch.runCount && k < kMaxSketchRuns; ++k) r.fingerprint += sketch.runs[k].fingerprint;
    r.upwardMade = sketch.upwardMade;
    r.edgesSingle = sketch.edgesSingle;
    freeEdgeSketch(&sketch);
    return r;
}

}  // namespace

TEST(WideReads, BinaryPlyReadsAsOneRecordAtATime) {
    if (!wideReadsAvailable()) GTEST_SKIP() << "this processor has no wide reads";
    const TestMesh sphere = sphereMesh(1.0, 300, 450);  // 269,100 faces: several runs
    const PolyMesh closed = polygonsOf(sphere);
    const int n = static_cast<int>(closed.vertices.size());
    // Sixteen records from the start of the faces are one wide read: faults
    // and odd faces at its first, middle and last record, and at the end.
    PolyMesh missing = closed, repeated = closed, degenerate = closed, quad = closed, badIndex = closed,
             lastBad = closed, notFinite = closed, zeros = closed, longEdges = closed;
    missing.faces.erase(missing.faces.begin() + 70001);
    repeated.faces.push_back(closed.faces[5000]);
    repeated.faces.push_back({closed.faces[5000][0], closed.faces[5000][2], closed.faces[5000][1]});
    degenerate.faces[160007] = {3, 3, 9};
    quad.faces[200015].push_back(quad.faces[200016][2]);
    badIndex.faces[96008][1] = n;
    lastBad.faces.back()[2] = n + 1;
    notFinite.vertices[40009][2] = NAN;
    // Bounds of zero, the first zero met negative on one axis and positive
    // on another, within a sixteen and after it.
    for (size_t i = 0; i < zeros.vertices.size(); ++i) {
        auto& v = zeros.vertices[i];
        v[0] = i < 20 ? 0.25 : std::max(v[0], 0.0);
        v[2] = i < 20 ? -0.25 : std::min(v[2], 0.0);
    }
    zeros.vertices[3][0] = -0.0;
    zeros.vertices[20][2] = 0.0;
    zeros.vertices[21][2] = -0.0;
    // Vertices swapped with far ones: edges too long for a slot.
    for (int v = 0; v < 2000; v += 7) {
        for (auto& face : longEdges.faces) {
            for (int& corner : face) corner = corner == v ? n - 1 - v : corner == n - 1 - v ? v : corner;
        }
    }
    const struct {
        const char* label;
        const PolyMesh* mesh;
        LoadStatus status;
    } kCases[] = {
        {"closed", &closed, LoadStatus::ok},         {"a face missing", &missing, LoadStatus::ok},
        {"a face twice", &repeated, LoadStatus::ok}, {"a degenerate face", &degenerate, LoadStatus::ok},
        {"four corners", &quad, LoadStatus::ok},     {"index out of range", &badIndex, LoadStatus::failed},
        {"last index", &lastBad, LoadStatus::failed}, {"not finite", &notFinite, LoadStatus::failed},
        {"zero bounds", &zeros, LoadStatus::ok},     {"long edges", &longEdges, LoadStatus::ok},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string ply = toPly(*c.mesh);
        for (int32_t threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            const Reading one = readPly(ply, threads, false);
            const Reading wide = readPly(ply, threads, true);
            expectSameLists(one, wide, c.status);
            if (c.status != LoadStatus::ok) continue;
            EXPECT_EQ(wide.runCount, one.runCount);
            EXPECT_EQ(wide.upwardMade, one.upwardMade);
            EXPECT_EQ(wide.edgesSingle, one.edgesSingle);
        }
    }
    // The cases put both ways to the test.
    const Reading zeroBounds = readPly(toPly(zeros), 1, true);
    EXPECT_EQ(zeroBounds.boundBits[0], 0x80000000u);  // -0, met first
    EXPECT_EQ(zeroBounds.boundBits[5], 0u);
    EXPECT_NE(readPly(toPly(missing), 2, true).fingerprint, 0u);
    EXPECT_FALSE(readPly(toPly(repeated), 2, true).edgesSingle);
    EXPECT_TRUE(readPly(toPly(closed), 2, true).edgesSingle);
}

namespace {

struct StlReading : Lists {
    std::vector<uint64_t> keys;  // every run's buckets in turn, each its count then its keys
    bool closed = false;
};

StlReading readStl(const std::string& stl, int32_t threads, bool wide) {
    StlReading r;
    EdgeSketch sketch;
    readLists(wide, &r, [&](VertexList* vertices, TriangleList* triangles, Box* bounds) {
        return readStlContent(threads, "m.stl", reinterpret_cast<const unsigned char*>(stl.data()), stl.size(), vertices,
                              triangles, bounds, &sketch);
    });
    if (r.status == LoadStatus::ok) {
        for (int32_t k = 0; k < sketch.runCount; ++k) {
            const EdgeSketchRun& run = sketch.runs[k];
            r.fingerprint += run.fingerprint;
            for (uint64_t b = 0; b < (uint64_t{1} << sketch.bucketBits); ++b) {
                r.keys.push_back(run.counts[b]);
                r.keys.insert(r.keys.end(), run.keys + b * run.capacity, run.keys + b * run.capacity + run.counts[b]);
            }
        }
        r.closed = sketchSaysClosed(threads, sketch);
    }
    freeEdgeSketch(&sketch);
    return r;
}

}  // namespace

TEST(WideReads, BinaryStlReadsAsOneRecordAtATime) {
    if (!wideReadsAvailable()) GTEST_SKIP() << "this processor has no wide reads";
    const TestMesh closed = sphereMesh(1.0, 200, 300);  // 119,400 facets: several runs
    TestMesh holed = closed, repeated = closed, degenerate = closed, notFinite = closed, zeros = closed;
    holed.faces.erase(holed.faces.begin() + 70001);
    repeated.faces.push_back(closed.faces[5000]);
    repeated.faces.push_back({closed.faces[5000][0], closed.faces[5000][2], closed.faces[5000][1]});
    degenerate.faces.insert(degenerate.faces.begin() + 60007, {3, 3, 9});
    notFinite.vertices[static_cast<size_t>(closed.faces[40009][1])][2] = INFINITY;
    // Bounds of zero (the sphere moved to touch x = 0 and z = 0), and there
    // corners at -0 beside corners at +0, which are one position to the
    // look: every other facet at such a vertex has it at -0.
    for (auto& v : zeros.vertices) {
        v[0] += 1.0;
        v[2] -= 1.0;
    }
    TestMesh signedZeros = zeros;
    for (size_t i = 0; i < zeros.vertices.size(); ++i) {
        const auto& v = zeros.vertices[i];
        if (v[0] != 0.0 && v[2] != 0.0) continue;
        const int copy = static_cast<int>(signedZeros.vertices.size());
        signedZeros.vertices.push_back({v[0] == 0.0 ? -0.0 : v[0], v[1], v[2] == 0.0 ? -0.0 : v[2]});
        bool other = false;
        for (auto& f : signedZeros.faces) {
            for (int& corner : f) {
                if (corner == static_cast<int>(i) && (other = !other)) corner = copy;
            }
        }
    }
    const struct {
        const char* label;
        const TestMesh* mesh;
        LoadStatus status;
        bool closed;
    } kCases[] = {
        {"closed", &closed, LoadStatus::ok, true},           {"a facet missing", &holed, LoadStatus::ok, false},
        {"a facet twice", &repeated, LoadStatus::ok, false}, {"a degenerate facet", &degenerate, LoadStatus::ok, true},
        {"not finite", &notFinite, LoadStatus::failed, false}, {"zero bounds", &zeros, LoadStatus::ok, true},
        {"signed zeros", &signedZeros, LoadStatus::ok, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string stl = toBinaryStl(*c.mesh);
        for (int32_t threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            const StlReading one = readStl(stl, threads, false);
            const StlReading wide = readStl(stl, threads, true);
            expectSameLists(one, wide, c.status);
            if (c.status != LoadStatus::ok) continue;
            EXPECT_EQ(wide.keys, one.keys);
            EXPECT_EQ(wide.closed, c.closed);
            EXPECT_EQ(one.closed, c.closed);
        }
    }
}
