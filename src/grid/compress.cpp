// SPDX-License-Identifier: Apache-2.0
// Compression in fixed blocks on every thread: each block is compressed on
// its own (a gzip member or a zlib stream), so the bytes do not depend on
// how many threads share the work, and concatenated gzip members read back
// as one stream.
#include <libdeflate.h>

#include <atomic>
#include <new>
#include <vector>

#include "grid/grid.h"
#include "platform/parallel.h"
#include "platform/platform.h"

namespace {

// Level 2 of libdeflate: on voxel grids (long runs) it is the quickest, a
// third quicker than level 1, whose matcher is another, and no larger.
constexpr int kLevel = 2;

struct CompressionJob {
    const unsigned char* data;
    size_t length;
    bool gzip;
    size_t blockCount;
    std::vector<std::vector<unsigned char>>* results;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

void compressTurns(CompressionJob* job) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kLevel);
    if (compressor == nullptr) {
        job->failed = true;
        return;
    }
    for (;;) {
        const size_t block = job->next.fetch_add(1);
        if (block >= job->blockCount) break;
        const size_t begin = block * kCompressionBlockBytes;
        const size_t length = std::min(kCompressionBlockBytes, job->length - begin);
        std::vector<unsigned char>& out = (*job->results)[block];
        const size_t bound = job->gzip ? libdeflate_gzip_compress_bound(compressor, length)
                                       : libdeflate_zlib_compress_bound(compressor, length);
        try {
            out.resize(bound);
        } catch (const std::bad_alloc&) {
            job->failed = true;
            break;
        }
        const size_t written = job->gzip ? libdeflate_gzip_compress(compressor, job->data + begin, length, out.data(), bound)
                                         : libdeflate_zlib_compress(compressor, job->data + begin, length, out.data(), bound);
        if (written == 0) {
            job->failed = true;
            break;
        }
        out.resize(written);
    }
    libdeflate_free_compressor(compressor);
}

}  // namespace

bool compressBlocks(int32_t threadCount, const unsigned char* data, size_t length, bool gzip, std::string* blocks,
                    std::vector<uint64_t>* blockSizes) {
    if (length == 0) return true;
    std::vector<std::vector<unsigned char>> results;
    CompressionJob job;
    job.data = data;
    job.length = length;
    job.gzip = gzip;
    job.blockCount = (length + kCompressionBlockBytes - 1) / kCompressionBlockBytes;
    job.results = &results;
    try {
        results.resize(job.blockCount);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t workers = std::min(static_cast<size_t>(threadCount), job.blockCount);
    parallelRuns(static_cast<int32_t>(workers), [&job](int32_t) { compressTurns(&job); });
    if (job.failed) return false;
    try {
        for (const std::vector<unsigned char>& block : results) {
            blocks->append(reinterpret_cast<const char*>(block.data()), block.size());
            if (blockSizes != nullptr) blockSizes->push_back(block.size());
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
