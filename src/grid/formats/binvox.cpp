// SPDX-License-Identifier: Apache-2.0
// binvox (ShapeNet's voxel files): a text header, then run-length pairs of
// (value, count) bytes over the voxels with y fastest, then z, then x. One
// bit per voxel, set where the fraction reaches the threshold. translate
// and scale place the cube: voxel i's centre is translate + (i + 1/2)
// scale / N, so the format knows only cubes of equal voxels.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <vector>

#include "grid/grid.h"
#include "platform/parallel.h"
#include "platform/platform.h"

const char* binvoxRefusal(const Placement& placement, const VoxelFormat&) {
    if (placement.oblique) {
        return "binvox holds only grids whose axes run along x, y and z, and this template's axes are turned, flipped "
               "or sheared against the model's; NIfTI, NRRD, MetaImage, VTI, OpenVDB and Zarr keep such axes";
    }
    const int32_t* n = placement.count;
    const double* h = placement.voxelSize;
    if (n[0] != n[1] || n[1] != n[2]) return "binvox holds only cubes (the same count of voxels along x, y and z); --cube makes the "
                                                 "region a cube around the model";
    if (h[0] != h[1] || h[1] != h[2]) {
        return "binvox cannot describe voxels that are not cubes (one scale for all axes); give one voxel size "
               "(--voxel-size H, --resolution N)";
    }
    return nullptr;
}

std::string binvoxHeader(const HeaderInput& input) {
    const Placement& placement = input.placement;
    char text[512];
    snprintf(text, sizeof text, "#binvox 1\ndim %d %d %d\ntranslate %.17g %.17g %.17g\nscale %.17g\ndata\n",
             placement.count[0], placement.count[1], placement.count[2], placement.origin[0], placement.origin[1],
             placement.origin[2], placement.voxelSize[0] * placement.count[0]);
    return text;
}

namespace {

// Packs whole z planes [first, first + count) of mask bytes into the bits.
struct PackJob {
    BinvoxBits* bits;
    const unsigned char* planes;
    int32_t firstZ, count;
    std::atomic<int32_t> next{0};
};

// ORs the low length bits of value into the bit array at bit offset at.
inline void putBits(std::vector<uint64_t>* words, uint64_t at, uint64_t value, int length) {
    if (length < 64) value &= (uint64_t{1} << length) - 1;
    const uint64_t word = at / 64;
    const int shift = static_cast<int>(at % 64);
    (*words)[word] |= value << shift;
    if (shift != 0 && shift + length > 64) (*words)[word + 1] |= value >> (64 - shift);
}

void packPlanes(PackJob* job) {
    const size_t n = static_cast<size_t>(job->bits->n);
    std::vector<uint64_t> gathered(n);
    for (;;) {
        const int32_t plane = job->next.fetch_add(1);
        if (plane >= job->count) return;
        const size_t z = static_cast<size_t>(job->firstZ + plane);
        const unsigned char* voxels = job->planes + static_cast<size_t>(plane) * n * n;
        // 64 rows at a time: bit r of gathered[x] is voxel (x, y0 + r, z).
        for (size_t y0 = 0; y0 < n; y0 += 64) {
            const int length = static_cast<int>(std::min<size_t>(64, n - y0));
            std::fill(gathered.begin(), gathered.end(), 0);
            for (int r = 0; r < length; ++r) {
                const unsigned char* row = voxels + (y0 + static_cast<size_t>(r)) * n;
                for (size_t x = 0; x < n; ++x) gathered[x] |= static_cast<uint64_t>(row[x] != 0) << r;
            }
            for (size_t x = 0; x < n; ++x) putBits(&job->bits->words, (x * n + z) * n + y0, gathered[x], length);
        }
    }
}

}  // namespace

bool beginBinvoxBits(BinvoxBits* bits, int32_t n) {
    bits->n = n;
    const uint64_t side = static_cast<uint64_t>(n);
    try {
        bits->words.assign((side * side * side + 63) / 64, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void addBinvoxPlanes(int32_t threadCount, BinvoxBits* bits, const unsigned char* planes, int32_t firstZ, int32_t count) {
    PackJob job;
    job.bits = bits;
    job.planes = planes;
    job.firstZ = firstZ;
    job.count = count;
    // Planes fill whole words of their own only when a side is a multiple
    // of 64; otherwise neighbours share words and one thread packs them.
    const int32_t workers = bits->n % 64 == 0 ? std::min(threadCount, count) : 1;
    parallelRuns(workers, [&job](int32_t) { packPlanes(&job); });
}

std::string binvoxRuns(const BinvoxBits& bits) {
    std::string runs;
    const uint64_t side = static_cast<uint64_t>(bits.n), total = side * side * side;
    auto bitAt = [&](uint64_t i) { return static_cast<unsigned char>((bits.words[i / 64] >> (i % 64)) & 1); };
    unsigned char value = bitAt(0);
    uint64_t count = 0;  // of value, not yet written
    auto flush = [&]() {
        for (; count > 0; count -= std::min<uint64_t>(count, 255)) {
            runs += static_cast<char>(value);
            runs += static_cast<char>(std::min<uint64_t>(count, 255));
        }
    };
    for (uint64_t i = 0; i < total;) {
        const uint64_t word = bits.words[i / 64];
        // A whole word of the current value is one step.
        if (i % 64 == 0 && total - i >= 64 && word == (value != 0 ? ~uint64_t{0} : 0)) {
            count += 64;
            i += 64;
            continue;
        }
        const unsigned char bit = bitAt(i);
        if (bit != value) {
            flush();
            value = bit;
        }
        ++count;
        ++i;
    }
    flush();
    return runs;
}
