// SPDX-License-Identifier: Apache-2.0
// Several parts in one grid: each part's fractions, synthesised alone,
// combined voxel by voxel so that a later part holds what it overlaps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "grid/grid.h"
#include "platform/parallel.h"

namespace {

// Works on fractions stored part after part, one float per voxel, and turns them into the bytes of
// a grid. combineParts takes from each part, in place, what its holders cover; storeParts then
// writes one channel per part, or storeLabels one number per voxel with an optional fraction
// channel behind it. applyCrossedShares overwrites just the listed voxels in either layout, so
// storing the same voxels after it would undo its work. The parallel loops split the voxels into
// ranges, and no voxel reads another, so the ranges need no locks.
constexpr int64_t kMinimumRun = 1 << 16;

}  // namespace

void combineParts(int32_t threadCount, float* fractions, int32_t parts, int64_t voxels, const PartRelations& relations,
                  PartsOrder order) {
    // Only the holders that meet part c take from it, nearest first: apart ones cost nothing.
    const bool later = order == PartsOrder::later;
    std::vector<std::vector<int32_t>> meeting(static_cast<size_t>(parts));
    for (size_t i = 0; i < relations.pairs.size(); ++i) {
        // A pair packs two part numbers as c * parts + d: with 4 parts, 6 is c = 1, d = 2.
        const int32_t c = static_cast<int32_t>(relations.pairs[i] / parts), d = static_cast<int32_t>(relations.pairs[i] % parts);
        if (later) {
            meeting[static_cast<size_t>(c)].push_back(d);
        } else {
            meeting[static_cast<size_t>(d)].push_back(c);
        }
    }
    // Pairs in ascending order list the lower holders first; for them the nearest is the highest,
    // hence the reversal.
    if (!later) {
        for (std::vector<int32_t>& holders : meeting) std::reverse(holders.begin(), holders.end());
    }
    parallelFor(threadCount, voxels, kMinimumRun, 1 << 16, [&](int32_t, int64_t first, int64_t last) {
        for (int32_t k = 1; k < parts; ++k) {
            // Fractions change in place, so a part's holders must be finished before it reads
            // them: downward from parts - 2 when later parts hold, upward from 1 otherwise. The
            // part at the holding end keeps its fractions untouched.
            const int32_t c = later ? parts - 1 - k : k;
            const std::vector<int32_t>& holders = meeting[static_cast<size_t>(c)];
            if (holders.empty()) continue;
            float* own = fractions + c * voxels;
            for (int64_t v = first; v < last; ++v) {
                const float f = own[v];
                if (f == 0.0f) continue;
                // The holders' shares lie apart from each other: what they
                // hold of part c is their sum, and where a crossing holder
                // is whole, the sum is the whole voxel.
                float taken = 0.0f;
                for (int32_t h : holders) {
                    const float share = fractions[h * voxels + v];
                    switch (holderRelation(relations, order, c, h)) {
                        case PartRelation::apart: break;
                        case PartRelation::laterInside:
                        case PartRelation::crossing: taken = taken + share; break;
                        case PartRelation::earlierInside: taken = taken + f; break;
                    }
                }
                // With f = 0.75 and 0.5 taken, 0.25 stays. An earlierInside holder adds f itself,
                // which leaves nothing, and a not-a-number on either side fails the comparison and
                // gives 0.
                own[v] = taken < f ? f - taken : 0.0f;
            }
        }
    });
}

// The list must keep a voxel's entries next to each other and, for labels, in ascending part order
// without repeats, since one cursor walks them alongside the part numbers.
void applyCrossedShares(const std::vector<CrossedShare>& shares, int32_t parts, int64_t voxels,
                        const VoxelFormat& format, bool labels, bool withFraction, unsigned char* out,
                        int64_t channelPitch) {
    const int32_t size = valueBytes(format.type);
    const int64_t pitch = channelPitch > 0 ? channelPitch : voxels * size;
    for (size_t i = 0; i < shares.size();) {
        size_t end = i;
        while (end < shares.size() && shares[end].voxel == shares[i].voxel) ++end;
        const int64_t v = shares[i].voxel;
        if (!labels) {
            // Parts not listed for this voxel keep the bytes they already have in their channels.
            for (size_t j = i; j < end; ++j) {
                const StoredValue stored = storedValue(shares[j].share, format);
                memcpy(out + shares[j].part * pitch + v * size, stored.bytes, static_cast<size_t>(size));
            }
            i = end;
            continue;
        }
        // The dominant part as storeLabels finds it, the parts not listed empty.
        float sum = 0.0f;
        // Leaving out empty parts does not change the float sum, so the outside share comes out as
        // in storeLabels.
        for (size_t j = i; j < end; ++j) sum = sum + shares[j].share;
        int32_t label = 0;
        float best = 1.0f - sum;
        size_t next = i;
        for (int32_t c = 0; c < parts; ++c) {
            float share = 0.0f;
            if (next < end && shares[next].part == c) share = shares[next++].share;
            if (share > best) {
                best = share;
                label = c + 1;
            }
            // Once the list is used up the other shares are 0, which can beat only a negative
            // best.
            if (next == end && best >= 0.0f) break;
        }
        const StoredValue number = labelStoredValue(label, format);
        memcpy(out + v * size, number.bytes, static_cast<size_t>(size));
        if (withFraction) {
            const StoredValue stored = storedValue(best, format);
            memcpy(out + pitch + v * size, stored.bytes, static_cast<size_t>(size));
        }
        i = end;
    }
}

void storeParts(int32_t threadCount, const float* shares, int32_t parts, int64_t voxels, const VoxelFormat& format,
                unsigned char* out) {
    const int32_t size = valueBytes(format.type);
    parallelFor(threadCount, voxels, kMinimumRun, 1 << 16, [&](int32_t, int64_t first, int64_t last) {
        // An empty share is stored as zero bytes in every type: most of a
        // part's voxels are, and are cleared at once.
        for (int32_t c = 0; c < parts; ++c) {
            unsigned char* channel = out + c * voxels * size;
            // Clears only this range's bytes of the channel, as other threads may be writing the
            // rest.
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

// The number goes in unscaled, unlike a fraction: label 3 is byte 3, or 3.0 in f32. One- and
// two-byte types keep only the low bits, so the type must have room for the highest label;
// labelType picks one that does.
StoredValue labelStoredValue(int32_t label, const VoxelFormat& format) {
    StoredValue stored{{0, 0, 0, 0}, valueBytes(format.type)};
    const uint16_t number = static_cast<uint16_t>(label);
    if (stored.size == 1) {
        stored.bytes[0] = static_cast<unsigned char>(number);
    } else if (format.type == ValueType::f32) {
        const float whole = static_cast<float>(label);  // exact below 2^24
        memcpy(stored.bytes, &whole, 4);
    } else {
        memcpy(stored.bytes, &number, 2);
    }
    return stored;
}

// Labels run from 0 for outside to parts, so 255 parts just fill a byte and 256 need two.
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
            // What the parts leave over is the outside's share, and it competes as label 0. Shares
            // 0.3 and 0.5 leave 0.2: part 0 beats that, then part 1 wins with label 2.
            float best = 1.0f - sum;
            for (int32_t c = 0; c < parts; ++c) {
                const float share = shares[c * voxels + v];
                // Strictly greater, so a tie stays with the outside or the lower part: a lone
                // share of 0.5 gives label 0.
                if (share > best) {
                    best = share;
                    label = c + 1;
                }
            }
            const StoredValue number = labelStoredValue(label, format);
            memcpy(out + v * size, number.bytes, static_cast<size_t>(size));
            if (withFraction) {
                // The winner's share, which is the outside's own when the label is 0. It fills a
                // second channel after all the numbers, so out needs room for twice the voxels.
                const StoredValue stored = storedValue(best, format);
                memcpy(out + (voxels + v) * size, stored.bytes, static_cast<size_t>(size));
            }
        }
    });
}
