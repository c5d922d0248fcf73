// SPDX-License-Identifier: Apache-2.0
// Reading OFF (OFF, COFF, NOFF, CNOFF) into the vertex and triangle lists.
// The header's keyword may have the counts after it on its own line, on the
// next line, or glued to it ("OFF28048 35408 0", as ModelNet writes them).
// One vertex per line (x y z first, normals and colours after them passed
// over), one face per line (the corner count, the 0-based corners, then an
// optional colour), fanned from the first corner as OBJ faces are; '#'
// starts a comment anywhere.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mesh/mesh.h"
#include "mesh/text_scan.h"
#include "platform/report.h"

namespace {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

inline bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

struct OffSource {
    const char* path;
    const char* begin;
    const char* end;
};

long lineNumberAt(const OffSource& source, const char* position) {
    return lineNumberIn(source.begin, source.end, position);
}

// One line without its comment: [begin, end).
struct Line {
    const char* begin;
    const char* end;
};

// The next line that holds more than blanks and a comment; false at the end.
bool nextLine(const OffSource& source, const char** cursor, Line* line) {
    const char* p = *cursor;
    while (p < source.end) {
        const char* begin = p;
        while (p < source.end && !isLineEnd(*p)) ++p;
        const char* lineEnd = p;
        if (p < source.end && *p == '\r' && p + 1 < source.end && p[1] == '\n') ++p;
        if (p < source.end) ++p;
        const void* hash = memchr(begin, '#', static_cast<size_t>(lineEnd - begin));
        if (hash != nullptr) lineEnd = static_cast<const char*>(hash);
        const char* q = begin;
        while (q < lineEnd && isBlank(*q)) ++q;
        if (q < lineEnd) {
            *line = Line{q, lineEnd};
            *cursor = p;
            return true;
        }
    }
    *cursor = p;
    return false;
}

// The next word of the line; empty at its end.
Word nextWord(Line* line) {
    const char* p = line->begin;
    while (p < line->end && isBlank(*p)) ++p;
    Word word{p, p};
    while (p < line->end && !isBlank(*p)) ++p;
    word.end = p;
    line->begin = p;
    return word;
}

bool readWhole(const Word& word, int64_t* value) {
    if (word.begin == word.end || word.end - word.begin > 18) return false;
    int64_t result = 0;
    for (const char* p = word.begin; p < word.end; ++p) {
        if (*p < '0' || *p > '9') return false;
        result = result * 10 + (*p - '0');
    }
    *value = result;
    return true;
}

void report(const OffSource& source, const char* at, const char* what, const Word* word = nullptr) {
    if (word == nullptr) {
        reportError(ErrorCode::meshRefused, "%s:%ld: OFF: %s", source.path, lineNumberAt(source, at), what);
        return;
    }
    char shown[64];
    reportError(ErrorCode::meshRefused, "%s:%ld: OFF: %s '%s'", source.path, lineNumberAt(source, at), what,
            showBytes(word->begin, static_cast<size_t>(word->end - word->begin), shown, sizeof shown));
}

void reportOutOfMemory() {
    reportError(ErrorCode::outOfMemory, "out of memory (the vertex and triangle lists)");
}

const char* const kKeywords[] = {"CNOFF", "NCOFF", "COFF", "NOFF", "OFF"};

// The keyword at p, or 0: its length when followed by a blank, a line end,
// a digit, a '#' or the end.
size_t keywordLength(const char* p, const char* end) {
    for (const char* keyword : kKeywords) {
        const size_t length = strlen(keyword);
        if (static_cast<size_t>(end - p) < length || memcmp(p, keyword, length) != 0) continue;
        if (p + length == end) return length;
        const char next = p[length];
        if (isBlank(next) || isLineEnd(next) || next == '#' || (next >= '0' && next <= '9')) return length;
    }
    return 0;
}

}  // namespace

bool isOffContent(const unsigned char* data, uint64_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (p < end && (isBlank(*p) || isLineEnd(*p))) ++p;
    // Text never holds a NUL byte, so a binary STL whose header happens to
    // start with the keyword is not taken for OFF.
    const uint64_t head = size < 84 ? size : 84;
    return keywordLength(p, end) > 0 && memchr(data, 0, static_cast<size_t>(head)) == nullptr;
}

LoadStatus readOffInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                        ModelUnit*) {
    const char* text = reinterpret_cast<const char*>(input.data);
    const OffSource source{input.path, text, text + input.size};
    const char* cursor = source.begin;
    Line line;
    if (!nextLine(source, &cursor, &line) || keywordLength(line.begin, line.end) == 0) {
        report(source, source.begin, "the file does not start with OFF, COFF, NOFF or CNOFF");
        return LoadStatus::failed;
    }
    line.begin += keywordLength(line.begin, line.end);
    // The counts: after the keyword, or on the next line.
    Line counts = line;
    Word first = nextWord(&counts);
    counts = line;
    if (first.begin == first.end) {
        if (!nextLine(source, &cursor, &counts)) {
            report(source, source.end, "the file ends before the vertex and face counts");
            return LoadStatus::failed;
        }
    }
    int64_t vertexCount = 0, faceCount = 0, edgeCount = 0;
    const char* countsAt = counts.begin;
    Word word = nextWord(&counts);
    if (!readWhole(word, &vertexCount)) {
        report(source, countsAt, "the vertex count must be a whole number, not", &word);
        return LoadStatus::failed;
    }
    word = nextWord(&counts);
    if (!readWhole(word, &faceCount)) {
        report(source, countsAt, "the face count must be a whole number, not", &word);
        return LoadStatus::failed;
    }
    // The edge count is not used, and some files leave it out.
    word = nextWord(&counts);
    if (word.begin != word.end && !readWhole(word, &edgeCount)) {
        report(source, countsAt, "the edge count must be a whole number, not", &word);
        return LoadStatus::failed;
    }
    if (vertexCount > INT32_MAX) {
        report(source, countsAt, "more vertices than the vertex list holds");
        return LoadStatus::failed;
    }
    for (int64_t v = 0; v < vertexCount; ++v) {
        if (!nextLine(source, &cursor, &line)) {
            reportError(ErrorCode::meshRefused, "%s:%ld: OFF: the file ends after %lld of its %lld vertices",
                    source.path, lineNumberAt(source, source.end), static_cast<long long>(v),
                    static_cast<long long>(vertexCount));
            return LoadStatus::failed;
        }
        float xyz[3];
        double exact[3];
        // The model's units: in double, relative to the first vertex (CoordinateOrigin).
        CoordinateOrigin* origin = input.origin != nullptr && input.origin->exact ? input.origin : nullptr;
        for (int axis = 0; axis < 3; ++axis) {
            word = nextWord(&line);
            if (word.begin == word.end) {
                report(source, word.begin, "a vertex needs three coordinates");
                return LoadStatus::failed;
            }
            char token[kTokenCapacity];
            const size_t length = static_cast<size_t>(word.end - word.begin);
            NumberStatus status = NumberStatus::notANumber;
            if (length < sizeof token) {
                memcpy(token, word.begin, length);
                token[length] = '\0';
                status = origin != nullptr ? readCoordinateExact(token, &exact[axis]) : readCoordinate(token, &xyz[axis]);
            }
            if (status != NumberStatus::ok) {
                report(source, word.begin,
                       status == NumberStatus::notFinite ? "coordinate is beyond the range of a float:"
                       : status == NumberStatus::tooLarge ? "coordinate has more than 2147483647 before its point:"
                                                          : "coordinate is not a number:",
                       &word);
                return LoadStatus::failed;
            }
        }
        if (origin != nullptr) {
            for (int axis = 0; axis < 3; ++axis) {
                if (v == 0 && !origin->given) origin->point[axis] = nearestFloat(exact[axis]);
                xyz[axis] = static_cast<float>(exact[axis] - origin->point[axis]);
            }
            if (!(std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]))) {
                report(source, line.begin, "coordinate is beyond the range of a float:", &word);
                return LoadStatus::failed;
            }
        }
        const Vec3 vertex{xyz[0], xyz[1], xyz[2]};
        growBounds(bounds, vertex);
        if (!append(vertices, vertex)) {
            reportOutOfMemory();
            return LoadStatus::outOfMemory;
        }
    }
    for (int64_t f = 0; f < faceCount; ++f) {
        if (!nextLine(source, &cursor, &line)) {
            reportError(ErrorCode::meshRefused, "%s:%ld: OFF: the file ends after %lld of its %lld faces", source.path,
                    lineNumberAt(source, source.end), static_cast<long long>(f), static_cast<long long>(faceCount));
            return LoadStatus::failed;
        }
        const char* lineAt = line.begin;
        word = nextWord(&line);
        int64_t corners = 0;
        if (!readWhole(word, &corners)) {
            report(source, lineAt, "a face's corner count must be a whole number, not", &word);
            return LoadStatus::failed;
        }
        int32_t firstCorner = 0, previous = 0;
        for (int64_t k = 0; k < corners; ++k) {
            word = nextWord(&line);
            int64_t index = 0;
            if (word.begin == word.end) {
                report(source, lineAt, "the face has fewer corners than its count says");
                return LoadStatus::failed;
            }
            if (!readWhole(word, &index)) {
                report(source, word.begin, "face index is not a whole number:", &word);
                return LoadStatus::failed;
            }
            if (index >= vertexCount) {
                char what[96];
                snprintf(what, sizeof what, "face index %lld is out of range (the file has %lld vertices)",
                         static_cast<long long>(index), static_cast<long long>(vertexCount));
                report(source, word.begin, what);
                return LoadStatus::failed;
            }
            const int32_t corner = static_cast<int32_t>(index);
            if (k == 0) firstCorner = corner;
            if (k >= 2 && !append(triangles, Triangle{firstCorner, previous, corner})) {
                reportOutOfMemory();
                return LoadStatus::outOfMemory;
            }
            previous = corner;
        }
        // A colour may follow the corners; it is not used.
    }
    if (nextLine(source, &cursor, &line)) {
        char what[160];
        snprintf(what, sizeof what, "the file goes on after the %lld vertices and %lld faces its counts announce",
                 static_cast<long long>(vertexCount), static_cast<long long>(faceCount));
        report(source, line.begin, what);
        return LoadStatus::failed;
    }
    return LoadStatus::ok;
}
