// SPDX-License-Identifier: Apache-2.0
// The loader's checked coordinate reader must give, for every text in the
// plain decimal grammar, the bits of the digit-by-digit float conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "mesh/mesh.h"

namespace {

// The conversion written out step by step: integer part in an int32, then
// s = (digit as float) * f + s with f = 0.1, f * 0.1, ..., then (v + s) * sign.
float stepByStep(const std::string& text) {
    size_t i = 0;
    float sign = 1.0f;
    if (i < text.size() && text[i] == '-') {
        sign = -1.0f;
        ++i;
    }
    int32_t v = 0;
    for (; i < text.size() && text[i] != '.'; ++i) v = v * 10 + (text[i] - '0');
    float s = 0.0f;
    if (i < text.size()) {
        float f = 0.1f;
        for (++i; i < text.size(); ++i) {
            float product = static_cast<float>(text[i] - '0') * f;
            s = product + s;
            f = f * 0.1f;
        }
    }
    return (static_cast<float>(v) + s) * sign;
}

uint32_t bitsOf(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(Coordinates, CheckedReaderKeepsTheBitsOfTheDigitByDigitConversion) {
    uint32_t state = 88172645u;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        if (next() % 2) text += '-';
        int integerDigits = static_cast<int>(next() % 8);
        for (int i = 0; i < integerDigits; ++i) text += static_cast<char>('0' + next() % 10);
        int fractionDigits = static_cast<int>(next() % (round % 50 == 0 ? 60 : 12));
        if (fractionDigits > 0 || integerDigits == 0) text += '.';
        for (int i = 0; i < fractionDigits; ++i) text += static_cast<char>('0' + next() % 10);
        if (integerDigits + fractionDigits == 0) text += '5';
        float read = 0.0f;
        ASSERT_EQ(readCoordinate(text.c_str(), &read), NumberStatus::ok) << text;
        EXPECT_EQ(bitsOf(read), bitsOf(stepByStep(text))) << text;
        EXPECT_EQ(bitsOf(parseDecimal(text.c_str())), bitsOf(stepByStep(text))) << text;
    }
}

TEST(Coordinates, PointEightFourIsOneStepAboveTheNearestFloat) {
    float read = 0.0f;
    ASSERT_EQ(readCoordinate("0.84", &read), NumberStatus::ok);
    EXPECT_EQ(bitsOf(read), bitsOf(0.84f) + 1);
}

}  // namespace
