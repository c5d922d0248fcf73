// SPDX-License-Identifier: Apache-2.0
// The polygon kernel and the plane cut, checked bit for bit against the
// plain one-operation-at-a-time forms they must reproduce.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "octree/octree.h"
#include "support.h"

namespace {

// Coordinates in [0, 2), with many exactly on the plane at 1 and on 0.5.
struct Points {
    // The seed must not be zero, because shifts and xors of zero give zero forever. Being fixed,
    // it also makes a failing round repeatable.
    uint32_t state = 2463534242u;
    float next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        switch (state % 8) {
            case 0: return 1.0f;
            case 1: return 0.5f;
            // The shift leaves 24 bits, which a float holds exactly, and dividing by 2^23 is exact
            // too: the largest value, 16777215 / 8388608, stays just below 2.
            default: return static_cast<float>(state >> 8) / 8388608.0f;
        }
    }
    Polygon polygon(int count) {
        Polygon p;
        p.count = count;
        for (int i = 0; i < count; ++i) p.vertices[i] = Vec3{next(), next(), next()};
        return p;
    }
};

// Comparing bytes tells -0.0 from 0.0, which == would accept as equal.
bool sameBits(const float* a, const float* b, int n) {
    return memcmp(a, b, sizeof(float) * static_cast<size_t>(n)) == 0;
}

TEST(Fan, PolygonIsItsTrianglesOneByOneBitForBit) {
    Points points;
    for (int round = 0; round < 4000; ++round) {
        // Cycles of 7 and 8 share no factor, so each pairing of 3 to 9 vertices with q 0 to 7
        // comes up within 56 rounds.
        const int count = 3 + round % 7;
        const int q = round % 8;
        Polygon p = points.polygon(count);
        float byPolygon[7], byTriangles[7];
        // Both sums start from the same random values, so additions made in another order can show
        // up in the rounding.
        for (int k = 0; k < 7; ++k) byPolygon[k] = byTriangles[k] = points.next() - 1.0f;
        addPolygonCoefficients(byPolygon, q, p);
        // The fan turns around vertex 0: five vertices give (0,1,2), (0,2,3) and (0,3,4), added in
        // that order.
        for (int j = 1; j + 1 < count; ++j) {
            addTriangleCoefficients(byTriangles, q, p.vertices[0], p.vertices[j], p.vertices[j + 1]);
        }
        ASSERT_TRUE(sameBits(byPolygon, byTriangles, 7)) << "round " << round << ", " << count << " vertices, q " << q;
    }
}

TEST(Fan, FewerThanThreeVerticesAddNothing) {
    Points points;
    for (int count = 0; count < 3; ++count) {
        Polygon p = points.polygon(count);
        float c[7] = {1, 2, 3, 4, 5, 6, 7};
        addPolygonCoefficients(c, 5, p);
        const float unchanged[7] = {1, 2, 3, 4, 5, 6, 7};
        EXPECT_TRUE(sameBits(c, unchanged, 7)) << count;
    }
}

// The cut as written out: one pass feeding both sides, then the high side
// moved by -1 along the axis.
void referenceCut(const Polygon& in, int axis, std::vector<Vec3>* low, std::vector<Vec3>* high) {
    auto at = [](const Vec3& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; };
    auto set = [](Vec3* v, int a, float value) { (a == 0 ? v->x : a == 1 ? v->y : v->z) = value; };
    const int others[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    // Starting from the last vertex brings in the closing edge; the polygon must have at least one
    // vertex.
    Vec3 p = in.vertices[in.count - 1];
    for (int i = 0; i < in.count; ++i) {
        Vec3 c = in.vertices[i];
        float b = at(p, axis), cc = at(c, axis);
        // A vertex exactly at 1 counts as high, so an edge from 0.5 to 1 still crosses: d is 1,
        // and the high side gets the crossing point and then the vertex itself.
        bool pLow = b < 1.0f, cLow = cc < 1.0f;
        if (pLow != cLow) {
            // The divisor cannot be zero here, since just one of the two ends is below 1.
            float d = (1.0f - b) / (cc - b);
            Vec3 x;
            for (int o : others[axis]) set(&x, o, (at(c, o) - at(p, o)) * d + at(p, o));
            set(&x, axis, 1.0f);
            low->push_back(x);
            high->push_back(x);
        }
        (cLow ? low : high)->push_back(c);
        p = c;
    }
    for (Vec3& v : *high) set(&v, axis, at(v, axis) - 1.0f);
}

TEST(Cut, MatchesTheOnePassFormBitForBit) {
    Points points;
    for (int round = 0; round < 6000; ++round) {
        const int axis = round % 3;
        Polygon p = points.polygon(3 + round % 7);
        // Halving brings the coordinate below 1, all low; the shift of 1 then lifts it to 1 or
        // more, all high.
        if (round % 5 == 0) {
            // Wholly on one side.
            float shift = round % 10 == 0 ? 0.0f : 1.0f;
            for (int i = 0; i < p.count; ++i) {
                float* c = axis == 0 ? &p.vertices[i].x : axis == 1 ? &p.vertices[i].y : &p.vertices[i].z;
                *c = *c * 0.5f + shift;
            }
        }
        std::vector<Vec3> lowExpected, highExpected;
        referenceCut(p, axis, &lowExpected, &highExpected);
        Polygon low, high;
        splitPolygonAtPlane(testContext(), p, axis, &low, &high);
        // Equal counts are asserted first, so the loops below compare only vertices that both
        // results have.
        ASSERT_EQ(low.count, static_cast<int>(lowExpected.size())) << "round " << round;
        ASSERT_EQ(high.count, static_cast<int>(highExpected.size())) << "round " << round;
        for (size_t i = 0; i < lowExpected.size(); ++i) {
            EXPECT_EQ(memcmp(&low.vertices[i], &lowExpected[i], sizeof(Vec3)), 0) << "round " << round << ", low " << i;
        }
        for (size_t i = 0; i < highExpected.size(); ++i) {
            EXPECT_EQ(memcmp(&high.vertices[i], &highExpected[i], sizeof(Vec3)), 0) << "round " << round << ", high " << i;
        }
    }
}

}  // namespace
