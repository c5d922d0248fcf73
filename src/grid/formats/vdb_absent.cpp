// The OpenVDB format of a build without Debian's libopenvdb-dev: refused.
#include "grid/grid.h"

const char* vdbRefusal(const Placement&, const VoxelFormat&) {
    return "this solidcast was built without OpenVDB (install libopenvdb-dev and build again)";
}

bool writeVdb(Context*, const OutputRequest&, uint64_t*) {
    return false;
}
