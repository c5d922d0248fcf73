// SPDX-License-Identifier: Apache-2.0
// The parts of an OBJ file: its usemtl, or its o and g, statements name
// the part each later face belongs to; a part exists from its first face.
// A plain line scan beside the reader's own: only the statements' keywords
// and the faces' corner counts.
#include <cstring>
#include <string>
#include <unordered_map>

#include "mesh/mesh.h"
#include "mesh/text_scan.h"
#include "platform/report.h"

namespace {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

inline bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// The part of the name, numbered in order of first face.
int32_t partNamed(MeshParts* parts, std::unordered_map<std::string, int32_t>* numbers, const std::string& name) {
    const auto found = numbers->emplace(name, static_cast<int32_t>(parts->names.size()));
    if (found.second) parts->names.push_back(name);
    return found.first->second;
}

}  // namespace

bool tagObjParts(const char* path, const unsigned char* data, uint64_t size, int32_t triangleCount, MeshParts* parts) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* p = text;
    const char* end = p + size;
    parts->names.clear();
    parts->partOfTriangle.clear();
    parts->partOfTriangle.reserve(static_cast<size_t>(triangleCount));
    // A name takes effect at the next face: a part is made by its first face,
    // so a statement no face follows (Maya's "g default" before the vertices,
    // a usemtl of a material never used) makes none, and costs no more than
    // its scan. current is -1 until a face needs the named part.
    int32_t current = -1;
    const char* named = nullptr;  // the last naming statement, null before any
    const char* name = nullptr;   // its name, empty (the file's own part) when name == nameEnd
    const char* nameEnd = nullptr;
    std::unordered_map<std::string, int32_t> numbers;
    while (p < end) {
        while (p < end && (isBlank(*p) || isLineEnd(*p))) ++p;
        const char* word = p;
        while (p < end && !isBlank(*p) && !isLineEnd(*p)) ++p;
        const size_t length = static_cast<size_t>(p - word);
        const bool naming = parts->mode == PartsMode::material
                                ? length == 6 && memcmp(word, "usemtl", 6) == 0
                                : length == 1 && (*word == 'o' || *word == 'g');
        if (naming) {
            while (p < end && isBlank(*p)) ++p;
            name = p;
            while (p < end && !isLineEnd(*p)) ++p;
            nameEnd = p;
            while (nameEnd > name && isBlank(nameEnd[-1])) --nameEnd;
            named = word;
            current = -1;
            continue;
        }
        if (length == 1 && *word == 'f') {
            int32_t corners = 0;
            for (;;) {
                while (p < end && isBlank(*p)) ++p;
                if (p >= end || isLineEnd(*p)) break;
                if (*p == '#') {
                    while (p < end && !isLineEnd(*p)) ++p;
                    break;
                }
                ++corners;
                while (p < end && !isBlank(*p) && !isLineEnd(*p)) ++p;
            }
            if (corners > 2 && current < 0) {
                // A statement without a name, or none yet: the file's own part.
                current = partNamed(parts, &numbers, name != nameEnd ? std::string(name, nameEnd) : parts->defaultName);
                if (parts->names.size() > static_cast<size_t>(kMostParts)) {
                    reportError(ErrorCode::meshRefused, "%s:%ld: --parts: this statement names part %d, more than the %d "
                                "parts a run takes", path, lineNumberIn(text, end, named != nullptr ? named : word),
                                kMostParts + 1, kMostParts);
                    return false;
                }
            }
            for (int32_t i = 2; i < corners; ++i) parts->partOfTriangle.push_back(current);
            continue;
        }
        while (p < end && !isLineEnd(*p)) ++p;
    }
    if (static_cast<int64_t>(parts->partOfTriangle.size()) != triangleCount) {
        reportError(ErrorCode::meshRefused, "%s: its faces could not be told apart into parts (%lld triangles by the "
                    "statements, %d read)", path, static_cast<long long>(parts->partOfTriangle.size()), triangleCount);
        return false;
    }
    return true;
}
