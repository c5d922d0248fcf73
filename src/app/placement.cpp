// SPDX-License-Identifier: Apache-2.0
// Where a grid in the model's own units lies: the options that ask for it,
// and the cube of 2^d voxels that holds the model with the region's voxel
// faces on its own. Everything here is computed in double.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/run.h"
#include "grid/grid.h"
#include "platform/report.h"

namespace {

// Counts are worked out to here, so that a refusal can say what was asked.
constexpr int64_t kCountingLimit = int64_t{1} << 50;

// The largest side of the box, and the axis it lies along.
double longestSide(const double low[3], const double high[3]) {
    double longest = 0.0;
    for (int axis = 0; axis < 3; ++axis) longest = std::fmax(longest, high[axis] - low[axis]);
    return longest;
}

// False, with the message printed, when a count exceeds kMaxGridSide.
bool countsFit(const int64_t count[3]) {
    if (count[0] <= kMaxGridSide && count[1] <= kMaxGridSide && count[2] <= kMaxGridSide) return true;
    reportError(ErrorCode::tooLarge, "the grid asked for is %lld x %lld x %lld voxels; a grid has at most %d voxels along "
            "each axis",
            static_cast<long long>(count[0]), static_cast<long long>(count[1]), static_cast<long long>(count[2]),
            kMaxGridSide);
    return false;
}

}  // namespace

bool finishPlacementRequest(const char* depthText, int32_t depth, const char* scaleText, PlacementRequest* request) {
    if (scaleText != nullptr) {
        reportError(ErrorCode::badOption, "the scale flag '%s' cannot be combined with --voxel-size, --resolution, "
                        "--bounds, --padding or --like: these place the grid in the model's own units", scaleText);
        return false;
    }
    const bool hasVoxelSize = request->voxelSize[0] > 0.0;
    const int givers = (depthText != nullptr) + hasVoxelSize + (request->resolution > 0) + !request->likePath.empty();
    if (!request->likePath.empty() && (givers > 1 || request->hasBounds || request->hasPadding)) {
        reportError(ErrorCode::badOption, "--like takes the whole grid from %s; it cannot be combined with a depth, "
                        "--voxel-size, --resolution, --bounds or --padding", request->likePath.c_str());
        return false;
    }
    if (givers > 1) {
        reportError(ErrorCode::badOption, "the voxel size is given more than once: give one of a depth, --voxel-size "
                        "and --resolution");
        return false;
    }
    if (givers == 0) {
        reportError(ErrorCode::badOption, "the voxel size is missing: give a depth, --voxel-size, --resolution or "
                        "--like");
        return false;
    }
    if (request->cube && (request->hasBounds || !request->likePath.empty())) {
        reportError(ErrorCode::badOption, "--cube makes the region a cube around the model's box; with %s, give the "
                    "region that is wanted", request->hasBounds ? "--bounds" : "--like");
        return false;
    }
    if (request->hasBounds && request->hasPadding) {
        reportError(ErrorCode::badOption, "--padding adds empty voxels around the model's box; with --bounds, give "
                        "the box that is wanted");
        return false;
    }
    // Beside --bounds or --padding the depth means 2^depth voxels along the
    // region's longest side.
    if (depthText != nullptr) request->resolution = int32_t{1} << depth;
    if (!request->likePath.empty()) return readGridTemplate(request->likePath.c_str(), &request->likeGrid);
    // A box and a voxel size give the grid's size before the model is read.
    if (request->hasBounds && hasVoxelSize) {
        int64_t count[3];
        for (int axis = 0; axis < 3; ++axis) {
            count[axis] = voxelsAlong(request->bounds[3 + axis] - request->bounds[axis], request->voxelSize[axis],
                                      kCountingLimit);
        }
        return countsFit(count);
    }
    return true;
}

Placement knownRegion(const PlacementRequest& request) {
    if (!request.likePath.empty()) return request.likeGrid;
    Placement p;
    for (int axis = 0; axis < 3; ++axis) {
        p.count[axis] = 1;
        p.voxelSize[axis] = request.voxelSize[axis] > 0.0 ? request.voxelSize[axis] : 1.0;
    }
    if (!request.hasBounds || !(request.voxelSize[0] > 0.0 || request.resolution > 0)) return p;
    const double* b = request.bounds;
    const double longest = longestSide(b, b + 3);
    for (int axis = 0; axis < 3; ++axis) {
        if (request.resolution > 0) p.voxelSize[axis] = longest > 0.0 ? longest / request.resolution : 1.0;
        p.origin[axis] = b[axis];
        const int64_t n = voxelsAlong(b[3 + axis] - b[axis], p.voxelSize[axis], kMaxGridSide);
        p.count[axis] = static_cast<int32_t>(n);
    }
    return p;
}

int64_t voxelsAlong(double width, double h, int64_t limit) {
    const double q = width / h;
    if (!(q <= static_cast<double>(limit) * (1.0 + 1e-9))) return limit + 1;
    const double whole = std::round(q);
    double n = std::fabs(q - whole) <= 1e-9 * q ? whole : std::ceil(q);
    if (n < 1.0) n = 1.0;
    return n > static_cast<double>(limit) ? limit + 1 : static_cast<int64_t>(n);
}

bool computePlacement(const char* path, const PlacementRequest& request, const Box& model, Placement* placement,
                      bool* missesModel, const double* reference) {
    Placement p;
    const double zero[3] = {0.0, 0.0, 0.0};
    const double* r = reference != nullptr ? reference : zero;
    const double modelLow[3] = {r[0] + model.min.x, r[1] + model.min.y, r[2] + model.min.z};
    const double modelHigh[3] = {r[0] + model.max.x, r[1] + model.max.y, r[2] + model.max.z};
    int64_t count[3];
    if (!request.likePath.empty()) {
        p = request.likeGrid;
        for (int axis = 0; axis < 3; ++axis) count[axis] = p.count[axis];
    } else {
        double low[3], high[3];
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = request.hasBounds ? request.bounds[axis] : modelLow[axis];
            high[axis] = request.hasBounds ? request.bounds[3 + axis] : modelHigh[axis];
        }
        if (request.cube) {
            // The box's longest side along every axis, the box in its middle;
            // the longest axis keeps its own ends exactly.
            const double side = longestSide(low, high);
            for (int axis = 0; axis < 3; ++axis) {
                low[axis] -= (side - (high[axis] - low[axis])) / 2;
                high[axis] = low[axis] + side;
            }
        }
        if (request.resolution > 0) {
            const double longest = longestSide(low, high);
            if (!(longest > 0.0)) {
                reportError(ErrorCode::badOption, "%s: the region has no extent to divide into %d voxels", path,
                        request.resolution);
                return false;
            }
            for (double& h : p.voxelSize) h = longest / request.resolution;
        } else {
            memcpy(p.voxelSize, request.voxelSize, sizeof p.voxelSize);
        }
        for (int axis = 0; axis < 3; ++axis) {
            const double h = p.voxelSize[axis];
            count[axis] = voxelsAlong(high[axis] - low[axis], h, kCountingLimit) + 2 * int64_t{request.padding};
            p.origin[axis] = low[axis] - request.padding * h;
        }
    }
    if (!countsFit(count)) return false;
    for (int axis = 0; axis < 3; ++axis) p.count[axis] = static_cast<int32_t>(count[axis]);
    // A pyramid's coarsest level: the cube's corner goes on its lattice.
    int32_t levels = 0;
    if (request.pyramidLevels >= 0) {
        const int32_t most = mostPyramidLevels(p.count);
        if (request.pyramidLevels > most) {
            reportError(ErrorCode::badOption, "%s: a grid of %d x %d x %d voxels has levels 1 to %d, not %d", path,
                        p.count[0], p.count[1], p.count[2], most, request.pyramidLevels);
            return false;
        }
        levels = pyramidLevels(request.pyramidLevels, p.count);
    }
    const double step = std::ldexp(1.0, levels);

    // A region apart from the model's box lies outside the solid: a small
    // cube at the region, and nothing in it.
    *missesModel = false;
    for (int axis = 0; axis < 3; ++axis) {
        const double regionHigh = p.origin[axis] + p.count[axis] * p.voxelSize[axis];
        *missesModel = *missesModel || regionHigh < modelLow[axis] || p.origin[axis] > modelHigh[axis];
    }
    if (*missesModel) {
        p.cubeDepth = std::max(kMinDepth, levels);
        for (int32_t& offset : p.regionOffset) offset = 0;
        *placement = p;
        return true;
    }

    // The cube starts at the region voxel boundary at or below the model and
    // reaches past the model's far side; the region then starts at cube
    // voxel -first.
    int64_t widest = 1;
    double firsts[3];
    for (int axis = 0; axis < 3; ++axis) {
        const double h = p.voxelSize[axis];
        // A model side on a voxel face within rounding starts the cube there, so
        // that regions of one lattice all get the same cube.
        const double q = (modelLow[axis] - p.origin[axis]) / h;
        const double nearest = std::round(q);
        const double onLattice = std::fabs(q - nearest) <= 1e-9 * std::fmax(1.0, std::fabs(q)) ? nearest : std::floor(q);
        // Every level's voxel is then one of the tree's cells.
        const double first = std::floor(onLattice / step) * step;
        const double cubeLow = p.origin[axis] + first * h;
        const int64_t across = voxelsAlong(modelHigh[axis] - cubeLow, h, kCountingLimit);
        widest = across > widest ? across : widest;
        firsts[axis] = first;
    }
    if (widest > kMaxGridSide) {
        reportError(ErrorCode::tooLarge, "%s: at a voxel size of %g x %g x %g the model is %lld voxels wide, and the cube "
                "that holds it can be at most %d (2^%d) voxels wide; choose a larger voxel size",
                path, p.voxelSize[0], p.voxelSize[1], p.voxelSize[2], static_cast<long long>(widest), kMaxGridSide,
                kMaxCubeDepth);
        return false;
    }
    // Within two grid widths, as the region meets the model's box.
    for (int axis = 0; axis < 3; ++axis) p.regionOffset[axis] = static_cast<int32_t>(-firsts[axis]);
    p.cubeDepth = std::max(kMinDepth, levels);
    while ((int64_t{1} << p.cubeDepth) < widest) ++p.cubeDepth;
    *placement = p;
    return true;
}

Placement unitCubePlacementOf(int32_t depth, const UnitCubeMap& map) {
    Placement placement = unitCubePlacement(depth);
    const double side = static_cast<double>(int32_t{1} << depth);
    const double centre[3] = {map.centre.x, map.centre.y, map.centre.z};
    for (int axis = 0; axis < 3; ++axis) {
        placement.voxelSize[axis] = 1.0 / (side * map.scale);
        placement.origin[axis] = centre[axis] - 0.5 / map.scale;
    }
    return placement;
}
