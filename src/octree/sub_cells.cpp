// SPDX-License-Identifier: Apache-2.0
// Trees of a few triangles built in contexts of their own, and the values
// of a voxel's sub-cells in a tree built kSubLevels finer under a scattered
// set of voxels: what the union of overlapping parts and the shares of
// crossing parts read.
#include <algorithm>
#include <cmath>
#include <vector>

#include "octree/octree.h"
#include "platform/report.h"

// Works on an octree in a Context whose cells hold averages: a walk starts from meshVolume at the
// root and gets each child's average from its parent's through childValues. A tree is prepared by
// setting its cube, optionally narrowing its region or filter, and then building it from a
// triangle list, which allocates the root first. Reading goes down from there, either along one
// path or over a whole voxel into a flat array of sub-cells. Changing one cell takes the same path
// down, adjusting the coefficients on the way so that the other cells keep their values.
bool keepsVoxelCell(const void* data, int32_t level, int32_t x, int32_t y, int32_t z) {
    const VoxelSet& set = *static_cast<const VoxelSet*>(data);
    const std::vector<uint64_t>& voxels = *set.voxels;
    // A cell at or below the voxels' level is kept when its enclosing voxel is listed: with voxels
    // at level 5, x = 13 at level 7 gives 13 >> 2 = 3.
    if (level >= set.voxelLevel) {
        const int32_t shift = level - set.voxelLevel;
        const uint64_t code = mortonCode(static_cast<uint32_t>(x) >> shift, static_cast<uint32_t>(y) >> shift,
                                         static_cast<uint32_t>(z) >> shift, set.voxelLevel);
        return std::binary_search(voxels.begin(), voxels.end(), code);
    }
    // A coarser cell's voxels share its code as their leading bits, three bits a level, so they
    // lie together in the sorted list. Two levels up, prefix 5 covers codes 320 to 383, and the
    // first code not below 320 decides.
    const int32_t below = 3 * (set.voxelLevel - level);
    const uint64_t prefix = mortonCode(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z), level);
    const auto at = std::lower_bound(voxels.begin(), voxels.end(), prefix << below);
    return at != voxels.end() && (*at >> below) == prefix;
}

bool buildTreeOf(Context* context, const VertexList& vertices, std::vector<Triangle>& list, bool dropLines) {
    TriangleList triangles;
    triangles.elements = list.data();
    triangles.elementCount = static_cast<int32_t>(list.size());
    triangles.capacity = triangles.elementCount;
    allocateRoot(context);
    // On exhaustion rootNode points at the thread's scratch node, so only the flag tells that
    // there is no real root.
    if (context->poolsExhausted) return false;
    if (dropLines) holdReportLines();
    double phase = 0.0;
    const bool built = buildTree(context, vertices, triangles, &phase);
    // Releasing drops every held line: callers that hold their own pass false.
    if (dropLines) releaseReportLines(false);
    // Allocation goes on with scratch entries after the pools run out, so the flag is checked even
    // when the build reports success.
    return built && !context->poolsExhausted;
}

bool buildTreeQuietly(Context* scratch, const VertexList& vertices, std::vector<Triangle>& list) {
    return buildTreeOf(scratch, vertices, list, true);
}

void setTreeCube(Context* context, int32_t depth) {
    // A leaf's eight children are the voxels, so leaves sit one level above them: depth 5 gives
    // leafLevel 4 and gridSize 32.
    context->leafLevel = depth - 1;
    context->gridSize = 1 << depth;
    context->planeSize = 0;  // no grid of this cube is synthesised
    for (int axis = 0; axis < 3; ++axis) {
        context->region.first[axis] = 0;
        context->region.count[axis] = context->gridSize;
    }
}

int32_t voxelAlong(double coordinate, double side) {
    const double voxel = std::floor(coordinate * side);
    // Written as a negation so that NaN also ends here; both bounds keep the cast to int32_t
    // within range.
    if (!(voxel >= -2.0)) return -2;
    return voxel > side + 2.0 ? static_cast<int32_t>(side) + 2 : static_cast<int32_t>(voxel);
}

NodeRef stepToward(const OctreeNode& node, uint32_t x, uint32_t y, uint32_t z, int32_t shift, float* average) {
    const int code = octantToward(x, y, z, shift);
    float values[8];
    childValues(*average, node.coefficients, values);
    *average = values[code];
    return node.children[code];
}

// The path down to the cell must already exist, since references are resolved without a test for
// 0.
void addToCell(Context* context, int32_t level, uint32_t x, uint32_t y, uint32_t z, double delta) {
    context->meshVolume = context->meshVolume + static_cast<float>(std::ldexp(delta, -3 * level));
    OctreeNode* node = context->rootNode;
    float* coefficients = node->coefficients;
    for (int32_t above = 0; above < level; ++above) {
        const int code = octantToward(x, y, z, level - 1 - above);
        // At level 1 the average and all seven coefficients change by delta / 8 in size; the signs
        // add up to delta in the chosen octant and cancel in the other seven.
        const double share = std::ldexp(delta, -3 * (level - above));
        for (int k = 0; k < 7; ++k) {
            coefficients[k] = coefficients[k] + static_cast<float>(((kNegated[code] >> k) & 1) ? -share : share);
        }
        // Must come before the child lookup: once coefficients belong to a leaf, node is still
        // that leaf's parent.
        if (above + 1 == level) return;
        const NodeRef ref = node->children[code];
        if (above + 1 == context->leafLevel) {
            coefficients = resolveLeaf(context, ref)->coefficients;
        } else {
            node = resolveNode(context, ref);
            coefficients = node->coefficients;
        }
    }
}

void fillSubCells(float* cells, int32_t x, int32_t y, int32_t z, int32_t length, float value) {
    constexpr int32_t side = 1 << kSubLevels;
    for (int32_t k = z; k < z + length; ++k)
        for (int32_t j = y; j < y + length; ++j)
            for (int32_t i = x; i < x + length; ++i) cells[i + side * (j + side * k)] = value;
}

// The position and length count sub-cells within the voxel, not tree cells. Length must be 1 <<
// (leafLevel + 1 - level), so that it has halved to 2 at a leaf, whose voxels fill one sub-cell
// each.
void subCellsOf(const Context* context, const OctreeNode* node, float average, int32_t level, int32_t x, int32_t y,
                int32_t z, int32_t length, float* cells) {
    float values[8];
    childValues(average, node->coefficients, values);
    const int32_t half = length / 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        const NodeRef ref = node->children[i];
        if (ref == 0) {
            fillSubCells(cells, cx, cy, cz, half, values[i]);
        } else if (level + 1 < context->leafLevel) {
            subCellsOf(context, resolveNode(context, ref), values[i], level + 1, cx, cy, cz, half, cells);
        } else {
            float voxels[8];
            childValues(values[i], resolveLeaf(context, ref)->coefficients, voxels);
            for (int j = 0; j < 8; ++j) fillSubCells(cells, cx + (j & 1), cy + ((j >> 1) & 1), cz + ((j >> 2) & 1), 1, voxels[j]);
        }
    }
}
