// SPDX-License-Identifier: Apache-2.0
// The default thread count follows the control groups' CPU quota.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support.h"

namespace {

void makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) break;
    }
}

}  // namespace

TEST(CpuQuota, QuotaTextToProcessors) {
    struct Row {
        const char* text;
        int32_t cpus;
    } const rows[] = {
        {"max 100000\n", 0},        {"200000 100000\n", 2}, {"150000 100000", 2},
        {"50000 100000", 1},        {"-1 100000", 0},       {"", 0},
        {"garbage", 0},             {"100000", 0},          {"400000 0", 0},
        {"  300000 100000\n", 3},
    };
    for (const Row& row : rows) EXPECT_EQ(cpuLimitFromQuota(row.text), row.cpus) << "'" << row.text << "'";
}

TEST(CpuQuota, TightestLimitOverGroupsAndAncestors) {
    const std::string root = makeTempDir();
    // v2: the group allows 4, its parent 2; the parent's limit holds.
    makeDirectories(root + "/a/b");
    writeFile(root + "/a/cpu.max", "200000 100000\n");
    writeFile(root + "/a/b/cpu.max", "400000 100000\n");
    EXPECT_EQ(cpuQuotaLimit(root.c_str(), "0::/a/b\n"), 2);
    // No quota anywhere, or no such group: no limit.
    writeFile(root + "/a/cpu.max", "max 100000\n");
    EXPECT_EQ(cpuQuotaLimit(root.c_str(), "0::/a\n"), 0);
    EXPECT_EQ(cpuQuotaLimit(root.c_str(), "0::/missing\n"), 0);
    EXPECT_EQ(cpuQuotaLimit(root.c_str(), "0::/a/b\n"), 4);
    // v1: the cpu controller's pair of files, mounted under its own name.
    makeDirectories(root + "/cpu,cpuacct/job");
    writeFile(root + "/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n");
    writeFile(root + "/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cpuQuotaLimit(root.c_str(), "4:memory:/job\n3:cpu,cpuacct:/job\n1:name=systemd:/\n"), 3);
    EXPECT_EQ(cpuQuotaLimit(root.c_str(), "4:memory:/job\n"), 0);
    removeTree(root);
}
