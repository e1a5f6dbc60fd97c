// Element-wise arithmetic between two images of one shape: real images,
// complex arrays, complex arrays with a real factor array; device kernels with
// their launchers, and host loops.
//
// Outputs may alias inputs (no __restrict__): a thread reads element i of its
// inputs into locals before it writes element i of its output.
#include "gpu/process2d_raw_arith.h"

#include <cstddef>

#include "gpu/complex_arith.h"
#include "gpu/cuda_general.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"

namespace {

// 16 x 16 threads per block over a w x h array.
using cvgpu::tile_block;
using cvgpu::tiles_covering;

}  // namespace

// The thread's element (x, y) of a width-wide array, or nothing when it lies
// outside; declares the element index `i`.
#define ARITH_ELEMENT(width, height)                          \
    int x = blockIdx.x * blockDim.x + threadIdx.x;            \
    int y = blockIdx.y * blockDim.y + threadIdx.y;            \
    if (x >= (width) || y >= (height)) return;                \
    int i = y * (width) + x

// Out-of-place kernel and launcher: out[i] = expr, with ai = a[i], bi = b[i].
#define ARITH_OUT(name, OutT, AT, BT, expr)                                             \
    __global__ void cuda_##name(OutT* out, const AT* a, const BT* b, int w, int h)      \
    {                                                                                   \
        ARITH_ELEMENT(w, h);                                                            \
        AT ai = a[i];                                                                   \
        BT bi = b[i];                                                                   \
        out[i] = (expr);                                                                \
    }                                                                                   \
    void hcuda_##name(OutT* out, const AT* a, const BT* b, int w, int h)                \
    {                                                                                   \
        CV_LAUNCH(cuda_##name, tiles_covering(w, h), tile_block(), 0, out, a, b, w, h); \
        CV_CHECK(cudaDeviceSynchronize());                                              \
    }

// In-place kernel and launcher: a[i] = expr.
#define ARITH_INPLACE(name, AT, BT, expr)                                          \
    __global__ void cuda_##name(AT* a, const BT* b, int w, int h)                  \
    {                                                                              \
        ARITH_ELEMENT(w, h);                                                       \
        AT ai = a[i];                                                              \
        BT bi = b[i];                                                              \
        a[i] = (expr);                                                             \
    }                                                                              \
    void hcuda_##name(AT* a, const BT* b, int w, int h)                            \
    {                                                                              \
        CV_LAUNCH(cuda_##name, tiles_covering(w, h), tile_block(), 0, a, b, w, h); \
        CV_CHECK(cudaDeviceSynchronize());                                         \
    }

// Real images.
ARITH_OUT(x2d_add, float, float, float, ai + bi)
ARITH_OUT(x2d_sub, float, float, float, ai - bi)
ARITH_OUT(x2d_multi, float, float, float, ai* bi)
ARITH_OUT(x2d_divide, float, float, float, ai / bi)
ARITH_INPLACE(x2d_add_inplace, float, float, ai + bi)
ARITH_INPLACE(x2d_sub_inplace, float, float, ai - bi)
ARITH_INPLACE(x2d_subtract_inplace, float, float, ai - bi)
ARITH_INPLACE(x2d_multi_inplace, float, float, ai* bi)
ARITH_INPLACE(x2d_divide_inplace, float, float, ai / bi)

__global__ void cuda_x2d_subtract(const float* a, const float* b, float* out, int nx, int ny)
{
    ARITH_ELEMENT(nx, ny);
    out[i] = a[i] - b[i];
}

// Complex arrays.
ARITH_OUT(cxc_2d_add, float2, float2, float2, cx_add(ai, bi))
ARITH_OUT(cxc_2d_sub, float2, float2, float2, cx_sub(ai, bi))
ARITH_OUT(cxc_2d_multi, float2, float2, float2, cx_multi(ai, bi))
ARITH_OUT(cxc_2d_divide, float2, float2, float2, cx_divide(ai, bi))
ARITH_OUT(cxc_2d_multconj, float2, float2, float2, cx_multconj(ai, bi))
ARITH_OUT(cxr_2d_multi, float2, float2, float, cx_multi_real(ai, bi))
ARITH_OUT(cxr_2d_divide, float2, float2, float, cx_divide_real(ai, bi))
ARITH_INPLACE(cxc_2d_add_inplace, float2, float2, cx_add(ai, bi))
ARITH_INPLACE(cxc_2d_sub_inplace, float2, float2, cx_sub(ai, bi))
ARITH_INPLACE(cxc_2d_multi_inplace, float2, float2, cx_multi(ai, bi))
ARITH_INPLACE(cxc_2d_divide_inplace, float2, float2, cx_divide(ai, bi))
ARITH_INPLACE(cxc_2d_multconj_inplace, float2, float2, cx_multconj(ai, bi))
ARITH_INPLACE(cxr_2d_multi_inplace, float2, float, cx_multi_real(ai, bi))
ARITH_INPLACE(cxr_2d_divide_inplace, float2, float, cx_divide_real(ai, bi))

#undef ARITH_OUT
#undef ARITH_INPLACE
#undef ARITH_ELEMENT

// ---------------------------------------------------------------------------
// Host arrays.

void gpu_x2d_subtract_inplace(float* a, const float* b, int nx, int ny)
{
    size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    cvgpu::DeviceBuffer<float> da(n);
    cvgpu::DeviceBuffer<float> db(n);
    memcpy_H2D(da.get(), a, n * sizeof(float));
    memcpy_H2D(db.get(), b, n * sizeof(float));
    hcuda_x2d_subtract_inplace(da.get(), db.get(), nx, ny);
    memcpy_D2H(a, da.get(), n * sizeof(float));
}

// Rows outer, columns inner, element y*w + x.
#define ARITH_CPU_LOOP(w, h, body)          \
    for (int y = 0; y < (h); ++y)           \
        for (int x = 0; x < (w); ++x) {     \
            int i = y * (w) + x;            \
            body;                           \
        }

void cpu_x2d_add_inplace(float* a, const float* b, int nx, int ny)
{
    ARITH_CPU_LOOP(nx, ny, a[i] = a[i] + b[i]);
}

void cpu_x2d_sub_inplace(float* a, const float* b, int nx, int ny)
{
    ARITH_CPU_LOOP(nx, ny, a[i] = a[i] - b[i]);
}

void cpu_x2d_multi_inplace(float* a, const float* b, int nx, int ny)
{
    ARITH_CPU_LOOP(nx, ny, a[i] = a[i] * b[i]);
}

void cpu_x2d_divide_inplace(float* a, const float* b, int nx, int ny)
{
    ARITH_CPU_LOOP(nx, ny, a[i] = a[i] / b[i]);
}

void cpu_cxc_2d_add_inplace(float2* a, const float2* b, int w, int h)
{
    ARITH_CPU_LOOP(w, h, a[i] = cx_add(a[i], b[i]));
}

void cpu_cxc_2d_sub_inplace(float2* a, const float2* b, int w, int h)
{
    ARITH_CPU_LOOP(w, h, a[i] = cx_sub(a[i], b[i]));
}

void cpu_cxc_2d_multi_inplace(float2* a, const float2* b, int w, int h)
{
    ARITH_CPU_LOOP(w, h, a[i] = cx_multi(a[i], b[i]));
}

void cpu_cxc_2d_divide_inplace(float2* a, const float2* b, int w, int h)
{
    ARITH_CPU_LOOP(w, h, a[i] = cx_divide(a[i], b[i]));
}

#undef ARITH_CPU_LOOP
