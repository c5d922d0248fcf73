// SPDX-License-Identifier: Apache-2.0
// Depths 11 and 12, and grids that do not fit the output's disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <sys/statvfs.h>

#include "support.h"

namespace {

// A directory on a file system that never has a free byte: every grid is
// refused there, so the refusal is seen without writing anything large.
const char* const kFullDirectory = "/proc/self";

bool fullDirectoryIsFull() {
    struct statvfs info;
    return statvfs(kFullDirectory, &info) == 0 && info.f_bavail == 0;
}

struct DepthCase {
    const char* depth;
    const char* resolution;
    const char* bytes;  // 8^depth + 12
};

class NoRoom : public ::testing::TestWithParam<DepthCase> {};

TEST_P(NoRoom, IsRefusedBeforeAnyWork) {
    if (!fullDirectoryIsFull()) GTEST_SKIP() << kFullDirectory << " reports free space here";
    const DepthCase& c = GetParam();
    std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {1, 1, 1})));
    std::string output = std::string(kFullDirectory) + "/solidcast.grid";
    RunResult run = runSolidcast({"box.obj", c.depth, "-o", output}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string("grid resolution = ") + c.resolution + "^3\n");
    EXPECT_NE(run.err.find(std::string("needs ") + c.bytes + " bytes"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("free"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("solidcast: error: ", 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Depths, NoRoom,
                         ::testing::Values(DepthCase{"2", "4", "76"}, DepthCase{"10", "1024", "1073741836"},
                                           DepthCase{"11", "2048", "8589934604"},
                                           DepthCase{"12", "4096", "68719476748"}));

TEST(NoRoomForTheVoxels, ACompressedOutputIsNotMeasuredByThem) {
    // A compressed grid takes a small part of its voxels' bytes, a length not
    // known beforehand: no refusal for the voxels' size; the write itself fails.
    if (!fullDirectoryIsFull()) GTEST_SKIP() << kFullDirectory << " reports free space here";
    std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {1, 1, 1})));
    for (const char* name : {"solidcast.nii.gz", "solidcast.nii"}) {
        SCOPED_TRACE(name);
        const bool compressed = std::string(name) == "solidcast.nii.gz";
        RunResult run = runSolidcast({"box.obj", "8", "-o", std::string(kFullDirectory) + "/" + name}, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.find("needs ") == std::string::npos, compressed) << run.err;
    }
}

TEST(Depth, AboveTwelveIsACommandLineError) {
    std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {1, 1, 1})));
    RunResult run = runSolidcast({"box.obj", "13"}, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("from 2 to 12"), std::string::npos) << run.err;
    EXPECT_FALSE(fileExists(dir + "/output.grid"));
}

}  // namespace

// Grids held in memory while they are made (a streamed or compressed
// output's slabs) that do not fit are refused before any work, with the
// estimate, instead of failing (or being killed) once the tree is built.
TEST(NoRoomInMemory, IsRefusedBeforeAnyWork) {
#ifdef SOLIDCAST_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space; a limit stops it from starting";
#endif
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"box.obj", "--resolution", "65536", "-o", "-"},
         "standard output: a grid of 65536 x 65536 x 65536 voxels of u8 needs about 64.0 GiB of memory for a slab of "
         "the grid being encoded"},
    };
    std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {1, 1, 1})));
    RunLimits limits;
    limits.addressSpaceBytes = 2LL << 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RunResult run = runSolidcast(c.args, dir, limits);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("time to create tree"), std::string::npos) << run.err;
        if (c.args.back() == "-") {
            EXPECT_EQ(run.out, "");  // no byte of a grid
        }
    }
    EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"box.obj"});
    removeTree(dir);
}

// A streamed or compressed output holds one slab at a time and takes
// address space for no more: under a limit no larger than the whole grid
// (128 MiB of u8) the run still writes it, byte for byte as without one.
TEST(NoRoomInMemory, AnEncodedGridNeedsNoAddressSpaceForTheWholeGrid) {
#ifdef SOLIDCAST_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space; a limit stops it from starting";
#endif
    std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0.1, 0.2, 0.3}, {0.7, 0.6, 0.9})));
    const std::vector<std::vector<std::string>> outputs = {
        {"-o", "big.nii.gz"}, {"-o", "-", "--format", "nii.gz"}, {"-o", "big.vti", "--compress"}};
    for (const std::vector<std::string>& output : outputs) {
        SCOPED_TRACE(output[1]);
        std::vector<std::string> args = {"box.obj", "9", "0", "-j", "2"};
        args.insert(args.end(), output.begin(), output.end());
        const std::string written = output[1] == "-" ? "" : dir + "/" + output[1];
        RunResult free = runSolidcast(args, dir);
        ASSERT_EQ(free.status, 0) << free.err;
        const std::string expected = written.empty() ? free.out : readFile(written);
        if (!written.empty()) removeTree(written);
        RunLimits limits;
        limits.addressSpaceBytes = 128LL << 20;
        RunResult limited = runSolidcast(args, dir, limits);
        ASSERT_EQ(limited.status, 0) << limited.err;
        EXPECT_TRUE((written.empty() ? limited.out : readFile(written)) == expected);
    }
}
