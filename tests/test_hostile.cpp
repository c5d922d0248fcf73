// SPDX-License-Identifier: Apache-2.0
// Hostile input through the real binary, one table row each: how the input
// is made, the arguments, the exit status, a part of the message, and what
// must hold of output.grid afterwards. Every run starts with an older
// output.grid in place, so that "left alone" can be told from "replaced".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support.h"

namespace {

const std::string kOldGrid = "an older output.grid, not a grid at all\n";

// A grid file taken apart; valid only when complete.
struct Grid {
    bool complete = false;
    int32_t size = 0;
    std::string voxels;
    unsigned char at(int x, int y, int z) const {
        return static_cast<unsigned char>(voxels[x + static_cast<size_t>(y) * size + static_cast<size_t>(z) * size * size]);
    }
    double meanFill() const {
        double sum = 0;
        for (char c : voxels) sum += static_cast<unsigned char>(c);
        return sum / 255.0 / static_cast<double>(voxels.size());
    }
};

Grid parseGrid(const std::string& bytes) {
    Grid grid;
    if (bytes.size() < 12) return grid;
    int32_t header[3];
    for (int i = 0; i < 3; ++i) {
        uint32_t value = 0;
        for (int b = 3; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[4 * i + b]);
        header[i] = static_cast<int32_t>(value);
    }
    if (header[0] != header[1] || header[1] != header[2] || header[0] < 4 || header[0] > 1024) return grid;
    grid.size = header[0];
    if (bytes.size() != static_cast<size_t>(grid.size) * grid.size * grid.size + 12) return grid;
    grid.complete = true;
    grid.voxels = bytes.substr(12);
    return grid;
}

// ---- Inputs ------------------------------------------------------------------

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The cube [-1, 1]^3 as 12 triangles, counter-clockwise seen from outside.
const std::string kCube = toObj(boxMesh({-1, -1, -1}, {1, 1, 1}));

// The same cube, every face naming its corners counted back from the end.
std::string relativeCube() {
    TestMesh mesh = boxMesh({-1, -1, -1}, {1, 1, 1});
    std::string text;
    for (const auto& v : mesh.vertices) text += "v " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + "\n";
    for (const auto& f : mesh.faces) {
        text += "f";
        for (int corner : f) text += " " + std::to_string(corner - 8);
        text += "\n";
    }
    return text;
}

// The cube with every coordinate written with an exponent, sign or long form.
std::string exponentCube() {
    std::string text = kCube;
    text = replaceAll(text, "v -1 -1 -1", "v -1e0 -10E-1 -0.1e+1");
    text = replaceAll(text, "v 1 1 1", "v +1.0E+00 100e-2 1.0000000000000000000000000000000000000000");
    return text;
}

// A prism over a regular 1000-gon of radius 1, z from -1 to 1: two faces of
// 1000 corners and 1000 quads.
std::string prism1000() {
    const int n = 1000;
    const double pi = 3.14159265358979323846;
    std::string text;
    char line[96];
    for (int level = 0; level < 2; ++level) {
        for (int k = 0; k < n; ++k) {
            snprintf(line, sizeof line, "v %.9g %.9g %d\n", std::cos(2 * pi * k / n), std::sin(2 * pi * k / n),
                     level == 0 ? -1 : 1);
            text += line;
        }
    }
    text += "f";
    for (int k = n; k >= 1; --k) text += " " + std::to_string(k);  // bottom, seen from below
    text += "\nf";
    for (int k = 1; k <= n; ++k) text += " " + std::to_string(n + k);
    text += "\n";
    for (int k = 0; k < n; ++k) {
        int a = k + 1, b = (k + 1) % n + 1;
        snprintf(line, sizeof line, "f %d %d %d %d\n", a, b, n + b, n + a);
        text += line;
    }
    return text;
}

// Bytes from a fixed linear congruential generator: the same on every machine.
std::string randomBytes(size_t count, uint32_t seed) {
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// ---- Expectations on output.grid ------------------------------------------------

enum class After {
    untouched,  // the older output.grid, byte for byte
    zeros,      // a complete grid, every voxel 0 (a model without faces)
    model,      // a complete grid from the model; check() says what else holds
};

struct Row {
    const char* label;
    std::function<std::string(const std::string& dir)> make;  // makes the input, returns its argument
    std::vector<std::string> args;                            // "IN" stands for the input
    int status;
    const char* message;  // a part of stdout + stderr
    After after;
    int size;                                  // gridSize, for zeros and model
    std::function<void(const Grid&)> check;    // model rows: what else holds
};

std::function<std::string(const std::string&)> file(const std::string& name, const std::string& content) {
    return [=](const std::string& dir) {
        writeFile(dir + "/" + name, content);
        return name;
    };
}

std::function<std::string(const std::string&)> absent(const std::string& name) {
    return [=](const std::string&) { return name; };
}

std::function<std::string(const std::string&)> directory(const std::string& name) {
    return [=](const std::string& dir) {
        mkdir((dir + "/" + name).c_str(), 0755);
        return name;
    };
}

// The grid of a file run with the arguments given, in a directory of its own.
Grid gridOf(const std::string& obj, const std::vector<std::string>& args) {
    static std::map<std::string, Grid> cache;
    std::string key = obj;
    for (const std::string& a : args) key += "\n#" + a;
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    std::string dir = makeTempDir();
    writeFile(dir + "/in.obj", obj);
    std::vector<std::string> full{"in.obj"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult run = runSolidcast(full, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    Grid grid = parseGrid(readFile(dir + "/output.grid"));
    EXPECT_TRUE(grid.complete);
    cache[key] = grid;
    return grid;
}

// (31/32)^3: a model whose box is a cube fills this much of the grid.
const double kScaledCube = 31.0 * 31.0 * 31.0 / (32.0 * 32.0 * 32.0);

std::function<void(const Grid&)> fills(double fraction) {
    // Truncating each voxel loses less than 1/255 on average.
    return [=](const Grid& grid) { EXPECT_NEAR(grid.meanFill(), fraction - 0.5 / 255.0, 0.6 / 255.0 + 0.004); };
}

std::function<void(const Grid&)> sameAs(const std::string& obj, std::vector<std::string> args) {
    return [=](const Grid& grid) {
        Grid reference = gridOf(obj, args);
        EXPECT_EQ(grid.voxels, reference.voxels) << "differs from the plain file's grid";
    };
}

// Within one quantisation step of the reference everywhere (an inside-out
// model sums the same terms in another order).
std::function<void(const Grid&)> nearly(const std::string& obj, std::vector<std::string> args) {
    return [=](const Grid& grid) {
        Grid reference = gridOf(obj, args);
        ASSERT_EQ(grid.voxels.size(), reference.voxels.size());
        int worst = 0;
        for (size_t i = 0; i < grid.voxels.size(); ++i) {
            int d = std::abs(static_cast<unsigned char>(grid.voxels[i]) - static_cast<unsigned char>(reference.voxels[i]));
            worst = std::max(worst, d);
        }
        EXPECT_LE(worst, 1);
        EXPECT_NEAR(grid.meanFill(), reference.meanFill(), 1e-3);
    };
}

std::function<void(const Grid&)> allZero() {
    return [](const Grid& grid) { EXPECT_EQ(grid.voxels.find_first_not_of('\0'), std::string::npos); };
}

// The box [0.25, 0.75]^3 at 8^3: taken as it stands, it is exactly the
// central 4^3 voxels; scaled to fit, it reaches into the corner voxel.
const std::string kSmallBox = toObj(boxMesh({0.25, 0.25, 0.25}, {0.75, 0.75, 0.75}));

std::function<void(const Grid&)> asItStands() {
    return [](const Grid& grid) {
        EXPECT_EQ(grid.at(0, 0, 0), 0);
        EXPECT_EQ(grid.at(1, 1, 1), 0);
        EXPECT_GE(grid.at(2, 2, 2), 254);
        EXPECT_GE(grid.at(5, 5, 5), 254);
        EXPECT_EQ(grid.at(6, 6, 6), 0);
    };
}

std::function<void(const Grid&)> scaledToFit() {
    return [](const Grid& grid) {
        // (1/8 - 1/64)^3 / (1/8)^3 of the corner voxel is inside.
        EXPECT_NEAR(grid.at(0, 0, 0), 255.0 * 343.0 / 512.0, 1.5);
        EXPECT_GE(grid.at(1, 1, 1), 254);
    };
}

const std::string kCubeCounts = "12 triangles and 8 vertices in model";
const char* const kDepthRefusal = "solidcast: error: the depth must be a whole number from 2 to 12";

std::vector<Row> rows() {
    const std::string cubeLf = kCube;
    const std::string cubeCrLf = replaceAll(kCube, "\n", "\r\n");
    const std::string cubeCr = replaceAll(kCube, "\n", "\r");
    // Comments between the lines: a skipped line must end at a lone CR too.
    const std::string cubeCrComments = replaceAll(replaceAll(kCube, "\nf", "\n# face\nf"), "\n", "\r");
    const std::string tenMegabytes(10 * 1024 * 1024, 'x');
    const std::string three = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    const std::string longComment = "# " + std::string(100, '-') + "\n";
    std::string openCube = kCube.substr(0, kCube.rfind("f "));  // the last triangle left out
    const std::string insideOut = toObj(reversed(boxMesh({-1, -1, -1}, {1, 1, 1})));
    const std::string pillow = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 3 2\n";
    const double cylinder = 3.14159265358979323846 / 4.0 * kScaledCube;  // the 1000-gon is a hair smaller
    std::vector<Row> table = {
        // Files that cannot be read: the error line, and no grid.
        {"missing file", absent("missing.obj"), {"IN", "3"}, 1, "ERROR: Failed to open file missing.obj", After::untouched, 0, {}},
        {"directory as input", directory("folder.obj"), {"IN", "3"}, 1, "ERROR: Failed to open file folder.obj", After::untouched, 0, {}},
        {"empty file", file("empty.obj", ""), {"IN", "3"}, 1, "ERROR: Failed to open file empty.obj", After::untouched, 0, {}},
        // Nothing to read is not an error: an empty model, an empty grid.
        {"comments only", file("c.obj", "# one\n#two\n\n   \n# three"), {"IN", "3"}, 0, "0 triangles and 0 vertices in model", After::zeros, 8, {}},
        {"random binary bytes", file("r.obj", randomBytes(4096, 12345)), {"IN", "3"}, 0, "0 triangles and 0 vertices in model", After::zeros, 8, {}},
        {"random bytes after a cube", file("r.obj", kCube + "# " + randomBytes(4096, 777)), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        // NUL bytes: part of the token, never its end. Past the first 84 bytes
        // (where a NUL makes the file binary STL).
        {"NUL inside a coordinate", file("n.obj", longComment + std::string("v 1\0002 0 0\n", 11) + three), {"IN", "3"}, 1, "n.obj:2: coordinate is not a number: '1\\x002' (it holds a NUL byte)", After::untouched, 0, {}},
        {"NUL inside a face index", file("n.obj", longComment + three + std::string("f 1 2\0003\n", 9)), {"IN", "3"}, 1, "n.obj:5: face index is not a number: '2\\x003'", After::untouched, 0, {}},
        {"NUL in the first 84 bytes", file("n.obj", std::string("v 1\0002 0 0\n", 11) + three), {"IN", "3"}, 1, "n.obj: truncated binary STL", After::untouched, 0, {}},
        {"random bytes after 84 NULs", file("r.obj", std::string(84, '\0') + randomBytes(1000, 3)), {"IN", "3"}, 1, "its header announces 0 triangles", After::untouched, 0, {}},
        {"random bytes after \"solid\"", file("r.obj", "solid x\n" + randomBytes(1000, 3)), {"IN", "3"}, 1, "r.obj:2: expected 'facet' or 'endsolid'", After::untouched, 0, {}},
        {"NUL after a keyword", file("n.obj", kCube + std::string("v\0 9 9 9\n", 9)), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        // Long lines.
        {"10 MB comment without a line break", file("l.obj", kCube + "# " + tenMegabytes), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        {"10 MB word as a statement", file("l.obj", tenMegabytes + "\n" + kCube), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        {"10 MB number", file("l.obj", "v " + std::string(10 * 1024 * 1024, '1') + " 0 0\n"), {"IN", "3"}, 1, "l.obj:1: coordinate is not a number: '1111", After::untouched, 0, {}},
        // Faces.
        {"face of 1000 corners", file("p.obj", prism1000()), {"IN", "5"}, 0, "3996 triangles and 2000 vertices in model", After::model, 32, fills(cylinder)},
        {"face index 0", file("i.obj", three + "f 0 1 2\n"), {"IN", "3"}, 1, "i.obj:4: face index 0 is out of range (the file has 3 vertices)", After::untouched, 0, {}},
        {"face index beyond the end", file("i.obj", three + "f 1 2 4\n"), {"IN", "3"}, 1, "i.obj:4: face index 4 is out of range (the file has 3 vertices)", After::untouched, 0, {}},
        {"face index far beyond, vertices after it", file("i.obj", three + "f 1 2 3000000000\n" + three), {"IN", "3"}, 1, "face index 3000000000 is out of range (the file has 6 vertices)", After::untouched, 0, {}},
        {"face index of 20 digits", file("i.obj", three + "f 1 2 99999999999999999999\n"), {"IN", "3"}, 1, "face index 99999999999999999999 is out of range (the file has 3 vertices)", After::untouched, 0, {}},
        {"relative face indices", file("i.obj", relativeCube()), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        {"relative index before the first vertex", file("i.obj", three + "f -1 -2 -4\n"), {"IN", "3"}, 1, "i.obj:4: face index -4 is out of range (the file has 3 vertices)", After::untouched, 0, {}},
        {"face index that is a word", file("i.obj", three + "f 1 2 three\n"), {"IN", "3"}, 1, "i.obj:4: face index is not a number: 'three'", After::untouched, 0, {}},
        {"face of one corner repeated", file("i.obj", kCube + "f 1 1 1\n"), {"IN", "4"}, 0, "13 triangles and 8 vertices in model", After::model, 16, sameAs(kCube, {"4"})},
        // Coordinates.
        {"exponents, signs, 40 fraction digits", file("e.obj", exponentCube()), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        {"nan", file("x.obj", "v nan 0 0\n"), {"IN", "3"}, 1, "x.obj:1: coordinate is not a number: 'nan'", After::untouched, 0, {}},
        {"inf", file("x.obj", "v 0 inf 0\n"), {"IN", "3"}, 1, "x.obj:1: coordinate is not a number: 'inf'", After::untouched, 0, {}},
        {"1e999", file("x.obj", three + "v 0 0 1e999\n"), {"IN", "3"}, 1, "x.obj:4: coordinate is beyond the range of a float: '1e999'", After::untouched, 0, {}},
        {"-1e39", file("x.obj", "v -1e39 0 0\n"), {"IN", "3"}, 1, "coordinate is beyond the range of a float: '-1e39'", After::untouched, 0, {}},
        {"40-digit integer", file("x.obj", "v 1234567890123456789012345678901234567890 0 0\n"), {"IN", "3"}, 1, "x.obj:1: coordinate has more than 2147483647 before its point", After::untouched, 0, {}},
        {"two points", file("x.obj", "v 1.2.3 0 0\n"), {"IN", "3"}, 1, "coordinate is not a number: '1.2.3'", After::untouched, 0, {}},
        {"lone sign", file("x.obj", "v - 0 0\n"), {"IN", "3"}, 1, "coordinate is not a number: '-'", After::untouched, 0, {}},
        {"vertex of two coordinates", file("x.obj", "v 1 2\nv 3 4 5\n"), {"IN", "3"}, 1, "x.obj:1: a vertex needs three coordinates", After::untouched, 0, {}},
        // Line ends.
        {"LF", file("a.obj", cubeLf), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, fills(kScaledCube)},
        {"CR LF", file("a.obj", cubeCrLf), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        {"CR only", file("a.obj", cubeCr), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        {"CR only with comments", file("a.obj", cubeCrComments), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, sameAs(kCube, {"4"})},
        {"refusal on a CR-only line", file("a.obj", "v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 9\r"), {"IN", "3"}, 1, "a.obj:4: face index 9 is out of range", After::untouched, 0, {}},
        // Models without a usable extent.
        {"single vertex", file("s.obj", "v 1 2 3\n"), {"IN", "3"}, 1, "s.obj: the model has no extent (all its vertices are at one point)", After::untouched, 0, {}},
        {"all vertices equal", file("s.obj", "v 0.5 0.5 0.5\nv 0.5 0.5 0.5\nv 0.5 0.5 0.5\nf 1 2 3\n"), {"IN", "3"}, 1, "the model has no extent (all its vertices are at one point)", After::untouched, 0, {}},
        {"extent too small to scale", file("s.obj", "v 0 0 0\nv 1e-40 0 0\nv 0 1e-40 0\nf 1 2 3\n"), {"IN", "3"}, 1, "the model has no extent that a float can scale (its coordinates are too close together)", After::untouched, 0, {}},
        {"extent too large to scale", file("s.obj", "v 0 0 0\nv 3e38 0 0\nv 0 1 0\nf 1 2 3\n"), {"IN", "3"}, 1, "the model has no extent that a float can scale (its coordinates are too large)", After::untouched, 0, {}},
        {"extent beyond a float", file("s.obj", "v -3e38 0 0\nv 3e38 0 0\nv 0 1 0\nf 1 2 3\n"), {"IN", "3"}, 1, "the model has no extent (its extent is beyond the range of a float)", After::untouched, 0, {}},
        {"single vertex beyond 1e30", file("s.obj", "v 5 -5 -2e30\n"), {"IN", "3"}, 1, "the model has no extent (all its vertices are at one point)", After::untouched, 0, {}},
        {"model wholly beyond 1e30", file("s.obj", toObj(boxMesh({1e35, 1e35, 1e35}, {2e35, 2e35, 2e35}))), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, fills(kScaledCube)},
        {"tiny but scalable", file("s.obj", toObj(boxMesh({0, 0, 0}, {1e-30, 1e-30, 1e-30}))), {"IN", "4"}, 0, kCubeCounts.c_str(), After::model, 16, fills(kScaledCube)},
        // Surfaces that are not closed solids: a grid all the same.
        {"flat model", file("f.obj", pillow), {"IN", "4"}, 0, "2 triangles and 3 vertices in model", After::model, 16, allZero()},
        {"open mesh", file("o.obj", openCube), {"IN", "4", "--repair", "off"}, 0, "o.obj: the mesh is not closed and consistently oriented: 3 edges belong to only one face", After::model, 16, {}},
        {"inside-out mesh", file("o.obj", insideOut), {"IN", "4"}, 0, "the faces are wound inside out", After::model, 16, nearly(kCube, {"4"})},
        // The command line.
        {"too few arguments", file("a.obj", kCube), {"IN"}, 2, "usage: solidcast <obj file> <depth> [0|1 scale input]", After::untouched, 0, {}},
        {"unknown option", file("a.obj", kCube), {"IN", "4", "-z"}, 2, "solidcast: error: unknown option '-z'", After::untouched, 0, {}},
        {"fourth argument ignored", file("a.obj", kSmallBox), {"IN", "3", "1", "extra"}, 0, "grid resolution = 8^3", After::model, 8, scaledToFit()},
    };
    // Every depth outside 2..12 or not a plain number is refused before anything happens.
    for (const char* depth : {"0", "1", "13", "14", "-1", "-8", "8x", "x8", "", "abc", "2.5", " 5", "5 ", "+5", "0x5",
                              "1e1", "99999999999999999999", "4294967300"}) {
        table.push_back({"depth refused", file("a.obj", kCube), {"IN", depth}, 2, kDepthRefusal, After::untouched, 0, {}});
    }
    // Accepted depths, on an input that cannot be read, so that no grid is written.
    for (auto depth : std::vector<std::pair<const char*, const char*>>{
             {"2", "grid resolution = 4^3\nERROR: Failed to open file missing.obj"},
             {"3", "grid resolution = 8^3\nERROR: Failed to open file missing.obj"},
             {"08", "grid resolution = 256^3\nERROR: Failed to open file missing.obj"}}) {
        table.push_back({"depth accepted", absent("missing.obj"), {"IN", depth.first}, 1, depth.second, After::untouched, 0, {}});
    }
    // The scale flag: any number but 0 scales, a word counts as 0.
    for (const char* flag : {"1", "2", "-1", "1abc", "007"}) {
        table.push_back({"scale flag scales", file("a.obj", kSmallBox), {"IN", "3", flag}, 0, "grid resolution = 8^3", After::model, 8, scaledToFit()});
    }
    for (const char* flag : {"0", "-0", "00", "abc", "", "0.9", " x"}) {
        table.push_back({"scale flag as it stands", file("a.obj", kSmallBox), {"IN", "3", flag}, 0, "grid resolution = 8^3", After::model, 8, asItStands()});
    }
    return table;
}

}  // namespace

TEST(Hostile, EveryRowOfTheTable) {
    std::vector<Row> table = rows();
    for (const Row& row : table) {
        std::string dir = makeTempDir();
        writeFile(dir + "/output.grid", kOldGrid);
        std::string input = row.make(dir);
        std::vector<std::string> args;
        for (const std::string& a : row.args) args.push_back(a == "IN" ? input : a);
        std::string shown = std::string(row.label) + " (" + (args.size() > 1 ? "depth '" + args[1] + "'" : "") +
                            (args.size() > 2 ? ", flag '" + args[2] + "'" : "") + ")";
        SCOPED_TRACE(shown);
        RunResult run = runSolidcast(args, dir);
        EXPECT_EQ(run.status, row.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(row.message), std::string::npos)
            << "expected \"" << row.message << "\" in:\n" << run.out << run.err;
        // A refusal of the command line prints nothing on stdout but the usage line.
        if (row.status == 2 && std::string(row.message).rfind("usage", 0) != 0) {
            EXPECT_EQ(run.out, "");
        }
        // No run leaves a temporary behind.
        for (const std::string& name : listDirectory(dir)) {
            EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
        }
        std::string bytes = readFile(dir + "/output.grid");
        if (row.after == After::untouched) {
            EXPECT_EQ(bytes, kOldGrid);
            continue;
        }
        Grid grid = parseGrid(bytes);
        ASSERT_TRUE(grid.complete) << "output.grid is " << bytes.size() << " bytes";
        EXPECT_EQ(grid.size, row.size);
        if (row.after == After::zeros) {
            EXPECT_EQ(grid.voxels.find_first_not_of('\0'), std::string::npos) << "a refused input gave voxels";
        } else {
            // A model row that ran through gives at least the counts and the write lines.
            EXPECT_NE(run.out.find("time to write grid file = "), std::string::npos);
            if (row.check) row.check(grid);
        }
    }
    std::cout << table.size() << " hostile inputs\n";
}
