// SPDX-License-Identifier: Apache-2.0
// Pushing triangles down the octree; the build pass.
#include <algorithm>
#include <atomic>
#include <new>
#include <cstdio>
#include <vector>

#include "octree/octree.h"
#include "platform/parallel.h"
#include "platform/platform.h"

namespace {

// Octant codes with the x half outermost and the z half innermost.
constexpr int kPieceOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A vertex this close to a cell's lower face lies on it. A piece that
// touches a face has its coordinate there 0, or the smallest normal float
// that the doubling in splitPolygonIntoOctants makes of 0, doubled at most
// once a level after that: never above 2^-100. What lies nearer to the face
// than this changes no float of the cell's value.
constexpr float kOnLowerFace = 0x1p-100f;

// The faces of its cell that a point lies on, one bit each: lower and upper
// in x, y and z.
inline unsigned facesOf(const Vec3& v) {
    return static_cast<unsigned>(v.x <= kOnLowerFace) | static_cast<unsigned>(v.x >= 1.0f) << 1 |
           static_cast<unsigned>(v.y <= kOnLowerFace) << 2 | static_cast<unsigned>(v.y >= 1.0f) << 3 |
           static_cast<unsigned>(v.z <= kOnLowerFace) << 4 | static_cast<unsigned>(v.z >= 1.0f) << 5;
}

// Whether a piece, in its cell's coordinates, crosses the cell's inside
// rather than lying in one of its faces, as a face of the model on a voxel
// plane does, or the edge or corner where a triangle only touches a cut: no
// face holds all of its vertices. Most pieces tell at their first vertices.
inline bool crossesInside(const Polygon& piece) {
    unsigned faces = facesOf(piece.vertices[0]);
    for (int i = 1; i < piece.count && faces != 0; ++i) faces &= facesOf(piece.vertices[i]);
    return faces == 0;
}

// Sets bit code of a cell's crossed bits (its reserved word) when the piece
// of child code, in the child's coordinates, crosses the child's inside;
// only read, and so only made, where the run makes uncrossed cells whole.
inline void noteCrossing(const Context* context, uint32_t* crossed, int code, const Polygon& piece) {
    if (context->wholeUncrossed && (*crossed >> code & 1u) == 0 && crossesInside(piece)) *crossed |= 1u << code;
}

// The same for the eight pieces of a cut, before they are carried on down.
inline void noteCrossings(const Context* context, uint32_t* crossed, const OctantPieces& pieces) {
    if (!context->wholeUncrossed) return;
    for (int code = 0; code < 8; ++code) {
        if (pieces.piece[code].count != 0 && (*crossed >> code & 1u) == 0 && crossesInside(pieces.piece[code])) {
            *crossed |= 1u << code;
        }
    }
}

inline bool inOneOctant(const Polygon& polygon, int code) {
    for (int i = 1; i < polygon.count; ++i) {
        if (octantOf(polygon.vertices[i]) != code) return false;
    }
    return true;
}

// u -> 2u - b along each axis, b the octant bit: two roundings, in place.
inline void moveIntoChild(Polygon* polygon, int code) {
    const float bx = static_cast<float>(code & 1);
    const float by = static_cast<float>((code >> 1) & 1);
    const float bz = static_cast<float>((code >> 2) & 1);
    for (int i = 0; i < polygon->count; ++i) {
        Vec3& v = polygon->vertices[i];
        v.x = v.x * 2.0f - bx;
        v.y = v.y * 2.0f - by;
        v.z = v.z * 2.0f - bz;
    }
}

// The child of cell at octant code, one level down.
inline CellIndex childCell(const CellIndex& cell, int code) {
    return CellIndex{2 * cell.x + (code & 1), 2 * cell.y + ((code >> 1) & 1), 2 * cell.z + ((code >> 2) & 1)};
}

// Whether the child of a cell at level, at octant code, is to be built.
inline bool childKept(const Context* context, int32_t level, const CellIndex& cell, int code) {
    return !context->region.pruned || cellMeetsRegion(context, level + 1, childCell(cell, code));
}

// Six times the signed volume of the tetrahedron on the origin and the
// triangle, grouped exactly so: the sum over the mesh is rounded in this order.
inline float tripleProduct(const Vec3& v0, const Vec3& v1, const Vec3& v2) {
    return ((((v1.z * v0.y - v1.y * v0.z) * v2.x + (v2.y * v1.x) * v0.z) - (v0.x * v2.y) * v1.z) -
            (v2.z * v1.x) * v0.y) +
           (v2.z * v0.x) * v1.y;
}

// Negates the coefficients of a node and of everything below it.
void negateSubtree(Context* context, OctreeNode* node, int32_t level) {
    for (int k = 0; k < 7; ++k) node->coefficients[k] = -node->coefficients[k];
    for (NodeRef ref : node->children) {
        if (ref == 0) continue;
        if (level >= context->leafLevel - 1) {
            float* c = resolveLeaf(context, ref)->coefficients;
            for (int k = 0; k < 7; ++k) c[k] = -c[k];
        } else {
            negateSubtree(context, resolveNode(context, ref), level + 1);
        }
    }
}

// The parallel build. Every coefficient must receive its additions in the
// order of the one-thread build. The cells of one level, splitLevel, are the
// roots of subtrees that no piece of the build crosses: a piece that enters
// one stays in it. So the work falls into parts that share no coefficient:
// the levels above splitLevel, taking every triangle in order, and each
// subtree, taking in order the triangles that reach it and recomputing, by
// the very same steps as from the root, the one piece of each that enters
// it. Which triangles reach which subtree is found first, in parallel, from
// the geometry alone; then all the parts are built side by side.

constexpr int32_t kMaxSplitLevel = 3;

// Every thread fills pool blocks of its own (6 MiB for its first node and
// leaf), so a small model is not worth a thread per this many triangles.
constexpr int32_t kTrianglesPerThread = 1024;

// A subtree root: its node, its cell at splitLevel (index (cz * side + cy)
// * side + cx), the part whose tree it is in (triangles [first, end)) and
// the number of that part's triangles that reach it.
struct Subtree {
    OctreeNode* root;
    int32_t cx, cy, cz, cell;
    int32_t first, end;
    size_t triangleCount;
};

struct ParallelBuild {
    Context* context;
    const VertexList* vertices;
    const TriangleList* triangles;
    const Forest* forest;  // the parts' triangle ranges, roots and volumes
    int32_t splitLevel;
    // By run of triangles (the runs in list order), by cell: the triangles
    // of the run that reach the cell, in order.
    std::vector<std::vector<TriangleNumbers>> reaching;
    std::vector<Subtree> subtrees;
    std::atomic<size_t> nextRun{0};
    std::atomic<bool> outOfMemory{false};
    std::atomic<size_t> nextTask{0};
    // Progress is shown in triangles: the pieces carried down the subtrees,
    // scaled to the triangle count.
    int64_t pieceTotal = 0;
    std::atomic<int64_t> piecesDone{0};
    std::atomic<int64_t> progressShown{0};
};

void countPiecesDone(ParallelBuild* build, int64_t pieces) {
    const int64_t done = build->piecesDone.fetch_add(pieces) + pieces;
    const int64_t target = done * build->triangles->elementCount / build->pieceTotal;
    int64_t shown = build->progressShown.load();
    while (target > shown && !build->progressShown.compare_exchange_weak(shown, target)) {
    }
    if (target > shown) advanceProgress(&build->context->progress, target - shown);
}

inline void loadTriangle(const ParallelBuild& build, int32_t t, Polygon* polygon) {
    const Triangle& triangle = build.triangles->elements[t];
    polygon->count = 3;
    polygon->vertices[0] = build.vertices->elements[triangle.i0];
    polygon->vertices[1] = build.vertices->elements[triangle.i1];
    polygon->vertices[2] = build.vertices->elements[triangle.i2];
}

// The cells at splitLevel that triangle t's pieces reach, in the order of
// the descent, by the polygon steps of descendPolygon and splitAtNode.
void collectCells(const ParallelBuild& build, Polygon* polygon, int32_t level, int32_t cx, int32_t cy, int32_t cz,
                  int32_t t, std::vector<TriangleNumbers>* reaching) {
    for (;;) {
        if (level == build.splitLevel) {
            const int32_t side = 1 << build.splitLevel;
            appendTriangleNumber(&(*reaching)[static_cast<size_t>((cz * side + cy) * side + cx)], t);
            return;
        }
        int code = octantOf(polygon->vertices[0]);
        if (!inOneOctant(*polygon, code)) {
            OctantPieces pieces;
            splitPolygonIntoOctants(build.context, polygon, &pieces);
            for (int piece : kPieceOrder) {
                Polygon* p = &pieces.piece[piece];
                if (p->count == 0 || !childKept(build.context, level, CellIndex{cx, cy, cz}, piece)) continue;
                collectCells(build, p, level + 1, 2 * cx + (piece & 1), 2 * cy + ((piece >> 1) & 1),
                             2 * cz + ((piece >> 2) & 1), t, reaching);
            }
            return;
        }
        if (!childKept(build.context, level, CellIndex{cx, cy, cz}, code)) return;
        moveIntoChild(polygon, code);
        cx = 2 * cx + (code & 1);
        cy = 2 * cy + ((code >> 1) & 1);
        cz = 2 * cz + ((code >> 2) & 1);
        ++level;
    }
}

void collectRun(ParallelBuild* build, int32_t run, int32_t first, int32_t last) {
    Polygon polygon;
    std::vector<TriangleNumbers>* reaching = &build->reaching[static_cast<size_t>(run)];
    reaching->resize(size_t{1} << (3 * build->splitLevel));
    for (int32_t t = first; t < last; ++t) {
        loadTriangle(*build, t, &polygon);
        collectCells(*build, &polygon, 0, 0, 0, 0, t, reaching);
    }
    // These lists live through the build, beside the tree; no slack.
    for (TriangleNumbers& cell : *reaching) finishTriangleNumbers(&cell);
}

// descendPolygon and splitAtNode above splitLevel: the same additions into
// the nodes there; a polygon that reaches splitLevel is left to its
// subtree. The nodes down to the subtrees' roots exist already; a cell that
// a piece enters but the region prunes below it is made here, as the
// one-thread build makes it (no worker touches the levels above splitLevel).
void addAboveSplitLevel(const ParallelBuild& build, OctreeNode* node, Polygon* polygon, int32_t level,
                        CellIndex cell) {
    for (;;) {
        if (level == build.splitLevel) return;
        int code = octantOf(polygon->vertices[0]);
        if (!inOneOctant(*polygon, code)) {
            OctantPieces pieces;
            splitPolygonIntoOctants(build.context, polygon, &pieces);
            noteCrossings(build.context, &node->reserved, pieces);
            for (int piece : kPieceOrder) {
                Polygon* p = &pieces.piece[piece];
                if (p->count == 0) continue;
                addPolygonCoefficients(node->coefficients, piece, *p);
                if (!childKept(build.context, level, cell, piece)) continue;
                addAboveSplitLevel(build, getOrCreateChildNode(build.context, node, piece), p, level + 1, childCell(cell, piece));
            }
            return;
        }
        moveIntoChild(polygon, code);
        addPolygonCoefficients(node->coefficients, code, *polygon);
        noteCrossing(build.context, &node->reserved, code, *polygon);
        if (!childKept(build.context, level, cell, code)) return;
        node = getOrCreateChildNode(build.context, node, code);
        cell = childCell(cell, code);
        ++level;
    }
}

// The levels above splitLevel and the volumes, every triangle in order,
// each into its part's tree.
void buildAboveSplitLevel(const ParallelBuild& build) {
    Polygon polygon;
    const Forest& forest = *build.forest;
    for (int32_t part = 0; part < forest.parts; ++part) {
        float volume = 0.0f;
        for (int32_t t = forest.partFirst[part]; t < forest.partFirst[part + 1]; ++t) {
            loadTriangle(build, t, &polygon);
            volume = volume + tripleProduct(polygon.vertices[0], polygon.vertices[1], polygon.vertices[2]);
            addAboveSplitLevel(build, forest.roots[part], &polygon, 0, CellIndex{0, 0, 0});
        }
        forest.volumes[part] = volume;
    }
}

// The piece of triangle t inside the subtree's cell, in that cell's local
// coordinates, made by the same steps as in the descent from the root.
void pieceInSubtree(const ParallelBuild& build, const Subtree& subtree, int32_t t, Polygon* polygon) {
    loadTriangle(build, t, polygon);
    for (int32_t level = 0; level < build.splitLevel; ++level) {
        const int32_t shift = build.splitLevel - 1 - level;
        const int want = ((subtree.cx >> shift) & 1) | (((subtree.cy >> shift) & 1) << 1) |
                         (((subtree.cz >> shift) & 1) << 2);
        const int code = octantOf(polygon->vertices[0]);
        if (inOneOctant(*polygon, code)) {
            moveIntoChild(polygon, code);
        } else {
            OctantPieces pieces;
            splitPolygonIntoOctants(build.context, polygon, &pieces);
            const Polygon& piece = pieces.piece[want];
            polygon->count = piece.count;
            std::copy(piece.vertices, piece.vertices + piece.count, polygon->vertices);
        }
    }
}

// Task 0 is the levels above splitLevel, task i > 0 subtree i - 1.
void buildParts(ParallelBuild* build) {
    Context* context = build->context;
    beginPoolWork(context);
    Polygon polygon;
    for (;;) {
        size_t task = build->nextTask.fetch_add(1);
        if (task > build->subtrees.size() || context->poolsExhausted || interruptPending()) break;
        if (task == 0) {
            buildAboveSplitLevel(*build);
            continue;
        }
        const Subtree& subtree = build->subtrees[task - 1];
        int64_t pieces = 0;
        for (const std::vector<TriangleNumbers>& run : build->reaching) {
            TriangleNumberReader reader = readTriangleNumbers(run[static_cast<size_t>(subtree.cell)]);
            int64_t first, last;
            while (!context->poolsExhausted && !interruptPending() && readStretch(&reader, &first, &last)) {
                // Only the subtree's part's triangles: the lists hold every part's.
                first = std::max(first, int64_t{subtree.first});
                last = std::min(last, int64_t{subtree.end} - 1);
                for (int64_t t = first; t <= last; ++t) {
                    pieceInSubtree(*build, subtree, static_cast<int32_t>(t), &polygon);
                    descendPolygon(context, subtree.root, &polygon, build->splitLevel,
                                   CellIndex{subtree.cx, subtree.cy, subtree.cz});
                    if (context->poolsExhausted) break;
                    if (++pieces == 4096) {
                        countPiecesDone(build, pieces);
                        pieces = 0;
                    }
                }
            }
        }
        countPiecesDone(build, pieces);
    }
    endPoolWork(context);
}

// Runs of triangles taken in turn; a run that could not get memory for its
// lists sets outOfMemory.
void collectRuns(ParallelBuild* build) {
    const int64_t total = build->triangles->elementCount;
    const int64_t runs = static_cast<int64_t>(build->reaching.size());
    for (;;) {
        const int64_t run = static_cast<int64_t>(build->nextRun.fetch_add(1));
        if (run >= runs || interruptPending()) return;
        try {
            collectRun(build, static_cast<int32_t>(run), static_cast<int32_t>(total * run / runs),
                       static_cast<int32_t>(total * (run + 1) / runs));
        } catch (const std::bad_alloc&) {
            build->outOfMemory = true;
        }
    }
}

// Adds the numbers of a list that fall in each part's range to counts.
void countByPart(const TriangleNumbers& list, const Forest& forest, std::vector<size_t>* counts) {
    TriangleNumberReader reader = readTriangleNumbers(list);
    int64_t first, last;
    int32_t part = 0;
    while (readStretch(&reader, &first, &last)) {
        while (first <= last) {
            while (first >= forest.partFirst[part + 1]) ++part;
            const int64_t end = std::min(last + 1, int64_t{forest.partFirst[part + 1]});
            (*counts)[static_cast<size_t>(part)] += static_cast<size_t>(end - first);
            first = end;
        }
    }
}

// False, with the trees as the one-thread build would begin them, when the
// lists of the parallel build could not be had.
bool buildInParallel(Context* context, const VertexList& vertices, const TriangleList& triangles, const Forest& forest,
                     int32_t splitLevel, size_t threads) {
    ParallelBuild build;
    build.context = context;
    build.vertices = &vertices;
    build.triangles = &triangles;
    build.forest = &forest;
    build.splitLevel = splitLevel;
    try {
        // Which triangles reach which cell, by runs of triangles.
        build.reaching.resize(threads);
        parallelRuns(static_cast<int32_t>(threads), [&build](int32_t) { collectRuns(&build); });
        if (build.outOfMemory) return false;

        // A subtree for every cell and part whose triangles reach it, with
        // the nodes down to its root (nodes the one-thread build makes as well).
        const int32_t side = 1 << splitLevel;
        build.subtrees.reserve(static_cast<size_t>(side) * side * side);
        std::vector<size_t> counts(static_cast<size_t>(forest.parts));
        for (int32_t cell = 0; cell < side * side * side; ++cell) {
            std::fill(counts.begin(), counts.end(), size_t{0});
            if (forest.parts == 1) {
                for (const std::vector<TriangleNumbers>& run : build.reaching) {
                    counts[0] += static_cast<size_t>(run[static_cast<size_t>(cell)].count);
                }
            } else {
                for (const std::vector<TriangleNumbers>& run : build.reaching) {
                    countByPart(run[static_cast<size_t>(cell)], forest, &counts);
                }
            }
            const int32_t cx = cell % side, cy = cell / side % side, cz = cell / side / side;
            for (int32_t part = 0; part < forest.parts; ++part) {
                const size_t count = counts[static_cast<size_t>(part)];
                if (count == 0) continue;
                OctreeNode* node = forest.roots[part];
                for (int32_t level = 0; level < splitLevel; ++level) {
                    const int32_t shift = splitLevel - 1 - level;
                    node = getOrCreateChildNode(context, node, ((cx >> shift) & 1) | (((cy >> shift) & 1) << 1) | (((cz >> shift) & 1) << 2));
                }
                build.subtrees.push_back(
                    Subtree{node, cx, cy, cz, cell, forest.partFirst[part], forest.partFirst[part + 1], count});
                build.pieceTotal += static_cast<int64_t>(count);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (context->poolsExhausted) return true;

    // The biggest first, so that no thread is left with a long one at the end.
    std::stable_sort(build.subtrees.begin(), build.subtrees.end(),
                     [](const Subtree& a, const Subtree& b) { return a.triangleCount > b.triangleCount; });
    const size_t count = std::min(threads, build.subtrees.size() + 1);
    parallelRuns(static_cast<int32_t>(count), [&build](int32_t) { buildParts(&build); });
    return true;
}

}  // namespace

void accumulateLeaf(Context* context, OctreeLeaf* leaf, Polygon* polygon) {
    int code = octantOf(polygon->vertices[0]);
    if (inOneOctant(*polygon, code)) {
        moveIntoChild(polygon, code);
        addPolygonCoefficients(leaf->coefficients, code, *polygon);
        noteCrossing(context, &leaf->reserved, code, *polygon);
        return;
    }
    OctantPieces pieces;
    splitPolygonIntoOctants(context, polygon, &pieces);
    noteCrossings(context, &leaf->reserved, pieces);
    for (int piece : kPieceOrder) {
        if (pieces.piece[piece].count == 0) continue;
        addPolygonCoefficients(leaf->coefficients, piece, pieces.piece[piece]);
    }
}

bool cellMeetsRegion(const Context* context, int32_t level, const CellIndex& cell) {
    const int32_t side = context->gridSize >> level;
    const int32_t* regionFirst = context->regionByLevel ? context->levelRegionFirst[level] : context->region.first;
    const int32_t* regionCount = context->regionByLevel ? context->levelRegionCount[level] : context->region.count;
    return cell.x * side < regionFirst[0] + regionCount[0] && (cell.x + 1) * side > regionFirst[0] &&
           cell.y * side < regionFirst[1] + regionCount[1] && (cell.y + 1) * side > regionFirst[1] &&
           cell.z * side < regionFirst[2] + regionCount[2] && (cell.z + 1) * side > regionFirst[2] &&
           (context->cellFilter == nullptr || context->cellFilter(context->cellFilterData, level, cell.x, cell.y, cell.z));
}

namespace {

// The descent, once for a pruned region and once for the whole cube, where
// no cell is ever left out and the cells' places are not needed.
template <bool pruned>
inline bool kept(const Context* context, int32_t level, const CellIndex& cell, int code) {
    return !pruned || cellMeetsRegion(context, level + 1, childCell(cell, code));
}

template <bool pruned>
void descendIn(Context* context, OctreeNode* node, Polygon* polygon, int32_t level, CellIndex cell);

template <bool pruned>
void splitIn(Context* context, OctreeNode* node, Polygon* polygon, int32_t level, CellIndex cell) {
    OctantPieces pieces;
    splitPolygonIntoOctants(context, polygon, &pieces);
    noteCrossings(context, &node->reserved, pieces);
    const bool childrenAreLeaves = level >= context->leafLevel - 1;
    for (int code : kPieceOrder) {
        Polygon* piece = &pieces.piece[code];
        if (piece->count == 0) continue;
        addPolygonCoefficients(node->coefficients, code, *piece);
        if (!kept<pruned>(context, level, cell, code)) continue;
        if (childrenAreLeaves) {
            accumulateLeaf(context, getOrCreateChildLeaf(context, node, code), piece);
        } else {
            descendIn<pruned>(context, getOrCreateChildNode(context, node, code), piece, level + 1,
                              pruned ? childCell(cell, code) : cell);
        }
    }
}

template <bool pruned>
void descendIn(Context* context, OctreeNode* node, Polygon* polygon, int32_t level, CellIndex cell) {
    for (;;) {
        int code = octantOf(polygon->vertices[0]);
        if (!inOneOctant(*polygon, code)) {
            splitIn<pruned>(context, node, polygon, level, cell);
            return;
        }
        moveIntoChild(polygon, code);
        addPolygonCoefficients(node->coefficients, code, *polygon);
        noteCrossing(context, &node->reserved, code, *polygon);
        if (!kept<pruned>(context, level, cell, code)) return;
        if (level >= context->leafLevel - 1) {
            accumulateLeaf(context, getOrCreateChildLeaf(context, node, code), polygon);
            return;
        }
        node = getOrCreateChildNode(context, node, code);
        if (pruned) cell = childCell(cell, code);
        ++level;
    }
}

template <bool pruned>
void insertIn(Context* context, OctreeNode* root, Polygon* triangle) {
    OctreeNode* node = root;
    int32_t level = 0;
    CellIndex cell{0, 0, 0};
    Vec3* v = triangle->vertices;
    for (;;) {
        int code = octantOf(v[0]);
        if (octantOf(v[1]) != code || octantOf(v[2]) != code) {
            splitIn<pruned>(context, node, triangle, level, cell);
            return;
        }
        moveIntoChild(triangle, code);
        addTriangleCoefficients(node->coefficients, code, v[0], v[1], v[2]);
        noteCrossing(context, &node->reserved, code, *triangle);
        if (!kept<pruned>(context, level, cell, code)) return;
        if (level >= context->leafLevel - 1) {
            accumulateLeaf(context, getOrCreateChildLeaf(context, node, code), triangle);
            return;
        }
        node = getOrCreateChildNode(context, node, code);
        if (pruned) cell = childCell(cell, code);
        ++level;
    }
}

}  // namespace

void splitAtNode(Context* context, OctreeNode* node, Polygon* polygon, int32_t level, CellIndex cell) {
    if (context->region.pruned) {
        splitIn<true>(context, node, polygon, level, cell);
    } else {
        splitIn<false>(context, node, polygon, level, cell);
    }
}

void descendPolygon(Context* context, OctreeNode* node, Polygon* polygon, int32_t level, CellIndex cell) {
    if (context->region.pruned) {
        descendIn<true>(context, node, polygon, level, cell);
    } else {
        descendIn<false>(context, node, polygon, level, cell);
    }
}

void insertTriangle(Context* context, OctreeNode* root, Polygon* triangle) {
    if (context->region.pruned) {
        insertIn<true>(context, root, triangle);
    } else {
        insertIn<false>(context, root, triangle);
    }
}

bool buildForest(Context* context, const VertexList& vertices, const TriangleList& triangles, const Forest& forest,
                 double* phaseStart) {
    std::fill(forest.volumes, forest.volumes + forest.parts, 0.0f);
    // Subtree roots must be inner nodes: splitLevel <= leafLevel - 1.
    const int32_t splitLevel = std::min(kMaxSplitLevel, context->leafLevel - 1);
    beginProgress(&context->progress, "inserting triangles", triangles.elementCount);
    const size_t threads = std::min(static_cast<size_t>(context->threadCount),
                                    static_cast<size_t>(triangles.elementCount / kTrianglesPerThread + 1));
    if (!(threads > 1 && splitLevel >= 1 && buildInParallel(context, vertices, triangles, forest, splitLevel, threads))) {
        Polygon polygon;
        polygon.count = 3;
        int32_t part = 0;
        for (int32_t t = 0; t < triangles.elementCount && !context->poolsExhausted && !interruptPending(); ++t) {
            while (t >= forest.partFirst[part + 1]) ++part;
            const Triangle& triangle = triangles.elements[t];
            polygon.vertices[0] = vertices.elements[triangle.i0];
            polygon.vertices[1] = vertices.elements[triangle.i1];
            polygon.vertices[2] = vertices.elements[triangle.i2];
            forest.volumes[part] =
                forest.volumes[part] + tripleProduct(polygon.vertices[0], polygon.vertices[1], polygon.vertices[2]);
            insertTriangle(context, forest.roots[part], &polygon);
            if ((t & 4095) == 4095) advanceProgress(&context->progress, 4096);
        }
    }
    endProgress(&context->progress);
    // Stopped at a check by a signal in a library call (interruptPending).
    if (interruptPending()) {
        reportError(ErrorCode::interrupted, "interrupted");
        return false;
    }
    if (context->poolsExhausted) {
        reportError(ErrorCode::outOfMemory, "out of memory (the octree needs more than the %lld nodes and %lld leaves "
                        "made so far)",
                static_cast<long long>(nodesMade(context)), static_cast<long long>(leavesMade(context)));
        return false;
    }
    for (int32_t part = 0; part < forest.parts; ++part) forest.volumes[part] = forest.volumes[part] * 0.16666667f;
    double now = secondsNow();
    reportPhaseSeconds(&solidcast::Timings::build, now - *phaseStart);
    reportLine("time to create tree and calculate coefficients = %fs\n", now - *phaseStart);
    *phaseStart = now;
    return true;
}

bool buildTree(Context* context, const VertexList& vertices, const TriangleList& triangles, double* phaseStart) {
    const int32_t partFirst[2] = {0, triangles.elementCount};
    OctreeNode* root = context->rootNode;
    float volume = 0.0f;
    const bool built = buildForest(context, vertices, triangles, Forest{1, partFirst, &root, &volume}, phaseStart);
    context->meshVolume = volume;
    return built;
}

void reverseOrientation(Context* context) {
    reverseTreeOrientation(context, context->rootNode, &context->meshVolume);
}

void reverseTreeOrientation(Context* context, OctreeNode* root, float* volume) {
    *volume = -*volume;
    negateSubtree(context, root, 0);
}

// Triangle number lists.

namespace {

// Seven bits a byte, low bits first; the top bit says that more follow.
void writeVarint(std::vector<uint8_t>* bytes, uint64_t value) {
    while (value >= 0x80) {
        bytes->push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes->push_back(static_cast<uint8_t>(value));
}

// The lists are the build's own, so they are well formed: no end check
// inside a varint.
uint64_t readVarint(const uint8_t** at) {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t byte = *(*at)++;
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (byte < 0x80) return value;
    }
}

// The gap is counted from the end of the stretch before: the bytes depend on
// how far apart the numbers are, not on how large they are.
void writeOpenStretch(TriangleNumbers* list) {
    const uint64_t gap = static_cast<uint64_t>(list->openFirst - list->written);
    writeVarint(&list->bytes, gap * 2 + (list->openCount > 1 ? 1 : 0));
    if (list->openCount > 1) writeVarint(&list->bytes, static_cast<uint64_t>(list->openCount - 2));
    list->written = list->openFirst + list->openCount;
}

}  // namespace

void appendTriangleNumber(TriangleNumbers* list, int32_t t) {
    if (list->openCount > 0 && t == list->openFirst + list->openCount) {
        ++list->openCount;
    } else {
        if (list->openCount > 0) writeOpenStretch(list);
        list->openFirst = t;
        list->openCount = 1;
    }
    ++list->count;
}

void finishTriangleNumbers(TriangleNumbers* list) {
    if (list->openCount > 0) writeOpenStretch(list);
    list->openCount = 0;
    list->bytes.shrink_to_fit();
}

TriangleNumberReader readTriangleNumbers(const TriangleNumbers& list) {
    return TriangleNumberReader{list.bytes.data(), list.bytes.data() + list.bytes.size(), 0};
}

bool readStretch(TriangleNumberReader* reader, int64_t* first, int64_t* last) {
    if (reader->at == reader->end) return false;
    const uint64_t head = readVarint(&reader->at);
    const int64_t count = (head & 1) != 0 ? static_cast<int64_t>(readVarint(&reader->at)) + 2 : 1;
    *first = reader->next + static_cast<int64_t>(head >> 1);
    *last = *first + count - 1;
    reader->next = *last + 1;
    return true;
}
