// SPDX-License-Identifier: Apache-2.0
// Several parts in one grid: each part's fractions, synthesised alone,
// combined voxel by voxel so that a later part holds what it overlaps.
#include <cstring>

#include "grid/grid.h"
#include "platform/parallel.h"

namespace {

constexpr int64_t kMinimumRun = 1 << 16;

}  // namespace

void combineParts(int32_t threadCount, float* fractions, int32_t parts, int64_t voxels,
                  const PartRelation* relations) {
    parallelFor(threadCount, voxels, kMinimumRun, 1 << 16, [&](int32_t, int64_t first, int64_t last) {
        for (int32_t c = parts - 2; c >= 0; --c) {
            float* own = fractions + c * voxels;
            for (int64_t v = first; v < last; ++v) {
                const float f = own[v];
                float taken = 0.0f;
                for (int32_t d = c + 1; d < parts; ++d) {
                    const float later = fractions[d * voxels + v];
                    switch (relations[c * parts + d]) {
                        case PartRelation::apart: break;
                        case PartRelation::laterInside: taken = taken + later; break;
                        case PartRelation::earlierInside: taken = taken + f; break;
                        case PartRelation::crossing: taken = taken + f * later; break;
                    }
                }
                own[v] = taken < f ? f - taken : 0.0f;
            }
        }
    });
}

void storeParts(int32_t threadCount, const float* shares, int32_t parts, int64_t voxels, const VoxelFormat& format,
                unsigned char* out) {
    const int32_t size = valueBytes(format.type);
    parallelFor(threadCount, voxels, kMinimumRun, 1 << 16, [&](int32_t, int64_t first, int64_t last) {
        for (int32_t c = 0; c < parts; ++c) {
            for (int64_t v = first; v < last; ++v) {
                const StoredValue stored = storedValue(shares[c * voxels + v], format);
                memcpy(out + (c * voxels + v) * size, stored.bytes, static_cast<size_t>(size));
            }
        }
    });
}

ValueType labelType(int32_t parts) {
    return parts <= 255 ? ValueType::u8 : ValueType::u16;
}

void storeLabels(int32_t threadCount, const float* shares, int32_t parts, int64_t voxels, bool withFraction,
                 const VoxelFormat& format, unsigned char* out) {
    const int32_t size = valueBytes(format.type);
    parallelFor(threadCount, voxels, kMinimumRun, 1 << 16, [&](int32_t, int64_t first, int64_t last) {
        for (int64_t v = first; v < last; ++v) {
            float sum = 0.0f;
            for (int32_t c = 0; c < parts; ++c) sum = sum + shares[c * voxels + v];
            int32_t label = 0;
            float best = 1.0f - sum;
            for (int32_t c = 0; c < parts; ++c) {
                const float share = shares[c * voxels + v];
                if (share > best) {
                    best = share;
                    label = c + 1;
                }
            }
            const uint16_t number = static_cast<uint16_t>(label);
            if (size == 1) {
                out[v] = static_cast<unsigned char>(number);
            } else {
                memcpy(out + v * size, &number, 2);
            }
            if (withFraction) {
                const StoredValue stored = storedValue(best, format);
                memcpy(out + (voxels + v) * size, stored.bytes, static_cast<size_t>(size));
            }
        }
    });
}
