// SPDX-License-Identifier: Apache-2.0
// Where the console lines and the messages of a run go. The command line
// prints them on standard output and standard error; a library call takes
// them in memory instead, for the caller's result. The streams belong to
// the calling thread, and threads started through startThread take their
// starter's, so that voxelisations on different threads never mix lines.
#pragma once

#include <cstdio>

struct ConsoleStreams {
    FILE* lines;     // the console lines ("grid resolution = ...")
    FILE* messages;  // "solidcast: error: ..." and "solidcast: warning: ..."
};

// The calling thread's streams: stdout and stderr unless redirected.
FILE* consoleLines();
FILE* consoleMessages();
ConsoleStreams currentConsole();

// Redirects the calling thread's streams (null: stdout or stderr again) and
// returns the ones it replaces.
ConsoleStreams redirectConsole(ConsoleStreams streams);
