// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as an input file (of the format the bytes say, OBJ else),
// through the loader, the repair, normalisation, the build pass and the synthesis, at
// depth 3 to 5 (chosen by the length).
#include <cmath>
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
    LoadStatus status = readMeshContent(fuzzContext()->threadCount, "fuzz.obj", data, size, &vertices, &triangles, &bounds);
    fuzzcheck::Mended mended;
    if (status == LoadStatus::ok) mended = fuzzcheck::repairAsThePipelineDoes(&vertices, &triangles);
    double phaseStart = 0.0;
    if (status == LoadStatus::ok) status = normaliseMesh("fuzz.obj", &vertices, bounds, fixedBox, &phaseStart);
    // A model scaled to fit lies inside the unit cube, every coordinate
    // finite, its largest extent 31/32 of the cube's side.
    if (status == LoadStatus::ok && fixedBox == nullptr && vertices.elementCount > 0) {
        float low[3] = {1.0f, 1.0f, 1.0f}, high[3] = {0.0f, 0.0f, 0.0f};
        for (int32_t i = 0; i < vertices.elementCount; ++i) {
            const float c[3] = {vertices.elements[i].x, vertices.elements[i].y, vertices.elements[i].z};
            for (int axis = 0; axis < 3; ++axis) {
                if (!(c[axis] >= 0.0f && c[axis] <= 1.0f)) abort();
                low[axis] = std::fmin(low[axis], c[axis]);
                high[axis] = std::fmax(high[axis], c[axis]);
            }
        }
        float largest = std::fmax(high[0] - low[0], std::fmax(high[1] - low[1], high[2] - low[2]));
        if (!(largest > 0.96f && largest < 0.98f)) abort();
    }
    const bool built = status == LoadStatus::ok && buildTree(fuzzContext(), vertices, triangles, &phaseStart);
    if (built) fuzzcheck::settleAsThePipelineDoes(mended, vertices, triangles);
    if (built && fuzzContext()->meshVolume < 0.0f) {
        reverseOrientation(fuzzContext());
    }
    freeArray(&vertices);
    freeArray(&triangles);
    fuzzcheck::checkSynthesis();
    return 0;
}
