#include "support.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void execSolidcast(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string binary = SOLIDCAST_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
}

void applyLimits(const RunLimits& limits) {
    if (limits.fileSizeBytes != 0) {
        rlimit limit{limits.fileSizeBytes, limits.fileSizeBytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (limits.addressSpaceBytes != 0) {
        rlimit limit{limits.addressSpaceBytes, limits.addressSpaceBytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (limits.userId >= 0 && geteuid() == 0) {
        if (setgid(static_cast<gid_t>(limits.userId)) != 0 || setuid(static_cast<uid_t>(limits.userId)) != 0) {
            _exit(127);
        }
    }
}

}  // namespace

RunResult runSolidcast(const std::vector<std::string>& args, const std::string& workDir) {
    return runSolidcast(args, workDir, RunLimits{});
}

int startSolidcast(const std::vector<std::string>& args, const std::string& workDir) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(workDir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execSolidcast(args);
    }
    return pid;
}

std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(path.c_str())) {
        while (dirent* entry = readdir(listing)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

RunResult runSolidcast(const std::vector<std::string>& args, const std::string& workDir, const RunLimits& limits) {
    std::string outPath = workDir + "/.stdout", errPath = workDir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(workDir.c_str()) != 0) _exit(127);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(out, 1);
        dup2(err, 2);
        applyLimits(limits);
        execSolidcast(args);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

std::string makeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/solidcast-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) abort();
    return std::string(buffer.data());
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string toObj(const TestMesh& mesh) {
    std::string text;
    char line[128];
    for (const auto& v : mesh.vertices) {
        snprintf(line, sizeof line, "v %.9g %.9g %.9g\n", v[0], v[1], v[2]);
        text += line;
    }
    for (const auto& f : mesh.faces) {
        snprintf(line, sizeof line, "f %d %d %d\n", f[0] + 1, f[1] + 1, f[2] + 1);
        text += line;
    }
    return text;
}

TestMesh boxMesh(std::array<double, 3> low, std::array<double, 3> high) {
    TestMesh mesh;
    for (int i = 0; i < 8; ++i) {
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

TestMesh sphereMesh(double radius, int rings, int segments) {
    TestMesh mesh;
    const double pi = 3.14159265358979323846;
    mesh.vertices.push_back({0, 0, -radius});
    for (int r = 1; r < rings; ++r) {
        double theta = pi * r / rings - pi / 2;
        for (int s = 0; s < segments; ++s) {
            double phi = 2 * pi * s / segments;
            mesh.vertices.push_back(
                {radius * std::cos(theta) * std::cos(phi), radius * std::cos(theta) * std::sin(phi), radius * std::sin(theta)});
        }
    }
    mesh.vertices.push_back({0, 0, radius});
    const int top = static_cast<int>(mesh.vertices.size()) - 1;
    auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) mesh.faces.push_back({0, ring(1, s + 1), ring(1, s)});
    for (int r = 1; r + 1 < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            mesh.faces.push_back({ring(r, s), ring(r, s + 1), ring(r + 1, s + 1)});
            mesh.faces.push_back({ring(r, s), ring(r + 1, s + 1), ring(r + 1, s)});
        }
    }
    for (int s = 0; s < segments; ++s) mesh.faces.push_back({top, ring(rings - 1, s), ring(rings - 1, s + 1)});
    return mesh;
}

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
            int a = i * tube + j, b = ((i + 1) % around) * tube + j;
            int c = ((i + 1) % around) * tube + (j + 1) % tube, d = i * tube + (j + 1) % tube;
            mesh.faces.push_back({a, b, c});
            mesh.faces.push_back({a, c, d});
        }
    }
    return mesh;
}

TestMesh reversed(TestMesh mesh) {
    for (auto& f : mesh.faces) std::swap(f[1], f[2]);
    return mesh;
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

std::string toBinaryStl(const TestMesh& mesh, const std::string& header) {
    std::string bytes(80, '\0');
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
        bytes.push_back('\0');
        bytes.push_back('\0');
    }
    return bytes;
}

std::string toAsciiStl(const TestMesh& mesh, bool upperCase) {
    auto word = [upperCase](std::string text) {
        if (upperCase) {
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
