// SPDX-License-Identifier: Apache-2.0
// The processors a control group lets the process use: a container limited
// to 2 CPUs on a 64-core host should start 2 threads, not 64.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

std::string readSmallFile(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t length = fread(buffer, 1, sizeof buffer, file);
    fclose(file);
    text.assign(buffer, length);
    return text;
}

// The smaller of two limits, 0 standing for none.
int32_t tighter(int32_t a, int32_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// The cgroup v1 pair cpu.cfs_quota_us / cpu.cfs_period_us as one limit.
int32_t quotaFromV1(const std::string& directory) {
    std::string quota = readSmallFile(directory + "/cpu.cfs_quota_us");
    std::string period = readSmallFile(directory + "/cpu.cfs_period_us");
    if (quota.empty() || period.empty()) return 0;
    return cpuLimitFromQuota((quota + " " + period).c_str());
}

}  // namespace

int32_t cpuLimitFromQuota(const char* text) {
    char* end = nullptr;
    while (*text == ' ' || *text == '\t') ++text;
    if (strncmp(text, "max", 3) == 0) return 0;
    long long quota = strtoll(text, &end, 10);
    if (end == text || quota <= 0) return 0;
    const char* rest = end;
    long long period = strtoll(rest, &end, 10);
    if (end == rest || period <= 0) return 0;
    // A quota of 1.5 periods still keeps two threads busy part of the time.
    long long cpus = (quota + period - 1) / period;
    return cpus > 1024 ? 1024 : static_cast<int32_t>(cpus);
}

int32_t cpuQuotaLimit(const char* cgroupRoot, const char* membership) {
    const std::string root = cgroupRoot;
    int32_t limit = 0;
    // Each line of /proc/self/cgroup is "id:controllers:path"; v2 has id 0
    // and no controllers, v1 names "cpu" among them.
    const char* line = membership;
    while (*line != '\0') {
        const char* lineEnd = strchr(line, '\n');
        std::string entry = lineEnd != nullptr ? std::string(line, lineEnd) : std::string(line);
        line = lineEnd != nullptr ? lineEnd + 1 : line + entry.size();
        size_t first = entry.find(':');
        size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = entry.substr(first + 1, second - first - 1);
        std::string path = entry.substr(second + 1);
        if (path.empty() || path[0] != '/') continue;
        bool v2 = controllers.empty();
        bool v1cpu = false;
        std::string v1Directory;
        if (!v2) {
            size_t start = 0;
            while (start <= controllers.size()) {
                size_t comma = controllers.find(',', start);
                std::string name = controllers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (name == "cpu") v1cpu = true;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (!v1cpu) continue;
            v1Directory = root + "/" + controllers;
        }
        // Every ancestor's limit applies too: walk up to the hierarchy's root.
        while (true) {
            std::string directory = (v2 ? root : v1Directory) + (path == "/" ? "" : path);
            int32_t here = v2 ? cpuLimitFromQuota(readSmallFile(directory + "/cpu.max").c_str()) : quotaFromV1(directory);
            limit = tighter(limit, here);
            if (path == "/") break;
            size_t slash = path.find_last_of('/');
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
    return limit;
}
