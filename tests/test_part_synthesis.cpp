// SPDX-License-Identifier: Apache-2.0
// Several parts in one walk: the parts' trees built in one pass and
// synthesised together against each part built and synthesised alone, its
// fractions combined and stored grid by grid, to the byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "mesh/mesh.h"
#include "octree/octree.h"
#include "support.h"

namespace {

constexpr int kDepth = 5;  // 32^3: the build splits over threads from level 1 on

TestMesh moved(TestMesh mesh, double x, double y, double z) {
    return transformed(mesh, [&](std::array<double, 3> v) { return std::array<double, 3>{v[0] + x, v[1] + y, v[2] + z}; });
}

// The parts in the unit cube, in order: an outer sphere, a box nested in
// it, a box across both, a sphere apart from them wound inside out, a box
// with its faces on voxel planes, and a sphere holding
// the first one wholly. Spheres of ~2200 triangles, so that the build runs
// on several threads.
struct Scene {
    VertexList vertices;
    TriangleList triangles;
    std::vector<PartRange> ranges;
    ~Scene() {
        freeArray(&vertices);
        freeArray(&triangles);
    }
    void add(const TestMesh& mesh) {
        const int32_t offset = vertices.elementCount;
        for (const auto& v : mesh.vertices) {
            append(&vertices, Vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
        }
        ranges.push_back(PartRange{triangles.elementCount, static_cast<int32_t>(mesh.faces.size())});
        for (const auto& f : mesh.faces) append(&triangles, Triangle{f[0] + offset, f[1] + offset, f[2] + offset});
    }
};

void makeScene(Scene* scene) {
    scene->add(moved(sphereMesh(0.3, 24, 48), 0.4, 0.45, 0.5));
    scene->add(boxMesh({0.3, 0.35, 0.4}, {0.52, 0.5, 0.61}));
    scene->add(boxMesh({0.55, 0.2, 0.3}, {0.93, 0.62, 0.57}));
    scene->add(reversed(moved(sphereMesh(0.11, 24, 48), 0.82, 0.8, 0.2)));
    scene->add(boxMesh({0.125, 0.75, 0.1}, {0.25, 0.9375, 0.3125}));
    scene->add(moved(sphereMesh(0.35, 12, 16), 0.4, 0.45, 0.5));
}

PartRelations relationsOf(const Scene& scene) {
    const int32_t parts = static_cast<int32_t>(scene.ranges.size());
    PartRelations relations;
    relations.parts = parts;
    for (int32_t c = 0; c < parts; ++c) {
        for (int32_t d = c + 1; d < parts; ++d) {
            const PartRelation kind = partRelation(
                scene.vertices, scene.triangles, scene.ranges[c], scene.ranges[d],
                partBox(scene.vertices, scene.triangles, scene.ranges[c]),
                partBox(scene.vertices, scene.triangles, scene.ranges[d]));
            if (kind == PartRelation::apart) continue;
            relations.pairs.push_back(int64_t{c} * parts + d);
            relations.kinds.push_back(kind);
        }
    }
    return relations;
}

struct Case {
    const char* name;
    VoxelFormat format;
    bool labels, withFraction;
    Region region;  // count 0: the whole cube
    int32_t threads;
    bool whole;  // every part's uncrossed voxels made whole, as a closed single solid's
};

void placeCase(Context* context, const Case& test) {
    placeCube(context, kDepth);
    if (test.region.count[0] != 0) context->region = test.region;
    resetPools(context);
    allocateRoot(context);
}

int64_t regionVoxels(const Context* context) {
    return int64_t{context->region.count[0]} * context->region.count[1] * context->region.count[2];
}

// Each part alone: its tree, its f32 grid, then the grids combined and stored.
std::vector<unsigned char> partByPart(Context* context, const Scene& scene, const PartRelations& relations,
                                      const Case& test, int32_t channels, PartsOrder order) {
    placeCase(context, test);
    const int32_t parts = static_cast<int32_t>(scene.ranges.size());
    const int64_t voxels = regionVoxels(context);
    std::vector<float> fractions(static_cast<size_t>(voxels * parts));
    VoxelFormat floats;
    floats.type = ValueType::f32;
    for (int32_t c = 0; c < parts; ++c) {
        resetPools(context);
        allocateRoot(context);
        TriangleList part;
        part.elements = scene.triangles.elements + scene.ranges[c].first;
        part.elementCount = scene.ranges[c].count;
        double phase = 0.0;
        context->wholeUncrossed = test.whole;
        EXPECT_TRUE(buildTree(context, scene.vertices, part, &phase));
        if (context->meshVolume < 0.0f) reverseOrientation(context);
        synthesiseGrid(context, reinterpret_cast<unsigned char*>(fractions.data() + c * voxels), floats, SlabSink{});
        context->wholeUncrossed = false;
    }
    combineParts(test.threads, fractions.data(), parts, voxels, relations, order);
    std::vector<unsigned char> out(static_cast<size_t>(voxels * channels * valueBytes(test.format.type)));
    if (test.labels) {
        storeLabels(test.threads, fractions.data(), parts, voxels, test.withFraction, test.format, out.data());
    } else {
        storeParts(test.threads, fractions.data(), parts, voxels, test.format, out.data());
    }
    return out;
}

// All parts in one build pass and one synthesis.
std::vector<unsigned char> inOneWalk(Context* context, const Scene& scene, const PartRelations& relations,
                                     const Case& test, int32_t channels, PartsOrder order, std::vector<float>* volumes) {
    placeCase(context, test);
    const int32_t parts = static_cast<int32_t>(scene.ranges.size());
    std::vector<OctreeNode*> roots(static_cast<size_t>(parts), context->rootNode);
    for (int32_t c = 1; c < parts; ++c) {
        NodeRef ref;
        roots[static_cast<size_t>(c)] = allocateNode(context, &ref);
    }
    std::vector<int32_t> partFirst;
    for (const PartRange& range : scene.ranges) partFirst.push_back(range.first);
    partFirst.push_back(scene.triangles.elementCount);
    volumes->assign(static_cast<size_t>(parts), 0.0f);
    double phase = 0.0;
    context->wholeUncrossed = test.whole;  // the build marks the crossed voxels
    EXPECT_TRUE(buildForest(context, scene.vertices, scene.triangles,
                            Forest{parts, partFirst.data(), roots.data(), volumes->data()}, &phase));
    context->wholeUncrossed = false;
    const std::vector<uint8_t> whole(static_cast<size_t>(parts), test.whole ? 1 : 0);
    for (int32_t c = 0; c < parts; ++c) {
        if ((*volumes)[static_cast<size_t>(c)] < 0.0f) {
            reverseTreeOrientation(context, roots[static_cast<size_t>(c)], &(*volumes)[static_cast<size_t>(c)]);
        }
    }
    const int64_t voxels = regionVoxels(context);
    std::vector<unsigned char> out(static_cast<size_t>(voxels * channels * valueBytes(test.format.type)));
    PartsSynthesis job;
    job.parts = parts;
    job.roots = roots.data();
    job.averages = volumes->data();
    job.whole = whole.data();
    job.relations = &relations;
    job.order = order;
    job.format = test.format;
    job.labels = test.labels;
    job.withFraction = test.withFraction;
    job.out = out.data();
    synthesiseParts(context, job);
    return out;
}

TEST(PartSynthesis, OneWalkStoresTheBytesOfEachPartAlone) {
    Scene scene;
    makeScene(&scene);
    const PartRelations relations = relationsOf(scene);
    // The scene has every relation the rule knows.
    for (PartRelation kind : {PartRelation::apart, PartRelation::laterInside, PartRelation::earlierInside,
                              PartRelation::crossing}) {
        const size_t pairs = scene.ranges.size() * (scene.ranges.size() - 1) / 2;
        EXPECT_NE(kind == PartRelation::apart ? pairs - relations.kinds.size()
                                              : static_cast<size_t>(std::count(relations.kinds.begin(), relations.kinds.end(), kind)),
                  0u);
    }
    const int32_t parts = static_cast<int32_t>(scene.ranges.size());
    VoxelFormat u8, u16, f32, nearest;
    u16.type = ValueType::u16;
    f32.type = ValueType::f32;
    nearest.rounding = Rounding::nearest;
    Region window;  // partly outside the cube on three sides
    window.first[0] = -3, window.first[1] = 5, window.first[2] = 9;
    window.count[0] = 21, window.count[1] = 30, window.count[2] = 11;
    window.pruned = true;
    const Case cases[] = {
        {"u8", u8, false, false, Region{}, 1, false},
        {"u16", u16, false, false, Region{}, 4, false},
        {"f32", f32, false, false, Region{}, 4, false},
        {"f32 window", f32, false, false, window, 3, false},
        {"labels", u8, true, false, Region{}, 4, false},
        {"labels and fraction", nearest, true, true, Region{}, 2, false},
        {"labels and fraction window", f32, true, true, window, 4, false},
        {"f32 whole", f32, false, false, Region{}, 4, true},
        {"u16 whole window", u16, false, false, window, 2, true},
        {"labels and fraction whole", f32, true, true, Region{}, 3, true},
    };
    Context* context = createContext(1);
    ASSERT_NE(context, nullptr);
    for (const Case& test : cases) {
        for (PartsOrder order : {PartsOrder::later, PartsOrder::earlier}) {
            SCOPED_TRACE(std::string(test.name) + (order == PartsOrder::later ? ", later holds" : ", earlier holds"));
            context->threadCount = test.threads;
            testing::internal::CaptureStdout();  // the build's time lines
            const int32_t channels = test.labels ? (test.withFraction ? 2 : 1) : parts;
            const std::vector<unsigned char> alone = partByPart(context, scene, relations, test, channels, order);
            std::vector<float> volumes;
            const std::vector<unsigned char> together = inOneWalk(context, scene, relations, test, channels, order, &volumes);
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(alone.size(), together.size());
            size_t differing = 0;
            for (size_t i = 0; i < alone.size(); ++i) differing += alone[i] != together[i];
            EXPECT_EQ(differing, 0u);
            // Made whole, a share next to 0 or 1 is left only where a
            // crossing part takes its fraction off a whole one (some tens);
            // the scene's trees leave thousands of such residues otherwise.
            if (test.format.type == ValueType::f32 && !test.labels) {
                std::vector<float> shares(together.size() / 4);
                memcpy(shares.data(), together.data(), together.size());
                const size_t residues = static_cast<size_t>(std::count_if(shares.begin(), shares.end(), [](float v) {
                    return (v > 0.0f && v < 0x1p-20f) || (v < 1.0f && v > 1.0f - 0x1p-20f);
                }));
                if (test.whole) {
                    EXPECT_LT(residues, 64u);
                } else {
                    EXPECT_GT(residues, 1000u);
                }
            }
            // The fixture has partial voxels to compare, not just empty and full
            // ones; the labels alone are the parts that hold a share somewhere.
            EXPECT_GT(std::set<unsigned char>(together.begin(), together.end()).size(), test.withFraction || !test.labels ? 8u : 4u);
            // The inside-out sphere's volume comes out positive, as alone.
            EXPECT_GT(volumes[3], 0.0f);
        }
    }
    freeContext(context);
}

}  // namespace
