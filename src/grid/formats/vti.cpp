// SPDX-License-Identifier: Apache-2.0
// VTK XML image data (.vti, ParaView's own): the voxels as point data named
// "fraction", one point per voxel centre, in an appended raw block after
// the XML (its length first, as a UInt64), or as zlib-compressed blocks.
// Several parts: a point-data array per part, each an appended block of its own.
#include <cstdio>
#include <string>
#include <vector>

#include "grid/grid.h"

std::string vtiHeader(const HeaderInput& input) {
    const Placement& placement = input.placement;
    const char* type = input.values.type == ValueType::u16   ? "UInt16"
                       : input.values.type == ValueType::f32 ? "Float32"
                                                             : "UInt8";
    const bool compressed = input.encoding == Encoding::zlibBlocks;
    double axes[3][3], centre[3], spacing[3], corner[3];
    gridAxes(placement, axes, centre);
    gridSpacingAndCorner(placement, spacing, corner);
    // A template's own axes: VTK's direction matrix, row by row, its
    // columns the axes' directions.
    char direction[512] = "";
    if (placement.oblique) {
        snprintf(direction, sizeof direction,
                 " Direction=\"%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\"", axes[0][0] / spacing[0],
                 axes[1][0] / spacing[1], axes[2][0] / spacing[2], axes[0][1] / spacing[0], axes[1][1] / spacing[1],
                 axes[2][1] / spacing[2], axes[0][2] / spacing[0], axes[1][2] / spacing[1], axes[2][2] / spacing[2]);
    }
    char extent[128];
    snprintf(extent, sizeof extent, "0 %d 0 %d 0 %d", placement.count[0] - 1, placement.count[1] - 1,
             placement.count[2] - 1);
    // One array "fraction"; several parts one array each, named after the
    // part, one after another in the appended block; labels "labels" and
    // the dominant share "fraction". The first is the active scalars.
    std::vector<std::string> names = {"fraction"};
    if (input.labels) {
        names = {"labels", "fraction"};
        names.resize(static_cast<size_t>(input.channels));
    } else if (input.channels > 1) {
        // Made unique as XML will hold them: control characters it cannot hold are '?'.
        std::vector<std::string> parts = input.partNames;
        parts.resize(static_cast<size_t>(input.channels));
        for (std::string& part : parts) {
            for (char& c : part) {
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
            }
        }
        names = uniquePartNames(parts);
    }
    const uint64_t channelBytes = input.voxelBytes / static_cast<uint64_t>(input.channels);
    std::string arrays;
    uint64_t offset = 0;
    for (size_t c = 0; c < names.size(); ++c) {
        arrays += std::string("        <DataArray type=\"") + type + "\" Name=\"" + xmlAttributeText(names[c]) +
                  "\" format=\"appended\" offset=\"" + std::to_string(offset) + "\"/>\n";
        // Raw: each array's length, then its bytes; compressed: its table and blocks.
        offset += c < input.arrayBytes.size() ? input.arrayBytes[c] : 8 + channelBytes;
    }
    char head[2048];
    snprintf(head, sizeof head,
             "<?xml version=\"1.0\"?>\n"
             "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\"%s>\n"
             "  <ImageData WholeExtent=\"%s\" Origin=\"%.17g %.17g %.17g\" Spacing=\"%.17g %.17g %.17g\"%s>\n"
             "    <Piece Extent=\"%s\">\n",
             compressed ? " compressor=\"vtkZLibDataCompressor\"" : "", extent, centre[0], centre[1], centre[2],
             spacing[0], spacing[1], spacing[2], direction, extent);
    const std::string text = std::string(head) + "      <PointData Scalars=\"" + xmlAttributeText(names[0]) +
                             "\">\n" + arrays +
                             "      </PointData>\n"
                             "    </Piece>\n"
                             "  </ImageData>\n"
                             "  <AppendedData encoding=\"raw\">\n"
                             "   _";
    std::string header = text;
    if (!compressed) {
        // The block's length in bytes; compressed blocks carry their own table.
        for (int i = 0; i < 8; ++i) header += static_cast<char>((channelBytes >> (8 * i)) & 0xFF);
    }
    return header;
}

std::string vtiTrailer(const HeaderInput&) {
    return "\n  </AppendedData>\n</VTKFile>\n";
}
