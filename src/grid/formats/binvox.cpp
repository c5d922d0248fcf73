// binvox (ShapeNet's voxel files): a text header, then run-length pairs of
// (value, count) bytes over the voxels with y fastest, then z, then x. One
// bit per voxel, set where the fraction reaches the threshold. translate
// and scale place the cube: voxel i's centre is translate + (i + 1/2)
// scale / N, so the format knows only cubes of equal voxels.
#include <cstdio>

#include "grid/grid.h"

const char* binvoxRefusal(const Placement& placement, const VoxelFormat&) {
    const int32_t* n = placement.count;
    const double* h = placement.voxelSize;
    if (n[0] != n[1] || n[1] != n[2]) return "binvox holds only cubes (the same count of voxels along x, y and z)";
    if (h[0] != h[1] || h[1] != h[2]) return "binvox cannot describe voxels that are not cubes (one scale for all axes)";
    return nullptr;
}

std::string binvoxHeader(const HeaderInput& input) {
    const Placement& placement = input.placement;
    char text[512];
    snprintf(text, sizeof text, "#binvox 1\ndim %d %d %d\ntranslate %.17g %.17g %.17g\nscale %.17g\ndata\n",
             placement.count[0], placement.count[1], placement.count[2], placement.origin[0], placement.origin[1],
             placement.origin[2], placement.voxelSize[0] * placement.count[0]);
    return text;
}

std::string binvoxRuns(const unsigned char* mask, int32_t n) {
    std::string runs;
    const size_t side = static_cast<size_t>(n), plane = side * side;
    unsigned char value = mask[0] != 0;
    int count = 0;
    for (size_t x = 0; x < side; ++x) {
        for (size_t z = 0; z < side; ++z) {
            for (size_t y = 0; y < side; ++y) {
                const unsigned char bit = mask[x + y * side + z * plane] != 0;
                if (bit != value || count == 255) {
                    runs += static_cast<char>(value);
                    runs += static_cast<char>(count);
                    value = bit;
                    count = 0;
                }
                ++count;
            }
        }
    }
    runs += static_cast<char>(value);
    runs += static_cast<char>(count);
    return runs;
}
