// SPDX-License-Identifier: Apache-2.0
// Files guarded against shrinking while they are read, several at once on
// threads: a page past the new end of one reads as zeros and tells that
// file's reader, and no other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support.h"

TEST(Guards, EachThreadLearnsOfItsOwnFile) {
    const std::string dir = makeTempDir();
    const std::string cut = dir + "/cut.bin", kept = dir + "/kept.bin";
    const std::string bytes(3 * 65536, 'x');
    writeFile(cut, bytes);
    writeFile(kept, bytes);
    MappedFile cutFile, keptFile;
    ASSERT_EQ(mapFileForReading(cut.c_str(), &cutFile), MapError::none);
    ASSERT_EQ(mapFileForReading(kept.c_str(), &keptFile), MapError::none);
    bool keptShrank = true, keptEnded = true, cutShrank = false, cutEnded = false;
    std::atomic<int> cutByte{-1};
    int keptByte = -1;
    std::thread keptReader([&]() {
        guardMappedFile(keptFile);
        // Wait for the other file to be cut and read past its end.
        while (cutByte < 0) std::this_thread::yield();
        keptByte = keptFile.data[bytes.size() - 1];
        keptShrank = guardedFileShrank();
        keptEnded = endGuard(keptFile);
    });
    guardMappedFile(cutFile);
    ASSERT_EQ(truncate(cut.c_str(), 0), 0);
    cutByte = cutFile.data[bytes.size() - 1];  // past the new end: a zero, not SIGBUS
    cutShrank = guardedFileShrank();
    keptReader.join();
    cutEnded = endGuard(cutFile);
    EXPECT_EQ(cutByte, 0);
    EXPECT_TRUE(cutShrank);
    EXPECT_TRUE(cutEnded);
    EXPECT_EQ(keptByte, 'x');
    EXPECT_FALSE(keptShrank);
    EXPECT_FALSE(keptEnded);
    unmapFile(&cutFile);
    unmapFile(&keptFile);
    removeTree(dir);
}
