// One self-erasing progress line on stderr for a long phase, shown only when
// stderr is a terminal and the phase has run for progressDelaySeconds. The
// calls are cheap enough for every few thousand steps of a loop, and
// advanceProgress may be called from several threads at once.
#pragma once

#include <cstdint>

// How long a phase runs before its line appears.
extern double progressDelaySeconds;

// Starts a phase of total steps, shown as "what: done of total" in units of unit; nothing
// is drawn yet. unit groups steps for display (voxels shown as slices).
void beginProgress(const char* what, int64_t total, int64_t unit = 1);

// Counts steps as done, redrawing the line a few times a second at most.
void advanceProgress(int64_t steps);

// Ends the phase and erases its line, if one was drawn.
void endProgress();
