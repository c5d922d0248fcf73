// SPDX-License-Identifier: Apache-2.0
// The library's inner run, shared by its calls and the batch mode.
#pragma once

#include <string>
#include <vector>

#include "app/run.h"
#include "solidcast/solidcast.h"

// What a run does beyond the command line's, and what it found.
struct RunRequest {
    const ModelArrays* arrays = nullptr;  // a mesh in memory instead of the input file
    bool inMemory = false;                // the grid kept in memory, no output file
    bool showProgress = false;            // the progress line on a terminal
    Context* context = nullptr;           // a context to run in (reset first) instead of a fresh one
    solidcast::Status status = solidcast::Status::refused;
    Placement placement;                  // once loaded
    float meshVolume = 0.0f;              // the fraction of the tree's cube inside the solid
    ModelReport model;
    solidcast::Grid grid;                 // inMemory
};

// Parses argv as the command line does and runs it in a context of its own,
// printing to the calling thread's console streams. Returns the exit status.
int runWords(int argc, char** argv, RunRequest* run);

// Runs the command line of words (words[0] the program's name) with its
// console lines and messages taken in memory: the result carries its
// status, messages and what it found, and the grid when inMemory.
// context, when given, is reset and run in instead of a fresh one.
solidcast::Result runCaptured(const std::vector<std::string>& words, const ModelArrays* arrays, bool inMemory,
                              Context* context = nullptr);
