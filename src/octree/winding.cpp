// SPDX-License-Identifier: Apache-2.0
// Winding numbers of a surface that stays open, and the solid they decide.
// The generalized winding number at a point is the solid angle the surface
// subtends there over 4 pi: an integer off a closed surface, a smooth field
// across an opening. It is summed over a hierarchy of boxes of triangles:
// a box far enough from the point adds its dipole (the area-weighted
// normals summed, at their area-weighted centre), a near one its children,
// a leaf its triangles' exact solid angles.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "octree/octree.h"
#include "platform/parallel.h"
#include "platform/report.h"

namespace {

constexpr int32_t kLeafTriangles = 8;
// A box is far when the point lies beyond this many times its radius.
constexpr double kFar = 4.0;

struct Point {
    double x, y, z;
};

inline Point pointOf(const Vec3& v) {
    return Point{v.x, v.y, v.z};
}
inline Point minus(const Point& a, const Point& b) {
    return Point{a.x - b.x, a.y - b.y, a.z - b.z};
}
inline double dot(const Point& a, const Point& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Point cross(const Point& a, const Point& b) {
    return Point{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(const Point& a) {
    return std::sqrt(dot(a, a));
}

// The solid angle of triangle abc seen from p (signed by its turn).
double solidAngle(const Point& a0, const Point& b0, const Point& c0, const Point& p) {
    const Point a = minus(a0, p), b = minus(b0, p), c = minus(c0, p);
    const double la = length(a), lb = length(b), lc = length(c);
    const double numerator = dot(a, cross(b, c));
    const double denominator = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb;
    return 2.0 * std::atan2(numerator, denominator);
}

// Splits triangles [first, last) of order at the median of the longest
// axis of their centres, depth first; each node's dipole from its triangles.
int32_t buildNode(WindingHierarchy* hierarchy, std::vector<Point>& centres, int32_t first, int32_t last) {
    const int32_t index = static_cast<int32_t>(hierarchy->nodes.size());
    hierarchy->nodes.push_back(WindingNode{});
    WindingNode node;
    node.first = first;
    node.last = last;
    double low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    double area = 0.0;
    for (int32_t i = first; i < last; ++i) {
        const Triangle& t = hierarchy->triangles[hierarchy->order[static_cast<size_t>(i)]];
        const Point a = pointOf(hierarchy->positions[t.i0]), b = pointOf(hierarchy->positions[t.i1]),
                    c = pointOf(hierarchy->positions[t.i2]);
        const Point n = cross(minus(b, a), minus(c, a));  // twice the area, along the normal
        node.normal[0] += 0.5 * n.x;
        node.normal[1] += 0.5 * n.y;
        node.normal[2] += 0.5 * n.z;
        const double weight = 0.5 * length(n);
        area += weight;
        const Point& m = centres[static_cast<size_t>(i)];
        node.centre[0] += weight * m.x;
        node.centre[1] += weight * m.y;
        node.centre[2] += weight * m.z;
        for (const Point& v : {a, b, c}) {
            const double at[3] = {v.x, v.y, v.z};
            for (int axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], at[axis]);
                high[axis] = std::max(high[axis], at[axis]);
            }
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        node.centre[axis] = area > 0.0 ? node.centre[axis] / area : 0.5 * (low[axis] + high[axis]);
    }
    // The radius about the centre: the farthest corner of the box.
    double radius = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
        double d = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            const double at = (corner >> axis & 1) ? high[axis] : low[axis];
            d += (at - node.centre[axis]) * (at - node.centre[axis]);
        }
        radius = std::max(radius, std::sqrt(d));
    }
    node.radius = radius;
    if (last - first > kLeafTriangles) {
        int axis = 0;
        for (int a = 1; a < 3; ++a) {
            if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
        }
        const int32_t middle = first + (last - first) / 2;
        std::vector<int32_t>& order = hierarchy->order;
        // The centres move with their triangles: sort both by the axis.
        std::vector<std::pair<double, int32_t>> keyed;
        keyed.reserve(static_cast<size_t>(last - first));
        for (int32_t i = first; i < last; ++i) {
            const Point& m = centres[static_cast<size_t>(i)];
            keyed.push_back({axis == 0 ? m.x : axis == 1 ? m.y : m.z, order[static_cast<size_t>(i)]});
        }
        std::nth_element(keyed.begin(), keyed.begin() + (middle - first), keyed.end());
        for (int32_t i = first; i < last; ++i) {
            order[static_cast<size_t>(i)] = keyed[static_cast<size_t>(i - first)].second;
            const Triangle& t = hierarchy->triangles[order[static_cast<size_t>(i)]];
            const Point a = pointOf(hierarchy->positions[t.i0]), b = pointOf(hierarchy->positions[t.i1]),
                        c = pointOf(hierarchy->positions[t.i2]);
            centres[static_cast<size_t>(i)] = Point{(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
        }
        node.children[0] = buildNode(hierarchy, centres, first, middle);
        node.children[1] = buildNode(hierarchy, centres, middle, last);
    }
    hierarchy->nodes[static_cast<size_t>(index)] = node;
    return index;
}

double windingFrom(const WindingHierarchy& hierarchy, int32_t index, const Point& p) {
    const WindingNode& node = hierarchy.nodes[static_cast<size_t>(index)];
    const Point centre{node.centre[0], node.centre[1], node.centre[2]};
    const Point d = minus(centre, p);
    const double distance = length(d);
    if (distance > kFar * node.radius && distance > 0.0) {
        // The dipole: the normals' sum seen from p.
        return (d.x * node.normal[0] + d.y * node.normal[1] + d.z * node.normal[2]) / (distance * distance * distance);
    }
    if (node.children[0] >= 0) {
        return windingFrom(hierarchy, node.children[0], p) + windingFrom(hierarchy, node.children[1], p);
    }
    double sum = 0.0;
    for (int32_t i = node.first; i < node.last; ++i) {
        const Triangle& t = hierarchy.triangles[hierarchy.order[static_cast<size_t>(i)]];
        sum += solidAngle(pointOf(hierarchy.positions[t.i0]), pointOf(hierarchy.positions[t.i1]),
                          pointOf(hierarchy.positions[t.i2]), p);
    }
    return sum;
}


// A cell to decide: a uniform one (by its centre) or a voxel of a leaf the
// cones cross (by 27 points in it), with its value in the tree.
struct Question {
    int32_t level;
    uint32_t x, y, z;
    float value;
    bool voxel;
    double answer;  // the value the winding numbers give it
};

struct Settling {
    Context* context;
    const WindingHierarchy* surface;
    const std::vector<uint64_t>* coneLeaves;  // leaf cells the cones cross, as level-leafLevel codes
    int32_t first[3], end[3];                 // the box of voxels to settle
    std::vector<Question> questions;
};

// Answers questions [first, last): cells by the side of their centre,
// voxels by the share of 27 points at least 1/2.
void answer(const Settling* job, Question* first, Question* last) {
    for (Question* q = first; q < last; ++q) {
        const double side = std::ldexp(1.0, -q->level);
        if (!q->voxel) {
            q->answer = windingNumber(*job->surface, (q->x + 0.5) * side, (q->y + 0.5) * side, (q->z + 0.5) * side) >= 0.5
                            ? 1.0
                            : 0.0;
            continue;
        }
        int inside = 0;
        for (int s = 0; s < 27; ++s) {
            const double px = (q->x + (s % 3 + 0.5) / 3) * side, py = (q->y + (s / 3 % 3 + 0.5) / 3) * side,
                         pz = (q->z + (s / 9 + 0.5) / 3) * side;
            inside += windingNumber(*job->surface, px, py, pz) >= 0.5 ? 1 : 0;
        }
        q->answer = inside / 27.0;
    }
}

inline uint64_t codeOf(uint32_t x, uint32_t y, uint32_t z, int32_t levels) {
    uint64_t code = 0;
    for (int32_t b = levels - 1; b >= 0; --b) {
        code = code << 3 | ((x >> b) & 1u) | (((y >> b) & 1u) << 1) | (((z >> b) & 1u) << 2);
    }
    return code;
}

// The cells of a level whose voxels meet the box.
inline bool meetsBox(const Settling& job, int32_t level, uint32_t x, uint32_t y, uint32_t z) {
    const int32_t shift = job.context->leafLevel + 1 - level;
    const int64_t at[3] = {static_cast<int64_t>(x) << shift, static_cast<int64_t>(y) << shift,
                           static_cast<int64_t>(z) << shift};
    const int64_t side = int64_t{1} << shift;
    for (int axis = 0; axis < 3; ++axis) {
        if (at[axis] >= job.end[axis] || at[axis] + side <= job.first[axis]) return false;
    }
    return true;
}

// Walks the tree in the box: a uniform cell takes the side of the winding
// number at its centre, a voxel the cones cross the share of 27 points in it
// where the winding number is at least 1/2.
void settle(Settling* job, const OctreeNode& node, float average, int32_t level, uint32_t x, uint32_t y, uint32_t z) {
    Context* context = job->context;
    float values[8];
    childValues(average, node.coefficients, values);
    for (int i = 0; i < 8; ++i) {
        const uint32_t cx = 2 * x + (i & 1), cy = 2 * y + ((i >> 1) & 1), cz = 2 * z + ((i >> 2) & 1);
        if (!meetsBox(*job, level + 1, cx, cy, cz)) continue;
        const NodeRef ref = node.children[i];
        if (ref == 0) {
            job->questions.push_back(Question{level + 1, cx, cy, cz, values[i], false, 0.0});
            continue;
        }
        if (level + 1 < context->leafLevel) {
            settle(job, *resolveNode(context, ref), values[i], level + 1, cx, cy, cz);
            continue;
        }
        if (!std::binary_search(job->coneLeaves->begin(), job->coneLeaves->end(), codeOf(cx, cy, cz, level + 1))) continue;
        float voxels[8];
        childValues(values[i], resolveLeaf(context, ref)->coefficients, voxels);
        for (int j = 0; j < 8; ++j) {
            job->questions.push_back(Question{level + 2, 2 * cx + (j & 1), 2 * cy + ((j >> 1) & 1),
                                              2 * cz + ((j >> 2) & 1), voxels[j], true, 0.0});
        }
    }
}

void collectLeaves(const Context* context, const OctreeNode& node, int32_t level, uint32_t x, uint32_t y, uint32_t z,
                   std::vector<uint64_t>* leaves) {
    for (int i = 0; i < 8; ++i) {
        const NodeRef ref = node.children[i];
        if (ref == 0) continue;
        const uint32_t cx = 2 * x + (i & 1), cy = 2 * y + ((i >> 1) & 1), cz = 2 * z + ((i >> 2) & 1);
        if (level + 1 < context->leafLevel) {
            collectLeaves(context, *resolveNode(context, ref), level + 1, cx, cy, cz, leaves);
        } else {
            leaves->push_back(codeOf(cx, cy, cz, level + 1));
        }
    }
}

}  // namespace

bool buildWindingHierarchy(const VertexList& vertices, const Triangle* triangles, int32_t count,
                           WindingHierarchy* hierarchy) {
    *hierarchy = WindingHierarchy{};
    hierarchy->positions = vertices.elements;
    hierarchy->triangles = triangles;
    if (count <= 0) return true;
    try {
        hierarchy->order.resize(static_cast<size_t>(count));
        std::vector<Point> centres(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            hierarchy->order[static_cast<size_t>(i)] = i;
            const Triangle& t = triangles[i];
            const Point a = pointOf(vertices.elements[t.i0]), b = pointOf(vertices.elements[t.i1]),
                        c = pointOf(vertices.elements[t.i2]);
            centres[static_cast<size_t>(i)] = Point{(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
        }
        hierarchy->nodes.reserve(static_cast<size_t>(count / kLeafTriangles * 2 + 2));
        buildNode(hierarchy, centres, 0, count);
        return true;
    } catch (const std::bad_alloc&) {
        *hierarchy = WindingHierarchy{};
        return false;
    }
}

double windingNumber(const WindingHierarchy& hierarchy, double x, double y, double z) {
    if (hierarchy.nodes.empty()) return 0.0;
    return windingFrom(hierarchy, 0, Point{x, y, z}) / (4.0 * M_PI);
}

double windingNumberDirect(const VertexList& vertices, const Triangle* triangles, int32_t count, double x, double y,
                           double z) {
    double sum = 0.0;
    const Point p{x, y, z};
    for (int32_t i = 0; i < count; ++i) {
        const Triangle& t = triangles[i];
        sum += solidAngle(pointOf(vertices.elements[t.i0]), pointOf(vertices.elements[t.i1]),
                          pointOf(vertices.elements[t.i2]), p);
    }
    return sum / (4.0 * M_PI);
}

bool settleByWinding(Context* context, const VertexList& vertices, const TriangleList& triangles, int32_t coneFaces,
                     WindingSettlement* result) {
    *result = WindingSettlement{};
    const int32_t surfaceCount = triangles.elementCount - coneFaces;
    if (coneFaces <= 0 || surfaceCount < 0) return true;
    try {
        WindingHierarchy surface;
        if (!buildWindingHierarchy(vertices, triangles.elements, surfaceCount, &surface)) return false;
        // The box of the cones, a voxel around, in the region.
        const int32_t depth = context->leafLevel + 1;
        const double side = static_cast<double>(context->gridSize);
        Settling job;
        job.context = context;
        job.surface = &surface;
        for (int axis = 0; axis < 3; ++axis) {
            job.first[axis] = INT32_MAX;
            job.end[axis] = INT32_MIN;
        }
        for (int32_t t = surfaceCount; t < triangles.elementCount; ++t) {
            const Triangle& tri = triangles.elements[t];
            for (int32_t v : {tri.i0, tri.i1, tri.i2}) {
                const float at[3] = {vertices.elements[v].x, vertices.elements[v].y, vertices.elements[v].z};
                for (int axis = 0; axis < 3; ++axis) {
                    const int32_t voxel = voxelAlong(at[axis], side);
                    job.first[axis] = std::min(job.first[axis], voxel - 1);
                    job.end[axis] = std::max(job.end[axis], voxel + 2);
                }
            }
        }
        for (int axis = 0; axis < 3; ++axis) {
            job.first[axis] = std::max(job.first[axis], context->region.first[axis]);
            job.end[axis] = std::min(job.end[axis], context->region.first[axis] + context->region.count[axis]);
            if (job.first[axis] >= job.end[axis]) return true;
        }
        // The leaf cells the cones cross: the leaves of their own tree there.
        Context* cones = createContext(1);
        if (cones == nullptr) return false;
        cones->leafLevel = depth - 1;
        cones->gridSize = context->gridSize;
        cones->region.pruned = true;
        for (int axis = 0; axis < 3; ++axis) {
            cones->region.first[axis] = job.first[axis];
            cones->region.count[axis] = job.end[axis] - job.first[axis];
        }
        allocateRoot(cones);
        TriangleList coneList;
        coneList.elements = triangles.elements + surfaceCount;
        coneList.elementCount = coneFaces;
        coneList.capacity = coneFaces;
        holdReportLines();
        double phase = 0.0;
        const bool built = !cones->poolsExhausted && buildTree(cones, vertices, coneList, &phase);
        releaseReportLines(false);
        std::vector<uint64_t> coneLeaves;
        if (built) collectLeaves(cones, *cones->rootNode, 0, 0, 0, 0, &coneLeaves);
        freeContext(cones);
        if (!built) return false;
        std::sort(coneLeaves.begin(), coneLeaves.end());
        job.coneLeaves = &coneLeaves;
        settle(&job, *context->rootNode, context->meshVolume, 0, 0, 0, 0);
        // The answers on every thread, each a run of the questions of its own.
        Question* questions = job.questions.data();
        parallelFor(context->threadCount, static_cast<int64_t>(job.questions.size()), 256, 1024,
                    [&](int32_t, int64_t first, int64_t last) { answer(&job, questions + first, questions + last); });
        // Applied after the walk, in its order, so that every decision saw the tree as built.
        for (const Question& q : job.questions) {
            if (q.voxel) {
                ++result->uncertainVoxels;
            } else if ((q.value >= 0.5f ? 1.0 : 0.0) == q.answer) {
                continue;
            } else {
                ++result->cellsChanged;
            }
            addToCell(context, q.level, q.x, q.y, q.z, q.answer - static_cast<double>(q.value));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
