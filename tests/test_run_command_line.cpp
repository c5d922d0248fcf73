// SPDX-License-Identifier: Apache-2.0
// Whole runs of the binary: arguments, statuses and the console output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "app/run.h"
#include "support.h"

namespace {

// Runs the solidcast program with chosen argument lists and checks its exit status, both output
// streams and the files left behind. Each test starts in a fresh directory with a small model and
// an output.grid whose text is no grid, so a refused run can be shown to have left it alone. In
// these tests status 0 means the work was done or help was printed, 2 a rejected command line, and
// 1 an input that could not be used.
const char* const kUsage = "usage: solidcast <obj file> <depth> [0|1 scale input]\n";
const char* const kOldGrid = "an older grid, to be left alone";

// A work directory holding a small box model and an older output.grid.
struct CommandLineRun : ::testing::Test {
    std::string dir = makeTempDir();

    void TearDown() override { removeTree(dir); }
    std::string model = toObj(boxMesh({0.1, 0.2, 0.3}, {0.7, 0.6, 0.9}));

    void SetUp() override {
        writeFile(dir + "/model.obj", model);
        writeFile(dir + "/output.grid", kOldGrid);
    }
    std::string oldGridState() const { return readFile(dir + "/output.grid"); }
};

TEST_F(CommandLineRun, TooFewArgumentsPrintOnlyTheUsageLine) {
    // The third case has three words but still lacks a depth: -o takes x.grid as its value, which
    // leaves model.obj as the only plain argument.
    const std::vector<std::vector<std::string>> cases = {{}, {"model.obj"}, {"-o", "x.grid", "model.obj"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        RunResult run = runSolidcast(args, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, kUsage);
        // With the input named, the usage line is followed by what is missing.
        EXPECT_EQ(run.err, args.empty() ? "" : "solidcast: error: the depth is missing: a whole number from 2 to 12 "
                                               "after 'model.obj'\n");
        EXPECT_EQ(oldGridState(), kOldGrid);
        EXPECT_FALSE(fileExists(dir + "/x.grid"));
    }
}

TEST_F(CommandLineRun, HelpStartsWithTheUsageLineAndSucceeds) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        RunResult run = runSolidcast({flag}, dir);
        EXPECT_EQ(run.status, 0);
        // rfind with start 0 can match only at the beginning, so a result of 0 means that the
        // output starts with the usage line; the other prefix checks here work the same way.
        EXPECT_EQ(run.out.rfind(kUsage, 0), 0u) << run.out;
        EXPECT_EQ(oldGridState(), kOldGrid);
        // Help wins even beside a complete command line.
        RunResult withModel = runSolidcast({"model.obj", "4", flag}, dir);
        EXPECT_EQ(withModel.status, 0);
        EXPECT_EQ(withModel.out, run.out);
        EXPECT_EQ(oldGridState(), kOldGrid);
    }
}

TEST_F(CommandLineRun, BadDepthIsRefusedBeforeAnythingElse) {
    // Also with an input that does not exist: the depth is looked at first.
    // Just past either end of the range, whatever the range is.
    const std::string below = std::to_string(kMinDepth - 1), above = std::to_string(kMaxDepth + 1);
    // Besides the range, these catch a parser that stops at the first bad character (8x, 4.5),
    // skips a leading blank, takes an empty word for 0 or overflows on a number beyond 64 bits.
    for (std::string depth : {below, above, std::string("0"), std::string("-3"), std::string("8x"), std::string("abc"),
                              std::string(""), std::string("4.5"), std::string(" 4"),
                              std::string("99999999999999999999")}) {
        for (const char* input : {"model.obj", "absent.obj"}) {
            SCOPED_TRACE(std::string("depth '") + depth + "', " + input);
            RunResult run = runSolidcast({input, depth}, dir);
            // An absent input with a good depth ends in status 1, so 2 for absent.obj shows that
            // the depth was judged before the file was opened.
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.rfind("solidcast: error: ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find("'" + depth + "'"), std::string::npos) << run.err;
            EXPECT_EQ(oldGridState(), kOldGrid);
            EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"model.obj", "output.grid"}));
        }
    }
}

TEST_F(CommandLineRun, UnknownOptionIsACommandLineError) {
    // -hx and --help=me must not pass for help, which would end in status 0, and --nrrd=1 gives a
    // value to a flag that takes none.
    for (const char* option : {"--frobnicate", "-q", "--depth", "--nrrd=1", "-hx", "--help=me"}) {
        SCOPED_TRACE(option);
        RunResult run = runSolidcast({option, "model.obj", "4"}, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("solidcast: error: ", 0), 0u) << run.err;
        EXPECT_EQ(oldGridState(), kOldGrid);
    }
    RunResult missingValue = runSolidcast({"model.obj", "4", "-o"}, dir);
    EXPECT_EQ(missingValue.status, 2);
    EXPECT_EQ(missingValue.out, "");
    EXPECT_EQ(missingValue.err.rfind("solidcast: error: ", 0), 0u) << missingValue.err;
    EXPECT_EQ(oldGridState(), kOldGrid);
}

TEST_F(CommandLineRun, ResolutionLineForEveryDepth) {
    for (int depth = 2; depth <= 7; ++depth) {
        SCOPED_TRACE(depth);
        RunResult run = runSolidcast({"model.obj", std::to_string(depth)}, dir);
        EXPECT_EQ(run.status, 0);
        const std::string line = "grid resolution = " + std::to_string(1 << depth) + "^3\n";
        EXPECT_EQ(run.out.rfind(line, 0), 0u) << run.out;
    }
}

TEST_F(CommandLineRun, FullConsoleOutputInOrder) {
    // A model of more than 2 kb, so that the size line has something to say.
    const std::string sphere = toObj(sphereMesh(1.0, 12, 24));
    ASSERT_GT(sphere.size(), 4096u);
    writeFile(dir + "/sphere.obj", sphere);
    // With 24 segments around and 12 bands from pole to pole, each pole has a fan of 24 triangles
    // and the 10 bands between have 2 * 24 each: 48 + 480 = 528.
    const int triangles = 2 * 24 + 2 * 24 * 10;
    // Two poles and the 11 rings between the 12 bands, 24 points each: 266.
    const int vertices = 2 + 11 * 24;
    RunResult run = runSolidcast({"sphere.obj", "5"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Durations differ from run to run, so they are masked and all else must match exactly. The
    // last size is the grid's: 32^3 voxels and a 12 byte header make 32780 bytes, 32 whole kb.
    EXPECT_EQ(maskTimings(run.out), "grid resolution = 32^3\n"
                                    "time to load obj file = <time>\n"
                                    "file size = " + std::to_string(sphere.size() / 1024) + " kb\n" +
                                    std::to_string(triangles) + " triangles and " + std::to_string(vertices) +
                                    " vertices in model\n"
                                    "time to scale points to [0,1] = <time>\n"
                                    "time to create tree and calculate coefficients = <time>\n"
                                    "time to write grid file = <time>\n"
                                    "file size = 32 kb\n");
}

TEST_F(CommandLineRun, MissingInputWritesNoGridAndFails) {
    RunResult run = runSolidcast({"absent.obj", "3"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "grid resolution = 8^3\n"
                       "ERROR: Failed to open file absent.obj\n");
    EXPECT_EQ(oldGridState(), kOldGrid);
}

TEST_F(CommandLineRun, RefusedInputWritesNoGridAndFails) {
    struct Case {
        const char* label;
        const char* text;
    };
    // OBJ counts vertices from 1, so with three of them both 4 and 0 point at nothing. Vertices
    // that all coincide have no extent that could be scaled to the unit cube.
    const Case cases[] = {
        {"index beyond the vertices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"},
        {"index 0", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"},
        {"a word for a coordinate", "v 0 0 zero\n"},
        {"all vertices at one point", "v 1 1 1\nv 1 1 1\nv 1 1 1\nf 1 2 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir + "/bad.obj", c.text);
        RunResult run = runSolidcast({"bad.obj", "3"}, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("solidcast: error: bad.obj", 0), 0u) << run.err;
        EXPECT_EQ(run.out.rfind("grid resolution = 8^3\n", 0), 0u) << run.out;
        EXPECT_EQ(run.out.find("time to create tree"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("time to write grid file = "), std::string::npos) << run.out;
        EXPECT_EQ(oldGridState(), kOldGrid);
    }
}

TEST_F(CommandLineRun, InputThatIsNoFileWithTextIsAFailedOpen) {
    writeFile(dir + "/empty.obj", "");
    ASSERT_EQ(mkdir((dir + "/directory.obj").c_str(), 0755), 0);
    // A named pipe without a writer: opening it must not wait for one.
    ASSERT_EQ(mkfifo((dir + "/pipe.obj").c_str(), 0644), 0);
    // On Linux a directory can be opened for reading and only the read fails, so a successful open
    // alone does not prove that there is text to load.
    for (const char* input : {"empty.obj", "directory.obj", "pipe.obj"}) {
        SCOPED_TRACE(input);
        RunResult run = runSolidcast({input, "2"}, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, std::string("grid resolution = 4^3\nERROR: Failed to open file ") + input + "\n");
        EXPECT_EQ(oldGridState(), kOldGrid);
    }
}

TEST_F(CommandLineRun, ScaleFlagChoosesBetweenMeasuredAndFixedBox) {
    // The box [0, 0.5] x [0, 0.25] x [0, 0.5]: taken as it stands it fills one
    // corner of the grid; measured, it is centred and grows to 31/32 of the
    // cube along x and z (s = 1.9375, exact in binary).
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {0.5, 0.25, 0.5})));
    const std::array<double, 3> fixedLow{0, 0, 0}, fixedHigh{0.5, 0.25, 0.5};
    // Along x and z 0.5 * 1.9375 = 62/64, which leaves 1/64 on either side. Along y the half width
    // is 0.125 * 1.9375 = 0.2421875 around the centre 0.5.
    const std::array<double, 3> scaledLow{1.0 / 64, 0.5 - 0.125 * 1.9375, 1.0 / 64};
    const std::array<double, 3> scaledHigh{63.0 / 64, 0.5 + 0.125 * 1.9375, 63.0 / 64};
    struct Case {
        std::vector<std::string> extra;
        bool scaled;
    };
    // Only the first extra word decides: a number other than 0 measures the model, while 0, 00 and
    // a word that is no number take it as it stands. No word at all acts like 1, and -1 is read as
    // a value, not as an option.
    const std::vector<Case> cases = {
        {{}, true},           {{"1"}, true},          {{"2"}, true},        {{"-1"}, true},
        {{"0"}, false},       {{"word"}, false},      {{"0", "1"}, false},  {{"1", "0"}, true},
        {{"-1", "x", "y"}, true}, {{"00"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"box.obj", "3"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string label;
        for (const auto& a : c.extra) label += "'" + a + "' ";
        SCOPED_TRACE(label);
        RunResult run = runSolidcast(args, dir);
        // Stops the test, because output.grid may still hold the grid of the case before and would
        // be compared as if this run had written it.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("grid resolution = 8^3\n", 0), 0u);
        GridFile grid = readGridFile(dir + "/output.grid");
        ASSERT_TRUE(grid.valid);
        int mismatches = 0;
        for (int z = 0; z < 8; ++z)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    // Voxels are 1/8 wide. The fixed box ends on voxel faces, so its fractions are
                    // 0 or 1; the scaled one covers 7/8 of voxel 0 along x and 15/16 of voxel 2
                    // along y, which makes partly filled voxels.
                    double f = c.scaled ? boxVoxelFraction(scaledLow, scaledHigh, 8, x, y, z)
                                        : boxVoxelFraction(fixedLow, fixedHigh, 8, x, y, z);
                    if (!voxelMatchesExact(grid.at(x, y, z), f)) {
                        // Only the first four mismatches are printed; the rest are counted, and
                        // the check after the loop fails on the total.
                        if (++mismatches < 5) ADD_FAILURE() << x << "," << y << "," << z << ": " << int(grid.at(x, y, z))
                                                            << " for fraction " << f;
                    }
                }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(CommandLineRun, FurtherArgumentsChangeNothing) {
    RunResult plain = runSolidcast({"model.obj", "4", "1"}, dir);
    ASSERT_EQ(plain.status, 0);
    std::string grid = readFile(dir + "/output.grid");
    RunResult more = runSolidcast({"model.obj", "4", "1", "0", "extra"}, dir);
    EXPECT_EQ(more.status, 0);
    EXPECT_EQ(more.err, plain.err + "solidcast: warning: arguments after the third are ignored: '0' 'extra'\n");
    // The fourth argument 0 would switch the measuring off if it were taken for the scale flag,
    // and the bytes would differ.
    EXPECT_EQ(readFile(dir + "/output.grid"), grid);
    // The same lines, timings aside.
    EXPECT_EQ(maskTimings(more.out), maskTimings(plain.out));
}

TEST_F(CommandLineRun, OutputOptionWritesTheGridThere) {
    ASSERT_EQ(runSolidcast({"model.obj", "4"}, dir).status, 0);
    const std::string reference = readFile(dir + "/output.grid");
    ASSERT_EQ(reference.size(), 4096u + 12u);
    // The reference run has replaced the old text; it is put back so that each case below can show
    // that the option leaves the default name alone.
    writeFile(dir + "/output.grid", kOldGrid);
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"-o", "sub/a.grid", "model.obj", "4"},
        {"model.obj", "--output", "sub/b.grid", "4"},
        {"model.obj", "4", "-o", sub + "/c.grid"},
    };
    for (const auto& args : cases) {
        const std::string target = args[0] == "-o" ? args[1] : args[1] == "--output" ? args[2] : args[3];
        SCOPED_TRACE(target);
        RunResult run = runSolidcast(args, dir);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string path = target[0] == '/' ? target : dir + "/" + target;
        EXPECT_EQ(readFile(path), reference);
        EXPECT_EQ(oldGridState(), kOldGrid);
    }
    EXPECT_EQ(listDirectory(sub), (std::vector<std::string>{"a.grid", "b.grid", "c.grid"}));
}

TEST_F(CommandLineRun, OptionValuesMayShareTheWord) {
    ASSERT_EQ(runSolidcast({"model.obj", "4"}, dir).status, 0);
    const std::string reference = readFile(dir + "/output.grid");
    const std::vector<std::vector<std::string>> cases = {
        {"model.obj", "4", "-oa.grid", "-j2"},
        {"model.obj", "4", "--output=b.grid", "--threads=3"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[2]);
        RunResult run = runSolidcast(args, dir);
        EXPECT_EQ(run.status, 0) << run.err;
        // Cuts off -o (2 characters) or --output= (9), so -oa.grid gives a.grid.
        const std::string name = args[2][1] == 'o' ? args[2].substr(2) : args[2].substr(9);
        // The reference was made without a thread option, so equal bytes also show that asking for
        // 2 or 3 threads does not change the grid.
        EXPECT_EQ(readFile(dir + "/" + name), reference);
    }
    for (const char* bad : {"-j0", "--threads=", "--threads=x", "--output="}) {
        SCOPED_TRACE(bad);
        RunResult run = runSolidcast({"model.obj", "4", bad}, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("solidcast: error: ", 0), 0u) << run.err;
    }
}

}  // namespace
