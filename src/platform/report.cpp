// SPDX-License-Identifier: Apache-2.0
#include "platform/report.h"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local Report* bound = nullptr;

std::string formatted(const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    char small[512];
    const int length = vsnprintf(small, sizeof small, format, arguments);
    std::string text;
    if (length < 0) {
        text = format;
    } else if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

// Outside a run, what is reported goes straight to the console.
void printUnbound(ReportEntry entry, const std::string& text) {
    switch (entry) {
        case ReportEntry::line: fputs(text.c_str(), stdout); break;
        case ReportEntry::warning: fprintf(stderr, "solidcast: warning: %s\n", text.c_str()); break;
        case ReportEntry::error: fprintf(stderr, "solidcast: error: %s\n", text.c_str()); break;
        case ReportEntry::repaired: fprintf(stderr, "solidcast: repaired: %s\n", text.c_str()); break;
    }
}

void echo(Report* report, ReportEntry entry, const std::string& text) {
    if (report->echo != nullptr) report->echo(report->echoTarget, entry, text.c_str());
}

}  // namespace

Report* currentReport() {
    return bound;
}

Report* bindReport(Report* report) {
    Report* before = bound;
    bound = report;
    return before;
}

void reportError(ErrorCode code, const char* format, ...) {
    Report* report = bound;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = formatted(format, arguments);
    va_end(arguments);
    if (report == nullptr) return printUnbound(ReportEntry::error, text);
    std::lock_guard<std::mutex> lock(report->mutex);
    if (report->code == ErrorCode::none) report->code = code;
    report->message += (report->message.empty() ? "" : "\n") + text;
    echo(report, ReportEntry::error, text);
}

void reportWarning(const char* format, ...) {
    Report* report = bound;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = formatted(format, arguments);
    va_end(arguments);
    if (report == nullptr) return printUnbound(ReportEntry::warning, text);
    std::lock_guard<std::mutex> lock(report->mutex);
    report->info.warnings.push_back(text);
    echo(report, ReportEntry::warning, text);
}

void reportRepaired(const char* format, ...) {
    Report* report = bound;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = formatted(format, arguments);
    va_end(arguments);
    if (report == nullptr) return printUnbound(ReportEntry::repaired, text);
    std::lock_guard<std::mutex> lock(report->mutex);
    echo(report, ReportEntry::repaired, text);
}

void reportLine(const char* format, ...) {
    Report* report = bound;
    if (report != nullptr && report->echo == nullptr && !report->holding) return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = formatted(format, arguments);
    va_end(arguments);
    if (report == nullptr) return printUnbound(ReportEntry::line, text);
    std::lock_guard<std::mutex> lock(report->mutex);
    if (report->holding) {
        report->heldLines.push_back(text);
    } else {
        echo(report, ReportEntry::line, text);
    }
}

void reportPhaseSeconds(double solidcast::Timings::*phase, double seconds) {
    Report* report = bound;
    if (report == nullptr) return;
    std::lock_guard<std::mutex> lock(report->mutex);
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

void releaseReportLines(bool print) {
    Report* report = bound;
    if (report == nullptr) return;
    std::lock_guard<std::mutex> lock(report->mutex);
    report->holding = false;
    if (print) {
        for (const std::string& line : report->heldLines) echo(report, ReportEntry::line, line);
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
