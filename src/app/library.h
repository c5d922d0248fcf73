// SPDX-License-Identifier: Apache-2.0
// The library's inner run, shared by its calls, the command line and the batch mode.
#pragma once

#include <string>
#include <vector>

#include "app/run.h"
#include "platform/report.h"
#include "solidcast/solidcast.h"

// What a run does beyond the request's, and what it found.
struct RunRequest {
    const ModelArrays* arrays = nullptr;  // a mesh in memory instead of the input file
    const std::vector<PartGiven>* given = nullptr;  // a parts run of these, in order, instead of the input
    bool inMemory = false;                // the grid kept in memory, no output file
    bool showProgress = false;            // the progress line on a terminal
    Context* context = nullptr;           // a context to run in (reset first) instead of a fresh one
    solidcast::Status status = solidcast::Status::refused;
    Placement placement;                  // once loaded
    float meshVolume = 0.0f;              // the fraction of the tree's cube inside the solid
    ModelReport model;
    solidcast::Grid grid;                 // inMemory
    std::string partsJson;                // several parts: "[{"number": 1, ...}, ...]" for the report; empty: one solid
    std::vector<solidcast::Part> parts;   // the same, for the result
    double partsVolume = 0.0;             // several parts: the volume inside any part, model units
};

// The run of one request in a context (app/pipeline.cpp): read -> place ->
// plan passes -> build -> synthesise -> write (or keep in memory). Returns
// the command line's exit status and sets run->status.
int runPipeline(Context* context, const Request& request, RunRequest* run);

// Runs the request that parsed says was read (help and version print
// their text), reporting into the thread's report. Returns the command
// line's exit status and sets run->status.
int runParsed(CommandStatus parsed, const Request& request, RunRequest* run);

// Reads options by name into a request and runs it with a report of its
// own, echoing nothing: the result carries its status, code, messages and
// what it found, and the grid when inMemory. context, when given, is reset
// and run in instead of a fresh one; given, a parts run of these (before
// --add's files) instead of the input.
solidcast::Result runOptions(const std::vector<solidcast::Option>& options, const ModelArrays* arrays, bool inMemory,
                             Context* context = nullptr, const std::vector<PartGiven>* given = nullptr);
