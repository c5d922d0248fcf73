// SPDX-License-Identifier: Apache-2.0
// Whole runs of the binary against voxel values the tests work out for
// themselves: exact clipped volumes of boxes and convex solids, and enclosed
// volumes of curved and scanned models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "support.h"

namespace {

const double kPi = 3.14159265358979323846;

struct VoxelRun : ::testing::Test {
    std::string dir = makeTempDir();

    void TearDown() override { removeTree(dir); }

    // Runs the tool on the model and returns its grid; the run must succeed
    // without a word on stderr.
    GridFile voxelize(const std::string& objText, int depth, const char* scale) {
        writeFile(dir + "/model.obj", objText);
        RunResult run = runSolidcast({"model.obj", std::to_string(depth), scale}, dir);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        GridFile grid = readGridFile(dir + "/output.grid");
        EXPECT_TRUE(grid.valid);
        EXPECT_EQ(grid.size(), 1 << depth);
        return grid;
    }
};

// Walks every voxel; accept says whether its byte is right for its exact
// fraction. Returns the number of wrong voxels and reports the first few.
int countWrongVoxels(const GridFile& grid, const std::function<double(int, int, int)>& exact,
                     const std::function<bool(int, double)>& accept) {
    int wrong = 0;
    const int n = grid.size();
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double f = exact(x, y, z);
                const int byte = grid.at(x, y, z);
                if (accept(byte, f)) continue;
                if (++wrong <= 8) {
                    ADD_FAILURE() << "voxel (" << x << ", " << y << ", " << z << ") holds " << byte
                                  << ", the exact fraction is " << f << " (floor " << expectedVoxel(f) << ")";
                }
            }
    return wrong;
}

double gridMean(const GridFile& grid) {
    double sum = 0;
    for (unsigned char v : grid.voxels) sum += v;
    return sum / 255.0 / static_cast<double>(grid.voxels.size());
}

TEST_F(VoxelRun, BoxOnVoxelBoundariesIsExactlyFullOrEmpty) {
    // Faces on multiples of 1/32: every voxel is wholly in or wholly out.
    // Outside voxels are exactly 0. A full voxel is 255, or 254 where the
    // single-precision sums of the synthesis land a hair below 1 (the slope
    // 1/48 and the factor 1/6 are not exact floats); nothing in between.
    const int n = 32;
    const int lowVoxel[3] = {3, 7, 1}, highVoxel[3] = {20, 12, 30};
    const std::array<double, 3> low{3.0 / n, 7.0 / n, 1.0 / n}, high{20.0 / n, 12.0 / n, 30.0 / n};
    GridFile grid = voxelize(toObj(boxMesh(low, high)), 5, "0");
    ASSERT_TRUE(grid.valid);
    int full = 0;
    auto inside = [&](int x, int y, int z) {
        const int at[3] = {x, y, z};
        for (int a = 0; a < 3; ++a)
            if (at[a] < lowVoxel[a] || at[a] >= highVoxel[a]) return 0.0;
        return 1.0;
    };
    EXPECT_EQ(countWrongVoxels(grid, inside,
                               [&](int byte, double f) {
                                   full += byte == 255;
                                   return f == 1.0 ? byte >= 254 : byte == 0;
                               }),
              0);
    EXPECT_GT(full, 17 * 5 * 29 / 2);
}

TEST_F(VoxelRun, BoxMovedByHalfAVoxelHasHalfFullFaceLayers) {
    // Faces halfway through voxels: face layers 1/2 (127), edges 1/4 (63),
    // corners 1/8 (31), the core full (255, or 254 by single-precision
    // rounding of a full voxel).
    const int n = 32;
    const std::array<double, 3> low{3.5 / n, 7.5 / n, 1.5 / n}, high{20.5 / n, 12.5 / n, 29.5 / n};
    GridFile grid = voxelize(toObj(boxMesh(low, high)), 5, "0");
    ASSERT_TRUE(grid.valid);
    int counts[256] = {};
    EXPECT_EQ(countWrongVoxels(grid, [&](int x, int y, int z) { return boxVoxelFraction(low, high, n, x, y, z); },
                               [&](int byte, double f) {
                                   ++counts[byte];
                                   return voxelMatchesExact(byte, f);
                               }),
              0);
    // The box covers 18 x 6 x 29 voxels, of which 16 x 4 x 27 are full.
    EXPECT_EQ(counts[31], 8);
    EXPECT_EQ(counts[63], 4 * (16 + 4 + 27));
    EXPECT_EQ(counts[127], 2 * (16 * 4 + 16 * 27 + 4 * 27));
    EXPECT_EQ(counts[255] + counts[254], 16 * 4 * 27);
}

TEST_F(VoxelRun, BoxesThatShareCellsAddUp) {
    // Surfaces meeting in the same cells: two separate boxes, and a box with a
    // box-shaped cavity (the inner surface wound inward). Faces on quarter
    // voxels, so fractions such as 3/4, 9/16 and 3/8 occur.
    const int n = 16;
    struct Piece {
        std::array<double, 3> low, high;
        bool cavity;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    };
    auto at = [&](double a, double b, double c) { return std::array<double, 3>{a / n, b / n, c / n}; };
    const Case cases[] = {
        // Both boxes take a part of the voxels at x = 6.
        {"two boxes",
         {{at(1.25, 2.5, 3.75), at(6.25, 9.5, 12.25), false}, {at(6.75, 1.75, 2.5), at(14.5, 6.25, 8.75), false}}},
        {"box with a cavity",
         {{at(1.25, 1.75, 2.5), at(14.75, 13.25, 12.5), false}, {at(4.5, 5.25, 6.75), at(9.75, 10.5, 9.25), true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMesh mesh;
        for (const Piece& p : c.pieces) {
            TestMesh box = p.cavity ? reversed(boxMesh(p.low, p.high)) : boxMesh(p.low, p.high);
            const int offset = static_cast<int>(mesh.vertices.size());
            mesh.vertices.insert(mesh.vertices.end(), box.vertices.begin(), box.vertices.end());
            for (auto f : box.faces) mesh.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
        }
        GridFile grid = voxelize(toObj(mesh), 4, "0");
        ASSERT_TRUE(grid.valid);
        EXPECT_EQ(countWrongVoxels(grid,
                                   [&](int x, int y, int z) {
                                       double f = 0;
                                       for (const Piece& p : c.pieces) {
                                           f += (p.cavity ? -1 : 1) * boxVoxelFraction(p.low, p.high, n, x, y, z);
                                       }
                                       return f;
                                   },
                                   voxelMatchesExact),
                  0);
    }
}

TEST_F(VoxelRun, ModelReachingOutsideTheFixedCubeIsWarnedAbout) {
    // Taken as they stand (scale flag 0), coordinates must lie in [0, 1]: a
    // box filling the cube exactly is full everywhere, without a word; a box
    // that reaches out of it draws the warning, and scaled it is fine again.
    writeFile(dir + "/cube.obj", toObj(boxMesh({0, 0, 0}, {1, 1, 1})));
    RunResult inside = runSolidcast({"cube.obj", "3", "0"}, dir);
    EXPECT_EQ(inside.status, 0);
    EXPECT_EQ(inside.err, "");
    GridFile full = readGridFile(dir + "/output.grid");
    ASSERT_TRUE(full.valid);
    for (unsigned char v : full.voxels) ASSERT_GE(v, 254);

    writeFile(dir + "/wide.obj", toObj(boxMesh({-0.25, 0.125, 0.1875}, {1.25, 0.5625, 0.4375})));
    RunResult outside = runSolidcast({"wide.obj", "3", "0"}, dir);
    EXPECT_EQ(outside.status, 0);
    EXPECT_EQ(outside.err,
              "solidcast: warning: wide.obj: the model's box, from (-0.25, 0.125, 0.1875) to (1.25, 0.5625, 0.4375), "
              "reaches outside the unit cube that the scale flag 0 takes as the grid; where the model crosses the "
              "cube's faces the grid is not its filled fraction, and voxels anywhere inside the cube can be wrong; "
              "to voxelise a region of the model, give it in the model's units with --bounds, --voxel-size or "
              "--resolution\n");
    EXPECT_TRUE(readGridFile(dir + "/output.grid").valid);
    RunResult scaled = runSolidcast({"wide.obj", "3", "1"}, dir);
    EXPECT_EQ(scaled.status, 0);
    EXPECT_EQ(scaled.err, "");
}

// A tetrahedron in general position, faces wound outward.
TestMesh tetrahedron() {
    TestMesh mesh;
    mesh.vertices = {{0.11, 0.17, 0.13}, {0.91, 0.23, 0.19}, {0.29, 0.87, 0.21}, {0.37, 0.33, 0.93}};
    const int faces[4][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 3, 1}, {1, 2, 3, 0}};
    for (const auto& f : faces) {
        const auto& a = mesh.vertices[f[0]];
        const auto& b = mesh.vertices[f[1]];
        const auto& c = mesh.vertices[f[2]];
        const auto& opposite = mesh.vertices[f[3]];
        double e1[3], e2[3], e3[3];
        for (int k = 0; k < 3; ++k) {
            e1[k] = b[k] - a[k];
            e2[k] = c[k] - a[k];
            e3[k] = opposite[k] - a[k];
        }
        double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        bool outward = n[0] * e3[0] + n[1] * e3[1] + n[2] * e3[2] < 0;
        mesh.faces.push_back(outward ? std::array<int, 3>{f[0], f[1], f[2]} : std::array<int, 3>{f[0], f[2], f[1]});
    }
    return mesh;
}

// A cube of side 0.54 turned about x, then about y, near the middle of the cube.
TestMesh rotatedCube() {
    const double ax = 0.5, ay = 0.7;
    return transformed(boxMesh({-0.27, -0.27, -0.27}, {0.27, 0.27, 0.27}), [&](std::array<double, 3> v) {
        const double y1 = v[1] * std::cos(ax) - v[2] * std::sin(ax), z1 = v[1] * std::sin(ax) + v[2] * std::cos(ax);
        const double x2 = v[0] * std::cos(ay) + z1 * std::sin(ay), z2 = -v[0] * std::sin(ay) + z1 * std::cos(ay);
        return std::array<double, 3>{x2 + 0.513, y1 + 0.479, z2 + 0.508};
    });
}

// Exact filled fraction of voxel (x, y, z) of an n^3 grid over the unit cube
// for the convex solid of planes.
double convexVoxelFraction(const std::vector<HalfSpace>& planes, int n, int x, int y, int z) {
    const std::array<double, 3> low{double(x) / n, double(y) / n, double(z) / n};
    const std::array<double, 3> high{double(x + 1) / n, double(y + 1) / n, double(z + 1) / n};
    // Whole voxels in or out need no clipping.
    bool allInside = true;
    for (const HalfSpace& h : planes) {
        int cornersOutside = 0;
        for (int k = 0; k < 8; ++k) {
            const double p[3] = {(k & 1) ? high[0] : low[0], (k & 2) ? high[1] : low[1], (k & 4) ? high[2] : low[2]};
            cornersOutside += h.normal[0] * p[0] + h.normal[1] * p[1] + h.normal[2] * p[2] > h.offset;
        }
        if (cornersOutside == 8) return 0.0;
        allInside = allInside && cornersOutside == 0;
    }
    return allInside ? 1.0 : convexVolumeInBox(planes, low, high) * n * n * n;
}

TEST_F(VoxelRun, ConvexSolidsOffTheAxesMatchTheirClippedVolumes) {
    struct Case {
        const char* name;
        TestMesh mesh;
        int depth;
        const char* scale;
    };
    // Depth 2 and 3 have leaves right below the root and one level lower.
    const Case cases[] = {{"tetrahedron", tetrahedron(), 2, "0"},    {"tetrahedron", tetrahedron(), 3, "0"},
                          {"tetrahedron", tetrahedron(), 5, "0"},    {"tetrahedron", tetrahedron(), 4, "1"},
                          {"rotated cube", rotatedCube(), 4, "0"},   {"rotated cube", rotatedCube(), 5, "0"},
                          {"rotated cube", rotatedCube(), 4, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at depth " + std::to_string(c.depth) + ", scale flag " + c.scale);
        GridFile grid = voxelize(toObj(c.mesh), c.depth, c.scale);
        ASSERT_TRUE(grid.valid);
        // With the scale flag 1 the test maps the model into the cube itself.
        const TestMesh solid =
            std::string(c.scale) == "0" ? asWritten(c.mesh) : normalisedAsMeasured(asWritten(c.mesh));
        ASSERT_GT(enclosedVolume(solid), 0.0);
        const std::vector<HalfSpace> planes = halfSpacesOf(solid);
        const int n = grid.size();
        double total = 0;
        int partial = 0;
        auto exact = [&](int x, int y, int z) {
            const double f = convexVoxelFraction(planes, n, x, y, z);
            partial += f > 0.0 && f < 1.0;
            total += f;
            return f;
        };
        EXPECT_EQ(countWrongVoxels(grid, exact,
                                   [](int byte, double f) { return std::abs(byte - expectedVoxel(f)) <= 1; }),
                  0);
        // The test's own clipping adds up to the solid's volume.
        // (To 1e-7: the quads of the cube, rounded to nine digits, fold by a
        // hair, and its half-spaces then cut off a sliver more.)
        EXPECT_NEAR(total / (n * n * n), enclosedVolume(solid), 1e-7);
        EXPECT_GT(partial, n * n / 2);
    }
}

TEST_F(VoxelRun, FloatValuesAreTheFractionsWithinAStep) {
    // f32 stores the synthesised fraction: within 1/255 of the exact one, and
    // the grid's byte of the same voxel is that float times 255, truncated;
    // where the surface does not pass, f32 holds exactly 1 and the grid file
    // the byte of its own sum, 255 or 254.
    struct Case {
        const char* name;
        TestMesh mesh;
        int depth;
        const char* scale;
    };
    const Case cases[] = {{"tetrahedron", tetrahedron(), 5, "0"},
                          {"rotated cube", rotatedCube(), 5, "0"},
                          {"rotated cube", rotatedCube(), 4, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at depth " + std::to_string(c.depth));
        GridFile grid = voxelize(toObj(c.mesh), c.depth, c.scale);
        ASSERT_TRUE(grid.valid);
        const int n = grid.size();
        RunResult run = runSolidcast({"model.obj", std::to_string(c.depth), c.scale, "--type", "f32", "-o", "v.raw"}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string raw = readFile(dir + "/v.raw");
        ASSERT_EQ(raw.size(), 4u * n * n * n);
        const TestMesh solid =
            std::string(c.scale) == "0" ? asWritten(c.mesh) : normalisedAsMeasured(asWritten(c.mesh));
        const std::vector<HalfSpace> planes = halfSpacesOf(solid);
        int far = 0, unlike = 0, partial = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    float value;
                    memcpy(&value, raw.data() + 4 * (x + n * (y + n * z)), 4);
                    const double f = convexVoxelFraction(planes, n, x, y, z);
                    partial += f > 0.0 && f < 1.0;
                    far += !(value >= 0.0f && value <= 1.0f && std::abs(value - f) <= 1.0 / 255);
                    unlike += value == 1.0f ? grid.at(x, y, z) < 254 : grid.at(x, y, z) != static_cast<int>(value * 255.0f);
                }
        EXPECT_EQ(far, 0);
        EXPECT_EQ(unlike, 0);
        EXPECT_GT(partial, n * n / 2);
    }
}

TEST_F(VoxelRun, RoundedToNearestAFullVoxelIsFull) {
    // In the unit-cube grid of truncated bytes, a full voxel whose
    // single-precision sum lands a hair below 1 reads 254; rounded to nearest
    // it reads 255, and so it does in every other form, where a voxel the
    // surface does not cross is exactly full (65535 in u16). Every voxel is
    // within half a step of its exact fraction, give or take the few units
    // in the last place of the sums.
    const int n = 32;
    struct Box {
        const char* name;
        std::array<double, 3> low, high;
    };
    const Box boxes[] = {{"on voxel boundaries", {3.0 / n, 7.0 / n, 1.0 / n}, {20.0 / n, 12.0 / n, 30.0 / n}},
                         {"moved by half a voxel", {3.5 / n, 7.5 / n, 1.5 / n}, {20.5 / n, 12.5 / n, 29.5 / n}}};
    struct Values {
        const char* type;
        const char* round;
        int full;
    };
    const Values values[] = {{"u8", "nearest", 255}, {"u16", "nearest", 65535}, {"u16", "truncate", 65535},
                             {"u8", "truncate", 255}};
    for (const Box& box : boxes) {
        writeFile(dir + "/box.obj", toObj(boxMesh(box.low, box.high)));
        for (const Values& v : values) {
            SCOPED_TRACE(std::string(box.name) + ", " + v.type + " " + v.round);
            RunResult run =
                runSolidcast({"box.obj", "5", "0", "--type", v.type, "--round", v.round, "-o", "v.raw"}, dir);
            ASSERT_EQ(run.status, 0) << run.err;
            const std::string raw = readFile(dir + "/v.raw");
            const bool wide = std::string(v.type) == "u16", nearest = std::string(v.round) == "nearest";
            ASSERT_EQ(raw.size(), (wide ? 2u : 1u) * n * n * n);
            int wrong = 0, fullVoxels = 0, belowFull = 0;
            for (int z = 0; z < n; ++z)
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x) {
                        const size_t i = static_cast<size_t>(x + n * (y + n * z));
                        const int stored = wide ? static_cast<unsigned char>(raw[2 * i]) |
                                                      static_cast<unsigned char>(raw[2 * i + 1]) << 8
                                                : static_cast<unsigned char>(raw[i]);
                        const double scaled = v.full * boxVoxelFraction(box.low, box.high, n, x, y, z);
                        const double slack = v.full * 4e-6;  // a few units in the last place of a float sum
                        if (scaled == v.full) {
                            ++fullVoxels;
                            belowFull += stored < v.full;
                            wrong += nearest ? stored != v.full : stored < v.full - 1;
                        } else if (nearest) {
                            wrong += std::abs(stored - scaled) > 0.5 + slack;
                        } else {
                            wrong += stored > scaled + slack || stored < std::floor(scaled - slack);
                        }
                    }
            EXPECT_EQ(wrong, 0);
            EXPECT_GT(fullVoxels, 15 * 4 * 27);
            // The grid file's own bytes: some full voxels fall short, what
            // rounding mends. Elsewhere every full voxel is full.
            if (!nearest && !wide) {
                EXPECT_GT(belowFull, 0);
            } else {
                EXPECT_EQ(belowFull, 0);
            }
        }
    }
}

TEST_F(VoxelRun, CurvedSolidsHaveTheirVolumeAsMean) {
    // Measured and scaled: a sphere's diameter and a torus's outer diameter
    // become 31/32 of the cube.
    const double r = 31.0 / 64;
    const double tubeRatio = 0.35;
    const double outer = 31.0 / 64, tube = outer * tubeRatio / (1 + tubeRatio), ring = outer - tube;
    struct Case {
        const char* name;
        TestMesh mesh;
        double analytic;
    };
    const Case cases[] = {{"sphere", sphereMesh(1.0, 48, 96), 4.0 / 3 * kPi * r * r * r},
                          {"torus", torusMesh(1.0, tubeRatio, 96, 48), 2 * kPi * kPi * ring * tube * tube}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridFile grid = voxelize(toObj(c.mesh), 6, "1");
        ASSERT_TRUE(grid.valid);
        // The polygons enclose a little less than the curved surface.
        const double volume = enclosedVolume(normalisedAsMeasured(asWritten(c.mesh)));
        EXPECT_LT(volume, c.analytic);
        EXPECT_GT(volume, c.analytic * 0.99);
        // Each voxel is truncated to whole 1/255ths: the mean may lose up to one.
        const double mean = gridMean(grid);
        EXPECT_LE(mean, volume + 1e-5);
        EXPECT_GE(mean, volume - 1.0 / 255 - 1e-5);
    }
}

TEST_F(VoxelRun, MeshesFromElsewhereHaveTheirPublishedVolumeAsMean) {
    struct Case {
        const char* file;
        double normalisedVolume;  // as published with the meshes (tests/data/README.md)
    };
    const Case cases[] = {{"torus_quads.obj", 0.134776915804}, {"bunny_npm.obj", 0.181640515534}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = readFile(std::string(SOLIDCAST_SOURCE_DIR) + "/tests/data/" + c.file);
        ASSERT_FALSE(text.empty());
        // The published figure agrees with the test's own reckoning.
        EXPECT_NEAR(enclosedVolume(normalisedAsMeasured(parseObj(text))), c.normalisedVolume, 1e-9);
        GridFile grid = voxelize(text, 6, "1");
        ASSERT_TRUE(grid.valid);
        const double mean = gridMean(grid);
        EXPECT_LE(mean, c.normalisedVolume + 1e-5);
        EXPECT_GE(mean, c.normalisedVolume - 1.0 / 255 - 1e-5);
    }
}

TEST_F(VoxelRun, InsideOutModelIsTurnedRightWithAWarning) {
    struct Case {
        const char* name;
        TestMesh mesh;
    };
    const Case cases[] = {
        {"sphere", sphereMesh(1.0, 16, 32)},
        {"torus", torusMesh(1.0, 0.4, 32, 16)},
        {"bunny", parseObj(readFile(std::string(SOLIDCAST_SOURCE_DIR) + "/tests/data/bunny_npm.obj"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.mesh.faces.empty());
        writeFile(dir + "/right.obj", toObj(c.mesh));
        writeFile(dir + "/inside out.obj", toObj(reversed(c.mesh)));
        RunResult right = runSolidcast({"right.obj", "5"}, dir);
        ASSERT_EQ(right.status, 0);
        EXPECT_EQ(right.err, "");
        GridFile expected = readGridFile(dir + "/output.grid");
        ASSERT_TRUE(expected.valid);
        ASSERT_GT(gridMean(expected), 0.05);

        RunResult turned = runSolidcast({"inside out.obj", "5"}, dir);
        EXPECT_EQ(turned.status, 0);
        EXPECT_EQ(turned.err,
                  "solidcast: warning: inside out.obj: the faces are wound inside out; the grid is computed with "
                  "their orientation reversed\n");
        GridFile grid = readGridFile(dir + "/output.grid");
        ASSERT_TRUE(grid.valid);
        EXPECT_EQ(countWrongVoxels(grid, [&](int x, int y, int z) { return expected.at(x, y, z) / 255.0; },
                                   [](int byte, double f) { return std::abs(byte - std::lround(f * 255)) <= 1; }),
                  0);
    }
}

}  // namespace
