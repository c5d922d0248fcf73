// solidcast: a closed triangle mesh in, the filled fraction of every voxel out.
#include <cstdio>
#include <cstring>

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
    setGridParameters(command.depth);
    threadCount = command.threadCount > 0 ? command.threadCount : processorsAvailable();

    // What is written, where, and how it lies in the model's space.
    OutputRequest output;
    output.path = command.outputPath;
    output.format = command.format;
    output.values = command.values;
    output.compress = command.compress;
    output.placement = unitCubePlacement(command.depth);
    const std::string refusal = outputRefusal(output);
    if (!refusal.empty()) {
        fprintf(stderr, "solidcast: error: %s: %s\n", command.outputPath, refusal.c_str());
        return 2;
    }
    // With -o -, the data take standard output and the console lines stderr.
    const bool toStream = strcmp(command.outputPath, "-") == 0;
    if (toStream && (output.streamDescriptor = divertStandardOutput()) < 0) {
        fprintf(stderr, "solidcast: error: standard output cannot be written\n");
        return 1;
    }

    printf("grid resolution = %d^3\n", gridSize);
    // Refused before any work rather than after minutes of it.
    if (!toStream && !gridFitsOnDisk(command.outputPath, outputLength(output))) return 1;

    NodeRef rootRef;
    rootNode = allocateNode(&rootRef);
    if (poolsExhausted) {
        fprintf(stderr, "solidcast: error: out of memory (the octree's first blocks)\n");
        return 1;
    }

    // load -> normalise -> build, then synthesise -> write.
    const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    LoadStatus loaded = loadMesh(command.inputPath, command.scaleToFit ? nullptr : &unitBox);
    if (loaded == LoadStatus::outOfMemory) return 1;
    // The preview is gathered from the slabs as they are written.
    PreviewCanvas preview;
    bool companions = true;
    if (command.previewPath != nullptr) {
        if (beginPreview(&preview, output.placement.count, output.values)) {
            output.preview = &preview;
        } else {
            fprintf(stderr, "solidcast: error: %s: out of memory\n", command.previewPath);
            companions = false;
        }
    }
    // A model that failed to load leaves an empty tree: its grid is all zeros.
    bool written = writeOutput(output);
    // The header and the preview describe the grid just written.
    if (written && command.writeNrrd) {
        const int64_t byteSkip = strcmp(command.format->name, "grid") == 0 ? 12 : 0;
        companions = writeNrrdHeader(command.outputPath, output.placement, output.values, byteSkip) && companions;
    }
    if (written && output.preview != nullptr) {
        // The same file under another spelling of its path.
        if (!toStream && isSameFile(command.outputPath, command.previewPath)) {
            fprintf(stderr, "solidcast: error: %s: the preview would replace the grid file\n", command.previewPath);
            companions = false;
        } else {
            companions = writePreview(preview, command.previewPath) && companions;
        }
    }
    endPreview(&preview);
    return loaded == LoadStatus::ok && written && companions ? 0 : 1;
}
