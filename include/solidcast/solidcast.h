// SPDX-License-Identifier: Apache-2.0
// solidcast as a library: a closed triangle mesh in, the filled fraction of
// every voxel out. The command line, its batch mode and the Python module
// are clients of this header, the library's only public one.
//
// Contracts that hold for every call below:
// - Threads: every call owns its tree, pools and grid parameters, so calls
//   may run at once on different threads of a process. A call starts and
//   ends its own worker threads (Options::threads of them) and leaves none
//   running. Only reading standard input ("-") is one per process at a time.
// - Memory: arguments are only read, and only during the call; nothing the
//   caller passes is kept. What a call returns is the caller's: a Result's
//   strings and vectors as values, its grid's data until freeGrid.
// - Errors: a call reports failure in its Result (status, code, message);
//   it prints nothing, throws nothing of its own and never exits the process.
//   Memory that runs out for the tree, the lists or the grid is a failed
//   Result (outOfMemory); std::bad_alloc may still escape where the C++
//   library's own strings and vectors (the options, the Result) find none.
// - Files: every file written is complete or not there (a temporary renamed
//   into place); one killed or interrupted leaves the older file as it was.
// - Signals: the first call that writes a file sets handlers for SIGINT,
//   SIGTERM and SIGHUP (those not ignored) that delete the temporaries and
//   raise the signal again; they stay after the call. A call that maps a file
//   sets a SIGBUS handler (a file truncated while read), which passes other
//   faults on to the handler before it.
#pragma once

// The library's version, as `solidcast --version` prints it.
#define SOLIDCAST_VERSION_MAJOR 0
#define SOLIDCAST_VERSION_MINOR 1
#define SOLIDCAST_VERSION_PATCH 0
#define SOLIDCAST_VERSION_STRING "0.1.0"
// MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in #if.
#define SOLIDCAST_VERSION (SOLIDCAST_VERSION_MAJOR * 10000 + SOLIDCAST_VERSION_MINOR * 100 + SOLIDCAST_VERSION_PATCH)

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace solidcast {

// --- Options -------------------------------------------------------------------

// The grid and its values: the command line's options, by their long names.
// Exactly one of depth, voxelSize, resolution and like sets the voxel size;
// depth alone is the unit-cube grid of 2^depth voxels a side.
struct Options {
    int depth = 0;                   // 2 to 12; 0: not given
    bool scale = true;               // depth alone: false takes the coordinates as they stand (scale flag 0)
    std::vector<double> voxelSize;   // --voxel-size: one value, or HX, HY, HZ (model units)
    int resolution = 0;              // --resolution: voxels along the region's longest side; 0: not given
    std::vector<double> bounds;      // --bounds: XMIN, YMIN, ZMIN, XMAX, YMAX, ZMAX; empty: the model's box
    int padding = 0;                 // --padding: empty voxels around the model's box; 0: none
    std::string like;                // --like: take the grid of this image header
    bool cube = false;               // --cube: the region a cube around the model's box
    std::string type = "u8";         // --type: u8, u16 or f32; half for a vdb output (which takes f32 by default)
    std::string round = "truncate";  // --round: truncate or nearest
    int threads = 0;                 // -j: 0 is every processor the process may use (affinity and CPU quota)
    std::string repair = "auto";     // --repair: auto mends a mesh that is not closed; off takes it as it is
};

// A file to write the grid to, in any format of the writer table.
struct Output {
    std::string path;          // a file ("-", standard output, is the command line's alone)
    std::string format;        // --format: grid, raw, npy, nrrd, nii, nii.gz, mha, mhd, vti, binvox, zarr, vdb
                               // or ome.zarr;
                               // empty: by path
    bool compress = false;     // --compress
    double threshold = 0.0;    // --threshold (binvox); 0: the default 0.5
    bool nrrd = false;         // --nrrd: a detached header beside a grid or raw file
    std::string preview;       // --preview: a PNG of the grid; empty: none
    int chunk = 128;           // --chunk (zarr): chunks of 4 to 512 voxels a side
    std::string codec;         // --codec: zstd or blosc (zarr), blosc or none (vdb); empty: the format's first
    int regionIndex = 0;       // --region I/N (zarr): only the I-th (from 0) of N slabs of chunk rows along z,
    int regionTotal = 1;       // so that separate calls fill one store; 0/1: the whole store
    std::string memory;        // --memory (zarr, vdb): bytes the octree may take, a number with K, M, G or T
                               // or none; larger grids are built in groups of slabs; empty: what is available
    int levels = 0;            // --levels K (ome.zarr): levels 0 to K; 0: down to 64 voxels along the longest side
};

// Any option of the command line by its long name, as the Python module and
// manifests give them: one value each, read by the command line's own table.
struct OptionValue {
    enum class Kind { text, number, flag, list } kind = Kind::text;
    std::string text;                   // the value as written (a path, a number's digits); a list: its
                                        // elements' texts joined by commas; a flag: empty
    std::vector<OptionValue> elements;  // list
};

// Builders of values: a text, a whole number, a number (printed to read
// back to the same double), a flag (the option given alone), a list of numbers.
OptionValue textValue(const std::string& text);
OptionValue wholeValue(long long value);
OptionValue numberValue(double value);
OptionValue flagValue();
OptionValue listValue(const std::vector<double>& values);

struct Option {
    std::string name;   // "voxel_size" or "voxel-size"; "depth" and "scale" are the positional arguments
    OptionValue value;
};

// The names voxeliseFile and voxeliseMesh take in options: every option of
// the command line but --help, --version and the batch's own (underscores
// for dashes), and "depth" and "scale".
std::vector<std::string> optionNames();

// A mesh in memory, closed and wound counter-clockwise seen from outside.
// The arrays stay the caller's and are copied during the call. With a count
// above 0, the triangles and one of vertices and vertices64 must be given
// (vertices64 is taken when both are); with a count of 0 they may be null.
// At most 2^31 - 1 vertices and as many triangles; a vertex that is not
// finite or an index outside [0, vertexCount) refuses the mesh (meshRefused);
// an open mesh is mended as --repair says (auto by default), or voxelised
// with a warning.
struct Mesh {
    const float* vertices = nullptr;    // 3 * vertexCount floats: x, y, z of each vertex
    int64_t vertexCount = 0;
    const int64_t* triangles = nullptr;  // 3 * triangleCount 0-based vertex indices, three a triangle
    int64_t triangleCount = 0;
    // Or the vertices in double (vertices then null): in the model's units
    // read as a file's decimals are, relative to the first vertex, so that
    // the grid is a file's of the same coordinates byte for byte; in the
    // unit-cube forms each rounded to float first.
    const double* vertices64 = nullptr;
};

// One part of several in one grid (voxeliseParts): a mesh file, as --add
// takes one, or a mesh in memory, as voxeliseMesh takes one. A part in
// memory is checked, mended and placed as a file's part is: the same grid
// as the same mesh written to a file and added.
struct PartInput {
    std::string path;  // a mesh file; empty: mesh
    Mesh mesh;         // with path empty
    std::string name;  // its name; empty: a file's own (its parts', else the file name), a mesh's "part_N",
                       // N its number
};

// --- Results -------------------------------------------------------------------

// ok; refused: the input or the options are at fault, and trying again cannot
// help; failed: a cause that may pass (memory, disk).
enum class Status { ok, refused, failed };

// What the repair found and did; counts are of the mesh as read. A closed
// mesh is not touched: method "exact" and zeros but for the components.
struct Repair {
    int64_t components = 0;             // patches of faces joined by their edges
    int64_t closedComponents = 0;       // of them, closed as read
    int64_t verticesWelded = 0;         // corners at the exact place of an earlier one
    int64_t facesRepeated = 0;          // copies of a face dropped (opposite pairs included)
    int64_t facesOpposite = 0;          // faces dropped as a pair with the same corners in opposite turns
    int64_t facesDegenerate = 0;        // faces dropped for a repeated corner
    int64_t facesFlipped = 0;           // faces turned round
    int64_t holesFilled = 0;            // boundary loops capped
    double holeArea = 0.0;              // the caps' area, model units squared
    int64_t openEdgesLeft = 0;          // edges of one face after the repair
    int64_t overlappingComponents = 0;  // closed components overlapping another's inside
    int64_t uncertainVoxels = 0;        // voxels whose value is an estimate
    int64_t emptySheets = 0;            // open sheets that enclose nothing: the grid is empty there
    std::string method = "exact";       // exact, repaired or winding
};

// What a refused or failed run was stopped by; none for a run that ended ok.
enum class ErrorCode {
    none,
    badOption,        // an option, its value or their combination (the command line's status 2)
    badOutput,        // an output that would replace the input or another output, or a format that cannot hold the grid
    cannotReadInput,  // the mesh file cannot be opened or read
    meshRefused,      // the input is no mesh the readers take, or not one that can be voxelised
    templateRefused,  // the --like header cannot be read or its grid matched
    tooLarge,         // the grid, or the tree of one of its slabs, is beyond the limits
    outOfMemory,
    noSpace,          // the output's disk has not the room the grid needs
    cannotWrite,      // an output cannot be written
    interrupted,
};

// The phases' seconds, as the console lines print them (0 for a phase not run).
struct Timings {
    double load = 0.0;       // reading the mesh
    double normalise = 0.0;  // scaling or placing it
    double build = 0.0;      // the tree and its coefficients (the sum over passes)
    double write = 0.0;      // synthesis and the grid file
};

// One of several parts in one grid: its channel (or label) is number - 1.
struct Part {
    int32_t number = 0;    // 1, 2, ... in channel order
    std::string name;      // the material's or object's, else the file's
    std::string source;    // the file it came from
    double volume = 0.0;   // its own, before what later parts hold; model units cubed
    Repair repair;         // what the repair did within it (Info::repair holds all parts' together)
};

// Where the grid lies and what was read.
struct Info {
    int64_t dims[3] = {0, 0, 0};           // NX, NY, NZ
    double origin[3] = {0, 0, 0};          // the lowest corner of voxel (0, 0, 0), model units ("corner")
    double centre[3] = {0, 0, 0};          // the centre of voxel (0, 0, 0), what image headers call their origin
    double voxelSize[3] = {0, 0, 0};       // model units
    double volume = 0.0;                   // of the solid, model units (0 for a region apart from the model)
    int64_t triangles = 0;
    int64_t vertices = 0;
    std::vector<std::string> warnings;     // the run's warnings, without "solidcast: warning: "
    Repair repair;                         // what the repair did (--repair)
    int64_t inputBytes = 0;                // of the mesh file read
    int64_t outputBytes = 0;               // of the grid file written
    Timings seconds;
    std::vector<Part> parts;               // several parts (--add, --parts, --labels); empty for one solid
};

// A grid in memory: NX * NY * NZ values, voxel (x, y, z) at x + y NX + z NX NY.
// bytes = NX * NY * NZ * valueBytes; data is null only when the call made no
// grid (it failed, or wrote a file instead).
struct Grid {
    void* data = nullptr;   // the caller's; freeGrid lets go of it (not free or delete)
    size_t bytes = 0;
    int valueBytes = 1;     // 1 (u8), 2 (u16, little-endian) or 4 (f32)
    std::string type;       // "u8", "u16" or "f32"
    int channels = 1;       // several parts (or labels with their share): whole grids one after another
    std::vector<std::string> partNames;  // the parts' names, in order; empty for one solid
};

struct Result {
    Status status = Status::failed;
    ErrorCode code = ErrorCode::none;
    int exitStatus = 1;      // what the command line would return: 0, 1 or 2
    std::string message;     // refused or failed: the tool's error lines, without "solidcast: error: "
    Info info;
    Grid grid;               // calls without an Output
};

// --- Voxelising ----------------------------------------------------------------

// Reads the mesh file at path (OBJ, STL, PLY, OFF, glTF or 3MF; "-" is
// standard input) and voxelises it: into result.grid when output is null,
// else into the output's file (output may be null; its path may not be "-").
// The grid is the command line's with the same options, bit for bit, and the
// same for every thread count. An option the command line refuses is
// refused here (badOption, exitStatus 2).
Result voxeliseFile(const std::string& path, const Options& options, const Output* output = nullptr);

// The same for a mesh in memory, named name in messages. A null array with a
// count above 0 is refused (badOption) before any work.
Result voxeliseMesh(const Mesh& mesh, const Options& options, const Output* output = nullptr,
                    const std::string& name = "<arrays>");

// The same with the options by name (optionNames); with "output" among them
// the grid is written there, else kept in result.grid. An unknown name is
// refused (badOption).
Result voxeliseFile(const std::string& path, const std::vector<Option>& options);
Result voxeliseMesh(const Mesh& mesh, const std::vector<Option>& options, const std::string& name = "<arrays>");

// Several parts in one grid, in channel order: each part of the list (the
// first split by the "parts" option when it is a file), then the "add"
// option's files; the options are voxeliseFile's. Always a parts run:
// info.parts lists every part and the grid holds a channel a part (or the
// labels), even for a list of one. A mesh's messages name it as name:
// part N (NAME); a mesh whose arrays are null with counts above 0, an empty
// list or a name holding a NUL byte is refused (badOption) before any work.
Result voxeliseParts(const std::vector<PartInput>& parts, const std::vector<Option>& options,
                     const std::string& name = "<arrays>");
Result voxeliseParts(const std::vector<PartInput>& parts, const Options& options, const Output* output = nullptr);

// Frees a grid's values; the grid is empty afterwards. grid may hold no
// values (a failed call's, or one freed already); it must not be null.
void freeGrid(Grid* grid);

// The names of the writer table's formats, in the table's order.
std::vector<std::string> formatNames();

// --- Batch items -----------------------------------------------------------------

// Runs one line of a batch manifest ({"input": ..., "output": ..., options})
// as solidcast --batch does, on threads threads (0: one), and returns its
// result line, a JSON object without a line end; a line that is no item
// gives a result line too ("refused"). An item whose outputs exist is skipped.
std::string runManifestItem(const std::string& line, int threads = 0);

// --- The command line ----------------------------------------------------------

// Runs one command line of the tool (argv as main has it: argc entries, then
// a null), printing its console lines on stdout and its messages on stderr;
// returns its exit status. --batch FILE runs a manifest (docs/batch.md). The
// one call here that prints; with -o - it takes standard output for the data.
int runCommandLine(int argc, char** argv);

}  // namespace solidcast
