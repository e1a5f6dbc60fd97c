// Sums of products, Pearson coefficients and FFT cross-correlation maps of
// two images of one size.
#include "gpu/process2d_raw_ccf.h"

#include <cmath>
#include <cstdlib>

#include "files/math_utils.h"
#include "gpu/cuda_fft.h"
#include "gpu/cuda_general.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_raw_arith.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

using cvgpu::DeviceBuffer;

__global__ void __launch_bounds__(1024) cuda_x2d_ccc_lineX(float* a, float* b, float* out, int nx,
                                                           int ny)
{
    int r = blockIdx.x * 1024 + threadIdx.x;
    if (r >= ny) return;
    int row = r * nx;
    out[r] = 0.0f;
    for (int x = 0; x < nx; x++) out[r] = fmaf(a[row + x], b[row + x], out[r]);
}

void hcuda_x2d_ccc_lineX(float* a, float* b, float* out, int nx, int ny)
{
    CV_LAUNCH(cuda_x2d_ccc_lineX, cvgpu::line_grid(ny > 0 ? static_cast<size_t>(ny) : 0),
              cvgpu::kLineThreads, 0, a, b, out, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

float hcuda_x2d_ccc(float* a, float* b, int nx, int ny)
{
    size_t rows = ny > 0 ? (size_t)ny : 0;
    DeviceBuffer<float> d_rows(rows);
    hcuda_x2d_ccc_lineX(a, b, d_rows.get(), nx, ny);
    float* h_rows = (float*)malloc(rows ? rows * sizeof(float) : 1);
    if (!h_rows) CV_FATAL("hcuda_x2d_ccc", "host memory allocation failed");
    memcpy_D2H(h_rows, d_rows.get(), rows * sizeof(float));
    double sum = hm_sum(h_rows, rows);
    free(h_rows);
    return (float)sum;
}

float hcuda_x2d_norm_ccc(const float* a, const float* b, int nx, int ny)
{
    int n = nx * ny;
    float ma = hcuda_fast_mean(a, n);
    float mb = hcuda_fast_mean(b, n);
    DeviceBuffer<float> ca(n);
    DeviceBuffer<float> cb(n);
    hcuda_2d_sub(ca.get(), a, nx, ny, ma);
    hcuda_2d_sub(cb.get(), b, nx, ny, mb);
    float c = hcuda_x2d_ccc(ca.get(), cb.get(), nx, ny);
    // The mean-free copies are squared in place and serve as the sums' workspace.
    float qa = hcuda_fast_sumsqr_inplace(ca.get(), n);
    float qb = hcuda_fast_sumsqr_inplace(cb.get(), n);
    return c / sqrtf(qb * qa);
}

float hcuda_x2d_norm_ccc_inplace(float* a, float* b, int nx, int ny)
{
    int n = nx * ny;
    float ma = hcuda_fast_mean(a, n);
    float mb = hcuda_fast_mean(b, n);
    hcuda_2d_sub_inplace(a, nx, ny, ma);
    hcuda_2d_sub_inplace(b, nx, ny, mb);
    float c = hcuda_x2d_ccc(a, b, nx, ny);
    float qa = hcuda_fast_sumsqr_inplace(a, n);
    float qb = hcuda_fast_sumsqr_inplace(b, n);
    return c / sqrtf(qb * qa);
}

float gpu_x2d_ccc(const float* a, const float* b, int nx, int ny)
{
    size_t n = (size_t)(nx * ny);
    DeviceBuffer<float> da(n);
    DeviceBuffer<float> db(n);
    memcpy_H2D(da.get(), a, n * sizeof(float));
    memcpy_H2D(db.get(), b, n * sizeof(float));
    return hcuda_x2d_ccc(da.get(), db.get(), nx, ny);
}

float gpu_x2d_norm_ccc(const float* a, const float* b, int nx, int ny)
{
    size_t n = (size_t)(nx * ny);
    DeviceBuffer<float> da(n);
    DeviceBuffer<float> db(n);
    memcpy_H2D(da.get(), a, n * sizeof(float));
    memcpy_H2D(db.get(), b, n * sizeof(float));
    return hcuda_x2d_norm_ccc_inplace(da.get(), db.get(), nx, ny);
}

int hcuda_x2d_ccf(float* a, float* b, float* out, int nx, int ny)
{
    int n = nx * ny;
    int fw = nx / 2 + 1;
    DeviceBuffer<float2> fa((size_t)(fw * ny));
    DeviceBuffer<float2> fb((size_t)(fw * ny));
    cufftHandle plan_a, plan_b, plan_inverse;
    CV_CHECK(cufftPlan2d(&plan_a, ny, nx, CUFFT_R2C));
    CV_CHECK(cufftPlan2d(&plan_b, ny, nx, CUFFT_R2C));
    CV_CHECK(cufftPlan2d(&plan_inverse, ny, nx, CUFFT_C2R));

    CV_CHECK(cufftExecR2C(plan_a, a, reinterpret_cast<cufftComplex*>(fa.get())));
    CV_CHECK(cufftExecR2C(plan_b, b, reinterpret_cast<cufftComplex*>(fb.get())));
    float qa = hcuda_fast_sumsqr(a, n);
    float qb = hcuda_fast_sumsqr(b, n);
    // The unnormalised inverse transform multiplies by N; divide it out here
    // together with the energies of the two images.
    float s = sqrtf(qb * qa) * (float)n;
    hcuda_cx2d_multconj_norm_inplace(fa.get(), fb.get(), fw, ny, s);
    CV_CHECK(cufftExecC2R(plan_inverse, reinterpret_cast<cufftComplex*>(fa.get()), out));
    hcuda_2d_swap_ccf_inplace(out, nx, ny);

    CV_CHECK(cufftDestroy(plan_a));
    CV_CHECK(cufftDestroy(plan_b));
    CV_CHECK(cufftDestroy(plan_inverse));
    return 0;
}

int gpu_x2d_ccf(const float* a, const float* b, float* out, int nx, int ny)
{
    int n = nx * ny;
    size_t bytes = (size_t)n * sizeof(float);
    DeviceBuffer<float> da(n);
    DeviceBuffer<float> db(n);
    DeviceBuffer<float> dout(n);
    memcpy_H2D(da.get(), a, bytes);
    memcpy_H2D(db.get(), b, bytes);
    hcuda_2d_sub_inplace(da.get(), nx, ny, hcuda_fast_mean(da.get(), n));
    hcuda_2d_sub_inplace(db.get(), nx, ny, hcuda_fast_mean(db.get(), n));
    hcuda_x2d_ccf(da.get(), db.get(), dout.get(), nx, ny);
    memcpy_D2H(out, dout.get(), bytes);
    return 0;
}

__device__ double dev_correlation_all_ave(const float* a, const float* b, uint64_t n)
{
    return correlation_of_products(a, b, n);
}
