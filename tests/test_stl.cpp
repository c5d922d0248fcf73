// SPDX-License-Identifier: Apache-2.0
// STL input, binary and ASCII: the same triangles give the same grid as
// OBJ, and broken files are refused with a message that says where.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "support.h"

namespace {

// Checks the reading of STL meshes on two levels. Most tests write a file into a temporary
// directory, run the program on it and look at the exit status, the error text, the line of counts
// and the grid; an accepted STL has to give the same grid, byte for byte, as an OBJ of the same
// triangles. The last test calls the STL reader in-process on each non-empty prefix of three
// files. The byte and line positions expected in refusals rest on the exact layout that
// toBinaryStl and toAsciiStl write, so a change there moves them.
std::string countsLine(const std::string& out) {
    size_t at = out.find(" triangles and ");
    if (at == std::string::npos) return "";
    // Without an earlier newline rfind gives npos, and npos + 1 wraps to 0, the start of the text.
    size_t begin = out.rfind('\n', at) + 1;
    return out.substr(begin, out.find('\n', at) - begin);
}

struct StlRun {
    RunResult result;
    std::string grid;
};

StlRun runOn(const std::string& name, const std::string& content, int depth = 5) {
    std::string dir = makeTempDir();
    writeFile(dir + "/" + name, content);
    StlRun run;
    run.result = runSolidcast({name, std::to_string(depth)}, dir);
    run.grid = readFile(dir + "/output.grid");
    return run;
}

// A solid with integer corners: every reader gives the same floats for them.
TestMesh integerSolid() {
    TestMesh box = boxMesh({-3, 1, 2}, {5, 4, 9});
    TestMesh second = boxMesh({5, 1, 2}, {7, 2, 3});
    // Two boxes touching at a face region, as separate closed shells.
    int offset = static_cast<int>(box.vertices.size());
    for (const auto& v : second.vertices) box.vertices.push_back(v);
    for (const auto& f : second.faces) box.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
    return box;
}

}  // namespace

TEST(Stl, SameGridAsObjOfTheSameTriangles) {
    const TestMesh solid = integerSolid();
    const TestMesh torus = torusMesh(1.0, 0.35, 24, 12);
    struct Case {
        const char* label;
        const TestMesh* mesh;
        std::string content;
    };
    // One binary header begins with the word solid, as ASCII files do, so that word alone cannot
    // decide the format. The two-solid text splits the faces after the first 12, and the reader
    // has to join both solids into one mesh.
    const std::vector<Case> cases = {
        {"binary", &solid, toBinaryStl(solid)},
        {"binary header starting with solid", &solid, toBinaryStl(solid, "solid exported by a CAD tool")},
        {"ascii", &solid, toAsciiStl(solid)},
        {"ascii upper case", &solid, toAsciiStl(solid, true)},
        {"ascii two solids", &solid, toAsciiStl(TestMesh{solid.vertices, {solid.faces.begin(), solid.faces.begin() + 12}}) +
                                         toAsciiStl(TestMesh{solid.vertices, {solid.faces.begin() + 12, solid.faces.end()}})},
        {"ascii decimals", &torus, toAsciiStl(torus)},
        {"ascii odd normals", &solid, [&solid] {
             std::string text = toAsciiStl(solid);
             const char* normals[] = {"-nan -nan -nan", "nan inf -INF", "1e39 -1.#IND00 1.#QNAN", "1 0 0"};
             size_t at = 0;
             for (int k = 0; (at = text.find("normal 0 0 0", at)) != std::string::npos; ++k) {
                 // Replaces the 5 characters of "0 0 0" behind the 7 of "normal ", taking the four
                 // texts in turn. A NaN, an infinity or 1e39 in a normal must not stop the
                 // reading, whereas 1e39 as a vertex coordinate is refused.
                 text.replace(at + 7, 5, normals[k % 4]);
                 at += 7;
             }
             return text;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The OBJ of the same corners, unwelded as STL leaves them.
        StlRun obj = runOn("mesh.obj", toObj(unwelded(*c.mesh)));
        StlRun stl = runOn("mesh.stl", c.content);
        ASSERT_EQ(obj.result.status, 0) << obj.result.err;
        EXPECT_EQ(stl.result.status, 0);
        EXPECT_EQ(stl.result.err, "");
        const size_t triangles = c.mesh->faces.size();
        // STL shares no vertices between triangles, so 24 triangles count as 72 vertices.
        EXPECT_EQ(countsLine(stl.result.out),
                  std::to_string(triangles) + " triangles and " + std::to_string(3 * triangles) + " vertices in model");
        ASSERT_EQ(stl.grid.size(), obj.grid.size());
        EXPECT_TRUE(stl.grid == obj.grid);
        // Not a blank grid: the solid is in it.
        EXPECT_NE(stl.grid.find_first_not_of('\0', 12), std::string::npos);
    }
}

TEST(Stl, TheExtensionDoesNotDecide) {
    const TestMesh solid = integerSolid();
    StlRun named = runOn("mesh.stl", toBinaryStl(solid));
    StlRun unnamed = runOn("mesh.obj", toBinaryStl(solid));
    EXPECT_EQ(unnamed.result.status, 0) << unnamed.result.err;
    EXPECT_TRUE(named.grid == unnamed.grid);
    // And an OBJ named .stl is still read as OBJ.
    StlRun obj = runOn("mesh.stl", toObj(unwelded(solid)));
    EXPECT_EQ(obj.result.status, 0) << obj.result.err;
    EXPECT_TRUE(obj.grid == named.grid);
}

TEST(Stl, EmptySolidsGiveAnEmptyGrid) {
    for (const std::string& content : {std::string("solid nothing\nendsolid nothing\n"), toBinaryStl(TestMesh{})}) {
        StlRun run = runOn("empty.stl", content, 2);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(countsLine(run.result.out), "0 triangles and 0 vertices in model");
        // Depth 2 gives 4 cells a side: three 32-bit sizes of 4, low byte first, then 4 * 4 * 4 =
        // 64 zero bytes. The explicit length 12 keeps the literal from ending at its first zero
        // byte.
        EXPECT_EQ(run.grid, std::string("\x04\0\0\0\x04\0\0\0\x04\0\0\0", 12) + std::string(64, '\0'));
    }
}

TEST(Stl, BrokenFilesAreRefused) {
    const TestMesh box = boxMesh({0, 0, 0}, {1, 2, 3});
    const std::string binary = toBinaryStl(box);
    const std::string ascii = toAsciiStl(box);
    // Writes any 32 bits, low byte first, into a copy of the file; the cases also use it for the
    // triangle count at byte 80.
    auto withFloat = [&binary](size_t offset, uint32_t bits) {
        std::string bytes = binary;
        for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        return bytes;
    };
    auto replaced = [&ascii](const std::string& from, const std::string& to) {
        std::string text = ascii;
        size_t at = text.find(from);
        text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* label;
        std::string content;
        std::string message;  // a part of the error line
    };
    const std::vector<Case> cases = {
        {"truncated", binary.substr(0, binary.size() - 7), "mesh.stl: binary STL of 677 bytes, but its header announces 12 triangles, which take 684 bytes: the file is truncated"},
        {"count too small", withFloat(80, 11), "announces 11 triangles, which take 634 bytes: the count is wrong"},
        {"count too large", withFloat(80, 13), "announces 13 triangles, which take 734 bytes: the file is truncated"},
        {"header only, cut", binary.substr(0, 60), "truncated binary STL: 60 bytes"},
        {"not a number", withFloat(84 + 50 * 4 + 12 + 4, 0x7FC00000u), "mesh.stl: triangle 5 (byte 296): vertex 1 has a coordinate that is not a finite number"},
        {"infinite", withFloat(84 + 50 * 11 + 36 + 8, 0xFF800000u), "mesh.stl: triangle 12 (byte 670): vertex 3 has a coordinate"},
        {"ascii bad number", replaced("vertex 0 0 0", "vertex 0 0x 0"), "mesh.stl:4: not a number: '0x'"},
        {"ascii too large", replaced("vertex 0 0 0", "vertex 0 1e39 0"), "mesh.stl:4: number is beyond the range of a float: '1e39'"},
        {"ascii four vertices", replaced("endloop", "vertex 1 1 1\n    endloop"), "mesh.stl:7: expected 'endloop' (a facet has three vertices), found 'vertex'"},
        {"ascii two vertices", replaced("      vertex 0 0 0\n", ""), "expected 'vertex' (a facet has three), found 'endloop'"},
        {"ascii no endsolid", ascii.substr(0, ascii.rfind("endsolid")), "mesh.stl:86: expected 'facet' or 'endsolid', but the file ends here"},
        {"ascii cut in a facet", ascii.substr(0, ascii.find("outer")), "mesh.stl:3: expected 'outer', but the file ends here"},
        {"ascii text after", ascii + "v 1 2 3\n", "mesh.stl:87: expected 'solid' or the end of the file, found 'v'"},
        {"ascii missing normal", replaced("facet normal", "facet"), "mesh.stl:2: expected 'normal', found '0'"},
        {"ascii bad normal", replaced("normal 0 0 0", "normal 0 zero 0"), "mesh.stl:2: not a number: 'zero'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StlRun run = runOn("mesh.stl", c.content);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err.rfind("solidcast: error: ", 0), 0u) << run.result.err;
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
        // Handled like a refused OBJ: no counts, no grid.
        EXPECT_EQ(countsLine(run.result.out), "");
        EXPECT_EQ(run.grid, "");
    }
}

namespace {

// Reads bytes in-process, from a heap block of exactly their length, so that
// the sanitizer build catches any read past the end.
LoadStatus readBytes(const std::string& bytes, int32_t* triangleCount) {
    std::vector<unsigned char> exact(bytes.begin(), bytes.end());
    VertexList vertices;
    TriangleList triangles;
    // An inverted box, its first corner above its second, contains no point and so can start a
    // search for bounds.
    Box bounds{{1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}};
    LoadStatus status = readStlContent(1, "cut.stl", exact.data(), exact.size(), &vertices, &triangles, &bounds);
    *triangleCount = triangles.elementCount;
    if (status == LoadStatus::ok) {
        // Every triangle names its own three vertices, in order.
        EXPECT_EQ(vertices.elementCount, 3 * triangles.elementCount);
        for (int32_t t = 0; t < triangles.elementCount; ++t) {
            EXPECT_EQ(triangles.elements[t].i0, 3 * t);
            EXPECT_EQ(triangles.elements[t].i2, 3 * t + 2);
        }
    }
    // Both lists are freed after a refusal too. The count was copied out before this, while the
    // list still held it.
    freeArray(&vertices);
    freeArray(&triangles);
    return status;
}

}  // namespace

TEST(Stl, EveryCutOfAFileIsReadOrRefused) {
    const TestMesh box = boxMesh({0, 0, 0}, {1, 2, 3});
    const std::string files[] = {toBinaryStl(box), toAsciiStl(box), toBinaryStl(box, "solid but binary")};
    // The refusals' messages are not the point here.
    fflush(stderr);
    int saved = dup(2);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2);
    for (const std::string& file : files) {
        // Binary: only the whole file. ASCII: from the end of the last
        // "endsolid" on, since the solid's name after it is optional.
        const bool ascii = file[0] == 's' && file.find('\0') == std::string::npos;
        // The 8 is the length of endsolid: a cut anywhere behind that word still holds all 12
        // triangles. The third file starts with s but has zero bytes, so it needs its full size.
        const size_t shortest = ascii ? file.rfind("endsolid") + 8 : file.size();
        for (size_t length = 1; length <= file.size(); ++length) {
            SCOPED_TRACE(length);
            int32_t count = 0;
            LoadStatus status = readBytes(file.substr(0, length), &count);
            // The checks in this loop have to be EXPECT: a failing ASSERT would leave the test
            // with stderr still on /dev/null.
            EXPECT_EQ(status, length >= shortest ? LoadStatus::ok : LoadStatus::failed);
            if (status == LoadStatus::ok) {
                EXPECT_EQ(count, 12);
            }
        }
    }
    // Flushed before the restore, or buffered messages would come out on the real stderr.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(quiet);
}
