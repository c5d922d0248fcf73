#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "octree/octree.h"

int32_t leafLevel = 0;
int32_t gridSize = 0;
int32_t planeSize = 0;
OctreeNode* rootNode = nullptr;
float meshVolume = 0.0f;

const char* const kUsageLine = "usage: solidcast <obj file> <depth> [0|1 scale input]\n";

namespace {

// A depth is a plain decimal number in range, nothing before or after it.
bool readDepth(const char* text, int32_t* depth) {
    if (*text < '0' || *text > '9') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > kMaxDepth) return false;
    }
    if (value < kMinDepth) return false;
    *depth = static_cast<int32_t>(value);
    return true;
}

}  // namespace

CommandStatus parseCommandLine(int argc, char** argv, CommandLine* command) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return CommandStatus::help;
    }
    if (argc < 3) return CommandStatus::usageError;
    command->inputPath = argv[1];
    if (!readDepth(argv[2], &command->depth)) {
        fprintf(stderr, "solidcast: error: the depth must be a whole number from %d to %d, not '%s'\n", kMinDepth,
                kMaxDepth, argv[2]);
        return CommandStatus::badDepth;
    }
    // As always: any number but 0 scales, and a word counts as 0.
    command->scaleToFit = argc < 4 || atoi(argv[3]) != 0;
    return CommandStatus::run;
}

void setGridParameters(int32_t depth) {
    leafLevel = depth - 1;
    gridSize = 1 << depth;
    planeSize = gridSize * gridSize;
}

LoadStatus loadMesh(const char* path, const Box* fixedBox) {
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    double phaseStart = 0.0;
    LoadStatus status = readObjFile(path, &vertices, &triangles, &bounds, &phaseStart);
    if (status == LoadStatus::ok) status = normaliseMesh(path, &vertices, bounds, fixedBox, &phaseStart);
    if (status == LoadStatus::ok && !buildTree(vertices, triangles, &phaseStart)) status = LoadStatus::outOfMemory;
    freeArray(&vertices);
    freeArray(&triangles);
    if (status != LoadStatus::ok) return status;
    if (meshVolume < 0.0f) {
        // A closed surface wound clockwise encloses negative volume; the same
        // surface turned around is what the user meant.
        reverseOrientation();
        fprintf(stderr,
                "solidcast: warning: %s: the faces are wound inside out; the grid is computed with their "
                "orientation reversed\n",
                path);
    }
    if (polygonOverflowed) {
        fprintf(stderr,
                "solidcast: warning: %s: some triangle pieces had more than %d vertices after cutting; the extra "
                "vertices were left out\n",
                path, kPolygonCapacity);
    }
    return LoadStatus::ok;
}
