// Circular masks on an image's pixel grid: the soft disc (1 inside R, a
// Gaussian edge of width w with sigma = w/3, 0 beyond R + w) in device,
// host-pointer and host-loop forms, and a hard disc kernel. The disc is
// centred at ((nx - 1)/2, (ny - 1)/2).
#pragma once

#include "platform/gpu.h"

// One thread per pixel; threads outside the image write nothing.
__global__ void cuda_2d_generate_rmask_soft(float* mask, int nx, int ny, float R, float w);
// Launches cuda_2d_generate_rmask_soft over nx x ny with 16 x 16 blocks and waits.
void hcuda_2d_generate_rmask_soft(float* mask, int nx, int ny, float R, float w);
// The device form on a host mask: device scratch, download, release.
void gpu_2d_generate_rmask_soft(float* mask, int nx, int ny, float R, float w);
// The same mask by a host loop (rows outer, columns inner).
void cpu_2d_generate_rmask_soft(float* mask, int nx, int ny, float R, float w);

// Hard disc: 1 where d^2 <= R^2, else 0.
__global__ void cuda_2d_generate_rmask(float* mask, int nx, int ny, float R);

// Mask kernels kept for their interface; they write nothing.
__global__ void cuda_2d_rmask(const float* in, float* out, int nx, int ny, float R);
__global__ void cuda_2d_rmask_inplace(float* image, int nx, int ny, float R);
__global__ void cuda_2d_sub_rmask(const float* in, float* out, int nx, int ny, float R, float w);
__global__ void cuda_2d_sub_rmask_inplace(float* image, int nx, int ny, float R, float w);
