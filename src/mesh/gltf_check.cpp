// SPDX-License-Identifier: Apache-2.0
// The GLB container and the glTF JSON, checked before tinygltf is given them.
#include "mesh/gltf_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Vets a model's bytes in separate steps, none of which allocates by a length that the input
// claims. The container check walks the chunks and leaves pointers to the JSON and BIN bodies
// inside the caller's data. The JSON walk then goes through text token by token, without
// recursion, and keeps just what each entry of the top-level buffers array says of its uri and
// byteLength. The path helper turns such a uri into a file name. Spelling of numbers, literals and
// escapes is left to the real parser; here it is mainly structure that decides.
constexpr uint32_t kJsonChunk = 0x4E4F534Au;  // "JSON", little-endian
constexpr uint32_t kBinChunk = 0x004E4942u;   // "BIN\0"

// Assembled byte by byte, so it works at any alignment and on any host byte order. The casts come
// before the shifts because a byte promotes to int, and a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t littleEndian32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

std::string chunkName(uint32_t type) {
    if (type == kJsonChunk) return "JSON";
    if (type == kBinChunk) return "BIN";
    // An unknown type needs 11 bytes: "0x", eight digits and the terminator.
    char text[16];
    snprintf(text, sizeof text, "0x%08X", type);
    return text;
}

std::string number(uint64_t value) {
    return std::to_string(value);
}

// JSON's four blanks only; isspace would also let through form feeds and vertical tabs, and
// depends on the locale.
bool isWhitespace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes a number or a literal may be spelt with; the parser judges the spelling.
bool isScalarByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
}

// The -1 for a non-digit is read differently by the callers: hex4 refuses the whole group,
// gltfFilePath counts the digit as 0.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends one code point as one to four bytes, the lead byte telling how many follow. For 0xE9 the
// second branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. A lone surrogate is not refused
// and comes out as three bytes.
void appendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | code >> 6));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | code >> 12));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | code >> 18));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The four hex digits at p, or -1.
int32_t hex4(const unsigned char* p, const unsigned char* end) {
    if (end - p < 4) return -1;
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0) return -1;
        value = value << 4 | digit;
    }
    return value;
}

// The longest value readString keeps: a uri beyond it names no file that
// can be opened (a data URI, which is never opened, may be much longer).
constexpr size_t kLongestKeptString = 4096;

// The string whose opening quote is at *p: its value into *value (when
// given; cleared when longer than kLongestKeptString), *p past the closing
// quote. False when it never closes.
bool readString(const unsigned char** p, const unsigned char* end, std::string* value) {
    // Works on a copy, so *p still stands at the opening quote when the string never closes.
    const unsigned char* q = *p + 1;
    if (value != nullptr) value->clear();
    while (q < end && *q != '"') {
        // Only the keeping stops here: the scan goes on with a null value, since the closing quote
        // must still be found for the walk to continue.
        if (value != nullptr && value->size() > kLongestKeptString) {
            value->clear();
            value = nullptr;
        }
        if (*q != '\\') {
            if (value != nullptr) value->push_back(static_cast<char>(*q));
            ++q;
            continue;
        }
        // A backslash as the last byte has nothing to escape, so the string cannot close.
        if (end - q < 2) return false;
        const unsigned char escaped = q[1];
        q += 2;
        if (value == nullptr) continue;
        switch (escaped) {
            case 'b': value->push_back('\b'); break;
            case 'f': value->push_back('\f'); break;
            case 'n': value->push_back('\n'); break;
            case 'r': value->push_back('\r'); break;
            case 't': value->push_back('\t'); break;
            case 'u': {
                int32_t code = hex4(q, end);
                if (code < 0) break;  // the parser refuses it
                q += 4;
                if (code >= 0xD800 && code < 0xDC00 && end - q >= 6 && q[0] == '\\' && q[1] == 'u') {
                    const int32_t low = hex4(q + 2, end);
                    if (low >= 0xDC00 && low < 0xE000) {
                        // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 +
                        // (0x3D << 10) + 0x200 = 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        q += 6;
                    }
                }
                appendUtf8(static_cast<uint32_t>(code), value);
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves.
            default: value->push_back(static_cast<char>(escaped)); break;
        }
    }
    if (q >= end) return false;
    *p = q + 1;
    return true;
}

// A byteLength's number: a whole number from 0 to 2^53, or false.
bool wholeNumber(const unsigned char* begin, const unsigned char* end, uint64_t* value) {
    // strtod needs a terminated string and the JSON text has no terminator after a number, so the
    // token is copied; 63 characters is the longest taken.
    char text[64];
    const size_t length = static_cast<size_t>(end - begin);
    if (length == 0 || length >= sizeof text) return false;
    memcpy(text, begin, length);
    text[length] = '\0';
    char* stop = nullptr;
    const double parsed = strtod(text, &stop);
    // The whole token must have been consumed, so "12abc" fails. Writing !(parsed >= 0.0) also
    // turns away NaN, which compares false with everything, and infinity falls to the upper bound.
    // "1e3" passes as 1000, "1.5" does not. Up to 2^53 a double holds every whole number exactly,
    // so the cast loses nothing.
    if (stop != text + length || !(parsed >= 0.0) || parsed > 9007199254740992.0 || std::floor(parsed) != parsed) {
        return false;
    }
    *value = static_cast<uint64_t>(parsed);
    return true;
}

// What the walk expects next.
enum class Expect { value, valueOrClose, key, keyOrClose, colon, commaOrClose };

}  // namespace

// On success the pointers in parts lead into data, which must outlive them. On false, parts may be
// partly filled and why holds the reason.
bool checkGlbContainer(const unsigned char* data, uint64_t size, GlbParts* parts, std::string* why) {
    *parts = GlbParts{};
    // The size test comes first: it covers the magic and the two header words read below.
    if (size < 12 || memcmp(data, "glTF", 4) != 0) {
        *why = "the file is too short for a GLB header";
        return false;
    }
    const uint32_t version = littleEndian32(data + 4), length = littleEndian32(data + 8);
    if (version != 2) {
        *why = "the header says version " + number(version) + "; this tool reads version 2";
        return false;
    }
    // The file may be longer than its header says; the walk ends at length and bytes after it are
    // not looked at.
    if (length > size) {
        *why = "the header's length is " + number(length) + " bytes, but the file holds " + number(size);
        return false;
    }
    if (length % 4 != 0) {
        *why = "the header's length " + number(length) + " is not a multiple of 4";
        return false;
    }
    parts->length = length;
    uint32_t offset = 12;
    for (int chunk = 0; offset < length; ++chunk) {
        // The loop condition keeps offset below length, so this unsigned subtraction cannot wrap.
        if (length - offset < 8) {
            *why = "chunk " + number(static_cast<uint64_t>(chunk)) + "'s header at byte " + number(offset) +
                   " runs past the GLB's end at byte " + number(length);
            return false;
        }
        const uint32_t chunkLength = littleEndian32(data + offset), type = littleEndian32(data + offset + 4);
        const std::string name = "chunk " + number(static_cast<uint64_t>(chunk)) + " (" + chunkName(type) + ", at byte " +
                                 number(offset) + ")";
        // Compared by subtraction because offset + 8 + chunkLength could wrap in 32 bits. With
        // length 100 and offset 12, 80 bytes remain for the body; a chunk of 84 is refused as
        // running 4 bytes past the end.
        if (chunkLength > length - offset - 8) {
            *why = name + " is " + number(chunkLength) + " bytes long and runs " +
                   number(static_cast<uint64_t>(chunkLength) - (length - offset - 8)) + " bytes past the GLB's end";
            return false;
        }
        if (chunkLength % 4 != 0) {
            *why = name + " is " + number(chunkLength) + " bytes long, not a multiple of 4";
            return false;
        }
        const unsigned char* body = data + offset + 8;
        // The first chunk must be JSON and a BIN may only be the second; later chunks of other
        // types are stepped over once their bounds and length have passed.
        if (chunk == 0) {
            if (type != kJsonChunk) {
                *why = name + " is not the JSON chunk that must come first";
                return false;
            }
            if (chunkLength == 0) {
                *why = "the JSON chunk is empty";
                return false;
            }
            parts->json = body;
            parts->jsonSize = chunkLength;
        } else if (type == kBinChunk) {
            if (chunk != 1) {
                *why = name + ": a BIN chunk may only come second";
                return false;
            }
            parts->bin = body;
            parts->binSize = chunkLength;
        }
        // Stays at or below length by the bounds test above, so the sum cannot wrap and the loop
        // ends.
        offset += 8 + chunkLength;
    }
    // Reached without a chunk when the header's length is 12 or less, as the loop then never runs.
    if (parts->json == nullptr) {
        *why = "the file has no JSON chunk";
        return false;
    }
    return true;
}

// A state machine with its own stack of brackets, so deep nesting cannot exhaust the call stack.
// On return, at holds the offset where the last examined token starts, which for malformed or
// tooDeep is where the trouble lies; an unclosed string is reported at its opening quote.
JsonWalk walkGltfJson(const unsigned char* text, size_t size, std::vector<GltfBufferFacts>* buffers, size_t* at) {
    buffers->clear();
    const unsigned char* const begin = text;
    const unsigned char* const end = text + size;
    const unsigned char* p = begin;
    // A UTF-8 byte order mark is skipped, but still counts in the offsets.
    if (size >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    // The open brackets, and the keys at the two levels that lead to a buffer's fields.
    char open[kDeepestJson + 1];
    // The number of open brackets, with the innermost at open[depth] and open[0] unused. For a
    // buffer's fields the root object is level 1, the buffers array 2 and the buffer itself 3.
    int depth = 0;
    std::string topKey, bufferKey, key, value;
    bool inBuffers = false;  // inside the top level's "buffers" array
    Expect expect = Expect::value;
    while (true) {
        while (p < end && isWhitespace(*p)) ++p;
        *at = static_cast<size_t>(p - begin);
        // The text ran out before the root value was complete; empty or blank input ends here too.
        if (p >= end) return JsonWalk::malformed;
        const unsigned char c = *p;
        bool valueDone = false;
        switch (expect) {
            case Expect::key:
            case Expect::keyOrClose:
                if (c == '}' && expect == Expect::keyOrClose) {
                    --depth;
                    ++p;
                    valueDone = true;
                    break;
                }
                if (c != '"' || !readString(&p, end, &key)) return JsonWalk::malformed;
                if (depth == 1) topKey = key;
                // Keys of objects nested inside a buffer stand at depth 4 or more, so a "uri"
                // within its extras does not pass for the buffer's own.
                if (depth == 3 && inBuffers) bufferKey = key;
                expect = Expect::colon;
                break;
            case Expect::colon:
                if (c != ':') return JsonWalk::malformed;
                ++p;
                expect = Expect::value;
                break;
            case Expect::commaOrClose:
                if (c == ',') {
                    ++p;
                    // After a comma the closing bracket is no longer allowed, which makes [1,] and
                    // {"a":1,} malformed.
                    expect = open[depth] == '{' ? Expect::key : Expect::value;
                } else if ((c == '}' && open[depth] == '{') || (c == ']' && open[depth] == '[')) {
                    // Level 2 is where the buffers array sits, so its closing bracket ends the
                    // collecting; for other containers at this level the flag is already false.
                    if (depth == 2) inBuffers = false;
                    --depth;
                    ++p;
                    valueDone = true;
                } else {
                    return JsonWalk::malformed;
                }
                break;
            case Expect::value:
            case Expect::valueOrClose: {
                if (c == ']' && expect == Expect::valueOrClose) {
                    // An empty array closes here and not under commaOrClose, so the flag has to be
                    // dropped here as well.
                    if (depth == 2) inBuffers = false;
                    --depth;
                    ++p;
                    valueDone = true;
                    break;
                }
                // Where this value stands: a buffer of the array, or one of a buffer's fields.
                const bool isBuffer = inBuffers && depth == 2;
                const bool isField = inBuffers && depth == 3 && open[3] == '{';
                // Any value in the array gets an entry, even a number or null, so that entry i
                // stays the array's element i.
                if (isBuffer) buffers->emplace_back();
                if (c == '{' || c == '[') {
                    // Tested before the push, so the highest index written is kDeepestJson, the
                    // last one in open.
                    if (depth == kDeepestJson) return JsonWalk::tooDeep;
                    open[++depth] = static_cast<char>(c);
                    // The root must be an object and the key its own: a "buffers" further down, or
                    // one that holds no array, is not collected.
                    if (depth == 2 && c == '[' && open[1] == '{' && topKey == "buffers") {
                        inBuffers = true;
                        // When the key appears twice, the later array replaces what the earlier
                        // one gave.
                        buffers->clear();
                    }
                    ++p;
                    expect = c == '{' ? Expect::keyOrClose : Expect::valueOrClose;
                    break;
                }
                if (c == '"') {
                    const bool uri = isField && bufferKey == "uri";
                    if (!readString(&p, end, uri ? &value : nullptr)) return JsonWalk::malformed;
                    if (uri) {
                        // An empty uri, or one readString dropped for its length, counts as none.
                        buffers->back().hasUri = !value.empty();
                        buffers->back().uri = value;
                    } else if (isField && bufferKey == "byteLength") {
                        // A length in quotes is not a number; this also cancels one given earlier
                        // under the same key.
                        buffers->back().hasByteLength = false;
                    }
                } else if (isScalarByte(c)) {
                    const unsigned char* start = p;
                    while (p < end && isScalarByte(*p)) ++p;
                    if (isField && bufferKey == "byteLength") {
                        buffers->back().hasByteLength = wholeNumber(start, p, &buffers->back().byteLength);
                    } else if (isField && bufferKey == "uri") {
                        // A number, true or null is no uri, and overrides an earlier one in the
                        // same buffer.
                        buffers->back().hasUri = false;
                    }
                } else {
                    return JsonWalk::malformed;
                }
                valueDone = true;
                break;
            }
        }
        if (valueDone) {
            // Back at depth 0 the root value is complete, whether it was a container or a bare
            // scalar.
            if (depth == 0) return JsonWalk::ok;  // what follows is the parser's to judge
            expect = Expect::commaOrClose;
        }
    }
}

// For directory "models" and uri "my%20part.bin" this gives "models/my part.bin".
std::string gltfFilePath(const std::string& directory, const std::string& uri) {
    // As the loader decodes it: '+' is a blank, and %XX a byte even where X
    // is no hex digit (it counts as 0).
    std::string decoded;
    for (size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '+') {
            // Both digits must be there; a '%' with fewer than two characters after it is kept as
            // it stands.
            decoded += ' ';
        } else if (uri[i] == '%' && uri.size() > i + 2) {
            const int high = hexValue(static_cast<unsigned char>(uri[i + 1]));
            const int low = hexValue(static_cast<unsigned char>(uri[i + 2]));
            // "%G1" becomes byte 0x01, as G counts as 0.
            decoded += static_cast<char>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
            i += 2;
        } else {
            decoded += uri[i];
        }
    }
    // Without a directory the name stays relative; adding a slash would make it start at the root.
    if (directory.empty()) return decoded;
    return directory.back() == '/' ? directory + decoded : directory + "/" + decoded;
}
