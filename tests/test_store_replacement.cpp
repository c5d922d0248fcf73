// SPDX-License-Identifier: Apache-2.0
// A Zarr store written again in place of an older one: killed, interrupted
// or out of space at any moment, the path holds the old store whole or the
// new one whole, and nothing is left beside it once a run has ended on its
// own; directories that are not stores, stores that hold the input and
// stores another run is writing are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "support.h"

namespace {

// Every file of a store by name, with its bytes.
std::map<std::string, std::string> storeFiles(const std::string& store) {
    std::map<std::string, std::string> files;
    for (const std::string& name : listDirectory(store)) files[name] = readFile(store + "/" + name);
    return files;
}

struct StoreRun : ::testing::Test {
    std::string dir = makeTempDir();
    void SetUp() override { writeFile(dir + "/model.obj", toObj(torusMesh(1.0, 0.35, 48, 24))); }
    void TearDown() override { removeTree(dir); }

    // The old store (depth 7) and, in fresh.zarr, the new one (depth 8 in
    // small chunks: some 5000 files, a run long enough to be hit).
    void makeStores(std::map<std::string, std::string>* old, std::map<std::string, std::string>* fresh) {
        RunResult made = runSolidcast({"model.obj", "8", "-o", "fresh.zarr", "--chunk", "8"}, dir);
        ASSERT_EQ(made.status, 0) << made.err;
        made = runSolidcast({"model.obj", "7", "-o", "store.zarr", "--chunk", "8"}, dir);
        ASSERT_EQ(made.status, 0) << made.err;
        *fresh = storeFiles(dir + "/fresh.zarr");
        *old = storeFiles(dir + "/store.zarr");
        ASSERT_GT(old->count(".zarray"), 0u);
        ASSERT_GT(fresh->size(), 1000u);
    }
};

}  // namespace

// SIGKILL and SIGINT at moments spread over the run that replaces a store
// of another shape: afterwards the store is the old one or the new one, byte
// for byte. SIGINT leaves nothing beside it; what SIGKILL leaves, the next
// run clears.
TEST_F(StoreRun, KilledOrInterruptedWhileReplacingLeavesOneWholeStore) {
    std::map<std::string, std::string> old, fresh;
    makeStores(&old, &fresh);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(runSolidcast({"model.obj", "8", "-o", "timed.zarr", "--chunk", "8"}, dir).status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::mt19937 random(20270101);
    std::uniform_real_distribution<double> moment(0.0, seconds);
    int sawOld = 0;
    std::vector<std::string> killedLeft;  // what the last SIGKILL left beside
    for (int round = 0; round < 10; ++round) {
        const int signalNumber = round % 2 == 0 ? SIGINT : SIGKILL;
        SCOPED_TRACE("round " + std::to_string(round) + (signalNumber == SIGINT ? ", SIGINT" : ", SIGKILL"));
        // Each round from the old store, so that every kill can lose it.
        if (storeFiles(dir + "/store.zarr") != old) {
            removeTree(dir + "/store.zarr");
            ASSERT_EQ(runSolidcast({"model.obj", "7", "-o", "store.zarr", "--chunk", "8"}, dir).status, 0);
        }
        const int pid = startSolidcast({"model.obj", "8", "-o", "store.zarr", "--chunk", "8"}, dir);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
        kill(pid, signalNumber);
        waitSolidcast(pid);
        const std::map<std::string, std::string> now = storeFiles(dir + "/store.zarr");
        EXPECT_TRUE(now == old || now == fresh) << "the store is neither grid (" << now.size() << " files)";
        sawOld += now == old;
        std::vector<std::string> beside = listDirectory(dir);
        beside.erase(std::remove_if(beside.begin(), beside.end(), [](const std::string& name) {
                         return name == "model.obj" || name == "store.zarr" || name == "fresh.zarr" ||
                                name == "timed.zarr";
                     }),
                     beside.end());
        // Interrupted, a run removes its own; a killed one's is cleared by
        // the next run, unless the signal came before it got so far.
        if (signalNumber == SIGINT) {
            EXPECT_TRUE(beside.empty() || beside == killedLeft) << beside.front();
        }
        EXPECT_LE(beside.size(), 1u);
        if (signalNumber == SIGKILL) killedLeft = beside;
    }
    // A run to the end clears what a killed run left beside.
    RunResult last = runSolidcast({"model.obj", "8", "-o", "store.zarr", "--chunk", "8"}, dir);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(storeFiles(dir + "/store.zarr"), fresh);
    EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"fresh.zarr", "model.obj", "store.zarr", "timed.zarr"}));
    if (sawOld == 0) std::cout << "no signal landed before the new store was in place\n";
}

// On a file system too small for the new store beside the old one: the run
// fails (status 1), the old store stands byte for byte, nothing beside it.
TEST_F(StoreRun, AFullDiskLeavesTheOldStoreWhole) {
    const std::string small = dir + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno) << "); needs root and mount rights";
    }
    // Run from outside it, so that the run's captured output has room.
    RunResult made = runSolidcast({"model.obj", "7", "-o", "small/store.zarr", "--chunk", "8"}, dir);
    EXPECT_EQ(made.status, 0) << made.err;
    const std::map<std::string, std::string> old = storeFiles(small + "/store.zarr");
    // The same shape with other values in smaller chunks (empty space has no
    // chunks in any type, so the same chunks of floats would fit), and
    // another shape: neither fits.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"model.obj", "7", "-o", "small/store.zarr", "--chunk", "4", "--type", "f32"},
          std::vector<std::string>{"model.obj", "8", "-o", "small/store.zarr", "--chunk", "8"}}) {
        RunResult full = runSolidcast(args, dir);
        EXPECT_EQ(full.status, 1) << full.err;
        EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
        EXPECT_EQ(storeFiles(small + "/store.zarr"), old);
        EXPECT_EQ(listDirectory(small), std::vector<std::string>{"store.zarr"});
    }
    umount2(small.c_str(), MNT_DETACH);
}

// What is refused before a store is touched: a directory of a user's files
// named like chunks, a store that holds the input, a store another run is
// writing (whole, or by regions), a new store another run is making beside.
TEST_F(StoreRun, StoresThatAreNotOursOrBusyAreRefused) {
    const std::string user = dir + "/user.zarr";
    ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
    writeFile(user + "/1.0.0", "a user's file");
    writeFile(user + "/9.9.9", "another");
    RunResult run = runSolidcast({"model.obj", "5", "-o", "user.zarr"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("user.zarr: a directory that holds no Zarr array; it is left as it is"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(storeFiles(user), (std::map<std::string, std::string>{{"1.0.0", "a user's file"}, {"9.9.9", "another"}}));

    // The input inside the store it would replace.
    ASSERT_EQ(runSolidcast({"model.obj", "5", "-o", "holds.zarr"}, dir).status, 0);
    writeFile(dir + "/holds.zarr/inside.obj", readFile(dir + "/model.obj"));
    run = runSolidcast({"holds.zarr/inside.obj", "5", "-o", "./holds.zarr"}, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("the store holds the input file holds.zarr/inside.obj"), std::string::npos) << run.err;
    EXPECT_TRUE(fileExists(dir + "/holds.zarr/inside.obj"));

    // Another run's locks, held here as a run holds them.
    ASSERT_EQ(runSolidcast({"model.obj", "5", "-o", "busy.zarr"}, dir).status, 0);
    const std::map<std::string, std::string> busy = storeFiles(dir + "/busy.zarr");
    struct Case {
        const char* label;
        int lock;                        // on the store: LOCK_EX (a whole run), LOCK_SH (regions), 0: none
        bool besideOnly;                 // the store is new: another run's temporary beside it
        std::vector<std::string> extra;  // this run's own options
    };
    const Case cases[] = {
        {"a whole run writes it", LOCK_EX, false, {}},
        {"a whole run writes it, a region asked", LOCK_EX, false, {"--region", "0/2"}},
        {"regions write it", LOCK_SH, false, {}},
        {"a whole run makes it", 0, true, {}},
        {"a whole run makes it, a region asked", 0, true, {"--region", "1/2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string store = c.besideOnly ? dir + "/new.zarr" : dir + "/busy.zarr";
        int held = -1;
        char temp[4096];
        if (c.besideOnly) {
            // Named and locked as a run names and locks the new store it writes.
            ASSERT_TRUE(tempFileName(store.c_str(), 77u, temp, sizeof temp));
            ASSERT_EQ(mkdir(temp, 0700), 0);
            held = open(temp, O_RDONLY | O_DIRECTORY);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        } else {
            held = open(store.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, c.lock), 0);
        }
        std::vector<std::string> args = {"model.obj", "6", "-o", store.substr(dir.size() + 1)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run = runSolidcast(args, dir);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("another run is writing this store; it is left as it is"), std::string::npos) << run.err;
        if (c.besideOnly) {
            EXPECT_FALSE(fileExists(store));
            close(held);
            rmdir(temp);
        } else {
            EXPECT_EQ(storeFiles(store), busy);
            close(held);
        }
    }
    // Let go, the same runs go through.
    EXPECT_EQ(runSolidcast({"model.obj", "6", "-o", "busy.zarr"}, dir).status, 0);
    EXPECT_EQ(runSolidcast({"model.obj", "6", "-o", "new.zarr", "--region", "0/2"}, dir).status, 0);
}
