// 2D FFT wrappers, spectral divisions, the correlation product and the
// quadrant swaps that centre a circular correlation map.
#include "gpu/cuda_fft.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr unsigned kTile = 16;

inline dim3 tiles_over(int w, int h)
{
    if (w <= 0 || h <= 0) return dim3(0, 0);
    return dim3((static_cast<unsigned>(w) + kTile - 1) / kTile,
                (static_cast<unsigned>(h) + kTile - 1) / kTile);
}

inline size_t half_spectrum_size(int nx, int ny) { return static_cast<size_t>(nx / 2 + 1) * ny; }

// Divisor of the host-memory forms: sqrtf of the 32-bit product nx * ny.
inline float host_form_divisor(int nx, int ny) { return sqrtf(static_cast<float>(nx * ny)); }

// A host-memory form run on the device: n_in elements of in are copied to a
// fresh device buffer, transform(d_in, d_out) fills a fresh device buffer of
// n_out elements, which is copied to out.
template <class In, class Out, class Transform>
void through_device(const In* in, size_t n_in, Out* out, size_t n_out, Transform transform)
{
    In* d_in = nullptr;
    Out* d_out = nullptr;
    cudaMalloc(&d_in, n_in * sizeof(In));
    cudaMalloc(&d_out, n_out * sizeof(Out));
    cudaMemcpy(d_in, in, n_in * sizeof(In), cudaMemcpyHostToDevice);
    transform(d_in, d_out);
    cudaMemcpy(out, d_out, n_out * sizeof(Out), cudaMemcpyDeviceToHost);
    cudaFree(d_in);
    cudaFree(d_out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Transform wrappers.
void hcuda_2d_fft_r2c(float* in, float2* out, int nx, int ny)
{
    cufftHandle plan;
    cufftPlan2d(&plan, ny, nx, CUFFT_R2C);
    cufftExecR2C(plan, in, reinterpret_cast<cufftComplex*>(out));
    cufftDestroy(plan);
}

void hcuda_2d_fft_c2r(float2* in, float* out, int nx, int ny)
{
    cufftHandle plan;
    cufftPlan2d(&plan, ny, nx, CUFFT_C2R);
    cufftExecC2R(plan, reinterpret_cast<cufftComplex*>(in), out);
    cufftDestroy(plan);
}

void hcuda_2ds_fft_r2c(float* in, float2* out, int nx, int ny, int nz)
{
    cufftHandle plan;
    cufftPlan2d(&plan, ny, nx, CUFFT_R2C);
    size_t image = static_cast<size_t>(nx) * ny;
    size_t half = half_spectrum_size(nx, ny);
    for (int k = 0; k < nz; ++k)
        cufftExecR2C(plan, in + k * image, reinterpret_cast<cufftComplex*>(out + k * half));
    cufftDestroy(plan);
}

void gpu_2d_fft_r2c(float* in, float2* out, int nx, int ny)
{
    size_t image = static_cast<size_t>(nx) * ny;
    through_device(in, image, out, half_spectrum_size(nx, ny), [&](float* d_in, float2* d_out) {
        hcuda_2d_fft_r2c(d_in, d_out, nx, ny);
        hcuda_complex2d_norm_inplace(d_out, nx / 2 + 1, ny, host_form_divisor(nx, ny));
    });
}

void gpu_2d_fft_c2r(float2* in, float* out, int nx, int ny)
{
    size_t image = static_cast<size_t>(nx) * ny;
    through_device(in, half_spectrum_size(nx, ny), out, image, [&](float2* d_in, float* d_out) {
        hcuda_2d_fft_c2r(d_in, d_out, nx, ny);
        hcuda_float2d_norm_inplace(d_out, nx, ny, host_form_divisor(nx, ny));
    });
}

void gpu_2ds_fft_r2c(float* in, float2* out, int nx, int ny, int nz)
{
    size_t image = static_cast<size_t>(nx) * ny;
    size_t half = half_spectrum_size(nx, ny);
    float* d_in = nullptr;
    float2* d_out = nullptr;
    cudaMalloc(&d_in, image * sizeof(float));
    cudaMalloc(&d_out, half * sizeof(float2));
    cufftHandle plan;
    cufftPlan2d(&plan, ny, nx, CUFFT_R2C);
    for (int k = 0; k < nz; ++k) {
        cudaMemcpy(d_in, in + k * image, image * sizeof(float), cudaMemcpyHostToDevice);
        cufftExecR2C(plan, d_in, reinterpret_cast<cufftComplex*>(d_out));
        hcuda_complex2d_norm_inplace(d_out, nx / 2 + 1, ny, host_form_divisor(nx, ny));
        cudaMemcpy(out + k * half, d_out, half * sizeof(float2), cudaMemcpyDeviceToHost);
    }
    cudaFree(d_in);
    cudaFree(d_out);
    cufftDestroy(plan);
    printf(".");
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Element-wise kernels over w x h, one thread per element.

namespace {

// Row-major index i of this thread's element of a w x h array (2D launch);
// false for the threads past its edges.
__device__ __forceinline__ bool thread_element(int w, int h, size_t& i)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (!(x < w && y < h)) return false;
    i = static_cast<size_t>(y) * w + x;
    return true;
}

// Both parts of v divided by s.
__device__ __forceinline__ float2 divided(float2 v, float s)
{
    return make_float2(v.x / s, v.y / s);
}

}  // namespace

__global__ void cuda_complex2d_norm_inplace(float2* d, int w, int h, float s)
{
    size_t i;
    if (thread_element(w, h, i)) d[i] = divided(d[i], s);
}

__global__ void cuda_float2d_norm_inplace(float* d, int nx, int ny, float s)
{
    size_t i;
    if (thread_element(nx, ny, i)) d[i] = d[i] / s;
}

// a * conj(b) / s: real (ar br + ai bi) / s, imaginary (ai br - ar bi) / s.
__device__ __forceinline__ float2 multconj_div(float2 a, float2 b, float s)
{
    return make_float2((a.x * b.x + a.y * b.y) / s, (a.y * b.x - a.x * b.y) / s);
}

__global__ void cuda_cx2d_multconj_norm(const float2* a, const float2* b, float2* out, int w,
                                        int h, float s)
{
    size_t i;
    if (thread_element(w, h, i)) out[i] = multconj_div(a[i], b[i], s);
}

__global__ void cuda_cx2d_multconj_norm_inplace(float2* a, const float2* b, int w, int h, float s)
{
    size_t i;
    if (thread_element(w, h, i)) {
        float2 va = a[i];  // both parts read before either is written
        a[i] = multconj_div(va, b[i], s);
    }
}

__global__ void cuda_complex2d_norm(float2* in, float2* out, int w, int h, float s)
{
    size_t i;
    if (thread_element(w, h, i)) out[i] = divided(in[i], s);
}

__global__ void cuda_complex2d_center_swap(float2* in, float2* out, int w, int h)
{
    size_t i;
    if (thread_element(w, h, i)) {
        size_t total = static_cast<size_t>(w) * h;
        out[(i + total / 2) % total] = in[i];
    }
}

__global__ void cuda_complex2d_center_swap_norm(float2* in, float2* out, int w, int h, float s)
{
    size_t i;
    if (thread_element(w, h, i)) {
        size_t total = static_cast<size_t>(w) * h;
        out[(i + total / 2) % total] = divided(in[i], s);
    }
}

// ---------------------------------------------------------------------------
// Launchers of the element-wise kernels: 16 x 16 blocks, then wait.
void hcuda_complex2d_norm_inplace(float2* d, int w, int h, float s)
{
    CV_LAUNCH(cuda_complex2d_norm_inplace, tiles_over(w, h), dim3(kTile, kTile), 0, d, w, h, s);
    cudaDeviceSynchronize();
}

void hcuda_float2d_norm_inplace(float* d, int nx, int ny, float s)
{
    CV_LAUNCH(cuda_float2d_norm_inplace, tiles_over(nx, ny), dim3(kTile, kTile), 0, d, nx, ny, s);
    cudaDeviceSynchronize();
}

void hcuda_cx2d_multconj_norm(const float2* a, const float2* b, float2* out, int w, int h, float s)
{
    CV_LAUNCH(cuda_cx2d_multconj_norm, tiles_over(w, h), dim3(kTile, kTile), 0, a, b, out, w, h, s);
    cudaDeviceSynchronize();
}

void hcuda_cx2d_multconj_norm_inplace(float2* a, const float2* b, int w, int h, float s)
{
    CV_LAUNCH(cuda_cx2d_multconj_norm_inplace, tiles_over(w, h), dim3(kTile, kTile), 0, a, b, w, h,
              s);
    cudaDeviceSynchronize();
}
