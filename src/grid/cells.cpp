// SPDX-License-Identifier: Apache-2.0
// Walking the octree's cells over a box: the uniform cells and the leaves'
// voxels that the chunked and sparse writers store without a dense grid.
#include <cstring>

#include "grid/grid.h"
#include "core/context.h"
#include "octree/octree.h"

namespace {

inline bool cubeMeetsBox(int32_t x, int32_t y, int32_t z, int32_t size, const VoxelBox& box) {
    return x < box.first[0] + box.count[0] && x + size > box.first[0] && y < box.first[1] + box.count[1] &&
           y + size > box.first[1] && z < box.first[2] + box.count[2] && z + size > box.first[2];
}

// As synthesiseNode descends: the children's averages, then each child that
// meets the box, a node, a leaf or a uniform cube.
bool walkNode(const Context* context, const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
              const VoxelBox& box, const CellWalker& walker) {
    float values[8];
    childAverages(average, node.coefficients, values);
    const int32_t half = size / 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        if (!cubeMeetsBox(cx, cy, cz, half, box)) continue;
        const NodeRef ref = node.children[i];
        bool going;
        if (ref == 0) {
            going = walker.uniformCube(walker.context, cx, cy, cz, half, uncrossedValue(context, values[i]));
        } else if (size > 4) {
            going = walkNode(context, *resolveNode(context, ref), values[i], cx, cy, cz, half, box, walker);
        } else {
            float voxels[8];
            leafValues(context, *resolveLeaf(context, ref), values[i], voxels);
            going = walker.leafVoxels(walker.context, cx, cy, cz, voxels);
        }
        if (!going) return false;
    }
    return true;
}

// A coarser level's walk: the box and every coordinate reported are in
// voxels of side 2^level, each the cube's cell of that side. A node of side
// 2^(level + 1) gives the eight voxels of a leaf; a missing child of a
// larger node, a uniform cube.
bool walkLevelNode(const Context* context, const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z,
                   int32_t size, int32_t level, const VoxelBox& box, const CellWalker& walker) {
    float values[8];
    childAverages(average, node.coefficients, values);
    const int32_t half = size / 2;
    // The children of this node are the level's voxels; the node's crossed
    // bits tell the uncrossed ones, also where a build for coarser levels
    // alone has not made them.
    if (half == int32_t{1} << level) {
        for (int i = 0; i < 8; ++i) {
            if ((node.reserved >> i & 1u) == 0) values[i] = uncrossedValue(context, values[i]);
        }
        return walker.leafVoxels(walker.context, x >> level, y >> level, z >> level, values);
    }
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        if (!cubeMeetsBox(cx >> level, cy >> level, cz >> level, half >> level, box)) continue;
        const NodeRef ref = node.children[i];
        // half > 2^level >= 2: the children are nodes.
        const bool going = ref == 0 ? walker.uniformCube(walker.context, cx >> level, cy >> level, cz >> level,
                                                         half >> level,
                                                         (node.reserved >> i & 1u) == 0 ? uncrossedValue(context, values[i])
                                                                                        : values[i])
                                    : walkLevelNode(context, *resolveNode(context, ref), values[i], cx, cy, cz, half,
                                                    level, box, walker);
        if (!going) return false;
    }
    return true;
}

// The stored value of a fraction, as bytes to compare.
struct Stored {
    unsigned char bytes[4];
};

Stored storedOf(float value, const VoxelFormat& format) {
    Stored stored{{0, 0, 0, 0}};
    if (format.type == ValueType::f32 || format.type == ValueType::f16) {
        const float clamped = clampFraction(value);
        memcpy(stored.bytes, &clamped, 4);
    } else {
        const int32_t level = quantiseValue(value, format);
        memcpy(stored.bytes, &level, 4);
    }
    return stored;
}

struct UniformProbe {
    const VoxelFormat* format;
    bool seen;
    Stored first;
    float value;
};

bool probeValue(UniformProbe* probe, float value) {
    const Stored stored = storedOf(value, *probe->format);
    if (!probe->seen) {
        probe->seen = true;
        probe->first = stored;
        probe->value = value;
        return true;
    }
    return memcmp(stored.bytes, probe->first.bytes, sizeof stored.bytes) == 0;
}

}  // namespace

bool walkCells(const Context* context, const VoxelBox& box, const CellWalker& walker, int32_t level) {
    const int32_t side = context->gridSize >> level;
    if (!cubeMeetsBox(0, 0, 0, side, box)) return true;
    if (level == 0) return walkNode(context, *context->rootNode, context->meshVolume, 0, 0, 0, context->gridSize, box, walker);
    if (side == 1) return walker.uniformCube(walker.context, 0, 0, 0, 1, context->meshVolume);
    return walkLevelNode(context, *context->rootNode, context->meshVolume, 0, 0, 0, context->gridSize, level, box,
                         walker);
}

bool boxIsUniform(const Context* context, const VoxelBox& box, const VoxelFormat& format, float* value, int32_t level) {
    UniformProbe probe{&format, false, {}, 0.0f};
    // Voxels of the box beyond the cube are empty.
    bool beyond = false;
    for (int axis = 0; axis < 3; ++axis) {
        beyond = beyond || box.first[axis] < 0 || box.first[axis] + box.count[axis] > (context->gridSize >> level);
    }
    if (beyond) probeValue(&probe, 0.0f);
    CellWalker walker;
    walker.context = &probe;
    walker.uniformCube = [](void* state, int32_t, int32_t, int32_t, int32_t, float v) {
        return probeValue(static_cast<UniformProbe*>(state), v);
    };
    walker.leafVoxels = [](void* state, int32_t, int32_t, int32_t, const float* values) {
        // A leaf's voxels outside the box are compared too: that can only
        // call a uniform box mixed, which costs a synthesis, never a value.
        UniformProbe* p = static_cast<UniformProbe*>(state);
        for (int i = 0; i < 8; ++i) {
            if (!probeValue(p, values[i])) return false;
        }
        return true;
    };
    if (!walkCells(context, box, walker, level)) return false;
    *value = probe.seen ? probe.value : 0.0f;
    return true;
}
