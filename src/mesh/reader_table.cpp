// SPDX-License-Identifier: Apache-2.0
// The reader table: which reader takes a file, and what the readers share.
// Adding a format is a file of its own in src/mesh and a row here.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "mesh/mesh.h"
#include "platform/report.h"
#include "platform/platform.h"
#include "platform/printable.h"

namespace {
bool looksLikeStl(const unsigned char* data, uint64_t size);
}

// Strong signatures first (a binary STL's free header could start with any
// text, so STL's weak tests come after them); OBJ, without a signature, last.
const MeshReader kMeshReaders[] = {
    {"PLY", ".ply", isPlyContent, readPlyInput},
    {"OFF", ".off", isOffContent, readOffInput},
    {"GLB", ".glb", isGlbContent, readGltfInput},
    {"glTF", ".gltf", isGltfJsonContent, readGltfInput},
    {"3MF", ".3mf", isThreeMfContent, readThreeMfInput},
    {"STL", ".stl", looksLikeStl, readStlInput},
    {"OBJ", ".obj", nullptr, readObjInput},
};
const int kMeshReaderCount = static_cast<int>(sizeof kMeshReaders / sizeof kMeshReaders[0]);

namespace {

inline char lowerCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The path's extension, lower case, with its dot; empty when it has none.
void extensionOf(const char* path, char* extension, size_t capacity) {
    extension[0] = '\0';
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || dot == name) return;
    size_t length = strlen(dot);
    if (length >= capacity) return;
    for (size_t i = 0; i <= length; ++i) extension[i] = lowerCase(dot[i]);
}

bool listsExtension(const char* extensions, const char* extension) {
    const size_t length = strlen(extension);
    if (length == 0) return false;
    for (const char* p = extensions; *p != '\0';) {
        const char* end = strchr(p, ' ');
        const size_t wordLength = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (wordLength == length && memcmp(p, extension, length) == 0) return true;
        if (end == nullptr) break;
        p = end + 1;
    }
    return false;
}

inline bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t';
}

inline bool isLineEnd(unsigned char c) {
    return c == '\n' || c == '\r';
}

// Some line whose first word is "v" or "f": the least an OBJ file has.
bool hasObjStatement(const unsigned char* data, uint64_t size) {
    const unsigned char* p = data;
    const unsigned char* end = data + size;
    while (p < end) {
        while (p < end && (isBlank(*p) || isLineEnd(*p))) ++p;
        if (p < end && (*p == 'v' || *p == 'f') && (p + 1 == end || isBlank(p[1]) || isLineEnd(p[1]))) return true;
        while (p < end && !isLineEnd(*p)) ++p;
    }
    return false;
}

bool startsWith(const unsigned char* data, uint64_t size, const char* prefix, size_t length) {
    return size >= length && memcmp(data, prefix, length) == 0;
}

// What the refused bytes seem to be, for the message.
struct Magic {
    const char* bytes;
    size_t length;
    const char* what;
};

// The signatures of files that are often mistaken for meshes.
const Magic kMagics[] = {
    {"\x89PNG", 4, "a PNG image"},
    {"\xFF\xD8\xFF", 3, "a JPEG image"},
    {"GIF8", 4, "a GIF image"},
    {"%PDF", 4, "a PDF document"},
    {"PK\x03\x04", 4, "a ZIP archive without a 3MF model"},
    {"\x1F\x8B", 2, "a gzip-compressed file"},
    {"BZh", 3, "a bzip2-compressed file"},
    {"\xFD" "7zXZ", 5, "an xz-compressed file"},
    {"\x7F" "ELF", 4, "a program"},
    {"NRRD", 4, "an NRRD volume"},
    {"\x93NUMPY", 6, "a NumPy array"},
};

const Magic* foreignSignature(const unsigned char* data, uint64_t size) {
    for (const Magic& magic : kMagics) {
        if (startsWith(data, size, magic.bytes, magic.length)) return &magic;
    }
    return nullptr;
}

// STL as the content has always decided it, but a file with another
// format's signature is not taken for a broken binary STL.
bool looksLikeStl(const unsigned char* data, uint64_t size) {
    if (!isStlContent(data, size)) return false;
    const bool binaryLength =
        size >= 84 && 84 + 50 * uint64_t{static_cast<uint32_t>(data[80] | data[81] << 8 | data[82] << 16 | uint32_t{data[83]} << 24)} == size;
    return binaryLength || foreignSignature(data, size) == nullptr;
}

const char* guessWhat(const unsigned char* data, uint64_t size) {
    for (const Magic& magic : kMagics) {
        if (startsWith(data, size, magic.bytes, magic.length)) return magic.what;
    }
    const uint64_t head = std::min<uint64_t>(size, 4096);
    uint64_t controls = 0;
    for (uint64_t i = 0; i < head; ++i) {
        const unsigned char c = data[i];
        if (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f') ++controls;
    }
    if (controls > 0) return "binary data";
    uint64_t first = 0;
    while (first < size && (isBlank(data[first]) || isLineEnd(data[first]))) ++first;
    if (first < size && data[first] == '{') return "JSON text, but not glTF";
    if (first < size && data[first] == '<') return "XML or HTML";
    return "text without a 'v' or 'f' statement";
}

}  // namespace

const char* showBytes(const char* text, size_t length, char* shown, size_t capacity) {
    // Room is kept for the "..." of a cut.
    if (escapeUnprintable(text, length, shown, capacity - 3) < length) strcat(shown, "...");
    return shown;
}

namespace {

// A size for a message: KiB, MiB or GiB with one decimal.
void sizeText(double bytes, char* text, size_t capacity) {
    if (bytes < 1048576.0) {
        snprintf(text, capacity, "%.1f KiB", bytes / 1024.0);
    } else if (bytes < 1073741824.0) {
        snprintf(text, capacity, "%.1f MiB", bytes / 1048576.0);
    } else {
        snprintf(text, capacity, "%.1f GiB", bytes / 1073741824.0);
    }
}

}  // namespace

bool expandedModelFits(const char* path, const char* format, const char* what, double vertices, double triangles,
                       double extraBytes, uint64_t memoryLimit) {
    const double most = static_cast<double>(INT32_MAX);
    if (triangles > most || vertices > most) {
        const bool byTriangles = triangles > most;
        reportError(ErrorCode::meshRefused, "%s: %s: %.0f %s in %s, more than the %d the %s list holds", path,
                format, byTriangles ? triangles : vertices, byTriangles ? "triangles" : "vertices", what, INT32_MAX,
                byTriangles ? "triangle" : "vertex");
        return false;
    }
    const double bytes = (vertices + triangles) * 12.0 + extraBytes;
    uint64_t available = 0;
    const bool known = availableMemory(&available) || memoryLimit > 0;
    if (memoryLimit > 0 && (memoryLimit < available || available == 0)) available = memoryLimit;
    if (known && bytes > static_cast<double>(available)) {
        char need[32], have[32];
        sizeText(bytes, need, sizeof need);
        sizeText(static_cast<double>(available), have, sizeof have);
        reportError(ErrorCode::meshRefused, "%s: %s: %.0f vertices and %.0f triangles in %s need about %s of memory, but %s "
                "are available",
                path, format, vertices, triangles, what, need, have);
        return false;
    }
    return true;
}

void joinBounds(Box* box, const Box& later) {
    growBounds(box, later.min);
    growBounds(box, later.max);
}

const MeshReader* chooseReader(const MeshInput& input) {
    for (int i = 0; i < kMeshReaderCount; ++i) {
        if (kMeshReaders[i].recognise != nullptr && kMeshReaders[i].recognise(input.data, input.size)) {
            return &kMeshReaders[i];
        }
    }
    // Text with OBJ statements is OBJ whatever its name, as it always was.
    for (int i = 0; i < kMeshReaderCount; ++i) {
        if (kMeshReaders[i].recognise == nullptr && hasObjStatement(input.data, input.size)) return &kMeshReaders[i];
    }
    // Bytes that are none of them go to the reader their name says, which
    // tells what is wrong with them.
    char extension[16];
    extensionOf(input.standardInput ? "" : input.path, extension, sizeof extension);
    for (int i = 0; i < kMeshReaderCount; ++i) {
        if (listsExtension(kMeshReaders[i].extensions, extension)) return &kMeshReaders[i];
    }
    reportError(ErrorCode::meshRefused, "%s: not a mesh file this tool reads (it looks like %s)", input.path,
            guessWhat(input.data, input.size));
    return nullptr;
}
