// SPDX-License-Identifier: Apache-2.0
#include "app/run.h"

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "octree/octree.h"
#include "platform/platform.h"
#include "solidcast/solidcast.h"

// Decides, before any voxel is computed, whether a command's outputs can go ahead, and turns
// caller-supplied arrays into the mesh lists; the usage texts and the repair figures as JSON are
// kept here too. outputPaths turns a command into a list of files, and both outputNamesAreSound
// and outputsCanBeWritten walk that list, so a new kind of output added there is covered by both.
// The disk and memory checks compare a computed need with what the platform says is free, and let
// the run go on when that cannot be found out. The checks report the reason themselves and return
// false, so a caller has only to stop. No state is kept between calls.
const char* const kUsageLine = "usage: solidcast <obj file> <depth> [0|1 scale input]\n";

// Adjacent literals are joined at compile time, so SOLIDCAST_VERSION_STRING has to expand to a
// string literal; a variable would not compile here.
const char* const kVersion = "solidcast " SOLIDCAST_VERSION_STRING "\n";

// Written by hand, not built from the option tables: a changed range, default or exit status has
// to be changed here as well. The 64 GiB for depth 12 is 4096^3 = 2^36 voxels at one byte each,
// the u8 default; other types take more.
const char* const kManual =
    "usage: solidcast <obj file> <depth> [0|1 scale input]\n"
    "       solidcast <obj file> [depth] OPTIONS   (a grid in the model's units)\n"
    "\n"
    "Voxelizes a closed triangle mesh: every voxel of a 2^depth grid gets the\n"
    "fraction of its volume inside the solid, 0 (empty) to 255 (full). The mesh\n"
    "is an OBJ, STL, PLY, OFF, glTF/GLB or 3MF file, told apart by its content;\n"
    "'-' reads it from standard input.\n"
    "\n"
    "  depth               2 to 12: 4^3 to 4096^3 voxels (a file of 64 GiB)\n"
    "  scale flag          1 (default): centre and scale the model into the unit cube;\n"
    "                      0: take its coordinates as they stand\n"
    "  -o, --output PATH   write the grid to PATH (default output.grid); - for\n"
    "                      standard output (the console lines then go to stderr)\n"
    "      --format NAME   grid, raw, npy, nrrd, nii, nii.gz, mha, mhd, vti, binvox,\n"
    "                      zarr, ome.zarr or vdb (default: by the extension of PATH,\n"
    "                      else grid)\n"
    "      --type T        u8 (default), u16, or f32 (the fraction itself);\n"
    "                      vdb: f32 (default) or half\n"
    "      --round R       truncate (default) or nearest\n"
    "      --threshold F   binvox: a voxel is set at this fraction (default 0.5)\n"
    "      --compress      nrrd and vti compressed (nii: as nii.gz)\n"
    "      --chunk N       zarr: chunks of N voxels a side (4 to 512, default 128)\n"
    "      --codec C       zarr: zstd (default) or blosc; vdb: blosc (default) or none\n"
    "      --region I/N    zarr: write only the I-th (from 0) of N slabs of chunk\n"
    "                      rows along z, so that N processes fill one store\n"
    "      --memory SIZE   zarr, vdb: the octree may take SIZE bytes (K, M, G, T);\n"
    "                      a store is built in groups of chunk rows to stay within\n"
    "                      it (default: the memory available)\n"
    "      --levels K      ome.zarr: an image of levels 0 to K, each of voxels twice\n"
    "                      as wide, from the octree (default: down to the first\n"
    "                      level at most 64 voxels long; several parts: each\n"
    "                      level the mean of the finer level's shares); vdb: also\n"
    "                      the grids density_level_1 to density_level_K\n"
    "  -j, --threads N     use N threads (default: every processor available)\n"
    "      --nrrd          also write a detached NRRD header beside the grid\n"
    "      --preview FILE  also write a PNG of mid-slices and mean projections\n"
    "      --sync          put the grid on disk before it replaces the old one\n"
    "      --unit U        the model's unit, mm, um, cm, m or in, for the headers\n"
    "                      (default: what a 3MF or glTF file says)\n"
    "      --repair MODE   auto (default): a mesh that is not closed is mended (corners\n"
    "                      welded, repeated faces dropped, faces turned, holes\n"
    "                      filled); off: taken as it is, with a warning\n"
    "      --report PATH   also write what the repair found and did, as JSON\n"
    "      --add FILE      a further part (repeatable): one fraction a part, the\n"
    "                      channel axis last (raw, npy, nrrd, nii, nii.gz, mha,\n"
    "                      mhd, zarr), or an array or grid a part named after it\n"
    "                      (vti, vdb); a later part holds what it overlaps\n"
    "      --parts MODE    split the input into parts: material (OBJ usemtl, glTF\n"
    "                      primitives' materials, 3MF base materials) or object\n"
    "                      (OBJ o and g, glTF meshes, 3MF objects)\n"
    "      --parts-order O which of two overlapping parts holds what they share:\n"
    "                      later (default) or earlier (a priority list)\n"
    "      --labels        the dominant part's number per voxel (0: mostly empty)\n"
    "      --with-fraction with --labels: its share as a second channel\n"
    "      --              the arguments that follow are not options\n"
    "\n"
    "A grid in the model's own units (no scale flag then):\n"
    "      --voxel-size H  voxels H wide, or HX,HY,HZ for each axis\n"
    "      --resolution N  N voxels (1 to 65536) along the region's longest side\n"
    "      --bounds XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX\n"
    "                      the region to voxelize (default: the model's box)\n"
    "      --padding N     N empty voxels around the model's box\n"
    "      --like FILE     the grid of an existing image's header (.nhdr, .nrrd,\n"
    "                      .mha, .mhd, .vti, .nii, .nii.gz), its axes any way\n"
    "                      (flipped, rotated, sheared): the mesh is mapped onto them\n"
    "      --cube          the region a cube around the model's box (binvox)\n"
    "  The voxel size comes from one of a depth (2^depth voxels along the\n"
    "  longest side), --voxel-size, --resolution, --like. The grid file then has\n"
    "  NX x NY x NZ voxels.\n"
    "\n"
    "Many meshes in one process:\n"
    "  solidcast --batch FILE [--shard I/N] [-j N]\n"
    "                      FILE (or - for standard input) holds one JSON object a\n"
    "                      line: {\"input\": PATH, \"output\": PATH} and any option by\n"
    "                      its long name (\"depth\": 7, \"voxel_size\": 0.5); one JSON\n"
    "                      result line per item; outputs already there are skipped.\n"
    "                      Paths are relative to FILE's folder; other members are\n"
    "                      passed through into the result lines.\n"
    "                      Exit status 0 all done, 1 some input refused, 75 some\n"
    "                      item failed for a cause that may pass (memory, disk)\n"
    "\n"
    "  -h, --help          this text\n"
    "      --version       the version\n"
    "\n"
    "Grid file: three little-endian int32 NX, NY, NZ (N, N, N for a depth alone),\n"
    "then the voxels, voxel (x, y, z) at offset 12 + x + y*NX + z*NX*NY.\n"
    "\n"
    "Exit status: 0 written; 1 input unreadable or refused (no grid is written then,\n"
    "an older one stays as it was), grid not written, or out of memory; 2 command-line\n"
    "error, or an output that is the input or another output.\n";

namespace {


}  // namespace

// Files are added in a fixed order: grid, data file, NRRD header, preview, report. Callers lean on
// it, since messages describe a later file as replacing an earlier one. At most five are added and
// the index is not tested, so OutputList needs room for five, and for one more with each kind
// added.
void outputPaths(const Request& command, OutputList* list) {
    list->count = 0;
    // The path is copied, cut to the size of output.path, but the role is kept as a pointer and
    // has to outlive the list; the string literals passed below do.
    auto add = [list](const char* role, const char* path) {
        OutputPath& output = list->outputs[list->count++];
        output.role = role;
        snprintf(output.path, sizeof output.path, "%s", path);
    };
    // Standard output (-o -) is no file of the user's to guard.
    if (command.outputPath != "-") add("grid", command.outputPath.c_str());
    char dataPath[PATH_MAX];
    // A format that keeps its voxels in a second file writes a name the user never typed, so it is
    // listed too, or it could overwrite another output unnoticed. When no such name can be formed,
    // nothing is added.
    if (command.format != nullptr && command.format->separateData &&
        metaImageDataPath(command.outputPath.c_str(), dataPath, sizeof dataPath)) {
        add("data file", dataPath);
    }
    char headerPath[PATH_MAX];
    if (command.writeNrrd && nrrdHeaderPath(command.outputPath.c_str(), headerPath, sizeof headerPath)) {
        add("NRRD header", headerPath);
    }
    if (!command.previewPath.empty()) add("preview", command.previewPath.c_str());
    if (!command.reportPath.empty()) add("report", command.reportPath.c_str());
}

// Gives a path one spelling even when the file does not exist yet. realpath fails on a missing
// file, so only the directory is resolved and the last name is put back as text: with /work as the
// current directory, "out/../a.grid" becomes "/work/a.grid" if out is a real directory there.
void destinationOf(const char* path, char* destination, size_t capacity) {
    const char* slash = strrchr(path, '/');
    char directory[PATH_MAX];
    if (slash == nullptr) {
        snprintf(directory, sizeof directory, ".");
    } else if (slash == path) {
        // For "/a.grid" the part before the slash is empty, and realpath refuses an empty name, so
        // the root is named outright. The result is then "//a.grid", the same text for every
        // spelling of a file in the root, which is enough for a comparison.
        snprintf(directory, sizeof directory, "/");
    } else {
        snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path), path);
    }
    char real[PATH_MAX];
    if (realpath(directory, real) == nullptr) {
        // The directory is missing or cannot be resolved: the path stays as written, so two equal
        // spellings still compare equal.
        snprintf(destination, capacity, "%s", path);
    } else {
        snprintf(destination, capacity, "%s/%s", real, slash == nullptr ? path : slash + 1);
    }
}

namespace {

// One file under two names: by inode where both exist, else by destination.
bool sameDestination(const char* a, const char* b) {
    if (isSameFile(a, b)) return true;
    // Twice PATH_MAX, because a resolved directory and a file name are joined and each may be
    // long; a cut result could make two different files look alike.
    char first[2 * PATH_MAX], second[2 * PATH_MAX];
    destinationOf(a, first, sizeof first);
    // This is what finds "a.grid" and "./a.grid" to be one file while neither exists and there is
    // no inode to compare.
    destinationOf(b, second, sizeof second);
    return strcmp(first, second) == 0;
}

}  // namespace

// Looks only at names: input against outputs, outputs against each other, the input inside a
// store, then the name a NRRD header would have to hold. The first clash is reported and ends the
// check. Whether the files can be written is left to outputsCanBeWritten.
bool outputNamesAreSound(const Request& command) {
    OutputList list;
    outputPaths(command, &list);
    for (int i = 0; i < list.count; ++i) {
        const OutputPath& output = list.outputs[i];
        // Replaced, the input would be lost, whatever the run made of it.
        if (isSameFile(output.path, command.inputPath.c_str())) {
            reportError(ErrorCode::badOutput, "%s: the %s would replace the input file %s", output.path, output.role,
                    command.inputPath.c_str());
            return false;
        }
        // Comparing only with earlier entries takes each pair once: for three outputs 1-0, 2-0 and
        // 2-1.
        for (int j = 0; j < i; ++j) {
            if (sameDestination(output.path, list.outputs[j].path)) {
                reportError(ErrorCode::badOutput, "%s: the %s would replace the %s file %s", output.path,
                        output.role, list.outputs[j].role, list.outputs[j].path);
                return false;
            }
        }
    }
    // A directory store is replaced whole, with whatever it holds.
    char store[PATH_MAX], input[PATH_MAX];
    // A format with checkPath writes a directory. Both names are resolved first, so links and ".."
    // cannot hide the input inside it; a store that does not exist yet fails realpath and has
    // nothing to lose. The slash test keeps to whole names: /d/a.zarr holds /d/a.zarr/m.obj but
    // not /d/a.zarr2/m.obj, though both begin with the same text. It comes after the prefix test,
    // which proves that the index lies within input.
    if (command.format != nullptr && command.format->checkPath != nullptr &&
        realpath(command.outputPath.c_str(), store) != nullptr && realpath(command.inputPath.c_str(), input) != nullptr &&
        strncmp(input, store, strlen(store)) == 0 && input[strlen(store)] == '/') {
        reportError(ErrorCode::badOutput, "%s: the store holds the input file %s, which replacing it would remove",
                    command.outputPath.c_str(), command.inputPath.c_str());
        return false;
    }
    // Null means the name can be used; otherwise the text says why not. It is asked only when a
    // header is wanted, as the grid's name is then written into it.
    const char* problem = command.writeNrrd ? nrrdDataFileProblem(command.outputPath.c_str()) : nullptr;
    if (problem != nullptr) {
        reportError(ErrorCode::badOutput, "%s: a NRRD header cannot name this file as its data file (%s); give the "
                        "grid another name", command.outputPath.c_str(), problem);
        return false;
    }
    return true;
}

// Stops at the first output that fails, the grid before the others. A grid sent to standard output
// is not in the list and is not checked; for one that goes to a file, command.format must already
// be set.
bool outputsCanBeWritten(const Request& command) {
    OutputList list;
    outputPaths(command, &list);
    for (int i = 0; i < list.count; ++i) {
        const OutputPath& output = list.outputs[i];
        // A directory store is checked as one.
        const bool store = strcmp(output.role, "grid") == 0 && command.format->checkPath != nullptr;
        // Both checks return 0 for a usable path and an errno value otherwise, so the lines below
        // treat them alike.
        const int error = store ? command.format->checkPath(output.path) : checkOutputPath(output.path);
        if (error == 0) continue;
        // The grid's failure keeps the line it always had.
        if (strcmp(output.role, "grid") == 0) reportLine("ERROR: Failed to open file %s\n", output.path);
        // The system's wording for ENOTEMPTY would not tell the user that the directory was spared
        // because it is not a Zarr store, so that case gets its own text.
        const char* reason = store && error == ENOTEMPTY ? "a directory that holds no Zarr array; it is left as it is"
                                                         : describeError(error);
        reportError(ErrorCode::cannotWrite, "%s: %s", output.path, reason);
        return false;
    }
    return true;
}

// The caller works out bytes, with 0 for a length not known beforehand; placement serves only to
// describe the grid in the message.
bool gridFitsOnDisk(const char* path, const Placement& placement, uint64_t bytes) {
    uint64_t available = 0;
    // Where the length or the space cannot be found out, the writer's own
    // reservation is the check: a compressed grid may need a hundredth of
    // the voxels' bytes.
    if (bytes == 0 || !freeDiskSpace(path, &available)) return true;
    const uint64_t needed = bytes;
    // An exact fit passes.
    if (needed <= available) return true;
    char size[64];
    const int32_t* n = placement.count;
    // A cube is shown in the short form, 256^3, and any other grid as 256 x 128 x 64.
    if (n[0] == n[1] && n[1] == n[2]) {
        snprintf(size, sizeof size, "%d^3", n[0]);
    } else {
        snprintf(size, sizeof size, "%d x %d x %d", n[0], n[1], n[2]);
    }
    // 1073741824 is 2^30, so 68719476736 bytes print as 64.0 GiB.
    reportError(ErrorCode::noSpace, "%s: a grid of %s needs %llu bytes (%.1f GiB), but its disk has only %llu bytes "
            "(%.1f GiB) free; choose a smaller depth or another output path",
            path, size, static_cast<unsigned long long>(needed), needed / 1073741824.0,
            static_cast<unsigned long long>(available), available / 1073741824.0);
    return false;
}

namespace {

std::string gibText(uint64_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

}  // namespace

// Concerns only what gridMemoryOf says must be held in memory; with 0 there is nothing to compare.
// As with the disk, an unknown amount of free memory lets the run continue.
bool gridFitsInMemory(const char* name, const OutputRequest& output) {
    const GridMemory need = gridMemoryOf(output);
    if (need.held == 0) return true;
    const int32_t* n = output.placement.count;
    char size[96];
    snprintf(size, sizeof size, "%d x %d x %d voxels of %s", n[0], n[1], n[2],
             output.values.type == ValueType::u16 ? "u16" : output.values.type == ValueType::f32 ? "f32" : "u8");
    // A caller who wants the grid in memory can be told to use a file; one already writing a file
    // can only be pointed to a format that need not be held.
    const char* advice = output.inMemory ? "choose a larger voxel size, or write the grid to a file"
                                         : "choose a larger voxel size, or an uncompressed file";
    uint64_t available = 0;
    if (need.held > 0 && availableMemoryFor(need.held, &available) && need.held > available) {
        reportError(ErrorCode::tooLarge,
                    "%s: a grid of %s needs about %s of memory for %s, but %s are available; %s", name, size,
                    gibText(need.held).c_str(), need.what, gibText(available).c_str(), advice);
        return false;
    }
    return true;
}

// Copies the caller's arrays into the mesh lists, testing every value on the way, and leaves
// arrays untouched. After ok the lists belong to the caller; when a vertex or corner is refused,
// both are freed here. origin and closed may be null.
LoadStatus readModelArrays(int32_t threadCount, const char* path, const ModelArrays& arrays, VertexList* vertices,
                           TriangleList* triangles, Box* bounds, bool* faulty, bool* closed, CoordinateOrigin* origin) {
    // Comes before any return, so a refused or empty model leaves a cleared box and not the
    // previous model's.
    clearBounds(bounds);
    // Coordinates are shifted only for doubles, and only when the caller passes an origin that
    // asks for exactness.
    const bool relative = arrays.xyz64 != nullptr && origin != nullptr && origin->exact;
    // Without a point from the caller, the first vertex serves as the origin. It has to be fixed
    // before the loop, which takes it off every vertex, and the count test keeps an empty array
    // from being read.
    if (relative && arrays.vertexCount > 0 && !origin->given) {
        for (int axis = 0; axis < 3; ++axis) origin->point[axis] = nearestFloat(arrays.xyz64[axis]);
    }
    // Floats are stored as they are: from point 0, as a binary file's.
    if (arrays.xyz64 == nullptr && origin != nullptr) origin->point[0] = origin->point[1] = origin->point[2] = 0.0;
    // The lists count in int32_t, so the 64-bit counts are tested before they are narrowed:
    // 4294967297 would otherwise turn into 1.
    if (arrays.vertexCount < 0 || arrays.triangleCount < 0 || arrays.vertexCount > INT32_MAX ||
        arrays.triangleCount > INT32_MAX) {
        reportError(ErrorCode::meshRefused, "%s: a model has at most %d vertices and as many triangles",
                path, INT32_MAX);
        return LoadStatus::failed;
    }
    // Full room is reserved once, so the loops can write by index without growing the lists.
    if (!setCapacity(vertices, static_cast<int32_t>(arrays.vertexCount)) ||
        !setCapacity(triangles, static_cast<int32_t>(arrays.triangleCount))) {
        reportError(ErrorCode::outOfMemory, "out of memory (the vertex and triangle lists)");
        return LoadStatus::outOfMemory;
    }
    for (int64_t i = 0; i < arrays.vertexCount; ++i) {
        Vec3 v;
        if (arrays.xyz64 != nullptr) {
            // Doubles rounded once to float, after the first point's coordinates come off.
            const double* p = arrays.xyz64 + 3 * i;
            const double* r = relative ? origin->point : nullptr;
            // The subtraction is done in double and only the difference is rounded. Near 1000000
            // floats lie 0.0625 apart, so 1000000.1 stored directly becomes 1000000.125; with
            // 1000000 taken off first, about 0.1 is left and keeps its digits.
            v = r != nullptr ? Vec3{static_cast<float>(p[0] - r[0]), static_cast<float>(p[1] - r[1]),
                                    static_cast<float>(p[2] - r[2])}
                             : Vec3{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        } else {
            const float* p = arrays.xyz + 3 * i;
            v = Vec3{p[0], p[1], p[2]};
        }
        // Tests the converted floats, so besides NaN and infinity it stops a double such as 1e39,
        // which is finite but beyond float's range of about 3.4e38.
        if (!(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))) {
            reportError(ErrorCode::meshRefused, "%s: vertex %lld is not a finite point", path,
                    static_cast<long long>(i));
            freeArray(vertices);
            freeArray(triangles);
            return LoadStatus::failed;
        }
        vertices->elements[i] = v;
        // Only finite points get this far, so the box cannot be spoiled by a NaN.
        growBounds(bounds, v);
    }
    // Set once all elements are filled; the list never counts a vertex that has not been written.
    vertices->elementCount = static_cast<int32_t>(arrays.vertexCount);
    for (int64_t t = 0; t < arrays.triangleCount; ++t) {
        const int64_t* c = arrays.corners + 3 * t;
        for (int k = 0; k < 3; ++k) {
            // Corners count from 0 and are tested as 64-bit values, before the casts below:
            // 4294967296 would narrow to 0 and pass for a real vertex. In a model without vertices
            // every triangle is refused here.
            if (c[k] < 0 || c[k] >= arrays.vertexCount) {
                reportError(ErrorCode::meshRefused, "%s: triangle %lld names vertex %lld, but the model has %lld vertices",
                        path, static_cast<long long>(t), static_cast<long long>(c[k]),
                        static_cast<long long>(arrays.vertexCount));
                freeArray(vertices);
                freeArray(triangles);
                return LoadStatus::failed;
            }
        }
        triangles->elements[t] =
            Triangle{static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1]), static_cast<int32_t>(c[2])};
    }
    triangles->elementCount = static_cast<int32_t>(arrays.triangleCount);
    // An empty model is a valid input with an empty grid, so this warns and goes on to return ok.
    if (triangles->elementCount == 0) {
        reportWarning("%s: the model has no triangles; the grid is empty", path);
    }
    // Runs last because it needs both lists complete. Its finding goes out through closed and
    // faulty and does not change the status: a mesh with gaps is still returned as ok.
    const bool found = warnIfNotClosed(threadCount, path, *vertices, *triangles, nullptr, faulty);
    if (closed != nullptr) *closed = found;
    return LoadStatus::ok;
}

// Copies field by field from the internal report to the public struct. A figure added to
// RepairReport reaches callers only if it is added here, and the JSON only if repairReportJson
// names it too.
solidcast::Repair publicRepair(const RepairReport& report) {
    solidcast::Repair repair;
    repair.components = report.components;
    repair.closedComponents = report.closedComponents;
    repair.verticesWelded = report.verticesWelded;
    repair.facesRepeated = report.facesRepeated;
    repair.facesOpposite = report.facesOpposite;
    repair.facesDegenerate = report.facesDegenerate;
    repair.facesFlipped = report.facesFlipped;
    repair.holesFilled = report.holesFilled;
    repair.holeArea = report.holeArea;
    repair.openEdgesLeft = report.openEdgesLeft;
    repair.overlappingComponents = report.overlappingComponents;
    repair.uncertainVoxels = report.uncertainVoxels;
    repair.emptySheets = report.emptySheets;
    repair.method = report.method;
    return repair;
}

// Builds a single-line object with the keys in a fixed order. Names and method are put between
// quotes without escaping, so they must hold no quotes or backslashes.
std::string repairReportJson(const solidcast::Repair& report) {
    char hole[40];
    // The area is a double and cannot go through count, which takes whole numbers. Seventeen
    // significant digits bring back the same double when read, where std::to_string would turn
    // 1e-7 into 0.000000. The longest result, with sign and exponent, is 24 characters, well
    // within the buffer.
    snprintf(hole, sizeof hole, "%.17g", report.holeArea);
    // Makes one member without its comma: count("holes_filled", 3) gives "holes_filled": 3, so the
    // separators are added between calls.
    auto count = [](const char* name, int64_t value) { return std::string("\"") + name + "\": " + std::to_string(value); };
    return "{" + count("components", report.components) + ", " + count("closed_components", report.closedComponents) +
           ", " + count("vertices_welded", report.verticesWelded) + ", " + count("faces_repeated", report.facesRepeated) +
           ", " + count("faces_opposite", report.facesOpposite) + ", " + count("faces_degenerate", report.facesDegenerate) +
           ", " + count("faces_flipped", report.facesFlipped) + ", " + count("holes_filled", report.holesFilled) +
           ", \"hole_area\": " + hole + ", " + count("open_edges_left", report.openEdgesLeft) + ", " +
           count("overlapping_components", report.overlappingComponents) + ", " +
           count("uncertain_voxels", report.uncertainVoxels) + ", " + count("empty_sheets", report.emptySheets) +
           ", \"method\": \"" + report.method + "\"}";
}
