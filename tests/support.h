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

// --- Library-level helpers ---------------------------------------------------

// The bit pattern of a float, for exact comparisons.
unsigned floatBits(float value);

// Empties both pools as a fresh process has them: first blocks, slot 1 next,
// no failure flags. Older blocks are leaked.
void resetPools();

// The octree of a fresh run at 2^depth: resetPools(), grid parameters set,
// rootNode the first node, meshVolume 0. Lets the library suites pass also
// when the whole binary runs in one process.
void resetOctree(int depth);
