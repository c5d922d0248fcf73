// Grid synthesis and output: octree -> voxel bytes -> the grid file.
#pragma once

#include <cstdint>

#include "types.h"

// 0..255 from a filled fraction: clamped to [0, 1], times 255, truncated.
// Not-a-number gives 0.
int32_t quantiseVoxel(float value);

// Writes quantiseVoxel(value) into the length^3 voxels of the cube whose lowest
// corner is (x, y, z), row by row.
void fillCube(float value, int32_t x, int32_t y, int32_t z, int32_t length, unsigned char* voxels);

// Writes the 8 voxels of a leaf's 2x2x2 cell from its average and coefficients.
void synthesiseLeaf(const OctreeLeaf& leaf, float average, int32_t x, int32_t y, int32_t z,
                    unsigned char* voxels);

// Writes every voxel of a node's cell of side size (> 2) from its average,
// descending into the children it has and filling the cells it lacks.
void synthesiseNode(const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
                    unsigned char* voxels);

// Writes the whole grid of rootNode and meshVolume, on threadCount threads
// writing disjoint cubes; the bytes are those of synthesiseNode at the root.
// Slabs of whole z planes are finished in order, and slabWritten (when
// given) is told of each one as soon as all of its bytes are in place.
void synthesiseGrid(unsigned char* voxels, void (*slabWritten)(unsigned char* begin, unsigned char* end));

// Byte length of a grid file: a 12-byte header and gridSize^3 voxels.
int64_t gridFileLength(int32_t size);

// Writes the grid of rootNode and meshVolume to path: header and voxels are
// written into a reserved temporary file beside it, which then replaces path.
// Prints the write time and file size, or the error line; on failure path
// is left as it was. False on failure.
bool writeGridFile(const char* path);
