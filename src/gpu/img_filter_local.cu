// Local average and local sigma over a soft disc by FFT correlation, mirror-
// padded and circular; background subtraction; box-window kernels.
#include "gpu/img_filter_local.h"

#include <algorithm>
#include <cstddef>

#include "gpu/cuda_fft.h"
#include "gpu/cuda_general.h"
#include "gpu/img_filter_disc.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_raw_arith.h"
#include "gpu/process2d_raw_windows.h"
#include "platform/device_buffer.h"

namespace {

size_t pixels_of(int nx, int ny) { return static_cast<size_t>(nx) * static_cast<size_t>(ny); }

size_t half_spectrum_size(int W, int H)
{
    return static_cast<size_t>(W / 2 + 1) * static_cast<size_t>(H);
}

// The soft disc of radius R and edge w in the W x H frame P; the sum of its
// weights.
float disc_into_frame(float* P, int W, int H, float R, float w)
{
    hcuda_2d_generate_rmask_soft(P, W, H, R, w);
    return hcuda_fast_sum(P, pixels_of(W, H));
}

// The working frame of mirror-padded local averages of one nx x ny image
// size and one disc: the disc's spectrum and weight sum, the plans, and one
// W x H work image with its spectrum. The work image holds the disc, then the
// padded image, then the correlation: each is consumed before the next is
// written. Several averages with the same disc (the two of a local sigma)
// share one frame.
struct DiscFrame {
    int nx, ny, W, H;
    cvgpu::DeviceBuffer<float> P;    // work image
    cvgpu::DeviceBuffer<float2> FP;  // half spectrum of the work image
    cvgpu::DeviceBuffer<float2> FM;  // half spectrum of the disc
    float S;                         // sum of the disc's weights over the W x H frame
    Fft_Plan r2c, c2r;               // made once the sum's scratch is released

    DiscFrame(int nx_, int ny_, float R, float w)
        : nx(nx_), ny(ny_), W(2 * nx_), H(2 * ny_), P(pixels_of(W, H)),
          FP(half_spectrum_size(W, H)), FM(half_spectrum_size(W, H)),
          S(disc_into_frame(P.get(), W, H, R, w)), r2c(W, H, CUFFT_R2C), c2r(W, H, CUFFT_C2R)
    {
        CV_CHECK(cufftExecR2C(r2c.get(), P.get(), FM.get()));
        CV_CHECK(cudaDeviceSynchronize());
    }
    DiscFrame(const DiscFrame&) = delete;
    DiscFrame& operator=(const DiscFrame&) = delete;
};

// out = mirror-padded local average of in. The input is consumed by the
// padding before out is written, so out may equal in.
void local_average(const DiscFrame& f, float* out, const float* in)
{
    hcuda_2d_mirror_pad(f.P.get(), in, f.nx, f.ny);
    CV_CHECK(cufftExecR2C(f.r2c.get(), f.P.get(), f.FP.get()));
    hcuda_cx2d_multconj_norm_inplace(f.FP.get(), f.FM.get(), f.W / 2 + 1, f.H,
                                     static_cast<float>(f.W * f.H));
    CV_CHECK(cufftExecC2R(f.c2r.get(), f.FP.get(), f.P.get()));
    CV_CHECK(cudaDeviceSynchronize());
    // Zero shift moves to (nx, ny); dividing by S normalises the weights.
    hcuda_2d_swap_norm_ccf_inplace(f.P.get(), f.W, f.H, f.S);
    hcuda_2d_mirror_pad_inv(out, f.P.get(), f.nx, f.ny);
}

// Host image through a device operation of the form op(out, in, nx, ny, R, w).
void on_host(float* out, const float* in, int nx, int ny, float R, float w,
             void (*op)(float*, const float*, int, int, float, float))
{
    if (nx <= 0 || ny <= 0) return;
    size_t n = pixels_of(nx, ny);
    cvgpu::DeviceBuffer<float> din(n);
    cvgpu::DeviceBuffer<float> dout(n);
    memcpy_H2D(din.get(), in, n * sizeof(float));
    op(dout.get(), din.get(), nx, ny, R, w);
    memcpy_D2H(out, dout.get(), n * sizeof(float));
}

}  // namespace

void hcuda_2d_bg_mpad(float* out, const float* in, int nx, int ny, float R, float w)
{
    if (nx <= 0 || ny <= 0) return;
    DiscFrame f(nx, ny, R, w);
    local_average(f, out, in);
}

void hcuda_2d_bg_mpad_inplace(float* d, int nx, int ny, float R, float w)
{
    hcuda_2d_bg_mpad(d, d, nx, ny, R, w);
}

void hcuda_2d_local_ave_softR_mpad(float* out, const float* in, int nx, int ny, float R, float w)
{
    hcuda_2d_bg_mpad(out, in, nx, ny, R, w);
}

// The disc frame (work image, two spectra, the sum over the disc or the two
// plans) and the scratch image.
size_t hcuda_local_sigma_mpad_device_bytes(int nx, int ny)
{
    if (nx <= 0 || ny <= 0) return 0;
    const int W = 2 * nx, H = 2 * ny;
    const size_t frame = cvgpu::device_buffer_bytes<float>(pixels_of(W, H)) +
                         2 * cvgpu::device_buffer_bytes<float2>(half_spectrum_size(W, H));
    const size_t plans = fft_plan_device_bytes(W, H, CUFFT_R2C) + fft_plan_device_bytes(W, H, CUFFT_C2R);
    const size_t sum = hcuda_sum_device_bytes(pixels_of(W, H));
    return frame + std::max(sum, plans + cvgpu::device_buffer_bytes<float>(pixels_of(nx, ny)));
}

// sigma = sqrtf(A[I^2] - A[I]^2); both averages share the disc's spectrum.
void hcuda_2d_local_sigma_softR_mpad(float* out, const float* in, int nx, int ny, float R,
                                     float w)
{
    if (nx <= 0 || ny <= 0) return;
    DiscFrame f(nx, ny, R, w);
    cvgpu::DeviceBuffer<float> T(pixels_of(nx, ny));
    local_average(f, T.get(), in);
    hcuda_2d_sqr_inplace(T.get(), nx, ny);
    hcuda_2d_sqr(out, in, nx, ny);
    local_average(f, out, out);
    hcuda_x2d_sub_inplace(out, T.get(), nx, ny);
    hcuda_2d_sqrt_inplace(out, nx, ny);
}

void hcuda_2d_bg_reduce_mpad_inplace(float* d, int nx, int ny, float R, float w)
{
    if (nx <= 0 || ny <= 0) return;
    cvgpu::DeviceBuffer<float> T(pixels_of(nx, ny));
    hcuda_2d_bg_mpad(T.get(), d, nx, ny, R, w);
    hcuda_x2d_sub_inplace(d, T.get(), nx, ny);
}

void hcuda_2d_bg(float* out, const float* in, int nx, int ny, float R, float w)
{
    if (nx <= 0 || ny <= 0) return;
    size_t n = pixels_of(nx, ny);
    cvgpu::DeviceBuffer<float> M(n);
    cvgpu::DeviceBuffer<float2> FI(half_spectrum_size(nx, ny));
    cvgpu::DeviceBuffer<float2> FM(half_spectrum_size(nx, ny));
    hcuda_2d_generate_rmask_soft(M.get(), nx, ny, R, w);
    float S = hcuda_fast_sum(M.get(), n);
    Fft_Plan r2c(nx, ny, CUFFT_R2C);
    Fft_Plan c2r(nx, ny, CUFFT_C2R);
    // An out-of-place forward transform leaves its input as it was.
    CV_CHECK(cufftExecR2C(r2c.get(), const_cast<float*>(in), FI.get()));
    CV_CHECK(cufftExecR2C(r2c.get(), M.get(), FM.get()));
    hcuda_cx2d_multconj_norm_inplace(FI.get(), FM.get(), nx / 2 + 1, ny,
                                     static_cast<float>(nx * ny));
    CV_CHECK(cufftExecC2R(c2r.get(), FI.get(), out));
    CV_CHECK(cudaDeviceSynchronize());
    hcuda_2d_swap_ccf_inplace(out, nx, ny);
    hcuda_2d_divide_inplace(out, nx, ny, S);
}

void hcuda_2d_bg_reduce_inplace(float* d, int nx, int ny, float R, float w)
{
    if (nx <= 0 || ny <= 0) return;
    cvgpu::DeviceBuffer<float> T(pixels_of(nx, ny));
    hcuda_2d_bg(T.get(), d, nx, ny, R, w);
    hcuda_x2d_subtract_inplace(d, T.get(), nx, ny);
}

void gpu_2d_bg_mpad(float* out, const float* in, int nx, int ny, float R, float w)
{
    on_host(out, in, nx, ny, R, w, hcuda_2d_bg_mpad);
}

void gpu_2d_local_ave_softR_mpad(float* out, const float* in, int nx, int ny, float R, float w)
{
    on_host(out, in, nx, ny, R, w, hcuda_2d_local_ave_softR_mpad);
}

void gpu_2d_local_sigma_softR_mpad(float* out, const float* in, int nx, int ny, float R, float w)
{
    on_host(out, in, nx, ny, R, w, hcuda_2d_local_sigma_softR_mpad);
}

// ---------------------------------------------------------------------------
// Box windows.

namespace {

__device__ inline void box_window(int x, int y, int nx, int ny, int bx, int by, int& x0, int& x1,
                                  int& y0, int& y1)
{
    x0 = x - bx / 2 > 0 ? x - bx / 2 : 0;
    x1 = x + bx / 2 < nx ? x + bx / 2 : nx;
    y0 = y - by / 2 > 0 ? y - by / 2 : 0;
    y1 = y + by / 2 < ny ? y + by / 2 : ny;
}

}  // namespace

__global__ void cuda_2d_convolution_by_box(const float* in, float* out, int nx, int ny, int bx,
                                           int by)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < 0 || x >= nx || y < 0 || y >= ny) return;
    int x0, x1, y0, y1;
    box_window(x, y, nx, ny, bx, by, x0, x1, y0, y1);
    float sum = 0.0f;
    for (int v = y0; v < y1; ++v)
        for (int u = x0; u < x1; ++u) sum += in[v * nx + u];
    out[y * nx + x] = sum / static_cast<float>((x1 - x0) * (y1 - y0));
}

__global__ void cuda_2d_std_by_box(const float* in, float* out, int nx, int ny, int bx, int by)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < 0 || x >= nx || y < 0 || y >= ny) return;
    int x0, x1, y0, y1;
    box_window(x, y, nx, ny, bx, by, x0, x1, y0, y1);
    float count = static_cast<float>((x1 - x0) * (y1 - y0));
    float sum = 0.0f;
    for (int v = y0; v < y1; ++v)
        for (int u = x0; u < x1; ++u) sum += in[v * nx + u];
    float m = sum / count;
    float sq = 0.0f;
    for (int v = y0; v < y1; ++v)
        for (int u = x0; u < x1; ++u) {
            float d = in[v * nx + u] - m;
            sq += d * d;
        }
    out[y * nx + x] = sqrtf(sq) / count;
}
