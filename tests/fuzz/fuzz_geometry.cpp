// SPDX-License-Identifier: Apache-2.0
// Arbitrary triangles through the build pass and the synthesis: coordinates
// on and beside midplanes, in and out of the unit cube, tiny, huge, infinite
// and not a number. The first byte picks depth 3 to 5; then each coordinate
// is a class byte and its payload. At most 64 triangles per input.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz_check.h"
#include "mesh/mesh.h"

namespace {

struct Reader {
    const uint8_t* at;
    const uint8_t* end;
    uint8_t byte() { return at < end ? *at++ : 0; }
};

const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(), INFINITY, -INFINITY, -0.0f, 0.0f,
                          std::numeric_limits<float>::denorm_min(), FLT_MIN, FLT_MAX, -FLT_MAX, 1e-30f,
                          1e30f, 0.5f, 1.0f, -1.0f, 2.0f, 0.25f};

float coordinate(Reader* in) {
    uint8_t kind = in->byte();
    switch (kind % 8) {
        case 0: return static_cast<float>(in->byte()) / 64.0f;  // midplanes of every level to depth 6
        case 1: return static_cast<float>(in->byte()) / 255.0f;
        case 2: {  // a few steps beside a midplane
            float plane = static_cast<float>(in->byte() % 33) / 32.0f;
            int steps = (kind >> 3) % 4 + 1;
            for (int i = 0; i < steps; ++i) plane = std::nextafter(plane, (kind & 0x80) ? 2.0f : -1.0f);
            return plane;
        }
        case 3: {
            uint32_t bits = 0;
            for (int i = 0; i < 4; ++i) bits = bits << 8 | in->byte();
            float value;
            memcpy(&value, &bits, sizeof value);
            return value;
        }
        case 4: return kSpecial[in->byte() % (sizeof kSpecial / sizeof kSpecial[0])];
        case 5: return 0.5f + static_cast<float>(static_cast<int8_t>(in->byte())) * 0x1p-24f;
        case 6: {
            uint32_t bits = 0;
            for (int i = 0; i < 3; ++i) bits = bits << 8 | in->byte();
            return static_cast<float>(bits) * 0x1p-24f;
        }
        default: return (static_cast<float>(in->byte()) - 64.0f) / 128.0f;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, data + size};
    fuzzcheck::startTree(3 + in.byte() % 3);
    VertexList vertices;
    TriangleList triangles;
    bool allInCube = true;
    for (int32_t t = 0; t < 64 && in.at < in.end; ++t) {
        for (int corner = 0; corner < 3; ++corner) {
            Vec3 v;
            v.x = coordinate(&in);
            v.y = coordinate(&in);
            v.z = coordinate(&in);
            for (float c : {v.x, v.y, v.z}) allInCube = allInCube && c >= 0.0f && c <= 1.0f;
            if (!append(&vertices, v)) abort();
        }
        if (!append(&triangles, Triangle{3 * t, 3 * t + 1, 3 * t + 2})) abort();
    }
    const fuzzcheck::Mended mended = fuzzcheck::repairAsThePipelineDoes(&vertices, &triangles);
    double phaseStart = 0.0;
    const bool built = buildTree(fuzzContext(), vertices, triangles, &phaseStart);
    if (built) fuzzcheck::settleAsThePipelineDoes(mended, vertices, triangles);
    if (built && fuzzContext()->meshVolume < 0.0f) reverseOrientation(fuzzContext());
    freeArray(&vertices);
    freeArray(&triangles);
    // Triangles inside the cube: pieces stay far below the polygon's room,
    // and every cut and contribution stays a finite number.
    if (allInCube && fuzzContext()->polygonOverflowed) abort();
    if (allInCube) fuzzcheck::requireFiniteTree();
    fuzzcheck::checkSynthesis();
    return 0;
}
