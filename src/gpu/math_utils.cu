// Device vector arithmetic: element-wise kernels over flat float vectors and
// the row-stack kernels. One thread per element in blocks of 1024; all
// arithmetic in single precision, fmaf only where a multiply-add is fused.
#include "gpu/math_utils.h"

#include <cmath>

#include "platform/launch_shapes.h"

namespace {

using cvgpu::kLineThreads;
using cvgpu::line_grid;

__device__ __forceinline__ size_t element_index()
{
    return static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

}  // namespace

// ---------------------------------------------------------------------------
// Out-of-place kernels.
__global__ void __launch_bounds__(1024) cuda_x1d_multi(float* out, const float* a, const float* b,
                                                       size_t n)
{
    size_t i = element_index();
    if (i < n) out[i] = a[i] * b[i];
}

__global__ void __launch_bounds__(1024) cuda_add(float* out, const float* in, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) out[i] = in[i] + v;
}

__global__ void __launch_bounds__(1024) cuda_sub(float* out, const float* in, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) out[i] = in[i] - v;
}

__global__ void __launch_bounds__(1024) cuda_multi(float* out, const float* in, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) out[i] = in[i] * v;
}

__global__ void __launch_bounds__(1024) cuda_divide(float* out, const float* in, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) out[i] = in[i] / v;
}

__global__ void __launch_bounds__(1024) cuda_add_multi(float* out, const float* in, size_t n,
                                                       float a, float b)
{
    size_t i = element_index();
    if (i < n) out[i] = (in[i] + a) * b;
}

__global__ void __launch_bounds__(1024) cuda_multi_add(float* out, const float* in, size_t n,
                                                       float a, float b)
{
    size_t i = element_index();
    if (i < n) out[i] = fmaf(in[i], a, b);
}

__global__ void __launch_bounds__(1024) cuda_sub_divide(float* out, const float* in, size_t n,
                                                        float a, float b)
{
    size_t i = element_index();
    if (i < n) out[i] = (in[i] - a) / b;
}

__global__ void __launch_bounds__(1024) cuda_divide_sub(float* out, const float* in, size_t n,
                                                        float a, float b)
{
    size_t i = element_index();
    if (i < n) out[i] = in[i] / a - b;
}

__global__ void __launch_bounds__(1024) cuda_sqr(float* out, const float* in, size_t n)
{
    size_t i = element_index();
    if (i < n) out[i] = in[i] * in[i];
}

__global__ void __launch_bounds__(1024) cuda_sub_sqr(float* out, const float* in, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) {
        float d = in[i] - v;
        out[i] = d * d;
    }
}

__global__ void __launch_bounds__(1024) cuda_logf(float* out, float* in, size_t n)
{
    size_t i = element_index();
    if (i < n) out[i] = logf(in[i]);
}

__global__ void __launch_bounds__(1024) cuda_sqrtf(float* out, float* in, size_t n)
{
    size_t i = element_index();
    if (i < n) out[i] = sqrtf(in[i]);
}

// ---------------------------------------------------------------------------
// In-place kernels.
__global__ void __launch_bounds__(1024) cuda_add_inplace(float* x, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) x[i] = x[i] + v;
}

__global__ void __launch_bounds__(1024) cuda_sub_inplace(float* x, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) x[i] = x[i] - v;
}

__global__ void __launch_bounds__(1024) cuda_multi_inplace(float* x, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) x[i] = x[i] * v;
}

__global__ void __launch_bounds__(1024) cuda_divide_inplace(float* x, size_t n, float v)
{
    size_t i = element_index();
    if (i < n) x[i] = x[i] / v;
}

__global__ void __launch_bounds__(1024) cuda_multi_add_inplace(float* x, size_t n, float a, float b)
{
    size_t i = element_index();
    if (i < n) x[i] = fmaf(x[i], a, b);
}

__global__ void __launch_bounds__(1024) cuda_sub_divide_inplace(float* x, size_t n, float a,
                                                                float b)
{
    size_t i = element_index();
    if (i < n) x[i] = (x[i] - a) / b;
}

__global__ void __launch_bounds__(1024) cuda_sqr_inplace(float* x, size_t n)
{
    size_t i = element_index();
    if (i < n) x[i] = x[i] * x[i];
}

__global__ void __launch_bounds__(1024) cuda_sqrtf_inplace(float* x, size_t n)
{
    size_t i = element_index();
    if (i < n) x[i] = sqrtf(x[i]);
}

__global__ void __launch_bounds__(1024) cuda_logf_inplace(float* x, size_t n)
{
    size_t i = element_index();
    if (i < n) x[i] = logf(x[i]);
}

__global__ void __launch_bounds__(1024) cuda_addto_float(float* dst, const float* src, size_t n)
{
    size_t i = element_index();
    if (i < n) dst[i] = dst[i] + src[i];
}

// ---------------------------------------------------------------------------
// Launchers: (n + 1023) / 1024 blocks of 1024 threads, then wait.
#define CV_VECTOR_LAUNCH(kernel, n, ...)                                    \
    do {                                                                    \
        CV_LAUNCH(kernel, line_grid(n), kLineThreads, 0, __VA_ARGS__);      \
        CV_CHECK(cudaDeviceSynchronize());                                  \
    } while (0)

void hcuda_x1d_multi(float* out, const float* a, const float* b, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_x1d_multi, n, out, a, b, n);
}
void hcuda_add(float* out, const float* in, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_add, n, out, in, n, v);
}
void hcuda_sub(float* out, const float* in, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_sub, n, out, in, n, v);
}
void hcuda_multi(float* out, const float* in, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_multi, n, out, in, n, v);
}
void hcuda_divide(float* out, const float* in, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_divide, n, out, in, n, v);
}
void hcuda_add_multi(float* out, const float* in, size_t n, float a, float b)
{
    CV_VECTOR_LAUNCH(cuda_add_multi, n, out, in, n, a, b);
}
void hcuda_multi_add(float* out, const float* in, size_t n, float a, float b)
{
    CV_VECTOR_LAUNCH(cuda_multi_add, n, out, in, n, a, b);
}
void hcuda_sub_divide(float* out, const float* in, size_t n, float a, float b)
{
    CV_VECTOR_LAUNCH(cuda_sub_divide, n, out, in, n, a, b);
}
void hcuda_divide_sub(float* out, const float* in, size_t n, float a, float b)
{
    CV_VECTOR_LAUNCH(cuda_divide_sub, n, out, in, n, a, b);
}
void hcuda_sqr(float* out, const float* in, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_sqr, n, out, in, n);
}
void hcuda_sub_sqr(float* out, const float* in, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_sub_sqr, n, out, in, n, v);
}
void hcuda_logf(float* out, float* in, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_logf, n, out, in, n);
}
void hcuda_sqrtf(float* out, float* in, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_sqrtf, n, out, in, n);
}

void hcuda_add_inplace(float* x, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_add_inplace, n, x, n, v);
}
void hcuda_sub_inplace(float* x, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_sub_inplace, n, x, n, v);
}
void hcuda_multi_inplace(float* x, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_multi_inplace, n, x, n, v);
}
void hcuda_divide_inplace(float* x, size_t n, float v)
{
    CV_VECTOR_LAUNCH(cuda_divide_inplace, n, x, n, v);
}
void hcuda_multi_add_inplace(float* x, size_t n, float a, float b)
{
    CV_VECTOR_LAUNCH(cuda_multi_add_inplace, n, x, n, a, b);
}
void hcuda_sub_divide_inplace(float* x, size_t n, float a, float b)
{
    CV_VECTOR_LAUNCH(cuda_sub_divide_inplace, n, x, n, a, b);
}
void hcuda_sqr_inplace(float* x, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_sqr_inplace, n, x, n);
}
void hcuda_sqrtf_inplace(float* x, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_sqrtf_inplace, n, x, n);
}
void hcuda_logf_inplace(float* x, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_logf_inplace, n, x, n);
}
void hcuda_addto_float(float* dst, const float* src, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_addto_float, n, dst, src, n);
}
void hcuda_invert_inplace(float* x, size_t n)
{
    CV_VECTOR_LAUNCH(cuda_multi_inplace, n, x, n, -1.0f);
}

// ---------------------------------------------------------------------------
// Row stacks: m rows of n floats, row r at r * n.
__global__ void __launch_bounds__(1024)
cuda_correlation_manydata_with_data(float* many, float* one, float* out, int n, int m)
{
    int r = blockIdx.x * blockDim.x + threadIdx.x;
    if (r < m) {
        const float* row = many + static_cast<size_t>(r) * n;
        out[r] = 0.0f;
        for (int k = 0; k < n; ++k) out[r] = fmaf(row[k], one[k], out[r]);
    }
}

__global__ void cuda_correlation_many_with_one_limited(float* many, float* one, float* out, int n,
                                                       int m, int k0, int k1)
{
    int r = blockIdx.x * blockDim.x + threadIdx.x;
    if (r < m) {
        const float* row = many + static_cast<size_t>(r) * n;
        out[r] = 0.0f;
        for (int k = k0; k < k1; ++k) out[r] = fmaf(row[k], one[k], out[r]);
    }
}

__global__ void cuda_sumX_manydata_to_data(float* many, float* out, int n, int m)
{
    int r = blockIdx.x * blockDim.x + threadIdx.x;
    if (r < m) {
        const float* row = many + static_cast<size_t>(r) * n;
        out[r] = 0.0f;
        for (int k = 0; k < n; ++k) out[r] = out[r] + row[k];
    }
}

__global__ void cuda_sumY_manydata_to_data(float* many, float* out, int n, int m)
{
    int c = blockIdx.x * blockDim.x + threadIdx.x;
    if (c < n) {
        out[c] = 0.0f;
        for (int k = 0; k < m; ++k) out[c] = out[c] + many[static_cast<size_t>(k) * n + c];
    }
}

__global__ void cuda_multiply_manydata_with_data(float* many, float* one, float* out, int n, int m)
{
    int c = blockIdx.x * blockDim.x + threadIdx.x;
    int r = blockIdx.y * blockDim.y + threadIdx.y;
    if (c < n && r < m) {
        size_t i = static_cast<size_t>(r) * n + c;
        out[i] = many[i] * one[c];
    }
}

void hcuda_correlation_manydata_with_data(float* many, float* one, float* out, int n, int m)
{
    if (m > 0)
        CV_LAUNCH(cuda_correlation_manydata_with_data, line_grid(static_cast<size_t>(m)),
                  kLineThreads, 0, many, one, out, n, m);
    CV_CHECK(cudaDeviceSynchronize());
}
