// SPDX-License-Identifier: Apache-2.0
// Haar synthesis on trees made by hand, and the voxel quantisation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "grid/grid.h"
#include "octree/octree.h"
#include "support.h"

namespace {

// Sign of coefficient k in child octant i, as a table of literals.
const int kSign[8][7] = {
    {+1, +1, +1, +1, +1, +1, +1}, {-1, +1, -1, +1, -1, +1, -1}, {+1, -1, -1, +1, +1, -1, -1},
    {-1, -1, +1, +1, -1, -1, +1}, {+1, +1, +1, -1, -1, -1, -1}, {-1, +1, -1, -1, +1, -1, +1},
    {+1, -1, -1, -1, -1, +1, +1}, {-1, -1, +1, -1, +1, +1, -1},
};

// Cancelling large terms: any order but left to right gives other bytes.
const float kAverage = 0.5f;
// In float, octant 0 starts as 0.5 + 16777216 = 16777216, which drops the 0.5, then returns to 0,
// and the five small terms leave 0.203125; exact arithmetic would give 0.703125. Octants 1 and 5
// run to -33554432 and clamp to 0, octants 2 and 6 to +33554432 and clamp to 255.
const float kDetails[7] = {16777216.0f, -16777216.0f, 0.25f, -0.125f, 0.0625f, 0.03125f, -0.015625f};

int quantise(float v) {
    if (v < 0.0f) v = 0.0f;
    else if (v > 1.0f) v = 1.0f;
    const float scaled = v * 255.0f;
    // A NaN fails both comparisons above and arrives here unclamped. Converting it to int would be
    // undefined, so it is mapped to 0.
    return std::isnan(scaled) ? 0 : static_cast<int>(scaled);
}

// Adds the signed details in index order, keeping each partial sum in a float. Regrouping the
// terms would change the result for kDetails.
float childValue(float average, const float* c, int i) {
    float sum = average;
    for (int k = 0; k < 7; ++k) sum = sum + (kSign[i][k] > 0 ? c[k] : -c[k]);
    return sum;
}

// The voxel's value by walking from the root down to it, one cell at a time.
int expectedVoxel(int x, int y, int z) {
    const OctreeNode* node = testContext()->rootNode;
    float average = testContext()->meshVolume;
    // The loop has no end condition: it returns at a missing child or, at the latest, at size 4.
    // That needs a grid side that is a power of two and at least 4.
    for (int size = testContext()->gridSize;; size /= 2) {
        const int half = size / 2;
        // Bit 0 of the octant is x, bit 1 is y, bit 2 is z. In a grid of side 8, voxel (5, 2, 0)
        // takes octant 1 at size 8, octant 2 at size 4, then corner 1 within the leaf.
        const int i = ((x / half) & 1) | (((y / half) & 1) << 1) | (((z / half) & 1) << 2);
        const float value = childValue(average, node->coefficients, i);
        const NodeRef ref = node->children[i];
        // A zero ref means no child, so the value holds for the whole octant.
        if (ref == 0) return quantise(value);
        // Below size 4 the ref belongs to the leaf pool, not the node pool. The leaf's seven
        // details split its 2x2x2 cube into single voxels.
        if (size == 4) {
            const int v = (x & 1) | ((y & 1) << 1) | ((z & 1) << 2);
            return quantise(childValue(value, resolveLeaf(testContext(), ref)->coefficients, v));
        }
        node = resolveNode(testContext(), ref);
        average = value;
    }
}

// Synthesises the whole grid into a guarded buffer filled with sentinel.
std::vector<unsigned char> synthesise(unsigned char sentinel) {
    const size_t guard = 64;
    const size_t voxels = static_cast<size_t>(testContext()->gridSize) * static_cast<size_t>(testContext()->planeSize);
    std::vector<unsigned char> buffer(voxels + 2 * guard, sentinel);
    synthesiseNode(testContext(), *testContext()->rootNode, testContext()->meshVolume, 0, 0, 0, testContext()->gridSize, buffer.data() + guard);
    for (size_t i = 0; i < guard; ++i) {
        EXPECT_EQ(buffer[i], sentinel) << "written before the grid";
        EXPECT_EQ(buffer[guard + voxels + i], sentinel) << "written after the grid";
    }
    return std::vector<unsigned char>(buffer.begin() + guard, buffer.begin() + static_cast<long>(guard + voxels));
}

// Runs the synthesis over two opposite sentinels. A voxel left unwritten would read 0 in one grid
// and 255 in the other, so it cannot match the expected byte in both.
void expectEveryVoxel(const char* label) {
    const std::vector<unsigned char> low = synthesise(0x00), high = synthesise(0xFF);
    long long wrong = 0;
    for (int z = 0; z < testContext()->gridSize; ++z) {
        for (int y = 0; y < testContext()->gridSize; ++y) {
            for (int x = 0; x < testContext()->gridSize; ++x) {
                const size_t offset = static_cast<size_t>(x + y * testContext()->gridSize) + static_cast<size_t>(z) * testContext()->planeSize;
                const int expected = expectedVoxel(x, y, z);
                if (low[offset] != expected || high[offset] != expected) {
                    if (++wrong < 5) {
                        ADD_FAILURE() << label << ": voxel " << x << ", " << y << ", " << z;
                    }
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0) << label;
}

void setCoefficients(float* coefficients, const float* values) {
    std::memcpy(coefficients, values, 7 * sizeof(float));
}

// Random details on a random sparse tree under rootNode, down to the leaves.
void growRandomTree(OctreeNode* node, int level, std::mt19937* random) {
    std::uniform_real_distribution<float> detail(-0.06f, 0.06f);
    for (float& c : node->coefficients) c = detail(*random);
    for (int i = 0; i < 8; ++i) {
        if ((*random)() % 3 == 0) continue;
        // Children of a node at leafLevel - 1 are leaves. The loop goes on using node after
        // creating its descendants, so it relies on existing nodes staying where they are.
        if (level >= testContext()->leafLevel - 1) {
            OctreeLeaf* leaf = getOrCreateChildLeaf(testContext(), node, i);
            for (float& c : leaf->coefficients) c = detail(*random);
        } else {
            growRandomTree(getOrCreateChildNode(testContext(), node, i), level + 1, random);
        }
    }
}

}  // namespace

TEST(Synthesis, QuantiseVoxel) {
    struct Case {
        float value;
        int32_t byte;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The float just below 1 scales to just under 255 and must give 254. Rounding to nearest would
    // fail there, and also for 0.5 and 0.1, which scale to 127.5 and 25.5.
    const Case cases[] = {
        {-0.5f, 0},  {-0.0f, 0},  {0.0f, 0},   {0.5f, 127}, {1.0f, 255},
        {1.5f, 255}, {inf, 255},  {-inf, 0},   {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::nextafter(1.0f, 0.0f), 254},     {0.1f, 25}, {1e-30f, 0}, {0.75f, 191},
    };
    for (const Case& c : cases) EXPECT_EQ(quantiseVoxel(c.value), c.byte) << c.value;
}

TEST(Synthesis, ChildValuesAddLeftToRight) {
    resetOctree(2);
    setCoefficients(testContext()->rootNode->coefficients, kDetails);
    testContext()->meshVolume = kAverage;
    const std::vector<unsigned char> grid = synthesise(0x77);
    // Octants 0 and 7 spelled out; the others from the sign table.
    const float a0 = kAverage + kDetails[0] + kDetails[1] + kDetails[2] + kDetails[3] + kDetails[4] + kDetails[5] +
                     kDetails[6];
    const float a7 = kAverage - kDetails[0] - kDetails[1] + kDetails[2] - kDetails[3] + kDetails[4] + kDetails[5] -
                     kDetails[6];
    // The sums are 0.203125 and 0.484375, which scale to about 51.8 and 123.5. Literal bytes pin
    // the reference arithmetic too, which could otherwise be regrouped unnoticed.
    EXPECT_EQ(quantise(a0), 51);
    EXPECT_EQ(quantise(a7), 123);
    for (int i = 0; i < 8; ++i) {
        const int expected = i == 0 ? quantise(a0) : i == 7 ? quantise(a7) : quantise(childValue(kAverage, kDetails, i));
        // Each octant of a childless root is a uniform 2x2x2 block.
        for (int v = 0; v < 8; ++v) {
            // Octant 5 with v = 3 lands on (3, 1, 2), at offset 3 + 4 + 32 = 39.
            const int x = 2 * (i & 1) + (v & 1), y = 2 * ((i >> 1) & 1) + ((v >> 1) & 1),
                      z = 2 * ((i >> 2) & 1) + ((v >> 2) & 1);
            EXPECT_EQ(grid[static_cast<size_t>(x + 4 * y + 16 * z)], expected) << "octant " << i;
        }
    }
}

TEST(Synthesis, DepthTwoChildrenAreLeaves) {
    // The leaf and the root share NodeRef 65536 in their pools: reading the
    // wrong pool gives other values.
    resetOctree(2);
    testContext()->meshVolume = 0.4f;
    const float rootDetails[7] = {0.05f, -0.02f, 0.01f, 0.03f, -0.04f, 0.0f, 0.02f};
    setCoefficients(testContext()->rootNode->coefficients, rootDetails);
    OctreeLeaf* leaf = getOrCreateChildLeaf(testContext(), testContext()->rootNode, 5);
    EXPECT_EQ(testContext()->rootNode->children[5], 65536u);
    setCoefficients(leaf->coefficients, kDetails);
    const std::vector<unsigned char> grid = synthesise(0x33);
    const float a5 = childValue(0.4f, rootDetails, 5);
    for (int v = 0; v < 8; ++v) {
        const int x = 2 + (v & 1), y = (v >> 1) & 1, z = 2 + ((v >> 2) & 1);
        EXPECT_EQ(grid[static_cast<size_t>(x + 4 * y + 16 * z)], quantise(childValue(a5, kDetails, v))) << v;
    }
    expectEveryVoxel("depth 2");
}

TEST(Synthesis, MissingChildAtSideEightIsAUniformBlock) {
    resetOctree(3);
    testContext()->meshVolume = 0.45f;
    const float rootDetails[7] = {0.1f, 0.05f, -0.03f, 0.02f, 0.01f, -0.04f, 0.015f};
    setCoefficients(testContext()->rootNode->coefficients, rootDetails);
    OctreeNode* child = getOrCreateChildNode(testContext(), testContext()->rootNode, 0);
    const float childDetails[7] = {0.2f, -0.1f, 0.05f, 0.07f, 0.0f, 0.03f, -0.01f};
    setCoefficients(child->coefficients, childDetails);
    setCoefficients(getOrCreateChildLeaf(testContext(), child, 6)->coefficients, kDetails);
    const std::vector<unsigned char> grid = synthesise(0xEE);
    // Octant 0 is left out because it has a child; the full comparison at the end covers it.
    // Octant 1, for example, sums to about 0.385 and gives 98 throughout its 4x4x4 block.
    for (int i = 1; i < 8; ++i) {
        const int expected = quantise(childValue(0.45f, rootDetails, i));
        for (int z = 0; z < 4; ++z) {
            for (int y = 0; y < 4; ++y) {
                for (int x = 0; x < 4; ++x) {
                    const int gx = 4 * (i & 1) + x, gy = 4 * ((i >> 1) & 1) + y, gz = 4 * ((i >> 2) & 1) + z;
                    ASSERT_EQ(grid[static_cast<size_t>(gx + 8 * gy + 64 * gz)], expected) << "octant " << i;
                }
            }
        }
    }
    expectEveryVoxel("side 8");
}

// No details are set here, so the test counts on resetOctree leaving the root with zero details
// and no children. Each octant then keeps 0.3, which is byte 76.
TEST(Synthesis, ChildlessRootIsUniform) {
    resetOctree(4);
    testContext()->meshVolume = 0.3f;
    const std::vector<unsigned char> grid = synthesise(0xAB);
    for (unsigned char v : grid) ASSERT_EQ(v, quantiseVoxel(0.3f));
}

TEST(Synthesis, EveryVoxelWrittenOnceAtEveryDepth) {
    std::mt19937 random(31);
    for (int depth = 2; depth <= 8; ++depth) {
        resetOctree(depth);
        testContext()->meshVolume = 0.5f;
        growRandomTree(testContext()->rootNode, 0, &random);
        expectEveryVoxel(("depth " + std::to_string(depth)).c_str());
    }
}

TEST(Synthesis, FillCubeWritesOnlyItsCube) {
    resetOctree(3);
    // 512 is the 8x8x8 grid of depth 3. The background 9 differs from 127, the byte of 0.5, so
    // stray writes show.
    std::vector<unsigned char> grid(512, 9);
    fillCube(testContext(), 0.5f, 1, 2, 3, 0, grid.data());
    for (unsigned char v : grid) ASSERT_EQ(v, 9) << "length 0 wrote";
    // Side 3 from (1, 2, 3) covers x 1 to 3, y 2 to 4 and z 3 to 5, 27 voxels in all.
    fillCube(testContext(), 0.5f, 1, 2, 3, 3, grid.data());
    for (int z = 0; z < 8; ++z) {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= 1 && x < 4 && y >= 2 && y < 5 && z >= 3 && z < 6;
                ASSERT_EQ(grid[static_cast<size_t>(x + 8 * y + 64 * z)], inside ? 127 : 9) << x << y << z;
            }
        }
    }
}
