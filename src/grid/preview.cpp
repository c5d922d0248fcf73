// A picture of the finished grid: three mid-slices and three mean
// projections, greyscale, as a PNG.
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
    unsigned char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

void appendPngBytes(png_structp png, png_bytep bytes, png_size_t length) {
    PngBuffer* buffer = static_cast<PngBuffer*>(png_get_io_ptr(png));
    if (buffer->size + length > buffer->capacity) {
        size_t capacity = buffer->capacity == 0 ? 65536 : buffer->capacity;
        while (capacity < buffer->size + length) capacity *= 2;
        unsigned char* grown = static_cast<unsigned char*>(realloc(buffer->data, capacity));
        if (grown == nullptr) png_error(png, "out of memory");
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->size, bytes, length);
    buffer->size += length;
}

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
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, appendPngBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t row = 0; row < height; ++row) {
        png_write_row(png, const_cast<png_bytep>(image + static_cast<size_t>(row) * width));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Copies an n x n panel (first axis a fastest, second axis b) into the image
// with its corner at (left, top), b growing upward, each value a
// scale x scale block.
void drawPanel(const unsigned char* panel, int32_t n, const PreviewLayout& layout, int32_t left, int32_t top,
               unsigned char* image) {
    for (int32_t row = 0; row < layout.panelSide; ++row) {
        const unsigned char* source = panel + static_cast<size_t>(n - 1 - row / layout.scale) * n;
        unsigned char* target = image + static_cast<size_t>(top + row) * layout.width + left;
        for (int32_t column = 0; column < layout.panelSide; ++column) target[column] = source[column / layout.scale];
    }
}

}  // namespace

PreviewLayout previewLayout(int32_t size) {
    PreviewLayout layout;
    layout.scale = (kPreviewMinPanel + size - 1) / size;
    if (layout.scale < 1) layout.scale = 1;
    layout.panelSide = size * layout.scale;
    layout.width = 3 * layout.panelSide + 2 * kPreviewGap;
    layout.height = 2 * layout.panelSide + kPreviewGap;
    return layout;
}

bool renderPreview(const unsigned char* voxels, int32_t size, const PreviewLayout& layout, unsigned char* image) {
    const size_t n = static_cast<size_t>(size), plane = n * n;
    const size_t middle = n / 2;
    unsigned char* panels = static_cast<unsigned char*>(malloc(6 * plane));
    // Sums for the means: at most 1024 * 255 each.
    uint32_t* sumsRoom = static_cast<uint32_t*>(calloc(3 * plane, sizeof(uint32_t)));
    if (panels == nullptr || sumsRoom == nullptr) {
        free(panels);
        free(sumsRoom);
        return false;
    }
    uint32_t* alongX = sumsRoom;
    uint32_t* alongY = alongX + plane;
    uint32_t* alongZ = alongY + plane;
    unsigned char* sliceX = panels;
    unsigned char* sliceY = sliceX + plane;
    unsigned char* sliceZ = sliceY + plane;
    // One pass in file order: x fastest, then y, then z.
    for (size_t z = 0; z < n; ++z) {
        for (size_t y = 0; y < n; ++y) {
            const unsigned char* row = voxels + z * plane + y * n;
            uint32_t rowSum = 0;
            for (size_t x = 0; x < n; ++x) {
                uint32_t value = row[x];
                rowSum += value;
                alongY[x + z * n] += value;
                alongZ[x + y * n] += value;
            }
            alongX[y + z * n] = rowSum;
            sliceX[y + z * n] = row[middle];
            if (y == middle) memcpy(sliceY + z * n, row, n);
            if (z == middle) memcpy(sliceZ + y * n, row, n);
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        const uint32_t* sums = sumsRoom + axis * plane;
        unsigned char* mean = panels + (3 + axis) * plane;
        for (size_t i = 0; i < plane; ++i) mean[i] = static_cast<unsigned char>((sums[i] + n / 2) / n);
    }
    memset(image, kPreviewGapGrey, static_cast<size_t>(layout.width) * layout.height);
    for (int p = 0; p < 6; ++p) {
        int32_t left = (p % 3) * (layout.panelSide + kPreviewGap);
        int32_t top = (p / 3) * (layout.panelSide + kPreviewGap);
        drawPanel(panels + p * plane, size, layout, left, top, image);
    }
    free(panels);
    free(sumsRoom);
    return true;
}

bool writePreview(const char* gridPath, const char* pngPath) {
    // The same file under another spelling of its path.
    if (isSameFile(gridPath, pngPath)) {
        fprintf(stderr, "solidcast: error: %s: the preview would replace the grid file\n", pngPath);
        return false;
    }
    MappedFile grid;
    if (mapFileForReading(gridPath, &grid) != MapError::none || grid.size != static_cast<uint64_t>(gridFileLength(gridSize))) {
        unmapFile(&grid);
        fprintf(stderr, "solidcast: error: %s: the grid file could not be read back for the preview\n", gridPath);
        return false;
    }
    PreviewLayout layout = previewLayout(gridSize);
    unsigned char* image = static_cast<unsigned char*>(malloc(static_cast<size_t>(layout.width) * layout.height));
    bool drawn = image != nullptr && renderPreview(grid.data + 12, gridSize, layout, image);
    unmapFile(&grid);
    PngBuffer png;
    bool encoded = drawn && encodePng(image, layout.width, layout.height, &png);
    free(image);
    int error = encoded ? writeFileAtomically(pngPath, png.data, png.size) : ENOMEM;
    free(png.data);
    if (error != 0) {
        fprintf(stderr, "solidcast: error: %s: %s\n", pngPath, !drawn ? "out of memory" : encoded ? describeError(error) : "the PNG could not be encoded");
        return false;
    }
    return true;
}
