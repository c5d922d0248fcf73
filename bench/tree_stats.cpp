// SPDX-License-Identifier: Apache-2.0
// Loads and builds a model as the tool does, then prints how many nodes and
// leaves the octree took, without writing a grid.
//   tree_stats MODEL.obj DEPTH [THREADS]
// The tool's own console lines come first; the last line is
//   tree: NODES nodes LEAVES leaves
#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "octree/octree.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tree_stats MODEL.obj DEPTH [THREADS]\n");
        return 2;
    }
    Context* context = createContext(argc > 3 ? atoi(argv[3]) : 1);
    if (context == nullptr) return 1;
    placeCube(context, atoi(argv[2]));
    NodeRef rootRef;
    context->rootNode = allocateNode(context, &rootRef);
    Placement placement;
    if (readPlaceAndBuild(context, argv[1], nullptr, &placement) != LoadStatus::ok) return 1;
    printf("tree: %lld nodes %lld leaves\n", static_cast<long long>(nodesMade(context)),
           static_cast<long long>(leavesMade(context)));
    freeContext(context);
    return 0;
}
