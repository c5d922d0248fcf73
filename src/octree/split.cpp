// Cutting polygon pieces at a cell's midplanes.
#include <cstring>

#include "octree/octree.h"

const int otherAxes[3][2] = {{1, 2}, {0, 2}, {0, 1}};
std::atomic<bool> polygonOverflowed{false};

namespace {

inline float& coord(Vec3& v, int axis) {
    return reinterpret_cast<float*>(&v)[axis];
}

inline float coord(const Vec3& v, int axis) {
    return reinterpret_cast<const float*>(&v)[axis];
}

// The bound check is the one thing that keeps a pathological run of
// coincident crossings from writing past the record.
inline void push(Polygon* polygon, const Vec3& v) {
    if (polygon->count < kPolygonCapacity) {
        polygon->vertices[polygon->count++] = v;
    } else {
        polygonOverflowed = true;
    }
}

// Adds 1 to the biased exponent: an exact doubling of every normal float,
// and 0 becomes the smallest normal, which stays below the midplane.
inline void doubleInPlace(float* value) {
    uint32_t bits;
    memcpy(&bits, value, sizeof bits);
    bits += 0x00800000u;
    memcpy(value, &bits, sizeof bits);
}

}  // namespace

void splitPolygonAtPlane(const Polygon& input, int axis, Polygon* low, Polygon* high) {
    low->count = 0;
    high->count = 0;
    if (input.count <= 0) return;
    const int o0 = otherAxes[axis][0];
    const int o1 = otherAxes[axis][1];
    const Vec3* previous = &input.vertices[input.count - 1];
    float b = coord(*previous, axis);
    bool previousLow = b < 1.0f;
    for (int i = 0; i < input.count; ++i) {
        const Vec3& current = input.vertices[i];
        float c = coord(current, axis);
        bool currentLow = c < 1.0f;
        if (previousLow != currentLow) {
            float d = (1.0f - b) / (c - b);
            Vec3 crossing;
            coord(crossing, o0) = (coord(current, o0) - coord(*previous, o0)) * d + coord(*previous, o0);
            coord(crossing, o1) = (coord(current, o1) - coord(*previous, o1)) * d + coord(*previous, o1);
            coord(crossing, axis) = 1.0f;
            push(low, crossing);
            push(high, crossing);
        }
        push(currentLow ? low : high, current);
        previous = &current;
        b = c;
        previousLow = currentLow;
    }
    for (int i = 0; i < high->count; ++i) coord(high->vertices[i], axis) -= 1.0f;
}

void splitPolygonIntoOctants(Polygon* polygon, OctantPieces* pieces) {
    float* value = &polygon->vertices[0].x;
    for (int i = 0; i < 3 * polygon->count; ++i) doubleInPlace(&value[i]);
    Polygon xPieces[2];
    Polygon yPieces[4];
    splitPolygonAtPlane(*polygon, 0, &xPieces[0], &xPieces[1]);
    for (int bx = 0; bx < 2; ++bx) {
        if (xPieces[bx].count == 0) {
            yPieces[bx].count = 0;
            yPieces[bx + 2].count = 0;
            continue;
        }
        splitPolygonAtPlane(xPieces[bx], 1, &yPieces[bx], &yPieces[bx + 2]);
    }
    for (int i = 0; i < 4; ++i) {
        if (yPieces[i].count == 0) {
            pieces->piece[i].count = 0;
            pieces->piece[i + 4].count = 0;
            continue;
        }
        splitPolygonAtPlane(yPieces[i], 2, &pieces->piece[i], &pieces->piece[i + 4]);
    }
}
