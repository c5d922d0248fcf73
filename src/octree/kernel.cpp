// Closed-form Haar detail coefficients of a boundary triangle.
#include "octree/octree.h"

namespace {

// Nearest floats to +-1/48 (0x3CAAAAAB, 0xBCAAAAAB) and 1/16 (exact).
constexpr float kP = 0.0208333339542150497f;
constexpr float kM = -0.0208333339542150497f;
constexpr float kH = 0.0625f;

}  // namespace

// Each slope is sigma/48 and each offset -sigma*qa/16, with sigma the sign of
// the octant along the coefficient's axes and qa its bit along the flux axis.
const float kSlope1[2] = {kP, kM};
const float kOffset1[2] = {0.0f, kH};
const float kSlope2[4] = {kP, kM, kM, kP};
const float kOffset2[4] = {0.0f, 0.0f, kH, -kH};
const float kSlope3[8] = {kP, kM, kM, kP, kM, kP, kP, kM};
const float kOffset3[8] = {0.0f, kH, 0.0f, -kH, 0.0f, -kH, 0.0f, kH};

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
    for (int j = 1; j + 1 < polygon.count; ++j) {
        addTriangleCoefficients(coefficients, q, polygon.vertices[0], polygon.vertices[j],
                                polygon.vertices[j + 1]);
    }
}
