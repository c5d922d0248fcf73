// SPDX-License-Identifier: Apache-2.0
// The progress line: drawn on a terminal only, after the delay, erased at
// the end of its phase; stdout is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/progress.h"
#include "support.h"

namespace {

// Points stderr at a pseudo-terminal (or, if asked, a pipe) for the length
// of a test and collects what is written to it.
struct CapturedStderr {
    int master = -1, pipeRead = -1, saved = -1;
    explicit CapturedStderr(bool terminal) {
        fflush(stderr);
        saved = dup(2);
        int target = -1;
        if (terminal) {
            master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) abort();
            target = open(ptsname(master), O_RDWR | O_NOCTTY);
        } else {
            int ends[2];
            if (pipe(ends) != 0) abort();
            pipeRead = ends[0];
            target = ends[1];
        }
        dup2(target, 2);
        close(target);
    }
    // Restores stderr and returns everything written meanwhile.
    std::string finish() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        int from = master >= 0 ? master : pipeRead;
        std::string text;
        char buffer[4096];
        pollfd ready{from, POLLIN, 0};
        while (poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN)) {
            ssize_t got = read(from, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        close(from);
        return text;
    }
};

// The terminal turns "\n" into "\r\n" on output; progress lines hold none.
std::string drawn(const std::string& what, long done, long total) {
    return "\rsolidcast: " + what + ": " + std::to_string(done) + " of " + std::to_string(total) + "\033[K";
}
const std::string kErase = "\r\033[K";

double phaseSeconds(const std::string& out, const std::string& prefix) {
    size_t at = out.find(prefix);
    return at == std::string::npos ? -1.0 : atof(out.c_str() + at + prefix.size());
}

}  // namespace

TEST(Progress, DrawnAfterTheDelayOnATerminalAndErased) {
    struct Case {
        const char* label;
        bool terminal;
        double delay;
        int64_t unit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"terminal, past the delay", true, 0.0, 1, drawn("testing", 4096, 10000) + kErase},
        {"in units", true, 0.0, 100, drawn("testing", 40, 100) + kErase},
        {"terminal, short phase", true, 30.0, 1, ""},
        {"not a terminal", false, 0.0, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProgressLine line;
        line.enabled = true;
        line.progressDelaySeconds = c.delay;
        CapturedStderr capture(c.terminal);
        beginProgress(&line, "testing", 10000, c.unit);
        advanceProgress(&line, 4096);
        // Within the redraw interval: not drawn again.
        advanceProgress(&line, 4096);
        endProgress(&line);
        // After the end, calls draw nothing.
        advanceProgress(&line, 4096);
        std::string text = capture.finish();
        EXPECT_EQ(text, c.expected);
    }
}

TEST(Progress, AWholeRunOnATerminal) {
    // Big enough for the build to pass the half-second delay on most
    // machines; the phase times printed by the run say which case applies.
    std::string dir = makeTempDir();
    const TestMesh sphere = sphereMesh(1.0, 400, 800);
    writeFile(dir + "/sphere.obj", toObj(sphere));
    std::string screen;
    ASSERT_EQ(runShell("cd '" + dir + "' && script -q -e -c '" SOLIDCAST_BINARY " sphere.obj 9' /dev/null </dev/null",
                       &screen),
              0)
        << screen;
    RunResult plain = runSolidcast({"sphere.obj", "9"}, dir);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");  // not a terminal: no progress at all

    // Without the progress text and the terminal's carriage returns, the
    // screen holds the usual stdout lines.
    std::string lines = screen;
    for (const char* what : {"inserting triangles", "writing slices"}) {
        const std::string start = std::string("\rsolidcast: ") + what + ": ";
        for (size_t at; (at = lines.find(start)) != std::string::npos;) {
            size_t end = lines.find("\033[K", at);
            ASSERT_NE(end, std::string::npos);
            lines.erase(at, end + 3 - at);
        }
    }
    for (size_t at; (at = lines.find(kErase)) != std::string::npos;) lines.erase(at, kErase.size());
    for (size_t at; (at = lines.find("\r\n")) != std::string::npos;) lines.erase(at, 1);
    EXPECT_EQ(lines.find('\r'), std::string::npos);
    EXPECT_EQ(lines.find("\033"), std::string::npos);
    auto withoutTimes = [](const std::string& text) {
        std::string kept;
        for (size_t begin = 0, end; begin < text.size(); begin = end + 1) {
            end = text.find('\n', begin);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(begin, end - begin);
            if (line.rfind("time to ", 0) == 0) line = line.substr(0, line.find(" = "));
            kept += line + "\n";
        }
        return kept;
    };
    EXPECT_EQ(withoutTimes(lines), withoutTimes(plain.out));

    const double build = phaseSeconds(screen, "time to create tree and calculate coefficients = ");
    const double write = phaseSeconds(screen, "time to write grid file = ");
    ASSERT_GT(build, 0.0);
    ASSERT_GT(write, 0.0);
    const bool buildShown = screen.find("\rsolidcast: inserting triangles: ") != std::string::npos;
    const bool writeShown = screen.find("\rsolidcast: writing slices: ") != std::string::npos;
    if (build >= 0.7) {
        EXPECT_TRUE(buildShown) << build;
        EXPECT_NE(screen.find(" of " + std::to_string(sphere.faces.size()) + "\033[K"), std::string::npos);
        // Erased before the phase's own line.
        EXPECT_NE(screen.find(kErase + "time to create tree"), std::string::npos);
    }
    if (build < 0.4) {
        EXPECT_FALSE(buildShown) << build;
    }
    // The write time also covers reserving and renaming the file.
    if (write >= 1.0) {
        EXPECT_TRUE(writeShown) << write;
    }
    if (write < 0.4) {
        EXPECT_FALSE(writeShown) << write;
    }
    if (writeShown) {
        EXPECT_NE(screen.find(" of 512\033[K"), std::string::npos);
    }
}
