// SPDX-License-Identifier: Apache-2.0
// The grid of an existing image, read from its header, so that a model is
// voxelized onto it (--like). One reader per header kind, in a table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

#include "grid/grid.h"
#include "platform/platform.h"

namespace {

// Headers are small; a longer text is not one.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// The lengths a header may name its unit by, as the model's units are named.
struct TemplateUnit {
    const char* name;
    const char* symbol;
    double millimetres;
};
const TemplateUnit kTemplateUnits[] = {
    {"mm", "mm", 1.0}, {"millimeter", "mm", 1.0}, {"millimetre", "mm", 1.0}, {"um", "um", 0.001},
    {"micron", "um", 0.001}, {"cm", "cm", 10.0}, {"m", "m", 1000.0}, {"meter", "m", 1000.0},
    {"metre", "m", 1000.0}, {"in", "in", 25.4},
};

// The grid's unit from its name; an unknown name leaves it unknown.
void setTemplateUnit(const std::string& name, Placement* grid) {
    for (const TemplateUnit& unit : kTemplateUnits) {
        if (name == unit.name) {
            grid->unit = unit.symbol;
            grid->unitMillimetres = unit.millimetres;
        }
    }
}

// "(a,b,c)" with blanks anywhere between; the position after it, or null.
const char* readVector(const char* p, double* v) {
    while (*p == ' ' || *p == '\t') ++p;
    // At the end of the string this test fails on the terminator and returns at once, so the
    // advanced pointer is not read.
    if (*p++ != '(') return nullptr;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        v[i] = strtod(p, &end);
        // strtod also accepts words such as "nan" and "inf", so a successful parse still has to be
        // tested for a finite value.
        if (end == p || !std::isfinite(v[i])) return nullptr;
        p = end;
        while (*p == ' ' || *p == '\t') ++p;
        // The separator depends on the position: a comma after the first two numbers, the closing
        // bracket after the third. Two or four components therefore fail here.
        if (*p++ != (i < 2 ? ',' : ')')) return nullptr;
    }
    return p;
}

// A carriage return counts as blank so that values from files with CR LF line ends pass, even
// where the caller has not stripped it.
bool restIsBlank(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return *p == '\0';
}

// Takes a header's axes (axes[a]: one voxel's step along index axis a) and
// the centre of voxel (0, 0, 0), refusing what no grid can be made of: not
// finite numbers, or axes that do not span three dimensions. Axes along +x,
// +y and +z give an axis-aligned grid; any others (flipped, rotated,
// sheared) an oblique one, onto which the mesh is mapped.
const char* setGridFrame(const double axes[3][3], const double centre[3], Placement* grid) {
    bool aligned = true;
    double length[3];
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(centre[a])) return "has a voxel size or an origin that is not a finite number";
        for (int b = 0; b < 3; ++b) {
            if (!std::isfinite(axes[a][b])) return "has a voxel size or an origin that is not a finite number";
            aligned = aligned && (a == b ? axes[a][b] > 0.0 : axes[a][b] == 0.0);
        }
        length[a] = std::sqrt(axes[a][0] * axes[a][0] + axes[a][1] * axes[a][1] + axes[a][2] * axes[a][2]);
    }
    const double det = axesDeterminant(axes);
    if (!(std::fabs(det) > 1e-12 * length[0] * length[1] * length[2]) || !std::isfinite(det)) {
        return "has axes that do not span three dimensions (a voxel size of 0, or a singular direction matrix)";
    }
    for (int a = 0; a < 3; ++a) {
        if (aligned) {
            grid->voxelSize[a] = axes[a][a];
            grid->origin[a] = centre[a] - 0.5 * axes[a][a];
        } else {
            grid->voxelSize[a] = 1.0;
            grid->origin[a] = -0.5;
            grid->centre[a] = centre[a];
            for (int b = 0; b < 3; ++b) grid->axes[a][b] = axes[a][b];
        }
    }
    grid->oblique = !aligned;
    return nullptr;
}

// The axes of a header that gives the voxel size along each axis apart
// from the axes' directions: axes[a] = spacing[a] times direction a.
void scaledAxes(const double spacing[3], const double directions[3][3], double axes[3][3]) {
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) axes[a][b] = spacing[a] * directions[a][b];
    }
}

// A NRRD header, detached or the head of an attached file: the fields up to
// the first blank line. The grid needs dimension 3, three sizes and three
// space directions; the space origin is 0 where it is not given. A space
// that NRRD names is honoured: RAS and LAS are turned to the model's LPS.
bool readNrrdTemplate(const char* path, const std::string& text, Placement* grid) {
    bool haveDimension = false, haveSizes = false, haveDirections = false;
    const NrrdSpace* space = nullptr;
    const char* spaceProblem = nullptr;
    std::string unitName;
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
        } else if (field == "space") {
            std::string name(value);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            space = nrrdSpaceNamed(name.c_str());
            if (space == nullptr) {
                spaceProblem = "names a space that is not a three-dimensional space the model's coordinates can be "
                               "placed in (known: right-anterior-superior, left-anterior-superior, "
                               "left-posterior-superior, scanner-xyz, 3D-right-handed)";
            }
        } else if (field == "space units") {
            // Three quoted names; one unit for the grid where they agree.
            std::string names[3];
            const char* p = value;
            bool quoted = true;
            for (int axis = 0; axis < 3 && quoted; ++axis) {
                while (*p == ' ' || *p == '\t') ++p;
                const char* close = *p == '"' ? strchr(p + 1, '"') : nullptr;
                quoted = close != nullptr;
                if (quoted) names[axis].assign(p + 1, close);
                if (quoted) p = close + 1;
            }
            if (quoted && names[0] == names[1] && names[1] == names[2]) unitName = names[0];
        } else if (field == "space dimension") {
            if (strtol(value, nullptr, 10) != 3 || !restIsBlank(value + strspn(value, " 0123456789"))) {
                problem = "has a space dimension that is not 3";
            }
        }
    }
    if (problem == nullptr) problem = spaceProblem;
    if (problem == nullptr && !(haveDimension && haveSizes)) problem = "gives no dimension and sizes";
    if (problem == nullptr && !haveDirections) problem = "gives no space directions (the voxel size)";
    // Each space direction is one voxel's step along its axis, in the
    // template's space; the model's coordinates are LPS for an anatomical one.
    if (space != nullptr) {
        for (int row = 0; row < 3; ++row) {
            for (int axis = 0; axis < 3; ++axis) directions[axis][row] = space->sign[row] * directions[axis][row] + 0.0;
            centre[row] = space->sign[row] * centre[row] + 0.0;
        }
    }
    if (problem == nullptr) problem = setGridFrame(directions, centre, grid);
    if (space != nullptr) {
        grid->space = space->name;
        grid->anatomy = space->anatomical ? Anatomy::lps : Anatomy::none;
    }
    setTemplateUnit(unitName, grid);
    if (problem != nullptr) {
        reportError(ErrorCode::templateRefused, "%s: the NRRD header %s", path, problem);
        return false;
    }
    return true;
}


// n numbers separated by blanks, nothing after them; false otherwise.
bool readNumbers(const char* p, int n, double* values) {
    for (int i = 0; i < n; ++i) {
        char* end = nullptr;
        values[i] = strtod(p, &end);
        // strtod leaves end at p when there is no number to read, which covers both too few values
        // and stray text.
        if (end == p) return false;
        p = end;
    }
    return restIsBlank(p);
}

// Takes doubles because the callers' sizes come from text or from arithmetic on extents. Returns
// null on success, or the end of an error sentence as setAxes does.
const char* setCounts(const double* sizes, Placement* grid) {
    for (int axis = 0; axis < 3; ++axis) {
        // Written as a negated range test so that not-a-number, for which both comparisons are
        // false, is refused too. The range is settled before the cast below, and 64.5 fails the
        // floor test.
        if (!(sizes[axis] >= 1.0 && sizes[axis] <= kMaxGridSide) || sizes[axis] != std::floor(sizes[axis])) {
            return "has sizes that are not three counts from 1 to 65536";
        }
        grid->count[axis] = static_cast<int32_t>(sizes[axis]);
    }
    return nullptr;
}


// A MetaImage header (.mha, .mhd): "Key = value" lines up to
// ElementDataFile. Offset (or Origin, Position) is voxel (0, 0, 0)'s centre.
bool readMetaImageTemplate(const char* path, const std::string& text, Placement* grid) {
    double sizes[3] = {0, 0, 0}, spacing[3] = {1, 1, 1}, centre[3] = {0, 0, 0};
    double directions[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bool haveDimension = false, haveSizes = false;
    const char* problem = nullptr;
    size_t at = 0;
    while (at < text.size() && problem == nullptr) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        const char* value = line.c_str() + equals + 1;
        if (key == "NDims") {
            double n = 0;
            haveDimension = true;
            if (!readNumbers(value, 1, &n) || n != 3) problem = "is not three-dimensional";
        } else if (key == "DimSize") {
            haveSizes = true;
            if (!readNumbers(value, 3, sizes)) problem = "has sizes that are not three counts from 1 to 65536";
        } else if (key == "ElementSpacing") {
            if (!readNumbers(value, 3, spacing)) problem = "has an ElementSpacing that is not three numbers";
        } else if (key == "Offset" || key == "Origin" || key == "Position") {
            if (!readNumbers(value, 3, centre)) problem = "has an Offset that is not three numbers";
        } else if (key == "TransformMatrix" || key == "Rotation" || key == "Orientation") {
            // Three numbers a direction, axis by axis, as ITK reads them.
            double m[9];
            if (!readNumbers(value, 9, m)) {
                problem = "has a TransformMatrix that is not nine numbers";
            } else {
                for (int i = 0; i < 9; ++i) directions[i / 3][i % 3] = m[i];
            }
        } else if (key == "ElementDataFile") {
            break;  // the voxels follow
        }
    }
    if (problem == nullptr && !(haveDimension && haveSizes)) problem = "gives no NDims and DimSize";
    if (problem == nullptr) problem = setCounts(sizes, grid);
    double axes[3][3];
    scaledAxes(spacing, directions, axes);
    if (problem == nullptr) problem = setGridFrame(axes, centre, grid);
    if (problem != nullptr) {
        reportError(ErrorCode::templateRefused, "%s: the MetaImage header %s", path, problem);
        return false;
    }
    grid->anatomy = Anatomy::lps;  // ITK's frame
    return true;
}

// The value of attribute name in the XML start tag beginning at tag.
bool xmlAttribute(const std::string& text, size_t tag, const char* name, std::string* value) {
    const size_t close = text.find('>', tag);
    // The leading blank keeps the name from matching the tail of a longer attribute name, and the
    // equals sign and quote keep it from matching the start of one.
    const std::string wanted = std::string(" ") + name + "=\"";
    size_t at = text.find(wanted, tag);
    // A match past the tag's closing bracket belongs to a later element, so the attribute counts
    // as absent. On false, value keeps what it held.
    if (at == std::string::npos || at > close) return false;
    at += wanted.size();
    const size_t end = text.find('"', at);
    if (end == std::string::npos || end > close) return false;
    *value = text.substr(at, end - at);
    return true;
}

// Whether an element named tag (PointData, CellData) holds a DataArray.
bool holdsArrays(const std::string& text, const char* tag) {
    const size_t start = text.find(std::string("<") + tag);
    if (start == std::string::npos) return false;
    const size_t close = text.find('>', start);
    if (close == std::string::npos || text[close - 1] == '/') return false;
    const size_t end = text.find(std::string("</") + tag, close);
    const size_t array = text.find("<DataArray", close);
    return array != std::string::npos && (end == std::string::npos || array < end);
}

// A VTK XML image (.vti): the ImageData element's WholeExtent, Origin,
// Spacing and Direction. The voxels are its points, so Origin plus the
// extent's first index times Spacing is voxel (0, 0, 0)'s centre; where
// its values are cell data alone, they are its cells, one fewer along each
// axis than the points, each centred half a step in from its first point.
bool readVtiTemplate(const char* path, const std::string& text, Placement* grid) {
    const size_t tag = text.find("<ImageData");
    double extent[6] = {0, 0, 0, 0, 0, 0}, origin[3] = {0, 0, 0}, spacing[3] = {1, 1, 1};
    double directions[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::string value;
    const char* problem = nullptr;
    if (tag == std::string::npos || text.find("type=\"ImageData\"") == std::string::npos) {
        problem = "holds no ImageData";
    } else if (!xmlAttribute(text, tag, "WholeExtent", &value) || !readNumbers(value.c_str(), 6, extent)) {
        problem = "gives no WholeExtent of six numbers";
    } else if (xmlAttribute(text, tag, "Origin", &value) && !readNumbers(value.c_str(), 3, origin)) {
        problem = "has an Origin that is not three numbers";
    } else if (xmlAttribute(text, tag, "Spacing", &value) && !readNumbers(value.c_str(), 3, spacing)) {
        problem = "has a Spacing that is not three numbers";
    } else if (xmlAttribute(text, tag, "Direction", &value)) {
        // VTK's direction matrix, row by row: its columns are the axes' directions.
        double m[9];
        if (!readNumbers(value.c_str(), 9, m)) problem = "has a Direction that is not nine numbers";
        for (int i = 0; i < 9 && problem == nullptr; ++i) directions[i % 3][i / 3] = m[i];
    }
    double sizes[3], centre[3], axes[3][3];
    scaledAxes(spacing, directions, axes);
    const bool cells = holdsArrays(text, "CellData") && !holdsArrays(text, "PointData");
    const double in = cells ? 0.5 : 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        sizes[axis] = extent[2 * axis + 1] - extent[2 * axis] + (cells ? 0 : 1);
        centre[axis] = origin[axis] + (extent[0] + in) * axes[0][axis] + (extent[2] + in) * axes[1][axis] +
                       (extent[4] + in) * axes[2][axis];
    }
    if (problem == nullptr) problem = setCounts(sizes, grid);
    if (problem == nullptr) problem = setGridFrame(axes, centre, grid);
    if (problem != nullptr) {
        reportError(ErrorCode::templateRefused, "%s: the VTK image %s", path, problem);
        return false;
    }
    return true;
}

// The 348 bytes of a NIfTI-1 header, in the byte order sizeof_hdr reveals.
struct NiftiFields {
    // Borrowed from the header text, which must outlive this struct and hold at least 348 bytes,
    // since the accessors check no bounds.
    const unsigned char* bytes;
    bool swapped;
    uint32_t word(size_t at) const {
        uint32_t v = 0;
        // Assembles the value by shifts, so the result does not depend on the machine's order: the
        // bytes 00 00 01 5C with swapped set give 0x15C, which is 348.
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[at + i]) << (8 * (swapped ? 3 - i : i));
        return v;
    }
    int16_t int16(size_t at) const {
        // The cast brings back the sign: bytes that make 0xFFFF become -1, so a negative size is
        // seen as such and refused by setCounts.
        return static_cast<int16_t>(swapped ? (bytes[at] << 8 | bytes[at + 1]) : (bytes[at + 1] << 8 | bytes[at]));
    }
    double real(size_t at) const {
        const uint32_t bits = word(at);
        float value;
        // Copies the bits rather than converting the number, which is how a float is taken from
        // its stored pattern without breaking aliasing rules.
        memcpy(&value, &bits, sizeof value);
        return value;
    }
};

// A NIfTI-1 header (.nii, or the start of a .nii.gz). The sform is used
// where it is set, else the qform, else pixdim alone with the origin at 0;
// either must be free of rotation.
bool readNiftiTemplate(const char* path, const std::string& text, Placement* grid) {
    const char* problem = nullptr;
    double sizes[3] = {0, 0, 0}, centre[3] = {0, 0, 0};
    double axes[3][3] = {};
    if (text.size() < 348 || (memcmp(text.data() + 344, "n+1", 4) != 0 && memcmp(text.data() + 344, "ni1", 4) != 0)) {
        problem = "is cut short or lacks the n+1 / ni1 magic";
    }
    NiftiFields h{reinterpret_cast<const unsigned char*>(text.data()), false};
    if (problem == nullptr) {
        h.swapped = h.word(0) != 348;
        if (h.word(0) != 348) problem = "has a sizeof_hdr that is not 348";
    }
    if (problem == nullptr) {
        const int dimensions = h.int16(40);
        if (dimensions < 3 || dimensions > 7) problem = "is not three-dimensional";
        for (int axis = 3; axis < dimensions && problem == nullptr; ++axis) {
            if (h.int16(42 + 2 * axis) > 1) problem = "is not three-dimensional";
        }
        for (int axis = 0; axis < 3; ++axis) sizes[axis] = h.int16(42 + 2 * axis);
    }
    if (problem == nullptr) {
        const int qformCode = h.int16(252), sformCode = h.int16(254);
        double pixdim[3];
        for (int axis = 0; axis < 3; ++axis) pixdim[axis] = h.real(80 + 4 * axis);
        if (sformCode > 0) {
            // srow_x, srow_y, srow_z: row r of the affine; its column a is axis a.
            for (int row = 0; row < 3; ++row) {
                for (int column = 0; column < 3; ++column) axes[column][row] = h.real(280 + 16 * row + 4 * column);
                centre[row] = h.real(280 + 16 * row + 12);
            }
        } else if (qformCode > 0) {
            // The quaternion's rotation, the third axis turned round by qfac -1.
            const double b = h.real(256), c = h.real(260), d = h.real(264);
            const double a = std::sqrt(std::fmax(0.0, 1.0 - (b * b + c * c + d * d)));
            const double r[3][3] = {{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
                                    {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
                                    {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b}};
            const double qfac = h.real(76) < 0.0 ? -1.0 : 1.0;
            for (int column = 0; column < 3; ++column) {
                const double scale = pixdim[column] * (column == 2 ? qfac : 1.0);
                for (int row = 0; row < 3; ++row) axes[column][row] = r[row][column] * scale;
                centre[column] = h.real(268 + 4 * column);
            }
        } else {
            for (int axis = 0; axis < 3; ++axis) axes[axis][axis] = pixdim[axis];
        }
    }
    if (problem == nullptr) problem = setCounts(sizes, grid);
    if (problem == nullptr) problem = setGridFrame(axes, centre, grid);
    if (problem != nullptr) {
        reportError(ErrorCode::templateRefused, "%s: the NIfTI header %s", path, problem);
        return false;
    }
    grid->anatomy = Anatomy::ras;  // NIfTI's frame, taken as it stands
    // xyzt_units' space code: metre 1, millimetre 2, micron 3.
    const int spaceUnit = reinterpret_cast<const unsigned char*>(text.data())[123] & 7;
    if (spaceUnit >= 1 && spaceUnit <= 3) setTemplateUnit(spaceUnit == 1 ? "m" : spaceUnit == 2 ? "mm" : "um", grid);
    return true;
}

// The first bytes of a gzip file inflated: enough for any header read here.
bool inflateHead(const std::string& compressed, std::string* head) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
    // Inflation stops once these bytes are full, so a large volume is not unpacked for its
    // 348-byte header. The string must keep its size until then, as zlib writes into its storage.
    head->assign(4096, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(&(*head)[0]);
    stream.avail_out = static_cast<uInt>(head->size());
    int status = Z_OK;
    while (status == Z_OK && stream.avail_out > 0) status = inflate(&stream, Z_NO_FLUSH);
    head->resize(head->size() - stream.avail_out);
    inflateEnd(&stream);
    // Z_BUF_ERROR means the input ran out, as it does when the file's text was cut at
    // kMaxHeaderBytes. What was inflated is kept, and readNiftiTemplate judges whether it is long
    // enough.
    return status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR;
}

bool readGzipNiftiTemplate(const char* path, const std::string& text, Placement* grid) {
    std::string head;
    if (!inflateHead(text, &head)) {
        reportError(ErrorCode::templateRefused, "%s: the gzip file cannot be inflated", path);
        return false;
    }
    return readNiftiTemplate(path, head, grid);
}

bool isNifti(const std::string& text) {
    return text.size() >= 348 && (memcmp(text.data() + 344, "n+1", 4) == 0 || memcmp(text.data() + 344, "ni1", 4) == 0);
}

// A text shorter than the prefix compares as unequal, so these tests need no length check of their
// own.
bool isNrrd(const std::string& text) { return text.compare(0, 7, "NRRD000") == 0; }
bool isMetaImage(const std::string& text) {
    return text.compare(0, 10, "ObjectType") == 0 || text.compare(0, 4, "NDims") == 0;
}
bool isVti(const std::string& text) {
    return (text.compare(0, 5, "<?xml") == 0 || text.compare(0, 8, "<VTKFile") == 0) &&
           text.find("<VTKFile") != std::string::npos;
}
bool isGzip(const std::string& text) {
    // The casts matter where char is signed: 0x8b would then be negative and would not equal the
    // constant.
    return text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0x1f && static_cast<unsigned char>(text[1]) == 0x8b;
}

struct TemplateReader {
    bool (*recognise)(const std::string& text);  // by the header's first bytes
    bool (*read)(const char* path, const std::string& text, Placement* grid);
};

// Tried from top to bottom, the first match deciding. A gzip file of any content goes to the NIfTI
// reader, which refuses it if the inflated bytes are not such a header.
const TemplateReader kTemplateReaders[] = {
    {isNrrd, readNrrdTemplate},
    {isMetaImage, readMetaImageTemplate},
    {isVti, readVtiTemplate},
    {isNifti, readNiftiTemplate},
    {isGzip, readGzipNiftiTemplate},
};

}  // namespace

bool readGridTemplate(const char* path, Placement* grid) {
    MappedFile file;
    if (mapFileForReading(path, &file) != MapError::none) {
        unmapFile(&file);
        reportError(ErrorCode::templateRefused, "%s: the header to take the grid from cannot be read", path);
        return false;
    }
    const bool read = readGridTemplateBytes(path, file.data, file.size, grid);
    unmapFile(&file);
    return read;
}

bool readGridTemplateBytes(const char* path, const unsigned char* data, uint64_t size, Placement* grid) {
    const size_t length = size < kMaxHeaderBytes ? static_cast<size_t>(size) : kMaxHeaderBytes;
    const std::string text(reinterpret_cast<const char*>(data), length);
    *grid = Placement{};
    for (const TemplateReader& reader : kTemplateReaders) {
        if (reader.recognise(text)) return reader.read(path, text, grid);
    }
    reportError(ErrorCode::templateRefused, "%s: not a header the grid can be taken from (known: NRRD, MetaImage, VTK image, "
            "NIfTI-1)",
            path);
    return false;
}
