// Batch runs: a manifest of JSON Lines in, one result line per item out.
// Each item is the command line its members spell, run in a context of its
// own; small items run side by side, one thread each, large ones alone on
// every thread. Outputs are atomic, so an item whose outputs all exist is
// done, and a batch killed at any moment finishes when run again.
#include "app/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/library.h"
#include "app/run.h"
#include "platform/platform.h"

namespace {

// --- JSON ------------------------------------------------------------------------

struct JsonCursor {
    const char* at;
    const char* end;
    std::string error;
};

void skipBlanks(JsonCursor* c) {
    while (c->at < c->end && (*c->at == ' ' || *c->at == '\t' || *c->at == '\r' || *c->at == '\n')) ++c->at;
}

bool fail(JsonCursor* c, const char* what) {
    if (c->error.empty()) c->error = what;
    return false;
}

void appendUtf8(std::string* text, uint32_t code) {
    if (code < 0x80) {
        *text += static_cast<char>(code);
    } else if (code < 0x800) {
        *text += static_cast<char>(0xC0 | (code >> 6));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *text += static_cast<char>(0xE0 | (code >> 12));
        *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *text += static_cast<char>(0xF0 | (code >> 18));
        *text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool readHex4(JsonCursor* c, uint32_t* code) {
    if (c->end - c->at < 4) return fail(c, "a \\u escape needs four hexadecimal digits");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
        const char h = *c->at++;
        const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        if (digit < 0) return fail(c, "a \\u escape needs four hexadecimal digits");
        *code = *code * 16 + static_cast<uint32_t>(digit);
    }
    return true;
}

bool readString(JsonCursor* c, std::string* text) {
    ++c->at;  // the opening quote
    text->clear();
    while (c->at < c->end) {
        const char ch = *c->at++;
        if (ch == '"') return true;
        if (static_cast<unsigned char>(ch) < 0x20) return fail(c, "a control character inside a string");
        if (ch != '\\') {
            *text += ch;
            continue;
        }
        if (c->at == c->end) break;
        const char e = *c->at++;
        switch (e) {
            case '"': *text += '"'; break;
            case '\\': *text += '\\'; break;
            case '/': *text += '/'; break;
            case 'b': *text += '\b'; break;
            case 'f': *text += '\f'; break;
            case 'n': *text += '\n'; break;
            case 'r': *text += '\r'; break;
            case 't': *text += '\t'; break;
            case 'u': {
                uint32_t code;
                if (!readHex4(c, &code)) return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low;
                    if (c->end - c->at < 2 || c->at[0] != '\\' || c->at[1] != 'u') {
                        return fail(c, "a lone surrogate in a \\u escape");
                    }
                    c->at += 2;
                    if (!readHex4(c, &low) || low < 0xDC00 || low >= 0xE000) {
                        return fail(c, "a lone surrogate in a \\u escape");
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return fail(c, "a lone surrogate in a \\u escape");
                }
                if (code == 0) return fail(c, "a NUL character inside a string");
                appendUtf8(text, code);
                break;
            }
            default: return fail(c, "an unknown escape in a string");
        }
    }
    return fail(c, "a string without its closing quote");
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool readNumber(JsonCursor* c, std::string* text) {
    const char* start = c->at;
    const char* p = c->at;
    auto digits = [&]() {
        const char* first = p;
        while (p < c->end && *p >= '0' && *p <= '9') ++p;
        return p > first;
    };
    if (p < c->end && *p == '-') ++p;
    if (p < c->end && *p == '0') {
        ++p;
    } else if (!digits()) {
        return fail(c, "a value that is no JSON value");
    }
    if (p < c->end && *p == '.') {
        ++p;
        if (!digits()) return fail(c, "a number without digits after its point");
    }
    if (p < c->end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < c->end && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return fail(c, "a number without digits in its exponent");
    }
    text->assign(start, p);
    c->at = p;
    return true;
}

bool readWord(JsonCursor* c, const char* word) {
    const size_t length = strlen(word);
    if (static_cast<size_t>(c->end - c->at) < length || memcmp(c->at, word, length) != 0) {
        return fail(c, "a value that is no JSON value");
    }
    c->at += length;
    return true;
}

bool readValue(JsonCursor* c, JsonValue* value, bool inArray) {
    skipBlanks(c);
    if (c->at == c->end) return fail(c, "the line ends where a value should be");
    const char ch = *c->at;
    if (ch == '"') {
        value->kind = JsonValue::Kind::string;
        return readString(c, &value->text);
    }
    if (ch == 't' || ch == 'f') {
        value->kind = JsonValue::Kind::boolean;
        value->text = ch == 't' ? "true" : "false";
        return readWord(c, value->text.c_str());
    }
    if (ch == 'n') {
        value->kind = JsonValue::Kind::null;
        return readWord(c, "null");
    }
    if (ch == '{') return fail(c, "a nested object (an item's members are plain values)");
    if (ch == '[') {
        if (inArray) return fail(c, "a nested array (an item's arrays hold plain values)");
        value->kind = JsonValue::Kind::array;
        ++c->at;
        skipBlanks(c);
        if (c->at < c->end && *c->at == ']') {
            ++c->at;
            return true;
        }
        for (;;) {
            JsonValue element;
            if (!readValue(c, &element, true)) return false;
            value->elements.push_back(element);
            skipBlanks(c);
            if (c->at < c->end && *c->at == ',') {
                ++c->at;
                continue;
            }
            if (c->at < c->end && *c->at == ']') {
                ++c->at;
                return true;
            }
            return fail(c, "an array without its closing bracket");
        }
    }
    value->kind = JsonValue::Kind::number;
    return readNumber(c, &value->text);
}

// --- Items -------------------------------------------------------------------------

struct Item {
    int64_t line;        // 1-based, in the manifest
    std::string text;
    // What the item says, once read.
    std::string input, output;
    std::vector<std::string> words;  // the command line it spells
    std::string refusal;             // why it cannot run at all
};

// A word of the command line for a value: numbers as written, arrays
// joined with commas.
std::string valueWord(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::array) return value.text;
    std::string word;
    for (const JsonValue& element : value.elements) word += (word.empty() ? "" : ",") + element.text;
    return word;
}

// Spells out the command line of an item: input and depth (and the scale
// flag) as positional words, every other member as --name (underscores as
// dashes) with its value; true is an option alone, false and null none.
void readItem(Item* item) {
    std::vector<JsonMember> members;
    std::string error;
    if (!parseJsonObject(item->text, &members, &error)) {
        item->refusal = "line " + std::to_string(item->line) + " of the manifest: " + error;
        return;
    }
    const JsonValue* depth = nullptr;
    const JsonValue* scale = nullptr;
    std::vector<std::string> options;
    for (const JsonMember& member : members) {
        const JsonValue& v = member.value;
        if (member.name == "input" || member.name == "output") {
            if (v.kind != JsonValue::Kind::string || v.text.empty()) {
                item->refusal = "\"" + member.name + "\" must be a path";
                return;
            }
            (member.name == "input" ? item->input : item->output) = v.text;
            continue;
        }
        if (member.name == "depth") {
            depth = &v;
            continue;
        }
        if (member.name == "scale") {
            scale = &v;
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
        if (v.kind == JsonValue::Kind::boolean) {
            options.push_back(name);
        } else {
            options.push_back(name + "=" + valueWord(v));
        }
    }
    if (item->input.empty() || item->output.empty()) {
        item->refusal = "an item needs \"input\" and \"output\"";
        return;
    }
    if (item->output == "-") {
        item->refusal = "standard output holds the result lines; \"output\" must be a file";
        return;
    }
    item->words = {"solidcast", item->input};
    if (depth != nullptr && depth->kind != JsonValue::Kind::null) item->words.push_back(valueWord(*depth));
    if (scale != nullptr && scale->kind != JsonValue::Kind::null) {
        item->words.push_back(scale->kind == JsonValue::Kind::boolean ? (scale->text == "true" ? "1" : "0")
                                                                      : valueWord(*scale));
    }
    item->words.insert(item->words.end(), options.begin(), options.end());
    item->words.push_back("--output=" + item->output);
}

std::string numberText(double value) {
    char text[40];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string tripleText(const double* values) {
    return "[" + numberText(values[0]) + ", " + numberText(values[1]) + ", " + numberText(values[2]) + "]";
}

const char* statusName(solidcast::Status status, bool skipped) {
    if (skipped) return "skipped";
    switch (status) {
        case solidcast::Status::ok: return "ok";
        case solidcast::Status::refused: return "refused";
        default: return "failed";
    }
}

// The repair's counts as --report writes them.
std::string repairJsonOf(const solidcast::Repair& repair) {
    RepairReport report;
    report.components = repair.components;
    report.closedComponents = repair.closedComponents;
    report.verticesWelded = repair.verticesWelded;
    report.facesRepeated = repair.facesRepeated;
    report.facesOpposite = repair.facesOpposite;
    report.facesDegenerate = repair.facesDegenerate;
    report.facesFlipped = repair.facesFlipped;
    report.holesFilled = repair.holesFilled;
    report.holeArea = repair.holeArea;
    report.openEdgesLeft = repair.openEdgesLeft;
    report.overlappingComponents = repair.overlappingComponents;
    report.uncertainVoxels = repair.uncertainVoxels;
    report.method = repair.method.c_str();
    return repairReportJson(report);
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
                ", \"voxel_size\": " + tripleText(info.voxelSize) + ", \"repair\": " + repairJsonOf(info.repair);
    } else {
        line += ", \"triangles\": null, \"volume\": null, \"dims\": null, \"origin\": null, \"voxel_size\": null, "
                "\"repair\": null";
    }
    char tail[64];
    snprintf(tail, sizeof tail, ", \"seconds\": %.6f}\n", seconds);
    return line + tail;
}

// Whether every file the item writes is there already: outputs appear
// only complete, so the item is done.
bool outputsExist(const Item& item) {
    std::vector<char*> argv;
    for (const std::string& word : item.words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    CommandLine command;
    // A line that does not parse is run, to be refused with its message;
    // nothing of the parse reaches the result lines.
    char* text = nullptr;
    size_t length = 0;
    FILE* sink = open_memstream(&text, &length);
    if (sink == nullptr) return false;
    const ConsoleStreams saved = redirectConsole(ConsoleStreams{sink, sink});
    const CommandStatus status = parseCommandLine(static_cast<int>(item.words.size()), argv.data(), &command);
    redirectConsole(saved);
    fclose(sink);
    free(text);
    if (status != CommandStatus::run) return false;
    OutputList list;
    outputPaths(command, &list);
    for (int i = 0; i < list.count; ++i) {
        struct stat info;
        if (stat(list.outputs[i].path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    }
    return list.count > 0;
}

// Small items run side by side on one thread each: a file below this and
// a grid of at most 256 voxels a side, when the item says how large.
constexpr off_t kSmallInputBytes = off_t{16} << 20;
constexpr int32_t kSmallGridSide = 256;

bool isSmall(const Item& item) {
    if (!item.refusal.empty()) return true;
    if (item.input == "-") return false;
    struct stat info;
    if (stat(item.input.c_str(), &info) != 0) return true;  // refused at once
    if (info.st_size > kSmallInputBytes) return false;
    for (size_t i = 2; i < item.words.size(); ++i) {
        const std::string& word = item.words[i];
        const bool depth = i == 2 && word.find_first_not_of("0123456789") == std::string::npos;
        if (depth && (int64_t{1} << std::min(30L, atol(word.c_str()))) > kSmallGridSide) return false;
        if (word.rfind("--resolution=", 0) == 0 && atol(word.c_str() + 13) > kSmallGridSide) return false;
        if (word.rfind("--threads=", 0) == 0) return false;  // the item asks for threads of its own
    }
    return true;
}

struct Batch {
    std::vector<Item> items;
    int32_t threads = 1;
    std::mutex printing;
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
        std::vector<std::string> words = item->words;
        const bool ownThreads =
            std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.rfind("--threads=", 0) == 0; });
        if (!ownThreads) words.push_back("--threads=" + std::to_string(threads));
        *result = runCaptured(words, nullptr, false, context);
        if (result->status == solidcast::Status::ok && result->exitStatus != 0) {
            result->status = solidcast::Status::failed;
        }
    }
    return resultLine(*item, *result, *skipped, secondsNow() - start);
}

void runItem(Batch* batch, Item* item, int32_t threads, Context* context = nullptr) {
    solidcast::Result result;
    bool skipped = false;
    const std::string line = runReadItem(item, threads, &result, &skipped, context);
    std::lock_guard<std::mutex> lock(batch->printing);
    fputs(line.c_str(), stdout);
    fflush(stdout);
    // The item's own messages, for the batch's log.
    if (!result.message.empty() && !skipped) fprintf(stderr, "solidcast: error: %s\n", result.message.c_str());
    for (const std::string& warning : result.info.warnings) {
        fprintf(stderr, "solidcast: warning: %s\n", warning.c_str());
    }
    if (result.status == solidcast::Status::refused) batch->anyRefused = true;
    if (result.status == solidcast::Status::failed) batch->anyFailed = true;
}

struct Run {
    Batch* batch;
    size_t first, last;  // items [first, last), taken in turn
};

// One context for all the items a thread runs: its pools' first blocks
// stay, so that small items cost no fresh memory each.
void runSmallItems(Run run) {
    Context* context = createContext(1);
    for (;;) {
        const size_t i = run.first + run.batch->next.fetch_add(1);
        if (i >= run.last) break;
        runItem(run.batch, &run.batch->items[i], 1, context);
    }
    freeContext(context);
}

// "I/N" with 0 <= I < N.
bool readShard(const char* text, int64_t* index, int64_t* count) {
    char* end = nullptr;
    errno = 0;
    const long long i = strtoll(text, &end, 10);
    if (end == text || *end != '/' || errno != 0) return false;
    const char* second = end + 1;
    const long long n = strtoll(second, &end, 10);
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
        for (;;) {
            if (fgets(buffer, sizeof buffer, file) == nullptr) {
                ended = true;
                break;
            }
            line += buffer;
            if (!line.empty() && line.back() == '\n') break;
        }
        if (ended && line.empty()) break;
        ++number;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Item item;
        item.line = number;
        item.text = line;
        items->push_back(item);
    }
    const bool readWell = !ferror(file);
    if (file != stdin) fclose(file);
    return readWell;
}

}  // namespace

bool parseJsonObject(const std::string& line, std::vector<JsonMember>* members, std::string* error) {
    JsonCursor c{line.data(), line.data() + line.size(), ""};
    members->clear();
    skipBlanks(&c);
    bool ok = false;
    if (c.at == c.end || *c.at != '{') {
        fail(&c, "not a JSON object");
    } else {
        ++c.at;
        skipBlanks(&c);
        if (c.at < c.end && *c.at == '}') {
            ++c.at;
            ok = true;
        }
        while (!ok && c.error.empty()) {
            skipBlanks(&c);
            JsonMember member;
            if (c.at == c.end || *c.at != '"') {
                fail(&c, "a member's name must be a string");
                break;
            }
            if (!readString(&c, &member.name)) break;
            skipBlanks(&c);
            if (c.at == c.end || *c.at != ':') {
                fail(&c, "a member's name must be followed by ':'");
                break;
            }
            ++c.at;
            if (!readValue(&c, &member.value, false)) break;
            for (const JsonMember& earlier : *members) {
                if (earlier.name == member.name) fail(&c, "a member given twice");
            }
            members->push_back(member);
            skipBlanks(&c);
            if (c.at < c.end && *c.at == ',') {
                ++c.at;
                continue;
            }
            if (c.at < c.end && *c.at == '}') {
                ++c.at;
                ok = true;
                break;
            }
            fail(&c, "an object without its closing brace");
        }
    }
    if (ok) {
        skipBlanks(&c);
        if (c.at != c.end) ok = fail(&c, "more after the object's closing brace");
    }
    ok = ok && c.error.empty();
    if (!ok) *error = c.error;
    return ok;
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char ch : text) {
        const unsigned char u = static_cast<unsigned char>(ch);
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

bool inShard(int64_t item, int64_t index, int64_t shards) {
    return item % shards == index;
}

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
    for (size_t i = 0; i < all.size(); ++i) {
        if (inShard(static_cast<int64_t>(i), shard, shards)) batch.items.push_back(all[i]);
    }
    for (Item& item : batch.items) readItem(&item);
    // Stretches of small items side by side, then each large one alone.
    size_t i = 0;
    while (i < batch.items.size()) {
        size_t last = i;
        while (last < batch.items.size() && isSmall(batch.items[last])) ++last;
        if (last > i) {
            batch.next = 0;
            const size_t workers = std::min<size_t>(static_cast<size_t>(batch.threads), last - i);
            std::vector<std::thread> running;
            for (size_t w = 1; w < workers && startThread(&running, runSmallItems, Run{&batch, i, last}); ++w) {
            }
            runSmallItems(Run{&batch, i, last});
            for (std::thread& thread : running) thread.join();
            i = last;
            continue;
        }
        runItem(&batch, &batch.items[i], batch.threads);
        ++i;
    }
    return batch.anyFailed ? 75 : batch.anyRefused ? 1 : 0;
}
