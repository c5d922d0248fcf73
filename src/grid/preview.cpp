// A picture of the finished grid: three mid-slices and three mean
// projections, greyscale, as a PNG.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>

#include <algorithm>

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

// Copies a panel of a x b values (a fastest) into the image, its lower
// left corner at the lower left of the panel cell at (left, top), b growing
// upward, each value a scale x scale block. The rest of the cell keeps the
// gaps' grey.
void drawPanel(const unsigned char* panel, int32_t a, int32_t b, const PreviewLayout& layout, int32_t left,
               int32_t top, unsigned char* image) {
    const int32_t rows = b * layout.scale, columns = a * layout.scale;
    for (int32_t row = 0; row < rows; ++row) {
        const unsigned char* source = panel + static_cast<size_t>(b - 1 - row / layout.scale) * a;
        unsigned char* target =
            image + static_cast<size_t>(top + layout.panelSide - rows + row) * layout.width + left;
        for (int32_t column = 0; column < columns; ++column) target[column] = source[column / layout.scale];
    }
}

}  // namespace

PreviewLayout previewLayout(int32_t size) {
    const int32_t count[3] = {size, size, size};
    return previewLayout(count);
}

PreviewLayout previewLayout(const int32_t count[3]) {
    const int32_t widest = std::max(count[0], std::max(count[1], count[2]));
    PreviewLayout layout;
    layout.scale = (kPreviewMinPanel + widest - 1) / widest;
    if (layout.scale < 1) layout.scale = 1;
    layout.panelSide = widest * layout.scale;
    layout.width = 3 * layout.panelSide + 2 * kPreviewGap;
    layout.height = 2 * layout.panelSide + kPreviewGap;
    return layout;
}

bool renderPreview(const unsigned char* voxels, const int32_t count[3], const PreviewLayout& layout,
                   unsigned char* image) {
    const size_t nx = static_cast<size_t>(count[0]), ny = static_cast<size_t>(count[1]),
                 nz = static_cast<size_t>(count[2]);
    // The panels' shapes, first axis fastest: x shows (y, z), y (x, z), z (x, y).
    const size_t across[3] = {ny, nx, nx}, up[3] = {nz, nz, ny}, depth[3] = {nx, ny, nz};
    const size_t areas[3] = {ny * nz, nx * nz, nx * ny};
    const size_t total = areas[0] + areas[1] + areas[2];
    unsigned char* panels = static_cast<unsigned char*>(malloc(2 * total));
    // Sums for the means: at most 65536 * 255 each.
    uint32_t* sumsRoom = static_cast<uint32_t*>(calloc(total, sizeof(uint32_t)));
    if (panels == nullptr || sumsRoom == nullptr) {
        free(panels);
        free(sumsRoom);
        return false;
    }
    uint32_t* alongX = sumsRoom;
    uint32_t* alongY = alongX + areas[0];
    uint32_t* alongZ = alongY + areas[1];
    unsigned char* sliceX = panels;
    unsigned char* sliceY = sliceX + areas[0];
    unsigned char* sliceZ = sliceY + areas[1];
    const size_t midX = nx / 2, midY = ny / 2, midZ = nz / 2;
    // One pass in file order: x fastest, then y, then z.
    for (size_t z = 0; z < nz; ++z) {
        for (size_t y = 0; y < ny; ++y) {
            const unsigned char* row = voxels + (z * ny + y) * nx;
            uint32_t rowSum = 0;
            for (size_t x = 0; x < nx; ++x) {
                uint32_t value = row[x];
                rowSum += value;
                alongY[x + z * nx] += value;
                alongZ[x + y * nx] += value;
            }
            alongX[y + z * ny] = rowSum;
            sliceX[y + z * ny] = row[midX];
            if (y == midY) memcpy(sliceY + z * nx, row, nx);
            if (z == midZ) memcpy(sliceZ + y * nx, row, nx);
        }
    }
    unsigned char* mean = panels + total;
    const uint32_t* sums = sumsRoom;
    for (int axis = 0; axis < 3; ++axis) {
        for (size_t i = 0; i < areas[axis]; ++i) {
            mean[i] = static_cast<unsigned char>((sums[i] + depth[axis] / 2) / depth[axis]);
        }
        mean += areas[axis];
        sums += areas[axis];
    }
    memset(image, kPreviewGapGrey, static_cast<size_t>(layout.width) * layout.height);
    const unsigned char* panel = panels;
    for (int p = 0; p < 6; ++p) {
        int32_t left = (p % 3) * (layout.panelSide + kPreviewGap);
        int32_t top = (p / 3) * (layout.panelSide + kPreviewGap);
        drawPanel(panel, static_cast<int32_t>(across[p % 3]), static_cast<int32_t>(up[p % 3]), layout, left, top,
                  image);
        panel += areas[p % 3];
    }
    free(panels);
    free(sumsRoom);
    return true;
}

bool writePreview(const char* gridPath, const char* pngPath, const Placement& placement) {
    // The same file under another spelling of its path.
    if (isSameFile(gridPath, pngPath)) {
        fprintf(stderr, "solidcast: error: %s: the preview would replace the grid file\n", pngPath);
        return false;
    }
    MappedFile grid;
    if (mapFileForReading(gridPath, &grid) != MapError::none || grid.size != static_cast<uint64_t>(gridFileLength(placement))) {
        unmapFile(&grid);
        fprintf(stderr, "solidcast: error: %s: the grid file could not be read back for the preview\n", gridPath);
        return false;
    }
    PreviewLayout layout = previewLayout(placement.count);
    unsigned char* image = static_cast<unsigned char*>(malloc(static_cast<size_t>(layout.width) * layout.height));
    bool drawn = image != nullptr && renderPreview(grid.data + 12, placement.count, layout, image);
    unmapFile(&grid);
    PngBuffer png;
    bool encoded = drawn && encodePng(image, layout.width, layout.height, &png);
    free(image);
    int error = encoded ? writeFileAtomically(pngPath, png.data, png.size) : ENOMEM;
    free(png.data);
    if (error != 0) {
        fprintf(stderr, "solidcast: error: %s: %s\n", pngPath, !drawn ? "out of memory" : encoded ? strerror(error) : "the PNG could not be encoded");
        return false;
    }
    return true;
}
