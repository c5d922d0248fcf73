// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the test suites: temporary directories, files, whole
// runs of the real binary, and small meshes written as OBJ text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"

// Exit status and captured output of one run of the binary.
struct RunResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string out;     // stdout
    std::string err;     // stderr
    double seconds = 0;        // wall-clock time of the run
    long long peakBytes = 0;   // the most memory the run held at once (its peak resident set)
};

// Runs the solidcast binary with args in directory workDir. A fileSizeLimit
// of 0 or more caps the size of any file the run writes (RLIMIT_FSIZE), a
// write failure that can be provoked even as root. A run still going after
// 120 seconds is ended by SIGALRM.
RunResult runSolidcast(const std::vector<std::string>& args, const std::string& workDir,
                       long long fileSizeLimit = -1);

// The console text with every timing ("0.001234s": digits, a point, six
// digits, the unit) replaced by "<time>", so that whole outputs compare as text.
std::string maskTimings(const std::string& text);

// What the child is given before it runs the binary, to stage a fault.
struct RunLimits {
    long long fileSizeBytes = -1;      // RLIMIT_FSIZE, as `ulimit -f`; -1: none
    long long addressSpaceBytes = -1;  // RLIMIT_AS, as `ulimit -v`; -1: none
    int userId = -1;                   // when root, run as this user (-1: stay)
    int alarmSeconds = 120;            // the run is ended by SIGALRM after this long
};

// The same under limits. Status 127 means the binary could not be started.
RunResult runSolidcast(const std::vector<std::string>& args, const std::string& workDir, const RunLimits& limits);

// Starts the binary in workDir without waiting; the pid. Its stdout is
// discarded, its stderr kept for waitSolidcast.
int startSolidcast(const std::vector<std::string>& args, const std::string& workDir);

// Waits for a run that startSolidcast started: its status (-1 when pid is
// no child) and its stderr, so that a failed run shows why.
RunResult waitSolidcast(int pid);

// A fresh empty directory under the system's temporary directory.
std::string makeTempDir();

// Deletes a directory and everything in it (links are removed, not followed).
void removeTree(const std::string& path);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> listDirectory(const std::string& path);

// A grid file split into its header and its voxels; valid only when the
// length matches the header (12 + n^3 bytes).
struct GridFile {
    bool valid = false;
    int32_t header[3] = {0, 0, 0};
    std::vector<unsigned char> voxels;  // voxel (x, y, z) at x + y n + z n^2

    int32_t size() const { return header[0]; }
    unsigned char at(int x, int y, int z) const {
        const size_t n = static_cast<size_t>(header[0]);
        return voxels[static_cast<size_t>(x) + n * (static_cast<size_t>(y) + n * static_cast<size_t>(z))];
    }
};
GridFile readGridFile(const std::string& path);

// A triangle mesh in double precision, 0-based faces.
struct TestMesh {
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<int, 3>> faces;
};

// OBJ text with "%.9g" coordinates and 1-based faces.
std::string toObj(const TestMesh& mesh);

// The "v" and "f" lines of OBJ text (positive indices, polygons fanned from
// their first corner); everything else is skipped.
TestMesh parseObj(const std::string& text);

// An axis-aligned box, faces wound counter-clockwise seen from outside.
TestMesh boxMesh(std::array<double, 3> low, std::array<double, 3> high);

// A UV sphere (rings x segments), counter-clockwise seen from outside.
TestMesh sphereMesh(double radius, int rings, int segments);

// A torus (around x tube quads), counter-clockwise seen from outside.
TestMesh torusMesh(double major, double minor, int around, int tube);

// The same mesh with every face reversed.
TestMesh reversed(TestMesh mesh);

// The same mesh with every vertex moved by f.
template <typename F>
TestMesh transformed(TestMesh mesh, F f) {
    for (auto& v : mesh.vertices) v = f(v);
    return mesh;
}

// Signed enclosed volume, in double precision (positive for outward winding).
double enclosedVolume(const TestMesh& mesh);

// The model mapped as the tool maps a measured box, but in double precision:
// centred on 0.5 with its largest extent scaled to 31/32.
TestMesh normalisedAsMeasured(const TestMesh& mesh);

// The byte a voxel with exact filled fraction f should hold: floor(255 f),
// clamped to 0..255.
int expectedVoxel(double f);

// Whether a voxel byte is what single precision can give for exact fraction f:
// floor(255 f) itself, or one less when 255 f sits within 1e-3 of a whole
// number, where a rounding error of a few units in the last place of f may fall
// either side of it (so 255 or 254 for a full voxel, 127 for a half, 63 or 62
// for a quarter).
bool voxelMatchesExact(int byte, double f);

// Exact filled fraction of voxel (x, y, z) of an n^3 grid over the unit cube
// for the axis-aligned box [low, high].
double boxVoxelFraction(const std::array<double, 3>& low, const std::array<double, 3>& high, int n, int x,
                        int y, int z);

// A convex solid as the intersection of half-spaces normal . p <= offset.
struct HalfSpace {
    std::array<double, 3> normal;
    double offset;
};

// Exact volume of (the intersection of the half-spaces) within the box
// [low, high], in double precision: every bounding plane's face is cut out
// of that plane by all the others and the volume follows from the
// divergence theorem. No two planes may coincide (the solid's with the box's
// included): a shared plane would count its face twice.
double convexVolumeInBox(const std::vector<HalfSpace>& solid, std::array<double, 3> low,
                         std::array<double, 3> high);

// Half-spaces of a closed convex mesh wound outward: one per distinct face
// plane, normals of unit length.
std::vector<HalfSpace> halfSpacesOf(const TestMesh& convexMesh);

// The OBJ text of a mesh read back as the numbers it holds (coordinates
// rounded as "%.9g" wrote them), so that expectations start from what the
// tool reads.
TestMesh asWritten(const TestMesh& mesh);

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

// The context the library suites build in: one for the whole binary, made
// on first use, one thread.
Context* testContext();

// The octree of a fresh run at 2^depth in testContext(): resetPools() (octree/octree.h), no
// overflow flag, grid parameters set, rootNode the first node, meshVolume 0. Lets the library suites pass also
// when the whole binary runs in one process.
void resetOctree(int depth);

// Sign of coefficient k (x, y, xy, z, xz, yz, xyz) in child octant q, written
// out by hand: minus for each of the coefficient's axes along which q is in
// the upper half.
constexpr int kSign[8][7] = {
    {+1, +1, +1, +1, +1, +1, +1}, {-1, +1, -1, +1, -1, +1, -1}, {+1, -1, -1, +1, +1, -1, -1},
    {-1, -1, +1, +1, -1, -1, +1}, {+1, +1, +1, -1, -1, -1, -1}, {-1, +1, -1, -1, +1, -1, +1},
    {+1, -1, -1, -1, -1, +1, +1}, {-1, -1, +1, -1, +1, +1, -1},
};

// The first axis in each coefficient's name: the axis of its flux.
constexpr int kFluxAxis[7] = {0, 1, 0, 2, 0, 1, 0};

// What tests/read_back.py, an independent reader (numpy, nibabel, VTK,
// OpenVDB's or zarr's module), found in a voxel file.
struct ReadBack {
    bool ok = false;
    std::string dtype;
    int shape[3] = {0, 0, 0};
    double spacing[3] = {0, 0, 0}, origin[3] = {0, 0, 0};
    std::string voxels;  // x fastest, little-endian values
    std::string rest;    // the words after the origin: the name and, for vdb, the tree's make-up
    std::string log;
    std::string name() const;  // the data's name, the word after "name" in rest
};

// Runs tests/read_back.py with reader on the file at path.
ReadBack readBack(const std::string& reader, const std::string& path);

// Builds under AddressSanitizer define SOLIDCAST_ASAN (address-space limits
// cannot be tested there).
#if defined(__SANITIZE_ADDRESS__)
#define SOLIDCAST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOLIDCAST_ASAN 1
#endif
#endif
