// OME-Zarr images: every level against a direct run at that level's voxel
// size from the same lower corner, read back with zarr (tests/check_pyramid.py),
// with the NGFF metadata checked field by field; the same bytes from
// separate processes writing regions and from builds in groups of slabs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "mesh_writers.h"
#include "solidcast/solidcast.h"
#include "support.h"

namespace {

// An off-centre torus taken as it stands (scale flag 0).
std::string modelObj() {
    TestMesh torus = torusMesh(0.25, 0.16, 32, 16);
    for (auto& v : torus.vertices) v = {v[0] + 0.45, v[2] + 0.55, v[1] * 0.8 + 0.35};
    return toObj(reversed(torus));
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Pyramid : ::testing::Test {
    std::string dir = makeTempDir();
    void SetUp() override { writeFile(dir + "/model.obj", modelObj()); }
    void TearDown() override { removeTree(dir); }

    // Must succeed quietly.
    void run(const std::vector<std::string>& args) {
        RunResult result = runSolidcast(with({"model.obj"}, args), dir);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }

    // check_pyramid.py's verdict on image against the stores directs.
    std::string check(const std::string& image, const std::string& type, const std::string& same,
                      const std::string& unit, const std::vector<std::string>& directs) {
        std::string command = "cd '" + dir + "' && " + SOLIDCAST_PYTHON + " '" + SOLIDCAST_SOURCE_DIR +
                              "/tests/check_pyramid.py' " + image + " " + type + " " + same + " " + unit;
        for (const std::string& direct : directs) command += " " + direct;
        std::string log;
        const int status = runShell(command + " 2>&1", &log);
        return status == 0 ? log : "status " + std::to_string(status) + ": " + log;
    }

    // The files in which two directory trees differ; empty when the same.
    std::string treeDifference(const std::string& a, const std::string& b) {
        std::string log;
        runShell("cd '" + dir + "' && diff -rq " + a + " " + b + " 2>&1", &log);
        return log;
    }
};

TEST_F(Pyramid, EveryLevelIsADirectRunAtItsVoxelSize) {
    struct Case {
        const char* label;
        const char* type;
        std::vector<std::string> placement;           // level 0's
        std::vector<std::vector<std::string>> direct;  // each level's own run
        std::vector<std::string> more;                 // the image's other options
        const char* same;  // the fraction of identical voxels: 1 where both runs place the cube alike
    };
    const std::vector<Case> cases = {
        // The unit cube: every level's cube is the image's cell of that side.
        {"cube", "u8", {"6", "0"}, {{"6", "0"}, {"5", "0"}, {"4", "0"}, {"3", "0"}}, {"--levels", "3", "--chunk", "16"}, "0.9"},
        {"cube f32", "f32", {"6", "0"}, {{"6", "0"}, {"5", "0"}, {"4", "0"}}, {"--levels", "2", "--chunk", "24"}, "1"},
        // Padding of 8 voxels keeps the model's corner on every level's lattice.
        {"padded u16", "u16", {"--voxel-size", "0.01", "--padding", "8"},
         {{"--voxel-size", "0.01", "--padding", "8"}, {"--voxel-size", "0.02", "--padding", "4"},
          {"--voxel-size", "0.04", "--padding", "2"}, {"--voxel-size", "0.08", "--padding", "1"}},
         {"--levels", "3", "--chunk", "20", "--codec", "blosc"}, "1"},
        // A window into the model of anisotropic voxels, whose far sides are
        // rounded up at the coarser levels and whose cube the image places
        // otherwise than the direct runs do: the same fractions but for the
        // rounding of the vertices and sums in another cube, up to about
        // 1e-5 where the surface passes (a quantum of u8 where that crosses one).
        {"window u8", "u8", {"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.005,0.007,0.006"},
         {{"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.005,0.007,0.006"},
          {"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.01,0.014,0.012"},
          {"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.02,0.028,0.024"}},
         {"--levels", "2", "--chunk", "16"}, "0.999"},
        {"window f32", "f32", {"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.005,0.007,0.006"},
         {{"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.005,0.007,0.006"},
          {"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.01,0.014,0.012"},
          {"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.02,0.028,0.024"},
          {"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size", "0.04,0.056,0.048"}},
         {"--levels", "3", "--chunk", "16"}, "0.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> directs;
        for (size_t level = 0; level < c.direct.size(); ++level) {
            const std::string name = "direct" + std::to_string(level) + ".zarr";
            removeTree(dir + "/" + name);
            run(with(c.direct[level], {"--type", c.type, "-o", name, "--chunk", "16"}));
            directs.push_back(name);
        }
        removeTree(dir + "/image.ome.zarr");
        run(with(with(c.placement, c.more), {"--type", c.type, "-o", "image.ome.zarr"}));
        EXPECT_EQ(check("image.ome.zarr", c.type, c.same, "-", directs), "ok\n");
    }
}

TEST_F(Pyramid, LevelsGoDownTo64VoxelsUnlessAskedAndCarryTheModelsUnit) {
    run({"7", "0", "-o", "default.ome.zarr", "--chunk", "32"});
    EXPECT_EQ(listDirectory(dir + "/default.ome.zarr"), (std::vector<std::string>{".zattrs", ".zgroup", "0", "1"}));
    run({"--resolution", "200", "-o", "wide.ome.zarr", "--chunk", "64"});
    EXPECT_EQ(listDirectory(dir + "/wide.ome.zarr"), (std::vector<std::string>{".zattrs", ".zgroup", "0", "1", "2"}));
    // An older image of more levels and other chunks is replaced whole.
    run({"6", "0", "-o", "wide.ome.zarr", "--levels", "1", "--chunk", "16"});
    run({"6", "0", "-o", "fresh.ome.zarr", "--levels", "1", "--chunk", "16"});
    EXPECT_EQ(treeDifference("wide.ome.zarr", "fresh.ome.zarr"), "");
    // A model in millimetres: the axes say so.
    writeFile(dir + "/mm.3mf", toThreeMf(quadCube(0.0, 1.0)));
    std::vector<std::string> directs;
    for (const char* depth : {"5", "4", "3"}) {
        directs.push_back(std::string("mm") + depth + ".zarr");
        RunResult result = runSolidcast({"mm.3mf", depth, "-o", directs.back()}, dir);
        ASSERT_EQ(result.status, 0) << result.err;
    }
    RunResult result = runSolidcast({"mm.3mf", "5", "-o", "mm.ome.zarr", "--levels", "2"}, dir);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(check("mm.ome.zarr", "u8", "1", "millimeter", directs), "ok\n");
}

TEST_F(Pyramid, RegionsAndGroupsOfSlabsMakeTheOneProcessImage) {
    const std::vector<std::string> grid = {"--bounds", "0.2,0.3,0.1,0.71,0.93,0.63", "--voxel-size",
                                           "0.005,0.007,0.006", "--chunk", "8", "--levels", "4"};
    run(with(grid, {"-o", "one.ome.zarr"}));
    for (int total : {3, 11}) {
        SCOPED_TRACE(total);
        const std::string name = "split" + std::to_string(total) + ".ome.zarr";
        std::vector<int> pids;
        for (int i = 0; i < total; ++i) {
            pids.push_back(startSolidcast(
                with(with({"model.obj"}, grid), {"-o", name, "--region", std::to_string(i) + "/" + std::to_string(total)}),
                dir));
        }
        for (int pid : pids) {
            const RunResult ended = waitSolidcast(pid);
            EXPECT_EQ(ended.status, 0) << ended.err;
        }
        EXPECT_EQ(treeDifference("one.ome.zarr", name), "");
    }
    // One after another: the metadata only once every region is in.
    for (int i = 0; i < 3; ++i) {
        run(with(grid, {"-o", "seq.ome.zarr", "--region", std::to_string(i) + "/3", "-j", "2"}));
        EXPECT_EQ(fileExists(dir + "/seq.ome.zarr/.zgroup"), i == 2);
        EXPECT_EQ(fileExists(dir + "/seq.ome.zarr/.zattrs"), i == 2);
        EXPECT_EQ(fileExists(dir + "/seq.ome.zarr/0/.zarray"), i == 2);
    }
    EXPECT_EQ(treeDifference("one.ome.zarr", "seq.ome.zarr"), "");
    // Written again in place, over a row that a link has made another
    // directory's: the link goes, never what it names.
    ASSERT_EQ(runShell("cd '" + dir + "' && mkdir -p outside/5 && echo keep > outside/5/999 && rm -r seq.ome.zarr/0/0 && "
                       "ln -s '" + dir + "/outside' seq.ome.zarr/0/0"),
              0);
    for (int i = 0; i < 3; ++i) run(with(grid, {"-o", "seq.ome.zarr", "--region", std::to_string(i) + "/3"}));
    EXPECT_EQ(readFile(dir + "/outside/5/999"), "keep\n");
    EXPECT_EQ(treeDifference("one.ome.zarr", "seq.ome.zarr"), "");
    // Groups of slabs, alone and within regions.
    RunResult result = runSolidcast(with(with({"model.obj"}, grid), {"-o", "groups.ome.zarr", "--memory", "200K"}), dir);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("time to create tree"), result.out.rfind("time to create tree")) << result.out;
    EXPECT_EQ(treeDifference("one.ome.zarr", "groups.ome.zarr"), "");
    for (int i = 0; i < 2; ++i) {
        run(with(grid, {"-o", "both.ome.zarr", "--region", std::to_string(i) + "/2", "--memory", "200K"}));
    }
    EXPECT_EQ(treeDifference("one.ome.zarr", "both.ome.zarr"), "");
}

TEST_F(Pyramid, AnOpenVdbFileCarriesTheCoarserGridsAtTheirVoxelSizes) {
    auto verdict = [&](const std::string& file, const char* tolerance, const std::vector<std::string>& references) {
        std::string command = "cd '" + dir + "' && " + SOLIDCAST_PYTHON + " '" + SOLIDCAST_SOURCE_DIR +
                              "/tests/check_vdb_levels.py' " + file + " " + tolerance;
        for (const std::string& reference : references) command += " " + reference;
        std::string log;
        const int status = runShell(command + " 2>&1", &log);
        return status == 0 ? log : "status " + std::to_string(status) + ": " + log;
    };
    // The unit cube: each level is the direct run at its depth.
    for (const char* depth : {"6", "5", "4"}) run({depth, "0", "-o", std::string("d") + depth + ".vdb"});
    run({"6", "0", "-o", "levels.vdb", "--levels", "2"});
    EXPECT_EQ(verdict("levels.vdb", "0", {"d6.vdb", "d5.vdb", "d4.vdb"}), "ok\n");
    // A window of anisotropic voxels: the same grids as the image's levels.
    const std::vector<std::string> window = {"--bounds", "0.31,0.37,0.2,0.71,0.93,0.63", "--voxel-size",
                                             "0.005,0.007,0.006", "--levels", "3"};
    run(with(window, {"-o", "window.vdb"}));
    run(with(window, {"-o", "window.ome.zarr", "--type", "f32", "--chunk", "32"}));
    EXPECT_EQ(verdict("window.vdb", "0",
                      {"window.ome.zarr/0", "window.ome.zarr/1", "window.ome.zarr/2", "window.ome.zarr/3"}),
              "ok\n");
    // Built in groups of slabs, each coarser row of nodes with the group that
    // holds its first plane: the same file but for its random UUID (bytes
    // 21 to 56), in the unit cube and in a window off the nodes' lattice.
    // One thread's node and its encoding take 16 MiB; the rest holds a part of the tree.
    const struct {
        std::vector<std::string> grid;
        const char* memory;
    } grouped[] = {
        {{"8", "0", "--levels", "3"}, "19M"},
        {{"--bounds", "0.31,0.37,0.01,0.71,0.93,0.69", "--voxel-size", "0.0015,0.002,0.0017", "--levels", "4"}, "21M"}};
    for (const auto& k : grouped) {
        SCOPED_TRACE(k.grid[0]);
        run(with(k.grid, {"-o", "whole.vdb"}));
        RunResult result =
            runSolidcast(with(with({"model.obj"}, k.grid), {"-o", "groups.vdb", "-j", "1", "--memory", k.memory}), dir);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("time to create tree"), result.out.rfind("time to create tree")) << result.out;
        const std::string whole = readFile(dir + "/whole.vdb"), groups = readFile(dir + "/groups.vdb");
        ASSERT_EQ(whole.size(), groups.size());
        EXPECT_TRUE(whole.substr(0, 21) == groups.substr(0, 21) && whole.substr(57) == groups.substr(57));
    }
}

TEST_F(Pyramid, AReplacedImageLeavesNothingBesideIt) {
    // The old image, exchanged for the new one, goes with its levels' nested
    // directories; so does what a killed run left, at the next run.
    const std::vector<std::string> args = {"8", "0", "-o", "image.ome.zarr", "--levels", "3", "--chunk", "8"};
    run(args);
    run({"8", "0", "-o", "fresh.ome.zarr", "--levels", "3", "--chunk", "8"});
    const auto started = std::chrono::steady_clock::now();
    run(args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"fresh.ome.zarr", "image.ome.zarr", "model.obj"}));
    for (int signalNumber : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(signalNumber);
        const int pid = startSolidcast(with({"model.obj"}, args), dir);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
        kill(pid, signalNumber);
        waitSolidcast(pid);
        if (signalNumber == SIGINT) {
            EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"fresh.ome.zarr", "image.ome.zarr", "model.obj"}));
        }
    }
    run(args);
    EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"fresh.ome.zarr", "image.ome.zarr", "model.obj"}));
    EXPECT_EQ(treeDifference("image.ome.zarr", "fresh.ome.zarr"), "");
}

TEST_F(Pyramid, TheLibrarysOutputTakesLevels) {
    run({"6", "0", "-o", "cli.ome.zarr", "--levels", "2", "--chunk", "16"});
    solidcast::Options options;
    options.depth = 6;
    options.scale = false;
    solidcast::Output output;
    output.path = dir + "/library.ome.zarr";
    output.chunk = 16;
    output.levels = 2;
    const solidcast::Result result = solidcast::voxeliseFile(dir + "/model.obj", options, &output);
    ASSERT_EQ(result.status, solidcast::Status::ok) << result.message;
    EXPECT_TRUE(fileExists(dir + "/library.ome.zarr/2/.zarray"));
    EXPECT_EQ(treeDifference("cli.ome.zarr", "library.ome.zarr"), "");
}

TEST_F(Pyramid, TheSameBytesForEveryThreadCount) {
    for (const char* threads : {"1", "3", "8"}) {
        run({"6", "0", "-o", std::string("j") + threads + ".ome.zarr", "--levels", "3", "--chunk", "8", "-j", threads});
        run({"6", "0", "-o", std::string("j") + threads + ".vdb", "--levels", "3", "-j", threads});
    }
    EXPECT_EQ(treeDifference("j1.ome.zarr", "j3.ome.zarr"), "");
    EXPECT_EQ(treeDifference("j1.ome.zarr", "j8.ome.zarr"), "");
    // The OpenVDB files but for their random UUID (bytes 21 to 56).
    const std::string one = readFile(dir + "/j1.vdb");
    for (const char* other : {"j3.vdb", "j8.vdb"}) {
        const std::string file = readFile(dir + "/" + other);
        ASSERT_EQ(file.size(), one.size()) << other;
        EXPECT_TRUE(file.substr(0, 21) == one.substr(0, 21) && file.substr(57) == one.substr(57)) << other;
    }
}

TEST_F(Pyramid, RefusesWhatItCannotWrite) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"6", "0", "-o", "a.zarr", "--levels", "2"}, "--levels applies only to the ome.zarr and vdb formats"},
        {{"6", "0", "-o", "a.ome.zarr", "--levels", "0"}, "the levels must be a whole number from 1 to 16, not '0'"},
        {{"6", "0", "-o", "a.ome.zarr", "--levels", "7"}, "a grid of 64^3 voxels has levels 1 to 6, not 7"},
        {{"--resolution", "20", "-o", "a.ome.zarr", "--levels", "6"}, "has levels 1 to 5, not 6"},
        {{"6", "0", "-o", "a.ome.zarr", "--type", "half"}, "--type half is for the vdb format only"},
        {{"6", "0", "-o", "a.ome.zarr", "--compress"}, "the ome.zarr format is always compressed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult result = runSolidcast(with({"model.obj"}, c.args), dir);
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fileExists(dir + "/a.ome.zarr"));
    }
    // A directory of other files is not taken for an image.
    ASSERT_EQ(runShell("mkdir '" + dir + "/photos.ome.zarr'"), 0);
    writeFile(dir + "/photos.ome.zarr/keep.jpg", "not a chunk");
    RunResult result = runSolidcast({"model.obj", "6", "0", "-o", "photos.ome.zarr"}, dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("photos.ome.zarr: a directory that holds no Zarr"), std::string::npos) << result.err;
    EXPECT_EQ(listDirectory(dir + "/photos.ome.zarr"), std::vector<std::string>{"keep.jpg"});
}

}  // namespace
