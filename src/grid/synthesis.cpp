// Haar synthesis: the octree's averages and details back to voxel values.
#include <cstring>

#include "app/progress.h"
#include "grid/grid.h"
#include "octree/octree.h"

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

constexpr int32_t kProgressSide = 64;

inline int64_t voxelOffset(int32_t x, int32_t y, int32_t z) {
    return static_cast<int64_t>(x) + static_cast<int64_t>(y) * gridSize + static_cast<int64_t>(z) * planeSize;
}

}  // namespace

int32_t quantiseVoxel(float value) {
    if (!(value >= 0.0f)) return 0;  // negative, or not a number
    if (value > 1.0f) value = 1.0f;
    return static_cast<int32_t>(value * 255.0f);
}

void fillCube(float value, int32_t x, int32_t y, int32_t z, int32_t length, unsigned char* voxels) {
    if (length <= 0) return;
    for (int32_t zz = z; zz < z + length; ++zz) {
        for (int32_t yy = y; yy < y + length; ++yy) {
            memset(voxels + voxelOffset(x, yy, zz), quantiseVoxel(value), static_cast<size_t>(length));
        }
    }
}

void synthesiseLeaf(const OctreeLeaf& leaf, float average, int32_t x, int32_t y, int32_t z,
                    unsigned char* voxels) {
    float values[8];
    childValues(average, leaf.coefficients, values);
    for (int i = 0; i < 8; ++i) {
        voxels[voxelOffset(x + (i & 1), y + ((i >> 1) & 1), z + ((i >> 2) & 1))] =
            static_cast<unsigned char>(quantiseVoxel(values[i]));
    }
}

void synthesiseNode(const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
                    unsigned char* voxels) {
    float values[8];
    childValues(average, node.coefficients, values);
    const int32_t half = size / 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t cx = x + (i & 1) * half, cy = y + ((i >> 1) & 1) * half, cz = z + ((i >> 2) & 1) * half;
        const NodeRef ref = node.children[i];
        if (ref == 0) {
            fillCube(values[i], cx, cy, cz, half, voxels);
        } else if (size > 4) {
            synthesiseNode(*resolveNode(ref), values[i], cx, cy, cz, half, voxels);
        } else {
            synthesiseLeaf(*resolveLeaf(ref), values[i], cx, cy, cz, voxels);
        }
        // Progress is counted in whole cubes of kProgressSide^3 voxels or more.
        if (half >= kProgressSide && (ref == 0 || half == kProgressSide)) {
            advanceProgress(static_cast<int64_t>(half) * half * half);
        }
    }
}
