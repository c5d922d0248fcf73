// SPDX-License-Identifier: Apache-2.0
// The closed-mesh check: edge counts against a brute-force count by
// position, and the warning of a whole run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "mesh/edge_sketch.h"
#include "mesh/mesh.h"
#include "mesh_writers.h"
#include "support.h"

namespace {

// The mesh as the loader would hold it, in floats.
struct Lists {
    VertexList vertices;
    TriangleList triangles;
    explicit Lists(const TestMesh& mesh) {
        for (const auto& v : mesh.vertices) {
            append(&vertices, Vec3{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
        }
        for (const auto& f : mesh.faces) append(&triangles, Triangle{f[0], f[1], f[2]});
    }
    ~Lists() {
        freeArray(&vertices);
        freeArray(&triangles);
    }
};

MeshCheck check(const TestMesh& mesh) {
    Lists lists(mesh);
    MeshCheck result;
    EXPECT_TRUE(checkMesh(lists.vertices, lists.triangles, &result));
    return result;
}

// The same counts the slow way: undirected edges between positions (floats
// compared by value, so -0 equals +0) in a map of (forward, backward) uses.
MeshCheck bruteForce(const TestMesh& mesh) {
    using Point = std::tuple<float, float, float>;
    auto point = [&mesh](int i) {
        const auto& v = mesh.vertices[i];
        return Point{static_cast<float>(v[0]) + 0.0f, static_cast<float>(v[1]) + 0.0f, static_cast<float>(v[2]) + 0.0f};
    };
    std::map<std::pair<Point, Point>, std::pair<int, int>> uses;
    for (const auto& f : mesh.faces) {
        Point p[3] = {point(f[0]), point(f[1]), point(f[2])};
        if (p[0] == p[1] || p[1] == p[2] || p[2] == p[0]) continue;
        for (int k = 0; k < 3; ++k) {
            const Point& a = p[k];
            const Point& b = p[(k + 1) % 3];
            if (a < b) {
                ++uses[{a, b}].first;
            } else {
                ++uses[{b, a}].second;
            }
        }
    }
    MeshCheck expected;
    // Faces by position, each turned to start at its least corner.
    std::map<std::array<Point, 3>, int> faces;
    for (const auto& f : mesh.faces) {
        std::array<Point, 3> p = {point(f[0]), point(f[1]), point(f[2])};
        if (p[0] == p[1] || p[1] == p[2] || p[2] == p[0]) continue;
        std::rotate(p.begin(), std::min_element(p.begin(), p.end()), p.end());
        if (faces[p]++ > 0) ++expected.repeatedFaces;
    }
    for (const auto& entry : uses) {
        int forward = entry.second.first, backward = entry.second.second;
        if (forward + backward == 1) ++expected.openEdges;
        if (forward >= 2 || backward >= 2) ++expected.sameDirectionEdges;
        if (forward + backward > 2) ++expected.crowdedEdges;
        if (forward != backward) ++expected.unbalancedEdges;
    }
    return expected;
}

void expectCounts(const MeshCheck& actual, const MeshCheck& expected) {
    EXPECT_EQ(actual.openEdges, expected.openEdges);
    EXPECT_EQ(actual.sameDirectionEdges, expected.sameDirectionEdges);
    EXPECT_EQ(actual.crowdedEdges, expected.crowdedEdges);
    EXPECT_EQ(actual.unbalancedEdges, expected.unbalancedEdges);
    EXPECT_EQ(actual.repeatedFaces, expected.repeatedFaces);
}

TestMesh joined(TestMesh a, const TestMesh& b) {
    int offset = static_cast<int>(a.vertices.size());
    for (const auto& v : b.vertices) a.vertices.push_back(v);
    for (const auto& f : b.faces) a.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
    return a;
}

}  // namespace

TEST(MeshCheck, SmallCases) {
    const TestMesh box = boxMesh({0, 0, 0}, {1, 1, 1});
    TestMesh missing = box;
    missing.faces.pop_back();
    TestMesh flipped = box;
    std::swap(flipped.faces[3][1], flipped.faces[3][2]);
    TestMesh seam = box;  // vertex 0 written twice, as exporters do at seams
    seam.vertices.push_back(seam.vertices[0]);
    seam.faces[0][0] = 8;
    TestMesh signedZero = boxMesh({-0.0, 0, 0}, {1, 1, 1});
    signedZero.vertices.push_back({0.0, 0.0, 0.0});  // vertex 0 is (-0, 0, 0)
    signedZero.faces[0][0] = 8;
    TestMesh sliver = box;
    sliver.faces.push_back({0, 0, 1});
    // Two cubes sharing one edge: four faces on it, two each way.
    const TestMesh edgeToEdge = joined(box, boxMesh({1, 1, 0}, {2, 2, 1}));
    struct Case {
        const char* label;
        TestMesh mesh;
        MeshCheck expected;  // open, same direction, crowded, unbalanced, repeated faces
    };
    TestMesh twice = box;  // every face written twice, corners shared
    for (const auto& f : box.faces) twice.faces.push_back(f);
    const std::vector<Case> cases = {
        {"closed box", box, {0, 0, 0, 0}},
        {"closed box, corners unwelded", unwelded(box), {0, 0, 0, 0}},
        {"one triangle missing", missing, {3, 0, 0, 3}},
        {"one triangle missing, unwelded", unwelded(missing), {3, 0, 0, 3}},
        {"one triangle flipped", flipped, {0, 3, 0, 3}},
        {"duplicate vertex at a seam", seam, {0, 0, 0, 0}},
        {"-0 and +0", signedZero, {0, 0, 0, 0}},
        {"sliver with a repeated corner", sliver, {0, 0, 0, 0}},
        // Closed by index: positions are not looked at.
        {"cubes sharing an edge", edgeToEdge, {0, 0, 0, 0}},
        {"cubes sharing an edge, unwelded", unwelded(edgeToEdge), {0, 1, 1, 0}},
        {"box twice, unwelded", unwelded(joined(box, box)), {0, 18, 18, 0, 12}},
        {"every face twice", twice, {0, 18, 18, 0, 12}},
        {"box twice, one flipped", joined(box, reversed(box)), {0, 0, 0, 0}},
        {"box twice, unwelded, one flipped", unwelded(joined(box, reversed(box))), {0, 18, 18, 0}},
        {"box and a box missing a face", unwelded(joined(box, missing)), {0, 18, 18, 3, 11}},
        {"nothing", TestMesh{}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectCounts(check(c.mesh), c.expected);
    }
}

TEST(MeshCheck, AgreesWithABruteForceCount) {
    std::mt19937 random(12345);
    const TestMesh sphere = sphereMesh(1.0, 12, 16);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        TestMesh mesh = sphere;
        // Drop, flip and duplicate faces, and split vertices into copies at
        // the same position, a few of each at random.
        std::uniform_int_distribution<int> pick(0, static_cast<int>(mesh.faces.size()) - 1);
        int changes = 1 + round % 6;
        for (int k = 0; k < changes; ++k) {
            int face = pick(random);
            switch ((round + k) % 4) {
                case 0: mesh.faces.erase(mesh.faces.begin() + face); break;
                case 1: std::swap(mesh.faces[face][0], mesh.faces[face][1]); break;
                case 2: mesh.faces.push_back(mesh.faces[face]); break;
                case 3:
                    mesh.vertices.push_back(mesh.vertices[mesh.faces[face][0]]);
                    mesh.faces[face][0] = static_cast<int>(mesh.vertices.size()) - 1;
                    break;
            }
        }
        if (round % 5 == 0) mesh = unwelded(mesh);
        expectCounts(check(mesh), bruteForce(mesh));
    }
}

TEST(MeshCheck, RunsWarnWhenTheMeshIsNotClosed) {
    TestMesh open = torusMesh(1.0, 0.4, 16, 8);
    open.faces.erase(open.faces.begin() + 5);
    open.faces.erase(open.faces.begin() + 40);
    TestMesh flipped = torusMesh(1.0, 0.4, 16, 8);
    std::swap(flipped.faces[7][1], flipped.faces[7][2]);
    struct Case {
        const char* label;
        std::string file;
        std::string content;
        std::string warning;  // empty: none
    };
    const std::string counts = "the mesh is not closed and consistently oriented: ";
    const std::string meaning = "; the grid is then not the filled fraction of a solid\n";
    const std::vector<Case> cases = {
        {"closed", "closed.obj", toObj(torusMesh(1.0, 0.4, 16, 8)), ""},
        {"closed STL", "closed.stl", toBinaryStl(torusMesh(1.0, 0.4, 16, 8)), ""},
        {"two holes", "open.obj", toObj(open),
         "solidcast: warning: open.obj: " + counts +
             "6 edges belong to only one face, 0 edges are used more than once in the same direction, 0 edges are "
             "shared by more than two faces, 0 faces repeat an earlier face" + meaning},
        {"two holes STL", "open.stl", toAsciiStl(open), "solidcast: warning: open.stl: " + counts + "6 edges"},
        {"flipped face", "flipped.obj", toObj(flipped),
         "solidcast: warning: flipped.obj: " + counts +
             "0 edges belong to only one face, 3 edges are used more than once in the same direction, 0 edges"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string dir = makeTempDir();
        writeFile(dir + "/" + c.file, c.content);
        // Taken as it is (the repair would mend it): a warning only, and the grid is still written.
        RunResult run = runSolidcast({c.file, "5", "--repair", "off"}, dir);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(fileExists(dir + "/output.grid"));
        if (c.warning.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err.rfind(c.warning, 0), 0u) << run.err;
            EXPECT_NE(run.err.find(meaning), std::string::npos) << run.err;
        }
    }
}

namespace {

// Whether every edge is used as often each way, by vertex number: a map
// count, for the fingerprint to be judged against.
bool balancedByIndex(const TestMesh& mesh) {
    std::map<std::pair<int, int>, int> net;  // uses upward minus uses downward
    for (const auto& f : mesh.faces) {
        for (int k = 0; k < 3; ++k) {
            int a = f[k], b = f[(k + 1) % 3];
            if (a == b) continue;
            net[{std::min(a, b), std::max(a, b)}] += a < b ? 1 : -1;
        }
    }
    for (const auto& entry : net) {
        if (entry.second != 0) return false;
    }
    return true;
}

bool fingerprintSaysBalanced(const TestMesh& mesh, int32_t threads = 1) {
    Lists lists(mesh);
    return edgesLookBalanced(threads, lists.triangles);
}

}  // namespace

TEST(EdgeFingerprint, AgreesWithACountOfTheEdgesByIndex) {
    std::mt19937 random(777);
    const TestMesh meshes[] = {boxMesh({0, 0, 0}, {1, 1, 1}), sphereMesh(1.0, 12, 16), torusMesh(1.0, 0.4, 16, 8)};
    int balanced = 0, unbalanced = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        TestMesh mesh = meshes[round % 3];
        // Reordering faces and turning their corners keeps a mesh closed.
        std::shuffle(mesh.faces.begin(), mesh.faces.end(), random);
        for (auto& f : mesh.faces) std::rotate(f.begin(), f.begin() + random() % 3, f.end());
        const int changes = round % 7;  // none in every seventh round
        for (int k = 0; k < changes; ++k) {
            const size_t at = random() % mesh.faces.size();
            auto& face = mesh.faces[at];
            switch (random() % 5) {
                case 0: mesh.faces.erase(mesh.faces.begin() + static_cast<long>(at)); break;
                case 1: std::swap(face[0], face[1]); break;
                case 2: mesh.faces.push_back(face); break;
                case 3: mesh.faces.push_back({face[0], face[2], face[1]}); break;  // a face and its back
                case 4: face[1] = face[0]; break;                                  // degenerate
            }
        }
        const bool expected = balancedByIndex(mesh);
        (expected ? balanced : unbalanced) += 1;
        EXPECT_EQ(fingerprintSaysBalanced(mesh), expected);
    }
    // Both answers were put to the test.
    EXPECT_GT(balanced, 40);
    EXPECT_GT(unbalanced, 150);
}

namespace {

// What the binary PLY reader's runs make of the edges while they read the
// faces: the fingerprint (true when it says balanced) and the upward-edge
// look (true when it finds no edge used twice the same way).
struct PlyLooks {
    bool balanced;
    bool single;
};

// lookMade: whether the runs are to finish the upward-edge look, rather
// than leave it to the check.
PlyLooks plyLooks(const TestMesh& mesh, int32_t threads, bool lookMade = true) {
    const std::string ply = toPly(polygonsOf(mesh));
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    clearBounds(&bounds);
    ModelUnit unit;
    EdgeSketch sketch;
    const MeshInput input{"sketch.ply", reinterpret_cast<const unsigned char*>(ply.data()), ply.size(), false, false,
                          threads, &sketch};
    EXPECT_EQ(readPlyInput(input, &vertices, &triangles, &bounds, &unit), LoadStatus::ok);
    EXPECT_TRUE(sketch.byIndex);
    EXPECT_EQ(sketch.triangleCount, triangles.elementCount);
    EXPECT_GT(sketch.runCount, 0);
    EXPECT_EQ(sketch.upwardMade, lookMade);
    uint64_t sum = 0;
    for (int32_t r = 0; r < sketch.runCount; ++r) sum += sketch.runs[r].fingerprint;
    const PlyLooks looks{sum == 0, sketch.edgesSingle};
    freeEdgeSketch(&sketch);
    freeArray(&vertices);
    freeArray(&triangles);
    return looks;
}

bool plySketchSaysBalanced(const TestMesh& mesh, int32_t threads) {
    return plyLooks(mesh, threads).balanced;
}

}  // namespace

TEST(EdgeFingerprint, IsTheSameWhenBinaryPlyMakesItWhileReading) {
    std::mt19937 random(31337);
    const TestMesh meshes[] = {sphereMesh(1.0, 12, 16), torusMesh(1.0, 0.4, 16, 8)};
    int balanced = 0, unbalanced = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        TestMesh mesh = meshes[round % 2];
        std::shuffle(mesh.faces.begin(), mesh.faces.end(), random);
        for (int k = 0; k < round % 4; ++k) {
            const size_t at = random() % mesh.faces.size();
            switch (random() % 3) {
                case 0: mesh.faces.erase(mesh.faces.begin() + static_cast<long>(at)); break;
                case 1: std::swap(mesh.faces[at][0], mesh.faces[at][1]); break;
                case 2: mesh.faces.push_back({mesh.faces[at][0], mesh.faces[at][2], mesh.faces[at][1]}); break;
            }
        }
        const bool expected = balancedByIndex(mesh);
        (expected ? balanced : unbalanced) += 1;
        EXPECT_EQ(plySketchSaysBalanced(mesh, 1 + round % 3), expected);
    }
    EXPECT_GT(balanced, 10);
    EXPECT_GT(unbalanced, 30);
    // Runs of their own on several threads.
    const TestMesh sphere = sphereMesh(1.0, 400, 800);
    TestMesh flipped = sphere;
    std::swap(flipped.faces[400000][1], flipped.faces[400000][2]);
    for (int32_t threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(plySketchSaysBalanced(sphere, threads));
        EXPECT_FALSE(plySketchSaysBalanced(flipped, threads));
    }
}

TEST(EdgeFingerprint, SplitsOverThreadsWithTheSameAnswer) {
    TestMesh mesh = sphereMesh(1.0, 400, 800);  // 640,000 triangles: up to three runs
    for (int32_t threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(fingerprintSaysBalanced(mesh, threads));
        TestMesh flipped = mesh;
        std::swap(flipped.faces[400000][1], flipped.faces[400000][2]);
        EXPECT_FALSE(fingerprintSaysBalanced(flipped, threads));
        TestMesh missing = mesh;
        missing.faces.erase(missing.faces.begin() + 123);
        EXPECT_FALSE(fingerprintSaysBalanced(missing, threads));
    }
}

namespace {

// Whether some edge is used more than once in the same direction, by vertex
// number: a map count, for edgesAreSingle to be judged against.
bool someEdgeRepeats(const TestMesh& mesh) {
    std::map<std::pair<int, int>, int> uses;
    for (const auto& f : mesh.faces) {
        if (f[0] == f[1] || f[1] == f[2] || f[2] == f[0]) continue;
        for (int k = 0; k < 3; ++k) {
            if (++uses[{f[k], f[(k + 1) % 3]}] > 1) return true;
        }
    }
    return false;
}

bool singleSaysSo(const TestMesh& mesh, int32_t threads = 1) {
    Lists lists(mesh);
    return edgesAreSingle(threads, lists.triangles, lists.vertices.elementCount);
}

}  // namespace

// The look at the upward edges, on meshes whose edges balance (the only ones
// it is asked about): faces added with their backs, whole stretches of faces
// repeated, the mesh twice.
TEST(EdgesAreSingle, AgreesWithACountOfTheEdgesByIndex) {
    std::mt19937 random(4242);
    // The sphere's poles have more upward edges than a vertex has slots.
    const TestMesh meshes[] = {boxMesh({0, 0, 0}, {1, 1, 1}), sphereMesh(1.0, 12, 16), torusMesh(1.0, 0.4, 16, 8)};
    int single = 0, repeats = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        TestMesh mesh = meshes[round % 3];
        std::shuffle(mesh.faces.begin(), mesh.faces.end(), random);
        for (auto& f : mesh.faces) std::rotate(f.begin(), f.begin() + random() % 3, f.end());
        const size_t faceCount = mesh.faces.size();
        switch (round % 4) {
            case 0: break;
            case 1: {  // a face and its back, twice over at times
                const auto f = mesh.faces[random() % faceCount];
                for (int k = 0; k < 1 + round % 2; ++k) {
                    mesh.faces.push_back(f);
                    mesh.faces.push_back({f[0], f[2], f[1]});
                }
                break;
            }
            case 2:  // the whole mesh again
                for (size_t i = 0; i < faceCount; ++i) mesh.faces.push_back(mesh.faces[i]);
                break;
            case 3:  // a degenerate face, which the check leaves out
                mesh.faces.push_back({1, 1, 2});
                break;
        }
        ASSERT_TRUE(balancedByIndex(mesh));
        const bool expected = !someEdgeRepeats(mesh);
        (expected ? single : repeats) += 1;
        EXPECT_EQ(singleSaysSo(mesh), expected);
        // The same look made by the binary PLY reader's runs.
        EXPECT_EQ(plyLooks(mesh, 1 + round % 3).single, expected);
    }
    EXPECT_GT(single, 60);
    EXPECT_GT(repeats, 60);
}

TEST(EdgesAreSingle, SplitsOverThreadsWithTheSameAnswer) {
    TestMesh mesh = sphereMesh(1.0, 400, 800);  // 640,000 triangles: two runs
    TestMesh twice = mesh;
    twice.faces.push_back(mesh.faces[500000]);
    twice.faces.push_back({mesh.faces[500000][0], mesh.faces[500000][2], mesh.faces[500000][1]});
    twice.faces.push_back(mesh.faces[500000]);
    twice.faces.push_back({mesh.faces[500000][0], mesh.faces[500000][2], mesh.faces[500000][1]});
    for (int32_t threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(singleSaysSo(mesh, threads));
        EXPECT_FALSE(singleSaysSo(twice, threads));
    }
    // In the PLY reader's runs each files the edges of its own vertices and
    // keeps the others for after: faces in any order put most edges in
    // another run's vertices.
    std::mt19937 random(99);
    TestMesh shuffled = mesh, shuffledTwice = twice;
    std::shuffle(shuffled.faces.begin(), shuffled.faces.end(), random);
    std::shuffle(shuffledTwice.faces.begin(), shuffledTwice.faces.end(), random);
    for (int32_t threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(plyLooks(mesh, threads).single);
        EXPECT_FALSE(plyLooks(twice, threads).single);
        EXPECT_TRUE(plyLooks(shuffled, threads).single);
        EXPECT_FALSE(plyLooks(shuffledTwice, threads).single);
    }
}

// A slot keeps an edge to a vertex at most 65535 numbers on; longer edges
// are judged after the runs, and a mesh with many (its neighbours numbered
// far apart) leaves the look to the check.
TEST(EdgesAreSingle, ReaderJudgesEdgesTooLongForASlot) {
    const TestMesh mesh = sphereMesh(1.0, 400, 800);  // 320,000 vertices
    const int n = static_cast<int>(mesh.vertices.size());
    const std::array<int, 3> face = mesh.faces[300000];
    // A few vertices swapped with ones far away, two corners of one face
    // among them so that its every edge is long; or every vertex numbered
    // at random.
    std::vector<int> few(static_cast<size_t>(n)), all(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v) few[static_cast<size_t>(v)] = all[static_cast<size_t>(v)] = v;
    const int kSwaps[][2] = {{face[0], n / 2}, {face[1], n / 4}, {1000, n / 2}, {200000, n / 3}};
    for (const auto& swap : kSwaps) {
        std::swap(few[static_cast<size_t>(swap[0])], few[static_cast<size_t>((swap[0] + swap[1]) % n)]);
    }
    std::mt19937 random(7);
    std::shuffle(all.begin(), all.end(), random);
    const struct {
        const std::vector<int>* number;
        bool lookMade;
    } kCases[] = {{&few, true}, {&all, false}};
    for (const auto& c : kCases) {
        TestMesh renumbered = mesh;
        for (std::array<int, 3>& f : renumbered.faces) {
            for (int& corner : f) corner = (*c.number)[static_cast<size_t>(corner)];
        }
        TestMesh twice = renumbered;
        const std::array<int, 3> repeated = renumbered.faces[300000];
        twice.faces.push_back(repeated);
        twice.faces.push_back({repeated[0], repeated[2], repeated[1]});
        for (int32_t threads : {1, 2}) {
            SCOPED_TRACE(threads);
            SCOPED_TRACE(c.lookMade);
            EXPECT_EQ(plyLooks(renumbered, threads, c.lookMade).single, c.lookMade);
            EXPECT_FALSE(plyLooks(twice, threads, c.lookMade).single);
            // The check's own look, which the reader then leaves to it.
            EXPECT_TRUE(singleSaysSo(renumbered, threads));
            EXPECT_FALSE(singleSaysSo(twice, threads));
        }
    }
}

namespace {

bool closedByPositionSaysSo(const TestMesh& mesh, int32_t threads) {
    Lists lists(mesh);
    return edgesLookClosedByPosition(threads, lists.vertices, lists.triangles);
}

// The same look, made by the binary STL reader while it reads the facets.
bool readerSketchSaysClosed(const std::string& stl, int32_t threads) {
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    clearBounds(&bounds);
    EdgeSketch sketch;
    EXPECT_EQ(readStlContent(threads, "sketch.stl", reinterpret_cast<const unsigned char*>(stl.data()), stl.size(),
                             &vertices, &triangles, &bounds, &sketch),
              LoadStatus::ok);
    EXPECT_EQ(sketch.triangleCount, triangles.elementCount);
    const bool closed = sketchSaysClosed(threads, sketch);
    freeEdgeSketch(&sketch);
    freeArray(&vertices);
    freeArray(&triangles);
    return closed;
}

bool closedByCount(const TestMesh& mesh) {
    const MeshCheck counted = bruteForce(mesh);
    return counted.unbalancedEdges == 0 && counted.sameDirectionEdges == 0 && counted.repeatedFaces == 0;
}

}  // namespace

// The look by position without a weld, in its own pass and as the binary
// STL reader makes it, against the count by position, on unwelded meshes
// (three corners of their own per triangle, as STL gives), closed and
// changed in every way the check tells apart.
TEST(EdgesLookClosedByPosition, AgreesWithTheCountByPosition) {
    std::mt19937 random(9001);
    const TestMesh meshes[] = {boxMesh({-0.0, 0, 0}, {1, 1, 1}), sphereMesh(1.0, 12, 16), torusMesh(1.0, 0.4, 16, 8),
                               joined(boxMesh({0, 0, 0}, {1, 1, 1}), boxMesh({1, 1, 0}, {2, 2, 1}))};
    int closed = 0, notClosed = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        TestMesh mesh = meshes[round % 4];
        std::shuffle(mesh.faces.begin(), mesh.faces.end(), random);
        for (auto& f : mesh.faces) std::rotate(f.begin(), f.begin() + random() % 3, f.end());
        const int changes = round % 5;  // none in every fifth round
        for (int k = 0; k < changes; ++k) {
            const size_t at = random() % mesh.faces.size();
            const auto face = mesh.faces[at];
            switch (random() % 7) {
                case 0: mesh.faces.erase(mesh.faces.begin() + static_cast<long>(at)); break;
                case 1: std::swap(mesh.faces[at][0], mesh.faces[at][1]); break;
                case 2: mesh.faces.push_back(face); break;                         // repeated face
                case 3:                                                           // a face and its back
                    mesh.faces.push_back(face);
                    mesh.faces.push_back({face[0], face[2], face[1]});
                    break;
                case 4: mesh.faces.push_back({face[0], face[0], face[1]}); break;  // degenerate, left out
                case 5: {  // a corner moved off its place: two holes
                    mesh.vertices.push_back(mesh.vertices[static_cast<size_t>(face[0])]);
                    mesh.vertices.back()[1] += 0.25;
                    mesh.faces[at][0] = static_cast<int>(mesh.vertices.size()) - 1;
                    break;
                }
                case 6: {  // the whole mesh again, turned: balanced, every edge used twice each way
                    const size_t count = mesh.faces.size();
                    for (size_t i = 0; i < count; ++i) mesh.faces.push_back(mesh.faces[i]);
                    break;
                }
            }
        }
        TestMesh corners = unwelded(mesh);
        // -0 written for some zeros: one position with +0.
        for (auto& v : corners.vertices) {
            for (double& c : v) {
                if (c == 0.0 && random() % 2 == 0) c = -0.0;
            }
        }
        const bool expected = closedByCount(corners);
        (expected ? closed : notClosed) += 1;
        const std::string stl = toBinaryStl(corners);
        for (int32_t threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(closedByPositionSaysSo(corners, threads), expected);
            EXPECT_EQ(readerSketchSaysClosed(stl, threads), expected);
        }
    }
    EXPECT_GT(closed, 40);
    EXPECT_GT(notClosed, 150);
}

// Large enough for several runs and many buckets, in the separate pass and
// in the STL reader's: each change, in any run, is found on every thread count.
TEST(EdgesLookClosedByPosition, SplitsOverThreadsWithTheSameAnswer) {
    const TestMesh sphere = sphereMesh(1.0, 400, 800);  // 640,000 triangles
    const TestMesh mesh = unwelded(sphere);
    TestMesh flipped = mesh;
    std::swap(flipped.faces[400000][1], flipped.faces[400000][2]);
    TestMesh missing = mesh;
    missing.faces.erase(missing.faces.begin() + 123);
    TestMesh backs = mesh;  // a face with its back, twice: balanced, but edges used twice each way
    for (int k = 0; k < 2; ++k) {
        backs.faces.push_back(mesh.faces[500000]);
        backs.faces.push_back({mesh.faces[500000][0], mesh.faces[500000][2], mesh.faces[500000][1]});
    }
    TestMesh repeated = mesh;  // the first face again, at the far end
    repeated.faces.push_back(mesh.faces[0]);
    const std::vector<std::pair<const TestMesh*, bool>> cases = {
        {&mesh, true}, {&flipped, false}, {&missing, false}, {&backs, false}, {&repeated, false}};
    for (const auto& c : cases) {
        const std::string stl = toBinaryStl(*c.first);
        for (int32_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(closedByPositionSaysSo(*c.first, threads), c.second);
            EXPECT_EQ(readerSketchSaysClosed(stl, threads), c.second);
        }
    }
}
