// SPDX-License-Identifier: Apache-2.0
// Several parts in one grid: each part's fractions, synthesised alone,
// combined voxel by voxel so that a later part holds what it overlaps.
#include <cmath>
#include <cstring>
#include <vector>

#include "grid/grid.h"
#include "platform/parallel.h"

namespace {

constexpr int64_t kMinimumRun = 1 << 16;

}  // namespace

void combineParts(int32_t threadCount, float* fractions, int32_t parts, int64_t voxels,
                  const PartRelation* relations) {
    // Only the later parts that meet part c take from it: apart ones cost nothing.
    std::vector<std::vector<int32_t>> meeting(static_cast<size_t>(parts));
    for (int32_t c = 0; c < parts; ++c) {
        for (int32_t d = c + 1; d < parts; ++d) {
            if (relations[c * parts + d] != PartRelation::apart) meeting[static_cast<size_t>(c)].push_back(d);
        }
    }
    parallelFor(threadCount, voxels, kMinimumRun, 1 << 16, [&](int32_t, int64_t first, int64_t last) {
        for (int32_t c = parts - 2; c >= 0; --c) {
            const std::vector<int32_t>& later = meeting[static_cast<size_t>(c)];
            if (later.empty()) continue;
            float* own = fractions + c * voxels;
            for (int64_t v = first; v < last; ++v) {
                const float f = own[v];
                if (f == 0.0f) continue;
                float taken = 0.0f;
                for (int32_t d : later) {
                    const float share = fractions[d * voxels + v];
                    switch (relations[c * parts + d]) {
                        case PartRelation::apart: break;
                        case PartRelation::laterInside: taken = taken + share; break;
                        case PartRelation::earlierInside: taken = taken + f; break;
                        case PartRelation::crossing: taken = taken + f * share; break;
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
        // An empty share is stored as zero bytes in every type: most of a
        // part's voxels are, and are cleared at once.
        for (int32_t c = 0; c < parts; ++c) {
            unsigned char* channel = out + c * voxels * size;
            memset(channel + first * size, 0, static_cast<size_t>((last - first) * size));
            const float* own = shares + c * voxels;
            for (int64_t v = first; v < last; ++v) {
                // Negative, not a number or +0 store as zeros; -0 keeps its sign in f32.
                const float x = own[v];
                if (!(x >= 0.0f) || (x == 0.0f && !std::signbit(x))) continue;
                const StoredValue stored = storedValue(own[v], format);
                memcpy(channel + v * size, stored.bytes, static_cast<size_t>(size));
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
            } else if (format.type == ValueType::f32) {
                const float whole = static_cast<float>(label);  // exact below 2^24
                memcpy(out + v * size, &whole, 4);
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
