// SPDX-License-Identifier: Apache-2.0
// The output formats read back by libraries that are not solidcast's own
// (numpy, nibabel, VTK, teem's unu, a binvox decoder in tests/read_back.py),
// compared voxel for voxel with the grid or raw file of the same model, and
// their geometry with the voxel centres in the model's coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <unistd.h>

#include "grid/grid.h"
#include "support.h"

namespace {


// An off-centre torus taken as it stands, so that a swapped axis shows.
std::string modelObj() {
    // The three offsets (0.4, 0.55 and 0.35) differ, and the first and third axes have their own
    // stretch as well. Exchanging two axes therefore moves the shape, and the voxel comparisons in
    // the tests fail instead of passing by symmetry.
    TestMesh torus = torusMesh(0.25, 0.1, 24, 12);
    for (auto& v : torus.vertices) v = {v[0] * 1.1 + 0.4, v[2] + 0.55, v[1] * 0.8 + 0.35};
    // Swapping y and z mirrors the torus: its faces are turned to match.
    return toObj(reversed(torus));
}

// GoogleTest builds a new fixture object for each test, so each gets its own directory, which
// already exists when SetUp writes the model there. The tool runs in that directory, so the tests
// pass it bare file names and read the results back under dir.
struct FormatRun : ::testing::Test {
    std::string dir = makeTempDir();
    void SetUp() override { writeFile(dir + "/model.obj", modelObj()); }
    void TearDown() override { removeTree(dir); }

    // Runs the tool on the model (scale flag 0: the model's coordinates are
    // the unit cube's) with more arguments; the run must succeed quietly.
    void run(int depth, const std::vector<std::string>& more) {
        std::vector<std::string> args = {"model.obj", std::to_string(depth), "0"};
        args.insert(args.end(), more.begin(), more.end());
        RunResult result = runSolidcast(args, dir);
        // A fatal assertion in a helper returns from the helper alone; the calling test goes on
        // with its next statement.
        ASSERT_EQ(result.status, 0) << result.err;
        // Warnings count as failures too: a run that exits with 0 but prints anything to stderr is
        // reported.
        EXPECT_EQ(result.err, "");
    }
};

// Gives the type in numpy's notation, for comparison with what the reader reports: '<' is
// little-endian, '|' means byte order does not apply, and the digit is the size in bytes. Any name
// other than u16 and f32 falls through to the one-byte type, so a new value type needs its own
// branch here.
const char* dtypeOf(const std::string& type) {
    return type == "u16" ? "<u2" : type == "f32" ? "<f4" : "|u1";
}

// Each case runs the tool twice on the same model, once into a grid or raw file and once into the
// format under test, then compares the bytes an outside reader extracts with the first file. Both
// runs must use the same value type and rounding, or a difference would say nothing about the
// format.
TEST_F(FormatRun, EveryFormatReadsBackAsTheGridOfTheSameModel) {
    struct Case {
        const char* file;
        const char* reader;
        const char* type;
        std::vector<std::string> more;
        bool geometry;  // the format records voxel size and origin
    };
    // Depth 5 for every format and type; depth 7 for the compressed ones,
    // whose voxels then span several blocks.
    const std::vector<std::pair<int, Case>> cases = {
        {5, {"a.npy", "npy", "u8", {}, false}},
        {5, {"a.npy", "npy", "u16", {"--round", "nearest"}, false}},
        {5, {"a.npy", "npy", "f32", {}, false}},
        {5, {"a.nii", "nifti", "u8", {}, true}},
        {5, {"a.nii", "nifti", "f32", {}, true}},
        {5, {"a.nii.gz", "nifti", "u16", {}, true}},
        {7, {"a.nii.gz", "nifti", "u8", {}, true}},
        {5, {"a.nrrd", "nrrd", "u8", {}, true}},
        {5, {"a.nrrd", "nrrd", "u16", {}, true}},
        {5, {"a.nrrd", "nrrd", "f32", {}, true}},
        {5, {"a.mha", "mha", "u8", {}, true}},
        {5, {"a.mha", "mha", "f32", {}, true}},
        {5, {"a.mhd", "mha", "u16", {}, true}},
        {5, {"a.vti", "vti", "u8", {}, true}},
        {5, {"a.vti", "vti", "u16", {"--round", "nearest"}, true}},
        {5, {"a.vti", "vti", "f32", {"--compress"}, true}},
        {7, {"a.vti", "vti", "u8", {"--compress"}, true}},
        {5, {"out", "npy", "u8", {"--format", "npy"}, false}},
    };
    for (const auto& [depth, c] : cases) {
        const std::string label = std::string(c.file) + " " + c.type + " at depth " + std::to_string(depth);
        SCOPED_TRACE(label);
        const int n = 1 << depth;
        // The reference: the grid file for bytes, raw files of the same type otherwise.
        std::vector<std::string> values = {"--type", c.type};
        // Of the extra options only the rounding changes voxel values, so only it is carried over
        // to the reference run; --compress and --format affect just the container. Writing the
        // bound as i + 1 keeps an empty list from wrapping around and guarantees that the word
        // after --round exists.
        for (size_t i = 0; i + 1 < c.more.size(); ++i) {
            if (c.more[i] == "--round") values.insert(values.end(), {"--round", c.more[i + 1]});
        }
        std::vector<std::string> reference = values;
        reference.insert(reference.end(), {"-o", std::string(c.type) == "u8" ? "ref.grid" : "ref.raw"});
        run(depth, reference);
        std::string expected = readFile(dir + (std::string(c.type) == "u8" ? "/ref.grid" : "/ref.raw"));
        // The grid file has 12 bytes ahead of its voxels, while the raw file starts with them
        // directly. After this cut both are bare voxel data, and at depth 5 the size must be 32768
        // bytes for u8, 65536 for u16 and 131072 for f32.
        if (std::string(c.type) == "u8") expected = expected.substr(12);
        ASSERT_EQ(expected.size(), static_cast<size_t>(n) * n * n * (std::string(c.type) == "u8" ? 1 : std::string(c.type) == "u16" ? 2 : 4));

        // The values already include any --round, and c.more brings it again, so such a run names
        // the same rounding twice.
        std::vector<std::string> args = values;
        args.insert(args.end(), c.more.begin(), c.more.end());
        args.insert(args.end(), {"-o", c.file});
        run(depth, args);
        const ReadBack back = readBack(c.reader, dir + "/" + c.file);
        ASSERT_TRUE(back.ok) << back.log;
        EXPECT_EQ(back.dtype, dtypeOf(c.type));
        for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(back.shape[axis], n);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary contents,
        // which EXPECT_EQ on two strings would do.
        EXPECT_TRUE(back.voxels == expected) << "the voxels differ";
        if (c.geometry) {
            // Voxel i's centre is at (i + 1/2) / n in the model's coordinates.
            for (int axis = 0; axis < 3; ++axis) {
                // At depth 5 the spacing is 1/32 = 0.03125 and the first centre 0.015625. Powers
                // of two are exact even in single precision, so the near-exact comparison also
                // holds for formats that store floats.
                EXPECT_DOUBLE_EQ(back.spacing[axis], 1.0 / n);
                EXPECT_DOUBLE_EQ(back.origin[axis], 0.5 / n);
            }
        }
        if (std::string(c.reader) == "vti") {
            EXPECT_EQ(back.name(), "fraction");
        }
        // Guards against an empty comparison: two files of nothing but zeros would match whatever
        // the axis order.
        EXPECT_NE(expected.find_first_not_of('\0'), std::string::npos);
    }
}

// Uses different counts, sizes and offsets on the three axes, so a format that mixes up any of
// them cannot pass. The unit-cube cases cannot show this, because there all three axes share one
// count and one spacing.
TEST_F(FormatRun, GridsInModelUnitsKeepTheirCountsAndGeometry) {
    // A box of the model's space that is no cube, in voxels of three sizes.
    const std::vector<std::string> box = {"--bounds", "0.1,0.2,0.3,0.9,0.7,0.6", "--voxel-size", "0.05,0.04,0.03"};
    // The counts are the box's sides divided by the voxel sizes, rounded up: 0.8 / 0.05 = 16, 0.5
    // / 0.04 = 12.5 which becomes 13, and 0.3 / 0.03 = 10. The low corner stays where it was
    // given, so the y centres start at 0.2 + 0.02 = 0.22 and the last y voxel reaches past the
    // upper bound.
    const int count[3] = {16, 13, 10};
    const double low[3] = {0.1, 0.2, 0.3}, size[3] = {0.05, 0.04, 0.03};
    // Passes neither depth nor scale flag, since the box options define the grid. It returns the
    // result without asserting, because the last use below expects a refusal.
    auto runBox = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"model.obj"};
        args.insert(args.end(), box.begin(), box.end());
        args.insert(args.end(), more.begin(), more.end());
        return runSolidcast(args, dir);
    };
    ASSERT_EQ(runBox({"-o", "ref.grid"}).status, 0);
    const std::string expected = readFile(dir + "/ref.grid").substr(12);
    ASSERT_EQ(expected.size(), static_cast<size_t>(count[0]) * count[1] * count[2]);
    EXPECT_NE(expected.find_first_not_of('\0'), std::string::npos);
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a.nii", "nifti"}, {"a.nii.gz", "nifti"}, {"a.nrrd", "nrrd"}, {"a.mha", "mha"}, {"a.vti", "vti"}, {"a.npy", "npy"}};
    for (const auto& [file, reader] : cases) {
        SCOPED_TRACE(file);
        const RunResult run = runBox({"-o", file});
        ASSERT_EQ(run.status, 0) << run.err;
        const ReadBack back = readBack(reader, dir + "/" + file);
        ASSERT_TRUE(back.ok) << back.log;
        for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(back.shape[axis], count[axis]);
        EXPECT_TRUE(back.voxels == expected) << "the voxels differ";
        if (std::string(reader) == "npy") continue;
        // NIfTI keeps its transform in single precision.
        const double tolerance = std::string(reader) == "nifti" ? 1e-7 : 1e-15;
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(back.spacing[axis], size[axis], tolerance);
            EXPECT_NEAR(back.origin[axis], low[axis] + size[axis] / 2, tolerance);
        }
    }
    // The same region is refused for binvox with exit status 2, and no output file may be left
    // behind.
    const RunResult binvox = runBox({"-o", "a.binvox"});
    EXPECT_EQ(binvox.status, 2);
    EXPECT_NE(binvox.err.find("solidcast: error: a.binvox: binvox holds only cubes"), std::string::npos) << binvox.err;
    EXPECT_FALSE(fileExists(dir + "/a.binvox"));
}

TEST_F(FormatRun, NiftiReadsAsFractionsInTheModelsUnit) {
    // nibabel's get_fdata() gives the fractions of whole-number voxels (a
    // slope of 1/255 or 1/65535, the stored values as they are) and its
    // zooms are in the unit xyzt_units names; units NIfTI has no code for
    // are given in millimetres.
    writeFile(dir + "/check.py",
              "import sys, nibabel, numpy as np\n"
              "image = nibabel.load(sys.argv[1])\n"
              "raw = np.asanyarray(image.dataobj.get_unscaled())\n"
              "fractions = image.get_fdata()\n"
              "full = np.iinfo(raw.dtype).max if raw.dtype.kind == 'u' else 1\n"
              "assert np.abs(fractions - raw / full).max() <= 1e-6, 'scaled values are not fractions'\n"
              "assert abs(fractions.max() - 1) <= 1e-6 and fractions.min() == 0, (fractions.min(), fractions.max())\n"
              "print(image.header.get_xyzt_units()[0], ' '.join('%.7g' % z for z in image.header.get_zooms()),\n"
              "      ' '.join('%.7g' % c for c in image.affine[:3, 3]), raw.dtype)\n");
    struct Case {
        std::vector<std::string> more;
        const char* seen;  // units, zooms, the centre of voxel (0, 0, 0), the stored type
    };
    // The last two cases show the conversion to millimetres, which must scale zooms and offsets
    // alike: for cm 0.25 becomes 2.5 and -0.625 becomes -6.25, and for inches 0.25 * 25.4 = 6.35
    // and -0.625 * 25.4 = -15.875. Cases without --type expect uint8, the default.
    const Case cases[] = {
        {{"--type", "u8"}, "unknown 0.25 0.25 0.25 -0.625 -0.375 -0.125 uint8"},
        {{"--type", "u16", "--unit", "mm"}, "mm 0.25 0.25 0.25 -0.625 -0.375 -0.125 uint16"},
        {{"--type", "f32", "--unit", "um"}, "micron 0.25 0.25 0.25 -0.625 -0.375 -0.125 float32"},
        {{"--unit", "m"}, "meter 0.25 0.25 0.25 -0.625 -0.375 -0.125 uint8"},
        {{"--unit", "cm"}, "mm 2.5 2.5 2.5 -6.25 -3.75 -1.25 uint8"},
        {{"--unit", "in", "--type", "u16"}, "mm 6.35 6.35 6.35 -15.875 -9.525 -3.175 uint16"},
    };
    // The box's faces fall on multiples of the 0.25 voxel, so its voxels are completely full, and
    // the one voxel of padding around it is completely empty; the script needs both, as it asserts
    // a maximum of 1 and a minimum of 0. Padding moves the low corner to (-0.75, -0.5, -0.25), and
    // half a voxel further lies the first centre, (-0.625, -0.375, -0.125).
    writeFile(dir + "/box.obj", toObj(boxMesh({-0.5, -0.25, 0.0}, {1.25, 1.0, 0.75})));
    for (const Case& c : cases) {
        std::vector<std::string> args = {"box.obj", "--voxel-size", "0.25", "--padding", "1", "-o", "a.nii"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        std::string label;
        for (const std::string& word : c.more) label += " " + word;
        SCOPED_TRACE(label);
        const RunResult run = runSolidcast(args, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string seen;
        // A failed assert in the script makes Python exit with a non-zero status. Its stderr is
        // merged into the captured text so that the reason appears in the failure; this also means
        // that a warning from Python breaks the exact comparison below.
        ASSERT_EQ(runShell(std::string(SOLIDCAST_PYTHON) + " '" + dir + "/check.py' '" + dir + "/a.nii' 2>&1", &seen), 0)
            << seen;
        EXPECT_EQ(seen, std::string(c.seen) + "\n");
    }
    const RunResult bad = runSolidcast({"box.obj", "--voxel-size", "0.25", "--unit", "ft", "-o", "a.nii"}, dir);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("the unit must be mm, um, cm, m or in, not 'ft'"), std::string::npos) << bad.err;
}

// Lets unu rewrite the file as uncompressed little-endian NRRD, so that one check of header text
// and data serves both the plain and the compressed input.
TEST_F(FormatRun, TeemReadsTheAttachedNrrdPlainAndCompressed) {
    for (const char* compress : {"", "--compress"}) {
        SCOPED_TRACE(compress);
        std::vector<std::string> args = {"--type", "u16", "-o", "a.nrrd"};
        // The empty string stands for the plain case and must not be pushed, or the tool would
        // receive an empty argument.
        if (*compress != '\0') args.push_back(compress);
        run(7, args);
        run(7, {"--type", "u16", "-o", "ref.raw"});
        std::string log;
        ASSERT_EQ(runShell("cd '" + dir + "' && teem-unu save -i a.nrrd -f nrrd -e raw -en little -o copy.nrrd 2>&1", &log), 0)
            << log;
        const std::string copy = readFile(dir + "/copy.nrrd");
        // An NRRD header ends at the first blank line. The position found is that of the last
        // header line's own newline, so the header keeps one character more, which lets the
        // searches for lines ending in a newline match the last line too, and the data start two
        // characters on.
        const size_t blank = copy.find("\n\n");
        ASSERT_NE(blank, std::string::npos);
        const std::string header = copy.substr(0, blank + 1);
        EXPECT_NE(header.find("type: unsigned short\n"), std::string::npos) << header;
        EXPECT_NE(header.find("sizes: 128 128 128\n"), std::string::npos) << header;
        // Depth 7 gives 128 voxels a side: a spacing of 1/128 = 0.0078125 and a first centre at
        // half of that, 0.00390625.
        EXPECT_NE(header.find("space directions: (0.0078125,0,0) (0,0.0078125,0) (0,0,0.0078125)\n"), std::string::npos)
            << header;
        EXPECT_NE(header.find("space origin: (0.00390625,0.00390625,0.00390625)\n"), std::string::npos) << header;
        EXPECT_TRUE(copy.substr(blank + 2) == readFile(dir + "/ref.raw"));
    }
}

// With --nrrd the tool writes a.nhdr beside a.raw. Here unu is given only the header and must find
// the data through it, so the test covers the reference to the data file as well as the type.
TEST_F(FormatRun, DetachedNrrdHeaderDescribesARawFileToo) {
    run(5, {"--nrrd", "--type", "f32", "-o", "a.raw"});
    std::string log;
    ASSERT_EQ(runShell("cd '" + dir + "' && teem-unu save -i a.nhdr -f nrrd -e raw -en little -o copy.nrrd 2>&1", &log), 0)
        << log;
    const std::string copy = readFile(dir + "/copy.nrrd");
    const size_t blank = copy.find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_NE(copy.find("type: float\n"), std::string::npos);
    EXPECT_TRUE(copy.substr(blank + 2) == readFile(dir + "/a.raw"));
}

// Works out the expected bits from the fractions of an f32 run and compares them with the decoded
// binvox file, voxel by voxel in the raw file's order.
TEST_F(FormatRun, BinvoxSetsTheVoxelsThatReachTheThreshold) {
    // 32 and 128 voxels a side: rows of bits that share words, and rows of whole words.
    for (int depth : {5, 7}) {
        const int n = 1 << depth;
        run(depth, {"--type", "f32", "-o", "ref.raw"});
        const std::string raw = readFile(dir + "/ref.raw");
        ASSERT_EQ(raw.size(), 4u * n * n * n);
        for (double threshold : {0.5, 0.25, 1.0}) {
            SCOPED_TRACE(std::to_string(n) + " voxels a side, threshold " + std::to_string(threshold));
            std::vector<std::string> args = {"-o", "a.binvox"};
            // The threshold 0.5 is left off the command line, so this case also checks that it is
            // the default.
            if (threshold != 0.5) args.insert(args.end(), {"--threshold", std::to_string(threshold)});
            run(depth, args);
            const ReadBack back = readBack("binvox", dir + "/a.binvox");
            ASSERT_TRUE(back.ok) << back.log;
            ASSERT_EQ(back.voxels.size(), static_cast<size_t>(n) * n * n);
            int wrong = 0, set = 0;
            for (size_t i = 0; i < back.voxels.size(); ++i) {
                float fraction;
                memcpy(&fraction, raw.data() + 4 * i, 4);
                // The comparison is inclusive and made in single precision, like the stored
                // fractions. With threshold 1.0 just the completely full voxels are set, and a
                // strict comparison would leave none.
                const bool expected = fraction >= static_cast<float>(threshold);
                set += expected;
                wrong += (back.voxels[i] != 0) != expected;
            }
            EXPECT_EQ(wrong, 0);
            // Without a set voxel, an empty file would agree with an empty expectation.
            EXPECT_GT(set, 0);
            for (int axis = 0; axis < 3; ++axis) {
                EXPECT_DOUBLE_EQ(back.spacing[axis], 1.0 / n);
                EXPECT_DOUBLE_EQ(back.origin[axis], 0.5 / n);
            }
        }
    }
}

TEST_F(FormatRun, CompressedBytesAreTheSameForEveryThreadCount) {
    for (const char* file : {"a.nii.gz", "a.nrrd", "a.vti"}) {
        SCOPED_TRACE(file);
        std::string first;
        for (const char* threads : {"1", "3", "8"}) {
            run(8, {"-j", threads, "--compress", "--type", "u16", "-o", file});
            const std::string bytes = readFile(dir + "/" + file);
            // The single-threaded run comes first and becomes the reference for the runs with 3
            // and 8 threads.
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first) << threads << " threads";
        }
        // 256^3 two-byte values: 32 blocks, each compressed apart.
        EXPECT_LT(first.size(), 8u * 1024 * 1024);
    }
}

// Runs each case twice with the same options, once to a file and once to standard output, and
// expects the same bytes. The console lines move from stdout to stderr when the data take stdout,
// so the two are compared crosswise, with the timings masked because they vary from run to run.
TEST_F(FormatRun, StandardOutputTakesTheFileAndStderrTheConsoleLines) {
    struct Case {
        const char* format;
        std::vector<std::string> more;
    };
    const Case cases[] = {{"grid", {}},  {"raw", {"--type", "u16"}}, {"npy", {}},
                          {"nrrd", {"--compress"}}, {"nii", {"--type", "f32"}}, {"nii.gz", {}}, {"mha", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<std::string> args = {"model.obj", "6", "0", "--format", c.format};
        args.insert(args.end(), c.more.begin(), c.more.end());
        std::vector<std::string> toFile = args, toStream = args;
        toFile.insert(toFile.end(), {"-o", "file.out"});
        toStream.insert(toStream.end(), {"-o", "-"});
        const RunResult fileRun = runSolidcast(toFile, dir);
        const RunResult streamRun = runSolidcast(toStream, dir);
        ASSERT_EQ(fileRun.status, 0) << fileRun.err;
        ASSERT_EQ(streamRun.status, 0) << streamRun.err;
        EXPECT_TRUE(streamRun.out == readFile(dir + "/file.out")) << "the streamed bytes differ";
        EXPECT_EQ(maskTimings(streamRun.err), maskTimings(fileRun.out));
        // The exact listing shows that streaming leaves nothing on disk, neither a temporary file
        // nor one named "-".
        EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"file.out", "model.obj"}));
        // Removed so that the next case cannot read this one's output.
        unlink((dir + "/file.out").c_str());
    }
}

TEST_F(FormatRun, PreviewShowsEveryFormatAndType) {
    // Each type's preview, decoded by Pillow, against the raw values of the
    // same run by the documented greys; every other format gives the same PNG.
    const int n = 16, scale = 16, panel = n * scale, width = 3 * panel + 8, height = 2 * panel + 4;
    struct Case {
        const char* label;
        std::vector<std::string> values;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"u8", {}, {"a.grid", "a.npy", "a.nrrd", "a.nii.gz", "a.mhd", "a.vti"}},
        {"u16 nearest", {"--type", "u16", "--round", "nearest"}, {"a.npy", "a.nii", "a.mha", "a.vti"}},
        {"f32", {"--type", "f32"}, {"a.nrrd", "a.nii.gz", "a.vti"}},
        {"binvox", {}, {"a.binvox"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool binvox = std::string(c.label) == "binvox";
        std::vector<std::string> args = c.values;
        if (binvox) args = {"--type", "f32"};
        args.insert(args.end(), {"-o", "ref.raw", "--preview", "ref.png"});
        run(4, args);
        const std::string raw = readFile(dir + "/ref.raw");
        // Computes the grey expected for one voxel, with x running fastest in the raw data. Bytes
        // are taken as they are, floats are truncated, and u16 is rounded to nearest: 32768 gives
        // 127.502 and so 128. The type is read from c.values[1], so --type must stay first in a
        // non-empty list; the binvox case has an empty list and is tested for before that access.
        auto grey = [&](int x, int y, int z) -> int {
            const size_t i = static_cast<size_t>(x + n * (y + n * z));
            if (c.values.empty() && !binvox) return static_cast<unsigned char>(raw[i]);
            if (binvox || c.values[1] == "f32") {
                float f;
                memcpy(&f, raw.data() + 4 * i, 4);
                if (binvox) return f >= 0.5f ? 255 : 0;
                return static_cast<int>(f * 255.0f);
            }
            const int v = static_cast<unsigned char>(raw[2 * i]) | static_cast<unsigned char>(raw[2 * i + 1]) << 8;
            return static_cast<int>(std::floor(v * 255.0 / 65535.0 + 0.5));
        };
        std::string png = readFile(dir + "/ref.png");
        // The binvox reference needs fractions to apply the threshold to, hence the f32 raw file,
        // but that run's preview shows greys. The black and white picture has to come from a
        // binvox run of its own.
        if (binvox) {
            run(4, {"-o", "a.binvox", "--preview", "bin.png"});
            png = readFile(dir + "/bin.png");
        }
        writeFile(dir + "/check.png", png);
        std::string decoded;
        const std::string script =
            "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
            "sys.stdout.write('%d %d %s\\n' % (im.size[0], im.size[1], im.mode)); sys.stdout.flush(); "
            "sys.stdout.buffer.write(im.tobytes())";
        ASSERT_EQ(runShell(std::string(SOLIDCAST_PYTHON) + " -c \"" + script + "\" '" + dir + "/check.png'", &decoded), 0);
        const size_t lineEnd = decoded.find('\n');
        ASSERT_EQ(decoded.substr(0, lineEnd), std::to_string(width) + " " + std::to_string(height) + " L");
        const std::string pixels = decoded.substr(lineEnd + 1);
        int mismatches = 0, lit = 0;
        // Panels 0 to 2 are the middle slices across x, y and z; panels 3 to 5 are the means along
        // the same axes. The mean is rounded to nearest by adding n / 2 before dividing: a sum of
        // 24 over 16 voxels gives 32 / 16 = 2.
        for (int p = 0; p < 6; ++p) {
            for (int a = 0; a < n; ++a) {
                for (int b = 0; b < n; ++b) {
                    int want;
                    const int axis = p % 3, mid = n / 2;
                    auto at = [&](int k) {
                        return axis == 0 ? grey(k, a, b) : axis == 1 ? grey(a, k, b) : grey(a, b, k);
                    };
                    if (p < 3) {
                        want = at(mid);
                    } else {
                        int sum = 0;
                        for (int k = 0; k < n; ++k) sum += at(k);
                        want = (sum + n / 2) / n;
                    }
                    lit += want > 0;
                    // Image rows run downwards while b runs upwards, hence n - 1 - b. The position
                    // is the top left pixel of the voxel's square: panel 4 with a = 2 and b = 15
                    // gives row 260 and column 260 + 32 = 292.
                    const int row = (p / 3) * (panel + 4) + (n - 1 - b) * scale, column = axis * (panel + 4) + a * scale;
                    mismatches += static_cast<unsigned char>(pixels[static_cast<size_t>(row) * width + column]) != want;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_GT(lit, 6 * n);
        for (const std::string& file : c.files) {
            std::vector<std::string> again = c.values;
            again.insert(again.end(), {"-o", file, "--preview", "again.png"});
            run(4, again);
            EXPECT_TRUE(readFile(dir + "/again.png") == png) << file;
        }
    }
    // Also when the grid goes to standard output.
    RunResult streamed = runSolidcast({"model.obj", "4", "0", "--format", "npy", "-o", "-", "--preview", "s.png"}, dir);
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    run(4, {"-o", "plain.npy", "--preview", "plain.png"});
    EXPECT_TRUE(readFile(dir + "/s.png") == readFile(dir + "/plain.png"));
}

// Every case must exit with status 2, print nothing on stdout and leave the directory holding the
// model alone, so neither an output file nor a header may be created before the options are
// checked.
TEST_F(FormatRun, WrongChoicesAreRefusedBeforeAnyWork) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-o", "a.xyz"}, "a.xyz: no format has this extension; give --format NAME, one of grid, raw, npy, nrrd, nii, "
                          "nii.gz, mha, mhd, vti, binvox"},
        {{"--format", "png"}, "unknown format 'png'"},
        {{"--type", "u32"}, "the type must be u8, u16, f32 or half, not 'u32'"},
        {{"--round", "up"}, "the rounding must be truncate or nearest, not 'up'"},
        {{"--type", "f32"}, "output.grid: the grid file holds one byte per voxel"},
        {{"-o", "a.npy", "--threshold", "0.3"}, "--threshold applies only to the binvox format"},
        {{"-o", "a.binvox", "--threshold", "0"}, "the threshold must be a number above 0 and at most 1, not '0'"},
        {{"-o", "a.binvox", "--threshold", "half"}, "the threshold must be a number above 0 and at most 1"},
        {{"-o", "a.binvox", "--type", "u16"}, "binvox holds one bit per voxel"},
        {{"-o", "a.mha", "--compress"}, "the mha format cannot be compressed"},
        {{"--format", "vti", "-o", "-"}, "-: the vti format cannot be written to standard output"},
        {{"--format", "mhd", "-o", "-"}, "-: the mhd format cannot be written to standard output"},
        {{"-o", "a.npy", "--nrrd"}, "--nrrd describes a grid or raw file"},
        {{"-o", "-", "--nrrd"}, "--nrrd writes a header beside the output file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"model.obj", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = runSolidcast(args, dir);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // Searching backwards from position 0 can match only at the start, so this tests that
        // stderr begins with the error prefix.
        EXPECT_EQ(result.err.rfind("solidcast: error: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"model.obj"});
    }
}

// Checks the format table directly, without running the tool. A path without an extension means
// grid, a dot in a directory name does not count, case is ignored, and "nii.gz" is matched as a
// whole while a bare "gz" names no format.
TEST(OutputFormats, TableByExtensionAndName) {
    const std::vector<std::pair<const char*, const char*>> byPath = {
        {"output.grid", "grid"}, {"name", "grid"},      {".grid", "grid"},        {"a.b/name", "grid"},
        {"x.raw", "raw"},        {"d/x.npy", "npy"},    {"x.nrrd", "nrrd"},       {"x.nii", "nii"},
        {"x.nii.gz", "nii.gz"},  {"x.mha", "mha"},      {"x.mhd", "mhd"},         {"x.vti", "vti"},
        {"x.binvox", "binvox"},  {"x.gz", nullptr},     {"x.nhdr", nullptr},      {"x.NPY", "npy"},
    };
    for (const auto& [path, name] : byPath) {
        const OutputFormat* format = outputFormatOfPath(path);
        EXPECT_EQ(format == nullptr ? "(none)" : std::string(format->name), name == nullptr ? "(none)" : name) << path;
    }
    for (int i = 0; i < kOutputFormatCount; ++i) {
        // Compares addresses: the lookup must return the table's own row, and two rows sharing a
        // name would fail here.
        EXPECT_EQ(outputFormatNamed(kOutputFormats[i].name), &kOutputFormats[i]);
    }
    // binvox knows one scale for all axes and cubes only.
    Placement cube = unitCubePlacement(5), stretched = cube, box = cube;
    stretched.voxelSize[2] *= 2;
    box.count[0] /= 2;
    const OutputFormat* binvox = outputFormatNamed("binvox");
    // A null refusal means the format accepts the placement; anything else is a reason against it.
    // The two altered copies each break one condition, the voxel size along z or the count along
    // x.
    EXPECT_EQ(binvox->refusal(cube, VoxelFormat{}), nullptr);
    EXPECT_NE(binvox->refusal(stretched, VoxelFormat{}), nullptr);
    EXPECT_NE(binvox->refusal(box, VoxelFormat{}), nullptr);
    // NIfTI-1's sizes are 16-bit.
    Placement longest = cube, tooLong = cube;
    // The sizes are signed, so 32767 is the largest that fits and 32768 is the first to be
    // refused.
    longest.count[1] = 32767;
    tooLong.count[1] = 32768;
    for (const char* name : {"nii", "nii.gz"}) {
        const OutputFormat* nifti = outputFormatNamed(name);
        EXPECT_EQ(nifti->refusal(longest, VoxelFormat{}), nullptr) << name;
        EXPECT_NE(nifti->refusal(tooLong, VoxelFormat{}), nullptr) << name;
    }
}

}  // namespace

// Every row of the writer table says what its format takes, consistently:
// a store written from the tree has its writer and slab plan, what takes a
// chunk or a codec is such a store, the default type is one it takes.
TEST(WriterTable, RowsSayWhatTheyTake) {
    for (int i = 0; i < kOutputFormatCount; ++i) {
        const OutputFormat& format = kOutputFormats[i];
        SCOPED_TRACE(format.name);
        const bool tree = format.encoding == Encoding::cells;
        EXPECT_EQ(format.writeCells != nullptr, tree);
        EXPECT_EQ(format.slabPlan != nullptr, tree);
        EXPECT_EQ(format.slabRefusal != nullptr, tree);
        // The implication runs one way: a format written from the tree may take none of these.
        if (format.takesChunk || format.takesRegions || format.codecCount > 0) {
            EXPECT_TRUE(tree);
        }
        EXPECT_NE(format.valueTypes & typeBit(format.defaultType), 0u);
        EXPECT_EQ(outputFormatNamed(format.name), &format);
        if (format.takesThreshold) {
            EXPECT_EQ(format.valueTypes, typeBit(ValueType::mask));
        }
    }
    // These two lists change when a row gains a codec or a detached NRRD header, so a new format
    // of either kind has to be added here. A negative nrrdByteSkip marks a format that such a
    // header cannot describe.
    EXPECT_EQ(formatsThat([](const OutputFormat& f) { return f.codecCount > 0; }), "zarr and vdb");
    EXPECT_EQ(formatsThat([](const OutputFormat& f) { return f.nrrdByteSkip >= 0; }), "grid and raw");
}
