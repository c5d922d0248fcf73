// SPDX-License-Identifier: Apache-2.0
// What the glTF reader checks before tinygltf is given a byte: the GLB
// container, the JSON's nesting and shape, and the buffers the JSON names.
// tinygltf trusts a BIN chunk's length, recurses once per level of JSON and
// reads a buffer's file whole; these checks keep such files from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The deepest nesting of arrays and objects a glTF's JSON may have. The
// parser behind tinygltf takes stack for every level: 20,000 levels
// overflow a thread's 8 MiB, and no model needs more than a few dozen.
constexpr int kDeepestJson = 512;

// The chunks of a GLB file, as checkGlbContainer found them.
struct GlbParts {
    uint32_t length = 0;                   // the header's total length: the file's bytes that are the GLB
    const unsigned char* json = nullptr;   // the JSON chunk's bytes
    uint32_t jsonSize = 0;
    const unsigned char* bin = nullptr;    // the BIN chunk's bytes; null when there is none
    uint32_t binSize = 0;
};

// Checks the container of a GLB file of size bytes: the 12-byte header
// (magic, version 2, a total length that the file holds), then chunks whose
// 8-byte headers and bodies lie inside that length, each a multiple of 4
// bytes long: a JSON chunk first, a BIN chunk at most once and only second,
// others passed over. False with the reason in *why.
bool checkGlbContainer(const unsigned char* data, uint64_t size, GlbParts* parts, std::string* why);

// A buffer of the glTF's "buffers" array, as the JSON states it.
struct GltfBufferFacts {
    bool hasUri = false;
    std::string uri;            // the string's value, escapes decoded
    bool hasByteLength = false;
    uint64_t byteLength = 0;    // when it is a whole number from 0 to 2^53
};

// What walkGltfJson found.
enum class JsonWalk { ok, tooDeep, malformed };

// Walks the JSON text [text, text + size) (after a UTF-8 byte order mark, if
// any) without recursion: tooDeep at the first bracket that opens level
// kDeepestJson + 1, malformed where the text cannot be JSON; *at receives the
// byte offset of either. Collects the top-level "buffers" (the last of
// repeated keys, as the parser takes them). Lenient where the parser is
// strict (number and literal spellings, escapes, what follows the value):
// it never refuses what the parser would take.
JsonWalk walkGltfJson(const unsigned char* text, size_t size, std::vector<GltfBufferFacts>* buffers, size_t* at);

// The path tinygltf asks for when a buffer's uri names a file: the uri with
// %XX and '+' decoded as its loader decodes them, joined to directory.
std::string gltfFilePath(const std::string& directory, const std::string& uri);
