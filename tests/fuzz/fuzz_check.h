// SPDX-License-Identifier: Apache-2.0
// What every fuzz target checks after a build: the synthesis writes each
// voxel of the grid exactly once, and every child reference in the tree
// names an entry its pool has handed out.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/run.h"
#include "grid/grid.h"
#include "mesh/mesh.h"
#include "octree/octree.h"

// The context every input is built in: one for the whole run, one thread
// unless a target asks for more.
inline Context* fuzzContext() {
    static Context* const context = createContext(1);
    return context;
}

namespace fuzzcheck {

// A fresh empty tree for a grid of 2^depth, pools freed of the last input.
inline void startTree(int32_t depth) {
    resetPools(fuzzContext());
    fuzzContext()->polygonOverflowed = false;
    fuzzContext()->meshVolume = 0.0f;
    placeCube(fuzzContext(), depth);
    NodeRef rootRef;
    fuzzContext()->rootNode = allocateNode(fuzzContext(), &rootRef);
    if (fuzzContext()->poolsExhausted) abort();
}

template <typename Entry>
void requireHandedOut(const Pool<Entry>& pool, NodeRef ref) {
    int32_t block = static_cast<int32_t>(ref & 0xFFFFu), slot = static_cast<int32_t>(ref >> 16);
    bool issued = block < pool.currentBlock || (block == pool.currentBlock && slot < pool.nextSlot);
    if (ref == 0 || !issued || pool.blocks[block] == nullptr) abort();
}

// Counts, per voxel, the cells that the shape of the tree makes the synthesis
// write: a missing child's cube, or a leaf's eight voxels.
inline void cover(const OctreeNode& node, int32_t x, int32_t y, int32_t z, int32_t size, uint8_t* counts) {
    const int32_t half = size / 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        const NodeRef ref = node.children[i];
        int32_t length = half;
        if (ref != 0 && size > 4) {
            requireHandedOut(fuzzContext()->nodePool, ref);
            cover(*resolveNode(fuzzContext(), ref), cx, cy, cz, half, counts);
            continue;
        }
        if (ref != 0) {
            requireHandedOut(fuzzContext()->leafPool, ref);
            length = 2;
        }
        for (int32_t zz = cz; zz < cz + length; ++zz)
            for (int32_t yy = cy; yy < cy + length; ++yy)
                for (int32_t xx = cx; xx < cx + length; ++xx)
                    ++counts[xx + static_cast<int64_t>(yy) * fuzzContext()->gridSize + static_cast<int64_t>(zz) * fuzzContext()->planeSize];
    }
}

// Every coefficient of every entry handed out is a finite number.
template <typename Entry>
void requireFinite(const Pool<Entry>& pool) {
    for (int32_t block = 0; block <= pool.currentBlock; ++block) {
        const int32_t last = block == pool.currentBlock ? pool.nextSlot : kBlockEntries;
        for (int32_t slot = block == 0 ? 1 : 0; slot < last; ++slot) {
            for (float c : pool.blocks[block][slot].coefficients) {
                if (!std::isfinite(c)) abort();
            }
        }
    }
}

inline void requireFiniteTree() {
    requireFinite(fuzzContext()->nodePool);
    requireFinite(fuzzContext()->leafPool);
}

// Synthesises the grid twice, into memory pre-filled with 0x00 and with 0xFF
// (an unwritten voxel would keep its fill), and checks the cover.
inline void checkSynthesis() {
    if (fuzzContext()->poolsExhausted) abort();
    const size_t voxelCount = static_cast<size_t>(fuzzContext()->gridSize) * static_cast<size_t>(fuzzContext()->planeSize);
    std::vector<uint8_t> zeroFilled(voxelCount, 0x00), oneFilled(voxelCount, 0xFF);
    synthesiseNode(fuzzContext(), *fuzzContext()->rootNode, fuzzContext()->meshVolume, 0, 0, 0, fuzzContext()->gridSize, zeroFilled.data());
    synthesiseNode(fuzzContext(), *fuzzContext()->rootNode, fuzzContext()->meshVolume, 0, 0, 0, fuzzContext()->gridSize, oneFilled.data());
    if (memcmp(zeroFilled.data(), oneFilled.data(), voxelCount) != 0) abort();
    std::vector<uint8_t> counts(voxelCount, 0);
    cover(*fuzzContext()->rootNode, 0, 0, 0, fuzzContext()->gridSize, counts.data());
    for (uint8_t count : counts) {
        if (count != 1) abort();
    }
}

// What the repair left for after the build.
struct Mended {
    RepairReport report;
    OverlapParts parts;
};

// The repair as the pipeline runs it (--repair auto): a mesh the check finds
// faulty is mended; every corner still names a vertex, and a repair that
// leaves no open edge leaves every edge balanced.
inline Mended repairAsThePipelineDoes(VertexList* vertices, TriangleList* triangles) {
    Mended mended;
    bool faulty = false;
    warnIfNotClosed(1, "fuzz", *vertices, *triangles, nullptr, &faulty);
    if (!faulty) faulty = componentsMayOverlap(*vertices, *triangles);
    RepairReport& report = mended.report;
    if (!faulty || !repairMesh(vertices, triangles, &report, &mended.parts)) return Mended{};
    for (int32_t t = 0; t < triangles->elementCount; ++t) {
        const Triangle& c = triangles->elements[t];
        for (int32_t i : {c.i0, c.i1, c.i2}) {
            if (i < 0 || i >= vertices->elementCount) abort();
        }
    }
    MeshCheck check;
    if (checkMesh(*vertices, *triangles, &check) && check.openEdges != 0) abort();
    return mended;
}

// After the build, as the pipeline settles them: the solid near the cones
// by winding numbers, and the union of overlapping parts.
inline void settleAsThePipelineDoes(const Mended& mended, const VertexList& vertices, const TriangleList& triangles) {
    WindingSettlement settled;
    if (mended.report.virtualFaces > 0 &&
        !settleByWinding(fuzzContext(), vertices, triangles, mended.report.virtualFaces, &settled)) {
        abort();
    }
    std::vector<uint8_t> overlapping = mended.parts.nested;
    UnionReport united;
    if (mended.parts.count > 0 && !uniteOverlappingParts(fuzzContext(), vertices, triangles, mended.parts.partOfFace,
                                                         mended.parts.count, &overlapping, &united)) {
        abort();
    }
}

// What a reader gave, through the rest of the pipeline: every corner names
// a vertex, the repair keeps it so, the model normalises (scaled to fit, or taken as it stands when
// fixed), the tree builds and the synthesis writes every voxel once.
inline void checkLoaded(LoadStatus status, VertexList* vertices, TriangleList* triangles, const Box& bounds,
                        bool fixed) {
    if (status == LoadStatus::ok) {
        for (int32_t t = 0; t < triangles->elementCount; ++t) {
            const Triangle& c = triangles->elements[t];
            for (int32_t i : {c.i0, c.i1, c.i2}) {
                if (i < 0 || i >= vertices->elementCount) abort();
            }
        }
    }
    Mended mended;
    if (status == LoadStatus::ok) mended = repairAsThePipelineDoes(vertices, triangles);
    const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    double phaseStart = 0.0;
    if (status == LoadStatus::ok) status = normaliseMesh("fuzz", vertices, bounds, fixed ? &unitBox : nullptr, &phaseStart);
    const bool built = status == LoadStatus::ok && buildTree(fuzzContext(), *vertices, *triangles, &phaseStart);
    if (built) settleAsThePipelineDoes(mended, *vertices, *triangles);
    if (built && fuzzContext()->meshVolume < 0.0f) {
        reverseOrientation(fuzzContext());
    }
    freeArray(vertices);
    freeArray(triangles);
    checkSynthesis();
}

// Arbitrary bytes as the file name names, whatever their signature says,
// through one reader on two threads (so that binary bodies are read side by
// side), then the checks above at depth 3 to 5 (chosen by the length).
using MeshReader = LoadStatus (*)(const MeshInput&, VertexList*, TriangleList*, Box*, ModelUnit*);

// The memory a reader of multiplying instances may fill for one input.
constexpr uint64_t kFuzzMemory = 64u << 20;

// The reading half of readAndCheck, for a target that checks what was read
// before the rest. standardInput: the bytes come without a directory, so
// that no file beside them is ever opened.
inline LoadStatus startAndRead(MeshReader read, const char* name, const uint8_t* data, size_t size,
                               bool standardInput, VertexList* vertices, TriangleList* triangles, Box* bounds) {
    startTree(3 + static_cast<int32_t>(size % 3));
    fuzzContext()->threadCount = 2;
    clearBounds(bounds);
    ModelUnit unit;
    MeshInput input{name, data, size, false, standardInput, fuzzContext()->threadCount};
    // A few bytes may name many instances: they are refused past what the fuzzer's memory can take.
    input.memoryLimit = kFuzzMemory;
    return read(input, vertices, triangles, bounds, &unit);
}

inline void readAndCheck(MeshReader read, const char* name, const uint8_t* data, size_t size,
                         bool standardInput = false) {
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    const LoadStatus status = startAndRead(read, name, data, size, standardInput, &vertices, &triangles, &bounds);
    checkLoaded(status, &vertices, &triangles, bounds, (size / 3) % 2 == 1);
}

}  // namespace fuzzcheck
