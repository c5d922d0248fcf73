// SPDX-License-Identifier: Apache-2.0
// OpenVDB files and Zarr stores, written from the octree's cells, read back
// by OpenVDB's own Python module and by zarr and dask (tests/read_back.py)
// and compared voxel for voxel with the dense raw grid of the same run; the
// same bytes from any thread count and from any split of a store into
// regions that separate processes write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <sys/wait.h>

#include "mesh_writers.h"
#include "support.h"

namespace {


// The number after word in text, or -1.
long long wordValue(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    std::string w;
    long long value = -1;
    while (words >> w) {
        if (w == word && (words >> value)) return value;
    }
    return -1;
}

// The float nearest to f among halves (round to nearest even), for f in [0, 1].
float toHalf(float f) {
    if (f == 0.0f) return 0.0f;
    const int exponent = std::max(std::ilogb(f), -14);
    const double unit = std::ldexp(1.0, exponent - 10);
    return static_cast<float>(std::nearbyint(f / unit) * unit);
}

// An off-centre torus taken as it stands (scale flag 0), thick enough for
// an inside of whole blocks.
std::string modelObj() {
    TestMesh torus = torusMesh(0.25, 0.16, 32, 16);
    for (auto& v : torus.vertices) v = {v[0] + 0.45, v[2] + 0.55, v[1] * 0.8 + 0.35};
    return toObj(reversed(torus));
}

struct SparseRun : ::testing::Test {
    std::string dir = makeTempDir();
    void SetUp() override { writeFile(dir + "/model.obj", modelObj()); }
    void TearDown() override { removeTree(dir); }

    // The model at depth 6 (scale flag 0) or placed as more says; must succeed quietly.
    void run(const std::vector<std::string>& more, bool placed = false) {
        std::vector<std::string> args = {"model.obj"};
        if (!placed) args.insert(args.end(), {"6", "0"});
        args.insert(args.end(), more.begin(), more.end());
        RunResult result = runSolidcast(args, dir);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }

    // The names of the files in which two stores differ (in one only, or
    // with other bytes); empty when they are the same.
    std::string storeDifference(const std::string& a, const std::string& b) {
        std::string different;
        std::vector<std::string> names = listDirectory(dir + "/" + a), other = listDirectory(dir + "/" + b);
        names.insert(names.end(), other.begin(), other.end());
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string& name : names) {
            const std::string pa = dir + "/" + a + "/" + name, pb = dir + "/" + b + "/" + name;
            if (!fileExists(pa) || !fileExists(pb) || readFile(pa) != readFile(pb)) different += " " + name;
        }
        return different;
    }
};

TEST_F(SparseRun, EveryVoxelIsTheDenseGridsOfTheSameRun) {
    struct Case {
        const char* file;
        const char* reader;
        const char* type;           // of the dense reference
        std::vector<std::string> more;
        bool placed;                // the grid in model units, its region offset in the cube
        bool tiles = true;          // vdb: thick enough inside for most of its voxels to be tiles
    };
    const std::vector<std::string> padded = {"--voxel-size", "0.00625", "--padding", "5"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"a.vdb", "vdb", "f32", {}, false},
        {"a.vdb", "vdb", "f32", {"--type", "half"}, false},
        {"a.vdb", "vdb", "f32", {"--codec", "none"}, false},
        {"a.vdb", "vdb", "f32", padded, true},
        {"a.vdb", "vdb", "f32", {"--bounds", "0.3,0.41,0.2,0.77,0.9,0.63", "--resolution", "50"}, true, false},
        {"a.zarr", "zarr", "u8", {"--chunk", "16"}, false},
        {"a.zarr", "zarr", "u16", {"--chunk", "20", "--codec", "blosc", "--round", "nearest"}, false},
        {"a.zarr", "zarr", "f32", with(padded, {"--chunk", "24"}), true},
        {"a.zarr", "zarr", "f32", {"--bounds", "0.3,0.41,0.2,0.77,0.9,0.63", "--resolution", "50", "--chunk", "8",
                                   "--codec", "blosc"}, true},
    };
    for (const Case& c : cases) {
        std::string label = c.file;
        for (const std::string& word : c.more) label += " " + word;
        SCOPED_TRACE(label);
        const bool half = c.more.size() == 2 && c.more[1] == "half";
        std::vector<std::string> placement;
        for (size_t i = 0; i + 1 < c.more.size(); i += 2) {
            if (c.more[i] != "--chunk" && c.more[i] != "--codec" && c.more[i] != "--type") {
                placement.insert(placement.end(), {c.more[i], c.more[i + 1]});
            }
        }
        // The reference: the attached NRRD of the same run, read by VTK.
        run(with(placement, {"--type", c.type, "-o", "ref.nrrd"}), c.placed);
        const ReadBack dense = readBack("nrrd", dir + "/ref.nrrd");
        ASSERT_TRUE(dense.ok) << dense.log;
        std::vector<std::string> args = c.more;
        if (std::string(c.reader) == "zarr") args.insert(args.end(), {"--type", c.type});
        removeTree(dir + "/" + c.file);
        run(with(args, {"-o", c.file}), c.placed);
        const ReadBack back = readBack(c.reader, dir + "/" + c.file);
        ASSERT_TRUE(back.ok) << back.log;
        EXPECT_EQ(back.dtype, dense.dtype);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(back.shape[axis], dense.shape[axis]);
            EXPECT_NEAR(back.spacing[axis], dense.spacing[axis], 1e-12 * std::fabs(dense.spacing[axis]));
            EXPECT_NEAR(back.origin[axis], dense.origin[axis], 1e-12);
        }
        std::string expected = dense.voxels;
        if (half) {
            for (size_t i = 0; i + 4 <= expected.size(); i += 4) {
                float f;
                memcpy(&f, &expected[i], 4);
                f = toHalf(f);
                memcpy(&expected[i], &f, 4);
            }
        }
        ASSERT_EQ(back.voxels.size(), expected.size());
        EXPECT_TRUE(back.voxels == expected) << "the voxels differ";
        EXPECT_NE(expected.find_first_not_of('\0'), std::string::npos);
        if (std::string(c.reader) == "vdb") {
            // Only the blocks the surface crosses are leaves, far fewer voxels
            // than the grid's; the inside is tiles.
            const long long leaves = wordValue(back.rest, "leaves"), active = wordValue(back.rest, "active");
            const long long tiled = wordValue(back.rest, "tiled");
            const long long voxels = static_cast<long long>(back.shape[0]) * back.shape[1] * back.shape[2];
            EXPECT_GT(leaves, 0);
            EXPECT_LE(active, tiled + leaves * 512) << back.rest;
            if (c.tiles) {
                EXPECT_LT(leaves * 512 * 2, voxels) << back.rest;
            }
            // Active just where the fraction is not 0 (the margin and the
            // empty space exactly 0), and every 8^3 block of one value a tile
            // (the full inside exactly 1): counted on the dense grid, whose
            // blocks fall on OpenVDB's where the region is the whole cube.
            const size_t count = dense.voxels.size() / 4;
            std::vector<float> values(count);
            memcpy(values.data(), dense.voxels.data(), dense.voxels.size());
            EXPECT_EQ(active, std::count_if(values.begin(), values.end(), [](float f) { return f != 0.0f; }));
            if (!c.placed) {
                const int nx = back.shape[0], ny = back.shape[1], nz = back.shape[2];
                long long uniformBlocks = 0, mixedBlocks = 0;
                for (int bz = 0; bz < nz; bz += 8)
                    for (int by = 0; by < ny; by += 8)
                        for (int bx = 0; bx < nx; bx += 8) {
                            const float first = values[bx + static_cast<size_t>(nx) * (by + static_cast<size_t>(ny) * bz)];
                            bool uniform = true, any = false;
                            for (int z = bz; z < bz + 8; ++z)
                                for (int y = by; y < by + 8; ++y)
                                    for (int x = bx; x < bx + 8; ++x) {
                                        const float f = values[x + static_cast<size_t>(nx) * (y + static_cast<size_t>(ny) * z)];
                                        uniform = uniform && f == first;
                                        any = any || f != 0.0f;
                                    }
                            uniformBlocks += uniform && first != 0.0f;
                            mixedBlocks += any && !uniform;
                        }
                EXPECT_EQ(tiled, uniformBlocks * 512) << back.rest;
                EXPECT_EQ(leaves, mixedBlocks) << back.rest;
                EXPECT_GT(uniformBlocks, 0);
            }
            EXPECT_NE(back.rest.find("class fog_volume"), std::string::npos) << back.rest;
            EXPECT_EQ(wordValue(back.rest, "half"), half ? 1 : 0);
        }
    }
}

TEST_F(SparseRun, TheSameBytesForEveryThreadCount) {
    for (const char* threads : {"1", "3", "8"}) {
        const std::string name = std::string("j") + threads;
        run({"-j", threads, "-o", name + ".zarr", "--chunk", "16"});
        run({"-j", threads, "-o", name + ".vdb"});
    }
    for (const char* other : {"j3", "j8"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(storeDifference("j1.zarr", std::string(other) + ".zarr"), "");
        // The file's random UUID, 36 characters after the 21 bytes of the
        // header before it, is all that may differ.
        std::string a = readFile(dir + "/j1.vdb"), b = readFile(dir + "/" + other + ".vdb");
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 57u);
        EXPECT_EQ(a.substr(0, 21), b.substr(0, 21));
        EXPECT_EQ(a.substr(57), b.substr(57));
    }
}

TEST_F(SparseRun, RegionsWrittenBySeparateProcessesMakeTheOneProcessStore) {
    // 64 planes in chunk rows of 8: 3 regions of 2 or 3 rows; 11 leave some empty.
    run({"-o", "one.zarr", "--chunk", "8"});
    for (int total : {3, 11}) {
        SCOPED_TRACE(total);
        const std::string name = "split" + std::to_string(total) + ".zarr";
        std::vector<int> pids;
        for (int i = 0; i < total; ++i) {
            pids.push_back(startSolidcast({"model.obj", "6", "0", "-o", name, "--chunk", "8", "--region",
                                           std::to_string(i) + "/" + std::to_string(total)},
                                          dir));
        }
        for (int pid : pids) {
            const RunResult ended = waitSolidcast(pid);
            EXPECT_EQ(ended.status, 0) << ended.err;
        }
        EXPECT_EQ(storeDifference("one.zarr", name), "");
    }
}

TEST_F(SparseRun, OnlyTheLastRegionToFinishWritesTheMetadata) {
    // Until every region's chunks are in place the store has no metadata, so
    // no reader takes the missing chunks for zeros; a marker that another
    // grid's run left behind does not count.
    run({"-o", "one.zarr", "--chunk", "8"});
    ASSERT_EQ(runShell("mkdir '" + dir + "/split.zarr' && echo other > '" + dir + "/split.zarr/.solidcast-region-2-of-3'"),
              0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        run({"-o", "split.zarr", "--chunk", "8", "--region", std::to_string(i) + "/3"});
        const bool last = i == 2;
        EXPECT_EQ(fileExists(dir + "/split.zarr/.zarray"), last);
        EXPECT_EQ(fileExists(dir + "/split.zarr/.zattrs"), last);
    }
    EXPECT_EQ(storeDifference("one.zarr", "split.zarr"), "");
}

TEST_F(SparseRun, TheDaskExampleFillsTheStoreOnTwoWorkers) {
    // A LocalCluster of two worker processes on the loopback interface, five
    // tasks of one region each.
    run({"-o", "one.zarr", "--chunk", "8"});
    std::string log;
    const std::string script = std::string(SOLIDCAST_SOURCE_DIR) + "/examples/dask_huge_grid.py";
    const int status = runShell("cd '" + dir + "' && " + SOLIDCAST_PYTHON + " '" + script +
                                    "' model.obj dask.zarr --regions 5 --workers 2 --threads 2 --solidcast '" +
                                    SOLIDCAST_BINARY + "' -- 6 0 --chunk 8 2>&1",
                                &log);
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(storeDifference("one.zarr", "dask.zarr"), "");
}

TEST_F(SparseRun, AStoreTooLargeForOneTreeIsBuiltInGroupsOfRows) {
    run({"-o", "one.zarr", "--chunk", "8"});
    for (const char* memory : {"200K", "60K"}) {
        SCOPED_TRACE(memory);
        const std::string name = std::string("groups") + memory + ".zarr";
        RunResult result =
            runSolidcast({"model.obj", "6", "0", "-o", name, "--chunk", "8", "-j", "2", "--memory", memory}, dir);
        ASSERT_EQ(result.status, 0) << result.err;
        // A build line for each group.
        size_t builds = 0;
        for (size_t at = 0; (at = result.out.find("time to create tree", at)) != std::string::npos; ++at) ++builds;
        EXPECT_GT(builds, 1u) << result.out;
        EXPECT_EQ(storeDifference("one.zarr", name), "");
    }
}

TEST_F(SparseRun, AnOpenVdbFileBuiltInGroupsOfSlabsIsTheOneTreesFile) {
    // Slabs of 128 planes: at 256 planes, two groups; with bounds, the region
    // starts off the slabs' lattice. Two threads take 32 MiB for their nodes,
    // so 35M leaves too little for one tree of the whole model.
    const std::vector<std::vector<std::string>> placements = {
        {"8", "0"}, {"--bounds", "0.12,0.2,0.1,0.83,0.9,0.71", "--resolution", "300"}};
    for (const auto& placement : placements) {
        SCOPED_TRACE(placement[0]);
        std::vector<std::string> args = {"model.obj"};
        args.insert(args.end(), placement.begin(), placement.end());
        args.insert(args.end(), {"-j", "2", "-o"});
        std::vector<std::string> grouped = args;
        args.push_back("whole.vdb");
        grouped.insert(grouped.end(), {"groups.vdb", "--memory", "35M"});
        RunResult whole = runSolidcast(args, dir);
        ASSERT_EQ(whole.status, 0) << whole.err;
        RunResult groups = runSolidcast(grouped, dir);
        ASSERT_EQ(groups.status, 0) << groups.err;
        size_t builds = 0;
        for (size_t at = 0; (at = groups.out.find("time to create tree", at)) != std::string::npos; ++at) ++builds;
        EXPECT_GT(builds, 1u) << groups.out;
        // The same file but for its random UUID; nothing left beside it.
        const std::string a = readFile(dir + "/whole.vdb"), b = readFile(dir + "/groups.vdb");
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 57u);
        EXPECT_EQ(a.substr(0, 21), b.substr(0, 21));
        EXPECT_TRUE(a.substr(57) == b.substr(57));
        const ReadBack back = readBack("vdb", dir + "/groups.vdb");
        ASSERT_TRUE(back.ok) << back.log;
        EXPECT_GT(wordValue(back.rest, "leaves"), 0);
        for (const std::string& name : listDirectory(dir)) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    }
}

TEST_F(SparseRun, WhatCannotFitInMemoryIsRefusedBeforeAnyWork) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"-o", "a.zarr", "--chunk", "32", "--memory", "20K"}, "the octree of one row of chunks (32 planes of 64 x 64 voxels) of this model needs about"},
        {{"-o", "a.vdb", "--memory", "100K"}, "an OpenVDB grid of 64 x 64 x 64 voxels of this model needs about"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"model.obj", "6", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = runSolidcast(args, dir);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("time to create tree"), std::string::npos) << result.out;
    }
    EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"model.obj"});
}

TEST_F(SparseRun, AStoreWrittenAgainHoldsNothingOfTheOlderGrid) {
    // A larger grid in small chunks, then a smaller one over it: its chunks
    // and its older chunks beyond the new grid must be gone.
    run({"-o", "again.zarr", "--chunk", "8", "--type", "f32"});
    writeFile(dir + "/small.obj", toObj(sphereMesh(0.2, 12, 24)));
    for (const char* name : {"again.zarr", "fresh.zarr"}) {
        RunResult result = runSolidcast({"small.obj", "5", "-o", name, "--chunk", "8"}, dir);
        ASSERT_EQ(result.status, 0) << result.err;
    }
    EXPECT_EQ(storeDifference("again.zarr", "fresh.zarr"), "");
    EXPECT_GT(listDirectory(dir + "/fresh.zarr").size(), 2u);
}

TEST_F(SparseRun, OptionsThatDoNotFitAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"-o", "a.raw", "--chunk", "16"}, "--chunk applies only to the zarr format"},
        {{"-o", "a.vdb", "--region", "0/2"}, "--region applies only to the zarr format"},
        {{"-o", "a.nrrd", "--codec", "zstd"}, "--codec applies only to the zarr and vdb formats"},
        {{"-o", "a.vdb", "--codec", "zstd"}, "the codec must be blosc or none for vdb"},
        {{"-o", "a.raw", "--type", "half"}, "--type half is for the vdb format only"},
        {{"-o", "a.zarr", "--type", "half"}, "--type half is for the vdb format only"},
        {{"-o", "a.vdb", "--type", "u8"}, "--type f32 (the default) or half"},
        {{"-o", "a.zarr", "--region", "2/2"}, "the region must be I/N"},
        {{"-o", "a.zarr", "--region", "1"}, "the region must be I/N"},
        {{"-o", "a.zarr", "--chunk", "3"}, "the chunk side must be a whole number from 4 to 512"},
        {{"-o", "a.zarr", "--codec", "lz4"}, "the codec must be zstd or blosc for zarr"},
        {{"-o", "a.zarr", "--preview", "p.png"}, "--preview is drawn from a dense grid"},
        {{"-o", "a.zarr", "--compress"}, "the zarr format is always compressed"},
        {{"-o", "a.raw", "--memory", "1G"}, "--memory applies only to the zarr and vdb formats"},
        {{"-o", "a.zarr", "--memory", "12Q"}, "the memory must be a positive whole number"},
        {{"-o", "a.zarr", "--memory", "0"}, "the memory must be a positive whole number"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"model.obj", "6", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        RunResult result = runSolidcast(args, dir);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"model.obj"});
}

TEST_F(SparseRun, ADirectoryThatIsNoStoreIsLeftAsItIs) {
    ASSERT_EQ(runShell("mkdir '" + dir + "/photos.zarr'"), 0);
    writeFile(dir + "/photos.zarr/keep.jpg", "not a chunk");
    RunResult result = runSolidcast({"model.obj", "6", "0", "-o", "photos.zarr"}, dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("photos.zarr: a directory that holds no Zarr array; it is left as it is"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(listDirectory(dir + "/photos.zarr"), std::vector<std::string>{"keep.jpg"});
    EXPECT_EQ(readFile(dir + "/photos.zarr/keep.jpg"), "not a chunk");
}

TEST(SparseUnits, TheModelsUnitReachesTheStoreAndTheGrid) {
    const PolyMesh cube = quadCube(0.0, 1.0);
    struct Case {
        std::string name, content, unit;  // unit: "" when the file names none
        std::vector<std::string> more;
        const char* warning = nullptr;
    };
    const std::vector<Case> cases = {
        {"mm.3mf", toThreeMf(cube), "mm", {}},
        {"none.obj", toPolyObj(cube), "", {}},
        {"none.obj", toPolyObj(cube), "cm", {"--unit", "cm"}},
        {"mm.3mf", toThreeMf(cube), "in", {"--unit", "in"},
         "solidcast: warning: mm.3mf: the file gives its unit as mm; the grid is in in, as --unit says\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.unit);
        const std::string dir = makeTempDir();
        writeFile(dir + "/" + c.name, c.content);
        std::vector<std::pair<std::string, std::string>> outputs = {
            {"s.zarr", "import json; print(json.load(open('s.zarr/.zattrs')).get('unit', '-'))"}};
        outputs.push_back({"g.vdb", "import pyopenvdb; print(pyopenvdb.read('g.vdb', 'density').metadata.get('unit', '-'))"});
        outputs.push_back({"g.nrrd", "print(open('g.nrrd', 'rb').read().split(b'space units: ')[1].split(b' ')[0]."
                                     "strip(b'\\x22').decode() if b'space units' in open('g.nrrd', 'rb').read() else '-')"});
        for (const auto& [file, script] : outputs) {
            std::vector<std::string> args = {c.name, "4", "-o", file};
            args.insert(args.end(), c.more.begin(), c.more.end());
            RunResult run = runSolidcast(args, dir);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, c.warning != nullptr ? c.warning : "");
            std::string unit;
            ASSERT_EQ(runShell("cd '" + dir + "' && " + SOLIDCAST_PYTHON + " -c \"" + script + "\" 2>&1", &unit), 0)
                << unit;
            EXPECT_EQ(unit, (c.unit.empty() ? "-" : c.unit) + "\n") << file;
        }
        removeTree(dir);
    }
}

}  // namespace
