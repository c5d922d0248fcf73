// SPDX-License-Identifier: Apache-2.0
#include "mesh_writers.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Narrows to the nearest float. The text and the binary writers both go through it, so a float
// file and a text file of one mesh hold the same coordinates.
float asFloat(double value) {
    return static_cast<float>(value);
}

// Rounds to float first, then prints 9 significant digits, which are enough for a reader to get
// that same float back.
std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.9g", static_cast<double>(asFloat(value)));
    return text;
}

// A number in full for transforms (they are applied in double).
std::string exact(double value) {
    // 17 significant digits bring any finite double back unchanged, and the longest such text
    // (sign, digits, point, exponent) takes 24 characters, well inside the buffer.
    char text[40];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Takes the bytes out by shifting, so the order written doesn't depend on the host's own. For
// 0x0102 in 2 bytes, big-endian shifts by 8 then 0 and gives 01 02, little-endian gives 02 01.
// Only the low size bytes are kept: 300 in 1 byte comes out as 44, so the caller must pick a type
// wide enough for the value.
void putBytes(std::string* out, uint64_t value, int size, bool bigEndian) {
    for (int i = 0; i < size; ++i) {
        const int shift = 8 * (bigEndian ? size - 1 - i : i);
        out->push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void putFloat(std::string* out, float value, bool bigEndian) {
    uint32_t bits;
    // Copies the bit pattern, since a cast to an integer would convert the value; putBytes then
    // orders the bytes.
    memcpy(&bits, &value, 4);
    putBytes(out, bits, 4, bigEndian);
}

void putDouble(std::string* out, double value, bool bigEndian) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    putBytes(out, bits, 8, bigEndian);
}

// Used for the count and index types of the face list. A name not matched above counts as 4 bytes,
// which fits int and uint; the coordinates don't come through here, as a double takes 8.
int sizeOfPlyType(const std::string& type) {
    if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
    if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
    return 4;
}

// Packs 3 bytes into 24 bits and writes them as four 6-bit digits. A group short of bytes is
// filled with zero bits and its missing digits become '=': the single byte 0x4D splits into 19 and
// 16 and gives "TQ==".
std::string base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The step through unsigned char matters where char is signed: a byte of 0x80 or more
        // would otherwise be sign-extended and set bits above its own eight.
        uint32_t chunk = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) chunk |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

// The CRC-32 that ZIP headers carry, worked out bit by bit without a table. It starts from all
// ones and is complemented at the end, so no bytes give 0.
uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // mixed in just for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A JSON array of the numbers in full: {0, 0.5} gives "[0,0.5]", and no values give "[]".
std::string list(const std::vector<double>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i > 0 ? "," : "") + exact(values[i]);
    return text + "]";
}

// The buffer, views and accessors of a glTF model, and its JSON without the
// buffer's uri.
struct GltfParts {
    // The positions first, then each primitive's indices from a multiple of 4 on, with zeros at
    // the end up to a multiple of 4.
    std::string bin;
    std::string json;  // with "@BUFFER@" where the buffer's fields go
};

// Builds the bytes and the JSON side by side, as the views need the offsets the bytes land at.
// View and accessor 0 are the positions; primitive p, when indexed, has view and accessor p + 1.
// Both toGltf and toGlb start from this and differ in where the buffer goes.
GltfParts gltfParts(const PolyMesh& mesh, const GltfOptions& options) {
    GltfParts parts;
    std::string& bin = parts.bin;
    size_t positionCount = mesh.vertices.size();
    if (options.indexType == "none") {
        // Not indexed: the corners of the fanned faces one after another.
        positionCount = 0;
        for (const auto& face : mesh.faces) {
            // A fan about the first corner: a face a b c d gives a b c, then a c d. A face of n
            // corners gives n - 2 triangles, and one with fewer than 3 gives none.
            for (size_t k = 2; k < face.size(); ++k) {
                for (int corner : {face[0], face[k - 1], face[k]}) {
                    for (double c : mesh.vertices[static_cast<size_t>(corner)]) putFloat(&bin, asFloat(c), false);
                    // Shared corners are repeated here, so the count is of what was written: 6
                    // quads give 36 positions, not 8.
                    ++positionCount;
                }
            }
        }
    } else {
        for (const auto& v : mesh.vertices) {
            for (double c : v) putFloat(&bin, asFloat(c), false);
        }
    }
    // Taken before any index is appended, so view 0 covers the positions alone. Each is 12 bytes,
    // so 8 vertices make 96.
    const size_t positionBytes = bin.size();
    // The primitives: one of all faces fanned, or a strip or a fan per face.
    std::vector<std::vector<int>> primitives;
    if (options.mode == 4) {
        primitives.emplace_back();
        for (const auto& face : mesh.faces) {
            for (size_t k = 2; k < face.size(); ++k) {
                primitives.back().insert(primitives.back().end(), {face[0], face[k - 1], face[k]});
            }
        }
    } else {
        for (const auto& face : mesh.faces) {
            // A strip zigzags, so the last two corners swap: the quad 0 1 2 3 is written 0 1 3 2,
            // which is read as the triangles 0 1 3 and 1 2 3, both wound like the face. This needs
            // faces of four corners. For other modes the face's own order is already a fan.
            primitives.push_back(options.mode == 5 ? std::vector<int>{face[0], face[1], face[3], face[2]} : face);
        }
    }
    const int indexSize = options.indexType == "ubyte" ? 1 : options.indexType == "ushort" ? 2 : 4;
    // Must agree with indexSize above: the reader takes the width of an index from this code,
    // while the bytes are written by that size.
    const int componentType = options.indexType == "ubyte" ? 5121 : options.indexType == "ushort" ? 5123 : 5125;
    std::string views = "{\"buffer\":0,\"byteOffset\":0,\"byteLength\":" + std::to_string(positionBytes) + "}";
    std::string accessors = "{\"bufferView\":0,\"componentType\":5126,\"count\":" + std::to_string(positionCount) +
                            ",\"type\":\"VEC3\"}";
    std::string primitiveList;
    for (size_t p = 0; p < primitives.size(); ++p) {
        std::string primitive = "{\"attributes\":{\"POSITION\":0},\"mode\":" + std::to_string(options.mode);
        if (options.indexType != "none") {
            while (bin.size() % 4 != 0) bin.push_back('\0');
            // Taken after the padding, so the filler lies between views and belongs to none. With
            // 96 bytes of positions and 3 ubyte indices, the first view is 96 to 99 and the next
            // starts at 100.
            const size_t offset = bin.size();
            for (int index : primitives[p]) putBytes(&bin, static_cast<uint64_t>(index), indexSize, false);
            views += ",{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) +
                     ",\"byteLength\":" + std::to_string(bin.size() - offset) + "}";
            // Moved by one because view 0 holds the positions; the accessor number below moves for
            // the same reason.
            const size_t view = p + 1;
            accessors += ",{\"bufferView\":" + std::to_string(view) + ",\"componentType\":" +
                         std::to_string(componentType) + ",\"count\":" + std::to_string(primitives[p].size()) +
                         ",\"type\":\"SCALAR\"}";
            primitive += ",\"indices\":" + std::to_string(p + 1);
        }
        primitiveList += (p > 0 ? "," : "") + primitive + "}";
    }
    while (bin.size() % 4 != 0) bin.push_back('\0');
    // Filled while the nodes are written and read only after that loop, since a parent may come
    // after its child in the list. The child numbers must be valid indices into the nodes.
    std::vector<bool> isChild(options.nodes.size(), false);
    std::string nodes;
    for (size_t i = 0; i < options.nodes.size(); ++i) {
        const GltfNode& node = options.nodes[i];
        for (int child : node.children) isChild[static_cast<size_t>(child)] = true;
        std::string text = "{";
        // Each field brings a leading comma, and the first comma is cut off below, so any mix of
        // fields joins correctly and a node with none becomes {}.
        std::string fields;
        if (node.hasMesh) fields += ",\"mesh\":0";
        if (!node.matrix.empty()) fields += ",\"matrix\":" + list(node.matrix);
        if (!node.translation.empty()) fields += ",\"translation\":" + list(node.translation);
        if (!node.rotation.empty()) fields += ",\"rotation\":" + list(node.rotation);
        if (!node.scale.empty()) fields += ",\"scale\":" + list(node.scale);
        if (!node.children.empty()) {
            // Turned into doubles only to share list(); whole numbers of this size print without a
            // point, so they stay valid JSON indices.
            std::vector<double> children(node.children.begin(), node.children.end());
            fields += ",\"children\":" + list(children);
        }
        text += fields.empty() ? "" : fields.substr(1);
        nodes += (i > 0 ? "," : "") + text + "}";
    }
    // The scene names just the nodes that are no other node's child; naming a child too would
    // place it a second time, without its parent's transform.
    std::string roots;
    for (size_t i = 0; i < options.nodes.size(); ++i) {
        if (!isChild[i]) roots += (roots.empty() ? "" : ",") + std::to_string(i);
    }
    std::string required;
    for (const std::string& extension : options.extensionsRequired) {
        required += (required.empty() ? "" : ",") + ("\"" + extension + "\"");
    }
    parts.json = "{\"asset\":{\"version\":\"2.0\",\"generator\":\"solidcast tests\"}";
    // Named in both lists, because glTF wants a required extension to be listed as used as well.
    if (!required.empty()) parts.json += ",\"extensionsUsed\":[" + required + "],\"extensionsRequired\":[" + required + "]";
    parts.json += ",\"scene\":0,\"scenes\":[{\"nodes\":[" + roots + "]}],\"nodes\":[" + nodes + "]" +
                  ",\"meshes\":[{\"primitives\":[" + primitiveList + "]}]" + ",\"accessors\":[" + accessors + "]" +
                  ",\"bufferViews\":[" + views + "]" + ",\"buffers\":[{@BUFFER@\"byteLength\":" +
                  std::to_string(bin.size()) + "}]}";
    return parts;
}

// Puts the fields in place of the 8 characters of the marker. "byteLength" follows directly, so
// the fields must be empty or end in a comma, and the JSON must hold the marker.
std::string withBuffer(std::string json, const std::string& fields) {
    const size_t at = json.find("@BUFFER@");
    return json.replace(at, 8, fields);
}

}  // namespace

PolyMesh polygonsOf(const TestMesh& mesh) {
    PolyMesh poly;
    poly.vertices = mesh.vertices;
    for (const auto& f : mesh.faces) poly.faces.push_back({f[0], f[1], f[2]});
    return poly;
}

// OBJ counts vertices from 1, so the face 0 2 3 1 is written "f 1 3 4 2".
std::string toPolyObj(const PolyMesh& mesh) {
    std::string text;
    for (const auto& v : mesh.vertices) text += "v " + number(v[0]) + " " + number(v[1]) + " " + number(v[2]) + "\n";
    for (const auto& face : mesh.faces) {
        text += "f";
        for (int corner : face) text += " " + std::to_string(corner + 1);
        text += "\n";
    }
    return text;
}

// Bits 0, 1 and 2 of a corner's number choose high on x, y and z: corner 5 is high in x and z, low
// in y. The faces come as low then high z, y and x. low must be the smaller, as swapping the two
// mirrors all three axes and turns the faces inward.
PolyMesh quadCube(double low, double high) {
    PolyMesh cube;
    for (int i = 0; i < 8; ++i) cube.vertices.push_back({i & 1 ? high : low, i & 2 ? high : low, i & 4 ? high : low});
    // Counter-clockwise seen from outside.
    cube.faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    return cube;
}

// The header declares the properties and the rows below write them in the same order, so a change
// to one needs the same change in the other. A format that is neither "ascii" nor
// "binary_big_endian" is written little-endian.
std::string toPly(const PolyMesh& mesh, const PlyOptions& options) {
    const bool ascii = options.format == "ascii";
    const bool big = options.format == "binary_big_endian";
    // Ends the header's lines only; the rows of an ASCII body end in a plain line feed either way.
    const std::string end = options.crlfHeader ? "\r\n" : "\n";
    const std::string coordinate = options.doubles ? "double" : "float";
    std::string text = "ply" + end + "format " + options.format + " 1.0" + end + "comment written by the tests" + end +
                       "obj_info a closed mesh" + end;
    text += "element vertex " + std::to_string(mesh.vertices.size()) + end;
    // Put ahead of x, y and z so that a reader has to find the coordinates by name. With float
    // coordinates and all extras a binary vertex is 12 + 12 + 3 + 4 = 31 bytes.
    if (options.extraProperties) text += "property float nx" + end + "property float ny" + end + "property float nz" + end;
    text += "property " + coordinate + " x" + end + "property " + coordinate + " y" + end + "property " + coordinate +
            " z" + end;
    if (options.extraProperties) {
        text += "property uchar red" + end + "property uchar green" + end + "property uchar blue" + end +
                "property float confidence" + end;
    }
    text += "element face " + std::to_string(mesh.faces.size()) + end;
    if (options.extraProperties) text += "property uchar flags" + end;
    text += "property list " + options.countType + " " + options.indexType + " " + options.indexName + end;
    if (options.edgesAfterFaces) {
        text += "element edge 2" + end + "property int vertex1" + end + "property int vertex2" + end +
                "property list uchar float weights" + end;
    }
    text += "end_header" + end;
    const int countSize = sizeOfPlyType(options.countType), indexSize = sizeOfPlyType(options.indexType);
    for (const auto& v : mesh.vertices) {
        if (ascii) {
            if (options.extraProperties) text += "0 0 1 ";
            const auto put = options.fullPrecision ? exact : number;
            text += put(v[0]) + " " + put(v[1]) + " " + put(v[2]);
            if (options.extraProperties) text += " 255 128 0 0.5";
            text += "\n";
            continue;
        }
        if (options.extraProperties) {
            for (float n : {0.0f, 0.0f, 1.0f}) putFloat(&text, n, big);
        }
        for (double c : v) {
            if (options.doubles) {
                // Unless full precision is asked for, the value is rounded to float before it is
                // widened, so a file of doubles holds the same coordinates as one of floats.
                putDouble(&text, options.fullPrecision ? c : static_cast<double>(asFloat(c)), big);
            } else {
                putFloat(&text, asFloat(c), big);
            }
        }
        if (options.extraProperties) {
            text += "\xFF\x80";
            // The zero for blue needs its own step: appending a C string stops at the first zero
            // byte. The three bytes match the 255 128 0 of the ASCII row.
            text.push_back('\0');
            putFloat(&text, 0.5f, big);
        }
    }
    for (const auto& face : mesh.faces) {
        if (ascii) {
            if (options.extraProperties) text += "7 ";
            text += std::to_string(face.size());
            for (int corner : face) text += " " + std::to_string(corner);
            text += "\n";
            continue;
        }
        if (options.extraProperties) text += "\x07";
        putBytes(&text, face.size(), countSize, big);
        for (int corner : face) putBytes(&text, static_cast<uint64_t>(corner), indexSize, big);
    }
    if (options.edgesAfterFaces) {
        for (int e = 0; e < 2; ++e) {
            if (ascii) {
                // Vertices 0 and 1, then a list of 2 weights; the binary branch writes the same
                // row with a one-byte count.
                text += "0 1 2 0.25 0.75\n";
                continue;
            }
            putBytes(&text, 0, 4, big);
            putBytes(&text, 1, 4, big);
            text += "\x02";
            putFloat(&text, 0.25f, big);
            putFloat(&text, 0.75f, big);
        }
    }
    return text;
}

// The keyword decides the columns: an N adds a normal to each vertex and a C adds a colour after
// it, while plain "OFF" has neither.
std::string toOff(const PolyMesh& mesh, const OffOptions& options) {
    const bool normals = options.keyword.find('N') != std::string::npos;
    const bool colours = options.keyword.find('C') != std::string::npos;
    const std::string counts =
        std::to_string(mesh.vertices.size()) + " " + std::to_string(mesh.faces.size()) + " 0";
    std::string text;
    if (options.comments) text += "# written by the tests\n\n";
    text += options.keyword;
    // Glued counts win over the next-line option. A cube of quads begins "OFF8 6 0" when glued,
    // else "OFF 8 6 0" or the counts on a line of their own.
    text += options.gluedCounts ? counts + "\n" : options.countsOnNextLine ? "\n" + counts + "\n" : " " + counts + "\n";
    if (options.comments) text += "# the vertices\n";
    for (const auto& v : mesh.vertices) {
        text += number(v[0]) + " " + number(v[1]) + " " + number(v[2]);
        if (normals) text += " 0 0 1";
        if (colours) text += " 0.5 0.25 1 1";
        text += options.comments ? "  # a vertex\n" : "\n";
    }
    if (options.comments) text += "\n# the faces\n";
    for (const auto& face : mesh.faces) {
        text += std::to_string(face.size());
        for (int corner : face) text += " " + std::to_string(corner);
        // The corner count at the start of the row tells where the indices end and the colour
        // begins: "4 0 2 3 1 255 0 0".
        if (options.faceColours) text += " 255 0 0";
        text += "\n";
    }
    return text;
}

// Without a buffer uri the bytes go into the JSON as base64 and files.buffer stays empty. With
// one, the caller has to store files.buffer where that uri points.
GltfFiles toGltf(const PolyMesh& mesh, const GltfOptions& options) {
    const GltfParts parts = gltfParts(mesh, options);
    GltfFiles files;
    if (options.bufferUri.empty()) {
        files.json = withBuffer(parts.json, "\"uri\":\"data:application/octet-stream;base64," + base64(parts.bin) + "\",");
    } else {
        files.json = withBuffer(parts.json, "\"uri\":\"" + options.bufferUri + "\",");
        files.buffer = parts.bin;
    }
    return files;
}

// A named buffer leaves out the binary chunk, and its bytes are not in the result; toGltf with the
// same options returns them.
std::string toGlb(const PolyMesh& mesh, const GltfOptions& options) {
    const GltfParts parts = gltfParts(mesh, options);
    std::string json = options.bufferUri.empty() ? withBuffer(parts.json, "")
                                                 : withBuffer(parts.json, "\"uri\":\"" + options.bufferUri + "\",");
    while (json.size() % 4 != 0) json.push_back(' ');
    const bool chunk = options.bufferUri.empty();
    std::string glb = "glTF";
    putBytes(&glb, 2, 4, false);
    // The length of the whole file, so it must follow the padding of the JSON: 400 bytes of JSON
    // and 240 of buffer give 12 + 8 + 400 + 8 + 240 = 668.
    putBytes(&glb, 12 + 8 + json.size() + (chunk ? 8 + parts.bin.size() : 0), 4, false);
    putBytes(&glb, json.size(), 4, false);
    glb += "JSON" + json;
    if (chunk) {
        putBytes(&glb, parts.bin.size(), 4, false);
        // The length of 4 is given because the chunk's type ends in a zero byte, which a plain C
        // string would drop, moving all that follows by one.
        glb += std::string("BIN\0", 4) + parts.bin;
    }
    return glb;
}

// Writes each entry's header, name and bytes in turn while gathering the directory apart, then
// appends the directory and the end record. Sizes and offsets are 4-byte fields and the number of
// files a 2-byte one, so it suits small archives.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string zip, directory;
    for (const auto& file : files) {
        const uint32_t crc = crc32(file.second);
        // Taken before the entry is appended, as the directory must point at the start of the
        // entry's local header.
        const uint64_t offset = zip.size();
        // The 26 bytes that the local header and the directory entry have in common. The size
        // appears twice, compressed and uncompressed, and is the same for stored data.
        auto common = [&](std::string* out) {
            putBytes(out, 20, 2, false);  // version needed
            putBytes(out, 0, 2, false);   // flags
            putBytes(out, 0, 2, false);   // stored
            putBytes(out, 0, 2, false);   // time
            putBytes(out, 0x21, 2, false);  // date: 1980-01-01
            putBytes(out, crc, 4, false);
            putBytes(out, file.second.size(), 4, false);
            putBytes(out, file.second.size(), 4, false);
            putBytes(out, file.first.size(), 2, false);
            putBytes(out, 0, 2, false);  // extra field
        };
        zip += "PK\x03\x04";
        common(&zip);
        zip += file.first + file.second;
        directory += "PK\x01\x02";
        putBytes(&directory, 20, 2, false);  // version made by
        common(&directory);
        putBytes(&directory, 0, 2, false);  // comment
        putBytes(&directory, 0, 2, false);  // disk
        putBytes(&directory, 0, 2, false);  // internal attributes
        putBytes(&directory, 0, 4, false);  // external attributes
        putBytes(&directory, offset, 4, false);
        directory += file.first;
    }
    // Taken before the directory is appended, so it is where the directory starts.
    const uint64_t directoryOffset = zip.size();
    zip += directory + "PK\x05\x06";
    putBytes(&zip, 0, 2, false);
    putBytes(&zip, 0, 2, false);
    // The number of entries on this disk, then in all; with one disk they are equal.
    putBytes(&zip, files.size(), 2, false);
    putBytes(&zip, files.size(), 2, false);
    putBytes(&zip, directory.size(), 4, false);
    putBytes(&zip, directoryOffset, 4, false);
    putBytes(&zip, 0, 2, false);
    return zip;
}

// Writes the mesh as object 1, its faces fanned into triangles, and one build item that places it,
// then packs the model with the two parts that let a reader find it. Transforms go in as given,
// and an empty one leaves the attribute out.
std::string toThreeMf(const PolyMesh& mesh, const ThreeMfOptions& options) {
    std::string model = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"" + options.unit +
                        "\" xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"
                        "<resources>\n<object id=\"1\" type=\"model\"><mesh><vertices>\n";
    for (const auto& v : mesh.vertices) {
        model += "<vertex x=\"" + number(v[0]) + "\" y=\"" + number(v[1]) + "\" z=\"" + number(v[2]) + "\"/>\n";
    }
    model += "</vertices><triangles>\n";
    for (const auto& face : mesh.faces) {
        for (size_t k = 2; k < face.size(); ++k) {
            model += "<triangle v1=\"" + std::to_string(face[0]) + "\" v2=\"" + std::to_string(face[k - 1]) +
                     "\" v3=\"" + std::to_string(face[k]) + "\"/>\n";
        }
    }
    model += "</triangles></mesh></object>\n";
    std::string item = "1";
    // Object 2 holds nothing but a reference to object 1, and the build item then names 2, so a
    // reader has to follow the component to reach the mesh and apply both transforms.
    if (options.viaComponent) {
        model += "<object id=\"2\" type=\"model\"><components><component objectid=\"1\"" +
                 (options.componentTransform.empty() ? std::string() : " transform=\"" + options.componentTransform + "\"") +
                 "/></components></object>\n";
        item = "2";
    }
    model += "</resources>\n<build><item objectid=\"" + item + "\"" +
             (options.transform.empty() ? std::string() : " transform=\"" + options.transform + "\"") +
             "/></build>\n</model>\n";
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"model\" "
        "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>\n";
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Target=\"/3D/3dmodel.model\" "
        "Id=\"rel0\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>\n";
    // The model's entry name must match the Target in the relationships, and the extensions of
    // both parts must be those declared in the content types.
    return storedZip({{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"3D/3dmodel.model", model}});
}
