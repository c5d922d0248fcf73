// Haar synthesis: the octree's averages and details back to voxel values.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "app/progress.h"
#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/platform.h"

namespace {

// Bit k of kNegated[i] is set when coefficient k enters child i negated:
// an odd number of the coefficient's axes (mask k + 1) in the upper half.
constexpr uint8_t makeSigns(int i) {
    uint8_t bits = 0;
    for (int k = 0; k < 7; ++k) {
        int m = i & (k + 1);
        int parity = (m ^ (m >> 1) ^ (m >> 2)) & 1;
        bits = static_cast<uint8_t>(bits | (parity << k));
    }
    return bits;
}
constexpr uint8_t kNegated[8] = {makeSigns(0), makeSigns(1), makeSigns(2), makeSigns(3),
                                 makeSigns(4), makeSigns(5), makeSigns(6), makeSigns(7)};

// a_i = A + s0 c0 + ... + s6 c6, summed strictly left to right in floats.
inline void childValues(float average, const float* c, float* values) {
    for (int i = 0; i < 8; ++i) {
        float sum = average;
        for (int k = 0; k < 7; ++k) sum = sum + (((kNegated[i] >> k) & 1) ? -c[k] : c[k]);
        values[i] = sum;
    }
}

inline int64_t voxelOffset(int32_t x, int32_t y, int32_t z) {
    return static_cast<int64_t>(x) + static_cast<int64_t>(y) * gridSize + static_cast<int64_t>(z) * planeSize;
}

// One voxel's stored value, ready to be copied: the byte, the two bytes or
// the float of the format, in the machine's (little-endian) order.
struct StoredValue {
    unsigned char bytes[4];
    int32_t size;
};

inline StoredValue storedValue(float value, const VoxelFormat& format) {
    StoredValue stored{{0, 0, 0, 0}, valueBytes(format.type)};
    if (format.type == ValueType::f32) {
        const float clamped = clampFraction(value);
        memcpy(stored.bytes, &clamped, 4);
    } else if (format.type == ValueType::u16) {
        const uint16_t level = static_cast<uint16_t>(quantiseValue(value, format));
        memcpy(stored.bytes, &level, 2);
    } else {
        stored.bytes[0] = static_cast<unsigned char>(quantiseValue(value, format));
    }
    return stored;
}

// count copies of a value of 2 or 4 bytes from row on.
inline void fillValues(unsigned char* row, const StoredValue& stored, int32_t count) {
    if (stored.size == 2) {
        uint16_t v;
        memcpy(&v, stored.bytes, 2);
        uint16_t pattern[64];
        std::fill_n(pattern, 64, v);
        for (int32_t done = 0; done < count; done += 64) {
            memcpy(row + 2 * static_cast<int64_t>(done), pattern, 2 * static_cast<size_t>(std::min(64, count - done)));
        }
    } else {
        uint32_t v;
        memcpy(&v, stored.bytes, 4);
        uint32_t pattern[64];
        std::fill_n(pattern, 64, v);
        for (int32_t done = 0; done < count; done += 64) {
            memcpy(row + 4 * static_cast<int64_t>(done), pattern, 4 * static_cast<size_t>(std::min(64, count - done)));
        }
    }
}

// planes planes of length rows of length values of 2 or 4 bytes from corner.
void fillWideRows(unsigned char* corner, const StoredValue& stored, int32_t length, int32_t planes) {
    const int64_t rowPitch = static_cast<int64_t>(gridSize) * stored.size;
    const int64_t planePitch = static_cast<int64_t>(planeSize) * stored.size;
    for (int32_t zz = 0; zz < planes; ++zz) {
        unsigned char* row = corner + zz * planePitch;
        for (int32_t yy = 0; yy < length; ++yy, row += rowPitch) fillValues(row, stored, length);
    }
}

// A part of the grid that one thread writes on its own: a node's cell of
// side size, or, when node is null, a uniform box of size x size voxels
// across and thickness planes along z.
struct SynthesisTask {
    const OctreeNode* node;
    float average;
    int32_t x, y, z, size, thickness;
};

// The uniform box of a task: rows of size values, size rows per plane.
void fillBox(const SynthesisTask& task, unsigned char* voxels, const VoxelFormat& format) {
    if (format.type == ValueType::u16 || format.type == ValueType::f32) {
        const StoredValue stored = storedValue(task.average, format);
        fillWideRows(voxels + voxelOffset(task.x, task.y, task.z) * stored.size, stored, task.size, task.thickness);
        return;
    }
    const unsigned char byte = static_cast<unsigned char>(quantiseValue(task.average, format));
    for (int32_t zz = task.z; zz < task.z + task.thickness; ++zz) {
        unsigned char* row = voxels + voxelOffset(task.x, task.y, zz);
        for (int32_t yy = 0; yy < task.size; ++yy, row += gridSize) memset(row, byte, static_cast<size_t>(task.size));
    }
}

// The cells of side taskSize under node, each with the average that the
// one-thread descent would give it. Uniform cubes larger than taskSize are
// cut along z into boxes taskSize planes thick, so that every task lies in
// one slab of taskSize planes and its rows stay long.
void collectTasks(const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
                  int32_t taskSize, std::vector<SynthesisTask>* tasks) {
    if (size <= taskSize) {
        tasks->push_back(SynthesisTask{&node, average, x, y, z, size, size});
        return;
    }
    float values[8];
    childValues(average, node.coefficients, values);
    const int32_t half = size / 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        const NodeRef ref = node.children[i];
        if (ref != 0) {
            // half >= taskSize >= 8: the children are nodes.
            collectTasks(*resolveNode(ref), values[i], cx, cy, cz, half, taskSize, tasks);
            continue;
        }
        for (int32_t dz = 0; dz < half; dz += taskSize) {
            tasks->push_back(SynthesisTask{nullptr, values[i], cx, cy, cz + dz, half, taskSize});
        }
    }
}

// Runs the tasks [first, last), taken in turn.
void runTasks(const SynthesisTask* first, const SynthesisTask* last, std::atomic<size_t>* next,
              unsigned char* voxels, const VoxelFormat* format) {
    for (;;) {
        const size_t i = next->fetch_add(1);
        if (i >= static_cast<size_t>(last - first)) return;
        const SynthesisTask* task = first + i;
        if (task->node == nullptr) {
            fillBox(*task, voxels, *format);
        } else {
            synthesiseNode(*task->node, task->average, task->x, task->y, task->z, task->size, voxels, *format);
        }
    }
}

}  // namespace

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
void fillRows(unsigned char* corner, unsigned char byte) {
    unsigned char pattern[length];
    memset(pattern, byte, length);
    for (int zz = 0; zz < length; ++zz) {
        unsigned char* row = corner + static_cast<int64_t>(zz) * planeSize;
        for (int yy = 0; yy < length; ++yy, row += gridSize) memcpy(row, pattern, length);
    }
}

}  // namespace

void fillCube(float value, int32_t x, int32_t y, int32_t z, int32_t length, unsigned char* voxels,
              const VoxelFormat& format) {
    if (length <= 0) return;
    if (format.type == ValueType::u16 || format.type == ValueType::f32) {
        const StoredValue stored = storedValue(value, format);
        fillWideRows(voxels + voxelOffset(x, y, z) * stored.size, stored, length, length);
        return;
    }
    // Every row of the cube gets the same byte.
    const unsigned char byte = static_cast<unsigned char>(quantiseValue(value, format));
    unsigned char* corner = voxels + voxelOffset(x, y, z);
    switch (length) {
        case 1: *corner = byte; return;
        case 2: fillRows<2>(corner, byte); return;
        case 4: fillRows<4>(corner, byte); return;
        case 8: fillRows<8>(corner, byte); return;
        case 16: fillRows<16>(corner, byte); return;
        case 32: fillRows<32>(corner, byte); return;
        default: break;
    }
    for (int32_t zz = 0; zz < length; ++zz) {
        unsigned char* row = corner + static_cast<int64_t>(zz) * planeSize;
        for (int32_t yy = 0; yy < length; ++yy, row += gridSize) memset(row, byte, static_cast<size_t>(length));
    }
}

void synthesiseLeaf(const OctreeLeaf& leaf, float average, int32_t x, int32_t y, int32_t z,
                    unsigned char* voxels, const VoxelFormat& format) {
    float values[8];
    childValues(average, leaf.coefficients, values);
    if (format.type == ValueType::u8 && format.rounding == Rounding::truncate) {
        for (int i = 0; i < 8; ++i) {
            voxels[voxelOffset(x + (i & 1), y + ((i >> 1) & 1), z + ((i >> 2) & 1))] =
                static_cast<unsigned char>(quantiseVoxel(values[i]));
        }
        return;
    }
    for (int i = 0; i < 8; ++i) {
        const StoredValue stored = storedValue(values[i], format);
        memcpy(voxels + voxelOffset(x + (i & 1), y + ((i >> 1) & 1), z + ((i >> 2) & 1)) * stored.size,
               stored.bytes, static_cast<size_t>(stored.size));
    }
}

void synthesiseNode(const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
                    unsigned char* voxels, const VoxelFormat& format) {
    float values[8];
    childValues(average, node.coefficients, values);
    const int32_t half = size / 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        const NodeRef ref = node.children[i];
        if (ref == 0) {
            fillCube(values[i], cx, cy, cz, half, voxels, format);
        } else if (size > 4) {
            synthesiseNode(*resolveNode(ref), values[i], cx, cy, cz, half, voxels, format);
        } else {
            synthesiseLeaf(*resolveLeaf(ref), values[i], cx, cy, cz, voxels, format);
        }
    }
}

void synthesiseGrid(unsigned char* voxels, const VoxelFormat& format, const SlabSink& sink) {
    const int64_t elementSize = valueBytes(format.type);
    // Cubes of side taskSize, written slab by slab along z: a slab is a
    // contiguous run of the file, which can be let go of once written.
    const int32_t taskSize = std::max(8, gridSize >> 5);
    std::vector<SynthesisTask> tasks;
    // Below 64^3 a thread costs more than the whole grid; without room for
    // the list of tasks, one descent from the root writes the same bytes.
    bool listed = gridSize >= 64;
    if (listed) {
        try {
            collectTasks(*rootNode, meshVolume, 0, 0, 0, gridSize, taskSize, &tasks);
        } catch (const std::bad_alloc&) {
            listed = false;
        }
    }
    if (!listed) {
        synthesiseNode(*rootNode, meshVolume, 0, 0, 0, gridSize, voxels, format);
        if (sink.slabWritten != nullptr) {
            sink.slabWritten(sink.context, voxels, voxels + (gridFileLength(gridSize) - 12) * elementSize);
        }
        advanceProgress(gridFileLength(gridSize) - 12);
        return;
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const SynthesisTask& a, const SynthesisTask& b) { return a.z < b.z; });
    size_t first = 0;
    while (first < tasks.size()) {
        const int32_t z = tasks[first].z;
        size_t last = first;
        while (last < tasks.size() && tasks[last].z == z) ++last;
        std::atomic<size_t> next{0};
        const size_t workers = std::min(static_cast<size_t>(threadCount), last - first);
        std::vector<std::thread> threads;
        for (size_t i = 1; i < workers && startThread(&threads, runTasks, &tasks[first], tasks.data() + last, &next,
                                                      voxels, &format);
             ++i) {
        }
        runTasks(&tasks[first], tasks.data() + last, &next, voxels, &format);
        for (std::thread& thread : threads) thread.join();
        if (sink.slabWritten != nullptr) {
            sink.slabWritten(sink.context, voxels + voxelOffset(0, 0, z) * elementSize,
                             voxels + voxelOffset(0, 0, z + taskSize) * elementSize);
        }
        advanceProgress(static_cast<int64_t>(planeSize) * taskSize);
        first = last;
    }
}
