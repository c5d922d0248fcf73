// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a glTF file (a GLB when they start with "glTF"): the
// container and JSON checks on their own, with what they promise checked,
// then the whole reader (tinygltf, the instance count, the expansion) and
// the rest of the pipeline. The bytes come without a directory: no buffer
// file is ever opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mesh/gltf_check.h"
#include "mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GlbParts parts;
    std::string why;
    if (checkGlbContainer(data, size, &parts, &why)) {
        // Every chunk lies inside the length, and the length inside the file.
        const uint8_t* end = data + parts.length;
        if (parts.length > size || parts.json == nullptr || parts.jsonSize == 0 || parts.jsonSize % 4 != 0 ||
            parts.json < data + 20 || parts.json + parts.jsonSize > end || parts.binSize % 4 != 0 ||
            (parts.bin != nullptr && (parts.bin < parts.json + parts.jsonSize + 8 || parts.bin + parts.binSize > end))) {
            abort();
        }
    } else if (why.empty()) {
        abort();
    }
    std::vector<GltfBufferFacts> buffers;
    size_t at = 0;
    const JsonWalk walk = walkGltfJson(data, size, &buffers, &at);
    // The walk stops inside the text, a refusal for depth at an opening bracket.
    if (at > size || (walk == JsonWalk::tooDeep && (at >= size || (data[at] != '[' && data[at] != '{')))) abort();
    fuzzcheck::readAndCheck(readGltfInput, "fuzz.gltf", data, size, true);
    return 0;
}
