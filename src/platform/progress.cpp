// SPDX-License-Identifier: Apache-2.0
#include "platform/progress.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

// Keeps one progress line on stderr by overwriting it in place. beginProgress settles once whether
// the phase may draw, worker threads add to an atomic count through advanceProgress, and whichever
// takes the drawing flag may redraw. endProgress reads and resets plain fields, so it belongs
// after the workers have stopped.
constexpr double kRedrawSeconds = 0.1;

void draw(ProgressLine* phase, int64_t done) {
    char text[160];
    int64_t shown = done > phase->total ? phase->total : done;
    int length = snprintf(text, sizeof text, "\rsolidcast: %s: %lld of %lld\033[K", phase->what,
                          static_cast<long long>(shown / phase->unit), static_cast<long long>(phase->total / phase->unit));
    if (length <= 0) return;
    // snprintf returns the full length even when it cut the text, so 200 becomes 159, the
    // characters really in the buffer.
    if (length >= static_cast<int>(sizeof text)) length = static_cast<int>(sizeof text) - 1;
    fwrite(text, 1, static_cast<size_t>(length), stderr);
    fflush(stderr);
    phase->drawn = true;
}

// Back to no phase; the settings stay.
void clearPhase(ProgressLine* phase) {
    phase->what = "";
    phase->total = 0;
    phase->unit = 1;
    phase->start = 0.0;
    phase->lastDraw = 0.0;
    phase->active = false;
    phase->drawn = false;
}

}  // namespace

void beginProgress(ProgressLine* phase, const char* what, int64_t total, int64_t unit) {
    clearPhase(phase);
    phase->stepsDone.store(0, std::memory_order_relaxed);
    phase->active = phase->enabled && total > 0 && stderrIsTerminal();
    if (!phase->active) return;
    phase->what = what;
    phase->total = total;
    phase->unit = unit > 0 ? unit : 1;
    phase->start = secondsNow();
    phase->lastDraw = phase->start;
}

void advanceProgress(ProgressLine* phase, int64_t steps) {
    if (!phase->active) return;
    int64_t done = phase->stepsDone.fetch_add(steps, std::memory_order_relaxed) + steps;
    // A thread that finds the flag taken leaves at once, its steps already counted. This acquire
    // pairs with the release below, handing drawn and lastDraw intact from one drawer to the next.
    if (phase->drawing.exchange(true, std::memory_order_acquire)) return;
    double now = secondsNow();
    if (now - phase->start >= phase->progressDelaySeconds && (!phase->drawn || now - phase->lastDraw >= kRedrawSeconds)) {
        phase->lastDraw = now;
        draw(phase, done);
    }
    phase->drawing.store(false, std::memory_order_release);
}

void endProgress(ProgressLine* phase) {
    if (phase->active && phase->drawn) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
    clearPhase(phase);
}
