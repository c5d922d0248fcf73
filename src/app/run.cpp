#include "app/run.h"

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/platform.h"

const char* const kUsageLine = "usage: solidcast <obj file> <depth> [0|1 scale input]\n";

const char* const kVersion = "solidcast 0.1.0\n";

const char* const kManual =
    "usage: solidcast <obj file> <depth> [0|1 scale input]\n"
    "       solidcast <obj file> [depth] OPTIONS   (a grid in the model's units)\n"
    "\n"
    "Voxelizes a closed triangle mesh: every voxel of a 2^depth grid gets the\n"
    "fraction of its volume inside the solid, 0 (empty) to 255 (full). The mesh\n"
    "is an OBJ, STL, PLY, OFF, glTF/GLB or 3MF file, told apart by its content;\n"
    "'-' reads it from standard input.\n"
    "\n"
    "  depth               2 to 12: 4^3 to 4096^3 voxels (a file of 64 GiB)\n"
    "  scale flag          1 (default): centre and scale the model into the unit cube;\n"
    "                      0: take its coordinates as they stand\n"
    "  -o, --output PATH   write the grid to PATH (default output.grid); - for\n"
    "                      standard output (the console lines then go to stderr)\n"
    "      --format NAME   grid, raw, npy, nrrd, nii, nii.gz, mha, mhd, vti, binvox,\n"
    "                      zarr or vdb (default: by the extension of PATH, else grid)\n"
    "      --type T        u8 (default), u16, or f32 (the fraction itself);\n"
    "                      vdb: f32 (default) or half\n"
    "      --round R       truncate (default) or nearest\n"
    "      --threshold F   binvox: a voxel is set at this fraction (default 0.5)\n"
    "      --compress      nrrd and vti compressed (nii: as nii.gz)\n"
    "      --chunk N       zarr: chunks of N voxels a side (4 to 512, default 128)\n"
    "      --codec C       zarr: zstd (default) or blosc; vdb: blosc (default) or none\n"
    "      --region I/N    zarr: write only the I-th (from 0) of N slabs of chunk\n"
    "                      rows along z, so that N processes fill one store\n"
    "      --memory SIZE   zarr, vdb: the octree may take SIZE bytes (K, M, G, T);\n"
    "                      a store is built in groups of chunk rows to stay within\n"
    "                      it (default: the memory available)\n"
    "  -j, --threads N     use N threads (default: every processor available)\n"
    "      --nrrd          also write a detached NRRD header beside the grid\n"
    "      --preview FILE  also write a PNG of mid-slices and mean projections\n"
    "      --sync          put the grid on disk before it replaces the old one\n"
    "      --              the arguments that follow are not options\n"
    "\n"
    "A grid in the model's own units (no scale flag then):\n"
    "      --voxel-size H  voxels H wide, or HX,HY,HZ for each axis\n"
    "      --resolution N  N voxels (1 to 65536) along the region's longest side\n"
    "      --bounds XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX\n"
    "                      the region to voxelize (default: the model's box)\n"
    "      --padding N     N empty voxels around the model's box\n"
    "      --like FILE     the grid of an existing image's header (.nhdr, .nrrd,\n"
    "                      .mha, .mhd, .vti, .nii, .nii.gz)\n"
    "  The voxel size comes from one of a depth (2^depth voxels along the\n"
    "  longest side), --voxel-size, --resolution, --like. The grid file then has\n"
    "  NX x NY x NZ voxels.\n"
    "\n"
    "Many meshes in one process:\n"
    "  solidcast --batch FILE [--shard I/N] [-j N]\n"
    "                      FILE (or - for standard input) holds one JSON object a\n"
    "                      line: {\"input\": PATH, \"output\": PATH} and any option by\n"
    "                      its long name (\"depth\": 7, \"voxel_size\": 0.5); one JSON\n"
    "                      result line per item; outputs already there are skipped.\n"
    "                      Exit status 0 all done, 1 some input refused, 75 some\n"
    "                      item failed for a cause that may pass (memory, disk)\n"
    "\n"
    "  -h, --help          this text\n"
    "      --version       the version\n"
    "\n"
    "Grid file: three little-endian int32 NX, NY, NZ (N, N, N for a depth alone),\n"
    "then the voxels, voxel (x, y, z) at offset 12 + x + y*NX + z*NX*NY.\n"
    "\n"
    "Exit status: 0 written; 1 input unreadable or refused (no grid is written then,\n"
    "an older one stays as it was), grid not written, or out of memory; 2 command-line\n"
    "error, or an output that is the input or another output.\n";

namespace {


// [+|-]digits, what atoi reads whole.
bool isWholeNumber(const char* text) {
    if (*text == '+' || *text == '-') ++text;
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// "-x" or "--word"; a lone "-" and negative numbers are positional.
bool isOption(const char* text) {
    return text[0] == '-' && (text[1] == '-' || (text[1] >= 'a' && text[1] <= 'z') || (text[1] >= 'A' && text[1] <= 'Z'));
}

// The box of the vertices that faces use; false when there are no faces.
bool measureFaces(const VertexList& vertices, const TriangleList& triangles, Box* reach) {
    if (triangles.elementCount == 0) return false;
    *reach = Box{vertices.elements[triangles.elements[0].i0], vertices.elements[triangles.elements[0].i0]};
    for (int32_t t = 0; t < triangles.elementCount; ++t) {
        const int32_t corners[3] = {triangles.elements[t].i0, triangles.elements[t].i1, triangles.elements[t].i2};
        for (int32_t i : corners) {
            const Vec3& v = vertices.elements[i];
            reach->min = Vec3{v.x < reach->min.x ? v.x : reach->min.x, v.y < reach->min.y ? v.y : reach->min.y,
                              v.z < reach->min.z ? v.z : reach->min.z};
            reach->max = Vec3{v.x > reach->max.x ? v.x : reach->max.x, v.y > reach->max.y ? v.y : reach->max.y,
                              v.z > reach->max.z ? v.z : reach->max.z};
        }
    }
    return true;
}

// --format, --type, --round and --threshold as given, settled once the
// output path is known.
struct OutputOptions {
    const char* formatName = nullptr;
    const char* typeName = nullptr;
    const char* roundName = nullptr;
    const char* thresholdText = nullptr;
    const char* chunkText = nullptr;   // zarr: --chunk, --codec, --region
    const char* codecName = nullptr;
    const char* regionText = nullptr;
    const char* memoryText = nullptr;  // zarr and vdb: --memory
};

bool isOutputValueOption(const char* name) {
    return strcmp(name, "--format") == 0 || strcmp(name, "--type") == 0 || strcmp(name, "--round") == 0 ||
           strcmp(name, "--threshold") == 0 || strcmp(name, "--chunk") == 0 || strcmp(name, "--codec") == 0 ||
           strcmp(name, "--region") == 0 || strcmp(name, "--memory") == 0;
}

bool readOutputValue(const char* name, const char* value, OutputOptions* output) {
    const char** slot = strcmp(name, "--format") == 0  ? &output->formatName
                        : strcmp(name, "--type") == 0  ? &output->typeName
                        : strcmp(name, "--round") == 0 ? &output->roundName
                        : strcmp(name, "--chunk") == 0 ? &output->chunkText
                        : strcmp(name, "--codec") == 0 ? &output->codecName
                        : strcmp(name, "--region") == 0 ? &output->regionText
                        : strcmp(name, "--memory") == 0 ? &output->memoryText
                                                       : &output->thresholdText;
    *slot = value;
    return true;
}

// --chunk, --codec and --region, which only a Zarr store takes.
bool settleChunks(const OutputOptions& output, CommandLine* command) {
    const bool zarr = strcmp(command->format->name, "zarr") == 0, vdb = strcmp(command->format->name, "vdb") == 0;
    if (output.codecName != nullptr && !zarr && !vdb) {
        fprintf(consoleMessages(), "solidcast: error: --codec applies only to the zarr and vdb formats\n");
        return false;
    }
    if (vdb) command->codec = "blosc";
    const char* given = output.chunkText != nullptr ? "--chunk" : output.regionText != nullptr ? "--region" : nullptr;
    if (given != nullptr && !zarr) {
        fprintf(consoleMessages(), "solidcast: error: %s applies only to the zarr format\n", given);
        return false;
    }
    if (output.memoryText != nullptr) {
        // A whole number of bytes, or of K, M, G or T (powers of 1024).
        char* end = nullptr;
        const unsigned long long number = strtoull(output.memoryText, &end, 10);
        const char* units = "KMGT";
        const char* unit = *end != '\0' ? strchr(units, *end) : nullptr;
        const int shift = unit != nullptr ? 10 * static_cast<int>(unit - units + 1) : 0;
        const bool good = end != output.memoryText && output.memoryText[0] >= '0' && output.memoryText[0] <= '9' &&
                          (*end == '\0' || (unit != nullptr && end[1] == '\0')) && number > 0 &&
                          number <= (~0ull >> (shift + 1));
        if (!good || command->format->encoding != Encoding::cells) {
            fprintf(consoleMessages(), good ? "solidcast: error: --memory applies only to the zarr and vdb formats\n"
                                            : "solidcast: error: the memory must be a positive whole number of bytes, "
                                              "or of K, M, G or T, not '%s'\n",
                    output.memoryText);
            return false;
        }
        command->memoryLimit = static_cast<uint64_t>(number) << shift;
    }
    if (output.chunkText != nullptr && !readWholeNumber(output.chunkText, 4, 512, &command->chunk)) {
        fprintf(consoleMessages(), "solidcast: error: the chunk side must be a whole number from 4 to 512, not '%s'\n",
                output.chunkText);
        return false;
    }
    if (output.codecName != nullptr) {
        const bool known = vdb ? strcmp(output.codecName, "blosc") == 0 || strcmp(output.codecName, "none") == 0
                               : strcmp(output.codecName, "zstd") == 0 || strcmp(output.codecName, "blosc") == 0;
        if (!known) {
            fprintf(consoleMessages(), "solidcast: error: the codec must be %s, not '%s'\n",
                    vdb ? "blosc or none for vdb" : "zstd or blosc for zarr", output.codecName);
            return false;
        }
        command->codec = output.codecName;
    }
    if (output.regionText != nullptr) {
        // I/N: the I-th (from 0) of N slabs.
        const char* slash = strchr(output.regionText, '/');
        char index[16];
        const size_t length = slash != nullptr ? static_cast<size_t>(slash - output.regionText) : 0;
        bool good = slash != nullptr && length > 0 && length < sizeof index;
        if (good) {
            memcpy(index, output.regionText, length);
            index[length] = '\0';
            good = readWholeNumber(slash + 1, 1, 65536, &command->regionTotal) &&
                   readWholeNumber(index, 0, 65535, &command->regionIndex) &&
                   command->regionIndex < command->regionTotal;
        }
        if (!good) {
            fprintf(consoleMessages(), "solidcast: error: the region must be I/N, the I-th (0 to N-1) of N slabs with N from 1 "
                            "to 65536, not '%s'\n", output.regionText);
            return false;
        }
    }
    return true;
}

// The format, the values and the switches that go with them; false, with
// the message printed, when they do not fit together.
bool settleOutput(const OutputOptions& output, CommandLine* command) {
    const bool toStream = strcmp(command->outputPath, "-") == 0;
    if (output.formatName != nullptr) {
        command->format = outputFormatNamed(output.formatName);
        if (command->format == nullptr) {
            fprintf(consoleMessages(), "solidcast: error: unknown format '%s'; the formats are %s\n", output.formatName,
                    outputFormatNames().c_str());
            return false;
        }
    } else {
        command->format = toStream ? &kOutputFormats[0] : outputFormatOfPath(command->outputPath);
        if (command->format == nullptr) {
            fprintf(consoleMessages(),
                    "solidcast: error: %s: no format has this extension; give --format NAME, one of %s\n",
                    command->outputPath, outputFormatNames().c_str());
            return false;
        }
    }
    VoxelFormat& values = command->values;
    if (output.typeName != nullptr) {
        const char* name = output.typeName;
        if (strcmp(name, "u8") == 0) values.type = ValueType::u8;
        else if (strcmp(name, "u16") == 0) values.type = ValueType::u16;
        else if (strcmp(name, "f32") == 0) values.type = ValueType::f32;
        else if (strcmp(name, "half") == 0) values.type = ValueType::f16;
        else {
            fprintf(consoleMessages(), "solidcast: error: the type must be u8, u16, f32 or half, not '%s'\n", name);
            return false;
        }
    }
    // A fog volume holds the fractions themselves.
    if (output.typeName == nullptr && strcmp(command->format->name, "vdb") == 0) values.type = ValueType::f32;
    if (values.type == ValueType::f16 && strcmp(command->format->name, "vdb") != 0) {
        fprintf(consoleMessages(), "solidcast: error: --type half is for the vdb format only\n");
        return false;
    }
    if (!settleChunks(output, command)) return false;
    if (command->previewPath != nullptr && command->format->encoding == Encoding::cells) {
        fprintf(consoleMessages(), "solidcast: error: --preview is drawn from a dense grid; the %s format is written from the "
                        "octree's cells\n", command->format->name);
        return false;
    }
    if (output.roundName != nullptr) {
        if (strcmp(output.roundName, "truncate") == 0) values.rounding = Rounding::truncate;
        else if (strcmp(output.roundName, "nearest") == 0) values.rounding = Rounding::nearest;
        else {
            fprintf(consoleMessages(), "solidcast: error: the rounding must be truncate or nearest, not '%s'\n", output.roundName);
            return false;
        }
    }
    const bool binvox = strcmp(command->format->name, "binvox") == 0;
    if (output.thresholdText != nullptr) {
        char* end = nullptr;
        const double threshold = strtod(output.thresholdText, &end);
        if (!binvox) {
            fprintf(consoleMessages(), "solidcast: error: --threshold applies only to the binvox format\n");
            return false;
        }
        if (end == output.thresholdText || *end != '\0' || !(threshold > 0.0 && threshold <= 1.0)) {
            fprintf(consoleMessages(), "solidcast: error: the threshold must be a number above 0 and at most 1, not '%s'\n",
                    output.thresholdText);
            return false;
        }
        values.threshold = static_cast<float>(threshold);
    }
    if (binvox) {
        if (output.typeName != nullptr || output.roundName != nullptr) {
            fprintf(consoleMessages(), "solidcast: error: binvox holds one bit per voxel; --type and --round do not apply to it\n");
            return false;
        }
        values.type = ValueType::mask;
    }
    const char* formatName = command->format->name;
    if (command->writeNrrd && toStream) {
        fprintf(consoleMessages(), "solidcast: error: --nrrd writes a header beside the output file; standard output has none\n");
        return false;
    }
    if (command->writeNrrd && strcmp(formatName, "grid") != 0 && strcmp(formatName, "raw") != 0) {
        fprintf(consoleMessages(), "solidcast: error: --nrrd describes a grid or raw file; the %s format has a header of its own\n",
                formatName);
        return false;
    }
    return true;
}

}  // namespace

bool readWholeNumber(const char* text, int32_t low, int32_t high, int32_t* result) {
    if (*text < '0' || *text > '9') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > high) return false;
    }
    if (value < low) return false;
    *result = static_cast<int32_t>(value);
    return true;
}

CommandStatus parseCommandLine(int argc, char** argv, CommandLine* command) {
    OutputOptions output;
    const char* positional[3] = {nullptr, nullptr, nullptr};
    int positionalCount = 0;
    std::vector<const char*> ignored;  // positional arguments after the third
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!optionsEnded && strcmp(arg, "--") == 0) {
            // What follows is positional, even "-x.obj".
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || !isOption(arg)) {
            // Arguments after the third are ignored, as they always were.
            if (positionalCount < 3) positional[positionalCount] = arg;
            if (positionalCount >= 3) ignored.push_back(arg);
            ++positionalCount;
            continue;
        }
        // "--name=value" and "-xVALUE" carry their value in the same word.
        char name[32];
        const char* inlineValue = nullptr;
        const char* equals = arg[1] == '-' ? strchr(arg, '=') : nullptr;
        size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - arg) : (arg[1] != '-' && arg[2] != '\0') ? 2 : strlen(arg);
        if (nameLength >= sizeof name) nameLength = sizeof name - 1;
        memcpy(name, arg, nameLength);
        name[nameLength] = '\0';
        if (arg[nameLength] != '\0') inlineValue = equals != nullptr ? equals + 1 : arg + nameLength;
        bool takesValue = strcmp(name, "-o") == 0 || strcmp(name, "--output") == 0 || strcmp(name, "-j") == 0 ||
                          strcmp(name, "--threads") == 0 || strcmp(name, "--preview") == 0 ||
                          isPlacementOption(name) || isOutputValueOption(name);
        if (!takesValue && inlineValue == nullptr) {
            if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0) return CommandStatus::help;
            if (strcmp(name, "--version") == 0) return CommandStatus::version;
            if (strcmp(name, "--nrrd") == 0) {
                command->writeNrrd = true;
                continue;
            }
            if (strcmp(name, "--sync") == 0) {
                command->syncOutput = true;
                continue;
            }
            if (strcmp(name, "--compress") == 0) {
                command->compress = true;
                continue;
            }
        }
        if (!takesValue) {
            fprintf(consoleMessages(), "solidcast: error: unknown option '%s' (see solidcast --help)\n", arg);
            return CommandStatus::badArgument;
        }
        if (inlineValue == nullptr && i + 1 >= argc) {
            fprintf(consoleMessages(), "solidcast: error: option '%s' needs a value\n", arg);
            return CommandStatus::badArgument;
        }
        const char* value = inlineValue != nullptr ? inlineValue : argv[++i];
        if (strcmp(name, "-o") == 0 || strcmp(name, "--output") == 0) {
            if (*value == '\0') {
                fprintf(consoleMessages(), "solidcast: error: the output path is empty\n");
                return CommandStatus::badArgument;
            }
            command->outputPath = value;
        } else if (strcmp(name, "--preview") == 0) {
            if (*value == '\0') {
                fprintf(consoleMessages(), "solidcast: error: the preview path is empty\n");
                return CommandStatus::badArgument;
            }
            command->previewPath = value;
        } else if (isOutputValueOption(name)) {
            if (!readOutputValue(name, value, &output)) return CommandStatus::badArgument;
        } else if (isPlacementOption(name)) {
            if (!readPlacementOption(name, value, &command->placement)) return CommandStatus::badArgument;
        } else if (!readWholeNumber(value, 1, 1024, &command->threadCount)) {
            fprintf(consoleMessages(), "solidcast: error: the thread count must be a whole number from 1 to 1024, not '%s'\n",
                    value);
            return CommandStatus::badArgument;
        }
    }
    // A grid in the model's units needs no depth.
    if (positionalCount < (command->placement.given ? 1 : 2)) {
        fprintf(consoleLines(), "%s", kUsageLine);
        if (positionalCount == 1) {
            fprintf(consoleMessages(), "solidcast: error: the depth is missing: a whole number from %d to %d after '%s'\n",
                    kMinDepth, kMaxDepth, positional[0]);
        }
        return CommandStatus::usageError;
    }
    if (!settleOutput(output, command)) return CommandStatus::badArgument;
    command->inputPath = positional[0];
    if (!ignored.empty()) {
        fprintf(consoleMessages(), "solidcast: warning: arguments after the third are ignored:");
        for (const char* arg : ignored) fprintf(consoleMessages(), " '%s'", arg);
        fprintf(consoleMessages(), "\n");
    }
    if (positional[1] != nullptr && !readWholeNumber(positional[1], kMinDepth, kMaxDepth, &command->depth)) {
        fprintf(consoleMessages(), "solidcast: error: the depth must be a whole number from %d to %d, not '%s'\n", kMinDepth,
                kMaxDepth, positional[1]);
        return CommandStatus::badArgument;
    }
    if (command->placement.given) {
        if (!finishPlacementRequest(positional[1], command->depth, positional[2], &command->placement)) {
            return CommandStatus::badArgument;
        }
        return CommandStatus::run;
    }
    // As always: any number but 0 scales, and a word counts as 0.
    command->scaleToFit = positional[2] == nullptr || atoi(positional[2]) != 0;
    if (positional[2] != nullptr && !isWholeNumber(positional[2])) {
        fprintf(consoleMessages(),
                "solidcast: warning: the scale flag '%s' is not a whole number; it counts as %d, so the model is %s\n",
                positional[2], atoi(positional[2]),
                command->scaleToFit ? "scaled into the unit cube" : "taken as it stands");
    }
    return CommandStatus::run;
}

void outputPaths(const CommandLine& command, OutputList* list) {
    list->count = 0;
    auto add = [list](const char* role, const char* path) {
        OutputPath& output = list->outputs[list->count++];
        output.role = role;
        snprintf(output.path, sizeof output.path, "%s", path);
    };
    // Standard output (-o -) is no file of the user's to guard.
    if (strcmp(command.outputPath, "-") != 0) add("grid", command.outputPath);
    char dataPath[PATH_MAX];
    if (command.format != nullptr && command.format->separateData &&
        metaImageDataPath(command.outputPath, dataPath, sizeof dataPath)) {
        add("data file", dataPath);
    }
    char headerPath[PATH_MAX];
    if (command.writeNrrd && nrrdHeaderPath(command.outputPath, headerPath, sizeof headerPath)) {
        add("NRRD header", headerPath);
    }
    if (command.previewPath != nullptr) add("preview", command.previewPath);
}

namespace {

// The file a path will name once written: the real path of its directory
// and its last component; the path as given when the directory is not there.
void destinationOf(const char* path, char* destination, size_t capacity) {
    const char* slash = strrchr(path, '/');
    char directory[PATH_MAX];
    if (slash == nullptr) {
        snprintf(directory, sizeof directory, ".");
    } else if (slash == path) {
        snprintf(directory, sizeof directory, "/");
    } else {
        snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path), path);
    }
    char real[PATH_MAX];
    if (realpath(directory, real) == nullptr) {
        snprintf(destination, capacity, "%s", path);
    } else {
        snprintf(destination, capacity, "%s/%s", real, slash == nullptr ? path : slash + 1);
    }
}

// One file under two names: by inode where both exist, else by destination.
bool sameDestination(const char* a, const char* b) {
    if (isSameFile(a, b)) return true;
    char first[2 * PATH_MAX], second[2 * PATH_MAX];
    destinationOf(a, first, sizeof first);
    destinationOf(b, second, sizeof second);
    return strcmp(first, second) == 0;
}

}  // namespace

bool outputNamesAreSound(const CommandLine& command) {
    OutputList list;
    outputPaths(command, &list);
    for (int i = 0; i < list.count; ++i) {
        const OutputPath& output = list.outputs[i];
        // Replaced, the input would be lost, whatever the run made of it.
        if (isSameFile(output.path, command.inputPath)) {
            fprintf(consoleMessages(), "solidcast: error: %s: the %s would replace the input file %s\n", output.path, output.role,
                    command.inputPath);
            return false;
        }
        for (int j = 0; j < i; ++j) {
            if (sameDestination(output.path, list.outputs[j].path)) {
                fprintf(consoleMessages(), "solidcast: error: %s: the %s would replace the %s file %s\n", output.path,
                        output.role, list.outputs[j].role, list.outputs[j].path);
                return false;
            }
        }
    }
    const char* problem = command.writeNrrd ? nrrdDataFileProblem(command.outputPath) : nullptr;
    if (problem != nullptr) {
        fprintf(consoleMessages(), "solidcast: error: %s: a NRRD header cannot name this file as its data file (%s); give the "
                        "grid another name\n", command.outputPath, problem);
        return false;
    }
    return true;
}

bool outputsCanBeWritten(const CommandLine& command) {
    OutputList list;
    outputPaths(command, &list);
    for (int i = 0; i < list.count; ++i) {
        const OutputPath& output = list.outputs[i];
        // A directory store is checked as one.
        const bool store = strcmp(output.role, "grid") == 0 && command.format->checkPath != nullptr;
        const int error = store ? command.format->checkPath(output.path) : checkOutputPath(output.path);
        if (error == 0) continue;
        // The grid's failure keeps the line it always had.
        if (strcmp(output.role, "grid") == 0) fprintf(consoleLines(), "ERROR: Failed to open file %s\n", output.path);
        const char* reason = store && error == ENOTEMPTY ? "a directory that holds no Zarr array; it is left as it is"
                                                         : describeError(error);
        fprintf(consoleMessages(), "solidcast: error: %s: %s\n", output.path, reason);
        return false;
    }
    return true;
}

bool gridFitsOnDisk(const char* path, const Placement& placement, uint64_t bytes) {
    uint64_t available = 0;
    // Where the length or the space cannot be found out, the writer's own
    // reservation is the check: a compressed grid may need a hundredth of
    // the voxels' bytes.
    if (bytes == 0 || !freeDiskSpace(path, &available)) return true;
    const uint64_t needed = bytes;
    if (needed <= available) return true;
    char size[64];
    const int32_t* n = placement.count;
    if (n[0] == n[1] && n[1] == n[2]) {
        snprintf(size, sizeof size, "%d^3", n[0]);
    } else {
        snprintf(size, sizeof size, "%d x %d x %d", n[0], n[1], n[2]);
    }
    fprintf(consoleMessages(),
            "solidcast: error: %s: a grid of %s needs %llu bytes (%.1f GiB), but its disk has only %llu bytes "
            "(%.1f GiB) free; choose a smaller depth or another output path\n",
            path, size, static_cast<unsigned long long>(needed), needed / 1073741824.0,
            static_cast<unsigned long long>(available), available / 1073741824.0);
    return false;
}

void setGridParameters(Context* context, int32_t depth) {
    context->leafLevel = depth - 1;
    context->gridSize = 1 << depth;
    context->planeSize = context->gridSize * context->gridSize;
    for (int axis = 0; axis < 3; ++axis) {
        context->regionFirst[axis] = 0;
        context->regionCount[axis] = context->gridSize;
    }
    context->regionPruned = false;
}

void setGridPlacement(Context* context, const Placement& placement) {
    setGridParameters(context, placement.cubeDepth);
    context->regionPruned = false;
    for (int axis = 0; axis < 3; ++axis) {
        context->regionFirst[axis] = placement.regionOffset[axis];
        context->regionCount[axis] = placement.count[axis];
        context->regionPruned = context->regionPruned || context->regionFirst[axis] > 0 ||
                                context->regionFirst[axis] + context->regionCount[axis] < context->gridSize;
    }
}

namespace {

// Console lines printed while held wait in memory: a grid placed in the
// model's units is sized from the model, and its size line comes first.
struct HeldOutput {
    FILE* memory = nullptr;
    ConsoleStreams saved{nullptr, nullptr};
    char* text = nullptr;
    size_t length = 0;
};

void holdOutput(HeldOutput* held) {
    fflush(consoleLines());
    FILE* memory = open_memstream(&held->text, &held->length);
    // Without the memory the lines just come in the order they are made.
    if (memory == nullptr) return;
    held->memory = memory;
    held->saved = redirectConsole(ConsoleStreams{memory, currentConsole().messages});
}

// Ends the hold; the console is what it was, the held lines are kept.
void stopHolding(HeldOutput* held) {
    if (held->memory == nullptr) return;
    redirectConsole(held->saved);
    fclose(held->memory);
    held->memory = nullptr;
}

// Prints the held lines when print says so, and lets go of them.
void releaseOutput(HeldOutput* held, bool print) {
    stopHolding(held);
    if (print && held->length > 0) fwrite(held->text, 1, held->length, consoleLines());
    free(held->text);
    held->text = nullptr;
    held->length = 0;
}

}  // namespace

LoadStatus readModelArrays(int32_t threadCount, const char* path, const ModelArrays& arrays, VertexList* vertices,
                           TriangleList* triangles, Box* bounds, bool* closed) {
    clearBounds(bounds);
    if (arrays.vertexCount < 0 || arrays.triangleCount < 0 || arrays.vertexCount > INT32_MAX ||
        arrays.triangleCount > INT32_MAX) {
        fprintf(consoleMessages(), "solidcast: error: %s: a model has at most %d vertices and as many triangles\n",
                path, INT32_MAX);
        return LoadStatus::failed;
    }
    if (!setCapacity(vertices, static_cast<int32_t>(arrays.vertexCount)) ||
        !setCapacity(triangles, static_cast<int32_t>(arrays.triangleCount))) {
        fprintf(consoleMessages(), "solidcast: error: out of memory (the vertex and triangle lists)\n");
        return LoadStatus::outOfMemory;
    }
    for (int64_t i = 0; i < arrays.vertexCount; ++i) {
        const float* p = arrays.xyz + 3 * i;
        const Vec3 v{p[0], p[1], p[2]};
        if (!(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))) {
            fprintf(consoleMessages(), "solidcast: error: %s: vertex %lld is not a finite point\n", path,
                    static_cast<long long>(i));
            freeArray(vertices);
            freeArray(triangles);
            return LoadStatus::failed;
        }
        vertices->elements[i] = v;
        growBounds(bounds, v);
    }
    vertices->elementCount = static_cast<int32_t>(arrays.vertexCount);
    for (int64_t t = 0; t < arrays.triangleCount; ++t) {
        const int64_t* c = arrays.corners + 3 * t;
        for (int k = 0; k < 3; ++k) {
            if (c[k] < 0 || c[k] >= arrays.vertexCount) {
                fprintf(consoleMessages(),
                        "solidcast: error: %s: triangle %lld names vertex %lld, but the model has %lld vertices\n",
                        path, static_cast<long long>(t), static_cast<long long>(c[k]),
                        static_cast<long long>(arrays.vertexCount));
                freeArray(vertices);
                freeArray(triangles);
                return LoadStatus::failed;
            }
        }
        triangles->elements[t] =
            Triangle{static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1]), static_cast<int32_t>(c[2])};
    }
    triangles->elementCount = static_cast<int32_t>(arrays.triangleCount);
    if (triangles->elementCount == 0) {
        fprintf(consoleMessages(), "solidcast: warning: %s: the model has no triangles; the grid is empty\n", path);
    }
    const bool found = warnIfNotClosed(threadCount, path, *vertices, *triangles);
    if (closed != nullptr) *closed = found;
    return LoadStatus::ok;
}

LoadStatus loadMesh(Context* context, const char* inputPath, const Box* fixedBox, Placement* placement,
                    const PlacementRequest* request, OutputRequest* output, const ModelArrays* arrays,
                    ModelReport* report) {
    // Messages name standard input as such.
    const char* path = strcmp(inputPath, "-") == 0 ? kStandardInputName : inputPath;
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    double phaseStart = 0.0;
    const bool placed = request != nullptr && request->given;
    HeldOutput held;
    if (placed) holdOutput(&held);
    ModelUnit unit;
    bool closed = false;
    LoadStatus status =
        arrays != nullptr
            ? (phaseStart = secondsNow(),
               readModelArrays(context->threadCount, inputPath, *arrays, &vertices, &triangles, &bounds, &closed))
            : readObjFile(context->threadCount, inputPath, &vertices, &triangles, &bounds, &phaseStart, &unit, &closed);
    if (report != nullptr) *report = ModelReport{vertices.elementCount, triangles.elementCount};
    bool missesModel = false;
    if (placed && status == LoadStatus::ok) {
        if (!computePlacement(path, *request, bounds, placement, &missesModel)) {
            status = LoadStatus::notPlaced;
        } else {
            setGridPlacement(context, *placement);
            const int32_t* n = placement->count;
            stopHolding(&held);
            fprintf(consoleLines(), "grid resolution = %d x %d x %d\n", n[0], n[1], n[2]);
        }
    }
    // The lines of the load; dropped when the grid was refused, as the
    // command line's own refusals print nothing.
    releaseOutput(&held, status != LoadStatus::notPlaced);
    if (placed && status == LoadStatus::ok) {
        const double* h = placement->voxelSize;
        const double* o = placement->origin;
        fprintf(consoleLines(), "voxel size = %g x %g x %g, origin = (%g, %g, %g)\n", h[0], h[1], h[2], o[0], o[1], o[2]);
        if (output != nullptr && output->format->encoding != Encoding::cells) {
            OutputRequest sized = *output;
            sized.placement = *placement;
            if (!gridFitsOnDisk(output->path, *placement, outputLength(sized))) status = LoadStatus::failed;
        }
    }
    UnitCubeMap map{};
    if (status == LoadStatus::ok) {
        if (placed) {
            placeMesh(&vertices, *placement, &phaseStart);
        } else {
            status = normaliseMesh(path, &vertices, bounds, fixedBox, &phaseStart, &map);
            if (status == LoadStatus::ok) *placement = unitCubePlacementOf(context->leafLevel + 1, map);
        }
    }
    // Taken as they stand, faces outside the root cell are carried down
    // unclipped: the cube's faces then cut the surface open, and the
    // coefficients of an open surface are wrong for voxels anywhere inside,
    // not only near the faces. The grid is still written, but not without
    // saying so.
    Box reach{};
    const bool outside = status == LoadStatus::ok && fixedBox != nullptr && measureFaces(vertices, triangles, &reach) &&
                         !(reach.min.x >= 0.0f && reach.min.y >= 0.0f && reach.min.z >= 0.0f && reach.max.x <= 1.0f &&
                           reach.max.y <= 1.0f && reach.max.z <= 1.0f);
    // Only a closed surface is empty or full wherever it does not pass.
    if (!closed || outside) context->wholeUncrossed = false;
    // The unit the file names goes to every header that can hold it.
    placement->unit = unit.symbol;
    placement->unitMillimetres = unit.millimetres;
    // A region apart from the model gets no triangle: all its voxels are empty.
    TriangleList none;
    const TriangleList& inserted = missesModel ? none : triangles;
    // A process that writes one slab of a store builds the tree of that slab alone.
    if (status == LoadStatus::ok && output != nullptr && output->regionTotal > 1) {
        int32_t first = 0, end = 0;
        regionSlabPlanes(placement->count[2], std::min(output->chunk, placement->count[2]), output->regionIndex,
                         output->regionTotal, &first, &end);
        context->regionFirst[2] = placement->regionOffset[2] + first;
        context->regionCount[2] = end - first;
        context->regionPruned = true;
    }
    // A store too large for one tree is built and written in groups of slabs
    // (chunk rows, or 128 planes for OpenVDB); all but the last group are
    // written here, and a slab whose tree cannot fit is refused before any work.
    std::vector<int32_t> passEnds;
    if (status == LoadStatus::ok && output != nullptr && output->format->encoding == Encoding::cells) {
        if (!planPasses(context, path, vertices, inserted, *placement, *output, &passEnds)) {
            status = LoadStatus::failed;
        } else if (!writeEarlierPasses(context, path, vertices, inserted, *placement, output, passEnds, &phaseStart)) {
            status = LoadStatus::outOfMemory;
        }
    }
    if (status == LoadStatus::ok && !buildTree(context, vertices, inserted, &phaseStart)) status = LoadStatus::outOfMemory;
    freeArray(&vertices);
    freeArray(&triangles);
    if (status != LoadStatus::ok) return status;
    if (context->meshVolume < 0.0f) {
        // A closed surface wound clockwise encloses negative volume; the same
        // surface turned around is what the user meant.
        reverseOrientation(context);
        fprintf(consoleMessages(),
                "solidcast: warning: %s: the faces are wound inside out; the grid is computed with their "
                "orientation reversed\n",
                path);
    }
    if (outside) {
        fprintf(consoleMessages(),
                "solidcast: warning: %s: the model's box, from (%g, %g, %g) to (%g, %g, %g), reaches outside the "
                "unit cube that the scale flag 0 takes as the grid; where the model crosses the cube's faces the "
                "grid is not its filled fraction, and voxels anywhere inside the cube can be wrong; to voxelise a "
                "region of the model, give it in the model's units with --bounds, --voxel-size or --resolution\n",
                path, reach.min.x, reach.min.y, reach.min.z, reach.max.x, reach.max.y, reach.max.z);
    }
    if (context->polygonOverflowed) {
        fprintf(consoleMessages(),
                "solidcast: warning: %s: some triangle pieces had more than %d vertices after cutting; the extra "
                "vertices were left out\n",
                path, kPolygonCapacity);
    }
    return LoadStatus::ok;
}
