// SPDX-License-Identifier: Apache-2.0
// Parts whose surfaces cross. Away from the voxels that two crossing
// parts' surfaces both cross, a part is whole there or the others are,
// and its share follows from the fractions; in those voxels it does not.
// There each part is built three levels finer under those voxels alone
// and every sub-cell is shared out as a voxel would be, from the highest
// rank down: a part whole in it is what the higher ranks leave, a part
// under a whole higher one gets nothing, nested and apart parts subtract
// exactly, and of a sub-cell two crossing parts both cross the common
// share is taken between the least and the most the two fractions allow,
// by the cosine of the parts' gradients (the union's rule). Only the few
// sub-cells along the line where the surfaces meet are estimated.
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <new>
#include <vector>

#include "octree/octree.h"
#include "platform/parallel.h"
#include "platform/report.h"

namespace {

// A sub-cell value this close to 0 or 1 is taken as whole.
constexpr float kWhole = 1e-5f;
// Conflict voxels whose finer trees are held at once.
constexpr size_t kBatchVoxels = 16384;
constexpr int32_t kSide = 1 << kSubLevels;

// A part's box in the cube's voxels, a voxel about its corners, inclusive.
struct VoxelBounds {
    int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    int32_t hi[3] = {-1, -1, -1};
};

bool emptyBounds(const VoxelBounds& b) {
    return b.hi[0] < b.lo[0] || b.hi[1] < b.lo[1] || b.hi[2] < b.lo[2];
}

bool holdsVoxel(const VoxelBounds& b, uint32_t x, uint32_t y, uint32_t z) {
    const int32_t at[3] = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)};
    for (int axis = 0; axis < 3; ++axis) {
        if (at[axis] < b.lo[axis] || at[axis] > b.hi[axis]) return false;
    }
    return true;
}

VoxelBounds meet(const VoxelBounds& a, const VoxelBounds& b) {
    VoxelBounds m;
    for (int axis = 0; axis < 3; ++axis) {
        m.lo[axis] = std::max(a.lo[axis], b.lo[axis]);
        m.hi[axis] = std::min(a.hi[axis], b.hi[axis]);
    }
    return m;
}

void grow(VoxelBounds* into, const VoxelBounds& b) {
    if (emptyBounds(b)) return;
    for (int axis = 0; axis < 3; ++axis) {
        into->lo[axis] = std::min(into->lo[axis], b.lo[axis]);
        into->hi[axis] = std::max(into->hi[axis], b.hi[axis]);
    }
}

void decode(uint64_t code, int32_t depth, uint32_t* x, uint32_t* y, uint32_t* z) {
    *x = *y = *z = 0;
    for (int32_t b = 0; b < depth; ++b) {
        const uint64_t octant = code >> (3 * (depth - 1 - b)) & 7u;
        *x = *x << 1 | static_cast<uint32_t>(octant & 1u);
        *y = *y << 1 | static_cast<uint32_t>((octant >> 1) & 1u);
        *z = *z << 1 | static_cast<uint32_t>((octant >> 2) & 1u);
    }
}

// The voxels of box whose crossed bit a leaf of the tree has set, ascending.
void collectCrossed(const Context* context, const OctreeNode& node, int32_t level, uint32_t x, uint32_t y, uint32_t z,
                    const VoxelBounds& box, std::vector<uint64_t>* crossed) {
    for (int i = 0; i < 8; ++i) {
        const NodeRef ref = node.children[i];
        if (ref == 0) continue;
        const uint32_t cx = 2 * x + (i & 1), cy = 2 * y + ((i >> 1) & 1), cz = 2 * z + ((i >> 2) & 1);
        if (level + 1 < context->leafLevel) {
            collectCrossed(context, *resolveNode(context, ref), level + 1, cx, cy, cz, box, crossed);
            continue;
        }
        const uint32_t bits = resolveLeaf(context, ref)->reserved & kCrossedVoxels;
        for (int j = 0; j < 8; ++j) {
            if ((bits >> j & 1u) == 0) continue;
            const uint32_t vx = 2 * cx + (j & 1), vy = 2 * cy + ((j >> 1) & 1), vz = 2 * cz + ((j >> 2) & 1);
            if (holdsVoxel(box, vx, vy, vz)) crossed->push_back(mortonCode(vx, vy, vz, context->leafLevel + 1));
        }
    }
}

// The voxels of box (within the cube) that a part's surface crosses, from
// its tree in scratch (reset first).
bool crossedVoxels(Context* scratch, const VertexList& vertices, std::vector<Triangle>& list, int32_t depth,
                   const VoxelBounds& box, std::vector<uint64_t>* crossed) {
    resetContext(scratch, 1);
    setTreeCube(scratch, depth);
    scratch->wholeUncrossed = true;  // the build marks the voxels it crosses
    scratch->region.pruned = true;
    for (int axis = 0; axis < 3; ++axis) {
        scratch->region.first[axis] = box.lo[axis];
        scratch->region.count[axis] = box.hi[axis] - box.lo[axis] + 1;
    }
    if (!buildTreeOf(scratch, vertices, list, false)) return false;
    collectCrossed(scratch, *scratch->rootNode, 0, 0, 0, 0, box, crossed);
    return true;
}

// A part at one voxel: whole (value) or its sub-cells.
struct Presence {
    int32_t part;
    int32_t rank;
    float value;
    const float* cells;  // null: whole
};

// A voxel's sub-cells in a tree kSubLevels finer; false when they are all
// one whole value, then in *value.
bool subCellsAt(const Context* fine, int32_t depth, uint32_t x, uint32_t y, uint32_t z, float* cells, float* value) {
    const OctreeNode* node = fine->rootNode;
    float average = fine->meshVolume;
    bool uniform = false;
    for (int32_t level = 0; level < depth; ++level) {
        const NodeRef ref = stepToward(*node, x, y, z, depth - 1 - level, &average);
        if (ref == 0) {
            uniform = true;
            break;
        }
        node = resolveNode(fine, ref);
    }
    if (uniform) {
        fillSubCells(cells, 0, 0, 0, kSide, average);
    } else {
        subCellsOf(fine, node, average, depth, 0, 0, 0, kSide, cells);
    }
    bool empty = true, full = true;
    for (int32_t s = 0; s < kSubCells; ++s) {
        cells[s] = std::min(1.0f, std::max(0.0f, cells[s]));
        empty = empty && cells[s] <= kWhole;
        full = full && cells[s] >= 1.0f - kWhole;
    }
    if (!empty && !full) return true;
    *value = full ? 1.0f : 0.0f;
    return false;
}

// The direction in which a part's sub-cells fill, at each sub-cell:
// central differences, one-sided at the voxel's faces.
void gradientsOf(const float* cells, float (*gradient)[3]) {
    const int32_t stride[3] = {1, kSide, kSide * kSide};
    for (int32_t s = 0; s < kSubCells; ++s) {
        const int32_t at[3] = {s % kSide, s / kSide % kSide, s / (kSide * kSide)};
        for (int axis = 0; axis < 3; ++axis) {
            const int32_t low = at[axis] > 0 ? s - stride[axis] : s;
            const int32_t high = at[axis] + 1 < kSide ? s + stride[axis] : s;
            gradient[s][axis] = (cells[high] - cells[low]) / static_cast<float>(std::max(1, (high - low) / stride[axis]));
        }
    }
}

// The common share of a sub-cell that two crossing parts of fractions a
// and b hold: from the least (their fuller sides opposite) through their
// product (square across) to the most (alike).
double commonShare(double a, double b, const float* ga, const float* gb) {
    const double lo = std::max(0.0, a + b - 1.0), hi = std::min(a, b);
    const double dot = static_cast<double>(ga[0]) * gb[0] + static_cast<double>(ga[1]) * gb[1] +
                       static_cast<double>(ga[2]) * gb[2];
    const double la = std::sqrt(static_cast<double>(ga[0]) * ga[0] + static_cast<double>(ga[1]) * ga[1] +
                                static_cast<double>(ga[2]) * ga[2]);
    const double lb = std::sqrt(static_cast<double>(gb[0]) * gb[0] + static_cast<double>(gb[1]) * gb[1] +
                                static_cast<double>(gb[2]) * gb[2]);
    const double cosine = la * lb > 1e-12 ? std::max(-1.0, std::min(1.0, dot / (la * lb))) : 0.0;
    // Square across, the two are as good as independent: the product,
    // exact for faces at right angles along the sub-cell's axes.
    const double across = a * b;
    return cosine >= 0.0 ? across + cosine * (hi - across) : across - cosine * (lo - across);
}

// The shares of one voxel's parts (present, ascending rank) from their sub-cells.
void shareVoxel(const std::vector<Presence>& present, const PartRelation* relations, int32_t parts,
                std::vector<float>* share, std::vector<std::array<float, 3>>* gradients, double* sums) {
    const size_t m = present.size();
    share->assign(m * kSubCells, 0.0f);
    gradients->resize(m * kSubCells);
    for (size_t j = 0; j < m; ++j) {
        sums[j] = 0.0;
        if (present[j].cells != nullptr) {
            gradientsOf(present[j].cells,
                        reinterpret_cast<float(*)[3]>(gradients->data() + j * kSubCells));
        }
    }
    auto valueOf = [&](size_t j, int32_t s) {
        return present[j].cells == nullptr ? present[j].value : present[j].cells[s];
    };
    for (int32_t s = 0; s < kSubCells; ++s) {
        for (size_t j = m; j-- > 0;) {
            const double g = valueOf(j, s);
            if (g <= kWhole) continue;
            bool covered = false;
            double higher = 0.0;
            for (size_t i = j + 1; i < m && !covered; ++i) {
                covered = valueOf(i, s) >= 1.0f - kWhole;
                higher += (*share)[i * kSubCells + s];
            }
            if (covered) continue;
            double left = 0.0;
            if (g >= 1.0f - kWhole) {
                left = 1.0 - higher;
            } else {
                double taken = 0.0;
                for (size_t i = j + 1; i < m && taken < g; ++i) {
                    if (valueOf(i, s) <= kWhole) continue;
                    const double b = (*share)[i * kSubCells + s];
                    switch (relations[present[j].rank * parts + present[i].rank]) {
                        case PartRelation::apart: break;
                        case PartRelation::laterInside: taken += b; break;
                        case PartRelation::earlierInside: taken = g; break;
                        case PartRelation::crossing:
                            if (b > 0.0) {
                                taken += commonShare(g, b, (*gradients)[j * kSubCells + s].data(),
                                                     (*gradients)[i * kSubCells + s].data());
                            }
                            break;
                    }
                }
                left = g - taken;
            }
            const float kept = left > 0.0 ? static_cast<float>(left) : 0.0f;
            (*share)[j * kSubCells + s] = kept;
            sums[j] += kept;
        }
    }
    for (size_t j = 0; j < m; ++j) sums[j] /= kSubCells;
}

// A part's triangles, turned when the part is wound inside out, as the
// parts' own trees are.
void orientedList(const VertexList& vertices, const TriangleList& triangles, const PartRange& range,
                  std::vector<Triangle>* list) {
    list->assign(triangles.elements + range.first, triangles.elements + range.first + range.count);
    double volume = 0.0;
    for (const Triangle& t : *list) {
        const Vec3& a = vertices.elements[t.i0];
        const Vec3& b = vertices.elements[t.i1];
        const Vec3& c = vertices.elements[t.i2];
        volume += static_cast<double>(a.x) * (static_cast<double>(b.y) * c.z - static_cast<double>(b.z) * c.y) -
                  static_cast<double>(a.y) * (static_cast<double>(b.x) * c.z - static_cast<double>(b.z) * c.x) +
                  static_cast<double>(a.z) * (static_cast<double>(b.x) * c.y - static_cast<double>(b.y) * c.x);
    }
    if (volume < 0.0) {
        for (Triangle& t : *list) std::swap(t.i1, t.i2);
    }
}

// Contexts of one thread each, one a run of the parts' trees built side by
// side: a tree is the same floats on any thread.
struct Workers {
    std::vector<Context*> contexts;
    ~Workers() {
        for (Context* context : contexts) freeContext(context);
    }
};

// Runs work(context, job) for jobs [0, count) on the workers' threads;
// false when a job failed or memory ran out.
template <typename Work>
bool onWorkers(Workers* workers, size_t count, const Work& work) {
    std::atomic<bool> failed{false};
    const int32_t runs = static_cast<int32_t>(workers->contexts.size());
    parallelFor(runs, static_cast<int64_t>(count), 1, runs, [&](int32_t run, int64_t first, int64_t last) {
        try {
            for (int64_t job = first; job < last && !failed; ++job) {
                if (!work(workers->contexts[static_cast<size_t>(run)], static_cast<size_t>(job))) failed = true;
            }
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    });
    return !failed;
}

// One part's sub-cells at the voxels of a batch its box holds.
struct PartCells {
    int32_t part;
    std::vector<uint64_t> voxels;   // the batch's voxels, ascending
    std::vector<size_t> where;      // each one's place in the batch
    std::vector<float> values;      // its whole value, or -1 for sub-cells
    std::vector<float> cells;       // the sub-cells of those that are not whole, in order
};

// crossedShares, for a cube the finer trees fit.
bool shareCrossings(int32_t threadCount, const VertexList& vertices, const TriangleList& triangles,
                    const std::vector<PartRange>& ranges, const PartRelation* fileRelations, PartsOrder partsOrder,
                    const Placement& placement, std::vector<CrossedShare>* shares) {
    const int32_t parts = static_cast<int32_t>(ranges.size());
    const int32_t depth = placement.cubeDepth;
    // The parts by holding rank (a higher rank holds over a lower one), and
    // how each higher rank lies to each lower one in the later-holds terms.
    std::vector<int32_t> order(static_cast<size_t>(parts)), rankOf(static_cast<size_t>(parts));
    for (int32_t r = 0; r < parts; ++r) {
        order[static_cast<size_t>(r)] = partsOrder == PartsOrder::later ? r : parts - 1 - r;
        rankOf[static_cast<size_t>(order[static_cast<size_t>(r)])] = r;
    }
    std::vector<PartRelation> rankRelations(static_cast<size_t>(parts) * parts, PartRelation::apart);
    for (int32_t r = 0; r < parts; ++r) {
        for (int32_t s = r + 1; s < parts; ++s) {
            rankRelations[static_cast<size_t>(r) * parts + s] =
                holderRelation(fileRelations, parts, partsOrder, order[static_cast<size_t>(r)], order[static_cast<size_t>(s)]);
        }
    }
    const PartRelation* relations = rankRelations.data();
    try {
        // Each part's box in voxels, and the region's.
        const double side = std::ldexp(1.0, depth);
        auto voxelsOf = [&](const Triangle& face) {
            VoxelBounds b;
            for (int32_t v : {face.i0, face.i1, face.i2}) {
                const Vec3& at = vertices.elements[v];
                const float c[3] = {at.x, at.y, at.z};
                for (int axis = 0; axis < 3; ++axis) {
                    const int32_t voxel = voxelAlong(c[axis], side);
                    b.lo[axis] = std::min(b.lo[axis], voxel - 1);
                    b.hi[axis] = std::max(b.hi[axis], voxel + 1);
                }
            }
            return b;
        };
        // Each triangle's box in voxels (of the parts with a crossing partner), and each part's.
        std::vector<uint8_t> crossing(static_cast<size_t>(parts), 0);
        for (int32_t r = 0; r < parts; ++r) {
            for (int32_t s = r + 1; s < parts; ++s) {
                if (relations[r * parts + s] != PartRelation::crossing) continue;
                crossing[static_cast<size_t>(order[static_cast<size_t>(r)])] = 1;
                crossing[static_cast<size_t>(order[static_cast<size_t>(s)])] = 1;
            }
        }
        std::vector<std::vector<VoxelBounds>> faceBounds(static_cast<size_t>(parts));
        std::vector<VoxelBounds> bounds(static_cast<size_t>(parts));
        for (int32_t p = 0; p < parts; ++p) {
            const PartRange& range = ranges[static_cast<size_t>(p)];
            if (crossing[static_cast<size_t>(p)] != 0) faceBounds[static_cast<size_t>(p)].reserve(static_cast<size_t>(range.count));
            for (int32_t t = range.first; t < range.first + range.count; ++t) {
                const VoxelBounds b = voxelsOf(triangles.elements[t]);
                grow(&bounds[static_cast<size_t>(p)], b);
                if (crossing[static_cast<size_t>(p)] != 0) faceBounds[static_cast<size_t>(p)].push_back(b);
            }
        }
        VoxelBounds region;
        for (int axis = 0; axis < 3; ++axis) {
            region.lo[axis] = std::max(0, placement.regionOffset[axis]);
            region.hi[axis] = std::min(static_cast<int32_t>(side), placement.regionOffset[axis] + placement.count[axis]) - 1;
        }
        // Where two crossing parts' surfaces may share voxels: within the
        // box of the triangles of each that come near the other's box.
        std::vector<VoxelBounds> near(static_cast<size_t>(parts));
        auto nearBox = [&](int32_t p, const VoxelBounds& other) {
            VoxelBounds box;
            for (const VoxelBounds& b : faceBounds[static_cast<size_t>(p)]) {
                if (!emptyBounds(meet(b, other))) grow(&box, b);
            }
            return box;
        };
        for (int32_t r = 0; r < parts; ++r) {
            for (int32_t s = r + 1; s < parts; ++s) {
                if (relations[r * parts + s] != PartRelation::crossing) continue;
                const int32_t a = order[static_cast<size_t>(r)], b = order[static_cast<size_t>(s)];
                const VoxelBounds shared = meet(meet(nearBox(a, bounds[static_cast<size_t>(b)]),
                                                     nearBox(b, bounds[static_cast<size_t>(a)])), region);
                grow(&near[static_cast<size_t>(a)], shared);
                grow(&near[static_cast<size_t>(b)], shared);
            }
        }
        // The worker contexts, their first blocks kept from one tree to the next.
        std::vector<int32_t> nearParts;
        for (int32_t p = 0; p < parts; ++p) {
            if (!emptyBounds(near[static_cast<size_t>(p)])) nearParts.push_back(p);
        }
        Workers workers;
        const size_t workerCount = std::min<size_t>({static_cast<size_t>(std::max(1, threadCount)), size_t{8},
                                                     std::max<size_t>(1, static_cast<size_t>(parts))});
        for (size_t w = 0; w < workerCount; ++w) {
            workers.contexts.push_back(createContext(1));
            if (workers.contexts.back() == nullptr || workers.contexts.back()->poolsExhausted) return false;
        }
        // The voxels each part crosses there, from a tree of its triangles near them.
        std::vector<std::vector<uint64_t>> crossed(static_cast<size_t>(parts));
        const bool found = onWorkers(&workers, nearParts.size(), [&](Context* context, size_t job) {
            const int32_t p = nearParts[job];
            const VoxelBounds& box = near[static_cast<size_t>(p)];
            std::vector<Triangle> nearby;
            const PartRange& range = ranges[static_cast<size_t>(p)];
            for (int32_t t = range.first; t < range.first + range.count; ++t) {
                if (!emptyBounds(meet(faceBounds[static_cast<size_t>(p)][static_cast<size_t>(t - range.first)], box))) {
                    nearby.push_back(triangles.elements[t]);
                }
            }
            std::vector<uint64_t>& mine = crossed[static_cast<size_t>(p)];
            if (!crossedVoxels(context, vertices, nearby, depth, box, &mine)) return false;
            std::sort(mine.begin(), mine.end());
            return true;
        });
        if (!found) return false;
        // The voxels both parts of a crossing pair cross.
        std::vector<uint64_t> conflicts;
        for (int32_t r = 0; r < parts; ++r) {
            for (int32_t s = r + 1; s < parts; ++s) {
                if (relations[r * parts + s] != PartRelation::crossing) continue;
                const std::vector<uint64_t>& a = crossed[static_cast<size_t>(order[static_cast<size_t>(r)])];
                const std::vector<uint64_t>& b = crossed[static_cast<size_t>(order[static_cast<size_t>(s)])];
                std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(conflicts));
            }
        }
        crossed.clear();
        std::sort(conflicts.begin(), conflicts.end());
        conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
        std::vector<std::vector<Presence>> present;
        std::vector<PartCells> built;
        for (size_t first = 0; first < conflicts.size(); first += kBatchVoxels) {
            const size_t count = std::min(kBatchVoxels, conflicts.size() - first);
            // Every part whose box holds some of the batch, built finer under those voxels.
            built.clear();
            for (int32_t p = 0; p < parts; ++p) {
                PartCells cells;
                cells.part = p;
                for (size_t i = 0; i < count; ++i) {
                    uint32_t x, y, z;
                    decode(conflicts[first + i], depth, &x, &y, &z);
                    if (!holdsVoxel(bounds[static_cast<size_t>(p)], x, y, z)) continue;
                    cells.voxels.push_back(conflicts[first + i]);
                    cells.where.push_back(i);
                }
                if (!cells.voxels.empty()) built.push_back(std::move(cells));
            }
            const bool finer = onWorkers(&workers, built.size(), [&](Context* fine, size_t job) {
                PartCells& mine = built[job];
                std::vector<Triangle> list;
                orientedList(vertices, triangles, ranges[static_cast<size_t>(mine.part)], &list);
                resetContext(fine, 1);
                setTreeCube(fine, depth + kSubLevels);
                const VoxelSet set{&mine.voxels, depth};
                fine->region.pruned = true;
                fine->cellFilter = keepsVoxelCell;
                fine->cellFilterData = &set;
                if (!buildTreeOf(fine, vertices, list, false)) return false;
                float cells[kSubCells];
                for (uint64_t code : mine.voxels) {
                    uint32_t x, y, z;
                    decode(code, depth, &x, &y, &z);
                    float value = 0.0f;
                    if (subCellsAt(fine, depth, x, y, z, cells, &value)) {
                        mine.values.push_back(-1.0f);
                        mine.cells.insert(mine.cells.end(), cells, cells + kSubCells);
                    } else {
                        mine.values.push_back(value);
                    }
                }
                return true;
            });
            if (!finer) return false;
            present.assign(count, std::vector<Presence>());
            for (const PartCells& mine : built) {
                const float* next = mine.cells.data();
                for (size_t k = 0; k < mine.voxels.size(); ++k) {
                    const bool whole = mine.values[k] >= 0.0f;
                    present[mine.where[k]].push_back(Presence{mine.part, rankOf[static_cast<size_t>(mine.part)],
                                                              whole ? mine.values[k] : 0.0f, whole ? nullptr : next});
                    if (!whole) next += kSubCells;
                }
            }
            // Each voxel's shares, voxel by voxel on the threads, joined in voxel order.
            std::vector<std::vector<double>> sums(count);
            std::atomic<bool> failed{false};
            parallelFor(threadCount, static_cast<int64_t>(count), 64, 64, [&](int32_t, int64_t begin, int64_t end) {
                try {
                    std::vector<float> share;
                    std::vector<std::array<float, 3>> gradients;
                    for (int64_t i = begin; i < end; ++i) {
                        std::vector<Presence>& list = present[static_cast<size_t>(i)];
                        std::sort(list.begin(), list.end(), [](const Presence& a, const Presence& b) { return a.rank < b.rank; });
                        sums[static_cast<size_t>(i)].resize(list.size());
                        shareVoxel(list, relations, parts, &share, &gradients, sums[static_cast<size_t>(i)].data());
                    }
                } catch (const std::bad_alloc&) {
                    failed = true;
                }
            });
            if (failed) return false;
            for (size_t i = 0; i < count; ++i) {
                uint32_t x, y, z;
                decode(conflicts[first + i], depth, &x, &y, &z);
                const int64_t voxel = (int64_t{static_cast<int32_t>(x) - placement.regionOffset[0]}) +
                                      int64_t{placement.count[0]} *
                                          ((int64_t{static_cast<int32_t>(y) - placement.regionOffset[1]}) +
                                           int64_t{placement.count[1]} * (int64_t{static_cast<int32_t>(z) - placement.regionOffset[2]}));
                for (size_t j = 0; j < present[i].size(); ++j) {
                    shares->push_back(CrossedShare{voxel, present[i][j].part, static_cast<float>(sums[i][j])});
                }
            }
        }
        std::sort(shares->begin(), shares->end(), [](const CrossedShare& a, const CrossedShare& b) {
            return a.voxel != b.voxel ? a.voxel < b.voxel : a.part < b.part;
        });
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

bool crossedShares(int32_t threadCount, const VertexList& vertices, const TriangleList& triangles,
                   const std::vector<PartRange>& ranges, const PartRelation* relations, PartsOrder order,
                   const Placement& placement, std::vector<CrossedShare>* shares, bool* tooDeep) {
    shares->clear();
    *tooDeep = false;
    bool anyCrossing = false;
    const int32_t parts = static_cast<int32_t>(ranges.size());
    for (int64_t i = 0; i < int64_t{parts} * parts; ++i) anyCrossing = anyCrossing || relations[i] == PartRelation::crossing;
    if (!anyCrossing) return true;
    // The finer trees' coordinates stay within 32 bits.
    if (placement.cubeDepth + kSubLevels > 30) {
        *tooDeep = true;
        return false;
    }
    // The builds' console lines are held and dropped: they are not the run's.
    holdReportLines();
    const bool shared = shareCrossings(threadCount, vertices, triangles, ranges, relations, order, placement, shares);
    releaseReportLines(false);
    return shared;
}
