#include "app/batch.h"

bool isBatchCommand(int, char**) {
    return false;
}

int runBatch(int, char**) {
    return 2;
}
