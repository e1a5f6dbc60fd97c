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
#include "platform/report.h"

namespace {

// Device buffer of n elements of T; the caller frees it with cudaFree.
template <class T>
T* device_alloc(size_t n)
{
    T* p = nullptr;
    cudaMalloc(&p, sizeof(T) * n);
    return p;
}

}  // namespace

__global__ void cuda_x2d_ccc_lineX(float* a, float* b, float* out, int nx, int ny)
{
    int r = blockIdx.x * 1024 + threadIdx.x;
    if (r >= ny) return;
    int row = r * nx;
    out[r] = 0.0f;
    for (int x = 0; x < nx; x++) out[r] = fmaf(a[row + x], b[row + x], out[r]);
}

void hcuda_x2d_ccc_lineX(float* a, float* b, float* out, int nx, int ny)
{
    CV_LAUNCH(cuda_x2d_ccc_lineX, dim3((ny + 1023) / 1024, 1, 1), dim3(1024, 1, 1), 0, a, b, out,
              nx, ny);
    cudaDeviceSynchronize();
}

float hcuda_x2d_ccc(float* a, float* b, int nx, int ny)
{
    size_t rows = ny > 0 ? (size_t)ny : 0;
    float* d_rows = device_alloc<float>(rows);
    hcuda_x2d_ccc_lineX(a, b, d_rows, nx, ny);
    float* h_rows = (float*)malloc(rows ? rows * sizeof(float) : 1);
    if (!h_rows) CV_FATAL("hcuda_x2d_ccc", "host memory allocation failed");
    memcpy_D2H(h_rows, d_rows, rows * sizeof(float));
    double sum = hm_sum(h_rows, rows);
    free(h_rows);
    cudaFree(d_rows);
    return (float)sum;
}

float hcuda_x2d_norm_ccc(const float* a, const float* b, int nx, int ny)
{
    int n = nx * ny;
    float ma = hcuda_fast_mean(a, n);
    float mb = hcuda_fast_mean(b, n);
    float* ca = device_alloc<float>(n);
    float* cb = device_alloc<float>(n);
    hcuda_2d_sub(ca, a, nx, ny, ma);
    hcuda_2d_sub(cb, b, nx, ny, mb);
    float c = hcuda_x2d_ccc(ca, cb, nx, ny);
    // The mean-free copies are squared in place and serve as the sums' workspace.
    float qa = hcuda_fast_sumsqr_inplace(ca, n);
    float qb = hcuda_fast_sumsqr_inplace(cb, n);
    cudaFree(ca);
    cudaFree(cb);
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
    float* da = device_alloc<float>(n);
    float* db = device_alloc<float>(n);
    memcpy_H2D(da, a, n * sizeof(float));
    memcpy_H2D(db, b, n * sizeof(float));
    float c = hcuda_x2d_ccc(da, db, nx, ny);
    cudaFree(da);
    cudaFree(db);
    return c;
}

float gpu_x2d_norm_ccc(const float* a, const float* b, int nx, int ny)
{
    size_t n = (size_t)(nx * ny);
    float* da = device_alloc<float>(n);
    float* db = device_alloc<float>(n);
    memcpy_H2D(da, a, n * sizeof(float));
    memcpy_H2D(db, b, n * sizeof(float));
    float c = hcuda_x2d_norm_ccc_inplace(da, db, nx, ny);
    cudaFree(da);
    cudaFree(db);
    return c;
}

int hcuda_x2d_ccf(float* a, float* b, float* out, int nx, int ny)
{
    int n = nx * ny;
    int fw = nx / 2 + 1;
    float2* fa = device_alloc<float2>((size_t)(fw * ny));
    float2* fb = device_alloc<float2>((size_t)(fw * ny));
    cufftHandle plan_a, plan_b, plan_inverse;
    cufftPlan2d(&plan_a, ny, nx, CUFFT_R2C);
    cufftPlan2d(&plan_b, ny, nx, CUFFT_R2C);
    cufftPlan2d(&plan_inverse, ny, nx, CUFFT_C2R);

    cufftExecR2C(plan_a, a, reinterpret_cast<cufftComplex*>(fa));
    cufftExecR2C(plan_b, b, reinterpret_cast<cufftComplex*>(fb));
    float qa = hcuda_fast_sumsqr(a, n);
    float qb = hcuda_fast_sumsqr(b, n);
    // The unnormalised inverse transform multiplies by N; divide it out here
    // together with the energies of the two images.
    float s = sqrtf(qb * qa) * (float)n;
    hcuda_cx2d_multconj_norm_inplace(fa, fb, fw, ny, s);
    cufftExecC2R(plan_inverse, reinterpret_cast<cufftComplex*>(fa), out);
    hcuda_2d_swap_ccf_inplace(out, nx, ny);

    cufftDestroy(plan_a);
    cufftDestroy(plan_b);
    cufftDestroy(plan_inverse);
    cudaFree(fa);
    cudaFree(fb);
    return 0;
}

int gpu_x2d_ccf(const float* a, const float* b, float* out, int nx, int ny)
{
    int n = nx * ny;
    size_t bytes = (size_t)n * sizeof(float);
    float* da = device_alloc<float>(n);
    float* db = device_alloc<float>(n);
    float* dout = device_alloc<float>(n);
    memcpy_H2D(da, a, bytes);
    memcpy_H2D(db, b, bytes);
    hcuda_2d_sub_inplace(da, nx, ny, hcuda_fast_mean(da, n));
    hcuda_2d_sub_inplace(db, nx, ny, hcuda_fast_mean(db, n));
    hcuda_x2d_ccf(da, db, dout, nx, ny);
    memcpy_D2H(out, dout, bytes);
    cudaFree(da);
    cudaFree(db);
    cudaFree(dout);
    return 0;
}

__device__ double dev_correlation_all_ave(const float* a, const float* b, uint64_t n)
{
    return correlation_of_products(a, b, n);
}
