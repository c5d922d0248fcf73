// SPDX-License-Identifier: Apache-2.0
// The library behind include/solidcast/solidcast.h: one voxelisation in its
// own context, from one Request, whichever client read it (the command
// line's words, a manifest item, a library call's options), reporting into
// the thread's Report. The command line echoes the report as it goes; the
// library and the batch hand it back.
#include "solidcast/solidcast.h"

#include <csignal>
#include <cmath>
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
        if (p.oblique) {
            // A template's own axes: the voxels' steps and the corner in model
            // units, and a voxel's volume (the cube was built in index space).
            double axes[3][3];
            gridAxes(p, axes, info.centre);
            gridSpacingAndCorner(p, info.voxelSize, info.origin);
            cell *= std::fabs(axesDeterminant(axes));
        }
        // meshVolume is the fraction of the cube the tree was built in.
        info.volume = static_cast<double>(run->meshVolume) * cell;
        if (!run->parts.empty()) info.volume = run->partsVolume;
    }
    if (result.status == solidcast::Status::ok) info.parts = run->parts;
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

// A library call's options after its input, and whether they write a file
// (else the grid is handed back) or standard output, which is the
// caller's, not the library's.
struct CallOptions {
    std::vector<solidcast::Option> all;
    bool toFile = false;
    bool toStandardOutput = false;
};

CallOptions callOptions(const std::string& input, const std::vector<solidcast::Option>& options) {
    CallOptions call;
    call.all.push_back({"input", solidcast::textValue(input)});
    for (const solidcast::Option& option : options) {
        const bool output = option.name == "output";
        call.toFile = call.toFile || output;
        call.toStandardOutput = call.toStandardOutput || (output && option.value.text == "-");
        call.all.push_back(option);
    }
    return call;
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
    const int status = runPipeline(context, request, run);
    if (context != run->context) freeContext(context);
    return status;
}

solidcast::Result runOptions(const std::vector<solidcast::Option>& options, const ModelArrays* arrays, bool inMemory,
                             Context* context, const std::vector<PartGiven>* given) {
    Report report;
    Report* outer = bindReport(&report);
    RunRequest run;
    run.arrays = arrays;
    run.given = given;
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
    // Under an address-space limit the first allocations (the options')
    // may fail, and the runtime's room for the exception that would report
    // it with them: the process would abort. A little heap is made sure of
    // first (freed, it stays with the process for what follows).
    constexpr size_t kStartingRoom = size_t{64} << 10;
    void* room = malloc(kStartingRoom);
    if (room == nullptr) {
        fputs("solidcast: error: out of memory (starting)\n", stderr);
        return 1;
    }
    memset(room, 0, kStartingRoom);
    free(room);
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
    const CallOptions call = callOptions(path, options);
    if (call.toStandardOutput) return refusal("a library call cannot write to standard output");
    return runOptions(call.all, nullptr, !call.toFile);
}

Result voxeliseMesh(const Mesh& mesh, const std::vector<Option>& options, const std::string& name) {
    const CallSignals signals;
    ModelArrays arrays;
    arrays.xyz = mesh.vertices;
    arrays.xyz64 = mesh.vertices64;
    arrays.vertexCount = mesh.vertexCount;
    arrays.corners = mesh.triangles;
    arrays.triangleCount = mesh.triangleCount;
    const CallOptions call = callOptions(name, options);
    if (call.toStandardOutput) return refusal("a library call cannot write to standard output");
    if ((mesh.vertexCount > 0 && mesh.vertices == nullptr && mesh.vertices64 == nullptr) ||
        (mesh.triangleCount > 0 && mesh.triangles == nullptr)) {
        return refusal("the mesh's arrays are missing");
    }
    return runOptions(call.all, &arrays, !call.toFile);
}

Result voxeliseParts(const std::vector<PartInput>& parts, const std::vector<Option>& options, const std::string& name) {
    const CallSignals signals;
    if (parts.empty()) return refusal("a parts run needs at least one part");
    std::vector<ModelArrays> arrays(parts.size());
    std::vector<PartGiven> given(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        const PartInput& part = parts[i];
        if (part.name.find('\0') != std::string::npos) {
            return refusal(("part " + std::to_string(i + 1) + ": its name holds a NUL byte").c_str());
        }
        given[i].name = part.name;
        if (!part.path.empty()) {
            given[i].path = part.path;
            continue;
        }
        const Mesh& mesh = part.mesh;
        if ((mesh.vertexCount > 0 && mesh.vertices == nullptr && mesh.vertices64 == nullptr) ||
            (mesh.triangleCount > 0 && mesh.triangles == nullptr)) {
            return refusal(("part " + std::to_string(i + 1) + ": the mesh's arrays are missing").c_str());
        }
        arrays[i] = ModelArrays{mesh.vertices, mesh.vertices64, mesh.vertexCount, mesh.triangles, mesh.triangleCount};
        given[i].arrays = &arrays[i];
        given[i].path = name;
    }
    const CallOptions call = callOptions(given[0].path, options);
    if (call.toStandardOutput) return refusal("a library call cannot write to standard output");
    return runOptions(call.all, nullptr, !call.toFile, nullptr, &given);
}

Result voxeliseParts(const std::vector<PartInput>& parts, const Options& options, const Output* output) {
    return voxeliseParts(parts, namedOptions(options, output));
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
