// SPDX-License-Identifier: Apache-2.0
// Reading STL, binary or ASCII, into the vertex and triangle lists. Every
// facet becomes one triangle of three new vertices in file order; nothing is
// welded, so the result is what an OBJ file of the same triangles would give.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mesh/edge_sketch.h"
#include "mesh/mesh.h"
#include "mesh/text_scan.h"
#include "mesh/wide_read.h"
#include "platform/parallel.h"
#include "platform/platform.h"
#include "platform/printable.h"

namespace {

constexpr uint64_t kBinaryHeaderBytes = 84;  // 80 bytes of text, then the uint32 count
constexpr uint64_t kBinaryFacetBytes = 50;   // normal, three vertices, uint16 attribute
// Three vertices per facet must fit the signed 32-bit vertex count.
constexpr uint64_t kMaxFacets = INT32_MAX / 3;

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

void reportOutOfMemory() {
    reportError(ErrorCode::outOfMemory, "out of memory (the vertex and triangle lists)");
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
    int32_t threadCount;
    // Exact coordinates (CoordinateOrigin): each read in double and stored
    // relative to this point; null: the scan's own floats.
    const double* reference = nullptr;
};

long lineNumberAt(const AsciiSource& source, const char* position) {
    return lineNumberIn(source.begin, source.end, position);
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
        reportError(ErrorCode::meshRefused, "%s:%ld: expected %s, but the file ends here", source.path, line,
                expected);
        return;
    }
    const size_t length = static_cast<size_t>(found.end - found.begin);
    char shown[escapedCapacity(40)];
    escapeUnprintable(found.begin, length > 40 ? 40 : length, shown, sizeof shown);
    reportError(ErrorCode::meshRefused, "%s:%ld: expected %s, found '%s%s'", source.path, line, expected, shown,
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

// A coordinate, in the same checked grammar as OBJ coordinates; with the
// source's reference, along axis, in double and relative to it.
bool readNumber(const AsciiSource& source, const char** cursor, float* value, int axis = -1) {
    Word word = nextWord(cursor, source.end);
    char token[kTokenCapacity];
    size_t length = static_cast<size_t>(word.end - word.begin);
    NumberStatus status = NumberStatus::notANumber;
    if (length > 0 && length < sizeof token) {
        memcpy(token, word.begin, length);
        token[length] = '\0';
        if (source.reference != nullptr && axis >= 0) {
            double exact = 0.0;
            status = readCoordinateExact(token, &exact);
            *value = static_cast<float>(exact - source.reference[axis]);
            if (status == NumberStatus::ok && !std::isfinite(*value)) status = NumberStatus::notFinite;
        } else {
            status = readCoordinate(token, value);
        }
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
    reportError(ErrorCode::meshRefused, "%s:%ld: %s: '%s%s'", source.path, lineNumberAt(source, word.begin), what,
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

// One stretch of the text, read on its own: the whole text, or a piece of
// it that begins at a facet (or endsolid) keyword that starts a line and
// stops at the next piece's beginning.
struct AsciiStretch {
    const char* begin;
    const char* stop;     // the next piece's first word; the text's end for the last
    bool startsInSolid;   // every piece but the first begins inside a solid
    VertexList vertices;  // three corners per facet
    Box bounds;
    LoadStatus status = LoadStatus::failed;
    bool endsInSolid = false;
};

// solid NAME { facet normal N N N outer loop vertex X Y Z (x3) endloop endfacet }
// endsolid NAME, keywords in any case, several solids one after another.
void parseAsciiStretch(const AsciiSource& source, AsciiStretch* stretch) {
    const char* cursor = stretch->begin;
    const char* end = source.end;
    const bool last = stretch->stop == end;
    bool first = !stretch->startsInSolid;
    bool inSolid = stretch->startsInSolid;
    stretch->status = LoadStatus::failed;
    for (;;) {
        Word word = nextWord(&cursor, end);
        if (!last && word.begin >= stretch->stop) {
            // The next piece goes on from here, if it begins at this very word.
            if (word.begin == stretch->stop) {
                stretch->endsInSolid = inSolid;
                stretch->status = LoadStatus::ok;
            }
            return;
        }
        if (!inSolid) {
            if (word.begin == end && !first) {
                stretch->status = LoadStatus::ok;
                return;
            }
            if (!wordIs(word, "solid")) {
                reportExpected(source, word, first ? "'solid'" : "'solid' or the end of the file");
                return;
            }
            first = false;
            inSolid = true;
            skipRestOfLine(&cursor, end);
            continue;
        }
        if (wordIs(word, "endsolid")) {
            skipRestOfLine(&cursor, end);
            inSolid = false;
            continue;
        }
        if (!wordIs(word, "facet")) {
            reportExpected(source, word, "'facet' or 'endsolid'");
            return;
        }
        // The normal is not used: the corner order gives the orientation.
        if (!expectKeyword(source, &cursor, "normal", "'normal'")) return;
        for (int i = 0; i < 3; ++i) {
            if (!skipNormalComponent(source, &cursor)) return;
        }
        if (!expectKeyword(source, &cursor, "outer", "'outer'")) return;
        if (!expectKeyword(source, &cursor, "loop", "'loop'")) return;
        Vec3 corners[3];
        for (int i = 0; i < 3; ++i) {
            if (!expectKeyword(source, &cursor, "vertex", i == 0 ? "'vertex'" : "'vertex' (a facet has three)")) return;
            if (!readNumber(source, &cursor, &corners[i].x, 0) || !readNumber(source, &cursor, &corners[i].y, 1) ||
                !readNumber(source, &cursor, &corners[i].z, 2)) {
                return;
            }
        }
        if (!expectKeyword(source, &cursor, "endloop", "'endloop' (a facet has three vertices)")) return;
        if (!expectKeyword(source, &cursor, "endfacet", "'endfacet'")) return;
        if (stretch->vertices.elementCount >= static_cast<int32_t>(3 * kMaxFacets)) {
            if (!source.quiet) {
                reportError(ErrorCode::meshRefused, "%s:%ld: more than %lld facets", source.path,
                        lineNumberAt(source, cursor), static_cast<long long>(kMaxFacets));
            }
            return;
        }
        for (int i = 0; i < 3; ++i) {
            growBounds(&stretch->bounds, corners[i]);
            if (!append(&stretch->vertices, corners[i])) {
                if (!source.quiet) reportOutOfMemory();
                stretch->status = LoadStatus::outOfMemory;
                return;
            }
        }
    }
}

// Below this much text per piece, a thread costs more than it saves.
constexpr uint64_t kAsciiPieceBytes = uint64_t{1} << 18;

// The start of the first word, at or after nominal, that starts a line and is
// "facet" or "endsolid"; the text's end when there is none.
const char* pieceStartFrom(const char* nominal, const char* end) {
    const char* p = nominal;
    for (;;) {
        const void* lineFeed = memchr(p, '\n', static_cast<size_t>(end - p));
        if (lineFeed == nullptr) return end;
        p = static_cast<const char*>(lineFeed) + 1;
        const char* word = p;
        while (word < end && (*word == ' ' || *word == '\t')) ++word;
        const char* wordEnd = word;
        while (wordEnd < end && !isSpace(*wordEnd)) ++wordEnd;
        const Word found{word, wordEnd};
        if (wordIs(found, "facet") || wordIs(found, "endsolid")) return word;
    }
}

struct AsciiJob {
    const AsciiSource* source;
    std::vector<AsciiStretch>* pieces;
};

void parsePiece(void* context, int32_t, int64_t first, int64_t last) {
    AsciiJob* job = static_cast<AsciiJob*>(context);
    for (int64_t i = first; i < last; ++i) parseAsciiStretch(*job->source, &(*job->pieces)[static_cast<size_t>(i)]);
}

void freePieces(std::vector<AsciiStretch>* pieces) {
    for (AsciiStretch& piece : *pieces) freeArray(&piece.vertices);
}

// The text cut into pieces, one per thread, read side by side and joined in
// order. False, with the lists untouched, when the pieces do not join up
// (the text does not fit the grammar, or a cut fell where it should not):
// the reading of the whole text then has the last word.
bool parseAsciiInPieces(const AsciiSource& source, VertexList* vertices, TriangleList* triangles, Box* bounds) {
    const uint64_t size = static_cast<uint64_t>(source.end - source.begin);
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(source.threadCount), size / kAsciiPieceBytes);
    if (count < 2 || vertices->elementCount != 0) return false;
    std::vector<AsciiStretch> pieces;
    try {
        pieces.resize(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const char* begin = source.begin;
    for (uint64_t i = 0; i < count; ++i) {
        AsciiStretch& piece = pieces[i];
        piece.begin = begin;
        piece.startsInSolid = i > 0;
        piece.stop = i + 1 < count ? pieceStartFrom(std::max(begin, source.begin + size / count * (i + 1)), source.end)
                                   : source.end;
        clearBounds(&piece.bounds);
        begin = piece.stop;
    }
    // Room for the usual facet of about 250 bytes up front (untouched room
    // costs nothing), so that the lists seldom grow.
    for (AsciiStretch& piece : pieces) {
        const uint64_t bytes = static_cast<uint64_t>(piece.stop - piece.begin);
        if (!setCapacity(&piece.vertices, static_cast<int32_t>(std::min<uint64_t>(bytes / 64 + 16, INT32_MAX / 2)), true)) {
            freePieces(&pieces);
            return false;
        }
    }
    AsciiSource quiet = source;
    quiet.quiet = true;
    AsciiJob job{&quiet, &pieces};
    parallelFor(source.threadCount, static_cast<int64_t>(count), 1, static_cast<int32_t>(count), parsePiece, &job);
    int64_t total = 0;
    bool joined = true;
    for (size_t i = 0; i < pieces.size(); ++i) {
        joined = joined && pieces[i].status == LoadStatus::ok && (i + 1 == pieces.size() || pieces[i].endsInSolid);
        total += pieces[i].vertices.elementCount;
    }
    joined = joined && total <= static_cast<int64_t>(3 * kMaxFacets);
    if (joined && (!setCapacity(vertices, static_cast<int32_t>(std::max<int64_t>(total, 3)), true) ||
                   !setCapacity(triangles, static_cast<int32_t>(std::max<int64_t>(total / 3, 1)), true))) {
        joined = false;
    }
    if (!joined) {
        freePieces(&pieces);
        return false;
    }
    for (AsciiStretch& piece : pieces) {
        memcpy(vertices->elements + vertices->elementCount, piece.vertices.elements,
               static_cast<size_t>(piece.vertices.elementCount) * sizeof(Vec3));
        vertices->elementCount += piece.vertices.elementCount;
        joinBounds(bounds, piece.bounds);
        freeArray(&piece.vertices);
    }
    for (int32_t t = 0; t < vertices->elementCount / 3; ++t) triangles->elements[t] = Triangle{3 * t, 3 * t + 1, 3 * t + 2};
    triangles->elementCount = vertices->elementCount / 3;
    return true;
}

LoadStatus parseAscii(const AsciiSource& source, VertexList* vertices, TriangleList* triangles, Box* bounds) {
    if (parseAsciiInPieces(source, vertices, triangles, bounds)) return LoadStatus::ok;
    AsciiStretch whole;
    whole.begin = source.begin;
    whole.stop = source.end;
    whole.startsInSolid = false;
    whole.vertices = *vertices;
    whole.bounds = *bounds;
    parseAsciiStretch(source, &whole);
    *vertices = whole.vertices;
    if (whole.status != LoadStatus::ok) return whole.status;
    *bounds = whole.bounds;
    const int32_t facets = vertices->elementCount / 3;
    if (triangles->capacity < facets && !setCapacity(triangles, facets, true)) {
        reportOutOfMemory();
        return LoadStatus::outOfMemory;
    }
    for (int32_t t = 0; t < facets; ++t) triangles->elements[t] = Triangle{3 * t, 3 * t + 1, 3 * t + 2};
    triangles->elementCount = facets;
    return LoadStatus::ok;
}

// --- Binary --------------------------------------------------------------------

// Facets are read side by side in runs of at least this many, each into
// its own place in the lists: three vertices and one triangle per facet.
constexpr int64_t kFacetsPerRun = 1 << 16;

struct BinaryRun {
    Box bounds;
    int64_t badFacet = -1;  // the first facet with a coordinate that is not finite
    int badCorner = 0;
};

struct BinaryJob {
    const unsigned char* data;
    Vec3* vertices;
    Triangle* triangles;
    EdgeSketch* sketch;  // null: none made
    std::vector<BinaryRun> runs;
};

// Whether the nine little-endian floats at words (a facet's corners) are all
// finite: an exponent of all ones is an infinity or not a number. One test
// for the nine, where the processor compares four words at once.
inline bool allFinite(const unsigned char* words) {
#if defined(__SSE2__)
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    const __m128i low = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), exponent);
    const __m128i high = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 16)), exponent);
    const bool lastFinite = (loadUint32(words + 32) & 0x7F800000u) != 0x7F800000u;
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(low, exponent), _mm_cmpeq_epi32(high, exponent))) == 0 &&
           lastFinite;
#else
    uint32_t infinite = 0;
    for (int k = 0; k < 9; ++k) infinite |= static_cast<uint32_t>((loadUint32(words + 4 * k) & 0x7F800000u) == 0x7F800000u);
    return infinite == 0;
#endif
}

void readFacets(void* context, int32_t run, int64_t first, int64_t last) {
    BinaryJob* job = static_cast<BinaryJob*>(context);
    BinaryRun* result = &job->runs[static_cast<size_t>(run)];
    Box box;
    clearBounds(&box);
    const unsigned char* facet = job->data + kBinaryHeaderBytes + kBinaryFacetBytes * first;
    // The mesh check's look by position is made here, while the corners are
    // at hand, in a copy the compiler keeps in registers.
    EdgeSketchRun* sketchRun = job->sketch != nullptr ? beginSketchRun(job->sketch, run, last - first) : nullptr;
    EdgeSketchRun sketch;
    if (sketchRun != nullptr) sketch = *sketchRun;
    int64_t t = first;
    if (wideReadsAvailable()) {
        // A copy of its own, so that the loop's stays in registers.
        EdgeSketchRun wide = sketch;
        const int64_t read = readWideFacets(facet, last - first, static_cast<int32_t>(3 * first), job->vertices + 3 * first,
                                            job->triangles + first, &box, sketchRun != nullptr ? &wide : nullptr);
        sketch = wide;
        t += read;
        facet += kBinaryFacetBytes * read;
    }
    for (; t < last; ++t, facet += kBinaryFacetBytes) {
        // Bytes 0-11 hold the normal, unused; 48-49 the attribute word.
        Vec3 corners[3];
        for (int i = 0; i < 3; ++i) {
            const unsigned char* at = facet + 12 + 12 * i;
            corners[i] = Vec3{loadFloat(at), loadFloat(at + 4), loadFloat(at + 8)};
        }
        if (!allFinite(facet + 12)) {
            for (int i = 0; i < 3; ++i) {
                if (!isFinite(corners[i].x) || !isFinite(corners[i].y) || !isFinite(corners[i].z)) {
                    result->badFacet = t;
                    result->badCorner = i;
                    return;
                }
            }
        }
        const int32_t v = static_cast<int32_t>(3 * t);
        for (int i = 0; i < 3; ++i) {
            growBounds(&box, corners[i]);
            job->vertices[v + i] = corners[i];
        }
        job->triangles[t] = Triangle{v, v + 1, v + 2};
        if (sketchRun != nullptr) sketchTriangle(&sketch, corners[0], corners[1], corners[2]);
    }
    if (sketchRun != nullptr) *sketchRun = sketch;
    result->bounds = box;
}

LoadStatus parseBinary(int32_t threadCount, const char* path, const unsigned char* data, uint64_t size, VertexList* vertices,
                       TriangleList* triangles, Box* bounds, EdgeSketch* sketch) {
    if (size < kBinaryHeaderBytes) {
        reportError(ErrorCode::meshRefused, "%s: truncated binary STL: %llu bytes, less than its 84-byte header",
                path, static_cast<unsigned long long>(size));
        return LoadStatus::failed;
    }
    uint64_t count = loadUint32(data + 80);
    uint64_t expected = kBinaryHeaderBytes + kBinaryFacetBytes * count;
    if (expected != size) {
        reportError(ErrorCode::meshRefused, "%s: binary STL of %llu bytes, but its header announces %llu triangles, "
                "which take %llu bytes: %s",
                path, static_cast<unsigned long long>(size), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(expected),
                size < expected ? "the file is truncated or the count is wrong" : "the count is wrong");
        return LoadStatus::failed;
    }
    if (count > kMaxFacets) {
        reportError(ErrorCode::meshRefused, "%s: %llu triangles, more than the %lld that fit the vertex list", path,
                static_cast<unsigned long long>(count), static_cast<long long>(kMaxFacets));
        return LoadStatus::failed;
    }
    int32_t facets = static_cast<int32_t>(count);
    if ((vertices->capacity < 3 * facets && !setCapacity(vertices, 3 * facets, true)) ||
        (triangles->capacity < facets && !setCapacity(triangles, facets, true))) {
        reportOutOfMemory();
        return LoadStatus::outOfMemory;
    }
    BinaryJob job;
    job.data = data;
    job.vertices = vertices->elements;
    job.triangles = triangles->elements;
    job.sketch = sketch;
    if (sketch != nullptr) beginEdgeSketch(sketch, facets);
    try {
        job.runs.resize(static_cast<size_t>(threadCount));
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
        return LoadStatus::outOfMemory;
    }
    const int32_t runs = parallelFor(threadCount, facets, kFacetsPerRun, threadCount, readFacets, &job);
    // More runs than a sketch holds: the check makes its own pass instead.
    if (sketch != nullptr) sketch->runCount = runs <= kMaxSketchRuns ? runs : 0;
    for (int32_t run = 0; run < runs; ++run) {
        const BinaryRun& result = job.runs[static_cast<size_t>(run)];
        if (result.badFacet >= 0) {
            if (guardedFileShrank()) return LoadStatus::failed;
            reportError(ErrorCode::meshRefused, "%s: triangle %lld (byte %llu): vertex %d has a coordinate that is not a "
                    "finite number",
                    path, static_cast<long long>(result.badFacet + 1),
                    static_cast<unsigned long long>(kBinaryHeaderBytes + kBinaryFacetBytes * result.badFacet + 12 +
                                                    12 * result.badCorner),
                    result.badCorner + 1);
            return LoadStatus::failed;
        }
        joinBounds(bounds, result.bounds);
    }
    vertices->elementCount = 3 * facets;
    triangles->elementCount = facets;
    return LoadStatus::ok;
}

// The first corner's coordinates in double, each rounded to float; left
// as they are (0) when none reads whole.
void firstCornerOf(const char* cursor, const char* end, double point[3]) {
    for (;;) {
        const Word word = nextWord(&cursor, end);
        if (word.begin == word.end) return;
        if (!wordIs(word, "vertex")) continue;
        double xyz[3];
        for (int axis = 0; axis < 3; ++axis) {
            const Word number = nextWord(&cursor, end);
            char token[kTokenCapacity];
            const size_t length = static_cast<size_t>(number.end - number.begin);
            if (length == 0 || length >= sizeof token) return;
            memcpy(token, number.begin, length);
            token[length] = '\0';
            if (readCoordinateExact(token, &xyz[axis]) != NumberStatus::ok) return;
        }
        for (int axis = 0; axis < 3; ++axis) point[axis] = nearestFloat(xyz[axis]);
        return;
    }
}

}  // namespace

bool isStlContent(const unsigned char* data, uint64_t size) {
    return startsWithSolid(data, size) || binaryLengthMatches(data, size) || headerHasNul(data, size);
}

LoadStatus readStlContent(int32_t threadCount, const char* path, const unsigned char* data, uint64_t size, VertexList* vertices,
                          TriangleList* triangles, Box* bounds, EdgeSketch* sketch, CoordinateOrigin* origin) {
    const char* text = reinterpret_cast<const char*>(data);
    AsciiSource source{path, text, text + size, false, threadCount};
    // Only text has decimals to read in double; binary facets are floats.
    if (origin != nullptr && origin->exact && startsWithSolid(data, size) && !headerHasNul(data, size)) {
        if (!origin->given) firstCornerOf(text, text + size, origin->point);
        source.reference = origin->point;
    }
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
    // Binary after all: its floats are stored as they are.
    if (origin != nullptr) origin->point[0] = origin->point[1] = origin->point[2] = 0.0;
    return parseBinary(threadCount, path, data, size, vertices, triangles, bounds, sketch);
}

LoadStatus readStlInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                        ModelUnit*) {
    return readStlContent(input.threadCount, input.path, input.data, input.size, vertices, triangles, bounds, input.sketch,
                          input.origin);
}
