// SPDX-License-Identifier: Apache-2.0
// The options of a run in one table. The command line's words, a manifest
// item's members and a library call's named options are each read by the
// same rows into one Request, with the same refusals: a value's text is
// read once, by its row, whichever client gave it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/run.h"
#include "grid/grid.h"
#include "platform/report.h"

using solidcast::OptionValue;

namespace {

// The values of the output's options, settled once the format is known.
struct OutputOptions {
    // These point at values the caller keeps, not at copies. They must stay put until
    // finishRequest has settled the output: parseCommandLine holds them in its own vector,
    // readOptions in the caller's list. Null means the option was not given, and a repeated option
    // leaves the pointer at the last one.
    const OptionValue* format = nullptr;
    const OptionValue* type = nullptr;
    const OptionValue* round = nullptr;
    const OptionValue* threshold = nullptr;
    const OptionValue* chunk = nullptr;   // zarr: --chunk, --codec, --region
    const OptionValue* codec = nullptr;
    const OptionValue* region = nullptr;
    const OptionValue* memory = nullptr;  // zarr and vdb: --memory
    const OptionValue* levels = nullptr;  // ome.zarr: --levels
};

// A request being read: the options so far and the positional arguments.
struct Draft {
    // The caller's request, filled in place as the options are read. A refusal part way through
    // leaves what was already read in it, so it is fit to run only after CommandStatus::run.
    Request* request;
    OutputOptions output;
    // The first three in place (a run on memory's last bytes reads them
    // without taking any), those after them, which are ignored, in a list.
    std::string positional[3];
    // Counts the ignored words too, so it can exceed 3 and must not be used unchecked as an index
    // into positional.
    size_t positionalCount = 0;
    std::vector<std::string> ignored;
};

// Fills the slots in the order of the calls, and finishRequest takes its meaning from that order:
// slot 0 is the input, slot 1 the depth, slot 2 the scale flag.
void addPositional(Draft* draft, const std::string& word) {
    if (draft->positionalCount < 3) {
        draft->positional[draft->positionalCount] = word;
    } else {
        draft->ignored.push_back(word);
    }
    ++draft->positionalCount;
}

// --- The rows' readers: false, with the refusal reported ------------------------

// count numbers separated by commas, each finite, nothing else; a list's
// elements are the numbers.
bool readNumber(const char* p, double* value, const char** end) {
    // strtod would skip blanks and take "inf", "nan" and hex.
    if (!((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.')) return false;
    char* stop = nullptr;
    *value = strtod(p, &stop);
    // A lone sign or dot passes the first-character test but converts nothing, so stop stays at p.
    // The finite test refuses "-inf", which passes that test too, and "1e999", which overflows to
    // infinity.
    if (stop == p || !std::isfinite(*value)) return false;
    *end = stop;
    // Text may remain after the number. end tells the caller where it starts, and the caller
    // decides whether a comma, the end or nothing else may follow.
    return true;
}

// Succeeds only on exactly count numbers: "1,2,3" read with a count of 1 stops at the comma and
// fails, which is how readVoxelSize tells one number from three. On failure some of values may
// already be overwritten, so callers must not use them.
bool readNumbers(const OptionValue& value, int count, double* values) {
    if (value.kind == OptionValue::Kind::list) {
        if (static_cast<int>(value.elements.size()) != count) return false;
        for (int i = 0; i < count; ++i) {
            const char* end = nullptr;
            // A list's element must be one number to its last character, so an element "1,2" is
            // refused rather than read as two.
            if (!readNumber(value.elements[i].text.c_str(), &values[i], &end) || *end != '\0') return false;
        }
        return true;
    }
    const char* p = value.text.c_str();
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (*p != ',') return false;
            ++p;
        }
        // p is both the start and the place the end is written to, so each number read moves it on
        // to the following comma or the terminator.
        if (!readNumber(p, &values[i], &p)) return false;
    }
    return *p == '\0';
}

// Checks only that there is a path. Its meaning is settled later by settleOutput: "-" is standard
// output, and without --format the path's extension picks the format.
bool readOutputPath(const OptionValue& value, Draft* draft) {
    if (value.text.empty()) {
        reportError(ErrorCode::badOption, "the output path is empty");
        return false;
    }
    draft->request->outputPath = value.text;
    return true;
}

bool readPreviewPath(const OptionValue& value, Draft* draft) {
    if (value.text.empty()) {
        reportError(ErrorCode::badOption, "the preview path is empty");
        return false;
    }
    draft->request->previewPath = value.text;
    return true;
}

// threadCount is written only when the whole text is a number in range, so a refusal leaves its
// earlier value.
bool readThreads(const OptionValue& value, Draft* draft) {
    if (!readWholeNumber(value.text.c_str(), 1, 1024, &draft->request->threadCount)) {
        reportError(ErrorCode::badOption, "the thread count must be a whole number from 1 to 1024, not '%s'",
                    value.text.c_str());
        return false;
    }
    return true;
}

bool readRepair(const OptionValue& value, Draft* draft) {
    if (value.text != "auto" && value.text != "off") {
        reportError(ErrorCode::badOption, "the repair must be auto or off, not '%s'", value.text.c_str());
        return false;
    }
    draft->request->repair = value.text == "auto" ? RepairMode::automatic : RepairMode::off;
    return true;
}

bool readReportPath(const OptionValue& value, Draft* draft) {
    if (value.text.empty()) {
        reportError(ErrorCode::badOption, "the report path is empty");
        return false;
    }
    draft->request->reportPath = value.text;
    return true;
}

// Appends, so the option may be repeated: two --add words and one list of two paths give the same
// addPaths in the same order. The paths before an empty one have already been added when the
// refusal is returned.
bool readAdd(const OptionValue& value, Draft* draft) {
    std::vector<std::string> paths;
    if (value.kind == OptionValue::Kind::list) {
        for (const OptionValue& element : value.elements) paths.push_back(element.text);
    } else {
        paths.push_back(value.text);
    }
    for (const std::string& path : paths) {
        if (path.empty()) {
            reportError(ErrorCode::badOption, "the --add path is empty");
            return false;
        }
        draft->request->addPaths.push_back(path);
    }
    return true;
}

// The value is matched exactly, upper case included. Until this runs partsMode keeps the request's
// own default, which settleParts compares with PartsMode::none to see whether parts were asked
// for.
bool readParts(const OptionValue& value, Draft* draft) {
    if (value.text != "material" && value.text != "object") {
        reportError(ErrorCode::badOption, "the parts must be material or object, not '%s'", value.text.c_str());
        return false;
    }
    draft->request->partsMode = value.text == "material" ? PartsMode::material : PartsMode::object;
    return true;
}

bool readPartsOrder(const OptionValue& value, Draft* draft) {
    if (value.text != "later" && value.text != "earlier") {
        reportError(ErrorCode::badOption, "the parts order must be later or earlier, not '%s'", value.text.c_str());
        return false;
    }
    draft->request->partsOrder = value.text == "later" ? PartsOrder::later : PartsOrder::earlier;
    return true;
}

// The readers of switches ignore their value: both clients refuse a switch that carries one before
// its reader is called, so being called is itself the answer.
bool readLabels(const OptionValue&, Draft* draft) {
    draft->request->labels = true;
    return true;
}

bool readWithFraction(const OptionValue&, Draft* draft) {
    draft->request->withFraction = true;
    return true;
}

bool readNrrd(const OptionValue&, Draft* draft) {
    draft->request->writeNrrd = true;
    return true;
}

bool readSync(const OptionValue&, Draft* draft) {
    draft->request->syncOutput = true;
    return true;
}

bool readCompress(const OptionValue&, Draft* draft) {
    draft->request->compress = true;
    return true;
}

// One number stands for all three sides: "0.5" becomes 0.5, 0.5, 0.5, while "1,1,2" fails the
// first reading and is taken by the second. Setting given, here and in the other placement
// readers, also makes the depth optional in finishRequest.
bool readVoxelSize(const OptionValue& value, Draft* draft) {
    PlacementRequest* request = &draft->request->placement;
    request->given = true;
    double h[3];
    if (readNumbers(value, 1, h)) {
        h[1] = h[2] = h[0];
    } else if (!readNumbers(value, 3, h)) {
        h[0] = 0.0;
    }
    // When neither reading worked h[0] is 0, so the test fails on its first term and the other
    // two, which may be unset, are not looked at. Written as a negated "greater than", it refuses
    // zero and negative sides alike.
    if (!(h[0] > 0.0 && h[1] > 0.0 && h[2] > 0.0)) {
        reportError(ErrorCode::badOption, "the voxel size must be one positive number or three (HX,HY,HZ), not '%s'",
                    value.text.c_str());
        return false;
    }
    // Copied only once all three sides have passed, so a refused size does not reach the request.
    // voxelSize must have room for three doubles.
    memcpy(request->voxelSize, h, sizeof h);
    return true;
}

bool readResolution(const OptionValue& value, Draft* draft) {
    PlacementRequest* request = &draft->request->placement;
    request->given = true;
    if (!readWholeNumber(value.text.c_str(), 1, kMaxGridSide, &request->resolution)) {
        reportError(ErrorCode::badOption, "the resolution must be a whole number from 1 to %d, not '%s'", kMaxGridSide,
                    value.text.c_str());
        return false;
    }
    return true;
}

// The first three numbers are the minimum corner and the last three the maximum. Equal ends are
// accepted, so a box may be flat along an axis. The numbers are read straight into the request,
// even when they are then refused, so hasBounds is what says they hold.
bool readBounds(const OptionValue& value, Draft* draft) {
    PlacementRequest* request = &draft->request->placement;
    request->given = true;
    double* b = request->bounds;
    if (!readNumbers(value, 6, b) || !(b[0] <= b[3] && b[1] <= b[4] && b[2] <= b[5])) {
        reportError(ErrorCode::badOption, "the bounds must be six numbers XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX with each minimum "
                    "at most its maximum, not '%s'", value.text.c_str());
        return false;
    }
    request->hasBounds = true;
    return true;
}

// Zero is an accepted padding, so the number alone could not show whether one was given;
// hasPadding records that.
bool readPadding(const OptionValue& value, Draft* draft) {
    PlacementRequest* request = &draft->request->placement;
    request->given = true;
    if (!readWholeNumber(value.text.c_str(), 0, kMaxGridSide, &request->padding)) {
        reportError(ErrorCode::badOption, "the padding must be a whole number from 0 to %d, not '%s'", kMaxGridSide,
                    value.text.c_str());
        return false;
    }
    request->hasPadding = true;
    return true;
}

bool readCube(const OptionValue&, Draft* draft) {
    draft->request->placement.given = true;
    draft->request->placement.cube = true;
    return true;
}

// Like the sizes and bounds, a --like path counts as giving a placement, so the depth may then be
// left out.
bool readLike(const OptionValue& value, Draft* draft) {
    PlacementRequest* request = &draft->request->placement;
    request->given = true;
    if (value.text.empty()) {
        reportError(ErrorCode::badOption, "the --like path is empty");
        return false;
    }
    request->likePath = value.text;
    return true;
}

// The model's unit, as image headers name it.
bool readUnit(const OptionValue& value, Draft* draft) {
    // The number is the unit's length in millimetres: 0.001 for a micrometre, 25.4 for an inch.
    // The symbols are matched exactly, so "MM" is refused.
    static const ModelUnit kUnits[] = {{1.0, "mm"}, {0.001, "um"}, {10.0, "cm"}, {1000.0, "m"}, {25.4, "in"}};
    for (const ModelUnit& unit : kUnits) {
        if (value.text == unit.symbol) {
            draft->request->unit = unit;
            return true;
        }
    }
    reportError(ErrorCode::badOption, "the unit must be mm, um, cm, m or in, not '%s'", value.text.c_str());
    return false;
}

// The output's options wait for the format.
#define SOLIDCAST_LATER(field)                                  \
    [](const OptionValue& value, Draft* draft) {                \
        draft->output.field = &value;                           \
        return true;                                            \
    }

// One option: its names, whether it takes a value, and its reader.
struct OptionRow {
    // Held with its dashes, as the command line gives it. isPathOption and requestOptionNames skip
    // the first two characters to get the member form, so every name must start with "--".
    const char* name;       // "--voxel-size"
    const char* shortName;  // "-o", or null
    // Both clients check this before calling read: a switch with a value and a valued option
    // without one are refused there, not by the reader.
    bool takesValue;
    // Stores the value in the draft and returns true, or reports a refusal and returns false. A
    // reader that keeps the value's address, as those of the output's options do, relies on the
    // value outliving the draft's use.
    bool (*read)(const OptionValue& value, Draft* draft);
    // Defaults to false so that the rows of options without a file can leave it out.
    bool path = false;      // the value names a file (a manifest's are relative to its folder)
};

// Every option of a run; --help, --version and the batch's own options
// are the command line's alone and are read before these.
const OptionRow kOptionRows[] = {
    {"--output", "-o", true, readOutputPath, true},
    {"--threads", "-j", true, readThreads},
    {"--preview", nullptr, true, readPreviewPath, true},
    {"--nrrd", nullptr, false, readNrrd},
    {"--sync", nullptr, false, readSync},
    {"--compress", nullptr, false, readCompress},
    {"--voxel-size", nullptr, true, readVoxelSize},
    {"--resolution", nullptr, true, readResolution},
    {"--bounds", nullptr, true, readBounds},
    {"--padding", nullptr, true, readPadding},
    {"--like", nullptr, true, readLike, true},
    {"--unit", nullptr, true, readUnit},
    {"--cube", nullptr, false, readCube},
    {"--format", nullptr, true, SOLIDCAST_LATER(format)},
    {"--type", nullptr, true, SOLIDCAST_LATER(type)},
    {"--round", nullptr, true, SOLIDCAST_LATER(round)},
    {"--threshold", nullptr, true, SOLIDCAST_LATER(threshold)},
    {"--chunk", nullptr, true, SOLIDCAST_LATER(chunk)},
    {"--codec", nullptr, true, SOLIDCAST_LATER(codec)},
    {"--region", nullptr, true, SOLIDCAST_LATER(region)},
    {"--memory", nullptr, true, SOLIDCAST_LATER(memory)},
    {"--repair", nullptr, true, readRepair},
    {"--report", nullptr, true, readReportPath, true},
    {"--levels", nullptr, true, SOLIDCAST_LATER(levels)},
    {"--add", nullptr, true, readAdd, true},
    {"--parts", nullptr, true, readParts},
    {"--parts-order", nullptr, true, readPartsOrder},
    {"--labels", nullptr, false, readLabels},
    {"--with-fraction", nullptr, false, readWithFraction},
};

#undef SOLIDCAST_LATER

// Matches whole names exactly, long or short, and gives null for an unknown one; abbreviations are
// not accepted. The row belongs to the static table, so the pointer stays valid.
const OptionRow* rowNamed(const char* name) {
    for (const OptionRow& row : kOptionRows) {
        if (strcmp(name, row.name) == 0 || (row.shortName != nullptr && strcmp(name, row.shortName) == 0)) return &row;
    }
    return nullptr;
}

// --- Settling the output -----------------------------------------------------------

// The names of the formats that take something, as a refusal names them:
// "the zarr format", "the zarr and vdb formats".
std::string theFormatsThat(bool (*takes)(const OutputFormat& format)) {
    const std::string names = formatsThat(takes);
    return "the " + names + (names.find(" and ") != std::string::npos ? " formats" : " format");
}

// The same by the rows' own names, in their alphabetical order: "the ome.zarr and vdb formats".
std::string theFormatsNamed(bool (*takes)(const OutputFormat& format)) {
    std::vector<std::string> names;
    for (int i = 0; i < kOutputFormatCount; ++i) {
        if (takes(kOutputFormats[i])) names.push_back(kOutputFormats[i].name);
    }
    // The order of the format table is not that of the alphabet, so the names are sorted before
    // they are joined.
    std::sort(names.begin(), names.end());
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last name is joined by "and", those between by commas: a, b and c give "a, b and c",
        // and a single name gets no joint at all.
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return "the " + text + (names.size() > 1 ? " formats" : " format");
}

// These tests are handed to theFormatsThat and theFormatsNamed, so a refusal lists its formats
// from the same table that caused it. A new format shows up in the messages by its row alone.
bool takesLevels(const OutputFormat& format) { return format.takesLevels; }
bool takesCodec(const OutputFormat& format) { return format.codecCount > 0; }
bool takesChunk(const OutputFormat& format) { return format.takesChunk; }
bool takesRegions(const OutputFormat& format) { return format.takesRegions; }
bool writesFromTree(const OutputFormat& format) { return format.encoding == Encoding::cells; }
bool takesHalf(const OutputFormat& format) { return (format.valueTypes & typeBit(ValueType::f16)) != 0; }
bool takesThreshold(const OutputFormat& format) { return format.takesThreshold; }

// --chunk, --codec, --region and --memory, which only the formats whose
// rows say so take.
bool settleChunks(const OutputOptions& output, Request* request) {
    // The format must be set by now, as it is dereferenced without a check; settleOutput calls
    // this only after choosing one.
    const OutputFormat& format = *request->format;
    StoreOptions& store = request->store;
    if (output.codec != nullptr && format.codecCount == 0) {
        reportError(ErrorCode::badOption, "--codec applies only to %s", theFormatsThat(takesCodec).c_str());
        return false;
    }
    if (output.levels != nullptr && !format.takesLevels) {
        reportError(ErrorCode::badOption, "--levels applies only to %s", theFormatsNamed(takesLevels).c_str());
        return false;
    }
    // The default goes in before --levels is read, so a given number replaces it. Zero is below
    // the least that --levels accepts, and it passes the later comparison with the depth.
    if (format.levelsByDefault) store.levels = 0;
    if (output.levels != nullptr && !readWholeNumber(output.levels->text.c_str(), 1, kMaxCubeDepth, &store.levels)) {
        reportError(ErrorCode::badOption, "the levels must be a whole number from 1 to %d, not '%s'", kMaxCubeDepth,
                    output.levels->text.c_str());
        return false;
    }
    // The first codec of the format's row is its default, so the order within the row matters. A
    // --codec read further down replaces it.
    if (format.codecCount > 0) store.codec = format.codecs[0];
    if (output.chunk != nullptr && !format.takesChunk) {
        reportError(ErrorCode::badOption, "--chunk applies only to %s", theFormatsThat(takesChunk).c_str());
        return false;
    }
    if (output.chunk == nullptr && output.region != nullptr && !format.takesRegions) {
        reportError(ErrorCode::badOption, "--region applies only to %s", theFormatsThat(takesRegions).c_str());
        return false;
    }
    if (output.memory != nullptr) {
        // A whole number of bytes, or of K, M, G or T (powers of 1024).
        const char* text = output.memory->text.c_str();
        // strtoull leaves end at the first character after the digits: the terminator for plain
        // bytes, or the unit's letter.
        char* end = nullptr;
        const unsigned long long number = strtoull(text, &end, 10);
        const char* units = "KMGT";
        // The terminator is kept from strchr, which would find it at the end of units and turn a
        // plain number of bytes into one with a fifth, nonexistent unit.
        const char* unit = *end != '\0' ? strchr(units, *end) : nullptr;
        // The letter's place gives the power: M is the second, so the shift is 20 and "64M"
        // becomes 64 * 1048576 = 67108864 bytes. Lower-case letters are not in units and are
        // refused.
        const int shift = unit != nullptr ? 10 * static_cast<int>(unit - units + 1) : 0;
        // strtoull would accept blanks and a sign, hence the test of the first character. The
        // upper limit keeps the shifted result below 2^63: with T the shift is 40, so the number
        // may be at most 2^23 - 1. A text too long for 64 bits yields the largest value, which
        // exceeds the limit and is refused.
        const bool good = end != text && text[0] >= '0' && text[0] <= '9' &&
                          (*end == '\0' || (unit != nullptr && end[1] == '\0')) && number > 0 &&
                          number <= (~0ull >> (shift + 1));
        if (!good) {
            reportError(ErrorCode::badOption,
                        "the memory must be a positive whole number of bytes, or of K, M, G or T, not '%s'", text);
            return false;
        }
        // The value is judged before the format, so a malformed --memory is reported as such even
        // where the option would not apply.
        if (!writesFromTree(format)) {
            reportError(ErrorCode::badOption, "--memory applies only to %s", theFormatsThat(writesFromTree).c_str());
            return false;
        }
        store.memoryLimit = static_cast<uint64_t>(number) << shift;
    }
    if (output.chunk != nullptr && !readWholeNumber(output.chunk->text.c_str(), 4, 512, &store.chunk)) {
        reportError(ErrorCode::badOption, "the chunk side must be a whole number from 4 to 512, not '%s'",
                    output.chunk->text.c_str());
        return false;
    }
    if (output.codec != nullptr) {
        const std::string& name = output.codec->text;
        int32_t chosen = -1;
        // Only the chosen format's own codecs are searched, so a codec known to another format is
        // refused here with the list of those that would do.
        for (int32_t i = 0; i < format.codecCount; ++i) {
            if (name == codecName(format.codecs[i])) chosen = i;
        }
        if (chosen < 0) {
            std::string known;
            for (int32_t i = 0; i < format.codecCount; ++i) {
                known += std::string(i == 0 ? "" : i + 1 == format.codecCount ? " or " : ", ") + codecName(format.codecs[i]);
            }
            reportError(ErrorCode::badOption, "the codec must be %s for %s, not '%s'", known.c_str(), format.family,
                        name.c_str());
            return false;
        }
        store.codec = format.codecs[chosen];
    }
    if (output.region != nullptr) {
        // I/N: the I-th (from 0) of N slabs; a list gives I and N.
        const OptionValue& region = *output.region;
        std::string index, total;
        bool good = false;
        if (region.kind == OptionValue::Kind::list) {
            good = region.elements.size() == 2;
            if (good) index = region.elements[0].text, total = region.elements[1].text;
        } else {
            const size_t slash = region.text.find('/');
            // The index must be at least one character and less than 16. Everything after the
            // first slash is the total, so "1/2/3" leaves "2/3" there, which readWholeNumber
            // refuses.
            good = slash != std::string::npos && slash > 0 && slash < 16;
            if (good) index = region.text.substr(0, slash), total = region.text.substr(slash + 1);
        }
        // The total is read before the comparison that uses it. "2/8" gives index 2 of 8; "7/8" is
        // the last slab, and "8/8" is refused because indices start at 0.
        good = good && readWholeNumber(total.c_str(), 1, 65536, &store.regionTotal) &&
               readWholeNumber(index.c_str(), 0, 65535, &store.regionIndex) && store.regionIndex < store.regionTotal;
        if (!good) {
            // A list of two is shown joined as I/N, so the refusal looks the same whichever way
            // the region was given.
            const std::string shown =
                region.kind == OptionValue::Kind::list && region.elements.size() == 2 ? index + "/" + total : region.text;
            reportError(ErrorCode::badOption, "the region must be I/N, the I-th (0 to N-1) of N slabs with N from 1 to "
                        "65536, not '%s'", shown.c_str());
            return false;
        }
    }
    return true;
}

// The format, the values and the switches that go with them; false, with
// the refusal reported, when they do not fit together.
bool settleOutput(const OutputOptions& output, Request* request) {
    // "-" has no extension to pick a format by and no file to put a header beside, so both of
    // those cases below ask for this.
    const bool toStream = request->outputPath == "-";
    if (output.format != nullptr) {
        request->format = outputFormatNamed(output.format->text.c_str());
        if (request->format == nullptr) {
            reportError(ErrorCode::badOption, "unknown format '%s'; the formats are %s", output.format->text.c_str(),
                        outputFormatNames().c_str());
            return false;
        }
    } else {
        // Without --format, standard output takes the first row of the format table, so moving
        // that row changes what a pipe receives.
        request->format = toStream ? &kOutputFormats[0] : outputFormatOfPath(request->outputPath.c_str());
        if (request->format == nullptr) {
            reportError(ErrorCode::badOption, "%s: no format has this extension; give --format NAME, one of %s",
                        request->outputPath.c_str(), outputFormatNames().c_str());
            return false;
        }
    }
    VoxelFormat& values = request->values;
    if (output.type != nullptr) {
        const std::string& name = output.type->text;
        if (name == "u8") values.type = ValueType::u8;
        else if (name == "u16") values.type = ValueType::u16;
        else if (name == "f32") values.type = ValueType::f32;
        else if (name == "half") values.type = ValueType::f16;
        else {
            reportError(ErrorCode::badOption, "the type must be u8, u16, f32 or half, not '%s'", name.c_str());
            return false;
        }
    }
    // A format's own type unless one is given (a fog volume holds the fractions themselves).
    if (output.type == nullptr && request->format->valueTypes != typeBit(ValueType::mask)) {
        values.type = request->format->defaultType;
    }
    if (values.type == ValueType::f16 && !takesHalf(*request->format)) {
        reportError(ErrorCode::badOption, "--type half is for %s only", theFormatsThat(takesHalf).c_str());
        return false;
    }
    // Must follow the choice of format, whose row decides which of these options are allowed and
    // what their defaults are.
    if (!settleChunks(output, request)) return false;
    if (!request->previewPath.empty() && request->format->encoding == Encoding::cells) {
        reportError(ErrorCode::badOption, "--preview is drawn from a dense grid; the %s format is written from the "
                    "octree's cells", request->format->name);
        return false;
    }
    if (output.round != nullptr) {
        const std::string& name = output.round->text;
        if (name == "truncate") values.rounding = Rounding::truncate;
        else if (name == "nearest") values.rounding = Rounding::nearest;
        else {
            reportError(ErrorCode::badOption, "the rounding must be truncate or nearest, not '%s'", name.c_str());
            return false;
        }
    }
    // A format of one bit a voxel sets it at the threshold.
    const bool bits = request->format->valueTypes == typeBit(ValueType::mask);
    if (output.threshold != nullptr) {
        const char* text = output.threshold->text.c_str();
        char* end = nullptr;
        const double threshold = strtod(text, &end);
        if (!request->format->takesThreshold) {
            reportError(ErrorCode::badOption, "--threshold applies only to %s", theFormatsThat(takesThreshold).c_str());
            return false;
        }
        // The whole text must be a number. The range is tested as a negated "inside", so NaN,
        // which fails every comparison, is refused as well; 0 is refused and 1 accepted.
        if (end == text || *end != '\0' || !(threshold > 0.0 && threshold <= 1.0)) {
            reportError(ErrorCode::badOption, "the threshold must be a number above 0 and at most 1, not '%s'", text);
            return false;
        }
        values.threshold = static_cast<float>(threshold);
    }
    // The type was left alone above for such a format so that it is set here, once a --type or
    // --round has been refused rather than silently dropped.
    if (bits) {
        if (output.type != nullptr || output.round != nullptr) {
            reportError(ErrorCode::badOption, "%s holds one bit per voxel; --type and --round do not apply to it",
                        request->format->name);
            return false;
        }
        values.type = ValueType::mask;
    }
    if (request->writeNrrd && toStream) {
        reportError(ErrorCode::badOption, "--nrrd writes a header beside the output file; standard output has none");
        return false;
    }
    // A negative nrrdByteSkip marks the formats that a separate header cannot describe. The
    // refusal gathers the names of the others from the table.
    if (request->writeNrrd && request->format->nrrdByteSkip < 0) {
        std::string described;
        for (int i = 0; i < kOutputFormatCount; ++i) {
            if (kOutputFormats[i].nrrdByteSkip < 0) continue;
            described += std::string(described.empty() ? "" : " or ") + kOutputFormats[i].name;
        }
        reportError(ErrorCode::badOption, "--nrrd describes a %s file; the %s format has a header of its own",
                    described.c_str(), request->format->name);
        return false;
    }
    return true;
}

// [+|-]digits, what atoi reads whole.
// --add, --labels and --with-fraction against the output.
bool settleParts(const OutputOptions& output, Request* request) {
    // Tested before the early return below, which would otherwise let --with-fraction alone pass
    // unnoticed.
    if (request->withFraction && !request->labels) {
        reportError(ErrorCode::badOption, "--with-fraction adds the dominant part's share to --labels; give --labels too");
        return false;
    }
    // A plain run of one solid ends here, with the type that settleOutput chose.
    if (!request->labels && request->addPaths.empty() && request->partsMode == PartsMode::none) return true;
    // The input counts as a part, so the limit is reached with one --add fewer: kMostParts added
    // files would make kMostParts + 1 parts.
    if (request->addPaths.size() >= static_cast<size_t>(kMostParts)) {
        reportError(ErrorCode::badOption, "--add gives %zu parts besides the input, more than the %d parts a run takes",
                    request->addPaths.size(), kMostParts);
        return false;
    }
    // The input is one part and each added file another: two --add paths make 3, which labelType
    // turns into the type wide enough for the numbers.
    const int32_t parts = 1 + static_cast<int32_t>(request->addPaths.size());
    if (request->labels) {
        if (output.type != nullptr) {
            reportError(ErrorCode::badOption, "--labels stores part numbers, u8 up to 255 parts and u16 beyond; --type "
                        "does not apply to it");
            return false;
        }
        // OpenVDB's grids are floats: the numbers go there as floats.
        const bool floatGrids = request->format != nullptr && (request->format->valueTypes & typeBit(ValueType::u8)) == 0;
        // Replaces the format's default type set by settleOutput, so settleParts has to run after
        // it. For float grids that default stays.
        if (!floatGrids) request->values.type = labelType(parts);
    }
    if (!request->previewPath.empty()) {
        reportError(ErrorCode::badOption, "--preview shows one solid; it does not apply to several parts or --labels");
        return false;
    }
    return true;
}

// Decides only whether the scale flag deserves a warning. Unlike readWholeNumber it allows a sign
// and has no range: "-1" and "+2" pass, while "", "+" and "1.5" do not.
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
    // A lone "-" has the terminator as its second character and "-5" or "-.5" a digit or dot, so
    // all three are positional; "-o" and "--output" are options.
    return text[0] == '-' && (text[1] == '-' || (text[1] >= 'a' && text[1] <= 'z') || (text[1] >= 'A' && text[1] <= 'Z'));
}

// The positional arguments, once every option is read: input, depth and
// the scale flag (those after the third are ignored, as they always were).
CommandStatus finishRequest(Draft* draft) {
    // Everything that depends on more than one option is settled here, after the last was read, so
    // the order in which the options were given does not matter.
    Request* request = draft->request;
    const std::string* positional = draft->positional;
    const size_t count = draft->positionalCount;
    // A grid in the model's units needs no depth.
    if (count < (request->placement.given ? 1u : 2u)) {
        reportLine("%s", kUsageLine);
        if (count == 1) {
            reportError(ErrorCode::badOption, "the depth is missing: a whole number from %d to %d after '%s'", kMinDepth,
                        kMaxDepth, positional[0].c_str());
        } else {
            // With no argument at all there is no error text to report, so the report gets its
            // code and message here. A message already there is kept, and there may be no report
            // to write to.
            Report* report = currentReport();
            if (report != nullptr && report->message.empty()) {
                // The usage line is the whole refusal.
                report->code = ErrorCode::badOption;
                // The usage line goes into the report without its last character.
                report->message.assign(kUsageLine, strlen(kUsageLine) - 1);
            }
        }
        return CommandStatus::usageError;
    }
    // The order matters: settleParts reads the format chosen here and may replace the value type,
    // and the checks on the levels below need the store's options settled.
    if (!settleOutput(draft->output, request)) return CommandStatus::badArgument;
    if (!settleParts(draft->output, request)) return CommandStatus::badArgument;
    request->inputPath = positional[0];
    // All the extra words go into one warning, each in quotes, and the run goes on.
    if (!draft->ignored.empty()) {
        std::string ignored;
        for (const std::string& word : draft->ignored) ignored += " '" + word + "'";
        reportWarning("arguments after the third are ignored:%s", ignored.c_str());
    }
    // Null stands for an argument not given, which the depth can be only when a placement was; the
    // tests below rely on that to leave request->depth untouched.
    const char* depthText = count > 1 ? positional[1].c_str() : nullptr;
    const char* scaleText = count > 2 ? positional[2].c_str() : nullptr;
    if (depthText != nullptr && !readWholeNumber(depthText, kMinDepth, kMaxDepth, &request->depth)) {
        // "solidcast in.obj out.nii": an output's path where the depth goes.
        const char* dot = strrchr(depthText, '.');
        // The hint needs both an extension and a format that has it: "out.nii" ends the refusal
        // with "did you mean -o out.nii?" if the table knows it, while "8.5" or "abc" gets the
        // plain message.
        const bool path = dot != nullptr && dot[1] != '\0' && outputFormatOfPath(depthText) != nullptr;
        reportError(ErrorCode::badOption, "the depth must be a whole number from %d to %d, not '%s'%s%s%s", kMinDepth,
                    kMaxDepth, depthText, path ? "; did you mean -o " : "", path ? depthText : "", path ? "?" : "");
        return CommandStatus::badArgument;
    }
    // The unit-cube grid's levels go down to one voxel at its depth.
    if (!request->placement.given && request->store.levels > request->depth) {
        // Depth 8 gives 2^8 = 256 voxels a side and levels 1 to 8, so --levels 9 is refused here.
        reportError(ErrorCode::badOption, "a grid of %d^3 voxels has levels 1 to %d, not %d", 1 << request->depth,
                    request->depth, request->store.levels);
        return CommandStatus::badArgument;
    }
    // Copied before finishPlacementRequest, which is given the placement but not the store
    // options.
    request->placement.pyramidLevels = request->store.levels;
    if (request->placement.given) {
        // With a placement the scale flag is handed over as text, and the function returns before
        // the unit cube's scaleToFit is worked out below.
        if (!finishPlacementRequest(depthText, request->depth, scaleText, &request->placement)) {
            return CommandStatus::badArgument;
        }
        return CommandStatus::run;
    }
    // As always: any number but 0 scales, and a word counts as 0.
    request->scaleToFit = scaleText == nullptr || atoi(scaleText) != 0;
    // A warning, not a refusal, since atoi still yields something: "yes" counts as 0 and leaves
    // the model as it stands, "2x" counts as 2 and scales it.
    if (scaleText != nullptr && !isWholeNumber(scaleText)) {
        reportWarning("the scale flag '%s' is not a whole number; it counts as %d, so the model is %s", scaleText,
                      atoi(scaleText), request->scaleToFit ? "scaled into the unit cube" : "taken as it stands");
    }
    return CommandStatus::run;
}

// Reads one option by its row; shown names it in a refusal as the client gave it.
bool readRowValue(const OptionRow* row, const OptionValue* value, const std::string& shown, Draft* draft) {
    // A switch given a value is refused in the same words as an unknown name, just as
    // parseCommandLine treats "--sync=1". The null test comes first because the rest reads the
    // row.
    if (row == nullptr || (!row->takesValue && value->kind != OptionValue::Kind::flag)) {
        reportError(ErrorCode::badOption, "unknown option '%s' (see solidcast --help)", shown.c_str());
        return false;
    }
    if (row->takesValue && value->kind == OptionValue::Kind::flag) {
        reportError(ErrorCode::badOption, "option '%s' needs a value", shown.c_str());
        return false;
    }
    return row->read(*value, draft);
}

}  // namespace

bool readWholeNumber(const char* text, int32_t low, int32_t high, int32_t* result) {
    // Refuses the empty text, signs and leading blanks at once; leading zeros are accepted. On any
    // failure result is left as it was.
    if (*text < '0' || *text > '9') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Tested after every digit, so value is at most high before it is multiplied again and a
        // long text cannot overflow it: against 1024, "99999" stops at 9999. high * 10 + 9 must
        // fit in a long, and high must not be negative.
        if (value > high) return false;
    }
    if (value < low) return false;
    *result = static_cast<int32_t>(value);
    return true;
}

// Reads the words from left to right and stops at the first refusal, or at --help or --version, so
// a bad option before --help is reported instead of the help. Returns run only through
// finishRequest.
CommandStatus parseCommandLine(int argc, char** argv, Request* request) {
    Draft draft{request, {}, {}, 0, {}};
    // The values read, kept while the output's options wait for the format
    // (room for all of them taken with the first).
    std::vector<OptionValue> values;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!optionsEnded && strcmp(arg, "--") == 0) {
            // What follows is positional, even "-x.obj".
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || !isOption(arg)) {
            addPositional(&draft, arg);
            continue;
        }
        // "--name=value" and "-xVALUE" carry their value in the same word.
        char name[32];
        const char* inlineValue = nullptr;
        const char* equals = arg[1] == '-' ? strchr(arg, '=') : nullptr;
        // Three shapes: "--chunk=64" has 7 characters before the equals sign; "-j8" is cut after
        // 2, leaving "8" as the value; any other word is a name to its end. "-o=x" is of the
        // second shape, so its value is "=x".
        size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - arg) : (arg[1] != '-' && arg[2] != '\0') ? 2 : strlen(arg);
        // A longer word is cut to fit the buffer. No name in the table is that long, so the cut
        // one matches no row and the whole word is refused as unknown.
        if (nameLength >= sizeof name) nameLength = sizeof name - 1;
        memcpy(name, arg, nameLength);
        name[nameLength] = '\0';
        // An empty value, as in "--output=", is still an inline value: the next word is not taken,
        // and the reader sees the empty text.
        if (arg[nameLength] != '\0') inlineValue = equals != nullptr ? equals + 1 : arg + nameLength;
        const OptionRow* row = rowNamed(name);
        const bool takesValue = row != nullptr && row->takesValue;
        // These have no rows, so they are recognised here, and only without a value: "--help=x"
        // falls through to the refusal.
        if (!takesValue && inlineValue == nullptr) {
            if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0) return CommandStatus::help;
            if (strcmp(name, "--version") == 0) return CommandStatus::version;
        }
        if (!takesValue && (row == nullptr || inlineValue != nullptr)) {
            reportError(ErrorCode::badOption, "unknown option '%s' (see solidcast --help)", arg);
            return CommandStatus::badArgument;
        }
        // Reserving once is required, not just quicker: the draft keeps pointers to elements, and
        // a later push_back that moved them would leave those dangling. Each value uses up at
        // least one word after the program's name, so argc is enough.
        if (values.empty()) values.reserve(static_cast<size_t>(argc));
        OptionValue value;
        if (!takesValue) {
            value.kind = OptionValue::Kind::flag;
        } else if (inlineValue != nullptr) {
            value.text = inlineValue;
        } else if (i + 1 >= argc) {
            reportError(ErrorCode::badOption, "option '%s' needs a value", arg);
            return CommandStatus::badArgument;
        } else {
            // The next word is taken whatever it looks like, which lets "-o -" and "--bounds
            // -1,-1,-1,1,1,1" work; it also means "--padding --cube" takes "--cube" as the
            // padding, and readPadding refuses it.
            value.text = argv[++i];
        }
        values.push_back(std::move(value));
        // The element inside values is passed, not the local value, because the reader may keep
        // its address. The row cannot be null here: unknown names were refused above.
        if (!row->read(values.back(), &draft)) return CommandStatus::badArgument;
    }
    return finishRequest(&draft);
}

// Gives named options the same path as the command line's words: rows first, then positional
// arguments, then finishRequest. The draft points into options, which must stay unchanged during
// the call. If input, depth or scale appears twice, the last counts.
CommandStatus readOptions(const std::vector<solidcast::Option>& options, Request* request) {
    Draft draft{request, {}, {}, 0, {}};
    const OptionValue* input = nullptr;
    const OptionValue* depth = nullptr;
    const OptionValue* scale = nullptr;
    std::vector<const solidcast::Option*> named;
    for (const solidcast::Option& option : options) {
        if (option.name == "input") {
            input = &option.value;
        } else if (option.name == "depth") {
            depth = &option.value;
        } else if (option.name == "scale") {
            scale = &option.value;
        } else {
            named.push_back(&option);
        }
    }
    for (const solidcast::Option* option : named) {
        std::string name = "--" + option->name;
        // A member's name becomes the table's: "voxel_size" turns into "--voxel-size". Hyphens are
        // left alone, so "voxel-size" works too.
        for (char& c : name) c = c == '_' ? '-' : c;
        const OptionRow* row = name.size() > 2 && name[2] != '-' ? rowNamed(name.c_str()) : nullptr;
        if (row != nullptr && row->shortName != nullptr && name == row->shortName) row = nullptr;
        // A refusal shows the option as the command line would write it, such as "--chunk=3", and
        // a switch by its name alone.
        const std::string shown =
            option->value.kind == OptionValue::Kind::flag ? name : name + "=" + option->value.text;
        if (!readRowValue(row, &option->value, shown, &draft)) return CommandStatus::badArgument;
    }
    // The positional arguments, as the command line has them.
    if (input != nullptr) addPositional(&draft, input->text);
    if (depth != nullptr) addPositional(&draft, depth->text);
    // A scale given as a bare switch becomes "1", which finishRequest reads as a wish to scale.
    if (scale != nullptr) addPositional(&draft, scale->kind == OptionValue::Kind::flag ? "1" : scale->text);
    return finishRequest(&draft);
}

// Takes the member form of a name, without dashes and with underscores. The input has no row in
// the table, being positional, so it is answered first.
bool isPathOption(const std::string& name) {
    if (name == "input") return true;
    for (const OptionRow& row : kOptionRows) {
        std::string rowName = row.name + 2;
        for (char& c : rowName) c = c == '-' ? '_' : c;
        if (row.path && rowName == name) return true;
    }
    return false;
}

std::vector<std::string> requestOptionNames() {
    // The depth and the scale are positional and have no rows, so they are put in by hand; the
    // rest follow in the table's order. "input" is not in the list, although readOptions accepts
    // it.
    std::vector<std::string> names = {"depth", "scale"};
    for (const OptionRow& row : kOptionRows) {
        std::string name = row.name + 2;
        for (char& c : name) c = c == '-' ? '_' : c;
        names.push_back(name);
    }
    return names;
}
