// SPDX-License-Identifier: Apache-2.0
#include "app/run.h"

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/platform.h"
#include "solidcast/solidcast.h"

const char* const kUsageLine = "usage: solidcast <obj file> <depth> [0|1 scale input]\n";

const char* const kVersion = "solidcast " SOLIDCAST_VERSION_STRING "\n";

const char* const kManual =
    "usage: solidcast <obj file> <depth> [0|1 scale input]\n"
    "       solidcast <obj file> [depth] OPTIONS   (a grid in the model's units)\n"
    "\n"
    "Voxelizes a closed triangle mesh: every voxel of a 2^depth grid gets the\n"
    "fraction of its volume inside the solid, 0 (empty) to 255 (full). The mesh\n"
    "is an OBJ, STL, PLY, OFF, glTF/GLB or 3MF file, told apart by its content;\n"
    "'-' reads it from standard input.\n"
    "\n"
    "  depth               2 to 12: 4^3 to 4096^3 voxels (a file of 64 GiB)\n"
    "  scale flag          1 (default): centre and scale the model into the unit cube;\n"
    "                      0: take its coordinates as they stand\n"
    "  -o, --output PATH   write the grid to PATH (default output.grid); - for\n"
    "                      standard output (the console lines then go to stderr)\n"
    "      --format NAME   grid, raw, npy, nrrd, nii, nii.gz, mha, mhd, vti, binvox,\n"
    "                      zarr, ome.zarr or vdb (default: by the extension of PATH,\n"
    "                      else grid)\n"
    "      --type T        u8 (default), u16, or f32 (the fraction itself);\n"
    "                      vdb: f32 (default) or half\n"
    "      --round R       truncate (default) or nearest\n"
    "      --threshold F   binvox: a voxel is set at this fraction (default 0.5)\n"
    "      --compress      nrrd and vti compressed (nii: as nii.gz)\n"
    "      --chunk N       zarr: chunks of N voxels a side (4 to 512, default 128)\n"
    "      --codec C       zarr: zstd (default) or blosc; vdb: blosc (default) or none\n"
    "      --region I/N    zarr: write only the I-th (from 0) of N slabs of chunk\n"
    "                      rows along z, so that N processes fill one store\n"
    "      --memory SIZE   zarr, vdb: the octree may take SIZE bytes (K, M, G, T);\n"
    "                      a store is built in groups of chunk rows to stay within\n"
    "                      it (default: the memory available)\n"
    "      --levels K      ome.zarr: an image of levels 0 to K, each of voxels twice\n"
    "                      as wide, from the octree (default: down to the first\n"
    "                      level at most 64 voxels long); vdb: also the grids\n"
    "                      density_level_1 to density_level_K\n"
    "  -j, --threads N     use N threads (default: every processor available)\n"
    "      --nrrd          also write a detached NRRD header beside the grid\n"
    "      --preview FILE  also write a PNG of mid-slices and mean projections\n"
    "      --sync          put the grid on disk before it replaces the old one\n"
    "      --repair MODE   auto (default): a mesh that is not closed is mended (corners\n"
    "                      welded, repeated faces dropped, faces turned, holes\n"
    "                      filled); off: taken as it is, with a warning\n"
    "      --report PATH   also write what the repair found and did, as JSON\n"
    "      --              the arguments that follow are not options\n"
    "\n"
    "A grid in the model's own units (no scale flag then):\n"
    "      --voxel-size H  voxels H wide, or HX,HY,HZ for each axis\n"
    "      --resolution N  N voxels (1 to 65536) along the region's longest side\n"
    "      --bounds XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX\n"
    "                      the region to voxelize (default: the model's box)\n"
    "      --padding N     N empty voxels around the model's box\n"
    "      --like FILE     the grid of an existing image's header (.nhdr, .nrrd,\n"
    "                      .mha, .mhd, .vti, .nii, .nii.gz)\n"
    "      --cube          the region a cube around the model's box (binvox)\n"
    "  The voxel size comes from one of a depth (2^depth voxels along the\n"
    "  longest side), --voxel-size, --resolution, --like. The grid file then has\n"
    "  NX x NY x NZ voxels.\n"
    "\n"
    "Many meshes in one process:\n"
    "  solidcast --batch FILE [--shard I/N] [-j N]\n"
    "                      FILE (or - for standard input) holds one JSON object a\n"
    "                      line: {\"input\": PATH, \"output\": PATH} and any option by\n"
    "                      its long name (\"depth\": 7, \"voxel_size\": 0.5); one JSON\n"
    "                      result line per item; outputs already there are skipped.\n"
    "                      Exit status 0 all done, 1 some input refused, 75 some\n"
    "                      item failed for a cause that may pass (memory, disk)\n"
    "\n"
    "  -h, --help          this text\n"
    "      --version       the version\n"
    "\n"
    "Grid file: three little-endian int32 NX, NY, NZ (N, N, N for a depth alone),\n"
    "then the voxels, voxel (x, y, z) at offset 12 + x + y*NX + z*NX*NY.\n"
    "\n"
    "Exit status: 0 written; 1 input unreadable or refused (no grid is written then,\n"
    "an older one stays as it was), grid not written, or out of memory; 2 command-line\n"
    "error, or an output that is the input or another output.\n";

namespace {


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

}  // namespace

void outputPaths(const Request& command, OutputList* list) {
    list->count = 0;
    auto add = [list](const char* role, const char* path) {
        OutputPath& output = list->outputs[list->count++];
        output.role = role;
        snprintf(output.path, sizeof output.path, "%s", path);
    };
    // Standard output (-o -) is no file of the user's to guard.
    if (command.outputPath != "-") add("grid", command.outputPath.c_str());
    char dataPath[PATH_MAX];
    if (command.format != nullptr && command.format->separateData &&
        metaImageDataPath(command.outputPath.c_str(), dataPath, sizeof dataPath)) {
        add("data file", dataPath);
    }
    char headerPath[PATH_MAX];
    if (command.writeNrrd && nrrdHeaderPath(command.outputPath.c_str(), headerPath, sizeof headerPath)) {
        add("NRRD header", headerPath);
    }
    if (!command.previewPath.empty()) add("preview", command.previewPath.c_str());
    if (!command.reportPath.empty()) add("report", command.reportPath.c_str());
}

void destinationOf(const char* path, char* destination, size_t capacity) {
    const char* slash = strrchr(path, '/');
    char directory[PATH_MAX];
    if (slash == nullptr) {
        snprintf(directory, sizeof directory, ".");
    } else if (slash == path) {
        snprintf(directory, sizeof directory, "/");
    } else {
        snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path), path);
    }
    char real[PATH_MAX];
    if (realpath(directory, real) == nullptr) {
        snprintf(destination, capacity, "%s", path);
    } else {
        snprintf(destination, capacity, "%s/%s", real, slash == nullptr ? path : slash + 1);
    }
}

namespace {

// One file under two names: by inode where both exist, else by destination.
bool sameDestination(const char* a, const char* b) {
    if (isSameFile(a, b)) return true;
    char first[2 * PATH_MAX], second[2 * PATH_MAX];
    destinationOf(a, first, sizeof first);
    destinationOf(b, second, sizeof second);
    return strcmp(first, second) == 0;
}

}  // namespace

bool outputNamesAreSound(const Request& command) {
    OutputList list;
    outputPaths(command, &list);
    for (int i = 0; i < list.count; ++i) {
        const OutputPath& output = list.outputs[i];
        // Replaced, the input would be lost, whatever the run made of it.
        if (isSameFile(output.path, command.inputPath.c_str())) {
            reportError(ErrorCode::badOutput, "%s: the %s would replace the input file %s", output.path, output.role,
                    command.inputPath.c_str());
            return false;
        }
        for (int j = 0; j < i; ++j) {
            if (sameDestination(output.path, list.outputs[j].path)) {
                reportError(ErrorCode::badOutput, "%s: the %s would replace the %s file %s", output.path,
                        output.role, list.outputs[j].role, list.outputs[j].path);
                return false;
            }
        }
    }
    // A directory store is replaced whole, with whatever it holds.
    char store[PATH_MAX], input[PATH_MAX];
    if (command.format != nullptr && command.format->checkPath != nullptr &&
        realpath(command.outputPath.c_str(), store) != nullptr && realpath(command.inputPath.c_str(), input) != nullptr &&
        strncmp(input, store, strlen(store)) == 0 && input[strlen(store)] == '/') {
        reportError(ErrorCode::badOutput, "%s: the store holds the input file %s, which replacing it would remove",
                    command.outputPath.c_str(), command.inputPath.c_str());
        return false;
    }
    const char* problem = command.writeNrrd ? nrrdDataFileProblem(command.outputPath.c_str()) : nullptr;
    if (problem != nullptr) {
        reportError(ErrorCode::badOutput, "%s: a NRRD header cannot name this file as its data file (%s); give the "
                        "grid another name", command.outputPath.c_str(), problem);
        return false;
    }
    return true;
}

bool outputsCanBeWritten(const Request& command) {
    OutputList list;
    outputPaths(command, &list);
    for (int i = 0; i < list.count; ++i) {
        const OutputPath& output = list.outputs[i];
        // A directory store is checked as one.
        const bool store = strcmp(output.role, "grid") == 0 && command.format->checkPath != nullptr;
        const int error = store ? command.format->checkPath(output.path) : checkOutputPath(output.path);
        if (error == 0) continue;
        // The grid's failure keeps the line it always had.
        if (strcmp(output.role, "grid") == 0) reportLine("ERROR: Failed to open file %s\n", output.path);
        const char* reason = store && error == ENOTEMPTY ? "a directory that holds no Zarr array; it is left as it is"
                                                         : describeError(error);
        reportError(ErrorCode::cannotWrite, "%s: %s", output.path, reason);
        return false;
    }
    return true;
}

bool gridFitsOnDisk(const char* path, const Placement& placement, uint64_t bytes) {
    uint64_t available = 0;
    // Where the length or the space cannot be found out, the writer's own
    // reservation is the check: a compressed grid may need a hundredth of
    // the voxels' bytes.
    if (bytes == 0 || !freeDiskSpace(path, &available)) return true;
    const uint64_t needed = bytes;
    if (needed <= available) return true;
    char size[64];
    const int32_t* n = placement.count;
    if (n[0] == n[1] && n[1] == n[2]) {
        snprintf(size, sizeof size, "%d^3", n[0]);
    } else {
        snprintf(size, sizeof size, "%d x %d x %d", n[0], n[1], n[2]);
    }
    reportError(ErrorCode::noSpace, "%s: a grid of %s needs %llu bytes (%.1f GiB), but its disk has only %llu bytes "
            "(%.1f GiB) free; choose a smaller depth or another output path",
            path, size, static_cast<unsigned long long>(needed), needed / 1073741824.0,
            static_cast<unsigned long long>(available), available / 1073741824.0);
    return false;
}

void setGridParameters(Context* context, int32_t depth) {
    context->leafLevel = depth - 1;
    context->gridSize = 1 << depth;
    context->planeSize = context->gridSize * context->gridSize;
    for (int axis = 0; axis < 3; ++axis) {
        context->regionFirst[axis] = 0;
        context->regionCount[axis] = context->gridSize;
    }
    context->regionPruned = false;
}

void setGridPlacement(Context* context, const Placement& placement) {
    setGridParameters(context, placement.cubeDepth);
    context->regionPruned = false;
    for (int axis = 0; axis < 3; ++axis) {
        context->regionFirst[axis] = placement.regionOffset[axis];
        context->regionCount[axis] = placement.count[axis];
        context->regionPruned = context->regionPruned || context->regionFirst[axis] > 0 ||
                                context->regionFirst[axis] + context->regionCount[axis] < context->gridSize;
    }
}

LoadStatus readModelArrays(int32_t threadCount, const char* path, const ModelArrays& arrays, VertexList* vertices,
                           TriangleList* triangles, Box* bounds, bool* faulty) {
    clearBounds(bounds);
    if (arrays.vertexCount < 0 || arrays.triangleCount < 0 || arrays.vertexCount > INT32_MAX ||
        arrays.triangleCount > INT32_MAX) {
        reportError(ErrorCode::meshRefused, "%s: a model has at most %d vertices and as many triangles",
                path, INT32_MAX);
        return LoadStatus::failed;
    }
    if (!setCapacity(vertices, static_cast<int32_t>(arrays.vertexCount)) ||
        !setCapacity(triangles, static_cast<int32_t>(arrays.triangleCount))) {
        reportError(ErrorCode::outOfMemory, "out of memory (the vertex and triangle lists)");
        return LoadStatus::outOfMemory;
    }
    for (int64_t i = 0; i < arrays.vertexCount; ++i) {
        const float* p = arrays.xyz + 3 * i;
        const Vec3 v{p[0], p[1], p[2]};
        if (!(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))) {
            reportError(ErrorCode::meshRefused, "%s: vertex %lld is not a finite point", path,
                    static_cast<long long>(i));
            freeArray(vertices);
            freeArray(triangles);
            return LoadStatus::failed;
        }
        vertices->elements[i] = v;
        growBounds(bounds, v);
    }
    vertices->elementCount = static_cast<int32_t>(arrays.vertexCount);
    for (int64_t t = 0; t < arrays.triangleCount; ++t) {
        const int64_t* c = arrays.corners + 3 * t;
        for (int k = 0; k < 3; ++k) {
            if (c[k] < 0 || c[k] >= arrays.vertexCount) {
                reportError(ErrorCode::meshRefused, "%s: triangle %lld names vertex %lld, but the model has %lld vertices",
                        path, static_cast<long long>(t), static_cast<long long>(c[k]),
                        static_cast<long long>(arrays.vertexCount));
                freeArray(vertices);
                freeArray(triangles);
                return LoadStatus::failed;
            }
        }
        triangles->elements[t] =
            Triangle{static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1]), static_cast<int32_t>(c[2])};
    }
    triangles->elementCount = static_cast<int32_t>(arrays.triangleCount);
    if (triangles->elementCount == 0) {
        reportWarning("%s: the model has no triangles; the grid is empty", path);
    }
    warnIfNotClosed(threadCount, path, *vertices, *triangles, nullptr, faulty);
    return LoadStatus::ok;
}

LoadStatus loadMesh(Context* context, const char* inputPath, const Box* fixedBox, Placement* placement,
                    const PlacementRequest* request, OutputRequest* output, const ModelArrays* arrays,
                    ModelReport* report, const RepairRequest* repair) {
    // Messages name standard input as such.
    const char* path = strcmp(inputPath, "-") == 0 ? kStandardInputName : inputPath;
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    double phaseStart = 0.0;
    const bool placed = request != nullptr && request->given;
    if (placed) holdReportLines();
    ModelUnit unit;
    // Under repair the check's fault is mended, not warned of.
    const bool mending = repair != nullptr && repair->mode == RepairMode::automatic;
    bool faulty = false;
    LoadStatus status =
        arrays != nullptr
            ? (phaseStart = secondsNow(), readModelArrays(context->threadCount, inputPath, *arrays, &vertices, &triangles,
                                                          &bounds, mending ? &faulty : nullptr))
            : readObjFile(context->threadCount, inputPath, &vertices, &triangles, &bounds, &phaseStart, &unit,
                          mending ? &faulty : nullptr);
    if (report != nullptr) *report = ModelReport{vertices.elementCount, triangles.elementCount, RepairReport{}};
    RepairReport mended;
    OverlapParts parts;
    // A closed mesh of pieces whose boxes overlap may count a common inside
    // twice: repaired on a copy, kept when the repair changed something or
    // left parts whose union is to be settled.
    bool onlyOverlaps = false;
    if (status == LoadStatus::ok && mending && !faulty && componentsMayOverlap(vertices, triangles)) {
        TriangleList copy;
        if (setCapacity(&copy, triangles.elementCount)) {
            std::copy(triangles.elements, triangles.elements + triangles.elementCount, copy.elements);
            copy.elementCount = triangles.elementCount;
            RepairReport tried;
            if (repairMesh(&vertices, &copy, &tried, &parts) && (repairChanged(tried) || parts.count > 0)) {
                std::swap(copy, triangles);
                mended = tried;
                onlyOverlaps = !repairChanged(tried);
            } else if (tried.repaired) {
                mended.components = tried.components;
                mended.closedComponents = tried.closedComponents;
                parts = OverlapParts{};
            }
        }
        freeArray(&copy);
    }
    if (status == LoadStatus::ok && faulty) {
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
    bool missesModel = false;
    if (placed && status == LoadStatus::ok) {
        if (!computePlacement(path, *request, bounds, placement, &missesModel)) {
            status = LoadStatus::notPlaced;
        } else {
            setGridPlacement(context, *placement);
            const int32_t* n = placement->count;
            stopHoldingReportLines();
            reportLine("grid resolution = %d x %d x %d\n", n[0], n[1], n[2]);
        }
    }
    // The lines of the load; dropped when the grid was refused, as the
    // command line's own refusals print nothing.
    if (placed) releaseReportLines(status != LoadStatus::notPlaced);
    if (placed && status == LoadStatus::ok) {
        const double* h = placement->voxelSize;
        const double* o = placement->origin;
        // corner: voxel (0, 0, 0)'s lower corner; the headers' origin is its centre.
        reportLine("voxel size = %g x %g x %g, corner = (%g, %g, %g)\n", h[0], h[1], h[2], o[0], o[1], o[2]);
        if (output != nullptr && output->format->encoding != Encoding::cells) {
            OutputRequest sized = *output;
            sized.placement = *placement;
            if (!gridFitsOnDisk(output->path, *placement, outputLength(sized))) status = LoadStatus::failed;
        }
    }
    UnitCubeMap map{};
    if (status == LoadStatus::ok) {
        if (placed) {
            placeMesh(&vertices, *placement, &phaseStart);
        } else {
            status = normaliseMesh(path, &vertices, bounds, fixedBox, &phaseStart, &map);
            if (status == LoadStatus::ok) *placement = unitCubePlacementOf(context->leafLevel + 1, map);
        }
    }
    // The unit the file names goes to every header that can hold it.
    placement->unit = unit.symbol;
    placement->unitMillimetres = unit.millimetres;
    // A region apart from the model gets no triangle: all its voxels are empty.
    TriangleList none;
    const TriangleList& inserted = missesModel ? none : triangles;
    // A process that writes one slab of a store builds the tree of that slab alone.
    if (status == LoadStatus::ok && output != nullptr && output->regionTotal > 1) {
        int32_t first = 0, end = 0;
        regionSlabPlanes(placement->count[2], std::min(output->chunk, placement->count[2]), output->regionIndex,
                         output->regionTotal, &first, &end);
        context->regionFirst[2] = placement->regionOffset[2] + first;
        context->regionCount[2] = end - first;
        context->regionPruned = true;
    }
    // A store too large for one tree is built and written in groups of slabs
    // (chunk rows, or 128 planes for OpenVDB); all but the last group are
    // written here, and a slab whose tree cannot fit is refused before any work.
    std::vector<int32_t> passEnds;
    if (status == LoadStatus::ok && output != nullptr && output->format->encoding == Encoding::cells) {
        if (!planPasses(context, path, vertices, inserted, *placement, *output, &passEnds)) {
            status = LoadStatus::failed;
        } else if (!writeEarlierPasses(context, path, vertices, inserted, *placement, output, passEnds, &phaseStart)) {
            status = LoadStatus::outOfMemory;
        }
    }
    // A pyramid's levels need the tree over their own slabs, each to its own depth.
    if (status == LoadStatus::ok && output != nullptr && output->levels >= 0) setPyramidRegion(context, *placement, *output);
    if (status == LoadStatus::ok && !buildTree(context, vertices, inserted, &phaseStart)) status = LoadStatus::outOfMemory;
    // What stays open: near the cones that closed it, the winding numbers decide.
    if (status == LoadStatus::ok && mended.virtualFaces > 0 && !missesModel) {
        WindingSettlement settled;
        if (!passEnds.empty()) {
            reportWarning("%s: the mesh stays open after the repair; in a store written in groups of slabs the "
                          "solid near its openings is the one their cones close",
                          path);
        } else if (!settleByWinding(context, vertices, inserted, mended.virtualFaces, &settled)) {
            reportError(ErrorCode::outOfMemory, "out of memory (the winding numbers of the open surface)");
            status = LoadStatus::outOfMemory;
        }
        mended.uncertainVoxels += settled.uncertainVoxels;
    }
    // Parts that overlap: the tree of their union rather than their sum.
    if (status == LoadStatus::ok && parts.count > 0 && !missesModel) {
        std::vector<uint8_t> overlapping = parts.nested;
        UnionReport united;
        if (!passEnds.empty()) {
            reportWarning("%s: the mesh has parts that overlap; in a store written in groups of slabs their common "
                          "inside is counted once only where one surface crosses a voxel",
                          path);
        } else if (!uniteOverlappingParts(context, vertices, inserted, parts.partOfFace, parts.count, &overlapping,
                                          &united)) {
            reportError(ErrorCode::outOfMemory, "out of memory (the union of the overlapping parts)");
            status = LoadStatus::outOfMemory;
        }
        for (uint8_t flag : overlapping) mended.overlappingComponents += flag;
        mended.uncertainVoxels += united.uncertainVoxels;
        // Parts whose boxes overlap but whose insides do not: nothing changed.
        if (onlyOverlaps && mended.overlappingComponents == 0) {
            const RepairReport untouched = mended;
            mended = RepairReport{};
            mended.components = untouched.components;
            mended.closedComponents = untouched.closedComponents;
        }
    }
    // Taken as they stand, faces outside the root cell are carried down
    // unclipped: the cube's faces then cut the surface open, and the
    // coefficients of an open surface are wrong for voxels anywhere inside,
    // not only near the faces. The grid is still written, but not without
    // saying so.
    Box reach;
    const bool outside = status == LoadStatus::ok && fixedBox != nullptr && measureFaces(vertices, triangles, &reach) &&
                         !(reach.min.x >= 0.0f && reach.min.y >= 0.0f && reach.min.z >= 0.0f && reach.max.x <= 1.0f &&
                           reach.max.y <= 1.0f && reach.max.z <= 1.0f);
    freeArray(&vertices);
    freeArray(&triangles);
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
    if (mended.repaired) reportRepaired("%s", repairSummary(mended).c_str());
    if (report != nullptr) report->repair = mended;
    if (placed) {
        // The solid's volume and its share of the region; a region that cuts
        // the model holds only part of the volume, so no share is given then.
        const double volume = context->meshVolume * std::ldexp(1.0, 3 * placement->cubeDepth) *
                              placement->voxelSize[0] * placement->voxelSize[1] * placement->voxelSize[2];
        const double low[3] = {bounds.min.x, bounds.min.y, bounds.min.z};
        const double high[3] = {bounds.max.x, bounds.max.y, bounds.max.z};
        double region = 1.0;
        bool holds = true;
        for (int axis = 0; axis < 3; ++axis) {
            const double first = placement->origin[axis], width = placement->count[axis] * placement->voxelSize[axis];
            region *= width;
            holds = holds && first <= low[axis] && high[axis] <= first + width;
        }
        const char* units = *placement->unit != '\0' ? placement->unit : "model units";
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

solidcast::Repair publicRepair(const RepairReport& report) {
    solidcast::Repair repair;
    repair.components = report.components;
    repair.closedComponents = report.closedComponents;
    repair.verticesWelded = report.verticesWelded;
    repair.facesRepeated = report.facesRepeated;
    repair.facesOpposite = report.facesOpposite;
    repair.facesDegenerate = report.facesDegenerate;
    repair.facesFlipped = report.facesFlipped;
    repair.holesFilled = report.holesFilled;
    repair.holeArea = report.holeArea;
    repair.openEdgesLeft = report.openEdgesLeft;
    repair.overlappingComponents = report.overlappingComponents;
    repair.uncertainVoxels = report.uncertainVoxels;
    repair.method = report.method;
    return repair;
}

std::string repairReportJson(const solidcast::Repair& report) {
    char hole[40];
    snprintf(hole, sizeof hole, "%.17g", report.holeArea);
    auto count = [](const char* name, int64_t value) { return std::string("\"") + name + "\": " + std::to_string(value); };
    return "{" + count("components", report.components) + ", " + count("closed_components", report.closedComponents) +
           ", " + count("vertices_welded", report.verticesWelded) + ", " + count("faces_repeated", report.facesRepeated) +
           ", " + count("faces_opposite", report.facesOpposite) + ", " + count("faces_degenerate", report.facesDegenerate) +
           ", " + count("faces_flipped", report.facesFlipped) + ", " + count("holes_filled", report.holesFilled) +
           ", \"hole_area\": " + hole + ", " + count("open_edges_left", report.openEdgesLeft) + ", " +
           count("overlapping_components", report.overlappingComponents) + ", " +
           count("uncertain_voxels", report.uncertainVoxels) + ", \"method\": \"" + report.method + "\"}";
}
