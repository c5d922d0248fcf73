// Helpers shared by the test suites: temporary directories, files, whole
// runs of the real binary, and small meshes written as OBJ text.
#pragma once

#include <array>
#include <string>
#include <vector>

// Exit status and captured output of one run of the binary.
struct RunResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string out;     // stdout
    std::string err;     // stderr
};

// Runs the solidcast binary with args in directory workDir.
RunResult runSolidcast(const std::vector<std::string>& args, const std::string& workDir);

// What the child is given before it runs the binary, to stage a fault.
struct RunLimits {
    unsigned long long fileSizeBytes = 0;      // RLIMIT_FSIZE, as `ulimit -f`; 0: none
    unsigned long long addressSpaceBytes = 0;  // RLIMIT_AS, as `ulimit -v`; 0: none
    int userId = -1;                           // when root, run as this user (-1: stay)
};

// The same under limits. Status 127 means the binary could not be started.
RunResult runSolidcast(const std::vector<std::string>& args, const std::string& workDir, const RunLimits& limits);

// Starts the binary in workDir without waiting, output discarded; the pid.
int startSolidcast(const std::vector<std::string>& args, const std::string& workDir);

// Names in a directory (without . and ..), sorted.
std::vector<std::string> listDirectory(const std::string& path);

// A fresh empty directory under the system's temporary directory.
std::string makeTempDir();

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// A triangle mesh in double precision, 0-based faces.
struct TestMesh {
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<int, 3>> faces;
};

// OBJ text with "%.9g" coordinates and 1-based faces.
std::string toObj(const TestMesh& mesh);

// An axis-aligned box, faces wound counter-clockwise seen from outside.
TestMesh boxMesh(std::array<double, 3> low, std::array<double, 3> high);

// A UV sphere (rings x segments), counter-clockwise seen from outside.
TestMesh sphereMesh(double radius, int rings, int segments);

// A torus (around x tube quads), counter-clockwise seen from outside.
TestMesh torusMesh(double major, double minor, int around, int tube);

// The same mesh with every face reversed.
TestMesh reversed(TestMesh mesh);

// The same triangles with three vertices of their own each, as STL has them.
TestMesh unwelded(const TestMesh& mesh);

// Binary STL: an 80-byte header (header text, padded with zeros), the count,
// then each triangle with a zero normal; coordinates rounded to float.
std::string toBinaryStl(const TestMesh& mesh, const std::string& header = "solidcast test");

// ASCII STL with "%.9g" coordinates, the keywords in upper case if asked.
std::string toAsciiStl(const TestMesh& mesh, bool upperCase = false);

// Runs a shell command line, returning its exit status; stdout goes to *out
// when given. For the outside tools the tests read results with.
int runShell(const std::string& command, std::string* out = nullptr);
