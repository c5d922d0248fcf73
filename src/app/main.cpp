// solidcast: a closed triangle mesh in, the filled fraction of every voxel out.
#include <cstdio>
#include <cstring>

#include "grid/grid.h"
#include "octree/octree.h"
#include "app/run.h"
#include "platform/platform.h"

namespace {

// False, with the message printed, when the format cannot take the grid.
bool checkOutput(const OutputRequest& output) {
    const std::string refusal = outputRefusal(output);
    if (refusal.empty()) return true;
    fprintf(stderr, "solidcast: error: %s: %s\n", output.path, refusal.c_str());
    return false;
}

int run(Context* context, const CommandLine& command) {
    // What is written and where; the placement follows.
    OutputRequest output;
    output.path = command.outputPath;
    output.format = command.format;
    output.values = command.values;
    output.compress = command.compress;
    // A grid in the model's units is sized once the model is read (loadMesh).
    const PlacementRequest* request = command.placement.given ? &command.placement : nullptr;
    Placement placement = unitCubePlacement(request == nullptr ? command.depth : kMinDepth);
    output.placement = placement;
    if (!checkOutput(output)) return 2;
    // With -o -, the data take standard output and the console lines stderr.
    const bool toStream = strcmp(command.outputPath, "-") == 0;
    if (toStream && (output.streamDescriptor = divertStandardOutput()) < 0) {
        fprintf(stderr, "solidcast: error: standard output cannot be written\n");
        return 1;
    }
    if (request == nullptr) {
        setGridParameters(context, command.depth);
        printf("grid resolution = %d^3\n", context->gridSize);
    }
    // Refused before any work rather than after minutes of it; the outputs'
    // stale temporaries go first, so that their room counts as free.
    if (!outputsCanBeWritten(command)) return 1;
    if (request == nullptr && !toStream && !gridFitsOnDisk(command.outputPath, placement, outputLength(output))) {
        return 1;
    }

    NodeRef rootRef;
    context->rootNode = allocateNode(context, &rootRef);
    if (context->poolsExhausted) {
        fprintf(stderr, "solidcast: error: out of memory (the octree's first blocks)\n");
        return 1;
    }

    // load -> normalise -> build, then synthesise -> write.
    const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    LoadStatus loaded = loadMesh(context, command.inputPath, command.scaleToFit ? nullptr : &unitBox, &placement, request,
                                 toStream ? nullptr : &output);
    if (loaded == LoadStatus::notPlaced) return 2;
    // A model that did not load gives no grid: an older one stays as it was,
    // rather than a grid of zeros that looks like a result.
    if (loaded != LoadStatus::ok) return 1;
    output.placement = placement;
    // binvox takes only cubes of equal voxels, known now.
    if (!checkOutput(output)) return 2;
    // The preview is gathered from the slabs as they are written.
    PreviewCanvas preview;
    bool companions = true;
    if (command.previewPath != nullptr) {
        if (beginPreview(&preview, placement.count, output.values)) {
            output.preview = &preview;
        } else {
            fprintf(stderr, "solidcast: error: %s: out of memory\n", command.previewPath);
            companions = false;
        }
    }
    bool written = writeOutput(context, output);
    // The header and the preview describe the grid just written.
    if (written && command.writeNrrd) {
        const int64_t byteSkip = strcmp(command.format->name, "grid") == 0 ? 12 : 0;
        companions = writeNrrdHeader(command.outputPath, placement, output.values, byteSkip) && companions;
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
    return written && companions ? 0 : 1;
}

}  // namespace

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
    Context* context = createContext(command.threadCount > 0 ? command.threadCount : processorsAvailable());
    if (context == nullptr) {
        fprintf(stderr, "solidcast: error: out of memory (the octree's first blocks)\n");
        return 1;
    }
    context->progress.enabled = true;
    const int status = run(context, command);
    freeContext(context);
    return status;
}
