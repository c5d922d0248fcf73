// The library behind include/solidcast/solidcast.h: one voxelisation in its
// own context, from the command line's record of what is asked. The calls
// of the header turn their options into the words of a command line, so
// that every check, message and byte is the command line's own.
#include "solidcast/solidcast.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/batch.h"
#include "app/library.h"
#include "app/run.h"
#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/platform.h"

namespace {

// False, with the message printed, when the format cannot take the grid.
bool checkOutput(const OutputRequest& output) {
    const std::string refusal = outputRefusal(output);
    if (refusal.empty()) return true;
    fprintf(consoleMessages(), "solidcast: error: %s: %s\n", output.path, refusal.c_str());
    return false;
}

// The grid of the context synthesised into memory of the values' type.
bool synthesiseIntoMemory(Context* context, const CommandLine& command, const Placement& placement,
                          solidcast::Grid* grid) {
    const int32_t size = valueBytes(command.values.type);
    const size_t bytes = static_cast<size_t>(voxelCount(placement)) * static_cast<size_t>(size);
    // Every voxel of the region is written once: no clearing needed.
    void* data = malloc(bytes > 0 ? bytes : 1);
    if (data == nullptr) {
        fprintf(consoleMessages(), "solidcast: error: out of memory (a grid of %llu bytes)\n",
                static_cast<unsigned long long>(bytes));
        return false;
    }
    synthesiseGrid(context, static_cast<unsigned char*>(data), command.values, SlabSink{});
    grid->data = data;
    grid->bytes = bytes;
    grid->valueBytes = size;
    grid->type = command.values.type == ValueType::u16 ? "u16" : command.values.type == ValueType::f32 ? "f32" : "u8";
    return true;
}

// The run of one parsed command line in a fresh context: load -> normalise
// -> build, then synthesise -> write (or keep in memory). Returns the exit
// status and sets run->status.
int runInContext(Context* context, const CommandLine& command, RunRequest* run) {
    using solidcast::Status;
    run->status = Status::refused;
    const bool inMemory = run->inMemory;
    // What is written and where; the placement follows.
    OutputRequest output;
    output.path = command.outputPath;
    output.format = command.format;
    output.values = command.values;
    output.compress = command.compress;
    output.chunk = command.chunk;
    output.codec = command.codec;
    output.regionIndex = command.regionIndex;
    output.regionTotal = command.regionTotal;
    output.memoryLimit = command.memoryLimit;
    // A grid in the model's units is sized once the model is read (loadMesh).
    const PlacementRequest* request = command.placement.given ? &command.placement : nullptr;
    Placement placement = unitCubePlacement(request == nullptr ? command.depth : kMinDepth);
    output.placement = placement;
    if (!inMemory && !checkOutput(output)) return 2;
    // With -o -, the data take standard output and the console lines stderr.
    const bool toStream = !inMemory && strcmp(command.outputPath, "-") == 0;
    if (toStream && (output.streamDescriptor = divertStandardOutput()) < 0) {
        fprintf(consoleMessages(), "solidcast: error: standard output cannot be written\n");
        run->status = Status::failed;
        return 1;
    }
    if (request == nullptr) {
        setGridParameters(context, command.depth);
        fprintf(consoleLines(), "grid resolution = %d^3\n", context->gridSize);
    }
    // Refused before any work rather than after minutes of it; the outputs'
    // stale temporaries go first, so that their room counts as free.
    if (!inMemory && !outputsCanBeWritten(command)) return 1;
    // The chunked and sparse formats take room that follows the surface, not the grid.
    const bool dense = command.format->encoding != Encoding::cells;
    if (!inMemory && request == nullptr && !toStream && dense &&
        !gridFitsOnDisk(command.outputPath, placement, outputLength(output))) {
        run->status = Status::failed;
        return 1;
    }

    NodeRef rootRef;
    context->rootNode = allocateNode(context, &rootRef);
    if (context->poolsExhausted) {
        fprintf(consoleMessages(), "solidcast: error: out of memory (the octree's first blocks)\n");
        run->status = Status::failed;
        return 1;
    }

    // Where the surface does not pass, a closed model's grid is exactly
    // empty or full; the unit-cube grid of truncated bytes keeps the values
    // of the tool's own form, as the grid file always had them.
    context->wholeUncrossed =
        request != nullptr || command.values.type != ValueType::u8 || command.values.rounding != Rounding::truncate;

    // load -> normalise -> build, then synthesise -> write.
    const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    LoadStatus loaded = loadMesh(context, command.inputPath, command.scaleToFit ? nullptr : &unitBox, &placement,
                                 request, toStream || inMemory ? nullptr : &output, run->arrays, &run->model);
    if (loaded == LoadStatus::notPlaced) return 2;
    // A model that did not load gives no grid: an older one stays as it was,
    // rather than a grid of zeros that looks like a result.
    if (loaded == LoadStatus::outOfMemory) run->status = Status::failed;
    if (loaded != LoadStatus::ok) return 1;
    run->placement = placement;
    run->meshVolume = context->meshVolume;
    run->status = Status::failed;
    if (inMemory) {
        if (!synthesiseIntoMemory(context, command, placement, &run->grid)) return 1;
        run->status = Status::ok;
        return 0;
    }
    output.placement = placement;
    // binvox takes only cubes of equal voxels, known now.
    if (!checkOutput(output)) {
        run->status = Status::refused;
        return 2;
    }
    // The preview is gathered from the slabs as they are written.
    PreviewCanvas preview;
    bool companions = true;
    if (command.previewPath != nullptr) {
        if (beginPreview(&preview, placement.count, output.values)) {
            output.preview = &preview;
        } else {
            fprintf(consoleMessages(), "solidcast: error: %s: out of memory\n", command.previewPath);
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
            fprintf(consoleMessages(), "solidcast: error: %s: the preview would replace the grid file\n",
                    command.previewPath);
            companions = false;
        } else {
            companions = writePreview(preview, command.previewPath) && companions;
        }
    }
    endPreview(&preview);
    if (!(written && companions)) return 1;
    run->status = Status::ok;
    return 0;
}

// The words of a number that the command line reads back to the same double.
std::string numberWord(double value) {
    char text[40];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string numbersWord(const std::vector<double>& values) {
    std::string word;
    for (double value : values) word += (word.empty() ? "" : ",") + numberWord(value);
    return word;
}

// The command line that asks what options and output ask.
std::vector<std::string> commandWords(const std::string& input, const solidcast::Options& options,
                                      const solidcast::Output* output) {
    std::vector<std::string> words = {"solidcast", input};
    if (options.depth != 0) words.push_back(std::to_string(options.depth));
    if (!options.scale) words.push_back("0");
    if (!options.voxelSize.empty()) words.push_back("--voxel-size=" + numbersWord(options.voxelSize));
    if (options.resolution != 0) words.push_back("--resolution=" + std::to_string(options.resolution));
    if (!options.bounds.empty()) words.push_back("--bounds=" + numbersWord(options.bounds));
    if (options.padding != 0) words.push_back("--padding=" + std::to_string(options.padding));
    if (!options.like.empty()) words.push_back("--like=" + options.like);
    if (options.type != "u8") words.push_back("--type=" + options.type);
    if (options.round != "truncate") words.push_back("--round=" + options.round);
    if (options.threads != 0) words.push_back("--threads=" + std::to_string(options.threads));
    if (output != nullptr) {
        words.push_back("--output=" + output->path);
        if (!output->format.empty()) words.push_back("--format=" + output->format);
        if (output->compress) words.push_back("--compress");
        if (output->threshold != 0.0) words.push_back("--threshold=" + numberWord(output->threshold));
        if (output->nrrd) words.push_back("--nrrd");
        if (!output->preview.empty()) words.push_back("--preview=" + output->preview);
        // Given only when asked for, so that the command line refuses them for other formats.
        if (output->chunk != 128) words.push_back("--chunk=" + std::to_string(output->chunk));
        if (!output->codec.empty()) words.push_back("--codec=" + output->codec);
        if (output->regionIndex != 0 || output->regionTotal != 1) {
            words.push_back("--region=" + std::to_string(output->regionIndex) + "/" +
                            std::to_string(output->regionTotal));
        }
        if (!output->memory.empty()) words.push_back("--memory=" + output->memory);
    }
    return words;
}

// Lets go of the text a memory stream gathered.
struct CapturedText {
    char* text = nullptr;
    size_t length = 0;
    FILE* stream = nullptr;
};

void openCapture(CapturedText* captured) {
    captured->stream = open_memstream(&captured->text, &captured->length);
}

std::string closeCapture(CapturedText* captured) {
    if (captured->stream != nullptr) fclose(captured->stream);
    std::string text = captured->text != nullptr ? std::string(captured->text, captured->length) : std::string();
    free(captured->text);
    return text;
}

// The messages' errors into message and warnings into the list, each
// without its prefix; a failed open says so on the console lines.
void sortMessages(const std::string& messages, const std::string& lines, solidcast::Result* result) {
    const std::string errorPrefix = "solidcast: error: ", warningPrefix = "solidcast: warning: ";
    for (size_t begin = 0; begin < messages.size();) {
        size_t end = messages.find('\n', begin);
        if (end == std::string::npos) end = messages.size();
        const std::string line = messages.substr(begin, end - begin);
        if (line.compare(0, errorPrefix.size(), errorPrefix) == 0) {
            result->message += (result->message.empty() ? "" : "\n") + line.substr(errorPrefix.size());
        } else if (line.compare(0, warningPrefix.size(), warningPrefix) == 0) {
            result->info.warnings.push_back(line.substr(warningPrefix.size()));
        } else if (!line.empty()) {
            result->message += (result->message.empty() ? "" : "\n") + line;
        }
        begin = end + 1;
    }
    if (result->message.empty() && result->status != solidcast::Status::ok) {
        // "ERROR: Failed to open file ..." and the usage line go to the console.
        for (const char* marker : {"ERROR: ", "usage: "}) {
            const size_t at = lines.find(marker);
            if (at == std::string::npos) continue;
            const size_t end = lines.find('\n', at);
            result->message = lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
            break;
        }
    }
}

}  // namespace

solidcast::Result runCaptured(const std::vector<std::string>& words, const ModelArrays* arrays, bool inMemory,
                              Context* context) {
    solidcast::Result result;
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    CapturedText lines, messages;
    openCapture(&lines);
    openCapture(&messages);
    if (lines.stream == nullptr || messages.stream == nullptr) {
        closeCapture(&lines);
        closeCapture(&messages);
        result.message = "out of memory (the run's messages)";
        return result;
    }
    const ConsoleStreams saved = redirectConsole(ConsoleStreams{lines.stream, messages.stream});
    RunRequest run;
    run.arrays = arrays;
    run.inMemory = inMemory;
    run.context = context;
    result.exitStatus = runWords(static_cast<int>(words.size()), argv.data(), &run);
    redirectConsole(saved);
    result.status = run.status;
    const std::string lineText = closeCapture(&lines), messageText = closeCapture(&messages);
    sortMessages(messageText, lineText, &result);
    solidcast::Info& info = result.info;
    info.triangles = run.model.triangles;
    info.vertices = run.model.vertices;
    if (result.status == solidcast::Status::ok) {
        const Placement& p = run.placement;
        double cell = 1.0;
        for (int axis = 0; axis < 3; ++axis) {
            info.dims[axis] = p.count[axis];
            info.origin[axis] = p.origin[axis];
            info.voxelSize[axis] = p.voxelSize[axis];
            cell *= p.voxelSize[axis] * static_cast<double>(int64_t{1} << p.cubeDepth);
        }
        // meshVolume is the fraction of the cube the tree was built in.
        info.volume = static_cast<double>(run.meshVolume) * cell;
    }
    result.grid = run.grid;
    return result;
}

int runWords(int argc, char** argv, RunRequest* run) {
    CommandLine command;
    switch (parseCommandLine(argc, argv, &command)) {
        case CommandStatus::help: fprintf(consoleLines(), "%s", kManual); run->status = solidcast::Status::ok; return 0;
        case CommandStatus::version: fprintf(consoleLines(), "%s", kVersion); run->status = solidcast::Status::ok; return 0;
        case CommandStatus::usageError: return 2;
        case CommandStatus::badArgument: return 2;
        case CommandStatus::run: break;
    }
    if (!run->inMemory) {
        // An output that would replace the input or another output: nothing is done.
        if (!outputNamesAreSound(command)) return 2;
        setOutputSync(command.syncOutput);
    }
    const int32_t threads = command.threadCount > 0 ? command.threadCount : processorsAvailable();
    Context* context = run->context;
    if (context != nullptr) {
        resetContext(context, threads);
    } else {
        context = createContext(threads);
    }
    if (context == nullptr) {
        fprintf(consoleMessages(), "solidcast: error: out of memory (the octree's first blocks)\n");
        run->status = solidcast::Status::failed;
        return 1;
    }
    context->progress.enabled = run->showProgress;
    const int status = runInContext(context, command, run);
    if (context != run->context) freeContext(context);
    return status;
}

namespace solidcast {

int runCommandLine(int argc, char** argv) {
    if (isBatchCommand(argc, argv)) return runBatch(argc, argv);
    RunRequest run;
    run.showProgress = true;
    return runWords(argc, argv, &run);
}

Result voxeliseFile(const std::string& path, const Options& options, const Output* output) {
    if (output != nullptr && output->path == "-") {
        Result result;
        result.status = Status::refused;
        result.exitStatus = 2;
        result.message = "a library call cannot write to standard output";
        return result;
    }
    return runCaptured(commandWords(path, options, output), nullptr, output == nullptr);
}

Result voxeliseMesh(const Mesh& mesh, const Options& options, const Output* output, const std::string& name) {
    ModelArrays arrays;
    arrays.xyz = mesh.vertices;
    arrays.vertexCount = mesh.vertexCount;
    arrays.corners = mesh.triangles;
    arrays.triangleCount = mesh.triangleCount;
    if ((mesh.vertexCount > 0 && mesh.vertices == nullptr) || (mesh.triangleCount > 0 && mesh.triangles == nullptr) ||
        (output != nullptr && output->path == "-")) {
        Result result;
        result.status = Status::refused;
        result.exitStatus = 2;
        result.message = output != nullptr && output->path == "-" ? "a library call cannot write to standard output"
                                                                  : "the mesh's arrays are missing";
        return result;
    }
    return runCaptured(commandWords(name, options, output), &arrays, output == nullptr);
}

std::string runManifestItem(const std::string& line, int threads) {
    return runManifestLine(line, 1, threads);
}

void freeGrid(Grid* grid) {
    free(grid->data);
    *grid = Grid{};
}

std::vector<std::string> formatNames() {
    std::vector<std::string> names;
    for (int i = 0; i < kOutputFormatCount; ++i) names.push_back(kOutputFormats[i].name);
    return names;
}

}  // namespace solidcast
