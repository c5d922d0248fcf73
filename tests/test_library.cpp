// SPDX-License-Identifier: Apache-2.0
// The library (include/solidcast/solidcast.h): several voxelisations at once
// on threads of one process, each equal to the command line's run with the
// same options; meshes from arrays; refusals as results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "solidcast/solidcast.h"
#include "support.h"

namespace {

// Runs the library's calls in this process and holds their grids, byte for byte, to those of the
// command line or of another way of passing the same model. Each Case states one set of options
// twice, as arguments and as an Options value, and the two must be changed together. The expected
// bytes come from raw output files in a temporary directory, which each test makes and removes. A
// successful result owns a grid that the test releases with freeGrid, while a refused one carries
// a status, a code and a message and no grid data.
struct Case {
    const char* label;
    std::vector<std::string> args;  // after the input path, for the command line
    solidcast::Options options;     // the same, for the library
    const char* outputName;         // what the command line writes: the raw values
};

// A scale of false matches the second argument 0 on the command line, as in the case "as it
// stands". Depth 0 is passed where another option is to set the grid's size.
solidcast::Options depthOptions(int depth, bool scale = true, const char* type = "u8") {
    solidcast::Options options;
    options.depth = depth;
    options.scale = scale;
    options.type = type;
    return options;
}

// Leaves the depth at its default, which the parts test compares with 0 to tell these options from
// those of depthOptions. The voxel size may be one number or one for each axis.
solidcast::Options unitOptions(std::vector<double> voxelSize, int padding, const char* round) {
    solidcast::Options options;
    options.voxelSize = voxelSize;
    options.padding = padding;
    options.round = round;
    options.type = "u16";
    return options;
}

std::vector<Case> cases() {
    solidcast::Options region;
    region.resolution = 40;
    region.bounds = {-0.3, -0.9, -0.2, 0.7, 0.4, 0.6};
    return {
        {"depth 6", {"6"}, depthOptions(6), "grid.raw"},
        {"depth 7 f32", {"7", "--type", "f32"}, depthOptions(7, true, "f32"), "grid.raw"},
        {"as it stands", {"5", "0"}, depthOptions(5, false), "grid.raw"},
        {"voxel size, padding", {"--voxel-size", "0.05,0.04,0.06", "--padding", "2", "--type", "u16", "--round",
                                 "nearest"},
         unitOptions({0.05, 0.04, 0.06}, 2, "nearest"), "grid.raw"},
        {"a region", {"--resolution", "40", "--bounds", "-0.3,-0.9,-0.2,0.7,0.4,0.6"}, region, "grid.raw"},
    };
}

}  // namespace

// Every case on its own thread at once, two threads each, against the
// command line's raw values of the same model and options.
TEST(Library, VoxelisationsAtOnceEqualTheirSingleRuns) {
    const std::string dir = makeTempDir();
    const std::string model = dir + "/torus.obj";
    // A 48 by 24 torus has two triangles to each patch, 2304 in all, which the results' triangle
    // count is checked against.
    writeFile(model, toObj(torusMesh(1.0, 0.35, 48, 24)));
    const std::vector<Case> all = cases();
    // Filled in the order of the cases, so expected[i] belongs to all[i].
    std::vector<std::string> expected;
    for (const Case& c : all) {
        std::vector<std::string> args = {"torus.obj"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-o", c.outputName});
        RunResult run = runSolidcast(args, dir);
        ASSERT_EQ(run.status, 0) << c.label << ": " << run.err;
        // Read before the next run, because the cases share one output name and each run replaces
        // the file.
        expected.push_back(readFile(dir + "/" + c.outputName));
    }
    // The second round runs after the first has released its grids, so state left behind by
    // earlier calls would show as a difference.
    for (int round = 0; round < 2; ++round) {
        // Sized before a thread starts, so the vector never moves and each thread writes only its
        // own element.
        std::vector<solidcast::Result> results(all.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < all.size(); ++i) {
            // The index is captured by value because the loop goes on changing it; the rest is
            // captured by reference and outlives the threads.
            threads.emplace_back([&, i]() {
                // Works on a copy, as the cases are shared between the threads.
                solidcast::Options options = all[i].options;
                options.threads = 2;
                results[i] = solidcast::voxeliseFile(model, options);
            });
        }
        // All threads are joined before the first ASSERT below. A failing ASSERT returns from the
        // test, and destroying a thread that is still joinable ends the process.
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(all[i].label);
            solidcast::Result& result = results[i];
            ASSERT_EQ(result.status, solidcast::Status::ok) << result.message;
            EXPECT_EQ(result.exitStatus, 0);
            // Must stop the test on a mismatch, since the comparison below reads
            // expected[i].size() bytes from both sides.
            ASSERT_EQ(result.grid.bytes, expected[i].size());
            EXPECT_EQ(memcmp(result.grid.data, expected[i].data(), expected[i].size()), 0);
            // The grid is packed with one channel: a 128^3 grid of f32, for example, takes 128 *
            // 128 * 128 * 4 = 8388608 bytes.
            EXPECT_EQ(result.info.dims[0] * result.info.dims[1] * result.info.dims[2] * result.grid.valueBytes,
                      static_cast<int64_t>(expected[i].size()));
            EXPECT_EQ(result.info.triangles, 48 * 24 * 2);
            solidcast::freeGrid(&result.grid);
            EXPECT_EQ(result.grid.data, nullptr);
        }
    }
    removeTree(dir);
}

// The header's version is the project's, in every spelling, and the one
// the command line prints.
TEST(Library, VersionIsTheProjectsAndTheCommandLines) {
    EXPECT_STREQ(SOLIDCAST_VERSION_STRING, SOLIDCAST_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(SOLIDCAST_VERSION_MAJOR) + "." + std::to_string(SOLIDCAST_VERSION_MINOR) + "." +
                  std::to_string(SOLIDCAST_VERSION_PATCH),
              SOLIDCAST_VERSION_STRING);
    // Two decimal digits each for minor and patch: 1.2.3 would be 10203.
    EXPECT_EQ(SOLIDCAST_VERSION, SOLIDCAST_VERSION_MAJOR * 10000 + SOLIDCAST_VERSION_MINOR * 100 + SOLIDCAST_VERSION_PATCH);
    const RunResult version = runSolidcast({"--version"}, ".");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("solidcast ") + SOLIDCAST_PROJECT_VERSION + "\n");
}

// A mesh in memory gives the grid of the same float coordinates read from
// a file, and the volume of the solid in model units.
TEST(Library, ArraysGiveTheGridOfTheFile) {
    const std::string dir = makeTempDir();
    const TestMesh sphere = sphereMesh(2.0, 24, 48);
    writeFile(dir + "/sphere.stl", toBinaryStl(sphere));
    std::vector<float> xyz;
    for (const auto& v : sphere.vertices) {
        // Binary STL stores floats, so the same narrowing here gives both routes identical
        // coordinates.
        for (double c : v) xyz.push_back(static_cast<float>(c));
    }
    std::vector<int64_t> corners;
    for (const auto& f : sphere.faces) corners.insert(corners.end(), f.begin(), f.end());
    // The mesh only points into xyz and corners, so neither vector may grow or go away before the
    // last call that uses it.
    const solidcast::Mesh mesh{xyz.data(), static_cast<int64_t>(sphere.vertices.size()), corners.data(),
                               static_cast<int64_t>(sphere.faces.size())};
    for (const solidcast::Options& options : {depthOptions(6), unitOptions({0.2}, 1, "truncate")}) {
        solidcast::Result fromFile = solidcast::voxeliseFile(dir + "/sphere.stl", options);
        solidcast::Result fromArrays = solidcast::voxeliseMesh(mesh, options);
        ASSERT_EQ(fromFile.status, solidcast::Status::ok) << fromFile.message;
        ASSERT_EQ(fromArrays.status, solidcast::Status::ok) << fromArrays.message;
        ASSERT_EQ(fromArrays.grid.bytes, fromFile.grid.bytes);
        EXPECT_EQ(memcmp(fromArrays.grid.data, fromFile.grid.data, fromFile.grid.bytes), 0);
        // Checked for the arrays alone: an STL file repeats the corners of every triangle instead
        // of sharing vertices.
        EXPECT_EQ(fromArrays.info.vertices, static_cast<int64_t>(sphere.vertices.size()));
        EXPECT_NEAR(fromArrays.info.volume, enclosedVolume(sphere), 1e-3 * enclosedVolume(sphere));
        EXPECT_TRUE(fromArrays.info.warnings.empty());
        solidcast::freeGrid(&fromFile.grid);
        solidcast::freeGrid(&fromArrays.grid);
    }
    removeTree(dir);
}

// Parts in memory are a file's parts: float arrays as binary STL floats,
// moved onto the first part's first vertex alike; files and arrays mix.
TEST(Library, PartsInMemoryGiveTheGridOfTheirFiles) {
    const std::string dir = makeTempDir();
    // The box measures 3 by 4 by 2.5, which gives the volume of 30 expected of the second part
    // below.
    const TestMesh meshes[2] = {sphereMesh(2.0, 24, 48), boxMesh({0.5, -3.0, -1.0}, {3.5, 1.0, 1.5})};
    std::vector<float> xyz[2];
    std::vector<int64_t> corners[2];
    solidcast::Mesh arrays[2];
    for (int m = 0; m < 2; ++m) {
        writeFile(dir + "/part" + std::to_string(m) + ".stl", toBinaryStl(meshes[m]));
        for (const auto& v : meshes[m].vertices) {
            for (double c : v) xyz[m].push_back(static_cast<float>(c));
        }
        for (const auto& f : meshes[m].faces) corners[m].insert(corners[m].end(), f.begin(), f.end());
        // Taken once this part's vectors are complete, as a later push_back could move their
        // storage.
        arrays[m] = solidcast::Mesh{xyz[m].data(), static_cast<int64_t>(meshes[m].vertices.size()), corners[m].data(),
                                    static_cast<int64_t>(meshes[m].faces.size())};
    }
    // The three inputs cover the ways a part gets its name: none given, one given, and one taken
    // from a file's path.
    solidcast::PartInput first, second, secondFile;
    first.mesh = arrays[0];
    second.mesh = arrays[1];
    second.name = "lid";
    secondFile.path = dir + "/part1.stl";
    for (const solidcast::Options& options : {depthOptions(6, true, "f32"), unitOptions({0.2}, 1, "nearest")}) {
        // Restates options as named values, because the calls that read files here take them by
        // name. Both forms must describe the same grid.
        std::vector<solidcast::Option> named = {{"depth", solidcast::wholeValue(options.depth)}};
        if (options.depth == 0) named = {{"voxel_size", solidcast::numberValue(0.2)}, {"padding", solidcast::wholeValue(1)},
                                         {"round", solidcast::textValue("nearest")}};
        named.push_back({"type", solidcast::textValue(options.type)});
        // Has to be the last entry: the pop_back below removes it again, since the mixed call
        // brings its second part as an input of its own.
        named.push_back({"add", solidcast::textValue(dir + "/part1.stl")});
        solidcast::Result fromFiles = solidcast::voxeliseFile(dir + "/part0.stl", named);
        named.pop_back();
        solidcast::Result fromArrays = solidcast::voxeliseParts({first, second}, options);
        solidcast::Result mixed = solidcast::voxeliseParts({first, secondFile}, named);
        // The result from files comes first, so its status and size are confirmed before the
        // others are compared with its bytes.
        for (solidcast::Result* result : {&fromFiles, &fromArrays, &mixed}) {
            ASSERT_EQ(result->status, solidcast::Status::ok) << result->message;
            // One channel for each part.
            ASSERT_EQ(result->grid.channels, 2);
            ASSERT_EQ(result->grid.bytes, fromFiles.grid.bytes);
            EXPECT_EQ(memcmp(result->grid.data, fromFiles.grid.data, fromFiles.grid.bytes), 0);
            ASSERT_EQ(result->info.parts.size(), 2u);
            EXPECT_NEAR(result->info.parts[1].volume, 3.0 * 4.0 * 2.5, 1e-4);
        }
        // A part without a name is numbered from 1, and a file's part, as in the mixed result, is
        // named by its file name without the directory.
        EXPECT_EQ(fromArrays.grid.partNames, (std::vector<std::string>{"part_1", "lid"}));
        EXPECT_EQ(fromArrays.info.parts[0].source, "<arrays>");
        EXPECT_EQ(mixed.grid.partNames, (std::vector<std::string>{"part_1", "part1.stl"}));
        for (solidcast::Result* result : {&fromFiles, &fromArrays, &mixed}) solidcast::freeGrid(&result->grid);
    }
    // A part whose arrays are missing, or out of reach, is refused by its number.
    solidcast::PartInput missing;
    missing.mesh = solidcast::Mesh{nullptr, 3, corners[1].data(), 1};
    solidcast::Result refused = solidcast::voxeliseParts({first, missing}, depthOptions(5));
    EXPECT_EQ(refused.code, solidcast::ErrorCode::badOption);
    EXPECT_EQ(refused.message, "part 2: the mesh's arrays are missing");
    solidcast::PartInput beyond = second;
    // The corners are unchanged and now point past the four vertices declared. The arrays are
    // present, so the mesh is refused and not the option.
    beyond.mesh.vertexCount = 4;
    refused = solidcast::voxeliseParts({first, beyond}, depthOptions(5));
    EXPECT_EQ(refused.code, solidcast::ErrorCode::meshRefused);
    EXPECT_EQ(refused.message.rfind("<arrays>: part 2 (lid): triangle ", 0), 0u) << refused.message;
    EXPECT_EQ(solidcast::voxeliseParts({}, depthOptions(5)).code, solidcast::ErrorCode::badOption);
    removeTree(dir);
}

// Each row makes one call that must fail and checks how the failure is reported. Unreadable or bad
// models carry exit status 1, while bad options, oversized grids and missing templates carry 2.
TEST(Library, RefusalsAndFailuresAreResults) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {1, 2, 3})));
    writeFile(dir + "/bad.obj", "v 0 0 0\nv 1 nan 0\nf 1 2 1\n");
    const float xyz[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Indices in arrays count from 0, so with three vertices 3 is the first one out of range.
    const int64_t beyond[] = {0, 1, 3};
    struct Row {
        const char* label;
        std::string path;             // empty: the arrays
        solidcast::Options options;
        solidcast::Status status;
        solidcast::ErrorCode code;
        int exitStatus;
        const char* message;          // a part of the message
    };
    using Code = solidcast::ErrorCode;
    solidcast::Options tiny = depthOptions(0);
    // The longest side of the box is 3, which would need about 30 million voxels against the limit
    // of 65536.
    tiny.voxelSize = {1e-7};
    solidcast::Options like = depthOptions(0);
    like.like = dir + "/none.nhdr";
    const Row rows[] = {
        {"missing file", dir + "/none.obj", depthOptions(5), solidcast::Status::refused, Code::cannotReadInput, 1,
         "none.obj"},
        {"not a number", dir + "/bad.obj", depthOptions(5), solidcast::Status::refused, Code::meshRefused, 1,
         "not a number"},
        {"depth out of range", dir + "/box.obj", depthOptions(13), solidcast::Status::refused, Code::badOption, 2,
         "depth"},
        {"unknown type", dir + "/box.obj", depthOptions(5, true, "u32"), solidcast::Status::refused, Code::badOption,
         2, "u32"},
        {"index beyond the vertices", "", depthOptions(5), solidcast::Status::refused, Code::meshRefused, 1,
         "vertex 3"},
        {"a grid too wide", dir + "/box.obj", tiny, solidcast::Status::refused, Code::tooLarge, 2, "at most 65536 voxels"},
        {"a template not there", dir + "/box.obj", like, solidcast::Status::refused, Code::templateRefused, 2,
         "none.nhdr"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        solidcast::Result result =
            row.path.empty() ? solidcast::voxeliseMesh(solidcast::Mesh{xyz, 3, beyond, 1}, row.options)
                             : solidcast::voxeliseFile(row.path, row.options);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_NE(result.message.find(row.message), std::string::npos) << result.message;
        // No grid is handed out on a refusal, which is why this loop releases nothing.
        EXPECT_EQ(result.grid.data, nullptr);
    }
    // A model wound inside out is voxelised, with the warning in the result.
    writeFile(dir + "/inside-out.obj", toObj(reversed(boxMesh({0, 0, 0}, {1, 2, 3}))));
    solidcast::Result turned = solidcast::voxeliseFile(dir + "/inside-out.obj", depthOptions(4));
    ASSERT_EQ(turned.status, solidcast::Status::ok);
    // Stops the test unless there is exactly one warning, as the next line indexes it.
    ASSERT_EQ(turned.info.warnings.size(), 1u);
    EXPECT_NE(turned.info.warnings[0].find("inside out"), std::string::npos);
    // The volume is reported as positive, 1 * 2 * 3, although the faces are wound inwards.
    EXPECT_NEAR(turned.info.volume, 6.0, 1e-4);
    solidcast::freeGrid(&turned.grid);
    removeTree(dir);
}

TEST(Library, OptionsByNameAreTheCommandLinesOptions) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {1, 2, 3})));
    // Every long option of the manual is a name the calls take.
    const std::vector<std::string> names = solidcast::optionNames();
    const std::string manual = runSolidcast({"--help"}, dir).out;
    // Walks the help text from one "--" to the next, so an option added to the manual without a
    // name in the library fails here.
    for (size_t at = manual.find("--"); at != std::string::npos; at = manual.find("--", at + 2)) {
        // If the text ends with the name this is npos, and substr cuts the oversized length to
        // what is left.
        const size_t end = manual.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
        std::string name = manual.substr(at + 2, end - at - 2);
        // A bare run of dashes gives an empty name. The four options listed are not required to be
        // names for a call.
        if (name.empty() || name == "help" || name == "version" || name == "batch" || name == "shard") continue;
        // The manual's voxel-size is voxel_size by name.
        for (char& c : name) c = c == '-' ? '_' : c;
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // --like by name: the template's grid, as the command line takes it.
    ASSERT_EQ(runSolidcast({"box.obj", "--voxel-size", "0.25", "-o", "t.nrrd"}, dir).status, 0);
    ASSERT_EQ(runSolidcast({"box.obj", "--like", "t.nrrd", "-o", "cli.raw"}, dir).status, 0);
    // The command line ran inside dir and could use the bare file name; this process did not
    // change directory, so it passes the full path.
    solidcast::Result liked = solidcast::voxeliseFile(dir + "/box.obj", {{"like", solidcast::textValue(dir + "/t.nrrd")}});
    ASSERT_EQ(liked.status, solidcast::Status::ok) << liked.message;
    const std::string expected = readFile(dir + "/cli.raw");
    ASSERT_EQ(liked.grid.bytes, expected.size());
    EXPECT_EQ(memcmp(liked.grid.data, expected.data(), expected.size()), 0);
    solidcast::freeGrid(&liked.grid);
    // Refusals by name are the command line's.
    const struct {
        // The rows cover an unknown name, a missing value, a value given to a plain flag, and a
        // list one number short. Messages show the options in their command line spelling.
        std::vector<solidcast::Option> options;
        const char* message;
    } refused[] = {
        {{{"depth", solidcast::wholeValue(5)}, {"colour", solidcast::textValue("red")}},
         "unknown option '--colour=red'"},
        {{{"depth", solidcast::wholeValue(5)}, {"resolution", solidcast::flagValue()}},
         "option '--resolution' needs a value"},
        {{{"depth", solidcast::wholeValue(5)}, {"nrrd", solidcast::textValue("yes")}}, "unknown option '--nrrd=yes'"},
        {{{"bounds", solidcast::listValue({0, 0, 0, 1, 1})}}, "the bounds must be six numbers"},
    };
    for (const auto& row : refused) {
        solidcast::Result result = solidcast::voxeliseFile(dir + "/box.obj", row.options);
        EXPECT_EQ(result.status, solidcast::Status::refused);
        EXPECT_EQ(result.code, solidcast::ErrorCode::badOption);
        EXPECT_NE(result.message.find(row.message), std::string::npos) << result.message;
    }
    removeTree(dir);
}
