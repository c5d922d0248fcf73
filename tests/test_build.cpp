// SPDX-License-Identifier: Apache-2.0
// Triangle insertion and the build pass, on trees made in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "octree/octree.h"
#include "support.h"

namespace {


// Owns both arrays and frees them at scope end. In build() that is before the caller looks at the
// tree, so the checks there read only what the context holds.
struct Lists {
    VertexList vertices;
    TriangleList triangles;
    ~Lists() {
        freeArray(&vertices);
        freeArray(&triangles);
    }
};

// Coordinates are narrowed to float here, so a test that computes exact expectations has to start
// from the same rounded values, not from the doubles of the mesh.
void fill(const TestMesh& mesh, Lists* lists) {
    for (const auto& v : mesh.vertices) {
        append(&lists->vertices, Vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
    }
    for (const auto& f : mesh.faces) append(&lists->triangles, Triangle{f[0], f[1], f[2]});
}

// Builds the tree of mesh under a fresh root; returns what it printed.
std::string build(const TestMesh& mesh, int depth, bool* ok = nullptr) {
    // Starts the tree anew, so coefficient pointers collected from an earlier build must not be
    // used after this call; copy the values first.
    resetOctree(depth);
    Lists lists;
    fill(mesh, &lists);
    double phaseStart = 0.0;
    testing::internal::CaptureStdout();
    bool built = buildTree(testContext(), lists.vertices, lists.triangles, &phaseStart);
    if (ok != nullptr) *ok = built;
    return testing::internal::GetCapturedStdout();
}

// Length shared by [lo, hi] and [a, b], zero when they are apart: 0.13 to 0.71 against 0.5 to 1
// gives 0.21.
double overlap(double lo, double hi, double a, double b) {
    return std::max(0.0, std::min(hi, b) - std::max(lo, a));
}

// Every node and leaf under a cell, with the cell's corner and side.
struct Cell {
    // Points into the tree and is no copy: later changes to the tree show through it.
    const float* coefficients;
    std::array<double, 3> corner;
    double side;
    bool leaf;
};

// Walks depth first, a cell before its children, in child order. Two trees of the same shape
// therefore give lists that can be compared index by index. The level is that of the node passed
// in, 0 for the root.
void collect(const OctreeNode& node, std::array<double, 3> corner, double side, int level, std::vector<Cell>* cells) {
    cells->push_back({node.coefficients, corner, side, false});
    const double half = side / 2;
    for (int i = 0; i < 8; ++i) {
        if (node.children[i] == 0) continue;
        // Bit 0 of the child number picks the upper half in x, bit 1 in y, bit 2 in z: child 5 is
        // upper in x and z, lower in y.
        std::array<double, 3> child = {corner[0] + (i & 1) * half, corner[1] + ((i >> 1) & 1) * half,
                                       corner[2] + ((i >> 2) & 1) * half};
        // The level alone decides whether a reference is resolved as a leaf or as a node, so a
        // wrong starting level would resolve references as the wrong type.
        if (level >= testContext()->leafLevel - 1) {
            cells->push_back({resolveLeaf(testContext(), node.children[i])->coefficients, child, half, true});
        } else {
            collect(*resolveNode(testContext(), node.children[i]), child, half, level + 1, cells);
        }
    }
}

}  // namespace

TEST(Build, NoTriangles) {
    bool ok = false;
    std::string out = build(TestMesh{}, 5, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.rfind("time to create tree and calculate coefficients = ", 0), 0u) << out;
    // Comparing bits demands positive zero; a plain float comparison would accept -0 as well.
    EXPECT_EQ(floatBits(testContext()->meshVolume), 0u);
    for (float c : testContext()->rootNode->coefficients) EXPECT_EQ(floatBits(c), 0u);
    for (NodeRef r : testContext()->rootNode->children) EXPECT_EQ(r, 0u);
    EXPECT_EQ(nodesMade(testContext()), 1);
    EXPECT_EQ(leavesMade(testContext()), 0);
}

TEST(Build, TriangleThatNeverSplits) {
    // Inside voxel (6, 12, 19) of a 64^3 grid: one octant at every level.
    const int depth = 6;
    const std::array<double, 3> voxel = {6, 12, 19};
    TestMesh mesh;
    const double offsets[3][3] = {{0.2, 0.3, 0.1}, {0.8, 0.4, 0.5}, {0.5, 0.9, 0.7}};
    for (const auto& o : offsets) {
        mesh.vertices.push_back({(voxel[0] + o[0]) / 64, (voxel[1] + o[1]) / 64, (voxel[2] + o[2]) / 64});
    }
    mesh.faces.push_back({0, 1, 2});
    build(mesh, depth);
    // With depth 6 the path has nodes at levels 0 to 4 and one leaf at level 5.
    EXPECT_EQ(nodesMade(testContext()), depth - 1);
    EXPECT_EQ(leavesMade(testContext()), 1);

    // The float vertices, then their exact position at every level.
    double p[3][3];
    for (int v = 0; v < 3; ++v) {
        for (int a = 0; a < 3; ++a) p[v][a] = static_cast<float>(mesh.vertices[static_cast<size_t>(v)][static_cast<size_t>(a)]);
    }
    const OctreeNode* node = testContext()->rootNode;
    const OctreeLeaf* leaf = nullptr;
    for (int level = 0; level < depth; ++level) {
        // Child cell at level + 1, its octant in this cell, the local coordinates.
        const double cells = std::ldexp(1.0, level + 1);
        // One vertex is enough to find the octant, as all three share a cell at every level. The
        // bits of 6, 12 and 19, highest first, give the octants 0, 4, 2, 3, 5, 4 from the root
        // down.
        int q = 0;
        double u[3][3];
        for (int a = 0; a < 3; ++a) {
            const double index = std::floor(p[0][a] * cells);
            q |= (static_cast<int>(index) & 1) << a;
            for (int v = 0; v < 3; ++v) u[v][a] = p[v][a] * cells - index;
        }
        double normal[3], sum[3];
        for (int a = 0; a < 3; ++a) sum[a] = u[0][a] + u[1][a] + u[2][a];
        const int b = 1, c = 2;
        for (int a = 0; a < 3; ++a) {
            const int a1 = (a + 1) % 3, a2 = (a + 2) % 3;
            // Cross product of two edges in the child's local units, so its length is twice the
            // triangle's area there.
            normal[a] = (u[b][a1] - u[0][a1]) * (u[c][a2] - u[0][a2]) - (u[b][a2] - u[0][a2]) * (u[c][a1] - u[0][a1]);
        }
        const float* coefficients = level < depth - 1 ? node->coefficients : leaf->coefficients;
        for (int k = 0; k < 7; ++k) {
            const int a = kFluxAxis[k];
            // The sum over 48 is the mean coordinate over 16, and an upper octant takes off one
            // whole cell, 1/16. A sum of 1.5 gives 0.03125 in a lower octant and -0.03125 in an
            // upper one.
            const double expected = kSign[q][k] * (sum[a] / 48.0 - ((q >> a) & 1) / 16.0) * normal[a];
            EXPECT_NEAR(coefficients[k], expected, 1e-6 * std::fabs(expected) + 1e-12)
                << "level " << level << " coefficient " << k;
            // A zero coefficient could pass the check above if the expected value were tiny, so
            // each must be nonzero too.
            EXPECT_NE(coefficients[k], 0.0f) << "level " << level << " coefficient " << k;
        }
        if (level == depth - 1) break;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(node->children[i] != 0, i == q) << "level " << level << " child " << i;
        }
        // At depth 6, level 3 leads to the node of level 4, and level 4 to the leaf that the last
        // round reads.
        if (level < depth - 2) {
            node = resolveNode(testContext(), node->children[q]);
        } else {
            leaf = resolveLeaf(testContext(), node->children[q]);
        }
    }
}

TEST(Build, DepthTwoMakesTheRootsChildrenLeaves) {
    // The box spans 0.5 on every axis, so each octant holds one of its corners and needs a leaf.
    build(boxMesh({0.2, 0.3, 0.1}, {0.7, 0.8, 0.65}), 2);
    EXPECT_EQ(nodesMade(testContext()), 1);
    EXPECT_EQ(leavesMade(testContext()), 8);
    for (NodeRef r : testContext()->rootNode->children) EXPECT_NE(r, 0u);
}

TEST(Build, CoefficientsAreTheHaarDetailsOfTheSolid) {
    // An axis-aligned box, off the dyadic grid: every cell's details follow
    // from the exact volumes of the box in its eight children.
    const std::array<double, 3> lo = {0.13, 0.27, 0.05}, hi = {0.71, 0.9, 0.55};
    TestMesh mesh = boxMesh(lo, hi);
    std::array<double, 3> flo, fhi;
    for (int a = 0; a < 3; ++a) {
        flo[static_cast<size_t>(a)] = static_cast<float>(lo[static_cast<size_t>(a)]);
        fhi[static_cast<size_t>(a)] = static_cast<float>(hi[static_cast<size_t>(a)]);
    }
    build(mesh, 5);
    const double volume = (fhi[0] - flo[0]) * (fhi[1] - flo[1]) * (fhi[2] - flo[2]);
    EXPECT_NEAR(testContext()->meshVolume, volume, 1e-6);
    std::vector<Cell> cells;
    collect(*testContext()->rootNode, {0, 0, 0}, 1.0, 0, &cells);
    // Equal counts show that the walk reached every node made, with none left unlinked.
    EXPECT_EQ(static_cast<int64_t>(std::count_if(cells.begin(), cells.end(), [](const Cell& c) { return !c.leaf; })),
              nodesMade(testContext()));
    double worst = 0.0;
    for (const Cell& cell : cells) {
        const double half = cell.side / 2;
        double average[8];
        for (int i = 0; i < 8; ++i) {
            double inside = 1.0;
            for (int a = 0; a < 3; ++a) {
                const double start = cell.corner[static_cast<size_t>(a)] + ((i >> a) & 1) * half;
                // The product over the axes is the filled fraction of a child. For the root's
                // child 0 it is 0.74 * 0.46 * 0.9, about 0.306.
                inside *= overlap(flo[static_cast<size_t>(a)], fhi[static_cast<size_t>(a)], start, start + half) / half;
            }
            average[i] = inside;
        }
        for (int k = 0; k < 7; ++k) {
            double detail = 0.0;
            for (int i = 0; i < 8; ++i) detail += kSign[i][k] * average[i] / 8;
            worst = std::max(worst, std::fabs(cell.coefficients[k] - detail));
            ASSERT_NEAR(cell.coefficients[k], detail, 2e-6)
                << "cell at " << cell.corner[0] << ", " << cell.corner[1] << ", " << cell.corner[2] << " side "
                << cell.side << " coefficient " << k;
        }
    }
    // Keeps the loop above from passing on a nearly empty tree.
    EXPECT_GT(cells.size(), 500u);
    char text[32];
    snprintf(text, sizeof text, "%.3g", worst);
    RecordProperty("worst", text);
}

TEST(Build, ReverseOrientationNegatesEverythingExactly) {
    build(sphereMesh(0.4, 12, 16), 5);
    std::vector<Cell> cells;
    collect(*testContext()->rootNode, {0, 0, 0}, 1.0, 0, &cells);
    std::vector<std::array<unsigned, 7>> before;
    for (const Cell& cell : cells) {
        std::array<unsigned, 7> bits;
        for (int k = 0; k < 7; ++k) bits[static_cast<size_t>(k)] = floatBits(cell.coefficients[k]);
        before.push_back(bits);
    }
    const unsigned volume = floatBits(testContext()->meshVolume);
    reverseOrientation(testContext());
    EXPECT_EQ(floatBits(testContext()->meshVolume), volume ^ 0x80000000u);
    for (size_t i = 0; i < cells.size(); ++i) {
        for (int k = 0; k < 7; ++k) {
            // Flipping the top bit changes only the sign, so a coefficient of zero has to change
            // sign as well. The cells' pointers read the new values, while before holds the old
            // bits.
            ASSERT_EQ(floatBits(cells[i].coefficients[k]), before[i][static_cast<size_t>(k)] ^ 0x80000000u) << i;
        }
    }
}

TEST(Build, InsideOutMeshGivesTheNegatedTree) {
    // Reversing every face flips the sign of each contribution, so the tree
    // is the negated one up to the rounding of the vertex sums.
    TestMesh mesh = sphereMesh(0.3, 10, 14);
    for (auto& v : mesh.vertices) {
        for (double& c : v) c += 0.5;
    }
    build(mesh, 4);
    std::vector<Cell> cells;
    collect(*testContext()->rootNode, {0, 0, 0}, 1.0, 0, &cells);
    // Values are copied because the second build resets the tree that the cells point into.
    std::vector<std::array<float, 7>> forward;
    for (const Cell& cell : cells) {
        std::array<float, 7> c;
        std::copy(cell.coefficients, cell.coefficients + 7, c.begin());
        forward.push_back(c);
    }
    const float volume = testContext()->meshVolume;
    EXPECT_GT(volume, 0.0f);
    build(reversed(mesh), 4);
    EXPECT_NEAR(testContext()->meshVolume, -volume, 1e-6);
    std::vector<Cell> backward;
    collect(*testContext()->rootNode, {0, 0, 0}, 1.0, 0, &backward);
    ASSERT_EQ(backward.size(), cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        for (int k = 0; k < 7; ++k) EXPECT_NEAR(backward[i].coefficients[k], -forward[i][static_cast<size_t>(k)], 1e-6);
    }
}

TEST(Build, ExhaustedPoolsStopTheBuild) {
    resetOctree(6);
    // The pool is put in its last block with no slot left, so the next node asked for cannot be
    // had. This comes after the reset, which provides the root, and depth 6 makes the build need
    // nodes below it.
    testContext()->nodePool.currentBlock = kBlockEntries - 1;
    testContext()->nodePool.nextSlot = kBlockEntries;
    Lists lists;
    fill(boxMesh({0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}), &lists);
    double phaseStart = 0.0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool built = buildTree(testContext(), lists.vertices, lists.triangles, &phaseStart);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(built);
    EXPECT_EQ(err.rfind("solidcast: error: out of memory", 0), 0u) << err;
    // A failed build prints no timing line, and the root below must keep no reference to a child
    // that was not made.
    EXPECT_EQ(out, "");
    for (NodeRef r : testContext()->rootNode->children) EXPECT_EQ(r, 0u);
}
