// SPDX-License-Identifier: Apache-2.0
// A large text is read in pieces on several threads. Whatever the thread
// count and wherever the cuts fall (inside a long comment, on CR LF line ends,
// among faces with texture numbers), the lists must be those of reading the
// text line by line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "support.h"

namespace {

// The reference result, with vertices and zero-based triangles in text order.
struct Lines {
    std::vector<Vec3> vertices;
    std::vector<Triangle> triangles;
};

// The forms this test writes, read one line at a time with the token readers.
Lines readLineByLine(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline cuts at LF alone, so a CR LF line still ends in CR.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "v") {
            std::string x, y, z;
            // A fourth number on the line is left unread.
            words >> x >> y >> z;
            Vec3 v{};
            EXPECT_EQ(readCoordinate(x.c_str(), &v.x), NumberStatus::ok) << line;
            EXPECT_EQ(readCoordinate(y.c_str(), &v.y), NumberStatus::ok) << line;
            EXPECT_EQ(readCoordinate(z.c_str(), &v.z), NumberStatus::ok) << line;
            lines.vertices.push_back(v);
        } else if (keyword == "f") {
            // Each corner keeps only the number before its first slash, made zero-based: 12//7
            // gives 11. A word starting with # ends the face.
            std::vector<int32_t> corners;
            std::string word;
            while (words >> word && word[0] != '#') corners.push_back(std::stoi(word.substr(0, word.find('/'))) - 1);
            // Fans the face from its first corner: a, b, c, d would give abc and acd, and fewer
            // than three corners give nothing.
            for (size_t i = 2; i < corners.size(); ++i) {
                lines.triangles.push_back(Triangle{corners[0], corners[i - 1], corners[i]});
            }
        }
    }
    return lines;
}

// Comparing bits tells -0 from 0, which == would not.
uint32_t bitsOf(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

TEST(TextPieces, JoinToTheLineByLineReading) {
    const TestMesh sphere = sphereMesh(1.0, 120, 240);
    std::string text = "# a sphere with odd lines among its own\n";
    char line[160];
    for (size_t i = 0; i < sphere.vertices.size(); ++i) {
        const auto& v = sphere.vertices[i];
        // Plain decimals mostly; some with an exponent, a fourth number, CR LF.
        const char* form = i % 7 == 0 ? "v %.6e %.6e %.6e" : "v %.6f %.6f %.6f";
        // snprintf returns the length the whole line needs, so appending that many bytes is right
        // only while the line fits the buffer, as these short numbers do.
        int length = snprintf(line, sizeof line, form, v[0], v[1], v[2]);
        text.append(line, static_cast<size_t>(length));
        if (i % 11 == 0) text += " 1.0";
        text += i % 13 == 0 ? "\r\n" : "\n";
        // A comment far longer than a piece, and a run of empty lines.
        if (i == sphere.vertices.size() / 3) text += "#" + std::string(700000, 'c') + "\n";
        // Both insertions come after a finished line, so they add no vertex and must not change
        // the count or the order.
        if (i == sphere.vertices.size() / 2) text += std::string(300000, '\n');
    }
    for (size_t i = 0; i < sphere.faces.size(); ++i) {
        const auto& f = sphere.faces[i];
        // The mesh counts vertices from 0 and the text from 1: a face {0, 1, 2} becomes "f 1/1/1
        // 2//2 3/1 # t", which mixes three corner forms with a trailing comment.
        int length = i % 5 == 0 ? snprintf(line, sizeof line, "f %d/%d/%d %d//%d %d/1 # t\n", f[0] + 1, f[0] + 1,
                                           f[0] + 1, f[1] + 1, f[1] + 1, f[2] + 1)
                                : snprintf(line, sizeof line, "f %d %d %d\n", f[0] + 1, f[1] + 1, f[2] + 1);
        text.append(line, static_cast<size_t>(length));
    }
    // Keeps the text above 3145728 bytes, so that a smaller mesh cannot quietly turn this into a
    // test of a short text.
    ASSERT_GT(text.size(), size_t{3} << 20);
    const Lines expected = readLineByLine(text);
    // The reference is checked against the mesh first, since lines it lost would make the
    // comparisons below meaningless.
    ASSERT_EQ(expected.vertices.size(), sphere.vertices.size());
    ASSERT_EQ(expected.triangles.size(), sphere.faces.size());

    for (int32_t threads : {1, 2, 3, 8, 15}) {
        SCOPED_TRACE(threads);
        VertexList vertices;
        TriangleList triangles;
        Box bounds;
        ASSERT_EQ(readObjText(threads, "pieces.obj", text.data(), text.data() + text.size(), &vertices, &triangles, &bounds),
                  LoadStatus::ok);
        ASSERT_EQ(vertices.elementCount, static_cast<int32_t>(expected.vertices.size()));
        ASSERT_EQ(triangles.elementCount, static_cast<int32_t>(expected.triangles.size()));
        // Starts from a real vertex; a box started at zero would take in the origin whether or not
        // the mesh does.
        Box box{expected.vertices[0], expected.vertices[0]};
        for (size_t i = 0; i < expected.vertices.size(); ++i) {
            // Compared index by index, so pieces joined in the wrong order fail even when the
            // counts agree.
            const Vec3& got = vertices.elements[i];
            const Vec3& want = expected.vertices[i];
            ASSERT_TRUE(bitsOf(got.x) == bitsOf(want.x) && bitsOf(got.y) == bitsOf(want.y) &&
                        bitsOf(got.z) == bitsOf(want.z))
                << "vertex " << i;
            box.min = Vec3{std::min(box.min.x, want.x), std::min(box.min.y, want.y), std::min(box.min.z, want.z)};
            box.max = Vec3{std::max(box.max.x, want.x), std::max(box.max.y, want.y), std::max(box.max.z, want.z)};
        }
        for (size_t i = 0; i < expected.triangles.size(); ++i) {
            const Triangle& got = triangles.elements[i];
            const Triangle& want = expected.triangles[i];
            ASSERT_TRUE(got.i0 == want.i0 && got.i1 == want.i1 && got.i2 == want.i2) << "triangle " << i;
        }
        // Compared as bytes, so the sign of a zero bound would count too.
        EXPECT_TRUE(memcmp(&bounds, &box, sizeof box) == 0);
        freeArray(&vertices);
        freeArray(&triangles);
    }
}
