// Grid synthesis and output: octree -> voxel bytes -> the grid file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

// 0..255 from a filled fraction: clamped to [0, 1], times 255, truncated.
// Not-a-number gives 0.
int32_t quantiseVoxel(float value);

// Writes quantiseVoxel(value) into the length^3 voxels of the cube whose lowest
// corner is (x, y, z), row by row.
void fillCube(float value, int32_t x, int32_t y, int32_t z, int32_t length, unsigned char* voxels);

// Writes the 8 voxels of a leaf's 2x2x2 cell from its average and coefficients.
void synthesiseLeaf(const OctreeLeaf& leaf, float average, int32_t x, int32_t y, int32_t z,
                    unsigned char* voxels);

// Writes every voxel of a node's cell of side size (> 2) from its average,
// descending into the children it has and filling the cells it lacks.
void synthesiseNode(const OctreeNode& node, float average, int32_t x, int32_t y, int32_t z, int32_t size,
                    unsigned char* voxels);

// Writes the whole grid of rootNode and meshVolume, on threadCount threads
// writing disjoint cubes; the bytes are those of synthesiseNode at the root.
// Slabs of whole z planes are finished in order, and slabWritten (when
// given) is told of each one as soon as all of its bytes are in place.
void synthesiseGrid(unsigned char* voxels, void (*slabWritten)(unsigned char* begin, unsigned char* end));

// Byte length of a grid file: a 12-byte header and gridSize^3 voxels.
int64_t gridFileLength(int32_t size);

// Writes the grid of rootNode and meshVolume to path: header and voxels are
// written into a reserved temporary file beside it, which then replaces path.
// Prints the write time and file size, or the error line; on failure path
// is left as it was. False on failure.
bool writeGridFile(const char* path);

// --- Companion files ---------------------------------------------------------

// The NRRD header's path for the grid at gridPath: the same directory and
// name, with the last component's extension (if any) replaced by ".nhdr".
// False when it does not fit capacity bytes.
bool nrrdHeaderPath(const char* gridPath, char* headerPath, size_t capacity);

// Why a NRRD header could not name the grid at gridPath as its data file, or
// null when it can: readers take a name with a line break, a leading blank,
// a '%' (a numbered series) or a leading "LIST" (a list of files) for
// something else, and would not find the grid.
const char* nrrdDataFileProblem(const char* gridPath);

// The detached NRRD header of a size^3 grid whose file is dataFileName (in
// the header's directory): uchar voxels, cell-centred, spanning the unit cube,
// after the grid's 12-byte header. Returns the length written to text
// (capacity bytes), or 0 when it does not fit.
size_t formatNrrdHeader(int32_t size, const char* dataFileName, char* text, size_t capacity);

// Writes the NRRD header for the finished grid at gridPath beside it, through
// a temporary file. Reports a failure on stderr; false then.
bool writeNrrdHeader(const char* gridPath);

// Where the panels of the preview lie: two rows of three panels of side
// panelSide, gap pixels apart, each voxel shown as scale x scale pixels.
struct PreviewLayout {
    int32_t scale;
    int32_t panelSide;
    int32_t width;
    int32_t height;
};

constexpr int32_t kPreviewMinPanel = 256;  // pixels; each panel is at least this wide
constexpr int32_t kPreviewGap = 4;         // pixels between panels
constexpr uint8_t kPreviewGapGrey = 128;   // the gaps' value

PreviewLayout previewLayout(int32_t size);

// Draws the preview of a size^3 voxel array into image (width x height bytes,
// rows top down). Top row: the slices x = size/2, y = size/2, z = size/2;
// bottom row: the means along x, y and z (sum + size/2) / size. The panels of
// x show (y, z), of y show (x, z), of z show (x, y): first axis to the right,
// second upward. False when its scratch memory cannot be had.
bool renderPreview(const unsigned char* voxels, int32_t size, const PreviewLayout& layout, unsigned char* image);

// Writes the preview of the finished grid at gridPath as a greyscale PNG at
// pngPath, through a temporary file. Reports a failure on stderr; false then.
bool writePreview(const char* gridPath, const char* pngPath);
