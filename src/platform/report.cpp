// SPDX-License-Identifier: Apache-2.0
#include "platform/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Routes errors, warnings, repair notes and console lines to the report bound to the calling
// thread, or straight to the console when none is bound. The variadic functions pass through
// reportText, which formats the text, takes the report's mutex and lets keep store and echo it.
// Timings and byte counts are written to the report's info under the same mutex and are dropped
// without a report. The binding is a plain pointer that owns nothing, so a report must outlive it.
thread_local Report* bound = nullptr;

// A reported text, formatted without taking memory where it fits the
// buffer: a run that has run out of memory still says so.
struct Text {
    char small[1024];
    char* large = nullptr;
    const char* text = small;
    size_t length = 0;

    Text(const char* format, va_list arguments) {
        va_list again;
        // The first vsnprintf uses up arguments, so the second pass into the larger buffer needs
        // its own copy.
        va_copy(again, arguments);
        const int written = vsnprintf(small, sizeof small, format, arguments);
        if (written < 0) {
            small[0] = '\0';
        } else if (static_cast<size_t>(written) < sizeof small) {
            // 1023 characters still fit; 1024 go to the heap, because the terminating NUL needs a
            // byte too.
            length = static_cast<size_t>(written);
        } else if ((large = static_cast<char*>(malloc(static_cast<size_t>(written) + 1))) != nullptr) {
            vsnprintf(large, static_cast<size_t>(written) + 1, format, again);
            text = large;
            length = static_cast<size_t>(written);
        } else {
            length = sizeof small - 1;  // cut short rather than lost
        }
        va_end(again);
    }
    ~Text() { free(large); }
    // text may point into this object's own small buffer and large is freed by the destructor, so
    // a member-wise copy would dangle or free twice.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

// Whether memory for bytes more is there, so that keeping a text cannot
// throw where no exception could even be made.
bool roomFor(size_t bytes) {
    // Doubled because a growing string or vector may reserve more than it needs: 100 bytes added
    // to a message of 900 probe for 2256.
    void* probe = malloc(2 * bytes + 256);
    if (probe == nullptr) return false;
    free(probe);
    return true;
}

// Outside a run, what is reported goes straight to the console.
void printUnbound(ReportEntry entry, const char* text) {
    switch (entry) {
        // A line brings its own line end, while the other kinds get theirs from the format.
        case ReportEntry::line: fputs(text, stdout); break;
        case ReportEntry::warning: fprintf(stderr, "solidcast: warning: %s\n", text); break;
        case ReportEntry::error: fprintf(stderr, "solidcast: error: %s\n", text); break;
        case ReportEntry::repaired: fprintf(stderr, "solidcast: repaired: %s\n", text); break;
    }
}

// Runs with the report's mutex held, so the callback must not report to the same report: the mutex
// is not recursive.
void echo(Report* report, ReportEntry entry, const char* text) {
    if (report->echo != nullptr) report->echo(report->echoTarget, entry, text);
}

// What a run keeps of a reported text, under its report's lock, and
// echoes: a held line only when it is released.
void keep(Report* report, ReportEntry entry, ErrorCode code, const Text& text) {
    switch (entry) {
        case ReportEntry::error:
            // Set before the memory probe, so the first error's code stays even when its text
            // cannot be kept; later errors only add to the message.
            if (report->code == ErrorCode::none) report->code = code;
            if (roomFor(report->message.size() + text.length)) {
                if (!report->message.empty()) report->message += '\n';
                report->message.append(text.text, text.length);
            }
            break;
        case ReportEntry::warning:
            // The 64 bytes an entry allow for the vector moving to a larger block: with 3 warnings
            // held, a text of 100 asks for 100 + 64 * 4 = 356.
            if (roomFor(text.length + 64 * (report->info.warnings.size() + 1))) {
                report->info.warnings.emplace_back(text.text, text.length);
            }
            break;
        case ReportEntry::line:
            if (!report->holding) break;
            if (roomFor(text.length + 64 * (report->heldLines.size() + 1))) {
                report->heldLines.emplace_back(text.text, text.length);
            }
            // Returns past the echo below; a held line that finds no room is dropped.
            return;
        case ReportEntry::repaired: break;
    }
    echo(report, entry, text.text);
}

// A reported text, formatted: to the console outside a run, else to the
// run's report.
void reportText(ReportEntry entry, ErrorCode code, const char* format, va_list arguments) {
    Report* report = bound;
    // Formatted before the lock is taken, so threads reporting at once wait only for the storing
    // and echoing.
    const Text text(format, arguments);
    if (report == nullptr) return printUnbound(entry, text.text);
    std::lock_guard<std::mutex> lock(report->mutex);
    keep(report, entry, code, text);
}

}  // namespace

Report* currentReport() {
    return bound;
}

// Keep the returned pointer and bind it again afterwards, so that nested bindings unwind in order;
// null unbinds the thread.
Report* bindReport(Report* report) {
    Report* before = bound;
    bound = report;
    return before;
}

void reportError(ErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    reportText(ReportEntry::error, code, format, arguments);
    va_end(arguments);
}

void reportWarning(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    reportText(ReportEntry::warning, ErrorCode::none, format, arguments);
    va_end(arguments);
}

void reportRepaired(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    reportText(ReportEntry::repaired, ErrorCode::none, format, arguments);
    va_end(arguments);
}

void reportLine(const char* format, ...) {
    // A line nobody would see is not even formatted.
    if (bound != nullptr && bound->echo == nullptr && !bound->holding) return;
    va_list arguments;
    va_start(arguments, format);
    reportText(ReportEntry::line, ErrorCode::none, format, arguments);
    va_end(arguments);
}

void reportPhaseSeconds(double solidcast::Timings::*phase, double seconds) {
    Report* report = bound;
    if (report == nullptr) return;
    std::lock_guard<std::mutex> lock(report->mutex);
    // Adds up over calls and threads, so 0.5 and then 0.25 give 0.75, whereas the byte counts
    // below keep the last value.
    report->info.seconds.*phase += seconds;
}

void reportInputBytes(int64_t bytes) {
    Report* report = bound;
    if (report == nullptr) return;
    std::lock_guard<std::mutex> lock(report->mutex);
    report->info.inputBytes = bytes;
}

void reportOutputBytes(int64_t bytes) {
    Report* report = bound;
    if (report == nullptr) return;
    std::lock_guard<std::mutex> lock(report->mutex);
    report->info.outputBytes = bytes;
}

void holdReportLines() {
    Report* report = bound;
    if (report == nullptr) return;
    std::lock_guard<std::mutex> lock(report->mutex);
    report->holding = true;
}

void stopHoldingReportLines() {
    Report* report = bound;
    if (report == nullptr) return;
    std::lock_guard<std::mutex> lock(report->mutex);
    report->holding = false;
}

// Echoes the held lines in the order they came, under one lock, so no other thread's entry lands
// between them. Lines reported after stopHoldingReportLines but before this call come out ahead of
// them.
void releaseReportLines(bool print) {
    Report* report = bound;
    if (report == nullptr) return;
    std::lock_guard<std::mutex> lock(report->mutex);
    report->holding = false;
    if (print) {
        for (const std::string& line : report->heldLines) echo(report, ReportEntry::line, line.c_str());
    }
    report->heldLines.clear();
}

ConsoleStreams currentConsole() {
    return ConsoleStreams{bound};
}

ConsoleStreams redirectConsole(ConsoleStreams streams) {
    Report* before = bound;
    bound = streams.report;
    return ConsoleStreams{before};
}
