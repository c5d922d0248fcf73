// SPDX-License-Identifier: Apache-2.0
// Where a grid lies: the cube of 2^cubeDepth voxels that the tree is built
// in, the box of voxels that is synthesised and written, and the map from
// voxel indices back to the model's own units. Computed once per run, before
// the build, and read by the build, the synthesis and every header.
#pragma once

#include <cstdint>

constexpr int32_t kMaxCubeDepth = 16;                 // the finest cube: 65536 voxels a side
constexpr int32_t kMaxGridSide = 1 << kMaxCubeDepth;  // and the most voxels a grid has along an axis

struct Placement {
    int32_t cubeDepth = 0;                    // the tree's cube is 2^cubeDepth voxels a side
    int32_t regionOffset[3] = {0, 0, 0};      // the region's first voxel, in the cube's voxels; the region may
                                              // reach outside the cube, whose voxels there are empty
    int32_t count[3] = {0, 0, 0};             // NX, NY, NZ: voxels written along x, y and z
    double voxelSize[3] = {0.0, 0.0, 0.0};    // HX, HY, HZ in model units
    double origin[3] = {0.0, 0.0, 0.0};       // the lowest corner of voxel (0, 0, 0), model units
    const char* unit = "";                    // the model unit's symbol ("mm", "m"), when the file names one
    double unitMillimetres = 0.0;             // one model unit in millimetres; 0 when unknown
};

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
