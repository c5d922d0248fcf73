// SPDX-License-Identifier: Apache-2.0
// VTK XML image data (.vti, ParaView's own): the voxels as point data named
// "fraction", one point per voxel centre, in an appended raw block after
// the XML (its length first, as a UInt64), or as zlib-compressed blocks.
#include <cstdio>

#include "grid/grid.h"

std::string vtiHeader(const HeaderInput& input) {
    const Placement& placement = input.placement;
    const char* type = input.values.type == ValueType::u16   ? "UInt16"
                       : input.values.type == ValueType::f32 ? "Float32"
                                                             : "UInt8";
    const bool compressed = input.encoding == Encoding::zlibBlocks;
    double centre[3];
    for (int axis = 0; axis < 3; ++axis) centre[axis] = placement.origin[axis] + placement.voxelSize[axis] / 2;
    char extent[128];
    snprintf(extent, sizeof extent, "0 %d 0 %d 0 %d", placement.count[0] - 1, placement.count[1] - 1,
             placement.count[2] - 1);
    char text[2048];
    snprintf(text, sizeof text,
             "<?xml version=\"1.0\"?>\n"
             "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\"%s>\n"
             "  <ImageData WholeExtent=\"%s\" Origin=\"%.17g %.17g %.17g\" Spacing=\"%.17g %.17g %.17g\">\n"
             "    <Piece Extent=\"%s\">\n"
             "      <PointData Scalars=\"fraction\">\n"
             "        <DataArray type=\"%s\" Name=\"fraction\" format=\"appended\" offset=\"0\"/>\n"
             "      </PointData>\n"
             "    </Piece>\n"
             "  </ImageData>\n"
             "  <AppendedData encoding=\"raw\">\n"
             "   _",
             compressed ? " compressor=\"vtkZLibDataCompressor\"" : "", extent, centre[0], centre[1], centre[2],
             placement.voxelSize[0], placement.voxelSize[1], placement.voxelSize[2], extent, type);
    std::string header = text;
    if (!compressed) {
        // The block's length in bytes; compressed blocks carry their own table.
        for (int i = 0; i < 8; ++i) header += static_cast<char>((input.voxelBytes >> (8 * i)) & 0xFF);
    }
    return header;
}

std::string vtiTrailer(const HeaderInput&) {
    return "\n  </AppendedData>\n</VTKFile>\n";
}
