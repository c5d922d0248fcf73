// SPDX-License-Identifier: Apache-2.0
// Every input format: the same model written by the tests' own writers gives
// the same grid whichever format holds it, glTF node transforms place the
// mesh where they say, and broken or foreign files are refused, saying why.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh_writers.h"
#include "support.h"

namespace {

// What one run of the tool left behind: its exit status and captured text, and the grid read back
// from output.grid. Tests of refused input rely on grid.valid being false when the tool wrote no
// such file.
struct ToolRun {
    RunResult result;
    GridFile grid;
};

// Writes the files into a fresh directory and runs the tool on the first.
ToolRun runOn(const std::vector<std::pair<std::string, std::string>>& files, int depth = 5,
          const std::vector<std::string>& extra = {}) {
    // The list must not be empty, since files.front() becomes the model argument. The other files,
    // such as a glTF buffer, are written but not passed to the tool.
    const std::string dir = makeTempDir();
    for (const auto& file : files) {
        // A name may hold a directory, as "sub/m.gltf" does, and that directory has to exist
        // before the file can be written into it.
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + file.first).parent_path());
        writeFile(dir + "/" + file.first, file.second);
    }
    // The tool gets the bare relative name and runs inside the directory, so its messages begin
    // with "m.ply:" and not with a temporary path that changes from run to run.
    std::vector<std::string> args = {files.front().first, std::to_string(depth)};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolRun run;
    run.result = runSolidcast(args, dir);
    // The grid has to be in memory before removeTree deletes the directory it was written to.
    run.grid = readGridFile(dir + "/output.grid");
    removeTree(dir);
    return run;
}

// Cuts out the whole line that holds " triangles and ", or gives "" when there is none. Tests
// compare this line and not all of stdout, because stdout also reports times, which differ between
// runs.
std::string countsLine(const std::string& out) {
    const size_t at = out.find(" triangles and ");
    if (at == std::string::npos) return "";
    // When the counts stand on the first line, rfind gives npos, and adding 1 wraps it to 0, the
    // start of the text. In the same way a missing final newline makes the length below huge, and
    // substr stops at the end of the text.
    const size_t begin = out.rfind('\n', at) + 1;
    return out.substr(begin, out.find('\n', at) - begin);
}

// The largest difference between two grids' voxels; -1 when their sizes differ.
int largestDifference(const GridFile& a, const GridFile& b) {
    // An invalid grid also gives -1. A caller that allows a tolerance must therefore check for at
    // least 0 as well, because -1 would pass a test for "at most 1".
    if (!a.valid || !b.valid || a.voxels.size() != b.voxels.size()) return -1;
    int largest = 0;
    for (size_t i = 0; i < a.voxels.size(); ++i) largest = std::max(largest, std::abs(a.voxels[i] - b.voxels[i]));
    return largest;
}

// Looks for a voxel of 255. Tests ask this of their reference grid first, since two grids with
// nothing in them would agree and prove nothing.
bool hasSolid(const GridFile& grid) {
    for (unsigned char v : grid.voxels) {
        if (v == 255) return true;
    }
    return false;
}

// A torus of float coordinates that are not short decimals, so that text
// formats round them, and a box of whole numbers beside it.
PolyMesh testModel() {
    TestMesh torus = torusMesh(1.0, 0.35, 28, 14);
    TestMesh box = boxMesh({1.6, -0.5, -0.25}, {2.0, 0.5, 0.25});
    // Taken before the box's vertices are appended. The box's faces count from 0, so they must
    // move up by the number of torus vertices; read after the loop below, the offset would be too
    // large by the size of the box.
    const int offset = static_cast<int>(torus.vertices.size());
    for (const auto& v : box.vertices) torus.vertices.push_back(v);
    for (const auto& f : box.faces) torus.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
    return polygonsOf(torus);
}

// Splits every polygon into a fan around its first corner: the quad (a, b, c, d) becomes (a, b, c)
// and (a, c, d). A face of n corners gives n - 2 triangles, and one of fewer than three gives
// none. Vertices keep their order and number, so counts taken from the original mesh still hold.
TestMesh trianglesOf(const PolyMesh& mesh) {
    TestMesh result;
    result.vertices = mesh.vertices;
    for (const auto& face : mesh.faces) {
        for (size_t k = 2; k < face.size(); ++k) result.faces.push_back({face[0], face[k - 1], face[k]});
    }
    return result;
}

}  // namespace

TEST(Readers, TheSameModelInEveryFormatGivesTheSameGrid) {
    const PolyMesh model = testModel();
    const TestMesh triangles = trianglesOf(model);
    // Binary STL is the yardstick for all the other formats. It holds separate triangles, so the
    // polygons have to be split first.
    const ToolRun reference = runOn({{"model.stl", toBinaryStl(triangles)}});
    ASSERT_EQ(reference.result.status, 0) << reference.result.err;
    ASSERT_TRUE(hasSolid(reference.grid));
    // Expected for formats whose faces refer to shared vertices. STL repeats the corners in every
    // facet, so its case below expects three vertices per triangle instead.
    const std::string counts = std::to_string(triangles.faces.size()) + " triangles and " +
                               std::to_string(model.vertices.size()) + " vertices in model";
    PlyOptions big;
    big.format = "binary_big_endian";
    PlyOptions ascii;
    ascii.format = "ascii";
    GltfOptions external;
    external.bufferUri = "model.bin";
    // Without a bufferUri the JSON carries its buffer inside itself; with one, the buffer is a
    // second file that must be written under the name the uri gives.
    const GltfFiles embeddedGltf = toGltf(model), externalGltf = toGltf(model, external);
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;
        bool exact;  // byte-identical to the binary STL's grid; else within 1
        bool welded; // the counts line names the shared vertices
    };
    const std::vector<Case> cases = {
        {"binary PLY, little-endian", {{"model.ply", toPly(model)}}, true, true},
        {"binary PLY, big-endian", {{"model.ply", toPly(model, big)}}, true, true},
        {"GLB", {{"model.glb", toGlb(model)}}, true, true},
        {"3MF", {{"model.3mf", toThreeMf(model)}}, true, true},
        {"ASCII PLY", {{"model.ply", toPly(model, ascii)}}, false, true},
        {"OFF", {{"model.off", toOff(model)}}, false, true},
        {"glTF, embedded buffer", {{"model.gltf", embeddedGltf.json}}, false, true},
        {"glTF, buffer beside it", {{"model.gltf", externalGltf.json}, {"model.bin", externalGltf.buffer}}, false, true},
        {"ASCII STL", {{"model.stl", toAsciiStl(triangles)}}, false, false},
        {"OBJ", {{"model.obj", toPolyObj(model)}}, false, true},
        {"no extension says it", {{"model.data", toPly(model)}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolRun run = runOn(c.files);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(countsLine(run.result.out),
                  c.welded ? counts
                           : std::to_string(triangles.faces.size()) + " triangles and " +
                                 std::to_string(3 * triangles.faces.size()) + " vertices in model");
        // The tool's timing line says "obj file" whatever format was read, and the wording is
        // checked as it stands.
        EXPECT_NE(run.result.out.find("time to load obj file = "), std::string::npos);
        const int difference = largestDifference(run.grid, reference.grid);
        if (c.exact) {
            EXPECT_EQ(difference, 0);
        } else {
            // Tells grids of different sizes, or a missing grid, apart from a close match: both
            // give -1, which the upper bound alone would let through.
            EXPECT_GE(difference, 0);
            EXPECT_LE(difference, 1);
        }
    }
}

// Every layout the writers know, each against the OBJ of the same polygons.
TEST(Readers, PlyAndOffLayouts) {
    const PolyMesh cube = quadCube(-1.0, 1.5);
    PolyMesh mixed = cube;
    // Replaces quad (a, b, c, d) by the triangle (a, b, c), and the next statement appends (a, c,
    // d) at the end. The surface is unchanged: five quads and two triangles still make 12
    // triangles, so the mixed file can be held to the same counts and grid as the plain cube.
    mixed.faces[3] = {mixed.faces[3][0], mixed.faces[3][1], mixed.faces[3][2]};
    mixed.faces.push_back({cube.faces[3][0], cube.faces[3][2], cube.faces[3][3]});
    const ToolRun cubeObj = runOn({{"cube.obj", toPolyObj(cube)}});
    ASSERT_EQ(cubeObj.result.status, 0) << cubeObj.result.err;
    // Starts from the default options and lets the caller change a few through a pointer, so that
    // a row of the table names just what differs from the default layout.
    auto ply = [](auto change) {
        PlyOptions options;
        change(&options);
        return options;
    };
    auto off = [](auto change) {
        OffOptions options;
        change(&options);
        return options;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ply doubles", toPly(cube, ply([](PlyOptions* o) { o->doubles = true; }))},
        {"ply normals and colours", toPly(cube, ply([](PlyOptions* o) { o->extraProperties = true; }))},
        {"ply ascii with extras", toPly(cube, ply([](PlyOptions* o) { o->extraProperties = true; o->format = "ascii"; }))},
        {"ply vertex_index, int count, uint index", toPly(cube, ply([](PlyOptions* o) {
             o->indexName = "vertex_index";
             o->countType = "int";
             o->indexType = "uint";
         }))},
        {"ply ushort indices, big-endian", toPly(cube, ply([](PlyOptions* o) {
             o->indexType = "ushort";
             o->format = "binary_big_endian";
         }))},
        {"ply edges after faces", toPly(cube, ply([](PlyOptions* o) { o->edgesAfterFaces = true; }))},
        {"ply ascii edges after faces", toPly(cube, ply([](PlyOptions* o) { o->edgesAfterFaces = true; o->format = "ascii"; }))},
        {"ply CR LF header", toPly(cube, ply([](PlyOptions* o) { o->crlfHeader = true; }))},
        // Faces of other corner counts than the first: read one by one.
        {"ply triangles and quads", toPly(mixed)},
        {"COFF", toOff(cube, off([](OffOptions* o) { o->keyword = "COFF"; }))},
        {"NOFF", toOff(cube, off([](OffOptions* o) { o->keyword = "NOFF"; }))},
        {"CNOFF, face colours", toOff(cube, off([](OffOptions* o) { o->keyword = "CNOFF"; o->faceColours = true; }))},
        {"OFF counts on the next line", toOff(cube, off([](OffOptions* o) { o->countsOnNextLine = true; }))},
        {"OFF counts glued to the keyword", toOff(cube, off([](OffOptions* o) { o->gluedCounts = true; }))},
        {"OFF with comments", toOff(cube, off([](OffOptions* o) { o->comments = true; }))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // The label also picks the file name: one that begins with "ply" in lower case is written
        // as cube.ply, anything else as cube.off. A new row must keep to this.
        const ToolRun run = runOn({{c.first.substr(0, 3) == "ply" ? "cube.ply" : "cube.off", c.second}});
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        // Six quads make 2 * 6 = 12 triangles, and the eight corners stay shared in all of these
        // layouts.
        EXPECT_EQ(countsLine(run.result.out), "12 triangles and 8 vertices in model");
        EXPECT_EQ(largestDifference(run.grid, cubeObj.grid), 0);
    }
}

// Binary PLY and both kinds of STL are read on every thread; the grid is
// the same for any count.
TEST(Readers, ThreadCountsGiveTheSameGrid) {
    const TestMesh sphere = sphereMesh(1.0, 300, 450);
    const PolyMesh poly = polygonsOf(sphere);
    // With a facet left out, the mesh check (its corners matched by
    // position, on every thread) finds the same hole whatever the count.
    TestMesh holed = sphere;
    // Taking out one triangle leaves its three edges with a single face each, which is the "3
    // edges" that the check below looks for.
    holed.faces.erase(holed.faces.begin() + 1000);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"sphere.ply", toPly(poly)},
        {"sphere.stl", toBinaryStl(sphere)},
        {"sphere-ascii.stl", toAsciiStl(sphere)},
        {"holed.stl", toBinaryStl(holed)}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        // The run on one thread sets what the others must match. Repair is switched off here and
        // in the runs it is compared with, so that the hole is reported and the grids come from
        // the mesh as written.
        const ToolRun one = runOn({file}, 5, {"-j", "1", "--repair", "off"});
        ASSERT_EQ(one.result.status, 0) << one.result.err;
        ASSERT_TRUE(hasSolid(one.grid));
        // Compares two truths, so it works both ways: the holed file must be reported, and the
        // three closed ones must not be.
        EXPECT_EQ(one.result.err.find("3 edges belong to only one face") != std::string::npos, file.first == "holed.stl")
            << one.result.err;
        for (const char* threads : {"2", "3", "8"}) {
            const ToolRun many = runOn({file}, 5, {"-j", threads, "--repair", "off"});
            EXPECT_EQ(many.result.status, 0);
            // The whole of stderr is compared, so a warning may not change its wording, order or
            // numbers with the thread count.
            EXPECT_EQ(many.result.err, one.result.err);
            EXPECT_EQ(countsLine(many.result.out), countsLine(one.result.out));
            EXPECT_EQ(largestDifference(many.grid, one.grid), 0) << threads << " threads";
        }
    }
}

// A binary PLY large enough for several runs, with a fault in a later one:
// what every thread count says is what one thread says (a vertex that is
// not finite before a bad index after it; a face of four corners read by
// the record-by-record walk).
TEST(Readers, BinaryPlyFaultsReadTheSameOnEveryThreadCount) {
    // The edits below reach vertex 100000 and face 200001 without a bounds check, so the sphere
    // must keep more vertices and faces than that if its size is changed.
    const PolyMesh sphere = polygonsOf(sphereMesh(1.0, 300, 450));
    const int n = static_cast<int>(sphere.vertices.size());
    PolyMesh notFinite = sphere, badIndex = sphere, quad = sphere;
    // This mesh carries two faults. PLY puts the vertices before the faces here, so the vertex is
    // the one to be reported, even if another thread meets the bad index in the faces first.
    notFinite.vertices[100000][1] = INFINITY;
    notFinite.faces[200000][2] = n + 5;
    // Valid indices run from 0 to n - 1, so n + 5 is out of range whatever the size of the sphere.
    badIndex.faces[200000][2] = n + 5;
    // Adds a corner of the next face to this one, so that a single quad stands deep inside a long
    // run of triangles. The file is still valid and must load.
    quad.faces[200000].push_back(quad.faces[200001][2]);
    // Records are counted from 1 in messages, so index 100000 is reported as record 100001. The
    // texts stop at "(byte ", which leaves the offset open. The empty message of the last row
    // matches any stderr; that row rests on its status and on agreement between thread counts. The
    // mesh pointers refer to the locals above.
    const struct {
        const char* label;
        const PolyMesh* mesh;
        int status;
        const char* message;
    } kCases[] = {
        {"not finite", &notFinite, 1, "solidcast: error: m.ply: PLY element 'vertex', record 100001 (byte "},
        {"index", &badIndex, 1, "solidcast: error: m.ply: PLY element 'face', record 200001 (byte "},
        {"four corners", &quad, 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::vector<std::pair<std::string, std::string>> files = {{"m.ply", toPly(*c.mesh)}};
        const ToolRun one = runOn(files, 5, {"-j", "1"});
        EXPECT_EQ(one.result.status, c.status);
        EXPECT_NE(one.result.err.find(c.message), std::string::npos) << one.result.err;
        for (const char* threads : {"2", "3"}) {
            const ToolRun many = runOn(files, 5, {"-j", threads});
            EXPECT_EQ(many.result.status, c.status);
            EXPECT_EQ(many.result.err, one.result.err);
            EXPECT_EQ(countsLine(many.result.out), countsLine(one.result.out));
            // A refused file leaves no grid, and largestDifference would give -1 for two invalid
            // ones, so grids are compared just for the case that loads.
            if (c.status == 0) {
                EXPECT_EQ(largestDifference(many.grid, one.grid), 0) << threads << " threads";
            }
        }
    }
}

TEST(Readers, BrokenAndForeignFilesAreRefused) {
    const PolyMesh cube = quadCube(0.0, 1.0);
    const std::string ply = toPly(cube);
    PlyOptions asciiOptions;
    asciiOptions.format = "ascii";
    const std::string asciiPly = toPly(cube, asciiOptions);
    const std::string off = toOff(cube);
    // The 11 is the length of "end_header\n", so the header includes that line. The case without
    // end_header cuts the same 11 characters off again and keeps the rest.
    const std::string header = ply.substr(0, ply.find("end_header\n") + 11);
    // Changes the first match only. If the text to replace is not there, find gives npos and
    // replace throws, so a change in what the writers put out stops the test instead of passing an
    // unaltered file to the tool.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // One set of options per kind of refusal. The uri of beside is an acceptable one; its case
    // fails because the model lies in sub/ while m.bin lies in the working directory.
    GltfOptions escape, absolute, web, draco, beside;
    beside.bufferUri = "m.bin";
    escape.bufferUri = "../outside.bin";
    absolute.bufferUri = "/etc/hostname";
    web.bufferUri = "https://example.com/model.bin";
    draco.extensionsRequired = {"KHR_draco_mesh_compression"};
    // The length is given because the bytes contain zeros: built from the pointer alone, the
    // string would end at the first of them.
    std::string pngBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // A binary STL that lost its count: 80 header bytes of text, no NUL.
    const std::string cutStl = toBinaryStl(trianglesOf(cube), std::string(80, 'x')).substr(0, 80) + "\x05\x01\x01\x01" +
                               std::string(130, 'y');
    // A message may be just the beginning of what the tool prints, as in "m.3mf: 3MF: ", where the
    // detail that follows is left open.
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;
        std::string message;  // what stderr says after "solidcast: error: "
    };
    const std::vector<Case> cases = {
        {"PLY truncated", {{"m.ply", ply.substr(0, ply.size() - 7)}}, "m.ply: PLY body ends at byte"},
        {"PLY index out of range", {{"m.ply", replaced(asciiPly, "\n4 0 2 3 1", "\n4 0 2 3 8")}},
         "m.ply:20: PLY element 'face', record 1: vertex index 8 is out of range (the file has 8 vertices)"},
        {"PLY counts disagree", {{"m.ply", ply + "tail"}}, "m.ply: PLY body goes on for 4 bytes after the header's elements end at byte 419"},
        {"PLY ascii counts disagree", {{"m.ply", replaced(asciiPly, "element face 6", "element face 5")}},
         "m.ply:25: PLY body goes on after the header's elements: '4'"},
        {"PLY unknown type", {{"m.ply", replaced(ply, "property float x", "property float128 x")}},
         "m.ply:6: PLY header: unknown type 'float128'"},
        {"PLY no end_header", {{"m.ply", header.substr(0, header.size() - 11)}}, "m.ply:11: PLY header has no end_header line"},
        {"PLY bad coordinate", {{"m.ply", replaced(asciiPly, "\n1 0 0\n", "\n1 0 0x\n")}},
         "m.ply:13: PLY element 'vertex', record 2: coordinate is not a number: '0x'"},
        {"PLY no x", {{"m.ply", replaced(ply, "property float x", "property float w")}},
         "m.ply: PLY element 'vertex' has no property 'x'"},
        {"OFF ends early", {{"m.off", off.substr(0, off.find("4 0 2"))}}, "m.off:10: OFF: the file ends after 0 of its 6 faces"},
        {"OFF index out of range", {{"m.off", replaced(off, "4 0 2 3 1", "4 0 2 3 9")}},
         "m.off:10: OFF: face index 9 is out of range (the file has 8 vertices)"},
        {"OFF bad count", {{"m.off", replaced(off, "OFF 8 6 0", "OFF eight 6 0")}},
         "m.off:1: OFF: the vertex count must be a whole number, not 'eight'"},
        {"OFF goes on", {{"m.off", off + "1 2 3\n"}}, "m.off:16: OFF: the file goes on after the 8 vertices and 6 faces"},
        {"glTF buffer outside", {{"m.gltf", toGltf(cube, escape).json}, {"outside.bin", "never read"}},
         "m.gltf: glTF: a buffer's uri '../outside.bin': it leaves the model's directory"},
        // The loader would look in the working directory too, after the model's.
        {"glTF buffer only in the working directory", {{"sub/m.gltf", toGltf(cube, beside).json}, {"m.bin", "never read"}},
         "sub/m.gltf: glTF: File not found : m.bin"},
        {"glTF absolute buffer", {{"m.gltf", toGltf(cube, absolute).json}},
         "m.gltf: glTF: a buffer's uri '/etc/hostname': it is an absolute path"},
        {"glTF web buffer", {{"m.gltf", toGltf(cube, web).json}},
         "m.gltf: glTF: a buffer's uri 'https://example.com/model.bin': only files beside the model are read, never a URL"},
        {"GLB Draco", {{"m.glb", toGlb(cube, draco)}},
         "m.glb: glTF: the file requires the extension KHR_draco_mesh_compression, which this tool does not read"},
        {"GLB cut short", {{"m.glb", toGlb(cube).substr(0, 200)}}, "m.glb: GLB: "},
        {"3MF without a model", {{"m.3mf", storedZip({{"3D/3dmodel.model", "<model>"}})}}, "m.3mf: 3MF: "},
        {"text", {{"README.md", "# solidcast\n\nA tool.\n"}},
         "README.md: not a mesh file this tool reads (it looks like text without a 'v' or 'f' statement)"},
        {"image", {{"picture", pngBytes}}, "picture: not a mesh file this tool reads (it looks like a PNG image)"},
        {"ZIP", {{"archive.zip", storedZip({{"notes.txt", "hello"}})}},
         "archive.zip: not a mesh file this tool reads (it looks like a ZIP archive without a 3MF model)"},
        {"cut binary STL", {{"m.stl", cutStl}}, "m.stl: binary STL of 214 bytes, but its header announces"},
        {"cut binary STL unnamed", {{"m.bin", cutStl}}, "m.bin: not a mesh file this tool reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolRun run = runOn(c.files);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_NE(run.result.err.find("solidcast: error: " + c.message), std::string::npos) << run.result.err;
        // The counts line must be missing too, so a refusal has to come before the tool reports a
        // model.
        EXPECT_EQ(run.result.out.find(" triangles and "), std::string::npos);
        // No grid follows a refused input.
        EXPECT_FALSE(run.grid.valid);
    }
}

namespace {

// p' = M p for a column-major 4x4 matrix, in double.
std::array<double, 3> applied(const std::vector<double>& m, const std::array<double, 3>& p) {
    // Column-major order puts the translation in elements 12 to 14, and a row's factors lie four
    // apart. With the matrix called whole below, (1, 0, 0) goes to (0 - 2, 2 + 2, 0 + 4.5) = (-2,
    // 4, 4.5). The bottom row is not read, so the matrix must be affine, with 0, 0, 0, 1 there.
    std::array<double, 3> out{};
    for (int row = 0; row < 3; ++row) {
        out[static_cast<size_t>(row)] = m[static_cast<size_t>(row)] * p[0] + m[static_cast<size_t>(4 + row)] * p[1] +
                                        m[static_cast<size_t>(8 + row)] * p[2] + m[static_cast<size_t>(12 + row)];
    }
    return out;
}

}  // namespace

TEST(Readers, GltfNodeTransformsPlaceTheMesh) {
    const PolyMesh cube = quadCube(-1.0, 1.0);
    PolyMesh model = testModel();
    // A quarter turn about z after scaling by (2, 1, 1.5), at the parent;
    // a shift by (1, 2, 3) at the child that holds the mesh.
    const double h = std::sqrt(0.5);
    GltfNode parent, child;
    // The parent holds no mesh, so its transform can show in the grid only by being passed down to
    // its child.
    parent.hasMesh = false;
    // A glTF rotation is a quaternion in the order x, y, z, w. A quarter turn about z uses the
    // sine and cosine of half the angle, 45 degrees, and both are the square root of 0.5.
    parent.rotation = {0.0, 0.0, h, h};
    parent.scale = {2.0, 1.0, 1.5};
    // Children are given by their position in the node list, so the child must come second
    // wherever this parent is put first.
    parent.children = {1};
    child.translation = {1.0, 2.0, 3.0};
    // The same as one matrix: R S T.
    const std::vector<double> whole = {0.0, 2.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.5, 0.0, -2.0, 2.0, 4.5, 1.0};
    GltfNode matrixNode;
    matrixNode.matrix = whole;
    GltfNode mirror;
    mirror.scale = {-1.0, 1.0, 1.0};
    auto transformedBy = [](PolyMesh mesh, const std::vector<double>& m) {
        for (auto& v : mesh.vertices) v = applied(m, v);
        return mesh;
    };
    PolyMesh mirrored = transformedBy(model, {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // Mirroring one axis turns the faces inside out. Reversing the corners makes them face
    // outwards again, which is how the tool has to treat the mesh under a node with a negative
    // scale.
    for (auto& face : mirrored.faces) std::reverse(face.begin(), face.end());
    // Two instances of the mesh, apart: the shifts show in the grid.
    GltfNode twoChildren = parent, otherChild;
    // The numbers are positions in the list {twoChildren, child, otherChild}, so the order in that
    // case must stay as it is.
    twoChildren.children = {1, 2};
    otherChild.translation = {-2.0, 0.0, 1.0};
    // The turn and scale are those of whole; only the last column differs. The shift (-2, 0, 1) is
    // scaled to (-4, 0, 1.5) and then turned to (0, -4, 1.5). With corners at -1 and 1, this
    // instance spans y from -6 to -2 and the first one from 0 to 4, so they do not touch.
    const std::vector<double> other = {0.0, 2.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.5, 0.0, 0.0, -4.0, 1.5, 1.0};
    PolyMesh pair = transformedBy(cube, whole);
    const PolyMesh second = transformedBy(cube, other);
    for (const auto& face : second.faces) {
        std::vector<int> shifted = face;
        // The second instance's vertices are appended after the first's, so its corners move up by
        // the vertex count of one cube.
        for (int& corner : shifted) corner += static_cast<int>(cube.vertices.size());
        pair.faces.push_back(shifted);
    }
    pair.vertices.insert(pair.vertices.end(), second.vertices.begin(), second.vertices.end());
    struct Case {
        const char* label;
        const PolyMesh* mesh;
        GltfOptions options;
        PolyMesh expected;
    };
    // The mode is glTF's primitive code: 4 for separate triangles, 5 for strips, 6 for fans. The
    // defaults give indexed triangles, and "none" as the index type leaves the indices out.
    auto options = [](std::vector<GltfNode> nodes, std::string indexType = "uint", int mode = 4) {
        GltfOptions o;
        o.nodes = std::move(nodes);
        o.indexType = std::move(indexType);
        o.mode = mode;
        return o;
    };
    const std::vector<Case> cases = {
        {"rotated and scaled parent, shifted child", &model, options({parent, child}), transformedBy(model, whole)},
        {"one matrix", &model, options({matrixNode}), transformedBy(model, whole)},
        {"two instances", &cube, options({twoChildren, child, otherChild}), pair},
        {"mirrored", &model, options({mirror}), mirrored},
        {"not indexed", &model, options({matrixNode}, "none"), transformedBy(model, whole)},
        {"fans, byte indices", &cube, options({parent, child}, "ubyte", 6), transformedBy(cube, whole)},
        {"strips, short indices", &cube, options({parent, child}, "ushort", 5), transformedBy(cube, whole)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The expected grid comes from an OBJ whose vertices were already transformed here in
        // double. The GLB leaves that work to the tool, and the positions may round differently,
        // hence the tolerance of 1 below.
        const ToolRun expected = runOn({{"expected.obj", toPolyObj(c.expected)}});
        ASSERT_EQ(expected.result.status, 0) << expected.result.err;
        ASSERT_TRUE(hasSolid(expected.grid));
        const ToolRun run = runOn({{"model.glb", toGlb(*c.mesh, c.options)}});
        EXPECT_EQ(run.result.status, 0);
        // Not wound inside out, mirrored or not.
        EXPECT_EQ(run.result.err, "");
        const int difference = largestDifference(run.grid, expected.grid);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 1);
    }
}

TEST(Readers, StandardInputInAnyFormat) {
    const PolyMesh model = testModel();
    const TestMesh triangles = trianglesOf(model);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"model.ply", toPly(model)}, {"model.glb", toGlb(model)}, {"model.stl", toBinaryStl(triangles)},
        {"model.3mf", toThreeMf(model)}, {"model.obj", toPolyObj(model)}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        // The same bytes opened by name set the standard for the run that reads them from standard
        // input.
        const ToolRun named = runOn({file});
        ASSERT_EQ(named.result.status, 0) << named.result.err;
        const std::string dir = makeTempDir();
        writeFile(dir + "/" + file.first, file.second);
        std::string out;
        // Through "-" the tool gets no file name, so the contents alone must tell the format. The
        // cd comes first so that the model, err.txt and output.grid are all in the temporary
        // directory. SOLIDCAST_BINARY must be a string literal, since it is joined to the literals
        // on either side.
        const int status = runShell("cd '" + dir + "' && '" SOLIDCAST_BINARY "' - 5 < " + file.first + " 2>err.txt", &out);
        EXPECT_EQ(status, 0) << readFile(dir + "/err.txt");
        EXPECT_EQ(countsLine(out), countsLine(named.result.out));
        EXPECT_EQ(largestDifference(readGridFile(dir + "/output.grid"), named.grid), 0);
        removeTree(dir);
    }
}

TEST(Readers, AModelWithoutTrianglesIsWarnedAbout) {
    PolyMesh points = quadCube(0.0, 1.0);
    // Leaves the vertices with no face that uses them, so the PLY and OFF files are well formed
    // and still have nothing to cast.
    points.faces.clear();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"comments.obj", "# nothing but a comment\n"}, {"points.ply", toPly(points)}, {"points.off", toOff(points)}};
    for (const auto& file : cases) {
        SCOPED_TRACE(file.first);
        const ToolRun run = runOn({file});
        // An empty model is a warning and not an error: the status is 0 and a valid grid is
        // written, with no solid voxel in it.
        EXPECT_EQ(run.result.status, 0);
        EXPECT_NE(countsLine(run.result.out).find("0 triangles and "), std::string::npos);
        EXPECT_NE(run.result.err.find("solidcast: warning: " + file.first + ": the model has no triangles"),
                  std::string::npos)
            << run.result.err;
        EXPECT_TRUE(run.grid.valid);
        EXPECT_FALSE(hasSolid(run.grid));
    }
}

// The unit a 3MF or glTF file names reaches the headers that hold one, as
// their own readers (teem's unu, nibabel) see it.
TEST(Readers, TheModelsUnitReachesTheHeaders) {
    const PolyMesh cube = quadCube(0.0, 1.0);
    auto threeMf = [&cube](const char* unit) {
        ThreeMfOptions options;
        options.unit = unit;
        return toThreeMf(cube, options);
    };
    struct Case {
        std::string name, content;
        std::string nrrdUnits;  // the space units line teem writes back; empty: none
        std::string niftiUnit;  // nibabel's name of the spatial unit
    };
    const std::vector<Case> cases = {
        {"mm.3mf", threeMf("millimeter"), "space units: \"mm\" \"mm\" \"mm\"", "mm"},
        {"um.3mf", threeMf("micron"), "space units: \"um\" \"um\" \"um\"", "micron"},
        // NIfTI has no code for the inch: its geometry is given in millimetres.
        {"in.3mf", threeMf("inch"), "space units: \"in\" \"in\" \"in\"", "mm"},
        {"m.glb", toGlb(cube), "space units: \"m\" \"m\" \"m\"", "meter"},
        {"none.obj", toPolyObj(cube), "", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        writeFile(dir + "/" + c.name, c.content);
        // The tool runs twice on each model, here for a NRRD header and below for a NIfTI file,
        // because the two formats state the unit in different ways. A depth of 3 is enough, as no
        // voxel is looked at.
        RunResult nrrd = runSolidcast({c.name, "3", "--nrrd"}, dir);
        ASSERT_EQ(nrrd.status, 0) << nrrd.err;
        std::string log;
        // Saving through teem makes it parse the header and write its own, so the check is on what
        // teem understood and not on the text the tool wrote.
        ASSERT_EQ(runShell("cd '" + dir + "' && teem-unu save -i output.nhdr -f nrrd -e raw -o copy.nrrd 2>&1", &log), 0)
            << log;
        const std::string copy = readFile(dir + "/copy.nrrd");
        // A NRRD header ends at the first blank line. Cutting there keeps the raw voxel bytes out
        // of the search and out of a failure message.
        const std::string header = copy.substr(0, copy.find("\n\n"));
        // An empty string would be found in any header, so a model without a unit needs its own
        // check that the field is absent.
        if (c.nrrdUnits.empty()) {
            EXPECT_EQ(header.find("space units"), std::string::npos) << header;
        } else {
            EXPECT_NE(header.find(c.nrrdUnits), std::string::npos) << header;
        }
        RunResult nifti = runSolidcast({c.name, "3", "-o", "out.nii"}, dir);
        ASSERT_EQ(nifti.status, 0) << nifti.err;
        std::string unit;
        ASSERT_EQ(runShell("cd '" + dir + "' && /usr/bin/python3 -c \"import nibabel; "
                           "print(nibabel.load('out.nii').header.get_xyzt_units()[0])\" 2>&1",
                           &unit),
                  0)
            << unit;
        // Python's print ends its output with a newline. Stderr is captured as well, so a stray
        // warning from the script would also make this comparison fail.
        EXPECT_EQ(unit, c.niftiUnit + "\n");
        removeTree(dir);
    }
}
