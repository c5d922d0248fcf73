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
    for (int32_t i = 0; i < vertices->elementCount; ++i) {
        v[i] = Vec3{place(v[i].x, 0), place(v[i].y, 1), place(v[i].z, 2)};
    }
    double now = secondsNow();
    reportPhaseSeconds(&solidcast::Timings::normalise, now - *phaseStart);
    reportLine("time to scale points to [0,1] = %fs\n", now - *phaseStart);
    *phaseStart = now;
}
