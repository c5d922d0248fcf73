// SPDX-License-Identifier: Apache-2.0
// solidcast: a closed triangle mesh in, the filled fraction of every voxel out.
#include "solidcast/solidcast.h"

int main(int argc, char** argv) {
    return solidcast::runCommandLine(argc, argv);
}
