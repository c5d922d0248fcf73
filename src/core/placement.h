// SPDX-License-Identifier: Apache-2.0
// Where a grid lies: the cube of 2^cubeDepth voxels that the tree is built
// in, the box of voxels that is synthesised and written, and the map from
// voxel indices back to the model's own units. Computed once per run, before
// the build, and read by the build, the synthesis and every header.
#pragma once

#include <cmath>
#include <cstdint>

constexpr int32_t kMaxCubeDepth = 16;                 // the finest cube: 65536 voxels a side
constexpr int32_t kMaxGridSide = 1 << kMaxCubeDepth;  // and the most voxels a grid has along an axis

enum class Anatomy : uint8_t { none, lps, ras };

struct Placement {
    int32_t cubeDepth = 0;                    // the tree's cube is 2^cubeDepth voxels a side
    int32_t regionOffset[3] = {0, 0, 0};      // the region's first voxel, in the cube's voxels; the region may
                                              // reach outside the cube, whose voxels there are empty
    int32_t count[3] = {0, 0, 0};             // NX, NY, NZ: voxels written along x, y and z
    double voxelSize[3] = {0.0, 0.0, 0.0};    // HX, HY, HZ in model units
    double origin[3] = {0.0, 0.0, 0.0};       // the lowest corner of voxel (0, 0, 0), model units
    const char* unit = "";                    // the model unit's symbol ("mm", "m"), when the file names one
    double unitMillimetres = 0.0;             // one model unit in millimetres; 0 when unknown
    // A grid whose axes do not run along +x, +y and +z (a --like template
    // that is rotated, flipped or sheared): voxel (i, j, k)'s centre lies at
    // centre + i axes[0] + j axes[1] + k axes[2] in model units, and
    // voxelSize and origin place the grid in its own index space instead
    // (voxels 1 wide, voxel (0, 0, 0) from -0.5), where the mesh is mapped
    // before it is built: the map keeps every voxel's filled fraction.
    bool oblique = false;
    double axes[3][3] = {};                   // axes[a]: one voxel's step along index axis a, model units
    double centre[3] = {0.0, 0.0, 0.0};       // voxel (0, 0, 0)'s centre, model units
    // The NRRD space a --like template named ("right-anterior-superior"),
    // "" for none; NRRD headers name it again, in its own axes.
    const char* space = "";
    // The anatomical frame the model's coordinates are taken in from the
    // template: LPS from a NRRD (in an anatomical space) or MetaImage one,
    // as ITK and 3D Slicer read them; RAS from a NIfTI one. Each header
    // written turns them to its own format's frame, so that it lies over the
    // template in any viewer.
    Anatomy anatomy = Anatomy::none;
};

// The grid's axes and voxel (0, 0, 0)'s centre in model units, whichever
// way the placement holds them: for an axis-aligned grid, voxelSize along
// x, y and z and origin + voxelSize / 2.
inline void gridAxes(const Placement& p, double axes[3][3], double centre[3]) {
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) axes[a][b] = p.oblique ? p.axes[a][b] : a == b ? p.voxelSize[a] : 0.0;
        centre[a] = p.oblique ? p.centre[a] : p.origin[a] + p.voxelSize[a] / 2;
    }
}

// The determinant of the matrix whose columns are axes[0], axes[1], axes[2]:
// a voxel's volume in model units, negative for axes that mirror.
inline double axesDeterminant(const double axes[3][3]) {
    const double (*a)[3] = axes;
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[1][0] * (a[0][1] * a[2][2] - a[0][2] * a[2][1]) +
           a[2][0] * (a[0][1] * a[1][2] - a[0][2] * a[1][1]);
}

// The inverse map's matrix: inverse[r] . (v - centre) is index coordinate r
// of the model point v. axes must not be singular.
inline void invertAxes(const double axes[3][3], double inverse[3][3]) {
    const double (*a)[3] = axes;
    const double det = axesDeterminant(axes);
    // The matrix's columns are the axes; its inverse is the adjugate over det.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            inverse[i][j] = (a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1]) / det;
        }
    }
}

// The length of one voxel's step along each index axis, and the model point
// of voxel (0, 0, 0)'s lowest corner (its index -0.5, -0.5, -0.5).
inline void gridSpacingAndCorner(const Placement& p, double spacing[3], double corner[3]) {
    double axes[3][3], centre[3];
    gridAxes(p, axes, centre);
    for (int a = 0; a < 3; ++a) {
        spacing[a] = p.oblique ? std::sqrt(axes[a][0] * axes[a][0] + axes[a][1] * axes[a][1] + axes[a][2] * axes[a][2])
                               : p.voxelSize[a];
        corner[a] = p.oblique ? centre[a] - 0.5 * (axes[0][a] + axes[1][a] + axes[2][a]) : p.origin[a];
    }
}

// Voxels written: NX * NY * NZ.
inline int64_t voxelCount(const Placement& placement) {
    return static_cast<int64_t>(placement.count[0]) * placement.count[1] * placement.count[2];
}

// The placement of the unit-cube grid of 2^depth voxels a side: the whole
// cube written, voxels 1/2^depth wide, the origin at 0. Runs that know the
// model's units replace voxelSize and origin.
inline Placement unitCubePlacement(int32_t depth) {
    Placement placement;
    placement.cubeDepth = depth;
    const int32_t side = int32_t{1} << depth;
    for (int axis = 0; axis < 3; ++axis) {
        placement.count[axis] = side;
        placement.voxelSize[axis] = 1.0 / side;
    }
    return placement;
}
