// SPDX-License-Identifier: Apache-2.0
// Grids in the model's own units, through the binary: where the grid lies
// (counts, voxel size, origin) worked out here from the documented rules,
// every voxel against the exact fraction of its box inside the solid,
// clipped in double, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "app/run.h"
#include "grid/grid.h"
#include "octree/octree.h"
#include "mesh_writers.h"
#include "support.h"

namespace {

// A grid file of any counts: NX, NY, NZ, then the voxels, x fastest.
struct BoxGrid {
    bool valid = false;
    int32_t n[3] = {0, 0, 0};
    std::string voxels;
    int at(int x, int y, int z) const {
        return static_cast<unsigned char>(voxels[static_cast<size_t>(x) +
                                                 static_cast<size_t>(n[0]) * (y + static_cast<size_t>(n[1]) * z)]);
    }
};

BoxGrid readBoxGrid(const std::string& path) {
    BoxGrid grid;
    const std::string bytes = readFile(path);
    if (bytes.size() < 12) return grid;
    memcpy(grid.n, bytes.data(), 12);
    const size_t count = static_cast<size_t>(grid.n[0]) * grid.n[1] * grid.n[2];
    grid.valid = grid.n[0] > 0 && grid.n[1] > 0 && grid.n[2] > 0 && bytes.size() == 12 + count;
    grid.voxels = bytes.substr(12);
    return grid;
}

// The model's box as the tool reads a model in its units: each written
// coordinate in double (correctly rounded), stored as the float nearest to
// its difference from the first vertex (itself rounded to float), which is
// added back in double.
void floatBox(const TestMesh& mesh, double low[3], double high[3]) {
    const std::vector<std::array<double, 3>> written = asWritten(mesh).vertices;
    double first[3];
    for (int a = 0; a < 3; ++a) {
        low[a] = INFINITY;
        high[a] = -INFINITY;
        first[a] = static_cast<float>(written.front()[static_cast<size_t>(a)]);
    }
    for (const auto& v : written) {
        for (int a = 0; a < 3; ++a) {
            const double f = first[a] + static_cast<float>(v[static_cast<size_t>(a)] - first[a]);
            low[a] = std::fmin(low[a], f);
            high[a] = std::fmax(high[a], f);
        }
    }
}

// The documented count along a side: ceil(w / h), at least 1, no extra
// voxel for a whole multiple within a relative 1e-9.
int countAlong(double w, double h) {
    const double q = w / h;
    const double whole = std::round(q);
    const double n = std::fabs(q - whole) <= 1e-9 * q ? whole : std::ceil(q);
    return n < 1 ? 1 : static_cast<int>(n);
}

// Where the grid asked for lies, by the documented rules.
struct Expected {
    int n[3];
    double h[3];
    double origin[3];
};

// A cube turned about x and about y, around centre, of side 2 * half.
TestMesh turnedCube(std::array<double, 3> centre, double half) {
    const double ax = 0.5, ay = 0.7;
    return transformed(boxMesh({-half, -half, -half}, {half, half, half}), [&](std::array<double, 3> v) {
        const double y1 = v[1] * std::cos(ax) - v[2] * std::sin(ax), z1 = v[1] * std::sin(ax) + v[2] * std::cos(ax);
        const double x2 = v[0] * std::cos(ay) + z1 * std::sin(ay), z2 = -v[0] * std::sin(ay) + z1 * std::cos(ay);
        return std::array<double, 3>{x2 + centre[0], y1 + centre[1], z2 + centre[2]};
    });
}

struct PlacedRun : ::testing::Test {
    std::string dir = makeTempDir();
    void TearDown() override { removeTree(dir); }
};

struct Case {
    const char* name;
    TestMesh mesh;
    bool convex;  // exact fractions by half-spaces; else the mesh is a box
    std::vector<std::string> options;
    std::function<Expected(const double* low, const double* high)> expect;
};

// Isotropic or per-axis voxel size h over the box [low, high].
Expected over(const double* low, const double* high, std::array<double, 3> h, int padding = 0) {
    Expected e;
    for (int a = 0; a < 3; ++a) {
        e.h[a] = h[static_cast<size_t>(a)];
        e.n[a] = countAlong(high[a] - low[a], e.h[a]) + 2 * padding;
        e.origin[a] = low[a] - padding * e.h[a];
    }
    return e;
}

Expected resolved(const double* low, const double* high, int n, int padding = 0) {
    const double longest = std::fmax(high[0] - low[0], std::fmax(high[1] - low[1], high[2] - low[2]));
    const double h = longest / n;
    return over(low, high, {h, h, h}, padding);
}

TEST_F(PlacedRun, EveryVoxelIsTheFractionOfItsBoxInsideTheWholeSolid) {
    const TestMesh box = boxMesh({10.3, -4.1, 100.05}, {12.9, -2.2, 101.7});
    const TestMesh turned = turnedCube({-3.2, 7.9, 0.4}, 1.1);
    const double bounds[6] = {10.0, -3.0, 100.0, 12.0, -1.5, 101.05};  // across the box
    const double inner[6] = {10.5, -4.0, 100.5, 11.0, -3.0, 101.0};    // inside it
    const double apart[6] = {20.0, 0.0, 0.0, 21.0, 0.5, 0.25};          // beside it
    const double turnedBounds[6] = {-4.0, 7.0, -0.5, -2.5, 9.5, 0.6};   // across the turned cube
    auto bounded = [](const double* b, std::function<Expected(const double*, const double*)> rule) {
        return [b, rule](const double*, const double*) { return rule(b, b + 3); };
    };
    auto text = [](const double* b) {
        char t[256];
        snprintf(t, sizeof t, "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g", b[0], b[1], b[2], b[3], b[4], b[5]);
        return std::string(t);
    };
    const Case cases[] = {
        {"voxel size, the model's box", box, false, {"--voxel-size", "0.1"},
         [](const double* l, const double* h) { return over(l, h, {0.1, 0.1, 0.1}); }},
        {"anisotropic voxels", box, false, {"--voxel-size=0.13,0.25,0.04"},
         [](const double* l, const double* h) { return over(l, h, {0.13, 0.25, 0.04}); }},
        {"resolution not a power of two", box, false, {"--resolution", "37"},
         [](const double* l, const double* h) { return resolved(l, h, 37); }},
        {"padding", box, false, {"--resolution", "20", "--padding", "3"},
         [](const double* l, const double* h) { return resolved(l, h, 20, 3); }},
        {"depth with padding", box, false, {"4", "--padding", "1"},
         [](const double* l, const double* h) { return resolved(l, h, 16, 1); }},
        {"region across the model", box, false, {"--bounds", text(bounds), "--voxel-size", "0.07,0.1,0.05"},
         bounded(bounds, [](const double* l, const double* h) { return over(l, h, {0.07, 0.1, 0.05}); })},
        {"region inside the model", box, false, {"--bounds", text(inner), "--resolution", "9"},
         bounded(inner, [](const double* l, const double* h) { return resolved(l, h, 9); })},
        {"region apart from the model", box, false, {"--bounds", text(apart), "--voxel-size", "0.1"},
         bounded(apart, [](const double* l, const double* h) { return over(l, h, {0.1, 0.1, 0.1}); })},
        {"depth with bounds", box, false, {"--bounds", text(bounds), "5"},
         bounded(bounds, [](const double* l, const double* h) { return resolved(l, h, 32); })},
        {"turned cube, anisotropic", turned, true, {"--voxel-size", "0.11,0.07,0.09"},
         [](const double* l, const double* h) { return over(l, h, {0.11, 0.07, 0.09}); }},
        {"turned cube, region across", turned, true, {"--bounds", text(turnedBounds), "--resolution", "23"},
         bounded(turnedBounds, [](const double* l, const double* h) { return resolved(l, h, 23); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/model.obj", toObj(c.mesh));
        std::vector<std::string> args = {"model.obj"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult run = runSolidcast(args, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        double low[3], high[3];
        floatBox(c.mesh, low, high);
        const Expected e = c.expect(low, high);
        BoxGrid grid = readBoxGrid(dir + "/output.grid");
        ASSERT_TRUE(grid.valid);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(grid.n[a], e.n[a]) << "axis " << a;
        if (!grid.valid || grid.n[0] != e.n[0] || grid.n[1] != e.n[1] || grid.n[2] != e.n[2]) continue;

        // The size line first; the voxel size right after the counts.
        char first[96], placed[256];
        snprintf(first, sizeof first, "grid resolution = %d x %d x %d\n", e.n[0], e.n[1], e.n[2]);
        snprintf(placed, sizeof placed, "in model\nvoxel size = %g x %g x %g, corner = (%g, %g, %g)\ntime to scale",
                 e.h[0], e.h[1], e.h[2], e.origin[0], e.origin[1], e.origin[2]);
        EXPECT_EQ(run.out.rfind(first, 0), 0u) << run.out;
        EXPECT_NE(run.out.find(placed), std::string::npos) << run.out;

        const std::vector<HalfSpace> planes = c.convex ? halfSpacesOf(asWritten(c.mesh)) : std::vector<HalfSpace>{};
        double total = 0;
        int wrong = 0, partial = 0;
        for (int z = 0; z < e.n[2]; ++z)
            for (int y = 0; y < e.n[1]; ++y)
                for (int x = 0; x < e.n[0]; ++x) {
                    const int at[3] = {x, y, z};
                    std::array<double, 3> lo, hi;
                    double f = 1;
                    for (int a = 0; a < 3; ++a) {
                        lo[static_cast<size_t>(a)] = e.origin[a] + at[a] * e.h[a];
                        hi[static_cast<size_t>(a)] = e.origin[a] + (at[a] + 1) * e.h[a];
                        const double overlap = std::fmin(hi[static_cast<size_t>(a)], high[a]) -
                                               std::fmax(lo[static_cast<size_t>(a)], low[a]);
                        f *= std::fmax(overlap, 0.0) / e.h[a];
                    }
                    if (c.convex && f > 0) f = convexVolumeInBox(planes, lo, hi) / (e.h[0] * e.h[1] * e.h[2]);
                    total += f * e.h[0] * e.h[1] * e.h[2];
                    partial += f > 0 && f < 1;
                    const int byte = grid.at(x, y, z);
                    if (std::abs(byte - expectedVoxel(f)) > 1 && ++wrong <= 8) {
                        ADD_FAILURE() << "voxel (" << x << ", " << y << ", " << z << ") holds " << byte
                                      << ", the exact fraction is " << f;
                    }
                }
        EXPECT_EQ(wrong, 0);
        // The apart region is empty; every other one cuts the surface.
        if (std::string(c.name) == "region apart from the model") {
            EXPECT_EQ(total, 0.0);
        } else if (std::string(c.name) != "region inside the model") {
            EXPECT_GT(partial, 0);
        }
    }
}

TEST_F(PlacedRun, RefusalsComeBeforeAnyOutput) {
    writeFile(dir + "/model.obj", toObj(boxMesh({0.1, 0.2, 0.3}, {0.7, 0.6, 0.9})));
    writeFile(dir + "/output.grid", "an older grid");
    // Axes of any turn, flip or shear are taken; axes that span no volume are not.
    writeFile(dir + "/turned.nhdr", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 4 4 4\n"
                                    "space directions: (0.1,0.1,0) (0,0.1,0) (0,0,0.1)\n\n");
    writeFile(dir + "/singular.nhdr", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 4 4 4\n"
                                      "space directions: (0.1,0.1,0) (0.2,0.2,0) (0,0,0.1)\n\n");
    writeFile(dir + "/flat-axis.nhdr", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 4 4 4\n"
                                       "space directions: (0,0,0) (0,0.1,0) (0,0,0.1)\n\n");
    writeFile(dir + "/flat.nhdr", "NRRD0004\ntype: uchar\ndimension: 2\nsizes: 4 4\n\n");
    writeFile(dir + "/text.nhdr", "just text\n");
    writeFile(dir + "/singular.mhd", "ObjectType = Image\nNDims = 3\nTransformMatrix = 0 1 0 0 1 0 0 0 1\n"
                                   "DimSize = 4 4 4\nElementSpacing = 0.1 0.1 0.1\nElementDataFile = a.raw\n");
    writeFile(dir + "/flat.mha", "ObjectType = Image\nNDims = 2\nDimSize = 4 4\nElementDataFile = LOCAL\n");
    writeFile(dir + "/singular.vti", "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"1.0\">\n"
                                     "<ImageData WholeExtent=\"0 3 0 3 0 3\" Origin=\"0 0 0\" Spacing=\"0.1 0.1 0.1\" "
                                     "Direction=\"0 0 0 1 1 0 0 0 1\">\n");
    {
        // A NIfTI-1 header whose sform sends x and y both to y.
        std::string nifti(352, '\0');
        const auto put16 = [&](size_t at, int v) { nifti[at] = static_cast<char>(v & 255); nifti[at + 1] = static_cast<char>(v >> 8); };
        const auto putFloat = [&](size_t at, float v) { memcpy(&nifti[at], &v, 4); };
        const int32_t size = 348;
        memcpy(&nifti[0], &size, 4);
        put16(40, 3);
        for (int axis = 0; axis < 3; ++axis) put16(42 + 2 * axis, 4);
        put16(254, 1);
        putFloat(296, 0.1f);
        putFloat(296 + 4, 0.1f);
        putFloat(312 + 8, 0.1f);
        memcpy(&nifti[344], "n+1", 4);
        writeFile(dir + "/singular.nii", nifti);
    }
    struct Refusal {
        std::vector<std::string> args;
        const char* says;
    };
    const Refusal cases[] = {
        {{"model.obj", "5", "0", "--padding", "2"}, "the scale flag '0' cannot be combined"},
        {{"model.obj", "5", "1", "--bounds", "0,0,0,1,1,1"}, "the scale flag '1' cannot be combined"},
        {{"model.obj", "5", "--voxel-size", "0.1"}, "the voxel size is given more than once"},
        {{"model.obj", "--resolution", "8", "--voxel-size", "0.1"}, "the voxel size is given more than once"},
        {{"model.obj", "--bounds", "0,0,0,1,1,1"}, "the voxel size is missing"},
        {{"model.obj", "--padding", "2"}, "the voxel size is missing"},
        {{"model.obj", "--bounds", "0,0,0,1,1,1", "--padding", "1", "--resolution", "8"}, "--padding adds"},
        {{"model.obj", "--like", "turned.nhdr", "--voxel-size", "0.1"}, "cannot be combined"},
        {{"model.obj", "4", "--like", "turned.nhdr"}, "cannot be combined"},
        {{"model.obj", "--voxel-size", "0"}, "the voxel size must be"},
        {{"model.obj", "--voxel-size", "-0.1"}, "the voxel size must be"},
        {{"model.obj", "--voxel-size", "0.1,0.2"}, "the voxel size must be"},
        {{"model.obj", "--voxel-size", "inf"}, "the voxel size must be"},
        {{"model.obj", "--voxel-size", "nan"}, "the voxel size must be"},
        {{"model.obj", "--voxel-size", " 0.1"}, "the voxel size must be"},
        {{"model.obj", "--resolution", "0"}, "the resolution must be a whole number from 1 to 65536"},
        {{"model.obj", "--resolution", "65537"}, "the resolution must be a whole number from 1 to 65536"},
        {{"model.obj", "--resolution", "8.5"}, "the resolution must be"},
        {{"model.obj", "--resolution", "8", "--padding", "-1"}, "the padding must be"},
        {{"model.obj", "--resolution", "8", "--bounds", "0,0,0,1,1"}, "the bounds must be six numbers"},
        {{"model.obj", "--resolution", "8", "--bounds", "0,0,1,1,1,0"}, "each minimum at most its maximum"},
        {{"model.obj", "--like", "absent.nhdr"}, "absent.nhdr: the header to take the grid from cannot be read"},
        {{"model.obj", "--like", "singular.nhdr"}, "singular.nhdr: the NRRD header has axes that do not span three dimensions"},
        {{"model.obj", "--like", "flat-axis.nhdr"}, "flat-axis.nhdr: the NRRD header has axes that do not span three"},
        {{"model.obj", "--like", "flat.nhdr"}, "flat.nhdr: the NRRD header is not three-dimensional"},
        {{"model.obj", "--like", "text.nhdr"}, "text.nhdr: not a header the grid can be taken from"},
        {{"model.obj", "--like", "singular.mhd"}, "singular.mhd: the MetaImage header has axes that do not span"},
        {{"model.obj", "--like", "flat.mha"}, "flat.mha: the MetaImage header is not three-dimensional"},
        {{"model.obj", "--like", "singular.vti"}, "singular.vti: the VTK image has axes that do not span"},
        {{"model.obj", "--like", "singular.nii"}, "singular.nii: the NIfTI header has axes that do not span"},
        // A box and a voxel size are sized before the model is read.
        {{"absent.obj", "--bounds", "0,0,0,1,2,1", "--voxel-size", "0.00001"},
         "the grid asked for is 100000 x 200000 x 100000 voxels; a grid has at most 65536 voxels along each axis"},
        // Found once the model is read, still before the build.
        {{"model.obj", "--voxel-size", "0.000001"}, "voxels; a grid has at most 65536 voxels along each axis"},
        {{"model.obj", "--voxel-size", "0.000005", "--bounds", "0.1,0.2,0.3,0.2,0.21,0.31"},
         "voxels wide, and the cube that holds it can be at most 65536 (2^16) voxels wide"},
    };
    for (const Refusal& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult run = runSolidcast(c.args, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("solidcast: error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(readFile(dir + "/output.grid"), "an older grid");
    }
}

TEST_F(PlacedRun, AWindowIsTheSameVoxelsAsTheWholeGrid) {
    // A sphere of many triangles, so that the build runs on several threads:
    // a window on the lattice of the whole grid holds the whole grid's bytes
    // there (and zeros beyond it), though the build skips what lies outside.
    // The voxel size is a power of two, so that both runs place every vertex
    // exactly alike (with 0.03 the double steps differ by an ulp, and ties in
    // the rounding to float, common with decimal sizes, may go either way).
    const TestMesh sphere = transformed(sphereMesh(1.0, 48, 96), [](std::array<double, 3> v) {
        return std::array<double, 3>{v[0] + 2.3, v[1] - 1.1, v[2] + 5.7};
    });
    writeFile(dir + "/model.obj", toObj(sphere));
    double low[3], high[3];
    floatBox(sphere, low, high);
    const double h = 0.03125;
    const Expected whole = over(low, high, {h, h, h});
    struct Window {
        const char* name;
        int first[3], count[3];
    };
    const Window windows[] = {
        {"inside", {10, 20, 30}, {30, 11, 17}},
        {"across the far sides", {40, 20, 50}, {40, 30, 20}},
        {"across the near sides", {-5, 25, -4}, {20, 9, 40}},
        {"one voxel", {33, 33, 33}, {1, 1, 1}},
    };
    for (const char* threads : {"1", "8"}) {
        RunResult full = runSolidcast({"model.obj", "--voxel-size", "0.03125", "-j", threads, "-o", "whole.grid"}, dir);
        ASSERT_EQ(full.status, 0) << full.err;
        BoxGrid all = readBoxGrid(dir + "/whole.grid");
        ASSERT_TRUE(all.valid);
        ASSERT_EQ(all.n[0], whole.n[0]);
        for (const Window& w : windows) {
            SCOPED_TRACE(std::string(w.name) + ", threads " + threads);
            char bounds[256];
            double b[6];
            for (int a = 0; a < 3; ++a) {
                b[a] = whole.origin[a] + w.first[a] * h;
                b[3 + a] = whole.origin[a] + (w.first[a] + w.count[a]) * h;
            }
            snprintf(bounds, sizeof bounds, "%.17g,%.17g,%.17g,%.17g,%.17g,%.17g", b[0], b[1], b[2], b[3], b[4], b[5]);
            RunResult run = runSolidcast({"model.obj", "--voxel-size", "0.03125", "--bounds", bounds, "-j", threads}, dir);
            ASSERT_EQ(run.status, 0) << run.err;
            BoxGrid part = readBoxGrid(dir + "/output.grid");
            ASSERT_TRUE(part.valid);
            for (int a = 0; a < 3; ++a) ASSERT_EQ(part.n[a], w.count[a]);
            int differ = 0, lit = 0;
            for (int z = 0; z < w.count[2]; ++z)
                for (int y = 0; y < w.count[1]; ++y)
                    for (int x = 0; x < w.count[0]; ++x) {
                        const int wx = x + w.first[0], wy = y + w.first[1], wz = z + w.first[2];
                        const bool in = wx >= 0 && wy >= 0 && wz >= 0 && wx < all.n[0] && wy < all.n[1] &&
                                        wz < all.n[2];
                        const int want = in ? all.at(wx, wy, wz) : 0;
                        differ += part.at(x, y, z) != want;
                        lit += want != 0;
                    }
            EXPECT_EQ(differ, 0);
            if (w.count[0] > 1) {
                EXPECT_GT(lit, 0);
            }
        }
    }
}

// A field of a NRRD header, "(none)" when absent.
std::string nrrdField(const std::string& header, const std::string& field) {
    size_t at = header.find("\n" + field + ": ");
    if (at == std::string::npos) return "(none)";
    at += field.size() + 3;
    return header.substr(at, header.find('\n', at) - at);
}

// The header teem writes of the grid it read through the .nhdr at path.
std::string teemHeader(const std::string& dir, const std::string& path) {
    std::string log;
    if (runShell("cd '" + dir + "' && teem-unu save -i " + path + " -f nrrd -e raw -o teem-copy.nrrd 2>&1", &log) != 0) {
        ADD_FAILURE() << log;
        return "";
    }
    const std::string copy = readFile(dir + "/teem-copy.nrrd");
    return copy.substr(0, copy.find("\n\n") + 1);
}

TEST_F(PlacedRun, HeadersReadBackByNumpyAndTeem) {
    const TestMesh box = boxMesh({10.3, -4.1, 100.05}, {12.9, -2.2, 101.7});
    writeFile(dir + "/model.obj", toObj(box));
    RunResult run = runSolidcast({"model.obj", "--voxel-size", "0.13,0.25,0.04", "--padding", "2", "--nrrd", "-o",
                                  "a.grid"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    double low[3], high[3];
    floatBox(box, low, high);
    const Expected e = over(low, high, {0.13, 0.25, 0.04}, 2);

    // numpy: the three integers, the voxel count they promise, and the
    // grid indexed [z, y, x] with the box's full core (255, or 254 by
    // single-precision rounding) where it belongs.
    std::string numbers;
    ASSERT_EQ(runShell(std::string(SOLIDCAST_PYTHON) + " -c \"import numpy as np, sys; h = np.fromfile(sys.argv[1], dtype='<i4', "
                       "count=3); v = np.fromfile(sys.argv[1], dtype=np.uint8, offset=12); "
                       "g = v.reshape(h[2], h[1], h[0]); print(h[0], h[1], h[2], v.size, int(g[h[2] // 2, h[1] // 2, "
                       "h[0] // 2] >= 254), g[0, 0, 0])\" '" + dir + "/a.grid'", &numbers), 0) << numbers;
    char want[128];
    snprintf(want, sizeof want, "%d %d %d %lld 1 0\n", e.n[0], e.n[1], e.n[2],
             static_cast<long long>(e.n[0]) * e.n[1] * e.n[2]);
    EXPECT_EQ(numbers, want);

    // teem: sizes, voxel size and the centre of voxel 0 in model units.
    const std::string header = teemHeader(dir, "a.nhdr");
    double d[9], centre[3];
    ASSERT_EQ(sscanf(nrrdField(header, "space directions").c_str(), "(%lf,%lf,%lf) (%lf,%lf,%lf) (%lf,%lf,%lf)", &d[0],
                     &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &d[8]), 9) << header;
    ASSERT_EQ(sscanf(nrrdField(header, "space origin").c_str(), "(%lf,%lf,%lf)", &centre[0], &centre[1], &centre[2]),
              3) << header;
    EXPECT_EQ(nrrdField(header, "sizes"),
              std::to_string(e.n[0]) + " " + std::to_string(e.n[1]) + " " + std::to_string(e.n[2]));
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) EXPECT_EQ(d[3 * a + b], a == b ? e.h[a] : 0.0) << a << " " << b;
        EXPECT_NEAR(centre[a], e.origin[a] + e.h[a] / 2, 1e-12 * std::fabs(e.origin[a]));
    }

    // The same grid again through --like: the same header, the same voxels
    // to within the rounding of an origin given by its voxel centre.
    RunResult like = runSolidcast({"model.obj", "--like", "a.nhdr", "--nrrd", "-o", "b.grid"}, dir);
    ASSERT_EQ(like.status, 0) << like.err;
    const std::string again = teemHeader(dir, "b.nhdr");
    for (const char* field : {"sizes", "space directions", "space origin"}) {
        EXPECT_EQ(nrrdField(again, field), nrrdField(header, field)) << field;
    }
    BoxGrid a = readBoxGrid(dir + "/a.grid"), b = readBoxGrid(dir + "/b.grid");
    ASSERT_TRUE(a.valid && b.valid);
    ASSERT_EQ(a.voxels.size(), b.voxels.size());
    int apart = 0;
    for (size_t i = 0; i < a.voxels.size(); ++i) {
        apart += std::abs(static_cast<unsigned char>(a.voxels[i]) - static_cast<unsigned char>(b.voxels[i])) > 1;
    }
    EXPECT_EQ(apart, 0);
}

TEST_F(PlacedRun, EveryHeaderTheToolWritesGivesItsGridBack) {
    // A grid written in each format with a header, then a mesh voxelized
    // onto it through --like: the same counts and the same voxels. NIfTI
    // keeps its voxel size and origin in floats, a rounding of the lattice
    // that may move a voxel by one quantum.
    writeFile(dir + "/model.obj", toObj(boxMesh({10.3, -4.1, 100.05}, {12.9, -2.2, 101.7})));
    const std::vector<std::string> placed = {"model.obj", "--voxel-size", "0.13,0.25,0.04", "--padding", "2"};
    std::vector<std::string> first = placed;
    for (const char* more : {"--nrrd", "-o", "a.grid"}) first.push_back(more);
    ASSERT_EQ(runSolidcast(first, dir).status, 0);
    const BoxGrid original = readBoxGrid(dir + "/a.grid");
    ASSERT_TRUE(original.valid);
    struct Header {
        const char* name;
        int tolerance;
    } const headers[] = {{"a.nhdr", 0}, {"a.mha", 0}, {"a.mhd", 0}, {"a.vti", 0}, {"a.nii", 1}, {"a.nii.gz", 1}};
    for (const Header& h : headers) {
        SCOPED_TRACE(h.name);
        if (std::string(h.name) != "a.nhdr") {
            std::vector<std::string> write = placed;
            write.push_back("-o");
            write.push_back(h.name);
            ASSERT_EQ(runSolidcast(write, dir).status, 0);
        }
        RunResult like = runSolidcast({"model.obj", "--like", h.name, "-o", "b.grid"}, dir);
        ASSERT_EQ(like.status, 0) << like.err;
        const BoxGrid again = readBoxGrid(dir + "/b.grid");
        ASSERT_TRUE(again.valid);
        for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(again.n[axis], original.n[axis]);
        ASSERT_EQ(again.voxels.size(), original.voxels.size());
        int apart = 0;
        for (size_t i = 0; i < again.voxels.size(); ++i) {
            apart += std::abs(static_cast<unsigned char>(again.voxels[i]) - static_cast<unsigned char>(original.voxels[i])) >
                     h.tolerance;
        }
        EXPECT_EQ(apart, 0);
    }
    // A VTK image whose values are cell data has its cells as voxels: one
    // fewer than its points along each axis, centred half a step in.
    const std::string vti = readFile(dir + "/a.vti");
    const auto attribute = [&](const char* name) {
        const size_t at = vti.find(std::string(" ") + name + "=\"") + strlen(name) + 3;
        double v[3];
        EXPECT_EQ(sscanf(vti.c_str() + at, "%lf %lf %lf", &v[0], &v[1], &v[2]), 3) << name;
        return std::array<double, 3>{v[0], v[1], v[2]};
    };
    const std::array<double, 3> centre = attribute("Origin"), step = attribute("Spacing");
    char cells[1024];
    snprintf(cells, sizeof cells,
             "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"1.0\">\n"
             "<ImageData WholeExtent=\"0 %d 0 %d 0 %d\" Origin=\"%.17g %.17g %.17g\" Spacing=\"%.17g %.17g %.17g\">\n"
             "<Piece Extent=\"0 %d 0 %d 0 %d\">\n<PointData/>\n<CellData Scalars=\"v\">\n"
             "<DataArray type=\"UInt8\" Name=\"v\" format=\"appended\" offset=\"0\"/>\n</CellData>\n</Piece>\n"
             "</ImageData>\n</VTKFile>\n",
             original.n[0], original.n[1], original.n[2], centre[0] - step[0] / 2, centre[1] - step[1] / 2,
             centre[2] - step[2] / 2, step[0], step[1], step[2], original.n[0], original.n[1], original.n[2]);
    writeFile(dir + "/cells.vti", cells);
    RunResult like = runSolidcast({"model.obj", "--like", "cells.vti", "-o", "c.grid"}, dir);
    ASSERT_EQ(like.status, 0) << like.err;
    const BoxGrid again = readBoxGrid(dir + "/c.grid");
    ASSERT_TRUE(again.valid);
    for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(again.n[axis], original.n[axis]);
    ASSERT_EQ(again.voxels.size(), original.voxels.size());
    int apart = 0;
    for (size_t i = 0; i < again.voxels.size(); ++i) {
        apart += std::abs(static_cast<unsigned char>(again.voxels[i]) - static_cast<unsigned char>(original.voxels[i])) > 1;
    }
    EXPECT_EQ(apart, 0);
}

TEST(UnitCubeForms, GiveTheBytesOfTheOneThreadDescent) {
    // The depth and scale flag alone: the binary, on every processor, writes
    // what one plain descent from the root over the whole cube gives for the
    // tree of the one-thread build; the region, its tasks and slabs and the
    // build's pruning change nothing there.
    struct Form {
        const char* name;
        std::string obj;
        int depth;
        bool scale;
    };
    const Form cases[] = {
        {"example torus", readFile(std::string(SOLIDCAST_SOURCE_DIR) + "/examples/torus.obj"), 7, true},
        {"bunny", readFile(std::string(SOLIDCAST_SOURCE_DIR) + "/tests/data/bunny_npm.obj"), 6, true},
        {"sphere on many threads", toObj(sphereMesh(1.0, 48, 96)), 8, true},
        {"box as it stands", toObj(boxMesh({0.13, 0.27, 0.05}, {0.71, 0.9, 0.55})), 5, false},
    };
    const std::string dir = makeTempDir();
    for (const Form& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/model.obj", c.obj);
        RunResult run = runSolidcast({"model.obj", std::to_string(c.depth), c.scale ? "1" : "0"}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string grid = readFile(dir + "/output.grid");

        resetOctree(c.depth);
        const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
        Placement placement;
        testing::internal::CaptureStdout();
        const LoadStatus loaded = readPlaceAndBuild(testContext(), (dir + "/model.obj").c_str(), c.scale ? nullptr : &unitBox, &placement);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, LoadStatus::ok);
        const size_t n = static_cast<size_t>(testContext()->gridSize);
        std::string voxels(n * n * n, '\x7f');
        synthesiseNode(testContext(), *testContext()->rootNode, testContext()->meshVolume, 0, 0, 0, testContext()->gridSize, reinterpret_cast<unsigned char*>(&voxels[0]));
        ASSERT_EQ(grid.size(), voxels.size() + 12);
        EXPECT_TRUE(grid.compare(12, std::string::npos, voxels) == 0);
        EXPECT_GT(std::count_if(voxels.begin(), voxels.end(), [](char v) { return v != 0 && v != '\xff'; }), 0);
    }
    resetPools(testContext());
    removeTree(dir);
}

TEST(Placement, TheCubeHoldsTheModelOnTheRegionsLattice) {
    // A model from (2, -3, 0.5) to (12, 1, 0.75), voxels 0.5 wide: the cube
    // starts on the region's lattice at or below the model and is the
    // smallest power of two (at least 4) that reaches past it.
    const Box model{{2.0f, -3.0f, 0.5f}, {12.0f, 1.0f, 0.75f}};
    struct Row {
        const char* name;
        bool hasBounds;
        double bounds[6];
        int32_t count[3], offset[3], depth;
        bool misses;
    };
    const Row rows[] = {
        // 20 x 8 x 1 voxels: the model's box itself, a cube of 32.
        {"the model's box", false, {}, {20, 8, 1}, {0, 0, 0}, 5, false},
        // Starting 1.25 below the model along x: the cube starts at region
        // voxel 2 (1.75), so the region starts at cube voxel -2; along z the
        // model starts on a voxel face (region voxel 1).
        {"across the near sides", true, {0.75, -4.25, 0.0, 3.0, -2.0, 1.0}, {5, 5, 2}, {-2, -2, -1}, 5, false},
        // Inside: the cube starts 7 voxels below the region's 5.2 (at 1.7,
        // the face at or below the model's 2), 4 below its -1 (on the
        // model's -3) and 1 below its 0.6 (at 0.1).
        {"inside", true, {5.2, -1.0, 0.6, 6.2, 0.0, 0.7}, {2, 2, 1}, {7, 4, 1}, 5, false},
        {"apart", true, {20.0, 0.0, 0.0, 21.0, 1.0, 1.0}, {2, 2, 2}, {0, 0, 0}, 2, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PlacementRequest request;
        request.given = true;
        request.voxelSize[0] = request.voxelSize[1] = request.voxelSize[2] = 0.5;
        request.hasBounds = r.hasBounds;
        std::copy(r.bounds, r.bounds + 6, request.bounds);
        Placement p;
        bool misses = false;
        ASSERT_TRUE(computePlacement("model", request, model, &p, &misses));
        EXPECT_EQ(misses, r.misses);
        EXPECT_EQ(p.cubeDepth, r.depth);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(p.count[a], r.count[a]) << a;
            EXPECT_EQ(p.regionOffset[a], r.offset[a]) << a;
            EXPECT_EQ(p.origin[a], r.hasBounds ? r.bounds[a] : (a == 0 ? 2.0 : a == 1 ? -3.0 : 0.5)) << a;
        }
    }
}

TEST(Placement, CountsAlongASide) {
    struct Row {
        double width, h;
        int64_t count;
    };
    const Row rows[] = {
        {1.0, 0.1, 10},          // 10 within rounding: no extra voxel
        {0.3, 0.1, 3},           // 2.9999999999999996
        {1.0 + 1e-6, 0.1, 11},   // just over: one more
        {0.95, 0.1, 10},         // a part of a voxel is a voxel
        {0.0, 0.1, 1},           // a flat side still has one
        {1e-12, 1.0, 1},
        {65536.0, 1.0, 65536},
        {65536.5, 1.0, 65537},   // past the limit: limit + 1
        {1e300, 1e-300, 65537},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(voxelsAlong(r.width, r.h, 65536), r.count) << r.width << " / " << r.h;
    }
}

}  // namespace

// A box of 1 x 0.75 x 1 m at UTM-like coordinates keeps its shape in the
// model's units: coordinates are read in double and kept relative to the
// first vertex (as floats they would be 0.5 m apart there, and the box half
// a metre short). In the unit-cube forms, read as floats, the tool says what
// the distance from the origin costs, and where to go instead.
TEST_F(PlacedRun, AModelFarFromTheOriginKeepsItsShape) {
    const double x = 500000.37, y = 5000000.3, z = 100.1;
    const TestMesh box = boxMesh({x, y, z}, {x + 1.0, y + 0.75, z + 1.0});
    writeFile(dir + "/utm.obj", toObj(box));
    std::string off = "OFF\n" + std::to_string(box.vertices.size()) + " " + std::to_string(box.faces.size()) + " 0\n";
    char line[128];
    for (const auto& v : box.vertices) {
        snprintf(line, sizeof line, "%.9g %.9g %.9g\n", v[0], v[1], v[2]);
        off += line;
    }
    for (const auto& f : box.faces) off += "3 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + "\n";
    writeFile(dir + "/utm.off", off);
    writeFile(dir + "/utm.stl", toAsciiStl(box));
    // PLY as text and as binary doubles, in full; glTF and 3MF as a box near
    // the origin placed far by a node's or a build item's translation (3MF's
    // transforms are floats, so its box sits at the floats nearest).
    const PolyMesh far = polygonsOf(box);
    PlyOptions text;
    text.format = "ascii";
    text.fullPrecision = true;
    writeFile(dir + "/utm_ascii.ply", toPly(far, text));
    PlyOptions doubles;
    doubles.doubles = true;
    doubles.fullPrecision = true;
    writeFile(dir + "/utm_double.ply", toPly(far, doubles));
    const PolyMesh near = polygonsOf(boxMesh({0, 0, 0}, {1.0, 0.75, 1.0}));
    GltfOptions placed;
    placed.nodes[0].translation = {x, y, z};
    writeFile(dir + "/utm.gltf", toGltf(near, placed).json);
    ThreeMfOptions item;
    item.unit = "meter";
    char transform[160];
    snprintf(transform, sizeof transform, "1 0 0 0 1 0 0 0 1 %.17g %.17g %.17g", x, y, z);
    item.transform = transform;
    writeFile(dir + "/utm.3mf", toThreeMf(near, item));
    const double asFloats[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    const double exactly[3] = {x, y, z};
    struct Case {
        const char* name;
        const double* corner;
    };
    for (const Case& c : {Case{"utm.obj", exactly}, Case{"utm.off", exactly}, Case{"utm.stl", exactly},
                          Case{"utm_ascii.ply", exactly}, Case{"utm_double.ply", exactly}, Case{"utm.gltf", exactly},
                          Case{"utm.3mf", asFloats}}) {
        const char* name = c.name;
        SCOPED_TRACE(name);
        RunResult run = runSolidcast({name, "--voxel-size", "0.05", "-o", "utm.raw", "--type", "f32", "--nrrd"}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // 20 x 15 x 20 voxels, or one more along a side that the floats make a
        // hair wider than a whole number of voxels.
        const std::string raw = readFile(dir + "/utm.raw");
        ASSERT_GE(raw.size(), 20u * 15u * 20u * 4u);
        ASSERT_LE(raw.size(), 21u * 16u * 21u * 4u);
        double filled = 0.0;
        for (size_t i = 0; i < raw.size(); i += 4) {
            float value;
            memcpy(&value, raw.data() + i, 4);
            filled += value;
        }
        EXPECT_NEAR(filled * 0.05 * 0.05 * 0.05, 0.75, 1e-4);
        // The header's origin: the centre of voxel (0, 0, 0), near the box's corner.
        const std::string header = readFile(dir + "/utm.nhdr");
        double centre[3];
        const size_t at = header.find("space origin: ");
        ASSERT_NE(at, std::string::npos) << header;
        ASSERT_EQ(sscanf(header.c_str() + at, "space origin: (%lf,%lf,%lf)", &centre[0], &centre[1], &centre[2]), 3);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(centre[a], c.corner[a] + 0.025, 1e-3);
    }

    // A tetrahedron 3000 units across at z = 2.1e9, in the unit-cube form:
    // warned of, the grid written all the same; one near the origin is not.
    for (const double lift : {2.1e9, 0.0}) {
        TestMesh tetra;
        tetra.vertices = {{0, 0, lift}, {3000, 0, lift}, {0, 3000, lift}, {0, 0, lift + 3000}};
        tetra.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
        writeFile(dir + "/tetra.obj", toObj(tetra));
        RunResult unit = runSolidcast({"tetra.obj", "8"}, dir);
        ASSERT_EQ(unit.status, 0) << unit.err;
        SCOPED_TRACE(lift);
        if (lift > 0) {
            EXPECT_NE(unit.err.find("solidcast: warning: tetra.obj: the model lies 2.1e+09 from the origin"),
                      std::string::npos) << unit.err;
            EXPECT_NE(unit.err.find("--voxel-size"), std::string::npos) << unit.err;
        } else {
            EXPECT_EQ(unit.err, "");
        }
    }
}
