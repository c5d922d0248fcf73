// SPDX-License-Identifier: Apache-2.0
// NRRD headers: the attached one of the nrrd format, and the detached one
// that lets volume viewers open a grid or raw file as it is (it names the
// file and skips the grid's 12-byte header).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <strings.h>

#include "grid/grid.h"
#include "platform/platform.h"

namespace {

// The result points into path itself, so it lives only as long as path does. "out/part.raw" gives
// "part.raw", and a path that ends in a slash gives an empty name.
const char* lastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

namespace {

// The model's coordinates are LPS (ITK's and 3D Slicer's reading of a NRRD
// file without a space, and Slicer's of a model); the other spaces without
// anatomy are taken as they stand.
const NrrdSpace kNrrdSpaces[] = {
    {"right-anterior-superior", "RAS", {-1.0, -1.0, 1.0}, true},
    {"left-anterior-superior", "LAS", {-1.0, 1.0, 1.0}, true},
    {"left-posterior-superior", "LPS", {1.0, 1.0, 1.0}, true},
    {"scanner-xyz", "scanner", {1.0, 1.0, 1.0}, false},
    {"3D-right-handed", "3DRH", {1.0, 1.0, 1.0}, false},
};

}  // namespace

const NrrdSpace* nrrdSpaceNamed(const char* name) {
    for (const NrrdSpace& space : kNrrdSpaces) {
        if (strcasecmp(name, space.name) == 0 || strcasecmp(name, space.abbreviation) == 0) return &space;
    }
    return nullptr;
}

// Null means the name can stand on a "data file:" line. Otherwise the result is a phrase that
// writeNrrdHeader puts in brackets after its error. Directories are not looked at, so
// "50%/part.raw" passes.
const char* nrrdDataFileProblem(const char* gridPath) {
    const char* name = lastComponent(gridPath);
    // NRRD fields end at the line break, so the rest of the name would be read as another field.
    if (strpbrk(name, "\n\r") != nullptr) return "it holds a line break";
    if (name[0] == ' ' || name[0] == '\t') return "it starts with a blank";
    // NRRD readers take a '%' here as a number pattern for a series of files.
    if (strchr(name, '%') != nullptr) return "it holds a '%'";
    // LIST announces a list of data files in NRRD. The test is on the prefix, so "LISTING.raw" is
    // refused too.
    if (strncmp(name, "LIST", 4) == 0) return "it starts with LIST";
    return nullptr;
}

const char* valueRange(const VoxelFormat& values) {
    switch (values.type) {
        case ValueType::u16: return "0 empty to 65535 full";
        case ValueType::f32: return "0 empty to 1 full";
        case ValueType::f16: return "0 empty to 1 full";
        case ValueType::mask: return "1 where it reaches the threshold";
        case ValueType::u8: break;
    }
    return "0 empty to 255 full";
}

// Swaps the extension of the last component for .nhdr, or appends it where there is none:
// "out/part.raw" gives "out/part.nhdr". False means the path did not fit and headerPath holds a
// cut one.
bool nrrdHeaderPath(const char* gridPath, char* headerPath, size_t capacity) {
    const char* name = lastComponent(gridPath);
    // Searched in the name alone, so that the dot in "v1.2/part" is not taken for an extension.
    const char* dot = strrchr(name, '.');
    // A leading dot names a hidden file; it is no extension.
    size_t stemLength = dot != nullptr && dot != name ? static_cast<size_t>(dot - gridPath) : strlen(gridPath);
    int written = snprintf(headerPath, capacity, "%.*s.nhdr", static_cast<int>(stemLength), gridPath);
    // snprintf returns the length it needed without the terminator, so a result equal to capacity
    // is already cut short.
    return written >= 0 && static_cast<size_t>(written) < capacity;
}

std::string nrrdGeometryFields(const Placement& placement, const VoxelFormat& values, int32_t channels) {
    const char* type = values.type == ValueType::u16 ? "ushort" : values.type == ValueType::f32 ? "float" : "uchar";
    double axes[3][3], centre[3];
    gridAxes(placement, axes, centre);
    // A template's space is named again and the geometry given in its axes,
    // so that a NRRD template's own fields come back as they were; a NIfTI
    // template's coordinates are RAS as they stand. Without a space, ITK
    // and Slicer read LPS, the frame of a MetaImage template's coordinates.
    const NrrdSpace* space = *placement.space != '\0'            ? nrrdSpaceNamed(placement.space)
                             : placement.anatomy == Anatomy::ras ? nrrdSpaceNamed("RAS")
                                                                 : nullptr;
    if (space != nullptr && placement.anatomy == Anatomy::lps) {
        for (int row = 0; row < 3; ++row) {
            for (int a = 0; a < 3; ++a) axes[a][row] = space->sign[row] * axes[a][row] + 0.0;
            centre[row] = space->sign[row] * centre[row] + 0.0;
        }
    }
    const std::string spaceLine = space != nullptr ? std::string("space: ") + space->name + "\n" : "space dimension: 3\n";
    // The spacing is given by the space directions: NRRD does not allow a
    // "spacings" field beside them. Each is one voxel's step along its axis.
    // Parts: a fourth axis, a list of one whole grid each, outside space.
    const bool parts = channels > 1;
    char sizes[64], list[32];
    snprintf(sizes, sizeof sizes, "%d %d %d", placement.count[0], placement.count[1], placement.count[2]);
    snprintf(list, sizeof list, " %d", channels);
    char text[1024];
    snprintf(text, sizeof text,
             "type: %s\n"
             "dimension: %d\n"
             "%s"
             "sizes: %s%s\n"
             "space directions: (%.17g,%.17g,%.17g) (%.17g,%.17g,%.17g) (%.17g,%.17g,%.17g)%s\n"
             "space origin: (%.17g,%.17g,%.17g)\n"
             "kinds: domain domain domain%s\n"
             "centers: cell cell cell%s\n"
             "%s",
             type, parts ? 4 : 3, spaceLine.c_str(), sizes, parts ? list : "", axes[0][0], axes[0][1], axes[0][2],
             axes[1][0], axes[1][1], axes[1][2], axes[2][0], axes[2][1], axes[2][2], parts ? " none" : "", centre[0],
             centre[1], centre[2], parts ? " list" : "", parts ? " ???" : "",
             valueBytes(values.type) > 1 ? "endian: little\n" : "");
    std::string fields = text;
    // The model's unit, when its file names one.
    if (*placement.unit != '\0') {
        fields += std::string("space units: \"") + placement.unit + "\" \"" + placement.unit + "\" \"" + placement.unit + "\"\n";
    }
    return fields;
}

namespace {

// The parts' names as key/value pairs, "part1:=name", escaped as NRRD
// reads them back (a backslash and a line break as \\ and \n).
std::string partNameFields(const std::vector<std::string>& names) {
    std::string fields;
    for (size_t i = 0; i < names.size(); ++i) {
        fields += "part" + std::to_string(i + 1) + ":=";
        for (char c : names[i]) {
            if (c == '\\') fields += "\\\\";
            else if (c == '\n') fields += "\\n";
            else if (c == '\r') fields += "\\r";
            else fields += c;
        }
        fields += "\n";
    }
    return fields;
}

}  // namespace

std::string nrrdAttachedHeader(const HeaderInput& input) {
    const std::string comment = input.labels ? std::string("part labels of each voxel, 0 empty")
                                              : "filled fraction of each voxel, " + std::string(valueRange(input.values));
    return "NRRD0004\n"
           "# solidcast: " + comment + "\n" +
           nrrdGeometryFields(input.placement, input.values, input.channels) + partNameFields(input.partNames) +
           (input.encoding == Encoding::gzip ? "encoding: gzip\n" : "encoding: raw\n") + "\n";
}

size_t formatNrrdHeader(const Placement& placement, const VoxelFormat& values, int64_t byteSkip,
                        const char* dataFileName, char* text, size_t capacity, int32_t channels) {
    char skip[64] = "";
    if (byteSkip != 0) snprintf(skip, sizeof skip, "byte skip: %lld\n", static_cast<long long>(byteSkip));
    int written = snprintf(text, capacity,
                           "NRRD0004\n"
                           "# solidcast grid: filled fraction of each voxel, %s\n"
                           "%s"
                           "encoding: raw\n"
                           "%s"
                           "data file: %s\n",
                           valueRange(values), nrrdGeometryFields(placement, values, channels).c_str(), skip, dataFileName);
    if (written < 0 || static_cast<size_t>(written) >= capacity) return 0;
    return static_cast<size_t>(written);
}

bool writeNrrdHeader(const char* gridPath, const Placement& placement, const VoxelFormat& values, int64_t byteSkip,
                     int32_t channels) {
    char headerPath[PATH_MAX];
    if (!nrrdHeaderPath(gridPath, headerPath, sizeof headerPath)) {
        reportError(ErrorCode::cannotWrite, "%s: the NRRD header's path is too long", gridPath);
        return false;
    }
    if (strcmp(headerPath, gridPath) == 0) {
        reportError(ErrorCode::cannotWrite, "%s: the NRRD header would replace the grid; give the grid another "
                        "extension than .nhdr", gridPath);
        return false;
    }
    const char* dataFileName = lastComponent(gridPath);
    if (const char* problem = nrrdDataFileProblem(gridPath)) {
        reportError(ErrorCode::cannotWrite, "%s: a NRRD header cannot name this file as its data file (%s)",
                gridPath, problem);
        return false;
    }
    char text[PATH_MAX + 512];
    size_t length = formatNrrdHeader(placement, values, byteSkip, dataFileName, text, sizeof text, channels);
    int error = length == 0 ? ENAMETOOLONG : writeFileAtomically(headerPath, text, length);
    if (error != 0) {
        reportError(ErrorCode::cannotWrite, "%s: %s", headerPath, describeError(error));
        return false;
    }
    return true;
}
