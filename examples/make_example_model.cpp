// SPDX-License-Identifier: Apache-2.0
// Writes the bundled example: a torus of 64 x 32 quads (4096 triangles),
// closed and wound counter-clockwise seen from outside.
//   make_example_model OUTPUT.obj
#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_example_model OUTPUT.obj\n");
        return 2;
    }
    FILE* out = fopen(argv[1], "w");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    const int around = 64, tube = 32;
    const double major = 1.0, minor = 0.4, pi = 3.14159265358979323846;
    fprintf(out, "# torus, major radius %.1f, minor radius %.1f, %d x %d quads\n", major, minor, around, tube);
    for (int i = 0; i < around; ++i) {
        double u = 2.0 * pi * i / around;
        for (int j = 0; j < tube; ++j) {
            double v = 2.0 * pi * j / tube;
            double ring = major + minor * std::cos(v);
            fprintf(out, "v %.6f %.6f %.6f\n", ring * std::cos(u), ring * std::sin(u), minor * std::sin(v));
        }
    }
    // d(position)/du x d(position)/dv points outward, so (i, j) -> (i+1, j)
    // -> (i+1, j+1) -> (i, j+1) runs counter-clockwise seen from outside.
    for (int i = 0; i < around; ++i) {
        for (int j = 0; j < tube; ++j) {
            int a = i * tube + j + 1;
            int b = ((i + 1) % around) * tube + j + 1;
            int c = ((i + 1) % around) * tube + (j + 1) % tube + 1;
            int d = i * tube + (j + 1) % tube + 1;
            fprintf(out, "f %d %d %d\nf %d %d %d\n", a, b, c, a, c, d);
        }
    }
    return fclose(out) == 0 ? 0 : 1;
}
