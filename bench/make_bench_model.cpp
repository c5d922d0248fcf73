// SPDX-License-Identifier: Apache-2.0
// Writes the benchmark models as OBJ text, made at run time and never kept.
//   make_bench_model sphere TRIANGLES OUTPUT.obj   a UV sphere of about that many triangles
//   make_bench_model torus TRIANGLES OUTPUT.obj    a torus of about that many triangles
//   make_bench_model parts COUNT OUTPUT.obj        COUNT small closed spheres scattered in the cube
//   make_bench_model damaged TRIANGLES OUTPUT.obj  the sphere with a seventh of its faces flipped and
//                                                  twenty small holes, as scans come
// Every other surface is closed and wound counter-clockwise seen from outside.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Writer {
    FILE* out;
    long vertexCount = 0;
    std::vector<char> buffer = std::vector<char>(1 << 20);
    size_t used = 0;

    void put(const char* text, int length) {
        if (used + static_cast<size_t>(length) > buffer.size()) flush();
        memcpy(buffer.data() + used, text, static_cast<size_t>(length));
        used += static_cast<size_t>(length);
    }
    void flush() {
        fwrite(buffer.data(), 1, used, out);
        used = 0;
    }
    // Damage: every seventh face turned round, faces near the holes' centres left out.
    bool damaged = false;
    std::vector<double> positions;
    std::vector<double> holes;  // x, y, z, radius of each
    long faceCount = 0;

    void vertex(double x, double y, double z) {
        if (damaged) positions.insert(positions.end(), {x, y, z});
        char line[96];
        put(line, snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", x, y, z));
        ++vertexCount;
    }
    void face(long a, long b, long c) {
        if (damaged) {
            const double* p = &positions[static_cast<size_t>(a - 1) * 3];
            for (size_t h = 0; h < holes.size(); h += 4) {
                const double dx = p[0] - holes[h], dy = p[1] - holes[h + 1], dz = p[2] - holes[h + 2];
                if (dx * dx + dy * dy + dz * dz < holes[h + 3] * holes[h + 3]) return;
            }
            if (faceCount++ % 7 == 3) std::swap(b, c);
        }
        char line[96];
        put(line, snprintf(line, sizeof line, "f %ld %ld %ld\n", a, b, c));
    }
};

// Rings of latitude between the poles, segments around; 2 * segments *
// (rings - 1) triangles. Corners are 1-based and relative to first.
long sphere(Writer* w, double cx, double cy, double cz, double r, int rings, int segments) {
    long first = w->vertexCount + 1;
    w->vertex(cx, cy, cz - r);
    for (int i = 1; i < rings; ++i) {
        double theta = kPi * i / rings - kPi / 2;
        for (int j = 0; j < segments; ++j) {
            double phi = 2 * kPi * j / segments;
            w->vertex(cx + r * std::cos(theta) * std::cos(phi), cy + r * std::cos(theta) * std::sin(phi),
                      cz + r * std::sin(theta));
        }
    }
    w->vertex(cx, cy, cz + r);
    long south = first, north = first + 1 + static_cast<long>(rings - 1) * segments;
    auto at = [&](int ring, int j) { return first + 1 + static_cast<long>(ring - 1) * segments + (j % segments); };
    long triangles = 0;
    for (int j = 0; j < segments; ++j) {
        w->face(south, at(1, j + 1), at(1, j));
        ++triangles;
    }
    for (int i = 1; i + 1 < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            w->face(at(i, j), at(i, j + 1), at(i + 1, j + 1));
            w->face(at(i, j), at(i + 1, j + 1), at(i + 1, j));
            triangles += 2;
        }
    }
    for (int j = 0; j < segments; ++j) {
        w->face(north, at(rings - 1, j), at(rings - 1, j + 1));
        ++triangles;
    }
    return triangles;
}

long torus(Writer* w, double major, double minor, int around, int tube) {
    for (int i = 0; i < around; ++i) {
        double u = 2 * kPi * i / around;
        for (int j = 0; j < tube; ++j) {
            double v = 2 * kPi * j / tube;
            double ring = major + minor * std::cos(v);
            w->vertex(ring * std::cos(u), ring * std::sin(u), minor * std::sin(v));
        }
    }
    auto at = [&](int i, int j) { return 1 + static_cast<long>(i % around) * tube + (j % tube); };
    for (int i = 0; i < around; ++i) {
        for (int j = 0; j < tube; ++j) {
            w->face(at(i, j), at(i + 1, j), at(i + 1, j + 1));
            w->face(at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    }
    return 2L * around * tube;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: make_bench_model sphere|torus|parts|damaged COUNT OUTPUT.obj\n");
        return 2;
    }
    long count = atol(argv[2]);
    FILE* out = fopen(argv[3], "wb");
    if (out == nullptr || count < 1) {
        perror(argv[3]);
        return 1;
    }
    Writer w{out};
    long triangles = 0;
    if (strcmp(argv[1], "sphere") == 0) {
        // 2 s (r - 1) with s = 2 r is about 4 r^2.
        int rings = static_cast<int>(std::lround(std::sqrt(count / 4.0)));
        if (rings < 3) rings = 3;
        triangles = sphere(&w, 0, 0, 0, 1, rings, 2 * rings);
    } else if (strcmp(argv[1], "damaged") == 0) {
        int rings = static_cast<int>(std::lround(std::sqrt(count / 4.0)));
        if (rings < 3) rings = 3;
        w.damaged = true;
        // Twenty holes a few voxels of a 512^3 grid wide, spread by the
        // golden angle over the sphere.
        for (int h = 0; h < 20; ++h) {
            const double z = 1.0 - (h + 0.5) / 10.0, ring = std::sqrt(1.0 - z * z), phi = h * 2.399963229728653;
            w.holes.insert(w.holes.end(), {ring * std::cos(phi), ring * std::sin(phi), z, 0.01 + 0.001 * h});
        }
        triangles = sphere(&w, 0, 0, 0, 1, rings, 2 * rings);
    } else if (strcmp(argv[1], "torus") == 0) {
        // 2 a t with a = 2 t.
        int tube = static_cast<int>(std::lround(std::sqrt(count / 4.0)));
        if (tube < 3) tube = 3;
        triangles = torus(&w, 1.0, 0.4, 2 * tube, tube);
    } else if (strcmp(argv[1], "parts") == 0) {
        // A fixed sequence, so every run scatters the parts the same way.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        auto next = [&state]() {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(state >> 11) / 9007199254740992.0;
        };
        for (long i = 0; i < count; ++i) {
            double r = 0.002 + 0.006 * next();
            double x = 0.01 + 0.98 * next(), y = 0.01 + 0.98 * next(), z = 0.01 + 0.98 * next();
            triangles += sphere(&w, x, y, z, r, 6, 12);
        }
        // Pins the bounding box to the unit cube, so the parts stay small.
        w.vertex(0, 0, 0);
        w.vertex(1, 1, 1);
    } else {
        fprintf(stderr, "make_bench_model: unknown model '%s'\n", argv[1]);
        return 2;
    }
    w.flush();
    fclose(out);
    fprintf(stderr, "%s: %ld triangles, %ld vertices\n", argv[3], triangles, w.vertexCount);
    return 0;
}
