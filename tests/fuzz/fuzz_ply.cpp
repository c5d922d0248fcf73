// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a PLY file, whatever their signature says, through the
// PLY reader, normalisation, the build pass and the synthesis.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::readAndCheck(readPlyInput, "fuzz.ply", data, size);
    return 0;
}
