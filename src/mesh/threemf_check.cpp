// SPDX-License-Identifier: Apache-2.0
// The 3MF archive's model parts, counted before lib3mf reads them.
#include "mesh/threemf_check.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "platform/platform.h"
#include "platform/report.h"

namespace {

// A name or value kept by the scan; longer ones are cut. No element or
// attribute name the counts look at is that long; an id or a path that is
// is refused, since its object could then not be told.
constexpr size_t kLongestKept = 1024;

// An object named by a component or a build item.
struct Reference {
    std::string key;   // where its path attribute (or its own part) and its id lead
    std::string part;  // the part it stands in
    std::string id;
};

// An object of a model part: what it holds itself, and the objects it
// places (by key).
struct CountedObject {
    double vertices = 0, triangles = 0;
    bool isMesh = false;
    std::string id;                      // as objectKey writes it
    std::vector<Reference> references;    // its components, as the file names them
    std::vector<std::string> components;  // the objects they resolve to, by key
};

// An attribute of an element the counts look at.
struct Attribute {
    std::string name;  // without its namespace prefix
    std::string value;
};

// The name without its namespace prefix.
const char* localName(const std::string& name) {
    const size_t colon = name.find(':');
    return name.c_str() + (colon == std::string::npos ? 0 : colon + 1);
}

// What an element is to the counts.
enum class Kind { other, vertex, triangle, mesh, object, component, item };

// The elements whose ids and paths the counts keep: they place objects.
bool places(Kind kind) {
    return kind == Kind::object || kind == Kind::component || kind == Kind::item;
}

Kind kindOf(const std::string& name) {
    const char* local = localName(name);
    static const struct {
        const char* name;
        Kind kind;
    } kKinds[] = {{"vertex", Kind::vertex}, {"triangle", Kind::triangle}, {"beam", Kind::triangle},
                  {"mesh", Kind::mesh},     {"object", Kind::object},     {"component", Kind::component},
                  {"item", Kind::item}};
    for (const auto& entry : kKinds) {
        if (strcmp(local, entry.name) == 0) return entry.kind;
    }
    return Kind::other;
}

// The XML of one model part, fed in pieces as it is inflated: a small state
// machine, since a tag may span two pieces, that sees the start and end of
// elements and the attributes of the few that matter.
struct XmlScan {
    enum class State {
        text,         // between tags
        tagOpen,      // after '<'
        markup,       // after "<!": a comment, a CDATA section or a declaration
        comment,      // inside <!-- -->
        cdata,        // inside <![CDATA[ ]]>
        declaration,  // inside <!DOCTYPE ...>, its brackets and quotes counted
        instruction,  // inside <? ?>
        name,         // an element's name
        inside,       // between attributes
        attributeName,
        beforeValue,  // after '=', before the quote
        value,        // inside the quotes
    };
    State state = State::text;
    bool closing = false;    // an end tag
    bool selfClosing = false;
    std::string name, attributeName, value, markup;
    char quote = 0;
    int brackets = 0;
    int match = 0;  // how much of a closing "-->", "]]>" or "?>" was seen
    Kind kind = Kind::other;  // of the element whose tag is being read, once its name is complete
    std::vector<Attribute> attributes;
};

// Where the counting stands.
struct Counting {
    std::string part;                          // the part being read, as paths name it: "/3D/3dmodel.model"
    std::map<std::string, CountedObject> objects;  // by part + ' ' + id
    std::vector<Reference> itemReferences;      // the build's, as the file names them
    std::vector<std::string> items;            // the objects they resolve to, by key
    CountedObject* current = nullptr;          // the object being read; null outside one
    double vertices = 0, triangles = 0, elements = 0;
    bool overlong = false;  // an id or a path was cut
    // The elements open in the part, outermost first: an end tag must close
    // the innermost, or what the counts take for an object's end need not
    // be the library's.
    std::vector<std::string> open;
    uint64_t pieceAt = 0;   // the part's offset of the piece being fed
    std::string malformed;  // why the part was given up, once it was
};

const std::string* attribute(const XmlScan& scan, const char* name) {
    for (const Attribute& a : scan.attributes) {
        if (a.name == name) return &a.value;
    }
    return nullptr;
}

// An id as the number it is (blanks, a '+' and leading zeros left out),
// or as it stands when it is no whole number.
std::string normalId(const std::string& id) {
    size_t begin = id.find_first_not_of(" \t\r\n"), end = id.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos) return id;
    if (id[begin] == '+') ++begin;
    if (begin > end) return id;
    for (size_t i = begin; i <= end; ++i) {
        if (id[i] < '0' || id[i] > '9') return id;
    }
    while (begin < end && id[begin] == '0') ++begin;
    return id.substr(begin, end + 1 - begin);
}

// The key of object id in the part a path attribute names, or in this one.
std::string objectKey(const Counting& counting, const std::string* path, const std::string& id) {
    std::string part = path != nullptr && !path->empty() ? *path : counting.part;
    if (part[0] != '/') part = "/" + part;
    return part + " " + normalId(id);
}

void startElement(Counting* counting, const XmlScan& scan) {
    switch (scan.kind) {
        case Kind::other: return;
        case Kind::vertex:
        case Kind::triangle:
            (scan.kind == Kind::vertex ? counting->vertices : counting->triangles) += 1;
            if (counting->current != nullptr) {
                (scan.kind == Kind::vertex ? counting->current->vertices : counting->current->triangles) += 1;
            }
            return;
        case Kind::mesh:
            if (counting->current != nullptr) counting->current->isMesh = true;
            return;
        default: break;
    }
    counting->elements += 1;
    const std::string* id = attribute(scan, scan.kind == Kind::object ? "id" : "objectid");
    if (scan.kind == Kind::object) {
        counting->current = nullptr;
        if (id == nullptr) return;
        CountedObject* object = &counting->objects.emplace(objectKey(*counting, nullptr, *id), CountedObject()).first->second;
        object->id = normalId(*id);
        if (!scan.selfClosing) counting->current = object;
        return;
    }
    if (id == nullptr) return;
    const Reference reference{objectKey(*counting, attribute(scan, "path"), *id), counting->part, normalId(*id)};
    if (scan.kind == Kind::component && counting->current != nullptr) counting->current->references.push_back(reference);
    if (scan.kind == Kind::item) counting->itemReferences.push_back(reference);
}

// Resolves the references: to the object their key names; failing that (a
// path the library reads otherwise), to the one of their id in their own
// part; failing that, to every object of their id, so that the counts stay
// at least what the library finds. False after a refusal when the last
// would make too many.
bool resolveReferences(const char* path, Counting* counting) {
    std::multimap<std::string, const std::string*> byId;
    for (const auto& entry : counting->objects) byId.emplace(entry.second.id, &entry.first);
    int64_t guessed = 0;
    auto resolve = [&](const Reference& reference, std::vector<std::string>* into) {
        if (counting->objects.count(reference.key) != 0) {
            into->push_back(reference.key);
            return true;
        }
        const std::string own = reference.part + " " + reference.id;
        if (counting->objects.count(own) != 0) {
            into->push_back(own);
            return true;
        }
        const auto range = byId.equal_range(reference.id);
        for (auto it = range.first; it != range.second; ++it) {
            if (++guessed > kMostThreeMfElements) return false;
            into->push_back(*it->second);
        }
        return true;
    };
    bool ok = true;
    for (auto& entry : counting->objects) {
        for (const Reference& reference : entry.second.references) ok = ok && resolve(reference, &entry.second.components);
    }
    for (const Reference& reference : counting->itemReferences) ok = ok && resolve(reference, &counting->items);
    if (!ok) {
        reportError(ErrorCode::meshRefused,
                    "%s: 3MF: more than %lld components and build items name objects by an id that no object of the "
                    "part they name has",
                    path, static_cast<long long>(kMostThreeMfElements));
    }
    return ok;
}

void endElement(Counting* counting, const XmlScan& scan) {
    if (scan.kind == Kind::object) counting->current = nullptr;
}

// A start tag's element is open until its end tag (not a self-closing one's).
void openElement(Counting* counting, const std::string& name, uint64_t at) {
    if (counting->open.size() >= static_cast<size_t>(kDeepestThreeMfXml)) {
        counting->malformed = "the XML nests deeper than " + std::to_string(kDeepestThreeMfXml) + " levels (at byte " +
                              std::to_string(at) + ")";
        return;
    }
    counting->open.push_back(name);
}

void closeElement(Counting* counting, const std::string& name, uint64_t at) {
    if (!counting->open.empty() && counting->open.back() == name) {
        counting->open.pop_back();
        return;
    }
    counting->malformed = "the end tag </" + name + "> at byte " + std::to_string(at) +
                          (counting->open.empty() ? std::string(" closes no element") : " closes <" + counting->open.back() + ">") +
                          " (the XML is not well formed)";
}

void keep(std::string* text, char c) {
    if (text->size() < kLongestKept) text->push_back(c);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Feeds [p, end) through the scan.
void feed(XmlScan* scan, Counting* counting, const char* p, const char* end) {
    using State = XmlScan::State;
    const char* const begin = p;
    auto at = [&](const char* q) { return counting->pieceAt + static_cast<uint64_t>(q - begin); };
    for (; p < end && counting->malformed.empty(); ++p) {
        const char c = *p;
        // A byte that ends one state and belongs to the next is seen again.
        for (bool again = true; again;) {
            again = false;
            switch (scan->state) {
                case State::text: {
                    // Most bytes lie between tags.
                    const void* open = memchr(p, '<', static_cast<size_t>(end - p));
                    if (open == nullptr) return;
                    p = static_cast<const char*>(open);
                    scan->state = State::tagOpen;
                    break;
                }
                case State::tagOpen:
                    // The usual tag, whole in this piece: its name read at once; one whose
                    // attributes the counts do not need is done, since no '<' stands inside a tag.
                    if (c != '!' && c != '?' && end - p >= 64) {
                        const bool closing = c == '/';
                        const char* name = closing ? p + 1 : p;
                        const char* stop = name;
                        while (stop < end && !isSpace(*stop) && *stop != '/' && *stop != '>' && *stop != '<') ++stop;
                        // The tag's end, past any quoted value, when it lies in this piece.
                        const char* close = stop;
                        for (char quote = 0; close < end && (quote != 0 || *close != '>'); ++close) {
                            if (quote == 0 && (*close == '"' || *close == '\'')) {
                                quote = *close;
                            } else if (*close == quote) {
                                quote = 0;
                            }
                        }
                        if (stop < end && stop - name < 64 && close < end) {
                            scan->name.assign(name, stop);
                            scan->kind = kindOf(scan->name);
                            const bool placing = places(scan->kind);
                            if (closing || !placing) {
                                scan->attributes.clear();
                                scan->selfClosing = false;
                                if (closing) {
                                    endElement(counting, *scan);
                                    closeElement(counting, scan->name, at(close));
                                } else {
                                    startElement(counting, *scan);
                                    if (close[-1] != '/') openElement(counting, scan->name, at(close));
                                }
                                scan->state = State::text;
                                p = close;
                                break;
                            }
                        }
                    }
                    scan->closing = c == '/';
                    scan->selfClosing = false;
                    scan->kind = Kind::other;
                    scan->name.clear();
                    scan->attributes.clear();
                    if (c == '!') {
                        scan->markup.clear();
                        scan->state = State::markup;
                    } else if (c == '?') {
                        scan->match = 0;
                        scan->state = State::instruction;
                    } else {
                        if (c != '/') keep(&scan->name, c);
                        scan->state = State::name;
                    }
                    break;
                case State::markup:
                    scan->markup.push_back(c);
                    if (scan->markup == "--") {
                        scan->match = 0;
                        scan->state = State::comment;
                    } else if (scan->markup == "[CDATA[") {
                        scan->match = 0;
                        scan->state = State::cdata;
                    } else if (scan->markup.size() >= 7 || (std::string("--").compare(0, scan->markup.size(), scan->markup) != 0 &&
                                                            std::string("[CDATA[").compare(0, scan->markup.size(), scan->markup) != 0)) {
                        scan->brackets = 0;
                        scan->quote = 0;
                        scan->state = State::declaration;
                        again = true;  // the byte may be the declaration's end
                    }
                    break;
                case State::comment:
                    if (c == '-') {
                        scan->match = std::min(scan->match + 1, 2);
                    } else {
                        if (c == '>' && scan->match == 2) scan->state = State::text;
                        scan->match = 0;
                    }
                    break;
                case State::cdata:
                    if (c == ']') {
                        scan->match = std::min(scan->match + 1, 2);
                    } else {
                        if (c == '>' && scan->match == 2) scan->state = State::text;
                        scan->match = 0;
                    }
                    break;
                case State::declaration:
                    if (scan->quote != 0) {
                        if (c == scan->quote) scan->quote = 0;
                    } else if (c == '"' || c == '\'') {
                        scan->quote = c;
                    } else if (c == '[') {
                        ++scan->brackets;
                    } else if (c == ']') {
                        --scan->brackets;
                    } else if (c == '>' && scan->brackets <= 0) {
                        scan->state = State::text;
                    }
                    break;
                case State::instruction:
                    if (c == '>' && scan->match == 1) scan->state = State::text;
                    scan->match = c == '?' ? 1 : 0;
                    break;
                case State::name:
                case State::inside:
                case State::attributeName:
                    if (scan->state == State::name && (c == '>' || c == '/' || isSpace(c))) scan->kind = kindOf(scan->name);
                    if (c == '>') {
                        if (scan->closing) {
                            endElement(counting, *scan);
                            closeElement(counting, scan->name, at(p));
                        } else {
                            startElement(counting, *scan);
                            if (scan->selfClosing) endElement(counting, *scan);
                            if (!scan->selfClosing) openElement(counting, scan->name, at(p));
                        }
                        scan->state = State::text;
                    } else if (c == '/') {
                        scan->selfClosing = true;
                        scan->state = State::inside;
                    } else if (isSpace(c)) {
                        scan->state = State::inside;
                    } else if (c == '=' && scan->state != State::name && !scan->attributeName.empty()) {
                        scan->state = State::beforeValue;
                    } else if (scan->state == State::name) {
                        keep(&scan->name, c);
                    } else {
                        scan->selfClosing = false;
                        if (scan->state == State::inside) {
                            scan->attributeName.clear();
                            scan->state = State::attributeName;
                        }
                        keep(&scan->attributeName, c);
                    }
                    break;
                case State::beforeValue:
                    if (c == '"' || c == '\'') {
                        scan->quote = c;
                        scan->value.clear();
                        scan->state = State::value;
                    } else if (c == '>') {
                        // Malformed, which lib3mf will say; the scan goes on at the tag's end.
                        scan->state = State::inside;
                        again = true;
                    }
                    break;
                case State::value:
                    if (c == scan->quote) {
                        const bool placing = places(scan->kind);
                        const char* local = localName(scan->attributeName);
                        if (placing && (strcmp(local, "id") == 0 || strcmp(local, "objectid") == 0 || strcmp(local, "path") == 0)) {
                            // lib3mf takes a value as a C string: up to its first NUL.
                            scan->attributes.push_back(Attribute{local, scan->value.substr(0, scan->value.find('\0'))});
                            if (scan->value.size() >= kLongestKept) counting->overlong = true;
                        }
                        scan->state = State::inside;
                    } else if (places(scan->kind)) {
                        keep(&scan->value, c);
                    }
                    break;
            }
        }
    }
}

// A size for a message, in MiB or GiB with one decimal.
std::string sizeText(double bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f %s", bytes >= 1073741824.0 ? bytes / 1073741824.0 : bytes / 1048576.0,
             bytes >= 1073741824.0 ? "GiB" : "MiB");
    return text;
}

// Holds a libzip archive and closes it when it goes out of scope.
struct Archive {
    zip_t* zip = nullptr;
    ~Archive() {
        if (zip != nullptr) zip_discard(zip);
    }
};

struct File {
    zip_file_t* file = nullptr;
    ~File() {
        if (file != nullptr) zip_fclose(file);
    }
};

bool endsWithModel(const char* name) {
    const size_t length = strlen(name);
    if (length < 6) return false;
    const char* tail = name + length - 6;
    static const char kModel[] = ".model";
    for (int i = 0; i < 6; ++i) {
        const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
        if (c != kModel[i]) return false;
    }
    return true;
}

// The largest relationships part read for its targets; the library has no
// use for larger ones either.
constexpr zip_int64_t kLongestRelationships = 1 << 20;

// The value of attribute name in the tag text, or empty.
std::string tagAttribute(const std::string& tag, const char* name) {
    const std::string key = std::string(name) + "=";
    for (size_t at = tag.find(key); at != std::string::npos; at = tag.find(key, at + 1)) {
        if (at > 0 && !isSpace(tag[at - 1])) continue;
        const size_t open = at + key.size();
        if (open >= tag.size() || (tag[open] != '"' && tag[open] != '\'')) continue;
        const size_t close = tag.find(tag[open], open + 1);
        if (close == std::string::npos) return std::string();
        return tag.substr(open + 1, close - open - 1);
    }
    return std::string();
}

// The parts the archive's relationships name as 3D models (a model part
// need not end in ".model"), without their leading '/'.
std::vector<std::string> modelTargets(zip_t* zip, zip_int64_t entries) {
    std::vector<std::string> targets;
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
        const size_t length = name == nullptr ? 0 : strlen(name);
        if (length < 5 || strcmp(name + length - 5, ".rels") != 0) continue;
        File file;
        file.file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        if (file.file == nullptr) continue;
        std::string text(static_cast<size_t>(kLongestRelationships), '\0');
        const zip_int64_t got = zip_fread(file.file, &text[0], static_cast<zip_uint64_t>(kLongestRelationships));
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        for (size_t at = text.find("<Relationship"); at != std::string::npos; at = text.find("<Relationship", at + 1)) {
            const size_t end = text.find('>', at);
            if (end == std::string::npos) break;
            const std::string tag = text.substr(at, end - at);
            const std::string type = tagAttribute(tag, "Type"), target = tagAttribute(tag, "Target");
            if (type.size() < 7 || type.compare(type.size() - 7, 7, "3dmodel") != 0 || target.empty()) continue;
            targets.push_back(target[0] == '/' ? target.substr(1) : target);
        }
    }
    return targets;
}

// The build expanded, each object counted once (its count reused by every
// path to it), without recursion. False after the refusal of a cycle or of
// components nested too deep.
bool expandBuild(const char* path, Counting* counting, ThreeMfCounts* counts) {
    struct Expanded {
        double vertices = 0, triangles = 0, meshInstances = 0, objectInstances = 0;
        int state = 0;  // 0: not reached, 1: on the path, 2: counted
    };
    std::map<std::string, Expanded> expanded;
    struct Frame {
        const std::string* key;
        const CountedObject* object;
        size_t next;
    };
    std::vector<Frame> stack;
    for (const std::string& item : counting->items) {
        const auto root = counting->objects.find(item);
        if (root == counting->objects.end()) continue;  // lib3mf refuses it
        if (expanded[item].state == 0) {
            expanded[item].state = 1;
            stack.push_back(Frame{&root->first, &root->second, 0});
        }
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.object->components.size()) {
                const std::string& child = frame.object->components[frame.next++];
                const auto found = counting->objects.find(child);
                if (found == counting->objects.end()) continue;
                Expanded& state = expanded[child];
                if (state.state == 1) {
                    reportError(ErrorCode::meshRefused, "%s: 3MF: an object holds itself among its components", path);
                    return false;
                }
                if (state.state == 0) {
                    if (stack.size() > static_cast<size_t>(kDeepestComponents)) {
                        reportError(ErrorCode::meshRefused, "%s: 3MF: components nest deeper than %d levels", path,
                                kDeepestComponents);
                        return false;
                    }
                    state.state = 1;
                    stack.push_back(Frame{&found->first, &found->second, 0});
                }
                continue;
            }
            Expanded sum;
            sum.objectInstances = 1;
            const CountedObject& object = *frame.object;
            if (object.isMesh) {
                sum.vertices = object.vertices;
                sum.triangles = object.triangles;
                sum.meshInstances = 1;
                counts->largestMesh = std::max(counts->largestMesh, object.vertices + object.triangles);
            }
            for (const std::string& child : object.components) {
                const auto found = expanded.find(child);
                if (found == expanded.end() || found->second.state != 2) continue;
                sum.vertices += found->second.vertices;
                sum.triangles += found->second.triangles;
                sum.meshInstances += found->second.meshInstances;
                sum.objectInstances += found->second.objectInstances;
            }
            sum.state = 2;
            expanded[*frame.key] = sum;
            stack.pop_back();
        }
        const Expanded& total = expanded[item];
        counts->vertices += total.vertices;
        counts->triangles += total.triangles;
        counts->meshInstances += total.meshInstances;
        counts->objectInstances += total.objectInstances;
    }
    return true;
}

ThreeMfCheck check(const char* path, const unsigned char* data, uint64_t size, ThreeMfCounts* counts, uint64_t memoryLimit) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (source == nullptr) return ThreeMfCheck::ok;
    Archive archive;
    archive.zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive.zip == nullptr) {
        zip_source_free(source);
        return ThreeMfCheck::ok;  // lib3mf, with the same libzip, says why
    }
    uint64_t available = 0;
    const bool memoryKnown = availableMemory(&available) || memoryLimit > 0;
    if (memoryLimit > 0 && (memoryLimit < available || available == 0)) available = memoryLimit;
    Counting counting;
    std::vector<char> piece(1 << 16);
    const zip_int64_t entries = zip_get_num_entries(archive.zip, 0);
    const std::vector<std::string> targets = modelTargets(archive.zip, entries);
    double otherBytes = 0;  // what the parts besides the models declare
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(archive.zip, static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr) continue;
        const std::string part = name[0] == '/' ? name + 1 : name;
        if (!endsWithModel(name) && std::find(targets.begin(), targets.end(), part) == targets.end()) {
            // lib3mf inflates a thumbnail or a texture whole, into as much
            // memory as its entry declares.
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(archive.zip, static_cast<zip_uint64_t>(i), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0) {
                otherBytes += static_cast<double>(stat.size);
            }
            if (otherBytes > kMostThreeMfOtherBytes) {
                reportError(ErrorCode::meshRefused, "%s: 3MF: its parts besides the models (thumbnails, textures, ...) "
                            "declare %s or more, which the library would inflate into memory; at most %s are read", path, sizeText(otherBytes).c_str(),
                            sizeText(kMostThreeMfOtherBytes).c_str());
                return ThreeMfCheck::refused;
            }
            continue;
        }
        File file;
        file.file = zip_fopen_index(archive.zip, static_cast<zip_uint64_t>(i), 0);
        if (file.file == nullptr) continue;  // lib3mf says why, if it reads this part
        counting.part = name[0] == '/' ? name : std::string("/") + name;
        counting.current = nullptr;
        counting.open.clear();
        XmlScan scan;
        uint64_t read = 0;
        for (;;) {
            const zip_int64_t got = zip_fread(file.file, piece.data(), piece.size());
            if (got <= 0) break;
            counting.pieceAt = read;
            feed(&scan, &counting, piece.data(), piece.data() + got);
            read += static_cast<uint64_t>(got);
            if (!counting.malformed.empty()) {
                char shown[128], why[512];
                reportError(ErrorCode::meshRefused, "%s: 3MF: %s: %s", path, showBytes(name, strlen(name), shown, sizeof shown),
                            showBytes(counting.malformed.data(), counting.malformed.size(), why, sizeof why));
                return ThreeMfCheck::refused;
            }
            // What lib3mf would hold of the parts so far, alone, may pass the memory already.
            const double held = (counting.vertices + counting.triangles) * kThreeMfBytesPerElement;
            if (memoryKnown && held > static_cast<double>(available)) {
                char shown[128];
                reportError(ErrorCode::meshRefused, "%s: 3MF: %.0f vertices and triangles by byte %llu of %s already need more "
                        "memory to be read than the %s available",
                        path, counting.vertices + counting.triangles, static_cast<unsigned long long>(read),
                        showBytes(name, strlen(name), shown, sizeof shown), sizeText(static_cast<double>(available)).c_str());
                return ThreeMfCheck::refused;
            }
        }
    }
    counts->fileVertices = counting.vertices;
    counts->fileTriangles = counting.triangles;
    counts->elements = counting.elements;
    if (counting.elements > static_cast<double>(kMostThreeMfElements)) {
        reportError(ErrorCode::meshRefused, "%s: 3MF: the model has %.0f objects, components and build items; more than %lld "
                "are not read (the library's time grows with the square of their number)",
                path, counting.elements, static_cast<long long>(kMostThreeMfElements));
        return ThreeMfCheck::refused;
    }
    if (counting.overlong) {
        reportError(ErrorCode::meshRefused, "%s: 3MF: an object id or path is %zu bytes long or more", path, kLongestKept);
        return ThreeMfCheck::refused;
    }
    if (!resolveReferences(path, &counting) || !expandBuild(path, &counting, counts)) return ThreeMfCheck::refused;
    char what[96];
    snprintf(what, sizeof what, "the build's %.0f mesh instance%s", counts->meshInstances, counts->meshInstances == 1 ? "" : "s");
    const double extra = (counts->fileVertices + counts->fileTriangles) * kThreeMfBytesPerElement + counts->largestMesh * 12.0;
    if (!expandedModelFits(path, "3MF", what, counts->vertices, counts->triangles, extra, memoryLimit)) return ThreeMfCheck::refused;
    // Placing an object costs time even when it holds nothing (lib3mf walks
    // every placement, and so does the reader).
    if (counts->objectInstances > kMostThreeMfInstances) {
        reportError(ErrorCode::meshRefused, "%s: 3MF: the build expands to %.0f object instances, more than the %.0f this tool expands",
                    path, counts->objectInstances, kMostThreeMfInstances);
        return ThreeMfCheck::refused;
    }
    return ThreeMfCheck::ok;
}

}  // namespace

ThreeMfCheck checkThreeMfArchive(const char* path, const unsigned char* data, uint64_t size, ThreeMfCounts* counts,
                                 uint64_t memoryLimit) {
    *counts = ThreeMfCounts{};
    try {
        return check(path, data, size, counts, memoryLimit);
    } catch (const std::bad_alloc&) {
        reportError(ErrorCode::outOfMemory, "out of memory (reading the 3MF file)");
        return ThreeMfCheck::outOfMemory;
    }
}
