// Rectangular windows between a small image (w x h) and a large one
// (NX x NY): pastes, cut-outs, tiling into a stack; mirror padding to twice
// the size and its crop; flips, transpose, fills and copies of device images.
// Offsets may be negative. Device launchers use 16 x 16 blocks and wait for
// the device before returning.
#pragma once

#include "platform/gpu.h"

// Window offsets when pasting many windows.
struct hint2 {
    int x, y;
};

// --- Pasting: the large image is the output; pixels outside the window keep
// their values.

// Paste at ((NX - w)/2, (NY - h)/2). Returns 0, or -1 with a warning and
// nothing written when the small image does not fit (w > NX or h > NY).
__global__ void cuda_x2d_cp_small_to_large_center(float* large, const float* small, int NX,
                                                  int NY, int w, int h);
int hcuda_x2d_cp_small_to_large_center(float* large, const float* small, int NX, int NY, int w,
                                       int h);

// Paste at (ox, oy); pixels whose destination is outside the large image are skipped.
__global__ void cuda_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int w,
                                           int h, int ox, int oy);
void hcuda_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int w, int h,
                                 int ox, int oy);
void cpu_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int w, int h,
                               int ox, int oy);
// Window k (at k*w*h) pasted at offsets[k], k = 0 .. n-1.
void cpu_x2d_cp_smalls_to_large(float* large, const float* smalls, int NX, int NY, int w, int h,
                                int n, const hint2* offsets);

// --- Cutting out: the window is the output, 0 where it lies outside the large image.
void cpu_x2d_extract_small_from_large(float* small, int w, int h, const float* large, int NX,
                                      int NY, int ox, int oy);
void cpu_x2d_extract_smalls_from_large(float* smalls, int w, int h, int n, const float* large,
                                       int NX, int NY, const int2* offsets);

// --- Tiling: box x box tiles with corners (gx*step, gy*step), tile
// gy*(mx + 1) + gx at its index times box*box in the stack. A box larger than
// nx or ny is set to min(nx, ny) with a warning; `box` returns the size used.
// A step below 1 ends the program with the function's fatal line.
// Number of tiles for the box size that would be used (box updated, silently).
int autogrids_tile_count(int nx, int ny, int& box, int step);
int host_2d_read_ptcls_to_2ds_from_autogrids(const float* image, int nx, int ny, float* stack,
                                             int& box, int step);
int hcuda_2d_read_ptcls_to_2ds_from_autogrids(const float* image, int nx, int ny, float* stack,
                                              int& box, int step);

// --- Padding: nx x ny input to 2nx x 2ny, mirrored into the three other quarters.
__global__ void cuda_2d_mirror_pad(float* padded, const float* in, int nx, int ny);
void hcuda_2d_mirror_pad(float* padded, const float* in, int nx, int ny);
float* d_get_2d_mirror_pad(const float* in, int nx, int ny);
// Crop: the top-left nx x ny of a 2nx-wide padded image.
__global__ void cuda_2d_mirror_pad_inv(float* out, const float* padded, int nx, int ny);
void hcuda_2d_mirror_pad_inv(float* out, const float* padded, int nx, int ny);
float* d_get_2d_mirror_pad_inv(const float* padded, int nx, int ny);

// --- Flips and transpose (output first; output and input distinct).
__global__ void cuda_2d_flipx(float* out, const float* in, int nx, int ny);
__global__ void cuda_2d_flipy(float* out, const float* in, int nx, int ny);
// Transpose: out[x*ny + y] = in[y*nx + x]; the output is ny wide, nx tall.
__global__ void cuda_2d_flipxy(float* out, const float* in, int nx, int ny);
void hcuda_2d_flipx(float* out, const float* in, int nx, int ny);
void hcuda_2d_flipy(float* out, const float* in, int nx, int ny);
void hcuda_2d_flipxy(float* out, const float* in, int nx, int ny);

// --- Fills and copies.
__global__ void cuda_2d_empty(float* image, int nx, int ny);
__global__ void cuda_2d_cx_empty(float2* image, int nx, int ny);
__global__ void cuda_2d_memset(float* image, float value, int nx, int ny);
__global__ void cuda_2d_memcpy(float* out, const float* in, int nx, int ny);
void hcuda_2d_empty(float* image, int nx, int ny);
void hcuda_2d_cx_empty(float2* image, int nx, int ny);
void hcuda_2d_memset(float* image, float value, int nx, int ny);
void hcuda_2d_memcpy(float* out, const float* in, int nx, int ny);
