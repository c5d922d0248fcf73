// SPDX-License-Identifier: Apache-2.0
// How two closed parts lie to each other, from winding numbers of a few of
// each one's corners about the other: the combination of their fractions
// is exact for parts apart or nested, and an estimate where surfaces cross.
#include <cmath>
#include <cstdint>

#include "mesh/mesh.h"

namespace {

// Corners of a part tested against the other: spread evenly over its triangles.
constexpr int32_t kSampledCorners = 64;

struct Point {
    double x, y, z;
};

Point pointOf(const Vec3& v) {
    return Point{v.x, v.y, v.z};
}

// The winding number of the closed surface of triangles [first, first + count)
// about p: the sum of the solid angles its faces subtend, over 4 pi.
double windingNumber(const VertexList& vertices, const TriangleList& triangles, int32_t first, int32_t count,
                     const Point& p) {
    double total = 0.0;
    for (int32_t t = first; t < first + count; ++t) {
        const Triangle& face = triangles.elements[t];
        const int32_t corners[3] = {face.i0, face.i1, face.i2};
        Point d[3];
        double length[3];
        for (int k = 0; k < 3; ++k) {
            const Point q = pointOf(vertices.elements[corners[k]]);
            d[k] = Point{q.x - p.x, q.y - p.y, q.z - p.z};
            length[k] = std::sqrt(d[k].x * d[k].x + d[k].y * d[k].y + d[k].z * d[k].z);
        }
        if (length[0] == 0.0 || length[1] == 0.0 || length[2] == 0.0) return 0.5;  // on the surface
        const double triple = d[0].x * (d[1].y * d[2].z - d[1].z * d[2].y) -
                              d[0].y * (d[1].x * d[2].z - d[1].z * d[2].x) +
                              d[0].z * (d[1].x * d[2].y - d[1].y * d[2].x);
        const double dot01 = d[0].x * d[1].x + d[0].y * d[1].y + d[0].z * d[1].z;
        const double dot12 = d[1].x * d[2].x + d[1].y * d[2].y + d[1].z * d[2].z;
        const double dot20 = d[2].x * d[0].x + d[2].y * d[0].y + d[2].z * d[0].z;
        const double below = length[0] * length[1] * length[2] + dot01 * length[2] + dot12 * length[0] +
                             dot20 * length[1];
        total += 2.0 * std::atan2(triple, below);
    }
    return total / (4.0 * M_PI);
}

// Where the sampled corners of part a lie about part b: all inside, all
// outside, or some of each (corners on b's surface are not counted).
enum class Side { inside, outside, both, none };

Side sideOf(const VertexList& vertices, const TriangleList& triangles, const PartRange& a, const PartRange& b) {
    bool in = false, out = false;
    const int32_t step = a.count > kSampledCorners ? a.count / kSampledCorners : 1;
    for (int32_t t = a.first; t < a.first + a.count; t += step) {
        const Point p = pointOf(vertices.elements[triangles.elements[t].i0]);
        const double w = std::fabs(windingNumber(vertices, triangles, b.first, b.count, p));
        if (w > 0.75) in = true;
        else if (w < 0.25) out = true;
        if (in && out) return Side::both;
    }
    return in ? Side::inside : out ? Side::outside : Side::none;
}

bool boxesMeet(const Box& a, const Box& b) {
    return !(a.max.x < b.min.x || b.max.x < a.min.x || a.max.y < b.min.y || b.max.y < a.min.y ||
             a.max.z < b.min.z || b.max.z < a.min.z);
}

}  // namespace

Box partBox(const VertexList& vertices, const TriangleList& triangles, const PartRange& range) {
    Box box;
    clearBounds(&box);
    for (int32_t t = range.first; t < range.first + range.count; ++t) {
        const Triangle& face = triangles.elements[t];
        for (int32_t c : {face.i0, face.i1, face.i2}) growBounds(&box, vertices.elements[c]);
    }
    return box;
}

PartRelation partRelation(const VertexList& vertices, const TriangleList& triangles, const PartRange& earlier,
                          const PartRange& later, const Box& earlierBox, const Box& laterBox) {
    if (earlier.count == 0 || later.count == 0) return PartRelation::apart;
    if (!boxesMeet(earlierBox, laterBox)) return PartRelation::apart;
    const Side laterSide = sideOf(vertices, triangles, later, earlier);
    const Side earlierSide = sideOf(vertices, triangles, earlier, later);
    if (laterSide == Side::inside && earlierSide != Side::inside && earlierSide != Side::both) {
        return PartRelation::laterInside;
    }
    if (earlierSide == Side::inside && laterSide != Side::inside && laterSide != Side::both) {
        return PartRelation::earlierInside;
    }
    if ((laterSide == Side::outside || laterSide == Side::none) &&
        (earlierSide == Side::outside || earlierSide == Side::none)) {
        return PartRelation::apart;
    }
    return PartRelation::crossing;
}
