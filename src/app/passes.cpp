// SPDX-License-Identifier: Apache-2.0
// Grids whose octree does not fit in memory: a Zarr store or an OpenVDB
// file built and written a group of slabs at a time, each group's tree freed
// before the next, and a refusal, before any work, of what cannot fit at
// all. The octree's size follows the surface: about kTreeBytesPerArea bytes
// for every square voxel of the model's surface, measured on spheres and
// tori of 10^3 to 10^6 triangles at 512^3 to 2048^3.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/run.h"
#include "core/context.h"
#include "octree/octree.h"
#include "platform/report.h"
#include "platform/platform.h"

namespace {

constexpr double kTreeBytesPerArea = 24.0;

// The slabs a store is built in, as its row plans them, and their count.
struct Rows {
    SlabPlan plan;
    int32_t planes;
    int32_t shift;
    int32_t count;
};

Rows rowsOf(const Placement& placement, const OutputRequest& output) {
    Rows rows{output.format->slabPlan(placement, output), 0, 0, 0};
    rows.planes = rows.plan.planes;
    rows.shift = rows.plan.shift;
    rows.count = (placement.count[2] + rows.shift + rows.planes - 1) / rows.planes;
    return rows;
}

// The first and end rows a run builds: --region's slab, or every row.
void rowRange(const Placement& placement, const OutputRequest& output, const Rows& layout, int32_t* first,
              int32_t* end) {
    *first = 0;
    *end = layout.count;
    if (!layout.plan.regionSlab) return;
    int32_t firstPlane = 0, endPlane = 0;
    regionSlabPlanes(placement.count[2], layout.planes, output.store.regionIndex, output.store.regionTotal,
                     &firstPlane, &endPlane);
    *first = firstPlane / layout.planes;
    *end = (endPlane + layout.planes - 1) / layout.planes;
}

// A size for a message: KiB, MiB or GiB with one decimal.
std::string sizeText(double bytes) {
    char text[32];
    if (bytes < 1048576.0) {
        snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    } else if (bytes < 1073741824.0) {
        snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
    } else {
        snprintf(text, sizeof text, "%.1f GiB", bytes / 1073741824.0);
    }
    return text;
}

// The model's surface in square voxels of the cube, by row, each
// triangle's area spread evenly over the planes it spans. Vertices are in
// the cube's unit coordinates.
std::vector<double> surfaceByRow(const Context* context, const VertexList& vertices, const TriangleList& triangles,
                                 const Placement& placement, const Rows& layout) {
    const int32_t rows = layout.count;
    const int32_t chunkPlanes = layout.planes;
    std::vector<double> area(static_cast<size_t>(rows), 0.0);
    const double side = context->gridSize;
    for (int32_t t = 0; t < triangles.elementCount; ++t) {
        const Triangle& triangle = triangles.elements[t];
        const Vec3& a = vertices.elements[triangle.i0];
        const Vec3& b = vertices.elements[triangle.i1];
        const Vec3& c = vertices.elements[triangle.i2];
        const double u[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
        const double v[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double voxels = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) * side * side;
        // Planes of the region, from its first.
        const double low = std::min({a.z, b.z, c.z}) * side - placement.regionOffset[2] + layout.shift;
        const double high = std::max({a.z, b.z, c.z}) * side - placement.regionOffset[2] + layout.shift;
        const int32_t first = std::max(0, static_cast<int32_t>(std::floor(low / chunkPlanes)));
        const int32_t last = std::min(rows - 1, static_cast<int32_t>(std::floor(high / chunkPlanes)));
        for (int32_t row = first; row <= last; ++row) {
            const double share = high > low ? (std::min(high, (row + 1.0) * chunkPlanes) -
                                               std::max(low, static_cast<double>(row) * chunkPlanes)) / (high - low)
                                            : 1.0;
            area[static_cast<size_t>(row)] += voxels * share;
        }
    }
    return area;
}

void narrowToRows(Context* context, const Placement& placement, const Rows& rows, int32_t first, int32_t end) {
    const int32_t z0 = std::max(first * rows.planes - rows.shift, 0);
    const int32_t z1 = std::min(end * rows.planes - rows.shift, placement.count[2]);
    narrowRegion(context, placement, z0, z1);
}

}  // namespace

bool planPasses(const Context* context, const char* path, const VertexList& vertices, const TriangleList& triangles,
                const Placement& placement, const OutputRequest& output, std::vector<int32_t>* passEnds) {
    passEnds->clear();
    if (output.format->slabPlan == nullptr) return true;
    uint64_t available = 0;
    const bool known = availableMemory(&available);
    const uint64_t limit = output.store.memoryLimit;
    if (limit > 0 && (!known || limit < available)) available = limit;
    if (!known && limit == 0) return true;  // nothing to go by: one tree
    const Rows layout = rowsOf(placement, output);
    const std::vector<double> area = surfaceByRow(context, vertices, triangles, placement, layout);
    int32_t first = 0, end = 0;
    rowRange(placement, output, layout, &first, &end);
    double total = 0.0;
    for (int32_t row = first; row < end; ++row) total += area[static_cast<size_t>(row)];
    // Each worker holds what the plan says beside the tree.
    const double room = static_cast<double>(available) - layout.plan.workerBytes * context->threadCount;
    double widest = 0.0;
    for (int32_t row = first; row < end; ++row) widest = std::max(widest, area[static_cast<size_t>(row)]);
    if (widest * kTreeBytesPerArea > room) {
        const std::string refusal = output.format->slabRefusal(path, placement, layout.plan,
                                                               sizeText(widest * kTreeBytesPerArea).c_str(),
                                                               sizeText(std::max(room, 0.0)).c_str());
        reportError(ErrorCode::tooLarge, "%s", refusal.c_str());
        return false;
    }
    if (total * kTreeBytesPerArea <= room / 2) return true;  // one tree, as always
    // Groups of rows whose trees take at most half of what is left, so that
    // the peak stays within about twice what a group needs.
    double sum = 0.0;
    for (int32_t row = first; row < end; ++row) {
        const double bytes = area[static_cast<size_t>(row)] * kTreeBytesPerArea;
        if (row > first && sum + bytes > room / 2) {
            passEnds->push_back(row);
            sum = 0.0;
        }
        sum += bytes;
    }
    passEnds->push_back(end);
    if (passEnds->size() == 1) passEnds->clear();
    return true;
}

bool writeEarlierPasses(Context* context, const char* path, const VertexList& vertices, const TriangleList& triangles,
                        const Placement& placement, OutputRequest* output, const std::vector<int32_t>& passEnds,
                        double* phaseStart) {
    if (passEnds.size() < 2) return true;
    const Rows layout = rowsOf(placement, *output);
    int32_t first = 0, end = 0;
    rowRange(placement, *output, layout, &first, &end);
    OutputRequest pass = *output;
    pass.placement = placement;
    pass.pass.writeMetadata = false;
    if (output->format->beginPasses != nullptr) output->format->beginPasses(&pass);
    for (size_t i = 0; i + 1 < passEnds.size(); ++i) {
        narrowToRows(context, placement, layout, first, passEnds[i]);
        pass.pass.firstRow = first;
        pass.pass.endRow = passEnds[i];
        if (pass.store.levels >= 0) setLevelRegions(context, placement, pass);
        *phaseStart = secondsNow();
        if (!buildTree(context, vertices, triangles, phaseStart)) return false;
        // As the last pass's tree is turned round after its build.
        if (context->meshVolume < 0.0f) reverseOrientation(context);
        uint64_t length = 0;
        if (!pass.format->writeCells(context, pass, &length)) return false;
        pass.pass.earlierBytes = length;
        pass.pass.later = true;
        // The next group's tree starts from an empty one.
        resetPools(context);
        allocateRoot(context);
        if (context->poolsExhausted) {
            reportError(ErrorCode::outOfMemory, "out of memory (the octree's first blocks)");
            return false;
        }
        first = passEnds[i];
    }
    (void)path;
    // The last group is built and written as a whole grid is.
    *phaseStart = secondsNow();
    narrowToRows(context, placement, layout, first, passEnds.back());
    output->pass = pass.pass;
    output->pass.firstRow = first;
    output->pass.endRow = passEnds.back();
    output->pass.writeMetadata = true;
    return true;
}
