// SPDX-License-Identifier: Apache-2.0
// How two closed parts lie to each other. Their surfaces either meet
// (crossing, touching included), which only a test of the triangles
// themselves can tell for sure: a thin part may poke through another
// between any corners one samples. Surfaces that do not meet leave one part
// wholly inside the other or the two apart, and one winding number says
// which.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"

namespace {

struct Point {
    double x, y, z;
};

Point pointOf(const Vec3& v) {
    return Point{v.x, v.y, v.z};
}

Point minus(const Point& a, const Point& b) {
    return Point{a.x - b.x, a.y - b.y, a.z - b.z};
}

double lengthOf(const Point& a) {
    return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
}

// The sign of the volume of the tetrahedron (a, b, c, d): -1, 0 or 1, 0
// when it is within far more than its rounding of zero (the corners are
// floats, their differences exact in double; the products are not), so
// that a touch or a near miss never reads as a clear side.
int orientation(const Point& a, const Point& b, const Point& c, const Point& d) {
    const Point u = minus(b, a), v = minus(c, a), w = minus(d, a);
    const double volume = u.x * (v.y * w.z - v.z * w.y) - u.y * (v.x * w.z - v.z * w.x) + u.z * (v.x * w.y - v.y * w.x);
    const double tolerance = 1e-12 * lengthOf(u) * lengthOf(v) * lengthOf(w);
    return volume > tolerance ? 1 : volume < -tolerance ? -1 : 0;
}

struct Bounds {
    Point lo, hi;
};

Bounds boundsOf(const Point* points, int count) {
    Bounds b{points[0], points[0]};
    for (int i = 1; i < count; ++i) {
        b.lo = Point{std::min(b.lo.x, points[i].x), std::min(b.lo.y, points[i].y), std::min(b.lo.z, points[i].z)};
        b.hi = Point{std::max(b.hi.x, points[i].x), std::max(b.hi.y, points[i].y), std::max(b.hi.z, points[i].z)};
    }
    return b;
}

// Whether two boxes meet once each is grown by pad.
bool boundsMeet(const Bounds& a, const Bounds& b, double pad) {
    return !(a.hi.x + pad < b.lo.x || b.hi.x + pad < a.lo.x || a.hi.y + pad < b.lo.y || b.hi.y + pad < a.lo.y ||
             a.hi.z + pad < b.lo.z || b.hi.z + pad < a.lo.z);
}

// Whether segment pq meets triangle abc. A segment in the triangle's plane
// is taken to meet it when their boxes do: parts whose faces lie in one
// plane touch, or nearly.
bool segmentMeetsTriangle(const Point& p, const Point& q, const Point* t, double pad) {
    const int sp = orientation(t[0], t[1], t[2], p), sq = orientation(t[0], t[1], t[2], q);
    if (sp != 0 && sp == sq) return false;
    if (sp == 0 && sq == 0) {
        const Point segment[2] = {p, q};
        return boundsMeet(boundsOf(segment, 2), boundsOf(t, 3), pad);
    }
    const int s0 = orientation(p, q, t[0], t[1]), s1 = orientation(p, q, t[1], t[2]), s2 = orientation(p, q, t[2], t[0]);
    const bool positive = s0 > 0 || s1 > 0 || s2 > 0, negative = s0 < 0 || s1 < 0 || s2 < 0;
    return !(positive && negative);
}

// Two triangles that meet have a point on an edge of one inside the other:
// the ends of the segment they share lie on their edges.
bool trianglesMeet(const Point* a, const Point* b, double pad) {
    if (!boundsMeet(boundsOf(a, 3), boundsOf(b, 3), pad)) return false;
    for (int k = 0; k < 3; ++k) {
        if (segmentMeetsTriangle(a[k], a[(k + 1) % 3], b, pad)) return true;
        if (segmentMeetsTriangle(b[k], b[(k + 1) % 3], a, pad)) return true;
    }
    return false;
}

void cornersOf(const VertexList& vertices, const Triangle& face, Point* corners) {
    corners[0] = pointOf(vertices.elements[face.i0]);
    corners[1] = pointOf(vertices.elements[face.i1]);
    corners[2] = pointOf(vertices.elements[face.i2]);
}

// The cells of a grid over a box, each listing the triangles of two parts
// whose boxes meet it (cell c's at entries[start[c], start[c + 1])).
struct TriangleGrid {
    Bounds box;
    int32_t side = 1;
    double cell[3] = {1, 1, 1};
    std::vector<int64_t> start;
    std::vector<int32_t> entries;
};

// The cells a box covers along an axis, clamped to the grid: [first, last].
void cellSpan(const TriangleGrid& grid, double lo, double hi, double origin, double cell, int32_t* first, int32_t* last) {
    const double a = std::floor((lo - origin) / cell), b = std::floor((hi - origin) / cell);
    *first = static_cast<int32_t>(std::max(0.0, std::min(static_cast<double>(grid.side - 1), a)));
    *last = static_cast<int32_t>(std::max(0.0, std::min(static_cast<double>(grid.side - 1), b)));
}

// Calls visit(cell) for each cell that a triangle's box b (grown by pad) meets.
template <typename Visit>
void forCellsOf(const TriangleGrid& grid, const Bounds& b, double pad, Visit visit) {
    int32_t first[3], last[3];
    cellSpan(grid, b.lo.x - pad, b.hi.x + pad, grid.box.lo.x, grid.cell[0], &first[0], &last[0]);
    cellSpan(grid, b.lo.y - pad, b.hi.y + pad, grid.box.lo.y, grid.cell[1], &first[1], &last[1]);
    cellSpan(grid, b.lo.z - pad, b.hi.z + pad, grid.box.lo.z, grid.cell[2], &first[2], &last[2]);
    for (int32_t z = first[2]; z <= last[2]; ++z)
        for (int32_t y = first[1]; y <= last[1]; ++y)
            for (int32_t x = first[0]; x <= last[0]; ++x) visit((int64_t{z} * grid.side + y) * grid.side + x);
}

// A triangle whose box meets the overlap of two parts' boxes.
struct Candidate {
    int32_t triangle;
    Bounds box;
};

// Whether a triangle of part a meets one of part b: the triangles of each
// that reach the boxes' overlap listed in the cells of a grid over it, the
// pairs tested cell by cell.
bool surfacesMeet(const VertexList& vertices, const TriangleList& triangles, const PartRange& a, const PartRange& b,
                  const Bounds& overlap, double pad) {
    std::vector<Candidate> candidates[2];
    const PartRange ranges[2] = {a, b};
    Point corners[3];
    for (int part = 0; part < 2; ++part) {
        for (int32_t t = ranges[part].first; t < ranges[part].first + ranges[part].count; ++t) {
            cornersOf(vertices, triangles.elements[t], corners);
            const Bounds box = boundsOf(corners, 3);
            if (boundsMeet(box, overlap, pad)) candidates[part].push_back(Candidate{t, box});
        }
        if (candidates[part].empty()) return false;
    }
    TriangleGrid grid;
    grid.box = overlap;
    const double cells = std::cbrt(0.5 * static_cast<double>(candidates[0].size() + candidates[1].size()));
    grid.side = static_cast<int32_t>(std::max(1.0, std::min(128.0, std::floor(cells))));
    const double extent[3] = {overlap.hi.x - overlap.lo.x, overlap.hi.y - overlap.lo.y, overlap.hi.z - overlap.lo.z};
    for (int axis = 0; axis < 3; ++axis) grid.cell[axis] = std::max(extent[axis], 1e-30) / grid.side;
    const int64_t cellCount = int64_t{grid.side} * grid.side * grid.side;
    grid.start.assign(static_cast<size_t>(cellCount + 1), 0);
    for (const std::vector<Candidate>& list : candidates) {
        for (const Candidate& c : list) forCellsOf(grid, c.box, pad, [&](int64_t cell) { ++grid.start[static_cast<size_t>(cell + 1)]; });
    }
    for (int64_t c = 0; c < cellCount; ++c) grid.start[static_cast<size_t>(c + 1)] += grid.start[static_cast<size_t>(c)];
    grid.entries.resize(static_cast<size_t>(grid.start[static_cast<size_t>(cellCount)]));
    std::vector<int64_t> next(grid.start.begin(), grid.start.end() - 1);
    // Part a's candidates as their numbers, b's after them: a's come first in each cell.
    const int32_t countA = static_cast<int32_t>(candidates[0].size());
    for (int part = 0; part < 2; ++part) {
        for (size_t i = 0; i < candidates[part].size(); ++i) {
            const int32_t number = part == 0 ? static_cast<int32_t>(i) : countA + static_cast<int32_t>(i);
            forCellsOf(grid, candidates[part][i].box, pad,
                       [&](int64_t cell) { grid.entries[static_cast<size_t>(next[static_cast<size_t>(cell)]++)] = number; });
        }
    }
    Point first[3], second[3];
    for (int64_t c = 0; c < cellCount; ++c) {
        const int64_t begin = grid.start[static_cast<size_t>(c)], end = grid.start[static_cast<size_t>(c + 1)];
        int64_t split = begin;
        while (split < end && grid.entries[static_cast<size_t>(split)] < countA) ++split;
        for (int64_t i = begin; i < split; ++i) {
            const Candidate& p = candidates[0][static_cast<size_t>(grid.entries[static_cast<size_t>(i)])];
            cornersOf(vertices, triangles.elements[p.triangle], first);
            for (int64_t j = split; j < end; ++j) {
                const Candidate& q = candidates[1][static_cast<size_t>(grid.entries[static_cast<size_t>(j)] - countA)];
                if (!boundsMeet(p.box, q.box, pad)) continue;
                cornersOf(vertices, triangles.elements[q.triangle], second);
                if (trianglesMeet(first, second, pad)) return true;
            }
        }
    }
    return false;
}

// The winding number of the closed surface of triangles [first, first + count)
// about p: the sum of the solid angles its faces subtend, over 4 pi.
double windingNumber(const VertexList& vertices, const TriangleList& triangles, const PartRange& range, const Point& p) {
    double total = 0.0;
    for (int32_t t = range.first; t < range.first + range.count; ++t) {
        Point d[3];
        cornersOf(vertices, triangles.elements[t], d);
        double length[3];
        for (int k = 0; k < 3; ++k) {
            d[k] = minus(d[k], p);
            length[k] = lengthOf(d[k]);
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

bool boxesMeet(const Box& a, const Box& b) {
    return !(a.max.x < b.min.x || b.max.x < a.min.x || a.max.y < b.min.y || b.max.y < a.min.y ||
             a.max.z < b.min.z || b.max.z < a.min.z);
}

bool boxHolds(const Box& outer, const Box& inner) {
    return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y && outer.min.z <= inner.min.z &&
           inner.max.x <= outer.max.x && inner.max.y <= outer.max.y && inner.max.z <= outer.max.z;
}

// Whether part inner, whose surface does not meet outer's, lies inside it.
bool liesInside(const VertexList& vertices, const TriangleList& triangles, const PartRange& inner, const Box& innerBox,
                const PartRange& outer, const Box& outerBox) {
    if (!boxHolds(outerBox, innerBox)) return false;
    const Point corner = pointOf(vertices.elements[triangles.elements[inner.first].i0]);
    return std::fabs(windingNumber(vertices, triangles, outer, corner)) > 0.5;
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
    // Near misses count as meeting: a hair's width of the scene.
    const double extent = std::max({earlierBox.max.x - earlierBox.min.x, earlierBox.max.y - earlierBox.min.y,
                                    earlierBox.max.z - earlierBox.min.z, laterBox.max.x - laterBox.min.x,
                                    laterBox.max.y - laterBox.min.y, laterBox.max.z - laterBox.min.z});
    const double pad = 1e-9 * extent;
    const Bounds overlap{Point{std::max(earlierBox.min.x, laterBox.min.x) - pad, std::max(earlierBox.min.y, laterBox.min.y) - pad,
                               std::max(earlierBox.min.z, laterBox.min.z) - pad},
                         Point{std::min(earlierBox.max.x, laterBox.max.x) + pad, std::min(earlierBox.max.y, laterBox.max.y) + pad,
                               std::min(earlierBox.max.z, laterBox.max.z) + pad}};
    if (surfacesMeet(vertices, triangles, earlier, later, overlap, pad)) return PartRelation::crossing;
    if (liesInside(vertices, triangles, later, laterBox, earlier, earlierBox)) return PartRelation::laterInside;
    if (liesInside(vertices, triangles, earlier, earlierBox, later, laterBox)) return PartRelation::earlierInside;
    return PartRelation::apart;
}
