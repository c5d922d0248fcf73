// SPDX-License-Identifier: Apache-2.0
// The parts of an OBJ file: its usemtl, or its o and g, statements name
// the part each later face belongs to. A plain line scan beside the
// reader's own: only the statements' keywords and the faces' corner counts.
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

// The part of the name, numbered in order of first appearance.
int32_t partNamed(MeshParts* parts, std::unordered_map<std::string, int32_t>* numbers, const std::string& name) {
    const auto found = numbers->emplace(name, static_cast<int32_t>(parts->names.size()));
    if (found.second) parts->names.push_back(name);
    return found.first->second;
}

}  // namespace

bool tagObjParts(const char* path, const unsigned char* data, uint64_t size, int32_t triangleCount, MeshParts* parts) {
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    parts->names.clear();
    parts->partOfTriangle.clear();
    parts->partOfTriangle.reserve(static_cast<size_t>(triangleCount));
    int32_t current = -1;  // no naming statement yet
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
            const char* name = p;
            while (p < end && !isLineEnd(*p)) ++p;
            const char* last = p;
            while (last > name && isBlank(last[-1])) --last;
            // A statement without a name goes back to the file's own part.
            current = last > name ? partNamed(parts, &numbers, std::string(name, last)) : -1;
            if (current < 0) current = partNamed(parts, &numbers, parts->defaultName);
            if (parts->names.size() > static_cast<size_t>(kMostParts)) {
                const char* text = reinterpret_cast<const char*>(data);
                reportError(ErrorCode::meshRefused, "%s:%ld: --parts: this statement names part %d, more than the %d parts a run takes",
                            path, lineNumberIn(text, end, word), kMostParts + 1, kMostParts);
                return false;
            }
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
            if (corners > 2 && current < 0) current = partNamed(parts, &numbers, parts->defaultName);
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
