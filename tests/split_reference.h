// SPDX-License-Identifier: Apache-2.0
// An independent transcription of the midplane cuts on growable lists, for
// differential tests of the splitting code: no capacity, no shared code.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/types.h"

inline float& axisOf(Vec3& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// Cut at coordinate 1 along axis: low keeps its coordinates, high moves by -1.
inline void referenceSplit(const std::vector<Vec3>& input, int axis, std::vector<Vec3>* low,
                           std::vector<Vec3>* high) {
    low->clear();
    high->clear();
    if (input.empty()) return;
    const int others[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    Vec3 previous = input.back();
    for (Vec3 current : input) {
        const float b = axisOf(previous, axis), c = axisOf(current, axis);
        const bool previousLow = b < 1.0f, currentLow = c < 1.0f;
        if (previousLow != currentLow) {
            const float numerator = 1.0f - b;
            const float denominator = c - b;
            const float d = numerator / denominator;
            Vec3 crossing;
            for (int o : others[axis]) {
                const float difference = axisOf(current, o) - axisOf(previous, o);
                const float product = difference * d;
                axisOf(crossing, o) = product + axisOf(previous, o);
            }
            axisOf(crossing, axis) = 1.0f;
            low->push_back(crossing);
            high->push_back(crossing);
        }
        (currentLow ? low : high)->push_back(current);
        previous = current;
    }
    for (Vec3& v : *high) axisOf(v, axis) = axisOf(v, axis) - 1.0f;
}

// Doubling by the exponent, then x, y, z cuts; pieces by octant code.
inline std::vector<std::vector<Vec3>> referenceOctants(std::vector<Vec3> polygon) {
    for (Vec3& v : polygon) {
        for (int axis = 0; axis < 3; ++axis) {
            uint32_t bits;
            std::memcpy(&bits, &axisOf(v, axis), sizeof bits);
            bits += 0x00800000u;
            std::memcpy(&axisOf(v, axis), &bits, sizeof bits);
        }
    }
    std::vector<std::vector<Vec3>> x(2), y(4), pieces(8);
    referenceSplit(polygon, 0, &x[0], &x[1]);
    for (int bx = 0; bx < 2; ++bx) referenceSplit(x[bx], 1, &y[bx], &y[bx + 2]);
    for (int i = 0; i < 4; ++i) referenceSplit(y[i], 2, &pieces[i], &pieces[i + 4]);
    return pieces;
}
