// Element-wise arithmetic on one image: with a constant (add, subtract,
// multiply, divide, subtract-then-divide) or a function (square, square root,
// power, exponential, logarithms, absolute value), out-of-place and in place;
// host sign inversion, linear maps and linear normalisation factors.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "files/math_utils.h"
#include "gpu/process2d_raw_arith.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

// 16 x 16 threads per block over an nx x ny image.
using cvgpu::tile_block;
using cvgpu::tiles_covering;

}  // namespace

// The thread's pixel (x, y), or nothing when it lies outside; declares `i`.
#define ARITH_PIXEL(nx, ny)                                   \
    int x = blockIdx.x * blockDim.x + threadIdx.x;            \
    int y = blockIdx.y * blockDim.y + threadIdx.y;            \
    if (x >= (nx) || y >= (ny)) return;                       \
    int i = y * (nx) + x

// out[i] = expr of v = in[i]; PARAMS are the extra constant parameters.
#define ARITH_ONE_OUT(name, expr, PARAMS, ARGS)                                     \
    __global__ void cuda_##name(float* out, const float* in, int nx, int ny PARAMS) \
    {                                                                               \
        ARITH_PIXEL(nx, ny);                                                        \
        float v = in[i];                                                            \
        out[i] = (expr);                                                            \
    }

#define ARITH_ONE_OUT_LAUNCHER(name, PARAMS, ARGS)                                             \
    void hcuda_##name(float* out, const float* in, int nx, int ny PARAMS)                      \
    {                                                                                          \
        CV_LAUNCH(cuda_##name, tiles_covering(nx, ny), tile_block(), 0, out, in, nx, ny ARGS); \
        CV_CHECK(cudaDeviceSynchronize());                                                     \
    }

// d[i] = expr of v = d[i].
#define ARITH_ONE_INPLACE(name, expr, PARAMS, ARGS)                                      \
    __global__ void cuda_##name(float* d, int nx, int ny PARAMS)                         \
    {                                                                                    \
        ARITH_PIXEL(nx, ny);                                                             \
        float v = d[i];                                                                  \
        d[i] = (expr);                                                                   \
    }                                                                                    \
    void hcuda_##name(float* d, int nx, int ny PARAMS)                                   \
    {                                                                                    \
        CV_LAUNCH(cuda_##name, tiles_covering(nx, ny), tile_block(), 0, d, nx, ny ARGS); \
        CV_CHECK(cudaDeviceSynchronize());                                               \
    }

#define NO_PARAMS
#define C_PARAM , float c
#define C_ARG , c
#define P_PARAM , float p
#define P_ARG , p
#define AB_PARAMS , float a, float b
#define AB_ARGS , a, b

// Out-of-place kernels; the two checked divisions have launchers of their own.
ARITH_ONE_OUT(2d_add, v + c, C_PARAM, C_ARG)
ARITH_ONE_OUT(2d_sub, v - c, C_PARAM, C_ARG)
ARITH_ONE_OUT(2d_multi, v* c, C_PARAM, C_ARG)
ARITH_ONE_OUT(2d_divide, v / c, C_PARAM, C_ARG)
ARITH_ONE_OUT(2d_sub_divide, (v - a) / b, AB_PARAMS, AB_ARGS)
ARITH_ONE_OUT(2d_pow, powf(v, p), P_PARAM, P_ARG)
ARITH_ONE_OUT(2d_sqr, v* v, NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT(2d_sqrt, sqrtf(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT(2d_exp, expf(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT(2d_log, logf(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT(2d_log2, log2f(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT(2d_log10, log10f(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT(2d_abs, fabsf(v), NO_PARAMS, NO_PARAMS)

ARITH_ONE_OUT_LAUNCHER(2d_add, C_PARAM, C_ARG)
ARITH_ONE_OUT_LAUNCHER(2d_sub, C_PARAM, C_ARG)
ARITH_ONE_OUT_LAUNCHER(2d_multi, C_PARAM, C_ARG)
ARITH_ONE_OUT_LAUNCHER(2d_pow, P_PARAM, P_ARG)
ARITH_ONE_OUT_LAUNCHER(2d_sqr, NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT_LAUNCHER(2d_sqrt, NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT_LAUNCHER(2d_exp, NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT_LAUNCHER(2d_log, NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT_LAUNCHER(2d_log2, NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT_LAUNCHER(2d_log10, NO_PARAMS, NO_PARAMS)
ARITH_ONE_OUT_LAUNCHER(2d_abs, NO_PARAMS, NO_PARAMS)

// A zero divisor (+0 or -0) ends the program before anything is launched; a
// NaN divisor is not equal to zero and goes through.
void hcuda_2d_divide(float* out, const float* in, int nx, int ny, float c)
{
    if (c == 0.0f) CV_FATAL("hcuda_2d_divide", "divisor must be non-zero value\n");
    CV_LAUNCH(cuda_2d_divide, tiles_covering(nx, ny), tile_block(), 0, out, in, nx, ny, c);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_2d_sub_divide(float* out, const float* in, int nx, int ny, float a, float b)
{
    if (b == 0.0f) CV_FATAL("hcuda_2d_sub_divide", "divisor must be non-zero value\n");
    CV_LAUNCH(cuda_2d_sub_divide, tiles_covering(nx, ny), tile_block(), 0, out, in, nx, ny, a, b);
    CV_CHECK(cudaDeviceSynchronize());
}

// In-place kernels with their launchers; the divisions check nothing.
ARITH_ONE_INPLACE(2d_add_inplace, v + c, C_PARAM, C_ARG)
ARITH_ONE_INPLACE(2d_sub_inplace, v - c, C_PARAM, C_ARG)
ARITH_ONE_INPLACE(2d_multi_inplace, v* c, C_PARAM, C_ARG)
ARITH_ONE_INPLACE(2d_divide_inplace, v / c, C_PARAM, C_ARG)
ARITH_ONE_INPLACE(2d_sub_divide_inplace, (v - a) / b, AB_PARAMS, AB_ARGS)
ARITH_ONE_INPLACE(2d_sqr_inplace, v* v, NO_PARAMS, NO_PARAMS)
ARITH_ONE_INPLACE(2d_sqrt_inplace, sqrtf(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_INPLACE(2d_abs_inplace, fabsf(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_INPLACE(2d_exp_inplace, expf(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_INPLACE(2d_log_inplace, logf(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_INPLACE(2d_log2_inplace, log2f(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_INPLACE(2d_log10_inplace, log10f(v), NO_PARAMS, NO_PARAMS)
ARITH_ONE_INPLACE(2d_pow_inplace, powf(v, p), P_PARAM, P_ARG)

#undef ARITH_ONE_OUT
#undef ARITH_ONE_OUT_LAUNCHER
#undef ARITH_ONE_INPLACE
#undef ARITH_PIXEL
#undef NO_PARAMS
#undef C_PARAM
#undef C_ARG
#undef P_PARAM
#undef P_ARG
#undef AB_PARAMS
#undef AB_ARGS

void hcuda_2d_invert_inplace(float* d, int nx, int ny) { hcuda_2d_multi_inplace(d, nx, ny, -1.0f); }

// ---------------------------------------------------------------------------
// Host operations.

namespace {
inline size_t pixel_count(int nx, int ny)
{
    if (nx <= 0 || ny <= 0) return 0;
    return static_cast<size_t>(nx) * static_cast<size_t>(ny);
}
}  // namespace

void host_2d_invert_inplace(float* x, int nx, int ny)
{
    size_t n = pixel_count(nx, ny);
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        memcpy(&bits, &x[i], sizeof bits);
        bits ^= 0x80000000u;
        memcpy(&x[i], &bits, sizeof bits);
    }
}

void cpu_2d_multi_add(float* out, const float* in, int nx, int ny, float k, float b)
{
    size_t n = pixel_count(nx, ny);
    for (size_t i = 0; i < n; ++i) {
        float product = in[i] * k;
        out[i] = product + b;
    }
}

void cpu_2d_multi_add_inplace(float* x, int nx, int ny, float k, float b)
{
    cpu_2d_multi_add(x, x, nx, ny, k, b);
}

void cpu_2d_linear_norm_kb_inplace(float* x, int nx, int ny, float k, float b)
{
    hm_linear_norm_kb_inplace(x, pixel_count(nx, ny), k, b);
}

void cpu_x2d_get_linear_norm_factors(const float* u, const float* v, int nx, int ny, float& k,
                                     float& b0)
{
    size_t n = pixel_count(nx, ny);
    float su = hm_stdv(u, n);
    k = su / hm_stdv(v, n);
    float mu = hm_mean(u, n);
    float mv = hm_mean(v, n);
    b0 = mu - mv * k;
}

// x takes the mean and deviation of ref: x is the image mapped (v), ref the
// target (u).
void cpu_2d_norm_by_reference_inplace(float* x, const float* ref, int nx, int ny)
{
    float k = 0.0f, b0 = 0.0f;
    cpu_x2d_get_linear_norm_factors(ref, x, nx, ny, k, b0);
    hm_linear_norm_kb_inplace(x, pixel_count(nx, ny), k, b0);
}
