// The files written beside the grid on request: the NRRD header, read back
// by teem (the NRRD format's own library, through its unu tool), and the PNG
// preview, decoded by Pillow and compared with the grid panel by panel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "grid/grid.h"
#include "support.h"

namespace {

std::string headerField(const std::string& header, const std::string& field) {
    size_t at = header.find("\n" + field + ": ");
    if (at == std::string::npos) return "(none)";
    at += field.size() + 3;
    return header.substr(at, header.find('\n', at) - at);
}

int stdoutLineCount(const std::string& out) {
    int lines = 0;
    for (char c : out) lines += c == '\n';
    return lines;
}

}  // namespace

TEST(NrrdHeader, PathBesideTheGrid) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"output.grid", "output.nhdr"},   {"dir/name.grid", "dir/name.nhdr"}, {"name", "name.nhdr"},
        {"a.b/name", "a.b/name.nhdr"},    {".grid", ".grid.nhdr"},           {"a/b.c.grid", "a/b.c.nhdr"},
        {"/abs/x.raw", "/abs/x.nhdr"},
    };
    for (const auto& c : cases) {
        char path[256];
        ASSERT_TRUE(nrrdHeaderPath(c.first.c_str(), path, sizeof path));
        EXPECT_EQ(std::string(path), c.second) << c.first;
    }
    char small[8];
    EXPECT_FALSE(nrrdHeaderPath("long/name.grid", small, sizeof small));
}

TEST(NrrdHeader, TeemReadsTheGridThroughIt) {
    for (int depth : {2, 5}) {
        SCOPED_TRACE(depth);
        const int n = 1 << depth;
        std::string dir = makeTempDir();
        mkdir((dir + "/out").c_str(), 0755);
        writeFile(dir + "/torus.obj", toObj(torusMesh(1.0, 0.4, 24, 12)));
        RunResult run = runSolidcast({"--nrrd", "torus.obj", std::to_string(depth), "-o", "out/torus.grid"}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(stdoutLineCount(run.out), 8);  // the usual lines, nothing more
        const std::string grid = readFile(dir + "/out/torus.grid");
        ASSERT_EQ(grid.size(), static_cast<size_t>(n) * n * n + 12);
        ASSERT_TRUE(fileExists(dir + "/out/torus.nhdr"));

        // unu saves the header and data it read as one attached NRRD file,
        // its header in teem's own words.
        std::string log;
        ASSERT_EQ(runShell("cd '" + dir + "/out' && teem-unu save -i torus.nhdr -f nrrd -e raw -o ../copy.nrrd 2>&1", &log), 0)
            << log;
        const std::string copy = readFile(dir + "/copy.nrrd");
        const size_t blank = copy.find("\n\n");
        ASSERT_NE(blank, std::string::npos);
        const std::string header = copy.substr(0, blank + 1);
        const std::string h = depth == 2 ? "0.25" : "0.03125", o = depth == 2 ? "0.125" : "0.015625";
        const std::string size = std::to_string(n);
        EXPECT_EQ(headerField(header, "type"), "unsigned char");
        EXPECT_EQ(headerField(header, "dimension"), "3");
        EXPECT_EQ(headerField(header, "sizes"), size + " " + size + " " + size);
        EXPECT_EQ(headerField(header, "space directions"), "(" + h + ",0,0) (0," + h + ",0) (0,0," + h + ")");
        EXPECT_EQ(headerField(header, "space origin"), "(" + o + "," + o + "," + o + ")");
        EXPECT_EQ(headerField(header, "centerings"), "cell cell cell");
        EXPECT_TRUE(copy.substr(blank + 2) == grid.substr(12));
        EXPECT_NE(grid.find_first_not_of('\0', 12), std::string::npos);
    }
}

TEST(NrrdHeader, OnlyOnRequestAndNeverOverTheGrid) {
    std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {1, 1, 1})));
    RunResult plain = runSolidcast({"box.obj", "3"}, dir);
    EXPECT_EQ(plain.status, 0);
    EXPECT_FALSE(fileExists(dir + "/output.nhdr"));

    RunResult clash = runSolidcast({"box.obj", "3", "--nrrd", "-o", "grid.nhdr"}, dir);
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("solidcast: error: grid.nhdr: the NRRD header would replace the grid file grid.nhdr"),
              std::string::npos) << clash.err;
    EXPECT_FALSE(fileExists(dir + "/grid.nhdr"));

    // The header goes where the grid goes: a directory that is not there
    // fails the grid first, and no header is written.
    RunResult missing = runSolidcast({"box.obj", "3", "--nrrd", "-o", "nowhere/x.grid"}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(fileExists(dir + "/nowhere"));
}

TEST(Preview, LayoutTable) {
    struct Case {
        int size, scale, panel, width, height;
    };
    const std::vector<Case> cases = {
        {4, 64, 256, 776, 516}, {8, 32, 256, 776, 516},      {100, 3, 300, 908, 604},
        {128, 2, 256, 776, 516}, {256, 1, 256, 776, 516},     {1024, 1, 1024, 3080, 2052},
    };
    for (const Case& c : cases) {
        PreviewLayout layout = previewLayout(c.size);
        EXPECT_EQ(layout.scale, c.scale) << c.size;
        EXPECT_EQ(layout.panelSide, c.panel) << c.size;
        EXPECT_EQ(layout.width, c.width) << c.size;
        EXPECT_EQ(layout.height, c.height) << c.size;
    }
}

TEST(Preview, PillowDecodesSlicesAndMeansOfTheGrid) {
    // An off-centre torus, taken as it stands, so that no panel is a mirror
    // of another and a swapped axis or flipped row shows.
    TestMesh torus = torusMesh(0.25, 0.1, 24, 12);
    for (auto& v : torus.vertices) {
        v = {v[0] * 1.1 + 0.4, v[2] + 0.55, v[1] * 0.8 + 0.35};
    }
    for (int depth : {3, 5}) {
        SCOPED_TRACE(depth);
        const int n = 1 << depth;
        std::string dir = makeTempDir();
        writeFile(dir + "/torus.obj", toObj(torus));
        RunResult run = runSolidcast({"torus.obj", std::to_string(depth), "0", "--preview", "view.png"}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(stdoutLineCount(run.out), 8);
        const std::string grid = readFile(dir + "/output.grid");
        ASSERT_EQ(grid.size(), static_cast<size_t>(n) * n * n + 12);

        std::string decoded;
        const std::string script =
            "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
            "sys.stdout.write('%s %d %d\\n' % (im.format, im.size[0], im.size[1])); sys.stdout.flush(); "
            "sys.stdout.buffer.write(im.convert('L').tobytes() if im.mode == 'L' else b'mode ' + im.mode.encode())";
        ASSERT_EQ(runShell("/usr/bin/python3 -c \"" + script + "\" '" + dir + "/view.png'", &decoded), 0);
        const size_t lineEnd = decoded.find('\n');
        ASSERT_NE(lineEnd, std::string::npos);
        const int scale = (256 + n - 1) / n, panel = n * scale, gap = 4;
        const int width = 3 * panel + 2 * gap, height = 2 * panel + gap;
        ASSERT_EQ(decoded.substr(0, lineEnd), "PNG " + std::to_string(width) + " " + std::to_string(height));
        const std::string pixels = decoded.substr(lineEnd + 1);
        ASSERT_EQ(pixels.size(), static_cast<size_t>(width) * height);

        auto voxel = [&](int x, int y, int z) {
            return static_cast<unsigned char>(grid[12 + x + y * n + z * n * n]);
        };
        // Panel p at (a, b): a to the right, b upward, as documented.
        auto expected = [&](int p, int a, int b) -> int {
            const int mid = n / 2;
            if (p == 0) return voxel(mid, a, b);
            if (p == 1) return voxel(a, mid, b);
            if (p == 2) return voxel(a, b, mid);
            long sum = 0;
            for (int k = 0; k < n; ++k) sum += p == 3 ? voxel(k, a, b) : p == 4 ? voxel(a, k, b) : voxel(a, b, k);
            return static_cast<int>((sum + n / 2) / n);
        };
        int mismatches = 0, lit[6] = {0, 0, 0, 0, 0, 0};
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                int panelColumn = column / (panel + gap), panelRow = row / (panel + gap);
                int u = column % (panel + gap), v = row % (panel + gap);
                int want = 128;  // the gaps
                if (u < panel && v < panel) {
                    int p = panelRow * 3 + panelColumn;
                    want = expected(p, u / scale, n - 1 - v / scale);
                    if (want > 0) ++lit[p];
                }
                mismatches += static_cast<unsigned char>(pixels[row * width + column]) != want;
            }
        }
        EXPECT_EQ(mismatches, 0);
        for (int p = 0; p < 6; ++p) EXPECT_GT(lit[p], 0) << "panel " << p << " is blank";
    }
}

TEST(Preview, RefusesToReplaceTheGrid) {
    std::string dir = makeTempDir();
    writeFile(dir + "/box.obj", toObj(boxMesh({0, 0, 0}, {1, 1, 1})));
    // Under any spelling of the grid's path, before any work.
    for (const char* preview : {"output.grid", "./output.grid"}) {
        SCOPED_TRACE(preview);
        RunResult run = runSolidcast({"box.obj", "3", "--preview", preview}, dir);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(std::string("solidcast: error: ") + preview +
                               ": the preview would replace the grid file output.grid"),
                  std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fileExists(dir + "/output.grid"));
    }
    // A preview that cannot be written is found before the work, too.
    RunResult unwritable = runSolidcast({"box.obj", "3", "--preview", "no/such/dir/view.png"}, dir);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("solidcast: error: no/such/dir/view.png: No such file or directory"),
              std::string::npos) << unwritable.err;
    EXPECT_FALSE(fileExists(dir + "/output.grid"));
}
