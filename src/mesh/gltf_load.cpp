// SPDX-License-Identifier: Apache-2.0
// Reading glTF 2.0 (.gltf JSON with embedded or external buffers, and .glb)
// through tinygltf: every mesh instance of the default scene (of every scene
// when none is marked), each node's transform (matrix or translation,
// rotation and scale) composed down the hierarchy and applied in double,
// primitives of triangles, strips and fans, indexed or not. Buffers outside
// the file are read only from paths relative to the file's directory that
// stay inside it; nothing is ever fetched. What tinygltf is given is
// checked first (gltf_check.h), and what the scene expands to is counted
// before a vertex is stored.
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mesh/gltf_check.h"
#include "mesh/mesh.h"
#include "platform/platform.h"
#include "platform/report.h"

namespace {

// Where other files may be read from, and what was refused.
struct FileAccess {
    std::string directory;  // the input's directory, with no slash at its end; empty for standard input
    std::string refused;    // the first reference refused, and why
    // The files the buffers name, as the loader asks for them, and their byteLength.
    std::vector<std::pair<std::string, uint64_t>> bufferFiles;
};

// Why a reference, as the loader joined it to the directory, may not be
// read; null when it may.
const char* refusalOf(const FileAccess& access, const std::string& path, std::string* reference) {
    // This test has to come first: with an empty directory the prefix below would be a bare "/",
    // and every absolute path begins with that.
    if (access.directory.empty()) return "standard input has no directory to read it from";
    // With the directory "models" the prefix is "models/", so "models/a.bin" yields the reference
    // "a.bin". A path without the prefix yields the empty reason, which still refuses but which
    // fileExists does not record as something to report.
    const std::string prefix = access.directory + "/";
    // The loader also tries the working directory; that is never allowed.
    if (path.compare(0, prefix.size(), prefix) != 0) return "";
    *reference = path.substr(prefix.size());
    // From here on the tests look at the reference as the file wrote it, without the directory in
    // front.
    const std::string& r = *reference;
    if (r.empty()) return "it is empty";
    if (r.find("://") != std::string::npos || r.compare(0, 5, "http:") == 0 || r.compare(0, 6, "https:") == 0 ||
        r.compare(0, 5, "file:") == 0) {
        return "only files beside the model are read, never a URL";
    }
    // The second character is looked at only when there is one; a colon there marks a drive
    // letter, as in "C:x.bin".
    if (r[0] == '/' || r[0] == '\\' || (r.size() > 1 && r[1] == ':')) return "it is an absolute path";
    for (char c : r) {
        // The cast matters where char is signed: the bytes of a UTF-8 name from 0x80 up would
        // otherwise be negative and count as control bytes.
        if (static_cast<unsigned char>(c) < 32) return "it holds a control byte";
    }
    size_t start = 0;
    // Each pass compares one whole segment between slashes of either kind, so "a/../b" is refused
    // at its second segment while "a..b" passes. A ".." at the very end is still compared, because
    // stop then falls back to the size; start becomes size + 1 after it and the loop ends.
    while (start <= r.size()) {
        size_t stop = r.find_first_of("/\\", start);
        if (stop == std::string::npos) stop = r.size();
        if (r.compare(start, stop - start, "..") == 0) return "it leaves the model's directory";
        start = stop + 1;
    }
    return nullptr;
}

void noteRefusal(FileAccess* access, const std::string& reference, const std::string& why) {
    if (!access->refused.empty()) return;
    char shown[256];
    access->refused = std::string("'") + showBytes(reference.data(), reference.size(), shown, sizeof shown) + "': " + why;
}

bool fileExists(const std::string& path, void* context) {
    FileAccess* access = static_cast<FileAccess*>(context);
    std::string reference;
    const char* refusal = refusalOf(*access, path, &reference);
    if (refusal != nullptr) {
        if (*refusal != '\0') noteRefusal(access, reference, refusal);
        return false;
    }
    // Never opened here: opening a FIFO waits for a writer.
    return pathExists(path.c_str());
}

// Handing the path back unchanged keeps the string that refusalOf checks the same as the one that
// is opened.
std::string expandFilePath(const std::string& path, void*) {
    return path;  // no ~ or $VARIABLE expansion
}

// Reads a buffer's file by the input rules: a regular file, inside the
// model's directory once links are followed, of exactly the buffer's
// byteLength, read no further. Files that no buffer names (images) are not read.
bool readWholeFile(std::vector<unsigned char>* out, std::string* error, const std::string& path, void* context) {
    FileAccess* access = static_cast<FileAccess*>(context);
    std::string reference;
    if (refusalOf(*access, path, &reference) != nullptr) {
        *error = "refused";
        return false;
    }
    const std::pair<std::string, uint64_t>* buffer = nullptr;
    for (const auto& file : access->bufferFiles) {
        if (file.first == path) buffer = &file;
    }
    if (buffer == nullptr) {
        *error = "not read: only buffers are";
        return false;
    }
    const uint64_t byteLength = buffer->second;
    uint64_t available = 0;
    if (availableMemory(&available) && byteLength > available) {
        noteRefusal(access, reference, "its byteLength of " + std::to_string(byteLength) + " bytes is more than the " +
                                           std::to_string(available) + " bytes of memory available");
        *error = "refused";
        return false;
    }
    InsideFileError failure = InsideFileError::none;
    uint64_t size = 0;
    int systemError = 0;
    if (!readFileInside(access->directory.c_str(), path.c_str(), byteLength, out, &failure, &size, &systemError)) {
        *error = "out of memory";
        return false;
    }
    switch (failure) {
        case InsideFileError::none: return true;
        case InsideFileError::cannotOpen:
        case InsideFileError::cannotRead: *error = strerror(systemError); return false;
        case InsideFileError::outside: noteRefusal(access, reference, "it leads out of the model's directory"); break;
        case InsideFileError::notRegularFile:
            noteRefusal(access, reference, "it is not a regular file (a device, a FIFO, a socket or a directory)");
            break;
        case InsideFileError::wrongSize:
            noteRefusal(access, reference, "the file holds " + std::to_string(size) + " bytes, not the " +
                                               std::to_string(byteLength) + " of the buffer's byteLength");
            break;
    }
    *error = "refused";
    return false;
}

// Fills the writing slot of the callback set; it fails whatever it is asked and touches no file.
bool writeWholeFile(std::string* error, const std::string&, const std::vector<unsigned char>&, void*) {
    *error = "never written";
    return false;
}

// Images are not needed for the geometry.
bool ignoreImage(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
    // Success is reported without decoding anything, so that image data does not make the whole
    // model fail.
    return true;
}

// A column-major 4x4 matrix, as glTF writes them.
struct Matrix {
    // Element (row, column) is m[column * 4 + row], so the translation sits in m[12], m[13] and
    // m[14].
    double m[16];
};

Matrix identity() {
    Matrix result{};
    result.m[0] = result.m[5] = result.m[10] = result.m[15] = 1.0;
    return result;
}

// The product a * b applies b first and a second, which is why addNode passes the parent as a. The
// sum goes into a separate result, so either argument may be the matrix being replaced.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix result{};
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += a.m[k * 4 + row] * b.m[column * 4 + k];
            result.m[column * 4 + row] = sum;
        }
    }
    return result;
}

// The node's own transform: its matrix, or T * R * S.
Matrix localTransform(const tinygltf::Node& node) {
    Matrix result = identity();
    // A matrix of 16 numbers takes precedence, and translation, rotation and scale are then not
    // looked at.
    if (node.matrix.size() == 16) {
        for (int i = 0; i < 16; ++i) result.m[i] = node.matrix[static_cast<size_t>(i)];
        return result;
    }
    // These defaults make up the identity, so a part that is absent, or has the wrong number of
    // values, changes nothing.
    double t[3] = {0.0, 0.0, 0.0}, s[3] = {1.0, 1.0, 1.0}, q[4] = {0.0, 0.0, 0.0, 1.0};
    if (node.translation.size() == 3) {
        for (int i = 0; i < 3; ++i) t[i] = node.translation[static_cast<size_t>(i)];
    }
    if (node.scale.size() == 3) {
        for (int i = 0; i < 3; ++i) s[i] = node.scale[static_cast<size_t>(i)];
    }
    if (node.rotation.size() == 4) {
        for (int i = 0; i < 4; ++i) q[i] = node.rotation[static_cast<size_t>(i)];
    }
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // The rotation matrix of a unit quaternion, stored column by column. For a quarter turn about
    // z, z and w are both about 0.7071: r[0] = 1 - 2 * 0.5 = 0 and r[1] = 2 * 0.5 = 1, so the x
    // axis turns onto the y axis.
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
                         2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
                         2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
    for (int column = 0; column < 3; ++column) {
        // Multiplying whole columns by the scale gives R * S: a point is scaled along the node's
        // own axes before it is turned.
        for (int row = 0; row < 3; ++row) result.m[column * 4 + row] = r[column * 3 + row] * s[column];
    }
    // Placed in the last column, the translation is added after scaling and turning and is
    // affected by neither.
    for (int row = 0; row < 3; ++row) result.m[12 + row] = t[row];
    return result;
}

// The determinant of the upper left 3x3 part; the translation has no say in it. Only its sign is
// used: a scale of (-1, 1, 1) gives -1, a mirror, while (-1, -1, 1) gives +1, which is a half
// turn.
double determinant3(const Matrix& a) {
    const double* m = a.m;
    return m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
           m[8] * (m[1] * m[6] - m[5] * m[2]);
}

struct GltfReading {
    const char* path;
    const tinygltf::Model* model;
    VertexList* vertices;
    TriangleList* triangles;
    Box* bounds;
    LoadStatus status = LoadStatus::ok;
    bool quiet = false;  // only finding out: nothing is refused aloud
    uint64_t memoryLimit = 0;
    MeshParts* parts = nullptr;      // --parts: each triangle's part, by material or by mesh
    std::vector<int32_t> partOfKey = {};  // the part of each material or mesh (key + 1: -1 is none), -1 before its first
    // --parts object in a scene: the node being added is a part of its own,
    // made at its first triangle (placedPart -1 before), named placedName.
    bool placing = false;
    int32_t placedPart = -1;
    std::string placedName = {};
    // The model's units (CoordinateOrigin): the composed positions stored
    // relative to the first, which sets it; null: as floats.
    double* reference = nullptr;
    bool referenceGiven = false;  // the caller's, not the first position's
};

// The part a primitive's triangles go to: its material's, or the node's
// that places it (its mesh's in a file without scenes), numbered on first
// appearance and named after it, else after the file; -1 for a material
// the file does not have.
int32_t partOf(GltfReading* reading, const tinygltf::Primitive& primitive, int meshIndex) {
    MeshParts* parts = reading->parts;
    const tinygltf::Model& model = *reading->model;
    const bool material = parts->mode == PartsMode::material;
    if (!material && reading->placing) {
        if (reading->placedPart < 0) {
            reading->placedPart = static_cast<int32_t>(parts->names.size());
            parts->names.push_back(reading->placedName.empty() ? parts->defaultName : reading->placedName);
        }
        return reading->placedPart;
    }
    const int key = material ? primitive.material : meshIndex;
    if (key < -1 || (material && key >= 0 && static_cast<size_t>(key) >= model.materials.size())) return -1;
    const size_t slot = static_cast<size_t>(key + 1);
    if (reading->partOfKey.size() <= slot) reading->partOfKey.resize(slot + 1, -1);
    if (reading->partOfKey[slot] < 0) {
        std::string name;
        if (material && key >= 0 && static_cast<size_t>(key) < model.materials.size()) {
            name = model.materials[static_cast<size_t>(key)].name;
        } else if (!material && key >= 0 && static_cast<size_t>(key) < model.meshes.size()) {
            name = model.meshes[static_cast<size_t>(key)].name;
        }
        reading->partOfKey[slot] = static_cast<int32_t>(parts->names.size());
        parts->names.push_back(name.empty() ? parts->defaultName : name);
    }
    return reading->partOfKey[slot];
}

bool refuse(GltfReading* reading, const std::string& what) {
    if (reading->quiet) return false;
    char shown[256];
    reportError(ErrorCode::meshRefused, "%s: glTF: %s", reading->path, showBytes(what.data(), what.size(), shown, sizeof shown));
    reading->status = LoadStatus::failed;
    return false;
}

bool outOfMemory(GltfReading* reading) {
    reportError(ErrorCode::outOfMemory, "out of memory (the vertex and triangle lists)");
    reading->status = LoadStatus::outOfMemory;
    return false;
}

// The bytes of element i of an accessor, checked to lie inside its buffer.
struct AccessorView {
    // Stays null for an accessor of no elements, so count must be consulted before anything is
    // read.
    const unsigned char* data = nullptr;
    size_t stride = 0;
    size_t count = 0;
    int componentType = 0;
};

// Resolves accessor, buffer view and buffer in turn, checking each index before it is used, and
// fills *view only so far as the checks pass. After true, elements 0 to count - 1 can be read at
// data + i * stride without further bounds checks.
bool viewOf(GltfReading* reading, int accessorIndex, const char* what, int expectedType, AccessorView* view) {
    const tinygltf::Model& model = *reading->model;
    if (accessorIndex < 0 || static_cast<size_t>(accessorIndex) >= model.accessors.size()) {
        return refuse(reading, std::string("the ") + what + " accessor " + std::to_string(accessorIndex) + " does not exist");
    }
    const tinygltf::Accessor& accessor = model.accessors[static_cast<size_t>(accessorIndex)];
    const std::string name = std::string(what) + " accessor " + std::to_string(accessorIndex);
    if (accessor.sparse.isSparse) return refuse(reading, name + " is sparse, which this tool does not read");
    if (accessor.type != expectedType) return refuse(reading, name + " has the wrong type");
    int componentSize = 0;
    switch (accessor.componentType) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: componentSize = 1; break;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: componentSize = 2; break;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT: componentSize = 4; break;
        // Signed bytes and shorts end here too, so the readers of a view need to handle unsigned
        // integers and floats only.
        default: return refuse(reading, name + " has a component type this tool does not read");
    }
    if (expectedType == TINYGLTF_TYPE_VEC3 && accessor.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT) {
        return refuse(reading, name + " does not hold floats");
    }
    if (expectedType == TINYGLTF_TYPE_SCALAR && accessor.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT) {
        return refuse(reading, name + " holds floats, not integers");
    }
    const size_t elementSize = static_cast<size_t>(componentSize) * (expectedType == TINYGLTF_TYPE_VEC3 ? 3 : 1);
    view->count = accessor.count;
    view->componentType = accessor.componentType;
    // An empty accessor needs no buffer view, so it is accepted before one is looked for.
    if (accessor.count == 0) return true;
    if (accessor.bufferView < 0 || static_cast<size_t>(accessor.bufferView) >= model.bufferViews.size()) {
        return refuse(reading, name + " has no buffer view");
    }
    const tinygltf::BufferView& bufferView = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
    if (bufferView.buffer < 0 || static_cast<size_t>(bufferView.buffer) >= model.buffers.size()) {
        return refuse(reading, name + "'s buffer view has no buffer");
    }
    const tinygltf::Buffer& buffer = model.buffers[static_cast<size_t>(bufferView.buffer)];
    // A stride of 0 means tightly packed: 12 bytes for a position of three floats, 2 for a short
    // index. A larger stride steps over interleaved data.
    view->stride = bufferView.byteStride != 0 ? bufferView.byteStride : elementSize;
    // This also guarantees that the stride is not 0 when the test below divides by it.
    if (view->stride < elementSize) return refuse(reading, name + "'s elements overlap");
    // The last element must end inside the view, and the view inside the buffer.
    const bool fits = accessor.byteOffset <= bufferView.byteLength &&
                      (accessor.count - 1) <= (bufferView.byteLength - accessor.byteOffset) / view->stride &&
                      accessor.byteOffset + view->stride * (accessor.count - 1) + elementSize <= bufferView.byteLength;
    // In fits, the division bounds the count before anything is multiplied, so a huge count cannot
    // wrap round. With 36 bytes, offset 0 and stride 12, a count of 3 ends at 24 + 12 = 36 and
    // fits; a count of 4 passes the division (3 <= 3) but ends at 48 and is refused. Likewise the
    // view's offset is compared with the buffer's size before it is subtracted from it.
    if (bufferView.byteOffset > buffer.data.size() || bufferView.byteLength > buffer.data.size() - bufferView.byteOffset ||
        !fits) {
        return refuse(reading, name + " reaches beyond its buffer");
    }
    view->data = buffer.data.data() + bufferView.byteOffset + accessor.byteOffset;
    return true;
}

// Reads index i, widened to 32 bits. The view must come from viewOf as a scalar, and i must be
// below its count.
uint32_t indexAt(const AccessorView& view, size_t i) {
    const unsigned char* at = view.data + i * view.stride;
    switch (view.componentType) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return at[0];
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            uint16_t value;
            // Copied rather than read through a cast pointer, since an offset or stride from the
            // file need not be aligned for the type.
            memcpy(&value, at, sizeof value);
            return value;
        }
        // Only unsigned int is left here, because viewOf refuses floats and other types for a
        // scalar.
        default: {
            uint32_t value;
            memcpy(&value, at, sizeof value);
            return value;
        }
    }
}

// One primitive under the node transform: its vertices transformed into new
// vertices, its triangles on them (turned when the transform mirrors).
bool addPrimitive(GltfReading* reading, const tinygltf::Primitive& primitive, const Matrix& transform, int meshIndex) {
    const std::string where = "mesh " + std::to_string(meshIndex);
    const int mode = primitive.mode < 0 ? TINYGLTF_MODE_TRIANGLES : primitive.mode;
    if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP && mode != TINYGLTF_MODE_TRIANGLE_FAN) {
        return true;  // points and lines enclose nothing
    }
    if (primitive.extensions.count("KHR_draco_mesh_compression") != 0 && primitive.attributes.count("POSITION") == 0) {
        return refuse(reading, where + " is compressed with KHR_draco_mesh_compression, which this tool does not read");
    }
    const auto position = primitive.attributes.find("POSITION");
    if (position == primitive.attributes.end()) return refuse(reading, where + " has a primitive without positions");
    AccessorView positions;
    if (!viewOf(reading, position->second, "POSITION", TINYGLTF_TYPE_VEC3, &positions)) return false;
    AccessorView indices;
    const bool indexed = primitive.indices >= 0;
    if (indexed && !viewOf(reading, primitive.indices, "index", TINYGLTF_TYPE_SCALAR, &indices)) return false;
    VertexList* vertices = reading->vertices;
    if (positions.count > static_cast<size_t>(INT32_MAX - vertices->elementCount)) {
        return refuse(reading, where + " has more vertices than the vertex list holds");
    }
    const int32_t base = vertices->elementCount;
    const double* m = transform.m;
    for (size_t i = 0; i < positions.count; ++i) {
        float p[3];
        memcpy(p, positions.data + i * positions.stride, sizeof p);
        const double x = p[0], y = p[1], z = p[2];
        const double out[3] = {m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
                               m[2] * x + m[6] * y + m[10] * z + m[14]};
        for (double c : out) {
            if (!(std::fabs(c) <= static_cast<double>(3.4028235e38f))) {
                return refuse(reading, where + ": vertex " + std::to_string(i) +
                                           " is not a finite float once transformed");
            }
        }
        double* r = reading->reference;
        if (r != nullptr && vertices->elementCount == 0 && !reading->referenceGiven) {
            for (int a = 0; a < 3; ++a) r[a] = nearestFloat(out[a]);
        }
        const Vec3 v = r != nullptr ? Vec3{static_cast<float>(out[0] - r[0]), static_cast<float>(out[1] - r[1]),
                                           static_cast<float>(out[2] - r[2])}
                                    : Vec3{static_cast<float>(out[0]), static_cast<float>(out[1]), static_cast<float>(out[2])};
        if (!(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))) {
            return refuse(reading, where + ": vertex " + std::to_string(i) + " is not a finite float once transformed");
        }
        growBounds(reading->bounds, v);
        if (!append(vertices, v)) return outOfMemory(reading);
    }
    const size_t corners = indexed ? indices.count : positions.count;
    const bool mirrored = determinant3(transform) < 0.0;
    auto corner = [&](size_t i, int32_t* index) {
        const uint32_t value = indexed ? indexAt(indices, i) : static_cast<uint32_t>(i);
        if (value >= positions.count) return false;
        *index = base + static_cast<int32_t>(value);
        return true;
    };
    const size_t triangleCount = mode == TINYGLTF_MODE_TRIANGLES ? corners / 3 : corners >= 3 ? corners - 2 : 0;
    for (size_t t = 0; t < triangleCount; ++t) {
        size_t a, b, c;
        if (mode == TINYGLTF_MODE_TRIANGLES) {
            a = 3 * t, b = 3 * t + 1, c = 3 * t + 2;
        } else if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
            // Every other triangle of a strip is wound the other way round.
            a = t, b = t + 1 + t % 2, c = t + 2 - t % 2;
        } else {
            a = t + 1, b = t + 2, c = 0;
        }
        Triangle triangle;
        if (!corner(a, &triangle.i0) || !corner(b, &triangle.i1) || !corner(c, &triangle.i2)) {
            return refuse(reading, where + ": an index is out of range (the primitive has " +
                                       std::to_string(positions.count) + " vertices)");
        }
        if (mirrored) std::swap(triangle.i1, triangle.i2);
        if (!append(reading->triangles, triangle)) return outOfMemory(reading);
    }
    if (reading->parts != nullptr && triangleCount > 0) {
        const int32_t part = partOf(reading, primitive, meshIndex);
        if (part < 0) {
            return refuse(reading, where + ": a primitive's material " + std::to_string(primitive.material) +
                                       " does not exist (the file has " + std::to_string(reading->model->materials.size()) +
                                       " materials)");
        }
        reading->parts->partOfTriangle.resize(static_cast<size_t>(reading->triangles->elementCount), part);
    }
    return true;
}

bool addNode(GltfReading* reading, int nodeIndex, const Matrix& parent, std::vector<char>* onPath) {
    const tinygltf::Model& model = *reading->model;
    if (nodeIndex < 0 || static_cast<size_t>(nodeIndex) >= model.nodes.size()) {
        return refuse(reading, "node " + std::to_string(nodeIndex) + " does not exist");
    }
    if ((*onPath)[static_cast<size_t>(nodeIndex)] != 0) {
        return refuse(reading, "node " + std::to_string(nodeIndex) + " is its own ancestor");
    }
    (*onPath)[static_cast<size_t>(nodeIndex)] = 1;
    const tinygltf::Node& node = model.nodes[static_cast<size_t>(nodeIndex)];
    const Matrix transform = multiply(parent, localTransform(node));
    if (node.mesh >= 0) {
        if (static_cast<size_t>(node.mesh) >= model.meshes.size()) {
            return refuse(reading, "mesh " + std::to_string(node.mesh) + " does not exist");
        }
        // By object, each node that places a mesh is a part: a mesh placed
        // twice is two objects, as a scene shows it.
        if (reading->parts != nullptr && reading->parts->mode == PartsMode::object) {
            const std::string& meshName = model.meshes[static_cast<size_t>(node.mesh)].name;
            reading->placing = true;
            reading->placedPart = -1;
            reading->placedName = !node.name.empty() ? node.name : meshName;
        }
        for (const tinygltf::Primitive& primitive : model.meshes[static_cast<size_t>(node.mesh)].primitives) {
            if (!addPrimitive(reading, primitive, transform, node.mesh)) return false;
        }
    }
    for (int child : node.children) {
        if (!addNode(reading, child, transform, onPath)) return false;
    }
    (*onPath)[static_cast<size_t>(nodeIndex)] = 0;
    return true;
}

// The deepest node hierarchy read: addNode recurses once for every level.
constexpr int kDeepestNodes = 1024;

// The most node instances expanded (each costs a matrix product, mesh or
// none), and the most primitives they place.
constexpr double kMostNodeInstances = 16777216.0;

// What one mesh, or one node with all that hangs below it, adds once.
struct Added {
    double vertices = 0, triangles = 0, meshInstances = 0, nodeInstances = 0;
    double primitiveInstances = 0;  // each costs a look even when it adds nothing (points, lines, no positions)
    int height = 0;  // levels of nodes
};

// The vertices and triangles addPrimitive stores for a mesh; nothing for
// what it would refuse (so that no count claims more than the buffers hold).
Added meshAdds(const GltfReading& reading, int meshIndex) {
    const tinygltf::Model& model = *reading.model;
    Added added;
    if (meshIndex < 0 || static_cast<size_t>(meshIndex) >= model.meshes.size()) return added;
    added.meshInstances = 1;
    added.primitiveInstances = static_cast<double>(model.meshes[static_cast<size_t>(meshIndex)].primitives.size());
    GltfReading quiet = reading;
    quiet.quiet = true;
    for (const tinygltf::Primitive& primitive : model.meshes[static_cast<size_t>(meshIndex)].primitives) {
        const int mode = primitive.mode < 0 ? TINYGLTF_MODE_TRIANGLES : primitive.mode;
        if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP && mode != TINYGLTF_MODE_TRIANGLE_FAN) continue;
        const auto position = primitive.attributes.find("POSITION");
        if (position == primitive.attributes.end()) continue;
        AccessorView positions, indices;
        if (!viewOf(&quiet, position->second, "POSITION", TINYGLTF_TYPE_VEC3, &positions)) continue;
        if (primitive.indices >= 0 && !viewOf(&quiet, primitive.indices, "index", TINYGLTF_TYPE_SCALAR, &indices)) continue;
        const double corners = static_cast<double>(primitive.indices >= 0 ? indices.count : positions.count);
        added.vertices += static_cast<double>(positions.count);
        added.triangles += mode == TINYGLTF_MODE_TRIANGLES ? std::floor(corners / 3.0) : corners >= 3.0 ? corners - 2.0 : 0.0;
    }
    return added;
}

void addTo(Added* total, const Added& more) {
    total->vertices += more.vertices;
    total->triangles += more.triangles;
    total->meshInstances += more.meshInstances;
    total->nodeInstances += more.nodeInstances;
    total->primitiveInstances += more.primitiveInstances;
    total->height = std::max(total->height, more.height);
}

// What expanding the trees at roots stores, counted without expanding them
// (each node once, its count reused by every path to it). False after the
// refusal of a cycle or of a hierarchy deeper than kDeepestNodes.
bool countNodes(GltfReading* reading, const std::vector<int>& roots, Added* total) {
    const std::vector<tinygltf::Node>& nodes = reading->model->nodes;
    std::vector<Added> below(nodes.size());
    // Each mesh counted once, however many nodes place it: many nodes on a
    // mesh of many primitives would otherwise cost their product.
    const std::vector<tinygltf::Mesh>& meshes = reading->model->meshes;
    std::vector<Added> ofMesh(meshes.size());
    std::vector<char> meshCounted(meshes.size(), 0);
    auto addsOfMesh = [&](int mesh) {
        if (mesh < 0 || static_cast<size_t>(mesh) >= meshes.size()) return Added{};
        if (meshCounted[static_cast<size_t>(mesh)] == 0) {
            ofMesh[static_cast<size_t>(mesh)] = meshAdds(*reading, mesh);
            meshCounted[static_cast<size_t>(mesh)] = 1;
        }
        return ofMesh[static_cast<size_t>(mesh)];
    };
    std::vector<char> state(nodes.size(), 0);  // 0: not reached, 1: on the path, 2: counted
    struct Frame {
        int node;
        size_t child;
    };
    std::vector<Frame> path;
    auto exists = [&](int node) { return node >= 0 && static_cast<size_t>(node) < nodes.size(); };
    for (int root : roots) {
        if (!exists(root)) continue;  // addNode refuses it
        if (state[static_cast<size_t>(root)] == 0) {
            state[static_cast<size_t>(root)] = 1;
            path.push_back(Frame{root, 0});
        }
        while (!path.empty()) {
            Frame& frame = path.back();
            const tinygltf::Node& node = nodes[static_cast<size_t>(frame.node)];
            if (frame.child < node.children.size()) {
                const int child = node.children[frame.child++];
                if (!exists(child)) continue;
                if (state[static_cast<size_t>(child)] == 1) {
                    return refuse(reading, "node " + std::to_string(child) + " is its own ancestor");
                }
                if (state[static_cast<size_t>(child)] == 0) {
                    if (path.size() >= static_cast<size_t>(kDeepestNodes)) {
                        return refuse(reading, "the node hierarchy is deeper than " + std::to_string(kDeepestNodes) + " levels");
                    }
                    state[static_cast<size_t>(child)] = 1;
                    path.push_back(Frame{child, 0});
                }
                continue;
            }
            Added added = addsOfMesh(node.mesh);
            added.nodeInstances = 1;
            Added children;
            for (int child : node.children) {
                if (exists(child)) addTo(&children, below[static_cast<size_t>(child)]);
            }
            addTo(&added, children);
            added.height = children.height + 1;
            if (added.height > kDeepestNodes) {
                return refuse(reading, "the node hierarchy is deeper than " + std::to_string(kDeepestNodes) + " levels");
            }
            below[static_cast<size_t>(frame.node)] = added;
            state[static_cast<size_t>(frame.node)] = 2;
            path.pop_back();
        }
        addTo(total, below[static_cast<size_t>(root)]);
    }
    return true;
}

// Counts what readModel will store and makes room for exactly that, or
// refuses (naming the count) before a thing is stored.
bool prepareLists(GltfReading* reading, const Added& total) {
    char what[128];
    snprintf(what, sizeof what, "the scene's %.0f mesh instance%s", total.meshInstances, total.meshInstances == 1 ? "" : "s");
    if (!expandedModelFits(reading->path, "glTF", what, total.vertices, total.triangles, 0.0, reading->memoryLimit)) {
        reading->status = LoadStatus::failed;
        return false;
    }
    if (total.nodeInstances > kMostNodeInstances) {
        snprintf(what, sizeof what, "the scene expands to %.0f node instances, more than the %.0f this tool expands",
                 total.nodeInstances, kMostNodeInstances);
        return refuse(reading, what);
    }
    if (total.primitiveInstances > kMostNodeInstances) {
        snprintf(what, sizeof what, "the scene places %.0f primitives, more than the %.0f this tool expands",
                 total.primitiveInstances, kMostNodeInstances);
        return refuse(reading, what);
    }
    if ((total.vertices > 0 && !setCapacity(reading->vertices, static_cast<int32_t>(total.vertices), true)) ||
        (total.triangles > 0 && !setCapacity(reading->triangles, static_cast<int32_t>(total.triangles), true))) {
        return outOfMemory(reading);
    }
    return true;
}

// Extensions that change nothing in the geometry may be required.
bool harmless(const std::string& extension) {
    // The 14 is the length of "KHR_materials_", so this matches every name with that prefix; a
    // shorter name simply compares unequal.
    return extension.compare(0, 14, "KHR_materials_") == 0 || extension == "KHR_texture_transform" ||
           extension == "KHR_texture_basisu" || extension == "EXT_texture_webp" || extension == "KHR_lights_punctual";
}

LoadStatus readModel(const MeshInput& input, const tinygltf::Model& model, VertexList* vertices,
                     TriangleList* triangles, Box* bounds) {
    GltfReading reading{input.path, &model, vertices, triangles, bounds};
    reading.memoryLimit = input.memoryLimit;
    if (input.origin != nullptr && input.origin->exact) {
        reading.reference = input.origin->point;
        reading.referenceGiven = input.origin->given;
    }
    if (input.parts != nullptr && input.parts->mode != PartsMode::none) {
        reading.parts = input.parts;
        input.parts->partOfTriangle.clear();
        input.parts->names.clear();
    }
    for (const std::string& extension : model.extensionsRequired) {
        if (!harmless(extension)) {
            refuse(&reading, "the file requires the extension " + extension + ", which this tool does not read");
            return LoadStatus::failed;
        }
    }
    vertices->elementCount = 0;
    triangles->elementCount = 0;
    std::vector<char> onPath;
    try {
        onPath.assign(model.nodes.size(), 0);
        if (model.scenes.empty()) {
            // A file of meshes without scenes: each mesh once, as it stands.
            Added total;
            for (size_t i = 0; i < model.meshes.size(); ++i) addTo(&total, meshAdds(reading, static_cast<int>(i)));
            if (!prepareLists(&reading, total)) return reading.status;
            for (size_t i = 0; i < model.meshes.size(); ++i) {
                for (const tinygltf::Primitive& primitive : model.meshes[i].primitives) {
                    if (!addPrimitive(&reading, primitive, identity(), static_cast<int>(i))) return reading.status;
                }
            }
            return reading.status;
        }
        const bool one = model.defaultScene >= 0;
        if (one && static_cast<size_t>(model.defaultScene) >= model.scenes.size()) {
            refuse(&reading, "the default scene " + std::to_string(model.defaultScene) + " does not exist");
            return LoadStatus::failed;
        }
        const size_t first = one ? static_cast<size_t>(model.defaultScene) : 0;
        const size_t last = one ? first + 1 : model.scenes.size();
        std::vector<int> roots;
        for (size_t s = first; s < last; ++s) roots.insert(roots.end(), model.scenes[s].nodes.begin(), model.scenes[s].nodes.end());
        Added total;
        if (!countNodes(&reading, roots, &total) || !prepareLists(&reading, total)) return reading.status;
        for (size_t s = first; s < last; ++s) {
            for (int node : model.scenes[s].nodes) {
                if (!addNode(&reading, node, identity(), &onPath)) return reading.status;
            }
        }
    } catch (const std::bad_alloc&) {
        outOfMemory(&reading);
    }
    return reading.status;
}

}  // namespace

// Twelve bytes is the length of the GLB header. The size is tested first, so memcmp does not run
// past shorter input.
bool isGlbContent(const unsigned char* data, uint64_t size) {
    return size >= 12 && memcmp(data, "glTF", 4) == 0;
}

// Looks for the shape of the text without parsing it: an optional UTF-8 byte order mark, white
// space, an opening brace, and the key "asset" anywhere. glTF demands that key, which tells it
// from most other JSON.
bool isGltfJsonContent(const unsigned char* data, uint64_t size) {
    uint64_t p = 0;
    if (size >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0) p = 3;
    while (p < size && (data[p] == ' ' || data[p] == '\t' || data[p] == '\n' || data[p] == '\r')) ++p;
    if (p >= size || data[p] != '{') return false;
    static const char kAsset[] = "\"asset\"";
    // The - 1 leaves out the terminating NUL, which the text would not contain.
    return memmem(data, static_cast<size_t>(size), kAsset, sizeof kAsset - 1) != nullptr;
}

LoadStatus readGltfInput(const MeshInput& input, VertexList* vertices, TriangleList* triangles, Box* bounds,
                         ModelUnit* unit) {
    if (input.size > UINT32_MAX) {
        reportError(ErrorCode::meshRefused, "%s: glTF: files of 4 GiB and more are not read", input.path);
        return LoadStatus::failed;
    }
    FileAccess access;
    if (!input.standardInput) {
        const char* slash = strrchr(input.path, '/');
        access.directory = slash == nullptr ? std::string(".") : slash == input.path ? std::string("/.") : std::string(input.path, slash);
    }
    const bool binary = isGlbContent(input.data, input.size);
    const char* format = binary ? "GLB" : "glTF";
    // The container and the JSON are checked before tinygltf sees them.
    GlbParts parts;
    std::string why;
    if (binary && !checkGlbContainer(input.data, input.size, &parts, &why)) {
        reportError(ErrorCode::meshRefused, "%s: GLB: %s", input.path, why.c_str());
        return LoadStatus::failed;
    }
    const unsigned char* json = binary ? parts.json : input.data;
    const size_t jsonSize = binary ? parts.jsonSize : static_cast<size_t>(input.size);
    const uint64_t jsonStart = binary ? static_cast<uint64_t>(parts.json - input.data) : 0;
    std::vector<GltfBufferFacts> buffers;
    size_t at = 0;
    try {
        if (walkGltfJson(json, jsonSize, &buffers, &at) == JsonWalk::tooDeep) {
            reportError(ErrorCode::meshRefused, "%s: %s: the JSON nests deeper than %d levels (at byte %llu)",
                    input.path, format, kDeepestJson, static_cast<unsigned long long>(jsonStart + at));
            return LoadStatus::failed;
        }
        for (size_t i = 0; i < buffers.size(); ++i) {
            const GltfBufferFacts& buffer = buffers[i];
            // The loader would copy the BIN chunk into a buffer of no bytes.
            if (buffer.hasByteLength && buffer.byteLength == 0) {
                reportError(ErrorCode::meshRefused, "%s: %s: buffer %zu has a byteLength of 0 (a buffer holds at least one byte)",
                        input.path, format, i);
                return LoadStatus::failed;
            }
            if (buffer.hasUri && buffer.hasByteLength && !access.directory.empty()) {
                access.bufferFiles.emplace_back(gltfFilePath(access.directory, buffer.uri), buffer.byteLength);
            }
        }
    } catch (const std::bad_alloc&) {
        reportError(ErrorCode::outOfMemory, "out of memory (reading the glTF file)");
        return LoadStatus::outOfMemory;
    }
    LoadStatus status = LoadStatus::failed;
    try {
        tinygltf::TinyGLTF loader;
        loader.SetImageLoader(ignoreImage, nullptr);
        loader.SetFsCallbacks(tinygltf::FsCallbacks{fileExists, expandFilePath, readWholeFile, writeWholeFile, &access});
        tinygltf::Model model;
        std::string error, warning;
        const std::string base = access.directory.empty() ? std::string("/nonexistent") : access.directory;
        // A GLB is what its header's length says; bytes after it are not its.
        const bool loaded =
            binary ? loader.LoadBinaryFromMemory(&model, &error, &warning, input.data, parts.length, base)
                   : loader.LoadASCIIFromString(&model, &error, &warning, reinterpret_cast<const char*>(input.data),
                                                static_cast<unsigned int>(input.size), base);
        if (!loaded) {
            std::string what = !access.refused.empty() ? "a buffer's uri " + access.refused : error;
            while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
            for (char& c : what) c = c == '\n' ? ';' : c;
            char shown[512];
            reportError(ErrorCode::meshRefused, "%s: %s: %s", input.path, format,
                    showBytes(what.data(), what.size(), shown, sizeof shown));
            return LoadStatus::failed;
        }
        status = readModel(input, model, vertices, triangles, bounds);
    } catch (const std::bad_alloc&) {
        reportError(ErrorCode::outOfMemory, "out of memory (reading the glTF file)");
        return LoadStatus::outOfMemory;
    } catch (const std::exception& exception) {
        reportError(ErrorCode::meshRefused, "%s: glTF: %s", input.path, exception.what());
        return LoadStatus::failed;
    }
    // glTF's unit is the metre.
    if (status == LoadStatus::ok) *unit = ModelUnit{1000.0, "m"};
    return status;
}
