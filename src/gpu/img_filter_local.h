// Local statistics over a soft disc around every pixel, by FFT correlation:
// local average, local standard deviation (sigma) and background subtraction;
// and two direct box-window kernels for mean and standard deviation.
//
// Soft disc of radius R and edge width w (pixels): 1 up to R, a Gaussian
// roll-off with sigma w/3 up to R + w, 0 beyond. Its weights are normalised
// to sum 1.
//
// Mirror-padded forms (_mpad): the nx x ny image is mirrored to 2nx x 2ny, so
// the disc sees a continuous image at the edges. The local average at (x, y)
// is the weighted mean over the disc centred at (x - 0.5, y - 0.5). Circular
// forms use the image itself as the periodic frame (the disc centre lies half
// a pixel before (x, y) in an even-sized axis, on it in an odd-sized one).
// Local sigma = sqrtf(A[I^2] - A[I]^2), not clamped: slightly negative
// residues in flat areas give NaN.
//
// Device forms take device pointers and return when the device has finished;
// gpu_ forms take host pointers. Output first; out may equal in.
#pragma once

#include "platform/gpu.h"

void hcuda_2d_bg_mpad(float* out, const float* in, int nx, int ny, float R, float w);
void hcuda_2d_bg_mpad_inplace(float* d, int nx, int ny, float R, float w);
void hcuda_2d_local_ave_softR_mpad(float* out, const float* in, int nx, int ny, float R, float w);
// Device memory the mirror-padded local sigma of an nx x ny image holds at
// most (more than the local average, which has no scratch image).
size_t hcuda_local_sigma_mpad_device_bytes(int nx, int ny);
void hcuda_2d_local_sigma_softR_mpad(float* out, const float* in, int nx, int ny, float R,
                                     float w);
// d = d - mirror-padded local average of d.
void hcuda_2d_bg_reduce_mpad_inplace(float* d, int nx, int ny, float R, float w);

// Circular local average, and d = d - circular local average of d.
void hcuda_2d_bg(float* out, const float* in, int nx, int ny, float R, float w);
void hcuda_2d_bg_reduce_inplace(float* d, int nx, int ny, float R, float w);

// Host memory.
void gpu_2d_bg_mpad(float* out, const float* in, int nx, int ny, float R, float w);
void gpu_2d_local_ave_softR_mpad(float* out, const float* in, int nx, int ny, float R, float w);
void gpu_2d_local_sigma_softR_mpad(float* out, const float* in, int nx, int ny, float R, float w);

// Box windows, one thread per pixel (16 x 16 blocks; in and out distinct):
// window x0 = max(0, x - bx/2) <= u < x1 = min(nx, x + bx/2), likewise in y.
// Mean of the window:
__global__ void cuda_2d_convolution_by_box(const float* in, float* out, int nx, int ny, int bx,
                                           int by);
// sqrtf(sum of squared deviations from the window mean) / pixel count:
__global__ void cuda_2d_std_by_box(const float* in, float* out, int nx, int ny, int bx, int by);
