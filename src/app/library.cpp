// SPDX-License-Identifier: Apache-2.0
// The library behind include/solidcast/solidcast.h: one voxelisation in its
// own context, from one Request, whichever client read it (the command
// line's words, a manifest item, a library call's options), reporting into
// the thread's Report. The command line echoes the report as it goes; the
// library and the batch hand it back.
#include "solidcast/solidcast.h"

#include <csignal>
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
    reportError(ErrorCode::badOutput, "%s: %s", output.path, refusal.c_str());
    return false;
}

// The grid of the context synthesised into memory of the values' type.
bool synthesiseIntoMemory(Context* context, const Request& command, const Placement& placement,
                          solidcast::Grid* grid) {
    const int32_t size = valueBytes(command.values.type);
    const size_t bytes = static_cast<size_t>(voxelCount(placement)) * static_cast<size_t>(size);
    // Every voxel of the region is written once: no clearing needed.
    void* data = malloc(bytes > 0 ? bytes : 1);
    if (data == nullptr) {
        reportError(ErrorCode::outOfMemory, "out of memory (a grid of %llu bytes)",
                static_cast<unsigned long long>(bytes));
        return false;
    }
    synthesiseGrid(context, static_cast<unsigned char*>(data), command.values, SlabSink{});
    if (interruptPending()) {
        free(data);
        reportError(ErrorCode::interrupted, "interrupted");
        return false;
    }
    grid->data = data;
    grid->bytes = bytes;
    grid->valueBytes = size;
    grid->type = command.values.type == ValueType::u16 ? "u16" : command.values.type == ValueType::f32 ? "f32" : "u8";
    return true;
}

// How a refusal of the grid's memory names it: the file written, or the
// input of an array kept in memory.
const char* memoryName(const Request& command, const OutputRequest& output) {
    if (output.inMemory) return command.inputPath.c_str();
    return strcmp(output.path, "-") == 0 ? "standard output" : output.path;
}

// The run of one parsed command line in a fresh context: load -> normalise
// -> build, then synthesise -> write (or keep in memory). Returns the exit
// status and sets run->status.
int runInContext(Context* context, const Request& command, RunRequest* run) {
    using solidcast::Status;
    run->status = Status::refused;
    const bool inMemory = run->inMemory;
    // What is written and where; the placement follows.
    OutputRequest output;
    output.path = command.outputPath.c_str();
    output.format = command.format;
    output.values = command.values;
    output.compress = command.compress;
    output.chunk = command.chunk;
    output.codec = command.codec;
    output.regionIndex = command.regionIndex;
    output.regionTotal = command.regionTotal;
    output.memoryLimit = command.memoryLimit;
    output.levels = command.levels;
    output.inMemory = inMemory;
    // A grid in the model's units is sized once the model is read (loadMesh).
    const PlacementRequest* request = command.placement.given ? &command.placement : nullptr;
    Placement placement = unitCubePlacement(request == nullptr ? command.depth : kMinDepth);
    // A grid the options size is refused before the model is read.
    output.placement = request == nullptr ? placement : knownRegion(*request);
    if (!inMemory && !checkOutput(output)) return 2;
    // With -o -, the data take standard output and the console lines stderr.
    const bool toStream = !inMemory && command.outputPath == "-";
    if (toStream && (output.streamDescriptor = divertStandardOutput()) < 0) {
        reportError(ErrorCode::cannotWrite, "standard output cannot be written");
        run->status = Status::failed;
        return 1;
    }
    if (request == nullptr) {
        setGridParameters(context, command.depth);
        reportLine("grid resolution = %d^3\n", context->gridSize);
    }
    // Refused before any work rather than after minutes of it; the outputs'
    // stale temporaries go first, so that their room counts as free.
    if (!inMemory && !outputsCanBeWritten(command)) return 1;
    // The chunked and sparse formats take room that follows the surface, not the grid.
    const bool dense = command.format->encoding != Encoding::cells;
    if (!inMemory && request == nullptr && !toStream && dense &&
        !gridFitsOnDisk(command.outputPath.c_str(), placement, outputLength(output))) {
        run->status = Status::failed;
        return 1;
    }
    // Nor a grid that memory cannot hold while it is made (placed in the
    // model's units, loadMesh checks it once the grid is sized).
    if (request == nullptr && dense && !gridFitsInMemory(memoryName(command, output), output)) {
        run->status = Status::failed;
        return 1;
    }

    NodeRef rootRef;
    context->rootNode = allocateNode(context, &rootRef);
    if (context->poolsExhausted) {
        reportError(ErrorCode::outOfMemory, "out of memory (the octree's first blocks)");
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
    RepairRequest repair;
    repair.mode = command.repair;
    repair.countComponents = !command.reportPath.empty() || inMemory;
    LoadStatus loaded = loadMesh(context, command.inputPath.c_str(), command.scaleToFit ? nullptr : &unitBox, &placement,
                                 request, &output, run->arrays, &run->model, &repair, &command.unit);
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
    if (!command.previewPath.empty()) {
        if (beginPreview(&preview, placement.count, output.values)) {
            output.preview = &preview;
        } else {
            reportError(ErrorCode::outOfMemory, "%s: out of memory", command.previewPath.c_str());
            companions = false;
        }
    }
    bool written = writeOutput(context, output);
    // The header and the preview describe the grid just written.
    if (written && command.writeNrrd) {
        const int64_t byteSkip = strcmp(command.format->name, "grid") == 0 ? 12 : 0;
        companions = writeNrrdHeader(command.outputPath.c_str(), placement, output.values, byteSkip) && companions;
    }
    if (written && output.preview != nullptr) {
        // The same file under another spelling of its path.
        if (!toStream && isSameFile(command.outputPath.c_str(), command.previewPath.c_str())) {
            reportError(ErrorCode::badOutput, "%s: the preview would replace the grid file",
                    command.previewPath.c_str());
            companions = false;
        } else {
            companions = writePreview(preview, command.previewPath.c_str()) && companions;
        }
    }
    endPreview(&preview);
    if (written && !command.reportPath.empty()) {
        const std::string json = repairReportJson(publicRepair(run->model.repair)) + "\n";
        const int error = writeFileAtomically(command.reportPath.c_str(), json.data(), json.size());
        if (error != 0) {
            reportError(ErrorCode::cannotWrite, "%s: the report cannot be written: %s", command.reportPath.c_str(),
                        describeError(error));
            companions = false;
        }
    }
    if (!(written && companions)) return 1;
    run->status = Status::ok;
    return 0;
}

// The named options of a library call's Options and Output, as the command
// line's rows read them: only what is asked for, so that an option a format
// does not take is refused as the command line refuses it.
std::vector<solidcast::Option> namedOptions(const solidcast::Options& options, const solidcast::Output* output) {
    using solidcast::listValue;
    using solidcast::numberValue;
    using solidcast::textValue;
    using solidcast::wholeValue;
    std::vector<solidcast::Option> named;
    auto add = [&named](const char* name, const solidcast::OptionValue& value) { named.push_back({name, value}); };
    if (options.depth != 0) add("depth", wholeValue(options.depth));
    if (!options.scale) add("scale", wholeValue(0));
    if (!options.voxelSize.empty()) add("voxel_size", listValue(options.voxelSize));
    if (options.resolution != 0) add("resolution", wholeValue(options.resolution));
    if (!options.bounds.empty()) add("bounds", listValue(options.bounds));
    if (options.padding != 0) add("padding", wholeValue(options.padding));
    if (!options.like.empty()) add("like", textValue(options.like));
    if (options.cube) add("cube", solidcast::flagValue());
    if (options.type != "u8") add("type", textValue(options.type));
    if (options.round != "truncate") add("round", textValue(options.round));
    if (options.threads != 0) add("threads", wholeValue(options.threads));
    if (options.repair != "auto") add("repair", textValue(options.repair));
    if (output != nullptr) {
        add("output", textValue(output->path));
        if (!output->format.empty()) add("format", textValue(output->format));
        if (output->compress) add("compress", solidcast::flagValue());
        if (output->threshold != 0.0) add("threshold", numberValue(output->threshold));
        if (output->nrrd) add("nrrd", solidcast::flagValue());
        if (!output->preview.empty()) add("preview", textValue(output->preview));
        if (output->chunk != 128) add("chunk", wholeValue(output->chunk));
        if (!output->codec.empty()) add("codec", textValue(output->codec));
        if (output->regionIndex != 0 || output->regionTotal != 1) {
            solidcast::OptionValue region = listValue({});
            region.elements = {wholeValue(output->regionIndex), wholeValue(output->regionTotal)};
            region.text = region.elements[0].text + "," + region.elements[1].text;
            add("region", region);
        }
        if (!output->memory.empty()) add("memory", textValue(output->memory));
        if (output->levels != 0) add("levels", wholeValue(output->levels));
    }
    return named;
}

// What the report and the run found, as a library call returns it.
solidcast::Result resultOf(Report* report, RunRequest* run) {
    solidcast::Result result;
    result.status = run->status;
    result.exitStatus = report->exitStatus;
    result.code = run->status == solidcast::Status::ok ? ErrorCode::none : report->code;
    result.message = report->message;
    result.info = report->info;
    solidcast::Info& info = result.info;
    info.triangles = run->model.triangles;
    info.vertices = run->model.vertices;
    info.repair = publicRepair(run->model.repair);
    if (result.status == solidcast::Status::ok) {
        const Placement& p = run->placement;
        double cell = 1.0;
        for (int axis = 0; axis < 3; ++axis) {
            info.dims[axis] = p.count[axis];
            info.origin[axis] = p.origin[axis];
            info.centre[axis] = p.origin[axis] + p.voxelSize[axis] / 2;
            info.voxelSize[axis] = p.voxelSize[axis];
            cell *= p.voxelSize[axis] * static_cast<double>(int64_t{1} << p.cubeDepth);
        }
        // meshVolume is the fraction of the cube the tree was built in.
        info.volume = static_cast<double>(run->meshVolume) * cell;
    }
    result.grid = run->grid;
    return result;
}

// A refusal before any run: the call's own arguments are at fault.
solidcast::Result refusal(const char* message) {
    solidcast::Result result;
    result.status = solidcast::Status::refused;
    result.code = ErrorCode::badOption;
    result.exitStatus = 2;
    result.message = message;
    return result;
}

// The console of the command line: lines on standard output, warnings and
// errors on standard error, each as it is reported.
void printEntry(void*, ReportEntry entry, const char* text) {
    switch (entry) {
        case ReportEntry::line: fputs(text, stdout); break;
        case ReportEntry::warning: fprintf(stderr, "solidcast: warning: %s\n", text); break;
        case ReportEntry::repaired: fprintf(stderr, "solidcast: repaired: %s\n", text); break;
        case ReportEntry::error: fprintf(stderr, "solidcast: error: %s\n", text); break;
    }
}

}  // namespace

int runParsed(CommandStatus parsed, const Request& request, RunRequest* run) {
    switch (parsed) {
        case CommandStatus::help: reportLine("%s", kManual); run->status = solidcast::Status::ok; return 0;
        case CommandStatus::version: reportLine("%s", kVersion); run->status = solidcast::Status::ok; return 0;
        case CommandStatus::usageError: return 2;
        case CommandStatus::badArgument: return 2;
        case CommandStatus::run: break;
    }
    if (!run->inMemory) {
        // An output that would replace the input or another output: nothing is done.
        if (!outputNamesAreSound(request)) return 2;
        setOutputSync(request.syncOutput);
    }
    const int32_t threads = request.threadCount > 0 ? request.threadCount : processorsAvailable();
    Context* context = run->context;
    if (context != nullptr) {
        resetContext(context, threads);
    } else {
        context = createContext(threads);
    }
    if (context == nullptr) {
        reportError(ErrorCode::outOfMemory, "out of memory (the octree's first blocks)");
        run->status = solidcast::Status::failed;
        return 1;
    }
    context->progress.enabled = run->showProgress;
    const int status = runInContext(context, request, run);
    if (context != run->context) freeContext(context);
    return status;
}

solidcast::Result runOptions(const std::vector<solidcast::Option>& options, const ModelArrays* arrays, bool inMemory,
                             Context* context) {
    Report report;
    Report* outer = bindReport(&report);
    RunRequest run;
    run.arrays = arrays;
    run.inMemory = inMemory;
    run.context = context;
    Request request;
    const CommandStatus parsed = readOptions(options, &request);
    report.exitStatus = runParsed(parsed, request, &run);
    bindReport(outer);
    solidcast::Result result = resultOf(&report, &run);
    // A signal in a library call: whatever the stage it stopped said.
    if (interruptPending()) {
        solidcast::freeGrid(&result.grid);
        result.status = solidcast::Status::failed;
        result.code = ErrorCode::interrupted;
        result.exitStatus = 1;
        result.message = "interrupted";
    }
    return result;
}

// A library call keeps its caller's signal handlers: SIGINT, SIGTERM and
// SIGHUP during the call stop it at its next check (its temporaries
// removed), and once the caller's handlers are back the signal is raised
// again for them: Python's then raise KeyboardInterrupt, the default ones
// end the process as they would have.
struct CallSignals {
    CallSignals() { beginCancellableScope(); }
    ~CallSignals() {
        if (const int signalNumber = endCancellableScope()) raise(signalNumber);
    }
};

namespace solidcast {

int runCommandLine(int argc, char** argv) {
    if (isBatchCommand(argc, argv)) return runBatch(argc, argv);
    Report report;
    report.echo = printEntry;
    Report* outer = bindReport(&report);
    RunRequest run;
    run.showProgress = true;
    Request request;
    const CommandStatus parsed = parseCommandLine(argc, argv, &request);
    const int status = runParsed(parsed, request, &run);
    bindReport(outer);
    return status;
}

Result voxeliseFile(const std::string& path, const std::vector<Option>& options) {
    const CallSignals signals;
    std::vector<Option> all = {{"input", textValue(path)}};
    bool toFile = false;
    for (const Option& option : options) {
        if (option.name == "output" && option.value.text == "-") {
            return refusal("a library call cannot write to standard output");
        }
        toFile = toFile || option.name == "output";
        all.push_back(option);
    }
    return runOptions(all, nullptr, !toFile);
}

Result voxeliseMesh(const Mesh& mesh, const std::vector<Option>& options, const std::string& name) {
    const CallSignals signals;
    ModelArrays arrays;
    arrays.xyz = mesh.vertices;
    arrays.vertexCount = mesh.vertexCount;
    arrays.corners = mesh.triangles;
    arrays.triangleCount = mesh.triangleCount;
    std::vector<Option> all = {{"input", textValue(name)}};
    bool toFile = false;
    for (const Option& option : options) {
        if (option.name == "output" && option.value.text == "-") {
            return refusal("a library call cannot write to standard output");
        }
        toFile = toFile || option.name == "output";
        all.push_back(option);
    }
    if ((mesh.vertexCount > 0 && mesh.vertices == nullptr) || (mesh.triangleCount > 0 && mesh.triangles == nullptr)) {
        return refusal("the mesh's arrays are missing");
    }
    return runOptions(all, &arrays, !toFile);
}

Result voxeliseFile(const std::string& path, const Options& options, const Output* output) {
    return voxeliseFile(path, namedOptions(options, output));
}

Result voxeliseMesh(const Mesh& mesh, const Options& options, const Output* output, const std::string& name) {
    return voxeliseMesh(mesh, namedOptions(options, output), name);
}

OptionValue textValue(const std::string& text) {
    OptionValue value;
    value.text = text;
    return value;
}

OptionValue wholeValue(long long number) {
    OptionValue value;
    value.kind = OptionValue::Kind::number;
    value.text = std::to_string(number);
    return value;
}

OptionValue numberValue(double number) {
    char text[40];
    snprintf(text, sizeof text, "%.17g", number);
    OptionValue value;
    value.kind = OptionValue::Kind::number;
    value.text = text;
    return value;
}

OptionValue flagValue() {
    OptionValue value;
    value.kind = OptionValue::Kind::flag;
    return value;
}

OptionValue listValue(const std::vector<double>& numbers) {
    OptionValue value;
    value.kind = OptionValue::Kind::list;
    for (double number : numbers) {
        value.elements.push_back(numberValue(number));
        value.text += (value.text.empty() ? "" : ",") + value.elements.back().text;
    }
    return value;
}

std::vector<std::string> optionNames() {
    return requestOptionNames();
}

std::string runManifestItem(const std::string& line, int threads) {
    const CallSignals signals;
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
