// SPDX-License-Identifier: Apache-2.0
// Whole runs with different thread counts must write the very same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <sched.h>
#include <thread>

#include "platform/parallel.h"
#include "platform/platform.h"
#include "support.h"

namespace {

// Moves every vertex of a mesh to the nearest multiple of 1/32 (plus shift),
// so that many vertices, edges and faces lie exactly on cell midplanes.
TestMesh snapped(TestMesh mesh, double shift) {
    for (auto& v : mesh.vertices) {
        for (double& c : v) c = std::round((c + shift) * 32.0) / 32.0;
    }
    return mesh;
}

TestMesh joined(TestMesh a, const TestMesh& b) {
    int offset = static_cast<int>(a.vertices.size());
    a.vertices.insert(a.vertices.end(), b.vertices.begin(), b.vertices.end());
    for (auto f : b.faces) a.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
    return a;
}

struct ThreadCase {
    const char* name;
    std::string obj;  // empty: the bundled example
    std::string depth;
    std::string scale;
};

std::vector<ThreadCase> threadCases() {
    const TestMesh sphere = sphereMesh(1.0, 24, 48);
    const TestMesh torus = torusMesh(1.0, 0.35, 48, 24);
    // A sphere and two boxes in the unit cube as they stand, with faces on
    // the midplanes x = 0.5, y = 0.25 and z = 0.75 among their vertices.
    const TestMesh onPlanes = joined(joined(snapped(sphereMesh(0.3, 12, 24), 0.5),
                                            boxMesh({0.5, 0.25, 0.125}, {0.875, 0.5, 0.75})),
                                     boxMesh({0.0625, 0.0625, 0.75}, {0.5, 0.5, 0.9375}));
    return {
        {"example", "", "7", "1"},
        {"sphere", toObj(sphere), "8", "1"},
        {"torus", toObj(torus), "7", "1"},
        {"on-midplanes", toObj(onPlanes), "7", "0"},
        // The whole tree below the root's children, and below a single level.
        {"sphere-depth4", toObj(sphere), "4", "1"},
        {"torus-depth3", toObj(torus), "3", "1"},
        {"sphere-depth2", toObj(sphere), "2", "1"},
        // Over a few MiB of text, so that the loader reads it in pieces.
        {"large-sphere", toObj(sphereMesh(1.0, 180, 360)), "5", "1"},
        // Wound inside out: the tree is negated after the build.
        {"reversed-torus", toObj(reversed(torus)), "6", "1"},
    };
}

void PrintTo(const ThreadCase& c, std::ostream* out) {
    *out << c.name << " at depth " << c.depth;
}

class ThreadCounts : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadCounts, EveryCountWritesTheSameBytes) {
    const ThreadCase& c = GetParam();
    std::string dir = makeTempDir();
    std::string input = dir + "/model.obj";
    if (c.obj.empty()) {
        writeFile(input, readFile(std::string(SOLIDCAST_SOURCE_DIR) + "/examples/torus.obj"));
    } else {
        writeFile(input, c.obj);
    }
    RunResult single = runSolidcast({"-j", "1", input, c.depth, c.scale, "-o", "one.grid"}, dir);
    ASSERT_EQ(single.status, 0) << single.err;
    std::string expected = readFile(dir + "/one.grid");
    const long side = 1L << std::stoi(c.depth);
    ASSERT_EQ(expected.size(), static_cast<size_t>(side * side * side + 12));
    // A grid of one value everywhere would hide a thread writing nothing.
    std::vector<bool> seen(256, false);
    for (size_t i = 12; i < expected.size(); ++i) seen[static_cast<unsigned char>(expected[i])] = true;
    EXPECT_GE(std::count(seen.begin(), seen.end(), true), 3);

    for (const char* threads : {"2", "3", "8", ""}) {
        std::vector<std::string> args = {input, c.depth, c.scale, "-o", "many.grid"};
        if (*threads != '\0') args.insert(args.begin(), {"--threads", threads});
        RunResult many = runSolidcast(args, dir);
        ASSERT_EQ(many.status, 0) << many.err;
        EXPECT_EQ(many.err, single.err) << "threads " << threads;
        std::string got = readFile(dir + "/many.grid");
        ASSERT_EQ(got.size(), expected.size()) << "threads " << threads;
        size_t firstDifference = 0;
        while (firstDifference < got.size() && got[firstDifference] == expected[firstDifference]) ++firstDifference;
        EXPECT_EQ(firstDifference, got.size()) << "threads " << (*threads ? threads : "default")
                                               << ": first differing byte at offset " << firstDifference;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ThreadCounts, ::testing::ValuesIn(threadCases()),
                         [](const ::testing::TestParamInfo<ThreadCase>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

// A large model with one fault put in: whatever the thread count, the run
// says the same and ends the same.
struct FaultCase {
    const char* name;
    const char* line;  // put in as a line of its own, 3/10 into the text (among the vertices)
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class ThreadCountsOnFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ThreadCountsOnFaults, SayTheSame) {
    std::string text = toObj(sphereMesh(1.0, 180, 360));
    size_t insertAt = text.find('\n', text.size() * 3 / 10) + 1;
    ASSERT_EQ(text[insertAt], 'v');
    text.insert(insertAt, std::string(GetParam().line) + "\n");
    std::string dir = makeTempDir();
    writeFile(dir + "/model.obj", text);
    RunResult single = runSolidcast({"-j", "1", "model.obj", "4", "-o", "one.grid"}, dir);
    for (const char* threads : {"2", "8"}) {
        RunResult many = runSolidcast({"-j", threads, "model.obj", "4", "-o", "many.grid"}, dir);
        EXPECT_EQ(many.status, single.status) << threads;
        EXPECT_EQ(many.err, single.err) << threads;
        // Everything but the timings.
        auto untimed = [](const std::string& out) {
            std::string kept;
            size_t at = 0;
            while (at < out.size()) {
                size_t end = out.find('\n', at);
                std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
                if (line.rfind("time to ", 0) != 0) kept += line;
                at = end == std::string::npos ? out.size() : end + 1;
            }
            return kept;
        };
        EXPECT_EQ(untimed(many.out), untimed(single.out)) << threads;
        EXPECT_EQ(fileExists(dir + "/many.grid"), fileExists(dir + "/one.grid")) << threads;
        if (fileExists(dir + "/one.grid")) {
            EXPECT_EQ(readFile(dir + "/many.grid"), readFile(dir + "/one.grid"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ThreadCountsOnFaults,
                         ::testing::Values(FaultCase{"bad_coordinate", "v 0.5 0.5x 0.5"},
                                           FaultCase{"short_vertex", "v 0.5 0.5"},
                                           FaultCase{"relative_face", "f -1 -2 -3"},
                                           FaultCase{"relative_before_first", "f -1 -2 -99999999"},
                                           FaultCase{"index_beyond_the_vertices", "f 1 2 99999999"},
                                           FaultCase{"zero_index", "f 0 1 2"},
                                           FaultCase{"far_vertex", "v -0.0 1e3 0"}),
                         [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace

// A thread started on its starter's processor moves off it, but is not kept
// where it went: it may then run on every processor the process may.
TEST(StartedThreads, MayRunOnEveryProcessorOfTheProcess) {
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    std::vector<cpu_set_t> seen(5);
    parallelRuns(5, [&seen](int32_t run) { sched_getaffinity(0, sizeof seen[run], &seen[run]); });
    // One that finds itself on its starter's processor, whatever the system chose.
    cpu_set_t moved;
    int before = -1, after = -1;
    std::thread thread([&]() {
        before = sched_getcpu();
        cpu_set_t here;
        CPU_ZERO(&here);
        CPU_SET(before, &here);
        sched_setaffinity(0, sizeof here, &here);  // so that it is still there
        leaveStarterProcessor(before, 1);
        after = sched_getcpu();
        sched_getaffinity(0, sizeof moved, &moved);
    });
    thread.join();
    for (const cpu_set_t& set : seen) EXPECT_TRUE(CPU_EQUAL(&set, &process));
    EXPECT_TRUE(CPU_EQUAL(&moved, &process));
    if (CPU_COUNT(&process) >= 2) {
        EXPECT_NE(after, before);
    }
}

// The runs of parallelRuns are under way at once, each on a thread of its
// own: every run waits (a few seconds at most) until all have begun.
TEST(ParallelRuns, RunAtOnceOnThreadsOfTheirOwn) {
    constexpr int32_t kRuns = 4;
    std::atomic<int32_t> begun{0};
    std::vector<int> metAll(kRuns, 0);
    std::vector<std::thread::id> ids(kRuns);
    parallelRuns(kRuns, [&](int32_t run) {
        ids[run] = std::this_thread::get_id();
        begun.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (begun.load() < kRuns && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        metAll[run] = begun.load() == kRuns;
    });
    EXPECT_EQ(ids[0], std::this_thread::get_id());
    for (int32_t run = 0; run < kRuns; ++run) {
        EXPECT_TRUE(metAll[run]) << run;
        for (int32_t other = 0; other < run; ++other) EXPECT_NE(ids[run], ids[other]) << run << " " << other;
    }
}

// The split depends on the counts alone: runs of parallelFor cover [0, count)
// once, in order, each within one item of the others, for every thread count.
TEST(ParallelFor, CutsEveryCountTheSameWayForEveryThreadCount) {
    struct Case {
        int64_t count, minimumRun;
        int32_t maxRuns;
    };
    const Case cases[] = {{0, 1, 8}, {1, 1, 8}, {7, 1, 8}, {7, 3, 8}, {1000, 1, 3}, {1000, 64, 64}, {65537, 1000, 64}};
    for (const Case& c : cases) {
        for (int32_t threads : {1, 2, 3, 15}) {
            const int32_t runs = plannedRuns(threads, c.count, c.minimumRun, c.maxRuns);
            std::vector<int64_t> firsts(static_cast<size_t>(std::max(runs, 1)), -1), lasts = firsts;
            // Runs write apart: no item is another run's.
            std::vector<int32_t> visits(static_cast<size_t>(c.count), 0);
            const int32_t made = parallelFor(threads, c.count, c.minimumRun, c.maxRuns,
                                             [&](int32_t run, int64_t first, int64_t last) {
                                                 firsts[run] = first;
                                                 lasts[run] = last;
                                                 for (int64_t i = first; i < last; ++i) ++visits[i];
                                             });
            SCOPED_TRACE(testing::Message() << "count " << c.count << ", threads " << threads);
            ASSERT_EQ(made, runs);
            EXPECT_EQ(runs, c.count == 0 ? 0 : std::max<int64_t>(1, std::min<int64_t>({threads, c.maxRuns, c.count / c.minimumRun})));
            EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), c.count);
            for (int32_t r = 0; r < runs; ++r) {
                EXPECT_EQ(firsts[r], r == 0 ? 0 : lasts[r - 1]);
                EXPECT_EQ(firsts[r], runBound(c.count, runs, r));
                EXPECT_LE(std::abs((lasts[r] - firsts[r]) - c.count / runs), 1);
            }
            if (runs > 0) {
                EXPECT_EQ(lasts[runs - 1], c.count);
            }
        }
    }
    // No product that overflows: the last of three runs of almost every int64.
    EXPECT_EQ(runBound(INT64_MAX, 3, 3), INT64_MAX);
    EXPECT_EQ(runBound(INT64_MAX, 3, 1), INT64_MAX / 3);
}

// Two parallel-fors in one set of runs: each cut as it would be alone.
TEST(ParallelFor, BothCutAsEachAlone) {
    std::vector<int> first(100, 0), second(5, 0);
    auto count = [](void* context, int32_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) ++(*static_cast<std::vector<int>*>(context))[static_cast<size_t>(i)];
    };
    int32_t firstRuns = 0, secondRuns = 0;
    parallelForBoth(4, ParallelWork{100, 10, 8, count, &first}, ParallelWork{5, 2, 8, count, &second}, &firstRuns,
                    &secondRuns);
    EXPECT_EQ(firstRuns, 4);
    EXPECT_EQ(secondRuns, 2);
    EXPECT_EQ(std::count(first.begin(), first.end(), 1), 100);
    EXPECT_EQ(std::count(second.begin(), second.end(), 1), 5);
}
