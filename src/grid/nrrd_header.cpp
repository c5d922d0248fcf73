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

const char* nrrdDataFileProblem(const char* gridPath) {
    const char* name = lastComponent(gridPath);
    if (strpbrk(name, "\n\r") != nullptr) return "it holds a line break";
    if (name[0] == ' ' || name[0] == '\t') return "it starts with a blank";
    if (strchr(name, '%') != nullptr) return "it holds a '%'";
    if (strncmp(name, "LIST", 4) == 0) return "it starts with LIST";
    return nullptr;
}

bool nrrdHeaderPath(const char* gridPath, char* headerPath, size_t capacity) {
    const char* name = lastComponent(gridPath);
    const char* dot = strrchr(name, '.');
    // A leading dot names a hidden file; it is no extension.
    size_t stemLength = dot != nullptr && dot != name ? static_cast<size_t>(dot - gridPath) : strlen(gridPath);
    int written = snprintf(headerPath, capacity, "%.*s.nhdr", static_cast<int>(stemLength), gridPath);
    return written >= 0 && static_cast<size_t>(written) < capacity;
}

size_t formatNrrdHeader(int32_t size, const char* dataFileName, char* text, size_t capacity) {
    // Sizes are powers of two, so 1/size and half of it print exactly.
    const double spacing = 1.0 / size, origin = 0.5 / size;
    // The spacing is given by the space directions: NRRD does not allow a
    // "spacings" field beside them.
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
                           size, size, size, spacing, spacing, spacing, origin, origin, origin, dataFileName);
    if (written < 0 || static_cast<size_t>(written) >= capacity) return 0;
    return static_cast<size_t>(written);
}

bool writeNrrdHeader(const char* gridPath) {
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
    if (const char* problem = nrrdDataFileProblem(gridPath)) {
        fprintf(stderr, "solidcast: error: %s: a NRRD header cannot name this file as its data file (%s)\n",
                gridPath, problem);
        return false;
    }
    char text[PATH_MAX + 512];
    size_t length = formatNrrdHeader(gridSize, dataFileName, text, sizeof text);
    int error = length == 0 ? ENAMETOOLONG : writeFileAtomically(headerPath, text, length);
    if (error != 0) {
        fprintf(stderr, "solidcast: error: %s: %s\n", headerPath, describeError(error));
        return false;
    }
    return true;
}
