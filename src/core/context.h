// SPDX-License-Identifier: Apache-2.0
// The state of one voxelisation: its grid parameters, its tree and the
// pools that hold it, and its progress line. Every stage that needs any of
// it takes the context first; nothing of it is shared between contexts, so
// several voxelisations may run at once on different threads of a process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/progress.h"
#include "core/placement.h"
#include "core/types.h"

constexpr int32_t kBlockEntries = 65536;  // entries per block, and blocks per pool
constexpr int32_t kTreeLevels = 17;       // levels 0 to 16 of a tree: the deepest cube's, 2^16 voxels a side

// Blocks of entries handed out in order and freed only with the context.
// currentBlock and nextSlot are the building thread's place; a build worker
// fills blocks of its own, claimed from the same table (lastBlock is the
// highest one in use).
template <typename Entry>
struct Pool {
    Entry* blocks[kBlockEntries];
    int32_t currentBlock;
    int32_t nextSlot;
    int32_t lastBlock;
    int64_t made;  // entries handed out by the building thread and by finished workers
};

// The box of the cube's voxels that this pass synthesises and writes: the
// placement's region, or the planes of it that one pass or one process owns.
struct Region {
    int32_t first[3] = {0, 0, 0};  // the box's first voxel in the cube's voxels (may lie outside it)
    int32_t count[3] = {0, 0, 0};  // its voxels along x, y and z: rows of count[0], x fastest
    bool pruned = false;           // the box leaves out part of the cube: the build need not descend there
};

struct Context {
    // The grid: the cube of 2^(leafLevel + 1) voxels the tree is built in,
    // and the box of its voxels that is synthesised and written.
    int32_t leafLevel = 0;          // depth - 1: the level of the leaves
    int32_t gridSize = 0;           // voxels per axis, 1 << depth
    int32_t planeSize = 0;          // gridSize * gridSize
    Region region;                  // set by the place stage (placeRegion), narrowed by the plan stage
    // A pyramid's levels each need the tree down to their own depth, over
    // their own slabs: when regionByLevel, the cells of tree level L are
    // built where they meet levelRegionFirst/Count[L] rather than the region
    // (cube voxels).
    bool regionByLevel = false;
    int32_t levelRegionFirst[kTreeLevels][3] = {};
    int32_t levelRegionCount[kTreeLevels][3] = {};
    // When set (with region.pruned), a cell is built only where the filter
    // also keeps it: a scattered set of cells no box describes.
    bool (*cellFilter)(const void* data, int32_t level, int32_t x, int32_t y, int32_t z) = nullptr;
    const void* cellFilterData = nullptr;
    OctreeNode* rootNode = nullptr; // the root cell, the unit cube
    float meshVolume = 0.0f;        // the root's average; written only by the build pass
    // Cells and voxels that the surface does not cross hold exactly 0 or 1,
    // the whole value nearer to their sum: a closed surface's winding number
    // is whole away from it, and the sum only misses it by rounding. Set by
    // the run for a closed model (not in the unit-cube grid of bytes, whose
    // values stay those of the tool's own form) before the build, which
    // then marks the crossed cells (kCrossedVoxels); read by the synthesis.
    bool wholeUncrossed = false;
    int32_t threadCount = 1;        // threads for the load, the build and the write, >= 1; any count gives the same bytes

    Pool<OctreeNode> nodePool;
    Pool<OctreeLeaf> leafPool;
    std::mutex blockMutex;  // guards the blocks tables, lastBlock and made while workers run
    // Set when a block could not be had (memory, or all 65536 blocks in use).
    // Entries asked for after that come from a scratch entry that is never
    // linked into the tree; the build checks the flag and stops.
    std::atomic<bool> poolsExhausted{false};
    // Set when a piece would have outgrown kPolygonCapacity; the extra
    // vertices were dropped. Never seen on real models; the run warns about it.
    std::atomic<bool> polygonOverflowed{false};

    ProgressLine progress;  // of the build and the write
};

// A context with the first block of each pool (poolsExhausted set when even
// that cannot be had) and threadCount threads (at least 1); null when the
// context itself cannot be had.
Context* createContext(int32_t threadCount);

// Makes a used context as createContext leaves it, for threadCount threads,
// keeping the first block of each pool: a thread that runs voxelisations
// one after another needs no fresh memory for the next. Pools that ran out
// get their first blocks again.
void resetContext(Context* context, int32_t threadCount);

// Frees the context and every block of its pools: all of its tree is gone.
void freeContext(Context* context);

// The grid of a run without a placement: leafLevel, gridSize and planeSize
// from the cube's depth, the whole cube the region.
inline void placeCube(Context* context, int32_t depth) {
    context->leafLevel = depth - 1;
    context->gridSize = 1 << depth;
    context->planeSize = context->gridSize * context->gridSize;
    context->region = Region{};
    for (int axis = 0; axis < 3; ++axis) context->region.count[axis] = context->gridSize;
}

// The place stage's one write of the grid: the same from the placement's
// cube, and the placement's region.
inline void placeRegion(Context* context, const Placement& placement) {
    placeCube(context, placement.cubeDepth);
    for (int axis = 0; axis < 3; ++axis) {
        Region& region = context->region;
        region.first[axis] = placement.regionOffset[axis];
        region.count[axis] = placement.count[axis];
        region.pruned = region.pruned || region.first[axis] > 0 ||
                        region.first[axis] + region.count[axis] < context->gridSize;
    }
}

// The plan stage's narrowing: planes [z0, z1) of the placement's region
// (none when z1 <= z0), for one process's slabs or one group of them.
inline void narrowRegion(Context* context, const Placement& placement, int32_t z0, int32_t z1) {
    context->region.first[2] = placement.regionOffset[2] + z0;
    context->region.count[2] = z1 > z0 ? z1 - z0 : 0;
    context->region.pruned = true;
}
