/*
 * Keeps one status line on stderr, redrawn in place while a long job counts its steps.
 * beginProgress resets the shared phase and counter, threads add steps through advanceProgress,
 * and endProgress wipes the line. The phase is plain data, so beginning and ending must not
 * overlap with threads still advancing.
 */
#include "app/progress.h"

#include <atomic>
#include <cstdio>

#include "platform/platform.h"

double progressDelaySeconds = 0.5;

namespace {

constexpr double kRedrawSeconds = 0.1;

struct Phase {
    const char* what = "";
    int64_t total = 0;
    // Steps per displayed count, rounded down: with a unit of 1000, 2500 steps show as 2.
    int64_t unit = 1;
    double start = 0.0;
    double lastDraw = 0.0;
    bool active = false;  // stderr is a terminal and a phase is running
    bool drawn = false;
};

Phase phase;
std::atomic<int64_t> stepsDone{0};
std::atomic<bool> drawing{false};  // one thread draws at a time; the others go on

void draw(int64_t done) {
    char line[160];
    int64_t shown = done > phase.total ? phase.total : done;
    int length = snprintf(line, sizeof line, "\rsolidcast: %s: %lld of %lld\033[K", phase.what,
                          static_cast<long long>(shown / phase.unit), static_cast<long long>(phase.total / phase.unit));
    if (length <= 0) return;
    // snprintf returns the untruncated length, which could run past the buffer.
    if (length >= static_cast<int>(sizeof line)) length = static_cast<int>(sizeof line) - 1;
    fwrite(line, 1, static_cast<size_t>(length), stderr);
    fflush(stderr);
    phase.drawn = true;
}

}  // namespace

void beginProgress(const char* what, int64_t total, int64_t unit) {
    phase = Phase{};
    stepsDone.store(0, std::memory_order_relaxed);
    phase.active = total > 0 && stderrIsTerminal();
    if (!phase.active) return;
    phase.what = what;
    phase.total = total;
    phase.unit = unit > 0 ? unit : 1;
    phase.start = secondsNow();
    phase.lastDraw = phase.start;
}

void advanceProgress(int64_t steps) {
    if (!phase.active) return;
    int64_t done = stepsDone.fetch_add(steps, std::memory_order_relaxed) + steps;
    // A thread turned away has already added its steps, so a later draw includes them.
    if (drawing.exchange(true, std::memory_order_acquire)) return;
    double now = secondsNow();
    // At the default delay, a phase lasting 0.3 s prints nothing.
    if (now - phase.start >= progressDelaySeconds && (!phase.drawn || now - phase.lastDraw >= kRedrawSeconds)) {
        phase.lastDraw = now;
        draw(done);
    }
    // Release pairs with the acquire above, handing lastDraw and drawn to the next drawer.
    drawing.store(false, std::memory_order_release);
}

void endProgress() {
    if (phase.active && phase.drawn) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
    phase = Phase{};
}
