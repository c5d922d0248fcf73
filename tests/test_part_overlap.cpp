// SPDX-License-Identifier: Apache-2.0
// Parts that overlap: how two parts lie to each other, found from their
// surfaces (a thin part through another, a part that touches, one partly
// inside and partly across whose corners all lie inside), and the shares
// of interpenetrating convex parts against their exact clipped volumes,
// in both holding orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "mesh/mesh.h"
#include "solidcast/solidcast.h"
#include "support.h"

namespace {

// Checks part overlap at two levels. The relation test packs a pair of meshes into TwoParts and
// asks partRelation about them directly, while the other two tests write OBJ files and run the
// whole voxeliser. For convex pairs the expected shares come from exactShares, which clips
// half-spaces to voxels; for the slab stack the reference is the same slab voxelised alone. The
// voxel loops rely on one layout: x runs fastest, then y, then z, with one whole grid per channel,
// channel after channel.
TestMesh moved(TestMesh mesh, double x, double y, double z) {
    return transformed(std::move(mesh), [&](std::array<double, 3> v) {
        return std::array<double, 3>{v[0] + x, v[1] + y, v[2] + z};
    });
}

// Turned by a about z, then by b about x, about the point c.
TestMesh turned(TestMesh mesh, double a, double b, std::array<double, 3> c) {
    // The pivot is taken off before the turns and added back after them. The second turn works on
    // y1, not y, so it acts on the mesh already turned about z; swapping the two would give
    // another pose whenever both angles are non-zero.
    return transformed(std::move(mesh), [&](std::array<double, 3> v) {
        const double x = v[0] - c[0], y = v[1] - c[1], z = v[2] - c[2];
        const double x1 = x * std::cos(a) - y * std::sin(a), y1 = x * std::sin(a) + y * std::cos(a);
        const double y2 = y1 * std::cos(b) - z * std::sin(b), z2 = y1 * std::sin(b) + z * std::cos(b);
        return std::array<double, 3>{x1 + c[0], y2 + c[1], z2 + c[2]};
    });
}

// Two meshes as one model's lists (float corners), part 0 then part 1.
struct TwoParts {
    // The empty initialisers matter: the constructor reads elementCount before the first append
    // and takes it as the start of part 0. The object owns both arrays, and its destructor frees
    // them.
    VertexList vertices{};
    TriangleList triangles{};
    PartRange ranges[2];
    Box boxes[2];

    TwoParts(const TestMesh& a, const TestMesh& b) {
        const TestMesh* meshes[2] = {&a, &b};
        for (int p = 0; p < 2; ++p) {
            // Face indices count from 0 within their own mesh, so they are shifted by the corners
            // already stored. If part 0 has 8 corners, face (0, 1, 2) of part 1 is stored as (8,
            // 9, 10).
            const int32_t offset = vertices.elementCount;
            ranges[p].first = triangles.elementCount;
            for (const auto& v : meshes[p]->vertices) {
                append(&vertices, Vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
            }
            for (const auto& f : meshes[p]->faces) append(&triangles, Triangle{f[0] + offset, f[1] + offset, f[2] + offset});
            ranges[p].count = triangles.elementCount - ranges[p].first;
        }
        // The boxes are taken from the stored float corners, not from the meshes' doubles, so they
        // match the surfaces that partRelation is given.
        for (int p = 0; p < 2; ++p) boxes[p] = partBox(vertices, triangles, ranges[p]);
    }
    ~TwoParts() {
        freeArray(&vertices);
        freeArray(&triangles);
    }
    // Part 0 is the earlier and part 1 the later, so building the object with its meshes swapped
    // turns laterInside into earlierInside.
    PartRelation relation() const {
        return partRelation(vertices, triangles, ranges[0], ranges[1], boxes[0], boxes[1]);
    }
};

// Relations are compared as words, so that a failed case prints which relation was found.
const char* nameOf(PartRelation relation) {
    switch (relation) {
        case PartRelation::apart: return "apart";
        case PartRelation::laterInside: return "later inside";
        case PartRelation::earlierInside: return "earlier inside";
        case PartRelation::crossing: return "crossing";
    }
    // A value outside the four gives text that matches no expected name, so the case fails instead
    // of passing by chance.
    return "?";
}

TEST(PartRelations, FoundFromTheSurfaces) {
    const TestMesh outer = boxMesh({0.1, 0.1, 0.1}, {0.9, 0.9, 0.9});
    const TestMesh ball = moved(sphereMesh(0.2, 12, 16), 0.5, 0.5, 0.5);
    // A ring about z through (0.5, 0.5, 0.5), and a rod across its hole
    // whose ends lie in the tube: every corner of the rod is inside the ring.
    const TestMesh ring = moved(torusMesh(0.3, 0.1, 32, 16), 0.5, 0.5, 0.5);
    // Along x the tube fills 0.1 to 0.3 and 0.7 to 0.9. The rod's ends at 0.18 and 0.82 are
    // therefore in the tube, while its middle from 0.3 to 0.7 runs through the open hole. Testing
    // corners alone would call this rod inside.
    const TestMesh rod = boxMesh({0.18, 0.49, 0.49}, {0.82, 0.51, 0.51});
    // Contact by itself does not decide the answer: a part touching from within counts as
    // crossing, one touching from outside as apart. In the last case the square's half side is 0.4
    // / sqrt(2), so its corners lie 0.4 from the centre, and the turn by 45 degrees brings them,
    // up to rounding, onto the outer box's faces at 0.1 and 0.9.
    const struct {
        const char* name;
        TestMesh earlier, later;
        PartRelation expected;
    } cases[] = {
        {"nested", outer, ball, PartRelation::laterInside},
        {"nested, outer later", ball, outer, PartRelation::earlierInside},
        {"apart, boxes overlapping", ring, moved(sphereMesh(0.1, 8, 12), 0.5, 0.5, 0.5), PartRelation::apart},
        {"apart, boxes apart", boxMesh({0.1, 0.1, 0.1}, {0.3, 0.3, 0.3}), boxMesh({0.5, 0.5, 0.5}, {0.7, 0.7, 0.7}),
         PartRelation::apart},
        {"overlapping boxes", boxMesh({0.1, 0.1, 0.1}, {0.6, 0.6, 0.6}), boxMesh({0.4, 0.4, 0.4}, {0.9, 0.9, 0.9}),
         PartRelation::crossing},
        // No corner of either lies inside the other.
        {"thin rod through a box", boxMesh({0.2, 0.2, 0.2}, {0.8, 0.8, 0.8}),
         boxMesh({0.45, 0.45, 0.05}, {0.47, 0.47, 0.95}), PartRelation::crossing},
        {"inside, touching a face", outer, boxMesh({0.5, 0.3, 0.3}, {0.9, 0.6, 0.6}), PartRelation::crossing},
        {"inside, touching at a corner", outer, boxMesh({0.5, 0.5, 0.5}, {0.9, 0.9, 0.9}), PartRelation::crossing},
        {"corners inside, middle across", ring, rod, PartRelation::crossing},
        {"the same part twice", ball, ball, PartRelation::crossing},
        // Surfaces that only touch, interiors apart.
        {"face to face", boxMesh({0.1, 0.1, 0.1}, {0.5, 0.9, 0.9}), boxMesh({0.5, 0.1, 0.1}, {0.9, 0.9, 0.9}),
         PartRelation::apart},
        {"part of a face on a face", boxMesh({0.1, 0.1, 0.1}, {0.5, 0.9, 0.9}), boxMesh({0.5, 0.3, 0.4}, {0.7, 0.6, 0.7}),
         PartRelation::apart},
        {"edge to edge", boxMesh({0.1, 0.1, 0.1}, {0.5, 0.5, 0.9}), boxMesh({0.5, 0.5, 0.1}, {0.9, 0.9, 0.9}),
         PartRelation::apart},
        // Faces in common planes, facing alike: the interiors overlap.
        {"sharing four planes, overlapping", boxMesh({0.1, 0.1, 0.1}, {0.6, 0.9, 0.9}),
         boxMesh({0.4, 0.1, 0.1}, {0.9, 0.9, 0.9}), PartRelation::crossing},
        // Only corners on the other's faces, the rest inside it.
        {"inside, corners on the faces", outer,
         turned(boxMesh({0.5 - 0.4 / std::sqrt(2.0), 0.5 - 0.4 / std::sqrt(2.0), 0.3}, {0.5 + 0.4 / std::sqrt(2.0), 0.5 + 0.4 / std::sqrt(2.0), 0.7}),
                M_PI / 4, 0.0, {0.5, 0.5, 0.5}),
         PartRelation::crossing},
    };
    for (const auto& c : cases) {
        TwoParts parts(c.earlier, c.later);
        EXPECT_STREQ(nameOf(parts.relation()), nameOf(c.expected)) << c.name;
    }
}

// Each voxel's exact share of the convex solid (the intersection of the
// half-spaces) within box, over a unit cube of n^3 voxels; 0 outside box.
std::vector<double> exactShares(const std::vector<HalfSpace>& solid, const Box& box, int n) {
    // Voxels skipped below keep this 0. The cast comes first so that the product is formed in
    // size_t.
    std::vector<double> shares(static_cast<size_t>(n) * n * n, 0.0);
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const std::array<double, 3> low{double(x) / n, double(y) / n, double(z) / n};
                const std::array<double, 3> high{double(x + 1) / n, double(y + 1) / n, double(z + 1) / n};
                // A shortcut past the clipping, valid as long as box encloses the solid; a smaller
                // box would lose volume. A voxel that just touches the box is still clipped.
                if (high[0] < box.min.x || box.max.x < low[0] || high[1] < box.min.y || box.max.y < low[1] ||
                    high[2] < box.min.z || box.max.z < low[2]) {
                    continue;
                }
                // Multiplying by n^3 divides by the voxel's volume: with n = 16 a full voxel has
                // volume 1/4096 and gets share 1.
                shares[static_cast<size_t>(x + n * (y + n * z))] = convexVolumeInBox(solid, low, high) * n * n * n;
            }
    return shares;
}

TEST(PartOverlap, InterpenetratingPartsWithinEightQuantaOfTheirExactShares) {
    const std::string dir = makeTempDir();
    constexpr int n = 16;
    const TestMesh ball = moved(sphereMesh(0.27, 14, 20), 0.43, 0.47, 0.52);
    const TestMesh slab = turned(boxMesh({0.41, 0.23, 0.29}, {0.83, 0.71, 0.63}), 0.43, 0.31, {0.6, 0.5, 0.5});
    const TestMesh block = boxMesh({0.213, 0.227, 0.241}, {0.791, 0.773, 0.759});
    const TestMesh rod = boxMesh({0.471, 0.447, 0.043}, {0.489, 0.463, 0.957});
    const struct {
        const char* name;
        TestMesh first, second;
    } cases[] = {
        {"a ball and a turned slab", ball, slab},
        {"a thin rod through a block", block, rod},
        {"a turned slab through a block", block, slab},
    };
    for (const auto& c : cases) {
        writeFile(dir + "/first.obj", toObj(c.first));
        writeFile(dir + "/second.obj", toObj(c.second));
        const std::vector<HalfSpace> first = halfSpacesOf(asWritten(c.first));
        const std::vector<HalfSpace> second = halfSpacesOf(asWritten(c.second));
        // A point is in both convex solids when it satisfies the half-spaces of both, so joining
        // the lists describes their intersection. This is why the test's parts must be convex.
        std::vector<HalfSpace> both = first;
        both.insert(both.end(), second.begin(), second.end());
        TwoParts lists(c.first, c.second);
        // Larger of the lows, smaller of the highs. For the block and the rod, x runs from 0.471
        // to 0.489 and z from 0.241 to 0.759.
        Box common{{std::max(lists.boxes[0].min.x, lists.boxes[1].min.x), std::max(lists.boxes[0].min.y, lists.boxes[1].min.y),
                    std::max(lists.boxes[0].min.z, lists.boxes[1].min.z)},
                   {std::min(lists.boxes[0].max.x, lists.boxes[1].max.x), std::min(lists.boxes[0].max.y, lists.boxes[1].max.y),
                    std::min(lists.boxes[0].max.z, lists.boxes[1].max.z)}};
        const std::vector<double> inFirst = exactShares(first, lists.boxes[0], n);
        const std::vector<double> inSecond = exactShares(second, lists.boxes[1], n);
        const std::vector<double> inBoth = exactShares(both, common, n);
        // Summed in voxels, as a guard that the case tests something: without overlap both holding
        // orders would expect the same shares. The thin rod comes closest to the limit, with 0.018
        // * 0.016 * 0.518 * 4096, about 0.61 voxels.
        double overlap = 0.0;
        for (double share : inBoth) overlap += share;
        EXPECT_GT(overlap, 0.5) << c.name << ": the parts overlap by half a voxel or more";
        for (const char* order : {"later", "earlier"}) {
            const bool later = std::string(order) == "later";
            // The bounds and resolution must give the same unit cube of n^3 voxels as exactShares,
            // and f32 is what allows the data to be read as floats below.
            solidcast::Result result = solidcast::voxeliseFile(
                dir + "/first.obj", {{"add", solidcast::textValue(dir + "/second.obj")},
                                     {"bounds", solidcast::listValue({0, 0, 0, 1, 1, 1})},
                                     {"resolution", solidcast::wholeValue(n)},
                                     {"type", solidcast::textValue("f32")},
                                     {"parts_order", solidcast::textValue(order)}});
            ASSERT_EQ(result.status, solidcast::Status::ok) << c.name << ": " << result.message;
            ASSERT_EQ(result.grid.channels, 2);
            const float* shares = static_cast<const float*>(result.grid.data);
            double worst = 0.0;
            for (size_t v = 0; v < inBoth.size(); ++v) {
                // The part that holds what they share keeps all of itself.
                const double a = inFirst[v] - (later ? inBoth[v] : 0.0);
                // With shares 0.7 and 0.5 and 0.3 in common, the later part holding gives 0.4 and
                // 0.5, the earlier holding 0.7 and 0.2. Both add up to 0.9, the share of the
                // union.
                const double b = inSecond[v] - (later ? 0.0 : inBoth[v]);
                worst = std::max({worst, std::fabs(shares[v] - a), std::fabs(shares[inBoth.size() + v] - b)});
            }
            solidcast::freeGrid(&result.grid);
            EXPECT_LE(worst, 8.0 / 255.0) << c.name << ", " << order << " holds";
            std::printf("%s, %s holds: worst error %.2f quanta\n", c.name, order, worst * 255.0);
        }
    }
    removeTree(dir);
}

// A stack of thin slabs along x, face to face, as the objects of one file:
// where the slabs only touch no sub-cell is estimated, so each slab's
// channel is the slab alone and the stack sums to 1 within it.
TEST(PartOverlap, TouchingSlabsKeepTheirOwnFractions) {
    const std::string dir = makeTempDir();
    constexpr int n = 8, slabs = 64;
    const double low = 0.125, high = 0.875;
    std::vector<float> cut(slabs + 1);
    // Neighbouring slabs use the same float for their common face, so they meet without gap or
    // overlap. A slab is 0.75 / 64 = 0.01171875 thick and a voxel 0.125, about 10.7 slabs, so some
    // slabs straddle a voxel border.
    for (int i = 0; i <= slabs; ++i) cut[static_cast<size_t>(i)] = static_cast<float>(low + (high - low) * i / slabs);
    // Returns the slab's OBJ text and its vertex count. OBJ numbers vertices from 1 through the
    // whole file, so first is the number of this slab's first vertex.
    auto slabObj = [&](int i, int first) {
        const TestMesh box = boxMesh({cut[static_cast<size_t>(i)], low, low}, {cut[static_cast<size_t>(i) + 1], high, high});
        std::string text = "o slab" + std::to_string(i) + "\n";
        char line[128];
        for (const auto& v : box.vertices) {
            // Nine significant digits are enough to read a float back unchanged, which keeps the
            // shared faces equal in the file.
            std::snprintf(line, sizeof line, "v %.9g %.9g %.9g\n", v[0], v[1], v[2]);
            text += line;
        }
        for (const auto& f : box.faces) {
            std::snprintf(line, sizeof line, "f %d %d %d\n", f[0] + first, f[1] + first, f[2] + first);
            text += line;
        }
        return std::pair<std::string, int>(text, static_cast<int>(box.vertices.size()));
    };
    std::string stack;
    for (int i = 0, first = 1; i < slabs; ++i) {
        const auto obj = slabObj(i, first);
        stack += obj.first;
        first += obj.second;
    }
    writeFile(dir + "/stack.obj", stack);
    const std::vector<solidcast::Option> grid = {{"bounds", solidcast::listValue({0, 0, 0, 1, 1, 1})},
                                                 {"resolution", solidcast::wholeValue(n)},
                                                 {"type", solidcast::textValue("f32")}};
    // The split run differs from the single runs below by the parts option alone, so their
    // channels can be compared value by value.
    std::vector<solidcast::Option> split = grid;
    split.push_back({"parts", solidcast::textValue("object")});
    solidcast::Result result = solidcast::voxeliseFile(dir + "/stack.obj", split);
    ASSERT_EQ(result.status, solidcast::Status::ok) << result.message;
    ASSERT_EQ(result.grid.channels, slabs);
    const float* shares = static_cast<const float*>(result.grid.data);
    constexpr size_t voxels = size_t{n} * n * n;
    double worst = 0.0;
    for (size_t v = 0; v < voxels; ++v) {
        // Undoes v = x + n * (y + n * z): v = 85 gives x = 5, y = 2, z = 1.
        const size_t x = v % n, y = v / n % n, z = v / (n * n);
        // The stack fills 0.125 to 0.875, which is voxels 1 to 6 on each axis. The outer layer
        // lies outside it and would sum to 0, not 1.
        if (x == 0 || x == n - 1 || y == 0 || y == n - 1 || z == 0 || z == n - 1) continue;
        double sum = 0.0;
        for (int c = 0; c < slabs; ++c) sum += shares[static_cast<size_t>(c) * voxels + v];
        worst = std::max(worst, std::fabs(sum - 1.0));
    }
    EXPECT_LE(worst * 255.0, 1.0) << "the stack's sum inside it, off 1 by " << worst * 255.0 << " quanta";
    for (int i = 0; i < slabs; ++i) {
        // Numbering starts again at 1 because the slab is now alone in its file.
        writeFile(dir + "/one.obj", slabObj(i, 1).first);
        solidcast::Result alone = solidcast::voxeliseFile(dir + "/one.obj", grid);
        ASSERT_EQ(alone.status, solidcast::Status::ok) << alone.message;
        const float* own = static_cast<const float*>(alone.grid.data);
        int differing = 0;
        // Compared without tolerance: a neighbour that merely touches must not change a single
        // value.
        for (size_t v = 0; v < voxels; ++v) differing += own[v] != shares[static_cast<size_t>(i) * voxels + v];
        EXPECT_EQ(differing, 0) << "slab " << i << " against the slab alone";
        solidcast::freeGrid(&alone.grid);
    }
    // Freed after the loop, since shares points into this grid and is read for every slab.
    solidcast::freeGrid(&result.grid);
    removeTree(dir);
}

}  // namespace
