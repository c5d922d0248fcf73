// SPDX-License-Identifier: Apache-2.0
// The writer table and the one way every format is written: open with the
// placement and the value type, take the synthesis's slabs, close atomically.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <strings.h>

#include "octree/octree.h"
#include "grid/grid.h"
#include "platform/platform.h"

namespace {

constexpr unsigned kWholeTypes = typeBit(ValueType::u8) | typeBit(ValueType::u16) | typeBit(ValueType::f32);
constexpr unsigned kFloatTypes = typeBit(ValueType::f32) | typeBit(ValueType::f16);
constexpr unsigned kMaskType = typeBit(ValueType::mask);

}  // namespace

// Each row: how the voxels are stored, what the format takes (value types
// and the default one, standard output, a header beside it, a threshold, a
// chunk, regions, codecs), and its functions.
const OutputFormat kOutputFormats[] = {
    // name      extension   family  encoding              compressed            value types  default type
    //   streams separate threshold nrrd-skip chunk regions levels levels-by-default parts codecs
    //   refusal header trailer [cells: writer, path check, slab plan, slab refusal, passes' start,
    //   levels' cells] [appended arrays]
    {"grid", ".grid", "grid", Encoding::raw, Encoding::raw, kWholeTypes, ValueType::u8,
     true, false, false, 12, false, false, false, false, false, 0, {},
     gridFileRefusal, gridFileHeader, nullptr},
    {"raw", ".raw", "raw", Encoding::raw, Encoding::raw, kWholeTypes, ValueType::u8,
     true, false, false, 0, false, false, false, false, true, 0, {},
     nullptr, nullptr, nullptr},
    {"npy", ".npy", "npy", Encoding::raw, Encoding::raw, kWholeTypes, ValueType::u8,
     true, false, false, -1, false, false, false, false, true, 0, {},
     nullptr, npyHeader, nullptr},
    {"nrrd", ".nrrd", "nrrd", Encoding::raw, Encoding::gzip, kWholeTypes, ValueType::u8,
     true, false, false, -1, false, false, false, false, true, 0, {},
     nullptr, nrrdAttachedHeader, nullptr},
    {"nii", ".nii", "nii", Encoding::raw, Encoding::gzipWhole, kWholeTypes, ValueType::u8,
     true, false, false, -1, false, false, false, false, true, 0, {},
     niftiRefusal, niftiHeader, nullptr},
    {"nii.gz", ".nii.gz", "nii.gz", Encoding::gzipWhole, Encoding::gzipWhole, kWholeTypes, ValueType::u8,
     true, false, false, -1, false, false, false, false, true, 0, {},
     niftiRefusal, niftiHeader, nullptr},
    {"mha", ".mha", "mha", Encoding::raw, Encoding::raw, kWholeTypes, ValueType::u8,
     true, false, false, -1, false, false, false, false, true, 0, {},
     nullptr, metaImageHeader, nullptr},
    {"mhd", ".mhd", "mhd", Encoding::raw, Encoding::raw, kWholeTypes, ValueType::u8,
     false, true, false, -1, false, false, false, false, true, 0, {},
     nullptr, metaImageHeader, nullptr},
    {"vti", ".vti", "vti", Encoding::raw, Encoding::zlibBlocks, kWholeTypes, ValueType::u8,
     false, false, false, -1, false, false, false, false, true, 0, {},
     nullptr, vtiHeader, vtiTrailer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true},
    {"binvox", ".binvox", "binvox", Encoding::binvoxRuns, Encoding::raw, kMaskType, ValueType::mask,
     false, false, true, -1, false, false, false, false, false, 0, {},
     binvoxRefusal, binvoxHeader, nullptr},
    {"zarr", ".zarr", "zarr", Encoding::cells, Encoding::cells, kWholeTypes, ValueType::u8,
     false, false, false, -1, true, true, false, false, true, 2, {Codec::zstd, Codec::blosc},
     zarrRefusal, nullptr, nullptr, writeZarr, checkZarrStore, zarrSlabPlan, zarrSlabRefusal, beginZarrPasses,
     nullptr, false, zarrStoreComplete},
    {"vdb", ".vdb", "vdb", Encoding::cells, Encoding::cells, kFloatTypes, ValueType::f32,
     false, false, false, -1, false, false, true, false, true, 2, {Codec::blosc, Codec::none},
     vdbRefusal, nullptr, nullptr, writeVdb, nullptr, vdbSlabPlan, vdbSlabRefusal, beginVdbPasses, vdbLevelRegions},
    {"ome.zarr", ".ome.zarr", "zarr", Encoding::cells, Encoding::cells, kWholeTypes, ValueType::u8,
     false, false, false, -1, true, true, true, true, true, 2, {Codec::zstd, Codec::blosc},
     omeZarrRefusal, nullptr, nullptr, writeOmeZarr, checkOmeZarrStore, zarrSlabPlan, zarrSlabRefusal, beginZarrPasses,
     nullptr, false, omeZarrStoreComplete, true},
};
const int kOutputFormatCount = static_cast<int>(sizeof kOutputFormats / sizeof kOutputFormats[0]);

void setLevelRegions(Context* context, const Placement& placement, const OutputRequest& request) {
    if (request.format->levelRegions != nullptr) {
        request.format->levelRegions(context, placement, request);
    } else {
        setPyramidRegion(context, placement, request);
    }
}

const OutputFormat* outputFormatNamed(const char* name) {
    for (const OutputFormat& format : kOutputFormats) {
        if (strcmp(format.name, name) == 0) return &format;
    }
    return nullptr;
}

const OutputFormat* outputFormatOfPath(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const size_t length = strlen(name);
    const OutputFormat* best = nullptr;
    for (const OutputFormat& format : kOutputFormats) {
        const size_t ending = strlen(format.extension);
        // The whole name is no extension: ".grid" is a hidden file's name.
        // Extensions in any case: "X.NII.GZ" is a NIfTI file too.
        if (length > ending && strcasecmp(name + length - ending, format.extension) == 0 &&
            (best == nullptr || ending > strlen(best->extension))) {
            best = &format;
        }
    }
    if (best != nullptr) return best;
    const char* dot = strrchr(name, '.');
    return dot == nullptr || dot == name ? &kOutputFormats[0] : nullptr;
}

const char* codecName(Codec codec) {
    return codec == Codec::zstd ? "zstd" : codec == Codec::blosc ? "blosc" : "none";
}

std::string formatsThat(bool (*takes)(const OutputFormat& format)) {
    std::vector<std::string> names;
    for (const OutputFormat& format : kOutputFormats) {
        if (takes(format) && std::find(names.begin(), names.end(), format.family) == names.end()) {
            names.push_back(format.family);
        }
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        text += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

std::string outputFormatNames() {
    std::string names;
    for (const OutputFormat& format : kOutputFormats) names += (names.empty() ? "" : ", ") + std::string(format.name);
    return names;
}

namespace {

bool toStream(const OutputRequest& request) {
    return strcmp(request.path, "-") == 0;
}

Encoding encodingOf(const OutputRequest& request) {
    return request.compress ? request.format->compressedEncoding : request.format->encoding;
}

uint64_t voxelBytesOf(const OutputRequest& request) {
    const Placement& p = request.placement;
    return static_cast<uint64_t>(p.count[0]) * static_cast<uint64_t>(p.count[1]) * static_cast<uint64_t>(p.count[2]) *
           static_cast<uint64_t>(valueBytes(request.values.type)) * static_cast<uint64_t>(request.channels);
}

HeaderInput headerInputOf(const OutputRequest& request, const char* dataPath) {
    HeaderInput input;
    input.placement = request.placement;
    input.values = request.values;
    input.encoding = encodingOf(request);
    input.voxelBytes = voxelBytesOf(request);
    input.channels = request.channels;
    input.labels = request.labels;
    input.partNames = request.partNames;
    if (dataPath != nullptr) {
        const char* slash = strrchr(dataPath, '/');
        input.dataFileName = slash != nullptr ? slash + 1 : dataPath;
    }
    return input;
}

// What leads each channel after the first in the file: for VTK's appended
// arrays of raw values, the channel's length (UInt64); else nothing.
std::string channelLead(const OutputRequest& request) {
    std::string lead;
    if (!request.format->appendedArrays || request.channels <= 1 || encodingOf(request) != Encoding::raw) return lead;
    const uint64_t channelBytes = voxelBytesOf(request) / static_cast<uint64_t>(request.channels);
    for (int i = 0; i < 8; ++i) lead += static_cast<char>((channelBytes >> (8 * i)) & 0xFF);
    return lead;
}

// Encoded bytes on their way out: to the stream at once, or kept for the
// file that is written whole at the end.
struct Output {
    int descriptor = -1;
    std::string kept;
    uint64_t length = 0;
    int error = 0;
};

void emit(Output* out, const char* bytes, size_t length) {
    if (out->error != 0 || length == 0) return;
    if (out->descriptor >= 0) {
        out->error = writeToDescriptor(out->descriptor, bytes, length);
    } else {
        try {
            out->kept.append(bytes, length);
        } catch (const std::bad_alloc&) {
            out->error = ENOMEM;
        }
    }
    out->length += length;
}

void emit(Output* out, const std::string& bytes) {
    emit(out, bytes.data(), bytes.size());
}

// What the slab callback needs.
struct SlabState {
    Encoding encoding;
    unsigned char* voxels;  // the first stored value, in the file; with out, the room for one slab
    uint64_t voxelBytes;
    uint64_t handed = 0;    // with out: bytes of the array handed on so far
    Output* out;            // null: the voxels are written in place in the file
    PreviewCanvas* preview;
    std::string blocks;     // zlibBlocks: the compressed blocks, for the table at the end
    std::vector<uint64_t> blockSizes;
    BinvoxBits* bits = nullptr;  // binvoxRuns: the set voxels, packed as they come
    int32_t threadCount = 1;     // for the compression and the packing
    size_t carried = 0;          // bytes of a block a slab left unencoded, just before the next
};

void takeSlab(void* context, unsigned char* begin, unsigned char* end) {
    SlabState* state = static_cast<SlabState*>(context);
    if (state->preview != nullptr) addPreviewPlanes(state->preview, begin, end);
    // Written slabs stay in the file or have been encoded; the process need
    // not keep them in memory.
    if (state->out == nullptr) {
        releaseMappedPages(begin, static_cast<size_t>(end - begin));
        return;
    }
    // One slab held at a time: begin is the start of the room, and the
    // part of a compression block the last slab left waits just before it.
    const uint64_t length = static_cast<uint64_t>(end - begin);
    const uint64_t before = state->handed;
    state->handed += length;
    if (state->encoding == Encoding::binvoxRuns) {
        // The runs go across the slabs, x slowest: the bits wait for the end.
        const uint64_t plane = static_cast<uint64_t>(state->bits->n) * static_cast<uint64_t>(state->bits->n);
        addBinvoxPlanes(state->threadCount, state->bits, begin, static_cast<int32_t>(before / plane),
                        static_cast<int32_t>(length / plane));
        return;
    }
    if (state->encoding == Encoding::raw) {
        emit(state->out, reinterpret_cast<const char*>(begin), static_cast<size_t>(length));
        return;
    }
    // Blocks start at whole multiples of the block size: only the last slab ends a short one.
    const unsigned char* from = begin - state->carried;
    const uint64_t pending = state->carried + length;
    const uint64_t take = state->handed < state->voxelBytes ? pending / kCompressionBlockBytes * kCompressionBlockBytes
                                                             : pending;
    const bool gzip = state->encoding != Encoding::zlibBlocks;
    std::string compressed;
    const bool compressedAll = compressBlocks(state->threadCount, from, static_cast<size_t>(take), gzip,
                                              gzip ? &compressed : &state->blocks, gzip ? nullptr : &state->blockSizes);
    if (!compressedAll && state->out->error == 0) state->out->error = ENOMEM;
    emit(state->out, compressed);
    state->carried = static_cast<size_t>(pending - take);
    memmove(begin - state->carried, from + take, state->carried);
}

void reportFailure(const char* path, const char* reason, ErrorCode code = ErrorCode::cannotWrite) {
    reportLine("ERROR: Failed to open file %s\n", path);
    reportError(code, "%s: %s", path, reason);
}

// The failure of a system call, error its errno value.
void reportFailure(const char* path, int error) {
    reportFailure(path, describeError(error), writeErrorCode(error));
}

// A destination that a rename would wrongly replace, or whose leftovers of
// killed runs are to be cleared (checkOutputPath): checked before anything
// is written, so that no work is spent on a file that cannot be made.
bool destinationUsable(const char* path) {
    const int error = checkOutputPath(path);
    if (error != 0) reportFailure(path, error);
    return error == 0;
}

// The voxels synthesised in place into a reserved temporary file at
// dataPath, between header and trailer; the temporary then replaces it.
bool writeMapped(Context* context, const OutputRequest& request, const char* dataPath, const std::string& header,
                 const std::string& trailer, uint64_t* length) {
    const uint64_t voxelBytes = voxelBytesOf(request);
    const std::string lead = channelLead(request);
    *length = header.size() + voxelBytes + lead.size() * static_cast<uint64_t>(request.channels - 1) + trailer.size();
    char tempPath[PATH_MAX];
    MappedFile file;
    int error = createMappedTempFile(dataPath, *length, &file, tempPath, sizeof tempPath);
    if (error != 0) {
        reportFailure(dataPath, error);
        return false;
    }
    memcpy(file.data, header.data(), header.size());
    SlabState state{encodingOf(request), file.data + header.size(), voxelBytes, 0, nullptr, request.preview, {}, {},
                    nullptr, context->threadCount};
    uint64_t stored = voxelBytes;
    if (request.voxelData != nullptr && !lead.empty()) {
        // The channels apart, each after its lead.
        const uint64_t channelBytes = voxelBytes / static_cast<uint64_t>(request.channels);
        unsigned char* at = state.voxels;
        for (int32_t c = 0; c < request.channels; ++c) {
            if (c > 0) {
                memcpy(at, lead.data(), lead.size());
                at += lead.size();
            }
            memcpy(at, request.voxelData + c * channelBytes, static_cast<size_t>(channelBytes));
            at += channelBytes;
        }
        stored = static_cast<uint64_t>(at - state.voxels);
        takeSlab(&state, state.voxels, at);
    } else if (request.fillVoxels != nullptr && !lead.empty()) {
        // The leads in place, the channels filled between them.
        const uint64_t channelBytes = voxelBytes / static_cast<uint64_t>(request.channels);
        const uint64_t pitch = channelBytes + lead.size();
        for (int32_t c = 1; c < request.channels; ++c) {
            memcpy(state.voxels + c * pitch - lead.size(), lead.data(), lead.size());
        }
        stored = pitch * static_cast<uint64_t>(request.channels) - lead.size();
        request.fillVoxels(request.fillContext, state.voxels, static_cast<int64_t>(pitch), SlabSink{takeSlab, &state});
    } else if (request.voxelData != nullptr) {
        memcpy(state.voxels, request.voxelData, static_cast<size_t>(voxelBytes));
        takeSlab(&state, state.voxels, state.voxels + voxelBytes);
    } else if (request.fillVoxels != nullptr) {
        // A fresh file's bytes read as zero: the buffer comes cleared. Its
        // slabs are let go of as they are done.
        request.fillVoxels(request.fillContext, state.voxels, 0, SlabSink{takeSlab, &state});
    } else {
        synthesiseGrid(context, state.voxels, request.values, SlabSink{takeSlab, &state});
    }
    if (interruptPending()) {
        discardTempFile(tempPath);
        unmapFile(&file);
        reportError(ErrorCode::interrupted, "%s: interrupted; the file is left as it was", dataPath);
        return false;
    }
    memcpy(file.data + header.size() + stored, trailer.data(), trailer.size());
    // Only a complete file ever takes the name; a failed or killed run leaves
    // the old one in place. The rename comes before the close so that the
    // temporary is never unlocked under its own name (the pages written
    // through the mapping are the file's whether or not we are killed now).
    error = replaceFile(tempPath, dataPath);
    if (error != 0) discardTempFile(tempPath);
    unmapFile(&file);
    if (error != 0) {
        reportFailure(dataPath, error);
        return false;
    }
    return true;
}

// The VTK block table: the count, the block size, the last block's size
// when it is short (else 0), then each block's compressed size; UInt64 each.
std::string vtkBlockTable(const std::vector<uint64_t>& blockSizes, uint64_t voxelBytes) {
    std::vector<uint64_t> fields = {blockSizes.size(), kCompressionBlockBytes, voxelBytes % kCompressionBlockBytes};
    fields.insert(fields.end(), blockSizes.begin(), blockSizes.end());
    std::string table;
    for (uint64_t field : fields) {
        for (int i = 0; i < 8; ++i) table += static_cast<char>((field >> (8 * i)) & 0xFF);
    }
    return table;
}

// The voxels synthesised into memory and encoded slab by slab, to the
// stream as they come or kept for the file written whole at the end. Only
// one slab is held (and reserved) at a time, so that a grid larger than
// memory or than the address-space limit is still written; the parts'
// channels, filled in no order, take room for all of them.
bool writeEncoded(Context* context, const OutputRequest& request, const std::string& header, const std::string& trailer,
                  uint64_t* length) {
    const char* name = toStream(request) ? "standard output" : request.path;
    const Encoding encoding = encodingOf(request);
    const uint64_t voxelBytes = voxelBytesOf(request);
    const bool compressed = encoding != Encoding::raw && encoding != Encoding::binvoxRuns;
    // Whole planes of the array given, or the thickest slab synthesised.
    uint64_t slabBytes = 0;
    if (request.fillVoxels != nullptr && request.voxelData == nullptr) {
        slabBytes = voxelBytes;
    } else if (request.voxelData != nullptr) {
        const int32_t* n = request.placement.count;
        const int64_t elementSize = valueBytes(request.values.type);
        const uint64_t plane = static_cast<uint64_t>(n[0]) * static_cast<uint64_t>(n[1]) * static_cast<uint64_t>(elementSize);
        const int32_t planes = slabPlanesOf(1 << request.placement.cubeDepth, n, elementSize, kHeldSlabBytes);
        slabBytes = std::min(voxelBytes, plane * static_cast<uint64_t>(planes));
    } else {
        slabBytes = oneSlabBytes(context, request.values, kHeldSlabBytes);
    }
    const size_t carryRoom = compressed ? kCompressionBlockBytes : 0;
    const size_t roomBytes = carryRoom + static_cast<size_t>(slabBytes);
    unsigned char* room = static_cast<unsigned char*>(reserveMemory(roomBytes));
    if (room == nullptr) {
        reportFailure(name, "out of memory (the voxels to encode)", ErrorCode::outOfMemory);
        return false;
    }
    unsigned char* slab = room + carryRoom;
    Output out;
    out.descriptor = toStream(request) ? request.streamDescriptor : -1;
    if (encoding == Encoding::gzipWhole) {
        std::string member;
        if (!compressBlocks(context->threadCount, reinterpret_cast<const unsigned char*>(header.data()), header.size(), true, &member,
                            nullptr)) {
            out.error = ENOMEM;
        }
        emit(&out, member);
    } else if (encoding != Encoding::zlibBlocks) {
        emit(&out, header);
    }
    SlabState state{encoding, slab, voxelBytes, 0, &out, request.preview, {}, {}, nullptr, context->threadCount};
    BinvoxBits bits;
    if (encoding == Encoding::binvoxRuns) {
        state.bits = &bits;
        if (!beginBinvoxBits(&bits, request.placement.count[0])) {
            freeReserved(room, roomBytes);
            reportFailure(name, "out of memory (the voxels' bits)", ErrorCode::outOfMemory);
            return false;
        }
    }
    SlabSink sink{takeSlab, &state};
    sink.slabBytesLimit = kHeldSlabBytes;
    sink.oneSlab = true;
    if (request.voxelData != nullptr) {
        for (uint64_t at = 0; at < voxelBytes && !interruptPending(); at += slabBytes) {
            const size_t piece = static_cast<size_t>(std::min(slabBytes, voxelBytes - at));
            memcpy(slab, request.voxelData + at, piece);
            takeSlab(&state, slab, slab + piece);
        }
    } else if (request.fillVoxels != nullptr) {
        // Reserved pages read as zero: the room comes cleared. The
        // encoding goes front to back, so it waits for every channel.
        request.fillVoxels(request.fillContext, slab, 0, SlabSink{});
        takeSlab(&state, slab, slab + voxelBytes);
    } else {
        synthesiseGrid(context, slab, request.values, sink);
    }
    freeReserved(room, roomBytes);
    if (interruptPending()) {
        reportError(ErrorCode::interrupted, "%s: interrupted; the file is left as it was", name);
        return false;
    }
    if (encoding == Encoding::binvoxRuns) {
        try {
            emit(&out, binvoxRuns(bits));
        } catch (const std::bad_alloc&) {
            out.error = ENOMEM;
        }
    }
    if (encoding == Encoding::zlibBlocks) {
        emit(&out, header);
        emit(&out, vtkBlockTable(state.blockSizes, state.voxelBytes));
        emit(&out, state.blocks);
    }
    emit(&out, trailer);
    int error = out.error;
    if (error == 0 && out.descriptor < 0) error = writeFileAtomically(request.path, out.kept.data(), out.kept.size());
    if (error != 0) {
        reportFailure(name, error);
        return false;
    }
    *length = out.length;
    return true;
}

// VTK's compressed appended arrays of values made beforehand: each channel
// compressed alone, with its own block table; the header, which gives each
// array's offset, follows once their sizes are known. The file is written
// whole at the end.
bool writeAppendedArrays(Context* context, const OutputRequest& request, const char* dataPath, uint64_t* length) {
    const uint64_t channelBytes = voxelBytesOf(request) / static_cast<uint64_t>(request.channels);
    HeaderInput input = headerInputOf(request, dataPath);
    std::string arrays;
    int error = 0;
    try {
        for (int32_t c = 0; c < request.channels && error == 0; ++c) {
            std::string blocks;
            std::vector<uint64_t> blockSizes;
            if (!compressBlocks(context->threadCount, request.voxelData + c * channelBytes, static_cast<size_t>(channelBytes),
                                false, &blocks, &blockSizes)) {
                error = ENOMEM;
            }
            const std::string table = vtkBlockTable(blockSizes, channelBytes);
            input.arrayBytes.push_back(table.size() + blocks.size());
            arrays += table;
            arrays += blocks;
        }
        if (interruptPending()) {
            reportError(ErrorCode::interrupted, "%s: interrupted; the file is left as it was", request.path);
            return false;
        }
        if (error == 0) {
            const std::string file = request.format->header(input) + arrays + request.format->trailer(input);
            arrays.clear();
            error = writeFileAtomically(request.path, file.data(), file.size());
            *length = file.size();
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    if (error != 0) {
        reportFailure(request.path, error);
        return false;
    }
    return true;
}

}  // namespace

std::string outputRefusal(const OutputRequest& request) {
    const OutputFormat& format = *request.format;
    if (format.refusal != nullptr) {
        const char* reason = format.refusal(request.placement, request.values);
        if (reason != nullptr) return reason;
    }
    // A store's writer visits every chunk of the rows it writes, empty ones
    // too (some 7 million a second): a template's 65536^3 voxels in chunks of
    // 4 would take days.
    const int32_t* n = request.placement.count;
    const int32_t chunk = request.store.chunk;
    if (format.takesChunk && chunk > 0 && n[0] > 0 && n[1] > 0 && n[2] > 0) {
        const auto rowsOf = [&](int32_t count) { return std::ceil(static_cast<double>(count) / chunk); };
        const double chunks = rowsOf(n[0]) * rowsOf(n[1]) * std::ceil(rowsOf(n[2]) / std::max(request.store.regionTotal, 1));
        if (chunks > kMostStoreChunks) {
            char text[320];
            snprintf(text, sizeof text, "a grid of %d x %d x %d voxels in chunks of %d a side is %.0f chunks a run, more "
                     "than the %.0f a store's run walks; choose a larger --chunk or more --region runs",
                     n[0], n[1], n[2], chunk, chunks, kMostStoreChunks);
            return text;
        }
    }
    if (request.store.levels >= 0 && (request.channels > 1 || request.labels) && !format.levelsOfParts) {
        return "--levels makes the coarser grids of one solid; several parts and --labels are written without them";
    }
    // A region's run writes into the image in place, among chunks of one channel's keys.
    if (format.levelsOfParts && request.channels > 1 && request.store.regionTotal > 1) {
        return "--region writes one solid's image; an image of several channels is written whole";
    }
    if (request.compress && format.encoding == Encoding::cells) {
        return std::string("the ") + format.name + " format is always compressed; --compress does not apply to it";
    }
    if (request.compress && format.compressedEncoding == Encoding::raw) {
        return std::string("the ") + format.name + " format cannot be compressed (nrrd, nii and vti can)";
    }
    if (toStream(request) && !format.streams) {
        return std::string("the ") + format.name +
               " format cannot be written to standard output (grid, raw, npy, nrrd, nii, nii.gz and mha can)";
    }
    return "";
}

GridMemory gridMemoryOf(const OutputRequest& request) {
    GridMemory memory;
    const uint64_t voxelBytes = voxelBytesOf(request);
    if (request.inMemory) {
        memory.held = voxelBytes;
        memory.what = "the array";
        return memory;
    }
    if (request.format->encoding == Encoding::cells || (!toStream(request) && encodingOf(request) == Encoding::raw)) {
        return memory;  // from the tree, or through a mapping of the file
    }
    const int32_t* n = request.placement.count;
    const int64_t elementSize = valueBytes(request.values.type);
    const int32_t planes = slabPlanesOf(1 << request.placement.cubeDepth, n, elementSize, kHeldSlabBytes);
    const uint64_t slab = static_cast<uint64_t>(n[0]) * static_cast<uint64_t>(n[1]) *
                          static_cast<uint64_t>(std::min(planes, n[2])) * static_cast<uint64_t>(elementSize);
    // The slab and its encoded copy; binvox keeps a bit a voxel of its cube.
    memory.held = 2 * slab;
    if (encodingOf(request) == Encoding::binvoxRuns) {
        memory.held += static_cast<uint64_t>(n[0]) * static_cast<uint64_t>(n[0]) * static_cast<uint64_t>(n[0]) / 8;
    }
    memory.what = "a slab of the grid being encoded";
    // The parts' values are made whole, every channel, before they are encoded.
    if (request.channels > 1 || request.labels) {
        memory.held += voxelBytes;
        memory.what = "the parts' grids being encoded";
    }
    return memory;
}

uint64_t outputLength(const OutputRequest& request) {
    if (encodingOf(request) != Encoding::raw) return 0;
    HeaderInput input = headerInputOf(request, request.format->separateData ? "data.raw" : nullptr);
    uint64_t length = voxelBytesOf(request) + channelLead(request).size() * static_cast<uint64_t>(request.channels - 1);
    if (request.format->header != nullptr) length += request.format->header(input).size();
    if (request.format->trailer != nullptr) length += request.format->trailer(input).size();
    return length;
}

bool fillsInPlace(const OutputRequest& request) {
    if (request.inMemory || request.format == nullptr) return false;
    const OutputFormat& format = *request.format;
    return format.encoding != Encoding::cells &&
           !(format.appendedArrays && request.channels > 1 && encodingOf(request) != Encoding::raw);
}

bool writeOutput(Context* context, const OutputRequest& request) {
    const double start = secondsNow();
    const OutputFormat& format = *request.format;
    if (format.encoding == Encoding::cells) {
        uint64_t length = 0;
        if (!format.writeCells(context, request, &length)) return false;
        const double seconds = secondsNow() - start;
        reportPhaseSeconds(&solidcast::Timings::write, seconds);
        reportOutputBytes(static_cast<int64_t>(length));
        reportLine("time to write grid file = %fs\n", seconds);
        reportLine("file size = %lld kb\n", static_cast<long long>(length / 1024));
        return true;
    }
    char dataPath[PATH_MAX];
    if (format.separateData) {
        if (!metaImageDataPath(request.path, dataPath, sizeof dataPath)) {
            reportFailure(request.path, "the data file's path is too long");
            return false;
        }
        if (strcmp(dataPath, request.path) == 0 || strpbrk(dataPath, "\n\r") != nullptr) {
            reportFailure(request.path, "no data file can be named beside this header");
            return false;
        }
    }
    HeaderInput input = headerInputOf(request, format.separateData ? dataPath : nullptr);
    const std::string header = format.header != nullptr ? format.header(input) : std::string();
    const std::string trailer = format.trailer != nullptr ? format.trailer(input) : std::string();
    if (!toStream(request)) {
        if (!destinationUsable(request.path)) return false;
        if (format.separateData && !destinationUsable(dataPath)) return false;
    }
    const Placement& p = request.placement;
    beginProgress(&context->progress, "writing slices", static_cast<int64_t>(p.count[0]) * p.count[1] * p.count[2],
                  static_cast<int64_t>(p.count[0]) * p.count[1]);
    uint64_t length = 0;
    bool written;
    if (format.appendedArrays && request.channels > 1 && encodingOf(request) != Encoding::raw) {
        written = writeAppendedArrays(context, request, nullptr, &length);
    } else if (toStream(request) || encodingOf(request) != Encoding::raw) {
        written = writeEncoded(context, request, header, trailer, &length);
    } else if (format.separateData) {
        written = writeMapped(context, request, dataPath, std::string(), std::string(), &length);
        int error = written ? writeFileAtomically(request.path, header.data(), header.size()) : 0;
        if (error != 0) reportFailure(request.path, error);
        written = written && error == 0;
        length += header.size();
    } else {
        written = writeMapped(context, request, request.path, header, trailer, &length);
    }
    endProgress(&context->progress);
    if (!written) return false;
    const double end = secondsNow();
    reportPhaseSeconds(&solidcast::Timings::write, end - start);
    reportOutputBytes(static_cast<int64_t>(length));
    reportLine("time to write grid file = %fs\n", end - start);
    reportLine("file size = %lld kb\n", static_cast<long long>(length / 1024));
    return true;
}
