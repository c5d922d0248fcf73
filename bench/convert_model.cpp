// SPDX-License-Identifier: Apache-2.0
// Writes a model in another input format, for timing the readers:
//   convert_model IN.obj OUT FORMAT
// FORMAT: stl (binary), stl-ascii, ply (binary little-endian), ply-ascii.
// Coordinates are the floats the OBJ reader gives; text formats print
// them with "%.9g".
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mesh/mesh.h"

// Loads an OBJ file into a vertex and a triangle list and writes both back out in the format named
// by the last argument. Everything is loaded before the output is opened, so a model that does not
// load leaves no output file behind. One branch per format then walks the lists, and the two PLY
// forms share a header. Bad usage returns 2, a failed load or open returns 1.
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: convert_model IN.obj OUT stl|stl-ascii|ply|ply-ascii\n");
        return 2;
    }
    VertexList vertices;
    TriangleList triangles;
    Box bounds;
    double phaseStart = 0.0;
    // The loader prints on stdout; messages from here go to stderr and stay visible.
    FILE* quiet = freopen("/dev/null", "w", stdout);
    if (quiet == nullptr || readMeshFile(1, argv[1], &vertices, &triangles, &bounds, &phaseStart) != LoadStatus::ok) return 1;
    FILE* out = fopen(argv[2], "wb");
    if (out == nullptr) return 1;
    const char* format = argv[3];
    const Vec3* v = vertices.elements;
    const Triangle* t = triangles.elements;
    const int32_t nv = vertices.elementCount, nt = triangles.elementCount;
    if (strcmp(format, "stl") == 0) {
        char header[80] = "solidcast benchmark model";
        fwrite(header, 1, sizeof header, out);
        const uint32_t count = static_cast<uint32_t>(nt);
        fwrite(&count, 4, 1, out);
        for (int32_t i = 0; i < nt; ++i) {
            // Floats 0 to 2 are the normal and stay zero; corner c starts at 3 + 3 * c, so the
            // last one fills 9 to 11.
            float facet[12] = {0, 0, 0};
            const int32_t corners[3] = {t[i].i0, t[i].i1, t[i].i2};
            for (int c = 0; c < 3; ++c) memcpy(&facet[3 + 3 * c], &v[corners[c]], 12);
            fwrite(facet, 4, 12, out);
            // Two zero attribute bytes end each record: 48 + 2 = 50 bytes, with no padding between
            // facets.
            fwrite("\0\0", 1, 2, out);
        }
    } else if (strcmp(format, "stl-ascii") == 0) {
        fprintf(out, "solid benchmark\n");
        for (int32_t i = 0; i < nt; ++i) {
            fprintf(out, "  facet normal 0 0 0\n    outer loop\n");
            for (int32_t c : {t[i].i0, t[i].i1, t[i].i2}) fprintf(out, "      vertex %.9g %.9g %.9g\n", v[c].x, v[c].y, v[c].z);
            fprintf(out, "    endloop\n  endfacet\n");
        }
        fprintf(out, "endsolid benchmark\n");
    } else if (strcmp(format, "ply") == 0 || strcmp(format, "ply-ascii") == 0) {
        const bool ascii = strcmp(format, "ply-ascii") == 0;
        fprintf(out, "ply\nformat %s 1.0\nelement vertex %d\nproperty float x\nproperty float y\nproperty float z\n"
                     "element face %d\nproperty list uchar int vertex_indices\nend_header\n",
                ascii ? "ascii" : "binary_little_endian", nv, nt);
        for (int32_t i = 0; i < nv; ++i) {
            if (ascii) {
                fprintf(out, "%.9g %.9g %.9g\n", v[i].x, v[i].y, v[i].z);
            } else {
                // Dumps the struct as it lies in memory, so it must be exactly x, y, z and the
                // machine little-endian, as the header says.
                fwrite(&v[i], 12, 1, out);
            }
        }
        for (int32_t i = 0; i < nt; ++i) {
            if (ascii) {
                fprintf(out, "3 %d %d %d\n", t[i].i0, t[i].i1, t[i].i2);
            } else {
                // The uchar list length the header declares, making each face 1 + 12 = 13 bytes.
                fputc(3, out);
                fwrite(&t[i], 12, 1, out);
            }
        }
    } else {
        fprintf(stderr, "convert_model: unknown format %s\n", format);
        return 2;
    }
    // fclose writes out what is still buffered, so a disk that fills up at that point gives exit
    // code 1.
    return fclose(out) == 0 ? 0 : 1;
}
