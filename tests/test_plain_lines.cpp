// SPDX-License-Identifier: Apache-2.0
// The plain-line readers against the general token readers, on random lines
// in and out of the plain forms, with the text going on past the line (the
// window is used) and ending with it (byte at a time).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace {

// Feeds generated "v" and "f" lines to readPlainVertexLine and readPlainFaceLine and compares each
// result with one worked out separately from the same tokens. The random tests build a line token
// by token, note what is expected of it, and pass it through placements, so one line is read with
// different text after it. A null result means the reader declined the line; a plain line must not
// be declined, and an accepted one must give the expected values and stop at the line's end. The
// remaining tests cover fixed lines that must be declined, buffers of exact size, and findLineEnd
// against a byte loop. Fixed seeds make every run repeat the same lines.
uint32_t bitsOf(float value) {
    uint32_t bits;
    // Comparing bits rather than floats tells -0.0 from 0.0, which == would treat as equal; a
    // token such as "-0" makes the difference. Copying the bytes avoids the aliasing trouble of a
    // pointer cast.
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Leading zeros can occur, as in "007", and a count of 0 gives an empty string.
std::string digits(std::mt19937& random, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
    return text;
}

// One to three characters, never none, so neighbouring tokens cannot run together.
std::string blanks(std::mt19937& random) {
    std::string text;
    for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i) text += random() % 4 == 0 ? '\t' : ' ';
    return text;
}

const char* lineEnd(std::mt19937& random) {
    static const char* const kEnds[] = {"\n", "\n", "\n", "\r\n", "\r"};
    return kEnds[random() % 5];
}

// Mostly the plain grammar, at its limits too; now and then a form only
// the general reader takes, or one nobody takes.
std::string randomCoordinate(std::mt19937& random) {
    static const char* const kOdd[] = {".", "-", "-.", "1.2.3", "abc", "1/2", "--1", "1-2", "+", "1e", "0x1", "\x80", "5.a"};
    // Kinds 0 to 7 draw ordinary numbers, 8 draws 8 to 10 integer digits to straddle the limit of
    // nine, 9 puts a plus sign in front, 10 takes an odd token and 11 appends an exponent. An
    // ordinary kind can still fall outside the plain form, through a bare "." or too many fraction
    // digits.
    const unsigned kind = random() % 12;
    if (kind == 10) return kOdd[random() % (sizeof kOdd / sizeof kOdd[0])];
    std::string text = random() % 3 == 0 ? "-" : "";
    if (kind == 9) text = "+";
    const int integerDigits = kind == 8 ? 8 + static_cast<int>(random() % 3) : static_cast<int>(random() % 4);
    text += digits(random, integerDigits);
    // Without integer digits the point is always added, so the token is never empty.
    if (integerDigits == 0 || random() % 4 != 0) {
        // 63, 64 and 65 sit around the limit of 64 fraction digits. 0 gives forms such as "12.",
        // which is plain, or ".", which is not.
        static const int kFractions[] = {0, 1, 3, 6, 6, 6, 7, 8, 9, 16, 40, 63, 64, 65, 70};
        text += "." + digits(random, kFractions[random() % (sizeof kFractions / sizeof kFractions[0])]);
    }
    if (kind == 11) text += random() % 2 ? "e-3" : "E+2";
    return text;
}

// In the plain grammar: [-]digits[.digits], at least one digit, at most
// nine before the point and 64 after it.
bool isPlainCoordinate(const std::string& text) {
    size_t i = text[0] == '-' ? 1 : 0;
    size_t integerDigits = 0, fractionDigits = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i, ++integerDigits;
    if (i < text.size() && text[i] == '.') {
        // The cast matters for bytes such as 0x80: where char is signed they would be negative,
        // and isdigit is undefined for those.
        for (++i; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) ++fractionDigits;
    }
    // Stopping early means something foreign is left over: "1.2.3" stops at the second point and
    // "1e-3" at the e. "5." passes with one digit in total, while "." has none and fails.
    return i == text.size() && integerDigits + fractionDigits > 0 && integerDigits <= 9 && fractionDigits <= 64;
}

// The line in two texts: followed by more lines, and ending the text (with
// or without its line end).
struct Placed {
    std::string text;
    size_t lineEnd;  // offset of the line's end in text
};

std::vector<Placed> placements(const std::string& line, const std::string& ending, std::mt19937& random) {
    std::string following;
    while (following.size() < 200) following += "v 0 0 0\n";
    // The first text has at least 200 bytes after the line; the second stops right after the line
    // end. Both hold the line at offset 0, so its end is at line.size().
    std::vector<Placed> placed = {{line + ending + following, line.size()}, {line + ending, line.size()}};
    // About half the time the line is also tried with no line end at all, where the end of the
    // text has to serve as one.
    if (random() % 2 == 0) placed.push_back({line, line.size()});
    return placed;
}

}  // namespace

TEST(PlainLines, VerticesReadAsTheGeneralReaderReadsThem) {
    std::mt19937 random(2024);
    int plainSeen = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> tokens;
        std::string line = "v";
        // One line in ten gets 2, 3 or 4 coordinates instead of the fixed 3, so lines that are too
        // short and lines with an extra value both occur.
        const int count = random() % 10 == 0 ? 2 + static_cast<int>(random() % 3) : 3;
        for (int i = 0; i < count; ++i) {
            tokens.push_back(randomCoordinate(random));
            line += blanks(random) + tokens.back();
        }
        if (random() % 5 == 0) line += blanks(random);
        // Only the first three tokens decide. A fourth one, even "abc", leaves the line plain, and
        // the reader must still return the line's end beyond it.
        const bool plain = count >= 3 && isPlainCoordinate(tokens[0]) && isPlainCoordinate(tokens[1]) &&
                           isPlainCoordinate(tokens[2]);
        // The general reader's value of each coordinate.
        bool generalTakes = count >= 3;
        float expected[3] = {};
        for (int i = 0; i < 3 && generalTakes; ++i) {
            // A token with a slash counts as refused whatever readCoordinate returns for it. The
            // loop stops at the first refusal, leaving the later expected values at zero, but
            // these are never compared because generalTakes is asserted first.
            generalTakes = readCoordinate(tokens[static_cast<size_t>(i)].c_str(), &expected[i]) == NumberStatus::ok &&
                           tokens[static_cast<size_t>(i)].find('/') == std::string::npos;
        }
        plainSeen += plain;
        for (const Placed& placed : placements(line, lineEnd(random), random)) {
            SCOPED_TRACE("'" + line + "' in " + std::to_string(placed.text.size()) + " bytes");
            const char* text = placed.text.data();
            Vec3 vertex{};
            const char* next = readPlainVertexLine(text, text + placed.text.size(), &vertex);
            if (plain) {
                ASSERT_NE(next, nullptr);
            }
            // Declining is allowed for a line that is not plain. Accepting one is allowed too,
            // provided the general reader takes it and the bits agree.
            if (next == nullptr) continue;
            ASSERT_TRUE(generalTakes);
            EXPECT_EQ(next, text + placed.lineEnd);
            EXPECT_EQ(bitsOf(vertex.x), bitsOf(expected[0]));
            EXPECT_EQ(bitsOf(vertex.y), bitsOf(expected[1]));
            EXPECT_EQ(bitsOf(vertex.z), bitsOf(expected[2]));
        }
    }
    // Guards against a generator that hardly ever makes plain lines, which would let the checks
    // above pass without testing much.
    EXPECT_GT(plainSeen, 3000);
}

TEST(PlainLines, FacesReadAsTheGeneralReaderReadsThem) {
    static const char* const kOdd[] = {"-3", "#", "x", "12x", "0", "00", "1.5", "7\\", "+4"};
    // Whatever follows the slash, up to the next blank, must not affect the index: "12/5/6" and
    // "12/x#" both count as 12.
    static const char* const kTails[] = {"", "", "", "/12", "/5/6", "//9", "/", "/x#\x01"};
    std::mt19937 random(99);
    int plainSeen = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = "f";
        std::vector<int64_t> values;  // -1: not an index of the plain form
        std::vector<size_t> offsets;
        const int corners = static_cast<int>(random() % 21);
        // On one line in twenty, every regular number has ten digits, one more than the plain form
        // allows.
        const bool long10 = random() % 20 == 0;
        for (int i = 0; i < corners; ++i) {
            line += blanks(random);
            // Taken after the blanks, so it is the offset of the number's first digit, which
            // largestAt is compared with later.
            offsets.push_back(line.size());
            if (random() % 40 == 0) {
                line += kOdd[random() % (sizeof kOdd / sizeof kOdd[0])];
                values.push_back(-1);
                continue;
            }
            const int width = long10 ? 10 : 1 + static_cast<int>(random() % 9);
            const std::string number = digits(random, width);
            const int64_t value = std::stoll(number);
            line += number + kTails[random() % (sizeof kTails / sizeof kTails[0])];
            // The width decides, not the value: "0000000012" is twelve but has ten digits, so it
            // is no plain index. Zero is refused because indices in the text start at 1.
            values.push_back(value == 0 || width > 9 ? -1 : value);
        }
        if (random() % 5 == 0) line += blanks(random);
        // A bare "f" is left to the general reader; "f " with nothing after it is an empty face.
        bool plain = line.size() > 1 && corners <= kPlainCorners;
        for (int64_t value : values) plain = plain && value > 0;
        // Faces of fewer than three corners are tested but not counted, so short lines cannot
        // satisfy the minimum at the end.
        plainSeen += plain && corners >= 3;
        for (const Placed& placed : placements(line, lineEnd(random), random)) {
            SCOPED_TRACE("'" + line + "' in " + std::to_string(placed.text.size()) + " bytes");
            const char* text = placed.text.data();
            PlainFace face;
            const char* next = readPlainFaceLine(text, text + placed.text.size(), &face);
            if (plain) {
                ASSERT_NE(next, nullptr);
            }
            if (next == nullptr) continue;
            // Stricter than for vertices: a face line is accepted exactly when it is plain.
            ASSERT_TRUE(plain);
            EXPECT_EQ(next, text + placed.lineEnd);
            ASSERT_EQ(face.corners, corners);
            int64_t largest = 0;
            size_t largestAt = 0;
            for (int i = 0; i < corners; ++i) {
                // The text counts from 1 and the stored index from 0, so "12/5/6" gives 11.
                EXPECT_EQ(face.index[i], values[static_cast<size_t>(i)] - 1);
                // The general reader's position of the largest: its first place.
                if (values[static_cast<size_t>(i)] > largest) {
                    // Replaced only by a strictly larger value, so ties keep the first place: in
                    // "f 7 12 12" the largest is 12 and its offset is 4, not 7.
                    largest = values[static_cast<size_t>(i)];
                    largestAt = offsets[static_cast<size_t>(i)];
                }
            }
            EXPECT_EQ(face.largest, largest);
            // An empty face has largest 0 and no corner to point at, so largestAt is left
            // unchecked.
            if (largest > 0) {
                EXPECT_EQ(face.largestAt, text + largestAt);
            }
        }
    }
    EXPECT_GT(plainSeen, 5000);
}

TEST(PlainLines, OtherLinesAreLeftToTheGeneralReader) {
    // The last two strings are given a length because construction from a plain literal would stop
    // at the embedded NUL and lose the rest of the line.
    const std::string lines[] = {"vn 0 0 1",          "vt 0.5 0.5",        "v",        "v\t1 2",   "v 1 2 3.5e2",
                                 "v 1 2 +3",          "v 1 2 3/4",         "f",        "fo 1 2 3", "f 1 2 -1",
                                 "f 1 # 2 3",         "f 1 0 2",           "f 1 2 3x", "v 1 2 1234567890.5",
                                 "f 1 2 1234567890",  std::string("v 1\0 2 3", 9), std::string("f 1\0 2 3", 9)};
    for (const std::string& line : lines) {
        // Each line must be declined both at the end of the text and with 128 more bytes behind
        // it.
        for (bool moreText : {false, true}) {
            SCOPED_TRACE(line);
            const std::string text = line + "\n" + (moreText ? std::string(128, '#') : "");
            const char* end = text.data() + text.size();
            Vec3 vertex;
            PlainFace face;
            const char* next = text[0] == 'v' ? readPlainVertexLine(text.data(), end, &vertex)
                                              : readPlainFaceLine(text.data(), end, &face);
            EXPECT_EQ(next, nullptr);
        }
    }
}

// Lines that fill the window, ending a text that ends exactly where its
// memory does: the sanitizer build catches any byte read past the end.
TEST(PlainLines, ReadNothingPastTheEndOfTheText) {
    for (int length = 40; length <= 90; ++length) {
        for (int after = 0; after <= 12; ++after) {
            SCOPED_TRACE(std::to_string(length) + " + " + std::to_string(after));
            // "f 1 2 3 ... 9999999" and "v 1.5 2.5 3.0000...", length bytes each.
            std::string face = "f 1 2";
            while (static_cast<int>(face.size()) + 9 <= length) face += " 1234567";
            while (static_cast<int>(face.size()) < length) face += face.size() + 2 <= static_cast<size_t>(length) ? " 7" : "7";
            std::string vertex = "v 1.5 2.5 3.";
            // The prefix is 12 bytes long, so a line of 76 bytes has exactly 64 fraction digits
            // and longer ones exceed the limit.
            vertex += std::string(static_cast<size_t>(length) - vertex.size(), '0');
            for (const std::string& line : {face, vertex}) {
                const std::string text = line + "\n" + std::string(static_cast<size_t>(after), ' ');
                // A heap block of exactly the text's size, without the terminating NUL a
                // std::string keeps, so that reading even one byte too many leaves the allocation.
                std::unique_ptr<char[]> exact(new char[text.size()]);
                memcpy(exact.get(), text.data(), text.size());
                const char* end = exact.get() + text.size();
                Vec3 v;
                PlainFace f;
                if (line[0] == 'v') {
                    // Within 64 fraction digits it is read the plain way.
                    const char* next = readPlainVertexLine(exact.get(), end, &v);
                    // Beyond 64 digits the result is not checked, but the call above still has to
                    // stay inside the block.
                    if (line.size() - 12 <= 64) {
                        ASSERT_EQ(next, exact.get() + line.size());
                        EXPECT_EQ(v.z, 3.0f);
                    }
                } else {
                    ASSERT_EQ(readPlainFaceLine(exact.get(), end, &f), exact.get() + line.size());
                    EXPECT_EQ(f.index[0], 0);
                }
            }
        }
    }
}

TEST(PlainLines, LineEndsAreFoundWhereverTheyFall) {
    std::mt19937 random(5);
    for (int round = 0; round < 2000; ++round) {
        const size_t size = random() % 70;
        std::string text(size, 'x');
        // 0x8a is '\n' with its top bit set and must not be mistaken for a line end; NUL, tab and
        // space must be passed over too.
        for (char& c : text) c = random() % 8 == 0 ? "\n\r\t \0\x8a\x0d"[random() % 7] : static_cast<char>('a' + random() % 26);
        // Uneven steps vary where the search starts, and from == size searches an empty range,
        // which must return its end.
        for (size_t from = 0; from <= size; from += 1 + random() % 5) {
            size_t expected = from;
            while (expected < size && text[expected] != '\n' && text[expected] != '\r') ++expected;
            std::unique_ptr<char[]> exact(new char[size + 1]);
            memcpy(exact.get(), text.data(), size);
            EXPECT_EQ(findLineEnd(exact.get() + from, exact.get() + size), exact.get() + expected);
        }
    }
}
