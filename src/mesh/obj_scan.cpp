// Lexical layer of the OBJ reader: tokens and the two number grammars.
#include <cmath>
#include <cstdint>

#include "mesh/mesh.h"

namespace {

inline bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The integer-then-fraction conversion shared by both entry points. The
// accumulator wraps instead of overflowing; the checked caller has already
// refused anything that would.
float convertMantissa(const char* p, float sign) {
    uint32_t v = 0;
    for (; *p != '\0' && *p != '.'; ++p) v = v * 10u + static_cast<uint32_t>(*p - 48);
    float s = 0.0f;
    if (*p == '.') {
        float f = 0.1f;
        for (++p; *p != '\0'; ++p) {
            float term = static_cast<float>(*p - 48) * f;
            s = term + s;
            f = f * 0.1f;
        }
    }
    return (static_cast<float>(static_cast<int32_t>(v)) + s) * sign;
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

const char* nextToken(const char* cursor, const char* end, char* token, bool* cut) {
    if (cut != nullptr) *cut = false;
    while (cursor < end && isSeparator(*cursor)) ++cursor;
    int length = 0;
    while (cursor < end) {
        char c = *cursor;
        if (isSeparator(c)) break;
        if (c == '/') {
            while (cursor < end && !isSeparator(*cursor)) ++cursor;
            break;
        }
        if (length < kTokenCapacity - 1) {
            token[length++] = c;
        } else if (cut != nullptr) {
            *cut = true;
        }
        // A NUL would end the stored token early and hide what follows it.
        if (c == '\0' && cut != nullptr) *cut = true;
        ++cursor;
    }
    token[length] = '\0';
    return cursor;
}

float parseDecimal(const char* token) {
    float sign = 1.0f;
    if (*token == '-') {
        sign = -1.0f;
        ++token;
    }
    return convertMantissa(token, sign);
}

int32_t parseIndex(const char* token) {
    uint32_t v = 0;
    for (; *token != '\0'; ++token) v = v * 10u + static_cast<uint32_t>(*token - 48);
    return static_cast<int32_t>(v - 1u);
}

NumberStatus readCoordinate(const char* token, float* value) {
    const char* p = token;
    float sign = 1.0f;
    if (*p == '-') {
        sign = -1.0f;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    const char* mantissa = p;
    int64_t integerPart = 0;
    int digits = 0;
    for (; isDigit(*p); ++p, ++digits) {
        integerPart = integerPart * 10 + (*p - '0');
        if (integerPart > INT32_MAX) return NumberStatus::tooLarge;
    }
    if (*p == '.') {
        for (++p; isDigit(*p); ++p) ++digits;
    }
    if (digits == 0) return NumberStatus::notANumber;
    const char* mantissaEnd = p;
    int exponent = 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        if (!isDigit(*p)) return NumberStatus::notANumber;
        for (; isDigit(*p); ++p) {
            // Past a few hundred the result is 0 or infinite anyway.
            if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
        }
        if (negative) exponent = -exponent;
    }
    if (*p != '\0') return NumberStatus::notANumber;

    // The mantissa goes through the very same steps as parseDecimal, so that
    // text without an exponent keeps its bits.
    char buffer[kTokenCapacity];
    int length = 0;
    for (const char* q = mantissa; q < mantissaEnd; ++q) buffer[length++] = *q;
    buffer[length] = '\0';
    float result = convertMantissa(buffer, sign);
    if (exponent != 0) {
        // One correctly rounded double step per exact power, then one rounding
        // to float: close to the nearest float, and the same on every run.
        double scaled = result;
        int remaining = exponent < 0 ? -exponent : exponent;
        while (remaining > 0 && scaled != 0.0 && std::isfinite(scaled)) {
            int step = remaining > 22 ? 22 : remaining;
            scaled = exponent < 0 ? scaled / kExactPowersOfTen[step] : scaled * kExactPowersOfTen[step];
            remaining -= step;
        }
        result = static_cast<float>(scaled);
    }
    if (!std::isfinite(result)) return NumberStatus::notFinite;
    *value = result;
    return NumberStatus::ok;
}

IndexStatus readFaceIndex(const char* token, int32_t verticesSoFar, int32_t* index) {
    const char* p = token;
    bool negative = *p == '-';
    if (negative) ++p;
    if (!isDigit(*p)) return IndexStatus::notANumber;
    int64_t v = 0;
    for (; isDigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) {
            // Keep reading so that "12x" is still told apart from a big number.
            while (isDigit(*p)) ++p;
            return *p == '\0' ? IndexStatus::tooLarge : IndexStatus::notANumber;
        }
    }
    if (*p != '\0') return IndexStatus::notANumber;
    if (v == 0) return IndexStatus::zero;
    if (negative) {
        if (v > verticesSoFar) return IndexStatus::beforeFirstVertex;
        *index = verticesSoFar - static_cast<int32_t>(v);
        return IndexStatus::ok;
    }
    *index = static_cast<int32_t>(v - 1);
    return IndexStatus::ok;
}
