// SPDX-License-Identifier: Apache-2.0
// The parts' names as the headers, the reports and the Python module carry
// them: text any JSON, XML or UTF-8 reader takes.
#include <string>

#include "mesh/mesh.h"

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0.
size_t sequenceAt(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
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

}  // namespace

std::string partNameText(const std::string& name) {
    static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string text;
    text.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const size_t length = sequenceAt(name, at);
        const unsigned char lead = static_cast<unsigned char>(name[at]);
        if (length == 0 || lead < 0x20 || lead == 0x7F) {
            text += kReplacement;
            ++at;
        } else {
            text.append(name, at, length);
            at += length;
        }
    }
    return text;
}
