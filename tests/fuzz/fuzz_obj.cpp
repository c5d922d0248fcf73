// Arbitrary bytes as an input file (OBJ, or STL when the bytes say so),
// through the loader, normalisation, the build pass and the synthesis, at
// depth 3 to 5 (chosen by the length).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::startTree(3 + static_cast<int32_t>(size % 3));
    const Box unitBox{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    const Box* fixedBox = (size / 3) % 2 == 0 ? nullptr : &unitBox;
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    LoadStatus status = readMeshContent("fuzz.obj", data, size, &vertices, &triangles, &bounds);
    double phaseStart = 0.0;
    if (status == LoadStatus::ok) status = normaliseMesh("fuzz.obj", &vertices, bounds, fixedBox, &phaseStart);
    if (status == LoadStatus::ok && buildTree(vertices, triangles, &phaseStart) && meshVolume < 0.0f) {
        reverseOrientation();
    }
    freeArray(&vertices);
    freeArray(&triangles);
    fuzzcheck::checkSynthesis();
    return 0;
}
