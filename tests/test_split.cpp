// SPDX-License-Identifier: Apache-2.0
// Cutting polygons at a cell's midplanes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "octree/octree.h"
#include "split_reference.h"
#include "support.h"

namespace {

// Checks how a polygon is cut in two at the plane where one coordinate is 1, and into eight octant
// pieces once its coordinates have been doubled. The low side keeps its coordinates; the high side
// has 1 subtracted from the cut one, so it is measured from its own cell's corner. The tests build
// a record from a list of points, cut it and compare the result with the expected points in order.
// Every cut uses the context that testContext() returns, and the last test clears its overflow
// flag before and after.
Polygon makePolygon(std::initializer_list<Vec3> vertices) {
    Polygon polygon;
    polygon.count = 0;
    for (const Vec3& v : vertices) polygon.vertices[polygon.count++] = v;
    return polygon;
}

// Bit-exact equality of a record and a list of points.
::testing::AssertionResult samePoints(const Polygon& got, const std::vector<Vec3>& expected) {
    if (got.count != static_cast<int32_t>(expected.size())) {
        return ::testing::AssertionFailure() << "count " << got.count << ", expected " << expected.size();
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const Vec3& g = got.vertices[i];
        const Vec3& e = expected[i];
        // Comparing bits tells 0 from -0 and lets a NaN match the same NaN; == on floats does
        // neither.
        if (floatBits(g.x) != floatBits(e.x) || floatBits(g.y) != floatBits(e.y) || floatBits(g.z) != floatBits(e.z)) {
            return ::testing::AssertionFailure() << "vertex " << i << " is (" << g.x << ", " << g.y << ", " << g.z
                                                 << "), expected (" << e.x << ", " << e.y << ", " << e.z << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// The polygon with its coordinates rotated so that x goes to axis.
std::vector<Vec3> onAxis(const std::vector<Vec3>& points, int axis) {
    std::vector<Vec3> moved;
    for (const Vec3& p : points) {
        // The shift is cyclic, which keeps the handedness: with axis 1, (1, 2, 3) becomes (3, 1,
        // 2). Axis 0 changes nothing.
        float c[3] = {0, 0, 0};
        c[axis] = p.x;
        c[(axis + 1) % 3] = p.y;
        c[(axis + 2) % 3] = p.z;
        moved.push_back({c[0], c[1], c[2]});
    }
    return moved;
}

Polygon toPolygon(const std::vector<Vec3>& points) {
    Polygon polygon;
    polygon.count = static_cast<int32_t>(points.size());
    for (size_t i = 0; i < points.size(); ++i) polygon.vertices[i] = points[i];
    return polygon;
}

}  // namespace

TEST(Split, ExampleAlongX) {
    Polygon input = makePolygon({{0.5f, 0, 0}, {1.5f, 0, 0}, {0.5f, 1, 0}});
    Polygon low, high;
    // Edges 0-1 and 1-2 cross x = 1 at (1, 0, 0) and (1, 0.5, 0). Each crossing goes to both
    // sides, so low ends with 4 vertices and high with 3.
    splitPolygonAtPlane(testContext(), input, 0, &low, &high);
    EXPECT_TRUE(samePoints(low, {{0.5f, 0, 0}, {1, 0, 0}, {1, 0.5f, 0}, {0.5f, 1, 0}}));
    EXPECT_TRUE(samePoints(high, {{0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 0}}));
}

TEST(Split, WhollyOnOneSide) {
    struct Case {
        const char* label;
        std::vector<Vec3> input;
        bool high;
    };
    // 0.99999994f is the largest float below 1 and still low, while exactly 1.0f is high. A
    // polygon lying in the plane therefore goes to high whole, not to both sides.
    const Case cases[] = {
        {"below", {{0.25f, 0.1f, 0.2f}, {0.99999994f, 0.7f, 0.3f}, {0.0f, 1.5f, -2.0f}, {0.5f, 0.5f, 0.5f}}, false},
        {"above", {{1.25f, 0.1f, 0.2f}, {1.0f, 0.7f, 0.3f}, {2.0f, 1.5f, -2.0f}}, true},
        {"in the plane", {{1.0f, 0.1f, 0.2f}, {1.0f, 0.7f, 0.3f}, {1.0f, 1.5f, -2.0f}}, true},
    };
    for (const Case& c : cases) {
        for (int axis = 0; axis < 3; ++axis) {
            std::vector<Vec3> input = onAxis(c.input, axis);
            Polygon low, high;
            // Preset to a wrong value, so that the empty side passes only if the cut writes its 0.
            low.count = high.count = 99;
            splitPolygonAtPlane(testContext(), toPolygon(input), axis, &low, &high);
            std::vector<Vec3> moved = input;
            for (Vec3& v : moved) reinterpret_cast<float*>(&v)[axis] -= 1.0f;
            EXPECT_TRUE(samePoints(c.high ? high : low, c.high ? moved : input)) << c.label << ", axis " << axis;
            EXPECT_EQ((c.high ? low : high).count, 0) << c.label << ", axis " << axis;
        }
    }
    Polygon empty, low, high;
    empty.count = 0;
    low.count = high.count = 5;
    splitPolygonAtPlane(testContext(), empty, 1, &low, &high);
    EXPECT_EQ(low.count, 0);
    EXPECT_EQ(high.count, 0);
}

TEST(Split, VertexOnThePlaneIsRepeated) {
    for (int axis = 0; axis < 3; ++axis) {
        // The middle vertex lies on the plane and so is high, its neighbours low. Both edges cross
        // at the vertex itself: low gets it twice, and high gets crossing, vertex, crossing, three
        // equal points that are kept despite having no area.
        std::vector<Vec3> input = onAxis({{0.5f, 0, 0.25f}, {1, 0.5f, 0.75f}, {0.5f, 1, 0.25f}}, axis);
        const Vec3 v = input[1];
        Polygon low, high;
        splitPolygonAtPlane(testContext(), toPolygon(input), axis, &low, &high);
        EXPECT_TRUE(samePoints(low, {input[0], v, v, input[2]})) << "axis " << axis;
        Vec3 moved = v;
        reinterpret_cast<float*>(&moved)[axis] = 0.0f;
        EXPECT_TRUE(samePoints(high, {moved, moved, moved})) << "axis " << axis;
    }
}

TEST(Split, EdgeThroughTheMeetingPointOfTwoMidplanes) {
    // Doubled, the long edge runs from (1.5, 0.5, 0.5) to (0.5, 1.5, 0.5) through (1, 1, 0.5),
    // where the midplanes meet. In the piece index, 1 stands for high x and 2 for high y. Piece 3
    // has only that point, three times over. Pieces 4 to 7 are empty because z is 0.5, below 1.
    Polygon polygon = makePolygon({{0.25f, 0.25f, 0.25f}, {0.75f, 0.25f, 0.25f}, {0.25f, 0.75f, 0.25f}});
    OctantPieces pieces;
    splitPolygonIntoOctants(testContext(), &polygon, &pieces);
    EXPECT_TRUE(samePoints(pieces.piece[0], {{0.5f, 1, 0.5f}, {0.5f, 0.5f, 0.5f}, {1, 0.5f, 0.5f}, {1, 1, 0.5f}}));
    EXPECT_TRUE(samePoints(pieces.piece[1], {{0, 1, 0.5f}, {0, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0, 1, 0.5f}}));
    EXPECT_TRUE(samePoints(pieces.piece[2], {{0.5f, 0, 0.5f}, {1, 0, 0.5f}, {1, 0, 0.5f}, {0.5f, 0.5f, 0.5f}}));
    EXPECT_TRUE(samePoints(pieces.piece[3], {{0, 0, 0.5f}, {0, 0, 0.5f}, {0, 0, 0.5f}}));
    for (int q = 4; q < 8; ++q) EXPECT_EQ(pieces.piece[q].count, 0) << q;
}

TEST(Split, DoublingTurnsZeroIntoTheSmallestNormal) {
    const float tiny = std::numeric_limits<float>::min();
    // The expected values are those of adding 1 to the exponent field: 0.125 becomes 0.25, but a
    // zero becomes the smallest normal with its sign kept. Multiplying by 2 would leave the zeros
    // alone and fail here.
    Polygon polygon = makePolygon({{0.0f, -0.0f, 0.125f}, {0.25f, 0.0f, 0.0f}, {0.0f, 0.375f, -0.0f}});
    OctantPieces pieces;
    splitPolygonIntoOctants(testContext(), &polygon, &pieces);
    EXPECT_TRUE(samePoints(pieces.piece[0], {{tiny, -tiny, 0.25f}, {0.5f, tiny, tiny}, {tiny, 0.75f, -tiny}}));
    EXPECT_EQ(floatBits(pieces.piece[0].vertices[0].x), 0x00800000u);
    EXPECT_EQ(floatBits(pieces.piece[0].vertices[0].y), 0x80800000u);
    for (int q = 1; q < 8; ++q) EXPECT_EQ(pieces.piece[q].count, 0) << q;
}

TEST(Split, NotANumberCountsAsHigh) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Polygon low, high;
    splitPolygonAtPlane(testContext(), makePolygon({{nan, 0, 0}, {nan, 1, 0}, {nan, 0, 1}}), 0, &low, &high);
    EXPECT_EQ(low.count, 0);
    EXPECT_EQ(high.count, 3);
    // Vertex 0 is low, the NaN and y = 1 are high. Low holds one vertex and two crossings, high
    // two of each. The crossing of the closing edge 2-0 comes first, then that of 0-1, so the NaN
    // vertex is at index 2.
    splitPolygonAtPlane(testContext(), makePolygon({{0.5f, 0, 0}, {0.5f, nan, 0}, {0.5f, 1, 0}}), 1, &low, &high);
    EXPECT_EQ(low.count, 3);
    EXPECT_EQ(high.count, 4);
    EXPECT_TRUE(std::isnan(high.vertices[2].y));
    EXPECT_EQ(high.vertices[2].x, 0.5f);
}

TEST(Split, MatchesTheReferenceOnRandomPolygons) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-0.25f, 1.25f);
    for (int n = 0; n < 20000; ++n) {
        // Random triangles, some with coordinates snapped onto the midplanes.
        std::vector<Vec3> triangle(3);
        for (Vec3& v : triangle) {
            float* c = &v.x;
            // About one coordinate in four is 0.5, which doubles to exactly 1; the continuous
            // range would hardly ever hit a plane.
            for (int a = 0; a < 3; ++a) c[a] = random() % 4 == 0 ? 0.5f : coordinate(random);
        }
        Polygon polygon = toPolygon(triangle);
        OctantPieces pieces;
        splitPolygonIntoOctants(testContext(), &polygon, &pieces);
        std::vector<std::vector<Vec3>> expected = referenceOctants(triangle);
        for (int q = 0; q < 8; ++q) ASSERT_TRUE(samePoints(pieces.piece[q], expected[q])) << "triangle " << n << " octant " << q;
    }
}

TEST(Split, AFullRecordIsNeverWrittenPast) {
    // A zigzag across the plane: every edge crosses, so each side would get
    // half the vertices plus a crossing per edge.
    Polygon zigzag;
    zigzag.count = kPolygonCapacity;
    for (int i = 0; i < kPolygonCapacity; ++i) {
        zigzag.vertices[i] = Vec3{i % 2 == 0 ? 0.5f : 1.5f, static_cast<float>(i) / kPolygonCapacity, 0.25f};
    }
    struct Guarded {
        Polygon polygon;
        unsigned char guard[64];
    } low, high;
    memset(low.guard, 0x5C, sizeof low.guard);
    memset(high.guard, 0x5C, sizeof high.guard);
    // Cleared first to show that this cut sets it, and again at the end so that it does not carry
    // over into other tests.
    testContext()->polygonOverflowed = false;
    splitPolygonAtPlane(testContext(), zigzag, 0, &low.polygon, &high.polygon);
    EXPECT_TRUE(testContext()->polygonOverflowed);
    EXPECT_EQ(low.polygon.count, kPolygonCapacity);
    EXPECT_EQ(high.polygon.count, kPolygonCapacity);
    for (unsigned char b : low.guard) ASSERT_EQ(b, 0x5C);
    for (unsigned char b : high.guard) ASSERT_EQ(b, 0x5C);
    testContext()->polygonOverflowed = false;
}
