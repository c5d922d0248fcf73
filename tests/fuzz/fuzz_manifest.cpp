// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as one line of a batch manifest: read as the batch mode
// reads an item (the JSON, the members, the option table), never run. A
// line reads or is refused with a reason, and the result line it would get
// is one JSON object whatever members it passes through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/batch.h"
#include "platform/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Messages kept in a report of each input's own, not printed.
    Report quiet;
    Report* const outer = bindReport(&quiet);
    const std::string line(reinterpret_cast<const char*>(data), size);
    // A manifest's line never holds a line end: the lines are cut at them.
    std::string record;
    if (line.find('\n') == std::string::npos) readManifestLine(line, 1, &record);
    bindReport(outer);
    if (record.empty()) return 0;
    const nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) abort();
    return 0;
}
