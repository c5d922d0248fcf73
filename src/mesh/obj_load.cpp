// SPDX-License-Identifier: Apache-2.0
// The OBJ reader: the scan of OBJ text into the vertex and triangle lists,
// in pieces on every thread, and the lists' own growth (inlined into it).
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "mesh/edge_sketch.h"
#include "mesh/mesh.h"
#include "mesh/text_scan.h"
#include "platform/parallel.h"
#include "platform/platform.h"
#include "platform/printable.h"

namespace {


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
    // A piece of a larger text scanned on its own: it says nothing, and
    // anything that needs the whole text (relative indices, the final range
    // check, a message) makes it give up, leaving it to the whole scan.
    bool piece = false;
    // The text is a file mapping: pages scanned can be dropped, and are read
    // from the file again if the whole scan needs them.
    bool mapped = false;
    int32_t threadCount = 1;  // for the pieces
    // Exact coordinates (CoordinateOrigin): each read in double and stored
    // relative to this point; null: the scan's own floats.
    const double* reference = nullptr;
};

long lineNumberAt(const ObjSource& source, const char* position) {
    return lineNumberIn(source.begin, source.end, position);
}

// The token is shown as it stands in the file, every byte outside printable
// ASCII as \xHH (escapeUnprintable), so the message points at what is really
// there and never acts on the terminal.
void reportAt(const ObjSource& source, const char* position, const char* what, const char*, bool cut) {
    // Once the file has shrunk under the scan, its bytes are no longer its own.
    if (source.piece || guardedFileShrank()) return;
    const char* tokenEnd = position;
    while (tokenEnd < source.end && *tokenEnd != ' ' && *tokenEnd != '\t' && !isLineEnd(*tokenEnd) &&
           *tokenEnd != '/') {
        ++tokenEnd;
    }
    const size_t tokenLength = static_cast<size_t>(tokenEnd - position);
    const bool holdsNul = cut && memchr(position, '\0', tokenLength) != nullptr;
    // As much as the token held: its first kTokenCapacity - 1 bytes, or 39
    // of one with a NUL inside.
    const size_t limit = holdsNul ? 39 : static_cast<size_t>(kTokenCapacity - 1);
    char shown[escapedCapacity(kTokenCapacity)];
    const size_t showing = escapeUnprintable(position, tokenLength < limit ? tokenLength : limit, shown, sizeof shown);
    reportError(ErrorCode::meshRefused, "%s:%ld: %s '%s%s'%s", source.path, lineNumberAt(source, position), what,
            shown, showing < tokenLength ? "..." : "", holdsNul ? " (it holds a NUL byte)" : "");
}

void reportIndexOutOfRange(const ObjSource& source, const char* position, const char* token,
                           int32_t vertexCount) {
    if (source.piece || guardedFileShrank()) return;
    char shown[escapedCapacity(kTokenCapacity)];
    escapeUnprintable(token, strlen(token), shown, sizeof shown);
    reportError(ErrorCode::meshRefused, "%s:%ld: face index %s is out of range (the file has %d vertices)",
            source.path, lineNumberAt(source, position), shown, vertexCount);
}

void reportOutOfMemory(const char* what) {
    reportError(ErrorCode::outOfMemory, "out of memory (%s)", what);
}

// Skips blanks and tabs; true when the line has ended there.
inline const char* skipBlanks(const char* cursor, const char* end) {
    while (cursor < end && isBlank(*cursor)) ++cursor;
    return cursor;
}

inline bool isSeparatorByte(char c) {
    return isBlank(c) || isLineEnd(c);
}

inline bool atLineEnd(const char* cursor, const char* end) {
    return cursor >= end || isLineEnd(*cursor);
}

inline const char* skipLine(const char* cursor, const char* end) {
    return findLineEnd(cursor, end);
}

inline void growBox(Box* box, float value, float Vec3::*axis) {
    if (box->min.*axis > value) box->min.*axis = value;
    if (value > box->max.*axis) box->max.*axis = value;
}

// The largest positive index seen, checked against the vertex count once the
// whole file is read, since a face may name a vertex that comes later.
struct IndexWatch {
    int32_t largest = 0;  // 1-based
    const char* largestAt = nullptr;
};

enum class ScanResult { ok, refused, outOfMemory };

// The first vertex statement's coordinates in double, read as the scan
// reads them, each rounded to float; left as they are (0) when no vertex
// reads whole.
void firstVertexOf(const char* cursor, const char* end, double point[3]) {
    char token[kTokenCapacity];
    bool cut = false;
    while (cursor < end) {
        cursor = nextToken(cursor, end, token, &cut);
        if (!cut && token[0] == 'v' && token[1] == '\0') {
            double xyz[3];
            int axis = 0;
            for (; axis < 3; ++axis) {
                cursor = skipBlanks(cursor, end);
                if (atLineEnd(cursor, end)) break;
                cursor = nextToken(cursor, end, token, &cut);
                if (cut || readCoordinateExact(token, &xyz[axis]) != NumberStatus::ok) break;
            }
            if (axis == 3) {
                for (int i = 0; i < 3; ++i) point[i] = nearestFloat(xyz[i]);
            }
            return;
        }
        cursor = skipLine(cursor, end);
    }
}

// scanObjText on lists and a box of the caller's thread alone.
ScanResult scanObjTextHere(const ObjSource& source, VertexList* vertices, TriangleList* triangles,
                           Box* bounds, int32_t* largestIndex) {
    char token[kTokenCapacity];
    bool cut = false;
    IndexWatch watch;
    const char* cursor = source.begin;
    const char* end = source.end;
    while (cursor < end) {
        while (cursor < end && isSeparatorByte(*cursor)) ++cursor;
        if (cursor < end && *cursor == 'v' && source.reference == nullptr) {
            Vec3 vertex;
            const char* next = readPlainVertexLine(cursor, end, &vertex);
            if (next != nullptr) {
                growBox(bounds, vertex.x, &Vec3::x);
                growBox(bounds, vertex.y, &Vec3::y);
                growBox(bounds, vertex.z, &Vec3::z);
                if (!append(vertices, vertex)) {
                    if (!source.piece) reportOutOfMemory("the vertex list");
                    return ScanResult::outOfMemory;
                }
                cursor = next;
                continue;
            }
        } else if (cursor < end && *cursor == 'f') {
            PlainFace face;
            const char* next = readPlainFaceLine(cursor, end, &face);
            if (next != nullptr) {
                const bool larger = face.largest > watch.largest;
                watch.largestAt = larger ? face.largestAt : watch.largestAt;
                watch.largest = larger ? face.largest : watch.largest;
                for (int i = 2; i < face.corners; ++i) {
                    if (!append(triangles, Triangle{face.index[0], face.index[i - 1], face.index[i]})) {
                        if (!source.piece) reportOutOfMemory("the triangle list");
                        return ScanResult::outOfMemory;
                    }
                }
                cursor = next;
                continue;
            }
        }
        cursor = nextToken(cursor, end, token, &cut);
        // A cut token is never a keyword, whatever its first bytes.
        if (!cut && token[0] == 'v' && token[1] == '\0') {
            float xyz[3];
            for (int axis = 0; axis < 3; ++axis) {
                cursor = skipBlanks(cursor, end);
                if (atLineEnd(cursor, end)) {
                    if (source.piece) return ScanResult::refused;
                    if (!guardedFileShrank()) {
                        reportError(ErrorCode::meshRefused, "%s:%ld: a vertex needs three coordinates",
                                source.path, lineNumberAt(source, cursor));
                    }
                    return ScanResult::refused;
                }
                const char* at = cursor;
                cursor = nextToken(cursor, end, token, &cut);
                NumberStatus status = NumberStatus::notANumber;
                if (!cut && source.reference != nullptr) {
                    double exact = 0.0;
                    status = readCoordinateExact(token, &exact);
                    xyz[axis] = static_cast<float>(exact - source.reference[axis]);
                    if (status == NumberStatus::ok && !std::isfinite(xyz[axis])) status = NumberStatus::notFinite;
                } else if (!cut) {
                    status = readCoordinate(token, &xyz[axis]);
                }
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
                if (!source.piece) reportOutOfMemory("the vertex list");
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
                if (source.piece && token[0] == '-') return ScanResult::refused;
                int32_t index = 0;
                IndexStatus status = cut ? IndexStatus::notANumber
                                         : readFaceIndex(token, vertices->elementCount, &index);
                if (status == IndexStatus::notANumber) {
                    reportAt(source, at, "face index is not a number:", token, cut);
                    return ScanResult::refused;
                }
                if (status != IndexStatus::ok) {
                    if (source.piece) return ScanResult::refused;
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
                        if (!source.piece) reportOutOfMemory("the triangle list");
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
    if (largestIndex != nullptr) *largestIndex = watch.largest;
    if (!source.piece && watch.largest > vertices->elementCount) {
        char text[kTokenCapacity];
        nextToken(watch.largestAt, end, text);
        reportIndexOutOfRange(source, watch.largestAt, text, vertices->elementCount);
        return ScanResult::refused;
    }
    return ScanResult::ok;
}

// Scans the text into the lists. *largestIndex (when given) receives the
// largest 1-based index of any face. The lists and the box are worked on in
// copies on the stack: those of threads scanning side by side lie next to
// each other, and a count written on every line must not share a cache line
// with another thread's.
ScanResult scanObjText(const ObjSource& source, VertexList* vertices, TriangleList* triangles,
                       Box* bounds, int32_t* largestIndex = nullptr) {
    VertexList ownVertices = *vertices;
    TriangleList ownTriangles = *triangles;
    Box ownBounds = *bounds;
    const ScanResult result = scanObjTextHere(source, &ownVertices, &ownTriangles, &ownBounds, largestIndex);
    *vertices = ownVertices;
    *triangles = ownTriangles;
    *bounds = ownBounds;
    return result;
}

// Below this a piece costs more than it saves.
constexpr uint64_t kPiecesFromBytes = 1u << 18;

// One piece of the text and what scanning it gave.
struct ScanPiece {
    ObjSource source;
    int32_t arena = 0;  // which thread's lists hold its records, and where
    int32_t vertexBegin = 0, vertexEnd = 0, triangleBegin = 0, triangleEnd = 0;
    Box bounds;  // cleared before the scan, as the whole scan's
    int32_t largestIndex = 0;
    ScanResult result = ScanResult::refused;
    int64_t firstVertex = 0, firstTriangle = 0;  // where its records go in the joined lists
};

// The records of the pieces one thread scanned, one piece after another, in
// lists of its own, filled from end to end and so worth huge pages. Each on
// cache lines of its own: the counts are written on every line.
struct alignas(64) ScanArena {
    VertexList vertices;
    TriangleList triangles;
};

// Vertex lines cost more than face lines, so there are several pieces per
// thread, taken in turn as threads come free.
constexpr uint64_t kPiecesPerThread = 8;

// The start of the line after the first LF at or after nominal (the text's
// end when there is none): where a piece that nominally starts there starts.
inline const char* lineStartFrom(const char* nominal, const char* end) {
    const void* lineFeed = memchr(nominal, '\n', static_cast<size_t>(end - nominal));
    return lineFeed == nullptr ? end : static_cast<const char*>(lineFeed) + 1;
}

void scanPieces(std::vector<ScanPiece>* pieces, std::atomic<size_t>* next, const char* textEnd, ScanArena* arena,
                int32_t arenaIndex) {
    for (;;) {
        size_t i = next->fetch_add(1);
        if (i >= pieces->size()) return;
        ScanPiece* piece = &(*pieces)[i];
        // Cut right after line feeds: the same cut whichever piece makes it.
        if (i > 0) piece->source.begin = lineStartFrom(piece->source.begin, textEnd);
        if (i + 1 < pieces->size()) piece->source.end = lineStartFrom(piece->source.end, textEnd);
        if (piece->source.begin > piece->source.end) piece->source.begin = piece->source.end;
        piece->arena = arenaIndex;
        piece->vertexBegin = arena->vertices.elementCount;
        piece->triangleBegin = arena->triangles.elementCount;
        piece->result = scanObjText(piece->source, &arena->vertices, &arena->triangles, &piece->bounds,
                                    &piece->largestIndex);
        piece->vertexEnd = arena->vertices.elementCount;
        piece->triangleEnd = arena->triangles.elementCount;
        // The piece's text is not read again (unless the whole scan has to
        // run, which maps it back in), so it need not stay in memory.
        if (piece->source.mapped) {
            releaseMappedPages(const_cast<char*>(piece->source.begin),
                               static_cast<size_t>(piece->source.end - piece->source.begin));
        }
    }
}

template <typename Record>
void copyRecords(const GrowableArray<Record>& from, int32_t begin, int32_t end, GrowableArray<Record>* to,
                 int64_t at) {
    // Copied records are not read again, so their memory goes as soon as
    // they are copied, a huge page at a time: the joined lists grow while
    // the threads' lists shrink, and the two are never both whole.
    constexpr uintptr_t kStep = uintptr_t{2} << 20;
    const char* source = reinterpret_cast<const char*>(from.elements + begin);
    const char* sourceEnd = reinterpret_cast<const char*>(from.elements + end);
    char* target = reinterpret_cast<char*>(to->elements + at);
    while (source < sourceEnd) {
        const uintptr_t nextStep = (reinterpret_cast<uintptr_t>(source) | (kStep - 1)) + 1;
        const char* stop = std::min(sourceEnd, reinterpret_cast<const char*>(nextStep));
        const size_t bytes = static_cast<size_t>(stop - source);
        memcpy(target, source, bytes);
        releaseMappedPages(const_cast<char*>(source), bytes);
        source = stop;
        target += bytes;
    }
}

// Copies pieces, taken in turn, to their places in the joined lists.
void copyPieces(std::vector<ScanPiece>* pieces, std::atomic<size_t>* next, std::vector<ScanArena>* arenas,
                VertexList* vertices, TriangleList* triangles) {
    for (;;) {
        size_t i = next->fetch_add(1);
        if (i >= pieces->size()) return;
        const ScanPiece& piece = (*pieces)[i];
        const ScanArena& arena = (*arenas)[static_cast<size_t>(piece.arena)];
        copyRecords(arena.vertices, piece.vertexBegin, piece.vertexEnd, vertices, piece.firstVertex);
        copyRecords(arena.triangles, piece.triangleBegin, piece.triangleEnd, triangles, piece.firstTriangle);
    }
}

void freeArenas(std::vector<ScanArena>* arenas) {
    for (ScanArena& arena : *arenas) {
        freeArray(&arena.vertices);
        freeArray(&arena.triangles);
    }
}

// Room for the joined records. They are written whole at once, so big lists
// get room of their own in huge pages, in place of the first reservation.
template <typename Record>
bool reserveJoined(GrowableArray<Record>* list, int64_t total) {
    const bool big = static_cast<uint64_t>(total) * sizeof(Record) >= (uint64_t{2} << 20);
    if (!big && total <= list->capacity) return true;
    return setCapacity(list, static_cast<int32_t>(total), big);
}

inline void takeSmaller(float* kept, float value) {
    if (*kept > value) *kept = value;
}

inline void takeLarger(float* kept, float value) {
    if (value > *kept) *kept = value;
}

// Scans the text in pieces on threadCount threads, cut right after line
// feeds: no statement reaches over a line feed, so each piece reads as it
// would within the whole. The lists are joined in order, and the box is
// joined by the same tests that the whole scan makes (it keeps the first
// of equal values, as the whole scan does). False, with nothing reported
// and the lists and box as they were, when a piece met anything that needs
// the whole text: then the whole scan runs and has the last word. On one
// thread too, the pieces let go of the text as they go.
bool scanInPieces(const ObjSource& source, VertexList* vertices, TriangleList* triangles, Box* bounds) {
    if (vertices->elementCount != 0 || triangles->elementCount != 0) return false;
    const uint64_t size = static_cast<uint64_t>(source.end - source.begin);
    uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(source.threadCount) * kPiecesPerThread, size / kPiecesFromBytes);
    if (count < 2) return false;
    const size_t threadsWanted = static_cast<size_t>(std::min<uint64_t>(count, static_cast<uint64_t>(source.threadCount)));
    // Without room for the pieces' records the whole scan does the work.
    std::vector<ScanPiece> pieces;
    std::vector<ScanArena> arenas;
    try {
        pieces.resize(count);
        arenas.resize(threadsWanted);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Equal stretches of bytes for now; each scanning thread moves the ends
    // of its piece to line starts, so that the file is touched only where it
    // is scanned (finding all the ends up front would map pages all over it).
    for (uint64_t i = 0; i < count; ++i) {
        const char* begin = source.begin + size / count * i;
        const char* end = i + 1 < count ? source.begin + size / count * (i + 1) : source.end;
        pieces[i].source = ObjSource{source.path, begin, end, true, source.mapped, source.threadCount, source.reference};
        clearBounds(&pieces[i].bounds);
    }
    // Room for a thread's share at the usual line lengths up front (untouched
    // room costs nothing), so that the lists seldom grow.
    const int32_t room = static_cast<int32_t>(std::min<uint64_t>(size / threadsWanted / 16 + 16, INT32_MAX / 2));
    for (ScanArena& arena : arenas) {
        if (!setCapacity(&arena.vertices, room, true) || !setCapacity(&arena.triangles, room, true)) {
            freeArenas(&arenas);
            return false;
        }
    }
    std::atomic<size_t> next{0};
    parallelRuns(static_cast<int32_t>(threadsWanted), [&](int32_t worker) {
        scanPieces(&pieces, &next, source.end, &arenas[static_cast<size_t>(worker)], worker);
    });

    bool ok = true;
    int64_t vertexTotal = 0, triangleTotal = 0;
    int32_t largestIndex = 0;
    for (ScanPiece& piece : pieces) {
        ok = ok && piece.result == ScanResult::ok;
        piece.firstVertex = vertexTotal;
        piece.firstTriangle = triangleTotal;
        vertexTotal += piece.vertexEnd - piece.vertexBegin;
        triangleTotal += piece.triangleEnd - piece.triangleBegin;
        largestIndex = std::max(largestIndex, piece.largestIndex);
    }
    ok = ok && vertexTotal <= INT32_MAX && triangleTotal <= INT32_MAX && largestIndex <= vertexTotal;
    ok = ok && reserveJoined(vertices, vertexTotal) && reserveJoined(triangles, triangleTotal);
    if (!ok) {
        freeArenas(&arenas);
        return false;
    }
    for (const ScanPiece& piece : pieces) {
        takeSmaller(&bounds->min.x, piece.bounds.min.x);
        takeSmaller(&bounds->min.y, piece.bounds.min.y);
        takeSmaller(&bounds->min.z, piece.bounds.min.z);
        takeLarger(&bounds->max.x, piece.bounds.max.x);
        takeLarger(&bounds->max.y, piece.bounds.max.y);
        takeLarger(&bounds->max.z, piece.bounds.max.z);
    }
    next = 0;
    parallelRuns(static_cast<int32_t>(threadsWanted),
                 [&](int32_t) { copyPieces(&pieces, &next, &arenas, vertices, triangles); });
    freeArenas(&arenas);
    vertices->elementCount = static_cast<int32_t>(vertexTotal);
    triangles->elementCount = static_cast<int32_t>(triangleTotal);
    return true;
}

}  // namespace

template <typename Record>
bool setCapacity(GrowableArray<Record>* array, int32_t n, bool filledSoon) {
    const size_t bytes = static_cast<size_t>(n) * sizeof(Record);
    Record* room = static_cast<Record*>(filledSoon ? allocateLarge(bytes) : malloc(bytes));
    if (room == nullptr) return false;
    if (array->elementCount > 0) {
        memcpy(room, array->elements, static_cast<size_t>(array->elementCount) * sizeof(Record));
    }
    free(array->elements);
    array->elements = room;
    array->capacity = n;
    return true;
}

// Out of line, so that append stays small enough to inline into the scan.
template <typename Record>
__attribute__((noinline)) bool doubleCapacity(GrowableArray<Record>* array) {
    // Doubling stops where the signed count would overflow.
    if (array->capacity > INT32_MAX / 2) return false;
    // A list that doubles is filled as it grows.
    return setCapacity(array, array->capacity == 0 ? 1 : array->capacity * 2, true);
}

template <typename Record>
bool append(GrowableArray<Record>* array, const Record& record) {
    if (array->elementCount >= array->capacity && !doubleCapacity(array)) return false;
    array->elements[array->elementCount++] = record;
    return true;
}

template <typename Record>
void freeArray(GrowableArray<Record>* array) {
    free(array->elements);
    *array = GrowableArray<Record>{};
}

template bool setCapacity(VertexList*, int32_t, bool);
template bool setCapacity(TriangleList*, int32_t, bool);
template bool append(VertexList*, const Vec3&);
template bool append(TriangleList*, const Triangle&);
template void freeArray(VertexList*);
template void freeArray(TriangleList*);

LoadStatus readObjText(int32_t threadCount, const char* name, const char* text, const char* end, VertexList* vertices,
                       TriangleList* triangles, Box* bounds, bool mapped, CoordinateOrigin* origin) {
    clearBounds(bounds);
    ObjSource source{name, text, end, false, mapped, threadCount};
    if (origin != nullptr && origin->exact) {
        // Known before the pieces are scanned, each on its own.
        if (!origin->given) firstVertexOf(text, end, origin->point);
        source.reference = origin->point;
    }
    if (scanInPieces(source, vertices, triangles, bounds)) return LoadStatus::ok;
    ScanResult scan = scanObjText(source, vertices, triangles, bounds);
    if (scan == ScanResult::ok) return LoadStatus::ok;
    // Nothing half-read goes further.
    vertices->elementCount = 0;
    triangles->elementCount = 0;
    return scan == ScanResult::outOfMemory ? LoadStatus::outOfMemory : LoadStatus::failed;
}

LoadStatus readObjInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                        ModelUnit*) {
    const char* text = reinterpret_cast<const char*>(input.data);
    return readObjText(input.threadCount, input.path, text, text + input.size, vertices, triangles, bounds, input.mapped,
                       input.origin);
}
