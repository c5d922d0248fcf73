// SPDX-License-Identifier: Apache-2.0
// The parts' names as the headers that carry them need them: unique where a
// name is a key (VTK arrays, OpenVDB grids), escaped for XML and JSON.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "grid/grid.h"

std::vector<std::string> uniquePartNames(const std::vector<std::string>& names) {
    std::vector<std::string> unique;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        // Two files of one name (a/box.obj, b/box.obj) are common; the part
        // number tells them apart and stays the same whatever comes after.
        std::string name = names[i].empty() ? "part_" + number : names[i];
        while (std::find(unique.begin(), unique.end(), name) != unique.end()) name += "_" + number;
        unique.push_back(name);
    }
    return unique;
}

std::string xmlAttributeText(const std::string& text) {
    std::string escaped;
    for (unsigned char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default:
                if (c < 0x20) {
                    // Line breaks and tabs in an attribute are read as blanks;
                    // as references they stay what they were.
                    char reference[8];
                    snprintf(reference, sizeof reference, "&#%d;", c);
                    escaped += c == '\t' || c == '\n' || c == '\r' ? reference : "?";
                } else {
                    escaped += static_cast<char>(c);
                }
        }
    }
    return escaped;
}

std::string jsonStringText(const std::string& text) {
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}
