// SPDX-License-Identifier: Apache-2.0
// Runs that must not harm the user's files, through the real binary, one
// table row each: how the directory is staged, the arguments, the status,
// what the console says, and what must hold of every path involved. Every
// row also holds the input byte for byte, leaves no temporary behind and
// puts nothing on the console but printable ASCII.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/printable.h"
#include "support.h"

namespace {

const std::string kOldGrid = "an older output.grid, not a grid at all\n";
const std::string kCube = toObj(boxMesh({-1, -1, -1}, {1, 1, 1}));

// What must hold of one path after the run.
enum class Holds {
    unchanged,  // what stood there before, as it was: the same type, device number, bits and bytes
    absent,     // nothing there
    grid,       // a complete grid of `size` voxels a side (and, when `mode` is given, those permission bits)
};

struct PathCheck {
    std::string path;  // relative to the run's directory
    Holds holds;
    int size = 0;
    mode_t mode = 0;
};

struct Case {
    const char* label;
    std::function<void(const std::string& dir)> stage;  // after in.obj and output.grid are in place
    std::vector<std::string> args;                      // "{dir}" stands for the directory's own name
    int status;
    std::vector<std::string> said;     // each somewhere in stdout + stderr
    std::vector<std::string> notSaid;  // none of these anywhere
    std::vector<PathCheck> paths;
    long long addressSpace = -1;       // RLIMIT_AS for the run, bytes; -1: none
};

// What stands at a path, as lstat sees it, with a regular file's bytes.
struct Snapshot {
    bool exists = false;
    mode_t mode = 0;
    dev_t device = 0;
    off_t size = 0;
    std::string bytes;  // of a regular file up to 64 MiB
};

Snapshot snapshot(const std::string& path) {
    Snapshot shot;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return shot;
    shot.exists = true;
    shot.mode = info.st_mode;
    shot.device = info.st_rdev;
    shot.size = info.st_size;
    if (S_ISREG(info.st_mode) && info.st_size <= (64 << 20)) shot.bytes = readFile(path);
    return shot;
}

// A character device like /dev/null (1, 3) where root may make one; else a
// named pipe, the other kind of file a rename must not replace.
void makeSpecialFile(const std::string& path) {
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) mkfifo(path.c_str(), 0666);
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
    EXPECT_TRUE(snapshot(dir + "/in.obj").bytes == before.at("in.obj").bytes) << "the input changed";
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
                EXPECT_TRUE(old->second.exists) << "nothing was staged there";
                EXPECT_EQ(now.exists, old->second.exists);
                EXPECT_EQ(now.mode, old->second.mode);
                EXPECT_EQ(now.device, old->second.device);
                EXPECT_EQ(now.size, old->second.size);
                EXPECT_TRUE(now.bytes == old->second.bytes) << "the bytes changed";
                break;
            }
            case Holds::absent: EXPECT_FALSE(exists); break;
            case Holds::grid: {
                GridFile grid = readGridFile(full);
                EXPECT_TRUE(grid.valid);
                EXPECT_EQ(grid.size(), p.size);
                if (p.mode != 0) {
                    EXPECT_EQ(info.st_mode & 07777, p.mode);
                }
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
    TestMesh tetra;
    tetra.vertices = {{0.1, 0.1, 0.1}, {0.9, 0.2, 0.1}, {0.2, 0.9, 0.2}, {0.3, 0.3, 0.9}};
    tetra.faces = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
    TestMesh twice = tetra;
    for (const auto& f : tetra.faces) twice.faces.push_back(f);
    const TestMesh huge = transformed(tetra, [](std::array<double, 3> v) {
        for (double& c : v) c = (c - 0.3) * 1e30;
        return v;
    });
    const PathCheck oldGrid{"output.grid", Holds::unchanged};
    const PathCheck input{"in.obj", Holds::unchanged};
    const PathCheck newGrid{"output.grid", Holds::grid, 8};
    const std::vector<std::string> nothingDone = {"time to load obj file", "time to write grid file"};
    auto special = [](const std::string& name) {
        return [name](const std::string& dir) { makeSpecialFile(dir + "/" + name); };
    };
    return {
        // 1. Nothing is put in place of a device or a pipe, whichever output stands there.
        {"preview over a device", special("dev.png"), {"in.obj", "3", "--preview", "dev.png"}, 1,
         {"solidcast: error: dev.png: not a regular file; it is left as it is"}, nothingDone, {{"dev.png", Holds::unchanged}, oldGrid}},
        {"NRRD header over a device", special("output.nhdr"), {"in.obj", "3", "--nrrd"}, 1,
         {"solidcast: error: output.nhdr: not a regular file; it is left as it is"}, nothingDone, {{"output.nhdr", Holds::unchanged}, oldGrid}},
        {"grid over a device", special("dev.grid"), {"in.obj", "3", "-o", "dev.grid"}, 1,
         {"ERROR: Failed to open file dev.grid", "solidcast: error: dev.grid: not a regular file; it is left as it is"}, nothingDone,
         {{"dev.grid", Holds::unchanged}}},
        // 2. The input, or another output, named as an output: nothing at all is done. (An .obj path names no
        // output format, so the grid's rows name one.)
        {"grid over the input", {}, {"in.obj", "3", "--format", "grid", "-o", "in.obj"}, 2, {"solidcast: error: in.obj: the grid would replace the input file in.obj"},
         {"grid resolution"}, {input, oldGrid}},
        {"grid over the input through ../", {}, {"in.obj", "3", "--format", "grid", "-o", "../{dir}/in.obj"}, 2, {"the grid would replace the input file in.obj"},
         {"grid resolution"}, {input, oldGrid}},
        {"grid over a symbolic link to the input", [](const std::string& dir) { symlink("in.obj", (dir + "/link.obj").c_str()); },
         {"in.obj", "3", "--format", "grid", "-o", "link.obj"}, 2, {"link.obj: the grid would replace the input file in.obj"}, {"grid resolution"},
         {{"link.obj", Holds::unchanged}, oldGrid}},
        {"grid over a hard link to the input", [](const std::string& dir) { link((dir + "/in.obj").c_str(), (dir + "/hard.obj").c_str()); },
         {"hard.obj", "3", "--format", "grid", "-o", "in.obj"}, 2, {"in.obj: the grid would replace the input file hard.obj"}, {"grid resolution"},
         {{"hard.obj", Holds::unchanged}, oldGrid}},
        {"MetaImage data file over the input", writes("model.raw", toBinaryStl(tetra)), {"model.raw", "3", "-o", "model.mhd"}, 2,
         {"model.raw: the data file would replace the input file model.raw"}, {"grid resolution"},
         {{"model.raw", Holds::unchanged}, {"model.mhd", Holds::absent}}},
        {"preview over the input", {}, {"in.obj", "3", "--preview", "in.obj"}, 2,
         {"in.obj: the preview would replace the input file in.obj"}, {"grid resolution"}, {input, oldGrid}},
        {"preview over the NRRD header", writes("output.nhdr", "an older header\n"), {"in.obj", "3", "--nrrd", "--preview", "output.nhdr"}, 2,
         {"output.nhdr: the preview would replace the NRRD header file output.nhdr"}, {"grid resolution"},
         {{"output.nhdr", Holds::unchanged}, oldGrid}},
        {"preview over the grid, not there yet", [](const std::string& dir) { unlink((dir + "/output.grid").c_str()); },
         {"in.obj", "3", "-o", "new.grid", "--preview", "./new.grid"}, 2, {"./new.grid: the preview would replace the grid file new.grid"},
         {"grid resolution"}, {{"new.grid", Holds::absent}}},
        // 3. A model that does not load gives no grid, and an older one stays.
        {"missing input", {}, {"absent.obj", "3"}, 1,
         {"ERROR: Failed to open file absent.obj", "solidcast: error: absent.obj: cannot open it: No such file or directory"},
         {"time to write grid file"}, {oldGrid}},
        {"refused input", writes("in.obj", three + "f 1 2 9\n"), {"in.obj", "3"}, 1,
         {"in.obj:4: face index 9 is out of range"}, {"time to write grid file", "file size = 0 kb"}, {oldGrid}},
        // 4. Why an input cannot be read.
        {"input too large to map", [](const std::string& dir) { writeFile(dir + "/big.obj", ""); truncate((dir + "/big.obj").c_str(), 8ll << 30); },
         {"big.obj", "3"}, 1, {"ERROR: Failed to open file big.obj", "solidcast: error: big.obj: cannot map it: Cannot allocate memory"},
         {"time to write grid file"}, {{"big.obj", Holds::unchanged}, oldGrid}, 1ll << 30},
        {"input a directory", [](const std::string& dir) { mkdir((dir + "/folder.obj").c_str(), 0755); }, {"folder.obj", "3"}, 1,
         {"ERROR: Failed to open file folder.obj", "solidcast: error: folder.obj: not a regular file"}, {"time to write grid file"}, {oldGrid}},
        {"input empty", writes("empty.obj", ""), {"empty.obj", "3"}, 1,
         {"ERROR: Failed to open file empty.obj", "solidcast: error: empty.obj: the file is empty"}, {"time to write grid file"}, {oldGrid}},
        // 7. Bytes of the input quoted in a message never reach the terminal raw.
        {"escape sequence in a coordinate", writes("in.obj", three + "v 0 0 \x1b]2;owned\x07\n"), {"in.obj", "3"}, 1,
         {"in.obj:4: coordinate is not a number: '\\x1B]2;owned\\x07'"}, {}, {oldGrid}},
        {"bytes above 127 in a face index", writes("in.obj", three + "f 1 2 \xc3\xa9\x9b\n"), {"in.obj", "3"}, 1,
         {"in.obj:4: face index is not a number: '\\xC3\\xA9\\x9B'"}, {}, {oldGrid}},
        {"escape sequence in an STL keyword", writes("in.obj", replaced(stl, "outer loop", "\x1b[2J loop")), {"in.obj", "3"}, 1,
         {"in.obj:3: expected 'outer', found '\\x1B[2J'"}, {}, {oldGrid}},
        {"escape sequence in an STL number", writes("in.obj", replaced(stl, "vertex 0 0 0", "vertex 0 \x1b[1m 0")), {"in.obj", "3"}, 1,
         {"not a number: '\\x1B[1m'"}, {}, {oldGrid}},
        // 8. Every face twice balances every edge, and still is no closed surface.
        {"every face twice", writes("in.obj", toObj(twice)), {"in.obj", "3", "--repair", "off"}, 0,
         {"in.obj: the mesh is not closed and consistently oriented: 0 edges belong to only one face, 6 edges are used more "
          "than once in the same direction, 6 edges are shared by more than two faces, 4 faces repeat an earlier face"},
         {}, {newGrid}},
        {"every face twice, unwelded", writes("in.obj", toBinaryStl(twice)), {"in.obj", "3", "--repair", "off"}, 0,
         {"6 edges are used more than once in the same direction, 6 edges are shared by more than two faces, 4 faces repeat"},
         {}, {newGrid}},
        // 9. Taken as it stands, a model around the cube: the warning says what is true and where to go.
        {"scale flag 0, model around the cube", writes("in.obj", toObj(huge)), {"in.obj", "3", "0"}, 0,
         {"in.obj: the model's box, from (-2e+29, -2e+29, -2e+29) to (6e+29, 6e+29, 6e+29), reaches outside the unit cube",
          "voxels anywhere inside the cube can be wrong", "--bounds, --voxel-size or --resolution"},
         {"near the cube's faces"}, {newGrid}},
        // 10. The smaller ones.
        {"-- before an input named like an option", writes("-x.obj", kCube), {"--", "-x.obj", "3"}, 0, {"12 triangles and 8 vertices"}, {},
         {{"-x.obj", Holds::unchanged}, newGrid}},
        {"arguments after the third", {}, {"in.obj", "3", "1", "extra", "-j", "2", "more"}, 0,
         {"solidcast: warning: arguments after the third are ignored: 'extra' 'more'"}, {}, {newGrid}},
        {"scale flag 0.5", writes("in.obj", toObj(tetra)), {"in.obj", "3", "0.5"}, 0,
         {"solidcast: warning: the scale flag '0.5' is not a whole number; it counts as 0, so the model is taken as it stands"},
         {"reaches outside"}, {newGrid}},
        {"scale flag yes", writes("in.obj", toObj(tetra)), {"in.obj", "3", "yes"}, 0,
         {"the scale flag 'yes' is not a whole number; it counts as 0"}, {}, {newGrid}},
        {"whole scale flag", {}, {"in.obj", "3", "-2"}, 0, {"12 triangles"}, {"scale flag"}, {newGrid}},
        {"depth missing", {}, {"in.obj"}, 2,
         {"usage: solidcast <obj file> <depth> [0|1 scale input]\n", "solidcast: error: the depth is missing: a whole number from 2 to 12"},
         {"grid resolution"}, {oldGrid}},
        {"permission bits kept", [](const std::string& dir) { chmod((dir + "/output.grid").c_str(), 0640); }, {"in.obj", "3"}, 0,
         {"time to write grid file"}, {}, {{"output.grid", Holds::grid, 8, 0640}}},
        {"NRRD data file with a leading space", {}, {"in.obj", "3", "--nrrd", "-o", " lead.grid"}, 2,
         {"solidcast: error:  lead.grid: a NRRD header cannot name this file as its data file (it starts with a blank)"},
         {"grid resolution"}, {{" lead.grid", Holds::absent}, {" lead.nhdr", Holds::absent}, oldGrid}},
        {"NRRD data file with a %", {}, {"in.obj", "3", "--nrrd", "-o", "p%d.grid"}, 2, {"(it holds a '%')"}, {"grid resolution"},
         {{"p%d.grid", Holds::absent}, {"p%d.nhdr", Holds::absent}}},
        {"NRRD data file named LIST", {}, {"in.obj", "3", "--nrrd", "-o", "LIST"}, 2, {"(it starts with LIST)"}, {"grid resolution"},
         {{"LIST", Holds::absent}, {"LIST.nhdr", Holds::absent}}},
        {"output directory missing", {}, {"in.obj", "3", "-o", "nodir/x.grid"}, 1,
         {"ERROR: Failed to open file nodir/x.grid", "solidcast: error: nodir/x.grid: No such file or directory"}, nothingDone, {oldGrid}},
        {"preview directory missing", {}, {"in.obj", "3", "--preview", "nodir/x.png"}, 1,
         {"solidcast: error: nodir/x.png: No such file or directory"}, nothingDone, {oldGrid}},
        // 11. Written to disk before the rename.
        {"sync", {}, {"in.obj", "3", "--sync"}, 0, {"time to write grid file"}, {}, {newGrid}},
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
        std::vector<std::string> args = c.args;
        const std::string name = dir.substr(dir.find_last_of('/') + 1);
        for (std::string& a : args) {
            if (a.find("{dir}") != std::string::npos) a.replace(a.find("{dir}"), 5, name);
        }
        RunLimits limits;
        limits.addressSpaceBytes = c.addressSpace;
#ifdef SOLIDCAST_ASAN
        if (c.addressSpace >= 0) continue;  // the sanitizer's shadow memory needs more
#endif
        RunResult run = runSolidcast(args, dir, limits);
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

namespace {

// Starts the binary in dir with the three signals at their default action
// (a test runner may ignore SIGHUP) and stderr to errPath; the pid.
pid_t startRun(const std::vector<std::string>& args, const std::string& dir, const std::string& errPath) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
        int null = open("/dev/null", O_WRONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 1);
        dup2(err, 2);
        alarm(120);  // a run that hangs ends instead of stalling the suite
        std::vector<std::string> copy = args;
        std::vector<char*> argv{const_cast<char*>(SOLIDCAST_BINARY)};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(SOLIDCAST_BINARY, argv.data());
        _exit(127);
    }
    return pid;
}

std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : listDirectory(dir)) {
        if (name.find(".partial") != std::string::npos) found.push_back(name);
    }
    return found;
}

}  // namespace

// SIGINT, SIGTERM or SIGHUP while the grid is written: the run's temporary
// goes, the older grid stays, the status says which signal ended the run,
// and the next run writes its grid. Each signal is sent as soon as the
// temporary appears; a run that ends first is tried again, a few times.
TEST(Safety, SignalsWhileWritingLeaveNoTemporary) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/in.obj", toObj(sphereMesh(1.0, 48, 96)));
    writeFile(dir + "/output.grid", kOldGrid);
    const std::vector<std::string> args{"in.obj", "9", "-j", "1"};
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        bool sent = false;
        for (int attempt = 0; attempt < 5 && !sent; ++attempt) {
            pid_t pid = startRun(args, dir, dir + "/err.txt");
            ASSERT_GT(pid, 0);
            int status = 0;
            bool ended = false;
            while (!ended && !sent) {
                if (!temporaries(dir).empty()) {
                    kill(pid, signalNumber);
                    sent = true;
                } else {
                    ended = waitpid(pid, &status, WNOHANG) == pid;
                    usleep(500);
                }
            }
            if (!ended) waitpid(pid, &status, 0);
            if (!sent) {
                writeFile(dir + "/output.grid", kOldGrid);  // it ran through; start again from the older grid
                continue;
            }
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << "status " << status;
            EXPECT_TRUE(temporaries(dir).empty());
            // Unless the signal came after the rename, the older grid is there.
            const std::string now = readFile(dir + "/output.grid");
            EXPECT_TRUE(now == kOldGrid || readGridFile(dir + "/output.grid").valid);
        }
        EXPECT_TRUE(sent) << "no run was caught while writing";
    }
    RunResult last = runSolidcast(args, dir);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(readGridFile(dir + "/output.grid").valid);
    EXPECT_TRUE(temporaries(dir).empty());
}

// A writer cuts the input short while it is read: the run is refused with
// the reason, nothing is written, no SIGBUS. The file is large enough to
// take a while; the moment is moved until a run is caught, a few times.
TEST(Safety, InputThatShrinksWhileReadIsRefused) {
    const std::string dir = makeTempDir();
    std::string chunk;
    for (int i = 0; i < 32768; ++i) chunk += "v 0.123456 0.234567 0.345678\n";
    auto writeInput = [&] {
        FILE* out = fopen((dir + "/in.obj").c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (int i = 0; i < 200; ++i) fwrite(chunk.data(), 1, chunk.size(), out);  // 180 MiB
        fclose(out);
    };
    const std::vector<std::string> args{"in.obj", "2", "-j", "1"};
    const std::string errPath = dir + "/err.txt";
    double delay = 0.05;
    bool caught = false;
    for (int attempt = 0; attempt < 8 && !caught; ++attempt) {
        SCOPED_TRACE(attempt);
        writeInput();
        writeFile(dir + "/output.grid", kOldGrid);
        pid_t pid = startRun(args, dir, errPath);
        ASSERT_GT(pid, 0);
        usleep(static_cast<useconds_t>(delay * 1e6));
        ASSERT_EQ(truncate((dir + "/in.obj").c_str(), 4096), 0);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
        const std::string err = readFile(errPath);
        if (err.find("solidcast: error: in.obj: the file changed while it was read") != std::string::npos) {
            caught = true;
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_EQ(err, "solidcast: error: in.obj: the file changed while it was read\n");
            EXPECT_EQ(readFile(dir + "/output.grid"), kOldGrid);
            EXPECT_TRUE(temporaries(dir).empty());
        } else if (WEXITSTATUS(status) == 0 && err.find("vertices at one point") == std::string::npos) {
            delay /= 2;  // read whole before the cut: cut sooner
        } else {
            delay *= 1.5;  // cut before it was opened, or read as the short file it became: cut later
        }
    }
    EXPECT_TRUE(caught) << "no run was caught while reading";
}
