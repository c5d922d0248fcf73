// SPDX-License-Identifier: Apache-2.0
// Closed-form Haar detail coefficients of a boundary triangle.
#include "octree/octree.h"

namespace {

// Nearest floats to +-1/48 (0x3CAAAAAB, 0xBCAAAAAB) and 1/16 (exact).
constexpr float kP = 0.0208333339542150497f;
constexpr float kM = -0.0208333339542150497f;
constexpr float kH = 0.0625f;

// Four floats operated on lane by lane, each lane rounded like a scalar.
typedef float Float4 __attribute__((vector_size(16)));

inline Float4 point(const Vec3& v) {
    return Float4{v.x, v.y, v.z, 0.0f};
}

// The slopes and offsets of one octant in the lanes of the vector kernel
// (x y xy z | xz yz xyz -), taken from the tables below.
struct KernelLanes {
    Float4 slopeLow, offsetLow, slopeHigh, offsetHigh;
};

}  // namespace

// Each slope is sigma/48 and each offset -sigma*qa/16, with sigma the sign of
// the octant along the coefficient's axes and qa its bit along the flux axis.
const float kSlope1[2] = {kP, kM};
const float kOffset1[2] = {0.0f, kH};
const float kSlope2[4] = {kP, kM, kM, kP};
const float kOffset2[4] = {0.0f, 0.0f, kH, -kH};
const float kSlope3[8] = {kP, kM, kM, kP, kM, kP, kP, kM};
const float kOffset3[8] = {0.0f, kH, 0.0f, -kH, 0.0f, -kH, 0.0f, kH};

namespace {

KernelLanes lanesOf(int q) {
    const int qx = q & 1, qy = (q >> 1) & 1, qz = (q >> 2) & 1;
    return KernelLanes{
        Float4{kSlope1[qx], kSlope1[qy], kSlope2[2 * qx + qy], kSlope1[qz]},
        Float4{kOffset1[qx], kOffset1[qy], kOffset2[2 * qx + qy], kOffset1[qz]},
        Float4{kSlope2[2 * qx + qz], kSlope2[2 * qy + qz], kSlope3[q], 0.0f},
        Float4{kOffset2[2 * qx + qz], kOffset2[2 * qy + qz], kOffset3[q], 0.0f},
    };
}

const KernelLanes kKernelLanes[8] = {lanesOf(0), lanesOf(1), lanesOf(2), lanesOf(3),
                                     lanesOf(4), lanesOf(5), lanesOf(6), lanesOf(7)};

}  // namespace

void addTriangleCoefficients(float* coefficients, int q, const Vec3& a, const Vec3& b, const Vec3& c) {
    const int qx = q & 1, qy = (q >> 1) & 1, qz = (q >> 2) & 1;
    float e1x = b.x - a.x, e1y = b.y - a.y, e1z = b.z - a.z;
    float e2x = c.x - a.x, e2y = c.y - a.y, e2z = c.z - a.z;
    float nx = e1y * e2z - e1z * e2y;
    float ny = e1z * e2x - e1x * e2z;
    float nz = e1x * e2y - e1y * e2x;
    float sx = (a.x + b.x) + c.x;
    float sy = (a.y + b.y) + c.y;
    float sz = (a.z + b.z) + c.z;
    // sigma * (S_a / 48 - q_a / 16) * N_a for each coefficient, flux axis first.
    coefficients[0] += (kSlope1[qx] * sx + kOffset1[qx]) * nx;
    coefficients[1] += (kSlope1[qy] * sy + kOffset1[qy]) * ny;
    coefficients[2] += (kSlope2[2 * qx + qy] * sx + kOffset2[2 * qx + qy]) * nx;
    coefficients[3] += (kSlope1[qz] * sz + kOffset1[qz]) * nz;
    coefficients[4] += (kSlope2[2 * qx + qz] * sx + kOffset2[2 * qx + qz]) * nx;
    coefficients[5] += (kSlope2[2 * qy + qz] * sy + kOffset2[2 * qy + qz]) * ny;
    coefficients[6] += (kSlope3[q] * sx + kOffset3[q]) * nx;
}

void addPolygonCoefficients(float* coefficients, int q, const Polygon& polygon) {
    if (polygon.count < 3) return;
    // The same steps as addTriangleCoefficients for each fan triangle, in
    // order, computed lane by lane: every lane is one IEEE single operation,
    // so each value gets the very same roundings as in the scalar form.
    // Points are (x, y, z, 0); the seven updates run in two vectors with the
    // lanes x y xy z | xz yz xyz -, whose flux axes are x y x z | x y x -.
    const KernelLanes& lanes = kKernelLanes[q];
    Float4 low = {coefficients[0], coefficients[1], coefficients[2], coefficients[3]};
    Float4 high = {coefficients[4], coefficients[5], coefficients[6], 0.0f};
    const Vec3* v = polygon.vertices;
    const Float4 a = point(v[0]);
    Float4 b = point(v[1]);
    Float4 e1 = b - a;
    for (int j = 1; j + 1 < polygon.count; ++j) {
        const Float4 c = point(v[j + 1]);
        const Float4 e2 = c - a;  // the next triangle's e1
        // N = e1 x e2: (e1y e2z - e1z e2y, e1z e2x - e1x e2z, e1x e2y - e1y e2x, 0).
        const Float4 normal = __builtin_shufflevector(e1, e1, 1, 2, 0, 3) * __builtin_shufflevector(e2, e2, 2, 0, 1, 3) -
                              __builtin_shufflevector(e1, e1, 2, 0, 1, 3) * __builtin_shufflevector(e2, e2, 1, 2, 0, 3);
        const Float4 sum = (a + b) + c;
        const Float4 sumLow = __builtin_shufflevector(sum, sum, 0, 1, 0, 2);
        const Float4 normalLow = __builtin_shufflevector(normal, normal, 0, 1, 0, 2);
        const Float4 sumHigh = __builtin_shufflevector(sum, sum, 0, 1, 0, 3);
        const Float4 normalHigh = __builtin_shufflevector(normal, normal, 0, 1, 0, 3);
        low = low + (lanes.slopeLow * sumLow + lanes.offsetLow) * normalLow;
        high = high + (lanes.slopeHigh * sumHigh + lanes.offsetHigh) * normalHigh;
        b = c;
        e1 = e2;
    }
    for (int k = 0; k < 4; ++k) coefficients[k] = low[k];
    for (int k = 0; k < 3; ++k) coefficients[4 + k] = high[k];
}
