// SPDX-License-Identifier: Apache-2.0
// numpy's .npy: a short header that np.load reads (type, Fortran order,
// shape), then the voxels as they are. Fortran order makes a[x, y, z] the
// voxel at x + y NX + z NX NY, the grid's own order, with no copy.
#include <cstdio>

#include "grid/grid.h"

std::string npyHeader(const HeaderInput& input) {
    const char* descr = input.values.type == ValueType::u16   ? "<u2"
                        : input.values.type == ValueType::f32 ? "<f4"
                                                              : "|u1";
    char dictionary[256];
    // Parts: a[x, y, z, c], the parts' grids one after another.
    char channels[32] = "";
    if (input.channels > 1) snprintf(channels, sizeof channels, ", %d", input.channels);
    snprintf(dictionary, sizeof dictionary, "{'descr': '%s', 'fortran_order': True, 'shape': (%d, %d, %d%s), }", descr,
             input.placement.count[0], input.placement.count[1], input.placement.count[2], channels);
    std::string text = dictionary;
    // Magic, version 1.0 and the length take 10 bytes; the whole header is
    // padded with blanks to a multiple of 64 and ends in a line feed.
    const size_t padded = (10 + text.size() + 1 + 63) / 64 * 64;
    text.append(padded - 10 - text.size() - 1, ' ');
    text += '\n';
    std::string header("\x93NUMPY\x01\x00", 8);
    header += static_cast<char>(text.size() & 0xFF);
    header += static_cast<char>(text.size() >> 8);
    return header + text;
}
