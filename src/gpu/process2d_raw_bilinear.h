// The library's bilinear sample, inline so that every kernel that pulls
// pixels through it (in any source file) compiles it into its own code: the
// GPU build has no device linking across source files.
//
// Sample of an nx x ny image at (sx, sy): 0 outside [0, nx-1] x [0, ny-1] (a
// NaN position counts as outside); a zero fraction reuses the neighbour it
// would step from, so the last row and column read nothing beyond the image.
// Each of the three multiply-adds is fused, in the host build too, so both
// builds give the same values.
#pragma once

#include <cmath>

#include "platform/gpu.h"

// The bilinear combination with each multiply-add fused.
__host__ __device__ inline float bilinear_fused(float p00, float p10, float p01, float p11,
                                                float fx, float fy)
{
    float a = fmaf(fx, p10 - p00, p00);
    float b = fmaf(fy, p01 - p00, a);
    return fmaf(fy, fx * ((p00 + p11) - p10 - p01), b);
}

__host__ __device__ inline float bilinear_sample_2d(const float* in, int nx, int ny, float sx,
                                                    float sy)
{
    if (!(sx >= 0.0f && sx <= static_cast<float>(nx - 1) && sy >= 0.0f &&
          sy <= static_cast<float>(ny - 1)))
        return 0.0f;
    int ix = static_cast<int>(sx);
    int iy = static_cast<int>(sy);
    float fx = sx - ix;
    float fy = sy - iy;
    int i00 = iy * nx + ix;
    int i10 = fx == 0.0f ? i00 : i00 + 1;
    int i01 = fy == 0.0f ? i00 : i00 + nx;
    int i11 = fx == 0.0f ? i01 : i01 + 1;
    return bilinear_fused(in[i00], in[i10], in[i01], in[i11], fx, fy);
}
