// SPDX-License-Identifier: Apache-2.0
// Bytes of an input file quoted in a message. A file may hold anything, and
// copied raw to a terminal its bytes could move the cursor, retitle the
// window or clear the screen; every reader of the mesh layer quotes what it
// found through escapeUnprintable, so that a message shows what is in the
// file without acting on the terminal.
#pragma once

#include <cstddef>

// The room escapeUnprintable needs to show length bytes whole: four
// characters a byte at most, and the terminating NUL.
constexpr size_t escapedCapacity(size_t length) {
    return 4 * length + 1;
}

// Writes bytes[0, length) into shown (capacity >= 1 bytes, NUL-terminated),
// printable ASCII (space to '~') as it is and every other byte, NUL and
// bytes above 127 included, as \xHH with two upper-case hex digits. Stops
// before the first byte whose form would not fit. Returns how many of the
// bytes were shown, so that a caller can mark a cut with "...".
inline size_t escapeUnprintable(const void* bytes, size_t length, char* shown, size_t capacity) {
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    size_t used = 0, i = 0;
    for (; i < length; ++i) {
        const unsigned char c = in[i];
        const bool plain = c >= 32 && c < 127;
        const size_t room = plain ? 1 : 4;
        if (used + room + 1 > capacity) break;
        if (plain) {
            shown[used++] = static_cast<char>(c);
        } else {
            shown[used++] = '\\';
            shown[used++] = 'x';
            shown[used++] = kHex[c >> 4];
            shown[used++] = kHex[c & 15];
        }
    }
    shown[used] = '\0';
    return i;
}
