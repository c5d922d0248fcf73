// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a --like template (NRRD, MetaImage, VTK image, NIfTI-1,
// gzipped NIfTI, whichever the bytes say): read or refused, and a grid read
// is one a run can be placed on: counts from 1 to the widest side, finite
// voxel sizes and origin, axes that span a volume.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/placement.h"
#include "grid/grid.h"
#include "platform/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Messages kept in a report of each input's own, not printed.
    Report quiet;
    Report* const outer = bindReport(&quiet);
    Placement grid;
    const bool read = readGridTemplateBytes("fuzz.nrrd", data, size, &grid);
    bindReport(outer);
    if (!read) {
        if (quiet.message.empty()) abort();  // a refusal says why
        return 0;
    }
    double axes[3][3], centre[3];
    gridAxes(grid, axes, centre);
    for (int a = 0; a < 3; ++a) {
        if (grid.count[a] < 1 || grid.count[a] > kMaxGridSide) abort();
        if (!(grid.voxelSize[a] > 0.0) || !std::isfinite(grid.voxelSize[a]) || !std::isfinite(grid.origin[a])) abort();
        if (!std::isfinite(centre[a])) abort();
        for (int b = 0; b < 3; ++b) {
            if (!std::isfinite(axes[a][b])) abort();
        }
    }
    const double volume = axesDeterminant(axes);
    if (!std::isfinite(volume) || volume == 0.0) abort();
    return 0;
}
