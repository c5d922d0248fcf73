// SPDX-License-Identifier: Apache-2.0
// The run driver's pieces: command line, grid parameters and the load stages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/placement.h"
#include "grid/grid.h"
#include "mesh/mesh.h"
#include "solidcast/solidcast.h"

// What a run asks of a grid in the model's own units. Nothing given: the
// unit-cube grid of the depth, as the tool always made it.
struct PlacementRequest {
    bool given = false;               // any of the options below
    double voxelSize[3] = {0, 0, 0};  // --voxel-size; 0: not given
    int32_t resolution = 0;           // --resolution, or 2^depth beside --bounds or --padding; 0: not given
    bool hasBounds = false;           // --bounds
    double bounds[6] = {0, 0, 0, 0, 0, 0};  // XMIN, YMIN, ZMIN, XMAX, YMAX, ZMAX
    bool hasPadding = false;          // --padding
    int32_t padding = 0;
    bool cube = false;                // --cube: the region a cube around the model's box
    std::string likePath;             // --like: the header read into likeGrid; empty: none
    Placement likeGrid;               // its counts, voxel size and origin
    int32_t pyramidLevels = -1;       // a pyramid's levels as asked (StoreOptions::levels): the cube on their lattice
};

// What a run asks for, from whichever client: the command line's words, a
// manifest item's members or a library call's options, each read by the
// rows of one option table (app/options.cpp).
struct Request {
    std::string inputPath;                   // "-": standard input
    int32_t depth = 0;
    bool scaleToFit = true;                  // false: take the coordinates as they stand
    std::string outputPath = "output.grid";  // -o, --output; "-": standard output
    int32_t threadCount = 0;                 // --threads, -j; 0: every processor the process may use
    bool writeNrrd = false;                  // --nrrd: a detached header beside the grid
    std::string previewPath;                 // --preview: a PNG of slices and projections; empty: none
    bool syncOutput = false;                 // --sync: the grid on disk before it replaces the old one
    const OutputFormat* format = nullptr;    // --format, else by the -o path's extension
    VoxelFormat values;                      // --type, --round; binvox: --threshold
    bool compress = false;                   // --compress: nrrd, nii and vti compressed
    StoreOptions store;                      // --chunk, --codec, --region, --memory: for the formats that take them
    PlacementRequest placement;              // --voxel-size, --resolution, --bounds, --padding, --like
    ModelUnit unit;                          // --unit: the model's unit, over what its file names; none: the file's
    RepairMode repair = RepairMode::automatic;  // --repair auto|off
    std::string reportPath;                  // --report: what the repair found, as JSON; empty: none
    std::vector<std::string> addPaths;       // --add: each a further part, after the input's
    bool labels = false;                     // --labels: the dominant part's number per voxel
    bool withFraction = false;               // --with-fraction: and its share, as a second channel
    PartsMode partsMode = PartsMode::none;   // --parts material|object: the input split into parts
    PartsOrder partsOrder = PartsOrder::later;  // --parts-order: which of two overlapping parts holds what they share
};

// Outcome of reading a request.
enum class CommandStatus { run, help, version, usageError, badArgument };

constexpr int32_t kMinDepth = 2;
constexpr int32_t kMaxDepth = 12;

extern const char* const kUsageLine;
extern const char* const kManual;     // --help: usage, options, file format, statuses
extern const char* const kVersion;    // --version

// A plain decimal number from low to high, nothing before or after it.
bool readWholeNumber(const char* text, int32_t low, int32_t high, int32_t* result);

// --- The option table (app/options.cpp) ------------------------------------------

// Reads argv: options anywhere, then the positional arguments. On usageError
// and badArgument the refusal is in the thread's report (the usage line as a
// console line for too few arguments).
CommandStatus parseCommandLine(int argc, char** argv, Request* request);

// Reads a client's options by their long names (dashes or underscores):
// "input", "depth" and "scale" as the positional arguments, every other
// one by its row. A flag is given by a flag value; an option whose value is
// a list takes its elements. The refusals are the command line's.
CommandStatus readOptions(const std::vector<solidcast::Option>& options, Request* request);

// The long names of the table's rows (underscores for dashes) that a
// manifest item and a library call may give, with "depth" and "scale".
std::vector<std::string> requestOptionNames();

// Whether the option of that long name (underscores for dashes), or
// "input", names a file.
bool isPathOption(const std::string& name);

// One file the run writes: what it is, for messages, and where.
struct OutputPath {
    const char* role;  // "grid", "NRRD header", "preview"
    char path[4096];
};

// Every file the run will write, the grid first. A format that writes a
// companion file adds its path in outputPaths, and the two checks below
// cover it. Plain arrays: the checks run before memory is known to be there.
constexpr int kMaxOutputs = 8;
struct OutputList {
    int count = 0;
    OutputPath outputs[kMaxOutputs];
};
void outputPaths(const Request& request, OutputList* list);

// The file a path will name once written: the real path of its directory
// and its last component; the path as given when the directory is not there.
void destinationOf(const char* path, char* destination, size_t capacity);

// Before any work: false, with the error reported (status 2), when an
// output is the input file (same device and inode, whatever the spelling:
// ../, a symbolic or a hard link) or another output of the run, or when the
// NRRD header could not name the grid file.
bool outputNamesAreSound(const Request& request);

// Before the load: false, with the error reported (status 1), when an
// output cannot be written (checkOutputPath: its directory, or something
// other than a regular file in its place). Clears the outputs' stale
// temporaries, so that the free-space check counts their room.
bool outputsCanBeWritten(const Request& request);

// False, with the error reported, when the output of placement, bytes long,
// would not fit the free space of the disk that is to hold path. bytes 0:
// the length is not known beforehand (compressed formats), and the writer's
// own reservation is the check.
bool gridFitsOnDisk(const char* path, const Placement& placement, uint64_t bytes);

// False, with the message naming name and the estimate reported (status 1,
// too large), when what the dense output holds in memory while it is made
// (gridMemoryOf: a library call's array, a compressed or streamed output's
// slabs) would not fit the memory available, or its reservation the
// address space that ulimit -v leaves.
bool gridFitsInMemory(const char* name, const OutputRequest& output);

// The pipeline's stages up to the tree (app/pipeline.cpp), for tools and
// tests that take the tree itself: reads the model at path, scales it into
// the unit cube of the context's depth (fixedBox null) or takes it as it
// stands in fixedBox, and builds its tree under the context's rootNode.
// *placement receives the unit-cube grid with the model's units.
LoadStatus readPlaceAndBuild(Context* context, const char* path, const Box* fixedBox, Placement* placement);

struct ModelArrays;
struct ModelReport;

// What the run asks of the repair stage.
struct RepairRequest {
    RepairMode mode = RepairMode::off;
    bool countComponents = false;  // a report is written: count the components of a closed mesh too
};

// A model in memory: vertexCount points of three floats, triangleCount
// triangles of three 0-based vertex indices.
struct ModelArrays {
    const float* xyz = nullptr;
    const double* xyz64 = nullptr;  // or the points in double (then xyz is null)
    int64_t vertexCount = 0;
    const int64_t* corners = nullptr;
    int64_t triangleCount = 0;
};

// How a part of a library call's parts run is given: in memory or as a
// file, and the name it was given.
struct PartGiven {
    std::string path;                     // the file, or the arrays' name in messages
    const ModelArrays* arrays = nullptr;  // null: the file at path
    std::string name;                     // empty: a file's own naming; arrays "part_N"
};

// What the load found.
struct ModelReport {
    int64_t vertices = 0;
    int64_t triangles = 0;
    RepairReport repair;
};

// The repair's counts as the library's info gives them.
solidcast::Repair publicRepair(const RepairReport& report);

// The repair's counts and method as the JSON object --report writes (one
// line, no newline), and batch result lines carry.
std::string repairReportJson(const solidcast::Repair& report);

// Fills the (empty) lists from arrays and measures the box of every vertex,
// then warns as a file's reader does (no triangles, not closed; faulty as
// warnIfNotClosed takes it, closed what it returns). Refuses, naming path,
// counts beyond the lists' reach and indices beyond the vertices. With
// origin->exact, points in double are stored relative to the first
// (CoordinateOrigin), or to origin->point where it is given, floats as they are.
LoadStatus readModelArrays(int32_t threadCount, const char* path, const ModelArrays& arrays, VertexList* vertices,
                           TriangleList* triangles, Box* bounds, bool* faulty = nullptr, bool* closed = nullptr,
                           CoordinateOrigin* origin = nullptr);

// --- Grids in the model's units (app/placement.cpp) --------------------------

// Checks the placement options against each other and the positional
// arguments (depth given or null, scale flag given or null), sets the
// resolution from the depth where the depth means it, and reads the --like
// header. False, with the refusal reported (status 2).
bool finishPlacementRequest(const char* depthText, int32_t depth, const char* scaleText,
                            PlacementRequest* request);

// What the placement is before the model is read, for the formats'
// refusals to run on before the load: the counts and origin where the
// options fix them (--like, --bounds with a voxel size or a resolution),
// else one voxel a side (equal counts under --cube); the voxel size where
// given, else 1.
Placement knownRegion(const PlacementRequest& request);

// The voxels along a side of width w at voxel size h: ceil(w / h), at least
// 1, where a whole multiple of h within a relative 1e-9 gets no extra voxel.
// Beyond limit it gives limit + 1.
int64_t voxelsAlong(double width, double h, int64_t limit);

// The placement of the grid request asks for around a model whose vertices
// span model (in model units, as read): the region, its voxel size and
// origin, and the cube of 2^cubeDepth voxels that holds the whole model
// with the region's voxel boundaries on its own. *missesModel is set when
// the region lies apart from the model's box: its voxels are all empty and
// the cube is then a small one at the region. False, with a message naming
// path, when the grid or the model's cube would be wider than kMaxGridSide.
bool computePlacement(const char* path, const PlacementRequest& request, const Box& model, Placement* placement,
                      bool* missesModel, const double* reference = nullptr);

// The unit-cube grid of 2^depth voxels, with the model's units of the map
// that normalised the model into the cube (v -> (v - centre) * scale + 0.5).
Placement unitCubePlacementOf(int32_t depth, const UnitCubeMap& map);

// --- Grids larger than memory (app/passes.cpp) --------------------------------

// For the zarr and vdb outputs, from the model's surface (vertices in the
// cube's unit coordinates): false, with the message naming path and the
// estimate reported, when the octree of one slab (a row of chunks, or 128
// planes of an OpenVDB file) would not fit the memory available; otherwise
// passEnds receives the end row of each group of slabs to build and write
// one after another (empty: one tree, as always).
bool planPasses(const Context* context, const char* path, const VertexList& vertices, const TriangleList& triangles,
                const Placement& placement, const OutputRequest& output, std::vector<int32_t>* passEnds);

// Builds and writes every group of passEnds but the last (freeing each
// group's tree), then narrows the context's region and output to the last
// group, which the run builds and writes as a whole grid. False on failure,
// the error reported.
bool writeEarlierPasses(Context* context, const char* path, const VertexList& vertices, const TriangleList& triangles,
                        const Placement& placement, OutputRequest* output, const std::vector<int32_t>& passEnds,
                        double* phaseStart);
