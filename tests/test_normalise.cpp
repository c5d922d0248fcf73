// SPDX-License-Identifier: Apache-2.0
// Mapping the model into the unit cube.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "support.h"

namespace {

// Checks how normaliseMesh maps vertices into the unit cube, both from the points' own bounding
// box and from a box fixed by the caller. Each test hands points to normalise, which measures
// them, runs the call on a temporary list and brings back status, vertices and captured output as
// one value. Mapped coordinates are compared bit for bit, so a change in the order of float
// operations can fail these tests.
struct Normalised {
    LoadStatus status;
    std::vector<Vec3> vertices;
    std::string out, err;
};

// An empty list comes back inverted, min at 1e30 above max at -1e30, and normalise passes that box
// on as it is.
Box measure(const std::vector<Vec3>& points) {
    Box box{{1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}};
    for (const Vec3& p : points) {
        box.min = Vec3{std::fmin(box.min.x, p.x), std::fmin(box.min.y, p.y), std::fmin(box.min.z, p.z)};
        box.max = Vec3{std::fmax(box.max.x, p.x), std::fmax(box.max.y, p.y), std::fmax(box.max.z, p.z)};
    }
    return box;
}

// The measured box is passed even when fixedBox is given; a null fixedBox selects scaling by the
// measured one.
Normalised normalise(const std::vector<Vec3>& points, const Box* fixedBox) {
    VertexList list;
    for (const Vec3& p : points) append(&list, p);
    double phaseStart = 0.0;
    // GoogleTest allows one capture per stream at a time, so both must be collected before the
    // next run starts.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Normalised result;
    result.status = normaliseMesh("model.obj", &list, measure(points), fixedBox, &phaseStart);
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    // The call changes the list in place, so the vertices are copied out before freeArray releases
    // them. This happens after a refusal too.
    for (int32_t i = 0; i < list.elementCount; ++i) result.vertices.push_back(list.elements[i]);
    freeArray(&list);
    return result;
}

const Box kUnitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};

// Comparing bits leaves no tolerance and tells -0.0 from 0.0, which == would not.
void expectVertex(const Vec3& got, float x, float y, float z, const char* label) {
    EXPECT_EQ(floatBits(got.x), floatBits(x)) << label << ": x = " << got.x;
    EXPECT_EQ(floatBits(got.y), floatBits(y)) << label << ": y = " << got.y;
    EXPECT_EQ(floatBits(got.z), floatBits(z)) << label << ": z = " << got.z;
}

}  // namespace

TEST(Normalise, MeasuredBoxes) {
    struct Case {
        const char* label;
        std::vector<Vec3> points;
        std::vector<Vec3> expected;
    };
    // The longest side spans 1/64 to 63/64 and the box's centre goes to 0.5, with one scale for
    // all axes. For the 2 x 1 x 1 box the scale is 0.96875 / 2 = 0.484375, so y = 0 gives 0.5 -
    // 0.5 * 0.484375 = 0.2578125.
    const Case cases[] = {
        {"cube of side 2",
         {{-1, -1, -1}, {1, 1, 1}, {0, 0, 0}, {-1, 1, 0.5f}},
         {{0.015625f, 0.015625f, 0.015625f},
          {0.984375f, 0.984375f, 0.984375f},
          {0.5f, 0.5f, 0.5f},
          {0.015625f, 0.984375f, 0.7421875f}}},
        {"box 2 x 1 x 1",
         {{0, 0, 0}, {2, 1, 1}, {1, 0.5f, 0.5f}, {0.5f, 0.25f, 0.75f}},
         {{0.015625f, 0.2578125f, 0.2578125f},
          {0.984375f, 0.7421875f, 0.7421875f},
          {0.5f, 0.5f, 0.5f},
          {0.2578125f, 0.37890625f, 0.62109375f}}},
        {"unit cube, scaled", {{0, 0, 0}, {1, 1, 1}, {1, 0, 0.5f}},
         {{0.015625f, 0.015625f, 0.015625f}, {0.984375f, 0.984375f, 0.984375f}, {0.984375f, 0.015625f, 0.5f}}},
        {"flat model", {{0, 0, 3}, {4, 2, 3}}, {{0.015625f, 0.2578125f, 0.5f}, {0.984375f, 0.7421875f, 0.5f}}},
    };
    for (const Case& c : cases) {
        Normalised result = normalise(c.points, nullptr);
        ASSERT_EQ(result.status, LoadStatus::ok) << c.label;
        // Stops here on a mismatch, since the loop below indexes both vectors.
        ASSERT_EQ(result.vertices.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            expectVertex(result.vertices[i], c.expected[i].x, c.expected[i].y, c.expected[i].z, c.label);
        }
        EXPECT_EQ(result.err, "");
    }
}

TEST(Normalise, FixedBoxKeepsCoordinates) {
    // From 0.25 up the map is exact; below it rounds to multiples of 2^-25.
    const std::vector<Vec3> points = {{0, 0, 0},          {1, 1, 1},       {0.25f, 0.3f, 0.999f},
                                      {0.1f, 1e-9f, 0.5f}, {std::ldexp(1.0f, -26), 2.0f, -0.75f},
                                      {0.75f, 0.6f, 0.33333334f}};
    Normalised result = normalise(points, &kUnitBox);
    ASSERT_EQ(result.status, LoadStatus::ok);
    expectVertex(result.vertices[0], 0.0f, 0.0f, 0.0f, "origin");
    expectVertex(result.vertices[1], 1.0f, 1.0f, 1.0f, "far corner");
    expectVertex(result.vertices[2], 0.25f, 0.3f, 0.999f, "above 0.25");
    // 0.1f is 3355443.25 steps of 2^-25 and lands on step 3355443, printed as 0.099999994.
    expectVertex(result.vertices[3], 0.099999994f, 0.0f, 0.5f, "small");
    // 2^-26 is half a step and ties to even, giving 0; 2.0 and -0.75 show that points outside the
    // box are not clamped.
    expectVertex(result.vertices[4], 0.0f, 2.0f, -0.75f, "2^-26 and outside the cube");
    expectVertex(result.vertices[5], 0.75f, 0.6f, 0.33333334f, "upper half");
}

TEST(Normalise, PrintsTheScalingTime) {
    for (bool fixed : {false, true}) {
        // No vertices at all counts as success, unlike a single vertex, even with the inverted
        // box.
        Normalised result = normalise({}, fixed ? &kUnitBox : nullptr);
        EXPECT_EQ(result.status, LoadStatus::ok);
        EXPECT_TRUE(result.vertices.empty());
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.rfind("time to scale points to [0,1] = ", 0), 0u) << result.out;
        EXPECT_EQ(result.out.back(), '\n');
    }
}

TEST(Normalise, RefusesAModelWithoutExtent) {
    struct Case {
        const char* label;
        std::vector<Vec3> points;
    };
    // The first two have zero extent, leaving nothing to divide by; in the third, 3e38 - (-3e38) =
    // 6e38 exceeds the largest float, about 3.4e38.
    const Case cases[] = {
        {"single vertex", {{0.3f, 0.4f, 0.5f}}},
        {"all equal", {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}},
        {"extent beyond a float", {{-3e38f, 0, 0}, {3e38f, 1, 1}}},
        {"scale beyond a float", {{-1e38f, 0, 0}, {1e38f, 1, 1}}},
        {"centre beyond a float", {{3e38f, 0, 0}, {3.05e38f, 1, 1}}},
    };
    for (const Case& c : cases) {
        Normalised result = normalise(c.points, nullptr);
        EXPECT_EQ(result.status, LoadStatus::failed) << c.label;
        EXPECT_EQ(result.err.rfind("solidcast: error: model.obj: the model has no extent", 0), 0u)
            << c.label << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.label;
        // A refused model must not leave infinities or NaN in x.
        for (const Vec3& v : result.vertices) EXPECT_TRUE(std::isfinite(v.x)) << c.label;
    }
}
