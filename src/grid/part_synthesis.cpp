// SPDX-License-Identifier: Apache-2.0
// Several parts synthesised at once: the parts' trees walked together, a
// cell carrying only the parts whose surfaces cross it, each voxel's shares
// under the later-holds rule stored straight into the channels.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/parallel.h"
#include "platform/platform.h"

namespace {

// A part whose surface crosses a cell: its entry there (a node, or a leaf
// in a cell of 2 x 2 x 2 voxels) and its average over the cell.
struct LivePart {
    int32_t part;
    const void* entry;
    float average;
};

inline const OctreeNode& nodeOf(const LivePart& live) {
    return *static_cast<const OctreeNode*>(live.entry);
}

inline const OctreeLeaf& leafOf(const LivePart& live) {
    return *static_cast<const OctreeLeaf*>(live.entry);
}

// The entry a child reference names in a cell of side size.
inline const void* entryOf(const Context* context, NodeRef ref, int32_t size) {
    return size == 2 ? static_cast<const void*>(resolveLeaf(context, ref))
                     : static_cast<const void*>(resolveNode(context, ref));
}

// A part whose surface misses a cell: its value there, clamped as a
// fraction. Only values other than +0 are kept; +0 shares nothing.
struct SettledPart {
    int32_t part;
    float value;
};

inline bool isPositiveZero(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits == 0;
}

inline bool isCleared(const StoredValue& stored) {
    return (stored.bytes[0] | stored.bytes[1] | stored.bytes[2] | stored.bytes[3]) == 0;
}

// Whether part's uncrossed cells are exactly 0 or 1: a closed part's
// residues of rounding would otherwise reach every cell of its tree.
inline bool wholeIn(const PartsSynthesis& job, int32_t part) {
    return job.whole != nullptr && job.whole[part] != 0;
}

// What decides the shares, from the relations of each pair of parts.
struct ShareRules {
    int32_t parts = 0;
    const PartRelation* relations = nullptr;
    PartsOrder order = PartsOrder::later;
    std::vector<uint8_t> meetsHolder;     // some part that holds over it is not apart from it
    std::vector<uint8_t> enclosedHolder;  // some part that holds over it holds it wholly
};

// A part's fractions in place into its shares, for the parts present at one
// voxel (part ascending, every value other than +0): the rule of
// combineParts, the holders nearest first, whose sums a missing part (+0)
// would not change. A part that a holder holds wholly keeps nothing where
// it has anything.
void shareOut(const ShareRules& rules, const int32_t* part, float* value, int32_t count) {
    const bool later = rules.order == PartsOrder::later;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t i = later ? count - 1 - k : k;
        const int32_t c = part[i];
        const float f = value[i];
        if (rules.meetsHolder[static_cast<size_t>(c)] == 0 || f == 0.0f) continue;
        if (rules.enclosedHolder[static_cast<size_t>(c)] != 0) {
            value[i] = 0.0f;
            continue;
        }
        float taken = 0.0f;
        for (int32_t j = later ? i + 1 : i - 1; later ? j < count : j >= 0; j += later ? 1 : -1) {
            switch (holderRelation(rules.relations, rules.parts, rules.order, c, part[j])) {
                case PartRelation::apart: break;
                case PartRelation::laterInside:
                case PartRelation::crossing: taken = taken + value[j]; break;
                case PartRelation::earlierInside: taken = taken + f; break;
            }
        }
        value[i] = taken < f ? f - taken : 0.0f;
    }
}

// One thread's walk: the job, and scratch by tree level.
struct Walk {
    const Context* context;
    const PartsSynthesis* job;
    const ShareRules* rules;
    int64_t voxels;     // of one channel, the region's
    int32_t valueSize;  // bytes of a stored value
    StoredValue emptyFraction;  // the dominant share where no part is: the empty one, 1
    std::vector<LivePart> live[kTreeLevels];
    std::vector<SettledPart> settled[kTreeLevels];
    std::vector<float> childValues[kTreeLevels];
    // One voxel's or uniform cell's parts and shares.
    std::vector<int32_t> part;
    std::vector<float> share;
    double taken = 0.0;  // the task's sum for job.taken
};

// The voxel offset of (x, y, z) in the region's channel.
inline int64_t regionOffset(const Context* context, int32_t x, int32_t y, int32_t z) {
    const int32_t* first = context->region.first;
    const int64_t rowLength = context->region.count[0];
    return static_cast<int64_t>(x - first[0]) + static_cast<int64_t>(y - first[1]) * rowLength +
           static_cast<int64_t>(z - first[2]) * rowLength * context->region.count[1];
}

inline bool meetsRegion(const Context* context, int32_t x, int32_t y, int32_t z, int32_t size) {
    const int32_t* first = context->region.first;
    const int32_t* count = context->region.count;
    return x < first[0] + count[0] && x + size > first[0] && y < first[1] + count[1] && y + size > first[1] &&
           z < first[2] + count[2] && z + size > first[2];
}

// The voxels of the box [x, x + s)^3 that lie in the region.
int64_t boxVoxelsInRegion(const Context* context, int32_t x, int32_t y, int32_t z, int32_t s) {
    const int32_t at[3] = {x, y, z};
    int64_t voxels = 1;
    for (int axis = 0; axis < 3; ++axis) {
        const int32_t first = context->region.first[axis], end = first + context->region.count[axis];
        voxels *= std::max(0, std::min(at[axis] + s, end) - std::max(at[axis], first));
    }
    return voxels;
}

// The dominant part (0: the empty share) and its share, as storeLabels
// finds them over every part: a missing part's share is 0, which wins only
// when the shares sum to more than 1.
void dominantOf(const Walk& walk, int32_t* label, float* best) {
    const int32_t count = static_cast<int32_t>(walk.part.size());
    float sum = 0.0f;
    for (int32_t i = 0; i < count; ++i) sum = sum + walk.share[static_cast<size_t>(i)];
    *label = 0;
    *best = 1.0f - sum;
    if (*best >= 0.0f) {
        for (int32_t i = 0; i < count; ++i) {
            if (walk.share[static_cast<size_t>(i)] > *best) {
                *best = walk.share[static_cast<size_t>(i)];
                *label = walk.part[static_cast<size_t>(i)] + 1;
            }
        }
        return;
    }
    int32_t next = 0;
    for (int32_t c = 0; c < walk.rules->parts; ++c) {
        float share = 0.0f;
        if (next < count && walk.part[static_cast<size_t>(next)] == c) share = walk.share[static_cast<size_t>(next++)];
        if (share > *best) {
            *best = share;
            *label = c + 1;
        }
    }
}

// The shares of walk.part/walk.share stored in the box [x, x + s)^3 (one
// voxel when s is 1) as far as it lies in the region. The channels start
// cleared (and, for labels with the fraction, the fraction at the empty
// share's), so only what differs is written.
void storeShares(Walk* walk, int32_t x, int32_t y, int32_t z, int32_t s) {
    const PartsSynthesis& job = *walk->job;
    const int32_t count = static_cast<int32_t>(walk->part.size());
    if (count == 0) return;
    double own = 0.0;
    if (job.taken != nullptr) {
        for (int32_t i = 0; i < count; ++i) own += walk->share[static_cast<size_t>(i)];
    }
    shareOut(*walk->rules, walk->part.data(), walk->share.data(), count);
    if (job.taken != nullptr) {
        const bool later = s == 1 && job.replaced != nullptr && !job.replaced->empty() &&
                           std::binary_search(job.replaced->begin(), job.replaced->end(),
                                              regionOffset(walk->context, x, y, z));
        for (int32_t i = 0; i < count && !later; ++i) own -= walk->share[static_cast<size_t>(i)];
        walk->taken += own * static_cast<double>(boxVoxelsInRegion(walk->context, x, y, z, s));
    }
    const int64_t pitch = job.channelPitch > 0 ? job.channelPitch : walk->voxels * walk->valueSize;
    auto put = [&](int32_t channel, const StoredValue& stored) {
        unsigned char* base = job.out + channel * pitch;
        if (s == 1 && walk->valueSize == 1) {
            base[regionOffset(walk->context, x, y, z)] = stored.bytes[0];
        } else if (s == 1) {
            memcpy(base + regionOffset(walk->context, x, y, z) * walk->valueSize, stored.bytes,
                   static_cast<size_t>(walk->valueSize));
        } else {
            fillRegionBox(walk->context, stored, x, y, z, s, s, s, base);
        }
    };
    if (!job.labels) {
        for (int32_t i = 0; i < count; ++i) {
            const float share = walk->share[static_cast<size_t>(i)];
            if (isPositiveZero(share)) continue;
            // A share that stores as zeros (a rounding's residue in whole
            // numbers) leaves the cleared bytes, and their pages, untouched.
            const StoredValue stored = storedValue(share, job.format);
            if (!isCleared(stored)) put(walk->part[static_cast<size_t>(i)], stored);
        }
        return;
    }
    int32_t label;
    float best;
    dominantOf(*walk, &label, &best);
    if (label != 0) put(0, labelStoredValue(label, job.format));
    if (job.withFraction) {
        const StoredValue stored = storedValue(best, job.format);
        if (memcmp(stored.bytes, walk->emptyFraction.bytes, 4) != 0) put(1, stored);
    }
}

// settled (ascending) and the fractions of the live parts at child i
// (values, 8 a part; ascending with live) merged into walk.part/share.
void gatherVoxel(Walk* walk, const std::vector<SettledPart>& settled, const std::vector<LivePart>& live,
                 const float* values, int i) {
    walk->part.clear();
    walk->share.clear();
    size_t s = 0;
    for (size_t j = 0; j < live.size(); ++j) {
        const float f = clampFraction(values[8 * j + static_cast<size_t>(i)]);
        for (; s < settled.size() && settled[s].part < live[j].part; ++s) {
            walk->part.push_back(settled[s].part);
            walk->share.push_back(settled[s].value);
        }
        if (isPositiveZero(f)) continue;
        walk->part.push_back(live[j].part);
        walk->share.push_back(f);
    }
    for (; s < settled.size(); ++s) {
        walk->part.push_back(settled[s].part);
        walk->share.push_back(settled[s].value);
    }
}

// The cell at level of side size at (x, y, z), whose parts are
// walk.live[level] and walk.settled[level].
void walkCell(Walk* walk, int32_t level, int32_t x, int32_t y, int32_t z, int32_t size) {
    const Context* context = walk->context;
    const std::vector<LivePart>& live = walk->live[level];
    const std::vector<SettledPart>& settled = walk->settled[level];
    std::vector<float>& values = walk->childValues[level];
    values.resize(8 * live.size());
    const bool leaves = size == 2;
    for (size_t j = 0; j < live.size(); ++j) {
        if (leaves) {
            leafValuesOf(leafOf(live[j]), live[j].average, wholeIn(*walk->job, live[j].part), &values[8 * j]);
        } else {
            childAverages(live[j].average, nodeOf(live[j]).coefficients, &values[8 * j]);
        }
    }
    const int32_t half = size / 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        if (!meetsRegion(context, cx, cy, cz, half)) continue;
        if (leaves) {
            gatherVoxel(walk, settled, live, values.data(), i);
            storeShares(walk, cx, cy, cz, 1);
            continue;
        }
        // The parts that go on below, and those that settle here, in part order.
        std::vector<LivePart>& below = walk->live[level + 1];
        std::vector<SettledPart>& still = walk->settled[level + 1];
        below.clear();
        still.clear();
        size_t s = 0;
        for (size_t j = 0; j < live.size(); ++j) {
            for (; s < settled.size() && settled[s].part < live[j].part; ++s) still.push_back(settled[s]);
            const NodeRef ref = nodeOf(live[j]).children[i];
            const float value = values[8 * j + static_cast<size_t>(i)];
            if (ref != 0) {
                below.push_back(LivePart{live[j].part, entryOf(context, ref, half), value});
            } else {
                const float f = clampFraction(uncrossedValueOf(wholeIn(*walk->job, live[j].part), value));
                if (!isPositiveZero(f)) still.push_back(SettledPart{live[j].part, f});
            }
        }
        for (; s < settled.size(); ++s) still.push_back(settled[s]);
        if (!below.empty()) {
            walkCell(walk, level + 1, cx, cy, cz, half);
            continue;
        }
        walk->part.clear();
        walk->share.clear();
        for (const SettledPart& p : still) {
            walk->part.push_back(p.part);
            walk->share.push_back(p.value);
        }
        storeShares(walk, cx, cy, cz, half);
    }
}

// The parts of the cube of side size at (x, y, z) (level's cells), found
// from the roots by the synthesis's own steps, into walk.live/settled[level].
void partsOfCell(Walk* walk, int32_t level, int32_t x, int32_t y, int32_t z) {
    const Context* context = walk->context;
    const PartsSynthesis& job = *walk->job;
    std::vector<LivePart>& live = walk->live[level];
    std::vector<SettledPart>& settled = walk->settled[level];
    live.clear();
    settled.clear();
    for (int32_t p = 0; p < job.parts; ++p) {
        float average = job.averages[p];
        const OctreeNode* node = job.roots[p];
        int32_t size = context->gridSize;
        for (int32_t l = 0; l < level && node != nullptr; ++l) {
            size /= 2;
            const int i = ((x / size) & 1) | (((y / size) & 1) << 1) | (((z / size) & 1) << 2);
            float values[8];
            childAverages(average, node->coefficients, values);
            average = values[i];
            const NodeRef ref = node->children[i];
            node = ref != 0 ? resolveNode(context, ref) : nullptr;  // task cells are nodes, never leaves
        }
        if (node != nullptr) {
            live.push_back(LivePart{p, node, average});
        } else {
            const float f = clampFraction(uncrossedValueOf(wholeIn(job, p), average));
            if (!isPositiveZero(f)) settled.push_back(SettledPart{p, f});
        }
    }
}

// The tasks of one layer, tasks[*next, last), taken in turn: each a cube
// of side taskSize at level taskLevel whose parts it finds from the roots.
// taken, when given, receives each task's own sum for job.taken.
void runLayer(Walk* walk, const int32_t* tasks, size_t last, std::atomic<size_t>* next, int32_t across,
              int32_t taskSize, int32_t taskLevel, double* taken) {
    for (;;) {
        const size_t k = next->fetch_add(1);
        if (k >= last || interruptPending()) return;
        const int32_t t = tasks[k];
        const int32_t x = t % across * taskSize, y = t / across % across * taskSize, z = t / across / across * taskSize;
        walk->taken = 0.0;
        partsOfCell(walk, taskLevel, x, y, z);
        if (!walk->live[taskLevel].empty()) {
            walkCell(walk, taskLevel, x, y, z, taskSize);
        } else {
            walk->part.clear();
            walk->share.clear();
            for (const SettledPart& p : walk->settled[taskLevel]) {
                walk->part.push_back(p.part);
                walk->share.push_back(p.value);
            }
            storeShares(walk, x, y, z, taskSize);
        }
        if (taken != nullptr) taken[k] = walk->taken;
    }
}

}  // namespace

void synthesiseParts(Context* context, const PartsSynthesis& job) {
    ShareRules rules;
    rules.parts = job.parts;
    rules.relations = job.relations;
    rules.order = job.order;
    rules.meetsHolder.assign(static_cast<size_t>(job.parts), 0);
    rules.enclosedHolder.assign(static_cast<size_t>(job.parts), 0);
    // Each pair once, in the order the relations are stored: of many parts
    // most pairs are apart.
    for (int32_t c = 0; c < job.parts; ++c) {
        const PartRelation* row = job.relations + static_cast<int64_t>(c) * job.parts;
        for (int32_t d = c + 1; d < job.parts; ++d) {
            if (row[d] == PartRelation::apart) continue;
            const int32_t held = holdsOver(job.order, c, d) ? c : d, holder = held == c ? d : c;
            rules.meetsHolder[static_cast<size_t>(held)] = 1;
            if (holderRelation(job.relations, job.parts, job.order, held, holder) == PartRelation::earlierInside) {
                rules.enclosedHolder[static_cast<size_t>(held)] = 1;
            }
        }
    }
    const int64_t voxels = static_cast<int64_t>(context->region.count[0]) * context->region.count[1] *
                           context->region.count[2];
    const int32_t valueSize = valueBytes(job.format.type);
    const StoredValue emptyFraction = storedValue(1.0f, job.format);
    const int64_t pitch = job.channelPitch > 0 ? job.channelPitch : voxels * valueSize;
    const int32_t channels = job.labels ? (job.withFraction ? 2 : 1) : job.parts;
    const int64_t plane = static_cast<int64_t>(context->region.count[0]) * context->region.count[1];
    const int32_t zFirst = context->region.first[2], zEnd = zFirst + context->region.count[2];
    // Labels with the fraction: where no part is, the empty share 1
    // dominates; the planes [z0, z1) of the region get it before their parts.
    auto fillEmpty = [&](int32_t z0, int32_t z1) {
        if (!job.labels || !job.withFraction || z1 <= z0) return;
        fillRegionBox(context, emptyFraction, context->region.first[0], context->region.first[1], z0,
                      context->region.count[0], context->region.count[1], z1 - z0, job.out + pitch);
    };
    // The planes [z0, z1) of every channel are done.
    auto slabDone = [&](int32_t z0, int32_t z1) {
        if (job.sink.slabWritten == nullptr || z1 <= z0) return;
        for (int32_t c = 0; c < channels; ++c) {
            unsigned char* channel = job.out + c * pitch;
            job.sink.slabWritten(job.sink.context, channel + (z0 - zFirst) * plane * valueSize,
                                 channel + (z1 - zFirst) * plane * valueSize);
        }
    };
    // The region's planes outside the cube hold no part.
    const int32_t below = std::min(zEnd, 0), above = std::max(zFirst, context->gridSize);
    fillEmpty(zFirst, below);
    slabDone(zFirst, below);
    fillEmpty(above, zEnd);
    slabDone(above, zEnd);
    // Cubes of side taskSize, each a task that finds its parts from the
    // roots: the same floats whichever thread takes it.
    const int32_t side = context->gridSize;
    const int32_t taskSize = std::max(side / 8, std::min(side, 16));
    int32_t taskLevel = 0;
    while ((side >> taskLevel) > taskSize) ++taskLevel;
    const int32_t across = side / taskSize;
    std::vector<int32_t> tasks;
    for (int32_t t = 0; t < across * across * across; ++t) {
        const int32_t x = t % across * taskSize, y = t / across % across * taskSize, z = t / across / across * taskSize;
        if (meetsRegion(context, x, y, z, taskSize)) tasks.push_back(t);
    }
    // Each task's sum alone, added in task order: the same for any thread count.
    std::vector<double> taken(job.taken != nullptr ? tasks.size() : 0, 0.0);
    // A layer of tasks is a slab of taskSize planes of every channel.
    std::vector<Walk> walks(std::max<size_t>(1, std::min(static_cast<size_t>(context->threadCount), tasks.size())));
    for (Walk& walk : walks) {
        walk.context = context;
        walk.job = &job;
        walk.rules = &rules;
        walk.voxels = voxels;
        walk.valueSize = valueSize;
        walk.emptyFraction = emptyFraction;
    }
    // Layer by layer, the region's planes in the cube, whether or not a
    // task meets them (a region beside the cube along x or y has none).
    size_t first = 0;
    const int32_t layerEnd = (std::min(zEnd, context->gridSize) + taskSize - 1) / taskSize;
    for (int32_t layer = std::max(zFirst, 0) / taskSize; layer < layerEnd && !interruptPending(); ++layer) {
        size_t last = first;
        while (last < tasks.size() && tasks[last] / (across * across) == layer) ++last;
        const int32_t z0 = std::max(layer * taskSize, zFirst), z1 = std::min((layer + 1) * taskSize, zEnd);
        fillEmpty(z0, z1);
        std::atomic<size_t> next{first};
        const size_t workers = std::min(walks.size(), last - first);
        if (workers > 0) {
            parallelRuns(static_cast<int32_t>(workers), [&](int32_t run) {
                runLayer(&walks[static_cast<size_t>(run)], tasks.data(), last, &next, across, taskSize, taskLevel,
                         job.taken != nullptr ? taken.data() : nullptr);
            });
        }
        slabDone(z0, z1);
        first = last;
    }
    if (job.taken != nullptr) {
        *job.taken = 0.0;
        for (double t : taken) *job.taken += t;
    }
}
