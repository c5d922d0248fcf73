// SPDX-License-Identifier: Apache-2.0
// The files written beside the grid on request: the NRRD header, read back
// by teem (the NRRD format's own library, through its unu tool), and the PNG
// preview, decoded by Pillow and compared with the grid panel by panel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
        const std::string size = std::to_string(n);
        EXPECT_EQ(headerField(header, "type"), "unsigned char");
        EXPECT_EQ(headerField(header, "dimension"), "3");
        EXPECT_EQ(headerField(header, "sizes"), size + " " + size + " " + size);
        EXPECT_EQ(headerField(header, "centerings"), "cell cell cell");
        // In the model's units: the scaled model spans 31/32 of the grid
        // along its longest side and sits in its middle.
        double directions[3][3], centre[3];
        ASSERT_EQ(sscanf(headerField(header, "space directions").c_str(), "(%lf,%lf,%lf) (%lf,%lf,%lf) (%lf,%lf,%lf)",
                         &directions[0][0], &directions[0][1], &directions[0][2], &directions[1][0],
                         &directions[1][1], &directions[1][2], &directions[2][0], &directions[2][1],
                         &directions[2][2]), 9);
        ASSERT_EQ(sscanf(headerField(header, "space origin").c_str(), "(%lf,%lf,%lf)", &centre[0], &centre[1],
                         &centre[2]), 3);
        const TestMesh torus = asWritten(torusMesh(1.0, 0.4, 24, 12));
        double low[3] = {1e9, 1e9, 1e9}, high[3] = {-1e9, -1e9, -1e9};
        for (const auto& v : torus.vertices) {
            for (int a = 0; a < 3; ++a) {
                low[a] = std::min(low[a], static_cast<double>(static_cast<float>(v[static_cast<size_t>(a)])));
                high[a] = std::max(high[a], static_cast<double>(static_cast<float>(v[static_cast<size_t>(a)])));
            }
        }
        const double longest = std::max(high[0] - low[0], std::max(high[1] - low[1], high[2] - low[2]));
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                if (a != b) {
                    EXPECT_EQ(directions[a][b], 0.0);
                }
            }
            EXPECT_NEAR(directions[a][a] * n, longest * 32 / 31, 1e-6 * longest);
            const double gridMiddle = centre[a] - directions[a][a] / 2 + directions[a][a] * n / 2;
            EXPECT_NEAR(gridMiddle, (low[a] + high[a]) / 2, 1e-6 * longest);
        }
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

    // Without --format the extension names no format: refused before any work.
    RunResult unknown = runSolidcast({"box.obj", "3", "--nrrd", "-o", "grid.nhdr"}, dir);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_FALSE(fileExists(dir + "/grid.nhdr"));
    RunResult clash = runSolidcast({"box.obj", "3", "--nrrd", "--format", "grid", "-o", "grid.nhdr"}, dir);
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
    // Cubes of two sizes, and a box of NX x NY x NZ (panels of three shapes,
    // each in the lower left of a cell of the widest side, the narrowest
    // side at least 256 pixels).
    const std::vector<std::vector<std::string>> cases = {
        {"3", "0"}, {"5", "0"}, {"--voxel-size", "0.013,0.02,0.017"}};
    for (const std::vector<std::string>& options : cases) {
        SCOPED_TRACE(options[0]);
        std::string dir = makeTempDir();
        writeFile(dir + "/torus.obj", toObj(torus));
        std::vector<std::string> args = {"torus.obj", "--preview", "view.png"};
        args.insert(args.end(), options.begin(), options.end());
        RunResult run = runSolidcast(args, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        // A run in model units adds its voxel size and volume lines.
        EXPECT_EQ(stdoutLineCount(run.out), options.size() == 2 && options[1] == "0" ? 8 : 10);
        const std::string grid = readFile(dir + "/output.grid");
        ASSERT_GE(grid.size(), 12u);
        int32_t count[3];
        memcpy(count, grid.data(), 12);
        const int nx = count[0], ny = count[1], nz = count[2];
        ASSERT_EQ(grid.size(), static_cast<size_t>(nx) * ny * nz + 12);

        std::string decoded;
        const std::string script =
            "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
            "sys.stdout.write('%s %d %d\\n' % (im.format, im.size[0], im.size[1])); sys.stdout.flush(); "
            "sys.stdout.buffer.write(im.convert('L').tobytes() if im.mode == 'L' else b'mode ' + im.mode.encode())";
        ASSERT_EQ(runShell(std::string(SOLIDCAST_PYTHON) + " -c \"" + script + "\" '" + dir + "/view.png'", &decoded), 0);
        const size_t lineEnd = decoded.find('\n');
        ASSERT_NE(lineEnd, std::string::npos);
        const int widest = std::max(nx, std::max(ny, nz)), narrowest = std::min(nx, std::min(ny, nz));
        const int scale = (256 + narrowest - 1) / narrowest, panel = widest * scale, gap = 4;
        const int width = 3 * panel + 2 * gap, height = 2 * panel + gap;
        ASSERT_EQ(decoded.substr(0, lineEnd), "PNG " + std::to_string(width) + " " + std::to_string(height));
        const std::string pixels = decoded.substr(lineEnd + 1);
        ASSERT_EQ(pixels.size(), static_cast<size_t>(width) * height);

        auto voxel = [&](int x, int y, int z) {
            return static_cast<unsigned char>(grid[12 + x + y * nx + static_cast<size_t>(z) * nx * ny]);
        };
        // Panel p at (a, b): a to the right, b upward, as documented.
        const int across[3] = {ny, nx, nx}, up[3] = {nz, nz, ny};
        auto expected = [&](int p, int a, int b) -> int {
            if (p == 0) return voxel(nx / 2, a, b);
            if (p == 1) return voxel(a, ny / 2, b);
            if (p == 2) return voxel(a, b, nz / 2);
            const int n = p == 3 ? nx : p == 4 ? ny : nz;
            long sum = 0;
            for (int k = 0; k < n; ++k) sum += p == 3 ? voxel(k, a, b) : p == 4 ? voxel(a, k, b) : voxel(a, b, k);
            return static_cast<int>((sum + n / 2) / n);
        };
        int mismatches = 0, lit[6] = {0, 0, 0, 0, 0, 0};
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                int panelColumn = column / (panel + gap), panelRow = row / (panel + gap);
                int u = column % (panel + gap), v = row % (panel + gap);
                int want = 128;  // the gaps, and a cell's room beside a smaller panel
                if (u < panel && v < panel) {
                    const int p = panelRow * 3 + panelColumn;
                    const int a = u / scale, b = (panel - 1 - v) / scale;
                    if (a < across[p % 3] && b < up[p % 3]) {
                        want = expected(p, a, b);
                        if (want > 0) ++lit[p];
                    }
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
