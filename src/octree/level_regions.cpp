// SPDX-License-Identifier: Apache-2.0
// The region of each tree level, for outputs that write coarser levels of
// their own over other slabs than the finest (pyramids, VDB levels).
#include <algorithm>

#include "octree/octree.h"

void clearLevelRegions(Context* context) {
    for (int32_t treeLevel = 0; treeLevel < kTreeLevels; ++treeLevel) {
        for (int axis = 0; axis < 3; ++axis) {
            context->levelRegionFirst[treeLevel][axis] = 0;
            context->levelRegionCount[treeLevel][axis] = 0;
        }
    }
}

void addLevelRegion(Context* context, int32_t level, const int32_t* low, const int32_t* high) {
    const int32_t depth = context->leafLevel + 1;
    // The level's voxels are the children of the cells of side 2^(level + 1),
    // at tree level depth - 1 - level; the cells above them are needed too.
    for (int32_t treeLevel = 1; treeLevel <= depth - 1 - level; ++treeLevel) {
        int32_t* f = context->levelRegionFirst[treeLevel];
        int32_t* c = context->levelRegionCount[treeLevel];
        for (int axis = 0; axis < 3; ++axis) {
            const int32_t from = c[axis] > 0 ? std::min(f[axis], low[axis]) : low[axis];
            const int32_t to = c[axis] > 0 ? std::max(f[axis] + c[axis], high[axis]) : high[axis];
            f[axis] = from;
            c[axis] = to - from;
        }
    }
}

void settleLevelRegions(Context* context) {
    const int32_t depth = context->leafLevel + 1;
    // Where every tree level is wanted over the whole cube, nothing is pruned.
    bool whole = true;
    for (int32_t treeLevel = 1; treeLevel < depth; ++treeLevel) {
        for (int axis = 0; axis < 3; ++axis) {
            whole = whole && context->levelRegionFirst[treeLevel][axis] <= 0 &&
                    context->levelRegionFirst[treeLevel][axis] + context->levelRegionCount[treeLevel][axis] >=
                        context->gridSize;
        }
    }
    context->regionByLevel = !whole;
    context->region.pruned = !whole;
}
