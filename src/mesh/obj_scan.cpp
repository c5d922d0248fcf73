// Lexical layer of the OBJ reader: tokens and the two number grammars.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "mesh/mesh.h"

namespace {

inline bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isDigit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// What a byte means to the tokeniser, one table lookup per byte.
enum ByteClass : unsigned char { kOrdinary, kSeparator, kSlash };

struct ByteClasses {
    unsigned char of[256];
    ByteClasses() : of() {
        of[static_cast<unsigned char>(' ')] = kSeparator;
        of[static_cast<unsigned char>('\t')] = kSeparator;
        of[static_cast<unsigned char>('\n')] = kSeparator;
        of[static_cast<unsigned char>('\r')] = kSeparator;
        of[static_cast<unsigned char>('/')] = kSlash;
    }
};
const ByteClasses kByteClasses;

inline unsigned char classOf(char c) {
    return kByteClasses.of[static_cast<unsigned char>(c)];
}

// digit * f for the k-th fraction digit, f running 0.1, 0.1 * 0.1, ... in
// floats: the very products that convertMantissa forms one by one, made
// once by the same operations, so a lookup gives the same bits.
struct FractionTerms {
    float of[kTokenCapacity][10];
    FractionTerms() {
        float f = 0.1f;
        for (int k = 0; k < kTokenCapacity; ++k) {
            for (int d = 0; d < 10; ++d) of[k][d] = static_cast<float>(d) * f;
            f = f * 0.1f;
        }
    }
};
const FractionTerms kFractionTerms;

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
    while (cursor < end && classOf(*cursor) == kSeparator) ++cursor;
    // Find the token's end first, then copy it in one go.
    const char* start = cursor;
    while (cursor < end && classOf(*cursor) == kOrdinary) ++cursor;
    size_t length = static_cast<size_t>(cursor - start);
    if (length > kTokenCapacity - 1) {
        length = kTokenCapacity - 1;
        if (cut != nullptr) *cut = true;
    }
    // A NUL would end the stored token early and hide what follows it.
    if (cut != nullptr && memchr(start, '\0', static_cast<size_t>(cursor - start)) != nullptr) *cut = true;
    memcpy(token, start, length);
    token[length] = '\0';
    if (cursor < end && classOf(*cursor) == kSlash) {
        while (cursor < end && classOf(*cursor) != kSeparator) ++cursor;
    }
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
    int64_t integerPart = 0;
    int digits = 0;
    for (; isDigit(*p); ++p, ++digits) {
        integerPart = integerPart * 10 + (*p - '0');
        if (integerPart > INT32_MAX) return NumberStatus::tooLarge;
    }
    // The fraction is summed as convertMantissa sums it, term by term in
    // order, the terms looked up instead of multiplied out.
    float fraction = 0.0f;
    if (*p == '.') {
        int k = 0;
        for (++p; isDigit(*p); ++p, ++k) fraction = kFractionTerms.of[k][*p - '0'] + fraction;
        digits += k;
    }
    if (digits == 0) return NumberStatus::notANumber;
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

    float result = (static_cast<float>(static_cast<int32_t>(integerPart)) + fraction) * sign;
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
    // Nine digits cannot overflow; only longer runs need the check.
    int64_t v = 0;
    for (int i = 0; i < 9 && isDigit(*p); ++i, ++p) v = v * 10 + (*p - '0');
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
