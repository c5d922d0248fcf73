// SPDX-License-Identifier: Apache-2.0
// A pyramid of several parts: each coarser level's shares the means of the
// finer level's. A part's share of a coarse voxel is the sum of its shares
// of the voxels it holds, over eight, so the mean is as exact as they are;
// applying the later-holds rule to the coarse cells' own fractions would
// not be (it is not linear where parts meet).
#include <algorithm>
#include <cstring>
#include <vector>

#include "grid/grid.h"
#include "platform/parallel.h"

void coarserShares(int32_t threadCount, const float* shares, int32_t channels, const int32_t count[3], float* coarser) {
    int32_t half[3];
    for (int axis = 0; axis < 3; ++axis) half[axis] = (count[axis] + 1) / 2;
    const int64_t finePlane = static_cast<int64_t>(count[0]) * count[1];
    const int64_t fineChannel = finePlane * count[2];
    const int64_t coarsePlane = static_cast<int64_t>(half[0]) * half[1];
    const int64_t planes = static_cast<int64_t>(half[2]) * channels;
    // Past the far side along y or z a row of zeros; along x the last voxel alone.
    const std::vector<float> zeros(static_cast<size_t>(count[0]) + 1, 0.0f);
    parallelFor(threadCount, planes, 1, 1 << 16, [&](int32_t, int64_t first, int64_t last) {
        for (int64_t plane = first; plane < last; ++plane) {
            const int64_t c = plane / half[2];
            const int32_t z = static_cast<int32_t>(plane % half[2]);
            const float* fine = shares + c * fineChannel;
            float* out = coarser + c * coarsePlane * half[2] + z * coarsePlane;
            for (int32_t y = 0; y < half[1]; ++y) {
                // The four fine rows in octant order: (y, z), (y + 1, z), (y, z + 1), (y + 1, z + 1).
                const float* rows[4];
                for (int r = 0; r < 4; ++r) {
                    const int32_t fy = 2 * y + (r & 1), fz = 2 * z + (r >> 1);
                    rows[r] = fy < count[1] && fz < count[2] ? fine + fz * finePlane + static_cast<int64_t>(fy) * count[0]
                                                             : zeros.data();
                }
                float* row = out + static_cast<int64_t>(y) * half[0];
                const int32_t pairs = count[0] / 2;
                for (int32_t x = 0; x < pairs; ++x) {
                    float sum = 0.0f;
                    for (int r = 0; r < 4; ++r) sum = (sum + rows[r][2 * x]) + rows[r][2 * x + 1];
                    row[x] = sum * 0.125f;
                }
                if (pairs < half[0]) {
                    float sum = 0.0f;
                    for (int r = 0; r < 4; ++r) sum = sum + rows[r][2 * pairs];
                    row[pairs] = sum * 0.125f;
                }
            }
        }
    });
}

void cropShares(const float* shares, int32_t channels, const int32_t count[3], const int32_t kept[3], float* out) {
    const int64_t plane = static_cast<int64_t>(count[0]) * count[1];
    for (int32_t c = 0; c < channels; ++c) {
        const float* from = shares + c * plane * count[2];
        for (int32_t z = 0; z < kept[2]; ++z) {
            for (int32_t y = 0; y < kept[1]; ++y) {
                memcpy(out, from + z * plane + static_cast<int64_t>(y) * count[0], static_cast<size_t>(kept[0]) * 4);
                out += kept[0];
            }
        }
    }
}
