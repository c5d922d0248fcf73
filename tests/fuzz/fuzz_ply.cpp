// Arbitrary bytes as a PLY file, whatever their signature says, through the
// PLY reader (on two threads, so that binary bodies are read side by side),
// normalisation, the build pass and the synthesis, at depth 3 to 5 (chosen
// by the length).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::startTree(3 + static_cast<int32_t>(size % 3));
    fuzzContext()->threadCount = 2;
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    clearBounds(&bounds);
    ModelUnit unit;
    const MeshInput input{"fuzz.ply", data, size, false, false, fuzzContext()->threadCount};
    const LoadStatus status = readPlyInput(input, &vertices, &triangles, &bounds, &unit);
    fuzzcheck::checkLoaded(status, &vertices, &triangles, bounds, (size / 3) % 2 == 1);
    return 0;
}
