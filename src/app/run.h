// The run driver's pieces: command line, grid parameters and the load stages.
#pragma once

#include <cstdint>

#include "grid/grid.h"
#include "mesh/mesh.h"

// What the command line asks for.
struct CommandLine {
    const char* inputPath = nullptr;
    int32_t depth = 0;
    bool scaleToFit = true;                  // false: take the coordinates as they stand
    const char* outputPath = "output.grid";  // -o, --output
    int32_t threadCount = 0;                 // --threads, -j; 0: every processor the process may use
    bool writeNrrd = false;                  // --nrrd: a detached header beside the grid
    const char* previewPath = nullptr;       // --preview: a PNG of slices and projections
    const OutputFormat* format = nullptr;    // --format, else by the -o path's extension
    VoxelFormat values;                      // --type, --round; binvox: --threshold
    bool compress = false;                   // --compress: nrrd, nii and vti compressed
};

// Outcome of reading the command line.
enum class CommandStatus { run, help, version, usageError, badArgument };

constexpr int32_t kMinDepth = 2;
constexpr int32_t kMaxDepth = 12;

extern const char* const kUsageLine;
extern const char* const kManual;     // --help: usage, options, file format, statuses
extern const char* const kVersion;    // --version

// Reads argv: options anywhere, then the positional arguments. On usageError
// and badArgument a message has been printed (the usage line on stdout for
// too few arguments, an error line on stderr otherwise).
CommandStatus parseCommandLine(int argc, char** argv, CommandLine* command);

// False, with the message printed, when bytes (the output of the current
// gridSize) would not fit the free space of the disk that is to hold path.
bool gridFitsOnDisk(const char* path, uint64_t bytes);

// Sets leafLevel, gridSize and planeSize from the depth.
void setGridParameters(int32_t depth);

// Reads, normalises and inserts the model at path into the tree under
// rootNode; fixedBox null means measure the model and scale it to fit.
LoadStatus loadMesh(const char* path, const Box* fixedBox);
