// SPDX-License-Identifier: Apache-2.0
#include "platform/parallel.h"

#include <algorithm>
#include <new>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/report.h"

namespace {

// The processors the process may use, as it started.
struct Processors {
    cpu_set_t allowed;
    int count = 0;
};

// Filled once, at the first call, and shared by every thread after that. If the affinity call
// fails the count stays 0, which turns off the placement below, since it needs at least 2.
const Processors& processors() {
    static const Processors known = [] {
        Processors p;
        CPU_ZERO(&p.allowed);
        if (sched_getaffinity(0, sizeof p.allowed, &p.allowed) == 0) p.count = CPU_COUNT(&p.allowed);
        return p;
    }();
    return known;
}

int32_t starterProcessor() {
    return processors().count >= 2 ? sched_getcpu() : -1;
}

void yieldToStartedThread() {
    if (processors().count >= 2) sched_yield();
}

struct ParallelRun {
    void (*work)(void* context, int32_t run, int64_t first, int64_t last);
    void* context;
    int64_t count;
    int32_t runs;
};

// A run's end is computed exactly as the next run's start, so neighbouring runs meet without gap
// or overlap.
void doRun(const ParallelRun& job, int32_t run) {
    job.work(job.context, run, runBound(job.count, job.runs, run), runBound(job.count, job.runs, run + 1));
}

ParallelRun planned(int32_t threadCount, const ParallelWork& work) {
    return ParallelRun{work.work, work.context, work.count,
                       plannedRuns(threadCount, work.count, work.minimumRun, work.maxRuns)};
}

}  // namespace

void leaveStarterProcessor(int32_t starter, size_t ordinal) {
    const Processors& known = processors();
    if (starter < 0 || starter >= CPU_SETSIZE || known.count < 2 || sched_getcpu() != starter) return;
    // The ordinal-th allowed processor after the starter's, round the set.
    int cpu = starter;
    // With processors 0, 2, 4 and 6 allowed, starter 2 and ordinal 3, the steps land on 4, 6, then
    // 0. An ordinal that is a multiple of the count takes no step and stays on the starter.
    for (size_t step = ordinal % static_cast<size_t>(known.count); step > 0;) {
        cpu = (cpu + 1) % CPU_SETSIZE;
        if (CPU_ISSET(cpu, &known.allowed)) --step;
    }
    if (cpu == starter) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Narrowing the mask to one processor forces the move; restoring the full mask at once leaves
    // the scheduler free to move the thread later.
    if (sched_setaffinity(0, sizeof one, &one) == 0) sched_setaffinity(0, sizeof known.allowed, &known.allowed);
}

int32_t plannedRuns(int32_t threadCount, int64_t count, int64_t minimumRun, int32_t maxRuns) {
    if (count <= 0) return 0;
    // For 1000 items, a minimum run of 256 and 8 threads, 1000 / 256 gives 3 runs; 100 items give
    // 0, raised to 1.
    int64_t runs = std::min<int64_t>({static_cast<int64_t>(threadCount), static_cast<int64_t>(maxRuns),
                                      std::max<int64_t>(1, count / std::max<int64_t>(1, minimumRun))});
    return static_cast<int32_t>(std::max<int64_t>(1, runs));
}

void parallelRuns(int32_t runs, void (*work)(void* context, int32_t run), void* context) {
    if (runs <= 0) return;
    std::vector<std::thread> threads;
    try {
        // A failed reservation leaves the capacity at 0, so the loop below starts no thread and
        // the caller does all the runs.
        threads.reserve(static_cast<size_t>(runs - 1));
    } catch (const std::bad_alloc&) {
    }
    const ConsoleStreams console = currentConsole();
    int32_t started = 1;
    while (started < runs && threads.size() < threads.capacity()) {
        const int32_t starter = starterProcessor();
        const int32_t run = started;
        try {
            threads.emplace_back([=]() {
                leaveStarterProcessor(starter, static_cast<size_t>(run));
                redirectConsole(console);
                work(context, run);
            });
        } catch (const std::system_error&) {
            // The failed run was not counted in started, so the caller picks it up after run 0.
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
        yieldToStartedThread();
        ++started;
    }
    work(context, 0);
    for (int32_t run = started; run < runs; ++run) work(context, run);
    // The threads use the caller's context, so it must outlive them: nothing returns before they
    // are joined.
    for (std::thread& thread : threads) thread.join();
}

int32_t parallelFor(int32_t threadCount, int64_t count, int64_t minimumRun, int32_t maxRuns,
                    void (*work)(void* context, int32_t run, int64_t first, int64_t last), void* context) {
    return parallelFor(threadCount, ParallelWork{count, minimumRun, maxRuns, work, context});
}

int32_t parallelFor(int32_t threadCount, const ParallelWork& work) {
    const ParallelRun job = planned(threadCount, work);
    parallelRuns(job.runs, [&job](int32_t run) { doRun(job, run); });
    return job.runs;
}

void parallelForBoth(int32_t threadCount, const ParallelWork& first, const ParallelWork& second, int32_t* firstRuns,
                     int32_t* secondRuns) {
    const ParallelRun one = planned(threadCount, first), two = planned(threadCount, second);
    *firstRuns = one.runs;
    *secondRuns = two.runs;
    // One set of threads serves both loops. With 3 and 5 runs, runs 0 to 2 do both and 3 and 4
    // only the second. No barrier separates the loops, so the second must not depend on the first
    // being complete.
    parallelRuns(std::max(one.runs, two.runs), [&](int32_t run) {
        if (run < one.runs) doRun(one, run);
        if (run < two.runs) doRun(two, run);
    });
}
