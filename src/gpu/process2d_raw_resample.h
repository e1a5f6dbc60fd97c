// Resampling of 2D float images: rotation about the image centre, isotropic
// scaling (both pull each output pixel through the bilinear sample below) and
// integer block-mean shrinking.
//
// Centre of an nx x ny image: ((nx - 1)/2, (ny - 1)/2) in single precision.
// Scaled size: NX = trunc(float(nx) * s), NY = trunc(float(ny) * s).
// Shrunk size: nx / s, ny / s (integer division; remainder rows and columns
// are dropped). Input and output must be distinct buffers.
//
// Argument order: rotation and the device shrink take the input first; the
// scaling operations and the host shrinks take the output first.
#pragma once

#include <cstddef>

#include "platform/gpu.h"

// Bilinear value of four neighbours at fractions (fx, fy):
// p00 + fx(p10 - p00) + fy(p01 - p00) + fx fy (p00 + p11 - p10 - p01).
// Device code fuses each of the three multiply-adds.
__host__ __device__ float hd_bilinear_iterpolation(float p00, float p10, float p01, float p11,
                                                   float fx, float fy);

// Rotation by +angle degrees about the centre; output corners whose source
// lies outside the input are 0.
__global__ void cuda_2d_rotate(const float* in, float* out, int nx, int ny, float angle);
void hcuda_2d_rotate(const float* in, float* out, int nx, int ny, float angle);

// Output size of scaling n pixels by s (the one rule every caller uses).
int scaled_size(int n, float s);

// Scaling by s about the centre; output is NX x NY. A factor that is not
// finite, not above 0, or that gives a size beyond int range ends the run
// with a fatal line.
__global__ void cuda_2d_scale(float* out, const float* in, int nx, int ny, float s);
void hcuda_2d_scale(float* out, const float* in, int nx, int ny, float s);
void gpu_2d_scale(float* out, const float* in, int nx, int ny, float s);
void hcuda_2ds_scale(float* out, const float* in, int nx, int ny, int nz, float s);
void gpu_2ds_scale(float* out, const float* in, int nx, int ny, int nz, float s);
// Device memory gpu_2ds_scale takes at once (one input and one scaled image,
// a template at a time), for a factor the scaling accepts.
size_t gpu_2ds_scale_device_bytes(int nx, int ny, float s);

// Block-mean shrinking by an integer factor s; s below 1 ends the run with a
// fatal line. Host and device forms add in the same order and agree exactly.
__global__ void cuda_2d_meanshrink(const float* in, float* out, int nx, int ny, int s);
void hcuda_2d_meanshrink(const float* in, float* out, int nx, int ny, int s);
void cpu_2d_meanshrink(float* out, const float* in, int nx, int ny, int s);
void cpu_2ds_meanshrink(float* out, const float* in, int nx, int ny, int nz, int s);
// Block mean with the sign of every output value inverted.
void cpu_2d_meanshrink_invert(float* out, const float* in, int nx, int ny, int s);
