// SPDX-License-Identifier: Apache-2.0
// Wavelet octree construction: pools -> polygon splitting -> coefficient
// kernel -> triangle insertion. Builds the sparse tree of Haar detail
// coefficients under the context's rootNode and the enclosed volume meshVolume.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.h"
#include "core/types.h"

// --- Pools (the context's nodePool and leafPool) -----------------------------

// Gives each pool of the context its first block with slot 1 next (slot 0 of
// block 0 stays unused so that NodeRef 0 can mean "no child"); createContext
// calls it.
void initPools(Context* context);

// Frees every block but the first and starts both pools afresh as initPools
// leaves them, clearing poolsExhausted: every entry handed out so far,
// rootNode included, is gone. Lets a harness that builds many trees in one
// context keep its memory bounded.
void resetPools(Context* context);

// Takes the next entry of a pool, cleared; *ref receives its NodeRef.
OctreeNode* allocateNode(Context* context, NodeRef* ref);
OctreeLeaf* allocateLeaf(Context* context, NodeRef* ref);

// Gives the context a fresh root cell, the tree's start: the one writer of
// rootNode. poolsExhausted tells whether it could be had.
void allocateRoot(Context* context);

// Looks a non-zero NodeRef up in its pool.
inline OctreeNode* resolveNode(const Context* context, NodeRef ref) {
    return context->nodePool.blocks[ref & 0xFFFFu] + (ref >> 16);
}
inline OctreeLeaf* resolveLeaf(const Context* context, NodeRef ref) {
    return context->leafPool.blocks[ref & 0xFFFFu] + (ref >> 16);
}

// The child of parent at octant code, made on first use.
OctreeNode* getOrCreateChildNode(Context* context, OctreeNode* parent, int code);
OctreeLeaf* getOrCreateChildLeaf(Context* context, OctreeNode* parent, int code);

// From beginPoolWork to endPoolWork the calling thread takes entries of the
// context from blocks of its own, so that threads building disjoint subtrees
// never share a block. NodeRefs keep their meaning; only the layout differs.
void beginPoolWork(Context* context);
void endPoolWork(Context* context);

// Number of entries handed out so far (the scratch entry aside); counts a
// worker's entries once it has ended its work.
int64_t nodesMade(Context* context);
int64_t leavesMade(Context* context);

// --- Polygon splitting -------------------------------------------------------

// The two axes other than axis, in increasing order.
extern const int otherAxes[3][2];

// One Sutherland-Hodgman pass along the plane coord[axis] = 1: low gets the part
// below it as it stands, high the part at or above it moved by -1 along axis.
void splitPolygonAtPlane(Context* context, const Polygon& input, int axis, Polygon* low, Polygon* high);

// Eight pieces of a polygon, indexed by octant code.
struct OctantPieces {
    Polygon piece[8];
};

// Doubles polygon in place (its coordinates are consumed) and cuts it along
// the three midplanes; each non-empty piece is in its child's coordinates.
void splitPolygonIntoOctants(Context* context, Polygon* polygon, OctantPieces* pieces);

// Both set the context's polygonOverflowed when a piece would have outgrown
// kPolygonCapacity.

// --- Coefficient kernel ------------------------------------------------------

// Slopes (+-1/48) and offsets (0, +-1/16) of the closed form, by octant bits.
extern const float kSlope1[2], kOffset1[2];
extern const float kSlope2[4], kOffset2[4];
extern const float kSlope3[8], kOffset3[8];

// Adds the contribution of triangle ABC, given in the coordinates of child q,
// to the seven coefficients of the cell being left.
void addTriangleCoefficients(float* coefficients, int q, const Vec3& a, const Vec3& b, const Vec3& c);

// The same for a polygon, as the fan from its first vertex.
void addPolygonCoefficients(float* coefficients, int q, const Polygon& polygon);

// --- Insertion and build pass ------------------------------------------------

// Octant code of a point: bit set where the coordinate is not below 0.5.
inline int octantOf(const Vec3& v) {
    return (v.x < 0.5f ? 0 : 1) | (v.y < 0.5f ? 0 : 2) | (v.z < 0.5f ? 0 : 4);
}

// A cell's place among the 2^level x 2^level x 2^level cells of its level.
struct CellIndex {
    int32_t x, y, z;
};

// Whether a cell meets the region written (region.first, region.count). When
// region.pruned, the build adds a piece to the cell that it enters only if
// that cell meets the region: its parent's coefficients get the piece all
// the same, and the cell is neither made nor descended otherwise. With
// regionByLevel the region is the one of the cell's level.
bool cellMeetsRegion(const Context* context, int32_t level, const CellIndex& cell);

// The regions of the tree levels (octree/level_regions.cpp), for outputs
// whose coarser levels cover other slabs than the finest: cleared, widened
// by each output level's voxels low..high (exclusive, in the cube's finest
// voxels), then settled: built by level unless every one is the whole cube.
void clearLevelRegions(Context* context);
void addLevelRegion(Context* context, int32_t level, const int32_t* low, const int32_t* high);
void settleLevelRegions(Context* context);

// Pushes one triangle (count 3) down from the root at level 0; overwrites it.
void insertTriangle(Context* context, OctreeNode* root, Polygon* triangle);

// Carries a polygon down while it stays in one octant, then splits it.
void descendPolygon(Context* context, OctreeNode* node, Polygon* polygon, int32_t level, CellIndex cell);

// Cuts a polygon at the node's midplanes, adds every piece to the node and
// carries it on down, in octant order 0, 4, 2, 6, 1, 5, 3, 7.
void splitAtNode(Context* context, OctreeNode* node, Polygon* polygon, int32_t level, CellIndex cell);

// Adds a polygon's contributions to a leaf's 2x2x2 voxels, and sets the
// leaf's kCrossedVoxels bit of each voxel whose inside a piece crosses (the
// descent sets a node's bits likewise for its children).
void accumulateLeaf(Context* context, OctreeLeaf* leaf, Polygon* polygon);

// Inserts every triangle in list order and sets meshVolume (1/6 of the summed
// triple products). Prints the build time and moves phaseStart on. False when
// the pools ran out of memory (the error is reported).
bool buildTree(Context* context, const VertexList& vertices, const TriangleList& triangles, double* phaseStart);

// Negates meshVolume and every coefficient in the pools: the tree of the same
// surface with its winding reversed.
void reverseOrientation(Context* context);

// --- Several parts in one walk -------------------------------------------------

// The trees of several parts on the context's pools, one root each: part p's
// triangles are [partFirst[p], partFirst[p + 1]) of the list. A cell has a
// node in part p's tree only where p's pieces reach it, so the cells of one
// place in every tree, walked together (synthesiseParts), are one tree whose
// cells carry the coefficients of the parts whose surfaces cross them.
struct Forest {
    int32_t parts;
    const int32_t* partFirst;  // parts + 1 ascending triangle numbers, the last the list's count
    OctreeNode* const* roots;  // parts roots, each a fresh node
    float* volumes;            // receives each part's root average, as meshVolume
};

// Inserts every triangle in list order into its part's tree in one pass (one
// split of the work over threads for all parts), each part's coefficients
// and volume the same floats as buildTree gives the part alone. Prints the
// build time once and moves phaseStart on. False when out of memory or
// interrupted (the error is reported).
bool buildForest(Context* context, const VertexList& vertices, const TriangleList& triangles, const Forest& forest,
                 double* phaseStart);

// Negates *volume and every coefficient of the tree under root.
void reverseTreeOrientation(Context* context, OctreeNode* root, float* volume);

// --- Trees under a scattered set of voxels (octree/sub_cells.cpp) ------------

// Trees built three levels finer than the grid under the voxels that
// several parts' surfaces cross give each such voxel kSubCells sub-cells.
constexpr int32_t kSubLevels = 3;
constexpr int32_t kSubCells = 1 << (3 * kSubLevels);

// A cell's place as octant codes from the root, three bits a level: cells
// of one level sort in the order a depth-first walk meets them.
inline uint64_t mortonCode(uint32_t x, uint32_t y, uint32_t z, int32_t levels) {
    uint64_t code = 0;
    for (int32_t b = levels - 1; b >= 0; --b) {
        code = code << 3 | ((x >> b) & 1u) | (((y >> b) & 1u) << 1) | (((z >> b) & 1u) << 2);
    }
    return code;
}

// The octant a voxel's path takes below a cell 2^(shift+1) voxels a side:
// bit shift of each coordinate, x in the lowest bit.
inline int octantToward(uint32_t x, uint32_t y, uint32_t z, int32_t shift) {
    return static_cast<int>(((x >> shift) & 1u) | (((y >> shift) & 1u) << 1) | (((z >> shift) & 1u) << 2));
}

// A sorted set of voxels of level voxelLevel, by mortonCode.
struct VoxelSet {
    const std::vector<uint64_t>* voxels;
    int32_t voxelLevel;
};

// The context's cellFilter for a VoxelSet (data): the cells above, at and below its voxels.
bool keepsVoxelCell(const void* data, int32_t level, int32_t x, int32_t y, int32_t z);

// The tree of list in a context of its own, its console line held back and
// dropped (dropLines) or going where the caller holds them (several of
// these may run at once). False when out of memory.
bool buildTreeOf(Context* context, const VertexList& vertices, std::vector<Triangle>& list, bool dropLines);

// buildTreeOf, its console line held back and dropped.
bool buildTreeQuietly(Context* scratch, const VertexList& vertices, std::vector<Triangle>& list);

// The grid parameters of a cube 2^depth voxels a side, the whole cube the
// region, for a tree that is read but never synthesised.
void setTreeCube(Context* context, int32_t depth);

// The voxel a unit-cube coordinate falls in, held a few voxels about the
// cube (coordinates taken as they stand may lie anywhere, or be no number).
int32_t voxelAlong(double coordinate, double side);

// One step down from node toward voxel (x, y, z) (octantToward at shift):
// *average, the node's, becomes the child's; the child's reference, 0 for
// a uniform cell.
NodeRef stepToward(const OctreeNode& node, uint32_t x, uint32_t y, uint32_t z, int32_t shift, float* average);

// Adds delta to the value of the cell at level (the voxels' is leafLevel +
// 1) and place x, y, z: the root's average by delta / 8^level, each
// ancestor's coefficients by their sign in the cell's octant times delta /
// 8^(its levels above the cell). The path to the cell exists.
void addToCell(Context* context, int32_t level, uint32_t x, uint32_t y, uint32_t z, double delta);

// Writes value into the sub-cells of a cube of side length at (x, y, z)
// within a voxel's kSubCells (x fastest).
void fillSubCells(float* cells, int32_t x, int32_t y, int32_t z, int32_t length, float value);

// A voxel's sub-cells, unclamped, from its cell in a tree kSubLevels finer
// (node at level, of the given average; x, y, z and length place it in the
// voxel's cells, 0, 0, 0 and 1 << kSubLevels for the voxel itself).
void subCellsOf(const Context* context, const OctreeNode* node, float average, int32_t level, int32_t x, int32_t y,
                int32_t z, int32_t length, float* cells);

// --- Overlapping closed parts (octree/union.cpp) ------------------------------

// What the union changed.
struct UnionReport {
    int64_t unitedVoxels = 0;    // voxels two parts' surfaces cross, set to the union's fraction
    int64_t uncertainVoxels = 0; // of them, those with a sub-cell several parts cross (an estimate)
};

// Makes the context's built tree, which holds the sum of the parts'
// indicators, that of their union where it is not already (clamped): at
// the voxels two parts' surfaces cross. part[t] is triangle t's part
// (0 to partCount - 1: closed, outward, overlapping another's box) or -1.
// Each part's tree is built where its box meets another's, then three
// levels finer under those voxels alone; a fine sub-cell that several
// parts cross is taken between the largest of their values (their fuller
// sides alike) and their clamped sum (opposite), by the cosine of their
// gradients; such a voxel is within 1/4 of the sub-cells they cross of its
// union, and parts that repeat or touch one another come out near exact.
// overlapping[p] is set for a part whose surface met another's (entries
// already set stay). Deterministic for any thread count. False when out of
// memory (the tree is then the sum, as built).
bool uniteOverlappingParts(Context* context, const VertexList& vertices, const TriangleList& triangles,
                           const std::vector<int32_t>& part, int32_t partCount, std::vector<uint8_t>* overlapping,
                           UnionReport* report);

// --- Parts whose surfaces cross (octree/part_overlap.cpp) --------------------

// The shares of the parts at the voxels that the surfaces of two crossing
// parts both cross, where no rule over the parts' own fractions is exact.
// ranges[c]: part c's triangles (in the cube's unit coordinates);
// relations: how each part d lies to each c < d; order: which part of
// two holds what they share (holdsOver). Each part with a crossing partner
// is built where the two come near and the voxels both surfaces cross are
// found; every part near them is then built kSubLevels finer under them
// alone, and each sub-cell is shared out from the holders down as
// combineParts shares a voxel; of a sub-cell two crossing parts both
// cross, their common share is taken between the least and the most their
// fractions allow, through their product when the surfaces cross square,
// by the cosine of their gradients. Each such voxel of the placement's
// region gets an entry per part whose box holds it, voxels ascending; the
// other parts are empty there. False when the cube is too deep for the
// finer trees (tooDeep; nothing is given) or out of memory. Deterministic
// for any thread count.
bool crossedShares(int32_t threadCount, const VertexList& vertices, const TriangleList& triangles,
                   const std::vector<PartRange>& ranges, const PartRelations& relations, PartsOrder order,
                   const Placement& placement, std::vector<CrossedShare>* shares, bool* tooDeep);

// --- Winding numbers of what stays open (octree/winding.cpp) ----------------

// A box of triangles of the hierarchy: its triangles order[first, last),
// their area-weighted normals summed and centre, and the radius about it
// that holds them; children -1 at a leaf.
struct WindingNode {
    double normal[3] = {0, 0, 0};
    double centre[3] = {0, 0, 0};
    double radius = 0.0;
    int32_t first = 0, last = 0;
    int32_t children[2] = {-1, -1};
};

// Boxes of triangles split at their centres' median, eight a leaf.
struct WindingHierarchy {
    std::vector<WindingNode> nodes;  // the root first
    std::vector<int32_t> order;      // the triangles, box by box
    const Vec3* positions = nullptr;
    const Triangle* triangles = nullptr;
};

// The hierarchy of triangles[0, count) (which it refers to, not copies).
// False when out of memory.
bool buildWindingHierarchy(const VertexList& vertices, const Triangle* triangles, int32_t count,
                           WindingHierarchy* hierarchy);

// The generalized winding number at (x, y, z): the triangles' solid angle
// over 4 pi, boxes farther than twice their radius taken by their dipole,
// nearer ones by their children, leaves triangle by triangle (double).
double windingNumber(const WindingHierarchy& hierarchy, double x, double y, double z);

// The same summed over every triangle, for comparison.
double windingNumberDirect(const VertexList& vertices, const Triangle* triangles, int32_t count, double x, double y,
                           double z);

// What settleByWinding changed.
struct WindingSettlement {
    int64_t uncertainVoxels = 0;  // voxels the cones cross, set to an estimate
    int64_t cellsChanged = 0;     // uniform cells that changed side
};

// The last coneFaces triangles close a surface that stays open (repairMesh's
// cones); the tree built of all is the solid they bound with it. Near the
// cones (their box and a voxel around) the solid becomes the one the
// surface's own winding numbers decide: each uniform cell there by one
// evaluation at its centre (inside where at least 1/2), each voxel of a
// leaf cell the cones cross by 27 points in it. Elsewhere the tree is
// untouched. False when out of memory.
bool settleByWinding(Context* context, const VertexList& vertices, const TriangleList& triangles, int32_t coneFaces,
                     WindingSettlement* result);

// --- Triangle number lists ---------------------------------------------------

// An ascending list of triangle numbers, as the parallel build keeps them for
// every run of triangles and cell. Triangles next to each other in a file are
// mostly next to each other on the surface, so the list is stored as stretches
// of consecutive numbers: a varint of twice the gap before the stretch, plus
// one when it holds more than one number, then in that case a varint of its
// length less two. A stretch costs a few bytes instead of 4 per number.
struct TriangleNumbers {
    std::vector<uint8_t> bytes;  // the stretches finished so far
    int64_t written = 0;         // one past the last number in bytes
    int64_t openFirst = 0;       // the stretch still growing, not in bytes yet
    int64_t openCount = 0;
    int64_t count = 0;           // numbers appended
};

// Appends t, which must be greater than every number appended before; throws
// std::bad_alloc when the bytes cannot grow.
void appendTriangleNumber(TriangleNumbers* list, int32_t t);

// Writes the growing stretch to the bytes and gives back their slack; the
// list is read only after this.
void finishTriangleNumbers(TriangleNumbers* list);

// A place in a finished list's bytes.
struct TriangleNumberReader {
    const uint8_t* at;
    const uint8_t* end;
    int64_t next;  // one past the last number read
};

TriangleNumberReader readTriangleNumbers(const TriangleNumbers& list);

// The next stretch, the numbers first to last; false at the end of the list.
bool readStretch(TriangleNumberReader* reader, int64_t* first, int64_t* last);

// --- The Haar step from a cell to its children ----------------------------------

// Bit k of kNegated[i] is set when coefficient k enters child i negated:
// an odd number of the coefficient's axes (mask k + 1) in the upper half.
constexpr uint8_t haarSigns(int i) {
    uint8_t bits = 0;
    for (int k = 0; k < 7; ++k) {
        const int m = i & (k + 1);
        bits = static_cast<uint8_t>(bits | (((m ^ (m >> 1) ^ (m >> 2)) & 1) << k));
    }
    return bits;
}
constexpr uint8_t kNegated[8] = {haarSigns(0), haarSigns(1), haarSigns(2), haarSigns(3),
                                 haarSigns(4), haarSigns(5), haarSigns(6), haarSigns(7)};

// The eight children's averages of a cell of the given average and seven
// coefficients: a_i = A + s0 c0 + ... + s6 c6, summed strictly left to right
// in floats, so that every reader of the tree gets the synthesis's values.
inline void childValues(float average, const float* c, float* values) {
    for (int i = 0; i < 8; ++i) {
        float sum = average;
        for (int k = 0; k < 7; ++k) sum = sum + (((kNegated[i] >> k) & 1) ? -c[k] : c[k]);
        values[i] = sum;
    }
}
