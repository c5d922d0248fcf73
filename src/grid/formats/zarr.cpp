// SPDX-License-Identifier: Apache-2.0
// Zarr v2 directory stores: chunks of the region compressed one by one
// (zstd, or blosc with zstd inside), straight from the octree's cells.
// Chunks that hold only zeros are not stored (the fill value is 0), and a
// chunk that holds one value throughout is compressed once per value.
// Several parts (values made beforehand, channel after channel): a fourth
// axis, one part a chunk, so that a[x, y, z, c] is part c's voxel.
// Each chunk file depends on the chunk's voxels alone, so the store is the
// same for any thread count and for any split of its slabs among processes.
#include <algorithm>
#include <atomic>
#include <blosc.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include <zstd.h>

#include "core/context.h"
#include "platform/report.h"
#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/parallel.h"
#include "platform/platform.h"

namespace {

constexpr int kZstdLevel = 1;

const char* dtypeOf(ValueType type) {
    return type == ValueType::u16 ? "<u2" : type == ValueType::f32 ? "<f4" : "|u1";
}

std::string compressorJson(Codec codec) {
    char text[160];
    if (codec == Codec::blosc) {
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
    for (int axis = 0; axis < 3; ++axis) shape[axis] = std::min(request.store.chunk, request.placement.count[axis]);
}

std::string arrayJson(const OutputRequest& request) {
    const int32_t* n = request.placement.count;
    int32_t c[3];
    chunkShape(request, c);
    const bool isFloat = request.values.type == ValueType::f32;
    char text[1024];
    if (request.channels > 1) {
        snprintf(text, sizeof text,
                 "{\n    \"chunks\": [\n        %d,\n        %d,\n        %d,\n        1\n    ],\n"
                 "    \"compressor\": %s,\n"
                 "    \"dimension_separator\": \".\",\n    \"dtype\": \"%s\",\n    \"fill_value\": %s,\n"
                 "    \"filters\": null,\n    \"order\": \"F\",\n    \"shape\": [\n        %d,\n        %d,\n"
                 "        %d,\n        %d\n    ],\n    \"zarr_format\": 2\n}\n",
                 c[0], c[1], c[2], compressorJson(request.store.codec).c_str(), dtypeOf(request.values.type),
                 isFloat ? "0.0" : "0", n[0], n[1], n[2], request.channels);
        return text;
    }
    snprintf(text, sizeof text,
             "{\n    \"chunks\": [\n        %d,\n        %d,\n        %d\n    ],\n    \"compressor\": %s,\n"
             "    \"dimension_separator\": \".\",\n    \"dtype\": \"%s\",\n    \"fill_value\": %s,\n"
             "    \"filters\": null,\n    \"order\": \"F\",\n    \"shape\": [\n        %d,\n        %d,\n        %d\n"
             "    ],\n    \"zarr_format\": 2\n}\n",
             c[0], c[1], c[2], compressorJson(request.store.codec).c_str(), dtypeOf(request.values.type),
             isFloat ? "0.0" : "0", n[0], n[1], n[2]);
    return text;
}

// The transform, as every header with geometry has it: the voxel size and
// the centre of voxel (0, 0, 0) in model units.
std::string attributesJson(const OutputRequest& request) {
    const Placement& p = request.placement;
    double axes[3][3], centre[3], spacing[3], corner[3];
    gridAxes(p, axes, centre);
    gridSpacingAndCorner(p, spacing, corner);
    // The unit the model's file names, when it names one ("mm", "m").
    const std::string unit = *p.unit != '\0' ? std::string("    \"unit\": \"") + p.unit + "\",\n" : std::string();
    // A template's own axes: the affine from (x, y, z) indices to model
    // units, row by row, as NIfTI's sform has it.
    char affine[1024] = "";
    if (p.oblique) {
        snprintf(affine, sizeof affine,
                 "    \"affine\": [\n        [%.17g, %.17g, %.17g, %.17g],\n        [%.17g, %.17g, %.17g, %.17g],\n"
                 "        [%.17g, %.17g, %.17g, %.17g],\n        [0, 0, 0, 1]\n    ],\n",
                 axes[0][0], axes[1][0], axes[2][0], centre[0], axes[0][1], axes[1][1], axes[2][1], centre[1], axes[0][2],
                 axes[1][2], axes[2][2], centre[2]);
    }
    // Several parts: the fourth axis's name, the parts' names in channel
    // order (under labels, label c + 1 is part c) and what the channels hold.
    std::string dimension, channels, parts, values = valueRange(request.values);
    if (request.channels > 1) dimension = request.labels ? ",\n        \"channel\"" : ",\n        \"part\"";
    if (request.labels) {
        channels = request.channels > 1 ? "    \"channels\": [\n        \"labels\",\n        \"fraction\"\n    ],\n" : "";
        values = std::string("labels: the dominant part's number, 0 empty") +
                 (request.channels > 1 ? std::string("; fraction: its share, ") + valueRange(request.values) : "");
    }
    if (!request.partNames.empty()) {
        parts = "    \"parts\": [\n";
        for (size_t i = 0; i < request.partNames.size(); ++i) {
            parts += "        " + jsonStringText(request.partNames[i]) + (i + 1 < request.partNames.size() ? ",\n" : "\n");
        }
        parts += "    ],\n";
    }
    char head[256];
    snprintf(head, sizeof head, "{\n    \"_ARRAY_DIMENSIONS\": [\n        \"x\",\n        \"y\",\n        \"z\"%s\n    ],\n",
             dimension.c_str());
    char text[256];
    snprintf(text, sizeof text, "    \"origin\": [\n        %.17g,\n        %.17g,\n        %.17g\n    ],\n",
             centre[0], centre[1], centre[2]);
    char tail[256];
    snprintf(tail, sizeof tail, "    \"voxel_size\": [\n        %.17g,\n        %.17g,\n        %.17g\n    ]\n}\n",
             spacing[0], spacing[1], spacing[2]);
    return head + std::string(affine) + channels + text + parts + unit + "    \"values\": \"" + values + "\",\n" + tail;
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

// One array of a job: its voxels, chunks and the rows of them written.
struct ZarrArray {
    std::string directory;
    int32_t level = 0;     // a pyramid's: voxels of side 2^level
    int32_t count[3];      // the array's voxels along x, y and z
    int32_t offset[3];     // its voxel 0 in the cube's voxels of its level
    bool nested = false;   // chunk keys "z/y/x" (a pyramid's) rather than "x.y.z"
    int32_t shape[3];      // of a chunk
    int32_t chunks[3];     // chunks along each axis
    int32_t firstRow, endRow;  // the slabs of chunk rows along z written here
    const std::unordered_set<std::string>* chunksThere = nullptr;  // a region's store: its chunks at the start
    std::string keyPrefix;  // of its keys in chunksThere: "k/" for a pyramid's level k
    bool made = false;      // from values made beforehand (data), not the tree
    const unsigned char* data = nullptr;  // made: channels grids of count voxels, x fastest
    int32_t channels = 1;   // of data; above 1 a fourth axis, one channel a chunk

    int64_t chunkCount() const {
        return static_cast<int64_t>(chunks[0]) * chunks[1] * std::max(endRow - firstRow, 0) * channels;
    }
};

// What the workers share: the chunks of its arrays taken in turn, one
// array after another, so that no thread waits for the end of an array.
struct ZarrJob {
    Context* context;
    const OutputRequest* request;
    std::vector<ZarrArray> arrays;
    std::atomic<int64_t> next{0};
    std::atomic<uint64_t> written{0};
    std::atomic<int> error{0};
    std::string errorPath;
    std::atomic<bool> errorClaimed{false};
    bool fresh = false;  // a new store's temporary directory
};

void fail(ZarrJob* job, const std::string& path, int error) {
    if (job->errorClaimed.exchange(true)) return;
    job->errorPath = path;
    job->error = error;
}

// A worker's own buffers, and the compressed chunks of one value throughout
// (per array: their size is its chunks').
struct ChunkWork {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> packed;
    ZSTD_CCtx* zstd = nullptr;
    std::vector<std::vector<std::pair<StoredValue, std::string>>> uniform;
};

// Compresses work->raw into work->packed; false without memory.
bool compressChunk(const ZarrJob& job, ChunkWork* work, size_t* length) {
    const size_t size = work->raw.size();
    const int elementSize = valueBytes(job.request->values.type);
    if (job.request->store.codec == Codec::blosc) {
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

// Whether the box (cube coordinates of the array's level, from its voxel
// offset) of channel holds one stored value throughout, and that value,
// from the array's values made beforehand.
bool storedBoxIsUniform(const OutputRequest& request, const ZarrArray& array, int32_t channel, const VoxelBox& box,
                        StoredValue* stored) {
    const int32_t* n = array.count;
    const int32_t* offset = array.offset;
    const size_t size = static_cast<size_t>(valueBytes(request.values.type));
    const unsigned char* values = array.data + static_cast<size_t>(channel) * n[0] * n[1] * n[2] * size;
    auto at = [&](int32_t y, int32_t z) {
        return values + ((static_cast<size_t>(z - offset[2]) * n[1] + (y - offset[1])) * n[0] + (box.first[0] - offset[0])) *
                            size;
    };
    stored->size = static_cast<int32_t>(size);
    memset(stored->bytes, 0, sizeof stored->bytes);
    memcpy(stored->bytes, at(box.first[1], box.first[2]), size);
    for (int32_t z = box.first[2]; z < box.first[2] + box.count[2]; ++z) {
        for (int32_t y = box.first[1]; y < box.first[1] + box.count[1]; ++y) {
            const unsigned char* row = at(y, z);
            if (size == 1) {
                // Bytes, the usual values: a plain loop the compiler widens.
                const unsigned char first = stored->bytes[0];
                unsigned char differs = 0;
                for (int32_t x = 0; x < box.count[0]; ++x) differs |= static_cast<unsigned char>(row[x] ^ first);
                if (differs != 0) return false;
                continue;
            }
            for (int32_t x = 0; x < box.count[0]; ++x) {
                if (memcmp(row + x * size, stored->bytes, size) != 0) return false;
            }
        }
    }
    return true;
}

// Copies the box of channel's values made beforehand into the chunk.
void copyStoredBox(const OutputRequest& request, const ZarrArray& array, int32_t channel, ChunkFill* fill) {
    const int32_t* n = array.count;
    const int32_t* offset = array.offset;
    const size_t size = static_cast<size_t>(valueBytes(request.values.type));
    const unsigned char* values = array.data + static_cast<size_t>(channel) * n[0] * n[1] * n[2] * size;
    const VoxelBox& box = fill->box;
    for (int32_t z = box.first[2]; z < box.first[2] + box.count[2]; ++z) {
        for (int32_t y = box.first[1]; y < box.first[1] + box.count[1]; ++y) {
            const size_t from = (static_cast<size_t>(z - offset[2]) * n[1] + (y - offset[1])) * n[0] + (box.first[0] - offset[0]);
            const size_t to = (static_cast<size_t>(z - fill->origin[2]) * fill->shape[1] + (y - fill->origin[1])) *
                                  fill->shape[0] + (box.first[0] - fill->origin[0]);
            memcpy(fill->data + to * size, values + from * size, static_cast<size_t>(box.count[0]) * size);
        }
    }
}

// Writes or removes chunk (a, b, c) of the job's array-th array, of its
// channel k when it has several.
void writeChunk(ZarrJob* job, ChunkWork* work, size_t arrayIndex, int32_t a, int32_t b, int32_t c, int32_t k) {
    const OutputRequest& request = *job->request;
    const ZarrArray* array = &job->arrays[arrayIndex];
    std::vector<std::pair<StoredValue, std::string>>& uniform = work->uniform[arrayIndex];
    const int32_t index[3] = {a, b, c};
    ChunkFill fill;
    fill.format = &request.values;
    fill.nonZero = false;
    for (int axis = 0; axis < 3; ++axis) {
        fill.shape[axis] = array->shape[axis];
        const int32_t first = index[axis] * array->shape[axis];
        fill.origin[axis] = array->offset[axis] + first;
        fill.box.first[axis] = fill.origin[axis];
        fill.box.count[axis] = std::min(array->shape[axis], array->count[axis] - first);
    }
    char key[64];
    if (array->nested && array->channels > 1) {
        snprintf(key, sizeof key, "%d/%d/%d/%d", k, c, b, a);
    } else if (array->nested) {
        snprintf(key, sizeof key, "%d/%d/%d", c, b, a);
    } else if (array->channels > 1) {
        snprintf(key, sizeof key, "%d.%d.%d.%d", a, b, c, k);
    } else {
        snprintf(key, sizeof key, "%d.%d.%d", a, b, c);
    }
    const std::string path = array->directory + "/" + key;
    const size_t elementSize = static_cast<size_t>(valueBytes(request.values.type));
    const size_t voxels = static_cast<size_t>(array->shape[0]) * array->shape[1] * array->shape[2];
    float value = 0.0f;
    const std::string* bytes = nullptr;
    size_t length = 0;
    const bool made = array->made;
    StoredValue stored{{0, 0, 0, 0}, static_cast<int32_t>(elementSize)};
    const bool uniformBox = made ? storedBoxIsUniform(request, *array, k, fill.box, &stored)
                                 : boxIsUniform(job->context, fill.box, request.values, &value, array->level);
    if (uniformBox) {
        if (!made) stored = storedValue(value, request.values);
        if (isZero(stored)) {
            // An older chunk there would show through the fill value; a
            // fresh store has none, and of a region's store the listing
            // taken at the start tells.
            if (array->chunksThere != nullptr && array->chunksThere->count(array->keyPrefix + key) != 0 &&
                unlink(path.c_str()) != 0 &&
                errno != ENOENT) {
                fail(job, path, errno);
            }
            return;
        }
        for (const auto& entry : uniform) {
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
            uniform.emplace_back(stored, std::string(reinterpret_cast<char*>(work->packed.data()), length));
            bytes = &uniform.back().second;
        }
    } else {
        work->raw.assign(voxels * elementSize, 0);
        fill.data = work->raw.data();
        if (made) {
            copyStoredBox(request, *array, k, &fill);
        } else {
            CellWalker walker;
            walker.uniformCube = fillCube;
            walker.leafVoxels = fillLeaf;
            walker.context = &fill;
            walkCells(job->context, fill.box, walker, array->level);
        }
        if (!compressChunk(*job, work, &length)) {
            fail(job, path, ENOMEM);
            return;
        }
    }
    const char* data = bytes != nullptr ? bytes->data() : reinterpret_cast<const char*>(work->packed.data());
    if (bytes != nullptr) length = bytes->size();
    // Into a fresh store each file is written once; into a store others
    // read (regions), each through its own temporary.
    const int error = job->fresh ? writeNewFile(path.c_str(), data, length)
                                 : writeStoreFileAtomically(path.c_str(), data, length);
    if (error != 0) {
        fail(job, path, error);
        return;
    }
    job->written += length;
}

void runChunks(ZarrJob* job) {
    ChunkWork work;
    work.zstd = ZSTD_createCCtx();
    work.uniform.resize(job->arrays.size());
    for (;;) {
        int64_t i = job->next.fetch_add(1);
        size_t arrayIndex = 0;
        while (arrayIndex < job->arrays.size() && i >= job->arrays[arrayIndex].chunkCount()) {
            i -= job->arrays[arrayIndex].chunkCount();
            ++arrayIndex;
        }
        if (arrayIndex >= job->arrays.size() || job->errorClaimed) break;
        const ZarrArray& array = job->arrays[arrayIndex];
        if (interruptPending()) {
            fail(job, array.directory, EINTR);
            break;
        }
        const int64_t perRow = static_cast<int64_t>(array.chunks[0]) * array.chunks[1];
        const int64_t perChannel = perRow * std::max(array.endRow - array.firstRow, 0);
        const int32_t k = static_cast<int32_t>(i / perChannel);
        i %= perChannel;
        const int32_t c = array.firstRow + static_cast<int32_t>(i / perRow);
        const int32_t b = static_cast<int32_t>(i % perRow / array.chunks[0]);
        const int32_t a = static_cast<int32_t>(i % array.chunks[0]);
        if (work.zstd == nullptr) {
            fail(job, array.directory, ENOMEM);
            break;
        }
        try {
            writeChunk(job, &work, arrayIndex, a, b, c, k);
        } catch (const std::bad_alloc&) {
            fail(job, array.directory, ENOMEM);
        }
        advanceProgress(&job->context->progress, 1);
    }
    ZSTD_freeCCtx(work.zstd);
}

// Writes the job's chunks on the context's threads.
void runJob(ZarrJob* job) {
    int64_t total = 0;
    for (const ZarrArray& array : job->arrays) total += array.chunkCount();
    const int64_t workers = std::min<int64_t>(job->context->threadCount, std::max<int64_t>(total, 1));
    parallelRuns(static_cast<int32_t>(workers), [job](int32_t) { runChunks(job); });
}

// "A.B.C" (or "A.B.C.K", a chunk of channel K) with each a whole number:
// a chunk's key; its indices in *index (K -1 for none).
bool chunkKey(const std::string& name, int64_t index[4]) {
    const char* p = name.c_str();
    index[3] = -1;
    for (int axis = 0; axis < 4; ++axis) {
        if (axis == 3 && *p == '\0') return true;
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

const char* omeZarrRefusal(const Placement& placement, const VoxelFormat& values) {
    if (placement.oblique) {
        return "OME-Zarr 0.4 holds only grids whose axes run along x, y and z (a scale and a translation), and this "
               "template's axes are turned, flipped or sheared against the model's; a Zarr store (.zarr) keeps them "
               "(its attributes' affine), as NIfTI, NRRD and OpenVDB do";
    }
    return zarrRefusal(placement, values);
}

SlabPlan zarrSlabPlan(const Placement& placement, const OutputRequest& request) {
    // A store's slabs are its chunk rows; each writing thread holds a chunk
    // and its compressed copy.
    const int32_t* n = placement.count;
    const double side = std::min(request.store.chunk, std::max({n[0], n[1], n[2]}));
    return SlabPlan{std::min(request.store.chunk, n[2]), 0, true,
                    side * side * side * valueBytes(request.values.type) * 2.0};
}

std::string zarrSlabRefusal(const char* path, const Placement& placement, const SlabPlan& plan, const char* need,
                            const char* room) {
    const int32_t* n = placement.count;
    char text[512];
    snprintf(text, sizeof text,
             "%s: the octree of one row of chunks (%d planes of %d x %d voxels) of this model needs about %s of "
             "memory, but %s are available beside the chunks being written; choose a smaller --chunk or a larger "
             "voxel size",
             path, plan.planes, n[0], n[1], need, room);
    return text;
}
namespace {

// Left in a store by the region runs that fill it, from the first one's
// start until the last one writes the metadata: chunks without metadata
// are then a store's, not a user's files.
constexpr char kRegionsStarted[] = ".solidcast-regions";

enum class StandsAt { nothing, directory, other };

// What stands at path. The processes of one store's regions start together
// and the first makes the directory: one that found nothing there may find
// it a moment later, and a directory made between two looks is one, not a
// file in the way.
StandsAt standsAt(const char* path) {
    if (isDirectory(path)) return StandsAt::directory;
    if (!pathExists(path)) return StandsAt::nothing;
    return isDirectory(path) ? StandsAt::directory : StandsAt::other;
}

bool isStoreTemporary(const std::string& name) {
    return name.find(".solidcast-") != std::string::npos && name.size() > 8 &&
           name.compare(name.size() - 8, 8, ".partial") == 0;
}

}  // namespace

int checkZarrStore(const char* path) {
    std::vector<std::string> names;
    const StandsAt there = standsAt(path);
    if (there == StandsAt::directory) {
        if (!directoryNames(path, &names)) return errno;
        // The store is a directory of our own: an existing one is taken only
        // when it holds nothing but what a store holds (its metadata, chunks
        // and the temporaries of chunks being written, by other processes of
        // the same store perhaps), never another directory's files; and files
        // named as chunks count as a store's only beside its metadata or the
        // marks of the region runs filling it.
        bool marked = false, chunks = false;
        for (const std::string& name : names) {
            int64_t index[4];
            const bool chunk = chunkKey(name, index);
            const bool mark = name == ".zarray" || regionMarker(name) || name == kRegionsStarted;
            if (!(chunk || mark || name == ".zattrs" || isStoreTemporary(name))) return ENOTEMPTY;
            marked = marked || mark;
            chunks = chunks || chunk;
        }
        if (chunks && !marked) return ENOTEMPTY;
    } else if (there == StandsAt::other) {
        return ENOTDIR;
    } else {
        // Made by the writer: its parent must be a directory.
        std::string parent = path;
        const size_t slash = parent.find_last_of('/');
        parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
        if (!isDirectory(parent.c_str())) return ENOENT;
    }
    // What killed runs left beside it: stores half written, or replaced.
    removeStaleTempFiles(path);
    return 0;
}

namespace {

// A store's metadata go in last: by a whole store's temporary directory
// taking the store's name only once they are in it, by a region's run only
// once every region is in.
bool holdsMetadata(const char* path, const char* name) {
    const std::string metadata = std::string(path) + "/" + name;
    return isDirectory(path) && pathExists(metadata.c_str()) && !isSpecialFile(metadata.c_str());
}

}  // namespace

bool zarrStoreComplete(const char* path) {
    return holdsMetadata(path, ".zarray");
}

bool omeZarrStoreComplete(const char* path) {
    return holdsMetadata(path, ".zgroup");
}

struct ZarrStore {
    bool open = false;
    bool replacing = false;      // a whole store, written beside the one it replaces
    bool committed = false;
    std::string target;          // the store's path
    std::string directory;       // where the files go: the temporary directory, or the store itself
    int targetLock = -1;         // the store at target, locked (shared by regions)
    int tempDescriptor = -1;     // the temporary directory, locked
    std::unordered_set<std::string> chunksThere;  // a region's store: the chunks it held at the start

    ~ZarrStore() {
        if (tempDescriptor >= 0) discardTempDirectory(directory.c_str(), tempDescriptor);
        if (targetLock >= 0) close(targetLock);
    }
};

void beginZarrPasses(OutputRequest* request) {
    request->pass.parts = std::make_shared<ZarrStore>();
}

namespace {

// Takes the store at path for this run: checked, locked, and for a whole
// store a temporary directory beside it to write into. names receives what
// a region's store holds. 0, ENOTEMPTY (not a store), EBUSY (another run
// writes it) or another failure.
int openStore(ZarrStore* store, const std::string& path, const OutputRequest& request,
              std::vector<std::string>* names, int (*check)(const char* path) = checkZarrStore) {
    store->target = path;
    int error = check(path.c_str());
    if (error != 0) return error;
    const bool exists = isDirectory(path.c_str());
    if (request.store.regionTotal > 1) {
        // Regions run side by side in the store itself; a whole store being
        // written beside it is another run's.
        if (hasLiveTempDirectory(path.c_str())) return EBUSY;
        if (!exists && (error = makeDirectory(path.c_str())) != 0) return error;
        if ((error = lockDirectory(path.c_str(), true, &store->targetLock)) != 0) return error;
        if (!directoryNames(path.c_str(), names)) return errno;
        for (const std::string& name : *names) {
            int64_t index[4];
            if (chunkKey(name, index)) store->chunksThere.insert(name);
        }
        const std::string started = path + "/" + kRegionsStarted;
        if (access(started.c_str(), F_OK) != 0 &&
            (error = writeStoreFileAtomically(started.c_str(), "regions\n", 8)) != 0) {
            return error;
        }
        store->directory = path;
    } else {
        if (exists && (error = lockDirectory(path.c_str(), false, &store->targetLock)) != 0) return error;
        if (!exists && hasLiveTempDirectory(path.c_str())) return EBUSY;
        char temp[4096];
        if ((error = createTempDirectory(path.c_str(), &store->tempDescriptor, temp, sizeof temp)) != 0) return error;
        store->directory = temp;
        store->replacing = true;
    }
    store->open = true;
    return 0;
}

// Puts the finished temporary directory in place of the store and removes
// the old one. 0 or the failure (the old store then stands as it was).
int commitStore(ZarrStore* store) {
    const bool exchange = store->targetLock >= 0;
    int error = commitTempDirectory(store->directory.c_str(), store->target.c_str(), exchange);
    if (error != 0) return error;
    store->committed = true;
    // Under the temporary's name now: the old store, or nothing.
    discardTempDirectory(store->directory.c_str(), store->tempDescriptor);
    store->tempDescriptor = -1;
    return 0;
}

// Once the metadata are written: a whole store takes the old one's place;
// the last region's run clears the regions' marks. False, the failure
// reported, when the exchange fails (the old store then stands).
bool finishStore(ZarrStore* store, const OutputRequest& request, const std::string& directory) {
    if (store->replacing) {
        const int error = commitStore(store);
        if (error != 0) reportFailure(directory, error);
        return error == 0;
    }
    const int32_t total = request.store.regionTotal;
    if (total > 1) {
        for (int32_t i = 0; i < total; ++i) removeFile((store->directory + "/" + regionMarkerName(i, total)).c_str());
        removeFile((store->directory + "/" + kRegionsStarted).c_str());
    }
    return true;
}

const char* storeFailure(int error) {
    if (error == ENOTEMPTY) return "a directory that holds no Zarr array; it is left as it is";
    if (error == EBUSY) return "another run is writing this store; it is left as it is";
    return describeError(error);
}

}  // namespace

bool writeZarr(Context* context, const OutputRequest& request, uint64_t* length) {
    std::string directory = request.path;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    std::shared_ptr<ZarrStore> shared = std::static_pointer_cast<ZarrStore>(request.pass.parts);
    ZarrStore single;
    ZarrStore& store = shared != nullptr ? *shared : single;
    std::vector<std::string> names;
    if (!store.open) {
        const int error = openStore(&store, directory, request, &names);
        if (error != 0) {
            reportFailure(directory, storeFailure(error), writeErrorCode(error));
            return false;
        }
    }
    const std::string& into = store.directory;
    ZarrJob job;
    job.context = context;
    job.request = &request;
    ZarrArray whole;
    whole.directory = into;
    job.fresh = store.replacing;
    whole.chunksThere = store.replacing ? nullptr : &store.chunksThere;
    for (int axis = 0; axis < 3; ++axis) {
        whole.count[axis] = request.placement.count[axis];
        whole.offset[axis] = request.placement.regionOffset[axis];
    }
    chunkShape(request, whole.shape);
    if (request.voxelData != nullptr) {
        whole.made = true;
        whole.data = request.voxelData;
        whole.channels = request.channels;
    }
    for (int axis = 0; axis < 3; ++axis) {
        whole.chunks[axis] = (request.placement.count[axis] + whole.shape[axis] - 1) / whole.shape[axis];
    }
    whole.firstRow = static_cast<int32_t>(static_cast<int64_t>(whole.chunks[2]) * request.store.regionIndex / request.store.regionTotal);
    whole.endRow =
        static_cast<int32_t>(static_cast<int64_t>(whole.chunks[2]) * (request.store.regionIndex + 1) / request.store.regionTotal);

    // A later pass of the slab finds the store cleared by the first.
    const bool firstPass = !request.pass.later;
    if (request.pass.firstRow >= 0) {
        whole.firstRow = request.pass.firstRow;
        whole.endRow = request.pass.endRow;
    }
    const std::string arrayPath = into + "/.zarray", attributesPath = into + "/.zattrs";
    const std::string array = arrayJson(request), attributes = attributesJson(request);
    if (firstPass && !store.replacing) {
        // A region's store, written in place: an older array of another
        // shape is not to be read with these chunks while they are written,
        // so its metadata go first. Chunks of an older, larger grid beyond
        // this one's would stay forever: they go as well, and so do the
        // temporaries of killed runs.
        const std::string olderArray = readSmallFile(arrayPath.c_str());
        if (!olderArray.empty() && olderArray != array) {
            removeFile(arrayPath.c_str());
            removeFile(attributesPath.c_str());
        }
        for (const std::string& name : names) {
            // And so do the chunks of an array of another number of channels.
            int64_t index[4];
            const int64_t channel = whole.channels > 1 ? whole.channels : 0;
            if (chunkKey(name, index) &&
                (index[0] >= whole.chunks[0] || index[1] >= whole.chunks[1] || index[2] >= whole.chunks[2] ||
                 (index[3] < 0) != (channel == 0) || index[3] >= channel)) {
                removeFile((into + "/" + name).c_str());
                store.chunksThere.erase(name);
            }
        }
        removeStaleTempFilesIn(into.c_str());
    }

    beginProgress(&context->progress, "writing chunks", whole.chunkCount());
    job.arrays.push_back(whole);
    runJob(&job);
    endProgress(&context->progress);
    if (job.errorClaimed) {
        // Shown by the store's own path: the temporary beside it is gone with the run.
        reportFailure(store.replacing && job.errorPath.compare(0, into.size(), into) == 0
                          ? directory + job.errorPath.substr(into.size())
                          : job.errorPath,
                      job.error);
        return false;
    }
    *length = request.pass.earlierBytes + job.written;
    if (!request.pass.writeMetadata) return true;
    // The metadata last: a store that has them has all of its chunks. Of the
    // processes that write the regions of one store, only the last to
    // finish writes them.
    int error = 0;
    if (request.store.regionTotal > 1) {
        bool allDone = false;
        error = markRegionDone(into, request.store.regionIndex, request.store.regionTotal, array + attributes, &allDone);
        if (error != 0) {
            reportFailure(directory, error);
            return false;
        }
        if (!allDone) return true;
    }
    if (store.replacing) {
        error = writeNewFile(attributesPath.c_str(), attributes.data(), attributes.size());
        if (error == 0) error = writeNewFile(arrayPath.c_str(), array.data(), array.size());
    } else {
        error = writeFileAtomically(attributesPath.c_str(), attributes.data(), attributes.size());
        if (error == 0) error = writeFileAtomically(arrayPath.c_str(), array.data(), array.size());
    }
    if (error != 0) {
        reportFailure(directory + "/.zarray", error);
        return false;
    }
    *length += attributes.size() + array.size();
    return finishStore(&store, request, directory);
}

// --- OME-Zarr pyramids ----------------------------------------------------------
// An image group of arrays "0" to "K", level k of voxels 2^k times as wide,
// each synthesised from the tree's cells of that side: a level's voxel is
// the average of its cell, quantised once, never a mean of the finer level's
// stored values. The cube's corner lies on the coarsest level's lattice of
// the region (computePlacement), so that every level's voxel is a cell.
// Several parts or labels come as each level's values made beforehand
// (levelData), with a channel axis first where there are several channels.

namespace {

constexpr int32_t kPyramidCoarsestSide = 64;

int32_t longestOf(const int32_t count[3]) {
    return std::max({count[0], count[1], count[2]});
}

// A level's voxels, chunks and chunk grid.
struct LevelGrid {
    int32_t count[3];
    int32_t shape[3];
    int32_t chunks[3];
};

LevelGrid levelGrid(const OutputRequest& request, int32_t level) {
    LevelGrid grid;
    levelCounts(request.placement.count, level, grid.count);
    for (int axis = 0; axis < 3; ++axis) {
        grid.shape[axis] = std::min(request.store.chunk, grid.count[axis]);
        grid.chunks[axis] = (grid.count[axis] + grid.shape[axis] - 1) / grid.shape[axis];
    }
    return grid;
}

// The chunk rows of rows that the request's region writes.
void regionRows(int32_t rows, const OutputRequest& request, int32_t* first, int32_t* end) {
    *first = static_cast<int32_t>(static_cast<int64_t>(rows) * request.store.regionIndex / request.store.regionTotal);
    *end = static_cast<int32_t>(static_cast<int64_t>(rows) * (request.store.regionIndex + 1) / request.store.regionTotal);
}

bool allDigits(const std::string& name) {
    if (name.empty() || name.size() > 9) return false;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The chunks of an older level's array: those beyond this grid's go, the
// others are added to there by their keys after prefix; the temporaries
// of killed runs among them go too.
void listLevelChunks(const std::string& levelDirectory, const LevelGrid& grid, const std::string& prefix,
                     std::unordered_set<std::string>* there) {
    std::vector<std::string> rows;
    if (!directoryNames(levelDirectory.c_str(), &rows)) return;
    for (const std::string& row : rows) {
        const std::string rowPath = levelDirectory + "/" + row;
        if (!allDigits(row)) continue;
        // Rows and columns are the writer's own directories; anything else
        // of their names (a link to elsewhere, a file) is not followed but goes.
        if (!isOwnDirectory(rowPath.c_str()) || std::stol(row) >= grid.chunks[2]) {
            removeDirectoryTree(rowPath.c_str());
            continue;
        }
        std::vector<std::string> columns;
        if (!directoryNames(rowPath.c_str(), &columns)) continue;
        for (const std::string& column : columns) {
            const std::string columnPath = rowPath + "/" + column;
            if (!allDigits(column)) continue;
            if (!isOwnDirectory(columnPath.c_str()) || std::stol(column) >= grid.chunks[1]) {
                removeDirectoryTree(columnPath.c_str());
                continue;
            }
            removeStaleTempFilesIn(columnPath.c_str());
            std::vector<std::string> chunks;
            if (!directoryNames(columnPath.c_str(), &chunks)) continue;
            for (const std::string& chunk : chunks) {
                if (!allDigits(chunk)) continue;
                if (std::stol(chunk) >= grid.chunks[0]) {
                    removeFile((columnPath + "/" + chunk).c_str());
                } else {
                    there->insert(prefix + row + "/" + column + "/" + chunk);
                }
            }
        }
    }
}

// A level's array: C order, (z, y, x), chunk keys as nested directories;
// several channels (c, z, y, x), one channel a chunk.
std::string levelArrayJson(const OutputRequest& request, const LevelGrid& grid) {
    const int32_t* n = grid.count;
    const int32_t* c = grid.shape;
    char text[1024];
    if (request.channels > 1) {
        snprintf(text, sizeof text,
                 "{\n    \"chunks\": [\n        1,\n        %d,\n        %d,\n        %d\n    ],\n"
                 "    \"compressor\": %s,\n"
                 "    \"dimension_separator\": \"/\",\n    \"dtype\": \"%s\",\n    \"fill_value\": %s,\n"
                 "    \"filters\": null,\n    \"order\": \"C\",\n    \"shape\": [\n        %d,\n        %d,\n"
                 "        %d,\n        %d\n    ],\n    \"zarr_format\": 2\n}\n",
                 c[2], c[1], c[0], compressorJson(request.store.codec).c_str(), dtypeOf(request.values.type),
                 request.values.type == ValueType::f32 ? "0.0" : "0", request.channels, n[2], n[1], n[0]);
        return text;
    }
    snprintf(text, sizeof text,
             "{\n    \"chunks\": [\n        %d,\n        %d,\n        %d\n    ],\n    \"compressor\": %s,\n"
             "    \"dimension_separator\": \"/\",\n    \"dtype\": \"%s\",\n    \"fill_value\": %s,\n"
             "    \"filters\": null,\n    \"order\": \"C\",\n    \"shape\": [\n        %d,\n        %d,\n        %d\n"
             "    ],\n    \"zarr_format\": 2\n}\n",
             c[2], c[1], c[0], compressorJson(request.store.codec).c_str(), dtypeOf(request.values.type),
             request.values.type == ValueType::f32 ? "0.0" : "0", n[2], n[1], n[0]);
    return text;
}

constexpr char kLevelAttributes[] =
    "{\n    \"_ARRAY_DIMENSIONS\": [\n        \"z\",\n        \"y\",\n        \"x\"\n    ]\n}\n";
constexpr char kChannelLevelAttributes[] =
    "{\n    \"_ARRAY_DIMENSIONS\": [\n        \"c\",\n        \"z\",\n        \"y\",\n        \"x\"\n    ]\n}\n";
constexpr char kGroupJson[] = "{\n    \"zarr_format\": 2\n}\n";

// The unit of the axes, as the image metadata names lengths; empty when
// the model's file names none, or one they have no name for.
const char* axisUnit(const char* symbol) {
    static const char* const kNames[][2] = {{"nm", "nanometer"}, {"um", "micrometer"}, {"mm", "millimeter"},
                                            {"cm", "centimeter"}, {"m", "meter"},      {"km", "kilometer"},
                                            {"in", "inch"},       {"ft", "foot"},      {"yd", "yard"},
                                            {"mi", "mile"}};
    for (const auto& name : kNames) {
        if (strcmp(symbol, name[0]) == 0) return name[1];
    }
    return "";
}

// The group's multiscales: axes z, y, x, and per level its scale (the voxel
// size) and translation (the centre of its voxel 0), in model units.
std::string groupAttributesJson(const OutputRequest& request, int32_t levels) {
    const Placement& p = request.placement;
    const char* unit = axisUnit(p.unit);
    std::string axes;
    for (const char* name : {"z", "y", "x"}) {
        axes += std::string(axes.empty() ? "" : ",\n") + "                {\n                    \"name\": \"" + name +
                "\",\n                    \"type\": \"space\"" +
                (*unit != '\0' ? std::string(",\n                    \"unit\": \"") + unit + "\"" : std::string()) +
                "\n                }";
    }
    std::string datasets;
    for (int32_t level = 0; level <= levels; ++level) {
        double scale[3], translation[3];
        for (int axis = 0; axis < 3; ++axis) {
            scale[axis] = std::ldexp(p.voxelSize[axis], level);
            translation[axis] = p.origin[axis] + 0.5 * scale[axis];
        }
        char text[1024];
        snprintf(text, sizeof text,
                 "                {\n                    \"coordinateTransformations\": [\n"
                 "                        {\n                            \"scale\": [\n"
                 "                                %.17g,\n                                %.17g,\n"
                 "                                %.17g\n                            ],\n"
                 "                            \"type\": \"scale\"\n                        },\n"
                 "                        {\n                            \"translation\": [\n"
                 "                                %.17g,\n                                %.17g,\n"
                 "                                %.17g\n                            ],\n"
                 "                            \"type\": \"translation\"\n                        }\n"
                 "                    ],\n                    \"path\": \"%d\"\n                }",
                 scale[2], scale[1], scale[0], translation[2], translation[1], translation[0], level);
        datasets += std::string(datasets.empty() ? "" : ",\n") + text;
    }
    return "{\n    \"multiscales\": [\n        {\n            \"axes\": [\n" + axes +
           "\n            ],\n            \"datasets\": [\n" + datasets +
           "\n            ],\n            \"metadata\": {\n                \"description\": \"every level the filled "
           "fraction of its voxels, each synthesised from the octree at its own depth\"\n            },\n"
           "            \"name\": \"density\",\n            \"type\": \"mean\",\n            \"version\": \"0.4\"\n"
           "        }\n    ],\n    \"values\": \"" +
           valueRange(request.values) + "\"\n}\n";
}

// The colours viewers show the channels in, in turn.
const char* const kChannelColours[] = {"FF0000", "00FF00", "0000FF", "FFFF00", "FF00FF", "00FFFF", "FF8000",
                                       "8000FF", "00FF80", "FFFFFF"};

// The largest stored value of a fraction: its type's whole range, or 1.
double fullValue(ValueType type) {
    return type == ValueType::u16 ? 65535.0 : type == ValueType::f32 ? 1.0 : 255.0;
}

// The image of several parts or of labels, from values made beforehand:
// as groupAttributesJson, with a channel axis c (type channel, scale 1)
// before z, y and x where there are several channels, and the channels'
// names in omero (what napari shows) and under "parts".
std::string partsGroupAttributesJson(const OutputRequest& request, int32_t levels) {
    const Placement& p = request.placement;
    const char* unit = axisUnit(p.unit);
    const bool channelAxis = request.channels > 1;
    const std::string in = "                ";
    std::string axes = channelAxis ? in + "{\n" + in + "    \"name\": \"c\",\n" + in + "    \"type\": \"channel\"\n" + in + "}"
                                   : std::string();
    for (const char* name : {"z", "y", "x"}) {
        axes += std::string(axes.empty() ? "" : ",\n") + in + "{\n" + in + "    \"name\": \"" + name + "\",\n" + in +
                "    \"type\": \"space\"" +
                (*unit != '\0' ? std::string(",\n") + in + "    \"unit\": \"" + unit + "\"" : std::string()) + "\n" + in + "}";
    }
    std::string datasets;
    for (int32_t level = 0; level <= levels; ++level) {
        // The channel axis's scale is 1 and its translation 0; then z, y, x.
        std::string scale = channelAxis ? "1" : "", translation = channelAxis ? "0" : "";
        for (int axis = 2; axis >= 0; --axis) {
            const double step = std::ldexp(p.voxelSize[axis], level);
            char number[64];
            const char* gap = scale.empty() ? "" : ",\n                                ";
            snprintf(number, sizeof number, "%s%.17g", gap, step);
            scale += number;
            snprintf(number, sizeof number, "%s%.17g", gap, p.origin[axis] + 0.5 * step);
            translation += number;
        }
        datasets += std::string(datasets.empty() ? "" : ",\n") + in + "{\n" + in +
                    "    \"coordinateTransformations\": [\n" + in + "        {\n" + in + "            \"scale\": [\n" + in +
                    "                " + scale + "\n" + in + "            ],\n" + in + "            \"type\": \"scale\"\n" + in +
                    "        },\n" + in + "        {\n" + in + "            \"translation\": [\n" + in + "                " +
                    translation + "\n" + in + "            ],\n" + in + "            \"type\": \"translation\"\n" + in +
                    "        }\n" + in + "    ],\n" + in + "    \"path\": \"" + std::to_string(level) + "\"\n" + in + "}";
    }
    const bool labels = request.labels;
    const char* description =
        labels ? "every level the dominant part of its voxels (0 where the empty share is the largest, ties to the "
                 "lower number) from the level's shares, each the mean of the finer level's"
               : "every level each part's share of its voxels, the mean of the finer level's shares (the finest "
                 "synthesised from the octree), quantised once";
    // What each channel is called and shows.
    std::vector<std::string> names = labels ? std::vector<std::string>{"labels", "fraction"} : request.partNames;
    names.resize(static_cast<size_t>(request.channels));
    std::string omero;
    if (channelAxis) {
        std::string channels;
        for (int32_t c = 0; c < request.channels; ++c) {
            const double top = labels && c == 0 ? static_cast<double>(request.partNames.size())
                                                : fullValue(request.values.type);
            char window[256];
            snprintf(window, sizeof window,
                     "                \"window\": {\n                    \"end\": %.17g,\n"
                     "                    \"max\": %.17g,\n                    \"min\": 0,\n"
                     "                    \"start\": 0\n                }\n",
                     top, top);
            channels += std::string(c == 0 ? "" : ",\n") + "            {\n                \"active\": true,\n" +
                        "                \"coefficient\": 1,\n                \"color\": \"" +
                        kChannelColours[static_cast<size_t>(c) % (sizeof kChannelColours / sizeof kChannelColours[0])] +
                        "\",\n                \"family\": \"linear\",\n                \"inverted\": false,\n" +
                        "                \"label\": " + jsonStringText(names[static_cast<size_t>(c)]) + ",\n" + window +
                        "            }";
        }
        omero = "    \"omero\": {\n        \"channels\": [\n" + channels +
                "\n        ],\n        \"rdefs\": {\n            \"model\": \"color\"\n        }\n    },\n";
    }
    std::string parts = "    \"parts\": [\n";
    for (size_t i = 0; i < request.partNames.size(); ++i) {
        parts += "        " + jsonStringText(request.partNames[i]) + (i + 1 < request.partNames.size() ? ",\n" : "\n");
    }
    parts += "    ],\n";
    const std::string values =
        labels ? std::string("labels: the dominant part's number, 0 empty") +
                     (request.channels > 1 ? std::string("; fraction: its share, ") + valueRange(request.values) : "")
               : valueRange(request.values);
    const std::string channelList =
        labels && channelAxis ? "    \"channels\": [\n        \"labels\",\n        \"fraction\"\n    ],\n" : "";
    return "{\n" + channelList + "    \"multiscales\": [\n        {\n            \"axes\": [\n" + axes +
           "\n            ],\n            \"datasets\": [\n" + datasets +
           "\n            ],\n            \"metadata\": {\n                \"description\": \"" + description +
           "\"\n            },\n            \"name\": \"" + (labels ? "labels" : "parts") +
           "\",\n            \"type\": \"" + (labels ? "argmax" : "mean") + "\",\n            \"version\": \"0.4\"\n"
           "        }\n    ],\n" + omero + parts + "    \"values\": \"" + values + "\"\n}\n";
}

// A parent that must be a directory for the writer to make path in it.
int parentIsDirectory(const char* path) {
    std::string parent = path;
    const size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    return isDirectory(parent.c_str()) ? 0 : ENOENT;
}

}  // namespace

void levelCounts(const int32_t count[3], int32_t level, int32_t levelCount[3]) {
    for (int axis = 0; axis < 3; ++axis) {
        levelCount[axis] = static_cast<int32_t>((static_cast<int64_t>(count[axis]) + (int64_t{1} << level) - 1) >> level);
    }
}

int32_t mostPyramidLevels(const int32_t count[3]) {
    int32_t level = 0;
    while ((int64_t{1} << level) < longestOf(count)) ++level;
    return level;
}

int32_t pyramidLevels(int32_t requested, const int32_t count[3]) {
    if (requested > 0) return requested;
    int32_t level = 0;
    int32_t levelCount[3];
    for (levelCounts(count, 0, levelCount); longestOf(levelCount) > kPyramidCoarsestSide;) {
        levelCounts(count, ++level, levelCount);
    }
    return level;
}

void pyramidRows(const OutputRequest& request, int32_t level, int32_t* first, int32_t* end) {
    const LevelGrid grid = levelGrid(request, level);
    regionRows(grid.chunks[2], request, first, end);
    if (request.pass.firstRow < 0) return;
    if (level == 0) {
        *first = request.pass.firstRow;
        *end = request.pass.endRow;
        return;
    }
    // A coarser row goes with the pass that holds its first plane; rows
    // that start before or after the region's own planes go with its first
    // or its last pass.
    const LevelGrid finest = levelGrid(request, 0);
    int32_t regionFirst = 0, regionEnd = 0;
    regionRows(finest.chunks[2], request, &regionFirst, &regionEnd);
    const int64_t low = request.pass.firstRow <= regionFirst ? INT64_MIN
                                                            : static_cast<int64_t>(request.pass.firstRow) * finest.shape[2];
    const int64_t high = request.pass.endRow >= regionEnd ? INT64_MAX
                                                         : static_cast<int64_t>(request.pass.endRow) * finest.shape[2];
    auto firstPlane = [&](int32_t row) { return (static_cast<int64_t>(row) * grid.shape[2]) << level; };
    int32_t a = *first;
    while (a < *end && firstPlane(a) < low) ++a;
    int32_t b = a;
    while (b < *end && firstPlane(b) < high) ++b;
    *first = a;
    *end = b;
}

void setPyramidRegion(Context* context, const Placement& placement, const OutputRequest& output) {
    OutputRequest request = output;
    request.placement = placement;
    const int32_t levels = pyramidLevels(request.store.levels, placement.count);
    clearLevelRegions(context);
    for (int32_t level = 0; level <= levels; ++level) {
        int32_t first = 0, end = 0;
        pyramidRows(request, level, &first, &end);
        if (first >= end) continue;
        const LevelGrid grid = levelGrid(request, level);
        // The level's voxels of these rows, in the cube's finest voxels:
        // beyond the region's far side where its count was rounded up.
        int32_t low[3], high[3];
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = placement.regionOffset[axis];
            high[axis] = placement.regionOffset[axis] + (grid.count[axis] << level);
        }
        low[2] = placement.regionOffset[2] + ((first * grid.shape[2]) << level);
        high[2] = placement.regionOffset[2] + (std::min(end * grid.shape[2], grid.count[2]) << level);
        addLevelRegion(context, level, low, high);
    }
    settleLevelRegions(context);
}

int checkOmeZarrStore(const char* path) {
    const StandsAt there = standsAt(path);
    if (there == StandsAt::directory) {
        std::vector<std::string> names;
        if (!directoryNames(path, &names)) return errno;
        // As for an array: only what an image holds, never another
        // directory's files; levels count as an image's only beside its
        // metadata or the marks of the region runs filling it.
        bool marked = false, levels = false;
        for (const std::string& name : names) {
            // Levels are the writer's own directories, never links to others.
            const bool level = allDigits(name) && isOwnDirectory((std::string(path) + "/" + name).c_str());
            const bool mark = name == ".zgroup" || regionMarker(name) || name == kRegionsStarted;
            if (!(level || mark || name == ".zattrs" || isStoreTemporary(name))) return ENOTEMPTY;
            marked = marked || mark;
            levels = levels || level;
        }
        if (levels && !marked) return ENOTEMPTY;
    } else {
        const int error = there == StandsAt::other ? ENOTDIR : parentIsDirectory(path);
        if (error != 0) return error;
    }
    removeStaleTempFiles(path);
    return 0;
}

bool writeOmeZarr(Context* context, const OutputRequest& request, uint64_t* length) {
    std::string directory = request.path;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const Placement& p = request.placement;
    const int32_t levels = pyramidLevels(request.store.levels, p.count);
    // Every level's voxel must be a cell of the tree; computePlacement sees to it.
    for (int32_t level = 0; level <= levels; ++level) {
        const int32_t mask = (int32_t{1} << level) - 1;
        if ((p.regionOffset[0] & mask) != 0 || (p.regionOffset[1] & mask) != 0 || (p.regionOffset[2] & mask) != 0 ||
            context->gridSize < (int32_t{1} << level)) {
            reportFailure(directory, "the grid's cube does not lie on the lattice of the pyramid's levels");
            return false;
        }
    }
    ZarrStore single;
    ZarrStore& store = request.pass.parts != nullptr ? *std::static_pointer_cast<ZarrStore>(request.pass.parts) : single;
    std::vector<std::string> names;
    if (!store.open) {
        const int error = openStore(&store, directory, request, &names, checkOmeZarrStore);
        if (error != 0) {
            reportFailure(directory, error == ENOTEMPTY ? "a directory that holds no Zarr image; it is left as it is"
                                                        : storeFailure(error),
                          writeErrorCode(error));
            return false;
        }
    }
    int error = 0;
    const std::string& into = store.directory;
    const bool firstPass = !request.pass.later;
    const std::string attributesPath = into + "/.zattrs", groupPath = into + "/.zgroup";
    // Several parts or labels: each level's values made beforehand.
    const bool made = request.voxelData != nullptr;
    if (made && request.levelData.size() != static_cast<size_t>(levels) + 1) {
        reportFailure(directory, "the values of the pyramid's levels were not made", ErrorCode::cannotWrite);
        return false;
    }
    const int32_t channels = made ? request.channels : 1;
    const std::string attributes =
        made ? partsGroupAttributesJson(request, levels) : groupAttributesJson(request, levels);
    std::vector<std::string> arrays;
    std::vector<LevelGrid> grids;
    for (int32_t level = 0; level <= levels; ++level) {
        grids.push_back(levelGrid(request, level));
        arrays.push_back(levelArrayJson(request, grids.back()));
    }
    if (firstPass && !store.replacing) {
        // A region's image, written in place: as for an array, older
        // metadata of another image go first, and so do the chunks and
        // levels beyond this one's; the chunks there are listed, so that a
        // zero chunk over an older one removes it.
        const std::string older = readSmallFile(attributesPath.c_str());
        if (!older.empty() && older != attributes) {
            removeFile(groupPath.c_str());
            removeFile(attributesPath.c_str());
        }
        for (const std::string& name : names) {
            if (allDigits(name) && std::stol(name) > levels) removeDirectoryTree((into + "/" + name).c_str());
        }
        removeStaleTempFilesIn(into.c_str());
    }
    for (int32_t level = 0; level <= levels && firstPass; ++level) {
        const std::string levelDirectory = into + "/" + std::to_string(level);
        error = makeDirectory(levelDirectory.c_str());
        if (error != 0) {
            reportFailure(directory + "/" + std::to_string(level), error);
            return false;
        }
        if (store.replacing) continue;
        const std::string arrayPath = levelDirectory + "/.zarray";
        const std::string olderArray = readSmallFile(arrayPath.c_str());
        if (!olderArray.empty() && olderArray != arrays[static_cast<size_t>(level)]) removeFile(arrayPath.c_str());
        removeStaleTempFilesIn(levelDirectory.c_str());
        listLevelChunks(levelDirectory, grids[static_cast<size_t>(level)], std::to_string(level) + "/",
                        &store.chunksThere);
    }
    int64_t total = 0;
    std::vector<int32_t> firstRows, endRows;
    for (int32_t level = 0; level <= levels; ++level) {
        int32_t first = 0, end = 0;
        pyramidRows(request, level, &first, &end);
        firstRows.push_back(first);
        endRows.push_back(end);
        const LevelGrid& grid = grids[static_cast<size_t>(level)];
        total += static_cast<int64_t>(grid.chunks[0]) * grid.chunks[1] * std::max(end - first, 0) * channels;
    }
    // The coarsest level first: the finest, of the most chunks, evens out
    // the threads' ends.
    ZarrJob job;
    job.context = context;
    job.request = &request;
    job.fresh = store.replacing;
    for (int32_t level = levels; level >= 0; --level) {
        const LevelGrid& grid = grids[static_cast<size_t>(level)];
        ZarrArray array;
        array.directory = into + "/" + std::to_string(level);
        array.level = level;
        array.nested = true;
        array.keyPrefix = std::to_string(level) + "/";
        array.chunksThere = store.replacing ? nullptr : &store.chunksThere;
        for (int axis = 0; axis < 3; ++axis) {
            array.count[axis] = grid.count[axis];
            array.offset[axis] = p.regionOffset[axis] >> level;
            array.shape[axis] = grid.shape[axis];
            array.chunks[axis] = grid.chunks[axis];
        }
        array.firstRow = firstRows[static_cast<size_t>(level)];
        array.endRow = endRows[static_cast<size_t>(level)];
        if (made) {
            array.made = true;
            array.data = request.levelData[static_cast<size_t>(level)];
            array.channels = channels;
        }
        // The directories of the rows' chunks, (c,) z then y.
        for (int32_t k = 0; k < channels && error == 0; ++k) {
            const std::string channelPath = array.directory + (channels > 1 ? "/" + std::to_string(k) : "");
            if (channels > 1) error = makeDirectory(channelPath.c_str());
            if (error != 0) reportFailure(directory + channelPath.substr(into.size()), error);
            for (int32_t row = array.firstRow; row < array.endRow && error == 0; ++row) {
                const std::string rowPath = channelPath + "/" + std::to_string(row);
                error = makeDirectory(rowPath.c_str());
                for (int32_t column = 0; column < grid.chunks[1] && error == 0; ++column) {
                    error = makeDirectory((rowPath + "/" + std::to_string(column)).c_str());
                }
                if (error != 0) reportFailure(directory + rowPath.substr(into.size()), error);
            }
        }
        if (error != 0) return false;
        job.arrays.push_back(array);
    }
    beginProgress(&context->progress, "writing chunks", total);
    runJob(&job);
    if (job.errorClaimed) {
        endProgress(&context->progress);
        // Shown by the store's own path: the temporary beside it is gone with the run.
        reportFailure(store.replacing && job.errorPath.compare(0, into.size(), into) == 0
                          ? directory + job.errorPath.substr(into.size())
                          : job.errorPath,
                      job.error);
        return false;
    }
    const uint64_t written = job.written;
    endProgress(&context->progress);
    *length = request.pass.earlierBytes + written;
    if (!request.pass.writeMetadata) return true;
    // The metadata last, the group's after every level's: a store that has
    // them has all of its chunks; of the processes of one store's regions
    // only the last to finish writes them.
    std::string metadata = attributes;
    for (const std::string& array : arrays) metadata += array;
    if (request.store.regionTotal > 1) {
        bool allDone = false;
        error = markRegionDone(into, request.store.regionIndex, request.store.regionTotal, metadata, &allDone);
        if (error != 0) {
            reportFailure(directory, error);
            return false;
        }
        if (!allDone) return true;
    }
    // Into a fresh image each file is written once.
    auto put = [&store](const std::string& path, const char* data, size_t size) {
        return store.replacing ? writeNewFile(path.c_str(), data, size) : writeFileAtomically(path.c_str(), data, size);
    };
    for (int32_t level = 0; level <= levels && error == 0; ++level) {
        const std::string levelDirectory = into + "/" + std::to_string(level);
        const std::string& array = arrays[static_cast<size_t>(level)];
        const std::string levelAttributes = channels > 1 ? kChannelLevelAttributes : kLevelAttributes;
        error = put(levelDirectory + "/.zattrs", levelAttributes.data(), levelAttributes.size());
        if (error == 0) error = put(levelDirectory + "/.zarray", array.data(), array.size());
        *length += array.size() + levelAttributes.size();
    }
    if (error == 0) error = put(attributesPath, attributes.data(), attributes.size());
    if (error == 0) error = put(groupPath, kGroupJson, sizeof kGroupJson - 1);
    if (error != 0) {
        reportFailure(directory, error);
        return false;
    }
    *length += attributes.size() + sizeof kGroupJson - 1;
    return finishStore(&store, request, directory);
}
