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
    UnitCubeMap map{};
    if (status == LoadStatus::ok) status = normaliseMesh("fuzz.obj", &vertices, bounds, fixedBox, &phaseStart, &map);
    // A model scaled to fit maps its box onto [1/64, 63/64] along its
    // longest side, every coordinate finite. In floats each lands within
    // slack of that: the difference from the centre is rounded at the
    // spacing of the floats at the model's largest coordinate (scaled),
    // and the scale, the product and the sum add a few roundings of their own.
    if (status == LoadStatus::ok && fixedBox == nullptr && vertices.elementCount > 0) {
        double far = 0.0;
        for (float c : {bounds.min.x, bounds.min.y, bounds.min.z, bounds.max.x, bounds.max.y, bounds.max.z}) {
            far = std::fmax(far, std::fabs(static_cast<double>(c)));
        }
        const double spacing = far > 0.0 ? std::ldexp(1.0, std::ilogb(far) - 23) : 0.0;
        const double slack = 2.0 * spacing * map.scale + std::ldexp(1.0, -20);
        double low[3] = {1.0, 1.0, 1.0}, high[3] = {0.0, 0.0, 0.0};
        for (int32_t i = 0; i < vertices.elementCount; ++i) {
            const float c[3] = {vertices.elements[i].x, vertices.elements[i].y, vertices.elements[i].z};
            for (int axis = 0; axis < 3; ++axis) {
                if (!std::isfinite(c[axis]) || c[axis] < 1.0 / 64 - slack || c[axis] > 63.0 / 64 + slack) abort();
                low[axis] = std::fmin(low[axis], c[axis]);
                high[axis] = std::fmax(high[axis], c[axis]);
            }
        }
        const double largest = std::fmax(high[0] - low[0], std::fmax(high[1] - low[1], high[2] - low[2]));
        if (!(std::fabs(largest - 31.0 / 32) <= 2 * slack)) abort();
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
