// The detached NRRD header that lets volume viewers open the grid file as it
// is: the header names the grid file and skips its 12-byte header.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "grid/grid.h"
#include "platform/platform.h"

namespace {

const char* lastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

bool nrrdHeaderPath(const char* gridPath, char* headerPath, size_t capacity) {
    const char* name = lastComponent(gridPath);
    const char* dot = strrchr(name, '.');
    // A leading dot names a hidden file; it is no extension.
    size_t stemLength = dot != nullptr && dot != name ? static_cast<size_t>(dot - gridPath) : strlen(gridPath);
    int written = snprintf(headerPath, capacity, "%.*s.nhdr", static_cast<int>(stemLength), gridPath);
    return written >= 0 && static_cast<size_t>(written) < capacity;
}

size_t formatNrrdHeader(const Placement& placement, const char* dataFileName, char* text, size_t capacity) {
    // The spacing is given by the space directions: NRRD does not allow a
    // "spacings" field beside them. The origin is the centre of voxel 0.
    // %.17g gives every double back exactly.
    const double* h = placement.voxelSize;
    double centre[3];
    for (int axis = 0; axis < 3; ++axis) centre[axis] = placement.origin[axis] + 0.5 * h[axis];
    int written = snprintf(text, capacity,
                           "NRRD0004\n"
                           "# solidcast grid: filled fraction of each voxel, 0 empty to 255 full\n"
                           "type: uchar\n"
                           "dimension: 3\n"
                           "space dimension: 3\n"
                           "sizes: %d %d %d\n"
                           "space directions: (%.17g,0,0) (0,%.17g,0) (0,0,%.17g)\n"
                           "space origin: (%.17g,%.17g,%.17g)\n"
                           "kinds: domain domain domain\n"
                           "centers: cell cell cell\n"
                           "encoding: raw\n"
                           "byte skip: 12\n"
                           "data file: %s\n",
                           placement.count[0], placement.count[1], placement.count[2], h[0], h[1], h[2], centre[0],
                           centre[1], centre[2], dataFileName);
    if (written < 0 || static_cast<size_t>(written) >= capacity) return 0;
    return static_cast<size_t>(written);
}

bool writeNrrdHeader(const char* gridPath, const Placement& placement) {
    char headerPath[PATH_MAX];
    if (!nrrdHeaderPath(gridPath, headerPath, sizeof headerPath)) {
        fprintf(stderr, "solidcast: error: %s: the NRRD header's path is too long\n", gridPath);
        return false;
    }
    if (strcmp(headerPath, gridPath) == 0) {
        fprintf(stderr, "solidcast: error: %s: the NRRD header would replace the grid; give the grid another "
                        "extension than .nhdr\n", gridPath);
        return false;
    }
    const char* dataFileName = lastComponent(gridPath);
    if (strpbrk(dataFileName, "\n\r") != nullptr) {
        fprintf(stderr, "solidcast: error: %s: a file name with a line break cannot be named in a NRRD header\n",
                gridPath);
        return false;
    }
    char text[PATH_MAX + 512];
    size_t length = formatNrrdHeader(placement, dataFileName, text, sizeof text);
    int error = length == 0 ? ENAMETOOLONG : writeFileAtomically(headerPath, text, length);
    if (error != 0) {
        fprintf(stderr, "solidcast: error: %s: %s\n", headerPath, strerror(error));
        return false;
    }
    return true;
}
