// SPDX-License-Identifier: Apache-2.0
// The lexical layer of the OBJ reader, called directly on short strings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "mesh/mesh.h"
#include "support.h"

namespace {

// The coordinate conversion written out step by step, each step a float:
// integer part, then digit * factor rounded before it is added to the sum.
float referenceDecimal(const char* token) {
    // The sign is held apart and multiplied in last, so "-" and "-0" come out as negative zero,
    // the bits ParseDecimalBits expects of parseDecimal.
    float sign = 1.0f;
    if (*token == '-') {
        sign = -1.0f;
        ++token;
    }
    // Digits gather in an integer, so this part is rounded just once, by the cast at the end.
    // Characters are not checked: whatever is not a point or the terminator counts as a digit.
    int64_t whole = 0;
    while (*token != '\0' && *token != '.') whole = whole * 10 + (*token++ - '0');
    float sum = 0.0f;
    if (*token == '.') {
        float factor = 0.1f;
        for (++token; *token != '\0'; ++token) {
            // volatile forces the product to be stored as a float before the addition. Without it
            // a compiler may fuse the two into one multiply-add, which skips this rounding and can
            // change the last bit.
            volatile float product = static_cast<float>(*token - '0') * factor;
            sum = product + sum;
            // The factor is itself a rounded product, so its error grows with each digit. Dividing
            // by powers of ten would be more exact but would not give the same bits.
            factor = factor * 0.1f;
        }
    }
    return (static_cast<float>(whole) + sum) * sign;
}

struct TokenCase {
    const char* text;
    const char* token;
    int stop;  // offset of the returned cursor; -1 for the end
};

}  // namespace

// The cursor must stop on the separator that ended the word, not behind it. "/abc def" gives an
// empty token with the cursor at 4, so an empty token alone does not mean that the text is used
// up.
TEST(Scan, NextTokenCutsAtSeparatorsAndSlashes) {
    const TokenCase cases[] = {
        {"abc def", "abc", 3},
        {" \t\r\n  abc\n", "abc", 9},   // line breaks are skipped like blanks
        {"\n\n  \t\r", "", -1},          // separators only
        {"", "", -1},
        {"xyz", "xyz", -1},              // runs to the end
        {"12/34/56 x", "12", 8},         // the rest after a slash is no token
        {"7//2\n", "7", 4},
        {"7/3", "7", -1},
        {"/abc def", "", 4},
        {"v\t1", "v", 1},
        {"a\x01z\x7f q", "a\x01z\x7f", 4},  // control bytes are token characters
    };
    for (const TokenCase& c : cases) {
        const char* end = c.text + strlen(c.text);
        char token[kTokenCapacity];
        // The filler makes a missing terminator show: the comparison would run on into question
        // marks.
        memset(token, '?', sizeof token);
        // Starts as true so that the check below proves nextToken clears the flag for a token that
        // fits.
        bool cut = true;
        const char* next = nextToken(c.text, end, token, &cut);
        EXPECT_STREQ(token, c.token) << "text '" << c.text << "'";
        EXPECT_EQ(next - c.text, c.stop < 0 ? end - c.text : c.stop) << "text '" << c.text << "'";
        EXPECT_FALSE(cut) << "text '" << c.text << "'";
    }
}

TEST(Scan, NextTokenKeepsNulAsATokenCharacter) {
    // No terminator follows the array, so sizeof counts just the five characters meant as input.
    const char text[] = {'a', '\0', 'b', ' ', 'c'};
    char token[kTokenCapacity];
    const char* next = nextToken(text, text + sizeof text, token);
    EXPECT_EQ(next - text, 3);
    // Compared byte by byte, since a string comparison would stop at the NUL inside the token and
    // miss the b.
    EXPECT_EQ(token[0], 'a');
    EXPECT_EQ(token[1], '\0');
    EXPECT_EQ(token[2], 'b');
    EXPECT_EQ(token[3], '\0');
}

TEST(Scan, NextTokenDoesNotReadPastTheEnd) {
    // The end position is the only bound: the byte after it is a token character.
    const char text[] = "ab cd";
    char token[kTokenCapacity];
    // The range holds only the c; the d behind it would join the token if the end were ignored.
    const char* next = nextToken(text + 3, text + 4, token);
    EXPECT_STREQ(token, "c");
    EXPECT_EQ(next, text + 4);
    // An empty range must still write an empty token over the old one and leave the cursor where
    // it is.
    next = nextToken(text + 4, text + 4, token);
    EXPECT_STREQ(token, "");
    EXPECT_EQ(next, text + 4);
}

TEST(Scan, LongTokensAreCutAndPassedOver) {
    // Lengths around the 111 characters the buffer holds.
    for (int length : {110, 111, 112, 113, 300, 5000}) {
        std::string text = std::string(static_cast<size_t>(length), 'k') + " next";
        const char* end = text.data() + text.size();
        // The 16 bytes beyond the capacity are a guard area, filled with a mark that must survive
        // the call.
        char buffer[kTokenCapacity + 16];
        memset(buffer, '#', sizeof buffer);
        bool cut = false;
        const char* next = nextToken(text.data(), end, buffer, &cut);
        // The cursor passes the whole word even when its tail was dropped, so the tail is not read
        // as a further token.
        EXPECT_EQ(next - text.data(), length) << length;
        // One place is kept for the terminator: 111 characters fit uncut, while 112 set the flag
        // and leave 111.
        EXPECT_EQ(cut, length > kTokenCapacity - 1) << length;
        size_t kept = static_cast<size_t>(length < kTokenCapacity - 1 ? length : kTokenCapacity - 1);
        EXPECT_EQ(strlen(buffer), kept) << length;
        EXPECT_EQ(std::string(buffer), std::string(kept, 'k')) << length;
        for (size_t i = kTokenCapacity; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "wrote past the token";
        // Reuses the flag, which is true after a cut token, to show that the next short token
        // resets it.
        next = nextToken(next, end, buffer, &cut);
        EXPECT_STREQ(buffer, "next");
        EXPECT_FALSE(cut);
        EXPECT_EQ(next, end);
    }
}

TEST(Scan, ParseDecimalBits) {
    struct Case {
        const char* token;
        unsigned bits;
    };
    const Case cases[] = {
        {"0.84", 0x3F570A3Eu},  // one step above the float nearest 0.84
        {"0.01", 0x3C23D70Bu},  // 0.1f * 0.1f is a float product
        {"0.5", 0x3F000000u},  {"5.", 0x40A00000u},  {".5", 0x3F000000u},
        {"-.25", 0xBE800000u}, {"", 0x00000000u},    {"-", 0x80000000u},
        {"7", 0x40E00000u},    {"-0", 0x80000000u},  {"2147483647", 0x4F000000u},
    };
    for (const Case& c : cases) {
        // Bits are compared because 0.0f == -0.0f holds for values, which would hide a lost sign.
        EXPECT_EQ(floatBits(parseDecimal(c.token)), c.bits) << "'" << c.token << "'";
    }
}

TEST(Scan, ParseDecimalFollowsItsStepsOnManyTokens) {
    // A fixed seed gives the same tokens on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int n = 0; n < 5000; ++n) {
        std::string token;
        if (random() % 2) token += '-';
        // At most nine digits, so the whole part stays below 2147483648, from which readCoordinate
        // answers tooLarge.
        int whole = static_cast<int>(random() % 10);
        for (int i = 0; i < whole; ++i) token += static_cast<char>('0' + random() % 10);
        if (random() % 4 != 0) {
            token += '.';
            int fraction = static_cast<int>(random() % 14);
            for (int i = 0; i < fraction; ++i) token += static_cast<char>('0' + random() % 10);
        }
        ASSERT_EQ(floatBits(parseDecimal(token.c_str())), floatBits(referenceDecimal(token.c_str()))) << token;
        // Tokens such as "-" or "." have a value for parseDecimal but are notANumber for
        // readCoordinate, so they are left out of the second comparison.
        bool hasDigit = token.find_first_of("0123456789") != std::string::npos;
        if (!hasDigit) continue;
        // The checked conversion gives the very same bits for this grammar.
        float checked = -12345.0f;
        ASSERT_EQ(readCoordinate(token.c_str(), &checked), NumberStatus::ok) << token;
        ASSERT_EQ(floatBits(checked), floatBits(parseDecimal(token.c_str()))) << token;
    }
}

TEST(Scan, ParseIndexIsOneBased) {
    EXPECT_EQ(parseIndex("1"), 0);
    EXPECT_EQ(parseIndex("10"), 9);
    EXPECT_EQ(parseIndex("007"), 6);
    EXPECT_EQ(parseIndex("2147483647"), 2147483646);
}

TEST(Scan, ReadCoordinateAcceptsExponentsAndPlus) {
    struct Case {
        const char* token;
        float value;
        int ulps;  // 0 where the mantissa is exact; else the digit sum's own rounding
    };
    const Case cases[] = {
        {"1.5e-05", 1.5e-05f, 0}, {"2E3", 2000.0f, 0},         {"+1.25", 1.25f, 0},
        {"+.5", 0.5f, 0},         {"-2.5e+2", -250.0f, 0},     {"4e0", 4.0f, 0},
        {"1e-40", 1e-40f, 0},     {"-0.0e5", -0.0f, 0},        {"1e-60", 0.0f, 0},
        {"1e38", 1e38f, 0},       {"6.02214076e23", 6.02214076e23f, 4}, {"-1.17549435E-38", -1.17549435e-38f, 4},
        {"0e99999", 0.0f, 0},
    };
    for (const Case& c : cases) {
        // A start value no row expects, so that "1e-60", which underflows to zero with status ok,
        // must really be written.
        float value = 7.0f;
        ASSERT_EQ(readCoordinate(c.token, &value), NumberStatus::ok) << c.token;
        if (c.ulps == 0) {
            EXPECT_EQ(floatBits(value), floatBits(c.value)) << c.token << " gave " << value;
        } else {
            // The gap from the expected magnitude to the next float above it, so the tolerance
            // scales with the value.
            float ulp = std::nextafter(std::fabs(c.value), INFINITY) - std::fabs(c.value);
            EXPECT_LE(std::fabs(value - c.value), c.ulps * ulp) << c.token << " gave " << value;
        }
    }
}

TEST(Scan, ReadCoordinateRefusesWhatIsNoNumber) {
    struct Case {
        const char* token;
        NumberStatus status;
    };
    const Case cases[] = {
        {"nan", NumberStatus::notANumber},     {"NaN", NumberStatus::notANumber},
        {"inf", NumberStatus::notANumber},     {"-inf", NumberStatus::notANumber},
        {"1.2.3", NumberStatus::notANumber},   {"abc", NumberStatus::notANumber},
        {"", NumberStatus::notANumber},        {"-", NumberStatus::notANumber},
        {"+", NumberStatus::notANumber},       {".", NumberStatus::notANumber},
        {"-.", NumberStatus::notANumber},      {"1e", NumberStatus::notANumber},
        {"1e+", NumberStatus::notANumber},     {"e5", NumberStatus::notANumber},
        {".e5", NumberStatus::notANumber},     {"1x", NumberStatus::notANumber},
        {"--1", NumberStatus::notANumber},     {"+-1", NumberStatus::notANumber},
        {"0x10", NumberStatus::notANumber},    {"1,5", NumberStatus::notANumber},
        {"1e5.0", NumberStatus::notANumber},   {"1 ", NumberStatus::notANumber},
        {"2147483648", NumberStatus::tooLarge}, {"-2147483648.0", NumberStatus::tooLarge},
        {"99999999999999999999", NumberStatus::tooLarge},
        {"1e999", NumberStatus::notFinite},    {"-1e39", NumberStatus::notFinite},
        {"3.5e38", NumberStatus::notFinite},   {"1e4000000000", NumberStatus::notFinite},
    };
    for (const Case& c : cases) {
        // A refused token must leave the caller's variable untouched; 42 shows any write.
        float value = 42.0f;
        EXPECT_EQ(readCoordinate(c.token, &value), c.status) << "'" << c.token << "'";
        EXPECT_EQ(value, 42.0f) << "'" << c.token << "' wrote a value";
    }
    float value = 0.0f;
    // The limit applies to the digits before the point, not to the value: 2147483647 passes though
    // it rounds to 2147483648 as a float, and "1e38" passes too.
    EXPECT_EQ(readCoordinate("2147483647", &value), NumberStatus::ok);
    EXPECT_EQ(value, 2147483648.0f);
}

TEST(Scan, ReadFaceIndex) {
    struct Case {
        const char* token;
        // Negative indices count back from this number: with 5 vertices, -1 gives 5 - 1 = 4, -5
        // gives 0, and -6 falls before the first.
        int32_t verticesSoFar;
        IndexStatus status;
        // Zero-based, and compared only when the status is ok; the zeros in the other rows are
        // filler.
        int32_t index;
    };
    const Case cases[] = {
        {"1", 5, IndexStatus::ok, 0},
        {"5", 5, IndexStatus::ok, 4},
        {"9", 5, IndexStatus::ok, 8},  // a later vertex; the file's end decides
        {"007", 0, IndexStatus::ok, 6},
        {"2147483647", 1, IndexStatus::ok, 2147483646},
        {"-1", 5, IndexStatus::ok, 4},
        {"-5", 5, IndexStatus::ok, 0},
        {"-6", 5, IndexStatus::beforeFirstVertex, 0},
        {"-1", 0, IndexStatus::beforeFirstVertex, 0},
        {"0", 5, IndexStatus::zero, 0},
        {"-0", 5, IndexStatus::zero, 0},
        {"000", 5, IndexStatus::zero, 0},
        {"2147483648", 5, IndexStatus::tooLarge, 0},
        {"-2147483648", 5, IndexStatus::tooLarge, 0},
        {"123456789012345678901234567890", 5, IndexStatus::tooLarge, 0},
        {"abc", 5, IndexStatus::notANumber, 0},
        {"", 5, IndexStatus::notANumber, 0},
        {"-", 5, IndexStatus::notANumber, 0},
        {"+1", 5, IndexStatus::notANumber, 0},
        {"1x", 5, IndexStatus::notANumber, 0},
        {"1.0", 5, IndexStatus::notANumber, 0},
        {"99999999999x", 5, IndexStatus::notANumber, 0},
    };
    for (const Case& c : cases) {
        // No row yields -777, so finding it afterwards proves that a refusal wrote nothing.
        int32_t index = -777;
        EXPECT_EQ(readFaceIndex(c.token, c.verticesSoFar, &index), c.status) << "'" << c.token << "'";
        EXPECT_EQ(index, c.status == IndexStatus::ok ? c.index : -777) << "'" << c.token << "'";
    }
}
