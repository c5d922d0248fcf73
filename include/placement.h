// Where a grid lies: the cube of 2^cubeDepth voxels that the tree is built
// in, the box of voxels that is synthesised and written, and the map from
// voxel indices back to the model's own units. Computed once per run, before
// the build, and read by the build, the synthesis and every header.
#pragma once

#include <cstdint>

struct Placement {
    int32_t cubeDepth = 0;                    // the tree's cube is 2^cubeDepth voxels a side
    int32_t regionOffset[3] = {0, 0, 0};      // the region's first voxel, in the cube's voxels
    int32_t count[3] = {0, 0, 0};             // NX, NY, NZ: voxels written along x, y and z
    double voxelSize[3] = {0.0, 0.0, 0.0};    // HX, HY, HZ in model units
    double origin[3] = {0.0, 0.0, 0.0};       // the lowest corner of voxel (0, 0, 0), model units
};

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
