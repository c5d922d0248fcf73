// SPDX-License-Identifier: Apache-2.0
// The two limits a run is measured against, taken on the same machine in
// the same minute:
//   limits read FILE         one memchr pass over the mapped file, counting line feeds
//   limits write PATH BYTES  a fresh file of BYTES mapped and set with one memset
// Prints "seconds N" (and "lines N" for read).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "read") == 0) {
        double start = secondsNow();
        MappedFile file;
        if (mapFileForReading(argv[2], &file) != MapError::none) {
            fprintf(stderr, "limits: cannot map %s\n", argv[2]);
            return 1;
        }
        const unsigned char* p = file.data;
        const unsigned char* end = file.data + file.size;
        long lines = 0;
        while (p < end) {
            const void* found = memchr(p, '\n', static_cast<size_t>(end - p));
            if (found == nullptr) break;
            ++lines;
            p = static_cast<const unsigned char*>(found) + 1;
        }
        unmapFile(&file);
        double seconds = secondsNow() - start;
        printf("seconds %f\nlines %ld\n", seconds, lines);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "write") == 0) {
        uint64_t bytes = strtoull(argv[3], nullptr, 10);
        char tempPath[PATH_MAX];
        double start = secondsNow();
        MappedFile file;
        int error = createMappedTempFile(argv[2], bytes, &file, tempPath, sizeof tempPath);
        if (error != 0) {
            fprintf(stderr, "limits: cannot create %s: %s\n", argv[2], describeError(error));
            return 1;
        }
        memset(file.data, 0x5A, static_cast<size_t>(bytes));
        unmapFile(&file);
        double seconds = secondsNow() - start;
        discardTempFile(tempPath);
        printf("seconds %f\n", seconds);
        return 0;
    }
    fprintf(stderr, "usage: limits read FILE | limits write PATH BYTES\n");
    return 2;
}
