// SPDX-License-Identifier: Apache-2.0
// A picture of the finished grid: three mid-slices and three mean
// projections, greyscale, as a PNG.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>

#include "grid/grid.h"
#include "platform/platform.h"

namespace {

// The encoded PNG, grown as libpng hands over bytes.
struct PngBuffer {
    // Owned by whoever declares the buffer and released with free, also after a failed encode,
    // when it may hold part of a PNG.
    unsigned char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

// Write callback for libpng. Capacity starts at 65536 and doubles until the bytes fit: 60000 held
// plus 80000 new ends at 262144.
void appendPngBytes(png_structp png, png_bytep bytes, png_size_t length) {
    PngBuffer* buffer = static_cast<PngBuffer*>(png_get_io_ptr(png));
    if (buffer->size + length > buffer->capacity) {
        size_t capacity = buffer->capacity == 0 ? 65536 : buffer->capacity;
        while (capacity < buffer->size + length) capacity *= 2;
        unsigned char* grown = static_cast<unsigned char*>(realloc(buffer->data, capacity));
        // png_error does not return: it jumps to the setjmp in encodePng. The old block is still
        // in buffer->data, as realloc leaves it alone on failure, so the caller can free it.
        if (grown == nullptr) png_error(png, "out of memory");
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->size, bytes, length);
    buffer->size += length;
}

// Given no flush function, libpng would fall back on one that treats the io pointer as a FILE,
// which a PngBuffer is not.
void flushNothing(png_structp) {}

// 8-bit greyscale, rows top down. False when libpng fails (it has said why).
bool encodePng(const unsigned char* image, int32_t width, int32_t height, PngBuffer* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Errors in the libpng calls below come back here with a nonzero value. png and info are set
    // before this point and not changed after it, so they still hold what has to be destroyed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, appendPngBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One byte per pixel and no padding between rows, so a row starts every width bytes.
    for (int32_t row = 0; row < height; ++row) {
        png_write_row(png, const_cast<png_bytep>(image + static_cast<size_t>(row) * width));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Copies a panel of na x nb values (first axis a fastest, second axis b)
// into the image with its cell's corner at (left, top), b growing upward
// from the cell's bottom, each value a scale x scale block.
void drawPanel(const unsigned char* panel, int32_t na, int32_t nb, const PreviewLayout& layout, int32_t left,
               int32_t top, unsigned char* image) {
    const int32_t height = nb * layout.scale, width = na * layout.scale;
    for (int32_t row = 0; row < height; ++row) {
        // Image rows run down while b grows up, so the top row reads the last b: with nb = 3 and
        // scale 2, rows 0 and 1 show b = 2, rows 4 and 5 show b = 0.
        const unsigned char* source = panel + static_cast<size_t>(nb - 1 - row / layout.scale) * na;
        // A panel lower than its square cell is pushed to the cell's bottom; the space above it
        // and to its right keeps the background.
        unsigned char* target =
            image + static_cast<size_t>(top + layout.panelSide - height + row) * layout.width + left;
        for (int32_t column = 0; column < width; ++column) target[column] = source[column / layout.scale];
    }
}

// The two axes a panel of axis shows: (y, z), (x, z), (x, y).
void panelAxes(int axis, int* a, int* b) {
    *a = axis == 0 ? 1 : 0;
    *b = axis == 2 ? 1 : 2;
}

}  // namespace

// One scale serves all panels, so their proportions match. The counts must be positive, as the
// smallest is a divisor.
PreviewLayout previewLayout(const int32_t count[3]) {
    const int32_t smallest = std::min(count[0], std::min(count[1], count[2]));
    const int32_t largest = std::max(count[0], std::max(count[1], count[2]));
    PreviewLayout layout;
    // Rounded up, so that the shortest side reaches kPreviewMinPanel: a minimum of 100 and a side
    // of 30 would give 4, or 120 pixels.
    layout.scale = (kPreviewMinPanel + smallest - 1) / smallest;
    if (layout.scale < 1) layout.scale = 1;
    // Cells are squares of the longest side, so a panel of any two axes fits. Three columns need
    // two gaps and two rows need one.
    layout.panelSide = largest * layout.scale;
    layout.width = 3 * layout.panelSide + 2 * kPreviewGap;
    layout.height = 2 * layout.panelSide + kPreviewGap;
    return layout;
}

PreviewLayout previewLayout(int32_t size) {
    const int32_t count[3] = {size, size, size};
    return previewLayout(count);
}

int32_t previewGrey(const unsigned char* value, const VoxelFormat& values) {
    switch (values.type) {
        case ValueType::u8: return *value;
        // A stored mask is 0 or 1, which would both look black; a set voxel is shown white.
        case ValueType::mask: return *value != 0 ? 255 : 0;
        case ValueType::u16: {
            uint16_t level;
            // Copied out rather than read through a cast, as the bytes need not be aligned for the
            // type.
            memcpy(&level, value, 2);
            const uint32_t scaled = static_cast<uint32_t>(level) * 255;
            // Doubling both sides adds the half in whole numbers: level 32768 is 127.502 on the
            // byte scale and gives 128 rounded, 127 truncated. The largest sum stays far below
            // 2^32.
            return static_cast<int32_t>(values.rounding == Rounding::nearest ? (2 * scaled + 65535) / 131070
                                                                             : scaled / 65535);
        }
        case ValueType::f32: {
            float fraction;
            memcpy(&fraction, value, 4);
            // Only the rounding carries over, so the preview rounds a fraction the way the grid's
            // own format asks.
            VoxelFormat bytes;
            bytes.rounding = values.rounding;
            return quantiseValue(fraction, bytes);
        }
        case ValueType::f16: break;  // not a slab format's type
    }
    return 0;
}

// Overwrites the canvas without freeing what it held, so a used one must go through endPreview
// first. On failure nothing stays allocated.
bool beginPreview(PreviewCanvas* canvas, const int32_t count[3], const VoxelFormat& values) {
    *canvas = PreviewCanvas{};
    for (int axis = 0; axis < 3; ++axis) canvas->count[axis] = count[axis];
    canvas->values = values;
    bool room = true;
    for (int axis = 0; axis < 3; ++axis) {
        int a, b;
        panelAxes(axis, &a, &b);
        const size_t cells = static_cast<size_t>(count[a]) * static_cast<size_t>(count[b]);
        // Slices start unset and sums at zero, because slices are assigned while sums build up
        // plane by plane.
        canvas->slices[axis] = static_cast<unsigned char*>(malloc(cells));
        // Sums of at most 4096 greys of 255 each.
        canvas->sums[axis] = static_cast<uint32_t*>(calloc(cells, sizeof(uint32_t)));
        room = room && canvas->slices[axis] != nullptr && canvas->sums[axis] != nullptr;
    }
    if (!room) endPreview(canvas);
    return room;
}

// Expects whole planes in ascending z, in as many calls as the caller likes: planesSeen carries z
// from one call to the next. Planes beyond count[2] would write past the buffers, and two calls
// must not overlap in time.
void addPreviewPlanes(PreviewCanvas* canvas, const unsigned char* begin, const unsigned char* end) {
    const size_t nx = static_cast<size_t>(canvas->count[0]), ny = static_cast<size_t>(canvas->count[1]);
    const size_t element = static_cast<size_t>(valueBytes(canvas->values.type));
    // An even count takes the upper of the two middle planes: 8 gives 4, and 1 gives 0.
    const size_t middle[3] = {nx / 2, ny / 2, static_cast<size_t>(canvas->count[2]) / 2};
    unsigned char* greys = static_cast<unsigned char*>(malloc(nx));
    if (greys == nullptr) return;
    // One pass in file order: x fastest, then y, then z.
    for (const unsigned char* plane = begin; plane < end; plane += nx * ny * element) {
        const size_t z = static_cast<size_t>(canvas->planesSeen++);
        for (size_t y = 0; y < ny; ++y) {
            const unsigned char* row = plane + y * nx * element;
            uint32_t rowSum = 0;
            for (size_t x = 0; x < nx; ++x) {
                const uint32_t grey = static_cast<uint32_t>(previewGrey(row + x * element, canvas->values));
                greys[x] = static_cast<unsigned char>(grey);
                rowSum += grey;
                // The projections along y and z gather one grey per row or plane, so they add to
                // what earlier steps left.
                canvas->sums[1][x + z * nx] += grey;
                canvas->sums[2][x + y * nx] += grey;
            }
            // A row holds all the voxels along x for this y and z, so its sum is final and is
            // assigned, not added.
            canvas->sums[0][y + z * ny] = rowSum;
            canvas->slices[0][y + z * ny] = greys[middle[0]];
            if (y == middle[1]) memcpy(canvas->slices[1] + z * nx, greys, nx);
            if (z == middle[2]) memcpy(canvas->slices[2] + y * nx, greys, nx);
        }
    }
    free(greys);
}

// Expects every plane to have been added: the means divide by the full count, however many planes
// were seen. image must hold layout.width * layout.height bytes.
void drawPreview(const PreviewCanvas& canvas, const PreviewLayout& layout, unsigned char* image) {
    // Background for the gaps, for the unused parts of cells, and for a projection skipped when
    // memory runs out.
    memset(image, kPreviewGapGrey, static_cast<size_t>(layout.width) * layout.height);
    for (int p = 0; p < 6; ++p) {
        // Panels 0 to 2 are the slices and 3 to 5 the projections of the same axes, placed
        // directly below them.
        const int axis = p % 3;
        int a, b;
        panelAxes(axis, &a, &b);
        const int32_t na = canvas.count[a], nb = canvas.count[b];
        const size_t cells = static_cast<size_t>(na) * static_cast<size_t>(nb);
        const unsigned char* panel = canvas.slices[axis];
        unsigned char* means = nullptr;
        if (p >= 3) {
            means = static_cast<unsigned char*>(malloc(cells));
            if (means == nullptr) continue;
            const uint32_t n = static_cast<uint32_t>(canvas.count[axis]);
            // Adding n / 2 rounds to the nearest grey: a sum of 10 over 4 voxels gives 12 / 4 = 3.
            for (size_t i = 0; i < cells; ++i) means[i] = static_cast<unsigned char>((canvas.sums[axis][i] + n / 2) / n);
            panel = means;
        }
        const int32_t left = axis * (layout.panelSide + kPreviewGap);
        const int32_t top = (p / 3) * (layout.panelSide + kPreviewGap);
        drawPanel(panel, na, nb, layout, left, top, image);
        // Still null for a slice, which belongs to the canvas; free then does nothing.
        free(means);
    }
}

// The pointers are cleared so that a second call frees nothing twice and writePreview can tell
// that the canvas is empty.
void endPreview(PreviewCanvas* canvas) {
    for (int axis = 0; axis < 3; ++axis) {
        free(canvas->slices[axis]);
        free(canvas->sums[axis]);
        canvas->slices[axis] = nullptr;
        canvas->sums[axis] = nullptr;
    }
}

// Leaves the canvas to its owner, who still has to call endPreview.
bool writePreview(const PreviewCanvas& canvas, const char* pngPath) {
    PreviewLayout layout = previewLayout(canvas.count);
    unsigned char* image = static_cast<unsigned char*>(malloc(static_cast<size_t>(layout.width) * layout.height));
    // Null slices mean that beginPreview failed or endPreview has run.
    bool drawn = image != nullptr && canvas.slices[0] != nullptr;
    if (drawn) drawPreview(canvas, layout, image);
    PngBuffer png;
    bool encoded = drawn && encodePng(image, layout.width, layout.height, &png);
    free(image);
    // Without an encoded picture ENOMEM only marks the failure; the message below is chosen from
    // drawn and encoded instead.
    int error = encoded ? writeFileAtomically(pngPath, png.data, png.size) : ENOMEM;
    free(png.data);
    if (error != 0) {
        reportError(ErrorCode::cannotWrite, "%s: %s", pngPath, !drawn ? "out of memory" : encoded ? describeError(error) : "the PNG could not be encoded");
        return false;
    }
    return true;
}
