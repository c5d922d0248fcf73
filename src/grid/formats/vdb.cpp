// SPDX-License-Identifier: Apache-2.0
// OpenVDB files: one FloatGrid "density", a fog volume over background 0,
// written here in OpenVDB's file format (version 224) rather than through
// OpenVDB's library. The library wants the whole tree in memory, and writes
// and compresses it leaf after leaf on one thread; here the tree never
// exists whole. Each 128^3 node (a "branch": 16^3 leaves of 8^3 voxels) is
// made and encoded from the octree by one task, on every thread, and goes
// straight to a spill file beside the output; the file is then put
// together in the tree's order: the topology of every node first, then the
// leaves' values, as the format lays them out.
//
// A cell without children becomes tiles at the largest level it fills (8^3
// or 128^3 voxels, and 4096^3 where a whole top node holds one value), never
// voxel by voxel; only the voxels of cells the surface crosses (and of
// uniform cells smaller than 8 voxels or cut by the region's faces) become
// leaf values, and a leaf of one value throughout becomes a tile as well.
// Active voxels and tiles are those that are not empty.
//
// Several parts (values made beforehand, channel after channel): a fog
// volume per part, named after it, with its number and source file in its
// metadata; labels a float grid "labels" of the part numbers (pyopenvdb
// reads no integer grids) and, with the dominant share, a fog volume
// "fraction". Their branches are made from the values, not the octree.
//
// Index space: OpenVDB index (i, j, k) is voxel (i, j, k) of the tree's cube
// of 2^d voxels, so that the octree's cells fall on OpenVDB's nodes; voxel
// (x, y, z) of the region written is index (x, y, z) + the region's offset
// in the cube (0 for a depth alone). Index coordinates are voxel centres:
// the transform takes index (i, j, k) to origin + (i - offset + 0.5) * h,
// the centre of that voxel in model units.
#include <algorithm>
#include <atomic>
#include <blosc.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "core/context.h"
#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/parallel.h"
#include "platform/platform.h"
#include "platform/report.h"

namespace {

constexpr uint32_t kFileVersion = 224;       // OpenVDB's format since its 6.0: readable by 6.0 and later
constexpr uint32_t kLibraryVersion[2] = {10, 0};  // the OpenVDB release whose files these match
constexpr int32_t kLeafSide = 8;
// The side of the slabs an OpenVDB file is built in: its 128^3 nodes.
constexpr int32_t kVdbSlabPlanes = 128;
constexpr int32_t kBranchSide = kVdbSlabPlanes;  // 16^3 leaves
constexpr int32_t kTopSide = 4096;     // 32^3 branches: the root's children
constexpr int kBloscLevel = 9;         // with LZ4 and byte shuffling, as OpenVDB compresses

// --- Bytes in OpenVDB's order (little-endian) ----------------------------

template <typename T>
void put(std::string* out, T value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putName(std::string* out, const std::string& text) {
    put<int32_t>(out, static_cast<int32_t>(text.size()));
    out->append(text);
}

void putWords(std::string* out, const uint64_t* words, size_t count) {
    out->append(reinterpret_cast<const char*>(words), count * sizeof(uint64_t));
}

// A float as a half, rounded to nearest, ties to even (what OpenVDB's
// half conversion does).
uint16_t halfOf(float value) {
    uint32_t f;
    memcpy(&f, &value, 4);
    const uint32_t sign = (f >> 16) & 0x8000u;
    f &= 0x7fffffffu;
    if (f >= 0x7f800000u) return static_cast<uint16_t>(sign | 0x7c00u | (f > 0x7f800000u ? 0x200u : 0u));
    if (f >= 0x47800000u) return static_cast<uint16_t>(sign | 0x7c00u);
    if (f < 0x38800000u) {
        // Below the smallest normal half: a multiple of 2^-24.
        const uint32_t exponent = f >> 23;
        if (exponent < 102) return static_cast<uint16_t>(sign);
        const uint32_t mantissa = (f & 0x7fffffu) | 0x800000u, shift = 126 - exponent;
        uint32_t h = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1), halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (h & 1u) != 0)) ++h;
        return static_cast<uint16_t>(sign | h);
    }
    uint32_t h = (f >> 13) - (112u << 10);
    const uint32_t rest = f & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u) != 0)) ++h;
    return static_cast<uint16_t>(sign | h);
}

struct ValueCoding {
    bool half;
    bool blosc;
};

// A node's values as OpenVDB's mask compression stores them when every
// inactive value is the background (0): a flag byte, then the active
// values alone, as floats or halves, each run blosc-compressed when that
// makes it smaller (a negative length marks a run stored as it is).
void putValues(std::string* out, const float* values, const uint64_t* mask, int32_t count, const ValueCoding& encoding,
               std::vector<unsigned char>* scratch) {
    out->push_back(0);  // no inactive values other than the background
    const size_t width = encoding.half ? 2 : 4;
    scratch->resize(static_cast<size_t>(count) * width * 2 + BLOSC_MAX_OVERHEAD);
    unsigned char* raw = scratch->data();
    size_t active = 0;
    for (int32_t w = 0; w < count / 64; ++w) {
        for (uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
            const int32_t i = w * 64 + __builtin_ctzll(bits);
            if (encoding.half) {
                const uint16_t h = halfOf(values[i]);
                memcpy(raw + active * 2, &h, 2);
            } else {
                memcpy(raw + active * 4, &values[i], 4);
            }
            ++active;
        }
    }
    const size_t bytes = active * width;
    // OpenVDB writes and reads no halves at all, not even a length, for a
    // node without active values.
    if (encoding.half && active == 0) return;
    if (!encoding.blosc) {
        out->append(reinterpret_cast<const char*>(raw), bytes);
        return;
    }
    unsigned char* packed = raw + bytes;
    const size_t room = scratch->size() - bytes;
    const int length = bytes == 0 ? 0
                                  : blosc_compress_ctx(kBloscLevel, BLOSC_SHUFFLE, width, bytes, raw, packed, room,
                                                       "lz4", bytes, 1);
    if (length > 0 && static_cast<size_t>(length) < bytes) {
        put<int64_t>(out, length);
        out->append(reinterpret_cast<const char*>(packed), static_cast<size_t>(length));
    } else {
        put<int64_t>(out, -static_cast<int64_t>(bytes));
        out->append(reinterpret_cast<const char*>(raw), bytes);
    }
}

// --- One branch from the octree --------------------------------------------

struct LeafBlock {
    uint64_t mask[8];
    float values[512];  // (x, y, z) at x * 64 + y * 8 + z, as OpenVDB orders them
};

// What the walk of one branch gathers.
struct BranchWork {
    VoxelBox box;  // the part of the branch to write, cube coordinates
    int32_t origin[3];
    int16_t slot[4096];  // leaf n's block in leaves, or -1
    std::vector<LeafBlock> leaves;
    std::vector<int16_t> used;  // the n of each block in leaves
    uint64_t tileMask[64];
    float tileValues[4096];
    bool whole;  // the branch is one tile of wholeValue
    float wholeValue;
    std::string topology, buffers;
    std::vector<unsigned char> scratch;
};

inline int32_t leafIndex(const BranchWork& work, int32_t x, int32_t y, int32_t z) {
    return ((x - work.origin[0]) >> 3) << 8 | ((y - work.origin[1]) >> 3) << 4 | ((z - work.origin[2]) >> 3);
}

// The leaf of the block holding (x, y, z), made empty when it is new.
LeafBlock& leafAt(BranchWork* work, int32_t x, int32_t y, int32_t z) {
    const int32_t n = leafIndex(*work, x, y, z);
    if (work->slot[n] < 0) {
        work->slot[n] = static_cast<int16_t>(work->leaves.size());
        work->used.push_back(static_cast<int16_t>(n));
        work->leaves.emplace_back();
        LeafBlock& leaf = work->leaves.back();
        memset(leaf.mask, 0, sizeof leaf.mask);
        memset(leaf.values, 0, sizeof leaf.values);
    }
    return work->leaves[static_cast<size_t>(work->slot[n])];
}

inline void setValue(LeafBlock* leaf, int32_t x, int32_t y, int32_t z, float value) {
    const int32_t i = (x & 7) << 6 | (y & 7) << 3 | (z & 7);
    leaf->values[i] = value;
    leaf->mask[i >> 6] |= uint64_t{1} << (i & 63);
}

bool takeCube(void* context, int32_t x, int32_t y, int32_t z, int32_t size, float value) {
    BranchWork* work = static_cast<BranchWork*>(context);
    const float v = clampFraction(value);
    if (v == 0.0f) return true;
    const VoxelBox& b = work->box;
    const int32_t corner[3] = {x, y, z};
    int32_t low[3], high[3];
    for (int axis = 0; axis < 3; ++axis) {
        low[axis] = std::max(corner[axis], b.first[axis]);
        high[axis] = std::min(corner[axis] + size, b.first[axis] + b.count[axis]);
        if (low[axis] >= high[axis]) return true;
    }
    if (b.count[0] == kBranchSide && b.count[1] == kBranchSide && b.count[2] == kBranchSide && size >= kBranchSide) {
        work->whole = true;
        work->wholeValue = v;
        return true;
    }
    // Blocks of 8^3 inside both the cube and the box are tiles; the rest of
    // the cube's voxels in the box are leaf values.
    for (int32_t bx = low[0] & ~7; bx < high[0]; bx += kLeafSide) {
        for (int32_t by = low[1] & ~7; by < high[1]; by += kLeafSide) {
            for (int32_t bz = low[2] & ~7; bz < high[2]; bz += kLeafSide) {
                if (bx >= low[0] && bx + 8 <= high[0] && by >= low[1] && by + 8 <= high[1] && bz >= low[2] &&
                    bz + 8 <= high[2]) {
                    const int32_t n = leafIndex(*work, bx, by, bz);
                    work->tileMask[n >> 6] |= uint64_t{1} << (n & 63);
                    work->tileValues[n] = v;
                    continue;
                }
                LeafBlock& leaf = leafAt(work, bx, by, bz);
                const int32_t zLow = std::max(bz, low[2]), zHigh = std::min(bz + 8, high[2]);
                for (int32_t vx = std::max(bx, low[0]); vx < std::min(bx + 8, high[0]); ++vx) {
                    for (int32_t vy = std::max(by, low[1]); vy < std::min(by + 8, high[1]); ++vy) {
                        for (int32_t vz = zLow; vz < zHigh; ++vz) setValue(&leaf, vx, vy, vz, v);
                    }
                }
            }
        }
    }
    return true;
}

inline bool inBox(const VoxelBox& b, int32_t x, int32_t y, int32_t z) {
    return x >= b.first[0] && x < b.first[0] + b.count[0] && y >= b.first[1] && y < b.first[1] + b.count[1] &&
           z >= b.first[2] && z < b.first[2] + b.count[2];
}

bool takeLeaf(void* context, int32_t x, int32_t y, int32_t z, const float values[8]) {
    BranchWork* work = static_cast<BranchWork*>(context);
    // The eight voxels of a leaf cell lie in one block.
    LeafBlock* leaf = nullptr;
    for (int i = 0; i < 8; ++i) {
        const int32_t vx = x + (i & 1), vy = y + ((i >> 1) & 1), vz = z + ((i >> 2) & 1);
        const float v = clampFraction(values[i]);
        if (v == 0.0f || !inBox(work->box, vx, vy, vz)) continue;
        if (leaf == nullptr) leaf = &leafAt(work, x, y, z);
        setValue(leaf, vx, vy, vz, v);
    }
    return true;
}

// A leaf block that holds one value in all of its 512 voxels becomes a tile
// of it, as OpenVDB's own pruning makes it: the full inside of a model where
// its cells the surface crosses only at their faces, or where it comes in
// cells smaller than 8^3. A branch of such tiles alone, all of one value,
// is whole.
void collapseUniformLeaves(BranchWork* work) {
    for (int16_t n : work->used) {
        if (work->slot[n] < 0) continue;
        const LeafBlock& leaf = work->leaves[static_cast<size_t>(work->slot[n])];
        bool uniform = true;
        for (int w = 0; w < 8 && uniform; ++w) uniform = leaf.mask[w] == ~uint64_t{0};
        for (int i = 1; i < 512 && uniform; ++i) uniform = memcmp(&leaf.values[i], &leaf.values[0], sizeof(float)) == 0;
        if (!uniform) continue;
        work->tileMask[n >> 6] |= uint64_t{1} << (n & 63);
        work->tileValues[n] = leaf.values[0];
        work->slot[n] = -1;
    }
    const VoxelBox& b = work->box;
    if (work->whole || b.count[0] != kBranchSide || b.count[1] != kBranchSide || b.count[2] != kBranchSide) return;
    for (int16_t n : work->used) {
        if (work->slot[n] >= 0) return;
    }
    for (int word = 0; word < 64; ++word) {
        if (work->tileMask[word] != ~uint64_t{0}) return;
    }
    for (int n = 1; n < 4096; ++n) {
        if (memcmp(&work->tileValues[n], &work->tileValues[0], sizeof(float)) != 0) return;
    }
    work->whole = true;
    work->wholeValue = work->tileValues[0];
}

// --- The parts, gathered over the passes of a run ----------------------------

// A branch as the spill file holds it: its topology (masks, tile values,
// its leaves' masks), then its leaves (masks and values).
struct BranchRecord {
    int32_t level;         // the grid's: density, or density_level_k; of several parts, channel k's
    int32_t origin[3];
    bool tile;             // a 128^3 tile of tileValue, nothing spilled
    float tileValue;
    uint64_t offset;       // in the spill
    uint64_t topologyBytes;
    uint64_t bufferBytes;
    int64_t activeVoxels;
    int32_t low[3], high[3];  // the active voxels' bounds, inclusive
};

// Root order: top nodes by x, then y, then z; inside one, branches by
// OpenVDB's offset (x slowest, z fastest), which is the same order.
bool branchBefore(const BranchRecord& a, const BranchRecord& b) {
    if (a.level != b.level) return a.level < b.level;
    for (int axis = 0; axis < 3; ++axis) {
        const int32_t p = a.origin[axis] / kTopSide, q = b.origin[axis] / kTopSide;
        if (p != q) return p < q;
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (a.origin[axis] != b.origin[axis]) return a.origin[axis] < b.origin[axis];
    }
    return false;
}

}  // namespace

struct VdbParts {
    int spill = -1;
    char spillPath[PATH_MAX] = {0};
    std::atomic<uint64_t> spillEnd{0};
    std::vector<BranchRecord> branches;

    ~VdbParts() {
        if (spill >= 0) {
            discardTempFile(spillPath);
            close(spill);
        }
    }
};

void beginVdbPasses(OutputRequest* request) {
    request->pass.parts = std::make_shared<VdbParts>();
}

SlabPlan vdbSlabPlan(const Placement& placement, const OutputRequest&) {
    // The slabs lie on the cube's lattice of nodes, so that each node is
    // made whole in one pass; each writing thread holds a node of floats
    // and its encoding.
    const int32_t shift = ((placement.regionOffset[2] % kVdbSlabPlanes) + kVdbSlabPlanes) % kVdbSlabPlanes;
    const double side = kVdbSlabPlanes;
    return SlabPlan{kVdbSlabPlanes, shift, false, side * side * side * 4 * 2.0};
}

std::string vdbSlabRefusal(const char* path, const Placement& placement, const SlabPlan& plan, const char* need,
                           const char* room) {
    const int32_t* n = placement.count;
    char text[512];
    snprintf(text, sizeof text,
             "%s: an OpenVDB grid of %d x %d x %d voxels of this model needs about %s of memory for the octree of "
             "one slab of %d planes, but %s are available beside the nodes being made (%.0f MiB a thread); choose "
             "a larger voxel size or fewer threads (-j)",
             path, n[0], n[1], n[2], need, plan.planes, room, plan.workerBytes / 1048576.0);
    return text;
}

namespace {

struct VdbJob {
    Context* context;
    const OutputRequest* request;
    VdbParts* parts;
    std::vector<ValueCoding> encodings;  // of each grid
    std::vector<VoxelBox> boxes;  // the branches of this pass
    std::vector<int32_t> levels;  // of each box: its grid's, in voxels of side 2^level
    std::vector<BranchRecord> records;
    std::vector<char> made;       // records[i] holds something
    std::atomic<size_t> next{0};
    std::atomic<int> error{0};
};

void encodeBranch(BranchWork* work, BranchRecord* record, const ValueCoding& encoding) {
    uint64_t childMask[64] = {0};
    for (int32_t n = 0; n < 4096; ++n) {
        if (work->slot[n] >= 0) childMask[n >> 6] |= uint64_t{1} << (n & 63);
    }
    std::string& topology = work->topology;
    std::string& buffers = work->buffers;
    topology.clear();
    buffers.clear();
    putWords(&topology, childMask, 64);
    putWords(&topology, work->tileMask, 64);
    putValues(&topology, work->tileValues, work->tileMask, 4096, encoding, &work->scratch);
    int64_t active = 0;
    int32_t low[3] = {INT_MAX, INT_MAX, INT_MAX}, high[3] = {INT_MIN, INT_MIN, INT_MIN};
    auto cover = [&](int32_t x, int32_t y, int32_t z, int32_t side) {
        const int32_t c[3] = {x, y, z};
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], c[axis]);
            high[axis] = std::max(high[axis], c[axis] + side - 1);
        }
    };
    for (int32_t n = 0; n < 4096; ++n) {
        const int32_t bx = work->origin[0] + (n >> 8) * 8, by = work->origin[1] + ((n >> 4) & 15) * 8,
                      bz = work->origin[2] + (n & 15) * 8;
        if ((work->tileMask[n >> 6] >> (n & 63) & 1u) != 0) {
            active += 512;
            cover(bx, by, bz, 8);
        }
        if (work->slot[n] < 0) continue;
        const LeafBlock& leaf = work->leaves[static_cast<size_t>(work->slot[n])];
        putWords(&topology, leaf.mask, 8);
        putWords(&buffers, leaf.mask, 8);
        putValues(&buffers, leaf.values, leaf.mask, 512, encoding, &work->scratch);
        // Word w holds the plane x = w; byte b of a word the row y = b; bit
        // z of a byte the voxel z.
        uint64_t rows = 0;
        int32_t firstX = 8, lastX = -1;
        for (int w = 0; w < 8; ++w) {
            if (leaf.mask[w] == 0) continue;
            firstX = std::min(firstX, w);
            lastX = w;
            rows |= leaf.mask[w];
            active += __builtin_popcountll(leaf.mask[w]);
        }
        uint32_t columns = 0, usedRows = 0;
        for (int b = 0; b < 8; ++b) {
            const uint32_t row = static_cast<uint32_t>(rows >> (8 * b) & 0xffu);
            columns |= row;
            if (row != 0) usedRows |= 1u << b;
        }
        if (lastX >= 0) {
            cover(bx + firstX, by + __builtin_ctz(usedRows), bz + __builtin_ctz(columns), 1);
            cover(bx + lastX, by + 31 - __builtin_clz(usedRows), bz + 31 - __builtin_clz(columns), 1);
        }
    }
    record->activeVoxels = active;
    memcpy(record->low, low, sizeof low);
    memcpy(record->high, high, sizeof high);
    record->topologyBytes = topology.size();
    record->bufferBytes = buffers.size();
}

int writeAt(int descriptor, const std::string& bytes, uint64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The branch's voxels of channel's values made beforehand (floats, the
// region's voxels x fastest): those that are not empty become leaf values.
void takeMadeValues(BranchWork* work, const OutputRequest& request, int32_t channel) {
    const Placement& p = request.placement;
    const int32_t* n = p.count;
    const unsigned char* values =
        request.voxelData + static_cast<size_t>(channel) * static_cast<size_t>(n[0]) * n[1] * n[2] * sizeof(float);
    const VoxelBox& b = work->box;
    for (int32_t z = b.first[2]; z < b.first[2] + b.count[2]; ++z) {
        for (int32_t y = b.first[1]; y < b.first[1] + b.count[1]; ++y) {
            const size_t row = (static_cast<size_t>(z - p.regionOffset[2]) * n[1] + (y - p.regionOffset[1])) * n[0];
            for (int32_t x = b.first[0]; x < b.first[0] + b.count[0]; ++x) {
                float v;
                memcpy(&v, values + (row + (x - p.regionOffset[0])) * sizeof(float), sizeof v);
                if (v == 0.0f) continue;
                setValue(&leafAt(work, x, y, z), x, y, z, v);
            }
        }
    }
}

void runBranches(VdbJob* job) {
    std::unique_ptr<BranchWork> work;
    try {
        work.reset(new BranchWork);
    } catch (const std::bad_alloc&) {
        job->error = ENOMEM;
        return;
    }
    memset(work->slot, 0xff, sizeof work->slot);
    memset(work->tileMask, 0, sizeof work->tileMask);
    memset(work->tileValues, 0, sizeof work->tileValues);
    for (;;) {
        const size_t i = job->next.fetch_add(1);
        if (i >= job->boxes.size() || job->error != 0) return;
        if (interruptPending()) {
            job->error = EINTR;
            return;
        }
        try {
            BranchWork& w = *work;
            w.box = job->boxes[i];
            for (int axis = 0; axis < 3; ++axis) w.origin[axis] = w.box.first[axis] & ~(kBranchSide - 1);
            // Most branches hold nothing: only what the last one used is cleared.
            for (int16_t n : w.used) w.slot[n] = -1;
            w.used.clear();
            w.leaves.clear();
            for (int word = 0; word < 64; ++word) {
                for (uint64_t bits = w.tileMask[word]; bits != 0; bits &= bits - 1) {
                    w.tileValues[word * 64 + __builtin_ctzll(bits)] = 0.0f;
                }
                w.tileMask[word] = 0;
            }
            w.whole = false;
            if (job->request->voxelData != nullptr) {
                takeMadeValues(&w, *job->request, job->levels[i]);
            } else {
                CellWalker walker;
                walker.uniformCube = takeCube;
                walker.leafVoxels = takeLeaf;
                walker.context = &w;
                walkCells(job->context, w.box, walker, job->levels[i]);
            }
            collapseUniformLeaves(&w);
            BranchRecord& record = job->records[i];
            record.level = job->levels[i];
            memcpy(record.origin, w.origin, sizeof w.origin);
            const bool hasLeaves = std::any_of(w.used.begin(), w.used.end(), [&](int16_t n) { return w.slot[n] >= 0; });
            if (w.whole) {
                record.tile = true;
                record.tileValue = w.wholeValue;
                job->made[i] = 1;
            } else if (hasLeaves || std::any_of(w.tileMask, w.tileMask + 64, [](uint64_t m) { return m != 0; })) {
                record.tile = false;
                encodeBranch(&w, &record, job->encodings[static_cast<size_t>(job->levels[i])]);
                const uint64_t bytes = record.topologyBytes + record.bufferBytes;
                record.offset = job->parts->spillEnd.fetch_add(bytes);
                int error = writeAt(job->parts->spill, w.topology, record.offset);
                if (error == 0) error = writeAt(job->parts->spill, w.buffers, record.offset + record.topologyBytes);
                if (error != 0) {
                    int expected = 0;
                    job->error.compare_exchange_strong(expected, error);
                }
                job->made[i] = 1;
            }
        } catch (const std::bad_alloc&) {
            int expected = 0;
            job->error.compare_exchange_strong(expected, ENOMEM);
        }
        advanceProgress(&job->context->progress, 1);
    }
}

// --- Putting the file together -----------------------------------------------

// Copies [offset, offset + length) of the spill to the end of out.
int copySpill(int spill, uint64_t offset, uint64_t length, int out, std::vector<char>* buffer) {
    off_t from = static_cast<off_t>(offset);
    while (length > 0) {
        const ssize_t n = copy_file_range(spill, &from, out, nullptr, length, 0);
        if (n > 0) {
            length -= static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return EIO;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
        // File systems that cannot copy between these files: through memory.
        buffer->resize(size_t{1} << 20);
        while (length > 0) {
            const size_t part = static_cast<size_t>(std::min<uint64_t>(length, buffer->size()));
            const ssize_t got = pread(spill, buffer->data(), part, from);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got < 0 ? errno : EIO;
            const int error = writeToDescriptor(out, buffer->data(), static_cast<size_t>(got));
            if (error != 0) return error;
            from += got;
            length -= static_cast<uint64_t>(got);
        }
    }
    return 0;
}

std::string randomUuid() {
    unsigned char bytes[16] = {0};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4, random
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
             bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
             bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text, 36);
}

void putVec3i(std::string* out, const char* name, const int32_t v[3]) {
    putName(out, name);
    putName(out, "vec3i");
    put<int32_t>(out, 12);
    for (int axis = 0; axis < 3; ++axis) put<int32_t>(out, v[axis]);
}

void putText(std::string* out, const char* name, const std::string& text) {
    putName(out, name);
    putName(out, "string");
    putName(out, text);
}

// What one grid of the file is: its name, whether it is a fog volume (the
// labels are not), halves or floats, and a part's number and source file,
// or for the labels the parts' names in label order.
struct GridKind {
    std::string name;
    bool fog = true;
    ValueCoding encoding;
    int32_t part = 0;      // 1..: part k's grid
    std::string source;
    std::string parts;     // the labels': a JSON list of names
};

// The grid's metadata, by name as OpenVDB orders them.
std::string gridMetadata(const OutputRequest& request, const Placement& p, const GridKind& kind,
                         const int32_t low[3], const int32_t high[3], int64_t voxels) {
    const bool unit = *p.unit != '\0';
    const std::string& name = kind.name;
    std::string out;
    put<int32_t>(&out, (unit ? 10 : 9) + (kind.part > 0 ? 2 : 0) + (kind.parts.empty() ? 0 : 1));
    putText(&out, "class", kind.fog ? "fog volume" : "unknown");
    putVec3i(&out, "file_bbox_max", high);
    putVec3i(&out, "file_bbox_min", low);
    putText(&out, "file_compression", request.store.codec != Codec::none ? "blosc + active values" : "active values");
    putName(&out, "file_voxel_count");
    putName(&out, "int64");
    put<int32_t>(&out, 8);
    put<int64_t>(&out, voxels);
    putName(&out, "is_saved_as_half_float");
    putName(&out, "bool");
    put<int32_t>(&out, 1);
    out.push_back(kind.encoding.half ? 1 : 0);
    putText(&out, "name", name);
    if (kind.part > 0) {
        putName(&out, "part");
        putName(&out, "int32");
        put<int32_t>(&out, 4);
        put<int32_t>(&out, kind.part);
    }
    if (!kind.parts.empty()) putText(&out, "parts", kind.parts);
    // Where the region written lies in index space, for readers that want
    // the grid's box rather than the active voxels' bounds.
    putVec3i(&out, "region_count", p.count);
    putVec3i(&out, "region_first", p.regionOffset);
    if (kind.part > 0) putText(&out, "source", kind.source);
    if (unit) putText(&out, "unit", p.unit);
    return out;
}

// Index to model units: a scale by the voxel size and a translation; for a
// template's own axes, OpenVDB's affine map (a 4x4 matrix of doubles, row
// by row, that points multiply from the left: rows 0 to 2 the axes, row 3
// the translation).
std::string gridTransform(const Placement& p) {
    if (p.oblique) {
        double axes[3][3], centre[3];
        gridAxes(p, axes, centre);
        std::string out;
        putName(&out, "AffineMap");
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) put<double>(&out, axes[row][column]);
            put<double>(&out, 0.0);
        }
        for (int column = 0; column < 3; ++column) {
            double t = centre[column];
            for (int a = 0; a < 3; ++a) t -= p.regionOffset[a] * axes[a][column];
            put<double>(&out, t);
        }
        put<double>(&out, 1.0);
        return out;
    }
    double scale[3], translation[3];
    for (int axis = 0; axis < 3; ++axis) {
        scale[axis] = p.voxelSize[axis];
        translation[axis] = p.origin[axis] + (0.5 - p.regionOffset[axis]) * p.voxelSize[axis];
    }
    const bool uniform = scale[0] == scale[1] && scale[1] == scale[2];
    std::string out;
    putName(&out, uniform ? "UniformScaleTranslateMap" : "ScaleTranslateMap");
    double inverse[3];
    for (int axis = 0; axis < 3; ++axis) inverse[axis] = 1.0 / scale[axis];
    for (double v : translation) put<double>(&out, v);
    for (double v : scale) put<double>(&out, v);
    for (double v : scale) put<double>(&out, v < 0 ? -v : v);
    for (double v : inverse) put<double>(&out, v);
    for (double v : inverse) put<double>(&out, v * v);
    for (double v : inverse) put<double>(&out, v / 2);
    return out;
}

// A top node: which of its 32^3 slots are branches and which tiles.
struct TopNode {
    int32_t origin[3];
    size_t firstBranch, endBranch;  // of the sorted records
    int32_t childCount;
    bool rootTile;                  // all 32^3 slots one tile: a root tile
    float rootValue;
};

int32_t branchOffset(const int32_t origin[3]) {
    return (origin[0] & (kTopSide - 1)) / kBranchSide << 10 | (origin[1] & (kTopSide - 1)) / kBranchSide << 5 |
           (origin[2] & (kTopSide - 1)) / kBranchSide;
}

std::string topTopology(const std::vector<BranchRecord>& records, const TopNode& top, const ValueCoding& encoding,
                        std::vector<unsigned char>* scratch) {
    std::vector<uint64_t> childMask(512, 0), tileMask(512, 0);
    std::vector<float> values(32768, 0.0f);
    for (size_t i = top.firstBranch; i < top.endBranch; ++i) {
        const int32_t n = branchOffset(records[i].origin);
        if (records[i].tile) {
            tileMask[static_cast<size_t>(n >> 6)] |= uint64_t{1} << (n & 63);
            values[static_cast<size_t>(n)] = records[i].tileValue;
        } else {
            childMask[static_cast<size_t>(n >> 6)] |= uint64_t{1} << (n & 63);
        }
    }
    std::string out;
    putWords(&out, childMask.data(), 512);
    putWords(&out, tileMask.data(), 512);
    putValues(&out, values.data(), tileMask.data(), 32768, encoding, scratch);
    return out;
}

void reportFailure(const char* path, const char* reason, ErrorCode code = ErrorCode::cannotWrite) {
    reportLine("ERROR: Failed to open file %s\n", path);
    reportError(code, "%s: %s", path, reason);
}

// The failure of a system call, error its errno value.
void reportFailure(const char* path, int error) {
    reportFailure(path, describeError(error), writeErrorCode(error));
}

// The grid of level k: voxels 2^k times as wide, in index space the cube's
// cells of that side.
Placement levelPlacement(const Placement& p, int32_t level) {
    Placement q = p;
    levelCounts(p.count, level, q.count);
    for (int axis = 0; axis < 3; ++axis) {
        q.regionOffset[axis] = p.regionOffset[axis] >> level;
        q.voxelSize[axis] = std::ldexp(p.voxelSize[axis], level);
    }
    q.cubeDepth = p.cubeDepth - level;
    return q;
}

// The planes [*first, *end) of level's voxels (the cube's, at that level)
// that the request writes: the level's box, and in a pass the rows of
// nodes whose first plane in the box lies in the pass's planes (the first
// pass takes those below them, the last those above), so that every node is
// made whole in one pass, whatever the grouping.
void levelPlanes(const OutputRequest& request, int32_t gridSize, int32_t level, int32_t* first, int32_t* end) {
    const Placement& p = request.placement;
    const Placement q = levelPlacement(p, level);
    const int32_t low = std::max(q.regionOffset[2], 0);
    const int32_t high = std::max(std::min(q.regionOffset[2] + q.count[2], gridSize >> level), low);
    *first = low;
    *end = high;
    if (request.pass.firstRow < 0 || low == high) return;
    // The passes' rows: kVdbSlabPlanes planes of the cube's lattice each.
    const int32_t shift = ((p.regionOffset[2] % kVdbSlabPlanes) + kVdbSlabPlanes) % kVdbSlabPlanes;
    const int32_t rows = (p.count[2] + shift + kVdbSlabPlanes - 1) / kVdbSlabPlanes;
    const int64_t base = static_cast<int64_t>(p.regionOffset[2]) - shift;
    const int64_t passLow = request.pass.firstRow <= 0 ? INT64_MIN : base + int64_t{request.pass.firstRow} * kVdbSlabPlanes;
    const int64_t passHigh = request.pass.endRow >= rows ? INT64_MAX : base + int64_t{request.pass.endRow} * kVdbSlabPlanes;
    int32_t a = -1, b = -1;
    for (int32_t row = low / kBranchSide; int64_t{row} * kBranchSide < high; ++row) {
        const int32_t rowFirst = std::max(row * kBranchSide, low);
        const int64_t plane = static_cast<int64_t>(rowFirst) << level;
        if (plane < passLow || plane >= passHigh) continue;
        if (a < 0) a = rowFirst;
        b = std::min((row + 1) * kBranchSide, high);
    }
    *first = a < 0 ? low : a;
    *end = a < 0 ? low : b;
}

// Writes one grid, its descriptor first, from records [first, last) (the
// branches of its level, sorted), at *written bytes into the file, which it
// advances; 0 or the failure.
int assembleGrid(VdbParts* parts, const OutputRequest& request, const Placement& placement, const GridKind& kind,
                 size_t first, size_t last, int out, uint64_t* written) {
    const std::string& name = kind.name;
    const ValueCoding& encoding = kind.encoding;
    std::vector<BranchRecord>& records = parts->branches;
    std::vector<TopNode> tops;
    int64_t voxels = 0;
    int32_t low[3] = {INT_MAX, INT_MAX, INT_MAX}, high[3] = {INT_MIN, INT_MIN, INT_MIN};
    for (size_t i = first; i < last;) {
        TopNode top{};
        for (int axis = 0; axis < 3; ++axis) top.origin[axis] = records[i].origin[axis] & ~(kTopSide - 1);
        top.firstBranch = i;
        bool sameTiles = true;
        for (; i < last; ++i) {
            const BranchRecord& r = records[i];
            if ((r.origin[0] & ~(kTopSide - 1)) != top.origin[0] || (r.origin[1] & ~(kTopSide - 1)) != top.origin[1] ||
                (r.origin[2] & ~(kTopSide - 1)) != top.origin[2]) {
                break;
            }
            if (!r.tile) ++top.childCount;
            sameTiles = sameTiles && r.tile && r.tileValue == records[top.firstBranch].tileValue;
            const int64_t tileVoxels = int64_t{kBranchSide} * kBranchSide * kBranchSide;
            voxels += r.tile ? tileVoxels : r.activeVoxels;
            for (int axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], r.tile ? r.origin[axis] : r.low[axis]);
                high[axis] = std::max(high[axis], r.tile ? r.origin[axis] + kBranchSide - 1 : r.high[axis]);
            }
        }
        top.endBranch = i;
        top.rootTile = sameTiles && top.endBranch - top.firstBranch == 32768;
        top.rootValue = records[top.firstBranch].tileValue;
        tops.push_back(top);
    }
    const bool half = encoding.half;
    std::string head;
    putName(&head, name);
    putName(&head, half ? "Tree_float_5_4_3_HalfFloat" : "Tree_float_5_4_3");
    putName(&head, "");  // not an instance of another grid
    const size_t positions = head.size();
    head.append(24, '\0');  // the grid's, its leaves' and its end's offsets, below
    const uint64_t gridStart = *written + head.size();
    put<uint32_t>(&head, encoding.blosc ? 0x6u : 0x2u);  // active values, with or without blosc
    head += gridMetadata(request, placement, kind, low, high, voxels);
    head += gridTransform(placement);
    put<int32_t>(&head, 1);  // one buffer per leaf
    put<float>(&head, 0.0f);  // the background
    int32_t rootTiles = 0, rootChildren = 0;
    for (const TopNode& top : tops) ++(top.rootTile ? rootTiles : rootChildren);
    put<uint32_t>(&head, static_cast<uint32_t>(rootTiles));
    put<uint32_t>(&head, static_cast<uint32_t>(rootChildren));
    for (const TopNode& top : tops) {
        if (!top.rootTile) continue;
        for (int axis = 0; axis < 3; ++axis) put<int32_t>(&head, top.origin[axis]);
        put<float>(&head, top.rootValue);
        head.push_back(1);  // active
    }
    std::vector<std::string> topHeads;
    std::vector<unsigned char> scratch;
    uint64_t topologyBytes = 0, bufferBytes = 0;
    for (const TopNode& top : tops) {
        if (top.rootTile) continue;
        std::string node;
        for (int axis = 0; axis < 3; ++axis) put<int32_t>(&node, top.origin[axis]);
        node += topTopology(records, top, encoding, &scratch);
        topologyBytes += node.size();
        for (size_t i = top.firstBranch; i < top.endBranch; ++i) {
            topologyBytes += records[i].topologyBytes;
            bufferBytes += records[i].bufferBytes;
        }
        topHeads.push_back(std::move(node));
    }
    const uint64_t blocksStart = *written + head.size() + topologyBytes;
    const uint64_t end = blocksStart + bufferBytes;
    const int64_t offsets[3] = {static_cast<int64_t>(gridStart), static_cast<int64_t>(blocksStart),
                                static_cast<int64_t>(end)};
    memcpy(&head[positions], offsets, sizeof offsets);

    int error = writeToDescriptor(out, head.data(), head.size());
    std::vector<char> buffer;
    size_t t = 0;
    for (const TopNode& top : tops) {
        if (top.rootTile || error != 0) continue;
        error = writeToDescriptor(out, topHeads[t].data(), topHeads[t].size());
        ++t;
        for (size_t i = top.firstBranch; i < top.endBranch && error == 0; ++i) {
            if (!records[i].tile) error = copySpill(parts->spill, records[i].offset, records[i].topologyBytes, out, &buffer);
        }
    }
    for (const TopNode& top : tops) {
        for (size_t i = top.firstBranch; i < top.endBranch && error == 0 && !top.rootTile; ++i) {
            if (!records[i].tile) {
                error = copySpill(parts->spill, records[i].offset + records[i].topologyBytes, records[i].bufferBytes,
                                  out, &buffer);
            }
        }
    }
    *written = end;
    return error;
}

// The parts of region in each 128^3 node, as boxes of the job at level.
void addBranchBoxes(const VoxelBox& region, int32_t level, VdbJob* job) {
    if (region.count[0] <= 0 || region.count[1] <= 0 || region.count[2] <= 0) return;
    const int32_t* f = region.first;
    const int32_t* c = region.count;
    for (int32_t x = f[0] & ~(kBranchSide - 1); x < f[0] + c[0]; x += kBranchSide) {
        for (int32_t y = f[1] & ~(kBranchSide - 1); y < f[1] + c[1]; y += kBranchSide) {
            for (int32_t z = f[2] & ~(kBranchSide - 1); z < f[2] + c[2]; z += kBranchSide) {
                VoxelBox box;
                const int32_t corner[3] = {x, y, z};
                for (int axis = 0; axis < 3; ++axis) {
                    const int32_t first = std::max(corner[axis], f[axis]);
                    const int32_t end = std::min(corner[axis] + kBranchSide, f[axis] + c[axis]);
                    box.first[axis] = first;
                    box.count[axis] = end - first;
                }
                job->boxes.push_back(box);
                job->levels.push_back(level);
            }
        }
    }
}

// The coarsest level of the file's grids: 0 for density alone.
int32_t fileLevels(const OutputRequest& request) {
    return request.store.levels >= 0 ? pyramidLevels(request.store.levels, request.placement.count) : 0;
}

// The file's grids in order: density and its levels, or of values made
// beforehand one a channel (the parts', or the labels and their share).
std::vector<GridKind> fileGrids(const OutputRequest& request) {
    const ValueCoding encoding{request.values.type == ValueType::f16, request.store.codec != Codec::none};
    std::vector<GridKind> grids;
    if (request.voxelData == nullptr) {
        for (int32_t level = 0; level <= fileLevels(request); ++level) {
            GridKind kind;
            kind.name = level == 0 ? "density" : "density_level_" + std::to_string(level);
            kind.encoding = encoding;
            grids.push_back(kind);
        }
        return grids;
    }
    if (request.labels) {
        // Part numbers as floats, whole: never halves, which end at 2048.
        GridKind labels;
        labels.name = "labels";
        labels.fog = false;
        labels.encoding = ValueCoding{false, encoding.blosc};
        labels.parts = "[";
        for (size_t i = 0; i < request.partNames.size(); ++i) {
            labels.parts += (i == 0 ? "" : ", ") + jsonStringText(request.partNames[i]);
        }
        labels.parts += "]";
        grids.push_back(labels);
        if (request.channels > 1) {
            GridKind fraction;
            fraction.name = "fraction";
            fraction.encoding = encoding;
            grids.push_back(fraction);
        }
        return grids;
    }
    std::vector<std::string> names = request.partNames;
    names.resize(static_cast<size_t>(request.channels));
    names = uniquePartNames(names);
    for (int32_t c = 0; c < request.channels; ++c) {
        GridKind kind;
        kind.name = names[static_cast<size_t>(c)];
        kind.encoding = encoding;
        kind.part = c + 1;
        if (static_cast<size_t>(c) < request.partSources.size()) kind.source = request.partSources[static_cast<size_t>(c)];
        grids.push_back(kind);
    }
    return grids;
}

// Writes the file from the spilled branches: density, then with levels
// density_level_1 ... (the renderers' name for coarser grids of a volume),
// each a fog volume at its level's voxel size; 0 or the failure.
int assembleFile(VdbParts* parts, const OutputRequest& request, int out, uint64_t* length) {
    std::vector<BranchRecord>& records = parts->branches;
    std::sort(records.begin(), records.end(), branchBefore);
    const std::vector<GridKind> grids = fileGrids(request);
    const bool levels = request.voxelData == nullptr;
    std::string head;
    put<int64_t>(&head, 0x56444220);  // " BDV"
    put<uint32_t>(&head, kFileVersion);
    put<uint32_t>(&head, kLibraryVersion[0]);
    put<uint32_t>(&head, kLibraryVersion[1]);
    head.push_back(1);  // the grids' offsets are given: readers may seek
    head += randomUuid();
    put<int32_t>(&head, 0);  // no file metadata
    put<int32_t>(&head, static_cast<int32_t>(grids.size()));
    int error = writeToDescriptor(out, head.data(), head.size());
    uint64_t written = head.size();
    size_t first = 0;
    for (int32_t grid = 0; grid < static_cast<int32_t>(grids.size()) && error == 0; ++grid) {
        size_t last = first;
        while (last < records.size() && records[last].level == grid) ++last;
        const Placement placement = levels ? levelPlacement(request.placement, grid) : request.placement;
        error = assembleGrid(parts, request, placement, grids[static_cast<size_t>(grid)], first, last, out, &written);
        first = last;
    }
    *length = written;
    return error;
}

}  // namespace

void vdbLevelRegions(Context* context, const Placement& placement, const OutputRequest& output) {
    OutputRequest request = output;
    request.placement = placement;
    const int32_t levels = fileLevels(request);
    clearLevelRegions(context);
    for (int32_t level = 0; level <= levels; ++level) {
        // The level's voxels this request writes, in the cube's finest
        // voxels (level 0: the pass's region as the plan narrowed it).
        int32_t low[3], high[3];
        if (level == 0) {
            for (int axis = 0; axis < 3; ++axis) {
                low[axis] = context->region.first[axis];
                high[axis] = context->region.first[axis] + context->region.count[axis];
            }
        } else {
            const Placement q = levelPlacement(placement, level);
            for (int axis = 0; axis < 2; ++axis) {
                low[axis] = q.regionOffset[axis] << level;
                high[axis] = (q.regionOffset[axis] + q.count[axis]) << level;
            }
            int32_t first = 0, end = 0;
            levelPlanes(request, context->gridSize, level, &first, &end);
            low[2] = first << level;
            high[2] = end << level;
        }
        if (low[0] >= high[0] || low[1] >= high[1] || low[2] >= high[2]) continue;
        addLevelRegion(context, level, low, high);
    }
    settleLevelRegions(context);
}

const char* vdbRefusal(const Placement&, const VoxelFormat& values) {
    if (values.type != ValueType::f32 && values.type != ValueType::f16) {
        return "an OpenVDB grid holds the fractions themselves: --type f32 (the default) or half";
    }
    return nullptr;
}

bool writeVdb(Context* context, const OutputRequest& request, uint64_t* length) {
    const char* path = request.path;
    std::shared_ptr<VdbParts> own = request.pass.parts != nullptr ? std::static_pointer_cast<VdbParts>(request.pass.parts)
                                                                : std::make_shared<VdbParts>();
    VdbParts* parts = own.get();
    if (parts->spill < 0) {
        const int error = createTempFile(path, &parts->spill, parts->spillPath, sizeof parts->spillPath);
        if (error != 0) {
            parts->spill = -1;
            reportFailure(path, error);
            return false;
        }
    }
    // The branches of this pass: the region's part of the tree's region (one
    // group of slabs when the tree is built in passes), within the cube;
    // values made beforehand hold the whole region.
    const Placement& p = request.placement;
    const bool made = request.voxelData != nullptr;
    // Values made beforehand need no tree: their cube is the placement's.
    const int32_t gridSize = made ? int32_t{1} << p.cubeDepth : context->gridSize;
    VoxelBox region;
    for (int axis = 0; axis < 3; ++axis) {
        const int32_t first = std::max({p.regionOffset[axis], made ? 0 : context->region.first[axis], 0});
        const int32_t end =
            std::min({p.regionOffset[axis] + p.count[axis],
                      made ? gridSize : context->region.first[axis] + context->region.count[axis], gridSize});
        region.first[axis] = first;
        region.count[axis] = std::max(end - first, 0);
    }
    VdbJob job;
    job.context = context;
    job.request = &request;
    job.parts = parts;
    try {
        const std::vector<GridKind> grids = fileGrids(request);
        for (const GridKind& grid : grids) job.encodings.push_back(grid.encoding);
        // A channel's grid over the region; each level's grid over its own
        // voxels, in a pass the coarser levels' rows of nodes that begin in
        // its planes.
        for (int32_t level = 0; made && level < static_cast<int32_t>(grids.size()); ++level) addBranchBoxes(region, level, &job);
        for (int32_t level = 0; !made && level <= fileLevels(request); ++level) {
            VoxelBox box = region;
            if (level > 0) {
                const Placement q = levelPlacement(p, level);
                for (int axis = 0; axis < 2; ++axis) {
                    const int32_t first = std::max(q.regionOffset[axis], 0);
                    const int32_t end = std::min(q.regionOffset[axis] + q.count[axis], gridSize >> level);
                    box.first[axis] = first;
                    box.count[axis] = std::max(end - first, 0);
                }
                int32_t first = 0, end = 0;
                levelPlanes(request, gridSize, level, &first, &end);
                box.first[2] = first;
                box.count[2] = end - first;
            }
            addBranchBoxes(box, level, &job);
        }
        job.records.resize(job.boxes.size());
        job.made.assign(job.boxes.size(), 0);
    } catch (const std::bad_alloc&) {
        reportFailure(path, "out of memory (the nodes of the OpenVDB tree)", ErrorCode::outOfMemory);
        return false;
    }
    beginProgress(&context->progress, "making tiles and leaves", static_cast<int64_t>(job.boxes.size()));
    const size_t workers = std::min(static_cast<size_t>(context->threadCount), std::max<size_t>(job.boxes.size(), 1));
    parallelRuns(static_cast<int32_t>(workers), [&job](int32_t) { runBranches(&job); });
    endProgress(&context->progress);
    int error = job.error;
    if (error == 0) {
        try {
            for (size_t i = 0; i < job.records.size(); ++i) {
                if (job.made[i] != 0) parts->branches.push_back(job.records[i]);
            }
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
        }
    }
    if (error != 0) {
        reportFailure(path, error);
        return false;
    }
    if (!request.pass.writeMetadata) {
        *length = parts->spillEnd;
        return true;
    }
    char tempPath[PATH_MAX];
    int descriptor = -1;
    error = createTempFile(path, &descriptor, tempPath, sizeof tempPath);
    if (error != 0) {
        reportFailure(path, error);
        return false;
    }
    try {
        error = assembleFile(parts, request, descriptor, length);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    // The spill is as large as the file: it goes before the rename, not at
    // the end of the run.
    discardTempFile(parts->spillPath);
    close(parts->spill);
    parts->spill = -1;
    // As for every other file: the complete file takes the name, before the
    // lock is let go.
    if (error == 0) error = replaceFile(tempPath, path);
    if (error != 0) discardTempFile(tempPath);
    close(descriptor);
    if (error != 0) {
        reportFailure(path, error);
        return false;
    }
    return true;
}
