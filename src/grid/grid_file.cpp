// The grid file: three little-endian int32 gridSize, then the voxel array.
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

bool writeGridFile(const char* path) {
    double start = secondsNow();
    int64_t length = gridFileLength(gridSize);
    char tempPath[PATH_MAX];
    // The platform's output rules hold: nothing is put in place of a device
    // or a pipe, leftovers of killed runs go, the permission bits stay.
    MappedFile file;
    int error = createMappedTempFile(path, static_cast<uint64_t>(length), &file, tempPath, sizeof tempPath);
    if (error != 0) {
        printf("ERROR: Failed to open file %s\n", path);
        fprintf(stderr, "solidcast: error: %s: %s\n", path, describeError(error));
        return false;
    }
    storeLittleEndian(file.data + 0, gridSize);
    storeLittleEndian(file.data + 4, gridSize);
    storeLittleEndian(file.data + 8, gridSize);
    beginProgress("writing slices", length - 12, planeSize);
    synthesiseGrid(file.data + 12, letGoOfSlab);
    endProgress();
    // Only a complete file ever takes the name; a failed or killed run leaves
    // the old one in place. The rename comes before the close so that the
    // temporary is never unlocked under its own name (the pages written
    // through the mapping are the file's whether or not we are killed now).
    error = replaceFile(tempPath, path);
    if (error != 0) discardTempFile(tempPath);
    unmapFile(&file);
    if (error != 0) {
        printf("ERROR: Failed to open file %s\n", path);
        fprintf(stderr, "solidcast: error: %s: %s\n", path, describeError(error));
        return false;
    }
    double end = secondsNow();
    printf("time to write grid file = %fs\n", end - start);
    printf("file size = %lld kb\n", static_cast<long long>(length / 1024));
    return true;
}
