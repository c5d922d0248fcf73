// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a 3MF file: an archive when they start with "PK",
// else the XML of its model part, put in a ZIP here so that the bytes the
// fuzzer changes reach the XML (a changed byte of a compressed or checked
// part would only be refused). The archive's count, then the whole reader
// (lib3mf and the expansion) and the rest of the pipeline; what the reader
// stores never passes what the count found, on which the refusals rest.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "mesh/mesh.h"
#include "mesh/threemf_check.h"

namespace {

void put(std::string* out, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A ZIP of the files, stored.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string zip, directory;
    for (const auto& file : files) {
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(file.second.data()), static_cast<uInt>(file.second.size())));
        const uint32_t offset = static_cast<uint32_t>(zip.size());
        auto fields = [&](std::string* out) {
            put(out, 20, 2);
            put(out, 0, 2);
            put(out, 0, 2);
            put(out, 0, 2);
            put(out, 0x21, 2);
            put(out, crc, 4);
            put(out, static_cast<uint32_t>(file.second.size()), 4);
            put(out, static_cast<uint32_t>(file.second.size()), 4);
            put(out, static_cast<uint32_t>(file.first.size()), 2);
            put(out, 0, 2);
        };
        zip += "PK\x03\x04";
        fields(&zip);
        zip += file.first + file.second;
        directory += "PK\x01\x02";
        put(&directory, 20, 2);
        fields(&directory);
        put(&directory, 0, 4);
        put(&directory, 0, 4);
        put(&directory, 0, 2);
        put(&directory, offset, 4);
        directory += file.first;
    }
    const uint32_t directoryAt = static_cast<uint32_t>(zip.size());
    zip += directory + "PK\x05\x06";
    put(&zip, 0, 4);
    put(&zip, static_cast<uint32_t>(files.size()), 2);
    put(&zip, static_cast<uint32_t>(files.size()), 2);
    put(&zip, static_cast<uint32_t>(directory.size()), 4);
    put(&zip, directoryAt, 4);
    put(&zip, 0, 2);
    return zip;
}

const char kTypes[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
    "content-types\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>";
const char kRels[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
    "relationships\"><Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string archive;
    if (size < 2 || memcmp(data, "PK", 2) != 0) {
        archive = storedZip({{"[Content_Types].xml", kTypes},
                             {"_rels/.rels", kRels},
                             {"3D/3dmodel.model", std::string(reinterpret_cast<const char*>(data), size)}});
        data = reinterpret_cast<const uint8_t*>(archive.data());
        size = archive.size();
    }
    ThreeMfCounts counts;
    const ThreeMfCheck checked = checkThreeMfArchive("fuzz.3mf", data, size, &counts, fuzzcheck::kFuzzMemory);
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    const LoadStatus status =
        fuzzcheck::startAndRead(readThreeMfInput, "fuzz.3mf", data, size, true, &vertices, &triangles, &bounds);
    if (status == LoadStatus::ok && (checked != ThreeMfCheck::ok || static_cast<double>(vertices.elementCount) > counts.vertices ||
                                     static_cast<double>(triangles.elementCount) > counts.triangles)) {
        abort();
    }
    fuzzcheck::checkLoaded(status, &vertices, &triangles, bounds, (size / 3) % 2 == 1);
    return 0;
}
