// SPDX-License-Identifier: Apache-2.0
// What the text readers (OBJ, ASCII STL, ASCII PLY, OFF) share: line
// numbers for messages and white-space separated words.
#pragma once

// The line (from 1) of position in [begin, end): CR LF, LF and a lone CR
// each end a line. Worked out only when a message needs one, so the scans
// never count lines.
inline long lineNumberIn(const char* begin, const char* end, const char* position) {
    long line = 1;
    for (const char* p = begin; p < position; ++p) {
        if (*p == '\n' || (*p == '\r' && (p + 1 == end || p[1] != '\n'))) ++line;
    }
    return line;
}

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One white-space separated word, [begin, end); empty at the end of the text.
struct Word {
    const char* begin;
    const char* end;
};

// The next word from *cursor, which moves past it.
inline Word nextWord(const char** cursor, const char* end) {
    const char* p = *cursor;
    while (p < end && isSpace(*p)) ++p;
    Word word{p, p};
    while (p < end && !isSpace(*p)) ++p;
    word.end = p;
    *cursor = p;
    return word;
}
