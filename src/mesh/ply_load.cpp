// SPDX-License-Identifier: Apache-2.0
// Reading PLY (ascii, binary_little_endian, binary_big_endian) into the
// vertex and triangle lists. The x, y and z of the "vertex" element are the
// positions, whatever else a vertex carries; the "vertex_indices" (or
// "vertex_index") list of the "face" element gives the faces, fanned from
// their first corner as OBJ faces are; every other element is passed over.
// Binary bodies are read on every thread where their records have one size,
// sixteen records at a time where the processor can (wide_read.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mesh/edge_sketch.h"
#include "mesh/mesh.h"
#include "mesh/text_scan.h"
#include "mesh/wide_read.h"
#include "platform/parallel.h"
#include "platform/report.h"

namespace {

// The value types a PLY property can have. The enumerator none means "no type": a property whose
// countType is none holds a single value, and any other countType makes it a list. A new type
// needs a name in kPlyTypes, a size in sizeOf and, if it is signed or not an integer, a case in
// the load functions below.
enum class PlyType { none, int8, uint8, int16, uint16, int32, uint32, float32, float64 };

struct PlyTypeName {
    const char* name;
    PlyType type;
};

// PLY files use two sets of names for the same types, the C-like ones and the ones with a bit
// width, so each type stands here twice. The comparison in typeNamed is exact, capitals included.
const PlyTypeName kPlyTypes[] = {
    {"char", PlyType::int8},     {"int8", PlyType::int8},       {"uchar", PlyType::uint8},
    {"uint8", PlyType::uint8},   {"short", PlyType::int16},     {"int16", PlyType::int16},
    {"ushort", PlyType::uint16}, {"uint16", PlyType::uint16},   {"int", PlyType::int32},
    {"int32", PlyType::int32},   {"uint", PlyType::uint32},     {"uint32", PlyType::uint32},
    {"float", PlyType::float32}, {"float32", PlyType::float32}, {"double", PlyType::float64},
    {"float64", PlyType::float64},
};

// Bytes one value takes in a binary body. It has no default case, so a compiler that checks
// switches over enums can point out a type added later. The 0 for none is no usable size: the
// callers here ask for the size of types that came from typeNamed.
int sizeOf(PlyType type) {
    switch (type) {
        case PlyType::int8:
        case PlyType::uint8: return 1;
        case PlyType::int16:
        case PlyType::uint16: return 2;
        case PlyType::int32:
        case PlyType::uint32:
        case PlyType::float32: return 4;
        case PlyType::float64: return 8;
        case PlyType::none: break;
    }
    return 0;
}

// True for the types loadInteger can read. The header reader demands it of list counts and of
// corner indices; a float there would have its raw bits taken for a whole number.
bool isInteger(PlyType type) {
    return type != PlyType::float32 && type != PlyType::float64 && type != PlyType::none;
}

// What a property is to this reader.
enum class Role { skipped, x, y, z, corners };

// One property line of the header. The order of the properties in their element is the order of
// the values in a record, so even skipped ones are kept: their sizes give the offsets of those
// that are used.
struct PlyProperty {
    std::string name;
    PlyType type = PlyType::none;       // of the value, or of a list's items
    PlyType countType = PlyType::none;  // a list's count; none for a single value
    Role role = Role::skipped;
};

struct PlyElement {
    std::string name;
    std::string shown;  // the name as messages quote it (escapeUnprintable's form)
    // Records in the body as the header claims them, not yet checked against the file's size.
    // readCount admits at most 18 digits, so it is never negative and may be far more than memory
    // could hold.
    int64_t count = 0;
    std::vector<PlyProperty> properties;
    int64_t recordBytes = 0;  // binary records of one size; -1 when a list makes them vary
};

enum class PlyFormat { ascii, littleEndian, bigEndian };

struct PlyHeader {
    PlyFormat format = PlyFormat::ascii;
    std::vector<PlyElement> elements;
    // Offset from the start of the file to the first byte after the line break of end_header.
    uint64_t bodyOffset = 0;
    // The limit for corner indices. It comes from the header and not from the vertices read so
    // far, so faces may stand before the vertices in the file. It stays 0 without a vertex
    // element, and any index is then out of range.
    int32_t vertexCount = 0;
    // Positions in elements, or -1 when the file has no such element.
    int vertexElement = -1, faceElement = -1;
};

// Where the reading stands, for messages.
struct PlySource {
    // The text is borrowed from the caller's input; end is one past the last byte, and nothing
    // here relies on a terminating zero.
    const char* path;
    const char* begin;
    const char* end;
};

// The line number is worked out from the position when a message is made, so the reading itself
// need not count lines.
long lineNumberAt(const PlySource& source, const char* position) {
    return lineNumberIn(source.begin, source.end, position);
}

// Makes the message only; the caller still has to return or set LoadStatus::outOfMemory itself.
void reportOutOfMemory() {
    reportError(ErrorCode::outOfMemory, "out of memory (the vertex and triangle lists)");
}

inline bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The words of one header line.
struct HeaderLine {
    std::vector<std::string> words;
    const char* begin;
    // Set only when readHeaderLine returns true.
    const char* next;  // the next line's start
};

// Header lines are short; a longer one is not PLY (and its words are not
// all kept in memory to find that out).
constexpr size_t kLongestHeaderLine = 65536;

// Splits the line at p into words at blanks and tabs. A line ends at "\n", "\r\n" or a lone "\r".
// False means that no line end was found before end or within kLongestHeaderLine bytes; the caller
// tells the two apart by the bytes left.
bool readHeaderLine(const char* p, const char* end, HeaderLine* line) {
    line->words.clear();
    line->begin = p;
    // Moving end closer bounds both the scan and the words stored, so a large file without line
    // breaks costs at most 64 KiB of reading here.
    if (static_cast<size_t>(end - p) > kLongestHeaderLine) end = p + kLongestHeaderLine;
    while (p < end && *p != '\n' && *p != '\r') {
        while (p < end && isBlank(*p)) ++p;
        const char* word = p;
        while (p < end && !isBlank(*p) && *p != '\n' && *p != '\r') ++p;
        // Blanks before the line end leave an empty word, which is dropped; a blank line so gives
        // no words at all.
        if (p > word) line->words.emplace_back(word, p);
    }
    if (p >= end) return false;  // the header never ends
    // Steps over the pair "\r\n" as one line end. Otherwise the "\n" would count as an empty line,
    // and after end_header it would be taken for the first byte of a binary body.
    if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
    line->next = p + 1;
    return true;
}

// The word is quoted through showBytes into a local buffer, because it comes from the file and may
// be long or hold unprintable bytes.
void reportHeader(const PlySource& source, const char* at, const char* what, const std::string& word) {
    char shown[64];
    reportError(ErrorCode::meshRefused, "%s:%ld: PLY header: %s '%s'", source.path, lineNumberAt(source, at), what,
            showBytes(word.data(), word.size(), shown, sizeof shown));
}

// Reads an unsigned decimal count. A sign, a point or an empty word is refused, and *count is then
// left as it was. The limit of 18 digits keeps the sum in range without a check at each digit: the
// largest value, 999999999999999999, is below the 9223372036854775807 an int64_t holds.
bool readCount(const std::string& word, int64_t* count) {
    if (word.empty() || word.size() > 18) return false;
    int64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *count = value;
    return true;
}

// Looks the word up in kPlyTypes; *type is written only when it is found.
bool typeNamed(const std::string& word, PlyType* type) {
    for (const PlyTypeName& entry : kPlyTypes) {
        if (word == entry.name) {
            *type = entry.type;
            return true;
        }
    }
    return false;
}

// Reads the header and finds the elements and properties this reader uses.
bool readHeader(const PlySource& source, PlyHeader* header) {
    // The header is read in two passes: the loop collects the elements and properties in file
    // order up to end_header, then the second part works out record sizes and gives roles. Roles
    // wait until then because they depend on the complete element.
    const char* p = source.begin;
    HeaderLine line;
    bool formatSeen = false;
    for (int number = 0;; ++number) {
        if (!readHeaderLine(p, source.end, &line)) {
            // The same test that shortened the search in readHeaderLine: with more than 65536
            // bytes left, the failure means that the line was too long, not that the file ended.
            const bool tooLong = static_cast<size_t>(source.end - p) > kLongestHeaderLine;
            reportError(ErrorCode::meshRefused, "%s:%ld: PLY header %s", source.path, lineNumberAt(source, p),
                    tooLong ? "line is longer than 65536 bytes" : "has no end_header line");
            return false;
        }
        const std::vector<std::string>& w = line.words;
        // A blank line gives an empty keyword, which is passed over below, except on the first
        // line, where it is refused as not being "ply".
        const std::string keyword = w.empty() ? std::string() : w[0];
        // Must come before the test for end_header: after the loop, p is where the body begins.
        p = line.next;
        if (number == 0) {
            if (keyword != "ply" || w.size() != 1) {
                reportHeader(source, line.begin, "the first line must be 'ply', not", keyword);
                return false;
            }
            continue;
        }
        if (keyword == "comment" || keyword == "obj_info" || keyword.empty()) continue;
        if (keyword == "end_header") break;
        if (keyword == "format") {
            const std::string kind = w.size() > 1 ? w[1] : std::string();
            if (kind == "ascii") {
                header->format = PlyFormat::ascii;
            } else if (kind == "binary_little_endian") {
                header->format = PlyFormat::littleEndian;
            } else if (kind == "binary_big_endian") {
                header->format = PlyFormat::bigEndian;
            } else {
                reportHeader(source, line.begin, "unknown format", kind);
                return false;
            }
            if (w.size() != 3 || w[2] != "1.0") {
                reportHeader(source, line.begin, "unknown format version", w.size() > 2 ? w[2] : std::string());
                return false;
            }
            // Set only after both the kind and the version are accepted. The format line may stand
            // anywhere before end_header; if there are several, the last one holds.
            formatSeen = true;
        } else if (keyword == "element") {
            PlyElement element;
            if (w.size() != 3 || !readCount(w[2], &element.count)) {
                reportHeader(source, line.begin, "an element needs a name and a count, not",
                             w.size() > 2 ? w[2] : std::string());
                return false;
            }
            element.name = w[1];
            char shown[64];
            // showBytes writes into the local buffer, so the result is copied into a string that
            // lives as long as the element.
            element.shown = showBytes(element.name.data(), element.name.size(), shown, sizeof shown);
            header->elements.push_back(element);
        } else if (keyword == "property") {
            // A property belongs to the element line last read, so there has to be one.
            if (header->elements.empty()) {
                reportHeader(source, line.begin, "a property before any element:", w.size() > 1 ? w.back() : keyword);
                return false;
            }
            PlyProperty property;
            const bool list = w.size() > 1 && w[1] == "list";
            // "property list uchar int vertex_indices" has five words: count type, item type and
            // name follow "list". "property float x" has three. The name is the last word in both,
            // which is why it is taken from w[expected - 1] below.
            const size_t expected = list ? 5 : 3;
            if (w.size() != expected) {
                reportHeader(source, line.begin, list ? "a list property needs two types and a name, not"
                                                      : "a property needs a type and a name, not",
                             w.size() > 1 ? w.back() : keyword);
                return false;
            }
            if (list && !typeNamed(w[2], &property.countType)) {
                reportHeader(source, line.begin, "unknown type", w[2]);
                return false;
            }
            if (!typeNamed(w[list ? 3 : 1], &property.type)) {
                reportHeader(source, line.begin, "unknown type", w[list ? 3 : 1]);
                return false;
            }
            // The count decides how many items follow, and loadInteger and readInteger read only
            // whole numbers.
            if (list && !isInteger(property.countType)) {
                reportHeader(source, line.begin, "a list's count must have an integer type, not", w[2]);
                return false;
            }
            property.name = w[expected - 1];
            header->elements.back().properties.push_back(property);
        } else {
            // A line of free text (Blender 2.4x wrote "Created by Blender3D ..."
            // without "comment"): other readers pass over it too.
            const char* end = line.begin;
            while (end < source.end && *end != '\n' && *end != '\r') ++end;
            char shown[96];
            reportWarning("%s:%ld: PLY header: a line that starts with no keyword is passed over: '%s'", source.path,
                          lineNumberAt(source, line.begin),
                          showBytes(line.begin, static_cast<size_t>(end - line.begin), shown, sizeof shown));
        }
    }
    if (!formatSeen) {
        reportError(ErrorCode::meshRefused, "%s:%ld: PLY header has no format line", source.path,
                lineNumberAt(source, line.begin));
        return false;
    }
    // p is past the line break of end_header and no further than the end of the file, so the
    // subtractions of the form size - cursor in the body readers start from a valid offset.
    header->bodyOffset = static_cast<uint64_t>(p - source.begin);
    for (size_t e = 0; e < header->elements.size(); ++e) {
        PlyElement& element = header->elements[e];
        element.recordBytes = 0;
        for (const PlyProperty& property : element.properties) {
            // Adds up the sizes until a list is met; from then on the value stays -1, whatever
            // follows. Three floats and three uchar colours give 12 + 3 = 15 bytes; the usual
            // face, with its index list, gives -1.
            element.recordBytes = property.countType != PlyType::none || element.recordBytes < 0
                                      ? -1
                                      : element.recordBytes + sizeOf(property.type);
        }
        const bool vertex = element.name == "vertex", face = element.name == "face";
        // With two elements of one name it would be unclear which one the positions, or the
        // vertexCount that indices are checked against, come from.
        if ((vertex && header->vertexElement >= 0) || (face && header->faceElement >= 0)) {
            reportError(ErrorCode::meshRefused, "%s: PLY header has two '%s' elements", source.path,
                    element.shown.c_str());
            return false;
        }
        if (vertex) {
            header->vertexElement = static_cast<int>(e);
            bool seen[3] = {false, false, false};
            for (PlyProperty& property : element.properties) {
                const int axis = property.name == "x" ? 0 : property.name == "y" ? 1 : property.name == "z" ? 2 : -1;
                // If a name is repeated, the first property of that name gives the coordinate and
                // later ones stay skipped, though their bytes or words are still stepped over.
                if (axis < 0 || seen[axis]) continue;
                if (property.countType != PlyType::none) {
                    char shown[64];
                    reportError(ErrorCode::meshRefused, "%s: PLY vertex property '%s' is a list", source.path,
                            showBytes(property.name.data(), property.name.size(), shown, sizeof shown));
                    return false;
                }
                seen[axis] = true;
                property.role = axis == 0 ? Role::x : axis == 1 ? Role::y : Role::z;
            }
            for (int axis = 0; axis < 3; ++axis) {
                if (!seen[axis]) {
                    reportError(ErrorCode::meshRefused, "%s: PLY element 'vertex' has no property '%c'", source.path,
                            "xyz"[axis]);
                    return false;
                }
            }
            // Triangles hold their corners as int32_t, and the vertex list's count is one too. The
            // check precedes the narrowing below.
            if (element.count > INT32_MAX) {
                reportError(ErrorCode::meshRefused, "%s: PLY element 'vertex' has %lld records, more than %d",
                        source.path, static_cast<long long>(element.count), INT32_MAX);
                return false;
            }
            header->vertexCount = static_cast<int32_t>(element.count);
        }
        if (face) {
            header->faceElement = static_cast<int>(e);
            bool found = false;
            for (PlyProperty& property : element.properties) {
                // The first list with either name is used. A second one stays skipped and is
                // passed over like any other list.
                if (found || (property.name != "vertex_indices" && property.name != "vertex_index")) continue;
                if (property.countType == PlyType::none || !isInteger(property.type)) {
                    char shown[64];
                    reportError(ErrorCode::meshRefused, "%s: PLY face property '%s' must be a list of integers",
                            source.path, showBytes(property.name.data(), property.name.size(), shown, sizeof shown));
                    return false;
                }
                property.role = Role::corners;
                found = true;
            }
            // An element without records needs no index list: a point cloud may declare "element
            // face 0".
            if (!found && element.count > 0) {
                reportError(ErrorCode::meshRefused, "%s: PLY element 'face' has no vertex_indices list", source.path);
                return false;
            }
        }
    }
    return true;
}

// --- Binary values -------------------------------------------------------------

inline uint64_t loadUnsigned(const unsigned char* at, int size, bool bigEndian) {
    uint64_t value = 0;
    if (bigEndian) {
        for (int i = 0; i < size; ++i) value = value << 8 | at[i];
    } else {
        for (int i = size - 1; i >= 0; --i) value = value << 8 | at[i];
    }
    return value;
}

// An integer value, sign-extended for the signed types.
inline int64_t loadInteger(const unsigned char* at, PlyType type, bool bigEndian) {
    // The narrowing casts below do the sign extension: the byte FF is -1 as int8 but 255 as uint8.
    // The unsigned types go through the default; they have at most 32 bits and so stay positive in
    // 64. The type must satisfy isInteger.
    const uint64_t bits = loadUnsigned(at, sizeOf(type), bigEndian);
    switch (type) {
        case PlyType::int8: return static_cast<int8_t>(bits);
        case PlyType::int16: return static_cast<int16_t>(bits);
        case PlyType::int32: return static_cast<int32_t>(bits);
        default: return static_cast<int64_t>(bits);
    }
}

// A coordinate as a float: float values as they stand, doubles rounded to
// the nearest float, integers converted.
inline float loadCoordinate(const unsigned char* at, PlyType type, bool bigEndian) {
    if (type == PlyType::float32) {
        // The bits are put in order as an integer first and then copied into the float, which
        // avoids reading a float through a pointer of another type.
        const uint32_t bits = static_cast<uint32_t>(loadUnsigned(at, 4, bigEndian));
        float value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }
    // The range test below is written as "not at most the largest float" so that a NaN fails it
    // too. For 1e300 the result is infinity and for a NaN it is NaN; the sign is dropped, since
    // the callers refuse either by isFinite.
    if (type == PlyType::float64) {
        const uint64_t bits = loadUnsigned(at, 8, bigEndian);
        double value;
        memcpy(&value, &bits, sizeof value);
        // Beyond the float range, the conversion is undefined.
        if (!(std::fabs(value) <= static_cast<double>(3.4028235e38f))) return std::fabs(value) > 0 ? INFINITY : NAN;
        return static_cast<float>(value);
    }
    return static_cast<float>(loadInteger(at, type, bigEndian));
}

// A coordinate in double, exactly as the file holds it.
inline double loadExact(const unsigned char* at, PlyType type, bool bigEndian) {
    // A float converts to double without loss, so the shorter path gives the exact value as well.
    if (type == PlyType::float32) return loadCoordinate(at, type, bigEndian);
    if (type == PlyType::float64) {
        const uint64_t bits = loadUnsigned(at, 8, bigEndian);
        double value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }
    return static_cast<double>(loadInteger(at, type, bigEndian));
}

// The model's units (CoordinateOrigin): a double or an integer is stored as
// the float nearest to its difference from the first vertex's, which the
// first vertex sets; a float is stored as it is (point 0 along that axis),
// as binary STL's are, so that the common layout keeps its wide reads.
struct Relative {
    double* point = nullptr;  // null: every coordinate as loadCoordinate gives it
    // Per axis, true when the coordinate is read in double and stored as a difference from point.
    // readPlyInput sets it, and not for float32 properties, so a file may have some axes relative
    // and others stored as they are.
    bool axis[3] = {false, false, false};
    bool given = false;       // point is the caller's (CoordinateOrigin), not the first vertex's
};

// The subtraction is done in double and only its result is rounded. Near 500000 neighbouring
// floats are 0.03125 apart, so 500000.1 cannot be kept closely; relative to 500000 it is stored as
// about 0.1, with far finer steps. A difference out of the float range becomes infinity, and a NaN
// stays one, for isFinite to catch.
inline float relativeTo(double value, double reference) {
    const double difference = value - reference;
    if (!(std::fabs(difference) <= static_cast<double>(3.4028235e38f))) return std::isnan(difference) ? NAN : INFINITY;
    return static_cast<float>(difference);
}

// Infinity minus infinity and NaN minus NaN are both NaN, which equals nothing, so the test fails
// for exactly those values. It relies on the compiler keeping IEEE rules; options that assume
// finite arithmetic could turn it into a constant true.
inline bool isFinite(float value) {
    return value - value == 0.0f;
}

// --- Binary body -----------------------------------------------------------------

struct BinaryReading {
    // What the binary readers share. The pointers are borrowed and must stay valid until the body
    // is read. The struct is passed as const to the runs on all threads, yet relative.point still
    // leads to the caller's writable values.
    const char* path;
    const unsigned char* data;
    uint64_t size;
    bool bigEndian;
    const PlyHeader* header;
    int32_t threadCount;  // for the body's runs
    EdgeSketch* sketch;   // the mesh check's fingerprint, made while the faces are read; null: none
    Relative relative;
};

// record counts from 0 and is shown from 1. For records of one size the callers pass the number of
// whole records that fit: with 100 bytes left and 12 per record, 100 / 12 = 8 fit, and the message
// names record 9.
void reportTruncated(const BinaryReading& reading, const PlyElement& element, int64_t record) {
    reportError(ErrorCode::meshRefused, "%s: PLY body ends at byte %llu inside element '%s', record %lld of %lld: the file is "
            "truncated or the header's counts are wrong",
            reading.path, static_cast<unsigned long long>(reading.size), element.shown.c_str(),
            static_cast<long long>(record + 1), static_cast<long long>(element.count));
}

// axis is 0, 1 or 2 for x, y or z. The offset is that of the coordinate itself, counted from the
// start of the file, so that it can be found in a hex dump.
void reportNotFinite(const char* path, const PlyElement& element, int64_t record, uint64_t offset, int axis) {
    reportError(ErrorCode::meshRefused, "%s: PLY element '%s', record %lld (byte %llu): coordinate %c is not a finite float",
            path, element.shown.c_str(), static_cast<long long>(record + 1), static_cast<unsigned long long>(offset),
            "xyz"[axis]);
}

// The offset is that of the record's first byte, not of the index within it. The index comes in 64
// bits so that uint32 values and negative ones are shown as the file has them.
void reportIndex(const char* path, const PlyElement& element, int64_t record, uint64_t offset, int64_t index,
                 int32_t vertexCount) {
    reportError(ErrorCode::meshRefused, "%s: PLY element '%s', record %lld (byte %llu): vertex index %lld is out of range (the "
            "file has %d vertices)",
            path, element.shown.c_str(), static_cast<long long>(record + 1), static_cast<unsigned long long>(offset),
            static_cast<long long>(index), vertexCount);
}

// Vertices of one size, read side by side: each run writes its own records.
struct VertexJob {
    // Shared by all runs of one parallel pass and filled by prepareVertices before they start. A
    // run writes only its own stretch of vertices and its own entries of the lists below, so no
    // lock is needed.
    const BinaryReading* reading;
    const PlyElement* element;
    // Offset of the element's first record from the start of the file.
    uint64_t start;
    // Bytes from the start of a record to x, y and z; the properties may come in any order, with
    // others between them.
    int offset[3];
    PlyType type[3];
    Vec3* vertices;
    // One box per run, joined by collectVertices. A run that stops at a fault leaves its box
    // unset, and the box is then not used.
    std::vector<Box> bounds;
    std::vector<int64_t> bad;  // per run: the first record that is not finite, or -1
    std::vector<int> badAxis;
};

// Reads the records [first, last) into the same places of the vertex list. The caller has checked
// that the whole element lies within the file, so there are no bounds checks here. At a coordinate
// that is not finite the run notes it and stops; reporting waits for collectVertices, so that the
// message does not depend on which thread was faster.
void readVertexRun(void* context, int32_t run, int64_t first, int64_t last) {
    VertexJob* job = static_cast<VertexJob*>(context);
    const bool bigEndian = job->reading->bigEndian;
    const int64_t stride = job->element->recordBytes;
    Box box;
    clearBounds(&box);
    const unsigned char* record = job->reading->data + job->start + static_cast<uint64_t>(first * stride);
    // The common layout, little-endian floats, is read without conversions.
    const bool plain = !bigEndian && job->type[0] == PlyType::float32 && job->type[1] == PlyType::float32 &&
                       job->type[2] == PlyType::float32;
    // Not consulted in the plain case: its axes are all float32, which readPlyInput never makes
    // relative.
    const Relative& relative = job->reading->relative;
    int64_t r = first;
    // The wide read needs records of exactly x, y, z as floats, with nothing between or after
    // them. It may read fewer than asked for; the loop below goes on from the record it reached,
    // and so also handles the tail.
    if (plain && stride == 12 && job->offset[0] == 0 && job->offset[1] == 4 && job->offset[2] == 8 && wideReadsAvailable()) {
        const int64_t read = readWideVertices(record, last - first, job->vertices + first, &box);
        r += read;
        record += read * stride;
    }
    for (; r < last; ++r, record += stride) {
        Vec3 v;
        if (plain) {
            memcpy(&v.x, record + job->offset[0], 4);
            memcpy(&v.y, record + job->offset[1], 4);
            memcpy(&v.z, record + job->offset[2], 4);
        } else {
            // Each axis is converted on its own, as x may be a double while z is a float.
            float c[3];
            for (int a = 0; a < 3; ++a) {
                c[a] = relative.axis[a] ? relativeTo(loadExact(record + job->offset[a], job->type[a], bigEndian), relative.point[a])
                                        : loadCoordinate(record + job->offset[a], job->type[a], bigEndian);
            }
            v = Vec3{c[0], c[1], c[2]};
        }
        // Records are read in order, so the first fault found is the first of this run. The first
        // bad axis is noted, in the order x, y, z.
        if (!isFinite(v.x) || !isFinite(v.y) || !isFinite(v.z)) {
            job->bad[static_cast<size_t>(run)] = r;
            job->badAxis[static_cast<size_t>(run)] = !isFinite(v.x) ? 0 : !isFinite(v.y) ? 1 : 2;
            return;
        }
        growBounds(&box, v);
        job->vertices[r] = v;
    }
    // The box is kept in a local variable during the run and stored once, so threads do not keep
    // writing to neighbouring entries of the shared list.
    job->bounds[static_cast<size_t>(run)] = box;
}

// The run size given to the parallel loops, 32768 records. The planned number of runs in
// prepareFaces uses it too, and has to agree with faceWork.
constexpr int64_t kRecordsPerRun = 1 << 15;

// Makes the job and the room for the vertices; false (and *status) when
// there is no memory.
bool prepareVertices(const BinaryReading& reading, const PlyElement& element, uint64_t start, VertexList* vertices,
                     VertexJob* out, LoadStatus* status) {
    // Needs an element without lists, whose x, y and z roles are set, and whose records all lie in
    // the file. readBinaryBody checks both before calling, as the reference below is read from the
    // first record at once.
    VertexJob& job = *out;
    job.reading = &reading;
    job.element = &element;
    job.start = start;
    int offset = 0;
    for (const PlyProperty& property : element.properties) {
        if (property.role == Role::x || property.role == Role::y || property.role == Role::z) {
            const int axis = property.role == Role::x ? 0 : property.role == Role::y ? 1 : 2;
            job.offset[axis] = offset;
            job.type[axis] = property.type;
        }
        // The offset grows for skipped properties too. With uchar red before float x, y, z, the
        // offsets are 1, 5 and 9.
        offset += sizeOf(property.type);
    }
    // The first record's coordinates are the reference, before the runs read any.
    for (int axis = 0; axis < 3 && element.count > 0; ++axis) {
        // Axes stored as they are need no reference, and one given by the caller must not be
        // replaced. Otherwise all runs subtract the same value, which therefore has to be fixed
        // before the first of them starts.
        if (!reading.relative.axis[axis] || reading.relative.given) continue;
        reading.relative.point[axis] =
            nearestFloat(loadExact(reading.data + start + job.offset[axis], job.type[axis], reading.bigEndian));
    }
    const int32_t count = static_cast<int32_t>(element.count);
    // Asks for room for at least one vertex, so an element with no records does not request a
    // capacity of 0.
    if (!setCapacity(vertices, std::max(count, 1), true)) {
        reportOutOfMemory();
        *status = LoadStatus::outOfMemory;
        return false;
    }
    try {
        // One entry per thread. The runs use their number as index, so this rests on parallelFor
        // making no more runs than the threadCount it is given.
        job.bounds.resize(static_cast<size_t>(reading.threadCount));
        job.bad.assign(static_cast<size_t>(reading.threadCount), -1);
        job.badAxis.assign(static_cast<size_t>(reading.threadCount), 0);
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
        *status = LoadStatus::outOfMemory;
        return false;
    }
    // Taken after setCapacity, which may have moved the elements. The list must not grow while the
    // runs write through this pointer.
    job.vertices = vertices->elements;
    return true;
}

// After the runs: the first fault reported, or the bounds and the count.
bool collectVertices(const BinaryReading& reading, const PlyElement& element, uint64_t start, const VertexJob& job,
                     int32_t runs, VertexList* vertices, Box* bounds, LoadStatus* status) {
    // Runs are looked at in their order, and a run holds lower record numbers than the next, so
    // the fault reported is the first in the file.
    for (int32_t run = 0; run < runs; ++run) {
        const int64_t bad = job.bad[static_cast<size_t>(run)];
        if (bad >= 0) {
            const int axis = job.badAxis[static_cast<size_t>(run)];
            reportNotFinite(reading.path, element, bad,
                            start + static_cast<uint64_t>(bad * element.recordBytes + job.offset[axis]), axis);
            *status = LoadStatus::failed;
            return false;
        }
        joinBounds(bounds, job.bounds[static_cast<size_t>(run)]);
    }
    // The count is set only once every run has succeeded; after a fault the list does not claim
    // vertices that were never written.
    vertices->elementCount = static_cast<int32_t>(element.count);
    return true;
}

// Describes the pass without starting it, so that it can run alone through parallelFor or together
// with the faces through parallelForBoth.
ParallelWork vertexWork(const BinaryReading& reading, const PlyElement& element, VertexJob* job) {
    return ParallelWork{element.count, kRecordsPerRun, reading.threadCount, readVertexRun, job};
}

// Prepare, run and collect for the vertices alone, used when the next element is not a face
// element that can be read along with them.
bool readVerticesSideBySide(const BinaryReading& reading, const PlyElement& element, uint64_t start,
                            VertexList* vertices, Box* bounds, LoadStatus* status) {
    VertexJob job;
    if (!prepareVertices(reading, element, start, vertices, &job, status)) return false;
    const int32_t runs = parallelFor(reading.threadCount, vertexWork(reading, element, &job));
    return collectVertices(reading, element, start, job, runs, vertices, bounds, status);
}

// Faces whose records all have the size of the first (the corner count of
// the first face, in every face), read side by side into their places.
struct FaceJob {
    // The counterpart of VertexJob for faces. The runs may go on while the vertices are still
    // being read: they need the vertex count from the header, not the positions.
    const BinaryReading* reading;
    uint64_t start;
    // Bytes per face record, worked out from the first face. It holds for the others only if they
    // have the same corner count, which the runs check record by record.
    int64_t stride;
    int countOffset, countSize, indexSize;
    PlyType countType, indexType;
    // Corners of each face, as the first face has them.
    int64_t corners;
    int32_t vertexCount;
    Triangle* triangles;
    std::vector<int64_t> badRecord;  // per run: the first record out of range, or -1
    std::vector<int64_t> badIndex;
    std::vector<char> otherCount;    // per run: a record with another corner count
    EdgeSketch* sketch;              // null: no fingerprint made
    bool upward = false;             // the runs make the upward-edge look too
};

// The common layout's faces [first, last) of run number run, with the mesh
// check's fingerprint of the edges and, when filing, its upward-edge look,
// while each face is at hand. The job's fields and the look are copied in:
// the triangles written could otherwise be them, and would make the
// compiler fetch them again for every face.
template <bool kFiling>
void readPlainFaces(FaceJob* job, int32_t run, int64_t first, int64_t last, const unsigned char* record,
                    Triangle* __restrict out, EdgeSketchRun* __restrict look) {
    // The index type is int32 or uint32 and both are read as unsigned. A negative index then
    // becomes 2147483648 or more, above any limit, so one comparison catches both ends: -1 turns
    // into 4294967295. The sign is restored only for the message.
    const bool isSigned = job->indexType == PlyType::int32;
    const uint32_t limit = static_cast<uint32_t>(job->vertexCount);
    const int64_t stride = job->stride;
    const int countOffset = job->countOffset;
    uint64_t fingerprint = 0;
    EdgeSketchRun own;
    if (kFiling) own = *look;
    // 13 bytes are the count and three 4-byte indices with nothing before or after, the layout the
    // wide read takes.
    const bool wide = stride == 13 && countOffset == 0 && wideReadsAvailable();
    int64_t r = first;
    while (r < last) {
        // Leaves the last record to be read one by one: the wide reads go
        // past the faces they read.
        const int64_t block = wide ? std::min<int64_t>(kWideFaceBlock, (last - r - 1) & ~(kWideRecords - 1)) : 0;
        // Asks for whole groups of records: with groups of 16 and 40 faces left, 39 rounds down to
        // 32. When nothing could be read wide, one face is read below and the loop tries again, so
        // a face that the wide read declines is judged and reported by the plain code.
        const int64_t read = block > 0 ? readWideFaces(record, block, limit, out, &fingerprint, kFiling ? &own : nullptr) : 0;
        if (read > 0) {
            r += read;
            record += read * 13;
            out += read;
            continue;
        }
        const unsigned char* count = record + countOffset;
        uint32_t index[3];
        memcpy(index, count + 1, sizeof index);
        // The other indices of this record may not even be corners if the count differs, so it is
        // checked before they are used. Reading them first is harmless: the stride check has shown
        // that 13 bytes from here are in the file.
        if (*count != 3) {
            job->otherCount[static_cast<size_t>(run)] = 1;
            if (kFiling) *look = own;  // its list is freed with the sketch
            return;
        }
        // The comparisons are joined with | and not ||, so that the usual face costs one branch;
        // which index was at fault is worked out only when one was.
        if ((index[0] >= limit) | (index[1] >= limit) | (index[2] >= limit)) {
            const uint32_t bad = index[0] >= limit ? index[0] : index[1] >= limit ? index[1] : index[2];
            job->badRecord[static_cast<size_t>(run)] = r;
            job->badIndex[static_cast<size_t>(run)] =
                isSigned ? static_cast<int64_t>(static_cast<int32_t>(bad)) : static_cast<int64_t>(bad);
            if (kFiling) *look = own;
            return;
        }
        *out++ = Triangle{static_cast<int32_t>(index[0]), static_cast<int32_t>(index[1]), static_cast<int32_t>(index[2])};
        // The faces' values are simply added up, in unsigned arithmetic that may wrap, so the sum
        // does not depend on how the faces are divided among runs or blocks.
        fingerprint += indexFingerprint(index[0], index[1], index[2]);
        if (kFiling) fileFaceUpward(&own, index[0], index[1], index[2]);
        ++r;
        record += stride;
    }
    if (kFiling) *look = own;
    // After the copy back to *look, which may be this very entry of runs: the other way round, the
    // copy would write over the fingerprint. Runs beyond kMaxSketchRuns have no entry and store
    // nothing.
    if (job->sketch != nullptr && run < kMaxSketchRuns) job->sketch->runs[run].fingerprint = fingerprint;
}

// Reads the faces [first, last) of equal size, going to readPlainFaces for the common layout. At a
// fault it leaves a note in its own entries and stops; collectFaces decides what that means.
void readFaceRun(void* context, int32_t run, int64_t first, int64_t last) {
    FaceJob* job = static_cast<FaceJob*>(context);
    const bool bigEndian = job->reading->bigEndian;
    const unsigned char* record = job->reading->data + job->start + static_cast<uint64_t>(first * job->stride);
    const int64_t perFace = job->corners - 2;
    // Each face gives corners - 2 triangles, so a run knows where its output starts without
    // waiting for the others: with quads, the run that begins at face 32768 writes from triangle
    // 65536 on. Faces of fewer than three corners give none, hence the limit at 0.
    Triangle* out = job->triangles + first * std::max<int64_t>(perFace, 0);
    // The common layout, a byte count of 3 and little-endian 32-bit indices.
    if (!bigEndian && job->countSize == 1 && job->corners == 3 && job->indexSize == 4) {
        if (job->upward) {
            readPlainFaces<true>(job, run, first, last, record, out, &job->sketch->runs[run]);
        } else {
            readPlainFaces<false>(job, run, first, last, record, out, nullptr);
        }
        return;
    }
    for (int64_t r = first; r < last; ++r, record += job->stride) {
        // A record with another count shifts all that follow it, so what this run and later ones
        // would read from there on is meaningless.
        if (loadInteger(record + job->countOffset, job->countType, bigEndian) != job->corners) {
            job->otherCount[static_cast<size_t>(run)] = 1;
            return;
        }
        const unsigned char* items = record + job->countOffset + job->countSize;
        int32_t firstCorner = 0, previous = 0;
        for (int64_t k = 0; k < job->corners; ++k) {
            const int64_t index = loadInteger(items + k * job->indexSize, job->indexType, bigEndian);
            // Tested in 64 bits before narrowing, as a uint32 index can exceed what an int32_t
            // holds.
            if (index < 0 || index >= job->vertexCount) {
                job->badRecord[static_cast<size_t>(run)] = r;
                job->badIndex[static_cast<size_t>(run)] = index;
                return;
            }
            const int32_t corner = static_cast<int32_t>(index);
            if (k == 0) firstCorner = corner;
            // The fan: corners 5, 6, 7, 8 give the triangles (5, 6, 7) and (5, 7, 8). Corners 0
            // and 1 only set firstCorner and previous.
            if (k >= 2) *out++ = Triangle{firstCorner, previous, corner};
            previous = corner;
        }
    }
}

// What became of reading faces side by side. notUniform is no error: the faces cannot be read that
// way, and the caller goes over the element again with walkElement, which also finds the right
// message if the data are bad.
enum class FaceOutcome { done, failed, notUniform };

// Makes the job, the room for the triangles and the look's: done when the
// faces can be read side by side, failed (and *status) when there is no
// memory for them.
FaceOutcome prepareFaces(const BinaryReading& reading, const PlyElement& element, uint64_t start, TriangleList* triangles,
                         FaceJob* out, LoadStatus* status) {
    FaceJob& job = *out;
    job.reading = &reading;
    job.start = start;
    job.vertexCount = reading.header->vertexCount;
    int lists = 0;
    int64_t before = 0, after = 0;
    // The record has to hold exactly one list, the corners. Single values before it give the
    // offset of the count, and those after it only add to the stride.
    for (const PlyProperty& property : element.properties) {
        if (property.countType != PlyType::none) {
            ++lists;
            if (property.role != Role::corners) return FaceOutcome::notUniform;
            job.countType = property.countType;
            job.indexType = property.type;
            continue;
        }
        (lists == 0 ? before : after) += sizeOf(property.type);
    }
    if (lists != 1 || element.count == 0) return FaceOutcome::notUniform;
    job.countOffset = static_cast<int>(before);
    job.countSize = sizeOf(job.countType);
    job.indexSize = sizeOf(job.indexType);
    // The first count has to lie in the file before it is read. If it does not, walkElement
    // reports the truncation with the proper record.
    if (start + before + job.countSize > reading.size) return FaceOutcome::notUniform;
    job.corners = loadInteger(reading.data + start + before, job.countType, reading.bigEndian);
    // The limit of 1048576 corners keeps the stride small enough for the products below; odd or
    // negative counts are left to walkElement to take or refuse.
    if (job.corners < 0 || job.corners > 1 << 20) return FaceOutcome::notUniform;
    // A byte count and three 32-bit indices give 1 + 3 * 4 = 13, and a quad gives 17. The stride
    // is at least the size of the count, so the division below is never by 0.
    job.stride = before + job.countSize + job.corners * job.indexSize + after;
    const uint64_t bytes = static_cast<uint64_t>(job.stride) * static_cast<uint64_t>(element.count);
    // Dividing back shows whether the product wrapped, since the count comes from the header and
    // may be enormous. The comparison with the bytes left is made only after that, and it is what
    // allows the runs to read without checks.
    if (bytes / static_cast<uint64_t>(job.stride) != static_cast<uint64_t>(element.count) || bytes > reading.size - start) {
        return FaceOutcome::notUniform;
    }
    // Cannot overflow: each corner takes at least one byte, and the check above has bounded all
    // corners by the size of the file.
    const int64_t total = std::max<int64_t>(job.corners - 2, 0) * element.count;
    if (total > INT32_MAX) return FaceOutcome::notUniform;
    // The list keeps its capacity if it is already large enough.
    if (total > triangles->capacity && !setCapacity(triangles, static_cast<int32_t>(total), true)) {
        reportOutOfMemory();
        *status = LoadStatus::outOfMemory;
        return FaceOutcome::failed;
    }
    try {
        job.badRecord.assign(static_cast<size_t>(reading.threadCount), -1);
        job.badIndex.assign(static_cast<size_t>(reading.threadCount), 0);
        job.otherCount.assign(static_cast<size_t>(reading.threadCount), 0);
    } catch (const std::bad_alloc&) {
        // Without room for these small lists the faces can still be read one by one, so this is
        // not treated as a failure.
        return FaceOutcome::notUniform;
    }
    job.triangles = triangles->elements;
    // Only the common layout's runs make the fingerprint.
    const bool common = !reading.bigEndian && job.countSize == 1 && job.corners == 3 && job.indexSize == 4;
    job.sketch = common ? reading.sketch : nullptr;
    if (job.sketch != nullptr) {
        // The sketch is started before the runs, which write into its entries. The number of runs
        // is planned from the same record count, run size and threads that faceWork passes on; if
        // one is changed, the other has to follow.
        beginIndexSketch(job.sketch, total);
        job.upward = beginUpwardLook(job.sketch, job.vertexCount,
                                     plannedRuns(reading.threadCount, element.count, kRecordsPerRun, reading.threadCount));
    }
    return FaceOutcome::done;
}

ParallelWork faceWork(const BinaryReading& reading, const PlyElement& element, FaceJob* job) {
    return ParallelWork{element.count, kRecordsPerRun, reading.threadCount, readFaceRun, job};
}

// After the runs: the first fault reported, or the triangles counted, the
// look finished and *end past the faces.
FaceOutcome collectFaces(const BinaryReading& reading, const PlyElement& element, uint64_t start, FaceJob& job,
                         int32_t runs, TriangleList* triangles, uint64_t* end, LoadStatus* status) {
    const int64_t total = std::max<int64_t>(job.corners - 2, 0) * element.count;
    const uint64_t bytes = static_cast<uint64_t>(job.stride) * static_cast<uint64_t>(element.count);
    // Goes through the runs in file order and stops at the first that noted anything. An index out
    // of range in run 0 is reported even if run 1 met another corner count; the other way round,
    // the whole element is read again.
    for (int32_t run = 0; run < runs; ++run) {
        // An earlier run's odd record is read again by the general walk, which
        // then reports what comes first.
        if (job.otherCount[static_cast<size_t>(run)] != 0) return FaceOutcome::notUniform;
        const int64_t bad = job.badRecord[static_cast<size_t>(run)];
        if (bad >= 0) {
            reportIndex(reading.path, element, bad, start + static_cast<uint64_t>(bad * job.stride), job.badIndex[static_cast<size_t>(run)],
                        job.vertexCount);
            *status = LoadStatus::failed;
            return FaceOutcome::failed;
        }
    }
    // Set only when all runs finished, as the triangles were written straight into the list's room
    // and are not counted until here.
    triangles->elementCount = static_cast<int32_t>(total);
    // With more runs than the sketch has entries, some fingerprints were not stored, so runCount
    // is not set from them.
    if (job.sketch != nullptr && runs <= kMaxSketchRuns) {
        job.sketch->runCount = runs;
        if (job.upward) finishUpwardLook(job.sketch);
    }
    *end = start + bytes;
    return FaceOutcome::done;
}

// Prepare, run and collect for the faces alone, used when they were not read together with the
// vertices. *end is written only when the outcome is done, so on notUniform the caller's cursor
// still stands at the first face.
FaceOutcome readFacesSideBySide(const BinaryReading& reading, const PlyElement& element, uint64_t start,
                                TriangleList* triangles, uint64_t* end, LoadStatus* status) {
    FaceJob job;
    const FaceOutcome prepared = prepareFaces(reading, element, start, triangles, &job, status);
    if (prepared != FaceOutcome::done) return prepared;
    const int32_t runs = parallelFor(reading.threadCount, faceWork(reading, element, &job));
    return collectFaces(reading, element, start, job, runs, triangles, end, status);
}

// Any element, record by record.
bool walkElement(const BinaryReading& reading, const PlyElement& element, bool vertex, uint64_t* cursor,
                 VertexList* vertices, TriangleList* triangles, Box* bounds, LoadStatus* status) {
    // The slow but general way: it follows the properties of each record and checks the bytes left
    // before each value. *cursor moves only on success. In a binary body it is used for elements
    // to pass over, for vertices that carry a list, and for faces that differ in size.
    const int32_t vertexCount = reading.header->vertexCount;
    uint64_t at = *cursor;
    // Records of one size that hold no positions are jumped over in one step. Those without
    // properties have 0 bytes, so any count of them passes without a loop; the test for a size
    // above 0 also guards the divisions.
    if (element.recordBytes >= 0 && !vertex) {
        const uint64_t bytes = static_cast<uint64_t>(element.recordBytes) * static_cast<uint64_t>(element.count);
        if (element.recordBytes > 0 && (bytes / static_cast<uint64_t>(element.recordBytes) != static_cast<uint64_t>(element.count) ||
                                        bytes > reading.size - at)) {
            reportTruncated(reading, element, static_cast<int64_t>((reading.size - at) / static_cast<uint64_t>(element.recordBytes)));
            *status = LoadStatus::failed;
            return false;
        }
        *cursor = at + bytes;
        return true;
    }
    for (int64_t r = 0; r < element.count; ++r) {
        const uint64_t recordStart = at;
        Vec3 v{0.0f, 0.0f, 0.0f};
        for (const PlyProperty& property : element.properties) {
            if (property.countType == PlyType::none) {
                const int size = sizeOf(property.type);
                // Written as a subtraction because at never exceeds the size, whereas at + size
                // compared with the size would have to allow for overflow.
                if (static_cast<uint64_t>(size) > reading.size - at) {
                    reportTruncated(reading, element, r);
                    *status = LoadStatus::failed;
                    return false;
                }
                if (property.role == Role::x || property.role == Role::y || property.role == Role::z) {
                    const int axis = property.role == Role::x ? 0 : property.role == Role::y ? 1 : 2;
                    const Relative& relative = reading.relative;
                    float value;
                    if (relative.axis[axis]) {
                        const double exact = loadExact(reading.data + at, property.type, reading.bigEndian);
                        // The first vertex sets the reference before its own difference is taken,
                        // as prepareVertices does for the parallel way, so both ways store the
                        // same values.
                        if (r == 0 && !relative.given) relative.point[axis] = nearestFloat(exact);
                        value = relativeTo(exact, relative.point[axis]);
                    } else {
                        value = loadCoordinate(reading.data + at, property.type, reading.bigEndian);
                    }
                    if (!isFinite(value)) {
                        reportNotFinite(reading.path, element, r, at, axis);
                        *status = LoadStatus::failed;
                        return false;
                    }
                    (axis == 0 ? v.x : axis == 1 ? v.y : v.z) = value;
                }
                at += static_cast<uint64_t>(size);
                continue;
            }
            const int countSize = sizeOf(property.countType), itemSize = sizeOf(property.type);
            if (static_cast<uint64_t>(countSize) > reading.size - at) {
                reportTruncated(reading, element, r);
                *status = LoadStatus::failed;
                return false;
            }
            const int64_t count = loadInteger(reading.data + at, property.countType, reading.bigEndian);
            // Possible with the signed count types, for example the byte FF read as char, which is
            // -1. It must be refused before the conversion to unsigned below makes it huge.
            if (count < 0) {
                reportError(ErrorCode::meshRefused, "%s: PLY element '%s', record %lld (byte %llu): list count %lld",
                        reading.path, element.shown.c_str(), static_cast<long long>(r + 1),
                        static_cast<unsigned long long>(at), static_cast<long long>(count));
                *status = LoadStatus::failed;
                return false;
            }
            at += static_cast<uint64_t>(countSize);
            // The whole list is checked once, before any item is read. The product fits: a count
            // has at most 32 bits and an item at most 8 bytes.
            if (static_cast<uint64_t>(count) * static_cast<uint64_t>(itemSize) > reading.size - at) {
                reportTruncated(reading, element, r);
                *status = LoadStatus::failed;
                return false;
            }
            // Lists of any other role are passed over by the step after this block, without
            // looking at their items.
            if (property.role == Role::corners) {
                int32_t first = 0, previous = 0;
                for (int64_t k = 0; k < count; ++k) {
                    const int64_t index = loadInteger(reading.data + at + k * itemSize, property.type, reading.bigEndian);
                    if (index < 0 || index >= vertexCount) {
                        reportIndex(reading.path, element, r, recordStart, index, vertexCount);
                        *status = LoadStatus::failed;
                        return false;
                    }
                    const int32_t corner = static_cast<int32_t>(index);
                    if (k == 0) first = corner;
                    // The triangles are appended here, as their number is not known beforehand
                    // when faces differ in size. Faces of 0, 1 or 2 corners give none.
                    if (k >= 2 && !append(triangles, Triangle{first, previous, corner})) {
                        reportOutOfMemory();
                        *status = LoadStatus::outOfMemory;
                        return false;
                    }
                    previous = corner;
                }
            }
            at += static_cast<uint64_t>(count) * static_cast<uint64_t>(itemSize);
        }
        if (vertex) {
            growBounds(bounds, v);
            if (!append(vertices, v)) {
                reportOutOfMemory();
                *status = LoadStatus::outOfMemory;
                return false;
            }
        }
    }
    *cursor = at;
    return true;
}

// Goes through the elements in the header's order, the only way to know where each begins, with
// cursor at the first byte not yet used. The vertices and the faces go side by side where
// possible; everything else goes to walkElement.
LoadStatus readBinaryBody(const BinaryReading& reading, VertexList* vertices, TriangleList* triangles, Box* bounds) {
    const PlyHeader& header = *reading.header;
    uint64_t cursor = header.bodyOffset;
    LoadStatus status = LoadStatus::ok;
    for (size_t e = 0; e < header.elements.size(); ++e) {
        const PlyElement& element = header.elements[e];
        const int index = static_cast<int>(e);
        // A vertex element with a list has recordBytes -1 and falls through to walkElement at the
        // end of the loop.
        if (index == header.vertexElement && element.recordBytes > 0) {
            const uint64_t bytes = static_cast<uint64_t>(element.recordBytes) * static_cast<uint64_t>(element.count);
            // The product stays in range, as the header reader has limited the vertex count to
            // INT32_MAX. The check has to precede prepareFaces, which subtracts cursor + bytes
            // from the size.
            if (bytes > reading.size - cursor) {
                reportTruncated(reading, element, static_cast<int64_t>((reading.size - cursor) / static_cast<uint64_t>(element.recordBytes)));
                return LoadStatus::failed;
            }
            // Faces that follow are read by the same runs, so that the
            // threads start once.
            const PlyElement* faces =
                e + 1 < header.elements.size() && static_cast<int>(e + 1) == header.faceElement ? &header.elements[e + 1] : nullptr;
            FaceJob faceJob;
            const FaceOutcome prepared =
                faces != nullptr ? prepareFaces(reading, *faces, cursor + bytes, triangles, &faceJob, &status) : FaceOutcome::notUniform;
            // Only a lack of memory fails at this stage. Data that do not suit the parallel way
            // give notUniform: the vertices are then read alone, and the face element has its own
            // turn in the next pass of the loop.
            if (prepared == FaceOutcome::failed) return status;
            if (prepared == FaceOutcome::notUniform) {
                if (!readVerticesSideBySide(reading, element, cursor, vertices, bounds, &status)) return status;
                cursor += bytes;
                continue;
            }
            VertexJob vertexJob;
            if (!prepareVertices(reading, element, cursor, vertices, &vertexJob, &status)) return status;
            int32_t vertexRuns = 0, faceRuns = 0;
            parallelForBoth(reading.threadCount, vertexWork(reading, element, &vertexJob), faceWork(reading, *faces, &faceJob),
                            &vertexRuns, &faceRuns);
            // The vertices stand first in the file, so their fault is reported first even when the
            // faces had one as well.
            if (!collectVertices(reading, element, cursor, vertexJob, vertexRuns, vertices, bounds, &status)) return status;
            cursor += bytes;
            // The face element is dealt with here, so the loop must not meet it again.
            ++e;
            const FaceOutcome outcome = collectFaces(reading, *faces, cursor, faceJob, faceRuns, triangles, &cursor, &status);
            if (outcome == FaceOutcome::failed) return status;
            if (outcome == FaceOutcome::done) continue;
            // The runs may have written triangles into the list's room; counting from 0 again lets
            // walkElement append from the start. cursor still points at the first face.
            triangles->elementCount = 0;
            if (!walkElement(reading, *faces, false, &cursor, vertices, triangles, bounds, &status)) return status;
            continue;
        }
        if (index == header.faceElement) {
            const FaceOutcome outcome = readFacesSideBySide(reading, element, cursor, triangles, &cursor, &status);
            if (outcome == FaceOutcome::failed) return status;
            if (outcome == FaceOutcome::done) continue;
            triangles->elementCount = 0;
        }
        if (!walkElement(reading, element, index == header.vertexElement, &cursor, vertices, triangles, bounds, &status)) {
            return status;
        }
    }
    // The body has to end exactly where the counts say. Bytes left over mean that some count was
    // too small, and what was read may then be only part of the mesh.
    if (cursor != reading.size) {
        reportError(ErrorCode::meshRefused, "%s: PLY body goes on for %llu bytes after the header's elements end at byte %llu: "
                "the header's counts are wrong",
                reading.path, static_cast<unsigned long long>(reading.size - cursor),
                static_cast<unsigned long long>(cursor));
        return LoadStatus::failed;
    }
    return LoadStatus::ok;
}

// --- ASCII body ------------------------------------------------------------------

bool readInteger(const Word& word, int64_t* value) {
    const char* p = word.begin;
    bool negative = false;
    if (p < word.end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    if (p == word.end || word.end - p > 18) return false;
    int64_t result = 0;
    for (; p < word.end; ++p) {
        if (*p < '0' || *p > '9') return false;
        result = result * 10 + (*p - '0');
    }
    *value = negative ? -result : result;
    return true;
}

// The line number is that of the offending word, not of the record's start: in this format a
// record may spread over several lines.
void reportWord(const PlySource& source, const PlyElement& element, int64_t record, const Word& word,
                const char* what) {
    char shown[64];
    reportError(ErrorCode::meshRefused, "%s:%ld: PLY element '%s', record %lld: %s '%s'", source.path,
            lineNumberAt(source, word.begin), element.shown.c_str(), static_cast<long long>(record + 1), what,
            showBytes(word.begin, static_cast<size_t>(word.end - word.begin), shown, sizeof shown));
}

// Fetches the next word and reports a truncated file if there is none. An empty word is how
// nextWord shows the end of the text.
bool takeWord(const PlySource& source, const PlyElement& element, int64_t record, const char** cursor, Word* word) {
    *word = nextWord(cursor, source.end);
    if (word->begin < word->end) return true;
    reportError(ErrorCode::meshRefused, "%s:%ld: PLY body ends inside element '%s', record %lld of %lld: the file is truncated "
            "or the header's counts are wrong",
            source.path, lineNumberAt(source, word->begin), element.shown.c_str(), static_cast<long long>(record + 1),
            static_cast<long long>(element.count));
    return false;
}

// reference: null, the decimals read as floats; else each read in double
// and stored relative to the first vertex's, which sets it (unless given).
LoadStatus readAsciiBody(const PlySource& source, const PlyHeader& header, VertexList* vertices,
                         TriangleList* triangles, Box* bounds, double* reference, bool given) {
    // Reads the body as a stream of words: line breaks have no meaning of their own, and a word's
    // place is known only by counting. Even values of no interest are therefore fetched one by
    // one.
    const char* cursor = source.begin + header.bodyOffset;
    const int32_t vertexCount = header.vertexCount;
    for (size_t e = 0; e < header.elements.size(); ++e) {
        const PlyElement& element = header.elements[e];
        const bool vertex = static_cast<int>(e) == header.vertexElement;
        // Records of no properties take no words: however many, they are passed at once.
        if (element.properties.empty()) continue;
        for (int64_t r = 0; r < element.count; ++r) {
            Vec3 v{0.0f, 0.0f, 0.0f};
            for (const PlyProperty& property : element.properties) {
                Word word;
                if (!takeWord(source, element, r, &cursor, &word)) return LoadStatus::failed;
                if (property.countType == PlyType::none) {
                    // The word has been taken from the text, which is all a skipped value needs;
                    // it is not checked for being a number.
                    if (property.role == Role::skipped) continue;
                    char token[kTokenCapacity];
                    const size_t length = static_cast<size_t>(word.end - word.begin);
                    float value = 0.0f;
                    NumberStatus number = NumberStatus::notANumber;
                    // The number readers take a text ending in zero, so the word is copied. One
                    // that does not fit with its zero keeps the status notANumber and is refused
                    // below.
                    if (length < sizeof token) {
                        memcpy(token, word.begin, length);
                        token[length] = '\0';
                        if (reference != nullptr && vertex) {
                            // Single values with a role are only ever x, y or z here, since the
                            // corners are always a list; so what is neither x nor y is z.
                            const int axis = property.role == Role::x ? 0 : property.role == Role::y ? 1 : 2;
                            double exact = 0.0;
                            number = readCoordinateExact(token, &exact);
                            // As in the binary body, the first vertex sets the reference before
                            // its own difference is taken, and a reference given by the caller is
                            // left alone.
                            if (number == NumberStatus::ok && r == 0 && !given) reference[axis] = nearestFloat(exact);
                            value = relativeTo(exact, reference[axis]);
                            // A number can be fine as a double and still lie too far from the
                            // reference for a float.
                            if (number == NumberStatus::ok && !isFinite(value)) number = NumberStatus::notFinite;
                        } else {
                            number = readCoordinate(token, &value);
                        }
                    }
                    if (number != NumberStatus::ok) {
                        reportWord(source, element, r, word,
                                   number == NumberStatus::notFinite ? "coordinate is beyond the range of a float:"
                                   : number == NumberStatus::tooLarge
                                       ? "coordinate has more than 2147483647 before its point:"
                                       : "coordinate is not a number:");
                        return LoadStatus::failed;
                    }
                    (property.role == Role::x ? v.x : property.role == Role::y ? v.y : v.z) = value;
                    continue;
                }
                int64_t count = 0;
                if (!readInteger(word, &count) || count < 0) {
                    reportWord(source, element, r, word, "a list's count must be a whole number, not");
                    return LoadStatus::failed;
                }
                int32_t first = 0, previous = 0;
                // An absurdly large count does no harm to memory: nothing is reserved for it, and
                // takeWord fails when the text runs out.
                for (int64_t k = 0; k < count; ++k) {
                    // Reuses word, which held the count; the count has been read out of it by now.
                    if (!takeWord(source, element, r, &cursor, &word)) return LoadStatus::failed;
                    if (property.role != Role::corners) continue;
                    int64_t index = 0;
                    if (!readInteger(word, &index)) {
                        reportWord(source, element, r, word, "vertex index is not a whole number:");
                        return LoadStatus::failed;
                    }
                    if (index < 0 || index >= vertexCount) {
                        char shown[64];
                        reportError(ErrorCode::meshRefused, "%s:%ld: PLY element '%s', record %lld: vertex index %s is out of "
                                "range (the file has %d vertices)",
                                source.path, lineNumberAt(source, word.begin), element.shown.c_str(),
                                static_cast<long long>(r + 1),
                                showBytes(word.begin, static_cast<size_t>(word.end - word.begin), shown, sizeof shown),
                                vertexCount);
                        return LoadStatus::failed;
                    }
                    const int32_t corner = static_cast<int32_t>(index);
                    if (k == 0) first = corner;
                    if (k >= 2 && !append(triangles, Triangle{first, previous, corner})) {
                        reportOutOfMemory();
                        return LoadStatus::outOfMemory;
                    }
                    previous = corner;
                }
            }
            if (vertex) {
                growBounds(bounds, v);
                if (!append(vertices, v)) {
                    reportOutOfMemory();
                    return LoadStatus::outOfMemory;
                }
            }
        }
    }
    // Anything but an empty word means that the elements' counts were too small for the body, the
    // same rule as for bytes left over in a binary one.
    const Word rest = nextWord(&cursor, source.end);
    if (rest.begin < rest.end) {
        char shown[64];
        reportError(ErrorCode::meshRefused, "%s:%ld: PLY body goes on after the header's elements: '%s'; the header's counts "
                "are wrong",
                source.path, lineNumberAt(source, rest.begin),
                showBytes(rest.begin, static_cast<size_t>(rest.end - rest.begin), shown, sizeof shown));
        return LoadStatus::failed;
    }
    return LoadStatus::ok;
}

}  // namespace

// Looks only at the start of the data and reports nothing, so it can be asked about any file. The
// header is not judged here: a true result still leaves readHeader to refuse it.
bool isPlyContent(const unsigned char* data, uint64_t size) {
    // "ply" alone on the first line, then a format line.
    if (size < 5 || memcmp(data, "ply", 3) != 0) return false;
    uint64_t p = 3;
    while (p < size && (data[p] == ' ' || data[p] == '\t')) ++p;
    // The first line may end in "\r\n"; the "\n" itself is required by the next test.
    if (p < size && data[p] == '\r') ++p;
    if (p >= size || data[p] != '\n') return false;
    ++p;
    // Comments, and a few lines of free text, may come before the format line.
    for (int lines = 0; lines < 64 && p + 7 <= size; ++lines) {
        if (memcmp(data + p, "format ", 7) == 0) return true;
        // Elements, or the end of the header, before any format line are not the layout looked
        // for.
        if (memcmp(data + p, "element", 7) == 0 || memcmp(data + p, "end_hea", 7) == 0) return false;
        while (p < size && data[p] != '\n') ++p;
        ++p;
    }
    return false;
}

// Reads the header, then hands the body to the reader of its format. On failure the message has
// already been reported and the lists must not be used: they may hold part of the mesh.
LoadStatus readPlyInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                        ModelUnit*) {
    const char* text = reinterpret_cast<const char*>(input.data);
    const PlySource source{input.path, text, text + input.size};
    PlyHeader header;
    // The header is kept in vectors and strings, whose allocation throws; here that is turned into
    // a status like any other lack of memory.
    try {
        if (!readHeader(source, &header)) return LoadStatus::failed;
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
        return LoadStatus::outOfMemory;
    }
    // Emptied before reading, because the general walks append to what is there. Room from an
    // earlier use is kept.
    vertices->elementCount = 0;
    triangles->elementCount = 0;
    // The model's units: coordinates in double, relative to the first vertex (CoordinateOrigin).
    CoordinateOrigin* origin = input.origin != nullptr && input.origin->exact ? input.origin : nullptr;
    if (header.format == PlyFormat::ascii) {
        return readAsciiBody(source, header, vertices, triangles, bounds, origin != nullptr ? origin->point : nullptr,
                             origin != nullptr && origin->given);
    }
    // header is a local variable and reading points to it, which holds because the body is read
    // before this function returns.
    BinaryReading reading{input.path, input.data, input.size, header.format == PlyFormat::bigEndian, &header,
                          input.threadCount, input.sketch, Relative{}};
    if (origin != nullptr && header.vertexElement >= 0) {
        reading.relative.point = origin->point;
        for (const PlyProperty& property : header.elements[static_cast<size_t>(header.vertexElement)].properties) {
            // Only single values that are not float32 are taken relative; floats keep the direct
            // path, wide reads included.
            const bool wide = property.type != PlyType::float32 && property.countType == PlyType::none;
            if (property.role == Role::x) reading.relative.axis[0] = wide;
            if (property.role == Role::y) reading.relative.axis[1] = wide;
            if (property.role == Role::z) reading.relative.axis[2] = wide;
        }
        // Floats are stored as they are: relative to 0 along their axes.
        reading.relative.given = origin->given;
        // With a given origin, point may hold values for all three axes. An axis stored as it is
        // has had nothing subtracted, so its point becomes 0, and adding point to the stored value
        // gives the file's coordinate on every axis.
        for (int axis = 0; axis < 3 && origin->given; ++axis) {
            if (!reading.relative.axis[axis]) origin->point[axis] = 0.0;
        }
    }
    return readBinaryBody(reading, vertices, triangles, bounds);
}
