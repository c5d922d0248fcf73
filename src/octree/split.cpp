// SPDX-License-Identifier: Apache-2.0
// Cutting polygon pieces at a cell's midplanes.
#include <cstring>

#include "octree/octree.h"

const int otherAxes[3][2] = {{1, 2}, {0, 2}, {0, 1}};

namespace {

inline float& coord(Vec3& v, int axis) {
    return reinterpret_cast<float*>(&v)[axis];
}

inline float coord(const Vec3& v, int axis) {
    return reinterpret_cast<const float*>(&v)[axis];
}

// Appends v unless the record is full (then the overflow is noted).
inline void append(std::atomic<bool>* overflowed, Vec3* vertices, int* count, const Vec3& v) {
    if (*count < kPolygonCapacity) {
        vertices[(*count)++] = v;
    } else {
        *overflowed = true;
    }
}

// The pass of splitPolygonAtPlane for one axis. A vertex bound for high is
// moved by -1 as it is stored, the same subtraction as after the pass; a
// crossing point stores 0 there, which is 1 - 1 exactly.
template <int axis>
void splitAtPlane(std::atomic<bool>* overflowed, const Polygon& input, Polygon* low, Polygon* high) {
    constexpr int o0 = axis == 0 ? 1 : 0;
    constexpr int o1 = axis == 2 ? 1 : 2;
    int lowCount = 0, highCount = 0;
    const int n = input.count;
    if (n > 0) {
        const Vec3* previous = &input.vertices[n - 1];
        float b = coord(*previous, axis);
        bool previousLow = b < 1.0f;
        for (int i = 0; i < n; ++i) {
            const Vec3& current = input.vertices[i];
            const float c = coord(current, axis);
            const bool currentLow = c < 1.0f;
            if (previousLow != currentLow) {
                const float d = (1.0f - b) / (c - b);
                Vec3 crossing;
                coord(crossing, o0) = (coord(current, o0) - coord(*previous, o0)) * d + coord(*previous, o0);
                coord(crossing, o1) = (coord(current, o1) - coord(*previous, o1)) * d + coord(*previous, o1);
                coord(crossing, axis) = 1.0f;
                append(overflowed, low->vertices, &lowCount, crossing);
                coord(crossing, axis) = 0.0f;
                append(overflowed, high->vertices, &highCount, crossing);
            }
            if (currentLow) {
                append(overflowed, low->vertices, &lowCount, current);
            } else {
                Vec3 moved = current;
                coord(moved, axis) = c - 1.0f;
                append(overflowed, high->vertices, &highCount, moved);
            }
            previous = &current;
            b = c;
            previousLow = currentLow;
        }
    }
    low->count = lowCount;
    high->count = highCount;
}

}  // namespace

void splitPolygonAtPlane(Context* context, const Polygon& input, int axis, Polygon* low, Polygon* high) {
    switch (axis) {
        case 0: splitAtPlane<0>(&context->polygonOverflowed, input, low, high); break;
        case 1: splitAtPlane<1>(&context->polygonOverflowed, input, low, high); break;
        default: splitAtPlane<2>(&context->polygonOverflowed, input, low, high); break;
    }
}

void splitPolygonIntoOctants(Context* context, Polygon* polygon, OctantPieces* pieces) {
    // Adding 1 to the biased exponent doubles every normal float exactly,
    // and 0 becomes the smallest normal, which stays below the midplane.
    uint32_t bits[3 * kPolygonCapacity];
    const size_t bytes = sizeof(Vec3) * static_cast<size_t>(polygon->count);
    memcpy(bits, polygon->vertices, bytes);
    for (int i = 0; i < 3 * polygon->count; ++i) bits[i] += 0x00800000u;
    memcpy(polygon->vertices, bits, bytes);
    Polygon xPieces[2];
    Polygon yPieces[4];
    splitAtPlane<0>(&context->polygonOverflowed, *polygon, &xPieces[0], &xPieces[1]);
    for (int bx = 0; bx < 2; ++bx) {
        if (xPieces[bx].count == 0) {
            yPieces[bx].count = 0;
            yPieces[bx + 2].count = 0;
            continue;
        }
        splitAtPlane<1>(&context->polygonOverflowed, xPieces[bx], &yPieces[bx], &yPieces[bx + 2]);
    }
    for (int i = 0; i < 4; ++i) {
        if (yPieces[i].count == 0) {
            pieces->piece[i].count = 0;
            pieces->piece[i + 4].count = 0;
            continue;
        }
        splitAtPlane<2>(&context->polygonOverflowed, yPieces[i], &pieces->piece[i], &pieces->piece[i + 4]);
    }
}
