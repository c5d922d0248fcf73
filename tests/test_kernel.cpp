// SPDX-License-Identifier: Apache-2.0
// The closed-form coefficient contributions of triangles and polygons.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "octree/octree.h"
#include "support.h"

namespace {


// Checks addTriangleCoefficients and addPolygonCoefficients, which add a surface's share to seven
// running floats for one octant q from 0 to 7. Results are held to a table of bits, a closed
// solid, a formula worked in double, or a second call that must agree. This solid is the corner
// tetrahedron of volume 1/6, each face wound so that its normal points outwards; turning one face
// round would break the closed-surface sums. The random tests use fixed seeds, so a failure
// repeats.
const Vec3 kTetrahedron[4][3] = {
    {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}},
    {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}},
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
};

// Adds to what coefficients already holds, so callers pass a zeroed array to get the solid's sums
// alone.
void addTetrahedron(float* coefficients, int q) {
    for (const auto& face : kTetrahedron) addTriangleCoefficients(coefficients, q, face[0], face[1], face[2]);
}

// Widens to double, so the differences and sums built from it in the closed form are not rounded
// to float.
double component(const Vec3& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// Stricter than comparing values: 0.0 and -0.0 count as different here.
bool sameBits(const float* a, const float* b) {
    return std::memcmp(a, b, 7 * sizeof(float)) == 0;
}

}  // namespace

TEST(Kernel, TableBits) {
    // As floats p and m are plus and minus 1/48, h and n plus and minus 1/16: the factors of the
    // closed form tested in double below.
    const unsigned p = 0x3CAAAAABu, m = 0xBCAAAAABu, h = 0x3D800000u, n = 0xBD800000u;
    struct Table {
        const float* values;
        int size;
        unsigned bits[8];
    };
    // A slope is negative when its index has an odd number of set bits. An offset is zero or has
    // the opposite sign to the slope at the same index.
    const Table tables[] = {
        {kSlope1, 2, {p, m}},
        {kOffset1, 2, {0, h}},
        {kSlope2, 4, {p, m, m, p}},
        {kOffset2, 4, {0, 0, h, n}},
        {kSlope3, 8, {p, m, m, p, m, p, p, m}},
        {kOffset3, 8, {0, h, 0, n, 0, n, 0, h}},
    };
    for (const Table& t : tables) {
        for (int i = 0; i < t.size; ++i) EXPECT_EQ(floatBits(t.values[i]), t.bits[i]) << "entry " << i;
    }
}

TEST(Kernel, ClosedTetrahedronInOctantZero) {
    float c[7] = {};
    addTetrahedron(c, 0);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(floatBits(c[k]), 0x3CAAAAABu) << "coefficient " << k;
}

TEST(Kernel, ClosedTetrahedronIsItsVolumeTimesTheSignInEveryOctant) {
    // By the divergence theorem the closed surface adds sign / 8 times its
    // volume 1/6 to each coefficient.
    const float third = 0.0208333339542150497f;
    for (int q = 0; q < 8; ++q) {
        float c[7] = {};
        addTetrahedron(c, q);
        for (int k = 0; k < 7; ++k) {
            const float expected = kSign[q][k] > 0 ? third : -third;
            // One float step at 1/48: octants other than zero may round differently in the last
            // place, but no further.
            const float ulp = std::nextafter(third, 1.0f) - third;
            EXPECT_LE(std::fabs(c[k] - expected), ulp) << "q " << q << " coefficient " << k << " = " << c[k];
        }
    }
}

TEST(Kernel, TriangleMatchesTheClosedFormInDouble) {
    std::mt19937 random(99);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int n = 0; n < 2000; ++n) {
        const int q = n % 8;
        Vec3 v[3];
        for (Vec3& p : v) p = Vec3{unit(random), unit(random), unit(random)};
        float c[7] = {};
        addTriangleCoefficients(c, q, v[0], v[1], v[2]);
        double e1[3], e2[3], s[3];
        for (int a = 0; a < 3; ++a) {
            e1[a] = component(v[1], a) - component(v[0], a);
            e2[a] = component(v[2], a) - component(v[0], a);
            s[a] = component(v[0], a) + component(v[1], a) + component(v[2], a);
        }
        const double normal[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                  e1[0] * e2[1] - e1[1] * e2[0]};
        for (int k = 0; k < 7; ++k) {
            // Each coefficient takes its flux along one axis only, so one component of the normal
            // is enough.
            const int a = kFluxAxis[k];
            const double qa = (q >> a) & 1;
            // This is sign / 8 times the centroid's coordinate less qa, times half the normal:
            // (s/3 - qa) * normal / 16.
            const double expected = kSign[q][k] * (s[a] / 48.0 - qa / 16.0) * normal[a];
            // Sums magnitudes instead of the signed terms, so the tolerance stays meaningful when
            // the terms nearly cancel. The 1e-30 covers a scale of zero.
            const double scale = (std::fabs(s[a]) / 48.0 + qa / 16.0) * (std::fabs(e1[(a + 1) % 3] * e2[(a + 2) % 3]) +
                                                                        std::fabs(e1[(a + 2) % 3] * e2[(a + 1) % 3]));
            EXPECT_LE(std::fabs(c[k] - expected), 1e-6 * scale + 1e-30) << "q " << q << " coefficient " << k;
        }
    }
}

TEST(Kernel, PolygonIsItsFan) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int count = 0; count <= kPolygonCapacity; ++count) {
        Polygon polygon;
        polygon.count = count;
        for (int i = 0; i < count; ++i) polygon.vertices[i] = Vec3{unit(random), unit(random), unit(random)};
        const int q = count % 8;
        // Starting from mixed values makes the order of additions show in the bits. With fewer
        // than three vertices even the -0.0 must survive.
        float fan[7] = {0.25f, -0.5f, 0.125f, 1.0f, -0.0f, 0.0f, 3.0f};
        float whole[7];
        std::memcpy(whole, fan, sizeof whole);
        // Five vertices give the triangles 0 1 2, 0 2 3 and 0 3 4, added in that order.
        for (int j = 1; j + 1 < count; ++j) {
            addTriangleCoefficients(fan, q, polygon.vertices[0], polygon.vertices[j], polygon.vertices[j + 1]);
        }
        addPolygonCoefficients(whole, q, polygon);
        EXPECT_TRUE(sameBits(whole, fan)) << count << " vertices";
    }
}

TEST(Kernel, CoincidentVerticesAddNothing) {
    const Vec3 a{0.3f, 0.7f, 0.1f}, b{0.9f, 0.2f, 0.6f};
    const Vec3 triangles[][3] = {{a, a, b}, {a, b, a}, {b, a, a}, {a, a, a}};
    for (int q = 0; q < 8; ++q) {
        for (const auto& t : triangles) {
            // The tiny entries would reveal a residue that 7.0 would absorb.
            float c[7] = {0.5f, -0.25f, 1e-20f, -3.0f, 0.0f, -1e-30f, 7.0f};
            float before[7];
            std::memcpy(before, c, sizeof c);
            addTriangleCoefficients(c, q, t[0], t[1], t[2]);
            EXPECT_TRUE(sameBits(c, before)) << "q " << q;
        }
        Polygon point;
        point.count = 9;
        for (int i = 0; i < 9; ++i) point.vertices[i] = b;
        float c[7] = {0.5f, -0.25f, 1e-20f, -3.0f, 0.0f, -1e-30f, 7.0f};
        float before[7];
        std::memcpy(before, c, sizeof c);
        addPolygonCoefficients(c, q, point);
        EXPECT_TRUE(sameBits(c, before)) << "q " << q;
    }
}

TEST(Kernel, ReversedWindingNegates) {
    // Eighths keep every vertex sum exact, so the negation is exact too.
    std::mt19937 random(11);
    for (int n = 0; n < 400; ++n) {
        Vec3 v[3];
        for (Vec3& p : v) {
            p = Vec3{static_cast<float>(random() % 9) / 8, static_cast<float>(random() % 9) / 8,
                     static_cast<float>(random() % 9) / 8};
        }
        const int q = n % 8;
        float forward[7] = {}, backward[7] = {};
        addTriangleCoefficients(forward, q, v[0], v[1], v[2]);
        addTriangleCoefficients(backward, q, v[0], v[2], v[1]);
        // Compares values, not bits, so a flat triangle giving 0.0 one way and -0.0 the other
        // still passes.
        for (int k = 0; k < 7; ++k) EXPECT_EQ(backward[k], -forward[k]) << "q " << q << " coefficient " << k;
    }
}
