// SPDX-License-Identifier: Apache-2.0
// Small hostile files through the real binary, one table row each: how the
// file is made, the exit status, a part of the message, and the time and
// the memory the run must stay under (its address space is limited to the
// memory bound, and its peak resident set is checked against it). Each is
// a file that once crashed the tool, exhausted its memory or hung it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mesh_writers.h"
#include "support.h"

namespace {

// Held as long long so that products built from it stay in 64 bits: 8 * 1024 * kMiB below is
// 8589934592, four times more than an int can hold.
constexpr long long kMiB = 1024 * 1024;

// Appends the lowest size bytes of value, least significant first, and drops the bits above them.
// With value 0x21 and size 2 it appends the bytes 21 00. The shift is defined for sizes up to 8,
// the widest field written here.
void putLittle(std::string* out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Overwrites four bytes in place, lowest first, and leaves the string's length alone. The four
// bytes from at on must already exist, since operator[] does not grow the string.
void setLittle(std::string* bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The inverse of setLittle: starts at the highest byte and shifts each lower one in, so 14 00 00
// 00 (hex) reads as 20. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the bits already gathered. The four bytes must lie inside the string.
uint32_t getLittle(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// A GLB of the JSON (padded with blanks) and, when given, a BIN chunk.
std::string glbOf(std::string json, const std::string& bin) {
    while (json.size() % 4 != 0) json.push_back(' ');
    // The lengths below are taken after the padding, so the JSON chunk's length counts the blanks
    // and the chunk after it starts on a multiple of four. bin is not padded here: a caller has to
    // pass a multiple of four bytes, as 12 * vertices is.
    std::string glb = "glTF";
    putLittle(&glb, 2, 4);
    // The length of the whole file: 12 bytes of file header, 8 of the JSON chunk's header, the
    // JSON, and for a BIN chunk another 8 and its bytes. An empty bin adds nothing, as no chunk is
    // written for it.
    putLittle(&glb, 12 + 8 + json.size() + (bin.empty() ? 0 : 8 + bin.size()), 4);
    putLittle(&glb, json.size(), 4);
    glb += "JSON" + json;
    if (!bin.empty()) {
        putLittle(&glb, bin.size(), 4);
        // The chunk type ends in a NUL, so its length of 4 is passed; built from the bare literal,
        // the string would end after "BIN" and shift everything behind it by one byte.
        glb += std::string("BIN\0", 4) + bin;
    }
    return glb;
}

// The cube's glTF with the JSON nested depth levels deep in its extras.
std::string deepGltf(int depth) {
    std::string json = toGltf(quadCube(-1, 1)).json;
    // Inserted right behind the opening brace, with a comma because the cube's own members follow.
    // That fixes the byte the refusal names: "extras": fills bytes 1 to 9, the brackets start at
    // byte 10, and as the outer object is level 1, the 512th bracket opens level 513 at byte 10 +
    // 511 = 521. In a GLB the 20 bytes of headers before the JSON make it 541.
    return json.insert(1, "\"extras\":" + std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') + ",");
}

// The cube's glTF under levels of nodes, each holding the next twice: 2^levels
// instances (of a node without a mesh when meshless).
std::string doublingGltf(int levels, bool meshless = false) {
    GltfOptions options;
    // Emptied first so that the loop's i is also the node's index; the children, named as i + 1,
    // depend on it.
    options.nodes.clear();
    for (int i = 0; i < levels; ++i) {
        GltfNode node;
        node.hasMesh = false;
        // The same child twice, so each level doubles the instances while the file grows by one
        // node. For 40 levels the last node stands 2^40 = 1099511627776 times, with 12 triangles
        // each 13194139533312, and all levels together make 2^41 - 1 = 2199023255551 node
        // instances.
        node.children = {i + 1, i + 1};
        options.nodes.push_back(node);
    }
    // The last node, at index levels, is the one the deepest pair of children names. With levels 0
    // it is the only node.
    options.nodes.push_back(GltfNode{});
    options.nodes.back().hasMesh = !meshless;
    return toGltf(quadCube(-1, 1), options).json;
}

// One mesh of primitives primitives, each on the one accessor of vertices
// vertices (zeros) in a GLB's BIN chunk, placed by nodes nodes; mode: the
// primitives' mode (-1: none given, triangles), material: theirs (-1: none).
std::string manyPrimitivesGlb(int primitives, int vertices, int nodes = 1, int mode = -1, long long material = -1) {
    std::string primitive = "{\"attributes\":{\"POSITION\":0}";
    // Tested against 0 and not for being nonzero, because 0 is a mode and a material index that
    // can be asked for; a row below passes mode 0 for points.
    if (mode >= 0) primitive += ",\"mode\":" + std::to_string(mode);
    if (material >= 0) primitive += ",\"material\":" + std::to_string(material);
    primitive += "}";
    std::string list, nodeList, roots;
    // All primitives are the same text and share accessor 0, so the vertices a reader counts are
    // primitives x vertices x nodes while the BIN chunk holds them once: 3000 primitives on
    // 1,000,000 vertices are 3000000000 vertices from 12 MB of zeros.
    for (int i = 0; i < primitives; ++i) list += std::string(i > 0 ? "," : "") + primitive;
    for (int i = 0; i < nodes; ++i) {
        nodeList += std::string(i > 0 ? "," : "") + "{\"mesh\":0}";
        // Every node is a root of the scene, so each one places the mesh once: 10000 nodes on
        // 100000 primitives of 3 vertices again come to 3000000000.
        roots += std::string(i > 0 ? "," : "") + std::to_string(i);
    }
    // Three 4-byte floats a vertex. The product is an int, so vertices has to stay below about 178
    // million. The same figure serves as the view's length, the buffer's length and the size of
    // the BIN chunk, which must agree for the counts to be what is refused.
    const std::string bytes = std::to_string(12 * vertices);
    const std::string json = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[" + roots + "]}],\"nodes\":[" +
                             nodeList + "],\"meshes\":[{\"primitives\":[" + list + "]}],\"accessors\":[{\"bufferView\":0,"
                             "\"componentType\":5126,\"count\":" + std::to_string(vertices) + ",\"type\":\"VEC3\"}],"
                             "\"bufferViews\":[{\"buffer\":0,\"byteLength\":" + bytes + "}],\"buffers\":[{\"byteLength\":" +
                             bytes + "}]}";
    return glbOf(json, std::string(static_cast<size_t>(12 * vertices), '\0'));
}

// The cube's GLB with its BIN chunk's length made more bytes than follow.
std::string overrunGlb(uint32_t more) {
    std::string glb = toGlb(quadCube(-1, 1));
    // The BIN chunk's header follows the 12-byte file header, the JSON chunk's 8-byte header and
    // the JSON, whose length stands at byte 12. For this cube that gives byte 492, the offset the
    // expected message names.
    const size_t bin = 20 + getLittle(glb, 12);
    // Only the chunk's own length grows, here from 240 to 248; the file's total length and its
    // bytes stay, so the chunk runs past the end by exactly more bytes.
    setLittle(&glb, bin, getLittle(glb, bin) + more);
    return glb;
}

// The cube's GLB with the buffer's byteLength written as 0 (blanks keep the chunk's length).
std::string zeroLengthGlb() {
    std::string glb = toGlb(quadCube(-1, 1));
    const std::string field = "\"byteLength\":";
    // Searched from the end, so it is the last byteLength in the file that changes; its digits run
    // up to the next closing brace.
    const size_t at = glb.rfind(field) + field.size();
    const size_t digits = glb.find('}', at) - at;
    // The new text is as long as the old, "240" becoming a 0 and two blanks, so neither the JSON
    // chunk's length nor the file's total has to be rewritten.
    glb.replace(at, digits, "0" + std::string(digits - 1, ' '));
    return glb;
}

// Leaves <model> and <resources> open: whoever appends to it must close the resources, add a
// <build> and close the model. It is a plain pointer, so one side of each concatenation has to be
// a std::string.
const char* const kThreeMfHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
    "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>";

// Gives content types by extension, for "rels" and "model" only. A model part with another
// extension needs an Override of its own, which threeMfNamed puts before the closing </Types>;
// that tag must therefore stay in the text as it is.
std::string threeMfTypes() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"model\" "
           "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>\n";
}

// One relationship, leading to the model part. threeMfNamed searches this text for the target and
// thumbnailThreeMf for the closing tag, and both replace a fixed number of characters, so a change
// of either string has to be made there too.
std::string threeMfRels() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Target=\"/3D/3dmodel.model\" Id=\"rel0\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>"
           "</Relationships>\n";
}

// Packs a complete model text with the two parts that lead a reader to it. The path must match the
// target in threeMfRels, which writes it with a leading slash.
std::string threeMfOf(const std::string& model) {
    return storedZip({{"[Content_Types].xml", threeMfTypes()}, {"_rels/.rels", threeMfRels()}, {"3D/3dmodel.model", model}});
}

// The same, the model part named as no ".model" part is (the relationship and an override name it).
std::string threeMfNamed(const std::string& model, const std::string& part) {
    std::string types = threeMfTypes(), rels = threeMfRels();
    // Replaces the 8 characters of </Types> by the override and the same tag again. Without the
    // override a part such as 3D/model.xml would have no content type, as neither default covers
    // its extension.
    types.replace(types.find("</Types>"), 8, "<Override PartName=\"/" + part +
                  "\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>");
    // 17 is the length of "/3D/3dmodel.model". The part's name is given without the leading slash,
    // as the ZIP entry needs it, and the slash is added for the relationship and the override.
    rels.replace(rels.find("/3D/3dmodel.model"), 17, "/" + part);
    return storedZip({{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {part, model}});
}

// Object 1: the cube as 12 triangles.
std::string threeMfCube() {
    std::string text = "<object id=\"1\" type=\"model\"><mesh><vertices>";
    for (int i = 0; i < 8; ++i) {
        // The bits of i are the coordinates, x the lowest: vertex 5 is (1, 0, 1). The faces below
        // count on this numbering.
        text += "<vertex x=\"" + std::to_string(i & 1) + "\" y=\"" + std::to_string((i >> 1) & 1) + "\" z=\"" +
                std::to_string((i >> 2) & 1) + "\"/>";
    }
    text += "</vertices><triangles>";
    // Two triangles a side, in the order z = 0, z = 1, y = 0, y = 1, x = 0, x = 1, wound
    // counter-clockwise seen from outside. The first, 0 2 3, runs (0,0,0), (0,1,0), (1,1,0), so
    // its normal points to -z.
    const int faces[12][3] = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                              {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
    for (const auto& f : faces) {
        text += "<triangle v1=\"" + std::to_string(f[0]) + "\" v2=\"" + std::to_string(f[1]) + "\" v3=\"" +
                std::to_string(f[2]) + "\"/>";
    }
    return text + "</triangles></mesh></object>";
}

// The cube under levels of objects, each holding two components of the one
// below, in the model part named part.
std::string doublingThreeMf(int levels, const std::string& part = "3D/3dmodel.model", bool empty = false) {
    // Object 1 is the cube or a mesh with no vertices and no triangles. With the empty one there
    // is nothing to count in triangles, so only the number of object instances can stop the
    // expansion.
    std::string model = kThreeMfHead + (empty ? std::string("<object id=\"1\" type=\"model\"><mesh><vertices/><triangles/></mesh></object>")
                                              : threeMfCube());
    for (int i = 0; i < levels; ++i) {
        // Object i + 2 holds object i + 1 twice, so every object is defined before it is named.
        // For 40 levels the build item names object 41, which expands to 2^40 cubes and 2^41 - 1
        // object instances in all.
        model += "<object id=\"" + std::to_string(i + 2) + "\" type=\"model\"><components><component objectid=\"" +
                 std::to_string(i + 1) + "\"/><component objectid=\"" + std::to_string(i + 1) + "\"/></components></object>";
    }
    model += "</resources><build><item objectid=\"" + std::to_string(levels + 1) + "\"/></build></model>";
    // Only a name other than the usual one takes the way over threeMfNamed, which adds the
    // override.
    return part == "3D/3dmodel.model" ? threeMfOf(model) : threeMfNamed(model, part);
}

// The cube under levels of doubling components, with more triangles in its
// mesh after an end tag of its object that the library passes over.
std::string hiddenTrianglesThreeMf(int levels, int hidden) {
    std::string mesh = threeMfCube();
    // The end tag stands inside <triangles>, which is still open, so the XML is not well formed
    // from there on. The triangles after it would belong to an object 999 for a reader that takes
    // tags one at a time, and to the cube for one that ignores the stray tags.
    std::string more = "</object><object id=\"999\" type=\"model\">";
    for (int i = 0; i < hidden; ++i) more += "<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>";
    // Put before the only </triangles> of the cube, so the cube's own 12 triangles come first and
    // its closing tags still follow. Counted in full, 16 doublings of 100,012 triangles would be
    // over 6.5 x 10^9.
    mesh.insert(mesh.find("</triangles>"), more);
    std::string model = kThreeMfHead + mesh;
    for (int i = 0; i < levels; ++i) {
        model += "<object id=\"" + std::to_string(i + 2) + "\" type=\"model\"><components><component objectid=\"" +
                 std::to_string(i + 1) + "\"/><component objectid=\"" + std::to_string(i + 1) + "\"/></components></object>";
    }
    return threeMfOf(model + "</resources><build><item objectid=\"" + std::to_string(levels + 1) + "\"/></build></model>");
}

// doublingThreeMf's model part with a NUL after each object's id, which
// ends the id for the library.
std::string nulIdsThreeMf(int levels) {
    std::string model = kThreeMfHead + threeMfCube();
    for (int i = 0; i < levels; ++i) {
        // The NUL is added as a string of one character because a literal would end at it. The
        // id's bytes are "2", NUL, "x", while the components name plain "2": the references meet
        // their objects only if the id is taken to end at the NUL, and the row expects the same
        // counts as for plain ids.
        model += "<object id=\"" + std::to_string(i + 2) + std::string(1, '\0') + "x\" type=\"model\"><components>"
                 "<component objectid=\"" + std::to_string(i + 1) + "\"/><component objectid=\"" + std::to_string(i + 1) +
                 "\"/></components></object>";
    }
    return threeMfOf(model + "</resources><build><item objectid=\"" + std::to_string(levels + 1) + "\"/></build></model>");
}

// One object and items build items that all place it. The reader's count covers objects,
// components and items together, so 100,000 items are reported as 100,001.
std::string manyItemsThreeMf(int items) {
    std::string model = kThreeMfHead + threeMfCube() + "</resources><build>";
    for (int i = 0; i < items; ++i) model += "<item objectid=\"1\"/>";
    return threeMfOf(model + "</build></model>");
}

// Raw deflate of text, ended with a full flush (the pieces may then follow
// one another) or, for the last, as the stream's end.
std::string deflatePiece(const std::string& text, bool last) {
    // The zeroed structure matters: null allocation hooks tell zlib to use its own allocator, and
    // deflateInit2 reads them.
    z_stream stream{};
    // The negative window size asks for raw deflate without zlib's header and checksum, which is
    // the form a ZIP entry holds.
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the room for a stream finished in one call; the extra 64 bytes leave
    // space for the marker a full flush adds. With enough room, one call of deflate takes the
    // whole text.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    // A full flush ends on a byte boundary and forgets the text before it, so a piece refers to
    // nothing outside itself. That is what lets the same packed block be appended thousands of
    // times. Only Z_FINISH marks the last block, so exactly one piece, at the end, may be made
    // with last set.
    deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// A 3MF whose one object has vertexBlocks x 10,000 vertices: the model part
// deflated (each block's deflate repeated) and stored with ZIP64 sizes, so
// that a few MB stand for several GB of XML.
std::string hugeThreeMf(int vertexBlocks) {
    std::string block;
    // 27 bytes a vertex, so a block is 270,000 bytes of XML. With 20,000 blocks that is 5.4 x 10^9
    // bytes, more than a 32-bit size field can hold, hence the ZIP64 sizes below.
    for (int i = 0; i < 10000; ++i) block += "<vertex x=\"1\" y=\"2\" z=\"3\"/>";
    const std::string head = std::string(kThreeMfHead) + "<object id=\"1\" type=\"model\"><mesh><vertices>";
    const std::string tail = "</vertices><triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh></object>"
                             "</resources><build><item objectid=\"1\"/></build></model>";
    // Compressed once and then repeated; the builder never holds the full XML.
    const std::string packedBlock = deflatePiece(block, false);
    std::string packed = deflatePiece(head, false);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    for (int i = 0; i < vertexBlocks; ++i) {
        packed += packedBlock;
        // Works out the checksum of the joined text from the two checksums and the length of the
        // second part, without going over the gigabytes. The order counts: the text so far first,
        // the block after it.
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(block.size()));
    }
    packed += deflatePiece(tail, true);
    crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())),
                        static_cast<z_off_t>(tail.size()));
    // The block count is widened before the product, so the size is computed in 64 bits.
    const uint64_t size = head.size() + block.size() * static_cast<uint64_t>(vertexBlocks) + tail.size();
    // The small parts stored, then the model part with its ZIP64 sizes.
    std::string zip = storedZip({{"[Content_Types].xml", threeMfTypes()}, {"_rels/.rels", threeMfRels()}});
    // The end record is 22 bytes when it has no comment, and the directory's offset stands 16
    // bytes into it, 6 from the end of the file.
    const size_t directoryAt = getLittle(zip, zip.size() - 6);
    std::string directory = zip.substr(directoryAt, zip.size() - 22 - directoryAt);
    // Cuts off the old directory and end record, so that the new entry takes their place. The
    // entries before it do not move, and the offsets in the saved directory stay right.
    zip.resize(directoryAt);
    const std::string name = "3D/3dmodel.model";
    // The 26 bytes that a local header and a directory entry have in common, from the version
    // needed to the length of the extra field. Written by one function, the two copies cannot
    // differ.
    auto fields = [&](std::string* out) {
        putLittle(out, 45, 2);  // version needed: ZIP64
        putLittle(out, 0, 2);
        putLittle(out, 8, 2);  // deflated
        putLittle(out, 0, 2);
        putLittle(out, 0x21, 2);
        putLittle(out, crc, 4);
        // All ones in both 32-bit size fields send the reader to the ZIP64 extra field for the
        // real values.
        putLittle(out, 0xFFFFFFFFu, 4);
        putLittle(out, 0xFFFFFFFFu, 4);
        putLittle(out, name.size(), 2);
        // The length of the extra field that sizes() writes: 2 for its id, 2 for its length and 8
        // for each of two sizes.
        putLittle(out, 20, 2);
    };
    // The ZIP64 extra field: id 1, then 16 bytes of data. The uncompressed size comes first here,
    // the reverse of the order in the header's own size fields.
    auto sizes = [&](std::string* out) {
        putLittle(out, 1, 2);
        putLittle(out, 16, 2);
        putLittle(out, size, 8);
        putLittle(out, packed.size(), 8);
    };
    // Taken before the header is appended, because the directory entry has to point at the
    // header's first byte.
    const size_t localAt = zip.size();
    zip += "PK\x03\x04";
    fields(&zip);
    zip += name;
    sizes(&zip);
    zip += packed;
    directory += "PK\x01\x02";
    // The version that made the entry: a field only the directory has, so it stands outside
    // fields().
    putLittle(&directory, 45, 2);
    fields(&directory);
    // Comment length, disk number and internal attributes, two bytes each, then four bytes of
    // external attributes and the local header's offset. That offset fits in 32 bits because the
    // packed file is only a few MB.
    putLittle(&directory, 0, 2);
    putLittle(&directory, 0, 2);
    putLittle(&directory, 0, 2);
    putLittle(&directory, 0, 4);
    putLittle(&directory, localAt, 4);
    directory += name;
    sizes(&directory);
    const size_t newDirectoryAt = zip.size();
    zip += directory + "PK\x05\x06";
    putLittle(&zip, 0, 4);
    // Entries on this disk and in total: the content types, the relationships and the model.
    // Adding a part means raising both.
    putLittle(&zip, 3, 2);
    putLittle(&zip, 3, 2);
    putLittle(&zip, directory.size(), 4);
    putLittle(&zip, newDirectoryAt, 4);
    putLittle(&zip, 0, 2);
    return zip;
}

// The cube's 3MF with a thumbnail of mebibytes MiB of zeros, deflated (a
// few KB a MiB), that its relationships name.
std::string thumbnailThreeMf(int mebibytes) {
    const std::string block(1 << 20, '\0');
    // One MiB of zeros packed once and repeated, as in hugeThreeMf, with the checksum combined
    // block by block.
    const std::string packedBlock = deflatePiece(block, false);
    std::string packed;
    uLong crc = crc32(0, nullptr, 0);
    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    for (int i = 0; i < mebibytes; ++i) {
        packed += packedBlock;
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(block.size()));
    }
    // An empty last piece: it adds no data and no checksum, but without it the deflate stream
    // would have no final block.
    packed += deflatePiece("", true);
    std::string rels = threeMfRels();
    // 16 is the length of </Relationships>, which is put back after the new entry.
    rels.replace(rels.find("</Relationships>"), 16, "<Relationship Target=\"/Metadata/thumbnail.png\" Id=\"rel1\" "
                 "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail\"/></Relationships>");
    std::string zip = storedZip({{"[Content_Types].xml", threeMfTypes()}, {"_rels/.rels", rels},
                                 {"3D/3dmodel.model", kThreeMfHead + threeMfCube() + "</resources><build><item objectid=\"1\"/>"
                                                      "</build></model>"}});
    // The thumbnail after the stored parts, then the directory again with it.
    const size_t directoryAt = getLittle(zip, zip.size() - 6);
    std::string directory = zip.substr(directoryAt, zip.size() - 22 - directoryAt);
    zip.resize(directoryAt);
    const std::string name = "Metadata/thumbnail.png";
    auto fields = [&](std::string* out) {
        putLittle(out, 20, 2);
        putLittle(out, 0, 2);
        putLittle(out, 8, 2);  // deflated
        putLittle(out, 0, 2);
        putLittle(out, 0x21, 2);
        putLittle(out, crc, 4);
        putLittle(out, packed.size(), 4);
        // The uncompressed size in a plain 32-bit field, so mebibytes has to stay below 4096; 1536
        // gives 1610612736. There is no extra field, hence the length 0 below.
        putLittle(out, static_cast<uint64_t>(mebibytes) << 20, 4);
        putLittle(out, name.size(), 2);
        putLittle(out, 0, 2);
    };
    const size_t localAt = zip.size();
    zip += "PK\x03\x04";
    fields(&zip);
    zip += name + packed;
    directory += "PK\x01\x02";
    putLittle(&directory, 20, 2);
    fields(&directory);
    putLittle(&directory, 0, 2);
    putLittle(&directory, 0, 2);
    putLittle(&directory, 0, 2);
    putLittle(&directory, 0, 4);
    putLittle(&directory, localAt, 4);
    directory += name;
    const size_t newDirectoryAt = zip.size();
    zip += directory + "PK\x05\x06";
    putLittle(&zip, 0, 4);
    // Four entries here: the three stored parts and the thumbnail.
    putLittle(&zip, 4, 2);
    putLittle(&zip, 4, 2);
    putLittle(&zip, directory.size(), 4);
    putLittle(&zip, newDirectoryAt, 4);
    putLittle(&zip, 0, 2);
    return zip;
}

// PLY bodies, one record a line, shared by the two PLY builders. A header used with them must
// declare 4 vertices of three values and, where the faces follow, 4 faces led by their corner
// count.
const char* const kTetrahedronVertices = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
const char* const kTetrahedronFaces = "3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";

// A tetrahedron in ASCII PLY with an element of no properties and a huge count before its faces.
std::string emptyElementPly() {
    // The body has no line for the element "nothing": its faces follow the vertices directly. A
    // reader that used up a line for each record would lose the faces, and one that stepped
    // through 10^18 records would not end within the row's time.
    return std::string("ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
                       "element nothing 999999999999999999\nelement face 4\nproperty list uchar int vertex_indices\n"
                       "end_header\n") + kTetrahedronVertices + kTetrahedronFaces;
}

// An element whose name would retitle a terminal's window, its records cut short.
std::string escapeNamePly(const std::string& format) {
    // The blank after \x07 also ends the hex escape, which would otherwise take in a hex digit
    // that followed it.
    std::string text = "ply\nformat " + format + " 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                       "property float z\nelement \x1B]0;owned\x07 2\nproperty float w\nend_header\n";
    return text + (format == "ascii" ? std::string(kTetrahedronVertices) + "1\n" : std::string(4 * 12 + 4, '\0'));
}

// A 3MF of one object of count tetrahedra apart, each triangle with its own
// base material of a group of count.
std::string manyMaterialsThreeMf(int count) {
    std::string materials = "<basematerials id=\"1\">", vertices, triangles;
    for (int i = 0; i < count; ++i) {
        materials += "<base name=\"m" + std::to_string(i) + "\" displaycolor=\"#FF0000\"/>";
        // Tetrahedron i spans x from 2i to 2i + 1, which leaves a gap of one unit before the next,
        // so no two of them touch.
        const std::string x = std::to_string(2 * i), x1 = std::to_string(2 * i + 1);
        vertices += "<vertex x=\"" + x + "\" y=\"0\" z=\"0\"/><vertex x=\"" + x1 + "\" y=\"0\" z=\"0\"/><vertex x=\"" + x +
                    "\" y=\"1\" z=\"0\"/><vertex x=\"" + x + "\" y=\"0\" z=\"1\"/>";
        // Each tetrahedron has four vertices of its own, so its first index is 4i; number 3 uses
        // 12 to 15.
        const int v = 4 * i;
        const int faces[4][3] = {{v, v + 2, v + 1}, {v, v + 1, v + 3}, {v, v + 3, v + 2}, {v + 1, v + 2, v + 3}};
        for (const auto& f : faces) {
            triangles += "<triangle v1=\"" + std::to_string(f[0]) + "\" v2=\"" + std::to_string(f[1]) + "\" v3=\"" +
                         std::to_string(f[2]) + "\" pid=\"1\" p1=\"" + std::to_string(i) + "\"/>";
        }
    }
    // The material group has taken id 1, which the triangles' pid names, so the object is 2.
    return threeMfOf(kThreeMfHead + materials + "</basematerials><object id=\"2\" type=\"model\"><mesh><vertices>" +
                     vertices + "</vertices><triangles>" + triangles + "</triangles></mesh></object></resources><build>"
                     "<item objectid=\"2\"/></build></model>");
}

// An OBJ tetrahedron after statements usemtl lines naming names materials in
// turn, each followed by a face of the tetrahedron when faced (a material
// is a part once a face uses it).
std::string manyMaterialsObj(int statements, int names, bool faced) {
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n";
    for (int i = 0; i < statements; ++i) text += "usemtl m" + std::to_string(i % names) + (faced ? "\nf 1 3 2\n" : "\n");
    // These faces belong to the last material named, which in the unfaced form is the only one
    // with faces and so becomes part 1.
    return text + "f 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
}

// An OBJ tetrahedron after statements o lines of distinct names no face follows.
std::string manyEmptyObjectsObj(int statements) {
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n";
    for (int i = 0; i < statements; ++i) text += "o empty" + std::to_string(i) + "\n";
    // Only "solid" is followed by faces, so it is part 1 however many names came before.
    return text + "o solid\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
}

// An OBJ of count boxes apart, "o bI" each, on a lattice through the unit cube.
std::string apartBoxesObj(int count) {
    // The smallest cube of cells with room for count boxes: for 10,000 it is 22 a side, as 21^3 is
    // 9261 and 22^3 is 10648.
    int side = 1;
    while (side * side * side < count) ++side;
    // Corners are numbered by bits, x the lowest, as the loop over c below writes them. Each quad
    // is wound counter-clockwise seen from outside.
    static const int kQuads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::string text;
    char line[96];
    for (int b = 0; b < count; ++b) {
        // The box's cell, x running fastest: with 22 a side, box 9999 is in cell (11, 14, 20).
        const int at[3] = {b % side, b / side % side, b / (side * side)};
        text += "o b" + std::to_string(b) + "\n";
        for (int c = 0; c < 8; ++c) {
            double v[3];
            // A box fills the middle from 0.2 to 0.8 of its cell, so neighbours are 0.4 of a cell
            // apart and no bounding boxes meet. The division by side brings the lattice into the
            // unit cube, which the row's --bounds names.
            for (int a = 0; a < 3; ++a) v[a] = (at[a] + ((c >> a & 1) != 0 ? 0.8 : 0.2)) / side;
            snprintf(line, sizeof line, "v %.7f %.7f %.7f\n", v[0], v[1], v[2]);
            text += line;
        }
        for (const auto& q : kQuads) {
            // OBJ counts vertices from 1 over the whole file, and each box before this one has
            // written 8. A quad becomes the triangles 0 1 2 and 0 2 3 of its corners.
            const int first = 8 * b + 1;
            snprintf(line, sizeof line, "f %d %d %d\nf %d %d %d\n", first + q[0], first + q[1], first + q[2], first + q[0],
                     first + q[2], first + q[3]);
            text += line;
        }
    }
    return text;
}

// A manifest of one item (its input the cube of cube.obj) with more members
// passed through: count named "kI", or count names length bytes long.
std::function<std::string(const std::string&)> manifestWithMembers(int count, size_t length) {
    return [=](const std::string& dir) {
        writeFile(dir + "/cube.obj", toPolyObj(quadCube(-1, 1)));
        std::string line = "{\"input\": \"cube.obj\", \"output\": \"cube.npy\", \"depth\": 3";
        for (int i = 0; i < count; ++i) {
            // A length of 0 selects the short names. The long ones are one repeated letter with i
            // behind it; the number keeps them distinct once the letters come round after 26, and
            // makes each a few bytes longer than length.
            const std::string name = length == 0 ? "k" + std::to_string(i) : std::string(length, 'a' + static_cast<char>(i % 26)) + std::to_string(i);
            line += ", \"" + name + "\": " + std::to_string(i);
        }
        writeFile(dir + "/set.jsonl", line + "}\n");
        return std::string("set.jsonl");
    };
}

// One case of the table. The fields are filled by position, so their order is part of every row;
// command comes last because most rows leave it at its default of the input and depth 3.
struct Row {
    const char* label;
    std::function<std::string(const std::string& dir)> make;  // makes the input, returns its argument
    int status;
    const char* message;  // a part of stdout + stderr
    int seconds;          // the run ends before this
    long long memory;     // bytes: the address-space limit and the bound of the peak resident set
    bool byMemory;        // the refusal depends on the memory available: not where the address space cannot be limited
    std::vector<std::string> command = {"{}", "3"};  // the arguments, {} the input's
};

// Captures the name and content by value, because the file is written only when the test calls the
// result with its directory. The content itself is built when rows() runs, so the inputs passed
// through here are all in memory together.
std::function<std::string(const std::string&)> file(const std::string& name, const std::string& content) {
    return [=](const std::string& dir) {
        writeFile(dir + "/" + name, content);
        return name;
    };
}

// A glTF whose buffer names buffer.bin, and what stands there: made by place.
std::function<std::string(const std::string&)> gltfBuffer(std::function<void(const std::string& dir, const std::string& bytes)> place) {
    // The model goes into a directory of its own below the test's, so that a link can lead out of
    // the model's directory and still stay within the one the test removes. buffer.bin itself is
    // not written here: place puts something there or leaves it out, and is given the bytes the
    // model expects.
    return [=](const std::string& dir) {
        GltfOptions options;
        options.bufferUri = "buffer.bin";
        const GltfFiles files = toGltf(quadCube(-1, 1), options);
        mkdir((dir + "/model").c_str(), 0755);
        writeFile(dir + "/model/cube.gltf", files.json);
        place(dir, files.buffer);
        return std::string("model/cube.gltf");
    };
}

// Builds the table. Many messages hold exact counts, lines or byte offsets that follow from the
// builders above, so a change to a builder's text, even in its length, has to be carried into the
// messages. Rows with byMemory set expect a refusal that depends on the memory limit.
std::vector<Row> rows() {
    const long long small = 512 * kMiB;
    return {
        {"glTF JSON nested 20,000 deep", file("deep.gltf", deepGltf(20000)), 1,
         "deep.gltf: glTF: the JSON nests deeper than 512 levels (at byte 521)", 10, small, false},
        {"GLB JSON nested 20,000 deep", file("deep.glb", glbOf(deepGltf(20000), "")), 1,
         "deep.glb: GLB: the JSON nests deeper than 512 levels (at byte 541)", 10, small, false},
        {"glTF nodes doubling 40 times", file("twice.gltf", doublingGltf(40)), 1,
         "twice.gltf: glTF: 13194139533312 triangles in the scene's 1099511627776 mesh instances, more than the "
         "2147483647 the triangle list holds", 10, small, false},
        {"glTF nodes without a mesh doubling 40 times", file("twice.gltf", doublingGltf(40, true)), 1,
         "twice.gltf: glTF: the scene expands to 2199023255551 node instances, more than the 16777216 this tool expands",
         10, small, false},
        {"glTF nodes doubling 24 times", file("twice.gltf", doublingGltf(24)), 1,
         "twice.gltf: glTF: 134217728 vertices and 201326592 triangles in the scene's 16777216 mesh instances need "
         "about 3.8 GiB of memory, but", 10, small, true},
        {"GLB of 3000 primitives on one million-vertex accessor", file("many.glb", manyPrimitivesGlb(3000, 1000000)), 1,
         "many.glb: glTF: 3000000000 vertices in the scene's 1 mesh instance, more than the 2147483647 the vertex list holds",
         10, small, false},
        {"GLB BIN chunk 8 bytes past the end", file("over.glb", overrunGlb(8)), 1,
         "over.glb: GLB: chunk 1 (BIN, at byte 492) is 248 bytes long and runs 8 bytes past the GLB's end", 10, small, false},
        {"GLB buffer of byteLength 0", file("zero.glb", zeroLengthGlb()), 1,
         "zero.glb: GLB: buffer 0 has a byteLength of 0 (a buffer holds at least one byte)", 10, small, false},
        {"glTF buffer a link to /dev/zero",
         gltfBuffer([](const std::string& dir, const std::string&) { symlink("/dev/zero", (dir + "/model/buffer.bin").c_str()); }),
         1, "model/cube.gltf: glTF: a buffer's uri 'buffer.bin': it leads out of the model's directory", 10, small, false},
        {"glTF buffer a FIFO",
         gltfBuffer([](const std::string& dir, const std::string&) { mkfifo((dir + "/model/buffer.bin").c_str(), 0644); }), 1,
         "model/cube.gltf: glTF: a buffer's uri 'buffer.bin': it is not a regular file", 10, small, false},
        {"glTF buffer a sparse file of 8 GiB",
         gltfBuffer([](const std::string& dir, const std::string&) {
             writeFile(dir + "/model/buffer.bin", "");
             // Extending the empty file gives it a length of 8 GiB without writing the data.
             EXPECT_EQ(truncate((dir + "/model/buffer.bin").c_str(), 8 * 1024 * kMiB), 0);
         }),
         1, "model/cube.gltf: glTF: a buffer's uri 'buffer.bin': the file holds 8589934592 bytes, not the 240 of the buffer's byteLength",
         10, small, false},
        {"glTF buffer a link out of the model's directory",
         gltfBuffer([](const std::string& dir, const std::string& bytes) {
             // The file outside holds exactly the bytes the model expects, so its size and content
             // give no cause for refusal and only its place does.
             writeFile(dir + "/outside.bin", bytes);
             // The link's target is resolved from the directory the link is in, so ../outside.bin
             // is the file just written beside model.
             symlink("../outside.bin", (dir + "/model/buffer.bin").c_str());
         }),
         1, "model/cube.gltf: glTF: a buffer's uri 'buffer.bin': it leads out of the model's directory", 10, small, false},
        {"3MF components doubling 40 times", file("twice.3mf", doublingThreeMf(40)), 1,
         "twice.3mf: 3MF: 13194139533312 triangles in the build's 1099511627776 mesh instances, more than the "
         "2147483647 the triangle list holds", 10, small, false},
        {"3MF components doubling 40 times in a part not named .model", file("twice.3mf", doublingThreeMf(40, "3D/model.xml")), 1,
         "twice.3mf: 3MF: 13194139533312 triangles in the build's 1099511627776 mesh instances", 10, small, false},
        {"3MF components of an empty mesh doubling 40 times", file("twice.3mf", doublingThreeMf(40, "3D/3dmodel.model", true)), 1,
         "twice.3mf: 3MF: the build expands to 2199023255551 object instances, more than the 16777216 this tool expands",
         10, small, false},
        {"3MF components doubling 24 times", file("twice.3mf", doublingThreeMf(24)), 1,
         "twice.3mf: 3MF: 134217728 vertices and 201326592 triangles in the build's 16777216 mesh instances need about "
         "3.8 GiB of memory, but", 10, small, true},
        {"3MF doubling 16 times a mesh of 100,000 triangles after its object's end tag",
         file("hidden.3mf", hiddenTrianglesThreeMf(16, 100000)), 1,
         "hidden.3mf: 3MF: 3D/3dmodel.model: the end tag </object> at byte 815 closes <triangles> (the XML is not well "
         "formed)", 10, small, false},
        {"3MF of a thumbnail of 1.5 GiB deflated", file("thumbnail.3mf", thumbnailThreeMf(1536)), 1,
         "thumbnail.3mf: 3MF: its parts besides the models (thumbnails, textures, ...) declare 1.5 GiB or more, which the "
         "library would inflate into memory; at most 1.0 GiB are read", 10, small, false},
        {"3MF of a thumbnail of 64 MiB deflated", file("thumbnail.3mf", thumbnailThreeMf(64)), 0,
         "12 triangles and 8 vertices in model", 10, small, false},
        {"3MF components doubling 40 times, each object's id ended by a NUL", file("nul.3mf", nulIdsThreeMf(40)), 1,
         "nul.3mf: 3MF: 13194139533312 triangles in the build's 1099511627776 mesh instances, more than the "
         "2147483647 the triangle list holds", 10, small, false},
        {"3MF of 100,000 build items", file("items.3mf", manyItemsThreeMf(100000)), 1,
         "items.3mf: 3MF: the model has 100001 objects, components and build items; more than 10000 are not read", 10,
         small, false},
        {"3MF of 2x10^8 vertices", file("huge.3mf", hugeThreeMf(20000)), 1,
         "of 3D/3dmodel.model already need more memory to be read than the", 20, small, true},
        {"ASCII PLY element of no properties and 10^18 records", file("empty.ply", emptyElementPly()), 0,
         "4 triangles and 4 vertices in model", 10, small, false},
        {"ASCII PLY element name of escape bytes", file("name.ply", escapeNamePly("ascii")), 1,
         "name.ply:15: PLY body ends inside element '\\x1B]0;owned\\x07', record 2 of 2", 10, small, false},
        {"binary PLY element name of escape bytes", file("name.ply", escapeNamePly("binary_little_endian")), 1,
         "name.ply: PLY body ends at byte 205 inside element '\\x1B]0;owned\\x07', record 2 of 2", 10, small, false},
        {"GLB of 10,000 nodes on one mesh of 100,000 primitives", file("nodes.glb", manyPrimitivesGlb(100000, 3, 10000)), 1,
         "nodes.glb: glTF: 3000000000 vertices in the scene's 10000 mesh instances, more than the 2147483647 the vertex "
         "list holds", 10, small, false},
        {"GLB of 100,000 nodes on one mesh of 100,000 point primitives",
         file("points.glb", manyPrimitivesGlb(100000, 3, 100000, 0)), 1,
         "points.glb: glTF: the scene places 10000000000 primitives, more than the 16777216 this tool expands", 10, small,
         false},
        {"GLB split by a material index of 2x10^9", file("material.glb", manyPrimitivesGlb(1, 3, 1, -1, 2000000000)), 1,
         "material.glb: glTF: mesh 0: a primitive's material 2000000000 does not exist (the file has 0 materials)", 10,
         small, false, {"{}", "3", "--parts", "material", "-o", "out.npy"}},
        {"3MF split into 10,001 base materials", file("materials.3mf", manyMaterialsThreeMf(10001)), 1,
         "materials.3mf: --parts: the file splits into 10001 parts, more than the 10000 parts a run takes", 10, small,
         false, {"{}", "3", "--parts", "material", "--labels", "-o", "out.npy"}},
        {"OBJ split by 10,001 usemtl names", file("names.obj", manyMaterialsObj(10001, 10001, true)), 1,
         "names.obj:20005: --parts: this statement names part 10001, more than the 10000 parts a run takes", 10, small,
         false, {"{}", "3", "--parts", "material", "--labels", "-o", "out.npy"}},
        {"OBJ of 2,000,000 usemtl lines among 5,000 names", file("names.obj", manyMaterialsObj(2000000, 5000, false)), 0,
         "part 1 = m4999 (names.obj)", 5, small, false, {"{}", "2", "--parts", "material", "--labels", "-o", "out.npy"}},
        {"OBJ of 3,000,000 o lines no face follows", file("objects.obj", manyEmptyObjectsObj(3000000)), 0,
         "part 1 = solid (objects.obj)", 5, small, false, {"{}", "2", "--parts", "object", "--labels", "-o", "out.npy"}},
        // A pair of parts costs a byte and a test only where their boxes meet.
        {"OBJ of 10,000 boxes apart split by object", file("boxes.obj", apartBoxesObj(10000)), 0,
         "part 10000 = b9999 (boxes.obj)", 5, 256 * kMiB, false,
         {"{}", "--bounds", "0,0,0,1,1,1", "--resolution", "64", "--parts", "object", "--labels", "-j", "2", "-o",
          "out.npy"}},
        {"NRRD template of 65536^3 voxels in Zarr chunks of 16", [](const std::string& dir) {
             // Here the input argument is the template, not the mesh, so the command names
             // cube.obj itself. 65536 / 16 is 4096 chunks along each axis, and 4096^3 is the
             // 68719476736 of the message.
             writeFile(dir + "/cube.obj", toPolyObj(quadCube(-1, 1)));
             // A header alone: the sizes are declared but no voxel data is written.
             writeFile(dir + "/huge.nhdr", "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 65536 65536 65536\n"
                                           "space directions: (1,0,0) (0,1,0) (0,0,1)\nencoding: raw\n\n");
             return std::string("huge.nhdr");
         }, 2, "out.zarr: a grid of 65536 x 65536 x 65536 voxels in chunks of 16 a side is 68719476736 chunks a run, more "
         "than the 268435456 a store's run walks", 10, small, false,
         {"cube.obj", "--like", "{}", "--chunk", "16", "-o", "out.zarr"}},
        {"manifest item adding 10,000 parts", [](const std::string& dir) {
             std::string adds;
             // None of these parts is written, nor cube.obj: the row expects the refusal to come
             // from the count alone, which with the input is 10,001 against a limit of 10,000.
             for (int i = 0; i < 10000; ++i) adds += std::string(i > 0 ? ", " : "") + "\"part" + std::to_string(i) + ".obj\"";
             writeFile(dir + "/set.jsonl", "{\"input\": \"cube.obj\", \"output\": \"cube.npy\", \"depth\": 3, \"add\": [" + adds + "]}\n");
             return std::string("set.jsonl");
         }, 1, "--add gives 10000 parts besides the input, more than the 10000 parts a run takes", 10, small, false,
         {"--batch", "{}"}},
        {"manifest line of 200,000 members passed through", manifestWithMembers(200000, 0), 0,
         "\"k199999\" are no options; passed through into the result records", 10, small, false, {"--batch", "{}"}},
        {"manifest line of 40 member names 100,000 bytes long", manifestWithMembers(40, 100000), 0,
         "are no options; passed through into the result records", 10, small, false, {"--batch", "{}"}},
    };
}

}  // namespace

// Runs each row in a fresh directory: make the input, put its name into the command, run under the
// limits, then check the status, message, time, memory and printed bytes. The checks are EXPECTs,
// so a failed row still removes its directory and the rows after it run.
TEST(HostileFiles, EveryRowOfTheTable) {
    // Counted as the runs happen, because a sanitizer build passes over the byMemory rows and the
    // table's size would be too high.
    int ran = 0;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.label);
#ifdef SOLIDCAST_ASAN
        // The sanitizer's shadow memory cannot live under an address-space limit,
        // and its checks make every run several times slower.
        if (row.byMemory) continue;
        const bool limited = false;
        // Applied both to the alarm and to the time check below, so the two bounds stay equal.
        const int slowdown = 5;
#else
        const bool limited = true;
        const int slowdown = 1;
#endif
        const std::string dir = makeTempDir();
        const std::string input = row.make(dir);
        RunLimits limits;
        // Without a limit the field keeps its default, and the peak is not compared below either.
        if (limited) limits.addressSpaceBytes = row.memory;
        limits.alarmSeconds = row.seconds * slowdown;
        std::vector<std::string> command = row.command;
        // Replaces only a word that is exactly {}, in a copy, since the row is const. The position
        // is free: the input may stand after --batch or --like.
        for (std::string& word : command) {
            if (word == "{}") word = input;
        }
        const RunResult run = runSolidcast(command, dir, limits);
        ++ran;
        EXPECT_EQ(run.status, row.status) << run.err;
        // Both streams are searched because refusals and the counts of a successful run share the
        // one message column.
        EXPECT_NE((run.out + run.err).find(row.message), std::string::npos)
            << "expected \"" << row.message << "\" in:\n" << run.out << run.err;
        EXPECT_LT(run.seconds, row.seconds * slowdown);
        // Under the sanitizer the shadow memory counts too: the plain build checks the peak.
        if (limited) {
            EXPECT_LT(run.peakBytes, row.memory);
        }
        // Nothing of the input reaches the terminal raw.
        for (char c : run.err) {
            // Where char is signed, bytes from 128 up would be negative; as unsigned they compare
            // as what they are and fail the range test.
            const unsigned char byte = static_cast<unsigned char>(c);
            // Allows a newline and the printable range 32 to 126. The ESC (27) and BEL (7) of the
            // PLY rows would fail here if printed raw; so would a tab or a carriage return.
            EXPECT_TRUE(byte == '\n' || (byte >= 32 && byte < 127)) << "byte " << static_cast<int>(byte) << " in:\n" << run.err;
        }
        std::cout << "  " << row.label << ": status " << run.status << ", " << run.seconds << " s, "
                  << run.peakBytes / kMiB << " MiB\n";
        // Removed row by row, so the inputs of the whole table never lie on the disk together.
        removeTree(dir);
    }
    std::cout << ran << " hostile files\n";
}
