// Comparison of two nx x ny float images: the plain sum of products, the
// Pearson correlation coefficient, and the normalised cross-correlation map
// over all circular shifts (computed with FFTs).
//
// hcuda_ forms take device arrays and return when the device has finished;
// gpu_ forms take host arrays and work on device copies. Every operation
// allocates its temporaries (device arrays, host row sums, FFT plans) on
// entry and releases them before it returns. Nothing checks sizes or a zero
// denominator: a constant image (after mean removal) gives NaN or infinity.
#pragma once

#include <cstdint>

#include "platform/gpu.h"

// One thread per row r < ny: out[r] = sum over x of a[r*nx + x] * b[r*nx + x],
// one fused multiply-add per term in increasing x, the running value kept in
// out[r]. Blocks of 1024 threads.
__global__ void cuda_x2d_ccc_lineX(float* a, float* b, float* out, int nx, int ny);
void hcuda_x2d_ccc_lineX(float* a, float* b, float* out, int nx, int ny);

// Sum of a*b over all nx*ny elements: per-row sums on the device, added in
// row order in double on the host, returned as float.
float hcuda_x2d_ccc(float* a, float* b, int nx, int ny);
// Pearson coefficient; a and b are left unchanged.
float hcuda_x2d_norm_ccc(const float* a, const float* b, int nx, int ny);
// Pearson coefficient computed in a and b themselves, which are destroyed.
float hcuda_x2d_norm_ccc_inplace(float* a, float* b, int nx, int ny);
float gpu_x2d_ccc(const float* a, const float* b, int nx, int ny);
float gpu_x2d_norm_ccc(const float* a, const float* b, int nx, int ny);

// out(d) = sum over p of a(p + d) * b(p) / sqrt(sum a^2 * sum b^2), shifts
// taken circularly, zero shift moved to (nx/2, ny/2). Not mean-corrected.
// Returns 0.
int hcuda_x2d_ccf(float* a, float* b, float* out, int nx, int ny);
// The same map of the mean-free copies of two host images; at zero shift it
// equals their Pearson coefficient. Returns 0.
int gpu_x2d_ccf(const float* a, const float* b, float* out, int nx, int ny);

// Device-callable sum a*b / sqrt(sum a^2 * sum b^2): each product in float,
// the sums in double (the device twin of the host correlation_all_ave).
__device__ double dev_correlation_all_ave(const float* a, const float* b, uint64_t n);
