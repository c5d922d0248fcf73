// SPDX-License-Identifier: Apache-2.0
// Faults of the machine, staged around the real binary: an output that cannot
// be made, a file-size limit while the grid is reserved, an address-space
// limit while lists and pool blocks are taken, and SIGKILL while it writes.
// Whatever happens, output.grid is the older grid or the complete new one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/run.h"
#include "mesh/mesh.h"
#include "octree/octree.h"
#include "platform/platform.h"
#include "support.h"

namespace {

const std::string kOldGrid = "an older output.grid, not a grid at all\n";
const int kSignalStatus = 128;

std::vector<std::string> partials(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : listDirectory(dir)) {
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0) found.push_back(name);
    }
    return found;
}

// A directory holding the cube as in.obj and an older output.grid.
std::string preparedDir() {
    std::string dir = makeTempDir();
    writeFile(dir + "/in.obj", toObj(boxMesh({-1, -1, -1}, {1, 1, 1})));
    writeFile(dir + "/output.grid", kOldGrid);
    return dir;
}

struct UnwritableCase {
    const char* label;
    std::vector<std::string> extraArgs;  // e.g. -o PATH
    void (*stage)(const std::string& dir);
    const char* errorLine;  // on stdout
    const char* reason;     // on stderr
};

}  // namespace

// Every way the output cannot be made: status 1, the error line with the
// reason, no temporary left, and an older output.grid exactly as it was.
TEST(Faults, OutputThatCannotBeMade) {
    const UnwritableCase cases[] = {
        {"output.grid is a directory", {},
         [](const std::string& dir) {
             unlink((dir + "/output.grid").c_str());
             mkdir((dir + "/output.grid").c_str(), 0755);
             writeFile(dir + "/output.grid/inside", "kept");
         },
         "ERROR: Failed to open file output.grid", "solidcast: error: output.grid: not a regular file"},
        {"parent is a regular file", {"-o", "plain/output.grid"},
         [](const std::string& dir) { writeFile(dir + "/plain", "x"); },
         "ERROR: Failed to open file plain/output.grid", "solidcast: error: plain/output.grid: Not a directory"},
        {"parent is missing", {"-o", "nowhere/output.grid"}, [](const std::string&) {},
         "ERROR: Failed to open file nowhere/output.grid", "No such file or directory"},
    };
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string dir = preparedDir();
        c.stage(dir);
        std::vector<std::string> args{"in.obj", "4"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        RunResult run = runSolidcast(args, dir);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(c.errorLine), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("time to write grid file"), std::string::npos);
        EXPECT_TRUE(partials(dir).empty());
        struct stat info;
        ASSERT_EQ(stat((dir + "/output.grid").c_str(), &info), 0);
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(readFile(dir + "/output.grid/inside"), "kept");
        } else {
            EXPECT_EQ(readFile(dir + "/output.grid"), kOldGrid);
        }
    }
}

// A directory the run may not write in: for an ordinary user a read-only
// directory; as root, the run drops to the unprivileged "nobody" first.
TEST(Faults, DirectoryWithoutWritePermission) {
    std::string dir = preparedDir();
    RunLimits limits;
    if (geteuid() == 0) {
        limits.userId = 65534;
        chmod(dir.c_str(), 0755);
    } else {
        chmod(dir.c_str(), 0555);
    }
    chmod((dir + "/in.obj").c_str(), 0644);
    RunResult run = runSolidcast({"in.obj", "4"}, dir, limits);
    chmod(dir.c_str(), 0755);
    if (run.status == 127) GTEST_SKIP() << "the binary cannot be started as an unprivileged user here";
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("ERROR: Failed to open file output.grid"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir + "/output.grid"), kOldGrid);
    EXPECT_TRUE(partials(dir).empty());
}

// Reserving 16 MiB under a 1 MiB file-size limit fails as a reported error:
// no SIGXFSZ death, no SIGBUS from writing a mapping past the end of a short
// file, nothing half-written left behind.
TEST(Faults, FileSizeLimitWhileReserving) {
    std::string dir = preparedDir();
    RunLimits limits;
    limits.fileSizeBytes = 1 << 20;
    RunResult run = runSolidcast({"in.obj", "8"}, dir, limits);
    EXPECT_LT(run.status, kSignalStatus) << "killed by signal " << run.status - kSignalStatus;
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("ERROR: Failed to open file output.grid"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("solidcast: error: output.grid: File too large"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir + "/output.grid"), kOldGrid);
    EXPECT_TRUE(partials(dir).empty());
}

// Under an address-space limit each allocation that fails is reported:
// the list reservation, a pool block during the build, and the mapping of
// the output. Status 1 every time, never a signal, output.grid untouched.
TEST(Faults, AddressSpaceLimit) {
#ifdef SOLIDCAST_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space; a limit stops it from starting";
#else
    std::string dir = preparedDir();
    const int kNotStarted = 127;  // the dynamic loader could not map the libraries
    auto runWith = [&](unsigned long long megabytes) {
        RunLimits limits;
        limits.addressSpaceBytes = megabytes << 20;
        RunResult run = runSolidcast({"in.obj", "9"}, dir, limits);
        // Just above what the loader needs, the C++ runtime may find no room
        // for its own start and abort before any code of the tool runs (where
        // that edge falls depends on the libraries' layout): not started either.
        if (run.status == 128 + SIGABRT && run.out.empty() &&
            run.err.rfind("terminate called without an active exception", 0) == 0) {
            run.status = kNotStarted;
        }
        EXPECT_TRUE(partials(dir).empty()) << "at " << megabytes << " MiB";
        if (run.status == 0) {
            writeFile(dir + "/output.grid", kOldGrid);  // the next run starts from the older grid again
        } else if (run.status != kNotStarted) {
            EXPECT_EQ(run.status, 1) << "at " << megabytes << " MiB: " << run.out << run.err;
            EXPECT_TRUE(readFile(dir + "/output.grid") == kOldGrid) << "output.grid changed at " << megabytes << " MiB";
        }
        return run;
    };
    auto starts = [](const RunResult& run) { return run.status != kNotStarted; };
    auto reserves = [](const RunResult& run) { return run.out.find("vertices in model") != std::string::npos; };
    // The smallest limit, to a MiB, for which test holds; test is monotone.
    auto smallest = [&](unsigned long long low, unsigned long long high, auto test) {
        while (high - low > 1) {
            unsigned long long middle = (low + high) / 2;
            (test(runWith(middle)) ? high : low) = middle;
        }
        return high;
    };
    ASSERT_TRUE(reserves(runWith(256)));
    const unsigned long long lists = smallest(1, 256, reserves);
    const unsigned long long start = smallest(1, lists, starts);
    // Started, but without room for the run: the pools' first blocks (6 MiB),
    // or, a few pages closer to the limit, even the room the run starts with.
    RunResult first = runWith(start);
    EXPECT_EQ(first.status, 1);
    EXPECT_TRUE(first.err.find("solidcast: error: out of memory (the octree's first blocks)") != std::string::npos ||
                first.err.find("solidcast: error: out of memory (starting)") != std::string::npos)
        << first.err;
    // Just below the lists' limit the pools' first blocks fit, the 36 MB of lists do not.
    RunResult reserving = runWith(lists - 1);
    EXPECT_NE(reserving.err.find("solidcast: error: out of memory (reserving the vertex and triangle lists)"),
              std::string::npos) << reserving.err;
    // The cube's tree at 512^3 needs about 20 MiB of pool blocks; every
    // limit in between runs out in the build, wherever a block is refused.
    for (unsigned long long extra = 0; extra <= 12; ++extra) {
        RunResult pools = runWith(lists + extra);
        EXPECT_EQ(pools.status, 1) << "at " << lists + extra << " MiB";
        EXPECT_NE(pools.err.find("solidcast: error: out of memory (the octree needs more than"), std::string::npos)
            << "at " << lists + extra << " MiB: " << pools.err;
        EXPECT_EQ(pools.out.find("time to create tree"), std::string::npos);
    }
    // Room for the tree but not for mapping the 128 MiB grid.
    RunResult mapping = runWith(lists + 64);
    EXPECT_EQ(mapping.status, 1);
    EXPECT_NE(mapping.out.find("time to create tree"), std::string::npos) << mapping.out << mapping.err;
    EXPECT_NE(mapping.out.find("ERROR: Failed to open file output.grid"), std::string::npos) << mapping.out;
    EXPECT_NE(mapping.err.find("solidcast: error: output.grid: Cannot allocate memory"), std::string::npos)
        << mapping.err;
#endif
}

// All 65536 node blocks in use while the leaf pool still has room: the build
// stops with its message instead of linking a leaf under the stand-in node
// and later resolving it as a node.
TEST(Faults, NodePoolFullLeafPoolNot) {
    resetPools(testContext());
    placeCube(testContext(), 6);
    NodeRef rootRef;
    testContext()->rootNode = allocateNode(testContext(), &rootRef);
    // Leaves from block 1 on, which the node pool has never allocated.
    NodeRef ref;
    for (int i = 0; i < kBlockEntries; ++i) allocateLeaf(testContext(), &ref);
    ASSERT_EQ(ref & 0xFFFFu, 1u);
    testContext()->nodePool.nextSlot = kBlockEntries;
    testContext()->nodePool.currentBlock = kBlockEntries - 1;  // as if every node block had been taken
    // One triangle across the cube: it is cut at every level, so the descent
    // comes back to the stand-in node for further pieces after leaves were
    // asked for below it.
    VertexList vertices;
    TriangleList triangles;
    append(&vertices, Vec3{0.1f, 0.1f, 0.1f});
    append(&vertices, Vec3{0.9f, 0.2f, 0.3f});
    append(&vertices, Vec3{0.3f, 0.9f, 0.8f});
    append(&triangles, Triangle{0, 1, 2});
    double phase = 0.0;
    EXPECT_FALSE(buildTree(testContext(), vertices, triangles, &phase));
    EXPECT_TRUE(testContext()->poolsExhausted);
    freeArray(&vertices);
    freeArray(&triangles);
    testContext()->nodePool.currentBlock = 0;
    resetPools(testContext());
    EXPECT_FALSE(testContext()->poolsExhausted);
}

namespace {

uint64_t fingerprint(const std::string& bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return hash ^ bytes.size();
}

bool isTempName(const std::string& name) {
    const std::string prefix = "output.grid.solidcast-", suffix = ".partial";
    return name.size() == prefix.size() + 16 + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name the writer gives a temporary of destination for the random number r.
std::string tempName(const std::string& destination, uint32_t r) {
    char name[4096];
    EXPECT_TRUE(tempFileName(destination.c_str(), r, name, sizeof name));
    return name;
}

}  // namespace

// SIGKILL at moments spread over a depth-9 run, again and again: afterwards
// output.grid is the older grid or the complete new one, and at most one
// stale temporary, recognisable by its name, is ever left over.
TEST(Faults, KilledWhileWriting) {
    std::string dir = preparedDir();
    writeFile(dir + "/in.obj", toObj(sphereMesh(1.0, 48, 96)));
    // The new grid first, to know it and how long a run takes.
    auto started = std::chrono::steady_clock::now();
    RunResult full = runSolidcast({"in.obj", "9"}, dir);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(full.status, 0) << full.err;
    const uint64_t newGrid = fingerprint(readFile(dir + "/output.grid"));
    ASSERT_EQ(readFile(dir + "/output.grid").size(), 512u * 512u * 512u + 12u);
    // An older complete grid, of another depth, in its place.
    ASSERT_EQ(runSolidcast({"in.obj", "8"}, dir).status, 0);
    const uint64_t oldGrid = fingerprint(readFile(dir + "/output.grid"));

    std::mt19937 random(20261222);
    std::uniform_real_distribution<double> moment(0.0, 1.1 * seconds);
    bool sawPartial = false;
    for (int round = 0; round < 5; ++round) {
        int pid = startSolidcast({"in.obj", "9"}, dir);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
        kill(pid, SIGKILL);
        waitSolidcast(pid);
        uint64_t now = fingerprint(readFile(dir + "/output.grid"));
        EXPECT_TRUE(now == oldGrid || now == newGrid) << "round " << round << ": output.grid is neither grid";
        std::vector<std::string> left = partials(dir);
        EXPECT_LE(left.size(), 1u) << "stale temporaries pile up";
        for (const std::string& name : left) {
            EXPECT_TRUE(isTempName(name)) << name;
            struct stat info;
            ASSERT_EQ(stat((dir + "/" + name).c_str(), &info), 0);
            EXPECT_LE(info.st_size, 512 * 512 * 512 + 12);
            sawPartial = true;
        }
    }
    // A run to the end clears what killed runs left and puts the new grid there.
    RunResult last = runSolidcast({"in.obj", "9"}, dir);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(fingerprint(readFile(dir + "/output.grid")), newGrid);
    EXPECT_TRUE(partials(dir).empty());
    if (!sawPartial) std::cout << "no kill landed while the grid was being written\n";
}

// Which leftovers a run clears: only temporaries of its own destination,
// with names that pass the check, that no live process holds locked. A
// user's own files of similar names stay.
TEST(Faults, StaleTemporariesAreClearedLiveOnesKept) {
    std::string dir = preparedDir();
    const std::string stale[] = {tempName("output.grid", 0x01234567u), tempName("output.grid", 0xFFFFFFFFu)};
    std::string forged = tempName("output.grid", 0x01234567u);
    forged[forged.size() - 9] = forged[forged.size() - 9] == '0' ? '1' : '0';  // a check digit changed
    const std::string locked = tempName("output.grid", 42u);
    const std::string kept[] = {"output.grid.backup.partial", "output.grid.AbC123.partial", forged,
                                tempName("output.grid", 7u) + ".old", tempName("other.grid", 0x01234567u), locked};
    for (const std::string& name : stale) writeFile(dir + "/" + name, "left by a killed run");
    for (const std::string& name : kept) writeFile(dir + "/" + name, "not ours to delete");
    // A live writer holds its temporary locked.
    int held = open((dir + "/" + locked).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RunResult run = runSolidcast({"in.obj", "3"}, dir);
    close(held);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string& name : stale) EXPECT_FALSE(fileExists(dir + "/" + name)) << name;
    for (const std::string& name : kept) EXPECT_EQ(readFile(dir + "/" + name), "not ours to delete") << name;
    // Another destination clears its own leftovers and leaves these alone.
    writeFile(dir + "/" + tempName("result.grid", 1u), "left by a killed run");
    writeFile(dir + "/" + tempName("output.grid", 2u), "left by a killed run");
    ASSERT_EQ(runSolidcast({"in.obj", "3", "-o", "result.grid"}, dir).status, 0);
    EXPECT_FALSE(fileExists(dir + "/" + tempName("result.grid", 1u)));
    EXPECT_TRUE(fileExists(dir + "/" + tempName("output.grid", 2u)));
    // A destination name so long that its temporaries carry it cut short.
    const std::string longName(250, 'g');
    const std::string cutShort = tempName(longName, 3u);
    EXPECT_EQ(cutShort.size(), 255u);
    writeFile(dir + "/" + cutShort, "left by a killed run");
    ASSERT_EQ(runSolidcast({"in.obj", "3", "-o", longName}, dir).status, 0);
    EXPECT_FALSE(fileExists(dir + "/" + cutShort));
    EXPECT_TRUE(fileExists(dir + "/" + longName));
}

// In a batch, a directory's stale temporaries go once, all of them, at its
// first output; later outputs there do not read the directory again.
TEST(Faults, StaleTemporariesSweptOncePerDirectory) {
    std::string dir = preparedDir();
    const std::string other = tempName("other.grid", 5u), late = tempName("late.grid", 6u),
                      locked = tempName("busy.grid", 8u);
    writeFile(dir + "/" + other, "left by a killed run");
    writeFile(dir + "/" + locked, "being written");
    int held = open((dir + "/" + locked).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    sweepStaleTempFilesOncePerDirectory(true);
    EXPECT_EQ(removeStaleTempFiles((dir + "/first.grid").c_str()), 1);
    EXPECT_FALSE(fileExists(dir + "/" + other));
    EXPECT_TRUE(fileExists(dir + "/" + locked));
    // Left after the sweep: the batch does not look again.
    writeFile(dir + "/" + late, "left by a killed run");
    EXPECT_EQ(removeStaleTempFiles((dir + "/late.grid").c_str()), 0);
    EXPECT_TRUE(fileExists(dir + "/" + late));
    sweepStaleTempFilesOncePerDirectory(false);
    EXPECT_EQ(removeStaleTempFiles((dir + "/late.grid").c_str()), 1);
    EXPECT_FALSE(fileExists(dir + "/" + late));
    close(held);
}
