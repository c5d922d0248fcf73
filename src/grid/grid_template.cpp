// The grid of an existing image, read from its header, so that a model is
// voxelized onto it (--like). One reader per header kind, in a table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grid/grid.h"
#include "platform/platform.h"

namespace {

// Headers are small; a longer text is not one.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// "(a,b,c)" with blanks anywhere between; the position after it, or null.
const char* readVector(const char* p, double* v) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p++ != '(') return nullptr;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        v[i] = strtod(p, &end);
        if (end == p || !std::isfinite(v[i])) return nullptr;
        p = end;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p++ != (i < 2 ? ',' : ')')) return nullptr;
    }
    return p;
}

bool restIsBlank(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return *p == '\0';
}

// A NRRD header, detached or the head of an attached file: the fields up to
// the first blank line. The grid needs dimension 3, three sizes and three
// space directions; the space origin is 0 where it is not given.
bool readNrrdTemplate(const char* path, const std::string& text, Placement* grid) {
    bool haveDimension = false, haveSizes = false, haveDirections = false;
    double directions[3][3] = {};
    double centre[3] = {0, 0, 0};
    size_t at = 0;
    const char* problem = nullptr;
    while (at < text.size() && problem == nullptr) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;  // the data follows
        if (line[0] == '#' || line.compare(0, 4, "NRRD") == 0) continue;
        const size_t colon = line.find(": ");
        // "key:=value" lines are key/value pairs, not fields.
        if (colon == std::string::npos || line.find(":=") != std::string::npos) continue;
        const std::string field = line.substr(0, colon);
        const char* value = line.c_str() + colon + 2;
        if (field == "dimension") {
            haveDimension = true;
            if (strtol(value, nullptr, 10) != 3 || !restIsBlank(value + strspn(value, " 0123456789"))) {
                problem = "is not three-dimensional";
            }
        } else if (field == "sizes") {
            char* after = nullptr;
            const char* p = value;
            for (int axis = 0; axis < 3 && problem == nullptr; ++axis) {
                const long n = strtol(p, &after, 10);
                if (after == p || n < 1 || n > kMaxGridSide) problem = "has sizes that are not three counts from 1 to 65536";
                grid->count[axis] = static_cast<int32_t>(n);
                p = after;
            }
            if (problem == nullptr && !restIsBlank(p)) problem = "has sizes that are not three counts from 1 to 65536";
            haveSizes = true;
        } else if (field == "space directions") {
            const char* p = value;
            for (int axis = 0; axis < 3 && p != nullptr; ++axis) p = readVector(p, directions[axis]);
            if (p == nullptr || !restIsBlank(p)) problem = "has space directions that are not three vectors (a,b,c)";
            haveDirections = true;
        } else if (field == "space origin") {
            const char* p = readVector(value, centre);
            if (p == nullptr || !restIsBlank(p)) problem = "has a space origin that is not a vector (a,b,c)";
        }
    }
    if (problem == nullptr && !(haveDimension && haveSizes)) problem = "gives no dimension and sizes";
    if (problem == nullptr && !haveDirections) problem = "gives no space directions (the voxel size)";
    for (int axis = 0; axis < 3 && problem == nullptr; ++axis) {
        for (int other = 0; other < 3; ++other) {
            if (other != axis && directions[axis][other] != 0.0) problem = "has rotated axes (space directions off the x, y and z axes); only axis-aligned grids can be matched";
        }
        if (problem == nullptr && !(directions[axis][axis] > 0.0)) {
            problem = "has an axis that runs backwards or has no length; only grids whose axes run along +x, +y and +z can be matched";
        }
    }
    if (problem != nullptr) {
        fprintf(consoleMessages(), "solidcast: error: %s: the NRRD header %s\n", path, problem);
        return false;
    }
    for (int axis = 0; axis < 3; ++axis) {
        grid->voxelSize[axis] = directions[axis][axis];
        grid->origin[axis] = centre[axis] - 0.5 * directions[axis][axis];
    }
    return true;
}

struct TemplateReader {
    const char* magic;  // the bytes the header starts with
    bool (*read)(const char* path, const std::string& text, Placement* grid);
};

const TemplateReader kTemplateReaders[] = {
    {"NRRD000", readNrrdTemplate},
};

}  // namespace

bool readGridTemplate(const char* path, Placement* grid) {
    MappedFile file;
    if (mapFileForReading(path, &file) != MapError::none) {
        unmapFile(&file);
        fprintf(consoleMessages(), "solidcast: error: %s: the header to take the grid from cannot be read\n", path);
        return false;
    }
    const size_t length = file.size < kMaxHeaderBytes ? static_cast<size_t>(file.size) : kMaxHeaderBytes;
    std::string text(reinterpret_cast<const char*>(file.data), length);
    unmapFile(&file);
    *grid = Placement{};
    for (const TemplateReader& reader : kTemplateReaders) {
        if (text.compare(0, strlen(reader.magic), reader.magic) == 0) return reader.read(path, text, grid);
    }
    fprintf(consoleMessages(), "solidcast: error: %s: not a header the grid can be taken from (known: NRRD, .nhdr)\n", path);
    return false;
}
