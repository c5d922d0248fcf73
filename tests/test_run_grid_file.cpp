// SPDX-License-Identifier: Apache-2.0
// Whole runs of the binary: the grid file, its length and header, and what a
// failed write leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "support.h"

namespace {

// Checks the grid file that a run of the program leaves on disk: its exact length, the 12 byte
// header, the voxels, and the state of the directory after success and failure. The fixture gives
// each test a directory with a sphere model but no output.grid, so a test that needs something at
// that name makes it first. Directory listings are compared whole and in order, which also exposes
// a temporary file left behind. A failed run must keep what was there; a successful one must
// replace an older grid completely.
const char* const kOldGrid = "an older grid, to be left alone";

struct GridFileRun : ::testing::Test {
    std::string dir = makeTempDir();

    void TearDown() override { removeTree(dir); }

    void SetUp() override { writeFile(dir + "/model.obj", toObj(sphereMesh(1.0, 8, 16))); }
};

// Returns the last line with its newline. The search starts before the final character, so that
// the closing newline is not found itself: in "a\nb\n" the newline at index 1 is found and the
// result is "b\n". With no earlier newline the whole text comes back.
std::string lastLine(const std::string& text) {
    size_t end = text.size() > 0 ? text.size() - 1 : 0;
    size_t start = text.rfind('\n', end > 0 ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

TEST_F(GridFileRun, LengthHeaderAndSizeLine) {
    struct Case {
        int depth;
        size_t length;
        const char* sizeLine;
    };
    // Lengths are the voxels plus 12 bytes of header: 4^3 + 12 = 76, 32^3 + 12 = 32780, 256^3 + 12
    // = 16777228. Kilobytes are whole ones, rounded down, so the smallest grid prints as 0.
    const Case cases[] = {{2, 76, "file size = 0 kb\n"},
                          {5, 32780, "file size = 32 kb\n"},
                          {8, 16777228, "file size = 16384 kb\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        RunResult run = runSolidcast({"model.obj", std::to_string(c.depth)}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lastLine(run.out), c.sizeLine);
        std::string bytes = readFile(dir + "/output.grid");
        ASSERT_EQ(bytes.size(), c.length);
        // gridSize as three little-endian 32-bit integers.
        std::string header;
        for (int field = 0; field < 3; ++field) {
            // Byte b of the size, lowest first: 256 at depth 8 becomes 0, 1, 0, 0.
            for (int b = 0; b < 4; ++b) header += static_cast<char>(((1u << c.depth) >> (8 * b)) & 0xFF);
        }
        EXPECT_EQ(bytes.substr(0, 12), header);
        // The sphere is in there: the middle voxel is full, a corner empty.
        GridFile grid = readGridFile(dir + "/output.grid");
        ASSERT_TRUE(grid.valid);
        const int m = (1 << c.depth) / 2;
        EXPECT_GE(grid.at(m, m, m), 254);
        EXPECT_EQ(grid.at(0, 0, 0), 0);
        EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"model.obj", "output.grid"}));
    }
}

TEST_F(GridFileRun, SomethingOtherThanAFileAtTheDestinationIsLeftAlone) {
    // The grid replaces an older file by name; a directory, a pipe, or a link
    // to a pipe must not be replaced.
    struct Case {
        const char* label;
        std::function<void(const std::string& work)> make;  // makes work/output.grid
        mode_t type;  // what lstat must still see
    };
    const Case cases[] = {
        {"directory",
         [](const std::string& work) {
             ASSERT_EQ(mkdir((work + "/output.grid").c_str(), 0755), 0);
             writeFile(work + "/output.grid/inside", kOldGrid);
         },
         S_IFDIR},
        {"named pipe", [](const std::string& work) { ASSERT_EQ(mkfifo((work + "/output.grid").c_str(), 0644), 0); },
         S_IFIFO},
        {"link to a named pipe",
         [](const std::string& work) {
             ASSERT_EQ(mkfifo((work + "/pipe").c_str(), 0644), 0);
             ASSERT_EQ(symlink("pipe", (work + "/output.grid").c_str()), 0);
         },
         S_IFLNK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs another kind of thing at output.grid, so each has its own directory,
        // removed at the end of the loop body because TearDown knows only dir.
        const std::string work = makeTempDir();
        writeFile(work + "/model.obj", toObj(sphereMesh(1.0, 8, 16)));
        const std::string target = work + "/output.grid";
        c.make(work);
        // Taken after make, so the listing holds what the case itself created and the later
        // comparison sees only changes by the run.
        const std::vector<std::string> before = listDirectory(work);
        // Opening a pipe for writing waits for a reader, and there is none here, so a run that
        // opened it plainly would hang.
        RunResult run = runSolidcast({"model.obj", "4"}, work);
        EXPECT_EQ(run.status, 1);
        // Refused before the load, with nothing done.
        EXPECT_EQ(run.out, "grid resolution = 16^3\nERROR: Failed to open file output.grid\n");
        EXPECT_EQ(run.err.rfind("solidcast: error: output.grid: ", 0), 0u) << run.err;
        struct stat info;
        // lstat looks at the link itself; stat would follow it and report a pipe, not S_IFLNK.
        ASSERT_EQ(lstat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IFMT, c.type);
        EXPECT_EQ(listDirectory(work), before);
        if (c.type == S_IFDIR) {
            EXPECT_EQ(readFile(target + "/inside"), kOldGrid);
        }
        removeTree(work);
    }
}

TEST_F(GridFileRun, FailedWriteLeavesAnOlderGridUnchanged) {
    // Ways to make the write fail that hold for any user, root included.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        long long fileSizeLimit;
        const char* failedName;
    };
    const Case cases[] = {
        // 16 kb may be written, the grid needs 256 kb plus its header.
        {"file size limit", {"model.obj", "6"}, 16384, "output.grid"},
        {"no such directory", {"model.obj", "6", "-o", "missing/output.grid"}, -1, "missing/output.grid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir + "/output.grid", kOldGrid);
        RunResult run = runSolidcast(c.args, dir, c.fileSizeLimit);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lastLine(run.out), std::string("ERROR: Failed to open file ") + c.failedName + "\n") << run.out;
        EXPECT_EQ(run.out.find("time to write grid file"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("solidcast: error: "), std::string::npos);
        EXPECT_EQ(readFile(dir + "/output.grid"), kOldGrid);
        // Nothing half-written stays behind.
        EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"model.obj", "output.grid"}));
    }
}

TEST_F(GridFileRun, NamesUpToTheLongestAllowedCanBeWritten) {
    // The temporary file beside the destination must not need a longer name
    // than the destination itself may have (255 bytes).
    for (size_t length : {200u, 241u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'g');
        RunResult run = runSolidcast({"model.obj", "3", "-o", name}, dir);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(readGridFile(dir + "/" + name).valid);
        EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{name, "model.obj"}));
        unlink((dir + "/" + name).c_str());
    }
}

TEST_F(GridFileRun, ASuccessfulRunReplacesAnOlderGrid) {
    // Far longer than the new 524 bytes, so an overwrite in place without truncation would leave a
    // tail and fail the length check.
    writeFile(dir + "/output.grid", std::string(100000, 'x'));
    // A new grid is readable as any new file of its owner would be.
    mode_t mask = umask(022);
    RunResult run = runSolidcast({"model.obj", "3"}, dir);
    // The mask belongs to the whole process and is put back before the next ASSERT, which could
    // leave the test and pass 022 on to later tests.
    umask(mask);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir + "/output.grid").size(), 512u + 12u);
    struct stat info;
    ASSERT_EQ(stat((dir + "/output.grid").c_str(), &info), 0);
    // New files usually ask for 0666, and the mask 022 takes write from group and others, which
    // gives 0644. A temporary file kept at 0600 and renamed would fail here.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"model.obj", "output.grid"}));
}

TEST_F(GridFileRun, CommentsOnlyGiveAnEmptyModelAndAnEmptyGrid) {
    writeFile(dir + "/comments.obj", "# nothing here\n# nor here\r\ng group\n");
    RunResult run = runSolidcast({"comments.obj", "4"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("file size = 0 kb\n0 triangles and 0 vertices in model\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("time to create tree and calculate coefficients = "), std::string::npos);
    GridFile grid = readGridFile(dir + "/output.grid");
    ASSERT_TRUE(grid.valid);
    // A file with text but no geometry is a valid empty model: 16^3 = 4096 zero voxels.
    EXPECT_EQ(grid.voxels, std::vector<unsigned char>(4096, 0));
}

TEST_F(GridFileRun, SameInputTwiceGivesTheSameBytes) {
    const std::string other = makeTempDir();
    const std::string model = toObj(torusMesh(1.0, 0.3, 40, 20));
    writeFile(dir + "/torus.obj", model);
    writeFile(other + "/torus.obj", model);
    for (const char* scale : {"1", "0"}) {
        SCOPED_TRACE(scale);
        ASSERT_EQ(runSolidcast({"torus.obj", "6", scale}, dir).status, 0);
        ASSERT_EQ(runSolidcast({"torus.obj", "6", scale}, other).status, 0);
        const std::string first = readFile(dir + "/output.grid");
        EXPECT_EQ(first.size(), 262144u + 12u);
        EXPECT_EQ(first, readFile(other + "/output.grid"));
    }
    removeTree(other);
}

TEST_F(GridFileRun, BundledExampleRuns) {
    const std::string example = std::string(SOLIDCAST_SOURCE_DIR) + "/examples/torus.obj";
    RunResult run = runSolidcast({example, "6"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    TestMesh mesh = parseObj(readFile(example));
    ASSERT_GT(mesh.faces.size(), 1000u);
    EXPECT_NE(run.out.find(std::to_string(mesh.faces.size()) + " triangles and " +
                           std::to_string(mesh.vertices.size()) + " vertices in model\n"),
              std::string::npos)
        << run.out;
    GridFile grid = readGridFile(dir + "/output.grid");
    ASSERT_TRUE(grid.valid);
    double sum = 0;
    for (unsigned char v : grid.voxels) sum += v;
    // Bytes over 255 are filled fractions and the grid spans the unit cube, whose volume is 1, so
    // their mean estimates the volume of the solid.
    const double mean = sum / 255.0 / grid.voxels.size();
    const double volume = enclosedVolume(normalisedAsMeasured(mesh));
    EXPECT_GT(volume, 0.05);
    EXPECT_LE(mean, volume + 1e-5);
    // The mean may fall short by up to one step of 1/255, as when fractions are rounded down to a
    // byte, but must not exceed the volume; 1e-5 absorbs floating point error.
    EXPECT_GE(mean, volume - 1.0 / 255 - 1e-5);
}

}  // namespace
