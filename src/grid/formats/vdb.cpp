// OpenVDB files: one FloatGrid "density", a fog volume over background 0,
// in a module of its own (libsolidcast_vdb.so beside the binary) that only a
// run writing one loads: OpenVDB's libraries start a thread as they load,
// which every other run is spared (and a run under a tight memory limit
// would die of).
//
// built straight from the octree. A cell without children becomes tiles at
// the largest level it fills (8^3, 128^3 or 4096^3 voxels), never voxel by
// voxel; only the voxels of cells the surface crosses (and of uniform cells
// smaller than 8 voxels or cut by the region's faces) become leaf values.
//
// Index space: OpenVDB index (i, j, k) is voxel (i, j, k) of the tree's cube
// of 2^d voxels, so that the octree's cells fall on OpenVDB's nodes; voxel
// (x, y, z) of the region written is index (x, y, z) + the region's offset
// in the cube (0 for a depth alone). Index coordinates are voxel centres:
// the transform takes index (i, j, k) to origin + (i - offset + 0.5) * h,
// the centre of that voxel in model units.
#include <openvdb/io/Stream.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <streambuf>
#include <thread>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "platform/console.h"
#include "grid/grid.h"
#include "platform/platform.h"

namespace {

using LeafType = openvdb::FloatTree::LeafNodeType;

// Sides of OpenVDB's node levels: leaves of 8^3, tiles of internal nodes
// 8^3 (level 1) and 128^3 (level 2), tiles of the root 4096^3 (level 3).
constexpr int32_t kTileSides[4] = {1, 8, 128, 4096};

struct Tile {
    int32_t level;
    int32_t x, y, z;
    float value;
};

// What one task made, in its order: inserted into the tree in task order.
struct Part {
    std::vector<Tile> tiles;
    std::vector<LeafType*> leaves;
};

struct PartFill {
    Part* part;
    VoxelBox box;          // the task's cell within the region, cube coordinates
    LeafType* leaf = nullptr;  // the leaf being filled: voxels of one 8^3 block come together
    int32_t leafOrigin[3] = {0, 0, 0};
};

inline bool inBox(const VoxelBox& b, int32_t x, int32_t y, int32_t z) {
    return x >= b.first[0] && x < b.first[0] + b.count[0] && y >= b.first[1] && y < b.first[1] + b.count[1] &&
           z >= b.first[2] && z < b.first[2] + b.count[2];
}

void flushLeaf(PartFill* fill) {
    if (fill->leaf != nullptr) fill->part->leaves.push_back(fill->leaf);
    fill->leaf = nullptr;
}

void setVoxel(PartFill* fill, int32_t x, int32_t y, int32_t z, float value) {
    const int32_t origin[3] = {x & ~7, y & ~7, z & ~7};
    if (fill->leaf == nullptr || memcmp(origin, fill->leafOrigin, sizeof origin) != 0) {
        flushLeaf(fill);
        fill->leaf = new LeafType(openvdb::Coord(origin[0], origin[1], origin[2]), 0.0f, false);
        memcpy(fill->leafOrigin, origin, sizeof origin);
    }
    fill->leaf->setValueOn(openvdb::Coord(x, y, z), value);
}

// A cube of one value (non-zero): tiles where it fills whole nodes of the
// region, voxels elsewhere.
void placeCube(PartFill* fill, int32_t x, int32_t y, int32_t z, int32_t size, float value) {
    const VoxelBox& b = fill->box;
    if (x >= b.first[0] + b.count[0] || x + size <= b.first[0] || y >= b.first[1] + b.count[1] ||
        y + size <= b.first[1] || z >= b.first[2] + b.count[2] || z + size <= b.first[2]) {
        return;
    }
    const bool whole = x >= b.first[0] && x + size <= b.first[0] + b.count[0] && y >= b.first[1] &&
                       y + size <= b.first[1] + b.count[1] && z >= b.first[2] && z + size <= b.first[2] + b.count[2];
    if (whole && size >= 8) {
        int32_t level = 3;
        while (kTileSides[level] > size) --level;
        const int32_t side = kTileSides[level];
        for (int32_t tz = z; tz < z + size; tz += side) {
            for (int32_t ty = y; ty < y + size; ty += side) {
                for (int32_t tx = x; tx < x + size; tx += side) fill->part->tiles.push_back(Tile{level, tx, ty, tz, value});
            }
        }
        return;
    }
    if (size > 8) {
        const int32_t half = size / 2;
        for (int i = 0; i < 8; ++i) {
            placeCube(fill, x + (i & 1) * half, y + ((i >> 1) & 1) * half, z + ((i >> 2) & 1) * half, half, value);
        }
        return;
    }
    for (int32_t zz = z; zz < z + size; ++zz) {
        for (int32_t yy = y; yy < y + size; ++yy) {
            for (int32_t xx = x; xx < x + size; ++xx) {
                if (inBox(b, xx, yy, zz)) setVoxel(fill, xx, yy, zz, value);
            }
        }
    }
}

bool takeCube(void* context, int32_t x, int32_t y, int32_t z, int32_t size, float value) {
    const float v = clampFraction(value);
    if (v != 0.0f) placeCube(static_cast<PartFill*>(context), x, y, z, size, v);
    return true;
}

bool takeLeaf(void* context, int32_t x, int32_t y, int32_t z, const float values[8]) {
    PartFill* fill = static_cast<PartFill*>(context);
    for (int i = 0; i < 8; ++i) {
        const int32_t vx = x + (i & 1), vy = y + ((i >> 1) & 1), vz = z + ((i >> 2) & 1);
        const float v = clampFraction(values[i]);
        if (v != 0.0f && inBox(fill->box, vx, vy, vz)) setVoxel(fill, vx, vy, vz, v);
    }
    return true;
}

// The tasks: the cells of side taskSide that meet the region (in the cube).
struct VdbJob {
    const Context* context;
    ProgressLine* progress;
    std::vector<VoxelBox> boxes;
    std::vector<Part> parts;
    std::atomic<size_t> next{0};
    std::atomic<bool> outOfMemory{false};
};

void runParts(VdbJob* job) {
    for (;;) {
        const size_t i = job->next.fetch_add(1);
        if (i >= job->boxes.size()) return;
        PartFill fill;
        fill.part = &job->parts[i];
        fill.box = job->boxes[i];
        CellWalker walker;
        walker.uniformCube = takeCube;
        walker.leafVoxels = takeLeaf;
        walker.context = &fill;
        try {
            walkCells(job->context, fill.box, walker);
            flushLeaf(&fill);
        } catch (const std::bad_alloc&) {
            delete fill.leaf;
            job->outOfMemory = true;
        }
        advanceProgress(job->progress, 1);
    }
}

// Bytes to a descriptor through a buffer; the first failure is kept.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor), buffer_(size_t{1} << 20) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    int error() const { return error_; }
    uint64_t written() const { return written_; }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const size_t length = static_cast<size_t>(pptr() - pbase());
        if (length > 0 && error_ == 0) error_ = writeToDescriptor(descriptor_, pbase(), length);
        written_ += length;
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return error_ == 0;
    }
    int descriptor_;
    std::vector<char> buffer_;
    int error_ = 0;
    uint64_t written_ = 0;
};

void reportFailure(const char* path, const char* reason) {
    fprintf(consoleLines(), "ERROR: Failed to open file %s\n", path);
    fprintf(consoleMessages(), "solidcast: error: %s: %s\n", path, reason);
}

}  // namespace

// The module's one entry, found by writeVdb (vdb_module.cpp) with dlsym.
extern "C" bool solidcastWriteVdb(Context* context, const OutputRequest* requestPointer, uint64_t* length) {
    const OutputRequest& request = *requestPointer;
    const char* path = request.path;
    openvdb::initialize();
    const Placement& p = request.placement;
    // Tasks of at least one 128^3 node, about 16 along the cube's side.
    const int32_t gridSize = context->gridSize;
    const int32_t taskSide = std::max(std::min(gridSize, 128), gridSize / 16);
    VdbJob job;
    job.context = context;
    job.progress = &context->progress;
    VoxelBox region;
    for (int axis = 0; axis < 3; ++axis) {
        const int32_t first = std::max(p.regionOffset[axis], 0);
        const int32_t end = std::min(p.regionOffset[axis] + p.count[axis], gridSize);
        region.first[axis] = first;
        region.count[axis] = std::max(end - first, 0);
    }
    try {
        if (region.count[0] > 0 && region.count[1] > 0 && region.count[2] > 0) {
            for (int32_t z = region.first[2] / taskSide * taskSide; z < region.first[2] + region.count[2]; z += taskSide) {
                for (int32_t y = region.first[1] / taskSide * taskSide; y < region.first[1] + region.count[1];
                     y += taskSide) {
                    for (int32_t x = region.first[0] / taskSide * taskSide; x < region.first[0] + region.count[0];
                         x += taskSide) {
                        VoxelBox box;
                        const int32_t corner[3] = {x, y, z};
                        for (int axis = 0; axis < 3; ++axis) {
                            const int32_t first = std::max(corner[axis], region.first[axis]);
                            const int32_t end = std::min(corner[axis] + taskSide, region.first[axis] + region.count[axis]);
                            box.first[axis] = first;
                            box.count[axis] = end - first;
                        }
                        job.boxes.push_back(box);
                    }
                }
            }
        }
        job.parts.resize(job.boxes.size());
    } catch (const std::bad_alloc&) {
        reportFailure(path, "out of memory (the tasks of the OpenVDB tree)");
        return false;
    }
    beginProgress(&context->progress, "making tiles and leaves", static_cast<int64_t>(job.boxes.size()));
    std::vector<std::thread> threads;
    const size_t workers = std::min(static_cast<size_t>(context->threadCount), std::max<size_t>(job.boxes.size(), 1));
    for (size_t i = 1; i < workers && startThread(&threads, runParts, &job); ++i) {
    }
    runParts(&job);
    for (std::thread& thread : threads) thread.join();
    endProgress(&context->progress);

    openvdb::FloatGrid::Ptr grid;
    bool inserted = false;
    try {
        grid = openvdb::FloatGrid::create(0.0f);
        openvdb::FloatTree& tree = grid->tree();
        for (Part& part : job.parts) {
            for (const Tile& tile : part.tiles) {
                tree.addTile(static_cast<openvdb::Index>(tile.level), openvdb::Coord(tile.x, tile.y, tile.z),
                             tile.value, true);
            }
            part.tiles = std::vector<Tile>();
            for (LeafType*& leaf : part.leaves) {
                tree.addLeaf(leaf);  // the tree owns it now
                leaf = nullptr;
            }
        }
        inserted = !job.outOfMemory;
    } catch (const std::exception&) {
        inserted = false;
    }
    for (Part& part : job.parts) {
        for (LeafType* leaf : part.leaves) delete leaf;
    }
    if (!inserted) {
        reportFailure(path, "out of memory (the OpenVDB tree)");
        return false;
    }
    grid->setName("density");
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    grid->setSaveFloatAsHalf(request.values.type == ValueType::f16);
    // Where the region written lies in index space, for readers that want
    // the grid's box rather than the active voxels' bounds.
    grid->insertMeta("region_first", openvdb::Vec3IMetadata(openvdb::Vec3i(p.regionOffset[0], p.regionOffset[1],
                                                                           p.regionOffset[2])));
    if (*p.unit != '\0') grid->insertMeta("unit", openvdb::StringMetadata(p.unit));
    grid->insertMeta("region_count", openvdb::Vec3IMetadata(openvdb::Vec3i(p.count[0], p.count[1], p.count[2])));
    openvdb::math::Mat4d matrix(openvdb::math::Mat4d::identity());
    for (int axis = 0; axis < 3; ++axis) {
        matrix(axis, axis) = p.voxelSize[axis];
        matrix(3, axis) = p.origin[axis] + (0.5 - p.regionOffset[axis]) * p.voxelSize[axis];
    }
    grid->setTransform(openvdb::math::Transform::createLinearTransform(matrix));

    char tempPath[PATH_MAX];
    int descriptor = -1;
    int error = createTempFile(path, &descriptor, tempPath, sizeof tempPath);
    if (error != 0) {
        reportFailure(path, describeError(error));
        return false;
    }
    DescriptorBuffer buffer(descriptor);
    bool streamed = true;
    try {
        std::ostream out(&buffer);
        openvdb::io::Stream stream(out);
        // Blosc compresses each leaf's values (OpenVDB's own default); none
        // writes them as they are, only the inactive ones left out.
        const bool blosc = strcmp(request.codec, "none") != 0;
        uint32_t compression = openvdb::io::COMPRESS_ACTIVE_MASK;
        if (blosc) compression |= openvdb::io::COMPRESS_BLOSC;
        stream.setCompression(compression);
        openvdb::GridCPtrVec grids{grid};
        stream.write(grids);
        out.flush();
    } catch (const std::exception&) {
        streamed = false;
    }
    error = buffer.error();
    if (error == 0 && !streamed) error = ENOMEM;
    // As for every other file: the complete file takes the name, before the
    // lock is let go.
    if (error == 0) error = replaceFile(tempPath, path);
    if (error != 0) discardTempFile(tempPath);
    close(descriptor);
    if (error != 0) {
        reportFailure(path, describeError(error));
        return false;
    }
    *length = buffer.written();
    return true;
}
