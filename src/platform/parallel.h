// SPDX-License-Identifier: Apache-2.0
// The one place threads start. Every parallel loop of the tool runs through
// parallelRuns: run 0 on the calling thread, every other run on a thread
// started for the call, all ended before it returns. How work is cut into
// runs depends only on the counts the caller gives, never on how many
// threads the system could start, so results do not depend on the thread
// count. A run's thread count is the caller's (-j), by default
// processorsAvailable() (platform.h: affinity and CPU quota).
#pragma once

#include <cstddef>
#include <cstdint>

// --- The split -----------------------------------------------------------------

// Where run number run of runs begins in [0, count): runBound(count, runs, 0)
// is 0, runBound(count, runs, runs) is count, and runs differ by one item at
// most. Exact for every count (no product that overflows).
inline int64_t runBound(int64_t count, int32_t runs, int32_t run) {
    return count / runs * run + count % runs * run / runs;
}

// How many runs parallelFor cuts count items into: at most threadCount and
// maxRuns (the caller's room for per-run results), runs of at least
// minimumRun items, and at least one run when count > 0 (0 when count is 0).
int32_t plannedRuns(int32_t threadCount, int64_t count, int64_t minimumRun, int32_t maxRuns);

// --- The loops -------------------------------------------------------------------

// Runs work(context, run) once for every run in [0, runs). Run 0 is the
// calling thread's; each other run gets a thread of its own where the system
// gives one (address space and process limits may not), and the calling
// thread does the runs that got none after its own: every run is done
// whatever the system gives, fewer threads only take longer. The threads
// report to the caller's report (report.h). work must not throw.
void parallelRuns(int32_t runs, void (*work)(void* context, int32_t run), void* context);

// parallelRuns of a callable: work(run). Loops that share their items out
// themselves (a counter each run takes items from) pass their thread count
// (at most their item count) as runs.
template <typename Work>
void parallelRuns(int32_t runs, const Work& work) {
    parallelRuns(
        runs, [](void* context, int32_t run) { (*static_cast<const Work*>(context))(run); },
        const_cast<void*>(static_cast<const void*>(&work)));
}

// The parallel-for over ranges: work(context, run, first, last) over [0, count)
// cut into plannedRuns(threadCount, count, minimumRun, maxRuns) runs, run r
// taking [runBound(count, runs, r), runBound(count, runs, r + 1)). Returns
// the number of runs, for the caller's per-run results.
int32_t parallelFor(int32_t threadCount, int64_t count, int64_t minimumRun, int32_t maxRuns,
                    void (*work)(void* context, int32_t run, int64_t first, int64_t last), void* context);

// parallelFor of a callable: work(run, first, last).
template <typename Work>
int32_t parallelFor(int32_t threadCount, int64_t count, int64_t minimumRun, int32_t maxRuns, const Work& work) {
    return parallelFor(
        threadCount, count, minimumRun, maxRuns,
        [](void* context, int32_t run, int64_t first, int64_t last) { (*static_cast<const Work*>(context))(run, first, last); },
        const_cast<void*>(static_cast<const void*>(&work)));
}

// parallelFor's arguments but the thread count, as one.
struct ParallelWork {
    int64_t count;
    int64_t minimumRun;
    int32_t maxRuns;
    void (*work)(void* context, int32_t run, int64_t first, int64_t last);
    void* context;
};

// parallelFor of work.
int32_t parallelFor(int32_t threadCount, const ParallelWork& work);

// Two parallel-fors in one set of threads, so that they start once: run r
// does its share of first (cut as parallelFor cuts it) and then its share of
// second. The runs of each are returned in *firstRuns and *secondRuns.
void parallelForBoth(int32_t threadCount, const ParallelWork& first, const ParallelWork& second, int32_t* firstRuns,
                     int32_t* secondRuns);

// --- Where threads run -----------------------------------------------------------

// A new thread is often put on its starter's processor and waits a whole
// time slice behind it before the system moves it to an idle one. The
// starter, having started a thread, yields to it; the thread, when it finds
// itself on starter (the starter's processor as it started it), moves to the
// ordinal-th processor after it among those the process may use, and may
// then move anywhere again. parallelRuns does both; this is its second half.
void leaveStarterProcessor(int32_t starter, size_t ordinal);
