// Amplitude spectra of device images: |F| of the half spectrum summed over
// the slices of a stack or over overlapping tiles of one image, optionally
// through a logarithm or a square root, optionally flattened by subtracting a
// box-mean background; and the kernels that turn half spectra into
// amplitudes and convert amplitude maps between the half and full layouts.
//
// Half-layout map: (nx/2 + 1) x ny floats, one per half-spectrum element.
// The summing operations store the value of element i at (i + n/2) mod n,
// n = (nx/2 + 1) * ny (flattened centre swap): for even ny whole rows shift
// by ny/2 and the zero row frequency sits in row ny/2.
// Full layout: nx x ny floats; column x holds kx = x - (nx/2 - 1). Columns
// x >= nx/2 - 1 are half-layout columns x - (nx/2 - 1); columns to their
// left are the point mirror, half column (nx/2 - 1) - x of row (ny - y) mod ny.
// For odd nx the last column (kx = nx/2 + 1, not stored) holds the frequency
// kx - nx, mirrored likewise; every read stays inside the half map.
//
// Tiles of an NX x NY image: tx x ty windows at a step of `step` pixels,
// (NX - tx)/step + 1 per row of tiles and (NY - ty)/step + 1 rows of tiles,
// taken row of tiles by row of tiles. A tile larger than the image gives no
// tiles (the sum stays 0); a step below 1 ends the program.
//
// Every host function takes device arrays (except the weights w, a host
// array of nz floats), input first and output second, never modifies its
// input, creates and destroys its own plan and scratch memory, and returns
// after the device has finished. The "ave" sums do not divide by the count.
#pragma once

#include "platform/gpu.h"

// ---------------------------------------------------------------------------
// Element kernels, one thread per element i < n.
// |in|, re^2 + im^2, logf(|in|) and logf(|in| + 1):
__global__ void cuda_complex_mod(float2* in, float* out, int n);
__global__ void cuda_complex_mod_square(float2* in, float* out, int n);
__global__ void cuda_complex_logmod(float2* in, float* out, int n);
__global__ void cuda_complex_logmod_forced_positive(float2* in, float* out, int n);
// The same values stored at the centre-swapped index (i + n/2) mod n.
__global__ void cuda_complex_mod_center_swap(float2* in, float* out, int n);
__global__ void cuda_complex_mod_addto_center_swap(float2* in, float* out, int n);
// out[j] = fmaf(w, |in[i]|, out[j]).
__global__ void cuda_complex_mod_weighted_addto_center_swap(float2* in, float* out, int n, float w);
__global__ void cuda_complex_logmod_center_swap(float2* in, float* out, int n);

// 2D kernels, 16 x 16 blocks over w x h (nx x ny for the layout kernels).
// Whole rows shifted circularly by h/2.
__global__ void cuda_float_center_swap(float* in, float* out, int w, int h);
// Layout conversions, output first; half -> full -> half is the identity.
__global__ void cuda_2d_fft_amp_half2full(float* full, float* half, int nx, int ny);
__global__ void cuda_2d_fft_amp_full2half(float* half, float* full, int nx, int ny);

// ---------------------------------------------------------------------------
// Stacks of nz slices of nx x ny.
// Per slice logf(|F|) in the half layout without centre swap; slice k of the
// output at k * (nx/2 + 1) * ny.
void hcuda_2ds_fft_r2c_logmod(float* in, float* out, int nx, int ny, int nz);
// Sum of |F_k| (times w[k] in the weighted forms), centre-swapped.
void hcuda_2ds_fft_r2c_amp_ave(float* in, float* out, int nx, int ny, int nz);
void hcuda_2ds_fft_r2c_amp_weighted_ave(float* in, float* out, int nx, int ny, int nz, float* w);
// The sums followed by logf or sqrtf of every value.
void hcuda_2ds_fft_r2c_amp_ave_log(float* in, float* out, int nx, int ny, int nz);
void hcuda_2ds_fft_r2c_amp_weighted_ave_log(float* in, float* out, int nx, int ny, int nz,
                                            float* w);
void hcuda_2ds_fft_r2c_amp_ave_sqrt(float* in, float* out, int nx, int ny, int nz);
// Log of the sum minus its box mean (window side box) on the full layout.
void hcuda_2ds_fft_r2c_amp_ave_log_sub_bg(float* in, float* out, int nx, int ny, int nz, int box);
// Log of the weighted sum minus its box mean taken on the half layout itself
// (window clipped at column 0).
void hcuda_2ds_fft_r2c_amp_weighted_ave_log_sub_bg(float* in, float* out, int nx, int ny, int nz,
                                                   int box, float* w);

// ---------------------------------------------------------------------------
// Tiles of one NX x NY image; maps of (tx/2 + 1) x ty.
// Sum of the tiles' |F|, centre-swapped; box is not used.
void hcuda_2d_gridfft_r2c_amp_ave(float* in, float* out, int NX, int NY, int tx, int ty, int step,
                                  int box);
// Log of the tile sum minus its box mean on the full layout (tx x ty).
void hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg(float* in, float* out, int NX, int NY, int tx, int ty,
                                             int step, int box);
// logsum receives the log of the tile sum; out the same minus its background.
void hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg2(float* in, float* out, float* logsum, int NX, int NY,
                                              int tx, int ty, int step, int box);

// ---------------------------------------------------------------------------
// In place: logf of the half-layout map, then its background subtraction on
// the full layout.
void hcuda_2d_half_fft_amp_log_sub_bg_inplace(float* d, int nx, int ny, int box);
// In place on a plain nx x ny image: d = logf(d) - box mean of logf(d).
void hcuda_2d_log_sub_bg_inplace(float* d, int nx, int ny, int box);
