// SPDX-License-Identifier: Apache-2.0
#include "support.h"

#include "app/run.h"
#include "octree/octree.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs only in a forked child. A successful execv never returns, so status 127 marks a failed
// start. _exit skips the exit handlers inherited from the parent, where removeTempDirs would
// otherwise delete directories the parent still uses.
[[noreturn]] void execSolidcast(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string binary = SOLIDCAST_BINARY;
    argv.push_back(binary.data());
    // argv holds pointers into these strings, so binary and copy must stay alive and unchanged
    // until execv.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

// Called between fork and exec, since resource limits and user ids carry over into the new
// program. A limit that cannot be set ends the child with 127, so a test never runs without the
// fault it asked for.
void applyLimits(const RunLimits& limits) {
    if (limits.fileSizeBytes >= 0) {
        // Soft and hard limit get the same value, so an unprivileged program cannot raise it
        // again. The cap also covers the captured stdout and stderr, which are ordinary files.
        rlimit limit{static_cast<rlim_t>(limits.fileSizeBytes), static_cast<rlim_t>(limits.fileSizeBytes)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (limits.addressSpaceBytes >= 0) {
        rlimit limit{static_cast<rlim_t>(limits.addressSpaceBytes), static_cast<rlim_t>(limits.addressSpaceBytes)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (limits.userId >= 0 && geteuid() == 0) {
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group.
        if (setgid(static_cast<gid_t>(limits.userId)) != 0 || setuid(static_cast<uid_t>(limits.userId)) != 0) {
            _exit(127);
        }
    }
}

}  // namespace

// Only the file size differs from the default limits, so the 120-second alarm still applies. A
// limit of 0 is a real cap of no bytes, while -1 sets none.
RunResult runSolidcast(const std::vector<std::string>& args, const std::string& workDir,
                       long long fileSizeLimit) {
    RunLimits limits;
    limits.fileSizeBytes = fileSizeLimit;
    return runSolidcast(args, workDir, limits);
}

namespace {

// Where each started run's stderr goes until waitSolidcast reads it: a file
// per pid, in a directory of the test process's own (outside workDir, whose
// listing tests compare).
std::string& startedErrorDirectory() {
    static std::string directory;
    return directory;
}

// startSolidcast and waitSolidcast must agree on this name. A child's pid stays taken until it is
// waited for, so two unfinished runs cannot share a file.
std::string startedErrorPath(int pid) {
    return startedErrorDirectory() + "/stderr-" + std::to_string(pid);
}

}  // namespace

// The pid is unknown before the fork, so stderr is opened under a temporary name and renamed
// afterwards. A failed fork returns -1. Neither an alarm nor any limit is set here, and each pid
// returned should be passed to waitSolidcast, which reaps the child and removes its stderr file.
int startSolidcast(const std::vector<std::string>& args, const std::string& workDir) {
    if (startedErrorDirectory().empty()) startedErrorDirectory() = makeTempDir();
    // Opened by the parent, so that the file is there under the pid's name
    // before anyone waits for it.
    char pending[4096];
    snprintf(pending, sizeof pending, "%s/pending-XXXXXX", startedErrorDirectory().c_str());
    const int err = mkstemp(pending);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(workDir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // Without a capture file the run still goes ahead, with its stderr discarded.
        dup2(err >= 0 ? err : null, 2);
        execSolidcast(args);
    }
    if (err >= 0) {
        // The child has its own copy of the descriptor, so closing this one does not cut its
        // output off.
        close(err);
        if (pid > 0) {
            // Renaming leaves the child's open descriptor on the same file, so it does not matter
            // whether the child has already written to it.
            rename(pending, startedErrorPath(pid).c_str());
        } else {
            unlink(pending);
        }
    }
    return pid;
}

// Blocks until the child has ended, so its stderr is complete when it is read. If waitpid fails,
// the untouched result keeps status -1.
RunResult waitSolidcast(int pid) {
    RunResult result;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return result;
    // A run killed by SIGKILL (signal 9) gives 128 + 9 = 137, as a shell would report it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::string errPath = startedErrorPath(pid);
    result.err = readFile(errPath);
    unlink(errPath.c_str());
    return result;
}

// Captures output in files rather than pipes, so the parent can simply wait: a child with much
// output never blocks on a full pipe. workDir should be an absolute path, because the child opens
// the files after its chdir while the parent reads them from its own directory.
RunResult runSolidcast(const std::vector<std::string>& args, const std::string& workDir, const RunLimits& limits) {
    std::string outPath = workDir + "/.stdout", errPath = workDir + "/.stderr";
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(workDir.c_str()) != 0) _exit(127);
        // A run that hangs ends by SIGALRM (status 142) instead of stalling
        // the suite; the alarm survives the exec.
        alarm(static_cast<unsigned>(limits.alarmSeconds));
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // Comes after the capture files are opened, since the user switched to may have no right
        // to create files in workDir.
        applyLimits(limits);
        execSolidcast(args);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage would mix in every earlier run
    // the test process waited for.
    wait4(pid, &status, 0, &usage);
    RunResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Linux gives ru_maxrss in kilobytes: 2048 becomes 2097152 bytes.
    result.peakBytes = static_cast<long long>(usage.ru_maxrss) * 1024;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    // Both files go before the return, so a test that lists workDir afterwards sees only what the
    // run left there.
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

// Scans from left to right, taking each run of digits whole. For "0.001234s" j stops at 1 on the
// point and k at 8 on the "s"; 8 - 1 - 1 = 6 decimals, so all nine characters become "<time>".
// "12.5s" has one decimal and is copied unchanged.
std::string maskTimings(const std::string& text) {
    // False past the end of the text, which is what stops the digit loops there.
    auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    std::string masked;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (digit(j)) ++j;
        if (j == i) {
            masked += text[i++];
            continue;
        }
        size_t k = j + 1;
        while (j < text.size() && text[j] == '.' && digit(k)) ++k;
        if (j < text.size() && text[j] == '.' && k - j - 1 == 6 && k < text.size() && text[k] == 's') {
            masked += "<time>";
            i = k + 1;
        } else {
            // Copies only the digits before the point; the point and what follows are looked at
            // afresh in the next rounds.
            masked.append(text, i, j - i);
            i = j;
        }
    }
    return masked;
}

namespace {

// Every directory a test makes is removed when its process ends, whatever
// the test did with it.
std::vector<std::string>& tempDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

void removeTempDirs() {
    for (const std::string& dir : tempDirs()) removeTree(dir);
}

}  // namespace

// Aborts when no directory can be made, so callers need not check the result. The directory is
// registered for removal at exit.
std::string makeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/solidcast-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, zero-terminated copy of
    // the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) abort();
    // Registered once, with the first directory. The call to tempDirs() has by then constructed
    // the static list, so at exit the handler runs before the list is destroyed.
    if (tempDirs().empty()) atexit(removeTempDirs);
    tempDirs().push_back(buffer.data());
    return std::string(buffer.data());
}

void removeTree(const std::string& path) {
    // Children before their directory; a failure to remove one goes on to the rest.
    auto removeOne = [](const char* name, const struct stat*, int, struct FTW*) {
        remove(name);
        return 0;
    };
    // At most 16 directories are held open at once; deeper trees are still walked.
    nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; callers that
// must tell them apart use fileExists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Directories count as well. stat follows links, so a link whose target is gone does not exist
// here.
bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string toObj(const TestMesh& mesh) {
    std::string text;
    char line[128];
    for (const auto& v : mesh.vertices) {
        // Nine significant digits are enough to bring any float back to the same bits when the
        // text is parsed.
        snprintf(line, sizeof line, "v %.9g %.9g %.9g\n", v[0], v[1], v[2]);
        text += line;
    }
    for (const auto& f : mesh.faces) {
        snprintf(line, sizeof line, "f %d %d %d\n", f[0] + 1, f[1] + 1, f[2] + 1);
        text += line;
    }
    return text;
}

TestMesh parseObj(const std::string& text) {
    TestMesh mesh;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "v") {
            std::array<double, 3> v{0, 0, 0};
            words >> v[0] >> v[1] >> v[2];
            mesh.vertices.push_back(v);
        } else if (kind == "f") {
            std::vector<int> corners;
            std::string corner;
            while (words >> corner) corners.push_back(atoi(corner.c_str()) - 1);
            // Corners 0 1 2 3 give the triangles (0, 1, 2) and (0, 2, 3). A face with fewer than
            // three corners adds nothing.
            for (size_t k = 2; k < corners.size(); ++k) mesh.faces.push_back({corners[0], corners[k - 1], corners[k]});
        }
    }
    return mesh;
}

TestMesh boxMesh(std::array<double, 3> low, std::array<double, 3> high) {
    TestMesh mesh;
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of the vertex number choose high over low in x, y and z: vertex 5
        // (binary 101) is at high x, low y, high z. The quads below rely on this numbering.
        mesh.vertices.push_back({(i & 1) ? high[0] : low[0], (i & 2) ? high[1] : low[1], (i & 4) ? high[2] : low[2]});
    }
    // Each quad counter-clockwise seen from outside, split along a diagonal.
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) {
        mesh.faces.push_back({q[0], q[1], q[2]});
        mesh.faces.push_back({q[0], q[2], q[3]});
    }
    return mesh;
}

// Vertices run from the south pole through rings - 1 circles to the north pole, so 4 rings of 8
// segments give 2 + 3 x 8 = 26 vertices and 48 triangles. A closed solid needs at least 2 rings
// and 3 segments.
TestMesh sphereMesh(double radius, int rings, int segments) {
    TestMesh mesh;
    const double pi = 3.14159265358979323846;
    mesh.vertices.push_back({0, 0, -radius});
    for (int r = 1; r < rings; ++r) {
        // The latitude, from -pi/2 to pi/2. The poles are left out of this loop so that each is a
        // single shared vertex rather than a circle of coinciding ones.
        double theta = pi * r / rings - pi / 2;
        for (int s = 0; s < segments; ++s) {
            double phi = 2 * pi * s / segments;
            mesh.vertices.push_back(
                {radius * std::cos(theta) * std::cos(phi), radius * std::cos(theta) * std::sin(phi), radius * std::sin(theta)});
        }
    }
    mesh.vertices.push_back({0, 0, radius});
    const int top = static_cast<int>(mesh.vertices.size()) - 1;
    // Vertex number of segment s on circle r, counted from 1. The remainder joins the last segment
    // to the first: with 8 segments, ring(2, 8) is ring(2, 0) = 9, so the seam shares its
    // vertices.
    auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) mesh.faces.push_back({0, ring(1, s + 1), ring(1, s)});
    for (int r = 1; r + 1 < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            mesh.faces.push_back({ring(r, s), ring(r, s + 1), ring(r + 1, s + 1)});
            mesh.faces.push_back({ring(r, s), ring(r + 1, s + 1), ring(r + 1, s)});
        }
    }
    // The circle is walked in the opposite direction to the bottom cap, which keeps both caps
    // facing outward.
    for (int s = 0; s < segments; ++s) mesh.faces.push_back({top, ring(rings - 1, s), ring(rings - 1, s + 1)});
    return mesh;
}

// major must exceed minor, or the tube would run through itself at the centre and enclose no plain
// volume.
TestMesh torusMesh(double major, double minor, int around, int tube) {
    TestMesh mesh;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < around; ++i) {
        for (int j = 0; j < tube; ++j) {
            double u = 2 * pi * i / around, v = 2 * pi * j / tube;
            double ring = major + minor * std::cos(v);
            mesh.vertices.push_back({ring * std::cos(u), ring * std::sin(u), minor * std::sin(v)});
        }
    }
    for (int i = 0; i < around; ++i) {
        for (int j = 0; j < tube; ++j) {
            // Both directions wrap, which closes the surface without duplicate vertices. With
            // around 4 and tube 3, the quad at i = 3, j = 2 has corners 11, 2, 0 and 9.
            int a = i * tube + j, b = ((i + 1) % around) * tube + j;
            int c = ((i + 1) % around) * tube + (j + 1) % tube, d = i * tube + (j + 1) % tube;
            mesh.faces.push_back({a, b, c});
            mesh.faces.push_back({a, c, d});
        }
    }
    return mesh;
}

TestMesh reversed(TestMesh mesh) {
    // Swapping two corners turns the winding round, so enclosedVolume changes its sign.
    for (auto& f : mesh.faces) std::swap(f[1], f[2]);
    return mesh;
}

std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    // readdir gives names in no fixed order; sorting lets tests compare whole listings.
    std::sort(names.begin(), names.end());
    return names;
}

// A file too short for a header leaves it zero; one rejected later keeps its header for the test
// to look at, with valid false and no voxels.
GridFile readGridFile(const std::string& path) {
    GridFile grid;
    std::string bytes = readFile(path);
    if (bytes.size() < 12) return grid;
    for (int i = 0; i < 3; ++i) {
        uint32_t value = 0;
        // The header is little-endian, put together from the highest byte down: 00 01 00 00 gives
        // 256. The cast keeps bytes of 128 and over from being sign-extended.
        for (int b = 3; b >= 0; --b) value = (value << 8) | static_cast<unsigned char>(bytes[4 * i + b]);
        grid.header[i] = static_cast<int32_t>(value);
    }
    const long long n = grid.header[0];
    // Only cubes pass, and the bound on n is checked before n is cubed for the length test. A grid
    // of n = 2 must be 8 + 12 = 20 bytes long.
    if (n <= 0 || n > 1024 || grid.header[1] != n || grid.header[2] != n) return grid;
    if (static_cast<long long>(bytes.size()) != n * n * n + 12) return grid;
    grid.voxels.assign(bytes.begin() + 12, bytes.end());
    grid.valid = true;
    return grid;
}

// Each triangle spans a tetrahedron with the origin, of signed volume a . (b x c) / 6. In a closed
// mesh the parts outside the solid cancel, so the position of the origin does not matter.
double enclosedVolume(const TestMesh& mesh) {
    double sum = 0.0;
    for (const auto& f : mesh.faces) {
        const auto& a = mesh.vertices[f[0]];
        const auto& b = mesh.vertices[f[1]];
        const auto& c = mesh.vertices[f[2]];
        sum += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
               a[2] * (b[0] * c[1] - b[1] * c[0]);
    }
    return sum / 6.0;
}

TestMesh normalisedAsMeasured(const TestMesh& mesh) {
    std::array<double, 3> low{1e300, 1e300, 1e300}, high{-1e300, -1e300, -1e300};
    for (const auto& v : mesh.vertices) {
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], v[a]);
            high[a] = std::max(high[a], v[a]);
        }
    }
    double largest = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    // One scale for all three axes keeps the proportions. A box from -1 to 1 has extent 2 and
    // scale 31/64, so it ends up between 1/64 and 63/64. The largest extent must not be zero.
    double scale = 31.0 / (32.0 * largest);
    return transformed(mesh, [&](std::array<double, 3> v) {
        for (int a = 0; a < 3; ++a) v[a] = (v[a] - (low[a] + high[a]) / 2) * scale + 0.5;
        return v;
    });
}

int expectedVoxel(double f) {
    double scaled = std::floor(255.0 * f);
    return scaled < 0 ? 0 : scaled > 255 ? 255 : static_cast<int>(scaled);
}

bool voxelMatchesExact(int byte, double f) {
    int expected = expectedVoxel(f);
    if (byte == expected) return true;
    double scaled = 255.0 * f;
    // For f = 0.2 the product is 51, so 50 passes as well; for f = 0.5 it is 127.5, far from a
    // whole number, and only 127 passes.
    bool nearWhole = std::fabs(scaled - std::round(scaled)) < 1e-3;
    return nearWhole && expected > 0 && byte == expected - 1;
}

double boxVoxelFraction(const std::array<double, 3>& low, const std::array<double, 3>& high, int n, int x,
                        int y, int z) {
    const int at[3] = {x, y, z};
    double fraction = 1.0;
    for (int a = 0; a < 3; ++a) {
        double from = std::max(low[a], double(at[a]) / n), to = std::min(high[a], double(at[a] + 1) / n);
        // The overlap along one axis as a share of the voxel's width 1/n; a voxel beside the box
        // gets 0. With n = 4 and a box starting at 0.3, voxel 1 covers 0.25 to 0.5 and gives 0.2 x
        // 4 = 0.8.
        fraction *= std::max(0.0, to - from) * n;
    }
    return fraction;
}

namespace {

using Point = std::array<double, 3>;

double dot(const Point& a, const Point& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Point cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Keeps the part of a planar polygon where normal . p <= offset.
std::vector<Point> clipPolygon(const std::vector<Point>& polygon, const HalfSpace& h) {
    std::vector<Point> out;
    const size_t n = polygon.size();
    for (size_t i = 0; i < n; ++i) {
        const Point& p = polygon[i];
        const Point& q = polygon[(i + 1) % n];
        double dp = dot(h.normal, p) - h.offset, dq = dot(h.normal, q) - h.offset;
        if (dp <= 0) out.push_back(p);
        // The strict comparisons leave out an end lying exactly on the plane, which the line above
        // already keeps, so no corner is added twice. They also make dp - dq nonzero: dp = -1 and
        // dq = 3 give t = 0.25.
        if ((dp < 0 && dq > 0) || (dp > 0 && dq < 0)) {
            double t = dp / (dp - dq);
            out.push_back({p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t, p[2] + (q[2] - p[2]) * t});
        }
    }
    return out;
}

}  // namespace

double convexVolumeInBox(const std::vector<HalfSpace>& solid, std::array<double, 3> low,
                         std::array<double, 3> high) {
    std::vector<HalfSpace> planes;
    for (const HalfSpace& h : solid) {
        double length = std::sqrt(dot(h.normal, h.normal));
        // With a unit normal the offset is a true distance, as the volume sum needs: normal (0, 0,
        // 2) with offset 1 becomes (0, 0, 1) with 0.5.
        HalfSpace unit{{h.normal[0] / length, h.normal[1] / length, h.normal[2] / length}, h.offset / length};
        // A plane with the whole box on its inner side neither bounds nor cuts.
        bool cuts = false;
        // Testing the eight corners is enough, because the box is convex: if all of them are
        // inside the half-space, so is the whole box.
        for (int k = 0; k < 8 && !cuts; ++k) {
            Point corner{(k & 1) ? high[0] : low[0], (k & 2) ? high[1] : low[1], (k & 4) ? high[2] : low[2]};
            cuts = dot(unit.normal, corner) > unit.offset;
        }
        if (cuts) planes.push_back(unit);
    }
    // The box itself becomes six more half-spaces, the lower sides written as -x <= -low.
    for (int a = 0; a < 3; ++a) {
        Point n{0, 0, 0};
        n[a] = 1;
        planes.push_back({n, high[a]});
        n[a] = -1;
        planes.push_back({n, -low[a]});
    }
    // Volume = 1/3 sum over faces of (signed distance of the face's plane from
    // the origin) x (face area); the origin is put at the box's centre.
    Point centre{(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2};
    double volume = 0;
    for (size_t i = 0; i < planes.size(); ++i) {
        const Point& n = planes[i].normal;
        // Negative when the centre lies outside this half-space; the face then takes volume away,
        // as the signed sum requires.
        double distance = planes[i].offset - dot(n, centre);
        Point onPlane{centre[0] + n[0] * distance, centre[1] + n[1] * distance, centre[2] + n[2] * distance};
        // Any axis not nearly parallel to n will do; otherwise the cross product would be close to
        // zero and u could not be normalised.
        Point helper = std::fabs(n[0]) < 0.9 ? Point{1, 0, 0} : Point{0, 1, 0};
        Point u = cross(n, helper);
        double ul = std::sqrt(dot(u, u));
        for (double& c : u) c /= ul;
        Point v = cross(n, u);
        // The starting square must cover the plane's whole cut through the box, which holds while
        // half the box's diagonal is at most 16.
        const double r = 16.0;
        std::vector<Point> face;
        for (int k = 0; k < 4; ++k) {
            double su = (k == 0 || k == 3) ? -r : r, sv = (k < 2) ? -r : r;
            face.push_back({onPlane[0] + u[0] * su + v[0] * sv, onPlane[1] + u[1] * su + v[1] * sv,
                            onPlane[2] + u[2] * su + v[2] * sv});
        }
        for (size_t j = 0; j < planes.size() && !face.empty(); ++j) {
            if (j != i) face = clipPolygon(face, planes[j]);
        }
        // Clipped to nothing, or to a point or an edge: this plane has no face on the solid.
        if (face.size() < 3) continue;
        Point area{0, 0, 0};
        for (size_t k = 0; k < face.size(); ++k) {
            // Over a closed loop these cross products add up to a vector perpendicular to the face
            // and twice its area long, wherever the origin is.
            Point c = cross(face[k], face[(k + 1) % face.size()]);
            for (int a = 0; a < 3; ++a) area[a] += c[a];
        }
        // Halved for the area, then a third for the volume. A unit cube has six faces at distance
        // 0.5 with area 1: 6 x 0.5 / 3 = 1.
        volume += distance * std::sqrt(dot(area, area)) / 2 / 3;
    }
    return volume;
}

std::vector<HalfSpace> halfSpacesOf(const TestMesh& convexMesh) {
    std::vector<HalfSpace> result;
    for (const auto& f : convexMesh.faces) {
        const Point& a = convexMesh.vertices[f[0]];
        const Point& b = convexMesh.vertices[f[1]];
        const Point& c = convexMesh.vertices[f[2]];
        Point n = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
        double length = std::sqrt(dot(n, n));
        // A triangle without area has no plane, and its normal could not be normalised.
        if (length == 0) continue;
        for (double& x : n) x /= length;
        HalfSpace h{n, dot(n, a)};
        // The triangles of one flat face give one plane; a plane counted twice
        // would count its face twice.
        bool seen = false;
        for (const HalfSpace& other : result) {
            // Needs the same direction and the same offset, so the opposite sides of a box, whose
            // normals have product -1, stay apart. The 12 triangles of boxMesh give 6 half-spaces.
            seen = seen || (dot(other.normal, h.normal) > 1 - 1e-12 && std::fabs(other.offset - h.offset) < 1e-12);
        }
        if (!seen) result.push_back(h);
    }
    return result;
}

TestMesh asWritten(const TestMesh& mesh) {
    return transformed(mesh, [](std::array<double, 3> v) {
        for (double& c : v) {
            char text[64];
            // Must stay the format toObj prints with, or expectations would start from other
            // numbers than the tool reads.
            snprintf(text, sizeof text, "%.9g", c);
            c = strtod(text, nullptr);
        }
        return v;
    });
}

TestMesh unwelded(const TestMesh& mesh) {
    TestMesh result;
    for (const auto& f : mesh.faces) {
        int first = static_cast<int>(result.vertices.size());
        for (int corner : f) result.vertices.push_back(mesh.vertices[corner]);
        result.faces.push_back({first, first + 1, first + 2});
    }
    return result;
}

// The result is 84 + 50 bytes per triangle, so a box of 12 triangles takes 684.
std::string toBinaryStl(const TestMesh& mesh, const std::string& header) {
    std::string bytes(80, '\0');
    // Replaces as many bytes as it inserts, so the header stays exactly 80 long and a longer text
    // is cut.
    bytes.replace(0, header.size() < 80 ? header.size() : 80, header.substr(0, 80));
    auto put32 = [&bytes](uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    auto putFloat = [&put32](double value) {
        float f = static_cast<float>(value);
        uint32_t bits;
        memcpy(&bits, &f, 4);
        put32(bits);
    };
    put32(static_cast<uint32_t>(mesh.faces.size()));
    for (const auto& f : mesh.faces) {
        for (int i = 0; i < 3; ++i) putFloat(0.0);
        for (int corner : f) {
            for (int axis = 0; axis < 3; ++axis) putFloat(mesh.vertices[corner][axis]);
        }
        // The two-byte attribute field that ends each triangle record, left at zero.
        bytes.push_back('\0');
        bytes.push_back('\0');
    }
    return bytes;
}

std::string toAsciiStl(const TestMesh& mesh, bool upperCase) {
    auto word = [upperCase](std::string text) {
        if (upperCase) {
            // toupper is undefined for negative values, which a plain char may hold; hence the
            // cast to unsigned char.
            for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        return text;
    };
    std::string text = word("solid") + " test mesh\n";
    char line[160];
    for (const auto& f : mesh.faces) {
        text += "  " + word("facet normal") + " 0 0 0\n    " + word("outer loop") + "\n";
        for (int corner : f) {
            const auto& v = mesh.vertices[corner];
            snprintf(line, sizeof line, "      %s %.9g %.9g %.9g\n", word("vertex").c_str(), v[0], v[1], v[2]);
            text += line;
        }
        text += "    " + word("endloop") + "\n  " + word("endfacet") + "\n";
    }
    text += word("endsolid") + " test mesh\n";
    return text;
}

// Reads the pipe to its end before pclose, even when out is null, so the command never stalls or
// dies on an unread pipe. stderr is not captured unless the command redirects it. Returns -1 if
// the pipe cannot be opened.
int runShell(const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    int status = pclose(pipe);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Unlike ==, comparing bits tells 0.0 from -0.0 (0x80000000) and lets a NaN equal itself.
unsigned floatBits(float value) {
    unsigned bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

Context* testContext() {
    static Context* const context = createContext(1);
    return context;
}

// The suites share one context, so what an earlier test left in it must be cleared first. The
// pools are reset before allocateNode, or the root would not be the first node.
void resetOctree(int depth) {
    resetPools(testContext());
    testContext()->polygonOverflowed = false;
    placeCube(testContext(), depth);
    NodeRef ref;
    testContext()->rootNode = allocateNode(testContext(), &ref);
    testContext()->meshVolume = 0.0f;
}

// Returns the word after the first "name", or an empty string if there is none or nothing follows
// it.
std::string ReadBack::name() const {
    std::istringstream words(rest);
    std::string word, value;
    while (words >> word) {
        if (word == "name" && words >> value) return value;
    }
    return "";
}

// If the script fails, ok stays false and log holds its messages. The paths are put in single
// quotes for the shell, so spaces are fine but a path must not contain a single quote itself.
ReadBack readBack(const std::string& reader, const std::string& path) {
    ReadBack result;
    const std::string out = path + ".readback";
    const std::string script = std::string(SOLIDCAST_SOURCE_DIR) + "/tests/read_back.py";
    if (runShell(std::string(SOLIDCAST_PYTHON) + " '" + script + "' " + reader + " '" + path + "' '" + out + "' 2>&1",
                 &result.log) != 0) {
        return result;
    }
    std::istringstream line(result.log);
    std::string word;
    // The script's first line alternates labels with values; each label is read into word and
    // dropped, so the order of the fields here must match what the script prints.
    line >> word >> result.dtype >> word >> result.shape[0] >> result.shape[1] >> result.shape[2] >> word >>
        result.spacing[0] >> result.spacing[1] >> result.spacing[2] >> word >> result.origin[0] >> result.origin[1] >>
        result.origin[2];
    std::getline(line, result.rest);
    result.voxels = readFile(out);
    // A stream that has failed once stays failed, so this one check covers every field read above.
    result.ok = !line.fail();
    return result;
}
