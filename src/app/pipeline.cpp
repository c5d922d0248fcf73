// SPDX-License-Identifier: Apache-2.0
// The run of one request, in one function that reads top to bottom:
// read -> place -> plan passes -> build -> synthesise -> write. Each stage
// takes what it needs: the read the thread count and the input, the later
// ones the context's tree and grid, the model between them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/batch.h"
#include "app/library.h"
#include "app/run.h"
#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/platform.h"

namespace {

// The model between the stages.
struct Model {
    const char* path = nullptr;  // names it in messages ("<stdin>" for standard input)
    VertexList vertices;
    TriangleList triangles;
    Box bounds;                  // as read, in model units, less origin.point
    // In the model's units, coordinates are read in double and kept relative
    // to the first vertex, so that a model far from the origin keeps its
    // shape (exact); the unit-cube forms read them as they always have.
    CoordinateOrigin origin;
    ModelUnit unit;              // the one its file names
    RepairReport mended;
    OverlapParts parts;          // closed parts whose union is to be settled after the build
    bool onlyOverlaps = false;   // the repair changed nothing but may settle a union
    bool closed = false;         // every edge used once each way, as read or as repaired
    bool missesModel = false;    // the region lies apart from it: no triangle goes into the tree
    bool inGroups = false;       // built and written in groups of slabs (or levels): one tree is not all
};

void freeModel(Model* model) {
    freeArray(&model->vertices);
    freeArray(&model->triangles);
}

// False, with the refusal reported, when the format cannot take the grid.
bool checkOutput(const OutputRequest& output) {
    const std::string refusal = outputRefusal(output);
    if (refusal.empty()) return true;
    reportError(ErrorCode::badOutput, "%s: %s", output.path, refusal.c_str());
    return false;
}

// How a refusal of the grid's memory names it: the file written, or the
// input of an array kept in memory.
const char* memoryName(const Request& request, const OutputRequest& output) {
    if (output.inMemory) return request.inputPath.c_str();
    return strcmp(output.path, "-") == 0 ? "standard output" : output.path;
}

// Before any work: the outputs can be written and, for a grid whose size
// the options give, its disk and memory can hold it; the tree's root. The
// exit status of a refusal, or 0.
int prepareOutputs(Context* context, const Request& request, OutputRequest* output, RunRequest* run) {
    using solidcast::Status;
    const bool inMemory = run->inMemory;
    const PlacementRequest* placing = request.placement.given ? &request.placement : nullptr;
    const Placement placement = unitCubePlacement(placing == nullptr ? request.depth : kMinDepth);
    // A grid the options size is refused before the model is read.
    output->placement = placing == nullptr ? placement : knownRegion(*placing);
    if (!inMemory && !checkOutput(*output)) return 2;
    // With -o -, the data take standard output and the console lines stderr.
    const bool toStream = !inMemory && request.outputPath == "-";
    if (toStream && (output->streamDescriptor = divertStandardOutput()) < 0) {
        reportError(ErrorCode::cannotWrite, "standard output cannot be written");
        run->status = Status::failed;
        return 1;
    }
    if (placing == nullptr) {
        placeCube(context, request.depth);
        reportLine("grid resolution = %d^3\n", context->gridSize);
    }
    // Refused before any work rather than after minutes of it; the outputs'
    // stale temporaries go first, so that their room counts as free.
    if (!inMemory && !outputsCanBeWritten(request)) return 1;
    // The chunked and sparse formats take room that follows the surface, not the grid.
    const bool dense = request.format->encoding != Encoding::cells;
    if (!inMemory && placing == nullptr && !toStream && dense &&
        !gridFitsOnDisk(request.outputPath.c_str(), placement, outputLength(*output))) {
        run->status = Status::failed;
        return 1;
    }
    // Nor a grid that memory cannot hold while it is made (placed in the
    // model's units, the place stage checks it once the grid is sized).
    if (placing == nullptr && dense && !gridFitsInMemory(memoryName(request, *output), *output)) {
        run->status = Status::failed;
        return 1;
    }
    allocateRoot(context);
    if (context->poolsExhausted) {
        reportError(ErrorCode::outOfMemory, "out of memory (the octree's first blocks)");
        run->status = Status::failed;
        return 1;
    }
    return 0;
}

// mend: the model's mesh mended where repair asks, when the check found it
// faulty (not closed) or when it is closed but of pieces that may overlap;
// path names it in messages (a split file's part too).
LoadStatus mendStage(int32_t threadCount, const char* path, const RepairRequest* repair, bool faulty, Model* model) {
    VertexList& vertices = model->vertices;
    TriangleList& triangles = model->triangles;
    const bool mending = repair != nullptr && repair->mode == RepairMode::automatic;
    LoadStatus status = LoadStatus::ok;
    RepairReport& mended = model->mended;
    OverlapParts& parts = model->parts;
    // A closed mesh of pieces whose boxes overlap may count a common inside
    // twice: repaired on a copy, kept when the repair changed something or
    // left parts whose union is to be settled.
    if (mending && !faulty && componentsMayOverlap(vertices, triangles)) {
        TriangleList copy;
        if (setCapacity(&copy, triangles.elementCount)) {
            std::copy(triangles.elements, triangles.elements + triangles.elementCount, copy.elements);
            copy.elementCount = triangles.elementCount;
            RepairReport tried;
            if (repairMesh(&vertices, &copy, &tried, &parts) && (repairChanged(tried) || parts.count > 0)) {
                std::swap(copy, triangles);
                mended = tried;
                model->onlyOverlaps = !repairChanged(tried);
            } else if (tried.repaired) {
                mended.components = tried.components;
                mended.closedComponents = tried.closedComponents;
                parts = OverlapParts{};
            }
        }
        freeArray(&copy);
    }
    if (mending && faulty) {
        if (!repairMesh(&vertices, &triangles, &mended, &parts)) {
            reportError(ErrorCode::outOfMemory, "out of memory (repairing the mesh)");
            status = LoadStatus::outOfMemory;
        } else if (mended.openEdgesLeft > 0) {
            reportWarning("%s: after the repair %lld edges still belong to only one face; near them the solid is "
                          "the one the surface's winding numbers decide, and the voxels there are estimates",
                          path, static_cast<long long>(mended.openEdgesLeft));
        }
    } else if (status == LoadStatus::ok && mended.components == 0 && repair != nullptr && repair->countComponents) {
        const int64_t components = countComponents(vertices, triangles);
        mended.components = mended.closedComponents = components > 0 ? components : 0;
    }
    // A repaired mesh is closed where each of its edges is used as often
    // one way as the other (its corners are welded by then).
    if (status == LoadStatus::ok && mended.repaired) {
        model->closed = mended.openEdgesLeft == 0 && edgesLookBalanced(threadCount, triangles);
    }
    return status;
}

// read: the mesh file at inputPath, or the arrays, into the model's lists,
// mended where repair asks; report receives the counts read.
LoadStatus readStage(int32_t threadCount, const char* inputPath, const ModelArrays* arrays,
                     const RepairRequest* repair, Model* model, ModelReport* report, double* phaseStart) {
    VertexList& vertices = model->vertices;
    TriangleList& triangles = model->triangles;
    const char* path = model->path;
    // Under repair the check's fault is mended, not warned of.
    const bool mending = repair != nullptr && repair->mode == RepairMode::automatic;
    bool faulty = false;
    LoadStatus status =
        arrays != nullptr
            ? (*phaseStart = secondsNow(), readModelArrays(threadCount, inputPath, *arrays, &vertices, &triangles,
                                                           &model->bounds, mending ? &faulty : nullptr, &model->closed, &model->origin))
            : readMeshFile(threadCount, inputPath, &vertices, &triangles, &model->bounds, phaseStart, &model->unit,
                           mending ? &faulty : nullptr, &model->closed, &model->origin);
    if (report != nullptr) *report = ModelReport{vertices.elementCount, triangles.elementCount, RepairReport{}};
    if (status == LoadStatus::ok) status = mendStage(threadCount, path, repair, faulty, model);
    return status;
}

// In the unit-cube forms a model's coordinates are floats as read, and so
// are the steps that scale it: far from the origin against its size their
// spacing there is a share of a voxel, by which the shape is off. Said when
// half the spacing passes a hundredth of a voxel.
void warnIfFarFromOrigin(const char* path, const Box& bounds, const UnitCubeMap& map, int32_t gridSize) {
    const double corners[6] = {bounds.min.x, bounds.min.y, bounds.min.z, bounds.max.x, bounds.max.y, bounds.max.z};
    double far = 0.0;
    for (double c : corners) far = std::max(far, std::fabs(c));
    if (!(far > 0.0) || !std::isfinite(far)) return;
    const double spacing = std::ldexp(1.0, std::ilogb(far) - 23);
    const double share = 0.5 * spacing * map.scale * gridSize;
    if (!(share > 0.01)) return;
    const double size = 31.0 / 32.0 / map.scale;
    reportWarning("%s: the model lies %g from the origin, %.3g times its size; read as floats its coordinates are %g "
                  "apart there, which moves them by up to %.2g of a voxel of this grid and changes its shape; to keep "
                  "it, give the grid in the model's units (--voxel-size or --bounds), which reads them in double",
                  path, far, far / size, spacing, share);
}

// place: the grid around the model, as placing asks (null: the unit cube
// of the context's depth, the model scaled into it unless fixedBox gives
// its box), with the context's grid set from it and its console lines; a
// grid first sized here must fit its disk and memory. The model's vertices
// end in the cube's unit coordinates. The lines held since the read are
// let through, or dropped when the grid is refused (notPlaced).
LoadStatus placeStage(Context* context, const PlacementRequest* placing, const Box* fixedBox,
                      const OutputRequest* output, Model* model, Placement* placement, double* phaseStart) {
    const char* path = model->path;
    LoadStatus status = LoadStatus::ok;
    // A template with axes of its own places the model in its index space:
    // from here the model's box is measured there.
    if (placing != nullptr && !placing->likePath.empty() && placing->likeGrid.oblique) {
        gridIndexBox(model->vertices, placing->likeGrid, model->origin.point, &model->bounds);
    }
    if (placing != nullptr) {
        const bool indexSpace = !placing->likePath.empty() && placing->likeGrid.oblique;
        if (!computePlacement(path, *placing, model->bounds, placement, &model->missesModel,
                              indexSpace ? nullptr : model->origin.point)) {
            status = LoadStatus::notPlaced;
        } else {
            placeRegion(context, *placement);
            const int32_t* n = placement->count;
            stopHoldingReportLines();
            reportLine("grid resolution = %d x %d x %d\n", n[0], n[1], n[2]);
        }
        // The lines of the load; dropped when the grid was refused, as the
        // command line's own refusals print nothing.
        releaseReportLines(status != LoadStatus::notPlaced);
    }
    if (placing != nullptr && status == LoadStatus::ok) {
        double h[3], o[3];
        gridSpacingAndCorner(*placement, h, o);
        // corner: voxel (0, 0, 0)'s lower corner; the headers' origin is its centre.
        reportLine("voxel size = %g x %g x %g, corner = (%g, %g, %g)\n", h[0], h[1], h[2], o[0], o[1], o[2]);
        if (output != nullptr && output->format->encoding != Encoding::cells) {
            OutputRequest sized = *output;
            sized.placement = *placement;
            const bool file = !output->inMemory && strcmp(output->path, "-") != 0;
            if (file && !gridFitsOnDisk(output->path, *placement, outputLength(sized))) status = LoadStatus::failed;
            const char* name = output->inMemory ? path : file ? output->path : "standard output";
            if (status == LoadStatus::ok && !gridFitsInMemory(name, sized)) status = LoadStatus::failed;
        }
    }
    UnitCubeMap map{};
    if (status == LoadStatus::ok) {
        if (placing != nullptr) {
            placeMesh(&model->vertices, *placement, phaseStart, model->origin.point);
            // Axes that mirror turn the faces inside out in index space.
            if (placement->oblique && axesDeterminant(placement->axes) < 0.0) {
                for (int32_t t = 0; t < model->triangles.elementCount; ++t) {
                    std::swap(model->triangles.elements[t].i1, model->triangles.elements[t].i2);
                }
            }
        } else {
            status = normaliseMesh(path, &model->vertices, model->bounds, fixedBox, phaseStart, &map);
            if (status == LoadStatus::ok) *placement = unitCubePlacementOf(context->leafLevel + 1, map);
            if (status == LoadStatus::ok && fixedBox == nullptr) {
                warnIfFarFromOrigin(path, model->bounds, map, context->gridSize);
            }
        }
    }
    // A template that names its unit: the model lies in its space, so a
    // model of no unit takes it; one of another unit keeps its numbers as
    // they stand, as it does against --unit, with a warning.
    if (placing != nullptr && !placing->likePath.empty() && *placing->likeGrid.unit != '\0') {
        const Placement& like = placing->likeGrid;
        if (*model->unit.symbol == '\0') {
            model->unit.symbol = like.unit;
            model->unit.millimetres = like.unitMillimetres;
        } else if (model->unit.millimetres != like.unitMillimetres) {
            reportWarning("%s: the template %s gives its unit as %s and the model's is %s; the model's numbers are "
                          "taken as they stand, in the template's space (convert the model, or give --unit)",
                          path, placing->likePath.c_str(), like.unit, model->unit.symbol);
        }
    }
    // The unit the file names goes to every header that can hold it.
    placement->unit = model->unit.symbol;
    placement->unitMillimetres = model->unit.millimetres;
    return status;
}

// plan passes: a process that writes one slab of a store builds that slab's
// tree alone; a store too large for one tree is built and written in groups
// of slabs, all but the last group here (a slab whose tree cannot fit is
// refused before any work); a pyramid's levels each get the tree to their
// own depth over their own slabs.
LoadStatus planStage(Context* context, Model* planned, const TriangleList& inserted, const Placement& placement,
                     OutputRequest* output, double* phaseStart) {
    const Model& model = *planned;
    const StoreOptions& store = output->store;
    if (store.regionTotal > 1) {
        int32_t first = 0, end = 0;
        regionSlabPlanes(placement.count[2], std::min(store.chunk, placement.count[2]), store.regionIndex,
                         store.regionTotal, &first, &end);
        narrowRegion(context, placement, first, end);
    }
    std::vector<int32_t> passEnds;
    if (output->format->encoding == Encoding::cells) {
        if (!planPasses(context, model.path, model.vertices, inserted, placement, *output, &passEnds)) {
            return LoadStatus::failed;
        }
        if (!writeEarlierPasses(context, model.path, model.vertices, inserted, placement, output, passEnds,
                                phaseStart)) {
            return LoadStatus::outOfMemory;
        }
    }
    if (output->store.levels >= 0) setLevelRegions(context, placement, *output);
    planned->inGroups = !passEnds.empty() || output->store.levels >= 0;
    return LoadStatus::ok;
}

// The box of the vertices that faces use; false when there are no faces.
bool measureFaces(const VertexList& vertices, const TriangleList& triangles, Box* reach) {
    if (triangles.elementCount == 0) return false;
    *reach = Box{vertices.elements[triangles.elements[0].i0], vertices.elements[triangles.elements[0].i0]};
    for (int32_t t = 0; t < triangles.elementCount; ++t) {
        const int32_t corners[3] = {triangles.elements[t].i0, triangles.elements[t].i1, triangles.elements[t].i2};
        for (int32_t i : corners) {
            const Vec3& v = vertices.elements[i];
            reach->min = Vec3{v.x < reach->min.x ? v.x : reach->min.x, v.y < reach->min.y ? v.y : reach->min.y,
                              v.z < reach->min.z ? v.z : reach->min.z};
            reach->max = Vec3{v.x > reach->max.x ? v.x : reach->max.x, v.y > reach->max.y ? v.y : reach->max.y,
                              v.z > reach->max.z ? v.z : reach->max.z};
        }
    }
    return true;
}

// Whether the faces of a model taken as it stands (fixedBox) reach outside
// the unit cube, and their box.
bool facesReachOutside(const Box* fixedBox, const VertexList& vertices, const TriangleList& triangles, Box* reach) {
    return fixedBox != nullptr && measureFaces(vertices, triangles, reach) &&
           !(reach->min.x >= 0.0f && reach->min.y >= 0.0f && reach->min.z >= 0.0f && reach->max.x <= 1.0f &&
             reach->max.y <= 1.0f && reach->max.z <= 1.0f);
}

bool reachesOutside(const Box* fixedBox, const Model& model, Box* reach) {
    return facesReachOutside(fixedBox, model.vertices, model.triangles, reach);
}

// Whether a run's closed solid has its uncrossed voxels exactly empty or
// full: not in the unit-cube grid of truncated bytes, whose values stay
// those of the tool's own form.
bool snapsUncrossed(bool placed, const VoxelFormat& values) {
    return placed || values.type != ValueType::u8 || values.rounding != Rounding::truncate;
}

// settle: what the repair left for the built tree to settle, the solid
// near the cones that close what stays open (by winding numbers) and the
// union of the closed pieces that overlap; mended receives the voxels
// estimated and the pieces that overlap. In groups of slabs or levels
// (inGroups) one tree is not all, and it is said instead.
LoadStatus settleStage(Context* context, const char* path, const VertexList& vertices, const TriangleList& inserted,
                       bool inGroups, bool onlyOverlaps, const OverlapParts& pieces, RepairReport* mended) {
    LoadStatus status = LoadStatus::ok;
    // What stays open: near the cones that closed it, the winding numbers decide.
    if (mended->virtualFaces > 0) {
        WindingSettlement settled;
        if (inGroups) {
            reportWarning("%s: the mesh stays open after the repair; in a grid built in groups of slabs or levels "
                          "the solid near its openings is the one their cones close",
                          path);
        } else if (!settleByWinding(context, vertices, inserted, mended->virtualFaces, &settled)) {
            reportError(ErrorCode::outOfMemory, "out of memory (the winding numbers of the open surface)");
            status = LoadStatus::outOfMemory;
        }
        mended->uncertainVoxels += settled.uncertainVoxels;
    }
    // Parts that overlap: the tree of their union rather than their sum.
    if (pieces.count > 0) {
        std::vector<uint8_t> overlapping = pieces.nested;
        UnionReport united;
        if (inGroups) {
            reportWarning("%s: the mesh has parts that overlap; in a grid built in groups of slabs or levels their "
                          "common inside is counted once only where one surface crosses a voxel",
                          path);
        } else if (!uniteOverlappingParts(context, vertices, inserted, pieces.partOfFace, pieces.count, &overlapping,
                                          &united)) {
            reportError(ErrorCode::outOfMemory, "out of memory (the union of the overlapping parts)");
            status = LoadStatus::outOfMemory;
        }
        for (uint8_t flag : overlapping) mended->overlappingComponents += flag;
        mended->uncertainVoxels += united.uncertainVoxels;
        // Parts whose boxes overlap but whose insides do not: nothing changed.
        if (onlyOverlaps && mended->overlappingComponents == 0) {
            const RepairReport untouched = *mended;
            *mended = RepairReport{};
            mended->components = untouched.components;
            mended->closedComponents = untouched.closedComponents;
        }
    }
    return status;
}

// build: the tree of the model's inserted triangles under the context's
// root, turned round when the faces are wound inside out, then the run's
// warnings of the model and, in the model's units, its volume line. The
// model's lists are freed.
LoadStatus buildStage(Context* context, const Box* fixedBox, const TriangleList& inserted, const Placement& placement,
                      bool placed, Model* model, double* phaseStart) {
    const char* path = model->path;
    LoadStatus status = buildTree(context, model->vertices, inserted, phaseStart) ? LoadStatus::ok
                                                                                 : LoadStatus::outOfMemory;
    if (status == LoadStatus::ok && !model->missesModel) {
        status = settleStage(context, path, model->vertices, inserted, model->inGroups, model->onlyOverlaps,
                             model->parts, &model->mended);
    }
    // Taken as they stand, faces outside the root cell are carried down
    // unclipped: the cube's faces then cut the surface open, and the
    // coefficients of an open surface are wrong for voxels anywhere inside,
    // not only near the faces. The grid is still written, but not without
    // saying so.
    Box reach{};
    const bool outside = status == LoadStatus::ok && reachesOutside(fixedBox, *model, &reach);
    freeModel(model);
    if (status != LoadStatus::ok) return status;
    if (context->meshVolume < 0.0f) {
        // A closed surface wound clockwise encloses negative volume; the same
        // surface turned around is what the user meant.
        reverseOrientation(context);
        reportWarning("%s: the faces are wound inside out; the grid is computed with their "
                "orientation reversed",
                path);
    }
    if (outside) {
        reportWarning("%s: the model's box, from (%g, %g, %g) to (%g, %g, %g), reaches outside the "
                "unit cube that the scale flag 0 takes as the grid; where the model crosses the cube's faces the "
                "grid is not its filled fraction, and voxels anywhere inside the cube can be wrong; to voxelise a "
                "region of the model, give it in the model's units with --bounds, --voxel-size or --resolution",
                path, reach.min.x, reach.min.y, reach.min.z, reach.max.x, reach.max.y, reach.max.z);
    }
    if (model->mended.repaired) reportRepaired("%s", repairSummary(model->mended).c_str());
    if (placed) {
        // The solid's volume and its share of the region; a region that cuts
        // the model holds only part of the volume, so no share is given then.
        const bool missesModel = model->missesModel;
        // A template's own axes: the region was built in index space.
        const double cell = placement.oblique ? std::fabs(axesDeterminant(placement.axes)) : 1.0;
        const double volume = context->meshVolume * std::ldexp(1.0, 3 * placement.cubeDepth) *
                              placement.voxelSize[0] * placement.voxelSize[1] * placement.voxelSize[2] * cell;
        // An oblique grid's box of the model is in its index space already.
        const Box& b = model->bounds;
        const double zero[3] = {0.0, 0.0, 0.0};
        const double* r = placement.oblique ? zero : model->origin.point;
        const double low[3] = {r[0] + b.min.x, r[1] + b.min.y, r[2] + b.min.z};
        const double high[3] = {r[0] + b.max.x, r[1] + b.max.y, r[2] + b.max.z};
        double region = 1.0;
        bool holds = true;
        for (int axis = 0; axis < 3; ++axis) {
            const double first = placement.origin[axis], width = placement.count[axis] * placement.voxelSize[axis];
            region *= width;
            holds = holds && first <= low[axis] && high[axis] <= first + width;
        }
        region *= cell;
        const char* units = *placement.unit != '\0' ? placement.unit : "model units";
        if (holds || missesModel) {
            reportLine("volume = %g (%s^3), %.2f%% of the region\n", missesModel ? 0.0 : volume, units,
                       missesModel ? 0.0 : 100.0 * volume / region);
        } else {
            reportLine("volume = %g (%s^3) in the whole model, which the region cuts\n", volume, units);
        }
    }
    if (context->polygonOverflowed) {
        reportWarning("%s: some triangle pieces had more than %d vertices after cutting; the extra "
                "vertices were left out",
                path, kPolygonCapacity);
    }
    return LoadStatus::ok;
}

// synthesise into memory: the grid of the context in the values' type.
bool synthesiseIntoMemory(Context* context, const VoxelFormat& values, const Placement& placement,
                          solidcast::Grid* grid) {
    const int32_t size = valueBytes(values.type);
    const size_t bytes = static_cast<size_t>(voxelCount(placement)) * static_cast<size_t>(size);
    // Every voxel of the region is written once: no clearing needed.
    void* data = malloc(bytes > 0 ? bytes : 1);
    if (data == nullptr) {
        reportError(ErrorCode::outOfMemory, "out of memory (a grid of %llu bytes)",
                static_cast<unsigned long long>(bytes));
        return false;
    }
    synthesiseGrid(context, static_cast<unsigned char*>(data), values, SlabSink{});
    if (interruptPending()) {
        free(data);
        reportError(ErrorCode::interrupted, "interrupted");
        return false;
    }
    grid->data = data;
    grid->bytes = bytes;
    grid->valueBytes = size;
    grid->type = values.type == ValueType::u16 ? "u16" : values.type == ValueType::f32 ? "f32" : "u8";
    return true;
}

// synthesise -> write: the grid into its file through the writer table,
// with the companions beside it (the NRRD header, the preview, the repair
// report). False, with the error reported, when any is not written.
bool writeStage(Context* context, const Request& request, OutputRequest* output, const RunRequest& run) {
    // The preview is gathered from the slabs as they are written.
    PreviewCanvas preview;
    bool companions = true;
    const Placement& placement = output->placement;
    if (!request.previewPath.empty()) {
        if (beginPreview(&preview, placement.count, output->values)) {
            output->preview = &preview;
        } else {
            reportError(ErrorCode::outOfMemory, "%s: out of memory", request.previewPath.c_str());
            companions = false;
        }
    }
    const bool written = writeOutput(context, *output);
    // The header and the preview describe the grid just written.
    if (written && request.writeNrrd) {
        companions = writeNrrdHeader(request.outputPath.c_str(), placement, output->values,
                                     request.format->nrrdByteSkip, output->channels) &&
                     companions;
    }
    if (written && output->preview != nullptr) {
        // The same file under another spelling of its path.
        const bool toStream = request.outputPath == "-";
        if (!toStream && isSameFile(request.outputPath.c_str(), request.previewPath.c_str())) {
            reportError(ErrorCode::badOutput, "%s: the preview would replace the grid file",
                    request.previewPath.c_str());
            companions = false;
        } else {
            companions = writePreview(preview, request.previewPath.c_str()) && companions;
        }
    }
    endPreview(&preview);
    if (written && !request.reportPath.empty()) {
        std::string json = repairReportJson(publicRepair(run.model.repair));
        // Several parts: each one's number, name, source and own volume.
        if (!run.partsJson.empty()) json = json.substr(0, json.size() - 1) + ", \"parts\": " + run.partsJson + "}";
        json += "\n";
        const int error = writeFileAtomically(request.reportPath.c_str(), json.data(), json.size());
        if (error != 0) {
            reportError(ErrorCode::cannotWrite, "%s: the report cannot be written: %s", request.reportPath.c_str(),
                        describeError(error));
            companions = false;
        }
    }
    return written && companions;
}

// The exit status of a stage that stopped the run, and the run's status.
int stopped(LoadStatus status, RunRequest* run) {
    // A model that did not load gives no grid: an older one stays as it was,
    // rather than a grid of zeros that looks like a result.
    if (status == LoadStatus::notPlaced) return 2;
    if (status == LoadStatus::outOfMemory) run->status = solidcast::Status::failed;
    return 1;
}

// --- Several parts ------------------------------------------------------------

// A voxel's volume in model units; a template's own axes: the cube was
// built in index space.
double voxelVolume(const Placement& placement) {
    const double cell = placement.oblique ? std::fabs(axesDeterminant(placement.axes)) : 1.0;
    return placement.voxelSize[0] * placement.voxelSize[1] * placement.voxelSize[2] * cell;
}

// The file name of a path, as a part is named.
std::string partNameOf(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// A part's name and the file it comes from, for the console and the headers.
struct PartName {
    std::string name;
    std::string source;
};

// What the repair did within one part: its report, the closed pieces of
// it whose union the build settles, whether those were all it changed,
// and how messages name the part (its file; for a split file, with its
// number and name).
struct PartMending {
    RepairReport mended;
    OverlapParts pieces;
    bool onlyOverlaps = false;
    std::string label;
    bool closed = false;  // as read or as repaired, as a single solid's model.closed
};

// Coordinates stored relative to from, moved to be relative to to: each
// the float nearest to its place less to, in double; an axis on which they
// agree is left as it is. The box moves alike, as the rounding keeps the
// order of the coordinates (the box of no vertices stays as it is).
void moveOrigin(VertexList* vertices, Box* bounds, const double* from, const double* to) {
    bool moves[3];
    for (int axis = 0; axis < 3; ++axis) moves[axis] = from[axis] != to[axis];
    if (!moves[0] && !moves[1] && !moves[2]) return;
    const auto moved = [&](float c, int axis) {
        return moves[axis] ? static_cast<float>((from[axis] + c) - to[axis]) : c;
    };
    const auto move = [&](Vec3* v) { *v = Vec3{moved(v->x, 0), moved(v->y, 1), moved(v->z, 2)}; };
    for (int32_t v = 0; v < vertices->elementCount; ++v) move(&vertices->elements[v]);
    if (bounds->min.x <= bounds->max.x) {
        move(&bounds->min);
        move(&bounds->max);
    }
}

// What the parts' repairs did in all: their counts summed; the method the
// least exact of theirs.
RepairReport joinRepairs(const std::vector<PartMending>& parts) {
    RepairReport all;
    for (const PartMending& part : parts) {
        const RepairReport& r = part.mended;
        all.repaired = all.repaired || r.repaired;
        all.components += r.components;
        all.closedComponents += r.closedComponents;
        all.verticesWelded += r.verticesWelded;
        all.facesRepeated += r.facesRepeated;
        all.facesOpposite += r.facesOpposite;
        all.facesDegenerate += r.facesDegenerate;
        all.facesFlipped += r.facesFlipped;
        all.holesFilled += r.holesFilled;
        all.holeArea += r.holeArea;
        all.openEdgesLeft += r.openEdgesLeft;
        all.virtualFaces += r.virtualFaces;
        all.emptySheets += r.emptySheets;
        all.overlappingComponents += r.overlappingComponents;
        all.uncertainVoxels += r.uncertainVoxels;
        if (strcmp(r.method, "winding") == 0 || (strcmp(r.method, "repaired") == 0 && strcmp(all.method, "exact") == 0)) {
            all.method = r.method;
        }
    }
    return all;
}

// split: each part of a file read whole into a model of its own: the
// triangles found gives it, in file order, and the vertices they use, in
// the file's order. False when out of memory.
bool splitFile(const Model& file, const MeshParts& found, std::vector<Model>* pieces) {
    const size_t count = found.names.size();
    pieces->resize(count);
    std::vector<int32_t> triangleCount(count, 0);
    for (int32_t t = 0; t < file.triangles.elementCount; ++t) ++triangleCount[static_cast<size_t>(found.partOfTriangle[t])];
    // A part's triangles, file order kept, one part after another.
    std::vector<int32_t> start(count + 1, 0);
    for (size_t p = 0; p < count; ++p) start[p + 1] = start[p] + triangleCount[p];
    std::vector<int32_t> order(static_cast<size_t>(file.triangles.elementCount));
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (int32_t t = 0; t < file.triangles.elementCount; ++t) {
        order[static_cast<size_t>(next[static_cast<size_t>(found.partOfTriangle[t])]++)] = t;
    }
    const int32_t vertexCount = file.vertices.elementCount;
    std::vector<int32_t> local(static_cast<size_t>(vertexCount), -1);
    std::vector<int32_t> stamp(static_cast<size_t>(vertexCount), -1);  // the last part that used the vertex
    std::vector<int32_t> used;
    for (size_t p = 0; p < count; ++p) {
        Model& piece = (*pieces)[p];
        piece.path = file.path;
        piece.origin = file.origin;
        piece.unit = file.unit;
        piece.bounds = file.bounds;
        used.clear();
        for (int32_t k = start[p]; k < start[p + 1]; ++k) {
            const Triangle& face = file.triangles.elements[order[static_cast<size_t>(k)]];
            for (int32_t v : {face.i0, face.i1, face.i2}) {
                if (stamp[static_cast<size_t>(v)] == static_cast<int32_t>(p)) continue;
                stamp[static_cast<size_t>(v)] = static_cast<int32_t>(p);
                used.push_back(v);
            }
        }
        // In the file's order: a part of many vertices by a scan of the stamps, a few sorted.
        if (used.size() > static_cast<size_t>(vertexCount) / 16) {
            used.clear();
            for (int32_t v = 0; v < vertexCount; ++v) {
                if (stamp[static_cast<size_t>(v)] == static_cast<int32_t>(p)) used.push_back(v);
            }
        } else {
            std::sort(used.begin(), used.end());
        }
        if (!setCapacity(&piece.vertices, std::max<int32_t>(static_cast<int32_t>(used.size()), 1)) ||
            !setCapacity(&piece.triangles, std::max<int32_t>(triangleCount[p], 1))) {
            return false;
        }
        for (size_t j = 0; j < used.size(); ++j) {
            local[static_cast<size_t>(used[j])] = static_cast<int32_t>(j);
            piece.vertices.elements[j] = file.vertices.elements[used[j]];
        }
        piece.vertices.elementCount = static_cast<int32_t>(used.size());
        for (int32_t k = start[p]; k < start[p + 1]; ++k) {
            const Triangle& face = file.triangles.elements[order[static_cast<size_t>(k)]];
            piece.triangles.elements[k - start[p]] = Triangle{local[static_cast<size_t>(face.i0)],
                                                              local[static_cast<size_t>(face.i1)],
                                                              local[static_cast<size_t>(face.i2)]};
        }
        piece.triangles.elementCount = triangleCount[p];
    }
    return true;
}

// check and mend, one part of a split file: checked for being closed on
// its own and, where repair asks, mended within itself, so that nothing is
// welded, dropped or united across to another part.
LoadStatus mendPiece(int32_t threadCount, const char* label, const RepairRequest* repair, Model* piece) {
    bool faulty = false;
    piece->closed = warnIfNotClosed(threadCount, label, piece->vertices, piece->triangles, nullptr, &faulty);
    const bool mending = repair != nullptr && repair->mode == RepairMode::automatic;
    MeshCheck check;
    if (faulty && !mending && checkMesh(piece->vertices, piece->triangles, &check)) {
        reportWarning("%s is not closed (%lld edges of one face); near them its grid is not the filled fraction of "
                      "a solid", label, static_cast<long long>(check.openEdges + check.unbalancedEdges));
    }
    return mendStage(threadCount, label, repair, faulty, piece);
}

// read, for parts: each file into the model, its vertices and triangles
// after the earlier parts', the bounds of them all; a split file's parts
// each with vertices of its own. Each part is checked and mended alone
// (mending receives what its build is to settle). In the model's units
// (model->origin.exact) every part is stored relative to one origin, the
// first part's first vertex, which each later file is read against, so
// that a part keeps its precision alone or among others. ranges receives
// each part's triangles; names their names, as every header can carry
// them (partNameText); report the counts read of every file together. The
// first file's unit is the model's. given holds each path's arrays (then
// the path is their name in messages) and the name given to it; a part in
// memory is read as a file's would be, named "part_N" unless given a name.
LoadStatus readPartsStage(int32_t threadCount, const std::vector<std::string>& paths, PartsMode split,
                          const RepairRequest* repair, Model* model, ModelReport* report, std::vector<PartRange>* ranges,
                          std::vector<PartName>* names, std::vector<PartMending>* mending, double* phaseStart,
                          const std::vector<PartGiven>& given) {
    const bool exact = model->origin.exact;
    bool originSet = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        Model file;
        const ModelArrays* arrays = given[i].arrays;
        // Arrays are named in messages by their part's number and name, as a split file's parts are.
        const std::string arraysName = !given[i].name.empty() ? given[i].name : "part_" + std::to_string(names->size() + 1);
        const std::string arraysLabel =
            paths[i] + ": part " + std::to_string(names->size() + 1) + " (" + partNameText(arraysName) + ")";
        file.path = arrays != nullptr ? arraysLabel.c_str() : paths[i] == "-" ? kStandardInputName : paths[i].c_str();
        file.origin.exact = exact;
        if (originSet) {
            file.origin.given = true;
            std::copy(model->origin.point, model->origin.point + 3, file.origin.point);
        }
        MeshParts found;
        found.mode = i == 0 ? split : PartsMode::none;
        found.defaultName = arrays != nullptr ? arraysName : !given[i].name.empty() ? given[i].name : partNameOf(file.path);
        const bool splits = found.mode != PartsMode::none;
        LoadStatus status = LoadStatus::ok;
        ModelReport read;
        if (!splits) {
            status = readStage(threadCount, arrays != nullptr ? file.path : paths[i].c_str(), arrays, repair, &file,
                               &read, phaseStart);
        } else {
            // Its parts are checked one by one, not the whole file.
            bool faulty = false;
            status = readMeshFile(threadCount, paths[i].c_str(), &file.vertices, &file.triangles, &file.bounds,
                                  phaseStart, &file.unit, &faulty, nullptr, &file.origin, &found);
            read = ModelReport{file.vertices.elementCount, file.triangles.elementCount, RepairReport{}};
        }
        if (report != nullptr) {
            report->vertices += read.vertices;
            report->triangles += read.triangles;
        }
        // The common origin: the first vertex's point, or the vertex itself
        // where the reader stored floats as they are (point 0).
        if (status == LoadStatus::ok && exact && !originSet && file.vertices.elementCount > 0) {
            const double* point = file.origin.point;
            const Vec3& first = file.vertices.elements[0];
            const bool floats = point[0] == 0.0 && point[1] == 0.0 && point[2] == 0.0;
            const double chosen[3] = {floats ? first.x : point[0], floats ? first.y : point[1],
                                      floats ? first.z : point[2]};
            std::copy(chosen, chosen + 3, model->origin.point);
            originSet = true;
        }
        if (status == LoadStatus::ok && exact) moveOrigin(&file.vertices, &file.bounds, file.origin.point, model->origin.point);
        if (status == LoadStatus::ok && names->size() + (splits ? found.names.size() : 1) > static_cast<size_t>(kMostParts)) {
            reportError(ErrorCode::meshRefused, "%s: its parts bring the run's to %zu, more than the %d parts a run takes",
                        file.path, names->size() + (splits ? found.names.size() : 1), kMostParts);
            status = LoadStatus::failed;
        }
        std::vector<Model> pieces;
        if (status == LoadStatus::ok && splits && !splitFile(file, found, &pieces)) {
            reportError(ErrorCode::outOfMemory, "out of memory (the parts' meshes)");
            status = LoadStatus::outOfMemory;
        }
        const size_t first = names->size();
        if (status == LoadStatus::ok) {
            const std::string source = partNameText(arrays != nullptr ? paths[i] : partNameOf(file.path));
            for (size_t piece = 0; piece < (splits ? pieces.size() : 1); ++piece) {
                names->push_back(PartName{partNameText(splits ? found.names[piece] : found.defaultName), source});
            }
        }
        // How messages name each part: a split file's by its number and name.
        std::vector<std::string> labels;
        for (size_t c = first; c < names->size(); ++c) {
            labels.push_back(splits ? std::string(file.path) + ": part " + std::to_string(c + 1) + " (" +
                                          (*names)[c].name + ")"
                                    : std::string(file.path));
        }
        for (size_t piece = 0; status == LoadStatus::ok && piece < pieces.size(); ++piece) {
            status = mendPiece(threadCount, labels[piece].c_str(), repair, &pieces[piece]);
        }
        int64_t vertexTotal = model->vertices.elementCount, triangleTotal = model->triangles.elementCount;
        for (const Model& piece : pieces) {
            vertexTotal += piece.vertices.elementCount;
            triangleTotal += piece.triangles.elementCount;
        }
        if (!splits) {
            vertexTotal += file.vertices.elementCount;
            triangleTotal += file.triangles.elementCount;
        }
        if (status == LoadStatus::ok && (vertexTotal > INT32_MAX || triangleTotal > INT32_MAX)) {
            reportError(ErrorCode::tooLarge, "%s: the parts together have more than %d vertices or triangles",
                        file.path, INT32_MAX);
            status = LoadStatus::failed;
        }
        if (status == LoadStatus::ok &&
            (!setCapacity(&model->vertices, static_cast<int32_t>(vertexTotal)) ||
             !setCapacity(&model->triangles, static_cast<int32_t>(triangleTotal)))) {
            reportError(ErrorCode::outOfMemory, "out of memory (the parts' meshes)");
            status = LoadStatus::outOfMemory;
        }
        for (size_t piece = 0; status == LoadStatus::ok && piece < (splits ? pieces.size() : 1); ++piece) {
            const Model& part = splits ? pieces[piece] : file;
            const int32_t offset = model->vertices.elementCount;
            std::copy(part.vertices.elements, part.vertices.elements + part.vertices.elementCount,
                      model->vertices.elements + offset);
            model->vertices.elementCount += part.vertices.elementCount;
            PartRange range{model->triangles.elementCount, part.triangles.elementCount};
            for (int32_t t = 0; t < part.triangles.elementCount; ++t) {
                const Triangle& face = part.triangles.elements[t];
                model->triangles.elements[range.first + t] =
                    Triangle{face.i0 + offset, face.i1 + offset, face.i2 + offset};
            }
            model->triangles.elementCount += range.count;
            ranges->push_back(range);
            mending->push_back(PartMending{part.mended, part.parts, part.onlyOverlaps, labels[piece], part.closed});
        }
        if (status == LoadStatus::ok && i == 0) {
            model->bounds = file.bounds;
            model->unit = file.unit;
        } else if (status == LoadStatus::ok) {
            Box& b = model->bounds;
            b.min = Vec3{std::min(b.min.x, file.bounds.min.x), std::min(b.min.y, file.bounds.min.y),
                         std::min(b.min.z, file.bounds.min.z)};
            b.max = Vec3{std::max(b.max.x, file.bounds.max.x), std::max(b.max.y, file.bounds.max.y),
                         std::max(b.max.z, file.bounds.max.z)};
            // The coordinates are taken as they stand, in the first file's unit.
            if (*file.unit.symbol != '\0' && *model->unit.symbol != '\0' &&
                strcmp(file.unit.symbol, model->unit.symbol) != 0) {
                reportWarning("%s: the file gives its unit as %s and the first part's as %s; its coordinates are "
                              "taken as they stand, as the first part's are", file.path, file.unit.symbol,
                              model->unit.symbol);
            }
        }
        for (Model& piece : pieces) freeModel(&piece);
        freeModel(&file);
        if (status != LoadStatus::ok) return status;
    }
    return LoadStatus::ok;
}

// A pyramid of levels 0 to levels: the region widened to whole voxels of
// its coarsest level (within the cube), so that each coarser voxel is the
// mean of finer ones all made from the trees.
void widenToLevels(Context* context, const Placement& placement, int32_t levels) {
    int32_t coarsest[3];
    levelCounts(placement.count, levels, coarsest);
    for (int axis = 0; axis < 3; ++axis) {
        const int64_t wide = static_cast<int64_t>(coarsest[axis]) << levels;
        context->region.count[axis] =
            static_cast<int32_t>(std::min<int64_t>(wide, int64_t{context->gridSize} - context->region.first[axis]));
    }
}

// How each later part lies to each earlier one, the pairs not apart into
// relations: only the pairs whose boxes meet are tested, found by a sweep
// along x. A box that is no box (a coordinate not a number) meets every
// other, as partRelation takes it.
void relateParts(const Model& model, const std::vector<PartRange>& ranges, PartRelations* relations) {
    const int32_t parts = static_cast<int32_t>(ranges.size());
    relations->parts = parts;
    std::vector<std::pair<int64_t, PartRelation>> found;
    std::vector<Box> boxes;
    std::vector<int32_t> sorted, wild;
    for (int32_t c = 0; c < parts; ++c) {
        boxes.push_back(partBox(model.vertices, model.triangles, ranges[c]));
        const Box& b = boxes.back();
        if (ranges[c].count == 0) continue;  // apart from every other
        const bool numbers = b.min.x == b.min.x && b.max.x == b.max.x && b.min.y == b.min.y && b.max.y == b.max.y &&
                             b.min.z == b.min.z && b.max.z == b.max.z;
        (numbers ? sorted : wild).push_back(c);
    }
    std::sort(sorted.begin(), sorted.end(), [&](int32_t a, int32_t b) {
        return boxes[a].min.x < boxes[b].min.x || (boxes[a].min.x == boxes[b].min.x && a < b);
    });
    const auto relate = [&](int32_t a, int32_t b) {
        const int32_t c = std::min(a, b), d = std::max(a, b);
        const PartRelation kind = partRelation(model.vertices, model.triangles, ranges[c], ranges[d], boxes[c], boxes[d]);
        if (kind != PartRelation::apart) found.emplace_back(static_cast<int64_t>(c) * parts + d, kind);
    };
    for (size_t i = 0; i < sorted.size(); ++i) {
        const Box& box = boxes[sorted[i]];
        for (size_t j = i + 1; j < sorted.size() && !(box.max.x < boxes[sorted[j]].min.x); ++j) relate(sorted[i], sorted[j]);
    }
    for (int32_t w : wild) {
        for (int32_t c = 0; c < parts; ++c) {
            if (c != w && ranges[c].count != 0) relate(w, c);
        }
    }
    // Two parts without numbers met twice.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (const auto& pair : found) {
        relations->pairs.push_back(pair.first);
        relations->kinds.push_back(pair.second);
    }
}

// Which parts' uncrossed voxels are exactly empty or full: each part by the
// single solid's rule, on its own faces (placed as the model is).
std::vector<uint8_t> wholeParts(const Box* fixedBox, bool placed, const VoxelFormat& values, const Model& model,
                                const std::vector<PartRange>& ranges, const std::vector<PartMending>& mending) {
    std::vector<uint8_t> whole(ranges.size(), 0);
    if (!snapsUncrossed(placed, values)) return whole;
    for (size_t c = 0; c < ranges.size(); ++c) {
        TriangleList part;
        part.elements = model.triangles.elements + ranges[c].first;
        part.elementCount = ranges[c].count;
        part.capacity = part.elementCount;
        Box reach{};
        whole[c] = mending[c].closed && !facesReachOutside(fixedBox, model.vertices, part, &reach) ? 1 : 0;
    }
    return whole;
}

// build, for parts: every part's tree in one walk over the triangles (a
// region apart from the model takes none), then what each part's repair
// left settled in its own tree (mending receives what that changed); roots
// and averages receive each part's root and root average, volumes its own
// volume in model units.
LoadStatus buildPartsStage(Context* context, const Model& model, const std::vector<PartRange>& ranges,
                           std::vector<PartMending>* mending, const Placement& placement,
                           std::vector<OctreeNode*>* roots, std::vector<float>* averages, std::vector<double>* volumes,
                           double* phaseStart) {
    const int32_t parts = static_cast<int32_t>(ranges.size());
    roots->assign(static_cast<size_t>(parts), context->rootNode);
    for (int32_t c = 1; c < parts; ++c) {
        NodeRef ref;
        (*roots)[static_cast<size_t>(c)] = allocateNode(context, &ref);
    }
    if (context->poolsExhausted) {
        reportError(ErrorCode::outOfMemory, "out of memory (the octree's first blocks)");
        return LoadStatus::outOfMemory;
    }
    // The parts' triangles lie one after another, in part order.
    TriangleList all;
    all.elements = model.triangles.elements;
    all.elementCount = model.missesModel ? 0 : model.triangles.elementCount;
    all.capacity = all.elementCount;
    std::vector<int32_t> partFirst(static_cast<size_t>(parts) + 1, all.elementCount);
    for (int32_t c = 0; c < parts && !model.missesModel; ++c) partFirst[static_cast<size_t>(c)] = ranges[c].first;
    averages->assign(static_cast<size_t>(parts), 0.0f);
    *phaseStart = secondsNow();
    if (!buildForest(context, model.vertices, all, Forest{parts, partFirst.data(), roots->data(), averages->data()},
                     phaseStart)) {
        return interruptPending() ? LoadStatus::failed : LoadStatus::outOfMemory;
    }
    // The settlements work on the context's root: each part's tree is lent it in turn.
    OctreeNode* const firstRoot = context->rootNode;
    const float firstVolume = context->meshVolume;
    for (int32_t c = 0; c < parts; ++c) {
        float& average = (*averages)[static_cast<size_t>(c)];
        // What the part's repair left for its tree, as for a single solid:
        // settled on that tree alone, as the context's for the while.
        PartMending& mended = (*mending)[static_cast<size_t>(c)];
        TriangleList part;
        part.elements = model.triangles.elements + ranges[c].first;
        part.elementCount = model.missesModel ? 0 : ranges[c].count;
        part.capacity = part.elementCount;
        if (part.elementCount > 0 && (mended.mended.virtualFaces > 0 || mended.pieces.count > 0)) {
            context->rootNode = (*roots)[static_cast<size_t>(c)];
            context->meshVolume = average;
            const LoadStatus settled = settleStage(context, mended.label.c_str(), model.vertices, part, false,
                                                   mended.onlyOverlaps, mended.pieces, &mended.mended);
            average = context->meshVolume;
            context->rootNode = firstRoot;
            context->meshVolume = firstVolume;
            if (settled != LoadStatus::ok) return settled;
        }
        if (average < 0.0f) {
            reverseTreeOrientation(context, (*roots)[static_cast<size_t>(c)], &average);
            reportWarning("%s: the faces are wound inside out; the part's grid is computed with their orientation "
                          "reversed", mended.label.c_str());
        }
        volumes->push_back(average * std::ldexp(1.0, 3 * placement.cubeDepth) * voxelVolume(placement));
    }
    if (context->polygonOverflowed) {
        reportWarning("%s: some triangle pieces had more than %d vertices after cutting; the extra vertices were "
                      "left out", model.path, kPolygonCapacity);
    }
    return LoadStatus::ok;
}

namespace {

// What is written and where, as the request asks.
OutputRequest outputRequestOf(const Request& request, const RunRequest& run) {
    OutputRequest output;
    output.path = request.outputPath.c_str();
    output.format = request.format;
    output.values = request.values;
    output.compress = request.compress;
    output.store = request.store;
    output.inMemory = run.inMemory;
    return output;
}

}  // namespace

// The parts' synthesis into a cleared buffer, as the writers call for it,
// then the shares where crossing surfaces meet.
struct PartsFill {
    Context* context;
    PartsSynthesis job;
    const std::vector<CrossedShare>* crossed;
    int64_t voxels;  // of a channel
};

void fillParts(void* data, unsigned char* voxels, int64_t channelPitch, const SlabSink& sink) {
    PartsFill* fill = static_cast<PartsFill*>(data);
    fill->job.out = voxels;
    fill->job.channelPitch = channelPitch;
    fill->job.sink = sink;
    synthesiseParts(fill->context, fill->job);
    // After the slabs are let go of: a file's pages read back as written.
    const PartsSynthesis& job = fill->job;
    applyCrossedShares(*fill->crossed, job.parts, fill->voxels, job.format, job.labels, job.withFraction, voxels,
                       channelPitch);
}

// synthesise, a pyramid of parts: the shares over the widened region in
// f32 (the crossed voxels' set after the walk), each coarser level their
// means (coarserShares), every level then cropped to its own voxels and
// stored as the fill's job asks (the channels or the labels). levelData
// receives each level's values in the buffer returned (level 0 first);
// null when out of memory.
unsigned char* synthesisePartsLevels(PartsFill* fill, const Placement& placement, int32_t levels, int32_t channels,
                                     std::vector<const unsigned char*>* levelData) {
    Context* context = fill->context;
    PartsSynthesis job = fill->job;
    const VoxelFormat stored = job.format;
    const bool labels = job.labels, withFraction = job.withFraction;
    const int32_t size = valueBytes(stored.type);
    const int32_t parts = job.parts;
    int32_t wide[3] = {context->region.count[0], context->region.count[1], context->region.count[2]};
    const auto voxelsOf = [](const int32_t count[3]) { return static_cast<int64_t>(count[0]) * count[1] * count[2]; };
    std::vector<int64_t> starts;
    int64_t total = 0;
    for (int32_t level = 0; level <= levels; ++level) {
        int32_t count[3];
        levelCounts(placement.count, level, count);
        starts.push_back(total);
        total += voxelsOf(count) * channels * size;
    }
    unsigned char* values = static_cast<unsigned char*>(malloc(static_cast<size_t>(total) + 1));
    if (values == nullptr) return nullptr;
    // The finest shares start cleared: calloc's pages stay unmapped where no part is.
    float* finest = static_cast<float*>(calloc(static_cast<size_t>(voxelsOf(wide) * parts) + 1, sizeof(float)));
    if (finest == nullptr) {
        free(values);
        return nullptr;
    }
    try {
        std::vector<float> coarser, kept, next;
        const float* shares = finest;
        job.format.type = ValueType::f32;
        job.labels = false;
        job.withFraction = false;
        job.out = reinterpret_cast<unsigned char*>(finest);
        // The crossed voxels, numbered in the placement's region, in the widened one's.
        const int32_t* n = placement.count;
        std::vector<CrossedShare> crossed = *fill->crossed;
        std::vector<int64_t> replaced;
        for (CrossedShare& share : crossed) {
            const int64_t x = share.voxel % n[0], y = share.voxel / n[0] % n[1], z = share.voxel / n[0] / n[1];
            share.voxel = x + (y + z * wide[1]) * wide[0];
            if (replaced.empty() || replaced.back() != share.voxel) replaced.push_back(share.voxel);
        }
        if (job.replaced != nullptr) job.replaced = &replaced;
        synthesiseParts(context, job);
        applyCrossedShares(crossed, parts, voxelsOf(wide), job.format, false, false, job.out);
        for (int32_t level = 0; level <= levels && !interruptPending(); ++level) {
            int32_t count[3];
            levelCounts(placement.count, level, count);
            const int64_t voxels = voxelsOf(count);
            const bool whole = count[0] == wide[0] && count[1] == wide[1] && count[2] == wide[2];
            if (!whole) {
                kept.resize(static_cast<size_t>(voxels * parts));
                cropShares(shares, parts, wide, count, kept.data());
            }
            const float* own = whole ? shares : kept.data();
            unsigned char* out = values + starts[static_cast<size_t>(level)];
            // Labels from the level's own shares: its argmax, not a mode of the finer labels.
            if (labels) {
                storeLabels(context->threadCount, own, parts, voxels, withFraction, stored, out);
            } else {
                storeParts(context->threadCount, own, parts, voxels, stored, out);
            }
            levelData->push_back(out);
            if (level == levels) break;
            int32_t half[3];
            for (int axis = 0; axis < 3; ++axis) half[axis] = (wide[axis] + 1) / 2;
            next.resize(static_cast<size_t>(voxelsOf(half) * parts));
            coarserShares(context->threadCount, shares, parts, wide, next.data());
            coarser.swap(next);
            shares = coarser.data();
            // The finest shares are done with once the first coarser level is made.
            if (level == 0) {
                free(finest);
                finest = nullptr;
            }
            std::copy(half, half + 3, wide);
        }
    } catch (const std::bad_alloc&) {
        free(finest);
        free(values);
        levelData->clear();
        return nullptr;
    }
    free(finest);
    return values;
}

// The unit asked for, else the one the (first) file names, goes to every
// header that can hold it.
void settleUnit(const Request& request, Model* model) {
    if (*request.unit.symbol == '\0') return;
    if (*model->unit.symbol != '\0' && strcmp(model->unit.symbol, request.unit.symbol) != 0) {
        reportWarning("%s: the file gives its unit as %s; the grid is in %s, as --unit says", model->path,
                      model->unit.symbol, request.unit.symbol);
    }
    model->unit = request.unit;
}

// The run of several parts (--add) or of labels: the parts' trees built in
// one walk and synthesised together, each voxel's shares such that a later
// part holds what it overlaps, written one channel a part (or the labels).
int runParts(Context* context, const Request& request, RunRequest* run) {
    using solidcast::Status;
    run->status = Status::refused;
    if (!run->inMemory && !request.format->takesParts) {
        std::vector<std::string> takers;
        for (int i = 0; i < kOutputFormatCount; ++i) {
            if (kOutputFormats[i].takesParts) takers.push_back(kOutputFormats[i].name);
        }
        std::sort(takers.begin(), takers.end());
        std::string list;
        for (size_t i = 0; i < takers.size(); ++i) list += (i == 0 ? "" : i + 1 == takers.size() ? " and " : ", ") + takers[i];
        reportError(ErrorCode::badOption, "the %s format holds one solid; several parts and --labels go to the %s formats",
                    request.format->name, list.c_str());
        return 2;
    }
    // The parts: a library call's list (files and arrays), else the input;
    // then --add's files.
    std::vector<PartGiven> given;
    if (run->given != nullptr) {
        given = *run->given;
    } else {
        given.push_back(PartGiven{request.inputPath, run->arrays, ""});
    }
    for (const std::string& path : request.addPaths) given.push_back(PartGiven{path, nullptr, ""});
    if (request.partsMode != PartsMode::none && (given[0].arrays != nullptr || !given[0].name.empty())) {
        reportError(ErrorCode::badOption, given[0].arrays != nullptr
                                              ? "--parts splits a mesh file by its materials or objects; a mesh given as "
                                                "arrays has none"
                                              : "--parts names the file's parts after their materials or objects; the "
                                                "first part takes no name of its own");
        return 2;
    }
    std::vector<std::string> paths;
    for (const PartGiven& part : given) paths.push_back(part.path);
    OutputRequest output = outputRequestOf(request, *run);
    // A split file's parts are known once it is read; the checks before
    // then count the files.
    int32_t parts = static_cast<int32_t>(paths.size());
    output.channels = request.labels ? (request.withFraction ? 2 : 1) : parts;
    output.labels = request.labels;
    if (const int refused = prepareOutputs(context, request, &output, run)) return refused;
    const PlacementRequest* placing = request.placement.given ? &request.placement : nullptr;
    const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    const Box* fixedBox = request.scaleToFit ? nullptr : &unitBox;
    RepairRequest repair;
    repair.mode = request.repair;
    // Each part's repair goes to the report, the batch line and the library's
    // parts alike, with its components counted (one pass over its faces).
    repair.countComponents = true;
    Model model;
    model.path = paths[0] == "-" ? kStandardInputName : paths[0].c_str();
    Placement placement = unitCubePlacement(placing == nullptr ? request.depth : kMinDepth);
    double phaseStart = 0.0;
    std::vector<PartRange> ranges;

    // read
    if (placing != nullptr) holdReportLines();
    std::vector<PartName> names;
    std::vector<PartMending> mending;
    model.origin.exact = placing != nullptr;
    LoadStatus status = readPartsStage(context->threadCount, paths, request.partsMode, &repair, &model, &run->model,
                                       &ranges, &names, &mending, &phaseStart, given);
    if (status != LoadStatus::ok) {
        if (placing != nullptr) releaseReportLines(true);
        freeModel(&model);
        return stopped(status, run);
    }
    settleUnit(request, &model);
    parts = static_cast<int32_t>(ranges.size());
    if (!request.labels) output.channels = parts;
    // A format of float grids alone (OpenVDB) takes labels and halves as
    // floats; the others take labels as whole numbers.
    const bool floatGrids = !run->inMemory && (request.format->valueTypes & typeBit(ValueType::u8)) == 0;
    if (request.labels && !floatGrids) output.values.type = labelType(parts);
    VoxelFormat held = output.values;
    if (floatGrids) held.type = ValueType::f32;
    // place: around every part
    status = placeStage(context, placing, fixedBox, &output, &model, &placement, &phaseStart);
    const int64_t voxels = voxelCount(placement);
    // A pyramid: its finest level over whole voxels of the coarsest.
    const bool pyramid = !run->inMemory && output.store.levels >= 0 && request.format->levelsOfParts;
    const int32_t levels = pyramid ? pyramidLevels(output.store.levels, placement.count) : 0;
    if (status == LoadStatus::ok && pyramid) widenToLevels(context, placement, levels);
    // build: every part in one walk
    std::vector<OctreeNode*> roots;
    std::vector<float> averages;
    std::vector<double> volumes;
    std::vector<uint8_t> whole;
    if (status == LoadStatus::ok) {
        // The build marks the voxels it crosses where any part is to be made whole.
        whole = wholeParts(fixedBox, placing != nullptr, request.values, model, ranges, mending);
        context->wholeUncrossed = std::find(whole.begin(), whole.end(), 1) != whole.end();
        status = buildPartsStage(context, model, ranges, &mending, placement, &roots, &averages, &volumes,
                                 &phaseStart);
        // Each part's own flag decides, not the context's (its root is the first part's).
        context->wholeUncrossed = false;
    }
    // What the repair did, part by part and in all.
    if (status == LoadStatus::ok) {
        for (const PartMending& part : mending) {
            if (part.mended.repaired) reportRepaired("%s: %s", part.label.c_str(), repairSummary(part.mended).c_str());
        }
        run->model.repair = joinRepairs(mending);
    }
    // How each later part lies to each earlier one decides how their fractions combine.
    PartRelations relations;
    std::vector<CrossedShare> crossed;
    if (status == LoadStatus::ok) {
        try {
            relateParts(model, ranges, &relations);
        } catch (const std::bad_alloc&) {
            reportError(ErrorCode::outOfMemory, "out of memory (how the %d parts lie to each other)", parts);
            status = LoadStatus::outOfMemory;
        }
    }
    if (status == LoadStatus::ok) {
        // Where two crossing parts' surfaces meet in a voxel, its shares from finer trees.
        bool tooDeep = false;
        if (!model.missesModel && !crossedShares(context->threadCount, model.vertices, model.triangles, ranges, relations,
                                                 request.partsOrder, placement, &crossed, &tooDeep)) {
            if (tooDeep) {
                reportWarning("%s: the cube is too deep for the finer trees of crossing parts; where their surfaces meet "
                              "in a voxel, its shares are estimated", model.path);
            } else {
                reportError(ErrorCode::outOfMemory, "out of memory (the shares where the parts' surfaces cross)");
                status = LoadStatus::outOfMemory;
            }
        }
    }
    const bool missesModel = model.missesModel;
    freeModel(&model);
    if (status != LoadStatus::ok) return stopped(status, run);
    // synthesise: the values of every channel, one whole grid after another,
    // straight into the writer's file or array where it takes them so, else
    // made here for the writer to read
    PartsFill fill;
    fill.context = context;
    fill.crossed = &crossed;
    fill.voxels = voxels;
    fill.job.parts = parts;
    fill.job.roots = roots.data();
    fill.job.averages = averages.data();
    fill.job.whole = whole.data();
    fill.job.relations = &relations;
    fill.job.order = request.partsOrder;
    fill.job.format = held;
    fill.job.labels = request.labels;
    fill.job.withFraction = request.withFraction;
    const int32_t size = valueBytes(held.type);
    // What the holding parts take of the others, for the volume inside any
    // part; at the crossed voxels the own fractions only, less the shares set there.
    double taken = 0.0;
    std::vector<int64_t> replaced;
    for (const CrossedShare& share : crossed) {
        if (replaced.empty() || replaced.back() != share.voxel) replaced.push_back(share.voxel);
    }
    fill.job.taken = &taken;
    fill.job.replaced = &replaced;
    unsigned char* values = nullptr;
    if (pyramid) {
        values = synthesisePartsLevels(&fill, placement, levels, output.channels, &output.levelData);
        if (values == nullptr) {
            reportError(ErrorCode::outOfMemory, "out of memory (the levels of %d channels)", output.channels);
            return stopped(LoadStatus::outOfMemory, run);
        }
    } else if (!fillsInPlace(output)) {
        values = static_cast<unsigned char*>(
            calloc(static_cast<size_t>(voxels) * static_cast<size_t>(output.channels) * static_cast<size_t>(size) + 1, 1));
        if (values == nullptr) {
            reportError(ErrorCode::outOfMemory, "out of memory (the grid of %d channels)", output.channels);
            return stopped(LoadStatus::outOfMemory, run);
        }
        fillParts(&fill, values, 0, SlabSink{});
    }
    if (values != nullptr && interruptPending()) {
        free(values);
        reportError(ErrorCode::interrupted, "interrupted");
        return stopped(LoadStatus::failed, run);
    }
    const char* units = *placement.unit != '\0' ? placement.unit : "model units";
    run->partsJson = "[";
    for (int32_t c = 0; c < parts; ++c) {
        char volume[40];
        snprintf(volume, sizeof volume, "%.17g", missesModel ? 0.0 : volumes[c]);
        run->partsJson += std::string(c == 0 ? "" : ", ") + "{\"number\": " + std::to_string(c + 1) +
                          ", \"name\": " + jsonString(names[c].name) + ", \"source\": " +
                          jsonString(names[c].source) + ", \"volume\": " + volume +
                          ", \"repair\": " + repairReportJson(publicRepair(mending[c].mended)) + "}";
    }
    run->partsJson += "]";
    for (int32_t c = 0; c < parts; ++c) {
        run->parts.push_back({c + 1, names[c].name, names[c].source, missesModel ? 0.0 : volumes[c],
                              publicRepair(mending[c].mended)});
    }
    // The volume inside any part: their own volumes less what the holding
    // parts take of the others in the grid's voxels (known once they are made).
    const auto settleVolume = [&]() {
        run->partsVolume = 0.0;
        for (int32_t c = 0; c < parts && !missesModel; ++c) run->partsVolume += volumes[c];
        for (const CrossedShare& share : crossed) taken -= share.share;
        if (!missesModel) run->partsVolume -= taken * voxelVolume(placement);
    };
    for (int32_t c = 0; c < parts; ++c) {
        reportLine("part %d = %s (%s): volume = %g (%s^3)\n", c + 1, names[c].name.c_str(), names[c].source.c_str(),
                   missesModel ? 0.0 : volumes[c], units);
    }
    run->placement = placement;
    run->status = Status::failed;
    output.placement = placement;
    output.voxelData = values;
    if (values == nullptr) {
        output.fillVoxels = fillParts;
        output.fillContext = &fill;
    }
    // The headers name the parts; under --labels, label c + 1 is part c.
    for (const PartName& name : names) {
        output.partNames.push_back(name.name);
        output.partSources.push_back(name.source);
    }
    if (run->inMemory) {
        solidcast::Grid& grid = run->grid;
        grid.data = values;
        grid.bytes = static_cast<size_t>(voxels) * static_cast<size_t>(output.channels) * static_cast<size_t>(size);
        grid.valueBytes = size;
        grid.type = output.values.type == ValueType::u16 ? "u16" : output.values.type == ValueType::f32 ? "f32" : "u8";
        grid.channels = output.channels;
        grid.partNames = output.partNames;
        settleVolume();
        run->status = Status::ok;
        return 0;
    }
    if (!checkOutput(output)) {
        free(values);
        run->status = Status::refused;
        return 2;
    }
    const int32_t* n = placement.count;
    reportLine("channels = %d, array = %d x %d x %d x %d (x fastest, then y, z and the channel)\n", output.channels,
               n[0], n[1], n[2], output.channels);
    const bool written = writeStage(context, request, &output, *run);
    free(values);
    if (!written) return 1;
    settleVolume();
    run->status = Status::ok;
    return 0;
}

}  // namespace

int runPipeline(Context* context, const Request& request, RunRequest* run) {
    using solidcast::Status;
    if (!request.addPaths.empty() || request.labels || request.partsMode != PartsMode::none || run->given != nullptr) {
        return runParts(context, request, run);
    }
    run->status = Status::refused;
    // What is written and where; the placement follows.
    OutputRequest output = outputRequestOf(request, *run);
    if (const int refused = prepareOutputs(context, request, &output, run)) return refused;
    const PlacementRequest* placing = request.placement.given ? &request.placement : nullptr;
    const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    const Box* fixedBox = request.scaleToFit ? nullptr : &unitBox;
    RepairRequest repair;
    repair.mode = request.repair;
    repair.countComponents = !request.reportPath.empty() || run->inMemory;
    Model model;
    model.path = request.inputPath == "-" ? kStandardInputName : request.inputPath.c_str();
    Placement placement = unitCubePlacement(placing == nullptr ? request.depth : kMinDepth);
    double phaseStart = 0.0;

    // read: a grid placed in the model's units is sized from the model, and its size line comes first.
    if (placing != nullptr) holdReportLines();
    model.origin.exact = placing != nullptr;
    LoadStatus status = readStage(context->threadCount, request.inputPath.c_str(), run->arrays, &repair, &model,
                                  &run->model, &phaseStart);
    if (status != LoadStatus::ok) {
        if (placing != nullptr) releaseReportLines(true);
        freeModel(&model);
        return stopped(status, run);
    }
    settleUnit(request, &model);
    // place
    status = placeStage(context, placing, fixedBox, &output, &model, &placement, &phaseStart);
    // A region apart from the model gets no triangle: all its voxels are empty.
    TriangleList none;
    const TriangleList& inserted = model.missesModel ? none : model.triangles;
    // Where the surface of a closed model does not pass, its grid is exactly
    // empty or full; the unit-cube grid of truncated bytes keeps the values
    // of the tool's own form, as the grid file always had them. Known before
    // any tree is built, since the build marks the cells it crosses for it.
    Box reach{};
    context->wholeUncrossed = status == LoadStatus::ok && model.closed && !reachesOutside(fixedBox, model, &reach) &&
                              snapsUncrossed(placing != nullptr, request.values);
    // plan passes
    if (status == LoadStatus::ok) status = planStage(context, &model, inserted, placement, &output, &phaseStart);
    if (status != LoadStatus::ok) {
        freeModel(&model);
        return stopped(status, run);
    }
    // build
    status = buildStage(context, fixedBox, inserted, placement, placing != nullptr, &model, &phaseStart);
    if (status != LoadStatus::ok) return stopped(status, run);
    run->model.repair = model.mended;
    run->placement = placement;
    run->meshVolume = context->meshVolume;
    run->status = Status::failed;
    // synthesise -> write
    if (run->inMemory) {
        if (!synthesiseIntoMemory(context, request.values, placement, &run->grid)) return 1;
        run->status = Status::ok;
        return 0;
    }
    output.placement = placement;
    // binvox takes only cubes of equal voxels, known now.
    if (!checkOutput(output)) {
        run->status = Status::refused;
        return 2;
    }
    if (!writeStage(context, request, &output, *run)) return 1;
    run->status = Status::ok;
    return 0;
}

LoadStatus readPlaceAndBuild(Context* context, const char* path, const Box* fixedBox, Placement* placement) {
    Model model;
    model.path = strcmp(path, "-") == 0 ? kStandardInputName : path;
    double phaseStart = 0.0;
    LoadStatus status = readStage(context->threadCount, path, nullptr, nullptr, &model, nullptr, &phaseStart);
    if (status == LoadStatus::ok) status = placeStage(context, nullptr, fixedBox, nullptr, &model, placement, &phaseStart);
    if (status != LoadStatus::ok) {
        freeModel(&model);
        return status;
    }
    return buildStage(context, fixedBox, model.triangles, *placement, false, &model, &phaseStart);
}
