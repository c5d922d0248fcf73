// SPDX-License-Identifier: Apache-2.0
// How two closed parts lie to each other. Their surfaces either meet
// (crossing), which only a test of the triangles themselves can tell for
// sure: a thin part may poke through another between any corners one
// samples. Surfaces that do not meet, or only touch from outside (parts
// stacked face to face), leave one part wholly inside the other or the two
// apart, and winding numbers say which.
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

Point crossOf(const Point& u, const Point& v) {
    return Point{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

double dotOf(const Point& u, const Point& v) {
    return u.x * v.x + u.y * v.y + u.z * v.z;
}

// Whether two triangles in one plane (normal n) have interiors apart: an
// edge of one has the other wholly on its far side, up to rounding.
bool planeInteriorsApart(const Point* a, const Point* b, const Point& n) {
    const int drop = std::fabs(n.x) >= std::fabs(n.y) && std::fabs(n.x) >= std::fabs(n.z) ? 0
                     : std::fabs(n.y) >= std::fabs(n.z)                                   ? 1
                                                                                           : 2;
    auto flat = [drop](const Point& p, double* u, double* v) {
        *u = drop == 0 ? p.y : p.x;
        *v = drop == 2 ? p.y : p.z;
    };
    const Point* pair[2] = {a, b};
    for (int side = 0; side < 2; ++side) {
        const Point* t = pair[side];
        const Point* other = pair[1 - side];
        for (int k = 0; k < 3; ++k) {
            double pu, pv, qu, qv, ru, rv;
            flat(t[k], &pu, &pv);
            flat(t[(k + 1) % 3], &qu, &qv);
            flat(t[(k + 2) % 3], &ru, &rv);
            const double eu = qu - pu, ev = qv - pv;
            const double length = std::sqrt(eu * eu + ev * ev);
            auto across = [&](double u, double v) { return eu * (v - pv) - ev * (u - pu); };
            const double own = across(ru, rv);
            bool beyond = own != 0.0;
            for (int m = 0; m < 3 && beyond; ++m) {
                double ou, ov;
                flat(other[m], &ou, &ov);
                const double d = across(ou, ov);
                const double tolerance = 1e-12 * length * std::sqrt((ou - pu) * (ou - pu) + (ov - pv) * (ov - pv));
                beyond = own > 0.0 ? d <= tolerance : d >= -tolerance;
            }
            if (beyond) return true;
        }
    }
    return false;
}

// How two triangles that meet do so. They touch when they lie in one plane
// facing opposite ways or with interiors apart, or when one lies on a side
// of the other's plane; otherwise each passes through the other.
bool trianglesTouch(const Point* a, const Point* b) {
    int above[2] = {0, 0}, below[2] = {0, 0};
    for (int k = 0; k < 3; ++k) {
        const int sb = orientation(a[0], a[1], a[2], b[k]), sa = orientation(b[0], b[1], b[2], a[k]);
        above[0] += sb > 0, below[0] += sb < 0;
        above[1] += sa > 0, below[1] += sa < 0;
    }
    if (above[0] + below[0] == 0 || above[1] + below[1] == 0) {
        const Point na = crossOf(minus(a[1], a[0]), minus(a[2], a[0]));
        const Point nb = crossOf(minus(b[1], b[0]), minus(b[2], b[0]));
        return dotOf(na, nb) < 0.0 || planeInteriorsApart(a, b, na);
    }
    return above[0] == 0 || below[0] == 0 || above[1] == 0 || below[1] == 0;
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

enum class Contact { none, touch, cross };

// Whether a triangle of part a meets one of part b, and whether any pair
// passes through each other: the triangles of each that reach the boxes'
// overlap listed in the cells of a grid over it, the pairs tested cell by
// cell.
Contact surfacesMeet(const VertexList& vertices, const TriangleList& triangles, const PartRange& a, const PartRange& b,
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
        if (candidates[part].empty()) return Contact::none;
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
    bool touched = false;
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
                if (!trianglesMeet(first, second, pad)) continue;
                if (!trianglesTouch(first, second)) return Contact::cross;
                touched = true;
            }
        }
    }
    return touched ? Contact::touch : Contact::none;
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

// Whether part p, whose surface only touches q's, reaches into q: a point
// just inside each of p's faces near the overlap (its middle and halfway to
// each corner) lies inside q. Also true when that would take more than a
// fair budget of work, which leaves the parts crossing.
bool reachesInto(const VertexList& vertices, const TriangleList& triangles, const PartRange& p, const PartRange& q,
                 const Bounds& overlap, double pad, double step) {
    Point corners[3];
    double volume = 0.0;
    std::vector<int32_t> near;
    for (int32_t t = p.first; t < p.first + p.count; ++t) {
        cornersOf(vertices, triangles.elements[t], corners);
        volume += dotOf(corners[0], crossOf(corners[1], corners[2]));
        if (boundsMeet(boundsOf(corners, 3), overlap, pad)) near.push_back(t);
    }
    constexpr double kBudget = 1 << 26;  // samples times q's faces
    if (4.0 * static_cast<double>(near.size()) * q.count > kBudget) return true;
    const double inward = volume < 0.0 ? 1.0 : -1.0;
    for (int32_t t : near) {
        cornersOf(vertices, triangles.elements[t], corners);
        const Point n = crossOf(minus(corners[1], corners[0]), minus(corners[2], corners[0]));
        const double length = lengthOf(n);
        if (length == 0.0) continue;
        const double scale = inward * step / length;
        const Point middle{(corners[0].x + corners[1].x + corners[2].x) / 3.0,
                           (corners[0].y + corners[1].y + corners[2].y) / 3.0,
                           (corners[0].z + corners[1].z + corners[2].z) / 3.0};
        for (int k = -1; k < 3; ++k) {
            Point at = k < 0 ? middle
                             : Point{(middle.x + corners[k].x) / 2.0, (middle.y + corners[k].y) / 2.0,
                                     (middle.z + corners[k].z) / 2.0};
            at = Point{at.x + n.x * scale, at.y + n.y * scale, at.z + n.z * scale};
            if (std::fabs(windingNumber(vertices, triangles, q, at)) > 0.5) return true;
        }
    }
    return false;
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
    const Contact contact = surfacesMeet(vertices, triangles, earlier, later, overlap, pad);
    if (contact == Contact::cross) return PartRelation::crossing;
    if (contact == Contact::touch) {
        // Surfaces that only touch leave the interiors apart unless one part
        // reaches into the other (one inside it, touching its faces).
        const double step = 1e-6 * extent;
        const bool into = reachesInto(vertices, triangles, earlier, later, overlap, pad, step) ||
                          reachesInto(vertices, triangles, later, earlier, overlap, pad, step);
        return into ? PartRelation::crossing : PartRelation::apart;
    }
    if (liesInside(vertices, triangles, later, laterBox, earlier, earlierBox)) return PartRelation::laterInside;
    if (liesInside(vertices, triangles, earlier, earlierBox, later, laterBox)) return PartRelation::earlierInside;
    return PartRelation::apart;
}
