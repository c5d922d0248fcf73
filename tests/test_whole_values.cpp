// Where a closed model's surface does not pass, its voxels are exactly empty
// or full: the margin around a model exactly 0, its inside exactly 1 (255,
// 65535), no specks of rounding left in either, in every form but the
// unit-cube grid of truncated bytes, which keeps its own values. Checked
// against a classification of the voxels made here, in double precision,
// from the model's own planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <algorithm>

#include "support.h"

namespace {

// The grid's geometry, from the detached NRRD header beside it (17 digits).
struct Geometry {
    int count[3] = {0, 0, 0};
    double h[3] = {0, 0, 0};
    double centre[3] = {0, 0, 0};  // of voxel (0, 0, 0)
};

bool readGeometry(const std::string& header, Geometry* g) {
    const size_t sizes = header.find("sizes: "), directions = header.find("space directions: "),
                 origin = header.find("space origin: ");
    if (sizes == std::string::npos || directions == std::string::npos || origin == std::string::npos) return false;
    double zero[6];
    return sscanf(header.c_str() + sizes, "sizes: %d %d %d", &g->count[0], &g->count[1], &g->count[2]) == 3 &&
           sscanf(header.c_str() + directions, "space directions: (%lf,%lf,%lf) (%lf,%lf,%lf) (%lf,%lf,%lf)", &g->h[0],
                  &zero[0], &zero[1], &zero[2], &g->h[1], &zero[3], &zero[4], &zero[5], &g->h[2]) == 9 &&
           sscanf(header.c_str() + origin, "space origin: (%lf,%lf,%lf)", &g->centre[0], &g->centre[1],
                  &g->centre[2]) == 3;
}

// Whether a voxel lies wholly inside the convex solid (1), wholly outside
// it (0), or neither for certain (-1): every corner within all planes, or
// every corner beyond one of them, by a margin of slack voxel widths.
int wholeByPlanes(const std::vector<HalfSpace>& planes, const Geometry& g, int x, int y, int z, double slack) {
    bool inside = true;
    const int index[3] = {x, y, z};
    for (const HalfSpace& plane : planes) {
        int beyond = 0, within = 0;
        for (int k = 0; k < 8; ++k) {
            double d = -plane.offset, reach = 0.0;
            for (int axis = 0; axis < 3; ++axis) {
                const double p = g.centre[axis] + (index[axis] - 0.5 + ((k >> axis) & 1)) * g.h[axis];
                d += plane.normal[axis] * p;
                reach += std::fabs(plane.normal[axis] * g.h[axis]);
            }
            beyond += d > slack * reach;
            within += d < -slack * reach;
        }
        if (beyond == 8) return 0;
        inside = inside && within == 8;
    }
    return inside ? 1 : -1;
}

struct WholeRun : ::testing::Test {
    std::string dir = makeTempDir();
    void TearDown() override { removeTree(dir); }

    // The f32 voxels of a run (raw, x fastest) and its geometry.
    bool floats(const std::vector<std::string>& args, std::vector<float>* values, Geometry* g, std::string* err) {
        std::vector<std::string> words = args;
        words.insert(words.end(), {"--type", "f32", "-o", "v.raw", "--nrrd"});
        const RunResult run = runSolidcast(words, dir);
        *err = run.err;
        if (run.status != 0 || !readGeometry(readFile(dir + "/v.nhdr"), g)) return false;
        const std::string raw = readFile(dir + "/v.raw");
        values->resize(raw.size() / 4);
        memcpy(values->data(), raw.data(), raw.size());
        return values->size() == static_cast<size_t>(g->count[0]) * g->count[1] * g->count[2];
    }
};

TEST_F(WholeRun, AModelWithAMarginIsExactlyEmptyAndFullWhereItsSurfaceDoesNotPass) {
    // A sphere of few faces, so that the planes classify most voxels.
    const TestMesh sphere = sphereMesh(1.3, 8, 12);
    writeFile(dir + "/sphere.obj", toObj(sphere));
    const std::vector<HalfSpace> planes = halfSpacesOf(asWritten(sphere));
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int margin;  // voxels of padding on every side
    };
    const Case cases[] = {
        {"padded", {"sphere.obj", "--resolution", "36", "--padding", "4"}, 4},
        {"off the lattice", {"sphere.obj", "--voxel-size", "0.0731", "--bounds", "-1.61,-1.5,-1.7,1.52,1.49,1.6"}, 0},
        {"unit cube", {"sphere.obj", "5"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<float> v;
        Geometry g;
        std::string err;
        ASSERT_TRUE(floats(c.args, &v, &g, &err)) << err;
        EXPECT_EQ(err, "");
        long long wrong = 0, specks = 0, empty = 0, full = 0, partial = 0, marginNonZero = 0;
        for (int z = 0; z < g.count[2]; ++z)
            for (int y = 0; y < g.count[1]; ++y)
                for (int x = 0; x < g.count[0]; ++x) {
                    const float f = v[x + static_cast<size_t>(g.count[0]) * (y + static_cast<size_t>(g.count[1]) * z)];
                    const int whole = wholeByPlanes(planes, g, x, y, z, 1e-4);
                    const bool inMargin = x < c.margin || y < c.margin || z < c.margin || x >= g.count[0] - c.margin ||
                                          y >= g.count[1] - c.margin || z >= g.count[2] - c.margin;
                    marginNonZero += inMargin && f != 0.0f;
                    wrong += !(f >= 0.0f && f <= 1.0f) || (whole >= 0 && f != static_cast<float>(whole));
                    // Rounding's specks: a hair from 0 or 1 where the voxel is whole.
                    specks += whole >= 0 && f != static_cast<float>(whole) && (f < 1e-5f || f > 1.0f - 1e-5f);
                    empty += whole == 0;
                    full += whole == 1;
                    partial += f > 0.0f && f < 1.0f;
                }
        EXPECT_EQ(marginNonZero, 0);
        EXPECT_EQ(specks, 0);
        EXPECT_EQ(wrong, 0);
        // Most voxels are classified; the surface crosses a shell of them.
        EXPECT_GT(empty + full, 2 * partial);
        EXPECT_GT(full, partial);
        EXPECT_GT(partial, 500);
    }
}

TEST_F(WholeRun, AWhollyInsideVoxelIsFullInEveryWholeNumberType) {
    const TestMesh sphere = sphereMesh(1.3, 8, 12);
    writeFile(dir + "/sphere.obj", toObj(sphere));
    const std::vector<HalfSpace> planes = halfSpacesOf(asWritten(sphere));
    std::vector<float> v;
    Geometry g;
    std::string err;
    ASSERT_TRUE(floats({"sphere.obj", "--resolution", "30", "--padding", "2"}, &v, &g, &err)) << err;
    struct Values {
        const char* type;
        const char* round;
        int full;
    };
    const Values cases[] = {{"u8", "truncate", 255}, {"u8", "nearest", 255}, {"u16", "truncate", 65535}};
    for (const Values& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.round);
        const RunResult run = runSolidcast(
            {"sphere.obj", "--resolution", "30", "--padding", "2", "--type", c.type, "--round", c.round, "-o", "w.raw"}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string raw = readFile(dir + "/w.raw");
        const bool wide = c.full > 255;
        ASSERT_EQ(raw.size(), v.size() * (wide ? 2 : 1));
        long long inside = 0, shortOfFull = 0;
        for (int z = 0; z < g.count[2]; ++z)
            for (int y = 0; y < g.count[1]; ++y)
                for (int x = 0; x < g.count[0]; ++x) {
                    if (wholeByPlanes(planes, g, x, y, z, 1e-4) != 1) continue;
                    const size_t i = x + static_cast<size_t>(g.count[0]) * (y + static_cast<size_t>(g.count[1]) * z);
                    const int stored = wide ? static_cast<unsigned char>(raw[2 * i]) | static_cast<unsigned char>(raw[2 * i + 1]) << 8
                                            : static_cast<unsigned char>(raw[i]);
                    ++inside;
                    shortOfFull += stored != c.full;
                }
        EXPECT_GT(inside, 1000);
        EXPECT_EQ(shortOfFull, 0);
    }
}

TEST_F(WholeRun, ABoxOnVoxelFacesIsExactlyItsVoxels) {
    // Every face lies on a voxel plane: the voxels beside a face are crossed
    // at their boundary only, and are exact too.
    writeFile(dir + "/box.obj", toObj(boxMesh({1, 1, 1}, {5, 6, 4})));
    std::vector<float> v;
    Geometry g;
    std::string err;
    ASSERT_TRUE(floats({"box.obj", "--voxel-size", "1", "--padding", "2"}, &v, &g, &err)) << err;
    ASSERT_EQ(g.count[0], 8);
    ASSERT_EQ(g.count[1], 9);
    ASSERT_EQ(g.count[2], 7);
    long long ones = 0, others = 0;
    for (int z = 0; z < 7; ++z)
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 8; ++x) {
                const float f = v[x + 8 * (y + 9 * z)];
                const bool in = x >= 2 && x < 6 && y >= 2 && y < 7 && z >= 2 && z < 5;
                ones += f == 1.0f;
                others += f != (in ? 1.0f : 0.0f);
            }
    EXPECT_EQ(others, 0);
    EXPECT_EQ(ones, 4 * 5 * 3);
}

TEST_F(WholeRun, AnOpenModelKeepsItsSumsAndARepairedOneIsWhole) {
    // With a face missing and the repair off, the space away from the
    // surface is no longer whole for certain: nothing is made whole, and the
    // run says why. Repaired (the default), the mesh is closed again.
    TestMesh sphere = sphereMesh(1.3, 8, 12);
    sphere.faces.erase(sphere.faces.begin() + 30);
    writeFile(dir + "/open.obj", toObj(sphere));
    for (const bool repaired : {false, true}) {
        SCOPED_TRACE(repaired ? "repaired" : "repair off");
        std::vector<std::string> args = {"open.obj", "--resolution", "24", "--padding", "2"};
        if (!repaired) args.insert(args.end(), {"--repair", "off"});
        std::vector<float> v;
        Geometry g;
        std::string err;
        ASSERT_TRUE(floats(args, &v, &g, &err)) << err;
        EXPECT_EQ(err.find("not closed") != std::string::npos, !repaired) << err;
        long long nearlyWhole = 0, marginNonZero = 0;
        for (int z = 0; z < g.count[2]; ++z)
            for (int y = 0; y < g.count[1]; ++y)
                for (int x = 0; x < g.count[0]; ++x) {
                    const float f = v[x + static_cast<size_t>(g.count[0]) * (y + static_cast<size_t>(g.count[1]) * z)];
                    nearlyWhole += f != 0.0f && f != 1.0f && (f < 1e-5f || f > 1.0f - 1e-5f);
                    marginNonZero += (x < 2 || y < 2 || z < 2 || x >= g.count[0] - 2 || y >= g.count[1] - 2 ||
                                      z >= g.count[2] - 2) && f != 0.0f;
                }
        if (repaired) {
            EXPECT_EQ(marginNonZero, 0);
        } else {
            EXPECT_GT(nearlyWhole + marginNonZero, 0);
        }
    }
}

TEST_F(WholeRun, ChunksOfEmptySpaceAreWrittenInNoType) {
    // A chunk is written where a voxel is not 0: in u8 where one holds at
    // least 1/255, in u16 and f32 wherever the surface passes. Empty space
    // is exactly 0 in every type, so no type writes a chunk of it.
    const TestMesh sphere = sphereMesh(1.3, 8, 12);
    writeFile(dir + "/sphere.obj", toObj(sphere));
    const std::vector<HalfSpace> planes = halfSpacesOf(asWritten(sphere));
    const std::vector<std::string> placement = {"sphere.obj", "--resolution", "40", "--padding", "12"};
    std::vector<float> v;
    Geometry g;
    std::string err;
    ASSERT_TRUE(floats(placement, &v, &g, &err)) << err;
    // The chunks that hold a voxel not empty for certain.
    std::set<std::string> notEmpty;
    for (int z = 0; z < g.count[2]; ++z)
        for (int y = 0; y < g.count[1]; ++y)
            for (int x = 0; x < g.count[0]; ++x) {
                if (wholeByPlanes(planes, g, x, y, z, -1e-4) == 0) continue;
                notEmpty.insert(std::to_string(x / 8) + "." + std::to_string(y / 8) + "." + std::to_string(z / 8));
            }
    std::set<std::string> chunks[3];
    const char* types[3] = {"u8", "u16", "f32"};
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(types[t]);
        const std::string store = std::string("s-") + types[t] + ".zarr";
        std::vector<std::string> args = placement;
        args.insert(args.end(), {"--chunk", "8", "--type", types[t], "-o", store});
        const RunResult run = runSolidcast(args, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        for (const std::string& name : listDirectory(dir + "/" + store)) {
            if (name[0] != '.') chunks[t].insert(name);
        }
    }
    EXPECT_GT(chunks[0].size(), 0u);
    EXPECT_TRUE(std::includes(chunks[2].begin(), chunks[2].end(), chunks[0].begin(), chunks[0].end()));
    EXPECT_TRUE(chunks[1] == chunks[2]);
    EXPECT_TRUE(std::includes(notEmpty.begin(), notEmpty.end(), chunks[2].begin(), chunks[2].end()));
    // 64^3 voxels in chunks of 8^3, most of them empty space.
    EXPECT_LT(notEmpty.size() * 2, 8u * 8 * 8);
    std::printf("chunks written: u8 %zu, u16 %zu, f32 %zu; not empty for certain %zu of 512\n", chunks[0].size(),
                chunks[1].size(), chunks[2].size(), notEmpty.size());
}

}  // namespace
