// SPDX-License-Identifier: Apache-2.0
// The load stage shared by every format: the file mapped (or standard input
// read), the reader the bytes call for chosen from the reader table, the
// empty and open meshes warned of, and the load's time, size and counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mesh/edge_sketch.h"
#include "mesh/mesh.h"
#include "platform/platform.h"

namespace {

// The lists' first room, in huge pages.
constexpr int32_t kInitialVertexCapacity = 1000000;
constexpr int32_t kInitialTriangleCapacity = 2000000;

// The box before any vertex is empty (clearBounds), so that the first
// vertex sets both corners. A model without vertices still ends with the
// customary box of +-1e30, turned inside out.
inline void boxOfNoVertices(Box* box) {
    box->min = Vec3{1e30f, 1e30f, 1e30f};
    box->max = Vec3{-1e30f, -1e30f, -1e30f};
}

}  // namespace

LoadStatus readMeshContent(int32_t threadCount, const char* path, const unsigned char* data, uint64_t size, VertexList* vertices,
                           TriangleList* triangles, Box* bounds, bool mapped, ModelUnit* unit, bool standardInput,
                           bool* faulty, bool* closed, CoordinateOrigin* origin, MeshParts* parts) {
    EdgeSketch sketch;
    MeshInput input{path, data, size, mapped, standardInput, threadCount, &sketch};
    input.origin = origin;
    input.parts = parts;
    const MeshReader* reader = chooseReader(input);
    ModelUnit found;
    clearBounds(bounds);
    LoadStatus status = reader == nullptr ? LoadStatus::failed : reader->read(input, vertices, triangles, bounds, &found);
    if (status != LoadStatus::ok) {
        freeEdgeSketch(&sketch);
        // Nothing half-read goes further.
        vertices->elementCount = 0;
        triangles->elementCount = 0;
        return status;
    }
    if (parts != nullptr && parts->mode != PartsMode::none) {
        const bool obj = strcmp(reader->name, "OBJ") == 0;
        // The glTF and 3MF readers tag their triangles as they read them.
        const bool tagged = !obj && static_cast<int64_t>(parts->partOfTriangle.size()) == triangles->elementCount &&
                            (strcmp(reader->name, "glTF") == 0 || strcmp(reader->name, "GLB") == 0 ||
                             strcmp(reader->name, "3MF") == 0);
        if (!obj && !tagged) {
            reportError(ErrorCode::meshRefused, "%s: --parts splits OBJ, glTF, GLB and 3MF files; %s files are not split",
                        path, reader->name);
        }
        if (!tagged && (!obj || !tagObjParts(path, data, size, triangles->elementCount, parts))) {
            freeEdgeSketch(&sketch);
            vertices->elementCount = 0;
            triangles->elementCount = 0;
            return LoadStatus::failed;
        }
        // Parts come of faces: a file of none is one empty part, as it is
        // unsplit (warned of below), not a grid of no channels.
        if (parts->names.empty()) parts->names.push_back(parts->defaultName);
        if (parts->names.size() > static_cast<size_t>(kMostParts)) {
            reportError(ErrorCode::meshRefused, "%s: --parts: the file splits into %zu parts, more than the %d parts a run takes",
                        path, parts->names.size(), kMostParts);
            freeEdgeSketch(&sketch);
            vertices->elementCount = 0;
            triangles->elementCount = 0;
            return LoadStatus::failed;
        }
    }
    if (unit != nullptr) *unit = found;
    if (vertices->elementCount == 0) boxOfNoVertices(bounds);
    if (triangles->elementCount == 0 && !guardedFileShrank()) {
        reportWarning("%s: the model has no triangles; the grid is empty", path);
    }
    const bool isClosed = warnIfNotClosed(threadCount, path, *vertices, *triangles, &sketch, faulty);
    if (closed != nullptr) *closed = isClosed;
    freeEdgeSketch(&sketch);
    return LoadStatus::ok;
}

LoadStatus readMeshFile(int32_t threadCount, const char* path, VertexList* vertices, TriangleList* triangles, Box* bounds,
                       double* phaseStart, ModelUnit* unit, bool* faulty, bool* closed, CoordinateOrigin* origin,
                       MeshParts* parts) {
    *phaseStart = secondsNow();
    boxOfNoVertices(bounds);
    // In huge pages: the readers that know their counts fill these lists
    // where they are large enough, and a fault per 4 KiB costs more than
    // the reading.
    if (!setCapacity(vertices, kInitialVertexCapacity, true) || !setCapacity(triangles, kInitialTriangleCapacity, true)) {
        reportError(ErrorCode::outOfMemory, "out of memory (reserving the vertex and triangle lists)");
        return LoadStatus::outOfMemory;
    }
    // "-" is standard input, read whole into memory: any format, by content.
    const bool standardInput = strcmp(path, "-") == 0;
    const char* name = standardInput ? kStandardInputName : path;
    MappedFile file;
    int reason = 0;
    const MapError mapped = standardInput ? (readStandardInput(&file) ? MapError::none : MapError::empty)
                                          : mapFileForReading(path, &file, &reason);
    if (mapped != MapError::none) {
        reportLine("ERROR: Failed to open file %s\n", path);
        // The line above says what failed; this one says why.
        reportError(ErrorCode::cannotReadInput, "%s: %s%s", name,
                mapped == MapError::cannotOpen       ? "cannot open it: "
                : mapped == MapError::cannotMap      ? "cannot map it: "
                : mapped == MapError::notRegularFile ? "not a regular file (a directory, a device or a pipe)"
                : standardInput                      ? "nothing could be read from it"
                                                     : "the file is empty",
                mapped == MapError::cannotOpen || mapped == MapError::cannotMap ? strerror(reason) : "");
        return LoadStatus::failed;
    }
    // A writer truncating the file under the scan makes its pages read as
    // zeros instead of killing the run with SIGBUS; the run is then refused.
    if (!standardInput) guardMappedFile(file);
    LoadStatus status =
        readMeshContent(threadCount, name, file.data, file.size, vertices, triangles, bounds, !standardInput, unit, standardInput,
                        faulty, closed, origin, parts);
    const bool shrank = !standardInput && endGuard(file);
    uint64_t fileSize = file.size;
    unmapFile(&file);
    if (shrank) {
        reportError(ErrorCode::cannotReadInput, "%s: the file changed while it was read", path);
        vertices->elementCount = 0;
        triangles->elementCount = 0;
        return LoadStatus::failed;
    }
    if (status != LoadStatus::ok) return status;
    double now = secondsNow();
    reportPhaseSeconds(&solidcast::Timings::load, now - *phaseStart);
    reportInputBytes(static_cast<int64_t>(fileSize));
    reportLine("time to load obj file = %fs\n", now - *phaseStart);
    reportLine("file size = %lld kb\n", static_cast<long long>(fileSize / 1024));
    reportLine("%d triangles and %d vertices in model\n", triangles->elementCount, vertices->elementCount);
    *phaseStart = now;
    return LoadStatus::ok;
}
