// SPDX-License-Identifier: Apache-2.0
// Closed parts that overlap: the tree of their union. The coefficients are
// linear in the surface, so the tree of all parts holds the sum of their
// indicators: clamped, that is the union wherever at most one part's
// surface crosses a voxel. Only voxels that two parts' surfaces cross need
// more: there each part's own tree, three levels finer and built only
// under those voxels, gives its sub-cells; a sub-cell any part fills is
// full, one that a single part crosses takes that part's fraction, and one
// that several cross lies between the largest and their clamped sum, taken
// by how their fuller sides agree. The voxel's union less the sum is then
// added to the tree as the Haar transform of that change at that voxel alone.
#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <cmath>
#include <vector>

#include "octree/octree.h"
#include "platform/report.h"

namespace {

// A voxel value this close to 0 or 1 is taken as whole.
constexpr float kWhole = 1e-5f;

// The voxels (level leafLevel + 1) of a part's tree whose value is neither
// 0 nor 1: those its surface crosses.
void collectPartial(const Context* context, const OctreeNode& node, float average, int32_t level, uint32_t x, uint32_t y,
                    uint32_t z, std::vector<uint64_t>* partial) {
    float values[8];
    childValues(average, node.coefficients, values);
    for (int i = 0; i < 8; ++i) {
        const NodeRef ref = node.children[i];
        if (ref == 0) continue;
        const uint32_t cx = 2 * x + (i & 1), cy = 2 * y + ((i >> 1) & 1), cz = 2 * z + ((i >> 2) & 1);
        if (level + 1 < context->leafLevel) {
            collectPartial(context, *resolveNode(context, ref), values[i], level + 1, cx, cy, cz, partial);
            continue;
        }
        float voxels[8];
        childValues(values[i], resolveLeaf(context, ref)->coefficients, voxels);
        for (int j = 0; j < 8; ++j) {
            if (!(voxels[j] > kWhole && voxels[j] < 1.0f - kWhole)) continue;
            partial->push_back(mortonCode(2 * cx + (j & 1), 2 * cy + ((j >> 1) & 1), 2 * cz + ((j >> 2) & 1),
                                        context->leafLevel + 1));
        }
    }
}

// What the parts crossing one voxel say of each sub-cell.
struct SubCellVotes {
    float largest[kSubCells];
    float sum[kSubCells];
    // The crossing parts' gradients there (central differences over the
    // sub-cells), summed, and their lengths summed and squared: how their
    // fuller sides agree.
    float gradient[kSubCells][3];
    float lengths[kSubCells];
    float squares[kSubCells];
    uint8_t crossing[kSubCells];
    uint8_t full[kSubCells];
    double partsFraction = 0.0;  // the crossing parts' fractions of the voxel, summed
};

// The sub-cells of the voxels of set in a part's fine tree, added to their votes.
void voteSubCells(const Context* fine, const OctreeNode& node, float average, int32_t level, uint32_t x, uint32_t y,
                  uint32_t z, const VoxelSet& set, const std::vector<uint64_t>& conflicts,
                  std::vector<SubCellVotes>* votes) {
    float values[8];
    childValues(average, node.coefficients, values);
    for (int i = 0; i < 8; ++i) {
        const uint32_t cx = 2 * x + (i & 1), cy = 2 * y + ((i >> 1) & 1), cz = 2 * z + ((i >> 2) & 1);
        if (level + 1 < set.voxelLevel) {
            if (node.children[i] == 0) continue;  // no voxel of the set below
            voteSubCells(fine, *resolveNode(fine, node.children[i]), values[i], level + 1, cx, cy, cz, set, conflicts, votes);
            continue;
        }
        const uint64_t code = mortonCode(cx, cy, cz, set.voxelLevel);
        if (!std::binary_search(set.voxels->begin(), set.voxels->end(), code)) continue;
        float cells[kSubCells];
        if (node.children[i] == 0) {
            fillSubCells(cells, 0, 0, 0, 1 << kSubLevels, values[i]);
        } else {
            subCellsOf(fine, resolveNode(fine, node.children[i]), values[i], level + 1, 0, 0, 0, 1 << kSubLevels, cells);
        }
        SubCellVotes& vote = (*votes)[static_cast<size_t>(
            std::lower_bound(conflicts.begin(), conflicts.end(), code) - conflicts.begin())];
        double mean = 0.0;
        for (float& cell : cells) cell = std::min(1.0f, std::max(0.0f, cell));
        constexpr int32_t side = 1 << kSubLevels;
        for (int32_t s = 0; s < kSubCells; ++s) {
            const float value = cells[s];
            mean += value;
            if (value >= 1.0f - kWhole) {
                vote.full[s] = 1;
            } else if (value > kWhole) {
                ++vote.crossing[s];
                vote.largest[s] = std::max(vote.largest[s], value);
                vote.sum[s] += value;
                const int32_t at[3] = {s % side, s / side % side, s / (side * side)};
                const int32_t stride[3] = {1, side, side * side};
                float squared = 0.0f;
                for (int axis = 0; axis < 3; ++axis) {
                    const int32_t low = at[axis] > 0 ? s - stride[axis] : s, high = at[axis] + 1 < side ? s + stride[axis] : s;
                    const float g = (cells[high] - cells[low]) / static_cast<float>(std::max(1, (high - low) / stride[axis]));
                    vote.gradient[s][axis] += g;
                    squared += g * g;
                }
                vote.lengths[s] += std::sqrt(squared);
                vote.squares[s] += squared;
            }
        }
        vote.partsFraction += mean / kSubCells;
    }
}

// The voxel's value in the tree (unclamped), by the synthesis's sums; false
// when its path ends in a uniform cell above it (no leaf holds it).
bool voxelValue(const Context* context, uint32_t x, uint32_t y, uint32_t z, float* value) {
    const int32_t depth = context->leafLevel + 1;
    const OctreeNode* node = context->rootNode;
    float average = context->meshVolume;
    for (int32_t level = 0; level < context->leafLevel; ++level) {
        const NodeRef ref = stepToward(*node, x, y, z, depth - 1 - level, &average);
        if (ref == 0) return false;
        if (level + 1 == context->leafLevel) {
            float voxels[8];
            childValues(average, resolveLeaf(context, ref)->coefficients, voxels);
            *value = voxels[octantToward(x, y, z, 0)];
            return true;
        }
        node = resolveNode(context, ref);
    }
    return false;
}


}  // namespace

bool uniteOverlappingParts(Context* context, const VertexList& vertices, const TriangleList& triangles,
                           const std::vector<int32_t>& part, int32_t partCount, std::vector<uint8_t>* overlapping,
                           UnionReport* report) {
    *report = UnionReport{};
    overlapping->resize(static_cast<size_t>(partCount), 0);
    const int32_t depth = context->leafLevel + 1;
    // The fine trees are kSubLevels deeper, within the cube's 32-bit reach.
    if (partCount < 2 || depth + kSubLevels > 30) return true;
    try {
        // Each part's triangles, and the box of voxels it shares with another part's box.
        std::vector<std::vector<Triangle>> lists(static_cast<size_t>(partCount));
        std::vector<std::array<int32_t, 6>> boxes(static_cast<size_t>(partCount),
                                                  std::array<int32_t, 6>{INT32_MAX, INT32_MAX, INT32_MAX, -1, -1, -1});
        const float side = static_cast<float>(context->gridSize);
        for (int32_t t = 0; t < triangles.elementCount; ++t) {
            const int32_t p = part[static_cast<size_t>(t)];
            if (p < 0) continue;
            lists[static_cast<size_t>(p)].push_back(triangles.elements[t]);
            const Triangle& tri = triangles.elements[t];
            std::array<int32_t, 6>& box = boxes[static_cast<size_t>(p)];
            for (int32_t v : {tri.i0, tri.i1, tri.i2}) {
                const Vec3& at = vertices.elements[v];
                const float c[3] = {at.x, at.y, at.z};
                for (int axis = 0; axis < 3; ++axis) {
                    const int32_t voxel = voxelAlong(c[axis], side);
                    box[axis] = std::min(box[axis], voxel - 1);
                    box[3 + axis] = std::max(box[3 + axis], voxel + 1);
                }
            }
        }
        auto release = [&lists]() { lists.clear(); };
        // Voxels each part's surface crosses where another part's box is.
        std::vector<std::pair<uint64_t, int32_t>> crossed;
        for (int32_t p = 0; p < partCount; ++p) {
            int32_t shared[6] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN};
            const std::array<int32_t, 6>& a = boxes[static_cast<size_t>(p)];
            for (int32_t q = 0; q < partCount; ++q) {
                const std::array<int32_t, 6>& b = boxes[static_cast<size_t>(q)];
                if (q == p || a[0] > b[3] || b[0] > a[3] || a[1] > b[4] || b[1] > a[4] || a[2] > b[5] || b[2] > a[5]) continue;
                for (int axis = 0; axis < 3; ++axis) {
                    shared[axis] = std::min(shared[axis], std::max(a[axis], b[axis]));
                    shared[3 + axis] = std::max(shared[3 + axis], std::min(a[3 + axis], b[3 + axis]));
                }
            }
            if (shared[3] < shared[0]) continue;
            Context* scratch = createContext(context->threadCount);
            if (scratch == nullptr) throw std::bad_alloc();
            setTreeCube(scratch, depth);
            scratch->region.pruned = true;
            for (int axis = 0; axis < 3; ++axis) {
                const int32_t first = std::max(shared[axis], context->region.first[axis]);
                const int32_t end = std::min(shared[3 + axis] + 1, context->region.first[axis] + context->region.count[axis]);
                scratch->region.first[axis] = first;
                scratch->region.count[axis] = std::max(0, end - first);
            }
            const bool built = buildTreeQuietly(scratch, vertices, lists[static_cast<size_t>(p)]);
            std::vector<uint64_t> partial;
            if (built) collectPartial(scratch, *scratch->rootNode, scratch->meshVolume, 0, 0, 0, 0, &partial);
            freeContext(scratch);
            if (!built) {
                release();
                return false;
            }
            for (uint64_t voxel : partial) crossed.push_back({voxel, p});
        }
        std::sort(crossed.begin(), crossed.end());
        crossed.erase(std::unique(crossed.begin(), crossed.end()), crossed.end());
        // Voxels two parts cross, and for each part the ones it is among.
        std::vector<uint64_t> conflicts;
        std::vector<std::vector<uint64_t>> mine(static_cast<size_t>(partCount));
        for (size_t i = 0; i < crossed.size();) {
            size_t end = i;
            while (end < crossed.size() && crossed[end].first == crossed[i].first) ++end;
            if (end - i >= 2) {
                conflicts.push_back(crossed[i].first);
                for (size_t j = i; j < end; ++j) {
                    mine[static_cast<size_t>(crossed[j].second)].push_back(crossed[i].first);
                    (*overlapping)[static_cast<size_t>(crossed[j].second)] = 1;
                }
            }
            i = end;
        }
        crossed.clear();
        crossed.shrink_to_fit();
        if (conflicts.empty()) {
            release();
            return true;
        }
        std::vector<SubCellVotes> votes(conflicts.size());
        for (SubCellVotes& vote : votes) {
            std::fill(vote.largest, vote.largest + kSubCells, 0.0f);
            std::fill(vote.sum, vote.sum + kSubCells, 0.0f);
            std::fill(vote.crossing, vote.crossing + kSubCells, 0);
            std::fill(&vote.gradient[0][0], &vote.gradient[0][0] + 3 * kSubCells, 0.0f);
            std::fill(vote.lengths, vote.lengths + kSubCells, 0.0f);
            std::fill(vote.squares, vote.squares + kSubCells, 0.0f);
            std::fill(vote.full, vote.full + kSubCells, 0);
        }
        // Each part's fine tree under its conflict voxels.
        for (int32_t p = 0; p < partCount; ++p) {
            if (mine[static_cast<size_t>(p)].empty()) continue;
            Context* fine = createContext(context->threadCount);
            if (fine == nullptr) throw std::bad_alloc();
            setTreeCube(fine, depth + kSubLevels);
            VoxelSet set{&mine[static_cast<size_t>(p)], depth};
            fine->region.pruned = true;
            fine->cellFilter = keepsVoxelCell;
            fine->cellFilterData = &set;
            const bool built = buildTreeQuietly(fine, vertices, lists[static_cast<size_t>(p)]);
            if (built) voteSubCells(fine, *fine->rootNode, fine->meshVolume, 0, 0, 0, 0, set, conflicts, &votes);
            freeContext(fine);
            if (!built) {
                release();
                return false;
            }
        }
        release();
        // The union of each conflict voxel, and its change in the tree.
        for (size_t c = 0; c < conflicts.size(); ++c) {
            uint32_t x = 0, y = 0, z = 0;
            for (int32_t b = 0; b < depth; ++b) {
                const uint64_t octant = conflicts[c] >> (3 * (depth - 1 - b)) & 7u;
                x = x << 1 | static_cast<uint32_t>(octant & 1u);
                y = y << 1 | static_cast<uint32_t>((octant >> 1) & 1u);
                z = z << 1 | static_cast<uint32_t>((octant >> 2) & 1u);
            }
            float sum = 0.0f;
            if (!voxelValue(context, x, y, z, &sum)) continue;
            const SubCellVotes& vote = votes[c];
            // Parts that hold the whole voxel: the sum less the crossing parts' fractions.
            const bool held = std::lround(static_cast<double>(sum) - vote.partsFraction) >= 1;
            double united = 0.0;
            bool estimated = false;
            for (int32_t s = 0; s < kSubCells && !held; ++s) {
                if (vote.full[s] != 0) {
                    united += 1.0;
                } else if (vote.crossing[s] <= 1) {
                    united += vote.sum[s];
                } else {
                    // Between the largest (fuller sides alike: one part
                    // repeats another) and the clamped sum (fuller sides
                    // opposite: parts that touch), by the mean cosine of
                    // the parts' gradients; half way when they cross square.
                    const float* g = vote.gradient[s];
                    const double together = static_cast<double>(g[0]) * g[0] + static_cast<double>(g[1]) * g[1] +
                                            static_cast<double>(g[2]) * g[2];
                    const double pairs = static_cast<double>(vote.lengths[s]) * vote.lengths[s] - vote.squares[s];
                    const double cosine = pairs > 1e-12 ? std::max(-1.0, std::min(1.0, (together - vote.squares[s]) / pairs)) : 0.0;
                    const double opposite = 0.5 * (1.0 - cosine);
                    united += vote.largest[s] + opposite * (std::min(1.0f, vote.sum[s]) - vote.largest[s]);
                    estimated = true;
                }
            }
            united = held ? 1.0 : united / kSubCells;
            report->uncertainVoxels += estimated ? 1 : 0;
            ++report->unitedVoxels;
            addToCell(context, context->leafLevel + 1, x, y, z, united - static_cast<double>(sum));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
