// SPDX-License-Identifier: Apache-2.0
// Mapping the model into the unit cube, the root cell of the octree.
#include <cmath>
#include <cstdio>

#include "mesh/mesh.h"
#include "platform/platform.h"

LoadStatus normaliseMesh(const char* path, VertexList* vertices, const Box& bounds, const Box* fixedBox,
                         double* phaseStart, UnitCubeMap* map) {
    const Box& box = fixedBox != nullptr ? *fixedBox : bounds;
    float dx = box.max.x - box.min.x;
    float dy = box.max.y - box.min.y;
    float dz = box.max.z - box.min.z;
    float m = dy > dz ? dy : dz;
    float largest = dx > m ? dx : m;
    // With no vertices the box is still at its initial values and nothing is
    // transformed; otherwise a point-like or unbounded model has no scale.
    if (fixedBox == nullptr && vertices->elementCount > 0 && !(largest > 0.0f && std::isfinite(largest))) {
        reportError(ErrorCode::meshRefused, "%s: the model has no extent (%s)", path,
                largest == 0.0f ? "all its vertices are at one point" : "its extent is beyond the range of a float");
        return LoadStatus::failed;
    }
    Vec3 centre{(box.max.x + box.min.x) * 0.5f, (box.max.y + box.min.y) * 0.5f,
                (box.max.z + box.min.z) * 0.5f};
    float scale;
    if (fixedBox == nullptr) {
        float q = 1.0f / (largest * 32.0f);
        // The one double-precision step: 31/32 margin factor.
        scale = static_cast<float>(static_cast<double>(q) * 31.0);
    } else {
        scale = 1.0f / largest;
    }
    // Near the top of the float range the extent is finite but the scale
    // rounds to 0 or the centre overflows; near the bottom the scale rounds
    // to infinity: every vertex would land on one point or become NaN.
    if (vertices->elementCount > 0 && !(scale > 0.0f && std::isfinite(scale) && std::isfinite(centre.x) &&
                                        std::isfinite(centre.y) && std::isfinite(centre.z))) {
        reportError(ErrorCode::meshRefused, "%s: the model has no extent that a float can scale (its coordinates are %s)",
                path, largest < 1.0f ? "too close together" : "too large");
        return LoadStatus::failed;
    }
    if (map != nullptr) *map = UnitCubeMap{centre, scale};
    Vec3* v = vertices->elements;
    for (int32_t i = 0; i < vertices->elementCount; ++i) {
        v[i].x = (v[i].x - centre.x) * scale + 0.5f;
        v[i].y = (v[i].y - centre.y) * scale + 0.5f;
        v[i].z = (v[i].z - centre.z) * scale + 0.5f;
    }
    double now = secondsNow();
    reportPhaseSeconds(&solidcast::Timings::normalise, now - *phaseStart);
    reportLine("time to scale points to [0,1] = %fs\n", now - *phaseStart);
    *phaseStart = now;
    return LoadStatus::ok;
}

namespace {

// A vertex (stored less reference) in the index space of an oblique
// grid's axes, in double.
inline void toGridIndex(const Placement& placement, const double inverse[3][3], const double* reference, const Vec3& v,
                        double index[3]) {
    const double d[3] = {(reference[0] + v.x) - placement.centre[0], (reference[1] + v.y) - placement.centre[1],
                         (reference[2] + v.z) - placement.centre[2]};
    for (int r = 0; r < 3; ++r) index[r] = inverse[r][0] * d[0] + inverse[r][1] * d[1] + inverse[r][2] * d[2];
}

}  // namespace

void gridIndexBox(const VertexList& vertices, const Placement& grid, const double* reference, Box* box) {
    const double zero[3] = {0.0, 0.0, 0.0};
    const double* r = reference != nullptr ? reference : zero;
    double inverse[3][3];
    invertAxes(grid.axes, inverse);
    double low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int32_t i = 0; i < vertices.elementCount; ++i) {
        double index[3];
        toGridIndex(grid, inverse, r, vertices.elements[i], index);
        for (int a = 0; a < 3; ++a) {
            low[a] = std::fmin(low[a], index[a]);
            high[a] = std::fmax(high[a], index[a]);
        }
    }
    // Rounded outward, so that the box holds every vertex as placeMesh maps it.
    float lowF[3], highF[3];
    for (int a = 0; a < 3; ++a) {
        lowF[a] = static_cast<float>(low[a]);
        if (lowF[a] > low[a]) lowF[a] = std::nextafter(lowF[a], -INFINITY);
        highF[a] = static_cast<float>(high[a]);
        if (highF[a] < high[a]) highF[a] = std::nextafter(highF[a], INFINITY);
    }
    box->min = Vec3{lowF[0], lowF[1], lowF[2]};
    box->max = Vec3{highF[0], highF[1], highF[2]};
}

void placeMesh(VertexList* vertices, const Placement& placement, double* phaseStart, const double* reference) {
    const double side = static_cast<double>(int64_t{1} << placement.cubeDepth);
    const double zero[3] = {0.0, 0.0, 0.0};
    const double* r = reference != nullptr ? reference : zero;
    Vec3* v = vertices->elements;
    auto place = [&](float coordinate, int axis) {
        // In region voxels, then cube voxels, then the cube's unit: the last
        // division is by a power of two and exact.
        const double voxels = ((r[axis] + coordinate) - placement.origin[axis]) / placement.voxelSize[axis];
        const float u = static_cast<float>((voxels + placement.regionOffset[axis]) / side);
        return u < 0.0f ? 0.0f : u > 1.0f ? 1.0f : u;
    };
    if (placement.oblique) {
        // Into the grid's index space first, in double: still one rounding to float.
        double inverse[3][3];
        invertAxes(placement.axes, inverse);
        for (int32_t i = 0; i < vertices->elementCount; ++i) {
            double index[3];
            toGridIndex(placement, inverse, r, v[i], index);
            auto placeIndex = [&](int axis) {
                const double voxels = (index[axis] - placement.origin[axis]) / placement.voxelSize[axis];
                const float u = static_cast<float>((voxels + placement.regionOffset[axis]) / side);
                return u < 0.0f ? 0.0f : u > 1.0f ? 1.0f : u;
            };
            v[i] = Vec3{placeIndex(0), placeIndex(1), placeIndex(2)};
        }
    } else {
        for (int32_t i = 0; i < vertices->elementCount; ++i) {
            v[i] = Vec3{place(v[i].x, 0), place(v[i].y, 1), place(v[i].z, 2)};
        }
    }
    double now = secondsNow();
    reportPhaseSeconds(&solidcast::Timings::normalise, now - *phaseStart);
    reportLine("time to scale points to [0,1] = %fs\n", now - *phaseStart);
    *phaseStart = now;
}
