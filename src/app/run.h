// The run driver's pieces: command line, grid parameters and the load stages.
#pragma once

#include <cstdint>

#include "mesh/mesh.h"

// What the command line asks for.
struct CommandLine {
    const char* inputPath = nullptr;
    int32_t depth = 0;
    bool scaleToFit = true;  // false: take the coordinates as they stand
};

// Outcome of reading the command line.
enum class CommandStatus { run, help, usageError, badDepth };

constexpr int32_t kMinDepth = 2;
constexpr int32_t kMaxDepth = 10;

extern const char* const kUsageLine;

// Reads argv; on badDepth an error line has been printed to stderr.
CommandStatus parseCommandLine(int argc, char** argv, CommandLine* command);

// Sets leafLevel, gridSize and planeSize from the depth.
void setGridParameters(int32_t depth);

// Reads, normalises and inserts the model at path into the tree under
// rootNode; fixedBox null means measure the model and scale it to fit.
LoadStatus loadMesh(const char* path, const Box* fixedBox);
