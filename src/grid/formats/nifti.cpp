// SPDX-License-Identifier: Apache-2.0
// NIfTI-1, one file (.nii, or gzip-compressed .nii.gz): the 348-byte header,
// four bytes that say no extension follows, then the voxels from offset 352.
// The sform and the qform both map voxel indices to the model's units.
#include <cstring>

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
    putFloat(&header, 76, 1.0);                                 // pixdim[0]: qfac
    for (int axis = 0; axis < 3; ++axis) putFloat(&header, 80 + 4 * axis, placement.voxelSize[axis] * toUnits);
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
    putFloat(&header, 124, 1.0);
    const std::string description = input.labels ? std::string("solidcast: part labels, 0 empty")
                                                 : std::string("solidcast: filled fraction, ") + valueRange(input.values);
    memcpy(&header[148], description.data(), description.size() < 79 ? description.size() : 79);
    // qform_code and sform_code: 1, scanner coordinates, here the model's.
    putInt16(&header, 252, 1);
    putInt16(&header, 254, 1);
    double centre[3];
    for (int axis = 0; axis < 3; ++axis) centre[axis] = placement.origin[axis] + placement.voxelSize[axis] / 2;
    // The quaternion b, c, d of no rotation is 0 (left as it is), then the offsets.
    for (int axis = 0; axis < 3; ++axis) putFloat(&header, 268 + 4 * axis, centre[axis] * toUnits);
    // srow_x, srow_y, srow_z: the affine's rows.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            putFloat(&header, 280 + 16 * row + 4 * column, row == column ? placement.voxelSize[row] * toUnits : 0.0);
        }
        putFloat(&header, 280 + 16 * row + 12, centre[row] * toUnits);
    }
    memcpy(&header[344], "n+1\0", 4);  // magic; the 4 bytes after the header stay zero
    return header;
}
