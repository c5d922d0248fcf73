// Pushing triangles down the octree; the build pass.
#include <cstdio>

#include "app/progress.h"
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

template <typename Entry>
void negatePool(Pool<Entry>* pool) {
    if (pool->blocks[0] == nullptr) return;
    for (int32_t block = 0; block <= pool->currentBlock; ++block) {
        int32_t first = block == 0 ? 1 : 0;
        int32_t last = block == pool->currentBlock ? pool->nextSlot : kBlockEntries;
        for (int32_t slot = first; slot < last; ++slot) {
            float* c = pool->blocks[block][slot].coefficients;
            for (int k = 0; k < 7; ++k) c[k] = -c[k];
        }
    }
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
    Polygon polygon;
    polygon.count = 3;
    beginProgress("inserting triangles", triangles.elementCount);
    for (int32_t t = 0; t < triangles.elementCount && !poolsExhausted; ++t) {
        const Triangle& triangle = triangles.elements[t];
        polygon.vertices[0] = vertices.elements[triangle.i0];
        polygon.vertices[1] = vertices.elements[triangle.i1];
        polygon.vertices[2] = vertices.elements[triangle.i2];
        meshVolume = meshVolume + tripleProduct(polygon.vertices[0], polygon.vertices[1], polygon.vertices[2]);
        insertTriangle(rootNode, &polygon);
        if ((t & 4095) == 4095) advanceProgress(4096);
    }
    endProgress();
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
    negatePool(&nodePool);
    negatePool(&leafPool);
}
