// Single-precision complex arithmetic on float2 (x real, y imaginary), one
// set for kernels and host loops alike. Every operation is the plain IEEE
// formula written here, with no fused multiply-add, so a host loop computes
// bit for bit what a kernel computes. Both parts of a result are formed from
// the operands' values before anything is stored, so in-place callers may
// pass the same array for the result and an operand.
#pragma once

#include "platform/gpu.h"

__host__ __device__ inline float2 cx_add(float2 a, float2 b)
{
    return make_float2(a.x + b.x, a.y + b.y);
}

__host__ __device__ inline float2 cx_sub(float2 a, float2 b)
{
    return make_float2(a.x - b.x, a.y - b.y);
}

// (p + qi)(c + di) = (pc - qd) + (pd + qc)i.
__host__ __device__ inline float2 cx_multi(float2 a, float2 b)
{
    return make_float2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

// a * conj(b) = (pc + qd) + (qc - pd)i, unnormalised.
__host__ __device__ inline float2 cx_multconj(float2 a, float2 b)
{
    return make_float2(a.x * b.x + a.y * b.y, a.y * b.x - a.x * b.y);
}

// a * conj(b) / s, each part divided by s.
__host__ __device__ inline float2 cx_multconj_div(float2 a, float2 b, float s)
{
    return make_float2((a.x * b.x + a.y * b.y) / s, (a.y * b.x - a.x * b.y) / s);
}

// |a|^2 and |a|.
__host__ __device__ inline float cx_abs2(float2 a) { return a.x * a.x + a.y * a.y; }
__host__ __device__ inline float cx_abs(float2 a) { return sqrtf(cx_abs2(a)); }

// a / b: both parts of a * conj(b) divided by |b|^2; no reciprocal, no
// rescaling of b, so 0 + 0i gives NaN in both parts.
__host__ __device__ inline float2 cx_divide(float2 a, float2 b)
{
    return cx_multconj_div(a, b, cx_abs2(b));
}

__host__ __device__ inline float2 cx_multi_real(float2 a, float r)
{
    return make_float2(a.x * r, a.y * r);
}

// Each part divided by r (a true division, not a product with 1/r).
__host__ __device__ inline float2 cx_divide_real(float2 a, float r)
{
    return make_float2(a.x / r, a.y / r);
}

