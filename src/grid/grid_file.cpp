// The grid file: three little-endian int32 NX, NY, NZ, then the voxel array.
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/progress.h"
#include "grid/grid.h"
#include "platform/platform.h"

namespace {

inline void storeLittleEndian(unsigned char* at, int32_t value) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// A written slab stays in the file; the process need not keep it mapped in.
void letGoOfSlab(unsigned char* begin, unsigned char* end) {
    releaseMappedPages(begin, static_cast<size_t>(end - begin));
}

}  // namespace

int64_t gridFileLength(int32_t size) {
    int64_t side = size;
    return side * side * side + 12;
}

int64_t gridFileLength(const Placement& placement) {
    return voxelCount(placement) + 12;
}

bool writeGridFile(const char* path, const Placement& placement) {
    double start = secondsNow();
    int64_t length = gridFileLength(placement);
    // The finished grid takes the destination's name by a rename, which would
    // put it in place of a device or a pipe as readily as of an older grid.
    if (isSpecialFile(path)) {
        printf("ERROR: Failed to open file %s\n", path);
        fprintf(stderr, "solidcast: error: %s: not a regular file; it is left as it is\n", path);
        return false;
    }
    char tempPath[PATH_MAX];
    // Temporaries of killed runs would otherwise pile up beside the grid.
    removeStaleTempFiles(path);
    MappedFile file;
    int error = createMappedTempFile(path, static_cast<uint64_t>(length), &file, tempPath, sizeof tempPath);
    if (error != 0) {
        printf("ERROR: Failed to open file %s\n", path);
        fprintf(stderr, "solidcast: error: %s: %s\n", path, strerror(error));
        return false;
    }
    for (int axis = 0; axis < 3; ++axis) storeLittleEndian(file.data + 4 * axis, placement.count[axis]);
    beginProgress("writing slices", length - 12, static_cast<int64_t>(placement.count[0]) * placement.count[1]);
    synthesiseGrid(file.data + 12, letGoOfSlab);
    endProgress();
    // Only a complete file ever takes the name; a failed or killed run leaves
    // the old one in place. The rename comes before the close so that the
    // temporary is never unlocked under its own name (the pages written
    // through the mapping are the file's whether or not we are killed now).
    error = replaceFile(tempPath, path);
    unmapFile(&file);
    if (error != 0) {
        removeFile(tempPath);
        printf("ERROR: Failed to open file %s\n", path);
        fprintf(stderr, "solidcast: error: %s: %s\n", path, strerror(error));
        return false;
    }
    double end = secondsNow();
    printf("time to write grid file = %fs\n", end - start);
    printf("file size = %lld kb\n", static_cast<long long>(length / 1024));
    return true;
}
