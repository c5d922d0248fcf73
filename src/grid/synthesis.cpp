// SPDX-License-Identifier: Apache-2.0
// Haar synthesis: the octree's averages and details back to voxel values.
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

// A closed surface's cell that it does not cross is empty or full: its sum
// misses 0 or a whole winding number only by rounding. Not-a-number gives 0.
inline float wholeOf(float sum) {
    return sum >= 0.5f ? 1.0f : 0.0f;
}

inline float uncrossed(const Context* context, float sum) {
    return context->wholeUncrossed ? wholeOf(sum) : sum;
}

// A leaf's eight voxels: the sums, made whole where no piece crosses a voxel.
inline void leafVoxelValues(const Context* context, const OctreeLeaf& leaf, float average, float* values) {
    childValues(average, leaf.coefficients, values);
    if (!context->wholeUncrossed) return;
    for (int i = 0; i < 8; ++i) {
        if ((leaf.reserved >> i & 1u) == 0) values[i] = wholeOf(values[i]);
    }
}

// Voxels are addressed in the cube's coordinates and stored at their place
// in the region: rows of region.count[0], planes of region.count[0] * [1].
inline int64_t regionPlane(const Context* context) {
    return static_cast<int64_t>(context->region.count[0]) * context->region.count[1];
}

inline int64_t voxelOffset(const Context* context, int32_t x, int32_t y, int32_t z) {
    const int32_t* first = context->region.first;
    return static_cast<int64_t>(x - first[0]) + static_cast<int64_t>(y - first[1]) * context->region.count[0] +
           static_cast<int64_t>(z - first[2]) * regionPlane(context);
}

// Whether the cube of side length at (x, y, z) lies wholly in the region,
// and whether it meets it at all.
inline bool cubeInRegion(const Context* context, int32_t x, int32_t y, int32_t z, int32_t length) {
    const int32_t* first = context->region.first;
    const int32_t* count = context->region.count;
    return x >= first[0] && x + length <= first[0] + count[0] && y >= first[1] && y + length <= first[1] + count[1] &&
           z >= first[2] && z + length <= first[2] + count[2];
}

inline bool boxMeetsRegion(const Context* context, int32_t x, int32_t y, int32_t z, int32_t sx, int32_t sy,
                           int32_t sz) {
    const int32_t* first = context->region.first;
    const int32_t* count = context->region.count;
    return x < first[0] + count[0] && x + sx > first[0] && y < first[1] + count[1] && y + sy > first[1] &&
           z < first[2] + count[2] && z + sz > first[2];
}

// count copies of a value of 2 or 4 bytes from row on, doubling what is
// already written.
inline void fillWideValues(unsigned char* row, const StoredValue& stored, int32_t count) {
    const size_t length = static_cast<size_t>(count) * static_cast<size_t>(stored.size);
    memcpy(row, stored.bytes, static_cast<size_t>(stored.size));
    for (size_t done = static_cast<size_t>(stored.size); done < length;) {
        const size_t copy = std::min(done, length - done);
        memcpy(row + done, row, copy);
        done += copy;
    }
}

// The value in the part of the box [x, x + sx) x [y, y + sy) x [z, z + sz)
// that lies in the region, row by row.
void fillClippedBox(const Context* context, const StoredValue& stored, int32_t x, int32_t y, int32_t z, int32_t sx,
                    int32_t sy, int32_t sz, unsigned char* voxels) {
    const int32_t* start = context->region.first;
    const int32_t* count = context->region.count;
    const int32_t x0 = std::max(x, start[0]), x1 = std::min(x + sx, start[0] + count[0]);
    const int32_t y0 = std::max(y, start[1]), y1 = std::min(y + sy, start[1] + count[1]);
    const int32_t z0 = std::max(z, start[2]), z1 = std::min(z + sz, start[2] + count[2]);
    if (x0 >= x1 || y0 >= y1 || z0 >= z1) return;
    const int64_t rowPitch = static_cast<int64_t>(context->region.count[0]) * stored.size;
    if (stored.size == 1) {
        for (int32_t zz = z0; zz < z1; ++zz) {
            unsigned char* row = voxels + voxelOffset(context, x0, y0, zz);
            for (int32_t yy = y0; yy < y1; ++yy, row += rowPitch) memset(row, stored.bytes[0], static_cast<size_t>(x1 - x0));
        }
        return;
    }
    // Wider values: the box's first row, then copies of it.
    unsigned char* first = voxels + voxelOffset(context, x0, y0, z0) * stored.size;
    const size_t rowBytes = static_cast<size_t>(x1 - x0) * static_cast<size_t>(stored.size);
    if (rowBytes == static_cast<size_t>(stored.size) && y1 - y0 == 1 && z1 - z0 == 1) {
        memcpy(first, stored.bytes, rowBytes);
        return;
    }
    fillWideValues(first, stored, x1 - x0);
    for (int32_t zz = z0; zz < z1; ++zz) {
        unsigned char* row = voxels + voxelOffset(context, x0, y0, zz) * stored.size;
        for (int32_t yy = y0; yy < y1; ++yy, row += rowPitch) {
            if (row != first) memcpy(row, first, rowBytes);
        }
    }
}

// A part of the grid that one thread writes on its own: a node's cell of
// side size, or, when node is null, a uniform box of sx x sy voxels across
// and sz planes along z. Every task's z is the first plane of its slab.
struct SynthesisTask {
    const OctreeNode* node;
    float average;
    int32_t x, y, z, size, sx, sy, sz;
};

// The uniform box of a task, as far as it lies in the region.
void fillBox(const Context* context, const SynthesisTask& task, unsigned char* voxels, const VoxelFormat& format) {
    fillClippedBox(context, storedValue(task.average, format), task.x, task.y, task.z, task.sx, task.sy, task.sz, voxels);
}

// The cells of side taskSize under node that meet the region, each with the
// average that the one-thread descent would give it. Uniform cubes larger
// than taskSize are cut along z into boxes taskSize planes thick, so that
// every task lies in one slab of taskSize planes and its rows stay long.
void collectTasks(const Context* context, const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
                  int32_t taskSize, std::vector<SynthesisTask>* tasks) {
    if (size <= taskSize) {
        tasks->push_back(SynthesisTask{&node, average, x, y, z, size, size, size, size});
        return;
    }
    float values[8];
    childValues(average, node.coefficients, values);
    const int32_t half = size / 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        if (!boxMeetsRegion(context, cx, cy, cz, half, half, half)) continue;
        const NodeRef ref = node.children[i];
        if (ref != 0) {
            // half >= taskSize >= 8: the children are nodes.
            collectTasks(context, *resolveNode(context, ref), values[i], cx, cy, cz, half, taskSize, tasks);
            continue;
        }
        const float value = uncrossed(context, values[i]);
        for (int32_t dz = 0; dz < half; dz += taskSize) {
            if (!boxMeetsRegion(context, cx, cy, cz + dz, half, half, taskSize)) continue;
            tasks->push_back(SynthesisTask{nullptr, value, cx, cy, cz + dz, half, half, half, taskSize});
        }
    }
}

// The parts of the slab of planes [z, z + thickness) that lie in the region
// but outside the cube: empty, as the cube holds the whole model. A slab is
// wholly inside or outside the cube along z.
void addOutsideBoxes(const Context* context, int32_t z, int32_t thickness, std::vector<SynthesisTask>* tasks) {
    const int32_t side = context->gridSize;
    const int32_t rx = context->region.first[0], ry = context->region.first[1], nx = context->region.count[0], ny = context->region.count[1];
    auto add = [&](int32_t x, int32_t y, int32_t sx, int32_t sy) {
        if (sx > 0 && sy > 0 && boxMeetsRegion(context, x, y, z, sx, sy, thickness)) {
            tasks->push_back(SynthesisTask{nullptr, 0.0f, x, y, z, 0, sx, sy, thickness});
        }
    };
    if (z < 0 || z >= side) {
        add(rx, ry, nx, ny);
        return;
    }
    add(rx, ry, nx, -ry);                   // y below the cube
    add(rx, side, nx, ry + ny - side);      // y above it
    const int32_t y0 = std::max(ry, 0), y1 = std::min(ry + ny, side);
    add(rx, y0, -rx, y1 - y0);              // x below, within the cube's y
    add(side, y0, rx + nx - side, y1 - y0);  // x above
}

// The first plane of the slab of thickness planes that holds plane z.
inline int32_t slabStart(int32_t z, int32_t thickness) {
    const int32_t q = z >= 0 ? z / thickness : -((-z + thickness - 1) / thickness);
    return q * thickness;
}

// Runs the tasks [first, last), taken in turn.
void runTasks(const Context* context, const SynthesisTask* first, const SynthesisTask* last, std::atomic<size_t>* next,
              unsigned char* voxels, const VoxelFormat* format) {
    for (;;) {
        const size_t i = next->fetch_add(1);
        if (i >= static_cast<size_t>(last - first) || interruptPending()) return;
        const SynthesisTask* task = first + i;
        if (task->node == nullptr) {
            fillBox(context, *task, voxels, *format);
        } else {
            synthesiseNode(context, *task->node, task->average, task->x, task->y, task->z, task->size, voxels, *format);
        }
    }
}

}  // namespace

void fillRegionBox(const Context* context, const StoredValue& stored, int32_t x, int32_t y, int32_t z, int32_t sx,
                   int32_t sy, int32_t sz, unsigned char* voxels) {
    fillClippedBox(context, stored, x, y, z, sx, sy, sz, voxels);
}

void childAverages(float average, const float* coefficients, float* values) {
    childValues(average, coefficients, values);
}

float uncrossedValue(const Context* context, float sum) {
    return uncrossed(context, sum);
}

void leafValues(const Context* context, const OctreeLeaf& leaf, float average, float* values) {
    leafVoxelValues(context, leaf, average, values);
}

float uncrossedValueOf(bool whole, float sum) {
    return whole ? wholeOf(sum) : sum;
}

void leafValuesOf(const OctreeLeaf& leaf, float average, bool whole, float* values) {
    childValues(average, leaf.coefficients, values);
    if (!whole) return;
    for (int i = 0; i < 8; ++i) {
        if ((leaf.reserved >> i & 1u) == 0) values[i] = wholeOf(values[i]);
    }
}

int32_t quantiseVoxel(float value) {
    if (!(value >= 0.0f)) return 0;  // negative, or not a number
    if (value > 1.0f) value = 1.0f;
    return static_cast<int32_t>(value * 255.0f);
}

int32_t valueBytes(ValueType type) {
    return type == ValueType::u16 ? 2 : type == ValueType::f32 ? 4 : 1;
}

float clampFraction(float value) {
    if (!(value >= 0.0f)) return 0.0f;  // negative, or not a number
    return value > 1.0f ? 1.0f : value;
}

int32_t quantiseValue(float value, const VoxelFormat& format) {
    if (format.type == ValueType::mask) return value >= format.threshold ? 1 : 0;
    if (format.type == ValueType::u8 && format.rounding == Rounding::truncate) return quantiseVoxel(value);
    const float full = format.type == ValueType::u16 ? 65535.0f : 255.0f;
    const float scaled = clampFraction(value) * full;
    // Below 256 and 65536 a float has room for the half: the sum is exact.
    return static_cast<int32_t>(format.rounding == Rounding::nearest ? scaled + 0.5f : scaled);
}

namespace {

// Rows of a fixed small length: one store of a ready pattern per row
// instead of a call.
template <int length>
void fillRows(const Context* context, unsigned char* corner, unsigned char byte) {
    unsigned char pattern[length];
    memset(pattern, byte, length);
    // Locals: a store through the voxels may alias the region's globals.
    const int64_t plane = regionPlane(context), rowLength = context->region.count[0];
    for (int zz = 0; zz < length; ++zz) {
        unsigned char* row = corner + zz * plane;
        for (int yy = 0; yy < length; ++yy, row += rowLength) memcpy(row, pattern, length);
    }
}

}  // namespace

void fillCube(const Context* context, float value, int32_t x, int32_t y, int32_t z, int32_t length, unsigned char* voxels,
              const VoxelFormat& format) {
    if (length <= 0) return;
    // Every row of the cube gets the same value.
    const StoredValue stored = storedValue(value, format);
    if (stored.size > 1 || !cubeInRegion(context, x, y, z, length)) {
        fillClippedBox(context, stored, x, y, z, length, length, length, voxels);
        return;
    }
    const unsigned char byte = stored.bytes[0];
    unsigned char* corner = voxels + voxelOffset(context, x, y, z);
    switch (length) {
        case 1: *corner = byte; return;
        case 2: fillRows<2>(context, corner, byte); return;
        case 4: fillRows<4>(context, corner, byte); return;
        case 8: fillRows<8>(context, corner, byte); return;
        case 16: fillRows<16>(context, corner, byte); return;
        case 32: fillRows<32>(context, corner, byte); return;
        default: break;
    }
    const int64_t plane = regionPlane(context), rowLength = context->region.count[0];
    for (int32_t zz = 0; zz < length; ++zz) {
        unsigned char* row = corner + zz * plane;
        for (int32_t yy = 0; yy < length; ++yy, row += rowLength) memset(row, byte, static_cast<size_t>(length));
    }
}

void synthesiseLeaf(const Context* context, const OctreeLeaf& leaf, float average, int32_t x, int32_t y, int32_t z,
                    unsigned char* voxels, const VoxelFormat& format) {
    float values[8];
    leafVoxelValues(context, leaf, average, values);
    const bool inside = cubeInRegion(context, x, y, z, 2);
    const bool gridBytes = format.type == ValueType::u8 && format.rounding == Rounding::truncate;
    if (inside && gridBytes) {
        const int64_t corner = voxelOffset(context, x, y, z), rowLength = context->region.count[0], plane = regionPlane(context);
        for (int i = 0; i < 8; ++i) {
            voxels[corner + (i & 1) + ((i >> 1) & 1) * rowLength + ((i >> 2) & 1) * plane] =
                static_cast<unsigned char>(quantiseVoxel(values[i]));
        }
        return;
    }
    for (int i = 0; i < 8; ++i) {
        const int32_t vx = x + (i & 1), vy = y + ((i >> 1) & 1), vz = z + ((i >> 2) & 1);
        if (!inside && !boxMeetsRegion(context, vx, vy, vz, 1, 1, 1)) continue;
        if (gridBytes) {
            voxels[voxelOffset(context, vx, vy, vz)] = static_cast<unsigned char>(quantiseVoxel(values[i]));
            continue;
        }
        const StoredValue stored = storedValue(values[i], format);
        memcpy(voxels + voxelOffset(context, vx, vy, vz) * stored.size, stored.bytes, static_cast<size_t>(stored.size));
    }
}

void synthesiseNode(const Context* context, const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
                    unsigned char* voxels, const VoxelFormat& format) {
    float values[8];
    childValues(average, node.coefficients, values);
    const int32_t half = size / 2;
    // A cell inside the region has all its children inside it.
    const bool inside = cubeInRegion(context, x, y, z, size);
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        if (!inside && !boxMeetsRegion(context, cx, cy, cz, half, half, half)) continue;
        const NodeRef ref = node.children[i];
        if (ref == 0) {
            fillCube(context, uncrossed(context, values[i]), cx, cy, cz, half, voxels, format);
        } else if (size > 4) {
            synthesiseNode(context, *resolveNode(context, ref), values[i], cx, cy, cz, half, voxels, format);
        } else {
            synthesiseLeaf(context, *resolveLeaf(context, ref), values[i], cx, cy, cz, voxels, format);
        }
    }
}

int32_t slabPlanesOf(int32_t gridSize, const int32_t count[3], int64_t elementSize, uint64_t slabBytesLimit) {
    const int32_t widest = std::max(count[0], std::max(count[1], count[2]));
    const uint64_t planeBytes = static_cast<uint64_t>(count[0]) * static_cast<uint64_t>(count[1]) *
                                static_cast<uint64_t>(elementSize);
    int32_t planes = kMinSlabPlanes;
    // Any side gives the same voxels: it decides only how much is held at once.
    while (planes < gridSize && static_cast<int64_t>(planes) * 32 < widest &&
           (slabBytesLimit == 0 || planeBytes * static_cast<uint64_t>(planes) * 2 <= slabBytesLimit)) {
        planes *= 2;
    }
    return planes;
}

uint64_t oneSlabBytes(const Context* context, const VoxelFormat& format, uint64_t slabBytesLimit) {
    const int64_t elementSize = valueBytes(format.type);
    const int32_t planes = slabPlanesOf(context->gridSize, context->region.count, elementSize, slabBytesLimit);
    return static_cast<uint64_t>(regionPlane(context)) * static_cast<uint64_t>(std::min(planes, context->region.count[2])) *
           static_cast<uint64_t>(elementSize);
}

void synthesiseGrid(Context* context, unsigned char* voxels, const VoxelFormat& format, const SlabSink& sink) {
    const int64_t elementSize = valueBytes(format.type);
    // Cubes of side taskSize, written slab by slab along z: a slab is a
    // contiguous run of the file, which can be let go of once written. About
    // 32 slabs across the region's widest side, the cube's side at most.
    const int32_t taskSize = slabPlanesOf(context->gridSize, context->region.count, elementSize, sink.slabBytesLimit);
    const int32_t zFirst = context->region.first[2], zEnd = context->region.first[2] + context->region.count[2];
    const Region whole = context->region;
    // With oneSlab the region is narrowed to each slab while it is written:
    // its voxels then fall at the start of the buffer, and the clipping to
    // the slab is the clipping to the region that every task already does
    // (a task lies within one slab).
    auto narrowTo = [&](int32_t z0, int32_t z1) {
        if (!sink.oneSlab) return;
        context->region.first[2] = z0;
        context->region.count[2] = z1 - z0;
    };
    auto hand = [&](int32_t z0, int32_t z1) {
        context->region = whole;
        unsigned char* begin = sink.oneSlab ? voxels : voxels + voxelOffset(context, whole.first[0], whole.first[1], z0) * elementSize;
        if (sink.slabWritten != nullptr) sink.slabWritten(sink.context, begin, begin + regionPlane(context) * (z1 - z0) * elementSize);
        advanceProgress(&context->progress, regionPlane(context) * (z1 - z0));
    };
    std::vector<SynthesisTask> tasks;
    // Below 64^3 a thread costs more than the whole grid; without room for
    // the list of tasks, one descent from the root writes the same bytes.
    bool listed = context->gridSize >= 64;
    if (listed) {
        try {
            if (boxMeetsRegion(context, 0, 0, 0, context->gridSize, context->gridSize, context->gridSize)) {
                collectTasks(context, *context->rootNode, context->meshVolume, 0, 0, 0, context->gridSize, taskSize, &tasks);
            }
            for (int32_t z = slabStart(zFirst, taskSize); z < zEnd; z += taskSize) addOutsideBoxes(context, z, taskSize, &tasks);
        } catch (const std::bad_alloc&) {
            listed = false;
        }
    }
    if (!listed) {
        // One descent from the root for the whole region, or for each slab
        // when only one is held; slabs no thicker than the cube, so that each
        // lies wholly inside or outside it along z.
        const int32_t step = sink.oneSlab ? std::min(taskSize, context->gridSize) : context->gridSize;
        if (!sink.oneSlab) {
            synthesiseNode(context, *context->rootNode, context->meshVolume, 0, 0, 0, context->gridSize, voxels, format);
        }
        std::vector<SynthesisTask> outside;
        for (int32_t z = slabStart(zFirst, step); z < zEnd && !interruptPending(); z += step) {
            const int32_t z0 = std::max(z, zFirst), z1 = std::min(z + step, zEnd);
            narrowTo(z0, z1);
            if (sink.oneSlab && boxMeetsRegion(context, 0, 0, 0, context->gridSize, context->gridSize, context->gridSize)) {
                synthesiseNode(context, *context->rootNode, context->meshVolume, 0, 0, 0, context->gridSize, voxels, format);
            }
            outside.clear();
            addOutsideBoxes(context, z, step, &outside);
            for (const SynthesisTask& task : outside) fillBox(context, task, voxels, format);
            if (sink.oneSlab) hand(z0, z1);
        }
        context->region = whole;
        if (!sink.oneSlab) hand(zFirst, zEnd);
        return;
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const SynthesisTask& a, const SynthesisTask& b) { return a.z < b.z; });
    size_t first = 0;
    // A signal in a library call stops it between slabs: what is written
    // then is no grid, and the writers let it go (interruptPending). Every
    // slab is handed on, those without a task too, so that a writer holding
    // one slab gets them all in order.
    for (int32_t z = slabStart(zFirst, taskSize); z < zEnd && !interruptPending(); z += taskSize) {
        size_t last = first;
        while (last < tasks.size() && tasks[last].z == z) ++last;
        const int32_t z0 = std::max(z, zFirst), z1 = std::min(z + taskSize, zEnd);
        narrowTo(z0, z1);
        std::atomic<size_t> next{0};
        const size_t workers = std::min(static_cast<size_t>(context->threadCount), last - first);
        parallelRuns(static_cast<int32_t>(workers), [&](int32_t) {
            runTasks(context, &tasks[first], tasks.data() + last, &next, voxels, &format);
        });
        hand(z0, z1);
        first = last;
    }
    context->region = whole;
}
