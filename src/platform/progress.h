// SPDX-License-Identifier: Apache-2.0
// One self-erasing progress line on stderr for a long phase, shown only when
// the line is enabled, stderr is a terminal and the phase has run for
// progressDelaySeconds. Each voxelisation keeps its own line (in its
// context); the calls are cheap enough for every few thousand steps of a
// loop, and advanceProgress may be called from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>

struct ProgressLine {
    bool enabled = false;              // the command line's runs draw; library runs stay quiet
    double progressDelaySeconds = 0.5;  // how long a phase runs before its line appears
    const char* what = "";
    int64_t total = 0;
    int64_t unit = 1;
    double start = 0.0;
    double lastDraw = 0.0;
    bool active = false;  // enabled, stderr is a terminal and a phase is running
    bool drawn = false;
    std::atomic<int64_t> stepsDone{0};
    std::atomic<bool> drawing{false};  // one thread draws at a time; the others go on
};

// Starts a phase of total steps, shown as "what: done of total" in units of unit; nothing
// is drawn yet. unit groups steps for display (voxels shown as slices).
void beginProgress(ProgressLine* line, const char* what, int64_t total, int64_t unit = 1);

// Counts steps as done, redrawing the line a few times a second at most.
void advanceProgress(ProgressLine* line, int64_t steps);

// Ends the phase and erases its line, if one was drawn.
void endProgress(ProgressLine* line);
