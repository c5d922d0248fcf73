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

// The length of the well-formed UTF-8 sequence at text[at] of size bytes
// (no overlong forms, no surrogates, nothing past U+10FFFF), or 0: what a
// JSON or XML reader takes as text.
inline size_t utf8SequenceAt(const char* text, size_t size, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > size) return 0;
    // The second byte's range narrows for the leads that could start an overlong form, a surrogate or too much.
    const unsigned char second = byte(at + 1);
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}
