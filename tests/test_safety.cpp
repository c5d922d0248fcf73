// Runs that must not harm the user's files, through the real binary, one
// table row each: how the directory is staged, the arguments, the status,
// what the console says, and what must hold of every path involved. Every
// row also holds the input byte for byte, leaves no temporary behind and
// puts nothing on the console but printable ASCII.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/printable.h"
#include "support.h"

namespace {

const std::string kOldGrid = "an older output.grid, not a grid at all\n";
const std::string kCube = toObj(boxMesh({-1, -1, -1}, {1, 1, 1}));

// What must hold of one path after the run.
enum class Holds {
    unchanged,  // the same bytes and permission bits as before the run
    absent,     // nothing there
    device,     // still the character device that was staged
    fifo,       // still a named pipe
    grid,       // a complete grid of `size` voxels a side
};

struct PathCheck {
    std::string path;  // relative to the run's directory
    Holds holds;
    int size = 0;
};

struct Case {
    const char* label;
    std::function<void(const std::string& dir)> stage;  // after in.obj and output.grid are in place
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;     // each somewhere in stdout + stderr
    std::vector<std::string> notSaid;  // none of these anywhere
    std::vector<PathCheck> paths;
};

// A file's bytes and permission bits, or nothing.
struct Snapshot {
    bool exists = false;
    std::string bytes;
    mode_t mode = 0;
};

Snapshot snapshot(const std::string& path) {
    Snapshot shot;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return shot;
    shot.exists = true;
    shot.mode = info.st_mode;
    if (S_ISREG(info.st_mode)) shot.bytes = readFile(path);
    return shot;
}

std::function<void(const std::string&)> writes(const std::string& name, const std::string& content) {
    return [=](const std::string& dir) { writeFile(dir + "/" + name, content); };
}

bool onlyPrintable(const std::string& text) {
    for (char c : text) {
        if (c != '\n' && (c < 32 || c > 126)) return false;
    }
    return true;
}

// The checks every row makes, and those of its paths.
void checkRun(const Case& c, const std::string& dir, const RunResult& run, const std::map<std::string, Snapshot>& before) {
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string console = run.out + run.err;
    for (const std::string& text : c.said) EXPECT_NE(console.find(text), std::string::npos) << "expected \"" << text << "\" in:\n" << console;
    for (const std::string& text : c.notSaid) EXPECT_EQ(console.find(text), std::string::npos) << "did not expect \"" << text << "\" in:\n" << console;
    EXPECT_TRUE(onlyPrintable(console)) << console;
    for (const std::string& name : listDirectory(dir)) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    EXPECT_EQ(readFile(dir + "/in.obj"), before.at("in.obj").bytes) << "the input changed";
    for (const PathCheck& p : c.paths) {
        SCOPED_TRACE(p.path);
        const std::string full = dir + "/" + p.path;
        struct stat info;
        const bool exists = lstat(full.c_str(), &info) == 0;
        switch (p.holds) {
            case Holds::unchanged: {
                auto old = before.find(p.path);
                ASSERT_NE(old, before.end()) << "no snapshot";
                Snapshot now = snapshot(full);
                EXPECT_EQ(now.exists, old->second.exists);
                EXPECT_EQ(now.mode, old->second.mode);
                EXPECT_TRUE(now.bytes == old->second.bytes) << "the bytes changed";
                break;
            }
            case Holds::absent: EXPECT_FALSE(exists); break;
            case Holds::device: EXPECT_TRUE(exists && S_ISCHR(info.st_mode)); break;
            case Holds::fifo: EXPECT_TRUE(exists && S_ISFIFO(info.st_mode)); break;
            case Holds::grid: {
                GridFile grid = readGridFile(full);
                EXPECT_TRUE(grid.valid);
                EXPECT_EQ(grid.size(), p.size);
                break;
            }
        }
    }
}

std::vector<Case> cases() {
    const std::string three = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    const std::string stl = toAsciiStl(boxMesh({0, 0, 0}, {1, 1, 1}));
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const PathCheck oldGrid{"output.grid", Holds::unchanged};
    return {
        // A model that does not load gives no grid, and an older one stays.
        {"missing input", {}, {"absent.obj", "3"}, 1, {"ERROR: Failed to open file absent.obj"}, {"time to write grid file"}, {oldGrid}},
        {"refused input", writes("in.obj", three + "f 1 2 9\n"), {"in.obj", "3"}, 1,
         {"in.obj:4: face index 9 is out of range"}, {"time to write grid file", "file size = 0 kb"}, {oldGrid}},
        // Bytes of the input quoted in a message never reach the terminal raw.
        {"escape sequence in a coordinate", writes("in.obj", three + "v 0 0 \x1b]2;owned\x07\n"), {"in.obj", "3"}, 1,
         {"in.obj:4: coordinate is not a number: '\\x1B]2;owned\\x07'"}, {}, {oldGrid}},
        {"bytes above 127 in a face index", writes("in.obj", three + "f 1 2 \xc3\xa9\x9b\n"), {"in.obj", "3"}, 1,
         {"in.obj:4: face index is not a number: '\\xC3\\xA9\\x9B'"}, {}, {oldGrid}},
        {"escape sequence in an STL keyword", writes("in.obj", replaced(stl, "outer loop", "\x1b[2J loop")), {"in.obj", "3"}, 1,
         {"in.obj:3: expected 'outer', found '\\x1B[2J'"}, {}, {oldGrid}},
        {"escape sequence in an STL number", writes("in.obj", replaced(stl, "vertex 0 0 0", "vertex 0 \x1b[1m 0")), {"in.obj", "3"}, 1,
         {"not a number: '\\x1B[1m'"}, {}, {oldGrid}},
    };
}

}  // namespace

TEST(Safety, EveryRowOfTheTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        std::string dir = makeTempDir();
        writeFile(dir + "/in.obj", kCube);
        writeFile(dir + "/output.grid", kOldGrid);
        if (c.stage) c.stage(dir);
        std::map<std::string, Snapshot> before;
        for (const std::string& name : listDirectory(dir)) before[name] = snapshot(dir + "/" + name);
        for (const PathCheck& p : c.paths) {
            if (before.count(p.path) == 0) before[p.path] = snapshot(dir + "/" + p.path);
        }
        RunResult run = runSolidcast(c.args, dir);
        checkRun(c, dir, run, before);
    }
}

TEST(Safety, UnprintableBytesAreEscaped) {
    struct Row {
        std::string bytes;
        size_t capacity;
        const char* shown;
        size_t taken;
    };
    const Row rows[] = {
        {"plain text ~", 64, "plain text ~", 12},
        {std::string("\0\x1b\x7f\x80\xff", 5), 64, "\\x00\\x1B\\x7F\\x80\\xFF", 5},
        {"\ttab\r\n", 64, "\\x09tab\\x0D\\x0A", 6},
        // Cut before a byte whose form would not fit: never half an escape.
        {"ab\x1b", 6, "ab", 2},
        {"ab\x1b", 7, "ab\\x1B", 3},
        {"abc", 1, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        std::vector<char> shown(row.capacity, '#');
        EXPECT_EQ(escapeUnprintable(row.bytes.data(), row.bytes.size(), shown.data(), shown.size()), row.taken);
        EXPECT_STREQ(shown.data(), row.shown);
    }
    EXPECT_EQ(escapedCapacity(3), 13u);
}
