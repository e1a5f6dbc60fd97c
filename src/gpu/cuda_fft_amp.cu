// Amplitude spectra: element kernels from half spectra to amplitudes, the
// half/full layout conversions, and the stack and tile sums with their
// logarithm, square root and background subtraction.
#include "gpu/cuda_fft_amp.h"

#include <cmath>
#include <cstddef>

#include "files/tiling.h"
#include "gpu/complex_arith.h"
#include "gpu/cuda_general.h"
#include "gpu/img_filter_local.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_raw_arith.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"

namespace {

// The 1D geometry of this unit: n/1024 + 1 blocks of 1024 threads.
using cvgpu::kLineThreads;
inline dim3 blocks_1d(size_t n) { return cvgpu::line_grid_plus_one(n); }

inline size_t half_map_size(int nx, int ny)
{
    return static_cast<size_t>(nx / 2 + 1) * ny;
}

}  // namespace

// ---------------------------------------------------------------------------
// Element kernels.

namespace {

// (i + n/2) mod n without leaving the int range.
__device__ inline int center_swapped_index(int i, int n)
{
    int half = n / 2;
    return i < n - half ? i + half : i - (n - half);
}

}  // namespace

__global__ void __launch_bounds__(1024) cuda_complex_mod(float2* in, float* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = cx_abs(in[i]);
}

__global__ void __launch_bounds__(1024) cuda_complex_mod_square(float2* in, float* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = cx_abs2(in[i]);
}

__global__ void __launch_bounds__(1024) cuda_complex_logmod(float2* in, float* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = logf(cx_abs(in[i]));
}

__global__ void __launch_bounds__(1024) cuda_complex_logmod_forced_positive(float2* in, float* out,
                                                                            int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = logf(cx_abs(in[i]) + 1.0f);
}

__global__ void __launch_bounds__(1024) cuda_complex_mod_center_swap(float2* in, float* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[center_swapped_index(i, n)] = cx_abs(in[i]);
}

__global__ void __launch_bounds__(1024) cuda_complex_mod_addto_center_swap(float2* in, float* out,
                                                                           int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[center_swapped_index(i, n)] += cx_abs(in[i]);
}

__global__ void __launch_bounds__(1024)
cuda_complex_mod_weighted_addto_center_swap(float2* in, float* out, int n, float w)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        int j = center_swapped_index(i, n);
        out[j] = fmaf(w, cx_abs(in[i]), out[j]);
    }
}

__global__ void __launch_bounds__(1024) cuda_complex_logmod_center_swap(float2* in, float* out,
                                                                        int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[center_swapped_index(i, n)] = logf(cx_abs(in[i]));
}

// ---------------------------------------------------------------------------
// 2D kernels.

__global__ void cuda_float_center_swap(float* in, float* out, int w, int h)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < w && y < h) out[((y + h / 2) % h) * w + x] = in[y * w + x];
}

__global__ void cuda_2d_fft_amp_half2full(float* full, float* half, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    int hw = nx / 2 + 1;
    int zero_column = nx / 2 - 1;
    int kx = x - zero_column;
    // For odd nx the last column's kx = nx/2 + 1 is not stored; it is the
    // frequency kx - nx, the point mirror of column nx - kx.
    if (kx > nx / 2) kx -= nx;
    if (kx < 0)
        full[y * nx + x] = half[((ny - y) % ny) * hw - kx];
    else
        full[y * nx + x] = half[y * hw + kx];
}

__global__ void cuda_2d_fft_amp_full2half(float* half, float* full, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x > nx / 2 || y >= ny) return;
    half[y * (nx / 2 + 1) + x] = full[y * nx + x + nx / 2 - 1];
}

// ---------------------------------------------------------------------------
// Building blocks of the host operations.

namespace {

void zero_map(float* d, size_t n)
{
    CV_LAUNCH(cuda_empty_float, blocks_1d(n), kLineThreads, 0, d, n);
}

void log_map(float* d, size_t n, dim3 blocks)
{
    CV_LAUNCH(cuda_logf_inplace, blocks, kLineThreads, 0, d, n);
    CV_CHECK(cudaDeviceSynchronize());
}

// out (zeroed here) += |F| of every slice at the centre-swapped index,
// times w[k] when weights are given. One plan serves every slice.
void stack_amp_sum(float* in, float* out, int nx, int ny, int nz, const float* w)
{
    const size_t image = static_cast<size_t>(nx) * ny;
    const size_t n = half_map_size(nx, ny);
    cvgpu::DeviceBuffer<float> d_image(image);
    cvgpu::DeviceBuffer<float2> d_spectrum(n);
    zero_map(out, n);
    cufftHandle plan;
    CV_CHECK(cufftPlan2d(&plan, ny, nx, CUFFT_R2C));
    for (int k = 0; k < nz; ++k) {
        memcpy_D2D(d_image.get(), in + k * image, image * sizeof(float));
        CV_CHECK(cufftExecR2C(plan, d_image.get(),
                              reinterpret_cast<cufftComplex*>(d_spectrum.get())));
        if (w)
            CV_LAUNCH(cuda_complex_mod_weighted_addto_center_swap, blocks_1d(n), kLineThreads, 0,
                      d_spectrum.get(), out, static_cast<int>(n), w[k]);
        else
            CV_LAUNCH(cuda_complex_mod_addto_center_swap, blocks_1d(n), kLineThreads, 0,
                      d_spectrum.get(), out, static_cast<int>(n));
    }
    CV_CHECK(cudaDeviceSynchronize());
    CV_CHECK(cufftDestroy(plan));
}

// out (zeroed here) += |F| of every tx x ty tile, each copied row by row;
// func names the operation when the step is refused.
void tile_amp_sum(float* in, float* out, int NX, int NY, int tx, int ty, int step,
                  const char* func)
{
    require_tile_step(func, step);
    const size_t tile = static_cast<size_t>(tx) * ty;
    const size_t n = half_map_size(tx, ty);
    const int cx = tiles_along(NX, tx, step);
    const int cy = tiles_along(NY, ty, step);
    cvgpu::DeviceBuffer<float> d_tile(tile);
    cvgpu::DeviceBuffer<float2> d_spectrum(n);
    zero_map(out, n);
    cufftHandle plan;
    CV_CHECK(cufftPlan2d(&plan, ty, tx, CUFFT_R2C));
    for (int j = 0; j < cy; ++j) {
        for (int i = 0; i < cx; ++i) {
            for (int r = 0; r < ty; ++r) {
                const size_t src =
                    static_cast<size_t>(j * step + r) * NX + static_cast<size_t>(i) * step;
                memcpy_D2D(d_tile.get() + static_cast<size_t>(r) * tx, in + src,
                           tx * sizeof(float));
            }
            CV_CHECK(cufftExecR2C(plan, d_tile.get(),
                                  reinterpret_cast<cufftComplex*>(d_spectrum.get())));
            CV_LAUNCH(cuda_complex_mod_addto_center_swap, blocks_1d(n), kLineThreads, 0,
                      d_spectrum.get(), out, static_cast<int>(n));
        }
    }
    CV_CHECK(cudaDeviceSynchronize());
    CV_CHECK(cufftDestroy(plan));
}

// Background subtraction on the full layout: the half map is mirrored out
// to nx x ny, its box mean subtracted there, and the right part written
// back, so windows near kx = 0 see the mirrored values instead of an edge.
void sub_bg_full_layout(float* half, int nx, int ny, int box)
{
    const size_t full = static_cast<size_t>(nx) * ny;
    cvgpu::DeviceBuffer<float> d_full(full);
    cvgpu::DeviceBuffer<float> d_mean(full);
    const dim3 blocks = cvgpu::tiles_covering(nx, ny);
    const dim3 threads = cvgpu::tile_block();
    CV_LAUNCH(cuda_2d_fft_amp_half2full, blocks, threads, 0, d_full.get(), half, nx, ny);
    CV_LAUNCH(cuda_2d_convolution_by_box, blocks, threads, 0, d_full.get(), d_mean.get(), nx, ny,
              box, box);
    CV_LAUNCH(cuda_x2d_sub_inplace, blocks, threads, 0, d_full.get(), d_mean.get(), nx, ny);
    CV_LAUNCH(cuda_2d_fft_amp_full2half, blocks, threads, 0, half, d_full.get(), nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

// d = d - box mean of d over a plain w x h map (window clipped at every edge).
void sub_box_mean(float* d, int w, int h, int box)
{
    cvgpu::DeviceBuffer<float> d_mean(static_cast<size_t>(w) * h);
    const dim3 blocks = cvgpu::tiles_covering(w, h);
    const dim3 threads = cvgpu::tile_block();
    CV_LAUNCH(cuda_2d_convolution_by_box, blocks, threads, 0, d, d_mean.get(), w, h, box, box);
    CV_LAUNCH(cuda_x2d_subtract_inplace, blocks, threads, 0, d, d_mean.get(), w, h);
    CV_CHECK(cudaDeviceSynchronize());
}

}  // namespace

// ---------------------------------------------------------------------------
// Stacks.

void hcuda_2ds_fft_r2c_logmod(float* in, float* out, int nx, int ny, int nz)
{
    const size_t image = static_cast<size_t>(nx) * ny;
    const size_t n = half_map_size(nx, ny);
    cvgpu::DeviceBuffer<float> d_image(image);
    cvgpu::DeviceBuffer<float2> d_spectrum(n);
    cvgpu::DeviceBuffer<float> d_log(n);
    cufftHandle plan;
    CV_CHECK(cufftPlan2d(&plan, ny, nx, CUFFT_R2C));
    for (int k = 0; k < nz; ++k) {
        memcpy_D2D(d_image.get(), in + k * image, image * sizeof(float));
        CV_CHECK(cufftExecR2C(plan, d_image.get(),
                              reinterpret_cast<cufftComplex*>(d_spectrum.get())));
        CV_LAUNCH(cuda_complex_logmod, blocks_1d(n), kLineThreads, 0, d_spectrum.get(),
                  d_log.get(), static_cast<int>(n));
        memcpy_D2D(out + k * n, d_log.get(), n * sizeof(float));
    }
    CV_CHECK(cudaDeviceSynchronize());
    CV_CHECK(cufftDestroy(plan));
}

void hcuda_2ds_fft_r2c_amp_ave(float* in, float* out, int nx, int ny, int nz)
{
    stack_amp_sum(in, out, nx, ny, nz, nullptr);
}

void hcuda_2ds_fft_r2c_amp_weighted_ave(float* in, float* out, int nx, int ny, int nz, float* w)
{
    stack_amp_sum(in, out, nx, ny, nz, w);
}

void hcuda_2ds_fft_r2c_amp_ave_log(float* in, float* out, int nx, int ny, int nz)
{
    stack_amp_sum(in, out, nx, ny, nz, nullptr);
    const size_t n = half_map_size(nx, ny);
    log_map(out, n, blocks_1d(n));
}

void hcuda_2ds_fft_r2c_amp_weighted_ave_log(float* in, float* out, int nx, int ny, int nz, float* w)
{
    stack_amp_sum(in, out, nx, ny, nz, w);
    const size_t n = half_map_size(nx, ny);
    log_map(out, n, blocks_1d(n));
}

void hcuda_2ds_fft_r2c_amp_ave_sqrt(float* in, float* out, int nx, int ny, int nz)
{
    stack_amp_sum(in, out, nx, ny, nz, nullptr);
    const size_t n = half_map_size(nx, ny);
    CV_LAUNCH(cuda_sqrtf_inplace, blocks_1d(n), kLineThreads, 0, out, n);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_2ds_fft_r2c_amp_ave_log_sub_bg(float* in, float* out, int nx, int ny, int nz, int box)
{
    stack_amp_sum(in, out, nx, ny, nz, nullptr);
    const size_t n = half_map_size(nx, ny);
    log_map(out, n, blocks_1d(n));
    sub_bg_full_layout(out, nx, ny, box);
}

void hcuda_2ds_fft_r2c_amp_weighted_ave_log_sub_bg(float* in, float* out, int nx, int ny, int nz,
                                                   int box, float* w)
{
    stack_amp_sum(in, out, nx, ny, nz, w);
    const size_t n = half_map_size(nx, ny);
    log_map(out, n, blocks_1d(n));
    sub_box_mean(out, nx / 2 + 1, ny, box);
}

// ---------------------------------------------------------------------------
// Tiles.

void hcuda_2d_gridfft_r2c_amp_ave(float* in, float* out, int NX, int NY, int tx, int ty, int step,
                                  int /*box*/)
{
    tile_amp_sum(in, out, NX, NY, tx, ty, step, "hcuda_2d_gridfft_r2c_amp_ave");
}

void hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg(float* in, float* out, int NX, int NY, int tx, int ty,
                                             int step, int box)
{
    tile_amp_sum(in, out, NX, NY, tx, ty, step, "hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg");
    const size_t n = half_map_size(tx, ty);
    log_map(out, n, blocks_1d(n));
    sub_bg_full_layout(out, tx, ty, box);
}

void hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg2(float* in, float* out, float* logsum, int NX, int NY,
                                              int tx, int ty, int step, int box)
{
    tile_amp_sum(in, logsum, NX, NY, tx, ty, step, "hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg2");
    const size_t n = half_map_size(tx, ty);
    log_map(logsum, n, blocks_1d(n));
    memcpy_D2D(out, logsum, n * sizeof(float));
    sub_bg_full_layout(out, tx, ty, box);
}

// ---------------------------------------------------------------------------
// Maps in place.

void hcuda_2d_half_fft_amp_log_sub_bg_inplace(float* d, int nx, int ny, int box)
{
    const size_t n = half_map_size(nx, ny);
    log_map(d, n, cvgpu::line_grid(n));
    sub_bg_full_layout(d, nx, ny, box);
}

void hcuda_2d_log_sub_bg_inplace(float* d, int nx, int ny, int box)
{
    const size_t n = static_cast<size_t>(nx) * ny;
    log_map(d, n, blocks_1d(n));
    sub_box_mean(d, nx, ny, box);
}
