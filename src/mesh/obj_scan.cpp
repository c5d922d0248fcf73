// SPDX-License-Identifier: Apache-2.0
// Lexical layer of the OBJ reader: tokens and the two number grammars.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// --- The plain lines ---------------------------------------------------------

namespace {

inline bool isBlankByte(char c) {
    return c == ' ' || c == '\t';
}

inline bool isLineEndByte(char c) {
    return c == '\n' || c == '\r';
}

// The longest fraction read the plain way; beyond it the general way, which
// gives the same bits, takes over.
constexpr int kPlainFractionDigits = 64;

// A coordinate in the plain grammar, [-]digits[.digits] with at most nine
// digits before the point, followed by a separator or the end; null for
// anything else. Sums exactly as readCoordinate does.
const char* readPlainCoordinate(const char* p, const char* end, float* value) {
    float sign = 1.0f;
    if (p < end && *p == '-') {
        sign = -1.0f;
        ++p;
    }
    // Nine digits cannot pass 2147483647; a tenth is no separator.
    uint32_t integerPart = 0;
    int digits = 0;
    for (; p < end && digits < 9 && isDigit(*p); ++p, ++digits) integerPart = integerPart * 10u + static_cast<uint32_t>(*p - '0');
    float fraction = 0.0f;
    if (p < end && *p == '.') {
        int k = 0;
        for (++p; p < end && k < kPlainFractionDigits && isDigit(*p); ++p, ++k) {
            fraction = kFractionTerms.of[k][*p - '0'] + fraction;
        }
        digits += k;
    }
    if (digits == 0 || (p < end && classOf(*p) != kSeparator)) return nullptr;
    *value = (static_cast<float>(static_cast<int32_t>(integerPart)) + fraction) * sign;
    return p;
}

// The line readers a byte at a time: near the end of the text, for lines
// longer than the window, and where there is no SSE2.
const char* readPlainVertexLineSlowly(const char* p, const char* end, Vec3* vertex) {
    if (end - p < 2 || !isBlankByte(p[1])) return nullptr;
    ++p;
    float xyz[3];
    for (int axis = 0; axis < 3; ++axis) {
        while (p < end && isBlankByte(*p)) ++p;
        if (p >= end || isLineEndByte(*p)) return nullptr;
        p = readPlainCoordinate(p, end, &xyz[axis]);
        if (p == nullptr) return nullptr;
    }
    *vertex = Vec3{xyz[0], xyz[1], xyz[2]};
    // A fourth coordinate or vertex colours are passed over, as in general.
    return findLineEnd(p, end);
}

const char* readPlainFaceLineSlowly(const char* p, const char* end, PlainFace* face) {
    if (end - p < 2 || !isBlankByte(p[1])) return nullptr;
    ++p;
    face->corners = 0;
    face->largest = 0;
    for (;;) {
        while (p < end && isBlankByte(*p)) ++p;
        if (p >= end || isLineEndByte(*p)) return p;
        const char* at = p;
        // Nine digits fit an int32_t; a tenth is no separator.
        int32_t value = 0;
        int digits = 0;
        for (; p < end && digits < 9 && isDigit(*p); ++p, ++digits) value = value * 10 + (*p - '0');
        if (value == 0 || face->corners == kPlainCorners) return nullptr;
        if (p < end && classOf(*p) != kSeparator) {
            if (classOf(*p) != kSlash) return nullptr;
            while (p < end && classOf(*p) != kSeparator) ++p;
        }
        face->index[face->corners++] = value - 1;
        if (value > face->largest) {
            face->largest = value;
            face->largestAt = at;
        }
    }
}

// The window a line is classified in at once: the line, from the blank after
// its keyword, must end inside it. Numbers in it are read a word at a time,
// so a word's worth of text past it must be there too.
constexpr int kWindow = 64;
constexpr ptrdiff_t kWindowReach = kWindow + 8;

// One bit per byte of the window (bit i for byte i), by class.
struct ByteMasks {
    uint64_t digit, blank, lineEnd, point, minus, slash;
};

inline uint64_t lowBits(int n) {
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

inline uint64_t loadWord(const char* p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// The number written by the first n (1 to 8) bytes of a word, all digits:
// they are moved to the top, as if led by zeros, and combined in pairs,
// fours and eights.
inline uint32_t valueOfDigits(uint64_t word, int n) {
    uint64_t v = (word - 0x3030303030303030ull) << (8 * (8 - n));
    v = v * 10 + (v >> 8);
    v = ((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
         ((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >> 32;
    return static_cast<uint32_t>(v);
}

// The fraction terms again, in rows of 16 by the low four bits of the digit's
// byte, so that position k is k fixed steps from the first row.
struct TermRows {
    float of[kPlainFractionDigits + 8][16];
    TermRows() : of() {
        for (int k = 0; k < kPlainFractionDigits + 8; ++k) {
            for (int d = 0; d < 10; ++d) of[k][d] = kFractionTerms.of[k][d];
        }
    }
};
const TermRows kTermRows;

// The fraction's terms added one by one in order, as the general reader
// does, a word of eight digits at a time. The bytes of a word past the last
// digit are cleared, and their terms are +0, which leaves the sum as it is
// (the sum is never negative), so every word takes eight additions and no
// branch on the count.
inline float sumFraction(const char* digit, int count) {
    float fraction = 0.0f;
    for (int k = 0; k < count; k += 8) {
        const int left = count - k;
        const uint64_t word = loadWord(digit + k) & (left >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * left)) - 1);
        const float* row = kTermRows.of[k];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) fraction = row[16 * i + ((word >> (8 * i)) & 0xF)] + fraction;
    }
    return fraction;
}

#if defined(__SSE2__)
inline uint64_t maskOf(__m128i flags, int chunk) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(flags))) << (16 * chunk);
}

inline __m128i bytesEqual(__m128i x, char c) {
    return _mm_cmpeq_epi8(x, _mm_set1_epi8(c));
}

// Classifies the window 16 bytes at a time, up to the chunk that holds a
// line end: most lines end within the first two.
template <bool kVertexLine>
inline void classifyWindow(const char* p, ByteMasks* masks) {
    *masks = ByteMasks{};
    for (int chunk = 0; chunk < kWindow / 16; ++chunk) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * chunk));
        const __m128i fromZero = _mm_sub_epi8(x, _mm_set1_epi8('0'));
        masks->digit |= maskOf(_mm_cmpeq_epi8(_mm_min_epu8(fromZero, _mm_set1_epi8(9)), fromZero), chunk);
        masks->blank |= maskOf(_mm_or_si128(bytesEqual(x, ' '), bytesEqual(x, '\t')), chunk);
        if (kVertexLine) {
            masks->point |= maskOf(bytesEqual(x, '.'), chunk);
            masks->minus |= maskOf(bytesEqual(x, '-'), chunk);
        } else {
            masks->slash |= maskOf(bytesEqual(x, '/'), chunk);
        }
        const uint64_t lineEnd = maskOf(_mm_or_si128(bytesEqual(x, '\n'), bytesEqual(x, '\r')), chunk);
        masks->lineEnd |= lineEnd;
        if (lineEnd != 0) return;
    }
}

// The words (runs of bytes that are neither blank nor a line end) of a line
// that ends inside the window: their first bytes and all their bytes, and
// the offset of the line end. False when the line does not end there.
inline bool wordsOfLine(const ByteMasks& masks, uint64_t* starts, uint64_t* words, int* lineLength) {
    if (masks.lineEnd == 0) return false;
    *lineLength = __builtin_ctzll(masks.lineEnd);
    *words = ~(masks.blank | masks.lineEnd) & lowBits(*lineLength);
    *starts = *words & ~(*words << 1);
    return true;
}
#endif

}  // namespace

const char* findLineEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int ends = _mm_movemask_epi8(_mm_or_si128(bytesEqual(x, '\n'), bytesEqual(x, '\r')));
        if (ends != 0) return p + __builtin_ctz(static_cast<unsigned>(ends));
    }
#endif
    while (p < end && !isLineEndByte(*p)) ++p;
    return p;
}

const char* readPlainVertexLine(const char* p, const char* end, Vec3* vertex) {
#if defined(__SSE2__)
    // From the keyword's blank on, so that every word has a blank before it.
    const char* q = p + 1;
    if (end - q < kWindowReach || !isBlankByte(*q)) return readPlainVertexLineSlowly(p, end, vertex);
    ByteMasks masks;
    classifyWindow<true>(q, &masks);
    uint64_t starts, words;
    int lineLength;
    if (!wordsOfLine(masks, &starts, &words, &lineLength)) return readPlainVertexLineSlowly(p, end, vertex);
    // At least three words: a third start bit.
    const uint64_t beyondFirst = starts & (starts - 1);
    if ((beyondFirst & (beyondFirst - 1)) == 0) return readPlainVertexLineSlowly(p, end, vertex);
    float xyz[3];
    for (int axis = 0; axis < 3; ++axis) {
        const int start = __builtin_ctzll(starts);
        starts &= starts - 1;
        const int wordEnd = start + __builtin_ctzll(~(words >> start));
        const bool negative = (masks.minus >> start) & 1;
        const int body = start + negative;
        const int length = wordEnd - body;
        // Digits and at most one point, at least one digit, at most eight
        // digits before the point.
        const uint64_t inBody = lowBits(length);
        const uint64_t points = (masks.point >> body) & inBody;
        if ((((masks.digit | masks.point) >> body) & inBody) != inBody || (points & (points - 1)) != 0 ||
            length == (points != 0 ? 1 : 0)) {
            return readPlainVertexLineSlowly(p, end, vertex);
        }
        const int integerDigits = points != 0 ? __builtin_ctzll(points) : length;
        if (integerDigits > 8) return readPlainVertexLineSlowly(p, end, vertex);
        // One digit before the point is the usual case.
        const uint32_t integerPart = integerDigits == 1   ? static_cast<uint32_t>(q[body] - '0')
                                     : integerDigits == 0 ? 0
                                                          : valueOfDigits(loadWord(q + body), integerDigits);
        const int fractionDigits = points != 0 ? length - integerDigits - 1 : 0;
        const float fraction = sumFraction(q + body + integerDigits + 1, fractionDigits);
        xyz[axis] = (static_cast<float>(static_cast<int32_t>(integerPart)) + fraction) * (negative ? -1.0f : 1.0f);
    }
    *vertex = Vec3{xyz[0], xyz[1], xyz[2]};
    // A fourth coordinate or vertex colours are passed over, as in general.
    return q + lineLength;
#else
    return readPlainVertexLineSlowly(p, end, vertex);
#endif
}

const char* readPlainFaceLine(const char* p, const char* end, PlainFace* face) {
#if defined(__SSE2__)
    const char* q = p + 1;
    if (end - q < kWindowReach || !isBlankByte(*q)) return readPlainFaceLineSlowly(p, end, face);
    ByteMasks masks;
    classifyWindow<false>(q, &masks);
    uint64_t starts, words;
    int lineLength;
    if (!wordsOfLine(masks, &starts, &words, &lineLength)) return readPlainFaceLineSlowly(p, end, face);
    // What may follow an index's digits: the end of its word, or a slash
    // and the texture and normal numbers, which are passed over.
    const uint64_t after = ~words | masks.slash;
    int corners = 0;
    int32_t largest = 0;
    int largestStart = 0;
    while (starts != 0) {
        const int start = __builtin_ctzll(starts);
        starts &= starts - 1;
        const int digits = __builtin_ctzll(~(masks.digit >> start));
        if (digits == 0 || digits > 8 || ((after >> (start + digits)) & 1) == 0) {
            return readPlainFaceLineSlowly(p, end, face);
        }
        const int32_t value = static_cast<int32_t>(valueOfDigits(loadWord(q + start), digits));
        if (value == 0 || corners == kPlainCorners) return readPlainFaceLineSlowly(p, end, face);
        face->index[corners++] = value - 1;
        // Indices climb through most files: no branch on it.
        const bool larger = value > largest;
        largestStart = larger ? start : largestStart;
        largest = larger ? value : largest;
    }
    face->corners = corners;
    face->largest = largest;
    face->largestAt = q + largestStart;
    return q + lineLength;
#else
    return readPlainFaceLineSlowly(p, end, face);
#endif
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

NumberStatus readCoordinateExact(const char* token, double* value) {
    // The grammar is readCoordinate's: its checks say what the text is, and
    // from_chars (correctly rounded) what it is worth.
    float ignored = 0.0f;
    const NumberStatus checked = readCoordinate(token, &ignored);
    // Integer parts beyond 32 bits are the float scan's limit, not this one's.
    if (checked == NumberStatus::notANumber) return checked;
    const char* p = token[0] == '+' ? token + 1 : token;
    const char* last = p + strlen(p);
    double exact = 0.0;
    const std::from_chars_result read = std::from_chars(p, last, exact);
    if (read.ec == std::errc::result_out_of_range || !std::isfinite(exact)) return NumberStatus::notFinite;
    if (read.ec != std::errc() || read.ptr != last) return NumberStatus::notANumber;
    *value = exact;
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
