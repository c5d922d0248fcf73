// SPDX-License-Identifier: Apache-2.0
// MetaImage (ITK, 3D Slicer, VTK): a text header of "Key = value" lines,
// with the voxels in the same file (.mha) or in a .raw file beside it
// (.mhd). Offset is voxel (0, 0, 0)'s centre, ElementSpacing the voxel size.
#include <cstdio>
#include <cstring>

#include "grid/grid.h"

bool metaImageDataPath(const char* path, char* dataPath, size_t capacity) {
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const char* dot = strrchr(name, '.');
    const size_t stemLength = dot != nullptr && dot != name ? static_cast<size_t>(dot - path) : strlen(path);
    const int written = snprintf(dataPath, capacity, "%.*s.raw", static_cast<int>(stemLength), path);
    return written >= 0 && static_cast<size_t>(written) < capacity;
}

std::string metaImageHeader(const HeaderInput& input) {
    const Placement& placement = input.placement;
    const char* type = input.values.type == ValueType::u16   ? "MET_USHORT"
                       : input.values.type == ValueType::f32 ? "MET_FLOAT"
                                                             : "MET_UCHAR";
    // The axes' directions, three numbers an axis, as ITK reads them, and
    // their steps' lengths.
    double axes[3][3], centre[3], spacing[3], corner[3];
    gridAxes(placement, axes, centre);
    gridSpacingAndCorner(placement, spacing, corner);
    // ITK's coordinates are LPS: a grid placed on a NIfTI template has the
    // model's coordinates in NIfTI's RAS, so x and y turn round.
    bool aligned = !placement.oblique;
    if (placement.anatomy == Anatomy::ras) {
        for (int a = 0; a < 3; ++a) {
            for (int row = 0; row < 2; ++row) axes[a][row] = -axes[a][row] + 0.0;
        }
        for (int row = 0; row < 2; ++row) centre[row] = -centre[row] + 0.0;
        aligned = false;
    }
    char directions[512] = "1 0 0 0 1 0 0 0 1";
    char directions4[512] = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
    if (!aligned) {
        snprintf(directions, sizeof directions, "%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g",
                 axes[0][0] / spacing[0], axes[0][1] / spacing[0], axes[0][2] / spacing[0], axes[1][0] / spacing[1],
                 axes[1][1] / spacing[1], axes[1][2] / spacing[1], axes[2][0] / spacing[2], axes[2][1] / spacing[2],
                 axes[2][2] / spacing[2]);
    }
    char text[2048];
    if (input.channels > 1 && !aligned) {
        // The 3 x 3 directions in the fourth axis's identity.
        const double* d[3] = {axes[0], axes[1], axes[2]};
        snprintf(directions4, sizeof directions4, "%.17g %.17g %.17g 0 %.17g %.17g %.17g 0 %.17g %.17g %.17g 0 0 0 0 1",
                 d[0][0] / spacing[0], d[0][1] / spacing[0], d[0][2] / spacing[0], d[1][0] / spacing[1],
                 d[1][1] / spacing[1], d[1][2] / spacing[1], d[2][0] / spacing[2], d[2][1] / spacing[2],
                 d[2][2] / spacing[2]);
    }
    if (input.channels > 1) {
        // Parts: a fourth axis of one whole grid each.
        snprintf(text, sizeof text,
                 "ObjectType = Image\n"
                 "NDims = 4\n"
                 "BinaryData = True\n"
                 "BinaryDataByteOrderMSB = False\n"
                 "CompressedData = False\n"
                 "TransformMatrix = %s\n"
                 "Offset = %.17g %.17g %.17g 0\n"
                 "CenterOfRotation = 0 0 0 0\n"
                 "ElementSpacing = %.17g %.17g %.17g 1\n"
                 "DimSize = %d %d %d %d\n"
                 "ElementType = %s\n",
                 directions4, centre[0], centre[1], centre[2], spacing[0], spacing[1], spacing[2], placement.count[0],
                 placement.count[1], placement.count[2], input.channels, type);
        return std::string(text) + "ElementDataFile = " +
               (input.dataFileName.empty() ? "LOCAL" : input.dataFileName) + "\n";
    }
    snprintf(text, sizeof text,
             "ObjectType = Image\n"
             "NDims = 3\n"
             "BinaryData = True\n"
             "BinaryDataByteOrderMSB = False\n"
             "CompressedData = False\n"
             "TransformMatrix = %s\n"
             "Offset = %.17g %.17g %.17g\n"
             "CenterOfRotation = 0 0 0\n"
             "ElementSpacing = %.17g %.17g %.17g\n"
             "DimSize = %d %d %d\n"
             "ElementType = %s\n",
             directions, centre[0], centre[1], centre[2], spacing[0], spacing[1], spacing[2], placement.count[0],
             placement.count[1], placement.count[2], type);
    // The data file's line comes last: the voxels follow it (LOCAL).
    return std::string(text) + "ElementDataFile = " + (input.dataFileName.empty() ? "LOCAL" : input.dataFileName) +
           "\n";
}
