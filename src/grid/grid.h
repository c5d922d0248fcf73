// SPDX-License-Identifier: Apache-2.0
// Grid synthesis and output: octree -> voxel values -> a file in one of the
// formats of the writer table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/placement.h"
#include "core/types.h"

struct Context;

// --- Voxel values ------------------------------------------------------------

// What one voxel holds: a byte (0..255), two bytes (0..65535), the fraction
// itself as a float, or (for binvox) a byte that is 1 where the fraction
// reaches the threshold. Wider values are stored little-endian. f16: the
// fraction as a float rounded to 16 bits when written, for OpenVDB only.
enum class ValueType { u8, u16, f32, mask, f16 };

// How a fraction becomes a whole number: truncated (the grid's rule) or
// rounded to the nearest level, a half up.
enum class Rounding { truncate, nearest };

struct VoxelFormat {
    ValueType type = ValueType::u8;
    Rounding rounding = Rounding::truncate;
    float threshold = 0.5f;  // mask: set where the fraction is at least this
};

// The grid file's values: bytes, truncated.
constexpr VoxelFormat kGridValues{};

// Bytes of one stored value: 1, 2 or 4.
int32_t valueBytes(ValueType type);

// 0..255 from a filled fraction: clamped to [0, 1], times 255, truncated.
// Not-a-number gives 0.
int32_t quantiseVoxel(float value);

// The fraction clamped to [0, 1]; not-a-number gives 0.
float clampFraction(float value);

// The whole-number value of a fraction for u8, u16 and mask: clamped, times
// 255 or 65535 in single precision, then truncated or rounded half up (the
// sum with 0.5 is exact below 65536). u8 truncated is quantiseVoxel.
int32_t quantiseValue(float value, const VoxelFormat& format);

// One voxel's stored value, ready to be copied: the byte, the two bytes or
// the float of the format, in the machine's (little-endian) order.
struct StoredValue {
    unsigned char bytes[4];
    int32_t size;
};

inline StoredValue storedValue(float value, const VoxelFormat& format) {
    StoredValue stored{{0, 0, 0, 0}, valueBytes(format.type)};
    if (format.type == ValueType::f32) {
        const float clamped = clampFraction(value);
        memcpy(stored.bytes, &clamped, 4);
    } else if (format.type == ValueType::u16) {
        const uint16_t level = static_cast<uint16_t>(quantiseValue(value, format));
        memcpy(stored.bytes, &level, 2);
    } else {
        stored.bytes[0] = static_cast<unsigned char>(quantiseValue(value, format));
    }
    return stored;
}

// --- Synthesis ---------------------------------------------------------------

// Stores (value of format) into the length^3 voxels of the cube whose lowest
// corner is (x, y, z), row by row; voxels holds valueBytes(format.type)
// bytes per voxel.
void fillCube(const Context* context, float value, int32_t x, int32_t y, int32_t z, int32_t length, unsigned char* voxels,
              const VoxelFormat& format = kGridValues);

// Writes the 8 voxels of a leaf's 2x2x2 cell from its average and coefficients.
void synthesiseLeaf(const Context* context, const OctreeLeaf& leaf, float average, int32_t x, int32_t y, int32_t z,
                    unsigned char* voxels, const VoxelFormat& format = kGridValues);

// Writes every voxel of a node's cell of side size (> 2) from its average,
// descending into the children it has and filling the cells it lacks.
void synthesiseNode(const Context* context, const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
                    unsigned char* voxels, const VoxelFormat& format = kGridValues);

// Told of each slab of whole z planes as soon as all its bytes are in place.
struct SlabSink {
    void (*slabWritten)(void* context, unsigned char* begin, unsigned char* end) = nullptr;
    void* context = nullptr;
    // Above 0: slabs thinner where need be to hold at most this many bytes
    // (never below kMinSlabPlanes planes), for a writer that holds a slab in memory.
    uint64_t slabBytesLimit = 0;
    // Set: the voxels given to synthesiseGrid are room for one slab
    // (oneSlabBytes), not the region; each slab is written at its start and
    // handed on before the next is begun.
    bool oneSlab = false;
};

// The thinnest slab synthesiseGrid writes, and the most bytes of one that
// the writers holding slabs in memory (compressed and streamed outputs) let it take.
constexpr int32_t kMinSlabPlanes = 8;
constexpr uint64_t kHeldSlabBytes = uint64_t{256} << 20;

// The planes of the slabs synthesiseGrid writes of a region of count voxels
// in a cube of gridSize, elementSize bytes a voxel: about 32 slabs across the
// region's widest side, a power of two from kMinSlabPlanes to gridSize, and
// with slabBytesLimit > 0 no more planes than keep a slab within it.
int32_t slabPlanesOf(int32_t gridSize, const int32_t count[3], int64_t elementSize, uint64_t slabBytesLimit);

// The stores above address voxels in the cube's coordinates and write only
// those in the context's region (region.first, region.count), each at its place in an
// array of the region's voxels, x fastest; synthesiseNode visits only the
// children that meet the region.

// Writes every voxel of the region from the context's rootNode and
// meshVolume, on its threadCount threads writing disjoint boxes; the values are those of
// synthesiseNode at the root, and voxels of the region outside the cube are
// empty (0). Slabs of whole z planes are finished in order, front to back,
// and handed to sink as soon as all of their values are in place.
void synthesiseGrid(Context* context, unsigned char* voxels, const VoxelFormat& format, const SlabSink& sink);

// The bytes of the thickest slab synthesiseGrid writes of the context's
// region under slabBytesLimit: the room a sink with oneSlab needs.
uint64_t oneSlabBytes(const Context* context, const VoxelFormat& format, uint64_t slabBytesLimit);

// Byte length of a grid file: a 12-byte header and size^3 voxels, or the
// NX * NY * NZ voxels of a placement.
int64_t gridFileLength(int32_t size);
int64_t gridFileLength(const Placement& placement);

// --- Several parts in one grid (grid/parts.cpp) -----------------------------

// Turns each part's own fractions (parts grids of voxels floats, clamped,
// in part order) in place into its share: the part of the voxel inside it
// and outside every part that holds over it (holdsOver: each later part,
// or under PartsOrder::earlier each earlier one). relations say how each
// part d lies to each part c < d; in holderRelation's terms, a
// holder inside the part takes its share off; the part inside a holder
// keeps nothing; apart, nothing is taken; crossing, the holder's share,
// which is exact wherever one of the two is whole in the voxel. At the
// voxels where the surfaces of two crossing parts meet, crossedShares
// (octree.h) gives the shares instead. In single precision, the holders
// nearest first.
void combineParts(int32_t threadCount, float* fractions, int32_t parts, int64_t voxels, const PartRelations& relations,
                  PartsOrder order = PartsOrder::later);

// Sets the stored values of synthesiseParts's output (grid/part_synthesis.cpp) (its format, labels
// and withFraction; channels of voxels values) at each voxel that shares
// lists to the shares given there (crossedShares, in voxel order), the
// parts not listed empty. channelPitch: bytes from one channel's first
// value to the next one's (0: voxels values, the channels back to back).
void applyCrossedShares(const std::vector<CrossedShare>& shares, int32_t parts, int64_t voxels,
                        const VoxelFormat& format, bool labels, bool withFraction, unsigned char* out,
                        int64_t channelPitch = 0);

// The shares stored as the format's values, channel c at c * voxels.
void storeParts(int32_t threadCount, const float* shares, int32_t parts, int64_t voxels, const VoxelFormat& format,
                unsigned char* out);

// The label grid: each voxel's dominant part, 1 to parts, or 0 where the
// empty share (1 minus the shares' sum) is largest; ties to the lower
// number. u8 up to 255 parts, else u16 (labelType); f32 for the float grids
// of OpenVDB, the number as a float. withFraction: a second grid of the
// dominant share (the empty share for 0) as format stores it.
ValueType labelType(int32_t parts);
// A label as storeLabels stores it: u8, u16, or a float for grids of floats.
StoredValue labelStoredValue(int32_t label, const VoxelFormat& format);
void storeLabels(int32_t threadCount, const float* shares, int32_t parts, int64_t voxels, bool withFraction,
                 const VoxelFormat& format, unsigned char* out);

// --- Several parts synthesised at once (grid/part_synthesis.cpp) ------------

// The parts' trees (buildForest) and how their shares are stored.
struct PartsSynthesis {
    int32_t parts = 0;
    const OctreeNode* const* roots = nullptr;  // each part's root
    const float* averages = nullptr;           // each part's root average (its volume in the cube)
    // By part, or null for none: 1 where the part's uncrossed cells are
    // exactly 0 or 1, as the context's wholeUncrossed makes a single
    // solid's (its tree's crossed bits set by the build).
    const uint8_t* whole = nullptr;
    const PartRelations* relations = nullptr;  // as combineParts takes them
    PartsOrder order = PartsOrder::later;      // which of two parts holds what they share
    VoxelFormat format;                        // the stored values (labelType's or f32 under labels)
    bool labels = false;                       // the dominant part's number, not one channel a part
    bool withFraction = false;                 // labels: a second channel of the dominant share
    unsigned char* out = nullptr;              // the channels, whole region grids one after another, cleared
    // Receives, when given, what the parts that hold over others took of
    // them in the region's voxels (their own fractions less their shares,
    // summed), in voxels: the parts' own volumes less this is the volume
    // inside any part as the grid holds it.
    double* taken = nullptr;
    // The voxels (region order, ascending) whose shares are set after the
    // walk: taken counts their own fractions only, for the caller to take
    // the shares set there off.
    const std::vector<int64_t>* replaced = nullptr;
    int64_t channelPitch = 0;                  // bytes from one channel's start to the next's; 0: back to back
    SlabSink sink;                             // told of each channel's slab of planes once it is done
};

// --- A pyramid of several parts (grid/part_levels.cpp) -----------------------

// The next coarser level of channels grids of count voxels (f32 shares, x
// fastest): voxel (x, y, z) the mean of the finer voxels (2x..2x+1, ...),
// summed in octant order and halved three times at once; those beyond the
// far side count as empty. coarser holds channels grids of (count + 1) / 2.
void coarserShares(int32_t threadCount, const float* shares, int32_t channels, const int32_t count[3], float* coarser);

// The first kept voxels of each axis of channels grids of count, into out
// (channels grids of kept).
void cropShares(const float* shares, int32_t channels, const int32_t count[3], const int32_t kept[3], float* out);

// Every voxel of the context's region for all parts in one walk of their
// trees: a cell and its voxels take part in the shares only for the parts
// whose surfaces cross it or whose value there is not 0 (the parts that
// hold it, and rounding residues where job.whole does not make the part's
// uncrossed cells whole), so a voxel costs what the parts present there
// cost. The values are those of synthesiseGrid for each part's tree alone
// (f32; whole as a closed single solid's), then combineParts and storeParts (storeLabels),
// to the bit, on threadCount threads writing disjoint cubes, slab by slab
// along z. out must come cleared; voxels outside the cube are empty.
void synthesiseParts(Context* context, const PartsSynthesis& job);

// Stores value in the box [x, x + sx) x [y, y + sy) x [z, z + sz) of cube
// voxels as far as it lies in the region, in voxels (a region grid).
void fillRegionBox(const Context* context, const StoredValue& stored, int32_t x, int32_t y, int32_t z, int32_t sx,
                   int32_t sy, int32_t sz, unsigned char* voxels);

// The parts' names where a header keys its arrays or grids by name (VTK,
// OpenVDB): a name an earlier part has taken gets "_N", N its own part
// number (until it is free); an empty one is "part_N" (grid/part_names.cpp).
std::vector<std::string> uniquePartNames(const std::vector<std::string>& names);

// text for an XML attribute's value (&, <, >, " as references; control
// characters XML cannot hold as '?'), and as a JSON string with its quotes.
std::string xmlAttributeText(const std::string& text);
std::string jsonStringText(const std::string& text);

// --- Walking the octree's cells ---------------------------------------------

// The averages of a cell's eight children from its average and its seven
// details, summed in the synthesis's order: the values every writer stores.
void childAverages(float average, const float* coefficients, float* values);

// What a cell that the surface does not cross (a child the tree lacks)
// holds: with the context's wholeUncrossed 0 or 1, the nearer to its sum;
// else the sum itself.
float uncrossedValue(const Context* context, float sum);

// The eight voxels of a leaf from its average, by octant code: the sums, and
// with the context's wholeUncrossed 0 or 1 for the voxels whose
// kCrossedVoxels bit is clear. Every writer stores these.
void leafValues(const Context* context, const OctreeLeaf& leaf, float average, float* values);

// The same for one tree among several, whole telling for it what the
// context's wholeUncrossed tells for the context's tree (its crossed bits
// set by the build).
float uncrossedValueOf(bool whole, float sum);
void leafValuesOf(const OctreeLeaf& leaf, float average, bool whole, float* values);

// A box of voxels in the cube's coordinates: [first, first + count) per axis.
struct VoxelBox {
    int32_t first[3];
    int32_t count[3];
};

// What a walk over a box is told, in depth-first order (the children of a
// cell by octant code): cubes of side size that hold one value throughout
// (cells without children; they may reach past the box), and the eight
// voxels of a leaf, values[i] at (x + (i & 1), y + (i >> 1 & 1), z + (i >> 2)).
// Values are the synthesis's (uncrossedValue, leafValues), before clamping.
// A callback that returns
// false ends the walk.
struct CellWalker {
    bool (*uniformCube)(void* context, int32_t x, int32_t y, int32_t z, int32_t size, float value) = nullptr;
    bool (*leafVoxels)(void* context, int32_t x, int32_t y, int32_t z, const float values[8]) = nullptr;
    void* context = nullptr;
};

// Walks the cells of the context's tree (average meshVolume, side gridSize)
// that meet box; the part of the box outside the cube is not reported (it is empty).
// False when a callback ended the walk. At a coarser level the voxels are
// the cells of side 2^level (the cube at least that wide): box and what is
// reported are in those voxels, each the average of its cell, and a leaf's
// eight voxels are the children of a node of side 2^(level + 1).
bool walkCells(const Context* context, const VoxelBox& box, const CellWalker& walker, int32_t level = 0);

// The box's stored value when every voxel of it holds the same one
// (clamped as the format stores it, the part outside the cube empty): true
// and *value set; false when the box holds more than one. level as for walkCells.
bool boxIsUniform(const Context* context, const VoxelBox& box, const VoxelFormat& format, float* value,
                  int32_t level = 0);

// --- Output formats ----------------------------------------------------------

// How a format's voxels follow its header.
enum class Encoding {
    raw,         // as the synthesis stores them
    gzip,        // gzip members of fixed-size blocks, concatenated
    gzipWhole,   // the same, the header compressed as the first member (.nii.gz)
    zlibBlocks,  // VTK's blocks: a table of compressed sizes, then zlib streams
    binvoxRuns,  // (value, count) byte pairs, y fastest, then z, then x
    cells,       // written from the octree's cells by the format's own writer
};

// What a header describes.
struct HeaderInput {
    Placement placement;
    VoxelFormat values;
    Encoding encoding;
    uint64_t voxelBytes;        // of the stored values, before any compression
    int32_t channels = 1;       // the parts: channels whole grids one after another
    bool labels = false;        // part numbers (and the dominant share), not fractions: unscaled
    std::vector<std::string> partNames;  // the parts' names, in order, for the headers that carry them
    std::string dataFileName;   // mhd: the data file beside the header
    std::vector<uint64_t> arrayBytes;  // appendedArrays, compressed: each channel's table and blocks, once known
};

struct OutputRequest;

// What a store's chunks or leaves are compressed with (--codec).
enum class Codec { zstd, blosc, none };

// The codec's name, as --codec takes it.
const char* codecName(Codec codec);

// A value type as a bit of OutputFormat::valueTypes.
constexpr unsigned typeBit(ValueType type) {
    return 1u << static_cast<unsigned>(type);
}

// The slabs a store too large for one tree is built in (app/passes.cpp):
// row r holds the region's planes [r * planes - shift, (r + 1) * planes - shift).
struct SlabPlan {
    int32_t planes;
    int32_t shift;
    bool regionSlab;     // only the rows of --region's slab of the region are built
    double workerBytes;  // what one writing thread holds beside the tree (a chunk or node and its encoding)
};

// One output format: a row of the writer table. The dense formats' voxels
// are synthesised slab by slab and written by the shared code below (a
// format says what comes before and after them); a store (Encoding::cells)
// is written from the tree's cells by its own writer.
struct OutputFormat {
    const char* name;             // --format NAME
    const char* extension;        // the -o path's ending that selects it
    const char* family;           // the format it is a kind of, as refusals name it with others (ome.zarr: zarr)
    Encoding encoding;            // how its voxels are written; cells: from the tree
    Encoding compressedEncoding;  // with --compress; raw: the format cannot be compressed
    unsigned valueTypes;          // the value types it takes (typeBit); only mask: --type and --round do not apply
    ValueType defaultType;        // without --type
    bool streams;                 // may be written to standard output
    bool separateData;            // the voxels go to a .raw file beside the header
    bool takesThreshold;          // --threshold, where a mask's voxel is set
    int32_t nrrdByteSkip;         // --nrrd: a detached header beside the file skips this many bytes; -1: none
    bool takesChunk;              // --chunk
    bool takesRegions;            // --region: one slab of chunk rows of a store
    bool takesLevels;             // --levels: coarser levels beside the grid
    bool levelsByDefault;         // levels down to 64 voxels a side without --levels
    bool takesParts;              // several parts: one channel each, the channel axis last
    int32_t codecCount;           // --codec: the first codecCount of codecs, the first the default; 0: none
    Codec codecs[2];
    // Why the format cannot hold this grid, or null when it can.
    const char* (*refusal)(const Placement& placement, const VoxelFormat& values);
    // The bytes before the voxels (for separateData: the header file).
    std::string (*header)(const HeaderInput& input);
    // The bytes after the voxels, or null for none.
    std::string (*trailer)(const HeaderInput& input);
    // cells: writes the whole output (or the pass's rows) from the octree,
    // prints nothing, and sets the bytes written; false, with the error
    // reported, on failure.
    bool (*writeCells)(Context* context, const OutputRequest& request, uint64_t* length) = nullptr;
    // For a store that is a directory: checkOutputPath's check of it.
    int (*checkPath)(const char* path) = nullptr;
    // cells: the slabs the store is built in when one tree does not fit,
    // the refusal when even one slab's tree cannot (its estimate need and
    // the room there is, as sizes), and what the passes share, made before
    // the first (null: nothing).
    SlabPlan (*slabPlan)(const Placement& placement, const OutputRequest& request) = nullptr;
    std::string (*slabRefusal)(const char* path, const Placement& placement, const SlabPlan& plan, const char* need,
                               const char* room) = nullptr;
    void (*beginPasses)(OutputRequest* request) = nullptr;
    // Has the build make, at each tree level, only the cells that the
    // levels this request (or pass) writes need; null: setPyramidRegion.
    void (*levelRegions)(Context* context, const Placement& placement, const OutputRequest& request) = nullptr;
    // VTK's appended data: several channels are arrays of their own, each
    // led by its length (raw; the header leads the first) or its block table.
    bool appendedArrays = false;
    // For a store that is a directory: whether the one at path is whole
    // (its metadata, written last, are there), so that a rerun may skip it.
    bool (*storeComplete)(const char* path) = nullptr;
    // --levels of several parts and labels, from values made beforehand for
    // each level (OutputRequest::levelData).
    bool levelsOfParts = false;
};

// "zarr and vdb": the families of the rows that take something, each once, for messages.
std::string formatsThat(bool (*takes)(const OutputFormat& format));

// The writer table, and the format of the grid file (its first row).
extern const OutputFormat kOutputFormats[];
extern const int kOutputFormatCount;

// The row named name, or null.
const OutputFormat* outputFormatNamed(const char* name);

// The row whose extension ends path's last component (the longest that
// does), the grid file for a name without an extension, or null for an
// extension no row has.
const OutputFormat* outputFormatOfPath(const char* path);

// "grid, raw, npy, ...": the names of the table, for messages and the manual.
std::string outputFormatNames();

// The headers of the formats, one file each under src/grid/formats.
std::string gridFileHeader(const HeaderInput& input);
std::string npyHeader(const HeaderInput& input);
std::string nrrdAttachedHeader(const HeaderInput& input);
std::string niftiHeader(const HeaderInput& input);
std::string metaImageHeader(const HeaderInput& input);
std::string vtiHeader(const HeaderInput& input);
std::string vtiTrailer(const HeaderInput& input);
std::string binvoxHeader(const HeaderInput& input);
const char* gridFileRefusal(const Placement& placement, const VoxelFormat& values);
const char* binvoxRefusal(const Placement& placement, const VoxelFormat& values);
const char* niftiRefusal(const Placement& placement, const VoxelFormat& values);

// The set voxels of a cube of n^3, one bit each in binvox's order (y
// fastest, then z, then x), gathered plane by plane as the grid is written.
struct BinvoxBits {
    int32_t n = 0;
    std::vector<uint64_t> words;
};

// Makes room for the bits of a cube of n^3, all clear; false without memory.
bool beginBinvoxBits(BinvoxBits* bits, int32_t n);

// Sets the bits of the count whole z planes of mask bytes (x fastest) at
// planes, the first being plane firstZ; on threadCount threads.
void addBinvoxPlanes(int32_t threadCount, BinvoxBits* bits, const unsigned char* planes, int32_t firstZ, int32_t count);

// The binvox data: (value, count) byte pairs, count 1..255, over the bits.
std::string binvoxRuns(const BinvoxBits& bits);

// The rows' functions of the chunked and sparse formats (src/grid/formats/zarr.cpp, vdb.cpp).
const char* zarrRefusal(const Placement& placement, const VoxelFormat& values);
const char* omeZarrRefusal(const Placement& placement, const VoxelFormat& values);
bool writeZarr(Context* context, const OutputRequest& request, uint64_t* length);
int checkZarrStore(const char* path);
bool zarrStoreComplete(const char* path);
SlabPlan zarrSlabPlan(const Placement& placement, const OutputRequest& request);
std::string zarrSlabRefusal(const char* path, const Placement& placement, const SlabPlan& plan, const char* need,
                            const char* room);
const char* vdbRefusal(const Placement& placement, const VoxelFormat& values);
bool writeVdb(Context* context, const OutputRequest& request, uint64_t* length);
SlabPlan vdbSlabPlan(const Placement& placement, const OutputRequest& request);
std::string vdbSlabRefusal(const char* path, const Placement& placement, const SlabPlan& plan, const char* need,
                           const char* room);
void beginVdbPasses(OutputRequest* request);
// The cells a file of levels needs: in a pass, level 0's group of slabs and
// the coarser levels' rows of nodes that begin in it.
void vdbLevelRegions(Context* context, const Placement& placement, const OutputRequest& request);

// OME-Zarr image groups (zarr.cpp): arrays "0" to "K", level k of voxels
// 2^k times as wide, each synthesised from the tree's cells of that side.
// They need the cube's corner on the coarsest level's lattice of the region
// and the cube at least 2^K voxels wide (computePlacement).
bool writeOmeZarr(Context* context, const OutputRequest& request, uint64_t* length);
int checkOmeZarrStore(const char* path);
bool omeZarrStoreComplete(const char* path);

// Level's voxels along each axis: count / 2^level, rounded up.
void levelCounts(const int32_t count[3], int32_t level, int32_t levelCount[3]);

// The coarsest level a grid of count can have: the first whose longest side is one voxel.
int32_t mostPyramidLevels(const int32_t count[3]);

// The coarsest level of a pyramid: requested when above 0; for 0, the first
// level whose longest side is at most 64 voxels.
int32_t pyramidLevels(int32_t requested, const int32_t count[3]);

// The chunk rows [*first, *end) of the level that the request writes: the
// regionIndex-th of regionTotal slabs of the level's rows, and of those, in
// a pass (pass.firstRow >= 0), the rows whose first plane lies in its rows.
void pyramidRows(const OutputRequest& request, int32_t level, int32_t* first, int32_t* end);

// Has the build make, at each tree level, only the cells that the levels
// the request writes there need (context->regionByLevel); placement is the
// grid's, the context's grid parameters set from it.
void setPyramidRegion(Context* context, const Placement& placement, const OutputRequest& request);

// The same for any format of levels, as its row says (levelRegions, else
// setPyramidRegion).
void setLevelRegions(Context* context, const Placement& placement, const OutputRequest& request);

// The store the passes of one Zarr run write into (a whole store: the
// temporary directory beside the one it replaces, exchanged at the end; a
// region: the store itself), and its lock, in request->pass.parts; let go
// (and, unfinished, removed) when the last holder lets it go.
void beginZarrPasses(OutputRequest* request);

// The blocks of [data, data + length) that the compressed encodings cut:
// every block but the last holds this many bytes, for any thread count.
constexpr size_t kCompressionBlockBytes = size_t{1} << 20;

// Compresses [data, data + length) in blocks of kCompressionBlockBytes on
// threadCount threads, each block a gzip member (gzip true) or a zlib stream,
// appended to blocks in order. False when memory ran out.
bool compressBlocks(int32_t threadCount, const unsigned char* data, size_t length, bool gzip, std::string* blocks,
                    std::vector<uint64_t>* blockSizes);

// --- Writing -----------------------------------------------------------------

struct PreviewCanvas;

// The options of the chunked and sparse formats; a row says which it takes.
struct StoreOptions {
    int32_t chunk = 128;        // --chunk: chunks of chunk voxels a side
    Codec codec = Codec::zstd;  // --codec, else the row's first
    int32_t regionIndex = 0;    // --region: only the regionIndex-th of regionTotal slabs of chunk rows
    int32_t regionTotal = 1;    // along z is written (all of them for 0 of 1)
    uint64_t memoryLimit = 0;   // --memory: the most the trees may take (0: what is available)
    int32_t levels = -1;        // --levels: a pyramid's coarsest level (0: down to 64 voxels a side); -1: no pyramid
};

// One pass of a store written in groups of slabs (app/passes.cpp): only
// chunk rows [firstRow, endRow) of the region's slab when firstRow >= 0;
// the metadata only when writeMetadata; earlierBytes written by the passes
// before. An OpenVDB file writes the part of the context's region (the
// pass's slabs); parts holds what the format's passes share.
struct StorePass {
    int32_t firstRow = -1;
    int32_t endRow = -1;
    bool writeMetadata = true;
    bool later = false;  // the store was checked and cleared by the first pass
    uint64_t earlierBytes = 0;
    std::shared_ptr<void> parts;
};

// One output of a run.
struct OutputRequest {
    const char* path = "output.grid";       // "-": standard output
    bool inMemory = false;                  // a library call's array instead of a file
    const OutputFormat* format = nullptr;   // a row of the writer table
    VoxelFormat values;
    bool compress = false;                  // the format's compressed encoding
    Placement placement;
    int streamDescriptor = -1;              // for "-": where the bytes go
    PreviewCanvas* preview = nullptr;       // when given, is shown every slab
    StoreOptions store;                     // the options of the formats that take them
    StorePass pass;                         // a store written in groups of slabs
    int32_t channels = 1;                   // the parts' grids, one after another (takesParts)
    bool labels = false;                    // the grids hold part numbers (--labels)
    std::vector<std::string> partNames;     // the parts' names, for the headers
    std::vector<std::string> partSources;   // the files they came from, in the same order
    const unsigned char* voxelData = nullptr;  // values made beforehand (channels grids), written as they are
    // A pyramid of them (levelsOfParts): level k's channels grids of
    // levelCounts(count, k) voxels, level 0 voxelData's.
    std::vector<const unsigned char*> levelData;
    // Else, where fillsInPlace: fills the channels' values into the writer's
    // own cleared buffer (the file's mapping or the array it encodes),
    // channel c at voxels + c * channelPitch, so that they are not made
    // beforehand and copied; sink, when it has a slabWritten, is handed each
    // channel's slab as it is done (in no order along the buffer).
    void (*fillVoxels)(void* context, unsigned char* voxels, int64_t channelPitch, const SlabSink& sink) = nullptr;
    void* fillContext = nullptr;
};

// Whether the request's writer has a cleared buffer of its own where
// fillVoxels can write every channel's values: the dense formats, to a
// file or a stream, but VTI's compressed arrays of several parts.
bool fillsInPlace(const OutputRequest& request);

// The z planes [*first, *end) of the region (counted from its voxel 0) that
// the regionIndex-th of regionTotal slabs of whole chunk rows holds: chunk
// rows regionIndex * rows / regionTotal up to the next slab's first.
void regionSlabPlanes(int32_t planes, int32_t chunk, int32_t regionIndex, int32_t regionTotal, int32_t* first,
                      int32_t* end);

// Why request cannot be written (the format refuses the grid, cannot be
// compressed or streamed, or its run would walk more than kMostStoreChunks
// chunks), as a message, or empty.
std::string outputRefusal(const OutputRequest& request);

// The most chunks one run of a store walks (2^28, about 40 seconds).
constexpr double kMostStoreChunks = 268435456.0;

// The bytes the output will take on disk, when they are known beforehand
// (uncompressed formats); 0 otherwise.
uint64_t outputLength(const OutputRequest& request);

// What a dense grid holds in memory while it is made: the whole array for a
// library call's (inMemory), a slab and its encoded copy for compressed and
// streamed outputs; nothing for files written through a mapping, or from the tree.
struct GridMemory {
    uint64_t held = 0;         // bytes of memory
    const char* what = "";     // what holds them, for a message
};
GridMemory gridMemoryOf(const OutputRequest& request);

// Synthesises the grid of the context's rootNode and meshVolume and writes it as the
// request says: files through a reserved temporary beside the destination
// that replaces it when complete (a failed run leaves it as it was), or
// slab by slab to the stream. Prints the write time and file size, or the
// error line. False on failure.
bool writeOutput(Context* context, const OutputRequest& request);

// The data file of an mhd header at path: the same name with ".raw" for its
// extension. False when it does not fit capacity bytes.
bool metaImageDataPath(const char* path, char* dataPath, size_t capacity);

// --- Companion files ---------------------------------------------------------

// The NRRD header's path for the grid at gridPath: the same directory and
// name, with the last component's extension (if any) replaced by ".nhdr".
// False when it does not fit capacity bytes.
bool nrrdHeaderPath(const char* gridPath, char* headerPath, size_t capacity);

// Why a NRRD header could not name the grid at gridPath as its data file, or
// null when it can: readers take a name with a line break, a leading blank,
// a '%' (a numbered series) or a leading "LIST" (a list of files) for
// something else, and would not find the grid.
const char* nrrdDataFileProblem(const char* gridPath);

// The detached NRRD header of the voxels in dataFileName (in the header's
// directory) after byteSkip bytes: the type of values, cell-centred, placed
// as placement says. Returns the length written to text (capacity bytes), or
// 0 when it does not fit.
size_t formatNrrdHeader(const Placement& placement, const VoxelFormat& values, int64_t byteSkip,
                        const char* dataFileName, char* text, size_t capacity, int32_t channels = 1);

// Writes the NRRD header for the finished file at dataPath beside it, through
// a temporary file. Reports a failure; false then.
bool writeNrrdHeader(const char* dataPath, const Placement& placement, const VoxelFormat& values,
                     int64_t byteSkip, int32_t channels = 1);

// Words for the range of the values, for the headers' comments.
const char* valueRange(const VoxelFormat& values);

// A space NRRD names (its "space" field), with the signs that take its
// coordinates to the model's and back: x and y negated from RAS, x from LAS.
// anatomical: one of RAS, LAS and LPS, whose model coordinates are LPS.
struct NrrdSpace {
    const char* name;          // the field's value as NRRD writes it
    const char* abbreviation;  // NRRD's short form ("RAS"); either is read, in any case
    double sign[3];            // model = sign * template, per axis
    bool anatomical;
};

// The three-dimensional space of that name or abbreviation; null for a name
// NRRD does not define, for its spaces with time, and for 3D-left-handed,
// which says nothing of how its axes lie against the model's right-handed ones.
const NrrdSpace* nrrdSpaceNamed(const char* name);

// The NRRD field lines that every NRRD header here shares: type, sizes,
// space directions and origin (voxel (0, 0, 0)'s centre), kinds, centers,
// and the byte order where it matters.
std::string nrrdGeometryFields(const Placement& placement, const VoxelFormat& values, int32_t channels = 1);

// --- Template grids (--like) -------------------------------------------------

// Reads the grid of an existing image's header at path: its counts, voxel
// size and origin (cubeDepth and regionOffset are left 0), or, for axes
// that do not run along +x, +y and +z, the oblique grid of its axes. False,
// with the refusal reported, when the file cannot be read, is of no known
// kind or its axes span no volume.
bool readGridTemplate(const char* path, Placement* grid);

// The same, of a header's bytes already in memory (path names it in messages).
bool readGridTemplateBytes(const char* path, const unsigned char* data, uint64_t size, Placement* grid);

// Where the panels of the preview lie: two rows of three panels of side
// panelSide, gap pixels apart, each voxel shown as scale x scale pixels.
// Panels of grids that are not cubes sit in the lower left of their square.
struct PreviewLayout {
    int32_t scale;
    int32_t panelSide;
    int32_t width;
    int32_t height;
};

constexpr int32_t kPreviewMinPanel = 256;  // pixels; each panel is at least this wide
constexpr int32_t kPreviewGap = 4;         // pixels between panels
constexpr uint8_t kPreviewGapGrey = 128;   // the gaps' value

PreviewLayout previewLayout(int32_t size);
PreviewLayout previewLayout(const int32_t count[3]);

// The grey (0..255) a stored value is shown as: the byte itself, 255 for a
// set mask, a u16 value v as v * 255 / 65535 and a float as a byte, both
// truncated or rounded to nearest as the values are.
int32_t previewGrey(const unsigned char* value, const VoxelFormat& values);

// The preview taken while the grid is written: the three mid-slices and the
// sums along each axis of the voxels' greys, gathered plane by plane.
struct PreviewCanvas {
    int32_t count[3] = {0, 0, 0};
    VoxelFormat values;
    int32_t planesSeen = 0;
    unsigned char* slices[3] = {nullptr, nullptr, nullptr};  // x = NX/2 (y, z), y = NY/2 (x, z), z = NZ/2 (x, y)
    uint32_t* sums[3] = {nullptr, nullptr, nullptr};         // along x (y, z), along y (x, z), along z (x, y)
};

// Makes room for the preview of a grid of count voxels; false without memory.
bool beginPreview(PreviewCanvas* canvas, const int32_t count[3], const VoxelFormat& values);

// Takes the whole z planes of stored values in [begin, end), the next in order.
void addPreviewPlanes(PreviewCanvas* canvas, const unsigned char* begin, const unsigned char* end);

// Draws the preview into image (width x height bytes, rows top down). Top
// row: the slices x = NX/2, y = NY/2, z = NZ/2; bottom row: the means along
// x, y and z, (sum + N/2) / N. The panels of x show (y, z), of y show (x, z),
// of z show (x, y): first axis to the right, second upward.
void drawPreview(const PreviewCanvas& canvas, const PreviewLayout& layout, unsigned char* image);

// Draws the finished preview and writes it as a greyscale PNG at pngPath,
// through a temporary file. Reports a failure; false then.
bool writePreview(const PreviewCanvas& canvas, const char* pngPath);

// Frees the canvas's memory.
void endPreview(PreviewCanvas* canvas);
