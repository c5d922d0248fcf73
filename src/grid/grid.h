// Grid synthesis and output: octree -> voxel bytes -> the grid file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "placement.h"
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

// The stores above address voxels in the cube's coordinates and write only
// those in the region (regionFirst, regionCount), each at its place in an
// array of the region's voxels, x fastest; synthesiseNode visits only the
// children that meet the region.

// Writes every voxel of the region from rootNode and meshVolume, on
// threadCount threads writing disjoint boxes; the bytes are those of
// synthesiseNode at the root, and voxels of the region outside the cube are
// empty (0). Slabs of whole z planes are finished in order, and slabWritten
// (when given) is told of each one as soon as all of its bytes are in place.
void synthesiseGrid(unsigned char* voxels, void (*slabWritten)(unsigned char* begin, unsigned char* end));

// Byte length of a grid file: a 12-byte header and size^3 voxels, or the
// NX * NY * NZ voxels of a placement.
int64_t gridFileLength(int32_t size);
int64_t gridFileLength(const Placement& placement);

// Writes the grid of rootNode and meshVolume over placement's region (set
// as the grid parameters) to path: the header NX, NY, NZ and the voxels are
// written into a reserved temporary file beside it, which then replaces
// path. Prints the write time and file size, or the error line; on failure
// path is left as it was. False on failure.
bool writeGridFile(const char* path, const Placement& placement);

// --- Companion files ---------------------------------------------------------

// The NRRD header's path for the grid at gridPath: the same directory and
// name, with the last component's extension (if any) replaced by ".nhdr".
// False when it does not fit capacity bytes.
bool nrrdHeaderPath(const char* gridPath, char* headerPath, size_t capacity);

// The detached NRRD header of the grid of placement whose file is
// dataFileName (in the header's directory): uchar voxels, cell-centred,
// after the grid's 12-byte header, with the space origin (the centre of
// voxel 0) and the space directions (the voxel size) in the model's units.
// Returns the length written to text (capacity bytes), or 0 when it does
// not fit.
size_t formatNrrdHeader(const Placement& placement, const char* dataFileName, char* text, size_t capacity);

// Writes the NRRD header for the finished grid at gridPath beside it, through
// a temporary file. Reports a failure on stderr; false then.
bool writeNrrdHeader(const char* gridPath, const Placement& placement);

// --- Template grids (--like) -------------------------------------------------

// Reads the grid of an existing image's header at path: its counts, voxel
// size and origin (cubeDepth and regionOffset are left 0). Only grids whose
// axes run along x, y and z are taken. False, with the message naming path
// printed, when the file cannot be read, is of no known kind or its grid
// cannot be matched.
bool readGridTemplate(const char* path, Placement* grid);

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

// The layout of a grid of count[0] x count[1] x count[2] voxels: panel cells
// of the widest side, each panel in the lower left of its cell.
PreviewLayout previewLayout(const int32_t count[3]);

// Draws the preview of a voxel array of count voxels (x fastest) into image
// (width x height bytes, rows top down). Top row: the slices x = NX/2,
// y = NY/2, z = NZ/2; bottom row: the means along x, y and z
// (sum + N/2) / N. The panels of x show (y, z), of y show (x, z), of z show
// (x, y): first axis to the right, second upward. False when its scratch
// memory cannot be had.
bool renderPreview(const unsigned char* voxels, const int32_t count[3], const PreviewLayout& layout,
                   unsigned char* image);

// Writes the preview of the finished grid of placement at gridPath as a
// greyscale PNG at pngPath, through a temporary file. Reports a failure on
// stderr; false then.
bool writePreview(const char* gridPath, const char* pngPath, const Placement& placement);
