// SPDX-License-Identifier: Apache-2.0
// Voxelises a box of 2 x 3 x 4 model units at voxels of 1/4 through the
// installed library and prints what it found: "dims NX NY NZ volume V full F".
#include <solidcast/solidcast.h>

#include <cstdint>
#include <cstdio>

int main() {
    const float vertices[] = {0, 0, 0, 2, 0, 0, 2, 3, 0, 0, 3, 0, 0, 0, 4, 2, 0, 4, 2, 3, 4, 0, 3, 4};
    // Two triangles a face, counter-clockwise seen from outside.
    const int64_t triangles[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                 2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};
    solidcast::Mesh mesh;
    mesh.vertices = vertices;
    mesh.vertexCount = 8;
    mesh.triangles = triangles;
    mesh.triangleCount = 12;
    solidcast::Options options;
    options.voxelSize = {0.25};
    solidcast::Result result = solidcast::voxeliseMesh(mesh, options);
    if (result.status != solidcast::Status::ok) {
        fprintf(stderr, "consumer: %s\n", result.message.c_str());
        return 1;
    }
    const unsigned char* voxels = static_cast<const unsigned char*>(result.grid.data);
    size_t full = 0;
    for (size_t i = 0; i < result.grid.bytes; ++i) full += voxels[i] >= 254;
    printf("dims %lld %lld %lld volume %.6f full %zu\n", static_cast<long long>(result.info.dims[0]),
           static_cast<long long>(result.info.dims[1]), static_cast<long long>(result.info.dims[2]),
           result.info.volume, full);
    solidcast::freeGrid(&result.grid);
    return 0;
}
