// SPDX-License-Identifier: Apache-2.0
// The repair of meshes that do not close: damaged copies of closed meshes,
// made here, against the grid of the sound mesh, and the report's counts
// against what the damage did.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "octree/octree.h"
#include "support.h"

namespace {

constexpr int kDepth = 6;
constexpr int kSide = 1 << kDepth;

// A count of the --report JSON, by its name; -1 when it is not there.
double reportValue(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const size_t at = json.find(key);
    if (at == std::string::npos) return -1;
    return strtod(json.c_str() + at + key.size(), nullptr);
}

std::string reportMethod(const std::string& json) {
    const std::string key = "\"method\": \"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    return json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
}

struct Voxelised {
    RunResult run;
    GridFile grid;
    std::string report;
};

Voxelised voxelise(const std::string& dir, const std::string& objText, std::vector<std::string> extra = {}) {
    writeFile(dir + "/model.obj", objText);
    std::vector<std::string> args = {"model.obj", std::to_string(kDepth), "--report", "report.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Voxelised result;
    result.run = runSolidcast(args, dir);
    result.grid = readGridFile(dir + "/output.grid");
    result.report = fileExists(dir + "/report.json") ? readFile(dir + "/report.json") : "";
    return result;
}

// A region of the model the damage touched: voxels whose centre is within
// reach of it are not held to the sound grid.
struct Sphere {
    std::array<double, 3> centre;
    double radius;
};

// The balls around the given faces, in the unit-cube coordinates the tool
// maps the model into (the box of all vertices, which damage keeps).
std::vector<Sphere> ballsAround(const TestMesh& mesh, const std::vector<int>& faces) {
    const TestMesh unit = normalisedAsMeasured(mesh);
    std::vector<Sphere> balls;
    for (int f : faces) {
        Sphere ball{{0, 0, 0}, 0};
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) ball.centre[a] += unit.vertices[unit.faces[f][k]][a] / 3;
        for (int k = 0; k < 3; ++k) {
            double d = 0;
            for (int a = 0; a < 3; ++a) d += std::pow(unit.vertices[unit.faces[f][k]][a] - ball.centre[a], 2);
            ball.radius = std::max(ball.radius, std::sqrt(d));
        }
        balls.push_back(ball);
    }
    return balls;
}

// The largest difference between two grids over the voxels farther than
// three voxels from every ball.
int largestDifferenceAway(const GridFile& a, const GridFile& b, const std::vector<Sphere>& balls) {
    int largest = 0;
    for (int z = 0; z < kSide; ++z)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const double p[3] = {(x + 0.5) / kSide, (y + 0.5) / kSide, (z + 0.5) / kSide};
                bool near = false;
                for (const Sphere& s : balls) {
                    const double d = std::sqrt(std::pow(p[0] - s.centre[0], 2) + std::pow(p[1] - s.centre[1], 2) +
                                               std::pow(p[2] - s.centre[2], 2));
                    near = near || d < s.radius + 3.0 / kSide + 0.87 / kSide;
                }
                if (!near) largest = std::max(largest, std::abs(a.at(x, y, z) - b.at(x, y, z)));
            }
    return largest;
}

int largestDifference(const GridFile& a, const GridFile& b) {
    return largestDifferenceAway(a, b, {});
}

// The faces of mesh within distance of a point.
std::vector<int> facesNear(const TestMesh& mesh, std::array<double, 3> point, double distance) {
    std::vector<int> near;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        double d = 0;
        for (int a = 0; a < 3; ++a) d += std::pow(mesh.vertices[mesh.faces[f][0]][a] - point[a], 2);
        if (std::sqrt(d) < distance) near.push_back(static_cast<int>(f));
    }
    return near;
}

TestMesh withoutFaces(TestMesh mesh, std::vector<int> faces) {
    std::sort(faces.rbegin(), faces.rend());
    for (int f : faces) mesh.faces.erase(mesh.faces.begin() + f);
    return mesh;
}

}  // namespace

// Each damage against the sound mesh, with the counts it must report.
TEST(Repair, DamagedCopiesGiveTheSoundGrid) {
    const TestMesh sphere = sphereMesh(0.4, 24, 48);
    const int faceCount = static_cast<int>(sphere.faces.size());
    const int vertexCount = static_cast<int>(sphere.vertices.size());

    TestMesh flipped = sphere;
    int flips = 0;
    for (int f = 3; f < faceCount; f += 7, ++flips) std::swap(flipped.faces[f][1], flipped.faces[f][2]);

    // Every fifth face with corners of its own.
    TestMesh partlyUnwelded = sphere;
    for (int f = 0; f < faceCount; f += 5) {
        for (int k = 0; k < 3; ++k) {
            partlyUnwelded.vertices.push_back(sphere.vertices[sphere.faces[f][k]]);
            partlyUnwelded.faces[f][k] = static_cast<int>(partlyUnwelded.vertices.size()) - 1;
        }
    }

    // A soup of faces with corners of their own, a seventh of them flipped:
    // only welded can they be turned.
    TestMesh soup = unwelded(flipped);

    TestMesh repeated = sphere;
    for (int f = 0; f < 40; f += 4) repeated.faces.push_back(sphere.faces[f]);

    TestMesh twice = sphere;
    for (const auto& v : sphere.vertices) twice.vertices.push_back(v);
    for (const auto& f : sphere.faces) twice.faces.push_back({f[0] + vertexCount, f[1] + vertexCount, f[2] + vertexCount});

    // A face with a repeated corner and a face with its reverse add nothing
    // (the check passes them), beside a flipped face that is a fault.
    TestMesh extras = sphere;
    std::swap(extras.faces[100][1], extras.faces[100][2]);
    extras.faces.push_back({5, 5, 9});
    extras.faces.push_back({30, 31, 31});
    extras.faces.push_back({1, 60, 200});
    extras.faces.push_back({1, 200, 60});

    // Two patches of faces cut out, far apart.
    std::vector<int> cut = facesNear(sphere, {0.4, 0.0, 0.0}, 0.09);
    const std::vector<int> second = facesNear(sphere, {-0.2, 0.3, 0.15}, 0.07);
    cut.insert(cut.end(), second.begin(), second.end());
    const TestMesh holed = withoutFaces(sphere, cut);

    struct Case {
        const char* label;
        TestMesh mesh;
        std::vector<std::pair<const char*, double>> counts;
        std::vector<int> damaged;  // faces near which the grid may differ
        const char* method = "repaired";
    };
    const std::vector<Case> cases = {
        {"a seventh of the faces flipped", flipped, {{"faces_flipped", flips}, {"holes_filled", 0}}, {}},
        // Matched by position the check finds it closed, and so it is.
        {"corners unwelded", partlyUnwelded, {{"vertices_welded", 0}, {"faces_flipped", 0}}, {}, "exact"},
        {"a flipped soup", soup, {{"vertices_welded", 3 * faceCount - vertexCount}, {"faces_flipped", flips}}, {}},
        {"faces repeated", repeated, {{"faces_repeated", 10}, {"faces_degenerate", 0}}, {}},
        {"the whole mesh twice", twice, {{"faces_repeated", faceCount}, {"vertices_welded", vertexCount}}, {}},
        {"degenerate and opposite faces", extras, {{"faces_degenerate", 2}, {"faces_opposite", 2}, {"faces_repeated", 2}, {"faces_flipped", 1}}, {}},
        {"two holes", holed, {{"holes_filled", 2}, {"open_edges_left", 0}, {"components", 1}, {"closed_components", 0}}, cut},
    };
    const std::string dir = makeTempDir();
    const Voxelised sound = voxelise(dir, toObj(sphere));
    ASSERT_TRUE(sound.grid.valid);
    EXPECT_EQ(sound.run.err, "");
    EXPECT_EQ(reportMethod(sound.report), "exact");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Voxelised one = voxelise(dir, toObj(c.mesh), {"-j", "1"});
        ASSERT_EQ(one.run.status, 0) << one.run.err;
        ASSERT_TRUE(one.grid.valid);
        EXPECT_EQ(one.run.err.rfind("solidcast: repaired: welded ", 0), std::string(c.method) == "exact" ? std::string::npos : 0u)
            << one.run.err;
        EXPECT_EQ(reportMethod(one.report), c.method) << one.report;
        for (const auto& [name, expected] : c.counts) EXPECT_EQ(reportValue(one.report, name), expected) << name;
        if (c.damaged.empty()) {
            EXPECT_LE(largestDifference(one.grid, sound.grid), 1);
        } else {
            EXPECT_LE(largestDifferenceAway(one.grid, sound.grid, ballsAround(sphere, c.damaged)), 1);
            // Where the caps are, the solid differs from the sound one by
            // the two lenses between the caps and the sphere, some 80 voxels.
            double moved = 0;
            for (size_t v = 0; v < one.grid.voxels.size(); ++v) moved += std::abs(one.grid.voxels[v] - sound.grid.voxels[v]) / 255.0;
            EXPECT_LT(moved, 120);
            EXPECT_GT(moved, 10);
        }
        // The same bytes and words on many threads.
        const Voxelised many = voxelise(dir, toObj(c.mesh), {"-j", "8"});
        EXPECT_EQ(many.grid.voxels, one.grid.voxels);
        EXPECT_EQ(many.run.err, one.run.err);
        EXPECT_EQ(many.report, one.report);
    }
    removeTree(dir);
}

// Coincident faces in opposite turns: the wall two touching solids share
// goes, both of its sides; a closed surface written double-sided (every
// face twice, once each way) keeps one face of each pair and is the solid.
TEST(Repair, DoubleSidedSurfacesKeepOneSideAndSharedWallsGo) {
    const TestMesh box = boxMesh({0.1, 0.2, 0.15}, {0.8, 0.7, 0.9});
    const TestMesh sphere = sphereMesh(0.4, 12, 24);
    auto doubled = [](const TestMesh& mesh, bool turnedFirst, bool interleaved) {
        TestMesh twice = mesh;
        twice.faces.clear();
        const TestMesh turned = reversed(mesh);
        for (size_t f = 0; f < mesh.faces.size() && interleaved; ++f) {
            twice.faces.push_back(turnedFirst ? turned.faces[f] : mesh.faces[f]);
            twice.faces.push_back(turnedFirst ? mesh.faces[f] : turned.faces[f]);
        }
        if (!interleaved) {
            for (const TestMesh* half : {turnedFirst ? &turned : &mesh, turnedFirst ? &mesh : &turned}) {
                twice.faces.insert(twice.faces.end(), half->faces.begin(), half->faces.end());
            }
        }
        return twice;
    };
    // Two boxes side by side, the second's faces on the plane they share
    // the first's turned round: a wall of two faces each way.
    TestMesh touching = boxMesh({0.1, 0.2, 0.15}, {0.45, 0.7, 0.9});
    {
        const TestMesh right = boxMesh({0.45, 0.2, 0.15}, {0.8, 0.7, 0.9});
        const int offset = static_cast<int>(touching.vertices.size());
        touching.vertices.insert(touching.vertices.end(), right.vertices.begin(), right.vertices.end());
        auto onWall = [](const TestMesh& m, const std::array<int, 3>& f) {
            return m.vertices[f[0]][0] == 0.45 && m.vertices[f[1]][0] == 0.45 && m.vertices[f[2]][0] == 0.45;
        };
        std::vector<std::array<int, 3>> wall;
        for (const auto& f : touching.faces) {
            if (onWall(touching, f)) wall.push_back({f[0], f[2], f[1]});
        }
        ASSERT_EQ(wall.size(), 2u);
        for (const auto& f : right.faces) {
            if (!onWall(right, f)) touching.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
        }
        touching.faces.insert(touching.faces.end(), wall.begin(), wall.end());
    }
    struct Case {
        const char* label;
        TestMesh mesh;
        const TestMesh* sound;
        double opposite;  // faces dropped as one of an opposite pair
    };
    const double boxFaces = static_cast<double>(box.faces.size()), sphereFaces = static_cast<double>(sphere.faces.size());
    const std::vector<Case> cases = {
        {"a box, then its inside", doubled(box, false, false), &box, boxFaces},
        {"a box's inside, then the box", doubled(box, true, false), &box, boxFaces},
        {"a sphere, each face and its turn", doubled(sphere, false, true), &sphere, sphereFaces},
        {"a sphere, each face's turn first", doubled(sphere, true, true), &sphere, sphereFaces},
        {"two boxes touching", touching, &box, 4},
    };
    const std::string dir = makeTempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Voxelised sound = voxelise(dir, toObj(*c.sound));
        const Voxelised mended = voxelise(dir, toObj(c.mesh));
        ASSERT_EQ(mended.run.status, 0) << mended.run.err;
        EXPECT_EQ(reportValue(mended.report, "faces_opposite"), c.opposite) << mended.report;
        EXPECT_EQ(reportValue(mended.report, "faces_repeated"), c.opposite) << mended.report;
        EXPECT_EQ(reportValue(mended.report, "open_edges_left"), 0) << mended.report;
        EXPECT_LE(largestDifference(mended.grid, sound.grid), 1);
        int full = 0;
        for (unsigned char v : mended.grid.voxels) full += v == 255 ? 1 : 0;
        EXPECT_GT(full, kSide * kSide * kSide / 10);  // the solid, not an empty grid
    }
    removeTree(dir);
}

// Loops in one plane are capped in it: the solid is the sound one exactly.
TEST(Repair, PlanarHolesAreCappedInTheirPlane) {
    const TestMesh box = boxMesh({0.1, 0.2, 0.15}, {0.8, 0.7, 0.9});
    // The UV sphere's equator lies at z = 0: the lower half, and the same
    // with its cap as a fan about the centre.
    const TestMesh sphere = transformed(sphereMesh(0.4, 16, 40), [](std::array<double, 3> v) {
        return std::array<double, 3>{v[0] + 0.5, v[1] + 0.5, v[2] + 0.5};
    });
    TestMesh lower, capped;
    std::vector<int> upper;
    for (size_t f = 0; f < sphere.faces.size(); ++f) {
        bool above = false;
        for (int k = 0; k < 3; ++k) above = above || sphere.vertices[sphere.faces[f][k]][2] > 0.5 + 1e-12;
        if (above) upper.push_back(static_cast<int>(f));
    }
    lower = withoutFaces(sphere, upper);
    capped = lower;
    capped.vertices.push_back({0.5, 0.5, 0.5});
    const int centre = static_cast<int>(capped.vertices.size()) - 1;
    std::vector<int> ring;
    for (size_t v = 0; v < sphere.vertices.size(); ++v) {
        if (std::fabs(sphere.vertices[v][2] - 0.5) < 1e-12) ring.push_back(static_cast<int>(v));
    }
    std::sort(ring.begin(), ring.end(), [&](int a, int b) {
        return std::atan2(sphere.vertices[a][1] - 0.5, sphere.vertices[a][0] - 0.5) <
               std::atan2(sphere.vertices[b][1] - 0.5, sphere.vertices[b][0] - 0.5);
    });
    for (size_t i = 0; i < ring.size(); ++i) capped.faces.push_back({centre, ring[i], ring[(i + 1) % ring.size()]});
    ASSERT_NEAR(enclosedVolume(capped), 2.0 / 3.0 * M_PI * 0.4 * 0.4 * 0.4, 1e-2);

    struct Case {
        const char* label;
        TestMesh damaged, sound;
        double area;
    };
    const std::vector<Case> cases = {
        {"a box without a side", withoutFaces(box, {10, 11}), box, 0.5 * 0.75},
        {"a box without two sides", withoutFaces(box, {0, 1, 6, 7}), box, -1},
        {"a sphere cut at its equator", lower, capped, -1},
    };
    const std::string dir = makeTempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken as they stand: the cut mesh keeps the sound one's place.
        const Voxelised sound = voxelise(dir, toObj(c.sound), {"0"});
        const Voxelised damaged = voxelise(dir, toObj(c.damaged), {"0"});
        ASSERT_TRUE(sound.grid.valid && damaged.grid.valid) << damaged.run.err;
        EXPECT_GE(reportValue(damaged.report, "holes_filled"), 1);
        EXPECT_EQ(reportValue(damaged.report, "open_edges_left"), 0);
        if (c.area > 0) {
            EXPECT_NEAR(reportValue(damaged.report, "hole_area"), c.area, 1e-6);
        }
        EXPECT_LE(largestDifference(damaged.grid, sound.grid), 1);
    }
    removeTree(dir);
}

// A closed mesh is not touched: the same grid, console lines, messages and
// status with --repair auto, --repair off and without the option.
TEST(Repair, ClosedMeshesAreByteIdenticalUnderEveryMode) {
    TestMesh cavity = boxMesh({0.1, 0.1, 0.1}, {0.9, 0.9, 0.9});
    const TestMesh inner = reversed(boxMesh({0.3, 0.35, 0.4}, {0.6, 0.65, 0.7}));
    const int offset = static_cast<int>(cavity.vertices.size());
    cavity.vertices.insert(cavity.vertices.end(), inner.vertices.begin(), inner.vertices.end());
    for (auto f : inner.faces) cavity.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
    struct Case {
        const char* label;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"sphere", toObj(sphereMesh(0.4, 12, 24))},
        {"torus", toObj(torusMesh(1.0, 0.4, 16, 8))},
        {"inside out", toObj(reversed(torusMesh(1.0, 0.4, 16, 8)))},
        {"box with a cavity", toObj(cavity)},
    };
    const std::string dir = makeTempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir + "/model.obj", c.text);
        std::vector<RunResult> runs;
        std::vector<std::vector<unsigned char>> grids;
        for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{}, {"--repair", "auto"}, {"--repair=off"}}) {
            std::vector<std::string> args = {"model.obj", "5"};
            args.insert(args.end(), extra.begin(), extra.end());
            runs.push_back(runSolidcast(args, dir));
            grids.push_back(readGridFile(dir + "/output.grid").voxels);
        }
        for (size_t i = 1; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].status, runs[0].status);
            EXPECT_EQ(maskTimings(runs[i].out), maskTimings(runs[0].out));
            EXPECT_EQ(runs[i].err, runs[0].err);
            EXPECT_EQ(grids[i], grids[0]);
        }
        EXPECT_EQ(runs[0].err.find("repaired"), std::string::npos);
        // The report of a closed mesh: exact, and zeros.
        const Voxelised reported = voxelise(dir, c.text);
        EXPECT_EQ(reportMethod(reported.report), "exact");
        for (const char* name : {"vertices_welded", "faces_repeated", "faces_degenerate", "faces_flipped", "holes_filled",
                                 "open_edges_left", "overlapping_components", "uncertain_voxels", "empty_sheets"}) {
            EXPECT_EQ(reportValue(reported.report, name), 0) << name;
        }
        EXPECT_EQ(reportValue(reported.report, "components"), std::string(c.label) == "box with a cavity" ? 2 : 1);
    }
    removeTree(dir);
}

// --repair off is the tool as it was: the warning, and the grid of the faces
// as they are.
TEST(Repair, OffTakesTheMeshAsItIs) {
    TestMesh flipped = sphereMesh(0.4, 12, 24);
    for (size_t f = 0; f < flipped.faces.size(); f += 3) std::swap(flipped.faces[f][1], flipped.faces[f][2]);
    const std::string dir = makeTempDir();
    const Voxelised off = voxelise(dir, toObj(flipped), {"--repair", "off"});
    EXPECT_NE(off.run.err.find("the mesh is not closed and consistently oriented"), std::string::npos) << off.run.err;
    EXPECT_EQ(reportMethod(off.report), "exact");
    const Voxelised mended = voxelise(dir, toObj(flipped));
    EXPECT_GT(largestDifference(off.grid, mended.grid), 100);
    const RunResult wrong = runSolidcast({"model.obj", "4", "--repair", "maybe"}, dir);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("the repair must be auto or off, not 'maybe'"), std::string::npos);
    removeTree(dir);
}

// The lists themselves: the corners, turns and caps repairMesh leaves.
TEST(Repair, ListsAfterTheRepairAreClosed) {
    const TestMesh box = boxMesh({0, 0, 0}, {1, 2, 3});
    VertexList vertices;
    TriangleList triangles;
    for (const auto& v : box.vertices) {
        append(&vertices, Vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
    }
    // The box upside down but for face 4, face 7 gone.
    for (size_t f = 0; f < box.faces.size(); ++f) {
        if (f == 7) continue;
        const auto& t = box.faces[f];
        append(&triangles, f == 4 ? Triangle{t[0], t[1], t[2]} : Triangle{t[0], t[2], t[1]});
    }
    RepairReport report;
    ASSERT_TRUE(repairMesh(&vertices, &triangles, &report));
    EXPECT_EQ(report.holesFilled, 1);
    EXPECT_EQ(report.facesFlipped, 10);
    EXPECT_EQ(triangles.elementCount, 12);
    MeshCheck check;
    ASSERT_TRUE(checkMesh(vertices, triangles, &check));
    EXPECT_EQ(check.unbalancedEdges, 0);
    EXPECT_EQ(check.openEdges, 0);
    double volume = 0;
    for (int32_t f = 0; f < triangles.elementCount; ++f) {
        const Vec3 a = vertices.elements[triangles.elements[f].i0], b = vertices.elements[triangles.elements[f].i1],
                   c = vertices.elements[triangles.elements[f].i2];
        volume += (a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x)) / 6;
    }
    EXPECT_NEAR(volume, 6.0, 1e-9);
    freeArray(&vertices);
    freeArray(&triangles);
}

// Closed parts that overlap: the grid is their union, exact where at most
// one surface crosses a voxel and within 8 quanta where two meet.
TEST(Repair, OverlappingBoxesGiveTheirUnion) {
    using Corner = std::array<double, 3>;
    struct Brick {
        Corner low, high;
    };
    struct Case {
        const char* label;
        std::vector<Brick> boxes;
        int overlapping;  // parts the report counts
        bool sumFails;    // the clamped sum alone is more than 8 quanta off somewhere
    };
    const std::vector<Case> cases = {
        {"two boxes crossing", {{{0.1, 0.13, 0.17}, {0.61, 0.57, 0.66}}, {{0.33, 0.29, 0.41}, {0.87, 0.81, 0.79}}}, 2, true},
        {"a box inside another", {{{0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}}, {{0.3, 0.35, 0.4}, {0.6, 0.65, 0.7}}}, 1, false},
        {"three in a row",
         {{{0.05, 0.2, 0.2}, {0.45, 0.7, 0.6}}, {{0.3, 0.25, 0.3}, {0.7, 0.6, 0.8}}, {{0.55, 0.1, 0.15}, {0.95, 0.55, 0.5}}},
         3, true},
        {"a copy a fifth of a voxel aside", {{{0.2, 0.2, 0.2}, {0.7, 0.7, 0.7}}, {{0.2062, 0.2031, 0.2}, {0.7062, 0.7031, 0.7}}}, 2, true},
        // Faces a hair apart through the middle of the fine sub-cells: the
        // fuller sides face each other, and the union is nearly the sum.
        {"two boxes pressed together",
         {{{0.1, 0.13, 0.17}, {0.400690625, 0.57, 0.66}}, {{0.400090625, 0.29, 0.21}, {0.87, 0.81, 0.79}}}, 2, false},
    };
    const int n = 32;
    const std::string dir = makeTempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestMesh mesh;
        for (const Brick& b : c.boxes) {
            const TestMesh box = boxMesh(b.low, b.high);
            const int offset = static_cast<int>(mesh.vertices.size());
            mesh.vertices.insert(mesh.vertices.end(), box.vertices.begin(), box.vertices.end());
            for (auto f : box.faces) mesh.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
        }
        writeFile(dir + "/model.obj", toObj(mesh));
        const RunResult one = runSolidcast({"model.obj", "5", "0", "-j", "1", "--report", "report.json"}, dir);
        ASSERT_EQ(one.status, 0) << one.err;
        const GridFile grid = readGridFile(dir + "/output.grid");
        const std::string report = readFile(dir + "/report.json");
        EXPECT_EQ(reportValue(report, "overlapping_components"), c.overlapping) << report;
        EXPECT_EQ(reportMethod(report), "repaired");
        const RunResult many = runSolidcast({"model.obj", "5", "0", "-j", "8", "-o", "many.grid"}, dir);
        EXPECT_EQ(readGridFile(dir + "/many.grid").voxels, grid.voxels);
        EXPECT_EQ(many.err, one.err);
        int largestWhereTwoMeet = 0, largestElsewhere = 0, largestOfTheSum = 0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    // Inclusion and exclusion over the boxes, whose intersections are boxes.
                    double united = 0, sum = 0;
                    int crossing = 0;
                    const size_t count = c.boxes.size();
                    for (size_t subset = 1; subset < (size_t{1} << count); ++subset) {
                        Corner low{0, 0, 0}, high{1, 1, 1};
                        int members = 0;
                        for (size_t b = 0; b < count; ++b) {
                            if ((subset >> b & 1) == 0) continue;
                            ++members;
                            for (int a = 0; a < 3; ++a) {
                                low[a] = std::max(low[a], c.boxes[b].low[a]);
                                high[a] = std::min(high[a], c.boxes[b].high[a]);
                            }
                        }
                        bool empty = false;
                        for (int a = 0; a < 3; ++a) empty = empty || low[a] >= high[a];
                        const double f = empty ? 0.0 : boxVoxelFraction(low, high, n, x, y, z);
                        united += members % 2 == 1 ? f : -f;
                        if (members == 1) {
                            sum += f;
                            crossing += f > 0 && f < 1 ? 1 : 0;
                        }
                    }
                    const int byte = grid.at(x, y, z);
                    const int difference = std::abs(byte - expectedVoxel(united));
                    if (crossing >= 2) {
                        largestWhereTwoMeet = std::max(largestWhereTwoMeet, difference);
                    } else if (!voxelMatchesExact(byte, united)) {
                        largestElsewhere = std::max(largestElsewhere, difference);
                    }
                    largestOfTheSum = std::max(largestOfTheSum, std::abs(expectedVoxel(std::min(1.0, sum)) - expectedVoxel(united)));
                }
        EXPECT_LE(largestWhereTwoMeet, 8);
        EXPECT_LE(largestElsewhere, 1);
        // The sum alone, clamped, would be wrong there.
        if (c.sumFails) {
            EXPECT_GT(largestOfTheSum, 8);
        }
    }
    removeTree(dir);
}

// The hierarchy's winding numbers against the sum over every triangle.
TEST(Repair, WindingNumbersAgreeWithTheDirectSum) {
    const TestMesh sphere = sphereMesh(0.4, 16, 32);
    TestMesh bowl = sphere;
    bowl.faces.erase(std::remove_if(bowl.faces.begin(), bowl.faces.end(),
                                    [&](const std::array<int, 3>& f) { return sphere.vertices[f[0]][2] > 0.15; }),
                     bowl.faces.end());
    const TestMesh* meshes[] = {&sphere, &bowl};
    for (const TestMesh* mesh : meshes) {
        VertexList vertices;
        std::vector<Triangle> triangles;
        for (const auto& v : mesh->vertices) {
            append(&vertices, Vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
        }
        for (const auto& f : mesh->faces) triangles.push_back(Triangle{f[0], f[1], f[2]});
        WindingHierarchy hierarchy;
        ASSERT_TRUE(buildWindingHierarchy(vertices, triangles.data(), static_cast<int32_t>(triangles.size()), &hierarchy));
        // Points inside, outside, near the surface and far away, by a fixed sequence.
        uint64_t state = 12345;
        double largest = 0;
        for (int i = 0; i < 400; ++i) {
            double p[3];
            for (double& c : p) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                c = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * (i < 300 ? 1.2 : 8.0);
            }
            const double direct = windingNumberDirect(vertices, triangles.data(), static_cast<int32_t>(triangles.size()),
                                                      p[0], p[1], p[2]);
            const double fast = windingNumber(hierarchy, p[0], p[1], p[2]);
            largest = std::max(largest, std::fabs(fast - direct));
            if (mesh == &sphere) {
                const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
                if (r < 0.35) {
                    EXPECT_NEAR(direct, 1.0, 1e-9);
                } else if (r > 0.45) {
                    EXPECT_NEAR(direct, 0.0, 1e-9);
                }
            }
        }
        EXPECT_LT(largest, 2e-3);
        freeArray(&vertices);
    }
}

// What no cap closes (rims through one corner twice, a large opening that
// is not flat) is closed by cones, and near them the winding numbers decide:
// away from the openings the grid is the sound mesh's, with no streaks.
TEST(Repair, WhatStaysOpenIsSettledByWindingNumbers) {
    const TestMesh sphere = sphereMesh(0.4, 24, 48);
    // Two faces of one corner's fan that share only that corner: their rims
    // meet there, a loop no cap takes.
    std::vector<int> fan;
    const int corner = 300;
    for (size_t f = 0; f < sphere.faces.size(); ++f) {
        const auto& t = sphere.faces[f];
        if (t[0] == corner || t[1] == corner || t[2] == corner) fan.push_back(static_cast<int>(f));
    }
    std::vector<int> bowtie;
    for (int a : fan) {
        for (int b : fan) {
            int shared = 0;
            for (int i : sphere.faces[a]) shared += i == sphere.faces[b][0] || i == sphere.faces[b][1] || i == sphere.faces[b][2];
            if (a < b && shared == 1 && bowtie.empty()) bowtie = {a, b};
        }
    }
    ASSERT_EQ(bowtie.size(), 2u);
    // A cut along a slanted, curved line: a rim of many corners off any plane.
    const TestMesh fine = sphereMesh(0.4, 40, 300);
    std::vector<int> opening;
    for (size_t f = 0; f < fine.faces.size(); ++f) {
        bool above = true;
        for (int i : fine.faces[f]) {
            const auto& v = fine.vertices[i];
            above = above && v[2] > 0.2 + 0.05 * v[0] + 0.03 * v[1] * v[1] * 10;
        }
        if (above) opening.push_back(static_cast<int>(f));
    }
    struct Case {
        const char* label;
        TestMesh sound;
        std::vector<int> cut;
    };
    const std::vector<Case> cases = {{"two holes through one corner", sphere, bowtie}, {"a large opening", fine, opening}};
    const std::string dir = makeTempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Voxelised sound = voxelise(dir, toObj(c.sound));
        const TestMesh damaged = withoutFaces(c.sound, c.cut);
        const Voxelised one = voxelise(dir, toObj(damaged), {"-j", "1"});
        ASSERT_TRUE(one.grid.valid) << one.run.err;
        EXPECT_EQ(reportMethod(one.report), "winding") << one.report;
        EXPECT_GT(reportValue(one.report, "open_edges_left"), 0);
        EXPECT_GT(reportValue(one.report, "uncertain_voxels"), 0);
        EXPECT_NE(one.run.err.find("winding numbers decide"), std::string::npos) << one.run.err;
        // Away from the cut faces, and below the lowest of them by three
        // voxels: the region under an opening is the winding numbers' to decide.
        std::vector<Sphere> near = ballsAround(c.sound, c.cut);
        const TestMesh unit = normalisedAsMeasured(c.sound);
        double lowest = 1;
        for (int f : c.cut)
            for (int i : unit.faces[f]) lowest = std::min(lowest, unit.vertices[i][2]);
        // (Every cut face lies above the lowest: the one ball holds them all.)
        if (c.cut.size() > 2) near = {Sphere{{0.5, 0.5, 2 + lowest - 3.0 / kSide}, 2.0}};
        EXPECT_LE(largestDifferenceAway(one.grid, sound.grid, near), 1);
        // Taken as it is, the open mesh is wrong far from its openings.
        const Voxelised off = voxelise(dir, toObj(damaged), {"--repair", "off"});
        EXPECT_GT(largestDifferenceAway(off.grid, sound.grid, near), 1);
        const Voxelised many = voxelise(dir, toObj(damaged), {"-j", "8"});
        EXPECT_EQ(many.grid.voxels, one.grid.voxels);
        EXPECT_EQ(many.report, one.report);
    }
    removeTree(dir);
}

// A flat open sheet bounds nothing: its rim is capped in its plane, and
// the grid is empty.
TEST(Repair, AFlatSheetEnclosesNothing) {
    TestMesh sheet;
    const int n = 12;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) sheet.vertices.push_back({0.2 + 0.6 * i / n, 0.1 + 0.7 * j / n, 0.43});
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i;
            sheet.faces.push_back({a, a + 1, a + n + 2});
            sheet.faces.push_back({a, a + n + 2, a + n + 1});
        }
    sheet.vertices.push_back({0, 0, 0});
    sheet.vertices.push_back({1, 1, 1});
    const std::string dir = makeTempDir();
    const Voxelised result = voxelise(dir, toObj(sheet), {"0"});
    ASSERT_TRUE(result.grid.valid) << result.run.err;
    EXPECT_EQ(reportValue(result.report, "holes_filled"), 1);
    EXPECT_NEAR(reportValue(result.report, "hole_area"), 0.6 * 0.7, 1e-6);
    EXPECT_EQ(reportValue(result.report, "empty_sheets"), 1);
    int largest = 0;
    for (unsigned char v : result.grid.voxels) largest = std::max(largest, static_cast<int>(v));
    EXPECT_LE(largest, 1);
    removeTree(dir);
}

// The repair and its report are the same for every output format: the
// repaired grid read back by an outside reader is the grid file's.
TEST(Repair, EveryFormatGetsTheRepairedGridAndItsReport) {
    TestMesh flipped = sphereMesh(0.4, 12, 24);
    int flips = 0;
    for (size_t f = 1; f < flipped.faces.size(); f += 5, ++flips) std::swap(flipped.faces[f][1], flipped.faces[f][2]);
    const std::string dir = makeTempDir();
    writeFile(dir + "/model.obj", toObj(flipped));
    ASSERT_EQ(runSolidcast({"model.obj", "5", "-o", "ref.grid"}, dir).status, 0);
    const std::string expected = readFile(dir + "/ref.grid").substr(12);
    const std::vector<std::pair<const char*, const char*>> cases = {{"a.npy", "npy"}, {"a.nii", "nifti"}, {"a.vti", "vti"}};
    for (const auto& [file, reader] : cases) {
        SCOPED_TRACE(file);
        const RunResult run = runSolidcast({"model.obj", "5", "-o", file, "--report", "report.json"}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const ReadBack back = readBack(reader, dir + "/" + file);
        ASSERT_TRUE(back.ok) << back.log;
        EXPECT_TRUE(back.voxels == expected) << "the voxels differ";
        const std::string report = readFile(dir + "/report.json");
        EXPECT_EQ(reportValue(report, "faces_flipped"), flips) << report;
        EXPECT_EQ(reportMethod(report), "repaired");
    }
    // A report that cannot be written fails the run, naming it.
    const RunResult unwritable = runSolidcast({"model.obj", "4", "--report", "no/such/dir/report.json"}, dir);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("no/such/dir/report.json"), std::string::npos) << unwritable.err;
    removeTree(dir);
}
