// Reading STL, binary or ASCII, into the vertex and triangle lists. Every
// facet becomes one triangle of three new vertices in file order; nothing is
// welded, so the result is what an OBJ file of the same triangles would give.
#include <cstdio>
#include <cstring>

#include "mesh/mesh.h"
#include "platform/platform.h"
#include "platform/printable.h"

namespace {

constexpr uint64_t kBinaryHeaderBytes = 84;  // 80 bytes of text, then the uint32 count
constexpr uint64_t kBinaryFacetBytes = 50;   // normal, three vertices, uint16 attribute
// Three vertices per facet must fit the signed 32-bit vertex count.
constexpr uint64_t kMaxFacets = INT32_MAX / 3;

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline char lowerCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

uint32_t loadUint32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

float loadFloat(const unsigned char* at) {
    uint32_t bits = loadUint32(at);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

inline bool isFinite(float value) {
    return value - value == 0.0f;
}

inline void growBox(Box* box, const Vec3& v) {
    if (box->min.x > v.x) box->min.x = v.x;
    if (v.x > box->max.x) box->max.x = v.x;
    if (box->min.y > v.y) box->min.y = v.y;
    if (v.y > box->max.y) box->max.y = v.y;
    if (box->min.z > v.z) box->min.z = v.z;
    if (v.z > box->max.z) box->max.z = v.z;
}

// Appends the three corners as new vertices and the triangle on them.
bool appendFacet(const Vec3* corners, VertexList* vertices, TriangleList* triangles) {
    int32_t first = vertices->elementCount;
    for (int i = 0; i < 3; ++i) {
        if (!append(vertices, corners[i])) return false;
    }
    return append(triangles, Triangle{first, first + 1, first + 2});
}

void reportOutOfMemory() {
    fprintf(stderr, "solidcast: error: out of memory (the vertex and triangle lists)\n");
}

// "solid" as the first word, after any white space.
bool startsWithSolid(const unsigned char* data, uint64_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (p < end && isSpace(*p)) ++p;
    static const char kWord[] = "solid";
    for (int i = 0; i < 5; ++i, ++p) {
        if (p >= end || lowerCase(*p) != kWord[i]) return false;
    }
    return p == end || isSpace(*p);
}

bool binaryLengthMatches(const unsigned char* data, uint64_t size) {
    return size >= kBinaryHeaderBytes && kBinaryHeaderBytes + kBinaryFacetBytes * loadUint32(data + 80) == size;
}

// Text never holds a NUL byte; the 80-byte header and the count of a binary
// file nearly always do (a count below 2^24 has a zero high byte).
bool headerHasNul(const unsigned char* data, uint64_t size) {
    uint64_t length = size < kBinaryHeaderBytes ? size : kBinaryHeaderBytes;
    return memchr(data, 0, static_cast<size_t>(length)) != nullptr;
}

// --- ASCII ---------------------------------------------------------------------

struct AsciiSource {
    const char* path;
    const char* begin;
    const char* end;
    bool quiet;  // only trying whether the text parses
};

long lineNumberAt(const AsciiSource& source, const char* position) {
    long line = 1;
    for (const char* p = source.begin; p < position; ++p) {
        if (*p == '\n' || (*p == '\r' && (p + 1 == source.end || p[1] != '\n'))) ++line;
    }
    return line;
}

// One white-space separated word, [begin, end); empty at the end of the text.
struct Word {
    const char* begin;
    const char* end;
};

Word nextWord(const char** cursor, const char* end) {
    const char* p = *cursor;
    while (p < end && isSpace(*p)) ++p;
    Word word{p, p};
    while (p < end && !isSpace(*p)) ++p;
    word.end = p;
    *cursor = p;
    return word;
}

bool wordIs(const Word& word, const char* keyword) {
    const char* p = word.begin;
    for (; *keyword != '\0'; ++keyword, ++p) {
        if (p >= word.end || lowerCase(*p) != *keyword) return false;
    }
    return p == word.end;
}

void reportExpected(const AsciiSource& source, const Word& found, const char* expected) {
    // Once the file has shrunk under the scan, its bytes are no longer its own.
    if (source.quiet || guardedFileShrank()) return;
    long line = lineNumberAt(source, found.begin);
    if (found.begin == found.end) {
        fprintf(stderr, "solidcast: error: %s:%ld: expected %s, but the file ends here\n", source.path, line,
                expected);
        return;
    }
    const size_t length = static_cast<size_t>(found.end - found.begin);
    char shown[escapedCapacity(40)];
    escapeUnprintable(found.begin, length > 40 ? 40 : length, shown, sizeof shown);
    fprintf(stderr, "solidcast: error: %s:%ld: expected %s, found '%s%s'\n", source.path, line, expected, shown,
            length > 40 ? "..." : "");
}

// The words of one line after the keyword (a solid's name) are passed over.
void skipRestOfLine(const char** cursor, const char* end) {
    const char* p = *cursor;
    while (p < end && *p != '\n' && *p != '\r') ++p;
    *cursor = p;
}

bool expectKeyword(const AsciiSource& source, const char** cursor, const char* keyword, const char* expected) {
    Word word = nextWord(cursor, source.end);
    if (wordIs(word, keyword)) return true;
    reportExpected(source, word, expected);
    return false;
}

// A coordinate, in the same checked grammar as OBJ coordinates.
bool readNumber(const AsciiSource& source, const char** cursor, float* value) {
    Word word = nextWord(cursor, source.end);
    char token[kTokenCapacity];
    size_t length = static_cast<size_t>(word.end - word.begin);
    NumberStatus status = NumberStatus::notANumber;
    if (length > 0 && length < sizeof token) {
        memcpy(token, word.begin, length);
        token[length] = '\0';
        status = readCoordinate(token, value);
    }
    if (status == NumberStatus::ok) return true;
    if (source.quiet || guardedFileShrank()) return false;
    if (length == 0) {
        reportExpected(source, word, "a number");
        return false;
    }
    char shown[escapedCapacity(40)];
    escapeUnprintable(word.begin, length > 40 ? 40 : length, shown, sizeof shown);
    const char* what = status == NumberStatus::notFinite ? "number is beyond the range of a float"
                       : status == NumberStatus::tooLarge ? "number has more than 2147483647 before its point"
                                                          : "not a number";
    fprintf(stderr, "solidcast: error: %s:%ld: %s: '%s%s'\n", source.path, lineNumberAt(source, word.begin), what,
            shown, length > 40 ? "..." : "");
    return false;
}

// A normal's component: it is not used, so beside numbers of any size the
// spellings of not-a-number and infinity that exporters write for degenerate
// facets (nan, -nan, inf, -1.#IND and the like) are let through.
bool skipNormalComponent(const AsciiSource& source, const char** cursor) {
    const char* before = *cursor;
    Word word = nextWord(cursor, source.end);
    const char* p = word.begin;
    if (p < word.end && (*p == '-' || *p == '+')) ++p;
    bool spelled = word.end - p >= 3 && ((lowerCase(p[0]) == 'n' && lowerCase(p[1]) == 'a' && lowerCase(p[2]) == 'n') ||
                                         (lowerCase(p[0]) == 'i' && lowerCase(p[1]) == 'n' && lowerCase(p[2]) == 'f'));
    if (spelled || memchr(word.begin, '#', static_cast<size_t>(word.end - word.begin)) != nullptr) return true;
    char token[kTokenCapacity];
    size_t length = static_cast<size_t>(word.end - word.begin);
    float unused;
    if (length > 0 && length < sizeof token) {
        memcpy(token, word.begin, length);
        token[length] = '\0';
        if (readCoordinate(token, &unused) != NumberStatus::notANumber) return true;
    }
    // Read again as a coordinate for the message.
    *cursor = before;
    readNumber(source, cursor, &unused);
    return false;
}

// solid NAME { facet normal N N N outer loop vertex X Y Z (x3) endloop endfacet }
// endsolid NAME, keywords in any case, several solids one after another.
LoadStatus parseAscii(const AsciiSource& source, VertexList* vertices, TriangleList* triangles, Box* bounds) {
    const char* cursor = source.begin;
    const char* end = source.end;
    bool first = true;
    for (;;) {
        Word word = nextWord(&cursor, end);
        if (word.begin == end && !first) return LoadStatus::ok;
        if (!wordIs(word, "solid")) {
            reportExpected(source, word, first ? "'solid'" : "'solid' or the end of the file");
            return LoadStatus::failed;
        }
        first = false;
        skipRestOfLine(&cursor, end);
        for (;;) {
            word = nextWord(&cursor, end);
            if (wordIs(word, "endsolid")) {
                skipRestOfLine(&cursor, end);
                break;
            }
            if (!wordIs(word, "facet")) {
                reportExpected(source, word, "'facet' or 'endsolid'");
                return LoadStatus::failed;
            }
            // The normal is not used: the corner order gives the orientation.
            if (!expectKeyword(source, &cursor, "normal", "'normal'")) return LoadStatus::failed;
            for (int i = 0; i < 3; ++i) {
                if (!skipNormalComponent(source, &cursor)) return LoadStatus::failed;
            }
            if (!expectKeyword(source, &cursor, "outer", "'outer'")) return LoadStatus::failed;
            if (!expectKeyword(source, &cursor, "loop", "'loop'")) return LoadStatus::failed;
            Vec3 corners[3];
            for (int i = 0; i < 3; ++i) {
                if (!expectKeyword(source, &cursor, "vertex", i == 0 ? "'vertex'" : "'vertex' (a facet has three)")) {
                    return LoadStatus::failed;
                }
                if (!readNumber(source, &cursor, &corners[i].x) || !readNumber(source, &cursor, &corners[i].y) ||
                    !readNumber(source, &cursor, &corners[i].z)) {
                    return LoadStatus::failed;
                }
            }
            if (!expectKeyword(source, &cursor, "endloop", "'endloop' (a facet has three vertices)")) {
                return LoadStatus::failed;
            }
            if (!expectKeyword(source, &cursor, "endfacet", "'endfacet'")) return LoadStatus::failed;
            if (triangles->elementCount >= static_cast<int32_t>(kMaxFacets)) {
                if (!source.quiet) {
                    fprintf(stderr, "solidcast: error: %s:%ld: more than %lld facets\n", source.path,
                            lineNumberAt(source, cursor), static_cast<long long>(kMaxFacets));
                }
                return LoadStatus::failed;
            }
            for (int i = 0; i < 3; ++i) growBox(bounds, corners[i]);
            if (!appendFacet(corners, vertices, triangles)) {
                reportOutOfMemory();
                return LoadStatus::outOfMemory;
            }
        }
    }
}

// --- Binary --------------------------------------------------------------------

LoadStatus parseBinary(const char* path, const unsigned char* data, uint64_t size, VertexList* vertices,
                       TriangleList* triangles, Box* bounds) {
    if (size < kBinaryHeaderBytes) {
        fprintf(stderr, "solidcast: error: %s: truncated binary STL: %llu bytes, less than its 84-byte header\n",
                path, static_cast<unsigned long long>(size));
        return LoadStatus::failed;
    }
    uint64_t count = loadUint32(data + 80);
    uint64_t expected = kBinaryHeaderBytes + kBinaryFacetBytes * count;
    if (expected != size) {
        fprintf(stderr,
                "solidcast: error: %s: binary STL of %llu bytes, but its header announces %llu triangles, "
                "which take %llu bytes: %s\n",
                path, static_cast<unsigned long long>(size), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(expected),
                size < expected ? "the file is truncated or the count is wrong" : "the count is wrong");
        return LoadStatus::failed;
    }
    if (count > kMaxFacets) {
        fprintf(stderr, "solidcast: error: %s: %llu triangles, more than the %lld that fit the vertex list\n", path,
                static_cast<unsigned long long>(count), static_cast<long long>(kMaxFacets));
        return LoadStatus::failed;
    }
    int32_t facets = static_cast<int32_t>(count);
    if ((vertices->capacity < 3 * facets && !setCapacity(vertices, 3 * facets, true)) ||
        (triangles->capacity < facets && !setCapacity(triangles, facets, true))) {
        reportOutOfMemory();
        return LoadStatus::outOfMemory;
    }
    const unsigned char* facet = data + kBinaryHeaderBytes;
    for (int32_t t = 0; t < facets; ++t, facet += kBinaryFacetBytes) {
        // Bytes 0-11 hold the normal, unused; 48-49 the attribute word.
        Vec3 corners[3];
        for (int i = 0; i < 3; ++i) {
            const unsigned char* at = facet + 12 + 12 * i;
            corners[i] = Vec3{loadFloat(at), loadFloat(at + 4), loadFloat(at + 8)};
            if (!isFinite(corners[i].x) || !isFinite(corners[i].y) || !isFinite(corners[i].z)) {
                if (guardedFileShrank()) return LoadStatus::failed;
                fprintf(stderr,
                        "solidcast: error: %s: triangle %d (byte %llu): vertex %d has a coordinate that is not a "
                        "finite number\n",
                        path, t + 1, static_cast<unsigned long long>(at - data), i + 1);
                return LoadStatus::failed;
            }
        }
        for (int i = 0; i < 3; ++i) growBox(bounds, corners[i]);
        if (!appendFacet(corners, vertices, triangles)) {
            reportOutOfMemory();
            return LoadStatus::outOfMemory;
        }
    }
    return LoadStatus::ok;
}

}  // namespace

bool isStlContent(const unsigned char* data, uint64_t size) {
    return startsWithSolid(data, size) || binaryLengthMatches(data, size) || headerHasNul(data, size);
}

LoadStatus readStlContent(const char* path, const unsigned char* data, uint64_t size, VertexList* vertices,
                          TriangleList* triangles, Box* bounds) {
    const char* text = reinterpret_cast<const char*>(data);
    AsciiSource source{path, text, text + size, false};
    if (startsWithSolid(data, size) && !headerHasNul(data, size)) {
        if (!binaryLengthMatches(data, size)) return parseAscii(source, vertices, triangles, bounds);
        // Binary files often start with "solid" too; the length fits a binary
        // file, so the text is taken as ASCII only when all of it parses.
        source.quiet = true;
        Box box = *bounds;
        LoadStatus status = parseAscii(source, vertices, triangles, &box);
        if (status != LoadStatus::failed) {
            *bounds = box;
            return status;
        }
        vertices->elementCount = 0;
        triangles->elementCount = 0;
    }
    return parseBinary(path, data, size, vertices, triangles, bounds);
}
