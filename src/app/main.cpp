// solidcast: a closed triangle mesh in, the filled fraction of every voxel out.
#include <cstdio>

#include "grid/grid.h"
#include "octree/octree.h"
#include "app/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    CommandLine command;
    switch (parseCommandLine(argc, argv, &command)) {
        case CommandStatus::help: printf("%s", kManual); return 0;
        case CommandStatus::version: printf("%s", kVersion); return 0;
        case CommandStatus::usageError: return 2;
        case CommandStatus::badArgument: return 2;
        case CommandStatus::run: break;
    }
    // An output that would replace the input or another output: nothing is done.
    if (!outputNamesAreSound(command)) return 2;
    setOutputSync(command.syncOutput);
    setGridParameters(command.depth);
    threadCount = command.threadCount > 0 ? command.threadCount : processorsAvailable();
    printf("grid resolution = %d^3\n", gridSize);
    // Refused before any work rather than after minutes of it.
    if (!outputsCanBeWritten(command) || !gridFitsOnDisk(command.outputPath)) return 1;

    NodeRef rootRef;
    rootNode = allocateNode(&rootRef);
    if (poolsExhausted) {
        fprintf(stderr, "solidcast: error: out of memory (the octree's first blocks)\n");
        return 1;
    }

    // load -> normalise -> build, then synthesise -> write.
    const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    LoadStatus loaded = loadMesh(command.inputPath, command.scaleToFit ? nullptr : &unitBox);
    // A model that did not load gives no grid: an older one stays as it was,
    // rather than a grid of zeros that looks like a result.
    if (loaded != LoadStatus::ok) return 1;
    bool written = writeGridFile(command.outputPath);
    // The header and the preview describe the grid just written.
    bool companions = true;
    if (written && command.writeNrrd) companions = writeNrrdHeader(command.outputPath);
    if (written && command.previewPath != nullptr) {
        companions = writePreview(command.outputPath, command.previewPath) && companions;
    }
    return written && companions ? 0 : 1;
}
