// SPDX-License-Identifier: Apache-2.0
// The parts' names as the headers, the reports and the Python module carry
// them: text any JSON, XML or UTF-8 reader takes.
#include <string>

#include "mesh/mesh.h"
#include "platform/printable.h"

std::string partNameText(const std::string& name) {
    static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string text;
    text.reserve(name.size());
    for (size_t at = 0; at < name.size();) {
        const size_t length = utf8SequenceAt(name.data(), name.size(), at);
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
