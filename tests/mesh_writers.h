// SPDX-License-Identifier: Apache-2.0
// The tests' own writers of every input format the tool reads, so that the
// readers are checked against files they did not write. Coordinates are
// rounded to float once, as a binary file holds them; text formats print
// those floats with "%.9g".
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

// A mesh of polygon faces (0-based corners), as PLY, OFF and OBJ hold them.
struct PolyMesh {
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::vector<int>> faces;
};
PolyMesh polygonsOf(const TestMesh& mesh);

// OBJ text of the polygons ("%.9g" of the float coordinates, 1-based corners).
std::string toPolyObj(const PolyMesh& mesh);

// A cube [low, high]^3 of 8 vertices and 6 quads, wound counter-clockwise
// seen from outside.
PolyMesh quadCube(double low, double high);

// PLY. format: "ascii", "binary_little_endian" or "binary_big_endian".
struct PlyOptions {
    std::string format = "binary_little_endian";
    bool doubles = false;             // x y z as double
    bool extraProperties = false;     // normals before, colours and confidence after x y z
    std::string indexName = "vertex_indices";
    std::string countType = "uchar";  // of the face list
    std::string indexType = "int";
    bool edgesAfterFaces = false;     // an element the reader passes over
    bool crlfHeader = false;
    bool fullPrecision = false;       // ASCII "%.17g" and doubles of the coordinates as given, not floats
};
std::string toPly(const PolyMesh& mesh, const PlyOptions& options = PlyOptions());

// OFF. keyword: OFF, COFF, NOFF or CNOFF (normals and colours written to
// match); countsOnNextLine, gluedCounts ("OFF8 12 0"), comments between lines,
// and a colour after each face's corners.
struct OffOptions {
    std::string keyword = "OFF";
    bool countsOnNextLine = false;
    bool gluedCounts = false;
    bool comments = false;
    bool faceColours = false;
};
std::string toOff(const PolyMesh& mesh, const OffOptions& options = OffOptions());

// A glTF node: its mesh (or none) and its transform, as glTF writes them.
struct GltfNode {
    bool hasMesh = true;
    std::vector<double> matrix;       // 16 numbers, column-major; empty: none
    std::vector<double> translation;  // 3; empty: none
    std::vector<double> rotation;     // quaternion x y z w; empty: none
    std::vector<double> scale;        // 3; empty: none
    std::vector<int> children;
};

struct GltfOptions {
    std::vector<GltfNode> nodes{GltfNode{}};  // the scene's roots are the nodes no other node names
    std::string indexType = "uint";           // "ubyte", "ushort", "uint" or "none" (not indexed)
    int mode = 4;                             // 4: the faces fanned into one primitive; 5 (quads only), 6: a
                                              // strip or a fan per face
    std::string bufferUri;                    // external buffer file's name; empty: embedded (base64, or GLB's chunk)
    std::vector<std::string> extensionsRequired;
};

// glTF JSON and the external buffer's bytes (when options.bufferUri is set).
struct GltfFiles {
    std::string json;
    std::string buffer;
};
GltfFiles toGltf(const PolyMesh& mesh, const GltfOptions& options = GltfOptions());
std::string toGlb(const PolyMesh& mesh, const GltfOptions& options = GltfOptions());

// 3MF: a stored ZIP of [Content_Types].xml, _rels/.rels and 3D/3dmodel.model,
// the mesh in one object. unit: the model's unit attribute; transform: the
// build item's (12 numbers, empty for none); viaComponent: the build item
// names a components object that holds the mesh object.
struct ThreeMfOptions {
    std::string unit = "millimeter";
    std::string transform;
    bool viaComponent = false;
    std::string componentTransform;
};
std::string toThreeMf(const PolyMesh& mesh, const ThreeMfOptions& options = ThreeMfOptions());

// A ZIP archive of the files (name, content) stored without compression.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files);

