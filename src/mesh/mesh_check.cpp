// Whether the triangles close up into a consistently oriented surface: in
// such a mesh every edge is used exactly once in each direction. The check
// runs on every load, so it does a fixed number of passes over flat arrays
// and allocates nothing per vertex or edge.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mesh/mesh.h"

namespace {

inline uint32_t positionBits(float value) {
    if (value == 0.0f) value = 0.0f;  // -0 and +0 are one position
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline bool samePosition(const Vec3& a, const Vec3& b) {
    return positionBits(a.x) == positionBits(b.x) && positionBits(a.y) == positionBits(b.y) &&
           positionBits(a.z) == positionBits(b.z);
}

inline uint64_t positionHash(const Vec3& v) {
    uint64_t h = (static_cast<uint64_t>(positionBits(v.x)) << 32 | positionBits(v.y)) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(positionBits(v.z)) + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 32);
}

// canonical[v] = the first vertex at v's position, through an open-addressing
// table of vertex numbers.
bool weldByPosition(const VertexList& vertices, int32_t* canonical) {
    const int32_t count = vertices.elementCount;
    uint64_t slots = 16;
    while (slots < 2 * static_cast<uint64_t>(count)) slots *= 2;
    int32_t* table = static_cast<int32_t*>(malloc(slots * sizeof(int32_t)));
    if (table == nullptr) return false;
    memset(table, 0xFF, slots * sizeof(int32_t));
    const uint64_t mask = slots - 1;
    const Vec3* v = vertices.elements;
    for (int32_t i = 0; i < count; ++i) {
        uint64_t slot = positionHash(v[i]) & mask;
        for (;;) {
            int32_t held = table[slot];
            if (held < 0) {
                table[slot] = i;
                canonical[i] = i;
                break;
            }
            if (samePosition(v[held], v[i])) {
                canonical[i] = held;
                break;
            }
            slot = (slot + 1) & mask;
        }
    }
    free(table);
    return true;
}

inline bool isDegenerate(int32_t a, int32_t b, int32_t c) {
    return a == b || b == c || c == a;
}

// An edge from a to b is filed under its lower end point as
// (upper end point << 1) | (1 when it runs downward, from upper to lower).
inline uint32_t lowerEnd(int32_t a, int32_t b) {
    return static_cast<uint32_t>(a < b ? a : b);
}
inline uint32_t edgeEntry(int32_t a, int32_t b) {
    return a < b ? static_cast<uint32_t>(b) << 1 : (static_cast<uint32_t>(a) << 1) | 1u;
}

void tally(uint32_t uses, uint32_t downward, MeshCheck* check) {
    uint32_t upward = uses - downward;
    if (uses == 1) ++check->openEdges;
    if (upward >= 2 || downward >= 2) ++check->sameDirectionEdges;
    if (uses > 2) ++check->crowdedEdges;
    if (upward != downward) ++check->unbalancedEdges;
}

}  // namespace

bool checkMesh(const VertexList& vertices, const TriangleList& triangles, MeshCheck* check) {
    *check = MeshCheck{};
    const int32_t vertexCount = vertices.elementCount;
    const int32_t triangleCount = triangles.elementCount;
    if (triangleCount == 0) return true;
    int32_t* canonical = static_cast<int32_t*>(malloc(static_cast<size_t>(vertexCount) * sizeof(int32_t)));
    // Bucket starts by lower end point; the last slot holds the total.
    uint32_t* bucketEnd = static_cast<uint32_t*>(calloc(static_cast<size_t>(vertexCount) + 1, sizeof(uint32_t)));
    uint32_t* entries = static_cast<uint32_t*>(malloc(static_cast<size_t>(triangleCount) * 3 * sizeof(uint32_t)));
    bool ok = canonical != nullptr && bucketEnd != nullptr && entries != nullptr && weldByPosition(vertices, canonical);
    if (ok) {
        const Triangle* t = triangles.elements;
        // Count the edges of each bucket, then turn the counts into bucket
        // ends (exclusive prefix sums moved up by one as entries are placed).
        for (int32_t i = 0; i < triangleCount; ++i) {
            int32_t a = canonical[t[i].i0], b = canonical[t[i].i1], c = canonical[t[i].i2];
            if (isDegenerate(a, b, c)) continue;
            ++bucketEnd[lowerEnd(a, b) + 1];
            ++bucketEnd[lowerEnd(b, c) + 1];
            ++bucketEnd[lowerEnd(c, a) + 1];
        }
        for (int32_t v = 0; v < vertexCount; ++v) bucketEnd[v + 1] += bucketEnd[v];
        for (int32_t i = 0; i < triangleCount; ++i) {
            int32_t a = canonical[t[i].i0], b = canonical[t[i].i1], c = canonical[t[i].i2];
            if (isDegenerate(a, b, c)) continue;
            entries[bucketEnd[lowerEnd(a, b)]++] = edgeEntry(a, b);
            entries[bucketEnd[lowerEnd(b, c)]++] = edgeEntry(b, c);
            entries[bucketEnd[lowerEnd(c, a)]++] = edgeEntry(c, a);
        }
        // bucketEnd[v] is now the end of bucket v and the start of bucket v + 1.
        uint32_t begin = 0;
        for (int32_t v = 0; v < vertexCount; ++v) {
            uint32_t end = bucketEnd[v];
            uint32_t* first = entries + begin;
            uint32_t* last = entries + end;
            if (end - begin > 16) {
                std::sort(first, last);
            } else {
                for (uint32_t* p = first + 1; p < last; ++p) {
                    uint32_t value = *p;
                    uint32_t* q = p;
                    for (; q > first && q[-1] > value; --q) *q = q[-1];
                    *q = value;
                }
            }
            for (uint32_t* p = first; p < last;) {
                uint32_t upper = *p >> 1, uses = 0, downward = 0;
                for (; p < last && (*p >> 1) == upper; ++p) {
                    ++uses;
                    downward += *p & 1u;
                }
                tally(uses, downward, check);
            }
            begin = end;
        }
    }
    free(canonical);
    free(bucketEnd);
    free(entries);
    if (!ok) *check = MeshCheck{};
    return ok;
}

void warnIfNotClosed(const char* path, const VertexList& vertices, const TriangleList& triangles) {
    // Entries and bucket ends are 32-bit; beyond that the check is not made.
    if (static_cast<uint64_t>(triangles.elementCount) * 3 > UINT32_MAX) return;
    MeshCheck check;
    if (!checkMesh(vertices, triangles, &check)) {
        fprintf(stderr, "solidcast: warning: %s: not enough memory to check whether the mesh is closed\n", path);
        return;
    }
    if (check.unbalancedEdges == 0) return;
    fprintf(stderr,
            "solidcast: warning: %s: the mesh is not closed and consistently oriented: %lld edges belong to only "
            "one face, %lld edges are used more than once in the same direction, %lld edges are shared by more "
            "than two faces; the grid is then not the filled fraction of a solid\n",
            path, static_cast<long long>(check.openEdges), static_cast<long long>(check.sameDirectionEdges),
            static_cast<long long>(check.crowdedEdges));
}
