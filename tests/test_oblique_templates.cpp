// SPDX-License-Identifier: Apache-2.0
// --like onto templates whose axes are flipped, rotated or sheared: the
// grid is the grid of the mesh mapped into the template's index space, on
// an axis-aligned template of unit voxels there (the same bytes where the
// map is exact in floats), and the headers written carry the template's
// own axes, as nibabel, VTK and OpenVDB's module read them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "support.h"

namespace {

// An affine template: axes[a] is one voxel's step along index axis a, and
// centre voxel (0, 0, 0)'s centre, in model units.
struct Frame {
    double axes[3][3];
    double centre[3];
};

// The NIfTI-1 header of a template of n^3 voxels with frame as its sform.
std::string niftiTemplate(const Frame& f, int n) {
    std::string nifti(352, '\0');
    const auto put16 = [&](size_t at, int v) {
        nifti[at] = static_cast<char>(v & 255);
        nifti[at + 1] = static_cast<char>(v >> 8);
    };
    const auto putFloat = [&](size_t at, double v) {
        const float single = static_cast<float>(v);
        memcpy(&nifti[at], &single, 4);
    };
    const int32_t size = 348;
    memcpy(&nifti[0], &size, 4);
    put16(40, 3);
    for (int axis = 0; axis < 3; ++axis) put16(42 + 2 * axis, n);
    put16(254, 1);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) putFloat(280 + 16 * row + 4 * column, f.axes[column][row]);
        putFloat(280 + 16 * row + 12, f.centre[row]);
    }
    memcpy(&nifti[344], "n+1", 4);
    return nifti;
}

std::string number(double v) {
    char text[64];
    snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string nrrdTemplate(const Frame& f, int n) {
    std::string text = "NRRD0004\ntype: uchar\ndimension: 3\nsizes: " + std::to_string(n) + " " + std::to_string(n) +
                       " " + std::to_string(n) + "\nspace directions:";
    for (const auto& a : f.axes) text += " (" + number(a[0]) + "," + number(a[1]) + "," + number(a[2]) + ")";
    return text + "\nspace origin: (" + number(f.centre[0]) + "," + number(f.centre[1]) + "," + number(f.centre[2]) +
           ")\n\n";
}

double lengthOf(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// MetaImage: the axes' directions three numbers an axis, their lengths apart.
std::string metaImageTemplate(const Frame& f, int n) {
    std::string text = "ObjectType = Image\nNDims = 3\nTransformMatrix =";
    for (const auto& a : f.axes) {
        for (int i = 0; i < 3; ++i) text += " " + number(a[i] / lengthOf(a));
    }
    text += "\nOffset = " + number(f.centre[0]) + " " + number(f.centre[1]) + " " + number(f.centre[2]);
    text += "\nElementSpacing = " + number(lengthOf(f.axes[0])) + " " + number(lengthOf(f.axes[1])) + " " +
            number(lengthOf(f.axes[2]));
    return text + "\nDimSize = " + std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(n) +
           "\nElementType = MET_UCHAR\nElementDataFile = a.raw\n";
}

// VTK image data: Direction row by row, its columns the axes' directions.
std::string vtiTemplate(const Frame& f, int n) {
    std::string direction;
    for (int row = 0; row < 3; ++row) {
        for (int a = 0; a < 3; ++a) direction += (direction.empty() ? "" : " ") + number(f.axes[a][row] / lengthOf(f.axes[a]));
    }
    const std::string last = std::to_string(n - 1);
    return "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"1.0\">\n<ImageData WholeExtent=\"0 " + last +
           " 0 " + last + " 0 " + last + "\" Origin=\"" + number(f.centre[0]) + " " + number(f.centre[1]) + " " +
           number(f.centre[2]) + "\" Spacing=\"" + number(lengthOf(f.axes[0])) + " " + number(lengthOf(f.axes[1])) +
           " " + number(lengthOf(f.axes[2])) + "\" Direction=\"" + direction + "\">\n</ImageData>\n</VTKFile>\n";
}

// The model point's index coordinates in the frame, in double.
std::array<double, 3> indexOf(const Frame& f, const std::array<double, 3>& v) {
    const double (*a)[3] = f.axes;
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[1][0] * (a[0][1] * a[2][2] - a[0][2] * a[2][1]) +
                       a[2][0] * (a[0][1] * a[1][2] - a[0][2] * a[1][1]);
    const double d[3] = {v[0] - f.centre[0], v[1] - f.centre[1], v[2] - f.centre[2]};
    std::array<double, 3> index{};
    for (int i = 0; i < 3; ++i) {
        const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
        double sum = 0.0;
        for (int j = 0; j < 3; ++j) {
            const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            sum += (a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1]) / det * d[j];
        }
        index[i] = sum;
    }
    return index;
}

double determinant(const Frame& f) {
    const double (*a)[3] = f.axes;
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[1][0] * (a[0][1] * a[2][2] - a[0][2] * a[2][1]) +
           a[2][0] * (a[0][1] * a[1][2] - a[0][2] * a[1][1]);
}

struct ObliqueRun : ::testing::Test {
    std::string dir = makeTempDir();
    void TearDown() override { removeTree(dir); }

    std::vector<float> floats(const std::vector<std::string>& args) {
        std::vector<std::string> words = args;
        words.insert(words.end(), {"--type", "f32", "-o", "v.raw"});
        const RunResult run = runSolidcast(words, dir);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string raw = readFile(dir + "/v.raw");
        std::vector<float> values(raw.size() / 4);
        memcpy(values.data(), raw.data(), raw.size());
        return values;
    }
};

// A torus on a lattice of 1/64, so that its corners are exact floats and
// maps of powers of two move them exactly.
TestMesh latticeTorus() {
    TestMesh torus = torusMesh(0.9, 0.35, 24, 12);
    for (auto& v : torus.vertices) {
        v = {std::round((v[0] + 0.3) * 64) / 64, std::round((v[2] - 0.2) * 64) / 64, std::round((v[1] * 0.8 + 0.1) * 64) / 64};
    }
    // Swapping y and z mirrors it: its faces are turned to match.
    return reversed(torus);
}

TEST_F(ObliqueRun, AnyTemplatesAxesGiveTheGridOfTheMeshInItsIndexSpace) {
    const int n = 20;
    const double c = 0.6, s = 0.8;  // a turn of exact cosine and sine
    struct Case {
        const char* name;
        Frame frame;
        std::string (*header)(const Frame&, int);
        bool exact;  // the map is exact in floats: the same bytes
    };
    const Case cases[] = {
        {"flipped.nii", {{{-0.125, 0, 0}, {0, 0.125, 0}, {0, 0, 0.125}}, {1.5, -1.25, -0.75}}, niftiTemplate, true},
        {"turned.nhdr", {{{0, 0.125, 0}, {-0.125, 0, 0}, {0, 0, 0.125}}, {1.25, -1.25, -0.75}}, nrrdTemplate, true},
        {"sheared.nhdr", {{{0.125, 0, 0}, {0.0625, 0.125, 0}, {0, 0, 0.125}}, {-1.75, -1.25, -0.75}}, nrrdTemplate, true},
        {"turned.mha", {{{0.125 * c, 0.125 * s, 0}, {-0.125 * s, 0.125 * c, 0}, {0, 0, 0.125}}, {-0.5, -1.5, -0.75}},
         metaImageTemplate, false},
        {"turned.vti", {{{0.125, 0, 0}, {0, 0.125 * c, 0.125 * s}, {0, -0.125 * s, 0.125 * c}}, {-1.25, -0.75, -1.5}},
         vtiTemplate, false},
    };
    const TestMesh torus = latticeTorus();
    // Binary STL holds the floats themselves (decimal text is read as the
    // tool always read it, not always exactly).
    writeFile(dir + "/model.stl", toBinaryStl(torus));
    writeFile(dir + "/unit.nhdr", nrrdTemplate(Frame{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}}, n));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeFile(dir + "/" + k.name, k.header(k.frame, n));
        const std::vector<float> onTemplate = floats({"model.stl", "--like", k.name});
        // The mesh mapped into the index space, on unit voxels there; a map
        // that mirrors turns its faces, which the tool turns back.
        TestMesh mapped = transformed(torus, [&](const std::array<double, 3>& v) { return indexOf(k.frame, v); });
        if (determinant(k.frame) < 0) mapped = reversed(mapped);
        writeFile(dir + "/mapped.stl", toBinaryStl(mapped));
        const std::vector<float> inIndexSpace = floats({"mapped.stl", "--like", "unit.nhdr"});
        ASSERT_EQ(onTemplate.size(), static_cast<size_t>(n * n * n));
        ASSERT_EQ(inIndexSpace.size(), onTemplate.size());
        double total = 0.0, worst = 0.0;
        long long partial = 0;
        for (size_t i = 0; i < onTemplate.size(); ++i) {
            total += onTemplate[i];
            partial += onTemplate[i] > 0.0f && onTemplate[i] < 1.0f;
            worst = std::fmax(worst, std::fabs(static_cast<double>(onTemplate[i]) - inIndexSpace[i]));
        }
        if (k.exact) {
            EXPECT_TRUE(memcmp(onTemplate.data(), inIndexSpace.data(), onTemplate.size() * 4) == 0) << "worst " << worst;
        } else {
            EXPECT_LE(worst, 2e-5);
        }
        // The torus crosses the template's box: voxels of every kind.
        EXPECT_GT(partial, 200);
        EXPECT_GT(total, 100.0);
    }
}

TEST_F(ObliqueRun, TheHeadersCarryTheTemplatesAxes) {
    const int n = 12;
    const double c = 0.6, s = 0.8;
    const Frame frame{{{-0.125 * c, 0.125 * s, 0}, {0, 0, 0.25}, {0.125 * s, 0.125 * c, 0}}, {1.0, -0.5, -1.25}};
    writeFile(dir + "/model.obj", toObj(latticeTorus()));
    writeFile(dir + "/t.nhdr", nrrdTemplate(frame, n));
    // index -> model, row by row (3 x 4), as each reader gives it.
    writeFile(dir + "/affine.py",
              "import sys, numpy as np\n"
              "kind, path = sys.argv[1:3]\n"
              "if kind == 'nii':\n"
              "    import nibabel\n"
              "    image = nibabel.load(path)\n"
              "    m = image.affine[:3]\n"
              "    assert np.allclose(image.header.get_qform(), image.affine, atol=1e-6), 'qform differs'\n"
              "elif kind == 'vti':\n"
              "    from vtkmodules.vtkIOXML import vtkXMLImageDataReader\n"
              "    r = vtkXMLImageDataReader(); r.SetFileName(path); r.Update(); image = r.GetOutput()\n"
              "    d = image.GetDirectionMatrix()\n"
              "    m = np.array([[d.GetElement(i, j) * image.GetSpacing()[j] for j in range(3)] + [image.GetOrigin()[i]]\n"
              "                  for i in range(3)])\n"
              "elif kind == 'vdb':\n"
              "    import pyopenvdb\n"
              "    grid = pyopenvdb.read(path, 'density')\n"
              "    first = np.array(grid.metadata['region_first'])\n"
              "    o = np.array(grid.transform.indexToWorld(tuple(int(f) for f in first)))\n"
              "    cols = [np.array(grid.transform.indexToWorld(tuple(int(f) for f in first + e))) - o for e in np.eye(3, dtype=int)]\n"
              "    m = np.column_stack(cols + [o])\n"
              "elif kind == 'zarr':\n"
              "    import json\n"
              "    m = np.array(json.load(open(path + '/.zattrs'))['affine'])[:3]\n"
              "m = np.round(np.asarray(m, dtype=float), 6) + 0.0\n"
              "print(' '.join('%.6f' % v for v in np.ravel(m)))\n");
    std::string expected;
    for (int row = 0; row < 3; ++row) {
        for (int a = 0; a < 3; ++a) {
            char text[32];
            snprintf(text, sizeof text, "%.6f ", frame.axes[a][row] + 0.0);
            expected += text;
        }
        char text[32];
        snprintf(text, sizeof text, "%.6f ", frame.centre[row]);
        expected += text;
    }
    expected.back() = '\n';
    for (const char* file : {"a.nii", "a.vti", "a.vdb", "a.zarr"}) {
        SCOPED_TRACE(file);
        const RunResult run = runSolidcast({"model.obj", "--like", "t.nhdr", "-o", file}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string kind = std::string(file).substr(2);
        std::string seen;
        ASSERT_EQ(runShell(std::string(SOLIDCAST_PYTHON) + " '" + dir + "/affine.py' " + kind + " '" + dir + "/" + file +
                               "' 2>&1",
                           &seen),
                  0)
            << seen;
        EXPECT_EQ(seen, expected);
    }
    // The NRRD header gives the template's directions and origin again.
    ASSERT_EQ(runSolidcast({"model.obj", "--like", "t.nhdr", "-o", "a.nrrd"}, dir).status, 0);
    const std::string nrrd = readFile(dir + "/a.nrrd");
    const std::string given = nrrdTemplate(frame, n);
    const std::string lines = given.substr(given.find("space directions"), given.find("\n\n") - given.find("space directions") + 1);
    EXPECT_NE(nrrd.find(lines), std::string::npos) << nrrd.substr(0, 400) << "\n" << lines;
    // So does a NRRD of parts, its fourth axis outside space, as unu reads it.
    ASSERT_EQ(runSolidcast({"model.obj", "--add", "model.obj", "--like", "t.nhdr", "-o", "p.nrrd"}, dir).status, 0);
    std::string parts;
    ASSERT_EQ(runShell("cd '" + dir + "' && teem-unu head p.nrrd 2>&1", &parts), 0) << parts;
    std::string partLines = lines;
    partLines.insert(partLines.find('\n'), " none");
    EXPECT_NE(parts.find(partLines), std::string::npos) << parts << "\n" << partLines;
    // binvox and OME-Zarr hold only axis-aligned grids.
    for (const char* file : {"a.binvox", "a.ome.zarr"}) {
        const RunResult run = runSolidcast({"model.obj", "--like", "t.nhdr", "-o", file}, dir);
        EXPECT_EQ(run.status, 2) << file;
        EXPECT_NE(run.err.find("only grids whose axes run along x, y and z"), std::string::npos) << run.err;
        // Why, and the formats that would keep the template's axes.
        EXPECT_NE(run.err.find("this template's axes are turned, flipped or sheared"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("NIfTI, NRRD"), std::string::npos) << run.err;
    }
}

// NRRD templates name their space: the model's coordinates are LPS, as
// ITK and 3D Slicer read a NRRD file and a model, so a template written in
// RAS or LAS is turned to it, and the NRRD written names the template's
// space again in its axes (teem's unu reads it), the NIfTI written RAS.
TEST_F(ObliqueRun, NrrdTemplatesSpaceIsHonoured) {
    const int n = 16;
    // A box off every axis's middle, so that any flip of x or y shows.
    writeFile(dir + "/model.stl", toBinaryStl(boxMesh({0.25, -0.5, -0.75}, {0.75, 0.125, 0.5})));
    const auto header = [&](const char* space, const Frame& f) {
        std::string text = nrrdTemplate(f, n);
        if (*space != '\0') text.insert(text.find("sizes"), std::string("space: ") + space + "\n");
        return text;
    };
    const double h = 0.125, o = -0.9375;  // voxel 0's centre in LPS, on every axis
    const Frame lps{{{h, 0, 0}, {0, h, 0}, {0, 0, h}}, {o, o, o}};
    // The same voxels written in RAS and LAS: their x (and y) point the other way.
    const Frame ras{{{-h, 0, 0}, {0, -h, 0}, {0, 0, h}}, {-o, -o, o}};
    const Frame las{{{-h, 0, 0}, {0, h, 0}, {0, 0, h}}, {-o, o, o}};
    // RAS axes along +x and +y: voxel i runs to the right, LPS's -x.
    const Frame rasRight{{{h, 0, 0}, {0, h, 0}, {0, 0, h}}, {-o - (n - 1) * h, -o - (n - 1) * h, o}};
    writeFile(dir + "/lps.nhdr", header("left-posterior-superior", lps));
    const std::vector<float> reference = floats({"model.stl", "--like", "lps.nhdr"});
    ASSERT_EQ(reference.size(), static_cast<size_t>(n * n * n));
    double total = 0.0;
    for (float v : reference) total += v;
    EXPECT_NEAR(total, 0.5 * 0.625 * 1.25 / (h * h * h), 1e-3);
    struct Case {
        const char* name;
        const char* space;
        const char* written;  // the space the NRRD written names
        Frame frame;
        bool mirrored;  // voxel (x, y, z) is the reference's (n-1-x, n-1-y, z)
    };
    const Case cases[] = {
        {"none", "", "", lps, false},
        {"ras", "right-anterior-superior", "right-anterior-superior", ras, false},
        {"ras-short", "RAS", "right-anterior-superior", ras, false},
        {"las", "left-anterior-superior", "left-anterior-superior", las, false},
        {"scanner", "scanner-xyz", "scanner-xyz", lps, false},
        {"ras-right", "right-anterior-superior", "right-anterior-superior", rasRight, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string file = std::string(k.name) + ".nhdr";
        writeFile(dir + "/" + file, header(k.space, k.frame));
        const std::vector<float> values = floats({"model.stl", "--like", file});
        ASSERT_EQ(values.size(), reference.size());
        long long differ = 0;
        for (int z = 0; z < n; ++z) {
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    const int seen = x + n * (y + n * z);
                    const int from = k.mirrored ? (n - 1 - x) + n * ((n - 1 - y) + n * z) : seen;
                    differ += values[seen] != reference[from];
                }
            }
        }
        EXPECT_EQ(differ, 0);
        // The NRRD written gives the template's space and axes back, as unu reads them.
        ASSERT_EQ(runSolidcast({"model.stl", "--like", file, "-o", "a.nrrd"}, dir).status, 0);
        std::string log;
        ASSERT_EQ(runShell("cd '" + dir + "' && teem-unu save -i a.nrrd -f nrrd -e raw -o copy.nrrd 2>&1", &log), 0)
            << log;
        const std::string copy = readFile(dir + "/copy.nrrd");
        const std::string given = header(k.space, k.frame);
        for (const char* field : {"space: ", "space directions: ", "space origin: "}) {
            const size_t at = given.find(std::string("\n") + field);
            if (at == std::string::npos) continue;
            std::string line = given.substr(at + 1, given.find('\n', at + 1) - at);
            if (std::string(field) == "space: ") line = std::string("space: ") + k.written + "\n";
            EXPECT_NE(copy.find(line), std::string::npos) << line << copy.substr(0, 500);
        }
    }
    // The NIfTI written is in RAS: nibabel's affine of the LPS template's grid.
    ASSERT_EQ(runSolidcast({"model.stl", "--like", "lps.nhdr", "-o", "a.nii"}, dir).status, 0);
    std::string affine;
    ASSERT_EQ(runShell(std::string(SOLIDCAST_PYTHON) + " -c \"import nibabel, numpy as np; i = nibabel.load('" + dir +
                           "/a.nii'); print(np.round(i.affine[:3], 6).tolist(), np.round(i.header.get_qform()[:3], 6).tolist())\"",
                       &affine),
              0)
        << affine;
    EXPECT_EQ(affine, "[[-0.125, 0.0, 0.0, 0.9375], [0.0, -0.125, 0.0, 0.9375], [0.0, 0.0, 0.125, -0.9375]] "
                      "[[-0.125, 0.0, 0.0, 0.9375], [0.0, -0.125, 0.0, 0.9375], [0.0, 0.0, 0.125, -0.9375]]\n");
    // What cannot be honoured is refused, with the reason.
    const struct {
        const char* name;
        const char* field;
        const char* reason;
    } refused[] = {
        {"left", "space: 3D-left-handed\n", "names a space that is not a three-dimensional space"},
        {"time", "space: right-anterior-superior-time\n", "names a space that is not a three-dimensional space"},
        {"made-up", "space: upside-down\n", "names a space that is not a three-dimensional space"},
        {"flat", "space dimension: 2\n", "has a space dimension that is not 3"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.name);
        std::string text = nrrdTemplate(lps, n);
        text.insert(text.find("sizes"), k.field);
        writeFile(dir + "/bad.nhdr", text);
        const RunResult run = runSolidcast({"model.stl", "--like", "bad.nhdr", "-o", "b.nrrd"}, dir);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(k.reason), std::string::npos) << run.err;
    }
}

// NIfTI's coordinates are RAS, ITK's (MetaImage, a NRRD without a space)
// LPS: the header of each format written on a template of the other frame
// turns x and y round, so that it lies over the template in ITK and Slicer
// as in nibabel; as nibabel, teem's unu and the MetaImage text give them.
TEST_F(ObliqueRun, EveryHeaderLiesOverTheTemplateInItsOwnFrame) {
    const int n = 12;
    writeFile(dir + "/model.stl", toBinaryStl(boxMesh({0.25, -0.5, -0.75}, {0.75, 0.125, 0.5})));
    const Frame frame{{{0.125, 0, 0}, {0, 0.125, 0}, {0, 0, 0.125}}, {-0.5, -0.75, -0.625}};
    writeFile(dir + "/t.nii", niftiTemplate(frame, n));
    writeFile(dir + "/t.mha", metaImageTemplate(frame, n));
    const auto nifti = [&](const char* file) {
        std::string seen;
        EXPECT_EQ(runShell(std::string(SOLIDCAST_PYTHON) + " -c \"import nibabel, numpy as np; i = nibabel.load('" + dir +
                               "/" + file + "'); print(np.round(i.affine[:3], 6).tolist())\"",
                           &seen),
                  0)
            << seen;
        return seen;
    };
    const auto field = [](const std::string& text, const std::string& name) {
        const size_t at = text.find("\n" + name);
        return at == std::string::npos ? std::string("none") : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    // On the NIfTI template: its affine in NIfTI, RAS named in NRRD, LPS in MetaImage.
    for (const char* file : {"a.nii", "a.nrrd", "a.mha"}) {
        ASSERT_EQ(runSolidcast({"model.stl", "--like", "t.nii", "-o", file}, dir).status, 0) << file;
    }
    EXPECT_EQ(nifti("a.nii"), "[[0.125, 0.0, 0.0, -0.5], [0.0, 0.125, 0.0, -0.75], [0.0, 0.0, 0.125, -0.625]]\n");
    std::string head;
    ASSERT_EQ(runShell("cd '" + dir + "' && teem-unu head a.nrrd 2>&1", &head), 0) << head;
    EXPECT_EQ(field(head, "space:"), "space: right-anterior-superior");
    EXPECT_EQ(field(head, "space directions:"), "space directions: (0.125,0,0) (0,0.125,0) (0,0,0.125)");
    EXPECT_EQ(field(head, "space origin:"), "space origin: (-0.5,-0.75,-0.625)");
    const std::string mha = readFile(dir + "/a.mha");
    EXPECT_EQ(field(mha, "TransformMatrix"), "TransformMatrix = -1 0 0 0 -1 0 0 0 1");
    EXPECT_EQ(field(mha, "Offset"), "Offset = 0.5 0.75 -0.625");
    // Those headers are the template's grid: a model given in their LPS
    // (x and y negated) lands in the same voxels as it does in NIfTI's RAS.
    writeFile(dir + "/lps.stl", toBinaryStl(boxMesh({-0.75, -0.125, -0.75}, {-0.25, 0.5, 0.5})));
    ASSERT_EQ(runSolidcast({"model.stl", "--like", "t.nii", "-o", "n.raw"}, dir).status, 0);
    ASSERT_EQ(runSolidcast({"lps.stl", "--like", "a.mha", "-o", "m.raw"}, dir).status, 0);
    ASSERT_EQ(runSolidcast({"lps.stl", "--like", "a.nrrd", "-o", "r.raw"}, dir).status, 0);
    const std::string inRas = readFile(dir + "/n.raw");
    ASSERT_EQ(inRas.size(), static_cast<size_t>(n * n * n));
    EXPECT_NE(inRas.find('\xff'), std::string::npos);
    EXPECT_TRUE(readFile(dir + "/m.raw") == inRas);
    EXPECT_TRUE(readFile(dir + "/r.raw") == inRas);
    // On the MetaImage template: RAS in NIfTI, the NRRD read as LPS without a space.
    for (const char* file : {"b.nii", "b.nrrd", "b.mha"}) {
        ASSERT_EQ(runSolidcast({"model.stl", "--like", "t.mha", "-o", file}, dir).status, 0) << file;
    }
    EXPECT_EQ(nifti("b.nii"), "[[-0.125, 0.0, 0.0, 0.5], [0.0, -0.125, 0.0, 0.75], [0.0, 0.0, 0.125, -0.625]]\n");
    ASSERT_EQ(runShell("cd '" + dir + "' && teem-unu head b.nrrd 2>&1", &head), 0) << head;
    EXPECT_EQ(field(head, "space:"), "none");
    EXPECT_EQ(field(head, "space directions:"), "space directions: (0.125,0,0) (0,0.125,0) (0,0,0.125)");
    EXPECT_EQ(field(readFile(dir + "/b.mha"), "TransformMatrix"), "TransformMatrix = 1 0 0 0 1 0 0 0 1");
}

// A template that names its unit: a model of no unit lies in its space and
// takes it for the headers (nibabel's and unu's reading); a model of
// another unit keeps its numbers, with a warning.
TEST_F(ObliqueRun, ATemplatesUnitIsTheModels) {
    const int n = 8;
    writeFile(dir + "/model.stl", toBinaryStl(boxMesh({0.25, -0.5, -0.75}, {0.75, 0.125, 0.5})));
    const Frame frame{{{0.25, 0, 0}, {0, 0.25, 0}, {0, 0, 0.25}}, {-0.875, -0.875, -0.875}};
    std::string nifti = niftiTemplate(frame, n);
    nifti[123] = 2;  // xyzt_units: millimetres
    writeFile(dir + "/mm.nii", nifti);
    std::string nrrd = nrrdTemplate(frame, n);
    nrrd.insert(nrrd.find("sizes"), "space units: \"m\" \"m\" \"m\"\n");
    writeFile(dir + "/m.nhdr", nrrd);
    std::string mixed = nrrdTemplate(frame, n);
    mixed.insert(mixed.find("sizes"), "space units: \"mm\" \"mm\" \"m\"\n");
    writeFile(dir + "/mixed.nhdr", mixed);
    const struct {
        const char* like;
        std::vector<std::string> more;
        const char* unit;      // in the NRRD written, "" for none
        const char* warning;   // on standard error, "" for none
    } cases[] = {
        {"mm.nii", {}, "mm", ""},
        {"m.nhdr", {}, "m", ""},
        {"mixed.nhdr", {}, "", ""},
        {"m.nhdr", {"--unit", "mm"}, "mm", "the template m.nhdr gives its unit as m and the model's is mm"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.like);
        std::vector<std::string> args = {"model.stl", "--like", k.like, "-o", "a.nrrd"};
        args.insert(args.end(), k.more.begin(), k.more.end());
        const RunResult run = runSolidcast(args, dir);
        ASSERT_EQ(run.status, 0) << run.err;
        if (*k.warning == '\0') {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(k.warning), std::string::npos) << run.err;
        }
        std::string head;
        ASSERT_EQ(runShell("cd '" + dir + "' && teem-unu head a.nrrd 2>&1", &head), 0) << head;
        const std::string units = std::string("space units: \"") + k.unit + "\" \"" + k.unit + "\" \"" + k.unit + "\"";
        EXPECT_EQ(head.find(units) != std::string::npos, *k.unit != '\0') << head;
        EXPECT_EQ(head.find("space units") != std::string::npos, *k.unit != '\0') << head;
        if (*k.unit != '\0') {
            EXPECT_NE(run.out.find(std::string("(") + k.unit + "^3)"), std::string::npos) << run.out;
        }
    }
    // The NIfTI written says millimetres too.
    ASSERT_EQ(runSolidcast({"model.stl", "--like", "mm.nii", "-o", "a.nii"}, dir).status, 0);
    std::string units;
    ASSERT_EQ(runShell(std::string(SOLIDCAST_PYTHON) + " -c \"import nibabel; print(nibabel.load('" + dir +
                           "/a.nii').header.get_xyzt_units()[0])\"",
                       &units),
              0)
        << units;
    EXPECT_EQ(units, "mm\n");
}

}  // namespace
