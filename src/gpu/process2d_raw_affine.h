// Affine resampling of 2D float images: a general 2x2 matrix plus shift about
// a chosen centre (TransMat2D), and kernels for the special cases: rotation
// about any centre, an average along arcs about a centre, shifts, and
// rotation combined with a shift in either order.
//
// Every kernel pulls: output pixel (x, y), at y*nx + x, takes the bilinear
// sample of the input at its mapped source position, 0 when that position
// lies outside the input. One thread per output pixel; input and output are
// distinct device buffers of nx*ny floats. Angles are in degrees and turn
// into radians by one multiplication with 0.017453292; C and S are the
// cosine and sine of the converted angle.
#pragma once

#include <cmath>

#include "platform/gpu.h"

// About a centre (cx, cy) the record maps p = (x, y), with d = p - (cx, cy),
// to (R11 dx + R12 dy + Tx + cx, R21 dx + R22 dy + Ty + cy).
struct TransMat2D {
    float R11;
    float R12;
    float R21;
    float R22;
    float Tx;  // shift in x, pixels
    float Ty;  // shift in y, pixels
};

__host__ __device__ inline void set_tansmat2d(TransMat2D& m, float R11, float R12, float R21,
                                              float R22, float Tx, float Ty)
{
    m.R11 = R11;
    m.R12 = R12;
    m.R21 = R21;
    m.R22 = R22;
    m.Tx = Tx;
    m.Ty = Ty;
}

// Isotropic scaling by s.
__host__ __device__ inline TransMat2D get_scale_tansmat2d(float s)
{
    TransMat2D m;
    set_tansmat2d(m, s, 0.0f, 0.0f, s, 0.0f, 0.0f);
    return m;
}

// Rotation by angle, then the shift (tx, ty).
__host__ __device__ inline TransMat2D get_rottrans_tansmat2d(float angle, float tx, float ty)
{
    float a = angle * 0.017453292f;
    float C = cosf(a), S = sinf(a);
    TransMat2D m;
    set_tansmat2d(m, C, S, -S, C, tx, ty);
    return m;
}

// The shift (tx, ty) first, then the rotation: the shift is carried through
// the rotation.
__host__ __device__ inline TransMat2D get_transrot_tansmat2d(float tx, float ty, float angle)
{
    float a = angle * 0.017453292f;
    float C = cosf(a), S = sinf(a);
    TransMat2D m;
    set_tansmat2d(m, C, S, -S, C, C * tx + S * ty, C * ty - S * tx);
    return m;
}

// The inverse map; the matrix must be invertible (det != 0).
__host__ __device__ inline TransMat2D get_reverse_tansmat2d(TransMat2D m)
{
    float det = m.R11 * m.R22 - m.R12 * m.R21;
    TransMat2D r;
    set_tansmat2d(r, m.R22 / det, -m.R12 / det, -m.R21 / det, m.R11 / det,
                  (m.R12 * m.Ty - m.R22 * m.Tx) / det, (m.R21 * m.Tx - m.R11 * m.Ty) / det);
    return r;
}

// General transform about (cx, cy). flag != 0: the matrix maps output
// positions to input positions. flag == 0: the matrix says where input
// content goes and is inverted (in every thread) before mapping; it must then
// be invertible. sx = ((dx R11 + dy R12) + Tx) + cx, sy likewise.
__global__ void cuda_2d_transform(const float* in, float* out, int nx, int ny, float cx, float cy,
                                  TransMat2D m, int flag);
// Launches cuda_2d_transform on 16 x 16 blocks over the image and waits.
void hcuda_2d_transform(const float* in, float* out, int nx, int ny, float cx, float cy,
                        TransMat2D m, int flag);

// Rotation by +angle about (cx, cy).
__global__ void cuda_2d_rotate_anycenter(const float* in, float* out, int nx, int ny, float cx,
                                         float cy, float angle);
// Rotation by +angle about the image centre ((nx-1)/2, (ny-1)/2), then the
// shift (tx, ty).
__global__ void cuda_2d_rotate_translate(const float* in, float* out, int nx, int ny, float angle,
                                         float tx, float ty);
// The shift (tx, ty) first, then rotation by +angle about the image centre.
__global__ void cuda_2d_translate_rotate(const float* in, float* out, int nx, int ny, float tx,
                                         float ty, float angle);
// Shift of the content by (tx, ty).
__global__ void cuda_2d_translate(const float* in, float* out, int nx, int ny, float tx, float ty);
// Shift along one axis with linear interpolation along that axis only.
__global__ void cuda_2d_translate_x(const float* in, float* out, int nx, int ny, float tx);
__global__ void cuda_2d_translate_y(const float* in, float* out, int nx, int ny, float ty);
// Mean of the image along the arc through each pixel about (cx, cy), from
// -|angle| to +|angle|, samples one pixel of arc apart, divided by the number
// of samples plus 0.00001. Pixels within 1 of the centre, and every pixel
// when the angle is 0, get 0.
__global__ void cuda_2d_rotate_ave_anycenter(const float* in, float* out, int nx, int ny,
                                             float cx, float cy, float angle);
