// SPDX-License-Identifier: Apache-2.0
// What a user would pick instead of solidcast for an OpenVDB fog volume:
// OpenVDB's own mesh-to-volume. Reads an OBJ file (v and f lines), places it
// as solidcast's depth alone does (centred, its largest extent 31/32 of a
// cube of 2^depth voxels), converts it to a narrow-band level set and then to
// a fog volume of the same grid, and writes it. Prints the phase times.
//
//   vdb_mesh_to_volume MODEL.obj DEPTH THREADS OUT.vdb
#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetUtil.h>
#include <openvdb/tools/MeshToVolume.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool readObj(const char* path, std::vector<openvdb::Vec3s>* points, std::vector<openvdb::Vec3I>* triangles) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    char line[4096];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (line[0] == 'v' && line[1] == ' ') {
            float x, y, z;
            if (sscanf(line + 2, "%f %f %f", &x, &y, &z) == 3) points->emplace_back(x, y, z);
        } else if (line[0] == 'f' && line[1] == ' ') {
            std::vector<unsigned> corners;
            for (char* word = strtok(line + 2, " \t\r\n"); word != nullptr; word = strtok(nullptr, " \t\r\n")) {
                long index = strtol(word, nullptr, 10);
                if (index < 0) index += static_cast<long>(points->size()) + 1;
                corners.push_back(static_cast<unsigned>(index - 1));
            }
            for (size_t i = 2; i < corners.size(); ++i) triangles->emplace_back(corners[0], corners[i - 1], corners[i]);
        }
    }
    fclose(file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: vdb_mesh_to_volume MODEL.obj DEPTH THREADS OUT.vdb\n");
        return 2;
    }
    const int depth = atoi(argv[2]), threads = atoi(argv[3]);
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, threads);
    openvdb::initialize();
    double start = now();
    std::vector<openvdb::Vec3s> points;
    std::vector<openvdb::Vec3I> triangles;
    if (!readObj(argv[1], &points, &triangles)) {
        perror(argv[1]);
        return 1;
    }
    const double loaded = now();
    // As solidcast places a model for a depth alone, in index space.
    openvdb::Vec3s low = points[0], high = points[0];
    for (const openvdb::Vec3s& p : points) {
        low = openvdb::math::minComponent(low, p);
        high = openvdb::math::maxComponent(high, p);
    }
    const float side = static_cast<float>(1 << depth);
    const openvdb::Vec3s centre = (low + high) * 0.5f;
    const float extent = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    const float scale = side * (31.0f / 32.0f) / extent;
    // Index coordinates are voxel centres: voxel i spans [i - 1/2, i + 1/2].
    for (openvdb::Vec3s& p : points) p = (p - centre) * scale + openvdb::Vec3s(side * 0.5f - 0.5f);
    openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(1.0 / side);
    const float halfWidth = 3.0f;
    openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec3I> mesh(points, triangles);
    openvdb::FloatGrid::Ptr grid =
        openvdb::tools::meshToVolume<openvdb::FloatGrid>(mesh, *transform, halfWidth, halfWidth);
    const double levelSet = now();
    openvdb::tools::sdfToFogVolume(*grid);
    grid->setName("density");
    const double fog = now();
    openvdb::io::File(argv[4]).write({grid});
    const double written = now();
    printf("load %.3f level set %.3f fog %.3f write %.3f total %.3f leaves %llu active %llu\n", loaded - start,
           levelSet - loaded, fog - levelSet, written - fog, written - start,
           static_cast<unsigned long long>(grid->tree().leafCount()),
           static_cast<unsigned long long>(grid->tree().activeVoxelCount()));
    return 0;
}
