// Reading an OBJ file into the vertex and triangle lists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "mesh/mesh.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kInitialVertexCapacity = 1000000;
constexpr int32_t kInitialTriangleCapacity = 2000000;

inline bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

inline bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// Where the scan stands, for messages that name the line at fault.
struct ObjSource {
    const char* path;
    const char* begin;
    const char* end;
};

// Line numbers are worked out only when a message needs one, so the scan
// never counts lines. CR LF, LF and a lone CR each end a line.
long lineNumberAt(const ObjSource& source, const char* position) {
    long line = 1;
    for (const char* p = source.begin; p < position; ++p) {
        if (*p == '\n' || (*p == '\r' && (p + 1 == source.end || p[1] != '\n'))) ++line;
    }
    return line;
}

// A token that holds a NUL byte is shown as written, unprintable bytes as
// \xNN, so the message points at what is really in the file.
void reportAt(const ObjSource& source, const char* position, const char* what, const char* token,
              bool cut) {
    const char* tokenEnd = position;
    while (tokenEnd < source.end && *tokenEnd != ' ' && *tokenEnd != '\t' && !isLineEnd(*tokenEnd) &&
           *tokenEnd != '/') {
        ++tokenEnd;
    }
    if (cut && memchr(position, '\0', static_cast<size_t>(tokenEnd - position)) != nullptr) {
        char shown[4 * 39 + 1];
        int length = 0;
        for (const char* p = position; p < tokenEnd && p < position + 39; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c >= 32 && c < 127) {
                shown[length++] = static_cast<char>(c);
            } else {
                length += snprintf(shown + length, 5, "\\x%02X", c);
            }
        }
        shown[length] = '\0';
        fprintf(stderr, "solidcast: error: %s:%ld: %s '%s%s' (it holds a NUL byte)\n", source.path,
                lineNumberAt(source, position), what, shown, tokenEnd - position > 39 ? "..." : "");
        return;
    }
    fprintf(stderr, "solidcast: error: %s:%ld: %s '%s%s'\n", source.path, lineNumberAt(source, position),
            what, token, cut ? "..." : "");
}

void reportIndexOutOfRange(const ObjSource& source, const char* position, const char* token,
                           int32_t vertexCount) {
    fprintf(stderr, "solidcast: error: %s:%ld: face index %s is out of range (the file has %d vertices)\n",
            source.path, lineNumberAt(source, position), token, vertexCount);
}

void reportOutOfMemory(const char* what) {
    fprintf(stderr, "solidcast: error: out of memory (%s)\n", what);
}

// Skips blanks and tabs; true when the line has ended there.
inline const char* skipBlanks(const char* cursor, const char* end) {
    while (cursor < end && isBlank(*cursor)) ++cursor;
    return cursor;
}

inline bool atLineEnd(const char* cursor, const char* end) {
    return cursor >= end || isLineEnd(*cursor);
}

inline const char* skipLine(const char* cursor, const char* end) {
    while (cursor < end && !isLineEnd(*cursor)) ++cursor;
    return cursor;
}

inline void growBox(Box* box, float value, float Vec3::*axis) {
    if (box->min.*axis > value) box->min.*axis = value;
    if (value > box->max.*axis) box->max.*axis = value;
}

// The box before any vertex: empty, so that the first vertex sets both
// corners. Starting at the customary +-1e30 gives the same box for every
// model inside +-1e30, but beyond it a corner would stay at 1e30 and a single
// far vertex would seem to have an extent. A model without vertices still
// ends with the customary box (boxOfNoVertices).
inline void clearBounds(Box* box) {
    const float inf = std::numeric_limits<float>::infinity();
    box->min = Vec3{inf, inf, inf};
    box->max = Vec3{-inf, -inf, -inf};
}

inline void boxOfNoVertices(Box* box) {
    box->min = Vec3{1e30f, 1e30f, 1e30f};
    box->max = Vec3{-1e30f, -1e30f, -1e30f};
}

// The largest positive index seen, checked against the vertex count once the
// whole file is read, since a face may name a vertex that comes later.
struct IndexWatch {
    int32_t largest = 0;  // 1-based
    const char* largestAt = nullptr;
};

enum class ScanResult { ok, refused, outOfMemory };

ScanResult scanObjText(const ObjSource& source, VertexList* vertices, TriangleList* triangles,
                       Box* bounds) {
    char token[kTokenCapacity];
    bool cut = false;
    IndexWatch watch;
    const char* cursor = source.begin;
    const char* end = source.end;
    while (cursor < end) {
        cursor = nextToken(cursor, end, token, &cut);
        // A cut token is never a keyword, whatever its first bytes.
        if (!cut && token[0] == 'v' && token[1] == '\0') {
            float xyz[3];
            for (int axis = 0; axis < 3; ++axis) {
                cursor = skipBlanks(cursor, end);
                if (atLineEnd(cursor, end)) {
                    fprintf(stderr, "solidcast: error: %s:%ld: a vertex needs three coordinates\n",
                            source.path, lineNumberAt(source, cursor));
                    return ScanResult::refused;
                }
                const char* at = cursor;
                cursor = nextToken(cursor, end, token, &cut);
                NumberStatus status = cut ? NumberStatus::notANumber : readCoordinate(token, &xyz[axis]);
                if (status == NumberStatus::notANumber) {
                    reportAt(source, at, "coordinate is not a number:", token, cut);
                    return ScanResult::refused;
                }
                if (status == NumberStatus::tooLarge) {
                    reportAt(source, at, "coordinate has more than 2147483647 before its point:", token, false);
                    return ScanResult::refused;
                }
                if (status == NumberStatus::notFinite) {
                    reportAt(source, at, "coordinate is beyond the range of a float:", token, false);
                    return ScanResult::refused;
                }
            }
            growBox(bounds, xyz[0], &Vec3::x);
            growBox(bounds, xyz[1], &Vec3::y);
            growBox(bounds, xyz[2], &Vec3::z);
            if (!append(vertices, Vec3{xyz[0], xyz[1], xyz[2]})) {
                reportOutOfMemory("the vertex list");
                return ScanResult::outOfMemory;
            }
            // A fourth coordinate or vertex colours are not used.
            cursor = skipLine(cursor, end);
        } else if (!cut && token[0] == 'f' && token[1] == '\0') {
            // The face is fanned from its first corner as it is read, so any
            // number of corners fits.
            int32_t first = 0, previous = 0;
            int corners = 0;
            for (;;) {
                cursor = skipBlanks(cursor, end);
                if (atLineEnd(cursor, end)) break;
                if (*cursor == '#') {
                    cursor = skipLine(cursor, end);
                    break;
                }
                const char* at = cursor;
                cursor = nextToken(cursor, end, token, &cut);
                int32_t index = 0;
                IndexStatus status = cut ? IndexStatus::notANumber
                                         : readFaceIndex(token, vertices->elementCount, &index);
                if (status == IndexStatus::notANumber) {
                    reportAt(source, at, "face index is not a number:", token, cut);
                    return ScanResult::refused;
                }
                if (status != IndexStatus::ok) {
                    // The message names the file's vertex count, known at the end.
                    int32_t total = vertices->elementCount;
                    while (cursor < end) {
                        cursor = nextToken(cursor, end, token, &cut);
                        if (!cut && token[0] == 'v' && token[1] == '\0') ++total;
                        cursor = skipLine(cursor, end);
                    }
                    char text[kTokenCapacity];
                    nextToken(at, end, text);
                    reportIndexOutOfRange(source, at, text, total);
                    return ScanResult::refused;
                }
                if (index + 1 > watch.largest) {
                    watch.largest = index + 1;
                    watch.largestAt = at;
                }
                if (corners == 0) {
                    first = index;
                } else if (corners >= 2) {
                    if (!append(triangles, Triangle{first, previous, index})) {
                        reportOutOfMemory("the triangle list");
                        return ScanResult::outOfMemory;
                    }
                }
                previous = index;
                ++corners;
            }
        } else {
            cursor = skipLine(cursor, end);
        }
    }
    if (watch.largest > vertices->elementCount) {
        char text[kTokenCapacity];
        nextToken(watch.largestAt, end, text);
        reportIndexOutOfRange(source, watch.largestAt, text, vertices->elementCount);
        return ScanResult::refused;
    }
    return ScanResult::ok;
}

}  // namespace

template <typename Record>
bool setCapacity(GrowableArray<Record>* array, int32_t n) {
    Record* room = static_cast<Record*>(malloc(static_cast<size_t>(n) * sizeof(Record)));
    if (room == nullptr) return false;
    if (array->elementCount > 0) {
        memcpy(room, array->elements, static_cast<size_t>(array->elementCount) * sizeof(Record));
    }
    free(array->elements);
    array->elements = room;
    array->capacity = n;
    return true;
}

template <typename Record>
bool append(GrowableArray<Record>* array, const Record& record) {
    if (array->elementCount >= array->capacity) {
        // Doubling stops where the signed count would overflow.
        if (array->capacity > INT32_MAX / 2) return false;
        if (!setCapacity(array, array->capacity == 0 ? 1 : array->capacity * 2)) return false;
    }
    array->elements[array->elementCount++] = record;
    return true;
}

template <typename Record>
void freeArray(GrowableArray<Record>* array) {
    free(array->elements);
    *array = GrowableArray<Record>{};
}

template bool setCapacity(VertexList*, int32_t);
template bool setCapacity(TriangleList*, int32_t);
template bool append(VertexList*, const Vec3&);
template bool append(TriangleList*, const Triangle&);
template void freeArray(VertexList*);
template void freeArray(TriangleList*);

LoadStatus readObjText(const char* name, const char* text, const char* end, VertexList* vertices,
                       TriangleList* triangles, Box* bounds) {
    clearBounds(bounds);
    ObjSource source{name, text, end};
    ScanResult scan = scanObjText(source, vertices, triangles, bounds);
    if (scan == ScanResult::ok) return LoadStatus::ok;
    // Nothing half-read goes further.
    vertices->elementCount = 0;
    triangles->elementCount = 0;
    return scan == ScanResult::outOfMemory ? LoadStatus::outOfMemory : LoadStatus::failed;
}

LoadStatus readMeshContent(const char* path, const unsigned char* data, uint64_t size, VertexList* vertices,
                           TriangleList* triangles, Box* bounds) {
    LoadStatus status;
    if (isStlContent(data, size)) {
        clearBounds(bounds);
        status = readStlContent(path, data, size, vertices, triangles, bounds);
    } else {
        const char* text = reinterpret_cast<const char*>(data);
        status = readObjText(path, text, text + size, vertices, triangles, bounds);
    }
    if (status != LoadStatus::ok) {
        // Nothing half-read goes further.
        vertices->elementCount = 0;
        triangles->elementCount = 0;
        return status;
    }
    if (vertices->elementCount == 0) boxOfNoVertices(bounds);
    warnIfNotClosed(path, *vertices, *triangles);
    return LoadStatus::ok;
}

LoadStatus readObjFile(const char* path, VertexList* vertices, TriangleList* triangles, Box* bounds,
                       double* phaseStart) {
    *phaseStart = secondsNow();
    boxOfNoVertices(bounds);
    if (!setCapacity(vertices, kInitialVertexCapacity) || !setCapacity(triangles, kInitialTriangleCapacity)) {
        reportOutOfMemory("reserving the vertex and triangle lists");
        return LoadStatus::outOfMemory;
    }
    MappedFile file;
    if (mapFileForReading(path, &file) != MapError::none) {
        printf("ERROR: Failed to open file %s\n", path);
        return LoadStatus::failed;
    }
    LoadStatus status = readMeshContent(path, file.data, file.size, vertices, triangles, bounds);
    uint64_t fileSize = file.size;
    unmapFile(&file);
    if (status != LoadStatus::ok) return status;
    double now = secondsNow();
    printf("time to load obj file = %fs\n", now - *phaseStart);
    printf("file size = %lld kb\n", static_cast<long long>(fileSize / 1024));
    printf("%d triangles and %d vertices in model\n", triangles->elementCount, vertices->elementCount);
    *phaseStart = now;
    return LoadStatus::ok;
}
