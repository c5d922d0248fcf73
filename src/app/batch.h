// SPDX-License-Identifier: Apache-2.0
// Batch runs: a manifest of JSON Lines, one voxelisation per line, in one
// process, several at once when they are small.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether argv asks for a batch (--batch FILE anywhere on the line).
bool isBatchCommand(int argc, char** argv);

// Runs the batch argv asks for: one JSON result line per item on stdout,
// nothing else there. Returns 0 when every item is ok or skipped, 1 when
// some input was refused, 75 when some item failed for a cause that may pass.
int runBatch(int argc, char** argv);

// Runs one manifest line (line: its number, for messages) as the batch mode
// runs its items, on threads threads, and returns its result line (without
// the line's end): for other ways of running a manifest, such as a Dask task.
std::string runManifestLine(const std::string& text, int64_t line, int32_t threads);

// Reads one manifest line (line: its number) as the batch mode reads its
// items, without running it or looking at any file: the refusal it gets
// (empty when it would run) and, in *record, its result line as refused
// with that message (without the line's end), which holds the members it
// passes through. For the fuzzer.
std::string readManifestLine(const std::string& text, int64_t line, std::string* record);

// --- Manifest lines --------------------------------------------------------------

// One value of a flat JSON object: a string, a number (its text as it
// stands), true, false, null, or an array of numbers and strings; nested:
// an object, or an array that holds objects or arrays, kept by name only.
struct JsonValue {
    enum class Kind { string, number, boolean, null, array, nested } kind = Kind::null;
    std::string text;                 // string: the decoded text; number: as written; boolean: "true"/"false"
    std::vector<JsonValue> elements;  // array
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// Reads one line holding a JSON object of plain values (a nested value's
// member has the kind nested). False, with *error set, when it is not one.
bool parseJsonObject(const std::string& line, std::vector<JsonMember>* members, std::string* error);

// text as a JSON string, quotes included.
std::string jsonString(const std::string& text);

// Which items of a manifest of count items shard index of shards takes:
// every shards-th from index on.
bool inShard(int64_t item, int64_t index, int64_t shards);
