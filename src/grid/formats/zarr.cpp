// SPDX-License-Identifier: Apache-2.0
// Zarr v2 directory stores: chunks of the region compressed one by one
// (zstd, or blosc with zstd inside), straight from the octree's cells.
// Chunks that hold only zeros are not stored (the fill value is 0), and a
// chunk that holds one value throughout is compressed once per value.
// Each chunk file depends on the chunk's voxels alone, so the store is the
// same for any thread count and for any split of its slabs among processes.
#include <algorithm>
#include <atomic>
#include <blosc.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zstd.h>

#include "core/context.h"
#include "platform/report.h"
#include "grid/grid.h"
#include "platform/platform.h"

namespace {

constexpr int kZstdLevel = 1;

const char* dtypeOf(ValueType type) {
    return type == ValueType::u16 ? "<u2" : type == ValueType::f32 ? "<f4" : "|u1";
}

std::string compressorJson(const char* codec) {
    char text[160];
    if (strcmp(codec, "blosc") == 0) {
        snprintf(text, sizeof text,
                 "{\n        \"blocksize\": 0,\n        \"clevel\": %d,\n        \"cname\": \"zstd\",\n"
                 "        \"id\": \"blosc\",\n        \"shuffle\": 1\n    }",
                 kZstdLevel);
    } else {
        snprintf(text, sizeof text, "{\n        \"id\": \"zstd\",\n        \"level\": %d\n    }", kZstdLevel);
    }
    return text;
}

// The chunk shape: the chunk side, or the region's side where that is less.
void chunkShape(const OutputRequest& request, int32_t shape[3]) {
    for (int axis = 0; axis < 3; ++axis) shape[axis] = std::min(request.chunk, request.placement.count[axis]);
}

std::string arrayJson(const OutputRequest& request) {
    const int32_t* n = request.placement.count;
    int32_t c[3];
    chunkShape(request, c);
    const bool isFloat = request.values.type == ValueType::f32;
    char text[1024];
    snprintf(text, sizeof text,
             "{\n    \"chunks\": [\n        %d,\n        %d,\n        %d\n    ],\n    \"compressor\": %s,\n"
             "    \"dimension_separator\": \".\",\n    \"dtype\": \"%s\",\n    \"fill_value\": %s,\n"
             "    \"filters\": null,\n    \"order\": \"F\",\n    \"shape\": [\n        %d,\n        %d,\n        %d\n"
             "    ],\n    \"zarr_format\": 2\n}\n",
             c[0], c[1], c[2], compressorJson(request.codec).c_str(), dtypeOf(request.values.type),
             isFloat ? "0.0" : "0", n[0], n[1], n[2]);
    return text;
}

// The transform, as every header with geometry has it: the voxel size and
// the centre of voxel (0, 0, 0) in model units.
std::string attributesJson(const OutputRequest& request) {
    const Placement& p = request.placement;
    double centre[3];
    for (int axis = 0; axis < 3; ++axis) centre[axis] = p.origin[axis] + 0.5 * p.voxelSize[axis];
    // The unit the model's file names, when it names one ("mm", "m").
    const std::string unit = *p.unit != '\0' ? std::string("    \"unit\": \"") + p.unit + "\",\n" : std::string();
    char text[1024];
    snprintf(text, sizeof text,
             "{\n    \"_ARRAY_DIMENSIONS\": [\n        \"x\",\n        \"y\",\n        \"z\"\n    ],\n"
             "    \"origin\": [\n        %.17g,\n        %.17g,\n        %.17g\n    ],\n"
             "%s"
             "    \"values\": \"%s\",\n"
             "    \"voxel_size\": [\n        %.17g,\n        %.17g,\n        %.17g\n    ]\n}\n",
             centre[0], centre[1], centre[2], unit.c_str(), valueRange(request.values), p.voxelSize[0], p.voxelSize[1],
             p.voxelSize[2]);
    return text;
}

// Chunks start out zero: a zero value need not be stored.
bool isZero(const StoredValue& stored) {
    return stored.bytes[0] == 0 && stored.bytes[1] == 0 && stored.bytes[2] == 0 && stored.bytes[3] == 0;
}

// A chunk's values in memory, x fastest, and the box of the cube it takes.
struct ChunkFill {
    unsigned char* data;
    int32_t shape[3];    // the chunk's voxels along each axis
    int32_t origin[3];   // its voxel (0, 0, 0) in the cube's coordinates
    VoxelBox box;        // the part of it in the region, cube coordinates
    const VoxelFormat* format;
    bool nonZero;
};

void putValue(ChunkFill* fill, const StoredValue& stored, int32_t x, int32_t y, int32_t z) {
    const int64_t index = (static_cast<int64_t>(z - fill->origin[2]) * fill->shape[1] + (y - fill->origin[1])) *
                              fill->shape[0] + (x - fill->origin[0]);
    memcpy(fill->data + index * stored.size, stored.bytes, static_cast<size_t>(stored.size));
}

bool fillCube(void* context, int32_t x, int32_t y, int32_t z, int32_t size, float value) {
    ChunkFill* fill = static_cast<ChunkFill*>(context);
    const StoredValue stored = storedValue(value, *fill->format);
    if (isZero(stored)) return true;  // the chunk starts out zero
    fill->nonZero = true;
    const VoxelBox& b = fill->box;
    const int32_t x0 = std::max(x, b.first[0]), x1 = std::min(x + size, b.first[0] + b.count[0]);
    const int32_t y0 = std::max(y, b.first[1]), y1 = std::min(y + size, b.first[1] + b.count[1]);
    const int32_t z0 = std::max(z, b.first[2]), z1 = std::min(z + size, b.first[2] + b.count[2]);
    if (x0 >= x1) return true;
    // One row, then copies of it.
    unsigned char* row = nullptr;
    const size_t rowBytes = static_cast<size_t>(x1 - x0) * static_cast<size_t>(stored.size);
    for (int32_t zz = z0; zz < z1; ++zz) {
        for (int32_t yy = y0; yy < y1; ++yy) {
            const int64_t index = (static_cast<int64_t>(zz - fill->origin[2]) * fill->shape[1] + (yy - fill->origin[1])) *
                                      fill->shape[0] + (x0 - fill->origin[0]);
            unsigned char* at = fill->data + index * stored.size;
            if (row == nullptr) {
                for (int32_t xx = x0; xx < x1; ++xx) putValue(fill, stored, xx, yy, zz);
                row = at;
            } else {
                memcpy(at, row, rowBytes);
            }
        }
    }
    return true;
}

bool fillLeaf(void* context, int32_t x, int32_t y, int32_t z, const float values[8]) {
    ChunkFill* fill = static_cast<ChunkFill*>(context);
    const VoxelBox& b = fill->box;
    for (int i = 0; i < 8; ++i) {
        const int32_t vx = x + (i & 1), vy = y + ((i >> 1) & 1), vz = z + ((i >> 2) & 1);
        if (vx < b.first[0] || vx >= b.first[0] + b.count[0] || vy < b.first[1] || vy >= b.first[1] + b.count[1] ||
            vz < b.first[2] || vz >= b.first[2] + b.count[2]) {
            continue;
        }
        const StoredValue stored = storedValue(values[i], *fill->format);
        if (isZero(stored)) continue;
        fill->nonZero = true;
        putValue(fill, stored, vx, vy, vz);
    }
    return true;
}

// What the workers share.
struct ZarrJob {
    Context* context;
    const OutputRequest* request;
    std::string directory;
    int32_t shape[3];      // of a chunk
    int32_t chunks[3];     // chunks along each axis
    int32_t firstRow, endRow;  // the slabs of chunk rows along z written here
    std::atomic<int64_t> next{0};
    std::atomic<uint64_t> written{0};
    std::atomic<int> error{0};
    std::string errorPath;
    std::atomic<bool> errorClaimed{false};
};

void fail(ZarrJob* job, const std::string& path, int error) {
    if (job->errorClaimed.exchange(true)) return;
    job->errorPath = path;
    job->error = error;
}

// A worker's own buffers, and the compressed chunks of one value throughout.
struct ChunkWork {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> packed;
    ZSTD_CCtx* zstd = nullptr;
    std::vector<std::pair<StoredValue, std::string>> uniform;
};

// Compresses work->raw into work->packed; false without memory.
bool compressChunk(const ZarrJob& job, ChunkWork* work, size_t* length) {
    const size_t size = work->raw.size();
    const int elementSize = valueBytes(job.request->values.type);
    if (strcmp(job.request->codec, "blosc") == 0) {
        work->packed.resize(size + BLOSC_MAX_OVERHEAD);
        const int result = blosc_compress_ctx(kZstdLevel, BLOSC_SHUFFLE, static_cast<size_t>(elementSize), size,
                                              work->raw.data(), work->packed.data(), work->packed.size(), "zstd", 0, 1);
        if (result <= 0) return false;
        *length = static_cast<size_t>(result);
        return true;
    }
    work->packed.resize(ZSTD_compressBound(size));
    const size_t result = ZSTD_compressCCtx(work->zstd, work->packed.data(), work->packed.size(), work->raw.data(), size,
                                            kZstdLevel);
    if (ZSTD_isError(result)) return false;
    *length = result;
    return true;
}

// Writes or removes chunk (a, b, c).
void writeChunk(ZarrJob* job, ChunkWork* work, int32_t a, int32_t b, int32_t c) {
    const OutputRequest& request = *job->request;
    const Placement& p = request.placement;
    const int32_t index[3] = {a, b, c};
    ChunkFill fill;
    fill.format = &request.values;
    fill.nonZero = false;
    for (int axis = 0; axis < 3; ++axis) {
        fill.shape[axis] = job->shape[axis];
        const int32_t first = index[axis] * job->shape[axis];
        fill.origin[axis] = p.regionOffset[axis] + first;
        fill.box.first[axis] = fill.origin[axis];
        fill.box.count[axis] = std::min(job->shape[axis], p.count[axis] - first);
    }
    char key[48];
    snprintf(key, sizeof key, "%d.%d.%d", a, b, c);
    const std::string path = job->directory + "/" + key;
    const size_t elementSize = static_cast<size_t>(valueBytes(request.values.type));
    const size_t voxels = static_cast<size_t>(job->shape[0]) * job->shape[1] * job->shape[2];
    float value = 0.0f;
    const std::string* bytes = nullptr;
    size_t length = 0;
    if (boxIsUniform(job->context, fill.box, request.values, &value)) {
        const StoredValue stored = storedValue(value, request.values);
        if (isZero(stored)) {
            // An older chunk there would show through the fill value.
            if (unlink(path.c_str()) != 0 && errno != ENOENT) fail(job, path, errno);
            return;
        }
        for (const auto& entry : work->uniform) {
            if (memcmp(entry.first.bytes, stored.bytes, sizeof stored.bytes) == 0) bytes = &entry.second;
        }
        if (bytes == nullptr) {
            // The whole chunk, beyond the region's edge as well, holds the
            // value: one compressed chunk serves every such chunk.
            work->raw.resize(voxels * elementSize);
            for (size_t i = 0; i < voxels; ++i) memcpy(work->raw.data() + i * elementSize, stored.bytes, elementSize);
            if (!compressChunk(*job, work, &length)) {
                fail(job, path, ENOMEM);
                return;
            }
            work->uniform.emplace_back(stored, std::string(reinterpret_cast<char*>(work->packed.data()), length));
            bytes = &work->uniform.back().second;
        }
    } else {
        work->raw.assign(voxels * elementSize, 0);
        fill.data = work->raw.data();
        CellWalker walker;
        walker.uniformCube = fillCube;
        walker.leafVoxels = fillLeaf;
        walker.context = &fill;
        walkCells(job->context, fill.box, walker);
        if (!compressChunk(*job, work, &length)) {
            fail(job, path, ENOMEM);
            return;
        }
    }
    const char* data = bytes != nullptr ? bytes->data() : reinterpret_cast<const char*>(work->packed.data());
    if (bytes != nullptr) length = bytes->size();
    const int error = writeStoreFileAtomically(path.c_str(), data, length);
    if (error != 0) {
        fail(job, path, error);
        return;
    }
    job->written += length;
}

void runChunks(ZarrJob* job) {
    ChunkWork work;
    work.zstd = ZSTD_createCCtx();
    const int64_t perRow = static_cast<int64_t>(job->chunks[0]) * job->chunks[1];
    const int64_t total = perRow * (job->endRow - job->firstRow);
    for (;;) {
        const int64_t i = job->next.fetch_add(1);
        if (i >= total || job->errorClaimed) break;
        const int32_t c = job->firstRow + static_cast<int32_t>(i / perRow);
        const int32_t b = static_cast<int32_t>(i % perRow / job->chunks[0]);
        const int32_t a = static_cast<int32_t>(i % job->chunks[0]);
        if (work.zstd == nullptr) {
            fail(job, job->directory, ENOMEM);
            break;
        }
        try {
            writeChunk(job, &work, a, b, c);
        } catch (const std::bad_alloc&) {
            fail(job, job->directory, ENOMEM);
        }
        advanceProgress(&job->context->progress, 1);
    }
    ZSTD_freeCCtx(work.zstd);
}

// "A.B.C" with each a whole number: a chunk's key; its indices in *index.
bool chunkKey(const std::string& name, int64_t index[3]) {
    const char* p = name.c_str();
    for (int axis = 0; axis < 3; ++axis) {
        if (axis > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        int64_t value = 0;
        while (*p >= '0' && *p <= '9' && value < (int64_t{1} << 40)) value = value * 10 + (*p++ - '0');
        index[axis] = value;
    }
    return *p == '\0';
}

// The whole of a small file, or nothing when it cannot be read.
std::string readSmallFile(const char* path) {
    std::string text;
    FILE* file = fopen(path, "rbe");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (size_t{1} << 20)) text.append(buffer, got);
    fclose(file);
    return text;
}

// The marker a process of --region I/N leaves once its chunks are in place.
constexpr char kRegionMarker[] = ".solidcast-region-";

std::string regionMarkerName(int32_t index, int32_t total) {
    return std::string(kRegionMarker) + std::to_string(index) + "-of-" + std::to_string(total);
}

bool regionMarker(const std::string& name) {
    return name.compare(0, sizeof kRegionMarker - 1, kRegionMarker) == 0;
}

// Leaves this region's marker and tells whether every region of the store
// has left one: the process that finds them all is the last to finish, and
// writes the metadata. Markers are written before the others are looked
// for, so of two processes finishing at once at least one sees both. A
// marker holds the metadata of its grid: one left by a run of another grid
// does not count.
int markRegionDone(const std::string& directory, int32_t index, int32_t total, const std::string& grid,
                   bool* allDone) {
    *allDone = false;
    const std::string marker = directory + "/" + regionMarkerName(index, total);
    int error = writeStoreFileAtomically(marker.c_str(), grid.data(), grid.size());
    if (error != 0) return error;
    int32_t found = 0;
    for (int32_t i = 0; i < total; ++i) {
        if (readSmallFile((directory + "/" + regionMarkerName(i, total)).c_str()) == grid) ++found;
    }
    *allDone = found == total;
    return 0;
}

void reportFailure(const std::string& path, const char* reason, ErrorCode code = ErrorCode::cannotWrite) {
    reportLine("ERROR: Failed to open file %s\n", path.c_str());
    reportError(code, "%s: %s", path.c_str(), reason);
}

// The failure of a system call, error its errno value.
void reportFailure(const std::string& path, int error) {
    reportFailure(path, describeError(error), writeErrorCode(error));
}

}  // namespace

void regionSlabPlanes(int32_t planes, int32_t chunk, int32_t regionIndex, int32_t regionTotal, int32_t* first,
                      int32_t* end) {
    const int64_t rows = (static_cast<int64_t>(planes) + chunk - 1) / chunk;
    const int64_t firstRow = rows * regionIndex / regionTotal, endRow = rows * (regionIndex + 1) / regionTotal;
    *first = static_cast<int32_t>(std::min<int64_t>(firstRow * chunk, planes));
    *end = static_cast<int32_t>(std::min<int64_t>(endRow * chunk, planes));
}

const char* zarrRefusal(const Placement&, const VoxelFormat& values) {
    if (values.type == ValueType::f16) return "a Zarr store holds u8, u16 or f32 values, not half";
    return nullptr;
}

int checkZarrStore(const char* path) {
    std::vector<std::string> names;
    if (isDirectory(path)) {
        if (!directoryNames(path, &names)) return errno;
        // The store is a directory of our own: an existing one is taken only
        // when it holds nothing but what a store holds (its metadata, chunks
        // and the temporaries of chunks being written, by other processes of
        // the same store perhaps), never another directory's files.
        for (const std::string& name : names) {
            int64_t index[3];
            const bool ours = name == ".zarray" || name == ".zattrs" || chunkKey(name, index) || regionMarker(name) ||
                              (name.find(".solidcast-") != std::string::npos && name.size() > 8 &&
                               name.compare(name.size() - 8, 8, ".partial") == 0);
            if (!ours) return ENOTEMPTY;
        }
        return 0;
    }
    if (access(path, F_OK) == 0) return ENOTDIR;
    // Made by the writer: its parent must be a directory.
    std::string parent = path;
    const size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    return isDirectory(parent.c_str()) ? 0 : ENOENT;
}

bool writeZarr(Context* context, const OutputRequest& request, uint64_t* length) {
    std::string directory = request.path;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const char* path = directory.c_str();
    int error = request.laterPass ? 0 : checkZarrStore(path);
    if (error == 0 && !request.laterPass && !isDirectory(path)) error = makeDirectory(path);
    std::vector<std::string> names;
    if (error == 0 && !request.laterPass && !directoryNames(path, &names)) error = errno;
    if (error != 0) {
        reportFailure(directory, error == ENOTEMPTY ? "a directory that holds no Zarr array; it is left as it is"
                                                    : describeError(error));
        return false;
    }
    ZarrJob job;
    job.context = context;
    job.request = &request;
    job.directory = directory;
    chunkShape(request, job.shape);
    for (int axis = 0; axis < 3; ++axis) {
        job.chunks[axis] = (request.placement.count[axis] + job.shape[axis] - 1) / job.shape[axis];
    }
    job.firstRow = static_cast<int32_t>(static_cast<int64_t>(job.chunks[2]) * request.regionIndex / request.regionTotal);
    job.endRow =
        static_cast<int32_t>(static_cast<int64_t>(job.chunks[2]) * (request.regionIndex + 1) / request.regionTotal);

    // A later pass of the slab finds the store cleared by the first.
    const bool firstPass = !request.laterPass;
    if (request.passFirstRow >= 0) {
        job.firstRow = request.passFirstRow;
        job.endRow = request.passEndRow;
    }
    // An older array of another shape is not to be read with these chunks
    // while they are written: its metadata go first. Chunks of an older,
    // larger grid beyond this one's would stay forever: they go as well, and
    // so do the temporaries of killed runs.
    const std::string arrayPath = directory + "/.zarray", attributesPath = directory + "/.zattrs";
    const std::string array = arrayJson(request), attributes = attributesJson(request);
    const std::string olderArray = readSmallFile(arrayPath.c_str());
    if (firstPass && !olderArray.empty() && olderArray != array) {
        removeFile(arrayPath.c_str());
        removeFile(attributesPath.c_str());
    }
    for (const std::string& name : firstPass ? names : std::vector<std::string>()) {
        int64_t index[3];
        if (chunkKey(name, index) &&
            (index[0] >= job.chunks[0] || index[1] >= job.chunks[1] || index[2] >= job.chunks[2])) {
            removeFile((directory + "/" + name).c_str());
        }
    }
    if (firstPass) removeStaleTempFilesIn(path);

    const int64_t total = static_cast<int64_t>(job.chunks[0]) * job.chunks[1] * (job.endRow - job.firstRow);
    beginProgress(&context->progress, "writing chunks", total);
    std::vector<std::thread> threads;
    const int64_t workers = std::min<int64_t>(context->threadCount, std::max<int64_t>(total, 1));
    for (int64_t i = 1; i < workers && startThread(&threads, runChunks, &job); ++i) {
    }
    runChunks(&job);
    for (std::thread& thread : threads) thread.join();
    endProgress(&context->progress);
    if (job.errorClaimed) {
        reportFailure(job.errorPath, job.error);
        return false;
    }
    *length = request.earlierBytes + job.written;
    if (!request.writeMetadata) return true;
    // The metadata last: a store that has them has all of its chunks. Of the
    // processes that write the regions of one store, only the last to
    // finish writes them.
    if (request.regionTotal > 1) {
        bool allDone = false;
        error = markRegionDone(directory, request.regionIndex, request.regionTotal, array + attributes, &allDone);
        if (error != 0) {
            reportFailure(directory, error);
            return false;
        }
        if (!allDone) return true;
    }
    error = writeFileAtomically(attributesPath.c_str(), attributes.data(), attributes.size());
    if (error == 0) error = writeFileAtomically(arrayPath.c_str(), array.data(), array.size());
    if (error != 0) {
        reportFailure(arrayPath, error);
        return false;
    }
    *length += attributes.size() + array.size();
    if (request.regionTotal > 1) {
        for (int32_t i = 0; i < request.regionTotal; ++i) {
            removeFile((directory + "/" + regionMarkerName(i, request.regionTotal)).c_str());
        }
    }
    return true;
}
