// SPDX-License-Identifier: Apache-2.0
// NIfTI-1, one file (.nii, or gzip-compressed .nii.gz): the 348-byte header,
// four bytes that say no extension follows, then the voxels from offset 352.
// The sform and the qform both map voxel indices to the model's units.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "grid/grid.h"

namespace {

constexpr size_t kHeaderBytes = 348;
constexpr size_t kVoxelOffset = 352;

// Little-endian fields at their offsets in the header.
void putInt32(std::string* header, size_t at, int32_t value) {
    for (int i = 0; i < 4; ++i) (*header)[at + i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
}
void putInt16(std::string* header, size_t at, int32_t value) {
    for (int i = 0; i < 2; ++i) (*header)[at + i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
}
void putFloat(std::string* header, size_t at, double value) {
    const float single = static_cast<float>(value);
    uint32_t bits;
    memcpy(&bits, &single, 4);
    putInt32(header, at, static_cast<int32_t>(bits));
}

// The quaternion b, c, d of the rotation that the axes' directions make,
// and qfac (-1 where they mirror: the third axis is turned round first), as
// NIfTI's qform holds them; false when the axes are not orthogonal (sheared).
bool quaternionOf(const double axes[3][3], const double spacing[3], double quaternion[3], double* qfac) {
    double r[3][3];  // r[row][column]: column a is axis a's direction
    for (int a = 0; a < 3; ++a) {
        for (int row = 0; row < 3; ++row) r[row][a] = axes[a][row] / spacing[a];
    }
    for (int a = 0; a < 3; ++a) {
        for (int b = a + 1; b < 3; ++b) {
            if (std::fabs(r[0][a] * r[0][b] + r[1][a] * r[1][b] + r[2][a] * r[2][b]) > 1e-6) return false;
        }
    }
    *qfac = axesDeterminant(axes) < 0.0 ? -1.0 : 1.0;
    for (int row = 0; row < 3; ++row) r[row][2] *= *qfac;
    // The largest of the four terms first, for accuracy.
    const double trace = r[0][0] + r[1][1] + r[2][2];
    double a, b, c, d;
    if (trace > 0.0) {
        a = 0.5 * std::sqrt(1.0 + trace);
        b = (r[2][1] - r[1][2]) / (4 * a), c = (r[0][2] - r[2][0]) / (4 * a), d = (r[1][0] - r[0][1]) / (4 * a);
    } else if (r[0][0] >= r[1][1] && r[0][0] >= r[2][2]) {
        b = 0.5 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
        a = (r[2][1] - r[1][2]) / (4 * b), c = (r[0][1] + r[1][0]) / (4 * b), d = (r[0][2] + r[2][0]) / (4 * b);
    } else if (r[1][1] >= r[2][2]) {
        c = 0.5 * std::sqrt(1.0 - r[0][0] + r[1][1] - r[2][2]);
        a = (r[0][2] - r[2][0]) / (4 * c), b = (r[0][1] + r[1][0]) / (4 * c), d = (r[1][2] + r[2][1]) / (4 * c);
    } else {
        d = 0.5 * std::sqrt(1.0 - r[0][0] - r[1][1] + r[2][2]);
        a = (r[1][0] - r[0][1]) / (4 * d), b = (r[0][2] + r[2][0]) / (4 * d), c = (r[1][2] + r[2][1]) / (4 * d);
    }
    // NIfTI takes a = sqrt(1 - b^2 - c^2 - d^2), at least 0.
    const double sign = a < 0.0 ? -1.0 : 1.0;
    quaternion[0] = sign * b;
    quaternion[1] = sign * c;
    quaternion[2] = sign * d;
    return true;
}

}  // namespace

const char* niftiRefusal(const Placement& placement, const VoxelFormat&) {
    for (int axis = 0; axis < 3; ++axis) {
        if (placement.count[axis] > 32767) return "NIfTI-1 holds at most 32767 voxels along an axis (its sizes are 16-bit)";
    }
    return nullptr;
}

std::string niftiHeader(const HeaderInput& input) {
    const Placement& placement = input.placement;
    std::string header(kVoxelOffset, '\0');
    putInt32(&header, 0, static_cast<int32_t>(kHeaderBytes));   // sizeof_hdr
    header[38] = 'r';                                           // regular
    // dim[0]: three axes; parts: a fourth of dim[4] whole grids, one a
    // part, the values a vector (intent).
    const bool parts = input.channels > 1;
    putInt16(&header, 40, parts ? 4 : 3);
    for (int axis = 0; axis < 3; ++axis) putInt16(&header, 42 + 2 * axis, placement.count[axis]);
    for (int axis = 3; axis < 7; ++axis) putInt16(&header, 42 + 2 * axis, 1);
    if (parts) {
        putInt16(&header, 48, input.channels);  // dim[4]
        putInt16(&header, 68, 1007);            // intent_code: NIFTI_INTENT_VECTOR
    }
    // datatype and bitpix: DT_UINT8 2, DT_UINT16 512, DT_FLOAT32 16.
    const int32_t datatype = input.values.type == ValueType::u16 ? 512 : input.values.type == ValueType::f32 ? 16 : 2;
    putInt16(&header, 70, datatype);
    putInt16(&header, 72, 8 * valueBytes(input.values.type));
    // xyzt_units: the model's unit where NIfTI has a code for it (metre 1,
    // millimetre 2, micron 3). Another known unit (cm, in, ft) has none: the
    // geometry is then given in millimetres. Unknown (0) otherwise.
    const double mm = placement.unitMillimetres;
    const int code = mm == 1000.0 ? 1 : mm == 1.0 ? 2 : mm == 0.001 ? 3 : mm > 0.0 ? 2 : 0;
    const double toUnits = code == 2 ? mm : 1.0;
    header[123] = static_cast<char>(code);
    double axes[3][3], centre[3], spacing[3], corner[3];
    gridAxes(placement, axes, centre);
    gridSpacingAndCorner(placement, spacing, corner);
    // NIfTI's coordinates are RAS: a grid placed on a NRRD or MetaImage
    // template has the model's coordinates in LPS, so x and y turn round.
    bool aligned = !placement.oblique;
    if (placement.anatomy == Anatomy::lps) {
        for (int a = 0; a < 3; ++a) {
            for (int row = 0; row < 2; ++row) axes[a][row] = -axes[a][row] + 0.0;
        }
        for (int row = 0; row < 2; ++row) centre[row] = -centre[row] + 0.0;
        aligned = false;
    }
    // A template's own axes: the qform is their rotation where they are
    // orthogonal (qfac -1 where they mirror), else none (the sform alone).
    double quaternion[3] = {0.0, 0.0, 0.0};
    double qfac = 1.0;
    const bool rotation = aligned || quaternionOf(axes, spacing, quaternion, &qfac);
    putFloat(&header, 76, qfac);                                // pixdim[0]: qfac
    for (int axis = 0; axis < 3; ++axis) putFloat(&header, 80 + 4 * axis, spacing[axis] * toUnits);
    if (parts) putFloat(&header, 92, 1.0);                      // pixdim[4]
    putFloat(&header, 108, static_cast<double>(kVoxelOffset));  // vox_offset
    // scl_slope and scl_inter: whole-number values scale to the fraction
    // (readers' scaled data are fractions; the raw values stay as they are).
    // Floats are the fraction itself: 0, unscaled. cal_max: full, scaled.
    // Labels are part numbers: unscaled too.
    const double slope = input.labels ? 0.0
                         : input.values.type == ValueType::u16 ? 1.0 / 65535
                         : input.values.type == ValueType::f32 ? 0.0
                                                               : 1.0 / 255;
    putFloat(&header, 112, slope);
    // cal_max is where viewers (FSLeyes, ITK-SNAP) start their display
    // range: full for fractions; the last part's number for labels, so that
    // each part shows apart rather than all above 1 as white; a label map's
    // intent where the file holds the labels alone.
    putFloat(&header, 124, input.labels ? static_cast<double>(input.partNames.size()) : 1.0);
    if (input.labels && !parts) putInt16(&header, 68, 1002);  // NIFTI_INTENT_LABEL
    const std::string description = input.labels ? std::string("solidcast: part labels, 0 empty")
                                                 : std::string("solidcast: filled fraction, ") + valueRange(input.values);
    memcpy(&header[148], description.data(), description.size() < 79 ? description.size() : 79);
    // qform_code and sform_code: 1, scanner coordinates, here the model's.
    putInt16(&header, 252, rotation ? 1 : 0);
    putInt16(&header, 254, 1);
    // The quaternion b, c, d (of no rotation 0, left as it is), then the offsets.
    if (!aligned && rotation) {
        for (int i = 0; i < 3; ++i) putFloat(&header, 256 + 4 * i, quaternion[i]);
    }
    for (int axis = 0; axis < 3; ++axis) putFloat(&header, 268 + 4 * axis, centre[axis] * toUnits);
    // srow_x, srow_y, srow_z: the affine's rows; column a is axis a.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            putFloat(&header, 280 + 16 * row + 4 * column, axes[column][row] * toUnits);
        }
        putFloat(&header, 280 + 16 * row + 12, centre[row] * toUnits);
    }
    memcpy(&header[344], "n+1\0", 4);  // magic; the 4 bytes after the header stay zero
    if (!input.partNames.empty()) {
        // The parts' names: a comment extension (code 6) of JSON,
        // {"parts": [...]}, padded with NULs to a multiple of 16; the voxels follow it.
        std::string text = "{\"parts\": [";
        for (size_t i = 0; i < input.partNames.size(); ++i) {
            text += i == 0 ? "\"" : ", \"";
            for (unsigned char c : input.partNames[i]) {
                char escaped[8];
                if (c == '"' || c == '\\') {
                    text += '\\';
                    text += static_cast<char>(c);
                } else if (c < 0x20) {
                    snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    text += escaped;
                } else {
                    text += static_cast<char>(c);
                }
            }
            text += '"';
        }
        text += "]}";
        const size_t size = (8 + text.size() + 1 + 15) / 16 * 16;
        header[348] = 1;  // an extension follows
        std::string extension(size, '\0');
        putInt32(&extension, 0, static_cast<int32_t>(size));
        putInt32(&extension, 4, 6);
        memcpy(&extension[8], text.data(), text.size());
        header += extension;
        putFloat(&header, 108, static_cast<double>(header.size()));  // vox_offset
        if (!input.labels) memcpy(&header[328], "parts", 5);        // intent_name
    }
    return header;
}
