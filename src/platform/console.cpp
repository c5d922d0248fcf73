// SPDX-License-Identifier: Apache-2.0
#include "platform/console.h"

namespace {

// A null member stands for the default, resolved at each lookup, so a new thread writes to stdout
// and stderr until redirectConsole runs on it.
thread_local ConsoleStreams streams{nullptr, nullptr};

}  // namespace

FILE* consoleLines() {
    return streams.lines != nullptr ? streams.lines : stdout;
}

FILE* consoleMessages() {
    return streams.messages != nullptr ? streams.messages : stderr;
}

ConsoleStreams currentConsole() {
    return streams;
}

ConsoleStreams redirectConsole(ConsoleStreams replacement) {
    const ConsoleStreams before = streams;
    streams = replacement;
    return before;
}
