// The run driver's pieces: command line, grid parameters and the load stages.
#pragma once

#include <cstdint>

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
    bool syncOutput = false;                 // --sync: the grid on disk before it replaces the old one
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
void outputPaths(const CommandLine& command, OutputList* list);

// Before any work: false, with the message printed (status 2), when an
// output is the input file (same device and inode, whatever the spelling:
// ../, a symbolic or a hard link) or another output of the run, or when the
// NRRD header could not name the grid file.
bool outputNamesAreSound(const CommandLine& command);

// Before the load: false, with the message printed (status 1), when an
// output cannot be written (checkOutputPath: its directory, or something
// other than a regular file in its place). Clears the outputs' stale
// temporaries, so that the free-space check counts their room.
bool outputsCanBeWritten(const CommandLine& command);

// False, with the message printed, when the grid file of the current
// gridSize would not fit the free space of the disk that is to hold path.
bool gridFitsOnDisk(const char* path);

// Sets leafLevel, gridSize and planeSize from the depth.
void setGridParameters(int32_t depth);

// Reads, normalises and inserts the model at path into the tree under
// rootNode; fixedBox null means measure the model and scale it to fit.
LoadStatus loadMesh(const char* path, const Box* fixedBox);
