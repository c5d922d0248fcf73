// SPDX-License-Identifier: Apache-2.0
// What new users tripped over, through the binary: a PLY header line of free
// text, extensions in capitals, an output path where the depth goes, binvox
// regions that are no cube (refused before the load, or made one by --cube),
// and the volume line of the runs in model units.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

class Frictions : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        // 2 x 1 x 0.5 at a corner of binary fractions: every figure below is exact.
        writeFile(dir + "/box.obj", toObj(boxMesh({0.5, 0.25, 0.125}, {2.5, 1.25, 0.625})));
    }
    void TearDown() override { removeTree(dir); }

    RunResult run(const std::vector<std::string>& args) { return runSolidcast(args, dir); }

    std::string dir;
};

// An ASCII PLY of the unit cube, with extra header lines after line `at`.
std::string cubePly(const std::string& extra, int at) {
    std::vector<std::string> header = {"ply", "format ascii 1.0", "element vertex 8", "property float x",
                                       "property float y", "property float z", "element face 12",
                                       "property list uchar int vertex_indices", "end_header"};
    if (!extra.empty()) header.insert(header.begin() + at, extra);
    std::string text;
    for (const std::string& line : header) text += line + "\n";
    const TestMesh cube = boxMesh({0.1, 0.2, 0.3}, {0.9, 0.7, 0.8});
    char line[128];
    for (const auto& v : cube.vertices) {
        snprintf(line, sizeof line, "%.9g %.9g %.9g\n", v[0], v[1], v[2]);
        text += line;
    }
    for (const auto& f : cube.faces) {
        snprintf(line, sizeof line, "3 %d %d %d\n", f[0], f[1], f[2]);
        text += line;
    }
    return text;
}

TEST_F(Frictions, APlyHeaderLineOfFreeTextIsPassedOverWithAWarning) {
    writeFile(dir + "/plain.ply", cubePly("", 0));
    ASSERT_EQ(run({"plain.ply", "4", "0", "-o", "plain.grid"}).status, 0);
    const std::string blender = "Created by Blender3D 249 - www.blender.org, source file: 'cube.blend'";
    // Before the format line (read by its content under any name) and after it.
    struct Case {
        const char* name;
        int at;
        const char* line;
    } cases[] = {{"before.data", 1, ":2:"}, {"after.ply", 2, ":3:"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir + "/" + c.name, cubePly(blender, c.at));
        const RunResult result = run({c.name, "4", "0", "-o", "free.grid"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find(std::string("solidcast: warning: ") + c.name + c.line), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("passed over: '" + blender + "'"), std::string::npos) << result.err;
        EXPECT_EQ(readFile(dir + "/free.grid"), readFile(dir + "/plain.grid"));
    }
}

TEST_F(Frictions, ExtensionsInAnyCaseNameTheirFormat) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a.NII.GZ", "a.nii.gz"}, {"b.Nii", "b.nii"}, {"c.NPY", "c.npy"}, {"d.VTI", "d.vti"},
        {"e.Mha", "e.mha"},       {"f.BINVOX", "f.binvox"}, {"g.NRRD", "g.nrrd"}};
    for (const auto& [upper, lower] : names) {
        SCOPED_TRACE(upper);
        const RunResult shouting = run({"box.obj", "4", "-o", upper});
        ASSERT_EQ(shouting.status, 0) << shouting.err;
        ASSERT_EQ(run({"box.obj", "4", "-o", lower}).status, 0);
        EXPECT_EQ(readFile(dir + "/" + upper), readFile(dir + "/" + lower));
    }
}

TEST_F(Frictions, AnOutputPathWhereTheDepthGoesGetsAHint) {
    const std::vector<std::pair<std::string, bool>> words = {
        {"out.nii", true}, {"out.grid", true}, {"x.NPY", true}, {"5.5", false}, {"five", false}, {"x.obj", false}};
    for (const auto& [word, hinted] : words) {
        SCOPED_TRACE(word);
        const RunResult result = run({"box.obj", word});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("the depth must be a whole number from 2 to 12, not '" + word + "'"),
                  std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("did you mean -o " + word + "?") != std::string::npos, hinted) << result.err;
        EXPECT_FALSE(fileExists(dir + "/" + word));
    }
}

TEST_F(Frictions, BinvoxRegionsThatAreNoCubeAreRefusedBeforeTheLoadWhereKnown) {
    writeFile(dir + "/flat.nhdr",
              "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 8 8 4\nspace dimension: 3\n"
              "space directions: (0.25,0,0) (0,0.25,0) (0,0,0.25)\nencoding: raw\ndata file: flat.raw\n");
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } before[] = {
        {{"--voxel-size", "0.25,0.25,0.5"}, "voxels that are not cubes"},
        {{"--bounds", "0,0,0,2,1,1", "--voxel-size", "0.25"}, "only cubes"},
        {{"--bounds", "0,0,0,2,1,1", "--resolution", "8"}, "only cubes"},
        {{"--like", "flat.nhdr"}, "only cubes"},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"box.obj", "-o", "b.binvox"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");  // nothing read: not even the load's lines
        EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
        EXPECT_FALSE(fileExists(dir + "/b.binvox"));
    }
    // The model's own box is known once read: refused then, with the way out.
    const RunResult late = run({"box.obj", "--voxel-size", "0.25", "-o", "b.binvox"});
    EXPECT_EQ(late.status, 2);
    EXPECT_NE(late.err.find("--cube makes the region a cube around the model"), std::string::npos) << late.err;
    EXPECT_FALSE(fileExists(dir + "/b.binvox"));
}

TEST_F(Frictions, CubeMakesTheRegionACubeAroundTheModel) {
    // The box's longest side (2, along x) along every axis, the box in its
    // middle: y from 0.25 - 0.5, z from 0.125 - 0.75.
    const RunResult cube = run({"box.obj", "--voxel-size", "0.25", "--cube", "-o", "c.binvox"});
    ASSERT_EQ(cube.status, 0) << cube.err;
    const std::string header = readFile(dir + "/c.binvox").substr(0, 60);
    EXPECT_EQ(header.rfind("#binvox 1\ndim 8 8 8\ntranslate 0.5 -0.25 -0.625\nscale 2\ndata\n", 0), 0u) << header;
    // The same grid as that cube given as bounds.
    ASSERT_EQ(run({"box.obj", "--voxel-size", "0.25", "--cube", "-o", "cube.grid"}).status, 0);
    ASSERT_EQ(run({"box.obj", "--voxel-size", "0.25", "--bounds", "0.5,-0.25,-0.625,2.5,1.75,1.375", "-o", "bounds.grid"})
                  .status, 0);
    EXPECT_EQ(readFile(dir + "/cube.grid"), readFile(dir + "/bounds.grid"));
    // With padding the cube grows on every side; with a depth, 2^depth voxels along it.
    const RunResult padded = run({"box.obj", "--voxel-size", "0.25", "--cube", "--padding", "1", "-o", "p.grid"});
    ASSERT_EQ(padded.status, 0) << padded.err;
    EXPECT_EQ(padded.out.rfind("grid resolution = 10 x 10 x 10\n", 0), 0u) << padded.out;
    const RunResult depth = run({"box.obj", "4", "--cube", "-o", "d.grid"});
    ASSERT_EQ(depth.status, 0) << depth.err;
    EXPECT_EQ(depth.out.rfind("grid resolution = 16 x 16 x 16\n", 0), 0u) << depth.out;
    // An explicit region is not made a cube.
    for (const char* given : {"--bounds", "--like"}) {
        SCOPED_TRACE(given);
        writeFile(dir + "/t.nhdr", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 4 4 4\nspace dimension: 3\n"
                                   "space directions: (1,0,0) (0,1,0) (0,0,1)\nencoding: raw\ndata file: t.raw\n");
        const std::string value = std::string(given) == "--like" ? "t.nhdr" : "0,0,0,1,1,1";
        std::vector<std::string> args = {"box.obj", "--cube", given, value, "-o", "r.grid"};
        if (std::string(given) == "--bounds") args.insert(args.end(), {"--voxel-size", "0.25"});
        const RunResult refused = run(args);
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find("--cube makes the region a cube"), std::string::npos) << refused.err;
    }
}

TEST_F(Frictions, RunsInModelUnitsPrintTheVolumeAndItsShareOfTheRegion) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        // 12 x 8 x 6 voxels of 1/64: a region of 9, the solid 1.
        {{"--voxel-size", "0.25", "--padding", "2"}, "\nvolume = 1 (model units^3), 11.11% of the region\n"},
        {{"--voxel-size", "0.25"}, "\nvolume = 1 (model units^3), 100.00% of the region\n"},
        {{"--voxel-size", "0.25", "--bounds", "1,0.5,0.25,2,1,0.5"},
         "\nvolume = 1 (model units^3) in the whole model, which the region cuts\n"},
        {{"--voxel-size", "0.25", "--bounds", "5,5,5,6,6,6"}, "\nvolume = 0 (model units^3), 0.00% of the region\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"box.obj"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        // After the build's line, before the write's.
        const size_t at = result.out.find(c.line);
        ASSERT_NE(at, std::string::npos) << result.out;
        EXPECT_LT(result.out.find("time to create tree"), at);
        EXPECT_GT(result.out.find("time to write grid file"), at);
    }
    // The unit-cube forms print what they always printed.
    for (const std::vector<std::string>& form : {std::vector<std::string>{"box.obj", "4"}, {"box.obj", "4", "0"}}) {
        const RunResult result = run(form);
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(result.out.find("volume"), std::string::npos) << result.out;
    }
}

}  // namespace
