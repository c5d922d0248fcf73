// SPDX-License-Identifier: Apache-2.0
// Shared types of the whole pipeline: plain records, fixed layouts.
#pragma once

#include <cfloat>
#include <algorithm>
#include <cstdint>
#include <vector>

// Every coefficient and voxel depends on each float operation being rounded
// once, to single precision; excess precision would change the output bits.
static_assert(FLT_EVAL_METHOD == 0, "floats must be evaluated in single precision");

// A vertex position.
struct Vec3 {
    float x, y, z;
};

// Three 0-based indices into the vertex list, in the order of the face's corners.
struct Triangle {
    int32_t i0, i1, i2;
};

// A list of 12-byte records that grows by doubling (operations in mesh/mesh.h).
template <typename Record>
struct GrowableArray {
    Record* elements = nullptr;
    int32_t elementCount = 0;
    int32_t capacity = 0;
};

using VertexList = GrowableArray<Vec3>;
using TriangleList = GrowableArray<Triangle>;

// Vertices a piece of a triangle can hold. An exact triangle clipped to a box
// has at most 9; the rest is headroom for the coincident and near-coincident
// points that cuts through vertices and rounded crossings leave behind.
constexpr int kPolygonCapacity = 32;

// A piece of one triangle in node-local coordinates, vertices in boundary order.
struct Polygon {
    int32_t count;
    Vec3 vertices[kPolygonCapacity];
};

// Packed pool reference: block in bits 0-15, slot in bits 16-31; 0 means none.
using NodeRef = uint32_t;

// An inner cell: 64 bytes, one cache line.
struct OctreeNode {
    NodeRef children[8];     // by octant code; 0 = no child
    float coefficients[7];   // x, y, xy, z, xz, yz, xyz
    uint32_t reserved;       // bit i: a piece of the surface crosses the inside of child i (kCrossedVoxels)
};

// A cell of 2x2x2 voxels at the bottom level: 32 bytes.
struct OctreeLeaf {
    float coefficients[7];
    uint32_t reserved;       // bit i: a piece of the surface crosses the inside of voxel i (kCrossedVoxels)
};

// The bits of a node's or a leaf's reserved word that the build sets, one
// per child (a leaf's: per voxel) by octant code; a child whose bit is clear
// is not crossed by the surface, though a piece may lie in its faces.
constexpr uint32_t kCrossedVoxels = 0xFFu;

// How a later part of a grid of several lies to an earlier one; crossing:
// their surfaces meet and their interiors overlap (parts that only touch,
// face to face, are apart). One byte: a run holds one for every pair of
// its parts.
enum class PartRelation : uint8_t { apart, laterInside, earlierInside, crossing };

// Which of two overlapping parts holds what they share: the one listed
// later (the default) or the one listed earlier.
enum class PartsOrder { later, earlier };

// Whether holder (another part) holds what it shares with part under order.
inline bool holdsOver(PartsOrder order, int32_t part, int32_t holder) {
    return order == PartsOrder::later ? holder > part : holder < part;
}

// How the parts of a run lie to each other: only the pairs that are not
// apart are held, so memory follows the pairs whose parts meet.
struct PartRelations {
    int32_t parts = 0;
    std::vector<int64_t> pairs;        // c * parts + d (c < d) of each pair not apart, ascending
    std::vector<PartRelation> kinds;   // how d lies to c, by pair
};

// How d lies to c (apart unless c < d and the pair is held).
inline PartRelation relationOf(const PartRelations& relations, int32_t c, int32_t d) {
    const int64_t key = static_cast<int64_t>(c) * relations.parts + d;
    const auto at = std::lower_bound(relations.pairs.begin(), relations.pairs.end(), key);
    return c < d && at != relations.pairs.end() && *at == key ? relations.kinds[static_cast<size_t>(at - relations.pairs.begin())]
                                                            : PartRelation::apart;
}

// How holder lies to part, in the terms of the later-holds rule whichever
// the order: laterInside when holder lies inside part, earlierInside when
// part lies inside holder; holdsOver(order, part, holder) must hold.
inline PartRelation holderRelation(const PartRelations& relations, PartsOrder order, int32_t part, int32_t holder) {
    if (order == PartsOrder::later) return relationOf(relations, part, holder);
    const PartRelation r = relationOf(relations, holder, part);
    return r == PartRelation::laterInside ? PartRelation::earlierInside
           : r == PartRelation::earlierInside ? PartRelation::laterInside : r;
}

// One part's triangles in a list of several parts': [first, first + count).
struct PartRange {
    int32_t first = 0;
    int32_t count = 0;
};

// A part's share of one voxel of the region (x fastest), as computed where
// the surfaces of crossing parts meet it.
struct CrossedShare {
    int64_t voxel;
    int32_t part;
    float share;
};

static_assert(sizeof(Vec3) == 12 && sizeof(Triangle) == 12, "12-byte records");
static_assert(sizeof(OctreeNode) == 64 && sizeof(OctreeLeaf) == 32, "pool entry sizes");
