// SPDX-License-Identifier: Apache-2.0
// Batch runs: a manifest of JSON Lines in (each line read by nlohmann's
// JSON library), one result line per item out. Each item's members are
// read by the command line's option table into a request, run in a context
// of its own; small items run side by side, one thread each, large ones alone on
// every thread. Outputs are atomic, so an item whose outputs all exist is
// done, and a batch killed at any moment finishes when run again.
#include "app/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/library.h"
#include "app/run.h"
#include "platform/parallel.h"
#include "platform/platform.h"
#include "platform/printable.h"

namespace {

// --- JSON ------------------------------------------------------------------------

std::string jsonText(const JsonValue& value);

// Gathers the members of one object from the library's events: plain
// values and arrays of them, numbers as written where the text is handed
// over (a whole number is its digits); a nested value (an object, or an
// array that holds one or an array) as its JSON text, numbers as written.
struct FlatObject : nlohmann::json_sax<nlohmann::json> {
    std::vector<JsonMember>* members;
    std::string error;
    int depth = 0;            // 1 inside the object, 2 inside an array
    std::vector<bool> open;   // a nested value's open brackets: whether their next element is their first
    std::unordered_set<std::string> names;  // the members' names so far: a line may hold very many
    bool afterKey = false;    // a nested object's member name written, its value next
    bool done = false;

    explicit FlatObject(std::vector<JsonMember>* into) : members(into) {}

    bool refuse(const char* why) {
        if (error.empty()) error = why;
        return false;
    }
    // A token of the nested value's text, with the comma before it.
    bool put(const std::string& token) {
        std::string& text = members->back().value.text;
        if (!afterKey && !open.back()) text += ',';
        afterKey = false;
        open.back() = false;
        text += token;
        return true;
    }
    bool add(JsonValue value, const std::string& token) {
        if (depth == 0) return refuse("not a JSON object");
        if (!open.empty()) return put(token);
        if (depth == 2) {
            members->back().value.elements.push_back(std::move(value));
        } else {
            members->back().value = std::move(value);
        }
        return true;
    }
    bool null() override { return add(JsonValue{JsonValue::Kind::null, "", {}}, "null"); }
    bool boolean(bool value) override {
        return add(JsonValue{JsonValue::Kind::boolean, value ? "true" : "false", {}}, value ? "true" : "false");
    }
    bool number_integer(number_integer_t value) override {
        return add(JsonValue{JsonValue::Kind::number, std::to_string(value), {}}, std::to_string(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return add(JsonValue{JsonValue::Kind::number, std::to_string(value), {}}, std::to_string(value));
    }
    bool number_float(number_float_t, const string_t& text) override {
        return add(JsonValue{JsonValue::Kind::number, text, {}}, text);
    }
    bool string(string_t& text) override {
        if (text.find('\0') != std::string::npos) return refuse("a NUL character inside a string");
        return add(JsonValue{JsonValue::Kind::string, text, {}}, jsonString(text));
    }
    bool binary(binary_t&) override { return refuse("a value that is no JSON value"); }
    // The member's value becomes text from its first nested bracket on;
    // inside a plain array, the array's elements so far come first.
    bool startNested(const char* bracket) {
        JsonValue& value = members->back().value;
        if (depth == 2) {
            value = JsonValue{JsonValue::Kind::nested, jsonText(value), {}};
            value.text.pop_back();  // the array stays open
            open.push_back(value.text.size() == 1);
        } else {
            value = JsonValue{JsonValue::Kind::nested, "", {}};
            open.push_back(true);
        }
        put(bracket);
        open.push_back(true);
        return true;
    }
    // Closes a bracket of the nested value; the value of a member itself
    // ends there (inside a plain array, the array's own end ends it).
    bool close(char bracket) {
        members->back().value.text += bracket;
        open.pop_back();
        if (open.size() == 1 && depth == 1) open.clear();
        return true;
    }
    bool start_object(std::size_t) override {
        if (!open.empty()) return put("{"), open.push_back(true), true;
        if (depth > 0) return startNested("{");
        depth = 1;
        return true;
    }
    bool key(string_t& name) override {
        if (name.find('\0') != std::string::npos) return refuse("a NUL character inside a string");
        if (!open.empty()) {
            put(jsonString(name) + ":");
            afterKey = true;
            return true;
        }
        if (!names.insert(name).second) return refuse("a member given twice");
        members->push_back(JsonMember{name, JsonValue{}});
        return true;
    }
    bool end_object() override {
        if (!open.empty()) return close('}');
        depth = 0;
        done = true;
        return true;
    }
    bool start_array(std::size_t) override {
        if (!open.empty()) return put("["), open.push_back(true), true;
        if (depth == 0) return refuse("not a JSON object");
        if (depth == 2) return startNested("[");
        depth = 2;
        members->back().value = JsonValue{JsonValue::Kind::array, "", {}};
        return true;
    }
    bool end_array() override {
        if (!open.empty()) {
            // The outer plain array of a nested value closes the value.
            if (open.size() == 1) {
                members->back().value.text += ']';
                open.clear();
                depth = 1;
                return true;
            }
            return close(']');
        }
        depth = 1;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception) override {
        // "[json.exception.parse_error.101] parse error at line 1, column 9: ..." without its tag,
        // and without the line, which is the manifest's line the refusal names.
        std::string what = exception.what();
        const size_t tag = what.find("] ");
        if (tag != std::string::npos) what.erase(0, tag + 2);
        const size_t line = what.find("at line 1, ");
        if (line != std::string::npos) what.erase(line + 3, 8);
        return refuse(what.c_str());
    }
};

// --- Items -------------------------------------------------------------------------

struct Item {
    int64_t line;        // 1-based, in the manifest
    std::string text;
    // What the item says, once read.
    std::string input, output;
    std::string inputPath;                   // input as the run opens it: relative to the manifest's folder
    std::vector<solidcast::Option> options;  // input first, output last, as the command line's rows read them
    std::vector<JsonMember> passed;          // members that are no options, for the result record (value.text: JSON)
    std::string refusal;                     // why it cannot run at all
    bool large = false;                      // asks for a grid beyond kSmallGridSide, or threads of its own
};

// Small items run side by side on one thread each: a file below this and
// a grid of at most 256 voxels a side, when the item says how large.
constexpr off_t kSmallInputBytes = off_t{16} << 20;
constexpr int32_t kSmallGridSide = 256;

// A whole-valued number as its digits ("6.0", what json.dumps writes for a
// whole float, is 6); any other as written.
std::string numberWord(const std::string& text) {
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    const bool whole = *end == '\0' && std::fabs(value) <= 9007199254740992.0 && value == std::trunc(value);
    if (!whole || text.find_first_of(".eE") == std::string::npos) return text;
    return std::to_string(static_cast<long long>(value));
}

// A member's value as an option's: numbers as written, arrays of them as lists.
solidcast::OptionValue optionValueOf(const JsonValue& value) {
    solidcast::OptionValue option;
    switch (value.kind) {
        case JsonValue::Kind::boolean: option.kind = solidcast::OptionValue::Kind::flag; break;
        case JsonValue::Kind::number: option.kind = solidcast::OptionValue::Kind::number; break;
        case JsonValue::Kind::array: option.kind = solidcast::OptionValue::Kind::list; break;
        default: break;
    }
    if (value.kind == JsonValue::Kind::array) {
        for (const JsonValue& element : value.elements) {
            option.elements.push_back(optionValueOf(element));
            option.text += (option.elements.size() > 1 ? "," : "") + element.text;
        }
    } else if (value.kind == JsonValue::Kind::number) {
        option.text = numberWord(value.text);
    } else if (value.kind != JsonValue::Kind::boolean) {
        option.text = value.text;
    }
    return option;
}

// A plain value as JSON text: numbers as written, strings escaped again.
std::string jsonText(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::string: return jsonString(value.text);
        case JsonValue::Kind::number:
        case JsonValue::Kind::boolean:
        case JsonValue::Kind::nested: return value.text;
        case JsonValue::Kind::array: {
            std::string text = "[";
            for (const JsonValue& element : value.elements) text += (text.size() > 1 ? ", " : "") + jsonText(element);
            return text + "]";
        }
        default: return "null";
    }
}

// The members of every result record, which an item's own may not reuse.
const char* const kRecordMembers[] = {"status", "message", "triangles", "volume", "dims",
                                      "origin", "corner", "centre", "seconds"};

// The members the manual names as an item's own, passed through: never
// taken for a misspelt option ("label" is one edit from --labels).
const char* const kOwnMembers[] = {"label", "split", "sha256"};

// Edits from a to b: insertions, deletions, substitutions and swaps of
// neighbours (optimal string alignment).
size_t editDistance(const std::string& a, const std::string& b) {
    // One table for the whole of it, on the stack for names of options' lengths.
    const size_t columns = b.size() + 1;
    size_t small[40 * 40];
    std::vector<size_t> large;
    size_t* table = small;
    if ((a.size() + 1) * columns > 40 * 40) {
        large.resize((a.size() + 1) * columns);
        table = large.data();
    }
    auto d = [&](size_t row) { return table + row * columns; };
    for (size_t i = 0; i <= a.size(); ++i) d(i)[0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d(0)[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d(i)[j] = std::min({d(i - 1)[j] + 1, d(i)[j - 1] + 1, d(i - 1)[j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d(i)[j] = std::min(d(i)[j], d(i - 2)[j - 2] + 1);
        }
    }
    return d(a.size())[b.size()];
}

// The option a member's name (in any case, dashes or underscores) is
// close to: one edit from a short name, two from one of eight letters or
// more; empty when none is.
std::string closeOption(const std::string& name, const std::vector<std::string>& options) {
    std::string plain = name;
    for (char& c : plain) c = c == '-' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string best;
    size_t bestDistance = 3;
    for (const std::string& option : options) {
        // No fewer edits than the lengths differ: a long name is near no option, and costs nothing.
        if (plain.size() > option.size() + 2 || option.size() > plain.size() + 2) continue;
        const size_t distance = editDistance(plain, option);
        if (distance <= (option.size() >= 8 ? 2u : 1u) && distance < bestDistance) {
            best = option;
            bestDistance = distance;
        }
    }
    return best;
}

// A path of the manifest relative to its folder; absolute paths, "-" and
// the paths of a manifest in the working directory as they stand.
std::string inFolder(const std::string& folder, const std::string& path) {
    if (folder.empty() || path.empty() || path[0] == '/' || path == "-") return path;
    return folder == "/" ? folder + path : folder + "/" + path;
}

// Reads an item's options into a request, its refusals dropped: an item
// that does not read is run later, to be refused with its message.
CommandStatus readItemRequest(const Item& item, Request* request) {
    Report silent;
    Report* outer = bindReport(&silent);
    const CommandStatus status = readOptions(item.options, request);
    bindReport(outer);
    return status;
}

// Reads an item's members: input and output, depth and the scale flag as
// the positional arguments, every other member an option by its long name
// (underscores for dashes); true gives a flag, false and null nothing.
// Members that are no options go to item->passed; one close to an
// option's name is taken for a misspelling and refused. Paths are taken
// relative to folder (empty: the working directory).
void readItem(Item* item, const std::string& folder = std::string()) {
    std::vector<JsonMember> members;
    std::string error;
    if (!parseJsonObject(item->text, &members, &error)) {
        item->refusal = "line " + std::to_string(item->line) + " of the manifest: " + error;
        return;
    }
    std::vector<std::string> known = requestOptionNames();
    known.insert(known.end(), {"input", "output"});
    std::vector<solidcast::Option> depthAndScale, options;
    for (JsonMember& member : members) {
        const JsonValue& v = member.value;
        std::string plain = member.name;
        std::replace(plain.begin(), plain.end(), '-', '_');
        const bool option = std::find(known.begin(), known.end(), plain) != known.end();
        const bool refused = member.name.empty() || member.name[0] == '-' || plain == "batch" || plain == "shard" ||
                             plain == "help" || plain == "version";
        const bool own = std::find_if(std::begin(kOwnMembers), std::end(kOwnMembers), [&](const char* name) {
                             return member.name == name;
                         }) != std::end(kOwnMembers);
        if (!option && !refused) {
            const std::string close = own ? std::string() : closeOption(member.name, known);
            if (!close.empty()) {
                item->refusal = "\"" + member.name + "\" is no option; did you mean \"" + close + "\"?";
                return;
            }
            for (const char* recorded : kRecordMembers) {
                if (member.name == recorded) {
                    item->refusal = "\"" + member.name + "\" is a member of the result record; give the item's own "
                                    "member another name";
                    return;
                }
            }
            // Passed through as written (numbers as they stand).
            item->passed.push_back({member.name, JsonValue{JsonValue::Kind::string, jsonText(v), {}}});
            continue;
        }
        if (v.kind == JsonValue::Kind::nested) {
            item->refusal = "line " + std::to_string(item->line) + " of the manifest: \"" + member.name +
                            "\": a nested value (an option's value is plain, or an array of plain values)";
            return;
        }
        if (isPathOption(plain) && v.kind == JsonValue::Kind::string) {
            member.value.text = plain == "input" || plain == "output" ? v.text : inFolder(folder, v.text);
        }
        if (isPathOption(plain) && v.kind == JsonValue::Kind::array) {
            // --add: a list of paths, each relative to the folder.
            for (JsonValue& element : member.value.elements) {
                if (element.kind == JsonValue::Kind::string) element.text = inFolder(folder, element.text);
            }
        }
        if (member.name == "input" || member.name == "output") {
            if (v.kind != JsonValue::Kind::string || v.text.empty()) {
                item->refusal = "\"" + member.name + "\" must be a path";
                return;
            }
            (member.name == "input" ? item->input : item->output) = v.text;
            continue;
        }
        if (member.name == "depth" || member.name == "scale") {
            if (v.kind == JsonValue::Kind::null) continue;
            solidcast::OptionValue value = optionValueOf(v);
            if (v.kind == JsonValue::Kind::boolean) value = solidcast::textValue(v.text == "true" ? "1" : "0");
            if (member.name == "depth" && value.text.find_first_not_of("0123456789") == std::string::npos &&
                (int64_t{1} << std::min(30L, atol(value.text.c_str()))) > kSmallGridSide) {
                item->large = true;
            }
            depthAndScale.push_back({member.name, value});
            continue;
        }
        std::string name = "--" + member.name;
        std::replace(name.begin(), name.end(), '_', '-');
        if (name == "--batch" || name == "--shard" || name == "--help" || name == "--version" || name == "--" ||
            member.name.empty() || member.name[0] == '-') {
            item->refusal = "\"" + member.name + "\" is not an option an item may give";
            return;
        }
        if (v.kind == JsonValue::Kind::null || (v.kind == JsonValue::Kind::boolean && v.text == "false")) continue;
        const solidcast::OptionValue value = optionValueOf(v);
        if (name == "--resolution" && atol(value.text.c_str()) > kSmallGridSide) item->large = true;
        if (name == "--threads") item->large = true;  // the item asks for threads of its own
        options.push_back({member.name, value});
    }
    if (item->input.empty() || item->output.empty()) {
        item->refusal = "an item needs \"input\" and \"output\"";
        return;
    }
    if (item->output == "-") {
        item->refusal = "standard output holds the result lines; \"output\" must be a file";
        return;
    }
    // An input spelled as an option (--help, --version) would have been
    // read as one on the command line.
    if (item->input.size() > 1 && item->input[0] == '-' &&
        (item->input[1] == '-' || isalpha(static_cast<unsigned char>(item->input[1])))) {
        item->refusal = "\"input\" must name a mesh file, not an option ('" + item->input + "')";
        return;
    }
    item->inputPath = inFolder(folder, item->input);
    item->options = {{"input", solidcast::textValue(item->inputPath)}};
    // The scale flag alone takes the depth's place, as its word did.
    std::sort(depthAndScale.begin(), depthAndScale.end(),
              [](const solidcast::Option& a, const solidcast::Option& b) { return a.name < b.name; });
    item->options.insert(item->options.end(), depthAndScale.begin(), depthAndScale.end());
    item->options.insert(item->options.end(), options.begin(), options.end());
    item->options.push_back({"output", solidcast::textValue(inFolder(folder, item->output))});
}

// Refuses every item that would write a file an earlier item of the
// manifest writes (by destination, whatever the spelling): run side by side
// the two would race, and which grid stays would vary from run to run.
// Over the whole manifest, so that every shard refuses the same items.
void refuseSharedOutputs(std::vector<Item>* items) {
    std::unordered_map<std::string, int64_t> writer;  // destination -> the line that writes it
    for (Item& item : *items) {
        if (!item.refusal.empty()) continue;
        Request request;
        if (readItemRequest(item, &request) != CommandStatus::run) continue;
        OutputList list;
        outputPaths(request, &list);
        std::vector<std::string> destinations;
        for (int i = 0; i < list.count && item.refusal.empty(); ++i) {
            char destination[2 * 4096];
            destinationOf(list.outputs[i].path, destination, sizeof destination);
            const auto earlier = writer.find(destination);
            if (earlier != writer.end()) {
                item.refusal = std::string("the ") + list.outputs[i].role + " " + list.outputs[i].path +
                               " is written by the item on line " + std::to_string(earlier->second) +
                               " of the manifest already";
            }
            destinations.push_back(destination);
        }
        if (!item.refusal.empty()) continue;
        for (const std::string& destination : destinations) writer.emplace(destination, item.line);
    }
}

// Seventeen significant digits are enough to read back the very same double, while whole values
// stay short: 256 prints as 256.
std::string numberText(double value) {
    char text[40];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string tripleText(const double* values) {
    return "[" + numberText(values[0]) + ", " + numberText(values[1]) + ", " + numberText(values[2]) + "]";
}

// The skip is tested first because a skipped item carries the status ok, which would otherwise
// hide that nothing was run.
const char* statusName(solidcast::Status status, bool skipped) {
    if (skipped) return "skipped";
    switch (status) {
        case solidcast::Status::ok: return "ok";
        case solidcast::Status::refused: return "refused";
        default: return "failed";
    }
}

// The result line of an item.
std::string resultLine(const Item& item, const solidcast::Result& result, bool skipped, double seconds) {
    const bool found = result.status == solidcast::Status::ok && !skipped;
    const solidcast::Info& info = result.info;
    std::string line = "{\"input\": " + jsonString(item.input) + ", \"output\": " + jsonString(item.output) +
                       ", \"status\": \"" + statusName(result.status, skipped) + "\", \"message\": " +
                       jsonString(result.message);
    if (found) {
        const double dims[3] = {static_cast<double>(info.dims[0]), static_cast<double>(info.dims[1]),
                                static_cast<double>(info.dims[2])};
        line += ", \"triangles\": " + std::to_string(info.triangles) + ", \"volume\": " + numberText(info.volume) +
                ", \"dims\": " + tripleText(dims) + ", \"origin\": " + tripleText(info.origin) +
                ", \"corner\": " + tripleText(info.origin) + ", \"centre\": " + tripleText(info.centre) +
                ", \"voxel_size\": " + tripleText(info.voxelSize) + ", \"repair\": " + repairReportJson(info.repair);
        // Several parts: each one's number, name, source, own volume and repair, as --report lists them.
        if (!info.parts.empty()) {
            line += ", \"parts\": [";
            for (size_t i = 0; i < info.parts.size(); ++i) {
                const solidcast::Part& part = info.parts[i];
                line += std::string(i == 0 ? "" : ", ") + "{\"number\": " + std::to_string(part.number) +
                        ", \"name\": " + jsonString(part.name) + ", \"source\": " + jsonString(part.source) +
                        ", \"volume\": " + numberText(part.volume) + ", \"repair\": " +
                        repairReportJson(part.repair) + "}";
            }
            line += "]";
        }
    } else {
        line += ", \"triangles\": null, \"volume\": null, \"dims\": null, \"origin\": null, \"corner\": null, "
                "\"centre\": null, \"voxel_size\": null, \"repair\": null";
    }
    char tail[64];
    snprintf(tail, sizeof tail, ", \"seconds\": %.6f", seconds);
    line += tail;
    // The item's own members, as it gave them.
    for (const JsonMember& member : item.passed) line += ", " + jsonString(member.name) + ": " + member.value.text;
    return line + "}\n";
}

// Whether every file the item writes is there already: outputs appear
// only complete, so the item is done. A store (a directory) counts once
// it is whole: one a region's run is still filling does not.
bool outputsExist(const Item& item) {
    // An item that does not read is run, to be refused with its message.
    Request request;
    if (readItemRequest(item, &request) != CommandStatus::run) return false;
    OutputList list;
    outputPaths(request, &list);
    for (int i = 0; i < list.count; ++i) {
        const char* path = list.outputs[i].path;
        if (strcmp(list.outputs[i].role, "grid") == 0 && request.format != nullptr &&
            request.format->storeComplete != nullptr) {
            if (!request.format->storeComplete(path)) return false;
            continue;
        }
        struct stat info;
        if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    }
    return list.count > 0;
}

bool isSmall(const Item& item) {
    if (!item.refusal.empty()) return true;
    if (item.input == "-") return false;
    struct stat info;
    if (stat(item.inputPath.c_str(), &info) != 0) return true;  // refused at once
    if (info.st_size > kSmallInputBytes) return false;
    return !item.large;
}

struct Batch {
    // Filled and read before any worker starts. During a stretch each worker touches only the
    // items it has claimed.
    std::vector<Item> items;
    int32_t threads = 1;
    // Held while an item prints, so the lines of two items do not mix; it also guards the two
    // flags below.
    std::mutex printing;
    // The next unclaimed item, counted from the start of the current stretch rather than from the
    // start of items.
    std::atomic<size_t> next{0};
    bool anyRefused = false;
    bool anyFailed = false;
};

// Runs a read item: its result line, with the result and whether it was skipped.
std::string runReadItem(Item* item, int32_t threads, solidcast::Result* result, bool* skipped,
                        Context* context = nullptr) {
    const double start = secondsNow();
    *skipped = false;
    if (!item->refusal.empty()) {
        result->status = solidcast::Status::refused;
        result->message = item->refusal;
    } else if (outputsExist(*item)) {
        *skipped = true;
        result->status = solidcast::Status::ok;
    } else {
        std::vector<solidcast::Option> options = item->options;
        const bool ownThreads = std::any_of(options.begin(), options.end(),
                                            [](const solidcast::Option& o) { return o.name == "threads"; });
        if (!ownThreads) options.insert(options.end() - 1, {"threads", solidcast::wholeValue(threads)});
        *result = runOptions(options, nullptr, false, context);
        if (result->status == solidcast::Status::ok && result->exitStatus != 0) {
            result->status = solidcast::Status::failed;
        }
    }
    return resultLine(*item, *result, *skipped, secondsNow() - start);
}

// text for the terminal: its line breaks kept, every other byte outside
// printable ASCII as \xHH.
std::string shownText(const std::string& text) {
    std::string shown;
    for (size_t begin = 0; begin <= text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::vector<char> line(escapedCapacity(end - begin));
        escapeUnprintable(text.data() + begin, end - begin, line.data(), line.size());
        shown += line.data();
        if (end < text.size()) shown += '\n';
        begin = end + 1;
    }
    return shown;
}

void runItem(Batch* batch, Item* item, int32_t threads, Context* context = nullptr) {
    solidcast::Result result;
    bool skipped = false;
    const std::string line = runReadItem(item, threads, &result, &skipped, context);
    std::lock_guard<std::mutex> lock(batch->printing);
    fputs(line.c_str(), stdout);
    fflush(stdout);
    // The item's own messages, for the batch's log, with the manifest's
    // bytes (its paths above all) shown so that none acts on the terminal.
    if (!result.message.empty() && !skipped) fprintf(stderr, "solidcast: error: %s\n", shownText(result.message).c_str());
    for (const std::string& warning : result.info.warnings) {
        fprintf(stderr, "solidcast: warning: %s\n", shownText(warning).c_str());
    }
    if (result.status == solidcast::Status::refused) batch->anyRefused = true;
    if (result.status == solidcast::Status::failed) batch->anyFailed = true;
}

// Passed by value to each worker of a stretch; the workers share progress through the batch, not
// through this record.
struct Run {
    Batch* batch;
    size_t first, last;  // items [first, last), taken in turn
};

// One context for all the items a thread runs: its pools' first blocks
// stay, so that small items cost no fresh memory each.
void runSmallItems(Run run) {
    Context* context = createContext(1);
    for (;;) {
        // Each fetch_add gives a different number, so no item is run twice. With first = 10 three
        // workers get items 10, 11 and 12, and whoever is free next gets 13. A worker stops at its
        // first index past the end.
        const size_t i = run.first + run.batch->next.fetch_add(1);
        if (i >= run.last) break;
        runItem(run.batch, &run.batch->items[i], 1, context);
    }
    freeContext(context);
}

// "I/N" with 0 <= I < N.
bool readShard(const char* text, int64_t* index, int64_t* count) {
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it, so an old value must be
    // wiped first.
    errno = 0;
    const long long i = strtoll(text, &end, 10);
    if (end == text || *end != '/' || errno != 0) return false;
    const char* second = end + 1;
    const long long n = strtoll(second, &end, 10);
    // Nothing may follow the second number. "3/8" is accepted, "8/8" and "1/0" are not; index and
    // count are written only when the text is good.
    if (end == second || *end != '\0' || errno != 0 || n < 1 || i < 0 || i >= n) return false;
    *index = i;
    *count = n;
    return true;
}

bool readLines(const char* path, std::vector<Item>* items) {
    FILE* file = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (file == nullptr) return false;
    std::string line;
    int64_t number = 0;
    char buffer[65536];
    bool ended = false;
    while (!ended) {
        line.clear();
        // Longer lines arrive in pieces of the buffer's size and are joined until a newline or the
        // end of the file turns up.
        for (;;) {
            if (fgets(buffer, sizeof buffer, file) == nullptr) {
                ended = true;
                break;
            }
            line += buffer;
            if (!line.empty() && line.back() == '\n') break;
        }
        // A last line without a newline still counts: ended is set, but the line is not empty, so
        // it is handled before the loop stops.
        if (ended && line.empty()) break;
        // Blank lines are counted although they give no item, so that messages name the line an
        // editor shows.
        ++number;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Item item;
        item.line = number;
        item.text = line;
        items->push_back(item);
    }
    // Asked before fclose, after which the stream may no longer be used.
    const bool readWell = !ferror(file);
    if (file != stdin) fclose(file);
    return readWell;
}

}  // namespace

bool parseJsonObject(const std::string& line, std::vector<JsonMember>* members, std::string* error) {
    members->clear();
    // What does not even begin as an object is said to be none.
    const size_t begin = line.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos || line[begin] != '{') {
        *error = "not a JSON object";
        return false;
    }
    FlatObject object(members);
    const bool read = nlohmann::json::sax_parse(line, &object) && object.done && object.error.empty();
    if (!read) *error = object.error.empty() ? "not a JSON object" : object.error;
    return read;
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (size_t at = 0; at < text.size(); ++at) {
        const char ch = text[at];
        const unsigned char u = static_cast<unsigned char>(ch);
        // A byte of no well-formed UTF-8 sequence (a parse error's message
        // quotes the line's bytes) as U+FFFD, so that the line stays JSON.
        const size_t sequence = u < 0x80 ? 1 : utf8SequenceAt(text.data(), text.size(), at);
        if (sequence == 0) {
            quoted += "\\ufffd";
            continue;
        }
        if (sequence > 1) {
            quoted.append(text, at, sequence);
            at += sequence - 1;
            continue;
        }
        if (ch == '"' || ch == '\\') {
            quoted += '\\';
            quoted += ch;
        } else if (ch == '\n') {
            quoted += "\\n";
        } else if (ch == '\t') {
            quoted += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", u);
            quoted += escape;
        } else {
            quoted += ch;
        }
    }
    return quoted + "\"";
}

// Deals items out in turn: of 10 items in 3 shards, shard 0 gets 0, 3, 6 and 9. Each item falls to
// exactly one index, so separate processes cover the manifest without talking to each other.
bool inShard(int64_t item, int64_t index, int64_t shards) {
    return item % shards == index;
}

// One item by the same steps as in a batch, but the record is returned instead of printed, and the
// error and warning lines for the log are not written.
std::string runManifestLine(const std::string& text, int64_t line, int32_t threads) {
    Item item;
    item.line = line;
    item.text = text;
    readItem(&item);
    solidcast::Result result;
    bool skipped = false;
    std::string record = runReadItem(&item, threads > 0 ? threads : 1, &result, &skipped);
    record.pop_back();  // the line's end
    return record;
}

std::string readManifestLine(const std::string& text, int64_t line, std::string* record) {
    Item item;
    item.line = line;
    item.text = text;
    readItem(&item);
    Request request;
    if (item.refusal.empty() && readItemRequest(item, &request) != CommandStatus::run) {
        item.refusal = "its options do not read";
    }
    solidcast::Result result;
    result.status = solidcast::Status::refused;
    result.message = item.refusal;
    *record = resultLine(item, result, false, 0.0);
    record->pop_back();  // the line's end
    return item.refusal;
}

// Matches "--batch" or "--batch=FILE" anywhere after the program name; comparing 8 characters
// includes the equals sign, so a longer option name does not match.
bool isBatchCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--batch") == 0 || strncmp(argv[i], "--batch=", 8) == 0) return true;
    }
    return false;
}

int runBatch(int argc, char** argv) {
    const char* manifest = nullptr;
    const char* shardText = nullptr;
    int32_t threads = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = nullptr;
        std::string name = arg;
        const char* equals = strchr(arg, '=');
        if (strncmp(arg, "--", 2) == 0 && equals != nullptr) {
            name.assign(arg, equals);
            value = equals + 1;
        } else if (strncmp(arg, "-j", 2) == 0 && arg[2] != '\0') {
            name = "-j";
            value = arg + 2;
        }
        const bool known = name == "--batch" || name == "--shard" || name == "-j" || name == "--threads";
        if (!known) {
            fprintf(stderr, "solidcast: error: '%s': a batch takes only --batch FILE, --shard I/N and --threads N; "
                            "every other option goes into the manifest's items\n", arg);
            return 2;
        }
        if (value == nullptr) {
            if (i + 1 >= argc) {
                fprintf(stderr, "solidcast: error: option '%s' needs a value\n", arg);
                return 2;
            }
            value = argv[++i];
        }
        if (name == "--batch") {
            manifest = value;
        } else if (name == "--shard") {
            shardText = value;
        } else {
            char* end = nullptr;
            const long count = strtol(value, &end, 10);
            if (end == value || *end != '\0' || count < 1 || count > 1024) {
                fprintf(stderr, "solidcast: error: the thread count must be a whole number from 1 to 1024, not '%s'\n",
                        value);
                return 2;
            }
            threads = static_cast<int32_t>(count);
        }
    }
    // The shard: --shard, else a Slurm job array's task among its tasks.
    int64_t shard = 0, shards = 1;
    const char* taskId = getenv("SLURM_ARRAY_TASK_ID");
    const char* taskCount = getenv("SLURM_ARRAY_TASK_COUNT");
    if (shardText != nullptr) {
        if (!readShard(shardText, &shard, &shards)) {
            fprintf(stderr, "solidcast: error: the shard must be I/N with 0 <= I < N, not '%s'\n", shardText);
            return 2;
        }
    } else if (taskId != nullptr && taskCount != nullptr) {
        // Task ids run from SLURM_ARRAY_TASK_MIN (0 unless the array says otherwise).
        const char* taskMin = getenv("SLURM_ARRAY_TASK_MIN");
        const std::string text = std::to_string(atoll(taskId) - (taskMin != nullptr ? atoll(taskMin) : 0)) + "/" +
                                 std::string(taskCount);
        if (!readShard(text.c_str(), &shard, &shards)) {
            fprintf(stderr,
                    "solidcast: error: SLURM_ARRAY_TASK_ID %s and SLURM_ARRAY_TASK_COUNT %s do not name a shard\n",
                    taskId, taskCount);
            return 2;
        }
    }
    Batch batch;
    batch.threads = threads > 0 ? threads : processorsAvailable();
    std::vector<Item> all;
    if (!readLines(manifest, &all)) {
        fprintf(stderr, "solidcast: error: %s: the manifest cannot be read: %s\n", manifest, strerror(errno));
        return 1;
    }
    // Paths in a manifest file are relative to its folder; standard input's
    // to the working directory.
    const char* slash = strcmp(manifest, "-") == 0 ? nullptr : strrchr(manifest, '/');
    const std::string folder = slash == nullptr ? std::string() : slash == manifest ? std::string("/") : std::string(manifest, slash);
    std::vector<std::string> passedNames;
    std::unordered_set<std::string> passedSeen;
    for (Item& item : all) {
        readItem(&item, folder);
        for (const JsonMember& member : item.passed) {
            if (passedSeen.insert(member.name).second) passedNames.push_back(member.name);
        }
    }
    if (!passedNames.empty()) {
        std::string names;
        for (size_t i = 0; i < passedNames.size(); ++i) {
            names += (i == 0 ? "" : i + 1 == passedNames.size() ? " and " : ", ") + jsonString(passedNames[i]);
        }
        fprintf(stderr, "solidcast: warning: %s: %s %s no option%s; passed through into the result records\n",
                shownText(manifest).c_str(), shownText(names).c_str(), passedNames.size() == 1 ? "is" : "are",
                passedNames.size() == 1 ? "" : "s");
    }
    refuseSharedOutputs(&all);
    for (size_t i = 0; i < all.size(); ++i) {
        if (inShard(static_cast<int64_t>(i), shard, shards)) batch.items.push_back(all[i]);
    }
    // Thousands of outputs into one directory: its stale temporaries are
    // looked for once, not for every output.
    sweepStaleTempFilesOncePerDirectory(true);
    // Stretches of small items side by side, then each large one alone.
    size_t i = 0;
    while (i < batch.items.size()) {
        size_t last = i;
        while (last < batch.items.size() && isSmall(batch.items[last])) ++last;
        if (last > i) {
            batch.next = 0;
            const size_t workers = std::min<size_t>(static_cast<size_t>(batch.threads), last - i);
            parallelRuns(static_cast<int32_t>(workers), [&](int32_t) { runSmallItems(Run{&batch, i, last}); });
            i = last;
            continue;
        }
        runItem(&batch, &batch.items[i], batch.threads);
        ++i;
    }
    return batch.anyFailed ? 75 : batch.anyRefused ? 1 : 0;
}
