// SPDX-License-Identifier: Apache-2.0
// Binary records read sixteen at a time in 512-bit registers, where the
// processor has them (x86-64 with AVX-512 F, BW, DQ and VBMI). Each call
// stops before sixteen records it cannot take whole (a fault, the end),
// which the reader then reads one at a time, with the same results: lists,
// bounds, fingerprints and looks are those of reading one by one.
#pragma once

#include <cstdint>

#include "mesh/edge_sketch.h"
#include "mesh/mesh.h"

// Records a wide call takes at a time, and the most faces one call reads.
constexpr int64_t kWideRecords = 16;
constexpr int64_t kWideFaceBlock = 256;

// True when the processor has the wide reads and they are not turned off.
bool wideReadsAvailable();

// Turns the wide reads off (false) or back on, for the whole process: the
// tests compare both ways.
void setWideReads(bool on);

// Vertices of three little-endian floats and nothing else (12-byte records)
// from record: up to count of them, in whole sixteens, copied to out while
// all are finite; *box is set to their bounds (a bound of zero with the
// sign of the first zero, as growBounds keeps it). Returns the vertices read.
int64_t readWideVertices(const unsigned char* record, int64_t count, Vec3* out, Box* box);

// Faces of a count byte and three little-endian 32-bit indices (13-byte
// records) from record: up to count of them (a multiple of kWideRecords, at
// most kWideFaceBlock), in whole sixteens whose counts are 3 and indices
// below limit, into out; adds their fingerprint (indexFingerprint's sums) to
// *fingerprint and, with a look, files their upward edges as fileUpward
// does. Reads up to 12 bytes past the last face it reads: the caller leaves
// a record beyond. Returns the faces read.
int64_t readWideFaces(const unsigned char* record, int64_t count, uint32_t limit, Triangle* out, uint64_t* fingerprint,
                      EdgeSketchRun* look);

// Binary STL facets (50-byte records: a normal, three corners of three
// little-endian floats, an attribute word) from facet: up to count of them,
// in whole sixteens whose corners are all finite; their corners copied to
// vertices (three a facet), their triangles (the facet's three vertices,
// numbered from firstVertex) to triangles, *box set as readWideVertices sets
// it, and, with a sketch, each facet added to it as sketchTriangle adds it.
// Returns the facets read.
int64_t readWideFacets(const unsigned char* facet, int64_t count, int32_t firstVertex, Vec3* vertices, Triangle* triangles,
                       Box* box, EdgeSketchRun* sketch);
