// SPDX-License-Identifier: Apache-2.0
// Mesh input: a mesh file (OBJ, STL, PLY, OFF, glTF, 3MF) -> vertex and
// triangle lists -> the unit cube.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/placement.h"
#include "core/types.h"

// --- Scanning the OBJ text -------------------------------------------------

// Room for a token and its terminating NUL.
constexpr int kTokenCapacity = 112;

// Cuts the next token out of [cursor, end), skipping separators (blank, tab,
// LF, CR) first; a slash ends the token and the rest up to the next separator
// is passed over. Writes the token, NUL-terminated, into token (kTokenCapacity
// bytes) and returns the position of the byte that ended it, or end. A longer
// token is cut to its first kTokenCapacity - 1 characters, the scan still goes
// past all of it, and *cut (when given) says so; *cut is also set when the
// token holds a NUL byte, since the stored text then ends early.
const char* nextToken(const char* cursor, const char* end, char* token, bool* cut = nullptr);

// Converts [-]digits[.digits] exactly as the tool always has: integer part in
// a 32-bit accumulator, fraction as a float sum of digit * 0.1^k. No checks.
float parseDecimal(const char* token);

// Converts a 1-based face index to 0-based. No checks.
int32_t parseIndex(const char* token);

// How a coordinate token fared.
enum class NumberStatus { ok, notANumber, tooLarge, notFinite };

// The checked form the loader uses: parseDecimal's grammar plus a leading '+'
// and an exponent (e or E); at least one digit before the exponent. Text in
// parseDecimal's grammar converts to exactly its bits.
NumberStatus readCoordinate(const char* token, float* value);

// The same grammar read into the double nearest to the decimal (correctly
// rounded), for the grids in the model's units.
NumberStatus readCoordinateExact(const char* token, double* value);

// How a reader stores the coordinates of a grid in the model's units (exact):
// decimals and doubles read in double, correctly rounded, and each stored as
// the float nearest to its difference from point, the model's first vertex
// rounded to float, so that a model far from the origin keeps its shape
// (readers of floats store them as they are, point 0). A float point keeps
// point + stored exact in double, so that the placement's steps round alike
// for any region. Not exact (the unit-cube forms): the coordinates as the
// scan has always read them, point 0. Given (several parts: one origin for
// all): point is the caller's on entry, and a reader stores the differences
// from it rather than setting it; along an axis it stores as it is (binary
// floats) it sets point to 0, and the caller moves those (moveOrigin).
// The float nearest to value, as a double. Through memory: GCC 12's
// vectoriser at -O3 was seen to drop such a round trip for a pair of doubles.
inline double nearestFloat(double value) {
    volatile float rounded = static_cast<float>(value);
    return rounded;
}

struct CoordinateOrigin {
    bool exact = false;
    bool given = false;                 // point set by the caller, not by the reader
    double point[3] = {0.0, 0.0, 0.0};  // set by the reader; add it back to every stored vertex
};

// Nearly every line of a real file is "v X Y Z" with plain decimals or
// "f A B C" with positive indices (maybe with /vt/vn after them). Those are
// read straight from the text by the two readers below, each at the line's
// keyword; anything else, or any doubt, gives null before a thing is stored,
// and the general reader takes the line from its start. So both ways read
// every line alike, bit for bit.

// The first LF or CR in [p, end), or end: where a line that is passed over ends.
const char* findLineEnd(const char* p, const char* end);

// At a 'v': the vertex and the position of the line's end.
const char* readPlainVertexLine(const char* p, const char* end, Vec3* vertex);

// The most corners a face may have to be read the plain way.
constexpr int kPlainCorners = 16;

// A face as readPlainFaceLine found it.
struct PlainFace {
    int32_t index[kPlainCorners];  // 0-based
    int corners;
    int32_t largest;         // the largest 1-based index
    const char* largestAt;   // its first place, when largest > 0
};

// At an 'f': the face and the position of the line's end.
const char* readPlainFaceLine(const char* p, const char* end, PlainFace* face);

// How a face-index token fared.
enum class IndexStatus { ok, notANumber, zero, tooLarge, beforeFirstVertex };

// The checked form of parseIndex: a positive 1-based index, or a negative one
// counting back from the last of the verticesSoFar vertices read.
IndexStatus readFaceIndex(const char* token, int32_t verticesSoFar, int32_t* index);

// --- Lists -------------------------------------------------------------------

// Room for exactly n records, the ones in use kept in order; filledSoon asks
// for huge pages (allocateLarge), for a list that will be filled whole. False
// when the memory cannot be had; the array is then unchanged.
template <typename Record> bool setCapacity(GrowableArray<Record>* array, int32_t n, bool filledSoon = false);

// Appends one record, doubling the room when full. False when out of memory.
template <typename Record> bool append(GrowableArray<Record>* array, const Record& record);

// Frees the room; the array is empty afterwards.
template <typename Record> void freeArray(GrowableArray<Record>* array);

// --- Loading and normalising -------------------------------------------------

// An axis-aligned box.
struct Box {
    Vec3 min, max;
};

// The outcome of a loading stage. Every message has been reported already.
// notPlaced: the grid asked for cannot be placed around this model (too wide).
enum class LoadStatus { ok, failed, outOfMemory, notPlaced };

// --- Readers: one per format, chosen by the reader table ---------------------

// The unit a file says its coordinates are in, when it says one.
struct ModelUnit {
    double millimetres = 0.0;  // one model unit in millimetres; 0: the file does not say
    const char* symbol = "";   // the unit's symbol, as image headers write it: "mm", "m", "um"
};

struct EdgeSketch;

// --parts: how one file is split into parts, and what the split found:
// each triangle's part (from 0) and the parts' names, numbered in order of
// first appearance; triangles before any naming statement form a part
// named defaultName. A part is made by its first triangle: a name,
// material or item that no triangle follows makes none. By object a part is an OBJ o or g name, a glTF node
// that places a mesh, a 3MF build item: each placement of a mesh its own.
enum class PartsMode { none, material, object };

// The most parts one run takes, split and added together: each costs a
// grid of its own and the parts are compared pair by pair, so a few bytes
// a part (an unused usemtl line, a base material) must not add up to more.
constexpr int32_t kMostParts = 10000;

struct MeshParts {
    PartsMode mode = PartsMode::none;
    std::string defaultName;
    std::vector<int32_t> partOfTriangle;
    std::vector<std::string> names;
};

// The bytes of one input file and how messages name it.
struct MeshInput {
    const char* path;           // for messages, and the base of references to other files
    const unsigned char* data;
    uint64_t size;
    bool mapped;                // a read-only file mapping, whose pages may be dropped once read
    bool standardInput;         // read from a pipe: no directory to find other files in
    int32_t threadCount = 1;    // threads the reader may use, >= 1
    // Where a reader of unwelded corners may leave the mesh check's look by
    // position, made while it reads (edge_sketch.h); null: none is asked for.
    EdgeSketch* sketch = nullptr;
    // The bytes a reader whose instances multiply may fill (expandedModelFits);
    // 0: the memory available.
    uint64_t memoryLimit = 0;
    // How the text readers store coordinates; null: as always (not exact).
    CoordinateOrigin* origin = nullptr;
    // --parts: a reader that splits its file (glTF) tags each triangle it
    // stores here; null or mode none: no split.
    MeshParts* parts = nullptr;
};

// One input format. read fills the empty lists, grows bounds (cleared
// beforehand) and sets *unit when the file names one; it refuses with a
// message that names the file and the line or byte offset, leaving the lists
// in any state (the caller empties them).
struct MeshReader {
    const char* name;         // the format's name in messages: "PLY"
    const char* extensions;   // lower-case extensions with their dots, blank-separated: ".ply"
    // True when the bytes carry the format's signature; null: no signature
    // (OBJ, which is taken for text with a v or f statement).
    bool (*recognise)(const unsigned char* data, uint64_t size);
    LoadStatus (*read)(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                       ModelUnit* unit);
};

// Every format, in the order their signatures are tried (OBJ, which has
// none, last).
extern const MeshReader kMeshReaders[];
extern const int kMeshReaderCount;

// The reader for input: the first whose signature the bytes carry, else OBJ
// for text with a v or f statement, else the one the path's extension
// names. Null, after the refusal "not a mesh file this tool reads (it looks
// like ...)" in the report, when none fits.
const MeshReader* chooseReader(const MeshInput& input);

// The readers of each format (each in its own file).
LoadStatus readObjInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                        ModelUnit* unit);
LoadStatus readStlInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                        ModelUnit* unit);
bool isPlyContent(const unsigned char* data, uint64_t size);
LoadStatus readPlyInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                        ModelUnit* unit);
bool isOffContent(const unsigned char* data, uint64_t size);
LoadStatus readOffInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                        ModelUnit* unit);
bool isGlbContent(const unsigned char* data, uint64_t size);
bool isGltfJsonContent(const unsigned char* data, uint64_t size);
LoadStatus readGltfInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                         ModelUnit* unit);
bool isThreeMfContent(const unsigned char* data, uint64_t size);
LoadStatus readThreeMfInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                            ModelUnit* unit);

// --- Helpers the readers share -------------------------------------------------

// Writes [text, text + length) for a message, NUL-terminated, into shown
// (capacity bytes, at least 8) in escapeUnprintable's form, with "..." where
// it had to be cut. Returns shown.
const char* showBytes(const char* text, size_t length, char* shown, size_t capacity);

// For a reader of a model whose instances multiply (glTF nodes, 3MF
// components), checked before it stores any: false after a refusal naming
// path, format and what ("the scene's 4096 mesh instances") when the
// vertices or triangles they hold pass what the lists hold, or their room
// with the extraBytes the reader needs besides passes the memory available
// (or memoryLimit, when it is less).
bool expandedModelFits(const char* path, const char* format, const char* what, double vertices, double triangles,
                       double extraBytes, uint64_t memoryLimit = 0);

// Grows box by v, by the scans' own tests (the first of equal values stays).
inline void growBounds(Box* box, const Vec3& v) {
    if (box->min.x > v.x) box->min.x = v.x;
    if (v.x > box->max.x) box->max.x = v.x;
    if (box->min.y > v.y) box->min.y = v.y;
    if (v.y > box->max.y) box->max.y = v.y;
    if (box->min.z > v.z) box->min.z = v.z;
    if (v.z > box->max.z) box->max.z = v.z;
}

// Joins a box measured over a later stretch of vertices into box, by the
// same tests, so that joining the stretches' boxes in order gives the box
// of one scan of them all.
void joinBounds(Box* box, const Box& later);

// The empty box, before any vertex. Inline, so that a reader's box stays
// in registers through its loop rather than in memory the call could see.
inline void clearBounds(Box* box) {
    box->min = Vec3{INFINITY, INFINITY, INFINITY};
    box->max = Vec3{-INFINITY, -INFINITY, -INFINITY};
}

// OBJ: by usemtl (material) or by o and g (object), each face's fan of
// corners - 2 triangles in file order, as the reader makes them. False,
// with the refusal naming path, when the count differs from the reader's.
bool tagObjParts(const char* path, const unsigned char* data, uint64_t size, int32_t triangleCount, MeshParts* parts);

// How messages name standard input.
constexpr const char* kStandardInputName = "<stdin>";

// Maps the mesh file at path (any format of the reader table; "-" reads
// standard input), fills the (empty) lists, measures the bounding box of
// every vertex, checks that the mesh is closed (warnIfNotClosed), prints the
// load time, file size and counts. phaseStart is the reading taken on entry
// to loading; on return it holds the closing one. Refuses with a message on
// its report anything that is not a well-formed mesh. unit (when given)
// receives the unit the file names; faulty as warnIfNotClosed takes it;
// closed what warnIfNotClosed returns.
LoadStatus readMeshFile(int32_t threadCount, const char* path, VertexList* vertices, TriangleList* triangles,
                       Box* bounds, double* phaseStart, ModelUnit* unit = nullptr, bool* faulty = nullptr,
                       bool* closed = nullptr,
                        CoordinateOrigin* origin = nullptr, MeshParts* parts = nullptr);

// The OBJ scan on text in memory, [text, end): resets bounds, appends to the
// lists, and prints a refusal naming name and the line; on failure the lists
// are left empty. mapped says the text is a read-only file mapping, whose
// pages may be dropped once scanned.
LoadStatus readObjText(int32_t threadCount, const char* name, const char* text, const char* end, VertexList* vertices,
                       TriangleList* triangles, Box* bounds, bool mapped = false, CoordinateOrigin* origin = nullptr);

// What readMeshFile does with the bytes of its mapping, without reserving,
// timing or printing the counts: the reader chosen by chooseReader, then the
// warnings of an empty model and of the mesh check (faulty: as
// warnIfNotClosed takes it). On failure the lists are left empty.
LoadStatus readMeshContent(int32_t threadCount, const char* path, const unsigned char* data, uint64_t size, VertexList* vertices,
                           TriangleList* triangles, Box* bounds, bool mapped = false, ModelUnit* unit = nullptr,
                           bool standardInput = false, bool* faulty = nullptr, bool* closed = nullptr,
                        CoordinateOrigin* origin = nullptr, MeshParts* parts = nullptr);

// True when the mapped bytes are STL rather than OBJ text: they start with
// the word "solid", their length is that of a binary STL file (84 + 50 x the
// count in bytes 80-83), or their first 84 bytes hold a NUL, which text never does.
bool isStlContent(const unsigned char* data, uint64_t size);

// Reads STL bytes into the lists readMeshFile has prepared, growing bounds:
// each facet one triangle of three new vertices, corners in file order (no
// welding). ASCII when the bytes start with "solid" and parse as ASCII STL,
// else binary. Refuses truncated files, wrong counts, non-finite coordinates
// and bad ASCII syntax with a message in the report (FILE:LINE: for ASCII).
LoadStatus readStlContent(int32_t threadCount, const char* path, const unsigned char* data, uint64_t size, VertexList* vertices,
                          TriangleList* triangles, Box* bounds, EdgeSketch* sketch = nullptr,
                          CoordinateOrigin* origin = nullptr);

// What the mesh check found. Edges are matched by their end points' vertex
// numbers; when that leaves an edge unbalanced, by the end points' exact
// positions instead, so that unwelded corners (as in STL) and seams pair up,
// and the counts are those of the match by position. Triangles with two
// corners at one point are left out.
struct MeshCheck {
    int64_t openEdges = 0;           // used by one face only
    int64_t sameDirectionEdges = 0;  // used more than once in the same direction
    int64_t crowdedEdges = 0;        // used by more than two faces
    int64_t unbalancedEdges = 0;     // used a different number of times each way
    int64_t repeatedFaces = 0;       // the same corners in the same turn as an earlier face
};

// Counts the edges of the triangles by use. False when the memory for the
// check cannot be had; *check is then all zero.
bool checkMesh(const VertexList& vertices, const TriangleList& triangles, MeshCheck* check);

// True when the edges very likely all balance by vertex number (each used as
// often in one direction as in the other), by a fingerprint of the edges
// that is exact when they do and wrong otherwise with odds of about 2^-64.
// Uses up to threadCount threads and no memory to speak of.
bool edgesLookBalanced(int32_t threadCount, const TriangleList& triangles);

// True when no edge is used more than once in the same direction, on the
// premise that the edges balance (edgesLookBalanced): then only the edges
// that run from a lower to a higher vertex number need be looked at, each
// against the few others that leave the same vertex. Exact; memory of 16
// bytes a vertex, up to threadCount threads. A mesh with every face twice
// balances, and this is what tells it from a closed one.
bool edgesAreSingle(int32_t threadCount, const TriangleList& triangles, int32_t vertexCount);

// For triangles of three corners of their own (STL): true when every edge,
// end points matched by exact position (-0 as +0), is very likely used once
// each way, degenerate triangles left out. Exact but for a fingerprint like
// edgesLookBalanced's (an unbalanced mesh passes with odds of about 2^-64);
// false may also mean a closed mesh whose edge keys happened to meet, which
// the count then settles. No table of every position: one pass over the
// triangles on up to threadCount threads, then cache-sized buckets of edge
// keys, memory of about 14 bytes a triangle.
bool edgesLookClosedByPosition(int32_t threadCount, const VertexList& vertices, const TriangleList& triangles);

// Runs checkMesh and warns in the report, naming path, when the mesh is not closed
// and consistently oriented (some edge is not used once each way, or faces
// repeat) or when the check could not run. sketch: the look by position a
// reader made of these triangles, when it made one. With faulty given, a
// mesh that is not closed is not warned of: *faulty says so instead, for
// the repair to take it on. True when the check found the mesh closed and
// consistently oriented.
bool warnIfNotClosed(int32_t threadCount, const char* path, const VertexList& vertices, const TriangleList& triangles,
                     const EdgeSketch* sketch = nullptr, bool* faulty = nullptr);

// canonical[v] = the number of v's position among the distinct positions
// (-0 as +0), numbered in order of first appearance. Returns the number of
// distinct positions, or -1 when out of memory.
int32_t weldByPosition(const VertexList& vertices, int32_t* canonical);

// --- Repair: what the check found broken, mended ----------------------------

// --repair: auto mends a mesh the check finds faulty; off leaves it as read.
enum class RepairMode { automatic, off };

// What the repair found and did; every count is of the mesh as read. A mesh
// the check finds closed is not repaired, and its report holds zeros but
// for the components.
struct RepairReport {
    bool repaired = false;             // the check found a fault and the repair ran
    int64_t components = 0;            // patches of faces joined by edges of two faces
    int64_t closedComponents = 0;      // of them, closed before any hole was filled
    int64_t verticesWelded = 0;        // vertices at the exact place of an earlier one
    int64_t facesRepeated = 0;         // copies of a face dropped, opposite pairs included
    int64_t facesOpposite = 0;         // faces dropped as one of a pair in opposite turns
    int64_t facesDegenerate = 0;       // faces dropped for a repeated corner
    int64_t facesFlipped = 0;          // faces turned round
    int64_t holesFilled = 0;           // boundary loops capped
    double holeArea = 0.0;             // the caps' area, model units squared
    int64_t openEdgesLeft = 0;         // edges of one face after the caps
    int32_t virtualFaces = 0;          // the list's last faces: cones that close what stays open
    int64_t emptySheets = 0;           // open patches that, closed, bound nothing (thin sheets: empty grid)
    int64_t overlappingComponents = 0; // closed components that overlap another's inside
    int64_t uncertainVoxels = 0;       // voxels whose value is an estimate
    const char* method = "exact";      // exact, repaired or winding
};

// Loops of up to this many corners are capped by a minimum-area
// triangulation; longer ones only when they lie in one plane (as a fan).
constexpr int32_t kMaxCurvedLoop = 256;

// Mends triangles in place, in this order: corners at one exact position
// welded into the first vertex there; faces with a repeated corner dropped,
// copies of a face (same corners, same turn) dropped but one, both faces of
// a pair with the same corners in opposite turns dropped; each patch of
// faces joined across edges of exactly two faces turned to agree with its
// first face; every boundary loop whose corners each start one boundary
// edge capped (planar loops in their plane, others by kMaxCurvedLoop's
// rule), and what stays open closed by a cone over each connected set of
// its edges from a vertex of its own at their corners' mean (appended to
// the vertices; these faces come last, report->virtualFaces of them); then
// each closed patch that encloses negative volume and lies inside no other
// closed patch turned round. parts, when given, receives the closed parts
// whose boxes overlap. Caps use the loops' own corners, after the faces
// kept, in their order.
// One thread, so the result is the same for any thread count. Works in
// the list itself, beside memory of about 30 bytes a face. False when out
// of memory (the triangles are then in no state to use).
struct OverlapParts;
bool repairMesh(VertexList* vertices, TriangleList* triangles, RepairReport* report,
                OverlapParts* parts = nullptr);

// The closed, outward parts a repair left whose boxes overlap another's:
// their union is the solid, which the sum of their trees is not where two
// surfaces meet (octree's uniteOverlappingParts settles it).
struct OverlapParts {
    int32_t count = 0;
    std::vector<int32_t> partOfFace;  // by triangle of the repaired list: its part, or -1; empty when count is 0
    std::vector<uint8_t> nested;      // by part: a corner of it lies inside another part
};

// The components of a mesh the check found closed, for its report: faces
// joined by shared corners (by exact position when every triangle has
// corners of its own). -1 when out of memory.
int64_t countComponents(const VertexList& vertices, const TriangleList& triangles);

// For a mesh the check finds closed: true when it falls into pieces (by
// shared corners) whose boxes overlap, so that one piece may lie in
// another's inside or repeat it; a single piece costs one pass over the
// triangles. Corners of their own (STL) are not looked at: false.
bool componentsMayOverlap(const VertexList& vertices, const TriangleList& triangles);

// Whether the repair changed what the grid will be: it dropped, turned or
// added a face, or its overlaps or estimates count (welding alone moves no
// corner).
bool repairChanged(const RepairReport& report);

// The summary line of a repair, "welded N vertices, ... N voxels uncertain",
// without the prefix or the newline.
std::string repairSummary(const RepairReport& report);

// --- Parts: several solids in one grid -------------------------------------

// The box of a part's corners.
Box partBox(const VertexList& vertices, const TriangleList& triangles, const PartRange& range);

// How later lies to earlier (their boxes from partBox). Crossing when
// their surfaces meet: a triangle of one meets one of the other (tested in
// double, near misses and touches counted as meeting), the pairs found
// through a grid over the boxes' overlap; but surfaces that only touch
// (in shared planes facing opposite ways, or along edges and corners)
// leave the parts apart unless a point just inside one's faces there lies
// inside the other. Otherwise one lies wholly inside the other or apart,
// as the winding number of one of its corners about the other says.
PartRelation partRelation(const VertexList& vertices, const TriangleList& triangles, const PartRange& earlier,
                          const PartRange& later, const Box& earlierBox, const Box& laterBox);

// A part's name as headers, reports and UTF-8 readers can carry it: each
// byte of a malformed UTF-8 sequence and each control character becomes
// U+FFFD; everything else stays.
std::string partNameText(const std::string& name);

// The map of normaliseMesh, v -> (v - centre) * scale + 0.5 on every axis.
struct UnitCubeMap {
    Vec3 centre;
    float scale;
};

// Maps every vertex in place into the unit cube: centred, largest extent 31/32
// of the cube when fixedBox is null, else the plain map of fixedBox onto it.
// Prints the scaling time and moves phaseStart on. Fails, naming path, when
// the measured box has no finite non-zero extent, or one so large that its
// scale or centre leaves the float range.
LoadStatus normaliseMesh(const char* path, VertexList* vertices, const Box& bounds,
                         const Box* fixedBox, double* phaseStart, UnitCubeMap* map = nullptr);

// The box of the vertices (stored less reference, when given) in the index
// space of an oblique grid's axes (grid.oblique), computed in double and
// rounded outward to floats.
void gridIndexBox(const VertexList& vertices, const Placement& grid, const double* reference, Box* box);

// Maps every vertex in place into the cube of placement: region voxel i
// along an axis becomes cube voxel i + regionOffset, whose faces lie on
// multiples of 2^-cubeDepth. Each coordinate is computed in double and
// rounded once to float, then clamped to [0, 1] (the cube holds the model;
// the clamp only takes back a rounding at its faces). Vertices stored
// relative to reference (CoordinateOrigin) have it added back first, in
// double; a vertex of an oblique grid is then mapped into its index space,
// in double too. Prints the scaling time and moves phaseStart on.
void placeMesh(VertexList* vertices, const Placement& placement, double* phaseStart, const double* reference = nullptr);
