// SPDX-License-Identifier: Apache-2.0
// The grid file: three little-endian int32 NX, NY, NZ, then the voxel bytes.
#include "grid/grid.h"

// Sizes, vets and heads a grid file: a 12-byte header of three counts, then one byte per voxel,
// hence u8 values only.
int64_t gridFileLength(int32_t size) {
    // Widened before multiplying: from a side of 1291 the cube overflows 32 bits.
    int64_t side = size;
    return side * side * side + 12;
}

int64_t gridFileLength(const Placement& placement) {
    return voxelCount(placement) + 12;
}

const char* gridFileRefusal(const Placement&, const VoxelFormat& values) {
    if (values.type != ValueType::u8) {
        return "the grid file holds one byte per voxel; give --type u8, or a format that records its type";
    }
    return nullptr;
}

std::string gridFileHeader(const HeaderInput& input) {
    std::string header;
    for (int axis = 0; axis < 3; ++axis) {
        const uint32_t bits = static_cast<uint32_t>(input.placement.count[axis]);
        // Shifting puts the low byte first on any host: 300 becomes 2C 01 00 00.
        for (int i = 0; i < 4; ++i) header += static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    return header;
}
