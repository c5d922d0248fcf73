// SPDX-License-Identifier: Apache-2.0
// Pieces of triangles made to pile up coincident vertices, carried down to
// the leaves: none may outgrow its record, and every cut must be exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "octree/octree.h"
#include "split_reference.h"
#include "support.h"

namespace {

constexpr int kDepth = 10;
constexpr int kLeafLevel = kDepth - 1;

struct Walk {
    int largest = 0;          // most vertices seen in one piece
    long long pieces = 0;
    long long beyondNine = 0;  // pieces with more vertices than exact geometry allows
    long long mismatches = 0;  // cuts where the library and the reference differ
    long long tooLarge = 0;    // pieces the library record could not even hold
};

int octantCode(const Vec3& v) {
    return (v.x < 0.5f ? 0 : 1) | (v.y < 0.5f ? 0 : 2) | (v.z < 0.5f ? 0 : 4);
}

bool inOneOctant(const std::vector<Vec3>& polygon) {
    for (const Vec3& v : polygon) {
        if (octantCode(v) != octantCode(polygon[0])) return false;
    }
    return true;
}

void moveIntoChild(std::vector<Vec3>* polygon, int code) {
    for (Vec3& v : *polygon) {
        for (int axis = 0; axis < 3; ++axis) {
            const float doubled = axisOf(v, axis) * 2.0f;
            axisOf(v, axis) = doubled - static_cast<float>((code >> axis) & 1);
        }
    }
}

bool samePieces(const Polygon& got, const std::vector<Vec3>& expected) {
    if (got.count != static_cast<int32_t>(expected.size())) return false;
    return expected.empty() || std::memcmp(got.vertices, expected.data(), expected.size() * sizeof(Vec3)) == 0;
}

// The reference pieces of one cut, checked against the library's.
std::vector<std::vector<Vec3>> cut(const std::vector<Vec3>& polygon, Walk* walk) {
    std::vector<std::vector<Vec3>> expected = referenceOctants(polygon);
    if (polygon.size() > static_cast<size_t>(kPolygonCapacity)) {
        ++walk->tooLarge;
    } else {
        Polygon record;
        record.count = static_cast<int32_t>(polygon.size());
        std::copy(polygon.begin(), polygon.end(), record.vertices);
        OctantPieces pieces;
        splitPolygonIntoOctants(testContext(), &record, &pieces);
        for (int q = 0; q < 8; ++q) {
            if (!samePieces(pieces.piece[q], expected[q])) ++walk->mismatches;
        }
    }
    for (const std::vector<Vec3>& piece : expected) {
        if (piece.empty()) continue;
        ++walk->pieces;
        walk->largest = std::max(walk->largest, static_cast<int>(piece.size()));
        if (piece.size() > 9) ++walk->beyondNine;
    }
    return expected;
}

// The descent of the build pass: single-octant moves in a loop, cuts where
// the polygon spans octants, one more cut inside the leaf.
void descend(std::vector<Vec3> polygon, int level, Walk* walk) {
    const int order[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (;;) {
        if (inOneOctant(polygon)) {
            moveIntoChild(&polygon, octantCode(polygon[0]));
            if (level >= kLeafLevel - 1) {
                if (!inOneOctant(polygon)) cut(polygon, walk);
                return;
            }
            ++level;
            continue;
        }
        std::vector<std::vector<Vec3>> pieces = cut(polygon, walk);
        for (int code : order) {
            if (pieces[code].empty()) continue;
            if (level >= kLeafLevel - 1) {
                if (!inOneOctant(pieces[code])) cut(pieces[code], walk);
            } else {
                descend(pieces[code], level + 1, walk);
            }
        }
        return;
    }
}

// Triangles whose vertices sit on the midplanes of many levels, whose edges
// run through the meeting points of two or three midplanes, slivers a few
// units in the last place wide, and triangles lying in a midplane.
std::vector<std::vector<Vec3>> adversarialTriangles() {
    std::mt19937 random(2024);
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(random() % static_cast<unsigned>(hi - lo + 1)); };
    auto nudge = [&](float v) {
        for (int k = pick(-3, 3); k != 0; k += k > 0 ? -1 : 1) v = std::nextafter(v, k > 0 ? 2.0f : -1.0f);
        return v;
    };
    std::vector<std::vector<Vec3>> triangles = {
        // Found by a random search to give pieces of 9 vertices, the most
        // that exact geometry allows.
        {{0.3125f, 0.125f, 0.5625f}, {0.1875f, 0.375f, 0.875f}, {0.9375f, 0.6875f, 0.3125f}},
        {{0.75f, 0.5f, 0.1875f}, {1.0f, 0.625f, 0.09375f}, {0.09375f, 0.375f, 0.6875f}},
        {{0.499980927f, 0.818878651f, 0.327204674f}, {0.5f, 0.8125f, 0.330078125f},
         {0.496835083f, 0.810851812f, 0.334781945f}},
        {{0.359375f, 0.125f, 0.431640625f}, {0.44078055f, 0.118743941f, 0.349083662f},
         {0.257714927f, 0.0659750849f, 0.484450042f}},
    };
    std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
    for (int n = 0; n < 1500; ++n) {
        // A vertex on midplanes of different levels per axis, its neighbours
        // anywhere close by: the cuts through it round.
        std::vector<Vec3> t(3);
        for (int axis = 0; axis < 3; ++axis) {
            const int e = pick(1, 9);
            axisOf(t[0], axis) = static_cast<float>(2 * pick(0, (1 << (e - 1)) - 1) + 1) / static_cast<float>(1 << e);
        }
        const float s = std::ldexp(1.0f, -pick(3, 8));
        for (int i = 1; i < 3; ++i) {
            for (int axis = 0; axis < 3; ++axis) {
                axisOf(t[i], axis) = std::clamp(axisOf(t[0], axis) + spread(random) * s, 0.0f, 1.0f);
            }
        }
        std::swap(t[0], t[static_cast<size_t>(n % 3)]);
        triangles.push_back(t);
    }
    for (int n = 0; n < 4000; ++n) {
        const int level = n < 30 ? pick(2, 4) : pick(5, 9);
        const float h = std::ldexp(1.0f, -level);
        const int cells = 1 << level;
        // A meeting point of the three midplanes of a cell one level up.
        const Vec3 m{pick(1, cells - 1) * h, pick(1, cells - 1) * h, pick(1, cells - 1) * h};
        auto dyadic = [&](int steps) {
            return Vec3{m.x + pick(-steps, steps) * h / 8, m.y + pick(-steps, steps) * h / 8,
                        m.z + pick(-steps, steps) * h / 8};
        };
        std::vector<Vec3> t(3);
        switch (n % 6) {
            case 0:  // vertices on midplanes of this and the next levels
                for (Vec3& v : t) v = dyadic(8);
                break;
            case 1: {  // an edge through the meeting point of three midplanes
                Vec3 d = dyadic(8);
                t[0] = d;
                t[1] = Vec3{m.x - (d.x - m.x), m.y - (d.y - m.y), m.z - (d.z - m.z)};
                t[2] = dyadic(8);
                break;
            }
            case 2: {  // an edge through the meeting line of two midplanes
                Vec3 d = dyadic(8);
                float free = m.z + static_cast<float>(random() % 1000) / 1000.0f * h;
                t[0] = Vec3{d.x, d.y, free};
                t[1] = Vec3{m.x - (d.x - m.x), m.y - (d.y - m.y), nudge(free)};
                t[2] = dyadic(8);
                break;
            }
            case 3:  // a sliver across a meeting point
                t[0] = Vec3{nudge(m.x), nudge(m.y), nudge(m.z)};
                t[1] = Vec3{nudge(m.x), nudge(m.y), nudge(m.z)};
                t[2] = dyadic(8);
                break;
            case 4: {  // a needle along a midplane, its vertices on both sides
                Vec3 a = dyadic(8), b = dyadic(8);
                t[0] = Vec3{nudge(m.x), a.y, a.z};
                t[1] = Vec3{nudge(m.x), b.y, b.z};
                t[2] = Vec3{nudge(m.x), nudge(a.y), nudge(b.z)};
                break;
            }
            default:  // lying in a midplane
                for (Vec3& v : t) v = Vec3{m.x, dyadic(8).y, dyadic(8).z};
                break;
        }
        for (Vec3& v : t) {
            v.x = std::clamp(v.x, 0.0f, 1.0f);
            v.y = std::clamp(v.y, 0.0f, 1.0f);
            v.z = std::clamp(v.z, 0.0f, 1.0f);
        }
        triangles.push_back(t);
    }
    return triangles;
}

}  // namespace

TEST(Pieces, CoincidentVerticesNeverOutgrowTheRecord) {
    const std::vector<std::vector<Vec3>> triangles = adversarialTriangles();
    Walk walk;
    for (const std::vector<Vec3>& t : triangles) descend(t, 0, &walk);
    std::printf("pieces: %lld, largest %d vertices, %lld with more than 9\n", walk.pieces, walk.largest,
                walk.beyondNine);
    EXPECT_GT(walk.pieces, 100000);
    EXPECT_GE(walk.largest, 9) << "the inputs no longer reach full pieces";
    EXPECT_EQ(walk.tooLarge, 0);
    EXPECT_EQ(walk.mismatches, 0);
    EXPECT_LE(walk.largest, kPolygonCapacity);

    // The same triangles through the real insertion, under the sanitizers
    // when they are on: nothing may be dropped.
    resetOctree(kDepth);
    for (const std::vector<Vec3>& t : triangles) {
        Polygon polygon;
        polygon.count = 3;
        std::copy(t.begin(), t.end(), polygon.vertices);
        insertTriangle(testContext(), testContext()->rootNode, &polygon);
    }
    EXPECT_FALSE(testContext()->polygonOverflowed);
    EXPECT_FALSE(testContext()->poolsExhausted);
}
