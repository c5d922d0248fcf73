// Pushing triangles down the octree; the build pass.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "octree/octree.h"
#include "platform/platform.h"

namespace {

// Octant codes with the x half outermost and the z half innermost.
constexpr int kPieceOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

inline bool inOneOctant(const Polygon& polygon, int code) {
    for (int i = 1; i < polygon.count; ++i) {
        if (octantOf(polygon.vertices[i]) != code) return false;
    }
    return true;
}

// u -> 2u - b along each axis, b the octant bit: two roundings, in place.
inline void moveIntoChild(Polygon* polygon, int code) {
    const float bx = static_cast<float>(code & 1);
    const float by = static_cast<float>((code >> 1) & 1);
    const float bz = static_cast<float>((code >> 2) & 1);
    for (int i = 0; i < polygon->count; ++i) {
        Vec3& v = polygon->vertices[i];
        v.x = v.x * 2.0f - bx;
        v.y = v.y * 2.0f - by;
        v.z = v.z * 2.0f - bz;
    }
}

// Six times the signed volume of the tetrahedron on the origin and the
// triangle, grouped exactly so: the sum over the mesh is rounded in this order.
inline float tripleProduct(const Vec3& v0, const Vec3& v1, const Vec3& v2) {
    return ((((v1.z * v0.y - v1.y * v0.z) * v2.x + (v2.y * v1.x) * v0.z) - (v0.x * v2.y) * v1.z) -
            (v2.z * v1.x) * v0.y) +
           (v2.z * v0.x) * v1.y;
}

// Negates the coefficients of a node and of everything below it.
void negateSubtree(OctreeNode* node, int32_t level) {
    for (int k = 0; k < 7; ++k) node->coefficients[k] = -node->coefficients[k];
    for (NodeRef ref : node->children) {
        if (ref == 0) continue;
        if (level >= leafLevel - 1) {
            float* c = resolveLeaf(ref)->coefficients;
            for (int k = 0; k < 7; ++k) c[k] = -c[k];
        } else {
            negateSubtree(resolveNode(ref), level + 1);
        }
    }
}

// The parallel build. Every coefficient must receive its additions in the
// order of the one-thread build. The cells of one level, splitLevel, are the
// roots of subtrees that no piece of the build crosses: a piece that enters
// one stays in it. So the levels above are built first on one thread, in
// triangle order, noting for each subtree root which triangles reach it; then
// the subtrees are built side by side, each taking its triangles in order and
// recomputing, by the very same steps, the one piece of each that enters it.

constexpr int32_t kMaxSplitLevel = 3;

// A subtree root: its node, its cell at splitLevel and the triangles that
// reach it, in list order.
struct Subtree {
    OctreeNode* root;
    int32_t cx, cy, cz;
    std::vector<int32_t> triangles;
};

struct ParallelBuild {
    const VertexList* vertices;
    const TriangleList* triangles;
    int32_t splitLevel;
    std::vector<int32_t> subtreeOfCell;  // by cell index at splitLevel; -1 for none yet
    std::vector<Subtree> subtrees;
    std::atomic<size_t> nextSubtree{0};
};

inline void loadTriangle(const ParallelBuild& build, int32_t t, Polygon* polygon) {
    const Triangle& triangle = build.triangles->elements[t];
    polygon->count = 3;
    polygon->vertices[0] = build.vertices->elements[triangle.i0];
    polygon->vertices[1] = build.vertices->elements[triangle.i1];
    polygon->vertices[2] = build.vertices->elements[triangle.i2];
}

void noteSubtreeEntry(ParallelBuild* build, OctreeNode* node, int32_t cx, int32_t cy, int32_t cz, int32_t t) {
    const int32_t side = 1 << build->splitLevel;
    int32_t& index = build->subtreeOfCell[static_cast<size_t>((cz * side + cy) * side + cx)];
    if (index < 0) {
        index = static_cast<int32_t>(build->subtrees.size());
        build->subtrees.push_back(Subtree{node, cx, cy, cz, {}});
    }
    build->subtrees[static_cast<size_t>(index)].triangles.push_back(t);
}

// descendPolygon and splitAtNode above splitLevel: the same additions and
// nodes, but a polygon that reaches splitLevel is only noted.
void descendTop(ParallelBuild* build, OctreeNode* node, Polygon* polygon, int32_t level, int32_t cx,
                int32_t cy, int32_t cz, int32_t t) {
    for (;;) {
        if (level == build->splitLevel) {
            noteSubtreeEntry(build, node, cx, cy, cz, t);
            return;
        }
        int code = octantOf(polygon->vertices[0]);
        if (!inOneOctant(*polygon, code)) {
            OctantPieces pieces;
            splitPolygonIntoOctants(polygon, &pieces);
            for (int piece : kPieceOrder) {
                Polygon* p = &pieces.piece[piece];
                if (p->count == 0) continue;
                addPolygonCoefficients(node->coefficients, piece, *p);
                descendTop(build, getOrCreateChildNode(node, piece), p, level + 1, 2 * cx + (piece & 1),
                           2 * cy + ((piece >> 1) & 1), 2 * cz + ((piece >> 2) & 1), t);
            }
            return;
        }
        moveIntoChild(polygon, code);
        addPolygonCoefficients(node->coefficients, code, *polygon);
        node = getOrCreateChildNode(node, code);
        cx = 2 * cx + (code & 1);
        cy = 2 * cy + ((code >> 1) & 1);
        cz = 2 * cz + ((code >> 2) & 1);
        ++level;
    }
}

// The piece of triangle t inside the subtree's cell, in that cell's local
// coordinates, made by the same steps as in the descent from the root.
void pieceInSubtree(const ParallelBuild& build, const Subtree& subtree, int32_t t, Polygon* polygon) {
    loadTriangle(build, t, polygon);
    for (int32_t level = 0; level < build.splitLevel; ++level) {
        const int32_t shift = build.splitLevel - 1 - level;
        const int want = ((subtree.cx >> shift) & 1) | (((subtree.cy >> shift) & 1) << 1) |
                         (((subtree.cz >> shift) & 1) << 2);
        const int code = octantOf(polygon->vertices[0]);
        if (inOneOctant(*polygon, code)) {
            moveIntoChild(polygon, code);
        } else {
            OctantPieces pieces;
            splitPolygonIntoOctants(polygon, &pieces);
            const Polygon& piece = pieces.piece[want];
            polygon->count = piece.count;
            std::copy(piece.vertices, piece.vertices + piece.count, polygon->vertices);
        }
    }
}

void buildSubtrees(ParallelBuild* build) {
    beginPoolWork();
    Polygon polygon;
    for (;;) {
        size_t i = build->nextSubtree.fetch_add(1);
        if (i >= build->subtrees.size() || poolsExhausted) break;
        const Subtree& subtree = build->subtrees[i];
        for (int32_t t : subtree.triangles) {
            pieceInSubtree(*build, subtree, t, &polygon);
            descendPolygon(subtree.root, &polygon, build->splitLevel);
            if (poolsExhausted) break;
        }
    }
    endPoolWork();
}

void buildInParallel(const VertexList& vertices, const TriangleList& triangles, int32_t splitLevel) {
    ParallelBuild build;
    build.vertices = &vertices;
    build.triangles = &triangles;
    build.splitLevel = splitLevel;
    build.subtreeOfCell.assign(size_t{1} << (3 * splitLevel), -1);
    Polygon polygon;
    for (int32_t t = 0; t < triangles.elementCount && !poolsExhausted; ++t) {
        loadTriangle(build, t, &polygon);
        meshVolume = meshVolume + tripleProduct(polygon.vertices[0], polygon.vertices[1], polygon.vertices[2]);
        descendTop(&build, rootNode, &polygon, 0, 0, 0, 0, t);
    }
    // The biggest first, so that no thread is left with a long one at the end.
    std::stable_sort(build.subtrees.begin(), build.subtrees.end(),
                     [](const Subtree& a, const Subtree& b) { return a.triangles.size() > b.triangles.size(); });
    size_t workers = std::min(static_cast<size_t>(threadCount), build.subtrees.size());
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(buildSubtrees, &build);
    buildSubtrees(&build);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

void accumulateLeaf(OctreeLeaf* leaf, Polygon* polygon) {
    int code = octantOf(polygon->vertices[0]);
    if (inOneOctant(*polygon, code)) {
        moveIntoChild(polygon, code);
        addPolygonCoefficients(leaf->coefficients, code, *polygon);
        return;
    }
    OctantPieces pieces;
    splitPolygonIntoOctants(polygon, &pieces);
    for (int piece : kPieceOrder) {
        if (pieces.piece[piece].count == 0) continue;
        addPolygonCoefficients(leaf->coefficients, piece, pieces.piece[piece]);
    }
}

void splitAtNode(OctreeNode* node, Polygon* polygon, int32_t level) {
    OctantPieces pieces;
    splitPolygonIntoOctants(polygon, &pieces);
    const bool childrenAreLeaves = level >= leafLevel - 1;
    for (int code : kPieceOrder) {
        Polygon* piece = &pieces.piece[code];
        if (piece->count == 0) continue;
        addPolygonCoefficients(node->coefficients, code, *piece);
        if (childrenAreLeaves) {
            accumulateLeaf(getOrCreateChildLeaf(node, code), piece);
        } else {
            descendPolygon(getOrCreateChildNode(node, code), piece, level + 1);
        }
    }
}

void descendPolygon(OctreeNode* node, Polygon* polygon, int32_t level) {
    for (;;) {
        int code = octantOf(polygon->vertices[0]);
        if (!inOneOctant(*polygon, code)) {
            splitAtNode(node, polygon, level);
            return;
        }
        moveIntoChild(polygon, code);
        addPolygonCoefficients(node->coefficients, code, *polygon);
        if (level >= leafLevel - 1) {
            accumulateLeaf(getOrCreateChildLeaf(node, code), polygon);
            return;
        }
        node = getOrCreateChildNode(node, code);
        ++level;
    }
}

void insertTriangle(OctreeNode* root, Polygon* triangle) {
    OctreeNode* node = root;
    int32_t level = 0;
    Vec3* v = triangle->vertices;
    for (;;) {
        int code = octantOf(v[0]);
        if (octantOf(v[1]) != code || octantOf(v[2]) != code) {
            splitAtNode(node, triangle, level);
            return;
        }
        moveIntoChild(triangle, code);
        addTriangleCoefficients(node->coefficients, code, v[0], v[1], v[2]);
        if (level >= leafLevel - 1) {
            accumulateLeaf(getOrCreateChildLeaf(node, code), triangle);
            return;
        }
        node = getOrCreateChildNode(node, code);
        ++level;
    }
}

bool buildTree(const VertexList& vertices, const TriangleList& triangles, double* phaseStart) {
    meshVolume = 0.0f;
    // Subtree roots must be inner nodes: splitLevel <= leafLevel - 1.
    const int32_t splitLevel = std::min(kMaxSplitLevel, leafLevel - 1);
    if (threadCount > 1 && splitLevel >= 1) {
        buildInParallel(vertices, triangles, splitLevel);
    } else {
        Polygon polygon;
        polygon.count = 3;
        for (int32_t t = 0; t < triangles.elementCount && !poolsExhausted; ++t) {
            const Triangle& triangle = triangles.elements[t];
            polygon.vertices[0] = vertices.elements[triangle.i0];
            polygon.vertices[1] = vertices.elements[triangle.i1];
            polygon.vertices[2] = vertices.elements[triangle.i2];
            meshVolume = meshVolume + tripleProduct(polygon.vertices[0], polygon.vertices[1], polygon.vertices[2]);
            insertTriangle(rootNode, &polygon);
        }
    }
    if (poolsExhausted) {
        fprintf(stderr, "solidcast: error: out of memory (the octree needs more than the %lld nodes and %lld leaves "
                        "made so far)\n",
                static_cast<long long>(nodesMade()), static_cast<long long>(leavesMade()));
        return false;
    }
    meshVolume = meshVolume * 0.16666667f;
    double now = secondsNow();
    printf("time to create tree and calculate coefficients = %fs\n", now - *phaseStart);
    *phaseStart = now;
    return true;
}

void reverseOrientation() {
    meshVolume = -meshVolume;
    negateSubtree(rootNode, 0);
}
