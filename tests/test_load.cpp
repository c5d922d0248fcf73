// SPDX-License-Identifier: Apache-2.0
// Reading OBJ files from disk into the vertex and triangle lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "support.h"

namespace {

// Feeds small OBJ texts to readMeshFile and checks the vertices, triangles, bounding box and
// console output it gives. A Loaded holds everything one run produced, copied out of the loader's
// own arrays so that they can be released at once. Most tests go through load, which writes the
// text to a temporary file and captures both output streams. Those that expect refusals compare
// the message with the path kept in the result, and the last test calls the loader directly on
// paths it cannot read.
struct Loaded {
    LoadStatus status = LoadStatus::ok;
    std::vector<Vec3> vertices;
    std::vector<std::array<int32_t, 3>> triangles;
    Box bounds{};
    std::string path, out, err;
};

// Writes content to a fresh file and reads it with the loader.
Loaded load(const std::string& content) {
    std::string dir = makeTempDir();
    Loaded result;
    result.path = dir + "/model.obj";
    writeFile(result.path, content);
    VertexList vertices;
    TriangleList triangles;
    double phaseStart = -1.0;
    // Both streams are captured for just this call, so the loader's console lines can be compared
    // exactly.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.status = readMeshFile(1, result.path.c_str(), &vertices, &triangles, &result.bounds, &phaseStart);
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    // Copies the elements before the arrays are freed below. After a refusal the counts are
    // expected to be zero, which leaves both vectors empty.
    for (int32_t i = 0; i < vertices.elementCount; ++i) result.vertices.push_back(vertices.elements[i]);
    for (int32_t i = 0; i < triangles.elementCount; ++i) {
        const Triangle& t = triangles.elements[i];
        result.triangles.push_back({t.i0, t.i1, t.i2});
    }
    freeArray(&vertices);
    freeArray(&triangles);
    // The directory goes, but result.path stays, because error messages are matched against it.
    std::filesystem::remove_all(dir);
    return result;
}

// The x coordinate is the vertex's index, so the vertices are distinct.
std::string vertexLines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "v " + std::to_string(i) + " " + std::to_string(i % 3) + " 0.5\n";
    return text;
}

// Corners 0..n-1 of a face of n corners fanned from corner 0.
std::vector<std::array<int32_t, 3>> fan(int n) {
    // Five corners give 0 1 2, 0 2 3 and 0 3 4; fewer than three give nothing.
    std::vector<std::array<int32_t, 3>> triangles;
    for (int k = 2; k < n; ++k) triangles.push_back({0, k - 1, k});
    return triangles;
}

// OBJ indices start at 1, so faceLine(4) is "f 1 2 3 4" and pairs with fan(4), which counts from
// 0.
std::string faceLine(int n) {
    std::string text = "f";
    for (int i = 1; i <= n; ++i) text += " " + std::to_string(i);
    return text + "\n";
}

using Triangles = std::vector<std::array<int32_t, 3>>;

}  // namespace

TEST(Load, FacesAreFannedFromTheirFirstCorner) {
    struct Case {
        const char* label;
        std::string text;
        Triangles triangles;
    };
    // Beyond the plain polygons, the rows fix that only the number before a slash counts, that
    // faces of fewer than three corners are dropped without an error, that a face may come before
    // its vertices, and that statement names match whole and in lower case: "fo", "vx", "V" and
    // "F" are skipped.
    const Case cases[] = {
        {"triangle", vertexLines(3) + "f 1 2 3\n", fan(3)},
        {"quad", vertexLines(4) + "f 1 2 3 4\n", {{0, 1, 2}, {0, 2, 3}}},
        {"octagon", vertexLines(8) + faceLine(8), fan(8)},
        {"9-gon", vertexLines(9) + faceLine(9), fan(9)},
        {"20-gon", vertexLines(20) + faceLine(20), fan(20)},
        {"two corners", vertexLines(3) + "f 1 2\nf 3\nf\n", {}},
        {"slashes", vertexLines(3) + "f 1/1/1 2//2 3/3\n", {{0, 1, 2}}},
        {"slashes, reversed", vertexLines(3) + "f 3/9/9 2//7 1/4\n", {{2, 1, 0}}},
        {"order kept", vertexLines(4) + "f 4 1 3\nf 2 4 1\n", {{3, 0, 2}, {1, 3, 0}}},
        {"no final line break", vertexLines(3) + "f 1 2 3", fan(3)},
        {"blanks after the face", vertexLines(4) + "f 1 2 3 \t \nf 1 3 4\n", {{0, 1, 2}, {0, 2, 3}}},
        {"tabs", vertexLines(3) + "f\t1\t2\t3\n", fan(3)},
        {"face before its vertices", "f 1 2 3\n" + vertexLines(3), fan(3)},
        {"skipped statements", "vt 1 2\nvn 0 0 1\nvp 1\nvx 1 2 3\nfo 1 2 3\nV 1 2 3\nF 1 2 3\ng a\n" +
                                   vertexLines(3) + "usemtl m\ns off\nf 1 2 3\n",
         fan(3)},
        {"comment after a face", vertexLines(3) + "f 1 2 3 # f 3 2 1\n", fan(3)},
    };
    for (const Case& c : cases) {
        Loaded loaded = load(c.text);
        ASSERT_EQ(loaded.status, LoadStatus::ok) << c.label << "\n" << loaded.err;
        EXPECT_EQ(loaded.triangles, c.triangles) << c.label;
        // Open meshes draw a warning, nothing more.
        EXPECT_EQ(loaded.err.find("error"), std::string::npos) << c.label << ": " << loaded.err;
    }
}

TEST(Load, VertexCoordinatesAndTheBoundingBox) {
    // The box covers the vertices no face uses; a fourth number is ignored.
    Loaded loaded = load("v 0.5 -.25 2\nv 1.5e-05 +2 -3 9\n# v 100 100 100\nv -7 0.84 0\nf 1 2 1\n");
    ASSERT_EQ(loaded.status, LoadStatus::ok) << loaded.err;
    ASSERT_EQ(loaded.vertices.size(), 3u);
    // The loop compares x and z only. The y values of the first and last vertex have checks of
    // their own below, and the second's shows as the top of the box.
    const float expected[3][3] = {{0.5f, -0.25f, 2.0f}, {1.5e-05f, 2.0f, -3.0f}, {-7.0f, 0.0f, 0.0f}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded.vertices[i].x, expected[i][0]) << i;
        EXPECT_EQ(loaded.vertices[i].z, expected[i][2]) << i;
    }
    EXPECT_EQ(loaded.vertices[0].y, -0.25f);
    // The float nearest to 0.84 is 0x3F570A3D; the loader is held to the next one up. Replacing
    // its number parsing with a correctly rounding one would change this bit pattern.
    EXPECT_EQ(floatBits(loaded.vertices[2].y), 0x3F570A3Eu);
    // Comes from the third vertex, which the face does not use. The ignored fourth number 9 and
    // the commented vertex at 100 must not reach the maximum either.
    EXPECT_EQ(loaded.bounds.min.x, -7.0f);
    EXPECT_EQ(loaded.bounds.min.y, -0.25f);
    EXPECT_EQ(loaded.bounds.min.z, -3.0f);
    EXPECT_EQ(loaded.bounds.max.x, 0.5f);
    EXPECT_EQ(loaded.bounds.max.y, 2.0f);
    EXPECT_EQ(loaded.bounds.max.z, 2.0f);
}

// A file with only a comment loads as an empty model, unlike a file of zero bytes, which is
// refused in the last test.
TEST(Load, EmptyModelKeepsTheInitialBox) {
    Loaded loaded = load("# nothing here\n");
    ASSERT_EQ(loaded.status, LoadStatus::ok);
    EXPECT_TRUE(loaded.vertices.empty());
    // The box starts inside out, so the first vertex read would replace both its ends. With no
    // vertices that starting state is what callers receive.
    EXPECT_EQ(loaded.bounds.min.x, 1e30f);
    EXPECT_EQ(loaded.bounds.max.z, -1e30f);
    EXPECT_NE(loaded.out.find("0 triangles and 0 vertices in model\n"), std::string::npos) << loaded.out;
}

TEST(Load, LineEndingsLfCrLfAndCrAlone) {
    const std::string lines[] = {"# a cube of quads", "v 0 0 0", "v 1 0 0", "v 0 1 0", "v 1 1 0", "vn 0 0 1",
                                 "v 0 0 1", "v 1 0 1", "v 0 1 1", "v 1 1 1", "# faces", "f 1 3 4 2",
                                 "f 5 6 8 7", "f 1 2 6 5", "f 3 7 8 4", "f 1 5 7 3", "f 2 4 8 6"};
    std::vector<Loaded> results;
    // With "\r" alone the opening comment has to end at the carriage return, or it would swallow
    // the whole file.
    for (const char* ending : {"\n", "\r\n", "\r"}) {
        std::string text;
        for (const std::string& line : lines) text += line + ending;
        results.push_back(load(text));
    }
    for (const Loaded& loaded : results) {
        ASSERT_EQ(loaded.status, LoadStatus::ok) << loaded.err;
        EXPECT_EQ(loaded.vertices.size(), 8u);
        // Six quads of two triangles each.
        EXPECT_EQ(loaded.triangles.size(), 12u);
        // The run with "\n" is the reference, and its own triangles are checked against literal
        // values after the loop.
        EXPECT_EQ(loaded.triangles, results[0].triangles);
        for (size_t i = 0; i < loaded.vertices.size() && i < 8; ++i) {
            EXPECT_EQ(loaded.vertices[i].x, results[0].vertices[i].x);
            EXPECT_EQ(loaded.vertices[i].y, results[0].vertices[i].y);
            EXPECT_EQ(loaded.vertices[i].z, results[0].vertices[i].z);
        }
    }
    // The face "1 3 4 2" is 0 2 3 1 counted from 0, and fanning it from its first corner gives 0 2
    // 3 and 0 3 1.
    EXPECT_EQ(results[0].triangles[0], (std::array<int32_t, 3>{0, 2, 3}));
    EXPECT_EQ(results[0].triangles[1], (std::array<int32_t, 3>{0, 3, 1}));
}

TEST(Load, ConsoleLinesAndFileSize) {
    struct Case {
        size_t bytes;
        int kb;
    };
    // Kilobytes are rounded down: 1023 bytes show as 0, and 5000 / 1024 as 4.
    for (const Case& c : {Case{1023, 0}, Case{1024, 1}, Case{2048, 2}, Case{5000, 4}}) {
        std::string text = vertexLines(4) + "f 1 2 3 4\n";
        // Pads with one comment line to the exact size. The model takes 50 bytes, so 1023 needs
        // 972 marks and a line break.
        text += std::string(c.bytes - text.size() - 1, '#') + "\n";
        ASSERT_EQ(text.size(), c.bytes);
        Loaded loaded = load(text);
        ASSERT_EQ(loaded.status, LoadStatus::ok);
        // The time as %f: digits, a point, six digits, then "s".
        const std::string prefix = "time to load obj file = ";
        ASSERT_EQ(loaded.out.rfind(prefix, 0), 0u) << loaded.out;
        size_t point = loaded.out.find('.', prefix.size());
        ASSERT_NE(point, std::string::npos) << loaded.out;
        EXPECT_GT(point, prefix.size());
        // The six decimals end at point + 6, so the "s" is at point + 7, where the exact
        // comparison below begins.
        for (size_t i = prefix.size(); i < point + 7; ++i) {
            if (i != point) {
                EXPECT_TRUE(isdigit(static_cast<unsigned char>(loaded.out[i]))) << loaded.out;
            }
        }
        EXPECT_EQ(loaded.out.substr(point + 7),
                  "s\nfile size = " + std::to_string(c.kb) + " kb\n2 triangles and 4 vertices in model\n");
    }
}

TEST(Load, RelativeIndicesCountBackFromTheLastVertexRead) {
    Loaded loaded = load("v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 0 0 1\nf -1 -2 -3 1\nf 4/1/1 -4//2 -2/3\n");
    ASSERT_EQ(loaded.status, LoadStatus::ok) << loaded.err;
    // The first face sees three vertices, so -3 is vertex 0. The second sees four, so -1 -2 -3 1
    // is 3 2 1 0 and fans into two triangles. In the third, 4, -4 and -2 are 3, 0 and 2.
    EXPECT_EQ(loaded.triangles, (Triangles{{0, 1, 2}, {3, 2, 1}, {3, 1, 0}, {3, 0, 2}}));
}

TEST(Load, LongTokensAreScannedPast) {
    std::string longWord(400, 'w');
    // The "f 1 2 3" behind the long word belongs to an unknown statement. Reading it as a face
    // would give a second triangle.
    Loaded loaded = load("#" + longWord + "\n" + longWord + " f 1 2 3\n" + vertexLines(3) + "f 1 2 3 #" + longWord +
                         "\n");
    ASSERT_EQ(loaded.status, LoadStatus::ok) << loaded.err;
    EXPECT_EQ(loaded.vertices.size(), 3u);
    EXPECT_EQ(loaded.triangles, fan(3));
}

TEST(Load, RefusalsNameFileAndLine) {
    const std::string three = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    struct Case {
        const char* label;
        std::string text;
        int line;
        std::string message;
    };
    const Case cases[] = {
        {"index 0", three + "f 1 2 0\n", 4, "face index 0 is out of range (the file has 3 vertices)"},
        {"beyond the end", three + "f 1 2 3\nf 1 2 4\n", 5, "face index 4 is out of range (the file has 3 vertices)"},
        {"beyond the end, forward", "f 1 2 5/1\n" + three + "v 1 1 1\n", 1,
         "face index 5 is out of range (the file has 4 vertices)"},
        {"relative before the first vertex", three + "f -1 -2 -4\nv 1 1 1\n", 4,
         "face index -4 is out of range (the file has 4 vertices)"},
        {"relative with no vertex", "f -1 -1 -1\n", 1, "face index -1 is out of range (the file has 0 vertices)"},
        {"too large", three + "f 1 2 99999999999\n", 4, "face index 99999999999 is out of range"},
        {"index not a number", three + "f 1 x 3\n", 4, "face index is not a number: 'x'"},
        {"missing coordinate", "v 1 2\nv 0 0 0\n", 1, "a vertex needs three coordinates"},
        {"missing coordinate at the end", three + "v 1", 4, "a vertex needs three coordinates"},
        {"nan", three + "v 1 nan 2\n", 4, "coordinate is not a number: 'nan'"},
        {"inf", "v inf 0 0\n", 1, "coordinate is not a number: 'inf'"},
        {"two points", "# c\r\n" + three + "v 1.2.3 0 0\n", 5, "coordinate is not a number: '1.2.3'"},
        {"word", "v 0 0 zero\n", 1, "coordinate is not a number: 'zero'"},
        {"huge integer part", "v 3000000000 0 0\n", 1, "coordinate has more than 2147483647 before its point"},
        {"not finite", "v 1e999 0 0\n", 1, "coordinate is beyond the range of a float: '1e999'"},
        {"CR lines", "v 0 0 0\r# c\rv 1 0 0\rv 0 1 0\rf 1 2 4\r", 5, "face index 4 is out of range"},
        {"CRLF lines", "v 0 0 0\r\nv 1 0 0\r\n\r\nv 0 1 0\r\nf 1 2 0\r\n", 5, "face index 0 is out of range"},
        {"long number", "v 0." + std::string(200, '1') + " 0 0\n", 1, "coordinate is not a number"},
    };
    for (const Case& c : cases) {
        Loaded loaded = load(c.text);
        EXPECT_EQ(loaded.status, LoadStatus::failed) << c.label;
        std::string prefix = "solidcast: error: " + loaded.path + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(loaded.err.rfind(prefix, 0), 0u) << c.label << ": " << loaded.err;
        EXPECT_NE(loaded.err.find(c.message), std::string::npos) << c.label << ": " << loaded.err;
        // One line break means one message: loading reports a single error and adds no warnings to
        // it.
        EXPECT_EQ(std::count(loaded.err.begin(), loaded.err.end(), '\n'), 1) << c.label << ": " << loaded.err;
        EXPECT_EQ(loaded.out, "") << c.label;
        // Vertices read before the bad line are not handed out, so a failed load leaves both lists
        // empty.
        EXPECT_TRUE(loaded.vertices.empty()) << c.label;
        EXPECT_TRUE(loaded.triangles.empty()) << c.label;
    }
}

TEST(Load, FilesThatCannotBeMapped) {
    std::string dir = makeTempDir();
    // A path that does not exist, a file of zero bytes and a directory must all fail alike.
    for (const std::string& path : {dir + "/missing.obj", dir + "/empty.obj", dir}) {
        if (path == dir + "/empty.obj") writeFile(path, "");
        VertexList vertices;
        TriangleList triangles;
        Box bounds;
        double phaseStart = 0.0;
        testing::internal::CaptureStdout();
        LoadStatus status = readMeshFile(1, path.c_str(), &vertices, &triangles, &bounds, &phaseStart);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, LoadStatus::failed) << path;
        // This failure is printed on standard output without the "solidcast: error:" prefix,
        // unlike refusals of a file's content, which go to standard error.
        EXPECT_EQ(out, "ERROR: Failed to open file " + path + "\n");
        EXPECT_EQ(vertices.elementCount, 0);
        EXPECT_EQ(triangles.elementCount, 0);
        // The lists are released after a failure too, just as after a successful load.
        freeArray(&vertices);
        freeArray(&triangles);
    }
    std::filesystem::remove_all(dir);
}
