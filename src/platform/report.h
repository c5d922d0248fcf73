// SPDX-License-Identifier: Apache-2.0
// What one run found and how it ended: its status, error code and message,
// its warnings and its facts, collected as values wherever they arise. The
// run's report belongs to the thread that runs it, and threads started
// by parallelRuns report to their starter's. A client that wants the
// console lines and messages as they happen (the command line) gives an
// echo; a library call keeps the values alone.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "solidcast/solidcast.h"

using solidcast::ErrorCode;

// What a report is told, for its echo.
enum class ReportEntry { line, warning, error, repaired };

struct Report {
    solidcast::Status status = solidcast::Status::ok;
    ErrorCode code = ErrorCode::none;  // the first error's
    int exitStatus = 0;                // the command line's: 0, 1 or 2
    std::string message;               // the error lines, without their prefix, joined by line ends
    solidcast::Info info;              // the facts, and the warnings without their prefix
    // Called for every console line (text as printed, its line end included),
    // warning and error (without prefix or line end) as recorded; null: none.
    void (*echo)(void* target, ReportEntry entry, const char* text) = nullptr;
    void* echoTarget = nullptr;
    // Console lines held back (holdReportLines) instead of echoed.
    bool holding = false;
    std::vector<std::string> heldLines;
    std::mutex mutex;  // worker threads may report at once
};

// The calling thread's report, or null outside a run (then what is
// reported is printed at once: lines on stdout, the rest on stderr).
Report* currentReport();

// Makes report the calling thread's and returns the one it replaces.
Report* bindReport(Report* report);

// Records an error: the run's message gains the line (printf's format, no
// prefix, no line end) and the first error sets the code.
void reportError(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Records a warning (no prefix, no line end).
void reportWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The repair's summary line (no prefix, no line end): what was mended, for
// the console; the counts themselves are the facts of the run.
void reportRepaired(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A console line of the run, its line end included: echoed, or held.
void reportLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Adds seconds to a phase of the run's timings.
void reportPhaseSeconds(double solidcast::Timings::*phase, double seconds);

// Records the bytes of the mesh read or the grid written.
void reportInputBytes(int64_t bytes);
void reportOutputBytes(int64_t bytes);

// Holds the console lines back; stopHoldingReportLines lets the next ones
// through and keeps the held ones, which releaseReportLines echoes when
// print says so and drops otherwise.
void holdReportLines();
void stopHoldingReportLines();
void releaseReportLines(bool print);

// What parallelRuns hands its threads: the starter's report.
struct ConsoleStreams {
    Report* report;
};
ConsoleStreams currentConsole();
ConsoleStreams redirectConsole(ConsoleStreams streams);
