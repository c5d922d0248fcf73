// SPDX-License-Identifier: Apache-2.0
// What the 3MF reader learns of an archive before lib3mf is given it: the
// model parts' XML, read from the ZIP and counted without building
// anything, so that a file whose components multiply, whose build lists
// more items than lib3mf sorts out in seconds, or whose meshes need more
// memory than there is, is refused while that costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// lib3mf checks each object, component and build item against all the
// ones before it: time that grows with the square of their number (10,000
// take it 2 to 4 seconds, 100,000 more than half an hour).
constexpr int64_t kMostThreeMfElements = 10000;

// The most object instances (an object for each placement, with or without
// a mesh) the build may expand to.
constexpr double kMostThreeMfInstances = 16777216.0;

// Components nest at most this deep (a cycle would nest for ever).
constexpr int kDeepestComponents = 64;

// The bytes the archive's other parts (thumbnails, textures, metadata)
// may declare together: lib3mf inflates those it reads whole into memory.
constexpr double kMostThreeMfOtherBytes = 1073741824.0;

// A model part's elements nest at most this deep (3MF's own go six deep).
constexpr int kDeepestThreeMfXml = 512;

// The bytes lib3mf holds for each vertex and each triangle it reads.
constexpr double kThreeMfBytesPerElement = 16.0;

// What the model parts hold, and what the build expands to.
struct ThreeMfCounts {
    double fileVertices = 0, fileTriangles = 0;  // every vertex and triangle element of every model part
    double elements = 0;                         // objects, components and build items
    double meshInstances = 0;                    // mesh objects the build places, with their components'
    double objectInstances = 0;                  // objects of any kind it places
    double vertices = 0, triangles = 0;          // what those instances hold
    double largestMesh = 0;                      // vertices and triangles of the largest mesh object
};

// What checkThreeMfArchive found.
enum class ThreeMfCheck { ok, refused, outOfMemory };

// Reads every ".model" part of the ZIP archive [data, data + size) with
// libzip and counts its objects, their meshes and components, and the
// build; an archive libzip cannot open is left for lib3mf to refuse.
// Refuses (a message naming path) other parts that declare more than
// kMostThreeMfOtherBytes, a model part whose end tags do not close
// the elements open or whose elements nest deeper than kDeepestThreeMfXml,
// more than kMostThreeMfElements objects,
// components and items, components that nest deeper than
// kDeepestComponents or hold themselves, a build of more than
// kMostThreeMfInstances object instances, and a model whose lists or whose
// reading (kThreeMfBytesPerElement) pass the memory available; the last
// while the parts are still being read, as soon as their vertices and
// triangles alone are too many. The counts go to *counts.
// memoryLimit (when not 0) lowers the memory available.
ThreeMfCheck checkThreeMfArchive(const char* path, const unsigned char* data, uint64_t size, ThreeMfCounts* counts,
                                 uint64_t memoryLimit = 0);
